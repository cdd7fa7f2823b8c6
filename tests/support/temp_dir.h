/*
 * Gives a test a private directory made by mkdtemp, plus helpers that write and read whole files
 * in binary mode; path() is empty when creation failed, and then nothing is removed.
 */
#ifndef TEMP_DIR_H
#define TEMP_DIR_H

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

class TempDir {
public:
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/nvtest.XXXXXX";
        // mkdtemp fills the six X's in place, e.g. nvtest.a1B2c3; on failure mPath stays empty.
        if (mkdtemp(&pattern[0]))
            mPath = pattern;
    }
    ~TempDir()
    {
        if (!mPath.empty())
            std::system(("rm -rf '" + mPath + "'").c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

inline bool writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // False when the file could not be opened or written.
    return bool(out);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#endif
