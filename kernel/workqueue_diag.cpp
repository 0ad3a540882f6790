// Workqueue dumps for the kernel log: busy workqueues with their pool workqueues (items in
// flight, pending and inactive, runs of equal functions collapsed into one counted entry) and
// the pools whose workers are not all idle.
#include "workqueue_internal.h"

#include <vorel/jiffies.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/sched.h>

namespace vorel {

namespace {

// Prints workqueue state to the log, from the list of workqueues down to single items.
// show_one_workqueue skips idle workqueues and calls show_pwq under the pool's lock;
// show_all_workqueues then walks the pools as well. Items pass through pr_cont_work, which holds
// the current run of equal functions in a pr_cont_work_struct and prints it only when the run
// ends. Each item list therefore has to finish with a flush carrying the all-ones function value,
// or its last run would be missing from the line.
struct pr_cont_work_struct {
    bool comma;
    work_func_t func;
    long ctr;
};

// Extends the stored run when func matches, otherwise prints it and starts a new one. Items A, A,
// B and the final flush print " 2*A" when B arrives and ", B" at the end.
void pr_cont_work_flush(bool comma, work_func_t func, pr_cont_work_struct *pcwsp)
{
    // No run is stored yet, so there is nothing to print or compare.
    if (!pcwsp->ctr)
        goto out_record;
    if (func == pcwsp->func) {
        pcwsp->ctr++;
        return;
    }
    if (pcwsp->ctr == 1)
        pr_cont("%s %ps", pcwsp->comma ? "," : "", reinterpret_cast<void *>(pcwsp->func));
    else
        pr_cont("%s %ld*%ps", pcwsp->comma ? "," : "", pcwsp->ctr, reinterpret_cast<void *>(pcwsp->func));
    // Cleared before the final-flush test, so the record is empty after a final flush and can
    // serve the next list.
    pcwsp->ctr = 0;
out_record:
    if (u32(uintptr_t(func)) == ~0u) // the final flush
        return;
    // The comma is kept with the run because the run is printed later, when the caller's comma
    // already belongs to another item.
    pcwsp->comma = comma;
    pcwsp->func = func;
    pcwsp->ctr = 1;
}

void pr_cont_work(bool comma, work_item *work, pr_cont_work_struct *pcwsp)
{
    // Barriers are known by their function, which makes the container_of valid. The stored run is
    // flushed first to keep the output in list order, and the barrier shows the pid of its
    // recorded task.
    if (work->func == wq_barrier_func) {
        auto *barr = container_of(work, wq_barrier, work);
        pr_cont_work_flush(comma, reinterpret_cast<work_func_t>(uintptr_t(~0u)), pcwsp);
        pr_cont("%s BAR(%d)", comma ? "," : "", task_pid_nr(barr->task));
    } else {
        // No comma means the item starts a list or follows a linked one. Closing the stored run
        // here keeps it from being counted together with the items before it.
        if (!comma)
            pr_cont_work_flush(comma, reinterpret_cast<work_func_t>(uintptr_t(~0u)), pcwsp);
        pr_cont_work_flush(comma, work->func, pcwsp);
    }
}

void pr_cont_worker_id(worker *w)
{
    worker_pool *pool = w->pool;
    if (pool->flags & POOL_BH)
        pr_cont("bh%s", pool->attrs->nice == HIGHPRI_NICE_LEVEL ? "-hi" : "");
    else
        pr_cont("%d%s", task_pid_nr(w->task), w->rescue_wq ? "(RESCUER)" : "");
}

pool_workqueue *work_pwq(work_item *work)
{
    // The data word holds a pool_workqueue address only when WORK_PWQ is set. The record's
    // 256-byte alignment leaves the low eight address bits zero, so flags can share the word and
    // are masked off.
    u32 data = work_data_of(work);
    return (data & WORK_PWQ) ? reinterpret_cast<pool_workqueue *>(uintptr_t(data & WORK_PWQ_MASK)) : nullptr;
}

} // namespace

// Continues a log line the caller has begun. A node of -1 means none and is left out.
void pr_cont_pool_info(worker_pool *pool)
{
    pr_cont(" cpus=%*pbl", int(nr_cpu_ids), &pool->attrs->cpumask.bits);
    if (pool->node != -1)
        pr_cont(" node=%d", pool->node);
    pr_cont(" flags=0x%x", pool->flags);
    if (pool->flags & POOL_BH)
        pr_cont(" bh%s", pool->attrs->nice == HIGHPRI_NICE_LEVEL ? "-hi" : "");
    else
        pr_cont(" nice=%d", pool->attrs->nice);
}

// The pool is locked by the caller.
void show_pwq(pool_workqueue *pwq)
{
    // One record serves all three lists below, since each ends in a final flush that empties it.
    pr_cont_work_struct pcws = {false, nullptr, 0};
    worker_pool *pool = pwq->pool;
    const work_func_t end = reinterpret_cast<work_func_t>(uintptr_t(~0u));
    pr_info("  pwq %d:", pool->id);
    pr_cont_pool_info(pool);
    pr_cont(" active=%d refcnt=%d%s\n", pwq->nr_active, pwq->refcnt, !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

    // The busy hash belongs to the pool and can hold workers of other pool workqueues, hence the
    // current_pwq test. This first pass only decides whether the heading is needed.
    bool has_in_flight = false;
    for (auto &bucket : pool->busy_hash)
        for (auto *w : hlist_entries(&bucket, &worker::hentry))
            if (w->current_pwq == pwq)
                has_in_flight = true;
    if (has_in_flight) {
        bool comma = false;
        pr_info("    in-flight:");
        for (auto &bucket : pool->busy_hash)
            for (auto *w : hlist_entries(&bucket, &worker::hentry)) {
                if (w->current_pwq != pwq)
                    continue;
                pr_cont(" %s", comma ? "," : "");
                pr_cont_worker_id(w);
                pr_cont(":%ps", reinterpret_cast<void *>(w->current_func));
                // The unsigned difference stays right when jiffies wraps; the division drops
                // fractions, so 250 ticks at an HZ of 100 print 2s.
                pr_cont(" for %us", unsigned((jiffies - w->current_start) / HZ));
                // Passing false for the comma prints the worker's scheduled items one by one,
                // without counting equal ones together.
                for (auto *work : list_entries(&w->scheduled, &work_item::entry))
                    pr_cont_work(false, work, &pcws);
                pr_cont_work_flush(comma, end, &pcws);
                comma = true;
            }
        pr_cont("\n");
    }

    bool has_pending = false;
    // The worklist is shared by the pool too, so items are matched by the pool workqueue in their
    // data word.
    for (auto *work : list_entries(&pool->worklist, &work_item::entry))
        if (work_pwq(work) == pwq) {
            has_pending = true;
            break;
        }
    if (has_pending) {
        bool comma = false;
        pr_info("    pending:");
        for (auto *work : list_entries(&pool->worklist, &work_item::entry)) {
            if (work_pwq(work) != pwq)
                continue;
            pr_cont_work(comma, work, &pcws);
            // An item marked WORK_LINKED belongs with its successor, so no comma goes between the
            // two.
            comma = !(work_data_of(work) & WORK_LINKED);
        }
        pr_cont_work_flush(comma, end, &pcws);
        pr_cont("\n");
    }

    if (!list_empty(&pwq->inactive_works)) {
        bool comma = false;
        pr_info("    inactive:");
        // This list is the pool workqueue's own and needs no filter.
        for (auto *work : list_entries(&pwq->inactive_works, &work_item::entry)) {
            pr_cont_work(comma, work, &pcws);
            comma = !(work_data_of(work) & WORK_LINKED);
        }
        pr_cont_work_flush(comma, end, &pcws);
        pr_cont("\n");
    }
}

void show_one_workqueue(workqueue *wq)
{
    bool idle = true;
    // This pass takes no pool lock and only decides whether the workqueue is worth a heading. The
    // state can change afterwards, so it is tested again under the lock below.
    for (auto *pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node))
        if (pwq->nr_active || !list_empty(&pwq->inactive_works)) {
            idle = false;
            break;
        }
    if (idle)
        return;
    pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
    for (auto *pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node)) {
        unsigned long flags;
        raw_spin_lock_irqsave(&pwq->pool->lock, flags);
        if (pwq->nr_active || !list_empty(&pwq->inactive_works))
            show_pwq(pwq);
        raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
    }
}

// An idr_for_each callback: returning 0 keeps the walk going, also for a pool that is skipped.
static int show_one_worker_pool(int, void *p, void *)
{
    auto *pool = static_cast<worker_pool *>(p);
    unsigned long flags;
    raw_spin_lock_irqsave(&pool->lock, flags);
    // Equal counts mean that all workers are idle, or that there are none.
    if (pool->nr_workers == pool->nr_idle) {
        raw_spin_unlock_irqrestore(&pool->lock, flags);
        return 0;
    }
    unsigned long hung = 0;
    // The time since watchdog_ts says something only while items wait; with an empty worklist 0 is
    // printed.
    if (!list_empty(&pool->worklist))
        hung = (jiffies - pool->watchdog_ts) / HZ;
    pr_info("pool %d:", pool->id);
    pr_cont_pool_info(pool);
    pr_cont(" hung=%lus workers=%d", hung, pool->nr_workers);
    if (pool->manager)
        pr_cont(" manager: %d", task_pid_nr(pool->manager->task));
    bool first = true;
    for (auto *w : list_entries(&pool->idle_list, &worker::entry)) {
        // Only the first idle worker gets the "idle: " label.
        pr_cont(" %s", first ? "idle: " : "");
        pr_cont_worker_id(w);
        first = false;
    }
    pr_cont("\n");
    raw_spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

void show_all_workqueues()
{
    pr_info("Showing busy workqueues and worker pools:\n");
    // Stays in force to the end of the function and so covers both the workqueue list and the pool
    // walk.
    rcu_read_guard g;
    for (auto *wq : list_entries(&workqueues, &workqueue::list))
        show_one_workqueue(wq);
    idr_for_each(&worker_pool_idr, show_one_worker_pool, nullptr);
}

void show_freezable_workqueues()
{
    pr_info("Showing freezable workqueues that are still busy:\n");
    rcu_read_guard g;
    for (auto *wq : list_entries(&workqueues, &workqueue::list))
        if (wq->flags & WQ_FREEZABLE)
            show_one_workqueue(wq);
}

} // namespace vorel
