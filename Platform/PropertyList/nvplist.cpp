#include "nvplist.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

plist_t NVPlistFromBytes(const void* bytes, size_t size)
{
    if (!bytes || size == 0 || size > UINT32_MAX)
        return nullptr;
    plist_t value = nullptr;
    plist_from_memory(static_cast<const char*>(bytes), static_cast<uint32_t>(size), &value);
    return value;
}

std::string NVPlistToXml(plist_t value)
{
    if (!value)
        return std::string();
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(value, &xml, &length);
    std::string text = xml ? std::string(xml, length) : std::string();
    free(xml);
    return text;
}

plist_t NVPlistReadFile(const char* path)
{
    if (!path)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::vector<char> bytes;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                bytes.clear();
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (bytes.size() > (64u << 20)) { // no property list of this system is that large
            bytes.clear();
            break;
        }
    }
    close(fd);
    return NVPlistFromBytes(bytes.data(), bytes.size());
}

namespace {

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool makeParents(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

bool NVPlistWriteFileAtomic(const char* path, plist_t value)
{
    if (!path || !*path || !value)
        return false;
    std::string xml = NVPlistToXml(value);
    if (xml.empty())
        return false;
    // A fresh name made here (O_EXCL, mode 0600): nothing planted beside the target is
    // opened, followed or replaced.
    std::string temp = std::string(path) + ".tmp.XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, xml.data(), xml.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok)
        ok = rename(temp.c_str(), path) == 0;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

plist_t NVPlistDictGet(plist_t dict, const char* key)
{
    if (!dict || !key || plist_get_node_type(dict) != PLIST_DICT)
        return nullptr;
    return plist_dict_get_item(dict, key);
}

bool NVPlistDictGetInt(plist_t dict, const char* key, int64_t* value)
{
    plist_t item = NVPlistDictGet(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_UINT)
        return false;
    uint64_t raw = 0;
    plist_get_uint_val(item, &raw);
    if (value)
        *value = static_cast<int64_t>(raw);
    return true;
}

bool NVPlistDictGetString(plist_t dict, const char* key, std::string* value)
{
    plist_t item = NVPlistDictGet(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING)
        return false;
    char* text = nullptr;
    plist_get_string_val(item, &text);
    if (value)
        *value = text ? text : "";
    free(text);
    return true;
}

bool NVPlistDictGetData(plist_t dict, const char* key, void* buffer, size_t capacity, size_t* size)
{
    plist_t item = NVPlistDictGet(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_DATA)
        return false;
    char* data = nullptr;
    uint64_t length = 0;
    plist_get_data_val(item, &data, &length);
    if (buffer && data)
        memcpy(buffer, data, length < capacity ? length : capacity);
    if (size)
        *size = static_cast<size_t>(length);
    free(data);
    return true;
}

void NVPlistDictSetInt(plist_t dict, const char* key, int64_t value)
{
    if (dict && key && plist_get_node_type(dict) == PLIST_DICT)
        plist_dict_set_item(dict, key, plist_new_uint(static_cast<uint64_t>(value)));
}

// --- preferences ---
//
// A domain is shared with every other process of the application, so the file is the truth:
// every read takes the file as it is now, and a store re-reads it under the domain's lock
// file, puts this process's changed keys on top and writes the whole atomically. No key
// another process stored is lost, and none it stored is missed.

namespace {

constexpr int kLockWaitMs = 10000; // a store holds the lock for one small read and write
constexpr int kLockStepMs = 10;

// The keys this process set since its last store; a null value is a removal.
struct Domain {
    Domain() = default;
    Domain(const Domain&) = delete;
    Domain& operator=(const Domain&) = delete;
    ~Domain()
    {
        for (auto& change : changes)
            if (change.second)
                plist_free(change.second);
    }
    std::map<std::string, plist_t> changes;
};

// The domain's file as a dictionary, this process's unstored changes on top; an empty one
// when the file is missing or does not parse.
plist_t readDomain(const std::string& path, const Domain& domain)
{
    plist_t values = NVPlistReadFile(path.c_str());
    if (values && plist_get_node_type(values) != PLIST_DICT) {
        plist_free(values);
        values = nullptr;
    }
    if (!values)
        values = plist_new_dict();
    for (auto& change : domain.changes) {
        if (change.second)
            plist_dict_set_item(values, change.first.c_str(), plist_copy(change.second));
        else if (plist_dict_get_item(values, change.first.c_str()))
            plist_dict_remove_item(values, change.first.c_str());
    }
    return values;
}

std::mutex gPrefsLock;
std::map<std::string, Domain> gDomains;
void (*gStoreHook)(const char* stage) = nullptr;

bool validBundleId(const char* bundleId)
{
    if (!bundleId || !*bundleId || strchr(bundleId, '/') || strcmp(bundleId, ".") == 0 || strcmp(bundleId, "..") == 0)
        return false;
    return true;
}

// A buffer of the size the system suggests for getpwuid_r and getgrgid_r.
std::vector<char> entryBuffer(int which)
{
    long size = sysconf(which);
    return std::vector<char>(size > 0 && size < (1 << 20) ? size_t(size) : 16384u);
}

// A user's entry in the password database.
struct UserEntry {
    std::string name;
    std::string home;
    gid_t group = 0;
};

bool lookUpUser(uid_t uid, UserEntry* user)
{
    passwd entry;
    passwd* found = nullptr;
    std::vector<char> buffer = entryBuffer(_SC_GETPW_R_SIZE_MAX);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    user->name = found->pw_name ? found->pw_name : "";
    user->home = found->pw_dir ? found->pw_dir : "";
    user->group = found->pw_gid;
    return true;
}

// The user's own private group (named as the user, the user's primary group, no other
// member): the one group whose write permission lets no one else in.
bool isPrivateGroup(gid_t gid)
{
    UserEntry me;
    group entry;
    group* found = nullptr;
    std::vector<char> buffer = entryBuffer(_SC_GETGR_R_SIZE_MAX);
    if (!lookUpUser(geteuid(), &me) || me.name.empty() || gid != me.group ||
        getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->gr_name || me.name != found->gr_name)
        return false;
    for (char** member = found->gr_mem; member && *member; ++member)
        if (me.name != *member)
            return false;
    return true;
}

// Preferences live only in a folder of this user that no one else may write to: elsewhere
// another user could put files there or replace them. A missing folder is fine (nothing to
// read; a store makes it private). One line on standard error says why a folder is refused.
bool folderIsOwn(const std::string& file)
{
    const std::string folder = file.substr(0, file.rfind('/'));
    struct stat info;
    if (stat(folder.c_str(), &info) != 0)
        return errno == ENOENT;
    const char* why = nullptr;
    if (!S_ISDIR(info.st_mode))
        why = "not a folder";
    else if (info.st_uid != geteuid())
        why = "it belongs to another user";
    else if ((info.st_mode & S_IWOTH) || ((info.st_mode & S_IWGRP) && !isPrivateGroup(info.st_gid)))
        why = "other users may write to it";
    if (why)
        fprintf(stderr, "preferences: not using %s: %s\n", folder.c_str(), why);
    return !why;
}

// With gPrefsLock held. Null for an unusable bundle id, no home folder or a folder that is
// not the user's own; *path receives the domain's file.
Domain* domainFor(const char* bundleId, std::string* path)
{
    if (!validBundleId(bundleId))
        return nullptr;
    // Keyed by path, so a changed $XDG_CONFIG_HOME reads the other file.
    *path = NVPrefsPath(bundleId);
    if (path->empty() || !folderIsOwn(*path))
        return nullptr;
    return &gDomains[*path];
}

// The domain's lock, taken by every store of every process; -1 when it cannot be had. A
// link at its name is not followed, and anything but a plain file is not used.
int lockDomainFile(const std::string& path)
{
    std::string lockPath = path + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const char* why = fd >= 0        ? "not a plain file"
                          : errno == ELOOP ? "it is a symbolic link, not followed"
                                           : strerror(errno);
        fprintf(stderr, "preferences: cannot lock %s: %s\n", lockPath.c_str(), why);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    for (int waited = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; waited += kLockStepMs) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kLockWaitMs) {
            fprintf(stderr, "preferences: cannot lock %s: %s\n", lockPath.c_str(),
                    errno == EWOULDBLOCK ? "held too long by another process" : strerror(errno));
            close(fd);
            return -1;
        }
        if (waited == 0 && gStoreHook)
            gStoreHook("busy");
        usleep(kLockStepMs * 1000);
    }
    return fd;
}

} // namespace

std::string NVPrefsPath(const char* bundleId)
{
    if (!validBundleId(bundleId))
        return std::string();
    std::string dir;
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') {
        dir = config;
    } else {
        // Without $HOME, the home folder the system knows for this user; never a shared one.
        const char* home = getenv("HOME");
        UserEntry me;
        if (home && *home == '/')
            dir = home;
        else if (lookUpUser(getuid(), &me) && me.home[0] == '/')
            dir = me.home;
        else
            return std::string();
        dir += "/.config";
    }
    return dir + "/" + bundleId + ".plist";
}

plist_t NVPrefsCopyValue(const char* key, const char* bundleId)
{
    if (!key)
        return nullptr;
    std::lock_guard<std::mutex> lock(gPrefsLock);
    std::string path;
    Domain* domain = domainFor(bundleId, &path);
    if (!domain)
        return nullptr;
    plist_t values = readDomain(path, *domain);
    plist_t item = plist_dict_get_item(values, key);
    plist_t copy = item ? plist_copy(item) : nullptr;
    plist_free(values);
    return copy;
}

bool NVPrefsSetValue(const char* key, plist_t value, const char* bundleId)
{
    if (!key)
        return false;
    std::lock_guard<std::mutex> lock(gPrefsLock);
    std::string path;
    Domain* domain = domainFor(bundleId, &path);
    if (!domain)
        return false;
    plist_t& change = domain->changes[key];
    if (change)
        plist_free(change);
    change = value ? plist_copy(value) : nullptr;
    return true;
}

bool NVPrefsSynchronize(const char* bundleId)
{
    std::lock_guard<std::mutex> lock(gPrefsLock);
    std::string path;
    Domain* domain = domainFor(bundleId, &path);
    // The folder is checked again once it exists: a store may have made it just now.
    if (!domain || !makeParents(path) || !folderIsOwn(path))
        return false;
    int lockFd = lockDomainFile(path);
    if (lockFd < 0)
        return false; // the changes stay for the next store
    // Under the lock nobody else stores: what is read now is what the write replaces.
    plist_t values = readDomain(path, *domain);
    if (gStoreHook)
        gStoreHook("storing");
    bool ok = NVPlistWriteFileAtomic(path.c_str(), values);
    plist_free(values);
    close(lockFd);
    if (ok) {
        for (auto& change : domain->changes)
            if (change.second)
                plist_free(change.second);
        domain->changes.clear();
    }
    return ok;
}

void NVPrefsSetStoreHookForTesting(void (*hook)(const char* stage))
{
    std::lock_guard<std::mutex> lock(gPrefsLock);
    gStoreHook = hook;
}
