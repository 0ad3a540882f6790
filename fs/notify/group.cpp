// Notification groups: one listener each, reference counted (every mark holds a reference until
// its final destruction), with a mutex over its mark list.  Destruction stops queueing, clears
// the marks, waits for handlers sleeping with pinned marks and for the deferred mark frees, then
// empties the queue.
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/slab.h>

#include "fsnotify.h"

namespace vorel {

fsnotify_group *fsnotify_alloc_group(const fsnotify_ops *ops, int flags)
{
    gfp_t gfp = (flags & FSN_GROUP_USER) ? GFP_KERNEL_ACCOUNT : GFP_KERNEL;
    auto *group = static_cast<fsnotify_group *>(kzalloc(sizeof(fsnotify_group), gfp));
    if (!group)
        return static_cast<fsnotify_group *>(ERR_PTR(-ENOMEM));
    refcount_set(&group->refcnt, 1);
    atomic_set(&group->user_waits, 0);
    INIT_LIST_HEAD(&group->notification_list);
    init_waitqueue_head(&group->notification_waitq);
    group->max_events = 0xffffffffu;
    mutex_init(&group->mark_mutex);
    INIT_LIST_HEAD(&group->marks_list);
    group->ops = ops;
    group->flags = flags;
    return group;
}

void fsnotify_get_group(fsnotify_group *group) { refcount_inc(&group->refcnt); }

void fsnotify_put_group(fsnotify_group *group)
{
    if (!refcount_dec_and_test(&group->refcnt))
        return;
    if (group->ops->free_group_priv)
        group->ops->free_group_priv(group);
    kfree(group);
}

void fsnotify_group_stop_queueing(fsnotify_group *group)
{
    spin_lock(&group->notification_lock);
    group->shutdown = true;
    spin_unlock(&group->notification_lock);
}

void fsnotify_destroy_group(fsnotify_group *group)
{
    fsnotify_group_stop_queueing(group);
    fsnotify_clear_marks_by_group(group, FSN_OBJ_ALL);
    // Handlers that pinned marks to sleep unpin them and wake this queue once shutdown is set.
    wait_event(group->notification_waitq, !atomic_read(&group->user_waits));
    fsnotify_wait_marks_destroyed();
    fsnotify_flush_notify(group);
    if (group->overflow_event)
        group->ops->free_event(group, group->overflow_event);
    fsnotify_put_group(group);
}

int fsnotify_fasync(int fd, struct file *file, int on)
{
    auto *group = static_cast<fsnotify_group *>(file->private_data);
    return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

void fsnotify_group_lock(fsnotify_group *group) { mutex_lock(&group->mark_mutex); }

void fsnotify_group_unlock(fsnotify_group *group) { mutex_unlock(&group->mark_mutex); }

void fsnotify_group_assert_locked(fsnotify_group *group) { WARN_ON_ONCE(!mutex_is_locked(&group->mark_mutex)); }

} // namespace vorel
