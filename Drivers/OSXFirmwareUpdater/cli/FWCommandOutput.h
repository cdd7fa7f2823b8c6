#ifndef FWCOMMANDOUTPUT_H
#define FWCOMMANDOUTPUT_H

// Where the command's words go: results on standard output (text, or with --json exactly
// one JSON document, errors included), progress and questions on standard error. Colour
// only on a terminal and never with NO_COLOR set.

#include <json-glib/json-glib.h>

#include <string>

#include "FWFlashOutcome.h"

// Exit codes of the command (sysexits.h values).
enum FWExitCode : int {
    kExitOk = 0,            // success, or nothing to do
    kExitUsage = 64,        // the command line, or an update without --yes off a terminal
    kExitImageRefused = 65, // the image does not match its recorded digest
    kExitNoUnit = 69,       // no unit, or no driver service
    kExitOther = 70,        // anything else
    kExitWriteFailed = 74,  // a write or a verification failed
    kExitTryLater = 75,     // the unit is in use, or the battery is too low
    kExitNoReturn = 76,     // the unit did not come back after the replug
    kExitPermission = 77,   // permission refused
};

// Only success is 0: every other outcome leaves the unit without the image.
FWExitCode FWExitCodeFor(FWFlashOutcome outcome);

// The command's three descriptors.
struct FWCommandIO {
    int in = 0;
    int out = 1;
    int err = 2;
};

class FWCommandOutput {
public:
    FWCommandOutput(const FWCommandIO& io, bool json);

    const FWCommandIO& io() const { return mIO; }
    bool json() const { return mJson; }
    bool inIsTerminal() const;
    bool errIsTerminal() const;
    // Colour for what goes to `fd`: a terminal, and NO_COLOR unset or empty.
    bool colour(int fd) const;

    void out(const std::string& text) const { write(mIO.out, text); }
    void err(const std::string& text) const { write(mIO.err, text); }

    // Prints the document (with --json) and drops it; returns `code`.
    int document(JsonObject* root, int code) const;
    // A failure: {"error": {"code": …, "message": …}} with --json, else one line on standard
    // error. Returns `code`.
    int fail(int code, const std::string& message) const;

    static void write(int fd, const std::string& text);

private:
    FWCommandIO mIO;
    bool mJson;
};

// JSON helpers: a text member that is null when empty.
void FWJsonSetTextOrNull(JsonObject* object, const char* name, const std::string& text);

#endif
