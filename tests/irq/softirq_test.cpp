// Softirqs and tasklets: rounds and the budget that hands the rest to ksoftirqd, the wake of
// ksoftirqd from task context, requeued disabled tasklets, the preempt-count check, the end of
// a bottom-half section, and killing a tasklet from interrupt context.
#include "irq_env.h"

#include <tests/shared/initcalls.h>
#include <tests/timers/timers_env.h>
#include <vorel/hrtimer.h>
#include <vorel/timer.h>
#include <asm/delay.h>
#include <hosted/irq.h>
#include <vorel/bottom_half.h>
#include <vorel/jiffies.h>

namespace irq_test {
namespace {

// Vectors nobody in this system installs.
constexpr unsigned VA = IRQ_POLL_SOFTIRQ, VB = BLOCK_SOFTIRQ;

std::string order;
int self_raises;
void vec_a()
{
    order += "a";
    if (self_raises > 0) {
        self_raises--;
        raise_softirq(VA);
    } else if (self_raises == 0) {
        raise_softirq(VB); // a lower vector: this round has passed it
        self_raises = -1;
    }
}
void vec_b() { order += "b"; }
void vec_leaks_preempt_count() { preempt_count_add(1); }

struct softirq_env : irq_env {
    void SetUp() override
    {
        irq_env::SetUp();
        order.clear();
        open_softirq(VA, vec_a);
        open_softirq(VB, vec_b);
    }
    void TearDown() override
    {
        open_softirq(VA, nullptr);
        open_softirq(VB, nullptr);
        local_softirq_pending_word &= ~((1u << VA) | (1u << VB));
        irq_env::TearDown();
    }
    // The vectors' run at the end of an interrupt.
    static void interrupt_raises(unsigned nr)
    {
        unsigned long flags = arch_local_irq_save();
        irq_enter();
        raise_softirq(nr);
        irq_exit();
        arch_local_irq_restore(flags);
    }
};

TEST_F(softirq_env, a_vector_raised_while_the_vectors_run_runs_in_the_next_round)
{
    self_raises = 0;
    unsigned before_a = softirq_counts[VA], before_b = softirq_counts[VB];
    interrupt_raises(VA);
    EXPECT_EQ(order, "ab");
    EXPECT_EQ(softirq_counts[VA] - before_a, 1u);
    EXPECT_EQ(softirq_counts[VB] - before_b, 1u);
    EXPECT_EQ(local_softirq_pending() & ((1u << VA) | (1u << VB)), 0u);
}

TEST_F(softirq_env, ten_rounds_then_the_rest_waits_for_ksoftirqd)
{
    self_raises = 1000;
    interrupt_raises(VA);
    EXPECT_EQ(order, std::string(10, 'a'));
    EXPECT_TRUE(local_softirq_pending() & (1u << VA)) << "left for ksoftirqd";
    self_raises = -1;
    local_bh_disable();
    local_bh_enable();
    EXPECT_EQ(order, std::string(11, 'a')) << "the end of a bottom-half section runs it";
}

int jiffy_rounds;
void vec_takes_two_jiffies()
{
    jiffy_rounds++;
    jiffies_64 = jiffies_64 + 2;
    raise_softirq(VA);
}

TEST_F(softirq_env, two_jiffies_end_the_burst)
{
    open_softirq(VA, vec_takes_two_jiffies);
    jiffy_rounds = 0;
    interrupt_raises(VA);
    EXPECT_EQ(jiffy_rounds, 1);
    EXPECT_TRUE(local_softirq_pending() & (1u << VA));
    open_softirq(VA, nullptr);
    local_softirq_pending_word &= ~(1u << VA);
}

TEST_F(softirq_env, a_vector_that_changes_the_preempt_count_is_logged_and_the_count_restored)
{
    open_softirq(VA, vec_leaks_preempt_count);
    s32 count = preempt_count();
    test_log::clear();
    interrupt_raises(VA);
    EXPECT_EQ(preempt_count(), count);
    char head[64], tail[96];
    snprintf(head, sizeof head, "softirq: huh, entered softirq %u %s ", VA, "IRQ_POLL");
    snprintf(tail, sizeof tail, " with preempt_count %08x, exited with %08x?\n", u32(count + SOFTIRQ_OFFSET),
             u32(count + SOFTIRQ_OFFSET + 1));
    std::string log = test_log::plain();
    size_t h = log.find(head);
    EXPECT_NE(h, std::string::npos) << log;
    EXPECT_NE(log.find(tail, h), std::string::npos) << log;
}

TEST_F(softirq_env, ending_a_bottom_half_section_runs_what_became_pending)
{
    self_raises = -1;
    local_bh_disable();
    {
        irq_save_guard g;
        __raise_softirq_irqoff(VA);
    }
    EXPECT_EQ(order, "") << "held off inside the section";
    local_bh_enable();
    EXPECT_EQ(order, "a");
    EXPECT_EQ(softirq_count(), 0);
}

int tasklet_runs;
void count_tasklet(unsigned long data) { tasklet_runs += int(data); }

TEST_F(softirq_env, a_disabled_tasklet_is_requeued_and_its_vector_raised_again)
{
    tasklet_struct t;
    tasklet_init(&t, count_tasklet, 1);
    tasklet_runs = 0;
    tasklet_disable_nosync(&t);
    local_bh_disable();
    tasklet_schedule(&t);
    local_bh_enable();
    EXPECT_EQ(tasklet_runs, 0);
    EXPECT_TRUE(local_softirq_pending() & (1u << TASKLET_SOFTIRQ)) << "raised again";
    EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &t.state));
    tasklet_enable(&t);
    local_bh_disable();
    local_bh_enable();
    EXPECT_EQ(tasklet_runs, 1);
    EXPECT_FALSE(test_bit(TASKLET_STATE_SCHED, &t.state));
    tasklet_kill(&t); // not scheduled: returns at once
}

tasklet_struct *killed;
void kill_in_interrupt()
{
    unsigned long flags = arch_local_irq_save();
    irq_enter();
    tasklet_kill(killed);
    irq_exit();
    arch_local_irq_restore(flags);
}

TEST_F(softirq_env, killing_a_tasklet_from_interrupt_takes_it_off_its_list_without_sleeping)
{
    tasklet_struct t, other;
    tasklet_init(&t, count_tasklet, 1);
    tasklet_init(&other, count_tasklet, 10);
    tasklet_runs = 0;
    killed = &t;
    local_bh_disable();
    tasklet_hi_schedule(&other);
    tasklet_hi_schedule(&t);
    test_log::clear();
    kill_in_interrupt();
    local_bh_enable();
    EXPECT_NE(test_log::plain().find("softirq: Attempt to kill tasklet from interrupt\n"), std::string::npos);
    EXPECT_EQ(tasklet_runs, 10) << "the killed tasklet does not run; the other does";
    EXPECT_FALSE(test_bit(TASKLET_STATE_SCHED, &t.state));
    // It can be scheduled again afterwards.
    tasklet_hi_schedule(&t);
    local_bh_disable();
    local_bh_enable();
    EXPECT_EQ(tasklet_runs, 11);
}

// An interrupt's kill at every point where the tasklet vector's run can be interrupted (each
// time it enables interrupts): a tasklet still pending when the kill came (its scheduled bit
// set, not yet started) never runs after the kill returned, also once the run has taken it
// off the queue.  A tasklet that had started finishes the run the interrupt came in on.
std::string race_log;
int kill_at, points;
bool pending_at_kill;
void kill_at_nth_point()
{
    if (!in_serving_softirq() || ++points != kill_at)
        return;
    pending_at_kill = test_bit(TASKLET_STATE_SCHED, &killed->state);
    race_log += 'k';
    kill_in_interrupt();
}
// 'a' runs first and passes a delivery point itself (the processor could take an interrupt at
// any instruction): there b is taken off the queue by the run and still pending.
void log_tasklet(unsigned long data)
{
    race_log += char(data);
    if (data == 'a')
        cpu_relax();
}

TEST_F(softirq_env, a_tasklet_killed_from_an_interrupt_during_its_vectors_run_never_runs_after)
{
    bool killed_taken = false; // some kill found b already taken by the run and still pending
    for (int n = 1;; n++) {
        SCOPED_TRACE(n);
        tasklet_struct a, b;
        tasklet_init(&a, log_tasklet, 'a');
        tasklet_init(&b, log_tasklet, 'b');
        killed = &b;
        race_log.clear();
        kill_at = n;
        points = 0;
        pending_at_kill = false;
        local_bh_disable();
        tasklet_schedule(&a);
        tasklet_schedule(&b);
        hosted_irq_point_hook = kill_at_nth_point;
        local_bh_enable();
        hosted_irq_point_hook = nullptr;
        size_t k = race_log.find('k');
        if (k == std::string::npos) {
            EXPECT_EQ(race_log, "ab") << "past the run's last point";
            break;
        }
        if (pending_at_kill) {
            EXPECT_EQ(race_log.find('b', k), std::string::npos) << race_log;
            killed_taken |= race_log.find('a') < k;
        }
        EXPECT_FALSE(test_bit(TASKLET_STATE_SCHED, &b.state));
        EXPECT_NE(race_log.find('a'), std::string::npos) << "the other tasklet runs";
        tasklet_kill(&b); // unscheduled: returns at once
        // Scheduled again, it runs.
        race_log.clear();
        tasklet_schedule(&b);
        local_bh_disable();
        local_bh_enable();
        EXPECT_EQ(race_log, "b");
    }
    EXPECT_TRUE(killed_taken);
}

int ksoftirqd_runs;
bool ran_in_ksoftirqd;
void vec_notes_task()
{
    ksoftirqd_runs++;
    ran_in_ksoftirqd = current == ksoftirqd;
}

TEST_F(softirq_env, a_raise_in_task_context_wakes_ksoftirqd)
{
    open_softirq(VA, vec_notes_task);
    ksoftirqd_runs = 0;
    kthread_test::run_as_process1([] {
        if (!ksoftirqd)
            test_initcalls::run_level(-1);
        ASSERT_TRUE(ksoftirqd);
        EXPECT_STREQ(ksoftirqd->comm, "ksoftirqd/0");
        raise_softirq(VA);
        EXPECT_EQ(ksoftirqd_runs, 0);
        EXPECT_EQ(ksoftirqd->state, TASK_RUNNING) << "woken";
        kthread_test::let_others_run();
        EXPECT_EQ(ksoftirqd_runs, 1);
        EXPECT_TRUE(ran_in_ksoftirqd);
    });
}

} // namespace
} // namespace irq_test

namespace irq_test {
namespace {

// Under "threadirqs" the tick hands the TIMER and HRTIMER vectors to ktimerd, which runs them
// as softirqs of its own: a wheel timer and a soft hrtimer both expire there.
struct expiry {
    int runs = 0;
    std::string task;
    bool in_softirq = false;
    void note()
    {
        runs++;
        task = current->comm;
        in_softirq = in_serving_softirq();
    }
};
expiry wheel_seen, hr_seen;
void wheel_fn(timer_list *) { wheel_seen.note(); }
hrtimer_restart hr_fn(hrtimer *)
{
    hr_seen.note();
    return HRTIMER_NORESTART;
}

TEST(threadirqs, the_timer_vectors_run_in_ktimerd)
{
    test_kernel::boot("threadirqs");
    init_jiffies_clocksource();
    clocksource_done_booting();
    preempt_count_set(1);
    local_irq_enable();
    ASSERT_TRUE(force_irqthreads());
    kthread_test::run_as_process1([] {
        test_initcalls::run_level(-1); // ksoftirqd and, with "threadirqs", ktimerd
        static timer_list wheel;
        static hrtimer hr;
        timer_setup(&wheel, wheel_fn, 0);
        mod_timer(&wheel, jiffies + 5);
        hrtimer_setup(&hr, hr_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
        hrtimer_start(&hr, 3 * NSEC_PER_MSEC, HRTIMER_MODE_REL_SOFT);
        timers_env::until_jiffies(jiffies + 20);
        kthread_test::let_others_run();
        for (expiry *e : {&wheel_seen, &hr_seen}) {
            EXPECT_EQ(e->runs, 1);
            EXPECT_EQ(e->task, "ktimers/0");
            EXPECT_TRUE(e->in_softirq);
        }
        EXPECT_FALSE(local_softirq_pending() & ((1u << TIMER_SOFTIRQ) | (1u << HRTIMER_SOFTIRQ)));
    });
}

} // namespace
} // namespace irq_test
