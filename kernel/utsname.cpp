// UTS namespaces: the initial record (owned by the initial user namespace, never counted or
// freed; its release and version are the build's, its node name the "hostname=" parameter's or
// "(none)"), copies made at clone and unshare, their release, and the namespace operations.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/nsproxy.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sys.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>
#include <vorel/uts_release.h>
#include <vorel/utsname.h>

namespace vorel {

// A new namespace is charged, allocated and filled while still private, and enters the namespace
// tree only once complete. Its release takes it off the tree first, then drops the charge and the
// user namespace reference, and leaves the memory to an RCU callback. uts_ns_init has to run
// before the first clone, as the cache pointer is null until then.
extern char init_nodename[];

constinit uts_namespace init_uts_ns = {
    .name = {.sysname = "Vorel", .nodename = "(none)", .release = VOREL_RELEASE, .version = VOREL_VERSION, .machine = "ppc",
             .domainname = "(none)"},
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .ns = NS_COMMON_INIT(NS_TYPE_UTS, UTS_NS_INIT_ID, UTS_NS_INIT_INO, &utsns_operations),
};

static constinit kmem_cache *uts_ns_cache = nullptr;

void uts_ns_init()
{
    strscpy(init_uts_ns.name.nodename, init_nodename);
    uts_ns_cache = kmem_cache_create("uts_namespace", sizeof(uts_namespace), 0, SLABF_PANIC, nullptr);
}

// Steps back from the embedded ns member to its record, so the argument must lie inside a
// uts_namespace.
static uts_namespace *to_uts_ns(namespace_common *ns) { return container_of(ns, uts_namespace, ns); }

// A new namespace with old_ns's names, charged to the caller in user_ns.
static uts_namespace *clone_uts_ns(user_namespace *user_ns, uts_namespace *old_ns)
{
    ::vorel::ucounts *uc = inc_ucount(user_ns, current_euid(), UCOUNT_UTS_NAMESPACES);
    if (!uc)
        return static_cast<uts_namespace *>(ERR_PTR(-ENOSPC));
    // Preset for a failed allocation; the result of __ns_common_init replaces it afterwards.
    int err = -ENOMEM;
    auto *ns = static_cast<uts_namespace *>(kmem_cache_zalloc(uts_ns_cache, GFP_KERNEL));
    if (!ns)
        goto fail_dec;
    err = __ns_common_init(&ns->ns, NS_TYPE_UTS, &utsns_operations, 0);
    if (err)
        goto fail_free;
    ns->ucounts = uc;
    // Writers change the names under the write side of uts_sem, so holding it for reading keeps a
    // half-written name out of the copy.
    down_read(uts_sem());
    memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
    ns->user_ns = get_user_ns(user_ns);
    up_read(uts_sem());
    __ns_tree_gen_id(&ns->ns, 0);
    ns_tree_add(&ns->ns);
    return ns;

// Undoes the steps in reverse: a failed __ns_common_init falls through both labels, a failed
// allocation enters at the second with nothing to free.
fail_free:
    kmem_cache_free(uts_ns_cache, ns);
fail_dec:
    dec_ucount(uc, UCOUNT_UTS_NAMESPACES);
    return static_cast<uts_namespace *>(ERR_PTR(err));
}

// On success the caller owns one reference, to old_ns itself without the flag or to the copy with
// it; a failed copy gives an error pointer.
uts_namespace *copy_utsname(u64 flags, user_namespace *user_ns, uts_namespace *old_ns)
{
    BUG_ON(!old_ns);
    get_uts_ns(old_ns);
    if (!(flags & CLONE_NEW_UTS_NS))
        return old_ns;
    uts_namespace *new_ns = clone_uts_ns(user_ns, old_ns);
    // The reference taken above only kept old_ns alive during the copy, so it goes whether or not
    // that succeeded.
    put_uts_ns(old_ns);
    return new_ns;
}

static void free_uts_ns_rcu(rcu_head *head)
{
    kmem_cache_free(uts_ns_cache, container_of(head, uts_namespace, rcu));
}

void free_uts_ns(uts_namespace *ns)
{
    ns_tree_remove(&ns->ns);
    dec_ucount(ns->ucounts, UCOUNT_UTS_NAMESPACES);
    put_user_ns(ns->user_ns);
    __ns_common_free(&ns->ns);
    call_rcu(&ns->rcu, free_uts_ns_rcu);
}

// Takes the reference under the task lock, before the task can switch its nsproxy; a task without
// one yields null.
static namespace_common *utsns_get(task_struct *task)
{
    uts_namespace *ns = nullptr;
    task_lock(task);
    if (nsproxy *nsp = task->nsproxy) {
        ns = nsp->uts_ns;
        get_uts_ns(ns);
    }
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

static void utsns_put(namespace_common *ns) { put_uts_ns(to_uts_ns(ns)); }

static int utsns_install(nsset *nsset, namespace_common *new_ns)
{
    uts_namespace *ns = to_uts_ns(new_ns);
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // Taken before the old one is dropped, so reinstalling the current namespace cannot release
    // its last reference in between.
    get_uts_ns(ns);
    put_uts_ns(nsset->nsproxy->uts_ns);
    nsset->nsproxy->uts_ns = ns;
    return 0;
}

static user_namespace *utsns_owner(namespace_common *ns) { return to_uts_ns(ns)->user_ns; }

const ns_operations utsns_operations = {
    .name = "uts",
    .link_name = nullptr,
    .get = utsns_get,
    .put = utsns_put,
    .install = utsns_install,
    .owner = utsns_owner,
    .get_parent = nullptr,
};

} // namespace vorel
