#ifndef NVK_USB_TESTBED_H
#define NVK_USB_TESTBED_H

// A QM7 emulated below libusb: a umockdev test bed with the unit's sysfs entry and device
// node, and a handler of the node's usbdevfs ioctls that plays the unit (control transfers
// in and out, page storage, the version request, interface claims and the kernel's audio
// driver on them). `nvkerneld --usb` runs under umockdev's preload library against it.
//
//   EmulatedQM7 qm7("1.4.0:A");
//   ASSERT_TRUE(qm7.plug());
//   NVKernelFixture kernel(false);
//   ASSERT_TRUE(EmulatedQM7::startDaemon(kernel));
//   …
//   qm7.replug();   // the user unplugs and plugs it back: it boots what was written
//
// The handler runs on umockdev's worker thread; every member here may be called from any
// other thread.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nvk_image.h"

class NVKernelFixture;
typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

struct EmulatedRequest {
    uint8_t requestType;
    uint8_t request;
    uint16_t value, index, length;
    int status; // 0, or the negative errno the URB completed with
};

class EmulatedQM7 {
public:
    // Firmware running at the first plug-in ("1.4.0:A").
    explicit EmulatedQM7(const std::string& firmware = "1.4.0:A");
    ~EmulatedQM7();
    EmulatedQM7(const EmulatedQM7&) = delete;
    EmulatedQM7& operator=(const EmulatedQM7&) = delete;

    bool ready() const { return mBed != nullptr; }

    // Starts `nvkerneld --usb` (and any further arguments) on the fixture's root under
    // umockdev's preload library, so that it sees this test bed's bus.
    static bool startDaemon(NVKernelFixture& kernel, const std::vector<std::string>& args = {});

    // On the bus at the next device number (the unit boots what its pages hold), and off it.
    bool plug();
    void unplug();
    bool replug()
    {
        unplug();
        return plug();
    }
    bool plugged() const;
    std::string devicePath() const; // /dev/bus/usb/001/NNN while plugged
    // The file that stands for the node in the test bed, where a process outside umockdev's
    // preload library (or a call it does not wrap, like setxattr) finds it.
    std::string nodeFile() const;

    // Faults: a page request of this page completes with a stall; a read-back of this page
    // has this byte changed; the interfaces are held by another process (claims fail busy);
    // no answer at all.
    void failWrite(int page);
    void failRead(int page);
    void corruptRead(int page, int offset);
    void holdInterfaces(bool held);
    // Control transfers are taken but never completed (until the host gives up on them).
    void stopAnswering(bool silent);

    // What the unit saw and holds.
    std::vector<EmulatedRequest> requests() const;
    void clearRequests();
    std::set<int> claimed() const;       // interfaces claimed through usbfs
    std::set<int> driverBound() const;   // interfaces the kernel's audio driver has
    nvk::FirmwareVersion running() const;
    int reenumerateRequests() const;     // requests 0x52 seen
    size_t unanswered() const;           // control transfers taken and not answered

private:
    static int handleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    bool ioctl(UMockdevIoctlClient* client);
    int controlTransfer(uint8_t* setup, uint8_t* data, int room);

    UMockdevTestbed* mBed = nullptr;
    UMockdevIoctlBase* mHandler = nullptr;
    mutable std::mutex mLock;
    int mDevnum = 0; // 0 while unplugged
    int mNextDevnum = 2;
    std::string mSysPath;
    nvk::FirmwareVersion mRunning;
    nvk::Payload mFlash;
    std::set<int> mClaimed;
    std::set<int> mBound{0, 1};
    bool mHeld = false;
    bool mSilent = false;
    std::vector<void*> mInFlight; // UMockdevIoctlData of URBs left unanswered
    int mWriteFail = -1, mReadFail = -1, mCorruptPage = -1, mCorruptOffset = 0;
    int mReenumerate = 0;
    std::vector<EmulatedRequest> mRequests;
    std::vector<void*> mReapable; // UMockdevIoctlData of completed URBs, one reference each
};

#endif
