// Flush and FUA sequencing on memdisk's multi-queue face, which may declare a write cache and
// FUA: what the driver sees for each combination, the sharing of one flush by the waiters that
// arrive while another is in flight, a failing flush, the 5 s limit on waiting behind data,
// and a flush request that the driver times out itself.
#include <string>
#include <vector>

#include <vorel/blk-mq.h>
#include <vorel/jiffies.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/string.h>

#include "block_env.h"

using namespace vorel;
using block_test::endio_record;

namespace {

// A write bio of bytes (0: none) at sector 8, ending into r.
bio *flush_bio(memdisk::memdisk *md, blk_opf_t flags, unsigned bytes, page *pg, endio_record *r)
{
    bio *b = bio_alloc(md->whole, 1, REQ_OP_WRITE | flags, GFP_KERNEL);
    b->iter.sector = 8;
    if (bytes)
        __bio_add_page(b, pg, bytes, 0);
    b->end_io = block_test::record_endio;
    b->private_data = r;
    return b;
}

// What the driver saw, one letter per request: F a flush, W a write; a write's letter is
// followed by "+fua" and "+sync" for the flags it carried.
std::string driver_saw(memdisk::memdisk *md)
{
    std::string s;
    for (auto &r : md->rqs) {
        if (!s.empty())
            s += ' ';
        blk_opf_t op = r.opf & REQ_OP_MASK;
        if (op == REQ_OP_FLUSH) {
            s += (r.opf & REQ_PREFLUSH) ? "F" : "F-without-preflush";
            continue;
        }
        s += op == REQ_OP_WRITE ? "W" : "?";
        if (r.opf & REQ_PREFLUSH)
            s += "+preflush";
        if (r.opf & REQ_FUA)
            s += "+fua";
        if (r.opf & REQ_SYNC)
            s += "+sync";
    }
    return s;
}

// A disk with a volatile write cache (no FUA) whose requests wait for the test to complete them.
memdisk::memdisk *cached_disk()
{
    memdisk::mq_config cfg;
    cfg.write_cache = true;
    cfg.deferred = true;
    return memdisk::create_mq(1024, cfg);
}

struct flush_case {
    bool write_cache, fua;
    blk_opf_t flags;
    unsigned bytes;
    const char *saw;
};
constexpr flush_case flush_cases[] = {
    // No write cache: the flags go, an empty pre-flush completes unseen.
    {false, false, REQ_PREFLUSH, 4096, "W"},
    {false, false, REQ_PREFLUSH, 0, ""},
    {false, false, REQ_FUA, 4096, "W"},
    {false, false, REQ_PREFLUSH | REQ_FUA, 4096, "W"},
    // A write cache without FUA: flushes before and in place of FUA after.
    {true, false, REQ_PREFLUSH, 4096, "F W+sync"},
    {true, false, REQ_PREFLUSH, 0, "F"},
    {true, false, REQ_FUA, 4096, "W+sync F"},
    {true, false, REQ_PREFLUSH | REQ_FUA, 4096, "F W+sync F"},
    // A write cache with FUA: the data keeps FUA.
    {true, true, REQ_FUA, 4096, "W+fua+sync"},
    {true, true, REQ_PREFLUSH | REQ_FUA, 4096, "F W+fua+sync"},
    {true, true, REQ_PREFLUSH, 0, "F"},
    {true, true, 0, 4096, "W"},
};

} // namespace

TEST(blk_flush, each_cache_and_fua_combination_gives_the_driver_the_steps_it_needs)
{
    block_test::run([] {
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        vorel::memset(page_address(pg), 0x5a, PAGE_SIZE);
        for (auto &c : flush_cases) {
            std::string what = std::string("cache ") + (c.write_cache ? "1" : "0") + " fua " + (c.fua ? "1" : "0") +
                               " flags " + std::to_string(c.flags) + " bytes " + std::to_string(c.bytes);
            memdisk::mq_config cfg;
            cfg.write_cache = c.write_cache;
            cfg.fua = c.fua;
            memdisk::memdisk *md = memdisk::create_mq(1024, cfg);
            ASSERT_NE(md, nullptr);
            endio_record r;
            submit_bio(flush_bio(md, c.flags, c.bytes, pg, &r));
            block_test::settle();
            EXPECT_EQ(driver_saw(md), c.saw) << what;
            EXPECT_EQ(r.calls, 1) << what;
            EXPECT_EQ(int(r.status), int(BLK_STS_OK)) << what;
            if (c.bytes) {
                char got[16];
                memdisk::read_bytes(md, 8 * 512, got, sizeof(got));
                EXPECT_EQ(got[0], 0x5a) << what;
            }
            memdisk::destroy(md);
        }
        __free_pages(pg, 0);
    });
}

TEST(blk_flush, fua_emulation_completes_the_write_only_after_its_flush)
{
    block_test::run([] {
        memdisk::memdisk *md = cached_disk();
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        endio_record r;
        submit_bio(flush_bio(md, REQ_FUA, 4096, pg, &r));
        block_test::settle();
        EXPECT_EQ(driver_saw(md), "W+sync");
        EXPECT_EQ(memdisk::fire_interrupt(md), 1u);
        block_test::settle();
        EXPECT_EQ(driver_saw(md), "W+sync F");
        EXPECT_EQ(r.calls, 0) << "the data is written but not yet stable";
        EXPECT_EQ(memdisk::fire_interrupt(md), 1u);
        block_test::settle();
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(int(r.status), int(BLK_STS_OK));
        // The flush is counted on the disk.
        disk_stats st;
        part_stat_read_all(md->whole, &st);
        EXPECT_EQ(st.ios[STAT_FLUSH], 1u);
        EXPECT_EQ(st.ios[STAT_WRITE], 1u);
        memdisk::destroy(md);
        __free_pages(pg, 0);
    });
}

TEST(blk_flush, pre_flushes_arriving_while_a_flush_is_in_flight_share_the_next_one)
{
    block_test::run([] {
        memdisk::memdisk *md = cached_disk();
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        endio_record a, b, c;
        submit_bio(flush_bio(md, REQ_PREFLUSH, 0, pg, &a));
        block_test::settle();
        EXPECT_EQ(driver_saw(md), "F");
        submit_bio(flush_bio(md, REQ_PREFLUSH, 4096, pg, &b));
        submit_bio(flush_bio(md, REQ_PREFLUSH, 4096, pg, &c));
        block_test::settle();
        EXPECT_EQ(driver_saw(md), "F") << "one flush in flight at a time";
        memdisk::fire_interrupt(md);
        block_test::settle();
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(driver_saw(md), "F F") << "one flush for both waiters";
        memdisk::fire_interrupt(md);
        block_test::settle();
        EXPECT_EQ(driver_saw(md), "F F W+sync W+sync");
        EXPECT_EQ(b.calls + c.calls, 0);
        memdisk::fire_interrupt(md);
        block_test::settle();
        EXPECT_EQ(b.calls, 1);
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(int(b.status), int(BLK_STS_OK));
        memdisk::destroy(md);
        __free_pages(pg, 0);
    });
}

TEST(blk_flush, a_failed_flush_ends_every_waiter_with_its_status_and_issues_no_data)
{
    block_test::run([] {
        memdisk::memdisk *md = cached_disk();
        md->flush_status = BLK_STS_MEDIUM;
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        endio_record first, b, c;
        submit_bio(flush_bio(md, REQ_PREFLUSH, 0, pg, &first));
        block_test::settle();
        submit_bio(flush_bio(md, REQ_PREFLUSH, 4096, pg, &b));
        submit_bio(flush_bio(md, REQ_PREFLUSH | REQ_FUA, 4096, pg, &c));
        block_test::settle();
        memdisk::fire_interrupt(md); // the first flush fails
        block_test::settle();
        EXPECT_EQ(first.calls, 1);
        EXPECT_EQ(int(first.status), int(BLK_STS_MEDIUM));
        memdisk::fire_interrupt(md); // so does the one the two share
        block_test::settle();
        EXPECT_EQ(driver_saw(md), "F F");
        for (endio_record *r : {&b, &c}) {
            EXPECT_EQ(r->calls, 1);
            EXPECT_EQ(int(r->status), int(BLK_STS_MEDIUM));
        }
        memdisk::destroy(md);
        __free_pages(pg, 0);
    });
}

TEST(blk_flush, a_waiter_pending_5_s_behind_data_in_flight_forces_the_flush)
{
    block_test::run([] {
        memdisk::memdisk *md = cached_disk();
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        endio_record data, early, late;
        submit_bio(flush_bio(md, REQ_FUA, 4096, pg, &data)); // its data stays in flight
        block_test::settle();
        submit_bio(flush_bio(md, REQ_PREFLUSH, 0, pg, &early));
        block_test::settle();
        EXPECT_EQ(driver_saw(md), "W+sync") << "the flush waits for the data in flight";
        schedule_timeout_uninterruptible(4 * HZ);
        submit_bio(flush_bio(md, REQ_PREFLUSH, 0, pg, &late));
        block_test::settle();
        EXPECT_EQ(driver_saw(md), "W+sync") << "4 s: still waiting";
        schedule_timeout_uninterruptible(HZ);
        submit_bio(flush_bio(md, REQ_PREFLUSH, 0, pg, &late));
        block_test::settle();
        EXPECT_EQ(driver_saw(md), "W+sync F") << "5 s: the oldest waiter's limit";
        // The flush completes both empty waiters; the data is still out.
        std::vector<request *> w = md->in_flight;
        md->in_flight.clear();
        for (request *rq : w)
            if (req_op(rq) == REQ_OP_FLUSH)
                blk_mq_complete_request(rq);
            else
                md->in_flight.push_back(rq);
        block_test::settle();
        EXPECT_EQ(early.calls, 1);
        EXPECT_EQ(late.calls, 2);
        EXPECT_EQ(data.calls, 0);
        memdisk::fire_interrupt(md);
        block_test::settle();
        memdisk::fire_interrupt(md);
        block_test::settle();
        EXPECT_EQ(data.calls, 1);
        memdisk::destroy(md);
        __free_pages(pg, 0);
    });
}

namespace {
// The driver gives up on a flush in its timeout handler and ends it with an error itself.
void end_flush_in_timeout(memdisk::memdisk *md, request *rq)
{
    std::erase(md->in_flight, rq);
    blk_mq_end_request(rq, BLK_STS_TIMEOUT);
}
} // namespace

TEST(blk_flush, a_flush_the_driver_times_out_ends_its_waiters_once_with_its_status)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.write_cache = true;
        cfg.deferred = true;
        cfg.timeout = true;
        memdisk::memdisk *md = memdisk::create_mq(1024, cfg);
        md->on_timeout = end_flush_in_timeout;
        md->timeout_ret = BLK_EH_DONE;
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        endio_record a, b;
        submit_bio(flush_bio(md, REQ_PREFLUSH, 0, pg, &a));
        submit_bio(flush_bio(md, REQ_PREFLUSH, 0, pg, &b));
        block_test::settle();
        ASSERT_EQ(driver_saw(md), "F");
        request *flush_rq = md->rqs[0].rq;
        EXPECT_TRUE(is_flush_rq(flush_rq));
        blk_abort_request(flush_rq);
        block_test::settle();
        ASSERT_EQ(md->timeouts.size(), 1u);
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(int(a.status), int(BLK_STS_TIMEOUT));
        // The second waiter came after the first flush was issued: it gets a flush of its own.
        EXPECT_EQ(driver_saw(md), "F F");
        memdisk::fire_interrupt(md);
        block_test::settle();
        EXPECT_EQ(b.calls, 1);
        EXPECT_EQ(int(b.status), int(BLK_STS_OK));
        memdisk::destroy(md);
        __free_pages(pg, 0);
    });
}

TEST(blk_flush, blkdev_issue_flush_reaches_a_cached_device_and_returns_its_errno)
{
    block_test::run([] {
        memdisk::mq_config cfg;
        cfg.write_cache = true;
        memdisk::memdisk *md = memdisk::create_mq(1024, cfg);
        EXPECT_EQ(blkdev_issue_flush(md->whole), 0);
        EXPECT_EQ(driver_saw(md), "F");
        md->flush_status = BLK_STS_IOERR;
        EXPECT_EQ(blkdev_issue_flush(md->whole), -EIO);
        memdisk::destroy(md);
        // Without a cache nothing goes to the device.
        memdisk::memdisk *plain = memdisk::create_mq(1024);
        EXPECT_EQ(blkdev_issue_flush(plain->whole), 0);
        EXPECT_TRUE(plain->rqs.empty());
        memdisk::destroy(plain);
    });
}
