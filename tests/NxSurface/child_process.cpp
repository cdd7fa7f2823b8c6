/*
 * Runs a helper program as a child process whose standard input, output and error are pipes,
 * optionally as another user from copies in a UserStage. start builds argv and the environment
 * before forking, staging the program and any sanitizer suppressions files when a uid is set; the
 * child then rewires its descriptors, drops to that user and execs. pump reads whatever is ready
 * on both output pipes into mOut and mErr, and waitForOutput and wait loop over it against a
 * deadline. wait reaps the child, killing it on time-out, and the destructors kill a child still
 * running and remove the stage folder.
 */
#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Closes only valid descriptors and always leaves -1, so a second call does nothing; pump and wait
// read -1 as closed.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Monotonic clock, so deadlines do not move with wall-clock changes.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Falls back to a group id equal to the uid when the lookup fails or the entry does not fit the
// 4096-byte buffer.
gid_t primaryGroupOf(uid_t uid)
{
    passwd entry {};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_gid;
    return static_cast<gid_t>(uid);
}

// With FTW_DEPTH the contents are visited before their folder, so each folder is empty when remove
// reaches it.
int removeEntry(const char* path, const struct stat*, int, FTW*)
{
    return ::remove(path);
}

// Without an '=' the whole entry is the name.
std::string nameOf(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

// The inherited environment with `overrides` put in place of same-named entries.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const std::string& o : overrides) {
        // Replaces the first same-named entry, else appends: inherited PATH=/bin with override
        // PATH=/x yields one PATH=/x.
        auto same = std::find_if(env.begin(), env.end(),
                                 [&](const std::string& e) { return nameOf(e) == nameOf(o); });
        if (same != env.end())
            *same = o;
        else
            env.push_back(o);
    }
    return env;
}

// A sanitizer runtime reads its suppressions file as the child's user: it is staged too.
bool stageSuppressions(std::string& entry, UserStage& stage)
{
    const std::string name = nameOf(entry);
    // Only names ending in SAN_OPTIONS, such as ASAN_OPTIONS, are examined; others pass unchanged.
    if (name.size() < 11 || name.compare(name.size() - 11, 11, "SAN_OPTIONS") != 0)
        return true;
    const std::string key = "suppressions=";
    for (size_t at = entry.find(key); at != std::string::npos; at = entry.find(key, at + 1)) {
        // Counts the key only right after the name's '=' or a ':' separator, so a longer option
        // merely ending in "suppressions=" is skipped.
        if (entry[at - 1] != '=' && entry[at - 1] != ':')
            continue;
        size_t from = at + key.size();
        // The value runs to the next ':' or the end: in "ASAN_OPTIONS=suppressions=/a/s.txt:x=1"
        // it is "/a/s.txt", replaced by the staged path ending in "/s.txt".
        size_t to = std::min(entry.find(':', from), entry.size());
        std::string staged = stage.add(entry.substr(from, to - from));
        // A suppressions file that cannot be copied fails the whole start.
        if (staged.empty())
            return false;
        entry.replace(from, to - from, staged);
    }
    return true;
}

} // namespace

UserStage::~UserStage()
{
    // FTW_PHYS does not follow symlinks, so only the stage's own entries are removed.
    if (!mPath.empty())
        nftw(mPath.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool UserStage::create(uid_t uid)
{
    // A stage is created once; later calls keep the first folder, whatever uid they pass.
    if (!mPath.empty())
        return true;
    char pattern[] = "/tmp/nv-user.XXXXXX";
    // mkdtemp creates the folder with mode 0700; mPath is set before the chown, so the folder is
    // removed even when the chown fails.
    if (!mkdtemp(pattern))
        return false;
    mPath = pattern;
    return chown(pattern, uid, primaryGroupOf(uid)) == 0;
}

std::string UserStage::add(const std::string& file)
{
    // Keeps only the base name (the whole string when it has no '/'), so two files with the same
    // name overwrite each other.
    std::string copy = mPath + "/" + file.substr(file.rfind('/') + 1);
    {
        std::ifstream in(file, std::ios::binary);
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        // The streams close at the end of this block, before chmod; inserting a stream buffer that
        // yields no characters sets failbit, so an empty source also counts as a failure.
        if (!in || !(out << in.rdbuf()))
            return "";
    }
    // 0755 lets the other user read and run the copy in the folder it owns.
    return chmod(copy.c_str(), 0755) == 0 ? copy : "";
}

ChildProcess::~ChildProcess()
{
    // Kills and reaps, so neither a running child nor a zombie outlives the object.
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    closeFd(mIn);
    closeFd(mOutFd);
    closeFd(mErrFd);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const Options& options)
{
    // Starting at -1 lets closeAll run after any pipe2 call fails.
    int in[2] = { -1, -1 }, out[2] = { -1, -1 }, err[2] = { -1, -1 };
    auto closeAll = [&] {
        for (int* fd : { &in[0], &in[1], &out[0], &out[1], &err[0], &err[1] })
            closeFd(*fd);
    };
    // O_CLOEXEC keeps the parent's ends out of this and other children, which would otherwise hold
    // the pipes open and prevent end-of-output.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        closeAll();
        return false;
    }

    // Everything the child needs is built before fork: only async-signal-safe calls after it.
    std::vector<std::string> argStrings = argv;
    std::vector<std::string> envStrings = environmentWith(options.env);
    // A uid of -1 means no user switch.
    const bool otherUser = options.uid != static_cast<uid_t>(-1);
    const gid_t gid = otherUser ? primaryGroupOf(options.uid) : 0;
    if (otherUser) {
        // Stages the folder, then the program, then suppressions files; any failure closes the
        // pipes and returns before forking.
        bool staged = !argStrings.empty() && mStage.create(options.uid);
        if (staged)
            argStrings[0] = mStage.add(argStrings[0]);
        staged = staged && !argStrings[0].empty();
        for (std::string& e : envStrings)
            staged = staged && stageSuppressions(e, mStage);
        if (!staged) {
            closeAll();
            return false;
        }
    }
    // Pointers into the strings; neither vector may change until execve has run.
    std::vector<char*> args;
    for (std::string& a : argStrings)
        args.push_back(&a[0]);
    args.push_back(nullptr);
    std::vector<char*> env;
    for (std::string& e : envStrings)
        env.push_back(&e[0]);
    env.push_back(nullptr);

    mPid = fork();
    if (mPid < 0) {
        closeAll();
        return false;
    }
    if (mPid == 0) {
        // The dup2 copies on 0–2 do not carry close-on-exec, while the originals close at exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // No group of the test's own may stay with the other user.
        if (otherUser
            && (chdir(mStage.path().c_str()) != 0
                || setgroups(options.groups.size(), options.groups.data()) != 0
                || setgid(gid) != 0 || setuid(options.uid) != 0))
            _exit(126);
        // execve takes a path, not a PATH search; it returns only on failure, giving 127, while
        // 126 marks a failed user switch.
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed above, so reads here see end-of-output once the child and its
    // descendants exit.
    mIn = in[1];
    mOutFd = out[0];
    mErrFd = err[0];
    return true;
}

bool ChildProcess::pump(int timeoutMs)
{
    // poll ignores a negative descriptor, so a pipe already closed is skipped.
    pollfd fds[2] = { { mOutFd, POLLIN, 0 }, { mErrFd, POLLIN, 0 } };
    if (mOutFd < 0 && mErrFd < 0)
        return false;
    // On time-out or poll error nothing is read but true is returned; callers rely on their own
    // deadline.
    if (poll(fds, 2, timeoutMs) <= 0)
        return true;
    std::string* sinks[2] = { &mOut, &mErr };
    int* owners[2] = { &mOutFd, &mErrFd };
    for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents)
            continue;
        char buffer[4096];
        // One read per ready pipe per round; end-of-output or any error but EINTR closes that
        // pipe, while EINTR leaves it for the next round.
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0)
            sinks[i]->append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            closeFd(*owners[i]);
    }
    return true;
}

bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs)
{
    long long deadline = nowMs() + timeoutMs;
    // Text already gathered by earlier pumps satisfies the check at once; stderr is also filled
    // along the way.
    while (mOut.find(text) == std::string::npos) {
        long long left = deadline - nowMs();
        if (left <= 0 || mOutFd < 0)
            return false;
        pump(static_cast<int>(left));
    }
    return true;
}

void ChildProcess::closeInput()
{
    closeFd(mIn);
}

void ChildProcess::kill(int signal)
{
    // Does nothing once the child has been reaped.
    if (mPid > 0)
        ::kill(mPid, signal);
}

int ChildProcess::wait(int timeoutMs)
{
    if (mPid <= 0)
        return -1;
    long long deadline = nowMs() + timeoutMs;
    // Drains output until both pipes close or the deadline passes, so a child blocked on a full
    // pipe can still finish.
    while (nowMs() < deadline && pump(static_cast<int>(deadline - nowMs()))) {
    }
    int status = 0;
    pid_t done = 0;
    // Polls every 5 ms instead of blocking, to keep to the deadline.
    while ((done = waitpid(mPid, &status, WNOHANG)) == 0 && nowMs() < deadline)
        usleep(5000);
    // `done` is 0 on time-out or -1 on error; either way the child is killed, reaped and -1
    // returned.
    if (done != mPid) {
        ::kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
        return -1;
    }
    mPid = -1;
    closeInput();
    // A child ended by SIGTERM (15) yields 143.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int runChild(ChildProcess& child, const std::vector<std::string>& argv,
             const ChildProcess::Options& options)
{
    if (!child.start(argv, options))
        return -1;
    // Closed at once so a child reading stdin sees end of input.
    child.closeInput();
    return child.wait();
}
