// Super blocks: one per instance of a file system.  sget_fc finds an instance of the type to
// share or publishes a new one (locked for writing, with one passive and one active reference);
// others that find it wait in grab_super until it is born (SBF_BORN, set by vfs_get_tree) or
// dead (SBF_DEAD, set once it is off its type's list).  Passive references keep the memory
// (changed under sb_list_lock; the last one unlinks the record and frees it after an RCU grace
// period), active ones keep the file system mounted (the last one shuts it down under the
// exclusive lock).  Walks hold a passive reference on the instance they stand on, so removals
// leave their position valid.  Each instance has a "sb-%s" shrinker over its dentry and inode
// LRUs and the file system's own objects.
#include <vorel/backing-dev.h>
#include <vorel/bitops.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/fs_context.h>
#include <vorel/fs_pin.h>
#include <vorel/idr.h>
#include <vorel/kernel.h>
#include <vorel/list_lru.h>
#include <vorel/mount.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/shrinker.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/wait_bit.h>
#include <vorel/workqueue.h>

#include "internal.h"

namespace vorel {

// Instances stand here in the order of their creation, since publish_super appends at the tail. A
// record stays linked until its last passive reference goes, even when it is dead and has left its
// type's list.
constinit LIST_HEAD(super_block_list);
// Guards the global list, the per-type instance lists and s_count of published records. It is a
// spinlock, so code that may sleep has to drop it first.
constinit DEFINE_SPINLOCK(sb_list_lock);
// alloc_super installs this empty table, so s_op can be followed before fill_super sets a real
// one, and callers test only the single operation.
constinit const super_ops default_super_ops = {};

// Anonymous device numbers: major 0, minors 1 to 2^20 - 1.
static constinit DEFINE_IDA(anon_dev_ids);

// Indexed like s_writers.rw_sem: entry 0 belongs to the first freeze level, entry 2 to the last.
static const char *const sb_writers_name[SB_FREEZE_LEVELS] = {"sb_writers", "sb_pagefaults", "sb_internal"};


// Takes one snapshot of the flags, so it can be polled without the lock. The result is true if at
// least one of the given bits is set.
static bool super_flags(const super_block *sb, unsigned long flag)
{
    unsigned long f = READ_ONCE(sb->s_flags);
    barrier();
    return f & flag;
}

// Sleeps uninterruptibly until one of the flags is set.
static void wait_for_super_flags(super_block *sb, unsigned long flags)
{
    fs_wait_var(&sb->s_flags, TASK_UNINTERRUPTIBLE, [sb, flags] { return super_flags(sb, flags); });
}

// Sets one state flag and wakes the tasks sleeping in wait_for_super_flags, which wait on the
// address of s_flags.
void super_wake(super_block *sb, unsigned int flag)
{
    WARN_ON_ONCE(hweight32(flag) > 1);
    barrier();
    WRITE_ONCE(sb->s_flags, sb->s_flags | flag);
    // The new flag must be visible before the check for sleepers; otherwise a task that just saw
    // the old flags could go to sleep and miss this wake-up.
    smp_mb();
    wake_up_var(&sb->s_flags);
}

// Takes the lock with no look at the state, for callers that know the instance cannot be freed
// under them. Others go through super_lock.
static void __super_lock(super_block *sb, bool excl)
{
    if (excl)
        down_write(&sb->s_umount);
    else
        down_read(&sb->s_umount);
}

void super_unlock(super_block *sb, bool excl)
{
    if (excl)
        up_write(&sb->s_umount);
    else
        up_read(&sb->s_umount);
}

// Sleeps until the instance is born or dying, then locks it. True means the lock is held on a live
// instance; false means it is dying and no lock is held. The caller needs a reference that keeps
// the memory, because this can sleep for long.
bool super_lock(super_block *sb, bool excl)
{
    wait_for_super_flags(sb, SBF_BORN | SBF_DYING);
    if (super_flags(sb, SBF_DYING))
        return false;
    __super_lock(sb, excl);
    // The instance may have been shut down between the wait and the lock. generic_shutdown_super
    // sets SBF_DYING while it holds the lock exclusively, so a test made under the lock stays true
    // until the unlock.
    if (sb->s_flags & SBF_DYING) {
        super_unlock(sb, excl);
        return false;
    }
    WARN_ON_ONCE(!(sb->s_flags & SBF_BORN));
    return true;
}

// The variant for memory reclaim: it neither waits for the lock nor for the birth, since the
// reclaiming task may itself hold s_umount. True means the shared lock is held on an instance that
// is born, has a root and is not dying.
bool super_trylock_shared(super_block *sb)
{
    if (down_read_trylock(&sb->s_umount)) {
        if (!(sb->s_flags & SBF_DYING) && sb->s_root && (sb->s_flags & SBF_BORN))
            return true;
        super_unlock(sb, false);
    }
    return false;
}

// ---- The shrinker -----------------------------------------------------------------------------

// x * n / d without the overflow of the product.
static unsigned long mult_frac_ul(unsigned long x, unsigned long n, unsigned long d)
{
    // Splits x into a multiple of d and a remainder, which gives the same rounded-down result.
    // With x = 10, n = 3, d = 4: 2 * 3 + (2 * 3) / 4 = 7, as is 30 / 4. d must not be zero.
    return (x / d) * n + ((x % d) * n) / d;
}

// Splits the scan budget over dentries, inodes and the file system's own objects in proportion to
// their counts, and returns the number freed. SHRINK_STOP tells the caller that no progress is
// possible now.
static unsigned long super_cache_scan(shrinker *shrink, shrink_control *sc)
{
    auto *sb = static_cast<super_block *>(shrink->private_data);
    // The caches may call into file systems: only with their allocations' permission.
    if (!(sc->gfp_mask & __GFP_FS))
        return SHRINK_STOP;
    // A lock that is busy or an instance that is not usable ends the scan at once; waiting here
    // could deadlock with the task that entered reclaim.
    if (!super_trylock_shared(sb))
        return SHRINK_STOP;
    long fs_objects = sb->s_op->count_fs_objects ? sb->s_op->count_fs_objects(sb, sc) : 0;
    unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
    unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
    unsigned long total = dentries + inodes + static_cast<unsigned long>(fs_objects);
    // Keeps the divisions below from dividing by zero when all caches are empty.
    if (!total)
        total = 1;
    // For a budget of 1024 with 3000 dentries, 1000 inodes and no other objects, the total is 4000
    // and the shares are 768, 256 and 0. The extra 1 added to each share below lets a cache whose
    // share rounds to 0 still be scanned.
    unsigned long budget = sc->nr_to_scan;
    dentries = mult_frac_ul(budget, dentries, total);
    inodes = mult_frac_ul(budget, inodes, total);
    unsigned long fs_share = mult_frac_ul(budget, static_cast<unsigned long>(fs_objects), total);

    // Dentries first: they pin inodes.
    sc->nr_to_scan = dentries + 1;
    long freed = prune_dcache_sb(sb, sc);
    sc->nr_to_scan = inodes + 1;
    freed += prune_icache_sb(sb, sc);
    // Unlike the two caches above, the file system's objects are skipped when their share is 0, so
    // a file system that reports none is not called.
    if (fs_share && sb->s_op->scan_fs_objects) {
        sc->nr_to_scan = fs_share + 1;
        freed += sb->s_op->scan_fs_objects(sb, sc);
    }
    super_unlock(sb, false);
    return static_cast<unsigned long>(freed);
}

// Estimates what a scan could free. The counts are read without s_umount, so they may be out of
// date by the time super_cache_scan runs.
static unsigned long super_cache_count(shrinker *shrink, shrink_control *sc)
{
    auto *sb = static_cast<super_block *>(shrink->private_data);
    // Without a lock: an instance that is not born yet has nothing to give.
    if (!super_flags(sb, SBF_BORN))
        return 0;
    unsigned long total = 0;
    if (sb->s_op->count_fs_objects)
        total = static_cast<unsigned long>(sb->s_op->count_fs_objects(sb, sc));
    total += list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
    total += list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
    // SHRINK_EMPTY says that there are no objects at all, which differs from the plain 0 of an
    // instance not yet born.
    if (!total)
        return SHRINK_EMPTY;
    return vfs_pressure_ratio(total);
}

// ---- Creation and destruction -----------------------------------------------------------------

static void destroy_super_work(work_item *work)
{
    // Final release of the memory. It runs from the workqueue for published records and is called
    // directly for those that never were; only the address of the work item is used, so it need
    // not be initialised.
    super_block *s = container_of(work, super_block, destroy_work);
    fsnotify_sb_free(s);
    kfree(s->s_subtype);
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        percpu_free_rwsem(&s->s_writers.rw_sem[i]);
    kfree(s);
}

static void destroy_super_rcu(rcu_head *head)
{
    // RCU callbacks must not sleep, while freeing the per-CPU semaphores may, so the rest is
    // handed to a worker. The work item is inside the record and needs no allocation.
    super_block *s = container_of(head, super_block, rcu);
    INIT_WORK(&s->destroy_work, destroy_super_work);
    queue_work(system_wq, &s->destroy_work);
}

// A record that was never published (NULL accepted).
static void destroy_unused_super(super_block *s)
{
    if (!s)
        return;
    // The record still has the exclusive lock that alloc_super took. No other task can have found
    // it, so it is freed without a grace period.
    super_unlock(s, true);
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    shrinker_free(s->s_shrink);
    destroy_super_work(&s->destroy_work);
}

// Builds a private record: locked exclusively, with one passive and one active reference, on no
// list and with its shrinker not yet registered. It allocates with GFP_KERNEL and may sleep, so
// sb_list_lock must not be held. Returns NULL when an allocation fails.
super_block *alloc_super(struct fs_type *type, int flags, user_namespace *user_ns)
{
    // The zeroed memory matters for the fail path: destroy_unused_super may run on a half-built
    // record and then finds zeros in the members not reached yet.
    auto *s = static_cast<super_block *>(kzalloc(sizeof(super_block), GFP_KERNEL));
    if (!s)
        return nullptr;
    INIT_LIST_HEAD(&s->s_list);
    s->s_user_ns = user_ns;
    __init_rwsem(&s->s_umount, "&s->s_umount", nullptr);
    // Taken before the record can be seen, so whoever finds it after publication cannot get the
    // lock until its creator is done with it.
    down_write(&s->s_umount);
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        if (__percpu_init_rwsem(&s->s_writers.rw_sem[i], sb_writers_name[i]))
            goto fail;
    // Stands for "no backing device of its own": generic_shutdown_super and super_setup_bdi_name
    // compare against this address.
    s->s_bdi = &noop_backing_dev_info;
    s->s_flags = unsigned(flags);
    // An instance owned by a user namespace other than the initial one is marked so that device
    // nodes on it are not honoured.
    if (s->s_user_ns != &init_user_ns)
        s->s_iflags |= SBI_NODEV;
    INIT_HLIST_NODE(&s->s_instances);
    INIT_HLIST_HEAD(&s->s_roots);
    INIT_LIST_HEAD(&s->s_mounts);
    mutex_init(&s->s_sync_lock);
    INIT_LIST_HEAD(&s->s_inodes);
    spin_lock_init(&s->s_inode_list_lock);
    INIT_LIST_HEAD(&s->s_inodes_wb);
    spin_lock_init(&s->s_inode_wblist_lock);
    fserror_mount(s);
    s->s_count = 1;
    atomic_set(&s->s_active, 1);
    mutex_init(&s->s_vfs_rename_mutex);
    init_rwsem(&s->s_dquot.dqio_sem);
    // 2^31 - 1 bytes is the default limit; a file system with larger files has to raise it.
    s->s_maxbytes = 0x7fffffff;
    s->s_op = &default_super_ops;
    s->s_time_gran = 1000000000;
    s->s_time_min = TIME64_MIN;
    s->s_time_max = TIME64_MAX;

    // Allocated before the two LRUs because both are tied to it. Reclaim cannot call it until
    // publish_super registers it.
    s->s_shrink = shrinker_alloc(SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE, "sb-%s", type->name);
    if (!s->s_shrink)
        goto fail;
    s->s_shrink->scan_objects = super_cache_scan;
    s->s_shrink->count_objects = super_cache_count;
    s->s_shrink->batch = 1024;
    s->s_shrink->private_data = s;
    if (list_lru_init_memcg(&s->s_dentry_lru, s->s_shrink))
        goto fail;
    if (list_lru_init_memcg(&s->s_inode_lru, s->s_shrink))
        goto fail;
    s->s_min_writeback_pages = 1024;
    return s;

fail:
    destroy_unused_super(s);
    return nullptr;
}

// Drops a passive reference; the caller holds sb_list_lock. For example, a walk raises s_count
// from 1 to 2, the shutdown's put_super lowers it to 1, and only the walk's own drop reaches 0 and
// unlinks the record.
void __put_super(super_block *s)
{
    if (--s->s_count)
        return;
    list_del_init(&s->s_list);
    // Both LRUs must have been destroyed by deactivate_locked_super, and no mount may be left,
    // before the last passive reference goes.
    WARN_ON(s->s_dentry_lru.node);
    WARN_ON(s->s_inode_lru.node);
    WARN_ON(!list_empty(&s->s_mounts));
    // Readers that found the record under RCU may still look at it, so the memory stays until they
    // have finished.
    call_rcu(&s->rcu, destroy_super_rcu);
}

// May free the record, so the caller must not touch sb afterwards unless another reference or the
// lock on a live instance keeps it.
void put_super(super_block *sb)
{
    spin_lock(&sb_list_lock);
    __put_super(sb);
    spin_unlock(&sb_list_lock);
}

void kill_super_notify(super_block *sb)
{
    // kill_anon_super calls this itself and deactivate_locked_super calls it again after kill_sb;
    // the flag turns the second call into a no-op.
    if (sb->s_flags & SBF_DEAD)
        return;
    spin_lock(&sb_list_lock);
    hlist_del_init(&sb->s_instances);
    spin_unlock(&sb_list_lock);
    // Only after the removal from the type's list: tasks woken in grab_super search that list
    // again and must not find this instance there.
    super_wake(sb, SBF_DEAD);
}

// Drops an active reference. It is entered with the exclusive lock held and returns with it
// released, either here or by the type's kill_sb through generic_shutdown_super.
void deactivate_locked_super(super_block *s)
{
    struct fs_type *fs = s->s_type;
    if (!atomic_dec_and_test(&s->s_active)) {
        super_unlock(s, true);
        return;
    }
    // Goes first, so that reclaim no longer enters the instance while kill_sb takes it apart.
    shrinker_free(s->s_shrink);
    fs->kill_sb(s);
    // For types whose kill_sb did not announce the death, kill_block_super among them. By now the
    // block device is closed, so a mounter waiting for SBF_DEAD can open it again.
    kill_super_notify(s);
    // The caches are empty now, the shrinker gone and no new objects can appear.
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    // Pairs with the get_filesystem in publish_super.
    put_filesystem(fs);
    // Drops the passive reference the record was created with; walks and lookups may still hold
    // others.
    put_super(s);
}

void deactivate_super(super_block *s)
{
    // Counts down without the lock as long as it is not the last reference: 3 becomes 2 at once,
    // while 1 is left alone and dropped under the exclusive lock. If another task takes a
    // reference in between, deactivate_locked_super just decrements and unlocks.
    if (!atomic_add_unless(&s->s_active, -1, 1)) {
        __super_lock(s, true);
        deactivate_locked_super(s);
    }
}

// Called with sb_list_lock held and always releases it. True means the exclusive lock and a new
// active reference are held. False means the instance has died and the caller should search again.
bool grab_super(super_block *s)
{
    s->s_count++;
    spin_unlock(&sb_list_lock);
    if (super_lock(s, true)) {
        // A count of zero means the shutdown has begun, and it must not be revived.
        if (atomic_inc_not_zero(&s->s_active)) {
            // The passive reference was needed only for the sleep in super_lock; from here the
            // active one keeps the instance.
            put_super(s);
            return true;
        }
        super_unlock(s, true);
    }
    // Waits until the instance is off its type's list. Returning earlier would make the loops in
    // sget_fc and sget find it again and spin.
    wait_for_super_flags(s, SBF_DEAD);
    put_super(s);
    return false;
}

// Takes an active reference and leaves the instance unlocked. The caller must already keep the
// memory alive, for example by the passive reference of a walk. False if the instance is dying.
bool get_active_super(super_block *sb)
{
    if (!super_lock(sb, true))
        return false;
    bool active = atomic_inc_not_zero(&sb->s_active);
    super_unlock(sb, true);
    return active;
}

// Undoes a shared user_get_super. The unlock comes first because the put may free the record that
// contains the lock.
void drop_super(super_block *sb)
{
    super_unlock(sb, false);
    put_super(sb);
}

void drop_super_exclusive(super_block *sb)
{
    super_unlock(sb, true);
    put_super(sb);
}

// Publishes a new instance: on the global list and its type's, with a type reference and its
// shrinker registered.  Called with sb_list_lock held, which it releases.
static void publish_super(super_block *s, struct fs_type *type)
{
    s->s_type = type;
    // A preliminary name, cut to the size of s_id; setup_bdev_super replaces it with the name of
    // the device.
    strscpy(s->s_id, type->name, sizeof(s->s_id));
    list_add_tail(&s->s_list, &super_block_list);
    hlist_add_head(&s->s_instances, &type->fs_supers);
    spin_unlock(&sb_list_lock);
    get_filesystem(type);
    // Comes after the spinlock is released. Reclaim may call in from here on, but
    // super_cache_count reports 0 until the instance is born.
    shrinker_register(s->s_shrink);
}

// With sb_list_lock held: the first instance of the type that test accepts for the key.
template <typename Key>
static super_block *find_super(struct fs_type *type, int (*test)(super_block *, Key *), Key *key)
{
    // Without a test function nothing is ever shared. The test runs under the spinlock and so must
    // not sleep.
    if (test)
        for (super_block *old : hlist_entries(&type->fs_supers, &super_block::s_instances))
            if (test(old, key))
                return old;
    return nullptr;
}

// Each pass searches under sb_list_lock. If nothing fits and no record is at hand, it drops the
// lock, allocates one and searches again, because another task may have published a match
// meanwhile. The result is locked exclusively with an active reference; a NULL s_root tells the
// caller that it is new and must be filled. Failures come back as ERR_PTR.
super_block *sget_fc(fs_context *fc, int (*test)(super_block *, fs_context *), int (*set)(super_block *, fs_context *))
{
    super_block *s = nullptr;
    user_namespace *user_ns = fc->global ? &init_user_ns : fc->user_ns;
    // A type that has not declared itself fit for user namespaces may only be owned by the initial
    // one.
    if (user_ns != &init_user_ns && !(fc->fs_type->fs_flags & FS_USERNS_MOUNT)) {
        errorfc(fc, "VFS: Mounting from non-initial user namespace is not allowed");
        return static_cast<super_block *>(ERR_PTR(-EPERM));
    }
    for (;;) {
        spin_lock(&sb_list_lock);
        if (super_block *old = find_super(fc->fs_type, test, fc)) {
            // A matching instance cannot be shared with another user namespace, nor when the
            // caller asked for an exclusive one.
            if (user_ns != old->s_user_ns || fc->exclusive) {
                spin_unlock(&sb_list_lock);
                destroy_unused_super(s);
                if (fc->exclusive)
                    warnfc(fc, "reusing existing filesystem not allowed");
                else
                    warnfc(fc, "reusing existing filesystem in another namespace not allowed");
                return static_cast<super_block *>(ERR_PTR(-EBUSY));
            }
            // grab_super has released sb_list_lock on both outcomes, so the next pass can take it
            // again. A record allocated earlier is kept for that pass.
            if (!grab_super(old))
                continue;
            destroy_unused_super(s);
            return old;
        }
        if (!s) {
            spin_unlock(&sb_list_lock);
            s = alloc_super(fc->fs_type, int(fc->sb_flags), user_ns);
            if (!s)
                return static_cast<super_block *>(ERR_PTR(-ENOMEM));
            continue;
        }
        // Handed over before set runs, so that set can use it. It is still the context's property
        // until set succeeds.
        s->s_fs_info = fc->s_fs_info;
        int err = set(s, fc);
        if (err) {
            // Gives the pointer back: the context keeps it and the discarded record no longer
            // refers to it.
            s->s_fs_info = nullptr;
            spin_unlock(&sb_list_lock);
            destroy_unused_super(s);
            return static_cast<super_block *>(ERR_PTR(err));
        }
        // The instance owns the data now; clearing the context's pointer keeps it from being
        // released twice.
        fc->s_fs_info = nullptr;
        s->s_iflags |= fc->s_iflags;
        publish_super(s, fc->fs_type);
        return s;
    }
}

// The variant without a context: the key is a plain pointer and the owner is the caller's user
// namespace. Locks, retries and the state of the result are as in sget_fc.
super_block *sget(struct fs_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
                  int flags, void *data)
{
    user_namespace *user_ns = current_cred()->user_ns;
    super_block *s = nullptr;
    for (;;) {
        spin_lock(&sb_list_lock);
        if (super_block *old = find_super(type, test, data)) {
            if (user_ns != old->s_user_ns) {
                spin_unlock(&sb_list_lock);
                destroy_unused_super(s);
                return static_cast<super_block *>(ERR_PTR(-EBUSY));
            }
            if (!grab_super(old))
                continue;
            destroy_unused_super(s);
            return old;
        }
        if (!s) {
            spin_unlock(&sb_list_lock);
            s = alloc_super(type, flags, user_ns);
            if (!s)
                return static_cast<super_block *>(ERR_PTR(-ENOMEM));
            continue;
        }
        // Called with sb_list_lock held, after a search that found no match, so two tasks cannot
        // both publish an instance for the same key. It must not sleep.
        int err = set(s, data);
        if (err) {
            spin_unlock(&sb_list_lock);
            destroy_unused_super(s);
            return static_cast<super_block *>(ERR_PTR(err));
        }
        publish_super(s, type);
        return s;
    }
}

static int super_s_dev_test(super_block *s, fs_context *fc)
{
    // A retired instance no longer matches, so a new mount of the same device number gets a fresh
    // instance.
    return !(s->s_iflags & SBI_RETIRED) && s->s_dev == *static_cast<u32 *>(fc->sget_key);
}

static int super_s_dev_set(super_block *s, fs_context *fc)
{
    s->s_dev = *static_cast<u32 *>(fc->sget_key);
    return 0;
}

super_block *sget_dev(fs_context *fc, u32 dev)
{
    // Points at a parameter on the stack, which is enough because the test and set functions run
    // only within the sget_fc call below.
    fc->sget_key = &dev;
    return sget_fc(fc, super_s_dev_test, super_s_dev_set);
}

// ---- Anonymous device numbers -----------------------------------------------------------------

int get_anon_bdev(u32 *p)
{
    // GFP_ATOMIC because set_anon_super runs as a set function under sb_list_lock, where sleeping
    // is not allowed.
    int dev = ida_alloc_range(&anon_dev_ids, 1, (1u << MINORBITS) - 1, GFP_ATOMIC);
    // Running out of numbers is reported as a used-up limit rather than as a full disk.
    if (dev == -ENOSPC)
        dev = -EMFILE;
    if (dev < 0)
        return dev;
    *p = MKDEV(0, unsigned(dev));
    return 0;
}

void free_anon_bdev(u32 dev) { ida_free(&anon_dev_ids, MINOR(dev)); }

// Two wrappers fit the two set signatures: this one for sget, the next for sget_fc.
int set_anon_super(super_block *s, void *) { return get_anon_bdev(&s->s_dev); }
int set_anon_super_fc(super_block *s, fs_context *) { return set_anon_super(s, nullptr); }

// ---- Getting trees ----------------------------------------------------------------------------

int vfs_get_super(fs_context *fc, int (*test)(super_block *, fs_context *), int (*fill_super)(super_block *, fs_context *))
{
    super_block *sb = sget_fc(fc, test, set_anon_super_fc);
    if (IS_ERR(sb))
        return int(PTR_ERR(sb));
    // A shared instance was born before it could be grabbed and so has a root; one without a root
    // was just created and is filled here, under its exclusive lock.
    if (!sb->s_root) {
        int err = fill_super(sb, fc);
        if (err) {
            // Drops the new instance's only active reference, which runs the type's kill_sb and
            // releases the lock.
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= SBF_ACTIVE;
    }
    // The context gets its own reference on the root. On success the instance stays locked
    // exclusively, with the active reference from sget_fc, for the caller to hand on.
    fc->root = dget(sb->s_root);
    return 0;
}

int get_tree_nodev(fs_context *fc, int (*fill_super)(super_block *, fs_context *))
{
    // With no test function, every call creates a new instance.
    return vfs_get_super(fc, nullptr, fill_super);
}

// Accepts the first instance of the type, so all mounts of it within one user namespace share one.
static int test_single_super(super_block *, fs_context *) { return 1; }

int get_tree_single(fs_context *fc, int (*fill_super)(super_block *, fs_context *))
{
    return vfs_get_super(fc, test_single_super, fill_super);
}

static int test_keyed_super(super_block *sb, fs_context *fc) { return sb->s_fs_info == fc->s_fs_info; }

int get_tree_keyed(fs_context *fc, int (*fill_super)(super_block *, fs_context *), void *key)
{
    // The key travels in s_fs_info: the test compares it with that of existing instances, and
    // sget_fc moves it into a new one. When an instance is shared, the key stays in the context.
    fc->s_fs_info = key;
    return vfs_get_super(fc, test_keyed_super, fill_super);
}

// Opens the block device for a new instance and records it there. On an error the device is closed
// again and s_bdev stays NULL, so kill_block_super finds nothing to close.
int setup_bdev_super(super_block *sb, int sb_flags, fs_context *fc)
{
    blk_mode_t mode = BLK_OPEN_READ | BLK_OPEN_RESTRICT_WRITES;
    if (!(unsigned(sb_flags) & SBF_RDONLY))
        mode |= BLK_OPEN_WRITE;
    // The instance is passed as the holder; the callbacks in super_holder_ops later read it back
    // from bd_holder.
    struct file *bdev_file = bdev_file_open_by_dev(sb->s_dev, mode, sb, &super_holder_ops);
    if (IS_ERR(bdev_file)) {
        if (fc)
            errorf(fc, "%s: Can't open blockdev", fc->source);
        return int(PTR_ERR(bdev_file));
    }
    block_device *bdev = file_bdev(bdev_file);
    // A writable mount of a read-only device is refused rather than turned into a read-only one.
    if (bdev_read_only(bdev) && !(unsigned(sb_flags) & SBF_RDONLY)) {
        bdev_fput(bdev_file);
        return -EACCES;
    }
    // A mount would write to or read from a device that someone wants to keep still, and this new
    // instance took no part in that freeze.
    if (atomic_read(&bdev->bd_fsfreeze_count) > 0) {
        if (fc)
            warnf(fc, "%pg: Can't mount, blockdev is frozen", bdev);
        bdev_fput(bdev_file);
        return -EBUSY;
    }
    spin_lock(&sb_list_lock);
    sb->s_bdev_file = bdev_file;
    sb->s_bdev = bdev;
    // This reference is dropped by the bdi_put in generic_shutdown_super.
    sb->s_bdi = bdi_get(bdev->bd_disk->bdi);
    if (bdev_stable_writes(bdev))
        sb->s_iflags |= SBI_STABLE_WRITES;
    spin_unlock(&sb_list_lock);
    snprintf(sb->s_id, sizeof(sb->s_id), "%pg", bdev);
    sb_set_blocksize(sb, int(bdev_logical_block_size(bdev)));
    return 0;
}

// Finds or creates the instance for the block device named by fc->source. The only flag tested
// here silences the message for a failed lookup; the error is returned all the same.
int get_tree_bdev_flags(fs_context *fc, int (*fill_super)(super_block *, fs_context *), unsigned int flags)
{
    if (!fc->source)
        return invalf(fc, "No source specified");
    u32 dev;
    int error = lookup_bdev(fc->source, &dev);
    if (error) {
        if (!(flags & GET_TREE_BDEV_QUIET_LOOKUP))
            errorf(fc, "%s: Can't lookup blockdev", fc->source);
        return error;
    }
    // Set before sget_dev, since alloc_super copies the context's flags into the new record.
    fc->sb_flags |= SBF_NOSEC;
    super_block *s = sget_dev(fc, dev);
    if (IS_ERR(s))
        return int(PTR_ERR(s));
    if (s->s_root) {
        // The exclusive or leaves the read-only bit set only when the two sides differ: a
        // read-write request on a read-only instance or the reverse. Sharing would need a remount,
        // so it is refused.
        if ((fc->sb_flags ^ s->s_flags) & SBF_RDONLY) {
            warnf(fc, "%pg: Can't mount, would change RO state", s->s_bdev);
            // Gives back the active reference and the lock that sget_dev returned; the other
            // mounts keep the instance alive.
            deactivate_locked_super(s);
            return -EBUSY;
        }
    } else {
        // The device must be open before fill_super reads from it. Either failure ends in the same
        // teardown, which closes the device if it was opened.
        error = setup_bdev_super(s, int(fc->sb_flags), fc);
        if (!error)
            error = fill_super(s, fc);
        if (error) {
            deactivate_locked_super(s);
            return error;
        }
        s->s_flags |= SBF_ACTIVE;
    }
    BUG_ON(fc->root);
    fc->root = dget(s->s_root);
    return 0;
}

int get_tree_bdev(fs_context *fc, int (*fill_super)(super_block *, fs_context *))
{
    return get_tree_bdev_flags(fc, fill_super, 0);
}

// Runs the type's get_tree and then declares the instance born. On success fc->root is set and the
// instance is still locked exclusively with an active reference.
int vfs_get_tree(fs_context *fc)
{
    if (fc->root)
        return -EBUSY;
    int error = fc->ops->get_tree(fc);
    if (error < 0)
        return error;
    // Success without a root breaks the contract of get_tree, and there is no instance to go on
    // with.
    if (!fc->root) {
        pr_err("Filesystem %s get_tree() didn't set fc->root, returned %i\n", fc->fs_type->name, error);
        BUG();
    }
    super_block *sb = fc->root->d_sb;
    WARN_ON(!sb->s_bdi);
    // Comes only after the root is in place: it releases the tasks waiting in super_lock and makes
    // the shrinker count this instance. On a shared instance the flag is already set.
    super_wake(sb, SBF_BORN);
    WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", fc->fs_type->name,
         (long long)sb->s_maxbytes);
    return 0;
}

static bool sb_rdonly(const super_block *sb) { return sb->s_flags & SBF_RDONLY; }

// Changes the flags and options of a mounted instance. The caller holds s_umount exclusively and
// still holds it on return, although it may be dropped for a while in between.
int reconfigure_super(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    bool remount_ro = false, remount_rw = false;
    bool force = fc->sb_flags & SBF_FORCE;

    if (fc->sb_flags_mask & ~MS_RMT_MASK)
        return -EINVAL;
    if (sb->s_writers.frozen != FROZEN_NONE)
        return -EBUSY;

    if (fc->sb_flags_mask & SBF_RDONLY) {
        if (!(fc->sb_flags & SBF_RDONLY) && sb->s_bdev && bdev_read_only(sb->s_bdev))
            return -EACCES;
        // Both stay false when the instance is already in the wanted state, and then the
        // transition steps below are skipped.
        remount_rw = !(fc->sb_flags & SBF_RDONLY) && sb_rdonly(sb);
        remount_ro = (fc->sb_flags & SBF_RDONLY) && !sb_rdonly(sb);
    }

    if (remount_ro) {
        if (!hlist_empty(&sb->s_pins)) {
            // Killing the pins may need s_umount, so it is released meanwhile. The instance can be
            // shut down, frozen or made read-only in that gap, which is why all three are checked
            // again.
            super_unlock_excl(sb);
            group_pin_kill(&sb->s_pins);
            __super_lock(sb, true);
            if (!sb->s_root)
                return 0;
            if (sb->s_writers.frozen != FROZEN_NONE)
                return -EBUSY;
            remount_ro = !sb_rdonly(sb);
        }
    }
    shrink_dcache_sb(sb);

    // Writers are checked before a read-only switch; a forced one goes ahead regardless.
    if (remount_ro) {
        if (force) {
            WRITE_ONCE(sb->s_readonly_remount, 1);
            smp_wmb(); // the transition before the flags change
        } else {
            int retval = sb_prepare_remount_readonly(sb);
            if (retval)
                return retval;
        }
    } else if (remount_rw) {
        // Going writable also marks the transition, so that writers do not start between the file
        // system's own switch and the change of the flags.
        WRITE_ONCE(sb->s_readonly_remount, 1);
        smp_wmb(); // the transition before the flags change
    }

    if (fc->ops->reconfigure) {
        int retval = fc->ops->reconfigure(fc);
        if (retval) {
            // An ordinary failure cancels the transition and leaves the flags as they were; a
            // forced remount only logs it and goes on.
            if (!force) {
                WRITE_ONCE(sb->s_readonly_remount, 0);
                return retval;
            }
            pr_warn("forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
        }
    }

    // Replaces only the bits in the mask. With flags 1010, mask 0011 and new bits 0001 (binary),
    // 1000 is kept and the result is 1001.
    WRITE_ONCE(sb->s_flags, (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask));
    smp_wmb(); // the new flags before the end of the transition
    WRITE_ONCE(sb->s_readonly_remount, 0);

    // The file system may have written through caches other than the device's own; dropping these
    // pages keeps later reads of the device from returning stale data.
    if (remount_ro && sb->s_bdev)
        invalidate_bdev(sb->s_bdev);
    return 0;
}

// Types usable in user namespaces need the capability only in the namespace of the context; for
// others it is needed in the initial one.
bool mount_capable(fs_context *fc)
{
    if (!(fc->fs_type->fs_flags & FS_USERNS_MOUNT))
        return capable(CAP_SYS_ADMIN);
    return ns_capable(fc->user_ns, CAP_SYS_ADMIN);
}

// ---- Shutdown ---------------------------------------------------------------------------------

// What the pointers of an inode still in use at unmount become.
static inline void *const VFS_PTR_POISON = reinterpret_cast<void *>(0xf5);

// Common part of the kill_sb functions. It is entered with the exclusive lock held and returns
// with it released and the instance marked dying.
void generic_shutdown_super(super_block *sb)
{
    const super_ops *sop = sb->s_op;
    // There is no root when fill_super failed early; then there are no dentries or inodes to clean
    // up.
    if (sb->s_root) {
        fsnotify_sb_delete(sb);
        // Comes before the inodes are evicted, because dentries hold references on inodes and
        // would keep them in use.
        shrink_dcache_for_umount(sb);
        sync_filesystem(sb);
        // From here on bdev_super_lock turns device callbacks away.
        sb->s_flags &= ~SBF_ACTIVE;
        fserror_unmount(sb);
        evict_inodes(sb);
        // Destroying the queue waits for completions still running, which must finish before the
        // file system's private data goes.
        if (sb->s_dio_done_wq) {
            destroy_workqueue(sb->s_dio_done_wq);
            sb->s_dio_done_wq = nullptr;
        }
        if (sop->put_super)
            sop->put_super(sb);
        if (WARN(!list_empty(&sb->s_inodes), "VFS: Busy inodes after unmount of %s (%s)", sb->s_id,
                 sb->s_type->name)) {
            // They must not reach the instance that is going away.
            spin_lock(&sb->s_inode_list_lock);
            for (inode *inode : list_entries(&sb->s_inodes, &inode::i_sb_list)) {
                inode->i_op = static_cast<const inode_ops *>(VFS_PTR_POISON);
                inode->i_sb = static_cast<super_block *>(VFS_PTR_POISON);
                inode->i_mapping = static_cast<address_space *>(VFS_PTR_POISON);
            }
            spin_unlock(&sb->s_inode_list_lock);
        }
    }
    // Set before the unlock, so that a task sleeping on s_umount sees it once it gets the lock and
    // backs out.
    super_wake(sb, SBF_DYING);
    super_unlock(sb, true);
    if (sb->s_bdi != &noop_backing_dev_info) {
        // A backing device created by super_setup_bdi_name is unregistered here; one borrowed from
        // a disk only loses the reference.
        if (sb->s_iflags & SBI_PERSB_BDI)
            bdi_unregister(sb->s_bdi);
        bdi_put(sb->s_bdi);
        sb->s_bdi = &noop_backing_dev_info;
    }
}

void kill_anon_super(super_block *sb)
{
    u32 dev = sb->s_dev;
    generic_shutdown_super(sb);
    kill_super_notify(sb);
    // Last, once the instance is off its type's list: freeing the number earlier would let a new
    // instance get it while this one could still be found by it.
    free_anon_bdev(dev);
}

void kill_block_super(super_block *sb)
{
    block_device *bdev = sb->s_bdev;
    generic_shutdown_super(sb);
    // NULL when setup_bdev_super never succeeded. The device is closed before
    // deactivate_locked_super sets SBF_DEAD, so a new mount of it waits until then.
    if (bdev) {
        sync_blockdev(bdev);
        bdev_fput(sb->s_bdev_file);
    }
}

// Cuts a block device instance off from reuse while its present users go on: super_s_dev_test
// skips it from now on.
void retire_super(super_block *sb)
{
    WARN_ON(!sb->s_bdev);
    __super_lock(sb, true);
    if (sb->s_iflags & SBI_PERSB_BDI) {
        bdi_unregister(sb->s_bdi);
        // Keeps generic_shutdown_super from unregistering the same backing device again; it still
        // drops the reference.
        sb->s_iflags &= ~SBI_PERSB_BDI;
    }
    sb->s_iflags |= SBI_RETIRED;
    super_unlock(sb, true);
}

// ---- Walks ------------------------------------------------------------------------------------

// The neighbour in walk order, or NULL at the end of the list.
static super_block *next_super(list_head *pos, unsigned flags)
{
    list_head *n = (flags & WALK_REVERSE) ? pos->prev : pos->next;
    return n == &super_block_list ? nullptr : container_of(n, super_block, s_list);
}

// With sb_list_lock held: calls f for sb (under its lock unless WALK_UNLOCKED), holding a
// passive reference on it across the unlocked call, then drops the previous instance's
// reference; sb is the new previous one.
static super_block *visit_super(super_block *sb, super_block *prev, void (*f)(super_block *, void *), void *arg,
                                unsigned flags)
{
    bool excl = flags & WALK_EXCL;
    // The reference keeps sb on the global list while the spinlock is dropped, so the walk can go
    // on from it.
    sb->s_count++;
    spin_unlock(&sb_list_lock);
    if (flags & WALK_UNLOCKED) {
        f(sb, arg);
    } else if (super_lock(sb, excl)) {
        f(sb, arg);
        super_unlock(sb, excl);
    }
    spin_lock(&sb_list_lock);
    // The previous instance may be unlinked and freed only now, when the walk no longer stands on
    // it.
    if (prev)
        __put_super(prev);
    return sb;
}

// Calls f for each instance that is not dying, oldest first or, with WALK_REVERSE, newest first. f
// runs without the spinlock and may sleep.
void __iterate_supers(void (*f)(super_block *, void *), void *arg, unsigned flags)
{
    super_block *p = nullptr;
    spin_lock(&sb_list_lock);
    for (super_block *sb = next_super(&super_block_list, flags); sb; sb = next_super(&sb->s_list, flags))
        if (!super_flags(sb, SBF_DYING))
            p = visit_super(sb, p, f, arg, flags);
    // The last visited instance has no successor to drop its reference in visit_super.
    if (p)
        __put_super(p);
    spin_unlock(&sb_list_lock);
}

// Like __iterate_supers but over one type's instances, with f called under the shared lock.
void iterate_supers_type(struct fs_type *type, void (*f)(super_block *, void *), void *arg)
{
    super_block *p = nullptr;
    spin_lock(&sb_list_lock);
    for (super_block *sb : hlist_entries(&type->fs_supers, &super_block::s_instances))
        if (!super_flags(sb, SBF_DYING))
            p = visit_super(sb, p, f, arg, 0);
    if (p)
        __put_super(p);
    spin_unlock(&sb_list_lock);
}

// Finds the first instance with this device number. On success it is returned locked, with a
// passive reference; drop_super or drop_super_exclusive gives back both, depending on excl. NULL
// if there is none or it is dying.
super_block *user_get_super(u32 dev, bool excl)
{
    spin_lock(&sb_list_lock);
    for (super_block *sb : list_entries(&super_block_list, &super_block::s_list)) {
        if (sb->s_dev != dev)
            continue;
        sb->s_count++;
        spin_unlock(&sb_list_lock);
        if (super_lock(sb, excl))
            return sb;
        put_super(sb);
        return nullptr;
    }
    spin_unlock(&sb_list_lock);
    return nullptr;
}

// ---- Backing devices and the direct-I/O workqueue ---------------------------------------------

int super_setup_bdi_name(super_block *sb, const char *fmt, ...)
{
    backing_dev_info *bdi = bdi_alloc(-1);
    if (!bdi)
        return -ENOMEM;
    va_list args;
    va_start(args, fmt);
    int err = bdi_register_va(bdi, fmt, args);
    va_end(args);
    if (err) {
        bdi_put(bdi);
        return err;
    }
    // A backing device set earlier would be overwritten and its reference lost.
    WARN_ON(sb->s_bdi != &noop_backing_dev_info);
    sb->s_bdi = bdi;
    // Tells the shutdown to unregister the device and not just drop it.
    sb->s_iflags |= SBI_PERSB_BDI;
    return 0;
}

int super_setup_bdi(super_block *sb)
{
    static constinit atomic_long_t bdi_seq = ATOMIC_LONG_INIT(0);
    // The sequence number keeps names unique over all types: with a type called "foo", the third
    // call overall yields "foo-3". The type's name is cut to 28 characters.
    return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type->name, atomic_long_add_return(1, &bdi_seq));
}

// Creates the completion queue on first need. Tasks may race here without a lock: one queue is
// installed, the others are destroyed, and all callers return 0.
int sb_init_dio_done_wq(super_block *sb)
{
    workqueue *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM | WQ_PERCPU, 0, sb->s_id);
    if (!wq)
        return -ENOMEM;
    // Another task may have installed one meanwhile.
    if (cmpxchg(&sb->s_dio_done_wq, static_cast<workqueue *>(nullptr), wq))
        destroy_workqueue(wq);
    return 0;
}

// ---- Freezing -----------------------------------------------------------------------------------

// The holders of a frozen instance are counted by kind (kernel, user); an exclusive kernel
// freeze records its owner, and only that owner may drop the last kernel holder.  Every change
// of the state happens under the exclusive lock and wakes the waiters of the state field.

static void sb_wake_frozen(super_block *sb)
{
    // Makes the new state visible before the check for sleepers, so that a task about to wait in
    // freeze_super is not missed.
    smp_mb();
    wake_up_var(&sb->s_writers.frozen);
}

static void sb_set_frozen(super_block *sb, u16 state)
{
    WRITE_ONCE(sb->s_writers.frozen, state);
    sb_wake_frozen(sb);
}

// Releases the write side of levels level .. 1, highest first.
void sb_freeze_unlock(super_block *sb, int level)
{
    // For level 3 this releases the semaphores 2, 1 and 0, the reverse of the order in which
    // freeze_super took them.
    for (level--; level >= 0; level--)
        percpu_up_write(&sb->s_writers.rw_sem[level]);
}

// Returns the total number of holders after the change: one kernel holder plus a new user holder
// gives 2.
int freeze_inc(super_block *sb, unsigned int who)
{
    if (who & FREEZE_BY_KERNEL)
        ++sb->s_writers.freeze_kcount;
    if (who & FREEZE_BY_USER)
        ++sb->s_writers.freeze_ucount;
    return sb->s_writers.freeze_kcount + sb->s_writers.freeze_ucount;
}

// Returns the holders left. A counter already at zero stays there instead of going negative.
static int freeze_dec(super_block *sb, unsigned int who)
{
    if ((who & FREEZE_BY_KERNEL) && sb->s_writers.freeze_kcount)
        --sb->s_writers.freeze_kcount;
    if ((who & FREEZE_BY_USER) && sb->s_writers.freeze_ucount)
        --sb->s_writers.freeze_ucount;
    return sb->s_writers.freeze_kcount + sb->s_writers.freeze_ucount;
}

constexpr unsigned int FREEZE_HOLDERS = FREEZE_BY_KERNEL | FREEZE_BY_USER;
constexpr unsigned int FREEZE_FLAGS = FREEZE_HOLDERS | FREEZE_NESTED | FREEZE_EXCLUSIVE;

static bool freeze_flags_inconsistent(unsigned int who)
{
    // Rejects unknown bits and a call that claims to be kernel and user at once; each call counts
    // for one kind.
    return (who & ~FREEZE_FLAGS) || (who & FREEZE_HOLDERS) == FREEZE_HOLDERS;
}

// One more holder of an instance that is frozen already: 0 or -EBUSY.
static int may_freeze_again(super_block *sb, unsigned int who, const void *owner)
{
    WARN_ON_ONCE(freeze_flags_inconsistent(who));
    if (who & FREEZE_EXCLUSIVE) {
        if (WARN_ON_ONCE(!(who & FREEZE_BY_KERNEL)) || WARN_ON_ONCE(who & ~(FREEZE_EXCLUSIVE | FREEZE_BY_KERNEL)) ||
            WARN_ON_ONCE(!owner))
            return -EBUSY;
        // There can be one exclusive owner at a time, so a second exclusive freeze fails even from
        // the same owner.
        if (sb->s_writers.freeze_owner)
            return -EBUSY;
        if (sb->s_writers.freeze_kcount + sb->s_writers.freeze_ucount)
            sb->s_writers.freeze_owner = owner;
        WARN_ON_ONCE(freeze_inc(sb, who) == 1);
        return 0;
    }
    if (who & FREEZE_BY_KERNEL) {
        // Without FREEZE_NESTED a kind may hold only one freeze; a holder of the other kind does
        // not stand in the way.
        if (sb->s_writers.freeze_kcount && !(who & FREEZE_NESTED))
            return -EBUSY;
    } else if (who & FREEZE_BY_USER) {
        if (sb->s_writers.freeze_ucount && !(who & FREEZE_NESTED))
            return -EBUSY;
    } else {
        return -EBUSY;
    }
    freeze_inc(sb, who);
    return 0;
}

// Blocks writers level by level, writes out dirty data and lets the file system settle. On success
// the first freeze keeps an active reference until the last thaw; later freezes only add a holder.
// s_umount is released on every return.
int freeze_super(super_block *sb, unsigned int who, const void *owner)
{
    if (!super_lock(sb, true)) {
        WARN_ON_ONCE(true); // freezing a dying instance
        return -EINVAL;
    }
    atomic_inc(&sb->s_active); // held while frozen
    for (;;) {
        u16 state = sb->s_writers.frozen;
        if (state == FROZEN_COMPLETE) {
            int ret = may_freeze_again(sb, who, owner);
            // Drops the reference taken above: all holders share the one taken by the first
            // freeze.
            deactivate_locked_super(sb);
            return ret;
        }
        if (state == FROZEN_NONE)
            break;
        // Another freeze is at work: wait for it to finish or fail, then look again.
        super_unlock_excl(sb);
        long err = fs_wait_var(&sb->s_writers.frozen, TASK_KILLABLE,
                               [sb, state] { return READ_ONCE(sb->s_writers.frozen) != state; });
        __super_lock(sb, true);
        if (err) {
            deactivate_locked_super(sb);
            return int(err);
        }
    }

    // A first freeze must name its holder: one that counts none could never be thawed.
    if ((who & FREEZE_HOLDERS) != FREEZE_BY_KERNEL && (who & FREEZE_HOLDERS) != FREEZE_BY_USER) {
        deactivate_locked_super(sb);
        return -EINVAL;
    }
    // A read-only instance has no writers to stop, so no semaphores are taken; thaw_super_locked
    // has a matching branch that releases none.
    if (sb->s_flags & SBF_RDONLY) {
        WARN_ON_ONCE(freeze_inc(sb, who) > 1);
        sb->s_writers.freeze_owner = owner;
        sb_set_frozen(sb, FROZEN_COMPLETE);
        super_unlock_excl(sb);
        return 0;
    }

    sb_set_frozen(sb, FROZEN_WRITES);
    // Writers may need the lock to leave level 1.
    super_unlock_excl(sb);
    // Waits for the running writers to leave and holds off new ones.
    percpu_down_write(&sb->s_writers.rw_sem[0]);
    __super_lock(sb, true);

    // Writes through page faults are stopped next, so that the sync below is not followed by new
    // dirty pages from user space.
    sb_set_frozen(sb, FROZEN_FAULTS);
    percpu_down_write(&sb->s_writers.rw_sem[1]);
    int ret = sync_filesystem(sb);
    if (ret) {
        // Undoes the freeze: the state is reset, levels 2 and 1 are released, and the active
        // reference is dropped. The third level was not taken yet.
        sb_set_frozen(sb, FROZEN_NONE);
        sb_freeze_unlock(sb, 2);
        deactivate_locked_super(sb);
        return ret;
    }

    // The last level stops the file system's internal writers. It comes after the sync, which may
    // itself need them.
    sb_set_frozen(sb, FROZEN_FS);
    percpu_down_write(&sb->s_writers.rw_sem[2]);
    if (sb->s_op->freeze_fs) {
        ret = sb->s_op->freeze_fs(sb);
        if (ret) {
            pr_err("VFS:Filesystem freeze failed\n");
            sb_set_frozen(sb, FROZEN_NONE);
            sb_freeze_unlock(sb, 3);
            deactivate_locked_super(sb);
            return ret;
        }
    }
    WARN_ON_ONCE(freeze_inc(sb, who) > 1);
    sb->s_writers.freeze_owner = owner;
    sb_set_frozen(sb, FROZEN_COMPLETE);
    super_unlock_excl(sb);
    return 0;
}

// Whether who may drop one holder of a frozen instance: 0 or -EINVAL.
static int may_unfreeze(super_block *sb, unsigned int who, const void *owner)
{
    WARN_ON_ONCE(freeze_flags_inconsistent(who));
    if (who & FREEZE_EXCLUSIVE) {
        if (WARN_ON_ONCE(!(who & FREEZE_BY_KERNEL)) || WARN_ON_ONCE(who & ~(FREEZE_EXCLUSIVE | FREEZE_BY_KERNEL)) ||
            WARN_ON_ONCE(!owner) || WARN_ON_ONCE(!sb->s_writers.freeze_kcount))
            return -EINVAL;
        if (!sb->s_writers.freeze_owner || sb->s_writers.freeze_owner != owner)
            return -EINVAL;
        // Other holders remain, so the owner's claim ends here; kept, it would stop the last
        // kernel holder from ever thawing.
        if (sb->s_writers.freeze_kcount + sb->s_writers.freeze_ucount > 1)
            sb->s_writers.freeze_owner = nullptr;
        return 0;
    }
    if (who & FREEZE_BY_KERNEL) {
        if (!sb->s_writers.freeze_kcount)
            return -EINVAL;
        // The exclusive owner's holder is its own to drop.
        if (sb->s_writers.freeze_kcount == 1 && sb->s_writers.freeze_owner)
            return -EINVAL;
        return 0;
    }
    if (who & FREEZE_BY_USER)
        return sb->s_writers.freeze_ucount ? 0 : -EINVAL;
    return -EINVAL;
}

// Entered with the exclusive lock held and releases it on every path. Only when the last holder
// goes is the file system thawed and the freeze's active reference dropped.
int thaw_super_locked(super_block *sb, unsigned int who, const void *owner)
{
    if (sb->s_writers.frozen != FROZEN_COMPLETE) {
        super_unlock_excl(sb);
        return -EINVAL;
    }
    int ret = may_unfreeze(sb, who, owner);
    if (ret) {
        super_unlock_excl(sb);
        return ret;
    }
    if (freeze_dec(sb, who)) {
        // Others still hold it frozen; this holder is gone.
        super_unlock_excl(sb);
        return -EINVAL;
    }
    if (sb->s_flags & SBF_RDONLY) {
        sb->s_writers.freeze_owner = nullptr;
        sb_set_frozen(sb, FROZEN_NONE);
        deactivate_locked_super(sb);
        return 0;
    }
    if (sb->s_op->unfreeze_fs) {
        ret = sb->s_op->unfreeze_fs(sb);
        if (ret) {
            pr_err("VFS: Filesystem thaw failed\n");
            // The instance is still frozen, so the holder is counted again and can retry the thaw.
            freeze_inc(sb, who);
            super_unlock_excl(sb);
            return ret;
        }
    }
    sb->s_writers.freeze_owner = nullptr;
    sb_set_frozen(sb, FROZEN_NONE);
    // Lets the writers in again, after the file system has thawed and the state says so.
    sb_freeze_unlock(sb, SB_FREEZE_LEVELS);
    deactivate_locked_super(sb);
    return 0;
}

int thaw_super(super_block *sb, unsigned int who, const void *owner)
{
    if (!super_lock(sb, true)) {
        WARN_ON_ONCE(true); // thawing a dying instance
        return -EINVAL;
    }
    return thaw_super_locked(sb, who, owner);
}

// ---- Freezing for system suspend --------------------------------------------------------------

// The owner token of the suspend freeze: the address of this string.
static const char filesystems_freeze_owner[] = "filesystems_freeze";
constexpr unsigned int FREEZE_FOR_SUSPEND = FREEZE_BY_KERNEL | FREEZE_EXCLUSIVE;

static bool sb_can_freeze(const super_block *sb)
{
    return sb->s_op->freeze_fs || sb->s_op->freeze_super_op;
}

static void filesystems_freeze_callback(super_block *sb, void *arg)
{
    bool freeze_all = *static_cast<bool *>(arg);
    // Instances that offer neither operation are left out of the suspend freeze.
    if (!sb_can_freeze(sb))
        return;
    if (!freeze_all && !(sb->s_type->fs_flags & FS_POWER_FREEZE))
        return;
    // The walk holds only a passive reference; the active one keeps the file system mounted during
    // the freeze.
    if (!get_active_super(sb))
        return;
    if (sb->s_op->freeze_super_op)
        sb->s_op->freeze_super_op(sb, FREEZE_FOR_SUSPEND, filesystems_freeze_owner);
    else
        freeze_super(sb, FREEZE_FOR_SUSPEND, filesystems_freeze_owner);
    deactivate_super(sb);
}

void filesystems_freeze(bool freeze_all)
{
    // Unlocked, because freeze_super takes s_umount itself. In reverse order an instance created
    // later, which may be stored on an earlier one, is frozen first; filesystems_thaw goes the
    // other way.
    __iterate_supers(filesystems_freeze_callback, &freeze_all, WALK_UNLOCKED | WALK_REVERSE);
}

static void filesystems_thaw_callback(super_block *sb, void *)
{
    if (!sb_can_freeze(sb))
        return;
    if (!get_active_super(sb))
        return;
    // An instance the suspend freeze did not take refuses the owner token: nothing changes.
    if (sb->s_op->thaw_super_op)
        sb->s_op->thaw_super_op(sb, FREEZE_FOR_SUSPEND, filesystems_freeze_owner);
    else
        thaw_super(sb, FREEZE_FOR_SUSPEND, filesystems_freeze_owner);
    deactivate_super(sb);
}

void filesystems_thaw() { __iterate_supers(filesystems_thaw_callback, nullptr, WALK_UNLOCKED); }

// ---- Emergency remount and thaw ---------------------------------------------------------------

static void do_emergency_remount_callback(super_block *sb, void *)
{
    // Only writable instances on a block device have something to protect.
    if (!sb->s_bdev || (sb->s_flags & SBF_RDONLY))
        return;
    fs_context *fc = fs_context_for_reconfigure(sb->s_root, SBF_RDONLY | SBF_FORCE, SBF_RDONLY);
    if (IS_ERR(fc))
        return;
    // Parsing with no data sets the context up for the reconfiguration; if that fails, the
    // instance is left as it is.
    if (parse_monolithic_mount_data(fc, nullptr) == 0)
        reconfigure_super(fc);
    put_fs_context(fc);
}

static void do_emergency_remount(work_item *work)
{
    // Exclusive, as reconfigure_super requires.
    __iterate_supers(do_emergency_remount_callback, nullptr, WALK_EXCL | WALK_REVERSE);
    kfree(work);
    printk("Emergency Remount complete\n");
}

// The device's thaw calls back into the holder's fs_bdev_thaw, which takes the instance's lock
// exclusively: the device is thawed before that lock is taken here, with an active reference
// keeping the instance and its device, and the user holders are thawed under the lock after.
static void do_thaw_all_callback(super_block *sb, void *)
{
    if (!get_active_super(sb))
        return;
    // Each successful bdev_thaw undoes one freeze of the device, so the loop ends at the first
    // error, when none is left.
    if (block_device *bdev = sb->s_bdev)
        while (bdev_thaw(bdev) == 0)
            pr_warn("Emergency Thaw on %pg\n", bdev);
    if (super_lock(sb, true))
        thaw_super_locked(sb, FREEZE_BY_USER, nullptr); // releases the lock
    deactivate_super(sb);
}

static void do_thaw_all(work_item *work)
{
    __iterate_supers(do_thaw_all_callback, nullptr, WALK_UNLOCKED);
    kfree(work);
    pr_warn("Emergency Thaw complete\n");
}

static void queue_emergency_work(void (*fn)(work_item *))
{
    // GFP_ATOMIC, so the request can come from a context that must not sleep. If the allocation
    // fails, nothing is queued. The queued function frees the item.
    auto *work = static_cast<work_item *>(kmalloc(sizeof(work_item), GFP_ATOMIC));
    if (!work)
        return;
    INIT_WORK(work, fn);
    queue_work(system_wq, work);
}

void emergency_remount() { queue_emergency_work(do_emergency_remount); }
void emergency_thaw_all() { queue_emergency_work(do_thaw_all); }

// ---- Holder operations of devices under super blocks ------------------------------------------

// Entered with the device's holder lock held, which it releases: the holder instance locked
// with a root and active, or NULL.
static super_block *bdev_super_lock(block_device *bdev, bool excl)
{
    auto *sb = static_cast<super_block *>(bdev->bd_holder);
    spin_lock(&sb_list_lock);
    // The holder lock keeps the instance until this passive reference is taken; after that the
    // lock can go before the sleep in super_lock.
    sb->s_count++;
    spin_unlock(&sb_list_lock);
    mutex_unlock(&bdev->bd_holder_lock);
    bool locked = super_lock(sb, excl);
    // With the lock held on an instance that is not dying, its own references keep it; without the
    // lock, sb is not used again.
    put_super(sb);
    if (!locked)
        return nullptr;
    if (!sb->s_root || !(sb->s_flags & SBF_ACTIVE)) {
        super_unlock(sb, excl);
        return nullptr;
    }
    return sb;
}

// The holder instance with an active reference, or NULL; the holder lock is released.
static super_block *get_bdev_super(block_device *bdev)
{
    super_block *sb = bdev_super_lock(bdev, true);
    if (!sb)
        return nullptr;
    bool active = atomic_inc_not_zero(&sb->s_active);
    super_unlock_excl(sb);
    return active ? sb : nullptr;
}

static void fs_bdev_mark_dead(block_device *bdev, bool surprise)
{
    super_block *sb = bdev_super_lock(bdev, false);
    if (!sb)
        return;
    // A file system that can do without the device returns 0 here, and the instance stays in use.
    if (sb->s_op->device_removed && sb->s_op->device_removed(sb, surprise) == 0) {
        super_unlock_shared(sb);
        return;
    }
    // After a surprise removal the device is gone, and writing to it would only fail.
    if (!surprise)
        sync_filesystem(sb);
    shrink_dcache_sb(sb);
    evict_inodes(sb);
    if (sb->s_op->shutdown)
        sb->s_op->shutdown(sb);
    super_unlock_shared(sb);
}

static void fs_bdev_sync(block_device *bdev)
{
    super_block *sb = bdev_super_lock(bdev, false);
    if (!sb)
        return;
    sync_filesystem(sb);
    super_unlock_shared(sb);
}

// Nested, so that several freezes of devices under one instance are counted as separate user
// holders.
constexpr unsigned int FREEZE_BY_BLOCK_LAYER = FREEZE_BY_USER | FREEZE_NESTED;

static int fs_bdev_freeze(block_device *bdev)
{
    super_block *sb = get_bdev_super(bdev);
    if (!sb)
        return -EINVAL;
    int err = sb->s_op->freeze_super_op ? sb->s_op->freeze_super_op(sb, FREEZE_BY_BLOCK_LAYER, nullptr)
                                        : freeze_super(sb, FREEZE_BY_BLOCK_LAYER, nullptr);
    // Writes out what the freeze itself left in the device's own cache.
    if (!err)
        err = sync_blockdev(bdev);
    // Drops only the temporary reference; a successful freeze holds its own.
    deactivate_super(sb);
    return err;
}

static int fs_bdev_thaw(block_device *bdev)
{
    super_block *sb = get_bdev_super(bdev);
    if (!sb)
        return -EINVAL;
    int err = sb->s_op->thaw_super_op ? sb->s_op->thaw_super_op(sb, FREEZE_BY_BLOCK_LAYER, nullptr)
                                      : thaw_super(sb, FREEZE_BY_BLOCK_LAYER, nullptr);
    deactivate_super(sb);
    return err;
}

// setup_bdev_super passes this table when it opens the device, so the block layer can reach the
// instance that uses it.
const blk_holder_ops super_holder_ops = {
    .mark_dead = fs_bdev_mark_dead,
    .sync = fs_bdev_sync,
    .freeze = fs_bdev_freeze,
    .thaw = fs_bdev_thaw,
};

} // namespace vorel
