// The file-change notification dispatcher: finds the marks of an event's inode, its parent or
// second inode, its mount, super block and mount namespace, walks those lists together in group
// order under fsnotify_mark_srcu and hands the event to each interested group once.  Also the
// parent reporting of per-file hooks, the rename cookie, mount events and unmount teardown.
#include <vorel/bug.h>
#include <vorel/dcache.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/init.h>
#include <vorel/mnt_namespace.h>
#include <vorel/panic.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

#include "../internal.h"
#include "../mount.h"
#include "fsnotify.h"

namespace vorel {

// Turns a hook's untyped data pointer and its type tag into the objects whose marks may want the
// event, and drops the event early when none does. __fsnotify_parent decides whether a per-file
// event must also carry its parent and name, then calls fsnotify, which fills one iterator slot
// per object and loops: choose a group, send, advance the slots that stood on it. send_to_group
// applies the ignore masks before it calls the group's own handler or the per-mark fallback. The
// whole loop runs inside this SRCU domain, so fsnotify_init must set it up before the first event
// is walked.
srcu_struct fsnotify_mark_srcu;

static constinit atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

// Increment and read are one atomic step, so concurrent callers get different values. The first
// call returns 1; 0 comes back only when the 32-bit counter wraps.
u32 fsnotify_get_cookie() { return u32(atomic_inc_return(&fsnotify_sync_cookie)); }

// ---- Event data ---------------------------------------------------------------------------------

const path *fsnotify_data_path(const void *data, int data_type)
{
    // Null means that the event carries no mount: fsnotify then leaves the mount slot empty, and
    // __fsnotify_parent counts the mount's mask as 0.
    switch (data_type) {
    case FSN_DATA_PATH:
        return static_cast<const path *>(data);
    case FSN_DATA_FILE_RANGE:
        return static_cast<const fsnotify_file_range *>(data)->path;
    default:
        return nullptr;
    }
}

inode *fsnotify_data_inode(const void *data, int data_type)
{
    switch (data_type) {
    case FSN_DATA_INODE:
        return const_cast<inode *>(static_cast<const inode *>(data));
    case FSN_DATA_DENTRY:
        return static_cast<const dentry *>(data)->d_inode;
    case FSN_DATA_PATH:
    case FSN_DATA_FILE_RANGE:
        return fsnotify_data_path(data, data_type)->dentry->d_inode;
    case FSN_DATA_ERROR:
        return static_cast<const fs_error_report *>(data)->inode;
    default:
        return nullptr;
    }
}

dentry *fsnotify_data_dentry(const void *data, int data_type)
{
    switch (data_type) {
    case FSN_DATA_DENTRY:
        return const_cast<dentry *>(static_cast<const dentry *>(data));
    case FSN_DATA_PATH:
    case FSN_DATA_FILE_RANGE:
        return fsnotify_data_path(data, data_type)->dentry;
    default:
        return nullptr;
    }
}

super_block *fsnotify_data_sb(const void *data, int data_type)
{
    switch (data_type) {
    case FSN_DATA_INODE:
        return static_cast<const inode *>(data)->i_sb;
    case FSN_DATA_DENTRY:
        // Read from the dentry itself, so it works even where the dentry has no inode and
        // fsnotify_data_inode gives null.
        return static_cast<const dentry *>(data)->d_sb;
    case FSN_DATA_PATH:
    case FSN_DATA_FILE_RANGE:
        return fsnotify_data_path(data, data_type)->dentry->d_sb;
    case FSN_DATA_ERROR:
        return static_cast<const fs_error_report *>(data)->sb;
    default:
        return nullptr;
    }
}

const fsnotify_mnt_event *fsnotify_data_mnt(const void *data, int data_type)
{
    // The other lookups return null for mount data, so such an event, sent without inode or
    // directory, can fill only the namespace slot.
    return data_type == FSN_DATA_MNT ? static_cast<const fsnotify_mnt_event *>(data) : nullptr;
}

// ---- Children of watched directories --------------------------------------------------------------

void fsnotify_set_children_dentry_flags(inode *inode)
{
    if (!S_ISDIR(inode->i_mode))
        return;
    rcu_read_lock();
    // The inode's lock holds its alias list still, and each alias's lock holds that alias's list
    // of children. The nesting is inode, alias, child.
    spin_lock(&inode->inode_spinlock);
    for (dentry *alias : hlist_entries(&inode->i_dentry, &dentry::d_alias)) {
        dentry_lock(alias);
        for (dentry *child : hlist_entries(&alias->d_children, &dentry::d_sib)) {
            // A dentry without an inode raises no per-file event: __fsnotify_parent reads the
            // inode at once.
            if (!child->d_inode)
                continue;
            dentry_lock(child);
            // The flag lets __fsnotify_parent learn from the child alone that its parent may be
            // watching. The flag word holds other bits too, so this read-modify-write needs the
            // child's lock.
            child->d_flags |= DF_PARENT_WATCHED;
            dentry_unlock(child);
        }
        dentry_unlock(alias);
    }
    spin_unlock(&inode->inode_spinlock);
    rcu_read_unlock();
}

// The flag is cleared lazily, at the first event after the parent stopped watching children.
static void fsnotify_clear_child_dentry_flag(dentry *d)
{
    dentry_lock(d);
    fsnotify_update_flags(d);
    dentry_unlock(d);
}

// The part of an object's interest mask that a child's event can satisfy through its parent.
static u32 fsnotify_needs_parent_mask(u32 mask)
{
    // Without the on-child bit the result is 0, whatever events are asked for; with it, only the
    // events that can be reported on a child remain.
    return (mask & FSN_EVENT_ON_CHILD) ? mask & FSN_EVENTS_ON_CHILD : 0;
}

// ---- Parent reporting ----------------------------------------------------------------------------

int __fsnotify_parent(dentry *d, u32 mask, const void *data, int data_type)
{
    const path *path = fsnotify_data_path(data, data_type);
    inode *inode = d->d_inode;
    super_block *sb = inode->i_sb;
    // The masks are read without a lock, so a mark added at the same moment may miss this one
    // event.
    u32 mnt_mask = path ? READ_ONCE(real_mount(path->mnt)->mnt_fsnotify_mask) : 0;
    bool parent_watched = d->d_flags & DF_PARENT_WATCHED;
    u32 inode_mask = READ_ONCE(inode->i_fsnotify_mask);
    u32 sb_mask = READ_ONCE(sb->s_fsnotify_mask);

    // DF_PARENT_WATCHED says only that the parent may watch its children, not for which events, so
    // a set flag has to go on to the exact test below.
    if (!parent_watched && !((inode_mask | sb_mask | mnt_mask) & mask & FSN_ALL_EVENTS))
        return 0;
    bool parent_needed = false;
    // An event on a directory never needs the parent for the sake of the inode, super block or
    // mount marks, though a watching parent can still receive it.
    if (!(mask & FSN_ISDIR)) {
        u32 needs = fsnotify_needs_parent_mask(inode_mask) | fsnotify_needs_parent_mask(sb_mask) |
                    fsnotify_needs_parent_mask(mnt_mask);
        // For example, a super block mask holding the on-child bit and this event makes the parent
        // needed even when the parent has no marks: the group then gets the directory and the name
        // along with the child.
        parent_needed = mask & needs;
    }
    if (!parent_watched && !parent_needed)
        return fsnotify(mask, data, data_type, nullptr, nullptr, inode, 0);

    // The dentry may be moved to another directory meanwhile; the reference keeps this parent and
    // its inode valid until the dput at the end.
    dentry *parent = dget_parent(d);
    vorel::inode *p_inode = parent->d_inode;
    u32 p_mask = fsnotify_needs_parent_mask(READ_ONCE(p_inode->i_fsnotify_mask));
    if (unlikely(parent_watched && !p_mask))
        fsnotify_clear_child_dentry_flag(d);

    // Reads and writes of a device, FIFO or socket do not happen in the parent's file system:
    // the parent is not told of them.
    bool parent_interested = mask & p_mask & FSN_ALL_EVENTS;
    if (parent_interested && path && __d_entry_type(d) == DTYPE_SPECIAL && (mask & (FSN_ACCESS | FSN_MODIFY)))
        parent_interested = false;

    int ret;
    if (parent_needed || parent_interested) {
        // The inode goes along as the object whose marks are walked, while the per-mark handler
        // derives it again from the data; the two must agree.
        WARN_ON_ONCE(inode != fsnotify_data_inode(data, data_type));
        name_snapshot name;
        // A rename may change the dentry's name while handlers run, so they get a snapshot,
        // released only after fsnotify has returned.
        take_dentry_name_snapshot(&name, d);
        // This bit is what makes fsnotify walk the parent's marks. When the parent is only needed,
        // it is passed as directory information and its own marks are left alone.
        if (parent_interested)
            mask |= FSN_EVENT_ON_CHILD;
        ret = fsnotify(mask, data, data_type, p_inode, &name.name, inode, 0);
        release_dentry_name_snapshot(&name);
    } else {
        ret = fsnotify(mask, data, data_type, nullptr, nullptr, inode, 0);
    }
    dput(parent);
    return ret;
}

// ---- Sending to one group ------------------------------------------------------------------------

// A mark in the parent slot takes part when it watches children, directly or through its
// ignore mask.
static bool fsnotify_mark_watches_children(const fsnotify_mark *mark)
{
    if (mark->mask & FSN_EVENT_ON_CHILD)
        return true;
    return (mark->flags & FSN_MARK_HAS_IGNORE_FLAGS) && (mark->ignore_mask & FSN_EVENT_ON_CHILD);
}

// The ignore mask with its directory and on-child bits: for marks without explicit ignore
// flags, directories are always ignored alike and children as the mark watches them.
static u32 fsnotify_ignore_mask(const fsnotify_mark *mark)
{
    u32 ignore = mark->ignore_mask;
    if (mark->flags & FSN_MARK_HAS_IGNORE_FLAGS)
        return ignore;
    ignore |= FSN_ISDIR;
    // The stored on-child bit is dropped and replaced by the one in the mark's event mask, so a
    // mark that does not watch children does not ignore their events either.
    ignore &= ~FSN_EVENT_ON_CHILD;
    ignore |= mark->mask & FSN_EVENT_ON_CHILD;
    return ignore;
}

u32 fsnotify_effective_ignore_mask(const fsnotify_mark *mark, bool is_dir, int type)
{
    // Only event bits make an ignore mask effective: one that holds nothing but the directory or
    // on-child bit ignores nothing.
    u32 ign = mark->ignore_mask & FSN_ALL_EVENTS;
    if (!ign)
        return 0;
    if (!is_dir && type != FSN_ITER_PARENT)
        return ign;
    u32 full = fsnotify_ignore_mask(mark);
    if (is_dir && !(full & FSN_ISDIR))
        return 0;
    // Take a mark without explicit ignore flags that ignores event X and does not watch children.
    // In the parent slot it yields 0 here, so X on a child still passes; in the inode slot, for a
    // file, the early return above yields X.
    if (type == FSN_ITER_PARENT && !(full & FSN_EVENT_ON_CHILD))
        return 0;
    return full & FSN_ALL_EVENTS;
}

static int fsnotify_handle_inode_event(fsnotify_group *group, fsnotify_mark *mark, u32 mask, const void *data,
                                       int data_type, inode *dir, const hashed_name *name, u32 cookie)
{
    const path *path = fsnotify_data_path(data, data_type);
    inode *inode = fsnotify_data_inode(data, data_type);
    const fsnotify_ops *ops = group->ops;
    if (WARN_ON_ONCE(!ops->handle_inode_event))
        return 0;
    if (WARN_ON_ONCE(!inode && !dir))
        return 0;
    // Only events that carry a path are held back for an unlinked file; those with just an inode
    // or dentry still pass.
    if ((mark->flags & FSN_MARK_EXCL_UNLINK) && path && d_unlinked(path->dentry))
        return 0;
    // send_to_group tested the union of the group's marks. If the parent's mark wants A and the
    // child's wants B, event A passes there and must be stopped here for the child's mark.
    if (!(mask & mark->mask & FSN_ALL_EVENTS))
        return 0;
    return ops->handle_inode_event(mark, mask, inode, dir, name, cookie);
}

// Per-mark delivery for groups without a whole-group handler: such groups know inode marks
// only, and renames only within one directory.
static int fsnotify_handle_event(fsnotify_group *group, u32 mask, const void *data, int data_type, inode *dir,
                                 const hashed_name *name, u32 cookie, fsnotify_iter_info *iter_info)
{
    fsnotify_mark *inode_mark = fsnotify_iter_mark(iter_info, FSN_ITER_INODE);
    fsnotify_mark *parent_mark = fsnotify_iter_mark(iter_info, FSN_ITER_PARENT);
    if (WARN_ON_ONCE(fsnotify_iter_mark(iter_info, FSN_ITER_SB) || fsnotify_iter_mark(iter_info, FSN_ITER_MOUNT)))
        return 0;
    if (mask & FSN_RENAME) {
        dentry *moved = fsnotify_data_dentry(data, data_type);
        // The second directory's slot is not looked at below, so a move between two directories is
        // dropped here rather than half reported.
        if (!moved || dir != moved->d_parent->d_inode)
            return 0;
    }
    if (parent_mark) {
        // A non-zero result ends the delivery before the child's own mark is served.
        int ret = fsnotify_handle_inode_event(group, parent_mark, mask, data, data_type, dir, name, 0);
        if (ret)
            return ret;
    }
    if (!inode_mark)
        return 0;
    // An event both the parent and the child watch goes to the parent with the name and to the
    // child without it.
    mask &= ~FSN_EVENT_ON_CHILD;
    // Directory-entry events keep both, because there the name is an entry of the watched
    // directory itself.
    if (!(mask & FSN_DIRENT_EVENTS)) {
        dir = nullptr;
        name = nullptr;
    }
    return fsnotify_handle_inode_event(group, inode_mark, mask, data, data_type, dir, name, cookie);
}

static int send_to_group(u32 mask, const void *data, int data_type, inode *dir, const hashed_name *file_name,
                         u32 cookie, fsnotify_iter_info *iter_info)
{
    fsnotify_group *group = iter_info->current_group;
    // The mask is empty when the group's only current mark is a parent mark that does not watch
    // children. Nothing is sent, but the walk still moves past it.
    if (!iter_info->report_mask)
        return 0;
    // Ignore masks do not survive a modification unless asked to.
    if (mask & FSN_MODIFY) {
        // This has to come before the masks are gathered, so that an ignore mask cleared by this
        // modification cannot hide the modification itself.
        for (int type = 0; type < FSN_ITER_COUNT; type++) {
            fsnotify_mark *mark = fsnotify_iter_mark(iter_info, type);
            if (mark && !(mark->flags & FSN_MARK_IGNORED_SURV_MODIFY))
                WRITE_ONCE(mark->ignore_mask, 0);
        }
    }
    // Both masks are unions over the group's reporting marks, so one mark's ignore silences the
    // others: if the inode mark ignores X, the group gets no X even though its super block mark
    // asks for it.
    u32 marks_mask = 0, ignore = 0;
    bool is_dir = mask & FSN_ISDIR;
    for (int type = 0; type < FSN_ITER_COUNT; type++) {
        fsnotify_mark *mark = fsnotify_iter_mark(iter_info, type);
        if (!mark)
            continue;
        marks_mask |= READ_ONCE(mark->mask);
        ignore |= fsnotify_effective_ignore_mask(mark, is_dir, type);
    }
    if (!(mask & FSN_ALL_EVENTS & marks_mask & ~ignore))
        return 0;
    if (group->ops->handle_event)
        return group->ops->handle_event(group, mask, data, data_type, dir, file_name, cookie, iter_info);
    return fsnotify_handle_event(group, mask, data, data_type, dir, file_name, cookie, iter_info);
}

// ---- Walking the lists together --------------------------------------------------------------

static fsnotify_mark *fsnotify_first_mark(fsnotify_mark_connector *const *connp)
{
    // A null connector or an empty list both mean no marks. Call this only inside the SRCU read
    // section, which keeps the marks found here from being freed during the walk.
    fsnotify_mark_connector *conn = READ_ONCE(*connp);
    if (!conn)
        return nullptr;
    hlist_node *node = READ_ONCE(conn->list.first);
    return node ? container_of(node, fsnotify_mark, obj_list) : nullptr;
}

static fsnotify_mark *fsnotify_next_mark(fsnotify_mark *mark)
{
    hlist_node *node = READ_ONCE(mark->obj_list.next);
    return node ? container_of(node, fsnotify_mark, obj_list) : nullptr;
}

// Picks the group that comes first among the current marks and the slots that report to it.
static bool fsnotify_iter_select_report_types(fsnotify_iter_info *it)
{
    // This is a merge of sorted lists and relies on each list following the order of
    // fsnotify_compare_groups. Say A comes before B, the inode list is A, B and the super block
    // list is B. The first round serves A from the inode slot; the second finds B in both slots
    // and serves it once with both bits set. In an unsorted list a group could be served twice.
    fsnotify_group *max_prio_group = nullptr;
    for (int type = 0; type < FSN_ITER_COUNT; type++) {
        fsnotify_mark *mark = it->marks[type];
        if (mark && fsnotify_compare_groups(max_prio_group, mark->group) > 0)
            max_prio_group = mark->group;
    }
    if (!max_prio_group)
        return false;
    it->current_group = max_prio_group;
    it->report_mask = 0;
    for (int type = 0; type < FSN_ITER_COUNT; type++) {
        fsnotify_mark *mark = it->marks[type];
        if (!mark || mark->group != max_prio_group)
            continue;
        if (type == FSN_ITER_PARENT && !fsnotify_mark_watches_children(mark))
            continue;
        it->report_mask |= 1u << type;
    }
    return true;
}

// Every slot standing on a mark of the served group moves on.
static void fsnotify_iter_next(fsnotify_iter_info *it)
{
    for (int type = 0; type < FSN_ITER_COUNT; type++) {
        fsnotify_mark *mark = it->marks[type];
        // The test is on the group, not on report_mask: a parent mark left out of the report must
        // advance too, or its group would be selected again without end.
        if (mark && mark->group == it->current_group)
            it->marks[type] = fsnotify_next_mark(mark);
    }
}

int fsnotify(u32 mask, const void *data, int data_type, inode *dir, const hashed_name *file_name, inode *inode,
             u32 cookie)
{
    const path *path = fsnotify_data_path(data, data_type);
    super_block *sb = fsnotify_data_sb(data, data_type);
    const fsnotify_mnt_event *mnt_data = fsnotify_data_mnt(data, data_type);
    fsnotify_sb_info *sbinfo = sb ? fsnotify_sb_info_of(sb) : nullptr;
    mount *mnt = path ? real_mount(path->mnt) : nullptr;
    vorel::inode *inode2 = nullptr;
    int inode2_type = FSN_ITER_INODE2;

    if (!inode) {
        // A directory-entry event: the directory is the object; a rename also reaches the new
        // parent.
        inode = dir;
        if (mask & FSN_RENAME) {
            dentry *moved = fsnotify_data_dentry(data, data_type);
            inode2 = moved->d_parent->d_inode;
        }
    } else if (mask & FSN_EVENT_ON_CHILD) {
        inode2 = dir;
        inode2_type = FSN_ITER_PARENT;
    }

    // Two tests without locks spare most unwatched objects the SRCU section: first whether any
    // list exists, then whether the combined masks hold this event.
    if ((!sbinfo || !READ_ONCE(sbinfo->sb_marks)) && (!mnt || !READ_ONCE(mnt->mnt_fsnotify_marks)) &&
        (!inode || !READ_ONCE(inode->i_fsnotify_marks)) && (!inode2 || !READ_ONCE(inode2->i_fsnotify_marks)) &&
        (!mnt_data || !READ_ONCE(mnt_data->ns->n_fsnotify_marks)))
        return 0;

    u32 marks_mask = 0;
    if (sb)
        marks_mask |= READ_ONCE(sb->s_fsnotify_mask);
    if (mnt)
        marks_mask |= READ_ONCE(mnt->mnt_fsnotify_mask);
    if (inode)
        marks_mask |= READ_ONCE(inode->i_fsnotify_mask);
    if (inode2)
        marks_mask |= READ_ONCE(inode2->i_fsnotify_mask);
    if (mnt_data)
        marks_mask |= READ_ONCE(mnt_data->ns->n_fsnotify_mask);
    if (!(mask & FSN_ALL_EVENTS & marks_mask))
        return 0;

    fsnotify_iter_info iter_info = {};
    // Entered before the list heads are read. SRCU, unlike plain RCU, lets handlers sleep inside
    // the section.
    iter_info.srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
    if (sbinfo)
        iter_info.marks[FSN_ITER_SB] = fsnotify_first_mark(&sbinfo->sb_marks);
    if (mnt)
        iter_info.marks[FSN_ITER_MOUNT] = fsnotify_first_mark(&mnt->mnt_fsnotify_marks);
    if (inode)
        iter_info.marks[FSN_ITER_INODE] = fsnotify_first_mark(&inode->i_fsnotify_marks);
    if (inode2)
        iter_info.marks[inode2_type] = fsnotify_first_mark(&inode2->i_fsnotify_marks);
    if (mnt_data)
        iter_info.marks[FSN_ITER_MNTNS] = fsnotify_first_mark(&mnt_data->ns->n_fsnotify_marks);

    int ret = 0;
    while (fsnotify_iter_select_report_types(&iter_info)) {
        ret = send_to_group(mask, data, data_type, dir, file_name, cookie, &iter_info);
        // For a permission event the first refusal is final and later groups are not asked.
        // Otherwise the result is dropped, so one group's failure, such as inotify's -ENOMEM,
        // neither stops the rest nor reaches the caller.
        if (ret && (mask & FSN_ALL_PERM_EVENTS))
            break;
        ret = 0;
        fsnotify_iter_next(&iter_info);
    }
    srcu_read_unlock(&fsnotify_mark_srcu, iter_info.srcu_idx);
    return ret;
}

// ---- Mount events ---------------------------------------------------------------------------

void fsnotify_mnt(u32 mask, mnt_namespace *ns, vfsmount *mnt)
{
    if (WARN_ON_ONCE(!ns))
        return;
    // Mount events are rare: the namespace's marks are the whole test.
    if (!READ_ONCE(ns->n_fsnotify_marks))
        return;
    // The record lives on this stack frame, so a handler that queues the event must copy what it
    // needs before it returns.
    fsnotify_mnt_event data = {ns, real_mount(mnt)->mnt_id_unique};
    fsnotify(mask, &data, FSN_DATA_MNT, nullptr, nullptr, nullptr, 0);
}

// ---- Unmount -------------------------------------------------------------------------------------

// The first inode with marks on the instance that is not being freed or set up, referenced.
static inode *fsnotify_get_living_inode(fsnotify_sb_info *sbinfo)
{
    inode *found = nullptr;
    spin_lock(&sbinfo->list_lock);
    for (auto *iconn : list_entries(&sbinfo->inode_conn_list, &fsnotify_inode_mark_connector::conns_list)) {
        inode *inode = static_cast<vorel::inode *>(iconn->common.obj);
        spin_lock(&inode->inode_spinlock);
        // An inode being torn down must not gain a new reference. State check and __iget share one
        // hold of the inode's lock, so teardown cannot begin between them.
        if (inode->i_state & (IST_FREEING | IST_WILL_FREE | IST_NEW)) {
            spin_unlock(&inode->inode_spinlock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->inode_spinlock);
        found = inode;
        break;
    }
    spin_unlock(&sbinfo->list_lock);
    return found;
}

static void fsnotify_unmount_inodes(fsnotify_sb_info *sbinfo)
{
    // The search restarts from the head each time because the list lock cannot be held across the
    // work below. The loop ends only because fsnotify_inode_delete takes the inode's marks away;
    // otherwise the same inode would be found again.
    while (inode *inode = fsnotify_get_living_inode(sbinfo)) {
        // The unmount event has to precede the removal of the marks, or no inode watch would be
        // left to hear it.
        if (fsnotify_sb_has_watchers(inode->i_sb))
            fsnotify_inode(inode, FSN_UNMOUNT);
        fsnotify_inode_delete(inode);
        iput(inode);
        cond_resched();
    }
}

void fsnotify_sb_delete(super_block *sb)
{
    fsnotify_sb_info *sbinfo = fsnotify_sb_info_of(sb);
    if (!sbinfo)
        return;
    // The inodes go first, so the super block's own marks are still in place while the unmount
    // events are sent.
    fsnotify_unmount_inodes(sbinfo);
    fsnotify_destroy_marks(&sbinfo->sb_marks);
    // Objects handed back by their last marks are released outside the connector locks: wait
    // for the last of them.
    fs_wait_var(&sbinfo->watched_objects[0], TASK_UNINTERRUPTIBLE,
                [sbinfo] { return !atomic_long_read(&sbinfo->watched_objects[0]); });
    WARN_ON(fsnotify_sb_has_priority_watchers(sb, FSN_PRIO_CONTENT));
    WARN_ON(fsnotify_sb_has_priority_watchers(sb, FSN_PRIO_PRE_CONTENT));
}

void fsnotify_sb_free(super_block *sb)
{
    fsnotify_sb_info *sbinfo = sb->s_fsnotify_info;
    if (!sbinfo)
        return;
    // The inode connectors are linked through this list head, so it must be empty before the
    // memory holding it is freed. fsnotify_sb_delete therefore has to run first.
    WARN_ON(!list_empty(&sbinfo->inode_conn_list));
    kfree(sbinfo);
    // With the pointer cleared, a second call returns at the null check instead of freeing twice.
    sb->s_fsnotify_info = nullptr;
}

// ---- Start-up ------------------------------------------------------------------------------------

void fsnotify_init()
{
    // No mark list can be walked without this domain, so a failure here stops the boot.
    if (init_srcu_struct(&fsnotify_mark_srcu))
        panic("initializing fsnotify_mark_srcu");
    fsnotify_mark_init();
}

} // namespace vorel
