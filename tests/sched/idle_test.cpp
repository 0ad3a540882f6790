// The idle loop and class, and context tracking of interrupts from the kernel and from idle.
#include "sched_env.h"
#include "shared/irq_source.h"

#include <vorel/context_tracking.h>
#include <vorel/cpu.h>

using namespace vorel;
using namespace sched_test;

namespace vorel {
// A count rather than a flag: the nohlt option leaves it at 1, an unmatched disable takes it to
// -1, and the loop polls for either value.
extern int cpu_idle_force_poll;
// Counts calls of the idle hook. The tests compare differences, so its starting value does not
// matter.
extern unsigned long hosted_idle_calls;
}

namespace {

// Stands in for the tick. It clears the decrementer and marks the current task for rescheduling,
// and that request is what lets do_idle return.
void wake_on_decrementer(pt_regs *)
{
    hosted_dec_clear();
    set_thread_flag(tif_need_resched);
}

} // namespace

// Runs the same wait twice, first with the count at 1, where the hook must stay unused, then at 0,
// where it must be called once.
TEST_F(sched_env, nohlt_polls_instead_of_calling_the_idle_hook)
{
    const boot_option_entry *nohlt = find_boot_option("nohlt");
    ASSERT_NE(nohlt, nullptr);
    // The setup functions take a writable char pointer, so a string literal cannot be passed
    // directly.
    char none[] = "";
    EXPECT_EQ(nohlt->setup_func(none), 1);
    EXPECT_EQ(cpu_idle_force_poll, 1);
    test_irq::set_tick(wake_on_decrementer);
    // The clock check below can be absolute: an interrupt 20000 ticks from now comes at a reading
    // of at least 20000, wherever the clock stood.
    hosted_dec_write(20000);
    unsigned long calls = hosted_idle_calls;
    do_idle(); // polls until the decrementer's interrupt asks for a reschedule
    EXPECT_EQ(hosted_idle_calls, calls);
    EXPECT_GE(hosted_clock_now(), 20000u);

    const boot_option_entry *hlt = find_boot_option("hlt");
    hlt->setup_func(none);
    EXPECT_EQ(cpu_idle_force_poll, 0);
    // The handler cleared the decrementer during the first wait, so it must be armed again or
    // nothing would end this one.
    hosted_dec_write(20000);
    do_idle();
    EXPECT_EQ(hosted_idle_calls, calls + 1) << "one power-saving wait, ended by the interrupt";
}

// With no enable before it, the disable takes the count from 0 to -1. That raises one warning, and
// do_idle then polls because it tests for non-zero, not for a positive count.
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
    // Brings the count from -1 back to 0, so the global is left balanced.
    cpu_idle_poll_ctrl(true);
}

TEST_F(sched_env, the_idle_task_blocking_is_reported_and_it_runs_on)
{
    u64 switches = nr_context_switches();
    WRITE_ONCE(current->state, TASK_UNINTERRUPTIBLE);
    schedule_preempt_disabled();
    // An octal escape ends after three digits, so the text starts with byte 1 followed by the
    // character 3, the printk level prefix.
    EXPECT_NE(test_log::text().find("\0013bad: scheduling from the idle thread!\n"), std::string::npos);
    EXPECT_EQ(nr_context_switches(), switches) << "still the task that runs";
    EXPECT_EQ(runqueue.curr, current);
    WRITE_ONCE(current->state, TASK_RUNNING);
    // State and queue mark are put back by hand, so the task running the test counts as runnable
    // and queued again.
    current->on_rq = TASK_ON_RQ_QUEUED;
}

// The idle periods run from 3 ms to 60 ms, each longer than the 1000000 ns limit, so an average
// without the cap would soon exceed it.
TEST_F(sched_env, the_average_idle_time_is_capped_at_twice_the_balance_cost)
{
    // Static, so the captureless lambda can use it and still convert to a plain function pointer.
    // It is reset below because it keeps its value if the test is repeated.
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
    // Lets the task run once and go to sleep. This first pass plus the 20 wake-ups gives the 21
    // checked at the end.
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

// From the kernel each nested entry adds 2 to nmi_nesting and leaves the state alone. From idle
// the first entry counts 1 and moves the state. The state's steps are 5, 4, 4 and 3: 4 for each
// transition, plus 1 on entering idle that is taken off on leaving it, 16 in all.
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

    // Interrupts stay off for the whole idle stretch, as a real one would add its own transitions
    // to the exact values checked here.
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

// Forced idle: a bound real-time kernel thread runs the idle loop, counted as an idle task,
// for the time it asked; the timer ends it at the first tick at or after that time.
namespace {

// Shared by the test and its thread: ns is the request, the rest are results. Each result starts
// at a value its check rejects, so one that was never written fails the test.
struct injection {
    u64 ns;
    ktime_t took = 0;
    unsigned long idle_calls = 0;
    bool idle_after = true;
    int count_after = -1;
    bool done = false;
};

int inject(void *arg)
{
    auto *in = static_cast<injection *>(arg);
    ktime_t t0 = ktime_get();
    unsigned long calls = hosted_idle_calls;
    play_idle_precise(in->ns, ~0ull);
    in->took = ktime_get() - t0;
    in->idle_calls = hosted_idle_calls - calls;
    in->idle_after = is_idle_task(current);
    in->count_after = preempt_count();
    // Set last, because the test stops waiting on it and the structure lives on the test's stack.
    in->done = true;
    park_for_good();
}

} // namespace

// The third case is neither FIFO nor bound, so it draws two warnings, yet it must still idle for
// its full time.
TEST_F(sched_env, forced_idle_runs_the_idle_loop_for_the_time_asked)
{
    struct {
        u64 ns;
        bool fifo_bound;
        int warnings; // not FIFO, affinity changeable
    } cases[] = {{3 * NSEC_PER_MSEC, true, 0}, {1 * NSEC_PER_MSEC, true, 0}, {2 * NSEC_PER_MSEC, false, 2}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.ns);
        injection in{c.ns};
        warn_capture w;
        // The last argument keeps the thread from starting, so its flags and policy are in place
        // before it first runs.
        task_struct *t = make_task(inject, &in, 0, false);
        if (c.fifo_bound) {
            t->flags |= PF_NO_SETAFFINITY; // bound to the CPU, as kthread_bind leaves it
            sched_set_fifo(t);
        }
        wake_up_new_task(t);
        while (!in.done)
            schedule_preempt_disabled();
        // The clock here moves by ticks: the period ends at the first tick that reaches it.
        EXPECT_GE(in.took, ktime_t(c.ns));
        // The end is rounded up to a tick by at most 1 ms: a request for 3 ms may take from 3 to 4
        // ms.
        EXPECT_LE(in.took, ktime_t(c.ns + NSEC_PER_MSEC));
        EXPECT_GT(in.idle_calls, 0u) << "the power-saving wait ran";
        EXPECT_FALSE(in.idle_after) << "the idle mark is gone afterwards";
        EXPECT_EQ(warn_capture::traps, c.warnings);
        EXPECT_EQ(in.count_after, 0) << "preemption enabled again";
    }
}

TEST(idle_text, holds_the_idle_loops_waiting_code_only)
{
    EXPECT_TRUE(cpu_in_idle(reinterpret_cast<unsigned long>(&default_idle_call)));
    EXPECT_FALSE(cpu_in_idle(reinterpret_cast<unsigned long>(&do_idle)));
    EXPECT_FALSE(cpu_in_idle(reinterpret_cast<unsigned long>(&schedule)));
}

TEST(context_tracking, entering_idle_reports_the_quiescent_state_the_task_owes)
{
    test_kernel::boot();
    task_struct *t = current;
    // Set by hand, as if the RCU core were waiting for this task. Entering idle must clear it, and
    // s reads all the marks as one word.
    t->rcu_read_unlock_special.b.need_qs = true;
    local_irq_disable();
    ct_idle_enter();
    EXPECT_EQ(t->rcu_read_unlock_special.s, 0u) << "reported while RCU still watched";
    ct_idle_exit();
    local_irq_enable();
}
