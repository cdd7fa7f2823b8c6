#include "nvpower.h"

#include <gio/gio.h>

namespace {

const char kName[] = "org.freedesktop.UPower";
const char kPath[] = "/org/freedesktop/UPower";
const char kDisplayPath[] = "/org/freedesktop/UPower/devices/DisplayDevice";
const char kDeviceInterface[] = "org.freedesktop.UPower.Device";

// One bounded exchange: the asynchronous steps answer on a context of this thread's own,
// and a timer on it cancels whatever is still under way when the time is up.
class Bounded {
public:
    explicit Bounded(int timeoutMs)
        : mContext(g_main_context_new()), mCancel(g_cancellable_new()),
          mEnd(g_get_monotonic_time() + gint64(timeoutMs > 0 ? timeoutMs : 0) * 1000) {
        g_main_context_push_thread_default(mContext);
        GSource* alarm = g_timeout_source_new(guint(timeoutMs > 0 ? timeoutMs : 0));
        g_source_set_callback(
            alarm, [](gpointer c) -> gboolean {
                g_cancellable_cancel(G_CANCELLABLE(c));
                return G_SOURCE_REMOVE;
            },
            mCancel, nullptr);
        g_source_attach(alarm, mContext);
        g_source_unref(alarm);
    }
    ~Bounded() {
        g_main_context_pop_thread_default(mContext);
        g_object_unref(mCancel);
        g_main_context_unref(mContext);
    }
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;

    GCancellable* cancel() const { return mCancel; }
    int leftMs() const {
        const gint64 left = (mEnd - g_get_monotonic_time()) / 1000;
        return left > 0 ? int(left) : 1;
    }
    static void done(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<Bounded*>(self)->mDone = G_ASYNC_RESULT(g_object_ref(result));
    }
    // Iterates the context until the last step started has finished; the caller owns it.
    GAsyncResult* wait() {
        while (!mDone)
            g_main_context_iteration(mContext, TRUE);
        GAsyncResult* result = mDone;
        mDone = nullptr;
        return result;
    }

private:
    GMainContext* mContext;
    GCancellable* mCancel;
    gint64 mEnd;
    GAsyncResult* mDone = nullptr;
};

std::string why(const char* what, GError* cause, int timeoutMs) {
    std::string text = what;
    if (g_error_matches(cause, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(cause, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(cause, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(cause, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT)) {
        text += ": no answer within " + std::to_string(timeoutMs) + " ms";
    } else if (cause) {
        g_dbus_error_strip_remote_error(cause);
        text += ": ";
        text += cause->message;
    }
    return text;
}

// All properties of one interface of one object, as a{sv}; null on failure (cause set).
GVariant* properties(GDBusConnection* bus, Bounded& bounded, const char* path,
                     const char* interface, GError** cause) {
    g_dbus_connection_call(bus, kName, path, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", interface), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, bounded.leftMs(), bounded.cancel(),
                           Bounded::done, &bounded);
    GAsyncResult* result = bounded.wait();
    GVariant* reply = g_dbus_connection_call_finish(bus, result, cause);
    g_object_unref(result);
    if (!reply)
        return nullptr;
    GVariant* dict = g_variant_get_child_value(reply, 0);
    g_variant_unref(reply);
    return dict;
}

template <class T>
T lookup(GVariant* dict, const char* key, const char* type, T fallback) {
    T value = fallback;
    g_variant_lookup(dict, key, type, &value);
    return value;
}

}  // namespace

bool NVPowerQuery(int timeoutMs, NVPowerState* state, std::string* error) {
    GError* cause = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &cause);
    if (!address) {
        if (error)
            *error = std::string("no system bus: ") + cause->message;
        g_error_free(cause);
        return false;
    }
    Bounded bounded(timeoutMs);
    g_dbus_connection_new_for_address(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, bounded.cancel(), Bounded::done, &bounded);
    GAsyncResult* result = bounded.wait();
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &cause);
    g_object_unref(result);
    const std::string where = std::string("no system bus at ") + address;
    g_free(address);
    if (!bus) {
        if (error)
            *error = why(where.c_str(), cause, timeoutMs);
        g_error_free(cause);
        return false;
    }

    bool ok = false;
    NVPowerState found;
    if (GVariant* daemon = properties(bus, bounded, kPath, kName, &cause)) {
        found.onBattery = lookup<gboolean>(daemon, "OnBattery", "b", FALSE);
        g_variant_unref(daemon);
        if (GVariant* display = properties(bus, bounded, kDisplayPath, kDeviceInterface, &cause)) {
            found.batteryPresent = lookup<gboolean>(display, "IsPresent", "b", FALSE);
            found.percentage = lookup<gdouble>(display, "Percentage", "d", 0.0);
            g_variant_unref(display);
            ok = true;
        }
    }
    if (!ok) {
        if (error)
            *error = why("UPower gave no answer", cause, timeoutMs);
        g_error_free(cause);
    } else if (state) {
        *state = found;
    }
    g_object_unref(bus);
    return ok;
}
