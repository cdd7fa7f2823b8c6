#ifndef NVK_SIM_BACKEND_H
#define NVK_SIM_BACKEND_H

// The simulator: QM7 and Halvorne units played by SimDevice, plugged, unplugged and given
// faults through the control commands.

#include "backend.h"

namespace nvk {

extern const BackendOps kSimBackendOps;
Backend* newSimBackend();

} // namespace nvk

#endif
