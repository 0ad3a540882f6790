// The deferred-free batching record of mm/kvfree_rcu.cpp, shared with its tests: pointer blocks
// per channel, chained rcu_heads, the two in-flight batches and the block-page cache.
#pragma once

#include <vorel/atomic.h>
#include <vorel/hrtimer.h>
#include <vorel/list.h>
#include <vorel/llist.h>
#include <vorel/rcupdate.h>
#include <vorel/shrinker.h>
#include <vorel/spinlock.h>
#include <vorel/workqueue.h>

namespace vorel {

struct kmem_cache;

// One page of pointers to free, all after the grace period named by gp_snap (the state taken
// at the last insertion).
struct kvfree_rcu_block {
    list_head list;
    rcu_gp_oldstate gp_snap;
    unsigned long nr_records;
    void *records[];
};
static_assert(sizeof(kvfree_rcu_block) == 20, "a block header is five words");
constexpr unsigned long KVFREE_BLOCK_RECORDS = (4096 - sizeof(kvfree_rcu_block)) / sizeof(void *);
static_assert(KVFREE_BLOCK_RECORDS == 1019);

// Channel 0: slab and large kmalloc addresses; channel 1: vmalloc addresses.
constexpr int KVFREE_CHANNELS = 2;
constexpr int KVFREE_BATCHES = 2;
constexpr unsigned long KVFREE_MONITOR_DELAY = 5000; // jiffies

struct kvfree_rcu_state;

// A batch handed to RCU work: freed by kfree_rcu_work once its grace period has passed.
struct kvfree_rcu_batch {
    rcu_work rwork;
    rcu_head *batch_rcu_heads;
    rcu_gp_oldstate batch_rcu_heads_gp;
    list_head batch_blocks[KVFREE_CHANNELS];
    kvfree_rcu_state *krcp;
};

struct kvfree_rcu_state {
    rcu_head *rcu_heads; // chained heads; each func word holds the address to free
    unsigned long rcu_heads_gp;
    atomic_t rcu_heads_count;
    list_head blocks[KVFREE_CHANNELS]; // newest block first
    atomic_t block_count[KVFREE_CHANNELS];
    kvfree_rcu_batch batches[KVFREE_BATCHES];
    raw_spinlock_t lock;
    delayed_work monitor_work;
    bool initialized;
    delayed_work cache_fill_work;
    bool cache_fill_backoff;
    atomic_t cache_fill_pending;
    hrtimer fill_timer;
    llist_head block_cache;
    int nr_cached_blocks;
};

extern kvfree_rcu_state kvfree_rcu_cpu;
extern workqueue *kvfree_rcu_reclaim_wq;
extern int rcu_min_cached_objs;
extern int rcu_delay_page_cache_fill_msec;
extern shrinker *kfree_rcu_shrinker;

// Objects, blocks and chained heads queued and not yet handed to a batch.
unsigned long kvfree_rcu_pending(kvfree_rcu_state *krcp);
// Clamps the refill delay parameter into 0..100000 ms, saying so (start-up).
void kfree_rcu_adjust_params();
// A batch's RCU work: frees its blocks and chained heads.
void kfree_rcu_work(work_item *work);
unsigned long kfree_rcu_shrink_count(shrinker *s, shrink_control *sc);
unsigned long kfree_rcu_shrink_scan(shrinker *s, shrink_control *sc);

// The RCU sheaves of the slab engine (mm/slub.cpp).
bool __kfree_rcu_sheaf(kmem_cache *s, void *object);
void flush_rcu_sheaves_on_cache(kmem_cache *s);
void flush_all_rcu_sheaves();

} // namespace vorel
