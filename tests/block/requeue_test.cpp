// Requeueing, polling and the request time-out scan on memdisk's multi-queue face: where a
// requeued request goes back in, the delayed kick, time-outs of requests the driver never
// completes (once per dispatch to the driver, again after a reset, at once after an abort), the idle scan, and
// polled completion.
#include <string>
#include <vector>

#include <vorel/blk-mq.h>
#include <vorel/jiffies.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/timer.h>

#include "block_env.h"

using namespace vorel;
using block_test::endio_record;

namespace {

// The bio covers 4096 bytes, or 8 sectors, of a page the caller owns. It carries the bare address
// of r, so both r and pg must live until the bio has completed.
bio *read_bio(block_device *bdev, u64 sector, page *pg, endio_record *r, blk_opf_t flags = 0)
{
    bio *b = bio_alloc(bdev, 1, REQ_OP_READ | flags, GFP_KERNEL);
    b->iter.sector = sector;
    __bio_add_page(b, pg, 4096, 0);
    b->end_io = block_test::record_endio;
    b->private_data = r;
    return b;
}

// Comparing request pointers, not sectors, tells the requests apart even though the requeue test
// gives them no distinct positions.
std::vector<request *> seen_order(memdisk::memdisk *md)
{
    std::vector<request *> v;
    for (auto &r : md->rqs)
        v.push_back(r.rq);
    return v;
}

} // namespace

TEST(blk_requeue, a_prepared_request_goes_to_the_dispatch_tail_and_others_to_the_queue_head)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create_mq(1024);
        request_queue *q = md->q;
        request *z = blk_mq_alloc_request(q, REQ_OP_READ, 0), *w = blk_mq_alloc_request(q, REQ_OP_READ, 0);
        request *x = blk_mq_alloc_request(q, REQ_OP_READ, 0), *y = blk_mq_alloc_request(q, REQ_OP_READ, 0);
        blk_mq_hw_ctx *hctx = x->mq_hctx;
        // Stopping the context keeps the requests parked on their lists, so the test can look at
        // where each one was put before anything is dispatched.
        blk_mq_stop_hw_queue(hctx);
        // Already waiting: z on the dispatch list, w in the software queue.
        blk_mq_request_bypass_insert(z, 0);
        blk_mq_insert_request(w, 0);
        // Two started requests given back; x was prepared by the driver.
        blk_mq_start_request(x);
        blk_mq_start_request(y);
        // This flag is the one difference between x and y, and it decides their places: x goes
        // behind z on the dispatch list, and y goes to the head of the software queue.
        x->rq_flags |= RQF_DONTPREP;
        // Passing false puts x on the requeue list without starting the requeue work. The call for
        // y passes true, and that single kick moves both.
        blk_mq_requeue_request(x, false);
        blk_mq_requeue_request(y, true);
        block_test::settle();
        // Requeueing takes a started request back to idle, so it can be started afresh when it is
        // dispatched again.
        EXPECT_EQ(blk_mq_rq_state(x), MQ_RQ_IDLE);
        EXPECT_TRUE(md->rqs.empty()) << "the stopped context dispatched nothing";
        EXPECT_EQ(list_first_entry(&hctx->dispatch, &request::queuelist), z);
        EXPECT_EQ(list_last_entry(&hctx->dispatch, &request::queuelist), x);
        // These are the software queue of CPU 0 and its list for this context's type. Here y must
        // stand ahead of w although w was inserted earlier.
        list_head *sw = &q->queue_ctx[0].rq_lists[hctx->type];
        EXPECT_EQ(list_first_entry(sw, &request::queuelist), y);
        EXPECT_EQ(list_last_entry(sw, &request::queuelist), w);
        blk_mq_start_hw_queue(hctx);
        block_test::settle();
        // The dispatch list is emptied before the software queue, giving z, x and then y, w.
        EXPECT_EQ(seen_order(md), (std::vector<request *>{z, x, y, w}));
        memdisk::destroy(md);
    });
}

TEST(blk_requeue, a_delayed_kick_of_10_ms_runs_the_requeue_work_after_10_jiffies)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create_mq(1024);
        request *x = blk_mq_alloc_request(md->q, REQ_OP_READ, 0);
        blk_mq_start_request(x);
        // No kick is asked for, so x stays on the requeue list until the delayed work set up below
        // runs.
        blk_mq_requeue_request(x, false);
        unsigned long start = jiffies;
        blk_mq_delay_kick_requeue_list(md->q, 10);
        EXPECT_EQ(md->q->requeue_work.timer.expires - start, 10ul);
        // Nine jiffies is one short of the delay, so nothing may have been dispatched yet. Two
        // more bring the total to 11, past the expiry, and the flush then waits for the work the
        // timer has queued.
        schedule_timeout_uninterruptible(9);
        EXPECT_TRUE(md->rqs.empty());
        schedule_timeout_uninterruptible(2);
        flush_workqueue(kblockd_workqueue);
        ASSERT_EQ(md->rqs.size(), 1u);
        EXPECT_EQ(md->rqs[0].rq, x);
        memdisk::destroy(md);
    });
}

namespace {
// Both values are in jiffies. The first row leaves the time-out at 0 and expects the default of
// 30000; the second sets 5000 and expects exactly that to be used.
struct timeout_case {
    unsigned set_timeout;  // the tag set's time-out (0: the default)
    unsigned expect_after; // jiffies from dispatch to the driver's timeout operation
};
constexpr timeout_case timeout_cases[] = {{0, 30000}, {5000, 5000}};
} // namespace

TEST(blk_timeout, a_request_never_completed_reaches_the_timeout_operation_once_per_issue)
{
    block_test::run([] {
        for (auto &c : timeout_cases) {
            memdisk::mq_config cfg;
            cfg.timeout = true;
            cfg.timeout_jiffies = c.set_timeout;
            memdisk::memdisk *md = memdisk::create_mq(1024, cfg);
            // The driver keeps the request without completing it, so the time-out scan is what
            // brings it up again. BLK_EH_DONE then says that the driver has dealt with it and no
            // new deadline is wanted.
            md->hold_requests = true;
            md->timeout_ret = BLK_EH_DONE;
            page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
            endio_record r;
            unsigned long issued = jiffies;
            submit_bio(read_bio(md->whole, 0, pg, &r));
            ASSERT_EQ(md->rqs.size(), 1u);
            request *rq = md->rqs[0].rq;
            // The queue's timer (and this sleep) may run late by the timer wheel's granularity,
            // an eighth: the times recorded by the driver tell when it was asked.
            schedule_timeout_uninterruptible(c.expect_after + c.expect_after / 4);
            flush_workqueue(kblockd_workqueue);
            ASSERT_EQ(md->timeouts.size(), 1u) << c.expect_after;
            EXPECT_EQ(md->timeouts[0], rq);
            // The flag stays set after this answer, and it is what makes later scans pass over the
            // request.
            EXPECT_TRUE(rq->rq_flags & RQF_TIMED_OUT);
            EXPECT_GE(long(md->timeout_jiffies[0] - issued), long(c.expect_after));
            // The upper bound allows an eighth of lateness plus a fixed margin: 30000 + 3750 +
            // 1100 = 34850 for the default, and 5000 + 625 + 1100 = 6725 for the second row.
            EXPECT_LE(long(md->timeout_jiffies[0] - issued), long(c.expect_after + c.expect_after / 8 + 1100));
            // Handled: later scans leave it alone.
            schedule_timeout_uninterruptible(3 * c.expect_after);
            flush_workqueue(kblockd_workqueue);
            EXPECT_EQ(md->timeouts.size(), 1u) << c.expect_after;
            // The time-out did not end the bio, so the test completes the request by hand. That
            // has to happen before the disk is destroyed and the page freed, and the bio must end
            // exactly once.
            blk_mq_complete_request(rq);
            EXPECT_EQ(r.calls, 1);
            memdisk::destroy(md);
            __free_pages(pg, 0);
        }
    });
}

TEST(blk_timeout, a_reset_timer_answer_gets_the_request_again_after_its_full_timeout)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.timeout = true;
        memdisk::memdisk *md = memdisk::create_mq(1024, cfg);
        md->hold_requests = true;
        // This answer gives the request back to the block layer with a new deadline, so an
        // unfinished request is reported again, unlike with BLK_EH_DONE.
        md->timeout_ret = BLK_EH_RESET_TIMER;
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        endio_record r;
        submit_bio(read_bio(md->whole, 0, pg, &r));
        request *rq = md->rqs[0].rq;
        unsigned long issued = jiffies;
        schedule_timeout_uninterruptible(30000 + 30000 / 4);
        flush_workqueue(kblockd_workqueue);
        ASSERT_EQ(md->timeouts.size(), 1u);
        // A flag left set would hide the request from the next scan, and the second report would
        // never come.
        EXPECT_FALSE(rq->rq_flags & RQF_TIMED_OUT) << "re-armed";
        // Together with the first sleep this makes 67500 jiffies since submission. The second
        // report can't be due before 60000, two full time-outs, so the wait leaves room for the
        // timer's lateness.
        schedule_timeout_uninterruptible(30000);
        flush_workqueue(kblockd_workqueue);
        ASSERT_EQ(md->timeouts.size(), 2u);
        EXPECT_GE(long(md->timeout_jiffies[0] - issued), 30000l);
        EXPECT_GE(long(md->timeout_jiffies[1] - md->timeout_jiffies[0]), 30000l) << "a full time-out after the reset";
        // The answer is switched before completion so that a late scan would no longer re-arm the
        // request during teardown.
        md->timeout_ret = BLK_EH_DONE;
        blk_mq_complete_request(rq);
        memdisk::destroy(md);
        __free_pages(pg, 0);
    });
}

TEST(blk_timeout, an_abort_scans_at_once_and_an_idle_scan_marks_contexts_idle_without_rearming)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.timeout = true;
        memdisk::memdisk *md = memdisk::create_mq(1024, cfg);
        md->hold_requests = true;
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        endio_record r;
        submit_bio(read_bio(md->whole, 0, pg, &r));
        request *rq = md->rqs[0].rq;
        // An abort makes the request's deadline fall due now and starts the scan, so flushing the
        // workqueue is enough and no sleep is needed.
        blk_abort_request(rq);
        flush_workqueue(kblockd_workqueue);
        ASSERT_EQ(md->timeouts.size(), 1u);
        blk_mq_complete_request(rq);
        EXPECT_EQ(r.calls, 1);
        // Nothing in flight: the scan marks the context idle and leaves the timer alone.
        timer_delete_sync(&md->q->timeout);
        blk_mq_hw_ctx *hctx = md->q->queue_hw_ctx[0];
        // The active bit and the count of active queues belong together: marking a context idle
        // clears the one and lowers the other. Both are set by hand here, as if the context had
        // been using shared tags.
        set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state);
        hctx->tags->active_queues++;
        // The work function is called directly, so its effects can be checked as soon as it
        // returns.
        blk_mq_timeout_work(&md->q->timeout_work);
        EXPECT_FALSE(test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state));
        EXPECT_EQ(hctx->tags->active_queues, 0u);
        EXPECT_FALSE(timer_pending(&md->q->timeout));
        EXPECT_EQ(md->timeouts.size(), 1u);
        memdisk::destroy(md);
        __free_pages(pg, 0);
    });
}

TEST(blk_poll, a_oneshot_poll_asks_the_driver_once_and_a_queue_without_poll_queues_never)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.poll = true;
        // Three maps on three hardware queues give the poll type a queue of its own, and its map's
        // queue_offset is the index of that queue. With deferred completion, a request stays in
        // flight until something asks the driver about it.
        cfg.nr_maps = 3;
        cfg.nr_hw_queues = 3;
        cfg.deferred = true;
        memdisk::memdisk *md = memdisk::create_mq(1024, cfg);
        blk_mq_hw_ctx *poll_hctx = md->q->queue_hw_ctx[md->set.map[HCTX_TYPE_POLL].queue_offset];
        EXPECT_EQ(poll_hctx->type, HCTX_TYPE_POLL);
        // Nothing is in flight, so the driver finds nothing and the result is 0. BLK_POLL_ONESHOT
        // ends the loop after that first call, where polling could otherwise go on asking.
        EXPECT_EQ(blk_hctx_poll(md->q, poll_hctx, nullptr, BLK_POLL_ONESHOT), 0);
        EXPECT_EQ(md->poll_calls, 1u);
        // A polled bio is found by polling: submit_bio_wait drives the driver's poll.
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        memdisk::write_bytes(md, 0, "polled", 6);
        bio *b = bio_alloc(md->whole, 1, REQ_OP_READ | REQ_POLLED, GFP_KERNEL);
        __bio_add_page(b, pg, 4096, 0);
        // The count is taken just before the submission because the oneshot poll has already
        // raised it; the test needs to see it grow during the wait.
        unsigned before = md->poll_calls;
        EXPECT_EQ(submit_bio_wait(b), 0);
        EXPECT_GT(md->poll_calls, before);
        ASSERT_EQ(md->rqs.size(), 1u);
        // Freeing a request clears its mq_hctx. The pointer in md->rqs can still be read because
        // requests belong to the tag set, not to a single I/O.
        EXPECT_EQ(md->rqs[0].rq->mq_hctx, nullptr) << "freed";
        EXPECT_TRUE(md->in_flight.empty());
        EXPECT_EQ(std::string(static_cast<char *>(page_address(pg)), 6), "polled");
        bio_put(b);
        memdisk::destroy(md);

        // The operation exists but the set has no poll queues.
        memdisk::mq_config plain;
        plain.poll = true;
        memdisk::memdisk *np = memdisk::create_mq(1024, plain);
        // Having a poll operation is not enough: without a poll map both entry points return 0 and
        // the driver is not called. The request passed to blk_rq_poll is never started, so it is
        // simply freed afterwards.
        EXPECT_EQ(blk_mq_poll(np->q, 0, nullptr, 0), 0);
        request *rq = blk_mq_alloc_request(np->q, REQ_OP_READ, 0);
        EXPECT_EQ(blk_rq_poll(rq, nullptr, 0), 0);
        EXPECT_EQ(np->poll_calls, 0u);
        blk_mq_free_request(rq);
        memdisk::destroy(np);
        __free_pages(pg, 0);
    });
}
