/*
 * Takes the system inhibitor lock with fixed strings, bounded by one adjustable time-out. When it
 * fails, the job goes on and only logs why.
 */
#include "FWSleepInhibitor.h"

#include <cstdio>
#include <string>

namespace {

const char kWhat[] =
    "shutdown:sleep:idle:handle-lid-switch:handle-suspend-key:handle-hibernate-key:"
    "handle-power-key";
const char kWho[] = "VESK:QM7 Firmware Updater";
const char kWhy[] = "Firmware update in progress";
const char kMode[] = "block";

}  // namespace

// A function-local static, so tests can assign through the reference; it starts at 1000 ms.
int& FWSleepInhibitor::timeoutMs() {
    static int bound = 1000;
    return bound;
}

void FWSleepInhibitor::take() {
    std::string error;
    if (!mLock.take(kWhat, kWho, kWhy, kMode, timeoutMs(), &error)) {
        fprintf(stderr, "Updating without a sleep inhibitor lock: %s\n", error.c_str());
        fflush(stderr);
    }
}
