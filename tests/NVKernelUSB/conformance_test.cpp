// One table of calls, run over both backends: the simulator and nvkerneld --usb against the
// emulated unit. Each row is its own test (runnable alone, with its own time-out); where the
// backends answer differently, each one's answer is the one its documentation gives.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <tuple>
#include <vector>

#include "../NVKernel/claim_steps.h"
#include "../NVKernel/device_client.h"
#include "nvkernel_contract.h"
#include "nvkernel_fixture.h"
#include "usb_testbed.h"

namespace {

enum class Kind { Sim, Usb };

struct Expect {
    NVDSStatus status;
    size_t offset = 0;           // where the answer is checked
    std::vector<uint8_t> bytes;  // what it holds there
};

struct Row {
    const char* name;
    bool prepareFirst; // the connection prepares (code 33) before the call
    Record (*record)();
    Expect sim, usb;
};

std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }
Expect refused(NVDSStatus status) { return Expect{status, 0, {}}; }

Record pageWrite()
{
    uint8_t page[nvk::kPageSize] = {1, 2, 3};
    return ControlRequest{false, nvk::kRequestPage, false, 0, nvk::kPageSize}.record(page);
}

const Row kRows[] = {
    {"InfoText", false, [] { return Record(nvk::kCodeInfoText0); },
     {kNVDSSuccess, 4, text("VESK:QM7")}, {kNVDSSuccess, 4, text("VESK:QM7")}},
    {"OpenFlag", false, [] { return Record(nvk::kCodeOpenFlag); },
     {kNVDSSuccess, 4, {1, 0, 0, 0}}, {kNVDSSuccess, 4, {1, 0, 0, 0}}},
    {"DescriptorIds", false, [] { return Record(nvk::kCodeDeviceDescriptor); },
     {kNVDSSuccess, 10, {0x09, 0x12, 0x01, 0x00}}, {kNVDSSuccess, 10, {0x09, 0x12, 0x01, 0x00}}},
    {"DriverMajorTwo", false, [] { return Record(nvk::kCodeDriverVersion); },
     {kNVDSSuccess, 7, {0x21}}, {kNVDSSuccess, 7, {0x21}}},
    // The simulator knows what it runs; a unit on USB is asked with request 0x56.
    {"FirmwareWord", false, [] { return Record(nvk::kCodeFirmwareVersion); },
     {kNVDSSuccess, 4, {'A', 0, 4, 1}}, {kNVDSSuccess, 4, {0, 0, 0, 0}}},
    {"ExtraText", false, [] { return Record(nvk::kCodeFirmwareExtra); },
     {kNVDSSuccess, 4, text("QM7 sim")}, {kNVDSSuccess, 4, text("usb")}},
    {"VersionRequest", false,
     [] { return ControlRequest{false, nvk::kRequestVersion, true, 0, 3}.record(); },
     {kNVDSSuccess, 4, {'A', 1, 40}}, {kNVDSSuccess, 4, {'A', 1, 40}}},
    {"PageWriteUnprepared", false, pageWrite, refused(kNVDSErrorDevice), refused(kNVDSErrorDevice)},
    {"PageWritePrepared", true, pageWrite, {kNVDSSuccess, 132, {64, 0, 0, 0}}, {kNVDSSuccess, 132, {64, 0, 0, 0}}},
    {"PageReadPrepared", true, [] { return ControlRequest{false, nvk::kRequestPage, true, 95, 64}.record(); },
     {kNVDSSuccess, 132, {64, 0, 0, 0}}, {kNVDSSuccess, 132, {64, 0, 0, 0}}},
    {"PageBeyondTheLast", true, [] { return ControlRequest{false, nvk::kRequestPage, true, 96, 64}.record(); },
     refused(kNVDSErrorBadArgument), refused(kNVDSErrorDevice)},
    {"StatusWordsShowThePrepare", true, [] { return Record(nvk::kCodeStatusWords); },
     {kNVDSSuccess, 8, {1, 0, 0, 0}}, {kNVDSSuccess, 8, {1, 0, 0, 0}}},
    {"NotAVendorRequest", false,
     [] {
         Record r = ControlRequest{false, nvk::kRequestVersion, true, 0, 3}.record();
         return r.set(nvk::kLayoutB.level, 0);
     },
     refused(kNVDSErrorBadArgument), refused(kNVDSErrorBadArgument)},
    {"LongerThanTheLayout", false, [] { return ControlRequest{false, nvk::kRequestVersion, true, 0, 129}.record(); },
     refused(kNVDSErrorBadArgument), refused(kNVDSErrorBadArgument)},
    {"Prepare", false, [] { return Record(nvk::kCodePrepare); }, Expect{kNVDSSuccess, 0, {}}, Expect{kNVDSSuccess, 0, {}}},
    {"AHalvorneCode", false, [] { return Record(2); }, refused(kNVDSErrorUnsupported), refused(kNVDSErrorUnsupported)},
    {"AnUnknownCode", false, [] { return Record(300); }, refused(kNVDSErrorUnsupported), refused(kNVDSErrorUnsupported)},
};

// A QM7 on 1.4.0:A behind a fresh daemon of either backend: unit 1.
void serve(Kind kind, EmulatedQM7& qm7, NVKernelFixture& kernel)
{
    if (kind == Kind::Sim) {
        ASSERT_TRUE(kernel.start({"--plug", "qm7 --fw 1.4.0:A"}));
    } else {
        ASSERT_TRUE(qm7.ready());
        ASSERT_TRUE(qm7.plug());
        ASSERT_TRUE(EmulatedQM7::startDaemon(kernel));
    }
    ASSERT_TRUE(NVKernelFixture::waitFor([&] { return kernel.entryId(1) != 0; })) << kernel.ctl("list");
}

class Backends : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override { serve(GetParam(), qm7, kernel); }
    EmulatedQM7 qm7;
    NVKernelFixture kernel{false};
};

class Conformance : public testing::TestWithParam<std::tuple<Kind, Row>> {
protected:
    void SetUp() override { serve(std::get<0>(GetParam()), qm7, kernel); }
    EmulatedQM7 qm7;
    NVKernelFixture kernel{false};
};

TEST_P(Conformance, Answers)
{
    Kind kind = std::get<0>(GetParam());
    const Row& row = std::get<1>(GetParam());
    const Expect& expect = kind == Kind::Sim ? row.sim : row.usb;
    DeviceClient client(kernel, 1);
    if (row.prepareFirst) {
        ASSERT_EQ(client.call(nvk::kCodePrepare), kNVDSSuccess);
    }
    Record record = row.record();
    ASSERT_EQ(client.call(record), expect.status);
    if (expect.status != kNVDSSuccess)
        return;
    EXPECT_EQ(record.length, nvk::kRecordSize);
    ASSERT_LE(expect.offset + expect.bytes.size(), record.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(record.bytes.begin() + long(expect.offset),
                                   record.bytes.begin() + long(expect.offset + expect.bytes.size())),
              expect.bytes);
}

std::string kindName(Kind kind) { return kind == Kind::Sim ? "Sim" : "Usb"; }

INSTANTIATE_TEST_SUITE_P(Rows, Conformance, testing::Combine(testing::Values(Kind::Sim, Kind::Usb), testing::ValuesIn(kRows)),
                         [](const testing::TestParamInfo<std::tuple<Kind, Row>>& info) {
                             return kindName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// A prepare belongs to the connection that made it, and goes with it.
TEST_P(Backends, ClaimsAndTheirGiveBack)
{
    runClaimSteps(kernel, 1);
}

// Code 76: the unit leaves after the answer and comes back as a new service.
TEST_P(Backends, ReenumerationBringsTheUnitBackAsANewService)
{
    uint32_t before = kernel.entryId(1);
    {
        DeviceClient client(kernel, 1);
        ASSERT_EQ(client.call(nvk::kCodeReenumerate), kNVDSSuccess);
    }
    if (GetParam() == Kind::Usb) { // the emulated unit takes request 0x52; the test plays its return
        ASSERT_TRUE(NVKernelFixture::waitFor([&] { return qm7.reenumerateRequests() == 1; }));
        ASSERT_TRUE(qm7.replug());
    }
    int unit = GetParam() == Kind::Sim ? 1 : 2; // the simulator's unit keeps its number
    EXPECT_TRUE(NVKernelFixture::waitFor([&] {
        uint32_t now = kernel.entryId(unit);
        return now != 0 && now != before;
    })) << kernel.ctl("list");
}

INSTANTIATE_TEST_SUITE_P(Both, Backends, testing::Values(Kind::Sim, Kind::Usb),
                         [](const testing::TestParamInfo<Kind>& info) { return kindName(info.param); });

} // namespace
