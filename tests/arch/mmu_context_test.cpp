// The MMU context allocator and the segment values of an address space switch, on the hosted
// register file.
#include <asm/mmu_context.h>
#include <asm/reg.h>
#include <hosted/cpu.h>
#include <vorel/mm_types.h>
#include <vorel/sched.h>

#include <cstring>

using namespace vorel;

namespace {

class contexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(context_map, 0, sizeof(context_map));
        mmu_context_init();
    }
    void TearDown() override
    {
        std::memset(context_map, 0, sizeof(context_map));
        mmu_context_init();
    }
};

TEST_F(contexts, are_handed_out_ascending_skipping_used_ones_and_wrapping_past_the_last_to_1)
{
    EXPECT_EQ(__init_new_context(), 1u);
    EXPECT_EQ(__init_new_context(), 2u);
    // 3 and 4 are in use: the next free one is 5.
    context_map[0] |= (1ul << 3) | (1ul << 4);
    EXPECT_EQ(__init_new_context(), 5u);
    EXPECT_EQ(next_mmu_context, 6u);
    // A freed number is handed out again only when the search comes round to it.
    __destroy_context(2);
    EXPECT_EQ(__init_new_context(), 6u);
    // From the top: 32767, then past the end the search wraps; 0 stays the kernel's and 1 is
    // used, so 2 comes next.
    next_mmu_context = 32767;
    EXPECT_EQ(__init_new_context(), 32767u);
    EXPECT_EQ(next_mmu_context, 0u);
    EXPECT_EQ(__init_new_context(), 2u);
    EXPECT_EQ(next_mmu_context, 3u);
}

TEST_F(contexts, wrap_from_32767_to_1_when_1_is_free)
{
    next_mmu_context = 32767;
    EXPECT_EQ(__init_new_context(), 32767u);
    EXPECT_EQ(__init_new_context(), 1u);
}

TEST_F(contexts, a_full_top_of_the_map_wraps_the_search)
{
    // Everything from 32000 up is in use: a search starting there ends at the first free one
    // from the bottom.
    for (unsigned n = 32000; n < NO_CONTEXT; n++)
        context_map[n / 32] |= 1ul << (n % 32);
    next_mmu_context = 32000;
    EXPECT_EQ(__init_new_context(), 1u);
}

TEST_F(contexts, an_address_space_gets_its_number_and_segment_value_and_gives_them_back)
{
    mm_struct mm{};
    mm.context.id = -1;
    EXPECT_EQ(init_new_context(nullptr, &mm), 0);
    EXPECT_EQ(mm.context.id, 1);
    EXPECT_EQ(mm.context.sr0, 0x3810u);
    destroy_context(&mm);
    EXPECT_EQ(mm.context.id, -1);
    EXPECT_EQ(context_map[0], 1ul) << "context 1 is free again, 0 stays used";
    destroy_context(&mm); // no context: nothing to give back
    EXPECT_EQ(context_map[0], 1ul);
}

TEST_F(contexts, switching_loads_segments_0_to_10_with_the_context_vsids)
{
    // Worked out by hand: context 1 has sr0 = 0x3810; segment s = 0x3810 + s * 0x111.
    // Context 32767: 32767 * 0x3810 = 0x1c07c7f0, & 0xfffff0 = 0x07c7f0.
    struct {
        long id;
        u32 sr0, sr5, sr10;
    } cases[] = {
        {1, 0x003810, 0x003810 + 5 * 0x111, 0x003810 + 10 * 0x111},
        {32767, 0x07c7f0, 0x07c7f0 + 0x555, 0x07c7f0 + 0xaaa},
    };
    for (auto &c : cases) {
        mm_struct mm{};
        mm.context.id = c.id;
        mm.context.sr0 = context_sr0(static_cast<unsigned long>(c.id));
        EXPECT_EQ(mm.context.sr0, c.sr0);
        u32 sr11 = mfsrin(0xb0000000);
        switch_mmu_context(&init_mm, &mm, nullptr);
        EXPECT_EQ(mfsrin(0x00000000), c.sr0);
        EXPECT_EQ(mfsrin(0x50000000), c.sr5);
        EXPECT_EQ(mfsrin(0xa0000000), c.sr10);
        EXPECT_EQ(mfsrin(0xb0000000), sr11) << "kernel segments are left alone";
    }
    // The bits 0x0f000000 of sr0 are not part of the loaded values.
    mm_struct mm{};
    mm.context.id = 7;
    mm.context.sr0 = 0x0f000000 | 0x1234;
    switch_mmu_context(&init_mm, &mm, nullptr);
    EXPECT_EQ(mfsrin(0x10000000), 0x1234u + 0x111);
}

TEST_F(contexts, the_address_space_switch_marks_the_cpu_sets_the_directory_and_loads_segments_on_a_change)
{
    u32 dir[1024] = {};
    mm_struct mm{};
    mm.pgd = dir;
    ASSERT_EQ(init_new_context(nullptr, &mm), 0);
    task_struct *t = current;
    unsigned long pgdir = t->thread.pgdir;
    u32 sr3 = mfsrin(0x30000000);
    mtsrin(0x00abc000, 0x30000000);
    // The same address space: the directory word is set, the segments stay.
    switch_mm_irqs_off(&mm, &mm, t);
    EXPECT_EQ(mm.cpu_bitmap, 1ul);
    EXPECT_EQ(t->thread.pgdir, reinterpret_cast<unsigned long>(dir));
    EXPECT_EQ(mfsrin(0x30000000), 0x00abc000u);
    // Another one: its segment values are loaded.
    switch_mm_irqs_off(&init_mm, &mm, t);
    EXPECT_EQ(mfsrin(0x30000000), segment_value(u32(mm.context.sr0), 3));
    EXPECT_EQ(mm.cpu_bitmap, 1ul);
    t->thread.pgdir = pgdir;
    mtsrin(sr3, 0x30000000);
    destroy_context(&mm);
}

TEST(contexts_death, switching_to_an_address_space_without_a_context_panics)
{
    mm_struct mm{};
    mm.context.id = -1;
    EXPECT_DEATH(switch_mmu_context(&init_mm, &mm, nullptr), "Kernel panic - not syncing: mm_struct .* has no context ID");
}

} // namespace
