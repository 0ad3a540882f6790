// The end of a kernel thread: the exit code goes to its kernel-thread record, the thread's
// exit-notification completion is completed (kthread_stop waits on it), its task work runs and
// the task is reaped at once, as children of a parent that ignores their exit signal are: its
// pid is freed and its reference for the pid link dropped.  The scheduler drops the last one
// after the final switch away from it.
#include <vorel/bug.h>
#include <vorel/completion.h>
#include <vorel/irqflags.h>
#include <vorel/kthread.h>
#include <vorel/pid.h>
#include <vorel/preempt.h>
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

static void release_task(task_struct *p)
{
    pid_free_nr(&init_pid_ns, p->pid);
    put_task_struct_rcu_user(p);
}

[[noreturn]] void do_exit(long code)
{
    task_struct *tsk = current;
    WARN_ON(irqs_disabled());
    if (kthread_record *kthread = to_kthread(tsk))
        kthread_do_exit(kthread, int(code));
    tsk->flags |= PF_EXITING;
    tsk->exit_code = int(code);
    mm_release(tsk);
    task_work_run();
    release_task(tsk);
    preempt_disable();
    do_task_dead();
}

} // namespace vorel
