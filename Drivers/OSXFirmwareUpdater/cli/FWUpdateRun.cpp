// update: the one unit an update takes, the question, the job and its outcome.

#include <unistd.h>

#include <cerrno>
#include <string>

#include "FWCommands.h"
#include "FWUpdateSession.h"

namespace {

// A line from standard input; false at its end or on an error.
bool readAnswer(int fd, std::string& answer) {
    answer.clear();
    char c;
    for (;;) {
        // Reads one byte at a time so nothing past the newline is taken from the descriptor. EINTR
        // is retried.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // At end of input or on an error, a last line with no newline still counts as an answer.
        if (n <= 0)
            return !answer.empty();
        if (c == '\n')
            return true;
        // Characters past 64 are dropped, but the line is still read to its end.
        if (answer.size() < 64)
            answer += c;
    }
}

bool confirmed(const FWCommandOutput& o, const FWUnit& unit, const FWImageInfo& image) {
    // The prompt goes to standard error, keeping standard output for results.
    o.err("Update unit " + std::to_string(unit.entryId) + " from " + unit.version + " to " +
          image.version + "? Keep it plugged in until asked to unplug it. [y/N] ");
    std::string answer;
    if (!readAnswer(o.io().in, answer)) {
        // Ends the prompt's line. No answer counts as no.
        o.err("\n");
        return false;
    }
    // Only these exact spellings confirm. "Yes", " y" and an empty line all refuse.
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
    // Without a device, entry_id is JSON null, so the member is present in every outcome document.
    if (start.hasDevice)
        json_object_set_int_member(root, "entry_id", start.entryId);
    else
        json_object_set_null_member(root, "entry_id");
    FWJsonSetTextOrNull(root, "image_version", start.imageVersion);
    return root;
}

void printOutcome(const FWCommandOutput& o, const char* outcome, const std::string& message,
                  const FWUpdateStart& start, const FWUpdateEnd& end, bool good) {
    // Text mode only; in JSON mode the outcome goes out through outcomeJson and o.document.
    if (o.json())
        return;
    std::string text = message;
    for (size_t at; (at = text.find('\r')) != std::string::npos;)
        text.erase(at, 1);
    o.out(FWPainted(o, outcome, good) + ": " + text + "\n");
    // Empty fields are left out rather than printed blank.
    for (const auto& field : {std::make_pair("detail", end.detail),
                              std::make_pair("version before", start.versionBefore),
                              std::make_pair("version after", end.versionAfter)})
        if (!field.second.empty())
            o.out(std::string(field.first) + ": " + field.second + "\n");
}

}  // namespace

int FWRunUpdate(const FWCommandOutput& o, const FWCommandLine& line) {
    const FWScan scan = FWScanUnits();
    // The checks run in order: image, selected unit, already current, confirmation. Only then does
    // a job start.
    if (!scan.image.present)
        return o.fail(kExitImageRefused, "the updater's bundle holds no firmware image");
    const FWUnit* unit = scan.selected();
    if (!unit)
        return FWFailNoUnit(o, scan);
    // The update is skipped only when the image suits the unit and would not change it. An image
    // that does not suit the unit goes on to the job, which reports its own outcome.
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
    // --yes skips the question. Without it, a standard input that is not a terminal is refused
    // rather than read.
    if (!line.yes) {
        if (!o.inIsTerminal())
            return o.fail(kExitUsage, "'update' writes to the unit: give --yes when standard "
                                      "input is not a terminal");
        if (!confirmed(o, *unit, scan.image))
            return o.fail(kExitOther, "not confirmed; nothing was written");
    }
    // --force turns off the session's power check, through the constructor's last argument.
    if (line.force)
        o.err("--force: the battery is not checked.\n");

    FWUpdateSession session(o, unit->entryId, !line.force);
    // run returns false when no job began, and why() gives the reason.
    if (!session.run())
        return o.fail(kExitOther, session.why());
    const FWUpdater::JobReport job = session.report();
    const FWFlashOutcome outcome = job.end.outcome;
    const char* name = FWOutcomeName(outcome);
    // Both the exit code and the colour follow the outcome; the outcome is green only when it maps
    // to kExitOk.
    const int code = FWExitCodeFor(outcome);
    printOutcome(o, name, job.end.message, job.start, job.end, code == kExitOk);
    return o.document(outcomeJson(name, job.end.message, job.start, job.end), code);
}
