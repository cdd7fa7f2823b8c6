#ifndef FWSLEEPINHIBITOR_H
#define FWSLEEPINHIBITOR_H

// Keeps the machine from sleeping, shutting down or acting on its power keys while a flash
// job writes and commits: a cut at that point leaves the device with a half-written image.
// The job takes it just before its first page write and lets it go when the commit phase,
// or the failed write, is over.
// Where the lock cannot be had (no system bus, no logind, a refusal) the job goes on
// without it, and one developer line on standard error says why.

#include "nvinhibit.h"

class FWSleepInhibitor {
public:
    // The bound on taking the lock (connecting to the bus included), so the job's first
    // page write waits no longer for it: one second. Only tests lengthen it, for a stand-in a loaded machine may keep waiting.
    static int& timeoutMs();

    void take();
    void release() { mLock.release(); }
    bool held() const { return mLock.held(); }

private:
    NVInhibitLock mLock;
};

#endif
