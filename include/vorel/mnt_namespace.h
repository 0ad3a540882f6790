// Mount namespaces (fs/namespace.cpp).  Only the initial namespace exists (id 8): there is no
// mount tree yet, so a request for a new namespace at clone is refused.
#pragma once

#include <vorel/ns_common.h>

namespace vorel {

struct user_namespace;
struct ucounts;

struct mnt_namespace {
    namespace_common ns;
    user_namespace *user_ns; // the owner
    ::vorel::ucounts *ucounts;
};

extern mnt_namespace init_mnt_ns;

} // namespace vorel
