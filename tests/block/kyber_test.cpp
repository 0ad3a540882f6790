// The Kyber scheduler on registered multi-queue memory disks whose deferred completions carry
// latencies the test sets: domains and their tokens, batches and the domain rotation, the
// latency histograms and their windows, the depth adjustment, the "iosched" tunables, and
// switches to and from it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <asm/alloc_fault.h>
#include <vorel/blk-mq.h>
#include <vorel/blk-stat.h>
#include <vorel/elevator.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/timekeeping.h>

#include "block/kyber-iosched.h"
#include "block_env.h"

using namespace vorel;
using block_test::run;
using block_test::sysfs_read;
using block_test::sysfs_write;

namespace kyber_test {

// Handle to one test disk. The accessors follow md->q->elevator at each call, so they are valid
// only while kyber is the attached scheduler; after a switch, pointers taken earlier no longer
// belong to the queue.
struct disk {
    memdisk::memdisk *md = nullptr;
    std::string queue; // "block/NAME/queue/"
    page *pg = nullptr;

    kyber_queue_data *kqd() const { return static_cast<kyber_queue_data *>(md->q->elevator->elevator_data); }
    // Only hardware context 0 is looked at, so the tests read the wait entries, batching state and
    // current domain from there.
    blk_mq_hw_ctx *hctx() const { return md->q->queue_hw_ctx[0]; }
    kyber_hctx_data *khd() const { return static_cast<kyber_hctx_data *>(hctx()->sched_data); }
    // This is the current token count, which the timer and sbitmap_queue_resize() change, not the
    // constant in kyber_depth.
    unsigned depth(unsigned domain) const { return kqd()->domain_tokens[domain].sb.depth; }
};

// A disk with kyber attached; nr_requests raised when asked (the default is 128 here).
disk make(const char *name, bool deferred = true, unsigned nr_requests = 0)
{
    disk d;
    // The latencies the tests set reach back at most 2 s from the clock.
    while (ktime_get_ns() <= 2000000000ull)
        schedule_timeout_uninterruptible(msecs_to_jiffies(100));
    memdisk::disk_config c;
    c.name = name;
    c.nr_sectors = 16384;
    c.flags = DISK_FLAG_NO_PART; // the scheduler sees the test's requests only
    memdisk::mq_config m;
    m.deferred = deferred;
    // With nr_requests given, the disk is made just as deep, so that the scheduler's tokens and
    // not the disk's own queue depth are what holds requests back.
    m.queue_depth = nr_requests ? nr_requests : 64;
    // Lets the disk take write-zeroes requests, the tests' way into the "other" domain; the
    // 8-sector ones sent here fit well within 64.
    m.write_zeroes_sectors = 64;
    d.md = memdisk::create_mq_disk(c, m);
    if (!d.md)
        return d;
    d.queue = std::string("block/") + name + "/queue/";
    // A successful sysfs write returns the number of bytes taken, hence 5 for "kyber". The
    // scheduler is attached before nr_requests is raised, so the raise acts on kyber's own
    // requests.
    EXPECT_EQ(sysfs_write(d.queue + "scheduler", "kyber"), 5);
    if (nr_requests)
        EXPECT_EQ(sysfs_write(d.queue + "nr_requests", std::to_string(nr_requests)),
                  vorel::ssize_t(std::to_string(nr_requests).size()));
    // One zeroed page backs the data of all bios of the disk. The tests count and order requests
    // and do not look at contents, so sharing it does no harm.
    d.pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
    return d;
}

// Two rounds of completions are needed: the first returns tokens, settling lets requests that
// waited for them reach the disk, and the second completes those. The page goes only afterwards,
// since the bios point to it.
void destroy(disk &d)
{
    memdisk::fire_interrupt(d.md);
    block_test::settle();
    memdisk::fire_interrupt(d.md);
    __free_pages(d.pg, 0);
    memdisk::destroy_disk(d.md);
}

// One bio of a page (none for write-zeroes), 16 sectors apart from its neighbours: no merges.
void submit(disk &d, blk_opf_t opf, u64 sector, block_test::endio_record *rec = nullptr)
{
    // The mask strips flags such as REQ_SYNC, so the operation alone decides whether the bio
    // carries a page.
    bool data = (opf & REQ_OP_MASK) == REQ_OP_READ || (opf & REQ_OP_MASK) == REQ_OP_WRITE;
    bio *b = bio_alloc(d.md->whole, data ? 1 : 0, opf, GFP_KERNEL);
    // A 4096-byte bio covers 8 sectors, so with starts 16 apart there is a gap of 8 behind each
    // one and neighbours are never contiguous.
    b->iter.sector = sector;
    if (data)
        __bio_add_page(b, d.pg, 4096, 0);
    else
        b->iter.size = 4096;
    // The record must outlive the request, as the completion writes to it through private_data.
    if (rec) {
        b->end_io = block_test::record_endio;
        b->private_data = rec;
    }
    submit_bio(b);
}

void submit_many(disk &d, blk_opf_t opf, unsigned n, u64 first)
{
    for (unsigned i = 0; i < n; i++)
        submit(d, opf, first + 16 * i);
}

// Completes the deferred requests as if each had been made latency_ns ago and issued to the
// disk io_ns ago (the same by default).
size_t complete_after(disk &d, u64 latency_ns, u64 io_ns = ~u64(0))
{
    // Stamps that far back must still lie after the clock's start.
    while (ktime_get_ns() <= latency_ns)
        schedule_timeout_uninterruptible(msecs_to_jiffies(100));
    // One clock reading serves all requests, so that they share a latency; the time until the
    // completion itself is added on top, so tests pick latencies clear of a bucket's upper edge.
    u64 now = ktime_get_ns();
    for (request *rq : d.md->in_flight) {
        rq->start_time_ns = now - latency_ns;
        rq->io_start_time_ns = now - (io_ns == ~u64(0) ? latency_ns : io_ns);
    }
    return memdisk::fire_interrupt(d.md);
}

// The samples of the CPU's histogram for a domain and type, bucket by bucket.
std::vector<int> cpu_hist(disk &d, unsigned domain, unsigned type)
{
    std::vector<int> out;
    for (auto &b : d.kqd()->cpu_latency->buckets[domain][type])
        out.push_back(atomic_read(&b));
    return out;
}

int cpu_samples(disk &d)
{
    int n = 0;
    // Only the timed domains have histograms, so the loop must stop at KYBER_TIMED_DOMAINS;
    // "other" lies beyond it.
    for (unsigned dom = 0; dom < KYBER_TIMED_DOMAINS; dom++)
        for (unsigned t = 0; t < KYBER_NUM_LATENCY_TYPES; t++)
            for (int v : cpu_hist(d, dom, t))
                n += v;
    return n;
}

// One letter per entry of md->rqs, in the order the disk got the requests, so the string shows the
// dispatch order. Everything but reads and writes becomes 'O', discards included.
std::string ops_of(disk &d)
{
    std::string s;
    for (auto &r : d.md->rqs) {
        switch (r.opf & REQ_OP_MASK) {
        case REQ_OP_READ: s += 'R'; break;
        case REQ_OP_WRITE: s += 'W'; break;
        default: s += 'O'; break;
        }
    }
    return s;
}

// The expected histogram when all n samples fall into one bucket.
std::vector<int> bucketed(unsigned bucket, unsigned n)
{
    std::vector<int> h(KYBER_LATENCY_BUCKETS, 0);
    h[bucket] = int(n);
    return h;
}

} // namespace kyber_test

using namespace kyber_test;

TEST(kyber, operations_sort_into_four_domains_with_their_constants)
{
    // Flags must not change the domain, hence the REQ_SYNC and REQ_FUA rows. Operations without a
    // domain of their own, such as flushes and zone commands, share "other".
    struct {
        blk_opf_t op;
        unsigned domain;
    } cases[] = {
        {REQ_OP_READ, KYBER_READ},           {REQ_OP_READ | REQ_SYNC, KYBER_READ},
        {REQ_OP_WRITE, KYBER_WRITE},         {REQ_OP_WRITE | REQ_FUA, KYBER_WRITE},
        {REQ_OP_FLUSH, KYBER_OTHER},         {REQ_OP_DISCARD, KYBER_DISCARD},
        {REQ_OP_SECURE_ERASE, KYBER_OTHER},  {REQ_OP_ZONE_APPEND, KYBER_OTHER},
        {REQ_OP_WRITE_ZEROES, KYBER_OTHER},  {REQ_OP_ZONE_OPEN, KYBER_OTHER},
        {REQ_OP_ZONE_FINISH, KYBER_OTHER},   {REQ_OP_DRV_IN, KYBER_OTHER},
    };
    for (auto &c : cases)
        EXPECT_EQ(kyber_sched_domain(c.op), c.domain) << c.op;
    run([] {
        disk d = make("kya");
        ASSERT_TRUE(d.md);
        EXPECT_EQ(d.depth(KYBER_READ), 256u);
        EXPECT_EQ(d.depth(KYBER_WRITE), 128u);
        EXPECT_EQ(d.depth(KYBER_DISCARD), 64u);
        EXPECT_EQ(d.depth(KYBER_OTHER), 16u);
        EXPECT_EQ(kyber_batch_size[KYBER_OTHER], 1u);
        EXPECT_EQ(sysfs_read(d.queue + "scheduler"), "none mq-deadline [kyber] \n");
        EXPECT_FALSE(test_bit(QUEUE_FLAG_SQ_SCHED, &d.md->q->queue_flags));
        // Kyber needs request timestamps, so queue statistics are on while it is attached; the
        // switching tests check that the flag is cleared again.
        EXPECT_TRUE(test_bit(QUEUE_FLAG_STATS, &d.md->q->queue_flags));
        destroy(d);
    });
}

TEST(kyber, other_requests_have_sixteen_tokens_batches_of_one_and_no_samples)
{
    run([] {
        disk d = make("kyb");
        ASSERT_TRUE(d.md);
        // 20 write-zeroes requests: 16 tokens let 16 into the disk.
        blk_mq_stop_hw_queues(d.md->q);
        submit_many(d, REQ_OP_WRITE_ZEROES, 20, 0);
        blk_mq_start_stopped_hw_queues(d.md->q, false);
        block_test::settle();
        EXPECT_EQ(d.md->in_flight.size(), 16u);
        // The freed tokens let the other four in (the wait entry runs the context).
        EXPECT_EQ(complete_after(d, 3000000), 16u);
        block_test::settle();
        EXPECT_EQ(d.md->in_flight.size(), 4u);
        EXPECT_EQ(complete_after(d, 3000000), 4u);
        block_test::settle();
        EXPECT_EQ(cpu_samples(d), 0);
        // Batches of one: starting in "other", one of them, then the reads, then the rest.
        d.md->rqs.clear();
        blk_mq_stop_hw_queues(d.md->q);
        submit_many(d, REQ_OP_WRITE_ZEROES, 3, 4096);
        submit_many(d, REQ_OP_READ, 3, 8192);
        // Setting the domain and batch count by hand fixes the start of the rotation. One 'O' uses
        // up its batch, the three reads run until none is left, the empty write and discard
        // domains are passed over, and the other two 'O' follow in batches of one: "ORRROO".
        d.khd()->cur_domain = KYBER_OTHER;
        d.khd()->batching = 0;
        blk_mq_start_stopped_hw_queues(d.md->q, false);
        block_test::settle();
        EXPECT_EQ(ops_of(d), "ORRROO");
        destroy(d);
    });
}

TEST(kyber, a_batch_of_sixteen_reads_lets_no_write_in)
{
    run([] {
        // Completions are not deferred here, so tokens come back by themselves and only the batch
        // sizes shape the order.
        disk d = make("kyc", false);
        ASSERT_TRUE(d.md);
        blk_mq_stop_hw_queues(d.md->q);
        submit_many(d, REQ_OP_READ, 20, 0);
        submit_many(d, REQ_OP_WRITE, 20, 4096);
        blk_mq_start_stopped_hw_queues(d.md->q, false);
        block_test::settle();
        // The read batch ends at 16 with 4 reads left, the write batch at 8 with 12 left. The
        // rotation passes the empty domains and returns to the 4 reads, which run out, and then
        // the writes go on: a batch of 8 and the last 4, seen as 12 in a row.
        EXPECT_EQ(ops_of(d), std::string(16, 'R') + std::string(8, 'W') + std::string(4, 'R') + std::string(12, 'W'));
        destroy(d);
    });
}

TEST(kyber, three_hundred_reads_get_at_most_256_into_the_disk)
{
    run([] {
        // 512 requests let all 300 reads be allocated. With the default 128 the submitting loop
        // would have to wait for a free request, and nobody else would fire the interrupt that
        // frees one.
        disk d = make("kyd", true, 512);
        ASSERT_TRUE(d.md);
        ASSERT_EQ(sysfs_read(d.queue + "nr_requests"), "512\n");
        std::vector<block_test::endio_record> recs(300);
        for (unsigned i = 0; i < 300; i++)
            submit(d, REQ_OP_READ, 16 * i, &recs[i]);
        block_test::settle();
        EXPECT_EQ(d.md->in_flight.size(), 256u);
        EXPECT_EQ(complete_after(d, 1000000), 256u);
        block_test::settle();
        // 300 reads less the 256 that held tokens leaves 44, which go in once those tokens are
        // returned.
        EXPECT_EQ(d.md->in_flight.size(), 44u);
        complete_after(d, 1000000);
        block_test::settle();
        // Distinct sectors show that no read was lost on the way to the disk, and the records show
        // that each bio was completed exactly once.
        std::map<u64, int> seen;
        for (auto &r : d.md->rqs)
            seen[r.sector]++;
        EXPECT_EQ(seen.size(), 300u);
        for (auto &rec : recs)
            EXPECT_EQ(rec.calls, 1);
        destroy(d);
    });
}

TEST(kyber, a_write_waiting_for_a_token_goes_when_one_is_freed)
{
    run([] {
        disk d = make("kye");
        ASSERT_TRUE(d.md);
        // A single token makes the second write wait although the disk itself has room.
        sbitmap_queue_resize(&d.kqd()->domain_tokens[KYBER_WRITE], 1);
        submit(d, REQ_OP_WRITE, 0);
        submit(d, REQ_OP_WRITE, 64);
        block_test::settle();
        ASSERT_EQ(d.md->in_flight.size(), 1u);
        // A linked wait entry means the hardware context is queued for a write token. The waiting
        // write also still counts as work, otherwise nothing would have a reason to run the queue
        // for it.
        EXPECT_FALSE(list_empty(&d.khd()->domain_wait[KYBER_WRITE].wait.entry));
        EXPECT_TRUE(d.md->q->elevator->type->ops.has_work(d.hctx()));
        EXPECT_EQ(complete_after(d, 1000000), 1u);
        block_test::settle();
        ASSERT_EQ(d.md->in_flight.size(), 1u);
        EXPECT_EQ(d.md->in_flight[0]->sector, 64u);
        // The wake-up must take the entry off the list, so that the context can wait again the
        // next time tokens run out.
        EXPECT_TRUE(list_empty(&d.khd()->domain_wait[KYBER_WRITE].wait.entry));
        // Finishing returns the token to its pool.
        complete_after(d, 1000000);
        block_test::settle();
        EXPECT_EQ(sbitmap_weight(&d.kqd()->domain_tokens[KYBER_WRITE].sb), 0u);
        destroy(d);
    });
}

TEST(kyber, a_completion_batch_returns_tokens_and_samples_latencies)
{
    run([] {
        disk d = make("kyp");
        ASSERT_TRUE(d.md);
        submit_many(d, REQ_OP_READ, 3, 0);
        block_test::settle();
        ASSERT_EQ(d.md->in_flight.size(), 3u);
        EXPECT_EQ(sbitmap_weight(&d.kqd()->domain_tokens[KYBER_READ].sb), 3u);
        // Completes through a batch built by hand in place of fire_interrupt(), to cover the path
        // where many requests end in one call.
        io_comp_batch iob = {};
        // Asks the batch completion to take a timestamp, without which the latencies could not be
        // worked out.
        iob.need_ts = true;
        u64 now = ktime_get_ns();
        for (request *rq : d.md->in_flight) {
            rq->start_time_ns = rq->io_start_time_ns = now - 2200000;
            rq_list_add_tail(&iob.req_list, rq);
        }
        // The batch owns the requests now; left in this list they would be completed a second time
        // when the disk is destroyed.
        d.md->in_flight.clear();
        blk_mq_end_request_batch(&iob);
        EXPECT_EQ(sbitmap_weight(&d.kqd()->domain_tokens[KYBER_READ].sb), 0u);
        // 2.2 ms against the 2 ms read target with buckets of 0.5 ms: (2200000 - 1) / 500000 = 4.
        EXPECT_EQ(cpu_hist(d, KYBER_READ, KYBER_TOTAL_LATENCY), bucketed(4, 3));
        destroy(d);
    });
}

TEST(kyber, with_nothing_to_do_dispatch_tries_each_domain_once_and_stays)
{
    run([] {
        disk d = make("kyf");
        ASSERT_TRUE(d.md);
        for (unsigned start : {0u, 2u, 3u}) {
            d.khd()->cur_domain = start;
            d.khd()->batching = 0;
            EXPECT_EQ(d.md->q->elevator->type->ops.dispatch_request(d.hctx()), nullptr);
            // Each empty domain moves the rotation on by one, so after four steps it is back at
            // the start. Coming to rest elsewhere would mean a domain was skipped or tried twice.
            EXPECT_EQ(d.khd()->cur_domain, start);
            EXPECT_FALSE(d.md->q->elevator->type->ops.has_work(d.hctx()));
        }
        destroy(d);
    });
}

TEST(kyber, latencies_fall_into_buckets_of_a_quarter_target)
{
    struct {
        u64 target, latency;
        unsigned bucket;
    } cases[] = {
        {2000000, 0, 0},        {2000000, 1, 0},       {2000000, 500000, 0}, {2000000, 500001, 1},
        {2000000, 2000000, 3},  {2000000, 2200000, 4}, {2000000, 3999999, 7}, {2000000, 200000000, 7},
        {0, 1, 0},              {0, 5, 4},             {0, ~u64(0), 7},       {3, 2, 1},
        {4000000, 2200000, 2},  {~u64(0), ~u64(0), 4},
    };
    for (auto &c : cases)
        EXPECT_EQ(kyber_latency_bucket(c.target, c.latency), c.bucket) << c.target << " " << c.latency;
    run([] {
        disk d = make("kyg");
        ASSERT_TRUE(d.md);
        // Reads of 2.2 ms against the 2 ms target: bucket 4 in both latency types.
        submit_many(d, REQ_OP_READ, 3, 0);
        complete_after(d, 2200000);
        EXPECT_EQ(cpu_hist(d, KYBER_READ, KYBER_TOTAL_LATENCY), bucketed(4, 3));
        EXPECT_EQ(cpu_hist(d, KYBER_READ, KYBER_IO_LATENCY), bucketed(4, 3));
        // A write of 100 x its 10 ms target: the last bucket.
        submit(d, REQ_OP_WRITE, 1024);
        complete_after(d, 1000000000);
        EXPECT_EQ(cpu_hist(d, KYBER_WRITE, KYBER_TOTAL_LATENCY), bucketed(7, 1));
        // A completion clock before the stamps counts no latency.
        submit(d, REQ_OP_WRITE, 2048);
        block_test::settle();
        ASSERT_EQ(d.md->in_flight.size(), 1u);
        // Stamps one second ahead would make the unsigned difference wrap to a huge latency; it
        // has to count as 0 and land in bucket 0, next to the earlier sample in bucket 7.
        d.md->in_flight[0]->start_time_ns = ktime_get_ns() + 1000000000ull;
        d.md->in_flight[0]->io_start_time_ns = ktime_get_ns() + 1000000000ull;
        memdisk::fire_interrupt(d.md);
        EXPECT_EQ(cpu_hist(d, KYBER_WRITE, KYBER_IO_LATENCY), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 1}));
        // The completions pulled the adjustment timer within 100 ms.
        EXPECT_TRUE(timer_pending(&d.kqd()->timer));
        // The unsigned difference is read as signed, so an expiry already behind the clock counts
        // as negative instead of as a huge wait.
        EXPECT_LE(long(d.kqd()->timer.expires - jiffies), long(msecs_to_jiffies(100)));
        destroy(d);
    });
}

TEST(kyber, a_window_opens_with_the_first_samples_and_closes_at_500_or_after_a_second)
{
    run([] {
        disk d = make("kyh");
        ASSERT_TRUE(d.md);
        // No I/O is sent in this test, so the histogram holds just what is written into it below.
        // A result of -1 means there is no percentile to act on yet.
        kyber_queue_data *kqd = d.kqd();
        EXPECT_EQ(calculate_percentile(kqd, KYBER_READ, KYBER_TOTAL_LATENCY, 99), -1);
        EXPECT_EQ(kqd->latency_timeout[KYBER_READ], 0u); // no samples: no window
        u32 *h = kqd->latency_buckets[KYBER_READ][KYBER_TOTAL_LATENCY];
        h[2] = 499;
        EXPECT_EQ(calculate_percentile(kqd, KYBER_READ, KYBER_TOTAL_LATENCY, 99), -1);
        EXPECT_EQ(kqd->latency_timeout[KYBER_READ], jiffies + HZ);
        EXPECT_EQ(h[2], 499u); // kept
        h[6] = 1;              // the 500th
        // The rank is 500 * 99 / 100 = 495, and the 499 samples in bucket 2 already reach it, so
        // the single late one in bucket 6 does not count.
        EXPECT_EQ(calculate_percentile(kqd, KYBER_READ, KYBER_TOTAL_LATENCY, 99), 2);
        EXPECT_EQ(kqd->latency_timeout[KYBER_READ], 0u);
        EXPECT_EQ(h[2] + h[6], 0u); // cleared
        // 500 samples, the 99th percentile's rank is 495: 494 in bucket 1 push it to bucket 5.
        h[1] = 494;
        h[5] = 6;
        EXPECT_EQ(calculate_percentile(kqd, KYBER_READ, KYBER_TOTAL_LATENCY, 99), 5);
        h[1] = 499;
        h[7] = 1;
        // At 100 percent the rank is 500. The 499 samples in bucket 1 fall one short, so the
        // slowest sample decides.
        EXPECT_EQ(calculate_percentile(kqd, KYBER_READ, KYBER_TOTAL_LATENCY, 100), 7);
        // Ten samples: the window stays open for a second, then closes with them.
        h[3] = 10;
        EXPECT_EQ(calculate_percentile(kqd, KYBER_READ, KYBER_TOTAL_LATENCY, 99), -1);
        schedule_timeout_uninterruptible(HZ / 2);
        EXPECT_EQ(calculate_percentile(kqd, KYBER_READ, KYBER_TOTAL_LATENCY, 99), -1);
        // The two sleeps add up to just over HZ, so the deadline has passed and even ten samples
        // are judged: their rank is 10, reached in bucket 3.
        schedule_timeout_uninterruptible(HZ / 2 + 1);
        EXPECT_EQ(calculate_percentile(kqd, KYBER_READ, KYBER_TOTAL_LATENCY, 99), 3);
        // Each domain has its own window.
        EXPECT_EQ(kqd->latency_timeout[KYBER_WRITE], 0u);
        destroy(d);
    });
}

// Each row fills the shared histograms directly and calls the timer function by hand. The new
// depth is depth * (p99 + 1) / 4, held between 1 and the domain's constant. It is applied when
// some domain is congested, or when p99 lies in bucket 4 or above.
TEST(kyber, the_timer_scales_depths_by_the_99th_percentile)
{
    constexpr int none = -1;
    struct {
        const char *what;
        unsigned domain, start_depth;
        int congested_by; // a domain whose I/O latency p90 lands in bucket 5, or none
        int p99;          // the total-latency bucket of 500 samples, or none
        int remembered;   // domain_p99 before the run
        unsigned depth;   // after the run
        int remembered_after;
    } cases[] = {
        {"congested, p99 0 quarters", KYBER_READ, 256, KYBER_READ, 0, none, 64, none},
        {"not congested, p99 4 grows, clamped", KYBER_READ, 256, none, 4, none, 256, 4},
        {"not congested, p99 4 grows", KYBER_READ, 200, none, 4, none, 250, 4},
        {"p99 7 on writes doubles, clamped", KYBER_WRITE, 128, none, 7, none, 128, 7},
        {"p99 7 on writes doubles", KYBER_WRITE, 50, none, 7, none, 100, 7},
        {"p99 3 keeps, not congested", KYBER_READ, 256, none, 3, none, 256, 3},
        {"p99 3 keeps, congested", KYBER_READ, 100, KYBER_WRITE, 3, none, 100, none},
        {"well served, not congested: no change", KYBER_READ, 100, none, 0, none, 100, 0},
        {"no samples keeps depth and p99", KYBER_READ, 100, none, none, 5, 100, 5},
        {"no samples, congested: remembered p99 once", KYBER_READ, 256, KYBER_WRITE, none, 1, 128, none},
        {"congested shrinks to at least 1", KYBER_DISCARD, 2, KYBER_READ, 0, none, 1, none},
    };
    run([&] {
        disk d = make("kyi");
        ASSERT_TRUE(d.md);
        kyber_queue_data *kqd = d.kqd();
        for (auto &c : cases) {
            // All depths are put back first, because a run may resize domains other than the one
            // the row looks at.
            for (unsigned dom = 0; dom < KYBER_NUM_DOMAINS; dom++)
                sbitmap_queue_resize(&kqd->domain_tokens[dom], kyber_depth[dom]);
            sbitmap_queue_resize(&kqd->domain_tokens[c.domain], c.start_depth);
            for (unsigned dom = 0; dom < KYBER_TIMED_DOMAINS; dom++) {
                kqd->domain_p99[dom] = none;
                kqd->latency_timeout[dom] = 0;
            }
            kqd->domain_p99[c.domain] = c.remembered;
            // 500 samples close a window at once, so each run yields a percentile without waiting
            // for the one-second limit.
            if (c.congested_by != none)
                kqd->latency_buckets[c.congested_by][KYBER_IO_LATENCY][5] = 500;
            if (c.p99 != none)
                kqd->latency_buckets[c.domain][KYBER_TOTAL_LATENCY][c.p99] = 500;
            kyber_timer_fn(&kqd->timer);
            EXPECT_EQ(d.depth(c.domain), c.depth) << c.what;
            EXPECT_EQ(kqd->domain_p99[c.domain], c.remembered_after) << c.what;
            // A second congested run without samples has nothing left to apply.
            if (c.congested_by != none && c.p99 == none) {
                kqd->latency_buckets[c.congested_by][KYBER_IO_LATENCY][5] = 500;
                kyber_timer_fn(&kqd->timer);
                EXPECT_EQ(d.depth(c.domain), c.depth) << c.what;
            }
            // Leftover samples would be counted into the next row's percentiles, so every bucket
            // is emptied.
            for (unsigned dom = 0; dom < KYBER_TIMED_DOMAINS; dom++)
                for (unsigned t = 0; t < KYBER_NUM_LATENCY_TYPES; t++)
                    for (auto &b : kqd->latency_buckets[dom][t])
                        b = 0;
        }
        destroy(d);
    });
}

TEST(kyber, completions_feed_the_timer_that_grows_a_late_domain)
{
    run([] {
        disk d = make("kyj", true, 512);
        ASSERT_TRUE(d.md);
        // Each round below sends exactly 100 reads, so all of them get a token and can be
        // completed together.
        sbitmap_queue_resize(&d.kqd()->domain_tokens[KYBER_READ], 100);
        // 500 reads of 3 ms against 2 ms (bucket 5), of which 0.3 ms in the disk (the device is
        // not congested): the next window end grows the depth to 150.
        for (int round = 0; round < 5; round++) {
            submit_many(d, REQ_OP_READ, 100, u64(round) * 1600);
            block_test::settle();
            EXPECT_EQ(complete_after(d, 3000000, 300000), 100u);
        }
        // The timer is due within 100 ms of a completion, so 150 ms is enough for it to run. 3 ms
        // falls into bucket 5, which gives 100 * 6 / 4 = 150.
        schedule_timeout_uninterruptible(msecs_to_jiffies(150));
        EXPECT_EQ(d.depth(KYBER_READ), 150u);
        EXPECT_EQ(d.kqd()->domain_p99[KYBER_READ], 5);
        // The timer moves the CPU's samples into the shared histogram, so none may remain to be
        // counted twice.
        EXPECT_EQ(cpu_samples(d), 0);
        destroy(d);
    });
}

TEST(kyber, latency_targets_are_tunable_and_bad_writes_keep_them)
{
    run([] {
        disk d = make("kyk");
        ASSERT_TRUE(d.md);
        EXPECT_EQ(sysfs_read(d.queue + "iosched/read_lat_nsec"), "2000000\n");
        EXPECT_EQ(sysfs_read(d.queue + "iosched/write_lat_nsec"), "10000000\n");
        struct {
            const char *file, *text;
            vorel::ssize_t result; // 0: the byte count
            const char *shows;
        } cases[] = {
            {"read_lat_nsec", "abc", -EINVAL, "2000000\n"},
            {"read_lat_nsec", "-5", -EINVAL, "2000000\n"},
            {"read_lat_nsec", "12x", -EINVAL, "2000000\n"},
            {"read_lat_nsec", "0x10", -EINVAL, "2000000\n"}, // decimal only
            {"read_lat_nsec", "18446744073709551616", -ERANGE, "2000000\n"},
            {"write_lat_nsec", "18446744073709551615", 0, "18446744073709551615\n"},
            {"write_lat_nsec", "0", 0, "0\n"},
            {"write_lat_nsec", "7\n", 0, "7\n"},
            {"read_lat_nsec", "4000000", 0, "4000000\n"},
        };
        for (auto &c : cases) {
            vorel::ssize_t want = c.result ? c.result : vorel::ssize_t(strlen(c.text));
            EXPECT_EQ(sysfs_write(d.queue + "iosched/" + c.file, c.text), want) << c.file << " " << c.text;
            EXPECT_EQ(sysfs_read(d.queue + "iosched/" + c.file), c.shows) << c.file << " " << c.text;
        }
        // Later samples use the new target: 2.2 ms against 4 ms lands in bucket 2 (1 ms wide).
        submit(d, REQ_OP_READ, 0);
        complete_after(d, 2200000);
        EXPECT_EQ(cpu_hist(d, KYBER_READ, KYBER_TOTAL_LATENCY), bucketed(2, 1));
        // A target of 0: buckets 1 ns wide, no division by zero.
        ASSERT_EQ(sysfs_write(d.queue + "iosched/write_lat_nsec", "0"), 1);
        submit(d, REQ_OP_WRITE, 64);
        complete_after(d, 3);
        // With a width of 1 ns, exactly 3 ns gives (3 - 1) / 1 = 2. The time that passes between
        // the stamping and the completion is added to the latency, and beyond a few nanoseconds it
        // ends in the capped bucket 7.
        EXPECT_EQ(cpu_hist(d, KYBER_WRITE, KYBER_TOTAL_LATENCY)[2] + cpu_hist(d, KYBER_WRITE, KYBER_TOTAL_LATENCY)[7], 1);
        destroy(d);
    });
}

TEST(kyber, async_depth_is_three_quarters_and_limits_asynchronous_allocations)
{
    run([] {
        disk d = make("kyl");
        ASSERT_TRUE(d.md);
        EXPECT_EQ(sysfs_read(d.queue + "nr_requests"), "128\n");
        EXPECT_EQ(sysfs_read(d.queue + "async_depth"), "96\n");
        // The tag bitmap has to know the smallest depth it will be used with, 128 * 3 / 4 = 96, as
        // it sizes its wake-ups by it.
        EXPECT_EQ(d.hctx()->sched_tags->bitmap_tags.min_shallow_depth, 96u);
        struct {
            blk_opf_t opf;
            unsigned shallow;
        } cases[] = {
            {REQ_OP_READ, 0}, {REQ_OP_READ | REQ_SYNC, 0}, {REQ_OP_WRITE, 96},
            {REQ_OP_WRITE | REQ_SYNC, 96}, {REQ_OP_DISCARD, 96}, {REQ_OP_READ | REQ_RAHEAD, 0},
        };
        for (auto &c : cases) {
            // The data starts zeroed, so a shallow depth of 0 means that the hook set no limit.
            blk_mq_alloc_data data = {};
            data.q = d.md->q;
            d.md->q->elevator->type->ops.limit_depth(c.opf, &data);
            EXPECT_EQ(data.shallow_depth, c.shallow) << c.opf;
        }
        destroy(d);
    });
}

namespace kyber_test {
// Shared by the test and its writer thread. It lies on the test's stack, so the test must not
// return before done is set.
struct writer {
    disk *d;
    std::vector<block_test::endio_record> *recs;
    bool done = false;
};
// Submits one bio per record, reads and writes in turn, at a sector of its own. The pause of a
// tick after every eighth bio stretches 400 of them over at least 50 ticks, which leaves room for
// many switches in between.
int writer_fn(void *arg)
{
    auto *w = static_cast<writer *>(arg);
    for (size_t i = 0; i < w->recs->size(); i++) {
        submit(*w->d, (i & 1) ? REQ_OP_WRITE : REQ_OP_READ, 16 * i, &(*w->recs)[i]);
        if (i % 8 == 7)
            schedule_timeout_uninterruptible(1);
    }
    // Must be the last use of w, since the test is free to leave its loop once it sees this.
    w->done = true;
    return 0;
}
} // namespace kyber_test

TEST(kyber, switching_to_kyber_and_back_under_io_loses_no_request)
{
    run([] {
        // Requests must complete by themselves here: a switch freezes the queue until they are
        // done, and nobody would fire the interrupt.
        disk d = make("kym", false);
        ASSERT_TRUE(d.md);
        // Starting from mq-deadline makes the first pass of the loop, which writes "kyber", a real
        // switch.
        ASSERT_EQ(sysfs_write(d.queue + "scheduler", "mq-deadline"), 11);
        std::vector<block_test::endio_record> recs(400);
        writer w{&d, &recs};
        task_struct *t = kthread_create(writer_fn, &w, "kyber-writer");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        int switches = 0;
        while (!w.done) {
            EXPECT_EQ(sysfs_write(d.queue + "scheduler", switches & 1 ? "mq-deadline" : "kyber"),
                      switches & 1 ? 11 : 5);
            switches++;
            schedule_timeout_uninterruptible(1);
        }
        block_test::settle();
        EXPECT_GE(switches, 4);
        std::map<u64, int> seen;
        for (auto &r : d.md->rqs)
            seen[r.sector]++;
        EXPECT_EQ(seen.size(), recs.size());
        for (auto &[sector, n] : seen)
            EXPECT_EQ(n, 1) << sector;
        for (auto &rec : recs) {
            EXPECT_EQ(rec.calls, 1);
            EXPECT_EQ(rec.status, BLK_STS_OK);
        }
        // Kyber's accounting went with it.
        ASSERT_EQ(sysfs_write(d.queue + "scheduler", "mq-deadline"), 11);
        EXPECT_FALSE(test_bit(QUEUE_FLAG_STATS, &d.md->q->queue_flags));
        destroy(d);
    });
}

TEST(kyber, switching_away_with_tokens_held_waits_for_their_return)
{
    run([] {
        disk d = make("kyn");
        ASSERT_TRUE(d.md);
        submit_many(d, REQ_OP_READ, 5, 0);
        block_test::settle();
        ASSERT_EQ(d.md->in_flight.size(), 5u);
        EXPECT_EQ(sbitmap_weight(&d.kqd()->domain_tokens[KYBER_READ].sb), 5u);
        struct sw {
            disk *d;
            vorel::ssize_t ret = 0;
            bool done = false;
        } s{&d};
        // The switch blocks until the reads complete, and this thread is the one to complete them,
        // so the write needs a thread of its own.
        task_struct *t = kthread_create(
            [](void *arg) {
                auto *s = static_cast<sw *>(arg);
                s->ret = sysfs_write(s->d->queue + "scheduler", "none");
                s->done = true;
                return 0;
            },
            &s, "kyber-switch");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        schedule_timeout_uninterruptible(5);
        EXPECT_FALSE(s.done); // the freeze waits for the requests holding tokens
        EXPECT_EQ(complete_after(d, 1000000), 5u);
        // s is on this stack and the thread still writes to it, so the test waits for done before
        // it reads the result.
        while (!s.done)
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(s.ret, 4);
        EXPECT_EQ(sysfs_read(d.queue + "scheduler"), "[none] mq-deadline kyber \n");
        EXPECT_FALSE(test_bit(QUEUE_FLAG_STATS, &d.md->q->queue_flags));
        destroy(d);
    });
}

TEST(kyber, an_allocation_failure_while_switching_keeps_a_sound_queue)
{
    run([] {
        disk d = make("kyo", false);
        ASSERT_TRUE(d.md);
        ASSERT_EQ(sysfs_write(d.queue + "scheduler", "mq-deadline"), 11);
        // Each allocation of the scheduler data failing in turn: nothing made, nothing kept.
        elevator_type *kyber = elevator_find_get("kyber");
        ASSERT_TRUE(kyber);
        int failures = 0;
        // Pass n makes a later allocation fail than the pass before, so each one inside
        // alloc_sched_data is hit in turn. The loop ends with the first pass that gets through,
        // where freeing must bring the count of live allocations back to its start.
        for (int n = 1; n < 50; n++) {
            long live = hosted_alloc_faults.live_kmalloc;
            hosted_alloc_faults.fail_kmalloc_after = n;
            void *data = kyber->ops.alloc_sched_data(d.md->q);
            hosted_alloc_faults.fail_kmalloc_after = 0;
            if (data) {
                kyber->ops.free_sched_data(data);
                EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live);
                break;
            }
            failures++;
            EXPECT_EQ(hosted_alloc_faults.live_kmalloc, live) << n;
        }
        EXPECT_GT(failures, 2);
        elevator_put(kyber);
        int kept_old = 0, left_none = 0;
        for (int n = 1; n < 400; n++) {
            hosted_alloc_faults.fail_kmalloc_after = n;
            vorel::ssize_t ret = sysfs_write(d.queue + "scheduler", "kyber");
            // Switched off before the scheduler file is read, so that only the switch itself can
            // meet the failure.
            hosted_alloc_faults.fail_kmalloc_after = 0;
            std::string shows = sysfs_read(d.queue + "scheduler");
            if (ret == 5) {
                EXPECT_EQ(shows, "none mq-deadline [kyber] \n");
                break;
            }
            EXPECT_EQ(ret, -ENOMEM) << n;
            if (shows == "none [mq-deadline] kyber \n") {
                // The failure came before the old scheduler was given up, so mq-deadline simply
                // stays in place.
                kept_old++;
            } else {
                // A failure while attaching leaves the queue without a scheduler.
                EXPECT_EQ(shows, "[none] mq-deadline kyber \n") << n;
                left_none++;
                // Puts mq-deadline back so that every pass starts from the same state and n counts
                // through the same switch.
                ASSERT_EQ(sysfs_write(d.queue + "scheduler", "mq-deadline"), 11);
            }
            EXPECT_FALSE(test_bit(QUEUE_FLAG_STATS, &d.md->q->queue_flags)) << n;
            // The queue still works.
            block_test::endio_record rec;
            submit(d, REQ_OP_READ, 16 * unsigned(n), &rec);
            // The record lives for this pass only, so the read has to be finished before the pass
            // ends.
            block_test::settle();
            EXPECT_EQ(rec.calls, 1) << n;
        }
        EXPECT_GT(kept_old, 0);
        // Failures while attaching were met too, and each left a queue that switches again
        // (the exited old scheduler's directory went with it).
        EXPECT_GT(left_none, 0);
        EXPECT_EQ(sysfs_read(d.queue + "scheduler"), "none mq-deadline [kyber] \n");
        destroy(d);
    });
}
