// UTS namespaces (kernel/utsname.cpp): the system-name records a task's uname calls read (the
// record: six NUL-padded fields of 65 bytes, as newuname copies it out).  Only
// the initial namespace exists (id 2): nothing makes another, so a request for a new one at
// clone is refused.
#pragma once

#include <vorel/ns_common.h>

namespace vorel {

struct user_namespace;
struct ucounts;

constexpr unsigned __NEW_UTS_LEN = 64;
struct new_utsname {
    char sysname[__NEW_UTS_LEN + 1];
    char nodename[__NEW_UTS_LEN + 1];
    char release[__NEW_UTS_LEN + 1];
    char version[__NEW_UTS_LEN + 1];
    char machine[__NEW_UTS_LEN + 1];
    char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(new_utsname) == 390);
// uname's record: the first five fields.
constexpr unsigned long OLD_UTSNAME_SIZE = 325;

struct uts_namespace {
    new_utsname name;
    user_namespace *user_ns; // the owner
    ::vorel::ucounts *ucounts;
    namespace_common ns;
};

extern uts_namespace init_uts_ns;

} // namespace vorel
