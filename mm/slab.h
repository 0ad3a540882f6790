// The slab layer's records, shared by the common layer (slab_common.cpp), the engine
// (slub.cpp) and the tests.
#pragma once

#include <asm/alloc_fault.h>
#include <vorel/err.h>
#include <vorel/kobject.h>
#include <vorel/errno.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/preempt.h>
#include <vorel/reciprocal_div.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/workqueue.h>

#include "slab_deps.h"

namespace vorel {

constexpr unsigned int SLAB_PAGE_SIZE = 4096;
constexpr unsigned int SLAB_CACHE_LINE = 32;
constexpr unsigned int KMALLOC_MIN_SIZE = 32;
constexpr int KMALLOC_SHIFT_HIGH = 13;
constexpr int NR_KMALLOC_TYPES = 2;
constexpr int KMALLOC_NORMAL = 0;
constexpr int KMALLOC_RECLAIM = 1;
constexpr unsigned int MAX_SLAB_ORDER = 10;
constexpr unsigned int MAX_OBJS_PER_PAGE = 32767;
constexpr unsigned int MAX_FULL_SHEAVES = 10;
constexpr unsigned int MAX_EMPTY_SHEAVES = 10;
constexpr unsigned int PCS_BATCH_MAX = 32;
// An unnamed allocation bit: set while a kmalloc cache's sheaf is allocated, so that the
// nested kmalloc takes no sheaf of its own.
constexpr gfp_t __GFP_NO_OBJ_EXT = 0x1000000;
constexpr gfp_t GFP_SLAB_BUG_MASK = 0xfe000006;
constexpr gfp_t GFP_RECLAIM_MASK_PAGES = 0x3bece0;

constexpr slab_flags_t SLAB_DEBUG_FLAGS = 0x487;
constexpr slab_flags_t SLAB_NEVER_MERGE = 0x1e87;
constexpr slab_flags_t SLAB_MERGE_SAME = 0x4060;
constexpr slab_flags_t SLAB_NO_SHEAVES = 0x20c87;
constexpr slab_flags_t SLAB_CREATE_MASK = 0x7fff;

// A slab overlays the page descriptor of its first page: flags, owner, partial-list link (or
// the RCU record while a slab waits for its grace period), free list, counts, page type and the
// reference count the page allocator keeps at zero.
struct slab {
    u32 flags;
    kmem_cache *cache;
    union {
        list_head link;
        rcu_head rcu;
    };
    void *free_head;
    u32 counts; // inuse << 16 | objects << 1
    u32 page_type;
    u32 refcount;
};
static_assert(sizeof(slab) == 32, "a slab is a page descriptor");

inline unsigned int slab_inuse(u32 counts) { return counts >> 16; }
inline unsigned int slab_objects(u32 counts) { return (counts >> 1) & 0x7fff; }
inline u32 slab_counts(unsigned int inuse, unsigned int objects) { return u32(inuse) << 16 | u32(objects) << 1; }

struct kmem_cache_node {
    spinlock_t list_lock;
    unsigned long nr_partial;
    list_head partial;
};

struct slab_sheaf {
    union {
        rcu_head rcu;
        list_head barn_list;
        struct {
            unsigned int capacity;
            bool pfmemalloc;
        };
    };
    kmem_cache *cache;
    unsigned int size;
    int node;
    void *objects[];
};
static_assert(sizeof(slab_sheaf) == 20, "a sheaf header is five words");

struct cpu_sheaf_set {
    u32 lock; // one-byte try-lock: 0 free, 1 taken
    slab_sheaf *main;
    slab_sheaf *spare;
    slab_sheaf *rcu_pending;
};

struct node_barn {
    spinlock_t lock;
    list_head full_list;
    list_head empty_list;
    unsigned int full_count;
    unsigned int empty_count;
};

struct kmem_cache {
    cpu_sheaf_set *sheaf_set;
    slab_flags_t flags;
    unsigned int min_partial;
    unsigned int size;
    unsigned int object_size;
    struct reciprocal_value size_reciprocal;
    unsigned int offset;
    unsigned int sheaf_capacity;
    u32 order_objects;
    u32 fallback_order_objects;
    gfp_t page_gfp;
    int refcount;
    void (*ctor)(void *);
    unsigned int inuse;
    unsigned int align;
    unsigned int left_pad;
    const char *name;
    list_head list;
    node_barn *barn;
    kmem_cache_node *node;
    kobject kobj; // the cache's directory in /sys/kernel/slab
};

inline unsigned int oo_order(u32 oo) { return oo >> 16; }
inline unsigned int oo_objects(u32 oo) { return oo & 0xffff; }

// ---- Globals of the common layer ------------------------------------------------------------
extern list_head cache_list;
extern mutex cache_list_mutex; // creation, merging, destruction and walks of cache_list
extern int slab_boot_stage;
extern bool merge_disabled;
extern kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
extern u8 small_size_index[24];
extern kmem_cache *kmem_cache_cache;      // "kmem_cache"
extern kmem_cache *kmem_cache_node_cache; // "kmem_cache_node"
extern slab_sheaf static_empty_sheaf;
extern unsigned int slub_min_order;
extern unsigned int slub_max_order;
extern unsigned int slub_min_objects;
extern bool node_has_barn;
constexpr int STAGE_DOWN = 0, STAGE_PARTIAL = 1, STAGE_UP = 2, STAGE_FULL = 3;

// ---- Slab pages ----------------------------------------------------------------------------
// The slab of a page (head or tail: a tail page's list link holds its head's address plus 1,
// see prep_compound_page), or NULL when the head's page type is not a slab's.
inline slab *page_slab(page *p)
{
    p = compound_head(p);
    if (!page_type_is(p, PGTY_slab))
        return nullptr;
    return reinterpret_cast<slab *>(p);
}
inline slab *virt_to_slab(const void *addr) { return page_slab(virt_to_page(addr)); }
inline bool slab_pfmemalloc(const slab *s) { return s->flags & SLAB_PG_PFMEMALLOC; }
inline void *slab_address(const slab *s) { return page_address(reinterpret_cast<const page *>(s)); }
inline unsigned int obj_to_index(const kmem_cache *s, const slab *sl, const void *obj)
{
    return reciprocal_divide(u32(uintptr_t(obj) - uintptr_t(slab_address(sl))), s->size_reciprocal);
}
inline void *get_freepointer(const kmem_cache *s, void *obj)
{
    return *reinterpret_cast<void **>(static_cast<char *>(obj) + s->offset);
}
inline void set_freepointer(const kmem_cache *s, void *obj, void *next)
{
    *reinterpret_cast<void **>(static_cast<char *>(obj) + s->offset) = next;
}

// ---- The engine's operations ---------------------------------------------------------------
unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
int do_kmem_cache_create(kmem_cache *s, const char *name, unsigned int size, cache_create_args *args,
                         slab_flags_t flags);
unsigned int calculate_sheaf_capacity(kmem_cache *s, cache_create_args *args);
void slab_free(kmem_cache *s, slab *sl, void *object);
void *___slab_alloc(kmem_cache *s, gfp_t gfp, int node, size_t orig_size);
void __slab_free(kmem_cache *s, slab *sl, void *head, void *tail, int count);
void __kmem_cache_free_bulk(kmem_cache *s, size_t count, void **array);
unsigned int refill_objects(kmem_cache *s, void **array, gfp_t gfp, unsigned int min, unsigned int max);
int refill_sheaf(kmem_cache *s, slab_sheaf *sheaf, gfp_t gfp);
slab_sheaf *__alloc_empty_sheaf(kmem_cache *s, gfp_t gfp, unsigned int capacity);
slab_sheaf *alloc_empty_sheaf(kmem_cache *s, gfp_t gfp);
void free_empty_sheaf(kmem_cache *s, slab_sheaf *sheaf);
void sheaf_flush_unused(kmem_cache *s, slab_sheaf *sheaf);
void free_slab(kmem_cache *s, slab *sl);
// The per-CPU record's try-lock: preemption stays disabled while it is held.  An interrupt that
// finds it taken never waits.
// The record is the cache's for its whole life, so the fast paths read its address once and
// take the lock on it directly.
__always_inline bool pcs_trylock(cpu_sheaf_set *pcs)
{
    preempt_disable();
    if (READ_ONCE(pcs->lock)) {
        preempt_enable();
        return false;
    }
    WRITE_ONCE(pcs->lock, 1u);
    barrier();
    return true;
}
__always_inline void pcs_unlock(cpu_sheaf_set *pcs)
{
    barrier();
    WRITE_ONCE(pcs->lock, 0u);
    preempt_enable();
}
inline bool pcs_trylock(kmem_cache *s) { return pcs_trylock(s->sheaf_set); }
inline void pcs_unlock(kmem_cache *s) { pcs_unlock(s->sheaf_set); }
inline kmem_cache *kmalloc_slab_inline(size_t size, gfp_t gfp)
{
    unsigned int idx = likely(size <= 192) ? small_size_index[(size - 1) / 8]
                                           : unsigned(32 - __builtin_clz(unsigned(size - 1)));
    if (unlikely(gfp & __GFP_RECLAIMABLE))
        return kmalloc_caches[KMALLOC_RECLAIM][idx];
    return kmalloc_caches[KMALLOC_NORMAL][idx];
}
void free_large_kmalloc(page *page, void *object);

// ---- The per-CPU fast paths, in line in kmalloc and kfree ------------------------------------
// The slow halves: main is empty (alloc) or full (free); each returns the locked record with a
// usable main sheaf, or NULL with the lock dropped.
cpu_sheaf_set *__pcs_replace_empty_main(kmem_cache *s, cpu_sheaf_set *pcs, gfp_t gfp);
cpu_sheaf_set *__pcs_replace_full_main(kmem_cache *s, cpu_sheaf_set *pcs, bool allow_spin);
void wipe_object(kmem_cache *s, void *obj);
// Zeroes the object's bytes (the zeroing asked for at allocation).
void zero_object(kmem_cache *s, void *obj);

__always_inline void *alloc_from_pcs(kmem_cache *s, gfp_t gfp)
{
    cpu_sheaf_set *pcs = s->sheaf_set;
    if (!pcs_trylock(pcs))
        return nullptr;
    if (unlikely(!pcs->main->size)) {
        pcs = __pcs_replace_empty_main(s, pcs, gfp);
        if (!pcs)
            return nullptr;
    }
    slab_sheaf *main = pcs->main;
    void *obj = main->objects[--main->size];
    pcs_unlock(pcs);
    return obj;
}

__always_inline bool want_init_on_alloc(kmem_cache *s, gfp_t gfp)
{
    if (gfp & __GFP_ZERO)
        return true;
    return init_on_alloc && !s->ctor && !(s->flags & (SLABF_TYPESAFE_BY_RCU | SLABF_POISON));
}

__always_inline bool want_wipe(kmem_cache *s)
{
    return init_on_free && !s->ctor && !(s->flags & (SLABF_TYPESAFE_BY_RCU | SLABF_POISON));
}

// The steps on an object just taken (never NULL).
__always_inline void *slab_post_alloc(kmem_cache *s, gfp_t gfp, void *obj)
{
    if (want_wipe(s) && s->offset < s->inuse)
        set_freepointer(s, obj, nullptr);
    if (want_init_on_alloc(s, gfp))
        zero_object(s, obj);
    return obj;
}

__always_inline void *slab_alloc_node_inline(kmem_cache *s, gfp_t gfp, int node, size_t orig_size)
{
    void *obj = alloc_from_pcs(s, gfp);
    if (unlikely(!obj)) {
        obj = ___slab_alloc(s, gfp, node, orig_size);
        if (!obj)
            return nullptr;
    }
    return slab_post_alloc(s, gfp, obj);
}

__always_inline bool free_to_pcs(kmem_cache *s, void *obj, bool allow_spin)
{
    cpu_sheaf_set *pcs = s->sheaf_set;
    if (!pcs_trylock(pcs))
        return false;
    if (unlikely(pcs->main->size == s->sheaf_capacity)) {
        pcs = __pcs_replace_full_main(s, pcs, allow_spin);
        if (!pcs)
            return false;
    }
    slab_sheaf *main = pcs->main;
    main->objects[main->size++] = obj;
    pcs_unlock(pcs);
    return true;
}

__always_inline void slab_free_inline(kmem_cache *s, slab *sl, void *object)
{
    arch_slab_event(s, object, -1);
    if (want_wipe(s))
        wipe_object(s, object);
    if (unlikely(slab_pfmemalloc(sl)) || !free_to_pcs(s, object, true))
        __slab_free(s, sl, object, object, 1);
}

// Barn operations.
slab_sheaf *barn_get_empty_sheaf(node_barn *barn);
void barn_put_empty_sheaf(node_barn *barn, slab_sheaf *sheaf);
void barn_put_full_sheaf(node_barn *barn, slab_sheaf *sheaf);
slab_sheaf *barn_replace_empty_sheaf(node_barn *barn, slab_sheaf *empty);
slab_sheaf *barn_replace_full_sheaf(node_barn *barn, slab_sheaf *full);
void barn_shrink(kmem_cache *s, node_barn *barn);
void barn_init(node_barn *barn);

// Maintenance.
void flush_all_cpus_locked(kmem_cache *s);
// The workqueue of the sheaf-flush work, made by kmem_cache_init_late (null before, or if that failed).
extern workqueue *slub_flushwq;
int __kmem_cache_shrink(kmem_cache *s);
int __kmem_cache_shutdown(kmem_cache *s);
void __kmem_cache_release(kmem_cache *s);
bool __kmem_cache_empty(kmem_cache *s);
int slub_cpu_setup(unsigned int cpu);
int slub_cpu_dead(unsigned int cpu);
bool slab_unmergeable(kmem_cache *s);
// Frees what the cache holds, its name and its record (the kobject's release with sysfs up).
void slab_kmem_cache_release(kmem_cache *s);

// ---- /sys/kernel/slab (slab_sysfs.cpp) ------------------------------------------------------
extern kset *slab_kset;
int slab_sysfs_init();
// The cache's directory (and its name's link when it may be merged); 0 or an error.
int sysfs_slab_add(kmem_cache *s);
// name as a link to s's directory, or queued until sysfs is up; 0 or an error.
int sysfs_slab_alias(kmem_cache *s, const char *name);
void sysfs_slab_unlink(kmem_cache *s);
void sysfs_slab_release(kmem_cache *s);

} // namespace vorel
