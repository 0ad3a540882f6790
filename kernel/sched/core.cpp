// The scheduler core: the run queue and its clock, the five class tables, the generic queue
// steps, the schedule loop and its entry points, the switch and its finishing step, wake-ups
// and wake queues, the fork, exec and tick hooks, the change protocol, and the boot set-up.
//
// One CPU: the run-queue lock is a preemption-count step, so everything here is protected by
// running with interrupts off or at a raised count.  need-resched is set and cleared with
// atomic bit operations because interrupt handlers set it.
#include "sched.h"
#include "../rcu/rcu.h"

#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <asm/switch_to_inline.h>
#include <asm/time.h>
#include <vorel/cgroup.h>
#include <vorel/blkdev.h>
#include <vorel/io_uring.h>
#include <vorel/kthread.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/rcutree.h>
#include <vorel/rseq.h>
#include <vorel/interrupt.h>
#include <vorel/signal.h>
#include <vorel/smpboot.h>
#include <vorel/spinlock.h>
#include <vorel/sprintf.h>
#include <vorel/crash_services.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jump_label.h>
#include <vorel/kstrtox.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/rcupdate.h>
#include <vorel/workqueue.h>

namespace vorel {

constinit rq runqueue = {};
constinit bool scheduler_running = false;

// ---- the class tables ---------------------------------------------------------------------

constinit const sched_class sched_classes[6] = {
    {
        .enqueue_task = enqueue_task_stop,
        .dequeue_task = dequeue_task_stop,
        .yield_task = yield_task_stop,
        .wakeup_preempt = wakeup_preempt_stop,
        .balance = balance_stop,
        .pick_task = pick_task_stop,
        .put_prev_task = put_prev_task_stop,
        .set_next_task = set_next_task_stop,
        .select_task_rq = select_task_rq_stop,
        .set_cpus_allowed = set_cpus_allowed_common,
        .task_tick = task_tick_stop,
        .switching_to = switching_to_stop,
        .prio_changed = prio_changed_stop,
        .update_curr = update_curr_stop,
    },
    {
        .enqueue_task = enqueue_task_dl,
        .dequeue_task = dequeue_task_dl,
        .yield_task = yield_task_dl,
        .wakeup_preempt = wakeup_preempt_dl,
        .balance = balance_dl,
        .pick_task = pick_task_dl,
        .put_prev_task = put_prev_task_dl,
        .set_next_task = set_next_task_dl,
        .select_task_rq = select_task_rq_dl,
        .migrate_task_rq = migrate_task_rq_dl,
        .task_woken = task_woken_dl,
        .set_cpus_allowed = set_cpus_allowed_dl,
        .rq_online = rq_online_dl,
        .rq_offline = rq_offline_dl,
        .find_lock_rq = find_lock_later_rq,
        .task_tick = task_tick_dl,
        .task_fork = task_fork_dl,
        .switched_from = switched_from_dl,
        .switched_to = switched_to_dl,
        .get_prio = get_prio_dl,
        .prio_changed = prio_changed_dl,
        .update_curr = update_curr_dl,
    },
    {
        .enqueue_task = enqueue_task_rt,
        .dequeue_task = dequeue_task_rt,
        .yield_task = yield_task_rt,
        .wakeup_preempt = wakeup_preempt_rt,
        .balance = balance_rt,
        .pick_task = pick_task_rt,
        .put_prev_task = put_prev_task_rt,
        .set_next_task = set_next_task_rt,
        .select_task_rq = select_task_rq_rt,
        .task_woken = task_woken_rt,
        .set_cpus_allowed = set_cpus_allowed_common,
        .rq_online = rq_online_rt,
        .rq_offline = rq_offline_rt,
        .find_lock_rq = find_lock_lowest_rq,
        .task_tick = task_tick_rt,
        .switched_from = switched_from_rt,
        .switched_to = switched_to_rt,
        .prio_changed = prio_changed_rt,
        .get_rr_interval = get_rr_interval_rt,
        .update_curr = update_curr_rt,
    },
    {
        .enqueue_task = enqueue_task_fair,
        .dequeue_task = dequeue_task_fair,
        .yield_task = yield_task_fair,
        .yield_to_task = yield_to_task_fair,
        .wakeup_preempt = wakeup_preempt_fair,
        .pick_task = pick_task_fair,
        .pick_next_task = pick_next_task_fair,
        .put_prev_task = put_prev_task_fair,
        .set_next_task = set_next_task_fair,
        .select_task_rq = select_task_rq_fair,
        .migrate_task_rq = migrate_task_rq_fair,
        .set_cpus_allowed = set_cpus_allowed_fair,
        .rq_online = rq_online_fair,
        .rq_offline = rq_offline_fair,
        .task_tick = task_tick_fair,
        .task_fork = task_fork_fair,
        .task_dead = task_dead_fair,
        .switching_from = switching_from_fair,
        .switched_from = switched_from_fair,
        .switched_to = switched_to_fair,
        .prio_changed = prio_changed_fair,
        .reweight_task = reweight_task_fair,
        .get_rr_interval = get_rr_interval_fair,
        .update_curr = update_curr_fair,
    },
    {
        .dequeue_task = dequeue_task_idle,
        .wakeup_preempt = wakeup_preempt_idle,
        .balance = balance_idle,
        .pick_task = pick_task_idle,
        .put_prev_task = put_prev_task_idle,
        .set_next_task = set_next_task_idle,
        .select_task_rq = select_task_rq_idle,
        .set_cpus_allowed = set_cpus_allowed_common,
        .task_tick = task_tick_idle,
        .switching_to = switching_to_idle,
        .prio_changed = prio_changed_idle,
        .update_curr = update_curr_idle,
    },
    {}, // end marker
};

// ---- locking and clock ----------------------------------------------------------------------

// p's queue once no migration of p is under way, pinned; take_lock: its lock taken too (a
// caller without it already holds the lock's preemption level with interrupts off).  *on_rq:
// p's queue state as the test found it (the pin does not touch p, so a caller need not read it
// again).
template <bool take_lock> static __always_inline rq *task_rq_settled(task_struct *p, rq_flags *rf, u32 *on_rq = nullptr)
{
    for (;;) {
        rq *rq = task_rq(p);
        if (take_lock)
            raw_spin_rq_lock(rq);
        u32 seen = p->on_rq;
        if (likely(seen != TASK_ON_RQ_MIGRATING)) {
            if (on_rq)
                *on_rq = seen;
            rq_pin_lock(rq, rf);
            return rq;
        }
        if (take_lock)
            raw_spin_rq_unlock(rq);
        while (unlikely(task_on_rq_migrating(p)))
            cpu_relax();
    }
}

rq *__task_rq_lock(task_struct *p, rq_flags *rf) { return task_rq_settled<true>(p, rf); }

rq *task_rq_lock(task_struct *p, rq_flags *rf)
{
    rf->flags = arch_local_irq_save();
    preempt_disable(); // p's pi_lock
    return __task_rq_lock(p, rf);
}

void task_rq_unlock(rq *rq, task_struct *, rq_flags *rf)
{
    rq_unpin_lock(rq, rf);
    raw_spin_rq_unlock(rq);
    arch_local_irq_restore(rf->flags);
    preempt_enable();
}

void double_rq_lock(rq *rq1, rq *) { raw_spin_rq_lock(rq1); }
void double_rq_unlock(rq *rq1, rq *) { raw_spin_rq_unlock(rq1); }

static void update_rq_clock_task(rq *rq, s64 delta)
{
    rq->clock_task += u64(delta);
    if (is_idle_task(rq->curr)) {
        rq->clock_pelt = rq->clock_task;
        WRITE_ONCE(rq->clock_idle, rq->clock);
        WRITE_ONCE(rq->clock_idle_copy, rq->clock);
        WRITE_ONCE(rq->clock_pelt_idle, __rq_clock_pelt(rq));
        WRITE_ONCE(rq->clock_pelt_idle_copy, __rq_clock_pelt(rq));
    } else {
        // Scaled by the CPU's capacity and its frequency capacity, both 1024 of 1024.
        rq->clock_pelt += u64(delta);
    }
}

// The clock update in the caller's frame, where the switch and the wake-up make it.
static __always_inline void __update_rq_clock(rq *rq)
{
    if (rq->clock_update_flags & RQCF_ACT_SKIP)
        return;
    rq->clock_update_flags |= RQCF_UPDATED;
    s64 delta = s64(__sched_clock() - rq->clock); // the CPU's clock (sched_clock_cpu) is sched_clock, in line
    if (delta < 0)
        return;
    rq->clock += u64(delta);
    update_rq_clock_task(rq, delta);
}

void update_rq_clock(rq *rq) { __update_rq_clock(rq); }

// ---- queue operations -----------------------------------------------------------------------

void enqueue_task(rq *rq, task_struct *p, int flags)
{
    if (!(flags & ENQUEUE_NOCLOCK))
        update_rq_clock(rq);
    p->sched_class->enqueue_task(rq, p, flags);
}

bool dequeue_task(rq *rq, task_struct *p, int flags)
{
    if (!(flags & DEQUEUE_NOCLOCK))
        update_rq_clock(rq);
    return p->sched_class->dequeue_task(rq, p, flags);
}

void activate_task(rq *rq, task_struct *p, int flags)
{
    if (task_on_rq_migrating(p))
        flags |= ENQUEUE_MIGRATED;
    enqueue_task(rq, p, flags);
    WRITE_ONCE(p->on_rq, u32(TASK_ON_RQ_QUEUED));
}

void deactivate_task(rq *rq, task_struct *p, int flags)
{
    WARN_ON_ONCE(flags & DEQUEUE_SLEEP);
    WRITE_ONCE(p->on_rq, u32(TASK_ON_RQ_MIGRATING));
    dequeue_task(rq, p, flags);
}

void add_nr_running(rq *rq, unsigned count)
{
    unsigned prev = rq->nr_running;
    rq->nr_running = prev + count;
    if (prev < 2 && rq->nr_running >= 2 && rq->rd && !READ_ONCE(rq->rd->overloaded))
        WRITE_ONCE(rq->rd->overloaded, true);
}

void sub_nr_running(rq *rq, unsigned count) { rq->nr_running -= count; }

void resched_curr(rq *rq)
{
    task_struct *curr = rq->curr;
    if (test_tsk_thread_flag(curr, tif_need_resched))
        return;
    set_tsk_thread_flag(curr, tif_need_resched);
}

void resched_cpu(int cpu)
{
    rq *rq = cpu_rq(cpu);
    rq_lock_irqsave_guard g(rq);
    if (cpu == 0)
        resched_curr(rq);
}

// Balance callbacks: the sentinel's function does nothing on one CPU.
static void balance_push(rq *) {}
constinit balance_callback balance_push_callback = {nullptr, balance_push};

void queue_balance_callback(rq *rq, balance_callback *head, void (*func)(struct rq *))
{
    if (head->next || rq->balance_callback == head)
        return;
    head->func = func;
    head->next = rq->balance_callback;
    rq->balance_callback = head;
}

static void do_balance_callbacks(rq *rq)
{
    // The sentinel, which the boot set-up leaves installed, is the usual head: tested first.
    balance_callback *head = rq->balance_callback;
    if (head == &balance_push_callback || !head)
        return;
    rq->balance_callback = nullptr;
    while (head) {
        balance_callback *next = head->next;
        void (*func)(struct rq *) = head->func;
        head->next = nullptr;
        func(rq);
        head = next == &balance_push_callback ? nullptr : next;
    }
}

void run_balance_callbacks(rq *rq) { do_balance_callbacks(rq); }

// ---- weights --------------------------------------------------------------------------------

static constexpr int sched_prio_to_weight_init[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916, 9548, 7620, 6100, 4904,
    3906,  3121,  2501,  1991,  1586,  1277,  1024,  820,   655,   526,   423,   335,  272,  215,
    172,   137,   110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};
constinit const int sched_prio_to_weight[40] = {
#define W(i) sched_prio_to_weight_init[i]
    W(0),  W(1),  W(2),  W(3),  W(4),  W(5),  W(6),  W(7),  W(8),  W(9),  W(10), W(11), W(12), W(13),
    W(14), W(15), W(16), W(17), W(18), W(19), W(20), W(21), W(22), W(23), W(24), W(25), W(26), W(27),
    W(28), W(29), W(30), W(31), W(32), W(33), W(34), W(35), W(36), W(37), W(38), W(39),
#undef W
};

// floor(2^32 / weight), computed from the weights.
static constexpr u32 wmult_of(int w) { return u32((u64(1) << 32) / u64(w)); }
constinit const u32 sched_prio_to_wmult[40] = {
#define W(i) wmult_of(sched_prio_to_weight_init[i])
    W(0),  W(1),  W(2),  W(3),  W(4),  W(5),  W(6),  W(7),  W(8),  W(9),  W(10), W(11), W(12), W(13),
    W(14), W(15), W(16), W(17), W(18), W(19), W(20), W(21), W(22), W(23), W(24), W(25), W(26), W(27),
    W(28), W(29), W(30), W(31), W(32), W(33), W(34), W(35), W(36), W(37), W(38), W(39),
#undef W
};

void set_load_weight(task_struct *p, bool update_load)
{
    load_weight lw;
    if (task_has_idle_policy(p)) {
        lw.weight = WEIGHT_IDLEPRIO;
        lw.inv_weight = WMULT_IDLEPRIO;
    } else {
        int prio = p->static_prio - MAX_RT_PRIO;
        lw.weight = u32(sched_prio_to_weight[prio]);
        lw.inv_weight = sched_prio_to_wmult[prio];
    }
    if (update_load && p->sched_class && p->sched_class->reweight_task)
        p->sched_class->reweight_task(task_rq(p), p, &lw);
    else
        p->se.load = lw;
}

// ---- wake-up preemption and the pick --------------------------------------------------------

void wakeup_preempt(rq *rq, task_struct *p, int flags)
{
    if (p->sched_class == rq->preempt_class) {
        rq->preempt_class->wakeup_preempt(rq, p, flags);
    } else if (sched_class_above(p->sched_class, rq->preempt_class)) {
        rq->preempt_class->wakeup_preempt(rq, p, flags);
        resched_curr(rq);
        rq->preempt_class = p->sched_class;
    }
    wakeup_preempt_skip_clock(rq);
}

// The pick after its fast path: the pre-balance and the walk over the classes.
static task_struct *pick_next_task_slow(rq *rq, task_struct *prev, rq_flags *rf)
{
restart:
    for (const sched_class *c = prev->sched_class; c != &idle_sched_class && c < sched_class_end; c++)
        if (c->balance && c->balance(rq, prev, rf))
            break;
    for (const sched_class *c = &stop_sched_class; c != sched_class_end; c = next_active_class(c)) {
        task_struct *p;
        if (c->pick_next_task) {
            p = c->pick_next_task(rq, prev, rf);
            if (p == RETRY_TASK)
                goto restart;
            if (p)
                return p;
        } else {
            p = c->pick_task(rq, rf);
            if (p == RETRY_TASK)
                goto restart;
            if (p) {
                put_prev_set_next_task(rq, prev, p);
                return p;
            }
        }
    }
    BUG(); // the idle class always has a task
}

// The fast path's result p (not the retry marker): null takes the idle task.
static __always_inline task_struct *pick_next_task_fast_end(rq *rq, task_struct *prev, task_struct *p, rq_flags *rf)
{
    if (!p) {
        p = idle_sched_class.pick_task(rq, rf);
        put_prev_set_next_task(rq, prev, p);
    }
    return p;
}

static __always_inline task_struct *__pick_next_task_fair(rq *rq, task_struct *prev, rq_flags *rf);
static __always_inline task_struct *__block_and_pick_next_fair(rq *rq, task_struct *prev, int flags, rq_flags *rf);
static __always_inline void __ttwu_runnable_fair(rq *rq, task_struct *p, int wake_flags);

static task_struct *pick_next_task(rq *rq, task_struct *prev, rq_flags *rf)
{
    rq->dl_server = nullptr;
    if (!sched_class_above(prev->sched_class, &fair_sched_class) && rq->nr_running == rq->cfs.h_nr_queued) {
        task_struct *p = __pick_next_task_fair(rq, prev, rf); // the class's pick_next_task
        if (likely(p != RETRY_TASK))
            return pick_next_task_fast_end(rq, prev, p, rf);
    }
    return pick_next_task_slow(rq, prev, rf);
}

// ---- the schedule loop ----------------------------------------------------------------------

static void __schedule_bug(task_struct *prev)
{
    if (oops_in_progress)
        return;
    printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
    print_modules();
    check_panic_on_warn("scheduling while atomic");
    dump_stack();
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

static void try_to_block_task(rq *rq, task_struct *p, u32 task_state)
{
    int flags = block_task_flags(p, task_state);
    if (dequeue_task(rq, p, flags))
        block_task_dequeued(rq, p);
}

constinit static_key_false preempt_notifier_key = {STATIC_KEY_INIT_FALSE};

void preempt_notifier_inc() { static_branch_inc(&preempt_notifier_key); }
void preempt_notifier_dec() { static_branch_dec(&preempt_notifier_key); }

void preempt_notifier_register(preempt_notifier *notifier)
{
    if (!static_branch_unlikely(&preempt_notifier_key))
        WARN(1, "registering preempt_notifier while notifiers disabled\n");
    hlist_add_head(&notifier->link, &current->preempt_notifiers);
}

void preempt_notifier_unregister(preempt_notifier *notifier) { hlist_del(&notifier->link); }

static void fire_sched_in_preempt_notifiers(task_struct *curr)
{
    if (!static_branch_unlikely(&preempt_notifier_key))
        return;
    for (auto *n : hlist_entries(&curr->preempt_notifiers, &preempt_notifier::link))
        n->ops->sched_in(n, 0);
}

static void fire_sched_out_preempt_notifiers(task_struct *curr, task_struct *next)
{
    if (!static_branch_unlikely(&preempt_notifier_key))
        return;
    for (auto *n : hlist_entries(&curr->preempt_notifiers, &preempt_notifier::link))
        n->ops->sched_out(n, next);
}

// Run by the task that has just been switched to, with interrupts off and the lock held.
static __always_inline rq *finish_task_switch(task_struct *prev)
{
    rq *rq = this_rq();
    // The count is tested first: the once-only flag is read only for a wrong one.
    if (unlikely(preempt_count() != 2)) {
        WARN_ONCE(true, "corrupted preempt_count: %s/%d/0x%x\n", current->comm, current->pid, preempt_count());
        preempt_count_set(2);
    }
    mm_struct *mm = rq->prev_mm;
    rq->prev_mm = nullptr;
    u32 prev_state = READ_ONCE(prev->state);
    WRITE_ONCE(prev->on_cpu, 0u);
    do_balance_callbacks(rq);
    rq_flags rf{};
    rq_unpin_lock(rq, &rf);
    // The lock's level is dropped and the schedule loop's stays: the count is 2 since the test
    // above (the balance work is balanced), so the drop is a store.
    preempt_count_set(1);
    local_irq_enable();
    if (current->flags & PF_BLOCK_TS)
        current->flags &= ~PF_BLOCK_TS;
    fire_sched_in_preempt_notifiers(current);
    if (mm)
        mmdrop_lazy_tlb(mm);
    if (unlikely(prev_state == TASK_DEAD)) {
        if (prev->sched_class->task_dead)
            prev->sched_class->task_dead(prev);
        cgroup_task_dead(prev);
        put_task_stack(prev);           // the task's own stack reference
        put_task_struct_rcu_user(prev); // the scheduler's reference
    }
    return rq;
}

static __always_inline rq *__sched context_switch(rq *rq, task_struct *prev, task_struct *next, rq_flags *)
{
    fire_sched_out_preempt_notifiers(prev, next);
    WRITE_ONCE(next->on_cpu, 1u);
    if (!next->mm) {
        next->active_mm = prev->active_mm;
        if (prev->mm)
            mmgrab_lazy_tlb(prev->active_mm);
        else
            prev->active_mm = nullptr;
    } else {
        if (next->mm != prev->active_mm) {
            u32 state = u32(atomic_read(&next->mm->membarrier_state));
            if (READ_ONCE(rq->membarrier_state) != state)
                WRITE_ONCE(rq->membarrier_state, state);
        }
        switch_mm_irqs_off(prev->active_mm, next->mm, next);
        if (!prev->mm) {
            rq->prev_mm = prev->active_mm;
            prev->active_mm = nullptr;
        }
    }
    rseq_sched_switch_event(next);
    // The schedule loop's pin ends here: its record is not read again (the unpin would only
    // note the update in it), and the finishing task unpins the lock with its own.
    prev = switch_to_in_line<true>(prev, next); // interrupts off since the loop's start
    return finish_task_switch(prev);
}

// The schedule loop's end once next is picked: the switch to it, or the lock's release when
// prev runs on.  switch_count: prev's counter of the switch's kind.
static __always_inline void __schedule_picked(rq *rq, task_struct *prev, task_struct *next, unsigned long *switch_count,
                                              rq_flags *rf)
{
    rq->preempt_class = next->sched_class;
    // Both need-resched flags in one step.  Interrupts are off since the loop's start, so no
    // handler sets a flag between the load and the store, and an interrupted reservation on the
    // word does not survive the exception's return.
    volatile u32 *ti_flags = bit_word(tsk_flags_word(prev), 0);
    *ti_flags = *ti_flags & ~u32(tif_resched_mask);
    rq->resched_seen_ns = 0;
    rq->ticks_without_resched = 0;

    if (likely(prev != next)) {
        rq->nr_switches++;
        WRITE_ONCE(rq->curr, next);
        ++*switch_count;
        context_switch(rq, prev, next, rf);
    } else {
        rq_unpin_lock(rq, rf);
        do_balance_callbacks(rq);
        raw_spin_rq_unlock_nested(rq); // the schedule loop's level stays
        local_irq_enable();
    }
}

// The schedule loop's body in the caller's frame: schedule_preempt_disabled takes it in its own,
// with the mode a constant; every other caller goes through __schedule.  prev: the queue's
// current task (outside the switch itself, the running one).
static __always_inline void __schedule_in_frame(int sched_mode, task_struct *prev)
{
    rq *rq = this_rq();
    if (unlikely(preempt_count() != 1)) {
        __schedule_bug(prev);
        preempt_count_set(1);
    }
    local_irq_disable();
    if (unlikely(__rcu_note_context_switch_due_irqs_off(prev)))
        rcu_note_context_switch_slow(sched_mode > SM_NONE);
    if (unlikely(is_migration_disabled(prev)) && prev->cpus_ptr == &prev->cpus_mask) {
        affinity_context ac = {cpumask_of(0), nullptr, SCA_MIGRATE_DISABLE};
        rq_flags trf;
        ::vorel::rq *trq = task_rq_lock(prev, &trf);
        do_set_cpus_allowed(prev, &ac);
        task_rq_unlock(trq, prev, &trf);
    }

    // The queue lock's level on the loop's own: the count is 1 since the test above (what ran
    // between is balanced), so the raise is a store.
    rq_flags rf;
    preempt_count_set(2);
    rq_pin_lock(rq, &rf);
    rq->clock_update_flags <<= 1;
    __update_rq_clock(rq);
    rq->clock_update_flags = RQCF_UPDATED;

    bool voluntary = false;
    u32 prev_state = READ_ONCE(prev->state);
    task_struct *next;
    if (sched_mode == SM_IDLE) {
        if (!rq->nr_running) {
            next = prev;
            rq->preempt_class = &idle_sched_class;
            goto picked;
        }
    } else if (sched_mode == SM_NONE && prev_state) {
        voluntary = true;
        if (signal_pending_state(prev_state, prev)) {
            WRITE_ONCE(prev->state, TASK_RUNNING);
            prev->blocked_on = nullptr;
        } else if (prev->sched_class == &fair_sched_class) {
            // The fair class blocks prev and makes the fast path's pick in one frame, with the
            // usual flags as constants (a special state's sleep takes the same steps out of
            // line: a test of it kept through the steps would take a non-volatile condition
            // field, which the frame would save and restore on every path).
            int flags = block_task_flags(prev, prev_state);
            if (likely(flags == BLOCK_TASK_FLAGS))
                next = __block_and_pick_next_fair(rq, prev, BLOCK_TASK_FLAGS, &rf);
            else
                next = block_and_pick_next_fair(rq, prev, flags, &rf);
            if (next == RETRY_TASK)
                next = pick_next_task_slow(rq, prev, &rf);
            else
                next = pick_next_task_fast_end(rq, prev, next, &rf);
            // The end in its own copy, with the voluntary counter a constant offset from prev:
            // a pointer chosen before the pick would be kept in a saved register over it.
            __schedule_picked(rq, prev, next, &prev->voluntary_switches, &rf);
            return;
        } else {
            try_to_block_task(rq, prev, prev_state);
        }
    }
    next = pick_next_task(rq, prev, &rf);
picked:
    __schedule_picked(rq, prev, next, voluntary ? &prev->voluntary_switches : &prev->involuntary_switches, &rf);
}

static noinline void __sched __schedule(int sched_mode) { __schedule_in_frame(sched_mode, this_rq()->curr); }

// Raises the count for each pass and lowers it without a reschedule check: the loop itself
// runs again while a reschedule is pending.
static __always_inline void __sched schedule_loop(int sched_mode)
{
    do {
        preempt_disable();
        __schedule(sched_mode);
        preempt_enable_no_resched();
    } while (need_resched());
}

// What a task hands on before it sleeps: a workqueue worker lets its pool wake another one,
// and the work batched in its block plug is submitted (it might be what its waker waits for).
static __always_inline void sched_submit_work(task_struct *tsk)
{
    unsigned int flags = tsk->flags;
    if (unlikely(flags & (PF_WQ_WORKER | PF_IO_WORKER))) {
        preempt_disable();
        if (flags & PF_WQ_WORKER)
            wq_worker_sleeping(tsk);
        else
            io_wq_worker_sleeping(tsk);
        preempt_enable_no_resched();
    }
    // A real-time lock's wait never sleeps through here: a plug callback could need that lock.
    WARN_ON_ONCE(READ_ONCE(tsk->state) & TASK_RTLOCK_WAIT);
    blk_flush_plug(tsk->plug, true);
}

// A workqueue worker runs again: its pool counts it as running.
static void sched_update_worker(task_struct *tsk)
{
    unsigned int flags = tsk->flags;
    if (likely(!(flags & (PF_WQ_WORKER | PF_IO_WORKER))))
        return;
    if (flags & PF_WQ_WORKER)
        wq_worker_running(tsk);
    else
        io_wq_worker_running(tsk);
}

static __always_inline void __schedule_voluntary()
{
    task_struct *tsk = current;
    if (READ_ONCE(tsk->state))
        sched_submit_work(tsk);
    schedule_loop(SM_NONE);
    sched_update_worker(tsk);
}

void __sched schedule() { __schedule_voluntary(); }

void __sched schedule_preempt_disabled()
{
    task_struct *tsk = current;
    unsigned int flags = tsk->flags;
    u32 state = READ_ONCE(tsk->state);
    // A task with a block plug takes the general path whatever its state: there the plug is
    // submitted only for a sleep, and a running task's pass is the same in either path.
    if (unlikely((flags & (PF_WQ_WORKER | PF_IO_WORKER)) || tsk->plug)) {
        preempt_enable_no_resched();
        __schedule_voluntary();
        preempt_disable();
        return;
    }
    // Nothing to hand on before the sleep or after it: the caller's raised count stands for the
    // schedule loop's own raise on its first pass and is left raised after its last.  The worker
    // flags, clear here, stay clear over the sleep: a task sets PF_WQ_WORKER only on itself, and
    // PF_IO_WORKER only at its creation.
    // The first pass is made in this frame and any further one through __schedule: a loop
    // around the body in line would have its constants kept in saved registers over the loop.
    WARN_ON_ONCE(state & TASK_RTLOCK_WAIT);
    __schedule_in_frame(SM_NONE, tsk);
    while (unlikely(need_resched())) {
        preempt_enable_no_resched();
        preempt_disable();
        __schedule(SM_NONE);
    }
}

void __sched schedule_idle()
{
    WARN_ON_ONCE(current->state);
    do {
        __schedule(SM_IDLE);
    } while (need_resched());
}

// A priority-inheritance lock does the work steps of schedule once around its whole wait (the
// waiter is queued with its state set, so schedule could not run them each time it sleeps):
// before the lock is queued, and after the wait ended.
void __sched rt_mutex_schedule() { schedule_loop(SM_NONE); }
void rt_mutex_pre_schedule() { sched_submit_work(current); }
void rt_mutex_post_schedule() { sched_update_worker(current); }

int io_schedule_prepare()
{
    int old = current->in_iowait;
    current->in_iowait = 1;
    blk_flush_plug(current->plug, true);
    return old;
}

void io_schedule_finish(int token) { current->in_iowait = token & 1; }

long __sched io_schedule_timeout(long timeout)
{
    int token = io_schedule_prepare();
    long ret = schedule_timeout(timeout);
    io_schedule_finish(token);
    return ret;
}

void __sched io_schedule()
{
    int token = io_schedule_prepare();
    schedule();
    io_schedule_finish(token);
}

void __sched preempt_schedule()
{
    if (likely(!preemptible()))
        return;
    schedule_loop(SM_PREEMPT);
}

void __sched preempt_schedule_notrace() { preempt_schedule(); }

void __sched preempt_schedule_irq()
{
    BUG_ON(preempt_count() || !irqs_disabled());
    do {
        preempt_disable();
        local_irq_enable();
        __schedule(SM_PREEMPT);
        local_irq_disable();
        preempt_enable_no_resched();
    } while (need_resched());
}

// With full preemption every preemption-count drop is already a preemption point.
void __sched cond_resched()
{
    if (preemptible() && need_resched())
        schedule_loop(SM_PREEMPT);
}

// The lock's own level is the only one raised and a reschedule is due: dropping the lock lets
// the preemption happen, then it is taken again.
static bool should_resched_under_lock() { return preempt_count() == 1 && need_resched(); }

int __sched __cond_resched_lock(spinlock_t *lock)
{
    if (!should_resched_under_lock())
        return 0;
    spin_unlock(lock);
    spin_lock(lock);
    return 1;
}

int __sched __cond_resched_rwlock_read(rwlock_t *lock)
{
    if (!should_resched_under_lock())
        return 0;
    read_unlock(lock);
    read_lock(lock);
    return 1;
}

int __sched __cond_resched_rwlock_write(rwlock_t *lock)
{
    if (!should_resched_under_lock())
        return 0;
    write_unlock(lock);
    write_lock(lock);
    return 1;
}

[[noreturn]] void do_task_dead()
{
    local_irq_disable();
    WRITE_ONCE(current->state, TASK_DEAD);
    local_irq_enable();
    current->flags |= PF_NOFREEZE;
    __schedule(SM_NONE);
    BUG();
    for (;;)
        ;
}

void __sched do_sched_yield()
{
    rq_flags rf;
    local_irq_disable();
    rq *rq = this_rq();
    rq_lock(rq, &rf);
    // The idle class has nothing to re-order: its task just lets the scheduler look again.
    if (current->sched_class->yield_task)
        current->sched_class->yield_task(rq);
    preempt_disable();
    rq_unlock(rq, &rf);
    local_irq_enable();
    preempt_enable_no_resched();
    schedule();
}

void __sched yield()
{
    WRITE_ONCE(current->state, TASK_RUNNING);
    do_sched_yield();
}

int __sched yield_to(task_struct *p, bool)
{
    task_struct *curr = current;
    int yielded = 0;
    unsigned long flags = arch_local_irq_save();
    rq *rq = this_rq();
    if (rq->nr_running == 1) {
        arch_local_irq_restore(flags);
        return -ESRCH;
    }
    raw_spin_rq_lock(rq);
    if (curr->sched_class->yield_to_task && curr->sched_class == p->sched_class && !task_on_cpu(p) &&
        READ_ONCE(p->state) == TASK_RUNNING)
        yielded = curr->sched_class->yield_to_task(rq, p);
    raw_spin_rq_unlock(rq);
    arch_local_irq_restore(flags);
    if (yielded > 0)
        schedule();
    return yielded;
}

// ---- wake-ups -------------------------------------------------------------------------------

bool is_cpu_allowed(task_struct *p, int cpu) { return cpumask_test_cpu(unsigned(cpu), p->cpus_ptr) && cpu == 0; }

static int select_fallback_rq(int cpu, task_struct *p)
{
    if (cpu_active(0) && is_cpu_allowed(p, 0))
        return 0;
    if (cpumask_test_cpu(0, p->cpus_ptr) && is_cpu_allowed(p, 0))
        return 0;
    affinity_context ac = {cpu_possible_mask, nullptr, SCA_USER};
    do_set_cpus_allowed(p, &ac);
    if (cpumask_test_cpu(0, p->cpus_ptr) && is_cpu_allowed(p, 0)) {
        if (p->mm)
            printk_deferred("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
        return 0;
    }
    BUG();
}

int select_task_rq(task_struct *p, int cpu, int *wake_flags)
{
    if (p->nr_cpus_allowed > 1 && !is_migration_disabled(p)) {
        cpu = p->sched_class->select_task_rq(p, cpu, *wake_flags);
        *wake_flags |= WF_RQ_SELECTED;
    } else {
        cpu = int(cpumask_first(p->cpus_ptr));
    }
    if (unlikely(!is_cpu_allowed(p, cpu)))
        cpu = select_fallback_rq(cpu, p);
    return cpu;
}

void ttwu_do_activate(rq *rq, task_struct *p, int wake_flags, rq_flags *rf)
{
    int en_flags = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;
    if (p->sched_contributes_to_load)
        rq->nr_uninterruptible--;
    if (wake_flags & WF_RQ_SELECTED)
        en_flags |= ENQUEUE_RQ_SELECTED;
    if (wake_flags & WF_MIGRATED)
        en_flags |= ENQUEUE_MIGRATED;
    else if (p->in_iowait)
        atomic_dec(&rq->nr_iowait);
    if (p->sched_class == &fair_sched_class) {
        activate_task_fair(rq, p, en_flags, wake_flags);
    } else {
        activate_task(rq, p, en_flags);
        wakeup_preempt(rq, p, wake_flags);
    }
    WRITE_ONCE(p->state, TASK_RUNNING);
    if (p->sched_class->task_woken) {
        rq_unpin_lock(rq, rf);
        p->sched_class->task_woken(rq, p);
        rq_repin_lock(rq, rf);
    }
}

// A task that set its state but has not been dequeued yet, or a delayed fair task.  The
// wake-up holds the queue lock's preemption level already (with interrupts off throughout,
// its release and the retake of the activation path are one hold).
static bool ttwu_runnable(task_struct *p, int wake_flags)
{
    rq_flags rf;
    u32 on_rq;
    rq *rq = task_rq_settled<false>(p, &rf, &on_rq);
    bool ret = false;
    if (on_rq == TASK_ON_RQ_QUEUED) {
        __update_rq_clock(rq);
        if (p->sched_class == &fair_sched_class) {
            __ttwu_runnable_fair(rq, p, wake_flags);
        } else {
            if (p->se.sched_delayed)
                enqueue_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_DELAYED);
            if (!task_on_cpu(p))
                wakeup_preempt(rq, p, wake_flags);
        }
        WRITE_ONCE(p->state, TASK_RUNNING);
        ret = true;
    }
    rq_unpin_lock(rq, &rf);
    return ret;
}

static __always_inline int __try_to_wake_up(task_struct *p, unsigned int state, int wake_flags)
{
    wake_flags |= WF_TTWU;
    int success = 0;
    if (p == current) {
        preempt_disable();
        WARN_ON_ONCE(p->se.sched_delayed);
        if (READ_ONCE(p->state) & state) {
            WRITE_ONCE(p->state, TASK_RUNNING);
            success = 1;
        } else if (p->saved_state & state) {
            p->saved_state = TASK_RUNNING;
            success = 1;
        }
        preempt_enable();
        return success;
    }

    unsigned long flags = arch_local_irq_save_always_write();
    // The wake-up's own level, p's pi_lock's and the queue lock's in one step (interrupts are
    // off until the last is dropped, so nothing sees the count between).
    preempt_count_add(3);
    if (!(READ_ONCE(p->state) & state)) {
        if (p->saved_state & state) {
            p->saved_state = TASK_RUNNING;
            success = 1;
        }
    } else {
        success = 1;
        if (!(READ_ONCE(p->on_rq) && ttwu_runnable(p, wake_flags))) {
            WRITE_ONCE(p->state, TASK_WAKING);
            while (READ_ONCE(p->on_cpu))
                cpu_relax();
            int cpu = select_task_rq(p, int(p->wake_cpu), &wake_flags);
            if (task_cpu(p) != cpu) {
                if (p->in_iowait)
                    atomic_dec(&task_rq(p)->nr_iowait);
                wake_flags |= WF_MIGRATED;
            }
            rq_flags rf;
            rq *rq = cpu_rq(cpu);
            rq_pin_lock(rq, &rf);
            __update_rq_clock(rq);
            ttwu_do_activate(rq, p, wake_flags, &rf);
            rq_unpin_lock(rq, &rf);
        }
    }
    // The three levels in one step, with interrupts still off; the wake-up's preemption point
    // follows the restore.  Nothing in the wake-up writes the MSR but balanced interrupt pairs,
    // so the saved word is the current one but for EE and goes back as it is (the save and the
    // restore write the MSR without testing EE: a wake-up mostly starts with interrupts on).
    s32 count = preempt_count_sub(3);
    arch_local_irq_restore_unchanged_always_write(flags);
    if (count == 0 && unlikely(need_resched()))
        preempt_schedule();
    return success;
}

int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags) { return __try_to_wake_up(p, state, wake_flags); }
int wake_up_process(task_struct *p) { return __try_to_wake_up(p, TASK_NORMAL, 0); }
int wake_up_state(task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

void wake_up_new_task(task_struct *p)
{
    int wake_flags = WF_FORK;
    rq_flags rf;
    rf.flags = arch_local_irq_save();
    preempt_disable(); // p's pi_lock
    WRITE_ONCE(p->state, TASK_RUNNING);
    select_task_rq(p, 0, &wake_flags);
    rq *rq = __task_rq_lock(p, &rf);
    update_rq_clock(rq);
    post_init_entity_util_avg(p);
    activate_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_INITIAL);
    wakeup_preempt(rq, p, wake_flags);
    if (p->sched_class->task_woken) {
        rq_unpin_lock(rq, &rf);
        p->sched_class->task_woken(rq, p);
        rq_repin_lock(rq, &rf);
    }
    task_rq_unlock(rq, p, &rf);
}

void kick_process(task_struct *)
{
    preempt_disable();
    preempt_enable();
}

void wake_up_if_idle(int cpu)
{
    rq *rq = cpu_rq(cpu);
    if (is_idle_task(READ_ONCE(rq->curr))) {
        rq_lock_irqsave_guard g(rq);
        if (is_idle_task(rq->curr))
            resched_curr(rq);
    }
}

// Activates the tasks another CPU's wakers queued on this queue's wake list (nothing queues
// one on a single CPU, so this only keeps the bookkeeping of the list).
void sched_ttwu_pending(void *arg)
{
    auto *llist = static_cast<llist_node *>(arg);
    if (!llist)
        return;
    rq *rq = this_rq();
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    update_rq_clock(rq);
    llist_node *next;
    for (llist_node *node = llist; node; node = next) {
        next = node->next;
        task_struct *p = container_of(node, task_struct, wake_entry);
        if (WARN_ON_ONCE(READ_ONCE(p->on_cpu)))
            while (READ_ONCE(p->on_cpu))
                cpu_relax();
        WARN_ON_ONCE(rq->cpu != 0);
        ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0, &rf);
    }
    WRITE_ONCE(rq->wake_list_pending, 0);
    rq_unlock_irqrestore(rq, &rf);
}

bool call_function_single_prep_ipi(int cpu)
{
    task_struct *idle = cpu_rq(cpu)->idle;
    if (!test_tsk_thread_flag(idle, tif_polling_nrflag))
        return true;
    set_tsk_thread_flag(idle, tif_need_resched);
    return false;
}

// ---- wake queues ----------------------------------------------------------------------------

static bool __wake_q_add(wake_q_head *head, task_struct *task)
{
    wake_q_node *node = &task->wake_q;
    if (unlikely(cmpxchg(&node->next, static_cast<wake_q_node *>(nullptr), WAKE_Q_TAIL)))
        return false;
    *head->lastp = node;
    head->lastp = &node->next;
    return true;
}

void wake_q_add(wake_q_head *head, task_struct *task)
{
    if (__wake_q_add(head, task))
        get_task_struct(task);
}

void wake_q_add_safe(wake_q_head *head, task_struct *task)
{
    if (!__wake_q_add(head, task))
        put_task_struct(task);
}

void wake_up_q(wake_q_head *head)
{
    wake_q_node *node = head->first;
    while (node != WAKE_Q_TAIL) {
        task_struct *task = container_of(node, task_struct, wake_q);
        node = node->next;
        WRITE_ONCE(task->wake_q.next, static_cast<wake_q_node *>(nullptr));
        wake_up_process(task);
        put_task_struct(task);
    }
}

// ---- fork, exec, exit -----------------------------------------------------------------------

void __sched_fork(unsigned long, task_struct *p)
{
    p->on_rq = 0;
    p->se.on_rq = 0;
    p->se.rel_deadline = 0;
    INIT_LIST_HEAD(&p->se.group_node);
    WARN_ON_ONCE(p->se.sched_delayed);
    p->se.exec_start = 0;
    p->se.sum_exec_runtime = 0;
    p->se.prev_sum_exec_runtime = 0;
    p->se.vruntime = 0;
    p->se.vlag = 0;
    p->se.nr_migrations = 0;
    RB_CLEAR_NODE(&p->se.run_node);
    init_dl_entity(&p->dl);
    INIT_LIST_HEAD(&p->rt.run_list);
    p->rt.timeout = 0;
    p->rt.time_slice = sched_rr_timeslice;
    p->rt.on_rq = 0;
    p->rt.on_list = 0;
    INIT_HLIST_HEAD(&p->preempt_notifiers);
    p->wake_entry_type = 0;
    p->migration_pending = nullptr;
}

int sched_fork(unsigned long clone_flags, task_struct *p)
{
    __sched_fork(clone_flags, p);
    p->state = TASK_NEW;
    p->prio = current->normal_prio;
    if (unlikely(p->sched_reset_on_fork)) {
        if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE) {
            p->policy = SCHED_NORMAL;
            p->static_prio = NICE_TO_PRIO(0);
            p->rt_priority = 0;
        } else if (PRIO_TO_NICE(p->static_prio) < 0) {
            p->static_prio = NICE_TO_PRIO(0);
        }
        p->prio = p->normal_prio = p->static_prio;
        set_load_weight(p, false);
        p->se.custom_slice = 0;
        p->se.slice = sysctl_sched_base_slice;
        p->sched_reset_on_fork = 0;
    }
    if (dl_prio(p->prio))
        return -EAGAIN;
    p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
    init_entity_runnable_average(&p->se);
    p->on_cpu = 0;
    p->thread_info.preempt_count = 2;
    plist_node_init(&p->pushable_tasks, MAX_PRIO);
    RB_CLEAR_NODE(&p->pushable_dl_tasks);
    return 0;
}

int sched_cgroup_fork(task_struct *p, const kargs *)
{
    unsigned long flags = arch_local_irq_save();
    preempt_disable(); // p's pi_lock
    if (p->sched_class->task_fork)
        p->sched_class->task_fork(p);
    arch_local_irq_restore(flags);
    preempt_enable();
    return 0;
}

void sched_cancel_fork(task_struct *) {}
void sched_post_fork(task_struct *) {}

void schedule_tail(task_struct *prev)
{
    finish_task_switch(prev);
    preempt_enable();
    calculate_sigpending();
}

void sched_exec()
{
    unsigned long flags = arch_local_irq_save();
    preempt_disable();
    current->sched_class->select_task_rq(current, 0, WF_EXEC);
    arch_local_irq_restore(flags);
    preempt_enable();
}

// ---- priority and class changes -------------------------------------------------------------

const sched_class *__setscheduler_class(u32, int prio)
{
    if (dl_prio(prio))
        return &dl_sched_class;
    if (rt_prio(prio))
        return &rt_sched_class;
    return &fair_sched_class;
}

sched_change_ctx *sched_change_begin(task_struct *p, unsigned int flags)
{
    rq *rq = task_rq(p);
    sched_change_ctx *ctx = &rq->change_ctx;
    WARN_ON_ONCE(flags & 0xffff0000u);
    if (!(flags & DEQUEUE_NOCLOCK)) {
        update_rq_clock(rq);
        flags |= DEQUEUE_NOCLOCK;
    }
    if ((flags & DEQUEUE_CLASS) && p->sched_class->switching_from)
        p->sched_class->switching_from(rq, p);
    *ctx = sched_change_ctx{};
    ctx->p = p;
    ctx->class_ = p->sched_class;
    ctx->flags = flags;
    ctx->queued = task_on_rq_queued(p);
    ctx->running = task_current(rq, p);
    if (!(flags & DEQUEUE_CLASS))
        ctx->prio = p->sched_class->get_prio ? s64(p->sched_class->get_prio(rq, p)) : s64(p->prio);
    if (ctx->queued)
        dequeue_task(rq, p, int(flags));
    if (ctx->running) {
        WARN_ON_ONCE(rq->curr != p);
        p->sched_class->put_prev_task(rq, p, nullptr);
    }
    if ((flags & DEQUEUE_CLASS) && ctx->class_->switched_from)
        ctx->class_->switched_from(rq, p);
    return ctx;
}

void sched_change_end(sched_change_ctx *ctx)
{
    task_struct *p = ctx->p;
    rq *rq = task_rq(p);
    if (p->sched_class != ctx->class_ && !(ctx->flags & DEQUEUE_CLASS))
        WARN_ON_ONCE(true);
    if ((ctx->flags & DEQUEUE_CLASS) && p->sched_class->switching_to)
        p->sched_class->switching_to(rq, p);
    if (ctx->queued)
        enqueue_task(rq, p, int(ctx->flags));
    if (ctx->running)
        p->sched_class->set_next_task(rq, p, false);
    if (!(ctx->flags & DEQUEUE_CLASS)) {
        p->sched_class->prio_changed(rq, p, u64(ctx->prio));
        return;
    }
    if (p->sched_class->switched_to)
        p->sched_class->switched_to(rq, p);
    if (ctx->running) {
        if (sched_class_above(p->sched_class, ctx->class_)) {
            rq->preempt_class->wakeup_preempt(rq, p, 0);
            rq->preempt_class = p->sched_class;
        } else if (sched_class_above(ctx->class_, p->sched_class)) {
            resched_curr(rq);
        }
    }
}

void do_set_cpus_allowed(task_struct *p, affinity_context *ctx)
{
    sched_change_ctx *c = sched_change_begin(p, DEQUEUE_SAVE);
    p->sched_class->set_cpus_allowed(p, ctx);
    sched_change_end(c);
}

void set_user_nice(task_struct *p, long nice)
{
    if (task_nice(p) == nice || nice < -20 || nice > 19)
        return;
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    // Real-time and deadline tasks keep the value for a later return to a fair policy; the
    // idle task is never queued in a class that weighs it, so it only keeps the value too.
    if (dl_policy(p->policy) || rt_policy(p->policy) || p->sched_class == &idle_sched_class) {
        p->static_prio = NICE_TO_PRIO(int(nice));
    } else {
        sched_change_ctx *ctx = sched_change_begin(p, DEQUEUE_SAVE);
        p->static_prio = NICE_TO_PRIO(int(nice));
        set_load_weight(p, true);
        p->normal_prio = p->static_prio;
        if (!rt_prio(p->prio))
            p->prio = p->normal_prio;
        sched_change_end(ctx);
    }
    task_rq_unlock(rq, p, &rf);
}

// ---- the tick -------------------------------------------------------------------------------

void sched_balance_trigger(rq *rq)
{
    if (rq->sd && cpu_of(rq) == 0 && time_after_eq(jiffies, rq->next_balance))
        raise_softirq(SCHED_SOFTIRQ);
}

void sched_tick()
{
    rq *rq = this_rq();
    rq_flags rf;
    rq_lock(rq, &rf);
    task_struct *donor = rq->curr;
    update_rq_clock(rq);
    donor->sched_class->task_tick(rq, donor, 0);
    calc_global_load_tick(rq);
    rq_unlock(rq, &rf);
    if (donor->flags & PF_WQ_WORKER)
        wq_worker_tick(donor);
    rq->idle_balance = u8(idle_cpu(0));
    sched_balance_trigger(rq);
}

// ---- queries --------------------------------------------------------------------------------

int idle_cpu(int cpu)
{
    rq *rq = cpu_rq(cpu);
    return rq->curr == rq->idle && !rq->nr_running && !rq->wake_list_pending;
}

task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }
bool task_curr(const task_struct *p) { return cpu_rq(0)->curr == p; }
unsigned int nr_running() { return this_rq()->nr_running; }
bool single_task_running() { return this_rq()->nr_running == 1; }
u64 nr_context_switches() { return this_rq()->nr_switches; }
unsigned int nr_iowait() { return unsigned(atomic_read(&this_rq()->nr_iowait)); }
int task_prio(const task_struct *p) { return p->prio - MAX_RT_PRIO; }

void __set_task_comm(task_struct *tsk, const char *buf, bool)
{
    memset(tsk->comm, 0, sizeof(tsk->comm));
    strscpy(tsk->comm, buf);
}

} // namespace vorel

namespace vorel {

const char *task_comm(task_struct *task) { return task->comm; }
const char *current_comm() { return current->comm; }
int current_prio() { return current->prio; }

} // namespace vorel


// The fair class and the wait queues are part of this unit: the fair class's queue, pick and
// wake-up steps inline into the schedule loop's and the wake-up's own frames, and the wake-up
// into the wait queues' wake callback.
#include "fair.inc"
#include "wait.inc"
