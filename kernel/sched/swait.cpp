// Simple wait queues: waiters queue at the back and are woken from the front, one per wake-up
// or all of them.  swake_up_all bounds the time spent with interrupts off to one wake-up.
#include "sched.h"

#include <vorel/errno.h>
#include <vorel/swait.h>
#include <vorel/wait.h>

namespace vorel {

void __init_swait_queue_head(swait_queue_head *q, const char *, lock_class_key *)
{
    raw_spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}

void swake_up_locked(swait_queue_head *q, int wake_flags)
{
    if (list_empty(&q->task_list))
        return;
    auto *curr = list_first_entry(&q->task_list, &swait_queue::task_list);
    try_to_wake_up(curr->task, TASK_NORMAL, wake_flags);
    list_del_init(&curr->task_list);
}

void swake_up_all_locked(swait_queue_head *q)
{
    while (!list_empty(&q->task_list))
        swake_up_locked(q, 0);
}

void swake_up_one(swait_queue_head *q)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&q->lock, flags);
    swake_up_locked(q, 0);
    raw_spin_unlock_irqrestore(&q->lock, flags);
}

// The waiters present now move to a private list; those that queue later are not woken.
// Between two wake-ups the lock is released, letting interrupts and preemption in.
void swake_up_all(swait_queue_head *q)
{
    LIST_HEAD(tmp);
    raw_spin_lock_irq(&q->lock);
    list_splice_init(&q->task_list, &tmp);
    while (!list_empty(&tmp)) {
        auto *curr = list_first_entry(&tmp, &swait_queue::task_list);
        wake_up_state(curr->task, TASK_NORMAL);
        list_del_init(&curr->task_list);
        if (list_empty(&tmp))
            break;
        raw_spin_unlock_irq(&q->lock);
        raw_spin_lock_irq(&q->lock);
    }
    raw_spin_unlock_irq(&q->lock);
}

void __prepare_to_swait(swait_queue_head *q, swait_queue *wait)
{
    wait->task = current;
    if (list_empty(&wait->task_list))
        list_add_tail(&wait->task_list, &q->task_list);
}

void prepare_to_swait_exclusive(swait_queue_head *q, swait_queue *wait, int state)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&q->lock, flags);
    __prepare_to_swait(q, wait);
    WRITE_ONCE(current->state, u32(state));
    raw_spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state)
{
    long ret = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&q->lock, flags);
    if (signal_pending_state(unsigned(state), current)) {
        // A wake-up may have unlinked it already; it ends empty either way.
        list_del_init(&wait->task_list);
        ret = -ERESTARTSYS;
    } else {
        __prepare_to_swait(q, wait);
        WRITE_ONCE(current->state, u32(state));
    }
    raw_spin_unlock_irqrestore(&q->lock, flags);
    return ret;
}

void __finish_swait(swait_queue_head *, swait_queue *wait)
{
    WRITE_ONCE(current->state, TASK_RUNNING);
    if (!list_empty(&wait->task_list))
        list_del_init(&wait->task_list);
}

void finish_swait(swait_queue_head *q, swait_queue *wait)
{
    WRITE_ONCE(current->state, TASK_RUNNING);
    if (!list_empty_careful(&wait->task_list)) {
        unsigned long flags;
        raw_spin_lock_irqsave(&q->lock, flags);
        list_del_init(&wait->task_list);
        raw_spin_unlock_irqrestore(&q->lock, flags);
    }
}

} // namespace vorel
