// The UTF-8, UTF-16 and UTF-32 conversions, with values from the Unicode standard's encoding
// forms.
#include <gtest/gtest.h>

#include <vorel/errno.h>
#include <vorel/nls.h>

using namespace vorel;

TEST(Utf, Utf8ToUtf32)
{
    struct {
        std::vector<u8> in;
        int result;
        unicode_t value;
    } cases[] = {
        {{'A'}, 1, 'A'},
        {{0xc3, 0xa9}, 2, 0xe9},
        {{0xe2, 0x82, 0xac}, 3, 0x20ac},
        {{0xf0, 0x9f, 0x98, 0x80}, 4, 0x1f600},
        {{0xe0, 0x80, 0x80}, -EILSEQ, 0},       // overlong form of 0
        {{0xc0, 0xaf}, -EILSEQ, 0},             // overlong '/'
        {{0xed, 0xa0, 0x80}, -EILSEQ, 0},       // a surrogate
        {{0xf4, 0x90, 0x80, 0x80}, -EILSEQ, 0}, // above U+10FFFF
        {{0xc3}, -EOVERFLOW, 0},                // ends inside the sequence
        {{0xc3, 0x41}, -EILSEQ, 0},             // not a continuation byte
        {{0x80}, -EOVERFLOW, 0},                // a lone continuation byte: the input ends
        {{0x80, 0x41}, -EILSEQ, 0},             // ... or goes on without one
        {{0xff, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, -EILSEQ, 0},
    };
    for (auto &t : cases) {
        unicode_t u = 0;
        EXPECT_EQ(utf8_to_utf32(t.in.data(), int(t.in.size()), &u), t.result) << std::hex << int(t.in[0]);
        if (t.result > 0)
            EXPECT_EQ(u, t.value);
    }
}

TEST(Utf, Utf32ToUtf8)
{
    u8 out[8];
    EXPECT_EQ(utf32_to_utf8(0x1f600, out, 8), 4);
    EXPECT_EQ(std::vector<u8>(out, out + 4), (std::vector<u8>{0xf0, 0x9f, 0x98, 0x80}));
    EXPECT_EQ(utf32_to_utf8(0x7f, out, 1), 1);
    EXPECT_EQ(utf32_to_utf8(0x20ac, out, 2), -EOVERFLOW);
    EXPECT_EQ(utf32_to_utf8(0xd800, out, 8), -EILSEQ);
    EXPECT_EQ(utf32_to_utf8(0x110000, out, 8), -EILSEQ);
    EXPECT_EQ(utf32_to_utf8('A', nullptr, 8), 0);
}

TEST(Utf, Utf16AndUtf8Strings)
{
    // "é€😀" in UTF-16 little-endian units as they lie in memory.
    const u8 le[] = {0xe9, 0x00, 0xac, 0x20, 0x3d, 0xd8, 0x00, 0xde};
    wchar_t16 units[4];
    memcpy(units, le, sizeof(le));
    u8 out[16] = {};
    EXPECT_EQ(utf16s_to_utf8s(units, 4, UTF16_LITTLE_ENDIAN, out, 16), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 9), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    // Room for 2 bytes and U+20AC: nothing is written.
    EXPECT_EQ(utf16s_to_utf8s(units + 1, 1, UTF16_LITTLE_ENDIAN, out, 2), 0);
    // A lone low surrogate is skipped; a high one without its low one too; a zero unit ends.
    const u8 broken[] = {0x00, 0xdc, 'A', 0, 0x3d, 0xd8, 'B', 0, 0, 0, 'C', 0};
    wchar_t16 bu[6];
    memcpy(bu, broken, sizeof(broken));
    EXPECT_EQ(utf16s_to_utf8s(bu, 6, UTF16_LITTLE_ENDIAN, out, 16), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 2), "AB");
    // Big-endian units.
    const u8 be[] = {0x00, 'h', 0x00, 'i'};
    memcpy(units, be, 4);
    EXPECT_EQ(utf16s_to_utf8s(units, 2, UTF16_BIG_ENDIAN, out, 16), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 2), "hi");

    // And back: U+1F600 is the pair D83D DE00.
    const u8 s[] = {'a', 0xf0, 0x9f, 0x98, 0x80};
    wchar_t16 w[4];
    EXPECT_EQ(utf8s_to_utf16s(s, 5, UTF16_LITTLE_ENDIAN, w, 4), 3);
    u8 raw[6];
    memcpy(raw, w, 6);
    EXPECT_EQ(std::vector<u8>(raw, raw + 6), (std::vector<u8>{'a', 0, 0x3d, 0xd8, 0x00, 0xde}));
    EXPECT_EQ(utf8s_to_utf16s(s, 5, UTF16_LITTLE_ENDIAN, w, 2), 1) << "no room for the pair";
    const u8 bad[] = {'a', 0xc3};
    EXPECT_EQ(utf8s_to_utf16s(bad, 2, UTF16_LITTLE_ENDIAN, w, 4), -EINVAL);
}
