// Marks and connectors.  A mark is one group's watch on an inode, mount, super block or mount
// namespace; the object's connector heads its list of marks, sorted in group order, and carries
// the object's interest mask (the OR of what the attached marks want).  Marks hold a reference
// each for their owner and for their group's list; the last reference takes the mark off its
// object's list, and a connector whose list empties is detached from its object.  Mark lists are
// read under fsnotify_mark_srcu, so marks and connectors are freed by work items only after a
// grace period of that domain.  Lock order: group mark mutex, mark lock, connector lock, super
// block connector list lock.
#include <vorel/bug.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/mnt_namespace.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/wait_bit.h>
#include <vorel/workqueue.h>

#include "../mount.h"
#include "fsnotify.h"

namespace vorel {

// Connectors from the inode connector cache (their kind is lost at detachment).
constexpr u16 FSN_CONN_INODE_CACHE = 0x8000;

// An inode's connector sits inside a larger structure that also links it to its super block, so it
// needs its own cache and has to go back to that one.
static kmem_cache *fsnotify_mark_connector_cachep;
static kmem_cache *fsnotify_inode_mark_connector_cachep;

// The destruction lists and their work items.
static DEFINE_SPINLOCK(destroy_lock);
// destroy_lock guards both lists. Marks are chained through g_list, which is free again by then,
// and connectors through destroy_next.
static constinit list_head destroy_list = LIST_HEAD_INIT(destroy_list);
static constinit fsnotify_mark_connector *connector_destroy_list = nullptr;

static void fsnotify_mark_destroy_workfn(work_item *work);
static void fsnotify_connector_destroy_workfn(work_item *work);
static delayed_work reaper_work;
static work_item connector_reaper_work;
// Marks released close together are freed in one batch after one grace period.
constexpr unsigned long FSNOTIFY_REAPER_DELAY = 1;

// Has to run before the first mark is added: attaching allocates from these caches, and a final
// put queues these work items.
void fsnotify_mark_init()
{
    fsnotify_mark_connector_cachep =
        kmem_cache_create("fsnotify_mark_connector", sizeof(fsnotify_mark_connector), 0, SLABF_PANIC, nullptr);
    fsnotify_inode_mark_connector_cachep = kmem_cache_create(
        "fsnotify_inode_mark_connector", sizeof(fsnotify_inode_mark_connector), 0, SLABF_PANIC, nullptr);
    INIT_DELAYED_WORK(&reaper_work, fsnotify_mark_destroy_workfn);
    INIT_WORK(&connector_reaper_work, fsnotify_connector_destroy_workfn);
}

// ---- Objects ---------------------------------------------------------------------------------------

static bool fsnotify_valid_obj_type(int type) { return type >= FSN_OBJ_INODE && type <= FSN_OBJ_MNTNS; }

// This and the three accessors below are valid only while the connector has the matching type,
// because detachment sets obj to null.
static inode *fsnotify_conn_inode(fsnotify_mark_connector *conn) { return static_cast<inode *>(conn->obj); }
static mount *fsnotify_conn_mount(fsnotify_mark_connector *conn)
{
    // A mount's connector stores the vfsmount inside the mount, so it takes real_mount to get back
    // to the outer structure.
    return real_mount(static_cast<vfsmount *>(conn->obj));
}
static super_block *fsnotify_conn_sb(fsnotify_mark_connector *conn) { return static_cast<super_block *>(conn->obj); }
static mnt_namespace *fsnotify_conn_mntns(fsnotify_mark_connector *conn)
{
    return static_cast<mnt_namespace *>(conn->obj);
}

static super_block *fsnotify_object_sb(void *obj, int obj_type)
{
    switch (obj_type) {
    case FSN_OBJ_INODE:
        return static_cast<inode *>(obj)->i_sb;
    case FSN_OBJ_MOUNT:
        return static_cast<vfsmount *>(obj)->mnt_sb;
    case FSN_OBJ_SB:
        return static_cast<super_block *>(obj);
    // A mount namespace belongs to no super block, so its marks go without the counters and
    // callers have to accept null.
    default:
        return nullptr;
    }
}

static super_block *fsnotify_connector_sb(fsnotify_mark_connector *conn)
{
    return conn->obj ? fsnotify_object_sb(conn->obj, conn->type) : nullptr;
}

// Where the object keeps its connector (NULL for a super block without watch state).
static fsnotify_mark_connector **fsnotify_object_connp(void *obj, int obj_type)
{
    switch (obj_type) {
    case FSN_OBJ_INODE:
        return &static_cast<inode *>(obj)->i_fsnotify_marks;
    case FSN_OBJ_MOUNT:
        return &real_mount(static_cast<vfsmount *>(obj))->mnt_fsnotify_marks;
    case FSN_OBJ_SB: {
        fsnotify_sb_info *sbinfo = fsnotify_sb_info_of(static_cast<super_block *>(obj));
        return sbinfo ? &sbinfo->sb_marks : nullptr;
    }
    case FSN_OBJ_MNTNS:
        return &static_cast<mnt_namespace *>(obj)->n_fsnotify_marks;
    default:
        return nullptr;
    }
}

// Null for a detached connector, so callers check the type before they follow the pointer.
static u32 *fsnotify_conn_mask_p(fsnotify_mark_connector *conn)
{
    switch (conn->type) {
    case FSN_OBJ_INODE:
        return &fsnotify_conn_inode(conn)->i_fsnotify_mask;
    case FSN_OBJ_MOUNT:
        return &fsnotify_conn_mount(conn)->mnt_fsnotify_mask;
    case FSN_OBJ_SB:
        return &fsnotify_conn_sb(conn)->s_fsnotify_mask;
    case FSN_OBJ_MNTNS:
        return &fsnotify_conn_mntns(conn)->n_fsnotify_mask;
    default:
        return nullptr;
    }
}

u32 fsnotify_conn_mask(fsnotify_mark_connector *conn)
{
    if (WARN_ON(!fsnotify_valid_obj_type(conn->type)))
        return 0;
    // Read without the connector lock; __fsnotify_recalc_mask stores the mask in a single write,
    // so a reader sees the old or the new value whole.
    return READ_ONCE(*fsnotify_conn_mask_p(conn));
}

static bool fsnotify_conn_watches_children(fsnotify_mark_connector *conn)
{
    if (conn->type != FSN_OBJ_INODE)
        return false;
    u32 mask = READ_ONCE(fsnotify_conn_inode(conn)->i_fsnotify_mask);
    // Both parts are needed. inotify sets FSN_EVENT_ON_CHILD on every directory it watches, but
    // without an event that children can raise there is nothing to pass up from them.
    return (mask & FSN_EVENT_ON_CHILD) && (mask & FSN_EVENTS_ON_CHILD);
}

// ---- Super-block counters -----------------------------------------------------------------------

static void fsnotify_get_sb_watched_objects(super_block *sb)
{
    // Slot 0 has two kinds of holders: each connector with FSN_CONN_IS_WATCHED, and each inode
    // pinned through fsnotify_update_iref.
    atomic_long_inc(&fsnotify_sb_info_of(sb)->watched_objects[0]);
}

static void fsnotify_put_sb_watched_objects(super_block *sb)
{
    atomic_long_t *watched = &fsnotify_sb_info_of(sb)->watched_objects[0];
    // The drop to zero wakes whoever sleeps on the counter's address, so the decrement and the
    // test have to be one atomic step.
    if (atomic_long_add_return(-1, watched) == 0)
        wake_up_var(watched);
}

// With the connector lock: counts the connector under the priority of its first mark's group.
static void fsnotify_update_sb_watchers(super_block *sb, fsnotify_mark_connector *conn)
{
    fsnotify_sb_info *sbinfo = fsnotify_sb_info_of(sb);
    fsnotify_mark *first = nullptr;
    if (conn->obj && conn->list.first)
        first = container_of(conn->list.first, fsnotify_mark, obj_list);
    u32 prio = first ? first->group->priority : 0;
    if (WARN_ON(prio >= FSN_PRIO_COUNT))
        prio = 0;
    // A connector of priority n is counted in slots 1 to n. Going from 0 to 2 adds one to slots 1
    // and 2, and going back from 2 to 0 takes it from 2 and 1. With equal priorities neither loop
    // runs.
    for (u32 p = conn->prio + 1u; p <= prio; p++)
        atomic_long_inc(&sbinfo->watched_objects[p]);
    for (u32 p = conn->prio; p > prio; p--)
        atomic_long_dec(&sbinfo->watched_objects[p]);
    conn->prio = u8(prio);
    // Slot 0 counts the connector once however many marks it has, and the flag records whether
    // that has been done.
    if (first && !(conn->flags & FSN_CONN_IS_WATCHED)) {
        conn->flags |= FSN_CONN_IS_WATCHED;
        fsnotify_get_sb_watched_objects(sb);
    } else if (!first && (conn->flags & FSN_CONN_IS_WATCHED)) {
        conn->flags &= ~FSN_CONN_IS_WATCHED;
        fsnotify_put_sb_watched_objects(sb);
    }
}

// ---- Interest masks and the inode reference ----------------------------------------------------------

static u32 fsnotify_calc_mask(const fsnotify_mark *mark)
{
    u32 mask = mark->mask;
    if (!(mark->ignore_mask & FSN_ALL_EVENTS))
        return mask;
    // A modify event must reach the mark to clear its ignore mask.
    if (!(mark->flags & FSN_MARK_IGNORED_SURV_MODIFY))
        mask |= FSN_MODIFY;
    // Ignored events are part of the interest too. A mark that wants A and ignores B yields A, B
    // and FSN_MODIFY, or just A and B if its ignore mask survives modification.
    return mask | mark->ignore_mask;
}

// Pins or unpins the connector's inode; an unpinned inode is handed back for release after
// the lock is dropped.
static inode *fsnotify_update_iref(fsnotify_mark_connector *conn, bool want_iref)
{
    // Nothing happens unless the state changes, so the flag stands for exactly one ihold and one
    // count in slot 0.
    bool has_iref = conn->flags & FSN_CONN_HAS_IREF;
    if (conn->type != FSN_OBJ_INODE || want_iref == has_iref)
        return nullptr;
    inode *inode = fsnotify_conn_inode(conn);
    if (want_iref) {
        ihold(inode);
        fsnotify_get_sb_watched_objects(inode->i_sb);
        conn->flags |= FSN_CONN_HAS_IREF;
        return nullptr;
    }
    // Only the flag is cleared here. The reference and the count pass to the caller, who gives
    // both to fsnotify_drop_object, because iput may sleep and the connector's spinlock is held.
    conn->flags &= ~FSN_CONN_HAS_IREF;
    return inode;
}

// With the connector lock: the new interest mask; whether the inode is wanted pinned.
static bool __fsnotify_recalc_mask(fsnotify_mark_connector *conn)
{
    if (!fsnotify_valid_obj_type(conn->type))
        return false;
    u32 new_mask = 0;
    bool want_iref = false;
    for (fsnotify_mark *mark : hlist_entries(&conn->list, &fsnotify_mark::obj_list)) {
        // A detached mark stays on the object's list until its last reference is put, but its
        // wishes no longer count.
        if (!(mark->flags & FSN_MARK_ATTACHED))
            continue;
        new_mask |= fsnotify_calc_mask(mark);
        if (conn->type == FSN_OBJ_INODE && !(mark->flags & FSN_MARK_NO_IREF))
            want_iref = true;
    }
    WRITE_ONCE(*fsnotify_conn_mask_p(conn), new_mask);
    return want_iref;
}

static inode *fsnotify_recalc_mask_and_iref(fsnotify_mark_connector *conn)
{
    return fsnotify_update_iref(conn, __fsnotify_recalc_mask(conn));
}

// Releases an inode a connector handed back.
static void fsnotify_drop_object(inode *inode)
{
    if (!inode)
        return;
    // iput may free the inode, so the super block is fetched first. Its count is dropped last,
    // which keeps the super block counted as watched until the inode has been released.
    super_block *sb = inode->i_sb;
    iput(inode);
    fsnotify_put_sb_watched_objects(sb);
}

void fsnotify_recalc_mask(fsnotify_mark_connector *conn)
{
    if (!conn)
        return;
    spin_lock(&conn->lock);
    // Only a change from not watching children to watching them leads to an update of their
    // dentries. The state is sampled before and after the recalculation, and a change the other
    // way does nothing here.
    bool update_children = !fsnotify_conn_watches_children(conn);
    // Only pins here: the wanted state is what the marks ask or what is already held.
    bool want_iref = __fsnotify_recalc_mask(conn) || (conn->flags & FSN_CONN_HAS_IREF);
    fsnotify_update_iref(conn, want_iref);
    update_children &= fsnotify_conn_watches_children(conn);
    inode *inode = update_children ? fsnotify_conn_inode(conn) : nullptr;
    spin_unlock(&conn->lock);
    if (inode)
        fsnotify_set_children_dentry_flags(inode);
}

// ---- Connectors ----------------------------------------------------------------------------------

static void fsnotify_free_connector(fsnotify_mark_connector *conn)
{
    if (conn->flags & FSN_CONN_INODE_CACHE)
        kmem_cache_free(fsnotify_inode_mark_connector_cachep,
                        container_of(conn, fsnotify_inode_mark_connector, common));
    else
        kmem_cache_free(fsnotify_mark_connector_cachep, conn);
}

static void fsnotify_connector_destroy_workfn(work_item *)
{
    spin_lock(&destroy_lock);
    // The whole list is taken at once, so one grace period serves the batch. A connector queued
    // after this point queues the work again.
    fsnotify_mark_connector *conn = connector_destroy_list;
    connector_destroy_list = nullptr;
    spin_unlock(&destroy_lock);
    // Readers that loaded the connector before it was detached may still be about to lock it. The
    // wait sleeps, so destroy_lock has to be dropped first.
    synchronize_srcu(&fsnotify_mark_srcu);
    while (conn) {
        fsnotify_mark_connector *free = conn;
        conn = conn->destroy_next;
        fsnotify_free_connector(free);
    }
}

static int fsnotify_attach_info_to_sb(super_block *sb)
{
    auto *sbinfo = static_cast<fsnotify_sb_info *>(kzalloc(sizeof(fsnotify_sb_info), GFP_KERNEL));
    if (!sbinfo)
        return -ENOMEM;
    INIT_LIST_HEAD(&sbinfo->inode_conn_list);
    // The swap succeeds only if the pointer was still null. Losing the race also returns 0, since
    // the super block then has its state all the same.
    if (cmpxchg(&sb->s_fsnotify_info, static_cast<fsnotify_sb_info *>(nullptr), sbinfo))
        kfree(sbinfo); // another thread installed one first
    return 0;
}

// Finds the super block through the connector's inode, so it has to run before obj is cleared.
static void fsnotify_unlink_inode_connector(fsnotify_mark_connector *conn)
{
    auto *iconn = container_of(conn, fsnotify_inode_mark_connector, common);
    fsnotify_sb_info *sbinfo = fsnotify_sb_info_of(fsnotify_conn_inode(conn)->i_sb);
    spin_lock(&sbinfo->list_lock);
    list_del_init(&iconn->conns_list);
    spin_unlock(&sbinfo->list_lock);
}

static int fsnotify_attach_connector_to_object(fsnotify_mark_connector **connp, void *obj, int obj_type)
{
    fsnotify_mark_connector *conn;
    if (obj_type == FSN_OBJ_INODE) {
        auto *iconn = static_cast<fsnotify_inode_mark_connector *>(
            kmem_cache_alloc(fsnotify_inode_mark_connector_cachep, GFP_KERNEL));
        if (!iconn)
            return -ENOMEM;
        conn = &iconn->common;
        conn->flags = FSN_CONN_INODE_CACHE;
        fsnotify_sb_info *sbinfo = fsnotify_sb_info_of(static_cast<inode *>(obj)->i_sb);
        spin_lock(&sbinfo->list_lock);
        list_add(&iconn->conns_list, &sbinfo->inode_conn_list);
        spin_unlock(&sbinfo->list_lock);
    } else {
        conn = static_cast<fsnotify_mark_connector *>(kmem_cache_alloc(fsnotify_mark_connector_cachep, GFP_KERNEL));
        if (!conn)
            return -ENOMEM;
        conn->flags = 0;
    }
    conn->type = u8(obj_type);
    conn->prio = 0;
    conn->obj = obj;
    INIT_HLIST_HEAD(&conn->list);
    // Two threads adding the first mark: one connector wins, the other is freed unseen.
    if (cmpxchg(connp, static_cast<fsnotify_mark_connector *>(nullptr), conn)) {
        if (obj_type == FSN_OBJ_INODE)
            fsnotify_unlink_inode_connector(conn);
        fsnotify_free_connector(conn);
    }
    // The loser of the race returns 0 too. The caller then grabs whichever connector the object
    // has, and no pointer to this one is handed out.
    return 0;
}

// The object's live connector, locked; NULL when there is none or it is detached.
static fsnotify_mark_connector *fsnotify_grab_connector(fsnotify_mark_connector **connp)
{
    // SRCU covers the gap between loading the pointer and taking the lock, because connectors are
    // freed only after a grace period. From then on the lock is enough: detachment needs it too,
    // so a connector found attached stays so until the caller unlocks.
    int idx = srcu_read_lock(&fsnotify_mark_srcu);
    fsnotify_mark_connector *conn = READ_ONCE(*connp);
    if (!conn)
        goto out;
    spin_lock(&conn->lock);
    if (conn->type == FSN_OBJ_DETACHED) {
        spin_unlock(&conn->lock);
        conn = nullptr;
    }
out:
    srcu_read_unlock(&fsnotify_mark_srcu, idx);
    return conn;
}

// With the connector lock: the object forgets the connector; its interest mask becomes 0.
// Returns the inode to release when the connector pinned it.
static inode *fsnotify_detach_connector_from_object(fsnotify_mark_connector *conn)
{
    // A second detachment is normal. fsnotify_destroy_marks detaches the connector first, and the
    // put of its last mark then comes through here again.
    if (conn->type == FSN_OBJ_DETACHED)
        return nullptr;
    // Has to be read while obj is still set, since the counters are updated after it is cleared.
    super_block *sb = fsnotify_connector_sb(conn);
    fsnotify_mark_connector **connp = nullptr;
    inode *inode = nullptr;
    switch (conn->type) {
    case FSN_OBJ_INODE:
        inode = fsnotify_conn_inode(conn);
        connp = &inode->i_fsnotify_marks;
        WRITE_ONCE(inode->i_fsnotify_mask, 0);
        fsnotify_unlink_inode_connector(conn);
        // Replaces the inode by null when the connector held no reference, so the caller releases
        // only what was pinned.
        inode = fsnotify_update_iref(conn, false);
        break;
    case FSN_OBJ_MOUNT:
        connp = &fsnotify_conn_mount(conn)->mnt_fsnotify_marks;
        WRITE_ONCE(fsnotify_conn_mount(conn)->mnt_fsnotify_mask, 0);
        break;
    case FSN_OBJ_SB:
        connp = &fsnotify_sb_info_of(fsnotify_conn_sb(conn))->sb_marks;
        WRITE_ONCE(fsnotify_conn_sb(conn)->s_fsnotify_mask, 0);
        break;
    case FSN_OBJ_MNTNS:
        connp = &fsnotify_conn_mntns(conn)->n_fsnotify_marks;
        WRITE_ONCE(fsnotify_conn_mntns(conn)->n_fsnotify_mask, 0);
        break;
    }
    // From here a new mark on the object gets a new connector. Threads that loaded the old pointer
    // will find FSN_OBJ_DETACHED once they have the lock.
    rcu_assign_pointer(*connp, static_cast<fsnotify_mark_connector *>(nullptr));
    conn->obj = nullptr;
    conn->type = FSN_OBJ_DETACHED;
    // With obj null no first mark is found, so the connector is taken out of every slot it was
    // counted in.
    if (sb)
        fsnotify_update_sb_watchers(sb, conn);
    return inode;
}

static void fsnotify_queue_connector_destroy(fsnotify_mark_connector *conn)
{
    spin_lock(&destroy_lock);
    conn->destroy_next = connector_destroy_list;
    connector_destroy_list = conn;
    spin_unlock(&destroy_lock);
    queue_work(system_unbound_wq, &connector_reaper_work);
}

// ---- Mark references -------------------------------------------------------------------------------

void fsnotify_init_mark(fsnotify_mark *mark, fsnotify_group *group)
{
    memset(mark, 0, sizeof(*mark));
    // The one reference belongs to the caller. The zeroed flags mean neither alive nor attached,
    // and the mark holds its group until fsnotify_final_mark_destroy.
    refcount_set(&mark->refcnt, 1);
    fsnotify_get_group(group);
    mark->group = group;
    WRITE_ONCE(mark->connector, nullptr);
    INIT_LIST_HEAD(&mark->g_list);
}

void fsnotify_get_mark(fsnotify_mark *mark)
{
    // The caller needs a reference of its own or a lock that keeps one in place. A mark whose
    // count has reached zero is on its way out and cannot be revived.
    WARN_ON_ONCE(!refcount_read(&mark->refcnt));
    refcount_inc(&mark->refcnt);
}

static void fsnotify_final_mark_destroy(fsnotify_mark *mark)
{
    // free_mark may free the mark, so the group is fetched first, and its reference is put only
    // after its own hook has run.
    fsnotify_group *group = mark->group;
    if (WARN_ON_ONCE(!group))
        return;
    group->ops->free_mark(mark);
    fsnotify_put_group(group);
}

static void fsnotify_mark_destroy_workfn(work_item *)
{
    LIST_HEAD(private_destroy_list);
    spin_lock(&destroy_lock);
    // Taking the list in one step lets a single grace period serve all its marks, and marks
    // released meanwhile start a new batch.
    list_replace_init(&destroy_list, &private_destroy_list);
    spin_unlock(&destroy_lock);
    synchronize_srcu(&fsnotify_mark_srcu);
    while (!list_empty(&private_destroy_list)) {
        fsnotify_mark *mark = list_first_entry(&private_destroy_list, &fsnotify_mark::g_list);
        list_del_init(&mark->g_list);
        fsnotify_final_mark_destroy(mark);
    }
}

// Runs a pending batch of marks without waiting for its delay and returns when it is done.
// Connectors have their own work item and are not waited for.
void fsnotify_wait_marks_destroyed() { flush_delayed_work(&reaper_work); }

// Drops one reference. The last one unlinks the mark, updates or retires the connector and queues
// the mark for freeing. It may call iput, so no spinlock may be held by the caller.
void fsnotify_put_mark(fsnotify_mark *mark)
{
    fsnotify_mark_connector *conn = READ_ONCE(mark->connector);
    // Without a connector the mark is on no object's list, so no walker can be standing on it and
    // it is freed at once, without a grace period.
    if (!conn) {
        if (refcount_dec_and_test(&mark->refcnt))
            fsnotify_final_mark_destroy(mark);
        return;
    }
    // The count reaches zero only with the connector lock held. Whoever holds that lock can
    // therefore take a reference on any mark still on the list.
    if (!refcount_dec_and_lock(&mark->refcnt, &conn->lock))
        return;
    // Walkers under SRCU may still stand on it.
    hlist_del_init_rcu(&mark->obj_list);
    bool free_conn = false;
    inode *inode;
    if (hlist_empty(&conn->list)) {
        inode = fsnotify_detach_connector_from_object(conn);
        free_conn = true;
    } else {
        // The mark that left may have been the first, whose group sets the priority, so the
        // counters are redone before the mask and the inode pin.
        if (super_block *sb = fsnotify_connector_sb(conn))
            fsnotify_update_sb_watchers(sb, conn);
        inode = fsnotify_recalc_mask_and_iref(conn);
    }
    WRITE_ONCE(mark->connector, nullptr);
    spin_unlock(&conn->lock);
    fsnotify_drop_object(inode);
    if (free_conn)
        fsnotify_queue_connector_destroy(conn);

    spin_lock(&destroy_lock);
    // g_list can be used again here, because fsnotify_detach_mark or the failed add has already
    // taken the mark off its group's list.
    list_add(&mark->g_list, &destroy_list);
    spin_unlock(&destroy_lock);
    queue_delayed_work(system_unbound_wq, &reaper_work, FSNOTIFY_REAPER_DELAY);
}

// ---- Pinning marks for sleeping handlers --------------------------------------------------------------

static bool fsnotify_get_mark_safe(fsnotify_iter_info *iter_info, int type)
{
    for (;;) {
        fsnotify_mark *mark = iter_info->marks[type];
        if (!mark)
            return true;
        // A plain increment would not do: the walk holds only SRCU, under which a mark stays
        // readable after its count has dropped to zero.
        if (!refcount_inc_not_zero(&mark->refcnt)) {
            // A mark of another group that is going away is skipped; one of the served group
            // ends the wait.
            if (mark->group == iter_info->current_group)
                return false;
            hlist_node *next = READ_ONCE(mark->obj_list.next);
            iter_info->marks[type] = next ? container_of(next, fsnotify_mark, obj_list) : nullptr;
            continue;
        }
        spin_lock(&mark->lock);
        // fsnotify_detach_mark clears the flag under the same lock, so user_waits is raised only
        // for a mark that is still on its group's list.
        if (mark->flags & FSN_MARK_ATTACHED) {
            atomic_inc(&mark->group->user_waits);
            spin_unlock(&mark->lock);
            return true;
        }
        spin_unlock(&mark->lock);
        fsnotify_put_mark(mark);
        return false;
    }
}

static void fsnotify_put_mark_wake(fsnotify_mark *mark)
{
    if (!mark)
        return;
    // The put may be the last one, so the group is read beforehand. It remains valid afterwards
    // because user_waits is still raised, and shutdown waits for that to reach zero.
    fsnotify_group *group = mark->group;
    fsnotify_put_mark(mark);
    // Group shutdown waits on the reader queue for every pinned mark.
    if (atomic_dec_and_test(&group->user_waits) && READ_ONCE(group->shutdown))
        wake_up(&group->notification_waitq);
}

// On true the marks are pinned and the SRCU section has ended, so the handler may sleep. On false
// nothing stays pinned and the section is still open, and fsnotify_finish_user_wait must not be
// called.
bool fsnotify_prepare_user_wait(fsnotify_iter_info *iter_info)
{
    int type;
    for (type = 0; type < FSN_ITER_COUNT; type++) {
        if (!fsnotify_get_mark_safe(iter_info, type))
            goto fail;
    }
    // The pinned marks stay on their lists: the walk resumes from them after the sleep.
    srcu_read_unlock(&fsnotify_mark_srcu, iter_info->srcu_idx);
    return true;
fail:
    // Pinning stopped at type, so only the slots below it are undone. A failure at slot 2 releases
    // 1 and then 0.
    for (type--; type >= 0; type--)
        fsnotify_put_mark_wake(iter_info->marks[type]);
    return false;
}

void fsnotify_finish_user_wait(fsnotify_iter_info *iter_info)
{
    // The read section is entered before the pins are dropped. The other way round, a mark could
    // be freed while the walk still points to it.
    iter_info->srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
    for (int type = 0; type < FSN_ITER_COUNT; type++)
        fsnotify_put_mark_wake(iter_info->marks[type]);
}

// ---- Detaching and freeing --------------------------------------------------------------------------

void fsnotify_detach_mark(fsnotify_mark *mark)
{
    // Takes the mark off its group's list; it leaves the object's list only with its last
    // reference. A caller that goes on to use the mark needs a reference of its own, because this
    // may drop the last other one.
    fsnotify_group_assert_locked(mark->group);
    spin_lock(&mark->lock);
    // A second detach finds the flag clear and returns, so the list's reference is put once.
    if (!(mark->flags & FSN_MARK_ATTACHED)) {
        spin_unlock(&mark->lock);
        return;
    }
    mark->flags &= ~FSN_MARK_ATTACHED;
    list_del_init(&mark->g_list);
    spin_unlock(&mark->lock);
    // The group list's reference.
    fsnotify_put_mark(mark);
}

void fsnotify_free_mark(fsnotify_mark *mark)
{
    spin_lock(&mark->lock);
    // Of several threads that get here, the one that clears the flag calls the hook and the others
    // return, so freeing_mark runs once per mark and without the mark's lock held.
    if (!(mark->flags & FSN_MARK_ALIVE)) {
        spin_unlock(&mark->lock);
        return;
    }
    mark->flags &= ~FSN_MARK_ALIVE;
    spin_unlock(&mark->lock);
    fsnotify_group *group = mark->group;
    if (group->ops->freeing_mark)
        group->ops->freeing_mark(mark, group);
}

// Detaching needs the group lock, while the hook runs after it is dropped. The caller's reference
// has to last through both steps.
void fsnotify_destroy_mark(fsnotify_mark *mark, fsnotify_group *group)
{
    fsnotify_group_lock(group);
    fsnotify_detach_mark(mark);
    fsnotify_group_unlock(group);
    fsnotify_free_mark(mark);
}

// ---- Attaching --------------------------------------------------------------------------------------

static int fsnotify_add_mark_list(fsnotify_mark *mark, void *obj, int obj_type, int)
{
    if (WARN_ON(!fsnotify_valid_obj_type(obj_type)))
        return -EINVAL;
    super_block *sb = fsnotify_object_sb(obj, obj_type);
    // A super block's own connector pointer lives inside this structure, so it has to exist before
    // fsnotify_object_connp is asked for it.
    if (sb && !fsnotify_sb_info_of(sb)) {
        int err = fsnotify_attach_info_to_sb(sb);
        if (err)
            return err;
    }
    fsnotify_mark_connector **connp = fsnotify_object_connp(obj, obj_type);
    fsnotify_mark_connector *conn;
    // A connector just attached comes back unlocked and may be detached again before it can be
    // locked, so the grab is repeated until it returns a locked one.
    for (;;) {
        conn = fsnotify_grab_connector(connp);
        if (conn)
            break;
        int err = fsnotify_attach_connector_to_object(connp, obj, obj_type);
        if (err)
            return err;
    }

    int err = 0;
    fsnotify_group *group = mark->group;
    if (hlist_empty(&conn->list)) {
        hlist_add_head_rcu(&mark->obj_list, &conn->list);
    } else {
        fsnotify_mark *last = nullptr;
        bool added = false;
        for (fsnotify_mark *lmark : hlist_entries(&conn->list, &fsnotify_mark::obj_list)) {
            last = lmark;
            // Tested before the position, because a mark of the same group would otherwise count
            // as the place to insert. A detached mark that waits for its last put does not stand
            // in the way of a new one.
            if ((lmark->flags & FSN_MARK_ATTACHED) && lmark->group == group && !(group->flags & FSN_GROUP_DUPS)) {
                err = -EEXIST;
                goto out;
            }
            // The new mark goes before the first one whose group does not sort ahead of its own.
            // This keeps the list in group order, on which the priority counters depend.
            if (fsnotify_compare_groups(lmark->group, group) >= 0) {
                hlist_add_before_rcu(&mark->obj_list, &lmark->obj_list);
                added = true;
                break;
            }
        }
        // The list was not empty, so last is set, and the new mark sorts after all the others.
        if (!added)
            hlist_add_behind_rcu(&mark->obj_list, &last->obj_list);
    }
    if (sb)
        fsnotify_update_sb_watchers(sb, conn);
    // Set only on success. After an error it stays null, so putting the mark later does not look
    // for it on the object's list.
    WRITE_ONCE(mark->connector, conn);
out:
    spin_unlock(&conn->lock);
    return err;
}

int fsnotify_add_mark_locked(fsnotify_mark *mark, void *obj, int obj_type, int add_flags)
{
    fsnotify_group *group = mark->group;
    fsnotify_group_assert_locked(group);
    spin_lock(&mark->lock);
    // The flags are set before the mark reaches the object's list, since walkers and
    // recalculations pass over a mark without FSN_MARK_ATTACHED.
    mark->flags |= FSN_MARK_ALIVE | FSN_MARK_ATTACHED;
    list_add(&mark->g_list, &group->marks_list);
    fsnotify_get_mark(mark); // for the group list
    spin_unlock(&mark->lock);

    int ret = fsnotify_add_mark_list(mark, obj, obj_type, add_flags);
    if (ret) {
        // Undoes the group's side and puts that list's reference. The caller's own reference
        // remains, so the caller still has to put the mark.
        spin_lock(&mark->lock);
        mark->flags &= ~(FSN_MARK_ALIVE | FSN_MARK_ATTACHED);
        list_del_init(&mark->g_list);
        spin_unlock(&mark->lock);
        fsnotify_put_mark(mark);
        return ret;
    }
    // Runs once the mark is on the list, so that its events enter the object's mask and an inode
    // is pinned if the mark wants it.
    fsnotify_recalc_mask(mark->connector);
    return 0;
}

int fsnotify_add_mark(fsnotify_mark *mark, void *obj, int obj_type, int add_flags)
{
    fsnotify_group *group = mark->group;
    fsnotify_group_lock(group);
    int ret = fsnotify_add_mark_locked(mark, obj, obj_type, add_flags);
    fsnotify_group_unlock(group);
    return ret;
}

fsnotify_mark *fsnotify_find_mark(void *obj, int obj_type, fsnotify_group *group)
{
    fsnotify_mark_connector **connp = fsnotify_object_connp(obj, obj_type);
    if (!connp)
        return nullptr;
    fsnotify_mark_connector *conn = fsnotify_grab_connector(connp);
    if (!conn)
        return nullptr;
    for (fsnotify_mark *mark : hlist_entries(&conn->list, &fsnotify_mark::obj_list)) {
        if (mark->group == group && (mark->flags & FSN_MARK_ATTACHED)) {
            // The last put needs the connector lock held here, so the count cannot be zero. The
            // caller gets this reference and has to put it.
            fsnotify_get_mark(mark);
            spin_unlock(&conn->lock);
            return mark;
        }
    }
    spin_unlock(&conn->lock);
    return nullptr;
}

// ---- Clearing -------------------------------------------------------------------------------------

void fsnotify_clear_marks_by_group(fsnotify_group *group, int obj_type)
{
    LIST_HEAD(clear_list);
    list_head *head = &group->marks_list;
    if (obj_type != FSN_OBJ_ALL) {
        // Gather the kind's marks first: the lock is dropped for each one freed.
        fsnotify_group_lock(group);
        // Moving an entry changes its links, so the walk has to know the next one beforehand.
        // fsnotify_detach_mark later unlinks the mark from whichever list it is on.
        for (fsnotify_mark *mark : list_entries_safe(&group->marks_list, &fsnotify_mark::g_list))
            if (mark->connector->type == obj_type)
                list_move(&mark->g_list, &clear_list);
        fsnotify_group_unlock(group);
        head = &clear_list;
    }
    // Starts from the head each round, because other threads may remove marks while the lock is
    // down.
    for (;;) {
        fsnotify_group_lock(group);
        if (list_empty(head)) {
            fsnotify_group_unlock(group);
            break;
        }
        fsnotify_mark *mark = list_first_entry(head, &fsnotify_mark::g_list);
        // The detach puts the list's reference, so this one keeps the mark valid for the free that
        // follows.
        fsnotify_get_mark(mark);
        fsnotify_detach_mark(mark);
        fsnotify_group_unlock(group);
        fsnotify_free_mark(mark);
        fsnotify_put_mark(mark);
    }
}

void fsnotify_destroy_marks(fsnotify_mark_connector **connp)
{
    fsnotify_mark_connector *conn = fsnotify_grab_connector(connp);
    if (!conn)
        return;
    // The referenced mark stays on the list while the lock is dropped, so the walk can go on
    // from it.
    fsnotify_mark *old_mark = nullptr;
    for (fsnotify_mark *mark : hlist_entries(&conn->list, &fsnotify_mark::obj_list)) {
        fsnotify_get_mark(mark);
        // Destroying the mark takes its group's mutex, which may sleep and comes before the
        // connector lock in the lock order.
        spin_unlock(&conn->lock);
        if (old_mark)
            fsnotify_put_mark(old_mark);
        old_mark = mark;
        fsnotify_destroy_mark(mark, mark->group);
        spin_lock(&conn->lock);
    }
    // Once detached, the connector can get no new marks. The last mark may still be on its list
    // through old_mark; the put below then empties the list and queues the connector for freeing.
    inode *inode = fsnotify_detach_connector_from_object(conn);
    spin_unlock(&conn->lock);
    if (old_mark)
        fsnotify_put_mark(old_mark);
    fsnotify_drop_object(inode);
}

// ---- Object teardown ---------------------------------------------------------------------------------

void __fsnotify_inode_delete(inode *inode) { fsnotify_destroy_marks(&inode->i_fsnotify_marks); }

// The marks hang on the outer mount rather than on the vfsmount passed in.
void __fsnotify_vfsmount_delete(vfsmount *mnt) { fsnotify_destroy_marks(&real_mount(mnt)->mnt_fsnotify_marks); }

void __fsnotify_mntns_delete(mnt_namespace *ns) { fsnotify_destroy_marks(&ns->n_fsnotify_marks); }

} // namespace vorel
