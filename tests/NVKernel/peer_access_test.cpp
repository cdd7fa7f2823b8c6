// Who may open a unit's device node, decided as the kernel decides it: the node's mode, or
// its POSIX access ACL with the mask over named entries and the owning group.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvk_bytes.h"
#include "peer_access.h"

namespace {

using nvk::AclEntry;

// Every node in the rows is owned by kOwner with group kAudio; kUsers and kPlugdev are groups that
// grant nothing on it.
constexpr uid_t kOwner = 0, kSeatUser = 1000, kOther = 1001;
constexpr gid_t kAudio = 29, kUsers = 100, kPlugdev = 46;
// Read (4) plus write (2) is the access that every row asks for.
constexpr unsigned kRW = 6;

// The ACL logind's uaccess leaves on a node of group audio, mode 0660: the seat's user by
// name, under a mask that lets read and write through.
std::vector<AclEntry> uaccess(unsigned userPerm, unsigned maskPerm)
{
    // The entries are owner rw, the seat user with userPerm, owning group rw, the mask, and others
    // none; a named user's effective right is userPerm ANDed with maskPerm, so uaccess(6, 4)
    // grants only read.
    return {{AclEntry::kUserObj, 6, 0}, {AclEntry::kUser, uint16_t(userPerm), kSeatUser}, {AclEntry::kGroupObj, 6, 0},
            {AclEntry::kMask, uint16_t(maskPerm), 0}, {AclEntry::kOther, 0, 0}};
}

struct Row {
    const char* name;
    mode_t mode;
    // An empty acl means the node has none, so the mode bits decide.
    std::vector<AclEntry> acl; // none when empty
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool expected;
};

TEST(NVKernelPeerAccess, DecidesAsTheKernelDoes)
{
    // Rows with an ACL follow the POSIX order: a matching owner entry decides alone, then named
    // users, then matching group entries under the mask, then others; a group that matches but
    // denies does not fall through to others.
    const Row rows[] = {
        {"owner, mode 0660", 0660, {}, kOwner, kUsers, {}, true},
        {"group audio as a supplementary group", 0660, {}, kOther, kUsers, {kAudio}, true},
        {"group audio as the primary group", 0660, {}, kOther, kAudio, {}, true},
        {"neither owner nor group", 0660, {}, kOther, kUsers, {kPlugdev}, false},
        {"others, mode 0666", 0666, {}, kOther, kUsers, {}, true},
        {"group may only read", 0640, {}, kOther, kUsers, {kAudio}, false},
        {"the owner class decides for the owner, whatever the group may", 0060, {}, kOwner, kAudio, {}, false},
        {"the seat's user by the uaccess entry", 0660, uaccess(6, 6), kSeatUser, kUsers, {}, true},
        {"a named entry under a mask of read only", 0660, uaccess(6, 4), kSeatUser, kUsers, {}, false},
        {"a named entry of read only", 0660, uaccess(4, 6), kSeatUser, kUsers, {}, false},
        {"the group audio beside the uaccess entry", 0660, uaccess(6, 6), kOther, kUsers, {kAudio}, true},
        {"another user beside the uaccess entry", 0660, uaccess(6, 6), kOther, kUsers, {kPlugdev}, false},
        {"one of the client's groups grants, another does not", 0660,
         {{AclEntry::kUserObj, 6, 0}, {AclEntry::kGroupObj, 6, 0}, {AclEntry::kGroup, 4, kPlugdev},
          {AclEntry::kMask, 6, 0}, {AclEntry::kOther, 0, 0}},
         kOther, kPlugdev, {kAudio}, true},
        {"a matching group entry keeps its members out of others", 0666,
         {{AclEntry::kUserObj, 6, 0}, {AclEntry::kGroupObj, 0, 0}, {AclEntry::kMask, 6, 0}, {AclEntry::kOther, 6, 0}},
         kOther, kAudio, {}, false},
        {"a named entry for the owner does not count", 0660,
         {{AclEntry::kUserObj, 0, 0}, {AclEntry::kUser, 6, kOwner}, {AclEntry::kGroupObj, 6, 0},
          {AclEntry::kMask, 6, 0}, {AclEntry::kOther, 6, 0}},
         kOwner, kAudio, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nvk::NodeAccess access;
        access.owner = kOwner;
        access.group = kAudio;
        access.mode = row.mode;
        access.hasAcl = !row.acl.empty();
        access.acl = row.acl;
        nvk::Peer peer;
        peer.uid = row.uid;
        peer.gid = row.gid;
        peer.groups = row.groups;
        std::string why;
        // Every decision, granted or refused, must come with a reason in why.
        EXPECT_EQ(nvk::permits(access, peer, kRW, &why), row.expected) << why;
        EXPECT_FALSE(why.empty());
    }
}

// Lays out entries as parseAcl reads them: a 4-byte version, then 8 bytes per entry (tag 2, perm
// 2, id 4). extra appends zero bytes that form no entry, so 5 entries give 44 bytes, and 47 with
// extra 3.
std::vector<uint8_t> aclBytes(uint32_t version, const std::vector<AclEntry>& entries, size_t extra = 0)
{
    std::vector<uint8_t> bytes(4 + 8 * entries.size() + extra);
    nvk::put32(bytes.data(), version);
    for (size_t i = 0; i < entries.size(); ++i) {
        nvk::put16(&bytes[4 + 8 * i], entries[i].tag);
        nvk::put16(&bytes[6 + 8 * i], entries[i].perm);
        nvk::put32(&bytes[8 + 8 * i], entries[i].id);
    }
    return bytes;
}

TEST(NVKernelPeerAccess, ReadsOnlyAWellFormedAcl)
{
    std::vector<AclEntry> entries;
    std::vector<uint8_t> good = aclBytes(2, uaccess(6, 6));
    // Version 2 with five whole entries is accepted, and the named-user entry comes back in second
    // place.
    ASSERT_TRUE(nvk::parseAcl(good.data(), good.size(), &entries));
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].tag, AclEntry::kUser);
    EXPECT_EQ(entries[1].perm, 6);
    EXPECT_EQ(entries[1].id, kSeatUser);

    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } bad[] = {
        {"another version", aclBytes(1, uaccess(6, 6))},
        {"a torn entry", aclBytes(2, uaccess(6, 6), 3)},
        {"no header", std::vector<uint8_t>(2)},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(nvk::parseAcl(row.bytes.data(), row.bytes.size(), &entries));
    }
}

} // namespace
