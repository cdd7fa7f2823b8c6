// Device attach and detach, the version display and the direct USB path.

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "FWUpdater.h"
#include "FWUpdaterDetection.h"
#include "nvstring.h"
#include "nxids.h"

namespace {

// The same status text as in FWUpdater.cpp, kept in this file's own anonymous namespace.
const char kNoDevice[] = "Device not detected.";

}  // namespace

void FWUpdater::onDeviceAttached(USBDevice* device) {
    if (!mReady)
        return;
    // Only this thread puts a handle in; the lock orders it against a reader counting in.
    bool taken = false;
    // Only the first device is taken: with a handle already in mDevice, another arrival is not
    // retained and taken stays false. The retain is the reference mDevice owns, which whoever
    // takes it out with takeDevice() gives back.
    if (device) {
        std::lock_guard<std::mutex> hold(mDeviceLock);
        if (!mDevice) {
            device->retain();
            mDevice = device;
            taken = true;
        }
    }
    if (taken) {
        char text[1024];
        // Opening, reading the descriptor and driver version, and building the image's version
        // text must all succeed; evaluation stops at the first failure, and the else branch undoes
        // the take.
        bool ok = device->open(true) && device->getDeviceDescriptor(mDeviceDescriptor) &&
                  device->getDriverVersion(device->mDriverVersion) && initFileversion(text);
        if (ok) {
            // Read back each time: every attach in a run appends the image's version once more.
            NVString title;
            GetWindowText(title);
            title += " ";
            title += text;
            SetWindowText(title);
            // The USB registry is searched outside the lock; the interface found is swapped in
            // only if the device is still the one in use, and the swap hands back any interface
            // that was already stored, for release.
            NVUSBDeviceInterface* usb = getUSBDeviceInterface();
            {
                std::lock_guard<std::mutex> hold(mDeviceLock);
                if (mDevice == device) {
                    std::swap(mUSBInterface, usb);
                }
            }
            if (usb)   // the device went in the meantime, or one was held already
                NVUSBRelease(usb);
            // While a job waits for the replug (mUpdating), the job prepares the returning device
            // itself.
            if (!mUpdating)
                device->prepareFirmwareUpdate();
            loadFirmwareVersionFromDevice(device);
            mBtnFlash.SetFocus();
        } else {
            NVUSBDeviceInterface* usbHeld = nullptr;
            // takeDevice() returns null when a detach took the handle first, so the close and
            // release happen once.
            if (USBDevice* mine = takeDevice(device, &usbHeld)) {
                mine->close();
                mine->release();
            }
            if (usbHeld)
                NVUSBRelease(usbHeld);
            // The version is cleared and Flash disabled, so the window shows no device.
            memset(&mDeviceVersion, 0, sizeof(mDeviceVersion));
            mStatus.SetWindowText(kNoDevice);
            mBtnFlash.EnableWindow(false);
            mBtnSpare.EnableWindow(false);
        }
    }
    // Runs on every path, including an arrival that was ignored because a device was already held.
    OnSelchangeComboFirmware();
}

USBDevice* FWUpdater::takeDevice(USBDevice* device, NVUSBDeviceInterface** usbInterface,
                                 bool announce) {
    // The lock covers both the check and the clearing, so of two threads passing the same handle
    // only the first finds mDevice == device.
    std::lock_guard<std::mutex> hold(mDeviceLock);
    *usbInterface = nullptr;
    if (!device || mDevice != device)
        return nullptr;
    if (announce) {
        mStatus.SetWindowText(kNoDevice);
        mBtnFlash.EnableWindow(false);
        mBtnSpare.EnableWindow(false);
        mProgress.SetPos(0);
    }
    mDevice = nullptr;
    // The swap leaves mUSBInterface null and hands its interface to the caller, who must release
    // it.
    std::swap(*usbInterface, mUSBInterface);
    return device;
}

FWDeviceRef FWUpdater::holdDevice() {
    // Reading and retaining under the lock stop a detach from releasing mDevice's reference
    // between the read and the retain; the FWDeviceRef adopts the new reference, or holds null.
    std::lock_guard<std::mutex> hold(mDeviceLock);
    USBDevice* device = mDevice;
    if (device)
        device->retain();
    return FWDeviceRef(device);
}

void FWUpdater::onDeviceDetached(USBDevice* device) {
    // The main thread (a removal, the close handler) and the flash job (an image that fails
    // to load) both come here; only the one that takes the handle out lets it go.
    NVUSBDeviceInterface* usb = nullptr;
    if (USBDevice* taken = takeDevice(device, &usb, true)) {
        // While a job waits for the replug, _fwUpdateSetRegVal(1) is skipped; OnButtonFlash()
        // calls it when the job ends.
        if (!mUpdating)
            _fwUpdateSetRegVal(1);
        taken->close();
        taken->release();
        if (usb)
            NVUSBRelease(usb);
    } else if (!mDevice && device) {
        mStatus.SetWindowText(kNoDevice);
    }
    OnSelchangeComboFirmware();
}

void FWUpdater::loadFirmwareVersionFromDevice() {
    FWDeviceRef device = holdDevice();
    if (device)
        loadFirmwareVersionFromDevice(device.get());
}

// Works on the caller's handle, not on mDevice, so the worker thread can use it after mDevice has
// changed.
void FWUpdater::loadFirmwareVersionFromDevice(USBDevice* device) {
    NX_DeviceDescriptor descriptor;
    memset(&descriptor, 0, sizeof(descriptor));
    device->getDeviceDescriptor(descriptor);

    NxVersion version;
    memset(&version, 0, sizeof(version));
    device->getFirmwareVersion(version, false);   // a failed read leaves it zero
    mDeviceVersion = version;

    NVString text;
    // The text is built before the image loads, but it is shown only if the load succeeds.
    text.printf("Current firmware version is %s", FWDeviceVersionText(version).c_str());

    // The image resource is picked by the device's product ID; when none loads, the device is
    // detached, so Flash is never enabled without an image.
    if (!loadRom(loadBinResource(descriptor.productID()))) {
        onDeviceDetached(device);   // nothing, when it is no longer the one in use
        return;
    }
    mStatus.SetWindowText(text);
    mBtnFlash.EnableWindow(true);
    mProgress.SetPos(0);
}

// Returns the interface of the first USB device that matches kMakerVendorId and kUpdaterProductId,
// or null with one line on standard error; it is looked up by ID, not derived from mDevice.
NVUSBDeviceInterface* FWUpdater::getUSBDeviceInterface() {
    void* port = nullptr;
    IOReturn status = NVUSBGetMasterPort(&port);
    if (status != IOReturn(kIOReturnSuccess)) {
        fprintf(stderr, "Could not get master port %X\n", unsigned(status));
        return nullptr;
    }
    NVUSBMatching* matching = NVUSBCreateMatching(int32_t(kMakerVendorId), int32_t(kUpdaterProductId));
    if (!matching) {
        fprintf(stderr, "Could create matching dictionary\n");
        return nullptr;
    }
    NVUSBIterator* iterator = nullptr;
    status = NVUSBGetMatchingServices(port, matching, &iterator);
    if (status != IOReturn(kIOReturnSuccess)) {
        fprintf(stderr, "Could not get device iterator %X\n", unsigned(status));
        return nullptr;
    }
    NVUSBService* service = NVUSBIteratorNext(iterator);
    if (!service) {
        fprintf(stderr, "Unable to find first matching USB device\n");
        NVUSBReleaseIterator(iterator);
        return nullptr;
    }
    NVUSBPlugIn* plugIn = nullptr;
    status = NVUSBCreatePlugIn(service, &plugIn);
    NVUSBDeviceInterface* device = nullptr;
    if (status != IOReturn(kIOReturnSuccess) || !plugIn) {
        fprintf(stderr, "Unable to create plug in interface for USB device %X\n", unsigned(status));
    } else {
        device = NVUSBQueryDeviceInterface(plugIn);
        // The plug-in is destroyed as soon as the device interface has been queried from it.
        NVUSBDestroyPlugIn(plugIn);
        if (!device)
            fprintf(stderr, "Unable to create USB device with QueryInterface\n");
    }
    // Once a service was found, both it and the iterator are released, whether or not an interface
    // was obtained.
    NVUSBReleaseService(service);
    NVUSBReleaseIterator(iterator);
    return device;
}

IOReturn FWUpdater::USBVendorDeviceRequest(unsigned char direction, unsigned char request,
                                           unsigned short value, unsigned short index,
                                           char* data, unsigned short length) {
    if (!mUSBInterface)
        return IOReturn(kIOReturnNoDevice);
    // bmRequestType uses the standard USB bit layout: direction in bit 7, vendor type (2) in bits
    // 5 and 6, device recipient (0). Only the low bit of direction counts, so 1 gives 0xC0 and 0
    // gives 0x40.
    IOUSBDevRequest r{uint8_t((direction & 1) * 0x80 + 0x40), request, value, index, length,
                      data, 0};
    return NVUSBDeviceRequest(mUSBInterface, &r);
}

IOReturn FWUpdater::USBDeviceRequest(unsigned char direction, unsigned char type,
                                     unsigned char recipient, unsigned char request,
                                     unsigned short value, unsigned short index, char* data,
                                     unsigned short length, unsigned short* lengthDone) {
    if (!mUSBInterface)
        return IOReturn(kIOReturnNoDevice);
    // The same layout with type and recipient from the caller, each masked to its field: direction
    // 1, type 2 and recipient 0 give 0x80 + 0x40 + 0 = 0xC0.
    IOUSBDevRequest r{uint8_t((direction & 1) * 0x80 + (type & 3) * 0x20 + (recipient & 0x1F)),
                      request, value, index, length, data, 0};
    IOReturn status = NVUSBDeviceRequest(mUSBInterface, &r);
    // The transferred length is reported only for device-to-host requests.
    if (direction == 1 && lengthDone)
        *lengthDone = uint16_t(r.wLenDone);
    return status;
}

std::string FWDeviceVersionText(const NxVersion& version) {
    char text[64];
    // %c writes a zero kernel tag as a NUL byte, and building the std::string from the array stops
    // there, so the text ends with "(k".
    snprintf(text, sizeof text, "%d.%d.%d (k%c)", version.mMajor, version.mRevision,
             version.mStage, version.mKernel);
    return text;
}
