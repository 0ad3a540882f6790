// File locks of inodes (fs/locks.cpp): POSIX byte-range locks owned by a process or by an open
// file description, whole-file flock locks, and leases and delegations, all kept in the
// inode's lock context (three lists: flock locks, POSIX locks, leases).  Requests that must
// wait hang as waiters under the lock they conflict with; every applied lock is also on one
// global list, which /proc/locks prints.
#pragma once

#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/list.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

struct fasync_struct;
struct notifier_block;
struct seq_file;
struct seq_operations;
struct kmem_cache;
struct files_struct;
struct timespec64;

// Lock flags.
constexpr u32 FLK_POSIX = 0x1;    // POSIX byte-range lock (also set for OFD locks)
constexpr u32 FLK_FLOCK = 0x2;    // flock lock
constexpr u32 FLK_DELEG = 0x4;    // delegation
constexpr u32 FLK_ACCESS = 0x8;   // only test for a conflict, change nothing
constexpr u32 FLK_EXISTS = 0x10;  // an unlock must find a lock, else -ENOENT
constexpr u32 FLK_LEASE = 0x20;   // lease
constexpr u32 FLK_CLOSE = 0x40;   // unlock issued by close
constexpr u32 FLK_SLEEP = 0x80;   // the caller is willing to wait
constexpr u32 FLK_DOWNGRADE_PENDING = 0x100;
constexpr u32 FLK_UNLOCK_PENDING = 0x200;
constexpr u32 FLK_OFDLCK = 0x400; // the owner is an open file description
constexpr u32 FLK_LAYOUT = 0x800;

// OFFSET_MAX (fs.h) ends a lock that runs to the end of any file.  The largest offset of the 16-byte user record.
constexpr s64 OFFT_OFFSET_MAX = 0x7fffffff;

// The result of a request queued as a waiter.
constexpr int FILE_LOCK_DEFERRED = 1;
// Passed only to a file's own lock operation.
constexpr int F_CANCEL_LOCK = 1029;

// The header shared by locks and leases.
struct file_lock_common {
    file_lock_common *flc_blocker;     // the lock this request waits on, or null
    list_head flc_list;                // in one list of the inode's context (or a dispose list)
    hlist_node flc_link;               // global list while applied; blocked-owner hash while waiting
    list_head flc_blocked_requests;    // requests waiting on this one
    list_head flc_blocked_member;      // in the blocker's flc_blocked_requests
    fl_owner_t flc_owner;
    u32 flc_flags;
    u8 flc_type;
    int flc_pid;                       // thread-group id of the setter, initial namespace
    int flc_link_cpu;
    wait_queue_head flc_wait;
    struct file *flc_file;             // null for a request that only tests, and breakers
};

struct file_lock;
struct file_lease;

// File-system callbacks of a lock.
struct file_lock_ops {
    void (*fl_copy_lock)(file_lock *dst, file_lock *src);
    void (*fl_release_private)(file_lock *fl);
};

// Lock-manager callbacks (no component of this system installs them).
struct lock_manager_ops {
    void *(*lm_get_owner)(void *owner);
    void (*lm_put_owner)(void *owner);
    void (*lm_notify)(file_lock *fl);
    bool (*lm_lock_expirable)(file_lock *fl);
    void (*lm_expire_lock)();
};

// A POSIX, OFD or flock lock (cache "file_lock_cache").
struct file_lock {
    file_lock_common c;
    s64 fl_start;
    s64 fl_end; // inclusive
    const file_lock_ops *fl_ops;
    const lock_manager_ops *fl_lmops;
    void *fl_private; // for file systems
};

// Lease-manager callbacks: the built-in instance fills break, change, setup and open_conflict.
struct lease_manager_ops {
    bool (*lm_break)(file_lease *lease);
    int (*lm_change)(file_lease *lease, int type, list_head *dispose);
    void (*lm_setup)(file_lease *lease, void **priv);
    bool (*lm_breaker_owns)(file_lease *lease);
    int (*lm_open_conflict)(struct file *file, int type);
    bool (*lm_break_expired)(file_lease *lease);
};

// A lease or delegation (cache "file_lease_cache").
struct file_lease {
    file_lock_common c;
    fasync_struct *fl_fasync;      // where the break signal goes
    unsigned long fl_break_time;   // ticks; 0 = none
    unsigned long fl_downgrade_time;
    const lease_manager_ops *fl_lmops;
};

// The lock context of an inode (cache "file_lock_ctx").
struct file_lock_ctx {
    spinlock_t flc_lock;
    list_head flc_flock;
    list_head flc_posix;
    list_head flc_lease;
};

// The record caches: "file_lock_ctx", "file_lock_cache", "file_lease_cache".
extern kmem_cache *flctx_cache;
extern kmem_cache *filelock_cache;
extern kmem_cache *filelease_cache;
// Creates the caches and the file-lock semaphore, and registers the sysctls (start-up).
int filelock_init();
// Creates /proc/locks (start-up).
int proc_locks_init();

// /proc/locks: a seq_file over the global list with a private locks_iterator.
struct locks_iterator {
    int li_cpu;
    s64 li_pos;
};
extern const seq_operations locks_seq_operations;

// The built-in lease manager of leases set through fcntl.
extern const lease_manager_ops lease_manager_ops_builtin;

// The sysctls fs.leases-enable and fs.lease-break-time (seconds).
extern int leases_enable;
extern int lease_break_time;

// Flags of __break_lease.
constexpr unsigned BREAK_LEASE = 0x1;
constexpr unsigned BREAK_DELEG = 0x2;
constexpr unsigned BREAK_LAYOUT = 0x4;
constexpr unsigned BREAK_NONBLOCK = 0x8;
constexpr unsigned BREAK_OPEN_RDONLY = 0x10;

// ---- Records --------------------------------------------------------------------------------

file_lock *locks_alloc_lock();
// A spare record for posix_lock_inode_spares: its contents are undefined until the call uses it.
file_lock *locks_alloc_spare();
void locks_free_spare(file_lock *fl);
void locks_init_lock(file_lock *fl);
void locks_copy_conflock(file_lock *dst, file_lock *src);
void locks_copy_lock(file_lock *dst, file_lock *src);
void locks_release_private(file_lock *fl);
void locks_free_lock(file_lock *fl);
file_lease *locks_alloc_lease();
void locks_free_lease(file_lease *fl);

// The inode's context, or null when none was made.
inline file_lock_ctx *locks_inode_context(const inode *inode) { return READ_ONCE(inode->i_flctx); }
// The inode's context, made unless type is F_UNLCK; null without one.
file_lock_ctx *locks_get_lock_context(inode *inode, int type);

// ---- POSIX and flock locks ------------------------------------------------------------------

void posix_test_lock(struct file *file, file_lock *fl);
// 0, FILE_LOCK_DEFERRED, -EAGAIN, -EDEADLK, -ENOLCK, -ENOMEM or -ENOENT.
int posix_lock_inode(inode *inode, file_lock *request, file_lock *conflock);
// posix_lock_inode with the two spare records already taken (either may be null, as an
// allocation failure leaves it, and no other is allocated); a spare is made a lock only when it
// is used, and unused spares are freed.
int posix_lock_inode_spares(inode *inode, file_lock *request, file_lock *conflock, file_lock *spare,
                            file_lock *spare2);
int posix_lock_file(struct file *file, file_lock *fl, file_lock *conflock);
int flock_lock_inode(inode *inode, file_lock *request);
int vfs_test_lock(struct file *file, file_lock *fl);
int vfs_lock_file(struct file *file, unsigned int cmd, file_lock *fl, file_lock *conf);
int vfs_cancel_lock(struct file *file, file_lock *fl);
int locks_lock_inode_wait(inode *inode, file_lock *fl);
// The request stops waiting: 0 if it still had a blocker, else -ENOENT.
int locks_delete_block(file_lock_common *waiter);
bool vfs_inode_has_locks(inode *inode);
bool locks_owner_has_blockers(file_lock_ctx *ctx, fl_owner_t owner);

int fcntl_getlk(struct file *file, unsigned int cmd, flock_record *rec);
int fcntl_getlk64(struct file *file, unsigned int cmd, flock64_record *rec);
int fcntl_setlk(unsigned int fd, struct file *file, unsigned int cmd, flock_record *rec);
int fcntl_setlk64(unsigned int fd, struct file *file, unsigned int cmd, flock64_record *rec);
// The user record converted to a POSIX request of the caller.
int flock64_to_posix_lock(struct file *file, file_lock *fl, const flock64_record *l);
long __do_sys_flock(unsigned int fd, unsigned int cmd);
long sys_flock(const pt_regs *regs);

// ---- Leases and delegations -----------------------------------------------------------------

int fcntl_setlease(unsigned int fd, struct file *file, int type);
int fcntl_getlease(struct file *file);
int fcntl_getdeleg(struct file *file, delegation_record *rec);
int fcntl_setdeleg(unsigned int fd, struct file *file, delegation_record *rec);
int vfs_setlease(struct file *file, int type, file_lease **lease, void **priv);
int kernel_setlease(struct file *file, int type, file_lease **lease, void **priv);
int generic_setlease(struct file *file, int type, file_lease **lease, void **priv);
int lease_modify(file_lease *lease, int type, list_head *dispose);
void lease_get_mtime(inode *inode, timespec64 *time);
int lease_register_notifier(notifier_block *nb);
void lease_unregister_notifier(notifier_block *nb);

// Breaks the leases and delegations of the inode that conflict with the breaker flags: 0,
// -EWOULDBLOCK, -ERESTARTSYS, -EINVAL or -ENOMEM.
int __break_lease(inode *inode, unsigned int flags);

// The inode has a lock context with leases on it (read without the context's lock: a lease
// being added races with the change anyway, and the break looks again under the lock).
inline bool inode_has_leases(const inode *inode)
{
    file_lock_ctx *ctx = locks_inode_context(inode);
    return ctx && !list_empty_careful(&ctx->flc_lease);
}

// Before a change that breaks delegations: 0, or the break's error; -EWOULDBLOCK hands the
// inode back in *delegated_inode (when given) with a reference, for break_deleg_wait once the
// caller has dropped its locks.
inline int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
    if (!(inode->i_opflags & IOPF_LOCKCTX) || !inode_has_leases(inode))
        return 0;
    int error = __break_lease(inode, BREAK_DELEG | BREAK_NONBLOCK);
    if (error == -EWOULDBLOCK && delegated_inode) {
        *delegated_inode = inode;
        ihold(inode);
    }
    return error;
}

// Waits for the break of the handed-back inode's delegations and drops the reference: 0 when
// the caller may retry, else the error.
inline int break_deleg_wait(struct inode **delegated_inode)
{
    int error = __break_lease(*delegated_inode, BREAK_DELEG);
    iput(*delegated_inode);
    *delegated_inode = nullptr;
    return error;
}

// Runs locked(&delegated_inode) under the inode lock (write); when it hands an inode back,
// waits for the delegation break outside the lock and runs it again, unless the wait failed.
// With killable, a fatal signal while waiting for the lock ends it with the wait's error.
template <typename Locked> int inode_locked_retry_deleg(struct inode *inode, Locked locked, bool killable = false)
{
    struct inode *delegated_inode = nullptr;
    for (;;) {
        if (!killable) {
            inode_lock(inode);
        } else if (int error = down_write_killable(&inode->i_rwsem)) {
            return error;
        }
        int error = locked(&delegated_inode);
        inode_unlock(inode);
        if (!delegated_inode)
            return error;
        error = break_deleg_wait(&delegated_inode);
        if (error)
            return error;
    }
}

// ---- Text -----------------------------------------------------------------------------------

// The "lock:" lines of an fdinfo file: the file's locks whose owner is the file or files.
void show_fd_locks(seq_file *f, struct file *filp, files_struct *files);
// One line of /proc/locks for the lock (level > 0: a waiter, with the prefix).
void lock_get_status(seq_file *f, file_lock_common *flc, s64 id, const char *pfx, int level);

} // namespace vorel
