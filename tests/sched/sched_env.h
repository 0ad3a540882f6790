// The scheduler booted on the light-mode initial task, which becomes CPU 0's idle task (and
// stays the test's own context): a device tree with the console's time-base rate, the time
// base scaled, CPU 0 up, the run queue ready, preemptible with interrupts on.  Kernel threads
// are real tasks with their own stacks; the test switches to them through schedule.
#pragma once

#include <libfdt.h>

#include <asm/switch_to.h>
#include <asm/time.h>
#include <hosted/clock.h>
#include <hosted/irq.h>
#include <hosted/task.h>
#include <tests/shared/kthread_fork.h>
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

inline std::vector<char> &fdt_blob()
{
    static std::vector<char> blob(4096);
    return blob;
}

// A device tree with one "cpu" node carrying the console's frequencies.
inline void *make_cpu_fdt(bool with_timebase = true)
{
    void *fdt = fdt_blob().data();
    fdt_create_empty_tree(fdt, int(fdt_blob().size()));
    fdt_setprop_u32(fdt, 0, "#address-cells", 1);
    fdt_setprop_u32(fdt, 0, "#size-cells", 1);
    int cpus = fdt_add_subnode(fdt, 0, "cpus");
    int cpu = fdt_add_subnode(fdt, cpus, "cpu@0");
    fdt_setprop_string(fdt, cpu, "device_type", "cpu");
    if (with_timebase)
        fdt_setprop_u32(fdt, cpu, "timebase-frequency", HOSTED_TB_FREQUENCY);
    fdt_setprop_u32(fdt, cpu, "clock-frequency", 729000000);
    return fdt;
}

inline u64 ns_to_tb(u64 ns) { return ns * HOSTED_TB_FREQUENCY / 1000000000ull; }
inline void advance_ns(u64 ns) { hosted_clock_advance(ns_to_tb(ns)); }

struct sched_env : testing::Test {
    void SetUp() override
    {
        // A fresh boot even when several tests share the process.
        runqueue = rq{};
        jiffies = 0;
        atomic_long_set(&calc_load_tasks, 0);
        avenrun[0] = avenrun[1] = avenrun[2] = 0;
        cpu_idle_force_poll = 0;
        jump_label_init();
        boot_fdt = make_cpu_fdt();
        time_init();
        boot_cpu_init();
        sched_init();
        sched_clock_init();
        local_irq_enable(); // the count stays at the idle task's standing 1, as during boot
        test_log::clear();
    }
    void TearDown() override
    {
        free_kthread_struct(hosted_init_task());
        boot_fdt = nullptr;
    }
};

inline int next_pid = 100;

// A kernel thread on a hosted task record and stack (tests/shared/kthread_fork.h), at the
// given nice value.
inline task_struct *make_task(int (*fn)(void *), void *arg, int nice = 0, bool wake = true)
{
    task_struct *p = fork_kthread(hosted_alloc_task(PF_KTHREAD), fn, arg, next_pid++, false);
    EXPECT_NE(p, nullptr);
    if (nice)
        set_user_nice(p, nice);
    if (wake)
        wake_up_new_task(p);
    return p;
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
