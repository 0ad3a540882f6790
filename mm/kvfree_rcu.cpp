// Deferred freeing after an RCU grace period.  Slab objects of a cache with sheaves go into the
// cache's RCU sheaf, which is handed to call_rcu whole.  Everything else is batched in pages of
// pointers, two channels (kmalloc and slab addresses, vmalloc addresses), each page remembering
// the grace-period state of its last insertion: the monitor frees pages whose grace period has
// already ended and hands the rest to RCU work on "kvfree_rcu_reclaim" in one of two batches.
// With no page to be had the object's own rcu_head is chained; without a head the caller waits
// for a grace period and frees at once.
#include "kvfree_rcu.h"

#include <vorel/bug.h>
#include <vorel/gfp.h>
#include <vorel/jiffies.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/timekeeping.h>
#include <vorel/vmalloc.h>

#include "slab.h"

namespace vorel {

// The record starts out zeroed, so kvfree_call_rcu can chain heads on it before kvfree_rcu_init
// has run. Its block lists are not valid lists until then, which is what the initialized flag
// guards.
constinit kvfree_rcu_state kvfree_rcu_cpu = {};
constinit workqueue *kvfree_rcu_reclaim_wq = nullptr;
constinit shrinker *kfree_rcu_shrinker = nullptr;

// Spare block pages kept for callers that cannot allocate; 0 disables the cache.
constinit int rcu_min_cached_objs = 5;
module_param_named("slab_common.", rcu_min_cached_objs, rcu_min_cached_objs, int, 0444);
// The refill's delay after the shrinker asked for a smaller cache.
constinit int rcu_delay_page_cache_fill_msec = 5000;
module_param_named("slab_common.", rcu_delay_page_cache_fill_msec, rcu_delay_page_cache_fill_msec, int, 0444);

// Block pages: allocated without reclaim and without the reserves; a failure is expected.
constexpr gfp_t BLOCK_GFP = GFP_KERNEL | __GFP_NORETRY | __GFP_NOMEMALLOC | __GFP_NOWARN;

// Until this is true neither the monitor nor a refill is queued; kfree_rcu_scheduler_running later
// starts the monitor for whatever was queued in the meantime.
static bool scheduler_running() { return rcu_scheduler_active == RCU_SCHEDULER_RUNNING; }

// ---- The block-page cache -------------------------------------------------------------------

static kvfree_rcu_block *get_cached_bnode(kvfree_rcu_state *krcp)
{
    // Called with krcp->lock held, so that the count and the list change together.
    if (!krcp->nr_cached_blocks)
        return nullptr;
    krcp->nr_cached_blocks--;
    return reinterpret_cast<kvfree_rcu_block *>(llist_del_first(&krcp->block_cache));
}

static bool put_cached_bnode(kvfree_rcu_state *krcp, kvfree_rcu_block *bnode)
{
    // Refuses the page once the cache holds rcu_min_cached_objs blocks; the page then still
    // belongs to the caller, who must free it. Needs krcp->lock held.
    if (krcp->nr_cached_blocks >= rcu_min_cached_objs)
        return false;
    // A cached page holds no records, so its first words serve as the list node. They overwrite
    // the block's own list links, which is why a block must be off its channel list before it
    // comes here.
    llist_add(reinterpret_cast<llist_node *>(bnode), &krcp->block_cache);
    krcp->nr_cached_blocks++;
    return true;
}

static int drain_page_cache(kvfree_rcu_state *krcp)
{
    if (!rcu_min_cached_objs)
        return 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&krcp->lock, flags);
    // The whole list is detached under the lock and its pages are freed after the lock is
    // released, which keeps the locked section short.
    llist_node *n = llist_del_all(&krcp->block_cache);
    int freed = krcp->nr_cached_blocks;
    krcp->nr_cached_blocks = 0;
    raw_spin_unlock_irqrestore(&krcp->lock, flags);
    while (n) {
        llist_node *next = n->next;
        free_page(reinterpret_cast<unsigned long>(n));
        n = next;
    }
    return freed;
}

static void fill_page_cache_func(work_item *work)
{
    auto *krcp = container_of(to_delayed_work(work), kvfree_rcu_state, cache_fill_work);
    // After the shrinker has asked for memory, the refill stops at one page instead of
    // rcu_min_cached_objs.
    int target = krcp->cache_fill_backoff ? 1 : rcu_min_cached_objs;
    // The count is read without the lock and is only a starting guess. Blocks returned by
    // kvfree_rcu_bulk may fill the cache meanwhile; put_cached_bnode then refuses the new page and
    // it is freed.
    for (int i = READ_ONCE(krcp->nr_cached_blocks); i < target; i++) {
        auto *bnode = reinterpret_cast<kvfree_rcu_block *>(__get_free_page(BLOCK_GFP));
        if (!bnode)
            break;
        unsigned long flags;
        raw_spin_lock_irqsave(&krcp->lock, flags);
        bool pushed = put_cached_bnode(krcp, bnode);
        raw_spin_unlock_irqrestore(&krcp->lock, flags);
        if (!pushed) {
            free_page(reinterpret_cast<unsigned long>(bnode));
            break;
        }
    }
    // Allows run_page_cache_worker to start the next refill. This has to be reached on the failure
    // paths too, so the loop leaves with break and not with return.
    atomic_set(&krcp->cache_fill_pending, 0);
    krcp->cache_fill_backoff = false;
}

static hrtimer_restart schedule_page_work_fn(hrtimer *t)
{
    auto *krcp = container_of(t, kvfree_rcu_state, fill_timer);
    // The refill allocates with GFP_KERNEL, which a timer callback must not do, so the callback
    // just passes the job on to a workqueue.
    queue_delayed_work(system_highpri_wq, &krcp->cache_fill_work, 0);
    return HRTIMER_NORESTART;
}

// Starts a refill of the block-page cache unless one is pending (or there is no cache).
static void run_page_cache_worker(kvfree_rcu_state *krcp)
{
    // The exchange stands last on purpose: it sets the pending flag, which only the refill work
    // clears. If it ran before a test that then returned, the flag would stay set and block later
    // refills.
    if (!rcu_min_cached_objs || !scheduler_running() || atomic_xchg(&krcp->cache_fill_pending, 1))
        return;
    if (READ_ONCE(krcp->cache_fill_backoff))
        queue_delayed_work(kvfree_rcu_reclaim_wq, &krcp->cache_fill_work,
                           msecs_to_jiffies(unsigned(rcu_delay_page_cache_fill_msec)));
    else
        hrtimer_start(&krcp->fill_timer, 0, HRTIMER_MODE_REL);
}

// ---- Queueing and the monitor ---------------------------------------------------------------

unsigned long kvfree_rcu_pending(kvfree_rcu_state *krcp)
{
    // The counters are read one after another, so without the lock the sum is an estimate.
    // block_count holds the number of pointers in a channel, not the number of pages.
    unsigned long sum = unsigned(atomic_read(&krcp->rcu_heads_count));
    for (int ch = 0; ch < KVFREE_CHANNELS; ch++)
        sum += unsigned(atomic_read(&krcp->block_count[ch]));
    return sum;
}

// The kfree_rcu_scheduler_running, monitor and barrier callers read this without the lock, so they
// get a momentary answer; kvfree_rcu_queue_batch repeats the test under the lock before it moves
// anything.
static bool need_offload_krc(kvfree_rcu_state *krcp)
{
    // Before start-up only chained heads can have been queued.
    for (int ch = 0; krcp->initialized && ch < KVFREE_CHANNELS; ch++)
        if (!list_empty(&krcp->blocks[ch]))
            return true;
    return krcp->rcu_heads != nullptr;
}
static bool need_wait_for_work(kvfree_rcu_state *krcp) { return need_offload_krc(krcp); }

static void __schedule_delayed_monitor_work(kvfree_rcu_state *krcp)
{
    // A full block's worth of pointers, 1019, is worth an early run at the next jiffy; fewer can
    // wait to be joined by more.
    unsigned long delay = kvfree_rcu_pending(krcp) >= KVFREE_BLOCK_RECORDS ? 1 : KVFREE_MONITOR_DELAY;
    if (delayed_work_pending(&krcp->monitor_work)) {
        // Only ever pulled earlier.
        unsigned long delay_left = krcp->monitor_work.timer.expires - jiffies;
        // With 3000 jiffies left and 1019 pointers pending, the delay of 1 replaces the timer;
        // with 10 pending, the delay of 5000 leaves it alone. The signed test skips a timer that
        // has already expired.
        if (long(delay_left) > 0 && delay < delay_left)
            mod_delayed_work(kvfree_rcu_reclaim_wq, &krcp->monitor_work, delay);
        return;
    }
    queue_delayed_work(kvfree_rcu_reclaim_wq, &krcp->monitor_work, delay);
}

static void schedule_delayed_monitor_work(kvfree_rcu_state *krcp)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&krcp->lock, flags);
    __schedule_delayed_monitor_work(krcp);
    raw_spin_unlock_irqrestore(&krcp->lock, flags);
}

// Adds ptr to the channel's newest block, taking a new one when it is missing or full; false
// when no block could be had.  May drop and retake the lock to allocate (can_alloc only).
static bool add_ptr_to_bulk_krc_lock(kvfree_rcu_state *krcp, unsigned long *flags, void *ptr, bool can_alloc)
{
    int ch = is_vmalloc_addr(ptr) ? 1 : 0;
    kvfree_rcu_block *bnode = list_empty(&krcp->blocks[ch])
                                  ? nullptr
                                  : list_first_entry(&krcp->blocks[ch], &kvfree_rcu_block::list);
    if (!bnode || bnode->nr_records == KVFREE_BLOCK_RECORDS) {
        bnode = get_cached_bnode(krcp);
        if (!bnode && can_alloc) {
            // Another caller may add a block while the lock is released. The new page then goes in
            // front of it, perhaps leaving that one partly filled, which costs space but keeps the
            // list newest first.
            raw_spin_unlock_irqrestore(&krcp->lock, *flags);
            bnode = reinterpret_cast<kvfree_rcu_block *>(__get_free_page(BLOCK_GFP));
            raw_spin_lock_irqsave(&krcp->lock, *flags);
        }
        if (!bnode)
            return false;
        bnode->nr_records = 0;
        list_add(&bnode->list, &krcp->blocks[ch]);
    }
    bnode->records[bnode->nr_records++] = ptr;
    // Taken anew at each insertion, so the snapshot covers the latest pointer. Earlier pointers in
    // the block merely wait longer. Only the front block gains records, so snapshots get older
    // towards the tail, which the monitor relies on.
    get_state_synchronize_rcu_full(&bnode->gp_snap);
    atomic_inc(&krcp->block_count[ch]);
    return true;
}

// Tries the cache's RCU sheaf first, then a pointer block, then the caller's rcu_head. Without a
// head the last resort is synchronize_rcu, which sleeps, so a null head may be passed only where
// sleeping is allowed.
void kvfree_call_rcu(rcu_head *head, void *ptr)
{
    kvfree_rcu_state *krcp = &kvfree_rcu_cpu;

    if (ZERO_OR_NULL_PTR(ptr))
        return; // nothing to free, as kvfree would find
    if (!is_vmalloc_addr(ptr)) {
        slab *sl = virt_to_slab(ptr);
        if (sl && sl->cache->sheaf_capacity && __kfree_rcu_sheaf(sl->cache, ptr))
            return;
    }

    unsigned long flags;
    raw_spin_lock_irqsave(&krcp->lock, flags);
    // Only a caller without a head allows an allocation here; one with a head can fall back on
    // chaining, which needs no memory.
    bool queued = krcp->initialized && add_ptr_to_bulk_krc_lock(krcp, &flags, ptr, !head);
    if (!queued) {
        run_page_cache_worker(krcp);
        if (head) {
            // The func word carries the address to free and is not called as a function;
            // kvfree_rcu_list casts it back.
            head->func = reinterpret_cast<void (*)(rcu_head *)>(ptr);
            head->next = krcp->rcu_heads;
            krcp->rcu_heads = head;
            atomic_inc(&krcp->rcu_heads_count);
            // One snapshot stands for the whole chain. Renewing it with each head keeps it right
            // for the newest one.
            krcp->rcu_heads_gp = get_state_synchronize_rcu();
            queued = true;
        }
    }
    if (queued && scheduler_running())
        __schedule_delayed_monitor_work(krcp);
    raw_spin_unlock_irqrestore(&krcp->lock, flags);

    if (!queued) {
        synchronize_rcu();
        kvfree(ptr);
    }
}

// Frees a block's records once its grace period has ended, then keeps or frees the page.
static void kvfree_rcu_bulk(kvfree_rcu_state *krcp, kvfree_rcu_block *bnode, int ch)
{
    if (WARN_ON_ONCE(!poll_state_synchronize_rcu_full(&bnode->gp_snap))) {
        // Freeing now could hand a reader's object away: the records stay allocated.
    } else if (ch == 0) {
        // The cache is passed as null because the records can come from different caches, and some
        // from large kmalloc runs.
        kmem_cache_free_bulk(nullptr, bnode->nr_records, bnode->records);
    } else {
        for (unsigned long i = 0; i < bnode->nr_records; i++)
            vfree(bnode->records[i]);
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&krcp->lock, flags);
    bool kept = put_cached_bnode(krcp, bnode);
    raw_spin_unlock_irqrestore(&krcp->lock, flags);
    if (!kept)
        free_page(reinterpret_cast<unsigned long>(bnode));
}

static void kvfree_rcu_list(rcu_head *head)
{
    while (head) {
        // The head may lie inside the object being freed, so its next pointer must be read first.
        rcu_head *next = head->next;
        kvfree(reinterpret_cast<void *>(head->func));
        head = next;
    }
}

void kfree_rcu_work(work_item *work)
{
    auto *batch = container_of(to_rcu_work(work), kvfree_rcu_batch, rwork);
    kvfree_rcu_state *krcp = batch->krcp;
    list_head blocks[KVFREE_CHANNELS];
    unsigned long flags;

    // Emptying the batch under the lock also marks it as free: kvfree_rcu_queue_batch may fill it
    // again while this work is still freeing. The heads and their snapshot are therefore copied
    // out, and the batch is not touched after the unlock.
    raw_spin_lock_irqsave(&krcp->lock, flags);
    for (int ch = 0; ch < KVFREE_CHANNELS; ch++) {
        INIT_LIST_HEAD(&blocks[ch]);
        list_splice_init(&batch->batch_blocks[ch], &blocks[ch]);
    }
    rcu_head *heads = batch->batch_rcu_heads;
    rcu_gp_oldstate heads_gp = batch->batch_rcu_heads_gp;
    batch->batch_rcu_heads = nullptr;
    raw_spin_unlock_irqrestore(&krcp->lock, flags);

    for (int ch = 0; ch < KVFREE_CHANNELS; ch++)
        for (kvfree_rcu_block *b : list_entries_safe(&blocks[ch], &kvfree_rcu_block::list))
            kvfree_rcu_bulk(krcp, b, ch);
    if (heads && !WARN_ON_ONCE(!poll_state_synchronize_rcu_full(&heads_gp)))
        kvfree_rcu_list(heads);
}

// Hands the queued work to a free batch record; true when a batch was queued.
static bool kvfree_rcu_queue_batch(kvfree_rcu_state *krcp)
{
    bool queued = false;
    unsigned long flags;
    raw_spin_lock_irqsave(&krcp->lock, flags);
    for (kvfree_rcu_batch &b : krcp->batches) {
        if (!list_empty(&b.batch_blocks[0]) || !list_empty(&b.batch_blocks[1]) || b.batch_rcu_heads)
            continue; // still in flight
        if (!need_offload_krc(krcp))
            break;
        for (int ch = 0; ch < KVFREE_CHANNELS; ch++) {
            // Moves the whole channel over and leaves the source as a valid empty list, ready for
            // the next insertion.
            list_replace_init(&krcp->blocks[ch], &b.batch_blocks[ch]);
            atomic_set(&krcp->block_count[ch], 0);
        }
        b.batch_rcu_heads = krcp->rcu_heads;
        // Taken at the handover, so it is no earlier than the insertion of any head in the chain;
        // kfree_rcu_work checks it before freeing.
        get_state_synchronize_rcu_full(&b.batch_rcu_heads_gp);
        krcp->rcu_heads = nullptr;
        atomic_set(&krcp->rcu_heads_count, 0);
        queued = queue_rcu_work(kvfree_rcu_reclaim_wq, &b.rwork);
        WARN_ON_ONCE(!queued);
        break;
    }
    raw_spin_unlock_irqrestore(&krcp->lock, flags);
    return queued;
}

static void kfree_rcu_monitor(work_item *work)
{
    auto *krcp = container_of(to_delayed_work(work), kvfree_rcu_state, monitor_work);
    list_head ready[KVFREE_CHANNELS];
    rcu_head *heads = nullptr;
    unsigned long flags;

    // Blocks whose grace period already ended need no batch: free them now, oldest first.
    raw_spin_lock_irqsave(&krcp->lock, flags);
    for (int ch = 0; ch < KVFREE_CHANNELS; ch++) {
        INIT_LIST_HEAD(&ready[ch]);
        for (kvfree_rcu_block *b : list_entries_safe_reverse(&krcp->blocks[ch], &kvfree_rcu_block::list)) {
            // Newer blocks carry later snapshots, so the first one still waiting ends the search.
            if (!poll_state_synchronize_rcu_full(&b->gp_snap))
                break;
            atomic_sub(int(b->nr_records), &krcp->block_count[ch]);
            list_move(&b->list, &ready[ch]);
        }
    }
    // The chain has a single snapshot, that of its newest head, so it is taken as a whole or not
    // at all.
    if (krcp->rcu_heads && poll_state_synchronize_rcu(krcp->rcu_heads_gp)) {
        heads = krcp->rcu_heads;
        krcp->rcu_heads = nullptr;
        atomic_set(&krcp->rcu_heads_count, 0);
    }
    raw_spin_unlock_irqrestore(&krcp->lock, flags);

    for (int ch = 0; ch < KVFREE_CHANNELS; ch++)
        for (kvfree_rcu_block *b : list_entries_safe(&ready[ch], &kvfree_rcu_block::list))
            kvfree_rcu_bulk(krcp, b, ch);
    kvfree_rcu_list(heads);

    kvfree_rcu_queue_batch(krcp);
    // Work still queued here usually means that both batches are in flight, so the monitor comes
    // back later to try again.
    if (need_wait_for_work(krcp))
        schedule_delayed_monitor_work(krcp);
}

// ---- Barriers -------------------------------------------------------------------------------

static void flush_batches(kvfree_rcu_state *krcp)
{
    for (kvfree_rcu_batch &b : krcp->batches)
        flush_rcu_work(&b.rwork);
}

// Before the workqueues have workers no batch could run: everything queued is detached, a
// grace period waited for, and freed here.
static void kvfree_rcu_drain_in_place(kvfree_rcu_state *krcp)
{
    list_head blocks[KVFREE_CHANNELS];
    unsigned long flags;
    raw_spin_lock_irqsave(&krcp->lock, flags);
    for (int ch = 0; ch < KVFREE_CHANNELS; ch++) {
        INIT_LIST_HEAD(&blocks[ch]);
        if (krcp->initialized)
            list_splice_init(&krcp->blocks[ch], &blocks[ch]);
        atomic_set(&krcp->block_count[ch], 0);
    }
    rcu_head *heads = krcp->rcu_heads;
    krcp->rcu_heads = nullptr;
    atomic_set(&krcp->rcu_heads_count, 0);
    raw_spin_unlock_irqrestore(&krcp->lock, flags);
    // Must follow the detaching: the grace period then covers every pointer and head taken above,
    // and the snapshot check in kvfree_rcu_bulk passes.
    synchronize_rcu();
    for (int ch = 0; ch < KVFREE_CHANNELS; ch++)
        for (kvfree_rcu_block *b : list_entries_safe(&blocks[ch], &kvfree_rcu_block::list))
            kvfree_rcu_bulk(krcp, b, ch);
    kvfree_rcu_list(heads);
}

static void kvfree_rcu_barrier_blocks()
{
    kvfree_rcu_state *krcp = &kvfree_rcu_cpu;
    if (!krcp->initialized || !wq_online || !kvfree_rcu_reclaim_wq) {
        kvfree_rcu_drain_in_place(krcp);
        return;
    }
    // Hands everything queued to a batch. If both are busy, flushing them empties them and the
    // next round succeeds; if the queue has emptied meanwhile, the loop condition ends it.
    while (need_offload_krc(krcp) && !kvfree_rcu_queue_batch(krcp))
        flush_batches(krcp);
    // A running monitor may hold blocks it has already taken off the lists, so it has to be waited
    // for. It may also queue a batch before it ends, hence the second flush comes after this and
    // not before.
    cancel_delayed_work_sync(&krcp->monitor_work);
    flush_batches(krcp);
}

void kvfree_rcu_barrier()
{
    flush_all_rcu_sheaves();
    kvfree_rcu_barrier_blocks();
}

// Just the sheaf step is limited to the cache. Blocks and chained heads mix objects of different
// caches, so the last step waits for all of them.
void kvfree_rcu_barrier_on_cache(kmem_cache *s)
{
    if (s->sheaf_capacity) {
        flush_rcu_sheaves_on_cache(s);
        // Flushed sheaves are freed by RCU callbacks, so those must have run before the cache can
        // be considered drained.
        rcu_barrier();
    }
    kvfree_rcu_barrier_blocks();
}

// ---- The shrinker ---------------------------------------------------------------------------

unsigned long kfree_rcu_shrink_count(shrinker *, shrink_control *)
{
    kvfree_rcu_state *krcp = &kvfree_rcu_cpu;
    unsigned long count = kvfree_rcu_pending(krcp) + unsigned(READ_ONCE(krcp->nr_cached_blocks));
    // Counting has a side effect: the next refill is delayed and limited to one page, so the cache
    // does not take back at once what the shrinker is about to release.
    WRITE_ONCE(krcp->cache_fill_backoff, true);
    return count ? count : SHRINK_EMPTY;
}

unsigned long kfree_rcu_shrink_scan(shrinker *, shrink_control *sc)
{
    kvfree_rcu_state *krcp = &kvfree_rcu_cpu;
    unsigned long count = kvfree_rcu_pending(krcp);
    count += unsigned(drain_page_cache(krcp));
    // Runs the monitor directly in the caller's context. It frees what has passed its grace period
    // and batches the rest, so count also includes objects that will be freed later.
    kfree_rcu_monitor(&krcp->monitor_work.work);
    // The min keeps the unsigned nr_to_scan from wrapping: with 300 counted and 128 to scan, it
    // ends at 0.
    sc->nr_to_scan -= min(count, sc->nr_to_scan);
    return count ? count : SHRINK_STOP;
}

// ---- Start-up -------------------------------------------------------------------------------

void kfree_rcu_scheduler_running()
{
    kvfree_rcu_state *krcp = &kvfree_rcu_cpu;
    if (need_offload_krc(krcp))
        schedule_delayed_monitor_work(krcp);
}

void kfree_rcu_adjust_params()
{
    // A delay of -5 becomes 0 and 200000 becomes 100000. The refill casts the value to unsigned,
    // so a negative one would turn into a huge delay.
    if (rcu_delay_page_cache_fill_msec < 0 || rcu_delay_page_cache_fill_msec > 100000) {
        rcu_delay_page_cache_fill_msec = clamp(rcu_delay_page_cache_fill_msec, 0, 100000);
        pr_info("Adjusting rcutree.rcu_delay_page_cache_fill_msec to %d ms.\n", rcu_delay_page_cache_fill_msec);
    }
}

void kvfree_rcu_init()
{
    // WQ_MEM_RECLAIM gives the queue a rescuer thread, so frees can go on when memory is too short
    // to create new workers.
    kvfree_rcu_reclaim_wq = alloc_workqueue("kvfree_rcu_reclaim", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
    WARN_ON(!kvfree_rcu_reclaim_wq);

    kfree_rcu_adjust_params();

    kvfree_rcu_state *krcp = &kvfree_rcu_cpu;
    for (int ch = 0; ch < KVFREE_CHANNELS; ch++)
        INIT_LIST_HEAD(&krcp->blocks[ch]);
    for (kvfree_rcu_batch &b : krcp->batches) {
        INIT_RCU_WORK(&b.rwork, kfree_rcu_work);
        for (list_head &l : b.batch_blocks)
            INIT_LIST_HEAD(&l);
        b.krcp = krcp;
    }
    INIT_DELAYED_WORK(&krcp->monitor_work, kfree_rcu_monitor);
    INIT_DELAYED_WORK(&krcp->cache_fill_work, fill_page_cache_func);
    hrtimer_setup(&krcp->fill_timer, schedule_page_work_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    // Set after the lists, batches and work items are ready, since from here on kvfree_call_rcu
    // puts pointers into blocks.
    krcp->initialized = true;

    kfree_rcu_shrinker = shrinker_alloc(0, "slab-kvfree-rcu");
    // Deferred freeing works without the shrinker; the queued memory just cannot be reclaimed
    // early.
    if (!kfree_rcu_shrinker) {
        pr_err("Failed to allocate kfree_rcu() shrinker!\n");
        return;
    }
    kfree_rcu_shrinker->count_objects = kfree_rcu_shrink_count;
    kfree_rcu_shrinker->scan_objects = kfree_rcu_shrink_scan;
    shrinker_register(kfree_rcu_shrinker);
}

// ---- The callback form ----------------------------------------------------------------------

void kvfree_rcu_cb(rcu_head *head)
{
    void *address = head;
    if (is_vmalloc_addr(address)) {
        // Rounds down to the page start, so the rcu_head must lie in the first page of the area
        // for vfree to get the area's start address.
        vfree(reinterpret_cast<void *>(reinterpret_cast<unsigned long>(address) & ~(SLAB_PAGE_SIZE - 1)));
        return;
    }
    page *pg = compound_head(virt_to_page(address));
    slab *sl = page_slab(pg);
    if (!sl) {
        kfree(page_address(pg));
        return;
    }
    kmem_cache *s = sl->cache;
    // Finds the object's start from a head somewhere inside it. With a size of 192 and a head 200
    // bytes into the slab, the index is 1 and the object starts at byte 192.
    void *object = static_cast<char *>(slab_address(sl)) + obj_to_index(s, sl, address) * s->size;
    slab_free(s, sl, object);
}

} // namespace vorel
