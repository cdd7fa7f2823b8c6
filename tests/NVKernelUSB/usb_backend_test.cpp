// nvkerneld --usb against a QM7 emulated below libusb: publish and terminate with the unit,
// the driver codes, the claim for an update, page transfers in both layouts, the unit's
// faults, re-enumeration and a unit that does not answer.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

#include "../NVKernel/claim_steps.h"
#include "../NVKernel/device_client.h"
#include "nvkernel_fixture.h"
#include "nvkernel_protocol.h"
#include "usb_testbed.h"

namespace {

// A test bed with one unit on the bus and the daemon serving it.
class UsbBackendTest : public testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(const std::vector<std::string>& args)
    {
        ASSERT_TRUE(qm7.ready());
        ASSERT_TRUE(qm7.plug());
        ASSERT_TRUE(EmulatedQM7::startDaemon(kernel, args));
        ASSERT_TRUE(waitPublished()) << kernel.ctl("list");
    }
    bool waitPublished(uint32_t other = 0)
    {
        return NVKernelFixture::waitFor([&] {
            uint32_t id = kernel.entryId(1 + unitsBefore());
            return id != 0 && id != other;
        });
    }
    // Unit numbers grow by one per arrival; the newest is the one on the bus.
    int unitsBefore() const { return mReplugs; }
    int unit() const { return 1 + mReplugs; }
    uint32_t replugAndWait()
    {
        uint32_t before = kernel.entryId(unit());
        qm7.replug();
        ++mReplugs;
        EXPECT_TRUE(waitPublished(before)) << kernel.ctl("list");
        return kernel.entryId(unit());
    }

    EmulatedQM7 qm7;
    NVKernelFixture kernel{false};
    int mReplugs = 0;
};

std::string propertiesOf(NVKernelFixture& kernel, uint32_t id)
{
    return NVKernelFixture::readText(kernel.root() + "/NVKernelDeviceVESKQM7/" + std::to_string(id) + "/properties.plist");
}

} // namespace

// One service per unit on the bus, with the descriptor's ids; terminated when the unit goes,
// published anew (another entry id) when it is back.
TEST_F(UsbBackendTest, PublishesTheUnitWhileItIsOnTheBus)
{
    uint32_t first = kernel.entryId(unit());
    std::string properties = propertiesOf(kernel, first);
    EXPECT_NE(properties.find("<key>idVendor</key>\n\t<integer>4617</integer>"), std::string::npos) << properties;
    EXPECT_NE(properties.find("<key>idProduct</key>\n\t<integer>1</integer>"), std::string::npos) << properties;
    EXPECT_NE(properties.find("<key>bcdDevice</key>\n\t<integer>296</integer>"), std::string::npos) << properties;

    qm7.unplug();
    EXPECT_TRUE(NVKernelFixture::waitFor([&] { return kernel.entryId(unit()) == 0; })) << kernel.ctl("list");
    EXPECT_EQ(kernel.ctl("list"), "ok 0 devices");
    ASSERT_TRUE(qm7.plug());
    ++mReplugs;
    ASSERT_TRUE(waitPublished());
    EXPECT_NE(kernel.entryId(unit()), first);
    EXPECT_TRUE(kernel.stop());
}

// The driver-level codes from the descriptor and the daemon's own version; code 23 is 0 so
// the client asks the unit with request 0x56; what needs the maker's audio driver fails.
TEST_F(UsbBackendTest, AnswersTheDriverCodes)
{
    DeviceClient client(kernel, unit());
    Record answer;
    ASSERT_EQ(client.call(21, &answer), kNVDSSuccess);
    EXPECT_EQ(nvk::get16(&answer.bytes[4 + 6]), 0x1209);
    EXPECT_EQ(nvk::get16(&answer.bytes[4 + 8]), 0x0001);
    EXPECT_EQ(nvk::get16(&answer.bytes[4 + 10]), 0x0128); // 1.4.0
    ASSERT_EQ(client.call(22, &answer), kNVDSSuccess);
    EXPECT_EQ(answer.word(4) >> 24, 0x21u);
    ASSERT_EQ(client.call(23, &answer), kNVDSSuccess);
    EXPECT_EQ(answer.word(4), 0u);

    Record version = ControlRequest{false, 0x56, true, 0, 3}.record();
    ASSERT_EQ(client.call(version), kNVDSSuccess);
    EXPECT_EQ(version.length, 260u);
    EXPECT_EQ(version.word(132), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&version.bytes[4]), 3), std::string("A\x01\x28", 3));

    for (uint32_t code : {2u, 9u, 35u, 37u, 38u, 40u, 49u, 69u, 72u, 999u}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(client.call(code), kNVDSErrorUnsupported);
    }
    // Only vendor requests to the device are passed on.
    Record standard = ControlRequest{false, 0x09, false, 0, 0}.record();
    standard.set(144, 0x00);
    EXPECT_EQ(client.call(standard), kNVDSErrorBadArgument);
}

// Code 33 makes the unit the caller's, but the audio driver keeps it until the holder's
// first page request: an updater that is merely open leaves the sound alone. The holder's
// close gives it back. Interfaces another process holds: "device in use".
TEST_F(UsbBackendTest, ClaimsTheUnitForAnUpdateAndGivesItBack)
{
    const std::set<int> none, both{0, 1};
    Record pageRead = ControlRequest{false, 0x55, true, 0, 64}.record();
    {
        DeviceClient client(kernel, unit());
        Record page = pageRead;
        EXPECT_EQ(client.call(page), kNVDSErrorDevice);
        qm7.holdInterfaces(true);
        EXPECT_EQ(client.call(33), kNVDSErrorBusy);
        qm7.holdInterfaces(false);
        EXPECT_EQ(qm7.driverBound(), both); // given back as it was
        EXPECT_EQ(qm7.claimed(), none);
        ASSERT_EQ(client.call(33), kNVDSSuccess);
        EXPECT_EQ(qm7.driverBound(), both); // still the audio driver's
        EXPECT_EQ(qm7.claimed(), none);
        EXPECT_EQ(client.call(33), kNVDSSuccess); // already the caller's
        qm7.holdInterfaces(true);              // someone took it in the meantime
        page = pageRead;
        EXPECT_EQ(client.call(page), kNVDSErrorBusy);
        EXPECT_EQ(qm7.driverBound(), both);
        qm7.holdInterfaces(false);
        page = pageRead;
        EXPECT_EQ(client.call(page), kNVDSSuccess);
        EXPECT_EQ(qm7.claimed(), both);
        EXPECT_EQ(qm7.driverBound(), none);
    }
    // Interfaces released, then the drivers attached: wait for the last step.
    EXPECT_TRUE(NVKernelFixture::waitFor([&] { return qm7.claimed().empty() && qm7.driverBound() == both; }));

    // A daemon that stops gives back what it holds, with a client still connected.
    DeviceClient client(kernel, unit());
    ASSERT_EQ(client.call(33), kNVDSSuccess);
    Record page = pageRead;
    ASSERT_EQ(client.call(page), kNVDSSuccess);
    EXPECT_TRUE(kernel.stop());
    EXPECT_TRUE(qm7.claimed().empty());
    EXPECT_EQ(qm7.driverBound(), both);
}

// Pages written and read back as control transfers, in layout B and, for a driver of major
// 1, layout A; the unit's faults come back as device errors or changed bytes.
TEST(UsbBackendPages, TransfersPagesInBothLayoutsWithTheUnitsFaults)
{
    for (bool layoutA : {false, true}) {
        SCOPED_TRACE(layoutA ? "layout A" : "layout B");
        EmulatedQM7 qm7;
        NVKernelFixture kernel(false);
        ASSERT_TRUE(qm7.plug());
        ASSERT_TRUE(EmulatedQM7::startDaemon(kernel, layoutA ? std::vector<std::string>{"--driver-major", "1"}
                                                             : std::vector<std::string>{}));
        ASSERT_TRUE(NVKernelFixture::waitFor([&] { return kernel.entryId(1) != 0; }));
        DeviceClient client(kernel, 1);
        Record driver;
        ASSERT_EQ(client.call(22, &driver), kNVDSSuccess);
        EXPECT_EQ(driver.word(4) >> 28, layoutA ? 1u : 2u);
        ASSERT_EQ(client.call(33), kNVDSSuccess);
        qm7.failWrite(7);
        qm7.failRead(8);
        qm7.corruptRead(9, 5);
        qm7.clearRequests();

        uint8_t bytes[64];
        for (int i = 0; i < 64; ++i)
            bytes[i] = uint8_t(i * 3 + 1);
        for (uint16_t page : {uint16_t(0), uint16_t(8), uint16_t(9), uint16_t(95)}) {
            Record write = ControlRequest{layoutA, 0x55, false, page, 64}.record(bytes);
            ASSERT_EQ(client.call(write), kNVDSSuccess) << page;
            EXPECT_EQ(write.word(ControlRequest{layoutA, 0x55, false, page, 64}.lengthOffset()), 64u);
        }
        Record failing = ControlRequest{layoutA, 0x55, false, 7, 64}.record(bytes);
        EXPECT_EQ(client.call(failing), kNVDSErrorDevice);

        ControlRequest read{layoutA, 0x55, true, 95, 64};
        Record back = read.record();
        ASSERT_EQ(client.call(back), kNVDSSuccess);
        EXPECT_EQ(memcmp(&back.bytes[read.dataOffset()], bytes, 64), 0);
        read.index = 8;
        back = read.record();
        EXPECT_EQ(client.call(back), kNVDSErrorDevice);
        read.index = 9;
        back = read.record();
        ASSERT_EQ(client.call(back), kNVDSSuccess);
        EXPECT_EQ(back.bytes[read.dataOffset() + 5], uint8_t(bytes[5] ^ 0xFF));

        std::vector<EmulatedRequest> seen = qm7.requests();
        ASSERT_EQ(seen.size(), 8u);
        EXPECT_EQ(seen[0].requestType, 0x40);
        EXPECT_EQ(seen[0].request, 0x55);
        EXPECT_EQ(seen[3].index, 95);
        EXPECT_EQ(seen[4].status, -EPIPE);
        EXPECT_EQ(seen[5].requestType, 0xC0);
        EXPECT_TRUE(kernel.stop());
    }
}

// Code 76 asks the unit to re-enumerate (request 0x52); once it is back it has a new service.
TEST_F(UsbBackendTest, ReenumeratesThroughTheUnit)
{
    uint32_t before = kernel.entryId(unit());
    {
        DeviceClient client(kernel, unit());
        EXPECT_EQ(client.call(76), kNVDSSuccess);
        EXPECT_TRUE(NVKernelFixture::waitFor([&] { return qm7.reenumerateRequests() == 1; }));
    }
    EXPECT_NE(replugAndWait(), before);
}

// A unit that takes a request and never answers costs the caller one transfer's time-out and
// a device error, not the client's call time-out, and the daemon serves others meanwhile.
TEST_F(UsbBackendTest, AUnitThatDoesNotAnswerFailsWithinOneTransferTimeout)
{
    DeviceClient client(kernel, unit());
    qm7.stopAnswering(true);
    Record version = ControlRequest{false, 0x56, true, 0, 3}.record();
    EXPECT_EQ(client.call(version), kNVDSErrorDevice);
    EXPECT_EQ(kernel.ctl("list").compare(0, 13, "ok 1 devices\n"), 0) << kernel.lastReply();
    qm7.stopAnswering(false);
    version = ControlRequest{false, 0x56, true, 0, 3}.record();
    EXPECT_EQ(client.call(version), kNVDSSuccess);
}

TEST_F(UsbBackendTest, APrepareBelongsToTheConnectionThatMadeIt)
{
    runClaimSteps(kernel, unit());
}

// A unit that ignores a request costs its caller the transfer's time-out and no one else
// anything: while the transfer waits (here for up to ten minutes), the control command and
// the unit's other clients are answered, and the daemon still stops at once.
TEST(UsbBackendSlowUnit, TheLoopServesOthersWhileATransferWaits)
{
    EmulatedQM7 qm7;
    ASSERT_TRUE(qm7.ready());
    ASSERT_TRUE(qm7.plug());
    NVKernelFixture kernel(false);
    ASSERT_TRUE(EmulatedQM7::startDaemon(kernel, {"--transfer-timeout", "600000"}));
    ASSERT_TRUE(NVKernelFixture::waitFor([&] { return kernel.entryId(1) != 0; })) << kernel.ctl("list");
    DeviceClient other(kernel, 1);
    qm7.stopAnswering(true);

    std::string socket = kernel.root() + "/NVKernelDeviceVESKQM7/" + std::to_string(kernel.entryId(1)) + "/user-client";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    int stuck = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(stuck, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    nvk::MessageHeader open{nvk::kMagic, nvk::kVersion, nvk::kOpOpen, 2, 0};
    ASSERT_EQ(send(stuck, &open, sizeof open, MSG_NOSIGNAL), ssize_t(sizeof open));
    uint8_t reply[2048];
    ASSERT_GT(recv(stuck, reply, sizeof reply, 0), 0);
    Record version = ControlRequest{false, 0x56, true, 0, 3}.record();
    nvk::MessageHeader call{nvk::kMagic, nvk::kVersion, nvk::kOpCall, 0, 260};
    std::string packet(reinterpret_cast<char*>(&call), sizeof call);
    packet.append(reinterpret_cast<char*>(version.bytes.data()), version.bytes.size());
    ASSERT_EQ(send(stuck, packet.data(), packet.size(), MSG_NOSIGNAL), ssize_t(packet.size()));
    ASSERT_TRUE(NVKernelFixture::waitFor([&] { return qm7.unanswered() == 1; }));

    EXPECT_TRUE(kernel.ctlOk("list")) << kernel.lastReply();
    Record answer;
    EXPECT_EQ(other.call(22, &answer), kNVDSSuccess);
    EXPECT_EQ(qm7.unanswered(), 1u); // still waiting
    close(stuck);
    EXPECT_TRUE(kernel.stop()); // the waiting transfer is cancelled
    EXPECT_EQ(qm7.unanswered(), 0u);
}
