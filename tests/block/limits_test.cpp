// Queue limits: the defaults a driver that sets nothing gets, validation's refusals and derived
// fields, the commit protocol that keeps the old limits on failure, stacking and alignment.
#include <vorel/backing-dev.h>
#include <vorel/errno.h>

#include "block_env.h"

using namespace vorel;

// Checks queue_limits by filling a zeroed struct, passing it through validation and comparing both
// the caller's fields and the ones worked out from them. The first two tests and the stacking test
// work on plain structs, while the commit test needs a memdisk queue, its limits_lock and a
// backing device inside block_test::run. Stacking builds on validation: each bottom device is
// validated first, then merged into a top set up by blk_set_stacking_limits. Sizes mix units: the
// *_sectors fields count 512-byte sectors, io_opt and block sizes count bytes, and readahead
// counts 4096-byte pages.
TEST(limits, a_driver_that_sets_nothing_gets_the_defaults)
{
    queue_limits lim = {};
    ASSERT_EQ(blk_set_default_limits(&lim), 0);
    EXPECT_EQ(lim.logical_block_size, 512u);
    EXPECT_EQ(lim.physical_block_size, 512u);
    EXPECT_EQ(lim.max_hw_sectors, 255u);
    EXPECT_EQ(lim.max_sectors, 255u);
    EXPECT_EQ(lim.max_segments, 128u);
    EXPECT_EQ(lim.max_segment_size, 65536u);
    EXPECT_EQ(lim.seg_boundary_mask, 0xffffffffu);
    // A mask rather than a size: 511 asks for 512-byte aligned buffers.
    EXPECT_EQ(lim.dma_alignment, 511u);
    EXPECT_EQ(lim.discard_granularity, 0u);
    EXPECT_EQ(lim.max_discard_sectors, 0u);
    // The segment count is 1 even though a max_discard_sectors of 0 leaves discards off.
    EXPECT_EQ(lim.max_discard_segments, 1u);
    EXPECT_EQ(lim.io_min, 512u);
    EXPECT_EQ(lim.min_segment_size, 4096u);
    EXPECT_EQ(lim.integrity.flags, BLK_INTEGRITY_NOGENERATE | BLK_INTEGRITY_NOVERIFY);
}

TEST(limits, validation_refuses_what_is_out_of_range_and_derives_the_rest)
{
    // One row per input: set changes a zeroed struct, ret is the expected result, and message is
    // log text to look for, or nullptr when no log is checked.
    struct lim_case {
        const char *what;
        void (*set)(queue_limits *);
        int ret;
        const char *message;
        // Compared only when ret is 0, so the 0 in refused rows is a filler.
        u32 max_sectors;
    };
    // Sector limits are bounded by a 4096-byte page, or 8 sectors: 7 user sectors and 4 hardware
    // sectors both fall short. Without io_opt or a user value, max_sectors stops at 8192 (4 MiB)
    // even if the hardware takes 20000. A limit is also rounded down to whole logical blocks: 13
    // sectors with 2048-byte blocks (4 sectors each) becomes 12.
    lim_case cases[] = {
        {"8192-byte blocks", [](queue_limits *l) { l->logical_block_size = 8192; }, -EINVAL, "Invalid logical block size (8192)\n", 0},
        {"1536-byte blocks", [](queue_limits *l) { l->logical_block_size = 1536; }, -EINVAL, "Invalid logical block size (1536)\n", 0},
        {"256-byte blocks", [](queue_limits *l) { l->logical_block_size = 256; }, -EINVAL, "Invalid logical block size (256)\n", 0},
        {"3000-byte physical blocks", [](queue_limits *l) { l->physical_block_size = 3000; }, -EINVAL, "Invalid physical block size (3000)\n", 0},
        {"2048 hw sectors, 4 KiB blocks, 8 MiB io_opt",
         [](queue_limits *l) {
             l->max_hw_sectors = 2048;
             l->logical_block_size = 4096;
             // 8 MiB is 16384 sectors, so the hardware's 2048 is the smaller value and wins.
             l->io_opt = 8 << 20;
         },
         0, nullptr, 2048},
        {"io_opt below 4 MiB caps at the hardware", [](queue_limits *l) { l->max_hw_sectors = 20000; }, 0, nullptr, 8192},
        {"user sectors 7", [](queue_limits *l) { l->max_user_sectors = 7; }, -EINVAL, nullptr, 0},
        {"user sectors 100", [](queue_limits *l) { l->max_user_sectors = 100; }, 0, nullptr, 100},
        {"4 hw sectors", [](queue_limits *l) { l->max_hw_sectors = 4; }, -EINVAL, nullptr, 0},
        {"hw sectors rounded to the block", [](queue_limits *l) { l->max_hw_sectors = 13; l->logical_block_size = 2048; }, 0, nullptr, 12},
        {"a segment boundary below a page", [](queue_limits *l) { l->seg_boundary_mask = 1023; }, -EINVAL, nullptr, 0},
        {"segments below a page", [](queue_limits *l) { l->max_segment_size = 2048; }, -EINVAL, nullptr, 0},
        {"DMA alignment above a page", [](queue_limits *l) { l->dma_alignment = 8191; }, -EINVAL, nullptr, 0},
        {"integrity metadata", [](queue_limits *l) { l->integrity.metadata_size = 8; }, -EINVAL, "integrity support disabled.\n", 0},
        {"a checksum without metadata", [](queue_limits *l) { l->integrity.csum_type = 1; }, -EINVAL, "invalid PI settings.\n", 0},
        {"a zoned device", [](queue_limits *l) { l->features |= BLK_FEAT_ZONED; }, -EINVAL, nullptr, 0},
        {"open zones", [](queue_limits *l) { l->max_open_zones = 4; }, -EINVAL, nullptr, 0},
        {"write zeroes unmap unequal", [](queue_limits *l) { l->max_hw_wzeroes_unmap_sectors = 8; l->max_write_zeroes_sectors = 16; }, -EINVAL, nullptr, 0},
    };
    for (auto &c : cases) {
        warn_capture w;
        queue_limits lim = {};
        // The effective limit is the smaller of the hardware and user values, so a user value left
        // at zero would turn discards off; all ones means no user cap.
        lim.max_user_discard_sectors = lim.max_user_wzeroes_unmap_sectors = ~0u;
        c.set(&lim);
        EXPECT_EQ(blk_validate_limits(&lim), c.ret) << c.what;
        if (c.message)
            EXPECT_NE(test_log::plain().find(c.message), std::string::npos) << c.what << ": " << test_log::plain();
        if (c.ret == 0)
            EXPECT_EQ(lim.max_sectors, c.max_sectors) << c.what;
    }
    // FUA needs a write cache; discard granularity follows the physical block.
    queue_limits lim = {};
    lim.features = BLK_FEAT_FUA;
    lim.max_hw_discard_sectors = 1024;
    lim.max_user_discard_sectors = ~0u;
    lim.physical_block_size = 4096;
    // Validation keeps the offset modulo the physical block: 4608 % 4096 = 512.
    lim.alignment_offset = 4096 + 512;
    lim.flags = BLK_FLAG_MISALIGNED;
    ASSERT_EQ(blk_validate_limits(&lim), 0);
    EXPECT_FALSE(lim.features & BLK_FEAT_FUA);
    EXPECT_EQ(lim.max_discard_sectors, 1024u);
    EXPECT_EQ(lim.discard_granularity, 4096u);
    EXPECT_EQ(lim.io_min, 4096u);
    EXPECT_EQ(lim.alignment_offset, 512u);
    EXPECT_FALSE(lim.flags & BLK_FLAG_MISALIGNED);
    // The same struct is validated again, now with a write cache, so FUA survives this time.
    lim.features = BLK_FEAT_FUA | BLK_FEAT_WRITE_CACHE;
    ASSERT_EQ(blk_validate_limits(&lim), 0);
    EXPECT_TRUE(lim.features & BLK_FEAT_FUA);
}

TEST(limits, a_failed_commit_keeps_the_old_limits_and_a_good_one_updates_the_backing_device)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create(1000);
        request_queue *q = md->q;
        backing_dev_info bdi = {};
        // Starts below every readahead value expected later, so an update that changes nothing is
        // noticed.
        bdi.ra_pages = 8;
        md->disk.bdi = &bdi;
        // Takes limits_lock and returns a copy to edit; the commit releases the lock, whether it
        // succeeds or fails.
        queue_limits lim = queue_limits_start_update(q);
        lim.max_user_sectors = 7;
        EXPECT_EQ(queue_limits_commit_update(q, &lim), -EINVAL);
        EXPECT_EQ(q->limits.max_user_sectors, 0u);
        EXPECT_EQ(q->limits.max_sectors, 255u);
        // Trylock succeeds only if the failed commit let go of the lock. It must be unlocked again
        // here, or the next start_update would block.
        EXPECT_TRUE(mutex_trylock(&q->limits_lock)) << "the commit unlocked";
        mutex_unlock(&q->limits_lock);

        // Begins again from the queue's own limits, because the local copy still holds the refused
        // 7.
        lim = queue_limits_start_update(q);
        lim.max_hw_sectors = 2048;
        lim.io_opt = 1 << 20;
        EXPECT_EQ(queue_limits_commit_update_frozen(q, &lim), 0);
        EXPECT_EQ(q->limits.max_sectors, 2048u);
        // 1 MiB doubled is 2 MiB, or 512 pages; io_pages is max_sectors in pages, 2048 * 512 /
        // 4096 = 256.
        EXPECT_EQ(bdi.ra_pages, 512u) << "twice io_opt in pages";
        EXPECT_EQ(bdi.io_pages, 256u);
        EXPECT_EQ(q->mq_freeze_depth, 0);

        lim = q->limits;
        lim.io_opt = 0;
        lim.features |= BLK_FEAT_ROTATIONAL;
        // Reset so that the 512 left by the previous commit cannot satisfy the check. With io_opt
        // gone, a rotational device uses max_sectors instead: 2048 sectors are 1 MiB, again 512
        // pages when doubled.
        bdi.ra_pages = 8;
        EXPECT_EQ(queue_limits_set(q, &lim), 0);
        EXPECT_EQ(bdi.ra_pages, 512u) << "rotational: twice max_sectors";
        lim.features &= ~BLK_FEAT_ROTATIONAL;
        bdi.ra_pages = 8;
        EXPECT_EQ(queue_limits_set(q, &lim), 0);
        EXPECT_EQ(bdi.ra_pages, 32u) << "at least 32 pages";
        // The backing device info is a local of this lambda, so the disk drops its pointer before
        // being destroyed.
        md->disk.bdi = nullptr;
        memdisk::destroy(md);
    });
}

TEST(limits, stacking_takes_the_stricter_values_and_finds_misalignment)
{
    queue_limits t, b = {};
    blk_set_stacking_limits(&t);
    b.physical_block_size = 4096;
    b.alignment_offset = 512;
    b.max_user_discard_sectors = b.max_user_wzeroes_unmap_sectors = ~0u;
    b.features = BLK_FEAT_WRITE_CACHE | BLK_FEAT_NOWAIT;
    b.max_hw_sectors = 1024;
    // Validation fills the fields left at zero, such as the 128 segments that the top is later
    // expected to inherit.
    ASSERT_EQ(blk_validate_limits(&b), 0);
    // Poll and nowait survive only if both sides have them, whereas a write cache on the bottom
    // alone is enough to set it on the top.
    t.features = BLK_FEAT_POLL | BLK_FEAT_NOWAIT;
    // Onto a 512-byte top the bottom's intervals (512 and 4096 + 512) divide one another: the
    // stacked device takes the bottom's offset.
    EXPECT_EQ(blk_stack_limits(&t, &b, 0), 0);
    EXPECT_FALSE(t.flags & BLK_FLAG_MISALIGNED);
    EXPECT_EQ(t.alignment_offset, 512u);
    EXPECT_EQ(t.physical_block_size, 4096u);
    EXPECT_EQ(t.io_min, 4096u);
    EXPECT_EQ(t.max_hw_sectors, 1024u);
    EXPECT_EQ(t.max_segments, 128u);
    EXPECT_TRUE(t.features & BLK_FEAT_WRITE_CACHE);
    EXPECT_TRUE(t.features & BLK_FEAT_NOWAIT);
    EXPECT_FALSE(t.features & BLK_FEAT_POLL);

    // A top already holding an aligned 4096-byte device: 4096 and 4608 do not divide.
    queue_limits t2, aligned = {};
    blk_set_stacking_limits(&t2);
    aligned.physical_block_size = 4096;
    aligned.max_user_discard_sectors = ~0u;
    ASSERT_EQ(blk_validate_limits(&aligned), 0);
    EXPECT_EQ(blk_stack_limits(&t2, &aligned, 0), 0);
    // b still merges, but 4608 % 4096 leaves 512, so the result is -1 and the top is flagged.
    EXPECT_EQ(blk_stack_limits(&t2, &b, 0), -1);
    EXPECT_TRUE(t2.flags & BLK_FLAG_MISALIGNED);
    // The same bottom one sector in lines up.
    queue_limits t4;
    blk_set_stacking_limits(&t4);
    EXPECT_EQ(blk_stack_limits(&t4, &aligned, 0), 0);
    // Starting at sector 1 uses up the 512-byte offset, so both intervals are 4096.
    EXPECT_EQ(blk_stack_limits(&t4, &b, 1), 0);
    EXPECT_FALSE(t4.flags & BLK_FLAG_MISALIGNED);
    // The offset is the distance from the given sector to the next aligned byte: (4096 + 512 -
    // sector * 512) % 4096. Sector 7 gives 4608 - 3584 = 1024.
    EXPECT_EQ(queue_limit_alignment_offset(&b, 0), 512);
    EXPECT_EQ(queue_limit_alignment_offset(&b, 1), 0);
    EXPECT_EQ(queue_limit_alignment_offset(&b, 7), 1024);

    // io_opt stacks to the least common multiple, chunks to the greatest common divisor.
    queue_limits t3, b1 = {}, b2 = {};
    blk_set_stacking_limits(&t3);
    b1.io_opt = 3 * 4096;
    b1.chunk_sectors = 96;
    b2.io_opt = 2 * 4096;
    b2.chunk_sectors = 64;
    for (queue_limits *x : {&b1, &b2}) {
        x->max_user_discard_sectors = ~0u;
        ASSERT_EQ(blk_validate_limits(x), 0);
    }
    EXPECT_EQ(blk_stack_limits(&t3, &b1, 0), 0);
    EXPECT_EQ(blk_stack_limits(&t3, &b2, 0), 0);
    // 12288 and 8192 first meet at 24576, a size that is a whole multiple of both optimal sizes.
    EXPECT_EQ(t3.io_opt, 6u * 4096);
    // gcd(96, 64) = 32, so each chunk boundary of either device is also a boundary of the stacked
    // one.
    EXPECT_EQ(t3.chunk_sectors, 32u);
}
