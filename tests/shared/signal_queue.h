// The signals queued on a task, as its delivery finds them: the information of the first entry
// of its own pending set, the emptying of its sets, and a record of the first entry taken by the
// task itself on its way to deliver it.  Kernel code only: the console test image uses it too.
#pragma once

#include <vorel/list.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/task_work.h>

namespace vorel {

// The information of the first entry queued on t's own set (all zero when none is).
inline kernel_siginfo queued_signal(task_struct *t)
{
    kernel_siginfo info{};
    if (sigqueue *q = list_first_entry_or_null(&t->pending.list, &sigqueue::list))
        info = q->info;
    return info;
}

// Empties t's pending sets (their entries and charges released) and clears SIGPENDING.
inline void clear_queued_signals(task_struct *t) { flush_signals(t); }

// The current task taken for a user task while the guard lives (the kernel-thread flag
// cleared): a signal sent to a kernel thread queues no information.
struct as_user_task {
    bool was_kthread;
    as_user_task() : was_kthread(current->flags & PF_KTHREAD) { current->flags &= ~PF_KTHREAD; }
    ~as_user_task()
    {
        if (was_kthread)
            current->flags |= PF_KTHREAD;
    }
    as_user_task(const as_user_task &) = delete;
};

// Task work queued on the current task that records its first queued signal when it runs:
// get_signal runs task work before it takes a signal, and a task that ends without one runs
// it at its exit (with nothing queued).
struct queued_signal_capture {
    callback_head work;
    kernel_siginfo info;
    task_struct *task;
};

inline void queued_signal_capture_run(callback_head *w)
{
    auto *c = reinterpret_cast<queued_signal_capture *>(reinterpret_cast<char *>(w) -
                                                        __builtin_offsetof(queued_signal_capture, work));
    c->task = current;
    c->info = queued_signal(current);
}

inline bool capture_queued_signal(queued_signal_capture *c)
{
    c->info = {};
    c->task = nullptr;
    init_task_work(&c->work, queued_signal_capture_run);
    return task_work_add(current, &c->work, TWA_NONE) == 0;
}

} // namespace vorel
