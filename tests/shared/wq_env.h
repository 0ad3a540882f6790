// Workqueues online for tests: the kernel booted (tests/shared/kernel_boot.h) and a body run as
// a kernel thread that may sleep (process 1, with kthreadd as process 2, as the start-up runs
// the first process), after workqueue_init and workqueue_init_topology have run once, from a
// kernel thread as the start-up calls them.  Flushes and cancels wait for worker threads, so
// they need a task that can sleep; the test's own task (CPU 0's idle task) cannot.
#pragma once

#include <functional>

#include <tests/kthread/kthread_env.h>
#include <vorel/workqueue.h>

namespace wq_test {

inline bool workqueues_online = false;

// Runs body in a sleepable kernel thread with the workqueues online.
inline void run(std::function<void()> body)
{
    using namespace vorel;
    if (!test_kernel::booted())
        test_kernel::boot();
    preempt_count_set(1); // the boot task's standing count, as at the end of start-up
    local_irq_enable();
    kthread_test::run_as_process1([&] {
        if (!workqueues_online) {
            workqueue_init();
            workqueue_init_topology();
            workqueues_online = true;
        }
        body();
    });
}

} // namespace wq_test
