/*
 * Runs D-Bus calls on the system bus synchronously under one deadline, without any shared main
 * loop. The constructor makes a private context, pushes it as thread-default and arms an alarm
 * that cancels mCancel when time is up. connect and each call start an async GDBus step whose
 * callback done stores the result, and wait iterates the private context until it arrives. All of
 * this runs on the constructing thread, and the destructor pops the context it pushed.
 */
#include "nvsystembus.h"

// mEnd fixes the deadline at construction, so connect and all calls share one budget. With 2000
// ms, a call made after 1500 ms gets about 500. A negative timeout counts as zero.
NVSystemBusExchange::NVSystemBusExchange(int timeoutMs)
    : mTimeoutMs(timeoutMs > 0 ? timeoutMs : 0), mContext(g_main_context_new()),
      mCancel(g_cancellable_new()), mEnd(g_get_monotonic_time() + gint64(mTimeoutMs) * 1000) {
    g_main_context_push_thread_default(mContext);
    // The alarm cancels mCancel, which every async step is given, so each step ends by the
    // deadline whatever GDBus's own timeouts are.
    GSource* alarm = g_timeout_source_new(guint(mTimeoutMs));
    g_source_set_callback(
        alarm, [](gpointer c) -> gboolean {
            g_cancellable_cancel(G_CANCELLABLE(c));
            return G_SOURCE_REMOVE;
        },
        mCancel, nullptr);
    g_source_attach(alarm, mContext);
    // The context now holds the alarm's only reference.
    g_source_unref(alarm);
}

NVSystemBusExchange::~NVSystemBusExchange() {
    if (mBus)
        g_object_unref(mBus);
    // Every step has answered by now, so nothing is left queued on the context.
    g_main_context_pop_thread_default(mContext);
    g_object_unref(mCancel);
    g_main_context_unref(mContext);
}

void NVSystemBusExchange::done(GObject*, GAsyncResult* result, gpointer self) {
    // The callback takes its own reference because GLib drops its reference after the callback
    // returns. wait hands that reference to the caller.
    static_cast<NVSystemBusExchange*>(self)->mDone = G_ASYNC_RESULT(g_object_ref(result));
}

GAsyncResult* NVSystemBusExchange::wait() {
    // Only the private context is iterated. The alarm's cancel makes a pending step finish by the
    // deadline, so this loop ends.
    while (!mDone)
        g_main_context_iteration(mContext, TRUE);
    GAsyncResult* result = mDone;
    mDone = nullptr;
    return result;
}

int NVSystemBusExchange::leftMs() const {
    const gint64 left = (mEnd - g_get_monotonic_time()) / 1000;
    // Never below 1 ms, so a passed deadline still gives GDBus a positive timeout. For example, 2
    // ms past mEnd yields 1.
    return left > 0 ? int(left) : 1;
}

std::string NVSystemBusExchange::why(const char* what, GError* cause) const {
    std::string text = what;
    // Cancellation by the alarm and the bus's own timeouts all read as the same "no answer within
    // N ms".
    if (g_error_matches(cause, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(cause, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(cause, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(cause, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT)) {
        text += ": no answer within " + std::to_string(mTimeoutMs) + " ms";
    } else if (cause) {
        // The remote D-Bus error name is stripped from the message so only its text is shown.
        g_dbus_error_strip_remote_error(cause);
        text += ": ";
        text += cause->message;
    }
    return text;
}

bool NVSystemBusExchange::connect(std::string* error) {
    GError* cause = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &cause);
    if (!address) {
        if (error)
            *error = std::string("no system bus: ") + cause->message;
        g_error_free(cause);
        return false;
    }
    // Authentication only: GDBus would send the bus's Hello itself, without a time limit and
    // deaf to the cancellable, so a bus that answers the handshake and then nothing would
    // hold us for its default 25 s. Hello is sent below, inside the one deadline.
    g_dbus_connection_new_for_address(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                      nullptr, mCancel, done, this);
    GAsyncResult* result = wait();
    mBus = g_dbus_connection_new_for_address_finish(result, &cause);
    g_object_unref(result);
    if (mBus) {
        std::string ignored;
        // Hello goes through call like any method, so it gets leftMs() and mCancel. Its reply, the
        // unique name, is only checked for presence.
        GVariant* name = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "Hello", nullptr, "(s)", "", &ignored,
                              nullptr, &cause);
        if (name) {
            g_variant_unref(name);
        } else {
            // A connection whose Hello failed is dropped, so a set mBus always means one that
            // completed Hello.
            g_object_unref(mBus);
            mBus = nullptr;
        }
    }
    if (!mBus) {
        if (error)
            *error = why((std::string("no system bus at ") + address).c_str(), cause);
        g_error_free(cause);
    }
    g_free(address);
    return mBus != nullptr;
}

GVariant* NVSystemBusExchange::call(const char* name, const char* path, const char* interface,
                                    const char* method, GVariant* args, const char* replyType,
                                    const char* what, std::string* error, GUnixFDList** fds) {
    GError* cause = nullptr;
    // This overload frees the GError itself, while the inner call still fills error with its text.
    GVariant* reply = call(name, path, interface, method, args, replyType, what, error, fds, &cause);
    if (cause)
        g_error_free(cause);
    return reply;
}

GVariant* NVSystemBusExchange::call(const char* name, const char* path, const char* interface,
                                    const char* method, GVariant* args, const char* replyType,
                                    const char* what, std::string* error, GUnixFDList** fds,
                                    GError** cause) {
    if (!mBus) {
        // args is a floating GVariant meant to be consumed by the call. Sinking and dropping it
        // keeps it from leaking when no call is made.
        if (args)
            g_variant_unref(g_variant_ref_sink(args));
        if (error)
            *error = std::string(what) + ": not connected";
        return nullptr;
    }
    g_dbus_connection_call_with_unix_fd_list(mBus, name, path, interface, method, args,
                                             G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                             leftMs(), nullptr, mCancel, done, this);
    GAsyncResult* result = wait();
    // fds, when non-null, receives file descriptors that came with the reply.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(mBus, fds, result, cause);
    g_object_unref(result);
    if (!reply && error)
        *error = why(what, *cause);
    return reply;
}
