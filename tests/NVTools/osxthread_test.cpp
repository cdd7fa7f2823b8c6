#include "OSXThread.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace {

// A body that polls the stop flag the way the updater's worker does, and can be told to
// end by itself. It clears the handle as its last step.
struct Worker : OSXUserThread {
    explicit Worker(unsigned long priority = 63) : OSXUserThread(priority) {}
    ~Worker() override { threadWait(2000); }
    void* threadRun() override
    {
        ++runs;
        seenPriority.store(getThreadPriority(pthread_self()));
        while (!mStopRequested && !endNow)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (holdAfterStop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mThread = 0;
        return &runs;
    }
    bool stopFlag() const { return mStopRequested; }
    std::atomic<int> runs{0};
    std::atomic<bool> endNow{false};
    std::atomic<bool> holdAfterStop{false};
    std::atomic<uint32_t> seenPriority{0};
};

TEST(OSXUserThread, StartStopAndWait)
{
    Worker w;
    EXPECT_FALSE(w.IsRunning());
    EXPECT_TRUE(w.threadWait(0));   // nothing started
    ASSERT_TRUE(w.threadStart());
    EXPECT_TRUE(w.IsRunning());
    EXPECT_FALSE(w.threadStart());  // a thread is recorded
    w.holdAfterStop = true;
    w.threadStop();
    EXPECT_FALSE(w.IsRunning());    // before the body has returned
    EXPECT_TRUE(w.isBodyActive());
    EXPECT_FALSE(w.threadStart());  // the previous body is still finishing
    EXPECT_FALSE(w.threadWait(20));
    w.holdAfterStop = false;
    EXPECT_TRUE(w.threadWait(2000));
    EXPECT_FALSE(w.isBodyActive());
    EXPECT_EQ(w.runs, 1);

    // A restart clears the old stop request.
    ASSERT_TRUE(w.threadStart());
    EXPECT_FALSE(w.stopFlag());
    w.endNow = true;   // ends by itself
    EXPECT_TRUE(w.threadWait(2000));
    EXPECT_FALSE(w.IsRunning());
    EXPECT_FALSE(w.stopFlag());
    EXPECT_EQ(w.runs, 2);
}

TEST(OSXUserThread, StopWithoutStartOnlySetsTheFlag)
{
    Worker w;
    w.threadStop();
    EXPECT_TRUE(w.stopFlag());
    EXPECT_FALSE(w.IsRunning());
    w.threadStop();
    EXPECT_TRUE(w.stopFlag());
}

TEST(OSXUserThread, BodyThatEndsAtOnce)
{
    // The body may return before threadStart() has finished with the handle.
    for (int i = 0; i < 20; ++i) {
        Worker w;
        w.endNow = true;
        ASSERT_TRUE(w.threadStart());
        EXPECT_TRUE(w.threadWait(2000));
        EXPECT_FALSE(w.IsRunning());
    }
}

TEST(OSXUserThread, PriorityIsWhatTheThreadGot)
{
    Worker w(40);
    EXPECT_EQ(w.getBasePriority(), OSXUserThread::getThreadPriority(pthread_self()));
    EXPECT_EQ(w.getPriority(), 40u);
    w.SetPriority(50);   // not started: only recorded
    EXPECT_EQ(w.getPriority(), 50u);
    ASSERT_TRUE(w.threadStart());
    while (w.seenPriority.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(w.getPriority(), w.seenPriority.load());
    // Time-sharing threads sit at 31 - nice; raising needs privileges, lowering does not.
    EXPECT_GE(w.getPriority(), 12u);
    EXPECT_LE(w.getPriority(), 51u);
    w.threadStop();
    EXPECT_TRUE(w.threadWait(2000));

    Worker low(20);   // below the base: a higher nice value, which needs no privilege
    ASSERT_TRUE(low.threadStart());
    while (low.seenPriority.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (low.getBasePriority() == 31) {
        EXPECT_EQ(low.getPriority(), 20u);
    }
    low.threadStop();
}

TEST(OSXUserThread, SecondConstructorAsksFor63)
{
    struct Plain : OSXUserThread {
        Plain() : OSXUserThread(1, 2, 3, true) {}
        void* threadRun() override { return nullptr; }
    } p;
    EXPECT_EQ(p.getPriority(), 63u);
}

TEST(OSXUserThread, ThisThreadPriorityFollowsNice)
{
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    EXPECT_EQ(OSXUserThread::getThreadPriority(pthread_self()), static_cast<uint32_t>(31 - nice));
    EXPECT_EQ(OSXUserThread::entry(nullptr), nullptr);
}

// Extreme requests are offsets far beyond any scheduler's range: they end at its limits
// (nice 19 is 12; nice -20 is 51 and needs privileges), whatever their sign.
TEST(OSXUserThread, ExtremePrioritiesEndAtTheLimits)
{
    const uint32_t base = OSXUserThread::getThreadPriority(pthread_self());
    if (base != 31)
        GTEST_SKIP() << "expects a time-sharing thread at nice 0, this one is at " << base;
    struct Case {
        const char* name;
        uint32_t priority;
        bool lowers;   // to nice 19; a raise may be refused and leave the base
    };
    const Case cases[] = {
        {"importance INT_MIN", base + 0x80000000u, true},
        {"importance INT_MAX", base + 0x7FFFFFFFu, false},
        {"largest request", 0xFFFFFFFFu, true},   // an offset of -1 - base
        {"zero", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Worker w(c.priority);
        ASSERT_TRUE(w.threadStart());
        if (c.lowers)
            EXPECT_EQ(w.getPriority(), 12u);
        else
            EXPECT_GE(w.getPriority(), base);
        w.threadStop();
        EXPECT_TRUE(w.threadWait(10000));
    }
}

// entry() called directly runs the body on the caller's thread. The body may end its own
// object (as an owner may once threadRun() has returned): the object's storage must stay as
// the body left it. The call runs on a helper thread so that a body that never starts fails
// the test instead of hanging it; the storage is then left behind on purpose.
TEST(OSXUserThread, EntryCalledDirectlyRunsTheBody)
{
    struct Body : OSXUserThread {
        Body(bool endsObject, void* storage, std::atomic<int>* runs)
            : OSXUserThread(31), endsObject(endsObject), storage(storage), runs(runs) {}
        void* threadRun() override
        {
            ++*runs;
            if (!endsObject)
                return runs;
            void* const block = storage;
            this->~Body();
            std::memset(block, 0xA5, sizeof(Body));
            return block;
        }
        bool endsObject;
        void* storage;
        std::atomic<int>* runs;
    };
    for (bool endsObject : {false, true}) {
        SCOPED_TRACE(endsObject ? "body ends its object" : "plain body");
        struct Shared {
            alignas(Body) unsigned char storage[sizeof(Body)];
            std::atomic<int> runs{0};
            std::atomic<bool> done{false};
            void* result = nullptr;
        };
        auto* shared = new Shared;
        auto* body = new (shared->storage) Body(endsObject, shared->storage, &shared->runs);
        std::thread([shared, body] {
            shared->result = OSXUserThread::entry(body);
            shared->done = true;
        }).detach();
        for (int waited = 0; !shared->done && waited < 10000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(shared->done) << "entry() never ran the body of an object that was never started";
        EXPECT_EQ(shared->runs, 1);
        if (endsObject) {
            EXPECT_EQ(shared->result, shared->storage);
            for (size_t i = 0; i < sizeof(Body); ++i)
                ASSERT_EQ(shared->storage[i], 0xA5) << "entry() wrote byte " << i << " after the body returned";
        } else {
            EXPECT_EQ(shared->result, &shared->runs);
            body->~Body();
        }
        delete shared;
    }
}

// Under a real-time policy on one CPU the new thread, raised above its starter, must leave
// the CPU to it until threadStart() is done. The case runs in a child process of this
// program (the policy and the CPU are the child's own); where the system refuses either,
// the test is skipped.
constexpr const char* kRealTimeChild = "NV_OSXTHREAD_REALTIME_CHILD";

int realTimeChild()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 77;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &cpus))
        ++first;
    CPU_ZERO(&cpus);
    CPU_SET(first, &cpus);
    sched_param param{};
    param.sched_priority = 10;
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0 || sched_setscheduler(0, SCHED_FIFO, &param) != 0)
        return 77;
    struct Case {
        unsigned long priority;
        uint32_t got;   // 31 + (priority - 10), held at the policy's limits
    };
    const Case cases[] = {{63, 84}, {10 + 0x7FFFFFFFul, 99}, {10 + 0x80000000ul, 1}};
    for (const Case& c : cases) {
        Worker w(c.priority);
        w.endNow = true;
        if (!w.threadStart())
            return 1;
        if (!w.threadWait(20000))
            return 2;
        if (w.getPriority() != c.got)
            return 3;
    }
    return 0;
}

TEST(OSXUserThread, StartsUnderRealTimePolicyOnOneCpu)
{
    if (std::getenv(kRealTimeChild) != nullptr)
        std::_Exit(realTimeChild());
    const std::string self = "/proc/self/exe";
    const std::string filter = std::string("--gtest_filter=") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv(kRealTimeChild, "1", 1);
        freopen("/dev/null", "w", stdout);   // the child's own test report is not wanted
        char* const argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
        execv(self.c_str(), argv);
        _exit(126);
    }
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; (done = waitpid(child, &status, WNOHANG)) == 0 && waited < 60000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "threadStart() did not return within 60 s under SCHED_FIFO on one CPU";
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "SCHED_FIFO on one CPU is not allowed here (needs CAP_SYS_NICE)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: start failed, 2: the body did not end, 3: priority not as asked";
}

} // namespace
