/*
 * Takes one snapshot of the connected units and of the shipped firmware image. FWScanUnits reads
 * the image's version and digest first, then lets the driver API announce each unit to collect,
 * reads it with readUnit and releases it. Only after every unit is read is the first readable one
 * marked selected. Last, it records the service folder's state for callers that found no unit.
 */
#include "FWUnitScan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FWUpdater.h"
#include "FWUpdaterDefines.h"
#include "nvdevservices.h"
#include "nvkernel_protocol.h"
#include "nvstring.h"

namespace {

void collect(void* context, USBDevice* device, NXAPI_CBEvent event) {
    if (event == NXAPI_CB_DeviceArrived && device) {
        // The retain keeps the device alive past the callback; FWScanUnits releases it once it has
        // been read.
        device->retain();
        static_cast<std::vector<USBDevice*>*>(context)->push_back(device);
    }
}

// The three-number text the job compares after the replug, trimmed.
std::string comparedText(const char* text) {
    NVString trimmed(text);
    trimmed.trim();
    return std::string(static_cast<const char*>(trimmed));
}

FWUnit readUnit(USBDevice* device, bool haveImage, const NxVersion& image) {
    FWUnit unit;
    unit.entryId = device->getDeviceInstance();
    NX_DeviceDescriptor descriptor;
    memset(&descriptor, 0, sizeof descriptor);
    NxVersion version;
    memset(&version, 0, sizeof version);
    // The && short-circuits, so a failed open skips both reads, but close runs either way. The IDs
    // below then come from whatever the zeroed descriptor was given.
    unit.readable = device->open(true) && device->getDeviceDescriptor(descriptor) &&
                    device->getFirmwareVersion(version, false);
    device->close();
    unit.vendorId = descriptor.vendorID();
    unit.productId = descriptor.productID();
    if (!unit.readable)
        return unit;
    unit.version = FWDeviceVersionText(version);
    // The formatting goes on a copy, because image is shared by every unit of the scan.
    NxVersion expected = image;
    FWMakeVersionStringNORVANE(expected);
    unit.imageSuits = haveImage && version.mKernel == image.mKernel;
    // Both texts are trimmed, so a difference in surrounding blanks alone is not a change. Without
    // an image, both flags stay false.
    unit.imageChanges = haveImage && comparedText(version.mText) != comparedText(expected.mText);
    return unit;
}

FWServiceState serviceState(const std::string& root) {
    // errno is read only when access fails. Any failure other than EACCES, such as a missing
    // folder, falls through to the served check.
    if (access(root.c_str(), R_OK | X_OK) != 0 && errno == EACCES)
        return FWServiceState::refused;
    return nvk::rootServed(root) ? FWServiceState::served : FWServiceState::notServed;
}

}  // namespace

const FWUnit* FWScan::selected() const {
    for (const FWUnit& unit : units)
        if (unit.selected)
            return &unit;
    return nullptr;
}

FWScan FWScanUnits() {
    FWScan scan;
    NxVersion image;
    scan.image.present = shippedImageVersion(image);
    if (scan.image.present)
        scan.image.version = FWImageVersionText(image);
    scan.image.sha256 = shippedImageDigest();
    const std::string expected = expectedImageDigest();
    // Requiring a non-empty digest keeps an unreadable file from matching an empty record.
    scan.image.digestMatches = !scan.image.sha256.empty() && scan.image.sha256 == expected;

    std::vector<USBDevice*> devices;
    GUID guid;
    memset(&guid, 0, sizeof guid);
    strncpy(guid.mName, kFWServiceClass, sizeof guid.mName - 1);
    nxapiInit(collect, &devices, guid);   // units already there are announced at once
    for (USBDevice* device : devices) {
        scan.units.push_back(readUnit(device, scan.image.present, image));
        device->release();
    }
    nxapiTerm();
    // The updater takes the first unit it can open and read.
    for (FWUnit& unit : scan.units) {
        if (unit.readable) {
            unit.selected = true;
            break;
        }
    }
    scan.root = NVDSRootPath();
    scan.service = serviceState(scan.root);
    return scan;
}
