// Who may use a QM7 on USB: whoever may open its device node (owner, group audio, the ACL
// entry logind's uaccess gives the seat's user), and root; everyone else is refused at the
// connection, with a line in the daemon's log, while the control socket stays the owner's.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../NVKernel/unprivileged.h"
#include "nvk_bytes.h"
#include "nvkernel_fixture.h"
#include "usb_testbed.h"

namespace {

// The node's ACL with an entry for `uid` (read and write), as logind's uaccess leaves it.
bool giveAclEntry(const std::string& file, uid_t uid)
{
    const uint16_t tags[] = {0x01, 0x02, 0x04, 0x10, 0x20}; // owner, named user, group, mask, others
    const uint16_t perms[] = {6, 6, 6, 6, 0};
    std::vector<uint8_t> bytes(4 + 8 * 5);
    nvk::put32(bytes.data(), 2);
    for (size_t i = 0; i < 5; ++i) {
        nvk::put16(&bytes[4 + 8 * i], tags[i]);
        nvk::put16(&bytes[6 + 8 * i], perms[i]);
        nvk::put32(&bytes[8 + 8 * i], tags[i] == 0x02 ? uid : uint32_t(-1));
    }
    return setxattr(file.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
}

bool dropAcl(const std::string& file)
{
    return removexattr(file.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

struct Row {
    const char* who;
    bool asRoot;
    bool aclEntry;      // the node carries an ACL entry for nobody
    const char* groups; // nobody's groups beside nogroup
    const char* expected;
    bool refusalLogged;
};

const char* const kUses = "listing ok\nproperties ok\nuser-client ok\ninterest ok\nflash ok\n";
const char* const kRefused = "listing ok\nproperties ok\nuser-client refused\ninterest refused\nflash refused\n";

TEST(UsbAccess, AUnitIsForWhoeverMayOpenItsNode)
{
    const passwd* nobodyUser = getpwnam("nobody");
    const group* audio = getgrnam("audio");
    const uid_t nobodyUid = nobodyUser ? nobodyUser->pw_uid : 0; // the lookups share one buffer
    const gid_t audioGid = audio ? audio->gr_gid : 0;
    const std::vector<std::string> plainEnv = {"LD_PRELOAD="}; // the probe runs outside the test bed
    Unprivileged nobody(NVK_ACCESS_PROBE_PATH, plainEnv);
    if (!audio || !nobodyUser || !nobody.available())
        GTEST_SKIP() << "needs root, the users nobody and nogroup, the group audio and a temporary folder "
                        "that nobody reaches";
    EmulatedQM7 qm7;
    ASSERT_TRUE(qm7.ready());
    ASSERT_TRUE(qm7.plug());
    NVKernelFixture kernel(false);
    ASSERT_TRUE(kernel.captureLog());
    ASSERT_TRUE(EmulatedQM7::startDaemon(kernel, {"--group", "audio"}));
    ASSERT_TRUE(NVKernelFixture::waitFor([&] { return kernel.entryId(1) != 0; })) << kernel.ctl("list");
    std::string service = "NVKernelDeviceVESKQM7/" + std::to_string(kernel.entryId(1));
    std::string node = qm7.nodeFile();
    ASSERT_EQ(chown(node.c_str(), 0, audioGid), 0) << node;
    ASSERT_EQ(chmod(node.c_str(), 0660), 0);

    const Row rows[] = {
        {"root", true, false, "", "control ok\n", false},
        {"a user in the group audio", false, false, "audio", "control refused\n", false},
        {"a user with neither", false, false, "", "control refused\n", true},
        {"a user with the node's ACL entry and no group", false, true, "", "control refused\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.who);
        bool set = row.aclEntry ? giveAclEntry(node, nobodyUid) : dropAcl(node);
        if (!set && errno == EOPNOTSUPP)
            GTEST_SKIP() << "the temporary folder's file system keeps no ACLs: the last row is not run";
        ASSERT_TRUE(set) << strerror(errno);
        size_t logged = kernel.log().size();
        std::vector<std::string> args = {kernel.root(), service, "--flash"};
        std::string reach;
        if (row.asRoot) {
            ChildProcess child;
            ChildProcess::Options options;
            options.env = plainEnv;
            args.insert(args.begin(), NVK_ACCESS_PROBE_PATH);
            EXPECT_EQ(runChild(child, args, options), 0) << child.err();
            reach = child.out();
        } else {
            reach = nobody.run(args, row.groups);
        }
        EXPECT_EQ(reach, std::string(row.expected) + (row.refusalLogged ? kRefused : kUses));
        std::string log = kernel.log().substr(logged);
        if (row.refusalLogged) {
            std::string who = "to user " + std::to_string(nobodyUid) + " (pid ";
            EXPECT_NE(log.find("nvkerneld: unit 1: refused user-client " + who), std::string::npos) << log;
            EXPECT_NE(log.find("nvkerneld: unit 1: refused interest " + who), std::string::npos) << log;
            EXPECT_NE(log.find(qm7.devicePath() + " (owner 0, group " + std::to_string(audioGid) +
                               ", mode 0660) is not theirs to open by others"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(log.find("refused"), std::string::npos) << log;
        }
    }
    EXPECT_TRUE(kernel.ctlOk("list")); // and the owner's control socket still answers
}

} // namespace
