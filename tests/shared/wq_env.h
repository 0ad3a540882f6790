// Workqueues online for tests: the kernel booted (tests/shared/kernel_boot.h; the hosted boot
// ends at start_kernel_done, before process 1) and a body run as a kernel thread that may sleep
// (process 1, with kthreadd as process 2, as rest_init starts them), after workqueue_init,
// workqueue_init_topology and async_init have run once, from that thread as process 1 calls
// them.  Flushes and cancels wait for worker threads, so
// they need a task that can sleep; the test's own task (CPU 0's idle task) cannot.
#pragma once

#include <functional>

#include <tests/kthread/kthread_env.h>
#include <vorel/async.h>
#include <vorel/file.h>
#include <vorel/workqueue.h>

namespace wq_test {

inline bool workqueues_online = false;

// Virtual time the test's task lets pass while every task sleeps (timed sleeps, delayed items,
// idle timers): ten minutes, beyond the longest timeout the workqueues use.
constexpr unsigned long wq_idle_ms = 600000;

// Runs body in a sleepable kernel thread with the workqueues online.
inline void run(std::function<void()> body)
{
    using namespace vorel;
    if (!test_kernel::booted())
        test_kernel::boot();
    int saved = preempt_count();
    preempt_count_set(1); // the boot task's standing count, as at the end of start-up
    local_irq_enable();
    kthread_test::run_as_process1([&] {
        if (!workqueues_online) {
            workqueue_init();
            workqueue_init_topology();
            async_init();
            workqueues_online = true;
            // Each system pool's first item has its worker make the spare idle worker; do that
            // now, so that tests counting memory see only their own.
            workqueue *const wqs[] = {system_wq, system_highpri_wq, system_dfl_wq};
            for (workqueue *wq : wqs)
                for (int i = 0; i < 2; i++) {
                    work_item w;
                    INIT_WORK(&w, [](work_item *) {});
                    queue_work(wq, &w);
                    flush_work(&w);
                }
        }
        body();
    }, wq_idle_ms);
    preempt_count_set(saved);
}

// Brings the workqueues online once, for tests whose bodies run in the test's own task.
inline void online()
{
    if (!workqueues_online)
        run([] {});
}

// The idle class has no yield: the idle task just gives way, outside any count the test holds.
inline void idle_give_way()
{
    using namespace vorel;
    int saved = preempt_count();
    preempt_count_set(0);
    schedule();
    preempt_count_set(saved);
}

// The files closed so far released (their deferred release run now) and the deferred-release
// work item flushed.  The flush waits for a worker, and the test's own task, the idle task, may
// not sleep: once the workers run, a call from it has process 1 do the flush while it gives way.
inline void flush_fputs()
{
    using namespace vorel;
    if (workqueues_online && current == idle_task(0))
        run([] { flush_delayed_fput(); });
    else
        flush_delayed_fput();
}

// From the test's own task: gives the processor to the workers until none is runnable, so
// that what is queued has run.
inline void settle()
{
    online();
    // The idle task is not counted among the runnable tasks.
    using namespace vorel;
    unsigned self = current == idle_task(0) ? 0 : 1;
    for (int i = 0; i < 10000 && nr_running() > self; i++) {
        if (self)
            yield();
        else
            idle_give_way();
    }
}

} // namespace wq_test
