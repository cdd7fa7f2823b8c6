#ifndef NVK_TEST_CLAIM_STEPS_H
#define NVK_TEST_CLAIM_STEPS_H

// Three connections to one QM7, whatever backend serves it: a prepare (code 33) belongs to
// the connection that made it. Another connection's prepare is busy and its page requests are
// refused until the holder closes; a connection that never prepared holds nothing.

#include <memory>

#include "device_client.h"

struct ClaimStep {
    int client; // 0, 1 or 2
    enum Action { kPrepare, kWritePage, kReadPage, kClose } action;
    NVDSStatus expected;
    const char* what;
};

const ClaimStep kClaimSteps[] = {
    {1, ClaimStep::kPrepare, kNVDSSuccess, "the first updater prepares, beside an idle connection"},
    {2, ClaimStep::kPrepare, kNVDSErrorBusy, "a second updater's prepare is busy"},
    {2, ClaimStep::kWritePage, kNVDSErrorDevice, "and its page writes are refused"},
    {2, ClaimStep::kReadPage, kNVDSErrorDevice, "and its page reads"},
    {0, ClaimStep::kWritePage, kNVDSErrorDevice, "a connection that never prepared writes nothing"},
    {1, ClaimStep::kWritePage, kNVDSSuccess, "the holder writes"},
    {1, ClaimStep::kReadPage, kNVDSSuccess, "and reads back"},
    {1, ClaimStep::kPrepare, kNVDSSuccess, "the holder may prepare again"},
    {1, ClaimStep::kClose, kNVDSSuccess, "the holder closes"},
    {2, ClaimStep::kWritePage, kNVDSErrorDevice, "the claim went with it"},
    {2, ClaimStep::kPrepare, kNVDSSuccess, "the second updater now prepares"},
    {2, ClaimStep::kWritePage, kNVDSSuccess, "and writes"},
    {0, ClaimStep::kPrepare, kNVDSErrorBusy, "while the idle connection is busy in its turn"},
};

// Runs the steps on `unit` of the daemon, with control requests in layout B.
inline void runClaimSteps(NVKernelFixture& kernel, int unit)
{
    std::unique_ptr<DeviceClient> clients[3];
    for (auto& client : clients)
        client.reset(new DeviceClient(kernel, unit));
    uint8_t page[64];
    for (int i = 0; i < 64; ++i)
        page[i] = uint8_t(i * 7);
    for (const ClaimStep& step : kClaimSteps) {
        SCOPED_TRACE(step.what);
        DeviceClient* client = clients[step.client].get();
        ASSERT_NE(client, nullptr);
        Record record(33);
        switch (step.action) {
        case ClaimStep::kPrepare:
            break;
        case ClaimStep::kWritePage:
            record = ControlRequest{false, 0x55, false, 0, 64}.record(page);
            break;
        case ClaimStep::kReadPage:
            record = ControlRequest{false, 0x55, true, 0, 64}.record();
            break;
        case ClaimStep::kClose:
            clients[step.client].reset();
            continue;
        }
        EXPECT_EQ(client->call(record), step.expected);
    }
}

#endif
