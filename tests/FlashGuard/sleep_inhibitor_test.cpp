#include "FWSleepInhibitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "logind_fixture.h"

namespace {

TEST(FWSleepInhibitor, HoldsTheUpdatersLockUntilReleased) {
    LogindFixture bus(LogindFixture::kLogind);
    ASSERT_TRUE(bus.ready()) << bus.log();
    // The mock is a Python process that a loaded machine may keep waiting.
    FWSleepInhibitor::timeoutMs() = 20000;
    FWSleepInhibitor inhibitor;
    inhibitor.take();
    FWSleepInhibitor::timeoutMs() = 1000;
    ASSERT_TRUE(inhibitor.held());

    auto locks = bus.inhibitors();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].what,
              "shutdown:sleep:idle:handle-lid-switch:handle-suspend-key:handle-hibernate-key:"
              "handle-power-key");
    EXPECT_EQ(locks[0].who, "VESK:QM7 Firmware Updater");
    EXPECT_EQ(locks[0].why, "Firmware update in progress");
    EXPECT_EQ(locks[0].mode, "block");

    inhibitor.release();
    EXPECT_FALSE(inhibitor.held());
    EXPECT_TRUE(LogindFixture::waitFor([&] { return bus.inhibitors().empty(); }));
}

// No bus, or a bus that answers its handshake and then nothing: the lock is given up within
// its one-second bound and the job goes on, with one line that says why.
TEST(FWSleepInhibitor, WithoutABusTheJobGoesOnWithOneLine) {
    for (const BusWithoutLock& row : busesWithoutLock()) {
        SCOPED_TRACE(row.reason);
        LogindFixture bus(row.mode);
        ASSERT_TRUE(bus.ready());
        FWSleepInhibitor inhibitor;
        testing::internal::CaptureStderr();
        inhibitor.take();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(inhibitor.held());
        EXPECT_EQ(err.rfind("Updating without a sleep inhibitor lock: no system bus at " +
                                bus.address() + row.reason,
                            0),
                  0u)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(bus.hungUpOnClient()) << "the lock waited out the bus's silence";
    }
}

}  // namespace
