// UTS namespaces (kernel/utsname.cpp): the system-name records a task's uname calls read (the
// record: six NUL-padded fields of 65 bytes, as newuname copies it out).  The initial
// namespace (id 2) is static; clone and unshare make copies, each freed (after a grace period)
// with its last reference.  uts_sem (kernel/sys.cpp) guards every record's names.
#pragma once

#include <vorel/ns_common.h>
#include <vorel/rcupdate.h>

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
    rcu_head rcu; // the free after a grace period
};

extern uts_namespace init_uts_ns;
// The UTS kind's operations ("uts").
extern const ns_operations utsns_operations;

// The UTS sysctls under /proc/sys/kernel (kernel/utsname_sysctl.cpp), by their entry index;
// sethostname and setdomainname wake the pollers of theirs.
enum uts_proc { UTS_PROC_ARCH, UTS_PROC_OSTYPE, UTS_PROC_OSRELEASE, UTS_PROC_VERSION, UTS_PROC_HOSTNAME, UTS_PROC_DOMAINNAME };
void uts_proc_notify(uts_proc which);
// The handler of the six: the entry's field of the caller's namespace through a local copy.
int proc_do_uts_string(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// The caller's UTS namespace.
uts_namespace *current_uts_ns();

// Start-up: the initial node name and the "uts_namespace" cache.
void uts_ns_init();

// The namespace for a new proxy, with a reference: old_ns without CLONE_NEW_UTS_NS, else a
// copy of its names owned by user_ns (-ENOSPC over the count limit, -ENOMEM).
uts_namespace *copy_utsname(u64 flags, user_namespace *user_ns, uts_namespace *old_ns);
void free_uts_ns(uts_namespace *ns);
inline void get_uts_ns(uts_namespace *ns)
{
    if (!is_initial_namespace(&ns->ns))
        refcount_inc(&ns->ns.count);
}
inline void put_uts_ns(uts_namespace *ns)
{
    if (!is_initial_namespace(&ns->ns) && refcount_dec_and_test(&ns->ns.count))
        free_uts_ns(ns);
}

} // namespace vorel
