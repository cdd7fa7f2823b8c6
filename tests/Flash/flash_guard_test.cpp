// What sits around the flash job, end to end: the sleep inhibitor lock logind holds while the
// device may hold a partial image, on every way the job ends, and the record of every update.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FWSleepInhibitor.h"
#include "FWUpdater.h"
#include "FWWorkerThread.h"
#include "flash_harness.h"
#include "flash_texts.h"
#include "json_lines.h"

namespace {

const char kWhat[] =
    "shutdown:sleep:idle:handle-lid-switch:handle-suspend-key:handle-hibernate-key:"
    "handle-power-key";

// No lock is held now, or soon: a released lock leaves logind's list once logind has seen
// its descriptor close.
void expectFree(FlashWorld& w) {
    EXPECT_TRUE(LogindFixture::waitFor([&] { return w.bus.inhibitors().empty(); }))
        << "held while the job waits for the user";
}

bool jobOver(FWUpdater& u) { return u.mIdle && u.mWorker->mJob == 0; }

// What logind shows at fixed points of the job, looked at from the job's own thread at the
// moment it gets there: how often the updater has asked for the lock, and whether it holds
// the updater's lock (and only it).
class LockLooks {
public:
    explicit LockLooks(FlashWorld& w) : mWorld(w) {}

    // Installs the probe for the session's progress bar.
    void watch(ControlRef progress) {
        setFlashProbe([this, progress](const DriverCall* call, const ControlChange* change) {
            if (const char* point = pointOf(call, change, progress))
                look(point);
        });
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> hold(mLock);
        return mSeen;
    }

private:
    // The first prepare, the read of page 0 before any write, the first page write, the
    // middle of the verification, and the first and last step of the commit.
    const char* pointOf(const DriverCall* call, const ControlChange* change, ControlRef progress) {
        std::lock_guard<std::mutex> hold(mLock);
        if (call && call->code == 33 && !mPrepared) {
            mPrepared = true;
            return "prepare";
        }
        const bool page = call && call->code == 34 && call->request == 0x55;
        if (page && call->in && !mWrote && !mPrimed) {
            mPrimed = true;
            return "priming read";
        }
        if (page && !call->in && !mWrote) {
            mWrote = true;
            return "first write";
        }
        if (!change || change->control != progress || change->isText)
            return nullptr;
        if (change->value == 150)
            return "verifying";
        if (change->value == 193) {
            mCommitting = true;
            return "commit begins";
        }
        if (change->value == 288 && mCommitting)
            return "commit ends";
        return nullptr;
    }

    void look(const char* point) {
        const int asked = mWorld.bus.inhibitCalls();
        const auto locks = mWorld.bus.inhibitors();
        const bool ours = locks.size() == 1 && locks[0].what == kWhat &&
                          locks[0].who == "VESK:QM7 Firmware Updater" &&
                          locks[0].why == "Firmware update in progress" && locks[0].mode == "block";
        std::string text = std::string(point) + ": asked " + std::to_string(asked) + ", " +
                           (locks.empty() ? "free" : ours ? "held" : "another lock");
        std::lock_guard<std::mutex> hold(mLock);
        mSeen.push_back(text);
    }

    FlashWorld& mWorld;
    std::mutex mLock;
    std::vector<std::string> mSeen;
    bool mPrepared = false;
    bool mPrimed = false;
    bool mWrote = false;
    bool mCommitting = false;
};

using Looks = std::vector<std::string>;

const Looks kWholeWrite = {"prepare: asked 0, free", "priming read: asked 0, free",
                           "first write: asked 1, held",
                           "verifying: asked 1, held", "commit begins: asked 1, held",
                           "commit ends: asked 1, held"};

struct Row {
    const char* name;
    const char* kernel;        // the device's kernel tag
    const char* fault;
    const char* outcome;
    std::string message;
    const char* detail;
    const char* versionAfter;
    Looks looks;               // what logind showed at the job's points
    // From "flsh" to the end of the job; checks that no lock is held while it waits.
    std::function<void(FlashSession&, FlashWorld&)> drive;
};

}  // namespace

// Each way a job ends: the lock is held from the first page write to the end of the commit
// (or of the failed write), never before and never while a message waits for the user; the
// record holds the job's two lines.
TEST(FlashGuard, LockFromTheFirstWriteToTheEndOfTheCommit) {
    const Row rows[] = {
        {"success", "A", nullptr, "success", kSuccess, nullptr, "1.4.1 (kA)", kWholeWrite,
         [](FlashSession& s, FlashWorld& w) {
             ASSERT_TRUE(s.waitStatus(kUnplug, 30000)) << s.status();
             expectFree(w);
             EXPECT_TRUE(w.kernel.replug(w.qm7));
             ASSERT_TRUE(s.waitStatus(kSuccess, 15000)) << s.status();
             expectFree(w);
             EXPECT_TRUE(w.kernel.unplug(w.qm7));
             ASSERT_TRUE(s.waitIdle());
         }},
        {"write failure", "A", "write-fail 17", "write-failed", kFailed,
         "Write failed at address 0x0440.", nullptr,
         {"prepare: asked 0, free", "priming read: asked 0, free", "first write: asked 1, held"},
         [](FlashSession& s, FlashWorld& w) {
             ASSERT_TRUE(s.waitStatus(kFailed)) << s.status();
             expectFree(w);
             EXPECT_TRUE(w.kernel.unplug(w.qm7));
             ASSERT_TRUE(s.waitIdle());
         }},
        // Nothing written: the lock is never asked for.
        {"device in use", "A", "prepare-refused", "in-use", kFailed,
         "The device is in use and cannot be updated.\r\n"
         "Close all other applications and retry the firmware update.",
         nullptr, {"prepare: asked 0, free"},
         [](FlashSession& s, FlashWorld& w) {
             ASSERT_TRUE(s.waitStatus(kFailed)) << s.status();
             EXPECT_EQ(w.bus.inhibitCalls(), 0);
             EXPECT_TRUE(w.kernel.unplug(w.qm7));
             ASSERT_TRUE(s.waitIdle());
         }},
        {"kernel-tag refusal", "B", nullptr, "not-suitable", kNotSuitable,
         "New version kernel: 65, Current: 66", nullptr, {},
         [](FlashSession& s, FlashWorld& w) {
             ASSERT_TRUE(s.waitStatus(kNotSuitable)) << s.status();
             EXPECT_EQ(w.bus.inhibitCalls(), 0);
             s.command("pbok");
             ASSERT_TRUE(s.waitStatus(kFailed)) << s.status();
             EXPECT_EQ(w.bus.inhibitCalls(), 0);
             EXPECT_TRUE(w.kernel.unplug(w.qm7));
             ASSERT_TRUE(s.waitIdle());
         }},
        // The job goes on after the window closed (which cut the device off), the lock to
        // the end of the commit, and the application quits when the job ends.
        {"quit during the commit phase", "A", nullptr, "success", kSuccess, nullptr, "1.4.1 (kA)",
         kWholeWrite,
         [](FlashSession& s, FlashWorld& w) {
             ASSERT_TRUE(s.waitStatus(kBase + " - commit", 30000)) << s.status();
             s.closeWindow();
             ASSERT_TRUE(s.waitStatus(kPlugIn, 15000)) << s.status();
             expectFree(w);
             EXPECT_TRUE(w.kernel.replug(w.qm7));
             ASSERT_TRUE(s.waitStatus(kSuccess, 15000)) << s.status();
             expectFree(w);
             EXPECT_TRUE(w.kernel.unplug(w.qm7));
             ASSERT_TRUE(FlashSession::waitUntil([&] { return jobOver(s.updater()); }, 15000));
             EXPECT_TRUE(FlashSession::waitUntil([&] { return !s.loopAlive(); }, 15000));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FlashWorld w(std::string("--fw 1.4.0 --kernel ") + row.kernel, LogindFixture::kLogind);
        ASSERT_TRUE(w.ready()) << w.bus.log();
        if (row.fault) {
            ASSERT_TRUE(w.kernel.fault(w.qm7, row.fault)) << w.kernel.lastReply();
        }
        // The stand-in is a Python process: a loaded machine may keep it past the bound.
        FWSleepInhibitor::timeoutMs() = 20000;
        const uint32_t entryBefore = w.kernel.entryId(w.qm7);
        const std::string versionBefore = std::string("1.4.0 (k") + row.kernel + ")";
        const std::string base = "Current firmware version is " + versionBefore;
        LockLooks looks(w);
        FWUpdater u;
        testing::internal::CaptureStdout();
        bool clean = runFlashSession(u, w, [&](FlashSession& s) {
            ASSERT_TRUE(s.waitStatus(base)) << s.status();
            EXPECT_TRUE(w.bus.inhibitors().empty()) << "held before any job";
            looks.watch(s.progressControl());
            s.command("flsh");
            row.drive(s, w);
            EXPECT_TRUE(LogindFixture::waitFor([&] { return w.bus.inhibitors().empty(); }))
                << "held after the job";
        });
        setFlashProbe(nullptr);
        testing::internal::GetCapturedStdout();
        FWSleepInhibitor::timeoutMs() = 1000;
        EXPECT_TRUE(clean);
        EXPECT_EQ(looks.seen(), row.looks);

        JsonLines lines(w.recordPath());
        ASSERT_EQ(lines.size(), 2u);
        JsonObject* started = lines[0];
        JsonObject* ended = lines[1];
        EXPECT_EQ(jsonText(started, "event"), "started");
        EXPECT_EQ(json_object_get_int_member(started, "entry_id"), entryBefore);
        EXPECT_EQ(json_object_get_int_member(started, "vendor_id"), u.mDeviceDescriptor.vendorID());
        EXPECT_EQ(json_object_get_int_member(started, "product_id"),
                  u.mDeviceDescriptor.productID());
        EXPECT_EQ(jsonText(started, "version_before"), versionBefore);
        EXPECT_EQ(jsonText(started, "image_version"), "1.4.1 (kA)");
        EXPECT_EQ(jsonText(started, "image_sha256"), expectedImageDigest());
        EXPECT_EQ(jsonText(ended, "event"), "ended");
        EXPECT_EQ(jsonText(ended, "id"), jsonText(started, "id"));
        EXPECT_EQ(jsonText(ended, "outcome"), row.outcome);
        EXPECT_EQ(jsonText(ended, "message"), row.message);
        EXPECT_EQ(jsonText(ended, "detail"), row.detail ? row.detail : "null");
        EXPECT_EQ(jsonText(ended, "version_after"), row.versionAfter ? row.versionAfter : "null");
        EXPECT_GT(json_object_get_int_member(ended, "duration_ms"), 0);
    }
}

// With no system bus, or one that answers its handshake and then nothing, and a state folder
// that cannot be made, the job runs and ends as it always did; one line on standard error
// says each of the two.
TEST(FlashGuard, WithoutBusOrRecordTheJobIsUnchanged) {
    for (const BusWithoutLock& row : busesWithoutLock()) {
        SCOPED_TRACE(row.reason);
        FlashWorld w("--fw 1.4.0 --kernel A", row.mode);
        ASSERT_TRUE(w.ready());
        ASSERT_TRUE(w.kernel.fault(w.qm7, "write-fail 17"));
        TempDir tmp;
        std::ofstream(tmp.file("state")) << "a file where the state folder should be";
        ScopedEnv state("XDG_STATE_HOME", tmp.file("state"));
        FWUpdater u;
        testing::internal::CaptureStderr();
        bool clean = runFlashSession(u, w, [&](FlashSession& s) {
            ASSERT_TRUE(s.waitStatus(kBase)) << s.status();
            controlLogClear();
            s.command("flsh");
            ASSERT_TRUE(s.waitStatus(kFailed)) << s.status();
            EXPECT_TRUE(w.kernel.unplug(w.qm7));
            ASSERT_TRUE(s.waitIdle());
            EXPECT_EQ(textsOf(s.statusControl()),
                      (std::vector<std::string>{kBase + " - writing", kBase, kFailed, kNoDevice,
                                                kBase, ""}));
        });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(clean);
        EXPECT_EQ(u.lastFlashOutcome(), FWFlashOutcome::writeFailed);
        auto count = [&err](const std::string& text) {
            size_t n = 0;
            for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count("Updating without a sleep inhibitor lock: no system bus at " +
                        w.bus.address() + row.reason),
                  1u)
            << err;
        EXPECT_EQ(count("Update record not written: cannot create " + tmp.file("state") +
                        "/vesk-qm7: "),
                  2u)
            << err;
        EXPECT_FALSE(w.bus.hungUpOnClient()) << "the lock waited out the bus's silence";
    }
}
