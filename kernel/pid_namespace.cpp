// Pid namespaces: copies made at clone and unshare (at most 32 levels below the initial one,
// each level's pid records from a cache of their size made on first use), the destruction of
// one after its last reference (on the system workqueue, up the parent chain while each
// parent's last reference goes with it), the end of a namespace whose init exits (zapping),
// reboot inside a namespace, and the namespace operations.  Records other than the initial
// one come from kmalloc.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/mutex.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>
#include <vorel/user_namespace.h>

namespace vorel {

namespace {

// The pid caches of levels 1 to 32, made on first use and kept.
DEFINE_MUTEX(pid_caches_mutex);
constinit kmem_cache *pid_cache[MAX_PID_NS_LEVEL] = {};

// The cache of level's records ("pid_%u" with the level + 1): a pid with level + 1 numbers,
// kept apart from caches of the same size so that it shows under its own name.
kmem_cache *create_pid_cachep(unsigned level)
{
    kmem_cache **pkc = &pid_cache[level - 1];
    if (kmem_cache *kc = READ_ONCE(*pkc))
        return kc;
    char name[15];
    snprintf(name, sizeof(name), "pid_%u", level + 1);
    unsigned len = unsigned(sizeof(pid) + level * sizeof(upid));
    mutex_lock(&pid_caches_mutex);
    if (!*pkc)
        WRITE_ONCE(*pkc, kmem_cache_create(name, len, 0, SLABF_HWCACHE_ALIGN | SLABF_NO_MERGE, nullptr));
    mutex_unlock(&pid_caches_mutex);
    return READ_ONCE(*pkc);
}

} // namespace

int pidns_memfd_noexec_scope(const pid_namespace *ns)
{
    int scope = 0;
    for (; ns; ns = ns->parent)
        scope = max(scope, READ_ONCE(ns->memfd_noexec_scope));
    return scope;
}

pid_namespace *create_pid_namespace(user_namespace *user_ns, pid_namespace *parent_pid_ns)
{
    unsigned level = parent_pid_ns->level + 1;
    // The owner lies at or below the parent's.
    if (!in_userns(parent_pid_ns->user_ns, user_ns))
        return static_cast<pid_namespace *>(ERR_PTR(-EINVAL));
    if (level > MAX_PID_NS_LEVEL)
        return static_cast<pid_namespace *>(ERR_PTR(-ENOSPC));
    ::vorel::ucounts *uc = inc_ucount(user_ns, current_euid(), UCOUNT_PID_NAMESPACES);
    if (!uc)
        return static_cast<pid_namespace *>(ERR_PTR(-ENOSPC));
    int err = -ENOMEM;
    auto *ns = static_cast<pid_namespace *>(kzalloc(sizeof(pid_namespace), GFP_KERNEL));
    if (!ns)
        goto out_dec;
    idr_init(&ns->idr);
    ns->pid_cachep = create_pid_cachep(level);
    if (!ns->pid_cachep)
        goto out_free_idr;
    err = __ns_common_init(&ns->ns, NS_TYPE_PID, &pidns_operations, 0);
    if (err)
        goto out_free_idr;
    ns->pid_max = PID_MAX_LIMIT;
    err = register_pidns_sysctls(ns);
    if (err)
        goto out_free_ns_common;
    ns->level = level;
    ns->parent = get_pid_ns(parent_pid_ns);
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    ns->pid_allocated = PIDNS_ACCEPTING;
    ns->memfd_noexec_scope = pidns_memfd_noexec_scope(parent_pid_ns);
    __ns_tree_gen_id(&ns->ns, 0);
    ns_tree_add(&ns->ns);
    return ns;

out_free_ns_common:
    __ns_common_free(&ns->ns);
out_free_idr:
    idr_destroy(&ns->idr);
    kfree(ns);
out_dec:
    dec_ucount(uc, UCOUNT_PID_NAMESPACES);
    return static_cast<pid_namespace *>(ERR_PTR(err));
}

namespace {

void destroy_pid_namespace_work(work_item *work)
{
    pid_namespace *ns = container_of(work, pid_namespace, work);
    do {
        pid_namespace *parent = ns->parent;
        ns_tree_remove(&ns->ns);
        unregister_pidns_sysctls(ns);
        __ns_common_free(&ns->ns);
        idr_destroy(&ns->idr);
        put_user_ns(ns->user_ns);
        if (ns->ucounts)
            dec_ucount(ns->ucounts, UCOUNT_PID_NAMESPACES);
        kvfree_rcu_mightsleep(ns);
        ns = parent;
    } while (ns && !is_initial_namespace(&ns->ns) && refcount_dec_and_test(&ns->ns.count));
}

} // namespace

pid_namespace *copy_pid_ns(u64 flags, user_namespace *user_ns, pid_namespace *old_ns)
{
    if (!(flags & CLONE_NEW_PID_NS))
        return get_pid_ns(old_ns);
    // Only from the caller's own namespace: its children's namespace must not differ.
    if (task_active_pid_ns(current) != old_ns)
        return static_cast<pid_namespace *>(ERR_PTR(-EINVAL));
    return create_pid_namespace(user_ns, old_ns);
}

void put_pid_ns(pid_namespace *ns)
{
    if (ns && !is_initial_namespace(&ns->ns) && refcount_dec_and_test(&ns->ns.count)) {
        INIT_WORK(&ns->work, destroy_pid_namespace_work);
        schedule_work(&ns->work);
    }
}

bool pidns_is_ancestor(pid_namespace *child, pid_namespace *ancestor)
{
    if (child->level < ancestor->level)
        return false;
    while (child->level > ancestor->level)
        child = child->parent;
    return child == ancestor;
}

void zap_pid_ns_processes(pid_namespace *pid_ns)
{
    task_struct *me = current;
    // 1: no new pids; 2: dying children reap themselves.
    disable_pid_allocation(pid_ns);
    spin_lock_irq(&me->sighand->siglock);
    me->sighand->action[SIGCHLD - 1].handler = SIG_IGN;
    spin_unlock_irq(&me->sighand->siglock);

    // 3: every other task of the namespace is killed.
    read_lock(&tasklist_lock);
    rcu_read_lock();
    for (int nr = 2;; nr++) {
        auto *p = static_cast<pid *>(idr_get_next(&pid_ns->idr, &nr));
        if (!p)
            break;
        task_struct *task = pid_task(p, PIDKIND_PID);
        if (task && !__fatal_signal_pending(task))
            group_send_sig_info(SIGKILL, SEND_SIG_PRIV, task, PIDKIND_MAX);
    }
    rcu_read_unlock();
    read_unlock(&tasklist_lock);

    // 4: reap every child, the signal that woke the wait forgotten each time.
    long rc;
    do {
        clear_thread_flag(tif_sigpending);
        clear_thread_flag(tif_notify_signal);
        rc = kernel_wait4(-1, nullptr, WAIT_ALL_CHILDREN, nullptr);
    } while (rc != -ECHILD);

    // 5: the other namespace members, reparented elsewhere, are gone when only the init's own
    // pids are left.
    unsigned init_pids = thread_group_leader(me) ? 1 : 2;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (READ_ONCE(pid_ns->pid_allocated) == init_pids)
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);

    // 6.
    if (pid_ns->reboot)
        current->signal->group_exit_code = pid_ns->reboot;
}

// The reboot commands a namespace's init is told apart by.
constexpr u32 REBOOT_RESTART = 0x01234567, REBOOT_RESTART_WITH_COMMAND = 0xa1b2c3d4, REBOOT_POWER_OFF = 0x4321fedc,
              REBOOT_HALT = 0xcdef0123;

int reboot_pid_ns(pid_namespace *pid_ns, int cmd)
{
    if (pid_ns == &init_pid_ns)
        return 0;
    switch (u32(cmd)) {
    case REBOOT_RESTART:
    case REBOOT_RESTART_WITH_COMMAND: pid_ns->reboot = SIGHUP; break;
    case REBOOT_POWER_OFF:
    case REBOOT_HALT: pid_ns->reboot = SIGINT; break;
    default: return -EINVAL;
    }
    read_lock(&tasklist_lock);
    send_sig(SIGKILL, pid_ns->child_reaper, 1);
    read_unlock(&tasklist_lock);
    do_exit(0);
}

// ---- the namespace operations ---------------------------------------------------------------

namespace {

pid_namespace *to_pid_ns(namespace_common *ns) { return container_of(ns, pid_namespace, ns); }

namespace_common *pidns_get(task_struct *task)
{
    rcu_read_lock();
    pid_namespace *ns = task_active_pid_ns(task);
    get_pid_ns(ns);
    rcu_read_unlock();
    return ns ? &ns->ns : nullptr;
}

namespace_common *pidns_for_children_get(task_struct *task)
{
    pid_namespace *ns = nullptr;
    task_lock(task);
    if (task->nsproxy) {
        ns = task->nsproxy->pid_ns_for_children;
        get_pid_ns(ns);
    }
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

void pidns_put(namespace_common *ns) { put_pid_ns(to_pid_ns(ns)); }

int pidns_install(nsset *nsset, namespace_common *ns)
{
    pid_namespace *new_ns = to_pid_ns(ns);
    if (!ns_capable(new_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // Only into the caller's active namespace or one below it.
    if (!pidns_is_ancestor(new_ns, task_active_pid_ns(current)))
        return -EINVAL;
    nsproxy *nsp = nsset->nsproxy;
    put_pid_ns(nsp->pid_ns_for_children);
    nsp->pid_ns_for_children = get_pid_ns(new_ns);
    return 0;
}

namespace_common *pidns_get_parent(namespace_common *ns)
{
    pid_namespace *active = task_active_pid_ns(current);
    pid_namespace *p = to_pid_ns(ns)->parent;
    // The parent only when the caller sees it: its active namespace is the parent or above it.
    if (!p || !pidns_is_ancestor(p, active))
        return static_cast<namespace_common *>(ERR_PTR(-EPERM));
    return &get_pid_ns(p)->ns;
}

user_namespace *pidns_owner(namespace_common *ns) { return to_pid_ns(ns)->user_ns; }

} // namespace

const ns_operations pidns_operations = {
    .name = "pid",
    .link_name = nullptr,
    .get = pidns_get,
    .put = pidns_put,
    .install = pidns_install,
    .owner = pidns_owner,
    .get_parent = pidns_get_parent,
};

// ---- "vm.memfd_noexec" --------------------------------------------------------------------------

int pid_mfd_noexec_dointvec_minmax(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    pid_namespace *ns = task_active_pid_ns(current);
    if (write && !ns_capable(ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // The ancestors' policy is the floor: a namespace can tighten it, never loosen it.
    int parent_scope = pidns_memfd_noexec_scope(ns->parent);
    int scope = max(READ_ONCE(ns->memfd_noexec_scope), parent_scope);
    ctl_table table_copy = *table;
    table_copy.data = &scope;
    table_copy.extra1 = &parent_scope;
    int err = proc_dointvec_minmax(&table_copy, write, buffer, lenp, ppos);
    if (!err && write)
        WRITE_ONCE(ns->memfd_noexec_scope, scope);
    return err;
}

namespace {

const ctl_table pid_ns_ctl_vm_table[] = {
    {.procname = "memfd_noexec", .data = &init_pid_ns.memfd_noexec_scope, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = pid_mfd_noexec_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
};

} // namespace

// The initial namespace's operations (its record is built with the pid allocator) and the
// memfd policy entry.
static int pid_namespaces_init()
{
    init_pid_ns.ns.ops = &pidns_operations;
    register_sysctl_init("vm", pid_ns_ctl_vm_table);
    return 0;
}
subsys_initcall(pid_namespaces_init);

const ns_operations pidns_for_children_operations = {
    .name = "pid_for_children",
    .link_name = "pid",
    .get = pidns_for_children_get,
    .put = pidns_put,
    .install = pidns_install,
    .owner = pidns_owner,
    .get_parent = pidns_get_parent,
};

} // namespace vorel
