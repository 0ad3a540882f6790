// Task work: callbacks queued on a task, run by the task itself on its way back to user space
// or at exit (task_work_run).  The list is pushed to lock-free; the most recent entry runs
// first.  Once the task has run its exit-time work it takes no more (-ESRCH).
#pragma once

#include <vorel/rcupdate.h>
#include <vorel/sched.h>

namespace vorel {

// A queued callback: next pointer and function, the same record as an RCU callback's.
using callback_head = rcu_head;
using task_work_func_t = void (*)(callback_head *);

// How the target task learns of new work.
enum task_work_notify_mode {
    TWA_NONE = 0,          // not told
    TWA_RESUME = 1,        // notify-resume flag: on the next return to user space
    TWA_SIGNAL = 2,        // notify-signal flag, woken from an interruptible sleep, or kicked
    TWA_SIGNAL_NO_KICK = 3, // the same without the kick
    TWA_NMI_CURRENT = 4,   // the current task, from an interrupt: noticed on the interrupt's return
};

inline void init_task_work(callback_head *twork, task_work_func_t func) { twork->func = func; }

// 0, -ESRCH when the task runs no more work, -EINVAL for TWA_NMI_CURRENT on another task.
int task_work_add(task_struct *task, callback_head *work, task_work_notify_mode notify);
// The first queued entry (most recent first) that match accepts, unlinked, or null.
callback_head *task_work_cancel_match(task_struct *task, bool (*match)(callback_head *, void *), void *data);
callback_head *task_work_cancel_func(task_struct *task, task_work_func_t func);
bool task_work_cancel(task_struct *task, callback_head *cb);
// Runs the current task's queued work until none is left; an exiting task is closed for more.
void task_work_run();

inline bool task_work_pending(task_struct *task) { return READ_ONCE(task->task_works) != nullptr; }

} // namespace vorel
