// Wait queues: membership, the sleeping steps, the wake-up walk and the wake callbacks.  Every
// change and walk runs under the queue lock (interrupts off, preemption count raised), so the
// callbacks run with interrupts disabled and must not sleep.  An entry is either self-linked or
// on exactly one queue; finish_wait and autoremove_wake_function leave it self-linked so that a
// waiter can prepare it again, remove_wait_queue leaves poisoned links.
#include "sched.h"

#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/kthread.h>
#include <vorel/wait.h>

namespace vorel {

void __init_waitqueue_head(wait_queue_head *wq_head, const char *, lock_class_key *)
{
    spin_lock_init(&wq_head->lock);
    INIT_LIST_HEAD(&wq_head->head);
}

void init_wait_entry(wait_queue_entry *wq_entry, int flags)
{
    wq_entry->flags = unsigned(flags);
    wq_entry->private_ = current;
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}

// ---- membership -----------------------------------------------------------------------------

void __add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    list_head *after = &wq_head->head;
    for (auto *wq : list_entries(&wq_head->head, &wait_queue_entry::entry)) {
        if (!(wq->flags & WQ_FLAG_PRIORITY))
            break;
        after = &wq->entry;
    }
    list_add(&wq_entry->entry, after);
}

void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    spin_lock_irqsave_guard g(wq_head->lock);
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    __add_wait_queue(wq_head, wq_entry);
}

void add_wait_queue_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    spin_lock_irqsave_guard g(wq_head->lock);
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    __add_wait_queue_entry_tail(wq_head, wq_entry);
}

void add_wait_queue_priority(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    spin_lock_irqsave_guard g(wq_head->lock);
    wq_entry->flags |= WQ_FLAG_PRIORITY;
    __add_wait_queue(wq_head, wq_entry);
}

// Only one priority-exclusive waiter: it must be first, so that it ends every exclusive walk.
int add_wait_queue_priority_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    spin_lock_irqsave_guard g(wq_head->lock);
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY;
    list_head *head = &wq_head->head;
    if (!list_empty(head) && (list_first_entry(head, &wait_queue_entry::entry)->flags & WQ_FLAG_PRIORITY))
        return -EBUSY;
    list_add(&wq_entry->entry, head);
    return 0;
}

void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    spin_lock_irqsave_guard g(wq_head->lock);
    __remove_wait_queue(wq_head, wq_entry);
}

// ---- the wake-up walk -----------------------------------------------------------------------

// Returns the exclusive count left.  The successor and the flags are read before the callback
// runs: a callback may unlink its own entry.  The count only reaches 0 from a positive start.
static int __wake_up_common(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
                            void *key)
{
    list_head *head = &wq_head->head;
    for (list_head *pos = head->next; pos != head;) {
        list_head *next = pos->next;
        auto *curr = list_entry(pos, &wait_queue_entry::entry);
        unsigned flags = curr->flags;
        // The usual callback is called directly (in line).
        wait_queue_func_t func = curr->func;
        int ret = func == autoremove_wake_function ? autoremove_wake_function(curr, mode, wake_flags, key)
                                                   : func(curr, mode, wake_flags, key);
        if (ret < 0)
            break;
        if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
        pos = next;
    }
    return nr_exclusive;
}

static __always_inline int __wake_up_common_lock(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
                                 void *key)
{
    spin_lock_irqsave_guard g(wq_head->lock);
    int remaining = __wake_up_common(wq_head, mode, nr_exclusive, wake_flags, key);
    return nr_exclusive - remaining;
}

int __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
    return __wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_on_current_cpu(wait_queue_head *wq_head, unsigned int mode, void *key)
{
    __wake_up_common_lock(wq_head, mode, 1, WF_CURRENT_CPU, key);
}

void __wake_up_locked(wait_queue_head *wq_head, unsigned int mode, int nr)
{
    __wake_up_common(wq_head, mode, nr, 0, nullptr);
}

void __wake_up_locked_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
    __wake_up_common(wq_head, mode, 1, 0, key);
}

void __wake_up_locked_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
    __wake_up_common(wq_head, mode, 1, WF_SYNC, key);
}

// The waker is about to sleep: the woken task does not preempt it.
void __wake_up_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
    if (unlikely(!wq_head))
        return;
    __wake_up_common_lock(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(wait_queue_head *wq_head, unsigned int mode) { __wake_up_sync_key(wq_head, mode, nullptr); }

void __wake_up_pollfree(wait_queue_head *wq_head)
{
    __wake_up(wq_head, TASK_NORMAL, 0, reinterpret_cast<void *>(POLLHUP_BIT | POLLFREE_BIT));
    // Every waiter must have unlinked itself: the queue's memory is about to go.
    WARN_ON_ONCE(waitqueue_active(wq_head));
}

// ---- sleeping -------------------------------------------------------------------------------

void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
    spin_lock_irqsave_guard g(wq_head->lock);
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    if (list_empty(&wq_entry->entry))
        __add_wait_queue(wq_head, wq_entry);
    WRITE_ONCE(current->state, u32(state));
}

bool prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
    bool was_empty = false;
    spin_lock_irqsave_guard g(wq_head->lock);
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    if (list_empty(&wq_entry->entry)) {
        was_empty = list_empty(&wq_head->head);
        __add_wait_queue_entry_tail(wq_head, wq_entry);
    }
    WRITE_ONCE(current->state, u32(state));
    return was_empty;
}

long prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
    spin_lock_irqsave_guard g(wq_head->lock);
    if (signal_pending_state(unsigned(state), current)) {
        // The entry may have been woken and unlinked already; either way it ends empty.
        list_del_init(&wq_entry->entry);
        return -ERESTARTSYS;
    }
    if (list_empty(&wq_entry->entry)) {
        if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
            __add_wait_queue_entry_tail(wq_head, wq_entry);
        else
            __add_wait_queue(wq_head, wq_entry);
    }
    WRITE_ONCE(current->state, u32(state));
    return 0;
}

void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    WRITE_ONCE(current->state, TASK_RUNNING);
    // Without the lock: a waker's autoremove leaves the entry self-linked, and then there is
    // nothing left to do.
    if (!list_empty_careful(&wq_entry->entry)) {
        spin_lock_irqsave_guard g(wq_head->lock);
        list_del_init(&wq_entry->entry);
    }
}

// The caller holds the queue lock: it is released around the sleep by its preemption step only
// (do_wait_intr) or with interrupts too (do_wait_intr_irq).
static int __sched __do_wait_intr(wait_queue_head *wq_head, wait_queue_entry *wq_entry, bool irq)
{
    if (list_empty(&wq_entry->entry))
        __add_wait_queue_entry_tail(wq_head, wq_entry);
    WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
    if (signal_pending(current))
        return -ERESTARTSYS;
    if (irq)
        spin_unlock_irq(&wq_head->lock);
    else
        spin_unlock(&wq_head->lock);
    schedule();
    if (irq)
        spin_lock_irq(&wq_head->lock);
    else
        spin_lock(&wq_head->lock);
    return 0;
}

int __sched do_wait_intr(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    return __do_wait_intr(wq_head, wq_entry, false);
}

int __sched do_wait_intr_irq(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    return __do_wait_intr(wq_head, wq_entry, true);
}

// The woken flag closes the race between the waker and the sleeper without a queue lock: a
// wake-up that comes after the waiter tested its condition but before it slept leaves the flag
// set, and the waiter does not sleep.
long __sched wait_woken(wait_queue_entry *wq_entry, unsigned mode, long timeout)
{
    WRITE_ONCE(current->state, mode);
    smp_mb();
    if (!(READ_ONCE(wq_entry->flags) & WQ_FLAG_WOKEN) && !kthread_should_stop_or_park())
        timeout = schedule_timeout(timeout);
    WRITE_ONCE(current->state, TASK_RUNNING);
    WRITE_ONCE(wq_entry->flags, wq_entry->flags & ~WQ_FLAG_WOKEN);
    smp_mb();
    return timeout;
}

// ---- wake callbacks -------------------------------------------------------------------------

int default_wake_function(wait_queue_entry *wq_entry, unsigned mode, int wake_flags, void *)
{
    // A wait queue's waker may only say that it is about to sleep, or to wake on its own CPU.
    WARN_ON_ONCE(wake_flags & ~(WF_SYNC | WF_CURRENT_CPU));
    return try_to_wake_up(static_cast<task_struct *>(wq_entry->private_), mode, wake_flags);
}

int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int wake_flags, void *key)
{
    int ret = default_wake_function(wq_entry, mode, wake_flags, key);
    if (ret)
        list_del_init(&wq_entry->entry);
    return ret;
}

int woken_wake_function(wait_queue_entry *wq_entry, unsigned mode, int wake_flags, void *key)
{
    smp_mb();
    wq_entry->flags |= WQ_FLAG_WOKEN;
    return default_wake_function(wq_entry, mode, wake_flags, key);
}

} // namespace vorel
