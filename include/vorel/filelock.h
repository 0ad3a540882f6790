// File locks of inodes (fs/locks.cpp): an inode's lock context with its three lists (flock
// locks, POSIX locks and leases), and the breaking of leases and delegations before a change.
#pragma once

#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/list.h>
#include <vorel/spinlock.h>

namespace vorel {

struct file_lock_context {
    spinlock_t flc_lock;
    list_head flc_flock;
    list_head flc_posix;
    list_head flc_lease;
};

// Flags of __break_lease.
constexpr unsigned LEASE_BREAK_LEASE = 0x1;
constexpr unsigned LEASE_BREAK_DELEG = 0x2;
constexpr unsigned LEASE_BREAK_NONBLOCK = 0x8;

// Breaks the leases and delegations held on the inode: 0, or -EWOULDBLOCK when one had to be
// recalled (the caller waits for the recall and retries).
int __break_lease(inode *inode, unsigned int flags);

// The inode has a lock context with leases on it (read without the context's lock: a lease
// being added races with the change anyway, and the break looks again under the lock).
inline bool inode_has_leases(const inode *inode)
{
    file_lock_context *ctx = READ_ONCE(inode->i_flctx);
    return ctx && !list_empty(&ctx->flc_lease);
}

// Before a change that breaks delegations: 0, or the break's error; -EWOULDBLOCK hands the
// inode back in *delegated_inode (when given) with a reference, for break_deleg_wait once the
// caller has dropped its locks.
inline int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
    if (!(inode->i_opflags & IOPF_LOCKCTX) || !inode_has_leases(inode))
        return 0;
    int error = __break_lease(inode, LEASE_BREAK_DELEG | LEASE_BREAK_NONBLOCK);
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
    int error = __break_lease(*delegated_inode, LEASE_BREAK_DELEG);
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

} // namespace vorel
