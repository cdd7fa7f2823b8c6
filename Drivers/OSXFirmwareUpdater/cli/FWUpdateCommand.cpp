/*
 * Parses the command line, builds the output object and returns the chosen runner's exit code. A
 * parse error gives kExitUsage; help or no command prints usage and exits with kExitOk.
 */
#include "FWUpdateCommand.h"

#include <string>

#include "FWCommands.h"

int FWUpdateCommandMain(int argc, const char* const* argv, const FWCommandIO& io) {
    const FWCommandLine line = FWParseCommandLine(argc, argv);
    const FWCommandOutput o(io, line.json);
    if (!line.error.empty()) {
        if (!line.json)
            o.err(std::string("vesk-qm7-update: ") + line.error + "\n\n" + FWUsageText());
        // In JSON mode the error goes out as a failure document instead of usage text on stderr.
        return line.json ? o.fail(kExitUsage, line.error) : kExitUsage;
    }
    switch (line.command) {
    case FWCommand::list:
        return FWRunList(o);
    case FWCommand::status:
        return FWRunStatus(o);
    case FWCommand::update:
        return FWRunUpdate(o, line);
    case FWCommand::history:
        return FWRunHistory(o);
    case FWCommand::help:
    case FWCommand::none:
        break;
    }
    o.out(FWUsageText());
    return kExitOk;
}
