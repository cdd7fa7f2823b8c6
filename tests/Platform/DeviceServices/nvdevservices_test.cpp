/*
 * Drives the device-services client against NVKernelFixture, a test daemon that plugs simulated
 * devices into a root folder. A client takes a master port and builds matching dictionaries. It
 * then lists services through iterators, arms publish, terminate and interest notices on a
 * notification port whose source is added to this thread's run loop, reads properties, and opens
 * connections that take 260-byte struct calls. Watcher, Opened, drain, call and Notices hold the
 * setup these steps need. Every object the client hands out is released by the test that took it,
 * and a port is destroyed before its master is released.
 */
#include "nvdevservices.h"
#include "nvkernel_fixture.h"
#include "nvkernel_protocol.h"
#include "nvplist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kQM7Class = "NVKernelDeviceVESKQM7";

// Takes services until the iterator returns 0; the caller owns every returned object and must
// release each one.
std::vector<NVDSObject> drain(NVDSObject iterator)
{
    std::vector<NVDSObject> services;
    while (NVDSObject s = NVDSIteratorNext(iterator))
        services.push_back(s);
    return services;
}

// Publish and terminate notices of one class on this thread's run loop, as a client arms them.
struct Watcher {
    // Kept so the destructor can release it after the port made from it is destroyed.
    NVDSObject master = 0;
    NVDSNotificationPortRef port = nullptr;
    NVDSObject published = 0, terminated = 0;
    std::vector<NVDSObject> arrived, gone;
    std::string events; // "+id" and "-id" in the order they came

    // Called by the port when services arrive, and once by the constructor for those already
    // present; every drained service is kept so the destructor can release it.
    static void onPublish(void* self, NVDSObject it)
    {
        auto* w = static_cast<Watcher*>(self);
        for (NVDSObject s : drain(it)) {
            w->arrived.push_back(s);
            w->events += "+" + std::to_string(s);
        }
    }
    static void onTerminate(void* self, NVDSObject it)
    {
        auto* w = static_cast<Watcher*>(self);
        for (NVDSObject s : drain(it)) {
            w->gone.push_back(s);
            w->events += "-" + std::to_string(s);
        }
    }

    explicit Watcher(const char* className = kQM7Class)
    {
        // The run loop source is added before arming, so no notice comes while the port is off the
        // loop.
        EXPECT_EQ(NVDSGetMasterPort(&master), kNVDSSuccess);
        port = NVDSNotificationPortCreate(master);
        NVRunLoopAddSource(NVRunLoopGetCurrent(), NVDSNotificationPortGetRunLoopSource(port));
        plist_t matching = NVDSServiceMatching(className);
        EXPECT_EQ(NVDSAddMatchingNotification(port, kNVDSServicePublish, matching, onPublish, this, &published), kNVDSSuccess);
        EXPECT_EQ(NVDSAddMatchingNotification(port, kNVDSServiceTerminate, matching, onTerminate, this, &terminated), kNVDSSuccess);
        // Both adds share one matching dictionary, so it is freed only once, after the second add.
        plist_free(matching);
        // Services present at arming come on the returned iterators, not through a callback; that
        // is why the first test sees arrived.size() == 1 without running the loop.
        onPublish(this, published); // the services present now
        onTerminate(this, terminated);
    }
    ~Watcher()
    {
        for (NVDSObject s : arrived)
            NVDSObjectRelease(s);
        for (NVDSObject s : gone)
            NVDSObjectRelease(s);
        NVDSObjectRelease(published);
        NVDSObjectRelease(terminated);
        NVDSNotificationPortDestroy(port);
        NVDSObjectRelease(master);
    }
    // Runs this thread's loop for up to ms milliseconds; the tests assert on the result, so true
    // means done held in time.
    bool runUntil(const std::function<bool()>& done, int ms = 3000)
    {
        return NVRunLoopRunUntil(NVRunLoopGetCurrent(), done, ms);
    }
};

// The code goes into the record's first four bytes in host byte order. The answer buffer is
// offered at 260 bytes and cut to the size the call reports, so a reply shortened to 100 bytes
// leaves answer.size() == 100.
NVDSStatus call(NVDSObject connection, uint32_t code, std::vector<uint8_t>* answer)
{
    uint8_t record[260] = {};
    memcpy(record, &code, 4);
    answer->assign(260, 0);
    size_t size = answer->size();
    NVDSStatus status = NVDSConnectCallStructMethod(connection, 0, record, sizeof record, answer->data(), &size);
    answer->resize(size);
    return status;
}

TEST(DeviceServices, DevicesPluggedBeforeAndAfterTheClientStartsArePublished)
{
    NVKernelFixture kernel;
    ASSERT_TRUE(kernel.running());
    // Plugged before the Watcher exists, so it can only arrive through the constructor's manual
    // drain.
    int first = kernel.plugQM7();
    Watcher watcher;
    ASSERT_EQ(watcher.arrived.size(), 1u);
    EXPECT_EQ(watcher.arrived[0], kernel.entryId(first));

    int second = kernel.plugQM7();
    // Only the second QM7 matches, so arrived should reach exactly 2.
    kernel.plugHalvorne(); // another class: not matched
    ASSERT_TRUE(watcher.runUntil([&] { return watcher.arrived.size() == 2; }));
    EXPECT_EQ(watcher.arrived[1], kernel.entryId(second));
    EXPECT_STREQ(NVDSServiceGetClass(watcher.arrived[1]), kQM7Class);
}

TEST(DeviceServices, UnplugTerminatesTheSameIdentityAndReplugPublishesANewOne)
{
    NVKernelFixture kernel;
    int qm7 = kernel.plugQM7();
    Watcher watcher;
    ASSERT_EQ(watcher.arrived.size(), 1u);
    NVDSObject first = watcher.arrived[0];

    ASSERT_TRUE(kernel.unplug(qm7));
    ASSERT_TRUE(watcher.runUntil([&] { return watcher.gone.size() == 1; }));
    EXPECT_EQ(watcher.gone[0], first);
    // Once unplugged, the fixture reports no entry id for the slot.
    EXPECT_EQ(kernel.entryId(qm7), 0u);

    ASSERT_TRUE(kernel.plug(qm7));
    ASSERT_TRUE(watcher.runUntil([&] { return watcher.arrived.size() == 2; }));
    // The same slot plugged again gets a new id, so a terminate never refers to a live service.
    EXPECT_NE(watcher.arrived[1], first); // entry ids are never reused
    EXPECT_EQ(watcher.arrived[1], kernel.entryId(qm7));

    // Replugged at once: the old service is told gone before the new one arrives.
    NVDSObject second = watcher.arrived[1];
    // A replug with no pause must still show the terminate before the publish, which gives the
    // order + first, - first, + second, - second, + third.
    ASSERT_TRUE(kernel.replug(qm7));
    NVDSObject third = kernel.entryId(qm7);
    ASSERT_TRUE(watcher.runUntil([&] { return watcher.arrived.size() == 3; }));
    EXPECT_EQ(watcher.events, "+" + std::to_string(first) + "-" + std::to_string(first) + "+" + std::to_string(second) +
                                  "-" + std::to_string(second) + "+" + std::to_string(third));

    // The gone service's handle stays valid while referenced, but its service is not there.
    NVDSObject connection = 0;
    // The handle may still be held, but opening it fails, and reading properties gives NotFound
    // with the out value left null.
    EXPECT_NE(NVDSServiceOpen(first, 2, &connection), kNVDSSuccess);
    plist_t properties = nullptr;
    EXPECT_EQ(NVDSServiceCopyProperties(first, &properties), kNVDSErrorNotFound);
    EXPECT_EQ(properties, nullptr);
}

TEST(DeviceServices, ClassFoldersThatComeWithALaterDaemonAreWatched)
{
    // With no daemon there is only an empty root, and arming still succeeds.
    NVKernelFixture kernel(false); // no daemon yet: nothing but the root
    Watcher watcher;
    EXPECT_TRUE(watcher.arrived.empty());
    ASSERT_TRUE(kernel.start("--plug", "qm7"));
    ASSERT_TRUE(watcher.runUntil([&] { return watcher.arrived.size() == 1; }));
    ASSERT_TRUE(kernel.stop());
    ASSERT_TRUE(watcher.runUntil([&] { return watcher.gone.size() == 1; }));
    // The class folder is removed by stop and made again here. The count goes to 3 because the
    // earlier start supplied 1 and this one plugs 2 more.
    ASSERT_TRUE(kernel.start({"--plug", "qm7", "--plug", "qm7"})); // the class folder is made anew
    ASSERT_TRUE(watcher.runUntil([&] { return watcher.arrived.size() == 3; }));
}

TEST(DeviceServices, MatchingServicesListsWhatIsPresentInIdOrder)
{
    NVKernelFixture kernel;
    int a = kernel.plugQM7();
    int b = kernel.plugQM7();
    kernel.plugHalvorne();
    NVDSObject master = 0, iterator = 0;
    ASSERT_EQ(NVDSGetMasterPort(&master), kNVDSSuccess);
    plist_t matching = NVDSServiceMatching(kQM7Class);
    ASSERT_EQ(NVDSGetMatchingServices(master, matching, &iterator), kNVDSSuccess);
    std::vector<NVDSObject> found = drain(iterator);
    // The two QM7 services come in the order of their ids, and the Halvorne service is left out.
    EXPECT_EQ(found, (std::vector<NVDSObject>{kernel.entryId(a), kernel.entryId(b)}));
    for (NVDSObject s : found)
        NVDSObjectRelease(s);
    NVDSObjectRelease(iterator);
    // A null matching dictionary gives BadArgument rather than listing everything.
    EXPECT_EQ(NVDSGetMatchingServices(master, nullptr, &iterator), kNVDSErrorBadArgument);
    plist_free(matching);
    NVDSObjectRelease(master);
}

TEST(DeviceServices, PropertiesAreADictionaryOfTheRegistryValues)
{
    NVKernelFixture kernel;
    // The 64-bit uid is expected back as 8 data bytes, lowest first: 0x0102030405060708 gives
    // uid[0] == 0x08 and uid[7] == 0x01.
    kernel.plugHalvorne("--uid 0x0102030405060708 --product 8");
    kernel.plugQM7("--no-ids");
    NVDSObject master = 0, iterator = 0;
    ASSERT_EQ(NVDSGetMasterPort(&master), kNVDSSuccess);
    plist_t matching = NVDSServiceMatching("NVKernelDeviceHalvorneTessel9");
    ASSERT_EQ(NVDSGetMatchingServices(master, matching, &iterator), kNVDSSuccess);
    NVDSObject unit = NVDSIteratorNext(iterator);
    plist_t properties = nullptr;
    ASSERT_EQ(NVDSServiceCopyProperties(unit, &properties), kNVDSSuccess);
    int64_t vendor = 0, product = 0, routing = -1;
    EXPECT_TRUE(NVPlistDictGetInt(properties, "idVendor", &vendor));
    EXPECT_EQ(vendor, 0xFFF2);
    EXPECT_TRUE(NVPlistDictGetInt(properties, "idProduct", &product));
    EXPECT_EQ(product, 8);
    uint8_t uid[8] = {};
    size_t size = 0;
    EXPECT_TRUE(NVPlistDictGetData(properties, "HalvorneUID", uid, sizeof uid, &size));
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(uid[0], 0x08);
    EXPECT_EQ(uid[7], 0x01);
    // RoutingIn3 sits in a nested dictionary under ZrExtData, so the nested dictionary is fetched
    // first.
    EXPECT_TRUE(NVPlistDictGetInt(NVPlistDictGet(properties, "ZrExtData"), "RoutingIn3", &routing));
    EXPECT_EQ(routing, 3);
    plist_free(properties);

    // A properties file that does not parse is a failed status, not a crash or a dictionary.
    std::string dir = kernel.root() + "/NVKernelDeviceHalvorneTessel9/" + std::to_string(unit);
    std::ofstream(dir + "/properties.plist") << "<plist><dict><key>broken";
    EXPECT_EQ(NVDSServiceCopyProperties(unit, &properties), kNVDSErrorProtocol);
    EXPECT_EQ(properties, nullptr);

    NVDSObjectRelease(unit);
    NVDSObjectRelease(iterator);
    plist_free(matching);

    matching = NVDSServiceMatching(kQM7Class);
    ASSERT_EQ(NVDSGetMatchingServices(master, matching, &iterator), kNVDSSuccess);
    NVDSObject qm7 = NVDSIteratorNext(iterator);
    ASSERT_EQ(NVDSServiceCopyProperties(qm7, &properties), kNVDSSuccess);
    // A device plugged with --no-ids still gives a dictionary, but without idVendor.
    EXPECT_EQ(NVPlistDictGet(properties, "idVendor"), nullptr);
    plist_free(properties);
    NVDSObjectRelease(qm7);
    NVDSObjectRelease(iterator);
    plist_free(matching);
    NVDSObjectRelease(master);
}

struct Opened {
    // Declared first, so it is built before the device is opened and torn down only after the
    // destructor body has closed the connection.
    NVKernelFixture kernel;
    int device = -1;
    NVDSObject master = 0, service = 0, connection = 0;
    explicit Opened(const std::string& options = std::string())
    {
        device = kernel.plugQM7(options);
        EXPECT_EQ(NVDSGetMasterPort(&master), kNVDSSuccess);
        plist_t matching = NVDSServiceMatching(kQM7Class);
        NVDSObject iterator = 0;
        EXPECT_EQ(NVDSGetMatchingServices(master, matching, &iterator), kNVDSSuccess);
        service = NVDSIteratorNext(iterator);
        NVDSObjectRelease(iterator);
        plist_free(matching);
        // Type 2 is the only connection type that opens, as
        // ACallReturnsTheStatusAndTheAnswerLength shows.
        EXPECT_EQ(NVDSServiceOpen(service, 2, &connection), kNVDSSuccess);
    }
    ~Opened()
    {
        NVDSServiceClose(connection);
        NVDSObjectRelease(service);
        NVDSObjectRelease(master);
    }
};

TEST(DeviceServices, ACallReturnsTheStatusAndTheAnswerLength)
{
    Opened d;
    std::vector<uint8_t> answer;
    ASSERT_EQ(call(d.connection, 22, &answer), kNVDSSuccess); // driver version
    EXPECT_EQ(answer.size(), 260u);
    EXPECT_EQ(answer[7], 0x21);

    // The fault cuts code 22's answer to 100 bytes. The call still succeeds, and the size shows
    // the cut.
    ASSERT_TRUE(d.kernel.fault(d.device, "short-answer 22 100"));
    ASSERT_EQ(call(d.connection, 22, &answer), kNVDSSuccess);
    EXPECT_EQ(answer.size(), 100u);

    EXPECT_EQ(call(d.connection, 999, &answer), kNVDSErrorUnsupported);
    uint8_t record[260] = {};
    size_t size = 260;
    // Selector 1 is refused, and the answer size is set to 0 instead of being left at 260.
    EXPECT_EQ(NVDSConnectCallStructMethod(d.connection, 1, record, 260, record, &size), kNVDSErrorUnsupported);
    EXPECT_EQ(size, 0u);

    NVDSObject other = 0;
    EXPECT_EQ(NVDSServiceOpen(d.service, 3, &other), kNVDSErrorUnsupported); // only type 2
    EXPECT_EQ(other, 0u);
}

TEST(DeviceServices, StalledAndClosedConnectionsFailTheCall)
{
    Opened d;
    // 200 ms is the call timeout; the stalled code 23 then returns Timeout.
    NVDSSetCallTimeout(200);
    std::vector<uint8_t> answer;
    ASSERT_TRUE(d.kernel.fault(d.device, "stall 23"));
    EXPECT_EQ(call(d.connection, 23, &answer), kNVDSErrorTimeout);
    // After a timeout the connection fails with IO even for a code that would answer.
    EXPECT_EQ(call(d.connection, 22, &answer), kNVDSErrorIO); // the connection is spent
    // Set back to 0 so the 200 ms timeout does not carry into later tests.
    NVDSSetCallTimeout(0);

    ASSERT_TRUE(d.kernel.fault(d.device, "clear"));
    // The daemon closes its side of every connection, yet a new open still succeeds; its first
    // call then fails with IO. After the client's own close, the handle gives NotOpen.
    ASSERT_TRUE(d.kernel.fault(d.device, "close all"));
    NVDSObject fresh = 0;
    ASSERT_EQ(NVDSServiceOpen(d.service, 2, &fresh), kNVDSSuccess);
    EXPECT_EQ(call(fresh, 22, &answer), kNVDSErrorIO);
    NVDSServiceClose(fresh);
    EXPECT_EQ(call(fresh, 22, &answer), kNVDSErrorNotOpen);
}

TEST(DeviceServices, ADaemonThatDiesLeavesFailedCallsAndRefusedSockets)
{
    Opened d;
    // The 2000 ms timeout is far longer than the 100 ms before the kill, so the failure comes from
    // the daemon dying (IO), not from the timeout.
    NVDSSetCallTimeout(2000);
    ASSERT_TRUE(d.kernel.fault(d.device, "stall 23"));
    std::vector<uint8_t> answer;
    std::thread killer([&] {
        NVKernelFixture::sleepMs(100);
        d.kernel.kill(); // dies mid-call
    });
    EXPECT_EQ(call(d.connection, 23, &answer), kNVDSErrorIO);
    killer.join();
    NVDSSetCallTimeout(0);

    // Its service folders stay behind; their sockets refuse.
    NVDSObject connection = 0;
    // The dead daemon's folders remain, so opening and arming interest are refused instead of
    // finding no service.
    EXPECT_EQ(NVDSServiceOpen(d.service, 2, &connection), kNVDSErrorRefused);
    NVDSObject notification = 0;
    NVDSNotificationPortRef port = NVDSNotificationPortCreate(d.master);
    EXPECT_EQ(NVDSAddInterestNotification(port, d.service, nullptr, nullptr, &notification), kNVDSErrorRefused);
    NVDSNotificationPortDestroy(port);

    // A new daemon clears them.
    ASSERT_TRUE(d.kernel.start());
    // A new daemon's start leaves only the control socket in the root.
    EXPECT_EQ(d.kernel.rootListing(), ".control");
}

struct Notices {
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> got;
    NVDSObject service = 0;
    // The argument is read as at least three 32-bit words, and the first three are kept with the
    // notice type.
    static void onNotice(void* self, NVDSObject service, uint32_t type, void* argument)
    {
        auto* n = static_cast<Notices*>(self);
        n->service = service;
        const uint32_t* words = static_cast<const uint32_t*>(argument);
        n->got.push_back({type, std::vector<uint32_t>(words, words + 3)});
    }
};

TEST(DeviceServices, InterestNoticesArriveWithTheirWords)
{
    Opened d;
    NVDSNotificationPortRef port = NVDSNotificationPortCreate(d.master);
    NVRunLoopAddSource(NVRunLoopGetCurrent(), NVDSNotificationPortGetRunLoopSource(port));
    Notices notices;
    NVDSObject notification = 0;
    ASSERT_EQ(NVDSAddInterestNotification(port, d.service, Notices::onNotice, &notices, &notification), kNVDSSuccess);
    ASSERT_TRUE(d.kernel.notice(d.device, 49));
    // ctlOk sends a raw control command, so the type and words can be set here instead of by the
    // notice helper's defaults.
    ASSERT_TRUE(d.kernel.ctlOk("notice " + std::to_string(d.device) + " --type 0xE0000200 37 34"));
    ASSERT_TRUE(NVRunLoopRunUntil(NVRunLoopGetCurrent(), [&] { return notices.got.size() == 2; }, 3000));
    EXPECT_EQ(notices.service, d.service);
    EXPECT_EQ(notices.got[0].first, 0xE0000130u);
    // The notice helper's call with 49 is expected to arrive as the words 36, 49, 0.
    EXPECT_EQ(notices.got[0].second, (std::vector<uint32_t>{36, 49, 0}));
    EXPECT_EQ(notices.got[1].first, 0xE0000200u);
    EXPECT_EQ(notices.got[1].second, (std::vector<uint32_t>{37, 34, 0}));

    // Released: no more notices.
    NVDSObjectRelease(notification);
    ASSERT_TRUE(d.kernel.notice(d.device, 3));
    NVRunLoopRunFor(NVRunLoopGetCurrent(), 100);
    EXPECT_EQ(notices.got.size(), 2u);
    NVDSNotificationPortDestroy(port);
}

// A notice and an unplug that land in one dispatch pass come in the order they happened, and
// the registration ends with its service: nothing of it follows the terminate.
TEST(DeviceServices, ANoticeBeforeAnUnplugComesBeforeTheTerminate)
{
    NVKernelFixture kernel;
    int device = kernel.plugQM7();
    Watcher watcher;
    ASSERT_EQ(watcher.arrived.size(), 1u);
    NVDSObject service = watcher.arrived[0];
    // With no captures, the lambda converts to the plain callback pointer. It logs "!id:" and the
    // second word, so the notices fall in the same events string as the publishes and terminates.
    auto onNotice = [](void* self, NVDSObject s, uint32_t, void* argument) {
        static_cast<Watcher*>(self)->events += "!" + std::to_string(s) + ":" +
                                               std::to_string(static_cast<const uint32_t*>(argument)[1]);
    };
    NVDSObject notification = 0;
    ASSERT_EQ(NVDSAddInterestNotification(watcher.port, service, onNotice, &watcher, &notification), kNVDSSuccess);
    ASSERT_TRUE(kernel.notice(device, 49));
    ASSERT_TRUE(kernel.notice(device, 3));
    ASSERT_TRUE(kernel.unplug(device));
    ASSERT_TRUE(watcher.runUntil([&] { return watcher.gone.size() == 1; }));
    // Runs pass by pass until a pass returns false, so anything still pending is delivered before
    // the order is checked.
    while (NVRunLoopRunOnce(NVRunLoopGetCurrent(), false)) {
    }
    std::string id = std::to_string(service);
    // The two notices come in the order sent and before the terminate, and nothing follows the
    // terminate.
    EXPECT_EQ(watcher.events, "+" + id + "!" + id + ":49!" + id + ":3-" + id);
    NVDSObjectRelease(notification);
}

TEST(DeviceServices, AWorkerCallsWhileTheRunLoopDeliversNotices)
{
    Opened d;
    Watcher watcher;
    std::atomic<int> answered{0};
    // Two hundred calls on another thread while this thread's loop delivers a publish and a
    // terminate; every call must still succeed.
    std::thread worker([&] {
        std::vector<uint8_t> answer;
        for (int i = 0; i < 200; ++i)
            answered += call(d.connection, 23, &answer) == kNVDSSuccess;
    });
    int second = d.kernel.plugQM7();
    ASSERT_TRUE(watcher.runUntil([&] { return watcher.arrived.size() == 2; }));
    ASSERT_TRUE(d.kernel.unplug(second));
    ASSERT_TRUE(watcher.runUntil([&] { return watcher.gone.size() == 1; }));
    worker.join();
    EXPECT_EQ(answered.load(), 200);
}

TEST(DeviceServices, BadHandlesAreStatusesNotCrashes)
{
    NVKernelFixture kernel;
    plist_t properties = nullptr;
    NVDSObject out = 0;
    // Unknown, zero and made-up handles give error statuses or null or zero results, and a release
    // or retain of 0 does nothing visible.
    EXPECT_EQ(NVDSServiceCopyProperties(12345, &properties), kNVDSErrorBadArgument);
    EXPECT_EQ(NVDSServiceOpen(0, 2, &out), kNVDSErrorBadArgument);
    EXPECT_EQ(NVDSServiceClose(7), kNVDSErrorBadArgument);
    EXPECT_EQ(NVDSIteratorNext(0), 0u);
    EXPECT_EQ(NVDSNotificationPortCreate(0), nullptr);
    EXPECT_EQ(NVDSServiceGetClass(99), nullptr);
    EXPECT_EQ(NVDSServiceMatching(nullptr), nullptr);
    size_t size = 260;
    uint8_t record[260] = {};
    EXPECT_EQ(NVDSConnectCallStructMethod(0x80001234u, 0, record, 260, record, &size), kNVDSErrorNotOpen);
    NVDSObjectRelease(0);
    NVDSObjectRetain(0);

    // The root path goes through the control socket, so no directory can be there; the master port
    // fails with NoRoot and out stays 0.
    setenv("NVKERNEL_ROOT", (kernel.root() + "/.control/x").c_str(), 1); // under a socket: no directory
    EXPECT_EQ(NVDSGetMasterPort(&out), kNVDSErrorNoRoot);
    EXPECT_EQ(out, 0u);
}

} // namespace

// A user's client looks in its own root while a daemon serves it, else in the installed
// daemon's root while that one is served, else in its own root.
TEST(DeviceServices, AUsersClientFindsTheInstalledDaemonWhenItsOwnRootHasNone)
{
    NVKernelFixture own(false), system(false);
    auto serve = [](NVKernelFixture& root, bool on) {
        on ? root.start() : root.stop();
    };
    struct Row {
        bool ownServed, systemServed;
        bool expectSystem;
    } rows[] = {{false, false, false}, {true, false, false}, {false, true, true}, {true, true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.ownServed) + std::to_string(row.systemServed));
        serve(own, row.ownServed);
        serve(system, row.systemServed);
        EXPECT_EQ(nvk::chooseClientRoot(own.root(), system.root()), row.expectSystem ? system.root() : own.root());
    }
}

namespace {

// A root the client chose itself is believed only when no other user can have made it what
// it is: a /tmp/nvkernel-<uid> that someone made first, with a control socket of theirs, is
// not used; the installed daemon's, another user's in a folder only root writes to, is.
TEST(DeviceServices, TrustsOnlyARootNoOtherUserCanHaveMade)
{
    constexpr uid_t kSomeoneElse = 65534;
    struct Row {
        const char* name;
        mode_t parentMode; // the folder the root is in
        uid_t parentOwner;  // uid_t(-1): this user
        mode_t mode;
        uid_t owner;        // uid_t(-1): this user
        bool link;          // the root is a link to such a folder
        bool expected;
    };
    const uid_t me = uid_t(-1);
    const Row rows[] = {
        {"this user's, 0700", 0700, me, 0700, me, false, true},
        {"this user's in a sticky folder for all", 01777, me, 0700, me, false, true},
        {"this user's but others may write to it", 0700, me, 0777, me, false, false},
        {"this user's but its group may write to it", 0700, me, 0770, me, false, false},
        {"in a folder others may write to, not sticky", 0777, me, 0700, me, false, false},
        {"a link to this user's folder", 0700, me, 0700, me, true, false},
        {"someone else's in a sticky folder for all", 01777, 0, 0755, kSomeoneElse, false, false},
        {"someone else's in a folder only root writes to", 0755, 0, 0755, kSomeoneElse, false, true},
        {"root's in a sticky folder for all", 01777, 0, 0755, 0, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows that give a folder to another user need chown; without root they are skipped.
        bool chowns = row.owner != me || row.parentOwner != me;
        if (chowns && geteuid() != 0)
            continue; // only root can give a folder away
        NVKernelFixture scratch(false); // for its folder
        std::string parent = scratch.root() + "/up";
        std::string root = parent + "/nvkernel";
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        // For link rows the real folder is made beside the root and the root becomes a symlink to
        // it, so owner and mode go onto the target.
        std::string made = row.link ? parent + "/real" : root;
        ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
        if (row.link) {
            ASSERT_EQ(symlink(made.c_str(), root.c_str()), 0);
        }
        ASSERT_EQ(chown(made.c_str(), row.owner, gid_t(-1)), 0);
        ASSERT_EQ(chmod(made.c_str(), row.mode), 0);
        ASSERT_EQ(chown(parent.c_str(), row.parentOwner, gid_t(-1)), 0);
        ASSERT_EQ(chmod(parent.c_str(), row.parentMode), 0);
        chmod(scratch.root().c_str(), 0755);
        EXPECT_EQ(nvk::rootTrusted(root), row.expected);
        // The owner and the parent's mode are put back so that the fixture can remove the folders.
        chown(made.c_str(), geteuid(), gid_t(-1)); // so that the fixture can clear it
        chmod(parent.c_str(), 0700);
    }
}

// The same for the choice between the user's own root and the system root: an own root
// served by a daemon that another user can have put there loses to the system root.
TEST(DeviceServices, AServedOwnRootThatOthersMayWriteToIsPassedOver)
{
    // Both roots are served here, so the own root wins until its mode lets others write to it.
    NVKernelFixture own, system;
    ASSERT_TRUE(own.running() && system.running());
    ASSERT_EQ(nvk::chooseClientRoot(own.root(), system.root()), own.root());
    ASSERT_EQ(chmod(own.root().c_str(), 0777), 0);
    EXPECT_EQ(nvk::chooseClientRoot(own.root(), system.root()), system.root());
    // Restored so the fixture can clear the root.
    chmod(own.root().c_str(), 0700);
}

} // namespace
