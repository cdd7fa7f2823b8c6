#include "nvinhibit.h"

#include <gtest/gtest.h>

#include <string>

#include "logind_fixture.h"

namespace {

const char kWhat[] = "shutdown:sleep:idle:handle-lid-switch";
const char kWho[] = "Inhibit test";
const char kWhy[] = "Checking the lock";

bool takeLock(NVInhibitLock& lock, std::string* error, int timeoutMs = 1000) {
    return lock.take(kWhat, kWho, kWhy, "block", timeoutMs, error);
}

TEST(NVInhibitLock, HeldWithItsFieldsUntilReleased) {
    LogindFixture bus(LogindFixture::kLogind);
    ASSERT_TRUE(bus.ready()) << bus.log();

    NVInhibitLock lock;
    std::string error;
    // A generous bound: the mock is a Python process on a loaded machine.
    ASSERT_TRUE(takeLock(lock, &error, 20000)) << error;
    EXPECT_TRUE(lock.held());
    auto locks = bus.inhibitors();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].what, kWhat);
    EXPECT_EQ(locks[0].who, kWho);
    EXPECT_EQ(locks[0].why, kWhy);
    EXPECT_EQ(locks[0].mode, "block");

    // Moving hands the one descriptor on; only the last holder's release lets it go.
    NVInhibitLock moved(std::move(lock));
    EXPECT_FALSE(lock.held());
    lock.release();
    EXPECT_EQ(bus.inhibitors().size(), 1u);
    moved.release();
    EXPECT_FALSE(moved.held());
    EXPECT_TRUE(LogindFixture::waitFor([&] { return bus.inhibitors().empty(); }));
    moved.release();   // a second release closes nothing
}

TEST(NVInhibitLock, TakingAgainReplacesTheLock) {
    LogindFixture bus(LogindFixture::kLogind);
    ASSERT_TRUE(bus.ready()) << bus.log();
    NVInhibitLock lock;
    std::string error;
    ASSERT_TRUE(takeLock(lock, &error, 20000)) << error;
    ASSERT_TRUE(takeLock(lock, &error, 20000)) << error;
    EXPECT_TRUE(LogindFixture::waitFor([&] { return bus.inhibitors().size() == 1; }));
    {
        NVInhibitLock gone(std::move(lock));
    }
    EXPECT_TRUE(LogindFixture::waitFor([&] { return bus.inhibitors().empty(); }));
}

// Every way of not getting the lock answers false with a reason, and holds nothing.
TEST(NVInhibitLock, NoLockWithoutBusOrLogind) {
    const struct {
        LogindFixture::Mode mode;
        const char* reason;
    } rows[] = {
        {LogindFixture::kNoBus, "no system bus at unix:path="},
        {LogindFixture::kBusOnly, "logind gave no lock: "},
        {LogindFixture::kRefusing, "logind gave no lock: Access denied by policy"},
        // Connected, and then nothing: the time limit ends the wait.
        {LogindFixture::kSilent, "no answer within 300 ms"},
        // The handshake done, and then nothing, not even to the bus's Hello: the same limit.
        {LogindFixture::kSilentAfterHandshake, "no answer within 300 ms"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        LogindFixture bus(row.mode);
        ASSERT_TRUE(bus.ready()) << bus.log();
        NVInhibitLock lock;
        std::string error;
        const bool silent =
            row.mode == LogindFixture::kSilent || row.mode == LogindFixture::kSilentAfterHandshake;
        EXPECT_FALSE(takeLock(lock, &error, silent ? 300 : 20000));
        EXPECT_FALSE(lock.held());
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
        EXPECT_FALSE(bus.hungUpOnClient()) << "the lock waited out the bus's silence";
    }
}

}  // namespace
