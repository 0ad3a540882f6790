// Sleeping with timeouts, in kernel threads while the boot task lets the time pass:
// schedule_timeout's refusals and its one schedule, msleep's wake-up jiffy, the interrupted
// relative and absolute nanosleeps with the remainder and the restart, usleep_range_state's
// bad range and the 32-bit nanosleep's refusals.
#include "timers_env.h"

#include <hosted/task.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_memory.h>
#include <functional>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/restart_block.h>
#include <vorel/signal.h>
#include <vorel/time.h>
#include <vorel/timer.h>

using namespace vorel;
using timers_env::booted;

namespace {

// A kernel thread running body, and the boot task letting time pass until it is done.
struct sleeper_thread {
    // The bodies capture the test's locals by reference, and the thread works on this object
    // through a plain pointer, so both must stay alive until done is set.
    std::function<void()> body;
    bool done = false;
    task_struct *task = nullptr;
};

// Entry point handed to test_kthread; arg is the sleeper_thread itself.
int sleeper_main(void *arg)
{
    auto *s = static_cast<sleeper_thread *>(arg);
    s->body();
    // Set before do_exit, which does not return; the boot task polls this flag instead of the
    // task's state.
    s->done = true;
    do_exit(0);
}

// On return the thread is either in its first sleep or already finished, so a caller can count
// ticks from the start of the sleep or check done at once.
task_struct *start(sleeper_thread *s)
{
    s->task = test_kthread(sleeper_main, s, true);
    EXPECT_NE(s->task, nullptr);
    schedule_preempt_disabled(); // it runs until it sleeps
    return s->task;
}

// The boot task lets time pass a tick at a time, running the thread whenever it was woken.
void run_until_done(sleeper_thread *s, unsigned max_ms = 100000, std::function<void()> each = nullptr)
{
    // max_ms bounds the passes, so a thread that is never woken fails the test instead of hanging
    // it.
    for (unsigned i = 0; !s->done && i < max_ms; i++) {
        // The hook comes before the run check, so a thread it wakes gets to run in the same pass.
        if (each)
            each();
        if (need_resched() || task_is_running(s->task))
            schedule_preempt_disabled();
        // Skipped once the body is done, so no extra time passes after the thread's last step.
        if (!s->done)
            udelay(1000);
    }
    // The last udelay may have woken the thread just as the passes ran out; this gives it one more
    // chance to finish.
    if (!s->done && task_is_running(s->task))
        schedule_preempt_disabled();
    ASSERT_TRUE(s->done);
}

void make_signal_pending(task_struct *t)
{
    // Signal numbers start at 1 and mask bits at 0, so signal 10 is bit 9, mask 0x200.
    t->pending.signal |= u64(1) << (10 - 1); // SIGUSR1
    // The mask and the flag are set before the wake-up, so the sleeper finds the signal pending
    // when it runs again.
    set_tsk_thread_flag(t, tif_sigpending);
    wake_up_state(t, TASK_INTERRUPTIBLE);
}

// Works on current, so the sleeping thread has to call it itself. A signal left pending would cut
// short the next interruptible sleep.
void clear_signals()
{
    current->pending.signal = 0;
    clear_tsk_thread_flag(current, tif_sigpending);
}

TEST_F(booted, schedule_timeout_0_schedules_once_and_returns_0)
{
    long ret = -1;
    unsigned long switches = 0;
    sleeper_thread s;
    s.body = [&] {
        unsigned long before = current->voluntary_switches + current->involuntary_switches;
        set_current_state(TASK_INTERRUPTIBLE);
        ret = schedule_timeout(0);
        // Both counters are summed, so the switch is found whichever kind it is counted as.
        switches = current->voluntary_switches + current->involuntary_switches - before;
    };
    start(&s);
    run_until_done(&s, 10);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(switches, 1u);
}

TEST_F(booted, a_negative_timeout_is_logged_without_sleeping)
{
    long ret = -1;
    unsigned long j0 = 0, j1 = 0;
    sleeper_thread s;
    s.body = [&] {
        j0 = jiffies;
        set_current_state(TASK_UNINTERRUPTIBLE);
        ret = schedule_timeout(-5);
        j1 = jiffies;
        // The refused call must also undo the state set above, or the thread's next schedule would
        // put it to sleep with nothing to wake it.
        EXPECT_EQ(current->state, TASK_RUNNING);
    };
    start(&s);
    // No time has been let pass yet, so being done here proves that the body ran through in one
    // go.
    EXPECT_TRUE(s.done) << "it did not sleep";
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(j1, j0);
    // -5 appears as its low 32 bits, 0xfffffffb.
    EXPECT_NE(test_log::plain().find("schedule_timeout: wrong timeout value fffffffb\n"), std::string::npos);
}

TEST_F(booted, msleep_wakes_after_the_next_jiffy_boundary_past_its_time)
{
    // A wheel timer fires at the granule boundary after its expiry. Up to a delta of 62 the
    // granule is one jiffy, so 10 gives 11. For 100 it is 8 jiffies: the wake-up comes 101 to 108
    // jiffies after the start, depending on where the start lies within a granule.
    struct {
        unsigned ms;
        unsigned long earliest, latest; // after the starting jiffy
    } cases[] = {
        {0, 0, 0}, {1, 2, 2}, {10, 11, 11}, {62, 63, 63}, {100, 101, 108},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        unsigned long j0 = 0, j1 = 0;
        sleeper_thread s;
        s.body = [&] {
            j0 = jiffies;
            msleep(c.ms);
            j1 = jiffies;
        };
        start(&s);
        run_until_done(&s);
        EXPECT_GE(j1 - j0, c.earliest);
        EXPECT_LE(j1 - j0, c.latest);
    }
}

TEST_F(booted, msleep_interruptible_ends_early_on_a_signal_with_the_time_left)
{
    unsigned long left = 0;
    sleeper_thread s;
    s.body = [&] {
        left = msleep_interruptible(50);
        clear_signals();
    };
    start(&s);
    timers_env::ticks(10);
    make_signal_pending(s.task);
    run_until_done(&s);
    // Ten of the 50 ms have passed, so about 40 are left; the bounds leave room for a tick or two.
    EXPECT_GE(left, 38u);
    EXPECT_LE(left, 41u);
}

TEST_F(booted, schedule_hrtimeout_reports_whether_the_time_was_reached)
{
    // Starting at 1, which no expected result equals, shows up a call that was never reached.
    int ret_full = 1, ret_woken = 1, ret_zero = 1;
    ktime_t woke = 0, target = 0;
    sleeper_thread s;
    s.body = [&] {
        ktime_t zero = 0;
        set_current_state(TASK_INTERRUPTIBLE);
        ret_zero = schedule_hrtimeout(&zero, HRTIMER_MODE_REL);
        target = ktime_add_ns(ktime_get(), 3'500'000);
        ktime_t t = target;
        // Uninterruptible, so the hook below, which looks for TASK_INTERRUPTIBLE, leaves this
        // sleep to run its full time.
        set_current_state(TASK_UNINTERRUPTIBLE);
        ret_full = schedule_hrtimeout(&t, HRTIMER_MODE_ABS);
        // A nonzero woke also tells the hook that the full sleep is over and the next one may be
        // cut short.
        woke = ktime_get();
        // Longer than the 20 passes allowed below, so the thread finishes only if the hook wakes
        // it.
        ktime_t longer = 100 * ktime_t(NSEC_PER_MSEC);
        set_current_state(TASK_INTERRUPTIBLE);
        ret_woken = schedule_hrtimeout(&longer, HRTIMER_MODE_REL);
    };
    start(&s);
    run_until_done(&s, 20, [&] {
        if (woke && s.task->state == TASK_INTERRUPTIBLE)
            wake_up_process(s.task);
    });
    EXPECT_EQ(ret_zero, 0);
    EXPECT_EQ(ret_full, 0);
    EXPECT_GE(woke, target);
    // A plain wake-up before the expiry is enough for -EINTR; no signal is pending here.
    EXPECT_EQ(ret_woken, -EINTR);
    EXPECT_EQ(hrtimer_bases.active_bases, 0u) << "the sleeper's timer was cancelled";
}

TEST_F(booted, usleep_range_state_with_max_below_min_warns_and_sleeps_min)
{
    warn_capture w;
    ktime_t t0 = 0, t1 = 0;
    sleeper_thread s;
    s.body = [&] {
        t0 = ktime_get();
        usleep_range_state(3000, 1000, TASK_UNINTERRUPTIBLE);
        t1 = ktime_get();
    };
    start(&s);
    run_until_done(&s);
    EXPECT_EQ(w.traps, 1);
    // The lower bound is min, 3000 us in nanoseconds; sleeping only for the smaller max would miss
    // it.
    EXPECT_GE(t1 - t0, 3'000'000);
    EXPECT_LT(t1 - t0, 5'000'000);
}

// ---- nanosleep ------------------------------------------------------------------------------

TEST_F(booted, an_interrupted_relative_nanosleep_writes_the_remainder_and_the_restart_sleeps_to_the_first_expiry)
{
    long ret = 0, restart_ret = 1;
    old_timespec32 rem{};
    ktime_t start_t = 0, woke = 0, stored = 0;
    sleeper_thread s;
    s.body = [&] {
        old_timespec32 req = {0, 40'000'000};
        void *ureq = test_user::place(&req, sizeof(req));
        void *urem = test_user::place(nullptr, sizeof(old_timespec32));
        start_t = ktime_get();
        ret = sys_nanosleep_time32(static_cast<old_timespec32 *>(ureq), static_cast<old_timespec32 *>(urem));
        std::string r = test_user::read(urem, sizeof(rem));
        memcpy(&rem, r.data(), sizeof(rem));
        // Must come before the restart, which would otherwise be interrupted at once by the same
        // signal.
        clear_signals();
        // The absolute expiry kept for the restart, read before the restart function runs.
        stored = current->restart_block.nanosleep.expires;
        // Called directly, in place of a restarted system call. It sleeps to the stored expiry, so
        // the whole sleep ends 40 ms after the start and not 40 ms after the interruption.
        restart_ret = current->restart_block.fn(&current->restart_block);
        woke = ktime_get();
    };
    start(&s);
    timers_env::ticks(10);
    make_signal_pending(s.task);
    run_until_done(&s);
    EXPECT_EQ(ret, -ERESTART_RESTARTBLOCK);
    EXPECT_EQ(ret, -516);
    EXPECT_EQ(rem.tv_sec, 0);
    // Ten ticks of the 40 ms are gone, leaving about 30 ms.
    EXPECT_GT(rem.tv_nsec, 28'000'000);
    EXPECT_LE(rem.tv_nsec, 31'000'000);
    EXPECT_EQ(stored, start_t + 40'000'000);
    EXPECT_EQ(restart_ret, 0);
    EXPECT_GE(woke, stored);
    EXPECT_LT(woke, stored + 2 * ktime_t(NSEC_PER_MSEC));
}

TEST_F(booted, an_interrupted_absolute_sleep_gives_erestartnohand_and_a_full_one_0)
{
    long abs_ret = 0, full_ret = 1;
    sleeper_thread s;
    s.body = [&] {
        // With TT_NONE no remainder is to be copied out to user memory.
        current->restart_block.nanosleep.type = TT_NONE;
        abs_ret = hrtimer_nanosleep(ktime_add_ns(ktime_get(), 30'000'000), HRTIMER_MODE_ABS, CLOCK_MONOTONIC);
        clear_signals();
        full_ret = hrtimer_nanosleep(2'000'000, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
    };
    start(&s);
    timers_env::ticks(5);
    make_signal_pending(s.task);
    run_until_done(&s);
    // An absolute expiry stays valid when the call is simply repeated, so no restart block is
    // needed.
    EXPECT_EQ(abs_ret, -ERESTARTNOHAND);
    EXPECT_EQ(abs_ret, -514);
    EXPECT_EQ(full_ret, 0);
}

TEST_F(booted, nanosleep_time32_refuses_bad_times_and_faults_without_sleeping_or_queueing)
{
    // Valid nanoseconds run from 0 to 999,999,999; the rows take the first value above, the first
    // below and the most negative one, besides a negative second.
    struct {
        s32 sec, nsec;
        long ret;
    } cases[] = {
        {-1, 0, -EINVAL},
        {0, 1'000'000'000, -EINVAL},
        {0, -1, -EINVAL}, // negative nanoseconds are no valid time either
        {0, s32(0x80000000), -EINVAL},
    };
    std::vector<long> rets;
    long fault_in = 0, fault_out = 0;
    ktime_t slept_out = 0;
    unsigned long j_before = 0, j_after = 0;
    sleeper_thread s;
    s.body = [&] {
        j_before = jiffies;
        for (const auto &c : cases) {
            old_timespec32 req = {c.sec, c.nsec};
            void *ureq = test_user::place(&req, sizeof(req));
            rets.push_back(sys_nanosleep_time32(static_cast<old_timespec32 *>(ureq), nullptr));
        }
        fault_in = sys_nanosleep_time32(static_cast<old_timespec32 *>(test_user::unmapped()), nullptr);
        // Read before the one real sleep, so the two jiffies values enclose just the refused
        // calls.
        j_after = jiffies;
        // An unmapped remainder pointer: the sleep happens, the copy-out fails after it.
        old_timespec32 req = {0, 20'000'000};
        void *ureq = test_user::place(&req, sizeof(req));
        ktime_t t0 = ktime_get();
        fault_out = sys_nanosleep_time32(static_cast<old_timespec32 *>(ureq),
                                         static_cast<old_timespec32 *>(test_user::unmapped()));
        slept_out = ktime_get() - t0;
        clear_signals();
    };
    start(&s);
    // start returns at the thread's first sleep, so all the refused calls are over by now and a
    // queued timer can only belong to the 20 ms sleep.
    EXPECT_EQ(hrtimer_bases.active_bases & 1u, 1u) << "only the last sleep is queued";
    timers_env::ticks(5);
    make_signal_pending(s.task);
    run_until_done(&s);
    // Has to hold before the loop, which indexes cases by the position in rets.
    ASSERT_EQ(rets.size(), std::size(cases));
    for (size_t i = 0; i < rets.size(); i++)
        EXPECT_EQ(rets[i], cases[i].ret) << i;
    EXPECT_EQ(fault_in, -EFAULT);
    EXPECT_EQ(j_after, j_before) << "no refused call slept";
    // The failed copy-out replaces the restart code, so the caller sees the fault even though the
    // sleep was interrupted.
    EXPECT_EQ(fault_out, -EFAULT);
    // The signal comes after five ticks of the 20 ms; the bound allows for one tick less.
    EXPECT_GE(slept_out, 4'000'000);
    EXPECT_EQ(hrtimer_bases.active_bases, 0u);
}

} // namespace
