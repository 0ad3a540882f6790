// Lockless readers racing a writer in RCU mode.  The hosted layer's maple write point runs
// between the writer's steps (each level built, the new top linked, old children adopted, the
// replaced nodes marked dead); there the test runs readers: fresh lookups of probe indices and a
// step forward from cursors that walked the old tree before the store, all inside one RCU read
// section that stays open for the writer's whole store.  Every answer must be the old tree's or
// the new tree's; at every step the test asks for a grace period, which the open section must
// hold back.  After the store, cursors left on dead nodes start again from the root and get the
// new tree's entries; the dead nodes stay readable until the section closes and a grace period
// passes, and then go back to the cache.
#include <functional>
#include <algorithm>
#include <map>
#include <set>

#include <asm/test_points.h>
#include <gtest/gtest.h>
#include <tests/shared/warn_capture.h>

#include "../../lib/maple_tree.h"
#include "support.h"

using namespace vorel;
using mttest::ptr;

namespace {

constexpr unsigned long TOP = ~0ul;

// The first entry after position in a model: (entry, its first index).
std::pair<void *, unsigned long> next_after(const mttest::model &m, unsigned long pos)
{
    while (pos != TOP) {
        mttest::range r = m.at(pos + 1);
        if (r.entry)
            return {r.entry, r.first};
        pos = r.last;
    }
    return {nullptr, 0};
}

struct held_cursor {
    maple_cursor mas;
    void *entry;
};

struct race {
    maple_tree mt;
    mttest::model before, after;
    std::vector<unsigned long> probes;
    std::vector<held_cursor> held;
    std::set<std::string> steps;
    int bad = 0;
    std::string first_bad;

    void judge(bool ok, const std::string &what)
    {
        if (!ok && !bad++)
            first_bad = what;
    }

    void read_step(const char *step)
    {
        steps.insert(step);
        for (unsigned long i : probes) {
            void *e = mtree_load(&mt, i);
            judge(e == before.load(i) || e == after.load(i),
                  std::string(step) + ": mtree_load(" + std::to_string(i) + ")");
        }
        for (auto &h : held) {
            maple_cursor c = h.mas;
            void *e = mas_next(&c, TOP);
            mttest::range ar = after.at(h.mas.last);
            judge(e == next_after(before, h.mas.last).first || e == next_after(after, ar.last).first,
                  std::string(step) + ": mas_next from [" + std::to_string(h.mas.index) + ", " +
                      std::to_string(h.mas.last) + "]");
        }
    }
};

race *current_race;

struct race_case {
    const char *name;
    unsigned flags;
    unsigned long fill; // single-index entries 0 .. fill - 1
    unsigned long first, last;
    bool null_entry;
};

const race_case race_cases[] = {
    {"split_of_the_root_leaf", 0, 31, 31, 31, false},
    {"split_with_a_sibling", 0, 48, 48, 48, false},
    {"node_store", 0, 20, 25, 25, false},
    {"rebalance_and_root_collapse", 0, 40, 0, 12, false},
    {"spanning_store_at_height_3", 0, 3000, 100, 2500, false},
    {"null_spanning_store_lowering_the_height", 0, 3000, 50, TOP, true},
    {"store_over_everything", 0, 3000, 0, TOP, false},
    {"null_over_everything", 0, 3000, 0, TOP, true},
    {"spanning_store_in_an_allocation_tree", MT_FLAGS_ALLOC_RANGE, 3000, 700, 2100, false},
};

} // namespace

class maple_race : public testing::TestWithParam<race_case> {};

TEST_P(maple_race, readers_see_the_old_or_the_new_tree_and_never_a_freed_node)
{
    const race_case &rc = GetParam();
    mttest::boot();
    mttest::grace_period();
    long start = mttest::nodes_in_use();
    race r;
    current_race = &r;
    mt_init_flags(&r.mt, rc.flags | MT_FLAGS_USE_RCU);
    for (unsigned long i = 0; i < rc.fill; i++) {
        ASSERT_EQ(mtree_store(&r.mt, i, ptr(i), GFP_KERNEL), 0);
        r.before.store(i, i, ptr(i));
    }
    mttest::grace_period();
    r.after = r.before;
    void *entry = rc.null_entry ? nullptr : ptr(100000);
    r.after.store(rc.first, rc.last, entry);
    for (unsigned long i = 0; i < rc.fill + 40; i += 7)
        r.probes.push_back(i);
    for (unsigned long i : {rc.first, rc.last, rc.first ? rc.first - 1 : 0, rc.last == TOP ? TOP : rc.last + 1, TOP})
        r.probes.push_back(i);

    // The old tree's nodes, with the slots of its leaves.
    mttest::check_result old_tree = mttest::check_tree(&r.mt);
    ASSERT_EQ(old_tree.error, "");
    std::map<maple_node *, std::vector<void *>> old_leaves;
    for (auto &l : old_tree.leaves)
        old_leaves[l.node] = std::vector<void *>(l.node->mr32.slot, l.node->mr32.slot + MAPLE_RANGE32_SLOTS - 1);

    warn_capture w;
    MA_STATE(mas, &r.mt, rc.first, rc.last);
    mtree_lock(&r.mt);
    ASSERT_EQ(mas_preallocate(&mas, entry, GFP_KERNEL), 0);
    rcu_read_lock();
    for (unsigned long i = 0; i < rc.fill + 40; i += 13) {
        MA_STATE(h, &r.mt, i, i);
        void *e = mas_walk(&h);
        if (mas_is_active(&h))
            r.held.push_back({h, e});
    }
    hosted_maple_write_hook = [](const char *step) { current_race->read_step(step); };
    mas_store_prealloc(&mas, entry);
    hosted_maple_write_hook = nullptr;
    mtree_unlock(&r.mt);

    EXPECT_EQ(r.bad, 0) << rc.name << ": first wrong answer at " << r.first_bad;
    EXPECT_FALSE(r.steps.empty()) << rc.name << ": the writer never replaced a node";
    // Cursors on dead nodes walk again and find the new tree; the dead nodes are still intact.
    int restarted = 0;
    for (auto &h : r.held) {
        if (!mte_dead_node(h.mas.node))
            continue;
        maple_node *dead = mte_to_node(h.mas.node);
        EXPECT_EQ(reinterpret_cast<void *>(dead->dense.parent), static_cast<void *>(dead));
        EXPECT_EQ(ma_slots(dead, mte_node_type(h.mas.node))[h.mas.offset], h.entry);
        maple_cursor c = h.mas;
        void *e = mas_next(&c, TOP);
        mttest::range ar = r.after.at(h.mas.last);
        EXPECT_EQ(e, next_after(r.after, ar.last).first) << rc.name << ": from [" << h.mas.index << ", " << h.mas.last << "]";
        restarted++;
    }
    EXPECT_GT(restarted, 0) << rc.name;

    // Every old node the new tree does not use is dead, its leaf slots as they were, and still
    // held by the readers' section.
    mttest::check_result c = mttest::check_tree(&r.mt);
    ASSERT_EQ(c.error, "") << mttest::dump_tree(&r.mt);
    EXPECT_EQ(c.ranges, r.after.ranges());
    std::set<maple_node *> in_new(c.nodes.begin(), c.nodes.end());
    long gone = 0;
    for (maple_node *n : old_tree.nodes) {
        if (in_new.count(n))
            continue;
        gone++;
        EXPECT_EQ(reinterpret_cast<void *>(n->dense.parent), static_cast<void *>(n)) << rc.name;
        if (old_leaves.count(n))
            EXPECT_TRUE(std::equal(old_leaves[n].begin(), old_leaves[n].end(), n->mr32.slot))
                << rc.name << ": a dead leaf changed";
    }
    EXPECT_GT(gone, 0) << rc.name;
    EXPECT_EQ(mttest::nodes_in_use(), start + long(c.nodes.size()) + gone) << rc.name;
    rcu_read_unlock();
    mttest::grace_period();
    EXPECT_EQ(mttest::nodes_in_use(), start + long(c.nodes.size()));
    EXPECT_EQ(w.traps, 0) << w.take();
    mtree_destroy(&r.mt);
    mttest::grace_period();
    EXPECT_EQ(mttest::nodes_in_use(), start);
}

INSTANTIATE_TEST_SUITE_P(stores, maple_race, testing::ValuesIn(race_cases),
                         [](const testing::TestParamInfo<race_case> &i) { return i.param.name; });
