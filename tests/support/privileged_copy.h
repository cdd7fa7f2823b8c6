#ifndef PRIVILEGED_COPY_H
#define PRIVILEGED_COPY_H

// For tests of the privileged helper: a copy of the built helper in the test's own folder,
// with shell scripts beside it as the stand-ins it runs, so that nothing the helper starts
// as root reaches outside that folder.

#include "temp_dir.h"

#include <string>
#include <sys/stat.h>

// Copies the helper at `built` into dir; its path, or "" when that failed.
inline std::string copyPrivilegedHelper(const std::string& built, const std::string& dir)
{
    std::string copy = dir + "/nvauth-helper";
    if (!writeFile(copy, readFile(built)) || chmod(copy.c_str(), 0755) != 0)
        return std::string();
    return copy;
}

// An executable script `name` in dir running `body` under /bin/sh.
inline bool writeScript(const std::string& dir, const std::string& name, const std::string& body)
{
    std::string path = dir + "/" + name;
    return writeFile(path, "#!/bin/sh\n" + body + "\n") && chmod(path.c_str(), 0755) == 0;
}

#endif
