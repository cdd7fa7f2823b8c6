#ifndef NVKERNEL_PROTOCOL_H
#define NVKERNEL_PROTOCOL_H

// The wire protocol between nvkerneld and its clients (docs/nvkernel-protocol.md). Shared by
// the daemon and the device-services client; nothing else includes it. What the records
// carry is the wire contract's (nvkernel_contract.h).
//
// Service directory: <root>/<service class>/<entry id>/ holds kPropertiesFile and two
// SOCK_SEQPACKET sockets, kUserClientSocket (connections) and kInterestSocket (notices).
// Every message is one packet: a MessageHeader followed by `size` payload bytes, all in host
// byte order (little-endian).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "nvkernel_contract.h"

namespace nvk {

constexpr uint32_t kMagic = 0x504B564E; // "NVKP" in memory
constexpr uint16_t kVersion = 1;
constexpr uint32_t kMaxPayload = 1024;  // anything larger is refused
constexpr uint32_t kNoticeWords = 16;   // words a notice carries at most

enum Op : uint16_t {
    kOpOpen = 1,      // client -> daemon, arg = user-client type, no payload
    kOpOpenReply = 2, // daemon -> client, arg = Status
    kOpCall = 3,      // client -> daemon, arg = method selector, payload = structure in
    kOpCallReply = 4, // daemon -> client, arg = Status, payload = structure out (may be short)
    kOpNotice = 5,    // daemon -> interest client, arg = message type, payload = 32-bit words
};

enum Status : uint32_t {
    kStatusOK = 0,
    kStatusBadMessage = 1,  // not a message of this protocol, or out of order
    kStatusUnsupported = 2, // unknown user-client type, selector, code or request
    kStatusBadArgument = 3, // a field of the record is out of range
    kStatusBusy = 4,        // the device refuses for now (firmware update not possible)
    kStatusDevice = 5,      // the device failed the request
    kStatusNotOpen = 6,     // call before a successful open
};

struct MessageHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t op;
    uint32_t arg;
    uint32_t size; // payload bytes after the header
};
static_assert(sizeof(MessageHeader) == 16, "fixed wire layout");

constexpr const char* kPropertiesFile = "properties.plist";
constexpr const char* kUserClientSocket = "user-client";
constexpr const char* kInterestSocket = "interest";

constexpr const char* kControlSocket = ".control";

// Entry ids are below this value; client-side object handles use the range above it.
constexpr uint32_t kEntryIdLimit = 0x80000000u;

// $NVKERNEL_ROOT; else /run/nvkernel for root, $XDG_RUNTIME_DIR/nvkernel otherwise, and
// /tmp/nvkernel-<uid> when no runtime directory is set.
// The socket address of `path`; false when the path does not fit one.
inline bool socketAddress(const std::string& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

inline std::string rootPath()
{
    const char* root = getenv("NVKERNEL_ROOT");
    if (root && *root)
        return root;
    if (geteuid() == 0)
        return "/run/nvkernel";
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return std::string(runtime) + "/nvkernel";
    return "/tmp/nvkernel-" + std::to_string(geteuid());
}

constexpr const char* kSystemRoot = "/run/nvkernel"; // the installed daemon's (its systemd unit)

// True while a daemon serves `root`: its control socket is there (a daemon removes it as it
// ends). A root another user's daemon keeps from this user is not seen.
inline bool rootServed(const std::string& root)
{
    struct stat st{};
    return lstat((root + "/" + kControlSocket).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether a client may believe what serves `root`: only this user or root can have made it
// what it is. The folder is no link, and no one but its owner may write to it; it is this
// user's or root's, or another user's made in a folder that only root may write to (the
// installed daemon's runtime folder, which systemd makes for the daemon's own user). Every
// folder above it is this user's or root's, and writable by others only when sticky (/tmp).
// A /tmp/nvkernel-<uid> that another user made first, with a .control of theirs, is not.
inline bool rootTrusted(const std::string& root)
{
    if (root.size() < 2 || root[0] != '/')
        return false;
    uid_t me = geteuid();
    struct stat st{};
    for (size_t slash = 0; slash != std::string::npos; slash = root.find('/', slash + 1)) {
        std::string above = slash == 0 ? "/" : root.substr(0, slash);
        if (stat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != me) ||
            ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)))
            return false;
    }
    struct stat up = st; // the folder the root is in
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022))
        return false;
    return st.st_uid == me || st.st_uid == 0 || (up.st_uid == 0 && !(up.st_mode & 022));
}

// Of a user's own root and the system root: the own one when a daemon serves it, else the
// system one when its daemon serves it (a desktop user with the installed daemon), else the
// own one, where a daemon started later is seen. A root that is not to be trusted counts as
// not served.
inline std::string chooseClientRoot(const std::string& own, const std::string& system)
{
    auto served = [](const std::string& root) { return rootServed(root) && rootTrusted(root); };
    return !served(own) && served(system) ? system : own;
}

// The root a client looks in: $NVKERNEL_ROOT; for root the system root; for another user as
// chooseClientRoot() has it.
inline std::string clientRootPath()
{
    const char* root = getenv("NVKERNEL_ROOT");
    if ((root && *root) || geteuid() == 0)
        return rootPath();
    return chooseClientRoot(rootPath(), kSystemRoot);
}

} // namespace nvk

#endif
