/*
 * Turns the simulator's command words into values: parseNumber checks one number against a range,
 * parseDeviceOptions builds plug options over the defaults for a device kind, and applyFault sets
 * one named fault. Options are gathered in a local copy and written to the caller only when every
 * word parses, so a failed plug leaves the caller's options as they were. applyFault writes into
 * the caller's faults as it parses. Every failure sets the error text and returns false.
 */
#include "sim_grammar.h"

#include <cerrno>
#include <cstdlib>

namespace nvk {

bool parseNumber(const std::string& text, long min, long max, long* value)
{
    // strtol would consume nothing and leave end on the terminator, so an empty text is refused
    // here.
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets "0x1F" read as hexadecimal and "017" as octal. errno catches overflow, and a
    // non-zero *end means trailing characters, so "12k" fails.
    long v = strtol(text.c_str(), &end, 0);
    if (errno || *end || v < min || v > max)
        return false;
    *value = v;
    return true;
}


bool parseDeviceOptions(DeviceKind kind, const std::string* args, size_t count, DeviceOptions* options, std::string* error)
{
    DeviceOptions o;
    o.kind = kind;
    if (kind == DeviceKind::QM7) {
        o.vendorId = kUsbVendorId;
        o.productId = kUsbProductQM7;
        o.extra = "QM7 sim";
    } else {
        o.vendorId = kUsbVendorHalvorne;
        o.productId = 3;
        o.extra = "Tessel9 sim";
        o.firmware.kernel = 'H';
        o.uid = 0x4E564B0000000000ull;
    }
    for (size_t i = 0; i < count; ++i) {
        const std::string& name = args[i];
        // The word after the option, or null when the option is last; options that take a value
        // skip it with ++i.
        const std::string* value = i + 1 < count ? &args[i + 1] : nullptr;
        long number = 0;
        // Sets the message naming the option whenever its check fails, and passes the result
        // through.
        auto needs = [&](bool ok) {
            if (!ok)
                *error = "bad or missing value for " + name;
            return ok;
        };
        if (name == "--fw") {
            if (!needs(value && parseVersion(*value, &o.firmware)))
                return false;
            ++i;
        } else if (name == "--kernel") {
            if (!needs(value && value->size() == 1))
                return false;
            o.firmware.kernel = (*value)[0];
            ++i;
        } else if (name == "--driver-major") {
            // 1 selects control-request layout A; anything from 2 to 15 selects B.
            if (!needs(value && parseNumber(*value, 1, 15, &number)))
                return false;
            o.driverMajor = uint8_t(number);
            ++i;
        } else if (name == "--vendor" || name == "--product") {
            if (!needs(value && parseNumber(*value, 0, 0xFFFF, &number)))
                return false;
            (name == "--vendor" ? o.vendorId : o.productId) = uint16_t(number);
            ++i;
        } else if (name == "--uid") {
            if (!needs(value && !value->empty()))
                return false;
            char* end = nullptr;
            errno = 0;
            unsigned long long uid = strtoull(value->c_str(), &end, 0);
            if (!needs(!errno && !*end))
                return false;
            o.uid = uid;
            ++i;
        } else if (name == "--extra") {
            // The code 24 text must stay under 16 characters.
            if (!needs(value && value->size() < 16))
                return false;
            o.extra = *value;
            ++i;
        } else if (name == "--fw-word-zero") {
            o.firmwareWordZero = true;
        } else if (name == "--no-ids") {
            o.publishIds = false;
        } else {
            *error = "unknown option " + name;
            return false;
        }
    }
    *options = o;
    return true;
}

bool applyFault(const std::string* args, size_t count, Faults* faults, std::string* error)
{
    if (count == 0) {
        *error = "fault needs a name";
        return false;
    }
    const std::string& name = args[0];
    long a = 0, b = 0;
    // A missing argument takes the fallback, which counts only when it is at least min. For
    // example, "write-fail" with no page gets -1, below 0, and fails, while "drop-again" with no
    // times gets 500 and 500.
    auto arg = [&](size_t i, long min, long max, long fallback, long* out) {
        if (i >= count) {
            *out = fallback;
            return fallback >= min;
        }
        return parseNumber(args[i], min, max, out);
    };
    // A missing argument or "all" means any code.
    auto code = [&](size_t i, int* out) {
        if (i >= count || args[i] == "all") {
            *out = kAnyCode;
            return true;
        }
        long c = 0;
        if (!parseNumber(args[i], 0, 0xFFFFFFFFL, &c))
            return false;
        *out = int(c);
        return true;
    };
    bool ok = true;
    if (name == "clear") {
        *faults = Faults();
    } else if (name == "prepare-refused") {
        faults->prepareRefused = true;
    } else if (name == "write-fail" && (ok = arg(1, 0, 95, -1, &a))) {
        faults->writeFailPage = int(a);
    } else if (name == "read-fail" && (ok = arg(1, 0, 95, -1, &a))) {
        faults->readFailPage = int(a);
    } else if (name == "corrupt-read" && (ok = arg(1, 0, 95, -1, &a) && arg(2, 0, 63, 0, &b))) {
        faults->corruptPage = int(a);
        faults->corruptOffset = int(b);
    } else if (name == "no-return") {
        faults->noReturn = true;
    } else if (name == "drop-again" && (ok = arg(1, 0, 60000, 500, &a) && arg(2, 0, 60000, 500, &b))) {
        faults->dropAgainMs = int(a);
        faults->dropBackMs = int(b);
    } else if (name == "version-after-replug") {
        faults->replugVersion.kernel = 'A';
        ok = count > 1 && parseVersion(args[1], &faults->replugVersion);
        faults->replugVersionSet = ok;
    } else if (name == "short-answer" && (ok = code(1, &faults->shortCode) && arg(2, 0, kRecordSize - 1, 100, &a))) {
        faults->shortLength = uint32_t(a);
    } else if (name == "stall") {
        ok = code(1, &faults->stallCode);
    } else if (name == "close") {
        ok = code(1, &faults->closeCode);
    } else if (name == "fail" && (ok = arg(1, 0, 0xFFFFFFFFL, -1, &a))) {
        faults->failCodes.insert(uint32_t(a));
    } else if (ok) {
        *error = "unknown fault " + name;
        return false;
    }
    // A known name with a bad argument sets ok false inside its condition. The chain then skips
    // the unknown-fault branch and reaches this message.
    if (!ok)
        *error = "bad or missing argument for fault " + name;
    return ok;
}

} // namespace nvk
