// vesk-qm7-receipts: forgets an installed package's receipt, run as root by the uninstaller's
// privileged helper in place of the receipt tool of the system the uninstaller was written
// for, with the same arguments:
//
//   vesk-qm7-receipts -f --forget RECEIPT-ID
//
// The kernel driver's receipt is the Debian package database: forgetting it purges
// vesk-qm7-driver and every package of ours that depends on it (driverpackages.h). The
// plug-ins, the control application and the MIDI driver have no Linux counterpart, so their
// receipts, like any identifier the uninstaller does not form, are not found.
//
// Exit status: 0 removed, or nothing to remove; 1 no such receipt; 2 not the arguments
// above; 3 the packages could not be removed. Nothing but the driver's receipt touches
// anything.
//
// The package manager's tools are found on PATH: the helper starts this program with the
// system's fixed PATH, while tests put stand-ins first. For the same reason dpkg's database
// and locks are where DPKG_ADMINDIR, which dpkg itself reads, says.

#include "driverpackages.h"
#include "packageids.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// How long the package manager may stay busy with other work before the purge gives up.
constexpr int kLockWaitMs = 120000;
constexpr size_t kMaxShownId = 256;

// The identifier as it may safely be shown on a terminal or in the log.
std::string printable(const char* id)
{
    std::string shown;
    for (const char* p = id; *p && shown.size() < kMaxShownId; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7f) {
            shown.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return *id && strlen(id) > kMaxShownId ? shown + "..." : shown;
}

// Tests may shorten the wait for the lock, never lengthen it.
int lockWaitMs()
{
    const char* text = getenv("NV_RECEIPTS_LOCK_WAIT_MS");
    long ms = text ? strtol(text, nullptr, 10) : 0;
    return ms > 0 && ms < kLockWaitMs ? static_cast<int>(ms) : kLockWaitMs;
}

// Nobody waits for this program: the uninstaller goes on, may quit mid-purge, and its
// helper ends with it. In a session of its own the purge is not stopped by a terminal that
// closes or a Ctrl-C meant for them, nor by a reader of its messages that went away. (Started
// by hand from a shell it leads its group and stays where it is, so Ctrl-C still works.)
void carryOnAlone()
{
    setsid();
    signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || strcmp(argv[1], "-f") != 0 || strcmp(argv[2], "--forget") != 0) {
        fprintf(stderr, "usage: %s -f --forget RECEIPT-ID\n", program_invocation_short_name);
        return 2;
    }
    if (receiptIdentifier("VESK_QM7.kext", "driver") != argv[3]) {
        fprintf(stderr, "No receipt for '%s' found at '/'.\n", printable(argv[3]).c_str());
        return 1;
    }
    carryOnAlone();
    return forgetDriverReceipt(lockWaitMs());
}
