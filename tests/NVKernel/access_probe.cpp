// What one user may do with a running nvkerneld, printed one line per way in, each "ok",
// "refused" (the system said no) or "failed <errno>":
//   nvk_access_probe ROOT SERVICE_DIR      (SERVICE_DIR relative to ROOT: <class>/<entry id>)
//   nvk_access_probe --hello               (prints "hello": the probe runs at all)

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "nvkernel_protocol.h"

namespace {

const char* verdict(bool ok, int error)
{
    static char text[32];
    if (ok)
        return "ok";
    if (error == EACCES || error == EPERM)
        return "refused";
    snprintf(text, sizeof text, "failed %d", error);
    return text;
}

// Sends one packet on a fresh connection and returns the reply, or "" with errno set.
std::string exchange(const std::string& path, const std::string& packet)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        if (packet.empty()) {
            reply = "connected";
        } else if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == ssize_t(packet.size())) {
            pollfd p{fd, POLLIN, 0};
            char buffer[2048];
            ssize_t n = poll(&p, 1, 10000) == 1 ? recv(fd, buffer, sizeof buffer, 0) : -1;
            if (n > 0)
                reply.assign(buffer, size_t(n));
            else
                errno = ETIMEDOUT;
        }
    }
    int error = errno;
    close(fd);
    errno = error;
    return reply;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--hello") == 0) {
        printf("hello\n");
        return 0;
    }
    if (argc != 3)
        return 2;
    std::string root = argv[1];
    std::string service = root + "/" + argv[2];

    std::string reply = exchange(root + "/" + nvk::kControlSocket, "list");
    printf("control %s\n", verdict(reply.compare(0, 2, "ok") == 0, errno));

    std::string cls = service.substr(0, service.rfind('/'));
    std::string entry = service.substr(service.rfind('/') + 1);
    bool listed = false;
    errno = 0;
    if (DIR* dir = opendir(cls.c_str())) {
        while (dirent* e = readdir(dir))
            listed = listed || entry == e->d_name;
        closedir(dir);
    }
    printf("listing %s\n", verdict(listed, errno));

    char bytes[64];
    int fd = open((service + "/" + nvk::kPropertiesFile).c_str(), O_RDONLY | O_CLOEXEC);
    bool readable = fd >= 0 && ::read(fd, bytes, sizeof bytes) > 0;
    printf("properties %s\n", verdict(readable, errno));
    if (fd >= 0)
        close(fd);

    nvk::MessageHeader opening{nvk::kMagic, nvk::kVersion, nvk::kOpOpen, 2, 0};
    reply = exchange(service + "/" + nvk::kUserClientSocket, std::string(reinterpret_cast<char*>(&opening), sizeof opening));
    nvk::MessageHeader answer{};
    if (reply.size() >= sizeof answer)
        memcpy(&answer, reply.data(), sizeof answer);
    printf("user-client %s\n", verdict(reply.size() >= sizeof answer && answer.arg == nvk::kStatusOK, errno));

    reply = exchange(service + "/" + nvk::kInterestSocket, std::string());
    printf("interest %s\n", verdict(!reply.empty(), errno));
    return 0;
}
