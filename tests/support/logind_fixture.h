#ifndef LOGIND_FIXTURE_H
#define LOGIND_FIXTURE_H

// A private system bus for one test, with a logind stand-in on it when asked. The
// constructor makes a fresh folder under $TMPDIR (or /tmp) and points
// $DBUS_SYSTEM_BUS_ADDRESS of this process at a socket there; the destructor stops what it
// started, removes the folder and puts the variable back. $TMPDIR must leave room for a
// socket path.
//
//   LogindFixture bus(LogindFixture::kLogind);
//   ASSERT_TRUE(bus.ready()) << bus.log();
//   ... bus.inhibitors() lists the locks logind holds, bus.inhibitCalls() counts the asks ...
//
// kNoBus: nothing listens at the address. kBusOnly: a bus without logind. kLogind:
// python-dbusmock's logind template, whose Inhibit hands out a real descriptor and whose
// ListInhibitors shows a lock until that descriptor is closed. kRefusing: a logind whose
// Inhibit answers AccessDenied. kSilent: a socket that takes the connection and never
// answers. kSilentAfterHandshake: a bus that completes the authentication handshake and then
// answers nothing; a client still connected after 10 s is hung up on, and
// hungUpOnClient() tells.
//
// Header-only; link the CMake target logind_testsupport.

#include <gio/gio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scoped_env.h"
#include "temp_dir.h"
#include "wait_for.h"

class LogindFixture {
public:
    enum Mode { kNoBus, kBusOnly, kLogind, kRefusing, kSilent, kSilentAfterHandshake };

    struct Inhibitor {
        std::string what, who, why, mode;
    };

    explicit LogindFixture(Mode mode)
        : mAddress("unix:path=" + mDir.path() + "/bus"),
          mAddressEnv("DBUS_SYSTEM_BUS_ADDRESS", mAddress) {
        if (mDir.path().empty())
            return;
        switch (mode) {
        case kNoBus:
            mReady = true;
            break;
        case kSilent:
            mReady = listenSilently();
            break;
        case kSilentAfterHandshake:
            mReady = listenSilently() && pipe2(mStop, O_CLOEXEC) == 0;
            if (mReady)
                mHandshaker = std::thread([this] { handshakeThenNothing(); });
            break;
        case kBusOnly:
            mReady = startBus();
            break;
        case kLogind:
            mReady = startBus() && startMock({"--template", "logind"});
            break;
        case kRefusing:
            mReady = startBus() &&
                     startMock({"--system", "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager"}) &&
                     refuseInhibit();
            break;
        }
    }

    ~LogindFixture() {
        if (mConnection)
            g_object_unref(mConnection);
        stopChild(mMock);
        stopChild(mDaemon);
        if (mHandshaker.joinable()) {
            close(mStop[1]);
            mHandshaker.join();
            close(mStop[0]);
        }
        if (mSilentFd >= 0)
            close(mSilentFd);
    }

    LogindFixture(const LogindFixture&) = delete;
    LogindFixture& operator=(const LogindFixture&) = delete;

    bool ready() const { return mReady; }
    // kSilentAfterHandshake: a client waited out the bus's silence.
    bool hungUpOnClient() const { return mHungUp; }
    const std::string& address() const { return mAddress; }
    // What the bus and the mock wrote, for a failing test's message.
    std::string log() const { return readFile(mDir.file("log")); }

    // The locks logind holds now (kLogind only), through its ListInhibitors.
    std::vector<Inhibitor> inhibitors() {
        std::vector<Inhibitor> list;
        GVariant* reply = call("org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "ListInhibitors", nullptr,
                               "(a(ssssuu))");
        if (!reply)
            return list;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(ssssuu))", &iter);
        const char *what, *who, *why, *mode;
        guint32 uid, pid;
        while (g_variant_iter_next(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
            list.push_back({what, who, why, mode});
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return list;
    }

    // How many times logind was asked for a lock so far (kLogind only; -1 when it cannot tell).
    int inhibitCalls() {
        GVariant* reply = call("org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.DBus.Mock", "GetMethodCalls",
                               g_variant_new("(s)", "Inhibit"), "(a(tav))");
        if (!reply)
            return -1;
        GVariant* calls = g_variant_get_child_value(reply, 0);
        const int count = int(g_variant_n_children(calls));
        g_variant_unref(calls);
        g_variant_unref(reply);
        return count;
    }

    // Polls the condition every 5 ms until it holds; false after timeoutMs.
    template <class F>
    static bool waitFor(F condition, int timeoutMs = 20000) {
        return testWaitFor(condition, timeoutMs);
    }

private:

    // fork and exec with standard output (unless given) and error going to the log; the
    // child's pid. Python writes no byte code outside the folder.
    pid_t spawn(const std::vector<std::string>& args, int stdoutFd) {
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        std::vector<const char*> envp = {"PYTHONDONTWRITEBYTECODE=1"};
        for (char** e = environ; *e; ++e)
            envp.push_back(*e);
        envp.push_back(nullptr);
        const int log = open(mDir.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_t child = fork();
        if (child == 0) {
            // Gone with the test, even when it dies without its destructors.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(stdoutFd >= 0 ? stdoutFd : log, 1);
            dup2(log, 2);
            execve(argv[0], const_cast<char* const*>(argv.data()),
                   const_cast<char* const*>(envp.data()));
            _exit(127);
        }
        if (log >= 0)
            close(log);
        return child;
    }

    static void stopChild(pid_t& pid) {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        if (!waitFor([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5000)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }

    bool listenSilently() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = mDir.file("bus");
        if (path.size() >= sizeof address.sun_path)
            return false;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        mSilentFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return mSilentFd >= 0 &&
               bind(mSilentFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               listen(mSilentFd, 8) == 0;
    }

    // Serves one client after another: answers the authentication lines as a bus does, then
    // stays silent until the client goes, the fixture ends, or 10 s have passed.
    void handshakeThenNothing() {
        for (;;) {
            pollfd waits[2] = {{mStop[0], POLLIN, 0}, {mSilentFd, POLLIN, 0}};
            if (poll(waits, 2, -1) < 0 && errno != EINTR)
                return;
            if (waits[0].revents)
                return;
            if (!(waits[1].revents & POLLIN))
                continue;
            const int client = accept4(mSilentFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const bool stopped = authenticate(client) ? silence(client) : waitForStop(0);
            close(client);
            if (stopped)
                return;
        }
    }

    // The client's side ends with BEGIN; false when it went away or the fixture ends first.
    bool authenticate(int client) {
        std::string pending;
        for (;;) {
            size_t end = pending.find("\r\n");
            if (end == std::string::npos) {
                pollfd waits[2] = {{mStop[0], POLLIN, 0}, {client, POLLIN, 0}};
                if (poll(waits, 2, 20000) <= 0 || waits[0].revents)
                    return false;
                char chunk[256];
                const ssize_t n = read(client, chunk, sizeof chunk);
                if (n <= 0)
                    return false;
                for (ssize_t i = 0; i < n; ++i)
                    if (chunk[i] != '\0')   // the credentials byte
                        pending += chunk[i];
                continue;
            }
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            std::string answer;
            if (line == "BEGIN")
                return true;
            if (line.rfind("AUTH EXTERNAL ", 0) == 0 || line.rfind("DATA", 0) == 0)
                answer = "OK 0123456789abcdef0123456789abcdef\r\n";
            else if (line == "AUTH EXTERNAL")
                answer = "DATA\r\n";
            else if (line == "NEGOTIATE_UNIX_FD")
                answer = "AGREE_UNIX_FD\r\n";
            else
                answer = "REJECTED EXTERNAL\r\n";
            if (write(client, answer.data(), answer.size()) != ssize_t(answer.size()))
                return false;
        }
    }

    // True when the fixture ends during the silence.
    bool silence(int client) {
        for (;;) {
            pollfd waits[2] = {{mStop[0], POLLIN, 0}, {client, POLLIN, 0}};
            const int ready = poll(waits, 2, 10000);
            if (ready == 0) {
                mHungUp = true;
                return false;
            }
            if (ready < 0 || waits[0].revents)
                return true;
            char chunk[256];
            if (read(client, chunk, sizeof chunk) <= 0)   // the client went away
                return false;
        }
    }

    bool waitForStop(int timeoutMs) {
        pollfd wait{mStop[0], POLLIN, 0};
        return poll(&wait, 1, timeoutMs) > 0;
    }

    // dbus-daemon on the fixture's socket; ready once it has printed its address.
    bool startBus() {
        std::string config = mDir.file("bus.conf");
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>system</type>\n"
               "  <listen>" << mAddress << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
               "  </policy>\n</busconfig>\n";
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        mDaemon = spawn({DBUS_DAEMON_PATH, "--config-file=" + config, "--nofork", "--nopidfile",
                         "--nosyslog", "--print-address=1"},
                        out[1]);
        close(out[1]);
        std::string printed;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (printed.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1 &&
               read(out[0], &c, 1) == 1)
            printed += c;
        close(out[0]);
        if (printed.find('\n') == std::string::npos)
            return false;
        GError* error = nullptr;
        mConnection = g_dbus_connection_new_for_address_sync(
            mAddress.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error)
            g_error_free(error);
        return mConnection != nullptr;
    }

    // python-dbusmock with the given arguments; ready once it owns logind's name.
    bool startMock(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {DBUSMOCK_PYTHON, "-m", "dbusmock"};
        argv.insert(argv.end(), args.begin(), args.end());
        mMock = spawn(argv, -1);
        return waitFor([this] {
            if (waitpid(mMock, nullptr, WNOHANG) == mMock) {
                mMock = -1;
                return true;
            }
            GVariant* owned = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner",
                                   g_variant_new("(s)", "org.freedesktop.login1"), "(b)");
            gboolean has = FALSE;
            if (owned) {
                g_variant_get(owned, "(b)", &has);
                g_variant_unref(owned);
            }
            return bool(has);
        }) && mMock > 0;
    }

    bool refuseInhibit() {
        GVariant* done = call(
            "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
            "AddMethod",
            g_variant_new("(sssss)", "org.freedesktop.login1.Manager", "Inhibit", "ssss", "h",
                          "raise dbus.exceptions.DBusException('Access denied by policy', "
                          "name='org.freedesktop.DBus.Error.AccessDenied')"),
            "()");
        if (done)
            g_variant_unref(done);
        return done != nullptr;
    }

    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* replyType) {
        if (!mConnection) {
            if (args)
                g_variant_unref(g_variant_ref_sink(args));
            return nullptr;
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            mConnection, name, path, interface, method, args, G_VARIANT_TYPE(replyType),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
        if (error)
            g_error_free(error);
        return reply;
    }

    TempDir mDir;
    std::string mAddress;
    ScopedEnv mAddressEnv;
    bool mReady = false;
    pid_t mDaemon = -1;
    pid_t mMock = -1;
    int mSilentFd = -1;
    int mStop[2] = {-1, -1};
    std::atomic<bool> mHungUp{false};
    std::thread mHandshaker;
    GDBusConnection* mConnection = nullptr;
};

// The buses on which no lock can be had, each with the end of the reason a take() bounded by
// one second gives after "no system bus at <address>": none at all, and one that answers its
// handshake and then nothing.
struct BusWithoutLock {
    LogindFixture::Mode mode;
    const char* reason;
};
inline const std::vector<BusWithoutLock>& busesWithoutLock() {
    static const std::vector<BusWithoutLock> rows = {
        {LogindFixture::kNoBus, ": "},
        {LogindFixture::kSilentAfterHandshake, ": no answer within 1000 ms\n"},
    };
    return rows;
}

#endif
