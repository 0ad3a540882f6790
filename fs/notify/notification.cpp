// A group's event queue: a FIFO under the notification lock, bounded by the group's limit; a
// queued event wakes the readers and signals the group's asynchronous-notification list.
// When the queue is full one overflow event, owned by the group and never freed here, stands
// for every event lost until a reader takes it.
#include <vorel/bug.h>
#include <vorel/fcntl.h>
#include <vorel/signal.h>

#include "fsnotify.h"

namespace vorel {

int fsnotify_insert_event(fsnotify_group *group, fsnotify_event *event,
                          int (*merge)(fsnotify_group *, fsnotify_event *),
                          void (*insert)(fsnotify_group *, fsnotify_event *))
{
    int ret = 0;
    spin_lock(&group->notification_lock);
    if (group->shutdown) {
        spin_unlock(&group->notification_lock);
        return FSN_QUEUE_OVERFLOWED;
    }
    if (event == group->overflow_event || group->q_len >= group->max_events) {
        ret = FSN_QUEUE_OVERFLOWED;
        // The overflow event is queued at most once; the caller frees its own event.
        if (!group->overflow_event || !list_empty(&group->overflow_event->list)) {
            spin_unlock(&group->notification_lock);
            return ret;
        }
        event = group->overflow_event;
        goto queue;
    }
    if (!list_empty(&group->notification_list) && merge) {
        ret = merge(group, event);
        if (ret) {
            spin_unlock(&group->notification_lock);
            return ret;
        }
    }
queue:
    group->q_len++;
    list_add_tail(&event->list, &group->notification_list);
    if (insert)
        insert(group, event);
    spin_unlock(&group->notification_lock);
    wake_up(&group->notification_waitq);
    kill_fasync(&group->fsn_fa, SIGPOLL, POLL_IN);
    return ret;
}

void fsnotify_remove_queued_event(fsnotify_group *group, fsnotify_event *event)
{
    list_del_init(&event->list);
    WARN_ON_ONCE(!group->q_len);
    group->q_len--;
}

fsnotify_event *fsnotify_peek_first_event(fsnotify_group *group)
{
    if (fsnotify_notify_queue_is_empty(group))
        return nullptr;
    return list_first_entry(&group->notification_list, &fsnotify_event::list);
}

fsnotify_event *fsnotify_remove_first_event(fsnotify_group *group)
{
    fsnotify_event *event = fsnotify_peek_first_event(group);
    if (!event)
        return nullptr;
    fsnotify_remove_queued_event(group, event);
    return event;
}

void fsnotify_destroy_event(fsnotify_group *group, fsnotify_event *event)
{
    if (!event || event == group->overflow_event)
        return;
    WARN_ON(!list_empty(&event->list));
    group->ops->free_event(group, event);
}

void fsnotify_flush_notify(fsnotify_group *group)
{
    spin_lock(&group->notification_lock);
    while (fsnotify_event *event = fsnotify_remove_first_event(group)) {
        spin_unlock(&group->notification_lock);
        fsnotify_destroy_event(group, event);
        spin_lock(&group->notification_lock);
    }
    spin_unlock(&group->notification_lock);
}

} // namespace vorel
