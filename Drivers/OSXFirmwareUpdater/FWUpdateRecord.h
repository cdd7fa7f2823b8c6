#ifndef FWUPDATERECORD_H
#define FWUPDATERECORD_H

// The record of every update, kept in $XDG_STATE_HOME/vesk-qm7/updates.jsonl: a "started"
// line when a flash job starts and an "ended" line, with the same id, when it ends. A
// "started" without its "ended" tells of a job cut short. Writing the record never changes
// the job: a failure is one developer line on standard error.

#include <cstdint>
#include <string>

// How a job ended, one per row of the flash procedure's failure table.
enum class FWOutcome { Success, VersionMismatch, NotSuitable, InUse, WriteFailed, NoReturn, NoDevice };

// The outcome's name in the record: "success", "version-mismatch", …
const char* FWOutcomeName(FWOutcome outcome);

struct FWUpdateStart {
    uint32_t entryId = 0;
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    std::string versionBefore;   // as the window shows it: "1.4.0 (kA)"
    std::string imageVersion;    // "1.4.1 (kA)"
    std::string imageSha256;     // hex digest of the shipped image file
};

class FWUpdateRecord {
public:
    static std::string path();

    // Writes the "started" line under a new id and starts the job's clock.
    void started(const FWUpdateStart& start);
    // Writes the "ended" line. detail and versionAfter may be null (null in the record).
    void ended(FWOutcome outcome, const std::string& message, const char* detail,
               const char* versionAfter);

    const std::string& id() const { return mId; }

private:
    std::string mId;
    int64_t mStartedUs = 0;
};

#endif
