// The end of a task.  A kernel thread's exit code goes to its kernel-thread record; the task
// gives its address space up (completing a vfork parent's wait or the kernel-thread record's
// exit-notification completion, which kthread_stop waits on) and its namespace proxy, its task
// work runs, and it is released at once, as children of a parent that ignores their exit
// signal are: its children move to the pid namespace's reaper, its process charge goes back
// to its user, it leaves its thread group, the global task list and its pids (freed once no
// task uses them), pidfd waiters are woken, and its reference for those links is dropped.  A
// thread-group leader whose other threads still run stays linked as a zombie until the last
// of them is released.  It then leaves the processor for good through the scheduler, which
// drops its stack and its last reference after the final switch away from it.  The idle task
// cannot be killed.
#include <vorel/bug.h>
#include <vorel/binfmts.h>
#include <vorel/completion.h>
#include <vorel/crash_services.h>
#include <vorel/fdtable.h>
#include <vorel/fs_struct.h>
#include <vorel/cred.h>
#include <vorel/irqflags.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/nsproxy.h>
#include <vorel/panic.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/pidfs.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcutree.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>
#include <vorel/task.h>
#include <vorel/task_work.h>

namespace vorel {

// The address space given up: the task goes on borrowing it (with a lazy reference) until its
// final switch, as a kernel thread would.
static void exit_mm()
{
    task_struct *tsk = current;
    mm_struct *mm = tsk->mm;
    exit_mm_release(tsk, mm);
    if (!mm)
        return;
    mmap_read_lock(mm);
    mmgrab_lazy_tlb(mm);
    task_lock(tsk);
    tsk->user_dumpable = get_dumpable(mm) == SUID_DUMP_USER;
    tsk->mm = nullptr;
    task_unlock(tsk);
    mmap_read_unlock(mm);
    mmput(mm);
}

// The new parent of an exiting task's children: the pid namespace's reaper, or the boot task
// when the reaper itself is exiting (it then takes the role back).
static task_struct *find_new_reaper(task_struct *father)
{
    pid_namespace *ns = task_active_pid_ns(father);
    if (ns->child_reaper == father)
        ns->child_reaper = idle_task(0);
    return ns->child_reaper;
}

// The children move to the end of the new parent's list (task-list lock held).
static void forget_original_parent(task_struct *father)
{
    // A reaper hands its role on even when it has no children to move.
    task_struct *reaper = find_new_reaper(father);
    if (list_empty(&father->children))
        return;
    for (task_struct *p : list_entries(&father->children, &task_struct::sibling)) {
        for_each_thread(p, t) {
            t->real_parent = reaper;
            if (t->parent == father)
                t->parent = reaper;
        }
    }
    list_splice_tail_init(&father->children, &reaper->children);
}

// Takes a task out of its group, the tree and the pid tables (task-list lock held for
// writing); the records left without tasks go into pids.
static void release_locked(task_struct *p, pid *pids[PIDKIND_MAX])
{
    signal_cache *sig = p->signal;
    sighand_cache *sighand = p->sighand;
    spin_lock(&sighand->siglock);
    WRITE_ONCE(p->exit_state, EXIT_DEAD);
    sig->nr_threads--;
    list_del_rcu(&p->thread_node);
    if (p->pid) {
        if (thread_group_leader(p)) {
            detach_pid(pids, p, PIDKIND_TGID);
            detach_pid(pids, p, PIDKIND_PGID);
            detach_pid(pids, p, PIDKIND_SID);
            list_del_rcu(&p->tasks);
            list_del_init(&p->sibling);
            process_count--;
        }
        detach_pid(pids, p, PIDKIND_PID);
        nr_threads--;
    }
    p->sighand = nullptr;
    spin_unlock(&sighand->siglock);
    __cleanup_sighand(sighand);
}

// What the release leaves for after the lock: the process charge, the credential namespaces,
// pidfd waiters, and the reference of the links.
static void release_finish(task_struct *p, pid *thread_pid)
{
    dec_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);
    exit_cred_namespaces(p);
    if (thread_pid)
        wake_up_all(&thread_pid->wait_pidfd);
    put_task_struct_rcu_user(p);
}

static void exit_notify(task_struct *tsk)
{
    pid *pids[PIDKIND_MAX] = {};
    pid *thread_pid = tsk->thread_pid;
    task_struct *leader = nullptr;
    pid *leader_pid = nullptr;
    if (tsk->pid)
        pidfs_exit(tsk);
    write_lock_irq(&tasklist_lock);
    forget_original_parent(tsk);
    signal_cache *sig = tsk->signal;
    if (thread_group_leader(tsk) && sig->nr_threads > 1) {
        // The other threads still use the leader: it waits for the last of them.
        WRITE_ONCE(tsk->exit_state, EXIT_ZOMBIE);
        write_unlock_irq(&tasklist_lock);
        return;
    }
    release_locked(tsk, pids);
    task_struct *gl = tsk->group_leader;
    if (gl != tsk && gl->exit_state == EXIT_ZOMBIE && sig->nr_threads == 1) {
        leader = gl;
        leader_pid = gl->thread_pid;
        if (leader->pid)
            pidfs_exit(leader);
        release_locked(leader, pids);
    }
    write_unlock_irq(&tasklist_lock);
    free_pids(pids);
    release_finish(tsk, tsk->pid ? thread_pid : nullptr);
    if (leader)
        release_finish(leader, leader->pid ? leader_pid : nullptr);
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
    atomic_dec(&tsk->signal->live);
    tsk->exit_code = int(code);
    exit_mm();
    exit_files(tsk);
    exit_fs(tsk);
    exit_nsproxy_namespaces(tsk);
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
