#ifndef NVK_USB_TRANSFERS_H
#define NVK_USB_TRANSFERS_H

// Control transfers that never hold the daemon's loop: each is submitted and its end handed
// to a callback when libusb's events come round on the loop, so a unit that ignores requests
// costs its own callers the transfer's time-out and no one else anything. A handle is closed
// only once no transfer of it is in flight, and never from a transfer's callback (which may
// be what lets go of it): then on the loop's next idle turn, or by drain(); a transfer's
// buffer is freed on that turn too.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include <libusb.h>

namespace nvk {

class UsbTransfers {
public:
    // `result` is the bytes transferred, or a libusb error; `data` the bytes that came in.
    using Done = std::function<void(int result, const uint8_t* data)>;

    // Starts one control transfer (`out`: the bytes to send, null for an in request or none).
    // A libusb error when it cannot start; `done` is then never called.
    int submit(libusb_device_handle* handle, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
               const uint8_t* out, uint16_t length, unsigned timeoutMs, Done done);

    // Closes the handle: at once when it is idle, else cancels its transfers and closes it
    // once they have ended.
    void close(libusb_device_handle* handle);

    // Whether any transfer is in flight (the device descriptors then need watching).
    bool busy() const { return !mInFlight.empty(); }
    // Called whenever busy() may have changed.
    std::function<void()> onChange;

    // Cancels everything, handles events until every transfer has ended (or a bound), and
    // closes the handles let go of. Called before libusb_exit.
    void drain(libusb_context* context);
    ~UsbTransfers();

private:
    static void LIBUSB_CALL ended(libusb_transfer* transfer);
    static int tidy(void* self); // closes the handles let go of, frees the spent buffers
    void tidyLater();
    void readyToClose(libusb_device_handle* handle);

    std::map<libusb_transfer*, libusb_device_handle*> mInFlight;
    std::set<libusb_device_handle*> mClosing; // closed when their last transfer ends
    std::set<libusb_device_handle*> mReady;   // closed on the next idle turn
    std::vector<std::vector<uint8_t>> mSpent; // buffers of ended transfers, freed then too
    unsigned mIdle = 0;
    int mEnding = 0; // inside a transfer's callback
};

} // namespace nvk

#endif
