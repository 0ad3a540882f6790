// Metadata block caches: a hash table of (key, value) entries with which a file system finds an
// existing metadata block of given contents instead of writing a duplicate (ext4 keys its
// extended-attribute blocks by the hash of their contents, with the block number as value).
// Each entry carries a reference count (the table's one plus one per user); an LRU list with a
// referenced bit gives entries a second chance before the shrinker ("mbcache-shrinker"), a
// background work item or a synchronous shrink during creation frees them.  Entries marked
// reusable are also found by key alone.  fs/mbcache.cpp.
#pragma once

#include <vorel/atomic.h>
#include <vorel/gfp.h>
#include <vorel/list.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct kmem_cache;
struct shrinker;

// A link of a hash chain.  An unhashed entry has pprev NULL.
struct mb_hash_node {
    mb_hash_node *next;
    mb_hash_node **pprev;
};

// A chain head: the first node's address with bit 0 as the chain's lock.
struct mb_bucket {
    unsigned long first;
};

// Bits of e_flags.
constexpr unsigned MBE_REFERENCED_B = 0; // recently used: set by touch, cleared by the shrinker
constexpr unsigned MBE_REUSABLE_B = 1;   // may be found by key alone

struct mb_cache_entry {
    list_head e_list;          // place in c_list; points to itself when off the list
    mb_hash_node e_hash_list;  // place in the key's chain
    atomic_t e_refcnt;         // 1 for the table and LRU, plus one per user
    u32 e_key;
    unsigned long e_flags;
    u64 e_value;
};
static_assert(sizeof(mb_cache_entry) == 40, "the slab objects are 40 bytes on both builds");

struct mb_cache {
    mb_bucket *c_hash;            // 2^c_bucket_bits chains
    int c_bucket_bits;
    unsigned long c_max_entries;  // 16 per bucket: above it the cache shrinks itself
    spinlock_t c_list_lock;       // guards c_list and c_entry_count
    list_head c_list;             // LRU, oldest first
    unsigned long c_entry_count;  // entries on c_list
    shrinker *c_shrink;
    work_item c_shrink_work;
};

// Entries freed per run of the background work: c_max_entries / 16.
constexpr unsigned long MB_CACHE_SHRINK_DIVISOR = 16;
// Entries a creation frees synchronously once the cache holds twice its size.
constexpr unsigned long MB_CACHE_SYNC_SHRINK_BATCH = 64;

// The object cache "mb_cache_entry", created at boot by mbcache_init.
extern kmem_cache *mb_entry_cache;
int mbcache_init();

// The chain of a key: its 32-bit golden-ratio hash, top bits.
inline u32 mb_cache_bucket_of(u32 key, int bucket_bits) { return (key * 0x61C88647u) >> (32 - bucket_bits); }

// A cache of 2^bucket_bits chains, or NULL (allocation failure, or bucket_bits outside 1..31).
mb_cache *mb_cache_create(int bucket_bits);
// The cache must not be in use: cancels the work, frees the shrinker, drops the table's
// reference on every entry (warning for one still held, which its holder's put frees later)
// and frees the cache.
void mb_cache_destroy(mb_cache *cache);

// 0, -ENOMEM, or -EBUSY when (key, value) is already cached, reusable or not.
int mb_cache_entry_create(mb_cache *cache, gfp_t mask, u32 key, u64 value, bool reusable);
// Drops a reference: at 0 the entry is unhashed and freed; at 1 or 2 waiters are woken.
void mb_cache_entry_put(mb_cache *cache, mb_cache_entry *entry);
// Sleeps until only the table and the caller hold the entry.
void mb_cache_entry_wait_unused(mb_cache_entry *entry);
// NULL when (key, value) was not cached or has been deleted; the entry, referenced and still
// cached, when somebody else uses it.
mb_cache_entry *mb_cache_entry_delete_or_get(mb_cache *cache, u32 key, u64 value);
// The entry of exactly (key, value), referenced, or NULL.
mb_cache_entry *mb_cache_entry_get(mb_cache *cache, u32 key, u64 value);
// The first reusable entry of the key, referenced, or NULL.
mb_cache_entry *mb_cache_entry_find_first(mb_cache *cache, u32 key);
// The next reusable entry of entry's key after it in its chain (from the chain's start when
// entry has been unhashed meanwhile), referenced, or NULL; the reference on entry is dropped.
mb_cache_entry *mb_cache_entry_find_next(mb_cache *cache, mb_cache_entry *entry);
// Marks the entry recently used: the shrinker's next pass passes over it once.
void mb_cache_entry_touch(mb_cache *cache, mb_cache_entry *entry);

} // namespace vorel
