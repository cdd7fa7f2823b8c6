#ifndef NVK_SIM_GRAMMAR_H
#define NVK_SIM_GRAMMAR_H

// The simulator's command grammar, in one place: numbers, plug options and faults, as the
// control commands and --plug give them.

#include <string>

#include "sim_device.h"

namespace nvk {

// A whole decimal, 0x hexadecimal or 0 octal number from min to max. False for anything else.
bool parseNumber(const std::string& text, long min, long max, long* value);

// Parses plug options ("--fw 1.4.0 --kernel A --driver-major 1 …") over defaults for the
// kind. False with a message for an unknown option or a bad value.
bool parseDeviceOptions(DeviceKind kind, const std::string* args, size_t count, DeviceOptions* options,
                        std::string* error);

// Parses "NAME [ARGS]" into the faults ("clear" resets them). False with a message.
bool applyFault(const std::string* args, size_t count, Faults* faults, std::string* error);

} // namespace nvk

#endif
