// Metadata block caches on the booted kernel's slab, shrinkers and system workqueue: the
// object cache made at boot, creation and duplicates, exact and key lookups in chain order,
// deletion of used and unused entries, second-chance aging and the shrinker's count and scan,
// the background and synchronous shrinks at their sizes, waiting until an entry is unused,
// destroying a cache with an entry still held, and the exports modules link against.
//
// Expected chains and sizes come from the cache's definition: a key's chain is
// (key * 0x61C88647) mod 2^32 shifted right by 32 - bucket_bits (values below worked out
// apart from the code), new entries go to their chain's head, a cache of 2^b chains holds
// 16 * 2^b entries before it shrinks itself, by 1/16 of that per background run and by 64 on
// creation at twice that size.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <asm/alloc_fault.h>
#include <tests/shared/initcalls.h>
#include <tests/shared/warn_capture.h>
#include <tests/shared/wq_env.h>
#include <vorel/errno.h>
#include <vorel/kthread.h>
#include <vorel/mbcache.h>
#include <vorel/sched.h>
#include <vorel/shrinker.h>
#include <vorel/slab.h>

#include "../../kernel/module/internal.h"
#include "../../mm/slab.h"

using namespace vorel;

namespace {

struct mbcache_fixture : testing::Test {
    void SetUp() override
    {
        test_kernel::boot("", true);
        // The host start-up runs no initcalls: make the object cache as the boot does.
        if (!mb_entry_cache)
            ASSERT_EQ(mbcache_init(), 0);
    }
};

// The entries hashed in the cache's chains and those on its LRU.
std::multiset<mb_cache_entry *> hashed(mb_cache *c)
{
    std::multiset<mb_cache_entry *> s;
    for (unsigned long b = 0; b < (1ul << c->c_bucket_bits); b++) {
        EXPECT_EQ(c->c_hash[b].first & 1, 0u) << "chain " << b << " left locked";
        for (auto *n = reinterpret_cast<mb_hash_node *>(c->c_hash[b].first & ~1ul); n; n = n->next)
            s.insert(container_of(n, mb_cache_entry, e_hash_list));
    }
    return s;
}

std::vector<mb_cache_entry *> lru(mb_cache *c)
{
    std::vector<mb_cache_entry *> v;
    for (list_head *p = c->c_list.next; p != &c->c_list; p = p->next)
        v.push_back(container_of(p, mb_cache_entry, e_list));
    return v;
}

// Every hashed entry is on the LRU and the reverse, once each, and the count is the list's.
void expect_consistent(mb_cache *c, const char *when)
{
    std::vector<mb_cache_entry *> l = lru(c);
    std::multiset<mb_cache_entry *> on_list(l.begin(), l.end());
    EXPECT_EQ(hashed(c), on_list) << when;
    EXPECT_EQ(c->c_entry_count, l.size()) << when;
}

std::vector<mb_cache_entry *> chain_of(mb_cache *c, u32 key)
{
    std::vector<mb_cache_entry *> v;
    unsigned long first = c->c_hash[mb_cache_bucket_of(key, c->c_bucket_bits)].first;
    for (auto *n = reinterpret_cast<mb_hash_node *>(first & ~1ul); n; n = n->next)
        v.push_back(container_of(n, mb_cache_entry, e_hash_list));
    return v;
}

unsigned long shrinker_count(mb_cache *c)
{
    shrink_control sc = {};
    sc.gfp_mask = GFP_KERNEL;
    return c->c_shrink->count_objects(c->c_shrink, &sc);
}

unsigned long shrinker_scan(mb_cache *c, unsigned long n)
{
    shrink_control sc = {};
    sc.gfp_mask = GFP_KERNEL;
    sc.nr_to_scan = n;
    sc.nr_scanned = n;
    return c->c_shrink->scan_objects(c->c_shrink, &sc);
}

// The values of the first reusable entries of key, walked with find_first / find_next.
std::vector<unsigned long long> walk(mb_cache *c, u32 key)
{
    std::vector<unsigned long long> v;
    for (mb_cache_entry *e = mb_cache_entry_find_first(c, key); e; e = mb_cache_entry_find_next(c, e))
        v.push_back(e->e_value);
    return v;
}

// Two keys of one chain with 10 bits: (1 * 0x61C88647) >> 22 = 391 and
// (988 * 0x61C88647) mod 2^32 = 0x61E63A04, >> 22 = 391.
constexpr u32 KEY_A = 1, KEY_A_TWIN = 988;

} // namespace

TEST_F(mbcache_fixture, the_boot_object_cache_is_reclaimable_8_byte_aligned_and_holds_the_record)
{
    EXPECT_TRUE(test_initcalls::in_level(5, false, mbcache_init));
    ASSERT_NE(mb_entry_cache, nullptr);
    // The cache may be merged with a compatible one (sysfs then shows the name as an alias):
    // its objects hold the record and are 8-byte aligned.
    EXPECT_GE(mb_entry_cache->object_size, sizeof(mb_cache_entry));
    EXPECT_EQ(mb_entry_cache->align % 8, 0u);
    EXPECT_EQ(mb_entry_cache->size % 8, 0u);
    EXPECT_NE(mb_entry_cache->flags & SLABF_RECLAIM_ACCOUNT, 0u);
}

TEST_F(mbcache_fixture, the_chain_of_a_key_is_its_golden_ratio_hash)
{
    // (key * 0x61C88647) mod 2^32, top 10 bits, computed by hand / with a calculator.
    struct row {
        u32 key;
        u32 bucket;
    } rows[] = {
        {0, 0},           {1, 391},          {2, 782},          {3, 149},
        {988, 391},       {0x2F94, 354},     {0xFFFFFFFF, 632}, {0x80000000, 512},
        {0x12345678, 478}, {1000000, 11},    {0xDEADBEEF, 439},
    };
    mb_cache *c = mb_cache_create(10);
    ASSERT_NE(c, nullptr);
    for (const row &r : rows) {
        EXPECT_EQ(mb_cache_bucket_of(r.key, 10), r.bucket) << std::hex << r.key;
        ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, r.key, 7, true), 0);
        mb_cache_entry *e = mb_cache_entry_get(c, r.key, 7);
        ASSERT_NE(e, nullptr);
        std::vector<mb_cache_entry *> in = chain_of(c, r.key);
        EXPECT_EQ(c->c_hash[r.bucket].first & ~1ul, reinterpret_cast<unsigned long>(&e->e_hash_list))
            << "the newest entry heads chain " << r.bucket;
        mb_cache_entry_put(c, e);
    }
    expect_consistent(c, "after the table");
    wq_test::run([&] { mb_cache_destroy(c); });
}

TEST_F(mbcache_fixture, creating_a_pair_twice_is_busy_whatever_the_reusable_flags)
{
    mb_cache *c = mb_cache_create(4);
    ASSERT_NE(c, nullptr);
    struct row {
        u32 key;
        u64 value;
        bool first, second;
    } rows[] = {
        {0, 0, false, false},
        {0, 0xFFFFFFFFFFFFFFFFull, true, true},
        {0xFFFFFFFF, 1, true, false},
        {0xFFFFFFFF, 0x100000000ull, false, true},
        {0x80000000, 0x8000000000000000ull, true, true},
    };
    for (const row &r : rows) {
        EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, r.key, r.value, r.first), 0);
        EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, r.key, r.value, r.second), -EBUSY);
        mb_cache_entry *e = mb_cache_entry_get(c, r.key, r.value);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->e_key, r.key);
        EXPECT_EQ(e->e_value, r.value);
        EXPECT_EQ(test_bit(MBE_REUSABLE_B, &e->e_flags), r.first) << "the first creation's flag stands";
        EXPECT_EQ(atomic_read(&e->e_refcnt), 2);
        mb_cache_entry_put(c, e);
    }
    // Values differing only in their high word are different pairs.
    EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 0xFFFFFFFF, 0x100000001ull, false), 0);
    EXPECT_EQ(c->c_entry_count, 6u);
    expect_consistent(c, "after duplicates");
    wq_test::run([&] { mb_cache_destroy(c); });
}

TEST_F(mbcache_fixture, concurrent_creators_of_one_pair_make_one_entry)
{
    mb_cache *c = mb_cache_create(6);
    ASSERT_NE(c, nullptr);
    wq_test::run([&] {
        struct creator {
            mb_cache *c;
            u64 value;
            int ret = 1;
        };
        std::vector<creator> cs(4, creator{c, 99});
        for (creator &cr : cs) {
            task_struct *t = kthread_create(
                [](void *a) {
                    auto *cr = static_cast<creator *>(a);
                    cr->ret = mb_cache_entry_create(cr->c, GFP_KERNEL, 0xABCD, cr->value, true);
                    return 0;
                },
                &cr, "mbc-create");
            ASSERT_FALSE(IS_ERR(t));
            wake_up_process(t);
        }
        wq_test::settle();
        int ok = 0, busy = 0;
        for (creator &cr : cs) {
            ok += cr.ret == 0;
            busy += cr.ret == -EBUSY;
        }
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(busy, 3);
        EXPECT_EQ(chain_of(c, 0xABCD).size(), 1u);
        expect_consistent(c, "after the creators");
        mb_cache_destroy(c);
    });
}

TEST_F(mbcache_fixture, key_lookups_see_only_reusable_entries_of_the_key_in_chain_order)
{
    ASSERT_EQ(mb_cache_bucket_of(KEY_A, 10), mb_cache_bucket_of(KEY_A_TWIN, 10));
    mb_cache *c = mb_cache_create(10);
    ASSERT_NE(c, nullptr);
    // Chain from its head after these: v3, v4 (not reusable), v2, twin, v1.
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, KEY_A, 1, true), 0);
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, KEY_A_TWIN, 50, true), 0);
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, KEY_A, 2, true), 0);
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, KEY_A, 4, false), 0);
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, KEY_A, 3, true), 0);
    ASSERT_EQ(chain_of(c, KEY_A).size(), 5u);

    EXPECT_EQ(walk(c, KEY_A), (std::vector<unsigned long long>{3, 2, 1}));
    EXPECT_EQ(walk(c, KEY_A_TWIN), (std::vector<unsigned long long>{50}));
    EXPECT_EQ(mb_cache_entry_find_first(c, 2), nullptr) << "a key with no entries";

    // The non-reusable entry: exact lookups only.
    mb_cache_entry *nr = mb_cache_entry_get(c, KEY_A, 4);
    ASSERT_NE(nr, nullptr);
    EXPECT_FALSE(test_bit(MBE_REUSABLE_B, &nr->e_flags));
    mb_cache_entry_put(c, nr);
    EXPECT_EQ(mb_cache_entry_get(c, KEY_A, 5), nullptr);
    EXPECT_EQ(mb_cache_entry_get(c, KEY_A_TWIN, 1), nullptr);

    // find_next drops the reference it was given, found or not.
    mb_cache_entry *e3 = mb_cache_entry_find_first(c, KEY_A);
    ASSERT_NE(e3, nullptr);
    EXPECT_EQ(atomic_read(&e3->e_refcnt), 2);
    mb_cache_entry *e2 = mb_cache_entry_find_next(c, e3);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e2->e_value, 2u);
    EXPECT_EQ(atomic_read(&e3->e_refcnt), 1);
    EXPECT_EQ(atomic_read(&e2->e_refcnt), 2);

    // An entry taken out of its chain while held (as a removal would leave it): the walk goes
    // on from the chain's head.
    preempt_disable();
    mb_hash_node *n = &e2->e_hash_list;
    *n->pprev = n->next; // e2 is not the chain's first: its pprev is the previous node's next
    if (n->next)
        n->next->pprev = n->pprev;
    n->next = nullptr;
    n->pprev = nullptr;
    preempt_enable();
    mb_cache_entry *again = mb_cache_entry_find_next(c, e2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->e_value, 3u) << "restarted at the chain's head";
    EXPECT_EQ(atomic_read(&e2->e_refcnt), 1);
    mb_cache_entry_put(c, again);
    // The unhashed entry stays on the LRU until the shrinker frees it.
    EXPECT_EQ(shrinker_scan(c, 1), 1u) << "the oldest entry, v1";
    EXPECT_EQ(shrinker_scan(c, 1), 1u) << "the twin";
    EXPECT_EQ(shrinker_scan(c, 1), 1u) << "v2, unhashed";
    EXPECT_EQ(walk(c, KEY_A), (std::vector<unsigned long long>{3}));
    expect_consistent(c, "after the walks");
    wq_test::run([&] { mb_cache_destroy(c); });
}

TEST_F(mbcache_fixture, delete_or_get_keeps_a_used_entry_and_frees_an_unused_one)
{
    mb_cache *c = mb_cache_create(8);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 10, 100, true), 0);
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 11, 110, false), 0);

    mb_cache_entry *held = mb_cache_entry_get(c, 10, 100);
    ASSERT_NE(held, nullptr);
    mb_cache_entry *got = mb_cache_entry_delete_or_get(c, 10, 100);
    EXPECT_EQ(got, held) << "returned referenced, not deleted";
    EXPECT_EQ(atomic_read(&held->e_refcnt), 3);
    EXPECT_EQ(c->c_entry_count, 2u);
    mb_cache_entry *still = mb_cache_entry_get(c, 10, 100);
    EXPECT_EQ(still, held);
    mb_cache_entry_put(c, still);
    mb_cache_entry_put(c, got);
    mb_cache_entry_put(c, held);
    expect_consistent(c, "after the refused deletion");

    // Unused now (and a non-reusable one): deleted and freed.
    for (auto [k, v] : {std::pair<u32, unsigned long long>{10, 100}, {11, 110}}) {
        EXPECT_EQ(mb_cache_entry_delete_or_get(c, k, v), nullptr) << k;
        EXPECT_EQ(mb_cache_entry_get(c, k, v), nullptr) << k;
        expect_consistent(c, "after a deletion");
    }
    EXPECT_EQ(c->c_entry_count, 0u);
    EXPECT_EQ(mb_cache_entry_delete_or_get(c, 10, 100), nullptr) << "nothing to delete";
    // The pair can be cached again.
    EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 10, 100, true), 0);
    wq_test::run([&] { mb_cache_destroy(c); });
}

TEST_F(mbcache_fixture, a_count_of_zero_is_never_revived_by_a_lookup)
{
    mb_cache *c = mb_cache_create(8);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 20, 200, true), 0);
    mb_cache_entry *e = mb_cache_entry_get(c, 20, 200);
    ASSERT_NE(e, nullptr);
    // A deletion has taken both references in one step and not yet unhashed the entry: the
    // state a lookup running beside it finds.
    ASSERT_EQ(atomic_cmpxchg(&e->e_refcnt, 2, 0), 2);
    EXPECT_EQ(mb_cache_entry_get(c, 20, 200), nullptr);
    EXPECT_EQ(mb_cache_entry_find_first(c, 20), nullptr);
    EXPECT_EQ(mb_cache_entry_delete_or_get(c, 20, 200), nullptr);
    EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 20, 200, true), -EBUSY) << "still hashed";
    // The shrinker cannot take it either: it goes to the tail.
    EXPECT_EQ(shrinker_scan(c, 4), 0u);
    EXPECT_EQ(atomic_read(&e->e_refcnt), 0);
    // The deletion's own references again, and it finishes through the normal path.
    atomic_set(&e->e_refcnt, 2);
    EXPECT_EQ(mb_cache_entry_delete_or_get(c, 20, 200), e) << "our own lookup's reference keeps it";
    mb_cache_entry_put(c, e);
    mb_cache_entry_put(c, e);
    EXPECT_EQ(mb_cache_entry_delete_or_get(c, 20, 200), nullptr);
    EXPECT_EQ(c->c_entry_count, 0u);
    expect_consistent(c, "after the deletion");
    wq_test::run([&] { mb_cache_destroy(c); });
}

TEST_F(mbcache_fixture, aging_gives_touched_and_used_entries_a_second_chance)
{
    mb_cache *c = mb_cache_create(6);
    ASSERT_NE(c, nullptr);
    // A touched entry: skipped once with its bit cleared, then freed.
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 1, 1, true), 0);
    mb_cache_entry *t = mb_cache_entry_get(c, 1, 1);
    mb_cache_entry_touch(c, t);
    mb_cache_entry_put(c, t);
    EXPECT_TRUE(test_bit(MBE_REFERENCED_B, &t->e_flags));
    EXPECT_EQ(shrinker_scan(c, 1), 0u);
    EXPECT_FALSE(test_bit(MBE_REFERENCED_B, &t->e_flags));
    EXPECT_EQ(atomic_read(&t->e_refcnt), 1);
    EXPECT_EQ(shrinker_count(c), 1u);
    EXPECT_EQ(shrinker_scan(c, 1), 1u);
    EXPECT_EQ(mb_cache_entry_get(c, 1, 1), nullptr);
    EXPECT_EQ(shrinker_count(c), 0u);
    EXPECT_EQ(shrinker_scan(c, 5), 0u) << "an empty list";

    // A held entry at the head goes to the tail and stays; the one behind it is freed.
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 2, 2, true), 0);
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 3, 3, true), 0);
    mb_cache_entry *h = mb_cache_entry_get(c, 2, 2);
    ASSERT_NE(h, nullptr);
    mb_cache_entry_touch(c, h);
    EXPECT_EQ(shrinker_scan(c, 1), 0u);
    EXPECT_EQ(lru(c).back(), h);
    EXPECT_FALSE(test_bit(MBE_REFERENCED_B, &h->e_flags)) << "the bit is cleared also for a used entry";
    EXPECT_EQ(shrinker_scan(c, 100), 1u) << "only the unheld one";
    EXPECT_EQ(shrinker_count(c), 1u);
    EXPECT_EQ(lru(c), std::vector<mb_cache_entry *>{h});
    EXPECT_EQ(atomic_read(&h->e_refcnt), 2);
    expect_consistent(c, "with a held entry");
    mb_cache_entry_put(c, h);
    EXPECT_EQ(shrinker_scan(c, 1), 1u);

    // Count reports the list; scan frees at most what it is asked.
    for (u32 k = 0; k < 10; k++)
        ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 100 + k, k, k % 2), 0);
    EXPECT_EQ(shrinker_count(c), 10u);
    EXPECT_EQ(shrinker_scan(c, 3), 3u);
    EXPECT_EQ(shrinker_count(c), 7u);
    // The oldest went first.
    for (u32 k = 0; k < 10; k++) {
        mb_cache_entry *e = mb_cache_entry_get(c, 100 + k, k);
        EXPECT_EQ(e != nullptr, k >= 3) << k;
        if (e)
            mb_cache_entry_put(c, e);
    }
    expect_consistent(c, "after a partial scan");
    wq_test::run([&] { mb_cache_destroy(c); });
}

TEST_F(mbcache_fixture, shrinking_while_entries_are_held_frees_none_of_them)
{
    mb_cache *c = mb_cache_create(5);
    ASSERT_NE(c, nullptr);
    std::vector<mb_cache_entry *> held;
    for (u32 k = 0; k < 200; k++) {
        ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, k * 7919, k, k % 3 != 0), 0);
        if (k % 4 == 0)
            held.push_back(mb_cache_entry_get(c, k * 7919, k));
        if (k % 5 == 0) {
            mb_cache_entry *t = mb_cache_entry_get(c, k * 7919, k);
            mb_cache_entry_touch(c, t);
            mb_cache_entry_put(c, t);
        }
    }
    for (unsigned long n : {7ul, 64ul, 1ul, 500ul, 500ul}) {
        unsigned long before = shrinker_count(c);
        unsigned long freed = shrinker_scan(c, n);
        EXPECT_LE(freed, n);
        EXPECT_EQ(shrinker_count(c), before - freed);
        expect_consistent(c, "after a scan");
    }
    // Only the held 50 are left, each with its user's reference.
    EXPECT_EQ(shrinker_count(c), held.size());
    for (mb_cache_entry *e : held) {
        EXPECT_EQ(atomic_read(&e->e_refcnt), 2);
        EXPECT_EQ(mb_cache_entry_get(c, e->e_key, e->e_value), e);
        mb_cache_entry_put(c, e);
        mb_cache_entry_put(c, e);
    }
    EXPECT_EQ(shrinker_scan(c, 1000), held.size());
    expect_consistent(c, "emptied");
    wq_test::run([&] { mb_cache_destroy(c); });
}

TEST_F(mbcache_fixture, reclaim_reaches_the_registered_shrinker)
{
    mb_cache *c = mb_cache_create(4);
    ASSERT_NE(c, nullptr);
    bool listed = false;
    for (list_head *p = shrinker_list.next; p != &shrinker_list; p = p->next)
        listed = listed || container_of(p, shrinker, list) == c->c_shrink;
    EXPECT_TRUE(listed);
    for (u32 k = 0; k < 100; k++)
        ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, k, k, true), 0);
    mb_cache_entry *h = mb_cache_entry_get(c, 42, 42);
    // The most pressing pass asks for twice the count, more than every entry.
    shrink_slab(GFP_KERNEL, 0, nullptr, 0);
    EXPECT_EQ(c->c_entry_count, 1u);
    EXPECT_EQ(lru(c), std::vector<mb_cache_entry *>{h});
    mb_cache_entry_put(c, h);
    wq_test::run([&] { mb_cache_destroy(c); });
}

// Run in the test's own task with preemption off while filling: the queued work runs only when
// the test gives way, so the sizes are exact.
TEST_F(mbcache_fixture, with_1024_chains_the_cache_shrinks_itself_at_16384_and_32768)
{
    wq_test::online();
    mb_cache *c = mb_cache_create(10);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->c_max_entries, 16384u);
    u32 next = 0;
    auto create = [&] { return mb_cache_entry_create(c, GFP_NOWAIT, next, u64(next) << 32, true) == 0 && ++next; };
    preempt_disable();
    while (next < 16384)
        ASSERT_TRUE(create());
    EXPECT_FALSE(work_pending(&c->c_shrink_work)) << "below the size at every creation";
    ASSERT_TRUE(create());
    EXPECT_TRUE(work_pending(&c->c_shrink_work)) << "queued by the creation that found 16384";
    EXPECT_EQ(c->c_entry_count, 16385u);
    preempt_enable();
    wq_test::settle();
    EXPECT_EQ(c->c_entry_count, 16385u - 1024u) << "one run removes 1024";
    EXPECT_EQ(mb_cache_entry_get(c, 1023, 0), nullptr) << "the oldest go";
    mb_cache_entry *kept = mb_cache_entry_get(c, 1024, u64(1024) << 32);
    EXPECT_NE(kept, nullptr);
    mb_cache_entry_put(c, kept);

    // Up to twice the size with the work held back: the creation that finds 32768 frees 64.
    preempt_disable();
    while (c->c_entry_count < 32768)
        ASSERT_TRUE(create());
    EXPECT_TRUE(work_pending(&c->c_shrink_work));
    ASSERT_TRUE(create());
    EXPECT_EQ(c->c_entry_count, 32768u - 64u + 1u);
    ASSERT_TRUE(create());
    EXPECT_EQ(c->c_entry_count, 32706u) << "below twice the size: no synchronous shrink";
    expect_consistent(c, "at twice the size");
    preempt_enable();
    wq_test::settle();
    EXPECT_EQ(c->c_entry_count, 32706u - 1024u);
    EXPECT_EQ(shrinker_count(c), 32706u - 1024u);
    wq_test::run([&] { mb_cache_destroy(c); });
}

TEST_F(mbcache_fixture, wait_unused_returns_once_only_the_cache_and_the_caller_hold_it)
{
    mb_cache *c = mb_cache_create(4);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 5, 5, true), 0);
    wq_test::run([&] {
        struct waiter {
            mb_cache *c;
            bool done = false;
        } w{c};
        mb_cache_entry *other1 = mb_cache_entry_get(c, 5, 5);
        mb_cache_entry *other2 = mb_cache_entry_get(c, 5, 5);
        task_struct *t = kthread_create(
            [](void *a) {
                auto *w = static_cast<waiter *>(a);
                mb_cache_entry *mine = mb_cache_entry_get(w->c, 5, 5);
                mb_cache_entry_wait_unused(mine);
                w->done = true;
                mb_cache_entry_put(w->c, mine);
                return 0;
            },
            &w, "mbc-wait");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        wq_test::settle();
        EXPECT_FALSE(w.done) << "four holders";
        mb_cache_entry_put(c, other1);
        wq_test::settle();
        EXPECT_FALSE(w.done) << "three holders";
        mb_cache_entry_put(c, other2);
        wq_test::settle();
        EXPECT_TRUE(w.done) << "the cache and the waiter";
        mb_cache_entry *e = mb_cache_entry_get(c, 5, 5);
        EXPECT_EQ(atomic_read(&e->e_refcnt), 2);
        mb_cache_entry_wait_unused(e); // already unused: returns at once
        mb_cache_entry_put(c, e);
        mb_cache_destroy(c);
    });
}

TEST_F(mbcache_fixture, destroy_with_an_entry_held_warns_and_the_holders_put_frees_it)
{
    mb_cache *c = mb_cache_create(4);
    ASSERT_NE(c, nullptr);
    for (u32 k = 0; k < 20; k++)
        ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, k, k, true), 0);
    mb_cache_entry *held = mb_cache_entry_get(c, 3, 3);
    ASSERT_NE(held, nullptr);
    // Queued work runs before the destruction or is cancelled by it: never on the freed cache.
    schedule_work(&c->c_shrink_work);
    warn_capture w;
    wq_test::run([&] { mb_cache_destroy(c); });
    EXPECT_EQ(w.traps, 1);
    EXPECT_EQ(atomic_read(&held->e_refcnt), 1) << "only the holder's reference left";
    EXPECT_EQ(held->e_hash_list.pprev, nullptr);
    EXPECT_EQ(held->e_key, 3u);
    mb_cache_entry_put(c, held); // freed without reaching the destroyed cache
    wq_test::settle();
}

TEST_F(mbcache_fixture, allocation_failures_give_null_or_enomem_and_leave_nothing_behind)
{
    // The record, the chain array, the shrinker and its deferred counter: each failure undoes
    // what was allocated before it.
    for (int nth = 1; nth <= 4; nth++) {
        long live = hosted_alloc_faults.live_kmalloc;
        hosted_alloc_faults.fail_kmalloc_after = nth;
        EXPECT_EQ(mb_cache_create(6), nullptr) << "allocation " << nth;
        hosted_alloc_faults.fail_kmalloc_after = 0;
        EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live) << "allocation " << nth;
    }
    mb_cache *c = mb_cache_create(6);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 1, 1, true), 0);
    hosted_alloc_faults.fail_slab_after = 1;
    EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 2, 2, true), -ENOMEM);
    hosted_alloc_faults.fail_slab_after = 0;
    EXPECT_EQ(mb_cache_entry_get(c, 2, 2), nullptr);
    EXPECT_EQ(c->c_entry_count, 1u);
    expect_consistent(c, "after a failed creation");
    EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 2, 2, true), 0) << "the pair was not left half made";
    wq_test::run([&] { mb_cache_destroy(c); });
}

TEST_F(mbcache_fixture, every_entry_goes_back_to_the_object_cache)
{
    hosted_alloc_faults.count_caches[0] = mb_entry_cache;
    hosted_alloc_faults.cache_live[0] = 0;
    mb_cache *c = mb_cache_create(4);
    ASSERT_NE(c, nullptr);
    for (u32 k = 0; k < 30; k++)
        ASSERT_EQ(mb_cache_entry_create(c, GFP_KERNEL, k, k, true), 0);
    EXPECT_EQ(mb_cache_entry_create(c, GFP_KERNEL, 3, 3, false), -EBUSY);
    EXPECT_EQ(hosted_alloc_faults.cache_live[0], 30) << "the refused duplicate was freed";
    EXPECT_EQ(mb_cache_entry_delete_or_get(c, 4, 4), nullptr);
    EXPECT_EQ(hosted_alloc_faults.cache_live[0], 29);
    EXPECT_EQ(shrinker_scan(c, 5), 5u);
    EXPECT_EQ(hosted_alloc_faults.cache_live[0], 24);
    mb_cache_entry *held = mb_cache_entry_get(c, 20, 20);
    warn_capture w;
    wq_test::run([&] { mb_cache_destroy(c); });
    EXPECT_EQ(w.traps, 1);
    EXPECT_EQ(hosted_alloc_faults.cache_live[0], 1) << "only the held entry is left";
    mb_cache_entry_put(c, held);
    EXPECT_EQ(hosted_alloc_faults.cache_live[0], 0);
    hosted_alloc_faults.count_caches[0] = nullptr;
}

TEST_F(mbcache_fixture, a_cache_needs_between_1_and_31_bits)
{
    for (int bits : {0, -1, 32, 40})
        EXPECT_EQ(mb_cache_create(bits), nullptr) << bits;
    mb_cache *c = mb_cache_create(1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->c_max_entries, 32u);
    EXPECT_EQ(mb_cache_bucket_of(0xFFFFFFFF, 1), 1u);
    wq_test::run([&] { mb_cache_destroy(c); });
}

TEST_F(mbcache_fixture, the_entry_calls_are_exported_for_modules)
{
    struct row {
        const char *name;
        const void *addr;
    } rows[] = {
        {"mb_cache_create", reinterpret_cast<const void *>(&mb_cache_create)},
        {"mb_cache_destroy", reinterpret_cast<const void *>(&mb_cache_destroy)},
        {"mb_cache_entry_create", reinterpret_cast<const void *>(&mb_cache_entry_create)},
        {"mb_cache_entry_put", reinterpret_cast<const void *>(&mb_cache_entry_put)},
        {"mb_cache_entry_wait_unused", reinterpret_cast<const void *>(&mb_cache_entry_wait_unused)},
        {"mb_cache_entry_delete_or_get", reinterpret_cast<const void *>(&mb_cache_entry_delete_or_get)},
        {"mb_cache_entry_get", reinterpret_cast<const void *>(&mb_cache_entry_get)},
        {"mb_cache_entry_find_first", reinterpret_cast<const void *>(&mb_cache_entry_find_first)},
        {"mb_cache_entry_find_next", reinterpret_cast<const void *>(&mb_cache_entry_find_next)},
        {"mb_cache_entry_touch", reinterpret_cast<const void *>(&mb_cache_entry_touch)},
    };
    for (const row &r : rows) {
        symbol_query q = {};
        q.name = r.name;
        ASSERT_TRUE(find_symbol(&q)) << r.name;
        EXPECT_EQ(q.owner, nullptr) << r.name;
        EXPECT_EQ(q.sym->value, u32(uintptr_t(r.addr))) << r.name;
    }
}
