/*
 * Presents directory-backed device services as reference-counted handles. A master fixes the root,
 * matching scans the numbered entry folders under <root>/<class>, and iterators queue service
 * handles whose values are those entry ids. Every object sits in gObjects under gLock, and the
 * last release detaches it from its notification port or shuts down its socket. A notification
 * port is a GLib source: inotify on the root and class folders drives publish and terminate
 * notices, and per-service interest sockets carry service notices, with all callbacks run after
 * the lock is dropped. A connection sends one request and waits for one reply per call over a
 * seqpacket socket.
 */
#include "nvdevservices.h"

#include "nvkernel_protocol.h"
#include "nvplist.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/time.h>
#include <unistd.h>

using Port = NVDSNotificationPort;

namespace {

constexpr const char* kClassKey = "NVServiceClass";

// Set by NVDSSetCallTimeout; -1 means unset, so the environment or 5000 ms applies.
std::atomic<int> gCallTimeoutMs{-1};

int callTimeout()
{
    int ms = gCallTimeoutMs.load();
    if (ms > 0)
        return ms;
    // NVDS_CALL_TIMEOUT_MS is read once per process; a missing, zero, negative or non-numeric
    // value gives 5000.
    static const int fromEnvironment = [] {
        const char* env = getenv("NVDS_CALL_TIMEOUT_MS");
        return env && atoi(env) > 0 ? atoi(env) : 5000;
    }();
    return fromEnvironment;
}

// --- objects and their handles ---

struct Object {
    // The kind lets lookup check an object's type before its static_cast.
    enum Kind { kMaster, kService, kIterator, kNotification, kConnection };
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    // Outstanding handle references, 1 for the one handed to the creator; releaseLocked removes
    // the object from gObjects when this reaches 0.
    int refs = 1;
};

struct Master : Object {
    Master() : Object(kMaster) {}
    std::string root;
};

struct Service : Object {
    Service() : Object(kService) {}
    std::string className;
    std::string dir; // <root>/<class>/<entry id>
};

struct Iterator : Object {
    Iterator() : Object(kIterator) {}
    std::deque<NVDSObject> queue; // each entry holds one service reference
    // Set for a matching notification; the port clears it when it goes first.
    Port* port = nullptr;
    NVDSNotificationKind notice = kNVDSServicePublish;
    std::string root, className;
    // Entry ids present at the last scan; rescan compares against this set to tell what came or
    // went.
    std::set<uint32_t> known;
    NVDSServiceCallback callback = nullptr;
    void* refcon = nullptr;
};

struct Interest : Object {
    Interest() : Object(kNotification) {}
    Port* port = nullptr;
    NVDSObject service = 0;
    // The interest socket; tag is its registration with the port's GSource. detach clears both.
    int fd = -1;
    gpointer tag = nullptr;
    NVDSInterestCallback callback = nullptr;
    void* refcon = nullptr;
    void detach();
};

struct Connection : Object {
    Connection() : Object(kConnection) {}
    ~Connection() override
    {
        if (fd >= 0)
            close(fd);
    }
    std::mutex lock; // one call at a time on the socket
    int fd = -1;
    int timeoutMs = 0; // receive time-out the socket has
    bool broken = false; // after a time-out or a lost socket: every call fails
};

// The GSource must come first, since g_source_new allocates sizeof(PortSource) and portCheck and
// portDispatch cast the GSource back to reach port.
struct PortSource {
    GSource base;
    Port* port;
};

} // namespace

// Made and freed by NVDSNotificationPortCreate and NVDSNotificationPortDestroy. Its lists hold
// handles without references.
struct NVDSNotificationPort {
    std::string root;
    GSource* source = nullptr;
    int inotifyFd = -1;
    gpointer inotifyTag = nullptr;
    std::vector<NVDSObject> matchings; // iterators of matching notices
    std::vector<NVDSObject> interests; // interest notifications
};

namespace {

// Guards gObjects, gNextHandle, every port's lists and the fields of the objects in the map.
std::recursive_mutex gLock;
std::map<uint32_t, std::shared_ptr<Object>> gObjects;
// Handles start at kEntryIdLimit, so they never collide with service handles, which are the entry
// ids themselves and stay below that limit (see scanClass).
uint32_t gNextHandle = nvk::kEntryIdLimit;

uint32_t newHandle(std::shared_ptr<Object> object)
{
    uint32_t handle;
    // Handles still in use are skipped. When the counter wraps to 0 it restarts at kEntryIdLimit,
    // so 0 and the entry-id range are never handed out.
    do {
        handle = gNextHandle++;
        if (gNextHandle == 0)
            gNextHandle = nvk::kEntryIdLimit;
    } while (gObjects.count(handle));
    gObjects[handle] = std::move(object);
    return handle;
}

// Registers a new object and hands its handle (with the caller's reference) out.
NVDSStatus handOut(std::shared_ptr<Object> object, NVDSObject* handle)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    *handle = newHandle(std::move(object));
    return kNVDSSuccess;
}

template <class T>
T* lookup(NVDSObject handle, Object::Kind kind)
{
    auto it = gObjects.find(handle);
    // Null for an unknown handle or one of another kind, so a connection handle passed as a
    // service is rejected.
    return it != gObjects.end() && it->second->kind == kind ? static_cast<T*>(it->second.get()) : nullptr;
}

// A reference on the service of that entry id, made or refreshed from what the directory shows.
NVDSObject retainService(uint32_t id, const std::string& root, const std::string& className)
{
    auto it = gObjects.find(id);
    // A known service gains one reference, and its class and folder are rewritten from the
    // caller's root and class.
    if (it != gObjects.end() && it->second->kind == Object::kService) {
        auto* service = static_cast<Service*>(it->second.get());
        ++service->refs;
        service->className = className;
        service->dir = root + "/" + className + "/" + std::to_string(id);
        return id;
    }
    auto service = std::make_shared<Service>();
    service->className = className;
    service->dir = root + "/" + className + "/" + std::to_string(id);
    // Registered under the entry id itself, not through newHandle, with the constructor's single
    // reference.
    gObjects[id] = service;
    return id;
}

void releaseLocked(NVDSObject handle);

void detachMatching(Iterator* it)
{
    if (!it->port)
        return;
    auto& list = it->port->matchings;
    for (size_t i = 0; i < list.size(); ++i) {
        // Iterators do not store their own handle, so each listed handle is resolved and compared
        // by object.
        if (lookup<Iterator>(list[i], Object::kIterator) == it) {
            list.erase(list.begin() + long(i));
            break;
        }
    }
    it->port = nullptr;
}

void Interest::detach()
{
    // The descriptor leaves the GSource before it is closed, so the source never polls a closed
    // descriptor.
    if (port && tag && port->source)
        g_source_remove_unix_fd(port->source, tag);
    tag = nullptr;
    if (fd >= 0)
        close(fd);
    fd = -1;
    if (port) {
        auto& list = port->interests;
        for (size_t i = 0; i < list.size(); ++i) {
            if (lookup<Interest>(list[i], Object::kNotification) == this) {
                list.erase(list.begin() + long(i));
                break;
            }
        }
    }
    // A second call finds fd -1 and tag and port null, and does nothing.
    port = nullptr;
}

void releaseLocked(NVDSObject handle)
{
    auto it = gObjects.find(handle);
    // An unknown handle, or a release that leaves references, does nothing.
    if (it == gObjects.end() || --it->second->refs > 0)
        return;
    // This copy keeps the object alive after erase while its cleanup runs; a call under way that
    // holds it can keep it longer.
    std::shared_ptr<Object> object = it->second;
    gObjects.erase(it);
    if (object->kind == Object::kIterator) {
        auto* iterator = static_cast<Iterator*>(object.get());
        detachMatching(iterator);
        // Each service still queued holds one reference, which is returned here.
        for (NVDSObject service : iterator->queue)
            releaseLocked(service);
        iterator->queue.clear();
    } else if (object->kind == Object::kNotification) {
        static_cast<Interest*>(object.get())->detach();
    } else if (object->kind == Object::kConnection) {
        auto* c = static_cast<Connection*>(object.get());
        shutdown(c->fd, SHUT_RDWR); // wakes a call under way; the descriptor goes with the last user
    }
}

// The entry ids of the services present under <root>/<class>, ascending.
std::vector<uint32_t> scanClass(const std::string& root, const std::string& className)
{
    std::vector<uint32_t> ids;
    DIR* dir = opendir((root + "/" + className).c_str());
    if (!dir)
        return ids;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // Only names starting with 1-9 and of at most 10 characters pass, so "0", "007", "." and
        // ".." are skipped before strtoul.
        if (*name < '1' || *name > '9' || strlen(name) > 10)
            continue; // staging folders, leftovers and anything else that is no entry id
        char* end = nullptr;
        unsigned long id = strtoul(name, &end, 10);
        // A nonzero *end means trailing non-digits, as in "12a"; ids at or past kEntryIdLimit
        // would collide with object handles.
        if (*end || id >= nvk::kEntryIdLimit)
            continue;
        // DT_UNKNOWN is accepted because some file systems leave d_type unset.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)
            continue;
        ids.push_back(uint32_t(id));
    }
    closedir(dir);
    // Sorted, so iterators hand out services lowest id first.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string matchingClass(plist_t matching)
{
    std::string name;
    if (!NVPlistDictGetString(matching, kClassKey, &name))
        return std::string();
    // A class is one folder name of the directory.
    if (name.empty() || name.size() > 255 || name.find('/') != std::string::npos || name[0] == '.')
        return std::string();
    return name;
}

int connectSocket(const std::string& dir, const char* name, NVDSStatus* status)
{
    std::string path = dir + "/" + name;
    int dirFd = -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating null. A longer path is reached as
    // /proc/self/fd/<dirFd>/<name>, which the kernel resolves through the open folder.
    if (path.size() >= sizeof address.sun_path) {
        // Too long for a socket address: reach it through the folder's descriptor.
        dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) {
            *status = kNVDSErrorNotFound;
            return -1;
        }
        path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
    }
    // Copies the terminating null as well.
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *status = kNVDSErrorNoResources;
    } else if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *status = errno == ENOENT || errno == ENOTDIR ? kNVDSErrorNotFound
                  : errno == EMFILE || errno == ENFILE || errno == ENOMEM ? kNVDSErrorNoResources
                                                                            : kNVDSErrorRefused;
        close(fd);
        fd = -1;
    } else {
        *status = kNVDSSuccess;
    }
    if (dirFd >= 0)
        close(dirFd);
    return fd;
}

NVDSStatus fromWire(uint32_t status)
{
    // Any wire status not listed here becomes kNVDSErrorProtocol.
    switch (status) {
    case nvk::kStatusOK: return kNVDSSuccess;
    case nvk::kStatusUnsupported: return kNVDSErrorUnsupported;
    case nvk::kStatusBadArgument: return kNVDSErrorBadArgument;
    case nvk::kStatusBusy: return kNVDSErrorBusy;
    case nvk::kStatusDevice: return kNVDSErrorDevice;
    case nvk::kStatusNotOpen: return kNVDSErrorNotOpen;
    default: return kNVDSErrorProtocol;
    }
}

// The socket's receive time-out, set when it differs from what the socket has.
void applyTimeout(int fd, int* applied)
{
    int ms = callTimeout();
    // *applied holds the last value set on this socket, so setsockopt runs only after
    // NVDSSetCallTimeout changes the time-out; a failed setsockopt leaves it unchanged, so the
    // next call tries again.
    if (ms == *applied)
        return;
    // Example: 2500 ms gives 2 s and 500000 microseconds.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0)
        *applied = ms;
}

// Sends one request and waits for the answer of the expected kind (the socket's receive
// time-out bounds the wait, so the answer costs one blocking receive). The packet goes to
// `answer` (header first); returns its size, or a negative status.
long roundTrip(int fd, uint16_t op, uint32_t arg, const void* body, size_t bodySize, uint16_t replyOp,
               uint8_t* answer, size_t room)
{
    nvk::MessageHeader head{nvk::kMagic, nvk::kVersion, op, arg, uint32_t(bodySize)};
    iovec parts[2] = {{&head, sizeof head}, {const_cast<void*>(body), bodySize}};
    msghdr message{};
    message.msg_iov = parts;
    // Without a body only the header iovec is sent, so a null body is never read.
    message.msg_iovlen = bodySize ? 2 : 1;
    ssize_t sent;
    do
        sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // Any count other than the full packet is an IO error, including a peer that went away;
    // MSG_NOSIGNAL keeps SIGPIPE from the process.
    if (sent != ssize_t(sizeof head + bodySize))
        return -kNVDSErrorIO;
    ssize_t n;
    do
        n = recv(fd, answer, room, MSG_TRUNC);
    while (n < 0 && errno == EINTR);
    // A receive time-out from SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return -kNVDSErrorTimeout;
    // 0 means the peer closed the socket.
    if (n <= 0)
        return -kNVDSErrorIO;
    nvk::MessageHeader reply{};
    if (size_t(n) > room || size_t(n) < sizeof reply)
        return -kNVDSErrorProtocol;
    memcpy(&reply, answer, sizeof reply);
    // The header's size must match the packet exactly, so reply.size bytes of body are known to
    // follow.
    if (reply.magic != nvk::kMagic || reply.version != nvk::kVersion || reply.op != replyOp ||
        reply.size != size_t(n) - sizeof reply)
        return -kNVDSErrorProtocol;
    return long(n);
}

// --- the notification port's source ---

// Queues what came (publish) or went (terminate) since the last look; returns those ids.
std::vector<uint32_t> rescan(Iterator* it)
{
    std::vector<uint32_t> present = scanClass(it->root, it->className);
    std::set<uint32_t> now(present.begin(), present.end());
    std::vector<uint32_t> changed;
    // Example: known {3,5} and present {5,7}: a publish iterator reports 7, a terminate iterator
    // reports 3.
    if (it->notice == kNVDSServicePublish) {
        for (uint32_t id : present)
            if (!it->known.count(id))
                changed.push_back(id);
    } else {
        for (uint32_t id : it->known)
            if (!now.count(id))
                changed.push_back(id);
    }
    // known is replaced in both cases, so each change is reported once.
    it->known = std::move(now);
    for (uint32_t id : changed)
        it->queue.push_back(retainService(id, it->root, it->className));
    return changed;
}

void watchClasses(Port* port)
{
    // The root is watched for class folders appearing, each matched class folder for entries.
    // Adding a watch that already exists only updates it, and a class folder that does not exist
    // yet fails quietly and is added again after the next root event.
    inotify_add_watch(port->inotifyFd, port->root.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
    for (NVDSObject handle : port->matchings) {
        if (auto* it = lookup<Iterator>(handle, Object::kIterator))
            inotify_add_watch(port->inotifyFd, (port->root + "/" + it->className).c_str(),
                              IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
    }
}

// A callback and all it needs, copied under the lock, so it can run once gLock is released.
struct Delivery {
    enum { kMatching, kInterest } kind;
    NVDSObject handle;
    void* refcon;
    NVDSServiceCallback serviceCallback;
    NVDSInterestCallback interestCallback;
    NVDSObject service;
    uint32_t type;
    uint32_t words[kNVDSNoticeWords];
    std::weak_ptr<Object> interest; // a notice goes out only while its registration lives
};

// Takes every notice waiting on the interest's socket, in the order sent; a closed socket
// or a packet that is not one of the protocol ends the registration.
void readNotices(Interest* n, NVDSObject handle, std::vector<Delivery>* deliveries)
{
    for (;;) {
        uint8_t packet[sizeof(nvk::MessageHeader) + nvk::kMaxPayload];
        // Non-blocking, so the loop drains every queued packet and returns on EAGAIN.
        ssize_t size = recv(n->fd, packet, sizeof packet, MSG_DONTWAIT | MSG_TRUNC);
        if (size < 0 && errno == EINTR)
            continue;
        if (size < 0 && errno == EAGAIN)
            return;
        nvk::MessageHeader head{};
        if (size >= ssize_t(sizeof head))
            memcpy(&head, packet, sizeof head);
        // EOF, any error other than EAGAIN, and an oversized packet (length past the buffer,
        // reported through MSG_TRUNC) all end the registration.
        if (size <= 0 || size_t(size) > sizeof packet) { // the service went, or garbage
            n->detach();
            return;
        }
        // A short packet, a wrong kind, a size mismatch or a missing callback drops only that
        // packet; the socket stays registered.
        if (size_t(size) < sizeof head || head.magic != nvk::kMagic || head.op != nvk::kOpNotice ||
            head.size != size_t(size) - sizeof head || !n->callback)
            continue;
        Delivery d{Delivery::kInterest, handle, n->refcon, nullptr, n->callback, n->service, head.arg, {}, {}};
        // Payload beyond kNVDSNoticeWords words is cut off; a shorter payload leaves the remaining
        // words zero.
        memcpy(d.words, packet + sizeof head, std::min<size_t>(head.size, sizeof d.words));
        // A weak_ptr, so a pending delivery does not keep the interest alive.
        d.interest = gObjects[handle];
        deliveries->push_back(d);
    }
}

gboolean portCheck(GSource* source)
{
    Port* port = reinterpret_cast<PortSource*>(source)->port;
    std::lock_guard<std::recursive_mutex> lock(gLock);
    // Ready when inotify or any interest socket has input; portDispatch then checks each one
    // itself.
    if (port->inotifyTag && g_source_query_unix_fd(source, port->inotifyTag))
        return TRUE;
    for (NVDSObject handle : port->interests) {
        auto* n = lookup<Interest>(handle, Object::kNotification);
        if (n && n->tag && g_source_query_unix_fd(source, n->tag))
            return TRUE;
    }
    return FALSE;
}

gboolean portDispatch(GSource* source, GSourceFunc, gpointer)
{
    Port* port = reinterpret_cast<PortSource*>(source)->port;
    // Notices first, then what came and went: a service's notices were all sent before it
    // went, and none can follow its terminate.
    std::vector<Delivery> deliveries, changes;
    {
        std::lock_guard<std::recursive_mutex> lock(gLock);
        std::set<uint32_t> gone; // terminated in this pass
        if (port->inotifyTag && g_source_query_unix_fd(source, port->inotifyTag)) {
            alignas(inotify_event) char events[4096];
            // The events are drained and discarded: a full rescan works out what changed.
            while (read(port->inotifyFd, events, sizeof events) > 0) {
            }
            watchClasses(port); // class folders come and go with the daemon
            // What went is told before what came: a device replugged at once is first gone.
            for (NVDSNotificationKind kind : {kNVDSServiceTerminate, kNVDSServicePublish}) {
                for (NVDSObject handle : port->matchings) {
                    auto* it = lookup<Iterator>(handle, Object::kIterator);
                    if (!it || it->notice != kind)
                        continue;
                    std::vector<uint32_t> changed = rescan(it);
                    if (kind == kNVDSServiceTerminate)
                        gone.insert(changed.begin(), changed.end());
                    if (changed.empty() || !it->callback)
                        continue;
                    // NVDSObjectRelease returns this reference after the callback, so an iterator
                    // released inside its own callback stays alive until then.
                    ++it->refs; // kept alive through its callback
                    changes.push_back(Delivery{Delivery::kMatching, handle, it->refcon, it->callback, nullptr, 0, 0, {}, {}});
                }
            }
        }
        // Loops over a copy because detach edits port->interests.
        std::vector<NVDSObject> interests = port->interests;
        for (NVDSObject handle : interests) {
            auto* n = lookup<Interest>(handle, Object::kNotification);
            if (!n || !n->tag)
                continue;
            // A service that went has told all it had to tell: its registration ends with it.
            bool ended = gone.count(n->service) != 0;
            // An interest whose service went is read even without input, so its last notices still
            // go out before detach.
            if (ended || g_source_query_unix_fd(source, n->tag))
                readNotices(n, handle, &deliveries);
            if (ended)
                n->detach();
        }
    }
    deliveries.insert(deliveries.end(), changes.begin(), changes.end());
    // gLock is not held here, so callbacks can call back into this library.
    for (Delivery& d : deliveries) {
        if (d.kind == Delivery::kMatching) {
            d.serviceCallback(d.refcon, d.handle);
            NVDSObjectRelease(d.handle);
            continue;
        }
        // An earlier callback of this pass may have released the registration, and with it
        // what the refcon points to.
        bool live;
        {
            std::lock_guard<std::recursive_mutex> lock(gLock);
            auto it = gObjects.find(d.handle);
            // Comparing with the captured object also rejects a handle that was freed and then
            // given to a new object.
            live = it != gObjects.end() && it->second == d.interest.lock();
        }
        if (live)
            d.interestCallback(d.refcon, d.service, d.type, d.words);
    }
    return G_SOURCE_CONTINUE;
}

// Only check and dispatch are set: the descriptors are polled through g_source_add_unix_fd, so no
// prepare step is needed.
GSourceFuncs gPortFuncs = {nullptr, portCheck, portDispatch, nullptr, nullptr, nullptr};

} // namespace

// --- public interface ---

const char* NVDSRootPath()
{
    // thread_local, so the returned pointer stays valid until the same thread calls again.
    static thread_local std::string root;
    root = nvk::clientRootPath();
    return root.c_str();
}

NVDSStatus NVDSGetMasterPort(NVDSObject* master)
{
    if (!master)
        return kNVDSErrorBadArgument;
    *master = 0;
    std::string root = nvk::clientRootPath();
    if (root.empty() || root[0] != '/')
        return kNVDSErrorNoRoot;
    // The root may be made before the daemon runs, so that its services are seen when it comes.
    for (size_t slash = root.find('/', 1);; slash = root.find('/', slash + 1)) {
        mkdir(root.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos)
            break;
    }
    struct stat st{};
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return kNVDSErrorNoRoot;
    // A root chosen here rather than named by $NVKERNEL_ROOT is used only when no other
    // user can have put what serves it there.
    const char* named = getenv("NVKERNEL_ROOT");
    if (!(named && *named) && !nvk::rootTrusted(root)) {
        // The warning is printed once per process.
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            fprintf(stderr, "nvdevservices: not using %s: it is not this user's (or root's) alone\n", root.c_str());
        return kNVDSErrorNoRoot;
    }
    auto object = std::make_shared<Master>();
    object->root = root;
    return handOut(object, master);
}

void NVDSObjectRetain(NVDSObject object)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    auto it = gObjects.find(object);
    if (it != gObjects.end())
        ++it->second->refs;
}

void NVDSObjectRelease(NVDSObject object)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    releaseLocked(object);
}

plist_t NVDSServiceMatching(const char* className)
{
    if (!className || !*className)
        return nullptr;
    plist_t dict = plist_new_dict();
    // The caller frees the dict; matchingClass reads back only the class key.
    plist_dict_set_item(dict, kClassKey, plist_new_string(className));
    return dict;
}

NVDSStatus NVDSGetMatchingServices(NVDSObject master, plist_t matching, NVDSObject* iterator)
{
    if (!iterator)
        return kNVDSErrorBadArgument;
    *iterator = 0;
    std::string className = matchingClass(matching);
    std::lock_guard<std::recursive_mutex> lock(gLock);
    auto* m = lookup<Master>(master, Object::kMaster);
    if (!m || className.empty())
        return kNVDSErrorBadArgument;
    auto it = std::make_shared<Iterator>();
    // One reference per queued service; the iterator's release returns any that were not taken.
    for (uint32_t id : scanClass(m->root, className))
        it->queue.push_back(retainService(id, m->root, className));
    *iterator = newHandle(it);
    return kNVDSSuccess;
}

NVDSObject NVDSIteratorNext(NVDSObject iterator)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    auto* it = lookup<Iterator>(iterator, Object::kIterator);
    if (!it || it->queue.empty())
        return 0;
    // The service's reference passes to the caller, who releases it; 0 means none are left or the
    // handle is bad.
    NVDSObject service = it->queue.front();
    it->queue.pop_front();
    return service;
}

NVDSNotificationPortRef NVDSNotificationPortCreate(NVDSObject master)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    auto* m = lookup<Master>(master, Object::kMaster);
    if (!m)
        return nullptr;
    // Non-blocking, so portDispatch's read loop ends once the queue is drained.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto* port = new NVDSNotificationPort;
    port->root = m->root;
    port->inotifyFd = fd;
    port->source = g_source_new(&gPortFuncs, sizeof(PortSource));
    reinterpret_cast<PortSource*>(port->source)->port = port;
    g_source_set_name(port->source, "nvdevservices notices");
    port->inotifyTag = g_source_add_unix_fd(port->source, fd, G_IO_IN);
    return port;
}

NVRunLoopSourceRef NVDSNotificationPortGetRunLoopSource(NVDSNotificationPortRef port)
{
    return port ? port->source : nullptr;
}

void NVDSNotificationPortDestroy(NVDSNotificationPortRef port)
{
    if (!port)
        return;
    std::lock_guard<std::recursive_mutex> lock(gLock);
    // Iterator and interest handles stay valid for the caller; only their tie to this port is cut,
    // looping over copies because detach edits the lists.
    for (NVDSObject handle : std::vector<NVDSObject>(port->matchings))
        if (auto* it = lookup<Iterator>(handle, Object::kIterator))
            it->port = nullptr;
    port->matchings.clear();
    for (NVDSObject handle : std::vector<NVDSObject>(port->interests))
        if (auto* n = lookup<Interest>(handle, Object::kNotification))
            n->detach();
    port->interests.clear();
    // Destroy removes the source from its context; unref drops the reference from g_source_new.
    g_source_destroy(port->source);
    g_source_unref(port->source);
    close(port->inotifyFd);
    delete port;
}

NVDSStatus NVDSAddMatchingNotification(NVDSNotificationPortRef port, NVDSNotificationKind kind, plist_t matching,
                                       NVDSServiceCallback callback, void* refcon, NVDSObject* iterator)
{
    if (!iterator)
        return kNVDSErrorBadArgument;
    *iterator = 0;
    std::string className = matchingClass(matching);
    if (!port || className.empty() || (kind != kNVDSServicePublish && kind != kNVDSServiceTerminate))
        return kNVDSErrorBadArgument;
    std::lock_guard<std::recursive_mutex> lock(gLock);
    auto it = std::make_shared<Iterator>();
    it->port = port;
    it->notice = kind;
    it->root = port->root;
    it->className = className;
    it->callback = callback;
    it->refcon = refcon;
    uint32_t handle = newHandle(it);
    port->matchings.push_back(handle);
    // The port's list holds the handle without a reference.
    watchClasses(port); // before the scan, so nothing falls between the two
    std::vector<uint32_t> present = scanClass(port->root, className);
    // Terminate notices count from what is present now; a publish iterator also queues the present
    // services at once, for NVDSIteratorNext.
    it->known.insert(present.begin(), present.end());
    if (kind == kNVDSServicePublish)
        for (uint32_t id : present)
            it->queue.push_back(retainService(id, port->root, className));
    *iterator = handle;
    return kNVDSSuccess;
}

NVDSStatus NVDSAddInterestNotification(NVDSNotificationPortRef port, NVDSObject service,
                                       NVDSInterestCallback callback, void* refcon, NVDSObject* notification)
{
    if (!notification)
        return kNVDSErrorBadArgument;
    *notification = 0;
    std::string dir;
    {
        std::lock_guard<std::recursive_mutex> lock(gLock);
        auto* s = lookup<Service>(service, Object::kService);
        if (!port || !s)
            return kNVDSErrorBadArgument;
        // The folder is copied under the lock, and the connect below runs without it.
        dir = s->dir;
    }
    NVDSStatus status = kNVDSSuccess;
    int fd = connectSocket(dir, nvk::kInterestSocket, &status);
    if (fd < 0)
        return status;
    std::lock_guard<std::recursive_mutex> lock(gLock);
    auto n = std::make_shared<Interest>();
    n->port = port;
    // Stored without a reference; portDispatch matches it against terminated entry ids.
    n->service = service;
    n->fd = fd;
    n->callback = callback;
    n->refcon = refcon;
    // HUP and ERR also wake the port, so readNotices sees the end of a service that went away.
    n->tag = g_source_add_unix_fd(port->source, fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    *notification = newHandle(n);
    port->interests.push_back(*notification);
    return kNVDSSuccess;
}

// The folder of a service handle, copied out under the lock; false for an unknown handle.
static bool serviceFolder(NVDSObject service, std::string* dir)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    auto* s = lookup<Service>(service, Object::kService);
    if (!s)
        return false;
    *dir = s->dir;
    return true;
}

NVDSStatus NVDSServiceCopyProperties(NVDSObject service, plist_t* properties)
{
    if (!properties)
        return kNVDSErrorBadArgument;
    *properties = nullptr;
    std::string dir;
    if (!serviceFolder(service, &dir))
        return kNVDSErrorBadArgument;
    struct stat st{};
    // A vanished folder gives NotFound; a properties file that is unreadable or not a dict gives
    // Protocol.
    if (stat(dir.c_str(), &st) != 0)
        return kNVDSErrorNotFound;
    plist_t dict = NVPlistReadFile((dir + "/" + nvk::kPropertiesFile).c_str());
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) {
        if (dict)
            plist_free(dict);
        return kNVDSErrorProtocol;
    }
    *properties = dict;
    return kNVDSSuccess;
}

const char* NVDSServiceGetClass(NVDSObject service)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    auto* s = lookup<Service>(service, Object::kService);
    // Points into the service object; it is valid only while that service is referenced and until
    // retainService rewrites its class.
    return s ? s->className.c_str() : nullptr;
}

NVDSStatus NVDSServiceOpen(NVDSObject service, uint32_t type, NVDSObject* connection)
{
    if (!connection)
        return kNVDSErrorBadArgument;
    *connection = 0;
    std::string dir;
    if (!serviceFolder(service, &dir))
        return kNVDSErrorBadArgument;
    NVDSStatus status = kNVDSSuccess;
    int fd = connectSocket(dir, nvk::kUserClientSocket, &status);
    if (fd < 0)
        return status;
    // Starts at 0, so applyTimeout always sets the time-out on a fresh socket, because callTimeout
    // never returns 0.
    int timeoutMs = 0;
    applyTimeout(fd, &timeoutMs);
    // Room for the header and a small body; a larger reply becomes a protocol error through
    // MSG_TRUNC.
    uint8_t answer[sizeof(nvk::MessageHeader) + 16];
    long n = roundTrip(fd, nvk::kOpOpen, type, nullptr, 0, nvk::kOpOpenReply, answer, sizeof answer);
    nvk::MessageHeader reply{};
    if (n > 0)
        memcpy(&reply, answer, sizeof reply);
    // A transport failure keeps its own status; otherwise the status in reply.arg decides.
    status = n < 0 ? NVDSStatus(-n) : fromWire(reply.arg);
    if (status != kNVDSSuccess) {
        close(fd);
        return status;
    }
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    c->timeoutMs = timeoutMs;
    return handOut(c, connection);
}

NVDSStatus NVDSServiceClose(NVDSObject connection)
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    auto it = gObjects.find(connection);
    if (it == gObjects.end() || it->second->kind != Object::kConnection)
        return kNVDSErrorBadArgument;
    // Forcing the count to 1 makes close end the connection whatever retains are outstanding.
    it->second->refs = 1;
    releaseLocked(connection);
    return kNVDSSuccess;
}

NVDSStatus NVDSConnectCallStructMethod(NVDSObject connection, uint32_t selector, const void* input, size_t inputSize,
                                       void* output, size_t* outputSize)
{
    // The caller's room is read before *outputSize is zeroed for the failure paths.
    size_t room = outputSize ? *outputSize : 0;
    if (outputSize)
        *outputSize = 0;
    std::shared_ptr<Object> object;
    {
        std::lock_guard<std::recursive_mutex> lock(gLock);
        auto it = gObjects.find(connection);
        if (it == gObjects.end() || it->second->kind != Object::kConnection)
            return kNVDSErrorNotOpen;
        object = it->second; // the call keeps the socket even if another thread closes it
    }
    if ((!input && inputSize) || inputSize > nvk::kMaxPayload || (!output && room))
        return kNVDSErrorBadArgument;
    auto* c = static_cast<Connection*>(object.get());
    // The per-connection lock serialises calls without holding gLock, so a slow call does not
    // block work on other handles.
    std::lock_guard<std::mutex> callLock(c->lock);
    if (c->broken)
        return kNVDSErrorIO;
    applyTimeout(c->fd, &c->timeoutMs);
    uint8_t answer[sizeof(nvk::MessageHeader) + nvk::kMaxPayload + 1];
    long n = roundTrip(c->fd, nvk::kOpCall, selector, input, inputSize, nvk::kOpCallReply, answer, sizeof answer);
    if (n < 0) {
        c->broken = true; // a late answer would be taken for the next call's
        return NVDSStatus(-n);
    }
    nvk::MessageHeader reply{};
    memcpy(&reply, answer, sizeof reply);
    NVDSStatus status = fromWire(reply.arg);
    if (status != kNVDSSuccess)
        return status;
    // Reply bytes past the caller's room are dropped without error: a 40-byte reply into room 32
    // copies 32, and *outputSize reports 32.
    size_t length = std::min<size_t>(reply.size, room);
    if (length)
        memcpy(output, answer + sizeof reply, length);
    if (outputSize)
        *outputSize = length;
    return kNVDSSuccess;
}

void NVDSSetCallTimeout(int milliseconds)
{
    // Zero or negative restores the environment's value or 5000 ms; open connections take the new
    // value at their next call through applyTimeout.
    gCallTimeoutMs.store(milliseconds > 0 ? milliseconds : -1);
}
