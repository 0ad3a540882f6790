// Control-group namespaces: the initial record, copies made at clone and unshare (rooted at the
// caller's css_set, charged to the caller in the owner), their release, and the namespace
// operations.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cgroup.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/nsproxy.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>

namespace vorel {

constinit cgroup_namespace init_cgroup_ns = {
    .ns = NS_COMMON_INIT(NS_TYPE_CGROUP, CGROUP_NS_INIT_ID, CGROUP_NS_INIT_INO, &cgroupns_operations),
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .root_cset = &init_css_set,
    .rcu = {},
};

namespace {

cgroup_namespace *to_cg_ns(namespace_common *ns) { return container_of(ns, cgroup_namespace, ns); }

void free_cgroup_ns_rcu(rcu_head *head) { kfree(container_of(head, cgroup_namespace, rcu)); }

} // namespace

cgroup_namespace *copy_cgroup_ns(u64 flags, user_namespace *user_ns, cgroup_namespace *old_ns)
{
    BUG_ON(!old_ns);
    if (!(flags & CLONE_NEW_CGROUP_NS)) {
        get_cgroup_ns(old_ns);
        return old_ns;
    }
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return static_cast<cgroup_namespace *>(ERR_PTR(-EPERM));
    ::vorel::ucounts *uc = inc_ucount(user_ns, current_euid(), UCOUNT_CGROUP_NAMESPACES);
    if (!uc)
        return static_cast<cgroup_namespace *>(ERR_PTR(-ENOSPC));

    // The caller's css_set is the new root (cgroup_mutex is not needed for the reference).
    spin_lock_irq(&css_set_lock);
    css_set *cset = task_css_set(current);
    get_css_set(cset);
    spin_unlock_irq(&css_set_lock);

    int err = -ENOMEM;
    auto *ns = static_cast<cgroup_namespace *>(kzalloc(sizeof(cgroup_namespace), GFP_KERNEL_ACCOUNT));
    if (!ns)
        goto fail;
    err = __ns_common_init(&ns->ns, NS_TYPE_CGROUP, &cgroupns_operations, 0);
    if (err) {
        kfree(ns);
        goto fail;
    }
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    ns->root_cset = cset;
    __ns_tree_gen_id(&ns->ns, 0);
    ns_tree_add(&ns->ns);
    return ns;

fail:
    put_css_set(cset);
    dec_ucount(uc, UCOUNT_CGROUP_NAMESPACES);
    return static_cast<cgroup_namespace *>(ERR_PTR(err));
}

void free_cgroup_ns(cgroup_namespace *ns)
{
    ns_tree_remove(&ns->ns);
    put_css_set(ns->root_cset);
    dec_ucount(ns->ucounts, UCOUNT_CGROUP_NAMESPACES);
    put_user_ns(ns->user_ns);
    __ns_common_free(&ns->ns);
    call_rcu(&ns->rcu, free_cgroup_ns_rcu);
}

namespace {

namespace_common *cgroupns_get(task_struct *task)
{
    cgroup_namespace *ns = nullptr;
    task_lock(task);
    if (nsproxy *nsp = task->nsproxy) {
        ns = nsp->cgroup_ns;
        get_cgroup_ns(ns);
    }
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

void cgroupns_put(namespace_common *ns) { put_cgroup_ns(to_cg_ns(ns)); }

int cgroupns_install(nsset *nsset, namespace_common *ns)
{
    cgroup_namespace *cgroup_ns = to_cg_ns(ns);
    if (!ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN) || !ns_capable(cgroup_ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    nsproxy *nsp = nsset->nsproxy;
    // The namespace already in use: nothing changes.
    if (cgroup_ns == nsp->cgroup_ns)
        return 0;
    get_cgroup_ns(cgroup_ns);
    put_cgroup_ns(nsp->cgroup_ns);
    nsp->cgroup_ns = cgroup_ns;
    return 0;
}

user_namespace *cgroupns_owner(namespace_common *ns) { return to_cg_ns(ns)->user_ns; }

} // namespace

const ns_operations cgroupns_operations = {
    .name = "cgroup",
    .link_name = nullptr,
    .get = cgroupns_get,
    .put = cgroupns_put,
    .install = cgroupns_install,
    .owner = cgroupns_owner,
    .get_parent = nullptr,
};

} // namespace vorel
