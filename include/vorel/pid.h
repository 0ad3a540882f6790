// Pid records (kernel/pid.cpp).  One record stands for one number in the pid namespace it was
// made in and in every ancestor of it, with a number of its own at each level.  Tasks hang on
// records by kind (the thread, its thread group, its process group, its session), so that a
// group is found from one record; a task reaches its thread record through thread_pid and the
// others through its signal record.
//
// A record lives while its count is positive: the task links hold no count (the creator's
// reference passes to thread_pid), pidfds and other holders take their own.  It leaves its
// namespaces' allocators in free_pid, when the last task using it is released, and its memory
// goes after a grace period.  Task links are RCU lists written under the task-list lock.
#pragma once

#include <vorel/list.h>
#include <vorel/pid_namespace.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/rhashtable_types.h>
#include <vorel/wait.h>

namespace vorel {

struct task_struct;
struct dentry;
struct pidfs_attr;
struct ctl_table;

enum pid_type {
    PIDKIND_PID,  // the thread
    PIDKIND_TGID, // the thread group (linked only on the group leader)
    PIDKIND_PGID,
    PIDKIND_SID,
    PIDKIND_MAX,
};

// The number at one level, and the namespace of that level.
struct upid {
    int nr;
    pid_namespace *ns;
};

struct pid {
    refcount_t count;
    unsigned int level; // depth of the namespace the pid was made in
    // The pid file system's side: inode number (0 until registered), hash-table link, stashed
    // dentry, and the attribute record (none, the dead marker, or a record).
    u64 ino;
    rhash_head pidfs_hash;
    dentry *stashed;
    pidfs_attr *attr;
    hlist_head tasks[PIDKIND_MAX];
    hlist_head inodes;       // cleared at allocation
    wait_queue_head wait_pidfd; // woken when the task exits
    rcu_head rcu;
    upid numbers[1]; // level + 1 entries, the innermost last
};

// The record of the boot task: number 0 in the initial namespace.
extern pid init_struct_pid;

// ---- allocation ------------------------------------------------------------------------------

// A new pid in ns and every ancestor, with the requested ids (innermost first) where given:
// the record or an error pointer (-EINVAL, -EPERM, -EEXIST, -EAGAIN, -ENOMEM).
pid *alloc_pid(pid_namespace *ns, const int *set_tid, size_t set_tid_size);
// Takes the pid out of its namespaces' allocators and drops its reference after a grace period.
void free_pid(pid *p);
// Frees the non-null ones of four collected records, the last first.
void free_pids(pid *pids[PIDKIND_MAX]);
void put_pid(pid *p);
inline pid *get_pid(pid *p)
{
    if (p)
        refcount_inc(&p->count);
    return p;
}
// Stops new pids in the namespace.
void disable_pid_allocation(pid_namespace *ns);

// ---- task links ------------------------------------------------------------------------------

// The task's record of the kind: thread_pid for the thread, the signal record's for the rest
// (none on a task without a signal record).
pid **task_pid_ptr(task_struct *task, pid_type type);
inline pid *task_pid(task_struct *task) { return *task_pid_ptr(task, PIDKIND_PID); }
// Links the task first on its record's list of the kind (under the task-list lock).
void attach_pid(task_struct *task, pid_type type);
// Unlink and set the task's record of the kind to null (detach) or new (change, relinked); an
// old record left without tasks of any kind goes into the caller's slot of that kind, to be
// freed (free_pids) once the caller has dropped its locks.
void detach_pid(pid *pids[PIDKIND_MAX], task_struct *task, pid_type type);
void change_pid(pid *pids[PIDKIND_MAX], task_struct *task, pid_type type, pid *new_pid);
// Swaps the thread links and thread_pid of two tasks.
void exchange_tids(task_struct *left, task_struct *right);
// new takes over old's link of the kind (not the thread's).
void transfer_pid(task_struct *old, task_struct *new_task, pid_type type);
// The first task linked with the kind, under RCU, or null; get_pid_task takes a reference.
task_struct *pid_task(pid *p, pid_type type);
task_struct *get_pid_task(pid *p, pid_type type);
// The task's record of the kind with a reference (or null).
pid *get_task_pid(task_struct *task, pid_type type);
inline bool pid_has_task(pid *p, pid_type type) { return !hlist_empty(&p->tasks[type]); }

// ---- lookups ---------------------------------------------------------------------------------

// Under RCU: the record with the number in the namespace, or null.
pid *find_pid_ns(int nr, pid_namespace *ns);
pid *find_vpid(int nr);
// With a reference.
pid *find_get_pid(int nr);
// The record of the lowest number at or above nr in use in the namespace, or null.
pid *find_ge_pid(int nr, pid_namespace *ns);
// Under RCU: the thread with the number, or null; find_get_task_by_vpid takes a reference.
task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns);
task_struct *find_task_by_vpid(int nr);
task_struct *find_get_task_by_vpid(int nr);
// ---- process file descriptors -----------------------------------------------------------------

// The numbers that name the caller without a descriptor: its own thread, its thread group.
constexpr int PIDFD_SELF_THREAD = -10000, PIDFD_SELF_THREAD_GROUP = -10001;
// The task a pidfd names, with a reference, and the descriptor's file flags in *flags; or an
// error pointer: -EBADF (no open file there, or a file that is not a pidfd), -ESRCH (the
// process is gone).  The thread-group leader for a pidfd and PIDFD_SELF_THREAD_GROUP, the
// calling thread for PIDFD_SELF_THREAD.
task_struct *pidfd_get_task(int pidfd, unsigned int *flags);

// ---- numbers ---------------------------------------------------------------------------------

// The namespace the pid was made in (its innermost).
inline pid_namespace *ns_of_pid(const pid *p) { return p ? p->numbers[p->level].ns : nullptr; }
// The number in the initial namespace (0 for null).
inline int pid_nr(const pid *p) { return p ? p->numbers[0].nr : 0; }
// The number in ns, 0 when either is null or the pid is not visible there.
inline int pid_nr_ns(const pid *p, const pid_namespace *ns)
{
    if (!p || !ns || ns->level > p->level)
        return 0;
    const upid *u = &p->numbers[ns->level];
    return u->ns == ns ? u->nr : 0;
}
// The number in the caller's active namespace.
int pid_vnr(pid *p);
// The namespace of the innermost number of the task's thread record (null without one).
pid_namespace *task_active_pid_ns(task_struct *task);
// The number of the task's record of the kind in ns (null: the caller's).
int __task_pid_nr_ns(task_struct *task, pid_type type, pid_namespace *ns);
inline int task_pid_vnr(task_struct *task) { return __task_pid_nr_ns(task, PIDKIND_PID, nullptr); }

// ---- sysctls ---------------------------------------------------------------------------------

// The "kernel" entry of the initial namespace's own set: "pid_max" (mode 0644, 301 to 32768).
extern const ctl_table pid_ns_ctl_table[];
extern const unsigned int pid_ns_ctl_table_size;
// "cad_pid" (mode 0600): the number of the Ctrl-Alt-Del process in the reader's namespace;
// writing a number swaps that pid in (-ESRCH when there is none).
extern const ctl_table cad_pid_ctl_table[];
extern const unsigned int cad_pid_ctl_table_size;
int proc_do_cad_pid(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

} // namespace vorel
