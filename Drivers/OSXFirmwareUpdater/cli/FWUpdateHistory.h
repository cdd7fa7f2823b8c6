#ifndef FWUPDATEHISTORY_H
#define FWUPDATEHISTORY_H

// The update record read back: one entry per job, newest first. A job whose "started" line
// has no "ended" line was cut short and shows as "interrupted".

#include <json-glib/json-glib.h>

#include <string>
#include <vector>

struct FWHistory {
    std::vector<JsonObject*> jobs;    // newest first; owned
    std::vector<int> skippedLines;    // 1-based numbers of lines that do not parse
    std::string error;                // set when the file exists but cannot be read
    bool permissionRefused = false;
    FWHistory() = default;
    ~FWHistory();
    FWHistory(const FWHistory&) = delete;
    FWHistory& operator=(const FWHistory&) = delete;
};

// Reads `path`; a missing file is an empty history.
void FWReadHistory(const std::string& path, FWHistory& history);

#endif
