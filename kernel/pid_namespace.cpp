// The release of a pid namespace's last reference: its destruction runs on the system
// workqueue, up the parent chain while each parent's last reference goes with it.  Records
// other than the initial one come from kmalloc.
#include <vorel/pid_namespace.h>
#include <vorel/slab.h>
#include <vorel/user_namespace.h>

namespace vorel {

static void destroy_pid_namespace_work(work_item *work)
{
    pid_namespace *ns = container_of(work, pid_namespace, work);
    do {
        pid_namespace *parent = ns->parent;
        idr_destroy(&ns->idr);
        put_user_ns(ns->user_ns);
        if (ns->ucounts)
            dec_ucount(ns->ucounts, UCOUNT_PID_NAMESPACES);
        kvfree_rcu_mightsleep(ns);
        ns = parent;
    } while (ns && !is_initial_namespace(&ns->ns) && refcount_dec_and_test(&ns->ns.count));
}

void put_pid_ns(pid_namespace *ns)
{
    if (ns && !is_initial_namespace(&ns->ns) && refcount_dec_and_test(&ns->ns.count)) {
        INIT_WORK(&ns->work, destroy_pid_namespace_work);
        schedule_work(&ns->work);
    }
}

} // namespace vorel
