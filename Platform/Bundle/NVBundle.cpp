/*
 * Finds the main bundle folder and reads from it. The folder is a path set by
 * NVBundleSetMainBundlePath when one is set; otherwise it is derived on each call from
 * /proc/self/exe, with the executable's own name choosing the shared-data folder. Resource and
 * Info.plist lookups both go through NVBundleGetMainBundlePath every time, so nothing is cached
 * and a new override applies at once.
 */
#include "nvbundle.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

std::mutex gLock;
std::string gOverride;

std::string executablePath() {
    char buffer[4096];
    // readlink writes no terminating null, so the string is built from the length n; failure (-1)
    // or an empty result gives "".
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer, size_t(n));
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string NVBundleGetMainBundlePath() {
    {
        std::lock_guard<std::mutex> hold(gLock);
        // The override is copied out while the lock is held, so a concurrent Set cannot change it
        // during the return.
        if (!gOverride.empty())
            return gOverride;
    }
    std::string exe = executablePath();
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // Example: /opt/x/bin/tool gives the name tool and so /opt/x/bin/../share/vesk-qm7/tool.
    return NVBundlePathForProgram(exe.substr(slash + 1));
}

std::string NVBundlePathForProgram(const std::string& name) {
    std::string exe = executablePath();
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return exe.substr(0, slash) + "/../share/vesk-qm7/" + name;
}

void NVBundleSetMainBundlePath(const std::string& path) {
    std::lock_guard<std::mutex> hold(gLock);
    gOverride = path;
}

std::string NVBundleCopyResourcePath(const char* name, const char* type) {
    if (!name || !*name)
        return std::string();
    std::string path = NVBundleGetMainBundlePath() + "/Resources/" + name;
    // For name "icon" and type "png" the path is <bundle>/Resources/icon.png; a null or empty type
    // adds no dot.
    if (type && *type)
        path += std::string(".") + type;
    return isRegularFile(path) ? path : std::string();
}

std::string NVBundleGetInfoString(const char* key) {
    std::ifstream in(NVBundleGetMainBundlePath() + "/Info.plist", std::ios::binary);
    if (!in)
        return std::string();
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size is capped before it narrows to the uint32_t length that plist_from_memory takes.
    if (data.empty() || data.size() > 0xFFFFFFu)
        return std::string();
    plist_t root = nullptr;   // left untouched on malformed input
    plist_from_memory(data.data(), uint32_t(data.size()), &root);
    if (!root)
        return std::string();
    std::string text;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(root, key);
        if (node && plist_get_node_type(node) == PLIST_STRING) {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            if (value)
                text = value;
            free(value);
        }
    }
    plist_free(root);
    return text;
}

std::string NVBundleGetIdentifier() { return NVBundleGetInfoString("CFBundleIdentifier"); }
