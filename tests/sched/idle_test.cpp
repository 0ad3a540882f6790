// The idle loop and class, and context tracking of interrupts from the kernel and from idle.
#include "sched_env.h"
#include "shared/irq_source.h"

#include <vorel/context_tracking.h>
#include <vorel/cpu.h>

using namespace vorel;
using namespace sched_test;

namespace vorel {
extern int cpu_idle_force_poll;
extern unsigned long hosted_idle_calls;
}

namespace {

void wake_on_decrementer(pt_regs *)
{
    hosted_dec_clear();
    set_thread_flag(tif_need_resched);
}

} // namespace

TEST_F(sched_env, nohlt_polls_instead_of_calling_the_idle_hook)
{
    const boot_option_entry *nohlt = find_boot_option("nohlt");
    ASSERT_NE(nohlt, nullptr);
    char none[] = "";
    EXPECT_EQ(nohlt->setup_func(none), 1);
    EXPECT_EQ(cpu_idle_force_poll, 1);
    test_irq::set_tick(wake_on_decrementer);
    hosted_dec_write(20000);
    unsigned long calls = hosted_idle_calls;
    do_idle(); // polls until the decrementer's interrupt asks for a reschedule
    EXPECT_EQ(hosted_idle_calls, calls);
    EXPECT_GE(hosted_clock_now(), 20000u);

    const boot_option_entry *hlt = find_boot_option("hlt");
    hlt->setup_func(none);
    EXPECT_EQ(cpu_idle_force_poll, 0);
    hosted_dec_write(20000);
    do_idle();
    EXPECT_EQ(hosted_idle_calls, calls + 1) << "one power-saving wait, ended by the interrupt";
}

TEST_F(sched_env, disabling_polling_below_zero_warns_and_polls)
{
    warn_capture w;
    cpu_idle_poll_ctrl(false);
    EXPECT_EQ(cpu_idle_force_poll, -1);
    EXPECT_EQ(warn_capture::traps, 1);
    test_irq::set_tick(wake_on_decrementer);
    hosted_dec_write(5000);
    unsigned long calls = hosted_idle_calls;
    do_idle();
    EXPECT_EQ(hosted_idle_calls, calls) << "a non-zero count polls";
    cpu_idle_poll_ctrl(true);
}

TEST_F(sched_env, the_idle_task_blocking_is_reported_and_it_runs_on)
{
    u64 switches = nr_context_switches();
    WRITE_ONCE(current->state, TASK_UNINTERRUPTIBLE);
    schedule_preempt_disabled();
    EXPECT_NE(test_log::text().find("\0013bad: scheduling from the idle thread!\n"), std::string::npos);
    EXPECT_EQ(nr_context_switches(), switches) << "still the task that runs";
    EXPECT_EQ(runqueue.curr, current);
    WRITE_ONCE(current->state, TASK_RUNNING);
    current->on_rq = TASK_ON_RQ_QUEUED;
}

TEST_F(sched_env, the_average_idle_time_is_capped_at_twice_the_balance_cost)
{
    static int wakes;
    wakes = 0;
    task_struct *t = make_task(
        [](void *) -> int {
            for (;;) {
                wakes++;
                sleep_interruptible();
            }
        },
        nullptr);
    schedule_preempt_disabled();
    for (int i = 0; i < 20; i++) {
        advance_ns(u64(i + 1) * 3000000); // idle for a while
        wake_up_process(t);
        schedule_preempt_disabled();
        EXPECT_LE(runqueue.avg_idle, 1000000u);
        EXPECT_NE(runqueue.idle_stamp, 0u) << "idle again since the fair class found nothing";
    }
    EXPECT_EQ(wakes, 21);
}

TEST(context_tracking, interrupts_from_the_kernel_and_from_idle)
{
    context_tracking &ct = context_tracking_cpu;
    ASSERT_EQ(ct.nmi_nesting, CT_NESTING_IRQ_NONIDLE);
    ASSERT_EQ(ct.nesting, 1);
    int state = atomic_read(&ct.state);
    ct_irq_enter();
    EXPECT_EQ(ct.nmi_nesting, CT_NESTING_IRQ_NONIDLE + 2);
    ct_nmi_enter();
    EXPECT_EQ(ct.nmi_nesting, CT_NESTING_IRQ_NONIDLE + 4);
    ct_nmi_exit();
    ct_irq_exit();
    EXPECT_EQ(ct.nmi_nesting, CT_NESTING_IRQ_NONIDLE);
    EXPECT_EQ(atomic_read(&ct.state), state) << "the kernel's interrupts leave the state alone";

    local_irq_disable();
    ct_idle_enter();
    EXPECT_EQ(ct.nesting, 0);
    EXPECT_EQ(ct.nmi_nesting, 0);
    EXPECT_EQ(atomic_read(&ct.state), state + 5);
    EXPECT_FALSE(rcu_is_watching_curr_cpu());
    ct_irq_enter();
    EXPECT_EQ(atomic_read(&ct.state), state + 9);
    EXPECT_TRUE(rcu_is_watching_curr_cpu());
    EXPECT_EQ(ct.nmi_nesting, 1);
    ct_irq_exit();
    EXPECT_EQ(atomic_read(&ct.state), state + 13);
    EXPECT_EQ(ct.nmi_nesting, 0);
    ct_idle_exit();
    local_irq_enable();
    EXPECT_EQ(atomic_read(&ct.state), state + 16);
    EXPECT_EQ(atomic_read(&ct.state) & CT_STATE_MASK, CT_STATE_KERNEL);
    EXPECT_EQ(ct.nesting, 1);
    EXPECT_EQ(ct.nmi_nesting, CT_NESTING_IRQ_NONIDLE);
}
