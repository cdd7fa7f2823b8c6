/*
 * Decides whether a client on a socket may open a device node, judging the way the kernel would.
 * peerOf takes the client's uid, gid, pid and supplementary groups from the socket. readNodeAccess
 * stats the node and reads its access ACL xattr through parseAcl. permits applies the owner,
 * named-user, group and other classes to that snapshot. mayOpenNode joins the two for read plus
 * write, lets root through first, and writes a sentence naming the node's owner, group, mode and
 * the class that decided. describePeer formats a Peer for the log.
 */
#include "peer_access.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "nvk_bytes.h"

namespace nvk {

namespace {

constexpr uint32_t kAclVersion = 2;
constexpr size_t kAclHeader = 4, kAclEntrySize = 8;
// 4 + 1024 × 8 = 8196 bytes. A larger ACL makes getxattr fail with ERANGE, which readNodeAccess
// reports as an error.
constexpr size_t kMaxAclBytes = kAclHeader + 1024 * kAclEntrySize; // far more than any node carries
// Bounds the group list that the second round of peerOf will allocate from the length the kernel
// reports.
constexpr size_t kMaxGroups = 65536;                              // NGROUPS_MAX

// The primary gid counts as a group membership just as a supplementary group does.
bool inGroup(const Peer& peer, gid_t group)
{
    return peer.gid == group || std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

// Every wanted bit must be granted: perm 4 against want 6 gives 4 ≠ 6, so false.
bool grants(unsigned perm, unsigned want) { return (perm & want) == want; }

std::string octal(mode_t mode)
{
    char text[8];
    // Keeps the permission, setuid, setgid and sticky bits as four octal digits. A node of mode
    // 020660 gives "0660"; four digits and the terminator fit in 8 bytes.
    snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

} // namespace

bool peerOf(int fd, Peer* peer)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    // A short length means the kernel did not fill a whole ucred, so nothing here is relied on.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false;
    peer->uid = cred.uid;
    peer->gid = cred.gid;
    peer->pid = cred.pid;
    // The kernel says how much room the list needs when the first guess is short.
    std::vector<gid_t> groups(32);
    // At most two tries: first with 32 slots, then with the size the kernel asked for. A list that
    // grows between the two tries gives false.
    for (int round = 0; round < 2; ++round) {
        length = socklen_t(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            // The kernel writes back the bytes it used, so the list shrinks to the real group
            // count.
            groups.resize(length / sizeof(gid_t));
            peer->groups = std::move(groups);
            return true;
        }
        // Any error other than "too small", or an implausible count, ends with false.
        if (errno != ERANGE || length / sizeof(gid_t) > kMaxGroups)
            return false;
        groups.resize(length / sizeof(gid_t));
    }
    return false;
}

bool parseAcl(const uint8_t* bytes, size_t size, std::vector<AclEntry>* entries)
{
    // The size must be the header plus whole entries. 4 + 3 × 8 = 28 reads; 30 does not. A header
    // alone reads as an empty list.
    if (size < kAclHeader || (size - kAclHeader) % kAclEntrySize != 0 || get32(bytes) != kAclVersion)
        return false;
    entries->clear();
    for (size_t at = kAclHeader; at < size; at += kAclEntrySize)
        entries->push_back(AclEntry{get16(bytes + at), get16(bytes + at + 2), get32(bytes + at + 4)});
    return true;
}

bool readNodeAccess(const std::string& node, NodeAccess* access, std::string* why)
{
    struct stat st{};
    if (stat(node.c_str(), &st) != 0) {
        *why = node + ": " + strerror(errno);
        return false;
    }
    access->owner = st.st_uid;
    access->group = st.st_gid;
    access->mode = st.st_mode;
    access->hasAcl = false;
    access->acl.clear();
    // One call reads any ACL up to kMaxAclBytes.
    std::vector<uint8_t> bytes(kMaxAclBytes);
    ssize_t n = getxattr(node.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
    if (n < 0) {
        // Without an ACL, or on a filesystem without ACLs, hasAcl stays false.
        if (errno == ENODATA || errno == ENOTSUP)
            return true; // the mode alone decides
        *why = node + ": its ACL: " + strerror(errno);
        return false;
    }
    if (!parseAcl(bytes.data(), size_t(n), &access->acl)) {
        *why = node + ": an ACL that does not read";
        return false;
    }
    access->hasAcl = true;
    return true;
}

bool permits(const NodeAccess& access, const Peer& peer, unsigned want, std::string* why)
{
    if (!access.hasAcl) {
        // The first class that matches decides, and no other class is consulted. With mode 0660, a
        // group member gets (0660 >> 3) & 7 = 6, which grants read and write. An owner is judged
        // by the owner bits alone, even where the group bits would grant more.
        unsigned shift = peer.uid == access.owner ? 6 : inGroup(peer, access.group) ? 3 : 0;
        *why = shift == 6 ? "its owner" : shift == 3 ? "its group" : "others";
        return grants((access.mode >> shift) & 7, want);
    }
    // If an ACL repeats a mask or other entry, the last one counts.
    const AclEntry* mask = nullptr;
    const AclEntry* other = nullptr;
    for (const AclEntry& e : access.acl) {
        if (e.tag == AclEntry::kMask)
            mask = &e;
        else if (e.tag == AclEntry::kOther)
            other = &e;
    }
    // A named-user or group entry grants only when the mask also grants; with no mask the entry
    // alone decides.
    auto masked = [&](unsigned perm) { return grants(perm, want) && (!mask || grants(mask->perm, want)); };
    for (const AclEntry& e : access.acl) {
        // The owner entry is not limited by the mask.
        if (e.tag == AclEntry::kUserObj && peer.uid == access.owner) {
            *why = "its owner";
            return grants(e.perm, want);
        }
    }
    for (const AclEntry& e : access.acl) {
        if (e.tag == AclEntry::kUser && peer.uid == e.id) {
            *why = "its ACL entry for user " + std::to_string(e.id);
            return masked(e.perm);
        }
    }
    // Any matching group entry that grants is enough; a match that grants nothing still
    // keeps the client out of "others".
    bool member = false;
    for (const AclEntry& e : access.acl) {
        bool matches = (e.tag == AclEntry::kGroupObj && inGroup(peer, access.group)) ||
                       (e.tag == AclEntry::kGroup && inGroup(peer, gid_t(e.id)));
        if (!matches)
            continue;
        member = true;
        if (masked(e.perm)) {
            *why = e.tag == AclEntry::kGroupObj ? "its group" : "its ACL entry for group " + std::to_string(e.id);
            return true;
        }
    }
    // A client that matched a group entry but was granted nothing is refused; it does not fall
    // through to "others".
    if (member) {
        *why = "its groups' ACL entries";
        return false;
    }
    *why = "others";
    // An ACL without an other entry refuses everyone who reaches this point.
    return other && grants(other->perm, want);
}

bool mayOpenNode(const std::string& node, const Peer& peer, std::string* why)
{
    // Root passes before the node is even looked at, so a missing node still returns true.
    if (peer.uid == 0) {
        *why = "root";
        return true;
    }
    NodeAccess access;
    std::string decided;
    if (!readNodeAccess(node, &access, &decided)) {
        *why = "cannot read the access of " + decided;
        return false;
    }
    // 6 asks for both read (4) and write (2).
    bool ok = permits(access, peer, 6, &decided);
    *why = node + " (owner " + std::to_string(access.owner) + ", group " + std::to_string(access.group) + ", mode " +
           octal(access.mode) + (access.hasAcl ? ", with an ACL" : "") + ") is " + (ok ? "" : "not ") +
           "theirs to open by " + decided;
    return ok;
}

std::string describePeer(const Peer& peer)
{
    std::string text = "user " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ", groups " +
                       std::to_string(peer.gid);
    // The primary gid is printed first and skipped here, so it does not appear twice.
    for (gid_t g : peer.groups)
        if (g != peer.gid)
            text += "," + std::to_string(g);
    return text + ")";
}

} // namespace nvk
