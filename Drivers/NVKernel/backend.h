#ifndef NVK_BACKEND_H
#define NVK_BACKEND_H

// What stands behind the service directory. The daemon core (daemon.cpp) owns the root, the
// sockets, the connections and the control socket; a backend owns the units and answers
// their calls. The core reaches a backend only through the Backend interface, whose one owner
// it is; a backend reaches the core through the Daemon's public unit calls (publish,
// unpublish, finish, after…). Everything runs on the daemon's one thread, so no member may
// block: slow work (a USB transfer) answers later.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nvkernel_protocol.h"

namespace nvk {

class Daemon;

// The service classes the backends publish; the daemon's root holds folders of no others.
constexpr const char* kClassQM7 = "NVKernelDeviceVESKQM7";
constexpr const char* kClassHalvorne = "NVKernelDeviceHalvorneTessel9";
constexpr const char* kServiceClasses[] = {kClassQM7, kClassHalvorne};

// Names one call a backend answers later (Answer::kLater, then Daemon::finish).
using CallId = uint64_t;

// A backend's answer to one call.
struct Answer {
    // kLater: the backend has started the work (a USB transfer) and gives the answer through
    // Daemon::finish(id) when it is done; the connection's next packet waits until then, and
    // the loop serves everyone else meanwhile.
    enum Action { kReply, kStall, kClose, kLater };
    Action action = kReply;
    uint32_t status = kStatusOK;
    uint32_t length = kRecordSize;
    std::array<uint8_t, kRecordSize> record{};
    bool reenumerate = false;       // after the reply, the unit leaves and comes back
    bool propertiesChanged = false; // the backend republished properties.plist
};

class Backend {
public:
    virtual ~Backend() = default;

    // "sim", "usb": for messages.
    virtual const char* name() const = 0;

    // Starts on a started daemon: publishes the units present (Daemon::publish) and arms
    // their discovery. False, with a line on standard error, stops the daemon from running.
    virtual bool start(Daemon& daemon) = 0;

    // Ends discovery and gives back every unit it holds (claims, handles). Called once
    // before the core takes the remaining services away; no other member follows but the
    // destructor.
    virtual void stop() = 0;

    // Answers a user client's call on `unit` (its structure input, of any size: a record
    // that is not 260 bytes is the backend's to refuse). `holder` is true when the caller's
    // connection holds the unit's claim (code 33): page requests are served only then. The
    // answer is the call's reply, a stall or close of the connection, or kLater with the
    // answer given to Daemon::finish(id); a backend that changed the unit's properties has
    // republished them before it answers.
    virtual Answer call(int unit, const uint8_t* input, size_t size, bool holder, CallId id) = 0;

    // The call of code 33 from a connection that the core lets claim the unit (no other
    // connection holds it): takes the unit for a firmware update. kStatusOK once the unit is
    // the caller's, kStatusBusy when another holder (another process) has it (the client's
    // "device in use"). Called again by the holder, it answers as before. The claim lasts
    // until release() or until the unit goes.
    virtual Answer claim(int unit, const uint8_t* input, size_t size) = 0;

    // The connection that held the unit's claim has closed: gives back what claim() took.
    virtual void release(int /*unit*/) {}

    // After a reply that asked for it: the unit leaves the bus, its service is terminated,
    // and it is published anew when it is back.
    virtual void reenumerate(int /*unit*/) {}

    // A control command other than "help" and "quit" (args[0] is its name). The reply starts
    // with "ok" or "error".
    virtual std::string control(const std::vector<std::string>& args) { return "error unknown command " + args[0]; }

    // The backend's control commands, for "help": "list | plug …" ("" for none).
    virtual const char* help() const { return ""; }

    // Whether the units have device nodes. Then who may use a unit is who may open its node
    // (peer_access.h): the services' files are open to every local user and each connection
    // is checked as it comes. Otherwise the files' own access decides (the owner's, and
    // --group's).
    virtual bool unitsHaveNodes() const { return false; }
    // The unit's device node, "" when it has none (no one but root is let in then).
    virtual std::string deviceNode(int /*unit*/) const { return std::string(); }
};

} // namespace nvk

#endif
