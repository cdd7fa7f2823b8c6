#ifndef FWUPDATER_H
#define FWUPDATER_H

// The updater: its one application object, which is also the main window. It owns the
// controls, the worker thread, the firmware image block, the image and device version
// records and the one open device handle.

#include <atomic>
#include <mutex>
#include <string>

#include "ControlWrappers.h"
#include "FWFlashOutcome.h"
#include "FWUpdateRecord.h"
#include "NorvaneDriverAPI.h"
#include "nvkernel_contract.h"
#include "nvusb.h"

class FWWorkerThread;

// Firmware image layout: an 8-byte version header, then 96 pages of 64 bytes.
enum : int {
    kFWImageHeaderSize = 8,
    kFWPageSize = nvk::kPageSize,
    kFWPageCount = nvk::kPageCount,
    kFWImageSize = kFWPageSize * kFWPageCount,   // 6144
    kFWResourceBufferSize = 65536,
};

// The kernel driver's service class of the units the updater takes.
constexpr char kFWServiceClass[] = "NVKernelDeviceVESKQM7";

// Suspends the calling thread for at least `milliseconds`, a caught signal included; every
// millisecond wait of the updater goes through it.
void Sleep(int milliseconds);

// Set by the command "pbok"; cleared and polled by the flash job while a message waits
// for confirmation.
extern std::atomic<bool> globOKPressed;

// The shipped image, read into one process-wide buffer (see FWUpdaterImage.cpp).
const char* loadSingleBinResource();
const char* loadBinResource(int index);
bool initFileversion(char* text);
// The shipped image's version record from its header; false (and zero) without an image.
bool shippedImageVersion(NxVersion& version);

// The hex SHA-256 the build recorded for the shipped image; "" when the bundle has none.
std::string expectedImageDigest();
// The hex SHA-256 of the image file as it is now; "" when it cannot be read.
std::string shippedImageDigest();
// The image's version as the title shows it: "1.4.1 (kA)".
std::string FWImageVersionText(NxVersion version);
// The device's version as the status line shows it: "1.4.0 (kA)". A zero kernel tag ends
// the text right after the "k".
std::string FWDeviceVersionText(const NxVersion& version);

// One counted reference on a device handle, given back once when it goes.
class FWDeviceRef {
public:
    FWDeviceRef() = default;
    explicit FWDeviceRef(USBDevice* retained) : mDevice(retained) {}   // adopts the reference
    FWDeviceRef(FWDeviceRef&& other) noexcept : mDevice(other.mDevice) { other.mDevice = nullptr; }
    FWDeviceRef& operator=(FWDeviceRef&& other) noexcept {
        if (this != &other) {
            reset();
            mDevice = other.mDevice;
            other.mDevice = nullptr;
        }
        return *this;
    }
    ~FWDeviceRef() { reset(); }
    FWDeviceRef(const FWDeviceRef&) = delete;
    FWDeviceRef& operator=(const FWDeviceRef&) = delete;

    void reset() {
        if (mDevice)
            mDevice->release();
        mDevice = nullptr;
    }
    USBDevice* get() const { return mDevice; }
    USBDevice* operator->() const { return mDevice; }
    explicit operator bool() const { return mDevice != nullptr; }

private:
    USBDevice* mDevice = nullptr;
};

class FWUpdater : public CWindow {
public:
    FWUpdater();
    ~FWUpdater() override;

    void run();
    bool OnInitDialog();
    void setPictImage(long id, const char* name, float alpha);

    static OSStatus mainWindowControlEventHandler(EventHandlerCallRef callRef, EventRef event,
                                                  void* userData);
    OSStatus onEventHandler(EventHandlerCallRef callRef, EventRef event);
    static OSStatus mainWindowClosedHandler(EventHandlerCallRef callRef, EventRef event,
                                            void* userData);
    static void windowRedrawTimerProc(EventLoopTimerRef timer, void* userData);
    static void nxapiCallback(FWUpdater* context, USBDevice* device, NXAPI_CBEvent event);

    // Firmware image and file version.
    bool loadRom(const char* image);
    bool initFileversion(char* text);
    void populateFirmwareList();
    void OnSelchangeComboFirmware();

    // Device attach, detach and version display.
    void onDeviceAttached(USBDevice* device);
    void onDeviceDetached(USBDevice* device);
    void loadFirmwareVersionFromDevice();
    // The same on a handle the caller holds a reference on (the flash job's own).
    void loadFirmwareVersionFromDevice(USBDevice* device);
    // The handle in use with a reference of the caller's own, or empty. Safe on any thread
    // against a detach: reading mDevice and counting in happen under mDeviceLock.
    FWDeviceRef holdDevice();
    NVUSBDeviceInterface* getUSBDeviceInterface();
    IOReturn USBVendorDeviceRequest(unsigned char direction, unsigned char request,
                                    unsigned short value, unsigned short index, char* data,
                                    unsigned short length);
    IOReturn USBDeviceRequest(unsigned char direction, unsigned char type,
                              unsigned char recipient, unsigned char request,
                              unsigned short value, unsigned short index, char* data,
                              unsigned short length, unsigned short* lengthDone);

    // Flash procedure (runs on the worker thread). The job starts and ends in
    // OnButtonFlash() alone; runFlashJob() is its body up to the outcome.
    void OnButtonFlash();
    FWFlashOutcome runFlashJob();
    bool flashFirmware(bool flag);
    bool verifyFirmware(bool flag);
    void callDoModalMessage(const char* message, bool flag, bool waitForUnplug);
    void OnButtonVerify();
    bool downloadFirmware(char* buffer);

    // True while a job is handed to the worker, running or finishing: quitting waits for it.
    bool jobActive() const;
    // The outcome of the last job that ended; meaningful once one has.
    FWFlashOutcome lastFlashOutcome() const { return mLastOutcome; }
    // The image digest the last job checked before writing; "" before the first check.
    std::string checkedImageDigest() const;
    // What the last job's record lines told; meaningful once a job has ended.
    struct JobReport {
        FWUpdateStart start;
        FWUpdateEnd end;
    };
    JobReport lastJob() const;
    // Off: the job writes whatever the battery says (the command's --force). Set between jobs.
    void setPowerCheck(bool on) { mPowerCheck = on; }

    // Fields in declared order. The flags and the device pointer are shared with the
    // worker thread, which polls them.
    std::atomic<bool> mIdle;
    FWWorkerThread* mWorker;
    std::atomic<USBDevice*> mDevice;
    CButton mBtnSpare;
    CComboBox mComboFirmware;
    CButton mBtnFlash;
    CButton mBtnOk;
    CButton mBtnExit;
    CProgressCtrl mProgress;
    CStatic mStatus;
    NX_DeviceDescriptor mDeviceDescriptor;
    std::atomic<bool> mUpdating;
    char* mImage;
    int32_t mImageSize;
    NxVersion mFileVersion;
    NxVersion mDeviceVersion;
    bool mReady;
    NVUSBDeviceInterface* mUSBInterface;

private:
    // Takes `device` out of mDevice, with the USB interface, if it is still the one in use;
    // null when another caller took it first. Exactly one caller gets each handle. With
    // `announce`, the window shows the device gone before mDevice turns null, so a job that
    // polls mDevice answers with its own texts only after that.
    USBDevice* takeDevice(USBDevice* device, NVUSBDeviceInterface** usbInterface,
                          bool announce = false);
    // The image check before the first page: false leaves the device untouched.
    bool checkImage();
    // flashFirmware()'s body, up to the outcome of the write half: success when written,
    // verified and committed.
    FWFlashOutcome writeImage();
    // The power check before anything is sent: false when on a battery too low to risk a
    // cut. Without an answer (no UPower, no battery, no reply in time) the job goes on.
    bool powerAllowsUpdate();
    // Polls every stepMs while `condition` holds, at most `limit` times (0: no limit), and
    // stops at once when the updater shuts down. True when the condition stopped holding.
    template <class Condition>
    bool pollWhile(Condition condition, int stepMs, int limit = 0);
    // The detailed reason of a failure, one line on standard output for a user's report;
    // the job's record keeps the last one. The status line keeps the generic outcome.
    void reportDetail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // What the record's "started" line tells of the device and the image.
    FWUpdateStart jobStart();

    // Held only around reading mDevice and counting in, and around taking it out (with
    // mUSBInterface): the two threads never drop one reference twice.
    mutable std::mutex mDeviceLock;
    // Set by the close handler when a job went on after the window closed: the application
    // quits once the job ends.
    std::atomic<bool> mQuitAfterJob;
    // Set at shut-down: a job still running ends its waits.
    std::atomic<bool> mLeaving;
    std::atomic<FWFlashOutcome> mLastOutcome;
    mutable std::mutex mDigestLock;
    std::string mCheckedDigest;
    // The running job's record; the worker's alone.
    FWUpdateRecord mRecord;
    std::atomic<bool> mPowerCheck{true};
    mutable std::mutex mReportLock;
    JobReport mLastJob;

    // The two handlers this object installed on its window, taken off again when it goes.
    EventHandlerRef mControlHandler;
    EventHandlerRef mClosedHandler;

    FWUpdater(const FWUpdater&) = delete;
    FWUpdater& operator=(const FWUpdater&) = delete;
};

#endif
