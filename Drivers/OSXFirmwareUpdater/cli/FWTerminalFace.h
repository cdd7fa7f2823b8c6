#ifndef FWTERMINALFACE_H
#define FWTERMINALFACE_H

// The flash job's window controls, shown on a terminal. The job runs unchanged on its
// worker and sets its controls as ever; every control keeps the value set last as a record
// that any thread may read without waiting (the toolkit's contract). On the main loop this
// face reads those records every few milliseconds and prints what changed: each new status
// text as a line, the progress as a bar redrawn on a terminal, the terminal bell once when
// the job first asks for a replug, and for a message that waits for OK it gives the OK the
// window's button would. Nothing of the job is copied and nothing of it waits for us.

#include <set>
#include <string>

#include "FWCommandOutput.h"
#include "nvtoolkit.h"

class FWUpdater;

class FWTerminalFace {
public:
    FWTerminalFace(FWUpdater& updater, const FWCommandOutput& output);
    // Main thread: one look at the controls.
    void tick();
    // Ends a redrawn line so that what follows starts on a line of its own.
    void finish();

private:
    void showStatus(const std::string& text);
    void showProgress();

    FWUpdater& mUpdater;
    const FWCommandOutput& mOutput;
    bool mRedraw;   // standard error is a terminal: the bar is redrawn in place
    ControlRef mStatus = nullptr;
    ControlRef mProgress = nullptr;
    ControlRef mOk = nullptr;
    std::string mStatusText;
    std::set<std::string> mShown;
    bool mLineOpen = false;
    bool mInPhase = false;
    int mPercent = -1;
    int mPhaseStart = 0;   // the bar's value when the phase's text came
    bool mRang = false;
};

#endif
