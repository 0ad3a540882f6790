// Resizable hash tables: the first table's size and the limits, a random mix of inserts,
// removes and lookups against std::unordered_map across grows, shrinks and rehashes, chains
// too long for the elasticity, the element limit, nested tables when no flat one can be had
// without sleeping, duplicates of an rhltable, walkers across resizes, readers in interrupts
// in the middle of a move, destruction, and a rehash worker that sleeps on the table mutex.
//
// The rehash work is queued from interrupt work, which the decrementer interrupt runs; rehash()
// lets that interrupt in and then runs the work items as a sleepable point does.
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

#include <hosted/irq.h>
#include <tests/locking/lock_env.h>
#include <tests/shared/irq_source.h>
#include <vorel/errno.h>
#include <vorel/rhashtable.h>
#include <vorel/slab.h>

#include "support.h"

using namespace vorel;

namespace {

struct obj {
    u32 key;
    u32 value;
    rhash_head node;
};

struct lobj {
    u32 key;
    u32 value;
    rhlist_head node;
};

constexpr rhashtable_params plain_params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(obj, key),
    .head_offset = offsetof(obj, node),
    .automatic_shrinking = true,
};
constexpr rhashtable_params list_params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(lobj, key),
    .head_offset = offsetof(lobj, node),
};

void interrupt_work()
{
    local_irq_disable();
    irq_work_run();
    local_irq_enable();
}

// Takes the queued rehash item back and runs its function in the calling task; false when it
// was not queued.
bool run_rehash_item(rhashtable *ht)
{
    if (!cancel_work(&ht->run_work))
        return false;
    ht->run_work.func(&ht->run_work);
    return true;
}

// Runs the rehash worker until it stops asking to run again.
void rehash(rhashtable *ht)
{
    interrupt_work();
    for (int i = 0; i < 20; i++) {
        if (!run_rehash_item(ht))
            break;
    }
}

std::vector<bucket_table *> tables(rhashtable *ht)
{
    std::vector<bucket_table *> r;
    for (bucket_table *t = ht->tbl; t; t = t->future_tbl)
        r.push_back(t);
    return r;
}

// The keys of the table's objects, checked on the way: every entry hashes (jhash of the one
// key word with the table's seed) to the bucket it is in, chains end with their own bucket's
// marker, no bucket is left locked, and nelems counts the chain entries.
std::string check(rhashtable *ht, std::multiset<u32> *keys)
{
    unsigned entries = 0;
    for (bucket_table *t : tables(ht)) {
        for (unsigned b = 0; b < t->size; b++) {
            rhash_lock_head **bkt = rht_bucket(t, b);
            if (reinterpret_cast<uintptr_t>(*bkt) & 1)
                return "bucket " + std::to_string(b) + " left locked";
            rhash_head *he = rht_ptr(bkt);
            for (; !rht_is_a_nulls(he); he = he->next) {
                auto *o = static_cast<obj *>(rht_obj(ht, he));
                if ((jhash_1word(o->key, t->hash_rnd) & (t->size - 1)) != b)
                    return "key " + std::to_string(o->key) + " in the wrong bucket";
                entries++;
                if (ht->rhlist)
                    for (rhlist_head *l = container_of(he, rhlist_head, rhead); l; l = l->next)
                        keys->insert(static_cast<lobj *>(rht_obj(ht, &l->rhead))->key);
                else
                    keys->insert(o->key);
            }
            if (he != RHT_NULLS_MARKER(bkt))
                return "bucket " + std::to_string(b) + " ends with a foreign marker";
        }
    }
    if (entries != u32(atomic_read(&ht->nelems)))
        return "nelems " + std::to_string(atomic_read(&ht->nelems)) + ", entries " + std::to_string(entries);
    return "";
}

struct rht_fixture : dstest::booted {
    rhashtable ht;
    std::vector<obj> objs = std::vector<obj>(20000);
    void SetUp() override
    {
        dstest::booted::SetUp();
        for (size_t i = 0; i < objs.size(); i++)
            objs[i] = {u32(i), u32(i) * 7, {}};
    }
    void TearDown() override
    {
        test_irq::set_external(nullptr);
        hosted_set_external_level(false);
        dstest::booted::TearDown();
    }
    int insert(u32 i, const rhashtable_params &p = plain_params) { return rhashtable_lookup_insert_fast(&ht, &objs[i].node, p); }
    obj *find(u32 key, const rhashtable_params &p = plain_params)
    {
        return static_cast<obj *>(rhashtable_lookup_fast(&ht, &key, p));
    }
    // Destroys the table and checks that every table went back after the grace period.
    void destroy()
    {
        rhashtable_destroy(&ht);
        grace_period();
        EXPECT_LE(live_after_shrink(), 0);
    }
};

using rhashtables = rht_fixture;

} // namespace

TEST_F(rhashtables, the_first_table_and_the_limits_come_from_the_parameters)
{
    struct {
        u16 hint, min;
        unsigned max;
        unsigned size, min_size, max_size, max_elems;
    } cases[] = {
        {100, 0, 0, 256, 4, 0, 1u << 31},  // 100 x 4 / 3 = 133, rounded up
        {0, 0, 0, 64, 4, 0, 1u << 31},     // no hint
        {0, 3, 0, 64, 4, 0, 1u << 31},     // min_size 3 rounds up to 4
        {1, 3, 0, 4, 4, 0, 1u << 31},      // a tiny hint: the minimum
        {2000, 0, 0, 4096, 4, 0, 1u << 31},
        {0, 100, 0, 128, 128, 0, 1u << 31}, // the minimum above the default
        {0, 0, 1000, 64, 4, 512, 1024},     // max_size rounds down; twice as many entries
        {0, 0, 1u << 30, 64, 4, 1u << 30, 1u << 31},
    };
    for (auto &c : cases) {
        rhashtable_params p = plain_params;
        p.nelem_hint = c.hint;
        p.min_size = c.min;
        p.max_size = c.max;
        ASSERT_EQ(rhashtable_init(&ht, &p), 0);
        EXPECT_EQ(ht.tbl->size, c.size) << c.hint << " " << c.min << " " << c.max;
        EXPECT_EQ(ht.p.min_size, c.min_size);
        EXPECT_EQ(ht.p.max_size, c.max_size);
        EXPECT_EQ(ht.max_elems, c.max_elems);
        EXPECT_EQ(ht.tbl->nest, 0u);
        EXPECT_EQ(ht.key_len, 1u) << "a 4-byte key is hashed as one word";
        EXPECT_EQ(ht.p.hashfn, rhashtable_jhash2);
        rhashtable_destroy(&ht);
    }
    rhashtable_params p = plain_params;
    p.key_len = 6;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(ht.key_len, 6u);
    EXPECT_EQ(ht.p.hashfn, jhash);
    rhashtable_destroy(&ht);
    p.key_len = 0;
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL) << "neither a key nor an object hash";
    p.obj_hashfn = [](const void *, u32, u32) { return 0u; };
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL) << "an object hash without a compare";
    grace_period();
    EXPECT_LE(live_after_shrink(), 0);
}

TEST_F(rhashtables, random_operations_match_an_unordered_map_across_grows_and_shrinks)
{
    std::mt19937 rng(77);
    ASSERT_EQ(rhashtable_init(&ht, &plain_params), 0);
    std::unordered_map<u32, obj *> model;
    std::set<unsigned> sizes = {ht.tbl->size};
    unsigned grew = 0, shrank = 0;
    // Phases fill towards a target and drain again, so the table grows and shrinks.
    const unsigned targets[] = {3000, 200, 9000, 50, 15000, 0};
    int step = 0;
    for (unsigned target : targets) {
        for (int n = 0; n < 40000; n++, step++) {
            u32 k = rng() % 20000;
            unsigned op = rng() % 100;
            bool grow = model.size() < target;
            if (op < (grow ? 60 : 30)) {
                int err = insert(k);
                if (model.count(k)) {
                    ASSERT_EQ(err, -EEXIST) << step;
                } else {
                    ASSERT_EQ(err, 0) << step;
                    model[k] = &objs[k];
                }
            } else if (op < 90) {
                int err = rhashtable_remove_fast(&ht, &objs[k].node, plain_params);
                ASSERT_EQ(err, model.erase(k) ? 0 : -ENOENT) << step;
            } else {
                obj *o = find(k);
                auto m = model.find(k);
                ASSERT_EQ(o, m == model.end() ? nullptr : m->second) << step;
            }
            if (rng() % 500 == 0) {
                unsigned before = ht.tbl->size;
                rehash(&ht);
                grew += ht.tbl->size > before;
                shrank += ht.tbl->size < before;
                sizes.insert(ht.tbl->size);
            }
            if (grow ? model.size() >= target : model.size() <= target)
                break;
        }
        if (target == 0) {
            for (auto &m : model)
                ASSERT_EQ(rhashtable_remove_fast(&ht, &m.second->node, plain_params), 0);
            model.clear();
        }
        rehash(&ht);
        std::multiset<u32> keys;
        ASSERT_EQ(check(&ht, &keys), "") << "after the phase towards " << target;
        std::multiset<u32> want;
        for (auto &m : model)
            want.insert(m.first);
        ASSERT_EQ(keys, want);
        ASSERT_EQ(u32(atomic_read(&ht.nelems)), model.size());
        sizes.insert(ht.tbl->size);
    }
    EXPECT_GT(grew, 0u);
    EXPECT_GT(shrank, 0u);
    EXPECT_GE(sizes.size(), 5u) << "several sizes on the way";
    EXPECT_EQ(ht.tbl->size, 4u) << "empty, shrunk to the minimum";
    destroy();
}

TEST_F(rhashtables, an_overfull_table_is_grown_by_the_insert_itself)
{
    ASSERT_EQ(rhashtable_init(&ht, &plain_params), 0);
    // No rehash work runs: past 100% (more entries than buckets) the insert attaches a table
    // twice as large itself, and later inserts go there.
    for (u32 i = 0; i < 65; i++)
        ASSERT_EQ(insert(i), 0);
    ASSERT_EQ(tables(&ht).size(), 1u);
    ASSERT_EQ(insert(65), 0);
    ASSERT_EQ(tables(&ht).size(), 2u);
    EXPECT_EQ(ht.tbl->future_tbl->size, 128u);
    for (u32 i = 66; i < 200; i++)
        ASSERT_EQ(insert(i), 0);
    EXPECT_GE(tables(&ht).size(), 3u) << "the future table grew past 100% too";
    for (u32 i = 0; i < 200; i++)
        ASSERT_EQ(find(i), &objs[i]) << i;
    EXPECT_EQ(insert(10), -EEXIST) << "a key in the old table is found before the new one";
    EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[150].node, plain_params), 0);
    EXPECT_EQ(find(150), nullptr);
    rehash(&ht);
    EXPECT_EQ(tables(&ht).size(), 1u);
    EXPECT_EQ(ht.tbl->size, 512u);
    std::multiset<u32> keys;
    EXPECT_EQ(check(&ht, &keys), "");
    EXPECT_EQ(keys.size(), 199u);
    destroy();
}

TEST_F(rhashtables, the_17th_entry_of_one_chain_rehashes_and_retries)
{
    for (bool unbounded : {false, true}) {
        rhashtable_params p = plain_params;
        p.hashfn = [](const void *, u32, u32) { return 5u; }; // every key in bucket 5
        p.unbounded_chains = unbounded;
        ASSERT_EQ(rhashtable_init(&ht, &p), 0);
        for (u32 i = 0; i < 16; i++)
            ASSERT_EQ(insert(i, p), 0);
        EXPECT_EQ(ht.tbl->future_tbl, nullptr);
        ASSERT_EQ(insert(16, p), 0);
        if (unbounded) {
            EXPECT_EQ(ht.tbl->future_tbl, nullptr) << "no retry with unbounded chains";
        } else {
            // A table of the same size (a new seed) was attached, and the entry went there.
            ASSERT_NE(ht.tbl->future_tbl, nullptr);
            EXPECT_EQ(ht.tbl->future_tbl->size, ht.tbl->size);
            EXPECT_EQ(rht_ptr(&ht.tbl->future_tbl->buckets[5]), &objs[16].node);
        }
        for (u32 i = 0; i < 17; i++)
            EXPECT_EQ(find(i, p), &objs[i]);
        rehash(&ht);
        EXPECT_EQ(tables(&ht).size(), 1u);
        EXPECT_EQ(u32(atomic_read(&ht.nelems)), 17u);
        for (u32 i = 0; i < 17; i++)
            EXPECT_EQ(find(i, p), &objs[i]);
        destroy();
    }
}

TEST_F(rhashtables, a_table_limited_to_512_buckets_takes_1024_entries)
{
    rhashtable_params p = plain_params;
    p.max_size = 1000;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    for (u32 i = 0; i < 1024; i++) {
        ASSERT_EQ(insert(i, p), 0) << i;
        if (i % 100 == 0)
            rehash(&ht);
    }
    rehash(&ht);
    EXPECT_EQ(ht.tbl->size, 512u);
    EXPECT_EQ(insert(1024, p), -E2BIG);
    EXPECT_EQ(find(1024, p), nullptr);
    EXPECT_EQ(u32(atomic_read(&ht.nelems)), 1024u);
    // Without a rehash the inserts found the table full at 512 and never grew it further.
    EXPECT_EQ(tables(&ht).size(), 1u);
    EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[3].node, p), 0);
    EXPECT_EQ(insert(1024, p), 0);
    destroy();
}

TEST_F(rhashtables, a_sparse_table_shrinks_to_fit_but_not_below_its_minimum)
{
    struct {
        u16 min;
        unsigned size;
    } cases[] = {{0, 256}, {512, 512}};
    for (auto &c : cases) {
        rhashtable_params p = plain_params;
        p.nelem_hint = 768; // 1024 buckets
        p.min_size = c.min;
        ASSERT_EQ(rhashtable_init(&ht, &p), 0);
        ASSERT_EQ(ht.tbl->size, 1024u);
        for (u32 i = 0; i < 100; i++)
            ASSERT_EQ(insert(i, p), 0);
        // 100 entries are below 30% of 1024: the shrink wants 150 rounded up.
        rhash_head *first = &objs[0].node;
        EXPECT_EQ(rhashtable_remove_fast(&ht, first, p), 0);
        EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, first, p), 0);
        schedule_work(&ht.run_work);
        rehash(&ht);
        EXPECT_EQ(ht.tbl->size, c.size) << c.min;
        std::multiset<u32> keys;
        EXPECT_EQ(check(&ht, &keys), "");
        EXPECT_EQ(keys.size(), 100u);
        destroy();
    }
}

TEST_F(rhashtables, without_a_flat_table_an_atomic_grow_makes_a_nested_one)
{
    rhashtable_params p = plain_params;
    p.nelem_hint = 768; // 1024 buckets
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    for (u32 i = 0; i < 1025; i++)
        ASSERT_EQ(insert(i, p), 0);
    // With 1025 entries in 1024 buckets the next insert asks for 2048 buckets without
    // sleeping, and the flat array (8 KiB and more) can be had neither contiguous nor from
    // vmalloc: no page can be allocated. The nested table's header and first leaf come from
    // slab objects already made (one page-sized object is made and freed here first).
    kfree(kzalloc(4096, GFP_KERNEL));
    hosted_alloc_faults.fail_pages = true;
    ASSERT_EQ(insert(1025, p), 0);
    hosted_alloc_faults.fail_pages = false;
    bucket_table *nested = ht.tbl->future_tbl;
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->size, 2048u);
    EXPECT_EQ(nested->nest, 1u) << "11 bits: 1 at the top, 10 in each page";
    EXPECT_EQ(rht_ptr(rht_bucket(nested, 0)), RHT_NULLS_MARKER(rht_bucket(nested, 0)));
    // Pages are made on first use; lookups into a missing one see the shared empty bucket.
    unsigned missing = 0;
    for (unsigned h = 0; h < 2048; h++)
        missing += __rht_bucket_nested(nested, h) == nullptr;
    EXPECT_EQ(missing, 1024u) << "one of the two leaf pages exists";
    unsigned absent = __rht_bucket_nested(nested, 0) ? 1 : 0;
    rhash_lock_head **shared = rht_bucket_nested(nested, absent);
    EXPECT_EQ(rht_bucket_nested(nested, absent + 2), shared);
    EXPECT_EQ(rht_ptr(shared), RHT_NULLS_MARKER(shared));
    u32 key = 1;
    while ((jhash_1word(key + 5000, nested->hash_rnd) & 1) != absent)
        key++;
    EXPECT_EQ(find(key + 5000, p), nullptr) << "a lookup through the shared bucket";
    for (u32 i = 1026; i < 1400; i++)
        ASSERT_EQ(insert(i, p), 0);
    EXPECT_EQ(nested->future_tbl, nullptr);
    for (u32 i = 0; i < 1400; i++)
        ASSERT_EQ(find(i, p), &objs[i]) << i;
    std::multiset<u32> keys;
    ASSERT_EQ(check(&ht, &keys), "");
    EXPECT_EQ(keys.size(), 1400u);
    // In process context the worker replaces the nested table with a flat one.
    rehash(&ht);
    ASSERT_EQ(tables(&ht).size(), 1u);
    EXPECT_EQ(ht.tbl->nest, 0u);
    EXPECT_EQ(ht.tbl->size, 2048u);
    keys.clear();
    EXPECT_EQ(check(&ht, &keys), "");
    EXPECT_EQ(keys.size(), 1400u);
    destroy();
}

TEST_F(rhashtables, rhltable_keeps_objects_with_equal_keys_in_one_list)
{
    rhltable hlt;
    rhashtable_params p = list_params;
    p.nelem_hint = 1500; // 2048 buckets, so that the table shrinks later
    p.automatic_shrinking = true;
    ASSERT_EQ(rhltable_init(&hlt, &p), 0);
    std::vector<lobj> lo(300);
    std::multimap<u32, u32> model; // key -> value
    for (u32 i = 0; i < 300; i++) {
        lo[i] = {i % 37, i, {}};
        ASSERT_EQ(rhltable_insert(&hlt, &lo[i].node, p), 0);
        model.emplace(i % 37, i);
    }
    EXPECT_EQ(atomic_read(&hlt.ht.nelems), 37) << "one chain entry per key";
    auto values = [&](u32 key) {
        std::vector<u32> v;
        rcu_read_guard rcu;
        for (rhlist_head *l = rhltable_lookup(&hlt, &key, p); l; l = l->next)
            v.push_back(container_of(l, lobj, node)->value);
        return v;
    };
    EXPECT_EQ(values(5), (std::vector<u32>{264, 227, 190, 153, 116, 79, 42, 5})) << "newest first";
    EXPECT_TRUE(values(37).empty());
    auto forget = [&](u32 v) {
        for (auto it = model.begin(); it != model.end(); ++it)
            if (it->second == v) {
                model.erase(it);
                return;
            }
    };
    // The list's head, one in the middle and its tail.
    for (u32 v : {264u, 116u, 5u}) {
        ASSERT_EQ(rhltable_remove(&hlt, &lo[v].node, p), 0);
        forget(v);
    }
    EXPECT_EQ(rhltable_remove(&hlt, &lo[264].node, p), -ENOENT);
    EXPECT_EQ(values(5), (std::vector<u32>{227, 190, 153, 79, 42}));
    EXPECT_EQ(atomic_read(&hlt.ht.nelems), 37);
    // A whole key list removed takes its chain entry with it.
    for (u32 v : values(6)) {
        ASSERT_EQ(rhltable_remove(&hlt, &lo[v].node, p), 0);
        forget(v);
    }
    EXPECT_TRUE(values(6).empty());
    EXPECT_EQ(atomic_read(&hlt.ht.nelems), 36);
    // The lists survive a shrink.
    rehash(&hlt.ht);
    EXPECT_EQ(hlt.ht.tbl->size, 64u);
    std::multiset<u32> keys, want;
    ASSERT_EQ(check(&hlt.ht, &keys), "");
    for (auto &m : model)
        want.insert(m.first);
    EXPECT_EQ(keys, want);
    EXPECT_EQ(values(5), (std::vector<u32>{227, 190, 153, 79, 42}));
    // Destruction frees every object of every list once.
    static std::multiset<u32> freed;
    freed.clear();
    rhltable_free_and_destroy(&hlt, [](void *o, void *) { freed.insert(static_cast<lobj *>(o)->value); }, nullptr);
    std::multiset<u32> want_freed;
    for (auto &m : model)
        want_freed.insert(m.second);
    EXPECT_EQ(freed, want_freed);
    grace_period();
    EXPECT_LE(live_after_shrink(), 0);
}

namespace {

// Walks the whole table, stopping and restarting the walk every `pause` objects, when `during`
// (if given) runs with the walk stopped.  Returns the objects' keys (repeats included) and
// counts the -EAGAIN results.
std::multiset<u32> walk(rhashtable *ht, int pause, const std::function<void(int)> &during, int *again)
{
    std::multiset<u32> seen;
    rhashtable_iter iter;
    rhashtable_walk_enter(ht, &iter);
    *again = 0;
    int n = 0, stops = 0;
    for (bool done = false; !done;) {
        if (rhashtable_walk_start_check(&iter) == -EAGAIN)
            ++*again;
        for (int i = 0; i < pause; i++) {
            void *o = rhashtable_walk_next(&iter);
            if (IS_ERR(o)) {
                EXPECT_EQ(PTR_ERR(o), -EAGAIN);
                ++*again;
                continue;
            }
            if (!o) {
                done = true;
                break;
            }
            seen.insert(static_cast<obj *>(o)->key);
            n++;
        }
        if (!done) {
            // The object peeked at is the one returned last.
            void *o = rhashtable_walk_peek(&iter);
            EXPECT_FALSE(IS_ERR_OR_NULL(o));
        }
        rhashtable_walk_stop(&iter);
        if (during && !done)
            during(stops++);
    }
    rhashtable_walk_exit(&iter);
    return seen;
}

} // namespace

TEST_F(rhashtables, a_walk_sees_every_object_once_without_a_resize)
{
    ASSERT_EQ(rhashtable_init(&ht, &plain_params), 0);
    for (u32 i = 0; i < 40; i++)
        ASSERT_EQ(insert(i), 0);
    int again;
    std::multiset<u32> seen = walk(&ht, 7, nullptr, &again);
    EXPECT_EQ(again, 0);
    std::multiset<u32> want;
    for (u32 i = 0; i < 40; i++)
        want.insert(i);
    EXPECT_EQ(seen, want);
    destroy();
}

TEST_F(rhashtables, a_walk_across_a_resize_restarts_once_and_misses_nothing)
{
    ASSERT_EQ(rhashtable_init(&ht, &plain_params), 0);
    for (u32 i = 0; i < 500; i++)
        ASSERT_EQ(insert(i), 0);
    rehash(&ht);
    // More entries pass 75%, the resize runs while the walk is stopped, and the removed ones
    // may or may not be seen; every object present throughout is.
    int again;
    std::multiset<u32> seen = walk(&ht, 50, [&](int stop) {
        if (stop == 2) {
            for (u32 i = 500; i < 900; i++)
                ASSERT_EQ(insert(i), 0);
            rehash(&ht);
        }
        if (stop == 4)
            for (u32 i = 0; i < 20; i++)
                rhashtable_remove_fast(&ht, &objs[i].node, plain_params);
    }, &again);
    EXPECT_EQ(again, 1);
    for (u32 i = 20; i < 500; i++)
        EXPECT_TRUE(seen.count(i)) << i;
    grace_period(); // the old table, whose walker was moved off it
    destroy();
}

TEST_F(rhashtables, a_walk_reaching_a_future_table_goes_on_there)
{
    ASSERT_EQ(rhashtable_init(&ht, &plain_params), 0);
    for (u32 i = 0; i < 65; i++)
        ASSERT_EQ(insert(i), 0);
    // The 66th attaches a future table and goes there; nothing moves without the worker.
    ASSERT_EQ(insert(65), 0);
    ASSERT_EQ(tables(&ht).size(), 2u);
    int again;
    std::multiset<u32> seen = walk(&ht, 1000, nullptr, &again);
    EXPECT_EQ(again, 1) << "one switch to the future table";
    std::multiset<u32> want;
    for (u32 i = 0; i < 66; i++)
        want.insert(i);
    EXPECT_EQ(seen, want);
    destroy();
}

namespace {

rhashtable *irq_ht;
std::vector<u32> irq_keys;
unsigned irq_reads, irq_misses;

// An interrupt that looks up every key of irq_keys, as a reader that may come in between any
// two bucket operations of the writer.
void reader_interrupt(pt_regs *)
{
    hosted_set_external_level(false);
    irq_reads++;
    for (u32 k : irq_keys)
        if (!rhashtable_lookup_fast(irq_ht, &k, plain_params))
            irq_misses++;
}

} // namespace

TEST_F(rhashtables, readers_in_interrupts_during_a_move_find_every_entry)
{
    ASSERT_EQ(rhashtable_init(&ht, &plain_params), 0);
    for (u32 i = 0; i < 2000; i++) {
        ASSERT_EQ(insert(i), 0);
        if (i % 300 == 0)
            rehash(&ht);
    }
    irq_ht = &ht;
    irq_keys.clear();
    for (u32 i = 0; i < 2000; i += 37)
        irq_keys.push_back(i);
    irq_reads = irq_misses = 0;
    // The reader runs each time the writer lets interrupts in again: after every bucket it
    // locked, in the middle of the move of a whole table.
    test_irq::set_external(reader_interrupt);
    hosted_irq_point_hook = [] { hosted_set_external_level(true); };
    for (u32 i = 2000; i < 4000; i++)
        ASSERT_EQ(insert(i), 0);
    schedule_work(&ht.run_work);
    rehash(&ht);
    for (u32 i = 2000; i < 3000; i++)
        ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[i].node, plain_params), 0);
    rehash(&ht);
    hosted_irq_point_hook = nullptr;
    hosted_set_external_level(false);
    test_irq::set_external(nullptr);
    EXPECT_GT(irq_reads, 4000u);
    EXPECT_EQ(irq_misses, 0u);
    std::multiset<u32> keys;
    EXPECT_EQ(check(&ht, &keys), "");
    EXPECT_EQ(keys.size(), 3000u);
    destroy();
}

TEST_F(rhashtables, destruction_frees_every_object_of_every_table_once)
{
    ASSERT_EQ(rhashtable_init(&ht, &plain_params), 0);
    for (u32 i = 0; i < 300; i++)
        ASSERT_EQ(insert(i), 0);
    ASSERT_GE(tables(&ht).size(), 2u) << "objects in the current table and in future ones";
    static std::multiset<u32> freed;
    freed.clear();
    rhashtable_free_and_destroy(&ht, [](void *o, void *arg) {
        EXPECT_EQ(arg, reinterpret_cast<void *>(0x77));
        freed.insert(static_cast<obj *>(o)->key);
    }, reinterpret_cast<void *>(0x77));
    std::multiset<u32> want;
    for (u32 i = 0; i < 300; i++)
        want.insert(i);
    EXPECT_EQ(freed, want);
    // The interrupt work queued by the inserts ran first; the rehash never ran.
    EXPECT_FALSE(work_pending(&ht.run_work));
    grace_period();
    EXPECT_LE(live_after_shrink(), 0);
}

TEST_F(rhashtables, a_replaced_table_is_freed_only_after_a_grace_period)
{
    ASSERT_EQ(rhashtable_init(&ht, &plain_params), 0);
    bucket_table *first = ht.tbl;
    for (u32 i = 0; i < 60; i++)
        ASSERT_EQ(insert(i), 0);
    {
        rcu_read_guard rcu; // a reader still inside the old table
        rehash(&ht);
        EXPECT_NE(ht.tbl, first);
        EXPECT_EQ(first->size, 64u) << "still readable";
        for (u32 i = 0; i < 60; i++)
            EXPECT_EQ(find(i), &objs[i]);
    }
    long before = live();
    grace_period();
    EXPECT_EQ(live(), before - 1) << "the old table went back";
    destroy();
}

namespace {

struct rehash_waits : lock_test::lock_env {};

} // namespace

// The worker runs in a kernel thread that finds the table mutex held by another: it sleeps,
// inserts go on meanwhile (growing the table themselves when it is full), and the worker does
// its rehash once the mutex is handed to it.
TEST_F(rehash_waits, a_worker_sleeps_on_the_table_mutex_while_inserts_go_on)
{
    rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &plain_params), 0);
    ASSERT_EQ(ht.tbl->size, 64u);
    static obj items[100];
    for (u32 i = 0; i < 100; i++)
        items[i] = {i * 2654435761u, i, {}};
    lock_test::worker &holder = spawn(), &rehasher = spawn();
    run(holder, [&] { mutex_lock(&ht.mutex); });

    for (u32 i = 0; i < 60; i++)
        ASSERT_EQ(rhashtable_insert_fast(&ht, &items[i].node, plain_params), 0);
    interrupt_work();
    ASSERT_TRUE(work_pending(&ht.run_work)) << "60 of 64 asks for a grow";
    run(rehasher, [&] { run_rehash_item(&ht); });
    EXPECT_TRUE(rehasher.busy);
    EXPECT_EQ(rehasher.task->state, TASK_UNINTERRUPTIBLE) << "asleep on the mutex";
    EXPECT_NE(ht.mutex.first_waiter, nullptr);
    EXPECT_EQ(ht.tbl->size, 64u);
    EXPECT_EQ(ht.tbl->future_tbl, nullptr);

    for (u32 i = 60; i < 100; i++)
        ASSERT_EQ(rhashtable_insert_fast(&ht, &items[i].node, plain_params), 0) << i;
    EXPECT_NE(ht.tbl->future_tbl, nullptr) << "the full table attached a larger one itself";
    interrupt_work();
    for (u32 i = 0; i < 100; i++)
        ASSERT_EQ(rhashtable_lookup_fast(&ht, &items[i].key, plain_params), &items[i]) << i;

    run(holder, [&] { mutex_unlock(&ht.mutex); });
    EXPECT_FALSE(rehasher.busy) << "the worker got the mutex and finished";
    // The test runs in atomic context, where work items do not run: the thread runs the rest.
    run(rehasher, [&] {
        for (int i = 0; i < 20 && run_rehash_item(&ht); i++)
            ;
    });
    EXPECT_EQ(ht.tbl->size, 256u) << "100 entries are above 75% of 128";
    EXPECT_EQ(ht.tbl->future_tbl, nullptr);
    EXPECT_EQ(atomic_read(&ht.nelems), 100);
    for (u32 i = 0; i < 100; i++)
        ASSERT_EQ(rhashtable_lookup_fast(&ht, &items[i].key, plain_params), &items[i]) << i;
    rhashtable_destroy(&ht);
}
