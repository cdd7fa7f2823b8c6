#include "child_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A program in a folder that only root may enter, as the build tree is in a checkout under
// /root: another user still runs it, with its own group alone, the environment it was given
// and a working folder of its own.
TEST(ChildProcessOtherUser, RunsAProgramFromAFolderItCannotEnter)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    TempDir closed;
    ASSERT_FALSE(closed.path().empty());
    ASSERT_EQ(chmod(closed.path().c_str(), 0700), 0);
    std::string shell = closed.file("sh");
    ASSERT_TRUE(writeFile(shell, readFile("/bin/sh")));
    ASSERT_EQ(chmod(shell.c_str(), 0755), 0);

    ChildProcess child;
    ChildProcess::Options options;
    options.env = { "HOME=/nonexistent/given" };
    options.uid = 65534;
    ASSERT_EQ(runChild(child, { shell, "-c", "id -u; id -G; echo \"$HOME\"; test -w . && echo writable" },
                       options),
              0)
        << child.err();
    EXPECT_EQ(linesOf(child.out()),
              (std::vector<std::string> { "65534", "65534", "/nonexistent/given", "writable" }));
}

} // namespace
