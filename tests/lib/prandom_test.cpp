// The Tausworthe generator: its sequence for a fixed state (values from an independent
// implementation of the recurrence), seeding, and bytes stored in the console's order.
#include <vorel/prandom.h>

using namespace vorel;

namespace {

TEST(prandom, produces_the_lfsr113_sequence)
{
    rnd_state s = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
    const u32 want[] = {0x6d999391, 0x45808091, 0x176619da, 0x3d86765a, 0xa537210c, 0xc9ee094f};
    for (u32 w : want)
        EXPECT_EQ(prandom_u32_state(&s), w);
}

TEST(prandom, seeding_raises_small_words_to_their_minimum_then_warms_up)
{
    const u32 zeros[4] = {0, 0, 0, 0};
    rnd_state seeded;
    prandom_seed_words(&seeded, zeros);
    rnd_state raised = {2, 8, 16, 128};
    for (int i = 0; i < 10; i++)
        prandom_u32_state(&raised);
    EXPECT_EQ(seeded.s1, raised.s1);
    EXPECT_EQ(seeded.s2, raised.s2);
    EXPECT_EQ(seeded.s3, raised.s3);
    EXPECT_EQ(seeded.s4, raised.s4);
    // Words at or above the minimum are kept as they are.
    const u32 big[4] = {2, 8, 16, 128};
    rnd_state same;
    prandom_seed_words(&same, big);
    EXPECT_EQ(same.s1, raised.s1);
}

TEST(prandom, bytes_are_words_in_big_endian_order_then_low_bytes_first)
{
    rnd_state a = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
    u8 buf[11];
    memset(buf, 0xee, sizeof(buf));
    prandom_bytes_state(&a, buf, 7);
    const u8 want[7] = {0x6d, 0x99, 0x93, 0x91, 0x91, 0x80, 0x80}; // 0x6d999391, then 0x45808091's low 3
    EXPECT_EQ(std::vector<u8>(buf, buf + 7), std::vector<u8>(want, want + 7));
    EXPECT_EQ(buf[7], 0xee);
    // An unaligned destination works the same.
    rnd_state b = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
    prandom_bytes_state(&b, buf + 1, 4);
    EXPECT_EQ(buf[1], 0x6d);
    EXPECT_EQ(buf[4], 0x91);
    prandom_bytes_state(&b, buf, 0);
}

} // namespace
