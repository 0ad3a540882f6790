// Bio submission on memdisk: the checks of submit_bio_noacct in their order, partition
// remapping, read-only devices, the status table and operation names, stacked bio-based
// drivers flattened into one loop, and the per-device statistics.
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/string.h>

#include "block_env.h"

using namespace vorel;
using block_test::endio_record;

namespace {

// The search resumes one character after each match, so overlapping matches count separately: "aa"
// is found twice in "aaa".
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

TEST(submit, the_checks_run_in_order_and_fail_through_the_bio_status)
{
    block_test::run([] {
        // The disk has 1000 sectors and the partition covers 100 to 299. Sectors in the cases are
        // relative to the device named, so sector 10 of the partition arrives at the driver as
        // 110.
        memdisk::memdisk *md = memdisk::create(1000);
        block_device *p1 = memdisk::add_partition(md, 1, 100, 200);
        // Order 1 gives two pages, 8192 bytes, which is the largest length for which the loop
        // below attaches real memory.
        page *pg = alloc_pages(GFP_KERNEL, 1);
        // The driver_sector field matters only when reaches_driver is true; refused cases leave it
        // at 0.
        struct bio_case {
            const char *what;
            block_device *bdev;
            blk_opf_t opf;
            u64 sector;
            unsigned bytes;
            blk_status_t status;
            bool reaches_driver;
            u64 driver_sector;
        };
        // Adding 8 sectors to MAXS - 3 wraps round to 4, which lies inside the device. An end
        // check that just compared the sum with the size would let this bio through.
        constexpr u64 MAXS = ~0ull;
        // The boundary rows are worked out against the sizes above. In the partition 196 + 8 = 204
        // exceeds 200, while on the disk 992 + 8 = 1000 just fits, and 1024 * 512 + 512 bytes are
        // 1025 sectors. A bio of no length passes the end check even at 5000, and its sector is
        // not shifted by the partition start.
        bio_case cases[] = {
            {"empty pre-flush write without a write cache", md->whole, REQ_OP_WRITE | REQ_PREFLUSH, 0, 0, BLK_STS_OK, false, 0},
            {"FUA write without a write cache loses FUA", md->whole, REQ_OP_WRITE | REQ_FUA, 8, 512, BLK_STS_OK, true, 8},
            {"8 sectors from 4 before the partition end", p1, REQ_OP_READ, 196, 4096, BLK_STS_IOERR, false, 0},
            {"a read at the partition end", p1, REQ_OP_READ, 200, 512, BLK_STS_IOERR, false, 0},
            {"sector plus length overflowing", md->whole, REQ_OP_READ, MAXS - 3, 4096, BLK_STS_IOERR, false, 0},
            {"the last 8 sectors", md->whole, REQ_OP_READ, 992, 4096, BLK_STS_OK, true, 992},
            {"more sectors than the device", md->whole, REQ_OP_READ, 0, 1024 * 512 + 512, BLK_STS_IOERR, false, 0},
            {"0 sectors past the end", p1, REQ_OP_READ, 5000, 0, BLK_STS_OK, true, 5000},
            {"partition remap", p1, REQ_OP_READ, 10, 4096, BLK_STS_OK, true, 110},
            {"discard without a discard limit", md->whole, REQ_OP_DISCARD, 0, 4096, BLK_STS_NOTSUPP, false, 0},
            {"write zeroes without a limit", md->whole, REQ_OP_WRITE_ZEROES, 0, 4096, BLK_STS_NOTSUPP, false, 0},
            {"secure erase without a limit", md->whole, REQ_OP_SECURE_ERASE, 0, 4096, BLK_STS_NOTSUPP, false, 0},
            {"an explicit flush", md->whole, REQ_OP_FLUSH, 0, 0, BLK_STS_NOTSUPP, false, 0},
            {"a driver command", md->whole, REQ_OP_DRV_IN, 0, 0, BLK_STS_NOTSUPP, false, 0},
            {"no-wait without the feature", md->whole, REQ_OP_READ | REQ_NOWAIT, 0, 512, BLK_STS_NOTSUPP, false, 0},
            {"pre-flush on a read", md->whole, REQ_OP_READ | REQ_PREFLUSH, 0, 512, BLK_STS_IOERR, false, 0},
        };
        for (auto &c : cases) {
            warn_capture w;
            md->seen.clear();
            endio_record r;
            bio *b = bio_alloc(c.bdev, 1, c.opf, GFP_KERNEL);
            b->iter.sector = c.sector;
            // Pages are attached only where data can move. Operations without data and the
            // oversized read just get their length set; the oversized read must therefore fail
            // before the driver would copy anything.
            if (c.bytes && c.bytes <= 8192 && !op_has_no_data(c.opf))
                bio_add_page(b, pg, c.bytes, 0);
            else
                b->iter.size = c.bytes;
            b->end_io = block_test::record_endio;
            b->private_data = &r;
            bio_get(b);
            submit_bio(b);
            // Refused or not, a bio ends through its end_io exactly once, and here that has
            // happened by the time submit_bio returns. A refusal shows in the status, as
            // submit_bio returns nothing.
            EXPECT_EQ(r.calls, 1) << c.what;
            EXPECT_EQ(int(r.status), int(c.status)) << c.what;
            // Whether the driver saw the bio is checked apart from the status, since the empty
            // pre-flush succeeds without ever getting there.
            bool reached = !md->seen.empty();
            EXPECT_EQ(reached, c.reaches_driver) << c.what;
            if (reached) {
                EXPECT_EQ(md->seen[0].sector, c.driver_sector) << c.what;
                EXPECT_FALSE(md->seen[0].opf & REQ_FUA) << c.what;
                // BIO_REMAPPED marks a bio already moved from its partition to the whole disk. It
                // must be set for the partition cases, including the one of no length, and clear
                // for the whole disk.
                EXPECT_EQ(bool(md->seen[0].flags & (1u << BIO_REMAPPED)), c.bdev == p1) << c.what;
            }
            bio_put(b);
        }
        memdisk::destroy(md);
        __free_pages(pg, 1);
    });
}

TEST(submit, beyond_the_end_is_reported_with_the_device_and_rate_limited)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create(1000);
        block_device *p1 = memdisk::add_partition(md, 1, 100, 200);
        // Earlier tests' reports may have opened a rate-limit window: let it close.
        schedule_timeout_uninterruptible(5 * HZ + 1);
        test_log::clear();
        for (int i = 0; i < 20; i++) {
            endio_record r;
            // The bio can live on the stack because the end check fails it inside submit_bio, so
            // nothing refers to it once the iteration is over.
            bio b;
            bio_init(&b, p1, nullptr, 0, REQ_OP_READ);
            b.iter.sector = 196;
            b.iter.size = 4096;
            b.end_io = block_test::record_endio;
            b.private_data = &r;
            submit_bio(&b);
            EXPECT_EQ(r.status, BLK_STS_IOERR);
        }
        std::string log = test_log::plain();
        // The message gives the position and limit as the partition sees them: 196 + 8 goes past
        // 200. This also shows that the check runs before the sector is shifted to the disk.
        EXPECT_NE(log.find(": attempt to access beyond end of device\nmemdisk0p1: rw=0, sector=196, nr_sectors = 8 limit=200\n"),
                  std::string::npos)
            << log;
        // Each of the 20 submissions fails, but the log takes only the first 10; the limit holds
        // back the messages, not the errors.
        EXPECT_EQ(count(log, "attempt to access beyond end of device"), 10u) << "a burst of 10 in 5 seconds";
        EXPECT_TRUE(md->seen.empty());
        memdisk::destroy(md);
    });
}

TEST(submit, writes_to_a_read_only_device_warn_once_and_still_reach_the_driver)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create(1000);
        block_device *p1 = memdisk::add_partition(md, 1, 100, 200);
        // The flag goes on the partition alone, which is why the warning names memdisk0p1.
        bdev_set_flag(p1, BD_READ_ONLY);
        test_log::clear();
        page *pg = alloc_pages(GFP_KERNEL, 0);
        for (int i = 0; i < 2; i++) {
            bio *b = bio_alloc(p1, 1, REQ_OP_WRITE, GFP_KERNEL);
            b->iter.sector = 8 * i;
            bio_add_page(b, pg, 512, 0);
            // The write succeeds although the device is read-only: at this level the state brings
            // a warning, not a refusal. The second write, at sector 8, goes through in silence.
            EXPECT_EQ(submit_bio_wait(b), 0);
            bio_put(b);
        }
        std::string log = test_log::plain();
        EXPECT_EQ(count(log, "Trying to write to read-only block-device memdisk0p1\n"), 1u) << log;
        EXPECT_EQ(md->seen.size(), 2u);
        // The whole disk's read-only state covers its partitions.
        block_device *p2 = memdisk::add_partition(md, 2, 300, 100);
        // The second partition's own flag is never set, so bdev_read_only must look at the disk's
        // state as well.
        set_bit(DISK_STATE_READ_ONLY, &md->disk.state);
        EXPECT_TRUE(bdev_read_only(p2));
        __free_pages(pg, 0);
        memdisk::destroy(md);
    });
}

TEST(submit, status_codes_errnos_texts_and_operation_names)
{
    // The table is read in both directions, so each errno has to lead back to its own status. Two
    // statuses sharing an errno would fail one of the reverse checks.
    struct { blk_status_t sts; int err; const char *text; } table[] = {
        {BLK_STS_OK, 0, ""},
        {BLK_STS_NOTSUPP, -EOPNOTSUPP, "operation not supported"},
        {BLK_STS_TIMEOUT, -ETIMEDOUT, "timeout"},
        {BLK_STS_NOSPC, -ENOSPC, "critical space allocation"},
        {BLK_STS_TRANSPORT, -ENOLINK, "recoverable transport"},
        {BLK_STS_TARGET, -EREMOTEIO, "critical target"},
        {BLK_STS_RESV_CONFLICT, -EBADE, "reservation conflict"},
        {BLK_STS_MEDIUM, -ENODATA, "critical medium"},
        {BLK_STS_PROTECTION, -EILSEQ, "protection"},
        {BLK_STS_RESOURCE, -ENOMEM, "kernel resource"},
        {BLK_STS_IOERR, -EIO, "I/O"},
        {BLK_STS_DM_REQUEUE, -EREMCHG, "dm internal retry"},
        {BLK_STS_AGAIN, -EAGAIN, "nonblocking retry"},
        {BLK_STS_DEV_RESOURCE, -EBUSY, "device resource"},
        {BLK_STS_ZONE_OPEN_RESOURCE, -ETOOMANYREFS, "open zones exceeded"},
        {BLK_STS_ZONE_ACTIVE_RESOURCE, -EOVERFLOW, "active zones exceeded"},
        {BLK_STS_OFFLINE, -ENODEV, "device offline"},
        {BLK_STS_DURATION_LIMIT, -ETIME, "duration limit exceeded"},
        {BLK_STS_INVAL, -EINVAL, "invalid"},
    };
    for (auto t : table) {
        EXPECT_EQ(blk_status_to_errno(t.sts), t.err) << int(t.sts);
        EXPECT_STREQ(blk_status_to_str(t.sts), t.text) << int(t.sts);
        EXPECT_EQ(errno_to_blk_status(t.err), t.sts) << t.err;
    }
    // Status 18 is a gap between named codes: it has neither an errno nor a text, so the results
    // are 0 and a null pointer. A caller that prints the text has to allow for null.
    EXPECT_EQ(blk_status_to_errno(18), 0);
    EXPECT_EQ(blk_status_to_str(18), nullptr);
    // An errno outside the table turns into the general I/O error, so its exact value is lost on
    // the way back.
    EXPECT_EQ(errno_to_blk_status(-EPERM), BLK_STS_IOERR);
    EXPECT_EQ(errno_to_blk_status(-ENOENT), BLK_STS_IOERR);
    {
        // Status 20 lies past the last named code. Both lookups then warn and fall back to fixed
        // answers instead of reading beyond their tables, which accounts for the two traps
        // counted.
        warn_capture w;
        EXPECT_EQ(blk_status_to_errno(20), -EIO);
        EXPECT_STREQ(blk_status_to_str(20), "<null>");
        EXPECT_EQ(w.traps, 2);
    }
    // Number 4 is a gap between named operations and 36 comes just after the last one; both must
    // give UNKNOWN and not a null pointer.
    struct { blk_opf_t op; const char *name; } ops[] = {
        {0, "READ"}, {1, "WRITE"}, {2, "FLUSH"}, {3, "DISCARD"}, {4, "UNKNOWN"}, {5, "SECURE_ERASE"},
        {7, "ZONE_APPEND"}, {9, "WRITE_ZEROES"}, {11, "ZONE_OPEN"}, {13, "ZONE_CLOSE"}, {15, "ZONE_FINISH"},
        {17, "ZONE_RESET"}, {19, "ZONE_RESET_ALL"}, {34, "DRV_IN"}, {35, "DRV_OUT"}, {36, "UNKNOWN"},
    };
    for (auto o : ops)
        EXPECT_STREQ(blk_op_str(o.op), o.name) << o.op;
}

namespace {

// Both hooks write into this one record: events gives the order in which the drivers ran, and the
// two flags show whether a lower bio ran while the upper driver was still busy.
struct stack_order {
    std::vector<std::string> events;
    memdisk::memdisk *lower, *upper;
    bool upper_driver_returned = false;
    bool nested = false;
};
// The hooks receive just a disk and a bio, so they find the record through this pointer. It refers
// to a local variable of the test and is valid only while that test runs.
stack_order *order;

// The upper hook sets its flag as its last step. A bio arriving here before that was run from
// inside the upper driver, which is the nesting that must not occur.
void lower_hook(memdisk::memdisk *md, bio *b)
{
    order->events.push_back(std::string("lower ") + std::to_string(b->iter.sector));
    if (!order->upper_driver_returned)
        order->nested = true;
}

// Only the bio at sector 0 creates more. The one this hook sends to its own device has sector 30
// and returns early; without that test the hook would feed itself for ever.
void upper_hook(memdisk::memdisk *md, bio *b)
{
    order->events.push_back(std::string("upper ") + std::to_string(b->iter.sector));
    if (b->iter.sector != 0)
        return;
    // Two bios for the lower device and one for this device's own queue.
    u64 sectors[] = {10, 20};
    for (u64 s : sectors) {
        bio *n = bio_alloc(order->lower->whole, 0, REQ_OP_READ, GFP_KERNEL);
        n->iter.sector = s;
        // Nobody waits for these bios, so each drops its own reference when it ends.
        n->end_io = [](bio *x) { bio_put(x); };
        submit_bio_noacct(n);
    }
    bio *self = bio_alloc(order->upper->whole, 0, REQ_OP_READ, GFP_KERNEL);
    self->iter.sector = 30;
    self->end_io = [](bio *x) { bio_put(x); };
    // Submitting to the device whose driver is running now would recurse if it were done at once.
    // The bio is queued instead and handled after this hook has returned.
    submit_bio_noacct(self);
    order->upper_driver_returned = true;
}

} // namespace

TEST(submit, a_stacked_driver_s_lower_bios_run_first_without_nesting)
{
    block_test::run([] {
        stack_order st;
        order = &st;
        st.lower = memdisk::create(100, nullptr, "lower0");
        st.upper = memdisk::create(100, nullptr, "upper0");
        st.lower->on_submit = lower_hook;
        st.upper->on_submit = upper_hook;
        bio top;
        bio_init(&top, st.upper->whole, nullptr, 0, REQ_OP_READ);
        // The three inner bios are worked off by the same loop that submitted this one, so the
        // events are complete when the wait returns.
        EXPECT_EQ(submit_bio_wait(&top), 0);
        std::vector<std::string> want = {"upper 0", "lower 10", "lower 20", "upper 30"};
        EXPECT_EQ(st.events, want);
        EXPECT_FALSE(st.nested) << "each bio is submitted after the driver that queued it returned";
        // The task's bio_list is set while the submission loop runs. It must be null again
        // afterwards, because a later submission would otherwise queue its bio on a list that
        // nobody empties.
        EXPECT_EQ(current->bio_list, nullptr);
        // The upper disk goes first, since its hook submits to the lower one.
        memdisk::destroy(st.upper);
        memdisk::destroy(st.lower);
    });
}

TEST(submit, statistics_count_on_the_partition_and_its_disk_and_busy_time_once)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create(1000);
        block_device *p1 = memdisk::add_partition(md, 1, 100, 200);
        // The read is given a start 5 jiffies in the past, so it has a known duration without any
        // sleep. The stamps lie another 10 jiffies back, and that idle stretch must not count as
        // busy time.
        unsigned long start = jiffies - 5;
        p1->bd_stamp = md->whole->bd_stamp = start - 10;
        EXPECT_EQ(bdev_start_io_acct(p1, REQ_OP_READ, start), start);
        EXPECT_EQ(p1->bd_stats->in_flight[0], 1);
        bdev_end_io_acct(p1, REQ_OP_READ, 8, start);
        bdev_start_io_acct(p1, REQ_OP_DISCARD | 0, jiffies);
        bdev_end_io_acct(p1, REQ_OP_DISCARD, 16, jiffies);
        // The I/O was accounted on the partition alone, yet the whole disk must show the same
        // figures, each counted once.
        for (block_device *d : {p1, md->whole}) {
            disk_stats s;
            part_stat_read_all(d, &s);
            EXPECT_EQ(s.ios[STAT_READ], 1u);
            EXPECT_EQ(s.sectors[STAT_READ], 8u);
            // Five jiffies are 5 ms at this tick rate, or 5000000 ns.
            EXPECT_EQ(s.nsecs[STAT_READ], 5000000u);
            EXPECT_EQ(s.ios[STAT_DISCARD], 1u);
            EXPECT_EQ(s.sectors[STAT_DISCARD], 16u);
            // Just the read's 5 jiffies are busy time. The 10 before it had nothing in flight, and
            // the discard starts and ends at the current time, so it adds nothing.
            EXPECT_EQ(s.io_ticks, 5u);
            EXPECT_EQ(s.in_flight[0] + s.in_flight[1], 0);
        }
        memdisk::destroy(md);
    });
}

TEST(submit, memdisk_moves_data_completes_in_order_deferred_or_reordered_and_injects_statuses)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create(64);
        page *pg = alloc_pages(GFP_KERNEL, 0);
        char *data = static_cast<char *>(page_address(pg));
        // Both directions use the same page, and the bio releases itself when it ends. The caller
        // keeps the record, which must outlive the completion.
        auto rw = [&](blk_opf_t op, u64 sector, endio_record *r) {
            bio *b = bio_alloc(md->whole, 1, op, GFP_KERNEL);
            b->iter.sector = sector;
            bio_add_page(b, pg, 512, 0);
            b->end_io = [](bio *x) {
                block_test::record_endio(x);
                bio_put(x);
            };
            b->private_data = r;
            submit_bio(b);
        };
        // Data written reads back.
        vorel::memset(data, 0x3c, 512);
        endio_record w, rd;
        rw(REQ_OP_WRITE, 5, &w);
        // The disk's contents are read without a bio, so the write is checked independently of the
        // read path tested next.
        char disk[512];
        memdisk::read_bytes(md, 5 * 512, disk, 512);
        EXPECT_EQ(disk[0], 0x3c);
        EXPECT_EQ(disk[511], 0x3c);
        // The page still holds the written pattern. Clearing it first means that 0x3c can only
        // come back from the disk.
        vorel::memset(data, 0, 512);
        rw(REQ_OP_READ, 5, &rd);
        EXPECT_EQ(data[100], 0x3c);
        EXPECT_EQ(rd.status, BLK_STS_OK);

        // Deferred and reordered completion; an injected status ends its bio without data.
        struct { memdisk::completion mode; std::vector<int> order; } modes[] = {
            {memdisk::completion::deferred, {0, 1, 2}},
            {memdisk::completion::reordered, {2, 1, 0}},
        };
        for (auto &m : modes) {
            md->mode = m.mode;
            // Sector 9 belongs to the middle one of the three bios at 8, 9 and 10, so its
            // neighbours show that the error stays with its own bio.
            md->inject = {{9, BLK_STS_MEDIUM}};
            // The completion callback captures nothing, so it can reach this list only because it
            // is static. That also makes it survive from one round to the next, hence the
            // clearing.
            static std::vector<int> done;
            done.clear();
            endio_record r[3];
            for (int i = 0; i < 3; i++) {
                bio *b = bio_alloc(md->whole, 0, REQ_OP_READ, GFP_KERNEL);
                b->iter.sector = 8 + u64(i);
                b->private_data = &r[i];
                b->end_io = [](bio *x) {
                    block_test::record_endio(x);
                    // The bios carry no data, so the sector still has its submitted value at
                    // completion, and subtracting 8 gives the submission index.
                    done.push_back(int(x->iter.sector - 8));
                    bio_put(x);
                };
                submit_bio(b);
            }
            // In both modes bios are held until complete_waiting is called, which returns how many
            // it ended.
            EXPECT_TRUE(done.empty());
            EXPECT_EQ(memdisk::complete_waiting(md), 3u);
            EXPECT_EQ(done, m.order);
            EXPECT_EQ(r[1].status, BLK_STS_MEDIUM);
            EXPECT_EQ(r[0].status, BLK_STS_OK);
        }
        // The loop leaves the disk in reordered mode, where completion needs a separate call.
        // submit_bio_wait would then sleep for ever, as this task is the one that would have to
        // make that call.
        md->mode = memdisk::completion::in_order;
        md->inject = {{20, BLK_STS_NOSPC}};
        bio b;
        bio_init(&b, md->whole, nullptr, 0, REQ_OP_READ);
        b.iter.sector = 20;
        // The injected status passes through the bio and comes out of the wait as an errno.
        EXPECT_EQ(submit_bio_wait(&b), -ENOSPC);
        __free_pages(pg, 0);
        memdisk::destroy(md);
    });
}
