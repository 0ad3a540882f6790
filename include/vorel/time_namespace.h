// Time namespaces (kernel/time/namespace.cpp): the offsets a namespace adds to the monotonic
// and boot-time clocks of the tasks inside it, and the namespace's own vDSO data page that
// carries them to user space.  A new namespace is made by clone or unshare as the namespace
// for the caller's children; the first task that enters it (at its next fork, exec or setns)
// freezes the offsets and fills the data page.  Until then the offsets can be set through
// /proc/<pid>/timens_offsets.  The initial namespace has zero offsets and is never counted or
// freed.
#pragma once

#include <vorel/ktime.h>
#include <vorel/ns_common.h>
#include <vorel/rcupdate.h>
#include <vorel/time64.h>
#include <vorel/timekeeping.h>

namespace vorel {

struct page;
struct vm_area_struct;
struct user_namespace;
struct ucounts;
struct nsproxy;
struct task_struct;
struct seq_file;
struct file;

struct timens_offsets {
    timespec64 monotonic; // added to monotonic, monotonic-raw and monotonic-coarse reads
    timespec64 boottime;  // added to boot-time and boot-time-alarm reads
};

struct time_namespace {
    user_namespace *user_ns;   // the owner (referenced)
    ::vorel::ucounts *ucounts; // the charge against the owner's time-namespace limit
    namespace_common ns;
    timens_offsets offsets;
    page *vvar_page;           // the namespace's vDSO data page (none for the initial one)
    bool frozen_offsets;       // set when the first task enters
    rcu_head rcu;              // the free after a grace period
};

extern time_namespace init_time_ns;
// The time kind's operations: "time" (the task's own namespace) and "time_for_children".
extern const ns_operations timens_operations;
extern const ns_operations timens_for_children_operations;

// The namespace for a new proxy's children, with a reference: old without the new-time-
// namespace flag (0x80), else a new namespace owned by user_ns with old's offsets, not frozen:
// -ENOSPC over the owner's count limit, -ENOMEM, or the inode-number allocator's error.
time_namespace *copy_time_ns(u64 flags, user_namespace *user_ns, time_namespace *old);
void free_time_ns(time_namespace *ns);
inline time_namespace *get_time_ns(time_namespace *ns)
{
    if (!is_initial_namespace(&ns->ns))
        refcount_inc(&ns->ns.count);
    return ns;
}
inline void put_time_ns(time_namespace *ns)
{
    if (!is_initial_namespace(&ns->ns) && refcount_dec_and_test(&ns->ns.count))
        free_time_ns(ns);
}

// A new proxy of a fork (or exec): when its namespace for children differs from its own, the
// task enters the one for children.
void timens_on_fork(nsproxy *nsproxy, task_struct *tsk);
// The task enters ns: the first entry freezes the offsets and fills the namespace's data page;
// the vDSO data mappings of the task's address space are emptied so that the next read faults
// in the page of the new namespace.
void timens_commit(task_struct *tsk, time_namespace *ns);

// The page of the current task's namespace for a fault in a vDSO data mapping of its own
// address space (null: the task reads the real page); another address space's mapping gets a
// warning and null.
page *find_timens_vvar_page(vm_area_struct *vma);
// The namespace's data page: 0 or -ENOMEM; and its release.
int timens_vdso_alloc_vvar_page(time_namespace *ns);
void timens_vdso_free_vvar_page(time_namespace *ns);

// An absolute time t of the clock as the namespace sees it, on the host's clock: the
// monotonic offset for CLOCK_MONOTONIC, the boot-time offset for CLOCK_BOOTTIME and
// CLOCK_BOOTTIME_ALARM, other clocks unchanged; a time below the offset gives 0 (expired).
ktime_t do_timens_ktime_to_host(int clockid, ktime_t t, const timens_offsets *offsets);

// /proc/<pid>/timens_offsets (of the task's namespace for children): the two lines of the
// offsets; and setting them from the parsed entries: 0, -ESRCH (no namespace), -EPERM (the
// opener lacks CAP_SYS_TIME in the owner), -EINVAL (a clock other than 1 and 7), -ERANGE (an
// offset or the clock moved by it out of range), -EACCES (a task has entered).  All entries or
// none are stored.
struct proc_timens_offset {
    int clockid;
    timespec64 val;
};
int proc_timens_show_offsets(task_struct *p, seq_file *m);
int proc_timens_set_offset(file *file, task_struct *p, proc_timens_offset *offsets, int noffsets);

// The time namespace of the current task.
time_namespace *current_time_ns();

// The current task's view of the monotonic and boot clocks: the host's plus its namespace's
// offsets; an absolute time of that view back on the host's clock.
inline void timens_add_monotonic(timespec64 *ts)
{
    time_namespace *ns = current_time_ns();
    if (!is_initial_namespace(&ns->ns))
        *ts = timespec64_add(*ts, ns->offsets.monotonic);
}
inline void timens_add_boottime(timespec64 *ts)
{
    time_namespace *ns = current_time_ns();
    if (!is_initial_namespace(&ns->ns))
        *ts = timespec64_add(*ts, ns->offsets.boottime);
}
inline ktime_t timens_ktime_to_host(int clockid, ktime_t tim)
{
    time_namespace *ns = current_time_ns();
    if (is_initial_namespace(&ns->ns))
        return tim;
    return do_timens_ktime_to_host(clockid, tim, &ns->offsets);
}

} // namespace vorel
