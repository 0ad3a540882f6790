// The slab allocator's interface: named object caches (kmem_cache), the general-purpose
// kmalloc family, bulk operations, prefilled sheaves and the heap copies of strings and buffers.
#pragma once

#include <vorel/compiler.h>
#include <vorel/gfp.h>
#include <vorel/types.h>

namespace vorel {

// Slab flags a cache creator may pass (bits 0-14) and the bootstrap mark.
using slab_flags_t = u32;
constexpr slab_flags_t SLABF_CONSISTENCY_CHECKS = 0x1;
constexpr slab_flags_t SLABF_RED_ZONE = 0x2;
constexpr slab_flags_t SLABF_POISON = 0x4;
constexpr slab_flags_t SLABF_KMALLOC = 0x8;
constexpr slab_flags_t SLABF_HWCACHE_ALIGN = 0x10;
constexpr slab_flags_t SLABF_CACHE_DMA = 0x20;
constexpr slab_flags_t SLABF_CACHE_DMA32 = 0x40;
constexpr slab_flags_t SLABF_STORE_USER = 0x80;
constexpr slab_flags_t SLABF_PANIC = 0x100;
constexpr slab_flags_t SLABF_TYPESAFE_BY_RCU = 0x200;
constexpr slab_flags_t SLABF_TRACE = 0x400;
constexpr slab_flags_t SLABF_NOTRACK = 0x800;
constexpr slab_flags_t SLABF_NO_MERGE = 0x1000;
constexpr slab_flags_t SLABF_RECLAIM_ACCOUNT = 0x4000;
constexpr slab_flags_t SLABF_BOOT = 0x20000;

// Every zero-byte request gets this address; frees ignore any pointer at or below it.
#define ZERO_SIZE_PTR (reinterpret_cast<void *>(16))
__always_inline bool ZERO_OR_NULL_PTR(const void *p) { return reinterpret_cast<uintptr_t>(p) <= 16; }

constexpr size_t KMALLOC_MAX_CACHE_SIZE = 8192;
constexpr size_t KMALLOC_MAX_SIZE = 4u << 20;

struct kmem_cache;
struct slab_sheaf;

struct cache_create_args {
    unsigned int align;
    unsigned int user_offset;
    unsigned int user_size;
    unsigned int free_ptr_offset;
    bool has_free_ptr_offset;
    void (*ctor)(void *);
    unsigned int sheaf_capacity;
};

// Caches.
kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size, cache_create_args *args,
                                     slab_flags_t flags);
inline kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
                                     void (*ctor)(void *))
{
    cache_create_args args = {};
    args.align = align;
    args.ctor = ctor;
    return __kmem_cache_create_args(name, size, &args, flags);
}
void kmem_cache_destroy(kmem_cache *s);
int kmem_cache_shrink(kmem_cache *s);
unsigned int kmem_cache_size(kmem_cache *s);
bool slab_is_available();
void kmem_cache_init();
void kmem_cache_init_late();

void *kmem_cache_alloc_noprof(kmem_cache *s, gfp_t gfp);
void *kmem_cache_alloc_lru_noprof(kmem_cache *s, void *lru, gfp_t gfp);
void *kmem_cache_alloc_node_noprof(kmem_cache *s, gfp_t gfp, int node);
inline void *kmem_cache_alloc(kmem_cache *s, gfp_t gfp) { return kmem_cache_alloc_noprof(s, gfp); }
inline void *kmem_cache_zalloc(kmem_cache *s, gfp_t gfp) { return kmem_cache_alloc_noprof(s, gfp | __GFP_ZERO); }
void kmem_cache_free(kmem_cache *s, void *object);
bool kmem_cache_charge(void *object, gfp_t gfp);

// Bulk operations and prefilled sheaves.
int kmem_cache_alloc_bulk_noprof(kmem_cache *s, gfp_t gfp, size_t count, void **array);
inline int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t gfp, size_t count, void **array)
{
    return kmem_cache_alloc_bulk_noprof(s, gfp, count, array);
}
void kmem_cache_free_bulk(kmem_cache *s, size_t count, void **array);
inline void kfree_bulk(size_t count, void **array) { kmem_cache_free_bulk(nullptr, count, array); }
slab_sheaf *kmem_cache_prefill_sheaf(kmem_cache *s, gfp_t gfp, unsigned int count);
void *kmem_cache_alloc_from_sheaf_noprof(kmem_cache *s, gfp_t gfp, slab_sheaf *sheaf);
int kmem_cache_refill_sheaf(kmem_cache *s, gfp_t gfp, slab_sheaf **sheafp, unsigned int count);
void kmem_cache_return_sheaf(kmem_cache *s, gfp_t gfp, slab_sheaf *sheaf);
unsigned int kmem_cache_sheaf_size(slab_sheaf *sheaf);
void *kmalloc_nolock_noprof(size_t size, gfp_t gfp, int node);
void kfree_nolock(const void *object);
void defer_free_barrier();

// kmalloc.
void *__kmalloc_noprof(size_t size, gfp_t gfp);
void *__kmalloc_node_noprof(size_t size, gfp_t gfp, int node);
void *__kmalloc_node_track_caller_noprof(size_t size, gfp_t gfp, int node, unsigned long caller);
void *__kmalloc_cache_noprof(kmem_cache *s, gfp_t gfp, size_t size);
void *__kmalloc_cache_node_noprof(kmem_cache *s, gfp_t gfp, int node, size_t size);
void *__kmalloc_large_noprof(size_t size, gfp_t gfp);
void *__kmalloc_large_node_noprof(size_t size, gfp_t gfp, int node);
void *kzalloc_noprof(size_t size, gfp_t gfp);
void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *p);
void kfree_sensitive(const void *p);
size_t ksize(const void *p);
size_t kmalloc_size_roundup(size_t size);
void *krealloc_node_align_noprof(const void *p, size_t new_size, unsigned long align, gfp_t gfp, int node);
inline void *krealloc(const void *p, size_t new_size, gfp_t gfp)
{
    return krealloc_node_align_noprof(p, new_size, 1, gfp, -1);
}
void *__kvmalloc_node_noprof(size_t size, unsigned long align, gfp_t gfp, int node);
inline void *kvmalloc(size_t size, gfp_t gfp) { return __kvmalloc_node_noprof(size, 1, gfp, -1); }
void *kvrealloc_node_align_noprof(const void *p, size_t new_size, unsigned long align, gfp_t gfp, int node);
void kvfree(const void *p);
void kvfree_atomic(const void *p);
void kvfree_sensitive(const void *p, size_t len);
struct rcu_head;
// Frees ptr after an RCU grace period.  head is the rcu_head embedded in the object ptr points
// at; without one (NULL) the caller may sleep and the call waits for the grace period itself.
void kvfree_call_rcu(rcu_head *head, void *ptr);
kmem_cache *kmalloc_slab(size_t size, gfp_t gfp);
gfp_t kmalloc_fix_flags(gfp_t flags);
void *kmem_buckets_create(const char *name, slab_flags_t flags, unsigned int useroffset, unsigned int usersize,
                          void (*ctor)(void *));

inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
// NULL when n * size overflows.
inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return kmalloc(bytes, flags);
}
inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }

// Prints, as a continuation of the caller's line, what kind of memory an address is.
void mem_dump_obj(void *object);

// Heap copies of strings and buffers.
char *kstrdup(const char *s, gfp_t gfp);
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *p);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp);
inline void *kmemdup(const void *src, size_t len, gfp_t gfp) { return kmemdup_noprof(src, len, gfp); }
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);
void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp);
void *kvmemdup(const void *src, size_t len, gfp_t gfp);
// Heap copies of user memory (mm/memdup_user.cpp): the copy, or an error pointer (-ENOMEM,
// -EFAULT; strndup_user also -EINVAL for a string longer than n bytes with its NUL).
void *memdup_user(const void *src, size_t len);
void *memdup_user_nul(const void *src, size_t len);
void *vmemdup_user(const void *src, size_t len); // freed with kvfree
char *strndup_user(const char *s, long n);

} // namespace vorel
