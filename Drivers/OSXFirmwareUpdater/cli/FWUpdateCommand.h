#ifndef FWUPDATECOMMAND_H
#define FWUPDATECOMMAND_H

// vesk-qm7-update: the updater's flash job for terminals and scripts. `list`, `status`,
// `update` and `history`; see FWUsageText() and the manual page. The caller has made the
// toolkit's application object (offscreen: no window is ever shown) and pointed the bundle
// at the updater's.

#include "FWCommandOutput.h"

// Runs one command line; returns the exit code.
int FWUpdateCommandMain(int argc, const char* const* argv, const FWCommandIO& io);

// Main thread, from a termination signal: a running update is cut as when the window
// closes (the job ends at its next request or wait, or runs on through its commit), and the
// command ends with its outcome. Nothing when no update runs.
void FWUpdateCommandInterrupt();

#endif
