/*
 * Unit tests pin down how NVByteBuffer behaves: a byte block with separate read and write cursors,
 * growth that zero-fills, little-endian stream operators, length-prefixed strings and nested
 * buffers, a 64-character text coding, and wrapping of memory owned by the caller or of a null
 * pointer. The three helpers below set up and inspect every case. fill() loads bytes into a block
 * sized exactly to them and rewinds. written() copies what lies before the write cursor.
 * readable() drains from the read cursor to the end of the block. Reads run up to the block size,
 * not to the write position, so zero fill past the content can be read.
 */
#include "nvbytebuffer.h"
#include "nvstring.h"
#include "xcodeclzw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Copies only the bytes before the write cursor, so zero fill past the content is left out.
std::vector<unsigned char> written(const NVByteBuffer& b)
{
    return std::vector<unsigned char>(b.getBuffer(), b.getBuffer() + b.getWritePos());
}

// Reads from the read cursor to the end of the block, zero fill included, and leaves the cursor at
// the end, so a second call returns nothing.
std::vector<unsigned char> readable(NVByteBuffer& b)
{
    std::vector<unsigned char> v(b.getRemaining());
    b.read(v.data(), v.size());
    return v;
}

// Sizing the block to exactly these bytes means no zero fill follows them, and the rewind puts
// both cursors at 0 so reads start at the first byte and a later write overwrites it.
void fill(NVByteBuffer& b, const std::string& bytes)
{
    b.resize(bytes.size());
    b.write(bytes.data(), bytes.size());
    b.rewind();
}

TEST(NVByteBuffer, GrowthDoublesTheSumAndZeroFills)
{
    NVByteBuffer b;
    // An empty buffer that needs one byte grows to 2 * (0 + 1) = 2.
    b << static_cast<unsigned char>(7);
    EXPECT_EQ(b.getSize(), 2u);
    EXPECT_EQ(b.getWritePos(), 1u);
    b.rewind();
    unsigned char x = 9, y = 9, z = 9;
    // Reading runs up to the block size, so y gets the zero-filled second byte of the block.
    b >> x >> y;
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 0);
    EXPECT_TRUE(b.eos());
    b >> z;   // at the end the target keeps its value
    EXPECT_EQ(z, 9);

    NVByteBuffer c(4);
    c.write("ab", 2);
    // Five more bytes do not fit in a block of 4, so it grows to 2 * (4 + 5) = 18, keeping "ab"
    // and zeroing everything past the new content.
    c.write("12345", 5);
    EXPECT_EQ(c.getSize(), 18u);
    EXPECT_EQ(c.getWritePos(), 7u);
    EXPECT_EQ(0, std::memcmp(c.getBuffer(), "ab12345\0\0", 9));
}

TEST(NVByteBuffer, WrappedBlockIsNeverGrownOrFreed)
{
    unsigned char block[6] = {1, 1, 1, 1, 0xEE, 0xEE};
    {
        NVByteBuffer b(block, 4);
        // A wrapped block is never grown, so the write stops at its 4 bytes and "ef" is dropped.
        b.write("abcdef", 6);
        EXPECT_EQ(b.getSize(), 4u);
        EXPECT_EQ(b.getWritePos(), 4u);
        EXPECT_FALSE(b.resize(100));
        EXPECT_EQ(b.getSize(), 4u);
        // resize() on a wrapped block is refused with false, and resizeAndKeep leaves both the
        // pointer and the size alone.
        b.resizeAndKeep(100);
        EXPECT_EQ(b.getBuffer(), block);
    }
    // Once the wrapper is destroyed, the block holds the four written bytes and the guard bytes
    // past it are untouched.
    EXPECT_EQ(0, std::memcmp(block, "abcd\xEE\xEE", 6));

    NVByteBuffer owned(3);
    // After release the buffer owns nothing, and the caller frees the block with delete[].
    unsigned char* p = owned.releaseBuffer();
    EXPECT_EQ(owned.getBuffer(), nullptr);
    EXPECT_EQ(owned.getSize(), 0u);
    delete[] p;
}

TEST(NVByteBuffer, ResizeAndKeepCopiesAndLowersCursors)
{
    NVByteBuffer b;
    fill(b, "abcdefgh");
    // forward() without a count moves the cursors to the end, so the shrink below must pull both
    // back to the new size of 3.
    b.forward();
    b.resizeAndKeep(3);
    EXPECT_EQ(b.getSize(), 3u);
    EXPECT_EQ(b.getRemaining(), 0u);
    EXPECT_EQ(b.getWritePos(), 3u);
    // Growing again zero-fills the two new bytes, and the dropped "defgh" does not return.
    b.resizeAndKeep(5);
    b.rewind();
    EXPECT_EQ(readable(b), (std::vector<unsigned char>{'a', 'b', 'c', 0, 0}));
}

// Room reserved ahead changes nothing that can be seen: the same sizes, the same zero fill,
// and bytes dropped by a shrink do not come back when the block grows over them again.
TEST(NVByteBuffer, ReservedRoomKeepsSizesAndZeroFill)
{
    NVByteBuffer plain, reserved;
    // reserve() sets room aside but leaves the size where it is, so each write must grow the
    // visible size exactly as the plain buffer does.
    reserved.reserve(1000);
    for (int i = 0; i < 100; ++i) {
        plain << static_cast<unsigned char>(i + 1);
        reserved << static_cast<unsigned char>(i + 1);
        ASSERT_EQ(reserved.getSize(), plain.getSize()) << i;
    }
    EXPECT_EQ(readable(reserved), readable(plain));
    unsigned char* block = reserved.getBuffer();
    reserved.resizeAndKeep(3);
    // Going from 3 to 8 stays within the reserved room, yet bytes 3 to 7 must read as zero, not as
    // the old values 4 to 8.
    reserved.resizeAndKeep(8);
    EXPECT_EQ(reserved.getBuffer(), block);   // grew in place
    reserved.rewind();
    EXPECT_EQ(readable(reserved), (std::vector<unsigned char>{1, 2, 3, 0, 0, 0, 0, 0}));
    reserved.resizeAndKeep(2000);   // past the room: a new block, kept bytes and zeros
    EXPECT_EQ(reserved.getSize(), 2000u);
    EXPECT_EQ(reserved.getBuffer()[2], 3);
    EXPECT_EQ(reserved.getBuffer()[1999], 0);
}

TEST(NVByteBuffer, CursorMovesAndPeek)
{
    NVByteBuffer b;
    fill(b, "abcdefgh");
    b.write("xyz", 3);             // write cursor 3, read cursor 0
    b.forward(2);                  // read 2, write 5
    EXPECT_EQ(b.peek(0), 'z');     // the write went over the first three bytes
    // A peek at the distance that reaches the end of the block gives 0.
    EXPECT_EQ(b.peek(b.getRemaining()), 0);
    b.rewind(4);                   // read 2 -> 0, write 5 -> 1
    EXPECT_EQ(b.getRemaining(), 8u);
    EXPECT_EQ(b.getWritePos(), 1u);
    b.forward(100);                // more than remains: to the end
    EXPECT_TRUE(b.eos());
    EXPECT_EQ(b.peek(0), 0);
}

TEST(NVByteBuffer, IntegersAreLittleEndian)
{
    NVByteBuffer b;
    // Here long goes out as four bytes, and bool and signed char as one byte each: 2 + 2 + 4 + 4 +
    // 1 + 1 + 1 = 15 bytes.
    b << static_cast<unsigned short>(0x1234) << static_cast<short>(-2) << 0x89ABCDEFul << -5L << true
      << false << static_cast<signed char>(-1);
    EXPECT_EQ(written(b), (std::vector<unsigned char>{0x34, 0x12, 0xFE, 0xFF, 0xEF, 0xCD, 0xAB, 0x89,
                                                      0xFB, 0xFF, 0xFF, 0xFF, 1, 0, 0xFF}));
    b.rewind();
    unsigned short us = 0;
    short s = 0;
    unsigned long ul = 0;
    long l = 0;
    bool t = false, f = true;
    signed char sc = 0;
    // Reading back in the same order restores every value, including the signs of short, long and
    // signed char.
    b >> us >> s >> ul >> l >> t >> f >> sc;
    EXPECT_EQ(us, 0x1234);
    EXPECT_EQ(s, -2);
    EXPECT_EQ(ul, 0x89ABCDEFul);
    EXPECT_EQ(l, -5L);
    EXPECT_TRUE(t);
    EXPECT_FALSE(f);
    EXPECT_EQ(sc, -1);
}

TEST(NVByteBuffer, ValueCutByTheEndLeavesTargetAndConsumesTheRest)
{
    NVByteBuffer b;
    fill(b, "\x01\x02\x03");
    unsigned long v = 77;
    // Three bytes cannot hold a four-byte value, so the target keeps 77 while the three bytes are
    // consumed and the buffer reaches its end.
    b >> v;
    EXPECT_EQ(v, 77ul);
    EXPECT_TRUE(b.eos());
    NVByteBuffer two;
    fill(two, std::string("\x02", 1));
    bool flag = true;
    two >> flag;   // byte 2 is not 1
    EXPECT_FALSE(flag);
}

TEST(NVByteBuffer, StringsCarryLengthAndTerminator)
{
    NVByteBuffer b;
    // The prefix counts the terminator: "ab" goes out as length 3, the two characters and a 0,
    // seven bytes in all.
    b << NVString("ab");
    EXPECT_EQ(written(b), (std::vector<unsigned char>{3, 0, 0, 0, 'a', 'b', 0}));
    b.rewind();
    NVString s("old text");
    // Reading replaces the old text completely and consumes exactly those seven bytes.
    b >> s;
    EXPECT_STREQ(s, "ab");
    EXPECT_EQ(s.getLength(), 2);
    EXPECT_EQ(b.getRemaining(), b.getSize() - 7);
}

TEST(NVByteBuffer, HostileStringPrefixes)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;
        unsigned long consumed;
    };
    // A length beyond the remaining data consumes only the 4-byte prefix and gives empty text. A
    // length that fits but has no terminator keeps all its characters. An inner 0 ends the text,
    // but the whole declared length is still consumed. A prefix shorter than 4 bytes is consumed
    // and gives empty text.
    const Case cases[] = {
        {"longer than the data", std::string("\x09\x00\x00\x00" "abc", 7), "", 4},
        {"all ones", std::string("\xFF\xFF\xFF\xFF" "abc", 7), "", 4},
        {"no terminator", std::string("\x03\x00\x00\x00" "abc", 7), "abc", 7},
        {"terminator inside", std::string("\x04\x00\x00\x00" "a\0bc", 8), "a", 8},
        {"zero length", std::string("\x00\x00\x00\x00" "x", 5), "", 4},
        {"prefix cut short", std::string("\x03\x00", 2), "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NVByteBuffer b;
        fill(b, c.bytes);
        NVString s("previous");
        b >> s;
        EXPECT_STREQ(s, c.text);
        EXPECT_EQ(s.getLength(), static_cast<long>(std::strlen(c.text)));
        // Size minus remaining is where the read cursor stands, that is, the bytes consumed.
        EXPECT_EQ(b.getSize() - b.getRemaining(), c.consumed);
    }
}

TEST(NVByteBuffer, NestedBuffersRoundTrip)
{
    NVByteBuffer inner;
    inner.write("xyz", 3);   // block of 6, content 3
    NVByteBuffer outer;
    // The nested buffer is written as a 4-byte length of its content (write position 3, not the
    // block size 6) followed by those bytes.
    outer << inner << 0x01020304ul;
    EXPECT_EQ(written(outer), (std::vector<unsigned char>{3, 0, 0, 0, 'x', 'y', 'z', 4, 3, 2, 1}));
    outer.rewind();
    NVByteBuffer back(50);
    unsigned long tail = 0;
    // Reading replaces the 50-byte block of back with one sized to the nested content, with the
    // write cursor at its end and the read cursor at 0.
    outer >> back >> tail;
    EXPECT_EQ(back.getSize(), 3u);
    EXPECT_EQ(back.getWritePos(), 3u);
    EXPECT_EQ(readable(back), (std::vector<unsigned char>{'x', 'y', 'z'}));
    EXPECT_EQ(tail, 0x01020304ul);
}

TEST(NVByteBuffer, HostileNestedPrefixes)
{
    NVByteBuffer b;
    fill(b, std::string("\x10\x00\x00\x00" "abc", 7));
    NVByteBuffer other(8);
    // The declared 16 bytes exceed the 3 that remain, so only the prefix is consumed and the
    // target is emptied to size 0.
    b >> other;
    EXPECT_EQ(other.getSize(), 0u);
    EXPECT_EQ(b.getRemaining(), 3u);

    // A wrapped target smaller than the nested data takes what fits.
    unsigned char small[2] = {0, 0};
    NVByteBuffer into(small, 2);
    NVByteBuffer src;
    fill(src, std::string("\x03\x00\x00\x00" "abc", 7));
    // Two of the three nested bytes fit in the wrapped block, and the third is still consumed, so
    // src ends at its end.
    src >> into;
    EXPECT_EQ(0, std::memcmp(small, "ab", 2));
    EXPECT_TRUE(src.eos());

    // Reading a buffer into itself, and writing a buffer into itself.
    NVByteBuffer self;
    fill(self, std::string("\x02\x00\x00\x00" "hi", 6));
    // Reading a buffer into itself leaves only the two nested bytes, with the read cursor at their
    // start.
    self >> self;
    EXPECT_EQ(readable(self), (std::vector<unsigned char>{'h', 'i'}));
    NVByteBuffer grow;
    grow.write("ab", 2);
    // The content is taken before the prefix is written, so the nested copy is the original "ab"
    // and not the growing buffer.
    grow << grow;
    EXPECT_EQ(written(grow), (std::vector<unsigned char>{'a', 'b', 2, 0, 0, 0, 'a', 'b'}));
}

// Nesting into a wrapped block fills it in place and sets where its content ends; where the
// caller was reading it stays put. An owned target gets a fresh block, read from its start.
TEST(NVByteBuffer, NestedReadSetsOnlyTheWritePosition)
{
    struct Case {
        const char* name;
        bool wrapped;
        unsigned long readPos;
        unsigned long expectedReadPos;
    };
    const Case cases[] = {
        {"wrapped, read cursor moved", true, 2, 2},
        {"wrapped, read cursor at 0", true, 0, 0},
        {"owned", false, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char block[4] = {0, 0, 0, 0};
        NVByteBuffer target;
        // setBuffer wraps the stack block, so the nested read must fill it in place rather than
        // replace it.
        if (c.wrapped)
            target.setBuffer(block, sizeof block);
        else
            target.resize(4);
        unsigned char skipped[4];
        target.read(skipped, c.readPos);   // moves the read cursor only
        ASSERT_EQ(target.getRemaining(), 4 - c.readPos);
        NVByteBuffer src;
        fill(src, std::string("\x03\x00\x00\x00" "abc", 7));
        src >> target;
        // The read cursor keeps its place in a wrapped target and drops to 0 in an owned one.
        EXPECT_EQ(target.getSize() - target.getRemaining(), c.expectedReadPos);
        EXPECT_EQ(target.getWritePos(), target.getSize());
        EXPECT_EQ(0, std::memcmp(target.getBuffer(), "abc", 3));
    }
}

// A block that wraps no memory holds nothing, whatever size it was given: every operation
// sees an empty buffer and none of them runs on without end or touches the null block.
TEST(NVByteBuffer, NullBlockWithSizeIsEmpty)
{
    struct Case {
        const char* name;
        std::function<void(NVByteBuffer&)> wrapNull;
    };
    // Both ways of wrapping a null pointer with a size of 100 must end at size 0.
    const Case wraps[] = {
        {"constructor", [](NVByteBuffer& b) { b = NVByteBuffer(nullptr, 100); }},
        {"setBuffer", [](NVByteBuffer& b) { b.setBuffer(nullptr, 100); }},
    };
    struct Op {
        const char* name;
        std::function<unsigned long(NVByteBuffer&)> run;   // bytes the operation yields
    };
    // Each operation returns the bytes it produced or moved. Nesting subtracts its 4-byte prefix,
    // and peek returns the byte value itself, which must be 0.
    const Op ops[] = {
        {"uuEncode", [](NVByteBuffer& b) { NVByteBuffer out; out.uuEncode(b); return out.getWritePos(); }},
        {"uuDecode", [](NVByteBuffer& b) { NVByteBuffer out; out.uuDecode(b); return out.getWritePos(); }},
        {"LZW encode", [](NVByteBuffer& b) {
             XCodecLZW codec;
             NVByteBuffer out;
             EXPECT_TRUE(codec.encode(b, out));
             return out.getWritePos();
         }},
        {"LZW decode", [](NVByteBuffer& b) {
             XCodecLZW codec;
             NVByteBuffer out;
             codec.decode(b, out);
             return out.getWritePos();
         }},
        {"nest into another", [](NVByteBuffer& b) { NVByteBuffer out; out << b; return out.getWritePos() - 4; }},
        {"read", [](NVByteBuffer& b) { unsigned char x[8]; b.read(x, 8); return b.getSize() - b.getRemaining(); }},
        {"write", [](NVByteBuffer& b) { b.write("abc", 3); return b.getWritePos(); }},
        {"peek", [](NVByteBuffer& b) { return static_cast<unsigned long>(b.peek(5)); }},
    };
    for (const Case& w : wraps) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(w.name) + ", " + op.name);
            NVByteBuffer b;
            w.wrapNull(b);
            EXPECT_EQ(b.getSize(), 0u);
            EXPECT_TRUE(b.eos());
            EXPECT_EQ(op.run(b), 0u);
        }
    }
}

TEST(NVByteBuffer, UUAlphabetAndKnownGroups)
{
    NVByteBuffer b;
    // Value v encodes to alphabet[v]. The value 64 has no character and gives 0, and a character
    // outside the alphabet decodes to 255.
    const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ@abcdefghijklmnopqrstuvwxyz#";
    for (unsigned v = 0; v < 64; ++v) {
        EXPECT_EQ(b.getUUCode(static_cast<unsigned char>(v)), alphabet[v]);
        EXPECT_EQ(b.getUUDecode(static_cast<unsigned char>(alphabet[v])), v);
    }
    EXPECT_EQ(b.getUUCode(64), 0);
    EXPECT_EQ(b.getUUDecode('+'), 255);

    struct Case {
        std::string bytes;
        std::string text;
    };
    // Every 3 bytes become 4 characters, and a trailing 1 or 2 bytes become 2 or 3, so "abcd"
    // becomes 4 + 2 = 6 characters.
    const Case cases[] = {{"abc", "OM9Z"}, {"a", "OG"}, {"ab", "OM8"}, {"", ""}, {"abcd", "OM9ZP0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NVByteBuffer src;
        if (!c.bytes.empty())
            fill(src, c.bytes);
        NVByteBuffer enc;
        enc.uuEncode(src);
        EXPECT_EQ(std::string(enc.getBuffer(), enc.getBuffer() + enc.getWritePos()), c.text);
        NVByteBuffer text;
        if (!c.text.empty())
            fill(text, c.text);
        NVByteBuffer dec;
        dec.uuDecode(text);
        EXPECT_EQ(std::string(dec.getBuffer(), dec.getBuffer() + dec.getWritePos()), c.bytes);
    }
}

TEST(NVByteBuffer, UURoundTripsEveryLengthAndToleratesForeignText)
{
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        bytes += static_cast<char>(i * 37 + 11);
    // Lengths 0, 7, 14 and so on up to 294 cover all three remainders of division by 3.
    for (size_t n = 0; n <= bytes.size(); n += 7) {
        NVByteBuffer src;
        if (n > 0)
            fill(src, bytes.substr(0, n));
        NVByteBuffer enc, dec;
        enc.uuEncode(src);
        NVByteBuffer exact;   // the encoded characters without the zero fill behind them
        if (enc.getWritePos() > 0)
            fill(exact, std::string(enc.getBuffer(), enc.getBuffer() + enc.getWritePos()));
        dec.uuDecode(exact);
        ASSERT_EQ(std::string(dec.getBuffer(), dec.getBuffer() + dec.getWritePos()), bytes.substr(0, n));
    }
    NVByteBuffer foreign, dec;
    fill(foreign, "+-*/ \n\xFF");   // outside the alphabet: decoded as 255s, never rejected
    dec.uuDecode(foreign);
    // Seven characters make a group of 4 and a group of 3, which decode to 3 + 2 = 5 bytes.
    EXPECT_EQ(dec.getWritePos(), 5u);

    NVByteBuffer same;   // encoding a buffer into itself works on a copy
    fill(same, "abc");
    same.uuEncode(same);
    EXPECT_EQ(std::string(same.getBuffer(), same.getBuffer() + same.getWritePos()), "OM9Z");
}

TEST(NVByteBuffer, MovingHandsTheBlockOver)
{
    NVByteBuffer a(4);
    unsigned char* block = a.getBuffer();
    // Moving transfers the block pointer and leaves the source holding null.
    NVByteBuffer b(std::move(a));
    EXPECT_EQ(a.getBuffer(), nullptr);
    EXPECT_EQ(b.getBuffer(), block);
    NVByteBuffer c;
    // Move assignment does the same and carries the size along.
    c = std::move(b);
    EXPECT_EQ(c.getBuffer(), block);
    EXPECT_EQ(c.getSize(), 4u);
}

} // namespace
