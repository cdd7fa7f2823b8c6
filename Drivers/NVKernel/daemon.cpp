#include "daemon.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "nvk_bytes.h"
#include "nvplist.h"
#include "peer_access.h"
#include "root_folder.h"

namespace nvk {

namespace {

// The longest packet either socket takes: a header and the largest payload, or a control
// line of as many bytes. A longer one is refused unread.
constexpr size_t kPacketLimit = sizeof(MessageHeader) + kMaxPayload;

constexpr gid_t kNoGroup = gid_t(-1);

constexpr unsigned kPublishRetryMs = 500;
// Descriptors no client connection may take: the control socket's connections, publishing
// (sockets, files), libusb's own, the standard ones.
constexpr size_t kReservedFds = 64; // a service that could not be made is tried again

// What the daemon makes gets, under each rule of who may use the units: the owner's alone;
// the owner's and the group's; or, for units checked against their device node on every
// connection, every local user's (the check keeps the rest out).
struct Modes {
    mode_t alone, grouped, open;
};
constexpr Modes kModes[] = {
    {0700, 0750, 0755}, // kFolder: the root, class and service folders
    {0600, 0640, 0644}, // kProperties
    {0600, 0660, 0666}, // kSocket: user-client and interest
};

// Gives `path` its access and, with the group, that group.
bool grant(const std::string& path, const Access& access)
{
    if (access.group != kNoGroup && chown(path.c_str(), uid_t(-1), access.group) != 0)
        return false;
    return chmod(path.c_str(), access.mode) == 0;
}

// The socket file is made under the daemon's umask of 077 and opened up (to `access`)
// before it listens, so that no one else can ever connect beforehand.
int listenAt(const std::string& path, const Access& access)
{
    sockaddr_un address;
    if (!nvk::socketAddress(path, address))
        return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !grant(path, access) ||
        listen(fd, 128) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool connectsTo(const std::string& path)
{
    sockaddr_un address;
    if (!nvk::socketAddress(path, address))
        return false;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// A descriptor watch on the default context. It may recurse, so that GLib leaves it in the
// poll set while it is dispatched: a blocked source is taken out of the poll set and put
// back around every dispatch, and each of those writes the loop's wakeup descriptor, which
// costs every call a second pass through the loop. No callback here iterates the loop.
unsigned watchFd(int fd, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data)
{
    GSource* source = g_unix_fd_source_new(fd, condition);
    g_source_set_callback(source, G_SOURCE_FUNC(callback), data, nullptr);
    g_source_set_can_recurse(source, TRUE);
    unsigned id = g_source_attach(source, nullptr);
    g_source_unref(source);
    return id;
}

bool sendPacket(int fd, const void* head, size_t headSize, const void* body, size_t bodySize)
{
    iovec parts[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(body), bodySize}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = bodySize ? 2 : 1;
    ssize_t n = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == ssize_t(headSize + bodySize);
}

MessageHeader header(uint16_t op, uint32_t arg, uint32_t size)
{
    return MessageHeader{kMagic, kVersion, op, arg, size};
}

// A descriptor kept free so that a flood of connections at the descriptor limit can still
// be accepted and shut, instead of spinning on a listening socket that stays readable.
int gReserveFd = -1;

std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            ++i;
        size_t start = i;
        while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

} // namespace

struct Daemon::Connection {
    enum Kind { kUser, kInterest, kControl };
    Daemon* daemon;
    Kind kind;
    int fd;
    int device; // service's device number (user and interest connections)
    uid_t uid;  // the client's user (user and interest connections)
    unsigned watch = 0;
    bool opened = false;
    bool stalled = false;
    CallId later = 0; // a call the backend answers later; nothing more is read until then
};

struct Listener {
    Daemon* daemon;
    Daemon::Connection::Kind kind;
    int device;
};

struct Daemon::Service {
    uint32_t id = 0;
    int device = 0;
    std::string dir;  // relative to the root: <class>/<id>
    std::string node; // the unit's device node, when the backend's units have one
    int userFd = -1, interestFd = -1;
    unsigned userWatch = 0, interestWatch = 0;
    Listener userListener{}, interestListener{};
    std::set<Connection*> connections;
    Connection* holder = nullptr; // the connection whose code 33 took the unit
};

struct RetryKey {
    Daemon* daemon;
    int unit;
};

struct Daemon::Timer {
    Daemon* daemon;
    std::function<void()> action;
    unsigned id = 0;
};

// The callbacks of the main loop, with access to the daemon's insides.
struct DaemonIO {
    static gboolean accept(gint fd, GIOCondition, gpointer data);
    static gboolean readable(gint fd, GIOCondition condition, gpointer data);
    static gboolean timer(gpointer data);
    static gboolean signal(gpointer data);
    static gboolean retryPublish(gpointer data);
    static void userMessage(Daemon::Connection* c, const uint8_t* packet, size_t size);
};

Daemon::Daemon(std::string root, std::unique_ptr<Backend> backend, std::string group)
    : mRoot(std::move(root)), mGroupName(std::move(group)), mBackend(std::move(backend))
{
}

Daemon::~Daemon()
{
    shutdown();
    if (mLoop)
        g_main_loop_unref(mLoop);
}

bool Daemon::start()
{
    if (!mGroupName.empty()) {
        const group* g = getgrnam(mGroupName.c_str());
        if (!g) {
            fprintf(stderr, "nvkerneld: no group %s\n", mGroupName.c_str());
            return false;
        }
        mGroup = g->gr_gid;
    }
    for (size_t slash = mRoot.find('/', 1); ; slash = mRoot.find('/', slash + 1)) {
        std::string dir = mRoot.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "nvkerneld: cannot make %s: %s\n", dir.c_str(), strerror(errno));
            return false;
        }
        if (slash == std::string::npos)
            break;
    }
    // From here on everything is made owner-only and opened up, where the group may have
    // it, before it can be reached.
    umask(077);
    std::string control = mRoot + "/" + kControlSocket;
    if (connectsTo(control)) {
        fprintf(stderr, "nvkerneld: another nvkerneld serves %s\n", mRoot.c_str());
        return false;
    }
    // The root is this daemon's own: another user's folder (or a link to one) is refused,
    // and so is one that holds anything a daemon did not leave there: nothing in it is
    // deleted or opened up then.
    int rootFd = open(mRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat rootStat{};
    bool ours = rootFd >= 0 && fstat(rootFd, &rootStat) == 0 && rootStat.st_uid == geteuid();
    bool entered = ours && fchdir(rootFd) == 0;
    std::string foreign;
    bool clean = entered && onlyDaemonMade(".", &foreign);
    Access rootAccess = accessOf(kFolder);
    bool granted = clean && (rootAccess.group == kNoGroup || fchown(rootFd, uid_t(-1), rootAccess.group) == 0) &&
                   fchmod(rootFd, rootAccess.mode) == 0;
    int error = errno;
    if (rootFd >= 0)
        close(rootFd);
    if (!granted) {
        if (rootFd >= 0 && !ours)
            fprintf(stderr, "nvkerneld: %s is not a folder of this user\n", mRoot.c_str());
        else if (entered && !clean)
            fprintf(stderr,
                    "nvkerneld: %s holds %s, which nvkerneld did not make; nothing was deleted: give the daemon "
                    "an empty folder or one of its own\n",
                    mRoot.c_str(), foreign.c_str());
        else
            fprintf(stderr, "nvkerneld: cannot take %s: %s\n", mRoot.c_str(), strerror(error));
        return false;
    }
    // Stale services and sockets of a daemon that did not exit cleanly.
    if (DIR* dir = opendir(".")) {
        while (dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                removeTree(entry->d_name);
        }
        closedir(dir);
    }
    struct rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        mFdLimit = size_t(limit.rlim_cur);
    if (gReserveFd < 0)
        gReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    mControlFd = listenAt(kControlSocket, Access{0600, kNoGroup}); // the owner's (and root's) alone
    if (mControlFd < 0) {
        fprintf(stderr, "nvkerneld: cannot open the control socket in %s: %s\n", mRoot.c_str(), strerror(errno));
        return false;
    }
    mControlListener.reset(new Listener{this, Connection::kControl, 0});
    mControlWatch = watchFd(mControlFd, G_IO_IN, DaemonIO::accept, mControlListener.get());
    mLoop = g_main_loop_new(nullptr, FALSE);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        mSignalWatches.push_back(g_unix_signal_add(sig, DaemonIO::signal, this));
    ::signal(SIGPIPE, SIG_IGN);
    mBackendStarted = mBackend->start(*this);
    return mBackendStarted;
}

void Daemon::run()
{
    if (mLoop)
        g_main_loop_run(mLoop);
}

void Daemon::shutdown()
{
    if (mShutDown || mControlFd < 0)
        return;
    mShutDown = true;
    if (mBackendStarted)
        mBackend->stop();
    while (!mPending.empty())
        dropPending(mPending.begin()->first);
    while (!mServices.empty())
        unpublish(mServices.begin()->first);
    while (!mConnections.empty())
        closeConnection(*mConnections.begin());
    for (Timer* t : mTimers) {
        g_source_remove(t->id);
        delete t;
    }
    mTimers.clear();
    for (unsigned watch : mSignalWatches)
        g_source_remove(watch);
    mSignalWatches.clear();
    g_source_remove(mControlWatch);
    close(mControlFd);
    unlink(kControlSocket);
    for (const std::string& cls : mClasses)
        removeTree(cls);
}

bool Daemon::publish(int unit, const char* serviceClass, plist_t properties)
{
    if (mNextEntryId >= kEntryIdLimit || mServices.count(unit) || mPending.count(unit) || mShutDown)
        return false;
    bool known = false;
    for (const char* cls : kServiceClasses)
        known = known || strcmp(cls, serviceClass) == 0;
    if (!known)
        return false;
    Pending pending{mNextEntryId++, serviceClass, plist_copy(properties), 0};
    std::string why;
    if (publishNow(unit, pending, &why)) {
        plist_free(pending.properties);
        return true;
    }
    // Short of descriptors or space for now: the unit is served as soon as it can be.
    fprintf(stderr, "nvkerneld: unit %d: cannot publish its service yet (%s); trying again\n", unit, why.c_str());
    pending.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kPublishRetryMs, DaemonIO::retryPublish,
                                       new RetryKey{this, unit}, [](gpointer key) { delete static_cast<RetryKey*>(key); });
    mPending[unit] = pending;
    return true;
}

bool Daemon::retryPublish(int unit)
{
    auto it = mPending.find(unit);
    if (it == mPending.end())
        return false;
    std::string why;
    if (!publishNow(unit, it->second, &why))
        return true;
    fprintf(stderr, "nvkerneld: unit %d: published\n", unit);
    plist_free(it->second.properties);
    mPending.erase(it);
    return false;
}

void Daemon::dropPending(int unit)
{
    auto it = mPending.find(unit);
    if (it == mPending.end())
        return;
    g_source_remove(it->second.timer);
    plist_free(it->second.properties);
    mPending.erase(it);
}

bool Daemon::publishNow(int unit, const Pending& pending, std::string* why)
{
    const std::string& cls = pending.serviceClass;
    if (mkdir(cls.c_str(), 0700) == 0 ? !grant(cls, accessOf(kFolder)) : errno != EEXIST) {
        *why = cls + ": " + strerror(errno);
        return false;
    }
    mClasses.insert(cls);
    auto service = std::make_unique<Service>();
    service->id = pending.id;
    service->device = unit;
    service->dir = cls + "/" + std::to_string(service->id);
    if (mBackend->unitsHaveNodes())
        service->node = mBackend->deviceNode(unit);
    std::string staging = cls + "/.new-" + std::to_string(service->id);
    if (mkdir(staging.c_str(), 0700) != 0) {
        *why = staging + ": " + strerror(errno);
        return false; // not ours to clear
    }
    bool ok = writeProperties(staging, pending.properties);
    if (ok) {
        service->userFd = listenAt(staging + "/" + kUserClientSocket, accessOf(kSocket));
        service->interestFd = listenAt(staging + "/" + kInterestSocket, accessOf(kSocket));
        ok = service->userFd >= 0 && service->interestFd >= 0 && grant(staging, accessOf(kFolder));
    }
    // The service appears whole, by one rename, or not at all.
    if (ok)
        ok = rename(staging.c_str(), service->dir.c_str()) == 0;
    if (!ok) {
        *why = strerror(errno);
        if (service->userFd >= 0)
            close(service->userFd);
        if (service->interestFd >= 0)
            close(service->interestFd);
        removeTree(staging);
        return false;
    }
    service->userListener = Listener{this, Connection::kUser, unit};
    service->interestListener = Listener{this, Connection::kInterest, unit};
    service->userWatch = watchFd(service->userFd, G_IO_IN, DaemonIO::accept, &service->userListener);
    service->interestWatch = watchFd(service->interestFd, G_IO_IN, DaemonIO::accept, &service->interestListener);
    mServices[unit] = std::move(service);
    return true;
}

void Daemon::unpublish(int deviceNumber)
{
    dropPending(deviceNumber);
    auto it = mServices.find(deviceNumber);
    if (it == mServices.end())
        return;
    std::unique_ptr<Service> service = std::move(it->second);
    mServices.erase(it);
    std::string cls = service->dir.substr(0, service->dir.find('/'));
    std::string gone = cls + "/.gone-" + std::to_string(service->id);
    // Taken away by one rename first: that is the terminate notice.
    if (rename(service->dir.c_str(), gone.c_str()) != 0)
        gone = service->dir;
    // The service is out of mServices already, so its connections are taken off here.
    while (!service->connections.empty()) {
        Connection* c = *service->connections.begin();
        service->connections.erase(service->connections.begin());
        closeConnection(c);
    }
    g_source_remove(service->userWatch);
    g_source_remove(service->interestWatch);
    close(service->userFd);
    close(service->interestFd);
    removeTree(gone);
}

Access Daemon::accessOf(Made what) const
{
    const Modes& modes = kModes[what];
    if (mBackend->unitsHaveNodes())
        return Access{modes.open, kNoGroup};
    return mGroup == kNoGroup ? Access{modes.alone, kNoGroup} : Access{modes.grouped, mGroup};
}

uint32_t Daemon::entryId(int unit) const
{
    auto it = mServices.find(unit);
    return it == mServices.end() ? 0 : it->second->id;
}

void Daemon::republish(int unit, plist_t properties)
{
    auto pending = mPending.find(unit);
    if (pending != mPending.end()) {
        plist_free(pending->second.properties);
        pending->second.properties = plist_copy(properties);
    }
    auto it = mServices.find(unit);
    if (it != mServices.end())
        writeProperties(it->second->dir, properties);
}

// Replaced whole, with its final access, so that a reader never finds it missing or closed.
bool Daemon::writeProperties(const std::string& dir, plist_t properties)
{
    std::string path = dir + "/" + kPropertiesFile;
    std::string fresh = dir + "/.new-" + kPropertiesFile;
    bool ok = NVPlistWriteFileAtomic(fresh.c_str(), properties) && grant(fresh, accessOf(kProperties)) &&
              rename(fresh.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(fresh.c_str());
    return ok;
}

bool Daemon::notice(int unit, uint32_t type, const std::vector<uint32_t>& words)
{
    auto it = mServices.find(unit);
    if (it == mServices.end())
        return false;
    MessageHeader head = header(kOpNotice, type, uint32_t(words.size() * 4));
    std::vector<Connection*> listeners;
    for (Connection* c : it->second->connections)
        if (c->kind == Connection::kInterest)
            listeners.push_back(c);
    for (Connection* c : listeners)
        if (!sendPacket(c->fd, &head, sizeof head, words.data(), words.size() * 4))
            closeConnection(c);
    return true;
}

void Daemon::after(int milliseconds, std::function<void()> action)
{
    if (mShutDown)
        return;
    Timer* t = new Timer{this, std::move(action), 0};
    t->id = g_timeout_add(guint(milliseconds < 0 ? 0 : milliseconds), DaemonIO::timer, t);
    mTimers.insert(t);
}

// Whatever one client user does, the daemon keeps descriptors for its control socket and for
// publishing, and every unit stays reachable to the others: one user may hold a quarter of
// what the daemon may, one unit half of it.
size_t Daemon::userCap() const { return std::clamp(mFdLimit / 4, size_t(8), size_t(512)); }
size_t Daemon::unitCap() const { return std::clamp(mFdLimit / 2, size_t(16), size_t(1024)); }

size_t Daemon::heldBy(uid_t uid) const
{
    auto it = mPerUser.find(uid);
    return it == mPerUser.end() ? 0 : size_t(it->second);
}

bool Daemon::admits(int fd, int unit, const char* socketName, uid_t* uid)
{
    auto it = mServices.find(unit);
    Peer peer;
    std::string why;
    bool ok = false;
    bool quiet = false; // a refusal already told, until things change
    if (!peerOf(fd, &peer)) {
        why = "the connection carries no credentials";
    } else if (it == mServices.end()) {
        why = "the unit is gone";
    } else if (mConnections.size() + 2 * mServices.size() + kReservedFds >= mFdLimit) {
        why = "the daemon holds all the connections its " + std::to_string(mFdLimit) + " descriptors allow";
        quiet = mToldFull;
        mToldFull = true;
    } else if (heldBy(peer.uid) >= userCap()) {
        why = "they hold " + std::to_string(userCap()) + " connections, the most one user may";
        quiet = !mToldUsers.insert(peer.uid).second;
    } else if (it->second->connections.size() >= unitCap()) {
        why = "the unit has " + std::to_string(unitCap()) + " connections, the most one unit may";
        quiet = !mToldUnits.insert(unit).second;
    } else if (!mBackend->unitsHaveNodes()) {
        ok = true; // the files' access has decided already
    } else if (it->second->node.empty()) {
        why = "the unit has no device node";
    } else {
        ok = mayOpenNode(it->second->node, peer, &why);
    }
    if (!ok && !quiet)
        fprintf(stderr, "nvkerneld: unit %d: refused %s to %s: %s\n", unit, socketName, describePeer(peer).c_str(),
                why.c_str());
    *uid = peer.uid;
    return ok;
}

void Daemon::closeConnection(Connection* c)
{
    if (!mConnections.erase(c))
        return;
    if (c->kind != Connection::kControl && --mPerUser[c->uid] <= 0)
        mPerUser.erase(c->uid);
    mToldFull = false; // room again: the next refusal is told
    mToldUsers.erase(c->uid);
    mToldUnits.erase(c->device);
    auto it = mServices.find(c->device);
    bool held = false;
    if (c->kind != Connection::kControl && it != mServices.end()) {
        it->second->connections.erase(c);
        held = it->second->holder == c;
        if (held)
            it->second->holder = nullptr;
    }
    int unit = c->device;
    if (c->later)
        mLater.erase(c->later);
    if (c->watch)
        g_source_remove(c->watch);
    close(c->fd);
    delete c;
    // A unit taken for an update is given back when the connection that took it goes.
    if (held)
        mBackend->release(unit);
}

gboolean DaemonIO::retryPublish(gpointer data)
{
    auto* key = static_cast<RetryKey*>(data);
    return key->daemon->retryPublish(key->unit) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean DaemonIO::signal(gpointer data)
{
    Daemon* d = static_cast<Daemon*>(data);
    g_main_loop_quit(d->mLoop);
    return G_SOURCE_CONTINUE;
}

gboolean DaemonIO::accept(gint fd, GIOCondition, gpointer data)
{
    Listener* l = static_cast<Listener*>(data);
    Daemon* d = l->daemon;
    int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
        if ((errno == EMFILE || errno == ENFILE) && gReserveFd >= 0) {
            close(gReserveFd);
            int victim = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (victim >= 0)
                close(victim);
            gReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        return G_SOURCE_CONTINUE;
    }
    uid_t uid = geteuid();
    if (l->kind != Daemon::Connection::kControl &&
        !d->admits(c, l->device, l->kind == Daemon::Connection::kUser ? kUserClientSocket : kInterestSocket, &uid)) {
        close(c);
        return G_SOURCE_CONTINUE;
    }
    auto* connection = new Daemon::Connection{d, l->kind, c, l->device, uid};
    if (l->kind != Daemon::Connection::kControl)
        ++d->mPerUser[uid];
    connection->watch = watchFd(c, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), readable, connection);
    d->mConnections.insert(connection);
    if (l->kind != Daemon::Connection::kControl) {
        auto it = d->mServices.find(l->device);
        if (it != d->mServices.end())
            it->second->connections.insert(connection);
    }
    return G_SOURCE_CONTINUE;
}

gboolean DaemonIO::readable(gint fd, GIOCondition condition, gpointer data)
{
    auto* c = static_cast<Daemon::Connection*>(data);
    Daemon* d = c->daemon;
    uint8_t packet[kPacketLimit];
    ssize_t n = 0;
    if (condition & G_IO_IN)
        n = recv(fd, packet, sizeof packet, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return G_SOURCE_CONTINUE;
    if (n <= 0) { // end of stream, error or hang-up without data
        d->closeConnection(c);
        return G_SOURCE_REMOVE;
    }
    size_t size = size_t(n); // its length on the wire, which may be more than the buffer holds
    switch (c->kind) {
    case Daemon::Connection::kInterest:
        break; // interest clients only listen
    case Daemon::Connection::kControl: {
        std::string reply = size > sizeof packet
                                ? std::string("error command too long")
                                : d->control(std::string(reinterpret_cast<char*>(packet), size));
        if (d->mConnections.count(c) && !sendPacket(c->fd, reply.data(), reply.size(), nullptr, 0))
            d->closeConnection(c);
        break;
    }
    case Daemon::Connection::kUser:
        userMessage(c, packet, size);
        break;
    }
    return G_SOURCE_CONTINUE;
}

void DaemonIO::userMessage(Daemon::Connection* c, const uint8_t* packet, size_t size)
{
    Daemon* d = c->daemon;
    MessageHeader h{};
    if (size >= sizeof h)
        memcpy(&h, packet, sizeof h);
    // Anything that is not a message of this protocol costs the sender its connection.
    if (size < sizeof h || h.magic != kMagic || h.version != kVersion) {
        d->closeConnection(c);
        return;
    }
    if (c->stalled)
        return;
    auto reply = [&](uint16_t op, uint32_t status, const void* body, size_t bodySize) {
        MessageHeader head = header(op, status, uint32_t(bodySize));
        if (!sendPacket(c->fd, &head, sizeof head, body, bodySize))
            d->closeConnection(c);
    };
    size_t payload = size - sizeof h;
    if (size > kPacketLimit || h.size != payload) {
        reply(h.op == kOpOpen ? kOpOpenReply : kOpCallReply, kStatusBadMessage, nullptr, 0);
        return;
    }
    if (h.op == kOpOpen) {
        uint32_t status = c->opened ? kStatusBadMessage : h.arg == 2 ? kStatusOK : kStatusUnsupported;
        c->opened = c->opened || status == kStatusOK;
        reply(kOpOpenReply, status, nullptr, 0);
        return;
    }
    if (h.op != kOpCall) {
        reply(kOpCallReply, kStatusBadMessage, nullptr, 0);
        return;
    }
    if (!c->opened || h.arg != 0 || !d->mServices.count(c->device)) {
        reply(kOpCallReply, !c->opened ? kStatusNotOpen : kStatusUnsupported, nullptr, 0);
        return;
    }
    int unit = c->device;
    Daemon::Service& service = *d->mServices[unit];
    const uint8_t* record = packet + sizeof h;
    bool claim = payload == kRecordSize && get32(record) == kCodePrepare;
    if (claim && service.holder && service.holder != c) {
        reply(kOpCallReply, kStatusBusy, nullptr, 0); // another connection's update has it
        return;
    }
    CallId id = d->mNextCall++;
    Answer answer = claim ? d->mBackend->claim(unit, record, payload)
                          : d->mBackend->call(unit, record, payload, service.holder == c, id);
    if (claim && answer.action == Answer::kReply && answer.status == kStatusOK)
        service.holder = c;
    if (answer.action == Answer::kLater) {
        // One call at a time per connection: its socket is not read until the answer is sent.
        c->later = id;
        d->mLater[id] = c;
        g_source_remove(c->watch);
        c->watch = 0;
        return;
    }
    d->deliver(c, answer);
}

void Daemon::finish(CallId id, const Answer& answer)
{
    auto it = mLater.find(id);
    if (it == mLater.end())
        return; // its connection has gone
    Connection* c = it->second;
    mLater.erase(it);
    c->later = 0;
    c->watch = watchFd(c->fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), DaemonIO::readable, c);
    deliver(c, answer);
}

void Daemon::deliver(Connection* c, const Answer& answer)
{
    if (answer.action == Answer::kStall) {
        c->stalled = true;
        return;
    }
    if (answer.action == Answer::kClose) {
        closeConnection(c);
        return;
    }
    int unit = c->device;
    MessageHeader head = header(kOpCallReply, answer.status, answer.length);
    if (!sendPacket(c->fd, &head, sizeof head, answer.record.data(), answer.length))
        closeConnection(c);
    // One re-enumeration of a unit at a time, however many clients ask for it.
    if (answer.reenumerate && mReenumerating.insert(unit).second) {
        after(0, [this, unit] {
            mReenumerating.erase(unit);
            mBackend->reenumerate(unit);
        });
    }
}

gboolean DaemonIO::timer(gpointer data)
{
    auto* t = static_cast<Daemon::Timer*>(data);
    t->daemon->mTimers.erase(t);
    std::function<void()> action = std::move(t->action);
    delete t;
    action();
    return G_SOURCE_REMOVE;
}

// --- control commands ---

std::string Daemon::control(const std::string& line)
{
    std::vector<std::string> args = split(line);
    if (args.empty())
        return "error empty command";
    const std::string& command = args[0];
    if (command == "help")
        return std::string("ok commands: ") + (*mBackend->help() ? mBackend->help() + std::string(" | ") : "") + "quit";
    if (command == "quit") {
        if (mLoop)
            g_main_loop_quit(mLoop);
        return "ok";
    }
    return mBackend->control(args);
}

} // namespace nvk
