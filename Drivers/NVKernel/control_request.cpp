/*
 * Reads and writes record fields the backends share. readControlRequest picks layout A or B from
 * the driver major and the header, then points a ControlRequest into the record. setTransferred
 * writes back through that request's layout.
 */
#include "control_request.h"

#include <cstring>

#include "nvk_bytes.h"
#include "nvkernel_protocol.h"

namespace nvk {

uint32_t readControlRequest(uint8_t* r, uint8_t driverMajor, ControlRequest* out)
{
    auto headerChecks = [r](const Layout& l) {
        return get32(r + l.level) == kLevelVendor && get32(r + l.recipient) == kRecipientDevice;
    };
    // Only major 1 tries A; when A's header fails, B is used and checked below, so a bad B header
    // still returns kStatusBadArgument.
    const Layout& L = (driverMajor == 1 && headerChecks(kLayoutA)) ? kLayoutA : kLayoutB;
    uint32_t direction = get32(r + L.direction);
    uint32_t length = get32(r + L.length);
    if (!headerChecks(L) || length > L.capacity)
        return kStatusBadArgument;
    // A direction of 0 is read as out.
    if (direction != kDirectionIn && direction != 0)
        return kStatusBadArgument;
    *out = ControlRequest{&L, direction == kDirectionIn, r[L.request], get16(r + L.value), get16(r + L.index),
                          length, r + L.data};
    return kStatusOK;
}

void setTransferred(uint8_t* record, const ControlRequest& request, uint32_t length)
{
    put32(record + request.layout->length, length);
}

void putDeviceDescriptor(uint8_t* p, const DeviceDescriptor& d)
{
    memset(p, 0, 16);
    p[0] = 18; // a USB device descriptor's length
    p[1] = 1;  // device descriptor
    put16(p + 2, d.bcdUSB);
    p[4] = d.deviceClass;
    p[5] = d.deviceSubClass;
    put16(p + 6, d.vendorId);
    put16(p + 8, d.productId);
    put16(p + 10, d.bcdDevice);
    p[12] = d.manufacturer;
    p[13] = d.product;
    p[14] = d.serialNumber;
    p[15] = d.configurations;
}

void putText(uint8_t* at, size_t room, const std::string& text)
{
    memset(at, 0, room);
    // Keeps at least one trailing NUL; room must be at least 1.
    memcpy(at, text.data(), text.size() < room - 1 ? text.size() : room - 1);
}

uint32_t driverVersionWord(uint8_t major, uint8_t minor, uint8_t revision, uint8_t stage, uint8_t build)
{
    // Major 2 and minor 3 give a top byte of 0x23; values above 15 lose their high bits.
    uint8_t top = uint8_t((major & 0x0F) << 4 | (minor & 0x0F));
    return uint32_t(top) << 24 | uint32_t(revision) << 16 | uint32_t(stage) << 8 | build;
}

} // namespace nvk
