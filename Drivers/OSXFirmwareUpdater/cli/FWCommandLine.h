#ifndef FWCOMMANDLINE_H
#define FWCOMMANDLINE_H

// The command line of vesk-qm7-update: one command and its options, in any order.

#include <string>

enum class FWCommand { none, list, status, update, history, help };

struct FWCommandLine {
    FWCommand command = FWCommand::none;
    bool json = false;
    bool yes = false;     // update: no question asked
    bool force = false;   // update: past the power check
    std::string error;    // set when the line is not usable; the rest is then meaningless
};

FWCommandLine FWParseCommandLine(int argc, const char* const* argv);

// The usage text, with a line for each command and option.
const char* FWUsageText();

#endif
