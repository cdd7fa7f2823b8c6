#include "nvinhibit.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <utility>

namespace {

// A private context for one take(): the asynchronous steps answer on it, and the deadline
// cancels them there, so the calling thread needs no loop of its own and never waits longer.
class Session {
public:
    explicit Session(int timeoutMs)
        : mContext(g_main_context_new()), mCancel(g_cancellable_new()),
          mDeadline(g_get_monotonic_time() + gint64(timeoutMs > 0 ? timeoutMs : 0) * 1000) {
        g_main_context_push_thread_default(mContext);
        GSource* timer = g_timeout_source_new(guint(timeoutMs > 0 ? timeoutMs : 0));
        g_source_set_callback(timer, cancelNow, mCancel, nullptr);
        g_source_attach(timer, mContext);
        g_source_unref(timer);
    }
    ~Session() {
        // Every step has answered by now, so nothing is left queued on the context.
        g_main_context_pop_thread_default(mContext);
        g_object_unref(mCancel);
        g_main_context_unref(mContext);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    GCancellable* cancellable() const { return mCancel; }
    int remainingMs() const {
        gint64 left = (mDeadline - g_get_monotonic_time()) / 1000;
        return left > 0 ? int(left) : 1;
    }
    bool timedOut(const GError* error) const {
        return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
               g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT);
    }

    static void keep(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<Session*>(self)->mResult = G_ASYNC_RESULT(g_object_ref(result));
    }
    // Runs the context until the step started last has answered; the caller owns the result.
    GAsyncResult* answer() {
        while (!mResult)
            g_main_context_iteration(mContext, TRUE);
        return std::exchange(mResult, nullptr);
    }

private:
    static gboolean cancelNow(gpointer cancellable) {
        g_cancellable_cancel(G_CANCELLABLE(cancellable));
        return G_SOURCE_REMOVE;
    }

    GMainContext* mContext;
    GCancellable* mCancel;
    gint64 mDeadline;
    GAsyncResult* mResult = nullptr;
};

void setError(std::string* error, const char* what, GError* cause, const Session& session,
              int timeoutMs) {
    if (!error)
        return;
    *error = what;
    if (session.timedOut(cause)) {
        *error += ": no answer within " + std::to_string(timeoutMs) + " ms";
    } else if (cause) {
        g_dbus_error_strip_remote_error(cause);
        *error += ": ";
        *error += cause->message;
    }
}

}  // namespace

NVInhibitLock::NVInhibitLock(NVInhibitLock&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}

NVInhibitLock& NVInhibitLock::operator=(NVInhibitLock&& other) noexcept {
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
    release();
    GError* cause = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &cause);
    if (!address) {
        if (error)
            *error = std::string("no system bus: ") + cause->message;
        g_error_free(cause);
        return false;
    }

    Session session(timeoutMs);
    // Authentication only: GDBus would send the bus's Hello itself, without a time limit and
    // deaf to the cancellable, so a bus that answers the handshake and then nothing would
    // hold us for its default 25 s. Hello is sent below, inside the one deadline.
    g_dbus_connection_new_for_address(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                      nullptr, session.cancellable(), Session::keep, &session);
    GAsyncResult* result = session.answer();
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &cause);
    g_object_unref(result);
    if (bus) {
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "Hello", nullptr, G_VARIANT_TYPE("(s)"),
                               G_DBUS_CALL_FLAGS_NONE, session.remainingMs(),
                               session.cancellable(), Session::keep, &session);
        result = session.answer();
        GVariant* name = g_dbus_connection_call_finish(bus, result, &cause);
        g_object_unref(result);
        if (name) {
            g_variant_unref(name);
        } else {
            g_object_unref(bus);
            bus = nullptr;
        }
    }
    if (!bus) {
        setError(error, (std::string("no system bus at ") + address).c_str(), cause, session,
                 timeoutMs);
        g_error_free(cause);
        g_free(address);
        return false;
    }
    g_free(address);

    g_dbus_connection_call_with_unix_fd_list(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", what, who, why, mode), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, session.remainingMs(), nullptr, session.cancellable(),
        Session::keep, &session);
    result = session.answer();
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(bus, &fds, result, &cause);
    g_object_unref(result);
    // The lock lives in the descriptor alone; the connection is not needed to keep it.
    g_object_unref(bus);
    if (!reply) {
        setError(error, "logind gave no lock", cause, session, timeoutMs);
        g_error_free(cause);
        return false;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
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
