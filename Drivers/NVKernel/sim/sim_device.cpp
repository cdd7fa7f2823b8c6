/*
 * SimDevice plays one QM7 or Halvorne unit. call copies a fixed-size request record into the
 * answer and applies the stall and close faults. It then looks the code up in CodeTable and, if
 * the row serves this kind, runs its handler, which edits the record in place and returns the
 * status; the fail and short faults then adjust the status and length. Handlers read and write the
 * device's members directly: configurations, buffer size, clock, levels, routing, codec registers,
 * name and flash. A firmware update needs the prepare code first. After that, tunnelled page
 * requests read and write mFlash for the connection that holds the unit, and boot, run on
 * plug-back, takes the running version from the flash descriptor. properties builds the plist the
 * backend publishes.
 */
#include "sim_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_request.h"
#include "nvk_bytes.h"
#include "sim_grammar.h"

namespace nvk {

namespace {

using Record = std::array<uint8_t, kRecordSize>;

// A bit mask of kinds: a row marked kBoth serves either device.
constexpr unsigned kQM7 = 1, kHalvorne = 2, kBoth = kQM7 | kHalvorne;

} // namespace

// One row per dispatch code: which devices serve it and how. A handler returns the status
// and edits the record in place (the answer starts as a copy of the request).
struct CodeTable {
    using Handler = uint32_t (*)(SimDevice&, Record&, Answer&);
    // Pairs a dispatch code with the kinds that serve it and the handler that answers it.
    struct Row {
        uint32_t code;
        unsigned kinds;
        Handler handler;
    };
    static const Row* find(uint32_t code);
};

// Word 0 of a record is the code, so handlers read and write their data from offset 4 on.
static uint32_t word(const Record& r, size_t offset) { return get32(&r[offset]); }
static void setWord(Record& r, size_t offset, uint32_t v) { put32(&r[offset], v); }

const CodeTable::Row* CodeTable::find(uint32_t code)
{
    // The table is built once, on first use. Its lambdas capture nothing, so they convert to plain
    // Handler pointers.
    static const Row rows[] = {
        // Digital-out selector and the CPLD byte.
        {2, kHalvorne, [](SimDevice& d, Record& r, Answer&) { setWord(r, 4, d.mDigitalOutSelector); return uint32_t(kStatusOK); }},
        {3, kHalvorne, [](SimDevice& d, Record& r, Answer&) { d.mDigitalOutSelector = word(r, 4); return uint32_t(kStatusOK); }},
        {4, kHalvorne, [](SimDevice& d, Record& r, Answer&) { r[4] = d.mCpld; return uint32_t(kStatusOK); }},
        {5, kHalvorne, [](SimDevice& d, Record& r, Answer&) { d.mCpld = r[4]; return uint32_t(kStatusOK); }},
        // Configurations.
        {6, kHalvorne, [](SimDevice& d, Record& r, Answer&) { setWord(r, 4, uint32_t(d.mConfigs.size())); return uint32_t(kStatusOK); }},
        {7, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // With three configurations, index 3 or more is a bad argument.
             uint32_t index = word(r, 4);
             if (index >= d.mConfigs.size())
                 return uint32_t(kStatusBadArgument);
             // The five words of a configuration go to offsets 4, 8, 12, 16 and 20.
             for (size_t i = 0; i < 5; ++i)
                 setWord(r, 4 + 4 * i, d.mConfigs[index].words[i]);
             return uint32_t(kStatusOK);
         }},
        {8, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // Code 8 echoes the current configuration without any index check.
             for (size_t i = 0; i < 5; ++i)
                 setWord(r, 4 + 4 * i, d.mConfigs[d.mCurrentConfig].words[i]);
             return uint32_t(kStatusOK);
         }},
        {9, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // Code 9 selects a configuration and answers with its words, as code 7 does.
             uint32_t id = word(r, 4);
             if (id >= d.mConfigs.size())
                 return uint32_t(kStatusBadArgument);
             d.mCurrentConfig = id;
             for (size_t i = 0; i < 5; ++i)
                 setWord(r, 4 + 4 * i, d.mConfigs[id].words[i]);
             return uint32_t(kStatusOK);
         }},
        // Buffer sizes: 13 sets one (the word is the size; the answer the size in force).
        {10, kHalvorne, [](SimDevice& d, Record& r, Answer&) { setWord(r, 4, uint32_t(d.mBufferSizes.size())); return uint32_t(kStatusOK); }},
        {11, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             uint32_t index = word(r, 4);
             if (index >= d.mBufferSizes.size())
                 return uint32_t(kStatusBadArgument);
             setWord(r, 4, d.mBufferSizes[index]);
             return uint32_t(kStatusOK);
         }},
        {12, kHalvorne, [](SimDevice& d, Record& r, Answer&) { setWord(r, 4, d.mBufferSize); return uint32_t(kStatusOK); }},
        {13, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // Only a size in the list is taken; any other value keeps the old size. Either way
             // the answer holds the size in force.
             for (uint32_t size : d.mBufferSizes)
                 if (size == word(r, 4))
                     d.mBufferSize = size;
             setWord(r, 4, d.mBufferSize);
             return uint32_t(kStatusOK);
         }},
        // Clock sources 0 to 2.
        {14, kHalvorne, [](SimDevice&, Record& r, Answer&) { setWord(r, 4, word(r, 4) <= 2 ? 1 : 0); return uint32_t(kStatusOK); }},
        {15, kHalvorne, [](SimDevice& d, Record& r, Answer&) { setWord(r, 4, d.mClockSource); return uint32_t(kStatusOK); }},
        {16, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // An out-of-range source is ignored, and the answer still reports the current one.
             // Code 14 above only checks a value, answering 1 for 0..2 and 0 otherwise.
             if (word(r, 4) <= 2)
                 d.mClockSource = word(r, 4);
             setWord(r, 4, d.mClockSource);
             return uint32_t(kStatusOK);
         }},
        {17, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // Word 8 is the fifth word of the current configuration: 48000 for configuration 0 as
             // built.
             setWord(r, 4, 1); // locked
             setWord(r, 8, d.mConfigs[d.mCurrentConfig].words[4]);
             return uint32_t(kStatusOK);
         }},
        // Driver-level codes (control codes 0, 1, 39, 38, 41, 56).
        {kCodeInfoText0, kBoth, [](SimDevice& d, Record& r, Answer&) {
             // Writes text of up to 256 bytes at offset 4.
             putText(&r[4], 256, d.kind() == DeviceKind::QM7 ? "VESK:QM7 (nvkerneld)" : "Halvorne Tessel9 (nvkerneld)");
             return uint32_t(kStatusOK);
         }},
        {kCodeInfoText1, kBoth, [](SimDevice& d, Record& r, Answer&) {
             char text[32];
             // Device 3 answers "NVK-0003".
             snprintf(text, sizeof text, "NVK-%04d", d.number());
             putText(&r[4], 256, text);
             return uint32_t(kStatusOK);
         }},
        {kCodeOpenFlag, kBoth, [](SimDevice&, Record& r, Answer&) { setWord(r, 4, 1); return uint32_t(kStatusOK); }},
        {kCodeDeviceDescriptor, kBoth, [](SimDevice& d, Record& r, Answer&) {
             DeviceDescriptor descriptor;
             descriptor.vendorId = d.mOptions.vendorId;
             descriptor.productId = d.mOptions.productId;
             // The major goes in the high byte and revision × 10 + stage in the low byte: 1.4.0
             // gives 0x0128.
             descriptor.bcdDevice = uint16_t(d.mRunning.major << 8 | (d.mRunning.revision * 10 + d.mRunning.stage));
             putDeviceDescriptor(&r[4], descriptor);
             return uint32_t(kStatusOK);
         }},
        {kCodeDriverVersion, kBoth, [](SimDevice& d, Record& r, Answer&) {
             setWord(r, 4, d.driverWord());
             setWord(r, 8, 0);
             return uint32_t(kStatusOK);
         }},
        {kCodeFirmwareVersion, kBoth, [](SimDevice& d, Record& r, Answer&) {
             const FirmwareVersion& v = d.mRunning;
             // Packs the bytes high to low: 1.4.0:A gives 0x01040041.
             uint32_t w = uint32_t(v.major) << 24 | uint32_t(v.revision) << 16 | uint32_t(v.stage) << 8 | uint8_t(v.kernel);
             // The firmwareWordZero option makes the device report 0 in place of the packed
             // version.
             setWord(r, 4, d.mOptions.firmwareWordZero ? 0 : w);
             return uint32_t(kStatusOK);
         }},
        {kCodeFirmwareExtra, kBoth, [](SimDevice& d, Record& r, Answer&) { putText(&r[4], 16, d.mOptions.extra); return uint32_t(kStatusOK); }},
        {25, kHalvorne, [](SimDevice& d, Record& r, Answer&) { setWord(r, 4, d.mUsb1Mode); return uint32_t(kStatusOK); }},
        {26, kHalvorne, [](SimDevice& d, Record& r, Answer&) { d.mUsb1Mode = word(r, 4); return uint32_t(kStatusOK); }},
        {27, kHalvorne, [](SimDevice& d, Record& r, Answer&) { setWord(r, 4, d.mDigitalOutMode); return uint32_t(kStatusOK); }},
        {28, kHalvorne, [](SimDevice& d, Record& r, Answer&) { d.mDigitalOutMode = word(r, 4); return uint32_t(kStatusOK); }},
        // Firmware update: prepare, then tunnelled control requests.
        {kCodePrepare, kBoth, [](SimDevice& d, Record&, Answer&) {
             // A refused prepare leaves mPrepared as it was.
             if (d.mFaults.prepareRefused)
                 return uint32_t(kStatusBusy);
             d.mPrepared = true;
             return uint32_t(kStatusOK);
         }},
        {kCodeControlRequest, kBoth, [](SimDevice& d, Record& r, Answer& a) { return d.controlRequest(r, a); }},
        // Levels, control port, streaming, routing, codec registers.
        {35, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // Code 35 answers the first 16 input levels; code 72 below answers 32.
             for (size_t i = 0; i < 16; ++i)
                 setWord(r, 4 + 4 * i, d.mInLevels[i]);
             return uint32_t(kStatusOK);
         }},
        {36, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // A zero count is rejected; otherwise the byte is added to the running total in
             // mCPortBytes.
             if (r[4] == 0)
                 return uint32_t(kStatusBadArgument);
             d.mCPortBytes += r[4];
             return uint32_t(kStatusOK);
         }},
        {37, kHalvorne, [](SimDevice& d, Record&, Answer&) { d.mStreaming = true; return uint32_t(kStatusOK); }},
        {38, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // Stops streaming and answers 1; code 39 then reports 2.
             d.mStreaming = false;
             setWord(r, 4, 1);
             return uint32_t(kStatusOK);
         }},
        {39, kHalvorne, [](SimDevice& d, Record& r, Answer&) { setWord(r, 4, d.mStreaming ? 1 : 2); return uint32_t(kStatusOK); }},
        {40, kHalvorne, [](SimDevice& d, Record& r, Answer& a) {
             // Word 4 picks the table (nonzero for in, zero for out), word 8 the index and word 12
             // the value. Both tables are bounded by mRoutingIn's size. propertiesChanged makes
             // the backend republish the routing.
             uint32_t index = word(r, 8);
             if (index >= d.mRoutingIn.size())
                 return uint32_t(kStatusBadArgument);
             (word(r, 4) ? d.mRoutingIn : d.mRoutingOut)[index] = int32_t(word(r, 12));
             a.propertiesChanged = true;
             return uint32_t(kStatusOK);
         }},
        {41, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // The key joins the two 16-bit fields at offsets 4 and 6: 0x0001 and 0x0002 give
             // 0x00010002. A register never written reads as 0.
             auto it = d.mCodecRegisters.find(uint32_t(get16(&r[4])) << 16 | get16(&r[6]));
             put16(&r[8], it == d.mCodecRegisters.end() ? 0 : it->second);
             return uint32_t(kStatusOK);
         }},
        {42, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // Writing creates the register or overwrites it.
             d.mCodecRegisters[uint32_t(get16(&r[4])) << 16 | get16(&r[6])] = get16(&r[8]);
             return uint32_t(kStatusOK);
         }},
        {kCodeStatusWords, kBoth, [](SimDevice& d, Record& r, Answer&) {
             // Answers the device number and whether a prepare is in force.
             setWord(r, 4, uint32_t(d.number()));
             setWord(r, 8, d.mPrepared ? 1 : 0);
             return uint32_t(kStatusOK);
         }},
        {49, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // Answers 32 output levels.
             for (size_t i = 0; i < 32; ++i)
                 setWord(r, 4 + 4 * i, d.mOutLevels[i]);
             return uint32_t(kStatusOK);
         }},
        // Channel map, open info, configuration and map, name.
        {65, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             for (size_t i = 0; i < 16; ++i)
                 setWord(r, 4 + 4 * i, d.mChannelMap[i]);
             return uint32_t(kStatusOK);
         }},
        {66, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // Code 66 replaces all 16 channel-map entries.
             for (size_t i = 0; i < 16; ++i)
                 d.mChannelMap[i] = word(r, 4 + 4 * i);
             return uint32_t(kStatusOK);
         }},
        {kCodeOpenInfo, kBoth, [](SimDevice& d, Record& r, Answer&) {
             setWord(r, 4, 1);
             setWord(r, 8, uint32_t(d.number()));
             return uint32_t(kStatusOK);
         }},
        {68, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // Code 68 selects a configuration and loads the channel map from offset 24 in one
             // call, then echoes the configuration's words.
             uint32_t id = word(r, 4);
             if (id >= d.mConfigs.size())
                 return uint32_t(kStatusBadArgument);
             d.mCurrentConfig = id;
             for (size_t i = 0; i < 16; ++i)
                 d.mChannelMap[i] = word(r, 24 + 4 * i);
             for (size_t i = 0; i < 5; ++i)
                 setWord(r, 4 + 4 * i, d.mConfigs[id].words[i]);
             return uint32_t(kStatusOK);
         }},
        {kCodeConfigAndMap, kBoth, [](SimDevice& d, Record& r, Answer&) {
             // Configuration words go at offsets 4..20 and the map at 24..84, the same layout code
             // 68 reads.
             for (size_t i = 0; i < 5; ++i)
                 setWord(r, 4 + 4 * i, d.mConfigs[d.mCurrentConfig].words[i]);
             for (size_t i = 0; i < 16; ++i)
                 setWord(r, 24 + 4 * i, d.mChannelMap[i]);
             return uint32_t(kStatusOK);
         }},
        {70, kHalvorne, [](SimDevice& d, Record& r, Answer&) { memcpy(&r[4], d.mName.data(), 32); return uint32_t(kStatusOK); }},
        {71, kHalvorne, [](SimDevice& d, Record& r, Answer&) { memcpy(d.mName.data(), &r[4], 32); return uint32_t(kStatusOK); }},
        {72, kHalvorne, [](SimDevice& d, Record& r, Answer&) {
             // Answers 32 input levels.
             for (size_t i = 0; i < 32; ++i)
                 setWord(r, 4 + 4 * i, d.mInLevels[i]);
             return uint32_t(kStatusOK);
         }},
        {kCodeReenumerate, kBoth, [](SimDevice&, Record&, Answer& a) { a.reenumerate = true; return uint32_t(kStatusOK); }},
    };
    // A linear search; the first row with the code wins, and an unknown code gives null.
    for (const Row& row : rows)
        if (row.code == code)
            return &row;
    return nullptr;
}

const char* serviceClassOf(DeviceKind kind)
{
    // Any kind other than QM7 gets the Halvorne class.
    return kind == DeviceKind::QM7 ? kClassQM7 : kClassHalvorne;
}

SimDevice::SimDevice(int number, const DeviceOptions& options)
    : mNumber(number), mOptions(options), mRunning(options.firmware), mFlash(makePayload(options.firmware))
{
    // Three configurations of five words each.
    mConfigs = {{Config{{0, 2, 0, 2, 48000}}, Config{{1, 4, 1, 4, 48000}}, Config{{2, 8, 2, 8, 96000}}}};
    // 0xFF marks a channel-map entry as unused.
    mChannelMap.fill(0xFF);
    mChannelMap[0] = 0;
    mChannelMap[1] = 1;
    mChannelMap[9] = 5; // outputs: entries 8 and 10 unused, the two channels land on 9 and 11
    mChannelMap[11] = 7;
    for (size_t i = 0; i < 32; ++i) {
        // Each index gets its own level: input 3 reads 0x1003 and output 3 reads 0x2003.
        mInLevels[i] = 0x1000 + uint32_t(i);
        mOutLevels[i] = 0x2000 + uint32_t(i);
    }
    // Input routing starts as the identity; output routing starts at 100 plus the index.
    for (size_t i = 0; i < mRoutingIn.size(); ++i) {
        mRoutingIn[i] = int32_t(i);
        mRoutingOut[i] = int32_t(i) + 100;
    }
    // snprintf cuts the name to fit mName.
    snprintf(mName.data(), mName.size(), "Tessel9 #%d", number);
}

uint32_t SimDevice::driverWord() const
{
    // Build 0, stage 4 (release), revision 5, minor 1.
    return driverVersionWord(mOptions.driverMajor, 1, 5, 4, 0);
}

Answer SimDevice::call(const uint8_t* input, size_t size, bool holder)
{
    // Remembered for controlRequest, which lets only the holder touch flash pages.
    mCallerHolds = holder;
    Answer answer;
    // A record of the wrong size fails before any fault or handler is considered.
    if (size != kRecordSize) {
        answer.status = kStatusBadArgument;
        answer.length = 0;
        return answer;
    }
    // The answer starts as the request, so a field a handler leaves alone is echoed back.
    memcpy(answer.record.data(), input, kRecordSize);
    uint32_t code = word(answer.record, 0);
    // kAnyCode matches every code; any other negative value matches none.
    auto matches = [code](int faultCode) { return faultCode == kAnyCode || (faultCode >= 0 && uint32_t(faultCode) == code); };
    // Stall is checked before close, and both before the table, so a stalled or closed code never
    // reaches its handler.
    if (matches(mFaults.stallCode)) {
        answer.action = Answer::kStall;
        return answer;
    }
    if (matches(mFaults.closeCode)) {
        answer.action = Answer::kClose;
        return answer;
    }
    const CodeTable::Row* row = CodeTable::find(code);
    unsigned kind = mOptions.kind == DeviceKind::QM7 ? kQM7 : kHalvorne;
    // A fail fault wins even over a code this kind does not serve.
    if (mFaults.failCodes.count(code))
        answer.status = kStatusDevice;
    else if (!row || !(row->kinds & kind))
        answer.status = kStatusUnsupported;
    else
        answer.status = row->handler(*this, answer.record, answer);
    // A failed answer carries no record. The short fault truncates only successful answers, to
    // shortLength.
    if (answer.status != kStatusOK)
        answer.length = 0;
    else if (matches(mFaults.shortCode))
        answer.length = mFaults.shortLength;
    return answer;
}

uint32_t SimDevice::controlRequest(Record& r, Answer& answer)
{
    ControlRequest q{};
    // readControlRequest decodes the tunnelled request by driverMajor; any nonzero status it
    // returns is passed on as is.
    if (uint32_t status = readControlRequest(r.data(), mOptions.driverMajor, &q))
        return status;
    switch (q.request) {
    case kRequestPage: {
        // Pages are available only after a prepare, and only to the holder.
        if (!mPrepared || !mCallerHolds)
            return kStatusDevice; // not prepared, or by another connection
        // Each request moves exactly one page.
        if (q.length != kPageSize || q.index >= kPageCount)
            return kStatusBadArgument;
        // With 64-byte pages, page 2 starts at byte 128 of mFlash.
        uint8_t* page = &mFlash[size_t(q.index) * kPageSize];
        if (q.in) {
            if (mFaults.readFailPage == q.index)
                return kStatusDevice;
            memcpy(q.data, page, kPageSize);
            // The flip corrupts only the copy sent out; the flash itself stays intact.
            if (mFaults.corruptPage == q.index)
                q.data[mFaults.corruptOffset] ^= 0xFF;
        } else {
            // A failed write leaves the page unchanged.
            if (mFaults.writeFailPage == q.index)
                return kStatusDevice;
            memcpy(page, q.data, kPageSize);
        }
        // Records that one page was transferred.
        setTransferred(r.data(), q, kPageSize);
        return kStatusOK;
    }
    case kRequestVersion: {
        if (!q.in || q.length < 3)
            return kStatusBadArgument;
        // 1.4.0:A reads back as 'A', 1, 40.
        q.data[0] = uint8_t(mRunning.kernel);
        q.data[1] = mRunning.major;
        q.data[2] = uint8_t(mRunning.revision * 10 + mRunning.stage);
        setTransferred(r.data(), q, 3);
        return kStatusOK;
    }
    case kRequestReplug:
        if (q.in)
            return kStatusBadArgument;
        // A replug must be an out request; the backend sees reenumerate and replugs the unit.
        answer.reenumerate = true;
        setTransferred(r.data(), q, 0);
        return kStatusOK;
    default:
        return kStatusUnsupported;
    }
}

void SimDevice::boot()
{
    // Clears mPrepared, so each update needs a new prepare after a replug.
    mPrepared = false;
    FirmwareVersion written;
    // The replugVersion fault overrides the flash, for one boot only.
    if (mFaults.replugVersionSet) {
        mRunning = mFaults.replugVersion;
        mFaults.replugVersionSet = false;
    } else if (readDescriptor(mFlash.data(), mFlash.size(), &written)) {
        mRunning = written;
    }
    // Pages that do not check out leave the old firmware running.
}

plist_t SimDevice::properties() const
{
    plist_t dict = plist_new_dict();
    // publishIds controls whether the vendor and product ids are published.
    if (mOptions.publishIds) {
        plist_dict_set_item(dict, "idVendor", plist_new_uint(mOptions.vendorId));
        plist_dict_set_item(dict, "idProduct", plist_new_uint(mOptions.productId));
    }
    plist_dict_set_item(dict, "NVDeviceNumber", plist_new_uint(uint64_t(mNumber)));
    plist_dict_set_item(dict, "USB Product Name",
                        plist_new_string(mOptions.kind == DeviceKind::QM7 ? "VESK:QM7" : "Tessel9"));
    if (mOptions.kind == DeviceKind::Halvorne) {
        uint8_t uid[8];
        // The uid's bytes are stored least significant first.
        for (int i = 0; i < 8; ++i)
            uid[i] = uint8_t(mOptions.uid >> (8 * i));
        plist_dict_set_item(dict, "HalvorneUID", plist_new_data(reinterpret_cast<const char*>(uid), sizeof uid));
        plist_t ext = plist_new_dict();
        for (size_t i = 0; i < mRoutingIn.size(); ++i) {
            // Values go through int64 before uint64, so a routing of -1 is published as
            // 0xFFFFFFFFFFFFFFFF.
            plist_dict_set_item(ext, ("RoutingIn" + std::to_string(i)).c_str(), plist_new_uint(uint64_t(int64_t(mRoutingIn[i]))));
            plist_dict_set_item(ext, ("RoutingOut" + std::to_string(i)).c_str(), plist_new_uint(uint64_t(int64_t(mRoutingOut[i]))));
        }
        plist_dict_set_item(dict, "ZrExtData", ext);
    }
    return dict;
}

std::string SimDevice::describe() const
{
    char text[160];
    // Text longer than 159 characters is cut off.
    snprintf(text, sizeof text, "%s fw %s driver-major %u vendor 0x%04x product 0x%04x%s", mOptions.kind == DeviceKind::QM7 ? "qm7" : "halvorne",
             versionText(mRunning).c_str(), unsigned(mOptions.driverMajor), unsigned(mOptions.vendorId),
             unsigned(mOptions.productId), mPrepared ? " prepared" : "");
    return text;
}

} // namespace nvk
