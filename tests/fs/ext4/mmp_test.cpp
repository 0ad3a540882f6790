// Multi-mount protection on volumes made by mke2fs -O mmp, on a memory disk: the waits of the
// mount (in virtual time) for a clean block, one left in use and one with a long check
// interval; the claim and the thread's writes as the disk saw them; the refusals (a checker
// running, another node writing during the watch, a bad magic, checksum or block number); the
// clean sequence written at unmount, as debugfs reads it.
#include <gtest/gtest.h>

#include <vorel/bio.h>
#include <vorel/delay.h>
#include <vorel/jiffies.h>
#include <vorel/mmzone.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
namespace ei = ext4_images;

namespace {

struct ext4_mmp : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

const char *mmp_options = "-t ext4 -b 4096 -O mmp,metadata_csum,^has_journal -E mmp_update_interval=5";

struct mmp_volume {
    std::string path;
    std::vector<uint8_t> img;
    uint64_t block = 0; // the MMP block
    uint64_t offset() const { return block * 4096; }
};

mmp_volume make_mmp_volume()
{
    mmp_volume v;
    std::string dir = ei::temp_dir();
    v.path = ei::make_volume(dir + "/vol.img", 16384, mmp_options);
    EXPECT_NE(v.path, "");
    v.img = ei::read_file(v.path);
    v.block = ei::field_u64(ei::command_output("dumpe2fs -h " + v.path), "MMP block number");
    EXPECT_NE(v.block, 0u);
    return v;
}

// Stores the MMP block's checksum (CRC32C seeded with the CRC32C of the UUID) after an edit.
void reseal_mmp(std::vector<uint8_t> &img, uint64_t off)
{
    uint32_t seed = ei::crc32c(~0u, img.data() + ei::SB + 0x68, 16);
    ei::put_le32(img, off + 0x3FC, ei::crc32c(seed, img.data() + off, 0x3FC));
}

// The sequence, check interval and update interval of the volume, as debugfs reads them.
std::string dump_mmp(const std::string &path) { return ei::command_output("debugfs -R dump_mmp " + path); }

// The writes of the MMP block: the jiffies and the sequence each one carried; and, for the
// watch test, a sequence stored on the disk by "another node" before the n-th read.  For the
// thread's check: its first write takes stall_ms, and the n-th read is the changed one.
struct mmp_watch {
    uint64_t sector = 0;
    std::vector<std::pair<long, uint32_t>> writes;
    unsigned reads = 0;
    unsigned change_at_read = 0; // 0: never
    unsigned stall_ms = 0;
    bool stalled = false;
    memdisk::memdisk *md = nullptr;
    std::vector<uint8_t> *img = nullptr;
    uint64_t off = 0;
};
mmp_watch *watch;

void on_submit(memdisk::memdisk *, bio *b)
{
    if (!watch || b->iter.sector != watch->sector)
        return;
    if (bio_op(b) == REQ_OP_WRITE) {
        const biovec &v = b->io_vec[b->iter.idx];
        const uint8_t *p = static_cast<const uint8_t *>(page_address(v.bv_page)) + v.bv_offset + b->iter.bvec_done;
        watch->writes.push_back({long(jiffies), uint32_t(p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24)});
        if (watch->stall_ms && !watch->stalled && !std::strncmp(current->comm, "kmmpd-", 6)) {
            watch->stalled = true;
            for (unsigned i = 0; i < watch->stall_ms; i++)
                udelay(1000);
        }
    } else if (bio_op(b) == REQ_OP_READ && ++watch->reads == watch->change_at_read) {
        std::vector<uint8_t> &img = *watch->img;
        ei::put_le32(img, watch->off + 4, 0x12345);
        reseal_mmp(img, watch->off);
        memdisk::write_bytes(watch->md, watch->off, img.data() + watch->off, 4096);
    }
}

// The watch on a disk's bios from now on, and off again.
void watch_disk(image_disk &disk, mmp_watch &w)
{
    w.md = disk.md;
    disk.md->on_submit = on_submit;
    watch = &w;
}
void unwatch_disk(image_disk &disk)
{
    watch = nullptr;
    disk.md->on_submit = nullptr;
}

// A sleep of j jiffies ends on the timer wheel's granularity at its distance: up to an eighth
// later, and a tick.
long within_slack(unsigned long j) { return long(j + j / 8 + 1); }

} // namespace

TEST_F(ext4_mmp, a_clean_block_is_claimed_after_one_write_and_no_wait_and_the_thread_counts_from_one)
{
    mmp_volume v = make_mmp_volume();
    EXPECT_NE(dump_mmp(v.path).find("sequence: ff4d4d50"), std::string::npos);
    mmp_watch w;
    w.sector = v.block * 8;
    fs_test::run([&] {
        image_disk disk(v.img);
        watch_disk(disk, w);
        unsigned long start = jiffies;
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        EXPECT_LT(long(jiffies - start), HZ / 10) << "a clean block needs no wait";
        ASSERT_NE(EXT4_SB(m.sb())->s_mmp_tsk, nullptr);
        EXPECT_STREQ(EXT4_SB(m.sb())->s_mmp_tsk->comm, "kmmpd-e4");
        ASSERT_GE(w.writes.size(), 1u);
        uint32_t claim = w.writes[0].second;
        EXPECT_LT(claim, 0xE24D4D50u);
        msleep(21000);
        unmount_volume(m);
        unwatch_disk(disk);
        // The claim, the thread's writes 1, 2, ... one update interval apart, the clean value.
        ASSERT_GE(w.writes.size(), 6u);
        for (size_t i = 1; i + 1 < w.writes.size(); i++) {
            EXPECT_EQ(w.writes[i].second, uint32_t(i)) << i;
            if (i > 1) {
                long gap = w.writes[i].first - w.writes[i - 1].first;
                EXPECT_GE(gap, long(5 * HZ));
                EXPECT_LE(gap, within_slack(5 * HZ));
            }
        }
        for (size_t i = 0; i + 1 < w.writes.size(); i++) {
            EXPECT_NE(w.writes[i].second, 0xE24D4D50u);
            EXPECT_NE(w.writes[i].second, 0xFF4D4D50u);
        }
        EXPECT_EQ(w.writes.back().second, 0xFF4D4D50u);
        ASSERT_TRUE(disk.save(v.path));
        std::string d = dump_mmp(v.path);
        EXPECT_NE(d.find("sequence: ff4d4d50"), std::string::npos) << d;
        EXPECT_NE(d.find("device_name: e4"), std::string::npos) << d;
        EXPECT_TRUE(ei::e2fsck_clean(v.path));
    });
}

TEST_F(ext4_mmp, a_block_left_in_use_makes_the_mount_wait_twice_the_interval_plus_one_each_time)
{
    struct row {
        uint16_t update_interval; // on disk
        uint16_t check_interval;  // in the block
        long wait_s;              // each of the two waits
        const char *warning;
    } rows[] = {
        {5, 5, 11, nullptr},
        {0, 5, 11, nullptr},
        {5, 100, 160, "MMP interval 320 higher than expected, please wait."},
    };
    for (const row &r : rows) {
        mmp_volume v = make_mmp_volume();
        ei::put_le16(v.img, ei::SB + 0x166, r.update_interval);
        ei::reseal_superblock(v.img);
        ei::put_le32(v.img, v.offset() + 4, 0x42);
        ei::put_le16(v.img, v.offset() + 0x70, r.check_interval);
        reseal_mmp(v.img, v.offset());
        mmp_watch w;
        w.sector = v.block * 8;
        fs_test::run([&] {
            image_disk disk(v.img);
            watch_disk(disk, w);
            unsigned long start = jiffies;
            ext4_mount m = mount_volume("ext4", {}, 0);
            ASSERT_EQ(m.err(), 0) << m.log;
            long took = long(jiffies - start);
            EXPECT_GE(took, 2 * r.wait_s * long(HZ)) << r.update_interval << " " << r.check_interval;
            EXPECT_LE(took, 2 * within_slack(r.wait_s * HZ));
            // The claim was written after the first wait.
            ASSERT_GE(w.writes.size(), 1u);
            EXPECT_GE(w.writes[0].first - long(start), r.wait_s * long(HZ));
            EXPECT_LE(w.writes[0].first - long(start), within_slack(r.wait_s * HZ));
            if (r.warning)
                EXPECT_NE(m.log.find(r.warning), std::string::npos) << m.log;
            else
                EXPECT_EQ(m.log.find("higher than expected"), std::string::npos) << m.log;
            // With an interval of 0 the thread still pauses 5 s between its writes.
            size_t before = w.writes.size();
            msleep(12000);
            EXPECT_LE(w.writes.size() - before, 3u);
            unmount_volume(m);
            unwatch_disk(disk);
            EXPECT_EQ(w.writes.back().second, 0xFF4D4D50u);
        });
    }
}

TEST_F(ext4_mmp, refused_mounts_leave_the_block_and_report_why)
{
    struct row {
        const char *name;
        uint64_t field;  // offset in the block, or ~0 for the superblock's block number
        uint32_t value;
        bool reseal;
        int err;
        const char *message;
    } rows[] = {
        {"fsck running", 4, 0xE24D4D50, true, -EBUSY, "fsck is running on the filesystem"},
        {"bad magic", 0, 0x004D4D51, true, -EUCLEAN, "Error -117 while reading MMP block"},
        {"bad checksum", 0x3FC, 0xDEADBEEF, false, -EBADMSG, "Error -74 while reading MMP block"},
        {"block past the end", ~0ull, 5000, false, -EINVAL, "Invalid MMP block in superblock"},
    };
    for (const row &r : rows) {
        mmp_volume v = make_mmp_volume();
        if (r.field == ~0ull) {
            ei::put_le32(v.img, ei::SB + 0x168, r.value);
            ei::put_le32(v.img, ei::SB + 0x16C, 0);
            ei::reseal_superblock(v.img);
        } else {
            ei::put_le32(v.img, v.offset() + r.field, r.value);
            if (r.reseal)
                reseal_mmp(v.img, v.offset());
        }
        fs_test::run([&] {
            image_disk disk(v.img);
            ext4_mount m = mount_volume("ext4", {}, 0);
            EXPECT_EQ(m.err(), r.err) << r.name << "\n" << m.log;
            EXPECT_NE(m.log.find(r.message), std::string::npos) << r.name << "\n" << m.log;
            if (r.err == -EBUSY)
                EXPECT_NE(m.log.find("MMP failure info: last update time: "), std::string::npos) << m.log;
            EXPECT_EQ(disk.bytes(), v.img) << r.name << ": the refused mount wrote";
            // A read-only mount does not look at the block.
            ext4_mount ro = mount_volume("ext4");
            EXPECT_EQ(ro.err(), 0) << r.name << "\n" << ro.log;
            EXPECT_EQ(EXT4_SB(ro.sb())->s_mmp_tsk, nullptr);
            unmount_volume(ro);
        });
    }
}

TEST_F(ext4_mmp, another_node_writing_during_the_watch_refuses_the_mount)
{
    // The block is read again after each wait: with a block in use the first re-read follows
    // the watch, with a clean one it follows the claim.
    for (bool in_use : {true, false}) {
        mmp_volume v = make_mmp_volume();
        if (in_use) {
            ei::put_le32(v.img, v.offset() + 4, 0x42);
            reseal_mmp(v.img, v.offset());
        }
        mmp_watch w;
        w.sector = v.block * 8;
        w.img = &v.img;
        w.off = v.offset();
        w.change_at_read = 2;
        fs_test::run([&] {
            image_disk disk(v.img);
            watch_disk(disk, w);
            ext4_mount m = mount_volume("ext4", {}, 0);
            EXPECT_EQ(m.err(), -EBUSY) << m.log;
            EXPECT_NE(m.log.find("Device is already active on another node."), std::string::npos) << m.log;
            unwatch_disk(disk);
        });
    }
}

TEST_F(ext4_mmp, a_remount_read_only_stops_the_thread_with_the_clean_write_and_read_write_claims_again)
{
    mmp_volume v = make_mmp_volume();
    fs_test::run([&] {
        image_disk disk(v.img);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        ASSERT_NE(EXT4_SB(m.sb())->s_mmp_tsk, nullptr);
        ASSERT_EQ(remount(m, SBF_RDONLY), 0);
        EXPECT_EQ(EXT4_SB(m.sb())->s_mmp_tsk, nullptr);
        std::vector<uint8_t> b = disk.bytes();
        EXPECT_EQ(ei::le32_at(b, v.offset() + 4), 0xFF4D4D50u);
        ASSERT_EQ(remount(m, 0), 0);
        EXPECT_NE(EXT4_SB(m.sb())->s_mmp_tsk, nullptr);
        b = disk.bytes();
        EXPECT_NE(ei::le32_at(b, v.offset() + 4), 0xFF4D4D50u);
        unmount_volume(m);
        ASSERT_TRUE(disk.save(v.path));
        EXPECT_NE(dump_mmp(v.path).find("sequence: ff4d4d50"), std::string::npos);
    });
}

TEST_F(ext4_mmp, the_thread_finding_another_nodes_write_reports_the_multiple_mount_and_stops_writing)
{
    mmp_volume v = make_mmp_volume();
    mmp_watch w;
    w.sector = v.block * 8;
    w.img = &v.img;
    w.off = v.offset();
    // The thread's first write stalls past its check interval of 10 s, so it reads the block
    // back (the mount read it twice before); another node's sequence is there.
    w.stall_ms = 11000;
    w.change_at_read = 3;
    fs_test::run([&] {
        image_disk disk(v.img);
        watch_disk(disk, w);
        ext4_mount m = mount_volume("ext4", {"errors=remount-ro"}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        test_log::clear();
        msleep(30000);
        std::string log = test_log::plain();
        EXPECT_TRUE(w.stalled);
        EXPECT_NE(log.find("Error while updating MMP info. The filesystem seems to have been multiply mounted."),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("MMP failure info: last update time: "), std::string::npos) << log;
        EXPECT_NE(log.find("EXT4-fs error (device e4): kmmpd:"), std::string::npos) << log;
        EXPECT_NE(log.find("comm kmmpd-e4: abort"), std::string::npos) << log;
        // errors=remount-ro: the volume takes no more changes.
        EXPECT_NE(log.find("Remounting filesystem read-only"), std::string::npos) << log;
        EXPECT_NE(ext4_emergency_state(m.sb()), 0) << log;
        // After the collision the thread writes no more, not even the clean sequence.
        size_t writes = w.writes.size();
        unmount_volume(m);
        unwatch_disk(disk);
        EXPECT_EQ(w.writes.size(), writes);
        std::vector<uint8_t> b = disk.bytes();
        EXPECT_EQ(ei::le32_at(b, v.offset() + 4), 0x12345u);
    });
}
