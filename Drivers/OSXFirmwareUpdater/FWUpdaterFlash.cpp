// The flash procedure: write, read back, verify and commit the image, then the unplug and
// replug of the device, the version check and the outcome. Runs as job 1 of the worker.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "FWFlashPacing.h"
#include "FWSleepInhibitor.h"
#include "FWUpdater.h"
#include "FWUpdaterDefines.h"
#include "FWUpdaterDetection.h"
#include "nvstring.h"

namespace {

// Progress runs over three passes of 96 pages: 0 to 95 while writing, 96 to 191 while verifying
// (kFWPageCount + n), and 193 to 288 for the commit steps.
enum : int {
    kProgressMax = 3 * kFWPageCount,          // 288: write, verify and commit
    kCommitFirst = 2 * kFWPageCount + 1,      // 193
    kSettleMs = 500,
    kWriteGapMs = 10,
    kVerifyGapMs = 20,
    kCommitStepMs = 62,
    kUnplugPollMs = 20,
    kReplugPollMs = 5,
    kConfirmPollMs = 20,
    kPageRequest = nvk::kRequestPage,
};

const char kMsgFailed[] = "Failed updating firmware. Unplug the device now.";
const char kMsgNotSuitable[] =
    "This update is not suitable for your device.\nPlease contact your manufacturer.";
const char kMsgUnplug[] = "Unplug the device now";
const char kMsgPlugIn[] = "plug in the device again...";
const char kMsgNoReturn[] = "Failed verifying firmware update.\r\nUnplug the device and retry.";
const char kMsgVersionDiffers[] = "Update failed. Unplug the device now.";
const char kMsgSuccess[] = "Update to version %s successful. Unplug the device now.";
const char kMsgPowerTooLow[] =
    "The battery is too low to update the firmware safely.\r\n"
    "Connect the computer to power and retry.";
const char kMsgInUse[] =
    "The device is in use and cannot be updated.\r\n"
    "Close all other applications and retry the firmware update.";

bool pageRequest(USBDevice* device, EDirection direction, int page, char* data) {
    // One vendor control request to the device, with the page number in wIndex and wValue 0,
    // moving exactly one 64-byte page in either direction.
    return device->request(direction, eLevelVendor, eRecipientDevice, kPageRequest, 0,
                           uint16_t(page), data, kFWPageSize, false);
}

// Offset of the first byte that differs, or -1.
int firstDifference(const char* a, const char* b, int size) {
    // Any differing byte counts as a mismatch, wherever it falls in the page.
    for (int i = 0; i < size; ++i)
        if (a[i] != b[i])
            return i;
    return -1;
}

}  // namespace

FWReplugWaits& fwReplugWaits() {
    // A function-local static, made on first use; its comeBack, stay and returnAfterDrop counts
    // bound the replug polls in runFlashJob().
    static FWReplugWaits waits;
    return waits;
}

template <class Condition>
bool FWUpdater::pollWhile(Condition condition, int stepMs, int limit) {
    // The condition is checked before each sleep. One that is already false returns true with no
    // sleep; with limit 3 and a condition that never clears, polls 0 to 2 sleep and poll 3 returns
    // false.
    for (int poll = 0; condition(); ++poll) {
        // Shut-down (mLeaving) ends a wait with false, the same as running out of polls.
        if ((limit > 0 && poll >= limit) || mLeaving)
            return false;
        Sleep(stepMs);
    }
    return true;
}

// The flag is ignored; only a full success counts as true.
bool FWUpdater::flashFirmware(bool) { return writeImage() == FWFlashOutcome::success; }

FWFlashOutcome FWUpdater::writeImage() {
    // Anything short of a whole, checked payload must never reach the device. Without a
    // device no image was loaded either.
    if (!mImage || mImageSize < kFWImageSize)
        return mDevice ? FWFlashOutcome::noImage : FWFlashOutcome::noDevice;
    if (!checkImage())
        return FWFlashOutcome::noImage;
    // The job's own reference: the handle outlives a detach that closes it mid-request.
    FWDeviceRef device = holdDevice();
    if (!device)
        return FWFlashOutcome::noDevice;
    // The kernel tags must match exactly; the int8_t casts make the detail print them as signed
    // numbers.
    if (mDeviceVersion.mKernel != mFileVersion.mKernel) {
        reportDetail("New version kernel: %d, Current: %d", int(int8_t(mFileVersion.mKernel)),
                     int(int8_t(mDeviceVersion.mKernel)));
        callDoModalMessage(kMsgNotSuitable, true, false);
        return FWFlashOutcome::notSuitable;
    }
    if (!powerAllowsUpdate()) {
        callDoModalMessage(kMsgPowerTooLow, true, false);
        return FWFlashOutcome::powerTooLow;
    }

    // The status at job start is kept as base, and each phase shows it with a suffix such as " -
    // writing".
    NVString base;
    mStatus.GetWindowText(base);
    NVString status(base);
    status += " - writing";
    mStatus.SetWindowText(status);
    mProgress.SetRange(0, kProgressMax);
    mProgress.SetPos(0);

    FWFlashOutcome outcome = FWFlashOutcome::success;
    char page[kFWPageSize];
    // Held while the device may hold a partial image: from the first page write to the end
    // of the commit, or of the failed write half. Never while a message waits for the user.
    FWSleepInhibitor inhibitor;
    // A failing prepareFirmwareUpdate() is taken to mean the device is in use: nothing is written,
    // and the inhibitor is never taken.
    if (!device->prepareFirmwareUpdate()) {
        outcome = FWFlashOutcome::inUse;
        reportDetail("%s", kMsgInUse);
    } else {
        Sleep(kSettleMs);
        pageRequest(device.get(), eDirectionIn, 0, page);   // primes the device; not examined
        // The inhibitor is taken only after the priming read, right before the first page write.
        inhibitor.take();

        // The loop stops at the first bad page: a failed write breaks at once, while a failed
        // read-back or a mismatch ends it through the loop condition after the progress step.
        for (int n = 0; n < kFWPageCount && outcome == FWFlashOutcome::success; ++n) {
            const char* expected = mImage + kFWPageSize * n;
            Sleep(kWriteGapMs);
            if (!pageRequest(device.get(), eDirectionOut, n, const_cast<char*>(expected))) {
                outcome = FWFlashOutcome::writeFailed;
                // Only the page start is reported: page 17 gives 17 × 64 = 1088, "0x0440".
                reportDetail("Write failed at address 0x%04X.", kFWPageSize * n);
                break;
            }
            if (!pageRequest(device.get(), eDirectionIn, n, page)) {
                outcome = FWFlashOutcome::writeFailed;
                reportDetail("Read failed at address 0x%04X.", kFWPageSize * n);
            } else if (firstDifference(page, expected, kFWPageSize) >= 0) {
                outcome = FWFlashOutcome::writeFailed;
                reportDetail("Verify failed at address 0x%04X.", kFWPageSize * n);
            }
            mProgress.SetPos(n);
        }
        // The bar shows 96 after the write pass, even when the loop ended early.
        mProgress.SetPos(kFWPageCount);
    }

    if (outcome == FWFlashOutcome::success) {
        status.assign(base);
        status += " - verifying";
        mStatus.SetWindowText(status);
        // A second full read-back, separate from the check after each page, must also match before
        // the commit.
        if (!verifyFirmware(true))
            outcome = FWFlashOutcome::writeFailed;
    }
    // The base text comes back between phases, and after a failure.
    mStatus.SetWindowText(base);

    // The commit wait runs only while a device is still held; its absence does not change the
    // outcome.
    if (outcome == FWFlashOutcome::success && mDevice) {
        // Nothing is sent: the device takes its time to keep the new pages.
        status.assign(base);
        status += " - commit";
        mStatus.SetWindowText(status);
        // 96 steps of 62 ms give the device about 5.95 s.
        for (int step = 0; step < kFWPageCount; ++step) {
            Sleep(kCommitStepMs);
            mProgress.SetPos(kCommitFirst + step);
        }
    }
    // Released before the caller's messages can wait for the user.
    inhibitor.release();
    mProgress.SetPos(0);
    return outcome;
}

bool FWUpdater::verifyFirmware(bool) {
    if (!mImage || mImageSize <= 0 || mImageSize < kFWImageSize)
        return false;
    FWDeviceRef device = holdDevice();
    if (!device)
        return false;
    mProgress.SetRange(0, kProgressMax);
    mProgress.SetPos(kFWPageCount);

    bool failed = false;
    char page[kFWPageSize];
    // Stops at the first failed read or difference.
    for (int n = 0; n < kFWPageCount; ++n) {
        Sleep(kVerifyGapMs);
        if (!pageRequest(device.get(), eDirectionIn, n, page)) {
            failed = true;
            reportDetail("Read failed at address 0x%04X.", kFWPageSize * n);
            break;
        }
        // Unlike the write pass, the address here includes the offset within the page: page 17
        // differing at byte 5 reports 0x0445.
        int differs = firstDifference(page, mImage + kFWPageSize * n, kFWPageSize);
        if (differs >= 0) {
            failed = true;
            reportDetail("Verify failed at address 0x%04X.", kFWPageSize * n + differs);
            break;
        }
        mProgress.SetPos(kFWPageCount + n);
    }
    mProgress.SetPos(kProgressMax);
    // A failure leaves the bar at 0; success leaves it at 288.
    if (failed) {
        mProgress.SetPos(0);
        return false;
    }
    return true;
}

void FWUpdater::reportDetail(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a line longer than 511 characters; each call overwrites the detail noted
    // before it.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    printf("%s\n", line);
    fflush(stdout);
    mRecord.noteDetail(line);
}

// Blocks the worker with the message in the status line, either until mDevice turns null or until
// Ok sets globOKPressed; both waits also end on shut-down, and the earlier status text returns
// afterwards.
void FWUpdater::callDoModalMessage(const char* message, bool, bool waitForUnplug) {
    NVString kept;
    mStatus.GetWindowText(kept);
    mStatus.SetWindowText(message);
    mRecord.noteMessage(message);
    if (waitForUnplug) {
        pollWhile([this] { return mDevice != nullptr; }, kUnplugPollMs);
    } else {
        // Cleared before Ok is shown, so an earlier press cannot release this wait.
        globOKPressed = false;
        mBtnFlash.ShowWindow(false);
        mBtnOk.ShowWindow(true);
        pollWhile([] { return !globOKPressed; }, kConfirmPollMs);
        mBtnFlash.ShowWindow(true);
        mBtnOk.ShowWindow(false);
    }
    mStatus.SetWindowText(kept);
}

void FWUpdater::OnButtonFlash() {
    // Every job starts here and ends below, whatever its outcome. Exit goes grey first, as
    // the window has always shown it.
    mBtnExit.EnableWindow(false);
    const FWUpdateStart start = jobStart();
    mRecord.started(start);
    const FWFlashOutcome outcome = runFlashJob();
    mStatus.SetWindowText("");
    mUpdating = false;
    // _fwUpdateSetRegVal(1) runs after every job, whatever its outcome.
    _fwUpdateSetRegVal(1);
    const FWUpdateEnd end = mRecord.ended(outcome);
    {
        std::lock_guard<std::mutex> hold(mReportLock);
        // Start and end are stored together under mReportLock, so lastJob() on another thread
        // never sees one job's start paired with another job's end.
        mLastJob = JobReport{start, end};
    }
    // The outcome is published after the report, and Exit comes back last.
    mLastOutcome = outcome;
    mBtnExit.EnableWindow(true);
}

FWUpdateStart FWUpdater::jobStart() {
    FWUpdateStart start;
    if (FWDeviceRef device = holdDevice()) {
        start.hasDevice = true;
        // The entry ID comes from the job's own reference, but the vendor and product IDs and the
        // version are those read when the device attached.
        start.entryId = device->getDeviceInstance();
        start.vendorId = mDeviceDescriptor.vendorID();
        start.productId = mDeviceDescriptor.productID();
        start.versionBefore = FWDeviceVersionText(mDeviceVersion);
    }
    // A buffer that is not a whole image leaves the image version empty; the digest is read either
    // way, and may be empty.
    if (mImage && mImageSize >= kFWImageSize)
        start.imageVersion = FWImageVersionText(mFileVersion);
    start.imageSha256 = shippedImageDigest();
    return start;
}

FWFlashOutcome FWUpdater::runFlashJob() {
    const FWFlashOutcome written = writeImage();
    // The comparison further down uses this copy of the image version, taken after writing.
    const NxVersion fileVersion = mFileVersion;
    // The power refusal has had its own message, and the device nothing to unplug for.
    if (written == FWFlashOutcome::powerTooLow)
        return written;
    // Any other failure shows the failure message and waits for the unplug before returning.
    if (written != FWFlashOutcome::success) {
        callDoModalMessage(kMsgFailed, true, true);
        return written;
    }

    mBtnFlash.EnableWindow(false);
    mStatus.SetWindowText(kMsgUnplug);
    {
        // Held through the wait: while it lives, a device that is unplugged and back within
        // one poll cannot come back at its address and pass for it.
        FWDeviceRef remembered = holdDevice();
        if (remembered)
            mUpdating = true;
        pollWhile([&] { return mDevice && mDevice == remembered.get(); }, kUnplugPollMs);
    }

    const FWReplugWaits& waits = fwReplugWaits();
    mStatus.SetWindowText(kMsgPlugIn);
    // Waits for any device to arrive, for at most waits.comeBack polls of 5 ms; the stay and
    // returnAfterDrop polls then cover one more drop while it restarts.
    pollWhile([this] { return !mDevice; }, kReplugPollMs, waits.comeBack);
    if (mDevice) {
        // It may drop off once more as it restarts.
        pollWhile([this] { return mDevice != nullptr; }, kReplugPollMs, waits.stay);
        if (!mDevice)
            pollWhile([this] { return !mDevice; }, kReplugPollMs, waits.returnAfterDrop);
    }

    mBtnFlash.EnableWindow(false);
    mUpdating = false;
    // With no device after the waits, the job ends as noReturn behind a confirmation, since there
    // is nothing to unplug.
    if (!mDevice) {
        Sleep(kSettleMs);
        callDoModalMessage(kMsgNoReturn, true, false);
        return FWFlashOutcome::noReturn;
    }
    Sleep(kSettleMs);
    FWDeviceRef device = holdDevice();
    if (device)
        device->prepareFirmwareUpdate();
    // Zeroed first: without a device to read, the version stays zero and its text compares as
    // empty.
    memset(&mDeviceVersion, 0, sizeof(mDeviceVersion));
    // A device that changed during preparation is held again, so the version is read from the
    // handle now in use.
    if (mDevice != device.get())
        device = holdDevice();
    if (device) {
        loadFirmwareVersionFromDevice(device.get());
        mRecord.noteVersionAfter(FWDeviceVersionText(mDeviceVersion).c_str());
    }

    // Both texts are trimmed and compared exactly; the expected one is built by
    // FWMakeVersionStringNORVANE on a copy of the image version.
    NVString deviceText(mDeviceVersion.mText);
    deviceText.trim();
    NxVersion expected = fileVersion;
    FWMakeVersionStringNORVANE(expected);
    NVString fileText(expected.mText);
    fileText.trim();

    mBtnFlash.EnableWindow(false);
    if (deviceText.compare(fileText) != 0) {
        callDoModalMessage(kMsgVersionDiffers, true, true);
        return FWFlashOutcome::versionMismatch;
    }
    NVString message;
    message.printf(kMsgSuccess, static_cast<const char*>(deviceText));
    // A success also waits for the unplug before the job ends.
    callDoModalMessage(message, true, true);
    return FWFlashOutcome::success;
}

FWUpdater::JobReport FWUpdater::lastJob() const {
    std::lock_guard<std::mutex> hold(mReportLock);
    return mLastJob;
}

void FWUpdater::OnButtonVerify() { verifyFirmware(false); }

bool FWUpdater::downloadFirmware(char* buffer) {
    FWDeviceRef device = holdDevice();
    if (!device)
        return false;
    // Fills the buffer page by page, so it must hold kFWImageSize bytes; a failed read returns
    // false with the earlier pages already written.
    for (int n = 0; n < kFWPageCount; ++n)
        if (!pageRequest(device.get(), eDirectionIn, n, buffer + kFWPageSize * n))
            return false;
    return true;
}
