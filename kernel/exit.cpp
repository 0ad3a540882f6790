// The end of a task.  A kernel thread's exit code goes to its kernel-thread record, its
// exit-notification completion is completed (kthread_stop waits on it), its task work runs and
// the task is reaped at once, as children of a parent that ignores their exit signal are: its
// process charge goes back to its user, it leaves the global task list and its pid (freed once
// no task uses it), pidfd waiters are woken, and its reference for those links is dropped.  It
// then leaves the processor for good through the scheduler, which drops its stack and its last
// reference after the final switch away from it.  The idle task cannot be killed.
#include <vorel/bug.h>
#include <vorel/completion.h>
#include <vorel/crash_services.h>
#include <vorel/cred.h>
#include <vorel/irqflags.h>
#include <vorel/kthread.h>
#include <vorel/panic.h>
#include <vorel/pid.h>
#include <vorel/pidfs.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcutree.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>
#include <vorel/task.h>
#include <vorel/task_work.h>

namespace vorel {

// The address space's release at exit: without an address space only the exit notification.
static void mm_release(task_struct *tsk)
{
    if (completion *done = tsk->vfork_done) {
        tsk->vfork_done = nullptr;
        complete(done);
    }
}

// Nothing waits for a kernel thread's exit status: it is dead at once and released.  What
// creation gave the task goes back: its process charge and its pid.  A task record set up
// by hand rather than by fork may have neither credentials nor a linked pid.
static void exit_notify(task_struct *tsk)
{
    pid *pids[PIDKIND_MAX] = {};
    pid *thread_pid = tsk->thread_pid;
    bool linked = thread_pid && !hlist_unhashed(&tsk->pid_links[PIDKIND_PID]);
    if (tsk->cred)
        dec_rlimit_ucounts(task_ucounts(tsk), UCOUNT_RLIMIT_NPROC, 1);
    if (linked)
        pidfs_exit(tsk);
    write_lock_irq(&tasklist_lock);
    WRITE_ONCE(tsk->exit_state, EXIT_DEAD);
    list_del_rcu(&tsk->tasks);
    if (linked) {
        detach_pid(pids, tsk, PIDKIND_PID);
        wake_up_all(&thread_pid->wait_pidfd);
    }
    write_unlock_irq(&tasklist_lock);
    free_pids(pids);
    put_task_struct_rcu_user(tsk);
}

[[noreturn]] void do_exit(long code)
{
    task_struct *tsk = current;
    if (!task_pid_nr(tsk))
        panic("Attempted to kill the idle task!");
    WARN_ON(irqs_disabled());
    if (kthread_record *kthread = to_kthread(tsk))
        kthread_do_exit(kthread, int(code));
    tsk->flags |= PF_EXITING;
    tsk->exit_code = int(code);
    mm_release(tsk);
    task_work_run();
    exit_notify(tsk);
    exit_rcu();
    preempt_disable();
    do_task_dead();
}

[[noreturn]] void make_task_dead(int signr)
{
    if (in_interrupt())
        panic("Aiee, killing interrupt handler!");
    if (!task_pid_nr(current))
        panic("Attempted to kill the idle task!");
    if (irqs_disabled()) {
        printk(KERN_INFO "note: %s[%d] exited with irqs disabled\n", task_comm(current), task_pid_nr(current));
        local_irq_enable();
    }
    if (preempt_count()) {
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", task_comm(current), task_pid_nr(current),
               preempt_count());
        preempt_count_set(0);
    }
    do_exit(signr);
}

} // namespace vorel
