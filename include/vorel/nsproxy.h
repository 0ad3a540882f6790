// The namespace proxy (kernel/nsproxy.cpp): the seven namespaces a task reaches through it
// (mount, UTS, IPC, pid for its children, network, time and time for its children, cgroup;
// the user namespace hangs on the credentials).  Tasks created without new namespaces share
// their creator's proxy; a proxy is never changed in place: a task that changes namespaces
// gets a new one.  The pointer changes only under the task's lock and only by the task itself
// (or at its creation and exit).
#pragma once

#include <vorel/ns_common.h>
#include <vorel/refcount.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct cred;
struct fs_struct;
struct user_namespace;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct time_namespace;
struct cgroup_namespace;
struct pt_regs;

struct nsproxy {
    refcount_t count;
    uts_namespace *uts_ns;
    ipc_namespace *ipc_ns;
    mnt_namespace *mnt_ns;
    pid_namespace *pid_ns_for_children;
    net *net_ns;
    time_namespace *time_ns;
    time_namespace *time_ns_for_children;
    cgroup_namespace *cgroup_ns;
};

// The proxy of the boot task and of everything that never asked for new namespaces: the eight
// initial namespaces.
extern nsproxy init_nsproxy;

// A setns request being prepared: the namespace bits changed, a private proxy copy, the fs
// context and the credentials to install.
struct nsset {
    unsigned flags;
    ::vorel::nsproxy *nsproxy;
    fs_struct *fs;
    const ::vorel::cred *cred;
};

// Start-up: the "nsproxy" cache, and the initial namespaces entered in the trees.
void nsproxy_cache_init();

// Fork: the child shares its creator's proxy, or gets one with new namespaces of the kinds the
// flags ask for (CAP_SYS_ADMIN in the child's user namespace needed): 0, -EPERM, -EINVAL or a
// kind's error.
int copy_namespaces(u64 flags, task_struct *tsk);
// A new proxy whose namespaces are copied from tsk's (new ones of the kinds in flags, else
// shared), or an error pointer.
nsproxy *create_new_namespaces(u64 flags, task_struct *tsk, user_namespace *user_ns, fs_struct *new_fs);
// unshare's part: a new proxy in *new_nsp for the proxy kinds in flags (none: null and 0).
int unshare_nsproxy_namespaces(unsigned long flags, nsproxy **new_nsp, cred *new_cred, fs_struct *new_fs);
// unshare: gives the caller its own copies of the state and namespaces the flags name (with the
// flags each implies): 0, or -EINVAL (an unknown flag, shared state that cannot be left),
// -EPERM, -ENOMEM, -ENOSPC or a kind's error with nothing changed.
long ksys_unshare(unsigned long unshare_flags);
long sys_unshare(const pt_regs *regs);
// setns: the caller joins the namespace of a namespace file (flags 0 or its kind), or the
// namespaces of the kinds in flags of the process a pidfd names: 0, or -EBADF, -EINVAL (wrong
// kind, flags, or file), -ESRCH (the process is gone), -EPERM, -EUSERS, -ENOMEM or a kind's
// error, with the caller's namespaces, fs context and credentials unchanged.
long ksys_setns(int fd, int flags);
long sys_setns(const pt_regs *regs);
// Replaces the task's proxy (null at exit), taking the new one's active counts and dropping the
// old one's reference.
void switch_task_namespaces(task_struct *tsk, nsproxy *new_ns);
void exit_nsproxy_namespaces(task_struct *tsk);
// Exec: the current task's descriptor table made private when it is shared; 0 or -ENOMEM.
int unshare_files();
// Exec: a task whose time namespace for children differs from its own enters it.
int exec_task_namespaces();
// Drops the namespaces' references and frees the record.
void nsproxy_free(nsproxy *ns);
// Drops the namespaces' active counts, then frees.
void deactivate_nsproxy(nsproxy *ns);
inline void get_nsproxy(nsproxy *ns) { refcount_inc(&ns->count); }
inline void put_nsproxy(nsproxy *ns)
{
    if (refcount_dec_and_test(&ns->count))
        deactivate_nsproxy(ns);
}

// The active counts of every namespace of a proxy (the namespace file system's side,
// fs/nsfs.cpp).
void nsproxy_ns_active_get(nsproxy *ns);
void nsproxy_ns_active_put(nsproxy *ns);

// The credentials' side: the active count of the user namespace of a task's credentials, taken
// at fork, moved when the credentials change namespace, dropped at exit.
void get_cred_namespaces(task_struct *tsk);
void exit_cred_namespaces(task_struct *tsk);
void switch_cred_namespaces(const cred *old, const cred *new_cred);

// listns' request (user memory; a larger record is accepted when its bytes beyond these are 0,
// up to 4096).
struct ns_id_req {
    u32 size;       // at least 32
    u32 spare;      // 0
    u64 ns_id;      // only ids above it (0: from the start)
    u32 ns_type;    // the kinds listed (0: all)
    u32 spare2;
    u64 user_ns_id; // only the namespaces this user namespace owns (0: any; all ones: the caller's)
};
static_assert(sizeof(ns_id_req) == 32);
constexpr size_t LISTNS_MAX_IDS = 1000000;
constexpr u64 LISTNS_CURRENT_USER = ~u64(0);
// The ids of the active namespaces the request selects that the caller may see (its own, or
// all with may_see_all_namespaces), in id order, into ids: how many were written, or -EINVAL,
// -EOVERFLOW, -EFAULT, -E2BIG, -EOPNOTSUPP, -ENOENT (no active namespace above the start id).
long sys_listns(const ns_id_req *req, u64 *ids, size_t nr_ids, unsigned flags);
long sys_listns(const pt_regs *regs);

// Whether the caller may see every namespace: its active pid namespace is the initial one and it
// holds CAP_SYS_ADMIN there.
bool may_see_all_namespaces();

} // namespace vorel
