#include "root_folder.h"

#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend.h"
#include "nvkernel_protocol.h"

namespace nvk {

namespace {

// What a daemon leaves in its root when it dies without cleaning up, level by level: the
// control socket and the class folders; entry folders, staged or going; their properties and
// sockets. All of it this user's, none of it a link.
enum Level { kRootLevel, kClassLevel, kServiceLevel };

bool isEntryName(const std::string& name)
{
    std::string digits = name;
    for (const char* prefix : {".new-", ".gone-"})
        if (name.compare(0, strlen(prefix), prefix) == 0)
            digits = name.substr(strlen(prefix));
    return !digits.empty() && digits.size() <= 10 && digits.find_first_not_of("0123456789") == std::string::npos;
}

bool madeHere(const std::string& name, Level level, const struct stat& st)
{
    if (st.st_uid != geteuid())
        return false;
    switch (level) {
    case kRootLevel:
        if (name == kControlSocket)
            return S_ISSOCK(st.st_mode);
        for (const char* cls : kServiceClasses)
            if (name == cls)
                return S_ISDIR(st.st_mode);
        return false;
    case kClassLevel:
        return S_ISDIR(st.st_mode) && isEntryName(name);
    case kServiceLevel:
        if (name == kPropertiesFile || name == std::string(".new-") + kPropertiesFile)
            return S_ISREG(st.st_mode);
        return (name == kUserClientSocket || name == kInterestSocket) && S_ISSOCK(st.st_mode);
    }
    return false;
}

// True when everything in the folder `path` is of a daemon's making at this level; else
// `foreign` names the first thing that is not.
bool onlyOurs(const std::string& path, Level level, std::string* foreign)
{
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        *foreign = path;
        return false;
    }
    bool ours = true;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string child = path == "." ? name : path + "/" + name;
        struct stat st{};
        ours = lstat(child.c_str(), &st) == 0 && madeHere(name, level, st) &&
               (!S_ISDIR(st.st_mode) || onlyOurs(child, Level(level + 1), foreign));
        if (!ours) {
            if (foreign->empty())
                *foreign = child;
            break;
        }
    }
    closedir(dir);
    return ours;
}

} // namespace

void removeTree(const std::string& path)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* entry = readdir(dir)) {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    removeTree(path + "/" + entry->d_name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}


bool onlyDaemonMade(const std::string& folder, std::string* foreign) { return onlyOurs(folder, kRootLevel, foreign); }

} // namespace nvk
