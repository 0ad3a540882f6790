// Counting semaphores: the trylock's sense and its test at 0, units handed to sleepers in
// arrival order without counting them, signals ending the waits their kinds allow, the
// time-limited form, and an up from an interrupt handler.
#include <hosted/irq.h>
#include <tests/shared/irq_source.h>
#include <vorel/errno.h>
#include <vorel/semaphore.h>

#include "lock_env.h"

using namespace vorel;
using namespace lock_test;

namespace {

std::vector<task_struct *> queued(const semaphore &s) { return queued_tasks(s.first_waiter); }

} // namespace

// Rows give the count before, the result and the count after. The trylock reports 0 for a unit
// taken and 1 for a refusal, so {1, 0, 0} takes the last unit while {0, 1, 0} gets nothing.
TEST(semaphore, down_trylock_takes_a_unit_when_one_is_left_and_reports_failure_as_1)
{
    struct {
        int before, ret, after;
    } cases[] = {
        {2, 0, 1},
        {1, 0, 0},
        {0, 1, 0}, // count - 1 is -1: refused, and the count stays 0
    };
    for (auto &c : cases) {
        DEFINE_SEMAPHORE(s, c.before);
        EXPECT_EQ(down_trylock(&s), c.ret) << c.before;
        EXPECT_EQ(s.count, c.after) << c.before;
    }
    // Declared without an initializer, so whatever the checks below read has to come from
    // sema_init.
    semaphore s;
    sema_init(&s, 3);
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.first_waiter, nullptr);
    EXPECT_EQ(sem_last_holder(&s), nullptr);
}

// Checks are made before and after settle() on purpose: in between, the first sleeper has been
// given the unit but has not run yet.
TEST_F(lock_env, up_hands_its_unit_to_the_first_sleeper_without_counting_it)
{
    DEFINE_SEMAPHORE(s, 1);
    worker &a = spawn(), &b = spawn();
    down(&s);
    EXPECT_EQ(s.count, 0);
    run(a, [&] { down(&s); });
    // The second sleeper uses the interruptible form, so that the two queued tasks show different
    // sleep states.
    run(b, [&] { b.ret = down_interruptible(&s); });
    EXPECT_EQ(queued(s), (std::vector<task_struct *>{a.task, b.task}));
    EXPECT_EQ(a.task->state, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(b.task->state, TASK_INTERRUPTIBLE);

    // With a sleeper queued, up takes it off the queue and leaves the count at 0. Had the count
    // gone to 1, the trylock below could take the same unit a second time.
    up(&s);
    EXPECT_EQ(s.count, 0) << "the unit went to the sleeper";
    EXPECT_EQ(queued(s), std::vector<task_struct *>{b.task});
    EXPECT_EQ(down_trylock(&s), 1) << "nobody takes it past the sleeper it was given to";
    settle();
    EXPECT_FALSE(a.busy);
    EXPECT_TRUE(b.busy);
    // The worker passes the unit straight on to the second sleeper, so the count is still 0
    // afterwards. It reaches 1 only at the last up, which finds the queue empty.
    run(a, [&] { up(&s); });
    EXPECT_FALSE(b.busy);
    EXPECT_EQ(b.ret, 0);
    EXPECT_EQ(s.count, 0);
    run(b, [&] { up(&s); });
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(s.first_waiter, nullptr);
}

TEST_F(lock_env, signals_end_the_semaphore_waits_their_kinds_allow)
{
    struct {
        const char *what;
        // The down row wraps its call in a lambda that returns 0, because down gives no result and
        // the table needs one signature.
        int (*op)(semaphore *);
        int sig;
        bool ends;
    } cases[] = {
        {"down, SIGKILL", [](semaphore *s) { down(s); return 0; }, sig_kill, false},
        {"down_interruptible, a signal", down_interruptible, sig_usr1, true},
        {"down_killable, a signal", down_killable, sig_usr1, false},
        {"down_killable, SIGKILL", down_killable, sig_kill, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        DEFINE_SEMAPHORE(s, 0);
        // A plain down queues second in each case. It shows that an interrupted waiter unlinks
        // itself alone, and that a signal which ends nothing leaves the order as it was.
        worker &x = spawn(), &y = spawn();
        run(x, [&] { x.ret = c.op(&s); });
        run(y, [&] { down(&s); });
        send_signal(x.task, c.sig);
        settle();
        if (c.ends) {
            EXPECT_FALSE(x.busy);
            EXPECT_EQ(x.ret, -EINTR);
            EXPECT_EQ(queued(s), std::vector<task_struct *>{y.task}) << "the waiter is gone";
        } else {
            EXPECT_TRUE(x.busy);
            EXPECT_EQ(queued(s), (std::vector<task_struct *>{x.task, y.task}));
        }
        EXPECT_EQ(s.count, 0);
        up(&s);
        // Two sleepers need two units, but only one is left to serve when the signal ended the
        // first wait. Neither worker gives its unit back, so the count ends at 0.
        if (!c.ends)
            up(&s);
        settle();
        EXPECT_FALSE(x.busy);
        EXPECT_FALSE(y.busy);
        EXPECT_EQ(s.count, 0);
        EXPECT_EQ(s.first_waiter, nullptr);
    }
}

TEST_F(lock_env, down_timeout_gives_up_when_no_time_is_left_and_takes_a_unit_that_comes_in_time)
{
    DEFINE_SEMAPHORE(s, 0);
    worker &d = spawn(), &u = spawn();
    for (long timeout : {0L, -5L}) {
        run(d, [&] { d.ret = down_timeout(&s, timeout); });
        EXPECT_EQ(d.ret, -ETIME) << timeout;
        EXPECT_EQ(s.first_waiter, nullptr) << "the waiter left";
        EXPECT_EQ(s.count, 0);
    }
    // A unit that another task gives while the time runs.
    start(d, [&] { d.ret = down_timeout(&s, 1000); });
    // Both commands are started before settle() lets them finish, so the unit comes while the time
    // limit of the other worker is still running.
    start(u, [&] { up(&s); });
    settle();
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.first_waiter, nullptr);
    up(&s);
    run(d, [&] { d.ret = down_timeout(&s, 1000); });
    EXPECT_EQ(d.ret, 0) << "a free unit is taken at once";
}

namespace {
// The handler below is a lambda without captures, so it can reach the semaphore only through
// static storage.
semaphore irq_sem;
}

TEST_F(lock_env, an_interrupt_handler_may_give_the_sleeper_its_unit)
{
    sema_init(&irq_sem, 0);
    worker &d = spawn();
    run(d, [&] { down(&irq_sem); });
    EXPECT_TRUE(d.busy);
    test_irq::set_external([](pt_regs *) {
        // The level is dropped before the handler returns, and the interrupt is counted once:
        // before + 1.
        hosted_set_external_level(false);
        up(&irq_sem);
    });
    unsigned long before = hosted_irq_count.external;
    hosted_set_external_level(true);
    hosted_irq_point();
    EXPECT_EQ(hosted_irq_count.external, before + 1);
    // The waiter is already unlinked when the handler has returned, though its task gets to run
    // only at settle().
    EXPECT_EQ(irq_sem.first_waiter, nullptr);
    // Taken out here so that later tests do not run this handler.
    test_irq::set_external(nullptr);
    settle();
    EXPECT_FALSE(d.busy);
    EXPECT_EQ(irq_sem.count, 0);
}
