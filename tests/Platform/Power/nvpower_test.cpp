// What UPower says on a private system bus, and every way of not getting an answer, each
// within its time limit.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "logind_fixture.h"
#include "nvpower.h"
#include "upower_mock.h"

// Each row starts a private bus in one of the fixture's modes, adds a UPower mock only where the
// row asks for one, and checks NVPowerQuery's result, its error text and, when it answered, the
// state it filled in.
TEST(NVPower, AnswersAndTheWaysOfHavingNone) {
    struct Row {
        const char* name;
        LogindFixture::Mode bus;
        bool upower;
        bool onBattery;
        int timeoutMs;
        bool answered;
        // The error is checked only as a prefix of this length, so an empty prefix, as in the
        // answered rows, matches any error text, including none.
        const char* error;   // the start of it
    } rows[] = {
        {"on battery", LogindFixture::kBusOnly, true, true, 20000, true, ""},
        {"on AC", LogindFixture::kBusOnly, true, false, 20000, true, ""},
        {"no UPower", LogindFixture::kBusOnly, false, false, 20000, false, "UPower gave no answer: "},
        {"no bus", LogindFixture::kNoBus, false, false, 20000, false, "no system bus at "},
        {"a bus that never answers", LogindFixture::kSilent, false, false, 200, false,
         "no system bus at "},
        {"a bus silent after its handshake", LogindFixture::kSilentAfterHandshake, false, false,
         200, false, "no system bus at "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogindFixture bus(row.bus);
        ASSERT_TRUE(bus.ready()) << bus.log();
        // The mock reports the row's battery flag and 7.5 percent, which the answered rows expect
        // back unchanged.
        std::unique_ptr<UPowerMock> power(row.upower ? new UPowerMock(row.onBattery, 7.5) : nullptr);
        ASSERT_TRUE(!power || power->ready());
        NVPowerState state;
        std::string error;
        EXPECT_EQ(NVPowerQuery(row.timeoutMs, &state, &error), row.answered) << error;
        EXPECT_EQ(error.compare(0, strlen(row.error), row.error), 0) << error;
        if (row.answered) {
            EXPECT_EQ(state.onBattery, row.onBattery);
            EXPECT_TRUE(state.batteryPresent);
            EXPECT_DOUBLE_EQ(state.percentage, 7.5);
        }
        // Only the two silent rows use the 200 ms limit, so only they must name it in the error.
        if (row.timeoutMs == 200) {
            EXPECT_NE(error.find("no answer within 200 ms"), std::string::npos) << error;
        }
        if (row.bus == LogindFixture::kSilentAfterHandshake) {
            EXPECT_FALSE(bus.hungUpOnClient()) << "the query waited out the bus's silence";
        }
    }
}
