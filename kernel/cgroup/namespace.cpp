// The initial control-group namespace: a static record owned by the initial user namespace,
// never counted or freed.
#include <vorel/bug.h>
#include <vorel/task.h>
#include <vorel/sched.h>
#include <vorel/nsproxy.h>
#include <vorel/cgroup.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/user_namespace.h>

namespace vorel {

extern const ns_operations cgroupns_operations;

constinit cgroup_namespace init_cgroup_ns = {
    .ns = NS_COMMON_INIT(NS_TYPE_CGROUP, CGROUP_NS_INIT_ID, CGROUP_NS_INIT_INO, &cgroupns_operations),
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .root_cset = &init_css_set,
};

// The cgroup kind's operations.  This kernel makes no cgroup namespace beyond the initial one, whose
// counts never change: its reference calls count nothing and nothing is ever freed.
static namespace_common *cgroupns_get_ns(cgroup_namespace *ns)
{
    if (!ns)
        return nullptr;
    ns_ref_get(&ns->ns);
    return &ns->ns;
}

static namespace_common *cgroupns_get(task_struct *task)
{
    task_lock(task);
    cgroup_namespace *ns = task->nsproxy ? task->nsproxy->cgroup_ns : nullptr;
    namespace_common *res = cgroupns_get_ns(ns);
    task_unlock(task);
    return res;
}

static void cgroupns_put(namespace_common *ns) { WARN_ON_ONCE(!is_initial_namespace(ns)); }

static user_namespace *cgroupns_owner(namespace_common *ns) { return container_of(ns, cgroup_namespace, ns)->user_ns; }

const ns_operations cgroupns_operations = {
    .name = "cgroup",
    .link_name = nullptr,
    .get = cgroupns_get,
    .put = cgroupns_put,
    .install = nullptr,
    .owner = cgroupns_owner,
    .get_parent = nullptr,
};

} // namespace vorel
