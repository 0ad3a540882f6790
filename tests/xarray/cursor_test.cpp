// Cursor operations the models do not reach: conflicts inside a multi-index range, creating
// every leaf of a range, pausing, deleting a whole node, and the marks of the head entry.
#include <gtest/gtest.h>

#include "support.h"

using namespace vorel;
using xatest::ptr;

namespace {

// Every test starts with an empty array. Teardown waits for a grace period after xa_destroy, so
// that nodes freed through RCU are gone before the next test.
struct cursor_fixture : testing::Test {
    xarray xa;
    void SetUp() override
    {
        xatest::boot();
        xa_init(&xa);
    }
    void TearDown() override
    {
        xa_destroy(&xa);
        xatest::grace_period();
    }
};

} // namespace

TEST_F(cursor_fixture, find_conflict_reports_the_first_entry_inside_the_range)
{
    xa_store(&xa, 10, ptr(10), GFP_KERNEL);
    xa_store(&xa, 12, ptr(12), GFP_KERNEL);
    xa_store(&xa, 300, ptr(300), GFP_KERNEL);
    struct conflict_case {
        unsigned long index;
        unsigned order;
        void *first;
    } cases[] = {{0, 4, ptr(10)}, {16, 4, nullptr}, {8, 2, ptr(10)}, {11, 0, nullptr}, {0, 6, ptr(10)}, {256, 6, ptr(300)}, {64, 6, nullptr}, {0, 12, ptr(10)}};
    // A cursor of order n covers 2^n indices. {8, 2} spans 8 to 11 and meets 10, {11, 0} falls
    // between 10 and 12, and {64, 6} spans 64 to 127, which is empty.
    for (auto c : cases) {
        XA_STATE_ORDER(xas, &xa, c.index, c.order);
        xa_lock(&xa);
        void *got = xas_find_conflict(&xas);
        xa_unlock(&xa);
        EXPECT_EQ(got, c.first) << c.index << " order " << c.order;
    }
    // Every entry of the range in turn, then NULL.
    XA_STATE_ORDER(xas, &xa, 0, 4);
    // The cursor keeps its place in the tree between calls, so the lock is held across all three.
    xa_lock(&xa);
    EXPECT_EQ(xas_find_conflict(&xas), ptr(10));
    EXPECT_EQ(xas_find_conflict(&xas), ptr(12));
    EXPECT_EQ(xas_find_conflict(&xas), nullptr);
    xa_unlock(&xa);
}

TEST_F(cursor_fixture, create_range_makes_every_leaf_of_the_range)
{
    XA_STATE_ORDER(xas, &xa, 0, 8);
    // No sleeping allocation is possible under the lock. When a node is missing, xas_nomem
    // allocates it after the unlock and returns true, and the range is tried again.
    do {
        xa_lock(&xa);
        xas_create_range(&xas);
        xa_unlock(&xa);
    } while (xas_nomem(&xas, GFP_KERNEL));
    ASSERT_EQ(xas_error(&xas), 0);
    EXPECT_EQ(xas.index, 0u) << "the index is restored";
    ASSERT_TRUE(xa_is_node(xa.head));
    radix_tree_node *top = xa_to_node(xa.head);
    EXPECT_EQ(top->shift, 6u);
    // Order 8 covers 256 indices and a leaf holds 64, so four slots of the top node are filled.
    EXPECT_EQ(top->count, 4u);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_TRUE(xa_is_node(top->slots[i])) << i;
    EXPECT_EQ(top->slots[4], nullptr);
    // The leaves wait empty for the caller's stores; no further node is needed for them.
    xatest::exhaust_memory();
    for (unsigned long i = 0; i < 256; i++) {
        XA_STATE(one, &xa, i);
        xa_lock(&xa);
        xas_store(&one, ptr(i));
        xa_unlock(&xa);
        ASSERT_EQ(xas_error(&one), 0) << i;
    }
    xatest::release_memory();
    EXPECT_EQ(xatest::check_xarray(&xa).error, "");
}

TEST_F(cursor_fixture, pausing_moves_to_the_next_slot_after_siblings)
{
    xa_store(&xa, 63, ptr(63), GFP_KERNEL);
    xa_store(&xa, 1, ptr(1), GFP_KERNEL);
    rcu_read_guard rcu;
    // 63 is the last slot of its leaf, so the pause has to carry into the next block. Entry 1 lies
    // below the cursor and would be returned if the find started over from 0.
    XA_STATE(xas, &xa, 63);
    xas_load(&xas);
    xas_pause(&xas);
    EXPECT_EQ(xas.index, 64u) << "the start of the next block";
    EXPECT_EQ(xas.node, XAS_RESTART);
    EXPECT_EQ(xas_find(&xas, ~0ul), nullptr);

    xatest::store_order(&xa, 128, 2, ptr(128));
    // The entry covers 128 to 131, so 129 is a sibling slot that loads the same entry.
    XA_STATE(in, &xa, 129);
    EXPECT_EQ(xas_load(&in), ptr(128));
    xas_pause(&in);
    EXPECT_EQ(in.index, 132u) << "past the entry's sibling slots";

    XA_STATE(head, &xa, 0);
    xarray single;
    xa_init(&single);
    xa_store(&single, 0, ptr(5), GFP_KERNEL);
    // The cursor has not walked yet, so it can still be pointed at another array. A lone entry at
    // index 0 sits in the head without a node, and pausing there must still advance the index.
    head.array = &single;
    xas_load(&head);
    xas_pause(&head);
    EXPECT_EQ(head.index, 1u);
    xa_destroy(&single);
}

TEST_F(cursor_fixture, deleting_a_node_removes_its_range_and_shrinks_the_tree)
{
    for (unsigned long i = 0; i < 128; i++)
        xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
    XA_STATE(xas, &xa, 100);
    xas_load(&xas);
    // The load leaves the cursor on the leaf that holds index 100, which covers 64 to 127. The
    // checks below probe both sides of its lower edge.
    radix_tree_node *leaf = xas.node;
    ASSERT_EQ(leaf->shift, 0u);
    xa_lock(&xa);
    xa_delete_node(leaf, nullptr);
    xa_unlock(&xa);
    EXPECT_EQ(xa_load(&xa, 100), nullptr);
    EXPECT_EQ(xa_load(&xa, 64), nullptr);
    EXPECT_EQ(xa_load(&xa, 63), xa_mk_value(63));
    ASSERT_TRUE(xa_is_node(xa.head));
    EXPECT_EQ(xa_to_node(xa.head)->shift, 0u) << "the other leaf is the top";
    EXPECT_EQ(xatest::check_xarray(&xa).error, "");
}

TEST_F(cursor_fixture, the_head_entry_carries_its_marks_in_the_summaries)
{
    xa_store(&xa, 0, ptr(1), GFP_KERNEL);
    // The entry is in the head, so there is no node to hold its mark and the array's own summary
    // has to serve for both queries.
    xa_set_mark(&xa, 0, XA_MARK_2);
    EXPECT_TRUE(xa_marked(&xa, XA_MARK_2));
    EXPECT_TRUE(xa_get_mark(&xa, 0, XA_MARK_2));
    unsigned long idx = 0;
    EXPECT_EQ(xa_find(&xa, &idx, ~0ul, XA_MARK_2), ptr(1));
    // Growing the tree carries the summary down to slot 0.
    xa_store(&xa, 70, ptr(2), GFP_KERNEL);
    EXPECT_TRUE(xa_get_mark(&xa, 0, XA_MARK_2));
    EXPECT_FALSE(xa_get_mark(&xa, 70, XA_MARK_2));
    // The search starts past the marked entry, leaving only 70, which must not have picked up the
    // mark when the tree grew.
    idx = 1;
    EXPECT_EQ(xa_find(&xa, &idx, ~0ul, XA_MARK_2), nullptr);
    // Shrinking back keeps it; erasing clears it.
    xa_erase(&xa, 70);
    EXPECT_TRUE(xa_marked(&xa, XA_MARK_2));
    xa_erase(&xa, 0);
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
    EXPECT_EQ(xatest::check_xarray(&xa).error, "");
}

// A find with a cursor of a coarser order than the nodes below its index walks into them.
TEST_F(cursor_fixture, a_coarse_cursor_finds_entries_in_finer_nodes)
{
    xa_store(&xa, 4100, ptr(1), GFP_KERNEL);
    xa_store(&xa, 9000, ptr(2), GFP_KERNEL);
    xa_store(&xa, 300000, ptr(3), GFP_KERNEL);
    // Order 12 matches slots of 4096 indices, two levels above the leaves. Index 4100 is inside
    // the cursor's own span of 4096 to 8191; 9000 and 300000 lie beyond it, and the find must go
    // on to them.
    XA_STATE_ORDER(xas, &xa, 4096, 12);
    rcu_read_guard rcu;
    EXPECT_EQ(xas_find(&xas, ~0ul), ptr(1));
    EXPECT_EQ(xas.index, 4100u);
    EXPECT_EQ(xas_find(&xas, ~0ul), ptr(2));
    EXPECT_EQ(xas_find(&xas, ~0ul), ptr(3));
    EXPECT_EQ(xas_find(&xas, ~0ul), nullptr);
}
