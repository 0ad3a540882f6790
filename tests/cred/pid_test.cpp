// Pid records: requested ids and their refusals, nested namespaces and the visibility of
// numbers, the cyclic floor, the task links (change, detach, transfer, exchange) and the slots
// freed records come back in, the reaper's wake-up, lookups, the pid file system's numbers
// and dead mark, and the "pid_max" and "cad_pid" settings.
#include "cred_env.h"

#include <vorel/err.h>
#include <vorel/pidfs.h>
#include <vorel/reboot.h>
#include <vorel/sched_signal.h>
#include <vorel/slab.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>

using namespace vorel;
using namespace cred_test;

namespace {

// A pid namespace record as creation would leave it (one reference, accepting pids, no
// reaper), below parent or standing alone at level 0.
struct test_pidns {
    // The record is a member, so it lives on the test's stack. The test's own reference, the
    // initial count of 1, keeps the count from reaching zero when the pids drop theirs.
    pid_namespace ns{};
    test_pidns(pid_namespace *parent, int pid_max, kmem_cache *cache)
    {
        // Shared by all records of this type, so each gets a different namespace id, counting up
        // from 2000.
        static u64 next_id = 2000;
        idr_init(&ns.idr);
        ns.pid_allocated = PIDNS_ACCEPTING;
        // The level decides how many numbers a pid made here carries: 1 at level 0, 2 directly
        // below the initial namespace. The cache passed in must have room for that many.
        ns.level = parent ? parent->level + 1 : 0;
        ns.pid_max = pid_max;
        ns.parent = parent;
        ns.user_ns = &init_user_ns;
        ns.pid_cachep = cache;
        ns.ns.ns_id = next_id++;
        refcount_set(&ns.ns.count, 1);
    }
};

// The pid cache of level 1 (two numbers per record), made once.
kmem_cache *level1_cache()
{
    // A pid has room for one upid, and each level below the first needs one more.
    static kmem_cache *c = kmem_cache_create("test_pid_2", sizeof(pid) + sizeof(upid), 0, 0, nullptr);
    return c;
}

// The ids are given innermost first: {7, 30000} asks for 7 in ns and 30000 in its parent. The
// vector is a parameter by value, so its data lives until alloc_pid returns.
pid *alloc_ids(pid_namespace *ns, std::vector<int> ids) { return alloc_pid(ns, ids.data(), ids.size()); }
// Gives 0 for a real pid, so success and failure can be compared with one expected value.
long err_of(pid *p) { return IS_ERR(p) ? PTR_ERR(p) : 0; }

// A zeroed task record that never runs, for the links, with a signal record of its own when
// asked.
struct link_task {
    // The signal record is a member and goes with this object, so the destructor frees the task
    // record alone. Pids still linked to the task must be detached before that.
    task_struct *t;
    signal_cache sig{};
    explicit link_task(bool with_signal)
    {
        t = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
        if (with_signal)
            t->signal = &sig;
    }
    ~link_task()
    {
        kfree(t);
    }
};

} // namespace

TEST_F(cred_env, requested_ids_are_checked_against_the_limit_the_right_and_the_ids_in_use)
{
    as_process1([] {
        // The counter also carries the PIDNS_ACCEPTING flag and the pids of the booted system, so
        // the checks below are relative to this value.
        const unsigned allocated = init_pid_ns.pid_allocated;
        // The limit is exclusive: with pid_max at 32768 that id is refused and 32767 is granted.
        // Either of the two capabilities is enough alone, and only the row lacking both gets
        // -EPERM.
        struct {
            const char *what;
            std::vector<int> ids;
            kernel_cap_t caps;
            long err;
        } cases[] = {
            {"id 0", {0}, CAP_FULL_SET, -EINVAL},
            {"a negative id", {-3}, CAP_FULL_SET, -EINVAL},
            {"id pid_max", {32768}, CAP_FULL_SET, -EINVAL},
            {"two ids for one level", {20001, 20002}, CAP_FULL_SET, -EINVAL},
            {"without capability 40 or 21", {20003}, CAP_FULL_SET & ~(1ull << CAP_SYS_ADMIN | 1ull << 40), -EPERM},
            {"kthreadd's id", {2}, CAP_FULL_SET, -EEXIST},
            {"with capability 40", {20004}, 1ull << CAP_CHECKPOINT_RESTORE, 0},
            {"with capability 21", {20005}, 1ull << CAP_SYS_ADMIN, 0},
            {"the highest id", {32767}, CAP_FULL_SET, 0},
        };
        std::vector<pid *> made;
        for (auto &c : cases) {
            // The row's capabilities hold for the one allocation. They are restored before the
            // loop goes on, on success and on refusal alike.
            commit_changed([&](cred *n) { n->cap_effective = c.caps; });
            pid *p = alloc_ids(&init_pid_ns, c.ids);
            EXPECT_EQ(err_of(p), c.err) << c.what;
            restore_init_creds();
            if (IS_ERR(p)) {
                // A refused request must leave no number behind. Ids of zero or below cannot be
                // looked up, and 2 is kthreadd's and stays in use.
                for (int id : c.ids)
                    if (id > 0 && id != 2)
                        EXPECT_EQ(find_pid_ns(id, &init_pid_ns), nullptr) << c.what << ": nothing reserved";
                continue;
            }
            EXPECT_EQ(pid_nr(p), c.ids[0]) << c.what;
            EXPECT_EQ(find_pid_ns(c.ids[0], &init_pid_ns), p);
            EXPECT_EQ(refcount_read(&p->count), 1u);
            made.push_back(p);
        }
        // Three rows succeed (20004, 20005 and 32767), so the counter must be 3 higher, and back
        // at the start once they are freed.
        EXPECT_EQ(init_pid_ns.pid_allocated, allocated + made.size());
        for (pid *p : made)
            free_pid(p);
        EXPECT_EQ(init_pid_ns.pid_allocated, allocated);
        // The number is gone as soon as free_pid returns, while the record itself waits for a
        // grace period; rcu_barrier lets that finish before the test ends.
        EXPECT_EQ(find_pid_ns(20004, &init_pid_ns), nullptr);
        rcu_barrier();
    });
}

TEST_F(cred_env, a_pid_of_a_nested_namespace_has_a_number_at_each_level_visible_only_from_there)
{
    as_process1([] {
        test_pidns child(&init_pid_ns, 32768, level1_cache());
        // A second namespace at the same level as child, to show that pid_nr_ns compares the
        // namespace and not just the level.
        test_pidns other(&init_pid_ns, 32768, level1_cache());
        const unsigned allocated = init_pid_ns.pid_allocated;
        // The first process of a namespace must be its pid 1.
        EXPECT_EQ(err_of(alloc_ids(&child.ns, {5})), -EINVAL);
        EXPECT_EQ(child.ns.pid_allocated, PIDNS_ACCEPTING);
        EXPECT_EQ(init_pid_ns.pid_allocated, allocated) << "the outer number was given back";
        EXPECT_EQ(err_of(alloc_ids(&child.ns, {1, 2, 3})), -EINVAL) << "more ids than levels";
        pid *first = alloc_ids(&child.ns, {1});
        ASSERT_FALSE(IS_ERR(first));
        EXPECT_EQ(first->level, 1u);
        EXPECT_EQ(pid_nr_ns(first, &child.ns), 1);
        int outer = pid_nr_ns(first, &init_pid_ns);
        // Numbers 1 and 2 belong to the first process and to kthreadd.
        EXPECT_GT(outer, 2);
        EXPECT_EQ(pid_nr(first), outer);
        EXPECT_EQ(find_pid_ns(1, &child.ns), first);
        EXPECT_EQ(find_pid_ns(outer, &init_pid_ns), first);
        EXPECT_EQ(pid_nr_ns(first, &other.ns), 0) << "the level's entry belongs to another namespace";
        EXPECT_EQ(pid_nr_ns(task_pid(current), &child.ns), 0) << "a pid of the parent is not visible inside";
        EXPECT_EQ(pid_nr_ns(nullptr, &child.ns), 0);
        EXPECT_EQ(pid_nr_ns(first, nullptr), 0);
        // With its reaper in place the namespace hands out numbers in turn.
        child.ns.child_reaper = current;
        pid *second = alloc_pid(&child.ns, nullptr, 0);
        ASSERT_FALSE(IS_ERR(second));
        EXPECT_EQ(pid_nr_ns(second, &child.ns), 2);
        pid *chosen = alloc_ids(&child.ns, {7, 30000});
        ASSERT_FALSE(IS_ERR(chosen));
        EXPECT_EQ(pid_nr_ns(chosen, &child.ns), 7);
        EXPECT_EQ(pid_nr_ns(chosen, &init_pid_ns), 30000);
        // The number 8 is free inside, so the refusal comes from the outer level after the inner
        // one was reserved; the next check shows that it was undone.
        EXPECT_EQ(err_of(alloc_ids(&child.ns, {8, 30000})), -EEXIST) << "the outer id is taken";
        EXPECT_EQ(find_pid_ns(8, &child.ns), nullptr) << "the inner one was given back";
        EXPECT_EQ(child.ns.pid_allocated, PIDNS_ACCEPTING + 3);
        // The test's own reference and one for each of the three pids; the refused requests kept
        // none.
        EXPECT_EQ(refcount_read(&child.ns.ns.count), 4u) << "each pid holds its namespace";
        // The caller is not really the reaper of this namespace, so it is taken out before the
        // pids are freed and the count falls.
        child.ns.child_reaper = nullptr;
        for (pid *p : {first, second, chosen})
            free_pid(p);
        EXPECT_EQ(child.ns.pid_allocated, PIDNS_ACCEPTING);
        EXPECT_EQ(init_pid_ns.pid_allocated, allocated);
        // The pids drop their hold on the namespace when their records are released after the
        // grace period. The count is 1 only after that, and child must not leave the stack before.
        rcu_barrier();
        EXPECT_EQ(refcount_read(&child.ns.ns.count), 1u);
    });
}

TEST_F(cred_env, once_the_cursor_passed_300_the_cyclic_allocation_wraps_to_300_not_below)
{
    as_process1([] {
        // It stands alone at level 0, so its pids have one number and fit the initial namespace's
        // cache. A limit of 400 allows the numbers 1 to 399.
        test_pidns t(nullptr, 400, init_pid_ns.pid_cachep);
        // Indexed by pid number, so entry 0 stays empty.
        std::vector<pid *> pids(400, nullptr);
        pid *p = alloc_pid(&t.ns, nullptr, 0);
        ASSERT_FALSE(IS_ERR(p));
        EXPECT_EQ(pid_nr_ns(p, &t.ns), 1) << "a fresh namespace starts at the bottom";
        pids[1] = p;
        // Set after the first pid, which must be made while there is no reaper, and before the
        // rest, which need one.
        t.ns.child_reaper = current;
        for (int nr = 2; nr < 400; nr++) {
            p = alloc_pid(&t.ns, nullptr, 0);
            ASSERT_FALSE(IS_ERR(p));
            ASSERT_EQ(pid_nr_ns(p, &t.ns), nr);
            pids[nr] = p;
        }
        EXPECT_EQ(err_of(alloc_pid(&t.ns, nullptr, 0)), -EAGAIN) << "full";
        // This frees 1 to 300, one number more than lies below the floor. The cursor stands past
        // 399, so the next search wraps to 300 and finds it free; with 300 taken again and 301 to
        // 399 in use, the one after fails.
        for (int nr = 1; nr <= 300; nr++) {
            free_pid(pids[nr]);
            pids[nr] = nullptr;
        }
        p = alloc_pid(&t.ns, nullptr, 0);
        ASSERT_FALSE(IS_ERR(p));
        EXPECT_EQ(pid_nr_ns(p, &t.ns), 300);
        pids[300] = p;
        EXPECT_EQ(err_of(alloc_pid(&t.ns, nullptr, 0)), -EAGAIN) << "1 to 299 are free but below the floor";
        EXPECT_EQ(pid_nr(alloc_ids(&t.ns, {5})), 5) << "a requested id may lie below it";
        // The pointer was not kept above, so the record is found again by its number.
        free_pid(find_pid_ns(5, &t.ns));
        t.ns.child_reaper = nullptr;
        for (pid *q : pids)
            if (q)
                free_pid(q);
        // The records refer to t, which is on the stack, so they must be gone before the lambda
        // returns.
        rcu_barrier();
        EXPECT_EQ(t.ns.pid_allocated, PIDNS_ACCEPTING);
        idr_destroy(&t.ns.idr);
    });
}

TEST_F(cred_env, a_namespace_that_stopped_accepting_gives_no_pid_and_keeps_no_number)
{
    as_process1([] {
        test_pidns t(nullptr, 100, init_pid_ns.pid_cachep);
        t.ns.child_reaper = current;
        disable_pid_allocation(&t.ns);
        EXPECT_EQ(err_of(alloc_pid(&t.ns, nullptr, 0)), -ENOMEM);
        // Exactly 0: the accepting flag is cleared and the refused pid is not counted.
        EXPECT_EQ(t.ns.pid_allocated, 0u);
        EXPECT_EQ(find_pid_ns(1, &t.ns), nullptr);
        EXPECT_TRUE(idr_is_empty(&t.ns.idr));
        // The reference taken for a pid was given back with the refusal.
        EXPECT_EQ(refcount_read(&t.ns.ns.count), 1u);
    });
}

TEST_F(cred_env, change_and_detach_hand_a_record_left_without_tasks_back_in_its_kinds_slot)
{
    as_process1([] {
        // Each task gets its own signal record because group links are kept there, while the
        // thread link is in the task. pa and pc become the thread records of one and two, and pb
        // the group record of both.
        link_task one(true), two(true);
        pid *pa = alloc_pid(&init_pid_ns, nullptr, 0), *pb = alloc_pid(&init_pid_ns, nullptr, 0);
        pid *pc = alloc_pid(&init_pid_ns, nullptr, 0);
        write_lock_irq(&tasklist_lock);
        // attach_pid takes the record from the task's own field, so the field is set before each
        // call. For the group kind that is the entry in the signal record.
        one.t->thread_pid = pa;
        attach_pid(one.t, PIDKIND_PID);
        two.t->thread_pid = pc;
        attach_pid(two.t, PIDKIND_PID);
        one.sig.pids[PIDKIND_PGID] = pb;
        two.sig.pids[PIDKIND_PGID] = pb;
        attach_pid(one.t, PIDKIND_PGID);
        attach_pid(two.t, PIDKIND_PGID);
        write_unlock_irq(&tasklist_lock);
        EXPECT_EQ(pid_task(pb, PIDKIND_PGID), two.t) << "the last linked is first";
        EXPECT_EQ(pid_task(pa, PIDKIND_PID), one.t);
        EXPECT_EQ(pid_task(pa, PIDKIND_PGID), nullptr);

        // change_pid and detach_pid put a record here, under the kind being changed, when its last
        // task has left it. The array starts empty, so a null entry afterwards means the record is
        // still in use. Freeing is left to the caller, after tasklist_lock is dropped.
        pid *slots[PIDKIND_MAX] = {};
        write_lock_irq(&tasklist_lock);
        // one leaves pb for pa, but two is still linked to pb. Only when two moves to pc below is
        // pb without tasks and handed back.
        change_pid(slots, one.t, PIDKIND_PGID, pa);
        write_unlock_irq(&tasklist_lock);
        EXPECT_EQ(slots[PIDKIND_PGID], nullptr) << "the group still has a task";
        EXPECT_EQ(pid_task(pa, PIDKIND_PGID), one.t);
        write_lock_irq(&tasklist_lock);
        change_pid(slots, two.t, PIDKIND_PGID, pc);
        write_unlock_irq(&tasklist_lock);
        EXPECT_EQ(slots[PIDKIND_PGID], pb) << "no task of any kind left on it";
        EXPECT_EQ(slots[PIDKIND_PID], nullptr);
        EXPECT_EQ(two.sig.pids[PIDKIND_PGID], pc);
        EXPECT_EQ(pid_task(pb, PIDKIND_PGID), nullptr);

        // A record still linked as a thread is not handed back.
        pid *more[PIDKIND_MAX] = {};
        write_lock_irq(&tasklist_lock);
        // pa loses its group link but is still one's thread record, so it must not come back for
        // freeing.
        detach_pid(more, one.t, PIDKIND_PGID);
        write_unlock_irq(&tasklist_lock);
        EXPECT_EQ(more[PIDKIND_PGID], nullptr);
        EXPECT_EQ(one.sig.pids[PIDKIND_PGID], nullptr);

        // The thread links swap whole; the group link moves to another task.
        exchange_tids(one.t, two.t);
        // Before the exchange one had pa and two had pc. The field, the cached number and the
        // record's list of tasks must all follow, or lookups by number would find the wrong task.
        EXPECT_EQ(one.t->thread_pid, pc);
        EXPECT_EQ(two.t->thread_pid, pa);
        EXPECT_EQ(one.t->pid, pid_nr(pc));
        EXPECT_EQ(pid_task(pc, PIDKIND_PID), one.t);
        EXPECT_EQ(pid_task(pa, PIDKIND_PID), two.t);
        write_lock_irq(&tasklist_lock);
        transfer_pid(two.t, one.t, PIDKIND_PGID);
        write_unlock_irq(&tasklist_lock);
        EXPECT_EQ(pid_task(pc, PIDKIND_PGID), one.t);

        pid *end1[PIDKIND_MAX] = {}, *end2[PIDKIND_MAX] = {};
        write_lock_irq(&tasklist_lock);
        // The detach above cleared this field, and detach_pid finds the record through it, so it
        // must name pc before the group link can be taken off.
        one.sig.pids[PIDKIND_PGID] = pc;
        // pc holds one's group link and thread link. Taking off the first leaves it in use and the
        // slot null; taking off the second empties it, so it appears under PIDKIND_PID.
        detach_pid(end1, one.t, PIDKIND_PGID);
        detach_pid(end1, one.t, PIDKIND_PID);
        // A separate array, because pa also comes back under PIDKIND_PID and would overwrite pc in
        // end1, which would then not be freed.
        detach_pid(end2, two.t, PIDKIND_PID);
        write_unlock_irq(&tasklist_lock);
        EXPECT_EQ(end1[PIDKIND_PGID], nullptr) << "still the thread's record then";
        EXPECT_EQ(end1[PIDKIND_PID], pc) << "the slot of the last kind detached";
        EXPECT_EQ(end2[PIDKIND_PID], pa);
        // Between them the arrays hold each record once: pb in slots, pc in end1 and pa in end2.
        free_pids(slots);
        free_pids(end1);
        free_pids(end2);
        rcu_barrier();
    });
}

TEST_F(cred_env, lookups_by_number_and_the_numbers_of_a_task)
{
    as_process1([] {
        pid *mine = task_pid(current);
        EXPECT_EQ(find_vpid(1), mine);
        EXPECT_EQ(task_active_pid_ns(current), &init_pid_ns);
        EXPECT_EQ(pid_vnr(mine), 1);
        EXPECT_EQ(task_pid_vnr(current), 1);
        // A null namespace stands for the caller's own, here the initial one.
        EXPECT_EQ(__task_pid_nr_ns(current, PIDKIND_TGID, nullptr), 1) << "alone in its process";
        // The caller has no session record, which reads as 0 and not as an error.
        EXPECT_EQ(__task_pid_nr_ns(current, PIDKIND_SID, &init_pid_ns), 0);
        unsigned refs = refcount_read(&mine->count);
        pid *got = find_get_pid(1);
        EXPECT_EQ(got, mine);
        EXPECT_EQ(refcount_read(&mine->count), refs + 1);
        put_pid(got);
        // This takes a reference too; the pid is the same record as mine, so it is dropped through
        // that name.
        EXPECT_EQ(get_task_pid(current, PIDKIND_PID), mine);
        put_pid(mine);
        EXPECT_EQ(find_get_pid(99999), nullptr);
        EXPECT_EQ(find_vpid(0), nullptr);
        EXPECT_EQ(find_vpid(-1), nullptr);
        EXPECT_EQ(find_task_by_vpid(2), kthreadd_task);
        rcu_read_lock();
        EXPECT_EQ(find_task_by_pid_ns(1, &init_pid_ns), current);
        rcu_read_unlock();
        int usage = atomic_read(&kthreadd_task->usage);
        task_struct *k = find_get_task_by_vpid(2);
        EXPECT_EQ(k, kthreadd_task);
        EXPECT_EQ(atomic_read(&k->usage), usage + 1);
        put_task_struct(k);
        k = get_pid_task(task_pid(kthreadd_task), PIDKIND_PID);
        EXPECT_EQ(k, kthreadd_task);
        put_task_struct(k);
        // The record exists, but kthreadd is linked to it only as a thread and not as a group, so
        // the lookup by that kind finds no task.
        EXPECT_EQ(get_pid_task(task_pid(kthreadd_task), PIDKIND_PGID), nullptr);
        // The next number in use at or after one.
        pid *p = alloc_ids(&init_pid_ns, {25000});
        // The search goes upwards and includes its starting number: from 24000 the next in use is
        // 25000, from 25001 there is none, and from 2 it is 2 itself.
        EXPECT_EQ(find_ge_pid(24000, &init_pid_ns), p);
        EXPECT_EQ(find_ge_pid(25001, &init_pid_ns), nullptr);
        EXPECT_EQ(find_ge_pid(2, &init_pid_ns), task_pid(kthreadd_task));
        free_pid(p);
        rcu_barrier();
    });
}

namespace {

// Written by the reaper thread and reset and read by the test. The test reads it after
// let_others_run, which gives the thread its turn to count.
int wakeups;
int reaper_fn(void *)
{
    while (!kthread_should_stop()) {
        // The state is set before the stop flag is tested again. A wake-up arriving between the
        // test and schedule() then makes the task runnable again, and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
        wakeups++;
    }
    return 0;
}

} // namespace

// The reaper of a namespace being torn down (no longer accepting pids) waits for the count of
// its pids to fall.
TEST_F(cred_env, freeing_down_to_two_or_one_pids_of_a_closed_namespace_wakes_its_reaper)
{
    as_process1([] {
        task_struct *reaper = kthread_create(reaper_fn, nullptr, "test-reaper");
        ASSERT_FALSE(IS_ERR(reaper));
        wake_up_process(reaper);
        // Lets the thread reach its sleep, so that the later counts are of wake-ups from free_pid
        // and not of its start.
        kthread_test::let_others_run();
        test_pidns t(nullptr, 100, init_pid_ns.pid_cachep);
        std::vector<pid *> pids;
        for (int i = 0; i < 4; i++) {
            pids.push_back(alloc_pid(&t.ns, nullptr, 0));
            // Set inside the loop because the first pid must be made without a reaper and the
            // following ones need it.
            t.ns.child_reaper = reaper;
        }
        wakeups = 0;
        // Three pids remain, but the counter still includes the accepting flag, so it matches
        // neither 2 nor 1.
        free_pid(pids[3]);
        kthread_test::let_others_run();
        EXPECT_EQ(wakeups, 0) << "while the namespace accepts pids";
        disable_pid_allocation(&t.ns);
        // The counter is 3 without the flag when the loop starts. The three frees take it to 2, 1
        // and 0, and the first two of these wake the reaper once each.
        for (int left = 2; left >= 0; left--) {
            wakeups = 0;
            free_pid(pids[size_t(left)]);
            kthread_test::let_others_run();
            EXPECT_EQ(wakeups, left >= 1 ? 1 : 0) << left << " left";
        }
        EXPECT_EQ(t.ns.pid_allocated, 0u);
        kthread_stop(reaper);
        rcu_barrier();
    });
}

TEST_F(cred_env, the_pid_file_system_numbers_pids_and_marks_those_reaped_without_a_pidfd)
{
    as_process1([] {
        pid *a = alloc_pid(&init_pid_ns, nullptr, 0), *b = alloc_pid(&init_pid_ns, nullptr, 0);
        EXPECT_NE(a->ino, 0u);
        EXPECT_GT(b->ino, a->ino) << "numbers are never reused";
        EXPECT_NE(u32(b->ino), 0u);
        EXPECT_EQ(a->attr, nullptr);
        EXPECT_EQ(a->stashed, nullptr);
        link_task t(false);
        // pidfs_exit finds the record through the task, so the zeroed task only has to name it. No
        // reference is taken for this, and the field is cleared again before a is freed.
        t.t->thread_pid = a;
        pidfs_exit(t.t);
        EXPECT_NE(a->attr, nullptr) << "the dead mark";
        // A second exit meets a record already marked and must cope with that.
        pidfs_exit(t.t);
        t.t->thread_pid = nullptr;
        // Copied now, since b is freed before the comparison with the next pid's number.
        u64 last = b->ino;
        free_pid(a);
        free_pid(b);
        rcu_barrier();
        pid *c = alloc_pid(&init_pid_ns, nullptr, 0);
        EXPECT_GT(c->ino, last);
        free_pid(c);
        rcu_barrier();
    });
}

namespace {

// text goes both ways: on a write it is the input, on a read it is replaced by what the handler
// produced. At most 31 bytes are copied into the zeroed buffer, so a terminator always follows
// them.
long sysctl_call(const ctl_table *t, int write, std::string &text)
{
    char buf[32] = {};
    memcpy(buf, text.data(), std::min(text.size(), sizeof(buf) - 1));
    size_t len = write ? text.size() : sizeof(buf);
    loff_t pos = 0;
    int ret = t->proc_handler(t, write, buf, &len, &pos);
    if (!write)
        text.assign(buf, len);
    return ret;
}

} // namespace

TEST_F(cred_env, cad_pid_reads_its_number_and_a_write_swaps_the_pid_dropping_the_old_reference)
{
    as_process1([] {
        // cad_pid owns a reference, so the value stored must be a counted one. The old pointer
        // keeps its reference in saved until the last line swaps it back and drops whatever was
        // there.
        pid *saved = xchg(&cad_pid, get_task_pid(current, PIDKIND_PID));
        ASSERT_EQ(cad_pid_ctl_table_size, 1u);
        const ctl_table *t = &cad_pid_ctl_table[0];
        EXPECT_STREQ(t->procname, "cad_pid");
        EXPECT_EQ(t->mode, 0600);
        std::string text;
        EXPECT_EQ(sysctl_call(t, 0, text), 0);
        EXPECT_EQ(text, "1\n");
        pid *mine = task_pid(current), *kd = task_pid(kthreadd_task);
        // The count of mine includes the one cad_pid holds at this point, so replacing it must
        // lower that count by one and raise kthreadd's by one.
        unsigned mine_refs = refcount_read(&mine->count), kd_refs = refcount_read(&kd->count);
        text = "2";
        EXPECT_EQ(sysctl_call(t, 1, text), 0);
        EXPECT_EQ(cad_pid, kd);
        EXPECT_EQ(refcount_read(&mine->count), mine_refs - 1);
        EXPECT_EQ(refcount_read(&kd->count), kd_refs + 1);
        // These parse as numbers but name no pid, hence -ESRCH; "abc" below fails while being
        // parsed, with -EINVAL. Neither kind may change the pointer or the reference count.
        for (const char *bad : {"99999", "0", "-5"}) {
            text = bad;
            EXPECT_EQ(sysctl_call(t, 1, text), -ESRCH) << bad;
            EXPECT_EQ(cad_pid, kd) << bad;
        }
        text = "abc";
        EXPECT_EQ(sysctl_call(t, 1, text), -EINVAL);
        EXPECT_EQ(cad_pid, kd);
        EXPECT_EQ(refcount_read(&kd->count), kd_refs + 1);
        put_pid(xchg(&cad_pid, saved));
    });
}

TEST_F(cred_env, pid_max_takes_values_from_301_to_32768)
{
    as_process1([] {
        ASSERT_EQ(pid_ns_ctl_table_size, 1u);
        const ctl_table *t = &pid_ns_ctl_table[0];
        EXPECT_STREQ(t->procname, "pid_max");
        EXPECT_EQ(t->mode, 0644);
        EXPECT_EQ(t->data, &init_pid_ns.pid_max);
        struct {
            const char *text;
            // value is the limit expected after the write, so a refused row repeats the earlier
            // one. The rows run in order, and the last puts the limit back to 32768 for later
            // tests. The smallest accepted value, 301, still leaves the number 300, where the
            // cyclic allocation wraps to.
            int ret, value;
        } writes[] = {{"300", -EINVAL, 32768}, {"32769", -EINVAL, 32768}, {"301", 0, 301}, {"32768", 0, 32768}};
        for (auto &w : writes) {
            std::string text = w.text;
            EXPECT_EQ(sysctl_call(t, 1, text), w.ret) << w.text;
            EXPECT_EQ(init_pid_ns.pid_max, w.value) << w.text;
        }
        std::string text;
        EXPECT_EQ(sysctl_call(t, 0, text), 0);
        EXPECT_EQ(text, "32768\n");
    });
}
