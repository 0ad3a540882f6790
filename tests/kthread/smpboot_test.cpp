// Per-CPU hotplug threads on the booted kernel: their loop's status changes, registration,
// parking through the per-CPU operations and unregistration.
#include "kthread_env.h"

#include <vorel/err.h>
#include <vorel/smpboot.h>

using namespace vorel;
using namespace kthread_test;

namespace {

// What the descriptor's hooks saw, in order.
struct hp_log {
    std::vector<std::string> events;
    // Serves as the answer of hp_should_run and as the work left: hp_work takes one off each time,
    // so the thread sleeps again at 0.
    int work_pending = 0;
    bool parked_at_create = false;
};
hp_log hp;
// The descriptor's store points here, so registration fills this slot and unregistration empties
// it.
task_struct *hp_task = nullptr;

int hp_should_run(unsigned int cpu)
{
    hp.events.push_back("should_run");
    return hp.work_pending;
}
void hp_work(unsigned int cpu)
{
    hp.work_pending--;
    hp.events.push_back("work");
}
void hp_create(unsigned int cpu)
{
    // True only if the thread is already in its slot, is parked and is off the processor when the
    // create hook runs. The hook can then rely on a thread that does not move.
    hp.parked_at_create = hp_task && hp_task->state == TASK_PARKED && wait_task_inactive(hp_task, TASK_PARKED);
    hp.events.push_back("create");
}
void hp_setup(unsigned int cpu) { hp.events.push_back("setup"); }
void hp_cleanup(unsigned int cpu, bool online) { hp.events.push_back(online ? "cleanup online" : "cleanup offline"); }
void hp_park(unsigned int cpu) { hp.events.push_back("park"); }
void hp_unpark(unsigned int cpu) { hp.events.push_back("unpark"); }

// The descriptor is returned by value, but registration takes its address. The caller's copy has
// to stay in place until it is unregistered.
smpboot_thread make_desc(bool with_setup, bool self_parking)
{
    smpboot_thread d{};
    d.store = &hp_task;
    d.should_run = hp_should_run;
    d.work_fn = hp_work;
    d.create = hp_create;
    d.setup = with_setup ? hp_setup : nullptr;
    d.cleanup = hp_cleanup;
    d.park = hp_park;
    d.unpark = hp_unpark;
    d.self_parking = self_parking;
    d.name_pattern = "hptest/%u";
    return d;
}

using events = std::vector<std::string>;

struct smpboot_env : kthread_env {
    void SetUp() override
    {
        kthread_env::SetUp();
        // The log and the slot are globals, so what an earlier test left there is dropped before
        // each test.
        hp = hp_log{};
        hp_task = nullptr;
    }
};

} // namespace

TEST_F(smpboot_env, a_registered_thread_sets_up_works_parks_and_cleans_up_in_order)
{
    run_as_process1([] {
        long before = settled_kmalloc();
        smpboot_thread d = make_desc(true, false);
        ASSERT_EQ(smpboot_register_percpu_thread(&d), 0);
        ASSERT_NE(hp_task, nullptr);
        EXPECT_STREQ(hp_task->comm, "hptest/0");
        EXPECT_TRUE(kthread_is_per_cpu(hp_task));
        EXPECT_TRUE(hp.parked_at_create);
        let_others_run();
        // Setup runs in the thread's own first turn, after create. should_run then answers 0 and
        // the thread sleeps without working.
        EXPECT_EQ(hp.events, (events{"create", "setup", "should_run"}));
        hp.events.clear();

        hp.work_pending = 2;
        wake_up_process(hp_task);
        let_others_run();
        // With work_pending at 2, should_run gives 2, work leaves 1, should_run gives 1, work
        // leaves 0, and the last should_run gives 0 and ends the round.
        EXPECT_EQ(hp.events, (events{"should_run", "work", "should_run", "work", "should_run"}));
        hp.events.clear();

        EXPECT_EQ(smpboot_park_threads(0), 0);
        EXPECT_EQ(hp_task->state, TASK_PARKED);
        EXPECT_EQ(smpboot_unpark_threads(0), 0);
        let_others_run();
        // Unparking calls unpark and not setup again: setup belongs to the first start only.
        EXPECT_EQ(hp.events, (events{"park", "unpark", "should_run"}));
        hp.events.clear();

        smpboot_unregister_percpu_thread(&d);
        EXPECT_EQ(hp_task, nullptr);
        // The thread is stopped while active, so cleanup follows without a park hook before it.
        EXPECT_EQ(hp.events, (events{"cleanup online"}));
        EXPECT_EQ(smpboot_park_threads(0), 0) << "no descriptor left to park";
        EXPECT_EQ(settled_kmalloc(), before) << "thread state, record and name freed";
    });
    EXPECT_EQ(warn_capture::traps, 0);
}

namespace {

struct desc_case {
    const char *what;
    bool with_setup, self_parking;
    events after_register; // once the thread had its turns
    events after_unregister;
};

const desc_case desc_cases[] = {
    // Without setup the status still becomes active before the first should_run: a park then
    // calls the park hook.
    {"no setup", false, false, {"create", "should_run"}, {"park", "cleanup online"}},
    // A self-parking thread stays parked; stopped before its setup ran, it calls no cleanup.
    {"self-parking", true, true, {"create"}, {}},
};

} // namespace

TEST_F(smpboot_env, descriptors_without_setup_or_self_parking)
{
    for (const desc_case &c : desc_cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty log, since SetUp runs once for the whole loop.
        hp = hp_log{};
        run_as_process1([&] {
            smpboot_thread d = make_desc(c.with_setup, c.self_parking);
            ASSERT_EQ(smpboot_register_percpu_thread(&d), 0);
            let_others_run();
            EXPECT_EQ(hp.events, c.after_register);
            if (c.self_parking)
                EXPECT_EQ(hp_task->state, TASK_PARKED);
            hp.events.clear();
            // For the case without setup this gives the "park" event. The self-parking thread is
            // parked already and logs nothing.
            smpboot_park_threads(0);
            smpboot_unregister_percpu_thread(&d);
            EXPECT_EQ(hp.events, c.after_unregister);
        });
    }
}

TEST_F(smpboot_env, a_failing_creation_returns_its_error_and_leaves_nothing)
{
    run_as_process1([] {
        long before = settled_kmalloc();
        // One descriptor serves both attempts, so a failed registration must leave it fit to be
        // registered again.
        smpboot_thread d = make_desc(true, false);
        for (int nth : {1, 2}) { // the thread's state, then the kernel thread's request
            hosted_alloc_faults.fail_kmalloc_after = nth;
            // With 1 nothing has been allocated yet. With 2 the thread's state exists already and
            // has to be freed on the way out.
            EXPECT_EQ(smpboot_register_percpu_thread(&d), -ENOMEM) << nth;
            EXPECT_EQ(hp_task, nullptr);
        }
        hosted_alloc_faults.fail_kmalloc_after = 0;
        // Creating the threads of CPU 0 goes through the registered descriptors. Success with the
        // slot still null shows that the failed one did not stay among them.
        EXPECT_EQ(smpboot_create_threads(0), 0) << "not registered";
        EXPECT_EQ(hp_task, nullptr);
        EXPECT_EQ(settled_kmalloc(), before);
    });
    // Not even create ran, since no attempt got as far as a thread.
    EXPECT_TRUE(hp.events.empty());
}

TEST_F(smpboot_env, the_idle_task_of_cpu_0_is_the_boot_task)
{
    // The body is not run as process 1 here, so current is still the task that booted the kernel.
    EXPECT_EQ(idle_thread_get(0), current);
    EXPECT_EQ(idle_thread_get(0), idle_task(0));
    // CPU 1 has no idle task, and the call says so with an error pointer, not null.
    EXPECT_EQ(PTR_ERR(idle_thread_get(1)), -ENOMEM);
}
