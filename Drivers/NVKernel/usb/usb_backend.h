#ifndef NVK_USB_BACKEND_H
#define NVK_USB_BACKEND_H

// Real QM7 units on the USB bus, through libusb: one service per unit with the build's ids,
// published as it arrives and terminated as it leaves (hotplug where libusb offers it, else
// a rescan every second). The control requests that clients tunnel become real control
// transfers; the driver-level codes are answered from the device descriptor and the daemon's
// own version; codes that need the maker's audio driver are refused.

#include <memory>

#include "backend.h"

namespace nvk {

struct UsbOptions {
    uint8_t driverMajor = 2;      // the driver version's major: 1 makes clients use layout A
    int transferTimeoutMs = 1000; // one control transfer at most; the loop waits no longer
};

std::unique_ptr<Backend> newUsbBackend(const UsbOptions& options);

} // namespace nvk

#endif
