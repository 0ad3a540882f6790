// Control-group namespaces (kernel/cgroup/namespace.cpp): a view of the control-group
// hierarchies rooted at the groups of the css_set that was the creator's when the namespace was
// made (a clone that makes one roots it at the child's own css_set).  The initial namespace
// (id 5) is static, rooted at init_css_set, never counted or freed; the others are freed with
// their last reference, after a grace period.
#pragma once

#include <vorel/ns_common.h>
#include <vorel/rcupdate.h>

namespace vorel {

struct user_namespace;
struct ucounts;
struct css_set;

struct cgroup_namespace {
    namespace_common ns;
    user_namespace *user_ns; // the owner (referenced)
    ::vorel::ucounts *ucounts;
    css_set *root_cset; // referenced; its groups are the namespace's roots in each hierarchy
    rcu_head rcu;
};

extern cgroup_namespace init_cgroup_ns;
// The cgroup kind's operations ("cgroup").
extern const ns_operations cgroupns_operations;

// The namespace for a new proxy, with a reference: old_ns without CLONE_NEW_CGROUP_NS, else a
// new one owned by user_ns rooted at the caller's css_set: -EPERM (no CAP_SYS_ADMIN in
// user_ns), -ENOSPC (the count limit), -ENOMEM.
cgroup_namespace *copy_cgroup_ns(u64 flags, user_namespace *user_ns, cgroup_namespace *old_ns);
void free_cgroup_ns(cgroup_namespace *ns);
inline void get_cgroup_ns(cgroup_namespace *ns)
{
    if (!is_initial_namespace(&ns->ns))
        refcount_inc(&ns->ns.count);
}
inline void put_cgroup_ns(cgroup_namespace *ns)
{
    if (!is_initial_namespace(&ns->ns) && refcount_dec_and_test(&ns->ns.count))
        free_cgroup_ns(ns);
}

} // namespace vorel
