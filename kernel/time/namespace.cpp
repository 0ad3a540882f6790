// Time namespaces: the initial namespace and the lookup of a task's namespace data page for
// the vDSO's data mapping.
#include <vorel/bug.h>
#include <vorel/mm_types.h>
#include <vorel/sched.h>
#include <vorel/time_namespace.h>

namespace vorel {

constinit time_namespace init_time_ns = {};

time_namespace *current_time_ns() { return &init_time_ns; }

page *find_timens_vvar_page(vm_area_struct *vma)
{
    if (vma->mm == current->mm)
        return current_time_ns()->vvar_page;
    WARN(1, "vvar_page accessed remotely");
    return nullptr;
}

} // namespace vorel
