// Cache geometry, the kmalloc size classes, merging, creation errors and destruction.
#include <vorel/init.h>

#include "slab_support.h"

using namespace vorel;
using slabtest::fixture;
using slabtest::kcache;

namespace {

// The fb_ members describe the fallback order. Object counts follow from the order as (4096 <<
// order) / size: 96 bytes at order 0 give 42 objects with 64 bytes left over.
struct geometry_row {
    unsigned int size, idx, order, objects, fb_order, fb_objects, min_partial, capacity;
};
// idx is the base-2 logarithm of a power-of-two size, such as 10 for 1024, while 96 and 192 sit in
// slots 1 and 2.
constexpr geometry_row geometry[] = {
    {32, 5, 0, 128, 0, 128, 5, 123},  {64, 6, 0, 64, 0, 64, 5, 123},   {96, 1, 0, 42, 0, 42, 5, 123},
    {128, 7, 0, 32, 0, 32, 5, 123},   {192, 2, 0, 21, 0, 21, 5, 123},  {256, 8, 0, 16, 0, 16, 5, 27},
    {512, 9, 0, 8, 0, 8, 5, 27},      {1024, 10, 1, 8, 0, 4, 5, 19},   {2048, 11, 2, 8, 0, 2, 5, 19},
    {4096, 12, 3, 8, 0, 1, 6, 11},    {8192, 13, 3, 4, 1, 1, 6, 11},
};

TEST_F(fixture, kmalloc_cache_geometry_follows_the_size_table)
{
    for (const auto &g : geometry) {
        // Type 0 is the plain cache and type 1 its reclaimable twin; both must have the same
        // geometry.
        for (int type = 0; type < 2; type++) {
            kmem_cache *s = kcache(g.idx, type);
            ASSERT_NE(s, nullptr) << g.size;
            SCOPED_TRACE(s->name);
            EXPECT_EQ(s->size, g.size);
            EXPECT_EQ(oo_order(s->order_objects), g.order);
            EXPECT_EQ(oo_objects(s->order_objects), g.objects);
            EXPECT_EQ(oo_order(s->fallback_order_objects), g.fb_order);
            EXPECT_EQ(oo_objects(s->fallback_order_objects), g.fb_objects);
            EXPECT_EQ(s->min_partial, g.min_partial);
            EXPECT_EQ(s->sheaf_capacity, g.capacity);
            EXPECT_NE(s->barn, nullptr);
            EXPECT_EQ(s->sheaf_set->main->cache, s);
        }
    }
}

TEST_F(fixture, kmalloc_caches_are_the_listed_twenty_two)
{
    const char *names[] = {"kmalloc-96", "kmalloc-192", "kmalloc-32", "kmalloc-64", "kmalloc-128", "kmalloc-256",
                           "kmalloc-512", "kmalloc-1k", "kmalloc-2k", "kmalloc-4k", "kmalloc-8k"};
    int found = 0;
    for (kmem_cache *s : list_entries(&cache_list, &kmem_cache::list))
        if (s->flags & SLABF_KMALLOC)
            found++;
    // Eleven sizes in two types.
    EXPECT_EQ(found, 22);
    // Parallel to names, which is why both lists start with the two sizes that are not powers of
    // two.
    unsigned int idx[] = {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    for (unsigned i = 0; i < 11; i++) {
        EXPECT_STREQ(kcache(idx[i])->name, names[i]);
        // Skipping the eight characters of "kmalloc-" leaves the size, so "kmalloc-1k" becomes
        // "kmalloc-rcl-1k".
        EXPECT_EQ(std::string(kcache(idx[i], 1)->name), "kmalloc-rcl-" + std::string(names[i] + 8));
        EXPECT_TRUE(kcache(idx[i], 1)->flags & SLABF_RECLAIM_ACCOUNT);
    }
    // By the logarithm rule slots 3 and 4 would hold 8 and 16 bytes, but the smallest class is 32,
    // so they stay empty.
    for (unsigned int empty : {0u, 3u, 4u}) {
        EXPECT_EQ(kcache(empty), nullptr);
        EXPECT_EQ(kcache(empty, 1), nullptr);
    }
    EXPECT_TRUE(slab_is_available());
    EXPECT_NE(slabtest::boot_log.find("SLUB: HWalign=32, Order=0-3, MinObjects=0, CPUs=1, Nodes=1\n"),
              std::string::npos);
}

TEST_F(fixture, size_classes_and_roundup)
{
    struct row {
        size_t size;
        gfp_t gfp;
        const char *cache;
    };
    // The sizes sit on both sides of the class limits: 96 still fits kmalloc-96 and 97 moves on to
    // kmalloc-128. The row with __GFP_RECLAIMABLE shows that the gfp flags, not the size, pick the
    // twin.
    const row rows[] = {{1, 0, "kmalloc-32"},      {24, 0, "kmalloc-32"},          {32, 0, "kmalloc-32"},
                        {33, 0, "kmalloc-64"},     {65, 0, "kmalloc-96"},          {96, 0, "kmalloc-96"},
                        {97, 0, "kmalloc-128"},    {100, __GFP_RECLAIMABLE, "kmalloc-rcl-128"},
                        {129, 0, "kmalloc-192"},   {193, 0, "kmalloc-256"},        {257, 0, "kmalloc-512"},
                        {1025, 0, "kmalloc-2k"},   {8192, 0, "kmalloc-8k"}};
    for (const auto &r : rows)
        EXPECT_STREQ(kmalloc_slab(r.size, r.gfp)->name, r.cache) << r.size;
    // Up to 8192 the result is the size class; past it, 8193 goes to the next power of two, 16384.
    // Zero stays zero, and 5000000, above the 4194304 row, comes back unchanged.
    const std::pair<size_t, size_t> roundup[] = {{0, 0},         {24, 32},       {100, 128},
                                                 {3000, 4096},   {8192, 8192},   {8193, 16384},
                                                 {4194304, 4194304}, {5000000, 5000000}};
    for (auto [in, out] : roundup)
        EXPECT_EQ(kmalloc_size_roundup(in), out) << in;
}

TEST_F(fixture, alignment_rule)
{
    EXPECT_EQ(calculate_alignment(SLABF_HWCACHE_ALIGN, 0, 10), 32u);
    EXPECT_EQ(calculate_alignment(SLABF_HWCACHE_ALIGN, 0, 40), 32u);
    EXPECT_EQ(calculate_alignment(0, 64, 10), 64u);
    // Even with no flag and no requested alignment the result is 32, so that is the floor for
    // every cache.
    EXPECT_EQ(calculate_alignment(0, 0, 10), 32u);
    // 34 is above the floor but not a multiple of 4, the pointer size here, so it is rounded up to
    // 36.
    EXPECT_EQ(calculate_alignment(0, 34, 10), 36u);
}

// Does nothing because only the presence of a constructor matters: it rules out merging and moves
// the free pointer behind the object.
void ctor_nop(void *) {}

TEST_F(fixture, merging_takes_the_oldest_compatible_cache_or_none)
{
    struct row {
        const char *what;
        unsigned int size, align;
        slab_flags_t flags;
        bool ctor;
        const char *merged_into; // NULL: a cache of its own
    };
    // A merge needs a slot of nearly the same size once the request is aligned to 32: 100 becomes
    // 128 and 61 becomes 64, which match exactly, while 130 becomes 160 and kmalloc-192 is 32
    // bytes too large.
    const row rows[] = {
        {"100 bytes fits kmalloc-128", 100, 0, 0, false, "kmalloc-128"},
        {"reclaimable goes to the twin", 100, 0, SLABF_RECLAIM_ACCOUNT, false, "kmalloc-rcl-128"},
        {"64 bytes", 64, 0, 0, false, "kmalloc-64"},
        {"debug flags are dropped", 61, 0, SLABF_POISON | SLABF_RED_ZONE, false, "kmalloc-64"},
        {"a constructor never merges", 100, 0, 0, true, nullptr},
        {"type-safe-by-RCU never merges", 100, 0, SLABF_TYPESAFE_BY_RCU, false, nullptr},
        {"no-merge", 64, 0, SLABF_NO_MERGE, false, nullptr},
        {"notrack", 64, 0, SLABF_NOTRACK, false, nullptr},
        {"DMA must match", 64, 0, SLABF_CACHE_DMA, false, nullptr},
        {"a slot 4 bytes larger is not chosen", 130, 0, 0, false, nullptr}, // aligned 160
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        kmem_cache *target = nullptr;
        int refs = 0;
        // The count is read before the creation because other caches may already have merged into
        // the target; the checks below compare against it rather than a fixed number.
        if (r.merged_into)
            for (kmem_cache *s : list_entries(&cache_list, &kmem_cache::list))
                if (!strcmp(s->name, r.merged_into)) {
                    target = s;
                    refs = s->refcount;
                }
        kmem_cache *s = kmem_cache_create("merge_probe", r.size, r.align, r.flags, r.ctor ? ctor_nop : nullptr);
        ASSERT_NE(s, nullptr);
        if (r.merged_into) {
            // A merge hands back the existing cache itself, under its old name, with one more
            // reference.
            EXPECT_EQ(s, target);
            EXPECT_EQ(s->refcount, refs + 1);
        } else {
            EXPECT_STREQ(s->name, "merge_probe");
            EXPECT_EQ(s->refcount, 1);
        }
        // Drops the reference taken above, so a merge target lives on, while a cache of its own
        // goes away and frees the name "merge_probe" for the next row.
        kmem_cache_destroy(s);
        if (target)
            EXPECT_EQ(target->refcount, refs);
    }
    EXPECT_TRUE(slabtest::warnings.empty());
}

TEST_F(fixture, a_merged_cache_grows_and_survives_one_destroy)
{
    // With merging on, the second cache would join the first, and there would be no two equal
    // candidates to choose between. The switch is global, so it is turned back before m_d is
    // created.
    merge_disabled = true;
    kmem_cache *older = kmem_cache_create("m_older", 2980, 0, 0, nullptr); // a slot size no cache made at boot has
    kmem_cache *newer = kmem_cache_create("m_newer", 2980, 0, 0, nullptr);
    merge_disabled = false;
    ASSERT_NE(older, newer);
    // 2980 and 2998 both round up to a 3008-byte slot, so m_d fits either cache.
    kmem_cache *d = kmem_cache_create("m_d", 2998, 0, 0, nullptr);
    ASSERT_EQ(d, older) << "the walk starts at the oldest cache, not " << d->name;
    EXPECT_EQ(older->refcount, 2);
    // The shared cache takes on the larger object size, and inuse is that size rounded up to a
    // multiple of 4: 2998 gives 3000.
    EXPECT_EQ(older->object_size, 2998u);
    EXPECT_EQ(older->inuse, 3000u);
    // d and older are the same pointer; this takes the count from 2 to 1, so the cache must stay
    // listed and usable until the second destroy.
    kmem_cache_destroy(d);
    bool listed = false;
    for (kmem_cache *s : list_entries(&cache_list, &kmem_cache::list))
        listed |= s == older;
    EXPECT_TRUE(listed);
    void *obj = kmem_cache_alloc(older, GFP_KERNEL);
    EXPECT_NE(obj, nullptr);
    kmem_cache_free(older, obj);
    kmem_cache_destroy(older);
    kmem_cache_destroy(newer);
    kmem_cache_destroy(nullptr);
    EXPECT_TRUE(slabtest::warnings.empty());
}

TEST_F(fixture, creation_errors_warn_and_return_null)
{
    EXPECT_EQ(kmem_cache_create("bad_flags", 64, 0, 0x8000, nullptr), nullptr);
    ASSERT_EQ(slabtest::warnings.size(), 1u);
    EXPECT_EQ(slabtest::warnings[0], "__kmem_cache_create_args(bad_flags) failed with error -22\n");

    // args is cleared before each case so that no field carries over from the one before.
    cache_create_args args = {};
    args.has_free_ptr_offset = true;
    args.free_ptr_offset = 8; // needs a constructor or type-safe-by-RCU
    EXPECT_EQ(__kmem_cache_create_args("bad_offset", 64, &args, SLABF_NO_MERGE), nullptr);
    args = {};
    args.has_free_ptr_offset = true;
    args.free_ptr_offset = 6; // not a multiple of 4
    EXPECT_EQ(__kmem_cache_create_args("bad_offset", 64, &args, SLABF_TYPESAFE_BY_RCU), nullptr);
    args = {};
    args.has_free_ptr_offset = true;
    args.free_ptr_offset = 64; // beyond the object
    EXPECT_EQ(__kmem_cache_create_args("bad_offset", 64, &args, SLABF_TYPESAFE_BY_RCU), nullptr);
    // One warning for the bad flag and one for each of the three bad offsets.
    EXPECT_EQ(slabtest::warnings.size(), 4u);

    args = {};
    args.has_free_ptr_offset = true;
    args.free_ptr_offset = 8;
    // The same offset that failed above without the flag is accepted with SLABF_TYPESAFE_BY_RCU.
    // The pointer then lies inside the object, so the slot stays at 64 bytes.
    kmem_cache *s = __kmem_cache_create_args("good_offset", 64, &args, SLABF_TYPESAFE_BY_RCU);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->offset, 8u);
    EXPECT_EQ(s->size, 64u);
    kmem_cache_destroy(s);
}

TEST_F(fixture, free_pointer_placement)
{
    // With no constructor or RCU rule the free pointer may overwrite the freed object, and it goes
    // in the middle: 40 / 2 = 20. Without SLABF_NO_MERGE this could return an existing 64-byte
    // cache with another offset.
    kmem_cache *mid = kmem_cache_create("fp_mid", 40, 0, SLABF_NO_MERGE, nullptr);
    EXPECT_EQ(mid->offset, 20u);
    EXPECT_EQ(mid->size, 64u);
    kmem_cache *ctor = kmem_cache_create("fp_ctor", 64, 0, 0, ctor_nop);
    EXPECT_EQ(ctor->offset, 64u); // after the object: the slot grows to 96
    EXPECT_EQ(ctor->size, 96u);
    // RCU readers may still look at a freed object, so its bytes must not be overwritten. The
    // pointer goes behind it: 32 + 4 = 36 rounds up to a 64-byte slot.
    kmem_cache *rcu = kmem_cache_create("fp_rcu", 32, 0, SLABF_TYPESAFE_BY_RCU, nullptr);
    EXPECT_EQ(rcu->offset, 32u);
    EXPECT_EQ(rcu->size, 64u);
    EXPECT_EQ(ksize(nullptr), 0u);
    kmem_cache_destroy(mid);
    kmem_cache_destroy(ctor);
    kmem_cache_destroy(rcu);
}

TEST_F(fixture, boot_parameters_bound_the_orders)
{
    // The handlers change global limits, so these are saved here and put back at the end; later
    // caches would otherwise get other orders.
    unsigned int lo = slub_min_order, hi = slub_max_order;
    char v20[] = "20", v5[] = "5";
    // Finds the option in the boot table and calls its handler directly with the value text. The
    // value 20 is cut to 10.
    for (auto *e = __start_boot_options; e < __stop_boot_options; e++) {
        if (!strcmp(e->str, "slab_max_order="))
            e->setup_func(v20);
    }
    EXPECT_EQ(slub_max_order, 10u);
    // Puts the maximum below the coming minimum of 5, so the second handler has to raise the
    // maximum as well.
    slub_max_order = 3;
    for (auto *e = __start_boot_options; e < __stop_boot_options; e++) {
        if (!strcmp(e->str, "slub_min_order="))
            e->setup_func(v5);
    }
    EXPECT_EQ(slub_min_order, 5u);
    EXPECT_EQ(slub_max_order, 5u);
    slub_min_order = lo;
    slub_max_order = hi;
}

} // namespace
