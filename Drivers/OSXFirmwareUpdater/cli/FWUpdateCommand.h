#ifndef FWUPDATECOMMAND_H
#define FWUPDATECOMMAND_H

// vesk-qm7-update: the updater's flash job for terminals and scripts. `list`, `status`,
// `update` and `history`; see FWUsageText() and the manual page. The caller has made the
// toolkit's application object (offscreen: no window is ever shown) and pointed the bundle
// at the updater's.

#include "FWCommandOutput.h"

// Runs one command line; returns the exit code. From the start of an update's job on,
// SIGINT, SIGTERM and SIGHUP go the way of closing the updater's window: the job ends at its
// next request or wait, or runs on through its commit, and the command reports how it
// ended. Before that they end the process as usual: nothing has been written yet.
int FWUpdateCommandMain(int argc, const char* const* argv, const FWCommandIO& io);


#endif
