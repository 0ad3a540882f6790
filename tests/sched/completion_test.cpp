// Completions and simple wait queues with real kernel threads: counted and permanent
// completions, the never-sleeping queries, signals against the wait family, a completion from a
// modelled interrupt, and swake_up_all's one wake-up per lock hold.
#include "sched_env.h"

#include <tests/shared/irq_source.h>
#include <asm/delay.h>
#include <vorel/clockchips.h>
#include <vorel/completion.h>

using namespace vorel;
using namespace sched_test;

namespace {

// Shared by a test and its thread: the test fills in the completion and the number of waits, and
// reads the results once the thread has slept or parked.
struct waiter {
    completion *x;
    int waits = 1;
    int done = 0;
    unsigned long switches = 0; // voluntary switches during the waits
};

// The count in done goes up after each wait returns, so a test can read progress while the thread
// still sleeps. The switch count is stored after the last wait, before parking, so the park's own
// switch is not in it; until then it stays 0.
int wait_n_times(void *arg)
{
    auto *w = static_cast<waiter *>(arg);
    unsigned long start = current->voluntary_switches;
    for (int i = 0; i < w->waits; i++) {
        wait_for_completion(w->x);
        w->done++;
    }
    w->switches = current->voluntary_switches - start;
    park_for_good();
}

} // namespace

TEST_F(sched_env, each_complete_lets_one_later_wait_through)
{
    DECLARE_COMPLETION(x);
    complete(&x);
    complete(&x);
    EXPECT_EQ(x.done, 2u) << "with no waiter, complete only counts";
    EXPECT_FALSE(swait_active(&x.wait));
    waiter w{&x, 3};
    task_struct *t = make_task(wait_n_times, &w);
    // The test itself runs as the idle task. This call hands the processor to the new thread and
    // returns once nothing is left to run, that is, when the thread has blocked.
    schedule_preempt_disabled();
    EXPECT_EQ(w.done, 2) << "two waits return at once";
    EXPECT_EQ(x.done, 0u);
    EXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE) << "the third sleeps";
    EXPECT_EQ(list_count_nodes(&x.wait.task_list), 1u);
    complete(&x);
    // The wake-up does not hand the count over directly: done stays at 1 until the woken thread
    // runs and takes it down to 0.
    EXPECT_EQ(x.done, 1u);
    EXPECT_FALSE(swait_active(&x.wait)) << "the waiter was taken off as it was woken";
    schedule_preempt_disabled();
    EXPECT_EQ(w.done, 3);
    EXPECT_EQ(x.done, 0u) << "the wait consumed it";
    EXPECT_EQ(w.switches, 1u) << "one sleep only";
}

TEST_F(sched_env, complete_all_releases_every_present_and_future_waiter)
{
    DECLARE_COMPLETION(x);
    waiter a{&x, 1}, b{&x, 1};
    make_task(wait_n_times, &a);
    make_task(wait_n_times, &b);
    schedule_preempt_disabled();
    EXPECT_EQ(list_count_nodes(&x.wait.task_list), 2u);
    complete_all(&x);
    EXPECT_EQ(x.done, COMPLETION_DONE_FOREVER);
    EXPECT_FALSE(swait_active(&x.wait));
    waiter c{&x, 5};
    make_task(wait_n_times, &c);
    schedule_preempt_disabled();
    // One wait each for the two threads that were asleep when complete_all ran.
    EXPECT_EQ(a.done + b.done, 2);
    EXPECT_EQ(c.done, 5);
    EXPECT_EQ(c.switches, 0u) << "a completion done for good never makes anyone sleep";
    EXPECT_EQ(x.done, COMPLETION_DONE_FOREVER) << "never counted down";
    complete(&x);
    EXPECT_EQ(x.done, COMPLETION_DONE_FOREVER) << "nor up";
    // After complete_all the count no longer moves by itself, so the completion must be reset
    // before it can make anyone wait again.
    reinit_completion(&x);
    EXPECT_EQ(x.done, 0u);
}

TEST_F(sched_env, the_queries_never_sleep_and_take_only_what_is_there)
{
    struct {
        unsigned done;
        bool tried;
        unsigned after;
    } cases[] = {{0, false, 0}, {1, true, 0}, {3, true, 2}, {COMPLETION_DONE_FOREVER, true, COMPLETION_DONE_FOREVER}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.done);
        DECLARE_COMPLETION(x);
        // The count is set directly, so that each row starts from its own value without relying on
        // complete. With 3, for example, the try succeeds and leaves 2.
        x.done = c.done;
        EXPECT_EQ(completion_done(&x), c.done != 0);
        EXPECT_EQ(x.done, c.done) << "completion_done takes nothing";
        EXPECT_EQ(try_wait_for_completion(&x), c.tried);
        EXPECT_EQ(x.done, c.after);
        EXPECT_EQ(current->state, TASK_RUNNING);
        // The idle task's standing level is 1; a query that returned with its lock's level still
        // held would show here.
        EXPECT_EQ(preempt_count(), 1);
    }
}

namespace {

// Which wait, and with what signal pending when it starts (SIGUSR1 or SIGKILL, none).
enum class wait_kind { interruptible, killable, state_interruptible, uninterruptible, killable_timeout };

// The starting value of ret is neither 0 nor -ERESTARTSYS, so a test can tell a wait that has not
// returned from either outcome.
struct signalled {
    completion *x;
    wait_kind kind;
    int sig; // 0, 10 (SIGUSR1) or 9 (SIGKILL)
    long ret = 12345;
    unsigned long switches = 0;
};

int wait_signalled(void *arg)
{
    auto *s = static_cast<signalled *>(arg);
    // The thread marks itself before it waits, so the signal is already pending when the wait
    // first looks.
    if (s->sig)
        make_signal_pending(current, s->sig, false);
    unsigned long start = current->voluntary_switches;
    switch (s->kind) {
    case wait_kind::interruptible: s->ret = wait_for_completion_interruptible(s->x); break;
    case wait_kind::killable: s->ret = wait_for_completion_killable(s->x); break;
    case wait_kind::state_interruptible: s->ret = wait_for_completion_state(s->x, TASK_INTERRUPTIBLE); break;
    // This form returns nothing, so 0 is filled in to let the test check all completed waits
    // alike.
    case wait_kind::uninterruptible: wait_for_completion(s->x); s->ret = 0; break;
    // When completed, this form returns the jiffies left, not 0. A table row that lets it sleep
    // would therefore fail the check for 0 after complete.
    case wait_kind::killable_timeout: s->ret = wait_for_completion_killable_timeout(s->x, 1000); break;
    }
    s->switches = current->voluntary_switches - start;
    clear_signals(current);
    park_for_good();
}

} // namespace

TEST_F(sched_env, a_signal_pending_before_the_wait_ends_it_at_once_where_the_state_admits)
{
    struct {
        // Signal 10 ends interruptible waits but not a killable one, which admits fatal signals
        // only; the uninterruptible wait sleeps through even signal 9.
        wait_kind kind;
        int sig;
        bool ends; // -ERESTARTSYS without sleeping; otherwise it sleeps until completed
    } cases[] = {
        {wait_kind::interruptible, 10, true},
        {wait_kind::state_interruptible, 10, true},
        {wait_kind::killable, 10, false},
        {wait_kind::killable, 9, true},
        {wait_kind::killable_timeout, 9, true},
        {wait_kind::uninterruptible, 9, false},
        {wait_kind::interruptible, 0, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.kind) << " signal " << c.sig);
        DECLARE_COMPLETION(x);
        signalled s{&x, c.kind, c.sig};
        task_struct *t = make_task(wait_signalled, &s);
        schedule_preempt_disabled();
        if (c.ends) {
            EXPECT_EQ(s.ret, -ERESTARTSYS);
            EXPECT_EQ(s.switches, 0u) << "it never slept";
        } else {
            EXPECT_EQ(s.ret, 12345) << "asleep";
            EXPECT_NE(t->state, TASK_PARKED);
            complete(&x);
            schedule_preempt_disabled();
            EXPECT_EQ(s.ret, 0);
            EXPECT_EQ(s.switches, 1u);
        }
        // Holds on both paths: an interrupted wait had no count to take, and a completed one took
        // the single count it was given.
        EXPECT_EQ(x.done, 0u);
        EXPECT_FALSE(swait_active(&x.wait)) << "nothing left queued";
    }
}

TEST_F(sched_env, a_signal_during_the_wait_ends_it_with_the_other_waiters_still_queued)
{
    DECLARE_COMPLETION(x);
    signalled i{&x, wait_kind::interruptible, 0};
    waiter u{&x, 1};
    task_struct *ti = make_task(wait_signalled, &i);
    make_task(wait_n_times, &u);
    schedule_preempt_disabled();
    EXPECT_EQ(list_count_nodes(&x.wait.task_list), 2u);
    // The target is asleep here, so it must also be woken to notice the signal; in wait_signalled
    // the task is running and passes false.
    make_signal_pending(ti, TEST_SIGUSR1, true);
    schedule_preempt_disabled();
    EXPECT_EQ(i.ret, -ERESTARTSYS);
    EXPECT_EQ(list_count_nodes(&x.wait.task_list), 1u) << "only the signalled waiter left";
    // The interrupted waiter has left the queue, so this single count goes to the remaining one
    // and is not lost on a thread that gave up.
    complete(&x);
    schedule_preempt_disabled();
    EXPECT_EQ(u.done, 1);
    EXPECT_EQ(x.done, 0u);
}

namespace {

// An interrupt handler receives nothing but the registers, so the completion reaches it through
// this pointer, which must be set before the handler is installed.
completion *irq_completion;
void complete_from_interrupt(pt_regs *) { complete(irq_completion); }

// As in signalled, 12345 means the wait has not returned; the polling loops of the test below run
// until it changes.
struct timed {
    completion *x;
    unsigned long timeout;
    unsigned long ret = 12345;
};

int wait_timed(void *arg)
{
    auto *t = static_cast<timed *>(arg);
    t->ret = wait_for_completion_timeout(t->x, t->timeout);
    park_for_good();
}

} // namespace

TEST_F(sched_env, a_timed_wait_completed_as_its_time_runs_out_still_reports_success)
{
    // The interrupt completes x while the waiter sleeps its last jiffy: the sleep reports the time
    // used up, but done is tested again and the wait succeeds with 1.
    DECLARE_COMPLETION(x);
    irq_completion = &x;
    test_irq::set_tick(complete_from_interrupt);
    timed t{&x, 1};
    make_task(wait_timed, &t);
    // Arms the decrementer so that its interrupt, and with it complete, comes while the waiter
    // sleeps.
    hosted_dec_write(100);
    schedule_preempt_disabled();
    // The waiter sleeps on its timer; the interrupt comes while time passes.
    for (int i = 0; i < 100 && t.ret == 12345; i++) {
        // Each pass lets 10 microseconds go by and then runs whatever was woken. The limit of 100
        // passes, 1 millisecond in all, makes a lost wake-up fail the checks below instead of
        // hanging.
        udelay(10);
        schedule_preempt_disabled();
    }
    // Another interrupt would complete x again and leave its count at 1.
    test_irq::set_tick(nullptr);
    EXPECT_EQ(t.ret, 1u);
    EXPECT_EQ(x.done, 0u);

    // Not completed: the time runs out (the tick back, driving the timer) and 0 is reported.
    decrementers.event_handler = tick_handle_periodic;
    clockevents_program_event(&decrementers, ktime_get() + ktime_t(TICK_NSEC), true);
    DECLARE_COMPLETION(y);
    timed u{&y, 3};
    make_task(wait_timed, &u);
    schedule_preempt_disabled();
    for (int i = 0; i < 100 && u.ret == 12345; i++) {
        udelay(1000);
        schedule_preempt_disabled();
    }
    EXPECT_EQ(u.ret, 0u);
    // A waiter that times out has to unlink itself, since no complete has taken it off the queue.
    EXPECT_FALSE(swait_active(&y.wait));
}

namespace {

int wait_io(void *arg)
{
    wait_for_completion_io(static_cast<completion *>(arg));
    park_for_good();
}

} // namespace

TEST_F(sched_env, an_io_wait_counts_as_waiting_for_io_while_it_sleeps)
{
    DECLARE_COMPLETION(x);
    task_struct *t = make_task(wait_io, &x);
    schedule_preempt_disabled();
    EXPECT_EQ(nr_iowait(), 1u);
    EXPECT_EQ(unsigned(t->in_iowait), 1u);
    complete(&x);
    // The I/O count drops at the wake-up, before the waiter has run, while the task's own flag is
    // restored by the waiter once it runs again.
    EXPECT_EQ(nr_iowait(), 0u);
    schedule_preempt_disabled();
    EXPECT_EQ(unsigned(t->in_iowait), 0u) << "restored after the wait";
}

// ---- simple wait queues ---------------------------------------------------------------------

namespace {

struct swaiter {
    swait_queue_head *q;
    char name;
    std::string *log;
    bool go = false;
};

// The entry is queued and the state set before go is tested, so a wake-up arriving between the
// test and schedule is not lost. A letter is logged after every return from schedule, the last one
// included: a waiter woken with go already set logs once more and then leaves.
int swait_loop(void *arg)
{
    auto *s = static_cast<swaiter *>(arg);
    swait_queue w;
    init_swait_queue(&w, nullptr);
    for (;;) {
        // A nonzero result means a signal is pending, and the loop ends without sleeping.
        if (prepare_to_swait_event(s->q, &w, TASK_INTERRUPTIBLE))
            break;
        if (READ_ONCE(s->go))
            break;
        schedule();
        *s->log += s->name;
    }
    // The last pass queued the entry again and set the sleeping state; this undoes both.
    finish_swait(s->q, &w);
    park_for_good();
}

} // namespace

TEST_F(sched_env, swake_up_one_wakes_the_waiters_in_queue_order)
{
    DECLARE_SWAIT_QUEUE_HEAD(q);
    std::string log;
    swaiter a{&q, 'A', &log}, b{&q, 'B', &log}, c{&q, 'C', &log};
    make_task(swait_loop, &a);
    make_task(swait_loop, &b);
    make_task(swait_loop, &c);
    schedule_preempt_disabled();
    ASSERT_EQ(list_count_nodes(&q.task_list), 3u);
    for (int i = 0; i < 3; i++) {
        // From A, B, C the first call wakes A, which logs and queues again, giving B, C, A; three
        // rounds log ABC and restore the order.
        swake_up_one(&q);
        schedule_preempt_disabled(); // the woken one queues again at the back
    }
    EXPECT_EQ(log, "ABC");
    // Set before the wake-up, or the woken threads would find go still false and sleep again.
    a.go = b.go = c.go = true;
    swake_up_all(&q);
    schedule_preempt_disabled();
    EXPECT_FALSE(swait_active(&q));
    swake_up_one(&q); // an empty queue: nothing happens
}

namespace {

swait_queue_head *irq_q;
std::vector<task_struct *> *irq_sleepers;
std::vector<int> irq_seen; // how many sleepers were awake when each interrupt came
// Linked in by the handler on behalf of a task that never queues itself, so the test decides
// exactly when it joins the queue.
swait_queue late;

void count_woken(pt_regs *)
{
    // The level is lowered first, because an external interrupt still asserted would be taken
    // again after the return and add a second entry to irq_seen.
    hosted_set_external_level(false);
    int woken = 0;
    for (task_struct *t : *irq_sleepers)
        woken += t->state == TASK_RUNNING;
    irq_seen.push_back(woken);
    // A waiter that queues after swake_up_all began.
    unsigned long flags;
    // Taking this lock can succeed only because swake_up_all has released it between two wake-ups;
    // on one processor the handler would otherwise spin forever.
    raw_spin_lock_irqsave(&irq_q->lock, flags);
    list_add_tail(&late.task_list, &irq_q->task_list);
    raw_spin_unlock_irqrestore(&irq_q->lock, flags);
}

// Sleeps on no queue of its own, so its state shows whether the late entry was woken.
int sleep_forever(void *)
{
    WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
    schedule();
    park_for_good();
}

} // namespace

TEST_F(sched_env, swake_up_all_wakes_one_task_per_lock_hold_and_none_queued_after_it_began)
{
    DECLARE_SWAIT_QUEUE_HEAD(q);
    std::string log;
    swaiter a{&q, 'A', &log}, b{&q, 'B', &log}, c{&q, 'C', &log};
    std::vector<task_struct *> sleepers = {make_task(swait_loop, &a), make_task(swait_loop, &b),
                                           make_task(swait_loop, &c)};
    task_struct *d = make_task(sleep_forever, nullptr);
    schedule_preempt_disabled();
    // The entry needs its task, so it is set up after the thread exists and before the interrupt
    // can link it.
    init_swait_queue(&late, d);
    irq_q = &q;
    irq_sleepers = &sleepers;
    irq_seen.clear();
    a.go = b.go = c.go = true;

    // An external interrupt is pending from the start: it lands at the first release of the
    // lock, after one wake-up.
    test_irq::set_external(count_woken);
    hosted_set_external_level(true);
    swake_up_all(&q);
    test_irq::set_external(nullptr);

    EXPECT_EQ(irq_seen, (std::vector<int>{1})) << "taken between the first two wake-ups";
    for (task_struct *t : sleepers)
        EXPECT_EQ(t->state, TASK_RUNNING);
    // The three woken threads have not run yet and cannot have queued again, so the late entry
    // stands first.
    EXPECT_EQ(q.task_list.next, &late.task_list) << "the late waiter is still queued";
    EXPECT_EQ(d->state, TASK_INTERRUPTIBLE) << "and not woken";
    // This also unlinks the late entry, which outlives the test and must not stay linked to a
    // queue head on its stack.
    swake_up_one(&q);
    EXPECT_EQ(d->state, TASK_RUNNING);
    EXPECT_TRUE(list_empty(&late.task_list));
    schedule_preempt_disabled();
    EXPECT_EQ(log, "ABC");
}
