// The inode cache.  Every inode in use has one record; a file system finds the record of a key
// (its inode number, or any 64-bit key of its own with a test callback) in one global hash table
// whose chains are changed under inode_hash_guard and walked under RCU.  A new inode is hashed
// in state IST_NEW, and lookups of its key sleep on the inode's bit-0 wait point until the task
// that set it up clears the bit; a lookup that meets an inode being freed sleeps on the same
// point until eviction has unhashed it.  The last reference either keeps the inode on its super
// block's LRU (hashed, linked, the super block active) or evicts it; the LRU's shrinker walk
// gives referenced inodes a second pass.  Records are freed only after an RCU grace period, so
// lockless walks never touch freed memory and skip inodes that are being freed.
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/cdev.h>
#include <vorel/fs.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/fsnotify.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/list_lru.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/posix_acl.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/shrinker.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/uaccess.h>
#include <vorel/vmstat.h>
#include <vorel/wait_bit.h>
#include <vorel/writeback.h>

#include "internal.h"

namespace vorel {

// One table serves all super blocks, so each walk compares i_sb as well as the key: two file
// systems may both use number 5.
constinit hlist_head *inode_hash_table = nullptr;
constinit unsigned int i_hash_shift = 0, i_hash_mask = 0;
// The outer lock: code that needs both takes it before an inode's inode_spinlock. A task that has
// to sleep for a dying inode gives up both first.
constinit DEFINE_SPINLOCK(inode_hash_guard);
static constinit unsigned int ihash_entries = 0;
static constinit kmem_cache *inode_cachep = nullptr;

// The two counters, changed with interrupts disabled.
static constinit long nr_inodes = 0, nr_unused = 0;
constinit inodes_stat_t inodes_stat = {};

constinit unsigned int last_ino = 0;
constinit unsigned int iunique_counter = 0;
static constinit DEFINE_SPINLOCK(iunique_lock);

// The += is a separate load and store, so an interrupt between them that changed the same counter
// would have its update overwritten.
static void count_add(long *counter, long delta)
{
    unsigned long flags;
    local_irq_save(flags);
    *counter += delta;
    local_irq_restore(flags);
}

// A total that reads below zero is reported as 0.
long get_nr_inodes() { return max(READ_ONCE(nr_inodes), 0l); }
long get_nr_inodes_unused() { return max(READ_ONCE(nr_unused), 0l); }

// An upper estimate, not a count of dirty inodes: whatever is not on an LRU counts, clean inodes
// in use included. With 100 inodes and 30 unused it gives 70. The two reads are not one snapshot,
// hence the second clamp.
long get_nr_dirty_inodes()
{
    long n = get_nr_inodes() - get_nr_inodes_unused();
    return n > 0 ? n : 0;
}

int proc_nr_inodes(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // The structure is only a snapshot for the table handler, refreshed on each access; the live
    // values are nr_inodes and nr_unused.
    inodes_stat.nr_inodes = get_nr_inodes();
    inodes_stat.nr_unused = get_nr_inodes_unused();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// Both entries start at the same structure and differ in length: the first shows two longs, the
// second seven.
constinit const ctl_table inodes_sysctls[2] = {
    {.procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_inodes, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "inode-state", .data = &inodes_stat, .maxlen = 7 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_inodes, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};

static int init_fs_inode_sysctls()
{
    register_sysctl_init("fs", inodes_sysctls);
    return 0;
}
early_initcall(init_fs_inode_sysctls);

static unsigned int hash(const super_block *sb, u64 hashval)
{
    return inode_hash_index(sb, hashval, i_hash_shift, i_hash_mask);
}

// The open of an inode whose file system has set no file operations; it fails with -ENXIO.
int no_open(inode *, struct file *) { return -ENXIO; }
constinit const file_ops empty_fops = {.open = no_open};
static constexpr inode_ops empty_iops = {};
static constexpr address_space_ops empty_aops = {};

// ---- Wait points of the state bits ------------------------------------------------------------

static void *inode_state_wait_address(inode *inode, int bit) { return reinterpret_cast<char *>(&inode->i_state) + bit; }

// The address of i_state plus the bit number is only a key for the wait queue, so two bits of one
// inode have different keys. The caller must pass the entry to finish_wait on the returned queue.
wait_queue_head *inode_bit_waitqueue(wait_bit_queue_entry *wqe, inode *inode, int bit)
{
    void *addr = inode_state_wait_address(inode, bit);
    init_wait_var_entry(wqe, addr, 0);
    return __var_waitqueue(addr);
}

void inode_wake_up_bit(inode *inode, int bit)
{
    // Orders the caller's change of the state or the hash before the look for sleepers; otherwise
    // a task just going to sleep could be missed while it still saw the old state.
    smp_mb();
    wake_up_var(inode_state_wait_address(inode, bit));
}

// Entered and left with the inode's lock held, but the lock is dropped around each sleep, so other
// state read before the call may have changed.
void inode_wait_for_state_clear(inode *inode, u32 bits, int bit)
{
    if (!(inode->i_state & bits))
        return;
    wait_bit_queue_entry wqe;
    wait_queue_head *wq = inode_bit_waitqueue(&wqe, inode, bit);
    for (;;) {
        // Queued before the bit is tested again: a wake that comes between the test and schedule()
        // then makes the task runnable instead of being lost.
        prepare_to_wait_event(wq, &wqe.wq_entry, TASK_UNINTERRUPTIBLE);
        if (!(inode->i_state & bits))
            break;
        spin_unlock(&inode->inode_spinlock);
        schedule();
        spin_lock(&inode->inode_spinlock);
    }
    finish_wait(wq, &wqe.wq_entry);
}

void wait_on_new_inode(inode *inode)
{
    spin_lock(&inode->inode_spinlock);
    inode_wait_for_state_clear(inode, IST_NEW, IST_NEW_BIT);
    WARN_ON(inode->i_state & IST_NEW);
    spin_unlock(&inode->inode_spinlock);
}

// Entered with the inode's lock held (and the RCU section and inode_hash_guard when so told);
// sleeps until eviction has unhashed the inode and returns with what was dropped taken back,
// except the inode's lock.
static void __wait_on_freeing_inode(inode *inode, bool hash_guard_held, bool in_rcu)
{
    // Eviction has already unhashed the inode, so its wake may be over and a sleep might not end.
    // With inode_hash_guard held this can't happen, as the caller just found the inode on a chain,
    // hence the warning.
    if (inode_unhashed(inode)) {
        WARN_ON(hash_guard_held);
        spin_unlock(&inode->inode_spinlock);
        return;
    }
    wait_bit_queue_entry wqe;
    wait_queue_head *wq = inode_bit_waitqueue(&wqe, inode, IST_NEW_BIT);
    // Queued while the inode's lock is held. evict() takes that lock to wake, after unhashing, so
    // the wake can't fall between the check above and this point.
    prepare_to_wait_event(wq, &wqe.wq_entry, TASK_UNINTERRUPTIBLE);
    spin_unlock(&inode->inode_spinlock);
    if (in_rcu)
        rcu_read_unlock();
    if (hash_guard_held)
        spin_unlock(&inode_hash_guard);
    // One sleep without a re-test is enough because callers search the chain again, so an early
    // wake costs one more round. The inode may be gone by now and is not touched after this.
    schedule();
    finish_wait(wq, &wqe.wq_entry);
    if (hash_guard_held)
        spin_lock(&inode_hash_guard);
    if (in_rcu)
        rcu_read_lock();
}

// ---- Set-up and destruction -------------------------------------------------------------------

static void __address_space_init_once(address_space *mapping)
{
    // The array's lock is taken with interrupts disabled, as clear_inode does.
    xa_init_flags(&mapping->page_array, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
    __init_rwsem(&mapping->i_mmap_rwsem, "&mapping->i_mmap_rwsem", nullptr);
    mapping->i_mmap = RB_ROOT_CACHED;
}

void address_space_init_once(address_space *mapping)
{
    memset(mapping, 0, sizeof(*mapping));
    __address_space_init_once(mapping);
}

// Run by the slab cache when an object is first built, not on each allocation. The list heads and
// the page array set here are not reset by inode_init_always_gfp, so an inode must be freed with
// them empty again.
void inode_init_once(inode *inode)
{
    memset(inode, 0, sizeof(*inode));
    INIT_HLIST_NODE(&inode->i_hash);
    INIT_LIST_HEAD(&inode->i_devices);
    INIT_LIST_HEAD(&inode->i_io_list);
    INIT_LIST_HEAD(&inode->i_wb_list);
    INIT_LIST_HEAD(&inode->i_lru);
    INIT_LIST_HEAD(&inode->i_sb_list);
    __address_space_init_once(&inode->i_data);
}

static void init_once(void *object) { inode_init_once(static_cast<inode *>(object)); }

// Resets what a recycled record still carries from its last use. The result has one reference,
// link count 1 and operation tables that are empty rather than NULL; it is on no list and not
// hashed. The allocation flags are unused and the result is 0.
int inode_init_always_gfp(super_block *sb, inode *inode, gfp_t)
{
    address_space *const mapping = &inode->i_data;
    inode->i_sb = sb;
    inode->i_blkbits = sb->s_blocksize_bits;
    inode->i_flags = 0;
    inode->i_state = 0;
    atomic64_set(&inode->i_sequence, 0);
    atomic_set(&inode->i_count, 1);
    inode->i_op = &empty_iops;
    inode->i_fop = &empty_fops;
    inode->i_ino = 0;
    // Starts at 1 because 0 means deleted: inode_generic_drop would evict such an inode at its
    // last iput, and __destroy_inode would lower s_remove_count for it.
    inode->__i_nlink = 1;
    inode->i_opflags = 0;
    if (sb->s_xattr)
        inode->i_opflags |= IOPF_XATTR;
    if (sb->s_type->fs_flags & FS_MGTIME)
        inode->i_opflags |= IOPF_MGTIME;
    // Id 0 of the super block's user namespace: the namespaces of this kernel map ids one to one.
    inode->i_uid = GLOBAL_ROOT_UID;
    inode->i_gid = GLOBAL_ROOT_GID;
    atomic_set(&inode->i_writecount, 0);
    inode->i_size = 0;
    inode->i_write_hint = 0;
    inode->i_blocks = 0;
    inode->i_bytes = 0;
    inode->i_generation = 0;
    inode->i_pipe = nullptr;
    inode->i_rdev = 0;
    inode->dirtied_when = 0;
    __init_rwsem(&inode->i_rwsem, "&inode->i_rwsem", nullptr);
    atomic_set(&inode->i_dio_count, 0);

    mapping->host = inode;
    mapping->aops = &empty_aops;
    mapping->as_flags = 0;
    mapping->wb_error = 0;
    atomic_set(&mapping->i_mmap_writable, 0);
    mapping->alloc_gfp = GFP_HIGHUSER_MOVABLE;
    mapping->writeback_cursor = 0;
    __init_rwsem(&mapping->invalidate_lock, "&mapping->invalidate_lock", nullptr);
    if (sb->s_iflags & SBI_STABLE_WRITES)
        mapping->as_flags |= 1ul << AS_STABLE_WRITES;
    inode->i_private = nullptr;
    // The inode's own mapping is the default; code that wants the cached pages goes through
    // i_mapping.
    inode->i_mapping = mapping;
    INIT_HLIST_HEAD(&inode->i_dentry);
    inode->i_acl = inode->i_default_acl = ACL_UNCACHED;
    inode->i_fsnotify_mask = 0;
    inode->i_flctx = nullptr;
    count_add(&nr_inodes, 1);
    return 0;
}

// Frees the record itself, through the file system's hook if one was saved in the inode, else to
// the common cache. destroy_inode queues it behind a grace period; alloc_inode calls it directly,
// since no other task can have seen that inode.
static void i_callback(rcu_head *head)
{
    inode *inode = container_of(head, struct inode, i_rcu);
    if (inode->free_inode)
        inode->free_inode(inode);
    else
        kmem_cache_free(inode_cachep, inode);
}

// The caller owns the one reference. The inode is neither hashed nor on the super block's list, so
// until it is published it can go straight to destroy_inode.
inode *alloc_inode(super_block *sb)
{
    const super_ops *ops = sb->s_op;
    inode *inode;
    if (ops->alloc_inode)
        inode = ops->alloc_inode(sb);
    else
        inode = static_cast<struct inode *>(kmem_cache_alloc_lru_noprof(inode_cachep, &sb->s_inode_lru, GFP_KERNEL));
    if (!inode)
        return nullptr;
    if (unlikely(inode_init_always(sb, inode))) {
        // The same split as in destroy_inode: a file system with destroy_inode but no free_inode
        // frees the memory itself, and nothing here may touch it afterwards.
        if (ops->destroy_inode) {
            ops->destroy_inode(inode);
            if (!ops->free_inode)
                return nullptr;
        }
        inode->free_inode = ops->free_inode;
        i_callback(&inode->i_rcu);
        return nullptr;
    }
    return inode;
}

// A set low bit marks a value that is not a pointer to an ACL, so it must not be released.
static inline bool is_real_acl(const posix_acl *acl) { return acl && !(reinterpret_cast<uintptr_t>(acl) & 1); }

static void __destroy_inode(inode *inode)
{
    fsnotify_inode_delete(inode);
    locks_free_lock_context(inode);
    // An inode with no links was counted in s_remove_count when its link count fell to 0; its
    // destruction takes that back.
    if (!inode->__i_nlink) {
        WARN_ON(atomic_read(&inode->i_sb->s_remove_count) == 0);
        atomic_dec(&inode->i_sb->s_remove_count);
    }
    if (is_real_acl(inode->i_acl))
        posix_acl_release(inode->i_acl);
    if (is_real_acl(inode->i_default_acl))
        posix_acl_release(inode->i_default_acl);
    count_add(&nr_inodes, -1);
}

// Tears down the parts, then frees the memory. The inode must be off the LRU. With a destroy_inode
// hook and no free_inode hook, the file system has taken over the freeing and no callback is
// queued.
void destroy_inode(inode *inode)
{
    const super_ops *ops = inode->i_sb->s_op;
    BUG_ON(!list_empty(&inode->i_lru));
    __destroy_inode(inode);
    if (ops->destroy_inode) {
        ops->destroy_inode(inode);
        if (!ops->free_inode)
            return;
    }
    // Saved in the inode because the callback is handed only the RCU head.
    inode->free_inode = ops->free_inode;
    call_rcu(&inode->i_rcu, i_callback);
}

void free_inode_nonrcu(inode *inode) { kmem_cache_free(inode_cachep, inode); }

void inode_sb_list_add(inode *inode)
{
    super_block *sb = inode->i_sb;
    spin_lock(&sb->s_inode_list_lock);
    list_add(&inode->i_sb_list, &sb->s_inodes);
    spin_unlock(&sb->s_inode_list_lock);
}

static void inode_sb_list_del(inode *inode)
{
    super_block *sb = inode->i_sb;
    // An inode that was never listed has a self-linked node, so the lock is not needed for it.
    if (list_empty(&inode->i_sb_list))
        return;
    spin_lock(&sb->s_inode_list_lock);
    list_del_init(&inode->i_sb_list);
    spin_unlock(&sb->s_inode_list_lock);
}

// The inode is on its super block's list but unhashed, so inode_generic_drop has it evicted at the
// last iput unless someone hashes it first.
inode *new_inode(super_block *sb)
{
    inode *inode = alloc_inode(sb);
    if (inode)
        inode_sb_list_add(inode);
    return inode;
}

// ---- The hash ---------------------------------------------------------------------------------

void __insert_inode_hash(inode *inode, u64 hashval)
{
    // The hash value must be the one later lookups will pass. No search for an equal key is made,
    // so avoiding duplicates is the caller's duty.
    hlist_head *b = inode_hash_table + hash(inode->i_sb, hashval);
    spin_lock(&inode_hash_guard);
    spin_lock(&inode->inode_spinlock);
    hlist_add_head_rcu(&inode->i_hash, b);
    spin_unlock(&inode->inode_spinlock);
    spin_unlock(&inode_hash_guard);
}

void __remove_inode_hash(inode *inode)
{
    spin_lock(&inode_hash_guard);
    spin_lock(&inode->inode_spinlock);
    // The node reads as unhashed afterwards, yet keeps its forward pointer, so an RCU walk
    // standing on it can still reach the rest of the chain.
    hlist_del_init_rcu(&inode->i_hash);
    spin_unlock(&inode->inode_spinlock);
    spin_unlock(&inode_hash_guard);
}

// The search of one bucket, for a number (test NULL) or a test callback.  A found inode is
// returned referenced with *isnew telling whether it was still new; an inode that is being
// freed is waited for and the walk starts again; one whose insert is still in flight gives
// -ESTALE.
static inode *find_inode(super_block *sb, hlist_head *head, u64 ino, int (*test)(inode *, void *), void *data,
                         bool hash_guard_held, bool *isnew)
{
    rcu_read_lock();
repeat:
    for (inode *inode : hlist_entries_rcu(head, &inode::i_hash)) {
        if (inode->i_sb != sb)
            continue;
        // Runs before the inode's lock is taken, so non-matching inodes cost no locking. A test
        // callback is called under RCU, and from some callers under inode_hash_guard too, so it
        // must not sleep.
        if (test ? !test(inode, data) : inode->i_ino != ino)
            continue;
        spin_lock(&inode->inode_spinlock);
        // The state must be read under the inode's lock: iput_final and evict_inodes set these
        // bits under it, so an inode that passes here can't start to be freed before __iget has
        // counted the new reference, even if its count was 0.
        if (inode->i_state & (IST_FREEING | IST_WILL_FREE)) {
            __wait_on_freeing_inode(inode, hash_guard_held, true);
            goto repeat;
        }
        if (unlikely(inode->i_state & IST_CREATING)) {
            spin_unlock(&inode->inode_spinlock);
            rcu_read_unlock();
            return static_cast<struct inode *>(ERR_PTR(-ESTALE));
        }
        __iget(inode);
        *isnew = inode->i_state & IST_NEW;
        spin_unlock(&inode->inode_spinlock);
        rcu_read_unlock();
        return inode;
    }
    rcu_read_unlock();
    return nullptr;
}

static inode *find_inode_fast(super_block *sb, hlist_head *head, u64 ino, bool hash_guard_held, bool *isnew)
{
    return find_inode(sb, head, ino, nullptr, nullptr, hash_guard_held, isnew);
}

// A found inode once it is set up: NULL for an error; after a wait for its set-up, NULL and
// *retry when it turned out unhashed (its reference dropped).
static inode *settle_found(inode *inode, bool isnew, bool *retry)
{
    *retry = false;
    // An insert in flight looks like a plain failure to the caller: NULL without a retry.
    if (IS_ERR(inode))
        return nullptr;
    if (isnew)
        wait_on_new_inode(inode);
    // Whoever was setting the inode up gave it up, or it has left the hash since. The key may be
    // free now, so the caller searches again.
    if (unlikely(inode_unhashed(inode))) {
        iput(inode);
        *retry = true;
        return nullptr;
    }
    return inode;
}

// The match callback decides: 0 goes on, 1 takes the inode, any other value ends the search with
// NULL. It runs under inode_hash_guard, so it must not sleep. No reference is taken and dying
// inodes are not skipped here; both are left to the callback.
inode *find_inode_nowait(super_block *sb, u64 hashval, int (*match)(inode *, u64, void *),
                         void *data)
{
    hlist_head *head = inode_hash_table + hash(sb, hashval);
    inode *found = nullptr;
    spin_lock(&inode_hash_guard);
    for (inode *inode : hlist_entries(head, &inode::i_hash)) {
        if (inode->i_sb != sb)
            continue;
        int mval = match(inode, hashval, data);
        if (mval == 0)
            continue;
        if (mval == 1)
            found = inode;
        break;
    }
    spin_unlock(&inode_hash_guard);
    return found;
}

// The caller must be in an RCU read section, and the result carries no reference: it may start to
// be freed at once. igrab turns it into a real reference, or returns NULL if it is too late.
inode *find_inode_rcu(super_block *sb, u64 hashval, int (*test)(inode *, void *), void *data)
{
    hlist_head *head = inode_hash_table + hash(sb, hashval);
    for (inode *inode : hlist_entries_rcu(head, &inode::i_hash))
        if (inode->i_sb == sb && !(READ_ONCE(inode->i_state) & (IST_FREEING | IST_WILL_FREE)) && test(inode, data))
            return inode;
    return nullptr;
}

inode *find_inode_by_ino_rcu(super_block *sb, u64 ino)
{
    hlist_head *head = inode_hash_table + hash(sb, ino);
    for (inode *inode : hlist_entries_rcu(head, &inode::i_hash))
        if (inode->i_ino == ino && inode->i_sb == sb && !(READ_ONCE(inode->i_state) & (IST_FREEING | IST_WILL_FREE)))
            return inode;
    return nullptr;
}

// Does not wait for a new inode's set-up but reports it through *isnew, which is written only when
// an inode is found. It can still sleep, for an inode that is being freed.
inode *ilookup5_nowait(super_block *sb, u64 hashval, int (*test)(inode *, void *), void *data,
                       bool *isnew)
{
    hlist_head *head = inode_hash_table + hash(sb, hashval);
    spin_lock(&inode_hash_guard);
    inode *inode = find_inode(sb, head, hashval, test, data, true, isnew);
    spin_unlock(&inode_hash_guard);
    return IS_ERR(inode) ? nullptr : inode;
}

inode *ilookup5(super_block *sb, u64 hashval, int (*test)(inode *, void *), void *data)
{
    for (;;) {
        bool isnew, retry;
        inode *inode = ilookup5_nowait(sb, hashval, test, data, &isnew);
        if (!inode)
            return nullptr;
        inode = settle_found(inode, isnew, &retry);
        if (!retry)
            return inode;
    }
}

// Unlike ilookup5, it searches under RCU alone, without inode_hash_guard.
inode *ilookup(super_block *sb, u64 ino)
{
    hlist_head *head = inode_hash_table + hash(sb, ino);
    for (;;) {
        bool isnew, retry;
        inode *inode = find_inode_fast(sb, head, ino, false, &isnew);
        if (!inode)
            return nullptr;
        inode = settle_found(inode, isnew, &retry);
        if (!retry)
            return inode;
    }
}

// A returned inode with IST_NEW set belongs to the caller to fill in and pass to unlock_new_inode,
// or to iget_failed; other tasks sleep on it until then. Without IST_NEW it is ready for use. NULL
// means no memory, or an insert of the number still in flight.
inode *iget_locked(super_block *sb, u64 ino)
{
    hlist_head *head = inode_hash_table + hash(sb, ino);
    for (;;) {
        bool isnew, retry;
        // A hit, the common case, is found under RCU without the global lock.
        inode *inode = find_inode_fast(sb, head, ino, false, &isnew);
        if (!inode) {
            // The allocation may sleep, so it is done before inode_hash_guard is taken. Another
            // task can hash the number meanwhile, which is why the search is repeated under the
            // lock.
            inode = alloc_inode(sb);
            if (!inode)
                return nullptr;
            spin_lock(&inode_hash_guard);
            struct inode *old = find_inode_fast(sb, head, ino, true, &isnew);
            if (!old) {
                // The number and IST_NEW are in place before the inode joins the chain, so a
                // lockless walk can't match it and take it for ready.
                inode->i_ino = ino;
                spin_lock(&inode->inode_spinlock);
                inode->i_state = IST_NEW;
                hlist_add_head_rcu(&inode->i_hash, head);
                spin_unlock(&inode->inode_spinlock);
                spin_unlock(&inode_hash_guard);
                inode_sb_list_add(inode);
                return inode;
            }
            // Another task hashed the number first.
            spin_unlock(&inode_hash_guard);
            // Not iput: this inode was never hashed or listed, so there is nothing to evict.
            destroy_inode(inode);
            inode = old;
        }
        inode = settle_found(inode, isnew, &retry);
        if (!retry)
            return inode;
    }
}

// Returns the given inode, now hashed and new, or a referenced older one with the key, or NULL
// when set failed or the older one is still being created. Unless its own inode comes back, the
// caller still has to dispose of it.
inode *inode_insert5(inode *inode, u64 hashval, int (*test)(struct inode *, void *),
                     int (*set)(struct inode *, void *), void *data)
{
    hlist_head *head = inode_hash_table + hash(inode->i_sb, hashval);
    for (;;) {
        bool isnew, retry;
        spin_lock(&inode_hash_guard);
        struct inode *old = find_inode(inode->i_sb, head, hashval, test, data, true, &isnew);
        if (unlikely(old)) {
            spin_unlock(&inode_hash_guard);
            old = settle_found(old, isnew, &retry);
            if (retry)
                continue;
            return old;
        }
        // Called under inode_hash_guard, after the search has shown the key to be absent, so it
        // must not sleep. A nonzero result leaves the inode unhashed.
        if (set && unlikely(set(inode, data))) {
            spin_unlock(&inode_hash_guard);
            return nullptr;
        }
        spin_lock(&inode->inode_spinlock);
        // Added to the state rather than assigned, because insert_inode_locked4 has already set
        // IST_CREATING.
        inode->i_state |= IST_NEW;
        hlist_add_head_rcu(&inode->i_hash, head);
        spin_unlock(&inode->inode_spinlock);
        spin_unlock(&inode_hash_guard);
        // An inode from new_inode is already on the list, one from alloc_inode is not; adding it
        // twice would corrupt the list.
        if (list_empty(&inode->i_sb_list))
            inode_sb_list_add(inode);
        return inode;
    }
}

// Allocates and inserts when the key is absent; the allocated inode is destroyed again when
// the insert returned another (or none).
static inode *iget5_insert(super_block *sb, u64 hashval, int (*test)(inode *, void *),
                           int (*set)(inode *, void *), void *data)
{
    inode *new_inode = alloc_inode(sb);
    if (!new_inode)
        return nullptr;
    inode *inode = inode_insert5(new_inode, hashval, test, set, data);
    if (unlikely(inode != new_inode))
        destroy_inode(new_inode);
    return inode;
}

inode *iget5_locked(super_block *sb, u64 hashval, int (*test)(inode *, void *),
                    int (*set)(inode *, void *), void *data)
{
    inode *inode = ilookup5(sb, hashval, test, data);
    return inode ? inode : iget5_insert(sb, hashval, test, set, data);
}

// Differs from iget5_locked in its first search, which runs under RCU alone, so the test callback
// must cope with chains that change under it.
inode *iget5_locked_rcu(super_block *sb, u64 hashval, int (*test)(inode *, void *),
                        int (*set)(inode *, void *), void *data)
{
    hlist_head *head = inode_hash_table + hash(sb, hashval);
    for (;;) {
        bool isnew, retry;
        inode *inode = find_inode(sb, head, hashval, test, data, false, &isnew);
        if (!inode)
            return iget5_insert(sb, hashval, test, set, data);
        inode = settle_found(inode, isnew, &retry);
        if (!retry)
            return inode;
    }
}

// Hashes an inode the caller has already numbered. It returns 0 with the inode new, to be finished
// by unlock_new_inode, or -EBUSY if a live inode has the number.
int insert_inode_locked(inode *inode)
{
    super_block *sb = inode->i_sb;
    u64 ino = inode->i_ino;
    hlist_head *head = inode_hash_table + hash(sb, ino);
    for (;;) {
        struct inode *old = nullptr;
        spin_lock(&inode_hash_guard);
    repeat:
        for (struct inode *i : hlist_entries(head, &inode::i_hash)) {
            if (i->i_ino != ino || i->i_sb != sb)
                continue;
            spin_lock(&i->inode_spinlock);
            if (i->i_state & (IST_FREEING | IST_WILL_FREE)) {
                // The wait drops both locks and takes back only inode_hash_guard. The chain may
                // have changed meanwhile, so the walk starts from its head.
                __wait_on_freeing_inode(i, true, false);
                goto repeat;
            }
            // The loop is left with this inode's lock still held; the checks after it rely on that
            // and release it.
            old = i;
            break;
        }
        if (likely(!old)) {
            spin_lock(&inode->inode_spinlock);
            // IST_CREATING makes find_inode fail at once instead of sleeping until the set-up is
            // done.
            inode->i_state |= IST_NEW | IST_CREATING;
            hlist_add_head_rcu(&inode->i_hash, head);
            spin_unlock(&inode->inode_spinlock);
            spin_unlock(&inode_hash_guard);
            return 0;
        }
        if (unlikely(old->i_state & IST_CREATING)) {
            spin_unlock(&old->inode_spinlock);
            spin_unlock(&inode_hash_guard);
            return -EBUSY;
        }
        __iget(old);
        bool isnew = old->i_state & IST_NEW;
        spin_unlock(&old->inode_spinlock);
        spin_unlock(&inode_hash_guard);
        if (isnew)
            wait_on_new_inode(old);
        // Still hashed after its set-up means the number is really taken. If it was given up, the
        // number may be free and the insert is tried again.
        bool hashed = !inode_unhashed(old);
        iput(old);
        if (hashed)
            return -EBUSY;
    }
}

int insert_inode_locked4(inode *inode, u64 hashval, int (*test)(struct inode *, void *), void *data)
{
    spin_lock(&inode->inode_spinlock);
    // Set before the inode is hashed, so no lookup can see it as merely new and go to sleep on it.
    inode->i_state |= IST_CREATING;
    spin_unlock(&inode->inode_spinlock);
    struct inode *old = inode_insert5(inode, hashval, test, nullptr, data);
    // The result may also be NULL, when another task is creating the same key; iput ignores NULL,
    // and the answer is -EBUSY too.
    if (old != inode) {
        iput(old);
        return -EBUSY;
    }
    return 0;
}

// ---- New inodes -------------------------------------------------------------------------------

void unlock_new_inode(inode *inode)
{
    // To be called once the inode is fully set up: tasks in wait_on_new_inode go on as soon as the
    // bit is clear.
    spin_lock(&inode->inode_spinlock);
    WARN_ON(!(inode->i_state & IST_NEW));
    inode->i_state &= ~(IST_NEW | IST_CREATING);
    inode_wake_up_bit(inode, IST_NEW_BIT);
    spin_unlock(&inode->inode_spinlock);
}

void discard_new_inode(inode *inode)
{
    spin_lock(&inode->inode_spinlock);
    WARN_ON(!(inode->i_state & IST_NEW));
    // IST_CREATING, if set, stays set, so lookups that still find the inode on its chain fail
    // rather than use it. Woken waiters retry if they find it unhashed.
    inode->i_state &= ~IST_NEW;
    inode_wake_up_bit(inode, IST_NEW_BIT);
    spin_unlock(&inode->inode_spinlock);
    iput(inode);
}

void iget_failed(inode *inode)
{
    // Marked bad before the waiters are woken, so none of them takes the half-built inode for a
    // good one.
    make_bad_inode(inode);
    unlock_new_inode(inode);
    iput(inode);
}

// ---- References -------------------------------------------------------------------------------

void __iget(inode *inode) { atomic_inc(&inode->i_count); }

// For callers that already own a reference: the count goes from at least 1 to at least 2. A
// smaller result means the inode was unreferenced and may be going away; igrab checks for that.
void ihold(inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

inode *igrab(inode *inode)
{
    spin_lock(&inode->inode_spinlock);
    if (inode->i_state & (IST_FREEING | IST_WILL_FREE)) {
        spin_unlock(&inode->inode_spinlock);
        return nullptr;
    }
    __iget(inode);
    spin_unlock(&inode->inode_spinlock);
    return inode;
}

int inode_just_drop(inode *) { return 1; }
// Keep an inode only if a lookup could find it again: with no links left, or unhashed, caching it
// would be of no use.
int inode_generic_drop(inode *inode) { return !inode->__i_nlink || inode_unhashed(inode); }

// ---- The LRU ----------------------------------------------------------------------------------

void __inode_lru_list_add(inode *inode, bool rotate)
{
    // Called with the inode's lock held. A dirty, dying or referenced inode is left off the list,
    // so it has to be offered again when that condition ends.
    if (inode->i_state & (IST_DIRTY_ALL | IST_SYNC | IST_FREEING | IST_WILL_FREE))
        return;
    if (atomic_read(&inode->i_count))
        return;
    if (!(inode->i_sb->s_flags & SBF_ACTIVE))
        return;
    if (!mapping_shrinkable(&inode->i_data))
        return;
    // Already listed, so it was used again since it was put there; the mark earns it another pass
    // in inode_lru_isolate.
    if (list_lru_add_obj(&inode->i_sb->s_inode_lru, &inode->i_lru))
        count_add(&nr_unused, 1);
    else if (rotate)
        inode->i_state |= IST_REFERENCED;
}

void inode_lru_list_del(inode *inode)
{
    if (list_lru_del_obj(&inode->i_sb->s_inode_lru, &inode->i_lru))
        count_add(&nr_unused, -1);
}

// ---- Eviction ---------------------------------------------------------------------------------

void clear_inode(inode *inode)
{
    // Taking the lock waits for a task that is still removing the last page under it, so the
    // mapping is not freed beneath that task.
    xa_lock_irq(&inode->i_data.page_array);
    BUG_ON(inode->i_data.nr_cached_pages);
    xa_unlock_irq(&inode->i_data.page_array);
    BUG_ON(!(inode->i_state & IST_FREEING));
    BUG_ON(inode->i_state & IST_CLEAR);
    BUG_ON(!list_empty(&inode->i_wb_list));
    // Assigned, not added: leftover bits such as IST_REFERENCED go, and evict() insists on exactly
    // this value at its end.
    inode->i_state = IST_FREEING | IST_CLEAR;
}

static void evict(inode *inode)
{
    const super_ops *op = inode->i_sb->s_op;
    // The caller has set IST_FREEING under the inode's lock, which makes this task the only one to
    // evict it, and has taken it off the LRU.
    BUG_ON(!(inode->i_state & IST_FREEING));
    BUG_ON(!list_empty(&inode->i_lru));

    inode_io_list_del(inode);
    inode_sb_list_del(inode);

    spin_lock(&inode->inode_spinlock);
    // inode_lru_isolate drops its locks while it empties the mapping, and holds no reference; this
    // wait keeps the inode alive until it is done.
    inode_wait_for_state_clear(inode, IST_LRU_ISOLATING, IST_LRU_ISOLATING_BIT);
    WARN_ON(inode->i_state & IST_LRU_ISOLATING);
    inode_wait_for_writeback(inode);
    spin_unlock(&inode->inode_spinlock);

    if (op->evict_inode) {
        // The hook must empty the mapping and call clear_inode, as the default branch does;
        // otherwise the state check further down stops the kernel.
        op->evict_inode(inode);
    } else {
        truncate_inode_pages_final(&inode->i_data);
        clear_inode(inode);
    }
    if (S_ISCHR(inode->i_mode) && inode->i_cdev)
        cd_forget(inode);

    // Unhashed only after the contents are dealt with. Until then a lookup of the key finds this
    // inode and waits, so it can't set up a second one from data still being written.
    remove_inode_hash(inode);
    // Searches that met the inode while it was being freed can go on now.
    spin_lock(&inode->inode_spinlock);
    // Sleepers in __wait_on_freeing_inode use the bit-0 point too, although IST_NEW is not what
    // they wait for.
    inode_wake_up_bit(inode, IST_NEW_BIT);
    BUG_ON(inode->i_state != (IST_FREEING | IST_CLEAR));
    spin_unlock(&inode->inode_spinlock);

    destroy_inode(inode);
}

// Evicts every inode of a private list, linked through the LRU links.
static void dispose_list(list_head *head)
{
    while (!list_empty(head)) {
        inode *inode = list_first_entry(head, &inode::i_lru);
        list_del_init(&inode->i_lru);
        evict(inode);
        cond_resched();
    }
}

// The last reference went, with the inode's lock held.
static void iput_final(inode *inode)
{
    super_block *sb = inode->i_sb;
    const super_ops *op = sb->s_op;
    WARN_ON(inode->i_state & IST_NEW);
    // Nonzero means evict now; 0 means the inode may stay cached.
    int drop = op->drop_inode ? op->drop_inode(inode) : inode_generic_drop(inode);
    // The inode stays hashed with a count of 0, even if the LRU refused it, for instance because
    // it is dirty.
    if (!drop && !(inode->i_state & IST_DONTCACHE) && (sb->s_flags & SBF_ACTIVE)) {
        __inode_lru_list_add(inode, true);
        spin_unlock(&inode->inode_spinlock);
        return;
    }
    if (!drop) {
        // Writing can sleep, so the lock is dropped with the count already 0. This bit makes
        // lookups wait and igrab fail in the meantime.
        inode->i_state |= IST_WILL_FREE;
        spin_unlock(&inode->inode_spinlock);
        write_inode_now(inode, 1);
        spin_lock(&inode->inode_spinlock);
        WARN_ON(inode->i_state & IST_NEW);
        // The lock is held from here until IST_FREEING is set, so no one sees the inode with
        // neither bit.
        inode->i_state &= ~IST_WILL_FREE;
    }
    inode->i_state |= IST_FREEING;
    // Taking a reference does not remove an inode from the LRU, so it may still be there from an
    // earlier idle time.
    inode_lru_list_del(inode);
    spin_unlock(&inode->inode_spinlock);
    evict(inode);
}

void iput(inode *inode)
{
    if (!inode)
        return;
    for (;;) {
        // The usual case, without a lock: 3 becomes 2 and that is all. A count of 1 is left as it
        // is, and the slower steps below decide.
        if (atomic_add_unless(&inode->i_count, -1, 1))
            return;
        // Postponed timestamps are written while the reference still pins the inode. Others may
        // have taken references meanwhile, so the count is looked at afresh.
        if (inode->__i_nlink && sync_lazytime(inode))
            continue;
        spin_lock(&inode->inode_spinlock);
        if (unlikely((inode->i_state & IST_DIRTY_TIME) && inode->__i_nlink)) {
            spin_unlock(&inode->inode_spinlock);
            continue;
        }
        // Another task may have found the inode since the first check. Under the lock, reaching 0
        // is final, because lookups take their references under it.
        if (!atomic_dec_and_test(&inode->i_count)) {
            spin_unlock(&inode->inode_spinlock);
            return;
        }
        iput_final(inode);
        return;
    }
}

// For callers that know another reference exists, so no eviction, and thus no sleep, can follow.
void iput_not_last(inode *inode)
{
    WARN_ON(atomic_dec_return(&inode->i_count) == 0);
}

void evict_inodes(super_block *sb)
{
    LIST_HEAD(dispose);
again:
    spin_lock(&sb->s_inode_list_lock);
    for (inode *inode : list_entries(&sb->s_inodes, &inode::i_sb_list)) {
        if (atomic_read(&inode->i_count))
            continue;
        spin_lock(&inode->inode_spinlock);
        // The count is read again under the lock, since a lookup may have raised it after the
        // first, unlocked look.
        if (atomic_read(&inode->i_count) || (inode->i_state & (IST_NEW | IST_FREEING | IST_WILL_FREE))) {
            spin_unlock(&inode->inode_spinlock);
            continue;
        }
        inode->i_state |= IST_FREEING;
        inode_lru_list_del(inode);
        spin_unlock(&inode->inode_spinlock);
        // Off the LRU, the inode has its i_lru links free to serve the private list.
        list_add(&inode->i_lru, &dispose);
        // Dropping the list's lock loses the place in it, so the walk starts over. It still
        // advances: what was collected has left the super block's list by then.
        if (need_resched()) {
            spin_unlock(&sb->s_inode_list_lock);
            cond_resched();
            dispose_list(&dispose);
            goto again;
        }
    }
    spin_unlock(&sb->s_inode_list_lock);
    dispose_list(&dispose);
}

// The LRU walk's callback, with the list's lock held.
static lru_status inode_lru_isolate(list_head *item, list_lru_one *lru, void *arg)
{
    auto *freeable = static_cast<list_head *>(arg);
    inode *inode = container_of(item, struct inode, i_lru);
    spin_lock(&inode->inode_spinlock);
    // In use, dirty, being written or freed, or holding pages: it only leaves the list.
    if (atomic_read(&inode->i_count) || (inode->i_state & ~IST_REFERENCED) || !mapping_shrinkable(&inode->i_data)) {
        list_lru_isolate(lru, &inode->i_lru);
        spin_unlock(&inode->inode_spinlock);
        count_add(&nr_unused, -1);
        return LRU_REMOVED;
    }
    // The second pass: an idle inode used since its last visit loses the mark and goes to the
    // tail, and is freed on the next visit if it stays unused.
    if (inode->i_state & IST_REFERENCED) {
        inode->i_state &= ~IST_REFERENCED;
        spin_unlock(&inode->inode_spinlock);
        return LRU_ROTATE;
    }
    if (!mapping_empty(&inode->i_data)) {
        // Drop what the mapping still caches first; eviction waits for this to end.
        inode->i_state |= IST_LRU_ISOLATING;
        spin_unlock(&inode->inode_spinlock);
        spin_unlock(&lru->lock);
        unsigned long reap = invalidate_mapping_pages(&inode->i_data, 0, ~pgoff_t(0));
        count_vm_events(PGINODESTEAL, reap);
        spin_lock(&inode->inode_spinlock);
        WARN_ON(!(inode->i_state & IST_LRU_ISOLATING));
        // The end of the hold on the inode; an eviction waiting for this bit may go on. The inode
        // is still on the LRU, and its next visit decides its fate.
        inode->i_state &= ~IST_LRU_ISOLATING;
        inode_wake_up_bit(inode, IST_LRU_ISOLATING_BIT);
        spin_unlock(&inode->inode_spinlock);
        return LRU_RETRY;
    }
    WARN_ON(inode->i_state & IST_NEW);
    inode->i_state |= IST_FREEING;
    // Moved to the private list rather than evicted here, since eviction can sleep and the list's
    // lock is held.
    list_lru_isolate_move(lru, &inode->i_lru, freeable);
    spin_unlock(&inode->inode_spinlock);
    count_add(&nr_unused, -1);
    return LRU_REMOVED;
}

long prune_icache_sb(super_block *sb, shrink_control *sc)
{
    LIST_HEAD(freeable);
    long freed = long(list_lru_shrink_walk(&sb->s_inode_lru, sc, inode_lru_isolate, &freeable));
    dispose_list(&freeable);
    return freed;
}

// ---- Numbers and link counts ------------------------------------------------------------------

unsigned int get_next_ino()
{
    unsigned long flags;
    local_irq_save(flags);
    // After 4294967295 the counter wraps to 0, which is skipped: the next result is 1. Numbers
    // repeat after a wrap, and no check against inodes in use is made.
    unsigned int res = ++last_ino;
    if (unlikely(!res))
        res = ++last_ino;
    local_irq_restore(flags);
    return res;
}

// Under RCU: no hashed inode of sb has the number.
static bool test_inode_iunique(super_block *sb, u64 ino)
{
    hlist_head *b = inode_hash_table + hash(sb, ino);
    for (inode *inode : hlist_entries_rcu(b, &inode::i_hash))
        if (inode->i_ino == ino && inode->i_sb == sb)
            return false;
    return true;
}

u64 iunique(super_block *sb, u32 max_reserved)
{
    u32 res;
    rcu_read_lock();
    spin_lock(&iunique_lock);
    do {
        // Keeps the results above the reserved range, also after a wrap. With max_reserved 10 and
        // the counter at 3, it jumps to 11, which is tried first, and the counter moves on to 12.
        if (iunique_counter <= max_reserved)
            iunique_counter = max_reserved + 1;
        res = iunique_counter++;
    } while (!test_inode_iunique(sb, res));
    spin_unlock(&iunique_lock);
    rcu_read_unlock();
    return res;
}

void drop_nlink(inode *inode)
{
    // A count of 0 stays 0: the caller's mistake is reported and not counted twice.
    if (WARN_ON(inode->__i_nlink == 0))
        return;
    // s_remove_count holds the inodes with no links that are not yet destroyed, so each change of
    // a link count to or from 0 has to adjust it.
    if (!--inode->__i_nlink)
        atomic_inc(&inode->i_sb->s_remove_count);
}

void clear_nlink(inode *inode)
{
    // Only the step from nonzero to 0 is counted; a second call changes nothing.
    if (inode->__i_nlink) {
        inode->__i_nlink = 0;
        atomic_inc(&inode->i_sb->s_remove_count);
    }
}

void set_nlink(inode *inode, unsigned int nlink)
{
    if (!nlink) {
        clear_nlink(inode);
        return;
    }
    if (inode->__i_nlink == 0)
        atomic_dec(&inode->i_sb->s_remove_count);
    inode->__i_nlink = nlink;
}

void inc_nlink(inode *inode)
{
    if (unlikely(inode->__i_nlink == 0)) {
        // Links from 0 are expected only for an inode marked IST_LINKABLE; others are warned
        // about, and counted all the same.
        WARN_ON(!(inode->i_state & IST_LINKABLE));
        atomic_dec(&inode->i_sb->s_remove_count);
    }
    inode->__i_nlink++;
}

// ---- Other operations -------------------------------------------------------------------------

bool inode_needs_sync(inode *inode)
{
    unsigned long sbf = inode->i_sb->s_flags;
    if ((sbf & SBF_SYNCHRONOUS) || (inode->i_flags & INF_SYNC))
        return true;
    // For directories the directory-only sync flags suffice as well.
    return S_ISDIR(inode->i_mode) && ((sbf & (SBF_SYNCHRONOUS | SBF_DIRSYNC)) || (inode->i_flags & (INF_SYNC | INF_DIRSYNC)));
}

void inode_set_flags(inode *inode, unsigned int flags, unsigned int mask)
{
    WARN_ON_ONCE(flags & ~mask);
    u32 old = READ_ONCE(inode->i_flags), seen;
    // Retries until no other task changed the flags in between, so bits outside the mask survive.
    // Flags 0110 with mask 0011 and new value 0001 become 0101.
    while ((seen = cmpxchg(&inode->i_flags, old, (old & ~mask) | flags)) != old)
        old = seen;
}

void inode_nohighmem(inode *inode) { inode->i_mapping->alloc_gfp = GFP_USER; }

// The mode and device of a device, FIFO or socket inode.  Character devices open through the
// default character-device operations; block devices and FIFOs keep the device number only,
// as no block-device or FIFO file operations exist in this kernel.
void init_special_inode(inode *inode, umode_t mode, u32 rdev)
{
    // A block device gets both its operations and its number; a FIFO gets operations but no
    // number; for other types, sockets among them, only the mode is set.
    inode->i_mode = mode;
    if (S_ISCHR(mode)) {
        inode->i_fop = &def_chr_fops;
        inode->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        inode->i_fop = &def_blk_fops;
        inode->i_rdev = rdev;
    } else if ((mode & S_IFMT) == S_IFIFO) {
        inode->i_fop = &pipefifo_fops;
    }
}

int bmap(inode *inode, sector_t *block)
{
    // *block is the file's block on entry and the mapped one on return; on -EINVAL it is
    // unchanged.
    if (!inode->i_mapping->aops->bmap)
        return -EINVAL;
    *block = inode->i_mapping->aops->bmap(inode->i_mapping, *block);
    return 0;
}

// The direct-I/O count: raised for the life of each I/O, so that truncation and others can
// wait for it to drain.
void inode_dio_begin(inode *inode) { atomic_inc(&inode->i_dio_count); }

void inode_dio_end(inode *inode)
{
    // Only the end of the last I/O wakes the waiters.
    if (atomic_dec_and_test(&inode->i_dio_count))
        wake_up_var(&inode->i_dio_count);
}

// Sleeps until the direct-I/O count is 0 (interruptible: or a signal is pending).
void inode_dio_wait(inode *inode)
{
    fs_wait_var(&inode->i_dio_count, TASK_UNINTERRUPTIBLE, [inode] { return inode_dio_finished(inode); });
}

void inode_dio_wait_interruptible(inode *inode)
{
    fs_wait_var(&inode->i_dio_count, TASK_INTERRUPTIBLE, [inode] { return inode_dio_finished(inode); });
}

void lock_two_nondirectories(inode *a, inode *b)
{
    if (a)
        WARN_ON_ONCE(S_ISDIR(a->i_mode));
    if (b)
        WARN_ON_ONCE(S_ISDIR(b->i_mode));
    // Locking in address order keeps two tasks with the same pair, named in opposite order, from
    // waiting for each other. It also moves a NULL into a, so a lone inode ends up in b.
    if (a > b)
        swap(a, b);
    if (a)
        inode_lock(a);
    // When both arguments name the same inode it is locked once; a second lock would wait for
    // itself.
    if (b && b != a)
        inode_lock(b);
}

void unlock_two_nondirectories(inode *a, inode *b)
{
    if (a)
        WARN_ON_ONCE(S_ISDIR(a->i_mode));
    if (b)
        WARN_ON_ONCE(S_ISDIR(b->i_mode));
    if (a)
        inode_unlock(a);
    if (b && b != a)
        inode_unlock(b);
}

// Meant for mappings that may be corrupt: each piece is copied with the fault-tolerant helpers,
// and the output shrinks to what could be read.
void dump_mapping(const address_space *mapping)
{
    inode *host;
    const address_space_ops *a_ops;
    if (copy_from_kernel_nofault(&host, &mapping->host, sizeof(host)) ||
        copy_from_kernel_nofault(&a_ops, &mapping->aops, sizeof(a_ops))) {
        pr_warn("invalid mapping:%px\n", mapping);
        return;
    }
    if (!host) {
        pr_warn("aops:%ps\n", a_ops);
        return;
    }
    hlist_node *first;
    u64 ino;
    if (copy_from_kernel_nofault(&first, &host->i_dentry.first, sizeof(first)) ||
        copy_from_kernel_nofault(&ino, &host->i_ino, sizeof(ino))) {
        pr_warn("aops:%ps invalid inode:%px\n", a_ops, host);
        return;
    }
    if (!first) {
        pr_warn("aops:%ps ino:%llx\n", a_ops, (unsigned long long)ino);
        return;
    }
    // Plain address arithmetic on the copied pointer; the dentry itself is read only by the copy
    // that follows.
    dentry *dentry_ptr = container_of(first, dentry, d_alias);
    dentry d;
    if (copy_from_kernel_nofault(&d, dentry_ptr, sizeof(d)) || !d.d_parent || !d.d_name.name) {
        pr_warn("aops:%ps ino:%llx invalid dentry:%px\n", a_ops, (unsigned long long)ino, dentry_ptr);
        return;
    }
    char fname[64] = {};
    // At most 63 bytes go into the zeroed buffer of 64, so the name stays terminated.
    if (strncpy_from_kernel_nofault(fname, d.d_name.name, 63) < 0)
        strscpy(fname, "<invalid>", sizeof(fname));
    pr_warn("aops:%ps ino:%llx dentry name(?):\"%s\"\n", a_ops, (unsigned long long)ino, fname);
}

// ---- Start-up ---------------------------------------------------------------------------------

static int set_ihash_entries(char *str)
{
    unsigned int n;
    // 0 tells the option parser that the value was not accepted, and the table size stays
    // automatic.
    if (!str || kstrtouint(str, 0, &n))
        return 0;
    ihash_entries = n;
    return 1;
}
__setup("ihash_entries=", set_ihash_entries);

void inode_init_early()
{
    // Has to run before the first lookup or insert, as those index the table unconditionally. The
    // allocation also fills in the shift and mask used by hash().
    inode_hash_table = static_cast<hlist_head *>(alloc_large_system_hash(
        "Inode-cache", sizeof(hlist_head), ihash_entries, 14, HASH_EARLY | HASH_ZERO, &i_hash_shift, &i_hash_mask, 0, 0));
}

void inode_init()
{
    // A failure here stops the boot, so the users of the cache need no check for a missing one.
    inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0, SLABF_RECLAIM_ACCOUNT | SLABF_PANIC, init_once);
}

} // namespace vorel
