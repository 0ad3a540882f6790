// Time namespaces: the initial namespace and the lookup of a task's namespace data page for
// the vDSO's data mapping.
#include <vorel/bug.h>
#include <vorel/mm_types.h>
#include <vorel/nsproxy.h>
#include <vorel/sched.h>
#include <vorel/time_namespace.h>
#include <vorel/user_namespace.h>

namespace vorel {

constinit time_namespace init_time_ns = {
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .ns = NS_COMMON_INIT(NS_TYPE_TIME, TIME_NS_INIT_ID, TIME_NS_INIT_INO, nullptr),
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

} // namespace vorel
