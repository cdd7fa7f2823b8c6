/*
 * Checks what NVString shows from outside: how big its block becomes for each way of building or
 * changing it, that text read from its own block survives a new block, and that copies own
 * separate blocks. It also checks what trimming treats as blanks, how compare and equality answer,
 * and how printf and the counted-text conversions bound their output. Further cases show that
 * direct writes are repaired by countLength and that reference counting deletes the string. Each
 * case reads the result through text() and, where the string changes, through expectInvariants,
 * which every operation must satisfy.
 */
#include "nvstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <string>

namespace {

// Reads up to the terminator, so bytes past an embedded zero are never compared.
std::string text(const NVString& s) { return std::string(static_cast<const char*>(s)); }

// Every public operation must leave a terminated text shorter than a block of >= 33 bytes.
void expectInvariants(const NVString& s)
{
    // The conversion to const char* must give the block even for an empty string.
    const char* p = s;
    ASSERT_NE(p, nullptr);
    EXPECT_GE(s.getSize(), 33);
    EXPECT_LT(s.getLength(), s.getSize());
    EXPECT_EQ(static_cast<long>(std::strlen(p)), s.getLength());
}

struct SizeCase {
    const char* name;
    std::function<void(NVString&)> build;   // turns a default string into the case
    std::string expected;
    long size;
};

// 29 characters plus three appended still leave room for the terminator in the 33-byte minimum
// block; 30 plus three do not; 40 forces growth from the default.
const std::string k29(29, 'a'), k30(30, 'a'), k40(40, 'q');

TEST(NVStringGrowth, BlockSizesFollowThePolicy)
{
    // Sizes these cases pin down: assign makes the block length + 33 (40 characters give 73),
    // setSize n past the block gives n + 1 (40 gives 41), and setSize within the block or below
    // zero changes nothing. A shorter assign keeps the larger block, clear goes back to 33, and an
    // append past the block gives 36 for a 33-character text.
    const SizeCase cases[] = {
        {"default", [](NVString&) {}, "", 33},
        {"clear after growth", [](NVString& s) { s.setSize(500); s.assign("abc"); s.clear(); }, "", 33},
        {"assign longer", [&](NVString& s) { s.assign(k40.c_str()); }, k40, 73},
        {"assign shorter keeps block", [&](NVString& s) { s.assign(k40.c_str()); s.assign("z"); }, "z", 73},
        {"assign null", [](NVString& s) { s.assign("abc"); s.assign(static_cast<const char*>(nullptr)); }, "", 33},
        {"setSize negative", [](NVString& s) { s.setSize(-1); }, "", 33},
        {"setSize within block", [](NVString& s) { s.assign("ab"); s.setSize(33); }, "ab", 33},
        {"setSize grows", [](NVString& s) { s.assign("ab"); s.setSize(40); }, "ab", 41},
        {"append fits", [&](NVString& s) { s.assign(k29.c_str()); s += "xyz"; }, k29 + "xyz", 33},
        {"append grows", [&](NVString& s) { s.assign(k30.c_str()); s += "xyz"; }, k30 + "xyz", 36},
        {"append null", [](NVString& s) { s.assign("ab"); s += static_cast<const char*>(nullptr); }, "ab", 33},
        {"setLength pads", [](NVString& s) { s.assign("ab"); s.setLength(5); }, "ab   ", 33},
        {"setLength cuts", [](NVString& s) { s.assign("abcdef"); s.setLength(2); }, "ab", 33},
        {"setLength negative", [](NVString& s) { s.assign("ab"); s.setLength(-1); }, "", 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NVString s;
        c.build(s);
        EXPECT_EQ(text(s), c.expected);
        EXPECT_EQ(s.getSize(), c.size);
        expectInvariants(s);
    }
}

TEST(NVStringGrowth, ConstructorsSizeTheBlockFromTheText)
{
    struct Case {
        const char* name;
        NVString s;
        std::string expected;
        long size;
    };
    NVString big("abc");
    big.setSize(500);
    // Text constructors size the block as length + 33 ("abc" gives 36). A copy of a 500-byte
    // string also gets 36, since only the length counts. Repeating the zero character sizes for
    // five characters (38) although the text is empty.
    const Case cases[] = {
        {"default", NVString(), "", 33},
        {"null", NVString(static_cast<const char*>(nullptr)), "", 33},
        {"text", NVString("abc"), "abc", 36},
        {"copy follows the length, not the block", NVString(big), "abc", 36},
        {"repeat", NVString('x', 3), "xxx", 36},
        {"repeat zero", NVString('x', 0), "", 33},
        {"repeat negative", NVString('x', -1), "", 33},
        {"repeat of the zero character", NVString('\0', 5), "", 38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(c.s), c.expected);
        EXPECT_EQ(c.s.getSize(), c.size);
        expectInvariants(c.s);
    }
}

TEST(NVStringGrowth, SingleCharacterAppendsDoubleTheBlock)
{
    NVString s;
    // Each append that overflows the block takes it to one byte more than twice its text room: 33,
    // 65, 129, 257, 513. The first overflow comes at the 33rd character.
    for (int i = 1; i <= 300; ++i) {
        s += static_cast<char>('a' + i % 26);
        const long expected = i <= 32 ? 33 : i <= 64 ? 65 : i <= 128 ? 129 : i <= 256 ? 257 : 513;
        ASSERT_EQ(s.getSize(), expected) << "after " << i << " appends";
        ASSERT_EQ(s.getLength(), i);
    }
    s += '\0';   // appending the terminator changes nothing
    EXPECT_EQ(s.getLength(), 300);
    expectInvariants(s);
}

TEST(NVStringGrowth, HugeSizesFailWithoutChangingTheString)
{
    NVString s("keep");
    // A request of 2^40 bytes or more throws std::bad_alloc, and the string keeps "keep" in its
    // 37-byte block (4 + 33).
    EXPECT_THROW(s.setSize(long(1) << 40), std::bad_alloc);
    EXPECT_EQ(text(s), "keep");
    EXPECT_EQ(s.getSize(), 37);
    EXPECT_THROW(s.setSize(LONG_MAX), std::bad_alloc);
    EXPECT_THROW(s.setLength(LONG_MAX), std::bad_alloc);
    EXPECT_EQ(text(s), "keep");
    EXPECT_EQ(s.getSize(), 37);
    for (const long n : {long(1) << 40, LONG_MAX})
        EXPECT_THROW(NVString('x', n), std::bad_alloc);
}

// The text being copied in may live in the string's own block, also when the block grows.
TEST(NVStringAliasing, OwnTextAsSource)
{
    struct Case {
        const char* name;
        std::function<void(NVString&)> op;
        std::string expected;
    };
    // k31 fills the 33-byte block but for the terminator, so appending even three characters needs
    // a new block while the source still points into the old one.
    const std::string k31(31, 'b');
    // Expected: doubling gives 62 b's; the tail at offset 28 adds three; after cutting to 10,
    // appending itself fits and gives 20; the tail at offset 29 is two.
    const Case cases[] = {
        {"append itself, block grows", [](NVString& s) { s += static_cast<const char*>(s); }, k31 + k31},
        {"append own tail, block grows", [](NVString& s) { s += static_cast<const char*>(s) + 28; }, k31 + "bbb"},
        {"append itself, fits", [](NVString& s) { s.setLength(10); s += static_cast<const char*>(s); },
         std::string(20, 'b')},
        {"assign own tail", [](NVString& s) { s.assign(static_cast<const char*>(s) + 29); }, "bb"},
        {"assign itself", [](NVString& s) { s.assign(s); }, k31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NVString s;
        s.assign(k31.c_str());
        ASSERT_EQ(s.getSize(), 33);   // nearly full: a longer text needs a new block
        c.op(s);
        EXPECT_EQ(text(s), c.expected);
        expectInvariants(s);
    }
}

TEST(NVStringCopy, CopiesNeverShareTheBlock)
{
    NVString a("one");
    NVString b(a);
    NVString c;
    c = a;
    a.assign("two");
    EXPECT_EQ(text(b), "one");
    EXPECT_EQ(text(c), "one");
    // Both the copy-constructed and the assigned string keep their own text after a changes, and
    // their blocks lie at different addresses.
    EXPECT_NE(static_cast<const char*>(b), static_cast<const char*>(c));
}

TEST(NVStringTrim, RemovesBlanksAtBothEnds)
{
    struct Case {
        const char* in;
        const char* both;
        const char* left;
        const char* right;
    };
    // Besides space, tab, CR, LF, VT and FF, trimming removes the bytes 0xA0, 0x85, 0x87, 0x90 and
    // 0x93, and leaves 0xA1, 0x86, 0x80, 0x91 and 0x92 in place; a blank inside the text stays.
    const Case cases[] = {
        {" \tab\r\n", "ab", "ab\r\n", " \tab"},
        {"\xA0" "ab" "\xA0", "ab", "ab\xA0", "\xA0" "ab"},
        {"\x85\x87x\x90\x93", "x", "x\x90\x93", "\x85\x87x"},
        {"\xA1" "ab" "\x86", "\xA1" "ab" "\x86", "\xA1" "ab" "\x86", "\xA1" "ab" "\x86"},
        {"\x80\x91\x92", "\x80\x91\x92", "\x80\x91\x92", "\x80\x91\x92"},
        {"a b", "a b", "a b", "a b"},
        {" \v\f ", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        NVString both(c.in), left(c.in), right(c.in);
        // trim, trimLeft and trimRight return the string itself, so the result is read from the
        // return value.
        EXPECT_EQ(text(both.trim()), c.both);
        EXPECT_EQ(text(left.trimLeft()), c.left);
        EXPECT_EQ(text(right.trimRight()), c.right);
        expectInvariants(both);
    }
}

TEST(NVStringCompare, OrdersByTextButEqualityIsAlwaysTrue)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"b", "a", 1}, {"a", "b", -1}, {"abc", "abc", 0}, {"", "a", -1}, {"ab", "a", 1},
        {"\xE9", "a", 1},   // byte-wise as the C library orders
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(NVString(c.a).compare(NVString(c.b)), c.expected);
        EXPECT_TRUE(NVString(c.a) == NVString(c.b));
    }
    // Comparing with a plain NVObject gives 0.
    EXPECT_EQ(NVString("a").compare(NVObject()), 0);
}

TEST(NVStringPrintf, FormatsCompletelyBeforeReplacing)
{
    NVString s("hi");
    // The argument is the string's own text, so the whole output must be formed before the old
    // text is replaced; "hi" becomes "hi!".
    s.printf("%s!", static_cast<const char*>(s));
    EXPECT_EQ(text(s), "hi!");

    s.printf("%d-%s", 42, "x");
    EXPECT_EQ(text(s), "42-x");

    // Longer than the 2047-character work area: the whole text arrives.
    const std::string longText(5000, 'L');
    s.printf("<%s>", longText.c_str());
    EXPECT_EQ(text(s), "<" + longText + ">");
    s.printf("%s%s", static_cast<const char*>(s), "!");   // and again from its own text
    EXPECT_EQ(text(s), "<" + longText + ">!");
    expectInvariants(s);

    // A formatting that fails (a wide character the C locale cannot convert) still replaces
    // the text: with what the work area holds, the part formatted before the failure.
    NVString failed("old");
    failed.printf("ab%lsc", L"x\u00e9y");
    EXPECT_EQ(text(failed), "ab");
    expectInvariants(failed);
}

TEST(NVStringStr255, CountedTextStaysInsideItsBytes)
{
    // Lengths below, at and past the 255-byte limit, up to 4000.
    for (const long len : {0L, 3L, 253L, 254L, 255L, 256L, 300L, 4000L}) {
        SCOPED_TRACE(len);
        std::string source;
        for (long i = 0; i < len; ++i)
            source += static_cast<char>('a' + i % 26);
        unsigned char counted[256];
        std::memset(counted, 0xEE, sizeof counted);
        NVString(source.c_str()).toStr255(counted);

        // Longer texts are cut to 255 bytes: 300 characters give a count byte of 255 and the first
        // 255 characters.
        const long kept = len < 255 ? len : 255;
        EXPECT_EQ(counted[0], kept);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(counted + 1), kept), source.substr(0, kept));
        // Bytes after the text, up to index 254, are zeroed; a full 255-byte text leaves none.
        for (long i = kept + 1; i < 255; ++i)
            ASSERT_EQ(counted[i], 0) << i;
        if (kept < 255) {
            EXPECT_EQ(counted[255], 0xEE);   // never written by a shorter text
        }

        NVString back("old text");
        // Reading the bytes back replaces "old text" with the kept text.
        back.asString(counted);
        EXPECT_EQ(text(back), source.substr(0, kept));
        expectInvariants(back);
    }
}

TEST(NVStringStr255, AsStringStopsAtZeroAndLeavesLengthForAppends)
{
    // The count says five bytes, but the zero at the third stops the text at "ab". The length
    // follows that, so "x" lands right after "b".
    unsigned char counted[256] = {5, 'a', 'b', 0, 'c', 'd'};
    NVString s;
    s.asString(counted);
    EXPECT_EQ(text(s), "ab");
    s += "x";
    EXPECT_EQ(text(s), "abx");
    expectInvariants(s);
}

TEST(NVStringDirectWrite, CountLengthRestoresTheInvariants)
{
    NVString s;
    // setSize within the minimum block keeps 33 bytes, so the 6-byte copy fits.
    s.setSize(10);
    std::memcpy(s.getBuffer(), "hello", 6);
    s.countLength();
    EXPECT_EQ(text(s), "hello");
    std::memset(s.getBuffer(), 'z', static_cast<size_t>(s.getSize()));   // terminator overwritten
    // With no terminator left, countLength caps the length at size - 1, and the invariant check
    // shows the text is terminated there.
    s.countLength();
    EXPECT_EQ(s.getLength(), s.getSize() - 1);
    expectInvariants(s);
}

TEST(NVStringOwnership, SharedStringDiesWithItsLastHolder)
{
    auto* s = new NVString("shared");
    // Two increments, then two decrements: the first decrement leaves the string alive, the second
    // deletes it.
    s->incReferences();
    s->incReferences();
    s->decReferences();
    EXPECT_EQ(text(*s), "shared");
    s->decReferences();   // deletes; the leak checker sees a leak otherwise
}

} // namespace
