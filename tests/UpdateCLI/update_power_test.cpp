// No flash on a dying battery, in both faces of the job: UPower (python-dbusmock's
// template) on the test's private system bus says how the machine is powered.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FWSleepInhibitor.h"
#include "command_run.h"
#include "flash_harness.h"
#include "flash_texts.h"
#include "json_lines.h"
#include "upower_mock.h"

namespace {

const std::string kPowerTooLow =
    "The battery is too low to update the firmware safely.\r\n"
    "Connect the computer to power and retry.";

// The mock is a Python process: a loaded machine may keep it past the job's one second.
struct PatientBus {
    PatientBus() { FWSleepInhibitor::timeoutMs() = 20000; }
    ~PatientBus() { FWSleepInhibitor::timeoutMs() = 1000; }
};

}  // namespace

// On battery at 5 % the command writes nothing and exits 75 unless --force; on AC, or with
// no UPower on the bus, the job goes on (a write fault then ends it early, having written).
TEST(UpdatePower, TheCommandRefusesOnALowBatteryOnly) {
    struct Row {
        const char* name;
        bool upower;
        bool onBattery;
        bool force;
        int code;
        const char* outcome;
    } rows[] = {
        {"5 % on battery", true, true, false, 75, "power-too-low"},
        {"5 % on battery, forced", true, true, true, 74, "write-failed"},
        {"on AC", true, false, false, 74, "write-failed"},
        {"no UPower", false, true, false, 74, "write-failed"},
    };
    PatientBus patient;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FlashWorld w("--fw 1.4.0 --kernel A", LogindFixture::kBusOnly);
        ASSERT_TRUE(w.ready());
        std::unique_ptr<UPowerMock> power(row.upower ? new UPowerMock(row.onBattery, 5.0) : nullptr);
        ASSERT_TRUE(!power || power->ready());
        ASSERT_TRUE(w.kernel.fault(w.qm7, "write-fail 3"));
        DriverCallRecorder::clear();
        std::vector<std::string> args = {"update", "--yes", "--json"};
        if (row.force)
            args.push_back("--force");
        const CommandRun::Result r = CommandRun::run(
            args,
            [&](CommandRun& c) {
                if (row.code == 75)
                    return;
                ASSERT_TRUE(c.waitErr(kFailed)) << c.err();
                EXPECT_TRUE(w.kernel.unplug(w.qm7));
            },
            [&] { w.kernel.unplug(w.qm7); });
        EXPECT_EQ(r.code, row.code) << r.err;
        EXPECT_FALSE(r.forced);
        JsonDocument doc(r.out);
        EXPECT_EQ(doc.text("outcome"), row.outcome);
        EXPECT_EQ(DriverCallRecorder::pageRequests().empty(), row.code == 75);
        if (row.code == 75) {
            EXPECT_EQ(doc.text("message"), kPowerTooLow);
            EXPECT_EQ(doc.text("detail"), "Battery at 5%, below the 10% an update needs.");
        }
        JsonLines lines(w.recordPath());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(jsonText(lines[1], "outcome"), row.outcome);
    }
}

// The window: one message with OK, nothing sent, the record ends with power-too-low.
TEST(UpdatePower, TheWindowShowsOneMessageAndLeavesTheUnitAlone) {
    PatientBus patient;
    FlashWorld w("--fw 1.4.0 --kernel A", LogindFixture::kBusOnly);
    ASSERT_TRUE(w.ready());
    UPowerMock power(true, 5.0);
    ASSERT_TRUE(power.ready());
    FWUpdater u;
    bool clean = runFlashSession(u, w, [&](FlashSession& s) {
        ASSERT_TRUE(s.waitStatus(kBase)) << s.status();
        DriverCallRecorder::clear();
        controlLogClear();
        s.command("flsh");
        ASSERT_TRUE(s.waitStatus(kPowerTooLow, 30000)) << s.status();
        ASSERT_TRUE(s.click(s.okButton(), "pbok"));
        ASSERT_TRUE(s.waitIdle());
        EXPECT_EQ(textsOf(s.statusControl()), (std::vector<std::string>{kPowerTooLow, kBase, ""}));
        EXPECT_TRUE(DriverCallRecorder::pageRequests().empty());
    });
    EXPECT_TRUE(clean);
    EXPECT_EQ(u.lastFlashOutcome(), FWFlashOutcome::powerTooLow);
    JsonLines lines(w.recordPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(jsonText(lines[1], "outcome"), "power-too-low");
    EXPECT_EQ(jsonText(lines[1], "message"), kPowerTooLow);
}
