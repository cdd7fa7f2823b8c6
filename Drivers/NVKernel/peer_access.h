#ifndef NVK_PEER_ACCESS_H
#define NVK_PEER_ACCESS_H

// Who may use a unit that has a device node: exactly who may open that node for reading and
// writing, as the kernel decides it from the node's owner, group, mode and POSIX access ACL
// (the entry logind's uaccess adds for the seat's active user, the group audio of the udev
// rule). Root always may. The client is known by the credentials its socket carries
// (SO_PEERCRED, SO_PEERGROUPS), which need no /proc and cannot be forged by the client.

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace nvk {

struct Peer {
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    pid_t pid = 0;
    std::vector<gid_t> groups; // supplementary groups
};

// The connected client of `fd`; false when the socket does not tell.
bool peerOf(int fd, Peer* peer);

// One entry of a POSIX access ACL.
struct AclEntry {
    enum Tag : uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
    uint16_t tag;
    uint16_t perm; // 4 read, 2 write, 1 execute
    uint32_t id;   // the user or group of kUser and kGroup entries
};

// A node's access as the kernel sees it: with no ACL, the mode's three classes.
struct NodeAccess {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    bool hasAcl = false;
    std::vector<AclEntry> acl;
};

// Reads "system.posix_acl_access" (version 2: a 4-byte header, 8 bytes per entry). False
// for anything else; an ACL that does not read is no one's to rely on.
bool parseAcl(const uint8_t* bytes, size_t size, std::vector<AclEntry>* entries);

// The node's owner, group, mode and ACL; false with `why` set when it cannot be read.
bool readNodeAccess(const std::string& node, NodeAccess* access, std::string* why);

// Whether `peer` may open a node of this access for `want` (4 read | 2 write), by the
// kernel's rule (owner, then named users under the mask, then any matching group entry
// under the mask, then others). `why` names the class that decided.
bool permits(const NodeAccess& access, const Peer& peer, unsigned want, std::string* why);

// Root, or permits() for reading and writing on the node as it is now.
bool mayOpenNode(const std::string& node, const Peer& peer, std::string* why);

// "user 1000 (pid 42, groups 1000,29)" for the daemon's log.
std::string describePeer(const Peer& peer);

} // namespace nvk

#endif
