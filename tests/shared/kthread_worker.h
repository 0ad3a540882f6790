// A kernel thread's function for tests and the console test image: it counts its turns and
// sleeps between them, parks when asked, and returns its exit code once asked to stop.  note
// (when set) is told of each park, unpark and the stop, with the turns so far.  Kernel code
// only: it builds for the console too.
#pragma once

#include <vorel/kthread.h>
#include <vorel/sched.h>

namespace vorel {

struct test_worker {
    int turns;
    int parks;
    int exit_code;
    bool ran;
    void (*note)(const char *event, int turns);
};

inline int test_worker_fn(void *arg)
{
    auto *w = static_cast<test_worker *>(arg);
    w->ran = true;
    while (!kthread_should_stop()) {
        if (kthread_should_park()) {
            w->parks++;
            if (w->note)
                w->note("parks", w->turns);
            kthread_parkme();
            if (w->note)
                w->note("unparked", w->turns);
            continue;
        }
        w->turns++;
        WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
        if (!kthread_should_stop_or_park())
            schedule();
        WRITE_ONCE(current->state, TASK_RUNNING);
    }
    if (w->note)
        w->note("stops", w->turns);
    return w->exit_code;
}

} // namespace vorel
