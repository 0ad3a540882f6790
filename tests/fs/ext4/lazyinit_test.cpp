// The lazy initialisation thread on volumes made by mke2fs with unwritten inode tables: which
// mounts get a request, one "ext4lazyinit" thread for every volume that ends once the list is
// empty, the tables zeroed and flagged (dumpe2fs and e2fsck on the image afterwards), and the
// pause after each table: the measured zeroing time times the wait multiplier.
#include <gtest/gtest.h>

#include <vorel/bio.h>
#include <vorel/delay.h>
#include <vorel/jiffies.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
namespace ei = ext4_images;

namespace {

struct ext4_lazyinit : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// 16 groups of 1024 blocks, none of whose inode tables is zeroed.
const char *lazy_options = "-t ext4 -b 1024 -g 1024 -O ^has_journal,metadata_csum -E lazy_itable_init=1";
// The same with every table zeroed by mke2fs.
const char *zeroed_options = "-t ext4 -b 1024 -g 1024 -O ^has_journal,metadata_csum -E lazy_itable_init=0";

std::vector<uint8_t> image_of(const char *options, std::string *path)
{
    std::string dir = ei::temp_dir();
    *path = ei::make_volume(dir + "/vol.img", 16384, options);
    EXPECT_NE(*path, "");
    return ei::read_file(*path);
}

// The groups dumpe2fs shows with the inode-table-zeroed flag.
unsigned zeroed_groups(const std::string &image)
{
    std::string all = ei::command_output("dumpe2fs " + image);
    unsigned n = 0;
    for (size_t p = 0; (p = all.find("ITABLE_ZEROED", p)) != std::string::npos; p++)
        n++;
    return n;
}

// Sleeps until the thread has ended (at most the given seconds of virtual time).
bool thread_ends_within(unsigned seconds)
{
    for (unsigned i = 0; i < seconds * 10; i++) {
        mutex_lock(&ext4_li_mtx);
        bool gone = !ext4_li_info_ptr && !ext4_lazyinit_task;
        mutex_unlock(&ext4_li_mtx);
        if (gone)
            return true;
        msleep(100);
    }
    return false;
}

// The jiffies of the lazy-init thread's first write into each group's inode table, and a
// delay its very first write takes.
struct itable_watch {
    std::vector<uint64_t> table_sector; // each group's first inode-table sector
    uint64_t table_sectors = 0;
    std::vector<long> first_write;      // jiffies, -1 while unwritten
    bool slowed = false;
    unsigned slow_us = 0;
};
itable_watch *watch;

void on_submit(memdisk::memdisk *, bio *b)
{
    unsigned op = bio_op(b);
    if (!watch || (op != REQ_OP_WRITE && op != REQ_OP_WRITE_ZEROES) || current != ext4_lazyinit_task)
        return;
    uint64_t s = b->iter.sector;
    for (size_t g = 0; g < watch->table_sector.size(); g++) {
        if (s < watch->table_sector[g] || s >= watch->table_sector[g] + watch->table_sectors)
            continue;
        if (watch->first_write[g] < 0) {
            watch->first_write[g] = long(jiffies);
            if (!watch->slowed) {
                watch->slowed = true;
                // In pieces of a millisecond, the ticks coming in between.
                for (unsigned k = 0; k < watch->slow_us / 1000; k++)
                    udelay(1000);
            }
        }
    }
}

} // namespace

TEST_F(ext4_lazyinit, a_read_only_mount_gets_no_request_and_the_remounts_register_and_remove_it)
{
    std::string path;
    std::vector<uint8_t> img = image_of(lazy_options, &path);
    fs_test::run([&] {
        // The thread of an earlier test's volumes ends by itself first.
        ASSERT_TRUE(thread_ends_within(10));
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        EXPECT_EQ(EXT4_SB(m.sb())->s_li_request, nullptr);
        EXPECT_EQ(ext4_li_info_ptr, nullptr);
        EXPECT_EQ(ext4_lazyinit_task, nullptr);

        ASSERT_EQ(remount(m, 0), 0);
        ext4_li_request *elr = EXT4_SB(m.sb())->s_li_request;
        ASSERT_NE(elr, nullptr);
        EXPECT_EQ(elr->lr_mode, EXT4_LI_MODE_PREFETCH_BBITMAP);
        EXPECT_EQ(elr->lr_first_not_zeroed, 0u);
        ASSERT_NE(ext4_lazyinit_task, nullptr);
        EXPECT_STREQ(ext4_lazyinit_task->comm, "ext4lazyinit");
        // The first run comes after a random delay below 5 s.
        EXPECT_LT(long(elr->lr_next_sched - jiffies), 5 * HZ);

        ASSERT_EQ(remount(m, SBF_RDONLY), 0);
        EXPECT_EQ(EXT4_SB(m.sb())->s_li_request, nullptr);
        EXPECT_TRUE(thread_ends_within(10));
        // With the prefetch off the request starts with the tables.
        ASSERT_EQ(remount(m, 0, "no_prefetch_block_bitmaps"), 0);
        elr = EXT4_SB(m.sb())->s_li_request;
        ASSERT_NE(elr, nullptr);
        EXPECT_EQ(elr->lr_mode, EXT4_LI_MODE_ITABLE);
        EXPECT_EQ(elr->lr_next_group, 0u);
        unmount_volume(m);
        EXPECT_TRUE(thread_ends_within(10));
    });
}

TEST_F(ext4_lazyinit, the_prefetch_off_with_every_table_zeroed_or_noinit_itable_starts_no_thread)
{
    struct row {
        const char *mkfs;
        std::vector<std::string> options;
        bool request;
        int mode;
    } rows[] = {
        {zeroed_options, {"no_prefetch_block_bitmaps"}, false, 0},
        {lazy_options, {"no_prefetch_block_bitmaps", "noinit_itable"}, false, 0},
        {zeroed_options, {}, true, EXT4_LI_MODE_PREFETCH_BBITMAP},
        {lazy_options, {"no_prefetch_block_bitmaps"}, true, EXT4_LI_MODE_ITABLE},
    };
    for (const row &r : rows) {
        std::string path;
        std::vector<uint8_t> img = image_of(r.mkfs, &path);
        fs_test::run([&] {
            ASSERT_TRUE(thread_ends_within(10));
            image_disk disk(img);
            ext4_mount m = mount_volume("ext4", r.options, 0);
            ASSERT_EQ(m.err(), 0) << m.log;
            ext4_li_request *elr = EXT4_SB(m.sb())->s_li_request;
            EXPECT_EQ(elr != nullptr, r.request) << r.mkfs;
            EXPECT_EQ(ext4_lazyinit_task != nullptr, r.request);
            if (elr) {
                EXPECT_EQ(elr->lr_mode, r.mode);
                EXPECT_EQ(elr->lr_next_group, r.mode == EXT4_LI_MODE_ITABLE ? elr->lr_first_not_zeroed : 0u);
            }
            unmount_volume(m);
            EXPECT_TRUE(thread_ends_within(10));
        });
    }
}

TEST_F(ext4_lazyinit, two_volumes_share_one_thread_that_zeroes_every_table_and_ends_after_both_unmount)
{
    std::string pa, pb;
    std::vector<uint8_t> a = image_of(lazy_options, &pa), b = image_of(lazy_options, &pb);
    ASSERT_EQ(zeroed_groups(pa), 0u);
    fs_test::run([&] {
        // The thread of an earlier test's volumes ends by itself first.
        ASSERT_TRUE(thread_ends_within(10));
        image_disk da(a), db(b, 512, "e5", 32);
        ext4_mount ma = mount_volume("ext4", {}, 0);
        ASSERT_EQ(ma.err(), 0) << ma.log;
        task_struct *t = ext4_lazyinit_task;
        ASSERT_NE(t, nullptr);
        ext4_mount mb = mount_volume("ext4", {}, 0, "/dev/e5");
        ASSERT_EQ(mb.err(), 0) << mb.log;
        EXPECT_EQ(ext4_lazyinit_task, t);
        EXPECT_NE(EXT4_SB(mb.sb())->s_li_request, nullptr);

        // Volume a's work ends; the thread stays for b.  Zeroing on the memory disk takes no
        // time, so no pause is taken between the tables.
        for (int i = 0; i < 200 && EXT4_SB(ma.sb())->s_li_request; i++)
            msleep(100);
        EXPECT_EQ(EXT4_SB(ma.sb())->s_li_request, nullptr) << "a's tables are not done within 20 s";
        unmount_volume(ma);
        ASSERT_TRUE(da.save(pa));
        EXPECT_EQ(zeroed_groups(pa), 16u);
        EXPECT_TRUE(ei::e2fsck_clean(pa));

        if (EXT4_SB(mb.sb())->s_li_request)
            EXPECT_EQ(ext4_lazyinit_task, t);
        unmount_volume(mb);
        EXPECT_TRUE(thread_ends_within(10));
        EXPECT_EQ(ext4_li_info_ptr, nullptr);
    });
}

TEST_F(ext4_lazyinit, a_first_zeroing_of_20_ms_makes_each_later_table_wait_200_ms)
{
    std::string path;
    std::vector<uint8_t> img = image_of(lazy_options, &path);
    ei::volume_facts f = ei::dumpe2fs(path);
    ASSERT_EQ(f.groups, 16u);
    itable_watch w;
    for (uint64_t blk : f.inode_tables)
        w.table_sector.push_back(blk * 2);
    w.table_sectors = f.inode_blocks_per_group * 2;
    w.first_write.assign(f.groups, -1);
    w.slow_us = 20000;
    fs_test::run([&] {
        // The thread of an earlier test's volumes ends by itself first.
        ASSERT_TRUE(thread_ends_within(10));
        image_disk disk(img);
        disk.md->on_submit = on_submit;
        watch = &w;
        ext4_mount m = mount_volume("ext4", {"no_prefetch_block_bitmaps"}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        ext4_li_request *elr = EXT4_SB(m.sb())->s_li_request;
        ASSERT_NE(elr, nullptr);
        EXPECT_EQ(EXT4_SB(m.sb())->s_li_wait_mult, 10u);
        for (int i = 0; i < 100 && w.first_write[3] < 0; i++)
            msleep(100);
        ASSERT_GE(w.first_write[3], 0) << "the fourth table is not reached within 10 s";
        ASSERT_NE(EXT4_SB(m.sb())->s_li_request, nullptr);
        // 20 ms times 10, in jiffies (the measurement includes the rest of the zeroing).
        EXPECT_GE(elr->lr_timeout, 200ul);
        EXPECT_LE(elr->lr_timeout, 202ul);
        // The second table starts after the 20 ms of the first and its pause; the later ones
        // one pause apart (a sleep ends on the timer wheel's granularity at its distance: up
        // to an eighth later).
        long d1 = w.first_write[1] - w.first_write[0], d2 = w.first_write[2] - w.first_write[1],
             d3 = w.first_write[3] - w.first_write[2];
        EXPECT_GE(d1, 220);
        EXPECT_LE(d1, 20 + 226);
        EXPECT_GE(d2, 200);
        EXPECT_LE(d2, 226);
        EXPECT_GE(d3, 200);
        EXPECT_LE(d3, 226);
        unmount_volume(m);
        watch = nullptr;
        disk.md->on_submit = nullptr;
        EXPECT_TRUE(thread_ends_within(10));
        ASSERT_TRUE(disk.save(path));
        unsigned zeroed = zeroed_groups(path);
        EXPECT_GE(zeroed, 4u);
        EXPECT_LT(zeroed, 16u) << "the unmount came before the last tables";
        EXPECT_TRUE(ei::e2fsck_clean(path));
    });
}
