// Control-group namespaces (kernel/cgroup/namespace.cpp).  Only the initial namespace exists
// (id 5), rooted at init_css_set: a request for a new namespace at clone is refused.
#pragma once

#include <vorel/ns_common.h>

namespace vorel {

struct user_namespace;
struct ucounts;
struct css_set;

struct cgroup_namespace {
    namespace_common ns;
    user_namespace *user_ns; // the owner
    ::vorel::ucounts *ucounts;
    css_set *root_cset; // its groups are the namespace's roots in each hierarchy
};

extern cgroup_namespace init_cgroup_ns;

// The cgroup kind's operations ("cgroup").
extern const ns_operations cgroupns_operations;

} // namespace vorel
