/*
 * Looks up each flash outcome's record name in a fixed table by linear search.
 */
#include "FWFlashOutcome.h"

#include <iterator>

namespace {

struct Name {
    FWFlashOutcome outcome;
    const char* name;
};

// Every enumerator has a row here, and noImage's row reuses the "no-device" name.
const Name kNames[] = {
    {FWFlashOutcome::success, "success"},
    {FWFlashOutcome::versionMismatch, "version-mismatch"},
    {FWFlashOutcome::notSuitable, "not-suitable"},
    {FWFlashOutcome::inUse, "in-use"},
    {FWFlashOutcome::writeFailed, "write-failed"},
    {FWFlashOutcome::noReturn, "no-return"},
    {FWFlashOutcome::noDevice, "no-device"},
    {FWFlashOutcome::noImage, "no-device"},
    {FWFlashOutcome::powerTooLow, "power-too-low"},
};

}  // namespace

const char* FWOutcomeName(FWFlashOutcome outcome) {
    for (const Name& n : kNames)
        if (n.outcome == outcome)
            return n.name;
    // Reached only for a value outside the enumerators, such as a cast integer, which is then
    // recorded as no device.
    return "no-device";
}
