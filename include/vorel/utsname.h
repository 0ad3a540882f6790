// UTS namespaces (kernel/utsname.cpp): the system-name records a task's uname calls read.  Only
// the initial namespace exists (id 2): nothing makes another, so a request for a new one at
// clone is refused.
#pragma once

#include <vorel/ns_common.h>

namespace vorel {

struct user_namespace;
struct ucounts;

struct uts_namespace {
    user_namespace *user_ns; // the owner
    ::vorel::ucounts *ucounts;
    namespace_common ns;
};

extern uts_namespace init_uts_ns;

} // namespace vorel
