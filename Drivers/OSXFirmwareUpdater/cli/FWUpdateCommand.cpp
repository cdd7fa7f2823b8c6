#include "FWUpdateCommand.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "FWCommandLine.h"
#include "FWTerminalFace.h"
#include "FWUnitScan.h"
#include "FWUpdateHistory.h"
#include "FWUpdater.h"
#include "FWWorkerThread.h"

namespace {

const char kCommandFlash[] = "flsh";
const double kTickSeconds = 0.02;
const int kTakeTicks = 500;   // 10 s for the updater to take the unit and offer Update

std::string hex4(unsigned value) {
    char text[8];
    snprintf(text, sizeof text, "0x%04x", value & 0xFFFF);
    return text;
}

std::string painted(const FWCommandOutput& o, const std::string& text, bool good) {
    if (!o.colour(o.io().out))
        return text;
    return std::string(good ? "\033[32m" : "\033[31m") + text + "\033[0m";
}

// A failure of a scan that found no unit: what stands behind it.
int noUnit(const FWCommandOutput& o, const FWScan& scan) {
    switch (scan.service) {
    case FWServiceState::refused:
        return o.fail(kExitPermission, "permission refused on the driver service at " + scan.root);
    case FWServiceState::notServed:
        return o.fail(kExitNoUnit, "no driver service at " + scan.root + " (is nvkerneld running?)");
    case FWServiceState::served:
        break;
    }
    return o.fail(kExitNoUnit, "no VESK:QM7 unit is connected");
}

JsonObject* unitJson(const FWUnit& unit) {
    JsonObject* object = json_object_new();
    json_object_set_int_member(object, "entry_id", unit.entryId);
    json_object_set_int_member(object, "vendor_id", unit.vendorId);
    json_object_set_int_member(object, "product_id", unit.productId);
    FWJsonSetTextOrNull(object, "version", unit.version);
    json_object_set_boolean_member(object, "image_suits", unit.imageSuits);
    json_object_set_boolean_member(object, "would_change", unit.imageChanges);
    json_object_set_boolean_member(object, "selected", unit.selected);
    return object;
}

std::string unitLine(const FWUnit& unit) {
    std::string line = "entry " + std::to_string(unit.entryId) + "  vendor " +
                       hex4(unit.vendorId) + "  product " + hex4(unit.productId) + "  firmware " +
                       (unit.readable ? unit.version : std::string("(unreadable)"));
    if (unit.readable)
        line += !unit.imageSuits ? "  image does not suit it"
                : unit.imageChanges ? "  image would update it"
                                    : "  already on the image's version";
    return line + (unit.selected ? "  (update takes this one)" : "");
}

JsonObject* imageJson(const FWImageInfo& image) {
    JsonObject* object = json_object_new();
    FWJsonSetTextOrNull(object, "version", image.version);
    FWJsonSetTextOrNull(object, "sha256", image.sha256);
    json_object_set_boolean_member(object, "digest_matches", image.digestMatches);
    return object;
}

int runList(const FWCommandOutput& o) {
    const FWScan scan = FWScanUnits();
    if (scan.units.empty() && scan.service != FWServiceState::served)
        return noUnit(o, scan);
    JsonArray* units = json_array_new();
    for (const FWUnit& unit : scan.units) {
        json_array_add_object_element(units, unitJson(unit));
        if (!o.json())
            o.out(unitLine(unit) + "\n");
    }
    if (!o.json() && scan.units.empty())
        o.out("No VESK:QM7 unit is connected.\n");
    JsonObject* root = json_object_new();
    json_object_set_array_member(root, "units", units);
    json_object_set_object_member(root, "image", imageJson(scan.image));
    return o.document(root, kExitOk);
}

int runStatus(const FWCommandOutput& o) {
    const FWScan scan = FWScanUnits();
    const FWUnit* unit = scan.selected();
    if (!unit)
        return noUnit(o, scan);
    if (!o.json()) {
        o.out("unit:   " + unitLine(*unit) + "\n");
        o.out("image:  " + (scan.image.present ? scan.image.version : std::string("(none)")) + "\n");
        o.out("sha256: " + (scan.image.sha256.empty() ? std::string("(unreadable)") : scan.image.sha256) +
              (scan.image.digestMatches ? "  (as recorded at build time)"
                                        : "  (DOES NOT match the build's record)") +
              "\n");
    }
    JsonObject* root = json_object_new();
    json_object_set_object_member(root, "unit", unitJson(*unit));
    json_object_set_object_member(root, "image", imageJson(scan.image));
    return o.document(root, kExitOk);
}

// --- update ---------------------------------------------------------------------------------

// One run of the updater, offscreen, driven as a user would drive its window: wait for it
// to take the unit and offer Update, click it, show the job on the terminal until it ends.
class UpdateSession {
public:
    UpdateSession(const FWCommandOutput& o, uint32_t entryId, bool checkPower)
        : mOutput(o), mEntryId(entryId), mFace(mUpdater, o) {
        mUpdater.setPowerCheck(checkPower);
    }

    // Runs the updater's loop to the end of the job; false when no job ran (why says why).
    bool run() {
        if (!mUpdater.getWindow()) {
            mWhy = "the updater's window description is missing from its bundle";
            return false;
        }
        static bool signalsTaken = false;
        if (!signalsTaken) {
            signalsTaken = true;
            NVToolkitOnTerminationSignal([](void*) { interrupt(); }, nullptr);
        }
        EventLoopTimerRef timer = nullptr;
        InstallEventLoopTimer(kTickSeconds, kTickSeconds, tickProc, this, &timer);
        sCurrent = this;
        mUpdater.run();
        sCurrent = nullptr;
        RemoveEventLoopTimer(timer);
        mFace.finish();
        return mStarted;
    }
    const std::string& why() const { return mWhy; }
    FWUpdater::JobReport report() const { return mUpdater.lastJob(); }

    static void interrupt() {
        UpdateSession* self = sCurrent;
        if (!self)
            return;
        self->mInterrupted = true;
        if (self->mStarted)
            FWUpdater::mainWindowClosedHandler(nullptr, nullptr, &self->mUpdater);
        else
            QuitApplicationEventLoop();
    }

private:
    static void tickProc(EventLoopTimerRef, void* self) { static_cast<UpdateSession*>(self)->tick(); }

    void tick() {
        if (mStarted) {
            mFace.tick();
            if (!mUpdater.jobActive())
                QuitApplicationEventLoop();
            return;
        }
        if (mInterrupted) {
            mWhy = "interrupted before the update started; nothing was written";
            return;
        }
        FWDeviceRef device = mUpdater.holdDevice();
        if (device && device->getDeviceInstance() != mEntryId) {
            mWhy = "the updater took another unit than the one shown; nothing was written";
            QuitApplicationEventLoop();
            return;
        }
        ControlID key{NVFourCC("push"), 3};
        ControlRef flash = nullptr;
        GetControlByID(mUpdater.getWindow(), &key, &flash);
        if (device && IsControlEnabled(flash) && mUpdater.mIdle) {
            mFace.tick();   // the unit's version as the status line shows it
            NVSendCommand(mUpdater.getWindow(), NVFourCC(kCommandFlash));
            mStarted = mUpdater.jobActive();
        } else if (++mWaited >= kTakeTicks) {
            mWhy = "the unit went away before the update started; nothing was written";
            QuitApplicationEventLoop();
        }
    }

    static std::atomic<UpdateSession*> sCurrent;
    const FWCommandOutput& mOutput;
    uint32_t mEntryId;
    FWUpdater mUpdater;
    FWTerminalFace mFace;
    bool mStarted = false;
    bool mInterrupted = false;
    int mWaited = 0;
    std::string mWhy = "interrupted before the update started; nothing was written";
};

std::atomic<UpdateSession*> UpdateSession::sCurrent{nullptr};

// A line from standard input; false at its end or on an error.
bool readAnswer(int fd, std::string& answer) {
    answer.clear();
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return !answer.empty();
        if (c == '\n')
            return true;
        if (answer.size() < 64)
            answer += c;
    }
}

bool confirmed(const FWCommandOutput& o, const FWUnit& unit, const FWImageInfo& image) {
    o.err("Update unit " + std::to_string(unit.entryId) + " from " + unit.version + " to " +
          image.version + "? Keep it plugged in until asked to unplug it. [y/N] ");
    std::string answer;
    if (!readAnswer(o.io().in, answer)) {
        o.err("\n");
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

JsonObject* outcomeJson(const char* outcome, const std::string& message,
                        const FWUpdateStart& start, const FWUpdateEnd& end) {
    JsonObject* root = json_object_new();
    json_object_set_string_member(root, "outcome", outcome);
    json_object_set_string_member(root, "message", message.c_str());
    FWJsonSetTextOrNull(root, "detail", end.detail);
    FWJsonSetTextOrNull(root, "version_before", start.versionBefore);
    FWJsonSetTextOrNull(root, "version_after", end.versionAfter);
    json_object_set_int_member(root, "duration_ms", end.durationMs);
    if (start.hasDevice)
        json_object_set_int_member(root, "entry_id", start.entryId);
    else
        json_object_set_null_member(root, "entry_id");
    FWJsonSetTextOrNull(root, "image_version", start.imageVersion);
    return root;
}

void printOutcome(const FWCommandOutput& o, const char* outcome, const std::string& message,
                  const FWUpdateStart& start, const FWUpdateEnd& end, bool good) {
    if (o.json())
        return;
    std::string text = message;
    for (size_t at; (at = text.find('\r')) != std::string::npos;)
        text.erase(at, 1);
    o.out(painted(o, outcome, good) + ": " + text + "\n");
    for (const auto& field : {std::make_pair("detail", end.detail),
                              std::make_pair("version before", start.versionBefore),
                              std::make_pair("version after", end.versionAfter)})
        if (!field.second.empty())
            o.out(std::string(field.first) + ": " + field.second + "\n");
}

int runUpdate(const FWCommandOutput& o, const FWCommandLine& line) {
    const FWScan scan = FWScanUnits();
    if (!scan.image.present)
        return o.fail(kExitImageRefused, "the updater's bundle holds no firmware image");
    const FWUnit* unit = scan.selected();
    if (!unit)
        return noUnit(o, scan);
    if (unit->imageSuits && !unit->imageChanges) {
        FWUpdateStart start;
        start.hasDevice = true;
        start.entryId = unit->entryId;
        start.versionBefore = unit->version;
        start.imageVersion = scan.image.version;
        FWUpdateEnd end;
        end.versionAfter = unit->version;
        const std::string message = "The unit already runs " + unit->version + ": nothing to do.";
        printOutcome(o, "up-to-date", message, start, end, true);
        return o.document(outcomeJson("up-to-date", message, start, end), kExitOk);
    }
    if (!line.yes) {
        if (!o.inIsTerminal())
            return o.fail(kExitUsage, "'update' writes to the unit: give --yes when standard "
                                      "input is not a terminal");
        if (!confirmed(o, *unit, scan.image))
            return o.fail(kExitOther, "not confirmed; nothing was written");
    }
    if (line.force)
        o.err("--force: the battery is not checked.\n");

    UpdateSession session(o, unit->entryId, !line.force);
    if (!session.run())
        return o.fail(kExitOther, session.why());
    const FWUpdater::JobReport job = session.report();
    const FWFlashOutcome outcome = job.end.outcome;
    const char* name = FWOutcomeName(outcome);
    const int code = FWExitCodeFor(outcome);
    printOutcome(o, name, job.end.message, job.start, job.end, code == kExitOk);
    return o.document(outcomeJson(name, job.end.message, job.start, job.end), code);
}

// --- history --------------------------------------------------------------------------------

std::string member(JsonObject* job, const char* name) {
    JsonNode* node = json_object_get_member(job, name);
    if (!node || !JSON_NODE_HOLDS_VALUE(node))
        return "-";
    if (json_node_get_value_type(node) == G_TYPE_STRING)
        return json_node_get_string(node);
    return std::to_string(json_node_get_int(node));
}

std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    for (size_t at; (at = text.find("  ")) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

int runHistory(const FWCommandOutput& o) {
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

}  // namespace

int FWUpdateCommandMain(int argc, const char* const* argv, const FWCommandIO& io) {
    const FWCommandLine line = FWParseCommandLine(argc, argv);
    const FWCommandOutput o(io, line.json);
    if (!line.error.empty()) {
        if (!line.json)
            o.err(std::string("vesk-qm7-update: ") + line.error + "\n\n" + FWUsageText());
        return line.json ? o.fail(kExitUsage, line.error) : kExitUsage;
    }
    switch (line.command) {
    case FWCommand::list:
        return runList(o);
    case FWCommand::status:
        return runStatus(o);
    case FWCommand::update:
        return runUpdate(o, line);
    case FWCommand::history:
        return runHistory(o);
    case FWCommand::help:
    case FWCommand::none:
        break;
    }
    o.out(FWUsageText());
    return kExitOk;
}
