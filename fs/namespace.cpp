// Mount records and the mount tree: the record cache, mount ids, the mount hash and the
// mount-point hash, the namespace lock and the mount lock, the attach and detach primitives,
// references with deferred cleanup, write access, expiry, taking trees apart and copying them,
// detaching mounts from removed dentries, namespace membership, the tree's start-up and the
// initial mount namespace (a static record owned by the initial user namespace, never counted
// or freed).
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/kernfs.h>
#include <vorel/mnt_namespace.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/mmzone.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/panic.h>
#include <vorel/path.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/sysfs.h>
#include <vorel/user_namespace.h>
#include <vorel/task_work.h>
#include <vorel/workqueue.h>

#include "mount.h"
#include "pnode.h"

namespace vorel {

constinit mnt_namespace init_mnt_ns = {
    .ns = NS_COMMON_INIT(NS_TYPE_MNT, MNT_NS_INIT_ID, MNT_NS_INIT_INO, nullptr),
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .poll = __WAIT_QUEUE_HEAD_INITIALIZER(init_mnt_ns.poll),
    .passive = REFCOUNT_INIT(1),
};

// Unique ids start above every reusable id, so the first mount gets 2147483649.
constexpr u64 MNT_UNIQUE_ID_OFFSET = 2147483648ull;

static constinit unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
static constinit unsigned int mhash_entries = 0, mphash_entries = 0;
static constinit hlist_head *mount_hashtable = nullptr;
static constinit hlist_head *mountpoint_hashtable = nullptr;
static constinit kmem_cache *mnt_cache = nullptr;

static constinit DEFINE_IDR(mnt_id_idr);
static constinit u64 mnt_id_ctr = MNT_UNIQUE_ID_OFFSET;

constinit DEFINE_SEQLOCK(mount_lock);
constinit DECLARE_RWSEM(namespace_sem);
constinit u64 event = 0;
constinit HLIST_HEAD(unmounted);
// Mount-point records freed under the namespace lock, with their dentries still to drop.
static constinit HLIST_HEAD(ex_mountpoints);

constinit kobject *fs_kobj = nullptr;

// ---- Hashes ------------------------------------------------------------------------------------

static hlist_head *m_hash(vfsmount *mnt, dentry *dentry)
{
    unsigned long tmp = reinterpret_cast<unsigned long>(mnt) / 32 + reinterpret_cast<unsigned long>(dentry) / 32;
    tmp = tmp + (tmp >> m_hash_shift);
    return &mount_hashtable[tmp & m_hash_mask];
}

static hlist_head *mp_hash(dentry *dentry)
{
    unsigned long tmp = reinterpret_cast<unsigned long>(dentry) / 32;
    tmp = tmp + (tmp >> mp_hash_shift);
    return &mountpoint_hashtable[tmp & mp_hash_mask];
}

// ---- Records and ids ---------------------------------------------------------------------------

// Reference counts, writers and flags change with preemption disabled: the one processor does
// the read-modify-write without another task in the middle.
static void mnt_add_count(mount *mnt, int n)
{
    preempt_disable();
    mnt->mnt_count += n;
    preempt_enable();
}

// The id map is changed with preemption disabled, as the allocation does.
static void mnt_free_id(mount *mnt)
{
    preempt_disable();
    idr_remove(&mnt_id_idr, unsigned(mnt->mnt_id));
    preempt_enable();
}

mount *alloc_vfsmnt(const char *name)
{
    auto *mnt = static_cast<mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
    if (!mnt)
        return nullptr;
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
    RB_CLEAR_NODE(&mnt->mnt_node);
    mnt->mnt.mnt_idmap = &nop_mnt_idmap;
    return mnt;
}

static void free_vfsmnt(mount *mnt)
{
    mnt_idmap_put(mnt->mnt.mnt_idmap);
    kfree_const(mnt->mnt_devname);
    kmem_cache_free(mnt_cache, mnt);
}

static void delayed_free_vfsmnt(rcu_head *head) { free_vfsmnt(container_of(head, mount, mnt_rcu)); }

void setup_mnt(mount *m, dentry *root)
{
    super_block *s = root->d_sb;
    atomic_inc(&s->s_active);
    m->mnt.mnt_sb = s;
    m->mnt.mnt_root = dget(root);
    m->mnt_mountpoint = m->mnt.mnt_root;
    m->mnt_parent = m;
    lock_mount_hash();
    list_add(&m->mnt_instance, &s->s_mounts);
    unlock_mount_hash();
}

// ---- Lookups -----------------------------------------------------------------------------------

mount *__lookup_mnt(vfsmount *mnt, dentry *dentry)
{
    for (mount *p : hlist_entries_rcu(m_hash(mnt, dentry), &mount::mnt_hash))
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
            return p;
    return nullptr;
}

int __legitimize_mnt(vfsmount *bastard, unsigned seq)
{
    if (read_seqretry(&mount_lock, seq))
        return 1;
    if (!bastard)
        return 0;
    mount *mnt = real_mount(bastard);
    mnt_add_count(mnt, 1);
    smp_mb(); // the count before the second sample, against the doomed test of mntput
    if (likely(!read_seqretry(&mount_lock, seq)))
        return 0;
    lock_mount_hash();
    if (unlikely(bastard->mnt_flags & (MNT_SYNC_UMOUNT | MNT_DOOMED))) {
        mnt_add_count(mnt, -1);
        unlock_mount_hash();
        return 1;
    }
    unlock_mount_hash();
    return -1;
}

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
    if (!d_mountpoint(path->dentry))
        return false;
    bool res;
    rcu_read_lock();
    unsigned seq;
    do {
        seq = read_seqbegin(&mount_lock);
        mount *m = __lookup_mnt(path->mnt, path->dentry);
        res = m && !(READ_ONCE(m->mnt.mnt_flags) & MNT_SYNC_UMOUNT);
    } while (read_seqretry(&mount_lock, seq));
    rcu_read_unlock();
    return res;
}

bool is_mounted(vfsmount *mnt)
{
    mnt_namespace *ns = READ_ONCE(real_mount(mnt)->mnt_ns);
    return ns && ns != MNT_NS_INTERNAL;
}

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

mount *next_mnt(mount *p, mount *root)
{
    list_head *next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        for (;;) {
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
    mountpoint *mp = find_mountpoint(dentry);
    if (!mp)
        return false;
    hlist_add_head(&m->node, &mp->m_pins);
    m->mp = mp;
    return true;
}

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
    if (!mp)
        mp = static_cast<mountpoint *>(kmalloc(sizeof(*mp), GFP_KERNEL));
    if (!mp)
        return -ENOMEM;
    ret = d_set_mounted(dentry);
    if (ret == -EBUSY)
        goto again; // someone else marked it meanwhile: theirs is hashed by now
    if (ret)
        goto done;
    read_seqlock_excl(&mount_lock);
    mp->m_dentry = dget(dentry);
    INIT_HLIST_HEAD(&mp->m_list);
    INIT_HLIST_HEAD(&mp->m_pins);
    hlist_add_head(&mp->m_hash, mp_hash(dentry));
    hlist_add_head(&m->node, &mp->m_pins);
    m->mp = mp;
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

void make_visible(mount *mnt)
{
    mount *parent = mnt->mnt_parent;
    if (unlikely(mnt->mnt_mountpoint == parent->mnt.mnt_root))
        parent->overmount = mnt;
    hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

void attach_mnt(mount *mnt, mount *parent, mountpoint *mp)
{
    mnt_set_mountpoint(parent, mp, mnt);
    make_visible(mnt);
}

static void __umount_mnt(mount *mnt, hlist_head *shrink_list)
{
    mount *parent = mnt->mnt_parent;
    if (unlikely(parent->overmount == mnt))
        parent->overmount = nullptr;
    mnt->mnt_parent = mnt;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    list_del_init(&mnt->mnt_child);
    hlist_del_init_rcu(&mnt->mnt_hash);
    hlist_del_init(&mnt->mnt_mp_list);
    mountpoint *mp = mnt->mnt_mp;
    mnt->mnt_mp = nullptr;
    maybe_free_mountpoint(mp, shrink_list);
}

void umount_mnt(mount *mnt) { __umount_mnt(mnt, &ex_mountpoints); }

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
        if (prev == cur) {
            if (cur)
                fsnotify_mnt(FSN_MNT_ATTACH | FSN_MNT_DETACH, cur, &m->mnt);
        } else {
            if (prev)
                fsnotify_mnt(FSN_MNT_DETACH, prev, &m->mnt);
            if (cur)
                fsnotify_mnt(FSN_MNT_ATTACH, cur, &m->mnt);
        }
        m->prev_ns = m->mnt_ns;
        list_del_init(&m->to_notify);
    }
}

// ---- Namespace membership ----------------------------------------------------------------------

void mnt_add_to_ns(mnt_namespace *ns, mount *mnt)
{
    if (WARN_ON(mnt_ns_attached(mnt)))
        return;
    mnt->mnt_ns = ns;
    rbtree_node **link = &ns->mounts.node, *parent = nullptr;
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

void move_from_ns(mount *mnt)
{
    mnt_namespace *ns = mnt->mnt_ns;
    WARN_ON(!mnt_ns_attached(mnt));
    if (ns->mnt_last_node == &mnt->mnt_node)
        ns->mnt_last_node = rb_prev(&mnt->mnt_node);
    if (ns->mnt_first_node == &mnt->mnt_node)
        ns->mnt_first_node = rb_next(&mnt->mnt_node);
    rb_erase(&mnt->mnt_node, &ns->mounts);
    RB_CLEAR_NODE(&mnt->mnt_node);
}

static void __touch_mnt_namespace(mnt_namespace *ns)
{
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

void namespace_unlock()
{
    hlist_head head, mps;
    hlist_move_list(&unmounted, &head);
    hlist_move_list(&ex_mountpoints, &mps);
    if (list_empty(&notify_list)) {
        up_write(&namespace_sem);
    } else {
        downgrade_write(&namespace_sem);
        notify_mnt_list();
        up_read(&namespace_sem);
    }
    drop_mountpoints(&mps);
    if (hlist_empty(&head))
        return;
    // Lockless walkers may still be on the unmounted mounts' hash links.
    synchronize_rcu_expedited();
    while (!hlist_empty(&head)) {
        mount *m = container_of(head.first, mount, mnt_mp_list);
        hlist_del_init(&m->mnt_mp_list);
        mntput(&m->mnt);
    }
}

// ---- References and cleanup --------------------------------------------------------------------

static void cleanup_mnt(mount *mnt)
{
    WARN_ON(mnt->mnt_writers);
    if (unlikely(!hlist_empty(&mnt->mnt_pins)))
        mnt_pin_kill(mnt);
    while (!hlist_empty(&mnt->mnt_stuck_children)) {
        mount *m = container_of(mnt->mnt_stuck_children.first, mount, mnt_mp_list);
        hlist_del_init(&m->mnt_mp_list);
        mntput(&m->mnt);
    }
    fsnotify_vfsmount_delete(&mnt->mnt);
    dput(mnt->mnt.mnt_root);
    deactivate_super(mnt->mnt.mnt_sb);
    mnt_free_id(mnt);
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
        node = node->next;
        cleanup_mnt(m);
    }
}

static void mntput_no_expire(mount *mnt)
{
    rcu_read_lock();
    if (likely(READ_ONCE(mnt->mnt_ns))) {
        // Whoever takes it out of the namespace waits for a grace period before dropping the
        // namespace's reference, so this is not the last one.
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
    while (!list_empty(&mnt->mnt_mounts)) {
        mount *p = list_first_entry(&mnt->mnt_mounts, &mount::mnt_child);
        __umount_mnt(p, &mps);
        hlist_add_head(&p->mnt_mp_list, &mnt->mnt_stuck_children);
    }
    unlock_mount_hash();
    drop_mountpoints(&mps);

    if (likely(!(mnt->mnt.mnt_flags & MNT_INTERNAL))) {
        task_struct *task = current;
        if (likely(!(task->flags & PF_KTHREAD))) {
            init_task_work(&mnt->mnt_rcu, __cleanup_mnt);
            if (!task_work_add(task, &mnt->mnt_rcu, TWA_RESUME))
                return;
        }
        if (llist_add(&mnt->mnt_llist, &delayed_mntput_list))
            schedule_delayed_work(&delayed_mntput_work, 1);
        return;
    }
    cleanup_mnt(mnt);
}

void mntput(vfsmount *mnt)
{
    if (!mnt)
        return;
    mount *m = real_mount(mnt);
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

void mnt_make_shortterm(vfsmount *mnt)
{
    if (mnt)
        WRITE_ONCE(real_mount(mnt)->mnt_ns, nullptr);
}

// ---- Write access ------------------------------------------------------------------------------

bool __mnt_is_readonly(vfsmount *mnt) { return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & SBF_RDONLY); }

static bool mnt_is_readonly(vfsmount *mnt)
{
    if (READ_ONCE(mnt->mnt_sb->s_readonly_remount))
        return true;
    smp_rmb(); // the transition flag before the flags it announces
    return __mnt_is_readonly(mnt);
}

int mnt_get_write_access(vfsmount *m)
{
    mount *mnt = real_mount(m);
    int ret = 0;
    preempt_disable();
    mnt->mnt_writers++;
    smp_mb(); // the count before the hold bit; the read-only switch sets the bit then reads the count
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

int sb_prepare_remount_readonly(super_block *sb)
{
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

void umount_tree(mount *mnt, int how)
{
    LIST_HEAD(tmp_list);
    if (how & UMOUNT_PROPAGATE)
        propagate_mount_unlock(mnt);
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
    bulk_make_private(&tmp_list);
    while (!list_empty(&tmp_list)) {
        mount *p = list_first_entry(&tmp_list, &mount::mnt_list);
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        mnt_namespace *ns = p->mnt_ns;
        if (ns && ns != MNT_NS_INTERNAL) {
            ns->nr_mounts--;
            __touch_mnt_namespace(ns);
        }
        p->mnt_ns = nullptr;
        if (how & UMOUNT_SYNC)
            p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;
        bool disconnect = disconnect_mount(p, how);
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

mount *clone_mnt(mount *old, dentry *root, int flag)
{
    mount *mnt = alloc_vfsmnt(old->mnt_devname);
    if (!mnt)
        return static_cast<mount *>(ERR_PTR(-ENOMEM));
    mnt->mnt.mnt_flags = READ_ONCE(old->mnt.mnt_flags) & ~MNT_INTERNAL_FLAGS;
    if (flag & (CL_SLAVE | CL_PRIVATE))
        mnt->mnt_group_id = 0;
    else
        mnt->mnt_group_id = old->mnt_group_id;
    if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
        int err = mnt_alloc_group_id(mnt);
        if (err) {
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
    list_head *prev = p->mnt_mounts.prev;
    while (prev != &p->mnt_mounts) {
        p = list_entry(prev, &mount::mnt_child);
        prev = p->mnt_mounts.prev;
    }
    return p;
}

mount *copy_tree(mount *src_root, dentry *dentry, int flag)
{
    if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(src_root))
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
                if (s->mnt.mnt_flags & MNT_LOCKED) {
                    err = static_cast<mount *>(ERR_PTR(-EPERM));
                    goto out;
                }
                s = skip_mnt_tree(s);
                continue;
            }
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
            if (p->mnt.mnt_flags & MNT_LOCKED)
                q->mnt.mnt_flags |= MNT_LOCKED;
            if (flag & CL_EXPIRE)
                list_add(&q->mnt_expire, &p->mnt_expire);
            attach_mnt(q, parent, p->mnt_mp);
            unlock_mount_hash();
        }
    }
    return res;
out:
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
        if (!xchg(&mnt->mnt_expiry_mark, 1) || propagate_mount_busy(mnt, 1))
            continue;
        list_move(&mnt->mnt_expire, &graveyard);
    }
    while (!list_empty(&graveyard)) {
        mount *mnt = list_first_entry(&graveyard, &mount::mnt_expire);
        touch_mnt_namespace(mnt->mnt_ns);
        umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
    }
    unlock_mount_hash();
    namespace_unlock();
}

// ---- Start-up ----------------------------------------------------------------------------------

static int set_mhash_entries(char *str)
{
    if (!str)
        return 0;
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

void mnt_init()
{
    INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput);
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    mount_hashtable = static_cast<hlist_head *>(alloc_large_system_hash(
        "Mount-cache", sizeof(hlist_head), mhash_entries, 19, HASH_ZERO, &m_hash_shift, &m_hash_mask, 0, 0));
    mountpoint_hashtable = static_cast<hlist_head *>(alloc_large_system_hash(
        "Mountpoint-cache", sizeof(hlist_head), mphash_entries, 19, HASH_ZERO, &mp_hash_shift, &mp_hash_mask, 0, 0));
    if (!mount_hashtable || !mountpoint_hashtable)
        panic("Failed to allocate mount hash table\n");

    kernfs_init();
    int err = sysfs_init();
    if (err)
        pr_warn("%s: sysfs_init error: %d\n", __func__, err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        pr_warn("%s: kobj create error\n", __func__);
    init_rootfs();
}

} // namespace vorel
