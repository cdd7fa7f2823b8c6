#ifndef NVSYSTEMBUS_H
#define NVSYSTEMBUS_H

// One bounded exchange with a service on the system bus: a private connection and the calls
// made on it, all within one time limit, none needing a running main loop. The steps answer
// on a context of the calling thread's own, and a timer on it cancels whatever is still
// under way when the time is up; the connection is gone with the object. Nothing throws.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <string>

class NVSystemBusExchange {
public:
    explicit NVSystemBusExchange(int timeoutMs);
    ~NVSystemBusExchange();
    NVSystemBusExchange(const NVSystemBusExchange&) = delete;
    NVSystemBusExchange& operator=(const NVSystemBusExchange&) = delete;

    // Connects to $DBUS_SYSTEM_BUS_ADDRESS, else the standard socket, and says Hello to the
    // bus. False when there is no bus or no answer in time; error then says why ("no system
    // bus at …: …").
    bool connect(std::string* error);
    // Calls a method on the connection; the reply (the caller unrefs it), or null with
    // error "what: why". fds, when given, receives the descriptors of the answer.
    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* replyType, const char* what, std::string* error,
                   GUnixFDList** fds = nullptr);

private:
    // The same, handing the cause on (the caller frees it) instead of dropping it.
    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* replyType, const char* what, std::string* error,
                   GUnixFDList** fds, GError** cause);
    static void done(GObject*, GAsyncResult* result, gpointer self);
    GAsyncResult* wait();
    int leftMs() const;
    std::string why(const char* what, GError* cause) const;

    int mTimeoutMs;
    GMainContext* mContext;
    GCancellable* mCancel;
    gint64 mEnd;
    GAsyncResult* mDone = nullptr;
    GDBusConnection* mBus = nullptr;
};

#endif
