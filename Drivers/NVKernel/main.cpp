// nvkerneld: the kernel-driver stand-in.
//   nvkerneld [--root DIR] [--group NAME] [--plug "qm7|halvorne [options]"]... [--quiet]
//   nvkerneld --usb [--root DIR] [--group NAME] [--driver-major N] [--transfer-timeout MS] [--quiet]
//                                                                  QM7 units on USB
//   nvkerneld ctl [--root DIR] COMMAND [ARGS]...

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon.h"
#include "sim_backend.h"
#include "usb_backend.h"

namespace {

// Prints the three command forms to standard error and returns 2, the exit status main uses for
// every argument error.
int usage()
{
    fprintf(stderr,
            "usage: nvkerneld [--root DIR] [--group NAME] [--plug \"qm7|halvorne [options]\"]... [--quiet]\n"
            "       nvkerneld --usb [--root DIR] [--group NAME] [--driver-major N] [--transfer-timeout MS] [--quiet]\n"
            "       nvkerneld ctl [--root DIR] COMMAND [ARGS]...   (nvkerneld ctl help)\n");
    return 2;
}

// Sends `line` as one message to the control socket under `root`, waits up to ten seconds for one
// reply and prints it; the exit status is 0 only when the reply starts with "ok".
int controlCommand(const std::string& root, const std::string& line)
{
    std::string path = root + "/" + nvk::kControlSocket;
    sockaddr_un address;
    if (!nvk::socketAddress(path, address)) {
        fprintf(stderr, "nvkerneld ctl: root path too long: %s\n", root.c_str());
        return 1;
    }
    // A sequenced-packet socket keeps message boundaries, so the command and the reply each arrive
    // as one whole message.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fprintf(stderr, "nvkerneld ctl: no nvkerneld serves %s\n", root.c_str());
        if (fd >= 0)
            close(fd);
        return 1;
    }
    // A reply longer than 64 KiB is cut to this size, because a sequenced-packet receive drops the
    // rest of the message.
    std::vector<char> reply(1 << 16);
    ssize_t n = -1;
    // MSG_NOSIGNAL makes a daemon that has closed its end return an error here instead of raising
    // SIGPIPE.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) == 1)
            n = recv(fd, reply.data(), reply.size(), 0);
    }
    close(fd);
    // n stays -1 after a short send or a poll timeout, and recv gives 0 when the daemon closes
    // without replying; each case counts as no answer.
    if (n <= 0) {
        fprintf(stderr, "nvkerneld ctl: no answer from nvkerneld\n");
        return 1;
    }
    std::string text(reply.data(), size_t(n));
    printf("%s\n", text.c_str());
    return text.compare(0, 2, "ok") == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root = nvk::rootPath();
    std::string group;
    std::vector<std::string> plugs;
    bool quiet = false;
    bool useUsb = false;
    bool majorGiven = false;
    bool timeoutGiven = false;
    nvk::UsbOptions usbOptions;
    // In ctl mode only --root is taken as an option, and the first other word starts the command,
    // so "ctl --root /r plug qm7" sends "plug qm7".
    bool ctl = argc > 1 && strcmp(argv[1], "ctl") == 0;
    int i = ctl ? 2 : 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc)
            root = argv[++i];
        else if (!ctl && strcmp(argv[i], "--group") == 0 && i + 1 < argc && argv[i + 1][0])
            group = argv[++i];
        else if (!ctl && strcmp(argv[i], "--plug") == 0 && i + 1 < argc)
            plugs.push_back(argv[++i]);
        else if (!ctl && strcmp(argv[i], "--quiet") == 0)
            quiet = true;
        else if (!ctl && strcmp(argv[i], "--usb") == 0)
            useUsb = true;
        else if (!ctl && strcmp(argv[i], "--driver-major") == 0 && i + 1 < argc && atoi(argv[i + 1]) >= 1 &&
                 atoi(argv[i + 1]) <= 15) {
            usbOptions.driverMajor = uint8_t(atoi(argv[++i]));
            majorGiven = true;
        } else if (!ctl && strcmp(argv[i], "--transfer-timeout") == 0 && i + 1 < argc && atoi(argv[i + 1]) >= 10 &&
                   atoi(argv[i + 1]) <= 600000) {
            usbOptions.transferTimeoutMs = atoi(argv[++i]);
            timeoutGiven = true;
        } else if (ctl)
            break;
        else
            return usage();
    }
    if (root.empty() || root[0] != '/') {
        fprintf(stderr, "nvkerneld: the root must be an absolute path\n");
        return 2;
    }
    if (ctl) {
        if (i >= argc)
            return usage();
        std::string line;
        for (; i < argc; ++i)
            line += (line.empty() ? "" : " ") + std::string(argv[i]);
        return controlCommand(root, line);
    }

    // --plug belongs only to the simulated backend, and --driver-major and --transfer-timeout
    // belong only to --usb.
    if (useUsb ? !plugs.empty() : majorGiven || timeoutGiven) {
        fprintf(stderr, "nvkerneld: --plug plays simulated units (each with its own --driver-major); "
                        "--usb serves the ones on the bus (--driver-major, --transfer-timeout)\n");
        return 2;
    }
    nvk::Daemon daemon(root, useUsb ? nvk::newUsbBackend(usbOptions) : nvk::newSimBackend(), group);
    if (!daemon.start())
        return 1;
    if (!quiet)
        printf("nvkerneld serving %s%s\n", root.c_str(), useUsb ? " for QM7 units on USB" : "");
    // Plugs run through the same control path as ctl, after start has started the backend; a reply
    // that is not "ok" is printed even with --quiet.
    for (const std::string& plug : plugs) {
        std::string reply = daemon.control("plug " + plug);
        if (!quiet || reply.compare(0, 2, "ok") != 0)
            printf("%s\n", reply.c_str());
    }
    // run blocks until a signal or "quit", so the startup lines are flushed before it.
    fflush(stdout);
    daemon.run();
    daemon.shutdown();
    return 0;
}
