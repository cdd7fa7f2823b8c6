#ifndef NVK_CONTROL_REQUEST_H
#define NVK_CONTROL_REQUEST_H

// The record fields every backend reads alike: the tunnelled control request of code 34 in
// its two layouts, the 16-byte device descriptor of code 21 and the driver version word of
// code 22.

#include <cstddef>
#include <cstdint>
#include <string>

#include "nvkernel_contract.h"

namespace nvk {

// Code 34's layouts and requests are the wire contract's.

struct ControlRequest {
    const Layout* layout;
    bool in;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint32_t length;
    uint8_t* data; // the layout's data area in the record
};

// Reads the control request of a 260-byte record as a driver of `driverMajor` does. A driver
// of major 1 reads layout A, but the version request always comes in layout B: a record whose
// A header does not check out is read as B. Only vendor requests to the device, in or out,
// with a length that fits the layout, are taken; anything else is kStatusBadArgument.
uint32_t readControlRequest(uint8_t* record, uint8_t driverMajor, ControlRequest* request);

// The bytes transferred, into the record's length field.
void setTransferred(uint8_t* record, const ControlRequest& request, uint32_t length);

// Code 21's 16 bytes at `payload`: length, type, bcdUSB, class, subclass, vendor id (offset
// 6), product id (offset 8), bcdDevice, the three string indexes, the configuration count.
struct DeviceDescriptor {
    uint16_t bcdUSB = 0x0200;
    uint8_t deviceClass = 0, deviceSubClass = 0;
    uint16_t vendorId = 0, productId = 0, bcdDevice = 0;
    uint8_t manufacturer = 1, product = 2, serialNumber = 3, configurations = 1;
};
void putDeviceDescriptor(uint8_t* payload, const DeviceDescriptor& descriptor);

// A text into `room` bytes at `at`, cut to leave a NUL, the rest zeros.
void putText(uint8_t* at, size_t room, const std::string& text);

// Code 22's word: bytes (low to high) build, stage, revision, major and minor as nibbles.
uint32_t driverVersionWord(uint8_t major, uint8_t minor, uint8_t revision, uint8_t stage, uint8_t build);

} // namespace nvk

#endif
