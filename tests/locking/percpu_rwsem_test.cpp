// The per-CPU read-write semaphore on the hosted kernel with RCU's grace periods: a writer
// waits for the fast-path readers to drain and keeps new ones out, readers stay on the slow
// path for a grace period after the writer leaves, waiters are granted in queue order, and an
// allocation failure at initialisation.
#include <tests/rcu/rcu_env.h>

#include <vector>

#include <asm/alloc_fault.h>
#include <vorel/errno.h>
#include <vorel/kthread.h>
#include <vorel/percpu-rwsem.h>
#include <vorel/percpu.h>

using namespace vorel;
using namespace rcu_test;

namespace {

using percpu_rwsem = rcu_env;

// One kernel thread that takes the semaphore once, as reader or writer, and releases it. The test
// steers it through release and watches it through inside and done; several actors share one order
// vector.
struct actor {
    percpu_rw_semaphore *sem;
    bool writer;
    char name;
    std::vector<char> *order;
    bool hold = false; // keep the lock until released
    // inside is set on entry and never cleared, so it means the lock was granted at some time, not
    // that it is held now; done follows the release.
    bool inside = false, release = false, done = false;
};

int actor_fn(void *arg)
{
    auto *a = static_cast<actor *>(arg);
    if (a->writer)
        percpu_down_write(a->sem);
    else
        percpu_down_read(a->sem);
    // Recorded while the lock is held and before inside is set, so order lists grants rather than
    // start times, and a test that sees inside finds the name already there.
    a->order->push_back(a->name);
    WRITE_ONCE(a->inside, true);
    // With hold false the loop is skipped and the actor leaves at once; otherwise it polls release
    // one tick at a time.
    while (a->hold && !READ_ONCE(a->release))
        schedule_timeout_uninterruptible(1);
    if (a->writer)
        percpu_up_write(a->sem);
    else
        percpu_up_read(a->sem);
    WRITE_ONCE(a->done, true);
    return 0;
}

task_struct *start(actor *a)
{
    char name[16];
    snprintf(name, sizeof(name), "actor-%c", a->name);
    task_struct *t = kthread_create(actor_fn, a, "%s", name);
    EXPECT_FALSE(IS_ERR(t));
    // kthread_create leaves the new thread asleep, so actor_fn does not begin before this wake-up.
    wake_up_process(t);
    return t;
}

} // namespace

TEST_F(percpu_rwsem, a_writer_waits_for_fast_path_readers_and_keeps_new_ones_out)
{
    run([] {
        percpu_rw_semaphore sem;
        ASSERT_EQ(percpu_init_rwsem(&sem), 0);
        std::vector<char> order;
        actor r1{&sem, false, 'r', &order, true};
        start(&r1);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r1.inside); }));
        EXPECT_TRUE(rcu_sync_is_idle(&sem.rss)) << "the reader took the fast path";
        EXPECT_TRUE(percpu_is_read_locked(&sem));
        actor w{&sem, true, 'W', &order, true};
        start(&w);
        // A non-null writer.task shows that the writer has reached its wait for the readers, so
        // the checks on block below do not race with its start.
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(sem.writer.task) != nullptr; }));
        EXPECT_EQ(atomic_read(&sem.block), 1);
        EXPECT_FALSE(percpu_is_read_locked(&sem)) << "a writer holds block";
        EXPECT_FALSE(READ_ONCE(w.inside)) << "the reader is still inside";
        // A new reader finds block set and queues.
        actor r2{&sem, false, 's', &order, false};
        start(&r2);
        // Proving that something does not happen has no event to wait for, so r2 is given ten
        // ticks in which it could wrongly enter.
        wait_ticks(10);
        EXPECT_FALSE(READ_ONCE(r2.inside));
        EXPECT_FALSE(percpu_down_read_trylock(&sem));
        WRITE_ONCE(r1.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(w.inside); }));
        EXPECT_EQ(sem.writer.task, nullptr);
        wait_ticks(5);
        EXPECT_FALSE(READ_ONCE(r2.inside)) << "the writer excludes readers";
        WRITE_ONCE(w.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r2.done); }));
        // r2 was started while r1 still held the lock for reading, yet it comes after the writer,
        // because block was already set.
        EXPECT_EQ(order, (std::vector<char>{'r', 'W', 's'}));
        ASSERT_TRUE(wait_for([&] { return rcu_sync_is_idle(&sem.rss); }));
        percpu_free_rwsem(&sem);
        EXPECT_EQ(sem.read_count, nullptr);
        percpu_free_rwsem(&sem); // nothing the second time
    });
}

TEST_F(percpu_rwsem, readers_stay_on_the_slow_path_for_a_grace_period_after_the_writer)
{
    run([] {
        percpu_rw_semaphore sem;
        ASSERT_EQ(percpu_init_rwsem(&sem), 0);
        percpu_down_write(&sem);
        // The cookie is taken while the writer still holds the lock, so the later poll succeeds
        // only if a whole grace period has passed since this point.
        unsigned long c = get_state_synchronize_rcu();
        percpu_up_write(&sem);
        EXPECT_FALSE(rcu_sync_is_idle(&sem.rss));
        // A slow-path reader right after: it takes the lock through block.
        percpu_down_read(&sem);
        EXPECT_TRUE(percpu_is_read_locked(&sem));
        percpu_up_read(&sem);
        ASSERT_TRUE(wait_for([&] { return rcu_sync_is_idle(&sem.rss); }));
        EXPECT_TRUE(poll_state_synchronize_rcu(c)) << "a full grace period first";
        percpu_free_rwsem(&sem);
    });
}

TEST_F(percpu_rwsem, waiters_are_granted_in_queue_order_and_a_writer_ends_the_walk)
{
    run([] {
        percpu_rw_semaphore sem;
        ASSERT_EQ(percpu_init_rwsem(&sem), 0);
        std::vector<char> order;
        actor w0{&sem, true, 'A', &order, true};
        start(&w0);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(w0.inside); }));
        // Queued behind the writer: reader, reader, writer, reader.
        actor a{&sem, false, 'b', &order, true}, b{&sem, false, 'c', &order, true};
        actor w1{&sem, true, 'D', &order, true}, d{&sem, false, 'e', &order, false};
        // Starting them one by one with three ticks between lets each queue before the next, which
        // fixes the queue as b, c, D, e.
        for (actor *x : {&a, &b, &w1, &d}) {
            start(x);
            wait_ticks(3);
        }
        int queued = 0;
        // The list is circular, so the walk ends when it comes back to the head.
        for (list_head *p = sem.waiters.head.next; p != &sem.waiters.head; p = p->next)
            queued++;
        EXPECT_EQ(queued, 4);
        WRITE_ONCE(w0.release, true);
        // Both readers hold until released, so seeing both inside shows that one release by the
        // writer granted them together.
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(a.inside) && READ_ONCE(b.inside); }));
        wait_ticks(5);
        EXPECT_FALSE(READ_ONCE(w1.inside)) << "the writer waits for the readers granted before it";
        EXPECT_FALSE(READ_ONCE(d.inside)) << "the walk stopped at the writer";
        WRITE_ONCE(a.release, true);
        WRITE_ONCE(b.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(w1.inside); }));
        wait_ticks(5);
        EXPECT_FALSE(READ_ONCE(d.inside));
        WRITE_ONCE(w1.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(d.done); }));
        // e is a reader like b and c but was queued behind D, so it is not granted along with
        // them.
        EXPECT_EQ(order, (std::vector<char>{'A', 'b', 'c', 'D', 'e'}));
        ASSERT_TRUE(wait_for([&] { return rcu_sync_is_idle(&sem.rss); }));
        percpu_free_rwsem(&sem);
    });
}

TEST_F(percpu_rwsem, initialisation_fails_with_enomem_when_the_counter_cannot_be_allocated)
{
    run([] {
        // Take every free per-CPU block of the existing chunks while no page can be had.
        hosted_alloc_faults.fail_pages = true;
        std::vector<void *> taken;
        // With page allocation failing no new chunk can be backed, so the loop ends once the
        // existing room is used up. Four bytes with four-byte alignment also uses up the small
        // gaps that a counter could fit in.
        for (;;) {
            void *p = __alloc_percpu_gfp(4, 4, GFP_KERNEL | __GFP_NOWARN);
            if (!p)
                break;
            taken.push_back(p);
        }
        percpu_rw_semaphore sem = {};
        EXPECT_EQ(__percpu_init_rwsem(&sem), -ENOMEM);
        EXPECT_EQ(sem.read_count, nullptr);
        hosted_alloc_faults.fail_pages = false;
        for (void *p : taken)
            free_percpu(p);
        // The same object is initialised again after the failure, now that pages and the taken
        // blocks are available.
        EXPECT_EQ(__percpu_init_rwsem(&sem), 0);
        percpu_free_rwsem(&sem);
    });
}

TEST_F(percpu_rwsem, a_reader_that_finds_block_set_gives_its_count_back)
{
    run([] {
        percpu_rw_semaphore sem;
        ASSERT_EQ(percpu_init_rwsem(&sem), 0);
        percpu_down_write(&sem);
        // The per-CPU pointer is dereferenced directly, with no sum over CPUs, so these checks
        // read a single copy of the counter.
        EXPECT_EQ(READ_ONCE(*sem.read_count), 0u);
        EXPECT_FALSE(percpu_down_read_trylock(&sem));
        EXPECT_EQ(READ_ONCE(*sem.read_count), 0u) << "the failed try counts nothing";
        // A reader that queues behind the writer is counted once, when it is granted.
        std::vector<char> order;
        actor r{&sem, false, 'r', &order, true};
        start(&r);
        wait_ticks(5);
        EXPECT_FALSE(READ_ONCE(r.inside));
        EXPECT_EQ(READ_ONCE(*sem.read_count), 0u);
        percpu_up_write(&sem);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.inside); }));
        // A count of 2 here would mean that the reader's first attempt was left in the counter
        // when it queued.
        EXPECT_EQ(READ_ONCE(*sem.read_count), 1u);
        WRITE_ONCE(r.release, true);
        ASSERT_TRUE(wait_for([&] { return READ_ONCE(r.done); }));
        // done is set after percpu_up_read returns, so the count must already be back to 0.
        EXPECT_EQ(READ_ONCE(*sem.read_count), 0u);
        // A reader after the writer goes in and out by the count alone.
        EXPECT_TRUE(percpu_down_read_trylock(&sem));
        EXPECT_EQ(READ_ONCE(*sem.read_count), 1u);
        percpu_up_read(&sem);
        EXPECT_EQ(READ_ONCE(*sem.read_count), 0u);
        ASSERT_TRUE(wait_for([&] { return rcu_sync_is_idle(&sem.rss); }));
        percpu_free_rwsem(&sem);
    });
}
