#ifndef NVK_DAEMON_H
#define NVK_DAEMON_H

// nvkerneld: serves the service directory under its root for the units of one backend
// (backend.h). Single-threaded on a GLib main loop; every socket is non-blocking, so a slow
// or hostile client only ever loses its own connection.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <plist/plist.h>
#include <sys/types.h>

#include "backend.h"

typedef struct _GMainLoop GMainLoop;

namespace nvk {

struct Listener;

// A file's mode, and its group when it has the daemon's (else gid_t(-1)).
struct Access {
    mode_t mode;
    gid_t group;
};

class Daemon {
public:
    // Serves the units of `backend`, its one owner. The device services (class and service
    // folders, properties, user-client and interest sockets) are the owner's alone, or the
    // owner's and `group`'s when one is named, or every local user's with each connection
    // checked against the unit's device node when the backend's units have one; the control
    // socket is always the owner's alone.
    Daemon(std::string root, std::unique_ptr<Backend> backend, std::string group = std::string());
    ~Daemon();

    // Takes the root (made when missing, stale services and sockets cleared, mode 0700, or
    // 0750 with the group), opens the control socket and starts the backend. False with a
    // line on standard error when another daemon serves it, the root is another user's, the
    // group is unknown or the backend cannot start.
    bool start();
    // Runs until SIGINT, SIGTERM, SIGHUP or the control command "quit".
    void run();
    // Stops the backend, takes every service away and leaves the root empty.
    void shutdown();

    // One control command; the reply starts with "ok" or "error".
    std::string control(const std::string& line);

    // --- for the backend ---

    // Publishes the service of `unit` (the backend's positive number for it) under
    // `serviceClass` (one of kServiceClasses) with these registry properties (not taken
    // over). One rename makes it appear whole. When it cannot be made now (descriptors, space),
    // it is tried again every half second until it is, or until the unit is unpublished; the
    // entry id is 0 meanwhile. False for an unknown class, a unit published (or waiting to be)
    // already, or a daemon that is shutting down.
    bool publish(int unit, const char* serviceClass, plist_t properties);
    // Terminates the unit's service: one rename takes it away, its connections close.
    void unpublish(int unit);
    // The unit's entry id while it is published, else 0.
    uint32_t entryId(int unit) const;
    // Replaces the published unit's properties.plist atomically.
    void republish(int unit, plist_t properties);
    // A notice to the unit's interest clients; false when it is not published.
    bool notice(int unit, uint32_t type, const std::vector<uint32_t>& words);
    // The answer to a call the backend took with Answer::kLater. Dropped when the caller's
    // connection has closed in the meantime.
    void finish(CallId id, const Answer& answer);
    // Runs `action` once on the loop after `milliseconds`, unless the daemon shuts down first.
    void after(int milliseconds, std::function<void()> action);

    struct Service;
    struct Connection;
    struct Timer;

private:
    friend struct DaemonIO;

    enum Made { kFolder, kProperties, kSocket };
    Access accessOf(Made what) const;
    // Whether the client on `fd`, just accepted for `unit`, may use it (the connection caps,
    // the unit's device node); a refusal is logged, once until a connection closes.
    // `uid` is set to the client's user.
    bool admits(int fd, int unit, const char* socketName, uid_t* uid);
    size_t userCap() const;
    size_t unitCap() const;
    size_t heldBy(uid_t uid) const; // the user's user-client and interest connections
    void closeConnection(Connection* connection);
    // Sends the answer of one call (or stalls or closes the connection) and acts on it.
    void deliver(Connection* connection, const Answer& answer);

    struct Pending {
        uint32_t id;
        std::string serviceClass;
        plist_t properties; // a copy, freed with it
        unsigned timer;
    };
    bool publishNow(int unit, const Pending& pending, std::string* why);
    bool retryPublish(int unit); // true while it is still to be tried again
    void dropPending(int unit);
    bool writeProperties(const std::string& dir, plist_t properties);

    std::string mRoot;
    std::string mGroupName;
    gid_t mGroup = gid_t(-1);
    std::unique_ptr<Backend> mBackend;
    bool mBackendStarted = false;
    GMainLoop* mLoop = nullptr;
    int mControlFd = -1;
    unsigned mControlWatch = 0;
    std::unique_ptr<Listener> mControlListener;
    std::vector<unsigned> mSignalWatches;
    uint32_t mNextEntryId = 0x1000;
    std::map<int, std::unique_ptr<Service>> mServices; // by unit, while published
    std::map<int, Pending> mPending;                   // by unit, while its publish is retried
    std::set<std::string> mClasses;                    // class folders made, removed at the end
    std::set<Connection*> mConnections;
    std::map<CallId, Connection*> mLater; // calls a backend answers later, by id
    CallId mNextCall = 1;
    std::set<int> mReenumerating;         // units with a re-enumeration on its way
    std::set<Timer*> mTimers;
    size_t mFdLimit = 1024;           // descriptors the daemon may hold
    std::map<uid_t, int> mPerUser;     // user-client and interest connections by client user
    bool mToldFull = false;            // refusals already logged, until a connection closes
    std::set<uid_t> mToldUsers;
    std::set<int> mToldUnits;
    bool mShutDown = false;
};

} // namespace nvk

#endif
