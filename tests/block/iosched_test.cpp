// I/O schedulers on registered multi-queue memory disks, seen as user space sees them: the
// "scheduler" file and its switches, mq-deadline's order of dispatch and its merges, the
// "iosched" tunables, the "queue" and "mq" files, and their removal with the disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tests/shared/sysfs_vfs.h>
#include <vorel/blk-mq.h>
#include <vorel/elevator.h>
#include <vorel/fs.h>
#include <vorel/iocontext.h>

#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/task.h>

#include "block_env.h"

using namespace vorel;
using block_test::run;

namespace iosched_test {

std::string rd(const std::string &p) { return block_test::sysfs_read(p); }

vorel::ssize_t wr(const std::string &p, const std::string &text) { return block_test::sysfs_write(p, text); }

// Any error from the open counts as absent, so a false result does not tell a missing file from
// one that refuses to open. A successful open is closed before returning, so the check leaves no
// open file behind when a test destroys the disk.
bool exists(const std::string &p)
{
    struct file *f = sysfs_open(p.c_str(), 0);
    if (IS_ERR(f))
        return false;
    fput_close_sync(f);
    return true;
}

// The queue count also decides the scheduler the disk starts with: the tests see mq-deadline on a
// disk of one queue and none on a disk of four. Cases about mq-deadline therefore use the default
// count.
memdisk::memdisk *make(const char *name, unsigned nr_hw_queues = 1, unsigned flags = 0, bool timeout = false)
{
    memdisk::disk_config c;
    c.name = name;
    // Each 4096-byte bio covers 8 sectors, so a test's start sector plus 8 has to stay within
    // 4096.
    c.nr_sectors = 4096;
    memdisk::mq_config m;
    m.nr_hw_queues = nr_hw_queues;
    m.flags = flags;
    m.timeout = timeout;
    // One CPU: more hardware queues than CPUs need a second map.  Such a disk has its
    // partitions scanned like any other (reads through both maps' contexts); a disk of one
    // queue is not, so that its scheduler sees the test's requests only.
    if (nr_hw_queues > 1)
        m.nr_maps = 2;
    else
        c.flags = DISK_FLAG_NO_PART;
    return memdisk::create_mq_disk(c, m);
}

// Submits bios of one page each while the queue is stopped, then lets mq-deadline hand them
// out; the driver's record keeps the order.
struct io {
    blk_opf_t opf;
    u64 sector;
    // Zero means the bio carries no priority of its own, in which case it takes the one from the
    // submitting task's I/O context.
    u16 prio = 0;
    // 4096 bytes are 8 sectors. Reads at 2000 and 2008 therefore touch and can merge, while reads
    // at 10 and 20 leave a gap (10 + 8 = 18) and stay separate requests.
    unsigned bytes = 4096;
};

// Leaves the queues stopped, so a caller follows it with release(). Every bio points at the same
// page, so the data read or written means nothing; the page and recs must both outlive the
// completions.
void submit_stopped(memdisk::memdisk *md, const std::vector<io> &ios, std::vector<block_test::endio_record> &recs,
                    page *pg)
{
    // The vector gets its full size before the loop because each bio keeps a pointer to its own
    // element. Growing or reassigning recs while a bio is outstanding would leave that pointer
    // dangling, so a second call on the same vector has to wait until the first round has
    // completed.
    recs.assign(ios.size(), {});
    // Stopping comes before the first submission. Otherwise a request could reach the driver as
    // soon as it was submitted, and the recorded order would be that of submission rather than the
    // scheduler's choice.
    blk_mq_stop_hw_queues(md->q);
    for (size_t i = 0; i < ios.size(); i++) {
        bio *b = bio_alloc(md->whole, 1, ios[i].opf, GFP_KERNEL);
        b->iter.sector = ios[i].sector;
        b->ioprio = ios[i].prio;
        __bio_add_page(b, pg, ios[i].bytes, 0);
        b->end_io = block_test::record_endio;
        b->private_data = &recs[i];
        submit_bio(b);
    }
}

// Restarts the stopped queues and then settles, because the tests look at md->rqs and the
// completion records straight after this call.
void release(memdisk::memdisk *md)
{
    blk_mq_start_stopped_hw_queues(md->q, false);
    block_test::settle();
}

// The record accumulates over the disk's life. A test that runs several rounds on one disk clears
// md->rqs in between, or else expects the earlier sectors at the front of the result.
std::vector<u64> dispatched_sectors(memdisk::memdisk *md)
{
    std::vector<u64> out;
    for (auto &r : md->rqs)
        out.push_back(r.sector);
    return out;
}

} // namespace iosched_test

using namespace iosched_test;

TEST(iosched, scheduler_file_switches_by_name_alias_and_prefix)
{
    run([] {
        auto *one = make("iosa");
        auto *four = make("iosb", 4);
        ASSERT_TRUE(one && four);
        EXPECT_EQ(rd("block/iosa/queue/scheduler"), "none [mq-deadline] kyber \n");
        EXPECT_EQ(rd("block/iosb/queue/scheduler"), "[none] mq-deadline kyber \n");
        // The rows run in order on one disk, and each refused row expects the state its
        // predecessor left. "nonexistent" switches to none, so the two refusals after it must
        // still show [none].
        struct {
            const char *text;
            vorel::ssize_t result; // 0: the byte count
            const char *shows;
        } cases[] = {
            {"none", 0, "[none] mq-deadline kyber \n"},
            {"deadline", 0, "none [mq-deadline] kyber \n"},
            {"mq-deadline", 0, "none [mq-deadline] kyber \n"}, // already attached: nothing changes
            {" none\n", 0, "[none] mq-deadline kyber \n"},
            {"mq-deadline\n", 0, "none [mq-deadline] kyber \n"},
            {"nonexistent", 0, "[none] mq-deadline kyber \n"}, // begins with "none"
            {"nosuchsched", -EINVAL, "[none] mq-deadline kyber \n"},
            {"mq-deadlineXXXXXXXXX", -EINVAL, "[none] mq-deadline kyber \n"}, // 15 characters used
        };
        for (auto &c : cases) {
            // A successful store reports the whole text as consumed, whitespace included: "
            // none\n" returns 6 although the name has 4 characters.
            vorel::ssize_t want = c.result ? c.result : vorel::ssize_t(strlen(c.text));
            EXPECT_EQ(wr("block/iosa/queue/scheduler", c.text), want) << c.text;
            EXPECT_EQ(rd("block/iosa/queue/scheduler"), c.shows) << c.text;
        }
        // Only the first 15 characters count: "mq-deadline    " strips to the name.
        EXPECT_EQ(wr("block/iosa/queue/scheduler", "mq-deadline          x"), 22);
        // The 22 bytes reported above are 11 of name, 10 spaces and the x. The x lies past the
        // fifteenth character, so it does not spoil the match.
        EXPECT_EQ(rd("block/iosa/queue/scheduler"), "none [mq-deadline] kyber \n");
        // The iosched directory belongs to the attached scheduler, so the disk running none has no
        // fifo_batch.
        EXPECT_TRUE(exists("block/iosa/queue/iosched/fifo_batch"));
        EXPECT_FALSE(exists("block/iosb/queue/iosched/fifo_batch"));
        memdisk::destroy_disk(one);
        memdisk::destroy_disk(four);
    });
}

TEST(iosched, a_second_type_with_a_taken_name_or_without_mandatory_slots_is_refused)
{
    run([] {
        elevator_type dup = {};
        // "deadline" is the alias of mq-deadline rather than its main name, so this shows that
        // aliases are reserved too. The three operations are filled in to leave the name as the
        // sole ground for refusal.
        dup.elevator_name = "deadline";
        dup.ops.finish_request = [](request *) {};
        dup.ops.insert_requests = [](blk_mq_hw_ctx *, list_head *, unsigned) {};
        dup.ops.dispatch_request = [](blk_mq_hw_ctx *) -> request * { return nullptr; };
        EXPECT_EQ(elv_register(&dup), -EBUSY);
        // The copy gets an unused name and loses one operation, so -EINVAL can come from the
        // missing slot alone. Both types are locals that are not unregistered, which relies on
        // both registrations being refused.
        elevator_type bad = dup;
        bad.elevator_name = "fresh";
        bad.ops.finish_request = nullptr;
        EXPECT_EQ(elv_register(&bad), -EINVAL);
    });
}

TEST(iosched, tunables_clamp_parse_and_go_away_with_the_scheduler)
{
    run([] {
        auto *md = make("iosc");
        ASSERT_TRUE(md);
        const std::string d = "block/iosc/queue/iosched/";
        // Out-of-range numbers are clamped and still count as written: 5 becomes 1 for
        // front_merges and -3 becomes 0 for read_expire. Text that is not a whole integer is
        // refused and the default stays, as with "abc" and "1e3". The base follows the prefix, so
        // 0x10 reads back as 16, and writes_starved accepts a negative value.
        struct {
            const char *file, *text;
            vorel::ssize_t result;
            const char *shows;
        } cases[] = {
            {"front_merges", "5", 1, "1\n"},     {"read_expire", "-3", 2, "0\n"},
            {"fifo_batch", "abc", -EINVAL, "16\n"}, {"write_expire", "0x10", 4, "16\n"},
            {"writes_starved", "-1", 2, "-1\n"}, {"prio_aging_expire", "1e3", -EINVAL, "10000\n"},
        };
        for (auto &c : cases) {
            EXPECT_EQ(wr(d + c.file, c.text), c.result) << c.file;
            EXPECT_EQ(rd(d + c.file), c.shows) << c.file;
        }
        // A file kept open after the scheduler left answers -ENODEV.
        struct file *f = sysfs_open((d + "fifo_batch").c_str(), 0);
        ASSERT_FALSE(IS_ERR(f));
        // The switch happens while f is open, so the read below goes through a handle whose
        // scheduler is gone. Opening the path anew fails instead, which the check after the close
        // covers.
        EXPECT_EQ(wr("block/iosc/queue/scheduler", "none"), 4);
        char buf[16];
        loff_t pos = 0;
        EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -ENODEV);
        fput_close_sync(f);
        EXPECT_FALSE(exists(d + "fifo_batch"));
        memdisk::destroy_disk(md);
    });
}

TEST(iosched, deadline_serves_sector_order_write_starvation_and_back_merges)
{
    run([] {
        auto *md = make("iosd");
        ASSERT_TRUE(md);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        std::vector<block_test::endio_record> recs;
        const std::string d = "block/iosd/queue/iosched/";
        // Sorted by start sector within one batch of reads.
        submit_stopped(md, {{REQ_OP_READ, 800}, {REQ_OP_READ, 80}, {REQ_OP_READ, 400}}, recs, pg);
        release(md);
        EXPECT_EQ(dispatched_sectors(md), (std::vector<u64>{80, 400, 800}));
        // writes_starved 0: with both waiting, writes are chosen first.
        md->rqs.clear();
        ASSERT_EQ(wr(d + "writes_starved", "0"), 1);
        // The round before ended on reads. With a batch length of 1 that batch cannot be
        // continued, so the direction is chosen afresh for the first request and the write at 1600
        // beats the read at 16.
        ASSERT_EQ(wr(d + "fifo_batch", "1"), 1);
        submit_stopped(md, {{REQ_OP_READ, 16}, {REQ_OP_WRITE, 1600}}, recs, pg);
        release(md);
        ASSERT_EQ(md->rqs.size(), 2u);
        EXPECT_EQ(md->rqs[0].sector, 1600u);
        // Back merges through the hash: adjacent bios become one request.
        md->rqs.clear();
        // Each bio starts where the one before ends: 2000 + 8 = 2008 and 2008 + 8 = 2016. One
        // request of 3 bios and 12288 bytes results, yet each bio still completes once on its own
        // record.
        submit_stopped(md, {{REQ_OP_READ, 2000}, {REQ_OP_READ, 2008}, {REQ_OP_READ, 2016}}, recs, pg);
        release(md);
        ASSERT_EQ(md->rqs.size(), 1u);
        EXPECT_EQ(md->rqs[0].nr_bios, 3u);
        EXPECT_EQ(md->rqs[0].bytes, 3u * 4096);
        for (auto &r : recs)
            EXPECT_EQ(r.calls, 1);
        // Head insertions go before sorted requests, the newest first (they are freed when the
        // driver completes them).
        md->rqs.clear();
        std::vector<request *> rqs;
        for (u64 s : {300u, 200u}) {
            request *rq = blk_mq_alloc_request(md->q, REQ_OP_READ, 0);
            ASSERT_FALSE(IS_ERR(rq));
            // No bio stands behind these requests, so the sector is set by hand to make them
            // recognizable in the driver's record.
            rq->sector = s;
            rqs.push_back(rq);
        }
        // This call also stops the queues, so it precedes the head insertions and lets them wait
        // beside the sorted read. Inserting 300 and then 200 puts 200 in front; 100 goes last
        // despite being the lowest sector.
        submit_stopped(md, {{REQ_OP_READ, 100}}, recs, pg);
        for (request *rq : rqs)
            blk_mq_insert_request(rq, BLK_MQ_INSERT_AT_HEAD);
        release(md);
        EXPECT_EQ(dispatched_sectors(md), (std::vector<u64>{200, 300, 100}));
        __free_pages(pg, 0);
        memdisk::destroy_disk(md);
    });
}

TEST(iosched, queue_files_show_limits_and_refuse_bad_values)
{
    run([] {
        auto *md = make("iose");
        ASSERT_TRUE(md);
        const std::string d = "block/iose/queue/";
        u32 before = md->q->limits.max_user_sectors;
        // The refused values lie on different sides of the valid range. For max_sectors_kb, 1 is
        // too small, and 2147483648 KB would be 2^32 sectors, one more than a 32-bit limit can
        // hold.
        struct {
            const char *file, *text;
            vorel::ssize_t result;
        } bad[] = {
            {"max_sectors_kb", "1", -EINVAL},          {"max_sectors_kb", "2147483648", -EINVAL},
            {"max_sectors_kb", "-4", -EINVAL},         {"max_sectors_kb", "x", -EINVAL},
            {"rq_affinity", "1", -EINVAL},             {"nr_requests", "4096", -EINVAL},
            {"nr_requests", "abc", -EINVAL},           {"async_depth", "0", -EINVAL},
            {"write_cache", "sometimes", -EINVAL},     {"read_ahead_kb", "-1", -EINVAL},
        };
        for (auto &c : bad)
            EXPECT_EQ(wr(d + c.file, c.text), c.result) << c.file << " " << c.text;
        // None of the refused max_sectors_kb writes may leave a partial change in the stored
        // limit.
        EXPECT_EQ(md->q->limits.max_user_sectors, before);
        EXPECT_EQ(wr(d + "nomerges", "2"), 1);
        EXPECT_EQ(rd(d + "nomerges"), "2\n");
        EXPECT_EQ(wr(d + "nomerges", "0"), 1);
        EXPECT_EQ(rd(d + "nomerges"), "0\n");
        // A depth below the minimum is raised instead of refused: 3 is accepted as one byte
        // written and reads back as 4.
        EXPECT_EQ(wr(d + "nr_requests", "3"), 1);
        EXPECT_EQ(rd(d + "nr_requests"), "4\n");
        // The disk was made without a timeout slot, so the file is hidden altogether rather than
        // shown with a zero.
        EXPECT_FALSE(exists(d + "io_timeout"));
        EXPECT_EQ(rd(d + "logical_block_size"), std::to_string(md->q->limits.logical_block_size) + "\n");
        // Limits are held in 512-byte sectors, so half the number gives kilobytes.
        EXPECT_EQ(rd(d + "max_hw_sectors_kb"), std::to_string(md->q->limits.max_hw_sectors / 2) + "\n");
        // The widening to 64 bits comes before the multiplication, since 8388608 sectors times 512
        // would already wrap a 32-bit product to 0.
        EXPECT_EQ(rd(d + "discard_max_hw_bytes"), std::to_string(u64(md->q->limits.max_hw_discard_sectors) * 512) + "\n");
        EXPECT_EQ(rd(d + "zoned"), "none\n");
        EXPECT_FALSE(exists(d + "max_open_zones"));
        EXPECT_EQ(rd(d + "write_cache"), "write through\n");
        EXPECT_EQ(rd("block/iose/mq/0/cpu_list"), "0\n");
        EXPECT_EQ(rd("block/iose/mq/0/nr_tags"), "64\n");
        EXPECT_EQ(rd("block/iose/mq/0/nr_reserved_tags"), "0\n");
        memdisk::destroy_disk(md);
        EXPECT_FALSE(exists("block/iose/queue/scheduler"));
        EXPECT_FALSE(exists("block/iose/mq/0/cpu_list"));
    });
}

TEST(iosched, io_timeout_exists_with_a_timeout_slot_and_refuses_zero)
{
    run([] {
        auto *md = make("iosf", 1, 0, true);
        ASSERT_TRUE(md);
        EXPECT_EQ(wr("block/iosf/queue/io_timeout", "0"), -EINVAL);
        EXPECT_EQ(wr("block/iosf/queue/io_timeout", "2500"), 4);
        EXPECT_EQ(rd("block/iosf/queue/io_timeout"), "2500\n");
        memdisk::destroy_disk(md);
    });
}

TEST(iosched, a_bio_without_priority_takes_the_contexts_priority)
{
    run([] {
        auto *md = make("iosg");
        ASSERT_TRUE(md);
        // Class 1 sits above bit 13 and level 3 in the low bits: 8192 + 3 = 8195.
        u16 rt = u16(1 * 8192 + 3);
        ASSERT_EQ(set_task_ioprio(current, rt), 0);
        ASSERT_TRUE(current->io_context);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        std::vector<block_test::endio_record> recs;
        // The priority is captured as the driver receives the request, while rq->bio is still
        // attached; after completion the bio may be gone. The number travels in the test_data
        // pointer itself and is not dereferenced.
        md->on_queue_rq = [](memdisk::memdisk *m, request *rq) {
            m->test_data = reinterpret_cast<void *>(uintptr_t(rq->bio->ioprio));
        };
        submit_stopped(md, {{REQ_OP_READ, 8}}, recs, pg);
        release(md);
        ASSERT_EQ(md->rqs.size(), 1u);
        EXPECT_EQ(uintptr_t(md->test_data), uintptr_t(rt));
        // Dropping the context also takes the real-time priority off the test's task, so it does
        // not carry into later I/O.
        exit_io_context(current);
        EXPECT_EQ(current->io_context, nullptr);
        __free_pages(pg, 0);
        memdisk::destroy_disk(md);
    });
}

TEST(iosched, a_hardware_queue_change_keeps_the_scheduler_on_the_new_contexts)
{
    run([] {
        memdisk::disk_config c;
        c.name = "iosh";
        c.nr_sectors = 4096;
        memdisk::mq_config m;
        // With one CPU, a second hardware queue needs a second map to have any context routed to
        // it, so the map is set up before the count is raised.
        m.nr_maps = 2;
        auto *md = memdisk::create_mq_disk(c, m);
        ASSERT_TRUE(md);
        ASSERT_EQ(rd("block/iosh/queue/scheduler"), "none [mq-deadline] kyber \n");
        // A value other than the default is stored first. Otherwise reading 16 after the change
        // could not tell a new scheduler instance from a surviving one.
        ASSERT_EQ(wr("block/iosh/queue/iosched/fifo_batch", "3"), 1);
        blk_mq_update_nr_hw_queues(&md->set, 2);
        EXPECT_EQ(md->q->nr_hw_queues, 2u);
        EXPECT_EQ(rd("block/iosh/queue/scheduler"), "none [mq-deadline] kyber \n");
        // A new instance: the tunables start again from their defaults.
        EXPECT_EQ(rd("block/iosh/queue/iosched/fifo_batch"), "16\n");
        EXPECT_TRUE(exists("block/iosh/mq/1/nr_tags"));
        // Both contexts need scheduler tags, the one that existed before as well as the added one,
        // because requests under a scheduler take their tags from there. The read and write below
        // then run through the rebuilt queues.
        for (unsigned i = 0; i < 2; i++)
            EXPECT_NE(md->q->queue_hw_ctx[i]->sched_tags, nullptr);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        std::vector<block_test::endio_record> recs;
        submit_stopped(md, {{REQ_OP_READ, 64}, {REQ_OP_WRITE, 32}}, recs, pg);
        release(md);
        for (auto &r : recs)
            EXPECT_EQ(r.calls, 1);
        __free_pages(pg, 0);
        memdisk::destroy_disk(md);
    });
}

TEST(iosched, deadline_batches_deadlines_and_priority_levels)
{
    run([] {
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        std::vector<block_test::endio_record> recs;
        const std::vector<io> mixed = {{REQ_OP_READ, 10}, {REQ_OP_READ, 20}, {REQ_OP_READ, 30},
                                       {REQ_OP_WRITE, 1000}, {REQ_OP_WRITE, 2000}};
        // With fifo_batch 1 and the default of two read choices before a write, the second row
        // goes: 1000 continues the initial direction, 10 and 20 are the two reads chosen over the
        // waiting write, 2000 is then due, and 30 is left.
        struct {
            const char *file, *value;
            std::vector<io> ios;
            std::vector<u64> order;
        } cases[] = {
            // The first batch continues the initial write direction, then reads in order.
            {nullptr, nullptr, mixed, {1000, 2000, 10, 20, 30}},
            // One request per batch: the direction is chosen anew each time, writes after two
            // read choices.
            {"fifo_batch", "1", mixed, {1000, 10, 20, 2000, 30}},
            // Expired reads come from the FIFO, not in sector order.
            {"read_expire", "0", {{REQ_OP_READ, 800}, {REQ_OP_READ, 80}, {REQ_OP_READ, 400}}, {800, 80, 400}},
        };
        char name[8] = "iosi0";
        for (auto &c : cases) {
            auto *md = make(name);
            name[4]++;
            ASSERT_TRUE(md);
            // The name comes from the disk because the local buffer has already moved on to the
            // next one. A new disk per row gives each case the initial direction and default
            // tunables.
            std::string d = std::string("block/") + md->gd->disk_name + "/queue/iosched/";
            if (c.file) {
                ASSERT_EQ(wr(d + c.file, c.value), 1);
                // A batch of one keeps a request from being picked as the sector-order
                // continuation of the one before, so each choice goes back to the FIFO.
                if (!strcmp(c.file, "read_expire"))
                    ASSERT_EQ(wr(d + "fifo_batch", "1"), 1);
            }
            submit_stopped(md, c.ios, recs, pg);
            release(md);
            EXPECT_EQ(dispatched_sectors(md), c.order) << (c.file ? c.file : "defaults");
            memdisk::destroy_disk(md);
        }
        // A real-time request in flight holds best effort back, unless aging serves it.
        constexpr u16 RT = 1 << 13, BE = 2 << 13;
        for (bool aging : {false, true}) {
            memdisk::disk_config dc;
            dc.name = aging ? "iosj1" : "iosj0";
            dc.nr_sectors = 4096;
        dc.flags = DISK_FLAG_NO_PART;
            dc.flags = DISK_FLAG_NO_PART;
            memdisk::mq_config m;
            // Completions wait for fire_interrupt(), which keeps a dispatched request in flight
            // long enough to watch what the scheduler withholds.
            m.deferred = true;
            auto *md = memdisk::create_mq_disk(dc, m);
            ASSERT_TRUE(md);
            if (aging)
                ASSERT_EQ(wr(std::string("block/") + dc.name + "/queue/iosched/prio_aging_expire", "0"), 1);
            submit_stopped(md, {{REQ_OP_READ, 100, RT}, {REQ_OP_READ, 200, BE}}, recs, pg);
            release(md);
            // With aging at 0 the best-effort request is already old enough: the aging step,
            // which runs before the levels, serves it first.
            std::vector<u64> all = aging ? std::vector<u64>{200, 100} : std::vector<u64>{100, 200};
            std::vector<u64> first = all;
            // Without aging, 200 must be missing from the record until the real-time read at 100
            // completes. With aging both are out before the first interrupt, so the two lists are
            // equal.
            if (!aging)
                first.pop_back();
            EXPECT_EQ(dispatched_sectors(md), first);
            memdisk::fire_interrupt(md);
            block_test::settle();
            EXPECT_EQ(dispatched_sectors(md), all);
            // Without aging, the best-effort request was dispatched after the first interrupt and
            // needs this second one to complete. Both bios must be finished before the disk goes
            // and before the next pass reassigns recs.
            memdisk::fire_interrupt(md);
            for (auto &r : recs)
                EXPECT_EQ(r.calls, 1);
            memdisk::destroy_disk(md);
        }
        __free_pages(pg, 0);
    });
}

TEST(iosched, write_through_drops_flush_flags_and_discard_bytes_follow_the_granularity)
{
    run([] {
        memdisk::disk_config dc;
        dc.name = "iosk";
        dc.nr_sectors = 4096;
        dc.flags = DISK_FLAG_NO_PART;
        memdisk::mq_config m;
        m.write_cache = m.fua = true;
        auto *md = memdisk::create_mq_disk(dc, m);
        ASSERT_TRUE(md);
        EXPECT_EQ(rd("block/iosk/queue/write_cache"), "write back\n");
        EXPECT_EQ(wr("block/iosk/queue/write_cache", "write through\n"), 14);
        EXPECT_EQ(rd("block/iosk/queue/write_cache"), "write through\n");
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        std::vector<block_test::endio_record> recs;
        submit_stopped(md, {{REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA, 40}}, recs, pg);
        release(md);
        ASSERT_FALSE(md->rqs.empty());
        // Dropping the flags must leave an ordinary write, so each recorded request is checked and
        // not just the first. The emptiness check before it keeps the loop from passing without
        // having looked at anything.
        for (auto &r : md->rqs)
            EXPECT_EQ(r.opf & (REQ_PREFLUSH | REQ_FUA), 0u);
        EXPECT_EQ(recs[0].calls, 1);
        __free_pages(pg, 0);
        memdisk::destroy_disk(md);

        queue_limits lim = {};
        lim.max_hw_discard_sectors = 1024;
        lim.discard_granularity = 4096;
        memdisk::disk_config dd;
        dd.name = "iosl";
        auto *d2 = memdisk::create_mq_disk(dd, {});
        ASSERT_TRUE(d2);
        // The call returns a copy, so the edits to l reach the queue through the commit.
        queue_limits l = queue_limits_start_update(d2->q);
        l.max_hw_discard_sectors = 1024;
        l.discard_granularity = 4096;
        ASSERT_EQ(queue_limits_commit_update(d2->q, &l), 0);
        // The byte count must be a multiple of the 4096-byte granularity: 6000 leaves a remainder
        // of 1904 and is refused, 8192 is exactly two units.
        EXPECT_EQ(wr("block/iosl/queue/discard_max_bytes", "6000"), -EINVAL);
        EXPECT_EQ(wr("block/iosl/queue/discard_max_bytes", "8192"), 4);
        EXPECT_EQ(rd("block/iosl/queue/discard_max_bytes"), "8192\n");
        // The hardware limit stays at 1024 * 512 = 524288 bytes; lowering the user's limit does
        // not touch it.
        EXPECT_EQ(rd("block/iosl/queue/discard_max_hw_bytes"), "524288\n");
        memdisk::destroy_disk(d2);
    });
}

namespace iosched_test {

// Carries the handshake between a test and a kernel thread. The test sets go once the thread may
// sample its context; the thread fills the two plain fields and then sets done. The probe lives on
// the test's stack, so the test must see done before it returns.
struct clone_probe {
    io_context *ioc;
    u16 ioprio;
    std::atomic<int> go{0};
    std::atomic<int> done{0};
};

int clone_probe_fn(void *arg)
{
    auto *p = static_cast<clone_probe *>(arg);
    while (!p->go.load())
        schedule_timeout_uninterruptible(1);
    p->ioc = current->io_context;
    p->ioprio = current->io_context ? current->io_context->ioprio : 0;
    // Set last: it publishes the fields above, and the thread does not touch the probe afterwards.
    p->done = 1;
    do_exit(0);
}

// Lives at namespace scope because the exit_icq hook is a lambda without captures. The test resets
// it before counting.
int exit_icq_calls;

// Attaching the queue is all this scheduler sets up; it allocates no data of its own.
int probe_init_sched(request_queue *q, elevator_queue *eq)
{
    q->elevator = eq;
    return 0;
}

} // namespace iosched_test

TEST(io_context, priorities_follow_the_user_rule_and_the_clone_flags)
{
    run([] {
        // Another user without CAP_SYS_NICE may not set the priority; with it, it may.
        cred *n = prepare_creds();
        n->uid = n->euid = kuid_t(1000);
        n->cap_effective = 0;
        const cred *old = override_creds(n);
        // The target is the calling task itself, so the refusal shows that a task is not exempt
        // from the user check when it acts under another user's credentials.
        EXPECT_EQ(set_task_ioprio(current, (2 << 13) | 4), -EPERM);
        // The old credentials return before the reference from prepare_creds() is dropped, so the
        // task is not left running on a released set.
        revert_creds(old);
        put_cred(n);
        n = prepare_creds();
        n->uid = n->euid = kuid_t(1000);
        n->cap_effective = kernel_cap_t(1) << CAP_SYS_NICE;
        old = override_creds(n);
        EXPECT_EQ(set_task_ioprio(current, (2 << 13) | 4), 0);
        revert_creds(old);
        put_cred(n);
        ASSERT_TRUE(current->io_context);
        EXPECT_EQ(current->io_context->ioprio, (2 << 13) | 4);

        // A share-I/O thread sees the later change; a plain child keeps a copy in its own.
        clone_probe shared, plain;
        int p1 = kernel_thread(clone_probe_fn, &shared, "ioc-shared", CLONE_SHARE_IO | SIGCHLD);
        int p2 = kernel_thread(clone_probe_fn, &plain, "ioc-plain", SIGCHLD);
        ASSERT_GT(p1, 0);
        ASSERT_GT(p2, 0);
        schedule_timeout_uninterruptible(2);
        // The change comes after both clones. The thread sharing the context must report level 6,
        // while the plain child's copy keeps level 4 from the time of its creation.
        EXPECT_EQ(set_task_ioprio(current, (2 << 13) | 6), 0);
        shared.go = plain.go = 1;
        for (int i = 0; i < 100000 && !(shared.done && plain.done); i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_TRUE(shared.done && plain.done);
        EXPECT_EQ(shared.ioc, current->io_context);
        EXPECT_EQ(shared.ioprio, (2 << 13) | 6);
        // The child's context may already be freed with its thread, so the pointer is compared and
        // not followed.
        EXPECT_NE(plain.ioc, current->io_context);
        EXPECT_EQ(plain.ioprio, (2 << 13) | 4);
        exit_io_context(current);
    });
}

TEST(io_context, a_last_reference_with_records_defers_and_exit_icq_runs_once)
{
    run([] {
        elevator_type probe = {};
        probe.elevator_name = "ioc-probe";
        // A nonzero record size is what makes this scheduler use per-task, per-queue records; with
        // no extra fields, the plain io_cq is enough.
        probe.icq_size = sizeof(io_cq);
        probe.icq_align = alignof(io_cq);
        probe.ops.init_sched = probe_init_sched;
        probe.ops.finish_request = [](request *) {};
        probe.ops.insert_requests = [](blk_mq_hw_ctx *, list_head *, unsigned) {};
        probe.ops.dispatch_request = [](blk_mq_hw_ctx *) -> request * { return nullptr; };
        probe.ops.exit_icq = [](io_cq *) { exit_icq_calls++; };
        ASSERT_EQ(elv_register(&probe), 0);
        auto *md = make("iosm");
        ASSERT_TRUE(md);
        ASSERT_EQ(wr("block/iosm/queue/scheduler", "ioc-probe"), 9);
        EXPECT_EQ(rd("block/iosm/queue/scheduler"), "none mq-deadline kyber [ioc-probe] \n");
        exit_icq_calls = 0;
        io_cq *icq = ioc_find_get_icq(md->q);
        ASSERT_TRUE(icq);
        EXPECT_EQ(ioc_lookup_icq(md->q), icq);
        put_io_context(icq->ioc); // the lookup's reference
        exit_io_context(current);  // the last user: records exited, the last reference dropped
        EXPECT_EQ(exit_icq_calls, 1);
        EXPECT_FALSE(list_empty(&md->q->icq_list)); // freeing waits for the work
        // Waits for the deferred release, which takes the record off the queue's list. The count
        // staying at 1 shows that this later step does not call the exit hook again.
        flush_workqueue(system_power_efficient_wq);
        EXPECT_TRUE(list_empty(&md->q->icq_list));
        EXPECT_EQ(exit_icq_calls, 1);
        // The queue lets go of the probe type before the type is unregistered, since the type is a
        // local of this test.
        ASSERT_EQ(wr("block/iosm/queue/scheduler", "none"), 4);
        memdisk::destroy_disk(md);
        elv_unregister(&probe);
    });
}

TEST(iosched, switches_are_refused_on_unregistered_queues_and_during_queue_count_changes)
{
    run([] {
        memdisk::disk_config c;
        c.name = "iosn";
        c.add = false;
        auto *md = memdisk::create_mq_disk(c, {});
        ASSERT_TRUE(md);
        // The store function is called directly because the disk is not added yet and so has no
        // scheduler file to write to.
        EXPECT_EQ(elv_iosched_store(md->gd, "mq-deadline", 11), -ENOENT);
        ASSERT_EQ(memdisk::add(md), 0);
        EXPECT_EQ(rd("block/iosn/queue/scheduler"), "none [mq-deadline] kyber \n");
        // The test holds this lock for writing on its own thread, so the store has to give up with
        // -EBUSY; waiting for the lock would hang here for good.
        down_write(&md->set.update_nr_hwq_lock);
        EXPECT_EQ(elv_iosched_store(md->gd, "none", 4), -EBUSY);
        up_write(&md->set.update_nr_hwq_lock);
        EXPECT_EQ(rd("block/iosn/queue/scheduler"), "none [mq-deadline] kyber \n");
        memdisk::destroy_disk(md);
    });
}
