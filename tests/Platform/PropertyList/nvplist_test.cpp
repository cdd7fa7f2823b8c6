/*
 * These tests cover the property-list file helpers and the per-bundle preferences store. The
 * fixture gives each test a fresh temporary folder and points XDG_CONFIG_HOME at its config
 * subfolder, so NVPrefsPath resolves there; later tests build their own TempDir and ScopedEnv for
 * each row instead. The tests cover values that round-trip through a file, files that fail to
 * parse, values held until NVPrefsSynchronize, merging with another writer's edits, falling back
 * to the home folder, links planted beside the store, and folders that are refused.
 */
#include "nvplist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scoped_env.h"
#include "temp_dir.h"

namespace {

class PropertyList : public ::testing::Test {
protected:
    // mkdtemp fills in the X's in place, so pattern holds the created folder's name afterwards.
    // The config subfolder is not made here: some tests make it themselves, and the synchronise
    // test needs NVPrefsSynchronize to succeed without it.
    void SetUp() override
    {
        char pattern[] = "/tmp/nvplist-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The last argument 1 overwrites any XDG_CONFIG_HOME inherited from the environment
        // running the tests.
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }

    // Returns the space-separated names of entries not starting with '.', in readdir order. A
    // folder that cannot be opened gives "", the same as an empty one, so the check before
    // synchronising passes whether or not config exists yet.
    std::string listing(const std::string& path)
    {
        std::string names;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    names += std::string(names.empty() ? "" : " ") + e->d_name;
            closedir(d);
        }
        return names;
    }
    std::string dir;
};

TEST_F(PropertyList, FilesRoundTripAndBadOnesReadAsNull)
{
    // The dictionary mixes a positive and a negative integer, a string and raw data, so each
    // getter is checked against its own type after the file is read back.
    plist_t dict = plist_new_dict();
    NVPlistDictSetInt(dict, "idVendor", 0x1209);
    NVPlistDictSetInt(dict, "negative", -5);
    plist_dict_set_item(dict, "name", plist_new_string("QM7"));
    const char uid[] = {1, 2, 3};
    plist_dict_set_item(dict, "uid", plist_new_data(uid, 3));
    std::string path = dir + "/a.plist";
    ASSERT_TRUE(NVPlistWriteFileAtomic(path.c_str(), dict));
    EXPECT_EQ(listing(dir), "a.plist"); // no temporary file left
    plist_free(dict);

    plist_t read = NVPlistReadFile(path.c_str());
    ASSERT_NE(read, nullptr);
    int64_t value = 0;
    EXPECT_TRUE(NVPlistDictGetInt(read, "idVendor", &value));
    EXPECT_EQ(value, 0x1209);
    EXPECT_TRUE(NVPlistDictGetInt(read, "negative", &value));
    EXPECT_EQ(value, -5);
    std::string text;
    EXPECT_TRUE(NVPlistDictGetString(read, "name", &text));
    EXPECT_EQ(text, "QM7");
    char data[8] = {};
    size_t size = 0;
    // Only 2 bytes of room are given: size still reports the full length 3, byte 1 was copied as
    // 2, and byte 2 keeps its zero from the initialiser.
    EXPECT_TRUE(NVPlistDictGetData(read, "uid", data, 2, &size)); // cut to the room given
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(data[1], 2);
    EXPECT_EQ(data[2], 0);
    // "name" holds a string, so the integer getter refuses it rather than converting it.
    EXPECT_FALSE(NVPlistDictGetInt(read, "name", &value)); // wrong type
    EXPECT_FALSE(NVPlistDictGetString(read, "missing", &text));
    // A null dictionary gives a null lookup instead of failing.
    EXPECT_EQ(NVPlistDictGet(nullptr, "x"), nullptr);
    plist_free(read);

    // The bad contents are an empty file, plain text, an XML document cut off inside a key, and a
    // short binary header followed by junk bytes. Each must read as null.
    const char* bad[] = {"", "not a plist", "<?xml version=\"1.0\"?><plist><dict><key>a", "bplist00\xff\xff"};
    for (const char* content : bad) {
        // The temporary stream truncates the file, writes, and closes at the end of the statement,
        // so the read on the next line sees the new content.
        std::ofstream(path, std::ios::trunc) << content;
        EXPECT_EQ(NVPlistReadFile(path.c_str()), nullptr) << content;
    }
    EXPECT_EQ(NVPlistReadFile((dir + "/missing").c_str()), nullptr);
    EXPECT_EQ(NVPlistReadFile(nullptr), nullptr);
    plist_t flag = plist_new_bool(1);
    // The atomic write fails when the parent folder does not exist, instead of creating it.
    EXPECT_FALSE(NVPlistWriteFileAtomic((dir + "/no/such/dir.plist").c_str(), flag));
    plist_free(flag);
}

TEST_F(PropertyList, PreferencesAreStoredPerBundleOnSynchronize)
{
    const char* bundle = "com.example.nvtest";
    // A bundle with no file and no values set gives null for any key.
    EXPECT_EQ(NVPrefsCopyValue("DevicesList", bundle), nullptr);
    plist_t list = plist_new_array();
    plist_array_append_item(list, plist_new_string("unit"));
    ASSERT_TRUE(NVPrefsSetValue("DevicesList", list, bundle));
    plist_free(list); // the store keeps its own copy
    EXPECT_EQ(listing(dir + "/config"), ""); // nothing written before synchronising

    ASSERT_TRUE(NVPrefsSynchronize(bundle));
    // The path is the bundle name plus ".plist" directly under XDG_CONFIG_HOME.
    EXPECT_EQ(NVPrefsPath(bundle), dir + "/config/com.example.nvtest.plist");
    plist_t file = NVPlistReadFile(NVPrefsPath(bundle).c_str());
    ASSERT_NE(file, nullptr);
    plist_t stored = NVPlistDictGet(file, "DevicesList");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(plist_array_get_size(stored), 1u);
    plist_free(file);

    plist_t copy = NVPrefsCopyValue("DevicesList", bundle);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(plist_array_get_size(copy), 1u);
    plist_free(copy);

    // Setting a null value removes the key, so the copy that follows finds nothing.
    ASSERT_TRUE(NVPrefsSetValue("DevicesList", nullptr, bundle));
    EXPECT_EQ(NVPrefsCopyValue("DevicesList", bundle), nullptr);

    plist_t value = plist_new_bool(1);
    // An empty bundle name, one containing a slash, or "..", is refused by both setting and
    // synchronising, so nothing can be written outside the config folder.
    for (const char* badBundle : {"", "../escape", "a/b", ".."}) {
        EXPECT_FALSE(NVPrefsSetValue("k", value, badBundle)) << badBundle;
        EXPECT_FALSE(NVPrefsSynchronize(badBundle)) << badBundle;
    }
    plist_free(value);
    // A null bundle is refused even when the value is null too.
    EXPECT_FALSE(NVPrefsSetValue("k", nullptr, nullptr));
}

TEST_F(PropertyList, PreferencesReadWhatAnotherProcessWrote)
{
    std::string path = dir + "/config/com.example.other.plist";
    system(("mkdir -p " + dir + "/config").c_str());
    std::ofstream(path) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DevicesList</key>"
                           "<array><dict><key>idVendor</key><integer>65522</integer></dict></array></dict></plist>";
    // No value was set in this process: the value comes only from the file that was written
    // directly.
    plist_t list = NVPrefsCopyValue("DevicesList", "com.example.other");
    ASSERT_NE(list, nullptr);
    int64_t vendor = 0;
    EXPECT_TRUE(NVPlistDictGetInt(plist_array_get_item(list, 0), "idVendor", &vendor));
    EXPECT_EQ(vendor, 65522);
    plist_free(list);

    // A preferences file that does not parse is an empty domain, and synchronising replaces it.
    std::string broken = dir + "/config/com.example.broken.plist";
    std::ofstream(broken) << "garbage";
    // The unparsable file reads as an empty domain, so the key is missing, not an error.
    EXPECT_EQ(NVPrefsCopyValue("DevicesList", "com.example.broken"), nullptr);
    // Synchronising an empty domain succeeds and rewrites the file, which then parses.
    EXPECT_TRUE(NVPrefsSynchronize("com.example.broken"));
    plist_t file = NVPlistReadFile(broken.c_str());
    EXPECT_NE(file, nullptr);
    plist_free(file);
}

// Another writer's change of the file is seen by the next read, even at the same size, and
// the next store keeps the other writer's keys while putting this process's own on top.
TEST_F(PropertyList, PreferencesFollowTheFileAndStoreOnlyTheirOwnChanges)
{
    const char* bundle = "com.example.shared";
    std::string path = dir + "/config/com.example.shared.plist";
    system(("mkdir -p " + dir + "/config").c_str());
    // Wraps a run of keys and values in a whole XML property-list document.
    auto document = [](const std::string& body) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
    };
    // Returns the key's string value through a fresh copy, freeing both the copy and the
    // characters, or "(none)" when the key is missing or not a string.
    auto text = [&](const char* key) {
        plist_t value = NVPrefsCopyValue(key, bundle);
        char* chars = nullptr;
        if (value && plist_get_node_type(value) == PLIST_STRING)
            plist_get_string_val(value, &chars);
        std::string result = chars ? chars : "(none)";
        free(chars);
        plist_free(value);
        return result;
    };
    std::ofstream(path) << document("<key>k</key><string>aaaa</string>");
    EXPECT_EQ(text("k"), "aaaa");

    // "bbbb" has the same length as "aaaa", and truncating and rewriting keeps the same file, so
    // only its content changes.
    std::ofstream(path, std::ios::trunc) << document("<key>k</key><string>bbbb</string>");
    EXPECT_EQ(text("k"), "bbbb") << "rewritten in place";
    // rename puts a different file in place of the path, the second way the file can change under
    // the store.
    std::ofstream(path + ".new") << document("<key>k</key><string>cccc</string>");
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_EQ(text("k"), "cccc") << "replaced by another file";

    plist_t mine = plist_new_string("mine");
    ASSERT_TRUE(NVPrefsSetValue("own", mine, bundle));
    plist_free(mine);
    // Both changes stay pending. The file written next, with k and theirs, is read under them.
    ASSERT_TRUE(NVPrefsSetValue("k", nullptr, bundle));
    std::ofstream(path, std::ios::trunc) << document("<key>k</key><string>dddd</string>"
                                                     "<key>theirs</key><string>t</string>");
    EXPECT_EQ(text("theirs"), "t");
    EXPECT_EQ(text("k"), "(none)") << "this process's unstored removal stays on top";
    // The stored file keeps the other writer's "theirs", adds "own", and carries out the pending
    // removal of "k".
    ASSERT_TRUE(NVPrefsSynchronize(bundle));
    plist_t file = NVPlistReadFile(path.c_str());
    ASSERT_NE(file, nullptr);
    std::string value;
    EXPECT_TRUE(NVPlistDictGetString(file, "theirs", &value));
    EXPECT_TRUE(NVPlistDictGetString(file, "own", &value));
    EXPECT_EQ(NVPlistDictGet(file, "k"), nullptr);
    plist_free(file);
}

// Without $HOME (or with one that is no absolute path) preferences go to the home folder the
// password database gives this user, never to a folder others share.
TEST_F(PropertyList, WithoutHomeTheUsersOwnHomeFolder)
{
    // A user the database does not know has no preferences at all.
    const passwd* me = getpwuid(getuid());
    // Expected is the password database's home plus "/.config/<bundle>.plist", or "" when this
    // user is unknown or the database's home is not absolute.
    const std::string expected =
        me && me->pw_dir[0] == '/' ? std::string(me->pw_dir) + "/.config/com.example.nvtest.plist"
                                   : std::string();
    // XDG_CONFIG_HOME is unset here, so the path has to come from HOME or from the password
    // database.
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    // An unset HOME, an empty one and a relative one must all give the same path as the database.
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        ScopedEnv unset("HOME", home);
        EXPECT_EQ(NVPrefsPath("com.example.nvtest"), expected) << (home ? home : "unset");
    }
}

// A link planted at the store's temporary name or at its lock is neither followed nor
// replaced: the file it points to stays as it was, and the preferences file is a file.
TEST_F(PropertyList, PlantedLinksAreNeitherFollowedNorReplaced)
{
    const char* bundle = "com.example.planted";
    // planted is appended to the preferences path: a link at ".tmp.<pid>" does not stop the store,
    // while a link at ".lock", whether or not its target exists, makes synchronising fail.
    const struct {
        const char* name;
        std::string planted;   // after the preferences file's name
        bool target;           // the link points to an existing file
        bool stored;
    } rows[] = {
        {"at the old temporary name", ".tmp." + std::to_string(getpid()), true, true},
        {"at the lock", ".lock", true, false},
        {"at the lock, dangling", ".lock", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        // Each row gets its own folder, so a link or file left by one row cannot affect the next.
        ScopedEnv config("XDG_CONFIG_HOME", tmp.file("config"));
        ASSERT_EQ(mkdir(tmp.file("config").c_str(), 0700), 0);
        const std::string outside = tmp.file("outside");
        if (row.target) {
            ASSERT_TRUE(writeFile(outside, "untouched"));
        }
        const std::string file = NVPrefsPath(bundle);
        // symlink fails if anything already has that name, so the link is in place before anything
        // is stored.
        ASSERT_EQ(symlink(outside.c_str(), (file + row.planted).c_str()), 0);

        plist_t mine = plist_new_string("mine");
        ASSERT_TRUE(NVPrefsSetValue("k", mine, bundle));
        plist_free(mine);
        // stderr is captured so that the exact lock message, or its absence, can be checked.
        testing::internal::CaptureStderr();
        EXPECT_EQ(NVPrefsSynchronize(bundle), row.stored);
        const std::string err = testing::internal::GetCapturedStderr();

        struct stat info;
        if (row.target) {
            EXPECT_EQ(readFile(outside), "untouched");
        } else {
            // In the dangling case the target must still not exist: opening the lock through the
            // link would have created it.
            EXPECT_NE(lstat(outside.c_str(), &info), 0) << "created through the link";
        }
        // lstat looks at the link itself, not its target, so this checks that the link was neither
        // removed nor replaced by a file.
        ASSERT_EQ(lstat((file + row.planted).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the planted link is not ours to remove";
        if (row.stored) {
            ASSERT_EQ(lstat(file.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            plist_t stored = NVPlistReadFile(file.c_str());
            std::string text;
            EXPECT_TRUE(NVPlistDictGetString(stored, "k", &text));
            EXPECT_EQ(text, "mine");
            plist_free(stored);
            // A successful store writes nothing to stderr, even with a link at the temporary name.
            EXPECT_EQ(err, "");
        } else {
            // When the lock cannot be taken, no preferences file is created at all.
            EXPECT_NE(lstat(file.c_str(), &info), 0) << "stored without its lock";
            EXPECT_EQ(err, "preferences: cannot lock " + file +
                                ".lock: it is a symbolic link, not followed\n");
        }
    }
}

// A folder of another user, or one other users may write to, is neither read nor written.
TEST_F(PropertyList, FoldersOthersMayWriteAreRefused)
{
    const char* bundle = "com.example.shared";
    const struct {
        const char* name;
        mode_t mode;
        // uid_t(-1) stands for keeping this user as owner, and is tested as such before chown.
        uid_t owner;   // -1: this user
        const char* why;
    } rows[] = {
        {"writable by all", 0757, uid_t(-1), "other users may write to it"},
        {"writable by all, sticky", 01777, uid_t(-1), "other users may write to it"},
        {"another user's", 0755, 65534, "it belongs to another user"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const std::string folder = tmp.file("config");
        ScopedEnv config("XDG_CONFIG_HOME", folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string planted =
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DevicesList</key>"
            "<array/></dict></plist>";
        // The file is written while the folder is still 0700, so it exists before the folder
        // becomes one that must be refused.
        ASSERT_TRUE(writeFile(NVPrefsPath(bundle), planted));
        ASSERT_EQ(chmod(folder.c_str(), row.mode), 0);
        // When chown fails, as it does when not running as root, the row ends here and checks
        // nothing.
        if (row.owner != uid_t(-1) && chown(folder.c_str(), row.owner, gid_t(-1)) != 0)
            continue;   // only root can give a folder away

        testing::internal::CaptureStderr();
        EXPECT_EQ(NVPrefsCopyValue("DevicesList", bundle), nullptr);
        plist_t mine = plist_new_string("mine");
        EXPECT_FALSE(NVPrefsSetValue("k", mine, bundle));
        plist_free(mine);
        EXPECT_FALSE(NVPrefsSynchronize(bundle));
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string line = "preferences: not using " + folder + ": " + row.why + "\n";
        // Copying, setting and synchronising each refuse the folder and each print the same line
        // once, so three identical lines are expected.
        EXPECT_EQ(err, line + line + line);
        // The planted file is left byte for byte as it was.
        EXPECT_EQ(readFile(NVPrefsPath(bundle)), planted);
    }
}

} // namespace
