#include "device_client.h"
#include "unprivileged.h"

#include <grp.h>
#include <sys/stat.h>

namespace {

struct Access {
    const char* path; // relative to the root; "" is the root itself
    mode_t alone;     // without a group
    mode_t shared;    // with --group
};

// Everything the daemon makes, and what it must be: the control socket is the owner's alone
// whatever the group, the device services the group's too when there is one.
const Access kAccess[] = {
    {"", 0700, 0750},
    {".control", 0600, 0600},
    {"NVKernelDeviceHalvorneTessel9", 0700, 0750},
    {"NVKernelDeviceHalvorneTessel9/4096", 0700, 0750},
    {"NVKernelDeviceHalvorneTessel9/4096/properties.plist", 0600, 0640},
    {"NVKernelDeviceHalvorneTessel9/4096/user-client", 0600, 0660},
    {"NVKernelDeviceHalvorneTessel9/4096/interest", 0600, 0660},
};

TEST(NVKernelDaemon, MakesTheControlSocketTheOwnersAndTheServicesTheGroups)
{
    const group* own = getgrgid(getgid());
    ASSERT_NE(own, nullptr);
    for (bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "with --group" : "without a group");
        mode_t previous = umask(0); // what the daemon makes must not depend on its caller's umask
        NVKernelFixture kernel(false);
        bool started = grouped ? kernel.start("--group", own->gr_name) : kernel.start();
        umask(previous);
        ASSERT_TRUE(started);
        int unit = kernel.plugHalvorne();
        ASSERT_EQ(kernel.entryId(unit), 4096u);
        {
            DeviceClient client(kernel, unit); // a routing change writes the properties anew
            Record routing = Record(40).set(4, 0).set(8, 2).set(12, 7);
            ASSERT_EQ(client.call(routing), kNVDSSuccess);
        }
        for (const Access& a : kAccess) {
            SCOPED_TRACE(a.path);
            struct stat st{};
            ASSERT_EQ(lstat((kernel.root() + "/" + a.path).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, grouped ? a.shared : a.alone);
            EXPECT_EQ(st.st_uid, geteuid());
            if (grouped && a.shared != a.alone) {
                EXPECT_EQ(st.st_gid, own->gr_gid);
            }
        }
    }

    NVKernelFixture kernel(false);
    EXPECT_FALSE(kernel.start("--group", "no-such-group-here"));
}

// One user's reach into the daemon, as nvk_access_probe prints it.
struct Reach {
    const char* daemonGroup; // --group of the daemon, "" for none
    const char* userGroups;  // nobody's groups, "" for none
    const char* expected;
};

TEST(NVKernelDaemon, AnotherUserUsesTheDevicesOnlyThroughTheGroup)
{
    Unprivileged nobody(NVK_ACCESS_PROBE_PATH);
    if (!getgrnam("audio") || !nobody.available())
        GTEST_SKIP() << "needs root, the users nobody and nogroup, the group audio and a temporary folder "
                        "that nobody reaches";
    const Reach cases[] = {
        {"audio", "audio", "control refused\nlisting ok\nproperties ok\nuser-client ok\ninterest ok\n"},
        {"audio", "", "control refused\nlisting refused\nproperties refused\nuser-client refused\ninterest refused\n"},
        {"", "audio", "control refused\nlisting refused\nproperties refused\nuser-client refused\ninterest refused\n"},
    };
    for (const Reach& c : cases) {
        SCOPED_TRACE(std::string("daemon group '") + c.daemonGroup + "', user's groups '" + c.userGroups + "'");
        NVKernelFixture kernel(false);
        chmod(kernel.root().c_str(), 0755); // the daemon must close it itself
        ASSERT_TRUE(*c.daemonGroup ? kernel.start("--group", c.daemonGroup) : kernel.start());
        int device = kernel.plugQM7();
        std::string service = "NVKernelDeviceVESKQM7/" + std::to_string(kernel.entryId(device));
        EXPECT_EQ(nobody.run({kernel.root(), service}, c.userGroups), c.expected);
        EXPECT_TRUE(kernel.ctlOk("list")); // the owner, of course, still may
    }
}

} // namespace
