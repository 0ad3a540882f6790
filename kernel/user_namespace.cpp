// The user namespaces' state lock and setgroups switch, the "overflowuid" and "overflowgid"
// settings, and the release of a namespace's last reference.
#include <vorel/mutex.h>
#include <vorel/slab.h>
#include <vorel/sysctl.h>
#include <vorel/user_namespace.h>

namespace vorel {

const ctl_table overflow_sysctl_table[] = {
    {.procname = "overflowuid", .data = &overflowuid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_MAXOLDUID},
    {.procname = "overflowgid", .data = &overflowgid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_MAXOLDUID},
};
const unsigned int overflow_sysctl_table_size = sizeof(overflow_sysctl_table) / sizeof(overflow_sysctl_table[0]);

DEFINE_MUTEX(userns_state_mutex);

bool userns_may_setgroups(user_namespace *ns)
{
    mutex_lock(&userns_state_mutex);
    // The gid map must be written (so setgroups cannot drop groups a map could not show) and
    // the namespace must allow it.
    bool allowed = READ_ONCE(ns->gid_map.nr_extents) != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
    mutex_unlock(&userns_state_mutex);
    return allowed;
}

// The free of a namespace whose last reference went, up the parent chain while each parent's
// last reference goes with it: the sorted extent arrays of its larger maps, the record after a
// grace period, the user-namespace count of its creator, the reference on the parent.  Records
// other than the initial one come from kmalloc.
static void free_user_ns(work_item *work)
{
    user_namespace *ns = container_of(work, user_namespace, work);
    do {
        user_namespace *parent = ns->parent;
        uid_gid_map *maps[] = {&ns->uid_map, &ns->gid_map, &ns->projid_map};
        for (uid_gid_map *map : maps) {
            if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
                kfree(map->forward);
                kfree(map->reverse);
            }
        }
        ::vorel::ucounts *uc = ns->ucounts;
        kvfree_rcu_mightsleep(ns);
        if (uc)
            dec_ucount(uc, UCOUNT_USER_NAMESPACES);
        ns = parent;
    } while (ns && !is_initial_namespace(&ns->ns) && refcount_dec_and_test(&ns->ns.count));
}

void __put_user_ns(user_namespace *ns)
{
    INIT_WORK(&ns->work, free_user_ns);
    schedule_work(&ns->work);
}

} // namespace vorel
