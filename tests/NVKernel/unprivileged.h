#ifndef NVK_TEST_UNPRIVILEGED_H
#define NVK_TEST_UNPRIVILEGED_H

// Runs a test program as `nobody`, to show what an ordinary local user may do. Needs root.
// ChildProcess runs it from a copy in a folder of nobody's own: the build tree may sit where
// nobody cannot reach it.

#include "child_process.h"

#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

class Unprivileged {
public:
    explicit Unprivileged(std::string program, std::vector<std::string> env = {})
        : mProgram(std::move(program)), mEnv(std::move(env))
    {
    }

    // Its standard output run as nobody with `groups` (comma-separated names) beside nogroup,
    // none when empty; "" when it did not run.
    std::string run(const std::vector<std::string>& args, const std::string& groups = std::string()) const
    {
        const passwd* user = getpwnam("nobody");
        if (geteuid() != 0 || !user || !getgrnam("nogroup"))
            return std::string();
        ChildProcess::Options options;
        options.uid = user->pw_uid;
        options.env = mEnv;
        std::istringstream names(groups);
        for (std::string name; std::getline(names, name, ',');) {
            const group* g = getgrnam(name.c_str());
            if (!g)
                return std::string();
            options.groups.push_back(g->gr_gid);
        }
        std::vector<std::string> argv = {mProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess child;
        return runChild(child, argv, options) == 0 ? child.out() : std::string();
    }

    // True when the program runs as nobody at all (root, the users exist); a test that needs
    // it skips otherwise.
    bool available() const { return run({"--hello"}) == "hello\n"; }

private:
    std::string mProgram;
    std::vector<std::string> mEnv; // "NAME=value" over the inherited environment
};

#endif
