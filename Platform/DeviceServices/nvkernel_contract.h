#ifndef NVKERNEL_CONTRACT_H
#define NVKERNEL_CONTRACT_H

// What the driver and the device behind it answer, in one place: the dispatch codes the
// driver serves for every unit, the device's vendor requests, its firmware pages, the two
// layouts of a tunnelled control request and the USB ids of the units. The daemon (both
// backends), the driver API, the updater's flash job and the image tool take these names
// from here; the driver API's record structures are checked against them where they are
// declared (NxRecord.h). The device-operation catalogue's own codes stay in its table.

#include <cstddef>
#include <cstdint>

namespace nvk {

constexpr uint32_t kRecordSize = 260; // one dispatch record: code, then 256 payload bytes
constexpr size_t kPayloadOffset = 4;

// Dispatch codes every unit answers.
enum DispatchCode : uint32_t {
    kCodeInfoText0 = 18,          // control code 0: a text
    kCodeInfoText1 = 19,          // control code 1: a text
    kCodeOpenFlag = 20,           // control code 39: a word
    kCodeDeviceDescriptor = 21,   // control code 38: 16 descriptor bytes
    kCodeDriverVersion = 22,      // control code 41: the driver's version word
    kCodeFirmwareVersion = 23,    // the running firmware's word, 0 for "ask the device"
    kCodeFirmwareExtra = 24,      // a 16-byte text
    kCodePrepare = 33,            // prepareFirmwareUpdate
    kCodeControlRequest = 34,     // request: a tunnelled control request, layout A or B
    kCodeStatusWords = 48,        // control code 56: two words
    kCodeOpenInfo = 67,           // two words read at open
    kCodeConfigAndMap = 69,       // getConfigurationAndChannelMap
    kCodeReenumerate = 76,        // reenumerateDevice
};

// Vendor requests to the device (tunnelled with kCodeControlRequest).
constexpr uint8_t kRequestReplug = 0x52;  // out, 0, 0, 0: the device re-enumerates
constexpr uint8_t kRequestPage = 0x55;    // out or in, 0, page, kPageSize: one firmware page
constexpr uint8_t kRequestVersion = 0x56; // in, 0, 0, 3: kernel tag, major, revision * 10 + stage

// The firmware: kPageCount pages of kPageSize bytes.
constexpr size_t kPageSize = 64;
constexpr size_t kPageCount = 96;

// A tunnelled control request: where each field sits in the record, and how many data
// bytes the layout carries. Layout A (header first) for a driver of major version 1, B
// (data first) otherwise.
struct Layout {
    size_t direction, level, recipient, request, value, index, length, data, capacity;
};
constexpr Layout kLayoutA{4, 8, 12, 16, 18, 20, 24, 28, 232};
constexpr Layout kLayoutB{140, 144, 148, 152, 136, 138, 132, 4, 128};
constexpr uint32_t kDirectionIn = 0x80, kDirectionOut = 0, kLevelVendor = 0x40, kRecipientDevice = 0;

// The units' USB ids: test ids of an open-source vendor id pool, no product's; the Halvorne
// family's vendor id is an unassigned value.
constexpr uint16_t kUsbVendorId = 0x1209;
constexpr uint16_t kUsbProductQM7 = 0x0001;
constexpr uint16_t kUsbVendorHalvorne = 0xFFF2;

} // namespace nvk

#endif
