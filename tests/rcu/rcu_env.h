// RCU on the hosted kernel: booted, the scheduler past its first switch as the start-up leaves
// it, a periodic tick on the virtual clock (every 1 ms of time base, through the decrementer's
// interrupt and the real tick path), and the test body run as process 1 once the grace-period
// thread exists and the core initcall has set the run-time mode.
#pragma once

#include <functional>

#include <asm/time.h>
#include <hosted/clock.h>
#include <tests/kthread/kthread_env.h>
#include <tests/shared/irq_source.h>
#include <vorel/jiffies.h>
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
    // Runs body as process 1 with the RCU threads running, as after the early and core
    // initcalls.
    static void run(std::function<void()> body)
    {
        kthread_test::run_as_process1([&] {
            if (!rcu_state.gp_kthread) {
                rcu_spawn_gp_kthread();
                rcu_set_runtime_mode();
            }
            body();
        });
    }
};

} // namespace rcu_test
