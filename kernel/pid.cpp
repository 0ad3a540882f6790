// Pid records (see pid.h): allocation in a namespace and its ancestors, the task links by
// kind, lookups and numbers per namespace, and the "pid_max" and "cad_pid" settings.
//
// The allocators and pid_allocated are guarded by the pid-map lock (interrupts off), which a
// sleeping preload precedes so that the allocations inside it need not sleep.  A number is
// reserved with an empty entry first and names its record only once every level has one, so
// a lookup never finds a half-made pid.
#include <vorel/init.h>
#include <uapi/vorel/pidfd.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/ptrace.h>
#include <vorel/fs.h>
#include <vorel/file.h>
#include <vorel/fdtable.h>
#include <asm/ptrace.h>
#include <vorel/capability.h>
#include <vorel/cpumask.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/kernel.h>
#include <vorel/pid.h>
#include <vorel/pid_task_inline.h>
#include <vorel/pid_namespace.h>
#include <vorel/pidfs.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>

namespace vorel {

// Carries a pid record from its numbers to its release. alloc_pid reserves and publishes the
// numbers, attach_pid links tasks to the record, and detach_pid or change_pid unlink them, leaving
// a record without tasks in the caller's array for free_pids. free_pid then withdraws the numbers
// and leaves the last step to an RCU callback, so that lookups can take a reference inside an RCU
// read section. The pidfd calls build on those lookups, and the end of the file registers pid_max
// per namespace and cad_pid as sysctls.
constexpr int PIDS_PER_CPU_DEFAULT = 1024;
constexpr int PIDS_PER_CPU_MIN = 8;

// pid_allocated keeps a flag and a count in one word: PIDNS_ACCEPTING alone means open with no
// pids yet, and once disable_pid_allocation clears the flag the plain count is left.
constinit pid_namespace init_pid_ns = {
    .idr = IDR_INIT(init_pid_ns.idr),
    .rcu = {},
    .pid_allocated = PIDNS_ACCEPTING,
    .child_reaper = nullptr,
    .pid_cachep = nullptr,
    .level = 0,
    .pid_max = PID_MAX_DEFAULT,
    .parent = nullptr,
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .reboot = 0,
    .ns = NS_COMMON_INIT(NS_TYPE_PID, PID_NS_INIT_ID, PID_NS_INIT_INO, nullptr),
    .work = {},
};

// Its number 0 cannot be looked up: find_pid_ns refuses nr <= 0, and alloc_pid hands out numbers
// from 1.
constinit pid init_struct_pid = {
    .count = REFCOUNT_INIT(1),
    .level = 0,
    .ino = 0,
    .pidfs_hash = {},
    .stashed = nullptr,
    .attr = nullptr,
    .tasks = {},
    .inodes = {},
    .wait_pidfd = __WAIT_QUEUE_HEAD_INITIALIZER(init_struct_pid.wait_pidfd),
    .rcu = {},
    .numbers = {{.nr = 0, .ns = &init_pid_ns}},
};

// The Ctrl-Alt-Del process (reboot.h).
constinit pid *cad_pid = nullptr;

// One above RESERVED_PIDS, so that the range alloc_pid searches after a wrap, from RESERVED_PIDS
// up to but not including pid_max, still holds a number at the lowest setting.
constinit int pid_max_min = RESERVED_PIDS + 1;
constinit int pid_max_max = PID_MAX_LIMIT;

static DEFINE_SPINLOCK(pidmap_lock);

void pid_idr_init()
{
    // Both limits grow with the machine: 64 possible CPUs raise pid_max to at least 64 * 1024 =
    // 65536 (capped by pid_max_max) and the lowest value the sysctl accepts to at least 64 * 8 =
    // 512.
    int cpus = int(num_possible_cpus());
    init_pid_ns.pid_max = min(pid_max_max, max(init_pid_ns.pid_max, PIDS_PER_CPU_DEFAULT * cpus));
    pid_max_min = max(pid_max_min, PIDS_PER_CPU_MIN * cpus);
    pr_info("pid_max: default: %u minimum: %u\n", init_pid_ns.pid_max, pid_max_min);
    idr_init(&init_pid_ns.idr);
    // The boot task reaps for the initial namespace until its init takes over.
    init_pid_ns.child_reaper = current;
    // sizeof(pid) has room for the single number of level 0; create_pid_cachep adds one upid per
    // deeper level.
    init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(pid), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
}

// ---- allocation and release ------------------------------------------------------------------

void put_pid(pid *p)
{
    // Null is accepted, which proc_do_cad_pid relies on when it replaces a cad_pid that was never
    // set.
    if (!p)
        return;
    if (refcount_dec_and_test(&p->count)) {
        // The record holds a reference on its innermost namespace, taken in alloc_pid. It is
        // dropped last, because the cache pointer is read from that namespace and the put may
        // start its destruction.
        pid_namespace *ns = p->numbers[p->level].ns;
        pidfs_free_pid(p);
        kmem_cache_free(ns->pid_cachep, p);
        put_pid_ns(ns);
    }
}

// Drops the reference alloc_pid set up, one grace period after the numbers were withdrawn. A
// reader that found the pid under rcu_read_lock therefore still sees a nonzero count and may take
// its own reference.
static void delayed_put_pid(rcu_head *rhp) { put_pid(container_of(rhp, pid, rcu)); }

void free_pid(pid *p)
{
    // Pairs with the __ns_ref_active_get at the end of alloc_pid.
    __ns_ref_active_put(&p->numbers[p->level].ns->ns);
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    for (unsigned i = 0; i <= p->level; i++) {
        upid *u = &p->numbers[i];
        pid_namespace *ns = u->ns;
        // While the namespace accepts pids the flag bit is part of the value, so 2 or 1 can match
        // only after disable_pid_allocation. Both are tested because zap_pid_ns_processes waits
        // for 1 if the init's thread is the group leader and for 2 if it is not.
        unsigned left = --ns->pid_allocated;
        if (left == 2 || left == 1) {
            // Namespace teardown waits in the reaper for the count to fall.
            if (ns->child_reaper)
                wake_up_process(ns->child_reaper);
        } else if (left == PIDNS_ACCEPTING) {
            // The last pid gone: only the boot task, the initial namespace's reaper while it
            // has no init, may still be the reaper.
            WARN_ON(ns->child_reaper && ns->child_reaper != idle_task(0));
        }
        idr_remove(&ns->idr, unsigned(u->nr));
    }
    spin_unlock_irqrestore(&pidmap_lock, flags);
    // Done after pidmap_lock is released; the record itself stays valid until the callback queued
    // below has run.
    pidfs_remove_pid(p);
    call_rcu(&p->rcu, delayed_put_pid);
}

// Second half of unlinking: __change_pid fills the slots with pids that lost their last task, and
// this frees them. Empty slots are skipped, so the array must start out zeroed.
void free_pids(pid *pids[PIDKIND_MAX])
{
    for (int type = PIDKIND_MAX; --type >= 0;)
        if (pids[type])
            free_pid(pids[type]);
}

// Whether the caller may choose pids in the namespace owned by ns.
static bool checkpoint_restore_ns_capable(user_namespace *ns)
{
    return ns_capable(ns, CAP_SYS_ADMIN) || ns_capable(ns, CAP_CHECKPOINT_RESTORE);
}

pid *alloc_pid(pid_namespace *ns, const int *set_tid, size_t set_tid_size)
{
    // A namespace at level 2 gives a pid three numbers, so at most three ids can be requested.
    if (set_tid_size > ns->level + 1)
        return static_cast<pid *>(ERR_PTR(-EINVAL));
    auto *p = static_cast<pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
    if (!p)
        return static_cast<pid *>(ERR_PTR(-ENOMEM));
    // Keeps the namespace alive for as long as the record exists; put_pid returns it, or out_free
    // if the allocation fails.
    get_pid_ns(ns);
    p->level = ns->level;
    // This one reference stands for the published numbers and is dropped by delayed_put_pid.
    refcount_set(&p->count, 1);
    for (hlist_head &h : p->tasks)
        INIT_HLIST_HEAD(&h);
    INIT_HLIST_HEAD(&p->inodes);
    init_waitqueue_head(&p->wait_pidfd);
    pidfs_prepare_pid(p);

    // The requested ids (innermost first) against each level's limit and the caller's right
    // to choose them there.
    int pid_max[MAX_PID_NS_LEVEL + 1];
    int retval = 0;
    pid_namespace *tmp = ns;
    for (int i = int(ns->level); i >= 0; i--, tmp = tmp->parent) {
        // Read once and kept, so that the check of a requested id and the later search under the
        // lock use the same limit even if the sysctl changes in between.
        pid_max[i] = READ_ONCE(tmp->pid_max);
        // Turns a level into an index counted from the innermost. With ns->level 2 and two
        // requested ids, level 2 takes set_tid[0], level 1 takes set_tid[1], and level 0 gets
        // index 2, past the end, so its number is chosen by the allocator.
        size_t idx = size_t(int(ns->level) - i);
        if (idx < set_tid_size) {
            int tid = set_tid[idx];
            if (tid < 1 || tid >= pid_max[i]) {
                retval = -EINVAL;
                goto out_free;
            }
            // Checked against the owner of the level at hand: a right in the inner namespace does
            // not let the caller choose numbers in its ancestors.
            if (!checkpoint_restore_ns_capable(tmp->user_ns)) {
                retval = -EPERM;
                goto out_free;
            }
        }
    }

    {
        // Levels from `done` to ns->level hold a reserved number.
        int done = int(ns->level) + 1;
        // The preload may sleep and so comes before the spinlock; the GFP_ATOMIC allocations below
        // draw on it.
        idr_preload(GFP_KERNEL);
        spin_lock_irq(&pidmap_lock);
        // An earlier attempt that failed may have moved the cursor past 1. Without the reset the
        // next try would get 2 and be refused by the pid 1 rule below.
        if (ns->pid_allocated == PIDNS_ACCEPTING)
            ns->idr.next_id = 0; // nothing handed out yet: start from the bottom
        tmp = ns;
        for (int i = int(ns->level); i >= 0; i--, tmp = tmp->parent) {
            size_t idx = size_t(int(ns->level) - i);
            int nr;
            // One retry after -ENOMEM, with the lock dropped to preload again. Numbers already
            // reserved at inner levels stay reserved meanwhile, and lookups see nothing there
            // because the entries are null.
            for (bool retried = false;; retried = true) {
                if (idx < set_tid_size) {
                    // The range [tid, tid + 1) holds just the requested number, so "no space"
                    // means that it is taken and becomes -EEXIST.
                    nr = idr_alloc(&tmp->idr, nullptr, set_tid[idx], set_tid[idx] + 1, GFP_ATOMIC);
                    if (nr == -ENOSPC)
                        nr = -EEXIST;
                } else {
                    // Once the cursor has passed RESERVED_PIDS, a wrapped search restarts there
                    // instead of at 1, which leaves the low numbers to early processes.
                    int pid_min = int(tmp->idr.next_id) > RESERVED_PIDS ? RESERVED_PIDS : 1;
                    nr = idr_alloc_cyclic(&tmp->idr, nullptr, pid_min, pid_max[i], GFP_ATOMIC);
                    if (nr == -ENOSPC)
                        nr = -EAGAIN;
                }
                if (nr != -ENOMEM || retried)
                    break;
                spin_unlock_irq(&pidmap_lock);
                idr_preload_end();
                idr_preload(GFP_KERNEL);
                spin_lock_irq(&pidmap_lock);
            }
            if (nr < 0) {
                retval = nr;
                goto out_unlock;
            }
            p->numbers[i].nr = nr;
            p->numbers[i].ns = tmp;
            // Set before the pid 1 check, so that a number refused there is also released at
            // out_unlock. When the allocation itself fails, done still names the level below which
            // nothing is held.
            done = i;
            // The first process of a namespace must be its pid 1.
            if (!tmp->child_reaper && nr != 1) {
                retval = -EINVAL;
                goto out_unlock;
            }
        }
        // Tested under the lock that disable_pid_allocation takes, and after any retry that
        // dropped it. Once the flag is cleared no new pid can join, which the teardown in
        // zap_pid_ns_processes depends on.
        if (!(ns->pid_allocated & PIDNS_ACCEPTING)) {
            retval = -ENOMEM;
            goto out_unlock;
        }
        // Cannot fail halfway: every level has its entry, so the null placeholders are just
        // replaced. The counts rise here and not at reservation, which is why out_unlock removes
        // numbers without touching pid_allocated.
        for (int i = int(ns->level); i >= 0; i--) {
            upid *u = &p->numbers[i];
            idr_replace(&u->ns->idr, p, unsigned(u->nr));
            u->ns->pid_allocated++;
        }
        spin_unlock_irq(&pidmap_lock);
        idr_preload_end();
        // The pid keeps its innermost namespace active while it is in use.
        __ns_ref_active_get(&ns->ns);

        // The numbers are already public, so a failure has to go through free_pid, with its count
        // updates and RCU delay, and not through the direct free at out_free.
        if (pidfs_add_pid(p)) {
            free_pid(p);
            return static_cast<pid *>(ERR_PTR(-ENOMEM));
        }
        return p;

    out_unlock:
        for (int i = done; i <= int(ns->level); i++)
            idr_remove(&p->numbers[i].ns->idr, unsigned(p->numbers[i].nr));
        spin_unlock_irq(&pidmap_lock);
        idr_preload_end();
    }
out_free:
    put_pid_ns(ns);
    kmem_cache_free(ns->pid_cachep, p);
    return static_cast<pid *>(ERR_PTR(retval));
}

void disable_pid_allocation(pid_namespace *ns)
{
    // Under the lock an allocation either has been counted before the flag falls or sees it
    // cleared and fails.
    spin_lock_irq(&pidmap_lock);
    ns->pid_allocated &= ~PIDNS_ACCEPTING;
    spin_unlock_irq(&pidmap_lock);
}

// ---- task links ------------------------------------------------------------------------------

pid **task_pid_ptr(task_struct *task, pid_type type)
{
    // A thread's own pid hangs on the task, while the other kinds are kept in the signal
    // structure. Asking for one of those after the task has lost its signal is a bug.
    if (type == PIDKIND_PID)
        return &task->thread_pid;
    BUG_ON(!task->signal);
    return &task->signal->pids[type];
}

void attach_pid(task_struct *task, pid_type type)
{
    // Links to the pid the task already points at, so that pointer must be set first; change_pid
    // does this through __change_pid.
    pid *p = *task_pid_ptr(task, type);
    hlist_add_head_rcu(&task->pid_links[type], &p->tasks[type]);
}

static void __change_pid(pid *pids[PIDKIND_MAX], task_struct *task, pid_type type, pid *new_pid)
{
    pid **pid_ptr = task_pid_ptr(task, type);
    pid *p = *pid_ptr;
    hlist_del_rcu(&task->pid_links[type]);
    *pid_ptr = new_pid;
    // The pid may go only when no task uses it in any role. If a process group's leader has exited
    // but members remain, the number stays taken and cannot be given to an unrelated process.
    for (int tmp = PIDKIND_MAX; --tmp >= 0;)
        if (pid_has_task(p, pid_type(tmp)))
            return;
    // An occupied slot would mean overwriting a pid still waiting for free_pids, which would then
    // never be freed.
    BUG_ON(pids[type]);
    pids[type] = p;
}

void detach_pid(pid *pids[PIDKIND_MAX], task_struct *task, pid_type type) { __change_pid(pids, task, type, nullptr); }

void change_pid(pid *pids[PIDKIND_MAX], task_struct *task, pid_type type, pid *new_pid)
{
    __change_pid(pids, task, type, new_pid);
    attach_pid(task, type);
}

void exchange_tids(task_struct *left, task_struct *right)
{
    pid *pid1 = left->thread_pid, *pid2 = right->thread_pid;
    // Swaps the two threads' identities without unlinking either: with left on 101 and right on
    // 100, left ends up on 100. Both lists must be non-empty, since the nodes are dereferenced
    // below.
    hlist_head *head1 = &pid1->tasks[PIDKIND_PID], *head2 = &pid2->tasks[PIDKIND_PID];
    // Each list holds exactly its one thread: swap the heads' first nodes.
    hlist_node *node1 = head1->first, *node2 = head2->first;
    rcu_assign_pointer(head1->first, node2);
    rcu_assign_pointer(head2->first, node1);
    // The nodes' back links must follow the heads they now hang from, or a later hlist_del_rcu
    // would edit the wrong list.
    WRITE_ONCE(node2->prev_link, &head1->first);
    WRITE_ONCE(node1->prev_link, &head2->first);
    WRITE_ONCE(left->thread_pid, pid2);
    WRITE_ONCE(right->thread_pid, pid1);
    // task->pid caches the number from pid_nr and must change along with thread_pid.
    WRITE_ONCE(left->pid, pid_nr(pid2));
    WRITE_ONCE(right->pid, pid_nr(pid1));
}

void transfer_pid(task_struct *old, task_struct *new_task, pid_type type)
{
    // Thread ids move through exchange_tids, which also updates the task's pointer and cached
    // number. Here just the list node is replaced in place, so RCU readers find either the old or
    // the new task.
    BUG_ON(type == PIDKIND_PID);
    hlist_replace_rcu(&old->pid_links[type], &new_task->pid_links[type]);
}

task_struct *pid_task(pid *p, pid_type type) { return pid_task_inline(p, type); }

task_struct *get_pid_task(pid *p, pid_type type)
{
    // The read section covers the gap between finding the task and taking the reference. The
    // caller has to release a non-null result with put_task_struct.
    rcu_read_lock();
    task_struct *t = pid_task(p, type);
    if (t)
        get_task_struct(t);
    rcu_read_unlock();
    return t;
}

pid *get_task_pid(task_struct *task, pid_type type)
{
    rcu_read_lock();
    pid *p = get_pid(rcu_dereference(*task_pid_ptr(task, type)));
    rcu_read_unlock();
    return p;
}

// ---- lookups ---------------------------------------------------------------------------------

pid *find_pid_ns(int nr, pid_namespace *ns)
{
    // Null also comes back for a number that alloc_pid has reserved but not yet published. The
    // result carries no reference, so the caller needs an RCU read section or another hold on the
    // pid.
    if (!ns || nr <= 0)
        return nullptr;
    return static_cast<pid *>(idr_find(&ns->idr, unsigned(nr)));
}

pid *find_vpid(int nr) { return find_vpid_inline(nr); }

pid *find_get_pid(int nr)
{
    rcu_read_lock();
    pid *p = get_pid(find_vpid(nr));
    rcu_read_unlock();
    return p;
}

// With pids 3 and 9 in use, nr 5 yields pid 9. nr is a local copy, so the caller must read the
// number found from the pid itself.
pid *find_ge_pid(int nr, pid_namespace *ns) { return static_cast<pid *>(idr_get_next(&ns->idr, &nr)); }

task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns) { return pid_task(find_pid_ns(nr, ns), PIDKIND_PID); }

task_struct *find_task_by_vpid(int nr) { return find_task_by_pid_ns(nr, task_active_pid_ns(current)); }

task_struct *find_get_task_by_vpid(int nr)
{
    rcu_read_lock();
    task_struct *t = find_task_by_vpid(nr);
    if (t)
        get_task_struct(t);
    rcu_read_unlock();
    return t;
}

pid *pidfd_get_pid(unsigned int fd, unsigned int *flags)
{
    ::vorel::fd f = fdget(fd);
    if (fd_empty(f))
        return ERR_PTR<pid>(-EBADF);
    pid *p = pidfd_pid(fd_file(f));
    if (!IS_ERR(p)) {
        // The reference is taken before fdput, because after that the file may no longer keep the
        // pid alive. flags is written on success only.
        get_pid(p);
        *flags = fd_file(f)->f_flags;
    }
    fdput(f);
    return p;
}

task_struct *pidfd_get_task(int pidfd, unsigned int *flags)
{
    task_struct *t;
    *flags = 0;
    // The two self values are compared before the sign test, so they are not mistaken for bad
    // descriptors. Every successful path returns a task with a reference held.
    if (pidfd == PIDFD_SELF_THREAD) {
        t = current;
        get_task_struct(t);
        return t;
    }
    if (pidfd == PIDFD_SELF_THREAD_GROUP) {
        t = get_pid_task(current->signal->pids[PIDKIND_TGID], PIDKIND_TGID);
        return t ? t : static_cast<task_struct *>(ERR_PTR(-ESRCH));
    }
    if (pidfd < 0)
        return static_cast<task_struct *>(ERR_PTR(-EBADF));
    pid *p = pidfd_get_pid(unsigned(pidfd), flags);
    if (IS_ERR(p))
        return static_cast<task_struct *>(ERR_CAST<void>(p));
    // Looks for a thread group leader, so a pidfd that names a non-leader thread ends in -ESRCH.
    t = get_pid_task(p, PIDKIND_TGID);
    put_pid(p);
    return t ? t : static_cast<task_struct *>(ERR_PTR(-ESRCH));
}

int pidfd_prepare(pid *p, unsigned int flags, struct file **ret_file)
{
    if (!(flags & PIDFD_STALE)) {
        // The pid must still name a task, and a process unless a thread pidfd is asked for.
        rcu_read_lock();
        // Both answers are taken in one read section. The id of a non-leader thread gives alive
        // without leader, hence -ENOENT unless PIDFD_THREAD is set; an id with no task left gives
        // -ESRCH.
        bool alive = pid_has_task(p, PIDKIND_PID);
        bool leader = pid_has_task(p, PIDKIND_TGID);
        rcu_read_unlock();
        if (!alive)
            return -ESRCH;
        if (!(flags & PIDFD_THREAD) && !leader)
            return -ENOENT;
    }
    // The descriptor is only reserved. On success the caller must install *ret_file with
    // fd_install, or give back both; on failure nothing is left held.
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        return fd;
    struct file *f = pidfs_alloc_file(p, flags | O_RDWR);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    *ret_file = f;
    return fd;
}

static long sys_pidfd_open(int upid, unsigned int flags)
{
    // Flags such as PIDFD_STALE are refused here, so user space cannot skip the liveness checks in
    // pidfd_prepare.
    if (flags & ~(PIDFD_NONBLOCK | PIDFD_THREAD))
        return -EINVAL;
    if (upid <= 0)
        return -EINVAL;
    pid *p = find_get_pid(upid);
    if (!p)
        return -ESRCH;
    struct file *f;
    int fd = pidfd_prepare(p, flags, &f);
    if (fd >= 0)
        fd_install(unsigned(fd), f);
    put_pid(p);
    return fd;
}

// r3 pid, r4 flags.
long sys_pidfd_open(const pt_regs *regs) { return sys_pidfd_open(int(regs->gpr[3]), unsigned(regs->gpr[4])); }

static struct file *__pidfd_fget(task_struct *task, int fd)
{
    // Held across the access check and the file lookup, so that an exec cannot change the target's
    // credentials between the two.
    int ret = down_read_killable(&task->signal->exec_update_lock);
    if (ret)
        return ERR_PTR<struct file>(ret);
    struct file *f;
    if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS))
        f = ERR_PTR<struct file>(-EPERM);
    else if (task->flags & PF_EXITING)
        f = nullptr;
    else
        f = fd < 0 ? nullptr : fget_task(task, unsigned(fd));
    up_read(&task->signal->exec_update_lock);
    if (!f) {
        // The target may have started exiting meanwhile.
        f = ERR_PTR<struct file>((task->flags & PF_EXITING) ? -ESRCH : -EBADF);
    }
    return f;
}

static long sys_pidfd_getfd(int pidfd, int fd, unsigned int flags)
{
    if (flags)
        return -EINVAL;
    if (pidfd < 0)
        return -EBADF;
    unsigned int fflags;
    pid *p = pidfd_get_pid(unsigned(pidfd), &fflags);
    if (IS_ERR(p))
        return PTR_ERR(p);
    // Looked up by thread id, so a pidfd naming a single thread works here, unlike in
    // pidfd_get_task.
    task_struct *task = get_pid_task(p, PIDKIND_PID);
    put_pid(p);
    if (!task)
        return -ESRCH;
    struct file *f = __pidfd_fget(task, fd);
    put_task_struct(task);
    if (IS_ERR(f))
        return PTR_ERR(f);
    int ret = receive_fd(f, nullptr, O_CLOEXEC);
    // Drops the reference from __pidfd_fget whether or not receive_fd succeeded; a new descriptor
    // holds its own.
    fput(f);
    return ret;
}

// r3 pidfd, r4 target descriptor, r5 flags.
long sys_pidfd_getfd(const pt_regs *regs)
{
    return sys_pidfd_getfd(int(regs->gpr[3]), int(regs->gpr[4]), unsigned(regs->gpr[5]));
}

// ---- numbers ---------------------------------------------------------------------------------

pid_namespace *task_active_pid_ns(task_struct *task) { return task_active_pid_ns_inline(task); }

int pid_vnr(pid *p) { return pid_nr_ns(p, task_active_pid_ns(current)); }

int __task_pid_nr_ns(task_struct *task, pid_type type, pid_namespace *ns)
{
    // Keeps the task's pid from being freed while its number is read.
    rcu_read_lock();
    if (!ns)
        ns = task_active_pid_ns(current);
    int nr = pid_nr_ns(task_pid_of_kind(task, type), ns);
    rcu_read_unlock();
    return nr;
}

// ---- sysctls ---------------------------------------------------------------------------------

const ctl_table pid_ns_ctl_table[] = {
    {.procname = "pid_max", .data = &init_pid_ns.pid_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &pid_max_min, .extra2 = &pid_max_max},
};
const unsigned int pid_ns_ctl_table_size = sizeof(pid_ns_ctl_table) / sizeof(pid_ns_ctl_table[0]);

// Each pid namespace's "kernel/pid_max" lives in a set of its own, seen by the tasks whose
// active namespace it is.
static sysctl_set *pid_table_root_lookup(sysctl_root *root);
static void pid_table_root_set_ownership(ctl_table_header *head, kuid_t *uid, kgid_t *gid);
static int pid_table_root_permissions(ctl_table_header *head, const ctl_table *table);

static constinit sysctl_root pid_table_root = {
    .default_set = {},
    .lookup = pid_table_root_lookup,
    .set_ownership = pid_table_root_set_ownership,
    .permissions = pid_table_root_permissions,
};

static sysctl_set *pid_table_root_lookup(sysctl_root *) { return &task_active_pid_ns(current)->set; }

static int set_is_seen(sysctl_set *set) { return &task_active_pid_ns(current)->set == set; }

static void pid_table_root_set_ownership(ctl_table_header *head, kuid_t *uid, kgid_t *gid)
{
    // Entries appear owned by root of the namespace's user namespace; if id 0 has no mapping
    // there, global root stands in.
    pid_namespace *ns = container_of(head->set, pid_namespace, set);
    kuid_t ns_root_uid = make_kuid(ns->user_ns, 0);
    kgid_t ns_root_gid = make_kgid(ns->user_ns, 0);
    *uid = uid_valid(ns_root_uid) ? ns_root_uid : GLOBAL_ROOT_UID;
    *gid = gid_valid(ns_root_gid) ? ns_root_gid : GLOBAL_ROOT_GID;
}

static int pid_table_root_permissions(ctl_table_header *head, const ctl_table *table)
{
    pid_namespace *ns = container_of(head->set, pid_namespace, set);
    int mode = table->mode;
    if (ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN) || current_euid() == make_kuid(ns->user_ns, 0))
        mode = (mode & 0700) >> 6;
    else if (in_egroup_p(make_kgid(ns->user_ns, 0)))
        mode = (mode & 0070) >> 3;
    else
        mode = mode & 0004;
    // The chosen class is copied into all three positions, so the generic check gives the same
    // answer whichever one it consults. Mode 0644 becomes 0666 for the namespace's admin or root
    // and 0444 for everyone else.
    return mode << 6 | mode << 3 | mode;
}

int register_pidns_sysctls(pid_namespace *ns)
{
    setup_sysctl_set(&ns->set, &pid_table_root, set_is_seen);
    // Each namespace needs its own copy, because the template's data pointer refers to init_pid_ns
    // and a write would otherwise change the initial limit.
    auto *tbl = static_cast<ctl_table *>(kmemdup(pid_ns_ctl_table, sizeof(pid_ns_ctl_table), GFP_KERNEL));
    if (!tbl)
        return -ENOMEM;
    tbl->data = &ns->pid_max;
    // Raises a smaller value to 1024. create_pid_namespace passes PID_MAX_LIMIT, which stays as it
    // is while pid_max_max has its initial value.
    ns->pid_max = min(pid_max_max, max(ns->pid_max, 1024));
    ns->sysctls = __register_sysctl_table(&ns->set, "kernel", tbl, ARRAY_SIZE(pid_ns_ctl_table));
    if (!ns->sysctls) {
        kfree(tbl);
        retire_sysctl_set(&ns->set);
        return -ENOMEM;
    }
    return 0;
}

void unregister_pidns_sysctls(pid_namespace *ns) { unregister_sysctl_set_copy(&ns->set, &ns->sysctls); }

int proc_do_cad_pid(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // The number is shown and parsed in the caller's active namespace, through a local copy of the
    // table, so proc_dointvec never touches the cad_pid pointer itself.
    int tmp = pid_vnr(READ_ONCE(cad_pid));
    ctl_table tmp_table = *table;
    tmp_table.data = &tmp;
    tmp_table.maxlen = sizeof(tmp);
    int r = proc_dointvec(&tmp_table, write, buffer, lenp, ppos);
    if (r || !write)
        return r;
    pid *new_pid = find_get_pid(tmp);
    if (!new_pid)
        return -ESRCH;
    // The reference from find_get_pid passes to cad_pid, and the one held for the previous pid is
    // dropped. An unknown number has already returned -ESRCH, leaving the old setting in place.
    put_pid(xchg(&cad_pid, new_pid));
    return 0;
}

// data stays null because the handler substitutes its own integer.
const ctl_table cad_pid_ctl_table[] = {
    {.procname = "cad_pid", .data = nullptr, .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_do_cad_pid,
     .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};
const unsigned int cad_pid_ctl_table_size = sizeof(cad_pid_ctl_table) / sizeof(cad_pid_ctl_table[0]);

static int pid_sysctl_init()
{
    setup_sysctl_set(&pid_table_root.default_set, &pid_table_root, nullptr);
    register_sysctl_init("kernel", cad_pid_ctl_table);
    // The initial namespace takes the same path as created ones, so its pid_max also sits in a set
    // of its own.
    return register_pidns_sysctls(&init_pid_ns);
}
subsys_initcall(pid_sysctl_init);

} // namespace vorel
