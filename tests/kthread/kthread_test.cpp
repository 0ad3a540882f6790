// Kernel threads on the booted kernel: creation through kthreadd, names, stop, park and
// unpark, binding and affinity, and the creation hand-over when the requester is killed.
#include "kthread_env.h"

#include <tests/shared/kthread_worker.h>

#include <vorel/err.h>

using namespace vorel;
using namespace kthread_test;

namespace {

// The workers of these tests (tests/shared/kthread_worker.h), exit code 42 unless set.
struct worker : test_worker {
    // 42 differs from the -EINTR that kthread_stop gives for a thread stopped before its first
    // wake, so a stop's result tells whether the worker's function ran to its end.
    worker() : test_worker{0, 0, 42, false, nullptr} {}
};
int (*const worker_fn)(void *) = test_worker_fn;

// The name goes through "%s", so a percent sign in it is not read as a format. The check here does
// not end the test: callers assert on the pointer themselves before using it. The worker lives on
// the caller's stack, so the thread has to be stopped before the caller's body returns.
task_struct *create_worker(worker *w, const char *name = "worker")
{
    task_struct *t = kthread_create(worker_fn, w, "%s", name);
    EXPECT_FALSE(IS_ERR(t)) << PTR_ERR(t);
    return t;
}

} // namespace

TEST_F(kthread_env, the_first_thread_is_pid_1_and_kthreadd_pid_2_found_by_number)
{
    process1 p = run_as_process1([] {
        EXPECT_EQ(current->pid, 1);
        rcu_read_guard g;
        EXPECT_EQ(find_task_by_vpid(1), current);
        EXPECT_EQ(find_task_by_vpid(2), kthreadd_task);
        EXPECT_EQ(find_task_by_vpid(3), nullptr);
    });
    EXPECT_EQ(p.pid, 1);
    // run_as_process1 fills kthreadd_pid only in the call that finds kthreadd_task null; a call
    // that finds kthreadd running leaves 0 here. So this holds only if no earlier test in the same
    // process has started kthreadd.
    EXPECT_EQ(p.kthreadd_pid, 2);
    EXPECT_STREQ(kthreadd_task->comm, "kthreadd");
    EXPECT_TRUE(kthreadd_task->flags & PF_NOFREEZE);
    EXPECT_TRUE(kthreadd_task->no_cgroup_migration);
    // Taken only now because run_as_process1 schedules and ends in rcu_barrier, neither of which
    // may happen inside a read-side section.
    rcu_read_guard g;
    EXPECT_EQ(find_task_by_vpid(1), process1_task) << "process 1 stays after its body: the global init never ends";
}

TEST_F(kthread_env, a_long_name_is_cut_in_the_command_name_and_whole_in_the_full_name)
{
    run_as_process1([] {
        worker w;
        task_struct *t = create_worker(&w, "abcdefghijklmnopqrst"); // 20 characters
        ASSERT_FALSE(IS_ERR(t));
        // The command name keeps 15 characters and a terminator: a to o stay, and p to t are found
        // only in the full name.
        EXPECT_STREQ(t->comm, "abcdefghijklmno");
        char buf[32];
        // A non-zero fill, so that the zeros checked in bytes 20 to 31 must have been written by
        // get_kthread_comm.
        memset(buf, 0x7f, sizeof(buf));
        get_kthread_comm(buf, sizeof(buf), t);
        EXPECT_STREQ(buf, "abcdefghijklmnopqrst");
        for (size_t i = 20; i < sizeof(buf); i++)
            EXPECT_EQ(buf[i], 0) << "byte " << i << " is padding";
        // Eight bytes leave room for seven characters and the terminator.
        char small[8];
        get_kthread_comm(small, sizeof(small), t);
        EXPECT_STREQ(small, "abcdefg");
        // Without a full name: the command name.
        get_kthread_comm(buf, sizeof(buf), kthreadd_task);
        EXPECT_STREQ(buf, "kthreadd");
        EXPECT_EQ(kthread_data(t), &w);
        EXPECT_EQ(kthread_probe_data(t), &w);
        EXPECT_EQ(kthread_func(t), worker_fn);
        kthread_stop(t);
    });
}

TEST_F(kthread_env, a_new_thread_sleeps_uninterruptibly_with_normal_policy_until_woken)
{
    run_as_process1([] {
        worker w;
        task_struct *t = create_worker(&w);
        ASSERT_FALSE(IS_ERR(t));
        EXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE);
        EXPECT_TRUE(t->flags & PF_KTHREAD);
        EXPECT_EQ(t->policy, SCHED_NORMAL);
        // A non-zero result means the thread is off the processor and still in the state asked
        // for; 0 would mean the state did not match.
        EXPECT_NE(wait_task_inactive(t, TASK_UNINTERRUPTIBLE), 0u);
        // The thread gets its chance to run before the check, so a false w.ran means that it was
        // not runnable, not merely that it had no turn yet.
        let_others_run();
        EXPECT_FALSE(w.ran);
        wake_up_process(t);
        let_others_run();
        EXPECT_TRUE(w.ran);
        EXPECT_EQ(w.turns, 1);
        EXPECT_EQ(kthread_stop(t), 42);
    });
}

TEST_F(kthread_env, a_thread_stopped_before_its_first_wake_never_runs_and_gives_eintr)
{
    run_as_process1([] {
        // Counted after settling, so that leftovers of earlier bodies are not freed between the
        // two counts and do not hide a leak.
        long before = settled_kmalloc();
        worker w;
        task_struct *t = create_worker(&w);
        ASSERT_FALSE(IS_ERR(t));
        // The stop wakes the thread for the first time. It finds the stop request before it would
        // call worker_fn, so the result is -EINTR and not the worker's 42.
        EXPECT_EQ(kthread_stop(t), -EINTR);
        EXPECT_FALSE(w.ran);
        EXPECT_EQ(settled_kmalloc(), before) << "record, name and request freed";
    });
}

TEST_F(kthread_env, stopping_a_parked_thread_unparks_it_and_returns_its_exit_code)
{
    run_as_process1([] {
        worker w;
        w.exit_code = 7;
        task_struct *t = create_worker(&w);
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        let_others_run();
        EXPECT_EQ(kthread_park(t), 0);
        EXPECT_EQ(t->state, TASK_PARKED);
        EXPECT_EQ(w.parks, 1);
        wake_up_process(t); // an ordinary wake-up does not end the parked state
        EXPECT_EQ(t->state, TASK_PARKED);
        // No kthread_unpark comes first: the stop has to end the parked state itself, or it would
        // wait forever for the exit. The 7 shows that the worker returned normally.
        EXPECT_EQ(kthread_stop(t), 7);
    });
}

TEST_F(kthread_env, parking_the_current_thread_only_asks_and_a_second_park_is_busy)
{
    struct self_parker {
        // Both results start at -1, so the 0 and -EBUSY expected below can only come from the
        // calls.
        int park_result = -1, second = -1;
        bool after_request = false, resumed = false;
    } sp;
    run_as_process1([&] {
        task_struct *t = kthread_create(
            [](void *arg) {
                auto *s = static_cast<self_parker *>(arg);
                // A thread that parks itself cannot wait for its own parking. The call only leaves
                // the request, and the thread sleeps when it reaches kthread_parkme.
                s->park_result = kthread_park(current);
                s->after_request = true; // returned at once, still running
                // The first request is still pending because nothing has unparked the thread,
                // hence -EBUSY and the one warning counted at the end.
                s->second = kthread_park(current);
                kthread_parkme();
                s->resumed = true;
                while (!kthread_should_stop()) {
                    // The state is set before the second look at the stop request. A stop that
                    // arrives after that look sets the state back to running, so schedule()
                    // returns; in the other order its wake-up could be lost and the thread would
                    // sleep on.
                    WRITE_ONCE(current->state, TASK_INTERRUPTIBLE);
                    if (!kthread_should_stop())
                        schedule();
                    WRITE_ONCE(current->state, TASK_RUNNING);
                }
                return 0;
            },
            &sp, "self-parker");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        let_others_run();
        EXPECT_EQ(sp.park_result, 0);
        EXPECT_TRUE(sp.after_request);
        EXPECT_EQ(sp.second, -EBUSY);
        EXPECT_FALSE(sp.resumed);
        EXPECT_EQ(t->state, TASK_PARKED);
        kthread_unpark(t);
        let_others_run();
        EXPECT_TRUE(sp.resumed);
        EXPECT_EQ(kthread_stop(t), 0);
    });
    EXPECT_EQ(warn_capture::traps, 1) << "the second park warned";
}

TEST_F(kthread_env, a_park_after_the_thread_parked_itself_waits_for_this_park)
{
    struct state {
        int spins = 0;
    } s;
    run_as_process1([&] {
        task_struct *t = kthread_create(
            [](void *arg) {
                auto *st = static_cast<state *>(arg);
                // This first park has no waiter. If its completion were left over, the later
                // kthread_park from process 1 would return at once, with the thread still running.
                kthread_park(current);
                kthread_parkme();
                // Unparked: some work before the next park point.
                while (!kthread_should_stop()) {
                    // Five yields between park points give a kthread_park that returns too early
                    // time to be noticed: the thread would still be in this loop and not in
                    // TASK_PARKED.
                    for (int i = 0; i < 5; i++, st->spins++)
                        yield();
                    kthread_parkme();
                }
                return 0;
            },
            &s, "late-parker");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        let_others_run();
        ASSERT_EQ(t->state, TASK_PARKED);
        kthread_unpark(t);
        // The unparked thread never sleeps here, since kthread_parkme returns at once without a
        // request. So this call ends at its limit of 1000 yields, not because the thread has
        // finished.
        let_others_run();
        EXPECT_EQ(kthread_park(t), 0);
        EXPECT_EQ(t->state, TASK_PARKED) << "returned only once the thread parked";
        EXPECT_GE(s.spins, 5);
        EXPECT_EQ(kthread_stop(t), 0);
    });
    EXPECT_EQ(warn_capture::traps, 0);
}

TEST_F(kthread_env, unparking_binds_a_per_cpu_thread_again)
{
    run_as_process1([] {
        worker w;
        task_struct *t = kthread_create_on_cpu(worker_fn, &w, 0, "percpu/%u");
        ASSERT_FALSE(IS_ERR(t));
        EXPECT_STREQ(t->comm, "percpu/0");
        EXPECT_TRUE(t->flags & PF_NO_SETAFFINITY);
        // Records the CPU in the thread's own record, which is where the unpark can find it again
        // after the mask has been cleared.
        kthread_set_per_cpu(t, 0);
        EXPECT_TRUE(kthread_is_per_cpu(t));
        // The thread has not been woken yet, so the park itself has to start it. The 42 at the end
        // shows that worker_fn was still called after the unpark.
        EXPECT_EQ(kthread_park(t), 0);
        // The binding is lost while it is parked.
        t->cpus_mask.bits = 0;
        t->nr_cpus_allowed = 0;
        kthread_unpark(t);
        // Bit 0 stands for CPU 0, so the mask is 1 again and one CPU is allowed.
        EXPECT_EQ(t->cpus_mask.bits, 1u);
        EXPECT_EQ(t->nr_cpus_allowed, 1u);
        EXPECT_EQ(kthread_stop(t), 42);
    });
    EXPECT_EQ(warn_capture::traps, 0);
}

TEST_F(kthread_env, parking_an_exiting_task_is_refused)
{
    run_as_process1([] {
        worker w;
        task_struct *t = create_worker(&w);
        ASSERT_FALSE(IS_ERR(t));
        // This reference keeps the task and its record readable after the thread has exited;
        // without it the checks below could read freed memory. put_task_struct gives it back.
        get_task_struct(t);
        kthread_record *k = to_kthread(t);
        // Set by hand because kthread_stop would also wait for the exit and drop its own
        // reference. The thread sees the bit before worker_fn is called, which is why the result
        // is -EINTR.
        set_bit(KTHREAD_SHOULD_STOP, &k->flags); // it returns at its first check
        wake_up_process(t);
        let_others_run();
        ASSERT_EQ(t->state, TASK_DEAD);
        EXPECT_TRUE(t->flags & PF_EXITING);
        EXPECT_EQ(kthread_park(t), -ENOSYS);
        EXPECT_EQ(k->result, -EINTR);
        put_task_struct(t);
    });
    EXPECT_EQ(warn_capture::traps, 1);
}

TEST_F(kthread_env, binding_after_the_start_warns_once_and_changes_nothing)
{
    run_as_process1([] {
        worker w;
        task_struct *t = create_worker(&w);
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        let_others_run();
        kthread_bind(t, 0);
        cpumask m = {1};
        kthread_bind_mask(t, &m);
        // A bind that succeeds sets this flag, so its absence shows that neither call took effect.
        EXPECT_FALSE(t->flags & PF_NO_SETAFFINITY);
        EXPECT_EQ(kthread_stop(t), 42);
    });
    EXPECT_EQ(warn_capture::traps, 2) << "one for each of the two calls, each once";
}

TEST_F(kthread_env, binding_before_the_start_fixes_the_affinity)
{
    run_as_process1([] {
        worker w;
        task_struct *t = create_worker(&w);
        ASSERT_FALSE(IS_ERR(t));
        // The thread still sleeps from its creation, the only time at which its mask may be bound
        // from outside.
        kthread_bind(t, 0);
        EXPECT_TRUE(t->flags & PF_NO_SETAFFINITY);
        EXPECT_EQ(t->cpus_mask.bits, 1u);
        wake_up_process(t);
        let_others_run();
        EXPECT_EQ(t->cpus_mask.bits, 1u) << "a bound thread keeps its mask at start";
        EXPECT_EQ(kthread_stop(t), 42);
    });
    EXPECT_EQ(warn_capture::traps, 0);
}

TEST_F(kthread_env, a_preferred_affinity_is_for_threads_that_have_not_started)
{
    run_as_process1([] {
        long before = settled_kmalloc();
        worker a, b;
        task_struct *ta = create_worker(&a), *tb = create_worker(&b);
        ASSERT_FALSE(IS_ERR(ta));
        ASSERT_FALSE(IS_ERR(tb));
        cpumask none = {0};
        // An empty mask is accepted, not refused: the call returns 0 and the thread gets mask 1,
        // CPU 0.
        EXPECT_EQ(kthread_affine_preferred(ta, &none), 0);
        EXPECT_EQ(ta->cpus_mask.bits, 1u) << "an empty preference falls back to the housekeeping CPUs";
        // A second preference replaces the first in place (with a warning).
        cpumask cpu0 = {1};
        EXPECT_EQ(kthread_affine_preferred(ta, &cpu0), 0);
        EXPECT_EQ(to_kthread(ta)->preferred_affinity->bits, 1u);
        wake_up_process(tb);
        let_others_run();
        EXPECT_EQ(kthread_affine_preferred(tb, &cpu0), -EINVAL) << "started";
        EXPECT_EQ(kthreads_online_cpu(0), 0);
        // ta was never woken and gives -EINTR, while tb had started and gives the worker's 42.
        EXPECT_EQ(kthread_stop(ta), -EINTR);
        EXPECT_EQ(kthread_stop(tb), 42);
        EXPECT_EQ(settled_kmalloc(), before) << "the preferred mask goes with its thread";
    });
    EXPECT_EQ(warn_capture::traps, 2);
}

TEST_F(kthread_env, updating_affinities_skips_fixed_and_per_cpu_threads)
{
    run_as_process1([] {
        worker a, b, c;
        task_struct *fixed = create_worker(&a), *percpu = create_worker(&b), *plain = create_worker(&c);
        cpumask cpu0 = {1};
        ASSERT_EQ(kthread_affine_preferred(fixed, &cpu0), 0);
        // The preference puts this thread among those an update visits, and the bind then fixes
        // its mask, so the update must pass over it.
        kthread_bind(fixed, 0);
        ASSERT_EQ(kthread_affine_preferred(percpu, &cpu0), 0);
        // The flag is raised only for kthread_set_per_cpu, which expects a thread with fixed
        // affinity. It is dropped afterwards so that the per-CPU mark alone is the reason for the
        // skip.
        percpu->flags |= PF_NO_SETAFFINITY;
        kthread_set_per_cpu(percpu, 0);
        percpu->flags &= ~PF_NO_SETAFFINITY;
        wake_up_process(plain); // on the list through its node affinity
        let_others_run();
        // 3 means CPUs 0 and 1. It differs from the housekeeping mask 1, so a rewritten mask
        // shows.
        cpumask wide = {3};
        ASSERT_EQ(set_cpus_allowed_ptr(plain, &wide), 0);
        EXPECT_EQ(plain->cpus_mask.bits, 3u);
        EXPECT_EQ(kthreads_online_cpu(0), -EINVAL);
        EXPECT_EQ(plain->cpus_mask.bits, 3u) << "no preference and no node: left alone unless forced";
        // -EINVAL reports the skipped threads, yet the pass goes on to the others: plain's mask
        // still changes from 3 to 1.
        EXPECT_EQ(kthreads_update_housekeeping(), -EINVAL);
        EXPECT_EQ(plain->cpus_mask.bits, 1u) << "forced: the housekeeping CPUs again";
        kthread_stop(fixed);
        kthread_stop(percpu);
        kthread_stop(plain);
    });
    // Two updates each skip two threads, four skips in all, but the warning comes once.
    EXPECT_EQ(warn_capture::traps, 1) << "the skip's warning is once-only";
}

TEST_F(kthread_env, a_failing_creation_gives_its_error_and_leaks_nothing)
{
    run_as_process1([] {
        long before = settled_kmalloc();
        // The task's kernel-thread record cannot be had.
        hosted_fork_fault_hook = [](const char *step) { return strcmp(step, "kthread") ? 0 : -ENOMEM; };
        worker w;
        task_struct *t = kthread_create(worker_fn, &w, "doomed");
        // The hook is global and would also fail the next creations, so it is cleared before the
        // result is checked.
        hosted_fork_fault_hook = nullptr;
        // The hook's -ENOMEM does not reach the caller: a failure inside the task creation is
        // reported as -EAGAIN.
        EXPECT_EQ(PTR_ERR(t), -EAGAIN);
        // The request itself.
        hosted_alloc_faults.fail_kmalloc_after = 1;
        t = kthread_create(worker_fn, &w, "doomed");
        EXPECT_EQ(PTR_ERR(t), -ENOMEM);
        // Its name.
        hosted_alloc_faults.fail_kmalloc_after = 2;
        t = kthread_create(worker_fn, &w, "doomed");
        // Here the request was already allocated and has to be freed again, or the last count
        // would be one block too high.
        EXPECT_EQ(PTR_ERR(t), -ENOMEM);
        hosted_alloc_faults.fail_kmalloc_after = 0;
        EXPECT_EQ(settled_kmalloc(), before);
    });
}

namespace {

// The creation race: the requester is killed at one step of the hand-over, and the side that
// reaches the completion pointer first frees the request.
struct race_case {
    const char *kill_at;  // the step at which the requester is killed
    bool requester_wins;  // the requester takes the pointer first
    bool fail_creation;   // kthreadd's task creation fails
    int result;           // what the requester gets (0: the task)
};

constexpr race_case race_cases[] = {
    {"start", true, false, -EINTR},         // the new thread finds the requester gone
    {"start_taken", false, false, 0},       // the thread has it: the requester waits for the task
    {"create_failed", true, true, -EINTR},  // kthreadd finds the requester gone
    {"create_taken", false, true, -EAGAIN}, // kthreadd has it: the requester gets the error
};

struct race_state {
    const race_case *c = nullptr;
    task_struct *requester = nullptr;
    // returned is set by the requester once kthread_create is back, and race_hook waits for it.
    // killed proves that the chosen step was really reached.
    bool armed = false, returned = false, killed = false;
};
// Global because the hook gets only the step's name, and it runs in kthreadd or the new thread,
// not in the requester.
race_state race;

void race_hook(const char *where)
{
    // Installed at the step just before the task is created, so it is in place exactly when
    // kthreadd's creation has to fail.
    if (race.c->fail_creation && !strcmp(where, "create"))
        hosted_fork_fault_hook = [](const char *step) { return strcmp(step, "kthread") ? 0 : -ENOMEM; };
    if (!race.armed || strcmp(where, race.c->kill_at))
        return;
    // Disarmed before the yields below, since other steps can call the hook meanwhile and must not
    // kill a second time.
    race.armed = false;
    race.killed = true;
    send_sigkill(race.requester);
    // Holds this side at its step until the requester has returned, so the requester takes the
    // pointer first. In "start", the new thread yields here, the requester leaves with -EINTR, and
    // only then does the thread go on and find it gone. Without the wait, as in "start_taken",
    // this side goes straight on with the pointer it already holds.
    if (race.c->requester_wins)
        while (!race.returned)
            yield();
}

} // namespace

TEST_F(kthread_env, a_killed_requester_and_the_other_side_free_the_request_exactly_once)
{
    for (const race_case &c : race_cases) {
        SCOPED_TRACE(c.kill_at);
        run_as_process1([&] {
            long before = settled_kmalloc();
            race = race_state{};
            race.c = &c;
            race.requester = current;
            race.armed = true;
            // Installed only after race is filled in, because the hook reads race.c at its first
            // step.
            hosted_kthread_create_hook = race_hook;
            worker w;
            task_struct *t = kthread_create(worker_fn, &w, "racer-%s", c.kill_at);
            // Must follow the return directly: until it is set, the other side keeps yielding in
            // race_hook.
            race.returned = true;
            hosted_kthread_create_hook = nullptr;
            hosted_fork_fault_hook = nullptr;
            // Process 1 outlives this body and runs the next case too. A signal left pending would
            // end its next killable wait early.
            clear_signals(current);
            EXPECT_TRUE(race.killed);
            if (c.result) {
                EXPECT_EQ(PTR_ERR(t), c.result);
            } else {
                ASSERT_FALSE(IS_ERR(t));
                // The creation succeeded in spite of the kill, but the thread was never woken, so
                // stopping it gives -EINTR.
                EXPECT_EQ(kthread_stop(t), -EINTR);
            }
            // Lets the side that lost the race finish its own cleaning up before the blocks are
            // counted.
            let_others_run();
            EXPECT_FALSE(w.ran);
            EXPECT_EQ(settled_kmalloc(), before) << "neither request nor name leaked";
        });
    }
}
