// System V IPC namespaces (ipc/namespace.cpp).  Only the initial namespace exists (id 1):
// there is no System V IPC, so a request for a new namespace at clone is refused.
#pragma once

#include <vorel/ns_common.h>

namespace vorel {

struct user_namespace;
struct ucounts;

struct ipc_namespace {
    namespace_common ns;
    user_namespace *user_ns; // the owner
    ::vorel::ucounts *ucounts;
};

extern ipc_namespace init_ipc_ns;

// The ipc kind's operations ("ipc").
extern const ns_operations ipcns_operations;

} // namespace vorel
