// Resizable hash tables (see rhashtable.h): table allocation (flat, or nested when a flat array
// cannot be had without sleeping), the slow insert path with its insert-time rehash, the
// background rehash worker, the walkers and destruction.
//
// A resize attaches a future table to the last table of the chain, moves every entry of the
// current table there bucket by bucket (the last entry of a chain first, so that readers
// walking the chain never miss the rest of it), publishes the next table as current and frees
// the old one after a grace period.  Walkers registered on a replaced table lose it and start
// over.  The rehash worker runs from a work item, scheduled by interrupt work so that no bucket
// lock holder ever touches the work queue.
#include <vorel/rhashtable.h>

#include <vorel/bitops.h>
#include <vorel/gfp.h>
#include <vorel/kernel.h>
#include <vorel/random.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

constexpr unsigned HASH_DEFAULT_SIZE = 64;
constexpr unsigned HASH_MIN_SIZE = 4;
constexpr unsigned NESTED_LEN = 1u << RHT_NESTED_SHIFT;
constexpr size_t NESTED_PAGE = NESTED_LEN * sizeof(void *);
static_assert(NESTED_PAGE == 4096);

// One level of a nested table: a page of pointers to the next level, or of bucket words.
union nested_table {
    nested_table *table;
    rhash_lock_head *bucket;
};

// Readers of a nested table whose page is missing walk this empty bucket.
constinit rhash_lock_head *rhnull = nullptr;

// The callback word of a table not queued for freeing.
auto *const RHT_TABLE_LIVE = reinterpret_cast<void (*)(rcu_head *)>(~uintptr_t(0));

nested_table *nested_table_top(const bucket_table *tbl)
{
    return reinterpret_cast<nested_table *>(READ_ONCE(const_cast<bucket_table *>(tbl)->buckets[0]));
}

void nested_table_free(nested_table *ntbl, unsigned int size)
{
    nested_table *page = ntbl->table;
    if (!page)
        return;
    if (size > NESTED_LEN) {
        size >>= RHT_NESTED_SHIFT;
        for (unsigned i = 0; i < NESTED_LEN; i++)
            nested_table_free(page + i, size);
    }
    kfree(page);
}

void nested_bucket_table_free(const bucket_table *tbl)
{
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int len = 1u << tbl->nest;
    nested_table *top = nested_table_top(tbl);
    for (unsigned i = 0; i < len; i++)
        nested_table_free(top + i, size);
    kfree(top);
}

void bucket_table_free(const bucket_table *tbl)
{
    if (tbl->nest)
        nested_bucket_table_free(tbl);
    kvfree(tbl);
}

void bucket_table_free_rcu(rcu_head *head) { bucket_table_free(container_of(head, bucket_table, rcu)); }

// The page at *prev, allocated (zeroed: empty buckets or missing pages) when missing.
nested_table *nested_table_alloc(nested_table **prev)
{
    nested_table *ntbl = rcu_dereference(*prev);
    if (ntbl)
        return ntbl;
    ntbl = static_cast<nested_table *>(kzalloc(NESTED_PAGE, GFP_ATOMIC));
    if (!ntbl)
        return nullptr;
    nested_table *seen = cmpxchg(prev, static_cast<nested_table *>(nullptr), ntbl);
    if (seen) {
        kfree(ntbl);
        return seen;
    }
    return ntbl;
}

bucket_table *nested_bucket_table_alloc(size_t nbuckets, gfp_t gfp)
{
    if (nbuckets < (size_t(1) << (RHT_NESTED_SHIFT + 1)))
        return nullptr;
    auto *tbl = static_cast<bucket_table *>(kzalloc(sizeof(bucket_table) + sizeof(rhash_lock_head *), gfp));
    if (!tbl)
        return nullptr;
    if (!nested_table_alloc(reinterpret_cast<nested_table **>(&tbl->buckets[0]))) {
        kfree(tbl);
        return nullptr;
    }
    tbl->nest = (unsigned(ilog2(nbuckets)) - 1) % RHT_NESTED_SHIFT + 1;
    return tbl;
}

bucket_table *bucket_table_alloc(size_t nbuckets, gfp_t gfp)
{
    size_t bytes = sizeof(bucket_table) + nbuckets * sizeof(rhash_lock_head *);
    auto *tbl = static_cast<bucket_table *>(kvmalloc(bytes, gfp | __GFP_ZERO));
    if (!tbl && !(gfp & __GFP_DIRECT_RECLAIM))
        tbl = nested_bucket_table_alloc(nbuckets, gfp);
    if (!tbl)
        return nullptr;
    tbl->size = unsigned(nbuckets);
    tbl->rcu.func = RHT_TABLE_LIVE;
    INIT_LIST_HEAD(&tbl->walkers);
    tbl->hash_rnd = get_random_u32();
    // Bucket words start at 0: empty (the memory is zeroed).
    return tbl;
}

bucket_table *rhashtable_last_table(bucket_table *tbl)
{
    bucket_table *next;
    while ((next = rcu_dereference(tbl->future_tbl)))
        tbl = next;
    return tbl;
}

int rhashtable_rehash_attach(bucket_table *old_tbl, bucket_table *new_tbl)
{
    // Only one future table at a time; the first to attach wins.
    return cmpxchg(&old_tbl->future_tbl, static_cast<bucket_table *>(nullptr), new_tbl) ? -EEXIST : 0;
}

// Moves the last entry of bucket old_hash of the current table to the head of its bucket in
// the last table: 0, -ENOENT when the chain is empty, -EAGAIN when that table is nested.
int rhashtable_rehash_one(rhashtable *ht, rhash_lock_head **bkt)
{
    bucket_table *old_tbl = ht->tbl;
    bucket_table *new_tbl = rhashtable_last_table(old_tbl);
    if (new_tbl->nest)
        return -EAGAIN;
    rhash_head *entry = rht_ptr(bkt);
    if (rht_is_a_nulls(entry))
        return -ENOENT;
    rhash_head **pprev = nullptr;
    while (!rht_is_a_nulls(entry->next)) {
        pprev = &entry->next;
        entry = entry->next;
    }
    rhash_head *next = entry->next; // the old chain's nulls marker
    unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry, ht->p);
    rhash_lock_head **new_bkt = &new_tbl->buckets[new_hash];
    unsigned long flags = rht_lock(new_tbl, new_bkt);
    entry->next = rht_ptr(new_bkt);
    rht_assign_unlock(new_tbl, new_bkt, entry, flags);
    if (pprev)
        rcu_assign_pointer(*pprev, next);
    else
        rht_assign_locked(bkt, next);
    return 0;
}

int rhashtable_rehash_chain(rhashtable *ht, unsigned int old_hash)
{
    bucket_table *old_tbl = ht->tbl;
    rhash_lock_head **bkt = rht_bucket_var(old_tbl, old_hash);
    if (!bkt)
        return 0;
    unsigned long flags = rht_lock(old_tbl, bkt);
    int err;
    while (!(err = rhashtable_rehash_one(ht, bkt)))
        ;
    rht_unlock(old_tbl, bkt, flags);
    return err == -ENOENT ? 0 : err;
}

// Moves everything of the current table into the future tables and publishes the next one.
int rhashtable_rehash_table(rhashtable *ht)
{
    bucket_table *old_tbl = ht->tbl;
    bucket_table *new_tbl = old_tbl->future_tbl;
    if (!new_tbl)
        return 0;
    for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
        int err = rhashtable_rehash_chain(ht, old_hash);
        if (err)
            return err;
    }
    rcu_assign_pointer(ht->tbl, new_tbl);
    spin_lock(&ht->lock);
    for (auto *walker : list_entries(&old_tbl->walkers, &rhashtable_walker::list))
        walker->tbl = nullptr;
    // Queued under the lock, so that a walker stopping now sees the callback word changed.
    call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
    spin_unlock(&ht->lock);
    return new_tbl->future_tbl ? -EAGAIN : 0;
}

int rhashtable_rehash_alloc(rhashtable *ht, bucket_table *old_tbl, unsigned int size)
{
    bucket_table *new_tbl = bucket_table_alloc(size, GFP_KERNEL);
    if (!new_tbl)
        return -ENOMEM;
    int err = rhashtable_rehash_attach(old_tbl, new_tbl);
    if (err)
        bucket_table_free(new_tbl);
    return err;
}

// A smaller table for the entries present: the power of two at or above 1.5 times their
// number, at least min_size; 0 when the current table is not larger than that.
int rhashtable_shrink(rhashtable *ht)
{
    bucket_table *old_tbl = ht->tbl;
    unsigned int nelems = u32(atomic_read(&ht->nelems));
    unsigned int size = nelems ? unsigned(roundup_pow_of_two(nelems * 3 / 2)) : 0;
    if (size < ht->p.min_size)
        size = ht->p.min_size;
    if (old_tbl->size <= size)
        return 0;
    if (old_tbl->future_tbl)
        return -EEXIST;
    return rhashtable_rehash_alloc(ht, old_tbl, size);
}

void rht_deferred_worker(work_item *work)
{
    rhashtable *ht = container_of(work, rhashtable, run_work);
    int err = 0;
    mutex_lock(&ht->mutex);
    bucket_table *tbl = rhashtable_last_table(ht->tbl);
    if (rht_grow_above_75(ht, tbl))
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
    else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
        err = rhashtable_shrink(ht);
    else if (tbl->nest)
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size); // a flat table of the same size
    if (!err || err == -EEXIST) {
        int nerr = rhashtable_rehash_table(ht);
        err = err ? err : nerr;
    }
    mutex_unlock(&ht->mutex);
    if (err)
        schedule_work(&ht->run_work);
}

void rht_deferred_irq_work(irq_work *work)
{
    rhashtable *ht = container_of(work, rhashtable, run_irq_work);
    schedule_work(&ht->run_work);
}

// The rehash an insert needs now: a table twice as large when above 75%, else the same size
// with a new seed (a chain too long).  Allocated without sleeping; 0 when a rehash is in
// flight (the insert retries), else -EBUSY or -ENOMEM.
int rhashtable_insert_rehash(rhashtable *ht, bucket_table *tbl)
{
    bucket_table *old_tbl = rcu_dereference(ht->tbl);
    unsigned int size = tbl->size;
    int err = -EBUSY;
    if (rht_grow_above_75(ht, tbl))
        size *= 2;
    else if (old_tbl != tbl)
        goto fail; // a rehash is already pending
    {
        err = -ENOMEM;
        bucket_table *new_tbl = bucket_table_alloc(size, GFP_ATOMIC | __GFP_NOWARN);
        if (!new_tbl)
            goto fail;
        err = rhashtable_rehash_attach(tbl, new_tbl);
        if (err) {
            bucket_table_free(new_tbl);
            if (err == -EEXIST)
                err = 0;
        } else {
            rht_kick_rehash(ht);
        }
        return err;
    }
fail:
    // Somebody else's rehash will do.
    if (rcu_dereference(tbl->future_tbl))
        return 0;
    // The worker retries the allocation where it may sleep.
    if (err == -ENOMEM)
        rht_kick_rehash(ht);
    return err;
}

// What a bucket holds for the key: the object with it (plain tables), NULL once obj has joined
// the key's list (rhltable), ERR_PTR(-ENOENT) when absent, ERR_PTR(-EAGAIN) when the chain is
// too long.  The bucket is locked.
void *rhashtable_lookup_one(rhashtable *ht, rhash_lock_head **bkt, const void *key, rhash_head *obj)
{
    rhashtable_compare_arg arg = {ht, key};
    rhash_head **pprev = nullptr;
    int elasticity = RHT_ELASTICITY;
    for (rhash_head *head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
        elasticity--;
        if (!key || rht_key_differs(&arg, rht_obj(ht, head), ht->p)) {
            pprev = &head->next;
            continue;
        }
        if (!ht->rhlist)
            return rht_obj(ht, head);
        rhlist_head *list = container_of(obj, rhlist_head, rhead);
        list->next = container_of(head, rhlist_head, rhead);
        obj->next = head->next;
        if (pprev)
            rcu_assign_pointer(*pprev, obj);
        else
            rht_assign_locked(bkt, obj);
        return nullptr;
    }
    if (elasticity <= 0 && !ht->p.unbounded_chains)
        return ERR_PTR(-EAGAIN);
    return ERR_PTR(-ENOENT);
}

// One attempt of the slow insert, inside an RCU read-side section.
void *rhashtable_try_insert(rhashtable *ht, const void *key, rhash_head *obj)
{
    bucket_table *tbl = rcu_dereference(ht->tbl);
    void *data;
    for (;;) {
        unsigned int hash = rht_head_hashfn(ht, tbl, obj, ht->p);
        bucket_table *future = rcu_dereference(tbl->future_tbl);
        // With a future table a missing nested page may stay missing: nothing is there.
        rhash_lock_head **bkt = future ? rht_bucket_var(tbl, hash) : rht_bucket_insert(ht, tbl, hash);
        if (!bkt) {
            data = ERR_PTR(-EAGAIN);
            if (!future)
                break;
            tbl = future;
            continue;
        }
        unsigned long flags = rht_lock(tbl, bkt);
        data = rhashtable_lookup_one(ht, bkt, key, obj);
        if (!IS_ERR(data) || (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)) {
            rht_unlock(tbl, bkt, flags); // present, or joined its key's list
            return data;
        }
        future = rcu_dereference(tbl->future_tbl);
        if (future) {
            rht_unlock(tbl, bkt, flags);
            tbl = future;
            continue;
        }
        if (PTR_ERR(data) == -EAGAIN) {
            rht_unlock(tbl, bkt, flags);
            break;
        }
        if (rht_grow_above_max(ht, tbl)) {
            rht_unlock(tbl, bkt, flags);
            return ERR_PTR(-E2BIG);
        }
        if (rht_grow_above_100(ht, tbl) && !ht->p.unbounded_chains) {
            rht_unlock(tbl, bkt, flags);
            data = ERR_PTR(-EAGAIN);
            break;
        }
        rht_link_new_unlock(ht, tbl, bkt, obj, ht->rhlist, flags);
        return nullptr;
    }
    int err = rhashtable_insert_rehash(ht, tbl);
    return ERR_PTR(err ? err : -EAGAIN);
}

} // namespace

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed) { return jhash2(static_cast<const u32 *>(key), length, seed); }

rhash_lock_head **__rht_bucket_nested(const bucket_table *tbl, unsigned int hash)
{
    unsigned int index = hash & ((1u << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int subhash = hash >> tbl->nest;
    nested_table *ntbl = rcu_dereference(nested_table_top(tbl)[index].table);
    while (ntbl && size > NESTED_LEN) {
        index = subhash & (NESTED_LEN - 1);
        ntbl = rcu_dereference(ntbl[index].table);
        size >>= RHT_NESTED_SHIFT;
        subhash >>= RHT_NESTED_SHIFT;
    }
    return ntbl ? &ntbl[subhash].bucket : nullptr;
}

rhash_lock_head **rht_bucket_nested(const bucket_table *tbl, unsigned int hash)
{
    rhash_lock_head **bkt = __rht_bucket_nested(tbl, hash);
    return bkt ? bkt : &rhnull;
}

rhash_lock_head **rht_bucket_nested_insert(rhashtable *, bucket_table *tbl, unsigned int hash)
{
    unsigned int index = hash & ((1u << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    hash >>= tbl->nest;
    nested_table *ntbl = nested_table_alloc(&nested_table_top(tbl)[index].table);
    while (ntbl && size > NESTED_LEN) {
        index = hash & (NESTED_LEN - 1);
        size >>= RHT_NESTED_SHIFT;
        hash >>= RHT_NESTED_SHIFT;
        ntbl = nested_table_alloc(&ntbl[index].table);
    }
    return ntbl ? &ntbl[hash].bucket : nullptr;
}

void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_head *obj)
{
    void *data;
    do {
        rcu_read_guard rcu;
        data = rhashtable_try_insert(ht, key, obj);
    } while (PTR_ERR(data) == -EAGAIN);
    return data;
}

int rhashtable_init_noprof(rhashtable *ht, const rhashtable_params *params)
{
    if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
        return -EINVAL;

    memset(ht, 0, sizeof(*ht));
    mutex_init(&ht->mutex);
    spin_lock_init(&ht->lock);
    ht->p = *params;

    if (params->min_size)
        ht->p.min_size = u16(roundup_pow_of_two(params->min_size));
    // Twice the largest table, limited so that the count cannot overflow.
    ht->max_elems = 1u << 31;
    if (params->max_size) {
        ht->p.max_size = unsigned(rounddown_pow_of_two(params->max_size));
        if (ht->p.max_size < ht->max_elems / 2)
            ht->max_elems = ht->p.max_size * 2;
    }
    ht->p.min_size = max<u16>(ht->p.min_size, u16(HASH_MIN_SIZE));

    size_t size;
    if (params->nelem_hint)
        size = max<size_t>(roundup_pow_of_two(params->nelem_hint * 4 / 3), ht->p.min_size);
    else
        size = max<size_t>(HASH_DEFAULT_SIZE, ht->p.min_size);

    ht->key_len = ht->p.key_len;
    if (!params->hashfn) {
        ht->p.hashfn = jhash;
        if (!(ht->key_len & 3)) {
            ht->key_len /= 4;
            ht->p.hashfn = rhashtable_jhash2;
        }
    }

    // Without memory for the first table, the smallest one, which may not fail.
    bucket_table *tbl = bucket_table_alloc(size, GFP_KERNEL);
    if (!tbl)
        tbl = bucket_table_alloc(max<size_t>(ht->p.min_size, HASH_MIN_SIZE), GFP_KERNEL | __GFP_NOFAIL);
    atomic_set(&ht->nelems, 0);
    rcu_assign_pointer(ht->tbl, tbl);
    INIT_WORK(&ht->run_work, rht_deferred_worker);
    init_irq_work(&ht->run_irq_work, rht_deferred_irq_work);
    return 0;
}

int rhltable_init_noprof(rhltable *hlt, const rhashtable_params *params)
{
    int err = rhashtable_init_noprof(&hlt->ht, params);
    hlt->ht.rhlist = true;
    return err;
}

static void rhashtable_free_one(rhashtable *ht, rhash_head *obj, void (*free_fn)(void *ptr, void *arg), void *arg)
{
    if (!ht->rhlist) {
        free_fn(rht_obj(ht, obj), arg);
        return;
    }
    rhlist_head *list = container_of(obj, rhlist_head, rhead);
    do {
        obj = &list->rhead;
        list = list->next; // read before the object is freed
        free_fn(rht_obj(ht, obj), arg);
    } while (list);
}

void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
    irq_work_sync(&ht->run_irq_work);
    cancel_work_sync(&ht->run_work);
    mutex_lock(&ht->mutex);
    bucket_table *tbl = ht->tbl;
    while (tbl) {
        if (free_fn) {
            for (unsigned int i = 0; i < tbl->size; i++) {
                rhash_head *pos = rht_ptr(rht_bucket(tbl, i));
                while (!rht_is_a_nulls(pos)) {
                    rhash_head *next = pos->next;
                    rhashtable_free_one(ht, pos, free_fn, arg);
                    pos = next;
                }
            }
        }
        bucket_table *next_tbl = tbl->future_tbl;
        bucket_table_free(tbl);
        tbl = next_tbl;
    }
    ht->tbl = nullptr;
    mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

// ---- walkers ----------------------------------------------------------------------------------

void rhashtable_walk_enter(rhashtable *ht, rhashtable_iter *iter)
{
    iter->ht = ht;
    iter->p = nullptr;
    iter->list = nullptr;
    iter->slot = 0;
    iter->skip = 0;
    iter->end_of_table = false;
    spin_lock(&ht->lock);
    iter->walker.tbl = ht->tbl;
    list_add(&iter->walker.list, &iter->walker.tbl->walkers);
    spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(rhashtable_iter *iter)
{
    spin_lock(&iter->ht->lock);
    if (iter->walker.tbl)
        list_del(&iter->walker.list);
    spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start_check(rhashtable_iter *iter)
{
    rhashtable *ht = iter->ht;
    rcu_read_lock();
    spin_lock(&ht->lock);
    if (iter->walker.tbl)
        list_del(&iter->walker.list);
    spin_unlock(&ht->lock);

    if (iter->end_of_table)
        return 0;
    if (!iter->walker.tbl) {
        // A rehash replaced the table: start over in the current one, from its first slot (the
        // current entry is forgotten: going on from it would resume in its new bucket).
        iter->walker.tbl = rcu_dereference(ht->tbl);
        iter->slot = 0;
        iter->skip = 0;
        iter->p = nullptr;
        return -EAGAIN;
    }
    if (iter->p) {
        // Find the current object again; skip becomes its place in the slot.
        unsigned int skip = 0;
        for (rhash_head *p = rht_ptr(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p);
             p = rcu_dereference(p->next)) {
            if (!ht->rhlist) {
                skip++;
                if (p == iter->p) {
                    iter->skip = skip;
                    return 0;
                }
                continue;
            }
            for (rhlist_head *list = container_of(p, rhlist_head, rhead); list; list = rcu_dereference(list->next)) {
                skip++;
                if (list == iter->list) {
                    iter->p = p;
                    iter->skip = skip;
                    return 0;
                }
            }
        }
        iter->p = nullptr;
    }
    return 0;
}

// The object after the first `skip` objects of the slot, moving on through the slots and then
// to the future table (-EAGAIN); NULL at the end of the last table.
static void *rhashtable_walk_find_next(rhashtable_iter *iter)
{
    bucket_table *tbl = iter->walker.tbl;
    rhashtable *ht = iter->ht;
    if (!tbl)
        return nullptr;
    for (; iter->slot < tbl->size; iter->slot++) {
        unsigned int skip = iter->skip;
        for (rhash_head *p = rht_ptr(rht_bucket(tbl, iter->slot)); !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
            if (!ht->rhlist) {
                if (skip--)
                    continue;
                iter->skip++;
                iter->p = p;
                iter->list = container_of(p, rhlist_head, rhead);
                return rht_obj(ht, p);
            }
            for (rhlist_head *list = container_of(p, rhlist_head, rhead); list; list = rcu_dereference(list->next)) {
                if (skip--)
                    continue;
                iter->skip++;
                iter->p = p;
                iter->list = list;
                return rht_obj(ht, &list->rhead);
            }
        }
        iter->skip = 0;
    }
    iter->p = nullptr;
    smp_rmb();
    iter->walker.tbl = rcu_dereference(tbl->future_tbl);
    if (iter->walker.tbl) {
        iter->slot = 0;
        iter->skip = 0;
        return ERR_PTR(-EAGAIN);
    }
    iter->end_of_table = true;
    return nullptr;
}

void *rhashtable_walk_next(rhashtable_iter *iter)
{
    rhashtable *ht = iter->ht;
    rhash_head *p = iter->p;
    if (p) {
        rhlist_head *list = iter->list;
        if (!ht->rhlist || !(list = rcu_dereference(list->next))) {
            p = rcu_dereference(p->next);
            list = container_of(p, rhlist_head, rhead);
        }
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->p = p;
            iter->list = list;
            return rht_obj(ht, ht->rhlist ? &list->rhead : p);
        }
        // The end of this slot: on to the next.
        iter->skip = 0;
        iter->slot++;
    }
    return rhashtable_walk_find_next(iter);
}

void *rhashtable_walk_peek(rhashtable_iter *iter)
{
    rhashtable *ht = iter->ht;
    if (iter->p)
        return rht_obj(ht, ht->rhlist ? &iter->list->rhead : iter->p);
    // skip counts the object returned last too: find that one again.
    if (iter->skip)
        iter->skip--;
    return rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(rhashtable_iter *iter)
{
    bucket_table *tbl = iter->walker.tbl;
    if (tbl) {
        rhashtable *ht = iter->ht;
        spin_lock(&ht->lock);
        void (*func)(rcu_head *) = READ_ONCE(tbl->rcu.func);
        if (func == bucket_table_free_rcu) {
            iter->walker.tbl = nullptr; // being freed: do not register on it
        } else {
            WARN_ON_ONCE(func != RHT_TABLE_LIVE);
            list_add(&iter->walker.list, &tbl->walkers);
        }
        spin_unlock(&ht->lock);
    }
    rcu_read_unlock();
}

} // namespace vorel
