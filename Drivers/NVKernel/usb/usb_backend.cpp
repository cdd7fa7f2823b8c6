#include "usb_backend.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <poll.h>
#include <glib.h>
#include <libusb.h>

#include "control_request.h"
#include "daemon.h"
#include "nvk_bytes.h"
#include "usb_transfers.h"

namespace nvk {

namespace {

constexpr const char* kServiceClass = kClassQM7;
constexpr int kRescanMs = 1000;  // without hotplug
constexpr int kTimeoutTickMs = 50; // when libusb's own timeouts need a turn of ours

// The daemon's own version, answered to code 22: major as configured, minor 1, revision 0,
// release stage.
constexpr uint8_t kMinor = 1, kRevision = 0, kStageRelease = 4, kBuild = 0;

struct Unit {
    libusb_device* device = nullptr;        // one reference
    libusb_device_handle* handle = nullptr; // opened on first use
    libusb_device_descriptor descriptor{};
    bool prepared = false;     // code 33 took it for an update
    std::vector<int> claimed;  // interfaces this daemon holds for the update's transfers
    std::vector<int> detached; // interfaces whose kernel driver it took away
};

struct UsbState {
    UsbOptions options;
    Daemon* daemon = nullptr;
    libusb_context* context = nullptr;
    bool hotplug = false;
    libusb_hotplug_callback_handle hotplugHandle = 0;
    std::map<int, Unit> units;
    int nextUnit = 1;
    std::vector<std::pair<libusb_device*, bool>> pending; // (one reference, arrived)
    std::map<int, unsigned> fdWatches;
    std::set<int> deviceFds;             // the units' usbfs descriptors: output means completions
    std::map<int, unsigned> outWatches;  // on them, while transfers are in flight
    UsbTransfers transfers;
    unsigned rescanTimer = 0, tickTimer = 0, pendingIdle = 0;
};


// Every libusb failure as a status the client knows: the device refused for now, a record
// field it would not take, a request it does not serve, or a device error.
uint32_t statusOf(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS: return kStatusOK;
    case LIBUSB_ERROR_BUSY: return kStatusBusy;
    case LIBUSB_ERROR_INVALID_PARAM: return kStatusBadArgument;
    case LIBUSB_ERROR_NOT_SUPPORTED: return kStatusUnsupported;
    default: return kStatusDevice; // I/O, access, gone, time-out, stall, overflow, memory
    }
}

void complain(int unit, const char* what, int error)
{
    fprintf(stderr, "nvkerneld: unit %d: %s: %s\n", unit, what, libusb_error_name(error));
}

bool matches(const libusb_device_descriptor& d)
{
    return d.idVendor == kUsbVendorId && d.idProduct == kUsbProductQM7;
}

plist_t propertiesOf(int number, const Unit& unit)
{
    const libusb_device_descriptor& d = unit.descriptor;
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "idVendor", plist_new_uint(d.idVendor));
    plist_dict_set_item(dict, "idProduct", plist_new_uint(d.idProduct));
    plist_dict_set_item(dict, "bcdDevice", plist_new_uint(d.bcdDevice));
    plist_dict_set_item(dict, "bcdUSB", plist_new_uint(d.bcdUSB));
    plist_dict_set_item(dict, "bDeviceClass", plist_new_uint(d.bDeviceClass));
    plist_dict_set_item(dict, "bNumConfigurations", plist_new_uint(d.bNumConfigurations));
    plist_dict_set_item(dict, "USB Bus Number", plist_new_uint(libusb_get_bus_number(unit.device)));
    plist_dict_set_item(dict, "USB Address", plist_new_uint(libusb_get_device_address(unit.device)));
    plist_dict_set_item(dict, "NVDeviceNumber", plist_new_uint(uint64_t(number)));
    plist_dict_set_item(dict, "USB Product Name", plist_new_string("VESK:QM7"));
    return dict;
}

int findUnit(UsbState* b, libusb_device* device)
{
    for (auto& entry : b->units)
        if (entry.second.device == device)
            return entry.first;
    return 0;
}

void addUnit(UsbState* b, libusb_device* device)
{
    Unit unit;
    if (findUnit(b, device) || libusb_get_device_descriptor(device, &unit.descriptor) != 0 || !matches(unit.descriptor))
        return;
    unit.device = libusb_ref_device(device);
    int number = b->nextUnit++;
    plist_t properties = propertiesOf(number, unit);
    b->units[number] = unit;
    if (!b->daemon->publish(number, kServiceClass, properties))
        fprintf(stderr, "nvkerneld: cannot publish the service of unit %d\n", number);
    plist_free(properties);
}

// The interfaces back, then the kernel's drivers on them.
void releaseInterfaces(Unit& unit)
{
    for (int interface : unit.claimed)
        libusb_release_interface(unit.handle, interface);
    for (int interface : unit.detached)
        libusb_attach_kernel_driver(unit.handle, interface);
    unit.claimed.clear();
    unit.detached.clear();
}

// Gives back what an update took: the interfaces, the kernel's drivers, then the handle
// (closed once its transfers are done).
void giveBack(UsbState* b, Unit& unit)
{
    if (!unit.handle)
        return;
    releaseInterfaces(unit);
    unit.prepared = false;
    b->transfers.close(unit.handle);
    unit.handle = nullptr;
}

void removeUnit(UsbState* b, int number)
{
    auto it = b->units.find(number);
    if (it == b->units.end())
        return;
    b->daemon->unpublish(number);
    giveBack(b, it->second);
    libusb_unref_device(it->second.device);
    b->units.erase(it);
}

void processPending(UsbState* b)
{
    std::vector<std::pair<libusb_device*, bool>> events;
    events.swap(b->pending);
    for (auto& event : events) {
        if (event.second)
            addUnit(b, event.first);
        else if (int number = findUnit(b, event.first))
            removeUnit(b, number);
        libusb_unref_device(event.first);
    }
}

gboolean pendingIdle(gpointer data)
{
    UsbState* b = static_cast<UsbState*>(data);
    b->pendingIdle = 0;
    processPending(b);
    return G_SOURCE_REMOVE;
}

// Runs inside libusb's event handling (ours, or a transfer's): only noted here, and handled
// on the loop once libusb is through.
int hotplugEvent(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* data)
{
    UsbState* b = static_cast<UsbState*>(data);
    b->pending.emplace_back(libusb_ref_device(device), event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    if (!b->pendingIdle && b->daemon)
        b->pendingIdle = g_idle_add(pendingIdle, b);
    return 0;
}

void handleEvents(UsbState* b)
{
    timeval zero{0, 0};
    libusb_handle_events_timeout_completed(b->context, &zero, nullptr);
}

gboolean fdReady(gint, GIOCondition, gpointer data)
{
    handleEvents(static_cast<UsbState*>(data));
    return G_SOURCE_CONTINUE;
}

gboolean tick(gpointer data)
{
    handleEvents(static_cast<UsbState*>(data));
    return G_SOURCE_CONTINUE;
}

// libusb's own descriptors (its event and timer descriptors) join the loop for input. A
// unit's usbfs descriptor signals completed transfers as output; it is watched only while
// transfers are in flight, since one that stays writable (an emulated unit's) would spin the
// loop.
void updateOutWatches(UsbState* b)
{
    for (int fd : b->deviceFds) {
        bool watched = b->outWatches.count(fd) != 0;
        if (b->transfers.busy() && !watched)
            b->outWatches[fd] = g_unix_fd_add(fd, GIOCondition(G_IO_OUT | G_IO_ERR | G_IO_HUP), fdReady, b);
        else if (!b->transfers.busy() && watched) {
            g_source_remove(b->outWatches[fd]);
            b->outWatches.erase(fd);
        }
    }
}

void watchFd(int fd, short events, void* data)
{
    UsbState* b = static_cast<UsbState*>(data);
    if (events & POLLOUT) {
        b->deviceFds.insert(fd);
        updateOutWatches(b);
    }
    if (b->fdWatches.count(fd) || !(events & POLLIN))
        return;
    b->fdWatches[fd] = g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP), fdReady, b);
}

void unwatchFd(int fd, void* data)
{
    UsbState* b = static_cast<UsbState*>(data);
    b->deviceFds.erase(fd);
    for (std::map<int, unsigned>* watches : {&b->fdWatches, &b->outWatches}) {
        auto it = watches->find(fd);
        if (it != watches->end()) {
            g_source_remove(it->second);
            watches->erase(it);
        }
    }
}

// Without hotplug: the units present now against the ones known.
gboolean rescan(gpointer data)
{
    UsbState* b = static_cast<UsbState*>(data);
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(b->context, &list);
    if (count < 0)
        return G_SOURCE_CONTINUE;
    std::vector<int> gone;
    for (auto& entry : b->units) {
        bool present = false;
        for (ssize_t i = 0; i < count && !present; ++i)
            present = list[i] == entry.second.device;
        if (!present)
            gone.push_back(entry.first);
    }
    for (int number : gone)
        removeUnit(b, number);
    for (ssize_t i = 0; i < count; ++i)
        addUnit(b, list[i]);
    libusb_free_device_list(list, 1);
    return G_SOURCE_CONTINUE;
}

bool start(UsbState* b, Daemon& daemon)
{
    b->daemon = &daemon;
    b->transfers.onChange = [b] { updateOutWatches(b); };
    int error = libusb_init(&b->context);
    if (error != 0) {
        fprintf(stderr, "nvkerneld: cannot use USB: %s\n", libusb_error_name(error));
        b->context = nullptr;
        return false;
    }
    if (const libusb_pollfd** fds = libusb_get_pollfds(b->context)) {
        for (const libusb_pollfd** p = fds; *p; ++p)
            watchFd((*p)->fd, (*p)->events, b);
        libusb_free_pollfds(fds);
    }
    libusb_set_pollfd_notifiers(b->context, watchFd, unwatchFd, b);
    if (!libusb_pollfds_handle_timeouts(b->context))
        b->tickTimer = g_timeout_add(kTimeoutTickMs, tick, b);
    b->hotplug = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) &&
                 libusb_hotplug_register_callback(
                     b->context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                     LIBUSB_HOTPLUG_ENUMERATE, kUsbVendorId, kUsbProductQM7, LIBUSB_HOTPLUG_MATCH_ANY,
                     hotplugEvent, b, &b->hotplugHandle) == LIBUSB_SUCCESS;
    if (b->hotplug) {
        processPending(b);
    } else {
        rescan(b);
        b->rescanTimer = g_timeout_add(kRescanMs, rescan, b);
    }
    return true;
}

void stop(UsbState* b)
{
    if (!b->context)
        return;
    if (b->hotplug)
        libusb_hotplug_deregister_callback(b->context, b->hotplugHandle);
    for (unsigned* source : {&b->rescanTimer, &b->tickTimer, &b->pendingIdle})
        if (*source) {
            g_source_remove(*source);
            *source = 0;
        }
    for (auto& event : b->pending)
        libusb_unref_device(event.first);
    b->pending.clear();
    while (!b->units.empty())
        removeUnit(b, b->units.begin()->first);
    b->transfers.drain(b->context);
    libusb_set_pollfd_notifiers(b->context, nullptr, nullptr, nullptr);
    for (std::map<int, unsigned>* watches : {&b->fdWatches, &b->outWatches}) {
        for (auto& watch : *watches)
            g_source_remove(watch.second);
        watches->clear();
    }
    b->deviceFds.clear();
    libusb_exit(b->context);
    b->context = nullptr;
}

int openUnit(int number, Unit& unit)
{
    if (unit.handle)
        return LIBUSB_SUCCESS;
    int error = libusb_open(unit.device, &unit.handle);
    if (error != 0) {
        unit.handle = nullptr;
        complain(number, "open", error);
    }
    return error;
}

Answer refused(uint32_t status)
{
    Answer answer;
    answer.status = status;
    answer.length = 0;
    return answer;
}

// The interfaces of the unit's active configuration, or an error.
int interfacesOf(int number, Unit& unit, std::vector<int>* interfaces)
{
    libusb_config_descriptor* config = nullptr;
    int error = libusb_get_active_config_descriptor(unit.device, &config);
    if (error != 0) {
        complain(number, "configuration", error);
        return error;
    }
    for (int i = 0; i < config->bNumInterfaces; ++i)
        interfaces->push_back(config->interface[i].altsetting[0].bInterfaceNumber);
    libusb_free_config_descriptor(config);
    return 0;
}

// Takes every interface of the active configuration for the update's transfers: the kernel's
// drivers are detached first; one that another process holds makes the whole claim fail, and
// what was taken so far is given back (the unit stays prepared).
int takeInterfaces(int number, Unit& unit)
{
    std::vector<int> interfaces;
    int error = interfacesOf(number, unit, &interfaces);
    for (size_t i = 0; i < interfaces.size() && error == 0; ++i) {
        int interface = interfaces[i];
        if (libusb_kernel_driver_active(unit.handle, interface) == 1) {
            error = libusb_detach_kernel_driver(unit.handle, interface);
            if (error == 0)
                unit.detached.push_back(interface);
            else if (error == LIBUSB_ERROR_NOT_FOUND)
                error = 0;
        }
        if (error == 0)
            error = libusb_claim_interface(unit.handle, interface);
        if (error == 0)
            unit.claimed.push_back(interface);
        else
            complain(number, "claim", error);
    }
    if (error != 0)
        releaseInterfaces(unit);
    return error;
}

// Code 34: one control transfer, answered when it ends (Answer::kLater), or refused at once.
Answer controlTransfer(UsbState* b, int number, Unit& unit, const Answer& call, bool holder, CallId id)
{
    Answer answer = call;
    ControlRequest q{};
    if (uint32_t status = readControlRequest(answer.record.data(), b->options.driverMajor, &q))
        return refused(status);
    // Pages are written and read only by the connection that prepared the unit, as the
    // contract has it. The audio driver keeps the unit until that connection's first page
    // request (or its re-enumeration): an updater that is merely open leaves the sound alone.
    bool takes = q.request == kRequestPage || q.request == kRequestReplug;
    if (q.request == kRequestPage && (!holder || !unit.prepared))
        return refused(kStatusDevice);
    if (int error = openUnit(number, unit))
        return refused(statusOf(error));
    if (takes && holder && unit.prepared && unit.claimed.empty())
        if (int error = takeInterfaces(number, unit))
            return refused(statusOf(error));
    uint8_t type = uint8_t((q.in ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT) | LIBUSB_REQUEST_TYPE_VENDOR |
                           LIBUSB_RECIPIENT_DEVICE);
    uint8_t major = b->options.driverMajor;
    auto done = [b, number, id, answer, major](int result, const uint8_t* data) mutable {
        ControlRequest r{};
        readControlRequest(answer.record.data(), major, &r); // the same request, in this copy
        if (result < 0) {
            char what[64];
            snprintf(what, sizeof what, "request 0x%02X %s index %u", r.request, r.in ? "in" : "out", r.index);
            complain(number, what, result);
            answer = refused(statusOf(result));
        } else {
            if (r.in)
                memcpy(r.data, data, size_t(result));
            setTransferred(answer.record.data(), r, uint32_t(result));
        }
        b->daemon->finish(id, answer);
    };
    int error = b->transfers.submit(unit.handle, type, q.request, q.value, q.index, q.in ? nullptr : q.data,
                                    uint16_t(q.length), unsigned(b->options.transferTimeoutMs), done);
    if (error != 0) {
        complain(number, "submit", error);
        return refused(statusOf(error));
    }
    answer.action = Answer::kLater;
    return answer;
}

// The unit a call is for, with the answer started as a copy of the record; null with the
// answer set to the refusal when the unit is gone or the record is not one.
Unit* callFor(UsbState* b, int number, const uint8_t* input, size_t size, Answer* answer)
{
    auto it = b->units.find(number);
    if (it == b->units.end() || size != kRecordSize) {
        *answer = refused(it == b->units.end() ? kStatusUnsupported : kStatusBadArgument);
        return nullptr;
    }
    memcpy(answer->record.data(), input, kRecordSize);
    return &it->second;
}

Answer call(UsbState* b, int number, const uint8_t* input, size_t size, bool holder, CallId id)
{
    Answer answer;
    Unit* found = callFor(b, number, input, size, &answer);
    if (!found)
        return answer;
    Unit& unit = *found;
    uint8_t* r = answer.record.data();
    uint32_t status = kStatusOK;
    switch (get32(r)) {
    case kCodeInfoText0:
        putText(r + 4, 256, "VESK:QM7 (nvkerneld usb)");
        break;
    case kCodeInfoText1: {
        char text[32];
        snprintf(text, sizeof text, "USB %03u/%03u", unsigned(libusb_get_bus_number(unit.device)),
                 unsigned(libusb_get_device_address(unit.device)));
        putText(r + 4, 256, text);
        break;
    }
    case kCodeOpenFlag:
        put32(r + 4, 1);
        break;
    case kCodeDeviceDescriptor: {
        const libusb_device_descriptor& d = unit.descriptor;
        DeviceDescriptor descriptor;
        descriptor.bcdUSB = d.bcdUSB;
        descriptor.deviceClass = d.bDeviceClass;
        descriptor.deviceSubClass = d.bDeviceSubClass;
        descriptor.vendorId = d.idVendor;
        descriptor.productId = d.idProduct;
        descriptor.bcdDevice = d.bcdDevice;
        descriptor.manufacturer = d.iManufacturer;
        descriptor.product = d.iProduct;
        descriptor.serialNumber = d.iSerialNumber;
        descriptor.configurations = d.bNumConfigurations;
        putDeviceDescriptor(r + 4, descriptor);
        break;
    }
    case kCodeDriverVersion:
        put32(r + 4, driverVersionWord(b->options.driverMajor, kMinor, kRevision, kStageRelease, kBuild));
        put32(r + 8, 0);
        break;
    case kCodeStatusWords:
        put32(r + 4, uint32_t(number));
        put32(r + 8, unit.prepared ? 1 : 0);
        break;
    case kCodeFirmwareVersion: // the running firmware is the device's to tell: clients ask it
        put32(r + 4, 0);
        break;
    case kCodeFirmwareExtra:
        putText(r + 4, 16, "usb");
        break;
    case kCodeControlRequest:
        return controlTransfer(b, number, unit, answer, holder, id);
    case kCodeOpenInfo:
        put32(r + 4, 1);
        put32(r + 8, uint32_t(number));
        break;
    case kCodeReenumerate:
        answer.reenumerate = true;
        break;
    default: // streaming, mixer, levels, configurations: the maker's audio driver's
        status = kStatusUnsupported;
        break;
    }
    answer.status = status;
    if (status != kStatusOK)
        answer.length = 0;
    return answer;
}

// Code 33: the unit becomes the caller's for an update, unless another process holds one of
// its interfaces (usbfs is their driver then): busy, the client's "device in use". Nothing is
// taken from the kernel's drivers yet.
Answer claim(UsbState* b, int number, const uint8_t* input, size_t size)
{
    Answer answer;
    Unit* found = callFor(b, number, input, size, &answer);
    if (!found)
        return answer;
    Unit& unit = *found;
    if (unit.prepared)
        return answer;
    if (int error = openUnit(number, unit))
        return refused(statusOf(error));
    std::vector<int> interfaces;
    if (int error = interfacesOf(number, unit, &interfaces)) {
        giveBack(b, unit);
        return refused(statusOf(error));
    }
    for (int interface : interfaces) {
        if (libusb_kernel_driver_active(unit.handle, interface) == 0) {
            complain(number, "claim", LIBUSB_ERROR_BUSY);
            giveBack(b, unit);
            return refused(kStatusBusy);
        }
    }
    unit.prepared = true;
    return answer;
}

void release(UsbState* b, int number)
{
    auto it = b->units.find(number);
    if (it != b->units.end())
        giveBack(b, it->second);
}

// Code 76: the unit is asked to re-enumerate itself (request 0x52); hotplug sees it go and
// come back.
void reenumerate(UsbState* b, int number)
{
    auto it = b->units.find(number);
    if (it == b->units.end() || openUnit(number, it->second) != 0)
        return;
    uint8_t type = LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE;
    auto done = [number](int result, const uint8_t*) {
        if (result < 0)
            complain(number, "re-enumerate", result);
    };
    if (int error = b->transfers.submit(it->second.handle, type, kRequestReplug, 0, 0, nullptr, 0,
                                        unsigned(b->options.transferTimeoutMs), done))
        complain(number, "re-enumerate", error);
}

std::string control(UsbState* b, const std::vector<std::string>& args)
{
    if (args[0] != "list")
        return "error unknown command " + args[0] + " (the simulator's commands need nvkerneld without --usb)";
    std::string reply = "ok " + std::to_string(b->units.size()) + " devices";
    for (auto& entry : b->units) {
        const Unit& unit = entry.second;
        char line[160];
        snprintf(line, sizeof line, "\ndevice %d entry %u usb %03u/%03u vendor 0x%04x product 0x%04x%s", entry.first,
                 b->daemon->entryId(entry.first), unsigned(libusb_get_bus_number(unit.device)),
                 unsigned(libusb_get_device_address(unit.device)), unsigned(unit.descriptor.idVendor),
                 unsigned(unit.descriptor.idProduct), !unit.prepared ? "" : unit.claimed.empty() ? " prepared" : " claimed");
        reply += line;
    }
    return reply;
}

// usbfs names a unit's node by its bus and address; udev gives it its owner, group and ACL.
std::string deviceNode(UsbState* b, int number)
{
    auto it = b->units.find(number);
    if (it == b->units.end())
        return std::string();
    char path[32];
    snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", unsigned(libusb_get_bus_number(it->second.device)),
             unsigned(libusb_get_device_address(it->second.device)));
    return path;
}

} // namespace

class UsbBackend final : public Backend {
public:
    explicit UsbBackend(const UsbOptions& options) { mState.options = options; }
    const char* name() const override { return "usb"; }
    bool start(Daemon& daemon) override { return nvk::start(&mState, daemon); }
    void stop() override { nvk::stop(&mState); }
    Answer call(int unit, const uint8_t* input, size_t size, bool holder, CallId id) override
    {
        return nvk::call(&mState, unit, input, size, holder, id);
    }
    Answer claim(int unit, const uint8_t* input, size_t size) override { return nvk::claim(&mState, unit, input, size); }
    void release(int unit) override { nvk::release(&mState, unit); }
    void reenumerate(int unit) override { nvk::reenumerate(&mState, unit); }
    std::string control(const std::vector<std::string>& args) override { return nvk::control(&mState, args); }
    const char* help() const override { return "list"; }
    bool unitsHaveNodes() const override { return true; }
    std::string deviceNode(int unit) const override { return nvk::deviceNode(&mState, unit); }

private:
    mutable UsbState mState;
};

std::unique_ptr<Backend> newUsbBackend(const UsbOptions& options) { return std::make_unique<UsbBackend>(options); }

} // namespace nvk
