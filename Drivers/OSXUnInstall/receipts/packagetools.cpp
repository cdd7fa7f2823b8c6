#include "packagetools.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kPassedOn[] = {"PATH", "HOME", "LOGNAME", "USER", "SHELL", "DPKG_ADMINDIR"};
constexpr int kLockPollMs = 100;
constexpr int kOutputPollMs = 200;
// A longer line is passed on in pieces of this size.
constexpr size_t kMaxLine = 1024;
// Once the tool has ended, how many more reads what it left running may have.
constexpr int kReadsAfterEnd = 64;

// The process holding a lock on fd's file that conflicts with a write lock: 0 when there is
// none, -1 when one is held but its holder is unknown (an open file description lock).
pid_t lockHolder(int fd)
{
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &query) != 0)
        return -1;
    return query.l_type == F_UNLCK ? 0 : (query.l_pid > 0 ? query.l_pid : -1);
}

bool takeWriteLock(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

std::string holderText(const std::string& path, pid_t holder)
{
    return path + (holder > 0 ? " is held by process " + std::to_string(holder) : " is held");
}

// Polls until attempt() succeeds or the deadline passes; notes the first wait.
bool waitFor(const std::function<bool(pid_t*)>& attempt, const std::string& path,
             Clock::time_point deadline, const LineSink& note, bool* noted, pid_t* holder)
{
    for (;;) {
        if (attempt(holder))
            return true;
        if (!*noted) {
            note("waiting for the package manager: " + holderText(path, *holder));
            *noted = true;
        }
        if (Clock::now() >= deadline)
            return false;
        usleep(kLockPollMs * 1000);
    }
}

void closeQuietly(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Cuts what arrived on one stream into lines.
struct LineBuffer {
    std::string partial;

    void add(const char* data, size_t size, const LineSink& line)
    {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                line(partial);
                partial.clear();
                continue;
            }
            partial.push_back(data[i]);
            if (partial.size() >= kMaxLine) {
                line(partial);
                partial.clear();
            }
        }
    }
    void finish(const LineSink& line)
    {
        if (!partial.empty())
            line(partial);
        partial.clear();
    }
};

struct Stream {
    int fd = -1;
    std::string* captured = nullptr; // null: passed on as lines
    LineBuffer lines;
};

// Reads what is there; false at end of stream (or an error).
bool readSome(Stream& s, size_t maxCaptured, bool* tooMuch, const LineSink& line)
{
    char buffer[4096];
    ssize_t n = read(s.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    if (!s.captured) {
        s.lines.add(buffer, static_cast<size_t>(n), line);
    } else if (s.captured->size() + static_cast<size_t>(n) <= maxCaptured) {
        s.captured->append(buffer, static_cast<size_t>(n));
    } else {
        *tooMuch = true;
    }
    return true;
}

// Reads both streams until they end, or until the tool has ended and nothing more is
// ready: something it left running may hold them open, and is given only a few more reads.
void pump(Stream* streams, size_t count, pid_t pid, int* waitStatus, size_t maxCaptured,
          bool* tooMuch, const LineSink& line)
{
    bool ended = false;
    for (int afterEnd = 0; afterEnd < kReadsAfterEnd; afterEnd += ended) {
        pollfd fds[2];
        size_t open = 0;
        for (size_t i = 0; i < count; ++i) {
            if (streams[i].fd >= 0)
                fds[open++] = {streams[i].fd, POLLIN, 0};
        }
        if (open == 0)
            break;
        int ready = poll(fds, open, ended ? 0 : kOutputPollMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 0 && ended)
            break;
        for (size_t i = 0; i < count; ++i) {
            Stream& s = streams[i];
            for (size_t j = 0; j < open; ++j) {
                if (s.fd >= 0 && fds[j].fd == s.fd && fds[j].revents
                    && !readSome(s, maxCaptured, tooMuch, line))
                    closeQuietly(s.fd);
            }
        }
        if (!ended && waitpid(pid, waitStatus, WNOHANG) == pid)
            ended = true;
    }
    for (size_t i = 0; i < count; ++i) {
        streams[i].lines.finish(line);
        closeQuietly(streams[i].fd);
    }
    if (!ended) {
        while (waitpid(pid, waitStatus, 0) < 0 && errno == EINTR) {
        }
    }
}

std::vector<char*> pointers(const std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (const std::string& s : strings)
        result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

} // namespace

std::string dpkgAdminDir()
{
    const char* dir = getenv("DPKG_ADMINDIR");
    return dir && *dir ? dir : "/var/lib/dpkg";
}

int lockPackageManager(int waitMs, const LineSink& note, std::string* why)
{
    const std::string frontend = dpkgAdminDir() + "/lock-frontend";
    const std::string database = dpkgAdminDir() + "/lock";
    // dpkg makes these files itself; one that is a link is not dpkg's and is not followed.
    int fd = open(frontend.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        *why = "cannot open " + frontend + ": " + strerror(errno);
        return -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    bool noted = false;
    pid_t holder = 0;
    auto frontendFree = [&](pid_t* h) {
        if (takeWriteLock(fd))
            return true;
        *h = lockHolder(fd);
        return false;
    };
    if (!waitFor(frontendFree, frontend, deadline, note, &noted, &holder)) {
        *why = "the package manager stayed busy (" + holderText(frontend, holder) + ")";
        close(fd);
        return -1;
    }
    // Tools that predate the front-end lock take only the database lock.
    int db = open(database.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (db < 0 && errno != ENOENT) {
        *why = "cannot open " + database + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    auto databaseFree = [&](pid_t* h) { return db < 0 || (*h = lockHolder(db)) == 0; };
    bool free = waitFor(databaseFree, database, deadline, note, &noted, &holder);
    closeQuietly(db);
    if (!free) {
        *why = "the package manager stayed busy (" + holderText(database, holder) + ")";
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> packageToolEnvironment()
{
    std::vector<std::string> env;
    for (const char* name : kPassedOn) {
        const char* value = getenv(name);
        if (value && *value)
            env.push_back(std::string(name) + "=" + value);
        else if (strcmp(name, "PATH") == 0)
            env.push_back(std::string("PATH=") + kSystemPath);
    }
    env.push_back("DEBIAN_FRONTEND=noninteractive");
    env.push_back("DPKG_FRONTEND_LOCKED=1");
    env.push_back("LC_ALL=C");
    return env;
}

int runPackageTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::string* captured, size_t maxCaptured, const LineSink& line,
                   std::string* why)
{
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        *why = std::string("cannot make a pipe: ") + strerror(errno);
        closeQuietly(out[0]);
        closeQuietly(out[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // This program ignores the signals of a terminal or reader that went away; its tools
    // start with the usual handling.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args = pointers(argv), envp = pointers(env);
    pid_t pid = -1;
    int e = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeQuietly(out[1]);
    closeQuietly(err[1]);
    if (e != 0) {
        *why = "cannot run " + argv[0] + ": " + strerror(e);
        closeQuietly(out[0]);
        closeQuietly(err[0]);
        return -1;
    }
    Stream streams[2];
    streams[0].fd = out[0];
    streams[0].captured = captured;
    streams[1].fd = err[0];
    int status = 0;
    bool tooMuch = false;
    pump(streams, 2, pid, &status, maxCaptured, &tooMuch, line);
    if (tooMuch) {
        *why = argv[0] + " wrote more than " + std::to_string(maxCaptured) + " bytes";
        return -1;
    }
    if (WIFSIGNALED(status)) {
        *why = argv[0] + " was killed by signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}
