/*
 * Runs the update command in this process with a chosen argument vector, over files and /dev/null
 * or over one pseudo-terminal, while an optional script thread plays the user. A 20 ms timer on
 * the command's main-thread loop acts as watchdog: five seconds after the script has finished, it
 * ends a job left running, once. After the command returns, the script thread is joined,
 * descriptors closed, and output collected. JsonDocument parses one JSON object and reads members
 * from it.
 */
#include "command_run.h"

#include <QApplication>
#include <QTimer>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "FWUpdateCommand.h"
#include "json_lines.h"
#include "wait_for.h"

namespace {

double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

CommandRun::Result CommandRun::run(const std::vector<std::string>& args,
                                   const std::function<void(CommandRun&)>& script,
                                   const std::function<void()>& onStuck, bool terminal) {
    // Lives until run returns; the threads that use it are joined before that.
    CommandRun self;
    Result result;
    FWCommandIO io;
    std::thread drain;
    if (terminal) {
        // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal.
        self.mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (self.mMaster < 0 || grantpt(self.mMaster) != 0 || unlockpt(self.mMaster) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return result;
        }
        const int slave = open(ptsname(self.mMaster), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        tcgetattr(slave, &mode);
        // With echo off, answers typed through answer() never appear on the screen.
        mode.c_lflag &= ~tcflag_t(ECHO);   // the screen shows what the command wrote
        tcsetattr(slave, TCSANOW, &mode);
        io.in = slave;
        io.out = dup(slave);
        io.err = dup(slave);
        // Read all along, so that the command never waits for a full terminal.
        drain = std::thread([&self] {
            char buffer[4096];
            for (ssize_t n; (n = read(self.mMaster, buffer, sizeof buffer)) > 0;) {
                std::lock_guard<std::mutex> hold(self.mScreenLock);
                self.mScreen.append(buffer, size_t(n));
            }
        });
    } else {
        io.in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        io.out = open(self.mDir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        io.err = open(self.mDir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }

    std::vector<const char*> argv = {"vesk-qm7-update"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);

    // Starts true without a script, so the five-second count begins at the first tick.
    std::atomic<bool> scriptDone(!script);
    std::thread runner;
    if (script)
        runner = std::thread([&] {
            script(self);
            scriptDone = true;
        });
    // A job the script left running (a failed assertion) is ended as a user would end it.
    double scriptEnded = 0;
    QTimer watch;
    // Fires only while the command's main-thread loop handles events; forced makes the ending
    // happen at most once.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!scriptDone)
            return;
        if (scriptEnded == 0)
            scriptEnded = nowMs();
        if (nowMs() - scriptEnded > 5000 && !result.forced) {
            result.forced = true;
            if (onStuck)
                onStuck();
            globOKPressed = true;
        }
    });
    watch.start(20);
    // argc leaves out the trailing null.
    result.code = FWUpdateCommandMain(int(argv.size() - 1), argv.data(), io);
    watch.stop();
    // A script still inside waitErr ends when that wait times out.
    if (runner.joinable())
        runner.join();
    for (int fd : {io.in, io.out, io.err})
        close(fd);
    if (terminal) {
        drain.join();   // the last slave gone, the master reads its end
        close(self.mMaster);
        // All three descriptors shared one screen, so out and err both get all of it.
        result.out = result.err = self.err();
    } else {
        result.out = readFile(self.mDir.file("out"));
        result.err = readFile(self.mDir.file("err"));
    }
    return result;
}

bool CommandRun::waitErr(const std::string& text, int ms) {
    return testWaitFor([&] { return err().find(text) != std::string::npos; }, ms);
}

// Returns a copy made under the lock, because the drain thread keeps appending.
std::string CommandRun::err() const {
    if (mMaster < 0)
        return readFile(mDir.file("err"));
    std::lock_guard<std::mutex> hold(mScreenLock);
    return mScreen;
}

void CommandRun::answer(const std::string& line) {
    const std::string typed = line + "\n";
    // A partial write counts as a failure.
    if (write(mMaster, typed.data(), typed.size()) != ssize_t(typed.size()))
        ADD_FAILURE() << "cannot type on the terminal";
}

JsonDocument::JsonDocument(const std::string& text) : mParser(json_parser_new()) {
    // A length of -1 reads text up to its terminating null.
    JsonNode* root = json_parser_load_from_data(mParser, text.c_str(), -1, nullptr)
                         ? json_parser_get_root(mParser)
                         : nullptr;
    // mRoot points into the parser's tree, so it stays valid only as long as the parser, which is
    // why the document cannot be copied.
    if (root && JSON_NODE_HOLDS_OBJECT(root))
        mRoot = json_node_get_object(root);
    else
        ADD_FAILURE() << "not one JSON object: " << text.substr(0, 400);
}

JsonDocument::~JsonDocument() { g_object_unref(mParser); }

std::string JsonDocument::text(const char* name) const {
    return mRoot ? jsonText(mRoot, name) : "(no document)";
}

int64_t JsonDocument::integer(const char* name) const {
    // -1 when the member or the document is missing, which cannot be told apart from a stored -1.
    return mRoot && json_object_has_member(mRoot, name) ? json_object_get_int_member(mRoot, name) : -1;
}
