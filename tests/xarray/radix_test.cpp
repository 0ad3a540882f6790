// The radix tree: where entries live, lookups, tags and their summaries, chunk iteration in
// its modes, deletion and shrinking, and the per-CPU preload reserve.
#include <gtest/gtest.h>
#include <tests/shared/warn_capture.h>
#include <vorel/cpuhotplug.h>
#include <vorel/errno.h>

#include "support.h"

using namespace vorel;
using xatest::ptr;

namespace {

// Every test shares one tree, `root`, which starts empty in SetUp and has to be empty again by the
// end of TearDown. A test that builds a second tree has to empty it itself.
struct radix_fixture : testing::Test {
    radix_tree_root root;
    void SetUp() override
    {
        xatest::boot();
        INIT_RADIX_TREE(&root, GFP_KERNEL);
    }
    void TearDown() override
    {
        // Deleting an absent index just returns null, so the sweep needs no record of what a test
        // inserted. It only reaches index 69999: an entry left higher up would fail the empty
        // check below.
        for (unsigned long i = 0; i < 70000; i++)
            radix_tree_delete(&root, i);
        EXPECT_TRUE(radix_tree_empty(&root));
        xatest::grace_period();
    }
    void check() { EXPECT_EQ(xatest::check_radix(&root).error, ""); }
    // Null both for an empty tree and for one whose head holds the entry of index 0 directly, so a
    // test must know that a node exists before it reads through the result.
    radix_tree_node *top() { return xa_is_node(root.head) ? xa_to_node(root.head) : nullptr; }
};

} // namespace

TEST_F(radix_fixture, index_0_lives_in_the_head_and_64_needs_two_levels)
{
    ASSERT_EQ(radix_tree_insert(&root, 0, ptr(0)), 0);
    EXPECT_EQ(root.head, ptr(0)) << "no node for index 0 alone";
    EXPECT_EQ(radix_tree_insert(&root, 0, ptr(1)), -EEXIST);
    ASSERT_EQ(radix_tree_insert(&root, 64, ptr(64)), 0);
    ASSERT_NE(top(), nullptr);
    // Each level resolves 6 bits. 64 >> 6 is 1, so index 64 hangs below slot 1 and index 0 below
    // slot 0. The count of 2 is therefore the two leaves, not the entries.
    EXPECT_EQ(top()->shift, 6u);
    EXPECT_EQ(top()->count, 2u);
    EXPECT_EQ(radix_tree_insert(&root, 64, ptr(2)), -EEXIST);
    EXPECT_EQ(radix_tree_lookup(&root, 0), ptr(0));
    EXPECT_EQ(radix_tree_lookup(&root, 64), ptr(64));
    EXPECT_EQ(radix_tree_lookup(&root, 65), nullptr);
    // Two levels reach only index 4095. The low 12 bits of 1 << 30 are all zero, so a lookup that
    // skipped the range check would wrongly return the entry of index 0.
    EXPECT_EQ(radix_tree_lookup(&root, 1u << 30), nullptr);
    void **slot = radix_tree_lookup_slot(&root, 64);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, ptr(64));
    // The leaf for 0 to 63 exists by now, but an empty slot in it is still reported as null rather
    // than by its address.
    EXPECT_EQ(radix_tree_lookup_slot(&root, 63), nullptr);
    check();
}

TEST_F(radix_fixture, a_single_entry_head_is_the_root_chunk)
{
    ASSERT_EQ(radix_tree_insert(&root, 0, ptr(5)), 0);
    radix_tree_iter iter;
    radix_tree_iter_init(&iter, 0);
    void **slot = radix_tree_next_chunk(&root, &iter, 0);
    EXPECT_EQ(slot, &root.head);
    EXPECT_EQ(iter.index, 0u);
    EXPECT_EQ(iter.next_index, 1u);
    EXPECT_EQ(iter.node, nullptr);
    // The second call starts from next_index, which is 1 and already past the largest index a tree
    // without nodes can hold.
    EXPECT_EQ(radix_tree_next_chunk(&root, &iter, 0), nullptr) << "nothing after index 0";
}

TEST_F(radix_fixture, gang_lookups_plain_tagged_and_contiguous)
{
    for (unsigned long i = 0; i < 200; i++)
        if (i != 10)
            ASSERT_EQ(radix_tree_insert(&root, i, ptr(i)), 0);
    for (unsigned long i = 0; i < 200; i += 3)
        if (i != 10)
            radix_tree_tag_set(&root, i, 1);
    for (unsigned long i = 120; i < 140; i++)
        radix_tree_tag_set(&root, i, 2);
    check();

    void *results[300];
    EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 300), 199u);
    // Results are packed, so the hole at 10 shifts everything after it down by one place.
    EXPECT_EQ(results[10], ptr(11));
    EXPECT_EQ(radix_tree_gang_lookup(&root, results, 190, 300), 10u);
    EXPECT_EQ(radix_tree_gang_lookup(&root, results, 5, 3), 3u);
    EXPECT_EQ(results[2], ptr(7));

    unsigned n = radix_tree_gang_lookup_tag(&root, results, 0, 300, 1);
    // The multiples of 3 from 0 to 198 make 67 entries, and 10 is not among them.
    EXPECT_EQ(n, 67u);
    for (unsigned k = 0; k < n; k++)
        EXPECT_EQ(results[k], ptr(3 * k)) << k;
    EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, 100, 300, 2), 20u);
    EXPECT_EQ(results[0], ptr(120));
    void **slots[30];
    EXPECT_EQ(radix_tree_gang_lookup_tag_slot(&root, slots, 125, 30, 2), 15u);
    EXPECT_EQ(*slots[0], ptr(125));
    EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, 0, 300, 0), 0u);

    // Contiguous mode stops at the first hole: untagged at index 10, tagged at 121.
    auto contiguous = [&](unsigned long start, unsigned flags) {
        radix_tree_iter iter;
        void **slot;
        // Stays at ~0 when the loop body never runs, which is how the last case below tells an
        // immediate stop from a stop after index 0.
        unsigned long last = ~0ul;
        unsigned count = 0;
        // The init call yields a null slot, so the first pass goes straight to next_chunk. After
        // that next_slot walks inside the chunk, and its null at the end of a chunk sends the
        // condition back to next_chunk.
        for (slot = radix_tree_iter_init(&iter, start);
             slot || (slot = radix_tree_next_chunk(&root, &iter, flags | RADIX_TREE_ITER_CONTIG));
             slot = radix_tree_next_slot(slot, &iter, flags | RADIX_TREE_ITER_CONTIG)) {
            EXPECT_EQ(*slot, ptr(iter.index));
            last = iter.index;
            count++;
        }
        return std::make_pair(count, last);
    };
    EXPECT_EQ(contiguous(0, 0), std::make_pair(10u, 9ul));
    // The run 11 to 199 crosses the leaf boundaries at 64, 128 and 192, so contiguity has to hold
    // across chunks as well as inside one.
    EXPECT_EQ(contiguous(11, 0), std::make_pair(189u, 199ul));
    EXPECT_EQ(contiguous(120, RADIX_TREE_ITER_TAGGED | 2), std::make_pair(20u, 139ul));
    EXPECT_EQ(contiguous(0, RADIX_TREE_ITER_TAGGED | 1), std::make_pair(1u, 0ul));
    EXPECT_EQ(contiguous(10, 0), std::make_pair(0u, ~0ul)) << "a hole at the start ends it at once";
}

TEST_F(radix_fixture, tags_summaries_and_deleting_the_last_entry)
{
    ASSERT_EQ(radix_tree_insert(&root, 64, ptr(64)), 0);
    // 5000 is above 4095 and forces a third level, with its branch under slot 1 of the top node.
    // Deleting it later is what lets the tree shrink.
    ASSERT_EQ(radix_tree_insert(&root, 5000, ptr(5000)), 0);
    EXPECT_EQ(radix_tree_tag_set(&root, 64, 0), ptr(64));
    radix_tree_tag_set(&root, 5000, 0);
    radix_tree_tag_set(&root, 5000, 2);
    EXPECT_TRUE(radix_tree_tagged(&root, 0));
    EXPECT_TRUE(radix_tree_tagged(&root, 2));
    EXPECT_FALSE(radix_tree_tagged(&root, 1));
    EXPECT_EQ(radix_tree_tag_get(&root, 64, 0), 1);
    EXPECT_EQ(radix_tree_tag_get(&root, 64, 2), 0);
    EXPECT_EQ(radix_tree_tag_get(&root, 65, 0), 0);
    check();
    EXPECT_EQ(radix_tree_tag_clear(&root, 64, 0), ptr(64));
    EXPECT_TRUE(radix_tree_tagged(&root, 0)) << "5000 still has tag 0";
    EXPECT_EQ(radix_tree_tag_clear(&root, 99, 0), nullptr);
    check();

    EXPECT_EQ(radix_tree_delete_item(&root, 5000, ptr(1)), nullptr) << "a different item stays";
    EXPECT_EQ(radix_tree_delete(&root, 5000), ptr(5000));
    EXPECT_FALSE(radix_tree_tagged(&root, 0));
    EXPECT_FALSE(radix_tree_tagged(&root, 2));
    // Shrinking stops here because the remaining child sits in slot 1 (64 >> 6). Only a lone child
    // in slot 0 can take its parent's place without changing its index.
    EXPECT_EQ(top()->shift, 6u) << "the tree shrank to the node above the leaf of 64";
    check();
    // Sets a tag again so that deleting the last entry has a summary bit to clear in root.flags.
    radix_tree_tag_set(&root, 64, 1);
    EXPECT_EQ(radix_tree_delete(&root, 64), ptr(64));
    EXPECT_EQ(root.head, nullptr);
    EXPECT_EQ(root.flags & XA_FLAGS_MARK_MASK, 0u) << "every summary cleared";
    EXPECT_EQ(radix_tree_delete(&root, 64), nullptr);
}

TEST_F(radix_fixture, replace_keeps_counts_and_iteration_resumes)
{
    for (unsigned long i = 0; i < 130; i++)
        radix_tree_insert(&root, i, ptr(i));
    void **slot = radix_tree_lookup_slot(&root, 70);
    radix_tree_replace_slot(&root, slot, ptr(700));
    EXPECT_EQ(radix_tree_lookup(&root, 70), ptr(700));
    radix_tree_node *node;
    // Fetches the node along with the slot, because swapping a pointer for a value entry changes
    // what the node has to account for, unlike the pointer-for-pointer swap above.
    __radix_tree_lookup(&root, 71, &node, &slot);
    __radix_tree_replace(&root, node, slot, xa_mk_value(71));
    check();

    radix_tree_iter iter;
    unsigned seen = 0;
    radix_tree_for_each_slot(slot, &root, &iter, 60) {
        seen++;
        if (iter.index == 100) {
            radix_tree_iter_delete(&root, &iter, slot);
            // The delete may have changed the nodes under the iterator, so the loop must not step
            // on from the old slot. Resuming makes it look up the chunk afresh, starting at 101.
            slot = radix_tree_iter_resume(slot, &iter);
        }
    }
    // Indices 60 to 129 make 70. Index 100 was counted before it was deleted.
    EXPECT_EQ(seen, 70u);
    EXPECT_EQ(radix_tree_lookup(&root, 100), nullptr);
    EXPECT_EQ(radix_tree_lookup(&root, 101), ptr(101));
    check();
}

TEST_F(radix_fixture, an_idr_root_keeps_entry_0_in_a_leaf)
{
    idr ids;
    idr_init(&ids);
    EXPECT_EQ(idr_alloc(&ids, ptr(0), 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_alloc(&ids, ptr(1), 64, 0, GFP_KERNEL), 64);
    EXPECT_EQ(xatest::check_radix(&ids.tree).error, "");
    EXPECT_EQ(idr_remove(&ids, 64), ptr(1));
    // With a plain root, index 0 alone would sit directly in the head, as in the first test. Here
    // shrinking stops one step earlier, at the leaf.
    ASSERT_TRUE(xa_is_node(ids.tree.head)) << "entry 0 stays in a leaf";
    EXPECT_EQ(xa_to_node(ids.tree.head)->shift, 0u);
    EXPECT_EQ(idr_find(&ids, 0), ptr(0));
    EXPECT_EQ(xatest::check_radix(&ids.tree).error, "");
    idr_destroy(&ids);
}

// Start-up registered the tear-down of a processor's reserve as the hotplug state
// "lib/radix:dead": the state is taken, and running its tear-down empties the reserve.
TEST_F(radix_fixture, the_dead_processor_state_returns_the_reserve)
{
    // -EBUSY shows that the state already has an owner.
    EXPECT_EQ(__cpuhp_setup_state(CPUHP_RADIX_DEAD, "again", false, nullptr, radix_tree_cpu_dead), -EBUSY);
    ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
    // A successful preload returns with preemption disabled, so it has to be paired with this
    // call. The reserve stays full afterwards.
    radix_tree_preload_end();
    EXPECT_EQ(radix_tree_preloads.nr, RADIX_TREE_PRELOAD_SIZE);
    EXPECT_EQ(cpuhp_invoke_callback(0, CPUHP_RADIX_DEAD, false, nullptr), 0);
    EXPECT_EQ(radix_tree_preloads.nr, 0u);
}

TEST_F(radix_fixture, preloading_fills_the_reserve_and_the_reserve_serves_locked_inserts)
{
    // Starts from an empty reserve, so that the full count below must come from the preload under
    // test.
    radix_tree_cpu_dead(0);
    EXPECT_EQ(radix_tree_preloads.nr, 0u);
    s32 base = preempt_count();
    {
        warn_capture w;
        EXPECT_EQ(radix_tree_preload(GFP_NOWAIT), 0);
        EXPECT_EQ(w.traps, 1) << "a preload that may not block warns";
        EXPECT_EQ(radix_tree_preloads.nr, RADIX_TREE_PRELOAD_SIZE) << "and still fills the reserve";
        EXPECT_EQ(preempt_count(), base + 1);
        radix_tree_preload_end();
        EXPECT_EQ(radix_tree_preload(GFP_NOWAIT), 0);
        EXPECT_EQ(w.traps, 1) << "once";
        radix_tree_preload_end();
    }
    // Under the caller's lock with no memory left, new nodes come from the reserve.
    radix_tree_root atomic_root;
    // The root's own flags decide where its nodes come from. This one may not block, so its
    // inserts can draw on the reserve; the fixture's GFP_KERNEL root would not do for this.
    INIT_RADIX_TREE(&atomic_root, GFP_ATOMIC);
    ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
    // Must follow the preload, which itself needs memory to fill the reserve.
    xatest::exhaust_memory();
    EXPECT_EQ(radix_tree_insert(&atomic_root, 1ul << 20, ptr(1)), 0);
    // Three levels end at index 262143, so 1 << 20 needs nodes at shifts 18, 12, 6 and 0. The tree
    // was empty, so all four are new.
    EXPECT_EQ(radix_tree_preloads.nr, RADIX_TREE_PRELOAD_SIZE - 4) << "four levels came from the reserve";
    EXPECT_EQ(radix_tree_lookup(&atomic_root, 1ul << 20), ptr(1));
    radix_tree_preload_end();
    // A preload that cannot get memory fails with preemption enabled.
    radix_tree_cpu_dead(0);
    EXPECT_EQ(radix_tree_preload(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN), -ENOMEM);
    // Since the failed call left preemption as it was, no radix_tree_preload_end may follow it.
    EXPECT_EQ(preempt_count(), base);
    xatest::release_memory();
    EXPECT_EQ(xatest::check_radix(&atomic_root).error, "");
    // TearDown sweeps only the fixture's tree, so this local one is emptied here.
    radix_tree_delete(&atomic_root, 1ul << 20);
    EXPECT_TRUE(radix_tree_empty(&atomic_root));
}
