#ifndef COMMAND_RUN_H
#define COMMAND_RUN_H

// Runs vesk-qm7-update in the test's own process: the command on the main thread (its loop
// is the toolkit's), a script on a thread of its own that watches what the command writes
// to standard error and plays the user (unplug, plug back). Standard output and error go to
// files and standard input is /dev/null, so never a terminal; or all three are one
// pseudo-terminal, whose screen err() then shows and which answer() types into.

#include <json-glib/json-glib.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FWUpdater.h"
#include "temp_dir.h"

class CommandRun {
public:
    struct Result {
        int code = -1;
        std::string out;
        std::string err;
        bool forced = false;    // the watchdog had to end a job the script left running
    };

    // `onStuck` ends a job left running (unplugs the unit); called at most once.
    static Result run(const std::vector<std::string>& args,
                      const std::function<void(CommandRun&)>& script = nullptr,
                      const std::function<void()>& onStuck = nullptr, bool terminal = false);

    // Script thread: polls standard error until it holds `text`.
    bool waitErr(const std::string& text, int ms = 30000);
    std::string err() const;
    // On a terminal: types `line` and Enter.
    void answer(const std::string& line);

private:
    TempDir mDir;
    int mMaster = -1;
    mutable std::mutex mScreenLock;
    std::string mScreen;
};

// The --json document of a run, parsed; null (and a test failure) when it is not exactly
// one JSON object.
class JsonDocument {
public:
    explicit JsonDocument(const std::string& text);
    ~JsonDocument();
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;
    JsonObject* root() const { return mRoot; }
    std::string text(const char* name) const;   // "null", "(missing)" as jsonText has them
    int64_t integer(const char* name) const;

private:
    JsonParser* mParser;
    JsonObject* mRoot = nullptr;
};

#endif
