// Mount records and the mount tree: the record cache, mount ids, the mount hash and the
// mount-point hash, the namespace lock and the mount lock, the attach and detach primitives,
// references with deferred cleanup, write access, expiry, taking trees apart and copying them,
// detaching mounts from removed dentries, namespace membership, mount namespaces (copies at
// clone and unshare, their release with their last reference, setns, namespaces made around a
// mount, anonymous ones for detached trees, namespace files and their loops, the visibility
// check), the tree's start-up and the initial mount namespace (a static record owned by the
// initial user namespace, never counted or freed).
#include <vorel/bug.h>
#include <vorel/task.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/initramfs.h>
#include <vorel/kernfs.h>
#include <vorel/anon_inodes.h>
#include <vorel/mnt_namespace.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/libfs_dir.h>
#include <vorel/pidfs.h>
#include <vorel/proc_ns.h>
#include <vorel/mmzone.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/panic.h>
#include <vorel/path.h>
#include <vorel/printk.h>
#include <vorel/shmem_fs.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/sysfs.h>
#include <vorel/user_namespace.h>
#include <vorel/task_work.h>
#include <vorel/workqueue.h>
#include <vorel/capability.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/proc_ns.h>
#include <vorel/seq_file.h>
#include <vorel/string_helpers.h>
#include <uapi/vorel/mount.h>
#include <vorel/cred.h>
#include <vorel/fs_context.h>
#include <vorel/fs_struct.h>
#include <vorel/namei.h>
#include <vorel/nsproxy.h>
#include <asm/ptrace.h>
#include <vorel/init_syscalls.h>
#include <vorel/sched.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>

#include "mount.h"
#include "pnode.h"

namespace vorel {

// Maintains the mount tree and the namespaces owning its parts, and serves the system calls that
// build, change, list and dismantle it. A typical change resolves a path, pins a mount point under
// the inode lock and the namespace semaphore, grafts a new or copied tree with its propagated
// copies, then unlocks. Links and hash chains also change under the mount lock, whose sequence
// count tells lockless lookups to retry. Unmounting queues mounts and mount-point records on
// shared lists, which namespace_unlock drains after releasing the semaphore; the last mntput of an
// ordinary mount defers cleanup to the task's exit or a work item.
extern const ns_operations mntns_operations;

// The record starts with no root and no mounts; init_mount_tree fills both in. No user is charged
// for it, so ucounts stays null, and put_mnt_ns returns early for it and never reaches the release
// code that would use that pointer.
constinit mnt_namespace init_mnt_ns = {
    .ns = NS_COMMON_INIT(NS_TYPE_MNT, MNT_NS_INIT_ID, MNT_NS_INIT_INO, &mntns_operations),
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .poll = __WAIT_QUEUE_HEAD_INITIALIZER(init_mnt_ns.poll),
    .passive = REFCOUNT_INIT(1),
};

// Unique ids start above every reusable id, so the first mount gets 2147483649.
constexpr u64 MNT_UNIQUE_ID_OFFSET = 2147483648ull;

// Masks and shifts are written once by mnt_init when the tables are allocated, and m_hash and
// mp_hash depend on them. No mount may be looked up or attached before that.
static constinit unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
// Sizes wanted on the boot command line, handed to the table allocator by mnt_init. Zero leaves
// the choice to the allocator.
static constinit unsigned int mhash_entries = 0, mphash_entries = 0;
static constinit hlist_head *mount_hashtable = nullptr;
static constinit hlist_head *mountpoint_hashtable = nullptr;
static constinit kmem_cache *mnt_cache = nullptr;

// A mount carries two ids. This map hands out small ones that are reused after mnt_free_id, while
// the counter below gives each mount a 64-bit one that is not reused, which is what the namespace
// trees are sorted by.
static constinit DEFINE_IDR(mnt_id_idr);
static constinit u64 mnt_id_ctr = MNT_UNIQUE_ID_OFFSET;

// Writers change parent links, hash chains and most mount flags under this lock and bump its
// sequence. read_seqlock_excl takes the same lock without bumping it, which suits code that must
// keep the tree still but does not disturb lockless walkers.
constinit DEFINE_SEQLOCK(mount_lock);
// Taken before mount_lock wherever both are needed. It may be held across sleeping allocations,
// which the mount lock's spinning side may not, so allocation and id assignment happen under this
// one first.
constinit DECLARE_RWSEM(namespace_sem);
// Counts changes to mount trees. A namespace stores the value of its last change, and pollers are
// woken when it moves.
constinit u64 event = 0;
// Detached mounts whose tree reference is still to be dropped, linked through mnt_mp_list, which
// is free once a mount has left its mount point. Filled under the namespace lock and emptied by
// namespace_unlock.
constinit HLIST_HEAD(unmounted);
// Mount-point records freed under the namespace lock, with their dentries still to drop.
static constinit HLIST_HEAD(ex_mountpoints);

// Stays null if the object cannot be created at start-up; mnt_init only warns about that and goes
// on.
constinit kobject *fs_kobj = nullptr;

// ---- Hashes ------------------------------------------------------------------------------------

static hlist_head *m_hash(vfsmount *mnt, dentry *dentry)
{
    // Both pointers are divided by 32 to discard low bits that barely differ between aligned
    // objects, then the higher bits are folded in so the mask does not see the low part alone. The
    // pair is hashed because the same dentry can be covered separately in several mounts.
    unsigned long tmp = reinterpret_cast<unsigned long>(mnt) / 32 + reinterpret_cast<unsigned long>(dentry) / 32;
    tmp = tmp + (tmp >> m_hash_shift);
    return &mount_hashtable[tmp & m_hash_mask];
}

static hlist_head *mp_hash(dentry *dentry)
{
    // Hashed by dentry alone, since one mount-point record serves every mount attached at that
    // dentry, whatever the parent mount.
    unsigned long tmp = reinterpret_cast<unsigned long>(dentry) / 32;
    tmp = tmp + (tmp >> mp_hash_shift);
    return &mountpoint_hashtable[tmp & mp_hash_mask];
}

// ---- Records and ids ---------------------------------------------------------------------------

// The id map is changed with preemption disabled, as the allocation does.
static void mnt_free_id(mount *mnt)
{
    // Only the small id is given back. It can be handed to another mount at once, even while
    // lockless readers may still see this record, so nothing should treat mnt_id as a lasting
    // name.
    preempt_disable();
    idr_remove(&mnt_id_idr, unsigned(mnt->mnt_id));
    preempt_enable();
}

// Returns a mount with one reference, both ids and initialised links, but no root, super block or
// parent; setup_mnt must follow before it can be used in a tree. A null name becomes "none". On
// failure null is returned and nothing stays allocated, including the id.
mount *alloc_vfsmnt(const char *name)
{
    auto *mnt = static_cast<mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
    if (!mnt)
        return nullptr;
    // Preloading reserves memory while sleeping is still allowed and then keeps preemption off, so
    // the allocation below can use GFP_NOWAIT. The increment of the unique counter sits inside the
    // same section for that reason and must not be moved past idr_preload_end.
    idr_preload(GFP_KERNEL);
    int id = idr_alloc(&mnt_id_idr, mnt, 0, 0, GFP_NOWAIT); // 0 to 2147483647
    if (id >= 0)
        mnt->mnt_id_unique = ++mnt_id_ctr;
    idr_preload_end();
    if (id < 0) {
        kmem_cache_free(mnt_cache, mnt);
        return nullptr;
    }
    mnt->mnt_id = id;
    mnt->mnt_devname = kstrdup_const(name ? name : "none", GFP_KERNEL);
    if (!mnt->mnt_devname) {
        mnt_free_id(mnt);
        kmem_cache_free(mnt_cache, mnt);
        return nullptr;
    }
    mnt->mnt_count = 1;
    // List heads must point to themselves from the start, because later code tests them with
    // list_empty and removes them with list_del_init without knowing whether the mount was ever
    // linked.
    INIT_HLIST_NODE(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_expire);
    INIT_LIST_HEAD(&mnt->mnt_share);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    INIT_LIST_HEAD(&mnt->mnt_slave);
    INIT_LIST_HEAD(&mnt->mnt_instance);
    INIT_LIST_HEAD(&mnt->to_notify);
    INIT_HLIST_NODE(&mnt->mnt_mp_list);
    INIT_HLIST_HEAD(&mnt->mnt_stuck_children);
    INIT_HLIST_HEAD(&mnt->mnt_pins);
    // A cleared node is how mnt_ns_attached tells that the mount is in no namespace tree; a merely
    // zeroed node would not read as empty.
    RB_CLEAR_NODE(&mnt->mnt_node);
    mnt->mnt.mnt_idmap = &nop_mnt_idmap;
    return mnt;
}

static void free_vfsmnt(mount *mnt)
{
    // Frees the memory without touching the id, the root or the super block, so those must have
    // been released already or never taken. clone_mnt calls it directly for a mount nobody has
    // seen; cleanup_mnt goes through RCU.
    mnt_idmap_put(mnt->mnt.mnt_idmap);
    kfree_const(mnt->mnt_devname);
    kmem_cache_free(mnt_cache, mnt);
}

static void delayed_free_vfsmnt(rcu_head *head) { free_vfsmnt(container_of(head, mount, mnt_rcu)); }

// Binds a fresh mount to a root dentry, taking one active reference on the super block and one on
// the dentry, both returned by cleanup_mnt. The mount becomes its own parent, which is the form
// mnt_has_parent recognises as a tree root.
void setup_mnt(mount *m, dentry *root)
{
    super_block *s = root->d_sb;
    atomic_inc(&s->s_active);
    m->mnt.mnt_sb = s;
    m->mnt.mnt_root = dget(root);
    m->mnt_mountpoint = m->mnt.mnt_root;
    m->mnt_parent = m;
    // From here the mount is visible to walkers of the super block's list, such as
    // sb_prepare_remount_readonly, so the fields above must be set first.
    lock_mount_hash();
    list_add(&m->mnt_instance, &s->s_mounts);
    unlock_mount_hash();
}

// ---- Lookups -----------------------------------------------------------------------------------

mount *__lookup_mnt(vfsmount *mnt, dentry *dentry)
{
    // The caller must hold the RCU read lock or the mount lock. No reference is taken, and a
    // lockless caller can miss a mount that is being moved between chains, so it has to check the
    // mount lock's sequence before trusting a null or a hit.
    for (mount *p : hlist_entries_rcu(m_hash(mnt, dentry), &mount::mnt_hash))
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
            return p;
    return nullptr;
}

int __legitimize_mnt(vfsmount *bastard, unsigned seq) { return legitimize_mnt_inline(bastard, seq); }

// Settles a reference that was already counted when the sequence check failed. A result of 1 means
// it has been taken back here and the caller owes nothing; -1 means the caller still holds it and
// must call mntput after leaving the RCU section.
int __legitimize_mnt_moved(vfsmount *bastard)
{
    mount *mnt = real_mount(bastard);
    lock_mount_hash();
    // With a synchronous unmount under way or cleanup already claimed, the count is lowered
    // directly. A full mntput would be wrong here, since somebody else is already responsible for
    // the mount's end.
    if (unlikely(bastard->mnt_flags & (MNT_SYNC_UMOUNT | MNT_DOOMED))) {
        mnt_add_count(mnt, -1);
        unlock_mount_hash();
        return 1;
    }
    unlock_mount_hash();
    return -1;
}

// Returns the mount directly on top of the path with a reference, or null. It finds one layer; a
// caller wanting the topmost mount has to repeat the call with the result's root.
vfsmount *lookup_mnt(const path *path)
{
    vfsmount *m;
    int res;
    rcu_read_lock();
    do {
        unsigned seq = read_seqbegin(&mount_lock);
        mount *child = __lookup_mnt(path->mnt, path->dentry);
        m = child ? &child->mnt : nullptr;
        res = __legitimize_mnt(m, seq);
        // A negative result leaves a counted reference that may turn out to be the last one.
        // mntput takes its own RCU section and locks, so it is dropped outside this one before the
        // lookup starts over.
        if (res < 0) {
            rcu_read_unlock();
            mntput(m);
            rcu_read_lock();
        }
    } while (res);
    rcu_read_unlock();
    return m;
}

bool path_is_mountpoint(const path *path)
{
    // The dentry flag is a cheap filter: it is set if anything is mounted on the dentry in some
    // mount or namespace. The hash lookup then decides for this particular parent mount.
    if (!d_mountpoint(path->dentry))
        return false;
    bool res;
    rcu_read_lock();
    unsigned seq;
    do {
        seq = read_seqbegin(&mount_lock);
        mount *m = __lookup_mnt(path->mnt, path->dentry);
        // A mount being taken down synchronously no longer counts as covering the path. The answer
        // is valid only for the moment of the sequence check unless the caller holds the namespace
        // lock.
        res = m && !(READ_ONCE(m->mnt.mnt_flags) & MNT_SYNC_UMOUNT);
    } while (read_seqretry(&mount_lock, seq));
    rcu_read_unlock();
    return res;
}

bool is_mounted(vfsmount *mnt)
{
    // Two values mean not mounted in a tree: null for a mount that is short-lived or already
    // unmounted, and the internal marker for long-term kernel mounts. The marker must not be
    // dereferenced, hence the same pair of tests elsewhere.
    mnt_namespace *ns = READ_ONCE(real_mount(mnt)->mnt_ns);
    return ns && ns != MNT_NS_INTERNAL;
}

// Climbs from the mount to root's mount, replacing the dentry by the mount point at each step,
// then checks that the last dentry lies below root's. For a file in C, mounted at /b in A, with
// root A:/, the walk ends in A with dentry /b. The parent chain must be held still by the
// namespace lock or the mount lock.
bool is_path_reachable(mount *mnt, dentry *dentry, const path *root)
{
    while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
        dentry = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(const path *path1, const path *path2)
{
    read_seqlock_excl(&mount_lock);
    bool res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
    read_sequnlock_excl(&mount_lock);
    return res;
}

// Tells whether copying only the mount at dentry would reveal what a locked child covers. Direct
// children are enough to test, since deeper mounts are hidden or shown along with them. The tree
// must be held still by the caller.
bool has_locked_children(mount *mnt, dentry *dentry)
{
    for (mount *child : list_entries(&mnt->mnt_mounts, &mount::mnt_child)) {
        if (!is_subdir(child->mnt_mountpoint, dentry))
            continue;
        if (child->mnt.mnt_flags & MNT_LOCKED)
            return true;
    }
    return false;
}

// Pre-order step through root's subtree without a stack: first child, else next sibling, else the
// next sibling of the nearest ancestor that has one. With A holding B and D, and B holding C, the
// order is A, B, C, D, null. The mount lock or the namespace lock must keep the links still.
mount *next_mnt(mount *p, mount *root)
{
    list_head *next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        for (;;) {
            // Tested before looking for a sibling, so the walk cannot leave the subtree even when
            // root itself has siblings.
            if (p == root)
                return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts)
                break;
            p = p->mnt_parent;
        }
    }
    return list_entry(next, &mount::mnt_child);
}

// The root may have two references, the tree's and the caller's; each mount below it may have only
// the tree's. Anything above that means somebody uses it. The result is a snapshot, since
// references can be taken without this lock.
int may_umount_tree(vfsmount *m)
{
    mount *mnt = real_mount(m);
    bool busy = false;
    read_seqlock_excl(&mount_lock);
    for (mount *p = mnt; p; p = next_mnt(p, mnt)) {
        if (mnt_get_count(p) > (p == mnt ? 2 : 1)) {
            busy = true;
            break;
        }
    }
    read_sequnlock_excl(&mount_lock);
    return !busy;
}

// Unlike may_umount_tree, this judges the mount together with the copies that an unmount would
// propagate to. The 2 stands for the tree's reference and the caller's own.
int may_umount(vfsmount *mnt)
{
    int ret = 1;
    down_read(&namespace_sem);
    lock_mount_hash();
    if (propagate_mount_busy(real_mount(mnt), 2))
        ret = 0;
    unlock_mount_hash();
    up_read(&namespace_sem);
    return ret;
}

// ---- Mount points ------------------------------------------------------------------------------

static mountpoint *find_mountpoint(dentry *dentry)
{
    for (mountpoint *mp : hlist_entries(mp_hash(dentry), &mountpoint::m_hash))
        if (mp->m_dentry == dentry)
            return mp;
    return nullptr;
}

// The mount lock is held.
bool lookup_mountpoint(dentry *dentry, pinned_mountpoint *m)
{
    // On success the pin is linked into the record, and maybe_free_mountpoint keeps the record
    // while a pin exists. The pin therefore has to stay at the same address until unpin_mountpoint
    // unlinks it.
    mountpoint *mp = find_mountpoint(dentry);
    if (!mp)
        return false;
    hlist_add_head(&m->node, &mp->m_pins);
    m->mp = mp;
    return true;
}

// Finds or creates the record for a dentry and pins it. The namespace lock must be held and
// sleeping allowed, because the allocation happens outside the mount lock. On failure the pin is
// left untouched; on success it must be released by unpin_mountpoint.
int get_mountpoint(dentry *dentry, pinned_mountpoint *m)
{
    mountpoint *mp = nullptr;
    int ret;
    if (d_mountpoint(dentry)) {
        if (d_unlinked(dentry))
            return -ENOENT;
    again:
        read_seqlock_excl(&mount_lock);
        bool found = lookup_mountpoint(dentry, m);
        read_sequnlock_excl(&mount_lock);
        if (found) {
            ret = 0;
            goto done;
        }
    }
    // A record allocated on an earlier round is kept across the jump back, so at most one is
    // allocated per call. If another record is found in the end, the unused one is freed at the
    // exit.
    if (!mp)
        mp = static_cast<mountpoint *>(kmalloc(sizeof(*mp), GFP_KERNEL));
    if (!mp)
        return -ENOMEM;
    // Marks the dentry as a mount point before the record is published, and fails if the dentry
    // can no longer be one. The flag and the hashed record then belong together until
    // maybe_free_mountpoint removes both.
    ret = d_set_mounted(dentry);
    if (ret == -EBUSY)
        goto again; // someone else marked it meanwhile: theirs is hashed by now
    if (ret)
        goto done;
    read_seqlock_excl(&mount_lock);
    // The record owns this dentry reference. The mounts attached through it copy the pointer
    // without counting it, so they rely on the record staying alive while they are on its list.
    mp->m_dentry = dget(dentry);
    INIT_HLIST_HEAD(&mp->m_list);
    INIT_HLIST_HEAD(&mp->m_pins);
    hlist_add_head(&mp->m_hash, mp_hash(dentry));
    hlist_add_head(&m->node, &mp->m_pins);
    m->mp = mp;
    // Ownership has passed to the hash table; clearing the pointer turns the kfree at the exit
    // into a no-op.
    mp = nullptr;
    read_sequnlock_excl(&mount_lock);
done:
    kfree(mp);
    return ret;
}

// With nothing attached and no pin left the record goes: its dentry is an ordinary one again and
// the record moves to list, to be freed with its dentry's reference outside the mount lock.
static void maybe_free_mountpoint(mountpoint *mp, hlist_head *list)
{
    // Called each time a mount or a pin leaves the record, and does nothing until both lists are
    // empty. An attached mount or an outstanding pin is each sufficient to keep the record.
    if (!hlist_empty(&mp->m_list) || !hlist_empty(&mp->m_pins))
        return;
    dentry *d = mp->m_dentry;
    spin_lock(&d->d_lockref.lock);
    d->d_flags &= ~DF_MOUNTED;
    spin_unlock(&d->d_lockref.lock);
    hlist_del(&mp->m_hash);
    hlist_add_head(&mp->m_hash, list);
}

static void drop_mountpoints(hlist_head *list)
{
    // dput may sleep and may free the dentry, so this runs after the mount lock has been dropped.
    // The records are already out of the hash table and m_hash merely links them on the private
    // list.
    while (!hlist_empty(list)) {
        mountpoint *mp = container_of(list->first, mountpoint, m_hash);
        hlist_del(&mp->m_hash);
        dput(mp->m_dentry);
        kfree(mp);
    }
}

// The mount lock is held (either form) and, for the record's dentry, the namespace lock.
void unpin_mountpoint(pinned_mountpoint *m)
{
    // A pin that was never taken, or was already released, has a null record, so calling this
    // twice or on an empty pin does no harm.
    if (!m->mp)
        return;
    hlist_del(&m->node);
    maybe_free_mountpoint(m->mp, &ex_mountpoints);
    m->mp = nullptr;
}

// ---- Tree primitives ---------------------------------------------------------------------------

void mnt_set_mountpoint(mount *mnt, mountpoint *mp, mount *child_mnt)
{
    child_mnt->mnt_mountpoint = mp->m_dentry;
    child_mnt->mnt_parent = mnt;
    child_mnt->mnt_mp = mp;
    hlist_add_head(&child_mnt->mnt_mp_list, &mp->m_list);
}

// Publishes a mount whose parent and mount point are already set. A mount sitting on its parent's
// root is also recorded as the parent's overmount, which lets code reach the top of a stack
// without hash lookups; a parent has at most one.
void make_visible(mount *mnt)
{
    mount *parent = mnt->mnt_parent;
    if (unlikely(mnt->mnt_mountpoint == parent->mnt.mnt_root))
        parent->overmount = mnt;
    // Adding at the head lets a new mount be found before an older one at the same place, and the
    // RCU form lets lockless readers meet the entry only after its fields are set.
    hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

void attach_mnt(mount *mnt, mount *parent, mountpoint *mp)
{
    mnt_set_mountpoint(parent, mp, mnt);
    make_visible(mnt);
}

// Undoes the attachment and makes the mount its own parent again. The reference that the tree held
// is not dropped here: the caller must attach the mount elsewhere or queue it for a mntput.
static void __umount_mnt(mount *mnt, hlist_head *shrink_list)
{
    mount *parent = mnt->mnt_parent;
    if (unlikely(parent->overmount == mnt))
        parent->overmount = nullptr;
    mnt->mnt_parent = mnt;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    list_del_init(&mnt->mnt_child);
    // The entry keeps its forward pointer for readers still standing on it, which is why the final
    // reference is dropped only after an RCU grace period in namespace_unlock.
    hlist_del_init_rcu(&mnt->mnt_hash);
    hlist_del_init(&mnt->mnt_mp_list);
    mountpoint *mp = mnt->mnt_mp;
    mnt->mnt_mp = nullptr;
    maybe_free_mountpoint(mp, shrink_list);
}

void umount_mnt(mount *mnt) { __umount_mnt(mnt, &ex_mountpoints); }

// Moves a mount to another parent and place in one mount-lock section, so a lookup that raced with
// it sees the sequence change and retries. The old record is released last, after the new
// attachment, because it may be the same record and would otherwise be freed in between.
void mnt_change_mountpoint(mount *parent, mountpoint *mp, mount *mnt)
{
    mountpoint *old_mp = mnt->mnt_mp;
    mount *old_parent = mnt->mnt_parent;
    if (old_parent->overmount == mnt)
        old_parent->overmount = nullptr;
    list_del_init(&mnt->mnt_child);
    hlist_del_init(&mnt->mnt_mp_list);
    hlist_del_init_rcu(&mnt->mnt_hash);
    attach_mnt(mnt, parent, mp);
    maybe_free_mountpoint(old_mp, &ex_mountpoints);
}

// Used when a tree passes to a namespace with another owner. Restrictions the mounts carry now
// become permanent for the new owner: each option that is set gains its lock bit, and the
// access-time mode is frozen whatever it is.
void lock_mnt_tree(mount *mnt)
{
    for (mount *p = mnt; p; p = next_mnt(p, mnt)) {
        int flags = p->mnt.mnt_flags | MNT_LOCK_ATIME;
        if (flags & MNT_READONLY)
            flags |= MNT_LOCK_READONLY;
        if (flags & MNT_NODEV)
            flags |= MNT_LOCK_NODEV;
        if (flags & MNT_NOSUID)
            flags |= MNT_LOCK_NOSUID;
        if (flags & MNT_NOEXEC)
            flags |= MNT_LOCK_NOEXEC;
        // Children get locked so that the new owner cannot unmount one to see what it covers. The
        // root covers nothing inside this tree, and mounts on an expiry list must stay removable
        // by the expiry run.
        if (p != mnt && list_empty(&p->mnt_expire))
            flags |= MNT_LOCKED;
        p->mnt.mnt_flags = flags;
    }
}

// Mounts whose namespace changed while it or the previous one has watchers, reported when the
// namespace lock is released (under the namespace lock).
static constinit list_head notify_list = LIST_HEAD_INIT(notify_list);

static bool mnt_ns_has_watchers(const mnt_namespace *ns)
{
    return ns && ns != MNT_NS_INTERNAL && READ_ONCE(ns->n_fsnotify_marks);
}

// Compares the current namespace with the one last reported. Without watchers on either side the
// change is simply recorded as seen, so a watcher added later is not told about old moves. A mount
// already queued is not queued again, so several changes under one lock collapse into one report.
void mnt_notify_add(mount *m)
{
    if (!mnt_ns_has_watchers(m->mnt_ns) && !mnt_ns_has_watchers(m->prev_ns)) {
        m->prev_ns = m->mnt_ns;
        return;
    }
    if (list_empty(&m->to_notify))
        list_add_tail(&m->to_notify, &notify_list);
}

// With the namespace lock held for reading: attach, detach or move events for each mount on the
// notify list.
static void notify_mnt_list()
{
    while (!list_empty(&notify_list)) {
        mount *m = list_first_entry(&notify_list, &mount::to_notify);
        mnt_namespace *prev = m->prev_ns == MNT_NS_INTERNAL ? nullptr : m->prev_ns;
        mnt_namespace *cur = m->mnt_ns == MNT_NS_INTERNAL ? nullptr : m->mnt_ns;
        // The same namespace before and after means the mount moved within it, reported as a
        // detach and an attach in one event. Otherwise each side is told its own half. The
        // internal marker counts as no namespace.
        if (prev == cur) {
            if (cur)
                fsnotify_mnt(FSN_MNT_ATTACH | FSN_MNT_DETACH, cur, &m->mnt);
        } else {
            if (prev)
                fsnotify_mnt(FSN_MNT_DETACH, prev, &m->mnt);
            if (cur)
                fsnotify_mnt(FSN_MNT_ATTACH, cur, &m->mnt);
        }
        // The current namespace becomes the baseline for the next comparison, so a later move is
        // measured from here.
        m->prev_ns = m->mnt_ns;
        list_del_init(&m->to_notify);
    }
}

// ---- Namespace membership ----------------------------------------------------------------------

void mnt_add_to_ns(mnt_namespace *ns, mount *mnt)
{
    if (WARN_ON(mnt_ns_attached(mnt)))
        return;
    // The tree is ordered by unique id. Charging the mount to nr_mounts is left to the caller,
    // which either counts one by one or turns a reservation into a total.
    mnt->mnt_ns = ns;
    rbtree_node **link = &ns->mounts.node, *parent = nullptr;
    // Each flag survives only if the descent never turned the other way: going right throughout
    // means a new largest id, going left throughout a new smallest. For an empty tree both stay
    // true and the mount becomes first and last.
    bool mnt_first_node = true, mnt_last_node = true;
    while (*link) {
        parent = *link;
        if (mnt->mnt_id_unique < container_of(parent, mount, mnt_node)->mnt_id_unique) {
            link = &parent->left;
            mnt_last_node = false;
        } else {
            link = &parent->right;
            mnt_first_node = false;
        }
    }
    if (mnt_last_node)
        ns->mnt_last_node = &mnt->mnt_node;
    if (mnt_first_node)
        ns->mnt_first_node = &mnt->mnt_node;
    rb_link_node(&mnt->mnt_node, parent, link);
    rb_insert_color(&mnt->mnt_node, &ns->mounts);
    mnt_notify_add(mnt);
}

// Takes the mount out of the namespace's tree but leaves mnt_ns and nr_mounts alone; umount_tree
// and attach_recursive_mnt settle those afterwards because they still need to know where the mount
// came from.
void move_from_ns(mount *mnt)
{
    mnt_namespace *ns = mnt->mnt_ns;
    WARN_ON(!mnt_ns_attached(mnt));
    // The cached ends have to move before the erase, while the neighbours can still be found from
    // this node.
    if (ns->mnt_last_node == &mnt->mnt_node)
        ns->mnt_last_node = rb_prev(&mnt->mnt_node);
    if (ns->mnt_first_node == &mnt->mnt_node)
        ns->mnt_first_node = rb_next(&mnt->mnt_node);
    rb_erase(&mnt->mnt_node, &ns->mounts);
    RB_CLEAR_NODE(&mnt->mnt_node);
}

static void __touch_mnt_namespace(mnt_namespace *ns)
{
    // Wakes pollers only if the namespace has not yet recorded the current event. umount_tree
    // calls this for each mount, so taking down a hundred mounts under one event wakes the pollers
    // once.
    if (ns && ns->event != event) {
        ns->event = event;
        wake_up_interruptible(&ns->poll);
    }
}

void touch_mnt_namespace(mnt_namespace *ns)
{
    if (ns) {
        ns->event = ++event;
        wake_up_interruptible(&ns->poll);
    }
}

constinit unsigned int sysctl_mount_max = 100000;

const ctl_table fs_namespace_sysctls[1] = {
    {.procname = "mount-max", .data = &sysctl_mount_max, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ONE, .extra2 = nullptr},
};

static int init_fs_namespace_sysctls()
{
    register_sysctl_init("fs", fs_namespace_sysctls);
    return 0;
}
fs_initcall(init_fs_namespace_sysctls);

// Checks that the subtree fits and reserves room for it. The subtractions are done in steps so
// that nothing wraps: with a limit of 100, 90 mounts and 6 pending, 4 are left, and a tree of 5
// gets -ENOSPC. The reservation becomes part of nr_mounts when attach_recursive_mnt adds the
// mounts.
int count_mounts(mnt_namespace *ns, mount *mnt)
{
    unsigned int max = READ_ONCE(sysctl_mount_max);
    if (ns->nr_mounts >= max)
        return -ENOSPC;
    max -= ns->nr_mounts;
    if (ns->pending_mounts >= max)
        return -ENOSPC;
    max -= ns->pending_mounts;
    unsigned int mounts = 0;
    for (mount *p = mnt; p; p = next_mnt(p, mnt))
        mounts++;
    if (mounts > max)
        return -ENOSPC;
    ns->pending_mounts += mounts;
    return 0;
}

// ---- The namespace lock ------------------------------------------------------------------------

void namespace_lock() { down_write(&namespace_sem); }

// A namespace whose tree was unmounted, or attached elsewhere, under the lock: freed when the
// lock is released.
static constinit mnt_namespace *emptied_ns = nullptr;

// Everything queued under the lock is moved to local lists before the lock is released, since
// another holder may start filling the shared ones right after. The rest of the cleanup may sleep
// or take other locks, so it runs outside.
void namespace_unlock()
{
    hlist_head head, mps;
    mnt_namespace *ns = emptied_ns;
    emptied_ns = nullptr;
    hlist_move_list(&unmounted, &head);
    hlist_move_list(&ex_mountpoints, &mps);
    if (list_empty(&notify_list)) {
        up_write(&namespace_sem);
    } else {
        // Events need the mounts and namespaces to stay put but change no tree, so writers stay
        // out while other readers may proceed.
        downgrade_write(&namespace_sem);
        notify_mnt_list();
        up_read(&namespace_sem);
    }
    drop_mountpoints(&mps);
    // The tree of this namespace was detached under the same lock, so only the record and its
    // charge remain. It must follow the notifications above, which may still name the namespace.
    if (ns)
        free_mnt_ns(ns);
    if (hlist_empty(&head))
        return;
    // Lockless walkers may still be on the unmounted mounts' hash links.
    synchronize_rcu_expedited();
    // Each mount's tree reference is dropped here. For a mount nobody else uses this is the last
    // one, and mntput carries on with the cleanup.
    while (!hlist_empty(&head)) {
        mount *m = container_of(head.first, mount, mnt_mp_list);
        hlist_del_init(&m->mnt_mp_list);
        mntput(&m->mnt);
    }
}

// ---- References and cleanup --------------------------------------------------------------------

static void cleanup_mnt(mount *mnt)
{
    // A writer still counted here would mean a missing mnt_put_write_access, since write access is
    // used under a reference to the mount.
    WARN_ON(mnt->mnt_writers);
    if (unlikely(!hlist_empty(&mnt->mnt_pins)))
        mnt_pin_kill(mnt);
    // Children that were still attached when the last reference went were set aside by
    // mntput_no_expire_slow. Their tree references are dropped now, so a chain of nested mounts
    // comes down one level at a time.
    while (!hlist_empty(&mnt->mnt_stuck_children)) {
        mount *m = container_of(mnt->mnt_stuck_children.first, mount, mnt_mp_list);
        hlist_del_init(&m->mnt_mp_list);
        mntput(&m->mnt);
    }
    fsnotify_vfsmount_delete(&mnt->mnt);
    dput(mnt->mnt.mnt_root);
    // May shut down the file system and sleep for long, which is why ordinary mounts arrive here
    // through task work or a work item and not straight from mntput.
    deactivate_super(mnt->mnt.mnt_sb);
    mnt_free_id(mnt);
    // Lockless walkers may still read the record, so its memory outlives the id and the root by a
    // grace period. The same rcu_head served as the task-work entry before and is free for reuse
    // by the time this runs.
    call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

static void __cleanup_mnt(rcu_head *head) { cleanup_mnt(container_of(head, mount, mnt_rcu)); }

static delayed_work delayed_mntput_work; // set up by mnt_init
static constinit llist_head delayed_mntput_list = LLIST_HEAD_INIT(delayed_mntput_list);

static void delayed_mntput(work_item *)
{
    llist_node *node = llist_del_all(&delayed_mntput_list);
    while (node) {
        mount *m = container_of(node, mount, mnt_llist);
        // The next pointer is read first because cleanup_mnt gives the mount away to be freed.
        node = node->next;
        cleanup_mnt(m);
    }
}

static void mntput_no_expire_slow(mount *mnt);

static __always_inline void mntput_no_expire(mount *mnt)
{
    if (likely(mntput_in_namespace(mnt)))
        return;
    mntput_no_expire_slow(mnt);
}

static void mntput_no_expire_slow(mount *mnt)
{
    rcu_read_lock();
    // While a mount is in a namespace the namespace holds a reference, so this cannot be the last
    // one and a plain decrement will do. umount_tree clears the field and waits for a grace period
    // before dropping the tree's reference, and that ordering keeps this shortcut valid.
    if (likely(READ_ONCE(mnt->mnt_ns))) {
        mnt_add_count(mnt, -1);
        rcu_read_unlock();
        return;
    }
    lock_mount_hash();
    smp_mb(); // against the count and sample of __legitimize_mnt
    mnt_add_count(mnt, -1);
    int count = mnt_get_count(mnt);
    if (count != 0) {
        WARN_ON_ONCE(count < 0);
        rcu_read_unlock();
        unlock_mount_hash();
        return;
    }
    // Two callers can each see a count of zero if a lockless lookup briefly raised it in between.
    // The flag, set under the mount lock, lets exactly one of them go on to the cleanup.
    if (unlikely(mnt->mnt.mnt_flags & MNT_DOOMED)) {
        rcu_read_unlock();
        unlock_mount_hash();
        return;
    }
    mnt->mnt.mnt_flags |= MNT_DOOMED;
    rcu_read_unlock();
    list_del(&mnt->mnt_instance);
    if (unlikely(!list_empty(&mnt->mnt_expire)))
        list_del(&mnt->mnt_expire);
    HLIST_HEAD(mps);
    // Children kept on an unmounted parent are detached now, since the parent will not be there to
    // hold them. Their references go with them to the stuck list, and their mount-point records to
    // a local list, because ex_mountpoints belongs to the namespace lock, which is not held here.
    while (!list_empty(&mnt->mnt_mounts)) {
        mount *p = list_first_entry(&mnt->mnt_mounts, &mount::mnt_child);
        __umount_mnt(p, &mps);
        hlist_add_head(&p->mnt_mp_list, &mnt->mnt_stuck_children);
    }
    unlock_mount_hash();
    drop_mountpoints(&mps);

    if (likely(!(mnt->mnt.mnt_flags & MNT_INTERNAL))) {
        task_struct *task = current;
        // A user task runs the cleanup on its way back to user space, so a system call that
        // dropped the last reference finishes it before the caller continues. Adding the work
        // fails for an exiting task, which then uses the list like a kernel thread.
        if (likely(!(task->flags & PF_KTHREAD))) {
            init_task_work(&mnt->mnt_rcu, __cleanup_mnt);
            if (!task_work_add(task, &mnt->mnt_rcu, TWA_RESUME))
                return;
        }
        // llist_add reports whether the list was empty, so the work is scheduled once per batch;
        // later additions are picked up by the run already pending.
        if (llist_add(&mnt->mnt_llist, &delayed_mntput_list))
            schedule_delayed_work(&delayed_mntput_work, 1);
        return;
    }
    // Internal mounts are cleaned up at once in the caller's context, so whoever drops the last
    // reference to one must be able to sleep.
    cleanup_mnt(mnt);
}

void mntput(vfsmount *mnt)
{
    if (!mnt)
        return;
    mount *m = real_mount(mnt);
    // Use of a mount clears its expiry mark, so that expiry takes only mounts untouched between
    // two passes. Reading first avoids dirtying a shared cache line on each put.
    if (unlikely(m->mnt_expiry_mark))
        WRITE_ONCE(m->mnt_expiry_mark, 0);
    mntput_no_expire(m);
}

vfsmount *mntget(vfsmount *mnt)
{
    if (mnt)
        mnt_add_count(real_mount(mnt), 1);
    return mnt;
}

// Clearing the namespace pushes later mntput calls onto the slow path, where the last reference is
// noticed. Callers must let an RCU grace period pass before their own mntput, because others may
// still be inside the fast path.
void mnt_make_shortterm(vfsmount *mnt)
{
    if (mnt)
        WRITE_ONCE(real_mount(mnt)->mnt_ns, nullptr);
}

// ---- Write access ------------------------------------------------------------------------------

bool __mnt_is_readonly(vfsmount *mnt) { return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & SBF_RDONLY); }

static bool mnt_is_readonly(vfsmount *mnt)
{
    // A set transition flag means a switch to read-only is in progress or done, so writers are
    // turned away even before the flags themselves say so.
    if (READ_ONCE(mnt->mnt_sb->s_readonly_remount))
        return true;
    smp_rmb(); // the transition flag before the flags it announces
    return __mnt_is_readonly(mnt);
}

// Counts the caller as a writer of this mount or returns -EROFS with nothing held. It does not
// guard against a frozen file system; mnt_want_write adds that. Each success needs one
// mnt_put_write_access.
int mnt_get_write_access(vfsmount *m)
{
    mount *mnt = real_mount(m);
    int ret = 0;
    preempt_disable();
    mnt->mnt_writers++;
    smp_mb(); // the count before the hold bit; the read-only switch sets the bit then reads the count
    // A switch to read-only may be checking the counts right now. The writer stays counted while
    // it waits, so the switch either sees it and fails or has finished first. Preemption is
    // enabled in the loop so that the holder of the bit can run on this processor.
    while (READ_ONCE(mnt->mnt_write_hold)) {
        preempt_enable();
        cpu_relax();
        preempt_disable();
    }
    smp_rmb(); // the hold bit before the read-only flags it guarded
    if (mnt_is_readonly(m)) {
        mnt->mnt_writers--;
        ret = -EROFS;
    }
    preempt_enable();
    return ret;
}

void mnt_put_write_access(vfsmount *mnt)
{
    preempt_disable();
    real_mount(mnt)->mnt_writers--;
    preempt_enable();
}

// Freeze protection comes first, because it may block until the file system is thawed and must not
// do so while counted as a writer. On failure both are undone, and on success mnt_drop_write
// releases them in the reverse order.
int mnt_want_write(vfsmount *m)
{
    sb_start_write(m->mnt_sb);
    int ret = mnt_get_write_access(m);
    if (ret)
        sb_end_write(m->mnt_sb);
    return ret;
}

void mnt_drop_write(vfsmount *mnt)
{
    mnt_put_write_access(mnt);
    sb_end_write(mnt->mnt_sb);
}

int mnt_get_write_access_file(struct file *file)
{
    if (file->f_mode & FMODE_WRITER) {
        // The open already holds write access; only a read-only mount refuses more writing.
        if (__mnt_is_readonly(file->f_path.mnt))
            return -EROFS;
        return 0;
    }
    return mnt_get_write_access(file->f_path.mnt);
}

// Mirrors the get: a file open for writing took no extra count there, so none is returned here.
void mnt_put_write_access_file(struct file *file)
{
    if (!(file->f_mode & FMODE_WRITER))
        mnt_put_write_access(file->f_path.mnt);
}

int mnt_want_write_file(struct file *file)
{
    super_block *sb = file->f_path.mnt->mnt_sb;
    sb_start_write(sb);
    int ret = mnt_get_write_access_file(file);
    if (ret)
        sb_end_write(sb);
    return ret;
}

void mnt_drop_write_file(struct file *file)
{
    mnt_put_write_access_file(file);
    sb_end_write(file->f_path.mnt->mnt_sb);
}

// Holds off writers on each writable mount of the super block and checks that none is active. On
// success s_readonly_remount is left set, so new writers keep being refused after the hold bits
// clear; the caller then completes the remount.
int sb_prepare_remount_readonly(super_block *sb)
{
    // Files that are unlinked but still open will need writes when they finally go, so such a file
    // system cannot become read-only. The count is read again below, as an unlink may have come in
    // before the writers were held off.
    if (atomic_read(&sb->s_remove_count))
        return -EBUSY;
    int err = 0;
    read_seqlock_excl(&mount_lock);
    for (mount *mnt : list_entries(&sb->s_mounts, &mount::mnt_instance)) {
        if (mnt->mnt.mnt_flags & MNT_READONLY)
            continue;
        WRITE_ONCE(mnt->mnt_write_hold, true);
        smp_mb(); // the hold bit before the count; writers count first and test the bit after
        if (READ_ONCE(mnt->mnt_writers) > 0) {
            err = -EBUSY;
            break;
        }
    }
    if (!err && atomic_read(&sb->s_remove_count))
        err = -EBUSY;
    if (!err) {
        WRITE_ONCE(sb->s_readonly_remount, 1);
        smp_wmb(); // the flag before the hold bits are released
    }
    // Clears the bit on every mount, including those skipped above or not reached because of the
    // break; clearing one that was not set changes nothing.
    for (mount *mnt : list_entries(&sb->s_mounts, &mount::mnt_instance))
        WRITE_ONCE(mnt->mnt_write_hold, false);
    read_sequnlock_excl(&mount_lock);
    return err;
}

// ---- Taking trees apart ------------------------------------------------------------------------

// Whether a mount of an unmounted set leaves its parent: one whose parent stays mounted always
// does, and a synchronous unmount detaches everything; otherwise a connected unmount or a
// locked mount keeps it on the parent, to be released with it.
static bool disconnect_mount(mount *mnt, int how)
{
    if (!mnt_has_parent(mnt))
        return true;
    if (!(mnt->mnt_parent->mnt.mnt_flags & MNT_UMOUNT))
        return true;
    if (how & UMOUNT_SYNC)
        return true;
    if (how & UMOUNT_CONNECTED)
        return false;
    if (mnt->mnt.mnt_flags & MNT_LOCKED)
        return false;
    return true;
}

// Unmounts a whole subtree, and with UMOUNT_PROPAGATE its propagated copies. Namespace lock and
// mount lock must be held. Mounts end up on the unmounted list, or stay on an unmounted parent,
// and their references are dropped later by namespace_unlock or by the parent's cleanup.
void umount_tree(mount *mnt, int how)
{
    LIST_HEAD(tmp_list);
    if (how & UMOUNT_PROPAGATE)
        propagate_mount_unlock(mnt);
    // Collecting comes first, because the walk depends on the child links that the next loop cuts.
    // All mounts are flagged before any is detached, so disconnect_mount can tell a parent that is
    // also leaving from one that stays.
    for (mount *p = mnt; p; p = next_mnt(p, mnt)) {
        p->mnt.mnt_flags |= MNT_UMOUNT;
        if (mnt_ns_attached(p))
            move_from_ns(p);
        list_add_tail(&p->mnt_list, &tmp_list);
    }
    for (mount *p : list_entries(&tmp_list, &mount::mnt_list))
        list_del_init(&p->mnt_child);
    if (how & UMOUNT_PROPAGATE)
        propagate_umount(&tmp_list);
    // Done before the mounts are scattered, so that none is left as a peer, master or slave of a
    // live mount.
    bulk_make_private(&tmp_list);
    while (!list_empty(&tmp_list)) {
        mount *p = list_first_entry(&tmp_list, &mount::mnt_list);
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        mnt_namespace *ns = p->mnt_ns;
        if (ns && ns != MNT_NS_INTERNAL) {
            // The namespace pointer is still needed for the count and for waking pollers, so it is
            // cleared only afterwards. From then on mntput takes the slow path for this mount.
            ns->nr_mounts--;
            __touch_mnt_namespace(ns);
        }
        p->mnt_ns = nullptr;
        if (how & UMOUNT_SYNC)
            p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;
        bool disconnect = disconnect_mount(p, how);
        // A mount that stays connected goes back on its parent's child list, from which it was
        // removed above, and is found again when the parent is cleaned up. The others leave the
        // hash and release their mount point.
        if (mnt_has_parent(p)) {
            if (!disconnect)
                list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
            else
                umount_mnt(p);
        }
        if (disconnect)
            hlist_add_head(&p->mnt_mp_list, &unmounted);
        mnt_notify_add(p);
    }
}

// Takes down whatever is mounted on a dentry, in any namespace, when the dentry itself goes away.
// The pin keeps the record alive while its list is emptied.
void __detach_mounts(dentry *dentry)
{
    pinned_mountpoint mp = {};
    namespace_lock();
    lock_mount_hash();
    if (!lookup_mountpoint(dentry, &mp))
        goto out_unlock;
    event++;
    while (!hlist_empty(&mp.mp->m_list)) {
        mount *mnt = container_of(mp.mp->m_list.first, mount, mnt_mp_list);
        // A mount already unmounted but left connected is in no namespace any more, so detaching
        // it and queuing its reference is enough. Each round removes at least the first mount of
        // the list, so the loop ends.
        if (mnt->mnt.mnt_flags & MNT_UMOUNT) {
            umount_mnt(mnt);
            hlist_add_head(&mnt->mnt_mp_list, &unmounted);
        } else {
            umount_tree(mnt, UMOUNT_CONNECTED);
        }
    }
    unpin_mountpoint(&mp);
out_unlock:
    unlock_mount_hash();
    namespace_unlock();
}

// ---- Copying -----------------------------------------------------------------------------------

bool __is_local_mountpoint(const dentry *dentry)
{
    // A task without a namespace proxy, for instance one that is exiting, has no local mounts. The
    // scan covers the whole namespace, since the hash needs a parent mount and only the dentry is
    // known.
    mnt_namespace *ns = current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
    if (!ns)
        return false;
    bool found = false;
    down_read(&namespace_sem);
    for (rbtree_node *n = rb_first(&ns->mounts); n; n = rb_next(n)) {
        mount *m = container_of(n, mount, mnt_node);
        if (m->mnt_mountpoint == dentry && mnt_has_parent(m)) {
            found = true;
            break;
        }
    }
    up_read(&namespace_sem);
    return found;
}

// Makes a new mount of the same super block with root as its root, attached nowhere and in no
// namespace. The caller keeps old and its propagation links still with the namespace lock. The
// result has one reference; failure is an error pointer, never null.
mount *clone_mnt(mount *old, dentry *root, int flag)
{
    mount *mnt = alloc_vfsmnt(old->mnt_devname);
    if (!mnt)
        return static_cast<mount *>(ERR_PTR(-ENOMEM));
    // Flags that describe the state of the old mount, as opposed to its options, are not
    // inherited; MNT_LOCKED and similar bits are added back by callers where they apply.
    mnt->mnt.mnt_flags = READ_ONCE(old->mnt.mnt_flags) & ~MNT_INTERNAL_FLAGS;
    // A slave or private copy starts outside the group. Otherwise it inherits the group id and is
    // linked among the peers below. CL_MAKE_SHARED gives a new group only to a copy that has none.
    if (flag & (CL_SLAVE | CL_PRIVATE))
        mnt->mnt_group_id = 0;
    else
        mnt->mnt_group_id = old->mnt_group_id;
    if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
        int err = mnt_alloc_group_id(mnt);
        if (err) {
            // Nothing has seen this mount yet and setup_mnt has not run, so the id and the memory
            // can be released directly without a grace period.
            mnt_free_id(mnt);
            free_vfsmnt(mnt);
            return static_cast<mount *>(ERR_PTR(err));
        }
    }
    if (mnt->mnt_group_id)
        set_mnt_shared(mnt);
    mnt->mnt.mnt_idmap = mnt_idmap_get(mnt_idmap(&old->mnt));
    setup_mnt(mnt, root);
    if (flag & CL_PRIVATE)
        return mnt;
    if (peers(mnt, old))
        list_add(&mnt->mnt_share, &old->mnt_share);
    // A slave copy of a shared mount receives its events. If the original is not shared but is
    // itself a slave, the copy joins it under the same master, so it keeps receiving from where
    // the original does.
    if ((flag & CL_SLAVE) && IS_MNT_SHARED(old)) {
        list_add(&mnt->mnt_slave, &old->mnt_slave_list);
        mnt->mnt_master = old;
    } else if (IS_MNT_SLAVE(old)) {
        list_add(&mnt->mnt_slave, &old->mnt_slave);
        mnt->mnt_master = old->mnt_master;
    }
    return mnt;
}

// The last mount of p's subtree in pre-order, so that next_mnt continues after the subtree.
static mount *skip_mnt_tree(mount *p)
{
    // With next_mnt: if B holds C and D is B's sibling, this returns C for B, and the next step
    // from C is D. A mount without children is returned unchanged.
    list_head *prev = p->mnt_mounts.prev;
    while (prev != &p->mnt_mounts) {
        p = list_entry(prev, &mount::mnt_child);
        prev = p->mnt_mounts.prev;
    }
    return p;
}

// Copies the part of the tree at and below dentry. Children outside it are left out, and so are
// unbindable mounts and namespace files with everything on them, unless the flags ask for them.
// The namespace lock must be held.
mount *copy_tree(mount *src_root, dentry *dentry, int flag)
{
    if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(src_root))
        return static_cast<mount *>(ERR_PTR(-EINVAL));
    if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
        return static_cast<mount *>(ERR_PTR(-EINVAL));
    mount *res = clone_mnt(src_root, dentry, flag);
    if (IS_ERR(res))
        return res;
    // p is the source of q, the last copy made; both climb together to the copy's parent.
    mount *p = src_root, *q = res, *err = nullptr;
    for (mount *r : list_entries(&src_root->mnt_mounts, &mount::mnt_child)) {
        if (!is_subdir(r->mnt_mountpoint, dentry))
            continue;
        for (mount *s = r; s; s = next_mnt(s, r)) {
            if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) {
                // Leaving out a locked mount would uncover what it hides, so the copy as a whole
                // is refused and not merely pruned.
                if (s->mnt.mnt_flags & MNT_LOCKED) {
                    err = static_cast<mount *>(ERR_PTR(-EPERM));
                    goto out;
                }
                s = skip_mnt_tree(s);
                continue;
            }
            if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root)) {
                s = skip_mnt_tree(s);
                continue;
            }
            // The walk may have finished one or more subtrees since the last copy. Climbing both
            // sides by equal steps finds the copy of s's parent: after copying A, B and C, a
            // sibling D of B takes p from C to A and q from the copy of C to the copy of A.
            while (p != s->mnt_parent) {
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            mount *parent = q;
            q = clone_mnt(p, p->mnt.mnt_root, flag);
            if (IS_ERR(q)) {
                err = q;
                goto out;
            }
            lock_mount_hash();
            // clone_mnt dropped the lock bit, but a child that was locked in place must be locked
            // in the copy as well. The root's own bit is not copied here; callers decide about it.
            if (p->mnt.mnt_flags & MNT_LOCKED)
                q->mnt.mnt_flags |= MNT_LOCKED;
            // Only a source on an expiry list has one to share: a copy linked to a lone source
            // would count as expirable and escape lock_mnt_tree.
            if ((flag & CL_EXPIRE) && !list_empty(&p->mnt_expire))
                list_add(&q->mnt_expire, &p->mnt_expire);
            // The copy reuses the source's mount-point record, which exists because the source is
            // attached through it. No allocation is needed, so this can be done under the mount
            // lock.
            attach_mnt(q, parent, p->mnt_mp);
            unlock_mount_hash();
        }
    }
    return res;
out:
    // Unmounts what has been copied so far, since it already forms a proper tree. The synchronous
    // form detaches everything, and the mounts are freed when the caller releases the namespace
    // lock.
    lock_mount_hash();
    umount_tree(res, UMOUNT_SYNC);
    unlock_mount_hash();
    return err;
}

// ---- Expiry ------------------------------------------------------------------------------------

void mnt_set_expiry(vfsmount *mnt, list_head *expiry_list)
{
    read_seqlock_excl(&mount_lock);
    list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
    read_sequnlock_excl(&mount_lock);
}

// An unused mount goes on the second pass: the first sets its mark, any mntput in between clears
// it, and a pass that finds the mark still set and the mount idle takes it. A busy mount keeps its
// place and is tested again next time.
void mark_mounts_for_expiry(list_head *mounts)
{
    if (list_empty(mounts))
        return;
    LIST_HEAD(graveyard);
    namespace_lock();
    lock_mount_hash();
    for (mount *mnt : list_entries_safe(mounts, &mount::mnt_expire)) {
        if (!is_mounted(&mnt->mnt))
            continue;
        // The 1 is the tree's reference alone, since this function holds none. The exchange sets
        // the mark even for a mount that then proves busy.
        if (!xchg(&mnt->mnt_expiry_mark, 1) || propagate_mount_busy(mnt, 1))
            continue;
        list_move(&mnt->mnt_expire, &graveyard);
    }
    // Mounts are taken from the head each round because umount_tree may remove others from this
    // list too, for example a child of the one being unmounted; a saved next pointer could then be
    // stale.
    while (!list_empty(&graveyard)) {
        mount *mnt = list_first_entry(&graveyard, &mount::mnt_expire);
        touch_mnt_namespace(mnt->mnt_ns);
        umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
    }
    unlock_mount_hash();
    namespace_unlock();
}

// ---- Permission predicates ---------------------------------------------------------------------

static mnt_namespace *current_mnt_ns() { return current->nsproxy->mnt_ns; }

// Judged against the owner of the caller's mount namespace, not the caller's own user namespace,
// so a new user namespace alone gives no right over an inherited mount tree.
bool may_mount() { return ns_capable(current_mnt_ns()->user_ns, CAP_SYS_ADMIN); }

static bool check_mnt(const mount *mnt) { return mnt->mnt_ns == current_mnt_ns(); }

bool our_mnt(vfsmount *mnt) { return check_mnt(real_mount(mnt)); }

// A detached tree the caller may use: in an anonymous namespace made from nothing or from the
// caller's own namespace.
static bool check_anonymous_mnt(const mount *mnt)
{
    mnt_namespace *ns = READ_ONCE(mnt->mnt_ns);
    if (!ns || ns == MNT_NS_INTERNAL || !is_anon_ns(ns))
        return false;
    // Zero means the tree did not come from a mounted source. Otherwise seq_origin holds the id of
    // the namespace first copied from, and it must be the caller's.
    u64 origin = ns->seq_origin;
    return !origin || origin == current_mnt_ns()->ns.ns_id;
}

static bool anon_ns_root(const mount *m)
{
    // True only for the root of a detached tree. Once the tree is attached somewhere its mounts
    // carry another namespace, and the test fails.
    mnt_namespace *ns = READ_ONCE(m->mnt_ns);
    return ns && ns != MNT_NS_INTERNAL && is_anon_ns(ns) && ns->root == m;
}

// Stops a namespace of a non-initial user from getting a fuller view of certain file systems than
// it already has. False allows the mount. For that some mount of the same type in the namespace
// must show the whole file system, and its locked options are then merged into the new flags.
bool mount_too_revealing(const super_block *sb, int *new_mnt_flags)
{
    constexpr unsigned long required_iflags = SBI_NOEXEC | SBI_NODEV;
    mnt_namespace *ns = current_mnt_ns();
    if (ns->user_ns == &init_user_ns)
        return false;
    unsigned long s_iflags = sb->s_iflags;
    if (!(s_iflags & SBI_USERNS_VISIBLE))
        return false;
    // Such a file system must also forbid programs and devices for the super block as a whole. One
    // that does not is refused with a warning.
    if ((s_iflags & required_iflags) != required_iflags) {
        WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required_iflags);
        return true;
    }
    bool visible = false;
    down_read(&namespace_sem);
    for (rbtree_node *node = rb_first(&ns->mounts); node; node = rb_next(node)) {
        mount *mnt = container_of(node, mount, mnt_node);
        if (mnt->mnt.mnt_sb->s_type != sb->s_type)
            continue;
        // A mount of a subdirectory proves nothing about the rest of the file system, so only
        // full-root mounts serve as evidence.
        if (mnt->mnt.mnt_root != mnt->mnt.mnt_sb->s_root)
            continue;
        int mnt_flags = mnt->mnt.mnt_flags;
        if (mnt->mnt.mnt_sb->s_flags & SBF_RDONLY)
            mnt_flags |= MNT_LOCK_READONLY;
        // The new mount may not be laxer than the one vouching for it: a locked read-only state
        // requires a read-only request, and a locked access-time mode requires the same mode.
        // Another mount may still qualify, so the scan goes on.
        if ((mnt_flags & MNT_LOCK_READONLY) && !(*new_mnt_flags & MNT_READONLY))
            continue;
        if ((mnt_flags & MNT_LOCK_ATIME) && ((mnt_flags & MNT_ATIME_MASK) != (*new_mnt_flags & MNT_ATIME_MASK)))
            continue;
        // A locked child hides what it covers unless that is a directory that stays empty.
        bool hidden = false;
        for (mount *child : list_entries(&mnt->mnt_mounts, &mount::mnt_child)) {
            if (!(child->mnt.mnt_flags & MNT_LOCKED))
                continue;
            if (!is_empty_dir_inode(child->mnt_mountpoint->d_inode)) {
                hidden = true;
                break;
            }
        }
        if (hidden)
            continue;
        *new_mnt_flags |= mnt_flags & (MNT_LOCK_READONLY | MNT_LOCK_ATIME | MNT_ATIME_MASK);
        visible = true;
        break;
    }
    up_read(&namespace_sem);
    return !visible;
}

// Shared and slave can both be set for one mount; private is reported only when none of the others
// applies.
u64 mnt_to_propagation_flags(const mount *m)
{
    u64 flags = 0;
    if (IS_MNT_SHARED(m))
        flags |= MS_SHARED;
    if (IS_MNT_SLAVE(m))
        flags |= MS_SLAVE;
    if (IS_MNT_UNBINDABLE(m))
        flags |= MS_UNBINDABLE;
    if (!flags)
        flags |= MS_PRIVATE;
    return flags;
}

u64 vfsmount_to_propagation_flags(vfsmount *mnt) { return mnt_to_propagation_flags(real_mount(mnt)); }

// ---- Messages ----------------------------------------------------------------------------------

void warn_mandlock()
{
    pr_warn_once("=======================================================\n"
                 "WARNING: The mand mount option has been deprecated and\n"
                 "         and is ignored by this kernel. Remove the mand\n"
                 "         option from the mount to silence this warning.\n"
                 "=======================================================\n");
}

void mnt_warn_timestamp_expiry(const path *mountpoint, vfsmount *mnt)
{
    super_block *sb = mnt->mnt_sb;
    // The warning appears at most once per super block, and not for a read-only mount, which
    // writes no new timestamps.
    if (__mnt_is_readonly(mnt) || (sb->s_iflags & SBI_TS_EXPIRY_WARNED))
        return;
    // Quiet while the last representable time is at least 946080000 seconds, or 10950 days, away.
    if (ktime_get_real_seconds() + 946080000 <= sb->s_time_max)
        return;
    char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
    // A failed buffer is turned into an error pointer, so both ways of not knowing the path end in
    // the same fallback text. The kfree below accepts the null buffer.
    const char *mntpath = buf ? d_path(mountpoint, buf, PATH_MAX) : static_cast<const char *>(ERR_PTR(-ENOMEM));
    if (IS_ERR(mntpath))
        mntpath = "(unknown)";
    time64_t when = sb->s_time_max;
    pr_warn("%s filesystem being %s at %s supports timestamps until %ptTd (0x%llx)\n", sb->s_type->name,
            is_mounted(mnt) ? "remounted" : "mounted", mntpath, &when, (unsigned long long)sb->s_time_max);
    sb->s_iflags |= SBI_TS_EXPIRY_WARNED;
    kfree(buf);
}

// ---- Mount namespaces --------------------------------------------------------------------------

// The inode number every anonymous namespace shows.
constexpr u32 MNT_NS_ANON_INO = 0xeffffff7;

static mnt_namespace *to_mnt_ns(namespace_common *ns) { return container_of(ns, mnt_namespace, ns); }

// Charges the user first, so that the limit applies before any memory is taken, and undoes the
// charge on later failures. The result has one passive reference, no root, and is not yet in the
// namespace tree; whoever gives it a tree also publishes it with ns_tree_add, except for anonymous
// ones.
mnt_namespace *alloc_mnt_ns(user_namespace *user_ns, bool anon)
{
    ucounts *uc = inc_ucount(user_ns, current_euid(), UCOUNT_MNT_NAMESPACES);
    if (!uc)
        return static_cast<mnt_namespace *>(ERR_PTR(-ENOSPC));
    auto *ns = static_cast<mnt_namespace *>(kzalloc(sizeof(mnt_namespace), GFP_KERNEL_ACCOUNT));
    if (!ns) {
        dec_ucount(uc, UCOUNT_MNT_NAMESPACES);
        return static_cast<mnt_namespace *>(ERR_PTR(-ENOMEM));
    }
    int ret = __ns_common_init(&ns->ns, NS_TYPE_MNT, &mntns_operations, anon ? MNT_NS_ANON_INO : 0);
    if (ret) {
        kfree(ns);
        dec_ucount(uc, UCOUNT_MNT_NAMESPACES);
        return static_cast<mnt_namespace *>(ERR_PTR(ret));
    }
    // Ids are handed out in creation order, and mnt_ns_loop relies on that to tell older
    // namespaces from newer ones.
    __ns_tree_gen_id(&ns->ns, 0);
    ns->is_anon = anon;
    refcount_set(&ns->passive, 1);
    ns->mounts = RB_ROOT;
    init_waitqueue_head(&ns->poll);
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    return ns;
}

// Passive references keep only the record readable; the mounts were released when the ordinary
// count reached zero. The last one frees the record and drops its hold on the user namespace.
void mnt_ns_release(mnt_namespace *ns)
{
    if (!refcount_dec_and_test(&ns->passive))
        return;
    fsnotify_mntns_delete(ns);
    put_user_ns(ns->user_ns);
    kfree(ns);
}

// Expects the tree to be gone already. The charge is returned at once, while the memory stays
// until the last passive reference is dropped. It waits for a grace period, so it must not be
// called under a spinning lock.
void free_mnt_ns(mnt_namespace *ns)
{
    // Anonymous namespaces all show one fixed inode number, so there is none of their own to give
    // back.
    if (!is_anon_ns(ns))
        __ns_common_free(&ns->ns);
    dec_ucount(ns->ucounts, UCOUNT_MNT_NAMESPACES);
    // A namespace whose set-up failed, or an anonymous one, was not added to the tree; the empty
    // node tells them apart.
    if (!RB_EMPTY_NODE(&ns->ns.ns_type_node.rb))
        ns_tree_remove(&ns->ns);
    // Lockless readers of the namespace by its mounts or by its id may still look at it.
    synchronize_rcu();
    mnt_ns_release(ns);
}

// The namespace lock is held; namespace_unlock frees the namespace after its tree.
static void empty_namespace(mnt_namespace *ns)
{
    // There is room for one namespace per lock section, so a second one queued before
    // namespace_unlock would lose the first.
    WARN_ON(emptied_ns);
    emptied_ns = ns;
}

// Drops an ordinary reference. The last one takes the tree down and leaves the record to
// namespace_unlock, which frees it only after the mounts stopped pointing to it.
void put_mnt_ns(mnt_namespace *ns)
{
    if (is_initial_namespace(&ns->ns) || !refcount_dec_and_test(&ns->ns.count))
        return;
    namespace_lock();
    empty_namespace(ns);
    lock_mount_hash();
    if (ns->root)
        umount_tree(ns->root, 0);
    unlock_mount_hash();
    namespace_unlock();
}

// Moves one of fs's paths from the mount old to its copy; the reference on old stays with the
// caller, who drops it once the namespace lock is released.
static bool move_fs_path(fs_struct *fs, path *p, mount *old, mount *copy)
{
    if (p->mnt != &old->mnt)
        return false;
    // Readers of the path copy mount and dentry under this sequence lock, so they see either the
    // old mount or the new one. The dentry and its reference stay as they are, because the copy
    // shares the original's dentries.
    write_seqlock(&fs->seq);
    p->mnt = mntget(&copy->mnt);
    write_sequnlock(&fs->seq);
    return true;
}

// Without the clone flag the caller gets another reference to the same namespace. Otherwise the
// whole tree, or just its root mount, is copied, and new_fs, when given, is moved onto the copies
// so that the new task's root and working directory lie in its own namespace.
mnt_namespace *copy_mnt_ns(u64 flags, mnt_namespace *ns, user_namespace *user_ns, fs_struct *new_fs)
{
    BUG_ON(!ns);
    if (!(flags & CLONE_NEW_MNT_NS)) {
        get_mnt_ns(ns);
        return ns;
    }
    mnt_namespace *new_ns = alloc_mnt_ns(user_ns, false);
    if (IS_ERR(new_ns))
        return new_ns;
    namespace_lock();
    mount *old = ns->root;
    // With another owner, copies become slaves, so changes in the original still arrive but
    // nothing flows back, and lock_mnt_tree fixes the restrictions in place.
    bool other_owner = user_ns != ns->user_ns;
    bool root_only = flags & CLONE_EMPTY_MNT_NS;
    int copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
    if (other_owner)
        copy_flags |= CL_SLAVE;
    mount *new_root = root_only ? clone_mnt(old, old->mnt.mnt_root, copy_flags & ~(CL_COPY_UNBINDABLE | CL_EXPIRE))
                                : copy_tree(old, old->mnt.mnt_root, copy_flags);
    if (IS_ERR(new_root)) {
        // The namespace has no tree yet, so queuing the record is sufficient; the unlock frees it
        // and returns the charge.
        empty_namespace(new_ns);
        namespace_unlock();
        return reinterpret_cast<mnt_namespace *>(new_root);
    }
    if (other_owner) {
        lock_mount_hash();
        lock_mnt_tree(new_root);
        unlock_mount_hash();
    }
    new_ns->root = new_root;

    // The old references of the context's moved paths, dropped after the unlock.
    path old_root = {}, old_pwd = {};
    if (root_only) {
        mnt_add_to_ns(new_ns, new_root);
        new_ns->nr_mounts++;
        if (new_fs) {
            path top = {&new_root->mnt, new_root->mnt.mnt_root};
            write_seqlock(&new_fs->seq);
            old_root = new_fs->root;
            old_pwd = new_fs->pwd;
            new_fs->root = top;
            new_fs->pwd = top;
            path_get(&new_fs->root);
            path_get(&new_fs->pwd);
            write_sequnlock(&new_fs->seq);
        }
    } else {
        // Both trees in pre-order side by side; old mounts that were not copied (namespace
        // files) are stepped over with their subtrees.
        mount *p = old, *q = new_root;
        while (p) {
            mnt_add_to_ns(new_ns, q);
            new_ns->nr_mounts++;
            if (new_fs) {
                if (move_fs_path(new_fs, &new_fs->root, p, q))
                    old_root.mnt = &p->mnt;
                if (move_fs_path(new_fs, &new_fs->pwd, p, q))
                    old_pwd.mnt = &p->mnt;
            }
            p = next_mnt(p, old);
            q = next_mnt(q, new_root);
            // The copy can end earlier than the original when the remaining mounts were left out,
            // so this is tested before p is compared.
            if (!q)
                break;
            // Equal root dentries identify a pair. An original that was skipped in copying has no
            // partner, so it is passed over with its subtree, just as copy_tree did.
            while (p->mnt.mnt_root != q->mnt.mnt_root)
                p = next_mnt(skip_mnt_tree(p), old);
        }
    }
    // Published last, so a lookup by id finds the namespace only with its complete tree.
    ns_tree_add(&new_ns->ns);
    namespace_unlock();
    // Two forms of leftovers: the root-only case replaced whole paths, so both references go,
    // while the tree case swapped only mounts and has no dentry to drop. This waits for the unlock
    // because a final mntput has work to do that takes other locks.
    if (old_root.dentry)
        path_put(&old_root);
    else
        mntput(old_root.mnt);
    if (old_pwd.dentry)
        path_put(&old_pwd);
    else
        mntput(old_pwd.mnt);
    return new_ns;
}

static mount *__do_loopback(const path *old_path, bool recurse, int copy_flags);

// Builds a namespace whose root is a copy of the caller's namespace root, with a copy of the
// path's mount on top. The base cannot simply be the path's mount, since other code expects
// something to be stacked on a namespace's root.
mnt_namespace *create_new_namespace(const path *path, unsigned int flags)
{
    if (!d_is_dir(path->dentry))
        return static_cast<mnt_namespace *>(ERR_PTR(-ENOTDIR));
    mnt_namespace *ns = current_mnt_ns();
    mnt_namespace *new_ns = alloc_mnt_ns(current_user_ns(), false);
    if (IS_ERR(new_ns))
        return new_ns;
    int copy_flags = new_ns->user_ns != ns->user_ns ? CL_SLAVE : 0;
    // The caller's namespace root, copied, with the place at its root locked.
    struct path root = {&ns->root->mnt, ns->root->mnt.mnt_root};
    pinned_mountpoint mp = {};
    int err = lock_mount_exact(&root, &mp, true, copy_flags);
    if (err) {
        // The helper has already released its locks, so the empty namespace can be freed directly
        // here.
        free_mnt_ns(new_ns);
        return static_cast<mnt_namespace *>(ERR_PTR(err));
    }
    bool locked = false;
    // If anything stacked on the caller's root is locked, the copy that takes its place is locked
    // too; otherwise it could be unmounted to expose the base underneath.
    for (mount *m = ns->root->overmount; m; m = m->overmount)
        if (m->mnt.mnt_flags & MNT_LOCKED)
            locked = true;
    mount *copy = flags & CREATE_NS_CLONE_EXACT ? clone_mnt(real_mount(path->mnt), path->dentry, copy_flags)
                                                : __do_loopback(path, flags & CREATE_NS_RECURSIVE, copy_flags);
    mount *new_root = mp.parent;
    lock_mount_hash();
    if (!IS_ERR(copy)) {
        if (locked)
            copy->mnt.mnt_flags |= MNT_LOCKED;
        attach_mnt(copy, new_root, mp.mp);
        if (new_ns->user_ns != ns->user_ns)
            lock_mnt_tree(new_root);
        for (mount *p = new_root; p; p = next_mnt(p, new_root)) {
            mnt_add_to_ns(new_ns, p);
            new_ns->nr_mounts++;
        }
        new_ns->root = new_root;
        ns_tree_add(&new_ns->ns);
    } else {
        // The cloned base was never attached or entered in a namespace, but it has to be released
        // like any unmounted tree. Its reference and the namespace both go in unlock_mount.
        empty_namespace(new_ns);
        umount_tree(new_root, UMOUNT_SYNC);
    }
    unlock_mount_hash();
    unlock_mount(&mp);
    if (IS_ERR(copy))
        return reinterpret_cast<mnt_namespace *>(copy);
    return new_ns;
}

void dissolve_on_fput(vfsmount *mnt)
{
    mount *m = real_mount(mnt);
    mnt_namespace *ns = nullptr;
    namespace_lock();
    lock_mount_hash();
    // The tree may have been attached somewhere since the file was opened. It is then no longer
    // the root of an anonymous namespace and closing the file must leave it alone.
    if (anon_ns_root(m)) {
        ns = m->mnt_ns;
        // Connected, so that children stay on their parents: another open file may still refer to
        // the tree and should keep seeing it whole until its last reference goes.
        umount_tree(m, UMOUNT_CONNECTED);
        ns->root = nullptr;
        empty_namespace(ns);
    }
    unlock_mount_hash();
    namespace_unlock();
}

// A new anonymous namespace of the user namespace holding the detached mount alone.
static mnt_namespace *anon_tree_of(user_namespace *user_ns, vfsmount *mnt)
{
    // Allocated before the lock is taken, as this can sleep and fail. The caller's reference to
    // the mount becomes the namespace's and is dropped when dissolve_on_fput takes the tree apart.
    // On error the caller still owns it.
    mnt_namespace *ns = alloc_mnt_ns(user_ns, true);
    if (IS_ERR(ns))
        return ns;
    mount *m = real_mount(mnt);
    namespace_lock();
    lock_mount_hash();
    mnt_add_to_ns(ns, m);
    ns->root = m;
    ns->nr_mounts = 1;
    unlock_mount_hash();
    namespace_unlock();
    return ns;
}

mnt_namespace *mnt_ns_anon_tree(vfsmount *mnt) { return anon_tree_of(current_user_ns(), mnt); }

// Steps through the namespaces in id order and returns the next one that the caller administers,
// with a reference. The end of the list comes back as an error pointer from the tree helper.
mnt_namespace *get_sequential_mnt_ns(mnt_namespace *ns, bool previous)
{
    rcu_read_guard guard;
    namespace_common *cur = &ns->ns;
    for (;;) {
        namespace_common *next = __ns_tree_adjoined_rcu(cur, ns_tree_from_type(NS_TYPE_MNT), previous);
        if (IS_ERR(next))
            return reinterpret_cast<mnt_namespace *>(next);
        cur = next;
        if (!ns_capable_noaudit(to_mnt_ns(next)->user_ns, CAP_SYS_ADMIN))
            continue;
        // A namespace whose count has already reached zero is about to go and is passed over. The
        // initial one is not counted, so it is returned as it is.
        if (is_initial_namespace(next) || refcount_inc_not_zero(&next->count))
            return to_mnt_ns(next);
    }
}

// ---- Namespace files ---------------------------------------------------------------------------

mnt_namespace *mnt_ns_from_dentry(const dentry *dentry)
{
    namespace_common *ns = nsfs_dentry_ns(dentry);
    if (!ns || ns->ops != &mntns_operations)
        return nullptr;
    return to_mnt_ns(ns);
}

bool is_mnt_ns_file(const dentry *dentry) { return mnt_ns_from_dentry(dentry) != nullptr; }

bool mnt_ns_loop(const dentry *dentry)
{
    // Binding the file of a namespace into one made after it could keep the older namespace
    // alive through its own tree; only a newer namespace may be bound into an older one.
    mnt_namespace *mnt_ns = mnt_ns_from_dentry(dentry);
    if (!mnt_ns)
        return false;
    // For a caller in namespace 10, the file of namespace 8 or of 10 itself counts as a loop, and
    // that of 12 does not.
    return current_mnt_ns()->ns.ns_id >= mnt_ns->ns.ns_id;
}

// True means the subtree may be used, false that it holds a namespace file which would form a loop
// with the caller's namespace.
bool check_for_nsfs_mounts(mount *subtree)
{
    for (mount *p = subtree; p; p = next_mnt(p, subtree))
        if (mnt_ns_loop(p->mnt.mnt_root))
            return false;
    return true;
}

// Three permissions are needed: administration of the target namespace's owner, and both chroot
// and administration rights in the user namespace the task will have. Anonymous namespaces cannot
// be entered.
static int mntns_install(nsset *nsset, namespace_common *ns)
{
    nsproxy *nsproxy = nsset->nsproxy;
    fs_struct *fs = nsset->fs;
    mnt_namespace *mnt_ns = to_mnt_ns(ns);
    if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_CHROOT) ||
        !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // A shared fs_struct would move other tasks' root and working directory into a namespace that
    // is not theirs.
    if (is_anon_ns(mnt_ns) || fs->users != 1)
        return -EINVAL;
    get_mnt_ns(mnt_ns);
    mnt_namespace *old_mnt_ns = nsproxy->mnt_ns;
    // Installed before the lookup because crossing mounts depends on the current namespace in this
    // set. If the lookup fails the old pointer is put back, and the old reference is dropped only
    // once success is certain.
    nsproxy->mnt_ns = mnt_ns;
    struct path root;
    // Starting from the namespace's bottom root, the downward lookup climbs to whatever is mounted
    // on top, which is what the task should see as its root.
    int err = vfs_path_lookup(mnt_ns->root->mnt.mnt_root, &mnt_ns->root->mnt, "/", LK_DOWN, &root);
    if (err) {
        nsproxy->mnt_ns = old_mnt_ns;
        put_mnt_ns(mnt_ns);
        return err;
    }
    put_mnt_ns(old_mnt_ns);
    set_fs_pwd(fs, &root);
    set_fs_root(fs, &root);
    path_put(&root);
    return 0;
}

// ---- Internal mounts ---------------------------------------------------------------------------

vfsmount *vfs_create_mount(fs_context *fc)
{
    if (!fc->root)
        return static_cast<vfsmount *>(ERR_PTR(-EINVAL));
    mount *mnt = alloc_vfsmnt(fc->source);
    if (!mnt)
        return static_cast<vfsmount *>(ERR_PTR(-ENOMEM));
    // An internal mount is flagged before anything can use it, since the flag decides how its last
    // mntput is carried out.
    if (fc->sb_flags & SBF_KERNMOUNT)
        mnt->mnt.mnt_flags = MNT_INTERNAL;
    setup_mnt(mnt, fc->root);
    return &mnt->mnt;
}

vfsmount *fc_mount(fs_context *fc)
{
    int err = vfs_get_tree(fc);
    if (err)
        return static_cast<vfsmount *>(ERR_PTR(err));
    // vfs_get_tree returns with the super block's s_umount held for writing, and making the mount
    // does not need it.
    up_write(&fc->root->d_sb->s_umount);
    return vfs_create_mount(fc);
}

// For mounts the kernel keeps for long: the marker makes mntput take its fast path. The price is
// that the mount must be ended by kern_unmount, which clears the marker first; a plain mntput
// would never notice the last reference.
vfsmount *fc_mount_longterm(fs_context *fc)
{
    vfsmount *mnt = fc_mount(fc);
    if (!IS_ERR(mnt))
        real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
    return mnt;
}

// A string-based shortcut through a file-system context for callers in the kernel. The context is
// dropped in every case, as the mount holds its own references.
vfsmount *vfs_kern_mount(struct fs_type *type, int flags, const char *name, void *data)
{
    if (!type)
        return static_cast<vfsmount *>(ERR_PTR(-EINVAL));
    fs_context *fc = fs_context_for_mount(type, unsigned(flags));
    if (IS_ERR(fc))
        return reinterpret_cast<vfsmount *>(fc);
    int ret = 0;
    if (name)
        ret = vfs_parse_fs_string(fc, "source", name);
    if (!ret)
        ret = parse_monolithic_mount_data(fc, data);
    vfsmount *mnt = ret ? static_cast<vfsmount *>(ERR_PTR(ret)) : fc_mount(fc);
    put_fs_context(fc);
    return mnt;
}

vfsmount *kern_mount(struct fs_type *type)
{
    vfsmount *mnt = vfs_kern_mount(type, SBF_KERNMOUNT, type->name, nullptr);
    if (!IS_ERR(mnt))
        real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
    return mnt;
}

void kern_unmount(vfsmount *mnt)
{
    // Null and error pointers are ignored, so a caller can pass the result of a failed kern_mount.
    if (!IS_ERR_OR_NULL(mnt)) {
        mnt_make_shortterm(mnt);
        synchronize_rcu(); // lockless walkers may still be on it
        mntput(mnt);
    }
}

void kern_unmount_array(vfsmount *mnt[], unsigned int num)
{
    // All mounts are marked first so that one grace period covers the whole array. Waiting per
    // mount would multiply the delay; null entries are skipped by both helpers.
    for (unsigned int i = 0; i < num; i++)
        mnt_make_shortterm(mnt[i]);
    synchronize_rcu_expedited();
    for (unsigned int i = 0; i < num; i++)
        mntput(mnt[i]);
}

// Gives a private mount of the same place that belongs to no namespace. It is not marked as
// long-term, so an ordinary mntput ends it, at once, because of the internal flag.
vfsmount *mnt_clone_internal(const path *path)
{
    mount *p = clone_mnt(real_mount(path->mnt), path->dentry, CL_PRIVATE);
    if (IS_ERR(p))
        return reinterpret_cast<vfsmount *>(p);
    p->mnt.mnt_flags |= MNT_INTERNAL;
    return &p->mnt;
}

// Like a bind mount without a place in the tree. The source must be in the caller's namespace or
// be the root of a detached tree, and a locked child over part of it forbids the clone, which
// would show what lies beneath.
vfsmount *clone_private_mount(const path *path)
{
    mount *old_mnt = real_mount(path->mnt);
    mount *new_mnt;
    down_read(&namespace_sem);
    if (IS_MNT_UNBINDABLE(old_mnt) ||
        (!check_mnt(old_mnt) && (!anon_ns_root(old_mnt) || !check_for_nsfs_mounts(old_mnt)))) {
        new_mnt = static_cast<mount *>(ERR_PTR(-EINVAL));
    } else if (!ns_capable(old_mnt->mnt_ns->user_ns, CAP_SYS_ADMIN)) {
        new_mnt = static_cast<mount *>(ERR_PTR(-EPERM));
    } else if (has_locked_children(old_mnt, path->dentry)) {
        new_mnt = static_cast<mount *>(ERR_PTR(-EINVAL));
    } else {
        new_mnt = clone_mnt(old_mnt, path->dentry, CL_PRIVATE);
    }
    up_read(&namespace_sem);
    if (IS_ERR(new_mnt))
        return reinterpret_cast<vfsmount *>(new_mnt);
    // Released by kern_unmount, like every internal mount.
    new_mnt->mnt_ns = MNT_NS_INTERNAL;
    return &new_mnt->mnt;
}

// Looks up name inside a mount and returns the dentry with the super block active and its s_umount
// held for writing. The reference to m is consumed on success and on failure alike. A temporary
// namespace is needed because the lookup may follow links and trigger automounts.
dentry *mount_subtree(vfsmount *m, const char *name)
{
    mnt_namespace *ns = anon_tree_of(&init_user_ns, m);
    if (IS_ERR(ns)) {
        mntput(m);
        return reinterpret_cast<dentry *>(ns);
    }
    path found;
    int err = vfs_path_lookup(m->mnt_root, m, name, LK_FOLLOW | LK_AUTOMOUNT, &found);
    // The namespace goes and takes the mount, with the reference the caller handed over.
    dissolve_on_fput(m);
    if (err)
        return static_cast<dentry *>(ERR_PTR(err));
    super_block *s = found.mnt->mnt_sb;
    // The super block's active reference is taken before the mount that keeps it alive is dropped.
    // The dentry reference obtained by the lookup passes to the caller.
    atomic_inc(&s->s_active);
    mntput(found.mnt);
    down_write(&s->s_umount);
    return found.dentry;
}

// One more entry in the array of collected paths, growing it to twice its size when full.
static int collect_one(path **res, path *prealloc, unsigned int *count, unsigned int *n, vfsmount *mnt,
                       dentry *d)
{
    if (*n == *count) {
        // Grows from 16 to 32, 64 and so on. The caller's preallocated array is copied from but
        // not freed. On -ENOMEM the old array and its entries are intact, so collect_paths can
        // release them.
        unsigned int bigger = *count ? 2 * *count : 16;
        auto *p = static_cast<path *>(kmalloc_array(bigger, sizeof(path), GFP_KERNEL));
        if (!p)
            return -ENOMEM;
        memcpy(p, *res, *n * sizeof(path));
        if (*res != prealloc)
            kfree(*res);
        *res = p;
        *count = bigger;
    }
    (*res)[(*n)++] = {mnt ? mntget(mnt) : nullptr, d ? dget(d) : nullptr};
    return 0;
}

// Returns the path and the root of each mount below it, all referenced and ended by an entry with
// a null mount. The result is prealloc if everything fitted, else an allocated array;
// drop_collected_paths handles both.
path *collect_paths(const path *p, path *prealloc, unsigned int count)
{
    mount *root = real_mount(p->mnt);
    path *res = prealloc;
    unsigned int n = 0;
    int err = 0;
    down_read(&namespace_sem);
    if (!check_mnt(root)) {
        up_read(&namespace_sem);
        return static_cast<path *>(ERR_PTR(-EINVAL));
    }
    err = collect_one(&res, prealloc, &count, &n, p->mnt, p->dentry);
    for (mount *m = next_mnt(root, root); m && !err; m = next_mnt(m, root)) {
        // Only direct children can sit beside the wanted directory; a child outside it is skipped
        // with its whole subtree.
        if (m->mnt_parent == root && !is_subdir(m->mnt_mountpoint, p->dentry)) {
            m = skip_mnt_tree(m);
            continue;
        }
        err = collect_one(&res, prealloc, &count, &n, &m->mnt, m->mnt.mnt_root);
    }
    if (!err)
        err = collect_one(&res, prealloc, &count, &n, nullptr, nullptr);
    up_read(&namespace_sem);
    if (err) {
        // n counts the entries actually filled, so an array that is only partly used is released
        // correctly.
        for (unsigned int i = 0; i < n; i++)
            path_put(&res[i]);
        if (res != prealloc)
            kfree(res);
        return static_cast<path *>(ERR_PTR(err));
    }
    return res;
}

void drop_collected_paths(path *paths, path *prealloc)
{
    for (path *p = paths; p->mnt; p++)
        path_put(p);
    if (paths != prealloc)
        kfree(paths);
}

// ---- Locking a mount point ---------------------------------------------------------------------

// Where a mount at path goes: on top of what is mounted there (the topmost mount and its root),
// or beneath the path's mount (the topmost mount stacked on it, at its mount point).  The mount
// lock is held.
static void where_to_mount(const path *path, dentry **where, mount **parent, bool beneath)
{
    mount *m = real_mount(path->mnt);
    if (beneath) {
        while (m->overmount)
            m = m->overmount;
        *parent = m->mnt_parent;
        *where = m->mnt_mountpoint;
        return;
    }
    dentry *d = path->dentry;
    // The first layer is found by dentry, because the path need not be the root of its mount.
    // Further layers sit on each other's roots, so the overmount links lead to the top.
    mount *top = __lookup_mnt(&m->mnt, d);
    if (!top) {
        *parent = m;
        *where = d;
        return;
    }
    while (top->overmount)
        top = top->overmount;
    *parent = top;
    *where = top->mnt.mnt_root;
}

// Finds the place for a new mount and returns with its directory's inode lock and the namespace
// lock held and the record pinned. unlock_mount releases all three. On failure nothing is held and
// res->parent carries the error, which makes unlock_mount do nothing.
int do_lock_mount(const path *path, pinned_mountpoint *res, bool beneath)
{
    mount *m = real_mount(path->mnt);
    int err;
    if (beneath && path->dentry != m->mnt.mnt_root) {
        res->parent = static_cast<mount *>(ERR_PTR(-EINVAL));
        return -EINVAL;
    }
    for (;;) {
        dentry *where;
        mount *parent;
        read_seqlock_excl(&mount_lock);
        where_to_mount(path, &where, &parent, beneath);
        // Both need references while the locks are taken, because taking the inode lock may sleep
        // and the mount could be unmounted in the meantime.
        dget(where);
        mntget(&parent->mnt);
        read_sequnlock_excl(&mount_lock);

        // The inode lock comes before the namespace lock throughout. That is why the place has to
        // be determined twice: it must be known to choose the inode, and can change until the
        // namespace lock is held.
        inode_lock(where->d_inode);
        namespace_lock();
        dentry *again_where;
        mount *again_parent;
        read_seqlock_excl(&mount_lock);
        where_to_mount(path, &again_where, &again_parent, beneath);
        read_sequnlock_excl(&mount_lock);
        if (again_where != where || again_parent != parent) {
            err = -EAGAIN;
        } else if (unlikely(cant_mount(where) || !is_mounted(path->mnt))) {
            err = -ENOENT;
        } else if (beneath && !m->overmount) {
            err = -EINVAL;
        } else {
            err = get_mountpoint(where, res);
        }
        if (err) {
            namespace_unlock();
            inode_unlock(where->d_inode);
        } else {
            res->parent = parent;
        }
        // On success the pinned record keeps the dentry, and the namespace lock keeps the parent
        // in the tree, so the temporary references can go.
        dput(where);
        mntput(&parent->mnt);
        if (err != -EAGAIN)
            break;
    }
    if (err)
        res->parent = static_cast<mount *>(ERR_PTR(err));
    return err;
}

// Locks exactly the given place without climbing to what is mounted on top. With copy set, an
// existing mount there is no obstacle and the pin's parent becomes a fresh clone of the path's
// mount, which the caller then owns.
int lock_mount_exact(const path *path, pinned_mountpoint *mp, bool copy, int copy_flags)
{
    dentry *d = path->dentry;
    int err;
    inode_lock(d->d_inode);
    namespace_lock();
    if (unlikely(cant_mount(d)))
        err = -ENOENT;
    else if (!copy && path_is_mountpoint(path))
        err = -EBUSY;
    else
        err = get_mountpoint(d, mp);
    if (!err) {
        if (copy) {
            mount *c = clone_mnt(real_mount(path->mnt), d, copy_flags);
            if (IS_ERR(c)) {
                err = int(PTR_ERR(c));
                // The pin was already taken, so it has to be removed by hand here; the common
                // error path only releases the two locks.
                read_seqlock_excl(&mount_lock);
                unpin_mountpoint(mp);
                read_sequnlock_excl(&mount_lock);
            } else {
                mp->parent = c;
            }
        } else {
            mp->parent = real_mount(path->mnt);
        }
    }
    if (err) {
        namespace_unlock();
        inode_unlock(d->d_inode);
        mp->parent = static_cast<mount *>(ERR_PTR(err));
    }
    return err;
}

void unlock_mount(pinned_mountpoint *m)
{
    if (IS_ERR(m->parent))
        return;
    // The inode is fetched through the record first, since unpinning clears that pointer and may
    // queue the record for freeing. The unpin itself must come before namespace_unlock, which
    // drains that queue.
    inode *in = m->mp->m_dentry->d_inode;
    inode_unlock(in);
    read_seqlock_excl(&mount_lock);
    unpin_mountpoint(m);
    read_sequnlock_excl(&mount_lock);
    namespace_unlock();
}

// ---- Grafting ----------------------------------------------------------------------------------

int attach_recursive_mnt(mount *source_mnt, pinned_mountpoint *dest)
{
    user_namespace *user_ns = current_mnt_ns()->user_ns;
    HLIST_HEAD(tree_list);
    mount *dest_mnt = dest->parent;
    mountpoint *dest_mp = dest->mp;
    mnt_namespace *ns = dest_mnt->mnt_ns;
    pinned_mountpoint root_pin = {};
    mount *top = source_mnt;
    // Where a namespace file sits in the overmount chain: propagated copies leave it out, with
    // everything above it, so their top root is the dentry it is mounted on.
    mountpoint *ns_file_mp = nullptr;
    int err;

    while (top->overmount) {
        top = top->overmount;
        if (!ns_file_mp && is_mnt_ns_file(top->mnt.mnt_root))
            ns_file_mp = top->mnt_mp;
    }
    // Mounts already present at a destination will slide onto the top of the new tree, so a record
    // for that root is needed. It is obtained now because it may allocate, which is impossible
    // under the mount lock.
    err = get_mountpoint(top->mnt.mnt_root, &root_pin);
    if (err)
        return err;

    // A source that has a parent is already counted in its namespace, so only a tree newly
    // arriving there needs room reserved.
    bool moving = mnt_has_parent(source_mnt);
    if (!moving) {
        err = count_mounts(ns, source_mnt);
        if (err)
            goto out;
    }

    if (IS_MNT_SHARED(dest_mnt)) {
        err = invent_group_ids(source_mnt, true);
        if (err)
            goto out;
        err = propagate_mnt(dest_mnt, dest_mp, source_mnt, &tree_list);
        if (err) {
            lock_mount_hash();
            while (!hlist_empty(&tree_list)) {
                // propagate_mnt leaves its copies chained through mnt_hash, as they are not yet
                // visible. Each must leave that chain before umount_tree, which unhashes mounts
                // itself.
                mount *child = container_of(tree_list.first, mount, mnt_hash);
                child->mnt_parent->mnt_ns->pending_mounts = 0;
                hlist_del_init(&child->mnt_hash);
                umount_tree(child, UMOUNT_SYNC);
            }
            unlock_mount_hash();
            cleanup_group_ids(source_mnt, nullptr);
            ns->pending_mounts = 0;
            goto out;
        }
    }

    lock_mount_hash();
    if (IS_MNT_SHARED(dest_mnt))
        for (mount *p = source_mnt; p; p = next_mnt(p, source_mnt))
            set_mnt_shared(p);

    if (moving) {
        // The source takes its tree reference along to the new place, so none is added or dropped.
        // An explicitly moved mount also leaves its expiry list, as it is no longer a passing
        // automount.
        umount_mnt(source_mnt);
        mnt_notify_add(source_mnt);
        list_del_init(&source_mnt->mnt_expire);
    } else if (source_mnt->mnt_ns && source_mnt->mnt_ns != MNT_NS_INTERNAL) {
        // Out of an anonymous namespace: it holds nothing any more.
        mnt_namespace *anon = source_mnt->mnt_ns;
        // The mounts must leave the old tree here so that the loop below sees them as unattached
        // and enters them in the destination's namespace.
        for (mount *p = source_mnt; p; p = next_mnt(p, source_mnt))
            if (mnt_ns_attached(p))
                move_from_ns(p);
        anon->root = nullptr;
        anon->nr_mounts = 0;
        emptied_ns = anon;
    }

    mnt_set_mountpoint(dest_mnt, dest_mp, source_mnt);
    {
        // The first round handles the source itself, and later rounds the propagated copies taken
        // from tree_list. Each may land in a different namespace.
        mount *child = source_mnt;
        for (;;) {
            // Looked up before the child is made visible, so it finds what was mounted at this
            // place until now and not the child.
            mount *q = __lookup_mnt(&child->mnt_parent->mnt, child->mnt_mountpoint);
            mnt_namespace *cns = child->mnt_parent->mnt_ns;
            if (cns == MNT_NS_INTERNAL)
                cns = nullptr;
            // A copy landing in a namespace with another owner is locked, so that owner cannot
            // take it apart or relax its options.
            if (cns && cns->user_ns != user_ns)
                lock_mnt_tree(child);
            if (!mnt_ns_attached(child) && cns) {
                for (mount *p = child; p; p = next_mnt(p, child))
                    mnt_add_to_ns(cns, p);
                // The reservation made by count_mounts or during propagation now becomes real.
                cns->nr_mounts += cns->pending_mounts;
                cns->pending_mounts = 0;
            }
            make_visible(child);
            touch_mnt_namespace(cns);
            if (q) {
                // What was mounted here slides on top of the new tree.
                mount *t = child;
                while (t->overmount)
                    t = t->overmount;
                // Copies share the source's dentries, so the record pinned for the source's
                // top root serves every copy too, unless a namespace file cut the copies short.
                mountpoint *mp = child != source_mnt && ns_file_mp ? ns_file_mp : root_pin.mp;
                mnt_change_mountpoint(t, mp, q);
                // The lock guarded the place that the old mount covered. With the new tree between
                // them, the child has to carry it, and the old mount, now on top, may be removed
                // again.
                if (q->mnt.mnt_flags & MNT_LOCKED) {
                    child->mnt.mnt_flags |= MNT_LOCKED;
                    q->mnt.mnt_flags &= ~MNT_LOCKED;
                }
            }
            if (hlist_empty(&tree_list))
                break;
            child = container_of(tree_list.first, mount, mnt_hash);
            hlist_del_init(&child->mnt_hash);
        }
    }
    unpin_mountpoint(&root_pin);
    unlock_mount_hash();
    return 0;
out:
    read_seqlock_excl(&mount_lock);
    unpin_mountpoint(&root_pin);
    read_sequnlock_excl(&mount_lock);
    return err;
}

static int graft_tree(mount *mnt, pinned_mountpoint *mp)
{
    if (mnt->mnt.mnt_sb->s_flags & SBF_NOUSER)
        return -EINVAL;
    // Directories go on directories and other files on non-directories, since the lookup switches
    // from one to the other without any further check.
    if (d_is_dir(mp->mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
        return -ENOTDIR;
    return attach_recursive_mnt(mnt, mp);
}

static int do_add_mount(mount *newmnt, pinned_mountpoint *mp, int mnt_flags)
{
    if (IS_ERR(mp->parent))
        return int(PTR_ERR(mp->parent));
    mount *parent = mp->parent;
    // State bits must not come in from a caller; finish_automount, for one, passes the flags of
    // the parent mount.
    mnt_flags &= ~MNT_INTERNAL_FLAGS;
    if (unlikely(!check_mnt(parent))) {
        // An automount may be triggered through a mount outside the caller's namespace and is
        // allowed there as long as that mount is still in some namespace. All others need the
        // caller's own.
        if (!(mnt_flags & MNT_SHRINKABLE))
            return -EINVAL;
        if (!parent->mnt_ns || parent->mnt_ns == MNT_NS_INTERNAL)
            return -EINVAL;
    }
    // The same file-system root directly on top of itself would add a layer without effect, so it
    // is refused.
    if (parent->mnt.mnt_sb == newmnt->mnt.mnt_sb && parent->mnt.mnt_root == mp->mp->m_dentry)
        return -EBUSY;
    if (d_is_symlink(newmnt->mnt.mnt_root))
        return -EINVAL;
    newmnt->mnt.mnt_flags = mnt_flags;
    return graft_tree(newmnt, mp);
}

// Attaches what an automount produced and consumes m except when it is null or an error. Null
// means there was nothing to mount, which counts as success.
int finish_automount(vfsmount *m, const path *path)
{
    if (!m)
        return 0;
    if (IS_ERR(m))
        return int(PTR_ERR(m));
    mount *mnt = real_mount(m);
    if (m->mnt_root == path->dentry) {
        mntput(m);
        return -ELOOP;
    }
    pinned_mountpoint mp = {};
    int err = lock_mount_exact(path, &mp, false, 0);
    // Another task mounted there first. The lookup can use that mount, so this one is dropped and
    // success reported.
    if (err == -EBUSY) {
        mntput(m);
        return 0;
    }
    if (!err) {
        err = do_add_mount(mnt, &mp, path->mnt->mnt_flags | MNT_SHRINKABLE);
        unlock_mount(&mp);
    }
    if (unlikely(err))
        mntput(m);
    return err;
}

// ---- mount(2) ----------------------------------------------------------------------------------

// Request bits of the flag word.
constexpr unsigned long MS_RDONLY = 0x1, MS_NOSUID = 0x2, MS_NODEV = 0x4, MS_NOEXEC = 0x8, MS_REMOUNT = 0x20,
                        MS_MANDLOCK = 0x40, MS_NOSYMFOLLOW = 0x100, MS_NOATIME = 0x400, MS_NODIRATIME = 0x800,
                        MS_BIND = 0x1000, MS_MOVE = 0x2000, MS_REC = 0x4000, MS_SILENT = 0x8000,
                        MS_RELATIME = 0x200000, MS_STRICTATIME = 0x1000000, MS_NOUSER = 0x80000000ul,
                        MS_MGC_MSK = 0xffff0000ul, MS_MGC_VAL = 0xC0ED0000ul;
constexpr unsigned long MS_PROPAGATION = MS_SHARED | MS_SLAVE | MS_UNBINDABLE | MS_PRIVATE;
constexpr unsigned long MS_SB_FLAGS = 0x28180d1;

// A locked restriction may not be lifted: if read-only is locked, the new flags must contain
// read-only. Adding restrictions is fine. For access times, the whole mode has to stay as it is.
static bool can_change_locked_flags(const mount *mnt, unsigned int mnt_flags)
{
    unsigned int fl = unsigned(mnt->mnt.mnt_flags);
    if ((fl & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
        return false;
    if ((fl & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
        return false;
    if ((fl & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
        return false;
    if ((fl & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
        return false;
    if ((fl & MNT_LOCK_ATIME) && ((fl & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
        return false;
    return true;
}

// Going read-only uses the same protocol as the writers: set the hold bit, then look at the count.
// An active writer gives -EBUSY and leaves the flags alone. Going back to writable needs no such
// check. The mount lock must be held.
static int change_mount_ro_state(mount *mnt, unsigned int mnt_flags)
{
    bool readonly_request = mnt_flags & MNT_READONLY;
    if (readonly_request == bool(mnt->mnt.mnt_flags & MNT_READONLY))
        return 0;
    if (readonly_request) {
        WRITE_ONCE(mnt->mnt_write_hold, true);
        smp_mb(); // the hold bit before the count
        int ret = READ_ONCE(mnt->mnt_writers) > 0 ? -EBUSY : 0;
        if (!ret)
            mnt->mnt.mnt_flags |= MNT_READONLY;
        smp_wmb(); // the flag before the hold bit clears
        WRITE_ONCE(mnt->mnt_write_hold, false);
        return ret;
    }
    mnt->mnt.mnt_flags &= ~MNT_READONLY;
    return 0;
}

static void set_mount_attributes(mount *mnt, unsigned int mnt_flags)
{
    // Bits that users cannot set, such as lock and state bits, are kept from the old value; the
    // rest is replaced as a whole, so options missing in the request are cleared.
    mnt_flags |= unsigned(mnt->mnt.mnt_flags) & ~MNT_USER_SETTABLE_MASK;
    mnt->mnt.mnt_flags = int(mnt_flags);
    touch_mnt_namespace(mnt->mnt_ns);
}

// Changes the options of this mount alone, while do_remount also reconfigures the super block that
// all its mounts share. The path must be a mount's root in the caller's namespace.
static int do_reconfigure_mnt(const path *path, unsigned int mnt_flags)
{
    super_block *sb = path->mnt->mnt_sb;
    mount *mnt = real_mount(path->mnt);
    if (!check_mnt(mnt))
        return -EINVAL;
    if (path->dentry != mnt->mnt.mnt_root)
        return -EINVAL;
    // Judged before the lock is taken, so a request that is not allowed fails without touching the
    // super block.
    if (!can_change_locked_flags(mnt, mnt_flags))
        return -EPERM;
    down_read(&sb->s_umount);
    lock_mount_hash();
    int ret = change_mount_ro_state(mnt, mnt_flags);
    if (ret == 0)
        set_mount_attributes(mnt, mnt_flags);
    unlock_mount_hash();
    up_read(&sb->s_umount);
    mnt_warn_timestamp_expiry(path, &mnt->mnt);
    return ret;
}

static int do_remount(const path *path, unsigned int sb_flags, unsigned int mnt_flags, void *data)
{
    super_block *sb = path->mnt->mnt_sb;
    mount *mnt = real_mount(path->mnt);
    if (!check_mnt(mnt))
        return -EINVAL;
    if (path->dentry != path->mnt->mnt_root)
        return -EINVAL;
    if (!can_change_locked_flags(mnt, mnt_flags))
        return -EPERM;
    fs_context *fc = fs_context_for_reconfigure(path->dentry, sb_flags, MS_RMT_MASK);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    fc->oldapi = true;
    int err = parse_monolithic_mount_data(fc, data);
    if (!err) {
        down_write(&sb->s_umount);
        // Changing the super block needs rights in the user namespace that owns it, beyond the
        // mount permission already checked. The mount's own flags follow only after the file
        // system accepted the change.
        err = -EPERM;
        if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
            err = reconfigure_super(fc);
            if (!err) {
                lock_mount_hash();
                set_mount_attributes(mnt, mnt_flags);
                unlock_mount_hash();
            }
        }
        up_write(&sb->s_umount);
    }
    mnt_warn_timestamp_expiry(path, &mnt->mnt);
    put_fs_context(fc);
    return err;
}

// The internal mounts whose files user space may bind: namespace files and process files.
static bool is_namespace_or_pidfd_mount(const path *p)
{
    struct path fs_root;
    // Each root comes with a reference that is dropped right after the comparison; only the mount
    // pointers are compared.
    nsfs_get_root(&fs_root);
    bool found = fs_root.mnt == p->mnt;
    path_put(&fs_root);
    if (found)
        return true;
    pidfs_get_root(&fs_root);
    found = fs_root.mnt == p->mnt;
    path_put(&fs_root);
    return found;
}

static mount *__do_loopback(const path *old_path, bool recurse, int copy_flags)
{
    mount *old = real_mount(old_path->mnt);
    // The common source checks for bind mounts, detached copies and new namespaces. The source
    // must be bindable and be in the caller's namespace, a suitable detached tree, or one of the
    // internal mounts above. The namespace lock must be held.
    if (IS_MNT_UNBINDABLE(old))
        return static_cast<mount *>(ERR_PTR(-EINVAL));
    if (!check_mnt(old) && !is_namespace_or_pidfd_mount(old_path) && !check_anonymous_mnt(old))
        return static_cast<mount *>(ERR_PTR(-EINVAL));
    // A plain copy leaves the children behind and would uncover what a locked one hides. A
    // recursive copy takes them along, so it is allowed.
    if (!recurse && has_locked_children(old, old_path->dentry))
        return static_cast<mount *>(ERR_PTR(-EINVAL));
    if (recurse)
        return copy_tree(old, old_path->dentry, copy_flags);
    return clone_mnt(old, old_path->dentry, copy_flags);
}

static int do_loopback(const path *path, const char *old_name, bool recurse)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    struct path old_path;
    int err = kern_path(old_name, LK_FOLLOW | LK_AUTOMOUNT, &old_path);
    if (err)
        return err;
    pinned_mountpoint mp = {};
    if (mnt_ns_loop(old_path.dentry)) {
        err = -EINVAL;
        goto out;
    }
    err = do_lock_mount(path, &mp, false);
    if (err)
        goto out;
    if (!check_mnt(mp.parent)) {
        err = -EINVAL;
        goto out2;
    }
    {
        mount *mnt = __do_loopback(&old_path, recurse, CL_COPY_MNT_NS_FILE);
        if (IS_ERR(mnt)) {
            err = int(PTR_ERR(mnt));
            goto out2;
        }
        err = graft_tree(mnt, &mp);
        if (err) {
            // The copy was never attached, so it is released here; its references are dropped when
            // unlock_mount releases the namespace lock.
            lock_mount_hash();
            umount_tree(mnt, UMOUNT_SYNC);
            unlock_mount_hash();
        }
    }
out2:
    unlock_mount(&mp);
out:
    path_put(&old_path);
    return err;
}

static int flags_to_propagation_type(unsigned long ms_flags)
{
    unsigned long type = ms_flags & ~(MS_REC | MS_SILENT);
    // type & (type - 1) is nonzero when more than one bit is set: 0b100 & 0b011 is 0, but 0b110 &
    // 0b101 is 0b100. So exactly one type is accepted, and foreign bits give 0, which the caller
    // reports as -EINVAL.
    if (!type || (type & (type - 1)) || (type & ~MS_PROPAGATION))
        return 0;
    return int(type);
}

static int do_change_type(const path *path, unsigned long ms_flags)
{
    mount *mnt = real_mount(path->mnt);
    bool recurse = ms_flags & MS_REC;
    if (path->dentry != path->mnt->mnt_root)
        return -EINVAL;
    int type = flags_to_propagation_type(ms_flags);
    if (!type)
        return -EINVAL;
    namespace_lock();
    int err = 0;
    if (!mnt->mnt_ns || mnt->mnt_ns == MNT_NS_INTERNAL) {
        err = -EINVAL;
    } else if (!ns_capable(mnt->mnt_ns->user_ns, CAP_SYS_ADMIN)) {
        err = -EPERM;
    } else {
        // Group ids are assigned to the whole range first, because this can fail; changing the
        // types under the mount lock cannot.
        if (type == MS_SHARED)
            err = invent_group_ids(mnt, recurse);
        if (!err) {
            lock_mount_hash();
            for (mount *m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr)
                change_mnt_propagation(m, type);
            unlock_mount_hash();
        }
    }
    namespace_unlock();
    return err;
}

// Creates the mount and attaches it, dropping it on any failure after creation. On success the
// tree owns the reference.
static int do_new_mount_fc(fs_context *fc, const path *mountpoint, unsigned int mnt_flags)
{
    vfsmount *mnt = fc_mount(fc);
    if (IS_ERR(mnt))
        return int(PTR_ERR(mnt));
    // Passed by address because the visibility check may add locked options of an existing mount;
    // the mount has to be attached with these and not with the caller's flags.
    int flags = int(mnt_flags);
    if (mount_too_revealing(mnt->mnt_sb, &flags)) {
        logfc(fc->log.log, "VFS", 'e', "Mount too revealing");
        mntput(mnt);
        return -EPERM;
    }
    mnt_warn_timestamp_expiry(mountpoint, mnt);
    pinned_mountpoint mp = {};
    int err = do_lock_mount(mountpoint, &mp, false);
    if (!err) {
        err = do_add_mount(real_mount(mnt), &mp, flags);
        unlock_mount(&mp);
    }
    if (err)
        mntput(mnt);
    return err;
}

static int do_new_mount(const path *path, const char *fstype, int sb_flags, int mnt_flags, const char *name,
                        void *data)
{
    if (!fstype)
        return -EINVAL;
    struct fs_type *type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;
    const char *subtype = nullptr;
    if (type->fs_flags & FS_HAS_SUBTYPE) {
        // For "fuse.example" the subtype is "example"; a name without a dot has none, and one that
        // ends in the dot is refused.
        subtype = strchr(fstype, '.');
        if (subtype) {
            subtype++;
            if (!*subtype) {
                put_filesystem(type);
                return -EINVAL;
            }
        }
    }
    fs_context *fc = fs_context_for_mount(type, unsigned(sb_flags));
    // The context has its own hold on the file system type by now, so the lookup's reference can
    // go before the result is even checked.
    put_filesystem(type);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    fc->oldapi = true;
    int err = 0;
    if (subtype)
        err = vfs_parse_fs_string(fc, "subtype", subtype);
    if (!err && name)
        err = vfs_parse_fs_string(fc, "source", name);
    if (!err)
        err = parse_monolithic_mount_data(fc, data);
    if (!err && !mount_capable(fc))
        err = -EPERM;
    if (!err)
        err = do_new_mount_fc(fc, path, unsigned(mnt_flags));
    put_fs_context(fc);
    return err;
}

// Moves the mount at old_path's root, with its subtree, to path.
static int do_move_mount_old(const path *path, const char *old_name)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    struct path old_path;
    int err = kern_path(old_name, LK_FOLLOW, &old_path);
    if (err)
        return err;
    pinned_mountpoint mp = {};
    // The target is locked before the source is checked, since its parents and flags can change
    // until the namespace lock is held.
    err = do_lock_mount(path, &mp, false);
    if (!err) {
        mount *old = real_mount(old_path.mnt);
        mount *p = mp.parent;
        err = -EINVAL;
        // Both ends must be in the caller's namespace and the source must be an attached mount's
        // root. It must not be locked, nor leave a shared parent, whose peers would keep their
        // copies; and an unbindable tree cannot be copied to the peers of a shared target.
        if (!check_mnt(old) || !check_mnt(p) || !path_mounted(&old_path) || !mnt_has_parent(old) ||
            (old->mnt.mnt_flags & MNT_LOCKED) || IS_MNT_SHARED(old->mnt_parent) ||
            (IS_MNT_SHARED(p) && IS_MNT_UNBINDABLE(old)))
            goto out;
        err = -ENOTDIR;
        if (d_is_dir(mp.mp->m_dentry) != d_is_dir(old_path.dentry))
            goto out;
        err = -ELOOP;
        // Climbs from the target's parent to the root. Meeting the source on the way would put the
        // mount inside itself and cut the subtree off.
        for (mount *q = p; mnt_has_parent(q); q = q->mnt_parent)
            if (q == old)
                goto out;
        if (p == old)
            goto out;
        err = attach_recursive_mnt(old, &mp);
    out:
        unlock_mount(&mp);
    }
    path_put(&old_path);
    return err;
}

// Splits one flag word into per-mount flags and super-block flags and picks the operation. Order
// matters: remount with bind is tested before remount alone, and bind, propagation change and move
// each before the default, a new mount.
int path_mount(const char *dev_name, const path *path, const char *type_page, unsigned long flags, void *data_page)
{
    // Old callers put a marker in the upper 16 bits. When it is there, all of those bits are
    // cleared: 0xC0ED0001 becomes 0x1, which is MS_RDONLY.
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~MS_MGC_MSK;
    // The data may fill its page without a terminator; parsers that treat it as text must stop
    // inside it.
    if (data_page)
        static_cast<char *>(data_page)[PAGE_SIZE - 1] = 0;
    if (flags & MS_NOUSER)
        return -EINVAL;
    if (!may_mount())
        return -EPERM;
    if (flags & MS_MANDLOCK)
        warn_mandlock();

    unsigned int mnt_flags = 0;
    // Relative access times are the default. MS_NOATIME replaces them, and MS_STRICTATIME removes
    // both bits again, so it is tested after them.
    if (!(flags & MS_NOATIME))
        mnt_flags |= MNT_RELATIME;
    if (flags & MS_NOSUID)
        mnt_flags |= MNT_NOSUID;
    if (flags & MS_NODEV)
        mnt_flags |= MNT_NODEV;
    if (flags & MS_NOEXEC)
        mnt_flags |= MNT_NOEXEC;
    if (flags & MS_NOATIME)
        mnt_flags |= MNT_NOATIME;
    if (flags & MS_NODIRATIME)
        mnt_flags |= MNT_NODIRATIME;
    if (flags & MS_STRICTATIME)
        mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
    if (flags & MS_RDONLY)
        mnt_flags |= MNT_READONLY;
    if (flags & MS_NOSYMFOLLOW)
        mnt_flags |= MNT_NOSYMFOLLOW;
    // A remount that says nothing about access times keeps the current mode and does not fall back
    // to the default.
    if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
        mnt_flags &= ~MNT_ATIME_MASK;
        mnt_flags |= unsigned(path->mnt->mnt_flags) & MNT_ATIME_MASK;
    }
    unsigned int sb_flags = unsigned(flags & MS_SB_FLAGS);

    if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
        return do_reconfigure_mnt(path, mnt_flags);
    if (flags & MS_REMOUNT)
        return do_remount(path, sb_flags, mnt_flags, data_page);
    if (flags & MS_BIND)
        return do_loopback(path, dev_name, flags & MS_REC);
    if (flags & MS_PROPAGATION)
        return do_change_type(path, flags);
    if (flags & MS_MOVE)
        return do_move_mount_old(path, dev_name);
    return do_new_mount(path, type_page, int(sb_flags), int(mnt_flags), dev_name, data_page);
}

long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
              void *data_page)
{
    struct path path;
    int ret = user_path_at(AT_FDCWD, dir_name, LK_FOLLOW, &path);
    if (ret)
        return ret;
    ret = path_mount(dev_name, &path, type_page, flags, data_page);
    path_put(&path);
    return ret;
}

// A user string of at most a page, absent staying absent.
static char *copy_mount_string(const void *data)
{
    return data ? strndup_user(static_cast<const char *>(data), PATH_MAX) : nullptr;
}

// The data page: as much of a page as is readable from the address, -EFAULT when not even its
// first byte is.
static void *copy_mount_options(const void *data)
{
    if (!data)
        return nullptr;
    auto *copy = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!copy)
        return ERR_PTR(-ENOMEM);
    unsigned long left = copy_from_user(copy, data, PAGE_SIZE);
    if (left) {
        // Byte by byte up to the first unreadable one.
        unsigned long offset = PAGE_SIZE - left;
        while (offset < PAGE_SIZE && !copy_from_user(copy + offset, static_cast<const char *>(data) + offset, 1))
            offset++;
        if (offset == 0) {
            kfree(copy);
            return ERR_PTR(-EFAULT);
        }
        // The tail is cleared so that no old kernel memory reaches the parser and text data is
        // terminated.
        memset(copy + offset, 0, PAGE_SIZE - offset);
    }
    return copy;
}

long ksys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data)
{
    char *kernel_type = copy_mount_string(type);
    // A missing string gives null, which is not an error here, so only real failures stop the
    // call. Later steps decide whether the missing value was needed.
    int ret = int(PTR_ERR_OR_ZERO(kernel_type));
    if (ret < 0)
        return ret;
    char *kernel_dev = copy_mount_string(dev_name);
    ret = int(PTR_ERR_OR_ZERO(kernel_dev));
    if (ret < 0)
        goto out_dev;
    {
        void *options = copy_mount_options(data);
        ret = int(PTR_ERR_OR_ZERO(options));
        if (ret < 0)
            goto out_data;
        ret = int(do_mount(kernel_dev, dir_name, kernel_type, flags, options));
        kfree(options);
    }
out_data:
    kfree(kernel_dev);
out_dev:
    kfree(kernel_type);
    return ret;
}

long sys_mount(const pt_regs *regs)
{
    // The arguments are read from registers 3 to 7 in the order of the call.
    return ksys_mount(reinterpret_cast<const char *>(regs->gpr[3]), reinterpret_cast<const char *>(regs->gpr[4]),
                      reinterpret_cast<const char *>(regs->gpr[5]), regs->gpr[6],
                      reinterpret_cast<void *>(regs->gpr[7]));
}

// ---- umount(2) ---------------------------------------------------------------------------------

constexpr int MNT_FORCE = 0x1, MNT_EXPIRE = 0x4, UMOUNT_NOFOLLOW = 0x8;

// Automounted children idle enough to go: shrinkable leaves of the subtree that propagation
// finds unused, unmounted until a pass finds none.  Namespace lock and mount lock held.
static void shrink_submounts(mount *mnt)
{
    LIST_HEAD(graveyard);
    for (;;) {
        for (mount *p = mnt; p; p = next_mnt(p, mnt)) {
            // The walk continues below a shrinkable mount only; the subtree of any other child is
            // skipped. The starting mount is passed through whatever its flags.
            if (p != mnt && !(p->mnt.mnt_flags & MNT_SHRINKABLE)) {
                p = skip_mnt_tree(p);
                continue;
            }
            if (p != mnt && list_empty(&p->mnt_mounts) && !propagate_mount_busy(p, 1))
                list_move_tail(&p->mnt_expire, &graveyard);
        }
        // Removing a leaf can turn its parent into a leaf, so the whole walk is repeated until
        // nothing more is found.
        if (list_empty(&graveyard))
            break;
        while (!list_empty(&graveyard)) {
            mount *m = list_first_entry(&graveyard, &mount::mnt_expire);
            touch_mnt_namespace(m->mnt_ns);
            umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
        }
    }
}

// The root that a task stands on cannot be taken away, so unmounting it makes its file system
// read-only instead. One already read-only counts as success.
static int do_umount_root(super_block *sb)
{
    int ret = 0;
    down_write(&sb->s_umount);
    if (!(sb->s_flags & SBF_RDONLY)) {
        fs_context *fc = fs_context_for_reconfigure(sb->s_root, SBF_RDONLY, SBF_RDONLY);
        if (IS_ERR(fc)) {
            ret = int(PTR_ERR(fc));
        } else {
            ret = parse_monolithic_mount_data(fc, nullptr);
            if (!ret)
                ret = reconfigure_super(fc);
            put_fs_context(fc);
        }
    }
    up_write(&sb->s_umount);
    return ret;
}

static int do_umount(mount *mnt, int flags)
{
    super_block *sb = mnt->mnt.mnt_sb;
    vfsmount *own_root = current->fs ? current->fs->root.mnt : nullptr;
    int retval;

    if (flags & MNT_EXPIRE) {
        // Expiry excludes force and detach, since it takes only idle mounts, and the caller's own
        // root cannot be idle.
        if (&mnt->mnt == own_root || (flags & (MNT_FORCE | MNT_DETACH)))
            return -EINVAL;
        lock_mount_hash();
        // The two references are the tree's and the one held by the caller's path. Children also
        // count as use.
        if (!list_empty(&mnt->mnt_mounts) || mnt_get_count(mnt) != 2) {
            unlock_mount_hash();
            return -EBUSY;
        }
        unlock_mount_hash();
        // The first call sets the mark and returns -EAGAIN. A second call, with no use in between
        // to clear it, finds the mark set and goes on to the unmount.
        if (!xchg(&mnt->mnt_expiry_mark, 1))
            return -EAGAIN;
    }

    // Gives the file system a chance to abort requests in flight, so that the tasks waiting on
    // them let go before the busy check. It runs before the locks because it may take long.
    if ((flags & MNT_FORCE) && sb->s_op && sb->s_op->begin_forced_unmount)
        sb->s_op->begin_forced_unmount(sb);

    if (&mnt->mnt == own_root && !(flags & MNT_DETACH)) {
        if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
            return -EPERM;
        return do_umount_root(sb);
    }

    namespace_lock();
    lock_mount_hash();
    retval = -EINVAL;
    // can_umount tested some of this without a lock, so the state is checked again now that it
    // cannot change.
    if (!check_mnt(mnt) || (mnt->mnt.mnt_flags & MNT_LOCKED) || !mnt_has_parent(mnt))
        goto out;
    event++;
    // A detach does not ask whether the mount is busy: it leaves the tree now and its users keep
    // it until their last reference. Without it, idle automounts below are removed first so that
    // they do not make the mount look busy.
    if (flags & MNT_DETACH) {
        umount_tree(mnt, UMOUNT_PROPAGATE);
        retval = 0;
    } else {
        smp_mb(); // the caller's use before the busy check
        shrink_submounts(mnt);
        retval = -EBUSY;
        if (!propagate_mount_busy(mnt, 2)) {
            umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
            retval = 0;
        }
    }
out:
    unlock_mount_hash();
    namespace_unlock();
    return retval;
}

// Early checks that need no lock and do not change anything. Forcing also requires rights over the
// super block, because it affects all its users.
static int can_umount(const path *path, int flags)
{
    mount *mnt = real_mount(path->mnt);
    if (!may_mount())
        return -EPERM;
    if (!path_mounted(path))
        return -EINVAL;
    if (!check_mnt(mnt))
        return -EINVAL;
    if (mnt->mnt.mnt_flags & MNT_LOCKED)
        return -EINVAL;
    if ((flags & MNT_FORCE) && !ns_capable(path->mnt->mnt_sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    return 0;
}

int path_umount(struct path *path, int flags)
{
    mount *mnt = real_mount(path->mnt);
    int ret = can_umount(path, flags);
    if (!ret)
        ret = do_umount(mnt, flags);
    // The path's own references go without clearing the expiry mark: a mark set by this call
    // must still be there for the next one.
    dput(path->dentry);
    mntput_no_expire(mnt);
    return ret;
}

int ksys_umount(const char *name, int flags)
{
    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;
    // The path must resolve to the mount itself and not trigger an automount there. Final links
    // are followed unless the caller forbids it.
    unsigned int lookup_flags = LK_MOUNTPOINT;
    if (!(flags & UMOUNT_NOFOLLOW))
        lookup_flags |= LK_FOLLOW;
    struct path path;
    int ret = user_path_at(AT_FDCWD, name, lookup_flags, &path);
    if (ret)
        return ret;
    return path_umount(&path, flags);
}

long sys_umount(const pt_regs *regs)
{
    return ksys_umount(reinterpret_cast<const char *>(regs->gpr[3]), int(regs->gpr[4]));
}

long sys_oldumount(const pt_regs *regs) { return ksys_umount(reinterpret_cast<const char *>(regs->gpr[3]), 0); }

// ---- pivot_root --------------------------------------------------------------------------------

int path_pivot_root(struct path *new_path, struct path *old_path)
{
    if (!may_mount())
        return -EPERM;
    struct path root;
    get_fs_root(current->fs, &root);
    pinned_mountpoint old_mp = {};
    int error = do_lock_mount(old_path, &old_mp, false);
    if (error) {
        path_put(&root);
        return error;
    }
    mount *new_mnt = real_mount(new_path->mnt);
    mount *root_mnt = real_mount(root.mnt);
    mount *ex_parent = new_mnt->mnt_parent;
    mount *root_parent = root_mnt->mnt_parent;
    error = -EINVAL;
    // A shared parent would have to pass the change on to its peers, so none of the three parents
    // touched may be shared.
    if (IS_MNT_SHARED(old_mp.parent) || IS_MNT_SHARED(ex_parent) || IS_MNT_SHARED(root_parent))
        goto out;
    if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
        goto out;
    if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
        goto out;
    error = -ENOENT;
    if (d_unlinked(new_path->dentry))
        goto out;
    error = -EBUSY;
    // The new root must differ from the current one, and the place for the old root must not be on
    // the old root itself.
    if (new_mnt == root_mnt || old_mp.parent == root_mnt)
        goto out;
    error = -EINVAL;
    if (!path_mounted(&root) || !mnt_has_parent(root_mnt))
        goto out;
    if (!path_mounted(new_path) || !mnt_has_parent(new_mnt))
        goto out;
    // old_path must lie at or below the new root, otherwise the old tree would end up out of
    // sight; and the new root must be reachable from the current one.
    if (!is_path_reachable(old_mp.parent, old_mp.mp->m_dentry, new_path))
        goto out;
    if (!is_path_reachable(new_mnt, new_path->dentry, &root))
        goto out;
    lock_mount_hash();
    {
        pinned_mountpoint root_mp = {};
        // Pins the record of the place where the old root is attached. Detaching the old root
        // could otherwise free that record just before the new root needs it.
        lookup_mountpoint(root_mnt->mnt_mountpoint, &root_mp);
        umount_mnt(new_mnt);
        // The lock belongs to the position and not to the mount, so it passes to the mount that
        // takes over the place.
        if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
            new_mnt->mnt.mnt_flags |= MNT_LOCKED;
            root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
        }
        umount_mnt(root_mnt);
        attach_mnt(new_mnt, root_parent, root_mp.mp);
        attach_mnt(root_mnt, old_mp.parent, old_mp.mp);
        unpin_mountpoint(&root_mp);
        touch_mnt_namespace(current_mnt_ns());
        list_del_init(&new_mnt->mnt_expire);
    }
    unlock_mount_hash();
    mnt_notify_add(root_mnt);
    mnt_notify_add(new_mnt);
    // Tasks whose root or working directory is the old root are switched to the new one; without
    // this they would go on seeing the old tree.
    chroot_fs_refs(&root, new_path);
    error = 0;
out:
    unlock_mount(&old_mp);
    path_put(&root);
    return error;
}

long sys_pivot_root(const pt_regs *regs)
{
    struct path new_path, old_path;
    int error = user_path_at(AT_FDCWD, reinterpret_cast<const char *>(regs->gpr[3]), LK_FOLLOW | LK_DIRECTORY,
                             &new_path);
    if (error)
        return error;
    error = user_path_at(AT_FDCWD, reinterpret_cast<const char *>(regs->gpr[4]), LK_FOLLOW | LK_DIRECTORY,
                         &old_path);
    if (!error) {
        error = path_pivot_root(&new_path, &old_path);
        path_put(&old_path);
    }
    path_put(&new_path);
    return error;
}

// ---- Start-up ----------------------------------------------------------------------------------

bool path_noexec(const path *path)
{
    // Either side may forbid programs: the option on this mount, or a property of the file system
    // that holds for all its mounts.
    return path->mnt && ((path->mnt->mnt_flags & MNT_NOEXEC) || (path->mnt->mnt_sb->s_iflags & SBI_NOEXEC));
}

bool mnt_may_suid(vfsmount *mnt)
{
    // A mount outside the caller's namespace, or of a super block made in a user namespace the
    // caller is not in, must not hand out privilege.
    return !(mnt->mnt_flags & MNT_NOSUID) && real_mount(mnt)->mnt_ns == current->nsproxy->mnt_ns &&
           current_in_userns(mnt->mnt_sb->s_user_ns);
}

static int set_mhash_entries(char *str)
{
    if (!str)
        return 0;
    // Returning 1 tells the option parser that the value was used; a malformed number gives 0.
    return kstrtouint(str, 0, &mhash_entries) == 0;
}
__setup("mhash_entries=", set_mhash_entries);

static int set_mphash_entries(char *str)
{
    if (!str)
        return 0;
    return kstrtouint(str, 0, &mphash_entries) == 0;
}
__setup("mphash_entries=", set_mphash_entries);

// "initramfs_options=" (parsed with the unpacker's options): mount data of the in-memory root.
constinit char *initramfs_options = nullptr;

// The initial tree: an empty nullfs at the bottom of the initial namespace, the in-memory root
// mounted on it, and the boot task's root and working directory at the top of that.
static void init_mount_tree()
{
    vfsmount *nullfs_mnt = vfs_kern_mount(&nullfs_fs_type, 0, "nullfs", nullptr);
    if (IS_ERR(nullfs_mnt))
        panic("VFS: Failed to create nullfs");
    vfsmount *mnt = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", initramfs_options);
    if (IS_ERR(mnt))
        panic("Can't create rootfs");

    mnt_namespace *ns = &init_mnt_ns;
    mount *null_root = real_mount(nullfs_mnt);
    // Set before the lock helper runs, and lock_mount_exact is used because it stays on the bottom
    // mount without following anything stacked there.
    ns->root = null_root;
    path bottom = {nullfs_mnt, nullfs_mnt->mnt_root};
    pinned_mountpoint mp = {};
    if (lock_mount_exact(&bottom, &mp, false, 0))
        panic("VFS: Failed to mount rootfs on nullfs");
    lock_mount_hash();
    attach_mnt(real_mount(mnt), null_root, mp.mp);
    unlock_mount_hash();
    pr_info("VFS: Finished mounting rootfs on nullfs\n");
    // Every mount of the tree joins the namespace (still under the namespace lock).
    lock_mount_hash();
    for (mount *p = null_root; p; p = next_mnt(p, null_root)) {
        mnt_add_to_ns(ns, p);
        ns->nr_mounts++;
    }
    unlock_mount_hash();
    unlock_mount(&mp);

    // The initial task's namespace is this one from its static proxy on; the namespace is in
    // the namespace tree since the proxies were set up.
    path root = {mnt, mnt->mnt_root};
    // set_fs_pwd and set_fs_root take their own references; the creation references of the two
    // mounts remain with the tree.
    set_fs_pwd(&init_fs, &root);
    set_fs_root(&init_fs, &root);
}

void mnt_init()
{
    // Steps depend on each other: the work item and the cache must exist before a mount is created
    // or dropped, the hash tables before one is attached, and the file systems behind the root
    // before init_mount_tree mounts it.
    INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput);
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    mount_hashtable = static_cast<hlist_head *>(alloc_large_system_hash(
        "Mount-cache", sizeof(hlist_head), mhash_entries, 19, HASH_ZERO, &m_hash_shift, &m_hash_mask, 0, 0));
    mountpoint_hashtable = static_cast<hlist_head *>(alloc_large_system_hash(
        "Mountpoint-cache", sizeof(hlist_head), mphash_entries, 19, HASH_ZERO, &mp_hash_shift, &mp_hash_mask, 0, 0));
    // Without the tables no path can be resolved, so there is no way to continue; failures of
    // sysfs and of the fs object below only cost features.
    if (!mount_hashtable || !mountpoint_hashtable)
        panic("Failed to allocate mount hash table\n");

    kernfs_init();
    int err = sysfs_init();
    if (err)
        pr_warn("%s: sysfs_init error: %d\n", __func__, err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        pr_warn("%s: kobj create error\n", __func__);
    shmem_init();
    init_rootfs();
    if (register_filesystem(&rootfs_fs_type))
        panic("Can't register rootfs");
    init_mount_tree();
}

// The mnt kind's operations.
static namespace_common *mntns_get_ns(mnt_namespace *ns)
{
    if (!ns)
        return nullptr;
    ns_ref_get(&ns->ns);
    return &ns->ns;
}

static namespace_common *mntns_get(task_struct *task)
{
    // The task lock keeps the proxy from being replaced or freed between reading it and taking the
    // namespace reference. A task that has given up its proxy yields null.
    task_lock(task);
    mnt_namespace *ns = task->nsproxy ? task->nsproxy->mnt_ns : nullptr;
    namespace_common *res = mntns_get_ns(ns);
    task_unlock(task);
    return res;
}

static void mntns_put(namespace_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

static user_namespace *mntns_owner(namespace_common *ns) { return container_of(ns, mnt_namespace, ns)->user_ns; }

const ns_operations mntns_operations = {
    .name = "mnt",
    .link_name = nullptr,
    .get = mntns_get,
    .put = mntns_put,
    .install = mntns_install,
    .owner = mntns_owner,
    .get_parent = nullptr,
};

// ---- Mount listings: statmount and listmount ---------------------------------------------------

mount *mnt_find_id_at(mnt_namespace *ns, u64 id)
{
    rbtree_node *node = ns->mounts.node;
    mount *ret = nullptr;
    while (node) {
        mount *m = container_of(node, mount, mnt_node);
        if (m->mnt_id_unique >= id) {
            ret = m;
            if (m->mnt_id_unique == id)
                break;
            node = node->left;
        } else {
            node = node->right;
        }
    }
    return ret;
}

// The mount with the largest unique id not above id, or NULL.
static mount *mnt_find_id_at_reverse(mnt_namespace *ns, u64 id)
{
    rbtree_node *node = ns->mounts.node;
    mount *ret = nullptr;
    while (node) {
        mount *m = container_of(node, mount, mnt_node);
        // The mirror image of mnt_find_id_at: each fitting mount is remembered and the search goes
        // right for a larger one. With 5, 8 and 12, asking for 11 gives 8.
        if (m->mnt_id_unique <= id) {
            ret = m;
            if (m->mnt_id_unique == id)
                break;
            node = node->right;
        } else {
            node = node->left;
        }
    }
    return ret;
}

static mount *lookup_mnt_in_ns(u64 id, mnt_namespace *ns)
{
    // The neighbour search may return a larger id, so the match has to be checked.
    mount *m = mnt_find_id_at(ns, id);
    return m && m->mnt_id_unique == id ? m : nullptr;
}

void mnt_ns_put_passive(mnt_namespace *ns)
{
    if (refcount_dec_and_test(&ns->passive)) {
        put_user_ns(ns->user_ns);
        kfree(ns);
    }
}

// Reads a request whose size the caller states, so that older and newer layouts both work. A
// shorter record leaves the missing fields zero. A longer one is accepted only if the part unknown
// here is all zero; otherwise -E2BIG says that something was asked for that would be ignored.
static int copy_mnt_id_req(const mnt_id_request *req, mnt_id_request *kreq, unsigned int flags)
{
    u32 usize;
    if (copy_from_user(&usize, &req->size, sizeof(usize)))
        return -EFAULT;
    if (usize > PAGE_SIZE)
        return -E2BIG;
    if (usize < MNT_ID_REQ_SIZE_VER0)
        return -EINVAL;
    vorel::memset(kreq, 0, sizeof(*kreq));
    if (copy_from_user(kreq, req, min<size_t>(usize, sizeof(*kreq))))
        return -EFAULT;
    if (usize > sizeof(*kreq)) {
        int ret = check_zeroed_user(reinterpret_cast<const char *>(req) + sizeof(*kreq), usize - sizeof(*kreq));
        if (ret < 0)
            return ret;
        if (!ret)
            return -E2BIG;
    }
    kreq->size = usize;
    // With a descriptor the mount is already known, so naming a mount or a namespace as well is
    // contradictory.
    if (flags & STATMOUNT_BY_FD)
        return kreq->mnt_id || kreq->mnt_ns_id ? -EINVAL : 0;
    if (kreq->fd && kreq->mnt_ns_id)
        return -EINVAL;
    // Unique ids start above the range of the reusable ones, so a smaller value is most likely an
    // old-style id and is refused.
    if (kreq->mnt_id <= MNT_ID_UNIQUE_MIN)
        return -EINVAL;
    return 0;
}

// The namespace the request names, with a passive reference.
static mnt_namespace *grab_requested_mnt_ns(const mnt_id_request *kreq)
{
    mnt_namespace *ns = nullptr;
    // A namespace id is tried first, then a descriptor, else the caller's own namespace is used.
    // Descriptor 0 reads as not given.
    if (kreq->mnt_ns_id) {
        rcu_read_lock();
        namespace_common *nsc = ns_tree_lookup_rcu(kreq->mnt_ns_id, NS_TYPE_MNT);
        if (nsc) {
            ns = container_of(nsc, mnt_namespace, ns);
            // The lookup is lockless, so the record may already be on its way out; a passive count
            // of zero means it is too late to use it. The reference taken keeps the record
            // readable, while the tree may still be emptied.
            if (!refcount_inc_not_zero(&ns->passive))
                ns = nullptr;
        }
        rcu_read_unlock();
        return ns ? ns : ERR_PTR<mnt_namespace>(-ENOENT);
    }
    if (kreq->fd) {
        fd f = fdget(kreq->fd);
        if (!fd_file(f))
            return ERR_PTR<mnt_namespace>(-EBADF);
        namespace_common *nsc = proc_ns_file(fd_file(f));
        if (nsc && nsc->ns_type == NS_TYPE_MNT) {
            ns = container_of(nsc, mnt_namespace, ns);
            refcount_inc(&ns->passive);
        }
        fdput(f);
        return ns ? ns : ERR_PTR<mnt_namespace>(-EINVAL);
    }
    ns = current_mnt_ns();
    refcount_inc(&ns->passive);
    return ns;
}

// With the namespace lock held: the root listings of ns are seen from, referenced.
static int grab_requested_root(mnt_namespace *ns, path *root)
{
    if (ns == current_mnt_ns()) {
        get_fs_root(current->fs, root);
        return 0;
    }
    if (mnt_ns_empty(ns))
        return -ENOENT;
    for (rbtree_node *n = rb_first(&ns->mounts); n; n = rb_next(n)) {
        mount *child = container_of(n, mount, mnt_node);
        if (child->mnt_parent == ns->root) {
            root->mnt = mntget(&child->mnt);
            root->dentry = dget(child->mnt.mnt_root);
            return 0;
        }
    }
    return -ENOENT;
}

static u64 mnt_flags_to_mount_attr(const vfsmount *mnt)
{
    int f = mnt->mnt_flags;
    u64 attr = 0;
    if (f & MNT_READONLY)
        attr |= MOUNT_ATTR_RDONLY;
    if (f & MNT_NOSUID)
        attr |= MOUNT_ATTR_NOSUID;
    if (f & MNT_NODEV)
        attr |= MOUNT_ATTR_NODEV;
    if (f & MNT_NOEXEC)
        attr |= MOUNT_ATTR_NOEXEC;
    // Strict mode has no mount flag of its own: it is reported when neither of the other two is
    // set, which matches how path_mount clears both for MS_STRICTATIME.
    if (f & MNT_NOATIME)
        attr |= MOUNT_ATTR_NOATIME;
    else if (!(f & MNT_RELATIME))
        attr |= MOUNT_ATTR_STRICTATIME;
    if (f & MNT_NODIRATIME)
        attr |= MOUNT_ATTR_NODIRATIME;
    if (mnt_idmap(mnt) != &nop_mnt_idmap)
        attr |= MOUNT_ATTR_IDMAP;
    if (f & MNT_NOSYMFOLLOW)
        attr |= MOUNT_ATTR_NOSYMFOLLOW;
    return attr;
}

// The working state of one statmount: the reply, the string area (a sequence buffer), the
// mount and where it is seen from.
struct kstatmount {
    statmount_reply sm;
    u64 mask;
    mount *mnt;
    mnt_namespace *ns;
    path root;
    seq_file seq;
    size_t bufsize; // the caller's buffer
};

static void statmount_sb_basic(kstatmount *s)
{
    super_block *sb = s->mnt->mnt.mnt_sb;
    s->sm.mask |= STATMOUNT_SB_BASIC;
    // The device number keeps the minor in its low 20 bits: 0x800001 splits into major 8 and minor
    // 1.
    s->sm.sb_dev_major = sb->s_dev >> 20;
    s->sm.sb_dev_minor = sb->s_dev & 0xfffff;
    s->sm.sb_magic = sb->s_magic;
    s->sm.sb_flags = unsigned(sb->s_flags & (SBF_RDONLY | SBF_SYNCHRONOUS | SBF_DIRSYNC | SBF_LAZYTIME));
}

static void statmount_mnt_basic(kstatmount *s)
{
    mount *m = s->mnt;
    s->sm.mask |= STATMOUNT_MNT_BASIC;
    s->sm.mnt_id = m->mnt_id_unique;
    // The root of a tree is its own parent, so its own id is reported as the parent's.
    s->sm.mnt_parent_id = m->mnt_parent->mnt_id_unique;
    s->sm.mnt_id_old = unsigned(m->mnt_id);
    s->sm.mnt_parent_id_old = unsigned(m->mnt_parent->mnt_id);
    s->sm.mnt_attr = mnt_flags_to_mount_attr(&m->mnt);
    s->sm.mnt_propagation = mnt_to_propagation_flags(m);
    s->sm.mnt_peer_group = IS_MNT_SHARED(m) ? u64(m->mnt_group_id) : 0;
    s->sm.mnt_master = IS_MNT_SLAVE(m) ? u64(m->mnt_master->mnt_group_id) : 0;
}

static void statmount_propagate_from(kstatmount *s)
{
    // The bit is set even for a mount that is not a slave; the value then stays 0 from the cleared
    // reply.
    s->sm.mask |= STATMOUNT_PROPAGATE_FROM;
    if (IS_MNT_SLAVE(s->mnt)) {
        path root;
        get_fs_root(current->fs, &root);
        s->sm.propagate_from = u64(get_dominating_id(s->mnt, &root));
        path_put(&root);
    }
}

// Decodes the octal escapes of the text from start to the end of the area, in place; the area
// keeps one spare byte past its size for the terminator.
static void seq_unescape_from(seq_file *seq, size_t start)
{
    // Overflowed text is left alone because it is incomplete and will be produced again in a
    // larger buffer. Decoding only shortens the text, so it can be done in place.
    if (seq_has_overflowed(seq) || seq->count == start)
        return;
    seq->buf[seq->count] = '\0';
    int len = string_unescape_inplace(seq->buf + start, UNESCAPE_OCTAL);
    seq->count = u32(start + size_t(len));
}

static int statmount_mnt_root(kstatmount *s, seq_file *seq)
{
    size_t start = seq->count;
    super_block *sb = s->mnt->mnt.mnt_sb;
    // The file system may have its own way to name the root; otherwise the dentry path is used.
    // White space and backslashes come out escaped in both cases and are decoded afterwards, since
    // this reply separates strings by NUL.
    int ret = sb->s_op->show_path ? sb->s_op->show_path(seq, s->mnt->mnt.mnt_root)
                                  : seq_dentry(seq, s->mnt->mnt.mnt_root, " \t\n\\");
    if (ret < 0)
        return ret;
    seq_unescape_from(seq, start);
    return 0;
}

static int statmount_mnt_point(kstatmount *s, seq_file *seq)
{
    size_t start = seq->count;
    path mnt_path = {&s->mnt->mnt, s->mnt->mnt.mnt_root};
    int ret = seq_path_root(seq, &mnt_path, &s->root, " \t\n\\");
    if (ret == SEQ_SKIP) // not reachable: the field stays unset
        return 0;
    if (ret < 0)
        return ret;
    seq_unescape_from(seq, start);
    return 0;
}

// The file system's options appended to seq: 1 when it wrote some, 0 when none, -EAGAIN when
// the buffer overflowed, or the file system's error.
static int statmount_show_options(kstatmount *s, seq_file *seq)
{
    super_block *sb = s->mnt->mnt.mnt_sb;
    size_t start = seq->count;
    if (!sb->s_op->show_options)
        return 0;
    int err = sb->s_op->show_options(seq, s->mnt->mnt.mnt_root);
    if (err)
        return err;
    if (seq_has_overflowed(seq))
        return -EAGAIN;
    return seq->count != start;
}

static int statmount_mnt_opts(kstatmount *s, seq_file *seq)
{
    size_t start = seq->count;
    int shown = statmount_show_options(s, seq);
    if (shown <= 0)
        return shown;
    // The leading comma goes.
    if (seq->buf[start] == ',') {
        vorel::memmove(seq->buf + start, seq->buf + start + 1, seq->count - start - 1);
        seq->count--;
    }
    return 0;
}

// The file system's options split at commas, each unescaped, as NUL-separated strings.
static int statmount_opt_array(kstatmount *s, seq_file *seq)
{
    size_t start = seq->count;
    int shown = statmount_show_options(s, seq);
    if (shown <= 0)
        return shown;
    // Pieces never grow: each is unescaped into place behind the previous one.
    size_t end = seq->count, out = start;
    unsigned int n = 0;
    // For ",ro,,size=1k" the empty pieces are skipped; "ro" and "size=1k" are written one after
    // the other with a NUL behind each, and n is 2. The write position never passes the start of
    // the next piece, since a piece with its NUL is no longer than the piece with its comma.
    for (size_t pos = start; pos < end;) {
        size_t stop = pos;
        while (stop < end && seq->buf[stop] != ',')
            stop++;
        if (stop > pos) {
            seq->buf[stop < end ? stop : end] = '\0'; // the spare byte past the area when last
            int len = string_unescape(seq->buf + pos, seq->buf + out, 0, UNESCAPE_OCTAL);
            out += size_t(len);
            seq->buf[out++] = '\0';
            n++;
        }
        pos = stop + 1;
    }
    // The last NUL is the one the string's end adds.
    seq->count = u32(out > start ? out - 1 : start);
    s->sm.opt_num = n;
    return 0;
}

// Appends one string to the shared area and records its offset from the start of that area. An
// empty string leaves offset and mask bit unset, and on error the whole reply is abandoned by the
// caller.
static int statmount_string(kstatmount *s, u64 flag)
{
    seq_file *seq = &s->seq;
    if (!seq->count)
        seq_putc(seq, '\0'); // no string sits at offset 0
    size_t start = seq->count;
    u32 *offp = nullptr;
    int ret = 0;
    super_block *sb = s->mnt->mnt.mnt_sb;
    switch (flag) {
    case STATMOUNT_FS_TYPE:
        offp = &s->sm.fs_type;
        seq_puts(seq, sb->s_type->name);
        break;
    case STATMOUNT_MNT_ROOT:
        offp = &s->sm.mnt_root;
        ret = statmount_mnt_root(s, seq);
        break;
    case STATMOUNT_MNT_POINT:
        offp = &s->sm.mnt_point;
        ret = statmount_mnt_point(s, seq);
        break;
    case STATMOUNT_MNT_OPTS:
        offp = &s->sm.mnt_opts;
        ret = statmount_mnt_opts(s, seq);
        break;
    case STATMOUNT_OPT_ARRAY:
        offp = &s->sm.opt_array;
        ret = statmount_opt_array(s, seq);
        break;
    case STATMOUNT_OPT_SEC_ARRAY:
        // No security module adds mount options here.
        offp = &s->sm.opt_sec_array;
        s->sm.opt_sec_num = 0;
        break;
    case STATMOUNT_FS_SUBTYPE:
        offp = &s->sm.fs_subtype;
        if (sb->s_subtype)
            seq_puts(seq, sb->s_subtype);
        break;
    case STATMOUNT_SB_SOURCE:
        offp = &s->sm.sb_source;
        if (sb->s_op->show_device_name) {
            ret = sb->s_op->show_device_name(seq, s->mnt->mnt.mnt_root);
            if (!ret)
                seq_unescape_from(seq, start);
        } else {
            seq_puts(seq, s->mnt->mnt_devname ? s->mnt->mnt_devname : "none");
        }
        break;
    case STATMOUNT_MNT_UIDMAP:
    case STATMOUNT_MNT_GIDMAP: {
        bool uid = flag == STATMOUNT_MNT_UIDMAP;
        offp = uid ? &s->sm.mnt_uidmap : &s->sm.mnt_gidmap;
        struct mnt_idmap *idmap = mnt_idmap(&s->mnt->mnt);
        ret = statmount_mnt_idmap(idmap, seq, uid);
        if (ret >= 0) {
            *(uid ? &s->sm.mnt_uidmap_num : &s->sm.mnt_gidmap_num) = u32(ret);
            // A mapped mount gets the bit even if no range can be shown to the caller, so that a
            // count of 0 can be told from a mount without a mapping.
            if (idmap != &nop_mnt_idmap && idmap != &invalid_mnt_idmap)
                s->sm.mask |= flag;
            ret = 0;
        }
        break;
    }
    default:
        WARN_ON_ONCE(true);
        return -EINVAL;
    }
    if (ret)
        return ret;
    if (seq->count == start)
        return 0;
    // The comparison includes equality to leave room for the NUL added below. It comes before the
    // overflow test on purpose: text that would not fit the caller's buffer anyway is not worth a
    // larger attempt.
    if (STATMOUNT_REPLY_SIZE + size_t(seq->count) >= s->bufsize)
        return -EOVERFLOW;
    if (seq_has_overflowed(seq))
        return -EAGAIN;
    seq->buf[seq->count++] = '\0';
    s->sm.mask |= flag;
    *offp = u32(start);
    return 0;
}

// With the namespace lock held for reading.
static int do_statmount(kstatmount *s, u64 mnt_id, u64 mnt_ns_id, struct file *mnt_file, mnt_namespace *ns)
{
    int err;
    if (mnt_file) {
        s->mnt = real_mount(mnt_file->f_path.mnt);
        ns = s->mnt->mnt_ns;
        if (ns == MNT_NS_INTERNAL)
            return -EINVAL;
        // The file's mount has been unmounted, so it has neither a mount point nor a namespace to
        // report. The remaining fields are still answered.
        if (!ns)
            s->mask &= ~(STATMOUNT_MNT_POINT | STATMOUNT_MNT_NS_ID);
    } else {
        if (mnt_ns_id && mnt_ns_empty(ns))
            return -ENOENT;
        s->mnt = lookup_mnt_in_ns(mnt_id, ns);
        if (!s->mnt)
            return -ENOENT;
    }
    s->ns = ns;
    if (ns) {
        err = grab_requested_root(ns, &s->root);
        if (err)
            return err;
        // A mount that cannot be reached from the caller's root is described only to an
        // administrator of the namespace. Holding an open file on the mount is sufficient
        // otherwise.
        if (!mnt_file && !is_path_reachable(s->mnt, s->mnt->mnt.mnt_root, &s->root) &&
            !ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN))
            return -EPERM;
    }
    if (s->mask & STATMOUNT_MNT_BASIC)
        statmount_mnt_basic(s);
    if (s->mask & STATMOUNT_SB_BASIC)
        statmount_sb_basic(s);
    if (s->mask & STATMOUNT_PROPAGATE_FROM)
        statmount_propagate_from(s);
    // Strings are laid out in this order whatever the mask looks like. Offsets are recorded for
    // each, so a reader need not depend on it.
    static constexpr u64 string_order[] = {
        STATMOUNT_FS_TYPE,   STATMOUNT_MNT_ROOT,     STATMOUNT_MNT_POINT,   STATMOUNT_MNT_OPTS,
        STATMOUNT_OPT_ARRAY, STATMOUNT_OPT_SEC_ARRAY, STATMOUNT_FS_SUBTYPE, STATMOUNT_SB_SOURCE,
        STATMOUNT_MNT_UIDMAP, STATMOUNT_MNT_GIDMAP,
    };
    for (u64 flag : string_order) {
        if (!(s->mask & flag))
            continue;
        err = statmount_string(s, flag);
        if (err)
            return err;
    }
    if ((s->mask & STATMOUNT_MNT_NS_ID) && ns) {
        s->sm.mask |= STATMOUNT_MNT_NS_ID;
        s->sm.mnt_ns_id = ns->ns.ns_id;
    }
    if (s->mask & STATMOUNT_SUPPORTED_MASK) {
        s->sm.mask |= STATMOUNT_SUPPORTED_MASK;
        s->sm.supported_mask = STATMOUNT_SUPPORTED;
    }
    return 0;
}

long sys_statmount(const pt_regs *regs)
{
    auto *req = reinterpret_cast<const mnt_id_request *>(regs->gpr[3]);
    auto *buf = reinterpret_cast<char *>(regs->gpr[4]);
    size_t bufsize = regs->gpr[5];
    unsigned int flags = unsigned(regs->gpr[6]);
    if (flags & ~STATMOUNT_BY_FD)
        return -EINVAL;
    mnt_id_request kreq;
    int ret = copy_mnt_id_req(req, &kreq, flags);
    if (ret)
        return ret;

    struct file *mnt_file = nullptr;
    mnt_namespace *ns = nullptr;
    fd f = {};
    if (flags & STATMOUNT_BY_FD) {
        f = fdget_raw(kreq.fd);
        mnt_file = fd_file(f);
        if (!mnt_file)
            return -EBADF;
    } else {
        ns = grab_requested_mnt_ns(&kreq);
        if (IS_ERR(ns))
            return PTR_ERR(ns);
        if (kreq.mnt_ns_id && ns != current_mnt_ns() && !ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN)) {
            mnt_ns_put_passive(ns);
            return -EPERM;
        }
    }

    auto *ks = static_cast<kstatmount *>(kmalloc(sizeof(kstatmount), GFP_KERNEL_ACCOUNT));
    if (!ks) {
        ret = -ENOMEM;
        goto out;
    }
    {
        size_t seq_size = 3 * PAGE_SIZE;
        // Each round clears the state and doubles the string area after -EAGAIN, up to 18 rounds.
        // The size cannot be known in advance, because file systems write options of any length
        // and the tree may change between rounds.
        for (int attempt = 0; attempt < 18; attempt++, seq_size *= 2) {
            vorel::memset(ks, 0, sizeof(*ks));
            ks->bufsize = bufsize;
            ks->mask = kreq.param;
            if (!access_ok(buf, bufsize)) {
                ret = -EFAULT;
                break;
            }
            if (ks->mask & STATMOUNT_STRING_REQ) {
                // Strings were asked for but there is not a single byte behind the fixed part to
                // put them in.
                if (bufsize == STATMOUNT_REPLY_SIZE) {
                    ret = -EOVERFLOW;
                    break;
                }
                ks->seq.buf = static_cast<char *>(kvmalloc(seq_size, GFP_KERNEL_ACCOUNT));
                if (!ks->seq.buf) {
                    ret = -ENOMEM;
                    break;
                }
                // One byte spare past the area for the in-place terminators.
                ks->seq.size = u32(seq_size - 1);
            }
            // The reply is built in kernel memory under the lock and copied out after it is
            // released, since touching user memory can fault and sleep for long.
            down_read(&namespace_sem);
            ret = do_statmount(ks, kreq.mnt_id, kreq.mnt_ns_id, mnt_file, ns);
            up_read(&namespace_sem);
            if (!ret) {
                // A buffer smaller than the fixed part gets the beginning of it, so callers built
                // for a shorter record still work.
                size_t copysize = min<size_t>(bufsize, STATMOUNT_REPLY_SIZE);
                ks->sm.size = u32(copysize + ks->seq.count);
                if ((ks->seq.count && copy_to_user(buf + STATMOUNT_REPLY_SIZE, ks->seq.buf, ks->seq.count)) ||
                    copy_to_user(buf, &ks->sm, copysize))
                    ret = -EFAULT;
            }
            kvfree(ks->seq.buf);
            if (ks->root.mnt)
                path_put(&ks->root);
            if (ret != -EAGAIN)
                break;
        }
    }
    kfree(ks);
out:
    if (mnt_file)
        fdput(f);
    if (ns)
        mnt_ns_put_passive(ns);
    return ret;
}

// With the namespace lock held for reading: up to count ids of mounts below the request's
// origin, in id order (reverse when asked), after the last id.
static ssize_t do_listmount(mnt_namespace *ns, const mnt_id_request *kreq, u64 *ids, size_t count, bool reverse)
{
    path root = {}, orig;
    int err = grab_requested_root(ns, &root);
    if (err)
        return err;
    ssize_t ret;
    if (kreq->mnt_id == LISTMOUNT_ROOT) {
        orig = root;
    } else {
        mount *m = lookup_mnt_in_ns(kreq->mnt_id, ns);
        if (!m) {
            ret = -ENOENT;
            goto out;
        }
        // No reference is taken on this mount, because the namespace lock is held until the
        // listing is finished. Only root is counted and has to be dropped.
        orig = {&m->mnt, m->mnt.mnt_root};
    }
    if (!is_path_reachable(real_mount(orig.mnt), orig.dentry, &root) &&
        !ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN)) {
        ret = -EPERM;
        goto out;
    }
    {
        u64 last = kreq->param;
        mount *r;
        // The last id of the previous call is excluded: after 8 the forward search starts at 9 and
        // the reverse search at 7. This works even if that mount has disappeared in the meantime.
        // Zero starts at the end that fits the direction.
        if (last)
            r = reverse ? mnt_find_id_at_reverse(ns, last - 1) : mnt_find_id_at(ns, last + 1);
        else
            r = reverse ? (ns->mounts.node ? container_of(rb_last(&ns->mounts), mount, mnt_node) : nullptr)
                        : (ns->mounts.node ? container_of(rb_first(&ns->mounts), mount, mnt_node) : nullptr);
        size_t n = 0;
        for (; r && n < count; ) {
            // The origin itself is not listed, only mounts that can be reached below it. Skipped
            // mounts do not use up the caller's count.
            if (&r->mnt != orig.mnt && is_path_reachable(r, r->mnt.mnt_root, &orig))
                ids[n++] = r->mnt_id_unique;
            rbtree_node *next = reverse ? rb_prev(&r->mnt_node) : rb_next(&r->mnt_node);
            r = next ? container_of(next, mount, mnt_node) : nullptr;
        }
        ret = ssize_t(n);
    }
out:
    path_put(&root);
    return ret;
}

long sys_listmount(const pt_regs *regs)
{
    auto *req = reinterpret_cast<const mnt_id_request *>(regs->gpr[3]);
    auto *mnt_ids = reinterpret_cast<u64 *>(regs->gpr[4]);
    size_t nr_mnt_ids = regs->gpr[5];
    unsigned int flags = unsigned(regs->gpr[6]);
    constexpr size_t MAX_LISTMOUNT_COUNT = 1000000;
    if (flags & ~LISTMOUNT_REVERSE)
        return -EINVAL;
    // The limit bounds the temporary array and also keeps the multiplication below from
    // overflowing.
    if (nr_mnt_ids > MAX_LISTMOUNT_COUNT)
        return -EOVERFLOW;
    if (!access_ok(mnt_ids, nr_mnt_ids * sizeof(u64)))
        return -EFAULT;
    mnt_id_request kreq;
    int err = copy_mnt_id_req(req, &kreq, 0);
    if (err)
        return err;
    if (kreq.param && kreq.param <= MNT_ID_UNIQUE_MIN)
        return -EINVAL;
    // Ids are collected in kernel memory so that no user page is touched under the namespace lock.
    // At least one element is allocated, so a request for zero ids does not depend on how an empty
    // allocation behaves.
    auto *kids = static_cast<u64 *>(kvmalloc(max<size_t>(nr_mnt_ids, 1) * sizeof(u64), GFP_KERNEL_ACCOUNT));
    if (!kids)
        return -ENOMEM;
    mnt_namespace *ns = grab_requested_mnt_ns(&kreq);
    ssize_t ret;
    if (IS_ERR(ns)) {
        ret = PTR_ERR(ns);
    } else {
        if (kreq.mnt_ns_id && ns != current_mnt_ns() && !ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN)) {
            ret = -ENOENT;
        } else {
            down_read(&namespace_sem);
            ret = do_listmount(ns, &kreq, kids, nr_mnt_ids, flags & LISTMOUNT_REVERSE);
            up_read(&namespace_sem);
            if (ret > 0 && copy_to_user(mnt_ids, kids, size_t(ret) * sizeof(u64)))
                ret = -EFAULT;
        }
        mnt_ns_put_passive(ns);
    }
    kvfree(kids);
    return ret;
}

// ---- Detached mounts and moving mounts ----------------------------------------------------------

// The target of a move may be in the caller's namespace or in an anonymous one the caller
// administers.
static bool may_use_mount(const mount *mnt)
{
    if (check_mnt(mnt))
        return true;
    mnt_namespace *ns = mnt->mnt_ns;
    // The namespace must be tested against null and the marker before its fields are read, in this
    // order.
    return ns && ns != MNT_NS_INTERNAL && is_anon_ns(ns) && ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN);
}

static bool tree_contains_unbindable(mount *mnt)
{
    for (mount *p = mnt; p; p = next_mnt(p, mnt))
        if (IS_MNT_UNBINDABLE(p))
            return true;
    return false;
}

// Copies the path's mount into an anonymous namespace and returns a file on its root. Closing the
// file takes the tree down again through dissolve_on_fput, unless it was attached somewhere first.
static struct file *open_detached_copy(const path *path, bool recursive)
{
    mnt_namespace *ns = alloc_mnt_ns(current_mnt_ns()->user_ns, true);
    if (IS_ERR(ns))
        return ERR_PTR<struct file>(int(PTR_ERR(ns)));
    namespace_lock();
    mount *src = real_mount(path->mnt);
    if (is_mounted(path->mnt)) {
        mnt_namespace *src_ns = src->mnt_ns;
        // A copy of a detached copy keeps the first origin, so check_anonymous_mnt still compares
        // with the namespace where the chain began.
        ns->seq_origin = is_anon_ns(src_ns) ? src_ns->seq_origin : src_ns->ns.ns_id;
    }
    mount *mnt = __do_loopback(path, recursive, CL_COPY_MNT_NS_FILE);
    if (IS_ERR(mnt)) {
        emptied_ns = ns;
        namespace_unlock();
        return ERR_PTR<struct file>(int(PTR_ERR(mnt)));
    }
    lock_mount_hash();
    for (mount *p = mnt; p; p = next_mnt(p, mnt)) {
        mnt_add_to_ns(ns, p);
        ns->nr_mounts++;
    }
    ns->root = mnt;
    unlock_mount_hash();
    namespace_unlock();

    // The namespace holds the copy's creation reference; the file holds its root path.
    struct path root = {&mnt->mnt, mnt->mnt.mnt_root};
    struct file *file = dentry_open(&root, O_PATH_ONLY, current_cred());
    // Without a file nothing would ever dissolve the namespace, so that is done here. With one,
    // the mode flag passes this duty to the closing of the file.
    if (IS_ERR(file))
        dissolve_on_fput(&mnt->mnt);
    else
        file->f_mode |= FMODE_NEED_UNMOUNT;
    return file;
}

// A new mount namespace around a copy of the path's mount (its whole tree when recursive), as
// the file of that namespace; the file takes the namespace's first reference.
static struct file *open_new_namespace(const path *path, bool recursive)
{
    mnt_namespace *ns = create_new_namespace(path, recursive ? CREATE_NS_RECURSIVE : 0);
    if (IS_ERR(ns))
        return ERR_PTR<struct file>(int(PTR_ERR(ns)));
    return open_namespace_file(&ns->ns);
}

constexpr unsigned int OPEN_TREE_FLAGS = OPEN_TREE_CLONE | OPEN_TREE_NAMESPACE | OPEN_TREE_SYMLINK_NOFOLLOW |
                                         OPEN_TREE_NO_AUTOMOUNT | OPEN_TREE_EMPTY_PATH | OPEN_TREE_RECURSIVE |
                                         OPEN_TREE_CLOEXEC;

struct file *vfs_open_tree(int dfd, const char *filename, unsigned int flags)
{
    const unsigned int copying = OPEN_TREE_CLONE | OPEN_TREE_NAMESPACE;
    if (flags & ~OPEN_TREE_FLAGS)
        return ERR_PTR<struct file>(-EINVAL);
    // Recursion makes sense only when something is copied, and a detached copy and a new namespace
    // exclude each other.
    if ((flags & OPEN_TREE_RECURSIVE) && !(flags & copying))
        return ERR_PTR<struct file>(-EINVAL);
    if ((flags & copying) == copying)
        return ERR_PTR<struct file>(-EINVAL);
    unsigned int lookup_flags = LK_FOLLOW | LK_AUTOMOUNT;
    if (flags & OPEN_TREE_SYMLINK_NOFOLLOW)
        lookup_flags &= ~LK_FOLLOW;
    if (flags & OPEN_TREE_NO_AUTOMOUNT)
        lookup_flags &= ~LK_AUTOMOUNT;
    if (flags & OPEN_TREE_EMPTY_PATH)
        lookup_flags |= LK_EMPTY;
    // The new namespace belongs to the caller's own user namespace, so that is where the
    // caller must administer; a detached copy needs the mount permission.
    if ((flags & OPEN_TREE_NAMESPACE) && !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return ERR_PTR<struct file>(-EPERM);
    if ((flags & OPEN_TREE_CLONE) && !may_mount())
        return ERR_PTR<struct file>(-EPERM);
    struct path path;
    int err = user_path_at(dfd, filename, lookup_flags, &path);
    if (err)
        return ERR_PTR<struct file>(err);
    bool recursive = flags & OPEN_TREE_RECURSIVE;
    struct file *file;
    // With neither copying flag the result is merely a descriptor for the existing path, which
    // needs no mount permission.
    if (flags & OPEN_TREE_NAMESPACE)
        file = open_new_namespace(&path, recursive);
    else if (flags & OPEN_TREE_CLONE)
        file = open_detached_copy(&path, recursive);
    else
        file = dentry_open(&path, O_PATH_ONLY, current_cred());
    path_put(&path);
    return file;
}

long sys_open_tree(const pt_regs *regs)
{
    int dfd = int(regs->gpr[3]);
    auto *filename = reinterpret_cast<const char *>(regs->gpr[4]);
    auto flags = unsigned(regs->gpr[5]);
    // The number is reserved first and the file installed last, because an installed descriptor is
    // visible to other threads at once and could not be taken back on an error.
    int fd = get_unused_fd_flags(flags & OPEN_TREE_CLOEXEC);
    if (fd < 0)
        return fd;
    struct file *file = vfs_open_tree(dfd, filename, flags);
    if (IS_ERR(file)) {
        put_unused_fd(unsigned(fd));
        return PTR_ERR(file);
    }
    fd_install(unsigned(fd), file);
    return fd;
}

// Moves an attached mount, or attaches the root of a detached tree, to new_path. The move itself
// is done by attach_recursive_mnt; this part decides whether it is allowed, with the namespace
// lock held so that the answers stay true.
int do_move_mount(const path *old_path, const path *new_path, bool beneath)
{
    mount *old = real_mount(old_path->mnt);
    if (!path_mounted(old_path))
        return -EINVAL;
    if (d_is_dir(new_path->dentry) != d_is_dir(old_path->dentry))
        return -EINVAL;
    pinned_mountpoint mp = {};
    int err = do_lock_mount(new_path, &mp, beneath);
    if (err)
        return err;
    mount *p = mp.parent;
    mnt_namespace *ns = old->mnt_ns;
    bool local = check_mnt(old);
    err = -EINVAL;
    // An attached source needs the same conditions as the older move call. A detached one has to
    // be the root of its anonymous tree, must not be attached into that same tree, and needs a
    // target the caller may use.
    if (local) {
        if (!mnt_has_parent(old) || (old->mnt.mnt_flags & MNT_LOCKED) || IS_MNT_SHARED(old->mnt_parent) ||
            !check_mnt(p))
            goto out;
    } else {
        if (!anon_ns_root(old) || ns == p->mnt_ns || !may_use_mount(p))
            goto out;
    }
    if (beneath) {
        mount *to = real_mount(new_path->mnt);
        mount *under = p == to->mnt_parent ? to : p->overmount;
        if (old->overmount)
            goto out;
        for (mount *q = old; q; q = mnt_has_parent(q) ? q->mnt_parent : nullptr)
            if (q == under)
                goto out;
        if (propagation_would_overmount(p, under, mp.mp))
            goto out;
        if (local && propagation_would_overmount(p, old, mp.mp))
            goto out;
    }
    // Propagation would copy the tree to the target's peers, and unbindable mounts cannot be
    // copied.
    if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
        goto out;
    err = -ELOOP;
    if (!check_for_nsfs_mounts(old))
        goto out;
    // The source must not be an ancestor of its own target, or the tree would become a ring that
    // no root reaches.
    for (mount *q = p; q; q = mnt_has_parent(q) ? q->mnt_parent : nullptr)
        if (q == old)
            goto out;
    err = attach_recursive_mnt(old, &mp);
out:
    unlock_mount(&mp);
    return err;
}

// The path of one side of move_mount: the name looked up from the descriptor, or with an
// empty name allowed, the descriptor's own path.
static int move_mount_path(int dfd, const char *name, bool empty_ok, unsigned int lookup_flags, path *out)
{
    filename *fname = getname_maybe_null(name, empty_ok ? AT_EMPTY_PATH_OK : 0);
    if (IS_ERR(fname))
        return int(PTR_ERR(fname));
    // No name object means an empty or null name that was allowed; then the descriptor's own path
    // is used. Without a valid descriptor there is nothing to fall back on, hence -ENOENT.
    if (fname || dfd < 0) {
        int ret = fname ? filename_lookup(dfd, fname, lookup_flags, out, nullptr) : -ENOENT;
        if (fname)
            putname(fname);
        return ret;
    }
    fd f = fdget_raw(unsigned(dfd));
    if (!fd_file(f))
        return -EBADF;
    *out = fd_file(f)->f_path;
    // The path needs its own references, because the descriptor's file may be closed as soon as
    // fdput is called.
    path_get(out);
    fdput(f);
    return 0;
}

long sys_move_mount(const pt_regs *regs)
{
    int from_dfd = int(regs->gpr[3]);
    auto *from_name = reinterpret_cast<const char *>(regs->gpr[4]);
    int to_dfd = int(regs->gpr[5]);
    auto *to_name = reinterpret_cast<const char *>(regs->gpr[6]);
    auto flags = unsigned(regs->gpr[7]);
    constexpr unsigned int MOVE_MOUNT_FLAGS = MOVE_MOUNT_F_SYMLINKS | MOVE_MOUNT_F_AUTOMOUNTS |
                                              MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_SYMLINKS |
                                              MOVE_MOUNT_T_AUTOMOUNTS | MOVE_MOUNT_T_EMPTY_PATH |
                                              MOVE_MOUNT_SET_GROUP | MOVE_MOUNT_BENEATH;
    if (!may_mount())
        return -EPERM;
    if (flags & ~MOVE_MOUNT_FLAGS)
        return -EINVAL;
    // Joining a propagation group moves nothing, so it cannot be combined with a position.
    if ((flags & (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP)) == (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP))
        return -EINVAL;
    path to, from;
    unsigned int lflags = 0;
    if (flags & MOVE_MOUNT_T_SYMLINKS)
        lflags |= LK_FOLLOW;
    if (flags & MOVE_MOUNT_T_AUTOMOUNTS)
        lflags |= LK_AUTOMOUNT;
    // The target is resolved first, and on failure of the source it is the only path to release.
    int ret = move_mount_path(to_dfd, to_name, flags & MOVE_MOUNT_T_EMPTY_PATH, lflags, &to);
    if (ret)
        return ret;
    lflags = 0;
    if (flags & MOVE_MOUNT_F_SYMLINKS)
        lflags |= LK_FOLLOW;
    if (flags & MOVE_MOUNT_F_AUTOMOUNTS)
        lflags |= LK_AUTOMOUNT;
    ret = move_mount_path(from_dfd, from_name, flags & MOVE_MOUNT_F_EMPTY_PATH, lflags, &from);
    if (!ret) {
        if (flags & MOVE_MOUNT_SET_GROUP)
            ret = do_set_group(&from, &to);
        else
            ret = do_move_mount(&from, &to, flags & MOVE_MOUNT_BENEATH);
        path_put(&from);
    }
    path_put(&to);
    return ret;
}

// ---- Mount attributes ---------------------------------------------------------------------------

constexpr unsigned int MOUNT_KATTR_RECURSE = 0x1;
// Set for a tree that the same call has just copied, which nobody else uses yet; only then may an
// existing id mapping be replaced or removed.
constexpr unsigned int MOUNT_KATTR_IDMAP_REPLACE = 0x2;

// An attribute change prepared from the user's record, on the caller's stack.
struct mount_attr_request {
    unsigned int attr_set;    // mount flags
    unsigned int attr_clr;
    unsigned int propagation;
    unsigned int lookup_flags;
    unsigned int kflags;
    user_namespace *mnt_userns; // referenced
    struct mnt_idmap *mnt_idmap; // referenced
};

// Drops whatever the preparation collected and clears the pointers, so it suits each way out,
// including those where nothing or only part was filled in.
static void finish_mount_kattr(mount_attr_request *kattr)
{
    if (kattr->mnt_userns) {
        put_user_ns(kattr->mnt_userns);
        kattr->mnt_userns = nullptr;
    }
    if (kattr->mnt_idmap) {
        mnt_idmap_put(kattr->mnt_idmap);
        kattr->mnt_idmap = nullptr;
    }
}

// The mount flags of the attribute bits other than the access-time field and the mapping.
static unsigned int attr_flags_to_mnt_flags(u64 attr)
{
    unsigned int f = 0;
    if (attr & MOUNT_ATTR_RDONLY)
        f |= MNT_READONLY;
    if (attr & MOUNT_ATTR_NOSUID)
        f |= MNT_NOSUID;
    if (attr & MOUNT_ATTR_NODEV)
        f |= MNT_NODEV;
    if (attr & MOUNT_ATTR_NOEXEC)
        f |= MNT_NOEXEC;
    if (attr & MOUNT_ATTR_NODIRATIME)
        f |= MNT_NODIRATIME;
    if (attr & MOUNT_ATTR_NOSYMFOLLOW)
        f |= MNT_NOSYMFOLLOW;
    return f;
}

// Takes a user namespace from a descriptor for use as an id mapping. The initial one is refused,
// and the caller must administer the one given. On success the request holds a reference that
// finish_mount_kattr returns.
static int build_mount_idmapped(const mount_attr_record *attr, mount_attr_request *kattr)
{
    if (attr->userns_fd > 0x7fffffffULL)
        return -EINVAL;
    fd f = fdget(unsigned(attr->userns_fd));
    if (!fd_file(f))
        return -EBADF;
    int err = 0;
    namespace_common *ns = proc_ns_file(fd_file(f));
    if (!ns || ns->ns_type != NS_TYPE_USER) {
        err = -EINVAL;
    } else {
        user_namespace *mnt_userns = container_of(ns, user_namespace, ns);
        if (mnt_userns == &init_user_ns || !ns_capable(mnt_userns, CAP_SYS_ADMIN))
            err = -EPERM;
        else
            kattr->mnt_userns = get_user_ns(mnt_userns);
    }
    fdput(f);
    return err;
}

// Checks the user's record and translates it. Returns 1 when there is something to apply, 0 when
// the record asks for no change, and a negative error otherwise. The caller must run
// finish_mount_kattr afterwards in all three cases.
static int wants_mount_setattr(const mount_attr_record *uattr, size_t usize, mount_attr_request *kattr)
{
    if (usize > PAGE_SIZE)
        return -E2BIG;
    if (usize < MOUNT_ATTR_SIZE_VER0)
        return -EINVAL;
    if (!may_mount())
        return -EPERM;
    if (usize > sizeof(mount_attr_record)) {
        int ret = check_zeroed_user(reinterpret_cast<const char *>(uattr) + sizeof(mount_attr_record),
                                    usize - sizeof(mount_attr_record));
        if (ret < 0)
            return ret;
        if (!ret)
            return -E2BIG;
    }
    mount_attr_record attr;
    if (copy_from_user(&attr, uattr, sizeof(attr)))
        return -EFAULT;
    if (!attr.attr_set && !attr.attr_clr && !attr.propagation)
        return 0;
    constexpr u64 propagation_types = MS_UNBINDABLE | MS_PRIVATE | MS_SLAVE | MS_SHARED;
    // The upper half is tested first, as the value is cut to 32 bits for counting. At most one
    // propagation type may be set.
    if ((attr.propagation >> 32) || (attr.propagation & ~propagation_types) ||
        hweight32(unsigned(attr.propagation)) > 1)
        return -EINVAL;
    kattr->propagation = unsigned(attr.propagation);
    constexpr u64 valid = MOUNT_ATTR__SETTABLE | MOUNT_ATTR_IDMAP | MOUNT_ATTR_NOSYMFOLLOW;
    if ((attr.attr_set >> 32) || (attr.attr_clr >> 32) || ((attr.attr_set | attr.attr_clr) & ~valid))
        return -EINVAL;
    kattr->attr_set = attr_flags_to_mnt_flags(attr.attr_set);
    kattr->attr_clr = attr_flags_to_mnt_flags(attr.attr_clr);
    // The access-time mode is a field and not a set of independent bits, so changing it requires
    // clearing the whole field. The new mode is then exactly one of three; strict is expressed by
    // setting neither mount flag.
    if (attr.attr_clr & MOUNT_ATTR__ATIME) {
        if ((attr.attr_clr & MOUNT_ATTR__ATIME) != MOUNT_ATTR__ATIME)
            return -EINVAL;
        kattr->attr_clr |= MNT_RELATIME | MNT_NOATIME;
        switch (attr.attr_set & MOUNT_ATTR__ATIME) {
        case MOUNT_ATTR_RELATIME:
            kattr->attr_set |= MNT_RELATIME;
            break;
        case MOUNT_ATTR_NOATIME:
            kattr->attr_set |= MNT_NOATIME;
            break;
        case MOUNT_ATTR_STRICTATIME:
            break;
        default:
            return -EINVAL;
        }
    } else if (attr.attr_set & MOUNT_ATTR__ATIME) {
        return -EINVAL;
    }
    if ((attr.attr_set | attr.attr_clr) & MOUNT_ATTR_IDMAP) {
        if (attr.attr_clr & MOUNT_ATTR_IDMAP) {
            if (!(kattr->kflags & MOUNT_KATTR_IDMAP_REPLACE))
                return -EINVAL;
            // Clearing the mapping without setting another means going back to the neutral one, so
            // no user namespace is needed and the descriptor is not looked at.
            if (!(attr.attr_set & MOUNT_ATTR_IDMAP)) {
                kattr->mnt_idmap = &nop_mnt_idmap;
                return 1;
            }
        }
        int err = build_mount_idmapped(&attr, kattr);
        if (err)
            return err;
    }
    return 1;
}

// Whether the mount may take the request's mapping: 0 or the refusal.
static int can_idmap_mount(const mount_attr_request *kattr, mount *mnt)
{
    super_block *sb = mnt->mnt.mnt_sb;
    if (!kattr->mnt_userns)
        return 0;
    // Mapping through the super block's own user namespace would map ids onto themselves.
    if (kattr->mnt_userns == sb->s_user_ns)
        return -EINVAL;
    if (mnt_idmap(&mnt->mnt) != &nop_mnt_idmap && !(kattr->kflags & MOUNT_KATTR_IDMAP_REPLACE))
        return -EPERM;
    if (!(sb->s_type->fs_flags & FS_ALLOW_IDMAP) || (sb->s_iflags & SBI_NOIDMAP))
        return -EINVAL;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    mnt_namespace *ns = READ_ONCE(mnt->mnt_ns);
    // A mapping can be given only to a mount in a detached tree, before it has become visible in a
    // regular namespace.
    if (!ns || ns == MNT_NS_INTERNAL || !is_anon_ns(ns))
        return -EINVAL;
    return 0;
}

static unsigned int recalc_flags(const mount_attr_request *kattr, const mount *mnt)
{
    // Clearing comes before setting, so a bit named in both ends up set. That is how an
    // access-time mode is replaced in one step.
    return (unsigned(mnt->mnt.mnt_flags) & ~kattr->attr_clr) | kattr->attr_set;
}

// Makes sure that one mount can take the change. On success a mount that turns read-only or gets a
// new mapping is left with its hold bit set, so no writer can start until do_mount_setattr applies
// the change or undoes the hold.
static int mount_setattr_prepare_one(const mount_attr_request *kattr, mount *m)
{
    unsigned int flags = recalc_flags(kattr, m);
    if (!can_change_locked_flags(m, flags))
        return -EPERM;
    int err = can_idmap_mount(kattr, m);
    if (err)
        return err;
    bool to_ro = (flags & MNT_READONLY) && !(m->mnt.mnt_flags & MNT_READONLY);
    if (to_ro || kattr->mnt_idmap) {
        WRITE_ONCE(m->mnt_write_hold, true);
        smp_mb(); // the hold bit before the writers count
        if (READ_ONCE(m->mnt_writers) > 0) {
            WRITE_ONCE(m->mnt_write_hold, false);
            return -EBUSY;
        }
    }
    return 0;
}

static mount *next_concerned(mount *m, mount *root, const mount_attr_request *kattr)
{
    return (kattr->kflags & MOUNT_KATTR_RECURSE) ? next_mnt(m, root) : nullptr;
}

// Applies a change to one mount or a whole subtree, all or nothing: a first pass checks and holds
// each mount, and only if all agree does a second pass change them. Both run under one hold of the
// mount lock.
static int do_mount_setattr(const path *path, mount_attr_request *kattr)
{
    mount *mnt = real_mount(path->mnt);
    if (!path_mounted(path))
        return -EINVAL;
    if (kattr->mnt_userns) {
        struct mnt_idmap *idmap = alloc_mnt_idmap(kattr->mnt_userns);
        if (IS_ERR(idmap))
            return int(PTR_ERR(idmap));
        kattr->mnt_idmap = idmap;
    }
    int err = 0;
    if (kattr->propagation) {
        // Propagation links are guarded by the namespace lock, which the other attributes do not
        // need. Group ids are assigned before the mount lock is taken, since that may allocate.
        namespace_lock();
        if (kattr->propagation == unsigned(MS_SHARED)) {
            err = invent_group_ids(mnt, kattr->kflags & MOUNT_KATTR_RECURSE);
            if (err) {
                namespace_unlock();
                return err;
            }
        }
    }
    lock_mount_hash();
    if (!anon_ns_root(mnt) && !check_mnt(mnt)) {
        err = -EINVAL;
    } else {
        mount *failed = nullptr;
        for (mount *m = mnt; m; m = next_concerned(m, mnt, kattr)) {
            err = mount_setattr_prepare_one(kattr, m);
            if (err) {
                failed = m;
                break;
            }
        }
        if (err) {
            // Undo the holds of the mounts prepared before the one that failed.
            for (mount *m = mnt; m && m != failed; m = next_concerned(m, mnt, kattr))
                WRITE_ONCE(m->mnt_write_hold, false);
        } else {
            for (mount *m = mnt; m; m = next_concerned(m, mnt, kattr)) {
                if (kattr->mnt_idmap) {
                    struct mnt_idmap *old = m->mnt.mnt_idmap;
                    // Each mount takes its own reference to the mapping, and the one in the
                    // request is dropped by finish_mount_kattr. The new pointer is in place before
                    // the old reference goes.
                    WRITE_ONCE(m->mnt.mnt_idmap, mnt_idmap_get(kattr->mnt_idmap));
                    mnt_idmap_put(old);
                }
                WRITE_ONCE(m->mnt.mnt_flags, int(recalc_flags(kattr, m)));
                smp_wmb(); // the flags before the hold clears
                WRITE_ONCE(m->mnt_write_hold, false);
                if (kattr->propagation)
                    change_mnt_propagation(m, int(kattr->propagation));
            }
            touch_mnt_namespace(mnt->mnt_ns);
        }
    }
    unlock_mount_hash();
    if (kattr->propagation) {
        // Group ids handed out above are withdrawn when the change was refused, so that no mount
        // keeps a group it is not part of.
        if (err && kattr->propagation == unsigned(MS_SHARED))
            cleanup_group_ids(mnt, nullptr);
        namespace_unlock();
    }
    return err;
}

static unsigned int attr_lookup_flags(unsigned int flags)
{
    unsigned int lookup_flags = LK_FOLLOW | LK_AUTOMOUNT;
    if (flags & MOUNT_SETATTR_SYMLINK_NOFOLLOW)
        lookup_flags &= ~LK_FOLLOW;
    if (flags & MOUNT_SETATTR_NO_AUTOMOUNT)
        lookup_flags &= ~LK_AUTOMOUNT;
    if (flags & MOUNT_SETATTR_EMPTY_PATH)
        lookup_flags |= LK_EMPTY;
    return lookup_flags;
}

long sys_mount_setattr(const pt_regs *regs)
{
    int dfd = int(regs->gpr[3]);
    auto *name = reinterpret_cast<const char *>(regs->gpr[4]);
    auto flags = unsigned(regs->gpr[5]);
    auto *uattr = reinterpret_cast<const mount_attr_record *>(regs->gpr[6]);
    size_t usize = regs->gpr[7];
    constexpr unsigned int valid = MOUNT_SETATTR_SYMLINK_NOFOLLOW | MOUNT_SETATTR_NO_AUTOMOUNT |
                                   MOUNT_SETATTR_EMPTY_PATH | MOUNT_SETATTR_RECURSIVE;
    if (flags & ~valid)
        return -EINVAL;
    mount_attr_request kattr = {};
    kattr.lookup_flags = attr_lookup_flags(flags);
    if (flags & MOUNT_SETATTR_RECURSIVE)
        kattr.kflags |= MOUNT_KATTR_RECURSE;
    int err = wants_mount_setattr(uattr, usize, &kattr);
    // Zero also ends here: a record without changes succeeds without the path ever being looked
    // up.
    if (err <= 0) {
        finish_mount_kattr(&kattr);
        return err;
    }
    path target;
    err = user_path_at(dfd, name, kattr.lookup_flags, &target);
    if (!err) {
        err = do_mount_setattr(&target, &kattr);
        path_put(&target);
    }
    finish_mount_kattr(&kattr);
    return err;
}

// Opens a tree and changes its attributes before the descriptor becomes visible, so other threads
// cannot reach the copy in its earlier state. A null record means a plain open, but then the size
// must be zero.
long sys_open_tree_attr(const pt_regs *regs)
{
    int dfd = int(regs->gpr[3]);
    auto *filename = reinterpret_cast<const char *>(regs->gpr[4]);
    auto flags = unsigned(regs->gpr[5]);
    auto *uattr = reinterpret_cast<const mount_attr_record *>(regs->gpr[6]);
    size_t usize = regs->gpr[7];
    if (!uattr && usize)
        return -EINVAL;
    int fd = get_unused_fd_flags(flags & OPEN_TREE_CLOEXEC);
    if (fd < 0)
        return fd;
    struct file *file = vfs_open_tree(dfd, filename, flags);
    int err = 0;
    if (IS_ERR(file)) {
        err = int(PTR_ERR(file));
    } else if (uattr) {
        mount_attr_request kattr = {};
        // A freshly cloned tree belongs to this call alone, so its inherited id mapping may be
        // exchanged.
        if (flags & OPEN_TREE_CLONE)
            kattr.kflags = MOUNT_KATTR_IDMAP_REPLACE;
        if (flags & OPEN_TREE_RECURSIVE)
            kattr.kflags |= MOUNT_KATTR_RECURSE;
        err = wants_mount_setattr(uattr, usize, &kattr);
        if (err > 0)
            err = do_mount_setattr(&file->f_path, &kattr);
        finish_mount_kattr(&kattr);
        if (err > 0)
            err = 0;
        // For a detached copy, dropping the file also dissolves the tree, so a failed attribute
        // change leaves nothing behind.
        if (err)
            fput(file);
    }
    if (err) {
        put_unused_fd(unsigned(fd));
        return err;
    }
    fd_install(unsigned(fd), file);
    return fd;
}

} // namespace vorel
