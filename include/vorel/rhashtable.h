// Resizable hash tables: readers look up under RCU without locks while writers lock single
// buckets, and a background rehash grows or shrinks the bucket array by building a second table
// and moving entries chain by chain while lookups and inserts go on.
//
// Objects embed an rhash_head (a one-word link).  A bucket word points to the first entry of
// its chain, with bit 0 as the bucket's lock bit; 0 (1 locked) is an empty bucket.  A chain
// ends not with NULL but with a nulls marker, the bucket word's address with bit 0 set, so a
// reader at the end learns which bucket it walked and can tell that a concurrent move put it
// on another chain.  While a resize runs, the table links to its future table, and readers and
// writers that miss in one table go on to the next.
//
// An rhltable is the same table where objects with equal keys form a list hanging from one
// chain entry instead of being refused.
//
// The lookup, insert and remove paths are inline here for the table's users; the slow insert,
// the resize machinery, the walkers and destruction are in lib/rhashtable.cpp.
#pragma once

#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>
#include <vorel/jhash.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/preempt.h>
#include <vorel/rcupdate.h>
#include <vorel/rhashtable_types.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/workqueue.h>

namespace vorel {

struct rhlist_head {
    rhash_head rhead;
    rhlist_head *next; // the next object with the same key
};

// A bucket word: the chain's first entry, bit 0 the lock.
struct rhash_lock_head;

struct bucket_table {
    unsigned int size;  // buckets, a power of two
    unsigned int nest;  // 0, or the hash bits of a nested table's top level
    u32 hash_rnd;       // the seed of this table's hashes
    list_head walkers;  // walkers registered on this table
    rcu_head rcu;       // callback word all ones until the table is queued for freeing
    bucket_table *future_tbl; // the table a resize fills, or NULL
    rhash_lock_head *buckets[];
};
static_assert(sizeof(bucket_table) == 32);

struct rhashtable;

struct rhashtable_compare_arg {
    rhashtable *ht;
    const void *obj;
};

using rht_hashfn_t = u32 (*)(const void *data, u32 len, u32 seed);
using rht_obj_hashfn_t = u32 (*)(const void *data, u32 len, u32 seed);
using rht_obj_cmpfn_t = int (*)(rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
    u16 nelem_hint;   // expected entries (sizes the first table)
    u16 key_len;      // key bytes (0 with obj_hashfn)
    u16 key_offset;   // the key's offset in an object
    u16 head_offset;  // the rhash_head's offset in an object
    unsigned int max_size; // most buckets (0: no limit)
    u16 min_size;     // fewest buckets
    bool unbounded_chains;    // long chains and a full table never make inserts retry
    bool automatic_shrinking; // shrink in the background
    rht_hashfn_t hashfn;         // key hash
    rht_obj_hashfn_t obj_hashfn; // object hash, instead of hashing the key
    rht_obj_cmpfn_t obj_cmpfn;   // 0 when the object matches the key
};

struct rhashtable {
    bucket_table *tbl;    // the current table (RCU)
    unsigned int key_len; // bytes, or 32-bit words when hashing with rhashtable_jhash2
    unsigned int max_elems;
    rhashtable_params p;
    bool rhlist;
    work_item run_work;   // the rehash (rht_deferred_worker)
    irq_work run_irq_work; // schedules run_work from outside any bucket lock
    struct mutex mutex;   // serialises rehashes
    spinlock_t lock;      // guards the walker lists
    atomic_t nelems;
};

struct rhltable {
    rhashtable ht;
};

struct rhashtable_walker {
    list_head list;
    bucket_table *tbl; // cleared when a rehash replaces the table
};

struct rhashtable_iter {
    rhashtable *ht;
    rhash_head *p;
    rhlist_head *list;
    rhashtable_walker walker;
    unsigned int slot;
    unsigned int skip;
    bool end_of_table;
};

constexpr unsigned RHT_ELASTICITY = 16;
constexpr unsigned RHT_NESTED_SHIFT = 10; // a nested level: 1024 pointers in a 4096-byte page

// Set-up and teardown (lib/rhashtable.cpp).
int rhashtable_init_noprof(rhashtable *ht, const rhashtable_params *params);
int rhltable_init_noprof(rhltable *hlt, const rhashtable_params *params);
inline int rhashtable_init(rhashtable *ht, const rhashtable_params *params) { return rhashtable_init_noprof(ht, params); }
inline int rhltable_init(rhltable *hlt, const rhashtable_params *params) { return rhltable_init_noprof(hlt, params); }
// Waits for the rehash machinery to stop, calls free_fn(object, arg) on every object (each
// object of each list for an rhltable) when given, and frees every table.
void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(rhashtable *ht);
inline void rhltable_free_and_destroy(rhltable *hlt, void (*free_fn)(void *ptr, void *arg), void *arg)
{
    rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}
inline void rhltable_destroy(rhltable *hlt) { rhashtable_destroy(&hlt->ht); }

// The insert path for everything the inline one leaves: NULL when inserted, the object with
// the key when it is present (plain tables), or an error pointer (-E2BIG, -ENOMEM, -EBUSY).
void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_head *obj);

// Walkers: every object present for the whole walk is returned at least once; a resize makes
// start_check or next return -EAGAIN, after which objects may be returned again.
void rhashtable_walk_enter(rhashtable *ht, rhashtable_iter *iter);
void rhashtable_walk_exit(rhashtable_iter *iter);
int rhashtable_walk_start_check(rhashtable_iter *iter);
inline void rhashtable_walk_start(rhashtable_iter *iter) { (void)rhashtable_walk_start_check(iter); }
void *rhashtable_walk_next(rhashtable_iter *iter);
void *rhashtable_walk_peek(rhashtable_iter *iter);
void rhashtable_walk_stop(rhashtable_iter *iter);
inline void rhltable_walk_enter(rhltable *hlt, rhashtable_iter *iter) { rhashtable_walk_enter(&hlt->ht, iter); }

// Buckets of nested tables: the shared empty bucket when a page is missing, NULL when missing,
// or created (NULL without memory).
rhash_lock_head **rht_bucket_nested(const bucket_table *tbl, unsigned int hash);
rhash_lock_head **__rht_bucket_nested(const bucket_table *tbl, unsigned int hash);
rhash_lock_head **rht_bucket_nested_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash);

// jhash2 over key_len 32-bit words.
u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);

// ---- table layout -----------------------------------------------------------------------------

inline rhash_head *RHT_NULLS_MARKER(const void *bucket)
{
    return reinterpret_cast<rhash_head *>(reinterpret_cast<uintptr_t>(bucket) | 1);
}
inline bool rht_is_a_nulls(const rhash_head *p) { return reinterpret_cast<uintptr_t>(p) & 1; }

inline void *rht_obj(const rhashtable *ht, const rhash_head *he)
{
    return const_cast<char *>(reinterpret_cast<const char *>(he)) - ht->p.head_offset;
}

inline unsigned int rht_bucket_index(const bucket_table *tbl, unsigned int hash) { return hash & (tbl->size - 1); }

inline rhash_lock_head **rht_bucket(const bucket_table *tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash)
                               : const_cast<rhash_lock_head **>(&tbl->buckets[hash]);
}
inline rhash_lock_head **rht_bucket_var(bucket_table *tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}
inline rhash_lock_head **rht_bucket_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

// The chain's first entry, or the bucket's nulls marker when it is empty.
inline rhash_head *rht_ptr(rhash_lock_head *const *bkt)
{
    auto *p = reinterpret_cast<rhash_head *>(reinterpret_cast<uintptr_t>(READ_ONCE(*bkt)) & ~uintptr_t(1));
    return p ? p : RHT_NULLS_MARKER(bkt);
}

// A bucket's lock: interrupts and preemption off, then bit 0 set.
inline unsigned long rht_lock(bucket_table *, rhash_lock_head **bkt)
{
    unsigned long flags = arch_local_irq_save();
    preempt_disable();
    u32 old = arch_fetch_or_u32(reinterpret_cast<volatile u32 *>(bkt), 1);
    WARN_ON_ONCE(old & 1); // one processor: a held bucket lock here could never be released
    return flags;
}
inline void rht_unlock(bucket_table *, rhash_lock_head **bkt, unsigned long flags)
{
    arch_fetch_andnot_u32(reinterpret_cast<volatile u32 *>(bkt), 1);
    preempt_enable();
    arch_local_irq_restore(flags);
}
// Stores a new first entry (a nulls marker empties the bucket) and keeps the lock.
inline void rht_assign_locked(rhash_lock_head **bkt, rhash_head *obj)
{
    uintptr_t v = rht_is_a_nulls(obj) ? 0 : reinterpret_cast<uintptr_t>(obj);
    rcu_assign_pointer(*bkt, reinterpret_cast<rhash_lock_head *>(v | 1));
}
// Stores a new first entry and releases the lock in the same store.
inline void rht_assign_unlock(bucket_table *, rhash_lock_head **bkt, rhash_head *obj, unsigned long flags)
{
    uintptr_t v = rht_is_a_nulls(obj) ? 0 : reinterpret_cast<uintptr_t>(obj);
    rcu_assign_pointer(*bkt, reinterpret_cast<rhash_lock_head *>(v));
    preempt_enable();
    arch_local_irq_restore(flags);
}

// Load tests of the background resize.
inline bool rht_grow_above_75(const rhashtable *ht, const bucket_table *tbl)
{
    return u32(atomic_read(&ht->nelems)) > (tbl->size / 4 * 3) && (!ht->p.max_size || tbl->size < ht->p.max_size);
}
inline bool rht_shrink_below_30(const rhashtable *ht, const bucket_table *tbl)
{
    return u32(atomic_read(&ht->nelems)) < (tbl->size * 3 / 10) && tbl->size > ht->p.min_size;
}
inline bool rht_grow_above_100(const rhashtable *ht, const bucket_table *tbl)
{
    return u32(atomic_read(&ht->nelems)) > tbl->size && (!ht->p.max_size || tbl->size < ht->p.max_size);
}
inline bool rht_grow_above_max(const rhashtable *ht, const bucket_table *) { return u32(atomic_read(&ht->nelems)) >= ht->max_elems; }

// ---- hashing ------------------------------------------------------------------------------------

// A caller's constant parameters with a key length and no hash function hash inline, as the
// table itself does by default; every other case goes through the table's own hash function
// and its key length (in words for rhashtable_jhash2).
inline u32 rht_key_get_hash(rhashtable *ht, const void *key, const rhashtable_params &params, u32 seed)
{
    if (!params.hashfn && params.key_len) {
        unsigned len = params.key_len;
        return (len & 3) ? jhash(key, len, seed) : jhash2(static_cast<const u32 *>(key), len / 4, seed);
    }
    return ht->p.hashfn(key, ht->key_len, seed);
}
inline unsigned int rht_key_hashfn(rhashtable *ht, const bucket_table *tbl, const void *key,
                                   const rhashtable_params &params)
{
    return rht_bucket_index(tbl, rht_key_get_hash(ht, key, params, tbl->hash_rnd));
}
inline unsigned int rht_head_hashfn(rhashtable *ht, const bucket_table *tbl, const rhash_head *he,
                                    const rhashtable_params &params)
{
    const char *ptr = static_cast<const char *>(rht_obj(ht, he));
    if (params.obj_hashfn)
        return rht_bucket_index(tbl, params.obj_hashfn(ptr, params.key_len ? params.key_len : ht->p.key_len,
                                                       tbl->hash_rnd));
    return rht_key_hashfn(ht, tbl, ptr + params.key_offset, params);
}

// 0 when the object's key equals arg's key (a byte compare of key_len bytes).
inline int rhashtable_compare(rhashtable_compare_arg *arg, const void *obj)
{
    rhashtable *ht = arg->ht;
    return memcmp(static_cast<const char *>(obj) + ht->p.key_offset, arg->obj, ht->p.key_len);
}
inline bool rht_key_differs(rhashtable_compare_arg *arg, const void *obj, const rhashtable_params &params)
{
    return params.obj_cmpfn ? params.obj_cmpfn(arg, obj) != 0 : rhashtable_compare(arg, obj) != 0;
}

// Kicks the background rehash without touching the work queue from here.
inline void rht_kick_rehash(rhashtable *ht) { irq_work_queue(&ht->run_irq_work); }

// Links a new obj at the head of its locked bucket's chain, so that the store that links it
// also unlocks the bucket, counts it, and asks for a grow when the table is above 75%.
inline void rht_link_new_unlock(rhashtable *ht, bucket_table *tbl, rhash_lock_head **bkt, rhash_head *obj,
                                bool rhlist, unsigned long flags)
{
    obj->next = rht_ptr(bkt);
    if (rhlist)
        container_of(obj, rhlist_head, rhead)->next = nullptr;
    atomic_inc(&ht->nelems);
    rht_assign_unlock(tbl, bkt, obj, flags);
    if (rht_grow_above_75(ht, tbl))
        rht_kick_rehash(ht);
}

// ---- lookup -------------------------------------------------------------------------------------

// The entry with the key, or NULL; the caller is inside an RCU read-side section.
inline rhash_head *__rhashtable_lookup(rhashtable *ht, const void *key, const rhashtable_params &params)
{
    rhashtable_compare_arg arg = {ht, key};
    bucket_table *tbl = rcu_dereference(ht->tbl);
    do {
        unsigned int hash = rht_key_hashfn(ht, tbl, key, params);
        rhash_lock_head **bkt = rht_bucket(tbl, hash);
        rhash_head *he;
        do {
            for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = rcu_dereference(he->next))
                if (!rht_key_differs(&arg, rht_obj(ht, he), params))
                    return he;
            // A move during the walk can leave it on another chain: walk this bucket again.
        } while (he != RHT_NULLS_MARKER(bkt));
        smp_rmb();
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
    return nullptr;
}

// The object with the key, or NULL; inside an RCU read-side section.
inline void *rhashtable_lookup(rhashtable *ht, const void *key, const rhashtable_params &params)
{
    rhash_head *he = __rhashtable_lookup(ht, key, params);
    return he ? rht_obj(ht, he) : nullptr;
}
// The same, taking its own read-side section (the object must be kept alive otherwise).
inline void *rhashtable_lookup_fast(rhashtable *ht, const void *key, const rhashtable_params &params)
{
    rcu_read_guard rcu;
    return rhashtable_lookup(ht, key, params);
}
// The first object with the key; follow ->next for the others.  Inside an RCU section.
inline rhlist_head *rhltable_lookup(rhltable *hlt, const void *key, const rhashtable_params &params)
{
    rhash_head *he = __rhashtable_lookup(&hlt->ht, key, params);
    return he ? container_of(he, rhlist_head, rhead) : nullptr;
}

// ---- insert -------------------------------------------------------------------------------------

// Inserts obj: NULL when done, the object already holding the key (plain tables, when a key
// is given), or an error pointer.  Without a key duplicates are not looked for.
inline void *__rhashtable_insert_fast(rhashtable *ht, const void *key, rhash_head *obj,
                                      const rhashtable_params &params, bool rhlist)
{
    rhashtable_compare_arg arg = {ht, key};
    rcu_read_guard rcu;
    bucket_table *tbl = rcu_dereference(ht->tbl);
    unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
    rhash_lock_head **bkt = rht_bucket_insert(ht, tbl, hash);
    if (!bkt)
        return ERR_PTR(-ENOMEM);
    unsigned long flags = rht_lock(tbl, bkt);
    if (unlikely(rcu_dereference(tbl->future_tbl))) {
    slow_path:
        rht_unlock(tbl, bkt, flags);
        return rhashtable_insert_slow(ht, key, obj);
    }
    int elasticity = RHT_ELASTICITY;
    rhash_head **pprev = nullptr;
    for (rhash_head *head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
        elasticity--;
        if (!key || rht_key_differs(&arg, rht_obj(ht, head), params)) {
            pprev = &head->next;
            continue;
        }
        if (!rhlist) {
            rht_unlock(tbl, bkt, flags);
            return rht_obj(ht, head);
        }
        // Same key: the new object takes the chain place and heads the key's list.
        rhlist_head *list = container_of(obj, rhlist_head, rhead);
        list->next = container_of(head, rhlist_head, rhead);
        obj->next = head->next;
        if (pprev) {
            rcu_assign_pointer(*pprev, obj);
            rht_unlock(tbl, bkt, flags);
        } else {
            rht_assign_unlock(tbl, bkt, obj, flags);
        }
        return nullptr;
    }
    if (elasticity <= 0 && !ht->p.unbounded_chains)
        goto slow_path;
    if (unlikely(rht_grow_above_max(ht, tbl))) {
        rht_unlock(tbl, bkt, flags);
        return ERR_PTR(-E2BIG);
    }
    if (unlikely(rht_grow_above_100(ht, tbl)) && !ht->p.unbounded_chains)
        goto slow_path;
    rht_link_new_unlock(ht, tbl, bkt, obj, rhlist, flags);
    return nullptr;
}

// Inserts obj without looking for its key: 0 or the error.
inline int rhashtable_insert_fast(rhashtable *ht, rhash_head *obj, const rhashtable_params &params)
{
    void *ret = __rhashtable_insert_fast(ht, nullptr, obj, params, false);
    return IS_ERR(ret) ? int(PTR_ERR(ret)) : 0;
}
// Inserts obj unless its key is present: 0, -EEXIST or the error.
inline int rhashtable_lookup_insert_fast(rhashtable *ht, rhash_head *obj, const rhashtable_params &params)
{
    BUG_ON(ht->p.obj_hashfn);
    const char *key = static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_offset;
    void *ret = __rhashtable_insert_fast(ht, key, obj, params, false);
    if (IS_ERR(ret))
        return int(PTR_ERR(ret));
    return ret ? -EEXIST : 0;
}
// The same, returning the object present instead of -EEXIST (NULL when inserted).
inline void *rhashtable_lookup_get_insert_fast(rhashtable *ht, rhash_head *obj, const rhashtable_params &params)
{
    BUG_ON(ht->p.obj_hashfn);
    const char *key = static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_offset;
    return __rhashtable_insert_fast(ht, key, obj, params, false);
}
// Inserts obj under the given key (tables hashing objects with obj_hashfn): 0, -EEXIST or the error.
inline int rhashtable_lookup_insert_key(rhashtable *ht, const void *key, rhash_head *obj,
                                        const rhashtable_params &params)
{
    BUG_ON(!ht->p.obj_hashfn || !key);
    void *ret = __rhashtable_insert_fast(ht, key, obj, params, false);
    if (IS_ERR(ret))
        return int(PTR_ERR(ret));
    return ret ? -EEXIST : 0;
}
inline void *rhashtable_lookup_get_insert_key(rhashtable *ht, const void *key, rhash_head *obj,
                                              const rhashtable_params &params)
{
    BUG_ON(!ht->p.obj_hashfn || !key);
    return __rhashtable_insert_fast(ht, key, obj, params, false);
}
// Adds list to the objects with the given key (or its own key): 0 or the error.
inline int rhltable_insert_key(rhltable *hlt, const void *key, rhlist_head *list, const rhashtable_params &params)
{
    return PTR_ERR_OR_ZERO(__rhashtable_insert_fast(&hlt->ht, key, &list->rhead, params, true));
}
inline int rhltable_insert(rhltable *hlt, rhlist_head *list, const rhashtable_params &params)
{
    const char *key = static_cast<const char *>(rht_obj(&hlt->ht, &list->rhead)) + hlt->ht.p.key_offset;
    return rhltable_insert_key(hlt, key, list, params);
}

// ---- replace ------------------------------------------------------------------------------------

// Puts obj_new in obj_old's chain place in this table, so that a reader sees one or the other:
// 0, -ENOENT when obj_old is not in it, -EINVAL when the two hash apart.
inline int __rhashtable_replace_fast(rhashtable *ht, bucket_table *tbl, rhash_head *obj_old, rhash_head *obj_new,
                                     const rhashtable_params &params)
{
    unsigned int hash = rht_head_hashfn(ht, tbl, obj_old, params);
    if (hash != rht_head_hashfn(ht, tbl, obj_new, params))
        return -EINVAL;
    rhash_lock_head **bkt = rht_bucket_var(tbl, hash);
    if (!bkt)
        return -ENOENT;
    rhash_head **pprev = nullptr;
    unsigned long flags = rht_lock(tbl, bkt);
    for (rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
        if (he != obj_old)
            continue;
        rcu_assign_pointer(obj_new->next, obj_old->next);
        if (pprev) {
            rcu_assign_pointer(*pprev, obj_new);
            rht_unlock(tbl, bkt, flags);
        } else {
            rht_assign_unlock(tbl, bkt, obj_new, flags);
        }
        return 0;
    }
    rht_unlock(tbl, bkt, flags);
    return -ENOENT;
}

// Replaces obj_old (same key) wherever a resize has put it: 0, -ENOENT or -EINVAL.
inline int rhashtable_replace_fast(rhashtable *ht, rhash_head *obj_old, rhash_head *obj_new,
                                   const rhashtable_params &params)
{
    rcu_read_guard rcu;
    bucket_table *tbl = rcu_dereference(ht->tbl);
    int err;
    // As for removal: a table seen without a successor holds the entry, if any does.
    while ((err = __rhashtable_replace_fast(ht, tbl, obj_old, obj_new, params)) == -ENOENT &&
           (tbl = rcu_dereference(tbl->future_tbl)))
        ;
    return err;
}

// ---- remove -------------------------------------------------------------------------------------

// Unlinks obj from this table: 0, or -ENOENT when it is not in it.
inline int __rhashtable_remove_fast_one(rhashtable *ht, bucket_table *tbl, rhash_head *obj,
                                        const rhashtable_params &params, bool rhlist)
{
    unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
    rhash_lock_head **bkt = rht_bucket_var(tbl, hash);
    if (!bkt)
        return -ENOENT;
    int err = -ENOENT;
    bool counted = false;
    rhash_head **pprev = nullptr;
    unsigned long flags = rht_lock(tbl, bkt);
    for (rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
        rhlist_head *list = container_of(he, rhlist_head, rhead);
        if (he != obj) {
            pprev = &he->next;
            if (!rhlist)
                continue;
            // Perhaps a later object of this key's list.
            rhlist_head **lpprev = &list->next;
            for (list = list->next; list && &list->rhead != obj; list = list->next)
                lpprev = &list->next;
            if (!list)
                continue;
            rcu_assign_pointer(*lpprev, list->next);
            err = 0;
            break;
        }
        // obj heads its chain place: its list successor, or the chain successor, takes over.
        rhash_head *next = obj->next;
        err = 0;
        counted = true;
        if (rhlist && list->next) {
            list->next->rhead.next = next;
            next = &list->next->rhead;
            counted = false;
        }
        if (pprev) {
            rcu_assign_pointer(*pprev, next);
            rht_unlock(tbl, bkt, flags);
        } else {
            rht_assign_unlock(tbl, bkt, next, flags);
        }
        goto unlocked;
    }
    rht_unlock(tbl, bkt, flags);
unlocked:
    if (counted) {
        atomic_dec(&ht->nelems);
        if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
            rht_kick_rehash(ht);
    }
    return err;
}

// Unlinks obj wherever a resize has put it: 0 or -ENOENT.
inline int __rhashtable_remove_fast(rhashtable *ht, rhash_head *obj, const rhashtable_params &params, bool rhlist)
{
    rcu_read_guard rcu;
    bucket_table *tbl = rcu_dereference(ht->tbl);
    int err;
    // A table seen without a future table still holds the entry, if anything does: its
    // bucket lock was taken and released after any move out of it began.
    while ((err = __rhashtable_remove_fast_one(ht, tbl, obj, params, rhlist)) &&
           (tbl = rcu_dereference(tbl->future_tbl)))
        ;
    return err;
}
inline int rhashtable_remove_fast(rhashtable *ht, rhash_head *obj, const rhashtable_params &params)
{
    return __rhashtable_remove_fast(ht, obj, params, false);
}
inline int rhltable_remove(rhltable *hlt, rhlist_head *list, const rhashtable_params &params)
{
    return __rhashtable_remove_fast(&hlt->ht, &list->rhead, params, true);
}

} // namespace vorel
