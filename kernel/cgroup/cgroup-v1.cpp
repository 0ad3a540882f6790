// Legacy control-group hierarchies ("cgroup"): without controllers every one is a named tree
// mounted with "none,name=NAME".  Its files: sorted process-number lists kept per reader's pid
// namespace and dropped a second after their last read, the notify-on-release bit and the
// release agent run when a marked group empties; the mount options, remount and mount text;
// rename within a parent; /proc/cgroups, moving a task into all of another's groups, moving
// every task between groups, task-state counts and the legacy boot parameters.
#include "cgroup-internal.h"

#include <vorel/capability.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/sched_signal.h>
#include <vorel/slab.h>
#include <vorel/sort.h>
#include <vorel/string.h>
#include <vorel/thread_info.h>
#include <vorel/umh.h>
#include <vorel/user_namespace.h>

namespace vorel {

// One lock serves the release_agent_path of all hierarchies. The show, write, remount and release
// paths hold it while they copy the string, so none of them sees a half-written path. It is a
// spinlock, so nothing under it may sleep.
constinit spinlock_t release_agent_path_lock = {};
// Bit N stands for the controller with id N; cgroup_no_v1=all sets all 32 bits.
constinit u32 cgroup_no_v1_mask = 0;
// When set, the name= mount option fails with -ENOENT. The boot item "all" does not set it; only
// "named" does.
constinit bool cgroup_no_v1_named = false;
constinit bool cgroup1_proc_enabled = true;
constinit workqueue *cgroup_pidlist_destroy_wq = nullptr;

namespace {

constexpr unsigned long CGROUP_PIDLIST_DESTROY_DELAY = 1000; // jiffies: 1 s
// The comma expression logs the message into the mount context and then yields -EINVAL, so a
// caller can report and return in one statement.
#define cg_invalfc(fc, fmt, ...) (errorfc(fc, fmt, ##__VA_ARGS__), -EINVAL)

} // namespace

// The shift needs an id from 0 to 31.
bool cgroup1_ssid_disabled(int ssid) { return cgroup_no_v1_mask & (1u << ssid); }

// The lists get a queue of their own, so the flush in cgroup1_pidlist_destroy_all waits for list
// destruction and not for unrelated work. Failure to allocate it stops the boot.
int cgroup1_wq_init()
{
    cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", WQ_PERCPU, 1);
    BUG_ON(!cgroup_pidlist_destroy_wq);
    return 0;
}

// ---- process-number lists ----

namespace {

// Frees one list once its delay has run out. It competes with readers for the owner's
// pidlist_mutex: a reader that held the mutex first may have queued the work again in
// cgroup_pidlist_stop, and the pending test under the mutex notices that.
void cgroup_pidlist_destroy_work_fn(work_item *work)
{
    delayed_work *dwork = to_delayed_work(work);
    cgroup_pidlist *l = container_of(dwork, cgroup_pidlist, destroy_dwork);
    cgroup_pidlist *tofree = nullptr;
    mutex_lock(&l->owner->pidlist_mutex);
    // A read re-armed the work meanwhile: the list stays.
    if (!delayed_work_pending(dwork)) {
        list_del(&l->links);
        kvfree(l->list);
        put_pid_ns(l->key.ns);
        tofree = l;
    }
    // The mutex is reached through l->owner, so l itself must outlive the unlock and is freed only
    // after it. When the list stays, tofree is null and kfree does nothing.
    mutex_unlock(&l->owner->pidlist_mutex);
    kfree(tofree);
}

int cmppid(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Comparing instead of subtracting gives -1, 0 or 1 without any chance of integer overflow.
    return x < y ? -1 : x > y;
}

// Drops adjacent duplicates of a sorted array; the new length.
int pidlist_uniq(int *list, int length)
{
    if (length == 0 || length == 1)
        return length;
    // dest is the next slot to fill and never passes src, so the array is compacted in place. For
    // 3 3 5 5 9, slot 1 gets 5 and slot 2 gets 9, and the result is 3.
    int dest = 1;
    for (int src = 1; src < length; src++) {
        while (list[src] == list[src - 1]) {
            src++;
            // The array ended in a run of duplicates, as in 4 7 7: the value is already stored, so
            // the length is 2 and reading on would leave the array.
            if (src == length)
                return dest;
        }
        list[dest++] = list[src];
    }
    return dest;
}

// The caller holds pidlist_mutex. The namespace is taken from the task that is reading now, not
// from the one that opened the file, so a descriptor passed into another pid namespace finds a
// different list.
cgroup_pidlist *cgroup_pidlist_find(cgroup *cgrp, cgroup_filetype type)
{
    pid_namespace *ns = task_active_pid_ns(current);
    for (cgroup_pidlist *l : list_entries(&cgrp->pidlists, &cgroup_pidlist::links))
        if (l->key.type == type && l->key.ns == ns)
            return l;
    return nullptr;
}

// Needs pidlist_mutex, or two readers could each add a list with the same key. A new list is
// zeroed, so it has a null array and length 0 until pidlist_array_load fills it. Returns null when
// memory runs out.
cgroup_pidlist *cgroup_pidlist_find_create(cgroup *cgrp, cgroup_filetype type)
{
    cgroup_pidlist *l = cgroup_pidlist_find(cgrp, type);
    if (l)
        return l;
    l = static_cast<cgroup_pidlist *>(kzalloc(sizeof(cgroup_pidlist), GFP_KERNEL));
    if (!l)
        return nullptr;
    INIT_DELAYED_WORK(&l->destroy_dwork, cgroup_pidlist_destroy_work_fn);
    l->key.type = type;
    // The list holds its own reference to the namespace, which keeps the key valid after the
    // reader exits; cgroup_pidlist_destroy_work_fn drops it.
    l->key.ns = get_pid_ns(task_active_pid_ns(current));
    l->owner = cgrp;
    list_add(&l->links, &cgrp->pidlists);
    return l;
}

// Takes a fresh snapshot of the group's process or thread numbers, sorts it, removes duplicates
// and hangs it on the shared list for this key. Runs under pidlist_mutex. On -ENOMEM an existing
// list keeps its old array and *lp is not written.
int pidlist_array_load(cgroup *cgrp, cgroup_filetype type, cgroup_pidlist **lp)
{
    // The count is only an estimate: the lock is dropped before the allocation, which may sleep,
    // and tasks can come and go before the walk below.
    spin_lock_irq(&css_set_lock);
    int length = __cgroup_task_count(cgrp);
    spin_unlock_irq(&css_set_lock);
    // An empty group still gets room for one number, so the allocation size is never zero.
    int *array = static_cast<int *>(kvmalloc(sizeof(int) * size_t(length > 0 ? length : 1), GFP_KERNEL));
    if (!array)
        return -ENOMEM;
    int n = 0;
    css_task_iter it;
    css_task_iter_start(&cgrp->self, 0, &it);
    while (task_struct *tsk = css_task_iter_next(&it)) {
        // Tasks that joined after the count do not fit; the walk stops here rather than writing
        // past the array.
        if (unlikely(n == length))
            break;
        // For cgroup.procs each thread yields the number of its process, so a process with four
        // threads appears four times until pidlist_uniq runs. For tasks each thread yields its own
        // number.
        int pid = type == CGROUP_FILE_PROCS ? __task_pid_nr_ns(tsk, PIDKIND_TGID, nullptr) : task_pid_vnr(tsk);
        if (pid > 0)
            array[n++] = pid;
    }
    css_task_iter_end(&it);
    // The order matters twice: pidlist_uniq drops only neighbouring duplicates, and
    // cgroup_pidlist_start searches by halving.
    sort(array, size_t(n), sizeof(int), cmppid, nullptr);
    length = pidlist_uniq(array, n);
    cgroup_pidlist *l = cgroup_pidlist_find_create(cgrp, type);
    if (!l) {
        kvfree(array);
        return -ENOMEM;
    }
    // Another open file may share this list, but readers hold pointers into the array only between
    // start and stop, under the mutex held here, so the old array can go. For a new list it is
    // null.
    kvfree(l->list);
    l->list = array;
    l->length = length;
    *lp = l;
    return 0;
}

// Begins or resumes a read. The position is a process number and not an index, so a read can
// resume at the right place even if the list was rebuilt in between. The mutex taken here stays
// held until cgroup_pidlist_stop, also when an error or null is returned.
void *cgroup_pidlist_start(seq_file *s, loff_t *pos)
{
    cgroup_file_ctx *ctx = of_ctx(seq_of(s));
    cgroup *cgrp = seq_css(s)->cgroup;
    auto type = cgroup_filetype(seq_cft(s)->private_);
    mutex_lock(&cgrp->pidlist_mutex);
    // The list of an earlier read may have been destroyed meanwhile.
    if (ctx->procs1.pidlist)
        ctx->procs1.pidlist = cgroup_pidlist_find(cgrp, type);
    // True on the first read of an open file, which therefore loads fresh numbers even if another
    // reader's list exists, and again when the earlier list was destroyed between two reads.
    if (!ctx->procs1.pidlist) {
        int ret = pidlist_array_load(cgrp, type, &ctx->procs1.pidlist);
        if (ret)
            return ERR_PTR<void>(ret);
    }
    cgroup_pidlist *l = ctx->procs1.pidlist;
    int index = 0;
    // Listed numbers are above zero, so position 0 can only mean the start of the file.
    int pid = int(*pos);
    if (pid) {
        // The first element not below the last one shown.
        int end = l->length;
        // With the list 3 8 15 and position 9, mid is 1 and 8 is too small, so index becomes 2;
        // then 15 is too big, end becomes 2 and the read resumes at 15. Position 16 moves index to
        // 3, the length, which means the end.
        while (index < end) {
            int mid = (index + end) / 2;
            if (l->list[mid] == pid) {
                index = mid;
                break;
            }
            if (l->list[mid] < pid)
                index = mid + 1;
            else
                end = mid;
        }
    }
    // Covers an empty list as well as a position beyond the last number.
    if (index >= l->length)
        return nullptr;
    int *iter = l->list + index;
    *pos = *iter;
    return iter;
}

// Pairs with every start, failed ones included; the list is null when loading failed.
void cgroup_pidlist_stop(seq_file *s, void *)
{
    cgroup_file_ctx *ctx = of_ctx(seq_of(s));
    cgroup_pidlist *l = ctx->procs1.pidlist;
    // Each stop pushes the destruction back to a full delay from now. Doing it before the unlock
    // lets the destroying work see the re-armed timer once it gets the mutex.
    if (l)
        mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, CGROUP_PIDLIST_DESTROY_DELAY);
    mutex_unlock(&seq_css(s)->cgroup->pidlist_mutex);
}

void *cgroup_pidlist_next(seq_file *s, void *v, loff_t *pos)
{
    cgroup_pidlist *l = of_ctx(seq_of(s))->procs1.pidlist;
    int *p = static_cast<int *>(v);
    int *end = l->list + l->length;
    p++;
    // Moving the position one past the last number makes a following start find nothing. After 15
    // it becomes 16; left at 15, the next read would show 15 again.
    if (p >= end) {
        (*pos)++;
        return nullptr;
    }
    *pos = *p;
    return p;
}

int cgroup_pidlist_show(seq_file *s, void *v)
{
    seq_printf(s, "%d\n", *static_cast<int *>(v));
    return 0;
}

// Shared body of the two writable number files. Looks up the group and the task, checks permission
// and attaches; returns nbytes on success or a negative error. The task and the lock mode from
// cgroup_procs_write_start go back through cgroup_procs_write_finish only if the start succeeded.
ssize_t __cgroup1_procs_write(kernfs_open_file *of, char *buf, size_t nbytes, bool threadgroup)
{
    // Null means the group has been removed while the file was still open.
    cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
    if (!cgrp)
        return -ENODEV;
    int lock_mode;
    ssize_t ret = 0;
    task_struct *task = cgroup_procs_write_start(buf, threadgroup, &lock_mode);
    if (IS_ERR(task)) {
        ret = PTR_ERR(task);
    } else {
        // Unless privileged, the writer (as it opened the file) must own the task.
        const cred *c = of->file->f_cred;
        const cred *tcred = get_task_cred(task);
        // An opener with effective uid 1000 may move a task whose real or saved uid is 1000. Using
        // the credentials from the open means that handing the descriptor to a more privileged
        // process gains nothing.
        if (!(c->euid == GLOBAL_ROOT_UID) && !(c->euid == tcred->uid) && !(c->euid == tcred->suid))
            ret = -EACCES;
        put_cred(tcred);
        if (!ret)
            ret = cgroup_attach_task(cgrp, task, threadgroup);
        cgroup_procs_write_finish(task, lock_mode);
    }
    cgroup_kn_unlock(of->kn);
    return ret ? ret : ssize_t(nbytes);
}

// Moves the whole process, while a write to tasks moves just the one thread.
ssize_t cgroup1_procs_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    return __cgroup1_procs_write(of, buf, nbytes, true);
}

ssize_t cgroup1_tasks_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    return __cgroup1_procs_write(of, buf, nbytes, false);
}

u64 cgroup_clone_children_read(cgroup_subsys_state *css, cftype *)
{
    return test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
}

int cgroup_clone_children_write(cgroup_subsys_state *css, cftype *, u64 val)
{
    if (val)
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
    else
        clear_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
    return 0;
}

int cgroup_sane_behavior_show(seq_file *seq, void *)
{
    seq_puts(seq, "0\n");
    return 0;
}

u64 cgroup_read_notify_on_release(cgroup_subsys_state *css, cftype *)
{
    return test_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
}

int cgroup_write_notify_on_release(cgroup_subsys_state *css, cftype *, u64 val)
{
    if (val)
        set_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
    else
        clear_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
    return 0;
}

int cgroup_release_agent_show(seq_file *seq, void *)
{
    cgroup *cgrp = seq_css(seq)->cgroup;
    spin_lock(&release_agent_path_lock);
    seq_puts(seq, cgrp->root->release_agent_path);
    spin_unlock(&release_agent_path_lock);
    seq_putc(seq, '\n');
    return 0;
}

ssize_t cgroup_release_agent_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    // Only the initial namespaces' administrator names programs the kernel runs.
    cgroup_file_ctx *ctx = of_ctx(of);
    // Both tests look at the opener: the cgroup namespace recorded in the file context must belong
    // to the initial user namespace, and the file must have been opened with the capability there.
    if (ctx->ns->user_ns != &init_user_ns || !file_ns_capable(of->file, &init_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
    if (!cgrp)
        return -ENODEV;
    spin_lock(&release_agent_path_lock);
    // strim drops surrounding white space such as the newline that echo adds. An empty result
    // switches the agent off, since cgroup1_release_agent does nothing for an empty path.
    strscpy(cgrp->root->release_agent_path, strim(buf), sizeof(cgrp->root->release_agent_path));
    spin_unlock(&release_agent_path_lock);
    cgroup_kn_unlock(of->kn);
    return ssize_t(nbytes);
}

} // namespace

// The legacy hierarchies' base files, in their order.
constinit cftype cgroup1_base_files[] = {
    {.name = "cgroup.procs",
     .private_ = CGROUP_FILE_PROCS,
     .seq_show = cgroup_pidlist_show,
     .seq_start = cgroup_pidlist_start,
     .seq_next = cgroup_pidlist_next,
     .seq_stop = cgroup_pidlist_stop,
     .write = cgroup1_procs_write},
    {.name = "cgroup.clone_children", .read_u64 = cgroup_clone_children_read, .write_u64 = cgroup_clone_children_write},
    {.name = "cgroup.sane_behavior", .flags = CFTYPE_ONLY_ON_ROOT, .seq_show = cgroup_sane_behavior_show},
    {.name = "tasks",
     .private_ = CGROUP_FILE_TASKS,
     .seq_show = cgroup_pidlist_show,
     .seq_start = cgroup_pidlist_start,
     .seq_next = cgroup_pidlist_next,
     .seq_stop = cgroup_pidlist_stop,
     .write = cgroup1_tasks_write},
    {.name = "notify_on_release",
     .read_u64 = cgroup_read_notify_on_release,
     .write_u64 = cgroup_write_notify_on_release},
    {.name = "release_agent",
     .max_write_len = PATH_MAX_CGROUP - 1,
     .flags = CFTYPE_ONLY_ON_ROOT,
     .seq_show = cgroup_release_agent_show,
     .write = cgroup_release_agent_write},
    {},
};

// Empties the group's set of lists before the group goes away. No reader may add or re-arm a list
// meanwhile, or the final check stops the kernel.
void cgroup1_pidlist_destroy_all(cgroup *cgrp)
{
    mutex_lock(&cgrp->pidlist_mutex);
    // A delay of 0 makes each pending destruction due at once instead of after the usual second.
    for (cgroup_pidlist *l : list_entries_safe(&cgrp->pidlists, &cgroup_pidlist::links))
        mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, 0);
    mutex_unlock(&cgrp->pidlist_mutex);
    // The flush has to come after the unlock: the work takes pidlist_mutex itself, so waiting for
    // it with the mutex held would deadlock.
    if (cgroup_pidlist_destroy_wq)
        flush_workqueue(cgroup_pidlist_destroy_wq);
    BUG_ON(!list_empty(&cgrp->pidlists));
}

// ---- release notification ----

void cgroup1_check_for_release(cgroup *cgrp)
{
    // Work is queued only for a marked group that holds no tasks, has no online child and is not
    // already being removed. The agent runs later from the work item, so this caller does not wait
    // for a program to start.
    if (test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags) && !cgroup_is_populated(cgrp) &&
        !css_has_online_children(&cgrp->self) && !cgroup_is_dead(cgrp))
        schedule_work(&cgrp->release_agent_work);
}

void cgroup1_release_agent(work_item *work)
{
    cgroup *cgrp = container_of(work, cgroup, release_agent_work);
    // A shortcut without the lock. The path may change right after, so the copy made under the
    // lock is tested again.
    if (!cgrp->root->release_agent_path[0])
        return;
    char *pathbuf = static_cast<char *>(kmalloc(PATH_MAX_CGROUP, GFP_KERNEL));
    char *agentbuf = static_cast<char *>(kmalloc(PATH_MAX_CGROUP, GFP_KERNEL));
    if (pathbuf && agentbuf) {
        spin_lock(&release_agent_path_lock);
        strscpy(agentbuf, cgrp->root->release_agent_path, PATH_MAX_CGROUP);
        spin_unlock(&release_agent_path_lock);
        if (agentbuf[0]) {
            int ret = cgroup_path_ns(cgrp, pathbuf, PATH_MAX_CGROUP, &init_cgroup_ns);
            // A result of PATH_MAX_CGROUP or more means the path was cut short; the agent is then
            // not run, as it would be given the name of a different group.
            if (ret >= 0 && size_t(ret) < PATH_MAX_CGROUP) {
                char *argv[3] = {agentbuf, pathbuf, nullptr};
                char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
                char *envp[3] = {home, path, nullptr};
                // Started outside the spinlock because this sleeps. It waits only until the
                // program has been executed, not until it ends, after which both buffers can be
                // freed.
                call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
            }
        }
    }
    // Either buffer may be null if its allocation failed; kfree accepts that.
    kfree(agentbuf);
    kfree(pathbuf);
}

// ---- moving tasks ----

int cgroup_attach_task_all(task_struct *from, task_struct *tsk)
{
    // The result when there is no failure. Locks are taken as cgroup_lock and then the attach
    // lock, and released in reverse, the same order as in cgroup_transfer_tasks.
    int retval = 0;
    cgroup_lock();
    cgroup_attach_lock(CGRP_ATTACH_LOCK_GLOBAL, nullptr);
    for (cgroup_root *root : list_entries(&cgroup_roots, &cgroup_root::root_list)) {
        spin_lock_irq(&css_set_lock);
        cgroup *from_cgrp = task_cgroup_from_root(from, root);
        spin_unlock_irq(&css_set_lock);
        retval = cgroup_attach_task(from_cgrp, tsk, false);
        // The first failure ends the loop without undoing anything, so tsk may already sit in
        // from's groups in the earlier hierarchies.
        if (retval)
            break;
    }
    cgroup_attach_unlock(CGRP_ATTACH_LOCK_GLOBAL, nullptr);
    cgroup_unlock();
    return retval;
}

// Moves the tasks of one group to another in three stages: collect the sources, prepare the
// destinations, then migrate task by task. The target may not be on the unified hierarchy. A
// failure midway leaves the tasks already moved in the target.
int cgroup_transfer_tasks(cgroup *to, cgroup *from)
{
    if (cgroup_on_dfl(to))
        return -EINVAL;
    int ret = cgroup_migrate_vet_dst(to);
    if (ret)
        return ret;
    cgroup_mgctx mgctx;
    cgroup_mgctx_init(&mgctx);
    cgroup_lock();
    cgroup_attach_lock(CGRP_ATTACH_LOCK_GLOBAL, nullptr);
    spin_lock_irq(&css_set_lock);
    // All task sets linked to the group are registered as sources first, so that the destinations
    // are prepared in one step before any task moves.
    for (cgrp_cset_link *link : list_entries(&from->cset_links, &cgrp_cset_link::cset_link))
        cgroup_migrate_add_src(link->cset, to, &mgctx);
    spin_unlock_irq(&css_set_lock);
    ret = cgroup_migrate_prepare_dst(&mgctx);
    if (!ret) {
        task_struct *task;
        // The iterator is restarted for each task because a migration changes the very lists it
        // walks. Exiting tasks are passed over, and the loop ends when no others remain.
        do {
            css_task_iter it;
            css_task_iter_start(&from->self, 0, &it);
            do {
                task = css_task_iter_next(&it);
            } while (task && (task->flags & PF_EXITING));
            // The reference keeps the task alive between the end of the iteration and the end of
            // its migration.
            if (task)
                get_task_struct(task);
            css_task_iter_end(&it);
            if (task) {
                ret = cgroup_migrate(task, false, &mgctx);
                put_task_struct(task);
            }
        } while (task && !ret);
    }
    // Runs after a failed preparation too, to release what was collected in mgctx.
    cgroup_migrate_finish(&mgctx);
    cgroup_attach_unlock(CGRP_ATTACH_LOCK_GLOBAL, nullptr);
    cgroup_unlock();
    return ret;
}

// Adds to the counters without clearing them, so the caller passes in a zeroed structure. Only a
// directory of a legacy mount is accepted.
int cgroupstats_build(cgroupstats *stats, dentry *dentry)
{
    kernfs_node *kn = kernfs_node_from_dentry(dentry);
    if (dentry->d_sb->s_type != &cgroup_fs_type || !kn || kernfs_type(kn) != KERNFS_DIR)
        return -EINVAL;
    cgroup *cgrp;
    {
        // The RCU section keeps the group's memory valid until cgroup_tryget has a reference; a
        // group whose last reference is gone gives -ENOENT.
        rcu_read_guard g;
        cgrp = static_cast<cgroup *>(rcu_dereference(kn->priv));
        if (!cgrp || !cgroup_tryget(cgrp))
            return -ENOENT;
    }
    css_task_iter it;
    css_task_iter_start(&cgrp->self, 0, &it);
    while (task_struct *tsk = css_task_iter_next(&it)) {
        // The state is read once and matched as a whole value. in_iowait is consulted only for
        // states that match none of the cases, so each task adds to at most one counter.
        switch (READ_ONCE(tsk->state)) {
        case TASK_RUNNING: stats->nr_running++; break;
        case TASK_INTERRUPTIBLE: stats->nr_sleeping++; break;
        case TASK_UNINTERRUPTIBLE: stats->nr_uninterruptible++; break;
        case TASK_WAKEKILL | __TASK_STOPPED: stats->nr_stopped++; break;
        default:
            if (tsk->in_iowait)
                stats->nr_io_wait++;
            break;
        }
    }
    css_task_iter_end(&it);
    cgroup_put(cgrp);
    return 0;
}

// Returns the task's group in the legacy hierarchy with this id, or an ERR_PTR of -ENOENT, never
// null. On success the caller owns a reference and must drop it. The unified hierarchy is skipped
// whatever its id.
cgroup *task_get_cgroup1(task_struct *tsk, int hierarchy_id)
{
    cgroup *cgrp = ERR_PTR<cgroup>(-ENOENT);
    rcu_read_guard g;
    for (cgroup_root *root : list_entries(&cgroup_roots, &cgroup_root::root_list)) {
        if (root == &cgrp_dfl_root || root->hierarchy_id != hierarchy_id)
            continue;
        unsigned long flags;
        // The irqsave form lets callers come with interrupts on or off.
        spin_lock_irqsave(&css_set_lock, flags);
        cgrp = task_cgroup_from_root(tsk, root);
        if (!cgrp || !cgroup_tryget(cgrp))
            cgrp = ERR_PTR<cgroup>(-ENOENT);
        spin_unlock_irqrestore(&css_set_lock, flags);
        break;
    }
    return cgrp;
}

// ---- /proc/cgroups ----

int proc_cgroupstats_show(seq_file *m, void *)
{
    // Only the heading is printed, as there are no controllers to list.
    seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
    if (READ_ONCE(cgrp_dfl_visible))
        pr_info_once("/proc/cgroups lists only v1 controllers, use cgroup.controllers of root cgroup for v2 info\n");
    return 0;
}

// ---- mounts ----

namespace {

enum cgroup1_param {
    Opt_all,
    Opt_clone_children,
    Opt_cpuset_v2_mode,
    Opt_name,
    Opt_none,
    Opt_noprefix,
    Opt_release_agent,
    Opt_xattr,
    Opt_favordynmods,
    Opt_nofavordynmods,
};

// Restricts names to letters, digits, dot, dash and underscore, so no comma, space or slash can
// enter a hierarchy's name.
bool valid_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

} // namespace

// An entry with a null type is a plain flag without a value. An empty name is let through by the
// table so that cgroup1_parse_param can reject it with its own message.
constinit const fs_param_spec cgroup1_fs_parameters[] = {
    {"all", nullptr, Opt_all, 0, nullptr},
    {"clone_children", nullptr, Opt_clone_children, 0, nullptr},
    {"cpuset_v2_mode", nullptr, Opt_cpuset_v2_mode, 0, nullptr},
    {"name", fs_param_is_string, Opt_name, fs_param_can_be_empty, nullptr},
    {"none", nullptr, Opt_none, 0, nullptr},
    {"noprefix", nullptr, Opt_noprefix, 0, nullptr},
    {"release_agent", fs_param_is_string, Opt_release_agent, 0, nullptr},
    {"xattr", nullptr, Opt_xattr, 0, nullptr},
    {"favordynmods", nullptr, Opt_favordynmods, 0, nullptr},
    {"nofavordynmods", nullptr, Opt_nofavordynmods, 0, nullptr},
    {},
};

namespace {

// Called once per mount option, collecting the choices in the context; nothing is applied until
// get_tree or reconfigure runs.
int cgroup1_parse_param(fs_context *fc, fs_parameter *param)
{
    cgroup_fs_context *ctx = cgroup_fc2context(fc);
    fs_parse_result result;
    int opt = fs_parse(fc, cgroup1_fs_parameters, param, &result);
    if (opt == -ENOPARAM) {
        // The generic helper takes the "source" option and answers -ENOPARAM for other keys.
        int ret = vfs_parse_fs_param_source(fc, param);
        if (ret != -ENOPARAM)
            return ret;
        // Otherwise it would name a controller, and none exists.
        return cg_invalfc(fc, "Unknown subsys name '%s'", param->key);
    }
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_none: ctx->none = true; break;
    case Opt_all: ctx->all_ss = true; break;
    case Opt_noprefix: ctx->flags |= CGRP_ROOT_NOPREFIX; break;
    case Opt_clone_children: ctx->cpuset_clone_children = true; break;
    case Opt_cpuset_v2_mode: ctx->flags |= CGRP_ROOT_CPUSET_V2_MODE; break;
    case Opt_xattr: ctx->flags |= CGRP_ROOT_XATTR; break;
    case Opt_favordynmods: ctx->flags |= CGRP_ROOT_FAVOR_DYNMODS; break;
    case Opt_nofavordynmods: ctx->flags &= ~CGRP_ROOT_FAVOR_DYNMODS; break;
    case Opt_release_agent:
        if (ctx->release_agent)
            return cg_invalfc(fc, "release_agent respecified");
        // Only the initial namespaces' administrator names programs the kernel runs.
        if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
            return cg_invalfc(fc, "Setting release_agent not allowed");
        // The string now belongs to the context. Clearing the parameter's pointer keeps the caller
        // from freeing it a second time.
        ctx->release_agent = param->string;
        param->string = nullptr;
        break;
    case Opt_name: {
        if (cgroup_no_v1_named)
            return -ENOENT;
        if (!param->size)
            return cg_invalfc(fc, "Empty name");
        // One byte of the limit is kept for the terminator.
        if (param->size > MAX_CGROUP_ROOT_NAMELEN - 1)
            return cg_invalfc(fc, "Name too long");
        for (size_t i = 0; i < param->size; i++)
            if (!valid_name_char(param->string[i]))
                return cg_invalfc(fc, "Invalid name");
        if (ctx->name)
            return cg_invalfc(fc, "name respecified");
        ctx->name = param->string;
        param->string = nullptr;
        break;
    }
    default: return -EINVAL;
    }
    return 0;
}

} // namespace

int check_cgroupfs_options(fs_context *fc)
{
    cgroup_fs_context *ctx = cgroup_fc2context(fc);
    // Only enabled controllers count; none exists.
    ctx->subsys_mask = 0;
    if (!ctx->subsys_mask && !ctx->none && !ctx->name)
        ctx->all_ss = true;
    // With the mask at 0 a name is required: "none" alone fails here, while "name=x" passes and
    // can open an existing hierarchy.
    if (!ctx->subsys_mask && !ctx->name)
        return cg_invalfc(fc, "Need name or subsystem set");
    return 0;
}

int cgroup1_show_options(seq_file *seq, kernfs_root *kf_root);

namespace {

// Writes ",NAME=VALUE" with the option escaping of mount texts.
void seq_show_option(seq_file *m, const char *name, const char *value)
{
    // Writes each character found in esc as a backslash and three octal digits, so a comma becomes
    // \054 and a space \040. Mount texts separate options and fields with these characters.
    auto escaped = [m](const char *s, const char *esc) {
        for (; *s; s++) {
            if (strchr(esc, *s))
                seq_printf(m, "\\%03o", unsigned(static_cast<unsigned char>(*s)));
            else
                seq_putc(m, *s);
        }
    };
    seq_putc(m, ',');
    escaped(name, ",= \t\n\\");
    seq_putc(m, '=');
    // An equals sign is escaped in names but not in values, since the first one already ended the
    // name.
    escaped(value, ", \t\n\\");
}

int cgroup1_rename(kernfs_node *kn, kernfs_node *new_parent, const char *new_name_str)
{
    // A newline in a group name would split its path over two lines wherever paths are printed one
    // per line.
    if (strchr(new_name_str, '\n'))
        return -EINVAL;
    if (kernfs_type(kn) != KERNFS_DIR)
        return -ENOTDIR;
    // Only the name may change; moving a group below another parent is refused.
    if (kn->parent != new_parent)
        return -EIO;
    // The rename waits for cgroup_mutex without holding the nodes active.
    kernfs_break_active_protection(new_parent);
    kernfs_break_active_protection(kn);
    // Removal takes cgroup_mutex and then waits for active users of the node. Keeping the
    // protection while waiting for the mutex could therefore deadlock.
    cgroup_lock();
    int ret = kernfs_rename(kn, new_parent, new_name_str);
    cgroup_unlock();
    kernfs_unbreak_active_protection(kn);
    kernfs_unbreak_active_protection(new_parent);
    return ret;
}

// Remount can change just the release agent. Flags and name must equal those of the mounted
// hierarchy, and it must have no child groups; otherwise the remount fails and leaves the agent
// path as it was.
int cgroup1_reconfigure(fs_context *fc)
{
    cgroup_fs_context *ctx = cgroup_fc2context(fc);
    kernfs_root *kf_root = kernfs_root_from_sb(fc->root->d_sb);
    cgroup_root *root = cgroup_root_from_kf(kf_root);
    cgroup_lock();
    int ret = check_cgroupfs_options(fc);
    if (ret)
        goto out_unlock;
    if (ctx->subsys_mask != root->subsys_mask || ctx->release_agent)
        warnfc(fc, "option changes via remount are deprecated (pid=%d comm=%s)", task_tgid_nr(current), current->comm);
    if (ctx->flags != root->flags || (ctx->name && strcmp(ctx->name, root->name))) {
        errorfc(fc, "option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"", ctx->flags,
                ctx->name ? ctx->name : "", root->flags, root->name);
        ret = -EINVAL;
        goto out_unlock;
    }
    // Any group below the root makes the remount fail with -EBUSY, even when no option differs.
    if (!list_empty(&root->cgrp.self.children)) {
        ret = -EBUSY;
        goto out_unlock;
    }
    // Rebinding: no controller moves; both trees stay active.
    if (ctx->release_agent) {
        spin_lock(&release_agent_path_lock);
        strscpy(root->release_agent_path, ctx->release_agent, sizeof(root->release_agent_path));
        spin_unlock(&release_agent_path_lock);
    }
out_unlock:
    cgroup_unlock();
    return ret;
}

// Finds the legacy hierarchy the mount names, or makes it (cgroup_mutex held).
int cgroup1_root_to_use(fs_context *fc)
{
    cgroup_fs_context *ctx = cgroup_fc2context(fc);
    int ret = check_cgroupfs_options(fc);
    if (ret)
        return ret;
    for (cgroup_root *root : list_entries(&cgroup_roots, &cgroup_root::root_list)) {
        if (root == &cgrp_dfl_root)
            continue;
        bool name_match = false;
        if (ctx->name) {
            // A mount that gives a name considers only the hierarchy of that name.
            if (strcmp(ctx->name, root->name))
                continue;
            name_match = true;
        }
        // With "none" the controller masks must agree. A hierarchy that matches by name but not by
        // mask is a conflict, -EBUSY; without a name match the search simply goes on.
        if ((ctx->subsys_mask || ctx->none) && ctx->subsys_mask != root->subsys_mask) {
            if (!name_match)
                continue;
            return -EBUSY;
        }
        // Different flags do not stop the mount: the existing hierarchy is used with its own
        // flags.
        if (root->flags ^ ctx->flags)
            warnfc(fc, "new mount options do not match the existing superblock, will be ignored");
        ctx->root = root;
        return 0;
    }
    // No hierarchy matched, so one has to be made, and that takes an explicit "none": "name=x"
    // only opens an existing one, while "none,name=x" can also create it.
    if (!ctx->subsys_mask && !ctx->none)
        return cg_invalfc(fc, "No subsys list or none specified");
    // Other cgroup namespaces may mount hierarchies that exist but not create new ones.
    if (ctx->ns != &init_cgroup_ns)
        return -EPERM;
    auto *root = static_cast<cgroup_root *>(kzalloc(sizeof(cgroup_root), GFP_KERNEL));
    if (!root)
        return -ENOMEM;
    ctx->root = root;
    init_cgroup_root(root, ctx->flags, ctx->name);
    // No lock is needed yet: the root is filled in before cgroup_setup_root makes it available to
    // others.
    if (ctx->release_agent)
        strscpy(root->release_agent_path, ctx->release_agent, sizeof(root->release_agent_path));
    if (ctx->cpuset_clone_children)
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags);
    ret = cgroup_setup_root(root, ctx->subsys_mask);
    if (!ret)
        cgroup_favor_dynmods(root, ctx->flags & CGRP_ROOT_FAVOR_DYNMODS);
    else
        kfree(root);
    return ret;
}

// The reference counter keeps its state flags in the low bits of this pointer word, so the test
// needs no reference.
bool ref_dying(percpu_ref *ref) { return READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD; }

// Mounts in two steps: choose or create the hierarchy under cgroup_mutex, then get the superblock
// without it. Inside, ret is 0 for success, negative for an error and 1 for a dying hierarchy that
// calls for another try.
int cgroup1_get_tree(fs_context *fc)
{
    cgroup_fs_context *ctx = cgroup_fc2context(fc);
    if (!ns_capable(ctx->ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    cgroup_lock();
    int ret = cgroup1_root_to_use(fc);
    // A hierarchy on its way out cannot be mounted: wait for it to go and try again.
    if (!ret && !percpu_ref_tryget_live(&ctx->root->cgrp.self.refcnt))
        ret = 1;
    cgroup_unlock();
    if (!ret)
        ret = cgroup_do_get_tree(fc);
    // The hierarchy may have started to die after the mutex was released, so it is checked again
    // and the superblock just obtained is given back.
    if (!ret && ref_dying(&ctx->root->cgrp.self.refcnt)) {
        fc_drop_locked(fc);
        ret = 1;
    }
    if (unlikely(ret > 0)) {
        msleep(10);
        // The pending-signal flag sends the task through the signal path on its way out, where
        // -ERESTARTNOINTR repeats the system call. User space sees a slower mount and not an
        // error.
        set_tsk_thread_flag(current, tif_sigpending);
        return -ERESTARTNOINTR;
    }
    return ret;
}

} // namespace

constinit const fs_context_ops cgroup1_fs_context_ops = {
    .free = cgroup_fs_context_free,
    .dup = nullptr,
    .parse_param = cgroup1_parse_param,
    .parse_monolithic = nullptr,
    .get_tree = cgroup1_get_tree,
    .reconfigure = cgroup1_reconfigure,
};

int cgroup1_show_options(seq_file *seq, kernfs_root *kf_root)
{
    cgroup_root *root = cgroup_root_from_kf(kf_root);
    if (root->flags & CGRP_ROOT_NOPREFIX)
        seq_puts(seq, ",noprefix");
    if (root->flags & CGRP_ROOT_XATTR)
        seq_puts(seq, ",xattr");
    if (root->flags & CGRP_ROOT_CPUSET_V2_MODE)
        seq_puts(seq, ",cpuset_v2_mode");
    if (root->flags & CGRP_ROOT_FAVOR_DYNMODS)
        seq_puts(seq, ",favordynmods");
    // The path is printed under the lock because a write to release_agent may replace it at the
    // same time.
    spin_lock(&release_agent_path_lock);
    if (root->release_agent_path[0])
        seq_show_option(seq, "release_agent", root->release_agent_path);
    spin_unlock(&release_agent_path_lock);
    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags))
        seq_puts(seq, ",clone_children");
    if (root->name[0])
        seq_show_option(seq, "name", root->name);
    return 0;
}

constinit const kernfs_syscall_ops cgroup1_kf_syscall_ops = {
    .show_options = cgroup1_show_options,
    .mkdir = cgroup_mkdir,
    .rmdir = cgroup_rmdir,
    .rename = cgroup1_rename,
    .show_path = cgroup_show_path,
};

// ---- boot parameters ----

namespace {

int cgroup_no_v1(char *str)
{
    // Items are split at commas and empty ones skipped, so "all,,named" sets both the mask and the
    // named flag.
    while (char *token = strsep(&str, ",")) {
        if (!*token)
            continue;
        if (!strcmp(token, "all")) {
            cgroup_no_v1_mask = ~0u;
            continue;
        }
        if (!strcmp(token, "named")) {
            cgroup_no_v1_named = true;
            continue;
        }
        // Any other item names a controller; none exists.
    }
    // Returning 1 tells the boot code that the parameter was handled, even if it held unknown
    // items.
    return 1;
}

int cgroup_v1_proc(char *str)
{
    bool v;
    // kstrtobool returns 0 on success; a value it cannot parse leaves the setting unchanged.
    if (!kstrtobool(str, &v))
        cgroup1_proc_enabled = v;
    return 1;
}

} // namespace

__setup("cgroup_no_v1=", cgroup_no_v1);
__setup("cgroup_v1_proc=", cgroup_v1_proc);

} // namespace vorel
