// The request QoS chain with a test policy attached to memdisk's multi-queue queue: attaching
// and detaching policies, the hooks the request layer calls, the in-flight slot hand-over of
// rq_qos_wait and the depth calculator.
#include <vector>

#include <vorel/blk-mq.h>
#include <vorel/blk-rq-qos.h>
#include <vorel/completion.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mutex.h>
#include <vorel/sched.h>

#include "block_env.h"

using namespace vorel;
using block_test::endio_record;

namespace {

// A policy that records what its hooks see.
struct test_policy {
    rq_qos rqos;
    // Each counter rises by one per hook call, so the tests can compare exact numbers.
    unsigned throttle = 0, track = 0, merge = 0, issue = 0, requeue = 0, done = 0, cleanup = 0, depth = 0, exits = 0;
    // Bios in the order they reached done_bio; the pointers are only compared, never followed.
    std::vector<bio *> done_bios;
};
// Steps back from the embedded rqos to the test_policy around it, so r must point at the rqos
// member of a test_policy.
test_policy *policy_of(rq_qos *r) { return container_of(r, test_policy, rqos); }

// The lambdas capture nothing, as they must convert to plain function pointers; their state is
// therefore found through policy_of.
const rq_qos_ops test_ops = {
    .throttle = [](rq_qos *r, bio *) { policy_of(r)->throttle++; },
    .track = [](rq_qos *r, request *, bio *) { policy_of(r)->track++; },
    .merge = [](rq_qos *r, request *, bio *) { policy_of(r)->merge++; },
    .issue = [](rq_qos *r, request *) { policy_of(r)->issue++; },
    .requeue = [](rq_qos *r, request *) { policy_of(r)->requeue++; },
    .done = [](rq_qos *r, request *) { policy_of(r)->done++; },
    .done_bio = [](rq_qos *r, bio *b) { policy_of(r)->done_bios.push_back(b); },
    .cleanup = [](rq_qos *r, bio *) { policy_of(r)->cleanup++; },
    .queue_depth_changed = [](rq_qos *r) { policy_of(r)->depth++; },
    .exit = [](rq_qos *r) { policy_of(r)->exits++; },
    .debugfs_attrs = nullptr,
};

// Attaches p under rq_qos_mutex and passes on the result of rq_qos_add. Policies share test_ops
// and differ only by id. The chain links to p->rqos itself, so p must stay alive until it is
// detached.
int add(memdisk::memdisk *md, test_policy *p, int id)
{
    mutex_lock(&md->q->rq_qos_mutex);
    int ret = rq_qos_add(&p->rqos, &md->disk, id, &test_ops);
    mutex_unlock(&md->q->rq_qos_mutex);
    return ret;
}

void del(memdisk::memdisk *md, test_policy *p)
{
    mutex_lock(&md->q->rq_qos_mutex);
    rq_qos_del(&p->rqos);
    mutex_unlock(&md->q->rq_qos_mutex);
}

bool qos_enabled(memdisk::memdisk *md) { return test_bit(QUEUE_FLAG_QOS_ENABLED, &md->q->queue_flags); }

// Builds a read of one 4096-byte page, which fills the single vector asked of bio_alloc. The
// record r is reached through private_data at completion, so it must outlive the bio.
bio *read_bio(block_device *bdev, u64 sector, page *pg, endio_record *r)
{
    bio *b = bio_alloc(bdev, 1, REQ_OP_READ, GFP_KERNEL);
    b->iter.sector = sector;
    __bio_add_page(b, pg, 4096, 0);
    b->end_io = block_test::record_endio;
    b->private_data = r;
    return b;
}

} // namespace

TEST(rq_qos, a_used_id_is_refused_and_removing_the_last_policy_clears_the_flag)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create_mq(1024);
        test_policy a, b, c;
        EXPECT_FALSE(qos_enabled(md));
        EXPECT_EQ(add(md, &a, 1), 0);
        EXPECT_TRUE(qos_enabled(md));
        EXPECT_EQ(add(md, &b, 1), -EBUSY);
        // The refused policy leaves the chain as it was: a is still the head, with nothing behind
        // it.
        EXPECT_EQ(md->q->rq_qos, &a.rqos);
        EXPECT_EQ(a.rqos.next, nullptr);
        EXPECT_EQ(add(md, &c, 2), 0);
        EXPECT_EQ(md->q->rq_qos, &c.rqos) << "pushed at the head";
        EXPECT_EQ(c.rqos.next, &a.rqos);
        // The depth hook reaches every policy.
        blk_set_queue_depth(md->q, 32);
        EXPECT_EQ(a.depth, 1u);
        EXPECT_EQ(c.depth, 1u);
        // A policy that is not attached: the chain and the flag stay.
        del(md, &b);
        EXPECT_TRUE(qos_enabled(md));
        // Takes the head away while a is still behind it, so the flag has to stay set until a goes
        // too.
        del(md, &c);
        EXPECT_TRUE(qos_enabled(md));
        EXPECT_EQ(md->q->rq_qos, &a.rqos);
        del(md, &a);
        EXPECT_FALSE(qos_enabled(md));
        EXPECT_EQ(md->q->rq_qos, nullptr);
        // Exit detaches every policy with its exit operation.
        EXPECT_EQ(add(md, &a, 1), 0);
        EXPECT_EQ(add(md, &c, 2), 0);
        // Called without rq_qos_mutex held, unlike rq_qos_add and rq_qos_del.
        rq_qos_exit(md->q);
        // Both policies were also removed by rq_qos_del earlier, so a count of exactly one shows
        // that only rq_qos_exit runs the exit operation.
        EXPECT_EQ(a.exits, 1u);
        EXPECT_EQ(c.exits, 1u);
        EXPECT_FALSE(qos_enabled(md));
        EXPECT_EQ(md->q->rq_qos, nullptr);
        memdisk::destroy(md);
    });
}

TEST(rq_qos, the_request_layer_calls_each_hook_once_per_event_and_a_merged_bio_ends_once)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create_mq(1024);
        test_policy p;
        ASSERT_EQ(add(md, &p, 1), 0);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        endio_record r1, r2;
        // A 4096-byte read covers 8 sectors of 512 bytes, so the second bio starts at sector 8,
        // right where the first ends. Both can share one page because the data is not checked.
        bio *first = read_bio(md->whole, 0, pg, &r1), *second = read_bio(md->whole, 8, pg, &r2);
        blk_plug plug;
        // The plug holds back the first request, so that it is still there for the second bio to
        // merge into.
        blk_start_plug(&plug);
        submit_bio(first);
        submit_bio(second); // merges at the back of the plugged request
        blk_finish_plug(&plug);
        EXPECT_EQ(md->rqs.size(), 1u);
        EXPECT_EQ(md->rqs[0].nr_bios, 2u);
        EXPECT_EQ(r1.calls, 1);
        EXPECT_EQ(r2.calls, 1);
        // Only the first bio is throttled and tracked, as it needs a new request; the second is
        // counted by the merge hook instead. The done hook runs per request, not per bio.
        EXPECT_EQ(p.throttle, 1u);
        EXPECT_EQ(p.track, 1u);
        EXPECT_EQ(p.merge, 1u);
        EXPECT_EQ(p.done, 1u);
        EXPECT_EQ(p.cleanup, 0u);
        // Each bio that went through the throttle or merge hooks reaches done_bio once.
        EXPECT_EQ(p.done_bios, (std::vector<bio *>{first, second}));
        // Requeue and start (rq_qos_issue is called only when latency statistics are collected).
        blk_queue_flag_set(QUEUE_FLAG_STATS, md->q);
        // Allocated directly, without a bio, so that the test itself can drive start, requeue and
        // free.
        request *rq = blk_mq_alloc_request(md->q, REQ_OP_READ, 0);
        blk_mq_start_request(rq);
        EXPECT_EQ(p.issue, 1u);
        // Passing false leaves the requeue list unkicked, so the request stays there for the test
        // to take off.
        blk_mq_requeue_request(rq, false);
        EXPECT_EQ(p.requeue, 1u);
        blk_queue_flag_clear(QUEUE_FLAG_STATS, md->q);
        unsigned long flags;
        // The request must leave the requeue list, under its lock, before it is freed; otherwise
        // the list would keep a pointer to a freed request.
        spin_lock_irqsave(&md->q->requeue_lock, flags);
        list_del_init(&rq->queuelist);
        spin_unlock_irqrestore(&md->q->requeue_lock, flags);
        blk_mq_free_request(rq);
        // Freeing a request that was never completed still runs the done hook, taking the count
        // from 1 to 2.
        EXPECT_EQ(p.done, 2u);
        del(md, &p);
        memdisk::destroy(md);
        __free_pages(pg, 0);
    });
}

namespace {
constexpr unsigned SLOT_LIMIT = 1;
// Raises inflight only while it is below the limit and tells whether it did. With a limit of 1,
// inflight 0 becomes 1 and succeeds, while inflight 1 is left alone and fails.
bool take_slot(rq_wait *rqw, void *) { return rq_wait_inc_below(rqw, SLOT_LIMIT); }
// Undoes one take_slot, for a waiter that ends up with two slots: one from its own attempt and one
// from a waker. Without it inflight would stay too high and block later waiters.
void give_back(rq_wait *rqw, void *) { atomic_dec(&rqw->inflight); }

struct sleeper {
    rq_wait *rqw;
    completion done;
};
int sleeper_fn(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    // Returns only once a slot is held. The thread never gives it back; the test lowers inflight
    // on its behalf.
    rq_qos_wait(s->rqw, nullptr, take_slot, give_back);
    complete(&s->done);
    return 0;
}
} // namespace

TEST(rq_qos, rq_qos_wait_hands_a_freed_slot_to_exactly_one_sleeper)
{
    block_test::run([] {
        rq_wait rqw;
        rq_wait_init(&rqw);
        rq_qos_wait(&rqw, nullptr, take_slot, give_back); // free: taken at once
        EXPECT_EQ(atomic_read(&rqw.inflight), 1);
        sleeper s[2];
        for (auto &x : s) {
            x.rqw = &rqw;
            init_completion(&x.done);
            task_struct *t = kthread_create(sleeper_fn, &x, "qos-sleeper");
            ASSERT_FALSE(IS_ERR(t));
            wake_up_process(t);
            // Gives this thread time to queue up before the next is created, so that s[0] waits
            // ahead of s[1].
            msleep(10);
        }
        EXPECT_FALSE(completion_done(&s[0].done));
        EXPECT_FALSE(completion_done(&s[1].done));
        // One slot freed, every sleeper woken: the first takes it, the walk stops there.
        atomic_dec(&rqw.inflight);
        wake_up_all(&rqw.wait);
        msleep(10);
        EXPECT_TRUE(completion_done(&s[0].done));
        EXPECT_FALSE(completion_done(&s[1].done));
        EXPECT_EQ(atomic_read(&rqw.inflight), 1);
        // Returns the slot s[0] was holding, so that the next wake-up can serve s[1].
        atomic_dec(&rqw.inflight);
        wake_up_all(&rqw.wait);
        wait_for_completion(&s[1].done);
        EXPECT_EQ(atomic_read(&rqw.inflight), 1);
        // No waiter may remain queued, since rqw lives on this stack frame.
        EXPECT_FALSE(waitqueue_active(&rqw.wait));
    });
}

TEST(rq_qos, depth_scaling_from_the_device_and_default_depths)
{
    struct depth_case {
        unsigned queue_depth, default_depth;
        // Positive steps shrink the depth, negative ones grow it, and 0 leaves it unscaled.
        int step;
        unsigned max_depth;
        bool at_max;
    };
    // Scaling starts from the smaller of the two depths, so 8 and 64 give 8. It then shifts that
    // depth less one and adds one back: from 16, step -1 gives 1 + (15 << 1) = 31.
    constexpr depth_case cases[] = {
        {1, 64, 0, 2, true},   // a depth-1 device: unscaled maximum of 2
        {1, 64, 1, 1, false},  // scaled down
        {1, 64, -1, 2, true},
        {64, 16, 0, 16, false},
        {64, 16, 1, 8, false},  // 1 + (15 >> 1)
        {64, 16, 40, 1, false}, // the shift stops at 31
        {64, 16, -1, 31, false},
        {64, 16, -2, 48, true}, // 61 capped at three quarters of the device depth
        {8, 64, 0, 8, false},
    };
    for (auto &c : cases) {
        rq_depth d = {};
        d.queue_depth = c.queue_depth;
        d.default_depth = c.default_depth;
        d.scale_step = c.step;
        // The return value says whether the maximum was reached; the depth itself is written to
        // max_depth.
        EXPECT_EQ(rq_depth_calc_max_depth(&d), c.at_max) << c.queue_depth << " " << c.step;
        EXPECT_EQ(d.max_depth, c.max_depth) << c.queue_depth << " " << c.step;
    }
    // Scaling up stops at the maximum; scaling down stops at 1, a hard throttle resetting the step.
    rq_depth d = {};
    d.queue_depth = 64;
    d.default_depth = 16;
    rq_depth_calc_max_depth(&d);
    // Moves the step from 0 to -1, which gives 31, still under the cap of 48.
    EXPECT_TRUE(rq_depth_scale_up(&d));
    EXPECT_EQ(d.max_depth, 31u);
    // Step -2 would give 61, so the cap of 48 applies and scaled_max is set, which makes the next
    // call refuse.
    EXPECT_TRUE(rq_depth_scale_up(&d));
    EXPECT_TRUE(d.scaled_max);
    EXPECT_FALSE(rq_depth_scale_up(&d));
    // The hard throttle jumps from step -2 straight to 0 and depth 16, rather than going back
    // through 31.
    EXPECT_TRUE(rq_depth_scale_down(&d, true));
    EXPECT_EQ(d.scale_step, 0);
    EXPECT_EQ(d.max_depth, 16u);
    // Goes through 8, 4 and 2 down to 1, as 15 is shifted right by one more bit each time.
    while (d.max_depth > 1)
        EXPECT_TRUE(rq_depth_scale_down(&d, false));
    EXPECT_FALSE(rq_depth_scale_down(&d, false));
}
