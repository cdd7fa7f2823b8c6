/*
 * Runs python-dbusmock's UPower template as a child on the bus in $DBUS_SYSTEM_BUS_ADDRESS, waits
 * until it owns the UPower name, then sets the display device through the mock interface.
 * Construction stops at the first failing step, leaving ready() false; the destructor stops
 * whatever was started.
 */
#ifndef UPOWER_MOCK_H
#define UPOWER_MOCK_H

// python-dbusmock's UPower on the system bus this process points at
// ($DBUS_SYSTEM_BUS_ADDRESS, a LogindFixture's), with its display device set as asked:
//
//   LogindFixture bus(LogindFixture::kBusOnly);
//   UPowerMock power(true, 5.0);   // on battery at 5 %
//   ASSERT_TRUE(power.ready());
//
// Header-only; link logind_testsupport.

#include <gio/gio.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "wait_for.h"

class UPowerMock {
public:
    UPowerMock(bool onBattery, double percentage, bool batteryPresent = true) {
        const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        // With no bus address nothing is started, and ready() stays false.
        if (!address)
            return;
        // Only OnBattery is a template parameter, e.g. onBattery true gives {"OnBattery": true};
        // the device properties are set after start.
        const std::string parameters =
            std::string("{\"OnBattery\": ") + (onBattery ? "true" : "false") + "}";
        const char* argv[] = {DBUSMOCK_PYTHON, "-m",      "dbusmock", "--template",
                              "upower",        "-p",      parameters.c_str(), nullptr};
        gchar** env = g_environ_setenv(g_get_environ(), "PYTHONDONTWRITEBYTECODE", "1", TRUE);
        GPid pid = 0;
        // The setup function runs in the child before exec, so the mock gets SIGTERM if this
        // process dies; not reaping keeps the pid for waitpid in the destructor.
        const bool spawned = g_spawn_async(
            nullptr, const_cast<gchar**>(argv), env,
            GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                        G_SPAWN_STDERR_TO_DEV_NULL),
            [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, &pid, nullptr);
        g_strfreev(env);
        if (!spawned)
            return;
        mPid = pid;
        mBus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // Up to 20 s for the mock to claim its name; a mock that fails to start only makes this
        // time out.
        if (!mBus || !testWaitFor([this] { return owned(); }, 20000))
            return;
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "Type", g_variant_new_uint32(2));   // battery
        g_variant_builder_add(&props, "{sv}", "IsPresent", g_variant_new_boolean(batteryPresent));
        g_variant_builder_add(&props, "{sv}", "Percentage", g_variant_new_double(percentage));
        // ready() depends only on whether the call got a reply; any D-Bus error leaves it false.
        mReady = call("/org/freedesktop/UPower", "org.freedesktop.DBus.Mock", "SetDeviceProperties",
                      g_variant_new("(oa{sv})", "/org/freedesktop/UPower/devices/DisplayDevice",
                                    &props));
    }
    ~UPowerMock() {
        if (mBus)
            g_object_unref(mBus);
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }
    UPowerMock(const UPowerMock&) = delete;
    UPowerMock& operator=(const UPowerMock&) = delete;

    bool ready() const { return mReady; }

private:
    // False on any error or on no reply within 5 s, so the wait in the constructor keeps polling.
    bool owned() {
        GVariant* reply = g_dbus_connection_call_sync(
            mBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.freedesktop.UPower"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        gboolean has = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
        }
        return has;
    }
    // No reply type is checked, so any reply counts as success; the error is discarded.
    bool call(const char* path, const char* interface, const char* method, GVariant* args) {
        GVariant* reply = g_dbus_connection_call_sync(mBus, "org.freedesktop.UPower", path,
                                                      interface, method, args, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }

    // 0 until the spawn succeeds; only a positive pid is signalled and reaped.
    GPid mPid = 0;
    GDBusConnection* mBus = nullptr;
    bool mReady = false;
};

#endif
