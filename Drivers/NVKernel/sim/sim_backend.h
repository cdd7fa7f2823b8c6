#ifndef NVK_SIM_BACKEND_H
#define NVK_SIM_BACKEND_H

// The simulator: QM7 and Halvorne units played by SimDevice, plugged, unplugged and given
// faults through the control commands.

#include <memory>

#include "backend.h"

namespace nvk {

std::unique_ptr<Backend> newSimBackend();

} // namespace nvk

#endif
