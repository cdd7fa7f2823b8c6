// The flash job against quitting and closing: a job handed over but not picked up, the main
// thread busy while the job needs the device, the window closed while the job goes on, and
// an image that does not match the digest the build recorded.

#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>

#include "FWFlashPacing.h"
#include "FWWorkerThread.h"
#include "flash_harness.h"
#include "flash_texts.h"
#include "nvbundle.h"

namespace {

// Holds the worker between seeing a job and running it until `release` holds (20 s at most).
class PickUpHold {
public:
    explicit PickUpHold(std::function<bool()> release) {
        sRelease = std::move(release);
        FWWorkerThread::sBeforePickUp = &hold;
    }
    ~PickUpHold() {
        FWWorkerThread::sBeforePickUp = nullptr;
        sRelease = nullptr;
    }

private:
    static void hold() { FlashSession::waitUntil([] { return sRelease(); }, 20000); }
    static std::function<bool()> sRelease;
};
std::function<bool()> PickUpHold::sRelease;

std::string sha256(const std::string& bytes) {
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string digest(hex);
    g_free(hex);
    return digest;
}

bool jobOver(FWUpdater& u) { return u.mIdle && u.mWorker->mJob == 0; }

}  // namespace

// "exit" (as the quit paths) while "flsh" is handed over and not yet picked up: the job counts
// as running, so nothing quits under it; it runs to its end and a later "exit" quits.
TEST(FlashQuit, ExitWhileAJobIsHandedOver) {
    FlashWorld w;
    ASSERT_TRUE(w.kernel.running());
    ASSERT_TRUE(w.kernel.unplug(w.qm7));   // the job ends at once with nothing to unplug
    std::atomic<bool> release(false);
    PickUpHold hold([&] { return release.load(); });
    FWUpdater u;
    bool quit = false;
    bool clean = runFlashSession(u, w, [&](FlashSession& s) {
        ASSERT_TRUE(s.waitStatus(kNoDevice));
        bool handedOver = false;
        s.onMainThread([&] {
            NVSendCommand(u.getWindow(), NVFourCC("flsh"));
            handedOver = u.mIdle && u.mWorker->mJob == 1;
            NVSendCommand(u.getWindow(), NVFourCC("exit"));
        });
        EXPECT_TRUE(handedOver);
        release = true;
        ASSERT_TRUE(s.waitFor([&] { return jobOver(u); })) << "the loop ended under the job";
        EXPECT_EQ(u.lastFlashOutcome(), FWFlashOutcome::noDevice);
        s.command("exit");
        quit = FlashSession::waitUntil([&] { return !s.loopAlive(); }, 5000);
    });
    EXPECT_TRUE(clean);
    EXPECT_TRUE(quit);
}

// Closing the window (the signals take the same way) while a job is handed over: the close
// handler waits for it as for a running one and, when it does not end in time, the
// application quits as soon as it has.
TEST(FlashQuit, CloseWhileAJobIsHandedOver) {
    FlashWorld w;
    ASSERT_TRUE(w.kernel.running());
    ASSERT_TRUE(w.kernel.unplug(w.qm7));
    std::atomic<bool> release(false);
    PickUpHold hold([&] { return release.load(); });
    FWUpdater u;
    std::atomic<bool> loopEndedFirst(false);
    bool clean = runFlashSession(u, w, [&](FlashSession& s) {
        ASSERT_TRUE(s.waitStatus(kNoDevice));
        s.onMainThread([&] {
            NVSendCommand(u.getWindow(), NVFourCC("flsh"));
            CloseWindow(u.getWindow());
        });
        // Queued behind the close handler: it has run, with the job still handed over.
        s.onMainThread([] {});
        EXPECT_TRUE(s.loopAlive());
        release = true;
        ASSERT_TRUE(FlashSession::waitUntil([&] { return !s.loopAlive(); }, 20000));
        loopEndedFirst = !jobOver(u);
    });
    EXPECT_TRUE(clean);
    EXPECT_FALSE(loopEndedFirst);
    EXPECT_EQ(u.lastFlashOutcome(), FWFlashOutcome::noDevice) << "the job ran to its end";
}

// The job takes its reference on the device without the main thread: with the main thread
// held in a second "flsh" (which waits for the first job) and beyond, the job gets on with
// writing; the second job is dropped.
TEST(FlashQuit, JobDoesNotWaitForTheMainThread) {
    FlashWorld w;
    ASSERT_TRUE(w.ready());
    ASSERT_TRUE(w.kernel.fault(w.qm7, "write-fail 2"));
    FWUpdater u;
    bool clean = runFlashSession(u, w, [&](FlashSession& s) {
        ASSERT_TRUE(s.waitStatus(kBase));
        ASSERT_TRUE(s.waitClickable(s.flashButton()));
        bool wroteWhileHeld = false;
        bool secondTaken = true;
        DriverCallRecorder::clear();
        s.onMainThread([&] {
            NVSendCommand(u.getWindow(), NVFourCC("flsh"));
            secondTaken = u.mWorker->work(1);
            wroteWhileHeld = FlashSession::waitUntil(
                [] { return !DriverCallRecorder::pageRequests().empty(); }, 20000);
        });
        EXPECT_FALSE(secondTaken);
        EXPECT_TRUE(wroteWhileHeld);
        ASSERT_TRUE(s.waitStatus(kFailed)) << s.status();
        EXPECT_TRUE(w.kernel.unplug(w.qm7));
        ASSERT_TRUE(s.waitIdle());
        EXPECT_EQ(u.lastFlashOutcome(), FWFlashOutcome::writeFailed);
    });
    EXPECT_TRUE(clean);
}

// Closing the window in the settling pause after the replug: the job finds no device, ends at
// once with "Update failed. Unplug the device now.", and the application quits right after.
TEST(FlashQuit, CloseDuringTheSettleAfterTheReplugQuitsWhenTheJobEnds) {
    FlashWorld w;
    ASSERT_TRUE(w.ready());
    fwReplugWaits().stay = 20;   // 100 ms for a second drop-off
    FWUpdater u;
    double loopEnded = -1;
    bool clean = runFlashSession(u, w, [&](FlashSession& s) {
        ASSERT_TRUE(s.waitStatus(kBase));
        ASSERT_TRUE(s.click(s.flashButton(), "flsh"));
        ASSERT_TRUE(s.waitStatus(kUnplug, 30000)) << s.status();
        EXPECT_EQ(u.checkedImageDigest(), expectedImageDigest());
        EXPECT_EQ(u.checkedImageDigest(), shippedImageDigest());
        EXPECT_TRUE(w.kernel.unplug(w.qm7));
        ASSERT_TRUE(s.waitStatus(kPlugIn)) << s.status();
        controlLogClear();
        EXPECT_TRUE(w.kernel.plug(w.qm7));
        // mUpdating drops just before the pause.
        ASSERT_TRUE(s.waitFor([&] { return !u.mUpdating && !s.status().empty() &&
                                           s.status() != kPlugIn; }, 15000));
        s.closeWindow();
        ASSERT_TRUE(FlashSession::waitUntil([&] { return !s.loopAlive(); }, 15000));
        loopEnded = flashNowMs();
    });
    EXPECT_TRUE(clean);
    ASSERT_GT(loopEnded, 0) << "the application kept running without its window";
    // In the pause nothing is left to read the version from; a close that came in later
    // ends the wait under the outcome instead.
    EXPECT_TRUE(u.lastFlashOutcome() == FWFlashOutcome::versionMismatch ||
                u.lastFlashOutcome() == FWFlashOutcome::success);
    double jobEnded = -1;
    for (const ControlChange& c : controlLog())
        if (c.isText && c.text.empty())
            jobEnded = c.ms;
    ASSERT_GT(jobEnded, 0);
    // A second, with room for a loaded machine.
    EXPECT_LT(loopEnded - jobEnded, 2000);
}

// An image that is not the one the build recorded is refused before anything reaches the
// device: the job ends as without an image, and standard output says why.
TEST(FlashImageCheck, UncheckedImageIsNeverWritten) {
    struct Row {
        const char* name;
        std::function<void(std::string& image, std::string& info)> before;   // at start
        bool changeAfterLoad;   // the file (and its digest) replaced once the device is up
        const char* detail;
    } rows[] = {
        {"one payload byte changed",
         [](std::string& image, std::string&) { image[8 + 6000] ^= 0x01; }, false,
         "its SHA-256 differs from the one recorded at build time"},
        {"no digest recorded",
         [](std::string&, std::string& info) {
             size_t at = info.find("\t<key>FWImageSHA256</key>");
             info.erase(at, info.find("</string>", at) + 10 - at);
         },
         false, "the bundle records no digest for it"},
        {"replaced after it was loaded", nullptr, true, "it changed since it was loaded"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FlashWorld w;
        ASSERT_TRUE(w.ready());
        // A bundle of this test's own, so the shared one stays whole.
        char pattern[] = "/tmp/nvflash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string bundle = pattern;
        const std::string shipped = NVBundleGetMainBundlePath();
        ASSERT_EQ(system(("cp -r " + shipped + "/. " + bundle).c_str()), 0);
        std::string image = readFile(bundle + "/Resources/tz_qm7_v141.bin");
        std::string info = readFile(bundle + "/Info.plist");
        ASSERT_NE(info.find(sha256(image)), std::string::npos);
        if (row.before)
            row.before(image, info);
        writeFile(bundle + "/Resources/tz_qm7_v141.bin", image);
        writeFile(bundle + "/Info.plist", info);
        NVBundleSetMainBundlePath(bundle);

        FWUpdater u;
        testing::internal::CaptureStdout();
        bool clean = runFlashSession(u, w, [&](FlashSession& s) {
            ASSERT_TRUE(s.waitStatus(kBase)) << s.status();
            if (row.changeAfterLoad) {
                std::string other = image;
                other[8 + 100] ^= 0x10;
                size_t at = info.find(sha256(image));
                writeFile(bundle + "/Resources/tz_qm7_v141.bin", other);
                writeFile(bundle + "/Info.plist", info.replace(at, 64, sha256(other)));
                image = other;
            }
            ASSERT_TRUE(s.waitClickable(s.flashButton()));
            controlLogClear();
            DriverCallRecorder::clear();
            s.command("flsh");
            ASSERT_TRUE(s.waitStatus(kFailed)) << s.status();
            for (const DriverCall& c : DriverCallRecorder::calls())
                EXPECT_TRUE(c.code != 33 && c.code != 34) << "code " << c.code << " sent";
            EXPECT_TRUE(w.kernel.unplug(w.qm7));
            ASSERT_TRUE(s.waitIdle());
            EXPECT_EQ(textsOf(s.statusControl()),
                      (std::vector<std::string>{kFailed, kNoDevice, kBase, ""}));
        });
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(clean);
        EXPECT_EQ(u.lastFlashOutcome(), FWFlashOutcome::noImage);
        EXPECT_EQ(u.checkedImageDigest(), sha256(image));
        EXPECT_NE(out.find(std::string("Firmware image refused: ") + row.detail + ".\n"),
                  std::string::npos)
            << out;
        NVBundleSetMainBundlePath(shipped);
        ASSERT_EQ(system(("rm -rf " + bundle).c_str()), 0);
    }
}
