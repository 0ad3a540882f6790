// Dentries: the binding of a name in a directory to an inode, and the references, keep-or-kill
// decision and LRU of unused ones; the super block's dentry LRU is pruned by its shrinker and
// emptied at unmount (fs/dcache.cpp).
#pragma once

#include <vorel/fs.h>
#include <vorel/list.h>
#include <vorel/lockref.h>
#include <vorel/rcupdate.h>
#include <vorel/seqlock.h>
#include <vorel/types.h>

namespace vorel {

// The key of a dentry: length and hash (also read together as one 64-bit value) and the bytes.
struct hashed_name {
    u32 len;
    u32 hash;
    const unsigned char *name;
};

constexpr unsigned DNAME_INLINE_LEN = 44;

// Flags (d_flags).
constexpr unsigned DF_DISCONNECTED = 0x20;
constexpr unsigned DF_REFERENCED = 0x40;
constexpr unsigned DF_NO_CACHE = 0x80;
constexpr unsigned DF_SHRINK_LIST = 0x400;
constexpr unsigned DF_KILLED = 0x4000;
constexpr unsigned DF_LRU = 0x40000;
constexpr unsigned DF_TYPE = 0x380000;
constexpr unsigned DF_TYPE_SHIFT = 19;
constexpr unsigned DTYPE_NEGATIVE = 0;
constexpr unsigned DTYPE_DIRECTORY = 2;
constexpr unsigned DTYPE_REGULAR = 4;
constexpr unsigned DTYPE_SPECIAL = 5;
constexpr unsigned DTYPE_SYMLINK = 6;

struct dentry {
    unsigned int d_flags;
    seqcount_t d_seq;
    hlist_node d_hash; // hashed exactly when its back-link is set
    dentry *d_parent;  // itself for a root
    hashed_name d_name;
    inode *d_inode; // NULL for a negative dentry
    unsigned char d_iname[DNAME_INLINE_LEN];
    const dentry_ops *d_op;
    super_block *d_sb;
    unsigned long d_time;
    void *d_fsdata;
    lockref d_lockref; // the count and the dentry's lock; negative once dead
    list_head d_lru;   // on the super block's dentry LRU or a shrink list
    hlist_node d_sib;
    hlist_head d_children;
    union {
        hlist_node d_alias; // in the inode's alias list
        rcu_head d_rcu;     // once dead
    };
};

inline bool d_unhashed(const dentry *d) { return hlist_unhashed(&d->d_hash); }
inline unsigned d_count(const dentry *d) { return unsigned(d->d_lockref.count); }

// A new anonymous dentry named "/" of the super block (count 1), or NULL.
dentry *d_alloc_anon(super_block *sb);
// The root dentry of the inode, or NULL (the inode reference is dropped then).
dentry *d_make_root(inode *root_inode);
// Attaches the inode to a negative dentry.
void d_instantiate(dentry *d, inode *inode);
// References: NULL is accepted.
dentry *dget(dentry *d);
void dput(dentry *d);
// The super block's shrinker: isolates up to the request's count from the dentry LRU and kills
// them; the number freed.
long prune_dcache_sb(super_block *sb, shrink_control *sc);
// At unmount, with s_umount held for writing: kills the tree under the root.
void shrink_dcache_for_umount(super_block *sb);
// The value scaled by vm.vfs_cache_pressure / vm.vfs_cache_pressure_denom.
unsigned long vfs_pressure_ratio(unsigned long val);
extern int sysctl_vfs_cache_pressure;
extern int sysctl_vfs_cache_pressure_denom;

} // namespace vorel
