// The real helper, started directly as root, launching harmless tools on files inside the
// test's own temporary directory.

#include "Authorization.h"
#include "privileged_copy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The test process's own environment, passed unchanged to the helper spawned in
// RefusesToRunWithoutItsChannel.
extern char** environ;

namespace {

// Polls cond every 10 ms for at most 10 s: long enough for any loaded machine, and never
// part of what is checked.
bool eventually(const std::function<bool()>& cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Uses lstat, so a dangling symbolic link still counts as existing.
bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Returns the names in dir without . and .., or an empty set when the folder cannot be opened.
std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// Parent pid and one-letter state of a process, from /proc/<pid>/stat.
bool processInfo(pid_t pid, pid_t& parent, char& state, std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    // The name in parentheses may itself hold spaces or parentheses, so the last ')' ends it. For
    // "123 (cat) S 45", close is 8, the state is at 10 and the parent pid starts at 12.
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return false;
    name = line.substr(open + 1, close - open - 1);
    state = line[close + 2];
    parent = static_cast<pid_t>(std::atol(line.c_str() + close + 4));
    return true;
}

// Direct children of parentPid, filtered by stat name when onlyName is given. Entries in /proc
// that are not numbers give pid 0 and are skipped, as are processes that end during the scan.
// Zombies still count, since the state is not checked.
std::vector<pid_t> childrenOf(pid_t parentPid, const std::string& onlyName = "")
{
    std::vector<pid_t> found;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            pid_t parent = 0;
            char state = 0;
            std::string name;
            if (pid > 0 && processInfo(pid, parent, state, name) && parent == parentPid
                && (onlyName.empty() || name == onlyName))
                found.push_back(pid);
        }
        closedir(d);
    }
    return found;
}

// Runs only as root, so the real helper can be started directly; each test gets its own /tmp
// folder and one live authorization in ref.
class Authorization : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "starts its helper directly only as root";
        char tmpl[] = "/tmp/nvauth-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), 0);
    }
    void TearDown() override
    {
        // Resets the hooks after the free, so a later test starts the real helper with the default
        // answer time-out.
        if (ref)
            AuthorizationFree(ref, kAuthorizationFlagDestroyRights);
        AuthorizationSetHelperPathForTesting(nullptr);
        AuthorizationSetAnswerTimeoutForTesting(0);
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    // args is taken by value, so the char pointers into it stay valid for the call; argv ends with
    // the null the call needs.
    OSStatus run(const char* tool, std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        return AuthorizationExecuteWithPrivileges(ref, tool, kAuthorizationFlagDefaults,
                                                  argv.data(), nullptr);
    }

    // A stand-in helper: a shell script that records each start and then does `body`.
    void fakeHelper(const std::string& body)
    {
        // Each start appends one line to the starts file before body runs, so starts() counts how
        // many times the helper was launched.
        std::string path = dir + "/fake-helper";
        std::ofstream(path) << "#!/bin/sh\necho started >> '" << dir << "/starts'\n"
                            << body << "\n";
        chmod(path.c_str(), 0755);
        AuthorizationSetHelperPathForTesting(path.c_str());
    }

    int starts()
    {
        std::ifstream in(dir + "/starts");
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }

    std::string dir;
    AuthorizationRef ref = nullptr;
};

TEST_F(Authorization, RunsToolsWithTheExactArgumentVectorAndNoShell)
{
    // A shell would expand or split the blanks, $, ;, * and backquotes; the file appears under
    // exactly this name only if the tool gets the vector as given.
    const std::string odd = "with blank $HOME;* `x`";
    EXPECT_EQ(run("/bin/touch", {dir + "/plain", dir + "/" + odd}), 0);
    // Output of a tool must not disturb the answers that follow it.
    EXPECT_EQ(run("/bin/echo", {"noise", "on", "stdout"}), 0);
    EXPECT_EQ(run("/bin/mkdir", {dir + "/d"}), 0);
    // A null argument vector is accepted and runs the tool with no arguments.
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/bin/true", kAuthorizationFlagDefaults,
                                                 nullptr, nullptr),
              0);
    // Launches return before their tools finish, so the test waits for the files.
    ASSERT_TRUE(eventually([&] { return entries(dir).size() == 3; }));
    EXPECT_EQ(entries(dir), (std::set<std::string> {"plain", odd, "d"}));
}

TEST_F(Authorization, ToolThatCannotBeExecutedFailsThatLaunchOnly)
{
    std::ofstream(dir + "/not-executable") << "#!/bin/sh\n";
    // A missing file, a file without execute permission, a folder, a relative path and an empty
    // path.
    const std::vector<std::string> tools = {dir + "/missing", dir + "/not-executable", dir,
                                            "bin/touch", ""};
    for (const auto& tool : tools)
        EXPECT_EQ(run(tool.c_str(), {}), errAuthorizationToolExecuteFailure) << tool;
    // The failures did not end the helper: a later launch still works.
    EXPECT_EQ(run("/bin/touch", {dir + "/after"}), 0);
    EXPECT_TRUE(eventually([&] { return exists(dir + "/after"); }));
}

TEST_F(Authorization, DoesNotWaitForToolsReapsThemAndEndsWithTheAuthorization)
{
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // cat blocks opening the FIFO until the test opens it for writing.
    ASSERT_EQ(run("/bin/cat", {fifo}), 0);
    // This launch returns and runs while cat is still blocked, so launches do not wait for earlier
    // tools.
    ASSERT_EQ(run("/bin/touch", {dir + "/while-cat-blocks"}), 0);
    EXPECT_TRUE(eventually([&] { return exists(dir + "/while-cat-blocks"); }));

    // The helper is a direct child of the test process, found by its process name.
    std::vector<pid_t> helpers = childrenOf(getpid(), "nvauth-helper");
    ASSERT_EQ(helpers.size(), 1u);
    pid_t helper = helpers[0];
    ASSERT_TRUE(eventually([&] { return childrenOf(helper, "cat").size() == 1; }));

    // Opening the FIFO for writing unblocks cat, and closing it gives cat end of input, so cat
    // exits.
    int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    close(w);
    // Every tool has ended and been reaped: no child, not even a zombie, is left.
    EXPECT_TRUE(eventually([&] { return childrenOf(helper).empty(); }));

    ASSERT_EQ(AuthorizationFree(ref, kAuthorizationFlagDestroyRights), 0);
    ref = nullptr;
    // Checked without waiting, so the free itself must already have ended and reaped the helper.
    EXPECT_TRUE(childrenOf(getpid(), "nvauth-helper").empty());
}

TEST_F(Authorization, HelperThatEndsBeforeItIsReadyFailsEveryLaunchWithoutRestart)
{
    struct Case {
        const char* body;
        OSStatus status;
    };
    const Case cases[] = {
        {"exit 126", errAuthorizationCanceled}, // prompt dismissed
        {"exit 127", errAuthorizationDenied},   // not authorized or no agent
        {"exit 1", errAuthorizationInternal},
        {"printf XXXX >&0; exit 0", errAuthorizationInternal}, // not our helper
    };
    // A fresh authorization for each case, so each starts its own helper, and the starts file is
    // removed so the count is per case. Three launches with one start show that a helper which
    // ended is never restarted and that every launch reports the same status.
    for (const Case& c : cases) {
        std::remove((dir + "/starts").c_str());
        AuthorizationRef fresh = nullptr;
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &fresh), 0);
        fakeHelper(c.body);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(AuthorizationExecuteWithPrivileges(fresh, "/bin/true", 0, nullptr,
                                                         nullptr),
                      c.status)
                << c.body;
        EXPECT_EQ(starts(), 1) << c.body;
        EXPECT_EQ(AuthorizationFree(fresh, 0), 0);
    }
    // A helper path with nothing at it fails as an internal error.
    AuthorizationSetHelperPathForTesting((dir + "/no-such-helper").c_str());
    EXPECT_EQ(run("/bin/true", {}), errAuthorizationInternal);
}

TEST_F(Authorization, HelperLostAfterStartFailsThatLaunchAsEnvironmentErrorAndLaterOnesAsInternal)
{
    // This helper writes to its channel and exits before answering. The launch in flight fails
    // with the environment error, later ones with internal error, and the helper is started only
    // once.
    fakeHelper("printf NVA1 >&0; exit 0");
    EXPECT_EQ(run("/bin/true", {}), errAuthorizationToolEnvironmentError);
    EXPECT_EQ(run("/bin/true", {}), errAuthorizationInternal);
    EXPECT_EQ(starts(), 1);
}

// A helper that stops answering or will not end when its channel closes holds neither the
// launch beyond the answer time-out nor the free. (Started directly, it must also say it is
// ready in that time; under pkexec the prompt may take the user as long as they like.)
TEST_F(Authorization, WedgedHelperFailsTheLaunchInTimeAndFreeStillReturns)
{
    struct Case {
        const char* what;
        const char* body;
        OSStatus firstLaunch;
    };
    // The launch of /bin/true is a request of 18 bytes: 8 of header, "/bin/true" and its NUL.
    const Case cases[] = {
        {"never says it is ready", "exec sleep 100000", errAuthorizationInternal},
        {"never answers", "printf NVA1 >&0; exec sleep 100000", errAuthorizationToolEnvironmentError},
        {"answers, then ignores the end of its channel",
         "printf NVA1 >&0; head -c 18 <&0 >/dev/null; printf '\\000\\000\\000\\000' >&0; "
         "exec sleep 100000",
         errAuthorizationSuccess},
    };
    // Long enough for a shell to start on a loaded machine, short enough not to wait 30 s.
    AuthorizationSetAnswerTimeoutForTesting(2000);
    // Each case must settle its first launch within the 2000 time-out set above. Once a launch has
    // failed, the authorization reports internal error from then on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AuthorizationRef fresh = nullptr;
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &fresh), 0);
        // The third case reads the 18-byte request and answers with four zero bytes, which counts
        // as success; it then keeps sleeping after its channel closes.
        fakeHelper(c.body);
        EXPECT_EQ(AuthorizationExecuteWithPrivileges(fresh, "/bin/true", 0, nullptr, nullptr),
                  c.firstLaunch);
        if (c.firstLaunch != errAuthorizationSuccess) {
            EXPECT_EQ(AuthorizationExecuteWithPrivileges(fresh, "/bin/true", 0, nullptr, nullptr),
                      errAuthorizationInternal);
        }
        // Free must return even though the helper does not end on its own.
        EXPECT_EQ(AuthorizationFree(fresh, 0), 0);
        // The helper did not outlive it, not even as a zombie.
        EXPECT_TRUE(eventually([&] { return childrenOf(getpid()).empty(); }));
    }
}

// Whatever the caller's environment, folder and descriptors, the helper and every tool start
// as pkexec starts its target.
TEST_F(Authorization, HelperAndToolsStartInFixedSurroundings)
{
    // Variables that a shell or the dynamic loader would act on, plus one that only the caller
    // has. All are set in this process before the launch.
    const char* hostile[][2] = {
        {"PATH", "/tmp/evil:/usr/bin:/bin"}, {"BASH_ENV", "/tmp/evil/rc"}, {"ENV", "/tmp/evil/rc"},
        {"IFS", "/"}, {"LD_LIBRARY_PATH", "/tmp/evil"}, {"NVAUTH_CALLER_ONLY", "1"},
    };
    std::vector<std::pair<std::string, std::string>> saved;
    for (auto& h : hostile) {
        const char* old = getenv(h[0]);
        saved.emplace_back(h[0], old ? old : "");
        setenv(h[0], h[1], 1);
    }
    char oldCwd[4096];
    ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // A descriptor the tool would inherit if the helper passed on what it was given.
    int leaked = open("/dev/null", O_RDONLY); // no close-on-exec
    ASSERT_GE(leaked, 3);

    std::string report = dir + "/report";
    OSStatus status = run(SURROUNDINGS_PROBE, {report});

    // Everything is restored before any assertion, since a failed ASSERT returns from the test at
    // once.
    close(leaked);
    ASSERT_EQ(chdir(oldCwd), 0);
    for (auto& s : saved) {
        if (s.second.empty())
            unsetenv(s.first.c_str());
        else
            setenv(s.first.c_str(), s.second.c_str(), 1);
    }
    ASSERT_EQ(status, 0);
    // The report holds lines such as "env NAME=VALUE", "fd N" and "cwd PATH", parsed below.
    ASSERT_TRUE(eventually([&] { return exists(report); }));

    std::vector<pid_t> helpers = childrenOf(getpid(), "nvauth-helper");
    ASSERT_EQ(helpers.size(), 1u);
    std::string helperProc = "/proc/" + std::to_string(helpers[0]);
    // /proc/<pid>/environ holds entries separated by NULs, which are split below.
    std::ifstream helperEnvFile(helperProc + "/environ");
    std::string helperEnv((std::istreambuf_iterator<char>(helperEnvFile)), {});
    // Zeroed and filled with at most size-1 bytes, so the link text always ends with a NUL.
    char helperCwd[4096] = {};
    ASSERT_GT(readlink((helperProc + "/cwd").c_str(), helperCwd, sizeof helperCwd - 1), 0);

    std::set<std::string> toolEnv, toolFds;
    std::string toolCwd;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
        std::string kind = line.substr(0, line.find(' ')), value = line.substr(line.find(' ') + 1);
        if (kind == "env")
            toolEnv.insert(value);
        else if (kind == "fd")
            toolFds.insert(value);
        else if (kind == "cwd")
            toolCwd = value;
    }
    std::set<std::string> helperEnvSet;
    std::istringstream entries(helperEnv);
    for (std::string e; std::getline(entries, e, '\0');)
        helperEnvSet.insert(e);

    // Helper and tool both start in /. The tool has only descriptors 0 to 2 and exactly the
    // helper's environment, with a fixed PATH, and none of the names set above or any LD_ variable
    // survives.
    EXPECT_EQ(toolCwd, "/");
    EXPECT_EQ(std::string(helperCwd), "/");
    EXPECT_EQ(toolFds, (std::set<std::string> {"0", "1", "2"}));
    EXPECT_EQ(toolEnv, helperEnvSet);
    EXPECT_EQ(toolEnv.count("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), 1u);
    for (const std::string& e : toolEnv) {
        std::string name = e.substr(0, e.find('='));
        EXPECT_TRUE(name != "BASH_ENV" && name != "ENV" && name != "IFS"
                    && name.compare(0, 3, "LD_") != 0 && name != "NVAUTH_CALLER_ONLY")
            << e;
    }
}

// /usr/sbin/pkgutil, which Linux lacks, runs as the project's receipt tool from the helper's
// own folder, with the argument vector unchanged; no other path is taken for it.
TEST_F(Authorization, PlatformReceiptToolRunsAsTheStandInBesideTheHelper)
{
    if (exists("/usr/sbin/pkgutil"))
        GTEST_SKIP() << "this system has the platform's receipt tool itself";
    // The built helper is looked for beside the test binary.
    std::string self(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", &self[0], self.size() - 1);
    ASSERT_GT(n, 0);
    self.resize(static_cast<size_t>(n));
    const std::string built = self.substr(0, self.rfind('/') + 1) + "nvauth-helper";
    const std::string with = dir + "/with", without = dir + "/without";
    ASSERT_EQ(mkdir(with.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(without.c_str(), 0755), 0);
    // Both folders get a copy of the helper, but only "with" also gets the receipt script beside
    // it.
    ASSERT_FALSE(copyPrivilegedHelper(built, without).empty());
    const std::string helper = copyPrivilegedHelper(built, with);
    ASSERT_FALSE(helper.empty());
    // Writes its whole argument vector, $0 first, one per line, to the file named by its
    // last argument.
    ASSERT_TRUE(writeScript(with, "vesk-qm7-receipts",
                            "for last; do :; done\nprintf '%s\\n' \"$0\" \"$@\" > \"$last.part\" "
                            "&& mv \"$last.part\" \"$last\""));

    struct Case {
        const char* what;
        std::string helperDir;
        std::string tool;
        OSStatus status;
    };
    // Only the exact path is mapped. A doubled slash, a longer name, the script's own name under
    // /usr/sbin, or a helper with no script beside it each fails that launch.
    const Case cases[] = {
        {"the platform path", with, "/usr/sbin/pkgutil", 0},
        {"no stand-in beside the helper", without, "/usr/sbin/pkgutil",
         errAuthorizationToolExecuteFailure},
        {"another spelling", with, "/usr/sbin//pkgutil", errAuthorizationToolExecuteFailure},
        {"a longer name", with, "/usr/sbin/pkgutil2", errAuthorizationToolExecuteFailure},
        {"the stand-in's own name", with, "/usr/sbin/vesk-qm7-receipts",
         errAuthorizationToolExecuteFailure},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A report name for each case, so a file left by one case cannot satisfy another.
        const std::string report = dir + "/launch" + std::to_string(number++);
        AuthorizationRef fresh = nullptr;
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &fresh), 0);
        // The helper path decides which folder is searched for the receipt script.
        AuthorizationSetHelperPathForTesting((c.helperDir + "/nvauth-helper").c_str());
        std::vector<std::string> args = {"-f", "--forget",
                                         "com.norvane.pkg.VESK_QM7 MIDI Drivermidi", report};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        EXPECT_EQ(
            AuthorizationExecuteWithPrivileges(fresh, c.tool.c_str(), 0, argv.data(), nullptr),
            c.status);
        EXPECT_EQ(AuthorizationFree(fresh, 0), 0);
        // Only the successful mapped case writes a report to check.
        if (c.status != 0 || c.tool != "/usr/sbin/pkgutil")
            continue;
        // The script writes to a .part file and renames it, so once the report exists it is
        // complete.
        ASSERT_TRUE(eventually([&] { return exists(report); }));
        std::ifstream in(report);
        std::vector<std::string> got;
        for (std::string line; std::getline(in, line);)
            got.push_back(line);
        // $0 is the script beside the helper, and the arguments follow unchanged, blanks included.
        EXPECT_EQ(got, (std::vector<std::string> {with + "/vesk-qm7-receipts", "-f", "--forget",
                                                  "com.norvane.pkg.VESK_QM7 MIDI Drivermidi",
                                                  report}));
    }
}

// No other process of the same user may trace the process or take its channel to the root
// helper while an authorization is live; afterwards it is as it was.
TEST_F(Authorization, ProcessIsNotDumpableWhileAnAuthorizationIsLive)
{
    // SetUp already created ref, so the process starts not dumpable; it stays so until the last
    // live authorization is freed.
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);
    AuthorizationRef second = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &second), 0);
    ASSERT_EQ(AuthorizationFree(ref, 0), 0);
    ref = nullptr;
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0) << "another authorization is still live";
    ASSERT_EQ(AuthorizationFree(second, 0), 0);
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1);
}

TEST_F(Authorization, RejectsBadArguments)
{
    FILE* pipe = nullptr;
    // A set that claims one item but gives none.
    AuthorizationItemSet oneRight {1, nullptr};
    AuthorizationRef out = nullptr;
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(nullptr, "/bin/true", 0, nullptr, nullptr),
              errAuthorizationInvalidRef);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, nullptr, 0, nullptr, nullptr),
              errAuthorizationInvalidPointer);
    // A request for a pipe to the tool is refused.
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/bin/true", 0, nullptr, &pipe),
              errAuthorizationInvalidPointer);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/bin/true", 1, nullptr, nullptr),
              errAuthorizationInvalidFlags);
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 0, nullptr), errAuthorizationInvalidPointer);
    EXPECT_EQ(AuthorizationCreate(&oneRight, nullptr, 0, &out), errAuthorizationInvalidSet);
    // A failed create leaves out as it was.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 2, &out), errAuthorizationInvalidFlags);
    EXPECT_EQ(AuthorizationFree(nullptr, 0), errAuthorizationInvalidRef);
    EXPECT_EQ(AuthorizationFree(ref, 1), errAuthorizationInvalidFlags);
    // None of these started the helper.
    EXPECT_TRUE(childrenOf(getpid(), "nvauth-helper").empty());
    // ref still works after all the refusals.
    EXPECT_EQ(run("/bin/true", {}), 0);
}

TEST(AuthorizationHelper, RefusesToRunWithoutItsChannel)
{
    // Spawns the built helper from beside the test binary, with standard input and error on
    // /dev/null instead of a channel. Unlike the fixture tests it needs no root, and the helper
    // must refuse with exit status 2.
    std::string helper = "nvauth-helper";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::string path(self, static_cast<size_t>(n));
    helper = path.substr(0, path.rfind('/') + 1) + helper;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {&helper[0], nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

} // namespace
