// Request statistics: the bucket records and their folding, the QUEUE_FLAG_STATS rules of
// accounting users and callbacks, and callbacks fed by a memory disk's completions whose
// latencies the test sets, folded by their window timers.
#include <gtest/gtest.h>

#include <vector>

#include <vorel/blk-mq.h>
#include <vorel/blk-stat.h>
#include <vorel/jiffies.h>
#include <vorel/timekeeping.h>

#include "block_env.h"

using namespace vorel;
using block_test::run;

namespace stat_test {

memdisk::memdisk *make(const char *name)
{
    // The latencies the tests set reach back at most 2 s from the clock.
    while (ktime_get_ns() <= 2000000000ull)
        schedule_timeout_uninterruptible(msecs_to_jiffies(100));
    memdisk::disk_config c;
    c.name = name;
    c.nr_sectors = 4096;
    c.flags = DISK_FLAG_NO_PART;
    memdisk::mq_config m;
    m.deferred = true;
    m.write_zeroes_sectors = 64;
    return memdisk::create_mq_disk(c, m);
}

// Completes the disk's deferred requests as if each had started latency_ns ago.
void complete_after(memdisk::memdisk *md, u64 latency_ns)
{
    // Stamps that far back must still lie after the clock's start.
    while (ktime_get_ns() <= latency_ns)
        schedule_timeout_uninterruptible(msecs_to_jiffies(100));
    u64 now = ktime_get_ns();
    for (request *rq : md->in_flight) {
        rq->io_start_time_ns = now - latency_ns;
        rq->start_time_ns = now - latency_ns;
    }
    memdisk::fire_interrupt(md);
}

void submit_reads(memdisk::memdisk *md, page *pg, unsigned n, u64 first_sector, blk_opf_t opf = REQ_OP_READ)
{
    for (unsigned i = 0; i < n; i++) {
        bio *b = bio_alloc(md->whole, 1, opf, GFP_KERNEL);
        b->iter.sector = first_sector + 16 * i; // apart: no merges
        __bio_add_page(b, pg, 4096, 0);
        submit_bio(b);
    }
}

int windows_ended;
void count_window(blk_stat_callback *) { windows_ended++; }
// Reads in bucket 0, writes in 1, the rest ignored.
int by_direction(const request *rq)
{
    switch (req_op(rq)) {
    case REQ_OP_READ:
        return 0;
    case REQ_OP_WRITE:
        return 1;
    default:
        return -1;
    }
}
int everything_in_zero(const request *) { return 0; }

} // namespace stat_test

using namespace stat_test;

TEST(blk_stat, folding_keeps_the_mean_and_an_empty_bucket_changes_nothing)
{
    run([] {
        blk_rq_stat cpu, window;
        blk_rq_stat_init(&cpu);
        blk_rq_stat_init(&window);
        EXPECT_EQ(window.min, ~u64(0));
        EXPECT_EQ(window.max, 0u);
        // 1..1000 us: the mean is 500.5 us.
        for (u64 us = 1; us <= 1000; us++)
            blk_rq_stat_add(&cpu, us * 1000);
        blk_rq_stat_sum(&window, &cpu);
        EXPECT_EQ(window.mean, 500500u);
        EXPECT_EQ(window.min, 1000u);
        EXPECT_EQ(window.max, 1000000u);
        EXPECT_EQ(window.nr_samples, 1000u);
        // A CPU bucket without samples leaves the window's results alone.
        blk_rq_stat empty;
        blk_rq_stat_init(&empty);
        blk_rq_stat_sum(&window, &empty);
        EXPECT_EQ(window.mean, 500500u);
        EXPECT_EQ(window.min, 1000u);
        EXPECT_EQ(window.max, 1000000u);
        EXPECT_EQ(window.nr_samples, 1000u);
        // A second fold weighs both sides by their sample counts: 1000 x 500500 + 1000 x 2000000.
        blk_rq_stat more;
        blk_rq_stat_init(&more);
        for (int i = 0; i < 1000; i++)
            blk_rq_stat_add(&more, 2000000);
        blk_rq_stat_sum(&window, &more);
        EXPECT_EQ(window.mean, 1250250u);
        EXPECT_EQ(window.max, 2000000u);
        EXPECT_EQ(window.nr_samples, 2000u);
    });
}

TEST(blk_stat, the_flag_is_set_by_the_first_user_and_cleared_after_the_last)
{
    run([] {
        auto *md = make("stata");
        ASSERT_TRUE(md);
        request_queue *q = md->q;
        ASSERT_EQ(block_test::sysfs_write("block/stata/queue/scheduler", "none"), 4);
        auto flag = [&] { return test_bit(QUEUE_FLAG_STATS, &q->queue_flags); };
        ASSERT_FALSE(flag());
        blk_stat_callback *cb = blk_stat_alloc_callback(count_window, everything_in_zero, 1, nullptr);
        blk_stat_callback *cb2 = blk_stat_alloc_callback(count_window, everything_in_zero, 1, nullptr);
        ASSERT_TRUE(cb && cb2);
        // Accounting first, then a callback; the callback leaves while accounting stays.
        blk_stat_enable_accounting(q);
        EXPECT_TRUE(flag());
        blk_stat_add_callback(q, cb);
        blk_stat_remove_callback(q, cb);
        EXPECT_TRUE(flag());
        blk_stat_enable_accounting(q);
        blk_stat_disable_accounting(q);
        EXPECT_TRUE(flag());
        blk_stat_disable_accounting(q);
        EXPECT_FALSE(flag());
        // Two callbacks: the flag stays until the second leaves.
        blk_stat_add_callback(q, cb);
        EXPECT_TRUE(flag());
        blk_stat_add_callback(q, cb2);
        blk_stat_remove_callback(q, cb);
        EXPECT_TRUE(flag());
        // Accounting that ends while a callback remains keeps the flag.
        blk_stat_enable_accounting(q);
        blk_stat_disable_accounting(q);
        EXPECT_TRUE(flag());
        blk_stat_remove_callback(q, cb2);
        EXPECT_FALSE(flag());
        blk_stat_free_callback(cb);
        blk_stat_free_callback(cb2);
        blk_stat_free_callback(nullptr);
        synchronize_rcu();
        memdisk::destroy_disk(md);
    });
}

TEST(blk_stat, two_callbacks_see_every_request_and_a_negative_bucket_ignores_one)
{
    run([] {
        auto *md = make("statb");
        ASSERT_TRUE(md);
        request_queue *q = md->q;
        ASSERT_EQ(block_test::sysfs_write("block/statb/queue/scheduler", "none"), 4);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        blk_stat_callback *dir = blk_stat_alloc_callback(count_window, by_direction, 2, nullptr);
        blk_stat_callback *all = blk_stat_alloc_callback(count_window, everything_in_zero, 1, nullptr);
        ASSERT_TRUE(dir && all);
        blk_stat_add_callback(q, dir);
        blk_stat_add_callback(q, all);
        blk_stat_activate_msecs(dir, 100);
        blk_stat_activate_msecs(all, 100);
        // Reads of 1 ms, writes of 3 ms, and a write-zeroes request that the direction
        // callback's bucket function turns away.
        submit_reads(md, pg, 4, 0);
        ASSERT_EQ(md->in_flight.size(), 4u);
        for (request *rq : md->in_flight)
            EXPECT_TRUE(rq->rq_flags & RQF_STATS);
        complete_after(md, 1000000);
        submit_reads(md, pg, 2, 1024, REQ_OP_WRITE);
        complete_after(md, 3000000);
        bio *z = bio_alloc(md->whole, 0, REQ_OP_WRITE_ZEROES, GFP_KERNEL);
        z->iter.sector = 3000;
        z->iter.size = 4096;
        submit_bio(z);
        ASSERT_EQ(md->in_flight.size(), 1u);
        complete_after(md, 5000000);
        windows_ended = 0;
        schedule_timeout_uninterruptible(msecs_to_jiffies(150));
        EXPECT_EQ(windows_ended, 2);
        EXPECT_EQ(dir->stat[0].nr_samples, 4u);
        EXPECT_EQ(dir->stat[1].nr_samples, 2u);
        EXPECT_EQ(all->stat[0].nr_samples, 7u);
        // The disk's own work between the stamp and the completion is at most a few us.
        EXPECT_GE(dir->stat[0].min, 1000000u);
        EXPECT_LT(dir->stat[0].max, 1000000u + 100000u);
        EXPECT_GE(dir->stat[1].mean, 3000000u);
        EXPECT_LT(dir->stat[1].mean, 3000000u + 100000u);
        u64 all_mean = all->stat[0].mean;
        EXPECT_GE(all_mean, (4 * 1000000u + 2 * 3000000u + 5000000u) / 7);
        EXPECT_LT(all_mean, (4 * 1000000u + 2 * 3000000u + 5000000u) / 7 + 100000u);
        EXPECT_EQ(all->stat[0].max >= 5000000u, true);
        // An inactive callback (window over, timer not re-armed) collects nothing.
        submit_reads(md, pg, 1, 2048);
        complete_after(md, 1000000);
        blk_stat_activate_msecs(dir, 10);
        schedule_timeout_uninterruptible(msecs_to_jiffies(30));
        EXPECT_EQ(dir->stat[0].nr_samples, 0u);
        EXPECT_EQ(dir->stat[0].min, ~u64(0));
        blk_stat_remove_callback(q, dir);
        blk_stat_remove_callback(q, all);
        blk_stat_free_callback(dir);
        blk_stat_free_callback(all);
        synchronize_rcu();
        __free_pages(pg, 0);
        memdisk::destroy_disk(md);
    });
}

TEST(blk_stat, a_clock_before_the_start_counts_zero)
{
    run([] {
        auto *md = make("statc");
        ASSERT_TRUE(md);
        ASSERT_EQ(block_test::sysfs_write("block/statc/queue/scheduler", "none"), 4);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        blk_stat_callback *all = blk_stat_alloc_callback(count_window, everything_in_zero, 1, nullptr);
        ASSERT_TRUE(all);
        blk_stat_add_callback(md->q, all);
        blk_stat_activate_msecs(all, 100);
        submit_reads(md, pg, 1, 0);
        ASSERT_EQ(md->in_flight.size(), 1u);
        md->in_flight[0]->io_start_time_ns = ktime_get_ns() + 1000000000ull; // a start in the future
        memdisk::fire_interrupt(md);
        schedule_timeout_uninterruptible(msecs_to_jiffies(150));
        EXPECT_EQ(all->stat[0].nr_samples, 1u);
        EXPECT_EQ(all->stat[0].max, 0u);
        blk_stat_remove_callback(md->q, all);
        blk_stat_free_callback(all);
        synchronize_rcu();
        __free_pages(pg, 0);
        memdisk::destroy_disk(md);
    });
}
