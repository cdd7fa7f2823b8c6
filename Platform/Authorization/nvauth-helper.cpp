// The privileged helper of the authorization layer: runs as root, reads launch requests from
// the socket on its standard input, starts each tool with exactly the given
// argument vector, answers whether the tool could be executed, and never waits for a tool.
// Each tool starts in the fixed surroundings of authSpawnFixed, not in the helper's. A
// platform tool that Linux lacks is played by the project's stand-in from the helper's folder.

#include "AuthorizationSpawn.h"
#include "AuthorizationWire.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <vector>

#ifndef NV_AUTH_INSTALLED_HELPER
#define NV_AUTH_INSTALLED_HELPER ""
#endif

namespace {

// Tools of the other platform that this system lacks, and the program of the project that
// plays each one, with the argument vector the caller gave.
struct StandIn {
    const char* platformTool;
    const char* name;
};
constexpr StandIn kStandIns[] = {
    {"/usr/sbin/pkgutil", "vesk-qm7-receipts"},
};

// Where the stand-ins are: beside the installed helper, by the folder fixed when it was
// configured, whatever path reached it; beside any other copy (a build tree's), its own.
std::string standInFolder()
{
    const std::string installed = NV_AUTH_INSTALLED_HELPER;
    if (!installed.empty() && authSameFile("/proc/self/exe", installed.c_str()))
        return installed.substr(0, installed.rfind('/'));
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return std::string();
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// Points argv[0] at the stand-in of a platform tool; holder keeps its path alive. Without a
// folder the platform path stays, and fails to start.
void mapStandIn(std::vector<char*>& argv, const std::string& folder, std::string& holder)
{
    if (folder.empty())
        return;
    for (const StandIn& s : kStandIns) {
        if (strcmp(argv[0], s.platformTool) == 0) {
            holder = folder + "/" + s.name;
            argv[0] = &holder[0];
            return;
        }
    }
}

void reapChildren(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// Splits the request body into an argv for execv; false when it is not count strings.
bool splitStrings(std::vector<char>& body, uint32_t count, std::vector<char*>& argv)
{
    argv.clear();
    size_t start = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\0')
            continue;
        argv.push_back(&body[start]);
        start = i + 1;
    }
    if (start != body.size() || argv.size() != count || argv[0][0] != '/')
        return false;
    argv.push_back(nullptr);
    return true;
}

// 0 when the tool was started, else the errno of its failed start.
int launch(char* const* argv)
{
    pid_t pid = -1;
    return authSpawnFixed(argv, -1, &pid);
}

} // namespace

int main()
{
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        fprintf(stderr, "%s: started only by the authorization layer of its program\n",
                kAuthHelperName);
        return 2;
    }
    // Keep the channel away from the tools: they get /dev/null as standard input and
    // share the helper's standard output and error.
    int channel = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    int devnull = open("/dev/null", O_RDONLY);
    if (channel < 0 || devnull < 0 || dup2(devnull, STDIN_FILENO) < 0)
        return 3;
    close(devnull);

    struct sigaction sa {};
    sa.sa_handler = reapChildren;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);

    if (!authWireWrite(channel, kAuthWireReady, sizeof kAuthWireReady))
        return 0;

    const std::string standIns = standInFolder();
    std::vector<char> body;
    std::vector<char*> argv;
    std::string mapped;
    for (;;) {
        AuthWireRequest request {};
        if (!authWireRead(channel, &request, sizeof request))
            break;
        if (request.bytes == 0 || request.bytes > kAuthWireMaxBytes || request.count == 0
            || request.count > kAuthWireMaxStrings)
            break; // not our client: stop rather than guess where the next request starts
        body.assign(request.bytes, '\0');
        if (!authWireRead(channel, body.data(), body.size()))
            break;
        int32_t answer = EINVAL;
        if (splitStrings(body, request.count, argv)) {
            mapStandIn(argv, standIns, mapped);
            answer = launch(argv.data());
        }
        if (!authWireWrite(channel, &answer, sizeof answer))
            break;
    }
    reapChildren(0);
    return 0;
}
