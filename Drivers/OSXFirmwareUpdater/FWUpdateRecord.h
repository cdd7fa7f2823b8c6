#ifndef FWUPDATERECORD_H
#define FWUPDATERECORD_H

// The record of every update, kept in $XDG_STATE_HOME/vesk-qm7/updates.jsonl: a "started"
// line when a flash job starts and an "ended" line, with the same id, when it ends. A
// "started" without its "ended" tells of a job cut short. Writing the record never changes
// the job: a failure is one developer line on standard error.

#include <cstdint>
#include <string>

#include "FWFlashOutcome.h"

// What the "started" line tells. Without a device its fields are null.
struct FWUpdateStart {
    bool hasDevice = false;
    uint32_t entryId = 0;
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    std::string versionBefore;   // as the window shows it: "1.4.0 (kA)"
    std::string imageVersion;    // "1.4.1 (kA)"; empty (null) without an image
    std::string imageSha256;     // hex digest of the shipped image file; empty (null) unread
};

// What the "ended" line tells; an empty detail or version is null there.
struct FWUpdateEnd {
    FWFlashOutcome outcome = FWFlashOutcome::noDevice;
    std::string message;
    std::string detail;
    std::string versionAfter;
    int64_t durationMs = 0;
};

// One job's lines. The job notes what it showed and found as it goes; ended() writes them.
class FWUpdateRecord {
public:
    static std::string path();

    // Writes the "started" line under a new id, starts the job's clock, forgets the notes.
    void started(const FWUpdateStart& start);
    // The outcome message: the first one the job shows is the most telling (the kernel-tag
    // refusal comes before the generic failure).
    void noteMessage(const char* text);
    // The detail line of the last failure, such as "Write failed at address 0x0440.".
    void noteDetail(const char* text);
    // The device's version text read after the replug.
    void noteVersionAfter(const char* text);
    // Writes the "ended" line; a detail or version not noted is null. Returns what it told.
    FWUpdateEnd ended(FWFlashOutcome outcome);

    const std::string& id() const { return mId; }

private:
    std::string mId;
    int64_t mStartedUs = 0;
    std::string mMessage;
    std::string mDetail;
    std::string mVersionAfter;
    bool mHasMessage = false;
    bool mHasDetail = false;
    bool mHasVersionAfter = false;
};

#endif
