#include "usb_transfers.h"

#include <cstring>
#include <vector>

#include <glib.h>

namespace nvk {

namespace {

struct Context {
    UsbTransfers* owner;
    UsbTransfers::Done done;
    std::vector<uint8_t> buffer; // setup packet, then the data
};

int errorOf(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_INTERRUPTED;
    default: return LIBUSB_ERROR_IO;
    }
}

constexpr int kDrainRounds = 50; // of 100 ms: cancelled transfers end at once in practice

} // namespace

int UsbTransfers::submit(libusb_device_handle* handle, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                         const uint8_t* out, uint16_t length, unsigned timeoutMs, Done done)
{
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (!transfer)
        return LIBUSB_ERROR_NO_MEM;
    auto* context = new Context{this, std::move(done), std::vector<uint8_t>(LIBUSB_CONTROL_SETUP_SIZE + length)};
    libusb_fill_control_setup(context->buffer.data(), type, request, value, index, length);
    if (out && length)
        memcpy(context->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, out, length);
    libusb_fill_control_transfer(transfer, handle, context->buffer.data(), ended, context, timeoutMs);
    int error = libusb_submit_transfer(transfer);
    if (error != 0) {
        delete context;
        libusb_free_transfer(transfer);
        return error;
    }
    mInFlight[transfer] = handle;
    if (onChange)
        onChange();
    return 0;
}

void LIBUSB_CALL UsbTransfers::ended(libusb_transfer* transfer)
{
    auto* context = static_cast<Context*>(transfer->user_data);
    UsbTransfers* self = context->owner;
    libusb_device_handle* handle = transfer->dev_handle;
    int result = transfer->status == LIBUSB_TRANSFER_COMPLETED ? transfer->actual_length : errorOf(transfer->status);
    Done done = std::move(context->done);
    std::vector<uint8_t> data(context->buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE, context->buffer.end());
    // All bookkeeping first: the callback may give the unit back, and so close the handle.
    self->mInFlight.erase(transfer);
    libusb_free_transfer(transfer);
    // The buffer outlives this turn of libusb's event handling: an emulated unit (umockdev)
    // may still write a reaped URB's data back during the next reap of the same turn.
    self->mSpent.push_back(std::move(context->buffer));
    delete context;
    self->tidyLater();
    bool last = true;
    for (auto& entry : self->mInFlight)
        last = last && entry.second != handle;
    if (last && self->mClosing.erase(handle))
        self->readyToClose(handle);
    if (self->onChange)
        self->onChange();
    ++self->mEnding;
    if (done)
        done(result, data.data());
    --self->mEnding;
}

void UsbTransfers::close(libusb_device_handle* handle)
{
    bool pending = false;
    for (auto& entry : mInFlight) {
        if (entry.second == handle) {
            libusb_cancel_transfer(entry.first);
            pending = true;
        }
    }
    if (pending)
        mClosing.insert(handle);
    else if (mEnding)
        readyToClose(handle); // libusb still uses the handle once the callback returns
    else
        libusb_close(handle);
}

void UsbTransfers::readyToClose(libusb_device_handle* handle)
{
    mReady.insert(handle);
    tidyLater();
}

void UsbTransfers::tidyLater()
{
    if (!mIdle)
        mIdle = g_idle_add(tidy, this);
}

int UsbTransfers::tidy(void* data)
{
    auto* self = static_cast<UsbTransfers*>(data);
    self->mIdle = 0;
    for (libusb_device_handle* handle : self->mReady)
        libusb_close(handle);
    self->mReady.clear();
    self->mSpent.clear();
    return G_SOURCE_REMOVE;
}

UsbTransfers::~UsbTransfers()
{
    if (mIdle)
        g_source_remove(mIdle);
}

void UsbTransfers::drain(libusb_context* context)
{
    for (auto& entry : mInFlight)
        libusb_cancel_transfer(entry.first);
    for (int round = 0; round < kDrainRounds && !mInFlight.empty(); ++round) {
        timeval wait{0, 100000};
        libusb_handle_events_timeout_completed(context, &wait, nullptr);
    }
    // What did not end is left to libusb_exit; its handles are closed with the rest.
    for (auto& entry : mInFlight)
        mReady.insert(entry.second);
    mInFlight.clear();
    mClosing.clear();
    if (mIdle)
        g_source_remove(mIdle);
    tidy(this);
}

} // namespace nvk
