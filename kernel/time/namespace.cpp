// Time namespaces: the initial namespace and the lookup of a task's namespace data page for
// the vDSO's data mapping.
#include <vorel/task.h>
#include <vorel/bug.h>
#include <vorel/mm_types.h>
#include <vorel/nsproxy.h>
#include <vorel/sched.h>
#include <vorel/time_namespace.h>
#include <vorel/user_namespace.h>

namespace vorel {

extern const ns_operations timens_operations;
extern const ns_operations timens_for_children_operations;

constinit time_namespace init_time_ns = {
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .ns = NS_COMMON_INIT(NS_TYPE_TIME, TIME_NS_INIT_ID, TIME_NS_INIT_INO, &timens_operations),
    .offsets = {},
    .vvar_page = nullptr,
    .frozen_offsets = false,
};

time_namespace *current_time_ns()
{
    nsproxy *ns = current->nsproxy;
    return ns ? ns->time_ns : &init_time_ns;
}

page *find_timens_vvar_page(vm_area_struct *vma)
{
    if (vma->mm == current->mm)
        return current_time_ns()->vvar_page;
    WARN(1, "vvar_page accessed remotely");
    return nullptr;
}

// The time kind's operations.  This kernel makes no time namespace beyond the initial one, whose
// counts never change: its reference calls count nothing and nothing is ever freed.
static namespace_common *timens_get_ns(time_namespace *ns)
{
    if (!ns)
        return nullptr;
    ns_ref_get(&ns->ns);
    return &ns->ns;
}

static namespace_common *timens_get(task_struct *task)
{
    task_lock(task);
    time_namespace *ns = task->nsproxy ? task->nsproxy->time_ns : nullptr;
    namespace_common *res = timens_get_ns(ns);
    task_unlock(task);
    return res;
}

static namespace_common *timens_for_children_get(task_struct *task)
{
    task_lock(task);
    time_namespace *ns = task->nsproxy ? task->nsproxy->time_ns_for_children : nullptr;
    namespace_common *res = timens_get_ns(ns);
    task_unlock(task);
    return res;
}

static void timens_put(namespace_common *ns) { WARN_ON_ONCE(!is_initial_namespace(ns)); }

static user_namespace *timens_owner(namespace_common *ns) { return container_of(ns, time_namespace, ns)->user_ns; }

const ns_operations timens_operations = {
    .name = "time",
    .link_name = nullptr,
    .get = timens_get,
    .put = timens_put,
    .install = nullptr,
    .owner = timens_owner,
    .get_parent = nullptr,
};

const ns_operations timens_for_children_operations = {
    .name = "time_for_children",
    .link_name = "time",
    .get = timens_for_children_get,
    .put = timens_put,
    .install = nullptr,
    .owner = timens_owner,
    .get_parent = nullptr,
};

} // namespace vorel
