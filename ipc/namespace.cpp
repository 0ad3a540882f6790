// The initial IPC namespace: a static record owned by the initial user namespace, never counted
// or freed.
#include <vorel/bug.h>
#include <vorel/task.h>
#include <vorel/sched.h>
#include <vorel/nsproxy.h>
#include <vorel/ipc_namespace.h>
#include <vorel/user_namespace.h>

namespace vorel {

extern const ns_operations ipcns_operations;

constinit ipc_namespace init_ipc_ns = {
    .ns = NS_COMMON_INIT(NS_TYPE_IPC, IPC_NS_INIT_ID, IPC_NS_INIT_INO, &ipcns_operations),
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
};

// The ipc kind's operations.  This kernel makes no ipc namespace beyond the initial one, whose
// counts never change: its reference calls count nothing and nothing is ever freed.
static namespace_common *ipcns_get_ns(ipc_namespace *ns)
{
    if (!ns)
        return nullptr;
    ns_ref_get(&ns->ns);
    return &ns->ns;
}

static namespace_common *ipcns_get(task_struct *task)
{
    task_lock(task);
    ipc_namespace *ns = task->nsproxy ? task->nsproxy->ipc_ns : nullptr;
    namespace_common *res = ipcns_get_ns(ns);
    task_unlock(task);
    return res;
}

static void ipcns_put(namespace_common *ns) { WARN_ON_ONCE(!is_initial_namespace(ns)); }

static user_namespace *ipcns_owner(namespace_common *ns) { return container_of(ns, ipc_namespace, ns)->user_ns; }

const ns_operations ipcns_operations = {
    .name = "ipc",
    .link_name = nullptr,
    .get = ipcns_get,
    .put = ipcns_put,
    .install = nullptr,
    .owner = ipcns_owner,
    .get_parent = nullptr,
};

} // namespace vorel
