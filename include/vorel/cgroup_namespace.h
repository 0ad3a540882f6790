// Control-group namespaces (kernel/cgroup/namespace.cpp).  Only the initial namespace exists
// (id 5): there are no control groups yet, so a request for a new namespace at clone is
// refused.
#pragma once

#include <vorel/ns_common.h>

namespace vorel {

struct user_namespace;
struct ucounts;

struct cgroup_namespace {
    namespace_common ns;
    user_namespace *user_ns; // the owner
    ::vorel::ucounts *ucounts;
};

extern cgroup_namespace init_cgroup_ns;

} // namespace vorel
