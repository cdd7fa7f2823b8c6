/*
 * Builds a throwaway updater setup in a temporary folder for each test: a copy of the bundle's
 * resources and Info.plist, a firmware image, a kernel root, and environment variables that send
 * the kernel root, the state records and the system bus into that folder. Each test also gets its
 * own shared memory key. TearDown removes that key's segment and the folder. runWith runs an
 * FWUpdater's event loop with the test body queued first, under a timer that stops it. The free
 * helpers poll the event loop, read window texts, look up controls and pack four-character
 * commands.
 */
#include "updater_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "FWUpdaterDetection.h"
#include "nvbundle.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

void UpdaterTest::SetUp() {
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the folder's real name.
    char pattern[] = "/tmp/nvupdater-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
    mBundle = mDir + "/bundle";
    mRoot = mDir + "/root";
    ASSERT_EQ(system(("mkdir -p " + mBundle + "/Resources " + mRoot).c_str()), 0);
    for (const char* name : {"main.ui", "NorvaneLogo.png"}) {
        std::string bytes = readFile(std::string(UPDATER_BUNDLE_DIR "/Resources/") + name);
        // Both resources must exist in the source bundle; an empty read fails the test.
        ASSERT_FALSE(bytes.empty()) << name;
        writeFile(mBundle + "/Resources/" + name, bytes);
    }
    writeFile(mBundle + "/Info.plist", readFile(UPDATER_BUNDLE_DIR "/Info.plist"));
    std::string image = shippedImage();
    // The shipped image is copied when it can be read; otherwise makeImage builds one.
    writeImage(image.empty() ? makeImage("1041009A") : image);
    NVBundleSetMainBundlePath(mBundle);
    setenv("NVKERNEL_ROOT", mRoot.c_str(), 1);
    // A job's record and its sleep inhibitor lock stay in the test's folder: no bus there.
    setenv("XDG_STATE_HOME", (mDir + "/state").c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + mDir + "/no-bus").c_str(), 1);
    // A key of this test process: a running updater's marker is never touched.
    mKey = 0x7E000000 | (int(getpid()) & 0xFFFFFF);
    // The low 24 bits of the pid go under a fixed high byte: pid 0x12345678 gives 0x7E345678.
    _fwUpdateSetShmKey(mKey);
    globOKPressed = true;
}

void UpdaterTest::TearDown() {
    // With size 0 and no flags, shmget only looks up an existing segment and returns -1 when there
    // is none, so the removal is skipped.
    int id = shmget(key_t(mKey), 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
    NVBundleSetMainBundlePath("");
    ASSERT_EQ(system(("rm -rf " + mDir).c_str()), 0);
}

void UpdaterTest::writeImage(const std::string& bytes) {
    writeFile(mBundle + "/Resources/tz_qm7_v141.bin", bytes);
}

void UpdaterTest::removeImage() { unlink((mBundle + "/Resources/tz_qm7_v141.bin").c_str()); }

std::string UpdaterTest::shippedImage() {
    return readFile(UPDATER_BUNDLE_DIR "/Resources/tz_qm7_v141.bin");
}

std::string UpdaterTest::makeImage(const char header[8], size_t extra) {
    std::string bytes(header, 8);
    // The result is 8 header bytes plus kFWImageSize + extra bytes of (i*7 + i/64) & 0xFF; at i =
    // 64 that is 449 & 0xFF = 193.
    for (int i = 0; i < kFWImageSize + int(extra); ++i)
        bytes += char((i * 7 + i / 64) & 0xFF);
    return bytes;
}

void UpdaterTest::runWith(FWUpdater& u, const std::function<void()>& body, int limitMs) {
    bool timedOut = false;
    // A 0 ms single shot runs the body once u.run() enters the loop. The guard sets timedOut and
    // quits the loop if the body has not quit it within limitMs.
    QTimer::singleShot(0, qApp, body);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QuitApplicationEventLoop();
    });
    guard.start(limitMs);
    u.run();
    EXPECT_FALSE(timedOut) << "the event loop had to be stopped";
}

bool pumpUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    // Each pass handles events for up to 10 ms and then sleeps 2 ms. The function returns false
    // once more than ms have passed without done() holding.
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

std::string statusText(FWUpdater& u) {
    NVString text;
    u.mStatus.GetWindowText(text);
    return std::string(text);
}

std::string titleText(FWUpdater& u) {
    NVString text;
    u.GetWindowText(text);
    return std::string(text);
}

ControlRef controlOf(FWUpdater& u, const char (&sign)[5], int32_t id) {
    ControlID key{NVFourCC(sign), id};
    ControlRef c = nullptr;
    GetControlByID(u.getWindow(), &key, &c);
    return c;
}

// The first four characters are packed big-endian, so "abcd" gives 0x61626364. c must hold at
// least four characters.
uint32_t commandCode(const char* c) {
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
           (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}
