/*
 * Writes two JSON lines to the updates file for each flash job: "started" and then "ended", joined
 * by one random id. started() sets the id and the monotonic start time and clears earlier notes.
 * The note methods gather text while the job runs. ended() turns the notes into the FWUpdateEnd it
 * returns and logs the same values. ended() depends on started() having run first.
 */
#include "FWUpdateRecord.h"

#include <cstdio>

#include "FWUpdater.h"
#include "nvstatelog.h"

namespace {

// Each line holds the event, the job id and the UTC time in ISO 8601. The caller owns the object,
// and append() releases it.
JsonObject* newEvent(const char* event, const std::string& id) {
    JsonObject* line = json_object_new();
    json_object_set_string_member(line, "event", event);
    json_object_set_string_member(line, "id", id.c_str());
    GDateTime* now = g_date_time_new_now_utc();
    gchar* time = g_date_time_format_iso8601(now);
    json_object_set_string_member(line, "time", time);
    g_free(time);
    g_date_time_unref(now);
    return line;
}

const char* textOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

void setTextOrNull(JsonObject* line, const char* name, const char* text) {
    if (text)
        json_object_set_string_member(line, name, text);
    else
        json_object_set_null_member(line, name);
}

// Each line is on the disk before the job goes on: a "started" without its "ended" must
// survive the power cut it tells of.
void append(JsonObject* line) {
    std::string error;
    if (!NVStateLogAppend(FWUpdateRecord::path(), line, &error, true)) {
        // A failed append is only logged, so the job goes on without that line.
        fprintf(stderr, "Update record not written: %s\n", error.c_str());
        fflush(stderr);
    }
    json_object_unref(line);
}

}  // namespace

std::string FWUpdateRecord::path() { return NVStateFilePath("vesk-qm7", "updates.jsonl"); }

void FWUpdateRecord::started(const FWUpdateStart& start) {
    gchar* id = g_uuid_string_random();
    mId = id;
    g_free(id);
    mStartedUs = g_get_monotonic_time();
    // Clears the previous job's notes so none of them reaches this job's end.
    mHasMessage = mHasDetail = mHasVersionAfter = false;

    JsonObject* line = newEvent("started", mId);
    if (start.hasDevice) {
        json_object_set_int_member(line, "entry_id", start.entryId);
        json_object_set_int_member(line, "vendor_id", start.vendorId);
        json_object_set_int_member(line, "product_id", start.productId);
        json_object_set_string_member(line, "version_before", start.versionBefore.c_str());
    } else {
        // Without a device the four keys are still written as null, so every started line has the
        // same keys.
        for (const char* name : {"entry_id", "vendor_id", "product_id", "version_before"})
            json_object_set_null_member(line, name);
    }
    setTextOrNull(line, "image_version", textOrNull(start.imageVersion));
    setTextOrNull(line, "image_sha256", textOrNull(start.imageSha256));
    append(line);
}

void FWUpdateRecord::noteMessage(const char* text) {
    // Only the first message is kept; for detail and version_after the latest note wins.
    if (!mHasMessage) {
        mMessage = text;
        mHasMessage = true;
    }
}

void FWUpdateRecord::noteDetail(const char* text) {
    mDetail = text;
    mHasDetail = true;
}

void FWUpdateRecord::noteVersionAfter(const char* text) {
    mVersionAfter = text;
    mHasVersionAfter = true;
}

FWUpdateEnd FWUpdateRecord::ended(FWFlashOutcome outcome) {
    FWUpdateEnd end;
    end.outcome = outcome;
    end.message = mHasMessage ? mMessage : "";
    end.detail = mHasDetail ? mDetail : "";
    end.versionAfter = mHasVersionAfter ? mVersionAfter : "";
    // Converts microseconds to milliseconds: 2,500,000 µs gives 2500.
    end.durationMs = (g_get_monotonic_time() - mStartedUs) / 1000;
    JsonObject* line = newEvent("ended", mId);
    json_object_set_string_member(line, "outcome", FWOutcomeName(outcome));
    // message is always a string, "" when none was noted, while detail and version_after become
    // null.
    json_object_set_string_member(line, "message", end.message.c_str());
    setTextOrNull(line, "detail", mHasDetail ? mDetail.c_str() : nullptr);
    setTextOrNull(line, "version_after", mHasVersionAfter ? mVersionAfter.c_str() : nullptr);
    json_object_set_int_member(line, "duration_ms", end.durationMs);
    append(line);
    return end;
}
