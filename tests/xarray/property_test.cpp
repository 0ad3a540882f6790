// Random operation sequences against reference models.  The plain array's model keeps runs of
// indices (an entry's first index, last index, entry, order and marks); the allocating
// array's model keeps single indices.  After every step the node check holds and every load,
// find, marked find, find-after, extract, reverse walk, order and mark agrees with the model.
// After destroy and a grace period every node the array ever had is back in the cache.
#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "support.h"

using namespace vorel;
using xatest::ptr;

namespace {

unsigned long word(const void *e) { return reinterpret_cast<unsigned long>(e); }

// One entry of the model. Its first index is the key in run_model::runs and last is inclusive;
// marks belong to the whole entry, not to single indices.
struct run {
    unsigned long last;
    void *entry;
    int order; // the aligned order it was stored with; -1 for a run of any other shape
    bool marks[XA_MAX_MARKS];
};

// The plain array's model.
struct run_model {
    // Runs never overlap. containing relies on this: only the nearest run starting at or before an
    // index can cover it.
    std::map<unsigned long, run> runs; // by first index

    // Steps back from the first run that starts after i. With the run 4..7, index 6 finds it,
    // index 8 steps back to it but fails the test on last, and index 2 has nothing to step back
    // to.
    std::map<unsigned long, run>::iterator containing(unsigned long i)
    {
        auto it = runs.upper_bound(i);
        if (it == runs.begin())
            return runs.end();
        --it;
        return it->second.last >= i ? it : runs.end();
    }
    // Returns a zero entry as it is, so a reserved index can be told from an empty one; load hides
    // it as NULL, as the normal interface does.
    void *raw(unsigned long i)
    {
        auto it = containing(i);
        return it == runs.end() ? nullptr : it->second.entry;
    }
    void *load(unsigned long i)
    {
        void *e = raw(i);
        return xa_is_zero(e) ? nullptr : e;
    }

    // A store of entry over [first, last] at one node level: an older entry that contains the
    // whole range takes the new entry over its own extent; otherwise the range and every entry
    // it overlaps become one entry, with the marks of all of them.
    void store_run(unsigned long first, unsigned long last, void *entry, int order)
    {
        auto c = containing(first);
        // The older entry must be strictly larger than the range. Storing over 8..15 inside a run
        // 0..63 changes the entry for all of 0..63 and leaves its order and marks alone.
        if (c != runs.end() && c->second.last >= last && (c->first < first || c->second.last > last)) {
            c->second.entry = entry;
            return;
        }
        // Example: with runs 4..7 and 8..15, a store over 6..9 swallows both and leaves one run
        // 4..15 of order -1 that carries the marks of either.
        unsigned long lo = first, hi = last;
        bool marks[XA_MAX_MARKS] = {};
        bool merged = false;
        auto it = c != runs.end() ? c : runs.lower_bound(first);
        // Comparing with last instead of the grown hi is enough: runs are disjoint, so an older
        // run's extent cannot reach another one.
        while (it != runs.end() && it->first <= last) {
            lo = std::min(lo, it->first);
            hi = std::max(hi, it->second.last);
            for (unsigned m = 0; m < XA_MAX_MARKS; m++)
                marks[m] |= it->second.marks[m];
            // A single old run with exactly these bounds is not a merge, so the new order is kept.
            // Any other overlap, even one inside the range, gives up the order.
            merged |= it->first != first || it->second.last != last;
            it = runs.erase(it);
        }
        run r{hi, entry, merged ? -1 : order, {}};
        for (unsigned m = 0; m < XA_MAX_MARKS; m++)
            r.marks[m] = marks[m];
        runs[lo] = r;
    }
    // Erasing any index of an entry erases the whole entry.
    void erase_overlapping(unsigned long first, unsigned long last)
    {
        // If no run covers first, the next one above it is where the overlap can begin.
        auto it = containing(first);
        if (it == runs.end())
            it = runs.lower_bound(first);
        while (it != runs.end() && it->first <= last)
            it = runs.erase(it);
    }
    void store(unsigned long i, void *entry)
    {
        if (!entry) {
            erase_overlapping(i, i);
            return;
        }
        // Storing into an existing run replaces its entry over the full extent and keeps order and
        // marks; only an empty index gets a new run of order 0 without marks.
        auto c = containing(i);
        if (c != runs.end())
            c->second.entry = entry;
        else
            runs[i] = run{i, entry, 0, {}};
    }
};

// The pieces a range store is made of: at each step the highest node level whose slot the
// next index starts and which fits whole in what is left, and as many slots of that level as
// fit in the rest of the node and of the range.
std::vector<std::pair<unsigned long, unsigned long>> range_pieces(unsigned long first, unsigned long last)
{
    // For 60..200 the pieces are 60..63 (four single slots up to the node's end), 64..191 (two
    // slots of 64) and 192..200 (nine single slots, as fewer than 64 indices are left).
    std::vector<std::pair<unsigned long, unsigned long>> out;
    // Needs more than 32 bits: for 0..0xffffffff the length is 2^32, which would wrap to 0 in an
    // unsigned long.
    unsigned long long cur = first;
    for (;;) {
        unsigned level = 0;
        // Level 5 is the highest, with slots of 2^30 indices; the full index space is four of
        // them.
        while (level < 5) {
            unsigned long long unit = 1ull << (6 * (level + 1));
            if (cur % unit || last - cur + 1 < unit)
                break;
            level++;
        }
        unsigned long long unit = 1ull << (6 * level);
        unsigned long long slot = (cur >> (6 * level)) & 63;
        // The slot limit ends a piece at its node's edge, because store_run models a store within
        // one node.
        unsigned long long n = std::min((last - cur + 1) / unit, 64 - slot);
        unsigned long long end = cur + n * unit - 1;
        out.emplace_back(cur, end);
        if (end >= last)
            return out;
        cur = end + 1;
    }
}

// Holds the array next to its model. one_step applies one random operation to both and verify
// compares them, so each operation has to update the two alike before it returns.
struct plain_fixture : testing::Test {
    xarray xa;
    run_model model;
    // Must stay declared before rng, since members are initialised in declaration order and rng is
    // built from it. XA_SEED overrides the default to repeat a failing sequence.
    unsigned seed = getenv("XA_SEED") ? unsigned(atoi(getenv("XA_SEED"))) : 0x5eed;
    std::mt19937 rng{seed};
    // Collects the nodes verify meets over the whole run, including those the array has since
    // given up, for the check after the final grace period.
    std::set<radix_tree_node *> seen;
    int step = 0;
    std::string last_op;
    // Set by a split and cleared only by xa_destroy; verify passes its inverse to check_xarray as
    // the second argument.
    bool split_since_destroy = false;

    void SetUp() override
    {
        xatest::boot();
        xa_init(&xa);
    }

    // Half the picks aim at an existing run: its first index, or the one before, at or after its
    // last. Purely random indices would seldom hit such edges. At 0xffffffff the step up wraps to
    // 0, which is a valid index too.
    unsigned long pick_index()
    {
        switch (rng() % 8) {
        case 0:
            return rng() % 300;
        case 1:
        case 2:
            return rng() % 20000;
        case 3:
            return 0xffffffff - rng() % 300;
        case 4:
            return rng();
        default:
            if (model.runs.empty())
                return rng() % 100;
            auto it = model.runs.begin();
            std::advance(it, rng() % model.runs.size());
            return rng() % 2 ? it->first : it->second.last + (rng() % 3) - 1;
        }
    }
    // Never gives NULL, a zero entry or ptr(9999); the compare-and-exchange step depends on that
    // last one being absent from the array.
    void *pick_entry()
    {
        unsigned r = rng() % 10;
        if (r == 0)
            return xa_mk_value(rng() % 1000);
        return ptr(1 + rng() % 5000);
    }

    void split(unsigned long first, const run &r, unsigned order)
    {
        XA_STATE_ORDER(xas, &xa, first, order);
        // The nodes are allocated before the lock is taken, because GFP_KERNEL may sleep.
        // xas_split then works under the lock with what was prepared.
        xas_split_alloc(&xas, r.entry, unsigned(r.order), GFP_KERNEL);
        ASSERT_EQ(xas_error(&xas), 0);
        xa_lock(&xa);
        xas_split(&xas, r.entry, unsigned(r.order));
        xa_unlock(&xa);
        EXPECT_EQ(xas.prealloc, nullptr) << "every prepared node was used";
        xas_destroy(&xas);
    }

    // Old values are read from the model before it changes, as the array's calls return what was
    // there before. A failed assertion only leaves this function, so the caller has to test
    // HasFatalFailure.
    void one_step()
    {
        unsigned op = rng() % 100;
        unsigned long i = pick_index();
        if (op < 22) {
            void *e = pick_entry();
            void *old = model.load(i);
            last_op = "store " + std::to_string(i) + " " + std::to_string(word(e));
            model.store(i, e);
            ASSERT_EQ(xa_store(&xa, i, e, GFP_KERNEL), old) << "store at " << i;
        } else if (op < 34) {
            void *old = model.load(i);
            last_op = "erase " + std::to_string(i);
            model.store(i, nullptr);
            ASSERT_EQ(xa_erase(&xa, i), old) << "erase at " << i;
        } else if (op < 40) {
            void *cur = model.raw(i);
            void *expect_old = rng() % 2 ? cur : ptr(9999);
            void *e = rng() % 4 ? pick_entry() : nullptr;
            // After this, expect_old differs from cur, so the model stays as it is. The array must
            // likewise store nothing and return NULL.
            if (xa_is_zero(cur) && expect_old == cur)
                expect_old = nullptr; // compare against NULL: a zero entry does not match
            last_op = "cmpxchg " + std::to_string(i) + " " + std::to_string(word(expect_old)) + " " + std::to_string(word(e));
            if (expect_old == cur)
                model.store(i, e);
            xa_lock(&xa);
            void *got = __xa_cmpxchg(&xa, i, expect_old, e, GFP_KERNEL);
            xa_unlock(&xa);
            ASSERT_EQ(got, xa_is_zero(cur) ? nullptr : cur) << "cmpxchg at " << i;
        } else if (op < 48) {
            void *e = rng() % 3 ? pick_entry() : nullptr;
            // Uses raw, not load: a reserved index reads as NULL yet is occupied, and an insert
            // there must give -EBUSY. Inserting NULL into an empty index reserves it with a zero
            // entry.
            bool empty = model.raw(i) == nullptr;
            last_op = "insert " + std::to_string(i) + " " + std::to_string(word(e));
            if (empty)
                model.store(i, e ? e : XA_ZERO_ENTRY);
            xa_lock(&xa);
            int err = __xa_insert(&xa, i, e, GFP_KERNEL);
            xa_unlock(&xa);
            ASSERT_EQ(err, empty ? 0 : -EBUSY) << "insert at " << i;
        } else if (op < 58) {
            unsigned long first = i, last;
            switch (rng() % 6) {
            case 0:
                last = 0xffffffff;
                // Favours ranges near the top of the index space; now and then first becomes 0,
                // which makes the range cover every index.
                first = rng() % 3 ? 0xffffffff - rng() % 70000 : (rng() % 20 ? first : 0);
                break;
            case 1:
                last = first + rng() % 20000;
                break;
            default:
                last = first + rng() % 150;
                break;
            }
            // first + length may wrap past 0xffffffff, in which case the range is cut off at the
            // top.
            if (last < first)
                last = 0xffffffff;
            void *e = rng() % 4 ? pick_entry() : nullptr;
            last_op = "range " + std::to_string(first) + ".." + std::to_string(last) + " " + std::to_string(word(e));
            // An entry is stored piece by piece, and order -1 keeps verify from checking an order
            // for those runs. NULL needs no pieces, as any touched entry goes whole.
            if (e) {
                for (auto [a, b] : range_pieces(first, last))
                    model.store_run(a, b, e, -1);
            } else {
                model.erase_overlapping(first, last);
            }
            ASSERT_EQ(xa_store_range(&xa, first, last, e, GFP_KERNEL), nullptr);
        } else if (op < 68) {
            unsigned order = 1 + rng() % 13;
            // Rounds down to a multiple of the size: index 1000 with order 5 becomes 992, and the
            // run is 992..1023. Orders up to 13 give entries that fill several slots two levels
            // up.
            unsigned long index = (i >> order) << order;
            void *e = pick_entry();
            last_op = "multi " + std::to_string(index) + " order " + std::to_string(order) + " " + std::to_string(word(e));
            model.store_run(index, index + (1ul << order) - 1, e, int(order));
            ASSERT_EQ(xatest::store_order(&xa, index, order, e), 0);
        } else if (op < 74) {
            std::vector<unsigned long> splittable;
            for (auto &[first, r] : model.runs)
                if (r.order > 0 && !xa_is_zero(r.entry))
                    splittable.push_back(first);
            if (splittable.empty())
                return;
            unsigned long first = splittable[rng() % splittable.size()];
            // A copy, because the original is erased from the map below while its entry, order and
            // marks are still needed.
            run r = model.runs[first];
            // A split may cross one node level at most.
            std::vector<unsigned> orders;
            // Order 13 may be split to 6..12 but not to 0..5, as 0 + 12 is not above 13. order - 1
            // always passes, so the list is never empty and the modulo below is defined.
            for (unsigned o = 0; o < unsigned(r.order); o++)
                if (o - o % 6 + 12 > unsigned(r.order))
                    orders.push_back(o);
            unsigned order = orders[rng() % orders.size()];
            last_op = "split " + std::to_string(first) + " order " + std::to_string(r.order) + " to " + std::to_string(order);
            model.runs.erase(first);
            // The test s >= first ends the loop when a run reaches 0xffffffff and s wraps to 0. An
            // order 9 run split to order 7 becomes four runs of 128 indices, each with the old
            // entry and marks.
            for (unsigned long s = first; s <= r.last && s >= first; s += 1ul << order)
                model.runs[s] = run{s + (1ul << order) - 1, r.entry, int(order), {r.marks[0], r.marks[1], r.marks[2]}};
            split(first, r, order);
            split_since_destroy = true;
        } else if (op < 92) {
            unsigned mark = rng() % XA_MAX_MARKS;
            auto c = model.containing(i);
            bool set = rng() % 2;
            last_op = "mark " + std::to_string(mark) + " " + std::to_string(set) + " at " + std::to_string(i);
            // Marking an empty index must have no effect, so the model does nothing while the
            // array is still called.
            if (c != model.runs.end())
                c->second.marks[mark] = set;
            if (set)
                xa_set_mark(&xa, i, mark);
            else
                xa_clear_mark(&xa, i, mark);
        } else if (op < 93) {
            model.runs.clear();
            xa_destroy(&xa);
            split_since_destroy = false;
        } else {
            // Lets freed nodes return to the cache in mid-sequence, so that later steps can get
            // them back as new nodes.
            xatest::grace_period();
        }
    }

    std::string dump()
    {
        std::string s = "\nmodel:";
        for (auto &[f, r] : model.runs)
            s += " [" + std::to_string(f) + ".." + std::to_string(r.last) + " o" + std::to_string(r.order) + " m" +
                 std::to_string(r.marks[0]) + std::to_string(r.marks[1]) + std::to_string(r.marks[2]) + "]";
        return s;
    }

    void verify()
    {
        xatest::check_result c = xatest::check_xarray(&xa, !split_since_destroy);
        ASSERT_EQ(c.error, "");
        seen.insert(c.nodes.begin(), c.nodes.end());
        // A multi-index entry counts as marked once, at its first index; marks reported at any
        // other slot of it would show up as extra elements here.
        for (unsigned m = 0; m < XA_MAX_MARKS; m++) {
            std::set<unsigned long> expect;
            for (auto &[first, r] : model.runs)
                if (r.marks[m])
                    expect.insert(first);
            ASSERT_EQ(c.marked[m], expect) << "mark " << m;
        }

        std::vector<unsigned long> probes;
        // Probes both ends and the middle of each run and the neighbours just outside, where a
        // wrong extent shows. The neighbours wrap at index 0 and at 0xffffffff.
        for (auto &[first, r] : model.runs) {
            probes.push_back(first);
            probes.push_back(r.last);
            probes.push_back(first + (r.last - first) / 2);
            probes.push_back(r.last + 1);
            probes.push_back(first - 1);
        }
        for (int k = 0; k < 20; k++)
            probes.push_back(pick_index());

        for (unsigned long p : probes) {
            ASSERT_EQ(xa_load(&xa, p), model.load(p)) << "load " << p;
            {
                // The page cache's in-line look-up: the raw entry (zero entries as they are),
                // and the same again from the node it was found in.
                rcu_read_guard rcu;
                radix_tree_node *node = nullptr;
                void *e = xa_load_at(&xa, p, &node);
                ASSERT_EQ(e, model.raw(p)) << "in-line load " << p;
                if (e)
                    ASSERT_EQ(xa_reload_at(&xa, node, p), e) << "in-line reload " << p;
            }
            auto c2 = model.containing(p);
            int order = c2 == model.runs.end() ? 0 : c2->second.order;
            // An absent index has order 0; runs of order -1 are left out because the model does
            // not know what xa_get_order gives for them.
            if (order >= 0)
                ASSERT_EQ(xa_get_order(&xa, p), order) << "order at " << p;
            for (unsigned m = 0; m < XA_MAX_MARKS; m++)
                ASSERT_EQ(xa_get_mark(&xa, p, m), c2 != model.runs.end() && c2->second.marks[m])
                    << "mark " << m << " at " << p;
        }

        for (int k = 0; k < 6; k++) {
            unsigned long start = pick_index();
            unsigned long max = rng() % 3 ? start + rng() % 30000 : 0xffffffff;
            if (max < start)
                max = 0xffffffff;
            xa_mark_t filter = rng() % 2 ? XA_PRESENT : xa_mark_t(rng() % XA_MAX_MARKS);
            // Zero entries are never wanted, whatever their marks, because the searches below must
            // skip reserved indices.
            auto wanted = [&](const run &r) {
                return !xa_is_zero(r.entry) && (filter == XA_PRESENT || r.marks[filter]);
            };
            // xa_find: the first wanted entry overlapping [start, max].
            unsigned long idx = start;
            void *got = xa_find(&xa, &idx, max, filter);
            void *expect = nullptr;
            unsigned long expect_idx = 0;
            // A run that began before start still counts. The index reported is then start itself:
            // from 10 in a run 8..15 it is 10, not 8.
            auto it = model.containing(start);
            if (it == model.runs.end())
                it = model.runs.lower_bound(start);
            for (; it != model.runs.end() && it->first <= max; ++it) {
                if (wanted(it->second)) {
                    expect = it->second.entry;
                    expect_idx = std::max(it->first, start);
                    break;
                }
            }
            ASSERT_EQ(got, expect) << "find from " << start << " to " << max << " filter " << filter << dump() << "\n" << xatest::dump_tree(&xa);
            if (got)
                ASSERT_EQ(idx, expect_idx) << "find from " << start << " to " << max << " filter " << filter << dump();

            // xa_find_after: the first wanted entry that starts after start.
            idx = start;
            got = xa_find_after(&xa, &idx, max, filter);
            expect = nullptr;
            // start + 1 would wrap to 0 and make the model restart at its first run, while nothing
            // can follow the last index.
            if (start != 0xffffffff) {
                // A run that contains start is passed over even if it goes on beyond it: from 10
                // in a run 8..15 the next candidate starts at 16 or later.
                for (auto it2 = model.runs.lower_bound(start + 1); it2 != model.runs.end() && it2->first <= max;
                     ++it2) {
                    if (wanted(it2->second)) {
                        expect = it2->second.entry;
                        expect_idx = it2->first;
                        break;
                    }
                }
            }
            ASSERT_EQ(got, expect) << "find_after " << start << " to " << max << " filter " << filter;
            if (got)
                ASSERT_EQ(idx, expect_idx);

            // xa_extract: the wanted entries overlapping [start, max], in order.
            void *dst[16];
            // At most 16, the size of dst. An entry is listed once however many indices of the
            // range it covers, which is why the model adds one element per run.
            unsigned n = 1 + rng() % 16;
            unsigned count = xa_extract(&xa, dst, start, max, n, filter);
            std::vector<void *> expect_list;
            auto it3 = model.containing(start);
            if (it3 == model.runs.end())
                it3 = model.runs.lower_bound(start);
            for (; it3 != model.runs.end() && it3->first <= max && expect_list.size() < n; ++it3)
                if (wanted(it3->second))
                    expect_list.push_back(it3->second.entry);
            ASSERT_EQ(std::vector<void *>(dst, dst + count), expect_list)
                << "extract " << start << " to " << max << " filter " << filter;
        }

        // A reverse walk over up to 150 indices.
        unsigned long from = pick_index();
        XA_STATE(xas, &xa, from);
        // Held to the end of the function, since the walk keeps using xas.node between steps.
        rcu_read_guard rcu;
        void *e = xas_load(&xas);
        for (int k = 0;; k++) {
            // __xas_prev moves one index at a time and can stop on a sibling slot, whose value
            // names another slot of the same node. Following it, repeatedly if need be, gives the
            // real entry: for an order 2 entry at 4..7, slots 5 to 7 lead to slot 4.
            if (xa_is_sibling(e)) {
                unsigned t = xa_to_sibling(e);
                while (xa_is_sibling(xas.node->slots[t]))
                    t = xa_to_sibling(xas.node->slots[t]);
                e = xas.node->slots[t];
            }
            ASSERT_EQ(e, model.raw(from - k)) << "reverse walk at " << from - k << " from " << from << dump();
            // Index 0 has no predecessor, so the walk ends there before another step could wrap.
            if (k == 150 || from - k == 0)
                break;
            e = __xas_prev(&xas);
            ASSERT_EQ(xas.index, from - k - 1);
        }
    }
};

TEST_F(plain_fixture, random_operations_agree_with_the_model)
{
    for (step = 0; step < (getenv("XA_STEPS") ? atoi(getenv("XA_STEPS")) : 3000); step++) {
        one_step();
        // Checked after both calls, because an assertion inside them returns only to here. Going
        // on would compare a model and an array that have already parted.
        ASSERT_FALSE(HasFatalFailure()) << "seed " << seed << ", step " << step << ": " << last_op;
        verify();
        ASSERT_FALSE(HasFatalFailure()) << "seed " << seed << ", step " << step << ": " << last_op << dump();
    }
    xa_destroy(&xa);
    xatest::grace_period();
    // Nodes are freed only after a grace period, so this has to follow it. Slots and marks must be
    // clear as well, as a node is expected to come out of the cache empty.
    for (radix_tree_node *n : seen) {
        ASSERT_EQ(n->array, XA_RCU_FREE) << "a node the array had was not freed";
        for (void *s : n->slots)
            ASSERT_EQ(s, nullptr) << "a freed node went back to the cache uncleared";
        for (auto &m : n->marks)
            ASSERT_EQ(m[0] | m[1], 0u);
    }
}

// The allocating array's model: index -> entry (a zero entry for a reserved index).
struct alloc_fixture : testing::TestWithParam<gfp_t> {
    xarray xa;
    std::map<unsigned long, void *> model;
    // Only marks 1 and 2 are used: an allocating array keeps mark 0 for itself to track free
    // indices.
    std::set<unsigned long> marks[XA_MAX_MARKS];
    // Set when ID 0xffffffff was handed out cyclically; the next cyclic success then reports 1 and
    // clears it.
    bool wrapped = false;
    u32 next = 0;
    std::mt19937 rng{getenv("XA_SEED") ? unsigned(atoi(getenv("XA_SEED"))) : 0xa110c};
    std::set<radix_tree_node *> seen;

    void SetUp() override
    {
        xatest::boot();
        xa_init_flags(&xa, GetParam());
    }
    bool zero_busy() const { return GetParam() & XA_FLAGS_ZERO_BUSY; }

    // The lowest free index of [min, max], or -1.
    long long lowest_free(u32 min, u32 max)
    {
        // Wider than u32 so that the loop can step past a max of 0xffffffff and end.
        unsigned long long i = min;
        if (i == 0 && zero_busy())
            i = 1;
        auto it = model.lower_bound((unsigned long)i);
        // Index and iterator advance together, so the first mismatch is a gap: with 3, 4 and 6 in
        // use and min 3, the iterator stands at 6 when i is 5, and 5 is returned.
        for (; i <= max; ++i, ++it)
            if (it == model.end() || it->first != i)
                return (long long)i;
        return -1;
    }
    int model_alloc(u32 *id, void *entry, u32 min, u32 max)
    {
        long long f = lowest_free(min, max);
        if (f < 0)
            return -EBUSY;
        *id = u32(f);
        // A NULL entry still occupies its index, as a zero entry. On failure *id is left
        // untouched.
        model[*id] = entry ? entry : XA_ZERO_ENTRY;
        return 0;
    }

    // Index 0 of a zero-busy array is never a caller's to store to.
    unsigned long pick_index()
    {
        unsigned long i;
        if (model.empty() || rng() % 3 == 0) {
            i = rng() % 3 ? rng() % 200 : 0xffffffff - rng() % 100;
        } else {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            i = it->first + rng() % 3;
        }
        // Covers both a random 0 and the wrap from 0xffffffff + 1.
        return i == 0 && zero_busy() ? 1 : i;
    }

    void one_step()
    {
        unsigned op = rng() % 100;
        unsigned long i = pick_index();
        void *e = rng() % 5 ? ptr(1 + rng() % 1000) : nullptr;
        if (op < 30) {
            u32 min = rng() % 3 ? rng() % 150 : 0xffffff00, max = min + rng() % 200;
            if (max < min)
                max = 0xffffffff;
            u32 id = 0xdead, mid = 0xdead;
            int expect = model_alloc(&mid, e, min, max);
            xa_lock(&xa);
            int err = __xa_alloc(&xa, &id, e, XA_LIMIT(min, max), GFP_KERNEL);
            xa_unlock(&xa);
            ASSERT_EQ(err, expect) << "alloc in " << min << ".." << max;
            if (!err)
                ASSERT_EQ(id, mid);
        } else if (op < 45) {
            u32 min = rng() % 4 ? 0 : 0xfffffff0, max = rng() % 4 ? min + rng() % 300 : 0xffffffff;
            if (max < min)
                max = 0xffffffff;
            // Moves the cursor close to the top from time to time, as ordinary steps would hardly
            // ever get there and the wrapping would go untested.
            if (rng() % 8 == 0)
                next = 0xffffffff - rng() % 4;
            // The cyclic rule: from max(min, next); on a full top retry from min, which counts as
            // wrapping; a success at 0xffffffff makes the following success report wrapping.
            u32 mid = 0, lo = std::max(min, next);
            // Stays equal to next if no ID is found, as a failed call must not move the cursor.
            u32 mnext = next;
            int expect = model_alloc(&mid, e, lo, max);
            if (expect == 0 && wrapped) {
                wrapped = false;
                expect = 1;
            }
            // Example: with min 0, max 10 and next 11 the first search has an empty range; the
            // retry from 0 finds the lowest free ID and the result is 1, not 0.
            if (expect == -EBUSY && lo > min) {
                expect = model_alloc(&mid, e, min, max);
                if (expect == 0)
                    expect = 1;
            }
            if (expect >= 0) {
                // After ID 0xffffffff this becomes 0, which is how the model notices the wrap.
                mnext = mid + 1;
                if (mnext == 0)
                    wrapped = true;
            }
            u32 id = 0;
            xa_lock(&xa);
            int err = __xa_alloc_cyclic(&xa, &id, e, XA_LIMIT(min, max), &next, GFP_KERNEL);
            xa_unlock(&xa);
            ASSERT_EQ(err, expect) << "cyclic in " << min << ".." << max;
            if (err >= 0)
                ASSERT_EQ(id, mid);
            ASSERT_EQ(next, mnext);
        } else if (op < 60) {
            auto it = model.find(i);
            void *old = it == model.end() || xa_is_zero(it->second) ? nullptr : it->second;
            // Unlike in the plain array, storing NULL does not free the index but leaves it
            // reserved. Only xa_erase gives it back, and only then are its marks dropped.
            model[i] = e ? e : XA_ZERO_ENTRY;
            ASSERT_EQ(xa_store(&xa, i, e, GFP_KERNEL), old);
        } else if (op < 75) {
            auto it = model.find(i);
            void *old = it == model.end() || xa_is_zero(it->second) ? nullptr : it->second;
            if (it != model.end())
                model.erase(it);
            for (auto &m : marks)
                m.erase(i);
            ASSERT_EQ(xa_erase(&xa, i), old);
        } else if (op < 82) {
            bool empty = !model.count(i);
            if (empty)
                model[i] = e ? e : XA_ZERO_ENTRY;
            xa_lock(&xa);
            int err = __xa_insert(&xa, i, e, GFP_KERNEL);
            xa_unlock(&xa);
            ASSERT_EQ(err, empty ? 0 : -EBUSY);
        } else if (op < 97) {
            unsigned mark = 1 + rng() % 2;
            bool set = rng() % 2;
            // A reserved index can be marked as well, so presence in the model decides, not
            // whether the entry loads as NULL.
            if (model.count(i)) {
                if (set)
                    marks[mark].insert(i);
                else
                    marks[mark].erase(i);
            }
            if (set)
                xa_set_mark(&xa, i, mark);
            else
                xa_clear_mark(&xa, i, mark);
        } else if (op < 98) {
            // Only entries and marks are dropped. wrapped and next carry over, so a wrap noted
            // before the destroy is still reported by the next cyclic success.
            model.clear();
            for (auto &m : marks)
                m.clear();
            xa_destroy(&xa);
        } else {
            xatest::grace_period();
        }
    }

    void verify()
    {
        xatest::check_result c = xatest::check_xarray(&xa);
        ASSERT_EQ(c.error, "");
        seen.insert(c.nodes.begin(), c.nodes.end());
        for (unsigned m = 1; m < XA_MAX_MARKS; m++)
            ASSERT_EQ(c.marked[m], marks[m]) << "mark " << m;
        for (auto &[idx, e] : model) {
            ASSERT_EQ(xa_load(&xa, idx), xa_is_zero(e) ? nullptr : e) << "load " << idx;
            // count is tested first because operator[] would insert a missing key into the map
            // being iterated. For 0xffffffff the neighbour is index 0.
            ASSERT_EQ(xa_load(&xa, idx + 1), model.count(idx + 1) && !xa_is_zero(model[idx + 1]) ? model[idx + 1] : nullptr);
        }
        unsigned long idx = 0;
        void *first = xa_find(&xa, &idx, 0xffffffff, XA_PRESENT);
        // Reserved indices come first in the map if they are lowest, but xa_find must pass them
        // by.
        auto it = std::find_if(model.begin(), model.end(), [](auto &p) { return !xa_is_zero(p.second); });
        ASSERT_EQ(first, it == model.end() ? nullptr : it->second);
    }
};

TEST_P(alloc_fixture, random_allocations_agree_with_the_model)
{
    for (int step = 0; step < (getenv("XA_STEPS") ? atoi(getenv("XA_STEPS")) : 3000); step++) {
        one_step();
        ASSERT_FALSE(HasFatalFailure()) << "seed 0xa110c, step " << step;
        verify();
        ASSERT_FALSE(HasFatalFailure()) << "seed 0xa110c, step " << step;
    }
    xa_destroy(&xa);
    xatest::grace_period();
    // seen also holds nodes from before any xa_destroy in mid-sequence, so a node lost there is
    // found here too.
    for (radix_tree_node *n : seen)
        ASSERT_EQ(n->array, XA_RCU_FREE) << "a node the array had was not freed";
}

// Runs the sequence twice: XA_FLAGS_ALLOC hands out IDs from 0, XA_FLAGS_ALLOC1 keeps 0 busy and
// starts at 1.
INSTANTIATE_TEST_SUITE_P(flags, alloc_fixture, testing::Values(XA_FLAGS_ALLOC, XA_FLAGS_ALLOC1));

} // namespace
