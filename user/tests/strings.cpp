// Memory and string routines against plain reference loops: every length 0-70 at every source
// and destination alignment, overlapping moves in both directions, and comparisons of bytes
// 0x80 and above as unsigned.
#include <rt/check.h>
#include <rt/string.h>

namespace {

// The longest length tried and the number of alignments set the size of the buffers, here 70 + 16
// + 16 = 102 bytes. Raising either constant resizes them too, but the offsets of 8 in the tests
// below are written out by hand.
constexpr int max_len = 70;
constexpr int aligns = 8;
constexpr int area = max_len + 2 * aligns + 16;

// Shared by the test groups; each group refills the parts it uses, so nothing carries over from
// one case to the next.
unsigned char src_area[area], dst_area[area], want_area[area];

// Deterministic contents with no zero byte, so that they also serve as strings.
void fill(unsigned char *p, int n, unsigned seed)
{
    for (int i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        // The remainder is 0 to 254, so adding 1 gives 1 to 255. The multiplication wraps, which
        // is well defined for unsigned.
        p[i] = static_cast<unsigned char>((seed >> 16) % 255 + 1);
    }
}

bool same(const unsigned char *a, const unsigned char *b, int n)
{
    for (int i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

int ref_cmp(const unsigned char *a, const unsigned char *b, int n)
{
    for (int i = 0; i < n; i++)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

// The C library promises only the sign of a comparison result, so it is reduced to -1, 0 or 1
// before being held against ref_cmp.
int sign(int v)
{
    return v < 0 ? -1 : v > 0;
}

void copies_and_fills()
{
    for (int len = 0; len <= max_len; len++)
        for (int sa = 0; sa < aligns; sa++)
            for (int da = 0; da < aligns; da++) {
                check_case("len %d src+%d dst+%d", len, sa, da);
                // The seed differs for every combination, as da stays below 8 and sa * 8 + da
                // below 64.
                fill(src_area, area, len * 64 + sa * 8 + da);
                fill(dst_area, area, 7);
                for (int i = 0; i < area; i++)
                    want_area[i] = dst_area[i];
                for (int i = 0; i < len; i++)
                    want_area[da + 8 + i] = src_area[sa + 8 + i];
                // With da at 7 and len at 70 the copy covers bytes 15 to 84 of 102. At least 8
                // bytes lie before it and 17 after, and comparing the whole area catches a stray
                // write on either side.
                void *r = memcpy(dst_area + da + 8, src_area + sa + 8, len);
                CHECK_EQ(r, static_cast<void *>(dst_area + da + 8));
                CHECK(same(dst_area, want_area, area));

                fill(dst_area, area, 9);
                for (int i = 0; i < area; i++)
                    want_area[i] = dst_area[i];
                for (int i = 0; i < len; i++)
                    want_area[da + 8 + i] = 0xa7;
                r = memset(dst_area + da + 8, 0x1a7, len); // only the low byte counts
                CHECK_EQ(r, static_cast<void *>(dst_area + da + 8));
                CHECK(same(dst_area, want_area, area));
            }
    check_case(nullptr);
}

// Source and destination lie in one buffer, at distances from -15 to 15. Moving 3 bytes from 0 to
// 1 in plain ascending order would repeat the first byte, so the direction of the copy matters;
// equal offsets are covered too.
void overlapping_moves()
{
    for (int len = 0; len <= max_len; len++)
        for (int from = 0; from < 2 * aligns; from++)
            for (int to = 0; to < 2 * aligns; to++) {
                check_case("len %d from %d to %d", len, from, to);
                fill(dst_area, area, len + from * 100 + to);
                // The reference copies through a separate buffer.
                unsigned char tmp[max_len];
                for (int i = 0; i < len; i++)
                    tmp[i] = dst_area[from + i];
                for (int i = 0; i < area; i++)
                    want_area[i] = dst_area[i];
                for (int i = 0; i < len; i++)
                    want_area[to + i] = tmp[i];
                void *r = memmove(dst_area + to, dst_area + from, len);
                CHECK_EQ(r, static_cast<void *>(dst_area + to));
                CHECK(same(dst_area, want_area, area));
            }
    check_case(nullptr);
}

void comparisons()
{
    // When pos equals len no byte is changed, which gives the equal case for each length,
    // including the empty one.
    for (int len = 0; len <= max_len; len++)
        for (int sa = 0; sa < aligns; sa++)
            for (int pos = 0; pos <= len; pos++) {
                check_case("len %d src+%d difference at %d", len, sa, pos);
                unsigned char *a = src_area + sa;
                unsigned char *b = dst_area + 8;
                fill(a, len + 1, len);
                for (int i = 0; i <= len; i++)
                    b[i] = a[i];
                // The terminators go in after the fill, which yields no zero itself, so both
                // strings are exactly len long.
                a[len] = b[len] = 0;
                if (pos < len) {
                    // One side 0x80 or above, the other below: signed bytes would compare the
                    // other way.
                    a[pos] = 0x90;
                    b[pos] = 0x10;
                }
                CHECK_EQ(sign(memcmp(a, b, len)), ref_cmp(a, b, len));
                CHECK_EQ(sign(memcmp(b, a, len)), ref_cmp(b, a, len));
                auto *sa_ = reinterpret_cast<const char *>(a);
                auto *sb = reinterpret_cast<const char *>(b);
                // The reference takes len + 1 bytes to include the terminator, as strcmp does.
                CHECK_EQ(sign(strcmp(sa_, sb)), ref_cmp(a, b, len + 1));
                CHECK_EQ(sign(strncmp(sb, sa_, len)), ref_cmp(b, a, len));
                CHECK_EQ(strlen(sa_), static_cast<unsigned long>(len));
                // Here pos never exceeds len, so the limit decides the result, not the terminator.
                CHECK_EQ(strnlen(sa_, pos), static_cast<unsigned long>(pos));
            }
    check_case(nullptr);
    CHECK(memcmp("\x80", "\x7f", 1) > 0);
    CHECK(strcmp("\xff", "a") > 0);
    CHECK(strncmp("ab\xf0", "ab\x01", 3) > 0);
    // The strings differ only at index 2, just past the limit.
    CHECK_EQ(strncmp("abc", "abd", 2), 0);
    CHECK_EQ(strcmp("", ""), 0);
}

void searches()
{
    const char *s = "path/to/file.tar.gz";
    CHECK_EQ(strchr(s, '/'), s + 4);
    CHECK_EQ(strrchr(s, '.'), s + 16);
    // Searching for 0 finds the terminator, at index 19 of this 19-character string.
    CHECK_EQ(strchr(s, 0), s + 19);
    CHECK_EQ(strchr(s, 'q'), static_cast<const char *>(nullptr));
    CHECK_EQ(strrchr(s, 'q'), static_cast<const char *>(nullptr));
    CHECK_EQ(strstr(s, "file"), s + 8);
    CHECK_EQ(strstr(s, ""), s);
    // The text ends in "gz", so a partial match runs into the terminator and must fail there.
    CHECK_EQ(strstr(s, "gzip"), static_cast<const char *>(nullptr));
    unsigned char bytes[] = {1, 0x80, 0xff, 0};
    CHECK_EQ(memchr(bytes, 0xff, 4), static_cast<void *>(bytes + 2));
    CHECK_EQ(memchr(bytes, 0x1ff, 4), static_cast<void *>(bytes + 2)); // the low byte counts
    // The byte sits at index 2, one past the two bytes searched.
    CHECK_EQ(memchr(bytes, 0xff, 2), static_cast<void *>(nullptr));
    char buf[16];
    CHECK_EQ(strcpy(buf, "ab"), buf);
    CHECK_EQ(strcat(buf, "cd"), buf);
    CHECK_STR(buf, "abcd");
}

} // namespace

int main(int, char **, char **)
{
    copies_and_fills();
    overlapping_moves();
    comparisons();
    searches();
    return check_summary("strings");
}
