/*
 * Asks logind for an inhibitor lock over a short-lived system-bus exchange and keeps only the
 * descriptor it hands back. Moves pass that descriptor on and leave -1 behind, so exactly one
 * object closes it.
 */
#include "nvinhibit.h"

#include <unistd.h>

#include <utility>

#include "nvsystembus.h"

NVInhibitLock::NVInhibitLock(NVInhibitLock&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}

NVInhibitLock& NVInhibitLock::operator=(NVInhibitLock&& other) noexcept {
    // Guards self-move, where release() would close the descriptor before it is taken back.
    if (this != &other) {
        release();
        mFd = std::exchange(other.mFd, -1);
    }
    return *this;
}

void NVInhibitLock::release() {
    if (mFd >= 0)
        close(std::exchange(mFd, -1));
}

bool NVInhibitLock::take(const char* what, const char* who, const char* why, const char* mode,
                         int timeoutMs, std::string* error) {
    // A held lock is dropped even when this take then fails.
    release();
    NVSystemBusExchange bus(timeoutMs);
    if (!bus.connect(error))
        return false;
    GUnixFDList* fds = nullptr;
    GVariant* reply = bus.call("org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit",
                               g_variant_new("(ssss)", what, who, why, mode), "(h)",
                               "logind gave no lock", error, &fds);
    // The lock lives in the descriptor alone; the connection goes with the exchange.
    if (!reply)
        return false;
    gint32 index = -1;
    // The "(h)" value is an index into the reply's descriptor list, not a descriptor.
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    GError* cause = nullptr;
    // g_unix_fd_list_get returns a duplicate that we own, so unreffing the list below leaves mFd
    // open.
    mFd = fds ? g_unix_fd_list_get(fds, index, &cause) : -1;
    if (fds)
        g_object_unref(fds);
    if (mFd < 0) {
        if (error)
            *error = std::string("logind gave no lock: ") +
                     (cause ? cause->message : "no descriptor in the answer");
        if (cause)
            g_error_free(cause);
        return false;
    }
    return true;
}
