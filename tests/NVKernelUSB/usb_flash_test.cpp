// The updater, unchanged, flashes a QM7 emulated below libusb through nvkerneld --usb: the
// whole road to "Update to version 1.4.1 successful", and the unit's failures reaching the
// user as the updater's own messages.

#include <gtest/gtest.h>

#include <string>

#include "FWUpdaterDetection.h"
#include "flash_harness.h"
#include "usb_testbed.h"

namespace {

const std::string kBase = "Current firmware version is 1.4.0 (kA)";
const std::string kUnplug = "Unplug the device now";
const std::string kPlugIn = "plug in the device again...";
const std::string kFailed = "Failed updating firmware. Unplug the device now.";
const std::string kSuccess = "Update to version 1.4.1 successful. Unplug the device now.";

// The flash world with nvkerneld --usb in place of the simulator, on the same root.
struct UsbFlashWorld {
    UsbFlashWorld()
    {
        world.kernel.stop();
        ready = qm7.ready() && qm7.plug() && EmulatedQM7::startDaemon(world.kernel);
    }
    FlashWorld world;
    EmulatedQM7 qm7;
    bool ready = false;
};

void startFlash(FlashSession& s)
{
    ASSERT_TRUE(s.waitStatus(kBase)) << s.status();
    DriverCallRecorder::clear();
    s.command("flsh");
    ASSERT_TRUE(s.waitFor([&] { return !s.updater().mIdle; }, 2000));
}

} // namespace

TEST(UsbFlash, UpdatesTheEmulatedUnitEndToEnd)
{
    UsbFlashWorld w;
    ASSERT_TRUE(w.ready);
    FWUpdater u;
    bool clean = runFlashSession(u, w.world, [&](FlashSession& s) {
        startFlash(s);
        ASSERT_TRUE(s.waitStatus(kUnplug, 30000)) << s.status();
        EXPECT_EQ(DriverCallRecorder::pageRequests().size(), 289u);
        EXPECT_TRUE(w.qm7.driverBound().empty()) << "the audio driver is off the unit while it is written";

        w.qm7.unplug();
        ASSERT_TRUE(s.waitStatus(kPlugIn)) << s.status();
        ASSERT_TRUE(w.qm7.plug());
        ASSERT_TRUE(s.waitStatus(kSuccess, 15000)) << s.status();
        EXPECT_EQ(std::string(u.mDeviceVersion.mText), "1.4.1");
        EXPECT_EQ(nvk::versionText(w.qm7.running()), "1.4.1:A");
        w.qm7.unplug();
        ASSERT_TRUE(s.waitIdle());
        EXPECT_EQ(s.status(), "");
        EXPECT_TRUE(fwUpdaterActive());
        ASSERT_TRUE(w.qm7.plug());
        EXPECT_TRUE(s.waitStatus("Current firmware version is 1.4.1 (kA)")) << s.status();
    });
    EXPECT_TRUE(clean);
}

// Every failure of the unit or of libusb ends as the updater's failure message, with its
// detail line on standard output.
TEST(UsbFlash, FailuresReachTheUserAsTheUpdatersMessages)
{
    struct Row {
        const char* name;
        void (*fault)(EmulatedQM7&);
        const char* detail;
    } rows[] = {
        {"interfaces held by another process", [](EmulatedQM7& q) { q.holdInterfaces(true); },
         "The device is in use and cannot be updated.\r\n"
         "Close all other applications and retry the firmware update."},
        {"write of page 17 stalls", [](EmulatedQM7& q) { q.failWrite(17); }, "Write failed at address 0x0440."},
        {"read-back of page 40 stalls", [](EmulatedQM7& q) { q.failRead(40); }, "Read failed at address 0x0A00."},
        {"read-back of page 95 differs", [](EmulatedQM7& q) { q.corruptRead(95, 5); },
         "Verify failed at address 0x17C0."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UsbFlashWorld w;
        ASSERT_TRUE(w.ready);
        row.fault(w.qm7);
        FWUpdater u;
        testing::internal::CaptureStdout();
        bool clean = runFlashSession(u, w.world, [&](FlashSession& s) {
            startFlash(s);
            ASSERT_TRUE(s.waitStatus(kFailed, 30000)) << s.status();
            w.qm7.unplug();
            ASSERT_TRUE(s.waitIdle());
            EXPECT_EQ(s.status(), "");
        });
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(clean);
        EXPECT_NE(out.find(std::string(row.detail) + "\n"), std::string::npos) << out;
    }
}
