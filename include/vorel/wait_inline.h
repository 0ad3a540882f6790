// The wait queue's preparation and finish in the caller's frame, and the wait-until-condition
// loop built on them, for the waits of the busiest paths (a pipe's reads and writes).
#pragma once

#include <vorel/errno.h>
#include <vorel/wait.h>

namespace vorel {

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

// ___wait_event with the preparation and the finish in the caller's frame.
#define ___wait_event_in_line(wq_head, condition, state, exclusive, ret, cmd)                      \
    ___wait_event_steps(wq_head, condition, state, exclusive, ret, cmd, ::vorel::__prepare_to_wait_event, \
                        ::vorel::__finish_wait)
