// The kernel started (tests/shared/kernel_boot.h), and a test body run the way the start-up
// will run the first process: a kernel thread with pid 1, then kthreadd as pid 2, while the
// test's own task (CPU 0's idle task) gives way until the body is done.  Kernel-thread calls
// that sleep need a task that can; the idle task cannot.
#pragma once

#include <functional>

#include <asm/alloc_fault.h>
#include <asm/delay.h>
#include <asm/test_points.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/process1.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/cpumask.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/irqflags.h>
#include <vorel/kthread.h>
#include <vorel/pid.h>
#include <vorel/preempt.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>

namespace kthread_test {

using namespace vorel;

struct process1 {
    std::function<void()> body;
    bool done = false;
    int pid = 0, kthreadd_pid = 0;
};

// Runs body as process 1 (tests/shared/process1.h) with kthreadd running as process 2
// (started on the first call).  With idle_ms, while every task sleeps the test's task lets up
// to that much virtual time pass, a millisecond at a time with interrupts on, so that the
// tick's timers can end timed sleeps; without it (or once it is spent) every task sleeping is a
// failure.
inline process1 run_as_process1(std::function<void()> body, unsigned long idle_ms = 0)
{
    process1 p;
    p.body = std::move(body);
    process1_request r = {[](void *a) { static_cast<process1 *>(a)->body(); }, &p, false};
    process1_hand(&r);
    p.pid = process1_task ? process1_task->pid : -1;
    if (!kthreadd_task) {
        p.kthreadd_pid = kernel_thread(kthreadd, nullptr, "kthreadd", CLONE_SHARE_FS | CLONE_SHARE_FILES);
        rcu_read_lock();
        kthreadd_task = find_task_by_pid_ns(p.kthreadd_pid, &init_pid_ns);
        rcu_read_unlock();
    }
    while (!READ_ONCE(r.done)) {
        schedule_preempt_disabled();
        if (!r.done && !nr_running() && idle_ms && !irqs_disabled()) {
            idle_ms--;
            udelay(1000);
            continue;
        }
        if (!r.done && !nr_running()) {
            ADD_FAILURE() << "every task sleeps and process 1 is not done";
            process1_pending = nullptr;
            break;
        }
    }
    p.done = r.done;
    // Until whatever else the body ended is gone, and freed after its grace period.
    while (nr_running())
        schedule_preempt_disabled();
    rcu_barrier();
    return p;
}

// Gives the processor to the other runnable tasks until none is left but the caller.
inline void let_others_run()
{
    for (int i = 0; i < 1000 && nr_running() > 1; i++)
        yield();
}

// The kmalloc blocks in use once every other task that ran has finished, whatever ended was
// freed after its grace period (and by the worker its free was deferred to), and the freed
// kernel stacks kept for reuse were released (from process 1).
inline long settled_kmalloc()
{
    let_others_run();
    rcu_barrier();
    let_others_run();
    free_vm_stack_cache(0);
    return hosted_alloc_faults.live_kmalloc;
}

// A fatal signal set pending on a task, as the signal code will: SIGKILL in its pending set,
// the pending flag, and a wake-up from a killable sleep.
inline void send_sigkill(task_struct *t)
{
    t->pending.signal |= u64(1) << (SIGKILL - 1);
    set_tsk_thread_flag(t, tif_sigpending);
    wake_up_state(t, TASK_WAKEKILL | TASK_INTERRUPTIBLE);
}

inline void clear_signals(task_struct *t)
{
    t->pending.signal = 0;
    clear_tsk_thread_flag(t, tif_sigpending);
}

struct kthread_env : testing::Test {
    warn_capture *warns = nullptr;
    void SetUp() override
    {
        test_kernel::boot();
        preempt_count_set(1); // the boot task's standing count, as at the end of start-up
        local_irq_enable();
        test_log::clear();
        warns = new warn_capture;
    }
    void TearDown() override
    {
        hosted_kthread_create_hook = nullptr;
        delete warns;
    }
};

} // namespace kthread_test
