// What other subsystems ask the scheduler about a task: whether and where it sleeps, whether it
// has really left the processor, how long it has run; calls on a task held still; and the task
// dumps of the stall reports and system-request keys.
#include "sched.h"

#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <vorel/crash_services.h>
#include <vorel/dump_stack.h>
#include <vorel/hrtimer.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched_debug.h>
#include <vorel/sections.h>
#include <vorel/string.h>

namespace vorel {

bool in_sched_functions(unsigned long addr) { return addr_in(addr, __start_sched_text, __stop_sched_text); }

const char *preempt_model_str()
{
    static char buf[128];
    if (!buf[0])
        strscpy(buf, "PREEMPT");
    return buf;
}

bool sched_task_on_rq(task_struct *p) { return task_on_rq_queued(p); }
u64 nr_context_switches_cpu(int cpu) { return cpu_rq(cpu)->nr_switches; }
unsigned int nr_iowait_cpu(int cpu) { return unsigned(atomic_read(&cpu_rq(cpu)->nr_iowait)); }

task_struct *cpu_curr_snapshot(int cpu)
{
    rq *rq = cpu_rq(cpu);
    rq_lock_irqsave_guard g(rq);
    return rq->curr;
}

u64 task_sched_runtime(task_struct *p)
{
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    // The running task's current slice is not in its sum until the class accounts it.
    if (task_current(rq, p) && task_on_rq_queued(p)) {
        update_rq_clock(rq);
        p->sched_class->update_curr(rq);
    }
    u64 ns = p->se.sum_exec_runtime;
    task_rq_unlock(rq, p, &rf);
    return ns;
}

// Blocked: some state other than waking, and off the run queue.
static bool task_is_blocked(task_struct *p, u32 state) { return (state & ~TASK_WAKING) && !READ_ONCE(p->on_rq); }

unsigned long get_wchan(task_struct *p)
{
    if (!p || p == current)
        return 0;
    unsigned long ip = 0;
    unsigned long flags = arch_local_irq_save();
    preempt_disable(); // p's pi_lock: no wake-up can start while the stack is walked
    if (task_is_blocked(p, READ_ONCE(p->state)))
        ip = __get_wchan(p);
    arch_local_irq_restore(flags);
    preempt_enable();
    return ip;
}

// 1 when the state matches, -1 when only the saved state does, else 0.
static int task_state_match(task_struct *p, unsigned int state)
{
    if (READ_ONCE(p->state) & state)
        return 1;
    if (READ_ONCE(p->saved_state) & state)
        return -1;
    return 0;
}

unsigned long wait_task_inactive(task_struct *p, unsigned int match_state)
{
    unsigned long ncsw;
    for (;;) {
        // Still switching out: wait while the state still matches.
        while (task_on_cpu(p)) {
            unsigned long flags = arch_local_irq_save();
            bool match = task_state_match(p, match_state);
            arch_local_irq_restore(flags);
            if (!match)
                return 0;
            cpu_relax();
        }

        rq_flags rf;
        rq *rq = task_rq_lock(p, &rf);
        if (p->se.sched_delayed)
            dequeue_task(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
        bool running = task_on_cpu(p);
        bool queued = task_on_rq_queued(p);
        ncsw = 0;
        if (int match = task_state_match(p, match_state)) {
            if (match < 0)
                queued = true;
            ncsw = p->voluntary_switches | 0x80000000ul;
        }
        task_rq_unlock(rq, p, &rf);

        if (!ncsw)
            return 0;
        if (running)
            continue;
        if (queued) {
            // Preempted, not asleep: let it run for a millisecond and look again.
            ktime_t to = NSEC_PER_MSEC;
            WRITE_ONCE(current->state, TASK_UNINTERRUPTIBLE);
            schedule_hrtimeout(&to, HRTIMER_MODE_REL_HARD);
            continue;
        }
        return ncsw;
    }
}

int task_call_func(task_struct *p, int (*func)(task_struct *, void *), void *arg)
{
    unsigned long flags = arch_local_irq_save();
    preempt_disable(); // p's pi_lock
    rq *rq = nullptr;
    rq_flags rf;
    if (task_is_blocked(p, READ_ONCE(p->state))) {
        // Blocked and held so by the pi_lock: only its switch-out may still be finishing.
        while (READ_ONCE(p->on_cpu))
            cpu_relax();
    } else {
        rq = __task_rq_lock(p, &rf);
    }
    int ret = func(p, arg);
    if (rq)
        __task_rq_unlock(rq, &rf);
    arch_local_irq_restore(flags);
    preempt_enable();
    return ret;
}

// ---- dumps ----------------------------------------------------------------------------------

static constexpr char task_state_chars[] = "RSDTtXZPI";

unsigned task_state_index(task_struct *p)
{
    u32 tsk_state = READ_ONCE(p->state);
    u32 state = (tsk_state | p->exit_state) & TASK_REPORT;
    if ((tsk_state & TASK_IDLE) == TASK_IDLE)
        state = TASK_REPORT_IDLE;
    // A task waiting for a real-time lock or frozen shows as an uninterruptible sleeper.
    if (tsk_state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
        state = TASK_UNINTERRUPTIBLE;
    return unsigned(fls(state));
}

char task_state_to_char(task_struct *p) { return task_state_chars[task_state_index(p)]; }

void sched_show_task(task_struct *p)
{
    if (!try_get_task_stack(p))
        return;
    pr_info("task:%-15.15s state:%c", p->comm, task_state_to_char(p));
    if (task_is_running(p))
        pr_cont("  running task    ");
    int ppid = 0;
    {
        rcu_read_guard rcu;
        task_struct *parent = rcu_dereference(p->real_parent);
        if (parent && !(p->exit_state & EXIT_DEAD))
            ppid = task_tgid_nr(parent);
    }
    pr_cont(" stack:%-5lu pid:%-5d tgid:%-5d ppid:%-6d task_flags:0x%04x flags:0x%08lx\n", 0ul, task_pid_nr(p),
            task_tgid_nr(p), ppid, p->flags, READ_ONCE(p->thread_info.flags));
    print_worker_info(KERN_INFO, p);
    show_stack(p, nullptr, KERN_INFO);
    put_task_stack(p);
}

// Every task for 0; else those in one of the states, but not idle sleepers when only
// uninterruptible ones are asked for.
static bool state_filter_match(unsigned int state_filter, task_struct *p)
{
    if (!state_filter)
        return true;
    u32 state = READ_ONCE(p->state);
    if (!(state & state_filter))
        return false;
    if (state_filter == TASK_UNINTERRUPTIBLE && (state & TASK_NOLOAD))
        return false;
    return true;
}

void show_state_filter(unsigned int state_filter)
{
    task_struct *head = idle_task(0);
    if (!head)
        return;
    {
        rcu_read_guard rcu;
        for (auto *p : list_entries_rcu(&head->tasks, &task_struct::tasks))
            if (state_filter_match(state_filter, p))
                sched_show_task(p);
    }
    // With every task shown, the run-queue state follows.
    if (!state_filter)
        sysrq_sched_debug_show();
}

// From the CPU's own interrupt handler its interrupted registers say the most; otherwise the
// task running there is shown.
void dump_cpu_task(int cpu)
{
    if (in_hardirq() && cpu == 0) {
        if (pt_regs *regs = get_irq_regs()) {
            show_regs(regs);
            return;
        }
    }
    pr_info("Task dump for CPU %d:\n", cpu);
    sched_show_task(cpu_rq(cpu)->curr);
}

} // namespace vorel
