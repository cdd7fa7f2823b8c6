// Any packets from any clients, on the control socket and on the user-client and interest
// sockets of a QM7 and a Halvorne unit: the daemon answers each with a well-formed reply (or
// drops the sender), never reads past what it received, and keeps serving.
// Input: records of a target byte (0 control, 1 QM7 user client, 2 Halvorne user client,
// 3 QM7 interest), a 16-bit little-endian length and that many bytes, sent as one packet. A
// client keeps its connection for the whole input, so an open can be followed by calls.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon.h"
#include "sim_backend.h"
#include "nvkernel_protocol.h"

namespace {

int connectTo(const std::string& path)
{
    sockaddr_un address;
    if (!nvk::socketAddress(path, address))
        return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Everything the daemon has to do now: connections to accept, packets to answer.
void settle()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Reads what the daemon sent and traps on a reply that is not one of its protocol.
void checkReplies(int fd, int target)
{
    static uint8_t reply[1 << 16];
    for (;;) {
        ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT | MSG_TRUNC);
        if (n <= 0)
            return;
        if (size_t(n) > sizeof reply)
            __builtin_trap();
        if (target == 0) {
            if (memcmp(reply, "ok", 2) != 0 && memcmp(reply, "error", 5) != 0)
                __builtin_trap();
            continue;
        }
        nvk::MessageHeader head{};
        if (size_t(n) < sizeof head)
            __builtin_trap();
        memcpy(&head, reply, sizeof head);
        bool known = head.op == nvk::kOpOpenReply || head.op == nvk::kOpCallReply || head.op == nvk::kOpNotice;
        if (head.magic != nvk::kMagic || head.version != nvk::kVersion || !known ||
            head.size != size_t(n) - sizeof head || head.size > nvk::kMaxPayload)
            __builtin_trap();
    }
}

std::string gRoot;
int gHome = -1;

void removeRoot()
{
    std::string command = "rm -rf '" + gRoot + "'";
    if (!gRoot.empty() && system(command.c_str()) != 0)
        gRoot.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (gRoot.empty()) {
        // In memory where there is such a folder: a daemon per input writes and syncs files.
        for (const char* base : {"/dev/shm", "/tmp"}) {
            std::string pattern = std::string(base) + "/nvkd-fuzz-XXXXXX";
            if (gRoot.empty() && mkdtemp(&pattern[0]))
                gRoot = pattern;
        }
        if (gRoot.empty())
            abort();
        gHome = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        atexit(removeRoot);
    }
    std::string paths[4];
    {
        nvk::Daemon daemon(gRoot, nvk::newSimBackend());
        if (!daemon.start())
            abort();
        for (const char* kind : {"qm7", "halvorne"}) {
            std::string reply = daemon.control(std::string("plug ") + kind);
            size_t entry = reply.find(" entry ");
            if (entry == std::string::npos)
                abort();
            std::string service = gRoot + "/" + (kind[0] == 'q' ? "NVKernelDeviceVESKQM7/" : "NVKernelDeviceHalvorneTessel9/") +
                                  reply.substr(entry + 7) + "/";
            if (kind[0] == 'q') {
                paths[1] = service + nvk::kUserClientSocket;
                paths[3] = service + nvk::kInterestSocket;
            } else {
                paths[2] = service + nvk::kUserClientSocket;
            }
        }
        paths[0] = gRoot + "/" + nvk::kControlSocket;

        int fds[4] = {-1, -1, -1, -1};
        size_t at = 0;
        while (at + 3 <= size) {
            int target = data[at] % 4;
            size_t length = data[at + 1] | size_t(data[at + 2]) << 8;
            at += 3;
            if (length > size - at)
                length = size - at;
            if (fds[target] < 0)
                fds[target] = connectTo(paths[target]); // gone after an unplug or a quit
            if (fds[target] >= 0) {
                send(fds[target], data + at, length, MSG_DONTWAIT | MSG_NOSIGNAL);
                settle();
                checkReplies(fds[target], target);
            }
            at += length;
        }
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        settle();
    }
    if (fchdir(gHome) != 0) // the daemon works in its root; crash files belong here
        abort();
    return 0;
}
