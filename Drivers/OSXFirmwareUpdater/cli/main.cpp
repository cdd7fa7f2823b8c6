// vesk-qm7-update: see FWUpdateCommand.h.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FWUpdateCommand.h"
#include "nvbundle.h"
#include "nvtoolkit.h"

// After GLib's headers, which use a word Qt takes for a keyword.
#include <QString>
#include <QtGlobal>

namespace {

// The updater's bundle: installed beside this command as share/vesk-qm7/updater (the
// window's executable may carry the package's name).
void useUpdaterBundle() {
    for (const char* name : {"updater", "vesk-qm7-updater"}) {
        std::string bundle = NVBundlePathForProgram(name);
        if (!bundle.empty() && access((bundle + "/Info.plist").c_str(), R_OK) == 0) {
            NVBundleSetMainBundlePath(bundle);
            return;
        }
    }
}

// Qt's notes on the environment (no runtime folder and the like) are not the user's concern.
void quietQt(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg || type == QtCriticalMsg)
        fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
    // The job's controls live in a window nobody sees: never a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler(quietQt);
    // Results go to the standard output the caller gave us; the developer lines the driver
    // API and the job print on theirs go to standard error, so --json stays one document.
    FWCommandIO io;
    io.out = dup(1);
    if (io.out < 0 || dup2(2, 1) < 0)
        io.out = 1;
    useUpdaterBundle();
    NVToolkitInit();
    return FWUpdateCommandMain(argc, argv, io);
}
