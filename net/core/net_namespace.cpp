// The initial network namespace: a static record owned by the initial user namespace, never
// counted or freed.
#include <vorel/bug.h>
#include <vorel/task.h>
#include <vorel/sched.h>
#include <vorel/nsproxy.h>
#include <vorel/net_namespace.h>
#include <vorel/user_namespace.h>

namespace vorel {

extern const ns_operations netns_operations;

constinit net init_net = {
    .ns = NS_COMMON_INIT(NS_TYPE_NET, NET_NS_INIT_ID, NET_NS_INIT_INO, &netns_operations),
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .proc_net = nullptr,
};

// The net kind's operations.  This kernel makes no net namespace beyond the initial one, whose
// counts never change: its reference calls count nothing and nothing is ever freed.
static namespace_common *netns_get_ns(net *ns)
{
    if (!ns)
        return nullptr;
    ns_ref_get(&ns->ns);
    return &ns->ns;
}

static namespace_common *netns_get(task_struct *task)
{
    task_lock(task);
    net *ns = task->nsproxy ? task->nsproxy->net_ns : nullptr;
    namespace_common *res = netns_get_ns(ns);
    task_unlock(task);
    return res;
}

static void netns_put(namespace_common *ns) { WARN_ON_ONCE(!is_initial_namespace(ns)); }

static user_namespace *netns_owner(namespace_common *ns) { return container_of(ns, net, ns)->user_ns; }

const ns_operations netns_operations = {
    .name = "net",
    .link_name = nullptr,
    .get = netns_get,
    .put = netns_put,
    .install = nullptr,
    .owner = netns_owner,
    .get_parent = nullptr,
};

} // namespace vorel
