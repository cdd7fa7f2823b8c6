#include "AuthorizationSpawn.h"

#include "AuthorizationWire.h"

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

const char* const kAuthFixedEnvironment[] = {
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME=/root",
    "LOGNAME=root",
    "USER=root",
    "SHELL=/bin/sh",
    nullptr,
};

namespace {

// Everything from 3 up closes at exec; until then the report pipe stays usable.
void closeFromThreeOnExec()
{
    if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    rlimit limit {};
    int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? static_cast<int>(limit.rlim_cur)
        : 65536;
    for (int fd = 3; fd < last; ++fd)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// In the child between fork and exec. Returns only on failure, with its errno.
int execFixed(char* const* argv, int stdinFd)
{
    if (stdinFd >= 0 && stdinFd != STDIN_FILENO && dup2(stdinFd, STDIN_FILENO) < 0)
        return errno;
    if (chdir("/") != 0)
        return errno;
    // An ignored SIGPIPE or a blocked signal of the caller would otherwise carry over.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &byDefault, nullptr);
    closeFromThreeOnExec();
    execve(argv[0], argv, const_cast<char* const*>(kAuthFixedEnvironment));
    return errno;
}

} // namespace

int authSpawnFixed(char* const* argv, int stdinFd, pid_t* pid)
{
    *pid = -1;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        close(report[0]);
        close(report[1]);
        return e;
    }
    if (child == 0) {
        int e = execFixed(argv, stdinFd);
        ssize_t ignored = write(report[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int e = 0;
    // End of file without a word: the exec succeeded and closed the report pipe.
    if (!authWireRead(report[0], &e, sizeof e))
        e = 0;
    close(report[0]);
    if (e != 0) {
        // It ends right after its report; a reaper of the caller's may have taken it already.
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return e;
    }
    *pid = child;
    return 0;
}

bool authSameFile(const char* a, const char* b)
{
    struct stat first {}, second {};
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev
        && first.st_ino == second.st_ino;
}
