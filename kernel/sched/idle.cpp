// The idle class and the idle loop.  The idle class always has a task, the run queue's idle
// task, and supplies it when no other class has work; that task runs the idle loop, putting
// the processor into its power-saving state until a reschedule is needed.  The idle task
// never leaves the queue and never changes class or priority.
#include "sched.h"

#include <vorel/context_tracking.h>
#include <asm/delay.h>
#include <vorel/cpu.h>
#include <vorel/dump_stack.h>
#include <vorel/hrtimer.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/sections.h>

namespace vorel {

constinit int cpu_idle_force_poll = 0;

void cpu_idle_poll_ctrl(bool enable)
{
    if (enable) {
        ++cpu_idle_force_poll;
    } else {
        --cpu_idle_force_poll;
        WARN_ON_ONCE(cpu_idle_force_poll < 0);
    }
}

static int cpu_idle_poll_setup(char *)
{
    cpu_idle_force_poll = 1;
    return 1;
}
__setup("nohlt", cpu_idle_poll_setup);

static int cpu_idle_nopoll_setup(char *)
{
    cpu_idle_force_poll = 0;
    return 1;
}
__setup("hlt", cpu_idle_nopoll_setup);

static inline void set_polling() { set_thread_flag(tif_polling_nrflag); }
static inline void clear_polling() { clear_thread_flag(tif_polling_nrflag); }

// The idle text: where the processor waits while idle.  cpu_idle_poll comes first.
static __cpuidle void cpu_idle_poll()
{
    ct_idle_enter();
    local_irq_enable();
    while (!need_resched() && cpu_idle_force_poll)
        cpu_relax();
    local_irq_disable();
    ct_idle_exit();
    local_irq_enable();
}

void arch_cpu_idle_prepare() {}
void arch_cpu_idle_enter() {}
void arch_cpu_idle_exit() {}
void sched_idle_set_state(void *) {}

// The only CPU is never taken down: nothing follows its death.
[[noreturn]] void arch_cpu_idle_dead()
{
    for (;;)
        cpu_relax();
}

bool cpu_in_idle(unsigned long pc) { return addr_in(pc, __start_cpuidle_text, __stop_cpuidle_text); }

__cpuidle void default_idle_call()
{
    clear_polling();
    if (need_resched()) {
        local_irq_enable();
        return;
    }
    ct_idle_enter();
    arch_cpu_idle();
    ct_idle_exit();
    local_irq_enable();
}

void do_idle()
{
    set_polling();
    while (!need_resched()) {
        local_irq_disable();
        arch_cpu_idle_enter();
        if (cpu_idle_force_poll) {
            cpu_idle_poll();
        } else if (need_resched()) {
            local_irq_enable();
        } else {
            default_idle_call();
            set_polling();
            if (WARN_ON_ONCE(irqs_disabled()))
                local_irq_enable();
        }
        arch_cpu_idle_exit();
    }
    clear_polling();
    schedule_idle();
}

[[noreturn]] void cpu_startup_entry(int)
{
    current->flags |= PF_IDLE;
    arch_cpu_idle_prepare();
    for (;;)
        do_idle();
}

// ---- forced idle ----------------------------------------------------------------------------

namespace {

struct idle_timer {
    hrtimer timer;
    int done;
};

} // namespace

hrtimer_restart idle_inject_timer_fn(hrtimer *timer)
{
    auto *it = container_of(timer, idle_timer, timer);
    WRITE_ONCE(it->done, 1);
    set_tsk_thread_flag(current, tif_need_resched);
    return HRTIMER_NORESTART;
}

// The calling thread runs the idle loop for duration_ns, counting as the idle task meanwhile;
// it is meant to be a real-time thread bound to the CPU, so that nothing but interrupts and
// higher real-time work runs during the period.
void play_idle_precise(u64 duration_ns, u64 latency_ns)
{
    (void)latency_ns;
    task_struct *p = current;
    WARN_ON_ONCE(p->policy != SCHED_FIFO);
    WARN_ON_ONCE(p->nr_cpus_allowed != 1);
    WARN_ON_ONCE(!(p->flags & PF_KTHREAD));
    WARN_ON_ONCE(!(p->flags & PF_NO_SETAFFINITY));
    WARN_ON_ONCE(!duration_ns);
    WARN_ON_ONCE(p->mm);

    preempt_disable();
    p->flags |= PF_IDLE;
    idle_timer it;
    it.done = 0;
    hrtimer_setup_on_stack(&it.timer, idle_inject_timer_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    hrtimer_start(&it.timer, ns_to_ktime(duration_ns), HRTIMER_MODE_REL_PINNED_HARD);
    while (!READ_ONCE(it.done))
        do_idle();
    p->flags &= ~PF_IDLE;
    destroy_hrtimer_on_stack(&it.timer);
    preempt_enable();
}

// ---- the idle class -------------------------------------------------------------------------

int select_task_rq_idle(task_struct *p, int, int) { return task_cpu(p); }

int balance_idle(rq *, task_struct *, rq_flags *)
{
    WARN_ON_ONCE(1);
    return 1;
}

void wakeup_preempt_idle(rq *rq, task_struct *, int) { resched_curr(rq); }

void update_curr_idle(rq *rq)
{
    sched_entity *se = &rq->idle->se;
    u64 now = rq_clock_task(rq);
    s64 delta_exec = s64(now - se->exec_start);
    if (unlikely(delta_exec <= 0))
        return;
    se->exec_start = now;
    dl_server_update_idle(&rq->fair_server, delta_exec);
}

void put_prev_task_idle(rq *rq, task_struct *, task_struct *)
{
    update_curr_idle(rq);
    update_rq_avg_idle(rq);
}

void set_next_task_idle(rq *rq, task_struct *next, bool)
{
    next->se.exec_start = rq_clock_task(rq);
    update_idle_rq_clock_pelt(rq);
}

task_struct *pick_task_idle(rq *rq, rq_flags *) { return rq->idle; }

// The idle task blocking: report it and keep it queued.
bool dequeue_task_idle(rq *rq, task_struct *, int)
{
    raw_spin_rq_unlock(rq);
    local_irq_enable();
    printk(KERN_ERR "bad: scheduling from the idle thread!\n");
    dump_stack();
    local_irq_disable();
    raw_spin_rq_lock(rq);
    return true;
}

void task_tick_idle(rq *rq, task_struct *, int) { update_curr_idle(rq); }

void switching_to_idle(rq *, task_struct *) { BUG(); }

void prio_changed_idle(rq *, task_struct *p, u64 oldprio)
{
    if (u64(s64(p->prio)) == oldprio)
        return;
    BUG();
}

} // namespace vorel
