// vesk-qm7-update flashes a QM7 emulated below libusb through nvkerneld --usb: 1.4.0 to
// 1.4.1 through a replug, and a stalled write ending with its exit code.

#include <gtest/gtest.h>

#include <string>

#include "command_run.h"
#include "flash_harness.h"
#include "flash_texts.h"
#include "usb_testbed.h"

TEST(UsbUpdateCommand, UpdatesTheEmulatedUnitAndReportsAWriteFailure) {
    struct Row {
        const char* name;
        int failWrite;   // page, or -1
        int code;
        const char* outcome;
        const char* running;   // what the unit runs afterwards
    } rows[] = {
        {"success", -1, 0, "success", "1.4.1:A"},
        {"write of page 17 stalls", 17, 74, "write-failed", "1.4.0:A"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FlashWorld world;
        // The world's own kernel is stopped, then started again through EmulatedQM7::startDaemon
        // only after the emulated unit is plugged.
        world.kernel.stop();
        EmulatedQM7 qm7("1.4.0:A");
        ASSERT_TRUE(qm7.ready() && qm7.plug() && EmulatedQM7::startDaemon(world.kernel));
        if (row.failWrite >= 0)
            qm7.failWrite(row.failWrite);
        const CommandRun::Result r = CommandRun::run(
            {"update", "--yes", "--json"},
            [&](CommandRun& c) {
                // On success the command asks for a replug; unplugging and plugging the unit lets
                // it reach the success text. A failing row only waits for the failure text.
                if (row.code == 0) {
                    ASSERT_TRUE(c.waitErr(kUnplug)) << c.err();
                    qm7.unplug();
                    ASSERT_TRUE(qm7.plug());
                    ASSERT_TRUE(c.waitErr(kSuccess)) << c.err();
                } else {
                    ASSERT_TRUE(c.waitErr(kFailed)) << c.err();
                }
                // The unit is unplugged on both paths before the body returns, and the second
                // callback unplugs it too.
                qm7.unplug();
            },
            [&] { qm7.unplug(); });
        EXPECT_FALSE(r.forced);
        EXPECT_EQ(r.code, row.code) << r.err;
        JsonDocument doc(r.out);
        EXPECT_EQ(doc.text("outcome"), row.outcome);
        // Shows what the unit runs after the command: the stalled write at page 17 leaves 1.4.0:A
        // in place, while success leaves 1.4.1:A.
        EXPECT_EQ(nvk::versionText(qm7.running()), row.running);
    }
}
