#ifndef XCODECLZW_H
#define XCODECLZW_H

#include <cstdint>

class NVByteBuffer;

// Node of the encoder's trie: the string of its parent plus the byte mValue.
struct XEncodeDictionaryValue {
    uint32_t mValue = 0;
    uint32_t mCode = 0;                         // equal to the node's index in the table
    XEncodeDictionaryValue* mChild = nullptr;   // first extension by one byte
    XEncodeDictionaryValue* mSibling = nullptr; // next node with the same parent
};

// The encoder's nodes and, beside the trie, an index for finding a child without walking
// the siblings. A child's code sits in mChildCode: a single byte's child for the next byte
// at (byte << 8 | next byte); a longer string's child in the hashed part past kByteSlots, in
// the first free slot from a hash of the child's bytes on, or the one whose mKey (parent and
// byte) matches.
// Beside them each node's last child, for appending one, and where each added code sits in
// the index, so that a reset empties only the slots it used. One block, one base.
struct XEncodeNodes {
    static constexpr uint32_t kByteSlots = 256 * 256;
    static constexpr uint32_t kHashSlots = 16384;   // four times the codes: short probe runs
    XEncodeDictionaryValue mNodes[4096];
    uint16_t mChildCode[kByteSlots + kHashSlots];   // 0: free (a child's code is 256 or more)
    uint32_t mKey[kHashSlots];                      // parent << 8 | byte, of a used hashed slot
    uint16_t mLastChild[4096];                      // 0 while the node has no child
    uint32_t mSlotOf[4096];                         // the slot of each code from 256 up
};

// Entry of the decoder's dictionary: the string of mLink plus the byte mValue.
struct XDecodeDictionaryValue {
    uint32_t mValue = 0;
    XDecodeDictionaryValue* mLink = nullptr;    // null for the single bytes 0-255
};

// The decoder's entries, and beside them where each entry's string was written in the
// output and how long it is: one block, one base.
struct XDecodeStrings {
    XDecodeDictionaryValue mEntries[4096];
    uint32_t mOffset[4096];
    uint16_t mLength[4096];
};

// Variable-width LZW between two byte buffers. The stream is codes of 9 to 12 bits, most
// significant bit first, zero-filled in the last byte, with no header, clear code or end
// code: both sides widen at 512, 1024 and 2048 entries and start over when the dictionary
// fills, by counting. Streams interchange with the maker's other tools, so the format is
// fixed bit for bit.
class XCodecLZW {
public:
    XCodecLZW();
    virtual ~XCodecLZW();
    XCodecLZW(const XCodecLZW&) = delete;
    XCodecLZW& operator=(const XCodecLZW&) = delete;

    // Compresses the readable data of in (up to its size) into out. False only when memory
    // runs out; what was written by then stays in out.
    bool encode(NVByteBuffer& in, NVByteBuffer& out);
    // Expands in (read up to its size) into out. Stops quietly at the first code that no
    // dictionary state can produce, keeping the bytes decoded so far; partial trailing bits
    // are ignored.
    void decode(NVByteBuffer& in, NVByteBuffer& out);

private:
    static constexpr uint32_t kTableSize = 4096;

    // The running encode's counters and output, kept in a local while the loop runs (see
    // encode()).
    struct EncodeRun;

    // Encoder steps.
    bool initDictionary_1_Encode(uint64_t inputSize);
    void initDictionary_2_Encode();
    // The child of node for byte c; without one, the node a new child is linked behind (the
    // last child, or node itself when it has none). Nodes go by their codes (mEncTable[code]).
    // hash: that of node's bytes when node is no single byte; made that of the child's.
    // slot: where the child sits in the child index, marked as found, or the free slot it
    // would take.
    uint32_t findNode(uint32_t node, unsigned int c, uint32_t& hash, uint32_t& slot, const EncodeRun& run) const;
    bool isChildSlot(uint32_t slot) const;   // findNode found the child
    void addNode(uint32_t parent, uint32_t last, unsigned int c, uint32_t slot, EncodeRun& run);
    bool idDictionaryFull(const EncodeRun& run) const;
    void writeCodeLR(unsigned int code, EncodeRun& run);   // into the staging block
    // The encoding loop over the bytes from p up to stop while the width is Width; where
    // it stopped.
    template <uint32_t Width>
    const unsigned char* encodeBytes(const unsigned char* p, const unsigned char* stop, uint32_t& cur, EncodeRun& run);
    void completeEncodingLR(EncodeRun& run, NVByteBuffer& out);
    unsigned int readInput(NVByteBuffer& in);
    bool isEndInput(NVByteBuffer& in) const;
    void removeDictionaryEncode();
    void flushStage(unsigned char* end, NVByteBuffer& out);
    void emptyChildIndex(uint32_t next);

    // The running decode's input, output and accumulators, kept in a local while the loop
    // runs (see decode()).
    struct DecodeRun;

    // Decoder steps.
    bool initDictionary_1_Decode(uint64_t inputSize);
    void initDictionary_2_Decode();
    bool hasCode(const DecodeRun& run) const;   // a whole code is left in the input
    unsigned int readCodeLR(DecodeRun& run);
    // Each writes what fits in the output and is false when that was not all of it.
    bool writeString(unsigned int prev, unsigned int code, unsigned int& first, DecodeRun& run);
    bool writeLink(unsigned int code, unsigned int* first, DecodeRun& run);
    bool writeOutput(unsigned int v, DecodeRun& run);
    void addString(unsigned int prev, unsigned int c, DecodeRun& run);
    // The decoding loop while the width is Width, and what ended it.
    enum class DecodeTurn { End, Widened, Reset };
    template <uint32_t Width> DecodeTurn decodeCodes(unsigned int& prev, unsigned int& first, DecodeRun& run);
    void completeOutput(NVByteBuffer& out);
    void removeDictionaryDecode();

    uint32_t mEncNextCode;
    uint32_t mEncCodeAcc;
    uint8_t mEncCodeBits;
    uint32_t mEncInAcc;
    uint8_t mEncInBits;
    uint8_t mEncStartWidth;
    uint8_t mEncWidth;
    uint32_t mEncLiteralCount;
    uint32_t mEncMaxLiteral;
    XEncodeDictionaryValue** mEncTable;

    uint32_t mDecNextCode;
    uint32_t mDecOutAcc;
    uint32_t mDecCodeAcc;
    uint8_t mDecOutBits;
    uint8_t mDecCodeBits;
    uint8_t mDecStartWidth;
    uint8_t mDecWidth;
    uint32_t mDecLiteralCount;
    uint32_t mDecMaxLiteral;
    XDecodeDictionaryValue** mDecTable;

    // Storage behind the two tables: one block each, kept for the codec's life, so that a
    // call sets up only the entries it uses. mEncTop, mDecTop: table entries below are set.
    XEncodeNodes* mEncNodes;
    XDecodeStrings* mDecStrings;
    uint32_t mEncTop;
    uint32_t mDecTop;
    // Output staging of the running encode.
    static constexpr uint32_t kStageSize = 16384;
    unsigned char mStage[kStageSize];
};

#endif
