// Request statistics: a queue's record of statistics callbacks and of the users that want
// latency stamps without one, the per-CPU buckets that completions fill, and the windows that
// the callbacks' timers fold them into.
#include <vorel/blk-stat.h>

#include <vorel/blk-mq.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/cpumask.h>
#include <vorel/jiffies.h>
#include <vorel/list.h>
#include <vorel/math64.h>
#include <vorel/percpu.h>
#include <vorel/preempt.h>
#include <vorel/slab.h>
#include <vorel/smp.h>
#include <vorel/spinlock.h>

namespace vorel {

// Latency collection runs in two stages: completions add raw times to per-CPU buckets under RCU,
// and a timer per callback later folds those buckets into the callback's results and calls its
// owner. The callback list and the accounting count share one spinlock, and QUEUE_FLAG_STATS stays
// set while either is non-empty. An owner allocates a callback, adds it to a queue, arms its
// window, then removes it before freeing it.
struct blk_queue_stats {
    list_head callbacks;
    spinlock_t lock;
    s32 accounting;
};

// The minimum starts at the largest u64, so the first sample always replaces it. Zero-filled
// memory would not do, because a minimum of 0 would never be beaten.
void blk_rq_stat_init(blk_rq_stat *stat)
{
    stat->min = ~u64(0);
    stat->max = 0;
    stat->nr_samples = 0;
    stat->mean = 0;
    stat->batch = 0;
}

// Folds a bucket filled by blk_rq_stat_add into a result. Only the source's batch, not its mean,
// enters the new mean, so a result that was itself folded cannot serve as the source.
void blk_rq_stat_sum(blk_rq_stat *dst, blk_rq_stat *src)
{
    // Besides saving work, this keeps the division below from having a zero divisor when both
    // sides are empty.
    if (!src->nr_samples)
        return;
    if (src->min < dst->min)
        dst->min = src->min;
    if (src->max > dst->max)
        dst->max = src->max;
    // The old mean is weighted by its sample count: mean 10 over 2 samples plus a batch of 40 over
    // 2 gives (40 + 20) / 4 = 15. The count must be raised only afterwards, since this line needs
    // the old one.
    dst->mean = div64_u64(src->batch + dst->mean * dst->nr_samples, u64(dst->nr_samples) + src->nr_samples);
    dst->nr_samples += src->nr_samples;
}

// Keeps just a running sum in batch, so the completion path does no division. The mean is worked
// out when the window ends.
void blk_rq_stat_add(blk_rq_stat *stat, u64 value)
{
    if (value < stat->min)
        stat->min = value;
    if (value > stat->max)
        stat->max = value;
    stat->batch += value;
    stat->nr_samples++;
}

// The CPU's copy of a callback's bucket array: one CPU, so the handle is that copy.
static blk_rq_stat *cpu_buckets(blk_stat_callback *cb, unsigned cpu)
{
    (void)cpu;
    return cb->cpu_stat;
}

void blk_stat_add(request *rq, u64 now)
{
    request_queue *q = rq->q;
    // A clock reading earlier than the start stamp counts as 0 rather than wrapping to a huge
    // latency.
    u64 value = now >= rq->io_start_time_ns ? now - rq->io_start_time_ns : 0;
    rcu_read_lock();
    // Keeps the task on one CPU, so the bucket picked by smp_processor_id() still belongs to the
    // running CPU while it is updated.
    preempt_disable();
    for (blk_stat_callback *cb : list_entries_rcu(&q->stats->callbacks, &blk_stat_callback::list)) {
        if (!blk_stat_is_active(cb))
            continue;
        // A negative index means the callback does not want this request. Any other index must be
        // below the callback's bucket count, as it is used directly as an array offset.
        int bucket = cb->bucket_fn(rq);
        if (bucket < 0)
            continue;
        blk_rq_stat_add(&cpu_buckets(cb, smp_processor_id())[bucket], value);
    }
    preempt_enable();
    rcu_read_unlock();
}

// The window end: the CPUs' buckets folded into the results, then the owner told.
static void blk_stat_timer_fn(timer_list *t)
{
    blk_stat_callback *cb = container_of(t, blk_stat_callback, timer);
    // Results cover one window only, so the previous window's are wiped before folding.
    for (unsigned bucket = 0; bucket < cb->buckets; bucket++)
        blk_rq_stat_init(&cb->stat[bucket]);
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpu_online(cpu))
            continue;
        blk_rq_stat *cpu_stat = cpu_buckets(cb, cpu);
        for (unsigned bucket = 0; bucket < cb->buckets; bucket++) {
            blk_rq_stat_sum(&cb->stat[bucket], &cpu_stat[bucket]);
            // Emptied right after folding, so that a sample is not counted again in the next
            // window.
            blk_rq_stat_init(&cpu_stat[bucket]);
        }
    }
    cb->timer_fn(cb);
}

// Starts or moves the end of the window. The timer handler does not rearm itself, so an owner that
// wants another window has to call this again.
void blk_stat_activate_msecs(blk_stat_callback *cb, unsigned int msecs)
{
    mod_timer(&cb->timer, jiffies + msecs_to_jiffies(msecs));
}

// Returns null on failure with everything obtained so far released. The bucket contents are not
// set up here: the per-CPU ones are initialised when the callback is added, the results when the
// timer fires.
blk_stat_callback *blk_stat_alloc_callback(void (*timer_fn)(blk_stat_callback *),
                                           int (*bucket_fn)(const request *), unsigned int buckets, void *data)
{
    auto *cb = static_cast<blk_stat_callback *>(kmalloc(sizeof(blk_stat_callback), GFP_KERNEL | __GFP_ZERO));
    if (!cb)
        return nullptr;
    // kmalloc_array and the per-CPU size check refuse sizes that would overflow.
    cb->stat = static_cast<blk_rq_stat *>(kmalloc_array(buckets, sizeof(blk_rq_stat), GFP_KERNEL));
    if (!cb->stat) {
        kfree(cb);
        return nullptr;
    }
    // The size test must come first, because the multiplication in the allocation call relies on
    // it.
    if (buckets > ~size_t(0) / sizeof(blk_rq_stat) ||
        !(cb->cpu_stat = static_cast<blk_rq_stat *>(
              __alloc_percpu_gfp(size_t(buckets) * sizeof(blk_rq_stat), alignof(blk_rq_stat), GFP_KERNEL)))) {
        kfree(cb->stat);
        kfree(cb);
        return nullptr;
    }
    INIT_LIST_HEAD(&cb->list);
    cb->timer_fn = timer_fn;
    cb->bucket_fn = bucket_fn;
    cb->data = data;
    cb->buckets = buckets;
    timer_setup(&cb->timer, blk_stat_timer_fn, 0);
    return cb;
}

void blk_stat_add_callback(request_queue *q, blk_stat_callback *cb)
{
    blk_queue_stats *stats = q->stats;
    // Buckets are reset before the callback is published on the list, since completions may write
    // to them as soon as it is visible.
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        blk_rq_stat *cpu_stat = cpu_buckets(cb, cpu);
        for (unsigned bucket = 0; bucket < cb->buckets; bucket++)
            blk_rq_stat_init(&cpu_stat[bucket]);
    }
    unsigned long flags;
    spin_lock_irqsave(&stats->lock, flags);
    list_add_tail_rcu(&cb->list, &stats->callbacks);
    blk_queue_flag_set(QUEUE_FLAG_STATS, q);
    spin_unlock_irqrestore(&stats->lock, flags);
}

void blk_stat_remove_callback(request_queue *q, blk_stat_callback *cb)
{
    blk_queue_stats *stats = q->stats;
    unsigned long flags;
    spin_lock_irqsave(&stats->lock, flags);
    list_del_rcu(&cb->list);
    // The flag goes only with the last user: an empty list is not enough while accounting is still
    // held.
    if (list_empty(&stats->callbacks) && !stats->accounting)
        blk_queue_flag_clear(QUEUE_FLAG_STATS, q);
    spin_unlock_irqrestore(&stats->lock, flags);
    // Waits for a running handler, so it comes after the spinlock is released and interrupts are
    // restored.
    timer_delete_sync(&cb->timer);
}

static void blk_stat_free_callback_rcu(rcu_head *head)
{
    blk_stat_callback *cb = container_of(head, blk_stat_callback, rcu);
    free_percpu(cb->cpu_stat);
    kfree(cb->stat);
    kfree(cb);
}

// Freeing is put off for a grace period, because a completion may still be walking over the
// callback after its removal from the list. Null is accepted.
void blk_stat_free_callback(blk_stat_callback *cb)
{
    if (cb)
        call_rcu(&cb->rcu, blk_stat_free_callback_rcu);
}

// Undoes one enable call. After two enables, one disable leaves the count at 1 and the flag set.
void blk_stat_disable_accounting(request_queue *q)
{
    blk_queue_stats *stats = q->stats;
    unsigned long flags;
    spin_lock_irqsave(&stats->lock, flags);
    if (!--stats->accounting && list_empty(&stats->callbacks))
        blk_queue_flag_clear(QUEUE_FLAG_STATS, q);
    spin_unlock_irqrestore(&stats->lock, flags);
}

// Calls nest through the count, and the flag is touched only on the step from 0 to 1 with no
// callback listed, as otherwise it is already set.
void blk_stat_enable_accounting(request_queue *q)
{
    blk_queue_stats *stats = q->stats;
    unsigned long flags;
    spin_lock_irqsave(&stats->lock, flags);
    if (!stats->accounting++ && list_empty(&stats->callbacks))
        blk_queue_flag_set(QUEUE_FLAG_STATS, q);
    spin_unlock_irqrestore(&stats->lock, flags);
}

blk_queue_stats *blk_alloc_queue_stats()
{
    auto *stats = static_cast<blk_queue_stats *>(kmalloc(sizeof(blk_queue_stats), GFP_KERNEL));
    if (!stats)
        return nullptr;
    INIT_LIST_HEAD(&stats->callbacks);
    spin_lock_init(&stats->lock);
    stats->accounting = 0;
    return stats;
}

void blk_free_queue_stats(blk_queue_stats *stats)
{
    if (!stats)
        return;
    // Leftover callbacks are reported, but the record is freed all the same.
    WARN_ON(!list_empty(&stats->callbacks));
    kfree(stats);
}

} // namespace vorel
