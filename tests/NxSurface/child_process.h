#ifndef NXSURFACE_CHILD_PROCESS_H
#define NXSURFACE_CHILD_PROCESS_H

// A helper process for tests that cross process boundaries: started with fork/exec, its
// standard input, output and error on pipes. Every wait has a time limit, and a child still
// running when the object goes away is killed, so a failing test never leaves one behind.
//
// This is the one way for a test to run a program as another user: with Options::uid set,
// the program is run from a copy in a UserStage, never from the build tree, which may lie
// under a folder that only its owner can enter (/root, a 0700 home).

#include <string>
#include <sys/types.h>
#include <vector>

// A folder of its own under /tmp, owned by `uid` and entered by no one else, for what a
// process running as that user must read or run. Removed with its contents at the end.
class UserStage {
public:
    UserStage() = default;
    ~UserStage();
    UserStage(const UserStage&) = delete;
    UserStage& operator=(const UserStage&) = delete;

    bool create(uid_t uid);
    // Copies a file into the folder, keeping its name, readable and executable by all; its
    // new path, or "" when it could not be copied.
    std::string add(const std::string& file);
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> env;   // "NAME=value" over the inherited environment
        // Run as this user, with its group and `groups` and no other, when set. The program
        // and any sanitizer suppressions file are copied to a UserStage, which is also its
        // working folder; argv[0] must then be a path.
        uid_t uid = static_cast<uid_t>(-1);
        std::vector<gid_t> groups;
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const std::vector<std::string>& argv, const Options& options);
    // Reads standard output until it holds `text`; false on end of output or time-out.
    bool waitForOutput(const std::string& text, int timeoutMs = 10000);
    void closeInput();
    void kill(int signal);
    // Collects the rest of the output and reaps the child: its exit code, 128 + signal when
    // a signal ended it, -1 on time-out (the child is then killed).
    int wait(int timeoutMs = 10000);

    const std::string& out() const { return mOut; }
    const std::string& err() const { return mErr; }

private:
    bool pump(int timeoutMs);   // one round of reading; false when both pipes are closed

    UserStage mStage;
    pid_t mPid = -1;
    int mIn = -1;
    int mOutFd = -1;
    int mErrFd = -1;
    std::string mOut;
    std::string mErr;
};

// Runs a child to its end and returns its exit code; output in `child`.
int runChild(ChildProcess& child, const std::vector<std::string>& argv,
             const ChildProcess::Options& options = {});

#endif
