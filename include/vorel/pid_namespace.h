// Pid namespaces: the nested number spaces pids are made in (kernel/pid.cpp,
// kernel/pid_namespace.cpp).  The initial namespace is static (id 4); a deeper one has its own
// allocator, pid cache sized for its depth, parent and owning user namespace.  While bit 31 of
// pid_allocated is set the namespace takes new pids; it is cleared when its init exits.
#pragma once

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
    namespace_common ns;
    work_item work;             // destroys the namespace after its last reference
};
extern pid_namespace init_pid_ns;
// The bounds of "pid_max": at least pid_max_min, at most pid_max_max.
extern int pid_max_min;
extern int pid_max_max;

// Start-up: the limits (reported), the allocator and the pid cache of the initial namespace.
void pid_idr_init();

inline pid_namespace *get_pid_ns(pid_namespace *ns)
{
    if (ns && !is_initial_namespace(&ns->ns))
        refcount_inc(&ns->ns.count);
    return ns;
}
// Drops a reference; the last queues the namespace's destruction (and its parent's reference).
void put_pid_ns(pid_namespace *ns);

} // namespace vorel
