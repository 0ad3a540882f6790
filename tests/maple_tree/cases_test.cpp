// The maple tree's defined cases: walks of an empty tree and of a root entry, the shapes that
// stores into an empty tree and NULL stores leave, the data end by pivot 30, the leaf split by
// the split point rule (with the NULL exception), the node counts each store kind asks for,
// RCU-mode node stores against in-place appends, and the finds and steps at the edges.
#include <gtest/gtest.h>
#include <tests/shared/warn_capture.h>

#include "../../lib/maple_tree.h"
#include "../../mm/slab.h"
#include "support.h"

using namespace vorel;
using mttest::ptr;

namespace {

constexpr unsigned long TOP = ~0ul;

struct maple_cases : testing::Test {
    maple_tree mt;
    long start = 0;
    void SetUp() override
    {
        mttest::boot();
        mttest::grace_period();
        start = mttest::nodes_in_use();
        mt_init(&mt);
    }
    void TearDown() override
    {
        EXPECT_EQ(mttest::check_tree(&mt).error, "") << mttest::dump_tree(&mt);
        mtree_destroy(&mt);
        mttest::grace_period();
        EXPECT_EQ(mttest::nodes_in_use(), start);
    }
    void store(unsigned long first, unsigned long last, void *e)
    {
        ASSERT_EQ(mtree_store_range(&mt, first, last, e, GFP_KERNEL), 0);
    }
};

// Every range of a tree of one leaf, NULL ranges included, read from the node.
std::vector<mttest::range> leaf_ranges(maple_tree *mt)
{
    std::vector<mttest::range> out;
    auto w = reinterpret_cast<unsigned long>(mt->root);
    auto *n = reinterpret_cast<maple_node *>(w & ~0xfful);
    unsigned long *piv = n->mr32.pivot;
    unsigned end = !piv[30] ? reinterpret_cast<unsigned char *>(n)[252] : piv[30] == TOP ? 30 : 31;
    for (unsigned i = 0; i <= end; i++)
        out.push_back({i ? piv[i - 1] + 1 : 0, i < end ? piv[i] : TOP, n->mr32.slot[i]});
    return out;
}

} // namespace

TEST_F(maple_cases, walks_of_an_empty_tree_and_of_a_root_entry)
{
    struct walk_case {
        bool root_entry;
        unsigned long index;
        void *entry;
        unsigned long first, last;
        maple_status status;
    };
    const walk_case cases[] = {
        {false, 0, nullptr, 0, TOP, ma_none},       {false, 5, nullptr, 0, TOP, ma_none},
        {false, TOP, nullptr, 0, TOP, ma_none},     {true, 0, ptr(1), 0, 0, ma_root},
        {true, 5, nullptr, 1, TOP, ma_none},        {true, TOP, nullptr, 1, TOP, ma_none},
    };
    for (auto &c : cases) {
        mtree_destroy(&mt);
        if (c.root_entry)
            store(0, 0, ptr(1));
        rcu_read_lock();
        MA_STATE(mas, &mt, c.index, c.index);
        EXPECT_EQ(mas_walk(&mas), c.entry) << c.root_entry << " " << c.index;
        EXPECT_EQ(mas.index, c.first) << c.root_entry << " " << c.index;
        EXPECT_EQ(mas.last, c.last) << c.root_entry << " " << c.index;
        EXPECT_EQ(mas.status, c.status) << c.root_entry << " " << c.index;
        rcu_read_unlock();
    }
    EXPECT_EQ(mt_height(&mt), 0u);
    EXPECT_EQ(mt.root, ptr(1));
    EXPECT_EQ(mtree_load(&mt, 0), ptr(1));
    EXPECT_EQ(mtree_load(&mt, 1), nullptr);
}

TEST_F(maple_cases, stores_into_an_empty_tree_leave_the_defined_shapes)
{
    using ranges = std::vector<mttest::range>;
    struct store_case {
        const char *what;
        unsigned long first, last;
        void *entry;
        unsigned height;
        ranges leaf; // empty: the entry sits in the root word
    };
    const store_case cases[] = {
        {"an entry at [0, 0]", 0, 0, ptr(1), 0, {}},
        {"an internal entry at [0, 0]", 0, 0, XA_ZERO_ENTRY, 1, {{0, 0, XA_ZERO_ENTRY}, {1, TOP, nullptr}}},
        {"[5, 10]", 5, 10, ptr(1), 1, {{0, 4, nullptr}, {5, 10, ptr(1)}, {11, TOP, nullptr}}},
        {"[1, 1]", 1, 1, ptr(1), 1, {{0, 0, nullptr}, {1, 1, ptr(1)}, {2, TOP, nullptr}}},
        {"[0, 0xffffffff]", 0, TOP, ptr(1), 1, {{0, TOP, ptr(1)}}},
        {"[7, 0xffffffff]", 7, TOP, ptr(1), 1, {{0, 6, nullptr}, {7, TOP, ptr(1)}}},
    };
    for (auto &c : cases) {
        mtree_destroy(&mt);
        store(c.first, c.last, c.entry);
        EXPECT_EQ(mt_height(&mt), c.height) << c.what;
        if (c.leaf.empty())
            EXPECT_EQ(mt.root, c.entry) << c.what;
        else
            EXPECT_EQ(leaf_ranges(&mt), c.leaf) << c.what;
        EXPECT_EQ(mttest::check_tree(&mt).error, "") << c.what;
    }
    // The internal entry reads as NULL through the lookups; the cursor sees it.
    mtree_destroy(&mt);
    store(0, 0, XA_ZERO_ENTRY);
    EXPECT_EQ(mtree_load(&mt, 0), nullptr);
    MA_STATE(mas, &mt, 0, 0);
    rcu_read_lock();
    EXPECT_EQ(mas_walk(&mas), XA_ZERO_ENTRY);
    rcu_read_unlock();

    // A root entry next to a new range: [0, 0] keeps it, NULL fills [1, index - 1].
    mtree_destroy(&mt);
    store(0, 0, ptr(1));
    store(5, 6, ptr(2));
    EXPECT_EQ(leaf_ranges(&mt), (ranges{{0, 0, ptr(1)}, {1, 4, nullptr}, {5, 6, ptr(2)}, {7, TOP, nullptr}}));
}

TEST_F(maple_cases, a_null_store_takes_in_the_null_ranges_beside_it)
{
    store(8, 20, ptr(1));
    MA_STATE(mas, &mt, 6, 8);
    mtree_lock(&mt);
    ASSERT_EQ(mas_store_gfp(&mas, nullptr, GFP_KERNEL), 0);
    mtree_unlock(&mt);
    EXPECT_EQ(mas.index, 0u);
    EXPECT_EQ(mas.last, 8u);
    EXPECT_EQ(leaf_ranges(&mt), (std::vector<mttest::range>{{0, 8, nullptr}, {9, 20, ptr(1)}, {21, TOP, nullptr}}));

    // Erasing the entry leaves one NULL range over everything: the tree is empty.
    EXPECT_EQ(mtree_erase(&mt, 15), ptr(1));
    EXPECT_EQ(mt.root, nullptr);
    EXPECT_EQ(mt_height(&mt), 0u);
}

TEST_F(maple_cases, data_end_by_pivot_30_and_the_split_of_a_full_leaf)
{
    for (unsigned long i = 0; i < 30; i++)
        store(i, i, ptr(i));
    auto *leaf = reinterpret_cast<maple_node *>(reinterpret_cast<unsigned long>(mt.root) & ~0xfful);
    MA_STATE(mas, &mt, 0, 0);
    rcu_read_lock();
    mas_walk(&mas);
    rcu_read_unlock();
    EXPECT_EQ(leaf->mr32.pivot[30], TOP); // 31 ranges: pivot 30 is the maximum
    EXPECT_EQ(mas.end, 30);

    store(30, 30, ptr(30));
    mas_set(&mas, 0);
    rcu_read_lock();
    mas_walk(&mas);
    rcu_read_unlock();
    EXPECT_EQ(leaf->mr32.pivot[30], 30u); // 32 ranges: pivot 30 below the maximum
    EXPECT_EQ(mas.end, 31);
    EXPECT_EQ(mt_height(&mt), 1u);

    // One more range: 33 split at (33 - 1) / 2 under a new root.
    store(31, 31, ptr(31));
    EXPECT_EQ(mt_height(&mt), 2u);
    mttest::check_result c = mttest::check_tree(&mt);
    ASSERT_EQ(c.error, "");
    ASSERT_EQ(c.leaves.size(), 2u);
    EXPECT_EQ(c.leaves[0].ranges, 17u);
    EXPECT_EQ(c.leaves[0].max, 16u);
    EXPECT_EQ(c.leaves[1].ranges, 16u);
    for (unsigned long i = 0; i < 32; i++)
        EXPECT_EQ(mtree_load(&mt, i), ptr(i));
}

// Two neighbouring leaves of 32 ranges each, with a leaf after them: a store from the first
// range of the left leaf's last slot into the right leaf's first slot leaves 64 ranges.
TEST_F(maple_cases, sixty_four_ranges_split_at_31_unless_that_range_is_null)
{
    struct split_case {
        void *entry;
        std::vector<unsigned> counts; // of the leaves the store leaves
    };
    const split_case cases[] = {{ptr(5000), {32, 32}}, {nullptr, {23, 23, 18}}};
    for (auto &sc : cases) {
        mtree_destroy(&mt);
        for (unsigned long i = 0; i < 100; i++)
            store(10 * i, 10 * i + 9, ptr(i));
        // Split ranges of the first two leaves until each holds 32.
        for (unsigned k = 0; k < 2; k++) {
            while (true) {
                mttest::check_result c = mttest::check_tree(&mt);
                ASSERT_EQ(c.error, "");
                ASSERT_GE(c.leaves.size(), 3u);
                if (c.leaves[k].ranges == 32)
                    break;
                unsigned long at = c.leaves[k].min;
                while ((at % 10) != 0 || mtree_load(&mt, at + 5) != mtree_load(&mt, at))
                    at++;
                store(at + 5, at + 9, ptr(1000 + at));
            }
        }
        mttest::check_result before = mttest::check_tree(&mt);
        mttest::leaf_info l = before.leaves[0], r = before.leaves[1];
        MA_STATE(mas, &mt, l.max, l.max);
        rcu_read_lock();
        mas_walk(&mas);
        rcu_read_unlock();
        unsigned long first = mas.index; // the left leaf's last range starts here
        store(first, r.min, sc.entry);   // into the right leaf's first range, which keeps a tail
        mttest::check_result after = mttest::check_tree(&mt);
        ASSERT_EQ(after.error, "") << mttest::dump_tree(&mt);
        std::vector<unsigned> counts;
        for (auto &leaf : after.leaves)
            if (leaf.min >= l.min && leaf.max <= r.max)
                counts.push_back(leaf.ranges);
        EXPECT_EQ(counts, sc.counts) << (sc.entry ? "entry" : "NULL");
        if (sc.entry)
            EXPECT_EQ(after.leaves[0].max, r.min); // the first leaf ends with the new range
    }
}

// The nodes each kind of store asks for, on trees grown by single-index stores until they have
// the shape a case needs (checked from the nodes before the count is asked for).
TEST_F(maple_cases, preallocation_counts_by_store_kind_and_levels)
{
    using shape_fn = bool (*)(const mttest::check_result &);
    struct count_case {
        const char *what;
        unsigned flags;
        shape_fn ready; // grow until this holds (NULL: twenty entries, one leaf)
        int first, last; // the store: offsets from the next index to store (>= 0), or fixed
        unsigned long fixed_first, fixed_last;
        store_type kind;
        unsigned long nodes;
    };
    static const shape_fn two_leaves_rightmost_full = [](const mttest::check_result &c) {
        return c.height == 2 && c.root_children < 31 && c.leaves.back().ranges == 32;
    };
    static const shape_fn full_root_rightmost_full = [](const mttest::check_result &c) {
        return c.height == 2 && c.root_children == 32 && c.leaves.back().ranges == 32;
    };
    static const shape_fn root_of_four = [](const mttest::check_result &c) {
        return c.height == 2 && c.root_children == 4 && c.leaves[0].ranges > 20;
    };
    static const shape_fn root_of_three = [](const mttest::check_result &c) {
        return c.height == 2 && c.root_children == 3 && c.leaves[0].ranges > 20;
    };
    static const shape_fn height3_vacant_parent = [](const mttest::check_result &c) {
        return c.height == 3 && c.leaves.back().ranges == 32 && c.leaves.back().parent_children < 31;
    };
    static const shape_fn height3_root_of_two = [](const mttest::check_result &c) {
        return c.height == 3 && c.root_children == 2 && c.leaves[0].parent_children > 2;
    };
    static const shape_fn height3_root_of_four = [](const mttest::check_result &c) {
        return c.height == 3 && c.root_children == 4 && c.leaves[0].parent_children > 2;
    };
    constexpr int FIXED = -1;
    const count_case cases[] = {
        {"store root, [0, 0] into an empty tree", 0, nullptr, FIXED, FIXED, 0, 0, wr_store_root, 0},
        {"store root, [5, 10] into an empty tree", 0, nullptr, FIXED, FIXED, 5, 10, wr_store_root, 1},
        {"exact fit", 0, nullptr, FIXED, FIXED, 2, 2, wr_exact_fit, 0},
        {"append", 0, nullptr, FIXED, FIXED, 30, 30, wr_append, 0},
        {"slot store", 0, nullptr, FIXED, FIXED, 19, 25, wr_slot_store, 0},
        {"node store", 0, nullptr, FIXED, FIXED, 2, 3, wr_node_store, 0},
        {"node store in RCU mode", MT_FLAGS_USE_RCU, nullptr, FIXED, FIXED, 30, 30, wr_node_store, 1},
        {"a small root leaf is built anew", 0, nullptr, FIXED, FIXED, 2, 12, wr_node_store, 0},
        {"new root over a leaf", 0, nullptr, FIXED, FIXED, 0, TOP, wr_new_root, 1},
        // Height 2: the root has room (vacant level 1).
        {"split under a root with room", 0, two_leaves_rightmost_full, 0, 0, 0, 0, wr_split_store, 3},
        // Height 2: the root is full (no vacant level).
        {"split under a full root", 0, full_root_rightmost_full, 0, 0, 0, 0, wr_split_store, 5},
        // Height 3: the leaf's parent has room (vacant level 2).
        {"split under a parent with room", 0, height3_vacant_parent, 0, 0, 0, 0, wr_split_store, 3},
        // Height 2: the root keeps enough and has room (sufficient and vacant level 1).
        {"rebalance under a root of four", 0, root_of_four, FIXED, FIXED, 0, 4, wr_rebalance, 3},
        // Height 2: a root of three would fall too low (no sufficient level).
        {"rebalance under a root of three", 0, root_of_three, FIXED, FIXED, 0, 4, wr_rebalance, 5},
        // Height 2: the store spans two leaves at the root, which records no level.
        {"spanning store from the root", 0, root_of_four, FIXED, FIXED, 2, 1000, wr_spanning_store, 7},
        // Height 3, spanning two leaves of one parent: a root of two children is not sufficient,
        // one of four is.
        {"spanning store under a root of two", 0, height3_root_of_two, FIXED, FIXED, 2, 40, wr_spanning_store, 10},
        {"spanning store under a root of four", 0, height3_root_of_four, FIXED, FIXED, 2, 40, wr_spanning_store, 7},
    };
    for (auto &c : cases) {
        mtree_destroy(&mt);
        mt_init_flags(&mt, c.flags);
        bool empty_tree = c.kind == wr_store_root;
        unsigned long next = 0;
        if (!c.ready) {
            for (; !empty_tree && next < 20; next++)
                store(next, next, ptr(next));
        } else {
            while (!c.ready(mttest::check_tree(&mt))) {
                store(next, next, ptr(next));
                next++;
                ASSERT_LT(next, 20000u) << c.what << ": the shape never came";
            }
        }
        mttest::check_result shape = mttest::check_tree(&mt);
        ASSERT_EQ(shape.error, "") << c.what;
        unsigned long first = c.first == FIXED ? c.fixed_first : next + c.first;
        unsigned long last = c.last == FIXED ? c.fixed_last : next + c.last;
        if (c.kind == wr_rebalance) // over most of the first leaf
            last = shape.leaves[0].max - c.fixed_last;
        MA_STATE(mas, &mt, first, last);
        mtree_lock(&mt);
        unsigned long nodes = mas_store_request(&mas, ptr(99999));
        mtree_unlock(&mt);
        EXPECT_EQ(mas.store_kind, c.kind) << c.what << "\n" << mttest::dump_tree(&mt);
        EXPECT_EQ(nodes, c.nodes) << c.what << " (height " << shape.height << ", root of " << shape.root_children << ")";
        // The store itself, with those nodes preallocated, must not run short.
        warn_capture w;
        MA_STATE(st, &mt, first, last);
        mtree_lock(&mt);
        ASSERT_EQ(mas_preallocate(&st, ptr(99999), GFP_KERNEL), 0);
        mas_store_prealloc(&st, ptr(99999));
        mtree_unlock(&mt);
        EXPECT_EQ(w.traps, 0) << c.what << ": " << w.take();
        EXPECT_EQ(mttest::check_tree(&mt).error, "") << c.what;
        EXPECT_EQ(mtree_load(&mt, first), ptr(99999)) << c.what;
    }
    // An internal entry at [0, 0] needs a leaf.
    mtree_destroy(&mt);
    MA_STATE(mas, &mt, 0, 0);
    EXPECT_EQ(mas_store_request(&mas, XA_ZERO_ENTRY), 1u);
}

TEST_F(maple_cases, a_range_count_change_builds_a_new_leaf_in_rcu_mode_and_appends_in_place_otherwise)
{
    for (unsigned flags : {0u, MT_FLAGS_USE_RCU}) {
        mtree_destroy(&mt);
        mttest::grace_period();
        mt_init_flags(&mt, flags);
        for (unsigned long i = 0; i < 20; i++)
            store(i, i, ptr(i));
        mttest::grace_period();
        auto *old_leaf = reinterpret_cast<maple_node *>(reinterpret_cast<unsigned long>(mt.root) & ~0xfful);
        long nodes = mttest::nodes_in_use();
        store(30, 30, ptr(30));
        auto *leaf = reinterpret_cast<maple_node *>(reinterpret_cast<unsigned long>(mt.root) & ~0xfful);
        if (!flags) {
            EXPECT_EQ(leaf, old_leaf);
            EXPECT_EQ(mttest::nodes_in_use(), nodes);
            continue;
        }
        EXPECT_NE(leaf, old_leaf);
        // The old leaf is dead but readable until the grace period ends, then it goes back.
        EXPECT_EQ(reinterpret_cast<void *>(old_leaf->dense.parent), static_cast<void *>(old_leaf));
        EXPECT_EQ(old_leaf->mr32.slot[3], ptr(3));
        EXPECT_EQ(mttest::nodes_in_use(), nodes + 1);
        mttest::grace_period();
        EXPECT_EQ(mttest::nodes_in_use(), nodes);
        EXPECT_EQ(mtree_load(&mt, 30), ptr(30));
    }
}

TEST_F(maple_cases, finds_and_steps_at_the_edges)
{
    // An entry to the top: the next find would start past it, at 0.
    store(10, TOP, ptr(1));
    unsigned long index = 0;
    EXPECT_EQ(mt_find(&mt, &index, TOP), ptr(1));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(mt_find_after(&mt, &index, TOP), nullptr);
    index = 11;
    EXPECT_EQ(mt_find(&mt, &index, 5), nullptr); // *index above max

    // mas_next past max overflows; mas_prev then returns the entry the cursor stepped from.
    mtree_destroy(&mt);
    store(10, 19, ptr(1));
    store(30, 39, ptr(2));
    rcu_read_lock();
    MA_STATE(mas, &mt, 12, 12);
    EXPECT_EQ(mas_walk(&mas), ptr(1));
    EXPECT_EQ(mas_next(&mas, 25), nullptr);
    EXPECT_EQ(mas.status, ma_overflow);
    EXPECT_EQ(mas_prev(&mas, 0), ptr(1));
    EXPECT_EQ(mas.status, ma_active);
    EXPECT_EQ(mas.index, 10u);
    EXPECT_EQ(mas_next(&mas, TOP), ptr(2));
    EXPECT_EQ(mas_prev(&mas, 15), ptr(1)); // [10, 19] reaches above 15
    EXPECT_EQ(mas_next(&mas, TOP), ptr(2));
    EXPECT_EQ(mas_prev(&mas, 25), nullptr); // nothing but NULL in [25, 29]
    EXPECT_EQ(mas.status, ma_underflow);
    EXPECT_EQ(mas_next(&mas, TOP), ptr(2));

    // Range stepping visits the NULL ranges too.
    MA_STATE(r, &mt, 0, 0);
    std::vector<mttest::range> seen;
    void *e = mas_walk(&r);
    seen.push_back({r.index, r.last, e});
    while (r.last != TOP) {
        e = mas_next_range(&r, TOP);
        seen.push_back({r.index, r.last, e});
    }
    EXPECT_EQ(seen, (std::vector<mttest::range>{{0, 9, nullptr}, {10, 19, ptr(1)}, {20, 29, nullptr},
                                                 {30, 39, ptr(2)}, {40, TOP, nullptr}}));
    std::vector<mttest::range> back;
    while (true) {
        back.insert(back.begin(), {r.index, r.last, e});
        if (!r.index)
            break;
        e = mas_prev_range(&r, 0);
    }
    EXPECT_EQ(back, seen);
    rcu_read_unlock();

    EXPECT_EQ(mt_next(&mt, 12, TOP), ptr(2));
    EXPECT_EQ(mt_prev(&mt, 33, 0), ptr(1));
    EXPECT_EQ(mt_next(&mt, 33, TOP), nullptr);
}

TEST_F(maple_cases, a_paused_cursor_walks_again_to_the_right_place)
{
    for (unsigned long i = 0; i < 200; i++)
        store(3 * i, 3 * i + 1, ptr(i));
    std::vector<unsigned long> seen;
    MA_STATE(mas, &mt, 0, 0);
    rcu_read_lock();
    for (void *e = mas_find(&mas, TOP); e; e = mas_find(&mas, TOP)) {
        seen.push_back(mas.index);
        mas_pause(&mas);
        // The pause is where a user may drop the RCU read lock and sleep.
        rcu_read_unlock();
        if (seen.size() == 50)
            store(3 * 60, 3 * 60 + 1, nullptr);
        rcu_read_lock();
    }
    rcu_read_unlock();
    ASSERT_EQ(seen.size(), 199u);
    EXPECT_EQ(seen[59], 3 * 59u);
    EXPECT_EQ(seen[60], 3 * 61u); // the entry erased while paused is not seen
}

TEST_F(maple_cases, the_node_cache_and_destruction_in_rcu_mode)
{
    ASSERT_NE(maple_node_cache, nullptr);
    EXPECT_STREQ(maple_node_cache->name, "maple_node");
    EXPECT_EQ(maple_node_cache->object_size, 256u);
    EXPECT_EQ(maple_node_cache->align, 256u);
    EXPECT_TRUE(maple_node_cache->flags & SLABF_PANIC);
    EXPECT_GE(maple_node_cache->sheaf_capacity, 32u);

    // Destroyed in RCU mode, every node stays until a grace period has passed.
    mt_init_flags(&mt, MT_FLAGS_USE_RCU | MT_FLAGS_ALLOC_RANGE);
    for (unsigned long i = 0; i < 3000; i++)
        store(2 * i, 2 * i, ptr(i));
    mttest::grace_period();
    mttest::check_result c = mttest::check_tree(&mt);
    ASSERT_GE(c.height, 3u);
    long with_tree = mttest::nodes_in_use();
    EXPECT_EQ(with_tree, start + long(c.nodes.size()));
    mtree_destroy(&mt);
    EXPECT_EQ(mt.root, nullptr);
    EXPECT_EQ(mt_height(&mt), 0u);
    EXPECT_EQ(mt.flags, MT_FLAGS_USE_RCU | MT_FLAGS_ALLOC_RANGE); // only the height goes
    EXPECT_EQ(mttest::nodes_in_use(), with_tree);
    for (maple_node *n : c.nodes)
        EXPECT_EQ(reinterpret_cast<void *>(n->dense.parent), static_cast<void *>(n));
    for (auto &l : c.leaves) { // still readable: the first entry of each leaf
        void *first = l.node->mr32.slot[0] ? l.node->mr32.slot[0] : l.node->mr32.slot[1];
        EXPECT_EQ(first, ptr((l.min + 1) / 2)) << l.min;
    }
    mttest::grace_period();
    EXPECT_EQ(mttest::nodes_in_use(), start);
}
