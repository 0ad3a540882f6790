// Gaps and range allocation: the lowest and highest fitting runs, a root entry at index 0, the
// cyclic allocator's wrap and its flag, the rightmost NULL run's count, and a search cursor used
// again.
#include <gtest/gtest.h>

#include "../../lib/maple_tree.h"
#include "support.h"

using namespace vorel;
using mttest::ptr;

namespace {

constexpr unsigned long TOP = ~0ul;

struct maple_alloc : testing::Test {
    maple_tree mt;
    void SetUp() override
    {
        mttest::boot();
        mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
    }
    void TearDown() override
    {
        EXPECT_EQ(mttest::check_tree(&mt).error, "") << mttest::dump_tree(&mt);
        mtree_destroy(&mt);
    }
};

} // namespace

TEST_F(maple_alloc, lowest_and_highest_runs_in_an_empty_tree)
{
    unsigned long start = 0;
    ASSERT_EQ(mtree_alloc_range(&mt, &start, ptr(1), 4, 10, 100, GFP_KERNEL), 0);
    EXPECT_EQ(start, 10u);
    ASSERT_EQ(mtree_alloc_rrange(&mt, &start, ptr(2), 4, 10, 100, GFP_KERNEL), 0);
    EXPECT_EQ(start, 97u);
    ASSERT_EQ(mtree_alloc_range(&mt, &start, ptr(3), 4, 10, 100, GFP_KERNEL), 0);
    EXPECT_EQ(start, 14u);
    EXPECT_EQ(mtree_load(&mt, 13), ptr(1));
    EXPECT_EQ(mtree_load(&mt, 17), ptr(3));
    EXPECT_EQ(mtree_load(&mt, 100), ptr(2));
    // A run that does not fit anywhere in the window.
    EXPECT_EQ(mtree_alloc_range(&mt, &start, ptr(4), 80, 10, 100, GFP_KERNEL), -EBUSY);
}

TEST_F(maple_alloc, a_root_entry_at_0_moves_searches_to_1)
{
    ASSERT_EQ(mtree_store(&mt, 0, ptr(1), GFP_KERNEL), 0);
    ASSERT_EQ(mt_height(&mt), 0u);
    struct search_case {
        bool rev;
        unsigned long min, max, size;
        int ret;
        unsigned long first, last;
    };
    const search_case cases[] = {
        {false, 0, 100, 5, 0, 1, 5},  {false, 0, 0, 1, -EBUSY, 0, 0}, {false, 0, 4, 5, -EBUSY, 0, 0},
        {false, 3, 100, 5, 0, 3, 7},  {true, 0, 100, 5, 0, 96, 100},  {true, 0, 0, 1, -EBUSY, 0, 0},
    };
    for (auto &c : cases) {
        MA_STATE(mas, &mt, 0, 0);
        int ret = c.rev ? mas_empty_area_rev(&mas, c.min, c.max, c.size) : mas_empty_area(&mas, c.min, c.max, c.size);
        EXPECT_EQ(ret, c.ret) << c.rev << " [" << c.min << ", " << c.max << "] " << c.size;
        if (!ret) {
            EXPECT_EQ(mas.index, c.first);
            EXPECT_EQ(mas.last, c.last);
        }
    }
}

TEST_F(maple_alloc, the_cyclic_allocator_wraps_and_says_so)
{
    unsigned long start = 0, next = 50;
    // next beyond the range: wrap to its low end.
    EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, ptr(1), 1, 10, &next, GFP_KERNEL), 1);
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, ptr(2), 1, 10, &next, GFP_KERNEL), 0);
    EXPECT_EQ(start, 2u);
    // Taken indices are skipped.
    ASSERT_EQ(mtree_store(&mt, 3, ptr(3), GFP_KERNEL), 0);
    EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, ptr(4), 1, 10, &next, GFP_KERNEL), 0);
    EXPECT_EQ(start, 4u);
    mtree_destroy(&mt);

    // The last index: next wraps to 0 and the tree remembers; the next success reports it once.
    next = TOP;
    EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, ptr(5), 0, TOP, &next, GFP_KERNEL), 0);
    EXPECT_EQ(start, TOP);
    EXPECT_EQ(next, 0u);
    EXPECT_TRUE(mt.flags & MT_FLAGS_ALLOC_WRAPPED);
    EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, ptr(6), 0, TOP, &next, GFP_KERNEL), 1);
    EXPECT_EQ(start, 0u);
    EXPECT_FALSE(mt.flags & MT_FLAGS_ALLOC_WRAPPED);
    EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, ptr(7), 0, TOP, &next, GFP_KERNEL), 0);
    EXPECT_EQ(start, 1u);
}

// The NULL run from the last entry to the top counts 0xffffffff - pivot: the number of its
// indices, so that a search for all of the remaining space fits, whatever the tree's height.
TEST_F(maple_alloc, the_rightmost_null_run_counts_every_index_to_the_top)
{
    for (unsigned long i = 0; i < 1000; i++)
        ASSERT_EQ(mtree_store(&mt, i, ptr(i), GFP_KERNEL), 0);
    ASSERT_GE(mt_height(&mt), 2u);
    auto *root = reinterpret_cast<maple_node *>(reinterpret_cast<unsigned long>(mt.root) & ~0xfful);
    unsigned end = reinterpret_cast<unsigned char *>(root)[252];
    EXPECT_EQ(root->ma32.gap[end], TOP - 999);
    MA_STATE(mas, &mt, 0, 0);
    ASSERT_EQ(mas_empty_area(&mas, 0, TOP, TOP - 999), 0);
    EXPECT_EQ(mas.index, 1000u);
    EXPECT_EQ(mas.last, TOP);
    MA_STATE(big, &mt, 0, 0);
    EXPECT_EQ(mas_empty_area(&big, 0, TOP, TOP - 998), -EBUSY);
    MA_STATE(rev, &mt, 0, 0);
    ASSERT_EQ(mas_empty_area_rev(&rev, 0, TOP, TOP - 999), 0);
    EXPECT_EQ(rev.index, 1000u);
}

TEST_F(maple_alloc, gaps_follow_stores_and_erases_through_the_levels)
{
    // Entries two apart leave runs of 1; one wider hole is found from the root down.
    for (unsigned long i = 0; i < 4000; i += 2)
        ASSERT_EQ(mtree_store(&mt, i, ptr(i), GFP_KERNEL), 0);
    ASSERT_GE(mt_height(&mt), 3u);
    for (unsigned long i = 2400; i <= 2410; i += 2)
        EXPECT_EQ(mtree_erase(&mt, i), ptr(i));
    mttest::check_result c = mttest::check_tree(&mt);
    ASSERT_EQ(c.error, "");
    unsigned long start = 0;
    ASSERT_EQ(mtree_alloc_range(&mt, &start, ptr(1), 11, 0, 3998, GFP_KERNEL), 0);
    EXPECT_EQ(start, 2399u);
    EXPECT_EQ(mtree_alloc_range(&mt, &start, ptr(2), 3, 0, 3998, GFP_KERNEL), -EBUSY);
    ASSERT_EQ(mtree_alloc_range(&mt, &start, ptr(2), 2, 0, 3998, GFP_KERNEL), 0);
    EXPECT_EQ(start, 2410u); // what the first allocation left of the hole
    ASSERT_EQ(mtree_alloc_rrange(&mt, &start, ptr(3), 2, 0, TOP, GFP_KERNEL), 0);
    EXPECT_EQ(start, TOP - 1);
    ASSERT_EQ(mtree_alloc_range(&mt, &start, ptr(4), 1, 0, TOP, GFP_KERNEL), 0);
    EXPECT_EQ(start, 1u);
}

TEST_F(maple_alloc, a_search_cursor_used_again_resumes_near_its_last_find)
{
    for (unsigned long i = 0; i < 300; i++)
        if (i % 7)
            ASSERT_EQ(mtree_store(&mt, i, ptr(i), GFP_KERNEL), 0);
    MA_STATE(mas, &mt, 0, 0);
    mtree_lock(&mt);
    ASSERT_EQ(mas_empty_area(&mas, 100, 299, 1), 0);
    EXPECT_EQ(mas.index, 105u);
    // Without a store in between the same run is found again.
    ASSERT_EQ(mas_empty_area(&mas, 100, 299, 1), 0);
    EXPECT_EQ(mas.index, 105u);
    mas_insert(&mas, ptr(1000));
    ASSERT_EQ(mas_error(&mas), 0);
    mas_reset(&mas);
    ASSERT_EQ(mas_empty_area(&mas, 100, 299, 1), 0);
    EXPECT_EQ(mas.index, 112u);
    mtree_unlock(&mt);
    mas_destroy(&mas);
}
