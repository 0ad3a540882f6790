// Range operations on memdisk's multi-queue face: discard cut to the device's granularity and
// limit, secure erase, and zero-out by write zeroes or by writes of the zero page, with their
// refusals (misaligned ranges, read-only devices, missing capabilities, a fatal signal).
#include <string>
#include <vector>

#include <vorel/blk-mq.h>
#include <vorel/signal.h>
#include <vorel/sched.h>
#include <vorel/thread_info.h>

#include "block_env.h"

using namespace vorel;

namespace {

// The comparison covers the operation, start and length only. Request flags are left out, so a
// test that cares about a flag has to look at it in md->rqs itself.
struct seen {
    blk_opf_t op;
    u64 sector;
    u32 sectors;
    bool operator==(const seen &) const = default;
};

// Flags are masked off and bytes become 512-byte sectors whatever the logical block size, so 8192
// bytes read as 16. The order is that of md->rqs, which lets one comparison check both how a range
// was split and the sequence of its pieces.
std::vector<seen> driver_saw(memdisk::memdisk *md)
{
    std::vector<seen> v;
    for (auto &r : md->rqs)
        v.push_back({r.opf & REQ_OP_MASK, r.sector, r.bytes >> 9});
    return v;
}

// Limits are in 512-byte sectors, while lbs and gran are in bytes. A capability left at its
// default of 0 is one the device lacks, and the tests use that to reach the refusals and the
// fallback.
memdisk::memdisk *range_disk(u64 nr_sectors, u32 lbs = 512, u32 max_discard = 0, u32 gran = 0, u32 max_wzeroes = 0,
                             u32 max_secure = 0)
{
    queue_limits lim = {};
    lim.logical_block_size = lbs;
    lim.physical_block_size = lbs;
    lim.max_hw_discard_sectors = max_discard;
    lim.discard_granularity = gran;
    lim.max_write_zeroes_sectors = max_wzeroes;
    lim.max_secure_erase_sectors = max_secure;
    return memdisk::create_mq(nr_sectors, {}, &lim);
}

// The buffer starts as question marks, which match neither pattern the tests look for (0 and
// 0xff), so bytes that were never filled in fail the comparison.
bool all_bytes(memdisk::memdisk *md, u64 offset, size_t len, char v)
{
    std::string got(len, '?');
    memdisk::read_bytes(md, offset, got.data(), len);
    return got == std::string(len, v);
}

} // namespace

TEST(blk_lib, a_discard_is_cut_to_the_granularity_and_the_device_limit)
{
    block_test::run([] {
        memdisk::memdisk *md = range_disk(1024, 512, 65535, 4096);
        md->whole->bd_nr_sectors = 200000; // discards move no data: no pages behind them
        EXPECT_EQ(blkdev_issue_discard(md->whole, 0, 100000, GFP_KERNEL), 0);
        // The granularity of 4096 bytes is 8 sectors, so the limit of 65535 is rounded down to
        // 65528, which is 8191 times 8. The rest is 100000 - 65528 = 34472. Cutting at 65535 would
        // start the second request off a granularity boundary.
        EXPECT_EQ(driver_saw(md), (std::vector<seen>{{REQ_OP_DISCARD, 0, 65528}, {REQ_OP_DISCARD, 65528, 34472}}));
        // An unaligned start is cut to the next granularity boundary first.
        md->rqs.clear();
        // Both variables are in and out: the call moves them past the part the returned bio
        // covers. From sector 3 the next multiple of 8 is 8, so the bio takes 5 sectors and leaves
        // 15 starting at sector 8. The bio is never submitted, so the test drops it itself.
        u64 sector = 3, nr = 20;
        bio *b = blk_alloc_discard_bio(md->whole, &sector, &nr, GFP_KERNEL);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->iter.sector, 3u);
        EXPECT_EQ(b->iter.size, 5u * 512);
        EXPECT_EQ(sector, 8u);
        EXPECT_EQ(nr, 15u);
        bio_put(b);
        memdisk::destroy(md);
        // A device that does not discard: nothing to drop, success.
        memdisk::memdisk *plain = range_disk(1024);
        EXPECT_EQ(blkdev_issue_discard(plain->whole, 0, 64, GFP_KERNEL), 0);
        EXPECT_TRUE(plain->rqs.empty());
        memdisk::destroy(plain);
    });
}

TEST(blk_lib, zero_out_by_write_zeroes_or_zero_page_writes_leaves_zeros_only_in_the_range)
{
    block_test::run([] {
        std::string ones(64 * 512, '\xff');
        // Without write zeroes: refused without I/O when no fallback is allowed, else the zero page.
        memdisk::memdisk *md = range_disk(64);
        // The disk is filled with 0xff first, so zeros found later must come from the zero-out,
        // and a write outside its range shows as a lost 0xff.
        memdisk::write_bytes(md, 0, ones.data(), ones.size());
        EXPECT_EQ(blkdev_issue_zeroout(md->whole, 8, 40, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);
        EXPECT_TRUE(md->rqs.empty());
        EXPECT_EQ(blkdev_issue_zeroout(md->whole, 8, 40, GFP_KERNEL, 0), 0);
        // Without this check the loop below would pass on an empty list and prove nothing.
        ASSERT_FALSE(md->rqs.empty());
        for (auto &r : md->rqs)
            EXPECT_EQ(r.opf & REQ_OP_MASK, REQ_OP_WRITE);
        // Sectors 8 to 47 must be zero, while 0 to 7 and 48 to 63 keep their 0xff. Checking both
        // neighbours catches a range that starts early or ends late.
        EXPECT_TRUE(all_bytes(md, 8 * 512, 40 * 512, 0));
        EXPECT_TRUE(all_bytes(md, 0, 8 * 512, '\xff'));
        EXPECT_TRUE(all_bytes(md, 48 * 512, 16 * 512, '\xff'));
        // The non-waiting variant hands its unfinished bio back through last. After a refusal it
        // stays null, so the caller has nothing to submit or release.
        bio *last = nullptr;
        EXPECT_EQ(__blkdev_issue_zeroout(md->whole, 0, 8, GFP_KERNEL, &last, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);
        EXPECT_EQ(last, nullptr);
        memdisk::destroy(md);

        // With write zeroes, in pieces of the device's limit, keeping the blocks on request.
        memdisk::memdisk *wz = range_disk(64, 512, 0, 0, 16);
        memdisk::write_bytes(wz, 0, ones.data(), ones.size());
        EXPECT_EQ(blkdev_issue_zeroout(wz->whole, 8, 40, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP | BLKDEV_ZERO_NOFALLBACK), 0);
        // With a limit of 16 sectors, 40 sectors from 8 become 16 + 16 + 8, the last piece being
        // the remainder.
        EXPECT_EQ(driver_saw(wz), (std::vector<seen>{{REQ_OP_WRITE_ZEROES, 8, 16},
                                                     {REQ_OP_WRITE_ZEROES, 24, 16},
                                                     {REQ_OP_WRITE_ZEROES, 40, 8}}));
        // BLKDEV_ZERO_NOUNMAP has to reach each piece as REQ_NOUNMAP, not just the first. The
        // comparison above masks flags off and can't show this.
        for (auto &r : wz->rqs)
            EXPECT_TRUE(r.opf & REQ_NOUNMAP);
        EXPECT_TRUE(all_bytes(wz, 8 * 512, 40 * 512, 0));
        EXPECT_TRUE(all_bytes(wz, 48 * 512, 16 * 512, '\xff'));
        memdisk::destroy(wz);
    });
}

TEST(blk_lib, misaligned_read_only_unsupported_and_killed_ranges_are_refused)
{
    block_test::run([] {
        // A logical block of 4096 bytes makes 8 sectors the smallest aligned unit. Both limits are
        // set, so the refusals below come from alignment or the read-only flag and not from a
        // missing capability.
        memdisk::memdisk *md = range_disk(256, 4096, 0, 0, 64, 64);
        struct refusal {
            const char *what;
            u64 sector, nr;
            int zeroout, secure_erase;
        };
        // Each row breaks one rule alone: sector 4 is not a multiple of 8 while its count is, and
        // count 12 is not a multiple of 8 while its sector is.
        const refusal cases[] = {
            {"sector off the 4 KiB block", 4, 8, -EINVAL, -EINVAL},
            {"count off the 4 KiB block", 8, 12, -EINVAL, -EINVAL},
        };
        for (auto &c : cases) {
            EXPECT_EQ(blkdev_issue_zeroout(md->whole, c.sector, c.nr, GFP_KERNEL, 0), c.zeroout) << c.what;
            EXPECT_EQ(blkdev_issue_secure_erase(md->whole, c.sector, c.nr, GFP_KERNEL), c.secure_erase) << c.what;
        }
        bdev_set_flag(md->whole, BD_READ_ONLY);
        EXPECT_EQ(blkdev_issue_zeroout(md->whole, 8, 8, GFP_KERNEL, 0), -EPERM);
        EXPECT_EQ(blkdev_issue_secure_erase(md->whole, 8, 8, GFP_KERNEL), -EPERM);
        bio *last = nullptr;
        EXPECT_EQ(__blkdev_issue_zeroout(md->whole, 8, 8, GFP_KERNEL, &last, 0), -EPERM);
        // The flag is cleared by hand so that the secure erase below can succeed; the other bits
        // of bd_flags stay as they were.
        atomic_set(&md->whole->bd_flags, atomic_read(&md->whole->bd_flags) & ~int(BD_READ_ONLY));
        EXPECT_TRUE(md->rqs.empty());
        // A secure erase in pieces of the device's limit.
        EXPECT_EQ(blkdev_issue_secure_erase(md->whole, 0, 160, GFP_KERNEL), 0);
        EXPECT_EQ(driver_saw(md), (std::vector<seen>{{REQ_OP_SECURE_ERASE, 0, 64},
                                                     {REQ_OP_SECURE_ERASE, 64, 64},
                                                     {REQ_OP_SECURE_ERASE, 128, 32}}));
        md->rqs.clear();
        // A fatal signal stops a killable zero-out before any I/O, by either path.
        sigaddset(&current->pending.signal, SIGKILL);
        set_tsk_thread_flag(current, tif_sigpending);
        EXPECT_EQ(blkdev_issue_zeroout(md->whole, 0, 64, GFP_KERNEL, BLKDEV_ZERO_KILLABLE), -EINTR);
        // With the limit gone, the same call takes the zero page path, which must notice the
        // signal too.
        md->q->limits.max_write_zeroes_sectors = 0;
        EXPECT_EQ(blkdev_issue_zeroout(md->whole, 0, 64, GFP_KERNEL, BLKDEV_ZERO_KILLABLE), -EINTR);
        // The signal and the thread flag are undone together, since this task goes on to tear the
        // disk down and a pending SIGKILL would still count as fatal in later killable operations.
        sigdelset(&current->pending.signal, SIGKILL);
        clear_tsk_thread_flag(current, tif_sigpending);
        EXPECT_TRUE(md->rqs.empty());
        memdisk::destroy(md);
        // No secure-erase capability.
        memdisk::memdisk *plain = range_disk(64);
        EXPECT_EQ(blkdev_issue_secure_erase(plain->whole, 0, 8, GFP_KERNEL), -EOPNOTSUPP);
        memdisk::destroy(plain);
    });
}
