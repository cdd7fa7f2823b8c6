#include "nvstatelog.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string homeFolder() {
    const char* home = getenv("HOME");
    if (home && *home)
        return home;
    const passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

std::string errnoText(const char* what, const std::string& path, int code) {
    return std::string(what) + " " + path + ": " + strerror(code);
}

}  // namespace

std::string NVStateFilePath(const char* folder, const char* name) {
    std::string base;
    const char* state = getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') {
        base = state;
    } else {
        base = homeFolder();
        if (base.empty())
            return std::string();
        base += "/.local/state";
    }
    return base + "/" + folder + "/" + name;
}

namespace {

constexpr int kLockWaitMs = 5000;   // another writer holds the file for one line and a sync
constexpr int kLockStepMs = 5;

// A write past the file-size limit raises SIGXFSZ, which ends the process unless it is
// caught, and a record must never end its writer: the calling thread holds the signal back
// for the write and drops one it raised. Nothing changes for a caller that blocks it already.
class FileSizeSignalHeld {
public:
    FileSizeSignalHeld() {
        sigemptyset(&mOnly);
        sigaddset(&mOnly, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &mOnly, &mBefore);
    }
    ~FileSizeSignalHeld() {
        if (sigismember(&mBefore, SIGXFSZ))
            return;
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ)) {
            const timespec now{};
            sigtimedwait(&mOnly, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &mBefore, nullptr);
    }
    FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
    FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

private:
    sigset_t mOnly;
    sigset_t mBefore;
};

// Every writer of the file takes this lock for its line, so a cut line can be taken back
// without cutting another writer's.
bool lockFile(int fd) {
    for (int waited = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; waited += kLockStepMs) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kLockWaitMs)
            return false;
        usleep(kLockStepMs * 1000);
    }
    return true;
}

// The line as one JSON text and its newline.
std::string lineOf(JsonObject* object) {
    JsonNode* node = json_node_init_object(json_node_alloc(), object);
    JsonGenerator* generator = json_generator_new();
    json_generator_set_root(generator, node);
    gsize length = 0;
    gchar* text = json_generator_to_data(generator, &length);
    g_object_unref(generator);
    json_node_unref(node);
    std::string line(text, length);
    g_free(text);
    line += '\n';
    return line;
}

// Appends the whole line or, when the write is cut short (a full disk, a file-size limit),
// cuts the file back to `size`, as it was. A file that does not end with a newline (a writer
// killed mid-line) gets one first, so the new line starts on a line of its own.
bool appendLine(int fd, off_t size, std::string line, const std::string& path,
                std::string* error) {
    char last = '\n';
    if (size > 0 && pread(fd, &last, 1, size - 1) == 1 && last != '\n')
        line.insert(0, 1, '\n');
    FileSizeSignalHeld held;
    for (size_t done = 0; done < line.size();) {
        const ssize_t written = write(fd, line.data() + done, line.size() - done);
        if (written > 0) {
            done += size_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (error)
            *error = errnoText("cannot write", path, written < 0 ? errno : ENOSPC);
        if (done > 0 && ftruncate(fd, size) != 0 && error)
            *error += " (a part is left; the next line starts on a line of its own)";
        return false;
    }
    return true;
}

}  // namespace

bool NVStateLogAppend(const std::string& path, JsonObject* object, std::string* error,
                      bool synced) {
    if (path.empty() || path[0] != '/') {
        if (error)
            *error = "no state folder (no home folder known)";
        return false;
    }
    gchar* folder = g_path_get_dirname(path.c_str());
    const int made = g_mkdir_with_parents(folder, 0700);
    const int madeErrno = errno;
    std::string folderPath = folder;
    g_free(folder);
    if (made != 0) {
        if (error)
            *error = errnoText("cannot create", folderPath, madeErrno);
        return false;
    }

    const std::string line = lineOf(object);
    // Read as well: the last byte tells whether the file ends with a whole line.
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = errnoText("cannot open", path, errno);
        return false;
    }
    bool ok = lockFile(fd);
    if (!ok && error)
        *error = errno == EWOULDBLOCK ? "cannot lock " + path + ": held too long by another writer"
                                      : errnoText("cannot lock", path, errno);
    struct stat info {};
    if (ok && fstat(fd, &info) != 0) {
        ok = false;
        if (error)
            *error = errnoText("cannot read the size of", path, errno);
    }
    ok = ok && appendLine(fd, info.st_size, line, path, error);
    if (ok && synced && fdatasync(fd) != 0) {
        ok = false;
        if (error)
            *error = errnoText("cannot sync", path, errno);
    }
    // Closing releases the lock.
    if (close(fd) != 0 && ok) {
        ok = false;
        if (error)
            *error = errnoText("cannot close", path, errno);
    }
    return ok;
}
