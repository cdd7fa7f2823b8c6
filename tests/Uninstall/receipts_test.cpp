// The receipt tool run as the helper runs it, with stand-ins for dpkg-query and dpkg first on
// its PATH and dpkg's database folder in the test's own directory: what it purges, what it
// refuses, how it waits for the package manager's lock, and that it finishes on its own.

#include "packageids.h"
#include "privileged_copy.h"
#include "recording.h"
#include "temp_dir.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The one identifier the tool acts on: forgetting it reads the package list and may purge, while
// every other identifier is reported as not found.
const std::string kDriverReceipt = std::string(kPackageIdentifierPrefix) + "VESK_QM7driver";
// Printed alone, with exit status 2, for any argument vector other than exactly "-f", "--forget"
// and one identifier.
const char* const kUsage = "usage: vesk-qm7-receipts -f --forget RECEIPT-ID\n";
// Long enough for any loaded machine; only guards against a hang.
constexpr int kPatienceMs = 60000;

struct Ended {
    // Also -1 when the tool never started, since wait() returns this default when there is no
    // process.
    int exitStatus = -1; // -1: killed by a signal
    std::string output; // standard output and error
};

// A running receipt tool; its standard output and error arrive on one pipe.
class Tool {
public:
    // Spawns RECEIPT_TOOL with exactly the given environment, nothing inherited, standard input on
    // /dev/null and standard output and error on one pipe. If pipe2 fails, both the pid and the
    // output descriptor stay -1, so wait() reports exit status -1 and output() stays empty.
    Tool(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        int out[2];
        // Both ends close on exec; the dup2 copies to 1 and 2 do not, so the child never holds the
        // read end. closeOutput() therefore leaves the tool's output with no reader at all, which
        // the purge test relies on.
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> argv {RECEIPT_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a, e;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (const std::string& s : env)
            e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Standard output and error share one pipe, so output() holds both in the order they were
        // written.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        if (posix_spawn(&mPid, RECEIPT_TOOL, &actions, nullptr, a.data(), e.data()) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Only the child keeps a write end, so reads reach end of file once the child's side is
        // closed.
        close(out[1]);
        mOut = out[0];
        // Non-blocking, so output() returns what has arrived without waiting while the tool still
        // runs.
        fcntl(mOut, F_SETFL, O_NONBLOCK);
    }
    // A tool still running, for example after a failed assertion, is killed and reaped; wait()
    // sets the pid to -1 so a finished tool is left alone.
    ~Tool()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        closeOutput();
    }

    pid_t pid() const { return mPid; }
    // What it has written so far.
    const std::string& output()
    {
        char buffer[4096];
        ssize_t n;
        // Stops on end of file (0) or when nothing is waiting yet (-1); output accumulates in
        // mOutput across calls.
        while (mOut >= 0 && (n = read(mOut, buffer, sizeof buffer)) > 0)
            mOutput.append(buffer, static_cast<size_t>(n));
        return mOutput;
    }
    // Nobody reads what it writes from now on.
    void closeOutput()
    {
        if (mOut >= 0)
            close(mOut);
        // After this, output() only returns what was already read.
        mOut = -1;
    }
    Ended wait()
    {
        Ended ended;
        int status = 0;
        if (mPid <= 0)
            return ended;
        // Reading the pipe on every poll keeps it drained, so the tool never blocks on a full pipe
        // while it is waited for.
        testWaitFor(
            [&] {
                output();
                return waitpid(mPid, &status, WNOHANG) == mPid;
            },
            kPatienceMs);
        // The child has been reaped, so the destructor must not signal or wait for this pid again.
        mPid = -1;
        // Picks up anything written between the last poll and the exit.
        output();
        ended.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ended.output = mOutput;
        return ended;
    }

private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mOutput;
};

// Stand-ins that record each call, one line "<tool> <arguments>" (a newline in them as \n),
// into calls:
//   dpkg-query prints the file list and exits with the status in query-exit (default 0);
//   dpkg writes its environment and standard input to dpkg-env, then, while the file hold
//   exists, waits for the file go; prints two lines and exits with the status in
//   purge-exit (default 0).
class Receipts : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp.path().empty());
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(admin.c_str(), 0755), 0);
        // Single-quoted so the temporary path survives the shell as one word.
        const std::string d = "'" + tmp.path() + "'";
        // The sed loop joins any newlines in the arguments into a literal \n, so each call stays
        // one line of calls; a missing query-exit file gives 0.
        ASSERT_TRUE(writeScript(bin, "dpkg-query",
                                "printf '%s\\n' \"dpkg-query $*\" | sed ':a;N;s/\\n/\\\\n/;ba' >> "
                                    + d + "/calls\ncat " + d + "/list\nexit $(cat " + d
                                    + "/query-exit 2>/dev/null || echo 0)"));
        // $3 is the last package of "--purge A B" only when two are named; the hold loop polls
        // every 20 ms.
        ASSERT_TRUE(writeScript(
            bin, "dpkg",
            "echo \"dpkg $*\" >> " + d
                + "/calls\n(env; echo \"stdin=$(readlink /proc/$$/fd/0)\") > " + d
                + "/dpkg-env\nwhile [ -e " + d + "/hold ] && [ ! -e " + d
                + "/go ]; do sleep 0.02; done\necho \"Purging configuration files for $3 ...\"\n"
                  "echo 'dpkg: warning: a line on standard error' >&2\nexit $(cat "
                + d + "/purge-exit 2>/dev/null || echo 0)"));
    }

    std::vector<std::string> environment(std::vector<std::string> extra = {})
    {
        // The tool gets only these variables plus the extras, because Tool passes its environment
        // exactly.
        extra.push_back("PATH=" + bin + ":/usr/bin:/bin");
        extra.push_back("DPKG_ADMINDIR=" + admin);
        return extra;
    }

    // The three arguments the uninstaller passes; the run is waited to its end.
    Ended forget(const std::string& id, std::vector<std::string> extraEnv = {})
    {
        return Tool({"-f", "--forget", id}, environment(extraEnv)).wait();
    }

    // A calls file removed before a run reads back as no lines, which the tests rely on after
    // std::remove.
    std::vector<std::string> calls()
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(tmp.file("calls")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TempDir tmp;
    // Initialised after tmp because tmp is declared first; reordering these members would build
    // paths from an empty directory.
    const std::string bin = tmp.file("bin");
    const std::string admin = tmp.file("admin");
};

// The tabs are real tab characters in the argument, while the \n stays a backslash and an n for
// dpkg-query to expand.
const char* const kQuery = "dpkg-query --show --showformat=${Package}\t${db:Status-Status}\t"
                           "${Pre-Depends}\t${Depends}\\n";

std::string listed(const char* name, const char* status, const char* preDepends,
                   const char* depends)
{
    // Field order matches kQuery: name, status, Pre-Depends, Depends.
    return std::string(name) + "\t" + status + "\t" + preDepends + "\t" + depends + "\n";
}

// Dependents are purged before what they need: the uninstaller needs the updater and the updater
// the driver, giving "uninstaller updater driver". An installed foreign package that needs any of
// them stops everything with exit status 3, but one left only with its configuration does not.
TEST_F(Receipts, DriverReceiptPurgesExactlyOurPackagesThatNeedTheDriver)
{
    const std::string libc = listed("libc6", "installed", "", "libgcc-s1");
    const std::string driver
        = listed("vesk-qm7-driver", "installed", "", "libc6 (>= 2.34), libusb-1.0-0");
    const std::string updater
        = listed("vesk-qm7-updater", "installed", "", "vesk-qm7-driver (= 1.0), libqt6widgets6");
    const std::string uninstaller
        = listed("vesk-qm7-uninstaller", "installed", "", "pkexec | policykit-1, libc6");
    struct Case {
        const char* what;
        std::string list;
        const char* purged; // the dpkg call, or null when dpkg must not run
        int exitStatus;
        const char* says;
    };
    const Case cases[] = {
        {"driver and updater, uninstaller and others beside them",
         libc + driver + updater + uninstaller, "dpkg --purge vesk-qm7-updater vesk-qm7-driver", 0,
         "removed vesk-qm7-updater, vesk-qm7-driver\n"},
        {"the driver alone", libc + driver + uninstaller, "dpkg --purge vesk-qm7-driver", 0,
         "removed vesk-qm7-driver\n"},
        {"only their configuration left",
         listed("vesk-qm7-driver", "config-files", "", "libc6")
             + listed("vesk-qm7-updater", "config-files", "", "vesk-qm7-driver"),
         "dpkg --purge vesk-qm7-updater vesk-qm7-driver", 0, "removed"},
        {"dependencies through pre-depends, alternatives and architectures",
         driver + listed("vesk-qm7-updater", "unpacked", "vesk-qm7-driver:amd64", "")
             + listed("vesk-qm7-uninstaller", "installed", "", "foo | vesk-qm7-updater [amd64]"),
         "dpkg --purge vesk-qm7-uninstaller vesk-qm7-updater vesk-qm7-driver", 0, "removed"},
        {"a name that only starts like ours",
         driver + listed("vesk-qm7-driverx", "installed", "", ""), "dpkg --purge vesk-qm7-driver",
         0, "removed vesk-qm7-driver\n"},
        {"a foreign package that only kept its configuration",
         driver + listed("acme-mixer", "config-files", "", "vesk-qm7-driver"),
         "dpkg --purge vesk-qm7-driver", 0, "removed"},
        {"nothing of ours installed",
         libc + listed("vesk-qm7-driver", "not-installed", "", "") + uninstaller, nullptr, 0,
         "nothing to remove: vesk-qm7-driver is not installed\n"},
        {"a foreign package needs the driver",
         driver + updater + listed("acme-mixer", "installed", "", "libc6, vesk-qm7-driver"),
         nullptr, 3,
         "not removing vesk-qm7-updater, vesk-qm7-driver: other packages depend on them "
         "(acme-mixer); nothing was removed\n"},
        {"a foreign package named like ours needs the updater",
         driver + updater + listed("vesk-qm7-updater-skins", "installed", "", "vesk-qm7-updater"),
         nullptr, 3, "(vesk-qm7-updater-skins); nothing was removed\n"},
        {"a list that cannot be read", libc + "vesk-qm7-driver installed\n", nullptr, 3,
         "could not list the installed packages: dpkg-query gave a list that cannot be read; "
         "nothing was removed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case must see only its own calls.
        std::remove(tmp.file("calls").c_str());
        ASSERT_TRUE(writeFile(tmp.file("list"), c.list));
        Ended ended = forget(kDriverReceipt);
        EXPECT_EQ(ended.exitStatus, c.exitStatus) << ended.output;
        // The query always runs first, even when nothing is purged.
        std::vector<std::string> expected {kQuery};
        if (c.purged)
            expected.push_back(c.purged);
        EXPECT_EQ(calls(), expected);
        // A search rather than equality, because dpkg's lines are in the output too and some cases
        // give only part of the message.
        EXPECT_NE(ended.output.find(c.says), std::string::npos) << ended.output;
        if (c.purged) {
            // dpkg's own lines are passed on.
            EXPECT_NE(ended.output.find("dpkg: warning: a line on standard error\n"),
                      std::string::npos);
        }
    }
}

TEST_F(Receipts, FailuresOfThePackageToolsAreReported)
{
    ASSERT_TRUE(writeFile(tmp.file("list"), listed("vesk-qm7-driver", "installed", "", "")));
    struct Case {
        const char* what;
        const char* file;
        const char* says;
    };
    const Case cases[] = {
        {"dpkg-query fails", "query-exit",
         "could not list the installed packages: dpkg-query exited with status 2; nothing was "
         "removed\n"},
        {"dpkg fails", "purge-exit",
         "could not remove vesk-qm7-driver: dpkg exited with status 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeFile(tmp.file(c.file), "2"));
        Ended ended = forget(kDriverReceipt);
        EXPECT_EQ(ended.exitStatus, 3);
        EXPECT_NE(ended.output.find(c.says), std::string::npos) << ended.output;
        // Back to the default 0, so the next case fails only at its own step.
        std::remove(tmp.file(c.file).c_str());
    }
    // No package manager at all.
    Ended ended = Tool({"-f", "--forget", kDriverReceipt},
                       {"PATH=" + tmp.file("nowhere"), "DPKG_ADMINDIR=" + admin})
                      .wait();
    // A dpkg-query missing from PATH is the same failure status 3, reported with the system's
    // error text.
    EXPECT_EQ(ended.exitStatus, 3);
    EXPECT_NE(ended.output.find("cannot run dpkg-query: No such file or directory"),
              std::string::npos)
        << ended.output;
}

TEST_F(Receipts, PackageToolsRunWithoutPromptsInAFixedEnvironment)
{
    ASSERT_TRUE(writeFile(tmp.file("list"), listed("vesk-qm7-driver", "installed", "", "")));
    // BASH_ENV, NV_CALLER_ONLY and DEBIAN_FRONTEND=readline are offered but must not reach dpkg;
    // HOME=/root does.
    Ended ended = forget(
        kDriverReceipt,
        {"BASH_ENV=/nonexistent/rc", "NV_CALLER_ONLY=1", "HOME=/root", "DEBIAN_FRONTEND=readline"});
    ASSERT_EQ(ended.exitStatus, 0) << ended.output;
    std::set<std::string> env;
    std::istringstream in(readFile(tmp.file("dpkg-env")));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("PWD=", 0) != 0 && line.rfind("SHLVL=", 0) != 0 && line.rfind("_=", 0) != 0)
            env.insert(line);
    }
    EXPECT_EQ(
        env,
        (std::set<std::string> {"PATH=" + bin + ":/usr/bin:/bin", "HOME=/root",
                                "DPKG_ADMINDIR=" + admin, "DPKG_FRONTEND_LOCKED=1",
                                "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C", "stdin=/dev/null"}));
}

TEST_F(Receipts, UnknownIdentifiersAndOtherArgumentsTouchNothing)
{
    ASSERT_TRUE(writeFile(tmp.file("list"), listed("vesk-qm7-driver", "installed", "", "")));
    struct Case {
        std::vector<std::string> args;
        int exitStatus;
        std::string says;
    };
    auto notFound
        = [](const std::string& shown) { return "No receipt for '" + shown + "' found at '/'.\n"; };
    const std::string P = kPackageIdentifierPrefix;
    const Case cases[] = {
        {{"-f", "--forget", P + "Other"}, 1, notFound(P + "Other")},
        {{"-f", "--forget", ""}, 1, notFound("")},
        {{"-f", "--forget", "org.example.pkg.VESK_QM7driver"},
         1,
         notFound("org.example.pkg.VESK_QM7driver")},
        {{"-f", "--forget", kDriverReceipt + " "}, 1, notFound(kDriverReceipt + " ")},
        {{"-f", "--forget", P + "vesk_qm7driver"}, 1, notFound(P + "vesk_qm7driver")},
        {{"-f", "--forget", "vesk-qm7-driver"}, 1, notFound("vesk-qm7-driver")},
        {{"-f", "--forget", kDriverReceipt + "\n\x1b[2J\xc3"},
         1,
         notFound(kDriverReceipt + "\\x0a\\x1b[2J\\xc3")},
        {{"-f", "--forget", std::string(300, 'x')}, 1, notFound(std::string(256, 'x') + "...")},
        {{}, 2, kUsage},
        {{"-f", "--forget"}, 2, kUsage},
        {{"--forget", kDriverReceipt}, 2, kUsage},
        {{"--forget", "-f", kDriverReceipt}, 2, kUsage},
        {{"-f", "--forget=" + kDriverReceipt}, 2, kUsage},
        {{"-f", "--forget", kDriverReceipt, kDriverReceipt}, 2, kUsage},
        {{"--pkgs", "-f", "--forget", kDriverReceipt}, 2, kUsage},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        Ended ended = Tool(c.args, environment()).wait();
        EXPECT_EQ(ended.exitStatus, c.exitStatus);
        EXPECT_EQ(ended.output, c.says);
    }
    // No case reached dpkg-query.
    EXPECT_TRUE(calls().empty());
    // Not even the package manager's lock file was made.
    EXPECT_EQ(readFile(tmp.file("admin/lock-frontend")), "");
    struct stat st {};
    EXPECT_NE(stat(tmp.file("admin/lock-frontend").c_str(), &st), 0);
}

// The identifiers come from the uninstaller's own run: its driver receipt purges, every other
// one it forgets is not found.
TEST_F(Receipts, EveryReceiptTheUninstallerForgetsIsKnown)
{
    RecordingSystem system;
    // RecordingSystem logs each launch as "launch <tool>|<arg>|..." without starting anything.
    RecordingController ctrl(system);
    ctrl.doUninstall(nullptr);
    const std::string launch = "launch /usr/sbin/pkgutil|-f|--forget|";
    std::vector<std::string> ids;
    for (const std::string& entry : system.log) {
        if (entry.rfind(launch, 0) == 0)
            ids.push_back(entry.substr(launch.size()));
    }
    ASSERT_EQ(ids.size(), 6u);
    // Six forget commands, two of them for the driver receipt.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kDriverReceipt), 2);

    ASSERT_TRUE(writeFile(tmp.file("list"), listed("vesk-qm7-driver", "installed", "", "")));
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        std::remove(tmp.file("calls").c_str());
        Ended ended = forget(id);
        if (id == kDriverReceipt) {
            EXPECT_EQ(ended.exitStatus, 0) << ended.output;
            // The last call is the purge that follows the query.
            EXPECT_EQ(calls().back(), "dpkg --purge vesk-qm7-driver");
        } else {
            EXPECT_EQ(ended.exitStatus, 1);
            EXPECT_EQ(ended.output, "No receipt for '" + id + "' found at '/'.\n");
            EXPECT_TRUE(calls().empty());
        }
    }
}

// Whoever holds the front-end lock, or dpkg's own database lock, is waited for before the
// package list is even read: the purge follows its release, or a report follows the wait.
TEST_F(Receipts, HeldLockIsWaitedForThenThePurgeGoesOnOrIsReported)
{
    ASSERT_TRUE(writeFile(tmp.file("list"), listed("vesk-qm7-driver", "installed", "", "")));
    struct Case {
        const char* file;
        bool released;
    };
    // Both lock files, each once released while the tool waits and once kept past its wait.
    const Case cases[]
        = {{"lock-frontend", true}, {"lock", true}, {"lock-frontend", false}, {"lock", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.released ? ", released" : ", kept"));
        std::remove(tmp.file("calls").c_str());
        const std::string path = admin + "/" + c.file;
        // This test process takes the lock itself, so the tool's report must name getpid() as the
        // holder.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0);
        // Zero start and length cover the whole file.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);

        const std::string held = path + " is held by process " + std::to_string(getpid());
        // Kept: a short wait stands for the two minutes.
        Tool tool(
            {"-f", "--forget", kDriverReceipt},
            environment({c.released ? "NV_RECEIPTS_LOCK_WAIT_MS=" + std::to_string(kPatienceMs)
                                    : "NV_RECEIPTS_LOCK_WAIT_MS=300"}));
        const std::string waiting = "waiting for the package manager: " + held + "\n";
        // Released only once the tool says it is waiting, so the release falls inside the wait;
        // until then nothing may have been queried.
        EXPECT_TRUE(testWaitFor([&] { return tool.output().find(waiting) != std::string::npos; },
                                kPatienceMs))
            << tool.output();
        if (c.released) {
            EXPECT_TRUE(calls().empty());
            // Closing the descriptor drops this process's fcntl lock on the file.
            close(fd);
        }
        Ended ended = tool.wait();
        // Kept: the lock is let go only after the tool has given up.
        if (!c.released)
            close(fd);
        if (c.released) {
            EXPECT_EQ(ended.exitStatus, 0) << ended.output;
            EXPECT_EQ(calls(), (std::vector<std::string> {kQuery, "dpkg --purge vesk-qm7-driver"}));
        } else {
            EXPECT_EQ(ended.exitStatus, 3);
            EXPECT_NE(ended.output.find("could not remove vesk-qm7-driver: the package manager "
                                        "stayed busy ("
                                        + held + "); nothing was removed\n"),
                      std::string::npos)
                << ended.output;
            // A wait that runs out ends before the package list is read.
            EXPECT_TRUE(calls().empty());
        }
    }
}

// The uninstaller does not wait for the purge and may quit, closing what the purge writes to,
// while dpkg runs: the purge still goes to its end, out of the uninstaller's session.
TEST_F(Receipts, PurgeRunsToItsEndAfterTheUninstallerWentAway)
{
    ASSERT_TRUE(writeFile(tmp.file("list"), listed("vesk-qm7-driver", "installed", "", "")));
    ASSERT_TRUE(writeFile(tmp.file("hold"), ""));
    Tool tool({"-f", "--forget", kDriverReceipt}, environment());
    // Two calls mean the query ran and dpkg has started and is now waiting.
    ASSERT_TRUE(testWaitFor([&] { return calls().size() == 2; }, kPatienceMs));

    std::ifstream stat("/proc/" + std::to_string(tool.pid()) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in /proc/<pid>/stat is parenthesised and may itself contain ")", so fields are read
    // after the last one: state, parent, group, session.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state;
    long parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    // The session id equals the tool's pid, so the tool leads a session of its own.
    EXPECT_EQ(session, tool.pid());

    // The pipe now has no reader, so the tool's next write to it fails.
    tool.closeOutput();
    // Lets dpkg go on and print its two lines, which the tool then tries to pass on.
    ASSERT_TRUE(writeFile(tmp.file("go"), ""));
    Ended ended = tool.wait();
    EXPECT_EQ(ended.exitStatus, 0) << "killed while passing dpkg's lines on";
}

} // namespace
