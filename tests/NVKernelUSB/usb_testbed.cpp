/*
 * Emulates the QM7 unit beneath libusb by giving a umockdev test bed a sysfs record and a device
 * node for it, and by answering the node's usbdevfs ioctls from a handler. plug builds the record
 * from the firmware the flash pages hold and attaches the handler before the record appears;
 * unplug undoes both. The handler is reached through handleIoctl on umockdev's thread and holds
 * mLock for the whole request, so the fault switches, claim and driver sets, flash, request log
 * and URB queues it touches are guarded by the same lock the test's own calls take. Control URBs
 * are answered as soon as they are submitted and queued for the next reap, unless answering is
 * stopped.
 */
#include "usb_testbed.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include "nvk_bytes.h"
#include "nvkernel_fixture.h"
#include "nvkernel_contract.h"

namespace {

// Sysfs path of the unit inside the test bed; every plug reuses it, so the remove event, the
// removal and the next add all name the same entry.
constexpr const char* kSysPath = "/sys/devices/usb1";
constexpr const char* kDriver = "snd-usb-audio";
// bmRequestType values the handler accepts for vendor requests: the first for device-to-host
// transfers, the second for host-to-device ones.
constexpr uint8_t kVendorIn = 0xC0, kVendorOut = 0x40;

// Lower-case hex with two digits per byte, the form the test bed's binary attribute lines take;
// {0x12, 0x01} gives "1201". two holds the two digits and the terminator.
std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char two[3];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

// Device descriptor with the build's ids and bcdDevice from the running firmware, then one
// configuration with an audio-control and an audio-streaming interface.
std::vector<uint8_t> descriptors(const nvk::FirmwareVersion& running)
{
    // Revision and stage share the low byte: for major 1, revision 4 and stage 0 this is 0x100 |
    // 40 = 0x128. plug writes the same number into PRODUCT.
    uint16_t bcdDevice = uint16_t(running.major << 8 | (running.revision * 10 + running.stage));
    std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                              uint8_t(nvk::kUsbVendorId), uint8_t(nvk::kUsbVendorId >> 8),
                              uint8_t(nvk::kUsbProductQM7), uint8_t(nvk::kUsbProductQM7 >> 8),
                              uint8_t(bcdDevice), uint8_t(bcdDevice >> 8), 1, 2, 3, 1};
    std::vector<uint8_t> config = {9, 2, 27, 0, 2, 1, 0, 0x80, 50,
                                   9, 4, 0, 0, 0, 1, 1, 0, 0,
                                   9, 4, 1, 0, 0, 1, 2, 0, 0};
    d.insert(d.end(), config.begin(), config.end());
    return d;
}

} // namespace

EmulatedQM7::EmulatedQM7(const std::string& firmware)
{
    nvk::parseVersion(firmware, &mRunning);
    // The flash starts as the payload built for this version; plug reads the version back from it
    // and keeps mRunning when that read fails.
    mFlash = nvk::makePayload(mRunning);
    mBed = umockdev_testbed_new();
    mHandler = umockdev_ioctl_base_new();
    // The handler gets this object as user data, so every ioctl on an attached node lands in
    // ioctl() until the handler is released in the destructor.
    g_signal_connect(mHandler, "handle-ioctl", G_CALLBACK(handleIoctl), this);
}

EmulatedQM7::~EmulatedQM7()
{
    // Unplugging first detaches the handler from the node, so no new ioctl arrives while the URB
    // references below are dropped.
    unplug();
    // Each queued URB holds one reference taken over from the handler; no reap will come for them,
    // so they are dropped here.
    std::vector<void*> reapable;
    {
        std::lock_guard<std::mutex> hold(mLock);
        reapable.swap(mReapable);
    }
    for (void* urb : reapable)
        g_object_unref(urb);
    for (void* urb : mInFlight)
        g_object_unref(urb);
    if (mHandler)
        g_object_unref(mHandler);
    if (mBed)
        g_object_unref(mBed); // removes the test bed's folder and unsets UMOCKDEV_DIR
}

bool EmulatedQM7::startDaemon(NVKernelFixture& kernel, const std::vector<std::string>& args)
{
    // The preload library comes ahead of a sanitizer's runtime in the daemon.
    const char* asan = getenv("ASAN_OPTIONS");
    // The same joining as at the test program's start: an existing value is kept and followed by a
    // colon.
    std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    // --usb comes first and the caller's arguments after it; umockdev-wrapper is passed as the
    // launcher so the daemon runs with the preload library and sees this bus.
    std::vector<std::string> all = {"--usb"};
    all.insert(all.end(), args.begin(), args.end());
    return kernel.startWith({"umockdev-wrapper"}, all);
}

bool EmulatedQM7::plug()
{
    char node[64];
    std::string text;
    {
        std::lock_guard<std::mutex> hold(mLock);
        // A second plug without an unplug fails, as does plugging when no test bed could be made.
        if (!mBed || mDevnum)
            return false;
        // It boots what was written when that checks out, else keeps what it ran.
        nvk::FirmwareVersion written;
        if (nvk::readDescriptor(mFlash.data(), mFlash.size(), &written))
            mRunning = written;
        // Device numbers start at 2 and never repeat: the first plug gives /dev/bus/usb/001/002
        // and a replug 003, so each plug-in shows up as a new device.
        mDevnum = mNextDevnum++;
        // A freshly enumerated unit has no usbfs claims and the audio driver on both interfaces,
        // whatever the last session left.
        mClaimed.clear();
        mBound = {0, 1};
        snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", mDevnum);
        char head[512];
        // One umockdev record: P is the sysfs path, N the node, E the uevent properties, A the
        // attributes (an escaped newline ends each value) and, added below, H the raw descriptors
        // as hex. idVendor and idProduct get four hex digits; PRODUCT gets no padding.
        snprintf(head, sizeof head,
                 "P: /devices/usb1\n"
                 "N: bus/usb/001/%03d\n"
                 "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                 "E: BUSNUM=001\nE: DEVNUM=%03d\nE: DEVNAME=%s\n"
                 "E: PRODUCT=%x/%x/%x\n"
                 "A: busnum=1\\n\nA: devnum=%d\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
                 "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n",
                 mDevnum, mDevnum, node, unsigned(nvk::kUsbVendorId), unsigned(nvk::kUsbProductQM7),
                 unsigned(mRunning.major << 8 | (mRunning.revision * 10 + mRunning.stage)), mDevnum,
                 unsigned(nvk::kUsbVendorId), unsigned(nvk::kUsbProductQM7));
        text = std::string(head) + "H: descriptors=" + hex(descriptors(mRunning)) + "\n";
    }
    // The node answers before the add event reaches anyone.
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(mBed, node, mHandler, &error) ||
        !umockdev_testbed_add_from_string(mBed, text.c_str(), &error)) {
        fprintf(stderr, "test bed: %s\n", error ? error->message : "cannot add the unit");
        g_clear_error(&error);
        return false;
    }
    return true;
}

void EmulatedQM7::unplug()
{
    std::string node;
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (!mBed || !mDevnum)
            return;
        // devicePath reads mDevnum without locking, so it is called here, under the lock and
        // before mDevnum is cleared; it cannot lock itself, since std::mutex is not recursive and
        // unplug already holds it.
        node = devicePath();
        mDevnum = 0;
    }
    // The remove event goes out while the sysfs entry still exists; then the entry goes, and then
    // the node stops answering.
    umockdev_testbed_uevent(mBed, kSysPath, "remove");
    umockdev_testbed_remove_device(mBed, kSysPath);
    umockdev_testbed_detach_ioctl(mBed, node.c_str(), nullptr);
}

bool EmulatedQM7::plugged() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mDevnum != 0;
}

// Takes no lock of its own; while unplugged it gives the name ending in 000.
std::string EmulatedQM7::devicePath() const
{
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", mDevnum);
    return node;
}

size_t EmulatedQM7::unanswered() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mInFlight.size();
}

std::string EmulatedQM7::nodeFile() const
{
    // The test bed's root folder joined with the node path, such as <root>/dev/bus/usb/001/002.
    return std::string(umockdev_testbed_get_root_dir(mBed)) + devicePath();
}

void EmulatedQM7::failWrite(int page)
{
    std::lock_guard<std::mutex> hold(mLock);
    // The initial -1 never matches, because controlTransfer compares it with an unsigned 16-bit
    // page index.
    mWriteFail = page;
}

void EmulatedQM7::failRead(int page)
{
    std::lock_guard<std::mutex> hold(mLock);
    mReadFail = page;
}

void EmulatedQM7::corruptRead(int page, int offset)
{
    std::lock_guard<std::mutex> hold(mLock);
    mCorruptPage = page;
    mCorruptOffset = offset;
}

void EmulatedQM7::holdInterfaces(bool held)
{
    std::lock_guard<std::mutex> hold(mLock);
    mHeld = held;
}

void EmulatedQM7::stopAnswering(bool silent)
{
    std::lock_guard<std::mutex> hold(mLock);
    mSilent = silent;
}

std::vector<EmulatedRequest> EmulatedQM7::requests() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mRequests;
}

void EmulatedQM7::clearRequests()
{
    std::lock_guard<std::mutex> hold(mLock);
    mRequests.clear();
}

std::set<int> EmulatedQM7::claimed() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mClaimed;
}

std::set<int> EmulatedQM7::driverBound() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mBound;
}

nvk::FirmwareVersion EmulatedQM7::running() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mRunning;
}

int EmulatedQM7::reenumerateRequests() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mReenumerate;
}

int EmulatedQM7::handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    // Reports FALSE only for ioctl requests the switch in ioctl() has no case for; every handled
    // one is completed through the client first.
    return static_cast<EmulatedQM7*>(self)->ioctl(client) ? TRUE : FALSE;
}

// The unit's answer to one control transfer: the bytes it returns (in) or takes (out), or
// a negative errno. Called with the lock held.
int EmulatedQM7::controlTransfer(uint8_t* setup, uint8_t* data, int room)
{
    // setup is the 8-byte setup packet; value, index and length sit at offsets 2, 4 and 6.
    uint8_t type = setup[0], request = setup[1];
    uint16_t value = nvk::get16(setup + 2), index = nvk::get16(setup + 4), length = nvk::get16(setup + 6);
    int result = -EPIPE; // what the unit does not know, it stalls
    // room is the buffer space after the setup packet; a transfer asking for more than that
    // stalls, whatever its request.
    if (length <= room) {
        // A page transfer needs value 0, an index below kPageCount and exactly kPageSize bytes;
        // anything else falls through to the other requests or stalls.
        if (request == 0x55 && (type == kVendorIn || type == kVendorOut) && value == 0 &&
            index < nvk::kPageCount && length == nvk::kPageSize) { // one page
            uint8_t* page = &mFlash[size_t(index) * nvk::kPageSize];
            // A write of the failing page, like a read of the failing page, leaves result at
            // -EPIPE: the host sees a stall and the flash keeps its old bytes.
            if (type == kVendorOut && index != mWriteFail) {
                memcpy(page, data, nvk::kPageSize);
                result = length;
            } else if (type == kVendorIn && index != mReadFail) {
                memcpy(data, page, nvk::kPageSize);
                // Only the copy handed to the host is changed, so every read of that page shows
                // the fault while the stored page stays intact.
                if (index == mCorruptPage)
                    data[mCorruptOffset] ^= 0xFF;
                result = length;
            }
        } else if (request == 0x56 && type == kVendorIn && length >= 3) {
            data[0] = uint8_t(mRunning.kernel);
            data[1] = mRunning.major;
            data[2] = uint8_t(mRunning.revision * 10 + mRunning.stage);
            result = 3;
        } else if (request == 0x52 && type == kVendorOut && length == 0) {
            ++mReenumerate; // the test plays the unit leaving and coming back
            result = 0;
        }
    }
    // Every transfer is logged, stalls included; a success is logged with status 0, not with its
    // byte count.
    mRequests.push_back({type, request, value, index, length, result < 0 ? result : 0});
    return result;
}

bool EmulatedQM7::ioctl(UMockdevIoctlClient* client)
{
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // done completes the client's ioctl with a return value and errno, then yields true; every
    // handled case returns through it.
    auto done = [client](int result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
        return true;
    };
    // The lock is held across the whole request, controlTransfer included, which relies on it.
    std::lock_guard<std::mutex> hold(mLock);
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        memcpy(caps->data, &value, sizeof value);
        g_object_unref(caps);
        return done(0, 0);
    }
    case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
        auto* get = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        // Interfaces another process holds are usbfs's; the others the audio driver's, if bound.
        bool bound = mHeld || mBound.count(int(get->interface)) != 0;
        if (bound)
            snprintf(get->driver, sizeof get->driver, "%s", mHeld ? "usbfs" : kDriver);
        g_object_unref(d);
        return bound ? done(0, 0) : done(-1, ENODATA);
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
        auto* command = reinterpret_cast<usbdevfs_ioctl*>(d->data);
        int interface = command->ifno, code = command->ioctl_code;
        g_object_unref(d);
        // Only interfaces 0 and 1 exist; any other number, negative ones included, fails with
        // EINVAL before the code is looked at.
        if (interface < 0 || interface > 1)
            return done(-1, EINVAL);
        if (code == int(USBDEVFS_DISCONNECT))
            return mBound.erase(interface) ? done(0, 0) : done(-1, ENODATA);
        if (code == int(USBDEVFS_CONNECT)) {
            // The driver cannot be reconnected to an interface claimed through usbfs until that
            // claim is released.
            if (mClaimed.count(interface))
                return done(-1, EBUSY);
            mBound.insert(interface);
            return done(0, 0);
        }
        return done(-1, ENOTTY);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        unsigned int interface = 0;
        memcpy(&interface, d->data, sizeof interface);
        g_object_unref(d);
        // The number is unsigned, so this one test rejects everything but 0 and 1.
        if (interface > 1)
            return done(-1, EINVAL);
        if (request == USBDEVFS_RELEASEINTERFACE)
            return mClaimed.erase(int(interface)) ? done(0, 0) : done(-1, EINVAL);
        // A claim needs the driver disconnected first (USBDEVFS_IOCTL with USBDEVFS_DISCONNECT)
        // and the interfaces not held by another process; otherwise it fails with EBUSY. Releasing
        // an unclaimed interface above fails with EINVAL.
        if (mHeld || mBound.count(int(interface)))
            return done(-1, EBUSY);
        mClaimed.insert(int(interface));
        return done(0, 0);
    }
    case USBDEVFS_SUBMITURB: {
        // Completed at once; handed back on the next reap.
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        // Only control URBs with room for the 8-byte setup packet are taken; other URBs fail with
        // EINVAL and their data reference is dropped.
        if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
            g_object_unref(urbData);
            return done(-1, EINVAL);
        }
        // In silent mode the URB's reference is kept in mInFlight and the submit still succeeds,
        // so the host waits until it discards the URB.
        if (mSilent) {
            mInFlight.push_back(urbData);
            return done(0, 0);
        }
        UMockdevIoctlData* buffer =
            umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), size_t(urb->buffer_length), nullptr);
        int n = controlTransfer(buffer->data, buffer->data + 8, urb->buffer_length - 8);
        // A stall or other negative result becomes the URB status with no bytes moved; otherwise
        // the status is 0 and the byte count is the actual length.
        urb->status = n < 0 ? n : 0;
        urb->actual_length = n < 0 ? 0 : n;
        g_object_unref(buffer);
        // The reference taken when resolving moves into mReapable, which gives it up on reap.
        mReapable.push_back(urbData);
        return done(0, 0);
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        // Both reap calls answer EAGAIN on an empty queue; the blocking one does not wait.
        if (mReapable.empty())
            return done(-1, EAGAIN);
        // URBs come back in the order they completed.
        auto* urbData = static_cast<UMockdevIoctlData*>(mReapable.front());
        mReapable.erase(mReapable.begin());
        UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        // The caller receives its own URB address through the pointer its argument names; the
        // unref then drops the queue's reference.
        umockdev_ioctl_data_set_ptr(pointer, 0, urbData);
        g_object_unref(pointer);
        g_object_unref(urbData);
        return done(0, 0);
    }
    case USBDEVFS_DISCARDURB: {
        // An unanswered URB is handed back as cancelled; any other is complete already.
        gulong address = 0;
        // The argument's value is the URB's address in the caller's memory, compared with
        // client_addr of each unanswered URB.
        memcpy(&address, arg->data, sizeof address);
        for (auto it = mInFlight.begin(); it != mInFlight.end(); ++it) {
            auto* urbData = static_cast<UMockdevIoctlData*>(*it);
            if (urbData->client_addr != address)
                continue;
            auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
            urb->status = -ENOENT;
            urb->actual_length = 0;
            mInFlight.erase(it);
            mReapable.push_back(urbData);
            return done(0, 0);
        }
        // An address not among the unanswered URBs, such as one already completed or reaped, fails
        // with EINVAL.
        return done(-1, EINVAL);
    }
    default:
        return false;
    }
}
