#include "xcodeclzw.h"

#include "nvbytebuffer.h"

#include <cstring>
#include <new>

namespace {

constexpr uint32_t kNoCode = 0xFFFFFFFFu;   // no code: the input ends inside the first one
// Set in the slot findNode gives back when the child is there.
constexpr uint32_t kFound = 0x80000000u;

// A hashed slot's key: a parent is at most 4094 (the dictionary starts over as soon as 4095
// is added), so parent and byte fit in 20 bits.
inline uint32_t indexKey(uint32_t parent, uint32_t c) { return (parent << 8) | c; }
// A longer string's slot comes from a hash of the string's own bytes: a pair's hash is its two
// bytes (its slot in the direct part), extended by each further byte the loop reads. The hash
// waits for no match, so a byte's probe starts as soon as the byte is read instead of after
// the load that found the parent; the key still names the parent, so a match stays exact.
inline uint32_t extendHash(uint32_t hash, uint32_t c) { return ((hash << 5) | (hash >> 27)) ^ c; }
inline uint32_t hashedSlot(uint32_t hash) { return (hash * 2654435761u) >> 18; }   // below 16384

// Reserves in an emptied owned buffer the block that byte-by-byte writes of about n bytes
// grow it to (0, 2, 6, 14, ...), so that it fills in place instead of being copied at every
// doubling. Only the pages grown into are touched.
void reserveGrowth(NVByteBuffer& out, uint64_t n)
{
    uint64_t size = 0;
    while (size < n)
        size = (size + 1) * 2;
    out.reserve(static_cast<unsigned long>(size));
}

// The pointer table of one side, allocated on first use and cleared for the call.
template <typename T> bool clearedTable(T**& table, uint32_t size)
{
    if (table == nullptr)
        table = new (std::nothrow) T*[size];
    if (table == nullptr)
        return false;
    std::memset(table, 0, size * sizeof(T*));
    return true;
}

} // namespace

XCodecLZW::XCodecLZW()
    : mEncNextCode(0), mEncCodeAcc(0), mEncCodeBits(0), mEncInAcc(0), mEncInBits(0),
      mEncStartWidth(9), mEncWidth(9), mEncLiteralCount(256), mEncMaxLiteral(255), mEncTable(nullptr),
      mDecNextCode(0), mDecOutAcc(0), mDecCodeAcc(0), mDecOutBits(0), mDecCodeBits(0),
      mDecStartWidth(9), mDecWidth(9), mDecLiteralCount(256), mDecMaxLiteral(255), mDecTable(nullptr),
      mEncNodes(nullptr), mDecStrings(nullptr), mEncTop(0), mDecTop(0)
{
}

XCodecLZW::~XCodecLZW()
{
    delete mEncNodes;
    delete mDecStrings;
    delete[] mEncTable;
    delete[] mDecTable;
}

// ---- Encoder ----------------------------------------------------------------------------

// While the loop runs, the counters live here instead of in the fields, which every byte
// stored to the output could otherwise overwrite as far as the compiler knows: the code
// accumulator (64 bits wide while running, so that whole bytes go out six at a time), its
// bit count, the next free code, the width, and the next free staging byte.
struct XCodecLZW::EncodeRun {
    uint64_t acc;
    uint32_t bits;
    uint32_t next;
    uint32_t width;
    unsigned char* q;
    // The hash of the current string's bytes, while it is longer than one byte.
    uint32_t hash;
    // The dictionary's block, for the same reason.
    XEncodeNodes* trie;
};

// The node block and the child index are had once and kept. Each table entry points at its
// node in the block from the start, so addNode finds its node already there; entries are
// emptied again by removeDictionaryEncode.
bool XCodecLZW::initDictionary_1_Encode(uint64_t inputSize)
{
    mEncStartWidth = 9;
    mEncLiteralCount = 1u << (mEncStartWidth - 1);
    mEncMaxLiteral = mEncLiteralCount - 1;
    if (mEncNodes == nullptr) {
        mEncNodes = new (std::nothrow) XEncodeNodes;
        if (mEncNodes == nullptr)
            return false;
        std::memset(mEncNodes->mChildCode, 0, sizeof mEncNodes->mChildCode);
    }
    for (uint32_t code = 0; code < mEncLiteralCount; ++code) {
        XEncodeDictionaryValue& node = mEncNodes->mNodes[code];
        node.mValue = node.mCode = code;
        node.mChild = node.mSibling = nullptr;
        mEncNodes->mLastChild[code] = 0;
        mEncTable[code] = &node;
    }
    // Each input byte gives out at most one code: the entries of codes beyond that are never
    // taken, and stay null.
    mEncTop = static_cast<uint32_t>(inputSize < kTableSize - mEncLiteralCount ? mEncLiteralCount + inputSize : kTableSize);
    for (uint32_t code = mEncLiteralCount; code < mEncTop; ++code) {
        mEncNodes->mNodes[code].mCode = code;
        mEncTable[code] = &mEncNodes->mNodes[code];
    }
    mEncNextCode = mEncLiteralCount;
    mEncWidth = mEncStartWidth;
    return true;
}

// Clearing the links of every node comes down to those of the single bytes: an added node
// gets empty links when addNode gives its code out again, and until then no node links to
// it. The child index loses exactly the slots of the codes given out.
void XCodecLZW::initDictionary_2_Encode()
{
    for (uint32_t code = 0; code < mEncLiteralCount; ++code) {
        mEncNodes->mNodes[code].mChild = nullptr;
        mEncNodes->mLastChild[code] = 0;
    }
    emptyChildIndex(mEncNextCode);
    mEncNextCode = mEncLiteralCount;
    mEncWidth = mEncStartWidth;
}

// Frees the child index's slots of the codes from 256 below next. A slot's key needs no
// clearing: it is read only while the slot holds a code.
void XCodecLZW::emptyChildIndex(uint32_t next)
{
    uint16_t* const childCode = mEncNodes->mChildCode;
    const uint32_t* const slotOf = mEncNodes->mSlotOf;
    for (uint32_t code = mEncLiteralCount; code < next; ++code)
        childCode[slotOf[code]] = 0;
}

[[gnu::always_inline]] inline uint32_t XCodecLZW::findNode(uint32_t node, unsigned int c, uint32_t& hash, uint32_t& slot, const EncodeRun& run) const
{
    const uint16_t* const childCode = run.trie->mChildCode;
    uint32_t child;
    if (node < 256) {
        slot = (node << 8) | c;
        hash = slot;
        child = childCode[slot];
    } else {
        const uint16_t* const codes = childCode + XEncodeNodes::kByteSlots;
        const uint32_t* const keys = run.trie->mKey;
        const uint32_t key = indexKey(node, c);
        hash = extendHash(hash, c);
        size_t k = hashedSlot(hash);
        while ((child = codes[k]) != 0 && keys[k] != key)
            k = (k + 1) % XEncodeNodes::kHashSlots;
        slot = static_cast<uint32_t>(XEncodeNodes::kByteSlots + k);
    }
    if (child != 0) {
        slot |= kFound;
        return child;
    }
    const uint32_t last = run.trie->mLastChild[node];   // 0: no child yet
    return last == 0 ? node : last;
}

[[gnu::always_inline]] inline bool XCodecLZW::isChildSlot(uint32_t slot) const { return (slot & kFound) != 0; }

[[gnu::always_inline]] inline void XCodecLZW::addNode(uint32_t parent, uint32_t last, unsigned int c, uint32_t slot, EncodeRun& run)
{
    const uint32_t code = run.next;
    XEncodeDictionaryValue* const nodes = run.trie->mNodes;
    XEncodeDictionaryValue* const node = nodes + code;   // mEncTable[code]
    node->mValue = c;
    node->mChild = nullptr;   // left over from before a reset
    node->mSibling = nullptr;
    run.trie->mLastChild[code] = 0;
    // The link to set is picked without a branch: which one it is changes from code to code
    // as freely as the input does.
    // (last is parent when the parent has no child yet.)
    XEncodeDictionaryValue* XEncodeDictionaryValue::*const link =
        last == parent ? &XEncodeDictionaryValue::mChild : &XEncodeDictionaryValue::mSibling;
    nodes[last].*link = node;
    run.trie->mLastChild[parent] = static_cast<uint16_t>(code);
    run.trie->mChildCode[slot] = static_cast<uint16_t>(code);
    if (slot >= XEncodeNodes::kByteSlots)
        run.trie->mKey[slot - XEncodeNodes::kByteSlots] = indexKey(parent, c);
    run.trie->mSlotOf[code] = slot;
    run.next = code + 1;
    if (run.next == 1u << run.width)
        run.width += 1;
}

[[gnu::always_inline]] inline bool XCodecLZW::idDictionaryFull(const EncodeRun& run) const { return run.next == kTableSize; }

void XCodecLZW::flushStage(unsigned char* end, NVByteBuffer& out)
{
    // As single-byte writes would leave them, block growth included: an owned block grows
    // to twice its size plus one each time the next byte does not fit.
    const unsigned int n = static_cast<unsigned int>(end - mStage);
    while (!out.isWrapped() && out.getWritePos() + n > out.getSize()) {
        unsigned long size = out.getSize();
        out.resizeAndKeep((size + 1) * 2);
        if (out.getSize() == size)
            break;   // no memory: the write stops at the old end
    }
    out.write(mStage, n);
}

// Whole bytes wait in the accumulator until there are six of them, which go out in one
// eight-byte store whose surplus the next store overwrites: the same bytes as one at a time,
// with a branch taken once every four to five codes.
[[gnu::always_inline]] inline void XCodecLZW::writeCodeLR(unsigned int code, EncodeRun& run)
{
    run.acc = (run.acc << run.width) | code;
    run.bits += run.width;
    if (run.bits >= 48) {
        const uint64_t word = __builtin_bswap64(run.acc << (64 - run.bits));
        std::memcpy(run.q, &word, 8);
        run.q += 6;
        run.bits -= 48;
    }
}

void XCodecLZW::completeEncodingLR(EncodeRun& run, NVByteBuffer& out)
{
    while (run.bits >= 8) {
        run.bits -= 8;
        *run.q++ = static_cast<unsigned char>(run.acc >> run.bits);
    }
    if (run.bits > 0)
        *run.q++ = static_cast<unsigned char>(run.acc << (8 - run.bits));
    run.acc = 0;
    run.bits = 0;
    flushStage(run.q, out);
    run.q = mStage;
}

inline unsigned int XCodecLZW::readInput(NVByteBuffer& in)
{
    if (mEncInBits == 0) {   // whole bytes in, whole bytes out: the accumulator stays empty
        unsigned char b = 0;
        in >> b;
        return b;
    }
    while (mEncInBits < 8) {
        unsigned char b = 0;
        in >> b;
        mEncInAcc = (mEncInAcc << 8) | b;
        mEncInBits = static_cast<uint8_t>(mEncInBits + 8);
    }
    mEncInBits = static_cast<uint8_t>(mEncInBits - 8);
    unsigned int v = (mEncInAcc >> mEncInBits) & 0xFF;
    mEncInAcc &= (1u << mEncInBits) - 1;
    return v;
}

inline bool XCodecLZW::isEndInput(NVByteBuffer& in) const { return mEncInBits < 8 && in.eos(); }

// Empties what this call set: the table entries and the child index's slots. The node
// block and the index stay for the next call.
void XCodecLZW::removeDictionaryEncode()
{
    if (mEncTable != nullptr)
        std::memset(mEncTable, 0, mEncTop * sizeof(*mEncTable));
    if (mEncNodes != nullptr)
        emptyChildIndex(mEncNextCode);
    mEncTop = 0;
    mEncNextCode = mEncLiteralCount;
}

// A block of codes of one width, out of line so that its state has the registers to itself
// and the width is a constant. It ends at stop, or just after the code at which the width
// grows or the dictionary fills.
template <uint32_t Width>
[[gnu::noinline]] const unsigned char* XCodecLZW::encodeBytes(const unsigned char* p, const unsigned char* stop, uint32_t& curRef, EncodeRun& runRef)
{
    EncodeRun run = runRef;
    uint32_t cur = curRef;
    while (p < stop) {
        if (run.width != Width)
            __builtin_unreachable();   // the block ends where it grows: a constant in here
        const unsigned int c = *p++;
        uint32_t slot;
        uint32_t hash = run.hash;
        const uint32_t n = findNode(cur, c, hash, slot, run);
        if (isChildSlot(slot)) {
            cur = n;
            run.hash = hash;
            continue;
        }
        writeCodeLR(cur, run);
        addNode(cur, n, c, slot, run);
        cur = c;
        if (run.width != Width)
            break;
    }
    runRef = run;
    curRef = cur;
    return p;
}

bool XCodecLZW::encode(NVByteBuffer& in, NVByteBuffer& out)
{
    in.rewind();
    out.resize(0);
    mEncCodeAcc = mEncInAcc = 0;
    mEncCodeBits = mEncInBits = 0;
    // Between calls every entry is null already; only a new table needs clearing.
    if (mEncTable == nullptr && !clearedTable(mEncTable, kTableSize))
        return false;
    if (isEndInput(in))
        return true;
    if (!initDictionary_1_Encode(in.getSize()))
        return false;

    // At most 12 bits per input byte, and a last partial byte.
    reserveGrowth(out, (static_cast<uint64_t>(in.getSize()) * 12 + 7) / 8 + 1);
    EncodeRun run {0, 0, mEncNextCode, mEncWidth, mStage, 0, mEncNodes};
    uint32_t cur = readInput(in);
    // Whole bytes pass readInput() unchanged, so the loop takes them straight from the block:
    // isEndInput() is the end of the block.
    const unsigned char* p = in.getBuffer() + (in.getSize() - in.getRemaining());
    const unsigned char* const end = in.getBuffer() + in.getSize();
    // Each byte gives out at most one code of at most 12 bits, and up to 47 bits wait in the
    // accumulator: a block runs on no further than the staging block has room for.
    constexpr uint32_t kRoomAfterFlush = (kStageSize - 16) * 8 / 12;
    while (p < end) {
        uint64_t room = static_cast<uint64_t>(mStage + kStageSize - 16 - run.q) * 8 / 12;
        if (room < kRoomAfterFlush / 4) {
            flushStage(run.q, out);
            run.q = mStage;
            room = kRoomAfterFlush;
        }
        const unsigned char* const stop = static_cast<uint64_t>(end - p) > room ? p + room : end;
        switch (run.width) {
        case 9: p = encodeBytes<9>(p, stop, cur, run); break;
        case 10: p = encodeBytes<10>(p, stop, cur, run); break;
        case 11: p = encodeBytes<11>(p, stop, cur, run); break;
        default: p = encodeBytes<12>(p, stop, cur, run); break;
        }
        if (idDictionaryFull(run)) {
            mEncNextCode = run.next;
            initDictionary_2_Encode();
            run.next = mEncNextCode;
            run.width = mEncWidth;
        }
    }
    in.skip(in.getRemaining());
    writeCodeLR(cur, run);
    completeEncodingLR(run, out);
    mEncNextCode = run.next;
    mEncWidth = static_cast<uint8_t>(run.width);
    removeDictionaryEncode();
    return true;
}

// ---- Decoder ----------------------------------------------------------------------------

// Grows an owned output block until n more bytes fit after pos, or no more memory can be
// had; the new size. Out of line: the loop's state stays in registers.
static uint32_t growOutput(NVByteBuffer& out, uint32_t pos, uint32_t n)
{
    uint32_t size = static_cast<uint32_t>(out.getSize());
    while (static_cast<uint64_t>(pos) + n > size) {
        out.resizeAndKeep((static_cast<unsigned long>(size) + 1) * 2);
        if (out.getSize() == size)
            break;   // no memory
        size = static_cast<uint32_t>(out.getSize());
    }
    return size;
}

// While the loop runs, the code accumulator and its bit count, the next free code and the
// width live here, for the same reason as the encoder's; with the input left, the entry
// block, and the output block written in place. A block grows as byte-by-byte writes would
// grow it: to twice its size plus one each time a byte does not fit.
struct XCodecLZW::DecodeRun {
    uint64_t codeAcc;   // 64 bits wide while running, so that four bytes go in at once
    uint32_t codeBits;
    uint32_t outAcc;
    uint32_t outBits;
    uint32_t next;
    uint32_t width;
    const unsigned char* src;
    const unsigned char* srcEnd;
    XDecodeStrings* strings;
    NVByteBuffer* out;
    unsigned char* base;
    uint32_t pos;
    uint32_t size;
    bool owned;
    // Where the previous code's string stands in the output, and its length.
    uint32_t prevPos;
    uint32_t prevLen;

    // Room for n more bytes; false when the block cannot grow that far.
    [[gnu::always_inline]] bool room(uint32_t n)
    {
        if (static_cast<uint64_t>(pos) + n <= size)
            return true;
        if (owned) {
            size = growOutput(*out, pos, n);
            base = out->getBuffer();
        }
        return static_cast<uint64_t>(pos) + n <= size;
    }
    // The n bytes at from (wholly before pos) once more at pos. Short strings go in one
    // sixteen-byte copy, and longer ones sixteen bytes at a time, where an owned block has
    // room for the surplus: every byte of the string is read before any store can reach it,
    // since from + n <= pos. The surplus lies below pos + 16 at any time and is zeroed again
    // at the end.
    [[gnu::always_inline]] void copy(uint32_t from, uint32_t n)
    {
        unsigned char* d = base + pos;
        const unsigned char* f = base + from;
        if (owned && static_cast<uint64_t>(pos) + n + 16 <= size) {
            for (uint32_t k = 0; k < n; k += 16) {
                unsigned char chunk[16];
                std::memcpy(chunk, f + k, 16);
                std::memcpy(d + k, chunk, 16);
            }
        } else {
            std::memcpy(d, f, n);
        }
        pos += n;
    }
};

// The entry block is had once and kept. The single bytes' entries are set for every call;
// each table entry points at its entry in the block from the start, and is emptied again by
// removeDictionaryDecode.
bool XCodecLZW::initDictionary_1_Decode(uint64_t inputSize)
{
    mDecStartWidth = 9;
    mDecLiteralCount = 256;
    mDecMaxLiteral = 255;
    if (mDecStrings == nullptr)
        mDecStrings = new (std::nothrow) XDecodeStrings;
    if (mDecStrings == nullptr)
        return false;
    XDecodeDictionaryValue* const entries = mDecStrings->mEntries;
    for (uint32_t code = 0; code <= mDecMaxLiteral; ++code) {
        entries[code].mValue = code;
        entries[code].mLink = nullptr;
        mDecTable[code] = &entries[code];
    }
    // A code takes at least nine bits of input, so this input gives out at most this many
    // codes; the entries of codes beyond that are never taken, and stay null.
    const uint64_t codes = inputSize * 8 / mDecStartWidth;
    mDecTop = static_cast<uint32_t>(codes < kTableSize - mDecLiteralCount ? mDecLiteralCount + codes : kTableSize);
    for (uint32_t code = mDecLiteralCount; code < mDecTop; ++code)
        mDecTable[code] = &entries[code];
    mDecNextCode = mDecLiteralCount;
    mDecWidth = mDecStartWidth;
    return true;
}

// An entry from 256 gets its link when addString gives its code out again, and no code at
// or above the next free one is ever written: the links need no clearing here.
void XCodecLZW::initDictionary_2_Decode()
{
    mDecNextCode = mDecLiteralCount;
    mDecWidth = mDecStartWidth;
}

[[gnu::always_inline]] inline bool XCodecLZW::hasCode(const DecodeRun& run) const
{
    return run.codeBits + 8 * static_cast<uint64_t>(run.srcEnd - run.src) >= run.width;
}

[[gnu::always_inline]] inline unsigned int XCodecLZW::readCodeLR(DecodeRun& run)
{
    if (run.codeBits < run.width && run.srcEnd - run.src >= 4) {
        uint32_t four;
        std::memcpy(&four, run.src, 4);
        run.codeAcc = (run.codeAcc << 32) | __builtin_bswap32(four);
        run.codeBits += 32;
        run.src += 4;
    }
    while (run.codeBits < run.width) {
        run.codeAcc = (run.codeAcc << 8) | *run.src++;
        run.codeBits += 8;
    }
    run.codeBits -= run.width;
    const auto code = static_cast<unsigned int>(run.codeAcc >> run.codeBits);
    run.codeAcc &= (uint64_t(1) << run.codeBits) - 1;
    return code;
}

// Eight bits through the output accumulator, which therefore only ever holds whole bytes:
// the byte v.
[[gnu::always_inline]] inline bool XCodecLZW::writeOutput(unsigned int v, DecodeRun& run)
{
    run.outAcc = (run.outAcc << 8) | (v & 0xFF);
    run.outBits += 8;
    while (run.outBits >= 8) {
        if (!run.room(1))
            return false;
        run.outBits -= 8;
        run.base[run.pos++] = static_cast<unsigned char>(run.outAcc >> run.outBits);
    }
    run.outAcc &= (1u << run.outBits) - 1;
    return true;
}

// The string of code, from its root byte to its last, and *first set to the root byte.
// Each entry's string already stands in the output (where the entry was made from its
// prefix's string and the next byte), so it is copied from there rather than gathered by
// following mLink to the root: the same bytes in the same order.
[[gnu::always_inline]] inline bool XCodecLZW::writeLink(unsigned int code, unsigned int* first, DecodeRun& run)
{
    const uint32_t len = run.strings->mLength[code];
    const uint32_t start = run.pos;
    if (!run.room(len)) {
        const uint32_t fits = run.size - run.pos;
        run.copy(run.strings->mOffset[code], fits);
        return false;
    }
    run.copy(run.strings->mOffset[code], len);
    *first = run.base[start];
    return true;
}

[[gnu::always_inline]] inline bool XCodecLZW::writeString(unsigned int prev, unsigned int code, unsigned int& first, DecodeRun& run)
{
    bool whole;
    if (code <= mDecMaxLiteral) {
        whole = writeOutput(code, run);
        first = code;
    } else if (code < run.next) {
        whole = writeLink(code, &first, run);
    } else {   // the code being defined: prev's string and the first byte of prev's string
        const unsigned int prevFirst = first;
        whole = (prev <= mDecMaxLiteral ? writeOutput(prev, run) : writeLink(prev, &first, run)) &&
                writeOutput(prevFirst, run);
        first = prevFirst;
    }
    return whole;
}

[[gnu::always_inline]] inline void XCodecLZW::addString(unsigned int prev, unsigned int c, DecodeRun& run)
{
    const uint32_t code = run.next;
    XDecodeDictionaryValue* const entries = run.strings->mEntries;
    XDecodeDictionaryValue* const entry = entries + code;   // mDecTable[code]
    entry->mValue = c;
    entry->mLink = entries + prev;
    // Its string, prev's and the byte c, stands where prev's string was written.
    run.strings->mOffset[code] = run.prevPos;
    run.strings->mLength[code] = static_cast<uint16_t>(run.prevLen + 1);
    run.next = code + 1;
    if (run.next + 1 == 1u << run.width)
        run.width += 1;
}

// The decoding loop for codes of width Width, out of line so that its state has the
// registers to itself and the width is a constant: what ended it.
template <uint32_t Width>
[[gnu::noinline]] XCodecLZW::DecodeTurn XCodecLZW::decodeCodes(unsigned int& prevRef, unsigned int& firstRef, DecodeRun& runRef)
{
    DecodeRun run = runRef;
    unsigned int prev = prevRef;
    unsigned int first = firstRef;
    DecodeTurn turn = DecodeTurn::End;
    while (hasCode(run)) {
        if (run.width != Width)
            __builtin_unreachable();   // the block ends where it grows
        if (run.outBits != 0)
            __builtin_unreachable();   // writeOutput puts whole bytes through
        const unsigned int code = readCodeLR(run);
        if (code > run.next)
            break;   // past the next free code
        const uint32_t start = run.pos;
        if (!writeString(prev, code, first, run))
            break;   // the output is full
        if (run.next == kTableSize - 2) {
            turn = DecodeTurn::Reset;
            break;
        }
        addString(prev, first, run);
        run.prevPos = start;
        run.prevLen = run.pos - start;
        prev = code;
        if (run.width != Width) {
            turn = DecodeTurn::Widened;
            break;
        }
    }
    runRef = run;
    prevRef = prev;
    firstRef = first;
    return turn;
}

void XCodecLZW::completeOutput(NVByteBuffer& out)
{
    if (mDecOutBits > 0)
        out << static_cast<unsigned char>(mDecOutAcc << (8 - mDecOutBits));
    mDecOutAcc = 0;
    mDecOutBits = 0;
}

// Empties what this call set in the table. The entry block stays for the next call.
void XCodecLZW::removeDictionaryDecode()
{
    if (mDecTable != nullptr)
        std::memset(mDecTable, 0, mDecTop * sizeof(*mDecTable));
    mDecTop = 0;
}

void XCodecLZW::decode(NVByteBuffer& in, NVByteBuffer& out)
{
    in.rewind();
    out.resize(0);
    mDecOutAcc = mDecCodeAcc = 0;
    mDecOutBits = mDecCodeBits = 0;
    // Between calls every entry is null already; only a new table needs clearing.
    if (mDecTable == nullptr && !clearedTable(mDecTable, kTableSize))
        return;
    if (in.eos())
        return;
    if (!initDictionary_1_Decode(in.getSize()))
        return;
    // Text-like data expands about threefold, often a little more: room for four times the
    // input keeps such outputs from being copied into a larger block at their very end. Only
    // the pages written are touched; larger outputs grow on as usual.
    reserveGrowth(out, static_cast<uint64_t>(in.getSize()) * 4);

    const uint32_t outPos = static_cast<uint32_t>(out.getWritePos());
    DecodeRun run {0, 0, 0, 0, mDecNextCode, mDecWidth, in.getBuffer(),
                   in.getBuffer() + in.getSize(), mDecStrings, &out, out.getBuffer(), outPos,
                   static_cast<uint32_t>(out.getSize()), !out.isWrapped(), outPos, 1};
    // A stream starts, and starts over after a reset, with a single byte; the encoder never
    // writes anything else there, so any other first code ends the decoding.
    unsigned int first = 0;
    unsigned int code = hasCode(run) ? readCodeLR(run) : kNoCode;
    unsigned int prev = code;
    if (code <= mDecMaxLiteral && writeString(prev, code, first, run)) {
        for (;;) {
            DecodeTurn turn;
            switch (run.width) {
            case 9: turn = decodeCodes<9>(prev, first, run); break;
            case 10: turn = decodeCodes<10>(prev, first, run); break;
            case 11: turn = decodeCodes<11>(prev, first, run); break;
            default: turn = decodeCodes<12>(prev, first, run); break;
            }
            if (turn == DecodeTurn::End)
                break;
            if (turn == DecodeTurn::Reset) {
                initDictionary_2_Decode();
                run.next = mDecNextCode;
                run.width = mDecWidth;
                if (!hasCode(run))
                    break;
                code = readCodeLR(run);
                if (code > mDecMaxLiteral)
                    break;
                run.prevPos = run.pos;
                run.prevLen = 1;
                if (!writeString(code, code, first, run))
                    break;
                prev = code;
            }
        }
    }
    in.skip(in.getRemaining());
    if (run.owned)   // the block past the bytes is zero again
        std::memset(run.base + run.pos, 0, run.size - run.pos < 16 ? run.size - run.pos : 16);
    out.skipWrite(run.pos - out.getWritePos());
    mDecOutAcc = run.outAcc;
    mDecOutBits = static_cast<uint8_t>(run.outBits);
    mDecCodeAcc = static_cast<uint32_t>(run.codeAcc);
    mDecCodeBits = static_cast<uint8_t>(run.codeBits);
    mDecNextCode = run.next;
    mDecWidth = static_cast<uint8_t>(run.width);
    removeDictionaryDecode();
    completeOutput(out);
}
