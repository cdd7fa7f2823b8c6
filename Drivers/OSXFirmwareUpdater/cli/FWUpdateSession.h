#ifndef FWUPDATESESSION_H
#define FWUPDATESESSION_H

// One run of the updater, offscreen, driven as a user would drive its window: wait for it to
// take the unit and offer Update, click it, show the job on the terminal until it ends.
// From the start of the run SIGINT, SIGTERM and SIGHUP go the way of closing the window.

#include <atomic>
#include <cstdint>
#include <string>

#include "FWCommandOutput.h"
#include "FWTerminalFace.h"
#include "FWUpdater.h"

class FWUpdateSession {
public:
    FWUpdateSession(const FWCommandOutput& o, uint32_t entryId, bool checkPower);

    // Runs the updater's loop to the end of the job; false when no job ran (why() says why).
    bool run();
    const std::string& why() const { return mWhy; }
    FWUpdater::JobReport report() const { return mUpdater.lastJob(); }

private:
    static void interrupt();
    static void tickProc(EventLoopTimerRef, void* self);
    void tick();

    static std::atomic<FWUpdateSession*> sCurrent;
    uint32_t mEntryId;
    FWUpdater mUpdater;
    FWTerminalFace mFace;
    bool mStarted = false;
    bool mInterrupted = false;
    int mWaited = 0;
    std::string mWhy = "interrupted before the update started; nothing was written";
};

#endif
