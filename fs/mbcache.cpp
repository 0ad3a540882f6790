// Metadata block caches (include/vorel/mbcache.h).
//
// Each chain head's bit 0 is the chain's lock; lookups lock only the key's chain.  The list
// lock guards the LRU and its count.  The two are never held together: creation takes them
// one after the other, and the shrink path drops the list lock before it takes a chain's.
// A reference count of 0 is final (lookups raise only non-zero counts), which is what makes
// the compare-and-swap deletions of the shrinker and of mb_cache_entry_delete_or_get safe
// against lookups running beside them.
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/init.h>
#include <vorel/mbcache.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/shrinker.h>
#include <vorel/slab.h>
#include <vorel/wait_bit.h>

namespace vorel {

constinit kmem_cache *mb_entry_cache = nullptr;

// ---- Hash chains ------------------------------------------------------------------------------

constexpr unsigned long MB_BUCKET_LOCK = 1;

static mb_bucket *mb_cache_entry_head(mb_cache *cache, u32 key)
{
    return &cache->c_hash[mb_cache_bucket_of(key, cache->c_bucket_bits)];
}

// A bit spin lock: on this one-processor kernel holding it only keeps preemption off; the bit
// itself marks the chain as held.
static void mb_bucket_lock(mb_bucket *b)
{
    preempt_disable();
    WARN_ON_ONCE(b->first & MB_BUCKET_LOCK);
    b->first |= MB_BUCKET_LOCK;
}

static void mb_bucket_unlock(mb_bucket *b)
{
    b->first &= ~MB_BUCKET_LOCK;
    preempt_enable();
}

static mb_hash_node *mb_bucket_first(mb_bucket *b)
{
    return reinterpret_cast<mb_hash_node *>(b->first & ~MB_BUCKET_LOCK);
}

static bool mb_entry_hashed(const mb_cache_entry *entry) { return entry->e_hash_list.pprev != nullptr; }

static mb_cache_entry *mb_entry_of(mb_hash_node *n) { return container_of(n, mb_cache_entry, e_hash_list); }

// Inserts at the chain's head; the chain is locked (bit 0 set) and stays so.
static void mb_bucket_add_head(mb_bucket *b, mb_hash_node *n)
{
    mb_hash_node *first = mb_bucket_first(b);
    n->next = first;
    if (first)
        first->pprev = &n->next;
    // The head's own pointer is the first link: its word holds the lock bit beside it.
    n->pprev = reinterpret_cast<mb_hash_node **>(&b->first);
    b->first = reinterpret_cast<unsigned long>(n) | MB_BUCKET_LOCK;
}

// Unlinks n from its locked chain and marks it unhashed.
static void mb_bucket_del(mb_bucket *b, mb_hash_node *n)
{
    mb_hash_node *next = n->next;
    if (n->pprev == reinterpret_cast<mb_hash_node **>(&b->first))
        b->first = reinterpret_cast<unsigned long>(next) | MB_BUCKET_LOCK;
    else
        *n->pprev = next;
    if (next)
        next->pprev = n->pprev;
    n->next = nullptr;
    n->pprev = nullptr;
}

// Takes the entry out of its chain (when still there) and frees it; its count is 0, so no
// lookup can take it any more, and one walking the chain holds the chain's lock.
static void mb_cache_entry_free(mb_cache *cache, mb_cache_entry *entry)
{
    if (mb_entry_hashed(entry)) {
        mb_bucket *head = mb_cache_entry_head(cache, entry->e_key);
        mb_bucket_lock(head);
        mb_bucket_del(head, &entry->e_hash_list);
        mb_bucket_unlock(head);
    }
    kmem_cache_free(mb_entry_cache, entry);
}

// ---- Entries ----------------------------------------------------------------------------------

static unsigned long mb_cache_shrink(mb_cache *cache, unsigned long nr_to_scan);

int mb_cache_entry_create(mb_cache *cache, gfp_t mask, u32 key, u64 value, bool reusable)
{
    // Far beyond its size, the creator helps; at its size the work is asked to catch up.
    if (READ_ONCE(cache->c_entry_count) >= cache->c_max_entries)
        schedule_work(&cache->c_shrink_work);
    if (READ_ONCE(cache->c_entry_count) >= 2 * cache->c_max_entries)
        mb_cache_shrink(cache, MB_CACHE_SYNC_SHRINK_BATCH);

    auto *entry = static_cast<mb_cache_entry *>(kmem_cache_alloc(mb_entry_cache, mask));
    if (!entry)
        return -ENOMEM;
    INIT_LIST_HEAD(&entry->e_list);
    // The table's reference and the creator's: nobody can delete the entry while it is set up.
    atomic_set(&entry->e_refcnt, 2);
    entry->e_key = key;
    entry->e_value = value;
    entry->e_flags = 0;
    if (reusable)
        set_bit(MBE_REUSABLE_B, &entry->e_flags);
    entry->e_hash_list.next = nullptr;
    entry->e_hash_list.pprev = nullptr;

    mb_bucket *head = mb_cache_entry_head(cache, key);
    mb_bucket_lock(head);
    for (mb_hash_node *n = mb_bucket_first(head); n; n = n->next) {
        mb_cache_entry *dup = mb_entry_of(n);
        if (dup->e_key == key && dup->e_value == value) {
            mb_bucket_unlock(head);
            kmem_cache_free(mb_entry_cache, entry);
            return -EBUSY;
        }
    }
    mb_bucket_add_head(head, &entry->e_hash_list);
    mb_bucket_unlock(head);

    spin_lock(&cache->c_list_lock);
    list_add_tail(&entry->e_list, &cache->c_list);
    cache->c_entry_count++;
    spin_unlock(&cache->c_list_lock);

    mb_cache_entry_put(cache, entry);
    return 0;
}
EXPORT_SYMBOL(mb_cache_entry_create);

void mb_cache_entry_put(mb_cache *cache, mb_cache_entry *entry)
{
    int cnt = atomic_dec_return(&entry->e_refcnt);
    if (cnt > 0) {
        // At 2 only the table and one user remain: that user may be waiting for the others.
        if (cnt <= 2)
            wake_up_var(&entry->e_refcnt);
        return;
    }
    WARN_ON_ONCE(cnt < 0);
    if (cnt == 0)
        mb_cache_entry_free(cache, entry);
}
EXPORT_SYMBOL(mb_cache_entry_put);

void mb_cache_entry_wait_unused(mb_cache_entry *entry)
{
    if (atomic_read(&entry->e_refcnt) <= 2)
        return;
    wait_bit_queue_entry wqe;
    init_wait_var_entry(&wqe, &entry->e_refcnt, 0);
    wait_queue_head *wq = __var_waitqueue(&entry->e_refcnt);
    for (;;) {
        prepare_to_wait_event(wq, &wqe.wq_entry, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&entry->e_refcnt) <= 2)
            break;
        schedule();
    }
    finish_wait(wq, &wqe.wq_entry);
}
EXPORT_SYMBOL(mb_cache_entry_wait_unused);

// The first reusable entry of key after entry (when given and still hashed) or from the
// chain's start, referenced; the reference on entry is dropped.
static mb_cache_entry *__entry_find(mb_cache *cache, mb_cache_entry *entry, u32 key)
{
    mb_cache_entry *found = nullptr;
    mb_bucket *head = mb_cache_entry_head(cache, key);
    mb_bucket_lock(head);
    mb_hash_node *n = entry && mb_entry_hashed(entry) ? entry->e_hash_list.next : mb_bucket_first(head);
    for (; n; n = n->next) {
        mb_cache_entry *e = mb_entry_of(n);
        if (e->e_key == key && test_bit(MBE_REUSABLE_B, &e->e_flags) && atomic_inc_not_zero(&e->e_refcnt)) {
            found = e;
            break;
        }
    }
    mb_bucket_unlock(head);
    if (entry)
        mb_cache_entry_put(cache, entry);
    return found;
}

mb_cache_entry *mb_cache_entry_find_first(mb_cache *cache, u32 key) { return __entry_find(cache, nullptr, key); }
EXPORT_SYMBOL(mb_cache_entry_find_first);

mb_cache_entry *mb_cache_entry_find_next(mb_cache *cache, mb_cache_entry *entry)
{
    return __entry_find(cache, entry, entry->e_key);
}
EXPORT_SYMBOL(mb_cache_entry_find_next);

mb_cache_entry *mb_cache_entry_get(mb_cache *cache, u32 key, u64 value)
{
    mb_cache_entry *found = nullptr;
    mb_bucket *head = mb_cache_entry_head(cache, key);
    mb_bucket_lock(head);
    for (mb_hash_node *n = mb_bucket_first(head); n; n = n->next) {
        mb_cache_entry *e = mb_entry_of(n);
        if (e->e_key == key && e->e_value == value && atomic_inc_not_zero(&e->e_refcnt)) {
            found = e;
            break;
        }
    }
    mb_bucket_unlock(head);
    return found;
}
EXPORT_SYMBOL(mb_cache_entry_get);

mb_cache_entry *mb_cache_entry_delete_or_get(mb_cache *cache, u32 key, u64 value)
{
    mb_cache_entry *entry = mb_cache_entry_get(cache, key, value);
    if (!entry)
        return nullptr;
    // Only the table's reference and ours: take both at once, so that no lookup can raise the
    // count again.  Otherwise somebody else uses it, and it stays.
    if (atomic_cmpxchg(&entry->e_refcnt, 2, 0) != 2)
        return entry;
    spin_lock(&cache->c_list_lock);
    if (!list_empty(&entry->e_list)) {
        list_del_init(&entry->e_list);
        cache->c_entry_count--;
    }
    spin_unlock(&cache->c_list_lock);
    mb_cache_entry_free(cache, entry);
    return nullptr;
}
EXPORT_SYMBOL(mb_cache_entry_delete_or_get);

void mb_cache_entry_touch(mb_cache *, mb_cache_entry *entry) { set_bit(MBE_REFERENCED_B, &entry->e_flags); }
EXPORT_SYMBOL(mb_cache_entry_touch);

// ---- Shrinking --------------------------------------------------------------------------------

static unsigned long mb_cache_shrink(mb_cache *cache, unsigned long nr_to_scan)
{
    unsigned long shrunk = 0;
    spin_lock(&cache->c_list_lock);
    while (nr_to_scan-- && !list_empty(&cache->c_list)) {
        mb_cache_entry *entry = list_first_entry(&cache->c_list, &mb_cache_entry::e_list);
        // Touched since the last pass, or held by a user: a second chance at the tail.
        if (test_bit(MBE_REFERENCED_B, &entry->e_flags) || atomic_cmpxchg(&entry->e_refcnt, 1, 0) != 1) {
            clear_bit(MBE_REFERENCED_B, &entry->e_flags);
            list_move_tail(&entry->e_list, &cache->c_list);
            continue;
        }
        list_del_init(&entry->e_list);
        cache->c_entry_count--;
        spin_unlock(&cache->c_list_lock);
        mb_cache_entry_free(cache, entry);
        shrunk++;
        cond_resched();
        spin_lock(&cache->c_list_lock);
    }
    spin_unlock(&cache->c_list_lock);
    return shrunk;
}

static unsigned long mb_cache_count(shrinker *shrink, shrink_control *)
{
    auto *cache = static_cast<mb_cache *>(shrink->private_data);
    return READ_ONCE(cache->c_entry_count);
}

static unsigned long mb_cache_scan(shrinker *shrink, shrink_control *sc)
{
    auto *cache = static_cast<mb_cache *>(shrink->private_data);
    return mb_cache_shrink(cache, sc->nr_to_scan);
}

static void mb_cache_shrink_worker(work_item *work)
{
    mb_cache *cache = container_of(work, mb_cache, c_shrink_work);
    mb_cache_shrink(cache, cache->c_max_entries / MB_CACHE_SHRINK_DIVISOR);
}

// ---- Caches -----------------------------------------------------------------------------------

mb_cache *mb_cache_create(int bucket_bits)
{
    if (bucket_bits < 1 || bucket_bits > 31)
        return nullptr;
    unsigned long bucket_count = 1ul << bucket_bits;
    auto *cache = static_cast<mb_cache *>(kzalloc(sizeof(mb_cache), GFP_KERNEL));
    if (!cache)
        return nullptr;
    cache->c_bucket_bits = bucket_bits;
    cache->c_max_entries = bucket_count << 4;
    INIT_LIST_HEAD(&cache->c_list);
    spin_lock_init(&cache->c_list_lock);
    cache->c_hash = static_cast<mb_bucket *>(kcalloc(bucket_count, sizeof(mb_bucket), GFP_KERNEL));
    if (!cache->c_hash)
        goto err_hash;
    cache->c_shrink = shrinker_alloc(0, "mbcache-shrinker");
    if (!cache->c_shrink)
        goto err_shrink;
    cache->c_shrink->count_objects = mb_cache_count;
    cache->c_shrink->scan_objects = mb_cache_scan;
    cache->c_shrink->private_data = cache;
    INIT_WORK(&cache->c_shrink_work, mb_cache_shrink_worker);
    shrinker_register(cache->c_shrink);
    return cache;

err_shrink:
    kfree(cache->c_hash);
err_hash:
    kfree(cache);
    return nullptr;
}
EXPORT_SYMBOL(mb_cache_create);

void mb_cache_destroy(mb_cache *cache)
{
    cancel_work_sync(&cache->c_shrink_work);
    shrinker_free(cache->c_shrink);
    // The table's references go.  An entry somebody still holds is taken out of its chain as
    // well, so that its holder's last put frees it without reaching the chains freed below.
    while (!list_empty(&cache->c_list)) {
        mb_cache_entry *entry = list_first_entry(&cache->c_list, &mb_cache_entry::e_list);
        list_del_init(&entry->e_list);
        cache->c_entry_count--;
        if (WARN_ON(atomic_read(&entry->e_refcnt) != 1)) {
            mb_bucket *head = mb_cache_entry_head(cache, entry->e_key);
            mb_bucket_lock(head);
            if (mb_entry_hashed(entry))
                mb_bucket_del(head, &entry->e_hash_list);
            mb_bucket_unlock(head);
        }
        mb_cache_entry_put(cache, entry);
    }
    kfree(cache->c_hash);
    kfree(cache);
}
EXPORT_SYMBOL(mb_cache_destroy);

int mbcache_init()
{
    mb_entry_cache = kmem_cache_create("mb_cache_entry", sizeof(mb_cache_entry), 8, SLABF_RECLAIM_ACCOUNT, nullptr);
    if (!mb_entry_cache)
        return -ENOMEM;
    return 0;
}
fs_initcall(mbcache_init);

} // namespace vorel
