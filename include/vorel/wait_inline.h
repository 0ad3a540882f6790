// The wait entry's set-up, the wait queue's preparation and finish in the caller's frame, and
// the wait-until-condition loop built on them, for the waits of the busiest paths (a pipe's
// reads and writes).
#pragma once

#include <vorel/errno.h>
#include <vorel/wait.h>

namespace vorel {

// init_wait_entry in the caller's frame.
__always_inline void __init_wait_entry(wait_queue_entry *wq_entry, int flags)
{
    wq_entry->flags = unsigned(flags);
    wq_entry->private_ = current;
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}

// prepare_to_wait_event and finish_wait in the caller's frame.
__always_inline long __prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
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
__always_inline void __finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    WRITE_ONCE(current->state, TASK_RUNNING);
    // Without the lock: a waker's autoremove leaves the entry self-linked, and then there is
    // nothing left to do.
    if (!list_empty_careful(&wq_entry->entry)) {
        spin_lock_irqsave_guard g(wq_head->lock);
        list_del_init(&wq_entry->entry);
    }
}

} // namespace vorel

// ___wait_event with the entry's set-up, the preparation and the finish in the caller's frame.
// A waiter woken from cmd tests its condition at once: when it holds (as it nearly always does
// after the wake-up that unlinked the entry) the wait ends without queueing the entry and
// setting the sleeping state again only to undo both; the result is the one the next round's
// test would have given, which a holding condition decides whatever signal is pending.
// Otherwise the next round prepares and tests as usual.  For the forms whose condition does
// not change __ret (no timeout).
#define ___wait_event_in_line(wq_head, condition, state, exclusive, ret, cmd)                      \
    ___wait_event_steps(wq_head, condition, state, exclusive, ret, cmd, ::vorel::__init_wait_entry,    \
                        ::vorel::__prepare_to_wait_event, ::vorel::__finish_wait, true)
