// Shrinking the caches of kernel objects: the work asked of a shrinker at each priority and
// cost, its batches, what is carried over to the next call (per node for node-aware ones), the
// stop value and a scan that gets through nothing, the refusal of a shrinker not allocated by
// shrinker_alloc, a release during a scan, and the two shrinkers registered at start-up.
#include <gtest/gtest.h>

#include <vector>

#include "fs_env.h"

#include <tests/shared/printk_capture.h>
#include <vorel/vmalloc.h>
#include <vorel/vmstat.h>

#include "../../mm/kvfree_rcu.h"
#include "../../mm/vmalloc_internal.h"

using namespace vorel;
using namespace fs_test;

namespace {

// A cache of `freeable` objects that frees what it is asked for, unless told otherwise.
struct cache {
    unsigned long freeable = 0;
    enum { FREE_ALL, STOP, SCAN_NOTHING } mode = FREE_ALL;
    std::vector<unsigned long> asked; // nr_to_scan of each scan call
    int nid_seen = -1;
    std::function<void()> during_scan;
};

unsigned long cache_count(shrinker *s, shrink_control *sc)
{
    auto *c = static_cast<cache *>(s->private_data);
    c->nid_seen = sc->nid;
    return c->freeable;
}

unsigned long cache_scan(shrinker *s, shrink_control *sc)
{
    auto *c = static_cast<cache *>(s->private_data);
    c->asked.push_back(sc->nr_to_scan);
    EXPECT_EQ(sc->nr_scanned, sc->nr_to_scan);
    if (c->during_scan)
        c->during_scan();
    switch (c->mode) {
    case cache::STOP:
        return SHRINK_STOP;
    case cache::SCAN_NOTHING:
        sc->nr_scanned = 0;
        return 0;
    default:
        break;
    }
    unsigned long n = sc->nr_to_scan < c->freeable ? sc->nr_to_scan : c->freeable;
    c->freeable -= n;
    return n;
}

shrinker *make(cache &c, unsigned flags = 0, int seeks = DEFAULT_SEEKS, long batch = 0)
{
    shrinker *s = shrinker_alloc(flags, "test-cache");
    EXPECT_NE(s, nullptr);
    s->count_objects = cache_count;
    s->scan_objects = cache_scan;
    s->private_data = &c;
    s->seeks = seeks;
    s->batch = batch;
    shrinker_register(s);
    return s;
}

struct shrinker_fixture : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

} // namespace

TEST_F(shrinker_fixture, work_asked_scanned_and_carried_over_follows_size_priority_and_cost)
{
    struct row {
        const char *what;
        unsigned long freeable;
        int seeks;
        long batch;
        long deferred_before;
        int priority;
        decltype(cache::mode) mode;
        std::vector<unsigned long> asked;
        long deferred_after;
        unsigned long freed;
    } rows[] = {
        // 100 >> 12 = 0: no work at all.
        {"priority 12: nothing asked", 100, 2, 0, 0, 12, cache::FREE_ALL, {}, 0, 0},
        // delta = 100 * 4 / 2 = 200, capped at 2 * 100; one batch of 128; 72 left below both
        // the batch and the cache size, carried over.
        {"priority 0: one batch of 128, 72 carried over", 100, 2, 0, 0, 0, cache::FREE_ALL, {128}, 72, 100},
        // Cost 0: half the cache at any priority; in batches of 10 it is all scanned, with one of
        // 128 the 50 are below both the batch and the cache, and carried over.
        {"seeks 0 at priority 12: half", 100, 0, 10, 0, 12, cache::FREE_ALL, {10, 10, 10, 10, 10}, 0, 50},
        {"seeks 0 at priority 3: half", 100, 0, 10, 0, 3, cache::FREE_ALL, {10, 10, 10, 10, 10}, 0, 50},
        {"seeks 0, default batch: half carried", 100, 0, 0, 0, 12, cache::FREE_ALL, {}, 50, 0},
        // Deferred 400 >> 0 + 200 = 600, capped 200; batches of 64: 64, 64, 64 then 8 < 64
        // and < 100, carried: 400 + 200 - 192 = 408, capped 200.
        {"deferred work, batches of 64", 100, 2, 64, 400, 0, cache::FREE_ALL, {64, 64, 64}, 200, 100},
        // Deferred 40 >> 2 = 10, delta = 25 * 4 / 2 = 50: total 60 < 128 and < 100: none; all
        // of 40 + 50 carried.
        {"small work is carried, not scanned", 100, 2, 0, 40, 2, cache::FREE_ALL, {}, 90, 0},
        {"the stop value ends the run and carries it all", 100, 2, 0, 0, 0, cache::STOP, {128}, 200, 0},
        {"a scan of nothing ends the run and carries it all", 100, 2, 0, 0, 0, cache::SCAN_NOTHING, {128}, 200, 0},
    };
    run([&] {
        for (const row &r : rows) {
            cache c;
            c.freeable = r.freeable;
            c.mode = r.mode;
            shrinker *s = make(c, 0, r.seeks, r.batch);
            atomic_long_set(&s->nr_deferred[0], r.deferred_before);
            unsigned long freed_all = shrink_slab(GFP_KERNEL, 0, nullptr, r.priority);
            EXPECT_EQ(c.asked, r.asked) << r.what;
            EXPECT_EQ(atomic_long_read(&s->nr_deferred[0]), r.deferred_after) << r.what;
            EXPECT_GE(freed_all, r.freed) << r.what;
            EXPECT_EQ(r.freeable - c.freeable, r.freed) << r.what;
            shrinker_free(s);
        }
    });
}

TEST_F(shrinker_fixture, node_aware_shrinkers_are_asked_for_the_node_and_scans_are_counted)
{
    run([] {
        cache c;
        c.freeable = 100;
        c.mode = cache::SCAN_NOTHING;
        shrinker *s = make(c, SHRINKER_NUMA_AWARE);
        unsigned long before = vm_event_states.event[SLABS_SCANNED];
        shrink_slab(GFP_KERNEL, 0, nullptr, 0);
        EXPECT_EQ(c.nid_seen, 0);
        EXPECT_EQ(atomic_long_read(&s->nr_deferred[0]), 200) << "deferred on the request's node";
        EXPECT_EQ(vm_event_states.event[SLABS_SCANNED], before) << "nothing scanned";
        shrinker_free(s);

        cache d;
        d.freeable = 300;
        s = make(d);
        before = vm_event_states.event[SLABS_SCANNED];
        shrink_slab(GFP_KERNEL, 0, nullptr, 0);
        // 300 * 4 / 2 = 600 (the cap): four batches of 128; the 88 left are below both the
        // batch and the 300 counted.
        EXPECT_EQ(d.asked, (std::vector<unsigned long>{128, 128, 128, 128}));
        EXPECT_GE(vm_event_states.event[SLABS_SCANNED] - before, 512u);
        shrinker_free(s);
    });
}

TEST_F(shrinker_fixture, a_shrinker_not_from_shrinker_alloc_is_refused)
{
    run([] {
        static shrinker plain = {};
        INIT_LIST_HEAD(&plain.list);
        test_log::lines().clear();
        shrinker_register(&plain);
        EXPECT_NE(test_log::text().find("Must use shrinker_alloc() to dynamically allocate the shrinker"),
                  std::string::npos);
        EXPECT_FALSE(plain.flags & SHRINKER_REGISTERED);
        bool listed = false;
        for (shrinker *i : list_entries(&shrinker_list, &shrinker::list))
            listed |= i == &plain;
        EXPECT_FALSE(listed);
    });
}

TEST_F(shrinker_fixture, a_shrinker_freed_during_its_scan_is_freed_after_the_scan)
{
    run([] {
        workers w;
        worker &a = w.spawn();
        cache c;
        c.freeable = 200;
        shrinker *s = make(c);
        bool freed = false;
        bool waited = false;
        c.during_scan = [&] {
            if (!c.asked.empty() && c.asked.size() > 1)
                return;
            workers::start(a, [&] {
                shrinker_free(s);
                freed = true;
            });
            settle();
            waited = a.busy && !freed;
        };
        shrink_slab(GFP_KERNEL, 0, nullptr, 0);
        EXPECT_TRUE(waited) << "the release waits for the running scan";
        settle();
        EXPECT_TRUE(freed);
        bool listed = false;
        for (shrinker *i : list_entries(&shrinker_list, &shrinker::list))
            listed |= i == s;
        EXPECT_FALSE(listed);
    });
}

TEST_F(shrinker_fixture, the_start_up_shrinkers_are_registered_and_run_by_shrink_slab)
{
    run([] {
        unsigned found = 0;
        for (shrinker *i : list_entries(&shrinker_list, &shrinker::list))
            found += i == vmap_node_shrinker || i == kfree_rcu_shrinker;
        EXPECT_EQ(found, 2u);
        auto counted = [](shrinker *s) {
            shrink_control sc = {GFP_KERNEL, 0, 0, 0, nullptr};
            unsigned long n = s->count_objects(s, &sc);
            return n == SHRINK_EMPTY ? 0 : n;
        };
        // Deferred frees leave block pages cached; a pass at priority 0 gives them back.
        kvfree_rcu_mightsleep(kmalloc(20000, GFP_KERNEL));
        kvfree_rcu_mightsleep(vmalloc(4096));
        kvfree_rcu_barrier();
        ASSERT_GE(kvfree_rcu_cpu.nr_cached_blocks, 2);
        EXPECT_GE(counted(kfree_rcu_shrinker), 2u);
        unsigned long scanned = vm_event_states.event[SLABS_SCANNED];
        EXPECT_GE(shrink_slab(GFP_KERNEL, 0, nullptr, 0), 2u);
        EXPECT_EQ(kvfree_rcu_cpu.nr_cached_blocks, 0);
        EXPECT_EQ(counted(kfree_rcu_shrinker), 0u);
        EXPECT_GT(vm_event_states.event[SLABS_SCANNED], scanned);
        // The vmap pools: whatever they hold is decayed by a pass.
        drop_slab();
        EXPECT_EQ(counted(vmap_node_shrinker), 0u);
    });
}
