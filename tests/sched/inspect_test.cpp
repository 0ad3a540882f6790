// Task inspection: state letters, the task dump's line, the wait channel's decision, waiting
// for a task to leave the processor, calls on a task held still, the filtered dumps, run time
// and the small queries.
#include "sched_env.h"

#include <asm/delay.h>
#include <asm/stacktrace.h>
#include <tests/shared/irq_source.h>
#include <tests/shared/process1.h>
#include <vorel/completion.h>
#include <vorel/crash_services.h>
#include <vorel/hrtimer.h>
#include <vorel/sections.h>
#include <vorel/wait_bit.h>

using namespace vorel;
using namespace sched_test;

// Bits that are not reported are masked off before the highest is taken: TASK_WAKEKILL with
// TASK_INTERRUPTIBLE gives S, while __TASK_TRACED with TASK_INTERRUPTIBLE gives t, as the traced
// bit is higher. The idle sleep is matched as a whole value, since neither of its two bits alone
// gives I.
TEST_F(sched_env, the_state_letter_comes_from_the_highest_reported_bit)
{
    struct {
        u32 state, exit_state;
        char letter;
    } cases[] = {
        {TASK_RUNNING, 0, 'R'},
        {TASK_INTERRUPTIBLE, 0, 'S'},
        {TASK_UNINTERRUPTIBLE, 0, 'D'},
        {__TASK_STOPPED, 0, 'T'},
        {__TASK_TRACED, 0, 't'},
        {TASK_PARKED, 0, 'P'},
        {TASK_DEAD, EXIT_DEAD, 'X'},
        {TASK_DEAD, EXIT_ZOMBIE, 'Z'},
        {TASK_IDLE, 0, 'I'},                       // 0x402: the idle sleep
        {TASK_NOLOAD, 0, 'R'},                     // 0x400 alone is no idle sleep
        {TASK_KILLABLE, 0, 'D'},                   // 0x102
        {TASK_WAKEKILL | TASK_INTERRUPTIBLE, 0, 'S'},
        {TASK_RTLOCK_WAIT, 0, 'D'},                // 0x1000
        {TASK_FROZEN, 0, 'D'},                     // 0x8000
        {TASK_FROZEN | TASK_INTERRUPTIBLE, 0, 'D'},
        {__TASK_TRACED | TASK_INTERRUPTIBLE, 0, 't'},
        {TASK_WAKING, 0, 'R'},
    };
    // Static storage starts zeroed, so a bare record will do and only the two state fields need
    // setting.
    static task_struct t;
    for (auto &c : cases) {
        t.state = c.state;
        t.exit_state = c.exit_state;
        EXPECT_EQ(task_state_to_char(&t), c.letter) << std::hex << c.state << " " << c.exit_state;
    }
}

namespace {

// The state is set before schedule(), since a task still marked running would stay on the queue.
// The loop puts it back to sleep after each wake-up.
int sleep_interruptibly(void *)
{
    for (;;) {
        WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
        schedule();
    }
}

// Keeps the newline. Without one, find() gives npos, npos + 1 wraps to 0 and the result is empty,
// so a cut-off line cannot match.
std::string first_line(const std::string &s) { return s.substr(0, s.find('\n') + 1); }

} // namespace

TEST_F(sched_env, the_task_dump_line_for_a_sleeping_and_a_running_task)
{
    task_struct *t = make_task(sleep_interruptibly, nullptr);
    // Lets the new task run and block. Before that it would be shown as running, not with S.
    schedule_preempt_disabled();
    test_log::clear();
    sched_show_task(t);
    char want[160];
    ::snprintf(want, sizeof(want),
             "task:test-thread     state:S stack:0     pid:%-5d tgid:%-5d ppid:0      task_flags:0x200040 flags:0x00000000\n",
             t->pid, t->pid);
    std::string text = test_log::plain();
    EXPECT_EQ(first_line(text), want);
    EXPECT_NE(text.find("Call Trace:"), std::string::npos) << text;

    // The running task (here the boot task, pid 0, with its idle and kernel-thread flags).
    test_log::clear();
    sched_show_task(current);
    ::snprintf(want, sizeof(want),
             "task:swapper/0       state:R  running task     stack:0     pid:0     tgid:0     ppid:0      "
             "task_flags:0x%04x flags:0x%08lx\n",
             current->flags, current->thread_info.flags);
    EXPECT_EQ(first_line(test_log::plain()), want);

    // A task whose stack is gone prints nothing.
    atomic_set(&t->stack_refcount, 0);
    test_log::clear();
    sched_show_task(t);
    EXPECT_EQ(test_log::text(), "");
    // The count was zeroed only to imitate a released stack. It is restored because the task still
    // owns its stack.
    atomic_set(&t->stack_refcount, 1);
}

TEST_F(sched_env, the_task_dumps_filter_by_state_and_skip_idle_sleepers_among_the_blocked)
{
    task_struct *d = make_task(sleep_interruptibly, nullptr, 0, false);
    task_struct *i = make_task(sleep_interruptibly, nullptr, 0, false);
    task_struct *s = make_task(sleep_interruptibly, nullptr, 0, false);
    // Records only: they never run, so their states are set by hand.
    d->state = TASK_UNINTERRUPTIBLE;
    i->state = TASK_IDLE;
    s->state = TASK_INTERRUPTIBLE;
    // Collects the dumped names in order, each followed by a comma. The prefix "task:" has 5
    // characters, so for "task:abc " at position 0 the space is at 8 and the name's length is 8 -
    // 0 - 5 = 3. The "task_flags:" field does not match the prefix.
    auto dumped = [](unsigned filter) {
        test_log::clear();
        show_state_filter(filter);
        std::string names, text = test_log::plain();
        for (size_t pos = 0; (pos = text.find("task:", pos)) != std::string::npos; pos += 5)
            names += text.substr(pos + 5, text.find(' ', pos) - pos - 5) + ",";
        return names;
    };
    std::string sd = std::string(d->comm) + ",", si = std::string(i->comm) + ",", ss = std::string(s->comm) + ",";
    // Process 1, started first by the start-up, sleeps interruptibly until it is handed work.
    ASSERT_NE(process1_task, nullptr);
    // The expected lists below put process 1 first among the interruptible sleepers, so they hold
    // only if it is asleep now.
    ASSERT_EQ(process1_task->state, TASK_INTERRUPTIBLE);
    std::string s1 = std::string(process1_task->comm) + ",";
    EXPECT_EQ(dumped(TASK_UNINTERRUPTIBLE), sd) << "the idle sleeper is left out";
    EXPECT_EQ(dumped(TASK_INTERRUPTIBLE), s1 + ss);
    // Idle sleepers are left out only when the filter is exactly TASK_UNINTERRUPTIBLE. With a
    // second bit set, the one skipped above is listed.
    EXPECT_EQ(dumped(TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE), s1 + sd + si + ss);
    EXPECT_EQ(dumped(0), s1 + sd + si + ss) << "every task on the list, in creation order";
    EXPECT_EQ(dumped(__TASK_STOPPED), "");
}

namespace {

// The handler receives nothing but the registers, so it hands its text to the test through this
// global.
std::string interrupt_dump;
// Lowers the line first: the external interrupt follows the level and would be taken again on
// return if it stayed raised.
void dump_from_interrupt(pt_regs *)
{
    hosted_set_external_level(false);
    test_log::clear();
    dump_cpu_task(0);
    interrupt_dump = test_log::plain();
}

} // namespace

TEST_F(sched_env, dump_cpu_task_shows_the_running_task_or_the_interrupted_registers)
{
    dump_cpu_task(0);
    std::string text = test_log::plain();
    // rfind() with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(text.rfind("Task dump for CPU 0:\ntask:swapper/0       state:R  running task", 0), 0u) << text;

    test_irq::set_external(dump_from_interrupt);
    hosted_set_external_level(true);
    // The raised level is only pending until this point, where it is taken. The handler must
    // therefore be installed before and removed after.
    hosted_irq_point();
    test_irq::set_external(nullptr);
    EXPECT_EQ(interrupt_dump.find("Task dump"), std::string::npos) << interrupt_dump;
    EXPECT_NE(interrupt_dump.find("NIP:  "), std::string::npos) << interrupt_dump;
    EXPECT_NE(interrupt_dump.find("TRAP: 0500"), std::string::npos) << "the external interrupt's block";
}

namespace {

// A back chain laid out in the task's own stack: the switch frame, the frame the walk skips,
// a frame returning into the scheduler, and one returning into the caller that sleeps.
struct chain {
    task_struct *p;
    // The task's real saved stack pointer. The destructor puts it back, so that a later switch to
    // the task does not resume on the made-up frames.
    unsigned long saved_ksp;
    // Indexes count 4-byte words. Each frame's first word points to the next frame and its second
    // holds a return address. The walk goes 64, 128, 160, 192: it ignores word 129, passes over
    // word 161 because it lies in schedule(), and stops at word 193 with sleeper_ip + 4.
    chain(task_struct *t, unsigned long sleeper_ip) : p(t), saved_ksp(t->thread.ksp)
    {
        auto *s = static_cast<unsigned long *>(t->stack);
        unsigned long base = reinterpret_cast<unsigned long>(s);
        s[64] = base + 128 * 4;
        s[128] = base + 160 * 4;
        s[129] = sleeper_ip; // the skipped frame's word
        s[160] = base + 192 * 4;
        s[161] = reinterpret_cast<unsigned long>(&schedule) + 4; // inside the scheduler
        s[192] = 0;
        s[193] = sleeper_ip + 4;
        t->thread.ksp = base + 64 * 4;
    }
    ~chain() { p->thread.ksp = saved_ksp; }
};

} // namespace

// The walk is made only for another task that is off the queue and in a sleeping state. Each
// condition is broken in turn on the same chain, and restoring the last brings the address back,
// which shows the chain itself was still good.
TEST_F(sched_env, the_wait_channel_is_looked_for_only_in_a_blocked_task)
{
    task_struct *t = make_task(sleep_interruptibly, nullptr);
    schedule_preempt_disabled();
    ASSERT_EQ(t->state, TASK_INTERRUPTIBLE);
    ASSERT_EQ(t->on_rq, 0u);
    // The skipped frame holds ip and the last one ip + 4. Both lie outside the scheduler, so a
    // result of ip would mean the walk had failed to skip its frame.
    unsigned long ip = reinterpret_cast<unsigned long>(&sleep_interruptibly) + 8, sleeper = ip + 4;
    chain c(t, ip);
    EXPECT_EQ(get_wchan(t), sleeper) << "the first return address outside the scheduler";
    EXPECT_EQ(get_wchan(nullptr), 0ul);
    EXPECT_EQ(get_wchan(current), 0ul);

    // Waking: only the waking bit set.
    t->state = TASK_WAKING;
    EXPECT_EQ(get_wchan(t), 0ul);
    // Still queued: set its state, but not yet dequeued.
    t->state = TASK_INTERRUPTIBLE;
    t->on_rq = TASK_ON_RQ_QUEUED;
    EXPECT_EQ(get_wchan(t), 0ul);
    t->on_rq = 0;
    EXPECT_EQ(get_wchan(t), sleeper);
    // A chain leaving the stack ends the walk with 0.
    static_cast<unsigned long *>(t->stack)[128] = 0x100;
    // Word 128 is the skipped frame's link, so the walk is cut before it has looked at any return
    // address.
    EXPECT_EQ(get_wchan(t), 0ul);
}

// Membership depends on where the code is placed, not on its subject: functions a sleeper can be
// inside belong to the range, while waking and dumping do not. The wait channel relies on this to
// pass over the sleeping functions and name their caller.
TEST_F(sched_env, in_sched_functions_covers_the_scheduler_and_the_sleeping_functions)
{
    // Generic, because each function tested has a different pointer type.
    auto in = [](auto *fn) { return in_sched_functions(reinterpret_cast<unsigned long>(fn)); };
    EXPECT_TRUE(in(&schedule));
    EXPECT_TRUE(in(&schedule_preempt_disabled));
    EXPECT_TRUE(in(&preempt_schedule_irq));
    EXPECT_TRUE(in(&io_schedule));
    EXPECT_TRUE(in(&schedule_timeout));
    EXPECT_TRUE(in(&wait_for_completion));
    EXPECT_TRUE(in(&out_of_line_wait_on_bit));
    EXPECT_FALSE(in(&try_to_wake_up));
    EXPECT_FALSE(in(&sched_show_task));
    EXPECT_FALSE(in(&sleep_interruptibly));
    EXPECT_LT(__start_sched_text, __stop_sched_text);
}

namespace {

int block_uninterruptibly(void *)
{
    for (;;) {
        WRITE_ONCE(current->state, TASK_UNINTERRUPTIBLE);
        schedule();
    }
}

} // namespace

// The stamp is the voluntary switch count with the top bit set, so it cannot be confused with the
// 0 that means a mismatch, even at a count of 0. A count of 1 gives 0x80000001, and one more block
// gives 0x80000002. Equal stamps from two calls mean the task did not run in between.
TEST_F(sched_env, wait_task_inactive_returns_a_switch_stamp_or_zero_once_the_state_differs)
{
    task_struct *t = make_task(block_uninterruptibly, nullptr);
    schedule_preempt_disabled();
    unsigned long v = wait_task_inactive(t, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(v, t->voluntary_switches | 0x80000000ul);
    EXPECT_EQ(wait_task_inactive(t, TASK_UNINTERRUPTIBLE), v) << "no switch in between";
    EXPECT_EQ(wait_task_inactive(t, TASK_INTERRUPTIBLE), 0ul) << "the state does not match";
    // The state argument is a mask: TASK_NORMAL includes the uninterruptible bit, so it matches
    // too.
    EXPECT_EQ(wait_task_inactive(t, TASK_NORMAL), v);

    wake_up_process(t);
    schedule_preempt_disabled(); // it ran and blocked again
    unsigned long w = wait_task_inactive(t, TASK_UNINTERRUPTIBLE);
    EXPECT_NE(w, v) << "a switch in between changes the value";
    EXPECT_EQ(w, t->voluntary_switches | 0x80000000ul);
}

namespace {

// A result of 1 means the wait has not returned, as a real one is 0 or has the top bit set. The 9s
// differ from the expected 1 and 0, so a field never written fails its check.
struct inactive_wait {
    task_struct *target;
    unsigned long result = 1;
    u32 queued_before = 9, on_rq_after = 9;
};

int block_at_once(void *)
{
    schedule(); // its state was set for it while it waited to run
    park_for_good();
}

int wait_for_inactive(void *arg)
{
    auto *w = static_cast<inactive_wait *>(arg);
    // The target becomes runnable and, before it runs, has the state of a task that set it and
    // was preempted before it could block.
    wake_up_new_task(w->target);
    // Written after the wake-up, which makes the task TASK_RUNNING and would overwrite it. The
    // task now looks blocked by its state but still has on_rq set, which is the case the wait must
    // not accept.
    WRITE_ONCE(w->target->state, TASK_UNINTERRUPTIBLE);
    w->queued_before = w->target->on_rq;
    w->result = wait_task_inactive(w->target, TASK_UNINTERRUPTIBLE);
    w->on_rq_after = w->target->on_rq;
    park_for_good();
}

} // namespace

// The target has nice 19 and is not started here, while the waiter has nice -20. The waiter thus
// gets to wake it, change its state and begin waiting before the target has run.
TEST_F(sched_env, wait_task_inactive_sleeps_while_the_task_is_only_preempted)
{
    task_struct *t = make_task(block_at_once, nullptr, 19, false);
    inactive_wait w{t};
    make_task(wait_for_inactive, &w, -20);
    u64 start = hosted_clock_now();
    schedule_preempt_disabled();
    // The waiter sleeps on its hrtimer while the time passes.
    for (int i = 0; i < 100 && w.result == 1; i++) {
        // Each pass lets 1 ms go by so that the waiter's timer can expire, then gives the threads
        // the processor. The limit of 100 passes turns a wait that never ends into a failure
        // instead of a hang.
        udelay(1000);
        schedule_preempt_disabled();
    }
    EXPECT_EQ(w.queued_before, 1u);
    EXPECT_EQ(w.on_rq_after, 0u) << "the waiter returned once the task had really blocked";
    EXPECT_EQ(w.result, t->voluntary_switches | 0x80000000ul);
    EXPECT_GE(hosted_clock_now() - start, ns_to_tb(1000000)) << "it slept a millisecond at least once";
}

namespace {

s32 count_in_func;
// Each spinlock held adds one to the preemption count, so the value seen here tells how many locks
// the caller took. Returning the argument's value shows that the result is passed through.
int record_count(task_struct *, void *arg)
{
    count_in_func = preempt_count();
    return *static_cast<int *>(arg);
}

} // namespace

TEST_F(sched_env, task_call_func_locks_the_queue_only_for_a_task_that_is_not_blocked)
{
    task_struct *t = make_task(sleep_interruptibly, nullptr, 0, false);
    int arg = 42;
    // The checks are relative to this count, so they do not depend on the level the test itself
    // runs at.
    s32 base = preempt_count();
    // Not yet woken: a new task counts as blocked.
    EXPECT_EQ(task_call_func(t, record_count, &arg), 42);
    EXPECT_EQ(count_in_func, base + 1) << "the task's pi_lock only";
    wake_up_new_task(t);
    EXPECT_EQ(task_call_func(t, record_count, &arg), 42);
    EXPECT_EQ(count_in_func, base + 2) << "queued: the run-queue lock too";
    // The task runs and goes to sleep here, so the next call finds it blocked and needs only
    // pi_lock again.
    schedule_preempt_disabled();
    EXPECT_EQ(task_call_func(t, record_count, &arg), 42);
    EXPECT_EQ(count_in_func, base + 1);
    EXPECT_EQ(preempt_count(), base);
    EXPECT_FALSE(irqs_disabled());
}

namespace {

u64 runtime_before, runtime_read, runtime_after;
// The sum is read before the delay, the query is made while the 2 ms are still part of the running
// slice, and the sum is read again. If the last two agree, the query has updated the sum itself
// and not just added the open slice to its answer.
int burn_and_read(void *)
{
    runtime_before = current->se.sum_exec_runtime;
    udelay(2000);
    runtime_read = task_sched_runtime(current);
    runtime_after = current->se.sum_exec_runtime;
    park_for_good();
}

} // namespace

TEST_F(sched_env, task_sched_runtime_includes_the_slice_that_is_running)
{
    make_task(burn_and_read, nullptr);
    schedule_preempt_disabled();
    // The 100 ns margin leaves room for clock rounding and the code around the delay.
    EXPECT_NEAR(double(runtime_read - runtime_before), 2000000.0, 100.0) << "the 2 ms just spent are in";
    EXPECT_EQ(runtime_after, runtime_read) << "and accounted into the sum";
}

// The ratio is a fraction with 20 bits after the point: 500000 of 1000000 gives 524288, half of
// 1048576, and 1 of 3 gives 349525, rounded down. A runtime of all ones means no limit and gives
// the full 1 << 20. That is decided before the zero period, which otherwise gives 0 without
// dividing.
TEST_F(sched_env, the_ratio_and_the_small_queries)
{
    for (u64 runtime : {u64(0), u64(1), u64(12345), ~u64(0) - 1})
        EXPECT_EQ(to_ratio(0, runtime), 0u) << runtime;
    for (u64 period : {u64(0), u64(1), u64(1000000000)})
        EXPECT_EQ(to_ratio(period, ~u64(0)), u64(1) << 20) << period;
    EXPECT_EQ(to_ratio(1000000, 500000), u64(1) << 19);
    EXPECT_EQ(to_ratio(3, 1), (u64(1) << 20) / 3);

    EXPECT_STREQ(preempt_model_str(), "PREEMPT");
    // On char pointers this compares addresses, so both calls must return the same buffer.
    EXPECT_EQ(preempt_model_str(), preempt_model_str()) << "built once";

    task_struct *t = make_task(sleep_interruptibly, nullptr);
    // True before the task has run, because make_task has already woken it and it is waiting on
    // the queue.
    EXPECT_TRUE(sched_task_on_rq(t));
    EXPECT_EQ(cpu_curr_snapshot(0), current);
    u64 switches = nr_context_switches_cpu(0);
    schedule_preempt_disabled();
    EXPECT_FALSE(sched_task_on_rq(t));
    // One switch goes to the task and one comes back when it sleeps.
    EXPECT_EQ(nr_context_switches_cpu(0), switches + 2);
    EXPECT_EQ(nr_context_switches_cpu(0), nr_context_switches());
    EXPECT_EQ(nr_iowait_cpu(0), 0u);
}
