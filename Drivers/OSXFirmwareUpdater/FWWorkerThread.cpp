#include "FWWorkerThread.h"

#include <sys/prctl.h>

#include <chrono>
#include <climits>

#include "FWUpdater.h"

namespace {

enum : int {
    kJobNone = 0,
    kJobFlash = 1,
    kIdlePollMs = 20,
    kWorkPollMs = 10,
    kWorkPolls = 100,   // 1 s for the previous job to go
};

// The flash's pacing is hundreds of short sleeps; the default 50 us slack on each adds up.
constexpr unsigned long kTimerSlackNs = 1000;

}  // namespace

std::atomic<void (*)()> FWWorkerThread::sBeforePickUp{nullptr};

FWWorkerThread::FWWorkerThread(FWUpdater* owner)
    : OSXUserThread(63), mOwner(owner), mJob(kJobNone) {}

FWWorkerThread::~FWWorkerThread() {
    threadStop();
    threadWait(ULONG_MAX);
}

bool FWWorkerThread::work(int job) {
    for (int poll = 0; mJob != kJobNone && poll < kWorkPolls; ++poll)
        Sleep(kWorkPollMs);
    if (mJob != kJobNone)
        return false;
    mJob = job;
    // Taken and dropped so the body cannot miss the wake between its check and its wait.
    { std::lock_guard<std::mutex> hold(mWakeLock); }
    mWake.notify_one();
    return true;
}

void* FWWorkerThread::threadRun() {
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);   // this thread only
    while (!mStopRequested) {
        if (mJob != kJobNone) {
            if (auto hook = sBeforePickUp.load())
                hook();
            doWork();
            mJob = kJobNone;
        } else {
            std::unique_lock<std::mutex> hold(mWakeLock);
            mWake.wait_for(hold, std::chrono::milliseconds(kIdlePollMs),
                           [this] { return mJob != kJobNone; });
        }
    }
    mThread = 0;
    return nullptr;
}

void FWWorkerThread::doWork() {
    if (mJob == kJobFlash && mOwner) {
        mOwner->mIdle = false;
        mOwner->OnButtonFlash();
        mOwner->mIdle = true;
    }
}
