// inotify's side of the notification core: events become queued records (a duplicate of the
// last queued record is dropped), one-shot watches go after their first event, and every watch
// that goes queues its "ignored" record, leaves the descriptor table and gives its user count
// back.
#include <vorel/bug.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "inotify.h"

namespace vorel {

u32 inotify_mark_user_mask(const fsnotify_mark *fsn_mark)
{
    u32 mask = fsn_mark->mask & INOTIFY_ALL_EVENTS;
    if (fsn_mark->flags & FSN_MARK_EXCL_UNLINK)
        mask |= INOTIFY_EXCL_UNLINK;
    if (fsn_mark->flags & FSN_MARK_IN_ONESHOT)
        mask |= INOTIFY_ONESHOT;
    return mask;
}

// Under the notification lock, with a non-empty queue: only the last record is compared, and an
// "ignored" record is never a duplicate.
static int inotify_merge(fsnotify_group *group, fsnotify_event *event)
{
    inotify_queued_event *last = INOTIFY_E(list_last_entry(&group->notification_list, &fsnotify_event::list));
    inotify_queued_event *e = INOTIFY_E(event);
    if (last->mask & INOTIFY_IGNORED)
        return 0;
    if (last->mask != e->mask || last->wd != e->wd || last->name_len != e->name_len)
        return 0;
    if (e->name_len && memcmp(last->name, e->name, e->name_len))
        return 0;
    return 1;
}

int inotify_handle_inode_event(fsnotify_mark *inode_mark, u32 mask, inode *, inode *, const hashed_name *name,
                               u32 cookie)
{
    inotify_inode_mark *i_mark = INOTIFY_M(inode_mark);
    fsnotify_group *group = inode_mark->group;
    // A watch on its way out of the table reports nothing more.
    if (i_mark->wd == -1)
        return 0;
    u32 len = name ? name->len : 0;
    u32 alloc_len = sizeof(inotify_queued_event) + (name ? len + 1 : 0);
    auto *event = static_cast<inotify_queued_event *>(
        kmalloc(alloc_len, GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL | __GFP_NOWARN));
    if (unlikely(!event)) {
        // The event is lost: the reader learns that something was.
        fsnotify_add_event(group, group->overflow_event, nullptr);
        return -ENOMEM;
    }
    // The watched object itself moved or went: it is the subject, not a directory's child.
    if (mask & (FSN_MOVE_SELF | FSN_DELETE_SELF))
        mask &= ~FSN_ISDIR;
    fsnotify_init_event(&event->fse);
    event->mask = mask;
    event->wd = i_mark->wd;
    event->sync_cookie = cookie;
    event->name_len = len;
    if (len)
        memcpy(event->name, name->name, len);
    if (name)
        event->name[len] = 0;
    if (fsnotify_add_event(group, &event->fse, inotify_merge))
        fsnotify_destroy_event(group, &event->fse);
    if (inode_mark->flags & FSN_MARK_IN_ONESHOT)
        fsnotify_destroy_mark(inode_mark, group);
    return 0;
}

void inotify_freeing_mark(fsnotify_mark *fsn_mark, fsnotify_group *group)
{
    inotify_inode_mark *i_mark = INOTIFY_M(fsn_mark);
    // Queued like any other event, so it is dropped when the instance is closing.
    inotify_handle_inode_event(fsn_mark, INOTIFY_IGNORED, nullptr, nullptr, nullptr, 0);
    inotify_remove_from_idr(group, i_mark);
    inotify_dec_watches(inotify_data(group)->ucounts);
}

static int idr_callback(int id, void *p, void *data)
{
    auto *fsn_mark = static_cast<fsnotify_mark *>(p);
    // One report per boot: a leak shows once, not for each of its watches.
    static bool warned = false;
    if (warned)
        return 0;
    warned = true;
    WARN(1, "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n", id,
         p, data);
    printk(KERN_WARNING "fsn_mark->group=%p wd=%d\n", fsn_mark->group, INOTIFY_M(fsn_mark)->wd);
    return 0;
}

void inotify_free_group_priv(fsnotify_group *group)
{
    inotify_group_data *data = inotify_data(group);
    if (!data)
        return;
    idr_for_each(&data->idr, idr_callback, group);
    idr_destroy(&data->idr);
    if (data->ucounts)
        dec_ucount(data->ucounts, UCOUNT_INOTIFY_INSTANCES);
    kfree(data);
    group->private_data = nullptr;
}

void inotify_free_event(fsnotify_group *, fsnotify_event *fse) { kfree(INOTIFY_E(fse)); }

void inotify_free_mark(fsnotify_mark *fsn_mark) { kmem_cache_free(inotify_inode_mark_cachep, INOTIFY_M(fsn_mark)); }

constinit const fsnotify_ops inotify_fsnotify_ops = {
    .handle_event = nullptr,
    .handle_inode_event = inotify_handle_inode_event,
    .free_group_priv = inotify_free_group_priv,
    .freeing_mark = inotify_freeing_mark,
    .free_event = inotify_free_event,
    .free_mark = inotify_free_mark,
};

} // namespace vorel
