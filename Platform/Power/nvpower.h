#ifndef NVPOWER_H
#define NVPOWER_H

// What UPower says about the machine's power: whether it runs on battery and how full the
// battery is. Asking never needs a running main loop: the system bus is reached on a
// private connection bounded by a time limit, gone again when the call returns. Nothing
// here throws.

#include <string>

struct NVPowerState {
    bool onBattery = false;
    bool batteryPresent = false;   // the display device is a battery that is there
    double percentage = 0;         // of the display device, 0 to 100
};

// Reads OnBattery of org.freedesktop.UPower and IsPresent and Percentage of its display
// device on the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard socket). Connecting
// and the calls together take at most timeoutMs. False when there is no bus, no UPower or
// no answer in time; error then says why.
bool NVPowerQuery(int timeoutMs, NVPowerState* state, std::string* error);

#endif
