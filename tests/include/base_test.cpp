// The shared base in the hosted build: the same results as on the console for byte order,
// layouts, error numbers, error pointers, atomics, bit operations and ioctl numbers.
#include <tests/shared/layout_probe.h>
#include <uapi/vorel/ioctl.h>
#include <vorel/atomic.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/err.h>
#include <vorel/kernel.h>

#include <hosted/trap.h>

using namespace vorel;

// The table samples the places where the numbering is easy to get wrong. EDEADLOCK is 58 and
// EDEADLK is 35, two separate values here, so code that handles one does not cover the other,
// while EWOULDBLOCK shares 11 with EAGAIN.
TEST(base, error_numbers_follow_their_table_positions)
{
    struct {
        int value, want;
    } cases[] = {{EPERM, 1}, {EINVAL, 22}, {EDEADLK, 35}, {ELOOP, 40}, {ENOMSG, 42},
                 {EDEADLOCK, 58}, {EOPNOTSUPP, 95}, {EHWPOISON, 133}, {ERESTARTSYS, 512},
                 {ENOPARAM, 519}, {EBADHANDLE, 521}, {ERECALLCONFLICT, 530}, {EWOULDBLOCK, 11}};
    for (auto &c : cases)
        EXPECT_EQ(c.value, c.want);
}

TEST(base, error_pointers_use_the_last_4095_addresses)
{
    // Both ends of the error range are probed. With 32-bit pointers -1 is 0xffffffff and -4095 is
    // 0xfffff001; -4096 would be 0xfffff000, one below the range, and must count as an ordinary
    // pointer. Null is no error either, so callers that can get null need IS_ERR_OR_NULL.
    EXPECT_TRUE(IS_ERR(ERR_PTR(-1)));
    EXPECT_TRUE(IS_ERR(ERR_PTR(-MAX_ERRNO)));
    EXPECT_FALSE(IS_ERR(ERR_PTR(-MAX_ERRNO - 1)));
    EXPECT_FALSE(IS_ERR(nullptr));
    EXPECT_TRUE(IS_ERR_OR_NULL(nullptr));
    EXPECT_EQ(PTR_ERR(ERR_PTR(-EFAULT)), -EFAULT);
    EXPECT_EQ(PTR_ERR_OR_ZERO(reinterpret_cast<void *>(0x1000)), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ERR_PTR(-1)), 0xffffffffu);
}

TEST(base, layouts_match_the_console)
{
    // The static assertions in the probe header are the check; the same header is compiled
    // into a target program.
    EXPECT_EQ(sizeof(layout_probe::probe), 40u);
    // Some 32-bit ABIs align a 64-bit integer to four bytes, which would shift the fields after it
    // in a shared structure.
    EXPECT_EQ(alignof(u64), 8u);
    // Plain char has to be unsigned: 0x80 is then 128, where a signed char would give -128.
    EXPECT_GT(static_cast<char>(0x80), 0);
}

TEST(base, stored_byte_order_is_explicit)
{
    // The hosted CPU is little-endian, so the big-endian conversions below really swap bytes. On a
    // big-endian CPU a missing swap would go unnoticed.
    EXPECT_FALSE(cpu_big_endian);
    be32 b = cpu_to_be32(0x11223344);
    u8 mem[4];
    __builtin_memcpy(mem, &b, 4);
    EXPECT_EQ(mem[0], 0x11);
    EXPECT_EQ(mem[3], 0x44);
    EXPECT_EQ(be32_to_cpu(b), 0x11223344u);
    le16 l = cpu_to_le16(0xabcd);
    EXPECT_EQ(le16_to_cpu(l), 0xabcd);
    // Masks can be combined in stored order without converting first, because a swap moves whole
    // bytes and leaves the bits within each one together.
    EXPECT_TRUE((cpu_to_le32(0xf0) & cpu_to_le32(0x30)) == cpu_to_le32(0x30));
    u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The odd offset makes the access unaligned: bytes 2, 3, 4, 5 read as 0x02030405 in big-endian
    // order and 0x05040302 in little-endian order.
    EXPECT_EQ(get_unaligned_be32(bytes + 1), 0x02030405u);
    EXPECT_EQ(get_unaligned_le32(bytes + 1), 0x05040302u);
    EXPECT_EQ(get_unaligned_be64(bytes), 0x0102030405060708ull);
    put_unaligned_be16(0x1234, bytes + 5);
    EXPECT_EQ(bytes[5], 0x12);
    EXPECT_EQ(bytes[6], 0x34);
    // The console's order for word-at-a-time code, whatever the build.
    alignas(4) u8 word[4] = {0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(read_word_at_a_time_be(word), 0xdeadbeefu);
}

TEST(base, atomics_and_bit_operations)
{
    // The value is traced step by step: 5 plus 3 is 8 with the old 5 returned, minus 10 is -2 with
    // the new value returned, and the exchange that expects 0 fails and leaves -2 in place.
    atomic_t a = ATOMIC_INIT(5);
    EXPECT_EQ(atomic_fetch_add(3, &a), 5);
    EXPECT_EQ(atomic_sub_return(10, &a), -2);
    EXPECT_EQ(atomic_cmpxchg(&a, 0, 1), -2);
    EXPECT_EQ(atomic_read(&a), -2);
    // A failed try_cmpxchg writes the value it found into old. That is why the second try succeeds
    // without a fresh read: old is now -2, and the counter becomes 1. The decrement then reaches
    // 0, from which inc_not_zero refuses to count up again.
    int old = 7;
    EXPECT_FALSE(atomic_try_cmpxchg(&a, &old, 1));
    EXPECT_EQ(old, -2);
    EXPECT_TRUE(atomic_try_cmpxchg(&a, &old, 1));
    EXPECT_TRUE(atomic_dec_and_test(&a));
    EXPECT_FALSE(atomic_inc_not_zero(&a));

    // Bits are numbered across 32-bit words: bit 33 is bit 1 of word 1, hence 2, and bit 95 is bit
    // 31 of word 2, hence 0x80000000.
    unsigned long map[3] = {};
    set_bit(33, map);
    set_bit(95, map);
    EXPECT_EQ(map[1], 2ul);
    EXPECT_EQ(map[2], 0x80000000ul);
    EXPECT_TRUE(test_and_clear_bit(95, map));
    EXPECT_FALSE(test_bit(95, map));
    EXPECT_EQ(GENMASK(7, 4), 0xf0ul);
    // The full-width mask is the edge case, since a shift by 32 would be undefined for a 32-bit
    // long.
    EXPECT_EQ(GENMASK(31, 0), 0xfffffffful);
    EXPECT_EQ(roundup_pow_of_two(33), 64ul);
    EXPECT_EQ(order_base_2(1), 0);
    // The result is rounded up: 4 is too small for 5, so the order is 3, for 8.
    EXPECT_EQ(order_base_2(5), 3);
    EXPECT_EQ(fls64(0), 0);
}

TEST(base, ioctl_numbers_carry_direction_and_size)
{
    struct two_words {
        u32 a, b;
    };
    // The direction sits in the top three bits, the size from bit 16, the type letter from bit 8
    // and the number in the low byte. "No data" is itself a set bit, 1 << 29, so _IO is not zero
    // at the top. For _IOR('T', 2, u32) the parts are 2 << 29, 4 << 16, 0x54 << 8 and 2, together
    // 0x40045402.
    EXPECT_EQ(_IO('T', 1), 0x20005401u);
    EXPECT_EQ(_IOR('T', 2, u32), 0x40045402u);
    EXPECT_EQ(_IOW('f', 3, two_words), 0x80086603u);
    EXPECT_EQ(_IOWR('f', 4, u64), 0xc0086604u);
    EXPECT_EQ(_IOC_SIZE(_IOWR('f', 4, u64)), 8u);
    EXPECT_EQ(_IOC_DIR(_IOR('T', 2, u32)), _IOC_READ);
}

TEST(base, container_and_alignment_helpers)
{
    struct outer {
        int a;
        char b;
        long c;
    } o{};
    EXPECT_EQ(container_of(&o.c, outer, c), &o);
    EXPECT_EQ(container_of_member(&o.b, &outer::b), &o);
    EXPECT_EQ(ALIGN(13u, 8u), 16u);
    EXPECT_EQ(ALIGN_DOWN(13u, 8u), 8u);
    EXPECT_TRUE(IS_ALIGNED(64u, 32u));
    EXPECT_EQ(DIV_ROUND_UP(9u, 4u), 3u);
    EXPECT_EQ(clamp(5, 1, 3), 3);
    // The cast comes before the comparison: -1 becomes 0xffffffff as u32, so 5 is the smaller.
    EXPECT_EQ((min_t<u32>(-1, 5)), 5u);
}

// What record_trap saw last, kept across the tests below; a test that must see its own trap clears
// seen_bug first.
static unsigned long seen_trap;
static const bug_entry *seen_bug;
static bool record_trap(unsigned long addr, const bug_entry *bug)
{
    seen_trap = addr;
    seen_bug = bug;
    return true;
}

TEST(base, warning_sites_trap_with_their_table_entry)
{
    hosted_trap_handler = record_trap;
    // The warning has to stay on the line right after this one, because its table entry is
    // compared with __LINE__ + 1. The condition is true only while no trap has been recorded in
    // this process.
    int line = __LINE__ + 1;
    bool fired = WARN_ON(seen_trap == 0);
    // The handler is removed before the checks, so a trap raised by anything later is not recorded
    // as this one.
    hosted_trap_handler = nullptr;
    EXPECT_TRUE(fired);
    ASSERT_NE(seen_bug, nullptr);
    EXPECT_EQ(bug_addr(seen_bug), seen_trap);
    EXPECT_EQ(seen_bug->line, line);
    EXPECT_EQ(seen_bug->flags, 0x901);
    EXPECT_NE(std::string(bug_file(seen_bug)).find("base_test.cpp"), std::string::npos);
    EXPECT_FALSE(WARN_ON(false));
}

TEST(base, once_warning_sites_carry_the_once_flag)
{
    hosted_trap_handler = record_trap;
    // Without this reset the entry left by the previous test would satisfy the null check even if
    // no trap fired.
    seen_bug = nullptr;
    WARN_ON_ONCE(true);
    hosted_trap_handler = nullptr;
    ASSERT_NE(seen_bug, nullptr);
    // Differs from the plain warning's 0x901 only in bit 0x2, the once flag.
    EXPECT_EQ(seen_bug->flags, 0x903);
}

TEST(base, bug_sites_end_the_context)
{
    // The statement runs in a child process, so the trap ends that child and the test program goes
    // on. No handler is installed at this point, which leaves the default report to match.
    EXPECT_DEATH(BUG_ON(seen_trap != 12345), "bug trap at .*base_test.cpp");
}
