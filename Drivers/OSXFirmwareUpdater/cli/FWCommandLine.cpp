/*
 * Turns argv into an FWCommandLine: each word after argv[0] is matched first against the option
 * table, then against the command words, and anything left is an error. Options may come before or
 * after the command, and options that belong to one command are checked only after the whole line
 * is read. Only the first error is kept, and --help or -h makes the command help.
 */
#include "FWCommandLine.h"

#include <cstring>

namespace {

struct Word {
    const char* text;
    FWCommand command;
};

const Word kCommands[] = {
    {"list", FWCommand::list},
    {"status", FWCommand::status},
    {"update", FWCommand::update},
    {"history", FWCommand::history},
    {"help", FWCommand::help},
};

struct Flag {
    const char* text;
    // The bool in FWCommandLine that this option sets, so one loop handles every option.
    bool FWCommandLine::*member;
    FWCommand only;   // none: every command takes it
};

// -y and --yes are separate rows on the same member so that an error names the spelling actually
// typed.
const Flag kFlags[] = {
    {"--json", &FWCommandLine::json, FWCommand::none},
    {"--yes", &FWCommandLine::yes, FWCommand::update},
    {"-y", &FWCommandLine::yes, FWCommand::update},
    {"--force", &FWCommandLine::force, FWCommand::update},
};

}  // namespace

FWCommandLine FWParseCommandLine(int argc, const char* const* argv) {
    FWCommandLine line;
    // Runs parallel to kFlags: entry f is set once kFlags[f] is seen, for the per-command check
    // after the loop.
    const Flag* flags[sizeof kFlags / sizeof kFlags[0]] = {};
    // Every word is read, so that --json holds for an error found before it; the first error
    // is the one told.
    auto fail = [&line](const std::string& error) {
        if (line.error.empty())
            line.error = error;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Help wins over any command before or after it, since a later command word finds help set
        // and neither fails nor replaces it.
        if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            line.command = FWCommand::help;
            continue;
        }
        bool known = false;
        for (size_t f = 0; f < sizeof kFlags / sizeof kFlags[0]; ++f) {
            if (!strcmp(arg, kFlags[f].text)) {
                line.*kFlags[f].member = true;
                flags[f] = &kFlags[f];
                known = true;
            }
        }
        // Only words that matched no option are tried as commands, and any second command word
        // fails: 'list status' gives "one command at a time: 'status' after another".
        for (const Word& w : kCommands) {
            if (!known && !strcmp(arg, w.text)) {
                if (line.command != FWCommand::none && line.command != FWCommand::help)
                    fail(std::string("one command at a time: '") + arg + "' after another");
                else if (line.command == FWCommand::none)
                    line.command = w.command;
                known = true;
            }
        }
        // A leading '-' picks the wording: '-x' is an unknown option, 'foo' an unknown command.
        if (!known)
            fail(std::string("unknown ") + (arg[0] == '-' ? "option" : "command") + " '" + arg + "'");
    }
    if (line.command == FWCommand::none)
        fail("no command given");
    // Skipped once an error exists or for help, so 'status --yes' reports that --yes belongs to
    // 'update' only, while 'help --yes' is accepted.
    if (line.error.empty() && line.command != FWCommand::help) {
        for (const Flag* f : flags)
            if (f && f->only != FWCommand::none && f->only != line.command)
                fail(std::string(f->text) + " belongs to 'update' only");
    }
    return line;
}

const char* FWUsageText() {
    return "Usage: vesk-qm7-update [--json] COMMAND [OPTIONS]\n"
           "\n"
           "Commands:\n"
           "  list      every unit the driver service reports, and whether the shipped\n"
           "            image suits it and would change it\n"
           "  status    the unit an update would take, the image's version and SHA-256\n"
           "  update    flash the shipped image to that unit\n"
           "  history   the update record, newest first\n"
           "  help      this text\n"
           "\n"
           "Options:\n"
           "  --json        one JSON document on standard output, errors included\n"
           "  -y, --yes     update without asking (needed when standard input is not a\n"
           "                terminal)\n"
           "  --force       update even on a battery below 10%\n"
           "\n"
           "Exit codes: 0 success or nothing to do, 64 usage, 65 image refused, 69 no unit\n"
           "or no driver service, 70 other failure, 74 write or verification failed,\n"
           "75 try again later (unit in use, battery too low), 76 the unit did not come\n"
           "back, 77 permission refused.\n";
}
