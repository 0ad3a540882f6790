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
#include <vorel/slab_fast.h>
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


// ---- The engine's operations ---------------------------------------------------------------
unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
int do_kmem_cache_create(kmem_cache *s, const char *name, unsigned int size, cache_create_args *args,
                         slab_flags_t flags);
unsigned int calculate_sheaf_capacity(kmem_cache *s, cache_create_args *args);
void slab_free(kmem_cache *s, slab *sl, void *object);
void __kmem_cache_free_bulk(kmem_cache *s, size_t count, void **array);
unsigned int refill_objects(kmem_cache *s, void **array, gfp_t gfp, unsigned int min, unsigned int max);
int refill_sheaf(kmem_cache *s, slab_sheaf *sheaf, gfp_t gfp);
slab_sheaf *__alloc_empty_sheaf(kmem_cache *s, gfp_t gfp, unsigned int capacity);
slab_sheaf *alloc_empty_sheaf(kmem_cache *s, gfp_t gfp);
void free_empty_sheaf(kmem_cache *s, slab_sheaf *sheaf);
void sheaf_flush_unused(kmem_cache *s, slab_sheaf *sheaf);
void free_slab(kmem_cache *s, slab *sl);
inline kmem_cache *kmalloc_slab_inline(size_t size, gfp_t gfp)
{
    unsigned int idx = likely(size <= 192) ? small_size_index[(size - 1) / 8]
                                           : unsigned(32 - __builtin_clz(unsigned(size - 1)));
    if (unlikely(gfp & __GFP_RECLAIMABLE))
        return kmalloc_caches[KMALLOC_RECLAIM][idx];
    return kmalloc_caches[KMALLOC_NORMAL][idx];
}
void free_large_kmalloc(page *page, void *object);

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
