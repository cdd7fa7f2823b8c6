#ifndef NVK_DAEMON_H
#define NVK_DAEMON_H

// nvkerneld: serves the service directory under its root. Single-threaded on a GLib main
// loop; every socket is non-blocking, so a slow or hostile client only ever loses its own
// connection.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "sim_device.h"

typedef struct _GMainLoop GMainLoop;

namespace nvk {

struct Listener;

class Daemon {
public:
    // The device services (class and service folders, properties, user-client and interest
    // sockets) are the owner's alone, or the owner's and `group`'s when one is named; the
    // control socket is always the owner's alone.
    explicit Daemon(std::string root, std::string group = std::string());
    ~Daemon();

    // Takes the root (made when missing, stale services and sockets cleared, mode 0700, or
    // 0750 with the group) and opens the control socket. False with a line on standard error
    // when another daemon serves it, the root is another user's, or the group is unknown.
    bool start();
    // Runs until SIGINT, SIGTERM, SIGHUP or the control command "quit".
    void run();
    // Takes every service away and leaves the root empty.
    void shutdown();

    // One control command; the reply starts with "ok" or "error".
    std::string control(const std::string& line);

    struct Service;
    struct Connection;
    struct Timer;

private:
    friend struct DaemonIO;

    std::string plugNew(DeviceKind kind, const std::vector<std::string>& args);
    std::string plugBack(SimDevice& device);
    bool publish(SimDevice& device);
    void unpublish(int deviceNumber);
    void republishProperties(Service& service);
    bool writeProperties(const std::string& dir, SimDevice& device);
    void sendNotice(Service& service, uint32_t type, const std::vector<uint32_t>& words);
    void after(int milliseconds, int deviceNumber, int action);
    void closeConnection(Connection* connection);
    SimDevice* device(int number);

    std::string mRoot;
    std::string mGroupName;
    gid_t mGroup = gid_t(-1);
    GMainLoop* mLoop = nullptr;
    int mControlFd = -1;
    unsigned mControlWatch = 0;
    std::unique_ptr<Listener> mControlListener;
    std::vector<unsigned> mSignalWatches;
    uint32_t mNextEntryId = 0x1000;
    int mNextDevice = 1;
    std::map<int, std::unique_ptr<SimDevice>> mDevices;
    std::map<int, std::unique_ptr<Service>> mServices; // by device number, while plugged
    std::set<Connection*> mConnections;
    std::set<Timer*> mTimers;
    bool mShutDown = false;
};

} // namespace nvk

#endif
