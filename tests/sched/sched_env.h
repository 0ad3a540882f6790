// The kernel started (tests/shared/kernel_boot.h): the test goes on as the boot task, CPU 0's
// idle task, at its standing preemption count of 1 with interrupts on, the time base scaled
// at the console's rate.  Kernel threads
// are real tasks with their own stacks; the test switches to them through schedule.
#pragma once

#include <asm/switch_to.h>
#include <asm/time.h>
#include <hosted/clock.h>
#include <hosted/irq.h>
#include <hosted/task.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/cpumask.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jump_label.h>
#include <vorel/kthread.h>
#include <vorel/of_fdt.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>
#include <vorel/sprintf.h>

#include "../../kernel/sched/sched.h"

namespace sched_test {

using namespace vorel;

inline u64 ns_to_tb(u64 ns) { return ns * HOSTED_TB_FREQUENCY / 1000000000ull; }
inline void advance_ns(u64 ns) { hosted_clock_advance(ns_to_tb(ns)); }

struct sched_env : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        preempt_count_set(1); // the boot task's standing count, as at the end of start-up
        local_irq_enable();
        test_log::clear();
    }
};

// A kernel thread made by the kernel's creation (tests/shared/test_kthread.h), at the given
// nice value; the test holds a reference to it.
inline task_struct *make_task(int (*fn)(void *), void *arg, int nice = 0, bool wake = true)
{
    task_struct *p = test_kthread(fn, arg, false);
    EXPECT_NE(p, nullptr);
    if (nice)
        set_user_nice(p, nice);
    if (wake)
        wake_up_new_task(p);
    return p;
}

// The end of a test thread: it exits (its record stays, the test holding a reference).
[[noreturn]] inline void park_for_good() { do_exit(0); }
// Whether a test thread has ended.
inline bool task_ended(const task_struct *p) { return READ_ONCE(p->state) == TASK_DEAD; }

// Signals set pending by hand, as a sender would: the signal's bit in the private set, the
// SIGPENDING flag, and (wake) the sender's wake-up of interruptible sleepers, and of killable
// ones for SIGKILL.
constexpr int TEST_SIGKILL = 9, TEST_SIGUSR1 = 10;
inline void make_signal_pending(task_struct *t, int sig, bool wake)
{
    t->pending.signal |= u64(1) << (sig - 1);
    set_tsk_thread_flag(t, tif_sigpending);
    if (wake)
        wake_up_state(t, TASK_INTERRUPTIBLE | (sig == TEST_SIGKILL ? TASK_WAKEKILL : 0));
}
inline void clear_signals(task_struct *t)
{
    t->pending.signal = 0;
    clear_tsk_thread_flag(t, tif_sigpending);
}

// Sleeps until woken (the caller's state is set first, so no wake-up is lost).
inline void sleep_interruptible()
{
    WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
    schedule();
}

// The periodic tick as the timer interrupt runs it: interrupts off, in hard-interrupt context.
inline void tick()
{
    unsigned long flags = arch_local_irq_save();
    preempt_count_add(HARDIRQ_OFFSET);
    sched_tick();
    preempt_count_sub(HARDIRQ_OFFSET);
    arch_local_irq_restore(flags);
}

inline const boot_option_entry *find_boot_option(const char *name)
{
    for (const boot_option_entry *e = __start_boot_options; e < __stop_boot_options; e++)
        if (!strcmp(e->str, name))
            return e;
    return nullptr;
}

} // namespace sched_test
