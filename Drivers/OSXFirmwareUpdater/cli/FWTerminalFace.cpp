/*
 * Mirrors the flash job's status text, progress bar and OK button onto standard error. The
 * controls are found once, by signature and id, in the constructor. Then tick() compares the
 * status text with the last one read and passes changes to showStatus(), which prints each
 * distinct text once. While a phase text is current, showProgress() rewrites the open line, and
 * finish() closes that line before other output.
 */
#include "FWTerminalFace.h"

#include <algorithm>

#include "FWUpdater.h"

namespace {

const char kCommandOk[] = "pbok";
const char* const kPhases[] = {" - writing", " - verifying", " - commit"};
const int kBarWidth = 30;

ControlRef control(FWUpdater& updater, const char (&signature)[5], int32_t id) {
    ControlID key{NVFourCC(signature), id};
    ControlRef found = nullptr;
    GetControlByID(updater.getWindow(), &key, &found);
    return found;
}

std::string textOf(ControlRef c) {
    char buffer[256] = {0};
    size_t size = 0;
    GetControlData(c, kControlEntireControl, kControlStaticTextTextTag, sizeof buffer - 1,
                   buffer, &size);
    // size may report the control's whole text, longer than the buffer, so it is clamped to the
    // 255 bytes read.
    return std::string(buffer, std::min(size, sizeof buffer - 1));
}

bool endsWith(const std::string& text, const char* tail) {
    const std::string t(tail);
    return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

bool isPhase(const std::string& text) {
    return std::any_of(std::begin(kPhases), std::end(kPhases),
                       [&](const char* p) { return endsWith(text, p); });
}

// The window's messages break lines with "\r\n"; a terminal wants "\n".
std::string forTerminal(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

bool asksForReplug(const std::string& text) {
    // The missing first letter lets the match take both 'Unplug' and 'unplug'.
    return text.find("nplug the device") != std::string::npos ||
           text.find("plug in the device") != std::string::npos;
}

}  // namespace

FWTerminalFace::FWTerminalFace(FWUpdater& updater, const FWCommandOutput& output)
    : mUpdater(updater), mOutput(output), mRedraw(output.errIsTerminal()),
      mStatus(control(updater, "stxt", 2)), mProgress(control(updater, "prgb", 4)),
      mOk(control(updater, "push", 7)) {}

void FWTerminalFace::tick() {
    const std::string text = textOf(mStatus);
    if (text != mStatusText) {
        mStatusText = text;
        showStatus(text);
    }
    if (mInPhase && mRedraw)
        showProgress();
    // A message that waits for OK: the terminal has read it, which is all OK says.
    if (IsControlVisible(mOk) && !globOKPressed)
        NVSendCommand(mUpdater.getWindow(), NVFourCC(kCommandOk));
}

void FWTerminalFace::showStatus(const std::string& text) {
    // Set before the repeat check, so returning to an already printed phase text turns the bar
    // back on.
    mInPhase = isPhase(text);
    // Each text once: the job shows its base text again between its passes.
    if (text.empty() || !mShown.insert(text).second)
        return;
    finish();
    std::string line = forTerminal(text);
    // The bell rings at most once per face, and only on a terminal.
    if (asksForReplug(text) && !mRang && mRedraw) {
        mRang = true;
        line += "\a";
    }
    // A phase line is left without its newline so that the bar can redraw it in place.
    if (mInPhase && mRedraw) {
        mOutput.err(line);
        mLineOpen = true;
        // The bar still holds the last pass's end until this phase moves it.
        mPercent = -1;
        mPhaseStart = GetControlValue(mProgress);
    } else {
        mOutput.err(line + "\n");
    }
}

void FWTerminalFace::showProgress() {
    const int maximum = GetControlMaximum(mProgress);
    const int raw = GetControlValue(mProgress);
    // Until this phase draws, a non-zero value equal to its start is the last pass's leftover and
    // is not drawn; a start of 0 shows 0% at once.
    if (mPercent < 0 && raw == mPhaseStart && raw != 0)
        return;
    const int value = std::max(0, std::min(raw, maximum));
    // For example, maximum 6144 and value 3072 give 50%, so 15 of the 30 cells are '#'; the bar is
    // rewritten only when the whole percent changes.
    const int percent = maximum > 0 ? value * 100 / maximum : 0;
    if (percent == mPercent)
        return;
    mPercent = percent;
    const int filled = percent * kBarWidth / 100;
    const bool colour = mOutput.colour(mOutput.io().err);
    // The carriage return and ESC[K move to the line start and clear it; 32 selects green and 0
    // resets.
    std::string bar = "\r\033[K" + forTerminal(mStatusText) + " [";
    bar += colour ? "\033[32m" : "";
    bar += std::string(size_t(filled), '#');
    bar += colour ? "\033[0m" : "";
    bar += std::string(size_t(kBarWidth - filled), '.') + "] " + std::to_string(percent) + "%";
    mOutput.err(bar);
    mLineOpen = true;
}

void FWTerminalFace::finish() {
    if (mLineOpen)
        mOutput.err("\n");
    mLineOpen = false;
}
