#ifndef FWWORKERTHREAD_H
#define FWWORKERTHREAD_H

// The updater's worker: one job at a time for its FWUpdater, handed over through mJob. The
// main thread stores a job (work()) and wakes the body, which otherwise looks every 20 ms;
// the body runs the job to its end and clears mJob; there is no queue. Job 1 is the flash; any other code is taken and does
// nothing. A job never waits for the main thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "OSXThread.h"

class FWUpdater;

class FWWorkerThread : public OSXUserThread {
public:
    explicit FWWorkerThread(FWUpdater* owner);
    // Waits for the body to leave threadRun(): a running job ends first.
    ~FWWorkerThread() override;

    // Main thread. Waits up to 1 s for the previous job to end; false drops the job.
    bool work(int job);
    void* threadRun() override;
    void doWork();

    FWUpdater* mOwner;
    std::atomic<int32_t> mJob;

    // Tests only: called on the worker when it has seen a job and before it runs it, to
    // hold a job in its handed-over state.
    static std::atomic<void (*)()> sBeforePickUp;

private:
    std::mutex mWakeLock;
    std::condition_variable mWake;   // a job was stored
};

#endif
