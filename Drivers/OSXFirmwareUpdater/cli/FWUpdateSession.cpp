/*
 * Drives the updater offscreen through its own event loop. run installs a 20 ms timer. Each tick
 * waits until the updater holds the requested unit with Update enabled and idle, then sends the
 * flash command. After that, ticks go to the terminal face until the job stops and the loop is
 * quit. sCurrent names the session only while the loop runs, which is how the termination handler
 * reaches it.
 */
#include "FWUpdateSession.h"

#include "FWWorkerThread.h"

namespace {

const char kCommandFlash[] = "flsh";
const double kTickSeconds = 0.02;
const int kTakeTicks = 500;   // 10 s for the updater to take the unit and offer Update

}  // namespace

std::atomic<FWUpdateSession*> FWUpdateSession::sCurrent{nullptr};

FWUpdateSession::FWUpdateSession(const FWCommandOutput& o, uint32_t entryId, bool checkPower)
    : mEntryId(entryId), mFace(mUpdater, o) {
    mUpdater.setPowerCheck(checkPower);
}

bool FWUpdateSession::run() {
    if (!mUpdater.getWindow()) {
        mWhy = "the updater's window description is missing from its bundle";
        return false;
    }
    // Registered once per process; the handler finds the current session through sCurrent.
    static bool signalsTaken = false;
    if (!signalsTaken) {
        signalsTaken = true;
        NVToolkitOnTerminationSignal([](void*) { interrupt(); }, nullptr);
    }
    EventLoopTimerRef timer = nullptr;
    InstallEventLoopTimer(kTickSeconds, kTickSeconds, tickProc, this, &timer);
    sCurrent = this;
    mUpdater.run();
    sCurrent = nullptr;
    RemoveEventLoopTimer(timer);
    mFace.finish();
    return mStarted;
}

void FWUpdateSession::interrupt() {
    FWUpdateSession* self = sCurrent;
    if (!self)
        return;
    self->mInterrupted = true;
    // After the start, the window-closed path lets the job finish its own way. Before it, the loop
    // just quits and mWhy keeps its interrupted message.
    if (self->mStarted)
        FWUpdater::mainWindowClosedHandler(nullptr, nullptr, &self->mUpdater);
    else
        QuitApplicationEventLoop();
}

void FWUpdateSession::tickProc(EventLoopTimerRef, void* self) {
    static_cast<FWUpdateSession*>(self)->tick();
}

void FWUpdateSession::tick() {
    if (mStarted) {
        mFace.tick();
        if (!mUpdater.jobActive())
            QuitApplicationEventLoop();
        return;
    }
    if (mInterrupted)
        return;
    FWDeviceRef device = mUpdater.holdDevice();
    if (device && device->getDeviceInstance() != mEntryId) {
        mWhy = "the updater took another unit than the one shown; nothing was written";
        QuitApplicationEventLoop();
        return;
    }
    ControlID key{NVFourCC("push"), 3};
    ControlRef flash = nullptr;
    GetControlByID(mUpdater.getWindow(), &key, &flash);
    // As a user would: Update is clicked once the window offers it.
    if (device && IsControlEnabled(flash) && mUpdater.mIdle) {
        mFace.tick();   // the unit's version as the status line shows it
        NVSendCommand(mUpdater.getWindow(), NVFourCC(kCommandFlash));
        // If the command started no job, the next tick tries again.
        mStarted = mUpdater.jobActive();
    } else if (++mWaited >= kTakeTicks) {
        mWhy = "the unit went away before the update started; nothing was written";
        QuitApplicationEventLoop();
    }
}
