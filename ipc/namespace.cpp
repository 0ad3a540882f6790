// IPC namespaces: the initial one (a static record owned by the initial user namespace, never
// counted or freed), copies made at clone and unshare charged to the creator's counts, their
// release from a work item after a grace period, and the namespace-file operations.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/ipc_namespace.h>
#include <vorel/msg.h>
#include <vorel/nsproxy.h>
#include <vorel/sched.h>
#include <vorel/sem.h>
#include <vorel/shm.h>
#include <vorel/slab.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>
#include <vorel/workqueue.h>

namespace vorel {

// Creates, shares and tears down the per-namespace state behind System V IPC. copy_ipcs either
// takes another reference or goes through create_ipc_ns, which enters the new namespace in the
// namespace tree only once it is fully built. Dropping the last reference in put_ipc_ns takes it
// out of the tree and pushes it on free_ipc_list, which free_ipc later empties. The operations
// table at the end gives generic namespace code the same get and put paths.
extern const ns_operations ipcns_operations;

// With a null ucounts this record could not go through free_ipc_ns as a created one does;
// put_ipc_ns returns early for it, so it never gets there.
constinit ipc_namespace init_ipc_ns = {
    .ids = {},
    .sem_ctls = {SEMMSL_DEFAULT, SEMMNS_DEFAULT, SEMOPM_DEFAULT, SEMMNI_DEFAULT},
    .used_sems = 0,
    .msg_ctlmax = MSGMAX_DEFAULT,
    .msg_ctlmnb = MSGMNB_DEFAULT,
    .msg_ctlmni = MSGMNI_DEFAULT,
    .msg_bytes = ATOMIC64_INIT(0),
    .msg_hdrs = ATOMIC64_INIT(0),
    .shm_ctlmax = SHMMAX_DEFAULT,
    .shm_ctlall = SHMALL_DEFAULT,
    .shm_tot = 0,
    .shm_ctlmni = SHMMNI_DEFAULT,
    .shm_rmid_forced = 0,
    .ipc_set = {},
    .ipc_sysctls = nullptr,
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .free_node = {},
    .ns = NS_COMMON_INIT(NS_TYPE_IPC, IPC_NS_INIT_ID, IPC_NS_INIT_INO, &ipcns_operations),
};

// Returns 0 or the first error, with the sets already made torn down again, so a caller has none
// to undo on failure.
int ipc_init_ns_sets(ipc_namespace *ns)
{
    int err = sem_init_ns(ns);
    if (err)
        return err;
    err = shm_init_ns(ns);
    if (err) {
        sem_exit_ns(ns);
        return err;
    }
    err = msg_init_ns(ns);
    if (err)
        ipc_exit_ns_sets(ns);
    return err;
}

// Covers semaphores and shared memory only: the message set is either the one that failed to
// initialise or is ended separately by free_ipc_ns.
void ipc_exit_ns_sets(ipc_namespace *ns)
{
    sem_exit_ns(ns);
    shm_exit_ns(ns);
}

// ---- release -------------------------------------------------------------------------------------

static constinit llist_head free_ipc_list = {};

// The counts and the user namespace are reached through ns, so both are given back before kfree.
static void free_ipc_ns(ipc_namespace *ns)
{
    msg_exit_ns(ns);
    ipc_exit_ns_sets(ns);
    retire_ipc_sysctls(ns);
    dec_ucount(ns->ucounts, UCOUNT_IPC_NAMESPACES);
    put_user_ns(ns->user_ns);
    __ns_common_free(&ns->ns);
    kfree(ns);
}

// Every namespace pushed since the last run, after a grace period (readers of their objects
// may still be inside RCU sections).
static void free_ipc(work_item *)
{
    // Detaching the whole list leaves it empty, so the next push counts as a first one and queues
    // the work again.
    llist_node *list = llist_del_all(&free_ipc_list);
    if (!list)
        return;
    // One grace period serves the whole detached batch, however many namespaces it holds.
    synchronize_rcu();
    while (list) {
        // The link lies inside the namespace about to be freed, so it is read first.
        llist_node *next = list->next;
        free_ipc_ns(container_of(list, ipc_namespace, free_node));
        list = next;
    }
}
static DECLARE_WORK(free_ipc_work, free_ipc);

// Null passes through, which lets ipcns_get hand on whatever pointer it finds.
ipc_namespace *get_ipc_ns(ipc_namespace *ns)
{
    if (ns)
        ns_ref_get(&ns->ns);
    return ns;
}

void put_ipc_ns(ipc_namespace *ns)
{
    if (!ns || is_initial_namespace(&ns->ns))
        return;
    if (!refcount_dec_and_test(&ns->ns.count))
        return;
    // Out of the tree first, so that lookups there stop finding a namespace whose count has
    // reached 0.
    ns_tree_remove(&ns->ns);
    // The first push queues the work; later ones ride along.
    if (llist_add(&ns->free_node, &free_ipc_list))
        schedule_work(&free_ipc_work);
}

// ---- creation -------------------------------------------------------------------------------------

static ipc_namespace *create_ipc_ns(user_namespace *user_ns, ipc_namespace *)
{
    ::vorel::ucounts *uc;
    int err;
    // Charges the creator, retrying as long as flush_work reports that it had to wait for a run;
    // an idle work means no count is about to return, and the call ends with -ENOSPC.
    for (;;) {
        uc = inc_ucount(user_ns, current_euid(), UCOUNT_IPC_NAMESPACES);
        if (uc)
            break;
        // Namespaces are freed from the work: when frees were pending their counts may have
        // come back.
        if (!flush_work(&free_ipc_work))
            return ERR_PTR<ipc_namespace>(-ENOSPC);
    }
    err = -ENOMEM;
    auto *ns = static_cast<ipc_namespace *>(kzalloc(sizeof(ipc_namespace), GFP_KERNEL_ACCOUNT));
    if (!ns)
        goto fail_dec;
    err = __ns_common_init(&ns->ns, NS_TYPE_IPC, &ipcns_operations, 0);
    if (err)
        goto fail_free;
    __ns_tree_gen_id(&ns->ns, 0);
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    // setup_ipc_sysctls reports only success or failure, so the error code is set beforehand.
    err = -ENOMEM;
    if (!setup_ipc_sysctls(ns))
        goto fail_put;
    err = ipc_init_ns_sets(ns);
    if (err)
        goto fail_sysctls;
    // Nothing after this can fail, which is why the labels below need no tree removal.
    ns_tree_add(&ns->ns);
    return ns;

// The labels fall through, undoing the steps in reverse from the point of failure.
fail_sysctls:
    retire_ipc_sysctls(ns);
fail_put:
    put_user_ns(ns->user_ns);
    __ns_common_free(&ns->ns);
fail_free:
    kfree(ns);
fail_dec:
    dec_ucount(uc, UCOUNT_IPC_NAMESPACES);
    return ERR_PTR<ipc_namespace>(err);
}

// With the flag set, the new namespace takes nothing from ns, neither objects nor limits.
ipc_namespace *copy_ipcs(u64 flags, user_namespace *user_ns, ipc_namespace *ns)
{
    if (!(flags & CLONE_NEW_IPC_NS))
        return get_ipc_ns(ns);
    return create_ipc_ns(user_ns, ns);
}

// ---- the namespace files ------------------------------------------------------------------------

static ipc_namespace *to_ipc_ns(namespace_common *ns) { return container_of(ns, ipc_namespace, ns); }

// The task lock keeps nsproxy in place until the reference is taken; a task that has none yields
// null.
static namespace_common *ipcns_get(task_struct *task)
{
    ipc_namespace *ns = nullptr;
    task_lock(task);
    if (nsproxy *nsp = task->nsproxy)
        ns = get_ipc_ns(nsp->ipc_ns);
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

static void ipcns_put(namespace_common *ns) { put_ipc_ns(to_ipc_ns(ns)); }

// The caller needs CAP_SYS_ADMIN over both the target's owner and the user namespace of the
// credentials being installed; a refusal comes before nsset is changed.
static int ipcns_install(nsset *nsset, namespace_common *new_ns)
{
    ipc_namespace *ns = to_ipc_ns(new_ns);
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    put_ipc_ns(nsset->nsproxy->ipc_ns);
    nsset->nsproxy->ipc_ns = get_ipc_ns(ns);
    return 0;
}

// No reference is taken, so the result is good only while the namespace itself is held.
static user_namespace *ipcns_owner(namespace_common *ns) { return to_ipc_ns(ns)->user_ns; }

const ns_operations ipcns_operations = {
    .name = "ipc",
    .link_name = nullptr,
    .get = ipcns_get,
    .put = ipcns_put,
    .install = ipcns_install,
    .owner = ipcns_owner,
    .get_parent = nullptr,
};

} // namespace vorel
