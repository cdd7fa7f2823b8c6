// The registry and the device handle against nvkerneld: discovery, arrivals, removals and
// notices through the run loop, and requests over the real transport.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <cstring>
#include <vector>

#include "NorvaneDriverAPI.h"
#include <glib.h>

#include "nvkernel_fixture.h"
#include "nvrunloop.h"
#include "nxids.h"

namespace {

// One callback call as the recorder saw it; `open` is sampled inside the callback, so a test can
// tell whether the handle was closed before or after the callback ran.
struct Event {
    USBDevice* device;
    NXAPI_CBEvent event;
    bool open;   // the handle's state during the callback
};

// Keeps every callback call in order; the context given to nxapiInit must point to a Recorder that
// lives as long as the registry can call back.
struct Recorder {
    std::vector<Event> events;
    static void callback(void* context, USBDevice* device, NXAPI_CBEvent event)
    {
        // The device pointer is stored without taking a reference, so tests that look at a handle
        // after its removal retain it themselves first.
        static_cast<Recorder*>(context)->events.push_back({device, event, device->isOpen()});
    }
};

// Zeroes the GUID, then copies the class name with room for at least one zero byte, so mName stays
// terminated even when the name is too long and is cut.
GUID guidFor(const char* serviceClass)
{
    GUID guid;
    std::memset(&guid, 0, sizeof guid);
    std::strncpy(guid.mName, serviceClass, sizeof guid.mName - 1);
    return guid;
}

// Selects the QM7 service class; devices of other classes plugged into the fixture are not
// announced to a registry started with it.
const GUID kQM7 = guidFor("NVKernelDeviceVESKQM7");

class RegistryKernel : public testing::Test {
protected:
    // Stops the registry after every test, including those that failed midway and those that
    // already called nxapiTerm themselves.
    void TearDown() override { nxapiTerm(); }

    // Spins this thread's run loop until the cumulative event count reaches `eventCount`; false on
    // time-out. Callers pass `before + n` because the count never resets.
    bool runUntil(size_t eventCount, int timeoutMs = 5000)
    {
        return NVRunLoopRunUntil(
            NVRunLoopGetCurrent(), [&] { return mRecorder.events.size() >= eventCount; },
            timeoutMs);
    }
    // Devices already present are announced from inside this call, before it returns, as the first
    // test checks.
    void init(const GUID& guid = kQM7) { nxapiInit(Recorder::callback, &mRecorder, guid); }

    // Simulated kernel daemon; plug calls return an id (0 or more) that notice, unplug, fault and
    // remove take.
    NVKernelFixture mKernel;
    Recorder mRecorder;
};

} // namespace

TEST_F(RegistryKernel, PresentDevicesAreAnnouncedBeforeInitReturns)
{
    ASSERT_TRUE(mKernel.running());
    ASSERT_GE(mKernel.plugQM7(), 0);
    ASSERT_GE(mKernel.plugQM7(), 0);
    ASSERT_GE(mKernel.plugHalvorne(), 0);   // another class: not ours
    // The test expects init to block for at least 100 ms while it discovers present devices.
    const auto start = std::chrono::steady_clock::now();
    init();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    // Only the two QM7 devices are announced; the Halvorne device is filtered out by the GUID, so
    // slot 2 stays empty.
    ASSERT_EQ(mRecorder.events.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(mRecorder.events[i].event, NXAPI_CB_DeviceArrived);
        // Slots fill in announcement order: the handle of event i sits in slot i.
        EXPECT_EQ(nxapiDeviceMap[i], mRecorder.events[i].device);
        EXPECT_EQ(mRecorder.events[i].device->getVendorID(), kMakerVendorId);
        EXPECT_EQ(mRecorder.events[i].device->getProductID(), kUpdaterProductId);
        // A count of 1 is the table's own reference; the recorder took none.
        EXPECT_EQ(mRecorder.events[i].device->getRefCount(), 1);
    }
    EXPECT_EQ(nxapiDeviceMap[2], nullptr);
}

TEST_F(RegistryKernel, ArrivalsNoticesAndRemovalsReachTheCallback)
{
    init();
    // No device is present yet, so init announces nothing.
    EXPECT_TRUE(mRecorder.events.empty());
    const int qm7 = mKernel.plugQM7();
    // An arrival after init reaches the callback only while the run loop is driven.
    ASSERT_TRUE(runUntil(1));
    USBDevice* device = mRecorder.events[0].device;
    EXPECT_EQ(mRecorder.events[0].event, NXAPI_CB_DeviceArrived);
    EXPECT_EQ(nxapiDeviceMap[0], device);
    device->retain();   // the client's own reference, as the updater keeps one
    ASSERT_TRUE(device->open(true));

    // Pairs each notice code with the callback event it must raise.
    struct Case {
        uint32_t notice;
        NXAPI_CBEvent event;
    } cases[] = {{49, NXAPI_CB_Notice3}, {34, NXAPI_CB_Notice4}, {14, NXAPI_CB_Notice5},
                 {35, NXAPI_CB_Notice6}, {48, NXAPI_CB_Notice7}};
    for (const Case& c : cases) {
        ASSERT_TRUE(mKernel.notice(qm7, 2));   // unlisted: ignored, so the next one is first
        ASSERT_TRUE(mKernel.notice(qm7, c.notice));
        // Taken after both notices are sent; events are delivered only when the loop runs, so
        // neither is counted yet.
        const size_t before = mRecorder.events.size();
        // If the unlisted notice raised an event, the wait would stop on it and back() would not
        // match.
        ASSERT_TRUE(runUntil(before + 1)) << c.notice;
        EXPECT_EQ(mRecorder.events.back().event, c.event);
        EXPECT_EQ(mRecorder.events.back().device, device);
    }
    const size_t before = mRecorder.events.size();
    // On failure the daemon's reply is printed.
    ASSERT_TRUE(mKernel.unplug(qm7)) << mKernel.lastReply();
    ASSERT_TRUE(runUntil(before + 1));
    const Event removed = mRecorder.events.back();
    EXPECT_EQ(removed.event, NXAPI_CB_DeviceRemoved);
    EXPECT_EQ(removed.device, device);
    EXPECT_TRUE(removed.open);   // closed only after the callback
    EXPECT_FALSE(device->isOpen());
    // The remaining reference is the client's retain; the table dropped its own on removal.
    EXPECT_EQ(device->getRefCount(), 1);
    EXPECT_EQ(nxapiDeviceMap[0], nullptr);
    // Drops the last reference; `device` must not be used after this.
    device->release();

    ASSERT_TRUE(mKernel.plug(qm7));   // back again: a new handle in slot 0
    // `before + 2` counts the removal plus the new arrival.
    ASSERT_TRUE(runUntil(before + 2));
    EXPECT_EQ(mRecorder.events.back().event, NXAPI_CB_DeviceArrived);
    EXPECT_EQ(nxapiDeviceMap[0], mRecorder.events.back().device);
}

// A notice and an unplug in one pass: the notice reaches the handle while the table still
// holds it, and nothing reaches it after event 2 has dropped it (no client reference here).
TEST_F(RegistryKernel, ANoticeJustBeforeAnUnplugComesFirst)
{
    init();
    const int qm7 = mKernel.plugQM7();
    ASSERT_TRUE(runUntil(1));
    USBDevice* device = mRecorder.events[0].device;
    ASSERT_TRUE(mKernel.notice(qm7, 49));
    ASSERT_TRUE(mKernel.unplug(qm7));
    // Three events: arrival, notice, removal.
    ASSERT_TRUE(runUntil(3));
    // Keeps running single passes while they report true, so anything queued after the removal
    // would show up in the count below.
    while (NVRunLoopRunOnce(NVRunLoopGetCurrent(), false)) {}
    ASSERT_EQ(mRecorder.events.size(), 3u);
    EXPECT_EQ(mRecorder.events[1].event, NXAPI_CB_Notice3);
    EXPECT_EQ(mRecorder.events[2].event, NXAPI_CB_DeviceRemoved);
    // Pointers are only compared, never dereferenced, since nothing retains the removed handle.
    for (const Event& e : mRecorder.events) EXPECT_EQ(e.device, device);
}

TEST_F(RegistryKernel, TermRaisesNoEventAndClosesEveryHandle)
{
    // Plugged before init so both are announced inside nxapiInit.
    mKernel.plugQM7();
    mKernel.plugQM7();
    init();
    ASSERT_EQ(mRecorder.events.size(), 2u);
    USBDevice* held = mRecorder.events[1].device;
    held->retain();
    ASSERT_TRUE(held->open(true));
    // Opened but not retained: term alone must close it and drop it.
    ASSERT_TRUE(nxapiDeviceMap[0]->open(true));
    nxapiTerm();
    // Term raises no removal events.
    EXPECT_EQ(mRecorder.events.size(), 2u);
    EXPECT_FALSE(held->isOpen());
    // Only `held`'s own retain survives; the table's reference is gone.
    EXPECT_EQ(held->getRefCount(), 1);
    for (USBDevice* slot : nxapiDeviceMap) EXPECT_EQ(slot, nullptr);
    held->release();
    // Nothing arrives any more, and a new start finds the devices again.
    mKernel.plugQM7();
    // The run loop is spun so a stopped registry has a chance to announce the new device, which it
    // must not.
    NVRunLoopRunFor(NVRunLoopGetCurrent(), 300);
    EXPECT_EQ(mRecorder.events.size(), 2u);
    init();
    // Five: the two earlier events plus the three devices now present, announced inside nxapiInit.
    EXPECT_EQ(mRecorder.events.size(), 5u);
}

TEST_F(RegistryKernel, SecondInitChangesNothing)
{
    init();
    Recorder other;
    // A second start with another callback, context and GUID while running is expected to be
    // ignored: `other` stays empty and the Halvorne device reaches neither recorder.
    nxapiInit(Recorder::callback, &other, guidFor("NVKernelDeviceHalvorneTessel9"));
    mKernel.plugQM7();
    mKernel.plugHalvorne();
    ASSERT_TRUE(runUntil(1));
    // Extra spinning gives any stray event time to arrive before counting.
    NVRunLoopRunFor(NVRunLoopGetCurrent(), 300);
    EXPECT_EQ(mRecorder.events.size(), 1u);
    EXPECT_TRUE(other.events.empty());
}

TEST_F(RegistryKernel, MarkAsRemovedDropsTheDeviceOnce)
{
    const int qm7 = mKernel.plugQM7();
    init();
    ASSERT_EQ(mRecorder.events.size(), 1u);
    USBDevice* device = mRecorder.events[0].device;
    // Keeps the handle valid after the table drops it, until the release at the end.
    device->retain();
    // The removal callback fires inside this call, since the count is checked without running the
    // loop.
    _nxapiMarkAsRemoved(device);
    ASSERT_EQ(mRecorder.events.size(), 2u);
    EXPECT_EQ(mRecorder.events[1].event, NXAPI_CB_DeviceRemoved);
    mKernel.unplug(qm7);   // the table no longer holds it: no second event
    NVRunLoopRunFor(NVRunLoopGetCurrent(), 300);
    EXPECT_EQ(mRecorder.events.size(), 2u);
    device->release();
}

TEST_F(RegistryKernel, FirmwareVersionThroughBothPaths)
{
    // Both firmware text forms, each with the default layout and with `--driver-major 1`.
    struct Case {
        const char* options;
        const char* text;
        char kernel;
    } cases[] = {
        {"--fw 1.4.0 --kernel A", "1.4.0", 'A'},
        {"--fw 1.4.1 --kernel K --fw-word-zero", "1.4.1", 'K'},
        {"--fw 1.4.0 --kernel A --driver-major 1", "1.4.0", 'A'},
        {"--fw 1.4.1 --kernel K --fw-word-zero --driver-major 1", "1.4.1", 'K'},
    };
    for (const Case& c : cases) {
        // Each case gets its own fixture and device options; the registry is stopped before the
        // fixture goes out of scope.
        NVKernelFixture kernel;
        ASSERT_GE(kernel.plugQM7(c.options), 0) << kernel.lastReply();
        Recorder recorder;
        nxapiInit(Recorder::callback, &recorder, kQM7);
        ASSERT_EQ(recorder.events.size(), 1u);
        USBDevice* device = recorder.events[0].device;
        ASSERT_TRUE(device->open(true));
        // Both ways of reading the version must give the same fields.
        for (bool useRequest : {false, true}) {
            NxVersion version;
            // Whatever getFirmwareVersion prints is captured and thrown away to keep test output
            // quiet.
            testing::internal::CaptureStdout();
            EXPECT_TRUE(device->getFirmwareVersion(version, useRequest));
            testing::internal::GetCapturedStdout();
            EXPECT_STREQ(version.mText, c.text) << c.options;
            EXPECT_EQ(version.mKernel, c.kernel) << c.options;
            EXPECT_STREQ(version.mExtra, "QM7 sim");
        }
        NX_DeviceDescriptor descriptor;
        ASSERT_TRUE(device->getDeviceDescriptor(descriptor));
        EXPECT_EQ(descriptor.vendorID(), kMakerVendorId);
        EXPECT_EQ(descriptor.productID(), kUpdaterProductId);
        nxapiTerm();
    }
}

TEST_F(RegistryKernel, PagesRoundTripInBothLayouts)
{
    // The same round trip in both driver layouts.
    for (const char* options : {"--driver-major 1", "--driver-major 2"}) {
        NVKernelFixture kernel;
        ASSERT_GE(kernel.plugQM7(options), 0);
        Recorder recorder;
        nxapiInit(Recorder::callback, &recorder, kQM7);
        ASSERT_EQ(recorder.events.size(), 1u);
        USBDevice* device = recorder.events[0].device;
        ASSERT_TRUE(device->open(true));
        // Called before the page requests, in the order the test relies on.
        ASSERT_TRUE(device->prepareFirmwareUpdate());
        char page[64], back[64] = {};
        // Distinct bytes per index: 1, 4, 7, … up to 190 for i = 63.
        for (int i = 0; i < 64; ++i) page[i] = char(i * 3 + 1);
        // Writes 64 bytes with vendor request 0x55 at index 5, then reads them back with the same
        // request.
        EXPECT_TRUE(device->request(eDirectionOut, eLevelVendor, eRecipientDevice, 0x55, 0, 5,
                                    page, 64, false));
        EXPECT_TRUE(device->request(eDirectionIn, eLevelVendor, eRecipientDevice, 0x55, 0, 5,
                                    back, 64, false));
        EXPECT_EQ(std::memcmp(page, back, 64), 0) << options;
        nxapiTerm();
    }
}

TEST_F(RegistryKernel, ShortAnswersFailCheckedOperations)
{
    const int qm7 = mKernel.plugQM7();
    init();
    ASSERT_EQ(mRecorder.events.size(), 1u);
    USBDevice* device = mRecorder.events[0].device;
    ASSERT_TRUE(device->open(true));
    // Each fault makes the daemon answer short; the operation that follows must report failure
    // instead of taking the partial reply.
    ASSERT_TRUE(mKernel.fault(qm7, "short-answer 33 100"));
    EXPECT_FALSE(device->prepareFirmwareUpdate());
    ASSERT_TRUE(mKernel.fault(qm7, "short-answer 21 100"));
    NX_DeviceDescriptor descriptor;
    EXPECT_FALSE(device->getDeviceDescriptor(descriptor));
    ASSERT_TRUE(mKernel.fault(qm7, "short-answer 34 100"));
    char bytes[3];
    EXPECT_FALSE(device->request(eDirectionIn, eLevelVendor, eRecipientDevice, 0x56, 0, 0,
                                 bytes, 3, true));
    // With faults cleared the same operation succeeds, so the failures came from the faults.
    ASSERT_TRUE(mKernel.fault(qm7, "clear"));
    EXPECT_TRUE(device->prepareFirmwareUpdate());
}

TEST_F(RegistryKernel, HalvorneCatalogueOverTheTransport)
{
    mKernel.plugHalvorne();
    // The Halvorne GUID, so only the Halvorne device is announced.
    init(guidFor("NVKernelDeviceHalvorneTessel9"));
    ASSERT_EQ(mRecorder.events.size(), 1u);
    USBDevice* device = mRecorder.events[0].device;
    EXPECT_EQ(device->getVendorID(), kHalvorneVendorId);
    ASSERT_TRUE(device->open(true));
    EXPECT_EQ(device->setBufferSize(512), 512u);
    EXPECT_EQ(device->getCurrentBufferSize(), 512u);
    EXPECT_EQ(device->getConfigStatus(), 1u);   // streaming
    EXPECT_TRUE(device->suspendStreaming());
    // 2 after suspending.
    EXPECT_EQ(device->getConfigStatus(), 2u);
    EXPECT_TRUE(device->resumeStreaming());
    EXPECT_TRUE(device->canClockSource(NXE_ClockSource(1)));
    // Returns the clock source now in use.
    EXPECT_EQ(device->setClockSource(NXE_ClockSource(2)), 2);
    EXPECT_EQ(device->getCurrentClockSource(), 2);

    char name[32] = "Studio B";
    EXPECT_TRUE(device->setHalvorneDeviceName(name));
    // One byte longer than the name buffer and zeroed, so the read-back name stays terminated even
    // when all 32 bytes are filled.
    char back[33] = {};
    EXPECT_TRUE(device->getHalvorneDeviceName(back));
    EXPECT_STREQ(back, "Studio B");

    testing::internal::CaptureStdout();
    // The getter is polled for up to 2 s, since the new route may show up later than the set call.
    EXPECT_EQ(device->setRouting(true, 3, 42), 42);
    EXPECT_TRUE(NVKernelFixture::waitFor([&] { return device->getRouting(true, 3) == 42; }, 2000));
    testing::internal::GetCapturedStdout();

    unsigned long levels[32];
    EXPECT_TRUE(device->getInLevels(levels));
    EXPECT_TRUE(device->getOutLevels(levels));
}

// Events come on the run loop of the thread that started the registry, whether or not it
// pushed a context of its own, while the main thread holds the global default one.
TEST_F(RegistryKernel, EventsArriveOnTheStartingThread)
{
    // Records only which thread each callback ran on.
    struct ThreadRecorder {
        std::vector<std::thread::id> threads;
        static void callback(void* context, USBDevice*, NXAPI_CBEvent)
        {
            static_cast<ThreadRecorder*>(context)->threads.push_back(std::this_thread::get_id());
        }
    };
    mKernel.plugQM7();
    for (bool pushes : {true, false}) {
        SCOPED_TRACE(pushes ? "a pushed context" : "no context of its own");
        ThreadRecorder recorder;
        std::thread::id starter;
        int plugged = -1;
        // The main thread holds the global default context, so a registry tied to it could not
        // dispatch on the worker until the release below.
        GMainContext* global = g_main_context_default();
        ASSERT_TRUE(g_main_context_acquire(global));
        std::promise<void> finished;
        std::thread worker([&] {
            starter = std::this_thread::get_id();
            // With `pushes` a fresh context becomes the worker's thread default; otherwise the
            // worker has none of its own.
            GMainContext* context = pushes ? g_main_context_new() : nullptr;
            if (context) g_main_context_push_thread_default(context);
            nxapiInit(ThreadRecorder::callback, &recorder, kQM7);   // the first device: event 1
            // Plugged from the worker after init, so its arrival is the second event, delivered by
            // the run loop.
            plugged = mKernel.plugQM7();
            NVRunLoopRunUntil(NVRunLoopGetCurrent(), [&] { return recorder.threads.size() >= 2; },
                              5000);
            // Stopped on the thread that started it, before its context is popped.
            nxapiTerm();
            if (context) {
                g_main_context_pop_thread_default(context);
                g_main_context_unref(context);
            }
            finished.set_value();
        });
        // A worker stuck on the global context gets it back only after this wait.
        const bool inTime = finished.get_future().wait_for(std::chrono::seconds(10)) ==
                            std::future_status::ready;
        // Released only after the wait; `inTime` false means events needed the global context.
        g_main_context_release(global);
        // Joined after the release so a stuck worker can finish.
        worker.join();
        EXPECT_TRUE(inTime);
        ASSERT_EQ(recorder.threads.size(), 2u);   // in nxapiInit, then from the run loop
        for (const std::thread::id& id : recorder.threads) EXPECT_EQ(id, starter);
        // Removes the worker's device so the next round again finds only the first one at init.
        ASSERT_TRUE(mKernel.ctlOk("remove " + std::to_string(plugged)));
    }
}
