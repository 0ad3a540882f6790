// What the name and mount layer shares about mounts inside fs/: the mount record around its
// public part, mount-point records, the mount namespace record, the namespace lock and the mount
// lock, the hashes and the tree primitives (fs/namespace.cpp), propagation (fs/pnode.cpp).
#pragma once

#include <vorel/kernel.h>
#include <vorel/list.h>
#include <vorel/llist.h>
#include <vorel/mnt_namespace.h>
#include <vorel/mount.h>
#include <vorel/path.h>
#include <vorel/preempt.h>
#include <vorel/ns_common.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/seqlock.h>
#include <vorel/wait.h>

namespace vorel {

struct user_namespace;
struct ucounts;
struct mnt_namespace;

// Where mounts are attached: one per mounted-on dentry, hashed by it.  It stays while a mount
// is attached there or a pin holds it.
struct mountpoint {
    hlist_node m_hash;
    dentry *m_dentry;   // referenced; carries DF_MOUNTED
    hlist_head m_list;  // the mounts attached here (mount::mnt_mp_list)
    hlist_head m_pins;  // the pins held on it (pinned_mountpoint::node)
};

// A pin on a mount-point record, on the caller's stack, with the parent mount chosen by the
// mount-point locking operations (or an error pointer).
struct pinned_mountpoint {
    hlist_node node;
    mountpoint *mp;
    struct mount *parent;
};

// Tree flags, guarded by the namespace lock.
constexpr u32 T_SHARED = 0x1;
constexpr u32 T_UNBINDABLE = 0x2;
constexpr u32 T_MARKED = 0x4;          // met by a propagation walk
constexpr u32 T_UMOUNT_CANDIDATE = 0x8;

struct mount {
    hlist_node mnt_hash;     // in the mount hash while visible
    mount *mnt_parent;       // itself while not attached
    dentry *mnt_mountpoint;  // the dentry of the parent it covers (its own root while detached)
    vfsmount mnt;
    union {
        rbtree_node mnt_node; // in its namespace's tree, ordered by unique id
        rcu_head mnt_rcu;     // the deferred free, and the cleanup queued as task work
        llist_node mnt_llist; // the delayed cleanup list
    };
    int mnt_count;
    int mnt_writers;
    list_head mnt_mounts;    // children
    list_head mnt_child;     // in the parent's children
    list_head mnt_instance;  // in the super block's mounts
    bool mnt_write_hold;     // a read-only switch is checking the writers
    const char *mnt_devname;
    list_head mnt_list;      // gathers mounts for an unmount or a copy
    list_head mnt_expire;    // in a file system's expirable mounts
    list_head mnt_share;     // circular list of the peer group
    list_head mnt_slave_list;
    list_head mnt_slave;     // in the master's slave list
    mount *mnt_master;
    mnt_namespace *mnt_ns;   // none after unmount; MNT_NS_INTERNAL for kernel mounts
    mountpoint *mnt_mp;
    hlist_node mnt_mp_list;  // in the record's list; also the unmounted and stuck lists
    fsnotify_mark_connector *mnt_fsnotify_marks;
    u32 mnt_fsnotify_mask;
    list_head to_notify;     // pending attach and detach notifications
    mnt_namespace *prev_ns;  // the namespace last reported to watchers
    u32 mnt_t_flags;
    int mnt_id;
    u64 mnt_id_unique;
    int mnt_group_id;
    int mnt_expiry_mark;
    hlist_head mnt_pins;
    hlist_head mnt_stuck_children;
    mount *overmount;        // the child mounted exactly on this mount's root
};

inline mount *real_mount(vfsmount *mnt) { return container_of(mnt, mount, mnt); }
inline bool mnt_has_parent(const mount *mnt) { return mnt != mnt->mnt_parent; }
inline int mnt_get_count(const mount *mnt) { return READ_ONCE(mnt->mnt_count); }

// The namespace marker of long-term kernel mounts.
inline mnt_namespace *const MNT_NS_INTERNAL = reinterpret_cast<mnt_namespace *>(1);

inline bool is_anon_ns(const mnt_namespace *ns) { return ns->is_anon; }
inline bool mnt_ns_attached(const mount *mnt) { return !RB_EMPTY_NODE(&mnt->mnt_node); }
inline bool mnt_ns_empty(const mnt_namespace *ns) { return !ns->mounts.node; }

// Writers change the hash chains, parents, flags and counts of mounts with it held; lockless
// path walks sample its sequence.
extern seqlock_t mount_lock;
inline void lock_mount_hash() { write_seqlock(&mount_lock); }
inline void unlock_mount_hash() { write_sequnlock(&mount_lock); }

// The namespace lock: writers change the tree, readers list it.  namespace_unlock finishes the
// work gathered under it: notifications, freed mount-point dentries, the emptied namespace and
// the unmounted mounts (after a grace period).
extern rwsem namespace_sem;
void namespace_lock();
void namespace_unlock();

extern u64 event;              // the mount-change counter of /proc mount watchers
extern hlist_head unmounted;   // unmounted by umount_tree, released by namespace_unlock

// The first mount whose parent is mnt and whose mount point is dentry, or NULL; the caller
// holds the mount lock or samples it under RCU.
mount *__lookup_mnt(vfsmount *mnt, dentry *dentry);
// A reference on a mount met under RCU: 0 when the mount lock's sequence is still seq (NULL
// needs none), 1 when it moved before the count was taken or the mount is being unmounted
// (nothing held), -1 when it moved after (the reference is held and must be put).
int __legitimize_mnt(vfsmount *bastard, unsigned seq);
// The case where the sequence moved after the count was taken.
int __legitimize_mnt_moved(vfsmount *bastard);
// Reference counts, writers and flags change with preemption disabled: the one processor does
// the read-modify-write without another task in the middle.
__always_inline void mnt_add_count(mount *mnt, int n)
{
    preempt_disable();
    mnt->mnt_count += n;
    preempt_enable();
}
// A reference on a mount in a namespace put, with preemption already disabled by the caller
// (which may count something else in the same stretch): whoever takes the mount out waits for
// a grace period before dropping the namespace's reference, so this is not the last one.  True
// with the reference dropped, false with nothing done for a mount in no namespace.
__always_inline bool __mntput_in_namespace(mount *mnt)
{
    if (likely(READ_ONCE(mnt->mnt_ns))) {
        mnt->mnt_count--;
        return true;
    }
    return false;
}
// The same in line on its own: with preemption disabled the one processor tests and drops the
// reference with nothing in between.
__always_inline bool mntput_in_namespace(mount *mnt)
{
    preempt_disable();
    bool done = __mntput_in_namespace(mnt);
    preempt_enable();
    return done;
}
// __legitimize_mnt in line, for the path walk.
__always_inline int legitimize_mnt_inline(vfsmount *bastard, unsigned seq)
{
    if (read_seqretry(&mount_lock, seq))
        return 1;
    if (!bastard)
        return 0;
    mnt_add_count(real_mount(bastard), 1);
    smp_mb(); // the count before the second sample, against the doomed test of mntput
    if (likely(!read_seqretry(&mount_lock, seq)))
        return 0;
    return __legitimize_mnt_moved(bastard);
}
// Unmounts everything attached at a dentry that is being removed.
void __detach_mounts(dentry *dentry);
// Some mount of the calling task's namespace has dentry as its mount point.
bool __is_local_mountpoint(const dentry *dentry);

mount *alloc_vfsmnt(const char *name);
void setup_mnt(mount *m, dentry *root);
// Copy flags of clone_mnt and copy_tree.
constexpr int CL_EXPIRE = 0x1;
constexpr int CL_SLAVE = 0x2;
constexpr int CL_COPY_UNBINDABLE = 0x4;
constexpr int CL_MAKE_SHARED = 0x8;
constexpr int CL_PRIVATE = 0x10;
constexpr int CL_COPY_MNT_NS_FILE = 0x40;
constexpr int CL_COPY_ALL = CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE;
mount *clone_mnt(mount *old, dentry *root, int flag);
mount *copy_tree(mount *src_root, dentry *dentry, int flag);

// Tree primitives: namespace lock and mount lock held.
void mnt_set_mountpoint(mount *mnt, mountpoint *mp, mount *child_mnt);
void make_visible(mount *mnt);
void attach_mnt(mount *mnt, mount *parent, mountpoint *mp);
void mnt_change_mountpoint(mount *parent, mountpoint *mp, mount *mnt);
void umount_mnt(mount *mnt);
mount *next_mnt(mount *p, mount *root);
void lock_mnt_tree(mount *mnt);
void mnt_notify_add(mount *m);
bool has_locked_children(mount *mnt, dentry *dentry);
bool is_path_reachable(mount *mnt, dentry *dentry, const path *root);

// Mount-point records: 0 with the record pinned, -ENOENT for a removed dentry, -ENOMEM.
int get_mountpoint(dentry *dentry, pinned_mountpoint *m);
bool lookup_mountpoint(dentry *dentry, pinned_mountpoint *m);
void unpin_mountpoint(pinned_mountpoint *m);

// Mount-point locking: on success the pin holds the record and the parent mount, and the caller
// holds the mount point's inode lock and the namespace lock; on failure the pin's parent holds
// the error and nothing is held.
int do_lock_mount(const path *path, pinned_mountpoint *res, bool beneath);
int lock_mount_exact(const path *path, pinned_mountpoint *mp, bool copy, int copy_flags);
void unlock_mount(pinned_mountpoint *m);
int attach_recursive_mnt(mount *source_mnt, pinned_mountpoint *dest);

inline bool path_mounted(const path *p) { return p->mnt->mnt_root == p->dentry; }

// Capability 21 in the owner of the caller's mount namespace.
bool may_mount();
// Whether a new instance would show more of a file system than the caller's namespace does; an
// accepted one takes over the locks of the mount that already shows it into *new_mnt_flags.
bool mount_too_revealing(const super_block *sb, int *new_mnt_flags);
// The propagation report of a mount: 0x100000 shared, 0x80000 slave, 0x20000 unbindable,
// 0x40000 for none of them.
u64 mnt_to_propagation_flags(const mount *m);
u64 vfsmount_to_propagation_flags(vfsmount *mnt);
void warn_mandlock();
void mnt_warn_timestamp_expiry(const path *mountpoint, vfsmount *mnt);

// Mount namespaces: a new empty one owned by the user namespace (-ENOSPC past the count of
// namespaces, -ENOMEM), and its release once its tree is gone: free_mnt_ns gives back its inode
// number and count and leaves the namespace tree, and after a grace period drops the passive
// reference, whose last drop (mnt_ns_release) frees the record.  An anonymous one holds only a
// detached tree: mnt_ns_anon_tree makes one around a detached mount, and dissolve_on_fput takes
// such a tree apart when the file that held it goes, unless it was attached meanwhile.
mnt_namespace *alloc_mnt_ns(user_namespace *user_ns, bool anon);
void free_mnt_ns(mnt_namespace *ns);
void mnt_ns_release(mnt_namespace *ns);
mnt_namespace *mnt_ns_anon_tree(vfsmount *mnt);
void dissolve_on_fput(vfsmount *mnt);
// A new namespace of the caller's credentials' user namespace: a copy of the caller's namespace
// root with a copy of path's mount (or of its tree) on its root; or an error pointer.
constexpr unsigned int CREATE_NS_RECURSIVE = 0x1;
constexpr unsigned int CREATE_NS_CLONE_EXACT = 0x2;
mnt_namespace *create_new_namespace(const path *path, unsigned int flags);

// Mount-namespace files: the namespace of one (null for any other dentry), whether binding one
// could close a loop of references (its namespace is not newer than the caller's), and whether
// a tree holds no such file.
mnt_namespace *mnt_ns_from_dentry(const dentry *dentry);
bool is_mnt_ns_file(const dentry *dentry);
bool mnt_ns_loop(const dentry *dentry);
bool check_for_nsfs_mounts(mount *subtree);

// The mount of ns with the smallest unique id not below id, or NULL; namespace lock held.
mount *mnt_find_id_at(mnt_namespace *ns, u64 id);
// Drops a passive reference on a namespace (the record stays while one is held).
void mnt_ns_put_passive(mnt_namespace *ns);
// Moves the mount at the source path (the root of its mount) to the target path, beneath the
// mount there when asked: 0 or an error.
int do_move_mount(const path *old_path, const path *new_path, bool beneath);

// umount_tree flags.
constexpr int UMOUNT_SYNC = 0x1;
constexpr int UMOUNT_PROPAGATE = 0x2;
constexpr int UMOUNT_CONNECTED = 0x4;
void umount_tree(mount *mnt, int how);

// Namespace membership and its change counter.
void mnt_add_to_ns(mnt_namespace *ns, mount *mnt);
void move_from_ns(mount *mnt);
void touch_mnt_namespace(mnt_namespace *ns);
// Reserves room in ns for the tree under mnt against fs.mount-max: 0 or -ENOSPC.
int count_mounts(mnt_namespace *ns, mount *mnt);
extern unsigned int sysctl_mount_max;
// The "fs" table's "mount-max".
extern const struct ctl_table fs_namespace_sysctls[1];

} // namespace vorel
