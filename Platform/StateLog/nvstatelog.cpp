#include "nvstatelog.h"

#include <fcntl.h>
#include <pwd.h>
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

bool NVStateLogAppend(const std::string& path, JsonObject* object, std::string* error) {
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

    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = errnoText("cannot open", path, errno);
        return false;
    }
    ssize_t written;
    do
        written = write(fd, line.data(), line.size());
    while (written < 0 && errno == EINTR);
    const int writeErrno = errno;
    const bool closed = close(fd) == 0;
    if (written != ssize_t(line.size())) {
        if (error)
            *error = written < 0 ? errnoText("cannot write", path, writeErrno)
                                 : "short write to " + path;
        return false;
    }
    if (!closed) {
        if (error)
            *error = errnoText("cannot close", path, errno);
        return false;
    }
    return true;
}
