#ifndef NVINHIBIT_H
#define NVINHIBIT_H

// A systemd-logind inhibitor lock: while it is held, logind delays or blocks the sleep,
// shutdown and key handling it names. The lock is the descriptor logind hands out; closing
// it releases the lock. Taking it never needs a running main loop: the bus is reached on a
// private connection, bounded by a time limit, and the connection is gone again when take()
// returns. Nothing here throws.

#include <string>

class NVInhibitLock {
public:
    NVInhibitLock() = default;
    ~NVInhibitLock() { release(); }
    NVInhibitLock(NVInhibitLock&& other) noexcept;
    NVInhibitLock& operator=(NVInhibitLock&& other) noexcept;
    NVInhibitLock(const NVInhibitLock&) = delete;
    NVInhibitLock& operator=(const NVInhibitLock&) = delete;

    // Calls Inhibit(what, who, why, mode) of org.freedesktop.login1.Manager on the system
    // bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard socket). Connecting, the bus's Hello
    // and the call together take at most timeoutMs. A lock already held is released first. False when
    // there is no bus, no logind, a refusal or no answer in time; error then says why.
    bool take(const char* what, const char* who, const char* why, const char* mode,
              int timeoutMs, std::string* error);
    // Closes the descriptor, once; nothing when no lock is held.
    void release();
    bool held() const { return mFd >= 0; }

private:
    int mFd = -1;
};

#endif
