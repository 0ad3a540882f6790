// The end of a thread and the collection of its status.  An exiting thread leaves its address
// space and namespaces, hands its children to a new parent (a live thread of its own group, a
// child sub-reaper, or the pid namespace's reaper) and becomes a zombie; its parent is told
// with its exit signal once the whole group has ended, and reaps it through the wait calls
// (or at once, when it ignores SIGCHLD).  Reaping releases the thread's pids and links and
// adds its counters to the group's and the parent's.
#include <vorel/iocontext.h>
#include <vorel/bug.h>
#include <vorel/binfmts.h>
#include <vorel/completion.h>
#include <vorel/coredump.h>
#include <vorel/cputime.h>
#include <vorel/crash_services.h>
#include <vorel/fdtable.h>
#include <vorel/fs_struct.h>
#include <vorel/futex.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/hrtimer.h>
#include <vorel/init.h>
#include <vorel/io_uring.h>
#include <vorel/kobject.h>
#include <vorel/sysfs.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/nsproxy.h>
#include <vorel/oom.h>
#include <vorel/panic.h>
#include <vorel/pgtable.h>
#include <vorel/pid.h>
#include <vorel/proc_fs.h>
#include <vorel/ptrace.h>
#include <vorel/posix-timers.h>
#include <vorel/pid_namespace.h>
#include <vorel/pidfs.h>
#include <vorel/err.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcutree.h>
#include <vorel/sched_signal.h>
#include <vorel/sem.h>
#include <vorel/shm.h>
#include <vorel/signal.h>
#include <vorel/splice.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/tty.h>
#include <vorel/task_work.h>
#include <vorel/thread_info.h>
#include <vorel/time64.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <vorel/taskstats.h>
#include <vorel/writeback.h>
#include <uapi/vorel/resource.h>
#include <asm/ptrace.h>

namespace vorel {

// Takes a thread from its decision to exit to the release of its records. do_exit gives up
// resources in a fixed order, then exit_notify, holding tasklist_lock for writing, moves the
// children, sets the exit state and tells the parent; release_task later unlinks the dead thread.
// The wait calls meet in do_wait, which sleeps on the wait_chldexit queue that __wake_up_parent
// wakes, and an atomic change of exit_state lets a single waiter reap a zombie. Counters move from
// thread to group in __exit_signal and from group to parent in wait_task_zombie. make_task_dead is
// a second way in, which also counts towards a panic limit.
constinit unsigned int oops_limit = 10000;
static constinit atomic_t oops_count = ATOMIC_INIT(0);
unsigned int oops_count_read() { return unsigned(atomic_read(&oops_count)); }

const ctl_table exit_sysctl_table[] = {
    {.procname = "oops_limit", .data = &oops_limit, .maxlen = sizeof(oops_limit), .mode = 0644,
     .proc_handler = proc_douintvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};
const unsigned int exit_sysctl_table_size = sizeof(exit_sysctl_table) / sizeof(exit_sysctl_table[0]);

static int kernel_exit_sysctls_init()
{
    register_sysctl_init("kernel", exit_sysctl_table);
    return 0;
}
late_initcall(kernel_exit_sysctls_init);

// /sys/kernel/oops_count.
static ssize_t oops_count_show(kobject *, kobj_attr *, char *page)
{
    return sysfs_emit(page, "%d\n", atomic_read(&oops_count));
}
static kobj_attr oops_count_attr = {{"oops_count", 0444}, oops_count_show, nullptr};

static int kernel_exit_sysfs_init()
{
    if (!kernel_kobj)
        return -ENOMEM;
    return sysfs_create_file(kernel_kobj, &oops_count_attr.attr);
}
late_initcall(kernel_exit_sysfs_init);


// ---- release ----

// Takes a dead thread out of its group, the tree and the pid tables (task-list lock held for
// writing), adding its counters to the group's; the pids left without tasks go into pids.
static void __exit_signal(pid *pids[PIDKIND_MAX], task_struct *tsk)
{
    signal_cache *sig = tsk->signal;
    // The leader is reaped only after the other threads have gone, so releasing it ends the group.
    bool group_dead = thread_group_leader(tsk);
    sighand_cache *sighand = tsk->sighand;
    tty_struct *tty = nullptr;
    spin_lock(&sighand->siglock);
    posix_cpu_timers_exit(tsk);
    if (group_dead) {
        posix_cpu_timers_exit_group(tsk);
        tty = sig->tty;
        sig->tty = nullptr;
    } else {
        // A positive notify_count is the number of threads an exec still waits for. From 2, the
        // first release leaves 1 and wakes nobody; the second reaches 0 and wakes the exec.
        if (sig->notify_count > 0 && !--sig->notify_count)
            wake_up_process(sig->group_exec_task);
        // The pointer must not be left on a thread that is about to go.
        if (tsk == sig->curr_target)
            sig->curr_target = next_thread(tsk);
    }
    // The counters move and the thread leaves the thread list under one hold of siglock.
    // wait_rusage adds the group's totals to those of the listed threads under the same lock, so
    // it counts this thread exactly once.
    write_seqlock(&sig->stats_lock);
    sig->utime += tsk->utime;
    sig->stime += tsk->stime;
    sig->gtime += tsk->gtime;
    sig->min_flt += tsk->min_flt;
    sig->maj_flt += tsk->maj_flt;
    sig->nvcsw += tsk->voluntary_switches;
    sig->nivcsw += tsk->involuntary_switches;
    // The shift turns bytes into 512-byte blocks: 4096 bytes read add 8.
    sig->inblock += tsk->ioac.read_bytes >> 9;
    sig->oublock += tsk->ioac.write_bytes >> 9;
    sig->ioac.rchar += tsk->ioac.rchar;
    sig->ioac.wchar += tsk->ioac.wchar;
    sig->ioac.syscr += tsk->ioac.syscr;
    sig->ioac.syscw += tsk->ioac.syscw;
    sig->ioac.read_bytes += tsk->ioac.read_bytes;
    sig->ioac.write_bytes += tsk->ioac.write_bytes;
    sig->ioac.cancelled_write_bytes += tsk->ioac.cancelled_write_bytes;
    sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
    sig->nr_threads--;
    write_sequnlock(&sig->stats_lock);
    if (tsk->pid) {
        detach_pid(pids, tsk, PIDKIND_PID);
        // Only the leader carries the group, process-group and session links and a place in the
        // process list, so only its release lowers process_count.
        if (group_dead) {
            detach_pid(pids, tsk, PIDKIND_TGID);
            detach_pid(pids, tsk, PIDKIND_PGID);
            detach_pid(pids, tsk, PIDKIND_SID);
            list_del_rcu(&tsk->tasks);
            list_del_init(&tsk->sibling);
            process_count--;
        }
        nr_threads--;
    }
    list_del_rcu(&tsk->thread_node);
    // The lock is reached through the local copy from here on, because the task's own pointer is
    // now null.
    tsk->sighand = nullptr;
    spin_unlock(&sighand->siglock);
    __cleanup_sighand(sighand);
    tty_kref_put(tty);
}

// Must be called without tasklist_lock, which it takes itself. When p was the last thread holding
// back a zombie leader that nobody will wait for, the loop goes round once more for the leader.
void release_task(task_struct *p)
{
    for (;;) {
        pid *pids[PIDKIND_MAX] = {};
        // Read before __exit_signal detaches the pids and changes the group links, as both values
        // are used after it.
        pid *thread_pid = p->thread_pid;
        bool leader_group = thread_group_leader(p);
        rcu_read_lock();
        dec_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);
        rcu_read_unlock();
        if (p->pid)
            pidfs_exit(p);

        write_lock_irq(&tasklist_lock);
        BUG_ON(!list_empty(&p->ptraced));
        // A thread can be released while still traced; unlinking it empties ptrace_entry, which
        // the next check insists on.
        if (unlikely(p->ptrace))
            __ptrace_unlink(p);
        BUG_ON(!list_empty(&p->ptrace_entry));
        __exit_signal(pids, p);
        // The last other thread gone: a zombie leader is told to its parent now.
        bool zap_leader = false;
        task_struct *leader = p->group_leader;
        if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
            // The leader may have left earlier with a code of its own; in a group exit the group's
            // code is the one to report.
            if (leader->signal->flags & SIGREC_GROUP_EXIT)
                leader->exit_code = leader->signal->group_exit_code;
            // True means the parent will not wait, so the leader is marked dead under the lock and
            // released in the next round.
            zap_leader = do_notify_parent(leader, leader->exit_signal);
            if (zap_leader)
                WRITE_ONCE(leader->exit_state, EXIT_DEAD);
        }
        write_unlock_irq(&tasklist_lock);

        if (p->pid && thread_pid)
            wake_up_all(&thread_pid->wait_pidfd);
        if (thread_pid)
            proc_flush_pid(thread_pid);
        exit_cred_namespaces(p);
        // Comes after the pidfd wake-up and the proc flush, which still use thread_pid.
        free_pids(pids);
        flush_sigqueue(&p->pending);
        // The shared queue belongs to the whole group, so it is flushed only with the leader.
        if (leader_group)
            flush_sigqueue(&p->signal->shared_pending);
        put_task_struct_rcu_user(p);
        if (!zap_leader)
            return;
        p = leader;
    }
}

// ---- the parent's notification ----

void __wake_up_parent(task_struct *p, task_struct *parent)
{
    // The task is passed as the key, which lets child_wait_callback leave a waiter asleep when its
    // request does not cover p.
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, p);
}

static void do_notify_pidfd(task_struct *task)
{
    if (task->thread_pid)
        wake_up_all(&task->thread_pid->wait_pidfd);
}

// The wait status's code and status words: dumped, killed or exited.
static void exit_code_to_child(int exit_code, int *code, int *status)
{
    *status = exit_code & 0x7f;
    // The low seven bits hold the signal, 0x80 marks a core dump and the next byte holds the exit
    // code. 0x300 gives CLD_EXITED with 3; 0x8b gives CLD_DUMPED with signal 11.
    if (exit_code & 0x80)
        *code = CLD_DUMPED;
    else if (*status)
        *code = CLD_KILLED;
    else {
        *code = CLD_EXITED;
        *status = (exit_code >> 8) & 0xff;
    }
}

// Tells tsk->parent, which is the tracer while tsk is traced, that tsk has ended. The callers here
// hold tasklist_lock for writing. True means nobody will wait for tsk, so the caller has to mark
// it EXIT_DEAD and see to its release.
bool do_notify_parent(task_struct *tsk, int sig)
{
    if (WARN_ON_ONCE(sig < 0 || sig > _NSIG))
        return false;
    WARN_ON_ONCE(task_is_stopped_or_traced(tsk));
    WARN_ON_ONCE(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));
    do_notify_pidfd(tsk);
    task_struct *parent = tsk->parent;
    // A parent that ran exec since the clone gets SIGCHLD, not the clone's signal.
    if (sig != SIGCHLD && tsk->parent_exec_id != READ_ONCE(parent->self_exec_id))
        sig = SIGCHLD;
    kernel_siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    rcu_read_lock();
    // The pid and uid are translated into the parent's namespaces, since the parent is the one
    // that reads them.
    info.chld.pid = __task_pid_nr_ns(tsk, PIDKIND_TGID, task_active_pid_ns(parent));
    info.chld.uid = from_kuid_munged(task_cred(parent)->user_ns, task_cred(tsk)->uid);
    rcu_read_unlock();
    // The thread's own times are added because __exit_signal has not yet moved them into the
    // group's totals.
    info.chld.utime = s32(nsec_to_clock_t(tsk->utime + tsk->signal->utime));
    info.chld.stime = s32(nsec_to_clock_t(tsk->stime + tsk->signal->stime));
    exit_code_to_child(tsk->exit_code, &info.si_code, &info.chld.status);

    sighand_cache *psig = parent->sighand;
    unsigned long flags;
    spin_lock_irqsave(&psig->siglock, flags);
    bool autoreap = false;
    signal_action *ka = &psig->action[SIGCHLD - 1];
    // Applies only to an untraced child whose signal is SIGCHLD: a clone child with another exit
    // signal stays a zombie even when the parent ignores SIGCHLD.
    if (!tsk->ptrace && sig == SIGCHLD && (ka->handler == SIG_IGN || (ka->flags & SA_NOCLDWAIT))) {
        // The parent does not wait: the child is reaped now (told only with SA_NOCLDWAIT).
        autoreap = true;
        if (ka->handler == SIG_IGN)
            sig = 0;
    }
    // This flag sits on the child's own group and holds whatever the parent's action is: reaped at
    // once, with no signal.
    if (!tsk->ptrace && (tsk->signal->reaper_bits & SIGREC_AUTO_REAP)) {
        autoreap = true;
        sig = 0;
    }
    if (sig) {
        info.si_signo = sig;
        send_signal_locked(sig, &info, parent, PIDKIND_TGID);
    }
    // Done even when no signal is sent, so a sleeping waiter looks again and can find that it has
    // no children left.
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&psig->siglock, flags);
    return autoreap;
}

// ---- the new parent ----

static task_struct *find_alive_thread(task_struct *p)
{
    for_each_thread(p, t)
        if (!(t->flags & PF_EXITING))
            return t;
    return nullptr;
}

// The pid namespace's reaper, or, when this thread was it, a live thread of its group.  With
// none left the initial namespace's reaper role falls back to the boot task; a deeper
// namespace ends: the tasks already dead are released and every other member is killed and
// waited for (with the task-list lock dropped), and the exiting init keeps no children.
static task_struct *find_child_reaper(task_struct *father, list_head *dead)
{
    pid_namespace *ns = task_active_pid_ns(father);
    task_struct *reaper = ns->child_reaper;
    if (likely(reaper != father))
        return reaper;
    // The search skips threads marked PF_EXITING, as an exiting father already is, so it cannot
    // find father itself.
    reaper = find_alive_thread(father);
    if (!reaper && ns != &init_pid_ns) {
        // release_task takes this lock itself and zap_pid_ns_processes waits for other tasks, so
        // neither may run with it held.
        write_unlock_irq(&tasklist_lock);
        while (!list_empty(dead)) {
            task_struct *p = list_first_entry(dead, &task_struct::ptrace_entry);
            list_del_init(&p->ptrace_entry);
            release_task(p);
        }
        zap_pid_ns_processes(ns);
        write_lock_irq(&tasklist_lock);
        return father;
    }
    if (!reaper)
        reaper = idle_task(0);
    ns->child_reaper = reaper;
    return reaper;
}

static task_struct *find_new_reaper(task_struct *father, task_struct *child_reaper)
{
    if (task_struct *thread = find_alive_thread(father))
        return thread;
    if (father->signal->reaper_bits & SIGREC_HAS_CHILD_SUBREAPER) {
        // Comparing levels ends the walk at the edge of the pid namespace: a father at level 1
        // never hands its children to a sub-reaper at level 0.
        unsigned int level = task_pid(father)->level;
        for (task_struct *reaper = father->real_parent; reaper != idle_task(0) && task_pid(reaper)->level == level;
             reaper = reaper->real_parent) {
            if (!(reaper->signal->reaper_bits & SIGREC_IS_CHILD_SUBREAPER))
                continue;
            // A sub-reaper whose threads are all exiting is passed over, and the walk goes on to
            // its ancestors.
            if (task_struct *thread = find_alive_thread(reaper))
                return thread;
        }
    }
    return child_reaper;
}

static void reparent_leader(task_struct *father, task_struct *p, list_head *dead)
{
    if (unlikely(p->exit_state == EXIT_DEAD))
        return;
    // The clone's exit signal was chosen for the old parent; the new one expects the ordinary
    // SIGCHLD.
    p->exit_signal = SIGCHLD;
    // An untraced zombie is told to its new parent at once.
    if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
        if (do_notify_parent(p, p->exit_signal)) {
            WRITE_ONCE(p->exit_state, EXIT_DEAD);
            // The task is untraced, so ptrace_entry is free to serve as the link. The release
            // waits until the lock has been dropped.
            list_add(&p->ptrace_entry, dead);
        }
    }
    // Losing father may leave p's process group orphaned, so this is checked after the move.
    kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(task_struct *father, list_head *dead)
{
    // Tracing is undone first. A child traced by father itself has ptrace set and father as its
    // parent, a pair that the BUG_ON below rejects.
    if (unlikely(!list_empty(&father->ptraced)))
        exit_ptrace(father, dead);
    // Called even when there are no children, because father may be the namespace's reaper and
    // then needs a successor.
    task_struct *reaper = find_child_reaper(father, dead);
    if (list_empty(&father->children))
        return;
    reaper = find_new_reaper(father, reaper);
    for (task_struct *p : list_entries(&father->children, &task_struct::sibling)) {
        for_each_thread(p, t) {
            t->real_parent = reaper;
            BUG_ON((!t->ptrace) != (t->parent == father));
            if (likely(!t->ptrace))
                t->parent = t->real_parent;
            // Sent when the parent thread ends, even if the new parent is another thread of the
            // same process.
            if (t->pdeath_signal)
                group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t, PIDKIND_TGID);
        }
        // When another thread of the group takes over, the parent process is the same, so the exit
        // signal stays and no new notice is due.
        if (!same_thread_group(reaper, father))
            reparent_leader(father, p, dead);
    }
    // The whole list moves in one step after the loop, which was still walking it.
    list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(task_struct *tsk, bool group_dead)
{
    // Dead tasks are gathered here and released at the end, since release_task needs
    // tasklist_lock, which is held for writing until then.
    LIST_HEAD(dead);
    write_lock_irq(&tasklist_lock);
    forget_original_parent(tsk, &dead);
    if (group_dead)
        kill_orphaned_pgrp(tsk->group_leader, nullptr);
    // Set before the parent is told, because waiters decide by exit_state whether there is
    // anything to reap.
    WRITE_ONCE(tsk->exit_state, EXIT_ZOMBIE);
    bool autoreap;
    if (unlikely(tsk->ptrace)) {
        // A tracer is told about any thread, not just a leader. The task's own exit signal is used
        // only for a leader that is the last thread and is traced from its real parent's process;
        // otherwise SIGCHLD is sent.
        int sig = thread_group_leader(tsk) && thread_group_empty(tsk) && same_thread_group(tsk->parent, tsk->real_parent)
                      ? tsk->exit_signal
                      : SIGCHLD;
        autoreap = do_notify_parent(tsk, sig);
    } else if (thread_group_leader(tsk)) {
        // A leader that ends before its threads stays a zombie without notice; the release of the
        // last other thread tells the parent.
        autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
    } else {
        // An untraced thread that is not the leader is never waited for, so it releases itself
        // below.
        do_notify_pidfd(tsk);
        autoreap = true;
    }
    if (autoreap) {
        WRITE_ONCE(tsk->exit_state, EXIT_DEAD);
        list_add(&tsk->ptrace_entry, &dead);
    }
    // A negative notify_count means the exec waits for an exit state, not for the releases that
    // __exit_signal counts, so the wake-up follows the store of exit_state.
    if (unlikely(tsk->signal->notify_count < 0))
        wake_up_process(tsk->signal->group_exec_task);
    write_unlock_irq(&tasklist_lock);
    // With autoreap set, the list includes tsk itself.
    for (task_struct *p : list_entries_safe(&dead, &task_struct::ptrace_entry)) {
        list_del_init(&p->ptrace_entry);
        release_task(p);
    }
}

// ---- the exit path ----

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
    // Taken before mmput drops the counted use below, so the structure stays valid for the
    // borrowing task.
    mmgrab_lazy_tlb(mm);
    task_lock(tsk);
    // Saved while the address space is still at hand; after the next line it can no longer be
    // asked.
    tsk->user_dumpable = get_dumpable(mm) == SUID_DUMP_USER;
    tsk->mm = nullptr;
    task_unlock(tsk);
    mmap_read_unlock(mm);
    // An out-of-memory victim has let its address space go: it no longer needs the reserves.
    if (test_thread_flag(tif_memdie))
        exit_oom_victim();
    mmput(mm);
}


// Never returns, and the order of its steps matters: the group's exit code is settled first,
// resources go next, and the parent is told only when they are gone.
[[noreturn]] void do_exit(long code)
{
    task_struct *tsk = current;
    if (!task_pid_nr(tsk))
        panic("Attempted to kill the idle task!");
    WARN_ON(irqs_disabled());
    WARN_ON(tsk->plug);
    if (kthread_record *kthread = to_kthread(tsk))
        kthread_do_exit(kthread, int(code));

    // The last thread to start exiting makes it the group's exit.
    signal_cache *sig = tsk->signal;
    spin_lock_irq(&tsk->sighand->siglock);
    // quick_threads falls as each thread starts to exit, well before live does. If three threads
    // leave one by one, the third sets the group's code; once a group exit is under way its code
    // stands.
    if (!--sig->quick_threads && !(sig->flags & SIGREC_GROUP_EXIT)) {
        sig->group_exit_code = int(code);
        sig->flags = SIGREC_GROUP_EXIT;
        sig->group_stop_count = 0;
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    // A thread of a dumping group waits here until the core is written.
    coredump_task_exit(tsk);

    // A tracer that asked for it sees the exit before anything is torn down.
    ptrace_event(PTRACE_EVENT_EXIT, static_cast<unsigned long>(code));

    // Requests the task submitted to io_uring end before its files and memory go.
    io_uring_files_cancel();
    exit_signals(tsk);
    acct_update_integrals(tsk);

    // Exactly one thread sees live reach zero, and it does the work owed once per group. It need
    // not be the leader.
    bool group_dead = atomic_dec_and_test(&sig->live);
    if (group_dead) {
        if (unlikely(is_global_init(tsk)))
            panic("Attempted to kill init! exitcode=0x%08x\n", sig->group_exit_code ? sig->group_exit_code : int(code));
        hrtimer_cancel(&sig->real_timer);
        exit_itimers(tsk);
        // The peak must be saved before exit_mm, because a later wait_rusage finds no address
        // space on the task. hiwater_rss can lag behind the present size, so the larger value is
        // taken.
        if (tsk->mm) {
            unsigned long rss = get_mm_rss(tsk->mm);
            unsigned long hw = tsk->mm->hiwater_rss > rss ? tsk->mm->hiwater_rss : rss;
            if (sig->maxrss < hw)
                sig->maxrss = hw;
        }
    }
    // do_notify_parent builds the parent's status from this, so it is set well before exit_notify.
    tsk->exit_code = int(code);
    taskstats_exit(tsk, group_dead);
    exit_mm();
    exit_sem(tsk);
    exit_shm(tsk);
    exit_files(tsk);
    exit_fs(tsk);
    if (group_dead)
        disassociate_ctty(1);
    exit_nsproxy_namespaces(tsk);
    // Giving up files may have queued their final release as task work; running it here finishes
    // that before the parent can see the exit.
    task_work_run();
    if (tsk->io_context)
        exit_io_context(tsk);
    // Afterwards the parent may reap tsk at any time, or tsk has already released itself, so its
    // pids and signal handling must not be used below.
    exit_notify(tsk, group_dead);
    exit_rcu();
    exit_splice_pipe(tsk);
    // The stack stays until the last reference to the task goes, but it is no longer in use.
    exit_task_stack_account(tsk);
    // Pages dirtied since the task was last throttled are charged to the next dirtier.
    if (tsk->nr_dirtied)
        exit_dirty_leaks += tsk->nr_dirtied;
    // The switch in do_task_dead is the last one, and the thread must not be preempted on the way
    // to it.
    preempt_disable();
    do_task_dead();
}

// signr is handed to do_exit unshifted, so it lands in the low seven bits and the parent sees
// death by that signal, unlike sys_exit, whose code goes one byte higher.
[[noreturn]] void make_task_dead(int signr)
{
    task_struct *tsk = current;
    if (unlikely(in_interrupt()))
        panic("Aiee, killing interrupt handler!");
    if (unlikely(!task_pid_nr(tsk)))
        panic("Attempted to kill the idle task!");
    // The failing code may have left interrupts off or the preemption count raised. do_exit can
    // sleep, so both are put back to normal first.
    if (unlikely(irqs_disabled())) {
        printk(KERN_INFO "note: %s[%d] exited with irqs disabled\n", task_comm(tsk), task_pid_nr(tsk));
        local_irq_enable();
    }
    if (unlikely(preempt_count())) {
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", task_comm(tsk), task_pid_nr(tsk),
               preempt_count());
        preempt_count_set(0);
    }
    // A limit of 0 turns the panic off, though the count still grows. With the default of 10000,
    // the 10000th call panics.
    unsigned int limit = READ_ONCE(oops_limit);
    if (atomic_inc_return(&oops_count) >= int(limit) && limit)
        panic("Oopsed too often (kernel.oops_limit is %d)", limit);
    if (unlikely(tsk->flags & PF_EXITING)) {
        // A fault inside the exit path: the thread cannot finish exiting.
        printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
        futex_exit_recursive(tsk);
        // EXIT_DEAD makes waiters ignore the thread, and the extra reference keeps its task_struct
        // from being freed, since it never completes the normal path.
        tsk->exit_state = EXIT_DEAD;
        atomic_inc(&tsk->rcu_users);
        preempt_disable();
        do_task_dead();
    }
    do_exit(signr);
}

// Only the low eight bits survive: 256 is reported as 0, and -1 is stored as 0xff00.
long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

// ---- waiting ----

// The process usage of p and its reaped children (siglock held).
static void wait_rusage(task_struct *p, rusage *r)
{
    memset(r, 0, sizeof(*r));
    signal_cache *sig = p->signal;
    u64 ut, st;
    thread_group_cputime_adjusted(p, &ut, &st);
    ut += sig->cutime;
    st += sig->cstime;
    // Each total has three parts: threads already released (min_flt), reaped children (cmin_flt)
    // and, in the loop below, threads still on the list.
    unsigned long minflt = sig->min_flt + sig->cmin_flt, majflt = sig->maj_flt + sig->cmaj_flt;
    unsigned long nvcsw = sig->nvcsw + sig->cnvcsw, nivcsw = sig->nivcsw + sig->cnivcsw;
    unsigned long inblock = sig->inblock + sig->cinblock, oublock = sig->oublock + sig->coublock;
    unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
    for_each_thread(p, t) {
        minflt += t->min_flt;
        majflt += t->maj_flt;
        nvcsw += t->voluntary_switches;
        nivcsw += t->involuntary_switches;
        inblock += t->ioac.read_bytes >> 9;
        oublock += t->ioac.write_bytes >> 9;
    }
    // Once the task has passed exit_mm this is null, and the peak saved by do_exit stands.
    if (p->mm) {
        unsigned long rss = get_mm_rss(p->mm);
        unsigned long hw = p->mm->hiwater_rss > rss ? p->mm->hiwater_rss : rss;
        if (maxrss < hw)
            maxrss = hw;
    }
    kernel_old_timeval tu = ns_to_kernel_old_timeval(s64(ut)), ts = ns_to_kernel_old_timeval(s64(st));
    r->ru_utime = {s32(tu.tv_sec), s32(tu.tv_usec)};
    r->ru_stime = {s32(ts.tv_sec), s32(ts.tv_usec)};
    // Pages become KiB: with 4 KiB pages, 100 pages give 400.
    r->ru_maxrss = u32(maxrss * (PAGE_SIZE / 1024));
    r->ru_minflt = u32(minflt);
    r->ru_majflt = u32(majflt);
    r->ru_inblock = u32(inblock);
    r->ru_oublock = u32(oublock);
    r->ru_nvcsw = u32(nvcsw);
    r->ru_nivcsw = u32(nivcsw);
}

static bool eligible_pid(wait_opts *wo, task_struct *p)
{
    // PIDKIND_MAX stands for any child, and wo->pid is not looked at then.
    return wo->type == PIDKIND_MAX || task_pid_of_kind(p, pid_type(wo->type)) == wo->pid;
}

static int eligible_child(wait_opts *wo, bool ptrace, task_struct *p)
{
    if (!eligible_pid(wo, p))
        return 0;
    if ((wo->flags & WAIT_THIS_THREAD) && current != p->parent)
        return 0;
    // Clone children (exit signal other than SIGCHLD) are waited for only on request.
    if (ptrace || (wo->flags & WAIT_ALL_CHILDREN))
        return 1;
    // Without WAIT_CLONE_CHILDREN a SIGCHLD child gives 0 ^ 0 and passes, while a clone child
    // gives 1 ^ 0 and is refused. With the flag the two swap.
    if ((p->exit_signal != SIGCHLD) ^ !!(wo->flags & WAIT_CLONE_CHILDREN))
        return 0;
    return 1;
}

// True for a leader whose other threads are still there; its exit is not reported until they have
// gone.
static bool delay_group_leader(task_struct *p) { return thread_group_leader(p) && !thread_group_empty(p); }

static void fill_wo(wait_opts *wo, int pid, u32 uid, int cause, int status)
{
    // Without a waitid_info, as for wait4, nothing is stored here and wo_stat carries the result.
    if (waitid_info *infop = wo->wo_info) {
        infop->cause = cause;
        infop->status = status;
        infop->pid = pid;
        infop->uid = uid;
    }
}

// The task's pid and real uid as the caller sees them.
static int waited_pid(task_struct *p) { return __task_pid_nr_ns(p, PIDKIND_PID, task_active_pid_ns(current)); }
static u32 waited_uid(task_struct *p)
{
    rcu_read_lock();
    u32 uid = from_kuid_munged(current_user_ns(), task_cred(p)->uid);
    rcu_read_unlock();
    return uid;
}

// Drops the task-list lock taken for the walk and fills the request's rusage, if any, from
// the task (kept by a reference meanwhile).
static void unlock_and_fill_rusage(wait_opts *wo, task_struct *p)
{
    get_task_struct(p);
    read_unlock(&tasklist_lock);
    if (wo->wo_rusage) {
        spin_lock_irq(&p->sighand->siglock);
        wait_rusage(p, wo->wo_rusage);
        spin_unlock_irq(&p->sighand->siglock);
    }
    put_task_struct(p);
}

// Reaps a zombie: the status, the rusage, the counters into the parent's group, the release.
static int wait_task_zombie(wait_opts *wo, task_struct *p)
{
    // Both are read while the task-list lock is held, since a released task no longer has its
    // pids.
    int pid = waited_pid(p);
    u32 uid = waited_uid(p);
    if (!(wo->flags & WEXITED))
        return 0;
    // Reports only: exit_state is left alone, so a later wait finds the same zombie.
    if (unlikely(wo->flags & WNOWAIT)) {
        int status = (p->signal->flags & SIGREC_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
        unlock_and_fill_rusage(wo, p);
        int code, st;
        exit_code_to_child(status, &code, &st);
        fill_wo(wo, pid, uid, code, st);
        wo->wo_stat = status;
        return pid;
    }
    // A tracer from outside the real parent's process does not finish a leader off. EXIT_TRACE
    // holds the task while the tracer collects the status, after which it goes back to its real
    // parent.
    u32 state = (p->ptrace && !same_thread_group(p->parent, p->real_parent) && thread_group_leader(p)) ? EXIT_TRACE
                                                                                                       : EXIT_DEAD;
    u32 expected = EXIT_ZOMBIE;
    // The lock is held only for reading, so two waiters can arrive together. The exchange lets one
    // win; the other returns 0 with the lock still held and goes on looking.
    if (!__atomic_compare_exchange_n(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return 0;
    read_unlock(&tasklist_lock);

    // Only the final reaping of a leader moves the totals, so each process is counted once; a
    // tracer's wait leaves them for the real parent.
    if (state == EXIT_DEAD && thread_group_leader(p)) {
        signal_cache *sig = p->signal, *psig = current->signal;
        u64 tgutime, tgstime;
        thread_group_cputime_adjusted(p, &tgutime, &tgstime);
        spin_lock_irq(&current->sighand->siglock);
        write_seqlock(&psig->stats_lock);
        // The group's time already covers all of its threads. Adding cutime carries the times of
        // p's own reaped children one level up.
        psig->cutime += tgutime + sig->cutime;
        psig->cstime += tgstime + sig->cstime;
        // The leader's own counters are added separately, since __exit_signal puts them into sig
        // only in the release below.
        psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
        psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
        psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
        psig->cnvcsw += p->voluntary_switches + sig->nvcsw + sig->cnvcsw;
        psig->cnivcsw += p->involuntary_switches + sig->nivcsw + sig->cnivcsw;
        psig->cinblock += (p->ioac.read_bytes >> 9) + sig->inblock + sig->cinblock;
        psig->coublock += (p->ioac.write_bytes >> 9) + sig->oublock + sig->coublock;
        // Peak sizes are compared, not summed: the result is the largest single process.
        unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
        if (psig->cmaxrss < maxrss)
            psig->cmaxrss = maxrss;
        psig->ioac.rchar += p->ioac.rchar + sig->ioac.rchar;
        psig->ioac.wchar += p->ioac.wchar + sig->ioac.wchar;
        psig->ioac.syscr += p->ioac.syscr + sig->ioac.syscr;
        psig->ioac.syscw += p->ioac.syscw + sig->ioac.syscw;
        psig->ioac.read_bytes += p->ioac.read_bytes + sig->ioac.read_bytes;
        psig->ioac.write_bytes += p->ioac.write_bytes + sig->ioac.write_bytes;
        write_sequnlock(&psig->stats_lock);
        spin_unlock_irq(&current->sighand->siglock);
    }
    // Must come before release_task, which clears the sighand pointer used here.
    if (wo->wo_rusage) {
        spin_lock_irq(&p->sighand->siglock);
        wait_rusage(p, wo->wo_rusage);
        spin_unlock_irq(&p->sighand->siglock);
    }
    int status = (p->signal->flags & SIGREC_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    wo->wo_stat = status;
    if (state == EXIT_TRACE) {
        write_lock_irq(&tasklist_lock);
        // The tracer let it go: its real parent is told now.
        __ptrace_unlink(p);
        bool reap = do_notify_parent(p, p->exit_signal);
        // When the real parent still wants the status, p becomes an ordinary zombie again and is
        // not released here.
        WRITE_ONCE(p->exit_state, reap ? EXIT_DEAD : EXIT_ZOMBIE);
        write_unlock_irq(&tasklist_lock);
        if (reap)
            state = EXIT_DEAD;
        else
            state = EXIT_ZOMBIE;
    }
    int code, st;
    exit_code_to_child(status, &code, &st);
    fill_wo(wo, pid, uid, code, st);
    if (state == EXIT_DEAD)
        release_task(p);
    return pid;
}

// A stopped child's stop code, consumed unless WNOWAIT.
static int wait_task_stopped(wait_opts *wo, bool ptrace, task_struct *p)
{
    if (!ptrace && !(wo->flags & WUNTRACED))
        return 0;
    int *p_code;
    // A traced thread stops on its own, with its code in exit_code; a job-control stop belongs to
    // the whole group, with its code in the signal record.
    if (ptrace) {
        if (!task_is_traced(p) || (p->jobctl & JOB_LISTENING))
            return 0;
        p_code = &p->exit_code;
    } else {
        if (!(p->signal->flags & SIGREC_STOP_STOPPED))
            return 0;
        p_code = &p->signal->group_exit_code;
    }
    int exit_code = 0;
    spin_lock_irq(&p->sighand->siglock);
    // Checked again under siglock, because the task may have resumed or another waiter may have
    // taken the stop since the first look. Zeroing the code consumes the stop, so a second wait
    // finds nothing.
    if (*p_code && ((ptrace && task_is_traced(p)) || (!ptrace && (p->signal->flags & SIGREC_STOP_STOPPED)))) {
        exit_code = *p_code;
        if (!(wo->flags & WNOWAIT))
            *p_code = 0;
    }
    spin_unlock_irq(&p->sighand->siglock);
    if (!exit_code)
        return 0;
    u32 uid = waited_uid(p);
    int pid = waited_pid(p);
    unlock_and_fill_rusage(wo, p);
    // The status holds 0x7f in the low byte and the stop code above it: code 19 gives 0x137f.
    if (!(wo->flags & WNOWAIT))
        wo->wo_stat = (exit_code << 8) | 0x7f;
    fill_wo(wo, pid, uid, ptrace ? CLD_TRAPPED : CLD_STOPPED, exit_code);
    return pid;
}

static int wait_task_continued(wait_opts *wo, task_struct *p)
{
    if (!(wo->flags & WCONTINUED))
        return 0;
    if (!(p->signal->flags & SIGREC_STOP_CONTINUED))
        return 0;
    spin_lock_irq(&p->sighand->siglock);
    // The first test ran without the lock, so another waiter may have consumed the event since.
    if (!(p->signal->flags & SIGREC_STOP_CONTINUED)) {
        spin_unlock_irq(&p->sighand->siglock);
        return 0;
    }
    if (!(wo->flags & WNOWAIT))
        p->signal->flags &= ~SIGREC_STOP_CONTINUED;
    spin_unlock_irq(&p->sighand->siglock);
    int pid = waited_pid(p);
    u32 uid = waited_uid(p);
    unlock_and_fill_rusage(wo, p);
    // wait4 reports a continued child by this one value; waitid gets the cause and signal from
    // fill_wo instead.
    if (!wo->wo_info)
        wo->wo_stat = 0xffff;
    fill_wo(wo, pid, uid, CLD_CONTINUED, SIGCONT);
    return pid;
}

// 0: nothing to report; a pid: reported (the task-list lock released); holds the lock
// otherwise.
static int wait_consider_task(wait_opts *wo, bool ptrace, task_struct *p)
{
    // Read once, because another waiter can change the state even while the task-list lock is held
    // for reading.
    u32 exit_state = READ_ONCE(p->exit_state);
    if (unlikely(exit_state == EXIT_DEAD))
        return 0;
    int ret = eligible_child(wo, ptrace, p);
    if (!ret)
        return 0;
    if (!ptrace) {
        if (unlikely(exit_state == EXIT_TRACE)) {
            // Its tracer holds it: it is still there to be waited for.
            wo->notask_error = 0;
            return 0;
        }
        // When the tracer belongs to the parent's own process, the walk over children may report
        // the tracer's events too.
        if (likely(!ptrace) && unlikely(p->ptrace) && same_thread_group(p->parent, p->real_parent))
            ptrace = true;
    } else if (exit_state == EXIT_TRACE) {
        return 0;
    }
    if (exit_state == EXIT_ZOMBIE) {
        // Not reaped yet if the leader still has other threads, or if the task is traced and this
        // is not the tracer's look.
        if (!delay_group_leader(p) && (ptrace || !p->ptrace))
            return wait_task_zombie(wo, p);
        // The child exists but cannot be reported yet, so the caller should sleep and not fail
        // with -ECHILD.
        if (likely(!ptrace) || (wo->flags & (WCONTINUED | WEXITED)))
            wo->notask_error = 0;
    } else {
        wo->notask_error = 0;
    }
    // A zombie leader with threads left also comes here, since its group can still stop or
    // continue.
    ret = wait_task_stopped(wo, ptrace, p);
    if (ret)
        return ret;
    return wait_task_continued(wo, p);
}

// A nonzero result must go straight up: the task-list lock has already been released, so the list
// can no longer be walked.
static int do_wait_thread(wait_opts *wo, task_struct *tsk)
{
    for (task_struct *p : list_entries(&tsk->children, &task_struct::sibling)) {
        int ret = wait_consider_task(wo, false, p);
        if (ret)
            return ret;
    }
    return 0;
}

static int ptrace_do_wait(wait_opts *wo, task_struct *tsk)
{
    for (task_struct *p : list_entries(&tsk->ptraced, &task_struct::ptrace_entry)) {
        int ret = wait_consider_task(wo, true, p);
        if (ret)
            return ret;
    }
    return 0;
}

static bool is_effectively_child(wait_opts *wo, bool ptrace, task_struct *target)
{
    // Children are judged by their real parent, traced tasks by their tracer. Another thread of
    // that parent qualifies too, unless WAIT_THIS_THREAD is given.
    task_struct *parent = !ptrace ? target->real_parent : target->parent;
    return current == parent || (!(wo->flags & WAIT_THIS_THREAD) && same_thread_group(current, parent));
}

// One pid: the process with that id when the caller is its parent, then the thread traced by
// the caller.
static int do_wait_pid(wait_opts *wo)
{
    task_struct *target = pid_task(wo->pid, PIDKIND_TGID);
    if (target && is_effectively_child(wo, false, target)) {
        int ret = wait_consider_task(wo, false, target);
        if (ret)
            return ret;
    }
    target = pid_task(wo->pid, PIDKIND_PID);
    if (target && target->ptrace && is_effectively_child(wo, true, target)) {
        int ret = wait_consider_task(wo, true, target);
        if (ret)
            return ret;
    }
    return 0;
}

long __do_wait(wait_opts *wo)
{
    // Stays -ECHILD until the walk meets a covered child that may still report, which sets it to
    // 0. The result is then 0 with WNOHANG, and otherwise -ERESTARTSYS, which tells do_wait to
    // sleep.
    wo->notask_error = -ECHILD;
    // An id that no task carries is answered without taking the lock.
    if (wo->type < PIDKIND_MAX && (!wo->pid || !pid_has_task(wo->pid, pid_type(wo->type))))
        goto notask;
    read_lock(&tasklist_lock);
    if (wo->type == PIDKIND_PID) {
        int retval = do_wait_pid(wo);
        if (retval)
            return retval;
    } else {
        task_struct *tsk = current;
        for (;;) {
            int retval = do_wait_thread(wo, tsk);
            if (retval)
                return retval;
            retval = ptrace_do_wait(wo, tsk);
            if (retval)
                return retval;
            if (wo->flags & WAIT_THIS_THREAD)
                break;
            // Each thread keeps its own lists of children and tracees, so the walk goes once round
            // the group until it is back at current.
            tsk = next_thread(tsk);
            if (tsk == current)
                break;
        }
    }
    read_unlock(&tasklist_lock);
notask:
    if (wo->notask_error)
        return wo->notask_error;
    if (wo->flags & WNOHANG)
        return 0;
    return -ERESTARTSYS;
}

bool pid_child_should_wake(wait_opts *wo, task_struct *p)
{
    if (!eligible_pid(wo, p))
        return false;
    // private_ holds the waiting task, set in do_wait; current would be the task doing the waking.
    if ((wo->flags & WAIT_THIS_THREAD) && wo->child_wait.private_ != p->parent)
        return false;
    return true;
}

// The wake-up of a waiter: only for a child the request covers.
static int child_wait_callback(wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
    wait_opts *wo = container_of(wait, wait_opts, child_wait);
    if (!pid_child_should_wake(wo, static_cast<task_struct *>(key)))
        return 0;
    return default_wake_function(wait, mode, sync, key);
}

long do_wait(wait_opts *wo)
{
    init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
    wo->child_wait.private_ = current;
    add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    long retval;
    for (;;) {
        // Set before the scan. A child that ends between the scan and schedule() makes this task
        // runnable again, so its wake-up is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        retval = __do_wait(wo);
        if (retval != -ERESTARTSYS)
            break;
        // With a signal pending, -ERESTARTSYS goes back to the caller in place of another sleep.
        if (signal_pending(current))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    return retval;
}

// On success wo->pid may hold a reference that the caller must drop with put_pid. It is null for
// WAITID_ALL, and for an id that was not found, which __do_wait turns into -ECHILD.
long kernel_waitid_prepare(wait_opts *wo, int which, int upid, waitid_info *infop, u32 options, rusage *ru)
{
    if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | WAIT_CHILD_SELECTION))
        return -EINVAL;
    // At least one kind of event must be asked for; there is no default as in kernel_wait4.
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
        return -EINVAL;
    int type;
    pid *p = nullptr;
    switch (which) {
    case WAITID_ALL:
        type = PIDKIND_MAX;
        break;
    case WAITID_PID:
        type = PIDKIND_PID;
        if (upid <= 0)
            return -EINVAL;
        p = find_get_pid(upid);
        break;
    case WAITID_PGID:
        type = PIDKIND_PGID;
        if (upid < 0)
            return -EINVAL;
        // An id of 0 means the caller's own process group.
        p = upid ? find_get_pid(upid) : get_task_pid(current, PIDKIND_PGID);
        break;
    case WAITID_PIDFD: {
        type = PIDKIND_PID;
        if (upid < 0)
            return -EINVAL;
        unsigned int f_flags;
        p = pidfd_get_pid(unsigned(upid), &f_flags);
        if (IS_ERR(p))
            return int(PTR_ERR(p));
        // A pidfd opened non-blocking acts as if WNOHANG had been given.
        if (f_flags & O_NONBLOCK)
            options |= WNOHANG;
        break;
    }
    default:
        return -EINVAL;
    }
    wo->type = type;
    wo->pid = p;
    wo->flags = options;
    wo->wo_info = infop;
    wo->wo_rusage = ru;
    wo->wo_stat = 0;
    return 0;
}

long kernel_waitid(int which, int upid, waitid_info *infop, u32 options, rusage *ru)
{
    wait_opts wo = {};
    long ret = kernel_waitid_prepare(&wo, which, upid, infop, options, ru);
    if (ret)
        return ret;
    ret = do_wait(&wo);
    put_pid(wo.pid);
    return ret;
}

long kernel_wait4(int upid, int *stat_addr, u32 options, rusage *ru)
{
    // WEXITED is not accepted from the caller, because exits are always waited for and the flag is
    // added below.
    if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | WAIT_CHILD_SELECTION))
        return -EINVAL;
    // The negation of this pid does not exist.
    if (upid == -2147483647 - 1)
        return -ESRCH;
    wait_opts wo = {};
    int type;
    pid *p = nullptr;
    // -1 means any child, -5 any child in process group 5, 0 the caller's own group, and 5 the
    // process with that id.
    if (upid == -1) {
        type = PIDKIND_MAX;
    } else if (upid < 0) {
        type = PIDKIND_PGID;
        p = find_get_pid(-upid);
    } else if (upid == 0) {
        type = PIDKIND_PGID;
        p = get_task_pid(current, PIDKIND_PGID);
    } else {
        type = PIDKIND_PID;
        p = find_get_pid(upid);
    }
    wo.type = type;
    wo.pid = p;
    wo.flags = options | WEXITED;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);
    put_pid(p);
    // The child has been reaped by now, so when this copy fails its status is lost to the caller.
    if (ret > 0 && stat_addr && copy_to_user(stat_addr, &wo.wo_stat, sizeof(int)))
        ret = -EFAULT;
    return ret;
}

long kernel_wait(int pid, int *stat)
{
    wait_opts wo = {};
    wo.type = PIDKIND_PID;
    wo.pid = find_get_pid(pid);
    wo.flags = WEXITED;
    long ret = do_wait(&wo);
    put_pid(wo.pid);
    // *stat is written only for a nonzero status, so the caller must set it to 0 beforehand to
    // recognise a clean exit.
    if (ret > 0 && wo.wo_stat)
        *stat = wo.wo_stat;
    return ret;
}

long sys_wait4(int upid, int *stat_addr, u32 options, rusage *ru)
{
    // Filled in kernel memory and copied afterwards, because wait_rusage runs under a spinlock,
    // where touching user memory could sleep.
    rusage r;
    long err = kernel_wait4(upid, stat_addr, options, ru ? &r : nullptr);
    if (err > 0 && ru && copy_to_user(ru, &r, sizeof(r)))
        return -EFAULT;
    return err;
}

long sys_waitpid(int pid, int *stat_addr, u32 options) { return kernel_wait4(pid, stat_addr, options, nullptr); }

long sys_waitid(int which, int upid, void *infop, u32 options, rusage *ru)
{
    rusage r;
    waitid_info info = {};
    long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
    int signo = 0;
    // A found child turns into return value 0 and signal number SIGCHLD; its pid travels in the
    // structure. With WNOHANG and nothing to report the result is also 0, but the signal number
    // stays 0.
    if (err > 0) {
        signo = SIGCHLD;
        err = 0;
        if (ru && copy_to_user(ru, &r, sizeof(r)))
            return -EFAULT;
    }
    if (!infop)
        return err;
    // The user's siginfo: number, errno, code, pid, uid, status, then zeros to 128 bytes.
    u32 words[32] = {};
    // words[1], the errno, is never set and stays 0. The words are copied out after a failed wait
    // too.
    words[0] = u32(signo);
    words[2] = u32(info.cause);
    words[3] = u32(info.pid);
    words[4] = info.uid;
    words[5] = u32(info.status);
    if (copy_to_user(infop, words, sizeof(words)))
        return -EFAULT;
    return err;
}

// The register forms take their arguments from gpr[3] upwards and pass them on unchecked to the
// plain forms above.
long sys_exit(const pt_regs *r) { return sys_exit(int(r->gpr[3])); }
long sys_exit_group(const pt_regs *r) { return sys_exit_group(int(r->gpr[3])); }
long sys_wait4(const pt_regs *r)
{
    return sys_wait4(int(r->gpr[3]), reinterpret_cast<int *>(r->gpr[4]), u32(r->gpr[5]), reinterpret_cast<rusage *>(r->gpr[6]));
}
long sys_waitpid(const pt_regs *r)
{
    return sys_waitpid(int(r->gpr[3]), reinterpret_cast<int *>(r->gpr[4]), u32(r->gpr[5]));
}
long sys_waitid(const pt_regs *r)
{
    return sys_waitid(int(r->gpr[3]), int(r->gpr[4]), reinterpret_cast<void *>(r->gpr[5]), u32(r->gpr[6]),
                      reinterpret_cast<rusage *>(r->gpr[7]));
}

} // namespace vorel
