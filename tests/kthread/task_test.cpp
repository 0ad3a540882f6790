// The task side of kernel threads on the booted kernel: pids, the exit with its task work,
// and the scheduler calls they make (affinity, policy reset).
#include "kthread_env.h"

#include <asm/test_points.h>

#include <vorel/err.h>
#include <vorel/task_work.h>

using namespace vorel;
using namespace kthread_test;

namespace {

// Callbacks append a letter here when they run, and cases compare the sequence with how the work
// was queued, cancelled or announced. Case bodies go through run_as_process1, create threads on
// sleeper_fn, and yield with let_others_run so that a woken sleeper can reach its sleep or react
// before its state is checked. The vector outlives a case, so a body that reads it clears it
// first.
std::vector<std::string> ran;

void work_a(callback_head *) { ran.push_back("a"); }
void work_b(callback_head *) { ran.push_back("b"); }

// Sleeps until it is stopped. A return from schedule() adds one to the caller's counter and runs
// the queued work, so the counter tells whether a notification ended the sleep. The wake-up by
// kthread_stop counts too, which is why the cases read the counter before stopping the thread.
int sleeper_fn(void *arg)
{
    auto *woken = static_cast<int *>(arg);
    while (!kthread_should_stop()) {
        // The state is set before the stop flag is read again. A stop arriving after that read
        // makes the task runnable, so schedule() returns; with the order reversed that wake-up
        // would be lost and the thread could sleep on.
        WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        WRITE_ONCE(current->state, TASK_RUNNING);
        ++*woken;
        // The work runs before the signal flag is cleared, so that a callback such as work_flags
        // can still see the flag that announced it.
        task_work_run();
        clear_thread_flag(tif_notify_signal);
    }
    return 0;
}

} // namespace

TEST_F(kthread_env, queued_work_runs_newest_first_and_a_cancelled_one_not_at_all)
{
    run_as_process1([] {
        ran.clear();
        callback_head a, b, c;
        init_task_work(&a, work_a);
        init_task_work(&b, work_b);
        init_task_work(&c, work_a);
        EXPECT_EQ(task_work_add(current, &a, TWA_NONE), 0);
        EXPECT_EQ(task_work_add(current, &b, TWA_NONE), 0);
        EXPECT_EQ(task_work_add(current, &c, TWA_RESUME), 0);
        EXPECT_TRUE(test_thread_flag(tif_notify_resume));
        clear_thread_flag(tif_notify_resume);
        // The list is c, b, a from its head. Searching for work_a therefore meets c first,
        // although a has the same function.
        EXPECT_EQ(task_work_cancel_func(current, work_a), &c) << "the most recent match";
        // Cancelling by address finds a behind b. The second attempt fails because a has left the
        // list, and b alone remains for task_work_run.
        EXPECT_TRUE(task_work_cancel(current, &a));
        EXPECT_FALSE(task_work_cancel(current, &a));
        EXPECT_TRUE(task_work_pending(current));
        task_work_run();
        EXPECT_EQ(ran, (std::vector<std::string>{"b"}));
        EXPECT_FALSE(task_work_pending(current));
        EXPECT_EQ(task_work_cancel_func(current, work_a), nullptr);
    });
}

TEST_F(kthread_env, signal_notified_work_wakes_an_interruptible_sleeper)
{
    run_as_process1([] {
        ran.clear();
        int woken = 0;
        task_struct *t = kthread_create(sleeper_fn, &woken, "sleeper");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        // The sleeper needs a turn to reach its interruptible sleep; before that, the notification
        // would have no sleep to end.
        let_others_run();
        ASSERT_EQ(t->state, TASK_INTERRUPTIBLE);
        callback_head a;
        init_task_work(&a, work_a);
        EXPECT_EQ(task_work_add(t, &a, TWA_SIGNAL), 0);
        // One pass of the sleeper's loop happens here: schedule() returns, the counter goes from 0
        // to 1, the work runs, and the thread sleeps again.
        let_others_run();
        EXPECT_EQ(woken, 1);
        EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
        callback_head b;
        init_task_work(&b, work_b);
        // The sleeper is not the current task, so the add is refused and b never enters its list.
        EXPECT_EQ(task_work_add(t, &b, TWA_NMI_CURRENT), -EINVAL) << "only for the current task";
        EXPECT_EQ(kthread_stop(t), 0);
    });
    EXPECT_EQ(warn_capture::traps, 1);
}

namespace {

// The notification flags the work found when it ran.
unsigned long flags_seen;
// The flags are sampled inside the callback because sleeper_fn clears tif_notify_signal right
// after task_work_run; a later look from the test would find the bit gone.
void work_flags(callback_head *) { flags_seen = READ_ONCE(current->thread_info.flags); }

} // namespace

TEST_F(kthread_env, each_notification_mode_sets_its_flag_and_wakes_as_it_says)
{
    run_as_process1([] {
        struct {
            int mode;
            bool resume, woken;
            int traps;
        } cases[] = {
            {TWA_NONE, false, false, 0},
            {TWA_RESUME, true, false, 0},          // bit 13 only: noticed on the way to user space
            {TWA_SIGNAL, false, true, 0},          // bit 3, and the interruptible sleep ends
            {TWA_SIGNAL_NO_KICK, false, true, 0},  // the same without the kick
            {7, false, false, 1},                  // not a mode: a warning, the work is queued
        };
        for (auto &c : cases) {
            int woken = 0;
            task_struct *t = kthread_create(sleeper_fn, &woken, "notified");
            ASSERT_FALSE(IS_ERR(t));
            wake_up_process(t);
            let_others_run();
            ASSERT_EQ(t->state, TASK_INTERRUPTIBLE);
            woken = 0;
            flags_seen = 0;
            callback_head a;
            init_task_work(&a, work_flags);
            // The trap counter runs on across iterations, so each mode is measured against its own
            // starting value. Mode 7 raises it by one, the named modes by none.
            int traps = warn_capture::traps;
            EXPECT_EQ(task_work_add(t, &a, task_work_notify_mode(c.mode)), 0) << c.mode;
            EXPECT_EQ(warn_capture::traps, traps + c.traps) << c.mode;
            let_others_run();
            EXPECT_EQ(woken, c.woken ? 1 : 0) << c.mode;
            if (c.woken) {
                EXPECT_NE(flags_seen & tif_mask(tif_notify_signal), 0u) << c.mode << ": bit 3 when the work ran";
                EXPECT_FALSE(task_work_cancel(t, &a)) << c.mode << ": it ran";
            } else {
                EXPECT_EQ(READ_ONCE(t->state), TASK_INTERRUPTIBLE) << c.mode;
                EXPECT_EQ(test_tsk_thread_flag(t, tif_notify_resume), c.resume) << c.mode;
                EXPECT_FALSE(test_tsk_thread_flag(t, tif_notify_signal)) << c.mode;
                // The item is taken back before kthread_stop. That call wakes the sleeper, whose
                // loop would otherwise run the item.
                EXPECT_TRUE(task_work_cancel(t, &a)) << c.mode << ": still queued";
            }
            clear_tsk_thread_flag(t, tif_notify_resume);
            EXPECT_EQ(kthread_stop(t), 0);
        }
    });
}

namespace {

// The hook takes no arguments, so the task and the item to add reach it through these two
// variables. They point at the current iteration's data and are set anew before the hook is armed.
task_struct *hook_task;
callback_head *hook_work;
void add_from_interrupt()
{
    hosted_task_work_cancel_hook = nullptr; // once
    EXPECT_EQ(task_work_add(hook_task, hook_work, TWA_NONE), 0);
}

} // namespace

// Adding third, second, first gives the list first(a), second(b), third(a), and the interrupt puts
// its item in front. With work_b added, the first match is still first, leaving b, b, a. With
// work_a added, the new item is itself the first match, leaving a, b, a.
TEST_F(kthread_env, cancel_by_function_removes_the_first_match_only_also_while_work_is_added)
{
    run_as_process1([] {
        ran.clear();
        struct {
            const char *what;
            task_work_func_t added; // queued by an interrupt during the cancel's walk
            std::vector<std::string> left;
        } cases[] = {
            {"another function added", work_b, {"b", "b", "a"}},
            {"the same function added", work_a, {"a", "b", "a"}},
        };
        for (auto &c : cases) {
            ran.clear();
            callback_head first, second, third, added;
            init_task_work(&first, work_a);
            init_task_work(&second, work_b);
            init_task_work(&third, work_a);
            init_task_work(&added, c.added);
            EXPECT_EQ(task_work_add(current, &third, TWA_NONE), 0);
            EXPECT_EQ(task_work_add(current, &second, TWA_NONE), 0);
            EXPECT_EQ(task_work_add(current, &first, TWA_NONE), 0);
            hook_task = current;
            hook_work = &added;
            hosted_task_work_cancel_hook = add_from_interrupt;
            callback_head *got = task_work_cancel_func(current, work_a);
            EXPECT_EQ(hosted_task_work_cancel_hook, nullptr) << c.what << ": the interrupt came";
            EXPECT_EQ(got, c.added == work_a ? &added : &first) << c.what;
            task_work_run();
            EXPECT_EQ(ran, c.left) << c.what;
        }
        // Disarmed in case a cancel never called it, since hook_work points at an item that no
        // longer exists after the loop.
        hosted_task_work_cancel_hook = nullptr;
    });
}

TEST_F(kthread_env, an_exiting_thread_runs_its_work_and_then_takes_no_more)
{
    run_as_process1([] {
        ran.clear();
        int woken = 0;
        task_struct *t = kthread_create(sleeper_fn, &woken, "exiting");
        ASSERT_FALSE(IS_ERR(t));
        // The extra reference keeps the task structure valid after the thread has exited, for the
        // second task_work_add below.
        get_task_struct(t);
        callback_head a, b;
        init_task_work(&a, work_a);
        init_task_work(&b, work_b);
        EXPECT_EQ(task_work_add(t, &a, TWA_NONE), 0);
        // The thread was never woken before the stop, so sleeper_fn does not run and the result is
        // -EINTR instead of its 0. Item a is therefore run by the exit path and not by the
        // sleeper's loop.
        EXPECT_EQ(kthread_stop(t), -EINTR);
        let_others_run();
        EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
        EXPECT_EQ(task_work_add(t, &b, TWA_NONE), -ESRCH);
        put_task_struct(t);
    });
}

TEST_F(kthread_env, pids_are_handed_out_cyclically_and_not_reused_at_once)
{
    run_as_process1([] {
        int woken = 0;
        task_struct *a = kthread_create(sleeper_fn, &woken, "a");
        int pid_a = a->pid;
        EXPECT_EQ(pid_a, 3) << "after process 1 and kthreadd";
        kthread_stop(a);
        let_others_run();
        // Waits for the RCU callbacks already queued, so release of the first pid is not merely
        // outstanding when the next one is allocated. Getting 4 after 3 then shows the cyclic
        // order.
        rcu_barrier();
        task_struct *b = kthread_create(sleeper_fn, &woken, "b");
        EXPECT_EQ(b->pid, pid_a + 1);
        {
            rcu_read_guard g;
            EXPECT_EQ(find_task_by_vpid(pid_a), nullptr);
            EXPECT_EQ(find_task_by_vpid(b->pid), b);
        }
        // The stack grows down, so the marker sits in its lowest word, where an overflow would
        // overwrite it.
        EXPECT_EQ(*static_cast<u32 *>(b->stack), STACK_END_MAGIC);
        EXPECT_EQ(reinterpret_cast<unsigned long>(b->stack) % THREAD_ALIGN, 0u);
        kthread_stop(b);
    });
}

TEST_F(kthread_env, an_affinity_must_hold_an_online_cpu)
{
    run_as_process1([] {
        int woken = 0;
        task_struct *t = kthread_create(sleeper_fn, &woken, "affine");
        struct mask_case {
            unsigned long bits;
            // Bit 0 stands for CPU 0. Mask 1 names it, 0 is empty, 2 names CPU 1 alone and is
            // refused, and 3 passes because one online CPU in it is enough.
            int result;
        } cases[] = {{1, 0}, {0, -EINVAL}, {2, -EINVAL}, {3, 0}};
        for (const mask_case &c : cases) {
            cpumask m = {c.bits};
            unsigned long before = t->cpus_mask.bits;
            EXPECT_EQ(set_cpus_allowed_ptr(t, &m), c.result) << c.bits;
            // A refused mask leaves the former one in place. An accepted mask is stored whole: 3
            // stays 3, with the bit of the CPU that is not online.
            EXPECT_EQ(t->cpus_mask.bits, c.result ? before : c.bits);
        }
        kthread_stop(t);
    });
}

TEST_F(kthread_env, the_kernel_policy_change_takes_each_policy_at_its_own_priorities)
{
    run_as_process1([] {
        int woken = 0;
        task_struct *t = kthread_create(sleeper_fn, &woken, "policy");
        vorel::sched_param zero = {0}, one = {1};
        EXPECT_EQ(sched_setscheduler_nocheck(t, int(SCHED_BATCH), &zero), 0);
        EXPECT_EQ(t->policy, SCHED_BATCH);
        // FIFO needs a priority above 0 and the normal policies take 0 alone, so both calls fail
        // and the task stays SCHED_BATCH.
        EXPECT_EQ(sched_setscheduler_nocheck(t, int(SCHED_FIFO), &zero), -EINVAL);
        EXPECT_EQ(sched_setscheduler_nocheck(t, int(SCHED_NORMAL), &one), -EINVAL);
        EXPECT_EQ(t->policy, SCHED_BATCH);
        EXPECT_EQ(sched_setscheduler_nocheck(t, int(SCHED_FIFO), &one), 0);
        EXPECT_EQ(t->policy, SCHED_FIFO);
        // Real-time priorities are turned round for the scheduler, where a lower number is more
        // urgent: 99 - 1 = 98.
        EXPECT_EQ(t->prio, 98);
        EXPECT_EQ(sched_setscheduler_nocheck(t, int(SCHED_NORMAL), &zero), 0);
        EXPECT_EQ(t->policy, SCHED_NORMAL);
        EXPECT_EQ(t->prio, t->static_prio);
        kthread_stop(t);
    });
}
