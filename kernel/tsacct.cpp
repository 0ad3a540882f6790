// The accounting behind task statistics: the basic fields of a task's record (times, ids in
// the requester's namespaces, flags, faults), the extended ones (memory integrals, peak sizes,
// I/O counts), and the memory integrals themselves, which every CPU-time charge brings up to
// date once a tick's worth of time has passed since the last update.
#include <vorel/cred.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/math64.h>
#include <vorel/mm_types.h>
#include <vorel/pgtable.h>
#include <vorel/pid.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/taskstats.h>
#include <vorel/timekeeping.h>
#include <vorel/user_namespace.h>

namespace vorel {

void bacct_add_tsk(user_namespace *user_ns, pid_namespace *pid_ns, taskstats *stats, task_struct *tsk)
{
    u64 now = ktime_get_ns();
    stats->group_elapsed_us = div_u64(now - tsk->group_leader->start_time, NSEC_PER_USEC);
    u64 delta = div_u64(now - tsk->start_time, NSEC_PER_USEC);
    stats->elapsed_us = delta;
    s64 btime = s64(ktime_get_real_seconds()) - s64(div_u64(delta, USEC_PER_SEC));
    stats->begin_time = btime;
    stats->begin_time32 = btime < 0 ? 0 : btime > s64(0xffffffffu) ? 0xffffffffu : u32(btime);

    if (tsk->flags & PF_EXITING)
        stats->exit_code = u32(tsk->exit_code);
    if (thread_group_leader(tsk) && (tsk->flags & PF_FORKNOEXEC))
        stats->acct_flags |= TS_AFORK;
    if (tsk->flags & PF_SUPERPRIV)
        stats->acct_flags |= TS_ASU;
    if (tsk->flags & PF_DUMPCORE)
        stats->acct_flags |= TS_ACORE;
    if (tsk->flags & PF_SIGNALED)
        stats->acct_flags |= TS_AXSIG;
    stats->nice = u8(s8(task_nice(tsk)));
    stats->sched_policy = u8(tsk->policy);
    stats->pid = u32(__task_pid_nr_ns(tsk, PIDKIND_PID, pid_ns));
    stats->tgid = u32(__task_pid_nr_ns(tsk, PIDKIND_TGID, pid_ns));
    {
        rcu_read_guard g;
        const cred *tcred = task_cred(tsk);
        stats->uid = from_kuid_munged(user_ns, tcred->uid);
        stats->gid = from_kgid_munged(user_ns, tcred->gid);
        stats->ppid = rcu_dereference(tsk->thread_pid)
                          ? u32(__task_pid_nr_ns(rcu_dereference(tsk->real_parent), PIDKIND_TGID, pid_ns))
                          : 0;
    }
    // Tick-sampled times: the scaled forms are the same here.
    stats->user_us = div_u64(tsk->utime, NSEC_PER_USEC);
    stats->system_us = div_u64(tsk->stime, NSEC_PER_USEC);
    stats->user_scaled_us = div_u64(tsk->utime, NSEC_PER_USEC);
    stats->system_scaled_us = div_u64(tsk->stime, NSEC_PER_USEC);
    stats->minor_faults = tsk->min_flt;
    stats->major_faults = tsk->maj_flt;
    strncpy(stats->comm, tsk->comm, sizeof(stats->comm));
}

void xacct_add_tsk(taskstats *stats, task_struct *tsk)
{
    // Pages times nanoseconds / 1024 to MiB times microseconds.
    stats->core_mem = div_u64(tsk->acct_rss_mem1 * PAGE_SIZE, 1000 * 1024);
    stats->virt_mem = div_u64(tsk->acct_vm_mem1 * PAGE_SIZE, 1000 * 1024);
    if (mm_struct *mm = get_task_mm(tsk)) {
        unsigned long rss = get_mm_rss(mm);
        unsigned long hw_rss = mm->hiwater_rss > rss ? mm->hiwater_rss : rss;
        unsigned long hw_vm = mm->hiwater_vm > mm->total_vm ? mm->hiwater_vm : mm->total_vm;
        // KiB computed in the machine's word, as the counters are kept.
        stats->hiwater_rss_kb = u32(hw_rss * (PAGE_SIZE / 1024));
        stats->hiwater_vm_kb = u32(hw_vm * (PAGE_SIZE / 1024));
        mmput(mm);
    }
    constexpr u64 KB_MASK = ~u64(1023);
    stats->read_chars = tsk->ioac.rchar & KB_MASK;
    stats->write_chars = tsk->ioac.wchar & KB_MASK;
    stats->read_syscalls = tsk->ioac.syscr & KB_MASK;
    stats->write_syscalls = tsk->ioac.syscw & KB_MASK;
    stats->read_bytes = tsk->ioac.read_bytes & KB_MASK;
    stats->write_bytes = tsk->ioac.write_bytes & KB_MASK;
    stats->cancelled_write_bytes = tsk->ioac.cancelled_write_bytes & KB_MASK;
}

void __acct_update_integrals(task_struct *tsk, u64 utime, u64 stime)
{
    mm_struct *mm = tsk->mm;
    if (!mm || (tsk->flags & PF_KTHREAD))
        return;
    u64 time = utime + stime;
    u64 delta = time - tsk->acct_timexpd;
    if (delta < TICK_NSEC)
        return;
    tsk->acct_timexpd = time;
    // Integrals in pages times nanoseconds / 1024, products in 64 bits.
    tsk->acct_rss_mem1 += delta * get_mm_rss(mm) >> 10;
    tsk->acct_vm_mem1 += delta * READ_ONCE(mm->total_vm) >> 10;
}

void acct_update_integrals(task_struct *tsk)
{
    unsigned long flags;
    local_irq_save(flags);
    __acct_update_integrals(tsk, tsk->utime, tsk->stime);
    local_irq_restore(flags);
}

void acct_account_cputime(task_struct *tsk) { __acct_update_integrals(tsk, tsk->utime, tsk->stime); }

void acct_clear_integrals(task_struct *tsk)
{
    tsk->acct_timexpd = 0;
    tsk->acct_rss_mem1 = 0;
    tsk->acct_vm_mem1 = 0;
}

} // namespace vorel
