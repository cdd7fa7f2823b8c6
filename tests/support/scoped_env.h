/*
 * Records at construction whether the variable existed and its old value, so the destructor
 * restores exactly that state: the old value set back, or the variable removed if it was absent.
 */
#ifndef SCOPED_ENV_H
#define SCOPED_ENV_H

// Sets an environment variable (or unsets it, for null) for the life of the object.

#include <cstdlib>
#include <string>

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : mName(name) {
        const char* old = getenv(name);
        mHad = old != nullptr;
        // Copied, since the pointer getenv returns may not survive the setenv below.
        mOld = old ? old : "";
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv() {
        if (mHad)
            setenv(mName.c_str(), mOld.c_str(), 1);
        else
            unsetenv(mName.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName;
    bool mHad;
    std::string mOld;
};

#endif
