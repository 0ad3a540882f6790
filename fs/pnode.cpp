// Mount propagation: peer groups (shared mounts with one group id, on a circular peer list),
// slaves (receiving from their master's group), the walk over everything that receives from a
// group, the change of a mount's propagation type, the busy test across peers, the extension of
// an unmount to the propagated copies, and making an unmounted set private.
#include <vorel/bug.h>
#include <vorel/idr.h>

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
