// Mount propagation: peer groups (shared mounts with one group id, on a circular peer list),
// slaves (receiving from their master's group), the walk over everything that receives from a
// group, the change of a mount's propagation type, the busy test across peers, the extension of
// an unmount to the propagated copies, and making an unmounted set private.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/dcache.h>
#include <vorel/errno.h>
#include <vorel/err.h>
#include <vorel/idr.h>
#include <vorel/path.h>

#include "mount.h"
#include "pnode.h"

namespace vorel {

static constinit DEFINE_IDA(mnt_group_ida);

int mnt_alloc_group_id(mount *mnt)
{
    int res = ida_alloc_range(&mnt_group_ida, 1, ~0u, GFP_KERNEL);
    if (res < 0)
        return res;
    mnt->mnt_group_id = res;
    return 0;
}

void mnt_release_group_id(mount *mnt)
{
    ida_free(&mnt_group_ida, unsigned(mnt->mnt_group_id));
    mnt->mnt_group_id = 0;
}

void cleanup_group_ids(mount *mnt, mount *end)
{
    for (mount *p = mnt; p != end; p = next_mnt(p, mnt))
        if (p->mnt_group_id && !IS_MNT_SHARED(p))
            mnt_release_group_id(p);
}

int invent_group_ids(mount *mnt, bool recurse)
{
    for (mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
        if (!p->mnt_group_id) {
            int err = mnt_alloc_group_id(p);
            if (err) {
                cleanup_group_ids(mnt, p);
                return err;
            }
        }
    }
    return 0;
}

static mount *next_peer(mount *p) { return list_entry(p->mnt_share.next, &mount::mnt_share); }
static mount *first_slave(mount *p) { return list_entry(p->mnt_slave_list.next, &mount::mnt_slave); }
static mount *next_slave(mount *p) { return list_entry(p->mnt_slave.next, &mount::mnt_slave); }
static bool will_be_unmounted(const mount *m) { return m->mnt.mnt_flags & MNT_UMOUNT; }

void transfer_propagation(mount *mnt, mount *to)
{
    for (mount *s : list_entries_safe(&mnt->mnt_slave_list, &mount::mnt_slave)) {
        s->mnt_master = to;
        if (!to)
            list_del_init(&s->mnt_slave);
    }
    if (to)
        list_splice_init(&mnt->mnt_slave_list, &to->mnt_slave_list);
}

void change_mnt_propagation(mount *mnt, int type)
{
    if (type == MS_SHARED) {
        set_mnt_shared(mnt);
        return;
    }
    mount *heir = mnt->mnt_master;
    if (IS_MNT_SHARED(mnt)) {
        if (list_empty(&mnt->mnt_share)) {
            mnt_release_group_id(mnt);
        } else {
            heir = next_peer(mnt);
            list_del_init(&mnt->mnt_share);
            mnt->mnt_group_id = 0;
        }
        mnt->mnt_t_flags &= ~T_SHARED;
        transfer_propagation(mnt, heir);
    }
    list_del_init(&mnt->mnt_slave);
    if (type == MS_SLAVE) {
        mnt->mnt_master = heir;
        if (heir)
            list_add(&mnt->mnt_slave, &heir->mnt_slave_list);
    } else {
        mnt->mnt_master = nullptr;
        if (type == MS_UNBINDABLE)
            mnt->mnt_t_flags |= T_UNBINDABLE;
        else
            mnt->mnt_t_flags &= ~T_UNBINDABLE;
    }
}

// The walk visits origin's peers, then descends into slave groups depth first; a group's
// members are visited in peer-list order.
mount *__propagation_next(mount *m, mount *origin)
{
    for (;;) {
        mount *master = m->mnt_master;
        if (master == origin->mnt_master) {
            mount *next = next_peer(m);
            return next == origin ? nullptr : next;
        }
        if (m->mnt_slave.next != &master->mnt_slave_list)
            return next_slave(m);
        m = master;
    }
}

mount *propagation_next(mount *m, mount *origin)
{
    if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
        return first_slave(m);
    return __propagation_next(m, origin);
}

int propagate_mount_busy(mount *mnt, int refcnt)
{
    if (!list_empty(&mnt->mnt_mounts) || mnt_get_count(mnt) > refcnt)
        return 1;
    if (!mnt_has_parent(mnt))
        return 0;
    mount *parent = mnt->mnt_parent;
    for (mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
        if (!child)
            continue;
        // A copy with mounts of its own stays anyway; one covered only by its overmount is
        // judged by its own count.
        if (!list_empty(&child->mnt_mounts) && !(list_is_singular(&child->mnt_mounts) && child->overmount))
            continue;
        if (mnt_get_count(child) > 1)
            return 1;
    }
    return 0;
}

void propagate_mount_unlock(mount *mnt)
{
    mount *parent = mnt->mnt_parent;
    BUG_ON(parent == mnt);
    for (mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
        if (child)
            child->mnt.mnt_flags &= ~MNT_LOCKED;
    }
}

// ---- Propagated copies ------------------------------------------------------------------------

// Whether n gets a copy at mp: it is mounted in a named namespace and mp lies inside its root.
static bool need_secondary(mount *n, mountpoint *mp)
{
    if (IS_MNT_NEW(n) || n->mnt_ns == MNT_NS_INTERNAL || is_anon_ns(n->mnt_ns))
        return false;
    return is_subdir(mp->m_dentry, n->mnt.mnt_root);
}

// The copy a slave group's first member n clones: climbing from the previous copy through the
// copies' masters to the one made for the group n receives from.
static mount *find_master(mount *n, mount *copy, mount *source)
{
    mount *m = n;
    while (m->mnt_master && !IS_MNT_MARKED(m->mnt_master))
        m = m->mnt_master;
    mount *p = m->mnt_master;
    while (!peers(copy, source)) {
        mount *parent = copy->mnt_parent;
        if (parent->mnt_master == p) {
            if (!peers(parent, m))
                copy = copy->mnt_master;
            break;
        }
        copy = copy->mnt_master;
    }
    return copy;
}

// Copies for every member of the group of first (dest's own group when first is dest); the
// previous copy moves along in *copy.
static int propagate_group(mount *first, mount *dest, mountpoint *mp, mount *source, mount **copy,
                           hlist_head *tree_list)
{
    int type = first == dest ? CL_MAKE_SHARED : CL_SLAVE | (IS_MNT_SHARED(first) ? CL_MAKE_SHARED : 0);
    mount *n = first;
    do {
        if (n == dest || !need_secondary(n, mp))
            continue;
        if (type & CL_SLAVE)
            *copy = find_master(n, *copy, source);
        mount *child = copy_tree(*copy, (*copy)->mnt.mnt_root, type);
        if (IS_ERR(child))
            return int(PTR_ERR(child));
        read_seqlock_excl(&mount_lock);
        mnt_set_mountpoint(n, mp, child);
        read_sequnlock_excl(&mount_lock);
        if (n->mnt_master)
            SET_MNT_MARK(n->mnt_master);
        *copy = child;
        hlist_add_head(&child->mnt_hash, tree_list);
        int err = count_mounts(n->mnt_ns, child);
        if (err)
            return err;
        type = CL_MAKE_SHARED;
    } while (IS_MNT_SHARED(first) && (n = next_peer(n)) != first);
    return 0;
}

int propagate_mnt(mount *dest_mnt, mountpoint *dest_mp, mount *source_mnt, hlist_head *tree_list)
{
    if (dest_mnt->mnt_master)
        SET_MNT_MARK(dest_mnt->mnt_master);
    mount *copy = source_mnt;
    int err = propagate_group(dest_mnt, dest_mnt, dest_mp, source_mnt, &copy, tree_list);
    // A slave group is handled when the walk meets its first member: one whose peers (if any)
    // were not met before.  The walk meets a master before its slaves.
    for (mount *m = propagation_next(dest_mnt, dest_mnt); m && !err; m = propagation_next(m, dest_mnt)) {
        if (peers(m, dest_mnt))
            continue;
        bool met = false;
        if (IS_MNT_SHARED(m)) {
            for (mount *q = propagation_next(dest_mnt, dest_mnt); q != m; q = propagation_next(q, dest_mnt)) {
                if (peers(q, m)) {
                    met = true;
                    break;
                }
            }
        }
        if (!met)
            err = propagate_group(m, dest_mnt, dest_mp, source_mnt, &copy, tree_list);
    }
    for (mount *n : hlist_entries(tree_list, &mount::mnt_hash)) {
        mount *parent = n->mnt_parent;
        if (parent->mnt_master)
            CLEAR_MNT_MARK(parent->mnt_master);
    }
    if (dest_mnt->mnt_master)
        CLEAR_MNT_MARK(dest_mnt->mnt_master);
    return err;
}

bool propagation_would_overmount(const mount *from, const mount *to, const mountpoint *mp)
{
    if (!IS_MNT_SHARED(from))
        return false;
    if (to->mnt.mnt_root != mp->m_dentry)
        return false;
    for (const mount *m = to; m; m = m->mnt_master)
        if (peers(from, m))
            return true;
    return false;
}

// ---- Listings and peer-group copies ------------------------------------------------------------

int get_dominating_id(mount *mnt, const path *root)
{
    for (mount *m = mnt->mnt_master; m; m = m->mnt_master) {
        mount *p = m;
        do {
            if (p->mnt_ns == mnt->mnt_ns && is_path_reachable(p, p->mnt.mnt_root, root))
                return p->mnt_group_id;
            p = next_peer(p);
        } while (p != m);
    }
    return 0;
}

int do_set_group(const path *from_path, const path *to_path)
{
    mount *from = real_mount(from_path->mnt), *to = real_mount(to_path->mnt);
    int err;
    namespace_lock();
    err = -EINVAL;
    if (!is_mounted(&from->mnt) || !is_mounted(&to->mnt))
        goto out;
    err = -EPERM;
    if (!ns_capable(from->mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(to->mnt_ns->user_ns, CAP_SYS_ADMIN))
        goto out;
    err = -EINVAL;
    if (from_path->dentry != from->mnt.mnt_root || to_path->dentry != to->mnt.mnt_root)
        goto out;
    if (from->mnt.mnt_sb != to->mnt.mnt_sb)
        goto out;
    if (!is_subdir(to->mnt.mnt_root, from->mnt.mnt_root))
        goto out;
    if (has_locked_children(from, to->mnt.mnt_root))
        goto out;
    if (IS_MNT_SHARED(to) || IS_MNT_SLAVE(to))
        goto out;
    if (!IS_MNT_SHARED(from) && !IS_MNT_SLAVE(from))
        goto out;
    if (IS_MNT_SLAVE(from)) {
        list_add(&to->mnt_slave, &from->mnt_slave);
        to->mnt_master = from->mnt_master;
    }
    if (IS_MNT_SHARED(from)) {
        to->mnt_group_id = from->mnt_group_id;
        list_add(&to->mnt_share, &from->mnt_share);
        set_mnt_shared(to);
    }
    err = 0;
out:
    namespace_unlock();
    return err;
}

// ---- Extending an unmount ----------------------------------------------------------------------

static bool is_candidate(const mount *m) { return m->mnt_t_flags & T_UMOUNT_CANDIDATE; }
static void set_candidate(mount *m) { m->mnt_t_flags |= T_UMOUNT_CANDIDATE; }
static void remove_candidate(mount *m) { m->mnt_t_flags &= ~T_UMOUNT_CANDIDATE; }

static void umount_one(mount *m, list_head *to_umount)
{
    m->mnt.mnt_flags |= MNT_UMOUNT;
    list_del_init(&m->mnt_child);
    if (mnt_ns_attached(m))
        move_from_ns(m);
    list_move_tail(&m->mnt_list, to_umount);
}

static void gather_candidates(list_head *set, list_head *candidates)
{
    for (mount *m : list_entries(set, &mount::mnt_list)) {
        if (is_candidate(m))
            continue;
        set_candidate(m);
        mount *parent = m->mnt_parent;
        dentry *mp = m->mnt_mountpoint;
        for (mount *p = propagation_next(parent, parent); p;) {
            mount *child = __lookup_mnt(&p->mnt, mp);
            if (child && is_candidate(child)) {
                // Already gathered from there, with what receives from it.
                p = __propagation_next(p, parent);
                continue;
            }
            if (child) {
                set_candidate(child);
                if (!will_be_unmounted(child))
                    list_add_tail(&child->mnt_list, candidates);
            }
            p = propagation_next(p, parent);
        }
    }
    for (mount *m : list_entries(set, &mount::mnt_list))
        remove_candidate(m);
}

// A candidate that stays mounted keeps its candidate ancestors mounted too, except where it is
// the overmount of the ancestor above it, which may slide down.
static void trim_ancestors(mount *m)
{
    for (mount *p = m->mnt_parent; mnt_has_parent(m) && is_candidate(p); m = p, p = p->mnt_parent)
        if (m != p->overmount)
            remove_candidate(p);
}

void propagate_umount(list_head *set)
{
    LIST_HEAD(to_umount);
    LIST_HEAD(candidates);
    gather_candidates(set, &candidates);

    for (mount *m : list_entries_safe(&candidates, &mount::mnt_list)) {
        if (!is_candidate(m)) {
            list_del_init(&m->mnt_list);
            continue;
        }
        mount *keeper = nullptr;
        for (mount *child : list_entries(&m->mnt_mounts, &mount::mnt_child))
            if (!is_candidate(child) && (!keeper || keeper == m->overmount))
                keeper = child;
        if (keeper) {
            trim_ancestors(m);
            if (keeper != m->overmount) {
                remove_candidate(m);
                list_del_init(&m->mnt_list);
            }
            continue;
        }
        if (!(m->mnt.mnt_flags & MNT_LOCKED) && list_empty(&m->mnt_mounts)) {
            remove_candidate(m);
            umount_one(m, &to_umount);
        }
    }
    // Locked candidates go only with a parent that goes.
    while (!list_empty(&candidates)) {
        mount *m = list_first_entry(&candidates, &mount::mnt_list);
        if (!is_candidate(m)) {
            list_del_init(&m->mnt_list);
            continue;
        }
        mount *cutoff = m, *p = m;
        for (; is_candidate(p) && mnt_has_parent(p); p = p->mnt_parent) {
            list_del_init(&p->mnt_list);
            remove_candidate(p);
            if (!(p->mnt.mnt_flags & MNT_LOCKED))
                cutoff = p->mnt_parent;
        }
        if (is_candidate(p)) {
            list_del_init(&p->mnt_list);
            remove_candidate(p);
        } else if (will_be_unmounted(p)) {
            cutoff = p;
        }
        while (m != cutoff) {
            mount *next = m->mnt_parent;
            umount_one(m, &to_umount);
            if (next == m)
                break;
            m = next;
        }
    }

    // What covered a committed mount's root moves down onto the first surviving ancestor.
    for (mount *m : list_entries(&to_umount, &mount::mnt_list)) {
        mount *over = m->overmount;
        if (!over || will_be_unmounted(over))
            continue;
        mount *q = over;
        while (mnt_has_parent(q) && will_be_unmounted(q->mnt_parent))
            q = q->mnt_parent;
        mnt_change_mountpoint(q->mnt_parent, q->mnt_mp, over);
        mnt_notify_add(over);
    }
    list_splice_tail(&to_umount, set);
}

// ---- Making an unmounted set private -----------------------------------------------------------

// Leaves m's group and master, following the heirs through mounts that are unmounted too; the
// heir each one recorded is in its master field.  Returns the final heir.
static mount *trace_transfers(mount *m)
{
    for (;;) {
        mount *next;
        if (list_empty(&m->mnt_share)) {
            if (IS_MNT_SHARED(m))
                mnt_release_group_id(m);
            next = m->mnt_master;
        } else {
            next = next_peer(m);
            list_del_init(&m->mnt_share);
            m->mnt_group_id = 0;
        }
        list_del_init(&m->mnt_slave);
        m->mnt_master = next;
        m->mnt_t_flags = (m->mnt_t_flags & ~T_SHARED) | T_MARKED;
        if (!next || !will_be_unmounted(next))
            return next;
        if (IS_MNT_MARKED(next))
            return next->mnt_master;
        m = next;
    }
}

static void set_destinations(mount *m, mount *master)
{
    mount *next;
    while ((next = m->mnt_master) != master) {
        m->mnt_master = master;
        m = next;
    }
}

void bulk_make_private(list_head *set)
{
    for (mount *m : list_entries(set, &mount::mnt_list))
        if (!IS_MNT_MARKED(m))
            set_destinations(m, trace_transfers(m));
    for (mount *m : list_entries(set, &mount::mnt_list)) {
        transfer_propagation(m, m->mnt_master);
        m->mnt_master = nullptr;
        CLEAR_MNT_MARK(m);
    }
}

} // namespace vorel
