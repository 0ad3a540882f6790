// RCU on the hosted kernel: booted, the scheduler past its first switch as the start-up leaves
// it, a periodic tick on the virtual clock (every 1 ms of time base, through the decrementer's
// interrupt and the real tick path), and the test body run as process 1 once the grace-period
// thread exists and the core initcall has set the run-time mode.
#pragma once

#include <functional>

#include <asm/time.h>
#include <asm/delay.h>
#include <hosted/clock.h>
#include <tests/kthread/kthread_env.h>
#include <tests/shared/irq_source.h>
#include <tests/shared/wq_env.h>
#include <vorel/err.h>
#include <vorel/interrupt.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/slab.h>
#include <vorel/rcupdate.h>
#include <vorel/rcutree.h>
#include <vorel/timekeeping.h>
#include <vorel/timer.h>

#include "../../kernel/rcu/rcu.h"

namespace rcu_test {

using namespace vorel;

constexpr u64 TB_PER_TICK = HOSTED_TB_FREQUENCY / HZ;

inline void tick(pt_regs *regs)
{
    hosted_dec_write(u32(TB_PER_TICK));
    next_tb = get_tb() + TB_PER_TICK;
    do_timer(1);
    update_process_times(regs && user_mode(regs));
}

// Gives up the processor by preemption (not voluntarily), as the return from an interrupt would.
inline void preempt_self()
{
    preempt_disable();
    set_tsk_thread_flag(current, tif_need_resched);
    preempt_enable();
}

// Lets n ticks pass, sleeping, so that the other tasks run meanwhile.
inline void wait_ticks(unsigned long n)
{
    unsigned long end = jiffies + n;
    while (time_before(jiffies, end))
        schedule_timeout_uninterruptible(long(end - jiffies));
}

// Waits in process context until cond holds, letting other tasks run; false after limit ticks.
inline bool wait_for(const std::function<bool()> &cond, unsigned long limit = 2000)
{
    unsigned long end = jiffies + limit;
    while (!cond()) {
        if (time_after(jiffies, end))
            return false;
        schedule_timeout_uninterruptible(1);
    }
    return true;
}

// Starts a kernel thread running fn(arg).
inline task_struct *start_thread(int (*fn)(void *), void *arg, const char *name)
{
    task_struct *t = kthread_create(fn, arg, "%s", name);
    EXPECT_FALSE(IS_ERR(t));
    wake_up_process(t);
    return t;
}

// A reader preempted inside its section again and again, with the clock running, until told
// to leave.
struct preempted_reader {
    bool inside = false, release = false, done = false;
};
inline int preempted_reader_fn(void *arg)
{
    auto *r = static_cast<preempted_reader *>(arg);
    rcu_read_lock();
    WRITE_ONCE(r->inside, true);
    while (!READ_ONCE(r->release)) {
        preempt_self();
        hosted_clock_advance(TB_PER_TICK / 4);
    }
    rcu_read_unlock();
    WRITE_ONCE(r->done, true);
    return 0;
}

struct rcu_env : kthread_test::kthread_env {
    void SetUp() override
    {
        kthread_test::kthread_env::SetUp();
        if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
            rcu_scheduler_starting();
        test_irq::set_tick(tick);
        hosted_dec_write(u32(TB_PER_TICK));
    }
    void TearDown() override
    {
        test_irq::set_tick(nullptr);
        kthread_test::kthread_env::TearDown();
    }
    // Runs body as process 1 (with kthreadd as process 2) once the workqueues are online and the
    // RCU threads run, as after the early and core initcalls.  The test's own task is the idle task: while every other
    // task sleeps it lets time pass, as the idle loop waits for the next tick.
    static void run(std::function<void()> body, bool end_boot = true, unsigned long limit_ticks = 20000)
    {
        kthread_test::process1 p;
        p.body = [&] {
            // Process 1 brings the workqueues online before the early initcalls: the
            // synchronous waiters' clean-up runs on "sync_wq".
            if (!wq_test::workqueues_online) {
                workqueue_init();
                workqueue_init_topology();
                wq_test::workqueues_online = true;
            }
            if (!rcu_state.gp_kthread) {
                rcu_spawn_gp_kthread();
                rcu_set_runtime_mode();
            }
            // Boot ends as process 1's start-up does: synchronize_rcu is no longer expedited.
            if (!rcu_inkernel_boot_has_ended() && end_boot)
                rcu_end_inkernel_boot();
            body();
        };
        process1_request r = {[](void *a) { static_cast<kthread_test::process1 *>(a)->body(); }, &p, false};
        process1_hand(&r);
        p.pid = process1_task ? process1_task->pid : -1;
        if (!kthreadd_task) {
            int pid2 = kernel_thread(kthreadd, nullptr, "kthreadd", CLONE_SHARE_FS | CLONE_SHARE_FILES);
            rcu_read_lock();
            kthreadd_task = find_task_by_pid_ns(pid2, &init_pid_ns);
            rcu_read_unlock();
        }
        unsigned long limit = jiffies + limit_ticks;
        while (!READ_ONCE(r.done) && time_before(jiffies, limit)) {
            schedule_preempt_disabled();
            if (!r.done && !nr_running())
                udelay(250);
        }
        p.done = r.done;
        EXPECT_TRUE(p.done) << "process 1 did not finish in " << limit_ticks << " ticks of virtual time";
        while (nr_running())
            schedule_preempt_disabled();
        rcu_barrier();
    }
};

} // namespace rcu_test
