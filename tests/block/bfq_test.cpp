// The BFQ scheduler on registered multi-queue memory disks whose completions the test fires:
// readers are kernel threads with the I/O priorities the cases choose, and what the scheduler
// decides shows in the order and the shares of the requests memdisk receives.  Weights and
// classes, budgets and their feedback, idling under strict guarantees, the tunables, the depth
// limits, the fallback queue, and switches to and from bfq under I/O.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asm/alloc_fault.h>
#include <tests/shared/printk_capture.h>
#include <vorel/blk-mq.h>
#include <vorel/elevator.h>
#include <vorel/exit.h>
#include <vorel/ioprio.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/task.h>
#include <vorel/timekeeping.h>

#include "block/bfq-iosched.h"
#include <vorel/blk-ia-ranges.h>
#include "block_env.h"

using namespace vorel;
using block_test::sysfs_read;
using block_test::sysfs_write;

namespace bfq_test {

bool bfq_registered = false;

void run(std::function<void()> body)
{
    block_test::run([&] {
        if (!bfq_registered) {
            ASSERT_EQ(bfq_init(), 0);
            bfq_registered = true;
        }
        body();
    });
}

struct disk {
    memdisk::memdisk *md = nullptr;
    std::string queue; // "block/NAME/queue/"
    page *pg = nullptr; // 16 pages the reads land in

    bfq_data *bfqd() const { return static_cast<bfq_data *>(md->q->elevator->elevator_data); }
    std::string iosched(const char *name) const { return queue + "iosched/" + name; }
};

// A disk with bfq attached, rotational when asked, with room for nr_requests requests.
disk make(const char *name, bool rotational = false, unsigned nr_requests = 256, unsigned depth = 64,
          u64 nr_sectors = 65536)
{
    disk d;
    memdisk::disk_config c;
    c.name = name;
    c.nr_sectors = nr_sectors;
    c.flags = DISK_FLAG_NO_PART;
    memdisk::mq_config m;
    m.deferred = true;
    m.queue_depth = depth;
    d.md = memdisk::create_mq_disk(c, m);
    if (!d.md)
        return d;
    d.queue = std::string("block/") + name + "/queue/";
    EXPECT_EQ(sysfs_write(d.queue + "rotational", rotational ? "1" : "0"), 1);
    EXPECT_EQ(sysfs_write(d.queue + "scheduler", "bfq"), 3);
    std::string nr = std::to_string(nr_requests);
    EXPECT_EQ(sysfs_write(d.queue + "nr_requests", nr), vorel::ssize_t(nr.size()));
    d.pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 4);
    return d;
}

// Completes everything in flight until nothing is left and no queue idles.
void drain(disk &d, size_t *max_in_flight = nullptr)
{
    for (int i = 0; i < 2000; i++) {
        block_test::settle();
        if (max_in_flight && d.md->in_flight.size() > *max_in_flight)
            *max_in_flight = d.md->in_flight.size();
        if (d.md->in_flight.empty()) {
            if (!d.md->q->elevator || d.md->q->elevator->type->elevator_name != std::string("bfq") ||
                (!READ_ONCE(d.bfqd()->queued) && list_empty(&d.bfqd()->dispatch) &&
                 !hrtimer_active(&d.bfqd()->idle_slice_timer)))
                return;
            schedule_timeout_uninterruptible(5); // an idling queue's timer
            continue;
        }
        memdisk::fire_interrupt(d.md);
    }
    ADD_FAILURE() << "requests left on " << d.queue;
}

void destroy(disk &d)
{
    drain(d);
    EXPECT_EQ(sysfs_write(d.queue + "scheduler", "none"), 4);
    __free_pages(d.pg, 4);
    memdisk::destroy_disk(d.md);
}

int ended;
void count_end(bio *b)
{
    ended++;
    bio_put(b);
}

// One read of sectors sectors at sector, made and then submitted asynchronously.
bio *make_read(disk &d, u64 sector, unsigned sectors, blk_opf_t opf = REQ_OP_READ)
{
    unsigned pages = (sectors + 7) / 8;
    bio *b = bio_alloc(d.md->whole, static_cast<unsigned short>(pages), opf, GFP_KERNEL);
    b->iter.sector = sector;
    for (unsigned i = 0; i < pages; i++)
        __bio_add_page(b, d.pg + i, sectors >= 8 * (i + 1) ? 4096 : (sectors % 8) * 512, 0);
    b->end_io = count_end;
    return b;
}

void submit_read(disk &d, u64 sector, unsigned sectors, blk_opf_t opf = REQ_OP_READ)
{
    submit_bio(make_read(d, sector, sectors, opf));
}

// A reader: a kernel thread with its own I/O priority that submits n reads of sectors sectors,
// step sectors apart from base (a gap keeps them from merging), then exits.
struct reader {
    int ioprio;
    u64 base;
    unsigned n;
    unsigned sectors = 8;
    unsigned step = 16;
    blk_opf_t opf = REQ_OP_READ;
    disk *d = nullptr;
    volatile int done = 0;
};

int reader_fn(void *arg)
{
    auto *r = static_cast<reader *>(arg);
    if (r->ioprio >= 0)
        set_task_ioprio(current, r->ioprio);
    for (unsigned i = 0; i < r->n; i++)
        submit_read(*r->d, r->base + u64(i) * r->step, r->sectors, r->opf);
    r->done = 1;
    do_exit(0);
}

// Starts the readers on a quiesced queue (so all of them are queued before bfq dispatches),
// lets the device go, optionally holds the first completions back for a while, and completes
// everything.  The index of the reader
// of each request memdisk received, in order.
std::vector<int> serve(disk &d, std::vector<reader> &readers, unsigned long stall_jiffies = 0,
                       size_t *max_in_flight = nullptr)
{
    blk_mq_quiesce_queue(d.md->q);
    size_t first = d.md->rqs.size();
    ended = 0;
    unsigned total = 0;
    for (auto &r : readers) {
        r.d = &d;
        total += r.n;
        EXPECT_GT(kernel_thread(reader_fn, &r, "bfq-reader", SIGCHLD), 0);
    }
    for (int i = 0; i < 100000; i++) {
        bool all = true;
        for (auto &r : readers)
            all = all && r.done;
        if (all)
            break;
        schedule_timeout_uninterruptible(1);
    }
    blk_mq_unquiesce_queue(d.md->q);
    blk_mq_run_hw_queues(d.md->q, false);
    if (stall_jiffies)
        schedule_timeout_uninterruptible(stall_jiffies);
    drain(d, max_in_flight);
    EXPECT_EQ(ended, int(total));
    std::vector<int> who;
    for (size_t i = first; i < d.md->rqs.size(); i++) {
        int idx = -1;
        for (size_t r = 0; r < readers.size(); r++)
            if (d.md->rqs[i].sector >= readers[r].base &&
                d.md->rqs[i].sector < readers[r].base + u64(readers[r].n) * readers[r].step)
                idx = int(r);
        who.push_back(idx);
    }
    return who;
}

// A scheduler switch made by a thread of its own (it waits for the queue to freeze).
struct switcher {
    disk *d;
    const char *to;
    volatile int done = 0;
    vorel::ssize_t ret = 0;
};

int switcher_fn(void *arg)
{
    auto *s = static_cast<switcher *>(arg);
    s->ret = sysfs_write(s->d->queue + "scheduler", s->to);
    s->done = 1;
    do_exit(0);
}

// A reader that stays alive: it submits its reads, notes its queue and the queue's state
// right after, and exits when told.
struct holder {
    int ioprio;
    u64 base;
    unsigned n = 1;
    u64 step = 16; // wraps for steps backwards
    disk *d = nullptr;
    bfq_queue *q = nullptr;
    unsigned wr_coeff = 0;
    unsigned long wr_cur_max_time = 0;
    unsigned long saved_ttime_samples = 0; // of the task's record, after the reads
    volatile int done = 0, go = 0;
    // again set to 1: one more read at again_sector, its queue noted in q2, again becomes 2.
    volatile int again = 0;
    u64 again_sector = 0;
    bfq_queue *q2 = nullptr;
};

int holder_fn(void *arg)
{
    auto *h = static_cast<holder *>(arg);
    if (h->ioprio >= 0)
        set_task_ioprio(current, h->ioprio);
    for (unsigned i = 0; i < h->n; i++)
        submit_read(*h->d, h->base + u64(i) * h->step, 8);
    io_cq *icq = ioc_lookup_icq(h->d->md->q);
    h->q = icq ? icq_to_bic(icq)->bfqq[1][0] : nullptr;
    if (h->q) {
        h->wr_coeff = h->q->wr_coeff;
        h->wr_cur_max_time = h->q->wr_cur_max_time;
        h->saved_ttime_samples = icq_to_bic(icq)->bfqq_data[0].saved_ttime.ttime_samples;
    }
    h->done = 1;
    while (!h->go) {
        if (h->again == 1) {
            submit_read(*h->d, h->again_sector, 8);
            h->q2 = icq_to_bic(ioc_lookup_icq(h->d->md->q))->bfqq[1][0];
            h->again = 2;
        }
        schedule_timeout_uninterruptible(1);
    }
    do_exit(0);
}

void start(disk &d, holder &h)
{
    h.d = &d;
    EXPECT_GT(kernel_thread(holder_fn, &h, "bfq-holder", SIGCHLD), 0);
    for (int i = 0; i < 100000 && !h.done; i++)
        schedule_timeout_uninterruptible(1);
    EXPECT_TRUE(h.done);
}

void release(std::vector<holder> &hs)
{
    for (auto &h : hs)
        h.go = 1;
    schedule_timeout_uninterruptible(5);
}

// Lets a quiesced device go and completes everything.
void let_go(disk &d)
{
    blk_mq_unquiesce_queue(d.md->q);
    blk_mq_run_hw_queues(d.md->q, false);
    drain(d);
}

// The same, then the holders exit and the disk goes.
void finish(disk &d, std::vector<holder> &hs)
{
    let_go(d);
    release(hs);
    destroy(d);
}

int be(int level) { return ioprio_value_of(IOPRIO_CLASS_BE_V, unsigned(level)); }

} // namespace bfq_test

using namespace bfq_test;

TEST(bfq, levels_give_weights_and_out_of_range_pending_weights_are_clamped)
{
    for (int level = 0; level < 8; level++)
        EXPECT_EQ(bfq_ioprio_to_weight(level), (8 - level) * 10) << level;
    EXPECT_EQ(bfq_ioprio_to_weight(4), 40);
    run([] {
        disk d = make("bfqa");
        ASSERT_TRUE(d.md);
        struct {
            int pending;
            int weight;
            const char *message;
        } cases[] = {
            {0, 1, "update_weight_prio: new_weight 0\n"},
            {1001, 1000, "update_weight_prio: new_weight 1001\n"},
            {500, 500, nullptr},
        };
        for (auto &c : cases) {
            bfq_data *bfqd = d.bfqd();
            bfq_entity *e = &bfqd->oom_bfqq.entity;
            test_log::clear();
            spin_lock_irq(&bfqd->lock);
            e->new_weight = c.pending;
            e->prio_changed = 1;
            __bfq_entity_update_weight_prio(bfq_entity_service_tree(e), e, false);
            spin_unlock_irq(&bfqd->lock);
            EXPECT_EQ(e->orig_weight, c.weight) << c.pending;
            EXPECT_EQ(e->weight, c.weight) << c.pending;
            if (c.message)
                EXPECT_NE(test_log::plain().find(c.message), std::string::npos) << test_log::plain();
            else
                EXPECT_EQ(test_log::plain().find("new_weight"), std::string::npos);
        }
        // The oom queue goes back to the default weight for the rest of the disk's life.
        spin_lock_irq(&d.bfqd()->lock);
        d.bfqd()->oom_bfqq.entity.new_weight = 40;
        d.bfqd()->oom_bfqq.entity.prio_changed = 1;
        __bfq_entity_update_weight_prio(bfq_entity_service_tree(&d.bfqd()->oom_bfqq.entity),
                                        &d.bfqd()->oom_bfqq.entity, false);
        spin_unlock_irq(&d.bfqd()->lock);
        destroy(d);
    });
}

// Two backlogged readers: their shares of the sectors the device served while both had
// requests, by weight; equal weights stay within one budget of each other all along.
TEST(bfq, backlogged_readers_share_the_device_by_weight)
{
    run([] {
        struct {
            int level_a, level_b;
            double ratio; // sectors of a over sectors of b while both are backlogged
        } cases[] = {
            {4, 4, 1.0},
            {0, 4, 2.0}, // weight 80 against 40
        };
        for (auto &c : cases) {
            disk d = make("bfqb");
            ASSERT_TRUE(d.md);
            // Small budgets (the user's maximum), so that many slots fit in the run.
            EXPECT_EQ(sysfs_write(d.iosched("max_budget"), "256"), 3);
            EXPECT_EQ(sysfs_write(d.iosched("low_latency"), "0"), 1);
            // Warm-up: enough budgets are assigned for the user's maximum to apply.
            for (int i = 0; i < 14; i++) {
                std::vector<reader> warm = {{be(4), 0, 4, 8, 16}};
                serve(d, warm);
            }
            EXPECT_GE(d.bfqd()->budgets_assigned, 194);
            std::vector<reader> rs = {{be(c.level_a), 0, 120, 64, 128}, {be(c.level_b), 32768, 120, 64, 128}};
            std::vector<int> who = serve(d, rs);
            ASSERT_EQ(who.size(), 240u);
            // The window in which both still had requests.
            unsigned a = 0, b = 0;
            long max_diff = 0;
            for (int w : who) {
                if (a == 120 || b == 120)
                    break;
                (w == 0 ? a : b)++;
                long diff = long(a) - long(b);
                if (diff < 0)
                    diff = -diff;
                if (diff * 64 > max_diff)
                    max_diff = diff * 64;
            }
            ASSERT_GT(b, 0u);
            double ratio = double(a) / double(b);
            EXPECT_GT(ratio, c.ratio * 0.8) << a << " " << b;
            EXPECT_LT(ratio, c.ratio * 1.25) << a << " " << b;
            if (c.level_a == c.level_b)
                EXPECT_LE(max_diff, 256) << "equal weights drifted apart by more than a budget";
            destroy(d);
        }
    });
}

// A real-time queue is served before best effort; an idle-class queue only once its class
// was not considered for more than 200 jiffies, then one request at a time.
TEST(bfq, classes_rt_before_be_and_idle_class_gets_a_slot_after_its_timeout)
{
    run([] {
        disk d = make("bfqc");
        ASSERT_TRUE(d.md);
        std::vector<reader> rs = {{be(4), 0, 40}, {ioprio_value_of(IOPRIO_CLASS_RT_V, 4), 16384, 40}};
        std::vector<int> who = serve(d, rs);
        ASSERT_EQ(who.size(), 80u);
        for (size_t i = 0; i < 40; i++)
            EXPECT_EQ(who[i], 1) << "request " << i << " was not the real-time reader's";

        // Best effort keeps the device for more than 200 jiffies (its first requests complete
        // late): the next choice looks at the idle class first, which gets one request, and
        // best effort has the device again.
        std::vector<reader> rs2 = {{be(4), 0, 100, 128, 256}, {ioprio_value_of(IOPRIO_CLASS_IDLE_V, 0), 40000, 10}};
        who = serve(d, rs2, 250);
        ASSERT_EQ(who.size(), 110u);
        size_t first_idle = 0, last_be = 0;
        while (first_idle < who.size() && who[first_idle] != 1)
            first_idle++;
        for (size_t i = 0; i < who.size(); i++)
            if (who[i] == 0)
                last_be = i;
        EXPECT_EQ(who[0], 0);
        EXPECT_LT(first_idle, last_be);
        size_t idle_before_be_done = 0;
        for (size_t i = 0; i < last_be; i++)
            idle_before_be_done += who[i] == 1;
        EXPECT_EQ(idle_before_be_done, 1u);
        destroy(d);
    });
}

// A sequential reader exhausting its budget gets four times it next time (up to the maximum
// budget); idling without a new request until the timer fires costs 4 × min budget.
TEST(bfq, budget_feedback_on_exhaustion_and_on_idling)
{
    run([] {
        struct {
            const char *user_max;
            int after_exhaustion;
        } cases[] = {
            {"65536", 4 * (2 * 16384 / 3)}, // 4 × the starting 10922 sectors
            {"16384", 16384},               // held to the maximum
        };
        for (auto &c : cases) {
            disk d = make("bfqd", false, 512);
            ASSERT_TRUE(d.md);
            EXPECT_EQ(sysfs_write(d.iosched("max_budget"), c.user_max), vorel::ssize_t(strlen(c.user_max)));
            EXPECT_EQ(sysfs_write(d.iosched("low_latency"), "0"), 1);
            // The test thread reads itself: its record shows its queue.
            blk_mq_quiesce_queue(d.md->q);
            ended = 0;
            for (unsigned i = 0; i < 200; i++)
                submit_read(d, u64(i) * 128, 64);
            io_cq *icq = ioc_lookup_icq(d.md->q);
            ASSERT_TRUE(icq);
            bfq_queue *bfqq = icq_to_bic(icq)->bfqq[1][0];
            ASSERT_TRUE(bfqq);
            EXPECT_EQ(bfqq->max_budget, 2 * 16384 / 3);
            blk_mq_unquiesce_queue(d.md->q);
            blk_mq_run_hw_queues(d.md->q, false);
            std::vector<int> seen = {bfqq->max_budget};
            for (int i = 0; i < 200 && !d.md->in_flight.empty(); i++) {
                memdisk::fire_interrupt(d.md);
                block_test::settle();
                if (bfqq->max_budget != seen.back())
                    seen.push_back(bfqq->max_budget);
            }
            schedule_timeout_uninterruptible(20); // the idle timer fires
            block_test::settle();
            if (bfqq->max_budget != seen.back())
                seen.push_back(bfqq->max_budget);
            std::vector<int> expected = {2 * 16384 / 3, c.after_exhaustion, c.after_exhaustion - 4 * 512};
            EXPECT_EQ(seen, expected);
            EXPECT_EQ(ended, 200);
            destroy(d);
        }
    });
}

TEST(bfq, strict_guarantees_keep_one_request_in_the_driver)
{
    run([] {
        for (int strict = 0; strict < 2; strict++) {
            disk d = make("bfqe");
            ASSERT_TRUE(d.md);
            EXPECT_EQ(sysfs_write(d.iosched("strict_guarantees"), strict ? "1" : "0"), 1);
            std::vector<reader> rs = {{be(4), 0, 30}, {be(2), 16384, 30}};
            size_t max_in_flight = 0;
            serve(d, rs, 0, &max_in_flight);
            if (strict)
                EXPECT_EQ(max_in_flight, 1u);
            else
                EXPECT_GT(max_in_flight, 1u);
            destroy(d);
        }
    });
}

TEST(bfq, tunables_parse_clamp_and_show_in_their_units)
{
    run([] {
        disk d = make("bfqf");
        ASSERT_TRUE(d.md);
        struct {
            const char *file, *write;
            vorel::ssize_t ret;
            const char *shows_file, *shows;
        } cases[] = {
            {"fifo_expire_sync", nullptr, 0, "fifo_expire_sync", "125\n"},
            {"fifo_expire_async", nullptr, 0, "fifo_expire_async", "250\n"},
            {"back_seek_max", nullptr, 0, "back_seek_max", "16384\n"},
            {"back_seek_penalty", nullptr, 0, "back_seek_penalty", "2\n"},
            {"slice_idle", nullptr, 0, "slice_idle", "8\n"},
            {"slice_idle_us", nullptr, 0, "slice_idle_us", "8000\n"},
            {"max_budget", nullptr, 0, "max_budget", "0\n"},
            {"timeout_sync", nullptr, 0, "timeout_sync", "125\n"},
            {"strict_guarantees", nullptr, 0, "strict_guarantees", "0\n"},
            {"low_latency", nullptr, 0, "low_latency", "1\n"},
            {"slice_idle", "3", 1, "slice_idle_us", "3000\n"},
            {"strict_guarantees", "1", 1, "slice_idle", "8\n"},
            {"strict_guarantees", "7\n", 2, "strict_guarantees", "1\n"},
            {"max_budget", "4096", 4, "max_budget", "4096\n"},
            {"max_budget", "0", 1, "max_budget", "0\n"},
            {"fifo_expire_sync", "0", 1, "fifo_expire_sync", "1\n"},
            {"back_seek_penalty", "0", 1, "back_seek_penalty", "1\n"},
            {"timeout_sync", "0", 1, "timeout_sync", "1\n"},
            {"low_latency", "9", 1, "low_latency", "1\n"},
            {"slice_idle_us", "250\n", 4, "slice_idle_us", "250\n"},
            // Parse errors reach the writer and change nothing.
            {"slice_idle", "soon", -EINVAL, "slice_idle_us", "250\n"},
            {"back_seek_max", "-1", -EINVAL, "back_seek_max", "16384\n"},
            {"max_budget", "99999999999999999999", -ERANGE, "max_budget", "0\n"},
            {"fifo_expire_async", "12ms", -EINVAL, "fifo_expire_async", "250\n"},
            // The idle slice is kept in 32-bit nanoseconds: larger values are held to what fits.
            {"slice_idle", "5000", 4, "slice_idle", "4294\n"},
            {"slice_idle_us", "5000000", 7, "slice_idle_us", "4294967\n"},
        };
        for (auto &c : cases) {
            if (c.write)
                EXPECT_EQ(sysfs_write(d.iosched(c.file), c.write), c.ret) << c.file << " " << c.write;
            EXPECT_EQ(sysfs_read(d.iosched(c.shows_file)), c.shows) << c.file << " " << (c.write ? c.write : "");
        }
        destroy(d);
    });
}

// Without raised queues asynchronous requests may use half of nr_requests and synchronous
// writes three quarters; synchronous reads all of it.
TEST(bfq, depth_limits_by_operation)
{
    run([] {
        disk d = make("bfqg", false, 128);
        ASSERT_TRUE(d.md);
        request_queue *q = d.md->q;
        struct {
            blk_opf_t opf;
            unsigned depth; // 0: not limited
        } cases[] = {
            {REQ_OP_READ, 0},
            {REQ_OP_WRITE, 64},
            {REQ_OP_WRITE | REQ_SYNC, 96},
        };
        for (auto &c : cases) {
            blk_mq_alloc_data data = {};
            data.q = q;
            q->elevator->type->ops.limit_depth(c.opf, &data);
            EXPECT_EQ(data.shallow_depth, c.depth) << c.opf;
        }
        EXPECT_EQ(q->async_depth, 96u);
        destroy(d);
    });
}

// A task whose queue cannot be allocated is served by the shared fallback queue and gets its
// own queue at a later request.
TEST(bfq, a_failed_queue_allocation_uses_the_fallback_queue_until_memory_returns)
{
    run([] {
        disk d = make("bfqh");
        ASSERT_TRUE(d.md);
        blk_mq_quiesce_queue(d.md->q);
        ended = 0;
        // The task's record exists; its queue's allocation (which never sleeps) fails.
        io_cq *icq = ioc_find_get_icq(d.md->q);
        ASSERT_TRUE(icq);
        put_io_context(icq->ioc);
        bio *b = make_read(d, 0, 8);
        hosted_alloc_faults.fail_slab_gfp = GFP_NOWAIT;
        submit_bio(b);
        hosted_alloc_faults.fail_slab_gfp = 0;
        EXPECT_EQ(icq_to_bic(icq)->bfqq[1][0], &d.bfqd()->oom_bfqq);
        submit_read(d, 64, 8);
        bfq_queue *own = icq_to_bic(icq)->bfqq[1][0];
        EXPECT_NE(own, &d.bfqd()->oom_bfqq);
        EXPECT_TRUE(own);
        let_go(d);
        EXPECT_EQ(ended, 2);
        destroy(d);
    });
}

// Switching to bfq and away while readers have requests queued and in the driver: every
// request completes.
TEST(bfq, switching_to_and_away_under_io_loses_no_request)
{
    run([] {
        disk d = make("bfqi");
        ASSERT_TRUE(d.md);
        EXPECT_EQ(sysfs_write(d.queue + "scheduler", "none"), 4);
        const char *order[] = {"bfq", "mq-deadline", "bfq", "none"};
        ended = 0;
        unsigned submitted = 0;
        for (const char *to : order) {
            for (unsigned i = 0; i < 20; i++, submitted++)
                submit_read(d, u64(submitted) * 16, 8);
            switcher s{&d, to};
            kernel_thread(switcher_fn, &s, "bfq-switch", SIGCHLD);
            // The switch freezes the queue, which waits for the requests in the driver.
            for (int i = 0; i < 10000 && !s.done; i++) {
                memdisk::fire_interrupt(d.md);
                schedule_timeout_uninterruptible(1);
            }
            ASSERT_TRUE(s.done);
            EXPECT_EQ(s.ret, vorel::ssize_t(strlen(to)));
            EXPECT_NE(sysfs_read(d.queue + "scheduler").find(std::string("[") + to + "]"), std::string::npos);
        }
        drain(d);
        EXPECT_EQ(ended, int(submitted));
        __free_pages(d.pg, 4);
        memdisk::destroy_disk(d.md);
    });
}

// The default maximum budget holds until 194 budgets were assigned; the device's own maximum
// after.
TEST(bfq, the_automatic_maximum_budget_applies_after_194_budgets)
{
    run([] {
        disk d = make("bfqj");
        ASSERT_TRUE(d.md);
        bfq_data *bfqd = d.bfqd();
        bfqd->bfq_max_budget = 3000;
        struct {
            int assigned, max, min;
        } cases[] = {{0, 16384, 512}, {193, 16384, 512}, {194, 3000, 3000 / 32}, {256, 3000, 3000 / 32}};
        for (auto &c : cases) {
            bfqd->budgets_assigned = c.assigned;
            EXPECT_EQ(bfq_max_budget(bfqd), c.max) << c.assigned;
            EXPECT_EQ(bfq_min_budget(bfqd), c.min) << c.assigned;
        }
        bfqd->budgets_assigned = 0;
        bfqd->bfq_max_budget = 16384;
        destroy(d);
    });
}

// An in-service queue that empties: preempted while it needs idling for its guarantees (it is
// the only busy queue) it stays busy; for any other reason it leaves the busy state.
TEST(bfq, a_preempted_queue_that_needs_idling_stays_busy_while_empty)
{
    run([] {
        struct {
            bfqq_expiration reason;
            bool busy_after;
        } cases[] = {{BFQQE_PREEMPTED, true}, {BFQQE_NO_MORE_REQUESTS, false}, {BFQQE_TOO_IDLE, false}};
        for (auto &c : cases) {
            disk d = make("bfqk");
            ASSERT_TRUE(d.md);
            // One read dispatched: the queue is in service, empty, its request in the driver.
            std::vector<holder> hs(1);
            hs[0].ioprio = be(4);
            hs[0].base = 0;
            start(d, hs[0]);
            block_test::settle();
            bfq_data *bfqd = d.bfqd();
            spin_lock_irq(&bfqd->lock);
            bfq_queue *q = bfqd->in_service_queue;
            ASSERT_EQ(q, hs[0].q);
            ASSERT_TRUE(RB_EMPTY_ROOT(&q->sort_list));
            ASSERT_TRUE(bfq_bfqq_busy(q));
            bfq_bfqq_expire(bfqd, q, false, c.reason);
            EXPECT_EQ(bfq_bfqq_busy(q), c.busy_after) << int(c.reason);
            EXPECT_EQ(bfqd->in_service_queue, nullptr);
            spin_unlock_irq(&bfqd->lock);
            release(hs);
            destroy(d);
        }
    });
}

// Weight raising on activation: a new queue of the default level counts as idle for long and
// is raised interactively (by 30, for the computed duration within 3 to 25 s); a queue back
// within 2000 ms is not; after more than 2000 ms idle it is again; a queue of another level
// never; switching low latency off ends every raising.
TEST(bfq, interactive_weight_raising_on_activation)
{
    run([] {
        disk d = make("bfql");
        ASSERT_TRUE(d.md);
        std::vector<holder> hs(2);
        hs[0] = {be(4), 0};
        hs[1] = {be(3), 8192};
        start(d, hs[0]);
        start(d, hs[1]);
        EXPECT_EQ(hs[0].wr_coeff, 30u);
        EXPECT_GE(hs[0].wr_cur_max_time, 3000ul);
        EXPECT_LE(hs[0].wr_cur_max_time, 25000ul);
        EXPECT_EQ(hs[0].wr_cur_max_time, bfq_wr_duration(d.bfqd()));
        EXPECT_EQ(hs[1].wr_coeff, 1u);
        EXPECT_EQ(sysfs_write(d.iosched("low_latency"), "0"), 1);
        EXPECT_EQ(hs[0].q->wr_coeff, 1u);
        EXPECT_EQ(d.bfqd()->wr_busy_queues, 0);
        release(hs);
        drain(d);
        EXPECT_EQ(sysfs_write(d.iosched("low_latency"), "1"), 1);

        // The test thread's own queue: interactive when new; its raising ended, back after
        // 100 jiffies (not idle for long) at a low rate it is soft real-time instead (raised
        // by 30 × 100); back after 2.1 s idle it is interactive again.
        struct {
            bool end_raising_first;
            unsigned long idle_jiffies;
            unsigned wr_coeff;
        } steps[] = {{false, 0, 30}, {true, 100, 3000}, {true, 2100, 30}};
        for (auto &st : steps) {
            if (st.end_raising_first) {
                EXPECT_EQ(sysfs_write(d.iosched("low_latency"), "0"), 1);
                EXPECT_EQ(sysfs_write(d.iosched("low_latency"), "1"), 1);
            }
            schedule_timeout_uninterruptible(st.idle_jiffies);
            blk_mq_quiesce_queue(d.md->q);
            submit_read(d, 16384, 8);
            bfq_queue *q = icq_to_bic(ioc_lookup_icq(d.md->q))->bfqq[1][0];
            EXPECT_EQ(q->wr_coeff, st.wr_coeff) << st.idle_jiffies;
            let_go(d);
        }
        destroy(d);
    });
}

// Eight queues created within the burst interval make a large burst: those raised before it
// was known lose the raising at their next dispatch, a ninth is never raised.
TEST(bfq, a_large_burst_of_new_queues_is_not_raised)
{
    run([] {
        // Rotational, and the readers far apart: no queue merges with another.
        disk d = make("bfqm", true, 256, 64, 9 * 16384);
        ASSERT_TRUE(d.md);
        blk_mq_quiesce_queue(d.md->q);
        std::vector<holder> hs(9);
        for (unsigned i = 0; i < hs.size(); i++) {
            hs[i] = {be(4), u64(i) * 16384, 2};
            start(d, hs[i]);
            schedule_timeout_uninterruptible(10);
        }
        for (unsigned i = 0; i < 8; i++) {
            EXPECT_TRUE(bfq_bfqq_in_large_burst(hs[i].q)) << i;
            for (unsigned j = 0; j < i; j++)
                EXPECT_NE(hs[i].q, hs[j].q);
        }
        EXPECT_TRUE(bfq_bfqq_in_large_burst(hs[8].q));
        EXPECT_EQ(hs[8].wr_coeff, 1u);
        let_go(d);
        for (unsigned i = 0; i < hs.size(); i++)
            EXPECT_EQ(hs[i].q->wr_coeff, 1u) << i;
        EXPECT_EQ(d.bfqd()->wr_busy_queues, 0);
        release(hs);
        destroy(d);
    });
}

// Queue merging by device kind: on a non-rotational queueing device two readers of one
// priority created 100 ms apart are merged at once (stably) and readers of different levels
// whose requests meet are not; on a rotational device readers whose requests meet are merged
// by position (the stable merge of a pair of one priority would wait 600 ms).
TEST(bfq, queues_merge_stably_or_by_position_by_device_kind)
{
    run([] {
        struct {
            bool rotational;
            int level_b;
            bool merged;
        } cases[] = {
            {false, 4, true},  // early stable merge
            {false, 5, false}, // close requests: no merge on such a device
            {true, 5, true},   // close requests merge on a rotational one
            {true, 4, true},   // the stable merge is scheduled, the close requests merge
        };
        for (auto &c : cases) {
            disk d = make("bfqn", c.rotational);
            ASSERT_TRUE(d.md);
            blk_mq_quiesce_queue(d.md->q);
            std::vector<holder> hs(2);
            hs[0] = {be(4), 0, 8, 32};
            // b's second read starts where a's next request does.
            hs[1] = {be(c.level_b), 4096, 2, u64(0) - 4096};
            start(d, hs[0]);
            schedule_timeout_uninterruptible(msecs_to_jiffies(100));
            start(d, hs[1]);
            EXPECT_EQ(hs[1].q == hs[0].q, c.merged) << c.rotational << " " << c.level_b;
            if (c.merged) {
                EXPECT_TRUE(bfq_bfqq_coop(hs[0].q));
                EXPECT_EQ(hs[0].q->pid, -1);
            }
            if (c.rotational && c.level_b == 4)
                EXPECT_FALSE(hs[1].q->bic && hs[1].q->bic->bfqq_data[0].stably_merged);
            finish(d, hs);
        }
    });
}

// A merge whose chain leads back to the queue itself is refused.
TEST(bfq, a_merge_chain_looping_back_is_refused)
{
    run([] {
        disk d = make("bfqo");
        ASSERT_TRUE(d.md);
        blk_mq_quiesce_queue(d.md->q);
        std::vector<holder> hs(2);
        hs[0] = {be(4), 0};
        hs[1] = {ioprio_value_of(IOPRIO_CLASS_RT_V, 0), 30000};
        start(d, hs[0]);
        start(d, hs[1]);
        bfq_data *bfqd = d.bfqd();
        spin_lock_irq(&bfqd->lock);
        bfq_queue *a = hs[0].q, *b = hs[1].q;
        int b_ref = b->ref;
        EXPECT_EQ(bfq_setup_merge(a, b), b);
        EXPECT_EQ(a->new_bfqq, b);
        EXPECT_EQ(b->ref, b_ref + 1); // a's process moves there
        EXPECT_EQ(bfq_setup_merge(b, a), nullptr);
        EXPECT_EQ(b->new_bfqq, nullptr);
        // The pending merge withdrawn again.
        bfq_put_cooperator(a);
        a->new_bfqq = nullptr;
        spin_unlock_irq(&bfqd->lock);
        finish(d, hs);
    });
}

// Bad input from tasks and the disk: a priority class out of range is logged and treated as
// none; a bio beyond every actuator range goes to actuator 0 with one warning.
TEST(bfq, bad_priority_classes_and_bios_outside_the_actuator_ranges)
{
    run([] {
        disk d = make("bfqp");
        ASSERT_TRUE(d.md);
        test_log::clear();
        // The class is set in the context directly: the system call refuses it.
        io_context *ioc = alloc_io_context(GFP_KERNEL, -1);
        ASSERT_TRUE(ioc);
        ioc->ioprio = u16(ioprio_value_of(5, 2));
        io_context *own = current->io_context;
        current->io_context = ioc;
        blk_mq_quiesce_queue(d.md->q);
        submit_read(d, 0, 8);
        bfq_queue *q = icq_to_bic(ioc_lookup_icq(d.md->q))->bfqq[1][0];
        EXPECT_NE(test_log::plain().find("bdi bfqp: bfq: bad prio class 5\n"), std::string::npos) << test_log::plain();
        EXPECT_EQ(q->ioprio_class, IOPRIO_CLASS_BE_V);
        EXPECT_LT(q->ioprio, 8);
        let_go(d);
        exit_io_context(current);
        current->io_context = own;
        destroy(d);

        // Two actuator ranges over a capacity of 4096 sectors, which then grows: bios past
        // the ranges bfq copied.
        memdisk::disk_config c;
        c.name = "bfqq";
        c.nr_sectors = 65536;
        c.flags = DISK_FLAG_NO_PART;
        memdisk::mq_config m;
        m.deferred = true;
        disk r;
        r.md = memdisk::create_mq_disk(c, m);
        ASSERT_TRUE(r.md);
        r.queue = "block/bfqq/queue/";
        set_capacity(r.md->gd, 4096);
        blk_independent_access_ranges *iars = disk_alloc_independent_access_ranges(r.md->gd, 2);
        ASSERT_TRUE(iars);
        iars->ia_range[0].sector = 0;
        iars->ia_range[0].nr_sectors = 2048;
        iars->ia_range[1].sector = 2048;
        iars->ia_range[1].nr_sectors = 2048;
        disk_set_independent_access_ranges(r.md->gd, iars);
        EXPECT_EQ(sysfs_write(r.queue + "scheduler", "bfq"), 3);
        r.pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 4);
        EXPECT_EQ(r.bfqd()->num_actuators, 2u);
        set_capacity(r.md->gd, 65536);
        test_log::clear();
        blk_mq_quiesce_queue(r.md->q);
        ended = 0;
        submit_read(r, 100, 8);
        submit_read(r, 3000, 8);
        submit_read(r, 9000, 8);
        submit_read(r, 9100, 8);
        bfq_io_cq *bic = icq_to_bic(ioc_lookup_icq(r.md->q));
        EXPECT_TRUE(bic->bfqq[1][0]);
        EXPECT_TRUE(bic->bfqq[1][1]);
        EXPECT_NE(bic->bfqq[1][0], bic->bfqq[1][1]);
        std::string log = test_log::plain();
        size_t at = log.find("bfq_actuator_index: bio sector out of ranges: end=9007\n");
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find("bio sector out of ranges", at + 30), std::string::npos) << log;
        let_go(r);
        EXPECT_EQ(ended, 4);
        destroy(r);
    });
}

// Waker detection: a queue whose requests keep arriving just after another queue's
// completions gets that queue as its waker at the third detection; completions older than
// 4 ms, or a short think time, detect nothing.
TEST(bfq, a_queue_gets_its_waker_after_three_detections_within_4_ms)
{
    run([] {
        struct {
            u64 completion_age_ns;
            bool short_ttime;
            unsigned detections;
            bool waker;
        } cases[] = {
            {1000000, false, 3, true},
            {1000000, false, 2, false},
            {5000000, false, 3, false},
            {1000000, true, 3, false},
        };
        for (auto &c : cases) {
            disk d = make("bfqr");
            ASSERT_TRUE(d.md);
            blk_mq_quiesce_queue(d.md->q);
            std::vector<holder> hs(2);
            hs[0] = {be(4), 0};
            hs[1] = {be(5), 30000};
            start(d, hs[0]);
            start(d, hs[1]);
            bfq_data *bfqd = d.bfqd();
            spin_lock_irq(&bfqd->lock);
            bfq_queue *waker = hs[0].q, *woken = hs[1].q;
            if (c.short_ttime)
                bfq_mark_bfqq_has_short_ttime(woken);
            else
                bfq_clear_bfqq_has_short_ttime(woken);
            for (unsigned i = 0; i < c.detections; i++) {
                u64 now = ktime_get_ns();
                bfqd->last_completed_rq_bfqq = waker;
                bfqd->last_completion = now - c.completion_age_ns;
                bfq_check_waker(bfqd, woken, now);
            }
            EXPECT_EQ(woken->waker_bfqq == waker, c.waker) << c.completion_age_ns << " " << c.detections;
            if (c.waker) {
                EXPECT_EQ(woken->tentative_waker_bfqq, nullptr);
                EXPECT_EQ(waker->woken_list.first, &woken->woken_list_node);
            }
            bfqd->last_completed_rq_bfqq = nullptr;
            spin_unlock_irq(&bfqd->lock);
            finish(d, hs);
        }
    });
}

// A queue that expired waiting for a request which then came in time is activated with its
// old timestamps (back-shifted): it finishes no later than the virtual time, where a queue
// activated afresh would finish a whole budget after it.
TEST(bfq, a_queue_back_in_time_keeps_its_timestamps)
{
    run([] {
        for (bool in_time : {true, false}) {
            disk d = make("bfqs");
            ASSERT_TRUE(d.md);
            // Unraised queues: a raised one is pushed forward by a thirtieth only.
            EXPECT_EQ(sysfs_write(d.iosched("low_latency"), "0"), 1);
            blk_mq_quiesce_queue(d.md->q);
            std::vector<holder> hs(2);
            hs[0] = {be(4), 0};
            hs[1] = {be(4), 30000};
            start(d, hs[0]);
            schedule_timeout_uninterruptible(msecs_to_jiffies(700)); // no stable merge
            start(d, hs[1]);
            bfq_data *bfqd = d.bfqd();
            spin_lock_irq(&bfqd->lock);
            bfq_queue *q = hs[0].q;
            bfq_entity *e = &q->entity;
            ASSERT_TRUE(bfq_bfqq_busy(q));
            bfq_del_bfqq_busy(q, false);
            bfq_service_tree *st = bfq_entity_service_tree(e);
            u64 old_finish = e->finish;
            u64 slot = bfq_delta(unsigned(e->budget), unsigned(e->weight));
            // Others were served meanwhile: the virtual time passed the old finish.
            st->vtime = old_finish + 10 * slot;
            if (in_time)
                bfq_mark_bfqq_non_blocking_wait_rq(q);
            bfq_add_bfqq_busy(q);
            u64 vtime = st->vtime;
            if (in_time) {
                EXPECT_EQ(e->finish, vtime);
                EXPECT_EQ(e->start, vtime - bfq_delta(unsigned(e->budget), unsigned(e->weight)));
            } else {
                EXPECT_EQ(e->start, vtime);
                EXPECT_EQ(e->finish, vtime + bfq_delta(unsigned(e->budget), unsigned(e->weight)));
            }
            EXPECT_FALSE(bfq_bfqq_non_blocking_wait_rq(q));
            spin_unlock_irq(&bfqd->lock);
            finish(d, hs);
        }
    });
}

// A shared queue that turned seeky is split at each task's next request: the first task gets
// a queue of its own with the think time saved at the merge, the last one keeps the shared
// queue, which is its own again.
TEST(bfq, a_seeky_shared_queue_is_split_at_each_tasks_next_request)
{
    run([] {
        disk d = make("bfqt", true);
        ASSERT_TRUE(d.md);
        blk_mq_quiesce_queue(d.md->q);
        std::vector<holder> hs(2);
        hs[0] = {be(4), 0, 8, 32};
        hs[1] = {be(5), 4096, 2, u64(0) - 4096};
        start(d, hs[0]);
        start(d, hs[1]);
        bfq_queue *shared = hs[0].q;
        ASSERT_EQ(hs[1].q, shared);
        ASSERT_TRUE(bfq_bfqq_coop(shared));
        bfq_data *bfqd = d.bfqd();
        spin_lock_irq(&bfqd->lock);
        // What an expiration of the seeky shared queue does.
        shared->seek_history = ~0u;
        bfq_mark_bfqq_split_coop(shared);
        spin_unlock_irq(&bfqd->lock);
        struct {
            int who;
            bool keeps_shared;
        } order[] = {{1, false}, {0, true}};
        for (auto &o : order) {
            holder &h = hs[size_t(o.who)];
            h.again_sector = 50000 + 64 * u64(o.who);
            h.again = 1;
            for (int i = 0; i < 10000 && h.again != 2; i++)
                schedule_timeout_uninterruptible(1);
            ASSERT_EQ(h.again, 2);
            EXPECT_EQ(h.q2 == shared, o.keeps_shared) << o.who;
            if (!o.keeps_shared) {
                // The saved think time, and this request's sample on top (a fresh queue would
                // show one sample's weight only).
                EXPECT_EQ(h.q2->ttime.ttime_samples, (7 * h.saved_ttime_samples + 256) / 8);
                EXPECT_GT(h.saved_ttime_samples, 0ul);
                EXPECT_EQ(h.q2->wr_coeff, 1u);
                EXPECT_FALSE(bfq_bfqq_coop(h.q2));
            } else {
                EXPECT_FALSE(bfq_bfqq_coop(shared));
                EXPECT_FALSE(bfq_bfqq_split_coop(shared));
                EXPECT_NE(shared->pid, -1);
            }
        }
        finish(d, hs);
    });
}

// Every queue goes with its last reference: the records of readers that exited go with their
// contexts, and their queues at the latest with the scheduler (an idle tree keeps a queue's
// timestamps until the virtual time passes them).
TEST(bfq, queues_and_records_are_freed_when_their_tasks_exit)
{
    run([] {
        disk d = make("bfqu");
        ASSERT_TRUE(d.md);
        hosted_alloc_faults.count_caches[0] = bfq_pool;
        hosted_alloc_faults.count_caches[1] = d.md->q->elevator->type->icq_cache;
        hosted_alloc_faults.cache_live[0] = hosted_alloc_faults.cache_live[1] = 0;
        blk_mq_quiesce_queue(d.md->q);
        std::vector<holder> hs(3);
        hs[0] = {be(4), 0, 4};
        hs[1] = {be(2), 20000, 4};
        hs[2] = {ioprio_value_of(IOPRIO_CLASS_RT_V, 1), 40000, 4};
        for (auto &h : hs)
            start(d, h);
        EXPECT_EQ(hosted_alloc_faults.cache_live[0], 3);
        EXPECT_EQ(hosted_alloc_faults.cache_live[1], 3);
        let_go(d);
        release(hs);
        flush_workqueue(system_power_efficient_wq);
        rcu_barrier();
        block_test::settle();
        EXPECT_EQ(hosted_alloc_faults.cache_live[1], 0) << "records left";
        // A queue whose history waits in an idle tree goes with the scheduler at the latest.
        EXPECT_LE(hosted_alloc_faults.cache_live[0], 3);
        destroy(d);
        EXPECT_EQ(hosted_alloc_faults.cache_live[0], 0) << "queues left";
        hosted_alloc_faults.count_caches[0] = hosted_alloc_faults.count_caches[1] = nullptr;
    });
}
