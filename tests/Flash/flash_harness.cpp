/*
 * Test harness for the flash tests. The toolkit's two control setters are wrapped at link time so
 * that every control change lands in one shared record, and a swapped platform table records each
 * driver call. Both records take their times from flashNowMs, and a single probe callback sees
 * each call and change on the thread that makes it. FlashWorld prepares the simulated kernel,
 * shared-memory key, bundle path and replug waits. runFlashSession then runs the updater's event
 * loop on the main thread while a test script runs on its own thread, reaching the main thread
 * through onMainThread.
 */
#include "flash_harness.h"

#include <QApplication>
#include <QTimer>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "FWFlashPacing.h"
#include "FWUpdaterDetection.h"
#include "NxPlatform.h"
#include "nvbundle.h"
#include "nvstring.h"

// A monotonic clock in milliseconds, so times in the control record and in the driver call record
// can be compared.
double flashNowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// --- control record ----------------------------------------------------------------------

namespace {

std::mutex gControlLock;
std::vector<ControlChange> gControlLog;

std::mutex gProbeLock;
// Held through a shared pointer so that a probe replaced during a call stays alive until that call
// returns.
std::shared_ptr<const FlashProbe> gProbe;

void probe(const DriverCall* call, const ControlChange* change) {
    std::shared_ptr<const FlashProbe> current;
    {
        std::lock_guard<std::mutex> hold(gProbeLock);
        // The probe is copied under the lock and called outside it, so a probe may itself call
        // setFlashProbe.
        current = gProbe;
    }
    // An empty function, as left by setFlashProbe(nullptr), is skipped.
    if (current && *current)
        (*current)(call, change);
}

}  // namespace

void setFlashProbe(FlashProbe next) {
    auto kept = std::make_shared<const FlashProbe>(std::move(next));
    std::lock_guard<std::mutex> hold(gProbeLock);
    gProbe = kept;
}

// The toolkit's SetControlData and SetControlValue (their linker names), wrapped at link time.
extern "C" {
OSStatus __real__Z14SetControlDataP9NVControlsjmPKv(ControlRef, ControlPartCode, FourCharCode,
                                                    size_t, const void*);
void __real__Z15SetControlValueP9NVControls(ControlRef, int16_t);

OSStatus __wrap__Z14SetControlDataP9NVControlsjmPKv(ControlRef control, ControlPartCode part,
                                                    FourCharCode tag, size_t size,
                                                    const void* data) {
    // A text change with null data is recorded as an empty text; its value field stays 0.
    const ControlChange change{control, true,
                               data ? std::string(static_cast<const char*>(data), size) : "", 0,
                               flashNowMs()};
    OSStatus status;
    {
        // The record's order is the order the toolkit saw.
        std::lock_guard<std::mutex> hold(gControlLock);
        gControlLog.push_back(change);
        status = __real__Z14SetControlDataP9NVControlsjmPKv(control, part, tag, size, data);
    }
    // The probe runs after gControlLock is released, so a probe that reads controlLog does not
    // block on it.
    probe(nullptr, &change);
    return status;
}

void __wrap__Z15SetControlValueP9NVControls(ControlRef control, int16_t value) {
    const ControlChange change{control, false, "", value, flashNowMs()};
    {
        std::lock_guard<std::mutex> hold(gControlLock);
        gControlLog.push_back(change);
        __real__Z15SetControlValueP9NVControls(control, value);
    }
    probe(nullptr, &change);
}
}

void controlLogClear() {
    std::lock_guard<std::mutex> hold(gControlLock);
    gControlLog.clear();
}

std::vector<ControlChange> controlLog() {
    std::lock_guard<std::mutex> hold(gControlLock);
    return gControlLog;
}

// Runs of the same text collapse into one: setting "a", "a", "b", "a" gives a, b, a.
std::vector<std::string> textsOf(ControlRef control) {
    std::vector<std::string> texts;
    for (const ControlChange& c : controlLog())
        if (c.control == control && c.isText && (texts.empty() || texts.back() != c.text))
            texts.push_back(c.text);
    return texts;
}

// Every value is kept, repeats included.
std::vector<int> valuesOf(ControlRef control) {
    std::vector<int> values;
    for (const ControlChange& c : controlLog())
        if (c.control == control && !c.isText)
            values.push_back(c.value);
    return values;
}

// Gives the time of the first matching change, or -1 if the text was never set.
double timeOfText(ControlRef control, const std::string& text) {
    for (const ControlChange& c : controlLog())
        if (c.control == control && c.isText && c.text == text)
            return c.ms;
    return -1;
}

// --- driver calls --------------------------------------------------------------------------

namespace {

std::mutex gCallLock;
std::vector<DriverCall> gCalls;
NxPlatformOps gRecording;
NxPlatformOps gForward;
const NxPlatformOps* gBefore = nullptr;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Control requests in layout B, the one of the simulated QM7's driver (major 2).
int recordingCall(unsigned int connection, uint32_t selector, const void* in, size_t inSize,
                  void* out, size_t* outSize) {
    DriverCall call{};
    const auto* r = static_cast<const uint8_t*>(in);
    // Requests shorter than 260 bytes are recorded with code 0 and no page fields.
    if (inSize >= 260) {
        call.code = le32(r);
        if (call.code == 34) {
            call.request = r[152];
            call.in = le32(r + 140) == 0x80;
            call.index = uint16_t(r[138] | r[139] << 8);
        }
    }
    // The probe runs before the call is forwarded, so a look at this point sees the state from
    // before the request reached the device.
    probe(&call, nullptr);
    int status = gForward.connectionCall(connection, selector, in, inSize, out, outSize);
    // A call counts as ok only when it returns 0 and the reply is exactly 260 bytes.
    call.ok = status == 0 && *outSize == 260;
    call.ms = flashNowMs();
    std::lock_guard<std::mutex> hold(gCallLock);
    // Calls are appended once they return, so the record is in order of completion.
    gCalls.push_back(call);
    return status;
}

}  // namespace

// One recorder at a time, over the default table.
DriverCallRecorder::DriverCallRecorder() {
    // Keeps the table that was in place before, then copies the default table and replaces only
    // connectionCall.
    gBefore = nxSetPlatform(nullptr);
    gForward = nxPlatform();
    gRecording = gForward;
    gRecording.connectionCall = recordingCall;
    nxSetPlatform(&gRecording);
    clear();
}

// If the earlier table was this recorder's own, the default is put back instead.
DriverCallRecorder::~DriverCallRecorder() { nxSetPlatform(gBefore == &gRecording ? nullptr : gBefore); }

void DriverCallRecorder::clear() {
    std::lock_guard<std::mutex> hold(gCallLock);
    gCalls.clear();
}

std::vector<DriverCall> DriverCallRecorder::calls() {
    std::lock_guard<std::mutex> hold(gCallLock);
    return gCalls;
}

std::vector<DriverCall> DriverCallRecorder::pageRequests() {
    std::vector<DriverCall> pages;
    for (const DriverCall& c : calls())
        if (c.code == 34 && c.request == 0x55)
            pages.push_back(c);
    return pages;
}

// --- world ---------------------------------------------------------------------------------

FlashWorld::FlashWorld(const std::string& qm7Options, LogindFixture::Mode busMode)
    : bus(busMode), mStateHome("XDG_STATE_HOME", mState.path()),
      mKey(0x7F000000 | (int(getpid()) & 0xFFFFFF)) {
    // Without a running kernel fixture, nothing is plugged and qm7 keeps its default.
    if (kernel.running())
        qm7 = kernel.plugQM7(qm7Options);
    NVBundleSetMainBundlePath(UPDATER_BUNDLE_DIR);
    // The key has a fixed top byte and the process id in the low 24 bits (pid 4660 gives
    // 0x7F001234); the destructor removes the segment with that key.
    _fwUpdateSetShmKey(mKey);
    globOKPressed = true;
    fwReplugWaits() = FWReplugWaits();
    fwReplugWaits().comeBack = 4000;   // 20 s instead of an hour
    // Each world starts with an empty control record.
    controlLogClear();
}

FlashWorld::~FlashWorld() {
    // Restores the default waits so that a later test does not inherit the shortened ones.
    fwReplugWaits() = FWReplugWaits();
    // Size 0 and no flags only look up an existing segment; if none exists, nothing is removed.
    int id = shmget(key_t(mKey), 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
    NVBundleSetMainBundlePath("");
}

// --- session -------------------------------------------------------------------------------

FlashSession::FlashSession(FWUpdater& updater) : mUpdater(updater) {}

void FlashSession::bindControls() {
    // Looks up a control in the updater's window by its four-character signature and id; the
    // result stays null if there is none.
    auto find = [this](const char (&sign)[5], int32_t id) {
        ControlID key{NVFourCC(sign), id};
        ControlRef c = nullptr;
        GetControlByID(mUpdater.getWindow(), &key, &c);
        return c;
    };
    mStatus = find("stxt", 2);
    mProgress = find("prgb", 4);
    mFlash = find("push", 3);
    mOk = find("push", 7);
    mExit = find("push", 10);
}

// Queues the call on the Qt main thread and polls until it has run. Once the session is no longer
// alive, the call is skipped and the wait ends. The state is captured by shared pointer so the
// queued lambda can still read it.
void FlashSession::onMainThread(std::function<void()> call) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto state = mState;
    QMetaObject::invokeMethod(
        qApp,
        [state, done, call] {
            if (state->alive)
                call();
            *done = true;
        },
        Qt::QueuedConnection);
    while (!*done && mState->alive)
        NVKernelFixture::sleepMs(1);
}

void FlashSession::command(const char fourChars[5]) {
    // The first character goes into the top byte, as in a four-character code.
    uint32_t code = (uint32_t(uint8_t(fourChars[0])) << 24) |
                    (uint32_t(uint8_t(fourChars[1])) << 16) |
                    (uint32_t(uint8_t(fourChars[2])) << 8) | uint32_t(uint8_t(fourChars[3]));
    onMainThread([this, code] { NVSendCommand(mUpdater.getWindow(), code); });
}

void FlashSession::closeWindow() {
    onMainThread([this] { CloseWindow(mUpdater.getWindow()); });
}

bool FlashSession::waitFor(const std::function<bool()>& condition, int ms) {
    // Stops polling once the session ends and then checks one last time. waitUntil ignores the
    // session, so it can also be used after the loop has quit.
    for (double until = flashNowMs() + ms; mState->alive; NVKernelFixture::sleepMs(2)) {
        if (condition())
            return true;
        if (flashNowMs() > until)
            return false;
    }
    return condition();
}

bool FlashSession::waitUntil(const std::function<bool()>& condition, int ms) {
    for (double until = flashNowMs() + ms;; NVKernelFixture::sleepMs(2)) {
        if (condition())
            return true;
        if (flashNowMs() > until)
            return false;
    }
}

bool FlashSession::waitStatus(const std::string& text, int ms) {
    return waitFor([&] { return status() == text; }, ms);
}

bool FlashSession::waitClickable(ControlRef button, int ms) {
    return waitFor([button] { return IsControlVisible(button) && IsControlEnabled(button); }, ms);
}

// Returns false without sending the command when the button does not become visible and enabled in
// time.
bool FlashSession::click(ControlRef button, const char fourChars[5], int ms) {
    if (!waitClickable(button, ms))
        return false;
    command(fourChars);
    return true;
}

// Reads the status text directly from the calling thread.
std::string FlashSession::status() {
    NVString text;
    mUpdater.mStatus.GetWindowText(text);
    return std::string(text);
}

bool runFlashSession(FWUpdater& updater, FlashWorld& world,
                     const std::function<void(FlashSession&)>& script, int limitMs) {
    FlashSession session(updater);
    std::atomic<bool> scriptDone(false);
    bool forced = false;
    std::thread runner;
    const double limit = flashNowMs() + limitMs;
    double scriptEnded = 0;

    // Runs once updater.run() has started the loop, so the window's controls exist before the
    // script thread starts.
    QTimer::singleShot(0, qApp, [&] {
        session.bindControls();
        runner = std::thread([&] {
            script(session);
            scriptDone = true;
        });
    });
    // Ends a job the script left running: the device goes, any message is confirmed.
    auto force = [&] {
        // Unplugs the device only the first time; later calls only set globOKPressed again.
        if (!forced) {
            forced = true;
            world.kernel.unplug(world.qm7);
        }
        globOKPressed = true;
    };
    QTimer watch;
    // Every 10 ms: past the limit the job is forced to end. After the script is done, the loop
    // quits once the updater is idle, or the job is forced to end 2 s after the script finished.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        double now = flashNowMs();
        if (now > limit)
            force();
        if (!scriptDone)
            return;
        if (scriptEnded == 0)
            scriptEnded = now;
        if (updater.mIdle)
            QuitApplicationEventLoop();
        else if (now - scriptEnded > 2000)
            force();
    });
    watch.start(10);

    updater.run();
    // Releases any wait or onMainThread poll still running in the script thread, so the join
    // cannot hang.
    session.mState->alive = false;
    if (runner.joinable())
        runner.join();
    // True only if the watch never had to force the job to end.
    return !forced;
}
