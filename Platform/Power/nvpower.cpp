/*
 * Answers NVPowerQuery with one NVSystemBusExchange, on which Properties.GetAll is asked twice:
 * first of the UPower daemon object, then of its display device. properties() unwraps each reply
 * to its a{sv} dictionary, and lookup() reads one key from it, keeping a fallback when the key is
 * missing or of another type.
 */
#include "nvpower.h"

#include "nvsystembus.h"

namespace {

const char kName[] = "org.freedesktop.UPower";
const char kPath[] = "/org/freedesktop/UPower";
const char kDisplayPath[] = "/org/freedesktop/UPower/devices/DisplayDevice";
const char kDeviceInterface[] = "org.freedesktop.UPower.Device";

// All properties of one interface of one object, as a{sv}; null on failure (error set).
GVariant* properties(NVSystemBusExchange& bus, const char* path, const char* interface,
                     std::string* error) {
    GVariant* reply = bus.call(kName, path, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", interface), "(a{sv})", "UPower gave no answer",
                               error);
    if (!reply)
        return nullptr;
    // The reply is a one-item tuple. The child gets its own reference before the tuple is
    // released, so the dictionary outlives reply.
    GVariant* dict = g_variant_get_child_value(reply, 0);
    g_variant_unref(reply);
    return dict;
}

template <class T>
T lookup(GVariant* dict, const char* key, const char* type, T fallback) {
    // g_variant_lookup leaves value untouched when it finds no matching entry, so the caller gets
    // the fallback then.
    T value = fallback;
    g_variant_lookup(dict, key, type, &value);
    return value;
}

}  // namespace

bool NVPowerQuery(int timeoutMs, NVPowerState* state, std::string* error) {
    NVSystemBusExchange bus(timeoutMs);
    if (!bus.connect(error))
        return false;
    GVariant* daemon = properties(bus, kPath, kName, error);
    if (!daemon)
        return false;
    NVPowerState found;
    found.onBattery = lookup<gboolean>(daemon, "OnBattery", "b", FALSE);
    g_variant_unref(daemon);
    // A failure here returns false although onBattery was read. *state is written only when both
    // objects answered.
    GVariant* display = properties(bus, kDisplayPath, kDeviceInterface, error);
    if (!display)
        return false;
    found.batteryPresent = lookup<gboolean>(display, "IsPresent", "b", FALSE);
    found.percentage = lookup<gdouble>(display, "Percentage", "d", 0.0);
    g_variant_unref(display);
    if (state)
        *state = found;
    return true;
}
