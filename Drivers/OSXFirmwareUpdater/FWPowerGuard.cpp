// The power check of the flash job: a flash cut by a dying battery is the commonest way to
// leave a device half written, so on battery below the floor nothing is sent.

#include <cstdio>
#include <string>

#include "FWSleepInhibitor.h"
#include "FWUpdater.h"
#include "nvpower.h"

namespace {

const double kBatteryFloorPercent = 10.0;

}  // namespace

bool FWUpdater::powerAllowsUpdate() {
    if (!mPowerCheck)
        return true;
    NVPowerState power;
    std::string error;
    // No longer than the inhibitor lock may take: the job's first request waits for neither.
    if (!NVPowerQuery(FWSleepInhibitor::timeoutMs(), &power, &error)) {
        fprintf(stderr, "Updating without a power check: %s\n", error.c_str());
        fflush(stderr);
        return true;
    }
    if (!power.onBattery || !power.batteryPresent || power.percentage >= kBatteryFloorPercent)
        return true;
    reportDetail("Battery at %.0f%%, below the %.0f%% an update needs.", power.percentage,
                 kBatteryFloorPercent);
    return false;
}
