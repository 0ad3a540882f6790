// Lockless readers racing a writer.  The cursor's update callback runs between the writer's
// steps (each node change); there the test runs readers: fresh lookups of probe indices and
// one step of a long walk and a reload through cursors left on nodes, all inside an RCU section
// that stays open for the writer's whole operation.  A
// reader sees each index's old or new entry, restarts on retry entries, and never reads a
// node that went back to the cache: the test asks for a grace period inside the readers'
// section at every step, and the callback queue must run nothing while it is open (a node
// returned early would be cleared, and the walk would read NULL where an entry is).
#include <functional>

#include <gtest/gtest.h>

#include "support.h"

using namespace vorel;
using xatest::ptr;

namespace {

using value_fn = std::function<void *(unsigned long)>;

struct race {
    xarray xa;
    value_fn before, after;
    std::vector<unsigned long> probes;
    std::vector<xarray_cursor> held; // cursors left on the probes' nodes, reloaded each step
    std::vector<xarray_cursor> lazy; // the same, reloaded only once the writer is done
    xarray_cursor walk;
    int hooks = 0;
    int restarts = 0;
    int bad = 0;
    std::string first_bad;

    void judge(unsigned long index, void *e, const char *who)
    {
        if (e == before(index) || e == after(index))
            return;
        if (!bad++)
            first_bad = std::string(who) + " read " + std::to_string(reinterpret_cast<unsigned long>(e)) + " at " +
                        std::to_string(index);
    }

    void reload(std::vector<xarray_cursor> &cursors, const char *who)
    {
        for (auto &h : cursors) {
            void *e = xas_load(&h);
            if (xa_is_retry(e)) {
                restarts++;
                xas_reset(&h);
                e = xas_load(&h);
            }
            judge(h.index, e, who);
        }
    }

    void read_step(bool last = false)
    {
        for (unsigned long i : probes)
            judge(i, xa_load(&xa, i), "xa_load");
        reload(held, "a held cursor");
        if (last)
            reload(lazy, "a cursor held through the whole operation");
        for (int n = 0; n < 3; n++) {
            void *e = xas_find(&walk, ~0ul);
            if (!e) {
                xas_set(&walk, 0);
                continue;
            }
            if (xa_is_retry(e)) {
                restarts++;
                xas_reset(&walk);
                continue;
            }
            judge(walk.index, e, "walk");
        }
    }
};

race *current_race;

void between_steps(radix_tree_node *)
{
    current_race->hooks++;
    current_race->read_step();
}

struct race_fixture : testing::Test {
    race r;
    void SetUp() override
    {
        xatest::boot();
        xa_init(&r.xa);
        current_race = &r;
    }
    void TearDown() override
    {
        xa_destroy(&r.xa);
        xatest::grace_period();
    }

    void fill(unsigned long first, unsigned long last, unsigned base)
    {
        for (unsigned long i = first; i <= last; i++)
            xa_store(&r.xa, i, ptr(base + i), GFP_KERNEL);
    }

    // Runs op (the writer, given a cursor whose update callback is the readers' hook) inside
    // the walk's read-side section, then checks the readers' verdicts and the tree.
    void run(const std::function<void(xarray_cursor *)> &op)
    {
        xatest::grace_period();
        r.walk = xa_cursor(&r.xa, 0, 0);
        rcu_read_lock();
        r.held.clear();
        r.lazy.clear();
        for (unsigned long i : r.probes) {
            r.held.push_back(xa_cursor(&r.xa, i, 0));
            xas_load(&r.held.back());
            r.lazy.push_back(r.held.back());
        }
        XA_STATE(xas, &r.xa, 0);
        xas_set_update(&xas, between_steps);
        op(&xas);
        r.read_step(true);
        rcu_read_unlock();
        EXPECT_EQ(r.bad, 0) << r.first_bad;
        EXPECT_GT(r.hooks, 0) << "the writer never changed a node";
        for (unsigned long i : r.probes)
            EXPECT_EQ(xa_load(&r.xa, i), r.after(i)) << "after the operation, at " << i;
        xatest::grace_period();
        EXPECT_EQ(xatest::check_xarray(&r.xa, false).error, "");
    }
};

TEST_F(race_fixture, growth_by_three_levels_is_seen_old_or_new)
{
    fill(0, 99, 0);
    r.before = [](unsigned long i) { return i < 100 ? ptr(i) : nullptr; };
    r.after = [](unsigned long i) { return i < 100 ? ptr(i) : i == 1ul << 24 ? ptr(77) : nullptr; };
    r.probes = {0, 5, 63, 64, 99, 100, 1ul << 24};
    run([](xarray_cursor *xas) {
        xas_set(xas, 1ul << 24);
        do {
            xa_lock(xas->array);
            xas_store(xas, ptr(77));
            xa_unlock(xas->array);
        } while (xas_nomem(xas, GFP_KERNEL));
    });
}

TEST_F(race_fixture, deleting_nodes_and_shrinking_the_top_is_seen_old_or_new)
{
    fill(0, 99, 0);
    xa_store(&r.xa, 1ul << 24, ptr(77), GFP_KERNEL);
    r.before = [](unsigned long i) { return i < 100 ? ptr(i) : i == 1ul << 24 ? ptr(77) : nullptr; };
    r.after = [](unsigned long i) { return i < 100 ? ptr(i) : nullptr; };
    r.probes = {0, 5, 63, 64, 99, 1ul << 24};
    run([](xarray_cursor *xas) {
        xas_set(xas, 1ul << 24);
        xa_lock(xas->array);
        xas_store(xas, nullptr);
        xa_unlock(xas->array);
    });
}

TEST_F(race_fixture, a_multi_index_store_over_leaves_frees_them_under_readers)
{
    fill(0, 4095, 0);
    fill(4096, 4200, 0);
    r.before = [](unsigned long i) { return i <= 4200 ? ptr(i) : nullptr; };
    r.after = [](unsigned long i) { return i < 4096 ? ptr(9000) : i <= 4200 ? ptr(i) : nullptr; };
    r.probes = {0, 1, 64, 100, 2000, 4095, 4096, 4200};
    // Park the walk inside the leaves about to go.
    run([&](xarray_cursor *xas) {
        for (int i = 0; i < 40; i++)
            r.read_step();
        xas_set_order(xas, 0, 12);
        do {
            xa_lock(xas->array);
            xas_store(xas, ptr(9000));
            xa_unlock(xas->array);
        } while (xas_nomem(xas, GFP_KERNEL));
    });
    EXPECT_GT(r.restarts, 0) << "no walk met a retry entry";
}

TEST_F(race_fixture, erasing_a_subtree_leaves_retry_entries_for_readers_inside_it)
{
    fill(0, 4095, 0);
    xa_store(&r.xa, 9000, ptr(5), GFP_KERNEL);
    r.before = [](unsigned long i) { return i < 4096 ? ptr(i) : i == 9000 ? ptr(5) : nullptr; };
    r.after = [](unsigned long i) { return i == 9000 ? ptr(5) : nullptr; };
    r.probes = {0, 63, 64, 4095, 9000};
    run([&](xarray_cursor *xas) {
        for (int i = 0; i < 40; i++)
            r.read_step();
        xas_set_order(xas, 0, 12);
        xa_lock(xas->array);
        xas_store(xas, nullptr);
        xa_unlock(xas->array);
    });
    EXPECT_GT(r.restarts, 0) << "no walk met a retry entry";
}

TEST_F(race_fixture, a_split_is_seen_as_the_same_entry)
{
    xatest::store_order(&r.xa, 0, 6, ptr(7));
    xatest::store_order(&r.xa, 64, 6, ptr(8));
    r.before = r.after = [](unsigned long i) { return i < 64 ? ptr(7) : i < 128 ? ptr(8) : nullptr; };
    r.probes = {0, 1, 31, 63, 64, 127, 128};
    run([](xarray_cursor *xas) {
        xas_set_order(xas, 0, 0);
        xas_split_alloc(xas, ptr(7), 6, GFP_KERNEL);
        ASSERT_EQ(xas_error(xas), 0);
        xa_lock(xas->array);
        xas_split(xas, ptr(7), 6);
        xa_unlock(xas->array);
    });
    EXPECT_EQ(xa_get_order(&r.xa, 5), 0);
    EXPECT_EQ(xa_get_order(&r.xa, 70), 6);
}

} // namespace
