// CPU-time accounting.  The tick charges a whole tick to the interrupted task and to one of the
// system-wide counters by what it interrupted; the process CPU timer's accumulator is charged
// too while the process has CPU timers, and so are the task's memory integrals.  Reports scale
// the sampled user/system split to the scheduler's precise run time.
//
// Until the process and control-group code exist, a task without a signal record is alone in
// its process (its own times and last report are the process's), and every task is in the root
// control group, whose statistics are the system-wide counters.
#include "sched.h"

#include <vorel/cgroup.h>
#include <vorel/cputime.h>
#include <vorel/kernel.h>
#include <vorel/kernel_stat.h>
#include <vorel/math64.h>
#include <vorel/rcupdate.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/taskstats.h>

namespace vorel {

constinit kernel_cpustat kernel_cpustat_cpu0 = {};

// The accumulator of p's process while its CPU timers run, and while p has its handlers.
static thread_group_cputimer *get_running_cputimer(task_struct *p)
{
    signal_cache *sig = p->signal;
    if (!sig || !READ_ONCE(sig->posix_cputimers.timers_active) || !p->sighand)
        return nullptr;
    return &sig->cputimer;
}

static void account_group_user_time(task_struct *p, u64 ns)
{
    if (thread_group_cputimer *cputimer = get_running_cputimer(p))
        atomic64_add(s64(ns), &cputimer->cputime_atomic.utime);
}

void account_group_exec_runtime(task_struct *p, u64 ns)
{
    if (thread_group_cputimer *cputimer = get_running_cputimer(p))
        atomic64_add(s64(ns), &cputimer->cputime_atomic.sum_exec_runtime);
}

static void account_group_system_time(task_struct *p, u64 ns)
{
    if (thread_group_cputimer *cputimer = get_running_cputimer(p))
        atomic64_add(s64(ns), &cputimer->cputime_atomic.stime);
}

static void task_group_account_field(task_struct *p, cpu_usage_stat index, u64 tmp)
{
    kcpustat_this_cpu().cpustat[index] += tmp;
    cgroup_account_cputime_field(p, index, tmp);
}

void account_user_time(task_struct *p, u64 cputime)
{
    p->utime += cputime;
    account_group_user_time(p, cputime);
    task_group_account_field(p, task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, cputime);
    acct_account_cputime(p);
}

void account_guest_time(task_struct *p, u64 cputime)
{
    p->utime += cputime;
    account_group_user_time(p, cputime);
    p->gtime += cputime;
    kernel_cpustat &cpustat = kcpustat_this_cpu();
    if (task_nice(p) > 0) {
        task_group_account_field(p, CPUTIME_NICE, cputime);
        cpustat.cpustat[CPUTIME_GUEST_NICE] += cputime;
    } else {
        task_group_account_field(p, CPUTIME_USER, cputime);
        cpustat.cpustat[CPUTIME_GUEST] += cputime;
    }
}

void account_system_index_time(task_struct *p, u64 cputime, cpu_usage_stat index)
{
    p->stime += cputime;
    account_group_system_time(p, cputime);
    task_group_account_field(p, index, cputime);
    acct_account_cputime(p);
}

void account_system_time(task_struct *p, int hardirq_offset, u64 cputime)
{
    if ((p->flags & PF_VCPU) && irq_count() == hardirq_offset) {
        account_guest_time(p, cputime);
        return;
    }
    cpu_usage_stat index;
    if (hardirq_count() != hardirq_offset)
        index = CPUTIME_IRQ;
    else if (in_serving_softirq())
        index = CPUTIME_SOFTIRQ;
    else
        index = CPUTIME_SYSTEM;
    account_system_index_time(p, cputime, index);
}

void account_steal_time(u64 cputime) { kcpustat_this_cpu().cpustat[CPUTIME_STEAL] += cputime; }

void account_idle_time(u64 cputime)
{
    kernel_cpustat &cpustat = kcpustat_this_cpu();
    if (atomic_read(&this_rq()->nr_iowait) > 0)
        cpustat.cpustat[CPUTIME_IOWAIT] += cputime;
    else
        cpustat.cpustat[CPUTIME_IDLE] += cputime;
}

void account_idle_ticks(unsigned long ticks)
{
    if (ticks)
        account_idle_time(u64(ticks) * TICK_NSEC);
}

// The tick interrupted the idle task directly (its own hard interrupt is the only nesting):
// idle time; anything else it interrupted in the kernel is system time of some kind.
void account_process_tick(task_struct *p, int user_tick)
{
    u64 cputime = TICK_NSEC;
    if (user_tick)
        account_user_time(p, cputime);
    else if (p != this_rq()->idle || irq_count() != HARDIRQ_OFFSET)
        account_system_time(p, HARDIRQ_OFFSET, cputime);
    else
        account_idle_time(cputime);
}

// ---- reported times -------------------------------------------------------------------------

// The 64-bit run time read whole, under the task's run-queue lock.
static u64 read_sum_exec_runtime(task_struct *t)
{
    rq_flags rf;
    rq *rq = task_rq_lock(t, &rf);
    u64 ns = t->se.sum_exec_runtime;
    task_rq_unlock(rq, t, &rf);
    return ns;
}

// One pass over the process: the exited threads' totals plus each live thread (the task
// itself: it is its process's only thread).
static void thread_group_cputime_pass(task_struct *p, task_cputime *times)
{
    signal_cache *sig = p->signal;
    *times = sig ? task_cputime{sig->stime, sig->utime, sig->sum_sched_runtime} : task_cputime{};
    times->utime += p->utime;
    times->stime += p->stime;
    times->sum_exec_runtime += read_sum_exec_runtime(p);
}

void thread_group_cputime(task_struct *p, task_cputime *times)
{
    // The caller's own process: bring its running slice into the sum first.
    if (p == current)
        (void)task_sched_runtime(current);
    rcu_read_guard rcu;
    signal_cache *sig = p->signal;
    if (!sig) {
        thread_group_cputime_pass(p, times);
        return;
    }
    // A lock-free pass first; if an exiting thread moved its times meanwhile, a second pass
    // holding the lock.
    int nextseq = 0, seq;
    unsigned long flags;
    do {
        seq = nextseq;
        flags = read_seqbegin_or_lock_irqsave(&sig->stats_lock, &seq);
        thread_group_cputime_pass(p, times);
        nextseq = 1;
    } while (need_seqretry(&sig->stats_lock, seq));
    done_seqretry_irqrestore(&sig->stats_lock, seq, flags);
}

void cputime_adjust(const task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st)
{
    unsigned long flags = arch_local_irq_save();
    preempt_disable(); // prev's lock
    u64 rtime = curr->sum_exec_runtime;
    // The precise time has not moved past the last report: report it again.
    if (prev->stime + prev->utime < rtime) {
        u64 stime = curr->stime, utime = curr->utime;
        if (stime && !utime)
            stime = rtime;
        else if (stime)
            stime = min(mul_u64_add_u64_div_u64(stime, rtime, 0, stime + utime), rtime);
        // Neither part may go down: system time keeps its last value at least, and user time
        // takes back from system time what it would otherwise lose.
        stime = max(stime, prev->stime);
        utime = rtime - stime;
        if (utime < prev->utime) {
            utime = prev->utime;
            stime = rtime - utime;
        }
        prev->stime = stime;
        prev->utime = utime;
    }
    *ut = prev->utime;
    *st = prev->stime;
    arch_local_irq_restore(flags);
    preempt_enable();
}

void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st)
{
    task_cputime cputime = {p->stime, p->utime, p->se.sum_exec_runtime};
    cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

void thread_group_cputime_adjusted(task_struct *p, u64 *ut, u64 *st)
{
    task_cputime cputime;
    thread_group_cputime(p, &cputime);
    cputime_adjust(&cputime, p->signal ? &p->signal->prev_cputime : &p->prev_cputime, ut, st);
}

} // namespace vorel
