/*
 * Runs the updater's main window and ties it to the worker thread that runs flash jobs. The
 * constructor builds the menu bar and window from the "main" nib and installs a command handler
 * and a close handler, both given this object as user data. run() starts the worker and calls
 * OnInitDialog(), which sets up the controls and registers for device arrival and removal through
 * nxapiInit. It then runs the application event loop until something quits it. Quitting is held
 * back while jobActive() holds, through the close handler and a redraw timer; shut-down sets
 * mLeaving, stops the worker and releases the device handle.
 */
#include "FWUpdater.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "FWUpdaterDetection.h"
#include "FWWorkerThread.h"
#include "nvbundle.h"
#include "nvstring.h"

// Starts true; callDoModalMessage() sets it false before each confirmation wait, and the "pbok"
// command sets it true again.
std::atomic<bool> globOKPressed(true);

void Sleep(int milliseconds) {
    // A zero or negative wait returns at once, without reading the clock.
    if (milliseconds <= 0)
        return;
    // An absolute deadline: a caught signal resumes the wait instead of shortening it.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The wait is split into seconds and nanoseconds and the overflow is carried: 1500 ms from a
    // tv_nsec of 700000000 gives tv_sec + 1 and 1200000000 ns, which becomes tv_sec + 2 and
    // 200000000 ns.
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // clock_nanosleep returns its error number instead of setting errno; only EINTR restarts the
    // wait, and any other error ends it early.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

namespace {

// Command IDs of the window's controls, matched in onEventHandler().
const FourCharCode kCmdFlash = NVFourCC("flsh");
const FourCharCode kCmdExit = NVFourCC("exit");
const FourCharCode kCmdOk = NVFourCC("pbok");

const char kTitle[] = "VESK:QM7 Firmware Updater";
const char kNoDevice[] = "Device not detected.";

// Adapter with the plain function signature that nxapiInit takes; the context is the FWUpdater
// passed when it registered.
void registryCallback(void* context, USBDevice* device, NXAPI_CBEvent event) {
    FWUpdater::nxapiCallback(static_cast<FWUpdater*>(context), device, event);
}

}  // namespace

// Each control wrapper is bound to this window by its numeric control ID.
FWUpdater::FWUpdater()
    : mIdle(true), mWorker(nullptr), mDevice(nullptr), mBtnSpare(this, 6),
      mComboFirmware(this, 5), mBtnFlash(this, 3), mBtnOk(this, 7), mBtnExit(this, 10),
      mProgress(this, 4), mStatus(this, 2), mDeviceDescriptor(), mUpdating(false),
      mImage(nullptr), mImageSize(0), mFileVersion(), mDeviceVersion(), mReady(false),
      mUSBInterface(nullptr), mQuitAfterJob(false), mLeaving(false),
      mLastOutcome(FWFlashOutcome::noDevice),
      mControlHandler(nullptr), mClosedHandler(nullptr) {
    IBNibRef nib = nullptr;
    // When the nib, its menu bar or its window cannot be loaded, the constructor returns with no
    // handlers installed and no window shown.
    if (CreateNibReference("main", &nib) != noErr)
        return;
    // A description that does not hold what we need is let go of as well.
    if (SetMenuBarFromNib(nib, "MenuBar") != noErr ||
        CreateWindowFromNib(nib, "MainWindow", &mWindow) != noErr) {
        DisposeNibReference(nib);
        return;
    }
    // The nib reference is only needed while the menu bar and window are created, so it goes as
    // soon as both exist.
    DisposeNibReference(nib);

    // Image view 1 gets the bundled PNG at full opacity.
    setPictImage(1, "NorvaneLogo", 1.0f);

    const EventTypeSpec command{kEventClassCommand, kEventCommandProcess};
    // Both handlers keep this object as user data, which is why the destructor takes them off
    // again.
    InstallWindowEventHandler(mWindow, mainWindowControlEventHandler, 1, &command, this,
                              &mControlHandler);
    const EventTypeSpec closed{kEventClassWindow, kEventWindowClosed};
    InstallWindowEventHandler(mWindow, mainWindowClosedHandler, 1, &closed, this,
                              &mClosedHandler);
    ShowWindow(mWindow);
}

FWUpdater::~FWUpdater() {
    // Once run() has returned, the worker has already been stopped; deleting it comes before the
    // handlers are removed.
    if (mWorker) {
        delete mWorker;
        mWorker = nullptr;
    }
    // The window outlives this object: it must not call back into it.
    RemoveEventHandler(mControlHandler);
    RemoveEventHandler(mClosedHandler);
    // delete[] on a null pointer does nothing, which covers an updater whose OnInitDialog() never
    // allocated the image.
    delete[] mImage;
}

void FWUpdater::setPictImage(long id, const char* name, float alpha) {
    ControlID key{NVFourCC("imag"), int32_t(id)};
    ControlRef view = nullptr;
    GetControlByID(mWindow, &key, &view);
    std::string path = NVBundleCopyResourcePath(name, "png");
    // A resource that is missing, or data that does not decode as PNG, leaves the view unchanged.
    if (path.empty())
        return;
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CGImageRef image = CGImageCreateWithPNGData(data.data(), data.size());
    if (!image)
        return;
    HIImageViewSetImage(view, image, alpha);
    CGImageRelease(image);
}

void FWUpdater::run() {
    mWorker = new FWWorkerThread(this);
    // _fwUpdateClearSM is registered to run at normal process exit, even if run() returns early
    // below.
    atexit(_fwUpdateClearSM);
    mWorker->threadStart();
    if (!OnInitDialog())
        return;

    EventLoopTimerRef redraw = nullptr;
    // Fires first after 1 s and then every 0.25 s; the same timer carries out a quit that was put
    // off while a job ran.
    InstallEventLoopTimer(1.0, 0.25, windowRedrawTimerProc, this, &redraw);
    RunApplicationEventLoop();

    if (redraw)
        RemoveEventLoopTimer(redraw);
    // Quitting waits for a job, but a loop ended from elsewhere may leave one running: its
    // waits end now, so the worker's end below always comes.
    mLeaving = true;
    mWorker->threadStop();
    while (mWorker->isBodyActive())
        Sleep(20);
    Sleep(20);

    NVUSBDeviceInterface* usb = nullptr;
    // takeDevice() removes the handle and USB interface under the lock, so a detach callback
    // arriving late finds nothing left to release.
    if (USBDevice* device = takeDevice(mDevice, &usb)) {
        fwupdateUnRegister();
        device->close();
        device->release();
    }
    if (usb)
        NVUSBRelease(usb);
    // The driver interface is ended last, after the device has been closed and released.
    nxapiTerm();
}

bool FWUpdater::OnInitDialog() {
    SetWindowText(kTitle);
    mUpdating = false;
    mComboFirmware.ShowWindow(false);
    // The image buffer holds exactly kFWImageSize (6144) bytes and is kept across calls.
    if (!mImage)
        mImage = new char[kFWImageSize];
    // Clearing mDevice before registration starts below means every handle comes from
    // onDeviceAttached().
    mDevice = nullptr;
    populateFirmwareList();
    loadRom(nullptr);
    mBtnFlash.EnableWindow(false);
    mBtnSpare.EnableWindow(false);
    mStatus.SetWindowText(kNoDevice);
    // One progress step per page (96) until a flash job widens the range to its three passes.
    mProgress.SetRange(0, kFWPageCount);
    mProgress.SetPos(0);
    if (!mDevice)
        _fwUpdateSetRegVal(1);
    // onDeviceAttached() ignores arrivals until this flag is set.
    mReady = true;

    GUID guid;
    // The struct is zeroed first and the copy stops one byte short, so the service class name is
    // always NUL-terminated.
    memset(&guid, 0, sizeof(guid));
    strncpy(guid.mName, kFWServiceClass, sizeof(guid.mName) - 1);
    nxapiInit(registryCallback, this, guid);
    return true;
}

OSStatus FWUpdater::mainWindowControlEventHandler(EventHandlerCallRef callRef, EventRef event,
                                                  void* userData) {
    // Static trampoline for the command handler; without user data the event goes on to the next
    // handler.
    if (!userData)
        return eventNotHandledErr;
    return static_cast<FWUpdater*>(userData)->onEventHandler(callRef, event);
}

OSStatus FWUpdater::onEventHandler(EventHandlerCallRef, EventRef event) {
    HICommand command;
    // An event that carries no HICommand is logged and passed on.
    if (GetEventParameter(event, kEventParamDirectObject, typeHICommand, nullptr,
                          sizeof(command), nullptr, &command) != noErr) {
        printf("GetEventParameter error\n");
        fflush(stdout);
        return eventNotHandledErr;
    }
    switch (command.commandID) {
    case kCmdFlash:
        // Flash hands job 1 to the worker only while mIdle holds; a press during a job is
        // swallowed with noErr.
        if (mIdle && mWorker)
            mWorker->work(1);
        return noErr;
    case kCmdExit:
        // Exit is ignored while a job is active, so the loop cannot end under a running flash.
        if (!jobActive())
            QuitApplicationEventLoop();
        return noErr;
    case kCmdOk:
        // Releases a message that waits in callDoModalMessage()'s confirmation poll.
        globOKPressed = true;
        return noErr;
    default:   // "swin" and everything else belong to the next handler
        return eventNotHandledErr;
    }
}

OSStatus FWUpdater::mainWindowClosedHandler(EventHandlerCallRef, EventRef, void* userData) {
    auto* self = static_cast<FWUpdater*>(userData);
    // With a job running, the handler blocks the main thread for 200 ms plus up to 499 polls of 10
    // ms, about 5.2 s in all, waiting for the job to end.
    if (self && self->jobActive()) {
        // Cut the device off under the running job so that its requests and waits end.
        self->onDeviceDetached(self->mDevice);
        Sleep(200);
        for (int step = 0; step < 499 && self->jobActive(); ++step)
            Sleep(10);
    }
    if (!self)
        return noErr;
    // A job still running after that wait leaves the quit to windowRedrawTimerProc(), which checks
    // mQuitAfterJob on each tick.
    if (self->jobActive())
        self->mQuitAfterJob = true;   // a job that goes on must not leave us without a window
    else
        QuitApplicationEventLoop();
    return noErr;
}

void FWUpdater::windowRedrawTimerProc(EventLoopTimerRef, void* userData) {
    auto* self = static_cast<FWUpdater*>(userData);
    if (!self)
        return;
    // Controls are redrawn only while mIdle is false, that is while the worker's job body runs.
    if (self->mWindow && !self->mIdle)
        DrawControls(self->mWindow);
    if (self->mQuitAfterJob && !self->jobActive())
        QuitApplicationEventLoop();
}

bool FWUpdater::jobActive() const {
    // The worker clears its job code last, so a code of 0 means no job is pending or running.
    return !mIdle || (mWorker && mWorker->mJob != 0);
}

void FWUpdater::nxapiCallback(FWUpdater* context, USBDevice* device, NXAPI_CBEvent event) {
    if (!context)
        return;
    // Only arrival and removal events are acted on; any other event is ignored.
    if (event == NXAPI_CB_DeviceArrived)
        context->onDeviceAttached(device);
    else if (event == NXAPI_CB_DeviceRemoved)
        context->onDeviceDetached(device);
}
