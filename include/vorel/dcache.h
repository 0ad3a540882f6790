// The dentry cache: the binding of a name in a directory to an inode (or the record that the
// name does not exist), found by (parent, name) in one global hash table without locks under
// RCU; references and the keep-or-kill decision at the last one, the super block's LRU of
// unused dentries, shrinking and the unmount check (fs/dcache.cpp); aliases of an inode, the
// splicing of lookup results, moves, exchanges and stable name snapshots (fs/dcache_alias.cpp).
#pragma once

#include <vorel/fs.h>
#include <vorel/kernel.h>
#include <vorel/list.h>
#include <vorel/lockref.h>
#include <vorel/path.h>
#include <vorel/rcupdate.h>
#include <vorel/seqlock.h>
#include <vorel/types.h>

namespace vorel {

struct wait_queue_head;
struct ctl_table;

// ---- Names -------------------------------------------------------------------------------------

// The key of a dentry and of every lookup.  Length and hash also travel together as one 64-bit
// value, the length in the upper half (hashlen_len) and the hash in the lower (hashlen_hash).
struct hashed_name {
    u32 len;
    u32 hash;
    const unsigned char *name;
};

inline constexpr u64 hashlen_create(u32 hash, u32 len) { return u64(len) << 32 | hash; }
inline constexpr u32 hashlen_hash(u64 hashlen) { return u32(hashlen); }
inline constexpr u32 hashlen_len(u64 hashlen) { return u32(hashlen >> 32); }
inline u64 hashed_name_hashlen(const hashed_name *n) { return hashlen_create(READ_ONCE(n->hash), READ_ONCE(n->len)); }
inline void hashed_name_set_hashlen(hashed_name *n, u64 hashlen)
{
    n->len = hashlen_len(hashlen);
    n->hash = hashlen_hash(hashlen);
}

// The hash of a name: salt (the parent dentry's address, or any 32-bit value) mixed with every
// byte, then multiplied by the golden-ratio constant.
constexpr u32 GOLDEN_RATIO_32 = 0x61c88647;
u32 full_name_hash(const void *salt, const char *name, unsigned int len);
// The hash of a NUL-terminated text with its length, as hashlen_create gives them.
u64 hashlen_string(const void *salt, const char *name);

// Names of DNAME_INLINE_LEN bytes or more live in a shared, counted record of their own.
constexpr unsigned int DNAME_INLINE_LEN = 44;

struct external_dname {
    atomic_t count;
    rcu_head head;
    unsigned char name[];
};
static_assert(sizeof(external_dname) == 12, "count, grace-period record, then the bytes");

// ---- The dentry ----------------------------------------------------------------------------------

// Flags (d_flags), changed under the dentry's lock.
constexpr unsigned int DF_OP_HASH = 0x1;
constexpr unsigned int DF_OP_COMPARE = 0x2;
constexpr unsigned int DF_OP_REVALIDATE = 0x4;
constexpr unsigned int DF_OP_DELETE = 0x8;
constexpr unsigned int DF_OP_PRUNE = 0x10;
constexpr unsigned int DF_DISCONNECTED = 0x20;
constexpr unsigned int DF_REFERENCED = 0x40;
constexpr unsigned int DF_NO_CACHE = 0x80;
constexpr unsigned int DF_NO_MOUNT = 0x100;
constexpr unsigned int DF_SHRINK_LIST = 0x400;
constexpr unsigned int DF_OP_REVALIDATE_JUMPED = 0x800;
constexpr unsigned int DF_FS_RENAMED = 0x1000;
constexpr unsigned int DF_PARENT_WATCHED = 0x2000;
constexpr unsigned int DF_KILLED = 0x4000;
constexpr unsigned int DF_MOUNTED = 0x8000;
constexpr unsigned int DF_AUTOMOUNT = 0x10000;
constexpr unsigned int DF_MANAGE_TRANSIT = 0x20000;
constexpr unsigned int DF_LRU = 0x40000;
constexpr unsigned int DF_TYPE = 0x380000;
constexpr unsigned int DF_TYPE_SHIFT = 19;
constexpr unsigned int DF_OP_REAL = 0x800000;
constexpr unsigned int DF_IN_LOOKUP = 0x1000000;
constexpr unsigned int DF_CURSOR = 0x2000000;
constexpr unsigned int DF_NO_RCU_FREE = 0x4000000;
constexpr unsigned int DF_PERSISTENT = 0x8000000;
// What path walking inspects on every step.
constexpr unsigned int DF_MANAGED = DF_MOUNTED | DF_AUTOMOUNT | DF_MANAGE_TRANSIT;
// The bits derived from the operations table.
constexpr unsigned int DF_OP_FLAGS = DF_OP_HASH | DF_OP_COMPARE | DF_OP_REVALIDATE | DF_OP_DELETE | DF_OP_PRUNE |
                                     DF_OP_REVALIDATE_JUMPED | DF_OP_REAL;

// Dentry types (the DF_TYPE field).
constexpr unsigned int DTYPE_NEGATIVE = 0;
constexpr unsigned int DTYPE_DIRECTORY = 2;
constexpr unsigned int DTYPE_AUTODIR = 3; // a directory inode without a lookup operation
constexpr unsigned int DTYPE_REGULAR = 4;
constexpr unsigned int DTYPE_SPECIAL = 5; // device, FIFO, socket
constexpr unsigned int DTYPE_SYMLINK = 6;

// A waiter for the end of a kill, chained from the dead dentry's alias-link storage.
struct kill_waiter;

struct dentry {
    unsigned int d_flags;
    seqcount_t d_seq; // odd while the name, parent or inode changes
    hlist_node d_hash; // in a bucket (or the super block's anonymous roots): hashed exactly when its back-link is set
    dentry *d_parent;  // itself for a root
    hashed_name d_name;
    inode *d_inode; // NULL for a negative dentry
    unsigned char d_iname[DNAME_INLINE_LEN];
    const dentry_ops *d_op;
    super_block *d_sb;
    unsigned long d_time; // the file system's, for revalidation
    void *d_fsdata;
    lockref d_lockref; // the count and the dentry's lock; negative once dead
    union {
        list_head d_lru;         // on the super block's LRU or a shrink list
        wait_queue_head *d_wait; // while in lookup: the queue of those waiting for it
    };
    hlist_node d_sib; // in the parent's children
    hlist_head d_children;
    union {
        hlist_node d_alias;           // in the inode's alias list
        hlist_node d_in_lookup_hash;  // while in lookup
        rcu_head d_rcu;               // once freed
        kill_waiter *d_waiters;       // between a kill's unlocking and its end
    };
};

// Slots in order; an empty one is not provided.  `delete` is the keyword, so slot 4 is
// delete_dentry.
struct dentry_ops {
    int (*revalidate)(inode *dir, const hashed_name *name, dentry *, unsigned int flags);
    int (*revalidate_jumped)(dentry *, unsigned int flags);
    int (*hash)(const dentry *parent, hashed_name *name);
    int (*compare)(const dentry *, unsigned int len, const unsigned char *str, const hashed_name *name);
    int (*delete_dentry)(const dentry *);
    int (*on_alloc)(dentry *);
    void (*on_release)(dentry *);
    void (*prune)(dentry *);
    void (*release_inode)(dentry *, inode *);
    char *(*dname)(dentry *, char *buffer, int buflen);
    vfsmount *(*auto_mount)(path *);
    int (*transit_check)(const path *, bool rcu);
    dentry *(*select_real)(dentry *, inode *);
    bool (*rebind_trylock)(dentry *alias);
    void (*rebind_unlock)(dentry *alias);
};

inline bool IS_ROOT(const dentry *d) { return d == d->d_parent; }
inline bool d_unhashed(const dentry *d) { return hlist_unhashed_lockless(&d->d_hash); }
inline bool d_unlinked(const dentry *d) { return d_unhashed(d) && !IS_ROOT(d); }
inline bool cant_mount(const dentry *d) { return READ_ONCE(d->d_flags) & DF_NO_MOUNT; }
inline int d_count(const dentry *d) { return d->d_lockref.count; }
inline inode *d_inode(const dentry *d) { return d->d_inode; }
inline inode *d_inode_rcu(const dentry *d) { return READ_ONCE(d->d_inode); }
inline unsigned int __d_entry_type(const dentry *d) { return (READ_ONCE(d->d_flags) & DF_TYPE) >> DF_TYPE_SHIFT; }
inline bool d_is_negative(const dentry *d) { return __d_entry_type(d) == DTYPE_NEGATIVE; }
inline bool d_is_positive(const dentry *d) { return !d_is_negative(d); }
inline bool d_really_is_negative(const dentry *d) { return !d->d_inode; }
inline bool d_really_is_positive(const dentry *d) { return d->d_inode; }
inline bool d_can_lookup(const dentry *d) { return __d_entry_type(d) == DTYPE_DIRECTORY; }
inline bool d_is_dir(const dentry *d)
{
    unsigned int t = __d_entry_type(d);
    return t == DTYPE_DIRECTORY || t == DTYPE_AUTODIR;
}
inline bool d_is_reg(const dentry *d) { return __d_entry_type(d) == DTYPE_REGULAR; }
inline bool d_is_symlink(const dentry *d) { return __d_entry_type(d) == DTYPE_SYMLINK; }
inline bool d_mountpoint(const dentry *d) { return d->d_flags & DF_MOUNTED; }
inline bool d_in_lookup(const dentry *d) { return d->d_flags & DF_IN_LOOKUP; }
inline bool dname_external(const dentry *d) { return d->d_name.name != d->d_iname; }
// The shared record of a long name.
inline external_dname *external_name(const dentry *d)
{
    return container_of(const_cast<unsigned char *>(d->d_name.name), external_dname, name);
}
// The dentry's lock is the lock of its count.
inline void dentry_lock(dentry *d) { spin_lock(&d->d_lockref.lock); }
inline void dentry_unlock(dentry *d) { spin_unlock(&d->d_lockref.lock); }
// On the one processor a dentry's lock is preemption disabled: a caller that has disabled it
// already (to change another count in the same stretch) holds the lock, and these change the
// count directly.
__always_inline bool __dget_not_dead_preempt_off(dentry *d)
{
    bool live = d->d_lockref.count >= 0;
    if (live)
        d->d_lockref.count++;
    return live;
}
__always_inline bool __dput_not_last_preempt_off(dentry *d)
{
    bool more = d->d_lockref.count > 1;
    if (likely(more))
        d->d_lockref.count--;
    return more;
}
// A reference on a dentry that is not dead (lockref_get_not_dead of its count), in line.
__always_inline bool dget_not_dead(dentry *d)
{
    dentry_lock(d);
    bool live = __dget_not_dead_preempt_off(d);
    dentry_unlock(d);
    return live;
}
// A reference that is not the last dropped in line, under the dentry's lock alone (the dentry
// cannot go away while the lock and that reference are held); false, with nothing done, for
// the last one, which dput's full steps release.
__always_inline bool dput_not_last(dentry *d)
{
    dentry_lock(d);
    bool more = __dput_not_last_preempt_off(d);
    dentry_unlock(d);
    return more;
}
// Nothing may be mounted on d any more (its name is being removed).
inline void dont_mount(dentry *d)
{
    dentry_lock(d);
    d->d_flags |= DF_NO_MOUNT;
    dentry_unlock(d);
}

// Writers of parents and names (moves, exchanges, alias splicing, d_set_mounted) hold it;
// lockless readers of parentage retry on its sequence.
extern seqlock_t rename_seqlock;

// ---- Allocation --------------------------------------------------------------------------------

// Each returns the new dentry with a count of 1, or NULL for lack of memory or when the
// on_alloc slot refuses.  A NULL name is "/".
dentry *__d_alloc(super_block *sb, const hashed_name *name);
dentry *d_alloc(dentry *parent, const hashed_name *name);
dentry *d_alloc_anon(super_block *sb);
dentry *d_alloc_name(dentry *parent, const char *name);
dentry *d_alloc_pseudo(super_block *sb, const hashed_name *name);
dentry *d_alloc_cursor(dentry *parent);
// The flags a table gives a dentry, and the super block's default table with its flags.
unsigned int d_op_flags(const dentry_ops *op);
void set_default_d_op(super_block *sb, const dentry_ops *ops);

// ---- Lookup ------------------------------------------------------------------------------------

// Under RCU: the matching hashed dentry without a reference, its even sequence in *seqp (to be
// checked by the caller), or NULL.
dentry *__d_lookup_rcu(const dentry *parent, const hashed_name *name, unsigned int *seqp);
dentry *__d_lookup_rcu_op_compare(const dentry *parent, const hashed_name *name, unsigned int *seqp);

// The hash table of dentries: 1 << (32 - d_hash_shift) chains, indexed by the top bits of the
// name's hash.
extern hlist_head *dentry_hash_table;
extern unsigned int d_hash_shift;

// The bytes of a name read without the dentry's lock: the pointer and length are taken between
// two reads of the sequence, so the bytes compared lie inside the name they belong to (an
// inline area or an external name that a grace period keeps), whatever a rename does after.
// The lengths are known equal.  Path components are a few bytes long: compared in line, byte
// by byte, they cost less than the call.
__always_inline bool dentry_name_matches_rcu(const dentry *d, unsigned int seq, const hashed_name *name)
{
    const unsigned char *s = READ_ONCE(d->d_name.name);
    if (read_seqcount_retry(&d->d_seq, seq))
        return false;
    const unsigned char *t = name->name;
    for (u32 i = 0, len = name->len; i < len; i++)
        if (s[i] != t[i])
            return false;
    return true;
}

// __d_lookup_rcu's probe of the hash chain, for a parent without a compare slot: hashlen is
// name's hash and length.
__always_inline dentry *d_lookup_rcu_probe(const dentry *parent, u64 hashlen, const hashed_name *name,
                                           unsigned int *seqp)
{
    hlist_head *b = dentry_hash_table + (hashlen_hash(hashlen) >> d_hash_shift);
    for (dentry *d : hlist_entries_rcu(b, &dentry::d_hash)) {
        unsigned int seq = raw_seqcount_begin(&d->d_seq);
        if (READ_ONCE(d->d_parent) != parent || hashed_name_hashlen(&d->d_name) != hashlen)
            continue;
        if (!dentry_name_matches_rcu(d, seq, name) || d_unhashed(d))
            continue;
        *seqp = seq;
        return d;
    }
    return nullptr;
}

// __d_lookup_rcu in line, for the path walk's own steps.
__always_inline dentry *d_lookup_rcu_inline(const dentry *parent, const hashed_name *name, unsigned int *seqp)
{
    if (unlikely(READ_ONCE(parent->d_flags) & DF_OP_COMPARE))
        return __d_lookup_rcu_op_compare(parent, name, seqp);
    return d_lookup_rcu_probe(parent, hashed_name_hashlen(name), name, seqp);
}
// With a reference taken, or NULL; the first may miss a dentry that is being moved, the second
// repeats while a move ran meanwhile.
dentry *__d_lookup(const dentry *parent, const hashed_name *name);
dentry *d_lookup(const dentry *parent, const hashed_name *name);
// Hashes the name (the parent's hash slot may replace the hash: its error is returned as an
// error pointer), then d_lookup.
dentry *d_hash_and_lookup(dentry *dir, hashed_name *name);
bool d_same_name(const dentry *d, const dentry *parent, const hashed_name *name);

// Parallel lookup: an existing hashed dentry (referenced), or a new one in lookup that only the
// caller sees through the directory's lookup and ends with d_lookup_done, d_add, d_splice_alias
// or __d_lookup_unhash_wake; or -ENOMEM.  Others asking meanwhile sleep on wq, which must
// outlive the in-lookup state.
dentry *d_alloc_parallel(dentry *parent, const hashed_name *name, wait_queue_head *wq);
wait_queue_head *__d_lookup_unhash(dentry *d);
void __d_lookup_unhash_wake(dentry *d);
inline void d_lookup_done(dentry *d)
{
    if (d_in_lookup(d))
        __d_lookup_unhash_wake(d);
}

// ---- Instantiation and hashing -----------------------------------------------------------------

void d_instantiate(dentry *entry, inode *inode);
void d_instantiate_new(dentry *entry, inode *inode);
dentry *d_make_root(inode *root_inode);
void d_add(dentry *entry, inode *inode);
dentry *d_make_persistent(dentry *d, inode *inode);
void d_make_discardable(dentry *d);
void d_rehash(dentry *entry);
void __d_drop(dentry *d);
void d_drop(dentry *d);
// The type bits (and DF_AUTOMOUNT) of a dentry bound to the inode.
unsigned int d_flags_for_inode(inode *inode);

// ---- Other -------------------------------------------------------------------------------------

// Marks a mount point: 0, -ENOENT when it or an ancestor is unhashed, -EBUSY when it is one.
int d_set_mounted(dentry *d);
u64 d_parent_ino(dentry *d);
void d_mark_dontcache(inode *inode);
// With the dentry's lock held: whether the parent's inode watches its children.
void fsnotify_update_flags(dentry *d);

// ---- References, lifetime and shrinking --------------------------------------------------------

dentry *dget(dentry *d);
dentry *dget_parent(dentry *d);
void dput(dentry *d);
void dput_to_list(dentry *d, list_head *list);
void d_delete(dentry *d);
void d_invalidate(dentry *d);
void shrink_dcache_parent(dentry *parent);
void shrink_dcache_sb(super_block *sb);
// The super block's shrinker: isolates up to the request's count from the LRU and kills them;
// the number taken off the LRU.
long prune_dcache_sb(super_block *sb, shrink_control *sc);
void d_prune_aliases(inode *inode);
void d_dispose_if_unused(dentry *d, list_head *dispose);
void shrink_dentry_list(list_head *list);
// At unmount, with s_umount held for writing: kills the trees of the root and the anonymous
// roots, reporting what is still in use.
void shrink_dcache_for_umount(super_block *sb);
// 1 when a mount that is not being unmounted sits on a dentry of the subtree, else 0.
int path_has_submounts(const path *parent);

// The tree walk: enter is called with each dentry locked, the root first, then depth first,
// skipping cursors; it restarts (with the rename lock held) when a rename ran during an ascent.
enum d_walk_ret {
    D_WALK_CONTINUE = 0,
    D_WALK_QUIT = 1,
    D_WALK_NORETRY = 2, // continue, but end rather than restart after a rename
    D_WALK_SKIP = 3,    // not below this dentry
};
void d_walk(dentry *parent, void *data, d_walk_ret (*enter)(void *data, dentry *d));

// The value scaled by vm.vfs_cache_pressure / vm.vfs_cache_pressure_denom.
unsigned long vfs_pressure_ratio(unsigned long val);
extern int sysctl_vfs_cache_pressure;
extern int sysctl_vfs_cache_pressure_denom;
// fs.dentry-negative: 1 unhashes a dentry whose object's last name was deleted.
extern int sysctl_dentry_negative;

// The words behind /proc/sys/fs/dentry-state.
struct dentry_stat_t {
    long nr_dentry;
    long nr_unused;
    long age_limit;  // 45
    long want_pages; // 0
    long nr_negative;
    long dummy;
};
extern dentry_stat_t dentry_stat;
int proc_nr_dentry(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// The "fs" table (dentry-state, dentry-negative) and the "vm" table (vfs_cache_pressure and its
// denominator).
extern const ctl_table fs_dcache_sysctls[2];
extern const ctl_table vm_dcache_sysctls[2];

// ---- Aliases, moves and names (fs/dcache_alias.cpp) ----------------------------------------------

dentry *__d_find_any_alias(inode *inode);
dentry *d_find_any_alias(inode *inode);
dentry *d_find_alias(inode *inode);
dentry *d_find_alias_rcu(inode *inode);
// Consume the inode reference; an existing alias, or a new anonymous one.
dentry *d_obtain_alias(inode *inode);
dentry *d_obtain_root(inode *inode);
// For a directory's lookup, consuming the inode reference: NULL when the dentry was used,
// another dentry to use instead (referenced), or an error pointer.
dentry *d_splice_alias(inode *inode, dentry *d);
dentry *d_splice_alias_ops(inode *inode, dentry *d, const dentry_ops *ops);
dentry *d_add_ci(dentry *d, inode *inode, hashed_name *name);
void d_move(dentry *d, dentry *target);
void d_exchange(dentry *d1, dentry *d2);
dentry *d_ancestor(dentry *p1, dentry *p2);
bool is_subdir(dentry *new_dentry, dentry *old_dentry);

// A copy of a name that stays valid while the dentry is renamed: short names are copied, long
// ones shared by reference.
struct name_snapshot {
    hashed_name name;
    unsigned char inline_name[DNAME_INLINE_LEN];
};
void take_dentry_name_snapshot(name_snapshot *name, dentry *d);
void release_dentry_name_snapshot(name_snapshot *name);

// Naming the dentry of an unnamed temporary file.
void d_tmpfile(struct file *file, inode *inode);
void d_mark_tmpfile(struct file *file, inode *inode);
int d_mark_tmpfile_name(struct file *file, const hashed_name *name);

// The path text of a pseudo dentry: "/", its name and " (deleted)", at the end of the buffer
// (fs/d_path.cpp).
char *simple_dname(dentry *d, char *buffer, int buflen);
// Path texts (fs/d_path.cpp): each returns where the NUL-terminated text starts in the caller's
// buffer, or -ENAMETOOLONG when it does not fit (never a cut text).  d_path is relative to the
// caller's root (" (deleted)" after an unlinked file); __d_path to the given root (NULL when the
// path is not below it); d_absolute_path to the namespace's root (-EINVAL for a detached tree);
// dentry_path_raw and dentry_path within the file system ("//deleted" after an unlinked one).
char *d_path(const path *p, char *buf, int buflen);
char *__d_path(const path *p, const path *root, char *buf, int buflen);
char *d_absolute_path(const path *p, char *buf, int buflen);
char *dentry_path_raw(const dentry *d, char *buf, int buflen);
char *dentry_path(const dentry *d, char *buf, int buflen);
char *file_path(struct file *f, char *buf, int buflen);
// Formats a name of at most 254 characters at the end of the buffer.
char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

} // namespace vorel
