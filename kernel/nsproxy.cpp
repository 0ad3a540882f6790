// The namespace proxy (see nsproxy.h) and the part every namespace embeds (see ns_common.h):
// the initial proxy, sharing or copying it at fork, replacing it, the unshare call, the active
// counts of the namespaces of proxies and credentials, and the common part's life.
#include <asm/ptrace.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/fdtable.h>
#include <vorel/fs_struct.h>
#include <vorel/errno.h>
#include <vorel/idr.h>
#include <vorel/mm_types.h>
#include <vorel/ipc_namespace.h>
#include <vorel/sem.h>
#include <vorel/shm.h>
#include <vorel/mnt_namespace.h>
#include <vorel/net_namespace.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/proc_fs.h>
#include <vorel/proc_ns.h>
#include <vorel/ptrace.h>
#include <vorel/file.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/task.h>
#include <vorel/time_namespace.h>
#include <vorel/user_namespace.h>
#include <vorel/utsname.h>

namespace vorel {

// Manages the record that groups a task's namespaces, and the reference and activity counts of the
// namespaces behind it. Fork, unshare, exec and setns build a complete new proxy with
// create_new_namespaces and install it once the steps that can fail are over, so a failed call
// leaves the task on its old one. Two counts run side by side: the ordinary count keeps a
// namespace's memory, and the active count tells whether it is in use, reaching up the chain of
// owning user namespaces. A proxy under construction holds only ordinary references; the active
// ones are taken on installation, and deactivate_nsproxy drops both sorts.
static constinit kmem_cache *nsproxy_cachep = nullptr;

// The time namespace is held twice, once for the task and once for its future children. The two
// differ after a task has unshared its time namespace, until fork or exec brings them together.
constinit nsproxy init_nsproxy = {
    .count = REFCOUNT_INIT(1),
    .uts_ns = &init_uts_ns,
    .ipc_ns = &init_ipc_ns,
    .mnt_ns = &init_mnt_ns,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = &init_net,
    .time_ns = &init_time_ns,
    .time_ns_for_children = &init_time_ns,
    .cgroup_ns = &init_cgroup_ns,
};

// ---- the common part ---------------------------------------------------------------------------

int __ns_common_init(namespace_common *ns, u32 type, const ns_operations *ops, u32 inum)
{
    // The creator owns this first reference. The active count below starts at 0 instead, because a
    // namespace becomes active only when an installed proxy or a credential uses it.
    refcount_set(&ns->count, 1);
    ns->ns_type = type;
    ns->stashed = nullptr;
    ns->ops = ops;
    ns->reserved = 0;
    ns->ns_id = 0;
    atomic_set(&ns->active, 0);
    // Each node is marked as unlinked, since the memory may hold anything when it arrives here.
    ns_tree_node *nodes[] = {&ns->ns_type_node, &ns->ns_unified_node, &ns->ns_owner_node};
    for (ns_tree_node *n : nodes) {
        RB_CLEAR_NODE(&n->rb);
        INIT_LIST_HEAD(&n->list);
    }
    ns->ns_owner_tree.rb = {};
    INIT_LIST_HEAD(&ns->ns_owner_tree.list);
    // A nonzero number is a fixed one given by the caller and is stored as it is. Zero asks for an
    // allocated number, the one step here that can fail, and its error is returned.
    if (inum) {
        ns->inum = inum;
        return 0;
    }
    return proc_alloc_inum(&ns->inum);
}

void __ns_common_free(namespace_common *ns) { proc_free_inum(ns->inum); }

// Finds the owning user namespace by stepping from the embedded common part back to its container,
// so ns_type must match the real container. No reference is taken: the result is valid while ns
// is. An unknown type or a user namespace without a parent gives null, which ends the walks of the
// active counts.
namespace_common *ns_owner(namespace_common *ns)
{
    user_namespace *owner = nullptr;
    switch (ns->ns_type) {
    case NS_TYPE_USER: owner = container_of(ns, user_namespace, ns)->parent; break;
    case NS_TYPE_PID: owner = container_of(ns, pid_namespace, ns)->user_ns; break;
    case NS_TYPE_UTS: owner = container_of(ns, uts_namespace, ns)->user_ns; break;
    case NS_TYPE_IPC: owner = container_of(ns, ipc_namespace, ns)->user_ns; break;
    case NS_TYPE_MNT: owner = container_of(ns, mnt_namespace, ns)->user_ns; break;
    case NS_TYPE_NET: owner = container_of(ns, net, ns)->owner_user_ns; break;
    case NS_TYPE_TIME: owner = container_of(ns, time_namespace, ns)->user_ns; break;
    case NS_TYPE_CGROUP: owner = container_of(ns, cgroup_namespace, ns)->user_ns; break;
    }
    return owner ? &owner->ns : nullptr;
}

void ns_put(namespace_common *ns)
{
    // Initial namespaces are static records and are not counted down, so callers may put them
    // freely, as nsproxy_free does for each kind.
    if (is_initial_namespace(ns))
        return;
    if (ns->ops && ns->ops->put) {
        ns->ops->put(ns);
        return;
    }
    // The kinds that exist beyond their initial record.
    switch (ns->ns_type) {
    case NS_TYPE_USER: put_user_ns(container_of(ns, user_namespace, ns)); return;
    case NS_TYPE_PID: put_pid_ns(container_of(ns, pid_namespace, ns)); return;
    }
    // Reached by a namespace that is not initial, has no put operation and is neither a user nor a
    // pid namespace: there is no known way to release it.
    BUG();
}

void __ns_ref_active_get(namespace_common *ns)
{
    // Up the owner chain while each count leaves 0.
    while (ns && !is_initial_namespace(ns)) {
        // Only the step from 0 to 1 passes on to the owner, so an owner counts its active children
        // and not their users. Example: a UTS namespace owned by user namespace U, itself a child
        // of the initial one. The first get makes UTS 1 and U 1, then stops at the initial one; a
        // second get makes UTS 2 and leaves U at 1.
        if (atomic_inc_return(&ns->active) != 1)
            return;
        ns = ns_owner(ns);
    }
}

void __ns_ref_active_put(namespace_common *ns)
{
    while (ns && !is_initial_namespace(ns)) {
        // The mirror of the get: only the step from 1 to 0 releases the owner. A negative count
        // means a put without its get; it warns once and stops there, so the owners' counts are
        // not disturbed.
        int left = atomic_dec_return(&ns->active);
        WARN_ON_ONCE(left < 0);
        if (left != 0)
            return;
        ns = ns_owner(ns);
    }
}

// ---- proxies ---------------------------------------------------------------------------------------

void nsproxy_cache_init()
{
    // SLABF_PANIC makes a failed creation fatal, so the result needs no test.
    nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 0, SLABF_PANIC, nullptr);
    ns_tree_init_initial();
}

void ns_tree_init_initial()
{
    // The owner of them all first, then the proxy's kinds (the time record once).
    ns_tree_add(&init_user_ns.ns);
    ns_tree_add(&init_ipc_ns.ns);
    ns_tree_add(&init_uts_ns.ns);
    ns_tree_add(&init_pid_ns.ns);
    ns_tree_add(&init_cgroup_ns.ns);
    ns_tree_add(&init_time_ns.ns);
    ns_tree_add(&init_net.ns);
    ns_tree_add(&init_mnt_ns.ns);
}

// Sets the count only; the namespace pointers are still uninitialized. Such a record must not
// reach nsproxy_free before every pointer has been filled in.
static nsproxy *create_nsproxy()
{
    auto *ns = static_cast<nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
    if (ns)
        refcount_set(&ns->count, 1);
    return ns;
}

// Drops the ordinary references of a fully built proxy and then the record. Use it directly only
// for a proxy whose active counts were not taken, such as one given up on an error path.
void nsproxy_free(nsproxy *ns)
{
    ns_put(&ns->mnt_ns->ns);
    ns_put(&ns->uts_ns->ns);
    ns_put(&ns->ipc_ns->ns);
    ns_put(&ns->pid_ns_for_children->ns);
    ns_put(&ns->time_ns->ns);
    ns_put(&ns->time_ns_for_children->ns);
    ns_put(&ns->cgroup_ns->ns);
    ns_put(&ns->net_ns->ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

void deactivate_nsproxy(nsproxy *ns)
{
    // Active counts go first, while the ordinary references still keep the namespaces and their
    // owners in memory.
    nsproxy_ns_active_put(ns);
    nsproxy_free(ns);
}

// Builds a proxy from tsk's current one, where each copy function either makes a new namespace, if
// flags ask for it, or hands back the old one with a reference. The result is an ERR_PTR or a
// proxy with count 1, not yet active; the caller installs it or gives it to nsproxy_free.
nsproxy *create_new_namespaces(u64 flags, task_struct *tsk, user_namespace *user_ns, fs_struct *new_fs)
{
    nsproxy *old = tsk->nsproxy;
    nsproxy *n = create_nsproxy();
    if (!n)
        return static_cast<nsproxy *>(ERR_PTR(-ENOMEM));
    long err;
    // In this order: mount, UTS, IPC, pid for children, cgroup, network, time for children.
    n->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
    if (IS_ERR(n->mnt_ns)) {
        err = PTR_ERR(n->mnt_ns);
        goto out_ns;
    }
    n->uts_ns = copy_utsname(flags, user_ns, old->uts_ns);
    if (IS_ERR(n->uts_ns)) {
        err = PTR_ERR(n->uts_ns);
        goto out_uts;
    }
    n->ipc_ns = copy_ipcs(flags, user_ns, old->ipc_ns);
    if (IS_ERR(n->ipc_ns)) {
        err = PTR_ERR(n->ipc_ns);
        goto out_ipc;
    }
    n->pid_ns_for_children = copy_pid_ns(flags, user_ns, old->pid_ns_for_children);
    if (IS_ERR(n->pid_ns_for_children)) {
        err = PTR_ERR(n->pid_ns_for_children);
        goto out_pid;
    }
    n->cgroup_ns = copy_cgroup_ns(flags, user_ns, old->cgroup_ns);
    if (IS_ERR(n->cgroup_ns)) {
        err = PTR_ERR(n->cgroup_ns);
        goto out_cgroup;
    }
    n->net_ns = copy_net_ns(flags, user_ns, old->net_ns);
    if (IS_ERR(n->net_ns)) {
        err = PTR_ERR(n->net_ns);
        goto out_net;
    }
    n->time_ns_for_children = copy_time_ns(flags, user_ns, old->time_ns_for_children);
    if (IS_ERR(n->time_ns_for_children)) {
        err = PTR_ERR(n->time_ns_for_children);
        goto out_time;
    }
    // Taking a reference cannot fail, so this comes last and needs no label. The task itself stays
    // in its old time namespace; a new one applies to the children.
    n->time_ns = get_time_ns(old->time_ns);
    return n;

// The labels run in reverse order of the copies, each entered one step below the failure. If
// copy_cgroup_ns fails, out_cgroup puts pid, IPC, UTS and mount, then frees the record. A new kind
// must be added at the matching place in both sequences.
out_time:
    ns_put(&n->net_ns->ns);
out_net:
    ns_put(&n->cgroup_ns->ns);
out_cgroup:
    ns_put(&n->pid_ns_for_children->ns);
out_pid:
    ns_put(&n->ipc_ns->ns);
out_ipc:
    ns_put(&n->uts_ns->ns);
out_uts:
    ns_put(&n->mnt_ns->ns);
out_ns:
    kmem_cache_free(nsproxy_cachep, n);
    return static_cast<nsproxy *>(ERR_PTR(err));
}

// On entry tsk->nsproxy is a borrowed pointer for which the new task holds no reference. Success
// either takes one on the same proxy or stores a new proxy, and so the old one is not put here.
// After an error the pointer is still borrowed.
int copy_namespaces(u64 flags, task_struct *tsk)
{
    nsproxy *old = tsk->nsproxy;
    if (!(flags & CLONE_NS_PROXY)) {
        // Without namespace flags the proxy is normally shared. The exception is a child with its
        // own address space whose parent has a different time namespace set for children: the
        // child must enter it, so it needs its own proxy.
        if ((flags & CLONE_SHARE_VM) || old->time_ns_for_children == old->time_ns) {
            get_nsproxy(old);
            return 0;
        }
    } else {
        user_namespace *user_ns = tsk->cred->user_ns;
        if (!ns_capable(user_ns, CAP_SYS_ADMIN))
            return -EPERM;
        // Both bits must be set to be refused. A shared semaphore undo list refers to the
        // semaphores of one IPC namespace, so it cannot be shared with a task that moves to
        // another.
        if ((flags & (CLONE_NEW_IPC_NS | CLONE_SHARE_SEMUNDO)) == (CLONE_NEW_IPC_NS | CLONE_SHARE_SEMUNDO))
            return -EINVAL;
    }
    nsproxy *n = create_new_namespaces(flags, tsk, tsk->cred->user_ns, tsk->fs);
    if (IS_ERR(n))
        return int(PTR_ERR(n));
    // A child sharing the address space stays in the parent's time namespace, since both see the
    // same mapped time data.
    if (!(flags & CLONE_SHARE_VM))
        timens_on_fork(n, tsk);
    // The active counts are taken before the task points to the proxy. switch_task_namespaces
    // would not fit here, because it would put the old proxy without a matching reference.
    nsproxy_ns_active_get(n);
    tsk->nsproxy = n;
    return 0;
}

int unshare_nsproxy_namespaces(unsigned long flags, nsproxy **new_nsp, cred *new_cred, fs_struct *new_fs)
{
    // Success without a namespace flag leaves *new_nsp untouched, so the caller must have set it
    // to null.
    if (!(flags & CLONE_NS_PROXY))
        return 0;
    // The check is made against the user namespace being created, if there is one. That lets a
    // call asking for a user namespace and, say, a network namespace together pass with the
    // capabilities held in the new one.
    user_namespace *user_ns = new_cred ? new_cred->user_ns : current_user_ns();
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // Bit 0x00100000 of unshare asks for a namespace holding only a root.
    u64 flags64 = flags;
    // The bit has another meaning for clone, so it is replaced by the separate empty-mount flag
    // before the copy functions see it.
    if (flags & CLONE_STORE_PARENT_TID)
        flags64 = (flags64 & ~CLONE_STORE_PARENT_TID) | CLONE_EMPTY_MNT_NS;
    nsproxy *n = create_new_namespaces(flags64, current, user_ns, new_fs ? new_fs : current->fs);
    if (IS_ERR(n))
        return int(PTR_ERR(n));
    *new_nsp = n;
    return 0;
}

// ---- unshare ---------------------------------------------------------------------------------------

namespace {

// Every flag unshare knows: the namespace kinds, the empty mount namespace, and the shared
// state it can give up.
constexpr unsigned long UNSHARE_VALID_FLAGS = 0x7e170f80;

// Expects the flags after ksys_unshare has added the implied ones. It changes nothing and only
// refuses what cannot be done: these three kinds of sharing can be confirmed as absent, but not
// undone.
int check_unshare_flags(unsigned long flags)
{
    if (flags & ~UNSHARE_VALID_FLAGS)
        return -EINVAL;
    // Leaving a shared thread group, handler table or address space is only possible when
    // nothing else shares them.
    if (flags & (CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM)) {
        if (!thread_group_empty(current))
            return -EINVAL;
    }
    if (flags & (CLONE_SHARE_SIGHAND | CLONE_SHARE_VM)) {
        if (refcount_read(&current->sighand->count) > 1)
            return -EINVAL;
    }
    if (flags & CLONE_SHARE_VM) {
        // A task without an mm, such as a kernel thread, has no address space to share and passes.
        if (current->mm && atomic_read(&current->mm->mm_users) > 1)
            return -EINVAL;
    }
    return 0;
}

// A private fs context when it is shared or a new mount namespace needs one of its own.
int unshare_fs(unsigned long flags, fs_struct **new_fsp)
{
    fs_struct *fs = current->fs;
    if (!(flags & CLONE_SHARE_FS) || !fs)
        return 0;
    // With one user and no new mount namespace the context is already private. With a new mount
    // namespace a copy is made even for a single user, so that a later failure leaves the current
    // root and working directory as they were.
    if (fs->users == 1 && !(flags & CLONE_NEW_MNT_NS))
        return 0;
    *new_fsp = copy_fs_struct(fs);
    return *new_fsp ? 0 : -ENOMEM;
}

// A private descriptor table when it is shared.
int unshare_fd(unsigned long flags, files_struct **new_fdp)
{
    files_struct *fd = current->files;
    // A count of 1 means the table is already private; success with *new_fdp still null tells the
    // caller that there is nothing to swap.
    if (!(flags & CLONE_SHARE_FILES) || !fd || atomic_read(&fd->count) <= 1)
        return 0;
    files_struct *n = dup_fd(fd, nullptr);
    if (IS_ERR(n))
        return int(PTR_ERR(n));
    *new_fdp = n;
    return 0;
}

} // namespace

// Gives the current task its own descriptor table, and on failure leaves the old one in place. The
// old table is put after the task lock is released, as the last put closes files.
int unshare_files()
{
    task_struct *task = current;
    files_struct *copy = nullptr;
    if (int error = unshare_fd(CLONE_SHARE_FILES, &copy))
        return error;
    if (!copy)
        return 0;
    files_struct *old = task->files;
    task_lock(task);
    task->files = copy;
    task_unlock(task);
    put_files_struct(old);
    return 0;
}

// Works in two phases: every new object is prepared first, and then they are installed together.
// Any failure in the first phase goes to out with the task unchanged.
long ksys_unshare(unsigned long unshare_flags)
{
    // The flags each implies, in this order.
    if (unshare_flags & CLONE_NEW_USER_NS)
        unshare_flags |= CLONE_SAME_GROUP | CLONE_SHARE_FS;
    // The order lets an implied flag imply others: CLONE_SHARE_VM adds CLONE_SHARE_SIGHAND, which
    // the next test turns into CLONE_SAME_GROUP. Likewise the empty mount namespace adds
    // CLONE_NEW_MNT_NS, which then adds CLONE_SHARE_FS.
    if (unshare_flags & CLONE_SHARE_VM)
        unshare_flags |= CLONE_SHARE_SIGHAND;
    if (unshare_flags & CLONE_SHARE_SIGHAND)
        unshare_flags |= CLONE_SAME_GROUP;
    if (unshare_flags & CLONE_STORE_PARENT_TID) // the empty mount namespace
        unshare_flags |= CLONE_NEW_MNT_NS;
    if (unshare_flags & CLONE_NEW_MNT_NS)
        unshare_flags |= CLONE_SHARE_FS;

    fs_struct *new_fs = nullptr;
    files_struct *new_fd = nullptr;
    cred *new_cred = nullptr;
    nsproxy *new_nsproxy = nullptr;
    int err = check_unshare_flags(unshare_flags);
    if (err)
        return err;
    // Without System V IPC there is no semaphore undo state or shared-memory list to drop.
    if ((err = unshare_fs(unshare_flags, &new_fs)))
        goto out;
    if ((err = unshare_fd(unshare_flags, &new_fd)))
        goto out;
    if ((err = unshare_userns(unshare_flags, &new_cred)))
        goto out;
    if ((err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_cred, new_fs)))
        goto out;
    // The last step whose failure is reported. From here on err is 0 and the task is being
    // changed, so a new step that can fail belongs above this line.
    if (new_cred && (err = set_cred_ucounts(new_cred)))
        goto out;

    if (new_nsproxy) {
        // Undo records and created segments belong to the namespace being left.
        if (unshare_flags & CLONE_NEW_IPC_NS)
            ipc_leave_namespace(current);
        // The creation reference passes to the task; clearing the variable keeps the cleanup from
        // freeing the installed proxy.
        switch_task_namespaces(current, new_nsproxy);
        new_nsproxy = nullptr;
    }
    task_lock(current);
    if (new_fs) {
        fs_struct *fs = current->fs;
        spin_lock(&fs->seq.lock);
        current->fs = new_fs;
        // The old one goes with its last user; else nothing is left to free.
        new_fs = --fs->users ? nullptr : fs;
        spin_unlock(&fs->seq.lock);
    }
    if (new_fd) {
        files_struct *fd = current->files;
        current->files = new_fd;
        // After the swap new_fd holds the old table, so the cleanup below drops the task's
        // reference to it.
        new_fd = fd;
    }
    task_unlock(current);
    if (new_cred) {
        commit_creds(new_cred);
        new_cred = nullptr;
    }

// Success passes through here too. What is still set is either an object that was not installed or
// an old one that was swapped out.
out:
    if (new_nsproxy)
        nsproxy_free(new_nsproxy);
    if (new_cred)
        put_cred(new_cred);
    if (new_fd)
        put_files_struct(new_fd);
    if (new_fs)
        free_fs_struct(new_fs);
    return err;
}

long sys_unshare(const pt_regs *regs) { return ksys_unshare(regs->gpr[3]); }

// Takes over the caller's reference to new_ns, which may be null for an exiting task. The new
// active counts are taken before the old proxy is put, so a namespace present in both does not
// drop to 0 in between.
void switch_task_namespaces(task_struct *tsk, nsproxy *new_ns)
{
    if (new_ns)
        nsproxy_ns_active_get(new_ns);
    task_lock(tsk);
    nsproxy *old = tsk->nsproxy;
    tsk->nsproxy = new_ns;
    task_unlock(tsk);
    // Outside the task lock, because the last put may tear down namespaces.
    if (old)
        put_nsproxy(old);
}

void exit_nsproxy_namespaces(task_struct *tsk) { switch_task_namespaces(tsk, nullptr); }

// Moves the task into the time namespace set for its children, which is possible at exec because
// the address space is new. Flags of 0 copy the proxy with its namespaces unchanged; the copy is
// needed as other tasks may share the old proxy.
int exec_task_namespaces()
{
    task_struct *tsk = current;
    if (tsk->nsproxy->time_ns_for_children == tsk->nsproxy->time_ns)
        return 0;
    nsproxy *n = create_new_namespaces(0, tsk, current_user_ns(), tsk->fs);
    if (IS_ERR(n))
        return int(PTR_ERR(n));
    timens_on_fork(n, tsk);
    switch_task_namespaces(tsk, n);
    return 0;
}

// ---- setns ---------------------------------------------------------------------------------------

namespace {

// Releases what the nsset still owns, whether after a failed preparation, a failed install or a
// commit. Credentials are put only with CLONE_NEW_USER_NS, since otherwise they are the caller's
// own, borrowed without a reference.
void put_nsset(nsset *nsset)
{
    unsigned flags = nsset->flags;
    if ((flags & CLONE_NEW_USER_NS) && nsset->cred)
        put_cred(nsset->cred);
    // A private copy made for a mount namespace joined with other kinds.
    if (nsset->fs && nsset->fs != current->fs)
        free_fs_struct(nsset->fs);
    if (nsset->nsproxy)
        nsproxy_free(nsset->nsproxy);
}

int prepare_nsset(unsigned flags, nsset *nsset)
{
    task_struct *me = current;
    nsset->flags = flags;
    nsset->fs = nullptr;
    nsset->cred = nullptr;
    // Flags of 0 give a private proxy with the caller's present namespaces, so installs can
    // replace entries without touching the running task.
    nsset->nsproxy = create_new_namespaces(0, me, current_user_ns(), me->fs);
    if (IS_ERR(nsset->nsproxy)) {
        int err = int(PTR_ERR(nsset->nsproxy));
        // Cleared so that no later cleanup takes the error pointer for a proxy.
        nsset->nsproxy = nullptr;
        return err;
    }
    if (flags & CLONE_NEW_USER_NS)
        nsset->cred = prepare_creds();
    else
        nsset->cred = current_cred();
    if (!nsset->cred)
        goto out;
    // The mount kind with others edits a private copy of the fs context, whose root and working
    // directory become the caller's at the commit; otherwise the caller's own one is used.
    nsset->fs = (flags & CLONE_NEW_MNT_NS) && flags != CLONE_NEW_MNT_NS ? copy_fs_struct(me->fs) : me->fs;
    if (!nsset->fs)
        goto out;
    return 0;
out:
    put_nsset(nsset);
    return -ENOMEM;
}

int ns_install(nsset *nsset, namespace_common *ns)
{
    // A namespace whose kind offers no install operation cannot be joined.
    const ns_operations *ops = ns->ops;
    if (!ops || !ops->install)
        return -EINVAL;
    return ops->install(nsset, ns);
}

// setns through a process file: the task's namespaces of the kinds asked for, in this order:
// user, mount, UTS, IPC, pid, cgroup, network, time.
int validate_nsset(nsset *nsset, task_struct *tsk)
{
    unsigned flags = nsset->flags;
    if (!ptrace_may_access(tsk, PTRACE_MODE_READ_REALCREDS))
        return -EPERM;
    // The lock pairs with switch_task_namespaces: the proxy cannot be replaced and put between
    // reading the pointer and taking the reference. An exiting task has a null proxy, reported as
    // ESRCH.
    task_lock(tsk);
    nsproxy *nsp = tsk->nsproxy;
    if (nsp)
        get_nsproxy(nsp);
    task_unlock(tsk);
    if (!nsp)
        return -ESRCH;
    pid_namespace *pid_ns = nullptr;
    if (flags & CLONE_NEW_PID_NS) {
        rcu_read_lock();
        // The pid namespace is the one the task lives in, not the proxy's pid_ns_for_children,
        // which may differ.
        pid_ns = get_pid_ns(task_active_pid_ns(tsk));
        rcu_read_unlock();
        if (!pid_ns) {
            put_nsproxy(nsp);
            return -ESRCH;
        }
    }
    user_namespace *user_ns = nullptr;
    if (flags & CLONE_NEW_USER_NS) {
        const cred *tcred = get_task_cred(tsk);
        user_ns = get_user_ns(tcred->user_ns);
        put_cred(tcred);
    }
    int ret = 0;
    struct step {
        u32 kind;
        namespace_common *ns;
    };
    // A null entry stands only for a kind not in flags, which the loop skips, so ns_install is not
    // called with null.
    const step steps[] = {
        {CLONE_NEW_USER_NS, user_ns ? &user_ns->ns : nullptr},
        {CLONE_NEW_MNT_NS, &nsp->mnt_ns->ns},
        {CLONE_NEW_UTS_NS, &nsp->uts_ns->ns},
        {CLONE_NEW_IPC_NS, &nsp->ipc_ns->ns},
        {CLONE_NEW_PID_NS, pid_ns ? &pid_ns->ns : nullptr},
        {CLONE_NEW_CGROUP_NS, &nsp->cgroup_ns->ns},
        {CLONE_NEW_NET_NS, &nsp->net_ns->ns},
        {CLONE_NEW_TIME_NS, &nsp->time_ns->ns},
    };
    for (const step &st : steps) {
        if (!(flags & st.kind))
            continue;
        ret = ns_install(nsset, st.ns);
        if (ret)
            break;
    }
    // Dropped on success and failure alike, so an install that keeps a namespace needs its own
    // reference.
    if (pid_ns)
        put_pid_ns(pid_ns);
    if (user_ns)
        put_user_ns(user_ns);
    put_nsproxy(nsp);
    return ret;
}

// The prepared state becomes the caller's: credentials, root and working directory, the
// time namespace, then the proxy.
void commit_nsset(nsset *nsset)
{
    unsigned flags = nsset->flags;
    task_struct *me = current;
    if (flags & CLONE_NEW_USER_NS) {
        commit_creds(const_cast<cred *>(nsset->cred));
        nsset->cred = nullptr;
    }
    // With the mount kind alone nsset->fs is the caller's own context, already edited in place,
    // and there is nothing to copy.
    if ((flags & CLONE_NEW_MNT_NS) && nsset->fs != me->fs) {
        set_fs_root(me->fs, &nsset->fs->root);
        set_fs_pwd(me->fs, &nsset->fs->pwd);
    }
    if (flags & CLONE_NEW_TIME_NS)
        timens_commit(me, nsset->nsproxy->time_ns);
    // Must come before the switch, while the task's proxy still names the IPC namespace being
    // left.
    if (flags & CLONE_NEW_IPC_NS)
        ipc_leave_namespace(me);
    switch_task_namespaces(me, nsset->nsproxy);
    nsset->nsproxy = nullptr;
}

} // namespace

// Joins one namespace through its own file, or several through a process file. All the installs
// work on a prepared nsset, and the commit follows only if each succeeded, so with several kinds a
// late failure does not leave the task half moved.
long ksys_setns(int fd, int flags)
{
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    namespace_common *ns = proc_ns_file(fd_file(f));
    task_struct *tsk = nullptr;
    long err;
    if (ns) {
        // A namespace file: its own kind, or flags naming it.
        if (flags && u32(flags) != ns->ns_type) {
            err = -EINVAL;
            goto out;
        }
        // With flags of 0 the file decides the kind; from here both paths carry the exact kinds in
        // flags.
        flags = int(ns->ns_type);
    } else {
        // A process file: one or more namespace kinds.
        if (!flags || (u32(flags) & ~CLONE_NS_ALL)) {
            err = -EINVAL;
            goto out;
        }
        unsigned pidfd_flags = 0;
        tsk = pidfd_get_task(fd, &pidfd_flags);
        if (IS_ERR(tsk)) {
            err = PTR_ERR(tsk);
            // Cleared so that the cleanup does not put an error pointer.
            tsk = nullptr;
            // Any other file.
            if (err == -EBADF)
                err = -EINVAL;
            goto out;
        }
    }
    {
        nsset nsset{};
        err = prepare_nsset(unsigned(flags), &nsset);
        // prepare_nsset releases its own partial state on failure, so put_nsset is skipped.
        if (err)
            goto out;
        err = ns ? ns_install(&nsset, ns) : validate_nsset(&nsset, tsk);
        if (!err)
            commit_nsset(&nsset);
        // Also needed after a commit, which clears the credentials and proxy it handed over but
        // leaves a private fs copy to be freed.
        put_nsset(&nsset);
    }
out:
    if (tsk)
        put_task_struct(tsk);
    fdput(f);
    return err;
}

long sys_setns(const pt_regs *regs) { return ksys_setns(int(regs->gpr[3]), int(regs->gpr[4])); }

// ---- the credentials' side ------------------------------------------------------------------------

void get_cred_namespaces(task_struct *tsk) { __ns_ref_active_get(&tsk->real_cred->user_ns->ns); }

void exit_cred_namespaces(task_struct *tsk) { __ns_ref_active_put(&tsk->real_cred->user_ns->ns); }

// Keeps the active counts in step with a change of credentials. The same user namespace needs no
// change; otherwise the new one is counted first, so that an owner common to both does not fall to
// 0 and rise again.
void switch_cred_namespaces(const cred *old, const cred *new_cred)
{
    if (old->user_ns == new_cred->user_ns)
        return;
    __ns_ref_active_get(&new_cred->user_ns->ns);
    __ns_ref_active_put(&old->user_ns->ns);
}

bool may_see_all_namespaces()
{
    // Both are required: living in the initial pid namespace and holding CAP_SYS_ADMIN in its
    // owning user namespace. The noaudit form is used because this is a question about visibility,
    // where a refusal is an ordinary answer.
    return task_active_pid_ns(current) == &init_pid_ns && ns_capable_noaudit(init_pid_ns.user_ns, CAP_SYS_ADMIN);
}

} // namespace vorel
