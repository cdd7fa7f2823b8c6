// Allocation failures: every block a string operation asks for may be refused. The array
// allocation functions of this test program are replaced by ones that can be told to refuse
// the n-th request from now on, as an exhausted allocator would.
#include "nvstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

namespace {

long gFailCountdown = 0;   // 0: never; n: the n-th array allocation from now fails
bool gFailed = false;

bool refuseThisOne()
{
    if (gFailCountdown == 0 || --gFailCountdown != 0)
        return false;
    gFailed = true;
    return true;
}

void* allocate(std::size_t n) { return std::malloc(n == 0 ? 1 : n); }

} // namespace

void* operator new[](std::size_t n)
{
    void* p = refuseThisOne() ? nullptr : allocate(n);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return refuseThisOne() ? nullptr : allocate(n);
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// What a string looks like from outside: its text, length and block size.
struct Look {
    std::string text;
    long length;
    long size;
    bool operator==(const Look& o) const { return text == o.text && length == o.length && size == o.size; }
};
Look look(const NVString& s) { return {static_cast<const char*>(s), s.getLength(), s.getSize()}; }
std::ostream& operator<<(std::ostream& os, const Look& l)
{
    return os << '"' << l.text << "\" length " << l.length << " size " << l.size;
}

// For every allocation the operation makes, in turn: refusing it throws std::bad_alloc and
// leaves both strings exactly as they were. Then the operation runs without a refusal.
TEST(NVStringAllocation, EveryRefusedBlockPassesOnAndChangesNothing)
{
    const std::string long40(40, 'q');
    const std::string long3000(3000, 'L');
    struct Case {
        const char* name;
        const char* start;   // the string's text before the operation, in a 33-byte block
        std::function<void(NVString& s, NVString& other)> op;
        bool allocates = true;   // false: the operation needs no block, so it cannot fail
    };
    const Case cases[] = {
        {"construct from text", "", [&](NVString&, NVString&) { NVString t(long40.c_str()); }},
        {"construct repeated", "", [](NVString&, NVString&) { NVString t('x', 10); }},
        {"construct empty", "", [](NVString&, NVString&) { NVString t; }},
        {"copy", "abc", [](NVString& s, NVString&) { NVString t(s); }},
        {"clear", "abc", [](NVString& s, NVString&) { s.clear(); }},
        {"assign longer", "abc", [&](NVString& s, NVString&) { s.assign(long40.c_str()); }},
        {"append a character to a full block", "0123456789012345678901234567890x",
         [](NVString& s, NVString&) { s += 'y'; }},
        {"append a text", "abc", [&](NVString& s, NVString&) { s += long40.c_str(); }},
        {"append its own text", "0123456789012345678901234567890x",
         [](NVString& s, NVString&) { s += static_cast<const char*>(s) + 2; }},
        {"setSize", "abc", [](NVString& s, NVString&) { s.setSize(100); }},
        {"setLength pads", "ab", [](NVString& s, NVString&) { s.setLength(200); }},
        {"trimLeft", "  \t  left", [](NVString& s, NVString&) { s.trimLeft(); }, false},
        {"trim", "  both  ", [](NVString& s, NVString&) { s.trim(); }, false},
        {"printf into the work area", "abc", [&](NVString& s, NVString&) { s.printf("%s", long40.c_str()); }},
        {"printf past the work area", "abc", [&](NVString& s, NVString&) { s.printf("%s", long3000.c_str()); }},
        {"asString", "abc",
         [](NVString& s, NVString&) {
             unsigned char counted[256] = {3, 'x', 'y', 'z'};
             s.asString(counted);
         }},
        {"replace", "a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p",
         [](NVString& s, NVString&) { s.replace("-", "<long replacement>"); }},
        {"replace with its own text", "abcabc",
         [](NVString& s, NVString&) { s.replace(static_cast<const char*>(s) + 3, "xyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyz"); }},
        {"getToken", "first,second", [](NVString& s, NVString& t) { s.getToken(NVString(","), t); }},
        {"substring", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH",
         [](NVString& s, NVString& t) { s.substring(t, 1, 40); }},
        {"right", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH", [](NVString& s, NVString& t) { s.right(t, 40); }},
        {"copyString", "abc", [](NVString& s, NVString&) { delete[] s.copyString(); }},
        {"toHexString", "abcdefghijklmnopqrstuvwxyz", [](NVString& s, NVString& t) { s.toHexString(t); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (long n = 1;; ++n) {
            NVString s;
            s.assign(c.start);
            NVString other("other");
            const Look before = look(s), otherBefore = look(other);
            gFailed = false;
            gFailCountdown = n;
            bool threw = false;
            try {
                c.op(s, other);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            gFailCountdown = 0;
            if (!gFailed) {   // no n-th allocation: the operation is done
                EXPECT_FALSE(threw);
                EXPECT_EQ(n > 1, c.allocates) << "allocations made: " << n - 1;
                break;
            }
            ASSERT_TRUE(threw) << "allocation " << n << " was refused, yet the operation returned normally";
            EXPECT_EQ(look(s), before) << "after refusing allocation " << n;
            EXPECT_EQ(look(other), otherBefore) << "after refusing allocation " << n;
        }
    }
}

// A block whose size does not fit in 32 bits is refused the same way, without overflowing
// into a small block.
TEST(NVStringAllocation, SizesBeyond32BitsPassOnTheFailure)
{
    struct Case {
        const char* name;
        std::function<void(NVString&)> op;
    };
    const Case cases[] = {
        {"repeat LONG_MAX", [](NVString&) { NVString t('x', LONG_MAX); }},
        {"repeat 2^40", [](NVString&) { NVString t('x', long(1) << 40); }},
        {"repeat INT_MAX", [](NVString&) { NVString t('x', INT_MAX); }},
        {"setSize 2^40", [](NVString& s) { s.setSize(long(1) << 40); }},
        {"setSize LONG_MAX", [](NVString& s) { s.setSize(LONG_MAX); }},
        {"setLength LONG_MAX", [](NVString& s) { s.setLength(LONG_MAX); }},
        {"setLength INT_MAX", [](NVString& s) { s.setLength(INT_MAX); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NVString s("keep");
        EXPECT_THROW(c.op(s), std::bad_alloc);
        EXPECT_EQ(look(s), (Look{"keep", 4, 37}));
    }
}

} // namespace
