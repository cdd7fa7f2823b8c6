#ifndef FWCOMMANDS_H
#define FWCOMMANDS_H

// The command's commands, one function each; FWUpdateCommandMain() picks one.

#include <string>

#include "FWCommandLine.h"
#include "FWCommandOutput.h"
#include "FWUnitScan.h"

int FWRunList(const FWCommandOutput& o);
int FWRunStatus(const FWCommandOutput& o);
int FWRunUpdate(const FWCommandOutput& o, const FWCommandLine& line);
int FWRunHistory(const FWCommandOutput& o);

// A scan without the unit it needs: no driver service, no permission, or no unit.
int FWFailNoUnit(const FWCommandOutput& o, const FWScan& scan);
// One unit as list and status show it.
std::string FWUnitLine(const FWUnit& unit);
// Text in green (good) or red, where standard output takes colour.
std::string FWPainted(const FWCommandOutput& o, const std::string& text, bool good);

#endif
