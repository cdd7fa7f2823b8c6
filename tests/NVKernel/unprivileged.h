#ifndef NVK_TEST_UNPRIVILEGED_H
#define NVK_TEST_UNPRIVILEGED_H

// Runs a test program as `nobody`, to show what an ordinary local user may do. Needs root
// (setpriv). The program is copied into a folder of its own under $TMPDIR (or /tmp) first:
// the build tree may sit where nobody cannot reach it.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class Unprivileged {
public:
    explicit Unprivileged(const std::string& program)
    {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvk-nobody-XXXXXX";
        if (geteuid() != 0 || !getpwnam("nobody") || !getgrnam("nogroup") || !mkdtemp(&pattern[0]))
            return;
        mFolder = pattern;
        mProgram = mFolder + "/" + program.substr(program.rfind('/') + 1);
        std::ifstream in(program, std::ios::binary);
        std::ofstream out(mProgram, std::ios::binary);
        out << in.rdbuf();
        out.close();
        chmod(mFolder.c_str(), 0755);
        chmod(mProgram.c_str(), 0755);
    }
    ~Unprivileged()
    {
        if (!mProgram.empty())
            unlink(mProgram.c_str());
        if (!mFolder.empty())
            rmdir(mFolder.c_str());
    }
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;

    // Its standard output run as nobody with `groups` (comma-separated names) as its only
    // groups, none when empty; "" when it did not run.
    std::string run(const std::vector<std::string>& args, const std::string& groups = std::string()) const
    {
        if (mProgram.empty())
            return std::string();
        int out[2];
        if (pipe(out) != 0)
            return std::string();
        std::string groupOption = groups.empty() ? "--clear-groups" : "--groups=" + groups;
        std::vector<const char*> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", groupOption.c_str(), "--",
                                         mProgram.c_str()};
        for (const std::string& arg : args)
            argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        pid_t child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execvp("setpriv", const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, size_t(n));
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
    }

    // True when the program runs as nobody at all (root, the users exist, the folder is in
    // reach); a test that needs it skips otherwise.
    bool available() const { return run({"--hello"}) == "hello\n"; }

private:
    std::string mFolder;
    std::string mProgram;
};

#endif
