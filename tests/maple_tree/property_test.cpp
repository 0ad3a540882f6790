// The maple tree against a reference interval map, in both modes and both tree kinds: random
// stores, NULL stores, erases, inserts, allocations, duplications and destroys, with ranges that
// touch 0 and 0xffffffff.  After every step the node check holds and the tree's ranges are the
// model's; loads, walks, finds, steps both ways, mt_find, mt_find_from and the lock holder's
// walk agree with the model at indices around the change and at random; and the node cache is
// back at its start once the tree is destroyed and a grace period has passed.
#include <random>

#include <gtest/gtest.h>
#include <tests/shared/warn_capture.h>

#include "support.h"

using namespace vorel;
using mttest::ptr;

namespace {

constexpr unsigned long TOP = ~0ul;

struct property_mode {
    const char *name;
    unsigned int flags;
    unsigned seed;
    int steps;
};

const property_mode modes[] = {
    {"plain", 0, 11, 20000},
    {"rcu", MT_FLAGS_USE_RCU, 12, 20000},
    {"alloc", MT_FLAGS_ALLOC_RANGE, 13, 20000},
    {"alloc_rcu", MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU, 14, 20000},
};

struct runner {
    property_mode mode;
    std::mt19937 rng;
    maple_tree trees[2]; // the tree and the place for its duplicate
    int cur = 0;
    mttest::model ref;
    unsigned long next_value = 1;
    std::string where;
    unsigned max_height = 0;
    bool grow = false; // the first part of the run: mostly small stores, so that the tree grows

    explicit runner(const property_mode &m) : mode(m), rng(m.seed)
    {
        mt_init_flags(&trees[0], m.flags);
        mt_init_flags(&trees[1], m.flags);
    }
    maple_tree *tree() { return &trees[cur]; }

    unsigned long rnd(unsigned long n) { return std::uniform_int_distribution<unsigned long>(0, n - 1)(rng); }

    // Indices cluster in a small window so that ranges meet, with some at either end of the
    // index space and some wide ranges.
    unsigned long index()
    {
        switch (rnd(20)) {
        case 0:
            return rnd(8);
        case 1:
            return TOP - rnd(8);
        case 2:
            return rnd(TOP);
        default:
            return rnd(30000);
        }
    }
    void range(unsigned long *first, unsigned long *last)
    {
        unsigned long a = index(), len;
        unsigned r = unsigned(rnd(100));
        if (grow && r < 23)
            r = 23;
        if (r < 20)
            len = 0;
        else if (r < 22)
            len = rnd(3000);
        else if (r < 23)
            len = TOP - a;
        else
            len = rnd(12);
        *first = a;
        *last = a + len < a ? TOP : a + len;
    }
    void *entry()
    {
        unsigned r = rnd(20);
        if (r == 0)
            return XA_ZERO_ENTRY;
        if (r == 1)
            return xa_mk_value(next_value++ & 0xfffff);
        return ptr(next_value++);
    }

    void store(unsigned long first, unsigned long last, void *e)
    {
        ASSERT_EQ(mtree_store_range(tree(), first, last, e, GFP_KERNEL), 0) << where;
        ref.store(first, last, e);
    }

    void step()
    {
        unsigned long first, last;
        range(&first, &last);
        unsigned op = unsigned(rnd(1000));
        if (grow)
            op = op < 300 ? op / 2 : op < 900 ? 0 : op;
        if (grow && op >= 980)
            op = 0;
        if (op < 450) {
            where = "store";
            store(first, last, entry());
        } else if (op < 580) {
            where = "store NULL";
            store(first, last, nullptr);
        } else if (op < 690) {
            where = "erase";
            mttest::range r = ref.at(first);
            EXPECT_EQ(mtree_erase(tree(), first), r.entry) << where;
            if (r.entry)
                ref.store(r.first, r.last, nullptr);
        } else if (op < 830) {
            where = "insert";
            void *e = entry();
            bool free = ref.empty_in(first, last);
            EXPECT_EQ(mtree_insert_range(tree(), first, last, e, GFP_KERNEL), free ? 0 : -EEXIST) << where;
            if (free)
                ref.store(first, last, e);
        } else if (op < 980 && mt_is_alloc(tree())) {
            alloc(first, last);
        } else if (op < 994) {
            dup();
        } else if (op < 997) {
            where = "destroy";
            mtree_destroy(tree());
            ref.m.clear();
        } else {
            where = "store over everything";
            store(0, TOP, rnd(2) ? entry() : nullptr);
        }
        unsigned h = mt_height(tree());
        max_height = h > max_height ? h : max_height;
    }

    // The expected result of a search: the lowest (or highest) NULL run of size in [min, max].
    bool expect_area(unsigned long min, unsigned long max, unsigned long size, bool rev, unsigned long *start)
    {
        bool found = false;
        unsigned long at = 0;
        while (true) {
            mttest::range r = ref.at(at);
            if (!r.entry) {
                unsigned long lo = r.first > min ? r.first : min, hi = r.last < max ? r.last : max;
                if (lo <= hi && hi - lo >= size - 1) {
                    found = true;
                    *start = rev ? hi - size + 1 : lo;
                    if (!rev)
                        return true;
                }
            }
            if (r.last >= max || r.last == TOP)
                return found;
            at = r.last + 1;
        }
    }

    void alloc(unsigned long min, unsigned long max)
    {
        unsigned long size = rnd(4) ? 1 + rnd(20) : 1 + rnd(3000);
        if (max - min < size - 1)
            max = min + size - 1 < min ? TOP : min + size - 1;
        if (max - min < size - 1)
            return;
        bool rev = rnd(2);
        where = rev ? "mtree_alloc_rrange" : "mtree_alloc_range";
        unsigned long want = 0, got = 0;
        bool found = expect_area(min, max, size, rev, &want);
        void *e = ptr(next_value++);
        int ret = rev ? mtree_alloc_rrange(tree(), &got, e, size, min, max, GFP_KERNEL)
                      : mtree_alloc_range(tree(), &got, e, size, min, max, GFP_KERNEL);
        ASSERT_EQ(ret, found ? 0 : -EBUSY) << where << " size " << size << " in [" << min << ", " << max << "]";
        if (!found)
            return;
        ASSERT_EQ(got, want) << where << " size " << size << " in [" << min << ", " << max << "]";
        ref.store(got, got + size - 1, e);
    }

    void dup()
    {
        where = "dup";
        maple_tree *copy = &trees[1 - cur];
        ASSERT_EQ(mtree_dup(tree(), copy, GFP_KERNEL), 0);
        mttest::check_result c = mttest::check_tree(copy);
        ASSERT_EQ(c.error, "") << "the duplicate\n" << mttest::dump_tree(copy);
        ASSERT_EQ(c.ranges, ref.ranges());
        // Go on with the duplicate; the source is destroyed.
        mtree_destroy(tree());
        cur = 1 - cur;
    }

    // Every lookup against the model at index.
    void probe(unsigned long i)
    {
        mttest::range r = ref.at(i);
        void *want = xa_is_zero(r.entry) ? nullptr : r.entry;
        ASSERT_EQ(mtree_load(tree(), i), want) << "mtree_load(" << i << ") after " << where;

        rcu_read_lock();
        MA_STATE(mas, tree(), i, i);
        void *e = mas_walk(&mas);
        EXPECT_EQ(e, r.entry) << "mas_walk(" << i << ") after " << where;
        EXPECT_TRUE(mas.index == r.first && mas.last == r.last)
            << "mas_walk(" << i << ") range [" << mas.index << ", " << mas.last << "] after " << where;

        // mas_next from the range of i, and mas_prev back.
        MA_STATE(step, tree(), i, i);
        void *n = mas_next(&step, TOP);
        mttest::range nr = r.last == TOP ? mttest::range{0, 0, nullptr} : ref.at(r.last + 1);
        while (!nr.entry && nr.last != TOP && r.last != TOP)
            nr = ref.at(nr.last + 1);
        EXPECT_EQ(n, nr.entry) << "mas_next after " << i << " after " << where;
        if (n && nr.entry)
            EXPECT_TRUE(step.index == nr.first && step.last == nr.last) << "mas_next range after " << where;
        MA_STATE(back, tree(), i, i);
        void *p = mas_prev(&back, 0);
        mttest::range pr = r.first == 0 ? mttest::range{0, 0, nullptr} : ref.at(r.first - 1);
        while (!pr.entry && pr.first != 0 && r.first != 0)
            pr = ref.at(pr.first - 1);
        EXPECT_EQ(p, pr.entry) << "mas_prev before " << i << " after " << where;
        rcu_read_unlock();

        // mt_find from i: the first entry at or after i that does not read as NULL.
        unsigned long idx = i;
        void *f = mt_find(tree(), &idx, TOP);
        mttest::range fr = r;
        while ((!fr.entry || xa_is_zero(fr.entry)) && fr.last != TOP)
            fr = ref.at(fr.last + 1);
        void *fwant = xa_is_zero(fr.entry) ? nullptr : fr.entry;
        EXPECT_EQ(f, fwant) << "mt_find(" << i << ") after " << where;
        if (f && fwant)
            EXPECT_EQ(idx, fr.last + 1) << "mt_find(" << i << ") index after " << where;
        // The form without the index after the entry finds the same entry.
        EXPECT_EQ(mt_find_from(tree(), i), fwant) << "mt_find_from(" << i << ") after " << where;
        // The walk for a holder of the tree's lock: in a tree of nodes, the entry whose range
        // holds i (NULL in a gap or for a zero entry); a tree without a node leaves every
        // look-up to mt_find_from (NULL).
        void *hwant = xa_is_node(tree()->root) ? want : nullptr;
        EXPECT_EQ(mt_find_holding_locked(tree(), i), hwant) << "mt_find_holding_locked(" << i << ") after " << where;
    }

    // A whole walk each way: every range once, in order.
    void full_walks()
    {
        std::vector<mttest::range> want = ref.ranges(), fwd, rev;
        rcu_read_lock();
        MA_STATE(mas, tree(), 0, 0);
        for (void *e = mas_find(&mas, TOP); e; e = mas_find(&mas, TOP))
            fwd.push_back({mas.index, mas.last, e});
        MA_STATE(back, tree(), TOP, TOP);
        for (void *e = mas_find_rev(&back, 0); e; e = mas_find_rev(&back, 0))
            rev.insert(rev.begin(), {back.index, back.last, e});
        rcu_read_unlock();
        EXPECT_EQ(fwd, want) << "mas_find after " << where;
        EXPECT_EQ(rev, want) << "mas_find_rev after " << where;
    }

    void verify(int n)
    {
        mttest::check_result c = mttest::check_tree(tree());
        ASSERT_EQ(c.error, "") << "seed " << mode.seed << " step " << n << " after " << where << "\n"
                               << mttest::dump_tree(tree());
        ASSERT_EQ(c.ranges, ref.ranges()) << "seed " << mode.seed << " step " << n << " after " << where;
        for (int k = 0; k < 8; k++)
            probe(index());
        for (int k = 0; k < 4 && !c.ranges.empty(); k++) {
            const mttest::range &r = c.ranges[rnd(c.ranges.size())];
            probe(r.first);
            probe(r.last);
            if (r.last != TOP)
                probe(r.last + 1);
        }
        if (n % 100 == 0)
            full_walks();
    }
};

} // namespace

class maple_property : public testing::TestWithParam<property_mode> {};

TEST_P(maple_property, agrees_with_a_reference_interval_map)
{
    mttest::boot();
    mttest::grace_period();
    long start = mttest::nodes_in_use();
    warn_capture w;
    {
        runner r(GetParam());
        for (int n = 0; n < r.mode.steps; n++) {
            r.grow = n < r.mode.steps / 3;
            r.step();
            r.verify(n);
            if (testing::Test::HasFatalFailure() || testing::Test::HasFailure())
                FAIL() << "seed " << r.mode.seed << " step " << n << " (" << r.where << ")";
        }
        mtree_destroy(r.tree());
        // The run must have grown trees of several levels to mean much.
        EXPECT_GE(r.max_height, 3u);
        printf("%s: highest tree %u levels\n", r.mode.name, r.max_height);
    }
    mttest::grace_period();
    EXPECT_EQ(mttest::nodes_in_use(), start);
    EXPECT_EQ(w.traps, 0) << w.take();
}

INSTANTIATE_TEST_SUITE_P(modes, maple_property, testing::ValuesIn(modes),
                         [](const testing::TestParamInfo<property_mode> &i) { return i.param.name; });
