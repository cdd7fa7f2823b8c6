/*
 * Drives the nvkerneld daemon through NVKernelFixture, and also speaks its socket protocol
 * directly, to check several things: malformed or hostile clients are refused or dropped while
 * others keep being served; hundreds of connections and a per-user connection cap are handled; a
 * failed publish is retried; and the root folder is emptied on a clean exit, left untouched when
 * it holds foreign files, and kept from a second daemon. Raw packets are built by message() from
 * nvk::MessageHeader and sent with rawConnect and rawExchange, which read the status back from the
 * reply header's arg field. The ctl command line and the firmware image generator are checked
 * last.
 */
#include "device_client.h"
#include "nvk_image.h"
#include "nvkernel_protocol.h"

#include <fstream>
#include <iterator>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

namespace {

// A raw connection to a service's user-client socket, to send what no client layer would.
int rawConnect(const std::string& path)
{
    // The copy takes the terminating NUL as well, so sun_path ends exactly at the name.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so each send is one protocol packet and each recv
    // returns one whole reply.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // On failure the descriptor is closed and -1 returned, which the callers stop on with
    // ASSERT_GE.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The reply's status, -1 when the daemon closed the connection, -2 on no reply within 2 s.
long rawExchange(int fd, const std::string& packet)
{
    // A failed or partial send counts as a dropped connection; MSG_NOSIGNAL keeps a peer that
    // already closed from raising SIGPIPE in the test process.
    if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != ssize_t(packet.size()))
        return -1;
    pollfd p{fd, POLLIN, 0};
    // Waits at most 2000 ms; a timeout and a poll error both give -2.
    if (poll(&p, 1, 2000) != 1)
        return -2;
    uint8_t reply[2048];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    // recv returning 0 means the daemon closed its end, which is reported like a failed send.
    if (n <= 0)
        return -1;
    nvk::MessageHeader head{};
    // A reply too short to hold a header gives -3, so it cannot be mistaken for a dropped
    // connection or a timeout.
    if (size_t(n) < sizeof head)
        return -3;
    memcpy(&head, reply, sizeof head);
    // The daemon's status travels in the header's arg field of the reply.
    return long(head.arg);
}

// Builds a header followed by `payload` zero bytes; magic and sizeDelta let a case forge a wrong
// magic or a size field that disagrees with the bytes sent. For example, payload 260 with
// sizeDelta 4 declares 264 bytes but sends 260.
std::string message(uint16_t op, uint32_t arg, size_t payload, uint32_t magic = nvk::kMagic, int sizeDelta = 0)
{
    nvk::MessageHeader head{magic, nvk::kVersion, op, arg, uint32_t(int(payload) + sizeDelta)};
    std::string packet(reinterpret_cast<const char*>(&head), sizeof head);
    packet.append(payload, '\0');
    return packet;
}

// One malformed request; openFirst sends a valid open before it, so the case reaches the checks
// the daemon makes only on an open connection.
struct BadInput {
    const char* name;
    std::string packet;
    bool openFirst;
    long expected; // status, or -1 for a dropped connection
};

// Each bad input goes on its own connection, so one refusal cannot colour the next, and the test
// ends by showing that an ordinary client is still answered.
TEST(NVKernelDaemon, TreatsEveryClientAsUntrusted)
{
    NVKernelFixture kernel;
    int device = kernel.plugQM7();
    // The user-client socket path is the class folder, then the entry id the fixture reports for
    // the plugged unit.
    std::string socketPath = kernel.root() + "/NVKernelDeviceVESKQM7/" + std::to_string(kernel.entryId(device)) + "/user-client";
    // Framing errors (garbage, a short header, an empty packet, a wrong magic) drop the
    // connection, while well-framed but wrong requests get a status back; a 12-byte and a 261-byte
    // record bracket the 260 bytes that the good calls send.
    const BadInput cases[] = {
        {"garbage", std::string("hello, driver"), false, -1},
        {"a short header", std::string("NVKP", 4), false, -1},
        {"an empty packet", std::string(), false, -1},
        {"a wrong magic", message(nvk::kOpOpen, 2, 0, 0x12345678), false, -1},
        {"a size that lies", message(nvk::kOpCall, 0, 260, nvk::kMagic, 4), true, nvk::kStatusBadMessage},
        {"an oversized call", message(nvk::kOpCall, 0, 8000), true, nvk::kStatusBadMessage},
        {"a call before open", message(nvk::kOpCall, 0, 260), false, nvk::kStatusNotOpen},
        {"a second open", message(nvk::kOpOpen, 2, 0), true, nvk::kStatusBadMessage},
        {"an unknown op", message(99, 0, 0), true, nvk::kStatusBadMessage},
        {"a short record", message(nvk::kOpCall, 0, 12), true, nvk::kStatusBadArgument},
        {"a record that is too long", message(nvk::kOpCall, 0, 261), true, nvk::kStatusBadArgument},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = rawConnect(socketPath);
        ASSERT_GE(fd, 0);
        if (c.openFirst) {
            // An open with arg 2 must succeed before the case's own packet, or the case stops
            // here.
            ASSERT_EQ(rawExchange(fd, message(nvk::kOpOpen, 2, 0)), long(nvk::kStatusOK));
        }
        // An empty packet is sent as a zero-length send, and the case then compares -1 to its
        // expected value without reading a reply.
        if (c.packet.empty())
            send(fd, "", 0, MSG_NOSIGNAL);
        EXPECT_EQ(c.packet.empty() ? -1 : rawExchange(fd, c.packet), c.expected);
        close(fd);
    }
    // A client that leaves in the middle of a call, and one that sends and never reads.
    int fd = rawConnect(socketPath);
    // This client sends a call and closes without reading the reply, so the daemon answers a peer
    // that is gone.
    ASSERT_EQ(rawExchange(fd, message(nvk::kOpOpen, 2, 0)), long(nvk::kStatusOK));
    std::string call = message(nvk::kOpCall, 0, 260);
    send(fd, call.data(), call.size(), MSG_NOSIGNAL);
    close(fd);
    int flooder = rawConnect(socketPath);
    // The flooder keeps sending calls it never reads; MSG_DONTWAIT ends the loop at the first send
    // that would block rather than hanging the test.
    ASSERT_EQ(rawExchange(flooder, message(nvk::kOpOpen, 2, 0)), long(nvk::kStatusOK));
    for (int i = 0; i < 2000; ++i)
        if (send(flooder, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
            break;

    // The control socket too.
    // A control line takes what one packet of the protocol takes (1040 bytes) and no more;
    // a longer one is refused unread.
    EXPECT_TRUE(kernel.ctlOk("list" + std::string(1036, ' ')));
    // Each line totals `length` bytes, the shortest being 1041, one past the 1040 accepted just
    // above.
    for (size_t length : {1041, 2000, 4096, 5000}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(kernel.ctl("list" + std::string(length - 4, 'x')), "error command too long");
    }
    // Argument errors come back as readable error replies rather than a dropped control
    // connection.
    EXPECT_EQ(kernel.ctl("plug"), "error usage: plug DEV … (see help)");
    EXPECT_EQ(kernel.ctl("unplug 99"), "error no device 99");
    EXPECT_EQ(kernel.ctl("notice 1 --type"), "error bad notice word --type");
    // A NUL and a 0xff byte inside the command must still give an error reply; only the "error"
    // prefix is compared.
    EXPECT_EQ(kernel.ctl(std::string("list\0\xff", 6)).compare(0, 5, "error"), 0);

    // Still serving everyone else.
    DeviceClient qm7(kernel, device);
    Record answer;
    EXPECT_EQ(qm7.call(23, &answer), kNVDSSuccess);
    // The firmware word of code 23; an unflashed QM7 in the device tests reports the same value.
    EXPECT_EQ(answer.word(4), 0x01040041u);
    close(flooder);
}

TEST(NVKernelDaemon, ServesHundredsOfConnectionsAtOnce)
{
    NVKernelFixture kernel;
    int device = kernel.plugQM7();
    std::vector<std::unique_ptr<DeviceClient>> clients;
    // All 300 clients are connected before any call, so the daemon holds them all at once when
    // each asks code 22.
    for (int i = 0; i < 300; ++i)
        clients.push_back(std::make_unique<DeviceClient>(kernel, device));
    int answered = 0;
    for (auto& client : clients) {
        Record answer;
        answered += client->call(22, &answer) == kNVDSSuccess;
    }
    EXPECT_EQ(answered, 300);
    // Dropping every client together and then asking the control socket shows that the daemon
    // survived the mass disconnect.
    clients.clear();
    EXPECT_TRUE(kernel.ctlOk("list"));
}

// One client user opening connections until the daemon would run out of descriptors: it is
// capped, told why in the log, and the control command, the other units and new units are
// still served.
TEST(NVKernelDaemon, AClientHoardingConnectionsLeavesTheDaemonAnswering)
{
    // The fixture is made without a running daemon, so that it can be started under prlimit below.
    NVKernelFixture kernel(false);
    ASSERT_TRUE(kernel.captureLog());
    // The daemon gets a descriptor limit of 256 and two QM7 units, while one user then opens 300
    // connections to unit 1.
    ASSERT_TRUE(kernel.startWith({"prlimit", "--nofile=256:256"}, {"--plug", "qm7", "--plug", "qm7"}));
    std::string service = kernel.root() + "/NVKernelDeviceVESKQM7/" + std::to_string(kernel.entryId(1));
    std::vector<int> hoard;
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        // Connections alternate between unit 1's interest and user-client sockets; only the
        // user-client ones are sent an open, and a dropped reply there counts as a refusal.
        int fd = rawConnect(service + (i % 2 ? "/interest" : "/user-client"));
        ASSERT_GE(fd, 0);
        hoard.push_back(fd);
        if (i % 2 == 0)
            refused += rawExchange(fd, message(nvk::kOpOpen, 2, 0)) == -1;
    }
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(kernel.ctlOk("list")) << kernel.lastReply();
    // A new unit can still be plugged and published while the hoard is held.
    int fresh = kernel.plugQM7();
    EXPECT_NE(kernel.entryId(fresh), 0u) << kernel.lastReply();
    std::string told = kernel.log(); // told once, for whichever socket was refused first
    // The log line names the unit, the refused user's id and pid, and the cap.
    EXPECT_NE(told.find("nvkerneld: unit 1: refused "), std::string::npos) << told;
    EXPECT_NE(told.find(" to user " + std::to_string(geteuid()) + " (pid "), std::string::npos) << told;
    EXPECT_NE(told.find("connections, the most one user may"), std::string::npos) << told;
    // Closing the hoard frees this user's share, so the connection to unit 2 below is accepted.
    for (int fd : hoard)
        close(fd);
    hoard.clear();
    DeviceClient qm7(kernel, 2); // room again, for this user too
    Record answer;
    EXPECT_EQ(qm7.call(22, &answer), kNVDSSuccess);
}

// A service that cannot be made now is made as soon as it can be.
TEST(NVKernelDaemon, RetriesAPublishThatFailed)
{
    NVKernelFixture kernel(false);
    ASSERT_TRUE(kernel.captureLog());
    ASSERT_TRUE(kernel.start("--plug", "qm7"));
    // Unit 1 takes entry 4096, so the next unit would be staged under .new-4097.
    ASSERT_EQ(kernel.entryId(1), 4096u);
    std::string blocker = kernel.root() + "/NVKernelDeviceVESKQM7/.new-4097"; // where the next one is staged
    // A regular file at the staging name makes the next publish fail.
    std::ofstream(blocker) << "in the way\n";
    int unit = kernel.plugQM7();
    ASSERT_GT(unit, 0) << kernel.lastReply();
    // The plug itself succeeds; an entry id of 0 marks a unit whose service is not published yet.
    EXPECT_EQ(kernel.entryId(unit), 0u);
    EXPECT_NE(kernel.log().find("unit 2: cannot publish its service yet"), std::string::npos) << kernel.log();
    ASSERT_EQ(unlink(blocker.c_str()), 0);
    // Once the file is gone the daemon publishes on its own within waitFor's wait, at the id 4097
    // it was going to use.
    EXPECT_TRUE(NVKernelFixture::waitFor([&] { return kernel.entryId(unit) == 4097u; })) << kernel.ctl("list");
    DeviceClient qm7(kernel, unit);
    Record answer;
    EXPECT_EQ(qm7.call(22, &answer), kNVDSSuccess);
}

TEST(NVKernelDaemon, LeavesNothingInTheRootAfterACleanExit)
{
    // Both signals must end with an empty root, each on a fresh fixture.
    for (bool term : {true, false}) {
        SCOPED_TRACE(term ? "SIGTERM" : "SIGINT");
        NVKernelFixture kernel;
        int qm7 = kernel.plugQM7();
        kernel.plugHalvorne();
        ASSERT_TRUE(kernel.replug(qm7, 5000)); // a pending plug-in
        kernel.plugQM7();
        // Unit 3 is the second QM7: unit 1 is the first QM7 and unit 2 the Halvorne.
        DeviceClient open(kernel, 3);           // an open connection
        EXPECT_NE(kernel.rootListing(), "");
        // stop ends the daemon with SIGTERM and interrupt with SIGINT, matching the trace label.
        EXPECT_TRUE(term ? kernel.stop() : kernel.interrupt());
        EXPECT_EQ(kernel.rootListing(), "");
    }
}

TEST(NVKernelDaemon, ClearsStaleServicesAndRefusesASecondDaemon)
{
    NVKernelFixture kernel;
    kernel.plugQM7();
    kernel.kill();
    // kill ends the daemon without letting it clear its services.
    EXPECT_NE(kernel.rootListing(), ""); // a crash leaves its services behind
    ASSERT_TRUE(kernel.start());
    // The restart deletes those leftovers and leaves only its control socket.
    EXPECT_EQ(kernel.rootListing(), ".control");

    pid_t child = fork();
    // The second daemon is exec'd directly with its stderr sent to /dev/null; exit status 1 is its
    // refusal, and 127 marks an exec that failed.
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(NVKernelFixture::daemonPath(), NVKernelFixture::daemonPath(), "--root", kernel.root().c_str(), "--quiet",
              (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    // The refusal must not disturb the running daemon.
    EXPECT_TRUE(kernel.ctlOk("list")); // the first one still serves
}

// A root that holds anything a daemon did not leave there is someone's folder: the daemon
// refuses it, names what it found and deletes nothing.
TEST(NVKernelDaemon, RefusesARootWithSomeoneElsesFilesAndDeletesNothing)
{
    struct Row {
        const char* name;
        std::vector<std::string> folders, files; // made in the root before the start, in order
        const char* link;                         // a symbolic link made there, or null
        const char* named;                        // what the refusal names; null: the start goes ahead
    };
    // Only the last row may be cleaned: a .new- staging folder holding a properties.plist inside a
    // class folder, which the start then removes.
    const Row rows[] = {
        {"a file of someone's", {}, {"notes.txt"}, nullptr, "notes.txt"},
        {"a folder of another name", {"photos"}, {}, nullptr, "photos"},
        {"someone's file in a class folder", {"NVKernelDeviceVESKQM7"}, {"NVKernelDeviceVESKQM7/todo.txt"}, nullptr,
         "NVKernelDeviceVESKQM7/todo.txt"},
        {"someone's file in a service folder", {"NVKernelDeviceVESKQM7", "NVKernelDeviceVESKQM7/4096"},
         {"NVKernelDeviceVESKQM7/4096/properties.plist", "NVKernelDeviceVESKQM7/4096/letter"}, nullptr,
         "NVKernelDeviceVESKQM7/4096/letter"},
        {"a link where the control socket goes", {}, {}, ".control", ".control"},
        {"what a daemon that died leaves", {"NVKernelDeviceVESKQM7", "NVKernelDeviceVESKQM7/.new-4097"},
         {"NVKernelDeviceVESKQM7/.new-4097/properties.plist"}, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NVKernelFixture kernel(false);
        ASSERT_TRUE(kernel.captureLog());
        for (const std::string& folder : row.folders)
            ASSERT_EQ(mkdir((kernel.root() + "/" + folder).c_str(), 0755), 0);
        for (const std::string& file : row.files)
            std::ofstream(kernel.root() + "/" + file) << "keep me\n";
        if (row.link) {
            // A symbolic link sits at .control, where the daemon puts its socket.
            ASSERT_EQ(symlink("/etc/hostname", (kernel.root() + "/" + row.link).c_str()), 0);
        }
        // The mode is set to 0755 before the start so that the check below can tell whether a
        // refusing daemon changed it.
        chmod(kernel.root().c_str(), 0755);
        std::string before = kernel.rootListing();
        if (!row.named) {
            ASSERT_TRUE(kernel.start());
            EXPECT_EQ(kernel.rootListing(), ".control");
            continue;
        }
        EXPECT_FALSE(kernel.start());
        // A refused start must leave the listing exactly as before and every file still readable.
        EXPECT_EQ(kernel.rootListing(), before);
        for (const std::string& file : row.files) {
            std::ifstream kept(kernel.root() + "/" + file);
            EXPECT_TRUE(kept.good()) << file;
        }
        struct stat st{};
        ASSERT_EQ(stat(kernel.root().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u); // not closed up either
        // The refusal must name the first foreign path, relative to the root.
        EXPECT_NE(kernel.log().find(kernel.root() + " holds " + row.named + ", which nvkerneld did not make"),
                  std::string::npos)
            << kernel.log();
    }
}

TEST(NVKernelDaemon, ControlCommandPrintsTheReplyAndExitsByIt)
{
    NVKernelFixture kernel;
    // Runs "nvkerneld ctl" with stderr merged into stdout, keeps at most 4096 bytes of output and
    // returns the exit code.
    auto run = [&](const std::string& args, std::string* out) {
        std::string command = std::string(NVKernelFixture::daemonPath()) + " ctl --root " + kernel.root() + " " + args + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        size_t n = fread(buffer, 1, sizeof buffer, pipe);
        out->assign(buffer, n);
        return WEXITSTATUS(pclose(pipe));
    };
    std::string out;
    EXPECT_EQ(run("plug qm7 --fw 1.3.9", &out), 0);
    EXPECT_EQ(out, "ok device 1 entry 4096\n");
    EXPECT_EQ(run("list", &out), 0);
    EXPECT_NE(out.find("device 1 entry 4096 qm7 fw 1.3.9:A"), std::string::npos);
    // An error reply makes ctl exit with 1 and print the reply.
    EXPECT_EQ(run("fault 1 nonsense", &out), 1);
    EXPECT_EQ(out, "error unknown fault nonsense\n");
    kernel.stop();
    // Once the daemon has stopped, ctl finds no daemon for the root and exits with 1.
    EXPECT_EQ(run("list", &out), 1);
    EXPECT_NE(out.find("no nvkerneld serves"), std::string::npos);
}

TEST(FirmwareImage, GeneratorWritesHeaderAndACheckedPayload)
{
    // Only the fixture's folder is used; no daemon is started.
    NVKernelFixture kernel(false); // only for its temporary folder
    std::string path = kernel.root() + "/image.bin";
    // The arguments are the output path, a version text and a build number.
    std::string command = std::string(NVFWIMAGE_PATH) + " " + path + " 1.4.1:A 9";
    ASSERT_EQ(system(command.c_str()), 0);
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file is 8 header bytes followed by a 6144-byte payload.
    ASSERT_EQ(bytes.size(), 8u + 6144u);
    EXPECT_EQ(bytes.substr(0, 8), "1041009A");
    nvk::FirmwareVersion version;
    ASSERT_TRUE(nvk::readDescriptor(reinterpret_cast<const uint8_t*>(bytes.data()) + 8, 6144, &version));
    EXPECT_EQ(nvk::versionText(version), "1.4.1:A");
    EXPECT_EQ(version.build, 9);
    // Flipping one bit in the middle of the payload makes readDescriptor reject it, so the payload
    // is checked as a whole.
    bytes[8 + 3000] ^= 1;
    EXPECT_FALSE(nvk::readDescriptor(reinterpret_cast<const uint8_t*>(bytes.data()) + 8, 6144, &version));

    // A version argument the generator refuses makes it exit nonzero; its message goes to
    // /dev/null.
    EXPECT_NE(system((std::string(NVFWIMAGE_PATH) + " " + path + " 12.0.0 2>/dev/null").c_str()), 0);
}

} // namespace
