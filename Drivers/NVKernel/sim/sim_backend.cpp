/*
 * A Backend whose units are SimDevice objects, held in a map keyed by device number. Control
 * commands create, plug, unplug, replug and remove devices, set their faults and send notices.
 * Plugging publishes a device's properties through the Daemon under its service class, and the
 * daemon's nonzero entry id is what marks a device as plugged. Client calls go to the device. When
 * the answer says properties changed, they are republished. Delayed work runs in Daemon::after
 * callbacks that look the device up again by number, so a device removed in the meantime is
 * skipped. The Daemon pointer is set only by start.
 */
#include "sim_backend.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "daemon.h"
#include "sim_device.h"
#include "sim_grammar.h"

namespace nvk {

namespace {

// The delay in milliseconds before a reenumerated unit is plugged back.
constexpr int kReenumerateMs = 300;

} // namespace

class SimBackend final : public Backend {
public:
    const char* name() const override { return "sim"; }
    bool start(Daemon& d) override
    {
        daemon = &d;
        return true;
    }
    // After stop, pending callbacks find no device and do nothing.
    void stop() override { devices.clear(); }
    Answer call(int unit, const uint8_t* input, size_t size, bool holder, CallId id) override;
    Answer claim(int unit, const uint8_t* input, size_t size) override;
    void release(int unit) override;
    void reenumerate(int unit) override;
    std::string control(const std::vector<std::string>& args) override;
    const char* help() const override;

private:
    Daemon* daemon = nullptr;
    // Numbers start at 1 and only grow; a removed device's number is not given out again.
    int nextDevice = 1;
    std::map<int, std::unique_ptr<SimDevice>> devices;

    SimDevice* device(int number)
    {
        auto it = devices.find(number);
        return it == devices.end() ? nullptr : it->second.get();
    }
    // A device counts as plugged while the daemon holds a nonzero entry id for its number.
    bool plugged(int number) const { return daemon->entryId(number) != 0; }
    bool publish(SimDevice& d)
    {
        plist_t properties = d.properties();
        // The property list is freed whether or not publishing worked.
        bool ok = daemon->publish(d.number(), serviceClassOf(d.kind()), properties);
        plist_free(properties);
        return ok;
    }
    void unplug(int number)
    {
        // The device stays in the map, known but unplugged, so "plug DEV" can bring it back.
        daemon->unpublish(number);
        if (SimDevice* d = device(number))
            d->unplugged();
    }
    std::string entryReply(int number)
    {
        return "ok device " + std::to_string(number) + " entry " + std::to_string(daemon->entryId(number));
    }

    // Plugs a known device back in a while, unless it is gone or back by then.
    void plugBackAfter(int milliseconds, int number)
    {
        // The callback captures the number, not a pointer, and looks the device up when it fires.
        // A removed device is skipped, and one already plugged back is left alone.
        daemon->after(milliseconds, [this, number] {
            if (SimDevice* d = device(number))
                if (!plugged(number))
                    plugBack(*d);
        });
    }

    std::string plugNew(DeviceKind kind, const std::vector<std::string>& args);
    std::string plugBack(SimDevice& device);
};

std::string SimBackend::plugNew(DeviceKind kind, const std::vector<std::string>& args)
{
    DeviceOptions options;
    std::string error;
    // args[0] is "plug" and args[1] the kind, so the options start at index 2.
    if (!parseDeviceOptions(kind, args.data() + 2, args.size() - 2, &options, &error))
        return "error " + error;
    // A number is used up even if publishing then fails.
    int number = nextDevice++;
    auto created = std::make_unique<SimDevice>(number, options);
    SimDevice& ref = *created;
    devices[number] = std::move(created);
    // A device that cannot be published is dropped again.
    if (!publish(ref)) {
        devices.erase(number);
        return "error cannot publish the service";
    }
    return entryReply(number);
}

std::string SimBackend::plugBack(SimDevice& d)
{
    int number = d.number();
    if (plugged(number))
        return "error device " + std::to_string(number) + " is plugged in";
    Faults& faults = d.faults();
    // noReturn is a one-shot fault: the first plug-back is swallowed, which leaves the device
    // unplugged.
    if (faults.noReturn) {
        faults.noReturn = false;
        return "ok device " + std::to_string(number) + " does not return";
    }
    // Boots before publishing, so the running version comes from what was flashed.
    d.boot();
    if (!publish(d))
        return "error cannot publish the service";
    // A one-shot drop: after dropAgainMs the device is unplugged again, then plugged back after
    // the dropBackMs read at this point. Resetting to -1 keeps it from repeating.
    if (faults.dropAgainMs >= 0) {
        int back = faults.dropBackMs;
        daemon->after(faults.dropAgainMs, [this, number, back] {
            if (!device(number))
                return;
            unplug(number);
            plugBackAfter(back, number);
        });
        faults.dropAgainMs = -1;
    }
    return entryReply(number);
}

std::string SimBackend::control(const std::vector<std::string>& args)
{
    // The caller supplies at least the command word.
    const std::string& command = args[0];
    if (command == "list") {
        std::string reply = "ok " + std::to_string(devices.size()) + " devices";
        for (auto& entry : devices) {
            uint32_t id = daemon->entryId(entry.first);
            reply += "\ndevice " + std::to_string(entry.first) + " " +
                     (id ? "entry " + std::to_string(id) : std::string("unplugged")) + " " + entry.second->describe();
        }
        return reply;
    }
    // "plug qm7 …" creates a device; "plug 3" falls through to the numbered commands below.
    if (command == "plug" && args.size() >= 2 && (args[1] == "qm7" || args[1] == "halvorne"))
        return plugNew(args[1] == "qm7" ? DeviceKind::QM7 : DeviceKind::Halvorne, args);
    long number = 0;
    // Every remaining command takes a device number from 1 to 2^30.
    if (args.size() < 2 || !parseNumber(args[1], 1, 1 << 30, &number))
        return "error usage: " + command + " DEV … (see help)";
    SimDevice* d = device(int(number));
    if (!d)
        return "error no device " + args[1];
    int dev = int(number);
    bool isPlugged = plugged(dev);
    // "plug DEV" takes no further arguments.
    if (command == "plug")
        return args.size() == 2 ? plugBack(*d) : "error usage: plug DEV";
    if (command == "unplug") {
        if (!isPlugged)
            return "error device " + args[1] + " is not plugged in";
        unplug(dev);
        return "ok";
    }
    if (command == "replug") {
        long delay = 0;
        // The delay is optional and ranges from 0 to 600000 ms. "replug 2" plugs back at once;
        // "replug 2 500" plugs back half a second later.
        if (args.size() > 3 || (args.size() == 3 && !parseNumber(args[2], 0, 600000, &delay)))
            return "error usage: replug DEV [MS]";
        unplug(dev);
        if (delay == 0)
            return plugBack(*d);
        plugBackAfter(int(delay), dev);
        return "ok";
    }
    if (command == "remove") {
        // unplug runs even on an unplugged device before the device is erased from the map.
        unplug(dev);
        devices.erase(dev);
        return "ok";
    }
    if (command == "fault") {
        std::string error;
        if (!applyFault(args.data() + 2, args.size() - 2, &d->faults(), &error))
            return "error " + error;
        return "ok";
    }
    if (command == "notice") {
        if (!isPlugged)
            return "error device " + args[1] + " is not plugged in";
        // With --type the words start at args[4] and carry no leading 36.
        uint32_t type = 0xE0000130u; // service-property-changed interest message
        std::vector<uint32_t> words;
        size_t i = 2;
        long value = 0;
        if (args.size() > 3 && args[2] == "--type") {
            if (!parseNumber(args[3], 0, 0xFFFFFFFFL, &value))
                return "error bad notice type";
            type = uint32_t(value);
            i = 4;
        } else {
            // "notice 2 7" sends {36, 7}; "notice 2" alone sends {36}.
            words.push_back(36); // a notice of the driver: the code follows
        }
        for (; i < args.size(); ++i) {
            if (!parseNumber(args[i], 0, 0xFFFFFFFFL, &value))
                return "error bad notice word " + args[i];
            words.push_back(uint32_t(value));
        }
        // "notice 2 --type 5" with no words ends here with an error.
        if (words.empty() || words.size() > kNoticeWords)
            return "error a notice carries 1 to 16 words";
        daemon->notice(dev, type, words);
        return "ok";
    }
    return "error unknown command " + command;
}

// A call to a unit not in the map answers unsupported with no record.
Answer SimBackend::call(int unit, const uint8_t* input, size_t size, bool holder, CallId)
{
    SimDevice* d = device(unit);
    if (!d) {
        Answer gone;
        gone.status = kStatusUnsupported;
        gone.length = 0;
        return gone;
    }
    Answer answer = d->call(input, size, holder);
    // The republish happens before the answer returns, so a client reading properties afterwards
    // sees the new values.
    if (answer.propertiesChanged) { // in place before the caller can look
        plist_t properties = d->properties();
        daemon->republish(unit, properties);
        plist_free(properties);
    }
    return answer;
}

// A simulated unit answers code 33 like any other code, with its faults.
Answer SimBackend::claim(int unit, const uint8_t* input, size_t size) { return call(unit, input, size, true, 0); }

// Unknown units are ignored.
void SimBackend::release(int unit)
{
    if (SimDevice* d = device(unit))
        d->released();
}

// The unit disappears now and comes back kReenumerateMs later through plugBackAfter.
void SimBackend::reenumerate(int unit)
{
    if (!device(unit))
        return;
    unplug(unit);
    plugBackAfter(kReenumerateMs, unit);
}

const char* SimBackend::help() const
{
    return "list | plug qm7|halvorne [options] | plug DEV | unplug DEV | replug DEV [MS] | remove DEV | "
           "notice DEV CODE | notice DEV --type TYPE WORD... | fault DEV NAME [ARGS]";
}

std::unique_ptr<Backend> newSimBackend() { return std::make_unique<SimBackend>(); }

} // namespace nvk
