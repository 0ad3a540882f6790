// The dentry cache.  Every dentry that lookups may find sits in one hash table keyed by (parent,
// name hash) and is found there without locks under RCU: readers sample the dentry's sequence,
// which writers make odd while the name, parent or inode changes and advance by two when they
// unhash it, and dentries and external names are freed only after a grace period.  Lookups
// that miss meet in the in-lookup table, where the first one to ask owns the lookup and the
// others sleep until it ends.
//
// Each dentry holds a reference on its parent; the count and the dentry's lock are one lockref.
// At the last reference a hashed, connected dentry stays cached: it joins its super block's LRU
// once and later uses only mark it referenced.  Anything else is killed, which drops the parent's
// reference and may kill the parent in turn.  The LRU's shrinker gives referenced dentries a
// second pass; subtrees are emptied on invalidation and unmount through private shrink lists,
// whose holder alone frees what is on them.  Three counters (dentries, idle ones, negative ones
// on the LRU) back /proc/sys/fs/dentry-state.
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/cdev.h>
#include <vorel/completion.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/list_lru.h>
#include <vorel/mmzone.h>
#include <vorel/namei.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/shrinker.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/wait.h>
#include <vorel/writeback.h>

#include "internal.h"
#include "mount.h"

namespace vorel {

// Sits on the stack of a task in shrink_dcache_tree that met a dentry halfway through someone
// else's kill. It is pushed onto the dentry's d_waiters under the dentry's lock and completed by
// __dentry_kill under the same lock. The killer reads next before complete(), because afterwards
// the sleeper may return and this frame is gone.
struct kill_waiter {
    kill_waiter *next;
    completion done;
};

// Lets lockless walkers notice that the tree changed under them: d_lookup repeats a miss, and
// d_walk starts over holding the lock. d_set_mounted takes it for writing to keep a dentry's
// ancestors in place.
constinit DEFINE_SEQLOCK(rename_seqlock);

static constinit kmem_cache *dentry_cache = nullptr;
static constinit unsigned int dhash_entries = 0;
constinit hlist_head *dentry_hash_table = nullptr;
// 32 minus the log2 of the bucket count, so that d_hash picks a bucket from the top bits of the
// 32-bit hash. With 2^17 buckets the shift is 15 and indexes run from 0 to 131071.
constinit unsigned int d_hash_shift = 0;

constexpr unsigned int IN_LOOKUP_SHIFT = 10;
constinit hlist_head in_lookup_table[1 << IN_LOOKUP_SHIFT] = {};

// ---- Counters and tunables --------------------------------------------------------------------

static constinit int nr_dentry = 0, nr_dentry_unused = 0, nr_dentry_negative = 0;
constinit dentry_stat_t dentry_stat = {.nr_dentry = 0, .nr_unused = 0, .age_limit = 45, .want_pages = 0,
                                       .nr_negative = 0, .dummy = 0};

constinit int sysctl_vfs_cache_pressure = 100;
constinit int sysctl_vfs_cache_pressure_denom = 100;
constinit int sysctl_dentry_negative = 0;

// Callers hold different locks, and __d_alloc holds none, so no lock covers a counter. Interrupts
// stay off across the load and the store so that nothing else on this processor can slip an update
// in between and have it lost.
static void count_add(int *counter, int delta)
{
    unsigned long flags;
    local_irq_save(flags);
    *counter += delta;
    local_irq_restore(flags);
}

// Clamps a negative reading to 0, because the value is printed through an unsigned long handler,
// where -1 would show up as a huge number.
static long counter_read(const int *counter)
{
    int v = READ_ONCE(*counter);
    return v < 0 ? 0 : v;
}

// Refreshes the snapshot in dentry_stat just before it is formatted. The three counters are read
// one after another, so they need not describe the same instant.
int proc_nr_dentry(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    dentry_stat.nr_dentry = counter_read(&nr_dentry);
    dentry_stat.nr_unused = counter_read(&nr_dentry_unused);
    dentry_stat.nr_negative = counter_read(&nr_dentry_negative);
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

const ctl_table fs_dcache_sysctls[2] = {
    {.procname = "dentry-state", .data = &dentry_stat, .maxlen = 6 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_dentry, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "dentry-negative", .data = &sysctl_dentry_negative, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
};

// The denominator's minimum of 100 keeps vfs_pressure_ratio from dividing by zero. The pressure
// itself has no upper limit and may exceed the denominator, which scales counts up instead of
// down; 0 scales them to nothing.
const ctl_table vm_dcache_sysctls[2] = {
    {.procname = "vfs_cache_pressure", .data = &sysctl_vfs_cache_pressure, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = nullptr},
    {.procname = "vfs_cache_pressure_denom", .data = &sysctl_vfs_cache_pressure_denom, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ONE_HUNDRED,
     .extra2 = nullptr},
};

static int init_fs_dcache_sysctls()
{
    register_sysctl_init("vm", vm_dcache_sysctls);
    register_sysctl_init("fs", fs_dcache_sysctls);
    return 0;
}
early_initcall(init_fs_dcache_sysctls);

// Scales val by pressure / denominator, splitting val first so that the product does not overflow
// as early as mult * val would. With 50 over 100 and val 1050: 50 * 10 is 500, and 50 * 50 / 100
// adds 25, giving 525.
unsigned long vfs_pressure_ratio(unsigned long val)
{
    unsigned long mult = unsigned(sysctl_vfs_cache_pressure), div = unsigned(sysctl_vfs_cache_pressure_denom);
    return mult * (val / div) + mult * (val % div) / div;
}

// ---- Names and buckets ------------------------------------------------------------------------

static inline u32 name_hash_step(u32 h, unsigned char c) { return (h + (u32(c) << 4) + (c >> 4)) * 11; }

// Must yield the same hash as hashlen_string for the same salt and bytes, so a change to the step
// or the final multiplication belongs in both. The salt, truncated to 32 bits, makes equal names
// in different directories hash differently. The multiplication carries the mix into the high
// bits, which d_hash uses.
u32 full_name_hash(const void *salt, const char *name, unsigned int len)
{
    u32 h = u32(reinterpret_cast<uintptr_t>(salt));
    const auto *p = reinterpret_cast<const unsigned char *>(name);
    for (unsigned int i = 0; i < len; i++)
        h = name_hash_step(h, p[i]);
    return h * GOLDEN_RATIO_32;
}

// Finds the length while hashing, stopping at the terminating NUL, and packs both into one u64. An
// empty string gives length 0 and a hash that depends on the salt alone.
u64 hashlen_string(const void *salt, const char *name)
{
    u32 h = u32(reinterpret_cast<uintptr_t>(salt));
    const auto *p = reinterpret_cast<const unsigned char *>(name);
    u32 len = 0;
    for (; p[len]; len++)
        h = name_hash_step(h, p[len]);
    return hashlen_create(h * GOLDEN_RATIO_32, len);
}

static inline hlist_head *d_hash(u32 hash) { return dentry_hash_table + (hash >> d_hash_shift); }

// The shift drops low address bits, of which at least three are zero because the dentry cache
// aligns its objects to 8. The product is cut to 32 bits and shifted right by 22, leaving 10 bits:
// an index from 0 to 1023.
static inline hlist_head *in_lookup_hash(const dentry *parent, u32 hash)
{
    u32 h = (u32(reinterpret_cast<uintptr_t>(parent)) >> 5) + hash;
    return in_lookup_table + ((h * GOLDEN_RATIO_32) >> (32 - IN_LOOKUP_SHIFT));
}

// Locking a bucket only keeps this processor from being preempted inside the change.
static inline void bucket_lock() { preempt_disable(); }
static inline void bucket_unlock() { preempt_enable(); }

// ---- Freeing ----------------------------------------------------------------------------------

static void __d_free(rcu_head *head)
{
    dentry *d = container_of(head, dentry, d_rcu);
    kmem_cache_free(dentry_cache, d);
}

// The name goes in the same callback as the dentry, since a lockless reader may still be following
// d_name.name until the grace period ends.
static void __d_free_external(rcu_head *head)
{
    dentry *d = container_of(head, dentry, d_rcu);
    kfree(external_name(d));
    kmem_cache_free(dentry_cache, d);
}

// The inode must be detached before this. An external name is counted and may outlive this dentry:
// dropping its last count frees the name along with the dentry after a grace period, otherwise the
// dentry goes alone. DF_NO_RCU_FREE is looked at only after that, so a dentry freeing its external
// name still waits.
static void dentry_free(dentry *d)
{
    WARN_ON(d->d_inode);
    if (dname_external(d) && atomic_dec_and_test(&external_name(d)->count)) {
        call_rcu(&d->d_rcu, __d_free_external);
        return;
    }
    if (d->d_flags & DF_NO_RCU_FREE)
        __d_free(&d->d_rcu);
    else
        call_rcu(&d->d_rcu, __d_free);
}

// ---- Allocation -------------------------------------------------------------------------------

unsigned int d_op_flags(const dentry_ops *op)
{
    if (!op)
        return 0;
    // Records in flag bits which operations exist, so that hot paths can test d_flags without
    // loading d_op and then the pointer. Operations that get no bit here, such as on_release and
    // release_inode, are tested through d_op itself.
    unsigned int flags = 0;
    if (op->hash)
        flags |= DF_OP_HASH;
    if (op->compare)
        flags |= DF_OP_COMPARE;
    if (op->revalidate)
        flags |= DF_OP_REVALIDATE;
    if (op->revalidate_jumped)
        flags |= DF_OP_REVALIDATE_JUMPED;
    if (op->delete_dentry)
        flags |= DF_OP_DELETE;
    if (op->prune)
        flags |= DF_OP_PRUNE;
    if (op->select_real)
        flags |= DF_OP_REAL;
    return flags;
}

// Affects dentries allocated from now on, since __d_alloc copies both fields; existing ones keep
// what they have. The old operation bits are cleared first so that flags and pointer agree, while
// other default flags survive. Null ops leave no operation bits set.
void set_default_d_op(super_block *sb, const dentry_ops *ops)
{
    sb->s_d_op = ops;
    sb->s_d_flags = (sb->s_d_flags & ~DF_OP_FLAGS) | d_op_flags(ops);
}

// Returns a negative, unhashed dentry with one reference, belonging to the caller, or null when
// memory runs out or on_alloc refuses. A null name stands for "/". The dentry is its own parent
// until the caller links it somewhere.
dentry *__d_alloc(super_block *sb, const hashed_name *name)
{
    static constexpr unsigned char slash_name[] = "/";
    const hashed_name slash = {1, 0, slash_name};
    auto *d = static_cast<dentry *>(kmem_cache_alloc_lru_noprof(dentry_cache, &sb->s_dentry_lru, GFP_KERNEL));
    if (!d)
        return nullptr;
    // The last inline byte is zeroed before the name is copied, so the inline buffer has a
    // terminator at its end even when the name is short or lives elsewhere.
    d->d_iname[DNAME_INLINE_LEN - 1] = 0;
    if (!name)
        name = &slash;
    unsigned char *dname = d->d_iname;
    // The terminating NUL needs a byte too: a name of DNAME_INLINE_LEN - 1 bytes still fits, its
    // NUL taking the last inline byte, while one byte more goes to a separate allocation.
    if (name->len >= DNAME_INLINE_LEN) {
        auto *p = static_cast<external_dname *>(
            kmalloc(sizeof(external_dname) + name->len + 1, GFP_KERNEL_ACCOUNT | __GFP_RECLAIMABLE));
        if (!p) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
        atomic_set(&p->count, 1);
        dname = p->name;
    }
    d->d_name.len = name->len;
    d->d_name.hash = name->hash;
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    // The bytes are in place before a lockless reader can follow the pointer to them.
    smp_wmb();
    d->d_name.name = dname;

    d->d_lockref.count = 1;
    d->d_flags = sb->s_d_flags;
    seqcount_init(&d->d_seq);
    INIT_LIST_HEAD(&d->d_lru);
    d->d_inode = nullptr;
    // Being its own parent makes it a root: __dentry_kill then has no parent reference to drop.
    // d_link_child or d_alloc_cursor replaces this along with taking that reference.
    d->d_parent = d;
    d->d_sb = sb;
    d->d_op = sb->s_d_op;
    d->d_fsdata = nullptr;
    INIT_HLIST_NODE(&d->d_hash);
    INIT_HLIST_NODE(&d->d_sib);
    INIT_HLIST_HEAD(&d->d_children);
    INIT_HLIST_NODE(&d->d_alias);

    // Nobody else has seen the dentry yet, so a refusal by on_alloc can free it and its name at
    // once, without a grace period. Counting it in nr_dentry comes after this, so the failure path
    // has nothing to take back.
    if (d->d_op && d->d_op->on_alloc && d->d_op->on_alloc(d)) {
        if (dname_external(d))
            kfree(external_name(d));
        kmem_cache_free(dentry_cache, d);
        return nullptr;
    }
    count_add(&nr_dentry, 1);
    return d;
}

// With the parent's lock held: links a new dentry below it.
static void d_link_child(dentry *parent, dentry *d)
{
    // This is the child's reference on its parent, given back in __dentry_kill. A plain increment
    // is enough because the parent's lock is held.
    parent->d_lockref.count++;
    d->d_parent = parent;
    hlist_add_head(&d->d_sib, &parent->d_children);
}

// The new child is in the tree, where d_walk meets it, but not in the hash table, so lookups miss
// it until it is added or rehashed. The name is copied; the caller's buffer is free for reuse
// afterwards.
dentry *d_alloc(dentry *parent, const hashed_name *name)
{
    dentry *d = __d_alloc(parent->d_sb, name);
    if (!d)
        return nullptr;
    dentry_lock(parent);
    d_link_child(parent, d);
    dentry_unlock(parent);
    return d;
}

dentry *d_alloc_anon(super_block *sb) { return __d_alloc(sb, nullptr); }

// The parent serves as the salt, as it does in d_hash_and_lookup. A name hashed with a different
// salt would land in a bucket that lookups for it do not search.
dentry *d_alloc_name(dentry *parent, const char *name)
{
    hashed_name q;
    hashed_name_set_hashlen(&q, hashlen_string(parent, name));
    q.name = reinterpret_cast<const unsigned char *>(name);
    return d_alloc(parent, &q);
}

static constexpr dentry_ops anon_ops = {.revalidate = nullptr, .revalidate_jumped = nullptr, .hash = nullptr,
                                        .compare = nullptr, .delete_dentry = nullptr, .on_alloc = nullptr,
                                        .on_release = nullptr, .prune = nullptr, .release_inode = nullptr,
                                        .dname = simple_dname, .auto_mount = nullptr, .transit_check = nullptr,
                                        .select_real = nullptr, .rebind_trylock = nullptr, .rebind_unlock = nullptr};

// DF_NO_RCU_FREE lets dentry_free skip the grace period, so a dentry made here must stay out of
// structures that RCU readers walk, such as the hash table. anon_ops supplies only dname, for
// which there is no flag bit, so d_flags needs no operation bits to match.
dentry *d_alloc_pseudo(super_block *sb, const hashed_name *name)
{
    dentry *d = __d_alloc(sb, name);
    if (!d)
        return nullptr;
    d->d_flags |= DF_NO_RCU_FREE;
    if (!sb->s_d_op)
        d->d_op = &anon_ops;
    return d;
}

// Takes its own reference on the parent but is not put among the parent's children here. DF_CURSOR
// makes d_walk and dentry_unlist step over it once it is linked there. Its last dput drops the
// parent's reference like that of an ordinary child.
dentry *d_alloc_cursor(dentry *parent)
{
    dentry *d = d_alloc_anon(parent->d_sb);
    if (d) {
        d->d_flags |= DF_CURSOR;
        d->d_parent = dget(parent);
    }
    return d;
}

// ---- Lookup -----------------------------------------------------------------------------------

dentry *__d_lookup_rcu_op_compare(const dentry *parent, const hashed_name *name, unsigned int *seqp)
{
    for (dentry *d : hlist_entries_rcu(d_hash(name->hash), &dentry::d_hash)) {
        if (READ_ONCE(d->d_parent) != parent || READ_ONCE(d->d_name.hash) != name->hash || d_unhashed(d))
            continue;
        for (;;) {
            // Length and name pointer must belong together: if the sequence moved between the
            // loads, compare could be given the length of one name and the bytes of another, so
            // both are loaded again. compare answers 0 for a match. No reference is taken; the
            // caller gets the sequence to check the dentry against later.
            unsigned int seq = read_seqcount_begin(&d->d_seq);
            unsigned int tlen = READ_ONCE(d->d_name.len);
            const unsigned char *tname = READ_ONCE(d->d_name.name);
            if (read_seqcount_retry(&d->d_seq, seq))
                continue;
            if (parent->d_op->compare(d, tlen, tname, name))
                break;
            *seqp = seq;
            return d;
        }
    }
    return nullptr;
}

dentry *__d_lookup_rcu(const dentry *parent, const hashed_name *name, unsigned int *seqp)
{
    return d_lookup_rcu_inline(parent, name, seqp);
}

// The name must hold still during the call; __d_lookup holds the dentry's lock for that. Lengths
// are compared first, so memcmp does not run past the shorter name. With DF_OP_COMPARE on the
// parent, the file system's own rule replaces both tests, and 0 means equal.
bool d_same_name(const dentry *d, const dentry *parent, const hashed_name *name)
{
    if (likely(!(parent->d_flags & DF_OP_COMPARE)))
        return d->d_name.len == name->len && !memcmp(d->d_name.name, name->name, name->len);
    return parent->d_op->compare(d, d->d_name.len, d->d_name.name, name) == 0;
}

// The hash is tested before locking, to avoid taking the lock of unrelated dentries in the chain;
// parent, hashed state and name are then decided under it. The count may go from 0 to 1 here while
// the dentry stays on the LRU, where the shrinker's walk later drops it.
dentry *__d_lookup(const dentry *parent, const hashed_name *name)
{
    dentry *found = nullptr;
    rcu_read_lock();
    for (dentry *d : hlist_entries_rcu(d_hash(name->hash), &dentry::d_hash)) {
        if (READ_ONCE(d->d_name.hash) != name->hash)
            continue;
        dentry_lock(d);
        if (d->d_parent == parent && !d_unhashed(d) && d_same_name(d, parent, name)) {
            d->d_lockref.count++;
            found = d;
        }
        dentry_unlock(d);
        if (found)
            break;
    }
    rcu_read_unlock();
    return found;
}

dentry *d_lookup(const dentry *parent, const hashed_name *name)
{
    dentry *d;
    unsigned int seq;
    // A hit stands whatever the sequence says, because it was confirmed under the dentry's lock. A
    // miss counts only if no rename ran meanwhile: a dentry moved to another bucket can lead the
    // search off its chain, past the entry it was looking for.
    do {
        seq = read_seqbegin(&rename_seqlock);
        d = __d_lookup(parent, name);
    } while (!d && read_seqretry(&rename_seqlock, seq));
    return d;
}

// Fills in name->hash, which the directory's own hash operation may then replace. The result has
// three forms: an error pointer when that operation fails, null when nothing is cached, or a
// dentry with a reference for the caller.
dentry *d_hash_and_lookup(dentry *dir, hashed_name *name)
{
    name->hash = full_name_hash(dir, reinterpret_cast<const char *>(name->name), name->len);
    if (dir->d_flags & DF_OP_HASH) {
        int err = dir->d_op->hash(dir, name);
        if (unlikely(err < 0))
            return ERR_PTR<dentry>(err);
    }
    return d_lookup(dir, name);
}

// ---- Hashing ----------------------------------------------------------------------------------

void __d_rehash(dentry *d)
{
    hlist_head *b = d_hash(d->d_name.hash);
    bucket_lock();
    hlist_add_head_rcu(&d->d_hash, b);
    bucket_unlock();
}

void d_rehash(dentry *d)
{
    dentry_lock(d);
    __d_rehash(d);
    dentry_unlock(d);
}

// Unlinks a hashed dentry from its bucket, or a root obtained for an inode from its super
// block's list of anonymous roots; lockless readers standing on it walk on.
void ___d_drop(dentry *d)
{
    bucket_lock();
    hlist_del_init_rcu(&d->d_hash);
    bucket_unlock();
}

// Moving the sequence on makes lockless users that sampled it earlier fail their recheck. Does
// nothing on an unhashed dentry, so repeated calls are harmless; the caller holds the dentry's
// lock.
void __d_drop(dentry *d)
{
    if (!d_unhashed(d)) {
        ___d_drop(d);
        write_seqcount_invalidate(&d->d_seq);
    }
}

void d_drop(dentry *d)
{
    dentry_lock(d);
    __d_drop(d);
    dentry_unlock(d);
}

// ---- The directory-change sequence and the in-lookup table -------------------------------------

// A directory's sequence is odd while one of its in-lookup dentries becomes a hashed one, so that
// a parallel lookup that missed in the hash cannot also miss it in the in-lookup table.
unsigned int start_dir_add(inode *dir)
{
    for (;;) {
        // Say the sequence is 6: it becomes 7 and 6 is returned, and end_dir_add later stores 8.
        // If it is odd, another add is in progress and this one waits its turn. The returned value
        // has to be handed to end_dir_add.
        unsigned int n = READ_ONCE(dir->i_dir_seq);
        if (!(n & 1) && try_cmpxchg(&dir->i_dir_seq, &n, n + 1))
            return n;
        cpu_relax();
    }
}

void end_dir_add(inode *dir, unsigned int n, wait_queue_head *d_wait)
{
    // Orders the insertion into the hash before the even value, matching the read barrier in
    // d_alloc_parallel: a lookup that samples the new value also sees the dentry in the hash.
    smp_wmb();
    WRITE_ONCE(dir->i_dir_seq, n + 2);
    if (d_wait && wq_has_sleeper(d_wait))
        wake_up_all(d_wait);
}

// Called with the dentry's lock held. Hands back the wait queue rather than waking it, so the
// caller can first bring the dentry to its final state. The queue pointer is read out before d_lru
// and d_alias are set up for their ordinary use.
wait_queue_head *__d_lookup_unhash(dentry *d)
{
    bucket_lock();
    d->d_flags &= ~DF_IN_LOOKUP;
    if (!hlist_unhashed(&d->d_in_lookup_hash))
        __hlist_del(&d->d_in_lookup_hash);
    wait_queue_head *d_wait = d->d_wait;
    bucket_unlock();
    INIT_LIST_HEAD(&d->d_lru);
    INIT_HLIST_NODE(&d->d_alias);
    return d_wait;
}

// Ends a lookup without hashing the dentry. Sleepers in d_alloc_parallel wake, find it unhashed
// unless it was hashed some other way, and try again. The wake-up happens under the lock they must
// retake, so they go on only when this is finished.
void __d_lookup_unhash_wake(dentry *d)
{
    dentry_lock(d);
    wait_queue_head *d_wait = __d_lookup_unhash(d);
    if (d_wait)
        wake_up_all(d_wait);
    dentry_unlock(d);
}

// With the dentry's lock held: sleeps while it is in lookup.  The owner's queue lives as long
// as the in-lookup state; the waker takes the entry off it.
static void d_wait_lookup(dentry *d)
{
    if (!d_in_lookup(d))
        return;
    wait_queue_head *wq = d->d_wait;
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    do {
        // Queued before the lock is dropped. The owner needs that lock to end the lookup, so its
        // wake-up cannot fall between the test of the state and the sleep.
        prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
        dentry_unlock(d);
        schedule();
        dentry_lock(d);
    } while (d_in_lookup(d));
    finish_wait(wq, &wait);
}

// Returns a referenced dentry: either one found hashed, or a new one still in lookup that the
// caller now owns. The owner must end the lookup, through __d_add or __d_lookup_unhash_wake, and
// keep wq alive until then, because others sleep on it. Out of memory comes back as an error
// pointer.
dentry *d_alloc_parallel(dentry *parent, const hashed_name *name, wait_queue_head *wq)
{
    u32 hash = name->hash;
    hlist_head *b = in_lookup_hash(parent, hash);
    // Allocated before the search because the allocation may sleep, which the loop below cannot do
    // under RCU or with the bucket locked. When another dentry turns out to serve, this one is
    // simply put.
    dentry *fresh = __d_alloc(parent->d_sb, name);
    if (unlikely(!fresh))
        return ERR_PTR<dentry>(-ENOMEM);
    fresh->d_flags |= DF_IN_LOOKUP;
    dentry_lock(parent);
    d_link_child(parent, fresh);
    if (parent->d_flags & DF_DISCONNECTED)
        fresh->d_flags |= DF_DISCONNECTED;
    dentry_unlock(parent);

    for (;;) {
        rcu_read_lock();
        inode *dir = parent->d_inode;
        // Sampled before the hash is searched and compared again under the bucket's lock. If it
        // went from 6 to 8 in between, a dentry may have been hashed after our search and have
        // left the in-lookup table before our look there, so both searches are repeated.
        unsigned int dir_seq = READ_ONCE(dir->i_dir_seq);
        smp_rmb();
        unsigned int r_seq = read_seqbegin(&rename_seqlock);
        unsigned int d_seq;
        dentry *d = __d_lookup_rcu(parent, name, &d_seq);
        if (d) {
            // The search gave no reference, so the dentry may be dying, in which case the search
            // is repeated. Once the reference is held, the sequence tells whether the dentry is
            // still the one matched. dput waits until RCU is left, as it may kill the dentry and
            // sleep.
            if (!lockref_get_not_dead(&d->d_lockref)) {
                rcu_read_unlock();
                continue;
            }
            if (read_seqcount_retry(&d->d_seq, d_seq)) {
                rcu_read_unlock();
                dput(d);
                continue;
            }
            rcu_read_unlock();
            dput(fresh);
            return d;
        }
        if (read_seqretry(&rename_seqlock, r_seq) || (dir_seq & 1)) {
            rcu_read_unlock();
            continue;
        }

        bucket_lock();
        if (unlikely(READ_ONCE(dir->i_dir_seq) != dir_seq)) {
            bucket_unlock();
            rcu_read_unlock();
            continue;
        }
        dentry *other = nullptr;
        for (dentry *e : hlist_entries(b, &dentry::d_in_lookup_hash)) {
            if (e->d_name.hash == hash && e->d_parent == parent && d_same_name(e, parent, name)) {
                other = e;
                break;
            }
        }
        if (!other) {
            // Ours: the others that come now find it here.
            rcu_read_unlock();
            // Set before the dentry enters the table, since whoever finds it there will sleep on
            // this queue.
            fresh->d_wait = wq;
            hlist_add_head(&fresh->d_in_lookup_hash, b);
            bucket_unlock();
            return fresh;
        }
        bucket_unlock();
        // With the bucket unlocked only RCU keeps the other dentry in memory, so the reference
        // must be taken before leaving RCU. It fails for a dentry being killed, and the search
        // starts over.
        if (!lockref_get_not_dead(&other->d_lockref)) {
            rcu_read_unlock();
            continue;
        }
        rcu_read_unlock();
        dentry_lock(other);
        d_wait_lookup(other);
        // The owner's result counts only when it is hashed under the name asked for.
        bool same = other->d_name.hash == hash && other->d_parent == parent && !d_unhashed(other) &&
                    d_same_name(other, parent, name);
        dentry_unlock(other);
        if (same) {
            dput(fresh);
            return other;
        }
        // The owner's lookup ended without a dentry we can use, for instance because it was
        // dropped. In the next round this task may become the owner itself, with the same fresh
        // dentry.
        dput(other);
    }
}

// ---- Instantiation ----------------------------------------------------------------------------

unsigned int d_flags_for_inode(inode *inode)
{
    if (!inode)
        return DTYPE_NEGATIVE << DF_TYPE_SHIFT;
    unsigned int type;
    // IOPF_LOOKUP and IOPF_NOFOLLOW remember on the inode that the operation table was checked, so
    // later calls skip i_op. A directory without a lookup operation gets no such bit and is
    // checked each time.
    if (S_ISDIR(inode->i_mode)) {
        type = DTYPE_DIRECTORY;
        if (unlikely(!(inode->i_opflags & IOPF_LOOKUP))) {
            if (!inode->i_op->lookup)
                type = DTYPE_AUTODIR;
            else
                inode->i_opflags |= IOPF_LOOKUP;
        }
    } else if (unlikely(!(inode->i_opflags & IOPF_NOFOLLOW)) && inode->i_op->get_link) {
        type = DTYPE_SYMLINK;
    } else {
        inode->i_opflags |= IOPF_NOFOLLOW;
        type = S_ISREG(inode->i_mode) ? DTYPE_REGULAR : DTYPE_SPECIAL;
    }
    unsigned int flags = type << DF_TYPE_SHIFT;
    if (unlikely(inode->i_flags & INF_AUTOMOUNT))
        flags |= DF_AUTOMOUNT;
    return flags;
}

// Watched means that the parent's mask holds both FSN_EVENT_ON_CHILD and at least one event that
// concerns children; either alone clears the flag. A parent without an inode counts as unwatched.
void fsnotify_update_flags(dentry *d)
{
    const inode *p_inode = READ_ONCE(d->d_parent->d_inode);
    u32 mask = p_inode ? READ_ONCE(p_inode->i_fsnotify_mask) : 0;
    if ((mask & FSN_EVENT_ON_CHILD) && (mask & FSN_EVENTS_ON_CHILD))
        d->d_flags |= DF_PARENT_WATCHED;
    else
        d->d_flags &= ~DF_PARENT_WATCHED;
}

// Needs the inode's lock for its alias list and the dentry's lock for the rest. A dentry turning
// positive on the LRU leaves the negative count; on a shrink list it had already left it.
void __d_set_inode(dentry *d, inode *inode, unsigned int add_flags)
{
    if ((d->d_flags & (DF_LRU | DF_SHRINK_LIST)) == DF_LRU)
        count_add(&nr_dentry_negative, -1);
    hlist_add_head(&d->d_alias, &inode->i_dentry);
    // Inode and type flags change within one odd period, so a reader that checks the sequence
    // cannot pair the new inode with the old type.
    raw_write_seqcount_begin(&d->d_seq);
    d->d_inode = inode;
    d->d_flags = (d->d_flags & ~DF_TYPE) | add_flags;
    raw_write_seqcount_end(&d->d_seq);
    fsnotify_update_flags(d);
}

static void __d_instantiate(dentry *d, inode *inode)
{
    WARN_ON(d_in_lookup(d));
    __d_set_inode(d, inode, d_flags_for_inode(inode));
}

// The inode's lock comes before the dentry's, the order lock_for_kill also keeps. The caller's
// reference on the inode passes to the dentry, and dentry_unlink_inode gives it up. A null inode
// leaves the dentry negative; hashing is left to the caller.
void d_instantiate(dentry *entry, inode *inode)
{
    BUG_ON(entry->d_inode);
    if (!inode)
        return;
    spin_lock(&inode->inode_spinlock);
    dentry_lock(entry);
    __d_instantiate(entry, inode);
    dentry_unlock(entry);
    spin_unlock(&inode->inode_spinlock);
}

// The alias is attached before IST_NEW is cleared, so tasks waiting on that bit wake to an inode
// that already has its dentry. Both steps happen under one hold of the inode's lock.
void d_instantiate_new(dentry *entry, inode *inode)
{
    BUG_ON(entry->d_inode);
    BUG_ON(!inode);
    spin_lock(&inode->inode_spinlock);
    dentry_lock(entry);
    __d_instantiate(entry, inode);
    dentry_unlock(entry);
    WARN_ON(!(inode->i_state & IST_NEW));
    inode->i_state &= ~(IST_NEW | IST_CREATING);
    inode_wake_up_bit(inode, IST_NEW_BIT);
    spin_unlock(&inode->inode_spinlock);
}

// Uses up the caller's inode reference either way: the root holds it on success, and iput drops it
// when no dentry could be allocated. A null inode gives null, so the result of an inode allocation
// can be passed straight in.
dentry *d_make_root(inode *root_inode)
{
    if (!root_inode)
        return nullptr;
    dentry *res = d_alloc_anon(root_inode->i_sb);
    if (res)
        d_instantiate(res, root_inode);
    else
        iput(root_inode);
    return res;
}

// A non-null inode comes in locked and is unlocked here. For a dentry in lookup the order matters:
// the directory's sequence turns odd, the dentry leaves the in-lookup table, is hashed, and only
// then does the sequence turn even and the sleepers wake. The dentry's lock spans it all, so they
// find it complete.
void __d_add(dentry *d, inode *inode, const dentry_ops *ops)
{
    wait_queue_head *d_wait = nullptr;
    struct inode *dir = nullptr;
    unsigned int n = 0;
    dentry_lock(d);
    if (unlikely(d_in_lookup(d))) {
        dir = d->d_parent->d_inode;
        n = start_dir_add(dir);
        d_wait = __d_lookup_unhash(d);
    }
    if (unlikely(ops)) {
        WARN_ON_ONCE(d->d_op);
        WARN_ON_ONCE(d->d_flags & DF_OP_FLAGS);
        d->d_op = ops;
        d->d_flags |= d_op_flags(ops);
    }
    if (inode)
        __d_set_inode(d, inode, d_flags_for_inode(inode));
    __d_rehash(d);
    if (dir)
        end_dir_add(dir, n, d_wait);
    dentry_unlock(d);
    if (inode)
        spin_unlock(&inode->inode_spinlock);
}

void d_add(dentry *entry, inode *inode)
{
    if (inode)
        spin_lock(&inode->inode_spinlock);
    __d_add(entry, inode, nullptr);
}

// The extra count pins the dentry in the cache beyond the caller's own reference, until
// d_make_discardable or the unmount walk clears DF_PERSISTENT and drops it. A dentry that already
// has an inode, or a null inode, gives a warning and changes nothing.
dentry *d_make_persistent(dentry *d, inode *inode)
{
    bool bad = WARN_ON(d->d_inode);
    bad |= WARN_ON(!inode);
    if (bad)
        return d;
    spin_lock(&inode->inode_spinlock);
    dentry_lock(d);
    __d_instantiate(d, inode);
    d->d_flags |= DF_PERSISTENT;
    d->d_lockref.count++;
    if (d_unhashed(d))
        __d_rehash(d);
    dentry_unlock(d);
    spin_unlock(&inode->inode_spinlock);
    return d;
}

// ---- Other ------------------------------------------------------------------------------------

int d_set_mounted(dentry *d)
{
    int ret = -ENOENT;
    write_seqlock(&rename_seqlock);
    // An unhashed ancestor may be under d_invalidate, which unhashes first and then looks for
    // mounts below; a mount added now could be missed, so this answers -ENOENT. A dentry that
    // already carries the flag gives -EBUSY. The write lock holds the chain of parents still.
    for (dentry *p = d->d_parent; !IS_ROOT(p); p = p->d_parent) {
        dentry_lock(p);
        bool gone = d_unhashed(p);
        dentry_unlock(p);
        if (gone)
            goto out;
    }
    dentry_lock(d);
    if (!d_unlinked(d)) {
        ret = -EBUSY;
        if (!d_mountpoint(d)) {
            d->d_flags |= DF_MOUNTED;
            ret = 0;
        }
    }
    dentry_unlock(d);
out:
    write_sequnlock(&rename_seqlock);
    return ret;
}

u64 d_parent_ino(dentry *d)
{
    rcu_read_lock();
    // Does not wait for a writer: if one is active or comes by, the recheck fails and the dentry's
    // lock is used instead, which keeps the parent in place. RCU keeps the old parent readable in
    // the meantime.
    unsigned int seq = raw_seqcount_begin(&d->d_seq);
    const inode *iparent = READ_ONCE(READ_ONCE(d->d_parent)->d_inode);
    if (likely(iparent)) {
        u64 ret = iparent->i_ino;
        if (!read_seqcount_retry(&d->d_seq, seq)) {
            rcu_read_unlock();
            return ret;
        }
    }
    rcu_read_unlock();
    dentry_lock(d);
    u64 ret = d->d_parent->d_inode->i_ino;
    dentry_unlock(d);
    return ret;
}

// Marks the inode and its present aliases. With DF_NO_CACHE, retain_dentry refuses the dentry, so
// it is killed at its last reference instead of joining the LRU. The inode's lock keeps the alias
// list steady.
void d_mark_dontcache(inode *inode)
{
    spin_lock(&inode->inode_spinlock);
    for (dentry *d : hlist_entries(&inode->i_dentry, &dentry::d_alias)) {
        dentry_lock(d);
        d->d_flags |= DF_NO_CACHE;
        dentry_unlock(d);
    }
    inode->i_state |= IST_DONTCACHE;
    spin_unlock(&inode->inode_spinlock);
}

// ---- The LRU and shrink lists -----------------------------------------------------------------

// A dentry's LRU link is in use (idle) on the LRU (DF_LRU) or a shrink list (and DF_SHRINK_LIST);
// the negative count covers the negative ones on the LRU only.
static void d_lru_add(dentry *d)
{
    // Called with the dentry's lock held. The LRU takes no reference, and taking one later does
    // not remove the dentry from it, so an entry on the list may be in use again.
    WARN_ON_ONCE(d->d_flags & DF_LRU);
    d->d_flags |= DF_LRU;
    count_add(&nr_dentry_unused, 1);
    if (d_is_negative(d))
        count_add(&nr_dentry_negative, 1);
    WARN_ON_ONCE(!list_lru_add_obj(&d->d_sb->s_dentry_lru, &d->d_lru));
}

static void d_lru_del(dentry *d)
{
    WARN_ON_ONCE(!(d->d_flags & DF_LRU));
    d->d_flags &= ~DF_LRU;
    count_add(&nr_dentry_unused, -1);
    if (d_is_negative(d))
        count_add(&nr_dentry_negative, -1);
    WARN_ON_ONCE(!list_lru_del_obj(&d->d_sb->s_dentry_lru, &d->d_lru));
}

// Leaves the negative count alone, because a dentry leaves that count when it goes from the LRU to
// a shrink list.
static void d_shrink_del(dentry *d)
{
    WARN_ON_ONCE(!(d->d_flags & DF_SHRINK_LIST));
    list_del_init(&d->d_lru);
    d->d_flags &= ~(DF_SHRINK_LIST | DF_LRU);
    count_add(&nr_dentry_unused, -1);
}

// The dentry must be off the LRU already. nr_dentry_unused covers both kinds of list, so for a
// dentry coming from the LRU the -1 in d_lru_del and the +1 here cancel out.
static void d_shrink_add(dentry *d, list_head *list)
{
    WARN_ON_ONCE(d->d_flags & DF_SHRINK_LIST);
    list_add(&d->d_lru, list);
    d->d_flags |= DF_SHRINK_LIST | DF_LRU;
    count_add(&nr_dentry_unused, 1);
}

// From an LRU walk, with the list's lock held.
static void d_lru_isolate(list_lru_one *lru, dentry *d)
{
    d->d_flags &= ~DF_LRU;
    count_add(&nr_dentry_unused, -1);
    if (d_is_negative(d))
        count_add(&nr_dentry_negative, -1);
    list_lru_isolate(lru, &d->d_lru);
}

// DF_LRU stays set and the idle count stays as it is, since the dentry merely changes lists. Only
// the negative count, which excludes shrink lists, may drop.
static void d_lru_shrink_move(list_lru_one *lru, dentry *d, list_head *list)
{
    d->d_flags |= DF_SHRINK_LIST;
    if (d_is_negative(d))
        count_add(&nr_dentry_negative, -1);
    list_lru_isolate_move(lru, &d->d_lru, list);
}

// With the dentry's lock held: onto the caller's shrink list, off the LRU first.
static void to_shrink_list(dentry *d, list_head *list)
{
    // A dentry on a shrink list has its link owned by that list's holder, so it must not be moved,
    // even to be freed sooner.
    if (d->d_flags & DF_SHRINK_LIST)
        return;
    if (d->d_flags & DF_LRU)
        d_lru_del(d);
    d_shrink_add(d, list);
}

// ---- Keep or kill -----------------------------------------------------------------------------

// Whether a dentry whose count reached 0 stays cached.  Without the lock only the common case is
// decided (a dentry already on the LRU and referenced); anything that needs a change answers
// kill, and the caller asks again with the lock held.
static bool retain_dentry(dentry *d, bool locked)
{
    unsigned int flags = READ_ONCE(d->d_flags);
    if (unlikely(d_unhashed(d)) || unlikely(flags & DF_DISCONNECTED))
        return false;
    if (unlikely(flags & DF_OP_DELETE)) {
        if (!locked || d->d_op->delete_dentry(d))
            return false;
    }
    if (unlikely(flags & DF_NO_CACHE))
        return false;
    // The first drop to 0 puts the dentry on the LRU without DF_REFERENCED; a later one sets the
    // flag. A dentry used once is thus taken on the shrinker's first visit, a reused one on the
    // second.
    if (unlikely(!(flags & DF_LRU))) {
        if (!locked)
            return false;
        d_lru_add(d);
    } else if (unlikely(!(flags & DF_REFERENCED))) {
        if (!locked)
            return false;
        d->d_flags |= DF_REFERENCED;
    }
    return true;
}

// With the dentry's lock held: whether it can be killed (its count is 0), taking its inode's
// lock too when it has one.  The inode lock ranks above the dentry's; on this processor taking
// it here never waits.
static bool lock_for_kill(dentry *d)
{
    // A killed dentry has a negative count, so this also refuses a second kill.
    if (unlikely(d->d_lockref.count))
        return false;
    inode *inode = d->d_inode;
    if (!inode || likely(spin_trylock(&inode->inode_spinlock)))
        return true;
    // The dentry's lock is let go so that both can be taken in rank order. Meanwhile the inode may
    // change or go away, so the loop ends holding the lock of the current inode, or none if the
    // dentry became negative. The caller's RCU keeps the dentry readable, and the count is tested
    // again since someone may have taken a reference.
    do {
        dentry_unlock(d);
        spin_lock(&inode->inode_spinlock);
        dentry_lock(d);
        if (likely(inode == d->d_inode))
            break;
        spin_unlock(&inode->inode_spinlock);
        inode = d->d_inode;
    } while (inode);
    if (likely(!d->d_lockref.count))
        return true;
    if (inode)
        spin_unlock(&inode->inode_spinlock);
    return false;
}

// With both locks held (released here): makes the dentry negative.
static void dentry_unlink_inode(dentry *d)
{
    inode *inode = d->d_inode;
    raw_write_seqcount_begin(&d->d_seq);
    d->d_flags &= ~DF_TYPE;
    WRITE_ONCE(d->d_inode, nullptr);
    // A dentry that turns negative while on the LRU joins the negative count; on a shrink list it
    // does not.
    if ((d->d_flags & (DF_LRU | DF_SHRINK_LIST)) == DF_LRU)
        count_add(&nr_dentry_negative, 1);
    hlist_del_init(&d->d_alias);
    raw_write_seqcount_end(&d->d_seq);
    dentry_unlock(d);
    spin_unlock(&inode->inode_spinlock);
    // Both locks are off by now because iput may sleep. The reference the dentry held still keeps
    // the inode valid; release_inode, where there is one, takes over the duty to drop it.
    if (!inode->__i_nlink)
        fsnotify_inoderemove(inode);
    if (d->d_op && d->d_op->release_inode)
        d->d_op->release_inode(d, inode);
    else
        iput(inode);
}

// A killed dentry leaves its parent's children; its next pointer stays for walkers resuming from
// it, moved past any cursors so that they never land on one.
static void dentry_unlist(dentry *d)
{
    if (hlist_unhashed(&d->d_sib))
        return;
    __hlist_del(&d->d_sib);
    hlist_node *next = d->d_sib.next;
    while (next && (container_of(next, dentry, d_sib)->d_flags & DF_CURSOR))
        next = next->next;
    d->d_sib.next = next;
}

// With the dentry's lock and its inode's held, count 0: kills it.  Returns the parent, locked,
// when this dropped the parent's count to 0; else NULL.
static dentry *__dentry_kill(dentry *d)
{
    // From here the count is negative, so attempts to take a live reference fail. The dentry stays
    // among its parent's children until on_release has run, which lets a tree walk see that a kill
    // is still going on and wait for it.
    lockref_mark_dead(&d->d_lockref);
    if (d->d_flags & DF_OP_PRUNE)
        d->d_op->prune(d);
    // On a shrink list the link belongs to the list's holder and is left alone; only an LRU link
    // is removed here.
    if ((d->d_flags & (DF_LRU | DF_SHRINK_LIST)) == DF_LRU)
        d_lru_del(d);
    __d_drop(d);
    if (d->d_inode)
        dentry_unlink_inode(d);
    else
        dentry_unlock(d);
    count_add(&nr_dentry, -1);
    if (d->d_op && d->d_op->on_release)
        d->d_op->on_release(d);

    dentry *parent = nullptr;
    if (!IS_ROOT(d)) {
        // The dentry's lock was dropped above, so the two can be taken parent first, the same
        // order d_walk uses on its way down.
        parent = d->d_parent;
        dentry_lock(parent);
    }
    dentry_lock(d);
    d->d_flags |= DF_KILLED;
    for (kill_waiter *w = d->d_waiters, *next; w; w = next) {
        next = w->next;
        complete(&w->done);
    }
    d->d_waiters = nullptr;
    dentry_unlist(d);
    // Decided under the lock so that exactly one side frees the dentry: this function, or the
    // holder of the shrink list, who later finds DF_KILLED set.
    bool can_free = !(d->d_flags & DF_SHRINK_LIST);
    dentry_unlock(d);
    if (can_free)
        dentry_free(d);
    // Drops the reference taken when the dentry was attached to its parent. At 0 the parent is
    // returned still locked, so the caller can decide its fate before anyone else gets in.
    if (parent && --parent->d_lockref.count) {
        dentry_unlock(parent);
        return nullptr;
    }
    return parent;
}

// Inside RCU: drops a reference.  True when done; false with the dentry locked, its count 0 and
// retain_dentry refusing it.
static bool fast_dput(dentry *d)
{
    // A negative result means the count could not be dropped without the lock, so it is dropped
    // under it. After a lockless drop to 0, another task may take a reference or kill the dentry
    // before we lock it; a count other than 0 then means there is nothing left to do here.
    int ret = lockref_put_return(&d->d_lockref);
    if (unlikely(ret < 0)) {
        dentry_lock(d);
        if (WARN_ON_ONCE(d->d_lockref.count <= 0)) {
            dentry_unlock(d);
            return true;
        }
        if (--d->d_lockref.count) {
            dentry_unlock(d);
            return true;
        }
    } else {
        if (ret || retain_dentry(d, false))
            return true;
        dentry_lock(d);
        if (d->d_lockref.count) {
            dentry_unlock(d);
            return true;
        }
    }
    if (retain_dentry(d, true)) {
        dentry_unlock(d);
        return true;
    }
    return false;
}

// With the dentry's lock and RCU held: kills it and then each parent that its kill left unused
// and that is not to be kept.
static void finish_dput(dentry *d)
{
    while (lock_for_kill(d)) {
        // RCU is left for the kill, which may sleep, and entered again before the next
        // lock_for_kill, which may let go of the parent's lock. Climbing in a loop instead of
        // recursing keeps stack use flat however deep the tree is.
        rcu_read_unlock();
        d = __dentry_kill(d);
        if (!d)
            return;
        if (retain_dentry(d, true)) {
            dentry_unlock(d);
            return;
        }
        rcu_read_lock();
    }
    rcu_read_unlock();
    dentry_unlock(d);
}

dentry *dget(dentry *d)
{
    if (d)
        lockref_get(&d->d_lockref);
    return d;
}

dentry *dget_parent(dentry *d)
{
    rcu_read_lock();
    unsigned int seq = raw_seqcount_begin(&d->d_seq);
    dentry *ret = READ_ONCE(d->d_parent);
    // The count is raised first and the parent checked second: if the sequence moved, the
    // reference may be on a former parent and is given back. Either failure leads to the locked
    // loop below.
    if (lockref_get_not_zero(&ret->d_lockref)) {
        if (likely(!read_seqcount_retry(&d->d_seq, seq))) {
            rcu_read_unlock();
            return ret;
        }
        rcu_read_unlock();
        dput(ret);
    } else {
        rcu_read_unlock();
    }
    for (;;) {
        rcu_read_lock();
        ret = READ_ONCE(d->d_parent);
        dentry_lock(ret);
        // While d still points to it, the parent holds the reference that its child took, so its
        // count cannot be 0 here. RCU covers the time between reading the pointer and getting the
        // lock.
        if (likely(ret == d->d_parent)) {
            rcu_read_unlock();
            BUG_ON(!ret->d_lockref.count);
            ret->d_lockref.count++;
            dentry_unlock(ret);
            return ret;
        }
        dentry_unlock(ret);
        rcu_read_unlock();
    }
}

// Accepts null. Dropping the last reference may kill the dentry and a chain of its ancestors,
// running iput and the file system's operations, so callers must be where sleeping is allowed.
void dput(dentry *d)
{
    if (!d)
        return;
    if (likely(dput_not_last(d)))
        return;
    rcu_read_lock();
    if (likely(fast_dput(d))) {
        rcu_read_unlock();
        return;
    }
    finish_dput(d);
}

// Like dput, but leaves the kill to a later shrink_dentry_list, for callers that cannot have it
// happen here. When fast_dput answers false the dentry is locked with count 0, so its lock takes
// over from RCU. Unlike dput, it does not accept null.
void dput_to_list(dentry *d, list_head *list)
{
    rcu_read_lock();
    if (likely(fast_dput(d))) {
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    to_shrink_list(d, list);
    dentry_unlock(d);
}

// Both branches release both locks. With other users the dentry keeps its inode and is only
// unhashed, so new lookups miss it and the last dput kills it. Otherwise it stays as a negative
// dentry, hashed unless sysctl_dentry_negative is set. The caller keeps its reference either way.
void d_delete(dentry *d)
{
    inode *inode = d->d_inode;
    spin_lock(&inode->inode_spinlock);
    dentry_lock(d);
    if (d->d_lockref.count == 1) {
        // Only the caller uses it: it becomes negative in place.
        if (READ_ONCE(sysctl_dentry_negative))
            __d_drop(d);
        d->d_flags &= ~DF_NO_MOUNT;
        dentry_unlink_inode(d);
    } else {
        __d_drop(d);
        dentry_unlock(d);
        spin_unlock(&inode->inode_spinlock);
    }
}

// Undoes d_make_persistent: the flag goes first, then the reference that stood behind it. The
// dentry may be killed by the dput unless the caller holds another reference.
void d_make_discardable(dentry *d)
{
    dentry_lock(d);
    WARN_ON(!(d->d_flags & DF_PERSISTENT));
    d->d_flags &= ~DF_PERSISTENT;
    dentry_unlock(d);
    dput(d);
}

// ---- Shrinking --------------------------------------------------------------------------------

// With the dentry and its inode locked and RCU held: kills it and each parent left unused.
static void shrink_kill(dentry *victim)
{
    // Unlike finish_dput, this does not ask retain_dentry, so a parent left with count 0 is killed
    // even where dput would have kept it cached.
    do {
        rcu_read_unlock();
        victim = __dentry_kill(victim);
        rcu_read_lock();
    } while (victim && lock_for_kill(victim));
    rcu_read_unlock();
    if (victim)
        dentry_unlock(victim);
}

void shrink_dentry_list(list_head *list)
{
    while (!list_empty(list)) {
        dentry *d = list_last_entry(list, &dentry::d_lru);
        dentry_lock(d);
        rcu_read_lock();
        if (!lock_for_kill(d)) {
            // In use again, or killed by another while on our list: then ours to free.
            rcu_read_unlock();
            d_shrink_del(d);
            bool can_free = d->d_flags & DF_KILLED;
            dentry_unlock(d);
            if (can_free)
                dentry_free(d);
            continue;
        }
        // Taken off the list before the kill, so that __dentry_kill sees no DF_SHRINK_LIST and
        // frees the dentry itself.
        d_shrink_del(d);
        shrink_kill(d);
    }
}

// The shrinker's LRU walk: a dentry in use only leaves the LRU, a referenced one gets a second
// pass, the others go to the caller's shrink list.
static lru_status dentry_lru_isolate(list_head *item, list_lru_one *lru, void *arg)
{
    auto *freeable = static_cast<list_head *>(arg);
    dentry *d = container_of(item, dentry, d_lru);
    // The LRU's lock is held here, while d_lru_add and d_lru_del take it with the dentry's lock
    // already held. Waiting in this reversed order could deadlock, so a contended dentry is
    // skipped.
    if (!spin_trylock(&d->d_lockref.lock))
        return LRU_SKIP;
    if (d->d_lockref.count) {
        // No loss to the cache: when the count falls to 0 again, retain_dentry puts the dentry
        // back on the LRU.
        d_lru_isolate(lru, d);
        dentry_unlock(d);
        return LRU_REMOVED;
    }
    if (d->d_flags & DF_REFERENCED) {
        d->d_flags &= ~DF_REFERENCED;
        dentry_unlock(d);
        return LRU_ROTATE;
    }
    d_lru_shrink_move(lru, d, freeable);
    dentry_unlock(d);
    return LRU_REMOVED;
}

// The result counts entries that left the LRU, including those dropped because they were in use,
// not dentries actually freed. The killing waits until the walk is over, when the LRU's lock is no
// longer held.
long prune_dcache_sb(super_block *sb, shrink_control *sc)
{
    LIST_HEAD(dispose);
    long freed = long(list_lru_shrink_walk(&sb->s_dentry_lru, sc, dentry_lru_isolate, &dispose));
    shrink_dentry_list(&dispose);
    return freed;
}

static lru_status dentry_lru_isolate_shrink(list_head *item, list_lru_one *lru, void *arg)
{
    dentry *d = container_of(item, dentry, d_lru);
    if (!spin_trylock(&d->d_lockref.lock))
        return LRU_SKIP;
    // Takes the dentry whether referenced or even in use. shrink_dentry_list sorts this out later:
    // one with a nonzero count just leaves the list.
    d_lru_shrink_move(lru, d, static_cast<list_head *>(arg));
    dentry_unlock(d);
    return LRU_REMOVED;
}

constexpr unsigned long SHRINK_SB_BATCH = 1024;

void shrink_dcache_sb(super_block *sb)
{
    // Works in rounds of at most 1024 entries, so the private list stays short, with the budget
    // set anew for each walk. It ends once the LRU is empty.
    do {
        LIST_HEAD(dispose);
        unsigned long nr = SHRINK_SB_BATCH;
        list_lru_walk_node(&sb->s_dentry_lru, 0, dentry_lru_isolate_shrink, &dispose, &nr);
        shrink_dentry_list(&dispose);
    } while (list_lru_count_node(&sb->s_dentry_lru, 0) > 0);
}

void d_dispose_if_unused(dentry *d, list_head *dispose)
{
    dentry_lock(d);
    if (!d->d_lockref.count)
        to_shrink_list(d, dispose);
    dentry_unlock(d);
}

void d_prune_aliases(inode *inode)
{
    LIST_HEAD(dispose);
    spin_lock(&inode->inode_spinlock);
    // Killing an alias needs the inode's lock, so idle aliases are only collected under it and are
    // killed after it is released. Aliases in use are left alone.
    for (dentry *d : hlist_entries(&inode->i_dentry, &dentry::d_alias))
        d_dispose_if_unused(d, &dispose);
    spin_unlock(&inode->inode_spinlock);
    shrink_dentry_list(&dispose);
}

// ---- The tree walk ----------------------------------------------------------------------------

void d_walk(dentry *parent, void *data, d_walk_ret (*enter)(void *, dentry *))
{
    int seq = 0;
    bool retry = true;
again:
    // With seq 0 the first pass only samples the sequence; the second, with seq 1, holds the lock,
    // so no rename can disturb it.
    read_seqbegin_or_lock(&rename_seqlock, &seq);
    dentry *this_parent = parent;
    dentry_lock(this_parent);
    switch (enter(data, this_parent)) {
    case D_WALK_CONTINUE:
        break;
    case D_WALK_QUIT:
    case D_WALK_SKIP:
        goto out_unlock;
    case D_WALK_NORETRY:
        retry = false;
        break;
    }
    {
        dentry *d = hlist_entry_safe(this_parent->d_children.first, &dentry::d_sib);
        for (;;) {
            // The children of this_parent from d on.
            for (; d; d = hlist_entry_safe(d->d_sib.next, &dentry::d_sib)) {
                if (unlikely(d->d_flags & DF_CURSOR))
                    continue;
                dentry_lock(d);
                switch (enter(data, d)) {
                case D_WALK_CONTINUE:
                    break;
                case D_WALK_QUIT:
                    dentry_unlock(d);
                    goto out_unlock;
                case D_WALK_NORETRY:
                    retry = false;
                    break;
                case D_WALK_SKIP:
                    dentry_unlock(d);
                    continue;
                }
                if (!hlist_empty(&d->d_children)) {
                    // Going down, the child's lock is kept and the parent's released, so the new
                    // this_parent is locked throughout.
                    dentry_unlock(this_parent);
                    this_parent = d;
                    d = hlist_entry_safe(d->d_children.first, &dentry::d_sib);
                    goto next_level;
                }
                dentry_unlock(d);
            }
            // This level is done: ascend, and go on with the first sibling still alive.  Between
            // the child's lock and the parent's only RCU keeps the child, which may be killed
            // meanwhile; a rename would make its parent pointer a wrong way up.
            rcu_read_lock();
            for (;;) {
                if (this_parent == parent) {
                    if (need_seqretry(&rename_seqlock, seq))
                        goto rename_retry;
                    rcu_read_unlock();
                    goto out_unlock;
                }
                dentry *child = this_parent;
                this_parent = child->d_parent;
                dentry_unlock(child);
                dentry_lock(this_parent);
                if (need_seqretry(&rename_seqlock, seq))
                    goto rename_retry;
                d = hlist_entry_safe(child->d_sib.next, &dentry::d_sib);
                // With children A, B and C: if A was killed and then B, A's link still points to
                // B, whose own link leads on to C. Killed siblings are therefore passed over by
                // following their links.
                while (d && (d->d_flags & DF_KILLED))
                    d = hlist_entry_safe(d->d_sib.next, &dentry::d_sib);
                if (d)
                    break;
            }
            rcu_read_unlock();
        next_level:;
        }
    }
out_unlock:
    dentry_unlock(this_parent);
    done_seqretry(&rename_seqlock, seq);
    return;
rename_retry:
    dentry_unlock(this_parent);
    rcu_read_unlock();
    BUG_ON(seq & 1);
    // After D_WALK_NORETRY a disturbed walk just stops, leaving its work incomplete.
    // shrink_dcache_tree can live with that, because it disposes of what was collected and walks
    // again.
    if (!retry)
        return;
    seq = 1;
    goto again;
}

// ---- Shrinking subtrees -----------------------------------------------------------------------

struct select_data {
    dentry *start;
    long found;
    dentry *victim;
    list_head dispose;
};

static d_walk_ret select_collect_common(select_data *data, dentry *d)
{
    if (data->start != d) {
        // Another task has it on its shrink list, so it cannot be collected here; counting it
        // makes shrink_dcache_tree go on to the second pass.
        if (d->d_flags & DF_SHRINK_LIST) {
            data->found++;
        } else if (!d->d_lockref.count) {
            to_shrink_list(d, &data->dispose);
            data->found++;
        } else if (d->d_lockref.count < 0) {
            data->found++;
        }
    }
    // Once there is something to kill, kill it before going on when the processor is wanted.
    if (!list_empty(&data->dispose))
        return need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
    return D_WALK_CONTINUE;
}

static d_walk_ret select_collect(void *arg, dentry *d) { return select_collect_common(static_cast<select_data *>(arg), d); }

static d_walk_ret select_collect_umount(void *arg, dentry *d)
{
    auto *data = static_cast<select_data *>(arg);
    if (data->start != d && (d->d_flags & DF_PERSISTENT)) {
        // Clearing the flag together with dropping the count keeps a repeated walk from dropping
        // it twice. If that brings the count to 0, the common part collects the dentry in the same
        // visit.
        d->d_flags &= ~DF_PERSISTENT;
        d->d_lockref.count--;
    }
    return select_collect_common(data, d);
}

// The second pass: the first idle dentry on another's shrink list, or a dead one, with RCU held
// so that it stays readable after the walk unlocks it.
static d_walk_ret select_collect2(void *arg, dentry *d)
{
    auto *data = static_cast<select_data *>(arg);
    if (data->start != d) {
        if (d->d_flags & DF_SHRINK_LIST) {
            if (!d->d_lockref.count) {
                rcu_read_lock();
                data->victim = d;
                return D_WALK_QUIT;
            }
        } else if (!d->d_lockref.count) {
            to_shrink_list(d, &data->dispose);
        } else if (d->d_lockref.count < 0) {
            rcu_read_lock();
            data->victim = d;
            return D_WALK_QUIT;
        }
    }
    if (!list_empty(&data->dispose))
        return need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
    return D_WALK_CONTINUE;
}

// Repeats until a walk finds nothing left to kill; parent itself is spared. For a directory held
// only by its three idle files, the first walk collects the files, the kill of the third drops the
// directory's count to 0 and takes it too, and the next walk finds 0 and ends.
static void shrink_dcache_tree(dentry *parent, bool for_umount)
{
    for (;;) {
        select_data data = {.start = parent, .found = 0, .victim = nullptr, .dispose = {}};
        INIT_LIST_HEAD(&data.dispose);
        d_walk(parent, &data, for_umount ? select_collect_umount : select_collect);
        if (!list_empty(&data.dispose)) {
            shrink_dentry_list(&data.dispose);
            continue;
        }
        cond_resched();
        if (!data.found)
            break;
        d_walk(parent, &data, select_collect2);
        if (dentry *v = data.victim) {
            dentry_lock(v);
            if (v->d_lockref.count < 0 && !(v->d_flags & DF_KILLED)) {
                // Another task is killing it: wait for the end of that kill.
                kill_waiter wait;
                // Queued under the lock while DF_KILLED is still clear. __dentry_kill sets the
                // flag and completes the waiters under that same lock, so the completion cannot be
                // missed. Dentries collected on the way are killed before sleeping, so they do not
                // sit on our list meanwhile.
                init_completion(&wait.done);
                wait.next = v->d_waiters;
                v->d_waiters = &wait;
                dentry_unlock(v);
                rcu_read_unlock();
                if (!list_empty(&data.dispose))
                    shrink_dentry_list(&data.dispose);
                wait_for_completion(&wait.done);
                continue;
            }
            if (!lock_for_kill(v)) {
                dentry_unlock(v);
                rcu_read_unlock();
            } else {
                // The victim may still be on another task's shrink list; then the kill leaves the
                // memory for that task to free. shrink_kill also leaves the RCU section that
                // select_collect2 entered.
                shrink_kill(v);
            }
        }
        if (!list_empty(&data.dispose))
            shrink_dentry_list(&data.dispose);
    }
}

void shrink_dcache_parent(dentry *parent) { shrink_dcache_tree(parent, false); }

// ---- Invalidation and mounts ------------------------------------------------------------------

static d_walk_ret find_submount(void *arg, dentry *d)
{
    if (unlikely(d_mountpoint(d))) {
        // The reference keeps the dentry alive after the walk unlocks it; d_invalidate drops it
        // once the mounts are detached. The lock is held, so a plain increment is enough.
        d->d_lockref.count++;
        *static_cast<dentry **>(arg) = d;
        return D_WALK_QUIT;
    }
    return D_WALK_CONTINUE;
}

void d_invalidate(dentry *d)
{
    dentry_lock(d);
    if (d_unhashed(d)) {
        dentry_unlock(d);
        return;
    }
    // Unhashed before looking for mounts, so that d_set_mounted refuses new ones further down and
    // the loop below can come to an end. Mounts pin their dentries, which is why the subtree is
    // shrunk a second time if any were found.
    __d_drop(d);
    dentry_unlock(d);
    if (!d->d_inode)
        return;
    shrink_dcache_parent(d);
    bool had_submounts = false;
    for (;;) {
        dentry *victim = nullptr;
        d_walk(d, &victim, find_submount);
        if (!victim)
            break;
        had_submounts = true;
        __detach_mounts(victim);
        dput(victim);
    }
    if (had_submounts)
        shrink_dcache_parent(d);
}

struct check_mount {
    vfsmount *mnt;
    int mounted;
};

static d_walk_ret path_check_mount(void *arg, dentry *d)
{
    auto *info = static_cast<check_mount *>(arg);
    if (unlikely(d_mountpoint(d))) {
        // The flag on the dentry says only that something is mounted there, perhaps under a
        // different parent mount, so the lookup with info->mnt decides. A mount marked
        // MNT_SYNC_UMOUNT does not count.
        mount *mnt = __lookup_mnt(info->mnt, d);
        if (mnt && !(mnt->mnt.mnt_flags & MNT_SYNC_UMOUNT)) {
            info->mounted = 1;
            return D_WALK_QUIT;
        }
    }
    return D_WALK_CONTINUE;
}

int path_has_submounts(const path *parent)
{
    check_mount data = {.mnt = parent->mnt, .mounted = 0};
    // Held across the whole walk so that the mounts looked up along the way stay as they are;
    // dentry locks are taken inside it.
    read_seqlock_excl(&mount_lock);
    d_walk(parent->dentry, &data, path_check_mount);
    read_sequnlock_excl(&mount_lock);
    return data.mounted;
}

// ---- Unmount ----------------------------------------------------------------------------------

static d_walk_ret umount_check(void *root, dentry *d)
{
    // Only leaves are reported: a busy dentry keeps its ancestors busy.
    if (!hlist_empty(&d->d_children))
        return D_WALK_CONTINUE;
    // The root is expected to have exactly one reference left here, the one do_one_tree is about
    // to drop.
    if (d == root && d->d_lockref.count == 1)
        return D_WALK_CONTINUE;
    inode *inode = d->d_inode;
    WARN(1, "BUG: Dentry %p{i=%llx,n=%pd}  still in use (%d) [unmount of %s %s]\n", d,
         inode ? (unsigned long long)inode->i_ino : 0ull, d, d->d_lockref.count, d->d_sb->s_type->name,
         d->d_sb->s_id);
    return D_WALK_CONTINUE;
}

// Uses up one reference on the root. d_drop makes the final dput kill it instead of caching it,
// and for an anonymous root it also takes it off s_roots, which is what lets the loop in
// shrink_dcache_for_umount move on.
static void do_one_tree(dentry *root)
{
    shrink_dcache_tree(root, true);
    d_walk(root, root, umount_check);
    d_drop(root);
    dput(root);
}

void shrink_dcache_for_umount(super_block *sb)
{
    // The caller must hold s_umount for writing. If the read lock can be had, it does not; the
    // lock is released again at once and a warning given, and the teardown goes on.
    bool unlocked = down_read_trylock(&sb->s_umount);
    if (unlocked)
        up_read(&sb->s_umount);
    WARN(unlocked, "s_umount should've been locked");
    dentry *root = sb->s_root;
    sb->s_root = nullptr;
    if (root)
        do_one_tree(root);
    while (!hlist_empty(&sb->s_roots)) {
        dentry *d = dget(container_of(sb->s_roots.first, dentry, d_hash));
        do_one_tree(d);
    }
}

// ---- Start-up ---------------------------------------------------------------------------------

static int set_dhash_entries(char *str)
{
    unsigned int n;
    if (!str || kstrtouint(str, 0, &n))
        return 0;
    dhash_entries = n;
    return 1;
}
__setup("dhash_entries=", set_dhash_entries);

static void dcache_init_early()
{
    unsigned int log2 = 0;
    dentry_hash_table = static_cast<hlist_head *>(alloc_large_system_hash(
        "Dentry cache", sizeof(hlist_head), dhash_entries, 13, HASH_EARLY | HASH_ZERO, &log2, nullptr, 2, 0));
    d_hash_shift = 32 - log2;
}

// Sets up the hash tables only. The slab cache for dentries comes later, in vfs_caches_init, so no
// dentry can be allocated in between.
void vfs_caches_init_early()
{
    memset(in_lookup_table, 0, sizeof(in_lookup_table));
    dcache_init_early();
    inode_init_early();
}

static void dcache_init()
{
    cache_create_args args = {};
    args.align = 8;
    // Declares the inline name as the only part of a dentry that may be copied to or from user
    // space directly.
    args.user_offset = offsetof(dentry, d_iname);
    args.user_size = DNAME_INLINE_LEN;
    // SLABF_PANIC stops the boot if the cache cannot be created, so later code uses dentry_cache
    // without checking it.
    dentry_cache = __kmem_cache_create_args("dentry", sizeof(dentry), &args, SLABF_RECLAIM_ACCOUNT | SLABF_PANIC);
}

void vfs_caches_init()
{
    filename_init();
    dcache_init();
    inode_init();
    files_init();
    files_maxfiles_init();
    fsnotify_init();
    mnt_init();
    bdev_cache_init();
    chrdev_init();
}

} // namespace vorel
