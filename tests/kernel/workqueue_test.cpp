// Workqueues on the booted kernel with worker threads: the data word, queueing and
// non-reentrancy, max_active and the inactive list, workers and concurrency management (also
// around priority-inheritance locks), flushing with its colour overflow, cancelling and
// disabling, delayed and RCU work, creation, the system workqueues, bottom-half execution,
// attribute changes under allocation failures, the rescuer, the CPU-intensive mark, draining
// and the async call limit.  Bodies run in a kernel thread (tests/shared/wq_env.h).
#include <algorithm>
#include <string>
#include <vector>

#include <tests/shared/wq_env.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>

#include "../../kernel/workqueue_internal.h"

#include <asm/alloc_fault.h>
#include <asm/delay.h>
#include <vorel/task.h>
#include <vorel/async.h>
#include <vorel/err.h>
#include <vorel/init.h>
#include <vorel/moduleparam.h>
#include <vorel/jump_label.h>
#include <vorel/irqflags.h>
#include <vorel/kthread.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/preempt.h>
#include <vorel/rtmutex.h>
#include <vorel/sched.h>
#include <vorel/sprintf.h>
#include <vorel/workqueue.h>

using namespace vorel;

namespace {

// Names of the items in the order they ran. record appends on a worker thread, and the tests read
// it after a flush. SetUp empties it.
std::vector<std::string> runs;

// Embeds the work_item, so a work function that receives only the inner pointer can get back to
// the name and counters with container_of.
struct named_work {
    work_item work;
    const char *name;
    int requeue = 0;        // queue itself again this many times from its function
    workqueue *wq = nullptr; // where to queue again (system_wq when null)
    void (*inside)(named_work *) = nullptr;
};

// The shared function of the named items: logs the name, queues the item again if asked, then
// calls the hook.
void record(work_item *w)
{
    auto *n = container_of(w, named_work, work);
    runs.push_back(n->name);
    if (n->requeue > 0) {
        // Lowered before queueing, so the next run sees the smaller count and the chain ends. The
        // pending bit is already clear while the function runs, which is why queue_work returns
        // true.
        n->requeue--;
        EXPECT_TRUE(queue_work(n->wq ? n->wq : system_wq, w)) << "an item may be queued again while it runs";
    }
    if (n->inside)
        n->inside(n);
}

// Ties the name and record to a work item. There is no destructor that waits, so a test must flush
// or cancel an item before it goes out of scope.
struct item : named_work {
    explicit item(const char *n)
    {
        name = n;
        INIT_WORK(&work, record);
    }
};

// A function with a name of its own, so that the dump test can look up its symbol and give several
// items the same function.
void dump_fn(work_item *) {}

// Sleeps until jiffies has advanced by n.
void msleep(unsigned long n)
{
    unsigned long end = jiffies + n;
    // Sleeps one tick at a time and checks again. time_before compares by signed difference, so
    // the loop also ends when jiffies wraps around.
    while (time_before(jiffies, end))
        schedule_timeout_uninterruptible(1);
}

// The low bits are flags: 0x1 pending, 0x2 inactive, 0x4 a pool workqueue pointer is stored. Off
// queue, the 16 bits from bit 5 hold the disable depth, and the bits from 21 up hold the last
// pool's id.
u32 data(const work_item &w) { return u32(atomic_long_read(&w.data)); }

// Lets the workers run until nothing else is runnable.
void settle()
{
    // The caller counts as running itself, so a count of 1 means that nobody else is. The limit of
    // 1000 keeps a spinning thread from hanging the test.
    for (int i = 0; i < 1000 && nr_running() > 1; i++)
        yield();
}

struct wq_fixture : testing::Test {
    warn_capture *warns = nullptr;
    void SetUp() override
    {
        runs.clear();
        // Warnings are captured from here until TearDown deletes the object, so a warning raised
        // in a test body can be examined.
        warns = new warn_capture;
    }
    void TearDown() override { delete warns; }
};
using wq_core = wq_fixture;

// The pool workqueue for per-CPU work. A single pointer is enough, since this kernel runs on one
// CPU.
pool_workqueue *pwq_of(workqueue *wq) { return wq->cpu_pwq; }

} // namespace

TEST_F(wq_core, the_data_word_through_queueing_and_execution)
{
    wq_test::run([] {
        item a("a");
        EXPECT_EQ(data(a.work), 0xffe00000u) << "no pool, not pending";
        // A limit of 1 makes the second item queue up as inactive behind the first.
        workqueue *wq = alloc_workqueue("wq-data", WQ_PERCPU, 1);
        ASSERT_TRUE(wq);
        item b("b");
        // Run nothing yet: the workers only run once this thread sleeps.
        preempt_disable();
        EXPECT_TRUE(queue_work(wq, &a.work));
        // Read at once, while the item is still queued. After it has run, the word holds a pool id
        // and no pointer.
        u32 d = data(a.work);
        pool_workqueue *pwq = pwq_of(wq);
        struct row { const char *what; u32 got, want; };
        EXPECT_TRUE(queue_work(wq, &b.work));
        // The pointer is aligned, so its low bits are free for flags: 0x5 is pending plus pointer,
        // and 0x7 has the inactive bit as well.
        const row rows[] = {
            {"queued: pointer | colour 0 | pwq | pending", d, u32(uintptr_t(pwq)) | 0x5},
            {"inactive behind max_active 1", data(b.work), u32(uintptr_t(pwq)) | 0x7},
        };
        for (auto &r : rows)
            EXPECT_EQ(r.got, r.want) << r.what;
        EXPECT_FALSE(queue_work(wq, &a.work)) << "already pending";
        preempt_enable();
        flush_workqueue(wq);
        EXPECT_EQ(runs, (std::vector<std::string>{"a", "b"}));
        // Fetched while the workqueue exists, because destroy_workqueue gives up the pool
        // workqueue it is read through. With id 3 the word would be 3 << 21 = 0x600000.
        u32 id = u32(pwq->pool->id);
        EXPECT_EQ(data(a.work), id << 21) << "off queue: last pool's id << 21, pending clear";
        EXPECT_FALSE(flush_work(&a.work)) << "nothing left to wait for";
        destroy_workqueue(wq);
    });
}

TEST_F(wq_core, requeued_while_running_runs_once_more_and_pending_gives_false)
{
    wq_test::run([] {
        item a("a");
        a.requeue = 1;
        EXPECT_TRUE(schedule_work(&a.work));
        // The item has not started yet, so it is still pending and is not queued twice.
        EXPECT_FALSE(schedule_work(&a.work));
        flush_work(&a.work);
        // The second run is queued from inside the first, so the whole queue is flushed too before
        // the names are compared.
        flush_workqueue(system_wq);
        EXPECT_EQ(runs, (std::vector<std::string>{"a", "a"}));
    });
}

TEST_F(wq_core, max_active_limits_and_clamps)
{
    wq_test::run([] {
        test_log::clear();
        workqueue *dfl = alloc_workqueue("wq-dfl", WQ_PERCPU, 0);
        workqueue *big = alloc_workqueue("wq-big", WQ_PERCPU, 5000);
        workqueue *few = alloc_workqueue("wq-few", WQ_UNBOUND, 4);
        ASSERT_TRUE(dfl && big && few);
        struct row { workqueue *wq; int max, min; };
        // A limit of 0 selects the default of 1024, and 5000 is cut to 2048. min_active is the
        // smaller of 8 and the limit, so the limit of 4 gives 4.
        const row rows[] = {{dfl, 1024, 8}, {big, 2048, 8}, {few, 4, 4}};
        for (auto &r : rows) {
            EXPECT_EQ(r.wq->max_active, r.max) << r.wq->name;
            EXPECT_EQ(r.wq->min_active, r.min) << r.wq->name;
        }
        EXPECT_NE(test_log::text().find("workqueue: max_active 5000 requested for wq-big is out of range, clamping between 1 and 2048"),
                  std::string::npos)
            << test_log::text();
        destroy_workqueue(dfl);
        destroy_workqueue(big);
        destroy_workqueue(few);
    });
}

TEST_F(wq_core, a_worker_blocking_in_an_item_starts_a_second_one)
{
    wq_test::run([] {
        // Static because the work functions capture nothing and can only reach variables of static
        // storage. init_completion resets it for each run of the test.
        static completion go;
        static task_struct *ran_on[2];
        init_completion(&go);
        workqueue *wq = alloc_workqueue("wq-block", WQ_PERCPU, 0);
        ASSERT_TRUE(wq);
        work_item blocker, other;
        INIT_WORK(&blocker, [](work_item *) {
            ran_on[0] = current;
            wait_for_completion(&go);
        });
        INIT_WORK(&other, [](work_item *) { ran_on[1] = current; });
        queue_work(wq, &blocker);
        queue_work(wq, &other);
        // Without a second worker this call would never return, since the blocker is released only
        // further down.
        flush_work(&other); // runs while the first worker still blocks
        EXPECT_TRUE(ran_on[0] && ran_on[1]);
        EXPECT_NE(ran_on[0], ran_on[1]) << "a second worker ran the next item";
        EXPECT_TRUE(work_busy(&blocker) & WORK_BUSY_RUNNING);
        complete(&go);
        // Waits for the blocker to end, so the busy check and the worker's name below are taken
        // after its item is done.
        flush_workqueue(wq);
        EXPECT_FALSE(work_busy(&blocker));
        char name[64], base[64];
        // Reads the worker's name twice, with and without the workqueue suffix, so the test need
        // not know which worker number was used.
        wq_worker_comm(name, sizeof(name), ran_on[0]);
        get_kthread_comm(base, sizeof(base), ran_on[0]);
        EXPECT_EQ(std::string(base).rfind("kworker/0:", 0), 0u) << base;
        EXPECT_EQ(std::string(name), std::string(base) + "-wq-block") << "idle, after an item of wq-block";
        destroy_workqueue(wq);
    });
}

TEST_F(wq_core, worker_names_by_pool_kind)
{
    wq_test::run([] {
        workqueue *hi = alloc_workqueue("wq-hi", WQ_PERCPU | WQ_HIGHPRI, 0);
        workqueue *rec = alloc_workqueue("wq-reclaim", WQ_PERCPU | WQ_MEM_RECLAIM, 0);
        workqueue *unb = alloc_workqueue("wq-unb", WQ_UNBOUND, 0);
        ASSERT_TRUE(hi && rec && unb);
        static char names[3][64];
        static workqueue *wqs[3];
        wqs[0] = hi;
        wqs[1] = unb;
        work_item w[2];
        for (int i = 0; i < 2; i++) {
            INIT_WORK(&w[i], [](work_item *self) {
                // Finds out from inside the item which workqueue it runs for, and so which slot of
                // names to fill.
                worker *me = current_wq_worker();
                int at = me->current_pwq->wq == wqs[0] ? 0 : 1;
                (void)self;
                get_kthread_comm(names[at], sizeof(names[at]), current);
            });
            queue_work(wqs[i], &w[i]);
            // Flushed in each round, so the name is stored before the next item is queued and
            // before it is read.
            flush_work(&w[i]);
        }
        // The rescuer is a thread of the workqueue itself, made for WQ_MEM_RECLAIM. Its name can
        // be read without queueing anything.
        get_kthread_comm(names[2], sizeof(names[2]), rec->rescuer->task);
        std::string hi_name = names[0];
        EXPECT_TRUE(hi_name.rfind("kworker/0:", 0) == 0 && hi_name.back() == 'H') << hi_name;
        char want[32];
        // Unbound workers carry the pool id after a "u" in place of a CPU number: for pool 8 the
        // name starts with "kworker/u8:".
        vorel::snprintf(want, sizeof(want), "kworker/u%d:", unb->dfl_pwq->pool->id);
        EXPECT_EQ(std::string(names[1]).rfind(want, 0), 0u) << names[1];
        EXPECT_STREQ(names[2], "kworker/R-wq-reclaim");
        destroy_workqueue(hi);
        destroy_workqueue(rec);
        destroy_workqueue(unb);
    });
}

TEST_F(wq_core, flush_work_on_idle_queued_and_running_items)
{
    wq_test::run([] {
        static completion go;
        init_completion(&go);
        item idle("idle");
        EXPECT_FALSE(flush_work(&idle.work)) << "never queued";
        item q("queued");
        schedule_work(&q.work);
        EXPECT_TRUE(flush_work(&q.work));
        EXPECT_EQ(runs, std::vector<std::string>{"queued"});
        work_item slow;
        INIT_WORK(&slow, [](work_item *) { wait_for_completion(&go); });
        schedule_work(&slow);
        // Lets a worker pick the item up and block in it, so the flush below meets a running item
        // and not a queued one.
        settle();
        EXPECT_TRUE(work_busy(&slow) & WORK_BUSY_RUNNING);
        // A thread lets the item end a few ticks later, while the flush waits.
        task_struct *t = kthread_create([](void *) {
            // A second thread has to do this, because the test's own thread sits in flush_work.
            // The five ticks give the flush time to start waiting.
            for (int i = 0; i < 5; i++)
                schedule_timeout_uninterruptible(1);
            complete(&go);
            return 0;
        }, nullptr, "wq-test-release");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        EXPECT_TRUE(flush_work(&slow)) << "waits for the running instance";
        EXPECT_FALSE(work_busy(&slow));
    });
}

TEST_F(wq_core, cancel_sync_of_a_self_requeueing_item_leaves_it_idle)
{
    wq_test::run([] {
        static int count;
        count = 0;
        work_item w;
        // Queues itself and then sleeps while still running, so the cancel meets an item that is
        // running and pending at once.
        INIT_WORK(&w, [](work_item *self) {
            count++;
            schedule_work(self);
            msleep(1);
        });
        schedule_work(&w);
        settle();
        // Has to remove the queued instance, wait for the running one and refuse what that run
        // queues meanwhile. Otherwise the chain would go on.
        cancel_work_sync(&w);
        EXPECT_FALSE(work_busy(&w)) << "neither pending nor running";
        int after = count;
        // Gives a leftover instance five ticks to show itself in the count.
        settle();
        msleep(5);
        EXPECT_EQ(count, after);
        EXPECT_TRUE(schedule_work(&w)) << "enabled again after the cancel";
        // The item lives on this function's stack and would queue itself forever, so it must be
        // stopped before the function returns.
        cancel_work_sync(&w);
    });
}

TEST_F(wq_core, disable_depth_counts_and_warns_at_its_ends)
{
    wq_test::run([] {
        item a("a");
        // Returns false because nothing was pending to remove. The two calls together bring the
        // depth to 2, so it takes two enables to undo them.
        EXPECT_FALSE(disable_work(&a.work));
        EXPECT_FALSE(disable_work(&a.work));
        EXPECT_FALSE(schedule_work(&a.work)) << "a disabled item is not queued";
        EXPECT_FALSE(work_pending(&a.work));
        EXPECT_FALSE(enable_work(&a.work)) << "one of two enables";
        EXPECT_TRUE(enable_work(&a.work));
        EXPECT_TRUE(schedule_work(&a.work));
        flush_work(&a.work);
        // Depth 65535, then one more.
        atomic_long_set(&a.work.data, long(data(a.work) | (0xffffu << 5)));
        warn_capture w;
        disable_work(&a.work);
        // The depth stays at its maximum. Wrapping to 0 would enable an item that others still
        // hold disabled.
        EXPECT_EQ((data(a.work) >> 5) & 0xffff, 0xffffu);
        EXPECT_NE(w.take().find("workqueue: work disable count overflowed"), std::string::npos);
        // Clears the depth to 0, so the following enable has no disable to match and must warn.
        atomic_long_set(&a.work.data, long(data(a.work) & ~(0xffffu << 5)));
        enable_work(&a.work);
        EXPECT_NE(w.take().find("workqueue: work disable count underflowed"), std::string::npos);
    });
}

TEST_F(wq_core, delayed_work_runs_after_its_delay_and_mod_rearms)
{
    wq_test::run([] {
        static unsigned long ran_at;
        static bool ran;
        ran = false;
        delayed_work dw;
        INIT_DELAYED_WORK(&dw, [](work_item *) {
            ran_at = jiffies;
            ran = true;
        });
        unsigned long start = jiffies;
        EXPECT_TRUE(queue_delayed_work(system_wq, &dw, 0)) << "delay 0 queues at once";
        // With a delay of 0 the item goes straight to the queue, so the timer is never armed.
        EXPECT_FALSE(timer_pending(&dw.timer));
        flush_delayed_work(&dw);
        EXPECT_TRUE(ran);
        ran = false;
        start = jiffies;
        EXPECT_TRUE(queue_delayed_work(system_wq, &dw, 20));
        // Replaces the delay of 20 with one of 50 counted from now. True means that a pending
        // timer was changed.
        EXPECT_TRUE(mod_delayed_work(system_wq, &dw, 50)) << "it was pending";
        // 30 ticks lie past the first delay of 20 and short of the new 50, so a run by now would
        // mean that the old timer survived.
        msleep(30);
        EXPECT_FALSE(ran) << "re-armed for 50";
        msleep(40);
        EXPECT_TRUE(ran);
        // Only the lower bound is checked, since a timer may fire late but not early.
        EXPECT_TRUE(time_after_eq(ran_at, start + 50)) << ran_at - start;
        EXPECT_FALSE(mod_delayed_work(system_wq, &dw, 10)) << "idle: queued, false";
        // The timer armed just above is still pending, hence true. It must be gone before dw, a
        // local variable, goes out of scope.
        EXPECT_TRUE(cancel_delayed_work_sync(&dw));
    });
}

TEST_F(wq_core, flush_rcu_work_waits_for_the_grace_period_and_the_run)
{
    wq_test::run([] {
        static bool ran;
        ran = false;
        rcu_work rw;
        INIT_RCU_WORK(&rw, [](work_item *) { ran = true; });
        EXPECT_TRUE(queue_rcu_work(system_wq, &rw));
        EXPECT_FALSE(queue_rcu_work(system_wq, &rw));
        // The item is queued only once the grace period is over, so the flush has to wait for the
        // RCU callback first and then for the run.
        EXPECT_TRUE(flush_rcu_work(&rw));
        EXPECT_TRUE(ran);
    });
}

TEST_F(wq_core, creation_refusals_name_cut_and_system_workqueues)
{
    wq_test::run([] {
        warn_capture w;
        // A bottom-half workqueue takes neither a limit of its own nor WQ_UNBOUND. Both refusals
        // return null and raise a warning, hence two traps.
        EXPECT_EQ(alloc_workqueue("bh-one", WQ_BH, 1), nullptr);
        EXPECT_EQ(alloc_workqueue("bh-unbound", WQ_BH | WQ_UNBOUND, 0), nullptr);
        EXPECT_EQ(warn_capture::traps, 2);
        test_log::clear();
        // 26 small and 14 capital letters. The name keeps 31 of them beside its terminator, which
        // is why the message ends in ABCDE.
        const char *forty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
        workqueue *wq = alloc_workqueue("%s", WQ_PERCPU, 0, forty);
        ASSERT_TRUE(wq);
        EXPECT_EQ(strlen(wq->name), 31u);
        EXPECT_NE(test_log::text().find("workqueue: name exceeds WQ_NAME_LEN. Truncating to: abcdefghijklmnopqrstuvwxyzABCDE"),
                  std::string::npos);
        destroy_workqueue(wq);
        struct row { workqueue *wq; const char *name; unsigned flags; };
        const row rows[] = {
            {system_wq, "events", WQ_PERCPU},
            {system_percpu_wq, "events", WQ_PERCPU},
            {system_highpri_wq, "events_highpri", WQ_HIGHPRI | WQ_PERCPU},
            {system_long_wq, "events_long", WQ_PERCPU},
            {system_unbound_wq, "events_unbound", WQ_UNBOUND},
            {system_dfl_wq, "events_unbound", WQ_UNBOUND},
            {system_freezable_wq, "events_freezable", WQ_FREEZABLE | WQ_PERCPU},
            {system_power_efficient_wq, "events_power_efficient", WQ_POWER_EFFICIENT | WQ_PERCPU},
            {system_freezable_power_efficient_wq, "events_freezable_pwr_efficient",
             WQ_FREEZABLE | WQ_POWER_EFFICIENT | WQ_PERCPU},
            {system_bh_wq, "events_bh", WQ_BH | WQ_PERCPU},
            {system_bh_highpri_wq, "events_bh_highpri", WQ_BH | WQ_HIGHPRI | WQ_PERCPU},
            {system_dfl_long_wq, "events_dfl_long", WQ_UNBOUND},
        };
        for (auto &r : rows) {
            ASSERT_TRUE(r.wq) << r.name;
            EXPECT_STREQ(r.wq->name, r.name);
            // Compares the whole flag word, so an additional flag on a system workqueue would fail
            // here as well.
            EXPECT_EQ(r.wq->flags, r.flags) << r.name;
        }
        // This is the largest int, so in effect there is no limit.
        EXPECT_EQ(system_bh_wq->max_active, 2147483647);
    });
}

TEST_F(wq_core, bh_items_run_from_the_softirq_over_several_runs)
{
    wq_test::run([] {
        static int done;
        done = 0;
        static work_item many[100];
        for (auto &w : many) {
            INIT_WORK(&w, [](work_item *) {
                // Checked inside each item, because only there can the context be seen.
                EXPECT_TRUE(in_serving_softirq());
                done++;
            });
            queue_work(system_bh_wq, &w);
        }
        EXPECT_EQ(done, 0) << "nothing runs before the softirq";
        // Waits up to 200 ticks and stops as soon as all hundred are done, since one softirq run
        // need not finish them.
        for (int i = 0; i < 200 && done < 100; i++)
            msleep(1);
        EXPECT_EQ(done, 100);
        flush_workqueue(system_bh_wq);
    });
}

TEST_F(wq_core, destroying_refuses_outside_items_but_takes_chained_ones)
{
    wq_test::run([] {
        workqueue *wq = alloc_workqueue("wq-chain", WQ_PERCPU, 0);
        ASSERT_TRUE(wq);
        item a("chain");
        a.requeue = 3;
        // Without this, record would queue the repeats on system_wq and not on the workqueue being
        // destroyed.
        a.wq = wq;
        queue_work(wq, &a.work);
        // Called with no flush before it. The drain inside has to let a running item queue its
        // successor, so the first run and three repeats make four.
        destroy_workqueue(wq);
        EXPECT_EQ(runs.size(), 4u) << "chained queueing is accepted while draining";
    });
}

TEST_F(wq_core, an_unbound_pool_is_shared_by_equal_attributes_and_freed_with_its_last_user)
{
    wq_test::run([] {
        workqueue *a = alloc_workqueue("wq-ua", WQ_UNBOUND, 0);
        workqueue *b = alloc_workqueue("wq-ub", WQ_UNBOUND, 0);
        ASSERT_TRUE(a && b);
        // Same attributes, same pool: the pointers are equal, not just the settings.
        EXPECT_EQ(a->dfl_pwq->pool, b->dfl_pwq->pool);
        // Nice 7 is nobody else's: a pool of their own, shared by the two.
        EXPECT_EQ(wq_nice_store(a, "7", 1), 1);
        EXPECT_EQ(wq_nice_store(b, "7", 1), 1);
        EXPECT_EQ(a->dfl_pwq->pool, b->dfl_pwq->pool);
        EXPECT_NE(a->dfl_pwq->pool, system_dfl_wq->dfl_pwq->pool);
        // Only the number is kept, because the pool itself may be freed once both workqueues are
        // gone.
        int pool_id = b->dfl_pwq->pool->id;
        char buf[64];
        wq_affn_scope_show(a, buf);
        EXPECT_STREQ(buf, "default (cache_shard)\n");
        struct row { vorel::ssize_t (*store)(workqueue *, const char *, size_t); const char *in; vorel::ssize_t want; };
        // Nice levels run from -20 to 19, so 20 and -21 lie just outside. A successful store
        // returns the number of characters taken, for example 6 for "system".
        const row rows[] = {
            {wq_nice_store, "20", -EINVAL}, {wq_nice_store, "-21", -EINVAL}, {wq_nice_store, "x", -EINVAL},
            {wq_max_active_store, "0", -EINVAL}, {wq_max_active_store, "12", 2},
            {wq_cpumask_store, "zz", -EINVAL}, {wq_affn_scope_store, "bogus", -EINVAL},
            {wq_affn_scope_store, "system", 6}, {wq_nice_store, "-5", 2},
        };
        // The rows act on the same workqueue in order, so their effects add up: afterwards it has
        // a limit of 12, the system scope and nice -5.
        for (auto &r : rows)
            EXPECT_EQ(r.store(a, r.in, strlen(r.in)), r.want) << r.in;
        EXPECT_EQ(a->saved_max_active, 12);
        EXPECT_NE(a->dfl_pwq->pool, b->dfl_pwq->pool) << "nice -5 gives another pool";
        wq_affn_scope_show(a, buf);
        EXPECT_STREQ(buf, "system\n");
        // An empty mask would leave unbound work no CPU to run on. It is refused and the mask
        // still shows CPU 0.
        EXPECT_EQ(wq_unbound_cpumask_store("0", 1), -EINVAL);
        wq_unbound_cpumask_show(buf);
        EXPECT_STREQ(buf, "1\n");
        destroy_workqueue(a);
        destroy_workqueue(b);
        // The shared pool's id goes when its last user's pool workqueue is released.
        for (int i = 0; i < 100 && idr_find(&worker_pool_idr, unsigned(pool_id)); i++)
            msleep(1);
        // The pool is released through RCU, so outstanding callbacks must finish before the final
        // lookup.
        rcu_barrier();
        EXPECT_EQ(idr_find(&worker_pool_idr, unsigned(pool_id)), nullptr);
    });
}

TEST_F(wq_core, ten_equal_items_dump_as_one_counted_entry)
{
    wq_test::run([] {
        // The limit of 1 lets the blocker hold the only slot, so the ten items stay on the
        // inactive list for the dump.
        workqueue *wq = alloc_workqueue("wq-dump", WQ_PERCPU, 1);
        ASSERT_TRUE(wq);
        static completion go;
        init_completion(&go);
        work_item blocker;
        INIT_WORK(&blocker, [](work_item *) { wait_for_completion(&go); });
        static work_item ten[10];
        queue_work(wq, &blocker);
        // The blocker has to be running before the ten are queued.
        settle();
        for (auto &w : ten) {
            INIT_WORK(&w, dump_fn);
            queue_work(wq, &w);
        }
        test_log::clear();
        show_one_workqueue(wq);
        std::string log = test_log::text();
        char want[64];
        // Resolves the function's symbol in the same way as the dump, so the expected text does
        // not depend on how the name is printed.
        vorel::snprintf(want, sizeof(want), " 10*%ps", reinterpret_cast<void *>(dump_fn));
        EXPECT_NE(log.find("workqueue wq-dump: flags=0x100"), std::string::npos) << log;
        EXPECT_NE(log.find(want), std::string::npos) << log;
        EXPECT_NE(log.find("    inactive:"), std::string::npos) << log;
        // Released before the second dump, which shows the same workqueue with nothing left to
        // list.
        complete(&go);
        flush_workqueue(wq);
        test_log::clear();
        show_one_workqueue(wq);
        EXPECT_EQ(test_log::text(), "") << "an idle workqueue prints nothing";
        destroy_workqueue(wq);
    });
}

TEST_F(wq_core, async_cookies_are_consecutive_also_when_a_call_runs_inline)
{
    wq_test::run([] {
        static std::vector<unsigned long long> seen;
        seen.clear();
        // Stores the cookie each call receives, in the order the calls run.
        auto note = [](void *, async_cookie_t c) { seen.push_back(c); };
        async_cookie_t a = async_schedule(note, nullptr);
        hosted_alloc_faults.fail_kmalloc_after = 1; // the entry cannot be had: runs inline
        async_cookie_t b = async_schedule(note, nullptr);
        // Cleared right after the one failed call, so the next call gets its entry again.
        hosted_alloc_faults = {};
        // The earlier call a is missing from the list: it is only queued and has not run yet,
        // while b ran inside async_schedule.
        EXPECT_EQ(seen, std::vector<unsigned long long>{b}) << "ran before async_schedule returned";
        async_cookie_t c = async_schedule(note, nullptr);
        EXPECT_EQ(b, a + 1);
        EXPECT_EQ(c, b + 1);
        async_synchronize_full();
        EXPECT_EQ(seen.size(), 3u);
    });
}

TEST_F(wq_core, async_synchronize_cookie_returns_while_that_call_runs)
{
    wq_test::run([] {
        static completion go;
        static bool first_done;
        init_completion(&go);
        first_done = false;
        async_schedule([](void *, async_cookie_t) { first_done = true; }, nullptr);
        async_cookie_t c = async_schedule([](void *, async_cookie_t) { wait_for_completion(&go); }, nullptr);
        // Waits for calls with a lower cookie than c but not for c, which is still blocked.
        // Waiting for c too would hang, since go is completed only later.
        async_synchronize_cookie(c);
        EXPECT_TRUE(first_done) << "every call before c finished";
        // An exclusive domain's call is not waited for by a full synchronisation.
        static ASYNC_DOMAIN_EXCLUSIVE(mine);
        static completion mine_go;
        init_completion(&mine_go);
        async_schedule_domain([](void *, async_cookie_t) { wait_for_completion(&mine_go); }, nullptr, &mine);
        // The full synchronisation below does wait for call c, so c has to be released first.
        complete(&go);
        async_synchronize_full();
        // mine_go is not complete yet, so had the call been waited for, this line would not have
        // been reached.
        EXPECT_FALSE(list_empty(&mine.pending)) << "still running, not waited for";
        complete(&mine_go);
        async_synchronize_full_domain(&mine);
        EXPECT_TRUE(list_empty(&mine.pending));
    });
}

TEST_F(wq_core, a_deferred_key_decrement_waits_its_timeout_and_the_flush_waits_for_it)
{
    wq_test::run([] {
        static static_key_deferred dk = {STATIC_KEY_INIT_FALSE, 0, {}};
        jump_label_rate_limit(&dk, 20);
        // Two users, so that the first deferred decrement still leaves one and takes effect
        // without delay.
        static_key_slow_inc(&dk.key);
        static_key_slow_inc(&dk.key);
        static_key_slow_dec_deferred(&dk);
        EXPECT_EQ(static_key_count(&dk.key), 1) << "not the last user: at once";
        unsigned long start = jiffies;
        static_key_slow_dec_deferred(&dk);
        EXPECT_EQ(static_key_count(&dk.key), 1) << "the last decrement waits";
        // Half of the 20 ticks: the key must still be on.
        msleep(10);
        EXPECT_TRUE(static_key_enabled(&dk.key));
        // Stops at 100 ticks, so a lost decrement fails the check below and does not hang the
        // test.
        while (static_key_enabled(&dk.key) && time_before(jiffies, start + 100))
            msleep(1);
        EXPECT_FALSE(static_key_enabled(&dk.key));
        EXPECT_TRUE(time_after_eq(jiffies, start + 20));
        // Second round: the key goes on, its decrement is deferred, and this time the flush has to
        // finish it.
        static_key_slow_inc(&dk.key);
        static_key_slow_dec_deferred(&dk);
        static_key_deferred_flush(&dk);
        EXPECT_FALSE(static_key_enabled(&dk.key)) << "the flush ran the pending decrement";
    });
}

namespace {

// Runs one command-line word through the kernel's parameter table: parse_args's result.
int set_param(const char *word)
{
    // parse_args splits the text in place, so it gets a copy. The longest word used here has 33 +
    // 80 = 113 characters and fits.
    char line[128];
    vorel::snprintf(line, sizeof(line), "%s", word);
    char *ret = parse_args("Booting kernel", line, __start___param, unsigned(__stop___param - __start___param), -1,
                           -1, nullptr, nullptr);
    // Turns an error pointer into its negative code. Any other result counts as success.
    return IS_ERR(ret) ? int(PTR_ERR(ret)) : 0;
}

const boot_option_entry *boot_option(const char *str)
{
    // Walks the table between its start and stop symbols. The name has to match exactly, including
    // a trailing "=".
    for (const boot_option_entry *p = __start_boot_options; p < __stop_boot_options; p++)
        if (!strcmp(p->str, str))
            return p;
    return nullptr;
}

} // namespace

TEST_F(wq_core, bad_parameter_text_is_refused_and_changes_nothing)
{
    wq_test::run([] {
        // The values in force before any bad word is tried. Each refused word must leave all four
        // unchanged.
        const wq_affn_scope scope = wq_affn_dfl;
        const unsigned long thresh = wq_cpu_intensive_thresh_us;
        const bool power = wq_power_efficient, rr = wq_debug_force_rr_cpu;
        std::string long_name(80, 'c');
        // A named string, because the table below keeps only a pointer to its characters.
        std::string long_word = "workqueue.default_affinity_scope=" + long_name;
        struct row {
            const char *word;
            int want;
        };
        const row rows[] = {
            {"workqueue.default_affinity_scope=default", -EINVAL},
            {"workqueue.default_affinity_scope=bogus", -EINVAL},
            {"workqueue.default_affinity_scope=", -EINVAL},
            {long_word.c_str(), -EINVAL},
            {"workqueue.cpu_intensive_thresh_us=ten", -EINVAL},
            {"workqueue.cpu_intensive_thresh_us=-", -EINVAL},
            {"workqueue.cpu_intensive_thresh_us=99999999999999999999", -ERANGE},
            {"workqueue.debug_force_rr_cpu=maybe", -EINVAL},
            {"workqueue.power_efficient=2", -EINVAL},
        };
        for (const row &r : rows) {
            test_log::clear();
            EXPECT_EQ(set_param(r.word), r.want) << r.word;
            EXPECT_NE(test_log::plain().find("' invalid for parameter `"), std::string::npos) << test_log::plain();
            EXPECT_EQ(wq_affn_dfl, scope) << r.word;
            EXPECT_EQ(wq_cpu_intensive_thresh_us, thresh) << r.word;
            EXPECT_EQ(wq_power_efficient, power) << r.word;
            EXPECT_EQ(wq_debug_force_rr_cpu, rr) << r.word;
        }
        // A good value is taken, and the old one comes back the same way.
        EXPECT_EQ(set_param("workqueue.default_affinity_scope=system"), 0);
        EXPECT_EQ(wq_affn_dfl, WQ_AFFN_SYSTEM);
        char back[64];
        // Puts the old scope back by its name. The default is global, so later tests would
        // otherwise create workqueues with the system scope.
        vorel::snprintf(back, sizeof(back), "workqueue.default_affinity_scope=%s", wq_affn_name(scope));
        EXPECT_EQ(set_param(back), 0);
        EXPECT_EQ(wq_affn_dfl, scope);

        // "workqueue.unbound_cpus=": a malformed or out-of-range list warns and leaves the
        // unbound CPUs as they were; a good one is quiet.
        const boot_option_entry *opt = boot_option("workqueue.unbound_cpus=");
        ASSERT_NE(opt, nullptr);
        // The machine has only CPU 0, so "1" and "0-7" are out of range. "3,0" shows that one
        // valid CPU does not save a list with a bad one.
        const char *const bad[] = {"x", "0-", "1", "0-7", "3,0"};
        for (const char *text : bad) {
            char val[32];
            vorel::snprintf(val, sizeof(val), "%s", text);
            test_log::clear();
            // The handler returns 1 for a malformed list too, so only the log shows that the text
            // was rejected.
            EXPECT_EQ(opt->setup_func(val), 1) << text;
            EXPECT_NE(test_log::plain().find("workqueue.unbound_cpus: incorrect CPU range, using default\n"),
                      std::string::npos)
                << text << ": " << test_log::plain();
            // Setting the option only stores the list. This step applies it, so the mask is
            // meaningful only afterwards.
            workqueue_restrict_unbound_cpumask_boot();
            EXPECT_EQ(wq_unbound_cpumask.bits, 1ul) << text;
        }
        char good[] = "0";
        test_log::clear();
        EXPECT_EQ(opt->setup_func(good), 1);
        EXPECT_EQ(test_log::plain().find("incorrect CPU range"), std::string::npos) << test_log::plain();
        workqueue_restrict_unbound_cpumask_boot();
        EXPECT_EQ(wq_unbound_cpumask.bits, 1ul);
    });
}

TEST_F(wq_core, idle_workers_beyond_two_are_culled_after_300_seconds)
{
    wq_test::run([] {
        static completion go;
        init_completion(&go);
        workqueue *wq = alloc_workqueue("wq-cull", WQ_PERCPU, 0);
        ASSERT_TRUE(wq);
        // The same pool serves other per-CPU workqueues, so the counts below are those of the pool
        // and not of this workqueue.
        worker_pool *pool = pwq_of(wq)->pool;
        // Five items that block at once need five workers of the pool.
        work_item blockers[5];
        for (auto &w : blockers) {
            INIT_WORK(&w, [](work_item *) { wait_for_completion(&go); });
            queue_work(wq, &w);
        }
        // The last item runs only after the four before it have each taken a worker, so this shows
        // that five workers exist.
        for (int i = 0; i < 1000 && !(work_busy(&blockers[4]) & WORK_BUSY_RUNNING); i++)
            msleep(1);
        ASSERT_TRUE(work_busy(&blockers[4]) & WORK_BUSY_RUNNING);
        // One call has to release all five waiters, where complete() would wake just one.
        complete_all(&go);
        flush_workqueue(wq);
        int idle = pool->nr_idle;
        // The five workers are idle now. The pool may hold a spare besides, hence at least.
        EXPECT_GE(idle, 5);
        // None goes before the 300 s have passed...
        msleep(290 * HZ);
        EXPECT_EQ(pool->nr_idle, idle);
        // ...and two are kept once they have, the idle timer firing at most one wheel granule
        // (32768 jiffies at its level) late.
        msleep(50 * HZ);
        // 290 + 50 = 340 s have passed. The limit of 300 s plus a delay of 32768 ticks, about 33
        // s, ends before that.
        EXPECT_EQ(pool->nr_idle, 2);
        // Counts all workers and not just idle ones, so it shows that the culled ones are gone.
        EXPECT_EQ(pool->nr_workers, 2);
        destroy_workqueue(wq);
    });
}

// ---- attribute changes under allocation failures --------------------------------------------

namespace {

struct wq_snapshot {
    workqueue *wq;
    // Compared by address only: a different pointer means that a new pool workqueue was put in
    // place.
    pool_workqueue *dfl, *cpu;
    // A copy by value, so a later change to the workqueue's own attributes does not alter the
    // snapshot.
    workqueue_attrs attrs;
    // Catches an extra pool workqueue that was linked but never became the default or the CPU's.
    size_t pwqs;
};

std::vector<wq_snapshot> unbound_state()
{
    std::vector<wq_snapshot> v;
    // Keeps the list of workqueues and their pool workqueue pointers steady during the walk.
    mutex_lock(&wq_pool_mutex);
    for (auto *wq : list_entries(&workqueues, &workqueue::list))
        if (wq->flags & WQ_UNBOUND)
            v.push_back({wq, wq->dfl_pwq, wq->cpu_pwq, *wq->unbound_attrs, list_count_nodes(&wq->pwqs)});
    mutex_unlock(&wq_pool_mutex);
    return v;
}

bool attrs_same(const workqueue_attrs &a, const workqueue_attrs &b)
{
    return a.nice == b.nice && a.cpumask.bits == b.cpumask.bits && a.__pod_cpumask.bits == b.__pod_cpumask.bits &&
           a.affn_strict == b.affn_strict && a.affn_scope == b.affn_scope && a.ordered == b.ordered;
}

// Replaced and abandoned pool workqueues go through the release worker and RCU.
void let_releases_finish()
{
    // Takes several rounds, because a release can lead to an RCU callback and that to further
    // work. The sleep lets the worker run, and rcu_barrier then waits for the callbacks.
    for (int i = 0; i < 5; i++) {
        msleep(1);
        rcu_barrier();
    }
    // The kernel stacks of ended workers kept for reuse.
    free_vm_stack_cache(0);
}

int apply_mask_to_all()
{
    // The pool mutex has to be held around the call, so the mask rows of the test go through this
    // helper.
    mutex_lock(&wq_pool_mutex);
    int ret = workqueue_apply_unbound_cpumask(cpu_possible_mask);
    mutex_unlock(&wq_pool_mutex);
    return ret;
}

} // namespace

// Each change with its n-th kmalloc failing, for every n up to its last: the change fails with
// -ENOMEM and leaves every unbound workqueue as it was (attributes, pool workqueues) with nothing
// kept allocated; with no failure left to hit it is made.  The mask change prepares every
// unbound workqueue before it commits any.
TEST_F(wq_core, attribute_changes_are_all_or_nothing_under_allocation_failures)
{
    wq_test::run([] {
        workqueue *a = alloc_workqueue("wq-fail-a", WQ_UNBOUND, 0);
        workqueue *b = alloc_workqueue("wq-fail-b", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
        ASSERT_TRUE(a && b);
        struct change {
            const char *what;
            int (*apply)(workqueue *);
        } changes[] = {
            {"a nice level no pool has yet", [](workqueue *wq) { return int(wq_nice_store(wq, "3", 1)); }},
            {"a known nice level, strict", [](workqueue *wq) { return int(wq_affinity_strict_store(wq, "1", 1)); }},
            {"the unbound mask of every workqueue", [](workqueue *) { return apply_mask_to_all(); }},
        };
        for (auto &c : changes) {
            SCOPED_TRACE(c.what);
            int failures = 0;
            // Fails allocation 1, then 2 and so on. The loop ends when a change completes before
            // reaching its n-th allocation.
            for (int n = 1;; n++) {
                // Releases left over from the previous round must be done before the live count is
                // taken, or the comparison at the end would be off.
                let_releases_finish();
                const long live = hosted_alloc_faults.live_kmalloc;
                std::vector<wq_snapshot> before = unbound_state();
                cpumask mask = wq_unbound_cpumask;
                hosted_alloc_faults.fail_kmalloc_after = n;
                int ret = c.apply(a);
                // The counter runs down to 0 when the chosen allocation fails. This must be read
                // before the next line resets it.
                bool hit = hosted_alloc_faults.fail_kmalloc_after == 0;
                hosted_alloc_faults.fail_kmalloc_after = 0;
                // Nothing failed, so this round made the change. The stores return a length and
                // the mask change returns 0, so a result of at least 0 is success.
                if (!hit) {
                    EXPECT_GE(ret, 0);
                    break;
                }
                failures++;
                ASSERT_EQ(ret, -ENOMEM) << "allocation " << n;
                std::vector<wq_snapshot> after = unbound_state();
                ASSERT_EQ(after.size(), before.size());
                for (size_t i = 0; i < before.size(); i++) {
                    EXPECT_EQ(after[i].dfl, before[i].dfl) << before[i].wq->name << ", allocation " << n;
                    EXPECT_EQ(after[i].cpu, before[i].cpu) << before[i].wq->name << ", allocation " << n;
                    EXPECT_EQ(after[i].pwqs, before[i].pwqs) << before[i].wq->name << ", allocation " << n;
                    EXPECT_TRUE(attrs_same(after[i].attrs, before[i].attrs)) << before[i].wq->name;
                }
                EXPECT_EQ(wq_unbound_cpumask.bits, mask.bits);
                // An abandoned pool workqueue is freed late, so the live count is compared only
                // after the releases have finished.
                let_releases_finish();
                EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live) << "nothing kept, allocation " << n;
            }
            // Without this, a change that allocated nothing would pass without a single failure
            // having been tried.
            EXPECT_GE(failures, 2) << "the change allocates at each of its steps";
        }
        // Left by the last, undisturbed round of the first two changes.
        EXPECT_EQ(a->unbound_attrs->nice, 3);
        EXPECT_TRUE(a->unbound_attrs->affn_strict);
        // Work still runs on every unbound workqueue after the changes.
        item w("after");
        for (workqueue *wq : {a, b, system_dfl_wq}) {
            queue_work(wq, &w.work);
            flush_work(&w.work);
        }
        EXPECT_EQ(runs.size(), 3u);
        destroy_workqueue(a);
        destroy_workqueue(b);
    });
}

TEST_F(wq_core, the_housekeeping_update_keeps_the_requested_cpus_and_isolates_the_rest)
{
    wq_test::run([] {
        cpumask none = {};
        EXPECT_EQ(workqueue_unbound_housekeeping_update(&none), 0);
        // No requested CPU is left in an empty housekeeping set, so the update falls back to the
        // full request and does not produce an empty mask.
        EXPECT_EQ(wq_unbound_cpumask.bits, wq_requested_unbound_cpumask.bits) << "nothing left: the requested CPUs";
        EXPECT_EQ(wq_isolated_cpumask.bits, cpu_possible_mask->bits) << "every CPU outside the housekeeping set";
        // Undoes the isolation, since these masks are global and later tests use them.
        EXPECT_EQ(workqueue_unbound_housekeeping_update(cpu_possible_mask), 0);
        EXPECT_EQ(wq_isolated_cpumask.bits, 0ul);
        char buf[16];
        wq_isolated_cpumask_show(buf);
        EXPECT_STREQ(buf, "0\n");
        // A rescuer between rescues keeps the unbound CPUs after a mask change.
        workqueue *r = alloc_workqueue("wq-resc", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
        ASSERT_TRUE(r && r->rescuer);
        EXPECT_EQ(apply_mask_to_all(), 0);
        EXPECT_EQ(r->rescuer->task->cpus_ptr->bits, wq_unbound_cpumask.bits);
        // A rescuer holds a pool only while it helps that pool, so null shows that it is between
        // rescues.
        EXPECT_EQ(r->rescuer->pool, nullptr);
        destroy_workqueue(r);
    });
}

// A worker that blocks on a priority-inheritance lock leaves its pool's running count, as one
// that sleeps does: the next item of the pool runs on a second worker while the first waits.
TEST_F(wq_core, a_worker_waiting_for_an_rt_mutex_lets_the_next_item_run)
{
    wq_test::run([] {
        static DEFINE_RT_MUTEX(lock);
        static task_struct *ran_on[2];
        ran_on[0] = ran_on[1] = nullptr;
        workqueue *wq = alloc_workqueue("wq-rtmutex", WQ_PERCPU, 0);
        ASSERT_TRUE(wq);
        worker_pool *pool = pwq_of(wq)->pool;
        work_item waiter, next;
        INIT_WORK(&waiter, [](work_item *) {
            ran_on[0] = current;
            rt_mutex_lock(&lock);
            rt_mutex_unlock(&lock);
        });
        INIT_WORK(&next, [](work_item *) { ran_on[1] = current; });
        // Taken by the test thread before the item is queued, so the worker is sure to block on
        // it.
        rt_mutex_lock(&lock);
        queue_work(wq, &waiter);
        // pi_blocked_on is set while a task waits for an rt mutex, so this shows that the worker
        // reached the wait and not merely that it started.
        for (int i = 0; i < 1000 && !(ran_on[0] && ran_on[0]->pi_blocked_on); i++)
            msleep(1);
        ASSERT_TRUE(ran_on[0] && ran_on[0]->pi_blocked_on) << "the first item waits for the lock";
        EXPECT_EQ(pool->nr_running, 0) << "its worker no longer counts as running";
        queue_work(wq, &next);
        for (int i = 0; i < 1000 && !READ_ONCE(ran_on[1]); i++)
            msleep(1);
        // Noted before the unlock. Once the lock is free the second item would run anyway, and the
        // result would prove nothing.
        bool ran_while_waiting = ran_on[1] != nullptr;
        // Has to come before the flush of the waiter, which cannot end while this thread holds the
        // lock.
        rt_mutex_unlock(&lock);
        flush_work(&next);
        flush_work(&waiter);
        EXPECT_TRUE(ran_while_waiting) << "the next item ran while the first waited";
        EXPECT_NE(ran_on[1], ran_on[0]) << "on a second worker";
        EXPECT_EQ(pool->nr_running, 0);
        destroy_workqueue(wq);
    });
}

// ---- flush colours, the rescuer, the CPU-intensive mark, draining, async limits -------------

namespace {

constexpr int NR_FLUSHERS = 16; // one more than the colour space holds in progress
completion colour_done[NR_FLUSHERS];
// The index leads from the work pointer to the completion that this item waits for.
struct colour_item {
    work_item work;
    int i;
};
colour_item colour_items[NR_FLUSHERS];
workqueue *flush_wq;
// Filled by the flusher threads as their flushes return, so its order is the order of return.
std::vector<int> flush_returns;
int flusher_ready;

int flusher(void *arg)
{
    // Counted before the flush and not after it, so the test can tell that the thread has started
    // although the flush will block.
    flusher_ready++;
    flush_workqueue(flush_wq);
    flush_returns.push_back(int(reinterpret_cast<uintptr_t>(arg)));
    return 0;
}

} // namespace

// Fifteen flushes of distinct colours fill the colour space: a sixteenth waits on the overflow
// list, is given its colour when the oldest completes, and every flush returns in colour order.
TEST_F(wq_core, the_sixteenth_concurrent_flush_waits_on_the_overflow_list)
{
    wq_test::run([] {
        flush_wq = alloc_workqueue("wq-colours", WQ_PERCPU, 0);
        ASSERT_TRUE(flush_wq);
        flush_returns.clear();
        flusher_ready = 0;
        for (int i = 0; i < NR_FLUSHERS; i++) {
            init_completion(&colour_done[i]);
            colour_items[i].i = i;
            INIT_WORK(&colour_items[i].work, [](work_item *w) {
                // Each item waits for a completion of its own, so the test can finish the colours
                // one by one.
                wait_for_completion(&colour_done[container_of(w, colour_item, work)->i]);
            });
            // An item of the current colour, then a flusher of that colour.
            queue_work(flush_wq, &colour_items[i].work);
            task_struct *t = kthread_create(flusher, reinterpret_cast<void *>(uintptr_t(i)), "flusher/%d", i);
            ASSERT_FALSE(IS_ERR(t));
            wake_up_process(t);
            while (flusher_ready <= i)
                msleep(1);
            msleep(2); // it reached its wait
            // The overflow list is guarded by the workqueue's mutex, so it is looked at only under
            // the lock.
            mutex_lock(&flush_wq->mutex);
            bool overflowed = !list_empty(&flush_wq->flusher_overflow);
            mutex_unlock(&flush_wq->mutex);
            // Flushers 0 to 14 get a colour each. Only number 15, the sixteenth, has to wait on
            // the list.
            EXPECT_EQ(overflowed, i == NR_FLUSHERS - 1) << "flusher " << i;
        }
        EXPECT_TRUE(flush_returns.empty());
        for (int i = 0; i < NR_FLUSHERS; i++) {
            complete(&colour_done[i]);
            // Allows up to 100 ticks for the flush to return, without failing early or hanging.
            for (int k = 0; k < 100 && int(flush_returns.size()) <= i; k++)
                msleep(1);
            // Checks for exactly one more: finishing colour i must not let a later flush return as
            // well.
            EXPECT_EQ(int(flush_returns.size()), i + 1) << "the flush of colour " << i << " returned alone";
        }
        std::vector<int> order(NR_FLUSHERS);
        for (int i = 0; i < NR_FLUSHERS; i++)
            order[i] = i;
        EXPECT_EQ(flush_returns, order);
        destroy_workqueue(flush_wq);
    });
}

// A pool that cannot create a worker (the allocation fails) for 10 jiffies calls the rescuers:
// the reclaim workqueue's rescuer runs its item, long before the manager's retry at 1000.
TEST_F(wq_core, the_rescuer_runs_items_of_a_pool_that_cannot_create_a_worker)
{
    wq_test::run([] {
        static completion hold;
        static task_struct *ran_on;
        static unsigned long ran_at;
        init_completion(&hold);
        ran_on = nullptr;
        workqueue *wq = alloc_workqueue("wq-mayday", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
        ASSERT_TRUE(wq && wq->rescuer);
        // A pool of its own: one worker, which makes an idle spare before its first item.
        ASSERT_EQ(wq_nice_store(wq, "11", 2), 2);
        // Read after the nice level was changed, since that moved the workqueue to another pool.
        worker_pool *pool = wq->cpu_pwq->pool;
        work_item blocker, rescued;
        INIT_WORK(&blocker, [](work_item *) { wait_for_completion(&hold); });
        INIT_WORK(&rescued, [](work_item *) {
            ran_on = current;
            ran_at = jiffies;
        });
        queue_work(wq, &blocker);
        for (int i = 0; i < 1000 && !(work_busy(&blocker) & WORK_BUSY_RUNNING); i++)
            msleep(1);
        for (int i = 0; i < 100 && pool->nr_idle < 1; i++)
            msleep(1);
        // It must be exactly one: a second idle worker could run the next item without any
        // allocation.
        ASSERT_EQ(pool->nr_idle, 1) << "the spare";
        // The spare takes the next item and must first make a new spare: that fails.
        test_log::clear();
        unsigned long start = jiffies;
        // From here every kmalloc fails, so the pool cannot add a worker however often it tries.
        hosted_alloc_faults.fail_kmalloc = true;
        queue_work(wq, &rescued);
        for (int i = 0; i < 200 && !ran_on; i++)
            msleep(1);
        // Switched off before the assertion below, which may leave the function and would
        // otherwise leave allocations failing.
        hosted_alloc_faults.fail_kmalloc = false;
        ASSERT_EQ(ran_on, wq->rescuer->task) << test_log::plain();
        // The lower limit shows that the pool first waited for a worker of its own. The upper one
        // shows that it was the rescuer and not the retry that helped.
        EXPECT_GE(ran_at - start, 10ul) << "after the first mayday delay";
        EXPECT_LT(ran_at - start, 1000ul) << "before the creation retry";
        EXPECT_GE(wq->cpu_pwq->stats[PWQ_STAT_MAYDAY], 1u);
        EXPECT_EQ(wq->cpu_pwq->stats[PWQ_STAT_RESCUED], 1u);
        // The blocker must be released first, or the flush would wait forever.
        complete(&hold);
        flush_workqueue(wq);
        destroy_workqueue(wq);
    });
}

// An item running past the threshold without sleeping is marked CPU-intensive at the next
// tick: it stops counting as running, so the next item starts on another worker meanwhile;
// the mark goes when it ends.
TEST_F(wq_core, a_long_running_item_is_marked_cpu_intensive_from_the_tick)
{
    wq_test::run([] {
        // Volatile because one worker changes it while another reads it in the middle of the loop.
        static volatile bool spinning;
        static bool marked_while_spinning, overlapped, marked_after;
        static worker *hog;
        spinning = marked_while_spinning = overlapped = marked_after = false;
        const unsigned long saved = wq_cpu_intensive_thresh_us;
        // 3000 microseconds are three ticks. The item spins for ten, so the mark is due well
        // before it ends.
        wq_cpu_intensive_thresh_us = 3000;
        workqueue *wq = alloc_workqueue("wq-hog", WQ_PERCPU, 0);
        ASSERT_TRUE(wq);
        work_item spin, next;
        INIT_WORK(&spin, [](work_item *) {
            // Kept so that the flag can be looked at again after the item has finished.
            hog = current_wq_worker();
            spinning = true;
            for (int i = 0; i < 10; i++)
                udelay(1000); // ten ticks of processor time, never sleeping
            marked_while_spinning = hog->flags & WORKER_CPU_INTENSIVE;
            spinning = false;
        });
        // Sees spinning as true only if it runs before the first item has ended, which on one pool
        // takes a second worker.
        INIT_WORK(&next, [](work_item *) { overlapped = spinning; });
        queue_work(wq, &spin);
        queue_work(wq, &next);
        flush_workqueue(wq);
        marked_after = hog->flags & WORKER_CPU_INTENSIVE;
        EXPECT_TRUE(marked_while_spinning);
        EXPECT_TRUE(overlapped) << "the next item ran while the first still spun";
        EXPECT_FALSE(marked_after);
        EXPECT_GE(wq->cpu_pwq->stats[PWQ_STAT_CPU_INTENSIVE], 1u);
        // The threshold is global, so the old value goes back for later tests.
        wq_cpu_intensive_thresh_us = saved;
        destroy_workqueue(wq);
    });
}

// Draining a workqueue whose item keeps queueing itself warns at the 10th, 100th and 200th
// flush and at no other.
TEST_F(wq_core, a_long_drain_warns_at_ten_one_hundred_and_two_hundred_tries)
{
    wq_test::run([] {
        static workqueue *wq;
        static int left;
        static work_item chain;
        wq = alloc_workqueue("wq-drain", WQ_PERCPU, 0);
        ASSERT_TRUE(wq);
        // Each flush sees about one run of the chain, so 250 runs carry the drain past its 200th
        // try.
        left = 250;
        // Each run sleeps a tick before it queues the next: every flush of the drain sees the
        // next one pending.
        INIT_WORK(&chain, [](work_item *w) {
            schedule_timeout_uninterruptible(1);
            if (--left > 0)
                queue_work(wq, w);
        });
        queue_work(wq, &chain);
        test_log::clear();
        drain_workqueue(wq);
        // The drain returns only after the chain has ended by itself. It does not cut the chain
        // short.
        EXPECT_EQ(left, 0);
        std::string log = test_log::plain();
        for (unsigned tries : {10u, 100u, 200u})
            EXPECT_NE(log.find("workqueue wq-drain: drain_workqueue() isn't complete after " + std::to_string(tries) +
                               " tries\n"),
                      std::string::npos)
                << tries << "\n" << log;
        // Counts every such message in the log, so a warning at some other try would raise the
        // total above three.
        size_t warnings = 0;
        for (size_t at = log.find("isn't complete"); at != std::string::npos; at = log.find("isn't complete", at + 1))
            warnings++;
        EXPECT_EQ(warnings, 3u) << log;
        destroy_workqueue(wq);
    });
}

// With 32,769 calls pending, the next one runs at once in the caller (with its own cookie);
// every call runs and the cookies stay consecutive.
TEST_F(wq_core, async_runs_a_call_inline_once_32769_are_pending)
{
    wq_test::run([] {
        constexpr int PENDING = 32769;
        static int ran;
        static async_cookie_t inline_cookie;
        static bool inline_in_caller;
        static task_struct *caller;
        ran = 0;
        inline_cookie = 0;
        caller = current;
        // Nothing runs while the caller keeps the processor.
        preempt_disable();
        async_cookie_t first = async_schedule([](void *, async_cookie_t) { ran++; }, nullptr);
        // Starts at 1 because the call above was the first: together they make 32769 pending.
        for (int i = 1; i < PENDING; i++)
            async_schedule([](void *, async_cookie_t) { ran++; }, nullptr);
        EXPECT_EQ(ran, 0) << "all queued";
        async_cookie_t last = async_schedule(
            [](void *, async_cookie_t cookie) {
                ran++;
                inline_cookie = cookie;
                // Compares the running thread with the one that scheduled the call, which tells an
                // inline run from a quick worker.
                inline_in_caller = current == caller;
            },
            nullptr);
        EXPECT_EQ(ran, 1) << "the next call ran at once";
        EXPECT_TRUE(inline_in_caller);
        EXPECT_EQ(inline_cookie, last);
        // The pending calls hold the cookies first to first + 32768, so the inline call gets the
        // next one, first + 32769.
        EXPECT_EQ(last, first + PENDING);
        preempt_enable();
        async_synchronize_full();
        // The 32769 queued calls and the one that ran inline: 32770 in all.
        EXPECT_EQ(ran, PENDING + 1);
    });
}
