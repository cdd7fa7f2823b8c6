// What one user may do with a running nvkerneld, printed one line per way in, each "ok",
// "refused" (the system or the daemon said no) or "failed <errno or status>":
//   nvk_access_probe ROOT SERVICE_DIR [--flash]  (SERVICE_DIR relative to ROOT: <class>/<entry id>)
// With --flash, the opened user client also prepares the unit and writes page 0 (a QM7 with
// control-request layout B).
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

#include "nvk_bytes.h"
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

int connectTo(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    int error = errno;
    close(fd);
    errno = error;
    return -1;
}

// Sends one packet and returns the reply, or "" with errno set (a connection the daemon shut
// at once is a refusal).
std::string roundTrip(int fd, const std::string& packet)
{
    std::string reply;
    if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != ssize_t(packet.size())) {
        errno = errno == EPIPE || errno == ECONNRESET ? EACCES : errno;
        return reply;
    }
    pollfd p{fd, POLLIN, 0};
    char buffer[2048];
    ssize_t n = poll(&p, 1, 10000) == 1 ? recv(fd, buffer, sizeof buffer, 0) : -1;
    if (n > 0)
        reply.assign(buffer, size_t(n));
    else
        errno = n == 0 || errno == ECONNRESET ? EACCES : ETIMEDOUT;
    return reply;
}

// Sends one packet on a fresh connection and returns the reply, or "" with errno set.
std::string exchange(const std::string& path, const std::string& packet)
{
    int fd = connectTo(path);
    if (fd < 0)
        return std::string();
    std::string reply = roundTrip(fd, packet);
    int error = errno;
    close(fd);
    errno = error;
    return reply;
}

std::string message(uint16_t op, uint32_t arg, const std::string& body = std::string())
{
    nvk::MessageHeader head{nvk::kMagic, nvk::kVersion, op, arg, uint32_t(body.size())};
    return std::string(reinterpret_cast<char*>(&head), sizeof head) + body;
}

// The status of a reply, or -1 when there is none.
long statusOf(const std::string& reply)
{
    nvk::MessageHeader answer{};
    if (reply.size() < sizeof answer)
        return -1;
    memcpy(&answer, reply.data(), sizeof answer);
    return answer.arg;
}

// Prepares the unit and writes page 0 of it on an opened connection: "ok", or what failed.
std::string flash(int fd)
{
    std::string prepare(nvk::kRecordSize, '\0');
    prepare[0] = 33;
    long status = statusOf(roundTrip(fd, message(nvk::kOpCall, 0, prepare)));
    if (status != nvk::kStatusOK)
        return "failed prepare " + std::to_string(status);
    uint8_t page[nvk::kRecordSize] = {34};
    nvk::put32(page + 132, 64);        // length
    nvk::put32(page + 144, 0x40);      // vendor request, to the device, out
    page[152] = 0x55;                  // the page request; value and index (page) 0
    status = statusOf(roundTrip(fd, message(nvk::kOpCall, 0, std::string(reinterpret_cast<char*>(page), sizeof page))));
    return status == nvk::kStatusOK ? "ok" : "failed page " + std::to_string(status);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--hello") == 0) {
        printf("hello\n");
        return 0;
    }
    bool flashToo = argc == 4 && strcmp(argv[3], "--flash") == 0;
    if (argc != 3 && !flashToo)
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

    int user = connectTo(service + "/" + nvk::kUserClientSocket);
    bool opened = user >= 0 && statusOf(roundTrip(user, message(nvk::kOpOpen, 2))) == nvk::kStatusOK;
    printf("user-client %s\n", verdict(opened, errno));

    // A connection the daemon refuses is shut as it is accepted. The daemon accepts on a
    // listening socket before it reads a packet that came later on a connection made later,
    // so once an opened user client has had its answer, an interest connection still open was
    // taken; without one, the shut is waited for.
    int interest = connectTo(service + "/" + nvk::kInterestSocket);
    int error = errno;
    bool listening = false;
    if (interest >= 0) {
        if (opened)
            roundTrip(user, message(nvk::kOpOpen, 2)); // answered, whatever it says
        pollfd p{interest, POLLIN, 0};
        char byte;
        listening = poll(&p, 1, opened ? 0 : 10000) == 0 || recv(interest, &byte, 1, MSG_DONTWAIT) > 0;
        error = listening ? 0 : EACCES;
        close(interest);
    }
    printf("interest %s\n", verdict(listening, error));

    if (flashToo)
        printf("flash %s\n", opened ? flash(user).c_str() : "refused");
    if (user >= 0)
        close(user);
    return 0;
}
