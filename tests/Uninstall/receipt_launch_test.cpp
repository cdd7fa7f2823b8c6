// A whole uninstall run whose receipt commands go through the real privileged helper (started
// directly, as root) while the other commands are only recorded: /usr/sbin/pkgutil, which
// Linux lacks, now starts, as the project's receipt tool beside the helper, so a run where
// every command starts ends with the reboot text. The receipt tool is a recording stand-in
// in the test's own folder.

#include "privileged_copy.h"
#include "recording.h"
#include "wait_for.h"

#include <QLabel>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <unistd.h>

namespace {

const char* const kReceiptTool = "/usr/sbin/pkgutil";

// The real authorization calls for the receipt tool; everything else recorded, launched as
// far as the run can tell, and never slept on.
class ReceiptsThroughHelper : public RecordingSystem {
public:
    OSStatus create(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                    AuthorizationFlags flags, AuthorizationRef* authorization) override
    {
        RecordingSystem::create(rights, environment, flags, authorization);
        return AuthorizationCreate(rights, environment, flags, authorization);
    }
    OSStatus executeWithPrivileges(AuthorizationRef authorization, const char* tool,
                                   AuthorizationFlags options, char* const* arguments,
                                   FILE** communicationsPipe) override
    {
        OSStatus recorded = RecordingSystem::executeWithPrivileges(authorization, tool, options,
                                                                   arguments, communicationsPipe);
        if (strcmp(tool, kReceiptTool) != 0)
            return recorded;
        return AuthorizationExecuteWithPrivileges(authorization, tool, options, arguments,
                                                  communicationsPipe);
    }
    OSStatus free(AuthorizationRef authorization, AuthorizationFlags flags) override
    {
        RecordingSystem::free(authorization, flags);
        return AuthorizationFree(authorization, flags);
    }
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

TEST(ReceiptLaunch, RunEndsRemovedOnceTheReceiptToolStarts)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "starts the helper directly only as root";
    TempDir tmp;
    const std::string launches = tmp.file("launches");
    struct Case {
        const char* what;
        bool standIn;
        const char* verdict;
    };
    const Case cases[] = {
        {"receipt tool beside the helper", true,
         "The driver has been\ncompletly removed.\nYou should reboot your\ncomputer now."},
        {"no receipt tool beside the helper", false, "The driver has NOT\nbeen removed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = tmp.file(c.standIn ? "with" : "without");
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string helper = copyPrivilegedHelper(AUTH_HELPER, dir);
        ASSERT_FALSE(helper.empty());
        if (c.standIn) {
            // One short line per start, appended whole: the starts are not waited for.
            ASSERT_TRUE(writeScript(dir, "vesk-qm7-receipts",
                                    "{ printf '%s|' \"$0\" \"$@\"; echo; } | sed 's/|$//' >> '"
                                        + launches + "'"));
        }
        AuthorizationSetHelperPathForTesting(helper.c_str());
        ReceiptsThroughHelper system;
        RecordingController ctrl(system);
        QLabel label;
        ctrl.textField = &label;
        ctrl.doUninstall(nullptr);
        AuthorizationSetHelperPathForTesting(nullptr);
        EXPECT_EQ(label.text().toStdString(), c.verdict);
        if (!c.standIn)
            continue;

        // Every receipt command of the run reached the tool with its argument vector intact.
        std::vector<std::string> expected;
        const std::string launch = std::string("launch ") + kReceiptTool + "|";
        for (const std::string& entry : system.log) {
            if (entry.rfind(launch, 0) == 0)
                expected.push_back(dir + "/vesk-qm7-receipts|" + entry.substr(launch.size()));
        }
        ASSERT_EQ(expected.size(), 6u);
        ASSERT_TRUE(testWaitFor([&] { return lines(readFile(launches)).size() >= 6; }, 60000));
        std::vector<std::string> started = lines(readFile(launches));
        std::sort(expected.begin(), expected.end());
        std::sort(started.begin(), started.end());
        EXPECT_EQ(started, expected);
    }
}

} // namespace
