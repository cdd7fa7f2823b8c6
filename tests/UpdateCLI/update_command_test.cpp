// vesk-qm7-update against nvkerneld's simulated QM7: what it lists and shows, a whole update
// with the replug played by the test, each way a flash ends with its exit code and outcome,
// the questions it never asks off a terminal, and the record read back.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "FWFlashPacing.h"
#include "command_run.h"
#include "flash_harness.h"
#include "flash_texts.h"
#include "json_lines.h"
#include "nvbundle.h"
#include "scoped_env.h"

namespace {

using Play = std::function<void(CommandRun&, FlashWorld&)>;

// The user answers the job's one request: unplug when it says so.
Play unplugAfter(const std::string& text) {
    return [text](CommandRun& c, FlashWorld& w) {
        ASSERT_TRUE(c.waitErr(text)) << c.err();
        EXPECT_TRUE(w.kernel.unplug(w.qm7));
    };
}

// Unplug and plug back when asked, then unplug under the outcome message.
Play replugThenUnplugAfter(const std::string& outcome) {
    return [outcome](CommandRun& c, FlashWorld& w) {
        ASSERT_TRUE(c.waitErr(kUnplug)) << c.err();
        EXPECT_TRUE(w.kernel.replug(w.qm7));
        ASSERT_TRUE(c.waitErr(outcome)) << c.err();
        EXPECT_TRUE(w.kernel.unplug(w.qm7));
    };
}

CommandRun::Result runIn(FlashWorld& w, const std::vector<std::string>& args, const Play& play = nullptr) {
    std::function<void(CommandRun&)> script;
    if (play)
        script = [&](CommandRun& c) { play(c, w); };
    return CommandRun::run(args, script, [&] { w.kernel.unplug(w.qm7); });
}

// A copy of the updater's bundle whose image differs from the digest recorded for it.
class AlteredBundle {
public:
    AlteredBundle() {
        std::system(("cp -r '" UPDATER_BUNDLE_DIR "' '" + mDir.file("bundle") + "'").c_str());
        std::fstream image(mDir.file("bundle/Resources/tz_qm7_v141.bin"),
                           std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(100);
        image.put('\x5a');
        NVBundleSetMainBundlePath(mDir.file("bundle"));
    }
    ~AlteredBundle() { NVBundleSetMainBundlePath(UPDATER_BUNDLE_DIR); }

private:
    TempDir mDir;
};

}  // namespace

// Every way an update ends: its exit code, the one JSON document with the outcome the
// record keeps, and the record's two lines.
TEST(UpdateCommand, EachOutcomeWithItsExitCode) {
    struct Row {
        const char* name;
        const char* kernel;
        const char* fault;
        bool alteredImage;
        Play play;
        int code;
        const char* outcome;
        const char* message;
        const char* detail;
        const char* versionAfter;
    };
    const Row rows[] = {
        {"success", "A", nullptr, false, replugThenUnplugAfter(kSuccess), 0, "success",
         kSuccess.c_str(), "null", "1.4.1 (kA)"},
        {"write failure", "A", "write-fail 17", false, unplugAfter(kFailed), 74, "write-failed",
         kFailed.c_str(), "Write failed at address 0x0440.", "null"},
        {"verification failure", "A", "corrupt-read 95 3", false, unplugAfter(kFailed), 74,
         "write-failed", kFailed.c_str(), "Verify failed at address 0x17C0.", "null"},
        {"unit in use", "A", "prepare-refused", false, unplugAfter(kFailed), 75, "in-use",
         kFailed.c_str(),
         "The device is in use and cannot be updated.\r\n"
         "Close all other applications and retry the firmware update.",
         "null"},
        {"kernel tag differs", "B", nullptr, false, unplugAfter(kFailed), 70, "not-suitable",
         kNotSuitable.c_str(), "New version kernel: 65, Current: 66", "null"},
        {"image refused", "A", nullptr, true, unplugAfter(kFailed), 65, "no-device",
         kFailed.c_str(),
         "Firmware image refused: its SHA-256 differs from the one recorded at build time.",
         "null"},
        {"another version after the replug", "A", "version-after-replug 1.4.2", false,
         replugThenUnplugAfter(kVersionDiffers), 74, "version-mismatch", kVersionDiffers.c_str(),
         "null", "1.4.2 (kA)"},
        {"no return", "A", nullptr, false, unplugAfter(kUnplug), 76, "no-return",
         kNoReturn.c_str(), "null", "null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FlashWorld w(std::string("--fw 1.4.0 --kernel ") + row.kernel);
        ASSERT_TRUE(w.ready());
        if (row.fault) {
            ASSERT_TRUE(w.kernel.fault(w.qm7, row.fault)) << w.kernel.lastReply();
        }
        fwReplugWaits().comeBack = row.code == 76 ? 200 : 4000;
        std::unique_ptr<AlteredBundle> altered(row.alteredImage ? new AlteredBundle : nullptr);
        const CommandRun::Result r = runIn(w, {"update", "--yes", "--json"}, row.play);
        EXPECT_FALSE(r.forced) << r.err;
        EXPECT_EQ(r.code, row.code) << r.err;
        JsonDocument doc(r.out);
        EXPECT_EQ(doc.text("outcome"), row.outcome);
        EXPECT_EQ(doc.text("message"), row.message);
        EXPECT_EQ(doc.text("version_before"), std::string("1.4.0 (k") + row.kernel + ")");
        EXPECT_EQ(doc.text("version_after"), row.versionAfter);
        EXPECT_GT(doc.integer("duration_ms"), 0);
        EXPECT_EQ(doc.text("detail"), row.detail);

        JsonLines lines(w.recordPath());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(jsonText(lines[1], "outcome"), row.outcome);
        EXPECT_EQ(jsonText(lines[1], "message"), row.message);
    }
}

// The phases and the job's requests reach standard error one line each off a terminal; the
// result alone is on standard output.
TEST(UpdateCommand, ProgressOnStandardErrorResultOnStandardOutput) {
    FlashWorld w;
    ASSERT_TRUE(w.ready());
    const CommandRun::Result r = runIn(w, {"update", "--yes"}, replugThenUnplugAfter(kSuccess));
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string& line : {kBase, kBase + " - writing", kBase + " - verifying",
                                    kBase + " - commit", kUnplug, kSuccess})
        EXPECT_NE(("\n" + r.err).find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.err;
    EXPECT_EQ(r.err.find('\a'), std::string::npos) << "a bell off a terminal";
    EXPECT_EQ(r.err.find("\033["), std::string::npos) << "a redraw off a terminal";
    EXPECT_EQ(r.out, "success: " + kSuccess + "\nversion before: 1.4.0 (kA)\nversion after: 1.4.1 (kA)\n");
}

// Nothing is written and no question asked where nobody could answer it; a unit already on
// the image's version has nothing to do.
TEST(UpdateCommand, NothingWrittenWithoutConsentOrNeed) {
    struct Row {
        const char* name;
        const char* qm7;
        std::vector<std::string> args;
        int code;
        const char* outcome;   // or the error's message, in part
    } rows[] = {
        {"no --yes off a terminal", "--fw 1.4.0", {"update", "--json"}, 64, "--yes"},
        {"unit already updated", "--fw 1.4.1", {"update", "--yes", "--json"}, 0, "up-to-date"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FlashWorld w(row.qm7);
        ASSERT_TRUE(w.ready());
        DriverCallRecorder::clear();
        const CommandRun::Result r = runIn(w, row.args);
        EXPECT_EQ(r.code, row.code) << r.err;
        JsonDocument doc(r.out);
        if (row.code == 0) {
            EXPECT_EQ(doc.text("outcome"), row.outcome);
        } else if (JsonObject* error = doc.root() ? json_object_get_object_member(doc.root(), "error") : nullptr) {
            EXPECT_EQ(json_object_get_int_member(error, "code"), row.code);
            EXPECT_NE(jsonText(error, "message").find(row.outcome), std::string::npos);
        } else {
            ADD_FAILURE() << "no error member: " << r.out;
        }
        EXPECT_TRUE(DriverCallRecorder::pageRequests().empty());
        EXPECT_EQ(readFile(w.recordPath()), "");
        EXPECT_EQ(r.err.find("[y/N]"), std::string::npos) << r.err;
    }
}

// list shows every unit and what the image would do to it; status the one an update takes.
TEST(UpdateCommand, ListAndStatus) {
    FlashWorld w;
    ASSERT_TRUE(w.ready());
    const int second = w.kernel.plugQM7("--fw 1.4.1 --kernel A");
    ASSERT_GE(second, 0);
    const CommandRun::Result list = runIn(w, {"list", "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    JsonDocument doc(list.out);
    ASSERT_TRUE(doc.root());
    JsonArray* units = json_object_get_array_member(doc.root(), "units");
    ASSERT_EQ(json_array_get_length(units), 2u);
    struct Expect {
        int device;
        const char* version;
        bool changes;
        bool selected;
    } expect[] = {{w.qm7, "1.4.0 (kA)", true, true}, {second, "1.4.1 (kA)", false, false}};
    for (guint i = 0; i < 2; ++i) {
        JsonObject* unit = json_array_get_object_element(units, i);
        EXPECT_EQ(json_object_get_int_member(unit, "entry_id"), w.kernel.entryId(expect[i].device));
        EXPECT_EQ(jsonText(unit, "version"), expect[i].version);
        EXPECT_TRUE(json_object_get_boolean_member(unit, "image_suits"));
        EXPECT_EQ(bool(json_object_get_boolean_member(unit, "would_change")), expect[i].changes);
        EXPECT_EQ(bool(json_object_get_boolean_member(unit, "selected")), expect[i].selected);
    }

    const CommandRun::Result status = runIn(w, {"status", "--json"});
    ASSERT_EQ(status.code, 0) << status.err;
    JsonDocument st(status.out);
    ASSERT_TRUE(st.root());
    JsonObject* image = json_object_get_object_member(st.root(), "image");
    EXPECT_EQ(jsonText(image, "version"), "1.4.1 (kA)");
    EXPECT_EQ(jsonText(image, "sha256"), expectedImageDigest());
    EXPECT_EQ(json_object_get_int_member(json_object_get_object_member(st.root(), "unit"), "entry_id"),
              w.kernel.entryId(w.qm7));

    const CommandRun::Result text = runIn(w, {"list"});
    EXPECT_NE(text.out.find("firmware 1.4.0 (kA)  image would update it  (update takes this one)\n"),
              std::string::npos) << text.out;
}

// Without the driver service, or with a command line that makes no sense, the exit code
// says which; --json still prints exactly one document.
TEST(UpdateCommand, ErrorsAsExitCodesAndOneDocument) {
    FlashWorld w;
    ASSERT_TRUE(w.ready());
    w.kernel.stop();
    struct Row {
        std::vector<std::string> args;
        int code;
    } rows[] = {
        {{"list", "--json"}, 69},   {{"status", "--json"}, 69}, {{"update", "--yes", "--json"}, 69},
        {{"--json"}, 64},           {{"frobnicate", "--json"}, 64},
        {{"list", "--yes", "--json"}, 64}, {{"list", "status", "--json"}, 64},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        const CommandRun::Result r = runIn(w, row.args);
        EXPECT_EQ(r.code, row.code);
        JsonDocument doc(r.out);
        JsonObject* error = doc.root() ? json_object_get_object_member(doc.root(), "error") : nullptr;
        ASSERT_TRUE(error) << r.out;
        EXPECT_EQ(json_object_get_int_member(error, "code"), row.code);
        EXPECT_FALSE(jsonText(error, "message").empty());
    }
}

// history: newest first, a job without its end shown as interrupted, a broken line skipped
// with a word on standard error.
TEST(UpdateCommand, HistoryNewestFirstWithAnInterruptedJob) {
    FlashWorld w;
    ASSERT_TRUE(w.ready());
    std::system(("mkdir -p '" + w.recordPath().substr(0, w.recordPath().rfind('/')) + "'").c_str());
    writeFile(w.recordPath(),
              "{\"event\":\"started\",\"id\":\"a\",\"time\":\"t1\",\"version_before\":\"1.4.0 (kA)\"}\n"
              "{\"event\":\"ended\",\"id\":\"a\",\"time\":\"t2\",\"outcome\":\"success\",\"version_after\":\"1.4.1 (kA)\",\"message\":\"m\",\"detail\":null,\"duration_ms\":5}\n"
              "{\"event\":\"started\",\"id\":\"b\",\"time\":\"t3\",\"version_before\":\"1.4.1 (kA)\"}\n"
              "{\"event\":\"sta\n"
              "{\"event\":\"started\",\"id\":\"c\",\"time\":\"t4\",\"version_before\":\"1.4.1 (kA)\"}\n"
              "{\"event\":\"ended\",\"id\":\"c\",\"time\":\"t5\",\"outcome\":\"write-failed\",\"version_after\":null,\"message\":\"f\",\"detail\":\"Write failed at address 0x0440.\",\"duration_ms\":7}\n");
    const CommandRun::Result r = runIn(w, {"history", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("line 4 is not a record line; skipped"), std::string::npos) << r.err;
    JsonDocument doc(r.out);
    ASSERT_TRUE(doc.root());
    JsonArray* jobs = json_object_get_array_member(doc.root(), "updates");
    ASSERT_EQ(json_array_get_length(jobs), 3u);
    const char* expect[][3] = {{"c", "write-failed", "t4"}, {"b", "interrupted", "t3"}, {"a", "success", "t1"}};
    for (guint i = 0; i < 3; ++i) {
        JsonObject* job = json_array_get_object_element(jobs, i);
        EXPECT_EQ(jsonText(job, "id"), expect[i][0]);
        EXPECT_EQ(jsonText(job, "outcome"), expect[i][1]);
        EXPECT_EQ(jsonText(job, "time"), expect[i][2]);
    }
    const CommandRun::Result text = runIn(w, {"history"});
    EXPECT_EQ(text.out.substr(0, text.out.find('\n')), "t4  write-failed  1.4.1 (kA) -> -  f");
}

// Ctrl-C while the pages are written goes the way of closing the window: the unit is cut
// off under the job, which ends at its next request; the command reports that outcome and
// the record has both lines.
TEST(UpdateCommand, InterruptDuringTheWriteEndsTheJobAsClosingTheWindowDoes) {
    FlashWorld w;
    ASSERT_TRUE(w.ready());
    const CommandRun::Result r = runIn(w, {"update", "--yes", "--json"}, [](CommandRun& c, FlashWorld&) {
        ASSERT_TRUE(c.waitErr(kBase + " - writing")) << c.err();
        kill(getpid(), SIGINT);
    });
    EXPECT_FALSE(r.forced) << r.err;
    EXPECT_EQ(r.code, 74) << r.err;
    JsonDocument doc(r.out);
    EXPECT_EQ(doc.text("outcome"), "write-failed");
    JsonLines lines(w.recordPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(jsonText(lines[1], "outcome"), "write-failed");
}

// On a terminal: the question first, and only "y" writes; the progress redrawn in place,
// the bell rung once when the job asks for the unplug, colour unless NO_COLOR says no.
TEST(UpdateCommand, OnATerminal) {
    struct Row {
        const char* name;
        const char* answer;
        const char* noColour;   // NO_COLOR, or null for unset
        int code;
    } rows[] = {
        {"answered no", "n", nullptr, 70},
        {"answered yes", "y", nullptr, 74},
        {"answered yes, NO_COLOR", "yes", "1", 74},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FlashWorld w;
        ASSERT_TRUE(w.ready());
        ASSERT_TRUE(w.kernel.fault(w.qm7, "write-fail 40"));
        ScopedEnv noColour("NO_COLOR", row.noColour);
        DriverCallRecorder::clear();
        const CommandRun::Result r = CommandRun::run(
            {"update"},
            [&](CommandRun& c) {
                ASSERT_TRUE(c.waitErr("[y/N] ")) << c.err();
                c.answer(row.answer);
                if (row.code == 70)
                    return;
                ASSERT_TRUE(c.waitErr(kFailed)) << c.err();
                EXPECT_TRUE(w.kernel.unplug(w.qm7));
            },
            [&] { w.kernel.unplug(w.qm7); }, true);
        EXPECT_FALSE(r.forced);
        EXPECT_EQ(r.code, row.code) << r.err;
        const bool wrote = row.code != 70;
        EXPECT_EQ(DriverCallRecorder::pageRequests().empty(), !wrote);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\a'), wrote ? 1 : 0) << r.err;
        EXPECT_EQ(r.err.find("\r\033[K" + kBase + " - writing [") != std::string::npos, wrote) << r.err;
        EXPECT_EQ(r.err.find("\033[31mwrite-failed\033[0m: ") != std::string::npos,
                  wrote && !row.noColour) << r.err;
        if (row.noColour) {
            EXPECT_EQ(r.err.find("\033[3"), std::string::npos) << r.err;
        }
    }
}
