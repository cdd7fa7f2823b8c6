#ifndef NVK_BACKEND_H
#define NVK_BACKEND_H

// What stands behind the service directory. The daemon core (daemon.cpp) owns the root, the
// sockets, the connections and the control socket; a backend owns the units and answers
// their calls. The core reaches a backend only through one BackendOps table; a backend
// reaches the core through the Daemon's public unit calls (publish, unpublish, after…).
// Everything runs on the daemon's one thread, so no slot may block for longer than one
// transfer's time-out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nvkernel_protocol.h"

namespace nvk {

class Daemon;
// Each backend's state derives from it; its slots cast the pointer back.
struct Backend {
};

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

struct BackendOps {
    const char* name; // "sim", "usb": for messages

    // Starts on a started daemon: publishes the units present (Daemon::publish) and arms
    // their discovery. False, with a line on standard error, stops the daemon from running.
    bool (*start)(Backend* backend, Daemon& daemon);

    // Ends discovery and gives back every unit it holds (claims, handles). Called once
    // before the core takes the remaining services away; no other slot follows.
    void (*stop)(Backend* backend);

    // Frees the backend; the last slot called.
    void (*destroy)(Backend* backend);

    // Answers a user client's call on `unit` (its structure input, of any size: a record
    // that is not 260 bytes is the backend's to refuse). `holder` is true when the caller's
    // connection holds the unit's claim (code 33): page requests are served only then. The
    // answer is the call's reply, or a stall or close of the connection; a backend that
    // changed the unit's properties has republished them before it returns.
    Answer (*call)(Backend* backend, int unit, const uint8_t* input, size_t size, bool holder, CallId id);

    // The call of code 33 from a connection that the core lets claim the unit (no other
    // connection holds it): takes the unit for a firmware update. kStatusOK once the unit is
    // the caller's, kStatusBusy when another holder (another process) has it (the client's
    // "device in use"). Called again by the holder, it answers as before. The claim lasts
    // until release() or until the unit goes.
    Answer (*claim)(Backend* backend, int unit, const uint8_t* input, size_t size);

    // The connection that held the unit's claim has closed: gives back what claim() took.
    void (*release)(Backend* backend, int unit);

    // After a reply that asked for it: the unit leaves the bus, its service is terminated,
    // and it is published anew when it is back.
    void (*reenumerate)(Backend* backend, int unit);

    // A control command other than "help" and "quit" (args[0] is its name). The reply starts
    // with "ok" or "error".
    std::string (*control)(Backend* backend, const std::vector<std::string>& args);

    // The backend's control commands, for "help": "list | plug …".
    const char* help;

    // The unit's device node, "" for a unit without one. Null for a backend whose units have
    // none (the simulator). A unit with a node is used by whoever may open the node
    // (peer_access.h): its service's files are open to every local user and each connection
    // is checked as it comes; a unit without one keeps the files' own access (the owner's,
    // and --group's).
    std::string (*deviceNode)(Backend* backend, int unit);
};

} // namespace nvk

#endif
