// The device reference shared by the main thread and the flash job, the menu's update item,
// and the millisecond waits under signals.

#include <QAction>
#include <QApplication>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "FWWorkerThread.h"
#include "nvkernel_fixture.h"
#include "nvtoolkit_p.h"
#include "updater_fixture.h"

namespace {

const char kCurrent[] = "Current firmware version is 1.4.0 (kA)";

class ThreadsTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        ASSERT_TRUE(mKernel.running());
        setenv("NVKERNEL_ROOT", mKernel.root().c_str(), 1);
    }
    NVKernelFixture mKernel;
};

QAction* menuAction(FWUpdater& u, const char* command) {
    for (QAction* a : u.getWindow()->widget->findChildren<QAction*>())
        if (a->property("command").toString() == command)
            return a;
    return nullptr;
}

}  // namespace

// The main thread's removal and the flash job's detach (after a failed image reload) at the
// same instant: exactly one of them takes the handle out and drops the updater's reference.
TEST_F(ThreadsTest, ConcurrentDetachReleasesOnce) {
    ASSERT_GT(mKernel.plugQM7("--fw 1.4.0 --kernel A"), 0);
    FWUpdater u;
    runWith(u, [&] {
        USBDevice* device = u.mDevice;
        ASSERT_NE(device, nullptr);
        device->retain();   // ours, so a second release would show rather than free it
        const int32_t held = device->getRefCount();   // registry, updater, this test
        for (int round = 0; round < 300 && !HasFailure(); ++round) {
            std::atomic<int> arrived(0);
            auto meet = [&] {
                arrived.fetch_add(1);
                while (arrived.load() < 2) {
                }
            };
            std::thread worker([&] {
                meet();
                u.onDeviceDetached(device);
            });
            meet();
            u.onDeviceDetached(device);
            worker.join();
            ASSERT_EQ(u.mDevice.load(), nullptr);
            ASSERT_EQ(device->getRefCount(), held - 1) << "round " << round;
            u.onDeviceAttached(device);
            ASSERT_EQ(u.mDevice.load(), device);
            ASSERT_EQ(device->getRefCount(), held);
        }
        // The job's own path: its reload fails on the worker while the main thread detaches.
        removeImage();
        FWDeviceRef mine = u.holdDevice();
        ASSERT_TRUE(mine);
        std::thread worker([&] {
            FWDeviceRef job = std::move(mine);
            u.loadFirmwareVersionFromDevice(job.get());
        });
        u.onDeviceDetached(device);
        worker.join();
        EXPECT_EQ(u.mDevice.load(), nullptr);
        EXPECT_EQ(device->getRefCount(), held - 1);
        EXPECT_EQ(statusText(u), "Device not detected.");
        device->release();
        NVSendCommand(u.getWindow(), NVFourCC("exit"));
    });
}

// The menu's "Update Firmware" is enabled exactly when the update button is, and issues
// nothing while it is not.
TEST_F(ThreadsTest, MenuUpdateItemFollowsTheButton) {
    FWUpdater u;
    runWith(u, [&] {
        QAction* update = menuAction(u, "flsh");
        ASSERT_NE(update, nullptr);
        ControlRef button = controlOf(u, "push", 3);
        auto follows = [&] { return update->isEnabled() == IsControlEnabled(button); };

        EXPECT_FALSE(update->isEnabled()) << "no device";
        update->trigger();
        EXPECT_EQ(u.mWorker->mJob.load(), 0) << "a disabled item handed a job over";
        EXPECT_EQ(statusText(u), "Device not detected.");

        int qm7 = mKernel.plugQM7("--fw 1.4.0 --kernel A");
        ASSERT_GT(qm7, 0);
        ASSERT_TRUE(pumpUntil([&] { return statusText(u) == kCurrent && follows(); }));
        EXPECT_TRUE(update->isEnabled());

        // From the worker, as the flash job changes it.
        std::thread([&] { u.mBtnFlash.EnableWindow(false); }).join();
        ASSERT_TRUE(pumpUntil([&] { return !update->isEnabled(); }));
        std::thread([&] { u.mBtnFlash.EnableWindow(true); }).join();
        ASSERT_TRUE(pumpUntil([&] { return update->isEnabled(); }));

        ASSERT_TRUE(mKernel.unplug(qm7));
        ASSERT_TRUE(pumpUntil([&] { return u.mDevice.load() == nullptr && follows(); }));
        EXPECT_FALSE(update->isEnabled());
        NVSendCommand(u.getWindow(), NVFourCC("exit"));
    });
}

namespace {

std::atomic<bool> gSleeping(false);
std::atomic<int> gCaughtWhileSleeping(0);

void onSignal(int) {
    if (gSleeping)
        gCaughtWhileSleeping.fetch_add(1);
}

}  // namespace

// A caught signal does not cut a wait short.
TEST(UpdaterSleep, WaitsItsTimeAcrossSignals) {
    struct sigaction action {};
    struct sigaction before {};
    action.sa_handler = onSignal;   // no SA_RESTART: the sleep is interrupted
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);

    gCaughtWhileSleeping = 0;
    std::atomic<bool> done(false);
    double elapsedMs = 0;
    std::thread sleeper([&] {
        auto start = std::chrono::steady_clock::now();
        gSleeping = true;
        Sleep(62);
        gSleeping = false;
        elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              start).count();
        done = true;
    });
    pthread_t target = sleeper.native_handle();
    while (!gSleeping) {
    }
    while (!done) {
        pthread_kill(target, SIGUSR1);
        NVKernelFixture::sleepMs(2);
    }
    sleeper.join();
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_GT(gCaughtWhileSleeping.load(), 0);
    EXPECT_GE(elapsedMs, 62.0);
}
