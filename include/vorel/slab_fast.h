// The slab records and the per-CPU fast paths of the cache allocation and free, in line in the
// slab layer's own entries and in the few hot callers elsewhere (socket buffers) that take a
// cache object per packet.  The slow halves stay in mm/slub.cpp.
#pragma once

#include <asm/alloc_fault.h>
#include <vorel/bug.h>
#include <vorel/kobject.h>
#include <vorel/list.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/preempt.h>
#include <vorel/rcupdate.h>
#include <vorel/reciprocal_div.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {


constexpr u32 SLAB_PG_HEAD = 1u << PG_head;
constexpr u32 SLAB_PG_PFMEMALLOC = 1u << PG_active;   // a slab of reserve pages
constexpr u32 SLAB_PG_ON_PARTIAL = 1u << PG_workingset; // a slab on the node's partial list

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

// The engine's slow paths the fast paths fall back on.
void *___slab_alloc(kmem_cache *s, gfp_t gfp, int node, size_t orig_size);
void __slab_free(kmem_cache *s, slab *sl, void *head, void *tail, int count);

// ---- The per-CPU fast paths, in line in kmalloc and kfree ------------------------------------
// The slow halves: main is empty (alloc) or full (free); each returns the locked record with a
// usable main sheaf, or NULL with the lock dropped.
cpu_sheaf_set *__pcs_replace_empty_main(kmem_cache *s, cpu_sheaf_set *pcs, gfp_t gfp);
cpu_sheaf_set *__pcs_replace_full_main(kmem_cache *s, cpu_sheaf_set *pcs, bool allow_spin);
void wipe_object(kmem_cache *s, void *obj);
// Zeroes the object's bytes (the zeroing asked for at allocation).
void zero_object(kmem_cache *s, void *obj);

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

// The steps on an object just taken (never NULL).  The two boot switches and the request are
// tested together first: an allocation that neither wipes on free nor zeroes returns at once.
__always_inline void *slab_post_alloc(kmem_cache *s, gfp_t gfp, void *obj)
{
    if (likely(!(init_on_free | init_on_alloc | bool(gfp & __GFP_ZERO))))
        return obj;
    if (want_wipe(s) && s->offset < s->inuse)
        set_freepointer(s, obj, nullptr);
    if (want_init_on_alloc(s, gfp))
        zero_object(s, obj);
    return obj;
}

// The per-CPU pop: the try-lock, main's last object (a sheaf never holds NULL, so it goes on
// without a second test), main replaced when empty; the slow path when either fails.
__always_inline void *slab_alloc_node_inline(kmem_cache *s, gfp_t gfp, int node, size_t orig_size)
{
    cpu_sheaf_set *pcs = s->sheaf_set;
    void *obj;
    if (likely(pcs_trylock(pcs))) {
        if (unlikely(!pcs->main->size)) {
            pcs = __pcs_replace_empty_main(s, pcs, gfp);
            if (!pcs)
                goto slow;
        }
        slab_sheaf *main = pcs->main;
        obj = main->objects[--main->size];
        pcs_unlock(pcs);
    } else {
    slow:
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

// The cache allocation and free with the per-CPU fast path in line: no call between the
// caller and the sheaf unless the sheaf runs dry (or is full).  The slab layer's own entries
// are these; a hot caller elsewhere in the kernel may take them in line too.
__always_inline void *kmem_cache_alloc_inline(kmem_cache *s, gfp_t gfp, int node)
{
    if (unlikely(!s) || unlikely(arch_fail_slab(gfp)))
        return nullptr;
    void *obj = slab_alloc_node_inline(s, gfp, node, s->object_size);
    arch_slab_event(s, obj, 1);
    return obj;
}

__always_inline void kmem_cache_free_inline(kmem_cache *s, void *object)
{
    // virt_to_slab's steps: the head page is never NULL, only its type is tested.
    page *p = compound_head(virt_to_page(object));
    if (WARN_ON_ONCE(!page_type_is(p, PGTY_slab)))
        return;
    slab_free_inline(s, reinterpret_cast<slab *>(p), object);
}

} // namespace vorel
