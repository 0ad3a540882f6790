// Network namespaces (net/core/net_namespace.cpp).  Only the initial namespace exists (id 7):
// there is no network stack, so a request for a new namespace at clone is refused.
#pragma once

#include <vorel/ns_common.h>

namespace vorel {

struct user_namespace;
struct ucounts;
struct proc_dir_entry;

struct net {
    namespace_common ns;
    user_namespace *user_ns; // the owner
    ::vorel::ucounts *ucounts;
    proc_dir_entry *proc_net; // the anchor of the namespace's /proc/net tree; none without a network stack
};

extern net init_net;

// The net kind's operations ("net").
extern const ns_operations netns_operations;

} // namespace vorel
