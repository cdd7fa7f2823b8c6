/*
 * Checks the record that FWUpdateRecord appends for each flash job: started() writes one JSON line
 * from an FWUpdateStart, and the note calls gather what ended() then writes as a second line under
 * the same id. The file is vesk-qm7/updates.jsonl below XDG_STATE_HOME, or below HOME/.local/state
 * when that variable is unset. Each test points the environment at a fresh temporary folder. It
 * then reads the lines back with JsonLines and compares member names, types and values.
 */
#include "FWUpdateRecord.h"

#include "FWUpdater.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "json_lines.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

// Sorted so that comparing with the field lists below does not depend on the order in which the
// record writes its members.
std::vector<std::string> memberNames(JsonObject* line) {
    std::vector<std::string> names;
    GList* list = json_object_get_members(line);
    for (GList* l = list; l; l = l->next)
        names.push_back(static_cast<const char*>(l->data));
    // Only the list is freed; the name strings stay owned by the JSON object.
    g_list_free(list);
    std::sort(names.begin(), names.end());
    return names;
}

// ISO 8601 in UTC: parses, and says Z.
bool isUtcTime(const std::string& text) {
    GDateTime* time = g_date_time_new_from_iso8601(text.c_str(), nullptr);
    // A zero offset also parses from "+00:00", so the trailing Z is checked as well; text.back()
    // runs only after a successful parse, so an empty text never reaches it.
    bool utc = time && g_date_time_get_utc_offset(time) == 0 && text.back() == 'Z';
    if (time)
        g_date_time_unref(time);
    return utc;
}

FWUpdateStart qm7Start() {
    FWUpdateStart start;
    start.hasDevice = true;
    start.entryId = 4242;
    start.vendorId = 0x1a2b;
    start.productId = 0x0007;
    start.versionBefore = "1.4.0 (kA)";
    start.imageVersion = "1.4.1 (kA)";
    // 64 characters, the length of a SHA-256 written in hex.
    start.imageSha256 = std::string(64, 'e');
    return start;
}

// One row per outcome: the outcome name the ended line must carry, the message and detail to note,
// and the version after. A null pointer means nothing is noted, and that field must then read back
// as "null".
TEST(FWUpdateRecord, StartedAndEndedLinesForEachOutcome) {
    const struct {
        FWFlashOutcome outcome;
        const char* name;
        const char* message;
        const char* detail;
        const char* versionAfter;
    } rows[] = {
        {FWFlashOutcome::success, "success", "Update to version 1.4.1 successful. Unplug the device now.",
         nullptr, "1.4.1 (kA)"},
        {FWFlashOutcome::versionMismatch, "version-mismatch", "Update failed. Unplug the device now.",
         nullptr, "1.4.0 (kA)"},
        {FWFlashOutcome::notSuitable, "not-suitable",
         "This update is not suitable for your device.\nPlease contact your manufacturer.",
         "New version kernel: 65, Current: 66", nullptr},
        {FWFlashOutcome::inUse, "in-use", "Failed updating firmware. Unplug the device now.",
         "The device is in use and cannot be updated.\r\nClose all other applications and "
         "retry the firmware update.",
         nullptr},
        {FWFlashOutcome::writeFailed, "write-failed", "Failed updating firmware. Unplug the device now.",
         "Write failed at address 0x0440.", nullptr},
        {FWFlashOutcome::noReturn, "no-return",
         "Failed verifying firmware update.\r\nUnplug the device and retry.", nullptr, nullptr},
        {FWFlashOutcome::noDevice, "no-device", "Failed updating firmware. Unplug the device now.",
         nullptr, nullptr},
        // No image (or one that fails its check) shares the row of no device.
        {FWFlashOutcome::noImage, "no-device", "Failed updating firmware. Unplug the device now.",
         "Firmware image refused: its SHA-256 differs from the one recorded at build time.",
         nullptr},
    };
    // Both lists are in sorted order to match memberNames, so any field the record adds or drops
    // fails the row.
    const std::vector<std::string> startedFields = {
        "entry_id", "event", "id", "image_sha256", "image_version", "product_id", "time",
        "vendor_id", "version_before"};
    const std::vector<std::string> endedFields = {
        "detail", "duration_ms", "event", "id", "message", "outcome", "time", "version_after"};

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh state folder for each row, so the file holds just this row's two lines.
        TempDir tmp;
        ScopedEnv state("XDG_STATE_HOME", tmp.path().c_str());
        FWUpdateRecord record;
        record.started(qm7Start());
        record.noteMessage(row.message);
        // The expected message is the first one noted, so this later one must not replace it.
        record.noteMessage("Failed updating firmware. Unplug the device now.");   // shown later
        if (row.detail) {
            // Details work the other way: the last one noted is expected, so this earlier one must
            // be replaced.
            record.noteDetail("an earlier detail");
            record.noteDetail(row.detail);
        }
        if (row.versionAfter)
            record.noteVersionAfter(row.versionAfter);
        record.ended(row.outcome);

        JsonLines lines(tmp.path() + "/vesk-qm7/updates.jsonl");
        ASSERT_EQ(lines.size(), 2u);
        JsonObject* started = lines[0];
        EXPECT_EQ(memberNames(started), startedFields);
        EXPECT_EQ(jsonText(started, "event"), "started");
        // The shared id is what pairs the started line with the ended one.
        EXPECT_EQ(jsonText(started, "id"), record.id());
        EXPECT_TRUE(isUtcTime(jsonText(started, "time"))) << jsonText(started, "time");
        for (const char* number : {"entry_id", "vendor_id", "product_id"})
            EXPECT_TRUE(jsonIsInteger(started, number)) << number;
        EXPECT_EQ(json_object_get_int_member(started, "entry_id"), 4242);
        EXPECT_EQ(json_object_get_int_member(started, "vendor_id"), 0x1a2b);
        EXPECT_EQ(json_object_get_int_member(started, "product_id"), 7);
        EXPECT_EQ(jsonText(started, "version_before"), "1.4.0 (kA)");
        EXPECT_EQ(jsonText(started, "image_version"), "1.4.1 (kA)");
        EXPECT_EQ(jsonText(started, "image_sha256"), std::string(64, 'e'));

        JsonObject* ended = lines[1];
        EXPECT_EQ(memberNames(ended), endedFields);
        EXPECT_EQ(jsonText(ended, "event"), "ended");
        EXPECT_EQ(jsonText(ended, "id"), record.id());
        EXPECT_TRUE(isUtcTime(jsonText(ended, "time"))) << jsonText(ended, "time");
        EXPECT_EQ(jsonText(ended, "outcome"), row.name);
        EXPECT_EQ(jsonText(ended, "message"), row.message);
        EXPECT_EQ(jsonText(ended, "detail"), row.detail ? row.detail : "null");
        EXPECT_EQ(jsonText(ended, "version_after"), row.versionAfter ? row.versionAfter : "null");
        EXPECT_TRUE(jsonIsInteger(ended, "duration_ms"));
        // Zero is accepted, since ended() may follow started() within the same millisecond.
        EXPECT_GE(json_object_get_int_member(ended, "duration_ms"), 0);
    }
}

TEST(FWUpdateRecord, JobsAppendUnderTheirOwnIds) {
    TempDir tmp;
    // With XDG_STATE_HOME unset, the record falls back to HOME/.local/state, which the path check
    // below confirms.
    ScopedEnv state("XDG_STATE_HOME", nullptr);
    ScopedEnv home("HOME", tmp.path().c_str());
    FWUpdateRecord first, second;
    first.started(qm7Start());
    first.noteDetail("Write failed at address 0x0440.");
    first.ended(FWFlashOutcome::writeFailed);
    // The second job reuses the same start, and its lines must follow the first job's in the same
    // file rather than replace them.
    second.started(qm7Start());
    second.ended(FWFlashOutcome::success);

    EXPECT_EQ(FWUpdateRecord::path(), tmp.path() + "/.local/state/vesk-qm7/updates.jsonl");
    JsonLines lines(FWUpdateRecord::path());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(first.id(), second.id());
    const std::string expected[][2] = {
        {"started", first.id()}, {"ended", first.id()}, {"started", second.id()}, {"ended", second.id()}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(jsonText(lines[i], "event"), expected[i][0]) << i;
        EXPECT_EQ(jsonText(lines[i], "id"), expected[i][1]) << i;
    }
    // A new job starts without the notes of the last one.
    EXPECT_EQ(jsonText(lines[3], "detail"), "null");
}

TEST(FWUpdateRecord, WithoutADeviceItsFieldsAreNull) {
    TempDir tmp;
    ScopedEnv state("XDG_STATE_HOME", tmp.path().c_str());
    FWUpdateStart start = qm7Start();
    // Without a device, the four device fields are written as null, while the image version is
    // still recorded.
    start.hasDevice = false;
    FWUpdateRecord record;
    record.started(start);
    JsonLines lines(FWUpdateRecord::path());
    ASSERT_EQ(lines.size(), 1u);
    for (const char* name : {"entry_id", "vendor_id", "product_id", "version_before"})
        EXPECT_EQ(jsonText(lines[0], name), "null") << name;
    EXPECT_EQ(jsonText(lines[0], "image_version"), "1.4.1 (kA)");
}

TEST(FWUpdateRecord, UnwritableRecordIsOneDeveloperLineEach) {
    TempDir tmp;
    const std::string notAFolder = tmp.path() + "/state";
    // A plain file where the state folder should be makes creating vesk-qm7 below it fail.
    std::ofstream(notAFolder) << "a file where the state folder should be";
    ScopedEnv state("XDG_STATE_HOME", notAFolder.c_str());

    testing::internal::CaptureStderr();
    FWUpdateRecord record;
    record.started(qm7Start());
    record.ended(FWFlashOutcome::success);
    const std::string err = testing::internal::GetCapturedStderr();

    // Only the start of the line is checked; the text after the colon is left unchecked.
    const std::string line = "Update record not written: cannot create " + notAFolder + "/vesk-qm7: ";
    size_t first = err.find(line);
    ASSERT_NE(first, std::string::npos) << err;
    // Searching again past the first match finds a second copy, because started() and ended() each
    // report the failure once; the newline count rules out any further line.
    EXPECT_NE(err.find(line, first + 1), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

}  // namespace
