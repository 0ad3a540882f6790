// CPU affinity on kernel threads of the booted scheduler: the checks of an affinity request,
// requests that change nothing, migration control and the narrowed mask of a task switched out
// with migration disabled, the user mask at fork, the boot-time set-up of the domains, and the
// run queue going offline and online with its CPU.
#include "sched_env.h"

#include <asm/alloc_fault.h>
#include <sys/mman.h>
#include <vorel/slab.h>

using namespace vorel;
using namespace sched_test;

namespace {

// The function has no return statement, so it relies on park_for_good() never coming back; falling
// off the end of a function that returns int would be undefined.
int park(void *) { park_for_good(); }

// The capture is a fixture member, so it is in place before a test body starts. Tests read or
// reset its traps count to tell whether a call raised a kernel warning.
struct affinity_env : sched_env {
    warn_capture wc;
};

// Every row runs on the same two tasks, so each row undoes its own changes to flags and migration
// state before the next one starts. Rows that succeed ask for the mask the task has already, which
// is why one expected mask, CPU 0 alone, holds for the whole table.
TEST_F(affinity_env, the_checks_of_an_affinity_request)
{
    task_struct *p = make_task(park, nullptr, 0, false);
    // Masks are bit sets: 1 is CPU 0, 2 is CPU 1 and 3 is both.
    cpumask cpu0 = {1}, cpu1 = {2}, both = {3}, none = {};
    struct {
        const char *what;
        bool user_task, fixed, migration_disabled_current;
        const cpumask *mask;
        unsigned int flags;
        int ret;
    } cases[] = {
        {"user task, a CPU outside the possible ones", true, false, false, &both, 0, -EINVAL},
        {"check flag, fixed affinity", false, true, false, &cpu0, SCA_CHECK, -EINVAL},
        {"fixed affinity without the check flag", false, true, false, &cpu0, 0, 0},
        {"no valid CPU", false, false, false, &cpu1, 0, -EINVAL},
        {"empty mask", false, false, false, &none, 0, -EINVAL},
        {"current, migration disabled, leaving its CPU", false, false, true, &cpu1, 0, -EBUSY},
        {"the CPU it has", false, false, false, &cpu0, 0, 0},
    };
    for (auto &c : cases) {
        // migrate_disable() acts on the calling task, so the row that needs it has to test current
        // instead of the parked thread.
        task_struct *t = c.migration_disabled_current ? current : p;
        u32 saved_flags = t->flags;
        // The possible-CPU check applies to tasks without PF_KTHREAD. The same mask of both CPUs
        // is accepted for a kernel thread in the next test.
        if (c.user_task)
            t->flags &= ~unsigned(PF_KTHREAD);
        if (c.fixed)
            t->flags |= PF_NO_SETAFFINITY;
        else if (t != current)
            t->flags &= ~unsigned(PF_NO_SETAFFINITY);
        if (c.migration_disabled_current)
            migrate_disable();
        // Reset for each row, because the refusal with migration disabled is expected to warn
        // exactly once and all other rows not at all.
        wc.traps = 0;
        affinity_context ac = {c.mask, nullptr, c.flags};
        EXPECT_EQ(__set_cpus_allowed_ptr(t, &ac), c.ret) << c.what;
        EXPECT_EQ(wc.traps, c.ret == -EBUSY ? 1 : 0) << c.what;
        EXPECT_EQ(t->cpus_mask.bits, 1ul) << c.what;
        // The checks above are EXPECT, not ASSERT, so this balancing call is reached even when one
        // of them fails.
        if (c.migration_disabled_current)
            migrate_enable();
        t->flags = saved_flags;
    }
}

// The test steps from a request that changes nothing, through one narrowed to nothing, to a real
// change on the same queued task.
TEST_F(affinity_env, the_mask_a_task_has_changes_nothing_but_the_user_mask)
{
    task_struct *p = make_task(park, nullptr, 0, true);
    ASSERT_TRUE(task_on_rq_queued(p));
    rq *rq = this_rq();
    // Used as a probe: a real change of a queued task leaves the task recorded here, so a value
    // that is still null afterwards shows that the task was not taken off the queue.
    rq->change_ctx.p = nullptr;
    // The mask is on the heap because the task takes it over. After the call the task holds this
    // pointer and the context holds what the task had before, which was null.
    auto *um = static_cast<cpumask *>(kmalloc(sizeof(cpumask), GFP_KERNEL));
    um->bits = 1;
    affinity_context ac = {cpumask_of(0), um, SCA_USER};
    EXPECT_EQ(__set_cpus_allowed_ptr(p, &ac), 0);
    EXPECT_EQ(rq->change_ctx.p, nullptr); // never dequeued
    EXPECT_EQ(p->user_cpus_ptr, um);
    EXPECT_EQ(ac.user_mask, nullptr);
    // With the user mask, a kernel request is narrowed to it: the same mask again.
    cpumask both = {3};
    // Mask 3 cut down to user mask 1 gives 1, which the task already has.
    EXPECT_EQ(set_cpus_allowed_ptr(p, &both), 0);
    EXPECT_EQ(rq->change_ctx.p, nullptr);
    // Without it, a kernel thread may be given CPUs beyond the possible ones: a change.
    release_user_cpus_ptr(p);
    // With no user mask left, 3 is applied whole: two bits set, so nr_cpus_allowed becomes 2, and
    // the task is queued again after the change.
    EXPECT_EQ(set_cpus_allowed_ptr(p, &both), 0);
    EXPECT_EQ(rq->change_ctx.p, p);
    EXPECT_EQ(p->nr_cpus_allowed, 2u);
    EXPECT_EQ(p->cpus_mask.bits, 3ul);
    EXPECT_TRUE(task_on_rq_queued(p));
    EXPECT_EQ(task_can_attach(p), 0);
    p->flags |= PF_NO_SETAFFINITY;
    EXPECT_EQ(task_can_attach(p), -EINVAL);
    // Lets the queued thread run and park itself.
    schedule_preempt_disabled();
}

// Filled in by the thread and read by the test once the thread has parked. Results are carried
// back this way so that all the checks are made in the test's own task.
struct migrate_probe {
    bool narrowed_after_disable, narrowed_after_one_enable, restored;
    u16 count_after_one_enable;
    u32 pinned_inside;
};

int migrate_fn(void *arg)
{
    auto *m = static_cast<migrate_probe *>(arg);
    // Two calls, so that the first enable below leaves the count at 1 and only the second one ends
    // the section.
    migrate_disable();
    migrate_disable();
    schedule(); // switched out with migration disabled: cpus_ptr narrows to the CPU
    // The pointers are compared, not the masks: on a single CPU the narrowed mask and the task's
    // own mask may hold the same bits.
    m->narrowed_after_disable = current->cpus_ptr != &current->cpus_mask;
    // Counts pinned tasks, not nesting levels: two disables by one thread raise it by one.
    m->pinned_inside = this_rq()->nr_pinned;
    migrate_enable();
    m->count_after_one_enable = current->migration_disabled;
    m->narrowed_after_one_enable = current->cpus_ptr != &current->cpus_mask;
    migrate_enable();
    m->restored = current->cpus_ptr == &current->cpus_mask && !current->migration_disabled;
    park_for_good();
}

TEST_F(affinity_env, migrate_disable_nests_and_the_last_enable_restores_the_mask)
{
    migrate_probe m = {};
    // Taken as a baseline, so the checks hold whatever the queue's count was before the thread
    // started.
    u32 pinned = this_rq()->nr_pinned;
    make_task(migrate_fn, &m);
    schedule_preempt_disabled();
    EXPECT_TRUE(m.narrowed_after_disable);
    EXPECT_EQ(m.pinned_inside, pinned + 1);
    EXPECT_EQ(m.count_after_one_enable, 1u);
    EXPECT_TRUE(m.narrowed_after_one_enable);
    EXPECT_TRUE(m.restored);
    EXPECT_EQ(this_rq()->nr_pinned, pinned);
    EXPECT_EQ(wc.traps, 0);
}

TEST_F(affinity_env, the_user_mask_at_fork)
{
    task_struct *parent = make_task(park, nullptr, 0, false);
    task_struct *child = make_task(park, nullptr, 0, false);
    // Not a valid address, so it may only be overwritten, never followed or freed. The parent has
    // no mask here, and the child must still end up with null.
    child->user_cpus_ptr = reinterpret_cast<cpumask *>(0x1); // a stale value is cleared
    EXPECT_EQ(dup_user_cpus_ptr(child, parent, -1), 0);
    EXPECT_EQ(child->user_cpus_ptr, nullptr);
    parent->user_cpus_ptr = static_cast<cpumask *>(kmalloc(sizeof(cpumask), GFP_KERNEL));
    parent->user_cpus_ptr->bits = 1;
    // Armed only after the parent's mask is allocated, so the failure hits the copy. It is
    // switched off again before the retry, which must succeed.
    hosted_alloc_faults.fail_kmalloc_after = 1;
    EXPECT_EQ(dup_user_cpus_ptr(child, parent, -1), -ENOMEM);
    hosted_alloc_faults.fail_kmalloc_after = 0;
    EXPECT_EQ(child->user_cpus_ptr, nullptr);
    EXPECT_EQ(dup_user_cpus_ptr(child, parent, -1), 0);
    ASSERT_NE(child->user_cpus_ptr, nullptr);
    // Different pointers with equal bits mean a real copy, so each task releases its own mask.
    EXPECT_NE(child->user_cpus_ptr, parent->user_cpus_ptr);
    EXPECT_EQ(child->user_cpus_ptr->bits, 1ul);
    release_user_cpus_ptr(child);
    release_user_cpus_ptr(parent);
}

TEST_F(affinity_env, sched_init_smp_opens_the_init_task_and_starts_the_server)
{
    // Set beforehand so that the check below proves the call cleared it.
    current->flags |= PF_NO_SETAFFINITY;
    sched_init_smp();
    EXPECT_FALSE(current->flags & PF_NO_SETAFFINITY);
    EXPECT_EQ(current->cpus_mask.bits, cpu_possible_mask->bits);
    rq *rq = this_rq();
    EXPECT_EQ(rq->sd, nullptr); // one CPU: no domain to balance in
    EXPECT_TRUE(dl_server(&rq->fair_server));
    EXPECT_TRUE(sched_domains_smp_initialized());
}

// The classes' online and offline slots, in class order: each class's slots are replaced by
// recorders while the table's read-only pages are made writable for the test.
std::vector<std::string> slot_calls;
// The slots are plain function pointers with no room for extra data, so the class index is built
// into each function as a template argument.
template <int I> void rec_online(rq *) { slot_calls.push_back("online " + std::to_string(I)); }
template <int I> void rec_offline(rq *) { slot_calls.push_back("offline " + std::to_string(I)); }

// The recorders stand in for the real slots, so the list shows which classes were called, how
// often and in what order.
TEST_F(affinity_env, the_queue_goes_offline_and_online_through_every_class)
{
    rq *rq = this_rq();
    sched_class saved[5];
    // Indexing from the stop class relies on the five class objects lying next to each other in
    // memory, in class order.
    sched_class *classes = const_cast<sched_class *>(&stop_sched_class);
    // mprotect() needs a page-aligned start, so the address is rounded down to a 4096-byte
    // boundary and the span runs from there to the end of the fifth class. A table at 0x5a40 gives
    // page 0x5000 and a span of 0xa40 bytes plus five classes.
    uintptr_t page = uintptr_t(classes) & ~uintptr_t(4095);
    size_t span = uintptr_t(classes + 5) - page;
    ASSERT_EQ(mprotect(reinterpret_cast<void *>(page), span, PROT_READ | PROT_WRITE), 0);
    // The type is written with its namespace because the local variable rq hides the plain name.
    void (*on[5])(::vorel::rq *) = {rec_online<0>, rec_online<1>, rec_online<2>, rec_online<3>, rec_online<4>};
    void (*off[5])(::vorel::rq *) = {rec_offline<0>, rec_offline<1>, rec_offline<2>, rec_offline<3>, rec_offline<4>};
    for (int i = 0; i < 5; i++) {
        saved[i] = classes[i];
        classes[i].rq_online = on[i];
        classes[i].rq_offline = off[i];
    }
    ASSERT_TRUE(rq->online);
    {
        // The inner block ends the guard's life, so the lock is dropped before the results are
        // checked.
        rq_lock_irqsave_guard g(rq);
        set_rq_offline(rq);
        set_rq_offline(rq); // already offline: nothing
    }
    EXPECT_FALSE(rq->online);
    EXPECT_FALSE(cpumask_test_cpu(0, &rq->rd->online));
    {
        rq_lock_irqsave_guard g(rq);
        set_rq_online(rq);
        set_rq_online(rq);
    }
    // The slots must be put back while the pages are still writable; after the next mprotect() a
    // store here would fault.
    for (int i = 0; i < 5; i++)
        classes[i] = saved[i];
    mprotect(reinterpret_cast<void *>(page), span, PROT_READ);
    EXPECT_TRUE(rq->online);
    EXPECT_TRUE(cpumask_test_cpu(0, &rq->rd->online));
    // Ten entries for four calls: a repeated offline or online that reached the classes would add
    // five more.
    EXPECT_EQ(slot_calls, (std::vector<std::string>{"offline 0", "offline 1", "offline 2", "offline 3", "offline 4",
                                                   "online 0", "online 1", "online 2", "online 3", "online 4"}));
}

TEST_F(affinity_env, a_cpu_holding_deadline_bandwidth_cannot_be_deactivated)
{
    sched_init_smp();
    task_struct *p = make_task(park, nullptr, 0, false);
    sched_attr a = {};
    a.sched_policy = SCHED_DEADLINE;
    // 1,000,000 ns in every 10,000,000 ns reserves a tenth of the CPU, enough to make the
    // deactivation fail.
    a.sched_runtime = 1000000;
    a.sched_deadline = a.sched_period = 10000000;
    ASSERT_EQ(sched_setattr_nocheck(p, &a), 0);
    // The deactivation schedules, here from the test's task: the idle task at its standing count.
    test_log::expect_report("BUG: scheduling while atomic: swapper/0/0/0x00000002");
    // The refusal must leave nothing half done: the CPU is still active and its queue online, as
    // the next two checks confirm.
    EXPECT_EQ(sched_cpu_deactivate(0), -EBUSY);
    EXPECT_TRUE(cpu_active(0));
    EXPECT_TRUE(this_rq()->online);
    EXPECT_EQ(sched_cpu_starting(0), 0);
    EXPECT_EQ(this_rq()->calc_load_update, calc_load_update);
    EXPECT_EQ(sched_cpu_activate(0), 0);
    EXPECT_TRUE(this_rq()->online);
}

} // namespace
