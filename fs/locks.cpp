// Advisory file locks: POSIX byte-range locks of processes and of open file descriptions, whole-
// file flock locks, and leases and delegations, all kept in the inode's lock context.
//
// The locks of one owner sit next to each other in the POSIX list, ordered by start, and never
// overlap or touch with equal type: a request is merged with its neighbours and splits what it
// covers.  A request that must wait hangs under the applied lock it conflicts with, or under an
// earlier waiter it conflicts with, so that each applied lock carries a tree of waiters; a
// waiting POSIX request of a process is also in the blocked-owner hash, which deadlock
// detection follows from owner to owner.
//
// Lock order: the file-lock semaphore (shared; /proc/locks takes it exclusively), a context's
// lock, the blocked lock.  Spare records are allocated while none of them is held.
#include <vorel/blkdev.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/notifier.h>
#include <vorel/panic.h>
#include <vorel/percpu-rwsem.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/slab_fast.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/time64.h>
#include <vorel/timekeeping.h>
#include <asm/ptrace.h>

#include "proc/internal.h"

namespace vorel {

kmem_cache *flctx_cache;
kmem_cache *filelock_cache;
kmem_cache *filelease_cache;

namespace {

percpu_rw_semaphore file_lock_rwsem;
DEFINE_SPINLOCK(blocked_lock);
// Guards the global list (one per processor; this build has one).
DEFINE_SPINLOCK(global_lock_list_lock);
hlist_head global_lock_list;

constexpr unsigned BLOCKED_HASH_BITS = 7;
hlist_head blocked_hash[1u << BLOCKED_HASH_BITS];

// Deadlock detection follows at most this many owners.
constexpr int MAX_DEADLK_ITERATIONS = 10;

SRCU_NOTIFIER_HEAD_STATIC(lease_notifier_chain);

u32 posix_owner_key(const file_lock_common *flc)
{
    return (u32(reinterpret_cast<uintptr_t>(flc->flc_owner)) * 0x61c88647u) >> (32 - BLOCKED_HASH_BITS);
}

inline file_lock *lock_of(file_lock_common *flc) { return container_of(flc, file_lock, c); }
inline file_lease *lease_of(file_lock_common *flc) { return container_of(flc, file_lease, c); }
inline file_lock *lock_at(list_head *pos) { return container_of(pos, file_lock, c.flc_list); }
inline file_lease *lease_at(list_head *pos) { return container_of(pos, file_lease, c.flc_list); }

inline bool is_posix(const file_lock_common *flc) { return flc->flc_flags & FLK_POSIX; }
inline bool is_ofdlck(const file_lock_common *flc) { return flc->flc_flags & FLK_OFDLCK; }
inline bool is_flock(const file_lock_common *flc) { return flc->flc_flags & FLK_FLOCK; }
inline bool is_lease_kind(const file_lock_common *flc)
{
    return flc->flc_flags & (FLK_LEASE | FLK_DELEG | FLK_LAYOUT);
}
inline bool lock_is_unlock(const file_lock *fl) { return fl->c.flc_type == F_UNLCK; }

int assign_type(file_lock_common *flc, int type)
{
    switch (type) {
    case F_RDLCK:
    case F_WRLCK:
    case F_UNLCK:
        flc->flc_type = u8(type);
        return 0;
    }
    return -EINVAL;
}

__always_inline void locks_init_common(file_lock_common *flc)
{
    INIT_LIST_HEAD(&flc->flc_list);
    INIT_HLIST_NODE(&flc->flc_link);
    INIT_LIST_HEAD(&flc->flc_blocked_requests);
    INIT_LIST_HEAD(&flc->flc_blocked_member);
    init_waitqueue_head(&flc->flc_wait);
}

noinline void locks_warn_common_used(file_lock_common *flc)
{
    WARN_ON_ONCE(!list_empty(&flc->flc_list));
    WARN_ON_ONCE(!list_empty(&flc->flc_blocked_requests));
    WARN_ON_ONCE(!list_empty(&flc->flc_blocked_member));
    WARN_ON_ONCE(!hlist_unhashed(&flc->flc_link));
}

// A record being released is on no list; the warnings name the one it is still on.
__always_inline void locks_check_common_unused(file_lock_common *flc)
{
    if (unlikely(!list_empty(&flc->flc_list) || !list_empty(&flc->flc_blocked_requests) ||
                 !list_empty(&flc->flc_blocked_member) || !hlist_unhashed(&flc->flc_link)))
        locks_warn_common_used(flc);
}

// ---- The global list and the blocked-owner hash -------------------------------------------

void locks_insert_global_locks(file_lock_common *flc)
{
    spin_lock(&global_lock_list_lock);
    flc->flc_link_cpu = 0;
    hlist_add_head(&flc->flc_link, &global_lock_list);
    spin_unlock(&global_lock_list_lock);
}

void locks_delete_global_locks(file_lock_common *flc)
{
    if (hlist_unhashed(&flc->flc_link))
        return;
    spin_lock(&global_lock_list_lock);
    hlist_del_init(&flc->flc_link);
    spin_unlock(&global_lock_list_lock);
}

// With the blocked lock.
void locks_insert_global_blocked(file_lock_common *waiter)
{
    hlist_add_head(&waiter->flc_link, &blocked_hash[posix_owner_key(waiter)]);
}
void locks_delete_global_blocked(file_lock_common *waiter) { hlist_del_init(&waiter->flc_link); }

// ---- Waiters --------------------------------------------------------------------------------

// With the blocked lock: out of the hash and the blocker's list.
void __locks_unlink_block(file_lock_common *waiter)
{
    locks_delete_global_blocked(waiter);
    list_del_init(&waiter->flc_blocked_member);
}

// With the blocked lock: every request waiting on blocker is released and woken.
void __locks_wake_up_blocks(file_lock_common *blocker)
{
    while (!list_empty(&blocker->flc_blocked_requests)) {
        file_lock_common *waiter =
            list_first_entry(&blocker->flc_blocked_requests, &file_lock_common::flc_blocked_member);
        __locks_unlink_block(waiter);
        file_lock *fl = (waiter->flc_flags & (FLK_POSIX | FLK_FLOCK)) ? lock_of(waiter) : nullptr;
        if (fl && fl->fl_lmops && fl->fl_lmops->lm_notify)
            fl->fl_lmops->lm_notify(fl);
        else
            wake_up(&waiter->flc_wait);
        // After this the waiter may be freed by its owner.
        smp_mb();
        WRITE_ONCE(waiter->flc_blocker, nullptr);
    }
}

noinline void locks_wake_up_waiters(file_lock_common *blocker)
{
    spin_lock(&blocked_lock);
    __locks_wake_up_blocks(blocker);
    spin_unlock(&blocked_lock);
}

__always_inline void locks_wake_up_blocks(file_lock_common *blocker)
{
    // Cheap test: a new waiter can only be added with the context lock, which the caller holds.
    if (!list_empty(&blocker->flc_blocked_requests))
        locks_wake_up_waiters(blocker);
}

using conflict_fn = bool (*)(file_lock_common *, file_lock_common *);

// With the blocked lock: waiter hangs under blocker, or under the first of its waiters (and so
// on down) that it conflicts with.
void __locks_insert_block(file_lock_common *blocker, file_lock_common *waiter, conflict_fn conflict)
{
    WARN_ON(!list_empty(&waiter->flc_blocked_member));
again:
    for (file_lock_common *flc : list_entries(&blocker->flc_blocked_requests, &file_lock_common::flc_blocked_member)) {
        if (conflict(flc, waiter)) {
            blocker = flc;
            goto again;
        }
    }
    waiter->flc_blocker = blocker;
    list_add_tail(&waiter->flc_blocked_member, &blocker->flc_blocked_requests);
    if ((blocker->flc_flags & (FLK_POSIX | FLK_OFDLCK)) == FLK_POSIX)
        locks_insert_global_blocked(waiter);
    // Requests that waited on the new waiter may not conflict with its blocker.
    __locks_wake_up_blocks(waiter);
}

void locks_insert_block(file_lock_common *blocker, file_lock_common *waiter, conflict_fn conflict)
{
    spin_lock(&blocked_lock);
    __locks_insert_block(blocker, waiter, conflict);
    spin_unlock(&blocked_lock);
}

// The waiters of fl move to new, which takes its place.
void locks_move_blocks(file_lock_common *new_flc, file_lock_common *flc)
{
    if (list_empty(&flc->flc_blocked_requests))
        return;
    spin_lock(&blocked_lock);
    list_splice_init(&flc->flc_blocked_requests, &new_flc->flc_blocked_requests);
    for (file_lock_common *w : list_entries(&new_flc->flc_blocked_requests, &file_lock_common::flc_blocked_member))
        w->flc_blocker = new_flc;
    spin_unlock(&blocked_lock);
}

// ---- Context lists --------------------------------------------------------------------------

__always_inline void locks_insert_lock_ctx(file_lock_common *flc, list_head *before)
{
    list_add_tail(&flc->flc_list, before);
    locks_insert_global_locks(flc);
}

__always_inline void locks_unlink_lock_ctx(file_lock_common *flc)
{
    locks_delete_global_locks(flc);
    list_del_init(&flc->flc_list);
    locks_wake_up_blocks(flc);
}

__always_inline void locks_delete_lock_ctx(file_lock_common *flc, list_head *dispose)
{
    locks_unlink_lock_ctx(flc);
    if (dispose) {
        list_add(&flc->flc_list, dispose);
    } else if (is_lease_kind(flc)) {
        locks_free_lease(lease_of(flc));
    } else {
        locks_free_lock(lock_of(flc));
    }
}

void locks_dispose_list(list_head *dispose)
{
    while (!list_empty(dispose)) {
        file_lock_common *flc = list_first_entry(dispose, &file_lock_common::flc_list);
        list_del_init(&flc->flc_list);
        if (is_lease_kind(flc))
            locks_free_lease(lease_of(flc));
        else
            locks_free_lock(lock_of(flc));
    }
}

// ---- Conflicts ------------------------------------------------------------------------------

bool locks_overlap(const file_lock *a, const file_lock *b) { return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start; }

bool posix_same_owner(const file_lock_common *a, const file_lock_common *b) { return a->flc_owner == b->flc_owner; }

// Either is a write lock.
bool locks_conflict(const file_lock_common *a, const file_lock_common *b)
{
    return a->flc_type == F_WRLCK || b->flc_type == F_WRLCK;
}

bool posix_locks_conflict(file_lock_common *caller, file_lock_common *sys)
{
    if (!is_posix(caller) || !is_posix(sys))
        return false;
    if (posix_same_owner(caller, sys))
        return false;
    if (!locks_overlap(lock_of(caller), lock_of(sys)))
        return false;
    return locks_conflict(caller, sys);
}

// A test with F_UNLCK (F_OFD_GET_LOCK) looks for a lock of its own owner.
bool posix_test_locks_conflict(file_lock_common *caller, file_lock_common *sys)
{
    if (caller->flc_type == F_UNLCK)
        return posix_same_owner(caller, sys) && locks_overlap(lock_of(caller), lock_of(sys));
    return posix_locks_conflict(caller, sys);
}

bool flock_locks_conflict(file_lock_common *caller, file_lock_common *sys)
{
    if (!is_flock(caller) || !is_flock(sys))
        return false;
    if (caller->flc_file == sys->flc_file)
        return false;
    return locks_conflict(caller, sys);
}

// lc: a lease (or an earlier breaker), bc: the breaker.
bool leases_conflict(file_lock_common *lc, file_lock_common *bc)
{
    file_lease *lease = lease_of(lc);
    if (lease->fl_lmops && lease->fl_lmops->lm_breaker_owns && lease->fl_lmops->lm_breaker_owns(lease))
        return false;
    if ((bc->flc_flags & FLK_LAYOUT) != (lc->flc_flags & FLK_LAYOUT))
        return false;
    if ((bc->flc_flags & FLK_DELEG) && (lc->flc_flags & FLK_LEASE))
        return false;
    return locks_conflict(bc, lc);
}

// With the blocked lock: the applied lock that a waiting request of blocker's owner waits on.
file_lock_common *what_owner_is_waiting_for(file_lock_common *blocker)
{
    hlist_head *bucket = &blocked_hash[posix_owner_key(blocker)];
    for (hlist_node *n = bucket->first; n; n = n->next) {
        file_lock_common *flc = container_of(n, file_lock_common, flc_link);
        if (posix_same_owner(flc, blocker)) {
            while (flc->flc_blocker)
                flc = flc->flc_blocker;
            return flc;
        }
    }
    return nullptr;
}

// With the blocked lock.
bool posix_locks_deadlock(file_lock *caller, file_lock *block_fl)
{
    if (is_ofdlck(&caller->c))
        return false;
    file_lock_common *blocker = &block_fl->c;
    int i = 0;
    while ((blocker = what_owner_is_waiting_for(blocker))) {
        if (i++ > MAX_DEADLK_ITERATIONS)
            return false;
        if (posix_same_owner(&caller->c, blocker))
            return true;
    }
    return false;
}

} // namespace

// ---- Records --------------------------------------------------------------------------------

// Every field zeroed one by one (a request on the stack is made on every lock call, and a fill
// call costs more than the stores), then the lists and the wait queue made empty.
static_assert(__builtin_offsetof(file_lock_common, flc_file) + sizeof(struct file *) + alignof(file_lock_common) >
                  sizeof(file_lock_common),
              "locks_init_lock zeroes every field of the common part");
static_assert(__builtin_offsetof(file_lock, fl_private) + sizeof(void *) + alignof(file_lock) > sizeof(file_lock),
              "locks_init_lock zeroes every field of the lock");

void locks_init_lock(file_lock *fl)
{
    file_lock_common *c = &fl->c;
    c->flc_blocker = nullptr;
    c->flc_owner = nullptr;
    c->flc_flags = 0;
    c->flc_type = 0;
    c->flc_pid = 0;
    c->flc_link_cpu = 0;
    c->flc_file = nullptr;
    fl->fl_start = 0;
    fl->fl_end = 0;
    fl->fl_ops = nullptr;
    fl->fl_lmops = nullptr;
    fl->fl_private = nullptr;
    locks_init_common(c);
}

file_lock *locks_alloc_lock()
{
    auto *fl = static_cast<file_lock *>(kmem_cache_zalloc(filelock_cache, GFP_KERNEL));
    if (fl)
        locks_init_common(&fl->c);
    return fl;
}

// The spares of a POSIX request are taken before the lists are locked and most go back unused,
// so a spare's contents are made only when it becomes a lock; both ends take the slab's
// per-processor fast path, in line in the hot callers below.
static __always_inline file_lock *spare_alloc()
{
    return static_cast<file_lock *>(kmem_cache_alloc_inline(filelock_cache, GFP_KERNEL, -1));
}
static __always_inline void spare_free(file_lock *fl) { kmem_cache_free_inline(filelock_cache, fl); }

file_lock *locks_alloc_spare() { return spare_alloc(); }

void locks_free_spare(file_lock *fl) { spare_free(fl); }

static noinline void locks_release_callbacks(file_lock *fl)
{
    if (fl->fl_ops) {
        if (fl->fl_ops->fl_release_private)
            fl->fl_ops->fl_release_private(fl);
        fl->fl_ops = nullptr;
    }
    if (fl->fl_lmops) {
        if (fl->fl_lmops->lm_put_owner) {
            fl->fl_lmops->lm_put_owner(fl->c.flc_owner);
            fl->c.flc_owner = nullptr;
        }
        fl->fl_lmops = nullptr;
    }
}

// In line in the lock calls: a record without callbacks costs the list checks only.
static __always_inline void release_private(file_lock *fl)
{
    locks_check_common_unused(&fl->c);
    if (unlikely(fl->fl_ops || fl->fl_lmops))
        locks_release_callbacks(fl);
}

static __always_inline void free_lock(file_lock *fl)
{
    release_private(fl);
    spare_free(fl);
}

void locks_release_private(file_lock *fl) { release_private(fl); }

void locks_free_lock(file_lock *fl) { free_lock(fl); }

void locks_copy_conflock(file_lock *dst, file_lock *src)
{
    dst->c.flc_owner = src->c.flc_owner;
    dst->c.flc_pid = src->c.flc_pid;
    dst->c.flc_flags = src->c.flc_flags;
    dst->c.flc_type = src->c.flc_type;
    dst->fl_start = src->fl_start;
    dst->fl_end = src->fl_end;
    dst->fl_lmops = src->fl_lmops;
    dst->fl_ops = nullptr;
    if (dst->fl_lmops && dst->fl_lmops->lm_get_owner)
        dst->fl_lmops->lm_get_owner(dst->c.flc_owner);
}

void locks_copy_lock(file_lock *dst, file_lock *src)
{
    WARN_ON_ONCE(dst->fl_ops);
    locks_copy_conflock(dst, src);
    dst->c.flc_file = src->c.flc_file;
    dst->fl_ops = src->fl_ops;
    if (src->fl_ops && src->fl_ops->fl_copy_lock)
        src->fl_ops->fl_copy_lock(dst, src);
}

file_lease *locks_alloc_lease()
{
    auto *fl = static_cast<file_lease *>(kmem_cache_zalloc(filelease_cache, GFP_KERNEL));
    if (fl)
        locks_init_common(&fl->c);
    return fl;
}

void locks_free_lease(file_lease *fl)
{
    locks_check_common_unused(&fl->c);
    kmem_cache_free(filelease_cache, fl);
}

// The context made for the inode (the first lock on it), or the one another caller made first.
static noinline file_lock_ctx *locks_new_lock_context(inode *inode)
{
    file_lock_ctx *ctx;
    auto *new_ctx = static_cast<file_lock_ctx *>(kmem_cache_alloc(flctx_cache, GFP_KERNEL));
    if (!new_ctx)
        return nullptr;
    spin_lock_init(&new_ctx->flc_lock);
    INIT_LIST_HEAD(&new_ctx->flc_flock);
    INIT_LIST_HEAD(&new_ctx->flc_posix);
    INIT_LIST_HEAD(&new_ctx->flc_lease);
    spin_lock(&inode->inode_spinlock);
    ctx = inode->i_flctx;
    if (!ctx) {
        smp_mb(); // the initialised context before the pointer
        WRITE_ONCE(inode->i_flctx, new_ctx);
        inode->i_opflags |= IOPF_LOCKCTX;
        ctx = new_ctx;
        new_ctx = nullptr;
    }
    spin_unlock(&inode->inode_spinlock);
    if (new_ctx)
        kmem_cache_free(flctx_cache, new_ctx);
    return ctx;
}

// In line in the lock calls: an inode that has its context costs no call.
static __always_inline file_lock_ctx *lock_context(inode *inode, int type)
{
    file_lock_ctx *ctx = locks_inode_context(inode);
    if (likely(ctx) || type == F_UNLCK)
        return ctx;
    return locks_new_lock_context(inode);
}

file_lock_ctx *locks_get_lock_context(inode *inode, int type) { return lock_context(inode, type); }

namespace {

void locks_dump_ctx_list(list_head *list, const char *list_type)
{
    for (file_lock_common *flc : list_entries(list, &file_lock_common::flc_list))
        pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", list_type, flc->flc_owner, flc->flc_flags,
                flc->flc_type, unsigned(flc->flc_pid));
}

void locks_check_ctx_file_list(struct file *filp, list_head *list, const char *list_type)
{
    inode *inode = filp->f_inode;
    for (file_lock_common *flc : list_entries(list, &file_lock_common::flc_list)) {
        if (flc->flc_file == filp)
            pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%llx  fl_owner=%p fl_flags=0x%x fl_type=0x%x "
                    "fl_pid=%u\n",
                    list_type, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
                    (unsigned long long)inode->i_ino, flc->flc_owner, flc->flc_flags, flc->flc_type,
                    unsigned(flc->flc_pid));
    }
}

} // namespace

void locks_free_lock_context(inode *inode)
{
    file_lock_ctx *ctx = locks_inode_context(inode);
    if (!ctx)
        return;
    if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease)) {
        pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%llx:\n", MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
                (unsigned long long)inode->i_ino);
        locks_dump_ctx_list(&ctx->flc_flock, "FLOCK");
        locks_dump_ctx_list(&ctx->flc_posix, "POSIX");
        locks_dump_ctx_list(&ctx->flc_lease, "LEASE");
    }
    inode->i_flctx = nullptr;
    inode->i_opflags &= u16(~IOPF_LOCKCTX);
    kmem_cache_free(flctx_cache, ctx);
}

// ---- Waiting --------------------------------------------------------------------------------

int locks_delete_block(file_lock_common *waiter)
{
    if (!READ_ONCE(waiter->flc_blocker) && list_empty(&waiter->flc_blocked_requests))
        return -ENOENT;
    spin_lock(&blocked_lock);
    int status = waiter->flc_blocker ? 0 : -ENOENT;
    __locks_wake_up_blocks(waiter);
    __locks_unlink_block(waiter);
    WRITE_ONCE(waiter->flc_blocker, nullptr);
    spin_unlock(&blocked_lock);
    return status;
}

// ---- Testing and applying -------------------------------------------------------------------

void posix_test_lock(struct file *filp, file_lock *fl)
{
    file_lock_ctx *ctx = locks_inode_context(filp->f_inode);
    if (!ctx || list_empty_careful(&ctx->flc_posix)) {
        fl->c.flc_type = F_UNLCK;
        return;
    }
retry:
    spin_lock(&ctx->flc_lock);
    for (file_lock_common *flc : list_entries(&ctx->flc_posix, &file_lock_common::flc_list)) {
        file_lock *cfl = lock_of(flc);
        if (!posix_test_locks_conflict(&fl->c, flc))
            continue;
        if (cfl->fl_lmops && cfl->fl_lmops->lm_lock_expirable && cfl->fl_lmops->lm_lock_expirable(cfl)) {
            spin_unlock(&ctx->flc_lock);
            cfl->fl_lmops->lm_expire_lock();
            goto retry;
        }
        locks_copy_conflock(fl, cfl);
        spin_unlock(&ctx->flc_lock);
        return;
    }
    fl->c.flc_type = F_UNLCK;
    spin_unlock(&ctx->flc_lock);
}

namespace {

// A spare record made the lock that copies src (the request, or the lock a request splits):
// each field set once, as locks_init_lock and then locks_copy_lock would leave them, with the
// lock manager's owner reference and the file system's copy hook.
__always_inline void locks_make_copy(file_lock *dst, file_lock *src)
{
    file_lock_common *c = &dst->c;
    c->flc_blocker = nullptr;
    locks_init_common(c);
    c->flc_owner = src->c.flc_owner;
    c->flc_flags = src->c.flc_flags;
    c->flc_type = src->c.flc_type;
    c->flc_pid = src->c.flc_pid;
    c->flc_link_cpu = 0;
    c->flc_file = src->c.flc_file;
    dst->fl_start = src->fl_start;
    dst->fl_end = src->fl_end;
    dst->fl_ops = src->fl_ops;
    dst->fl_lmops = src->fl_lmops;
    dst->fl_private = nullptr;
    if (unlikely(dst->fl_lmops != nullptr) && dst->fl_lmops->lm_get_owner)
        dst->fl_lmops->lm_get_owner(c->flc_owner);
    if (unlikely(src->fl_ops != nullptr) && src->fl_ops->fl_copy_lock)
        src->fl_ops->fl_copy_lock(dst, src);
}

// A request that may wait on the lock it conflicts with: queued under it (FILE_LOCK_DEFERRED),
// unless that would close a cycle of waiting owners (-EDEADLK).
noinline int posix_lock_wait_on(file_lock *request, file_lock *fl)
{
    int error = -EDEADLK;
    spin_lock(&blocked_lock);
    // The request's own waiters must look again.
    __locks_wake_up_blocks(&request->c);
    if (likely(!posix_locks_deadlock(request, fl))) {
        error = FILE_LOCK_DEFERRED;
        __locks_insert_block(&fl->c, &request->c, posix_locks_conflict);
    }
    spin_unlock(&blocked_lock);
    return error;
}

// The steps of a POSIX request with its records: new_fl for a lock the request adds, new_fl2
// for the left part of a lock it splits; either is null when its allocation failed.  With
// lazy, new_fl2 is taken only when the scan finds the request splitting a lock: the lists are
// dropped, the record allocated and the request starts again.  Nothing has been changed when
// the scan gets there (the locks of one owner never overlap, so no merge or replacement comes
// before a split), so the result is the one a record taken in advance gives, and a failed
// allocation ends the request with -ENOLCK at the same point.
template <bool lazy>
__always_inline int posix_lock_inode_records(inode *inode, file_lock *request, file_lock *conflock,
                                             file_lock *new_fl, file_lock *new_fl2)
{
    file_lock *const req = request;
    file_lock *left, *right;
    bool added;
    bool second_tried = !lazy;
    int error;
    LIST_HEAD(dispose);
    list_head *head, *pos;

    file_lock_ctx *ctx = lock_context(inode, request->c.flc_type);
    if (!ctx) {
        error = lock_is_unlock(request) ? 0 : -ENOMEM;
        goto free_spares;
    }
    head = &ctx->flc_posix;

retry:
    request = req;
    left = nullptr;
    right = nullptr;
    added = false;
    percpu_down_read(&file_lock_rwsem);
    spin_lock(&ctx->flc_lock);
    if (!lock_is_unlock(request)) {
        for (pos = head->next; pos != head; pos = pos->next) {
            file_lock *fl = lock_at(pos);
            if (!posix_locks_conflict(&request->c, &fl->c))
                continue;
            if (fl->fl_lmops && fl->fl_lmops->lm_lock_expirable && fl->fl_lmops->lm_lock_expirable(fl)) {
                spin_unlock(&ctx->flc_lock);
                percpu_up_read(&file_lock_rwsem);
                fl->fl_lmops->lm_expire_lock();
                goto retry;
            }
            if (conflock)
                locks_copy_conflock(conflock, fl);
            error = -EAGAIN;
            if (!(request->c.flc_flags & FLK_SLEEP))
                goto out;
            error = posix_lock_wait_on(request, fl);
            goto out;
        }
    }

    error = 0;
    if (request->c.flc_flags & FLK_ACCESS)
        goto out;

    // The first lock of the same owner; that owner's locks follow it in start order.
    for (pos = head->next; pos != head; pos = pos->next) {
        if (posix_same_owner(&request->c, &lock_at(pos)->c))
            break;
    }
    for (list_head *next; pos != head; pos = next) {
        next = pos->next;
        file_lock *fl = lock_at(pos);
        if (!posix_same_owner(&request->c, &fl->c))
            break;
        if (request->c.flc_type == fl->c.flc_type) {
            // start - 1 rather than end + 1: an end of OFFSET_MAX cannot overflow.
            if (fl->fl_end < request->fl_start - 1)
                continue;
            if (fl->fl_start - 1 > request->fl_end)
                break;
            if (fl->fl_start > request->fl_start)
                fl->fl_start = request->fl_start;
            else
                request->fl_start = fl->fl_start;
            if (fl->fl_end < request->fl_end)
                fl->fl_end = request->fl_end;
            else
                request->fl_end = fl->fl_end;
            if (added) {
                locks_delete_lock_ctx(&fl->c, &dispose);
                continue;
            }
            request = fl;
            added = true;
        } else {
            if (fl->fl_end < request->fl_start)
                continue;
            if (fl->fl_start > request->fl_end)
                break;
            if (lock_is_unlock(request))
                added = true;
            if (fl->fl_start < request->fl_start)
                left = fl;
            if (fl->fl_end > request->fl_end) {
                right = fl;
                break;
            }
            if (fl->fl_start >= request->fl_start) {
                // The request covers this lock from its start on: it is replaced.
                if (added) {
                    locks_delete_lock_ctx(&fl->c, &dispose);
                    continue;
                }
                error = -ENOLCK;
                if (!new_fl)
                    goto out;
                locks_make_copy(new_fl, request);
                locks_move_blocks(&new_fl->c, &request->c);
                request = new_fl;
                new_fl = nullptr;
                locks_insert_lock_ctx(&request->c, &fl->c.flc_list);
                locks_delete_lock_ctx(&fl->c, &dispose);
                added = true;
            }
        }
    }

    // The one point that may fail after a scan: a split needs the second record.
    if (right && left == right && !new_fl2) {
        if (!second_tried) {
            spin_unlock(&ctx->flc_lock);
            percpu_up_read(&file_lock_rwsem);
            second_tried = true;
            new_fl2 = locks_alloc_spare();
            goto retry;
        }
        error = -ENOLCK;
        goto out;
    }

    error = 0;
    if (!added) {
        if (lock_is_unlock(request)) {
            if (request->c.flc_flags & FLK_EXISTS)
                error = -ENOENT;
            goto out;
        }
        if (!new_fl) {
            error = -ENOLCK;
            goto out;
        }
        locks_make_copy(new_fl, request);
        locks_move_blocks(&new_fl->c, &request->c);
        locks_insert_lock_ctx(&new_fl->c, pos);
        pos = &new_fl->c.flc_list;
        new_fl = nullptr;
    }
    // pos: the new lock, or (placed earlier) the lock the scan stopped at.
    if (right) {
        if (left == right) {
            // The request splits one lock: the left part is a copy of it.
            left = new_fl2;
            new_fl2 = nullptr;
            locks_make_copy(left, right);
            locks_insert_lock_ctx(&left->c, pos);
        }
        right->fl_start = request->fl_end + 1;
        locks_wake_up_blocks(&right->c);
    }
    if (left) {
        left->fl_end = request->fl_start - 1;
        locks_wake_up_blocks(&left->c);
    }
out:
    spin_unlock(&ctx->flc_lock);
    percpu_up_read(&file_lock_rwsem);
    // The deleted locks, freed now that the lists are released (a POSIX list holds no lease).
    while (!list_empty(&dispose)) {
        file_lock_common *flc = list_first_entry(&dispose, &file_lock_common::flc_list);
        list_del_init(&flc->flc_list);
        free_lock(lock_of(flc));
    }
free_spares:
    if (new_fl)
        spare_free(new_fl);
    if (new_fl2)
        spare_free(new_fl2);
    return error;
}

} // namespace

int posix_lock_inode_spares(inode *inode, file_lock *request, file_lock *conflock, file_lock *new_fl,
                            file_lock *new_fl2)
{
    return posix_lock_inode_records<false>(inode, request, conflock, new_fl, new_fl2);
}

// The records a request may need are taken only when it can need them: a lock (not a test)
// takes the record of the lock it adds in advance (it needs none only when it merges or
// conflicts); the second record, for the left part of a lock the request splits, is taken
// when the request is found to split one.  An unlock never adds a lock of its own.
int posix_lock_inode(inode *inode, file_lock *request, file_lock *conflock)
{
    file_lock *new_fl = nullptr;
    if (!(request->c.flc_flags & FLK_ACCESS) && !lock_is_unlock(request))
        new_fl = spare_alloc();
    return posix_lock_inode_records<true>(inode, request, conflock, new_fl, nullptr);
}

int posix_lock_file(struct file *filp, file_lock *fl, file_lock *conflock)
{
    return posix_lock_inode(filp->f_inode, fl, conflock);
}

int flock_lock_inode(inode *inode, file_lock *request)
{
    file_lock *new_fl = nullptr;
    LIST_HEAD(dispose);
    int error = 0;
    bool found = false;

    file_lock_ctx *ctx = locks_get_lock_context(inode, request->c.flc_type);
    if (!ctx) {
        if (request->c.flc_type != F_UNLCK)
            return -ENOMEM;
        return (request->c.flc_flags & FLK_EXISTS) ? -ENOENT : 0;
    }
    if (!(request->c.flc_flags & FLK_ACCESS) && request->c.flc_type != F_UNLCK) {
        new_fl = locks_alloc_lock();
        if (!new_fl)
            return -ENOMEM;
    }

    percpu_down_read(&file_lock_rwsem);
    spin_lock(&ctx->flc_lock);
    if (!(request->c.flc_flags & FLK_ACCESS)) {
        for (file_lock_common *flc : list_entries(&ctx->flc_flock, &file_lock_common::flc_list)) {
            if (request->c.flc_file != flc->flc_file)
                continue;
            if (request->c.flc_type == flc->flc_type)
                goto out;
            // A change of type drops the old lock first.
            found = true;
            locks_delete_lock_ctx(flc, &dispose);
            break;
        }
        if (lock_is_unlock(request)) {
            if ((request->c.flc_flags & FLK_EXISTS) && !found)
                error = -ENOENT;
            goto out;
        }
    }
    for (file_lock_common *flc : list_entries(&ctx->flc_flock, &file_lock_common::flc_list)) {
        if (!flock_locks_conflict(&request->c, flc))
            continue;
        error = -EAGAIN;
        if (!(request->c.flc_flags & FLK_SLEEP))
            goto out;
        error = FILE_LOCK_DEFERRED;
        locks_insert_block(flc, &request->c, flock_locks_conflict);
        goto out;
    }
    if (request->c.flc_flags & FLK_ACCESS)
        goto out;
    locks_copy_lock(new_fl, request);
    locks_move_blocks(&new_fl->c, &request->c);
    locks_insert_lock_ctx(&new_fl->c, &ctx->flc_flock);
    new_fl = nullptr;
    error = 0;
out:
    spin_unlock(&ctx->flc_lock);
    percpu_up_read(&file_lock_rwsem);
    if (new_fl)
        locks_free_lock(new_fl);
    locks_dispose_list(&dispose);
    return error;
}

int locks_lock_inode_wait(inode *inode, file_lock *fl)
{
    int res;
    for (;;) {
        switch (fl->c.flc_flags & (FLK_POSIX | FLK_FLOCK)) {
        case FLK_POSIX:
            res = posix_lock_inode(inode, fl, nullptr);
            break;
        case FLK_FLOCK:
            res = flock_lock_inode(inode, fl);
            break;
        default:
            WARN(1, "locks_lock_inode_wait: neither a POSIX nor a flock request\n");
            return -EINVAL;
        }
        if (res != FILE_LOCK_DEFERRED)
            break;
        res = wait_event_interruptible(fl->c.flc_wait, !READ_ONCE(fl->c.flc_blocker));
        if (res)
            break;
    }
    locks_delete_block(&fl->c);
    return res;
}

int vfs_test_lock(struct file *filp, file_lock *fl)
{
    WARN_ON_ONCE(fl->fl_ops || fl->fl_lmops);
    WARN_ON_ONCE(filp != fl->c.flc_file);
    if (filp->f_op->lock) {
        int error = filp->f_op->lock(filp, F_GETLK, fl);
        if (error == FILE_LOCK_DEFERRED) {
            WARN_ONCE(1, "vfs_test_lock: a test may not be deferred\n");
            return -EIO;
        }
        return error;
    }
    posix_test_lock(filp, fl);
    return 0;
}

int vfs_lock_file(struct file *filp, unsigned int cmd, file_lock *fl, file_lock *conf)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, int(cmd), fl);
    return posix_lock_file(filp, fl, conf);
}

int vfs_cancel_lock(struct file *filp, file_lock *fl)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, F_CANCEL_LOCK, fl);
    return 0;
}

bool vfs_inode_has_locks(inode *inode)
{
    file_lock_ctx *ctx = locks_inode_context(inode);
    if (!ctx)
        return false;
    spin_lock(&ctx->flc_lock);
    bool ret = !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_flock);
    spin_unlock(&ctx->flc_lock);
    return ret;
}

bool locks_owner_has_blockers(file_lock_ctx *ctx, fl_owner_t owner)
{
    spin_lock(&ctx->flc_lock);
    for (file_lock_common *flc : list_entries(&ctx->flc_posix, &file_lock_common::flc_list)) {
        if (flc->flc_owner != owner)
            continue;
        if (!list_empty(&flc->flc_blocked_requests)) {
            spin_unlock(&ctx->flc_lock);
            return true;
        }
    }
    spin_unlock(&ctx->flc_lock);
    return false;
}

// ---- The fcntl lock commands ----------------------------------------------------------------

namespace {

int locks_translate_pid(file_lock_common *flc, pid_namespace *ns)
{
    if (is_ofdlck(flc))
        return -1;
    if (flc->flc_pid <= 0)
        return flc->flc_pid;
    if (ns == &init_pid_ns)
        return flc->flc_pid;
    rcu_read_lock();
    ::vorel::pid *p = find_pid_ns(flc->flc_pid, &init_pid_ns);
    int vnr = pid_nr_ns(p, ns);
    rcu_read_unlock();
    return vnr;
}

int check_fmode_for_setlk(file_lock *fl)
{
    switch (fl->c.flc_type) {
    case F_RDLCK:
        if (!(fl->c.flc_file->f_mode & FMODE_READ))
            return -EBADF;
        break;
    case F_WRLCK:
        if (!(fl->c.flc_file->f_mode & FMODE_WRITE))
            return -EBADF;
    }
    return 0;
}

void posix_lock_to_flock64(flock64_record *l, file_lock *fl)
{
    l->l_pid = locks_translate_pid(&fl->c, task_active_pid_ns(current));
    l->l_start = fl->fl_start;
    l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
    l->l_whence = SEEK_SET;
    l->l_type = fl->c.flc_type;
}

// Every field set by name (a zero-fill call costs more than the two pad words' stores).
flock64_record widen(const flock_record *l)
{
    flock64_record w;
    w.l_type = l->l_type;
    w.l_whence = l->l_whence;
    w.l_pad0 = 0;
    w.l_start = l->l_start;
    w.l_len = l->l_len;
    w.l_pid = l->l_pid;
    w.l_pad1 = 0;
    return w;
}

__always_inline int lock_file(struct file *filp, unsigned int cmd, file_lock *fl)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, int(cmd), fl);
    return posix_lock_inode(filp->f_inode, fl, nullptr);
}

// A request queued as a waiter: it sleeps until it is no longer one and tries again, as long as
// it is queued again and no signal comes (out of line: the common request never waits).
noinline int lock_file_wait_deferred(struct file *filp, unsigned int cmd, file_lock *fl)
{
    int error;
    do {
        error = wait_event_interruptible(fl->c.flc_wait, !READ_ONCE(fl->c.flc_blocker));
        if (error)
            break;
        error = lock_file(filp, cmd, fl);
    } while (error == FILE_LOCK_DEFERRED);
    return error;
}

__always_inline int do_lock_file_wait(struct file *filp, unsigned int cmd, file_lock *fl)
{
    int error = lock_file(filp, cmd, fl);
    if (unlikely(error == FILE_LOCK_DEFERRED))
        error = lock_file_wait_deferred(filp, cmd, fl);
    // locks_delete_block's own first test, in line: a request that never waited has nothing to
    // leave.
    if (READ_ONCE(fl->c.flc_blocker) || !list_empty(&fl->c.flc_blocked_requests))
        locks_delete_block(&fl->c);
    return error;
}

// The caller's POSIX request on the file, for the range already in fl, made in place: each
// field set once.
__always_inline void posix_request_init(file_lock *fl, struct file *filp, u8 type)
{
    file_lock_common *c = &fl->c;
    c->flc_blocker = nullptr;
    locks_init_common(c);
    c->flc_owner = current->files;
    c->flc_flags = FLK_POSIX;
    c->flc_type = type;
    c->flc_pid = task_tgid_nr(current);
    c->flc_link_cpu = 0;
    c->flc_file = filp;
    fl->fl_ops = nullptr;
    fl->fl_lmops = nullptr;
    fl->fl_private = nullptr;
}

// fcntl_setlk's steps once the record's range is in the request: the record's type (l_type)
// and pid field (l_pid), the file's mode, the command, the request applied with the wait loop,
// and the race with close.  The request lives on the caller's stack: it is never linked into a
// lock list (a new or changed lock is a copy in a record of its own), and a request that waits
// is taken off its blocker's list before the call returns.
__always_inline int setlk_apply(unsigned int fd, struct file *filp, unsigned int cmd, file_lock *fl, short l_type,
                                int l_pid)
{
    // A negative type is as invalid as one above F_UNLCK.
    if (u16(l_type) > F_UNLCK)
        return -EINVAL;
    posix_request_init(fl, filp, u8(l_type));
    int error = check_fmode_for_setlk(fl);
    if (error)
        return error;
    switch (cmd) {
    case F_OFD_SET_LOCK:
        if (l_pid != 0)
            return -EINVAL;
        cmd = F_SETLK_64;
        fl->c.flc_flags |= FLK_OFDLCK;
        fl->c.flc_owner = filp;
        break;
    case F_OFD_SET_LOCK_WAIT:
        if (l_pid != 0)
            return -EINVAL;
        cmd = F_SETLKW_64;
        fl->c.flc_flags |= FLK_OFDLCK | FLK_SLEEP;
        fl->c.flc_owner = filp;
        break;
    case F_SETLKW:
    case F_SETLKW_64:
        fl->c.flc_flags |= FLK_SLEEP;
        break;
    }
    error = do_lock_file_wait(filp, cmd, fl);
    // A close of the descriptor may have run while the lock was being taken: it removed the
    // caller's locks before this one existed, so this one must go too.
    if (!error && fl->c.flc_type != F_UNLCK && !(fl->c.flc_flags & FLK_OFDLCK)) {
        files_struct *files = current->files;
        spin_lock(&files->file_lock);
        struct file *f = files_lookup_fd_locked(files, fd);
        spin_unlock(&files->file_lock);
        if (f != filp) {
            locks_remove_posix(filp, files);
            error = -EBADF;
        }
    }
    release_private(fl);
    return error;
}

} // namespace

// The range of a record other than the common one below.
static int flock64_range(struct file *filp, file_lock *fl, const flock64_record *l)
{
    s64 base;
    switch (l->l_whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = filp->f_pos;
        break;
    case SEEK_END:
        base = i_size_read(filp->f_inode);
        break;
    default:
        return -EINVAL;
    }
    if (l->l_start > OFFSET_MAX - base)
        return -EOVERFLOW;
    fl->fl_start = base + l->l_start;
    if (fl->fl_start < 0)
        return -EINVAL;
    if (l->l_len > 0) {
        if (l->l_len - 1 > OFFSET_MAX - fl->fl_start)
            return -EOVERFLOW;
        fl->fl_end = fl->fl_start + (l->l_len - 1);
    } else if (l->l_len < 0) {
        if (fl->fl_start + l->l_len < 0)
            return -EINVAL;
        fl->fl_end = fl->fl_start - 1;
        fl->fl_start += l->l_len;
    } else {
        fl->fl_end = OFFSET_MAX;
    }
    return 0;
}

// The record's range in fl.
static __always_inline int flock64_to_range(struct file *filp, file_lock *fl, const flock64_record *l)
{
    // The common record: from the file's start, with a start and a positive length both below
    // 2^31.  No check can fail for it and the end fits 32 bits, so it is worked out in 32-bit
    // arithmetic.
    u32 start = u32(u64(l->l_start)), len = u32(u64(l->l_len));
    if (l->l_whence == SEEK_SET && !(u32(u64(l->l_start) >> 32) | u32(u64(l->l_len) >> 32)) &&
        s32(start) >= 0 && s32(len) > 0) {
        fl->fl_start = start;
        fl->fl_end = start + (len - 1);
        return 0;
    }
    return flock64_range(filp, fl, l);
}

int flock64_to_posix_lock(struct file *filp, file_lock *fl, const flock64_record *l)
{
    int error = flock64_to_range(filp, fl, l);
    if (error)
        return error;
    fl->c.flc_owner = current->files;
    fl->c.flc_pid = task_tgid_nr(current);
    fl->c.flc_file = filp;
    fl->c.flc_flags = FLK_POSIX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = nullptr;
    if (l->l_type < 0)
        return -EINVAL;
    return assign_type(&fl->c, l->l_type);
}

int fcntl_getlk64(struct file *filp, unsigned int cmd, flock64_record *flock)
{
    file_lock *fl = locks_alloc_lock();
    if (!fl)
        return -ENOMEM;
    int error = -EINVAL;
    if (cmd != F_OFD_GET_LOCK && flock->l_type != F_RDLCK && flock->l_type != F_WRLCK)
        goto out;
    error = flock64_to_posix_lock(filp, fl, flock);
    if (error)
        goto out;
    if (cmd == F_OFD_GET_LOCK) {
        error = -EINVAL;
        if (flock->l_pid != 0)
            goto out;
        fl->c.flc_flags |= FLK_OFDLCK;
        fl->c.flc_owner = filp;
    }
    error = vfs_test_lock(filp, fl);
    if (error)
        goto out;
    flock->l_type = fl->c.flc_type;
    if (fl->c.flc_type != F_UNLCK)
        posix_lock_to_flock64(flock, fl);
out:
    locks_free_lock(fl);
    return error;
}

int fcntl_getlk(struct file *filp, unsigned int cmd, flock_record *flock)
{
    flock64_record w = widen(flock);
    int error = fcntl_getlk64(filp, cmd, &w);
    if (error)
        return error;
    flock->l_type = w.l_type;
    if (w.l_type == F_UNLCK)
        return 0;
    s64 end = w.l_len == 0 ? OFFSET_MAX : w.l_start + w.l_len - 1;
    if (w.l_start > OFFT_OFFSET_MAX)
        return -EOVERFLOW;
    if (end != OFFSET_MAX && end > OFFT_OFFSET_MAX)
        return -EOVERFLOW;
    flock->l_whence = w.l_whence;
    flock->l_start = int(w.l_start);
    flock->l_len = int(w.l_len);
    flock->l_pid = w.l_pid;
    return 0;
}

int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, flock64_record *flock)
{
    file_lock request;
    int error = flock64_to_range(filp, &request, flock);
    if (error)
        return error;
    return setlk_apply(fd, filp, cmd, &request, flock->l_type, flock->l_pid);
}

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, flock_record *flock)
{
    file_lock request;
    // The common record: from the file's start, with a start of 0 or more and a positive length;
    // no check can fail for it and its end fits 32 bits.  Any other is widened and converted as
    // the 64-bit record is.
    if (likely(flock->l_whence == SEEK_SET && flock->l_start >= 0 && flock->l_len > 0)) {
        u32 start = u32(flock->l_start);
        request.fl_start = start;
        request.fl_end = start + (u32(flock->l_len) - 1);
    } else {
        flock64_record w = widen(flock);
        int error = flock64_range(filp, &request, &w);
        if (error)
            return error;
    }
    return setlk_apply(fd, filp, cmd, &request, flock->l_type, flock->l_pid);
}

// ---- Removal on close -----------------------------------------------------------------------

void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
    file_lock_ctx *ctx = locks_inode_context(filp->f_inode);
    if (!ctx || list_empty(&ctx->flc_posix))
        return;
    file_lock lock;
    locks_init_lock(&lock);
    lock.c.flc_type = F_UNLCK;
    lock.c.flc_flags = FLK_POSIX | FLK_CLOSE;
    lock.fl_start = 0;
    lock.fl_end = OFFSET_MAX;
    lock.c.flc_owner = owner;
    lock.c.flc_pid = task_tgid_nr(current);
    lock.c.flc_file = filp;
    vfs_lock_file(filp, F_SETLK, &lock, nullptr);
    if (lock.fl_ops && lock.fl_ops->fl_release_private)
        lock.fl_ops->fl_release_private(&lock);
}

namespace {

void flock_make_lock(struct file *filp, file_lock *fl, int type)
{
    locks_init_lock(fl);
    fl->c.flc_file = filp;
    fl->c.flc_owner = filp;
    fl->c.flc_pid = task_tgid_nr(current);
    fl->c.flc_flags = FLK_FLOCK;
    fl->c.flc_type = u8(type);
    fl->fl_end = OFFSET_MAX;
}

void locks_remove_flock(struct file *filp, file_lock_ctx *ctx)
{
    if (list_empty(&ctx->flc_flock))
        return;
    file_lock fl;
    flock_make_lock(filp, &fl, F_UNLCK);
    fl.c.flc_flags |= FLK_CLOSE;
    if (filp->f_op->flock)
        filp->f_op->flock(filp, F_SETLKW, &fl);
    else
        flock_lock_inode(filp->f_inode, &fl);
    if (fl.fl_ops && fl.fl_ops->fl_release_private)
        fl.fl_ops->fl_release_private(&fl);
}

void locks_remove_lease(struct file *filp, file_lock_ctx *ctx)
{
    if (list_empty(&ctx->flc_lease))
        return;
    LIST_HEAD(dispose);
    percpu_down_read(&file_lock_rwsem);
    spin_lock(&ctx->flc_lock);
    list_head *head = &ctx->flc_lease;
    for (list_head *pos = head->next, *next; pos != head; pos = next) {
        next = pos->next;
        file_lease *fl = lease_at(pos);
        if (filp == fl->c.flc_file)
            lease_modify(fl, F_UNLCK, &dispose);
    }
    spin_unlock(&ctx->flc_lock);
    percpu_up_read(&file_lock_rwsem);
    locks_dispose_list(&dispose);
}

} // namespace

void locks_remove_file(struct file *filp)
{
    file_lock_ctx *ctx = locks_inode_context(filp->f_inode);
    if (!ctx)
        return;
    // The open file's own OFD locks.
    locks_remove_posix(filp, filp);
    locks_remove_flock(filp, ctx);
    locks_remove_lease(filp, ctx);
    spin_lock(&ctx->flc_lock);
    locks_check_ctx_file_list(filp, &ctx->flc_posix, "POSIX");
    locks_check_ctx_file_list(filp, &ctx->flc_flock, "FLOCK");
    locks_check_ctx_file_list(filp, &ctx->flc_lease, "LEASE");
    spin_unlock(&ctx->flc_lock);
}

// ---- flock(2) -------------------------------------------------------------------------------

long __do_sys_flock(unsigned int fd, unsigned int cmd)
{
    if (cmd & FLOCK_MAND) {
        pr_warn_once("%s(%d): Attempt to set a LOCK_MAND lock via flock(2). This support has been removed and the "
                     "request ignored.\n",
                     current->comm, current->pid);
        return 0;
    }
    int type;
    switch (cmd & ~unsigned(FLOCK_NB)) {
    case FLOCK_SH:
        type = F_RDLCK;
        break;
    case FLOCK_EX:
        type = F_WRLCK;
        break;
    case FLOCK_UN:
        type = F_UNLCK;
        break;
    default:
        return -EINVAL;
    }
    ::vorel::fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    struct file *filp = fd_file(f);
    long error = -EBADF;
    if (type != F_UNLCK && !(filp->f_mode & (FMODE_READ | FMODE_WRITE))) {
        fdput(f);
        return error;
    }
    file_lock fl;
    flock_make_lock(filp, &fl, type);
    bool can_sleep = !(cmd & FLOCK_NB);
    if (can_sleep)
        fl.c.flc_flags |= FLK_SLEEP;
    if (filp->f_op->flock)
        error = filp->f_op->flock(filp, can_sleep ? F_SETLKW : F_SETLK, &fl);
    else
        error = locks_lock_inode_wait(filp->f_inode, &fl);
    locks_release_private(&fl);
    fdput(f);
    return error;
}

long sys_flock(const pt_regs *regs) { return __do_sys_flock(unsigned(regs->gpr[3]), unsigned(regs->gpr[4])); }

// ---- Leases ---------------------------------------------------------------------------------

int leases_enable = 1;
int lease_break_time = 45;

namespace {

int target_leasetype(file_lease *fl)
{
    if (fl->c.flc_flags & FLK_UNLOCK_PENDING)
        return F_UNLCK;
    if (fl->c.flc_flags & FLK_DOWNGRADE_PENDING)
        return F_RDLCK;
    return fl->c.flc_type;
}

bool lease_breaking(file_lease *fl) { return fl->c.flc_flags & (FLK_UNLOCK_PENDING | FLK_DOWNGRADE_PENDING); }

// A pending state ends with its forced time, so that a lease taken up again later is not forced
// at once by an old time.
void lease_clear_pending(file_lease *fl, int type)
{
    switch (type) {
    case F_UNLCK:
        fl->c.flc_flags &= ~FLK_UNLOCK_PENDING;
        fl->fl_break_time = 0;
        fallthrough;
    case F_RDLCK:
        fl->c.flc_flags &= ~FLK_DOWNGRADE_PENDING;
        fl->fl_downgrade_time = 0;
    }
}

bool lease_break_callback(file_lease *fl)
{
    kill_fasync(&fl->fl_fasync, SIGPOLL, POLL_MSG);
    return false;
}

void lease_setup(file_lease *fl, void **priv)
{
    struct file *filp = fl->c.flc_file;
    auto *fa = static_cast<fasync_struct *>(*priv);
    // An entry of the file already there is updated and the new one not used.
    if (!fasync_insert_entry(fa->fa_fd, filp, &fl->fl_fasync, fa))
        *priv = nullptr;
    __f_setown(filp, task_pid(current), PIDKIND_TGID, 0);
}

int check_conflicting_open(struct file *filp, int type)
{
    inode *inode = filp->f_inode;
    if (type == F_RDLCK)
        return atomic_read(&inode->i_writecount) > 0 ? -EAGAIN : 0;
    if (type != F_WRLCK)
        return 0;
    // The only opens must be this file's own.
    int self_wcount = 0, self_rcount = 0;
    if (filp->f_mode & FMODE_WRITE)
        self_wcount = 1;
    else if (filp->f_mode & FMODE_READ)
        self_rcount = 1;
    if (atomic_read(&inode->i_writecount) != self_wcount || atomic_read(&inode->i_readcount) != self_rcount)
        return -EAGAIN;
    return 0;
}

bool past_time(unsigned long then) { return then && time_is_before_jiffies(then); }

// With the context lock.
void time_out_leases(inode *inode, list_head *dispose)
{
    file_lock_ctx *ctx = locks_inode_context(inode);
    list_head *head = &ctx->flc_lease;
    for (list_head *pos = head->next, *next; pos != head; pos = next) {
        next = pos->next;
        file_lease *fl = lease_at(pos);
        if (past_time(fl->fl_downgrade_time))
            lease_modify(fl, F_RDLCK, dispose);
        if (past_time(fl->fl_break_time)) {
            if (fl->fl_lmops && fl->fl_lmops->lm_break_expired && !fl->fl_lmops->lm_break_expired(fl))
                continue;
            lease_modify(fl, F_UNLCK, dispose);
        }
    }
}

bool any_leases_conflict(inode *inode, file_lease *breaker)
{
    file_lock_ctx *ctx = locks_inode_context(inode);
    for (file_lock_common *flc : list_entries(&ctx->flc_lease, &file_lock_common::flc_list))
        if (leases_conflict(flc, &breaker->c))
            return true;
    return false;
}

file_lease *lease_alloc(struct file *filp, u32 flavor, int type)
{
    file_lease *fl = locks_alloc_lease();
    if (!fl)
        return static_cast<file_lease *>(ERR_PTR(-ENOMEM));
    if (assign_type(&fl->c, type)) {
        locks_free_lease(fl);
        return static_cast<file_lease *>(ERR_PTR(-EINVAL));
    }
    fl->c.flc_file = filp;
    fl->c.flc_owner = filp;
    fl->c.flc_pid = task_tgid_nr(current);
    fl->c.flc_flags = flavor;
    fl->fl_lmops = &lease_manager_ops_builtin;
    return fl;
}

void setlease_notifier(int type, file_lease *lease)
{
    if (type != F_UNLCK)
        srcu_notifier_call_chain(&lease_notifier_chain, unsigned(type), lease);
}

int generic_add_lease(struct file *filp, int type, file_lease **flp, void **priv)
{
    inode *inode = filp->f_inode;
    file_lease *lease = *flp, *my_fl = nullptr;
    bool is_deleg = lease->c.flc_flags & FLK_DELEG;
    LIST_HEAD(dispose);

    int error = file_f_owner_allocate(filp);
    if (error)
        return error;
    file_lock_ctx *ctx = locks_get_lock_context(inode, type);
    if (!ctx)
        return -ENOMEM;
    // A delegation is not given while the inode is being changed.
    if (is_deleg && !down_write_trylock(&inode->i_rwsem))
        return -EAGAIN;

    percpu_down_read(&file_lock_rwsem);
    spin_lock(&ctx->flc_lock);
    time_out_leases(inode, &dispose);
    error = lease->fl_lmops->lm_open_conflict ? lease->fl_lmops->lm_open_conflict(filp, type) : 0;
    if (error)
        goto out;

    error = -EAGAIN;
    for (file_lock_common *flc : list_entries(&ctx->flc_lease, &file_lock_common::flc_list)) {
        if (flc->flc_file == filp && flc->flc_owner == lease->c.flc_owner) {
            my_fl = lease_of(flc);
            continue;
        }
        // Another's lease: no write lease beside it, and nothing beside one being removed.
        if (type == F_WRLCK)
            goto out;
        if (flc->flc_flags & FLK_UNLOCK_PENDING)
            goto out;
    }

    if (my_fl) {
        lease = my_fl;
        error = lease->fl_lmops->lm_change(lease, type, &dispose);
        if (error)
            goto out;
        goto out_setup;
    }

    error = -EINVAL;
    if (!READ_ONCE(leases_enable))
        goto out;
    locks_insert_lock_ctx(&lease->c, &ctx->flc_lease);
    // An open may have come in since the first check; its own lease test took no lock.
    smp_mb();
    error = lease->fl_lmops->lm_open_conflict ? lease->fl_lmops->lm_open_conflict(filp, type) : 0;
    if (error) {
        locks_unlink_lock_ctx(&lease->c);
        goto out;
    }
    *flp = nullptr;
out_setup:
    if (lease->fl_lmops->lm_setup)
        lease->fl_lmops->lm_setup(lease, priv);
out:
    spin_unlock(&ctx->flc_lock);
    percpu_up_read(&file_lock_rwsem);
    locks_dispose_list(&dispose);
    if (is_deleg)
        up_write(&inode->i_rwsem);
    return error;
}

int generic_delete_lease(struct file *filp, void *owner)
{
    file_lock_ctx *ctx = locks_inode_context(filp->f_inode);
    if (!ctx)
        return -EAGAIN;
    LIST_HEAD(dispose);
    int error = -EAGAIN;
    percpu_down_read(&file_lock_rwsem);
    spin_lock(&ctx->flc_lock);
    for (file_lock_common *flc : list_entries(&ctx->flc_lease, &file_lock_common::flc_list)) {
        if (flc->flc_file == filp && flc->flc_owner == owner) {
            file_lease *victim = lease_of(flc);
            error = victim->fl_lmops->lm_change(victim, F_UNLCK, &dispose);
            break;
        }
    }
    spin_unlock(&ctx->flc_lock);
    percpu_up_read(&file_lock_rwsem);
    locks_dispose_list(&dispose);
    return error;
}

int do_fcntl_add_lease(unsigned int fd, struct file *filp, u32 flavor, int type)
{
    file_lease *fl = lease_alloc(filp, flavor, type);
    if (IS_ERR(fl))
        return int(PTR_ERR(fl));
    fasync_struct *entry = fasync_alloc();
    if (!entry) {
        locks_free_lease(fl);
        return -ENOMEM;
    }
    entry->fa_fd = int(fd);
    void *priv = entry;
    int error = vfs_setlease(filp, type, &fl, &priv);
    if (fl)
        locks_free_lease(fl);
    if (priv)
        fasync_free(static_cast<fasync_struct *>(priv));
    return error;
}

int __fcntl_getlease(struct file *filp, u32 flavor)
{
    int type = F_UNLCK;
    file_lock_ctx *ctx = locks_inode_context(filp->f_inode);
    if (ctx && !list_empty_careful(&ctx->flc_lease)) {
        LIST_HEAD(dispose);
        percpu_down_read(&file_lock_rwsem);
        spin_lock(&ctx->flc_lock);
        time_out_leases(filp->f_inode, &dispose);
        for (file_lock_common *flc : list_entries(&ctx->flc_lease, &file_lock_common::flc_list)) {
            if (flc->flc_file != filp || !(flc->flc_flags & flavor))
                continue;
            type = target_leasetype(lease_of(flc));
            break;
        }
        spin_unlock(&ctx->flc_lock);
        percpu_up_read(&file_lock_rwsem);
        locks_dispose_list(&dispose);
    }
    return type;
}

} // namespace

const lease_manager_ops lease_manager_ops_builtin = {
    .lm_break = lease_break_callback,
    .lm_change = lease_modify,
    .lm_setup = lease_setup,
    .lm_breaker_owns = nullptr,
    .lm_open_conflict = check_conflicting_open,
    .lm_break_expired = nullptr,
};

int lease_modify(file_lease *fl, int type, list_head *dispose)
{
    int error = assign_type(&fl->c, type);
    if (error)
        return error;
    lease_clear_pending(fl, type);
    locks_wake_up_blocks(&fl->c);
    if (type == F_UNLCK) {
        struct file *filp = fl->c.flc_file;
        f_delown(filp);
        if (fown_struct *fown = READ_ONCE(filp->f_owner))
            WRITE_ONCE(fown->signum, 0);
        fasync_helper(0, filp, 0, &fl->fl_fasync);
        if (fl->fl_fasync) {
            pr_err("locks_delete_lock: fasync == %p\n", fl->fl_fasync);
            fl->fl_fasync = nullptr;
        }
        locks_delete_lock_ctx(&fl->c, dispose);
    }
    return 0;
}

int lease_register_notifier(notifier_block *nb) { return srcu_notifier_chain_register(&lease_notifier_chain, nb); }
void lease_unregister_notifier(notifier_block *nb) { srcu_notifier_chain_unregister(&lease_notifier_chain, nb); }

int generic_setlease(struct file *filp, int type, file_lease **flp, void **priv)
{
    inode *inode = filp->f_inode;
    if (S_ISDIR(inode->i_mode) && type == F_WRLCK)
        return -EINVAL;
    if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
        return -EINVAL;
    switch (type) {
    case F_UNLCK:
        return generic_delete_lease(filp, *priv);
    case F_RDLCK:
    case F_WRLCK:
        if (!(*flp)->fl_lmops || !(*flp)->fl_lmops->lm_break) {
            WARN_ONCE(1, "generic_setlease: a lease manager must have a break operation\n");
            return -ENOLCK;
        }
        return generic_add_lease(filp, type, flp, priv);
    }
    return -EINVAL;
}

int kernel_setlease(struct file *filp, int type, file_lease **lease, void **priv)
{
    if (lease)
        setlease_notifier(type, *lease);
    if (filp->f_op->setlease)
        return filp->f_op->setlease(filp, type, lease, priv);
    return -EINVAL;
}

int vfs_setlease(struct file *filp, int type, file_lease **lease, void **priv)
{
    inode *inode = filp->f_inode;
    vfsuid_t vfsuid = i_uid_into_vfsuid(filp->f_path.mnt->mnt_idmap, inode);
    if (!vfsuid_eq_kuid(vfsuid, current_fsuid()) && !capable(CAP_LEASE))
        return -EACCES;
    return kernel_setlease(filp, type, lease, priv);
}

int fcntl_setlease(unsigned int fd, struct file *filp, int type)
{
    if (S_ISDIR(filp->f_inode->i_mode))
        return -EINVAL;
    if (type == F_UNLCK) {
        void *owner = filp;
        return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
    }
    return do_fcntl_add_lease(fd, filp, FLK_LEASE, type);
}

int fcntl_getlease(struct file *filp) { return __fcntl_getlease(filp, FLK_LEASE); }

int fcntl_getdeleg(struct file *filp, delegation_record *deleg)
{
    if (deleg->d_flags != 0 || deleg->d_reserved != 0)
        return -EINVAL;
    deleg->d_type = u16(__fcntl_getlease(filp, FLK_DELEG));
    return 0;
}

int fcntl_setdeleg(unsigned int fd, struct file *filp, delegation_record *deleg)
{
    if (deleg->d_flags != 0 || deleg->d_reserved != 0)
        return -EINVAL;
    if (deleg->d_type == F_UNLCK) {
        void *owner = filp;
        return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
    }
    return do_fcntl_add_lease(fd, filp, FLK_DELEG, deleg->d_type);
}

int __break_lease(inode *inode, unsigned int flags)
{
    bool want_write = !(flags & BREAK_OPEN_RDONLY);
    u32 kind;
    if (flags & BREAK_LEASE)
        kind = FLK_LEASE;
    else if (flags & BREAK_DELEG)
        kind = FLK_DELEG;
    else if (flags & BREAK_LAYOUT)
        kind = FLK_LAYOUT;
    else
        return -EINVAL;

    file_lease *new_fl = lease_alloc(nullptr, kind, want_write ? F_WRLCK : F_RDLCK);
    if (IS_ERR(new_fl))
        return int(PTR_ERR(new_fl));
    // A breaker has no file and no manager of its own.
    new_fl->c.flc_owner = nullptr;
    new_fl->fl_lmops = nullptr;

    int error = 0;
    LIST_HEAD(dispose);
    file_lock_ctx *ctx = locks_inode_context(inode);
    if (!ctx) {
        WARN_ON_ONCE(1);
        locks_free_lease(new_fl);
        return 0;
    }
    percpu_down_read(&file_lock_rwsem);
    spin_lock(&ctx->flc_lock);
    time_out_leases(inode, &dispose);
    if (!any_leases_conflict(inode, new_fl))
        goto out;

    {
        unsigned long break_time = 0;
        int bt = READ_ONCE(lease_break_time);
        if (bt > 0) {
            break_time = jiffies + unsigned(bt) * HZ;
            if (break_time == 0)
                break_time++;
        }
        list_head *head = &ctx->flc_lease;
        for (list_head *pos = head->next, *next; pos != head; pos = next) {
            next = pos->next;
            file_lease *fl = lease_at(pos);
            if (!leases_conflict(&fl->c, &new_fl->c))
                continue;
            if (want_write) {
                if (fl->c.flc_flags & FLK_UNLOCK_PENDING)
                    continue;
                fl->c.flc_flags |= FLK_UNLOCK_PENDING;
                fl->fl_break_time = break_time;
            } else {
                if (lease_breaking(fl))
                    continue;
                fl->c.flc_flags |= FLK_DOWNGRADE_PENDING;
                fl->fl_downgrade_time = break_time;
            }
            if (fl->fl_lmops->lm_break(fl))
                locks_delete_lock_ctx(&fl->c, &dispose);
        }
    }

    if (list_empty(&ctx->flc_lease))
        goto out;
    if (flags & BREAK_NONBLOCK) {
        error = -EWOULDBLOCK;
        goto out;
    }

    for (;;) {
        file_lease *fl = lease_at(ctx->flc_lease.next);
        long wait;
        if (!fl->fl_break_time) {
            wait = 1;
        } else if (time_after(fl->fl_break_time, jiffies)) {
            wait = long(fl->fl_break_time - jiffies);
        } else {
            int bt = READ_ONCE(lease_break_time);
            wait = bt > 0 ? long(unsigned(bt) * HZ) : 0;
            fl->fl_break_time = wait ? jiffies + unsigned(wait) : 0;
            if (!wait)
                wait = 1;
        }
        locks_insert_block(&fl->c, &new_fl->c, leases_conflict);
        spin_unlock(&ctx->flc_lock);
        percpu_up_read(&file_lock_rwsem);
        locks_dispose_list(&dispose);
        long left = wait_event_interruptible_timeout(new_fl->c.flc_wait, !READ_ONCE(new_fl->c.flc_blocker), wait);
        percpu_down_read(&file_lock_rwsem);
        spin_lock(&ctx->flc_lock);
        locks_delete_block(&new_fl->c);
        if (left < 0) {
            error = int(left);
            break;
        }
        if (left == 0)
            time_out_leases(inode, &dispose);
        if (!any_leases_conflict(inode, new_fl)) {
            error = 0;
            break;
        }
    }
out:
    spin_unlock(&ctx->flc_lock);
    percpu_up_read(&file_lock_rwsem);
    locks_dispose_list(&dispose);
    locks_free_lease(new_fl);
    return error;
}

int break_lease(inode *inode, unsigned int mode)
{
    // The cheap test first: most files have no lease.
    if (!inode_has_leases(inode))
        return 0;
    return __break_lease(inode, mode);
}

void lease_get_mtime(inode *inode, timespec64 *time)
{
    file_lock_ctx *ctx = locks_inode_context(inode);
    if (!ctx || list_empty_careful(&ctx->flc_lease))
        return;
    bool has_write = false;
    spin_lock(&ctx->flc_lock);
    if (!list_empty(&ctx->flc_lease)) {
        file_lock_common *flc = list_first_entry(&ctx->flc_lease, &file_lock_common::flc_list);
        has_write = flc->flc_type == F_WRLCK;
    }
    spin_unlock(&ctx->flc_lock);
    // The holder may have written data the inode's time does not show yet.
    if (has_write)
        ktime_get_real_ts64(time);
}

// ---- /proc/locks and fdinfo -----------------------------------------------------------------

namespace {

pid_namespace *locks_reader_ns(seq_file *f)
{
    struct file *file = f->file;
    if (file && file->f_inode && file->f_inode->i_sb->s_magic == PROC_SUPER_MAGIC)
        return proc_sb_info_of(file->f_inode->i_sb)->pid_ns;
    return task_active_pid_ns(current);
}

} // namespace

void lock_get_status(seq_file *f, file_lock_common *flc, s64 id, const char *pfx, int level)
{
    struct file *file = flc->flc_file;
    inode *inode = file ? file->f_inode : nullptr;
    int pid = locks_translate_pid(flc, locks_reader_ns(f));

    seq_printf(f, "%lld: ", (long long)id);
    if (level > 0)
        seq_printf(f, "%*s", level - 1 + int(strlen(pfx)), pfx);

    if (is_posix(flc)) {
        if (flc->flc_flags & FLK_ACCESS)
            seq_puts(f, "ACCESS");
        else if (is_ofdlck(flc))
            seq_puts(f, "OFDLCK");
        else
            seq_puts(f, "POSIX ");
        seq_printf(f, " %s ", inode ? "ADVISORY " : "*NOINODE*");
    } else if (is_flock(flc)) {
        seq_puts(f, "FLOCK  ADVISORY  ");
    } else if (is_lease_kind(flc)) {
        seq_puts(f, (flc->flc_flags & FLK_DELEG) ? "DELEG  " : "LEASE  ");
        if (lease_breaking(lease_of(flc)))
            seq_puts(f, "BREAKING  ");
        else if (file)
            seq_puts(f, "ACTIVE    ");
        else
            seq_puts(f, "BREAKER   ");
    } else {
        seq_puts(f, "UNKNOWN UNKNOWN  ");
    }

    int type = is_lease_kind(flc) ? target_leasetype(lease_of(flc)) : flc->flc_type;
    seq_printf(f, "%s ", type == F_WRLCK ? "WRITE" : type == F_RDLCK ? "READ" : "UNLCK");

    if (inode)
        seq_printf(f, "%d %02x:%02x:%llu ", pid, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
                   (unsigned long long)inode->i_ino);
    else
        seq_printf(f, "%d <none>:0 ", pid);

    if (is_posix(flc)) {
        file_lock *fl = lock_of(flc);
        if (fl->fl_end == OFFSET_MAX)
            seq_printf(f, "%lld EOF\n", (long long)fl->fl_start);
        else
            seq_printf(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
    } else {
        seq_puts(f, "0 EOF\n");
    }
}

namespace {

// The next sibling of node under its blocker, or null.
file_lock_common *get_next_blocked_member(file_lock_common *node)
{
    if (!node || !node->flc_blocker)
        return nullptr;
    list_head *next = node->flc_blocked_member.next;
    if (next == &node->flc_blocker->flc_blocked_requests)
        return nullptr;
    return list_entry(next, &file_lock_common::flc_blocked_member);
}

int locks_show(seq_file *f, void *v)
{
    auto *iter = static_cast<locks_iterator *>(f->private_);
    file_lock_common *cur = container_of(static_cast<hlist_node *>(v), file_lock_common, flc_link);
    if (locks_translate_pid(cur, locks_reader_ns(f)) == 0)
        return 0;
    // The waiters form a tree under the lock: depth first, first waiter first.
    file_lock_common *root = cur;
    int level = 0;
    for (;;) {
        lock_get_status(f, cur, iter->li_pos, level ? "-> " : "", level);
        if (!list_empty(&cur->flc_blocked_requests)) {
            cur = list_first_entry(&cur->flc_blocked_requests, &file_lock_common::flc_blocked_member);
            level++;
            continue;
        }
        while (cur != root) {
            file_lock_common *next = get_next_blocked_member(cur);
            if (next) {
                cur = next;
                break;
            }
            cur = cur->flc_blocker;
            level--;
        }
        if (cur == root)
            break;
    }
    return 0;
}

hlist_node *global_list_at(s64 n)
{
    hlist_node *node = global_lock_list.first;
    while (node && n-- > 0)
        node = node->next;
    return node;
}

void *locks_start(seq_file *f, loff_t *pos)
{
    auto *iter = static_cast<locks_iterator *>(f->private_);
    iter->li_pos = *pos + 1;
    iter->li_cpu = 0;
    percpu_down_write(&file_lock_rwsem);
    spin_lock(&blocked_lock);
    return global_list_at(*pos);
}

void *locks_next(seq_file *f, void *v, loff_t *pos)
{
    auto *iter = static_cast<locks_iterator *>(f->private_);
    ++iter->li_pos;
    ++*pos;
    return static_cast<hlist_node *>(v)->next;
}

void locks_stop(seq_file *, void *)
{
    spin_unlock(&blocked_lock);
    percpu_up_write(&file_lock_rwsem);
}

} // namespace

const seq_operations locks_seq_operations = {
    .start = locks_start,
    .stop = locks_stop,
    .next = locks_next,
    .show = locks_show,
};

namespace {

void __show_fd_locks(seq_file *f, list_head *head, int *id, struct file *filp, files_struct *files)
{
    for (file_lock_common *flc : list_entries(head, &file_lock_common::flc_list)) {
        if (filp != flc->flc_file)
            continue;
        if (flc->flc_owner != files && flc->flc_owner != filp)
            continue;
        (*id)++;
        seq_puts(f, "lock:\t");
        lock_get_status(f, flc, *id, "", 0);
    }
}

} // namespace

void show_fd_locks(seq_file *f, struct file *filp, files_struct *files)
{
    file_lock_ctx *ctx = locks_inode_context(filp->f_inode);
    if (!ctx)
        return;
    int id = 0;
    spin_lock(&ctx->flc_lock);
    __show_fd_locks(f, &ctx->flc_flock, &id, filp, files);
    __show_fd_locks(f, &ctx->flc_posix, &id, filp, files);
    __show_fd_locks(f, &ctx->flc_lease, &id, filp, files);
    spin_unlock(&ctx->flc_lock);
}

// ---- Start-up -------------------------------------------------------------------------------

namespace {

constinit const ctl_table locks_sysctls[] = {
    {.procname = "leases-enable", .data = &leases_enable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "lease-break-time", .data = &lease_break_time, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};

} // namespace

int filelock_init()
{
    flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(file_lock_ctx), 0, SLABF_PANIC, nullptr);
    filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, SLABF_PANIC, nullptr);
    filelease_cache = kmem_cache_create("file_lease_cache", sizeof(file_lease), 0, SLABF_PANIC, nullptr);
    if (percpu_init_rwsem(&file_lock_rwsem))
        panic("file locks: no read-write semaphore\n");
    register_sysctl_init("fs", locks_sysctls);
    return 0;
}
core_initcall(filelock_init);

int proc_locks_init()
{
    proc_create_seq_private("locks", 0, nullptr, &locks_seq_operations, sizeof(locks_iterator), nullptr);
    return 0;
}
fs_initcall(proc_locks_init);

} // namespace vorel
