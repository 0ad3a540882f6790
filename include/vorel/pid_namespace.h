// Pid namespaces: the nested number spaces pids are made in (kernel/pid.cpp,
// kernel/pid_namespace.cpp).  The initial namespace is static (id 4); a deeper one, made at
// clone or unshare, has its own allocator, pid cache sized for its depth, parent and owning
// user namespace.  While bit 31 of pid_allocated is set the namespace takes new pids; it is
// cleared when its init exits, which then ends every other task of the namespace.
#pragma once

#include <vorel/sysctl.h>

#include <vorel/idr.h>
#include <vorel/ns_common.h>
#include <vorel/rcupdate.h>
#include <vorel/workqueue.h>

namespace vorel {

struct task_struct;
struct kmem_cache;
struct user_namespace;
struct ucounts;

constexpr int PID_MAX_DEFAULT = 32768;
constexpr int PID_MAX_LIMIT = 32768;
constexpr int RESERVED_PIDS = 300; // skipped once the cyclic cursor has passed them
constexpr unsigned PIDNS_ACCEPTING = 0x80000000;
constexpr unsigned MAX_PID_NS_LEVEL = 32;

struct pid_namespace {
    struct idr idr;             // number -> pid record; null while reserved
    rcu_head rcu;
    unsigned int pid_allocated; // pids in use, with PIDNS_ACCEPTING
    task_struct *child_reaper;  // the namespace's init
    kmem_cache *pid_cachep;     // pid records sized for this level
    unsigned int level;
    int pid_max;
    pid_namespace *parent;      // referenced
    user_namespace *user_ns;    // the owner, referenced
    ::vorel::ucounts *ucounts;  // the charge against the creator's limits
    int reboot;                 // the init's exit code after a reboot inside: SIGHUP, SIGINT or 0
    namespace_common ns;
    work_item work;             // destroys the namespace after its last reference
    sysctl_set set;             // "kernel/pid_max" of this namespace
    ctl_table_header *sysctls;
    int memfd_noexec_scope;     // 0-2: what executability memfd_create gives ("vm.memfd_noexec")
};
extern pid_namespace init_pid_ns;
// The bounds of "pid_max": at least pid_max_min, at most pid_max_max.
extern int pid_max_min;
extern int pid_max_max;

// The memfd exec policy in force for the namespace: the largest scope of it and its ancestors.
int pidns_memfd_noexec_scope(const pid_namespace *ns);
// "vm.memfd_noexec": the caller's active namespace's policy (the larger of its own and its
// ancestors'); a write needs CAP_SYS_ADMIN in its owner (-EPERM) and lies between the
// ancestors' policy and 2 (-EINVAL).
int pid_mfd_noexec_dointvec_minmax(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// Start-up: the limits (reported), the allocator and the pid cache of the initial namespace.
void pid_idr_init();
// The namespace's own "kernel/pid_max" (its set, seen by tasks whose active namespace it is):
// 0 or -ENOMEM; and its removal.
int register_pidns_sysctls(pid_namespace *ns);
void unregister_pidns_sysctls(pid_namespace *ns);

inline pid_namespace *get_pid_ns(pid_namespace *ns)
{
    if (ns && !is_initial_namespace(&ns->ns))
        refcount_inc(&ns->ns.count);
    return ns;
}
// Drops a reference; the last queues the namespace's destruction (and its parent's reference).
void put_pid_ns(pid_namespace *ns);

// The pid kind's operations ("pid", and "pid_for_children" for the namespace of the children).
extern const ns_operations pidns_operations;
extern const ns_operations pidns_for_children_operations;
// The namespace for a new proxy's children, with a reference: old_ns without CLONE_NEW_PID_NS,
// else a new one below it owned by user_ns: -EINVAL (old_ns is not the caller's active one, or
// user_ns is not at or below its owner), -ENOSPC (deeper than 32 levels, the count limit),
// -ENOMEM.
pid_namespace *copy_pid_ns(u64 flags, user_namespace *user_ns, pid_namespace *old_ns);
// A new namespace below parent_pid_ns owned by user_ns (copy_pid_ns's checks but the first).
pid_namespace *create_pid_namespace(user_namespace *user_ns, pid_namespace *parent_pid_ns);
// Whether ancestor is child or lies above it.
bool pidns_is_ancestor(pid_namespace *child, pid_namespace *ancestor);
// The exit of a namespace's init, its last thread: stops pid allocation, kills every other
// task of the namespace and returns once they are all gone.
void zap_pid_ns_processes(pid_namespace *pid_ns);
// reboot inside a namespace: 0 for the initial one; -EINVAL for an unknown command; else the
// namespace's init is killed with the command's exit code and the caller exits.
int reboot_pid_ns(pid_namespace *pid_ns, int cmd);

} // namespace vorel
