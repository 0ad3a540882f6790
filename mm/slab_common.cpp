// The common slab layer: cache creation and merging, the global cache list, destruction, the
// kmalloc size classes and the slab layer's start-up.
#include <vorel/vsprintf_internal.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/string.h>

#include <vorel/cpuhotplug.h>

#include "slab.h"

namespace vorel {

// Implements cache creation, sharing and teardown, maps kmalloc sizes to caches, and builds the
// first caches during start-up. A creation request first searches cache_list for a compatible
// cache to share, and only then allocates a record and hands it to do_kmem_cache_create. Each
// sharer holds one count in refcount, so destruction dismantles a cache only when the last one
// leaves. cache_list_mutex covers the search, the count and the list changes. kmem_cache_init must
// run first, since creation takes its records from kmem_cache_cache, and slab_boot_stage records
// how far start-up has got.
constinit list_head cache_list = LIST_HEAD_INIT(cache_list);
constinit DEFINE_MUTEX(cache_list_mutex);
constinit int slab_boot_stage = STAGE_DOWN;
constinit bool merge_disabled = false;
// Indexed by type, then size class: 1 is 96 bytes, 2 is 192, and n from 5 to 13 is 2^n. Slots 0, 3
// and 4 stay null, so walks over the table must test for null.
constinit kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1] = {};
// Maps (size - 1) / 8 to a size class for sizes 1 to 192. For example, 100 gives entry 12, which
// is 7, the 128-byte class.
constinit u8 small_size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};
constinit kmem_cache *kmem_cache_cache = nullptr;
constinit kmem_cache *kmem_cache_node_cache = nullptr;

bool slab_is_available() { return slab_boot_stage >= STAGE_UP; }

// ---- Boot parameters -----------------------------------------------------------------------

static int setup_slab_nomerge(char *)
{
    // The merge and nomerge handlers write the same flag, so the last one run decides.
    merge_disabled = true;
    return 1;
}
static int setup_slab_merge(char *)
{
    merge_disabled = false;
    return 1;
}
__setup_param("slab_nomerge", slab_nomerge, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge, setup_slab_nomerge, 0);
__setup_param("slab_merge", slab_merge, setup_slab_merge, 0);
__setup_param("slub_merge", slub_merge, setup_slab_merge, 0);

static int setup_slub_min_order(char *str)
{
    unsigned int v;
    if (kstrtouint(str, 0, &v))
        return -EINVAL;
    slub_min_order = v;
    // Keeps min order <= max order by moving the other bound, so when the two settings conflict
    // the one parsed later wins.
    if (slub_min_order > slub_max_order)
        slub_max_order = slub_min_order;
    return 0;
}
static int setup_slub_max_order(char *str)
{
    unsigned int v;
    if (kstrtouint(str, 0, &v))
        return -EINVAL;
    // An order above MAX_SLAB_ORDER is cut to it rather than refused: 20 becomes 10. A minimum
    // order above the new maximum is then lowered to match.
    slub_max_order = min(v, MAX_SLAB_ORDER);
    if (slub_min_order > slub_max_order)
        slub_min_order = slub_max_order;
    return 0;
}
static int setup_slub_min_objects(char *str)
{
    unsigned int v;
    if (kstrtouint(str, 10, &v))
        return -EINVAL;
    slub_min_objects = v;
    return 0;
}
__setup_param("slab_min_order=", slab_min_order, setup_slub_min_order, 1);
__setup_param("slub_min_order=", slub_min_order, setup_slub_min_order, 1);
__setup_param("slab_max_order=", slab_max_order, setup_slub_max_order, 1);
__setup_param("slub_max_order=", slub_max_order, setup_slub_max_order, 1);
__setup_param("slab_min_objects=", slab_min_objects, setup_slub_min_objects, 1);
__setup_param("slub_min_objects=", slub_min_objects, setup_slub_min_objects, 1);

// ---- Alignment and merging -----------------------------------------------------------------

unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
    // Starts from the 32-byte cache line and halves it while the object would fit in half, so a
    // 10-byte object asks for 16. The KMALLOC_MIN_SIZE floor below still applies, so the result is
    // never under 32; a larger alignment from the caller is kept.
    if (flags & SLABF_HWCACHE_ALIGN) {
        unsigned int ralign = SLAB_CACHE_LINE;
        while (size <= ralign / 2)
            ralign /= 2;
        align = max(align, ralign);
    }
    align = max(align, KMALLOC_MIN_SIZE);
    return ALIGN(align, 4u);
}

bool slab_unmergeable(kmem_cache *s)
{
    // A negative refcount marks a start-up cache that must not be shared; create_boot_cache sets
    // it to -1.
    return merge_disabled || (s->flags & SLAB_NEVER_MERGE) || s->ctor || s->refcount < 0;
}

// Returns a cache that can also serve the described objects, or null. It takes no reference: the
// caller must hold cache_list_mutex and raise refcount before dropping it.
static kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags, void (*ctor)(void *))
{
    if (merge_disabled || ctor || (flags & SLAB_NEVER_MERGE))
        return nullptr;
    // Rounds the request as a new cache would be laid out: 100 bytes with no alignment asked
    // become 128 at alignment 32, so only a cache with a suitable s->size of 128 to 131 can match.
    size = ALIGN(size, 4u);
    align = calculate_alignment(flags, align, size);
    size = ALIGN(size, align);
    // New caches are added at the head, so the reverse walk tries the oldest first.
    for (kmem_cache *s : list_entries_reverse(&cache_list, &kmem_cache::list)) {
        if (slab_unmergeable(s))
            continue;
        if (size > s->size)
            continue;
        if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
            continue;
        // The object stride must be a multiple of the wanted alignment, which is taken to be a
        // power of two, or later objects in a slab would be misaligned.
        if (s->size & (align - 1))
            continue;
        // Less than one 4-byte word may be wasted per object; a looser fit gets its own cache.
        if (s->size - size >= 4)
            continue;
        return s;
    }
    return nullptr;
}

// ---- Creation and destruction --------------------------------------------------------------

kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size, cache_create_args *args,
                                     slab_flags_t flags)
{
    kmem_cache *s = nullptr;
    const char *cache_name = nullptr;
    int err;

    flags &= ~SLAB_DEBUG_FLAGS;
    // A caller that asks for its own sheaf capacity needs a cache of its own, since a shared one
    // would keep the capacity it was created with.
    if (args->sheaf_capacity)
        flags |= SLABF_NO_MERGE;
    mutex_lock(&cache_list_mutex);
    if (flags & ~SLAB_CREATE_MASK) {
        err = -EINVAL;
        goto out_unlock;
    }
    args->user_offset = args->user_size = 0;

    s = find_mergeable(object_size, args->align, flags, args->ctor);
    if (s) {
        // A failed alias is only logged, because the shared cache works without its sysfs name.
        if (sysfs_slab_alias(s, name))
            pr_err("SLUB: Unable to add cache alias %s to sysfs\n", name);
        s->refcount++;
        // The shared record must describe its largest user. If a 100-byte cache is joined by a
        // 120-byte one, kmem_cache_size reports 120 to both.
        s->object_size = max(s->object_size, object_size);
        s->inuse = max(s->inuse, ALIGN(object_size, 4u));
        mutex_unlock(&cache_list_mutex);
        return s;
    }

    // The cache keeps its own reference to the name, so the caller's string may go away after the
    // call. slab_kmem_cache_release drops it.
    cache_name = kstrdup_const(name, GFP_KERNEL);
    if (!cache_name) {
        err = -ENOMEM;
        goto out_unlock;
    }
    args->align = calculate_alignment(flags, args->align, object_size);
    // A caller-chosen free pointer offset must start inside the object, be a multiple of 4, and
    // come with a constructor or SLABF_TYPESAFE_BY_RCU. For a 64-byte object, 60 passes while 62
    // and 64 are refused.
    if (args->has_free_ptr_offset &&
        (args->free_ptr_offset >= object_size || !((flags & SLABF_TYPESAFE_BY_RCU) || args->ctor) ||
         (args->free_ptr_offset & 3))) {
        err = -EINVAL;
        goto out_free_name;
    }
    s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cache, GFP_KERNEL));
    if (!s) {
        err = -ENOMEM;
        goto out_free_name;
    }
    err = do_kmem_cache_create(s, cache_name, object_size, args, flags);
    if (err) {
        kmem_cache_free(kmem_cache_cache, s);
        s = nullptr;
        goto out_free_name;
    }
    s->refcount = 1;
    list_add(&s->list, &cache_list);
    if (slab_boot_stage == STAGE_FULL && sysfs_slab_add(s))
        pr_err("SLUB: Unable to add cache %s to sysfs\n", s->name);
    mutex_unlock(&cache_list_mutex);
    return s;

// Unwinds in reverse order of acquisition. The messages after the unlock use the caller's name,
// since cache_name may already be freed.
out_free_name:
    kfree_const(cache_name);
out_unlock:
    mutex_unlock(&cache_list_mutex);
    if (flags & SLABF_PANIC)
        panic("%s: Failed to create slab '%s'. Error %d\n", "__kmem_cache_create_args", name, err);
    WARN(true, "%s(%s) failed with error %d\n", "__kmem_cache_create_args", name, err);
    return nullptr;
}

void slab_kmem_cache_release(kmem_cache *s)
{
    // The engine's data goes first because reaching it needs the record, and the record itself
    // goes last.
    __kmem_cache_release(s);
    kfree_const(s->name);
    kmem_cache_free(kmem_cache_cache, s);
}

void kmem_cache_destroy(kmem_cache *s)
{
    if (!s)
        return;
    // Objects this cache gave to deferred freeing, and deferred lock-free frees, go first.
    if (s->sheaf_capacity)
        kvfree_rcu_barrier_on_cache(s);
    // Both waits come before the mutex and the shutdown, so that objects still queued for freeing
    // are not counted as left over.
    defer_free_barrier();
    mutex_lock(&cache_list_mutex);
    // With two users the first call only lowers the count to 1 and returns; the second one
    // dismantles the cache.
    if (--s->refcount > 0) {
        mutex_unlock(&cache_list_mutex);
        return;
    }
    bool left = __kmem_cache_shutdown(s) != 0;
    WARN(left, "%s %s: Slab cache still has objects when called from %pS", "kmem_cache_destroy", s->name,
         __builtin_return_address(0));
    list_del(&s->list);
    mutex_unlock(&cache_list_mutex);
    bool in_sysfs = slab_boot_stage == STAGE_FULL;
    if (in_sysfs)
        sysfs_slab_unlink(s);
    // Leftover objects still belong to this cache, so its record and name are deliberately kept,
    // though it is already off the list.
    if (left)
        return;
    // Slabs of such a cache are freed by RCU callbacks that may still use the record, so they must
    // finish before it is released.
    if (s->flags & SLABF_TYPESAFE_BY_RCU)
        rcu_barrier();
    // A cache whose sysfs object was never initialized has no kobject release to rely on and is
    // freed directly.
    if (in_sysfs && s->kobj.initialized)
        sysfs_slab_release(s); // the last reference releases the cache
    else
        slab_kmem_cache_release(s);
}

int kmem_cache_shrink(kmem_cache *s) { return __kmem_cache_shrink(s); }

unsigned int kmem_cache_size(kmem_cache *s) { return s->object_size; }

// ---- kmalloc size classes ------------------------------------------------------------------

static unsigned int kmalloc_index(size_t size)
{
    // Size must be from 1 to 8192. Zero would wrap in size - 1 and index outside the tables. Above
    // 192 the class is the next power of two: 200 gives fls(199) = 8, the 256-byte class.
    if (size <= 192)
        return small_size_index[(size - 1) / 8];
    return unsigned(fls(unsigned(size - 1)));
}

kmem_cache *kmalloc_slab(size_t size, gfp_t gfp)
{
    int type = (gfp & __GFP_RECLAIMABLE) ? KMALLOC_RECLAIM : KMALLOC_NORMAL;
    return kmalloc_caches[type][kmalloc_index(size)];
}

gfp_t kmalloc_fix_flags(gfp_t flags)
{
    gfp_t invalid = flags & GFP_SLAB_BUG_MASK;
    flags &= ~GFP_SLAB_BUG_MASK;
    // The call carries on with the offending bits removed instead of failing; the stack dump shows
    // who passed them.
    pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid, &invalid, flags,
            &flags);
    dump_stack();
    return flags;
}

void *kmem_buckets_create(const char *, slab_flags_t, unsigned int, unsigned int, void (*)(void *))
{
    // Makes no separate buckets: the caller gets a non-null marker that must not be dereferenced.
    return ZERO_SIZE_PTR;
}

struct kmalloc_info_entry {
    const char *name[NR_KMALLOC_TYPES];
    unsigned int size;
};
#define KMALLOC_INFO(n, label) {{"kmalloc-" #label, "kmalloc-rcl-" #label}, n}
// The order must match kmalloc_index: 96 and 192 sit in slots 1 and 2, and from slot 3 on slot n
// holds 2^n.
static constexpr kmalloc_info_entry kmalloc_info[] = {
    KMALLOC_INFO(0, 0),       KMALLOC_INFO(96, 96),     KMALLOC_INFO(192, 192),   KMALLOC_INFO(8, 8),
    KMALLOC_INFO(16, 16),     KMALLOC_INFO(32, 32),     KMALLOC_INFO(64, 64),     KMALLOC_INFO(128, 128),
    KMALLOC_INFO(256, 256),   KMALLOC_INFO(512, 512),   KMALLOC_INFO(1024, 1k),   KMALLOC_INFO(2048, 2k),
    KMALLOC_INFO(4096, 4k),   KMALLOC_INFO(8192, 8k),   KMALLOC_INFO(16384, 16k), KMALLOC_INFO(32768, 32k),
    KMALLOC_INFO(65536, 64k), KMALLOC_INFO(131072, 128k), KMALLOC_INFO(262144, 256k), KMALLOC_INFO(524288, 512k),
    KMALLOC_INFO(1048576, 1M), KMALLOC_INFO(2097152, 2M),
};

size_t kmalloc_size_roundup(size_t size)
{
    if (size && size <= KMALLOC_MAX_CACHE_SIZE) {
        kmem_cache *c = kmalloc_slab(size, 0);
        // Before the class has a cache, the table supplies the size it will have.
        return c ? c->object_size : kmalloc_info[kmalloc_index(size)].size;
    }
    if (size > KMALLOC_MAX_CACHE_SIZE && size <= KMALLOC_MAX_SIZE) {
        // Larger requests round up to a power-of-two number of pages: 20000 goes from 4096 through
        // 8192 and 16384 to 32768. Zero and sizes over the limit are returned unchanged.
        size_t bytes = SLAB_PAGE_SIZE;
        while (bytes < size)
            bytes <<= 1;
        return bytes;
    }
    return size;
}

// ---- Start-up ------------------------------------------------------------------------------

static void create_boot_cache(kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
                              unsigned int useroffset, unsigned int usersize)
{
    cache_create_args args = {};
    unsigned int align = KMALLOC_MIN_SIZE;
    // size & -size is the largest power of two dividing the size, so kmalloc objects are naturally
    // aligned: 256 gives 256, 192 gives 64, and 96 gives 32.
    if (flags & SLABF_KMALLOC)
        align = max(align, size & -size);
    args.align = calculate_alignment(flags, align, size);
    args.user_offset = useroffset;
    args.user_size = usersize;
    int err = do_kmem_cache_create(s, name, size, &args, flags);
    if (err)
        panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
    s->refcount = -1;
}

static constinit kmem_cache boot_kmem_cache_node = {};
static constinit kmem_cache boot_kmem_cache = {};

// Moves a static start-up record into one allocated from "kmem_cache".
static kmem_cache *bootstrap(kmem_cache *static_cache)
{
    auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cache, GFP_NOWAIT));
    memcpy(s, static_cache, sizeof(kmem_cache));
    // Slabs already in use point at the static record and must follow the move. The node is
    // reached by pointer, so the copy shares it and its partial list needs no relinking.
    for (slab *sl : list_entries(&s->node->partial, &slab::link))
        sl->cache = s;
    list_add(&s->list, &cache_list);
    return s;
}

static void new_kmalloc_cache(int idx, int type)
{
    if (kmalloc_caches[type][idx])
        return;
    auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cache, GFP_NOWAIT));
    const char *name = kmalloc_info[idx].name[type];
    if (!s)
        panic("Out of memory when creating slab %s\n", name);
    slab_flags_t flags = SLABF_KMALLOC | (type == KMALLOC_RECLAIM ? SLABF_RECLAIM_ACCOUNT : 0);
    unsigned int size = kmalloc_info[idx].size;
    create_boot_cache(s, name, size, flags, 0, size);
    list_add(&s->list, &cache_list);
    // Replaces the -1 set by create_boot_cache, so that ordinary caches may share a kmalloc cache.
    s->refcount = 1;
    kmalloc_caches[type][idx] = s;
}

void kmem_cache_init()
{
    // Slab debugging is off in this build: pointer hashing keeps its automatic choice.
    hash_pointers_finalize(false);
    kmem_cache_node_cache = &boot_kmem_cache_node;
    kmem_cache_cache = &boot_kmem_cache;
    node_has_barn = true;

    create_boot_cache(kmem_cache_node_cache, "kmem_cache_node", sizeof(kmem_cache_node),
                      SLABF_HWCACHE_ALIGN | SLABF_BOOT, 0, 0);
    slab_boot_stage = STAGE_PARTIAL;
    create_boot_cache(kmem_cache_cache, "kmem_cache", sizeof(kmem_cache), SLABF_HWCACHE_ALIGN | SLABF_BOOT, 0, 0);

    // The first call allocates from the static record it is about to replace; the second already
    // allocates from the moved cache.
    kmem_cache_cache = bootstrap(&boot_kmem_cache);
    kmem_cache_node_cache = bootstrap(&boot_kmem_cache_node);

    // No 8-byte or 16-byte cache is made below, so sizes up to 24 are sent to the 32-byte class.
    for (int i = 0; i < 3; i++)
        small_size_index[i] = 5;
    for (int type = KMALLOC_NORMAL; type < NR_KMALLOC_TYPES; type++) {
        new_kmalloc_cache(1, type);
        new_kmalloc_cache(2, type);
        for (int i = 5; i <= KMALLOC_SHIFT_HIGH; i++)
            new_kmalloc_cache(i, type);
    }
    slab_boot_stage = STAGE_UP;

    // Sheaves are added only now because barns and sheaves are themselves allocated, which needs
    // working kmalloc caches. Only the normal type is covered here.
    for (int i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
        kmem_cache *s = kmalloc_caches[KMALLOC_NORMAL][i];
        if (!s)
            continue;
        unsigned int capacity = calculate_sheaf_capacity(s, nullptr);
        if (!capacity)
            continue;
        s->barn = static_cast<node_barn *>(kmalloc(sizeof(node_barn), GFP_KERNEL));
        if (!s->barn)
            panic("Out of memory when creating kmem_cache %s\n", s->name);
        barn_init(s->barn);
        slab_sheaf *main = __alloc_empty_sheaf(s, GFP_KERNEL, capacity);
        if (!main)
            panic("Out of memory when creating kmem_cache %s\n", s->name);
        s->sheaf_set->main = main;
        // Set last, once the barn and main sheaf are in place, since a nonzero capacity marks a
        // cache as having sheaves.
        s->sheaf_capacity = capacity;
    }
    // The dead CPU's sheaves go back to the slabs (registered only: CPU 0 never goes down).
    __cpuhp_setup_state(CPUHP_SLUB_DEAD, "slub:dead", false, slub_cpu_setup, slub_cpu_dead);
    pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", int(SLAB_CACHE_LINE), slub_min_order,
            slub_max_order, slub_min_objects, 1u, 1u);
}

constinit workqueue *slub_flushwq = nullptr;

void kmem_cache_init_late()
{
    // WQ_MEM_RECLAIM gives the queue a rescuer thread, so flushing can progress when memory is too
    // short for new workers. Failure only warns and leaves the pointer null.
    slub_flushwq = alloc_workqueue("slub_flushwq", WQ_MEM_RECLAIM | WQ_PERCPU, 0);
    WARN_ON(!slub_flushwq);
}

} // namespace vorel
