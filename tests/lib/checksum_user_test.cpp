// The checksumming copies from and to user memory, through hand-made page tables: the sum of
// what was copied (the same 32-bit value the kernel-to-kernel copy gives for the same bytes
// and destination), 0 on a fault, and refusal of a user range past the user limit.
#include <random>

#include <asm/page.h>
#include <hosted/memory.h>
#include <vorel/checksum.h>
#include <vorel/sched.h>

#include "csum_ref.h"

using namespace vorel;

namespace {

constexpr u32 USER_RW = 0x115 | 0x400; // present, read, coherent, accessed, write
constexpr u32 UBASE = 0x10000000;       // two mapped pages, then an unmapped one
constexpr u32 LIMIT = 0xafc00000;

struct user_fixture : testing::Test {
    u32 *dir = nullptr;
    u8 *upage[2] = {};
    void SetUp() override
    {
        dir = static_cast<u32 *>(__va(hosted_image_alloc(PAGE_SIZE, PAGE_SIZE)));
        current->thread.pgdir = reinterpret_cast<unsigned long>(dir);
        map_page(UBASE, 0);
        map_page(UBASE + PAGE_SIZE, 1);
    }
    void map_page(u32 ua, int slot)
    {
        u32 &pde = dir[ua >> 22];
        if (!pde)
            pde = hosted_image_alloc(PAGE_SIZE, PAGE_SIZE);
        u32 pa = hosted_image_alloc(PAGE_SIZE, PAGE_SIZE);
        static_cast<u32 *>(__va(pde))[(ua >> 12) & 0x3ff] = pa | USER_RW;
        if (slot >= 0)
            upage[slot] = static_cast<u8 *>(__va(pa));
    }
    // The kernel's view of a user byte in the two mapped pages.
    u8 &ubyte(u32 ua) { return upage[(ua - UBASE) / PAGE_SIZE][(ua - UBASE) % PAGE_SIZE]; }
    void *uptr(u32 ua) { return reinterpret_cast<void *>(uintptr_t(ua)); }
};

using csum_user = user_fixture;

} // namespace

TEST(csum, the_sum_of_a_copy_without_copying)
{
    alignas(64) u8 src[200], dst[220];
    std::mt19937 rng(3);
    for (auto &c : src)
        c = u8(rng());
    for (size_t doff : {0, 1, 2, 3, 6, 33})
        for (size_t len = 0; len < 150; len += 3) {
            ::memset(dst, 0xee, sizeof(dst));
            u32 want = csum_partial_copy_generic(src + 1, dst + doff, int(len));
            ::memset(dst, 0xee, sizeof(dst));
            EXPECT_EQ(csum_partial_copy_sum(src + 1, dst + doff, int(len)), want) << doff << " " << len;
            EXPECT_EQ(dst[doff], 0xee) << "the destination is not touched";
        }
}

TEST_F(csum_user, from_user_sums_what_it_copied)
{
    std::mt19937 rng(11);
    for (u32 a = UBASE; a < UBASE + 2 * PAGE_SIZE; a++)
        ubyte(a) = u8(rng());
    alignas(64) u8 kbuf[300], kref[300];
    // Sources on both sides of the page boundary, destinations of each alignment.
    for (u32 src : {UBASE, UBASE + 3, UBASE + PAGE_SIZE - 50, UBASE + 2 * PAGE_SIZE - 200})
        for (size_t doff : {0, 1, 2, 3})
            for (int len : {0, 1, 2, 7, 64, 101, 200}) {
                SCOPED_TRACE(testing::Message() << std::hex << src << std::dec << " +" << doff << " len " << len);
                ::memset(kbuf, 0xee, sizeof(kbuf));
                wsum got = csum_and_copy_from_user(uptr(src), kbuf + doff, len);
                u8 data[200];
                for (int i = 0; i < len; i++)
                    data[i] = ubyte(src + u32(i));
                EXPECT_EQ(::memcmp(kbuf + doff, data, size_t(len)), 0);
                EXPECT_EQ(got, csum_partial_copy_generic(data, kref + doff, len));
                EXPECT_NE(got, 0u);
                EXPECT_TRUE(same16(fold16(got), ref_csum16(data, size_t(len), 0xffff)));
            }
}

TEST_F(csum_user, to_user_sums_what_it_copied)
{
    alignas(64) u8 kbuf[300], kref[300];
    std::mt19937 rng(12);
    for (auto &c : kbuf)
        c = u8(rng());
    for (u32 dst : {UBASE + 1, UBASE + PAGE_SIZE - 3, UBASE + 2 * PAGE_SIZE - 101})
        for (int len : {1, 6, 101}) {
            SCOPED_TRACE(testing::Message() << std::hex << dst << std::dec << " len " << len);
            wsum got = csum_and_copy_to_user(kbuf + 2, uptr(dst), len);
            for (int i = 0; i < len; i++)
                ASSERT_EQ(ubyte(dst + u32(i)), kbuf[2 + i]);
            // The sum as the copy places it: at the user destination's alignment.
            EXPECT_EQ(got, csum_partial_copy_generic(kbuf + 2, kref + (dst & 3), len));
        }
}

TEST_F(csum_user, a_fault_gives_0)
{
    alignas(4) u8 kbuf[64];
    u32 end = UBASE + 2 * PAGE_SIZE; // the first unmapped byte
    EXPECT_EQ(csum_and_copy_from_user(uptr(end - 10), kbuf, 20), 0u);
    EXPECT_EQ(csum_and_copy_from_user(uptr(end), kbuf, 1), 0u);
    EXPECT_EQ(csum_and_copy_to_user(kbuf, uptr(end - 10), 20), 0u);
    EXPECT_NE(csum_and_copy_to_user(kbuf, uptr(end - 10), 10), 0u) << "up to the edge is fine";
}

TEST_F(csum_user, a_range_past_the_user_limit_is_refused_untouched)
{
    // A mapped page right below the limit, so only the range check can refuse.
    map_page(LIMIT - PAGE_SIZE, -1);
    alignas(4) u8 kbuf[32];
    ::memset(kbuf, 0xee, sizeof(kbuf));
    EXPECT_NE(csum_and_copy_from_user(uptr(LIMIT - 16), kbuf, 16), 0u) << "ends exactly at the limit";
    ::memset(kbuf, 0xee, sizeof(kbuf));
    EXPECT_EQ(csum_and_copy_from_user(uptr(LIMIT - 8), kbuf, 16), 0u);
    EXPECT_EQ(kbuf[0], 0xee) << "nothing copied";
    EXPECT_EQ(csum_and_copy_to_user(kbuf, uptr(LIMIT - 8), 16), 0u);
    EXPECT_EQ(csum_and_copy_from_user(uptr(LIMIT), kbuf, 1), 0u);
    EXPECT_EQ(csum_and_copy_from_user(uptr(0xfffffff0), kbuf, 32), 0u) << "wrapping past the top";
    EXPECT_EQ(csum_and_copy_from_user(kbuf, kbuf + 16, 16), 0u) << "a kernel address is not user memory";
    EXPECT_EQ(kbuf[16], 0xee);
}
