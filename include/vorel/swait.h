// Simple wait queues: a list of sleeping tasks with no callbacks, keys or flags, woken in queue
// order, one at a time or all.  Cheaper than a wait_queue_head; completions are built on them.
// The lock takes no storage on this processor: holding it means interrupts off and the
// preemption count raised.
#pragma once

#include <vorel/list.h>
#include <vorel/spinlock.h>

namespace vorel {

struct task_struct;
struct lock_class_key;

struct swait_queue_head {
    raw_spinlock_t lock;
    list_head task_list;
};

// A waiter, usually on its task's stack; self-linked while on no queue.
struct swait_queue {
    task_struct *task;
    list_head task_list;
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) {.lock = {}, .task_list = LIST_HEAD_INIT((name).task_list)}
#define DECLARE_SWAIT_QUEUE_HEAD(name) ::vorel::swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)

// Empties the list; the name and lock-class key are accepted and not used.
void __init_swait_queue_head(swait_queue_head *q, const char *name, lock_class_key *key);
#define init_swait_queue_head(q) ::vorel::__init_swait_queue_head((q), #q, nullptr)

inline void init_swait_queue(swait_queue *wait, task_struct *task)
{
    wait->task = task;
    INIT_LIST_HEAD(&wait->task_list);
}

// Someone waits (read without the lock).
inline bool swait_active(swait_queue_head *q) { return !list_empty(&q->task_list); }

// Lock held: the waiter records the current task and goes to the back unless already queued.
void __prepare_to_swait(swait_queue_head *q, swait_queue *wait);
void prepare_to_swait_exclusive(swait_queue_head *q, swait_queue *wait, int state);
// 0, or -ERESTARTSYS with the waiter unlinked when a signal is pending for state.
long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state);
// Sets the current task running and unlinks the waiter (__finish_swait: lock held).
void __finish_swait(swait_queue_head *q, swait_queue *wait);
void finish_swait(swait_queue_head *q, swait_queue *wait);

// Lock held: wakes the first waiter and unlinks it (none: nothing); all of them.
void swake_up_locked(swait_queue_head *q, int wake_flags);
void swake_up_all_locked(swait_queue_head *q);
void swake_up_one(swait_queue_head *q);
// Wakes every task queued when it starts, one per lock hold; call with interrupts enabled.
void swake_up_all(swait_queue_head *q);

} // namespace vorel
