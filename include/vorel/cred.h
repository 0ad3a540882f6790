// Credentials (kernel/cred.cpp), supplementary groups (kernel/groups.cpp) and the per-user
// records (kernel/user.cpp).
//
// A task acts with its subjective credentials (cred) and is judged by its objective ones
// (real_cred); both usually point to one record.  A published record is never changed: a task
// prepares a private copy, edits it and commits it, which replaces both pointers at once.
// Readers of another task's credentials use RCU.  A record that was never published (non_rcu
// set) is freed at once when its last reference goes; any other after a grace period.
#pragma once

#include <vorel/atomic.h>
#include <vorel/irqflags.h>
#include <vorel/list.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/sched.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>
#include <vorel/user_namespace.h>

namespace vorel {

struct task_struct;
struct key;
struct pt_regs;

// A 64-bit capability set: bit n holds capability n.
using kernel_cap_t = u64;

// Supplementary groups: ngroups kernel gids in ascending unsigned order.  Immutable once
// attached to credentials.
struct group_info {
    atomic_t usage;
    int ngroups;
    kgid_t gid[];
};
constexpr int NGROUPS_LIMIT = 65536;
extern group_info init_groups;

// A user's record in the uid hash, with the per-user counters other subsystems keep.
struct uid_cache {
    refcount_t count;
    atomic_long_t epoll_watches; // watches of the user's event-poll instances
    atomic_t unix_inflight;      // descriptors the user has in flight over local sockets
    atomic_long_t pipe_bufs;     // pipe slots charged to the user
    hlist_node uidhash_node;
    kuid_t uid;
    atomic_long_t locked_vm;     // pages of io_uring ring memory charged to the user
    ratelimit_state ratelimit;   // 100 messages a second, suppressed ones reported on release
};
// The built-in root record (uid 0), entered in the hash at start-up.
extern uid_cache root_user;

struct cred {
    atomic_long_t usage;
    kuid_t uid;
    kgid_t gid;
    kuid_t suid;
    kgid_t sgid;
    kuid_t euid;
    kgid_t egid;
    kuid_t fsuid;
    kgid_t fsgid;
    u32 securebits;
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset;
    kernel_cap_t cap_ambient;
    u8 jit_keyring; // where implicitly requested keys go
    // Keyrings (each pointer holds a reference) and the assumed request-key authorisation.
    key *session_keyring;
    key *process_keyring;
    key *thread_keyring;
    key *request_key_auth;
    uid_cache *user;
    user_namespace *user_ns;
    ::vorel::ucounts *ucounts;
    ::vorel::group_info *group_info;
    // Non-zero while the record was never published: it may then be freed without a grace
    // period.  Every path that publishes or shares a record clears it.
    union {
        int non_rcu;
        rcu_head rcu;
    };
};
extern cred init_cred;

// Start-up: the "cred" cache and the built-in per-user count record.
void cred_init();
// The "uid_cache" cache and the root record in the hash (an initcall).
int uid_cache_init();

// ---- lifecycle -------------------------------------------------------------------------------

// A private copy of the caller's subjective credentials with one reference, or null.
cred *prepare_creds();
// Installs new as both of the caller's credentials, consuming the caller's reference; 0.
int commit_creds(cred *new_cred);
// Drops a prepared copy.
void abort_creds(cred *new_cred);
// Makes the record the caller's subjective credentials and returns the previous ones; no
// reference moves (the caller keeps the record alive while it is in force).
const cred *override_creds(const cred *override);
void revert_creds(const cred *old);
// The task's objective credentials with a reference.
const cred *get_task_cred(task_struct *task);
// Child credentials at fork (shared for a thread without a thread keyring, else a copy),
// charged as one process of the child's user: 0 or -ENOMEM.
int copy_creds(task_struct *p, u64 clone_flags);
// Drops both of a task's credential pointers.
void exit_creds(task_struct *task);
// Credentials of a kernel service derived from the task's objective ones, or null.
cred *prepare_kernel_cred(task_struct *daemon);
// A copy for exec: keyrings of thread and process dropped, saved and file-system ids set to
// the effective ones; or null.
cred *prepare_exec_creds();
// A zeroed record with one reference (for callers that fill it), or null.
cred *cred_alloc_blank();
// Makes new's ucounts those of its (user_ns, uid): 0 or -EAGAIN.
int set_cred_ucounts(cred *new_cred);
// Orders by fsuid, fsgid and group lists: -1, 0 or 1.
int cred_fscmp(const cred *a, const cred *b);
// 0: there is no security module to set an override for.
int set_security_override(cred *new_cred, u32 secid);

// The final put (fatal if the record is still the caller's).
void __put_cred(cred *c);

inline cred *get_new_cred_many(cred *c, int n)
{
    atomic_long_add(n, &c->usage);
    return c;
}
inline cred *get_new_cred(cred *c) { return get_new_cred_many(c, 1); }
// A reference on a published record: it is shared from now on.
inline const cred *get_cred_many(const cred *c, int n)
{
    auto *nc = const_cast<cred *>(c);
    if (!nc)
        return nullptr;
    nc->non_rcu = 0;
    return get_new_cred_many(nc, n);
}
inline const cred *get_cred(const cred *c) { return get_cred_many(c, 1); }
// A reference unless the count already fell to zero (under RCU): the record or null.
inline const cred *get_cred_rcu(const cred *c)
{
    auto *nc = const_cast<cred *>(c);
    if (!nc)
        return nullptr;
    long v = atomic_long_read(&nc->usage);
    do {
        if (!v)
            return nullptr;
    } while (!atomic_long_try_cmpxchg(&nc->usage, &v, v + 1));
    nc->non_rcu = 0;
    return nc;
}
inline void put_cred_many(const cred *c, int n)
{
    auto *nc = const_cast<cred *>(c);
    if (nc && atomic_long_add_return(-n, &nc->usage) == 0)
        __put_cred(nc);
}
inline void put_cred(const cred *c) { put_cred_many(c, 1); }

// The caller's subjective credentials; a task's objective ones (under RCU, or its own).
inline const cred *current_cred() { return current->cred; }
inline const cred *task_cred(const task_struct *task) { return rcu_dereference(task->real_cred); }

// A read-side section for another task's objective credentials with interrupts off: no grace
// period can end on this processor inside it, so the record read stays valid.  The capability
// checks and the crash reports take it rather than rcu_read_lock: the pointer formatter and the
// oops path reach them, and they must not draw the RCU code into every program that prints.
using task_cred_guard = irq_save_guard;

// The task's effective uid (objective credentials).
inline unsigned int task_euid(task_struct *task)
{
    task_cred_guard g;
    return task_cred(task)->euid;
}
inline user_namespace *current_user_ns() { return current_cred()->user_ns; }
inline kuid_t current_uid() { return current_cred()->uid; }
inline kuid_t current_euid() { return current_cred()->euid; }
inline kgid_t current_egid() { return current_cred()->egid; }
inline kuid_t current_fsuid() { return current_cred()->fsuid; }
inline kgid_t current_fsgid() { return current_cred()->fsgid; }
inline ucounts *task_ucounts(const task_struct *task) { return task_cred(task)->ucounts; }

// ---- supplementary groups --------------------------------------------------------------------

// A list of n gids (contents undefined) with one reference, or null.
group_info *groups_alloc(int n);
void groups_free(group_info *gi);
inline group_info *get_group_info(group_info *gi)
{
    atomic_inc(&gi->usage);
    return gi;
}
inline void put_group_info(group_info *gi)
{
    if (atomic_dec_and_test(&gi->usage))
        groups_free(gi);
}
// Sorts the list in ascending unsigned order.
void groups_sort(group_info *gi);
// Whether the gid is in the list (a null list holds nothing).
bool groups_search(const group_info *gi, kgid_t gid);
// Replaces new's list with gi (taking a reference on it, dropping the old one).
void set_groups(cred *new_cred, group_info *gi);
// Prepares, sets and commits: 0 or -ENOMEM.
int set_current_groups(group_info *gi);
// The gid is the caller's fsgid (egid) or in its list.
bool in_group_p(kgid_t gid);
bool in_egroup_p(kgid_t gid);
// The system calls: getgroups gives the count, or writes the list as seen from the caller's
// user namespace and gives the count; setgroups needs the set-gid capability.
long sys_getgroups(int gidsetsize, u32 *grouplist);
long sys_setgroups(int gidsetsize, const u32 *grouplist);
long sys_getgroups(const pt_regs *regs);
long sys_setgroups(const pt_regs *regs);

// ---- per-user records ------------------------------------------------------------------------

// The record of uid with a reference (made when missing), or null without memory.
uid_cache *alloc_uid(kuid_t uid);
// The record with a reference, or null.
uid_cache *find_user(kuid_t uid);
// Drops a reference (null accepted); the last unhashes and frees the record.
void free_uid(uid_cache *up);
inline uid_cache *get_uid(uid_cache *u)
{
    refcount_inc(&u->count);
    return u;
}

} // namespace vorel
