// Duplication and running out of memory: a duplicate passes the node check, shares the
// source's entries in new nodes and leaves the source as it was; a copy that runs out of
// memory part-way returns -ENOMEM with everything it took given back; and a store that cannot
// get its nodes fails before it touches the tree (an erase then reports nothing erased), while
// mas_nomem retries and succeeds once memory is there.
#include <gtest/gtest.h>
#include <tests/shared/warn_capture.h>

#include "../../lib/maple_tree.h"
#include "support.h"

using namespace vorel;
using mttest::ptr;

namespace {

constexpr unsigned long TOP = ~0ul;

struct maple_dup : testing::Test {
    maple_tree src, dst;
    long start = 0;
    void SetUp() override
    {
        mttest::boot();
        mttest::grace_period();
        start = mttest::nodes_in_use();
        mt_init(&src);
        mt_init(&dst);
    }
    void TearDown() override
    {
        mttest::release_memory();
        mtree_destroy(&src);
        mtree_destroy(&dst);
        mttest::grace_period();
        EXPECT_EQ(mttest::nodes_in_use(), start);
    }
    void fill(unsigned flags, unsigned long n)
    {
        mt_init_flags(&src, flags);
        mt_init_flags(&dst, flags);
        for (unsigned long i = 0; i < n; i++)
            ASSERT_EQ(mtree_store_range(&src, 5 * i, 5 * i + 2, i % 3 ? ptr(i) : xa_mk_value(i), GFP_KERNEL), 0);
    }
};

} // namespace

TEST_F(maple_dup, a_duplicate_is_a_sound_copy_and_the_source_is_unchanged)
{
    struct dup_case {
        unsigned flags;
        unsigned long entries;
    };
    const dup_case cases[] = {{0, 0},
                              {0, 1},
                              {0, 20},
                              {0, 3000},
                              {MT_FLAGS_USE_RCU, 3000},
                              {MT_FLAGS_ALLOC_RANGE, 3000},
                              {MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU, 500}};
    for (auto &c : cases) {
        mtree_destroy(&src);
        mtree_destroy(&dst);
        fill(c.flags, c.entries);
        if (c.entries == 1) { // a root entry
            mtree_destroy(&src);
            ASSERT_EQ(mtree_store(&src, 0, ptr(7), GFP_KERNEL), 0);
        }
        std::string before = mttest::dump_tree(&src);
        mttest::check_result s = mttest::check_tree(&src);
        ASSERT_EQ(mtree_dup(&src, &dst, GFP_KERNEL), 0) << c.flags << " " << c.entries;
        EXPECT_TRUE(mttest::dump_tree(&src) == before) << "the source changed";
        mttest::check_result d = mttest::check_tree(&dst);
        ASSERT_EQ(d.error, "") << mttest::dump_tree(&dst);
        EXPECT_EQ(d.ranges, s.ranges);
        EXPECT_EQ(d.nodes.size(), s.nodes.size());
        EXPECT_EQ(dst.flags, src.flags);
        for (maple_node *n : d.nodes)
            EXPECT_EQ(std::count(s.nodes.begin(), s.nodes.end(), n), 0);
        // The copy lives on its own.
        if (c.entries > 20) {
            ASSERT_EQ(mtree_store_range(&dst, 0, 4000, nullptr, GFP_KERNEL), 0);
            EXPECT_EQ(mtree_load(&src, 5), ptr(1));
            EXPECT_EQ(mttest::check_tree(&dst).error, "");
        }
    }
}

TEST_F(maple_dup, a_copy_that_runs_out_of_memory_is_taken_apart)
{
    fill(0, 3000);
    mttest::check_result s = mttest::check_tree(&src);
    std::string before = mttest::dump_tree(&src);
    long used = mttest::nodes_in_use();
    ASSERT_GT(s.nodes.size(), 20u);
    // Memory for none, a few, about half and all but a few of the copy's nodes.
    for (unsigned keep : {0u, 1u, 3u, unsigned(s.nodes.size() / 2), unsigned(s.nodes.size() - 4)}) {
        mttest::exhaust_memory(keep);
        EXPECT_EQ(__mt_dup(&src, &dst, GFP_KERNEL), -ENOMEM) << keep;
        mttest::release_memory();
        EXPECT_EQ(dst.root, nullptr) << keep;
        EXPECT_EQ(mttest::nodes_in_use(), used) << keep << ": the partial copy was not freed";
        EXPECT_TRUE(mttest::dump_tree(&src) == before);
    }
    ASSERT_EQ(__mt_dup(&src, &dst, GFP_KERNEL), 0);
    EXPECT_EQ(mttest::check_tree(&dst).ranges, s.ranges);
}

TEST_F(maple_dup, a_store_without_memory_fails_before_it_touches_the_tree)
{
    // In RCU mode every store that changes a leaf's ranges needs a new node.
    fill(MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU, 600);
    std::string before = mttest::dump_tree(&src);
    mttest::exhaust_memory();
    EXPECT_EQ(mtree_store_range(&src, 1, 3000, ptr(1), GFP_NOWAIT), -ENOMEM);
    EXPECT_EQ(mtree_store_range(&src, 1, 3000, ptr(1), GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(mtree_insert(&src, 4, ptr(1), GFP_KERNEL), -ENOMEM);
    unsigned long start_at = 0;
    EXPECT_EQ(mtree_alloc_range(&src, &start_at, ptr(1), 3, 0, TOP, GFP_KERNEL), -ENOMEM);
    // An erase that cannot get its node erases nothing and says so: the entry stays.
    EXPECT_EQ(mtree_erase(&src, 6), nullptr);
    EXPECT_EQ(mtree_load(&src, 6), ptr(1));
    MA_STATE(er, &src, 6, 6);
    mtree_lock(&src);
    EXPECT_EQ(mas_erase(&er), nullptr);
    EXPECT_EQ(mas_error(&er), -ENOMEM);
    mtree_unlock(&src);
    EXPECT_TRUE(mttest::dump_tree(&src) == before);
    EXPECT_EQ(mttest::check_tree(&src).error, "");
    // A store that replaces one slot needs none.
    EXPECT_EQ(mtree_store_range(&src, 5, 7, ptr(5000), GFP_NOWAIT), 0);
    EXPECT_EQ(mtree_load(&src, 5), ptr(5000));

    // A cursor store that failed retries through mas_nomem once memory is back.
    MA_STATE(mas, &src, 1, 3000);
    mtree_lock(&src);
    mas_store(&mas, ptr(2));
    EXPECT_EQ(mas_error(&mas), -ENOMEM);
    mttest::release_memory();
    EXPECT_TRUE(mas_nomem(&mas, GFP_KERNEL));
    EXPECT_TRUE(mas_is_start(&mas));
    mas_store(&mas, ptr(2));
    EXPECT_EQ(mas_error(&mas), 0);
    mtree_unlock(&src);
    mas_destroy(&mas);
    EXPECT_EQ(mtree_load(&src, 2999), ptr(2));
    EXPECT_EQ(mttest::check_tree(&src).error, "");
    mas_set(&mas, 0);
    EXPECT_FALSE(mas_nomem(&mas, GFP_KERNEL)); // only after -ENOMEM
}
