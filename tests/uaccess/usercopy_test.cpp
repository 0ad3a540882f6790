// User-memory copies, clears and strings, and the fault-tolerant forms, through the hosted
// walker of the current task's page tables: the same tables the console's routines pass under
// qemu-ppc (tests/target/uaccess.cpp), the checked routines' edge cases, fault handling with
// page faults disabled, the heap copies of user memory, and every kind of bad user pointer.
#include <functional>
#include <string>
#include <vector>

#include <hosted/mmio.h>
#include <hosted/uaccess.h>
#include <tests/shared/uaccess_model.h>
#include <tests/shared/warn_capture.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/uaccess.h>
#include <vorel/vmalloc.h>

#include "user_space.h"

using namespace vorel;
using namespace uaccess_model;
using test_uspace::user_space;

namespace {

constexpr u32 SRC_AREA = 0x30000000; // readable page, then nothing
constexpr u32 DST_AREA = 0x30010000; // writable page, then read-only
constexpr u32 STR_AREA = 0x30020000; // strings, then nothing
constexpr u32 LIMIT = 0xafc00000;

u8 pattern(u32 a) { return u8(a * 7 + (a >> 8) * 13 + 1); }

struct usercopy : testing::Test {
    user_space us;
    u8 *kbuf = nullptr; // kernel memory (RAM)

    void SetUp() override
    {
        us.map(SRC_AREA);
        us.map(DST_AREA);
        us.map(DST_AREA + PAGE_SIZE, test_uspace::USER_RO);
        us.map(STR_AREA);
        kbuf = static_cast<u8 *>(kmalloc(2048, GFP_KERNEL));
        for (u32 a = SRC_AREA; a < SRC_AREA + PAGE_SIZE; a++)
            us.at(a) = pattern(a);
    }
    void TearDown() override { kfree(kbuf); }
    static void *p(u32 a) { return user_space::ptr(a); }
    // Places s so that its terminator (or its last character) is end_gap bytes before the
    // unmapped page after STR_AREA.
    const char *place_string(const std::string &s, u32 end_gap, bool with_nul = true)
    {
        u32 total = u32(s.size()) + (with_nul ? 1 : 0);
        u32 a = STR_AREA + PAGE_SIZE - end_gap - total;
        us.fill(a, s.c_str(), total);
        return static_cast<const char *>(p(a));
    }
};

constexpr u32 MAX_LEN = 300;
constexpr u32 OFFSETS[] = {0, 1, 2, 3, 4, 8, 16, 28, 29, 31};

} // namespace

// The raw copy: a load fault returns exactly n - f after copying every byte before it; a store
// fault returns the bytes from the fault page on (the walker copies page by piece), never more
// than the console's count from the start of the faulting unit.
TEST_F(usercopy, raw_copy_over_lengths_alignments_and_fault_positions)
{
    lcg rng{1};
    u32 boundary = SRC_AREA + PAGE_SIZE;
    for (u32 n = 0; n <= MAX_LEN; n++)
        for (u32 d : OFFSETS)
            fault_positions(n, rng, [&](u32 f) {
                u32 src = boundary - f - (f == n ? rng.below(4) : 0);
                u8 *dst = kbuf + 64 + d;
                ::memset(dst, 0xee, n + 64);
                ASSERT_EQ(__copy_tofrom_user(dst, p(src), n), n - f) << n << " " << d << " " << f;
                for (u32 i = 0; i < f; i++)
                    ASSERT_EQ(dst[i], pattern(src + i)) << n << " " << i;
                for (u32 i = n; i < n + 64; i++)
                    ASSERT_EQ(dst[i], 0xee);
            });
    for (u32 i = 0; i < 2048; i++)
        kbuf[i] = u8(i * 5 + 3);
    boundary = DST_AREA + PAGE_SIZE;
    for (u32 n = 0; n <= MAX_LEN; n++)
        for (u32 s : OFFSETS)
            fault_positions(n, rng, [&](u32 f) {
                u32 dst = boundary - f - (f == n ? rng.below(32) : 0);
                const u8 *src = kbuf + 64 + s;
                for (u32 a = dst - 64; a < boundary; a++)
                    us.at(a) = 0xee;
                unsigned long left = __copy_tofrom_user(p(dst), src, n);
                ASSERT_EQ(left, n - f) << n << " " << s << " " << f;
                ASSERT_LE(left, f == n ? 0 : copy_store_fault_left(dst, n, f));
                for (u32 i = 0; i < n - left; i++)
                    ASSERT_EQ(us.at(dst + i), src[i]);
                for (u32 a = dst - 64; a < dst; a++)
                    ASSERT_EQ(us.at(a), 0xee);
            });
}

TEST_F(usercopy, raw_clear_over_lengths_alignments_and_fault_positions)
{
    lcg rng{3};
    u32 boundary = DST_AREA + PAGE_SIZE;
    for (u32 n = 0; n <= MAX_LEN; n++)
        for (u32 k = 0; k < 8; k++)
            fault_positions(n, rng, [&](u32 f) {
                u32 addr = boundary - f - (f == n ? k * 5 : 0);
                for (u32 a = addr - 64; a < boundary; a++)
                    us.at(a) = 0xee;
                unsigned long left = __arch_clear_user(p(addr), n);
                ASSERT_EQ(left, n - f) << n << " " << k << " " << f;
                ASSERT_LE(left, f == n ? 0 : clear_store_fault_left(addr, n, f));
                for (u32 i = 0; i < n - left; i++)
                    ASSERT_EQ(us.at(addr + i), 0);
                for (u32 a = addr - 64; a < addr; a++)
                    ASSERT_EQ(us.at(a), 0xee);
                for (u32 a = addr + n; a < boundary; a++)
                    ASSERT_EQ(us.at(a), 0xee);
            });
}

// The console's clear refuses kernel ranges like the checked copy: nothing is written.
TEST_F(usercopy, clears_aimed_past_the_limit_write_nothing)
{
    ::memset(kbuf, 0x5a, 64);
    EXPECT_EQ(__arch_clear_user(kbuf, 64), 64u);
    EXPECT_EQ(clear_user(p(LIMIT - 8), 16), 16u);
    EXPECT_EQ(clear_user(p(0xfffffff0), 0x20), 0x20u);
    EXPECT_EQ(clear_user(p(DST_AREA), 0xfffff000), 0xfffff000u);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(kbuf[i], 0x5a);
    EXPECT_EQ(clear_user(p(LIMIT - 8), 8), 8u) << "an allowed range whose page is not mapped";
    EXPECT_EQ(clear_user(p(DST_AREA + 8), 8), 0u);
}

// The edge cases of the copies, strings, zero checks and fault-tolerant forms, one table.
TEST_F(usercopy, checked_and_nofault_routines_table)
{
    char s[32];
    u8 k[128];
    u8 *kpage = reinterpret_cast<u8 *>(get_zeroed_page(GFP_KERNEL));
    u32 unmapped_kernel = u32(vmalloc_range_start()) + 0x200000; // nothing maps it
    const char *abc = place_string("abc", 100);
    const char *near_end = place_string("ab", 2); // "ab\0" then 2 bytes, then no page
    const char *ten = place_string("0123456789", 50);
    struct row {
        const char *what;
        std::function<long()> run;
        long want;
    };
    std::vector<row> rows = {
        {"copy_from_user: 100 bytes then an unmapped page",
         [&] {
             ::memset(k, 0xee, sizeof(k));
             long left = long(copy_from_user(k, p(SRC_AREA + PAGE_SIZE - 100), 128));
             for (int i = 0; i < 100; i++)
                 if (k[i] != pattern(SRC_AREA + PAGE_SIZE - 100 + i))
                     return -1l;
             for (int i = 100; i < 128; i++)
                 if (k[i])
                     return -2l;
             return left;
         },
         28},
        {"copy_from_user: a source at the limit zero-fills",
         [&] {
             ::memset(k, 0xee, 16);
             long left = long(copy_from_user(k, p(LIMIT), 16));
             for (int i = 0; i < 16; i++)
                 if (k[i])
                     return -1l;
             return left;
         },
         16},
        {"copy_to_user: 16 bytes to the limit - 8",
         [&] { return long(copy_to_user(p(LIMIT - 8), k, 16)); }, 16},
        {"strncpy_from_user abc, 3: not terminated",
         [&] {
             ::memset(s, 'x', sizeof(s));
             long r = strncpy_from_user(s, abc, 3);
             return s[3] == 'x' && !::memcmp(s, "abc", 3) ? r : -100;
         },
         3},
        {"strncpy_from_user abc, 4: terminated",
         [&] {
             ::memset(s, 'x', sizeof(s));
             long r = strncpy_from_user(s, abc, 4);
             return !::strcmp(s, "abc") ? r : -100;
         },
         3},
        {"strncpy_from_user abc, 0", [&] { return strncpy_from_user(s, abc, 0); }, 0},
        {"strncpy_from_user: a string ending 2 bytes before an unmapped page",
         [&] {
             long r = strncpy_from_user(s, near_end + 1, 16); // unaligned: the word read crosses
             return !::strcmp(s, "b") ? r : -100;
         },
         1},
        {"strnlen_user abc", [&] { return strnlen_user(abc, 100); }, 4},
        {"strnlen_user abc, 2 (above 2)", [&] { return strnlen_user(abc, 2) > 2 ? 1l : 0l; }, 1},
        {"strnlen_user unmapped", [&] { return strnlen_user(static_cast<const char *>(p(SRC_AREA + PAGE_SIZE)), 10); }, 0},
        {"check_zeroed_user size 0", [&] { return long(check_zeroed_user(p(SRC_AREA), 0)); }, 1},
        {"check_zeroed_user unaligned, last byte non-zero",
         [&] {
             for (u32 i = 0; i < 40; i++)
                 us.at(DST_AREA + 0x100 + i) = 0;
             us.at(DST_AREA + 0x100 + 37) = 9;
             return long(check_zeroed_user(p(DST_AREA + 0x101), 37));
         },
         0},
        {"check_zeroed_user unaligned, zero", [&] { return long(check_zeroed_user(p(DST_AREA + 0x101), 36)); }, 1},
        {"copy_from_kernel_nofault: unmapped kernel page",
         [&] { return copy_from_kernel_nofault(k, p(unmapped_kernel), 4); }, -EFAULT},
        {"copy_from_kernel_nofault: a user address", [&] { return copy_from_kernel_nofault(k, p(SRC_AREA), 4); }, -ERANGE},
        {"copy_from_kernel_nofault: mapped",
         [&] {
             ::memcpy(kpage + 100, "kernel!", 8);
             long r = copy_from_kernel_nofault(k, kpage + 100, 8);
             return ::memcmp(k, "kernel!", 8) ? -100 : r;
         },
         0},
        {"copy_to_kernel_nofault: unmapped kernel page",
         [&] { return copy_to_kernel_nofault(p(unmapped_kernel), k, 3); }, -EFAULT},
        {"strncpy_from_kernel_nofault: 6 characters, count 4",
         [&] {
             ::memcpy(kpage, "abcdef", 7);
             long r = strncpy_from_kernel_nofault(s, kpage, 4);
             return ::strcmp(s, "abc") ? -100 : r;
         },
         4},
        {"strncpy_from_kernel_nofault: 6 characters, count 10", [&] { return strncpy_from_kernel_nofault(s, kpage, 10); }, 7},
        {"strncpy_from_kernel_nofault: a user address", [&] { return strncpy_from_kernel_nofault(s, abc, 10); }, -ERANGE},
        {"strncpy_from_user_nofault abc", [&] { return strncpy_from_user_nofault(s, abc, 10); }, 4},
        {"strncpy_from_user_nofault abc, 3: cut and terminated",
         [&] {
             long r = strncpy_from_user_nofault(s, abc, 3);
             return ::strcmp(s, "ab") ? -100 : r;
         },
         3},
        {"strnlen_user_nofault abc", [&] { return strnlen_user_nofault(abc, 10); }, 4},
        {"copy_from_user_nofault: across the limit", [&] { return copy_from_user_nofault(k, p(LIMIT - 4), 8); }, -EFAULT},
        {"copy_from_user_nofault: unmapped", [&] { return copy_from_user_nofault(k, p(SRC_AREA + PAGE_SIZE - 4), 8); }, -EFAULT},
        {"copy_to_user_nofault: read-only", [&] { return copy_to_user_nofault(p(DST_AREA + PAGE_SIZE), k, 4); }, -EFAULT},
        {"copy_to_user_nofault", [&] { return copy_to_user_nofault(p(DST_AREA), k, 4); }, 0},
        {"strndup_user: 10 characters, n 5", [&] { return PTR_ERR(strndup_user(ten, 5)); }, -EINVAL},
        {"strndup_user: unreadable", [&] { return PTR_ERR(strndup_user(static_cast<const char *>(p(SRC_AREA + PAGE_SIZE)), 5)); }, -EFAULT},
        {"strndup_user: 10 characters, n 11",
         [&] {
             char *d = strndup_user(ten, 11);
             long r = IS_ERR(d) ? PTR_ERR(d) : !::strcmp(d, "0123456789");
             if (!IS_ERR(d))
                 kfree(d);
             return r;
         },
         1},
    };
    for (auto &r : rows) {
        EXPECT_EQ(r.run(), r.want) << r.what;
        EXPECT_EQ(current->pagefault_disabled, 0) << r.what;
    }
    free_page(reinterpret_cast<unsigned long>(kpage));
}

// With page faults disabled the fault path only applies the fix-up: the handler that would
// bring the page in is never entered and the copy fails at once.
// strncpy_from_user against a byte-at-a-time model, for strings at every alignment that end
// (with or without a terminator) up to 8 bytes before an unmapped page, and counts below, at
// and past their length: the same result, the same bytes up to the terminator, and nothing
// written at or past the count.
TEST_F(usercopy, strncpy_from_user_matches_a_byte_model_at_every_alignment_and_count)
{
    const u32 page_end = STR_AREA + PAGE_SIZE;
    for (u32 len = 0; len <= 13; len++)
        for (bool nul : {true, false})
            for (u32 gap = 0; gap <= 8; gap++)
                for (long count = 0; count <= 20; count++) {
                    SCOPED_TRACE(testing::Message() << "len " << len << " nul " << nul << " gap " << gap
                                                    << " count " << count);
                    for (u32 a = page_end - 64; a < page_end; a++)
                        us.at(a) = 'q';
                    std::string text;
                    for (u32 i = 0; i < len; i++)
                        text += char('a' + i);
                    u32 start = page_end - gap - len - (nul ? 1 : 0);
                    us.fill(start, text.c_str(), len + (nul ? 1 : 0));
                    // The model: one byte at a time, the count first, then the page.
                    long want = 0;
                    std::string bytes;
                    for (long i = 0;; i++) {
                        if (i == count) {
                            want = count;
                            break;
                        }
                        if (start + u32(i) >= page_end) {
                            want = -EFAULT;
                            break;
                        }
                        char c = char(us.at(start + u32(i)));
                        bytes += c;
                        if (!c) {
                            want = i;
                            break;
                        }
                    }
                    char dst[32];
                    ::memset(dst, 0x5a, sizeof(dst));
                    long got = strncpy_from_user(dst, static_cast<const char *>(p(start)), count);
                    ASSERT_EQ(got, want);
                    if (got >= 0)
                        ASSERT_EQ(std::string(dst, bytes.size()), bytes);
                    for (long i = count; i < long(sizeof(dst)); i++)
                        ASSERT_EQ(dst[i], 0x5a) << "written at " << i;
                }
}

// Longer strings against the same byte model: lengths around the pieces the copy reads (a few
// dozen bytes, then a few hundred) and past them, starting in the page before STR_AREA so that
// they run across the page boundary, end in the second page, or run into the unmapped page
// after it; counts below, at and past their length.
TEST_F(usercopy, strncpy_from_user_matches_a_byte_model_for_long_strings_across_pages)
{
    us.map(STR_AREA - PAGE_SIZE);
    const u32 page_end = STR_AREA + PAGE_SIZE;
    static constexpr u32 lens[] = {20, 23, 24, 25, 31, 32, 33, 255, 256, 257, 280, 281, 300};
    static constexpr u32 ends[] = {PAGE_SIZE + 5, PAGE_SIZE, PAGE_SIZE - 1, 40, 3, 0}; // bytes before page_end
    static constexpr long counts[] = {1, 23, 24, 25, 180, 181, 256, 257, 300, 4096};
    // Kernel memory: the copy writes the destination through the processor layer.
    constexpr size_t dst_size = 4200;
    auto *dst = static_cast<char *>(kmalloc(dst_size, GFP_KERNEL));
    ASSERT_NE(dst, nullptr);
    for (u32 len : lens)
        for (bool nul : {true, false})
            for (u32 end : ends)
                for (long count : counts) {
                    SCOPED_TRACE(testing::Message() << "len " << len << " nul " << nul << " end " << end << " count "
                                                    << count);
                    for (u32 a = STR_AREA - PAGE_SIZE; a < page_end; a++)
                        us.at(a) = 'q';
                    std::string text;
                    for (u32 i = 0; i < len; i++)
                        text += char('a' + i % 26);
                    u32 start = page_end - end - len - (nul ? 1 : 0);
                    us.fill(start, text.c_str(), len + (nul ? 1 : 0));
                    long want = 0;
                    std::string bytes;
                    for (long i = 0;; i++) {
                        if (i == count) {
                            want = count;
                            break;
                        }
                        if (start + u32(i) >= page_end) {
                            want = -EFAULT;
                            break;
                        }
                        char c = char(us.at(start + u32(i)));
                        bytes += c;
                        if (!c) {
                            want = i;
                            break;
                        }
                    }
                    ::memset(dst, 0x5a, dst_size);
                    long got = strncpy_from_user(dst, static_cast<const char *>(p(start)), count);
                    EXPECT_EQ(got, want);
                    if (got >= 0)
                        EXPECT_EQ(std::string(dst, bytes.size()), bytes);
                    long written = -1;
                    for (long i = count; i < long(dst_size) && written < 0; i++)
                        if (dst[i] != 0x5a)
                            written = i;
                    EXPECT_EQ(written, -1) << "written past the count";
                    if (HasFailure()) {
                        kfree(dst);
                        return;
                    }
                }
    kfree(dst);
}

// The terminator's position among bytes that a word-at-a-time search could take for a zero
// (0x01 and 0x80 next to it, 0xff and 0x7f), at every destination alignment and for strings
// inside, at and past the first piece the copy reads: the result and the bytes against a plain
// scan of the source.
TEST_F(usercopy, strncpy_from_user_finds_the_terminator_among_look_alike_bytes_at_every_alignment)
{
    static constexpr unsigned char fillers[] = {0x01, 0x80, 0xff, 0x7f, 0x81};
    static constexpr long counts[] = {23, 24, 25, 180};
    auto *buf = static_cast<char *>(kmalloc(256, GFP_KERNEL));
    ASSERT_NE(buf, nullptr);
    for (unsigned char filler : fillers)
        for (u32 len = 0; len <= 30; len++)
            for (u32 src_off = 0; src_off < 4; src_off++)
                for (u32 dst_off = 0; dst_off < 4; dst_off++)
                    for (long count : counts) {
                        SCOPED_TRACE(testing::Message() << "filler " << int(filler) << " len " << len << " src "
                                                        << src_off << " dst " << dst_off << " count " << count);
                        // filler bytes, a terminator, then filler bytes again up to 40.
                        std::string text(len, char(filler));
                        u32 start = STR_AREA + 0x100 + src_off;
                        for (u32 i = 0; i < 40; i++)
                            us.at(start + i) = i == len ? 0 : filler;
                        long want = long(len) < count ? long(len) : count;
                        char *dst = buf + dst_off;
                        ::memset(buf, 0x5a, 256);
                        long got = strncpy_from_user(dst, static_cast<const char *>(p(start)), count);
                        ASSERT_EQ(got, want);
                        ASSERT_EQ(std::string(dst, size_t(want)), text.substr(0, size_t(want)));
                        if (want < count)
                            ASSERT_EQ(dst[want], 0);
                    }
    kfree(buf);
}

TEST_F(usercopy, with_faults_disabled_a_missing_page_is_not_brought_in)
{
    static user_space *space;
    static int entered;
    space = &us;
    entered = 0;
    hosted_page_fault_handler = [](pt_regs *regs) {
        entered++;
        space->map(u32(regs->dar) & PAGE_MASK);
    };
    u8 k[8];
    const u32 missing = 0x30040000;
    pagefault_disable();
    EXPECT_EQ(copy_from_user(k, p(missing), 8), 8u);
    EXPECT_EQ(copy_from_user_nofault(k, p(missing), 8), -EFAULT);
    pagefault_enable();
    EXPECT_EQ(entered, 0);
    EXPECT_EQ(copy_from_user_nofault(k, p(missing), 8), -EFAULT) << "the nofault form disables faults itself";
    EXPECT_EQ(entered, 0);
    EXPECT_EQ(copy_from_user(k, p(missing), 8), 0u) << "faults enabled: the handler maps the page";
    EXPECT_EQ(entered, 1);
    hosted_page_fault_handler = nullptr;
}

TEST_F(usercopy, a_copy_into_a_smaller_buffer_warns_and_copies_nothing)
{
    warn_capture w;
    char small[4] = {1, 2, 3, 4};
    unsigned long n = 8;
    asm volatile("" : "+r"(n)); // not a constant: the check happens at run time
    EXPECT_EQ(copy_from_user(small, p(SRC_AREA), n), 8u);
    EXPECT_EQ(small[0], 1);
    EXPECT_EQ(w.traps, 1);
    EXPECT_NE(w.take().find("Buffer overflow detected (4 < 8)!"), std::string::npos);
    // A length that is negative as an int warns once and copies nothing.
    unsigned long neg = 0xfffffff0;
    asm volatile("" : "+r"(neg));
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(copy_to_user(p(DST_AREA), kbuf, neg), neg);
    EXPECT_EQ(w.traps, 2);
    EXPECT_EQ(PTR_ERR(memdup_user(p(SRC_AREA), neg)), -ENOMEM);
    EXPECT_EQ(PTR_ERR(memdup_user_nul(p(SRC_AREA), ~0ul)), -EFAULT);
}

TEST_F(usercopy, heap_copies_of_user_memory)
{
    auto *m = static_cast<u8 *>(memdup_user(p(SRC_AREA + 10), 100));
    ASSERT_FALSE(IS_ERR(m));
    for (u32 i = 0; i < 100; i++)
        ASSERT_EQ(m[i], pattern(SRC_AREA + 10 + i));
    kfree(m);
    EXPECT_EQ(PTR_ERR(memdup_user(p(SRC_AREA + PAGE_SIZE - 10), 20)), -EFAULT);
    auto *z = static_cast<char *>(memdup_user_nul(p(STR_AREA), 5));
    ASSERT_FALSE(IS_ERR(z));
    EXPECT_EQ(z[5], 0);
    kfree(z);
    auto *v = static_cast<u8 *>(vmemdup_user(p(SRC_AREA), 3000));
    ASSERT_FALSE(IS_ERR(v));
    EXPECT_EQ(v[2999], pattern(SRC_AREA + 2999));
    kvfree(v);
    EXPECT_EQ(PTR_ERR(vmemdup_user(p(SRC_AREA + 100), PAGE_SIZE)), -EFAULT);
}

// Every kind of bad pointer a program can pass: the documented count or error, no kernel byte
// read, and kernel memory left as it was.
TEST_F(usercopy, bad_user_pointers_get_their_errors_and_never_reach_kernel_memory)
{
    // A module-area page and a kernel RAM page, both holding a canary.
    u8 *module_page = reinterpret_cast<u8 *>(get_zeroed_page(GFP_KERNEL));
    u8 *kernel_page = reinterpret_cast<u8 *>(get_zeroed_page(GFP_KERNEL));
    u32 *kdir = reinterpret_cast<u32 *>(get_zeroed_page(GFP_KERNEL));
    u32 *kpt = reinterpret_cast<u32 *>(get_zeroed_page(GFP_KERNEL));
    kdir[MODULES_VADDR >> PGDIR_SHIFT] = u32(__pa(kpt)) | 1;
    kpt[0] = u32(__pa(module_page)) | 0x595;
    hosted_kernel_pgdir = kdir;
    ::memset(module_page, 0x6b, PAGE_SIZE);
    ::memset(kernel_page, 0x6b, PAGE_SIZE);
    u8 probe[4];
    ASSERT_EQ(copy_from_kernel_nofault(probe, p(MODULES_VADDR), 4), 0) << "the module page is mapped";

    const u32 bad[] = {0, 4, SRC_AREA + PAGE_SIZE, LIMIT - 2, LIMIT, MODULES_VADDR, u32(uintptr_t(kernel_page)),
                       0xfffffffc};
    for (u32 b : bad) {
        SCOPED_TRACE(testing::Message() << std::hex << b);
        u8 k[64];
        ::memset(k, 0xee, sizeof(k));
        EXPECT_EQ(copy_from_user(k, p(b), 64), 64u);
        for (u8 c : k)
            ASSERT_NE(c, 0x6b);
        char s[64];
        EXPECT_EQ(strncpy_from_user(s, static_cast<const char *>(p(b)), 64), -EFAULT);
        EXPECT_EQ(strnlen_user(static_cast<const char *>(p(b)), 64), 0);
        EXPECT_EQ(check_zeroed_user(p(b), 8), -EFAULT);
        EXPECT_EQ(copy_to_user(p(b), k, 64), 64u);
        EXPECT_EQ(clear_user(p(b), 64), 64u);
        EXPECT_EQ(copy_from_user_nofault(k, p(b), 8), -EFAULT);
        EXPECT_EQ(copy_to_user_nofault(p(b), k, 8), -EFAULT);
        EXPECT_TRUE(IS_ERR(memdup_user(p(b), 16)));
        EXPECT_TRUE(IS_ERR(strndup_user(static_cast<const char *>(p(b)), 16)));
    }
    // Wrapping ranges and huge lengths.
    u8 k[16] = {};
    EXPECT_EQ(copy_to_user(p(DST_AREA), k, 0x7ffffff0), 0x7ffffff0u);
    EXPECT_EQ(clear_user(p(0x10), ~0ul), ~0ul);
    EXPECT_EQ(check_zeroed_user(p(DST_AREA), 0xfffffff0), -EFAULT);
    EXPECT_EQ(strnlen_user(static_cast<const char *>(p(LIMIT - 3)), 0x7fffffff), 0);
    for (u32 i = 0; i < PAGE_SIZE; i++) {
        ASSERT_EQ(module_page[i], 0x6b) << i;
        ASSERT_EQ(kernel_page[i], 0x6b) << i;
    }
    hosted_kernel_pgdir = nullptr;
    for (u8 *pg : {module_page, kernel_page, reinterpret_cast<u8 *>(kdir), reinterpret_cast<u8 *>(kpt)})
        free_page(reinterpret_cast<unsigned long>(pg));
}
