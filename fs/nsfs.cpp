// The namespace file system's side of the proxies: the active counts of every namespace a
// proxy holds, taken when a task starts using the proxy and dropped when it stops.
#include <vorel/cgroup_namespace.h>
#include <vorel/ipc_namespace.h>
#include <vorel/mnt_namespace.h>
#include <vorel/net_namespace.h>
#include <vorel/nsproxy.h>
#include <vorel/pid_namespace.h>
#include <vorel/proc_ns.h>
#include <vorel/time_namespace.h>
#include <vorel/utsname.h>

namespace vorel {

void nsproxy_ns_active_get(nsproxy *ns)
{
    __ns_ref_active_get(&ns->mnt_ns->ns);
    __ns_ref_active_get(&ns->uts_ns->ns);
    __ns_ref_active_get(&ns->ipc_ns->ns);
    __ns_ref_active_get(&ns->pid_ns_for_children->ns);
    __ns_ref_active_get(&ns->cgroup_ns->ns);
    __ns_ref_active_get(&ns->net_ns->ns);
    __ns_ref_active_get(&ns->time_ns->ns);
    __ns_ref_active_get(&ns->time_ns_for_children->ns);
}

void nsproxy_ns_active_put(nsproxy *ns)
{
    __ns_ref_active_put(&ns->mnt_ns->ns);
    __ns_ref_active_put(&ns->uts_ns->ns);
    __ns_ref_active_put(&ns->ipc_ns->ns);
    __ns_ref_active_put(&ns->pid_ns_for_children->ns);
    __ns_ref_active_put(&ns->cgroup_ns->ns);
    __ns_ref_active_put(&ns->net_ns->ns);
    __ns_ref_active_put(&ns->time_ns->ns);
    __ns_ref_active_put(&ns->time_ns_for_children->ns);
}

// Namespace files are not made in this kernel: no open file stands for a namespace.
namespace_common *proc_ns_file(const file *) { return nullptr; }

} // namespace vorel
