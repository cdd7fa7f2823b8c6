/*
 * Reads back the update record, one JSON object per line, as one entry per job. FWReadHistory
 * pairs each id's "started" and "ended" lines in a Job and merges each pair into an entry with
 * fixed members. Entries are stored in reverse order of each id's first line. Parsed objects
 * belong to the Job slots until merged. Merged entries belong to FWHistory, which unrefs them when
 * destroyed, so FWRunHistory adds a reference before putting each into its array.
 */
#include "FWUpdateHistory.h"

#include "FWCommands.h"
#include "FWUpdateRecord.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

namespace {

// The members of a job's two lines that tell its story, in the order they are shown.
const char* const kStartedMembers[] = {"id", "time", "entry_id", "vendor_id", "product_id",
                                       "version_before", "image_version", "image_sha256"};
const char* const kEndedMembers[] = {"outcome", "message", "detail", "version_after",
                                     "duration_ms"};

// Returns a new reference, or nullptr when the text is not JSON or its root is not an object, such
// as an array or an empty line. The parser is freed either way.
JsonObject* parseLine(const std::string& line) {
    JsonParser* parser = json_parser_new();
    JsonObject* object = nullptr;
    if (json_parser_load_from_data(parser, line.c_str(), gssize(line.size()), nullptr)) {
        JsonNode* root = json_parser_get_root(parser);
        if (root && JSON_NODE_HOLDS_OBJECT(root))
            object = json_object_ref(json_node_get_object(root));
    }
    g_object_unref(parser);
    return object;
}

// Returns empty for a null object, a missing member or a non-string value, so callers treat all
// three alike.
std::string textMember(JsonObject* object, const char* name) {
    JsonNode* node = object ? json_object_get_member(object, name) : nullptr;
    if (!node || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING)
        return std::string();
    return json_node_get_string(node);
}

// A member missing from the source becomes JSON null, as do all of them when from is null, so
// every entry has the same members. Nodes are copied because the sources are unreffed after
// merging.
void copyMembers(JsonObject* to, JsonObject* from, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        JsonNode* node = from ? json_object_get_member(from, names[i]) : nullptr;
        json_object_set_member(to, names[i],
                               node ? json_node_copy(node) : json_node_new(JSON_NODE_NULL));
    }
}

struct Job {
    JsonObject* started = nullptr;
    JsonObject* ended = nullptr;
};

JsonObject* merge(const Job& job) {
    JsonObject* entry = json_object_new();
    // With no "started" line, the started members come from the "ended" line instead.
    copyMembers(entry, job.started ? job.started : job.ended, kStartedMembers,
                G_N_ELEMENTS(kStartedMembers));
    copyMembers(entry, job.ended, kEndedMembers, G_N_ELEMENTS(kEndedMembers));
    if (!job.ended)
        json_object_set_string_member(entry, "outcome", "interrupted");
    return entry;
}

}  // namespace

FWHistory::~FWHistory() {
    for (JsonObject* job : jobs)
        json_object_unref(job);
}

void FWReadHistory(const std::string& path, FWHistory& history) {
    std::ifstream in(path);
    // A missing file (ENOENT) leaves an empty history and no error.
    if (!in) {
        if (errno != ENOENT) {
            history.permissionRefused = errno == EACCES;
            history.error = "cannot read " + path + ": " + strerror(errno);
        }
        return;
    }
    std::vector<Job> jobs;
    std::map<std::string, size_t> byId;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        JsonObject* object = parseLine(line);
        const std::string event = textMember(object, "event");
        const std::string id = textMember(object, "id");
        // A line is skipped when it is not a JSON object, has no string id, or holds another
        // event. Numbers are 1-based.
        if (!object || id.empty() || (event != "started" && event != "ended")) {
            history.skippedLines.push_back(number);
            if (object)
                json_object_unref(object);
            continue;
        }
        auto found = byId.find(id);
        if (found == byId.end()) {
            found = byId.emplace(id, jobs.size()).first;
            jobs.emplace_back();
        }
        JsonObject*& slot = event == "started" ? jobs[found->second].started
                                               : jobs[found->second].ended;
        if (slot)
            json_object_unref(slot);   // a repeated line: the later one counts
        slot = object;
    }
    // Example: the lines "started A", "started B", "ended A" give jobs A then B. Reversed, B comes
    // first as interrupted, then A with its outcome.
    for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) {
        history.jobs.push_back(merge(*job));
        if (job->started)
            json_object_unref(job->started);
        if (job->ended)
            json_object_unref(job->ended);
    }
}

namespace {

// Absent or JSON null members print "-". Non-string values, such as ids and durations, are read as
// integers.
std::string member(JsonObject* job, const char* name) {
    JsonNode* node = json_object_get_member(job, name);
    if (!node || !JSON_NODE_HOLDS_VALUE(node))
        return "-";
    if (json_node_get_value_type(node) == G_TYPE_STRING)
        return json_node_get_string(node);
    return std::to_string(json_node_get_int(node));
}

// Line breaks and runs of blanks become one blank: one job, one line.
std::string oneLine(const std::string& text) {
    std::string line;
    // Example: "a\r\n  b" becomes "a b". A leading run also becomes a single blank.
    for (char c : text) {
        const bool blank = c == '\r' || c == '\n' || c == ' ';
        if (!blank || line.empty() || line.back() != ' ')
            line += blank ? ' ' : c;
    }
    return line;
}

}  // namespace

int FWRunHistory(const FWCommandOutput& o) {
    const std::string path = FWUpdateRecord::path();
    FWHistory history;
    FWReadHistory(path, history);
    if (!history.error.empty())
        return o.fail(history.permissionRefused ? kExitPermission : kExitOther, history.error);
    for (int number : history.skippedLines)
        o.err("vesk-qm7-update: " + path + ": line " + std::to_string(number) +
              " is not a record line; skipped\n");
    JsonArray* jobs = json_array_new();
    for (JsonObject* job : history.jobs) {
        // The extra reference is needed because the array takes ownership while history still
        // unrefs its own copy on destruction.
        json_array_add_object_element(jobs, json_object_ref(job));
        if (!o.json())
            o.out(member(job, "time") + "  " + member(job, "outcome") + "  " +
                  member(job, "version_before") + " -> " + member(job, "version_after") + "  " +
                  oneLine(member(job, "message")) + "\n");
    }
    if (!o.json() && history.jobs.empty())
        o.out("No update recorded in " + path + ".\n");
    JsonObject* root = json_object_new();
    json_object_set_array_member(root, "updates", jobs);
    return o.document(root, kExitOk);
}
