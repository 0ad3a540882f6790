// Softirqs, tasklets and bottom-half control.  Ten vectors run after the last hard-interrupt
// level returns, when a bottom-half section ends, or in the per-CPU thread "ksoftirqd/%u"; a
// burst is bounded by ten rounds and two jiffies, and what is still pending then goes to the
// thread so that interrupt exit never loops without bound.  The pending word and the tasklet
// lists change only with interrupts disabled; a vector runs with interrupts enabled inside the
// softirq count and never nests in another.
#include <vorel/bitops.h>
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/context_tracking.h>
#include <vorel/hardirq.h>
#include <vorel/init.h>
#include <vorel/interrupt.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcutree.h>
#include <vorel/sched.h>
#include <vorel/smpboot.h>
#include <vorel/wait_bit.h>
#include <vorel/workqueue.h>

namespace vorel {

constinit softirq_action softirq_vec[NR_SOFTIRQS] = {};
constinit unsigned int softirq_counts[NR_SOFTIRQS] = {};
constinit u32 local_softirq_pending_word = 0;
constinit task_struct *ksoftirqd = nullptr;
static constinit task_struct *ktimerd = nullptr;
static constinit u32 pending_timer_softirq = 0;

constinit const char *const softirq_to_name[NR_SOFTIRQS] = {"HI",       "TIMER", "NET_TX", "NET_RX",  "BLOCK",
                                                             "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};

constexpr int MAX_SOFTIRQ_RESTART = 10;
constexpr unsigned long MAX_SOFTIRQ_TIME = 2; // jiffies

void wakeup_softirqd()
{
    if (task_struct *tsk = ksoftirqd)
        wake_up_process(tsk);
}

static void wakeup_timersd()
{
    if (task_struct *tsk = ktimerd)
        wake_up_process(tsk);
}

void open_softirq(unsigned nr, void (*action)()) { softirq_vec[nr].action = action; }

void __raise_softirq_irqoff(unsigned nr) { local_softirq_pending_word |= 1u << nr; }

void raise_softirq_irqoff(unsigned nr)
{
    __raise_softirq_irqoff(nr);
    if (!in_interrupt())
        wakeup_softirqd();
}

void raise_softirq(unsigned nr)
{
    irq_save_guard g;
    raise_softirq_irqoff(nr);
}

void raise_ktimers_thread(unsigned nr) { pending_timer_softirq |= 1u << nr; }

void raise_timer_softirq(unsigned nr)
{
    irq_save_guard g;
    if (force_irqthreads())
        raise_ktimers_thread(nr);
    else
        raise_softirq_irqoff(nr);
}

void handle_softirqs(bool from_ksoftirqd)
{
    unsigned long end = jiffies + MAX_SOFTIRQ_TIME;
    u32 old_flags = current->flags;
    int max_restart = MAX_SOFTIRQ_RESTART;
    current->flags &= ~PF_MEMALLOC;
    u32 pending = local_softirq_pending();
    preempt_count_add(SOFTIRQ_OFFSET);
    for (;;) {
        local_softirq_pending_word = 0;
        local_irq_enable();
        for (unsigned nr = 0; pending; nr++, pending >>= 1) {
            if (!(pending & 1))
                continue;
            softirq_action *h = &softirq_vec[nr];
            softirq_counts[nr]++;
            s32 prev_count = preempt_count();
            if (h->action)
                h->action();
            if (unlikely(prev_count != preempt_count())) {
                pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
                       softirq_to_name[nr], reinterpret_cast<void *>(h->action), u32(prev_count), u32(preempt_count()));
                preempt_count_set(prev_count);
            }
        }
        if (from_ksoftirqd)
            rcu_softirq_qs();
        local_irq_disable();
        pending = local_softirq_pending();
        if (!pending)
            break;
        if (time_before(jiffies, end) && !need_resched() && --max_restart)
            continue;
        wakeup_softirqd();
        break;
    }
    preempt_count_sub(SOFTIRQ_OFFSET);
    WARN_ON_ONCE(in_interrupt());
    current->flags = (current->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

void __do_softirq() { handle_softirqs(false); }

void do_softirq()
{
    if (in_interrupt())
        return;
    irq_save_guard g;
    if (local_softirq_pending())
        do_softirq_own_stack();
}

void _local_bh_enable()
{
    WARN_ON_ONCE(in_hardirq());
    preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void __local_bh_enable(unsigned int cnt) { preempt_count_sub(s32(cnt)); }

void __local_bh_enable_ip(unsigned long, unsigned int cnt)
{
    WARN_ON_ONCE(in_hardirq());
    preempt_count_sub(s32(cnt) - 1);
    if (unlikely(!in_interrupt() && local_softirq_pending()))
        do_softirq();
    preempt_count_sub(1);
    preempt_check_resched();
}

void hardirq_exit_work()
{
    if (!in_interrupt() && local_softirq_pending()) {
        if (force_irqthreads() && ksoftirqd)
            wakeup_softirqd();
        else
            do_softirq_own_stack();
    }
    if (force_irqthreads() && pending_timer_softirq && !(preempt_count() & (HARDIRQ_MASK | NMI_MASK)))
        wakeup_timersd();
}

void irq_enter_rcu() { hardirq_enter(); }

void irq_exit_rcu() { hardirq_exit(); }

// ---- tasklets ----

struct tasklet_head {
    tasklet_struct *head;
    tasklet_struct **tail;
};

// Each vector's queue of scheduled tasklets, and the tasklets its current run has taken off
// that queue and not yet started.  Both change only with interrupts disabled, so a kill from an
// interrupt finds a scheduled tasklet on one of them until the moment it starts.
static constinit tasklet_head tasklet_vec = {nullptr, nullptr};
static constinit tasklet_head tasklet_hi_vec = {nullptr, nullptr};
static constinit tasklet_head tasklet_vec_taken = {nullptr, nullptr};
static constinit tasklet_head tasklet_hi_vec_taken = {nullptr, nullptr};

static void tasklet_append(tasklet_head *list, tasklet_struct *t)
{
    t->next = nullptr;
    *list->tail = t;
    list->tail = &t->next;
}

static tasklet_struct *tasklet_pop(tasklet_head *list)
{
    tasklet_struct *t = list->head;
    if (t) {
        list->head = t->next;
        if (!list->head)
            list->tail = &list->head;
        t->next = nullptr;
    }
    return t;
}

static void __tasklet_schedule_common(tasklet_struct *t, tasklet_head *list, unsigned softirq_nr)
{
    irq_save_guard g;
    tasklet_append(list, t);
    raise_softirq_irqoff(softirq_nr);
}

void __tasklet_schedule(tasklet_struct *t) { __tasklet_schedule_common(t, &tasklet_vec, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(tasklet_struct *t) { __tasklet_schedule_common(t, &tasklet_hi_vec, HI_SOFTIRQ); }

void tasklet_schedule(tasklet_struct *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_schedule(t);
}

void tasklet_hi_schedule(tasklet_struct *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_hi_schedule(t);
}

// Clears the scheduled bit and wakes its waiters: false (with a one-time warning) when it was
// not set.
static bool tasklet_clear_sched(tasklet_struct *t)
{
    if (test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) {
        wake_up_bit(&t->state, TASKLET_STATE_SCHED);
        return true;
    }
    WARN_ONCE(1, "tasklet SCHED state not set: %s %pS\n", t->use_callback ? "callback" : "func",
              t->use_callback ? reinterpret_cast<void *>(t->callback) : reinterpret_cast<void *>(t->func));
    return false;
}

// Runs the tasklets queued when the vector started, in order.  Each is taken off the run's list
// and, unless disabled, loses its scheduled bit in one step with interrupts disabled: from then
// on it runs, and until then a kill can still take it off.
static void tasklet_action_common(tasklet_head *tl_head, tasklet_head *taken, unsigned softirq_nr)
{
    local_irq_disable();
    taken->head = tl_head->head;
    taken->tail = tl_head->head ? tl_head->tail : &taken->head;
    tl_head->head = nullptr;
    tl_head->tail = &tl_head->head;
    local_irq_enable();
    for (;;) {
        local_irq_disable();
        tasklet_struct *t = tasklet_pop(taken);
        if (!t) {
            local_irq_enable();
            return;
        }
        if (atomic_read(&t->count)) {
            // Disabled: back on the queue, and the vector is raised again.
            tasklet_append(tl_head, t);
            __raise_softirq_irqoff(softirq_nr);
            local_irq_enable();
            continue;
        }
        bool run = tasklet_clear_sched(t);
        local_irq_enable();
        if (!run)
            continue;
        if (t->use_callback)
            t->callback(t);
        else
            t->func(t->data);
    }
}

// Each tasklet vector first runs the bottom-half workqueue pool of its priority, then its tasklets.
static void tasklet_action()
{
    workqueue_softirq_action(false);
    tasklet_action_common(&tasklet_vec, &tasklet_vec_taken, TASKLET_SOFTIRQ);
}

static void tasklet_hi_action()
{
    workqueue_softirq_action(true);
    tasklet_action_common(&tasklet_hi_vec, &tasklet_hi_vec_taken, HI_SOFTIRQ);
}

void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->use_callback = false;
    t->func = func;
    t->data = data;
}

void tasklet_setup(tasklet_struct *t, void (*callback)(tasklet_struct *))
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->use_callback = true;
    t->callback = callback;
    t->data = 0;
}

// Takes a scheduled tasklet off a list (interrupts disabled).
static bool tasklet_unlink(tasklet_head *list, tasklet_struct *t)
{
    for (tasklet_struct **pp = &list->head; *pp; pp = &(*pp)->next) {
        if (*pp != t)
            continue;
        *pp = t->next;
        if (list->tail == &t->next)
            list->tail = pp;
        t->next = nullptr;
        return true;
    }
    return false;
}

void tasklet_kill(tasklet_struct *t)
{
    if (in_interrupt()) {
        pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
        // Waiting here could never end: the tasklet runs only after this interrupt returns.  A
        // scheduled tasklet is taken off whichever list holds it instead (also the list of a
        // vector run this interrupt came in on), so that it does not run later.
        irq_save_guard g;
        if (test_bit(TASKLET_STATE_SCHED, &t->state) &&
            (tasklet_unlink(&tasklet_vec, t) || tasklet_unlink(&tasklet_hi_vec, t) ||
             tasklet_unlink(&tasklet_vec_taken, t) || tasklet_unlink(&tasklet_hi_vec_taken, t)))
            tasklet_clear_sched(t);
        return;
    }
    while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        out_of_line_wait_on_bit(&t->state, TASKLET_STATE_SCHED, bit_wait, TASK_UNINTERRUPTIBLE);
    tasklet_clear_sched(t);
}

void softirq_init()
{
    tasklet_vec.tail = &tasklet_vec.head;
    tasklet_hi_vec.tail = &tasklet_hi_vec.head;
    tasklet_vec_taken.tail = &tasklet_vec_taken.head;
    tasklet_hi_vec_taken.tail = &tasklet_hi_vec_taken.head;
    open_softirq(TASKLET_SOFTIRQ, tasklet_action);
    open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

// ---- the per-CPU threads ----

static int ksoftirqd_should_run(unsigned int) { return local_softirq_pending() != 0; }

static void run_ksoftirqd(unsigned int)
{
    local_irq_disable();
    if (local_softirq_pending())
        handle_softirqs(true);
    local_irq_enable();
}

static int ktimerd_should_run(unsigned int) { return pending_timer_softirq != 0; }

static void run_ktimerd(unsigned int)
{
    local_irq_disable();
    local_softirq_pending_word |= pending_timer_softirq;
    pending_timer_softirq = 0;
    __do_softirq();
    local_irq_enable();
}

static void ktimerd_setup(unsigned int) { sched_set_fifo_low(current); }

static constinit smpboot_thread softirq_threads = {
    .store = &ksoftirqd,
    .should_run = ksoftirqd_should_run,
    .work_fn = run_ksoftirqd,
    .name_pattern = "ksoftirqd/%u",
};

static constinit smpboot_thread timer_thread = {
    .store = &ktimerd,
    .should_run = ktimerd_should_run,
    .work_fn = run_ktimerd,
    .setup = ktimerd_setup,
    .name_pattern = "ktimers/%u",
};

static int spawn_ksoftirqd()
{
    BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
    if (force_irqthreads())
        BUG_ON(smpboot_register_percpu_thread(&timer_thread));
    return 0;
}
early_initcall(spawn_ksoftirqd);

} // namespace vorel
