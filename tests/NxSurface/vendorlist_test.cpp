/*
 * Tests for the remembered device list. Each test gets a fresh home and preferences folder from
 * PrefsHome, builds plist arrays of units with makeUnit, and runs the add and remove functions on
 * them. It then checks both the array in memory and the names storedNames reads back from the
 * preferences file. A probe program started through ChildProcess with childEnv works on the same
 * file, so tests can check that stores are shared, kept alongside other keys, taken in turn under
 * the store's lock, and never left half written.
 */
#include "VendorList.h"

#include "child_process.h"
#include "halvorne_units.h"
#include "prefs_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The PrefsHome member is built before each test and destroyed after it, so every test starts with
// no preferences file and gets HOME and XDG_CONFIG_HOME back afterwards; SetUp stops the test when
// the temporary home or its bundle could not be made.
class DeviceListPrefs : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mHome.ok()); }

    // Null means no file could be read, which tests take as nothing having been stored.
    std::unique_ptr<std::vector<std::string>> stored() const { return mHome.storedNames(); }
    // Gives the probe the same XDG_CONFIG_HOME and HOME, so it reads and writes this test's
    // preferences file.
    ChildProcess::Options childOptions() const
    {
        ChildProcess::Options options;
        options.env = mHome.childEnv();
        return options;
    }

    PrefsHome mHome;
};

// With hasUID false the unit has no identifier at all; this differs from an empty uid, which the
// table expects to read as identifier 0.
struct Entry {
    const char* name;
    Bytes uid;
    bool hasUID;
};

Entry with(const char* name, Bytes uid) { return { name, std::move(uid), true }; }
Entry without(const char* name) { return { name, {}, false }; }

// Builds the starting list in memory only and stores nothing, so any file found afterwards was
// written by the operation under test.
plist_t makeList(const std::vector<Entry>& entries)
{
    plist_t list = plist_new_array();
    for (const Entry& e : entries)
        plist_array_append_item(list, makeUnit(e.name, e.hasUID ? &e.uid : nullptr));
    return list;
}

// Adds each unit, as an application does, expecting every one to be new.
void addEach(plist_t list, const std::vector<Entry>& entries)
{
    for (const Entry& e : entries) {
        plist_t unit = makeUnit(e.name, e.hasUID ? &e.uid : nullptr);
        EXPECT_TRUE(addHalvorneDeviceToDeviceList(list, unit)) << e.name;
        plist_free(unit);
    }
}

enum Op { Add, Remove };

// One row of AddAndRemove; a false result also means no preferences file may appear.
struct ListCase {
    const char* what;
    std::vector<Entry> listed;
    Op op;
    Entry unit;
    bool result;
    std::vector<std::string> after;   // the list afterwards, in memory and, when changed, on disk
};

// A is read low byte first, so the probe prints it as 0807060504030201.
const Bytes A = { 1, 2, 3, 4, 5, 6, 7, 8 };
const Bytes B = { 9, 9, 9, 9, 9, 9, 9, 9 };
const Bytes ZERO = { 0, 0, 0, 0, 0, 0, 0, 0 };

// Worked row: in "short data fills the low bytes", {1,2,3} reads as 0x030201, the same as the
// listed {1,2,3,0,0,0,0,0}, so the add returns false; in the high bytes it is another value and is
// added. In "remove the first of two", only the first entry with A goes, leaving b and a2.
const ListCase kListCases[] = {
    { "add to an empty list", {}, Add, with("a", A), true, { "a" } },
    { "add a listed identifier", { with("a", A) }, Add, with("a2", A), false, { "a" } },
    { "add another identifier", { with("a", A) }, Add, with("b", B), true, { "a", "b" } },
    { "identifier 0 is never listed", { with("z", ZERO) }, Add, with("z2", ZERO), true, { "z", "z2" } },
    { "empty data reads as 0", { with("z", {}) }, Add, with("z2", ZERO), true, { "z", "z2" } },
    { "entries without identifier never count", { without("n") }, Add, with("a", A), true, { "n", "a" } },
    { "short data fills the low bytes", { with("a", { 1, 2, 3, 0, 0, 0, 0, 0 }) }, Add, with("s", { 1, 2, 3 }), false, { "a" } },
    { "short data is not the high bytes", { with("a", { 0, 0, 0, 0, 0, 1, 2, 3 }) }, Add, with("s", { 1, 2, 3 }), true, { "a", "s" } },
    { "only 8 bytes of long data count", { with("a", { 1, 2, 3, 4, 5, 6, 7, 8, 0xAA }) }, Add,
      with("l", { 1, 2, 3, 4, 5, 6, 7, 8, 0xBB, 0xCC }), false, { "a" } },
    { "add without identifier", { with("a", A) }, Add, without("n"), false, { "a" } },
    { "remove the first of two", { with("a", A), with("b", B), with("a2", A) }, Remove, with("x", A), true, { "b", "a2" } },
    { "remove identifier 0", { with("a", A), with("z", ZERO) }, Remove, with("x", ZERO), true, { "a" } },
    { "remove short data", { with("a", { 7, 0, 0, 0, 0, 0, 0, 0 }) }, Remove, with("x", { 7 }), true, {} },
    { "remove an unlisted identifier", { with("a", A) }, Remove, with("b", B), false, { "a" } },
    { "remove without identifier", { without("n") }, Remove, without("n"), false, { "n" } },
};

TEST_F(DeviceListPrefs, AddAndRemove)
{
    int row = 0;
    for (const ListCase& c : kListCases) {
        SCOPED_TRACE(c.what);
        // A fresh config folder for each row, so a file seen afterwards can only come from this
        // row's operation.
        mHome.useConfig("row" + std::to_string(row++));
        plist_t list = makeList(c.listed);
        plist_t unit = makeUnit(c.unit.name, c.unit.hasUID ? &c.unit.uid : nullptr);
        bool result = c.op == Add ? addHalvorneDeviceToDeviceList(list, unit) : removeHalvorneDeviceFromDeviceList(list, unit);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(unitNames(list), c.after);
        auto onDisk = stored();
        // A change must be stored at once and match the list in memory; no change must leave no
        // file.
        if (c.result) {
            ASSERT_TRUE(onDisk);
            EXPECT_EQ(*onDisk, c.after);
        } else {
            EXPECT_FALSE(onDisk) << "stored although nothing changed";
        }
        plist_free(unit);
        plist_free(list);
    }
}

// A null list, a dictionary or a null unit makes both functions return false without storing
// anything.
TEST_F(DeviceListPrefs, RefusesWhatIsNotAList)
{
    plist_t unit = makeUnit("a", &A);
    plist_t notAList = plist_new_dict();
    EXPECT_FALSE(addHalvorneDeviceToDeviceList(nullptr, unit));
    EXPECT_FALSE(addHalvorneDeviceToDeviceList(notAList, unit));
    EXPECT_FALSE(removeHalvorneDeviceFromDeviceList(notAList, unit));
    plist_t list = plist_new_array();
    EXPECT_FALSE(addHalvorneDeviceToDeviceList(list, nullptr));
    EXPECT_FALSE(stored());
    plist_free(list);
    plist_free(notAList);
    plist_free(unit);
}

// The list one application stores is what another process reads back, in order; with
// nothing stored it reads an empty list, not a missing one.
TEST_F(DeviceListPrefs, ListIsSharedThroughThePreferencesFile)
{
    // An impossible pointer as input shows that the read always overwrites the output, even with
    // no file present.
    plist_t list = reinterpret_cast<plist_t>(1);
    getHalvorneDevicesFromPrefs(&list);
    ASSERT_NE(list, reinterpret_cast<plist_t>(1));
    ASSERT_TRUE(list);
    EXPECT_EQ(plist_get_node_type(list), PLIST_ARRAY);
    EXPECT_EQ(plist_array_get_size(list), 0u);

    addEach(list, { with("a", A), with("b", B) });
    plist_free(list);

    ChildProcess other;
    EXPECT_EQ(runChild(other, { VENDORLIST_PROBE, mHome.bundle(), "list" }, childOptions()), 0) << other.err();
    // Both the order of the entries and their low-byte-first reading reach the other process.
    EXPECT_EQ(other.out(), "0807060504030201\n0909090909090909\n");
}

// Another application's list reaches this one's next read, and neither its list nor any
// other key it stored is lost to this one's next store.
TEST_F(DeviceListPrefs, WhatAnotherProcessStoredIsReadAndKept)
{
    plist_t list = nullptr;
    getHalvorneDevicesFromPrefs(&list);
    addEach(list, { with("a", A), with("z", B) });
    plist_free(list);

    ChildProcess adder, setter;
    // Behind this process's back, one probe adds unit "child" with identifier 3 and a second
    // stores an unrelated key.
    EXPECT_EQ(runChild(adder, { VENDORLIST_PROBE, mHome.bundle(), "add", "child", "3" }, childOptions()), 0)
        << adder.err();
    EXPECT_EQ(runChild(setter, { VENDORLIST_PROBE, mHome.bundle(), "set", "Other", "kept" }, childOptions()), 0)
        << setter.err();

    // The child's entry appears after this process's own two, so this read must come from the
    // file.
    getHalvorneDevicesFromPrefs(&list);
    EXPECT_EQ(unitNames(list), std::vector<std::string>({ "a", "z", "child" }));
    // Identifier 0 never matches, so this add always changes the list and stores; that store must
    // keep the child's entry and the Other key.
    addEach(list, { with("q", ZERO) });
    plist_free(list);

    auto onDisk = stored();
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, std::vector<std::string>({ "a", "z", "child", "q" }));
    plist_t file = NVPlistReadFile(mHome.prefsFile().c_str());
    std::string other;
    EXPECT_TRUE(NVPlistDictGetString(file, "Other", &other));
    EXPECT_EQ(other, "kept");
    plist_free(file);
}

// Two stores at once: the second waits until the first has written, then keeps its key.
TEST_F(DeviceListPrefs, ConcurrentStoresKeepEachOthersKeys)
{
    // first takes the store's lock, prints "storing" and waits for its standard input to end;
    // second must report the lock held. Closing first's input lets it finish before second stores,
    // and both keys must be in the file.
    ChildProcess first, second;
    ASSERT_TRUE(first.start({ VENDORLIST_PROBE, mHome.bundle(), "set-held", "First", "1" }, childOptions()));
    ASSERT_TRUE(first.waitForOutput("storing\n")) << first.err();
    ASSERT_TRUE(second.start({ VENDORLIST_PROBE, mHome.bundle(), "set", "Second", "2" }, childOptions()));
    EXPECT_TRUE(second.waitForOutput("busy\n")) << "the second store did not wait for the first";
    first.closeInput();
    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_EQ(second.wait(), 0) << second.err();

    plist_t file = NVPlistReadFile(mHome.prefsFile().c_str());
    std::string value;
    EXPECT_TRUE(NVPlistDictGetString(file, "First", &value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(NVPlistDictGetString(file, "Second", &value));
    EXPECT_EQ(value, "2");
    plist_free(file);
}

TEST_F(DeviceListPrefs, ValueOfAnotherTypeIsNoList)
{
    // PrefsHome does not create the config folder, so the test makes it to plant a file by hand.
    ASSERT_EQ(mkdir(mHome.dir().file("config").c_str(), 0700), 0);
    ASSERT_TRUE(writeFile(mHome.prefsFile(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                      "<key>DevicesList</key><string>x</string></dict></plist>\n"));
    plist_t list = nullptr;
    // A DevicesList holding a string reads as an empty array, not as null.
    getHalvorneDevicesFromPrefs(&list);
    ASSERT_TRUE(list);
    EXPECT_EQ(plist_get_node_type(list), PLIST_ARRAY);
    EXPECT_EQ(plist_array_get_size(list), 0u);
    plist_free(list);
}

// A preferences file that does not parse reads as no list, says so once on standard error,
// and stays as it is until the list is changed.
TEST_F(DeviceListPrefs, UnparseableFileIsReportedAndKeptUntilTheListChanges)
{
    // An array that is never closed, so the file does not parse.
    const std::string garbage = "<?xml version=\"1.0\"?><plist><dict><key>DevicesList</key><array>";
    ASSERT_EQ(mkdir(mHome.dir().file("config").c_str(), 0700), 0);
    ASSERT_TRUE(writeFile(mHome.prefsFile(), garbage));

    testing::internal::CaptureStderr();
    plist_t list = nullptr;
    getHalvorneDevicesFromPrefs(&list);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(list);
    EXPECT_EQ(plist_array_get_size(list), 0u);
    EXPECT_EQ(err, "VendorList: preferences " + mHome.prefsFile() + " do not parse; no DevicesList read\n");
    EXPECT_EQ(readFile(mHome.prefsFile()), garbage);

    plist_t listed = makeUnit("a", &A);
    plist_t other = makeUnit("b", &B);
    // Removing an unlisted unit changes nothing, so the broken file stays; the first real change
    // replaces it with a list holding only "a".
    EXPECT_FALSE(removeHalvorneDeviceFromDeviceList(list, other));
    EXPECT_EQ(readFile(mHome.prefsFile()), garbage);
    EXPECT_TRUE(addHalvorneDeviceToDeviceList(list, listed));
    auto onDisk = stored();
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, std::vector<std::string>({ "a" }));
    plist_free(other);
    plist_free(listed);
    plist_free(list);
}

// Another application storing the list is killed at random moments: the file is always the
// old list or the new one, never a part of either.
TEST_F(DeviceListPrefs, KilledWriterNeverLeavesATornFile)
{
    // The fixed seed repeats the same delays on every run. length carries across rounds because
    // all rounds share one file and the probe continues at u<n+1> from the list it finds.
    std::mt19937 random(12345);
    size_t length = 0;
    for (int round = 0; round < 25; ++round) {
        ChildProcess writer;
        ASSERT_TRUE(writer.start({ VENDORLIST_PROBE, mHome.bundle(), "add-forever" }, childOptions()));
        // However slow the machine, the kill lands once the writer has begun to store.
        ASSERT_TRUE(writer.waitForOutput("storing\n")) << writer.err();
        // A further 2000 to 31999 microseconds, so kills land at varied points within stores.
        usleep(2000 + random() % 30000);
        writer.kill(SIGKILL);
        // The writer must have died of the signal, which wait is expected to report as 128 plus
        // the signal number.
        ASSERT_EQ(writer.wait(), 128 + SIGKILL) << writer.err();

        struct stat st;
        if (stat(mHome.prefsFile().c_str(), &st) != 0)
            continue;   // killed before the first store
        auto names = stored();
        ASSERT_TRUE(names) << "round " << round << ": the file does not parse";
        // The list never shrinks and must be exactly u1 to un in order; an interrupted store would
        // fail to parse, or lose or reorder entries.
        ASSERT_GE(names->size(), length);
        for (size_t i = 0; i < names->size(); ++i)
            ASSERT_EQ((*names)[i], "u" + std::to_string(i + 1));
        length = names->size();
    }
    // Over all rounds, at least one store must have reached the file.
    EXPECT_GT(length, 0u);
}

} // namespace
