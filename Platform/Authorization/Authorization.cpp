#include "Authorization.h"

#include "AuthorizationSpawn.h"
#include "AuthorizationWire.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <vector>

#ifndef NV_AUTH_INSTALLED_HELPER
#define NV_AUTH_INSTALLED_HELPER ""
#endif

extern char** environ;

struct AuthorizationOpaqueRef {
    enum class Helper { NotStarted, Running, Failed };
    Helper helper = Helper::NotStarted;
    OSStatus failure = errAuthorizationInternal; // what every launch yields once Failed
    pid_t pid = -1;
    int channel = -1;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPkexec = "/usr/bin/pkexec";
// A started helper answers a launch within a fork and an exec; far longer means it is stuck.
constexpr int kAnswerTimeoutMs = 30000;
// How long a helper whose channel has closed gets to end on its own: longer where its exit
// status tells what happened at the prompt, short where only tidiness is at stake.
constexpr int kEarlyExitGraceMs = 3000;
constexpr int kFreeGraceMs = 500;
// How long a killed helper gets to be reaped before it is left to a later call.
constexpr int kKilledGraceMs = 500;
constexpr int kPollStepMs = 10;

int gAnswerTimeoutMs = kAnswerTimeoutMs;
std::string gHelperOverride;

// Process-wide: how many authorizations are live, whether the process could be traced
// before the first of them, and helpers that would not end when told.
std::mutex gLock;
int gLive = 0;
bool gWasDumpable = true;
std::vector<pid_t> gAbandoned;

// While an authorization is live, no process of the same user may trace this one or take
// its channel to the root helper.
void holdUndumpable()
{
    std::lock_guard<std::mutex> lock(gLock);
    if (gLive++ == 0) {
        gWasDumpable = prctl(PR_GET_DUMPABLE) == 1;
        prctl(PR_SET_DUMPABLE, 0);
    }
}

void releaseUndumpable()
{
    std::lock_guard<std::mutex> lock(gLock);
    if (--gLive == 0 && gWasDumpable)
        prctl(PR_SET_DUMPABLE, 1);
}

void reapAbandoned()
{
    std::lock_guard<std::mutex> lock(gLock);
    for (size_t i = 0; i < gAbandoned.size();) {
        pid_t r = waitpid(gAbandoned[i], nullptr, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR))
            ++i;
        else
            gAbandoned.erase(gAbandoned.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// True once pid has ended and been reaped (status -1 when it was not ours to reap); false
// when it still runs after ms.
bool reapWithin(pid_t pid, int ms, int* status)
{
    *status = -1;
    for (int waited = 0;; waited += kPollStepMs) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (waited >= ms)
            return false;
        usleep(kPollStepMs * 1000);
    }
}

// Never blocks for long: a helper that does not end within the grace is killed where that
// is permitted (a root helper under pkexec is not ours to kill), and one that still runs is
// left to be reaped by a later call. Its wait status, or -1 when it was left.
int endHelper(pid_t pid, int graceMs)
{
    int status = -1;
    if (reapWithin(pid, graceMs, &status))
        return status;
    kill(pid, SIGKILL);
    if (reapWithin(pid, kKilledGraceMs, &status))
        return status;
    fprintf(stderr, "authorization: helper %d does not end; left behind\n", static_cast<int>(pid));
    std::lock_guard<std::mutex> lock(gLock);
    gAbandoned.push_back(pid);
    return -1;
}

int stopHelper(AuthorizationRef ref, int graceMs)
{
    if (ref->channel >= 0)
        close(ref->channel);
    ref->channel = -1;
    int status = ref->pid > 0 ? endHelper(ref->pid, graceMs) : -1;
    ref->pid = -1;
    return status;
}

// The helper beside the running program. pkexec picks the polkit action by comparing the
// path it is given with the one the action names, so the installed copy goes by the path it
// was installed for, not by the way /proc/self/exe spells it.
std::string helperPath()
{
    if (!gHelperOverride.empty())
        return gHelperOverride;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return std::string();
    std::string path(self, static_cast<size_t>(n));
    std::string beside = path.substr(0, path.rfind('/') + 1) + kAuthHelperName;
    const char* installed = NV_AUTH_INSTALLED_HELPER;
    if (*installed && authSameFile(installed, beside.c_str()))
        return installed;
    return beside;
}

// What the helper's early end says about the prompt in front of it.
OSStatus statusOfEarlyExit(int waitStatus)
{
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 126)
        return errAuthorizationCanceled;
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 127)
        return errAuthorizationDenied;
    return errAuthorizationInternal;
}

// Waits until fd is ready for events; false at the deadline.
bool readyBy(int fd, short events, Clock::time_point deadline)
{
    pollfd p {fd, events, 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int n = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

// Whole transfers on the channel, done by the deadline or failed: a helper that stops
// reading or answering cannot hold the caller.
bool sendBy(int fd, const void* data, size_t size, Clock::time_point deadline)
{
    return authWireAll(static_cast<const char*>(data), size, [&](const char* p, size_t n) {
        return readyBy(fd, POLLOUT, deadline) ? send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT)
                                              : ssize_t(0);
    });
}

bool receiveBy(int fd, void* data, size_t size, Clock::time_point deadline)
{
    return authWireAll(static_cast<char*>(data), size, [&](char* p, size_t n) {
        return readyBy(fd, POLLIN, deadline) ? recv(fd, p, n, MSG_DONTWAIT) : ssize_t(0);
    });
}

Clock::time_point answerDeadline()
{
    return Clock::now() + std::chrono::milliseconds(gAnswerTimeoutMs);
}

OSStatus startHelper(AuthorizationRef ref)
{
    std::string helper = helperPath();
    if (helper.empty() || access(helper.c_str(), X_OK) != 0) {
        fprintf(stderr, "authorization: no privileged helper at %s\n", helper.c_str());
        return errAuthorizationInternal;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return errAuthorizationInternal;

    pid_t pid = -1;
    int err = 0;
    if (geteuid() == 0) {
        // Root already: start the helper as pkexec would have.
        char* argv[] = {&helper[0], nullptr};
        err = authSpawnFixed(argv, sv[1], &pid);
    } else {
        // pkexec sets the helper's surroundings itself.
        std::string pkexec = kPkexec;
        char* argv[] = {&pkexec[0], &helper[0], nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
        err = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    close(sv[1]);
    if (err != 0) {
        fprintf(stderr, "authorization: cannot start %s: %s\n", helper.c_str(), strerror(err));
        close(sv[0]);
        return errAuthorizationInternal;
    }
    ref->pid = pid;
    ref->channel = sv[0];

    // Under pkexec this blocks while the user answers the prompt (the helper speaks only once
    // it runs as root); started directly, the helper has no reason to be slow.
    char ready[sizeof kAuthWireReady];
    bool spoke = geteuid() == 0 ? receiveBy(ref->channel, ready, sizeof ready, answerDeadline())
                                : authWireRead(ref->channel, ready, sizeof ready);
    if (!spoke || memcmp(ready, kAuthWireReady, sizeof ready) != 0) {
        // One that closed its end is ending, and how tells what happened at the prompt.
        bool closing = readyBy(ref->channel, POLLIN, Clock::now());
        return statusOfEarlyExit(stopHelper(ref, closing ? kEarlyExitGraceMs : 0));
    }
    return errAuthorizationSuccess;
}

void markLost(AuthorizationRef ref)
{
    // It did not answer in time: no grace before the kill.
    stopHelper(ref, 0);
    ref->helper = AuthorizationOpaqueRef::Helper::Failed;
    ref->failure = errAuthorizationInternal;
}

} // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization)
{
    if (!authorization)
        return errAuthorizationInvalidPointer;
    *authorization = nullptr;
    if (flags != kAuthorizationFlagDefaults)
        return errAuthorizationInvalidFlags;
    if ((rights && rights->count != 0) || (environment && environment->count != 0))
        return errAuthorizationInvalidSet;
    reapAbandoned();
    *authorization = new (std::nothrow) AuthorizationOpaqueRef;
    if (!*authorization)
        return errAuthorizationInternal;
    holdUndumpable();
    return errAuthorizationSuccess;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef ref, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe)
{
    if (!ref)
        return errAuthorizationInvalidRef;
    if (!pathToTool || communicationsPipe)
        return errAuthorizationInvalidPointer;
    if (options != kAuthorizationFlagDefaults)
        return errAuthorizationInvalidFlags;

    std::string body(pathToTool);
    body.push_back('\0');
    uint32_t count = 1;
    for (char* const* a = arguments; a && *a; ++a, ++count) {
        body.append(*a);
        body.push_back('\0');
    }
    if (pathToTool[0] != '/' || body.size() > kAuthWireMaxBytes || count > kAuthWireMaxStrings)
        return errAuthorizationToolExecuteFailure;

    using Helper = AuthorizationOpaqueRef::Helper;
    if (ref->helper == Helper::Failed)
        return ref->failure;
    if (ref->helper == Helper::NotStarted) {
        OSStatus status = startHelper(ref);
        if (status != errAuthorizationSuccess) {
            ref->helper = Helper::Failed;
            ref->failure = status;
            return status;
        }
        ref->helper = Helper::Running;
    }

    AuthWireRequest request {count, static_cast<uint32_t>(body.size())};
    int32_t answer = 0;
    auto deadline = answerDeadline();
    if (!sendBy(ref->channel, &request, sizeof request, deadline)
        || !sendBy(ref->channel, body.data(), body.size(), deadline)
        || !receiveBy(ref->channel, &answer, sizeof answer, deadline)) {
        markLost(ref);
        return errAuthorizationToolEnvironmentError;
    }
    return answer == 0 ? errAuthorizationSuccess : errAuthorizationToolExecuteFailure;
}

OSStatus AuthorizationFree(AuthorizationRef ref, AuthorizationFlags flags)
{
    if (!ref)
        return errAuthorizationInvalidRef;
    if (flags != kAuthorizationFlagDefaults && flags != kAuthorizationFlagDestroyRights)
        return errAuthorizationInvalidFlags;
    stopHelper(ref, kFreeGraceMs);
    delete ref;
    releaseUndumpable();
    reapAbandoned();
    return errAuthorizationSuccess;
}

void AuthorizationSetHelperPathForTesting(const char* path)
{
    gHelperOverride = path ? path : "";
}

void AuthorizationSetAnswerTimeoutForTesting(int milliseconds)
{
    gAnswerTimeoutMs = milliseconds > 0 ? milliseconds : kAnswerTimeoutMs;
}
