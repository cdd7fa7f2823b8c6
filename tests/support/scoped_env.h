#ifndef SCOPED_ENV_H
#define SCOPED_ENV_H

// An environment variable set (or unset, for null) for one scope, and a fresh folder under
// $TMPDIR (or /tmp) removed with its contents at the end.

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <string>

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : mName(name) {
        const char* old = getenv(name);
        mHad = old != nullptr;
        if (old)
            mOld = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (mHad)
            setenv(mName.c_str(), mOld.c_str(), 1);
        else
            unsetenv(mName.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName, mOld;
    bool mHad = false;
};

class ScopedTempDir {
public:
    ScopedTempDir() {
        gchar* made = g_dir_make_tmp("scoped-XXXXXX", nullptr);
        if (made)
            mPath = made;
        g_free(made);
    }
    ~ScopedTempDir() {
        if (!mPath.empty())
            remove(mPath);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    const std::string& path() const { return mPath; }

private:
    static void remove(const std::string& path) {
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) &&
            !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK)) {
            if (GDir* dir = g_dir_open(path.c_str(), 0, nullptr)) {
                while (const gchar* name = g_dir_read_name(dir))
                    remove(path + "/" + name);
                g_dir_close(dir);
            }
            g_rmdir(path.c_str());
        } else {
            g_unlink(path.c_str());
        }
    }
    std::string mPath;
};

#endif
