// Disks on the memory disk's registered face: the major table, registration and removal with
// /sys/block, the attributes, /proc/partitions and /proc/diskstats, capacity and read-only
// changes with their uevents, sequence numbers, device-number checks.
#include <gtest/gtest.h>

#include <string>

#include <tests/shared/sysfs_vfs.h>
#include <vorel/kobject.h>
#include <vorel/mount.h>
#include <vorel/proc_fs.h>

#include "../../fs/proc/internal.h"
#include "block_env.h"

using namespace vorel;
using block_test::run;

namespace disk_test {

// Read before and after an action. The difference is the number of uevents the action sent.
u64 seqnum() { return u64(atomic64_read(&uevent_sequence)); }

using block_test::read_all;

std::string sysfs_text(const std::string &p) { return read_all(sysfs_open(p.c_str(), 0)); }

// Mounts proc at the first call and keeps the mount in a static, so later tests share it and the
// set-up is not repeated.
vfsmount *proc_mnt()
{
    static vfsmount *mnt;
    if (!mnt) {
        proc_devices_init();
        mnt = kern_mount(&proc_fs_type);
    }
    return mnt;
}

std::string proc_text(const char *name)
{
    // The name is looked up from the root of this private mount, so it is given without a leading
    // "/proc/".
    path root = {proc_mnt(), proc_mnt()->mnt_root};
    return read_all(file_open_root(&root, name, 0, 0));
}

// Opening works for directories as well as attributes, and any error counts as absent. The
// synchronous close leaves no open file behind that could hold the object while a disk is being
// removed.
bool sysfs_exists(const std::string &p)
{
    struct file *f = sysfs_open(p.c_str(), 0);
    if (IS_ERR(f))
        return false;
    fput_close_sync(f);
    return true;
}

// With major and minors left at 0 the disk gets a number under the extended major, 259.
memdisk::memdisk *make(const char *name, u64 sectors, int major = 0, int minors = 0)
{
    memdisk::disk_config c;
    c.name = name;
    c.nr_sectors = sectors;
    c.major = major;
    c.minors = minors;
    return memdisk::create_disk(c);
}

} // namespace disk_test

using namespace disk_test;

TEST(disks, the_major_table_hands_out_dynamic_majors_downward_and_refuses_bad_requests)
{
    run([] {
        // Unregistering with a wrong name warns. The capture keeps that from ending the run and
        // counts it in traps.
        warn_capture w;
        int a = __register_blkdev(0, "dyn-a", nullptr);
        int b = __register_blkdev(0, "dyn-b", nullptr);
        EXPECT_EQ(a, 254);
        EXPECT_EQ(b, 253);
        EXPECT_NE(proc_text("devices").find("\nBlock devices:\n"), std::string::npos);
        std::string devs = proc_text("devices");
        EXPECT_NE(devs.find("\n254 dyn-a\n"), std::string::npos) << devs;
        EXPECT_NE(devs.find("\n259 blkext\n"), std::string::npos) << devs;

        // Every chain from 254 down to 1 holds a major: no dynamic one is left.
        for (unsigned m = 1; m <= 252; m++)
            ASSERT_EQ(register_blkdev(m, "fill"), 0) << m;
        test_log::clear();
        // 253 and 254 are still held by dyn-b and dyn-a, so with 1 to 252 filled the downward
        // search finds nothing.
        EXPECT_EQ(__register_blkdev(0, "late", nullptr), -EBUSY);
        EXPECT_NE(test_log::text().find("__register_blkdev: failed to get major for late\n"), std::string::npos)
            << test_log::text();

        test_log::clear();
        EXPECT_EQ(register_blkdev(600, "huge"), -EINVAL);
        EXPECT_NE(test_log::text().find(KERN_ERR "__register_blkdev: major requested (600) is greater than the maximum "
                                                 "(511) for huge\n"),
                  std::string::npos)
            << test_log::text();
        test_log::clear();
        // 259 is within the range but already belongs to blkext, so the answer is -EBUSY and not
        // -EINVAL.
        EXPECT_EQ(register_blkdev(259, "again"), -EBUSY);
        EXPECT_NE(test_log::text().find("register_blkdev: cannot get major 259 for again\n"), std::string::npos)
            << test_log::text();
        // A major above 255 shares the chain of its remainder: 4 and 259 both stand.
        EXPECT_EQ(register_blkdev(509, "high"), 0);
        devs = proc_text("devices");
        EXPECT_NE(devs.find("\n  4 fill\n"), std::string::npos) << devs;
        EXPECT_NE(devs.find("\n509 high\n"), std::string::npos) << devs;

        // A wrong name removes nothing.
        unregister_blkdev(509, "other");
        // The trap shows that the wrong name was noticed, and the line below that the entry
        // stayed.
        EXPECT_EQ(w.traps, 1);
        EXPECT_NE(proc_text("devices").find("\n509 high\n"), std::string::npos);
        unregister_blkdev(509, "high");
        // The table outlives this body's variables, so each major registered here is given back.
        for (unsigned m = 1; m <= 252; m++)
            unregister_blkdev(m, "fill");
        unregister_blkdev(253, "dyn-b");
        unregister_blkdev(254, "dyn-a");
        // Once released, 254 is again the first one handed out.
        EXPECT_EQ(__register_blkdev(0, "again", nullptr), 254);
        unregister_blkdev(254, "again");
    });
}

TEST(disks, a_registered_disk_shows_in_sys_block_and_proc_and_goes_with_del_gendisk)
{
    run([] {
        int major = register_blkdev(0, "md");
        ASSERT_GT(major, 0);
        // The first disk brings its own major and 16 minors, the second leaves its number to the
        // extended major. The checks below run over both.
        memdisk::memdisk *fixed = make("mdf", 9000, major, 16);
        memdisk::memdisk *ext = make("mdx", 9000);
        ASSERT_TRUE(fixed && ext);
        EXPECT_EQ(disk_devt(fixed->gd), MKDEV(unsigned(major), 0));
        EXPECT_EQ(ext->gd->major, 259);
        EXPECT_EQ(disk_devt(ext->gd), MKDEV(259, 0));

        std::string parts = proc_text("partitions");
        // rfind with position 0 matches only at the start, so the header must be the first thing
        // in the text.
        EXPECT_EQ(parts.rfind("major minor  #blocks  name\n\n", 0), 0u) << parts;
        char line[80];
        // The major is assigned at run time, so the expected line is formatted here. 9000 sectors
        // of 512 bytes are 4500 blocks of 1024.
        vorel::snprintf(line, sizeof(line), "%4d  %7d %10llu %s\n", major, 0, 4500ull, "mdf");
        EXPECT_NE(parts.find(line), std::string::npos) << parts;
        EXPECT_NE(parts.find(" 259        0       4500 mdx\n"), std::string::npos) << parts;

        for (const char *n : {"mdf", "mdx"}) {
            std::string d = std::string("block/") + n + "/";
            EXPECT_EQ(sysfs_text(d + "size"), "9000\n");
            EXPECT_EQ(sysfs_text(d + "ro"), "0\n");
            EXPECT_EQ(sysfs_text(d + "removable"), "0\n");
            EXPECT_EQ(sysfs_text(d + "ext_range"), "256\n");
            EXPECT_EQ(sysfs_text(d + "hidden"), "0\n");
            EXPECT_TRUE(sysfs_exists(d + "queue")) << d;
            EXPECT_TRUE(sysfs_exists(std::string("class/block/") + n + "/holders")) << d;
            EXPECT_TRUE(sysfs_exists(d + "slaves")) << d;
            EXPECT_TRUE(sysfs_exists(d + "bdi")) << d;
            EXPECT_TRUE(sysfs_exists(d + "stat")) << d;
            EXPECT_FALSE(sysfs_exists(d + "badblocks")) << "no table, no file";
        }
        // range gives the minors the disk was created with, while ext_range above is 256 for both.
        EXPECT_EQ(sysfs_text("block/mdf/range"), "16\n");
        EXPECT_EQ(sysfs_text("block/mdx/range"), "0\n");
        EXPECT_EQ(sysfs_text("block/mdf/diskseq"), std::to_string(fixed->gd->diskseq) + "\n");
        EXPECT_EQ(sysfs_text("block/mdx/diskseq"), std::to_string(fixed->gd->diskseq + 1) + "\n")
            << "the second disk allocated takes the next number";
        EXPECT_EQ(sysfs_text("block/mdx/capability"), "0\n");

        // A read is counted in the disk's statistics (after the registration's partition scan).
        auto mdx_numbers = [] {
            std::string stats = proc_text("diskstats");
            size_t at = stats.find(" 259       0 mdx ");
            std::vector<unsigned long> nums;
            if (at == std::string::npos)
                return nums;
            // 17 is the length of the prefix searched for, so rest starts at the first counter and
            // ends before the newline.
            std::string rest = stats.substr(at + 17, stats.find('\n', at) - at - 17);
            for (size_t i = 0; i < rest.size();) {
                size_t e = rest.find(' ', i);
                nums.push_back(std::stoul(rest.substr(i, e - i)));
                // At the last number there is no further blank, and i is set to the end to stop
                // the loop.
                i = e == std::string::npos ? rest.size() : e + 1;
            }
            return nums;
        };
        std::vector<unsigned long> before = mdx_numbers();
        ASSERT_EQ(before.size(), 17u);
        struct file *f = bdev_file_open_by_dev(disk_devt(ext->gd), BLK_OPEN_READ, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(f));
        page *pg = alloc_page(GFP_KERNEL);
        bio *b = bio_alloc(file_bdev(f), 1, REQ_OP_READ, GFP_KERNEL);
        // Sector 8 is byte 4096. The 4096-byte read covers 8 sectors, which is the rise expected
        // in nums[2] below.
        b->iter.sector = 8;
        bio_add_page(b, pg, 4096, 0);
        EXPECT_EQ(submit_bio_wait(b), 0);
        bio_put(b);
        __free_page(pg);
        bdev_fput(f);
        std::vector<unsigned long> nums = mdx_numbers();
        ASSERT_EQ(nums.size(), 17u);
        EXPECT_EQ(nums[0], before[0] + 1) << "reads completed";
        EXPECT_EQ(nums[2], before[2] + 8) << "sectors read";
        EXPECT_EQ(nums[4], 0u) << "writes completed";
        std::string stat = sysfs_text("block/mdx/stat");
        std::string reads = std::to_string(nums[0]);
        // The first field is padded to 8 characters, then come a blank, the second field padded to
        // 8 and another blank: 18 in total. A count of 3 gives seven blanks and "3".
        EXPECT_EQ(stat.substr(0, 18), std::string(8 - reads.size(), ' ') + reads + "        0 ") << stat;
        EXPECT_EQ(sysfs_text("block/mdx/inflight"), "       0        0\n");

        memdisk::destroy_disk(fixed);
        memdisk::destroy_disk(ext);
        EXPECT_FALSE(sysfs_exists("block/mdf"));
        EXPECT_FALSE(sysfs_exists("block/mdx"));
        EXPECT_TRUE(sysfs_exists("block"));
        // With no disk left even the header line is gone.
        EXPECT_EQ(proc_text("partitions"), "");
        EXPECT_EQ(proc_text("diskstats"), "");
        unregister_blkdev(unsigned(major), "md");
        // The extended minor came back with the disk's inode.
        rcu_barrier();
        memdisk::memdisk *again = make("mdy", 8);
        // Getting minor 0 again shows that the removed disk's number was returned.
        EXPECT_EQ(disk_devt(again->gd), MKDEV(259, 0));
        memdisk::destroy_disk(again);
    });
}

TEST(disks, minor_ranges_are_checked_and_a_refused_disk_leaves_nothing_behind)
{
    run([] {
        int major = register_blkdev(0, "mr");
        struct rangecase {
            // Minors must fit 20 bits, at most 0xfffff. 0xfff00 with 256 minors ends exactly there
            // and passes, while 0xfffff with 2 would end at 0x100000 and is refused. 300 minors
            // are cut to 256 and accepted.
            int first_minor, minors, result, minors_after;
        } cases[] = {
            {0, 300, 0, 256},
            {0x100000, 1, -EINVAL, 1},
            {0xfffff, 2, -EINVAL, 2},
            {-1, 1, -EINVAL, 1},
            {0xfff00, 256, 0, 256},
        };
        for (const rangecase &c : cases) {
            memdisk::disk_config cfg;
            cfg.name = "mr0";
            cfg.major = major;
            cfg.first_minor = c.first_minor;
            cfg.minors = c.minors;
            // Creating and adding are split so that the result of the add can be checked and the
            // refused disk still looked at.
            cfg.add = false;
            memdisk::memdisk *md = memdisk::create_disk(cfg);
            test_log::clear();
            EXPECT_EQ(memdisk::add(md), c.result) << c.first_minor << "/" << c.minors;
            // A refusal leaves the count as it was. Only the oversized request is changed.
            EXPECT_EQ(md->gd->minors, c.minors_after);
            if (c.minors == 300)
                EXPECT_NE(test_log::text().find(KERN_ERR "block: can't allocate more than 256 partitions\n"),
                          std::string::npos)
                    << test_log::text();
            EXPECT_EQ(sysfs_exists("block/mr0"), c.result == 0);
            // Also releases a disk whose add failed, which was never visible in sysfs.
            memdisk::destroy_disk(md);
            EXPECT_FALSE(sysfs_exists("block/mr0"));
        }
        // Without a major the minors must be 0: a warning and -EINVAL, no number taken.
        {
            warn_capture w;
            memdisk::disk_config cfg;
            cfg.name = "mr1";
            cfg.minors = 4;
            cfg.add = false;
            memdisk::memdisk *md = memdisk::create_disk(cfg);
            EXPECT_EQ(memdisk::add(md), -EINVAL);
            EXPECT_EQ(w.traps, 1);
            memdisk::destroy_disk(md);
            // Had the refused disk kept an extended number, this one would not get minor 0.
            memdisk::memdisk *ok = make("mr2", 8);
            EXPECT_EQ(disk_devt(ok->gd), MKDEV(259, 0));
            memdisk::destroy_disk(ok);
        }
        unregister_blkdev(unsigned(major), "mr");
    });
}

TEST(disks, capacity_changes_are_cut_logged_and_announced_only_between_sizes)
{
    run([] {
        memdisk::memdisk *md = make("cap0", 0);
        {
            warn_capture w;
            set_capacity(md->gd, 1ull << 60);
            // The cut leaves 2^54 - 1 sectors, the most whose size in bytes, times 512, still
            // stays below 2^63.
            EXPECT_EQ(get_capacity(md->gd), (1ull << 54) - 1);
            EXPECT_NE(test_log::text().find("cap0: truncate capacity from 1152921504606846976 to 18014398509481983\n"),
                      std::string::npos)
                << test_log::text();
            test_log::clear();
            set_capacity(md->gd, 1ull << 60);
            EXPECT_EQ(test_log::text().find("truncate capacity"), std::string::npos) << "warned once";
            // Back to 0 so that the next change starts from an empty disk. The uevent count is
            // read after this.
            set_capacity(md->gd, 0);
        }
        test_log::clear();
        u64 s0 = seqnum();
        // The change from 0 to 100 is logged but not announced, and the result says whether it was
        // announced.
        EXPECT_FALSE(set_capacity_and_notify(md->gd, 100));
        EXPECT_EQ(seqnum(), s0) << "a medium appearing is not a resize";
        EXPECT_NE(test_log::text().find("cap0: detected capacity change from 0 to 100\n"), std::string::npos)
            << test_log::text();
        EXPECT_TRUE(set_capacity_and_notify(md->gd, 200));
        EXPECT_EQ(seqnum(), s0 + 1);
        EXPECT_FALSE(set_capacity_and_notify(md->gd, 200)) << "no change";
        EXPECT_EQ(seqnum(), s0 + 1);
        EXPECT_EQ(sysfs_text("block/cap0/size"), "200\n");

        s0 = seqnum();
        set_disk_ro(md->gd, true);
        // Sets the state the disk already has, which must send nothing.
        set_disk_ro(md->gd, true);
        EXPECT_EQ(seqnum(), s0 + 1) << "one uevent for one change";
        EXPECT_EQ(sysfs_text("block/cap0/ro"), "1\n");
        EXPECT_TRUE(bdev_read_only(md->gd->part0));
        set_disk_ro(md->gd, false);
        EXPECT_EQ(seqnum(), s0 + 2);
        EXPECT_EQ(sysfs_text("block/cap0/ro"), "0\n");
        memdisk::destroy_disk(md);
    });
}

TEST(disks, an_empty_disk_is_left_out_of_partitions_but_keeps_its_diskstats_line)
{
    run([] {
        memdisk::memdisk *md = make("zero0", 0);
        memdisk::memdisk *full = make("full0", 64);
        std::string parts = proc_text("partitions");
        EXPECT_EQ(parts.find("zero0"), std::string::npos) << parts;
        EXPECT_NE(parts.find("full0"), std::string::npos) << parts;
        std::string stats = proc_text("diskstats");
        // All 17 counters are 0, so registering an empty disk did not count a read for a partition
        // scan either.
        EXPECT_NE(stats.find(" zero0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"), std::string::npos) << stats;
        // A partition of zero size is left out of both.
        mutex_lock(&full->gd->open_mutex);
        // Partition 1 starts at sector 8 with length 0 and partition 2 at the same sector with
        // length 16. The empty one takes no space, so they do not overlap.
        block_device *p1 = add_partition(full->gd, 1, 8, 0, 0, nullptr);
        block_device *p2 = add_partition(full->gd, 2, 8, 16, 0, nullptr);
        mutex_unlock(&full->gd->open_mutex);
        // Checked after the unlock, because a failing ASSERT returns from the body and would leave
        // open_mutex held.
        ASSERT_FALSE(IS_ERR(p1));
        ASSERT_FALSE(IS_ERR(p2));
        parts = proc_text("partitions");
        stats = proc_text("diskstats");
        EXPECT_NE(parts.find("full0p2\n"), std::string::npos) << parts;
        EXPECT_EQ(parts.find("full0p1"), std::string::npos) << parts;
        EXPECT_NE(stats.find(" full0p2 "), std::string::npos) << stats;
        EXPECT_EQ(stats.find(" full0p1 "), std::string::npos) << stats;
        // A partition with sectors gives its device number. Empty and absent ones both give 0, so
        // a caller cannot tell them apart here.
        EXPECT_EQ(part_devt(full->gd, 2), p2->bd_dev);
        EXPECT_EQ(part_devt(full->gd, 1), 0u) << "empty";
        EXPECT_EQ(part_devt(full->gd, 3), 0u) << "absent";
        memdisk::destroy_disk(md);
        memdisk::destroy_disk(full);
    });
}

TEST(disks, the_whole_disk_shows_its_alignment_offset_as_discard_alignment)
{
    run([] {
        memdisk::memdisk *md = make("al0", 4096);
        queue_limits lim = queue_limits_start_update(md->q);
        // Set to a non-zero value so that showing it directly would give 4096. Both attributes
        // must read 0, the whole disk's alignment offset.
        lim.discard_alignment = 4096;
        lim.discard_granularity = 8192;
        lim.max_hw_discard_sectors = 64;
        ASSERT_EQ(queue_limits_commit_update(md->q, &lim), 0);
        EXPECT_EQ(sysfs_text("block/al0/alignment_offset"), "0\n");
        EXPECT_EQ(sysfs_text("block/al0/discard_alignment"), "0\n");
        memdisk::destroy_disk(md);
    });
}

TEST(disks, sequence_numbers_rise_with_each_disk_and_each_media_change)
{
    run([] {
        memdisk::disk_config cfg;
        cfg.name = "sq0";
        cfg.events = DISK_EVENT_MEDIA_CHANGE;
        memdisk::memdisk *a = memdisk::create_disk(cfg);
        // The same configuration is used again with just the name changed, so both disks declare
        // the media change event.
        cfg.name = "sq1";
        memdisk::memdisk *b = memdisk::create_disk(cfg);
        // The number is taken when a disk is created, so two disks made one after the other differ
        // by 1.
        EXPECT_EQ(b->gd->diskseq, a->gd->diskseq + 1);
        u64 before = b->gd->diskseq;
        b->events_script = {DISK_EVENT_MEDIA_CHANGE};
        EXPECT_TRUE(disk_check_media_change(b->gd));
        // The check before used up the script's entry, so a second change needs a new one. Each
        // raises the number by 1.
        b->events_script = {DISK_EVENT_MEDIA_CHANGE};
        EXPECT_TRUE(disk_check_media_change(b->gd));
        EXPECT_EQ(b->gd->diskseq, before + 2);
        EXPECT_GT(b->gd->diskseq, a->gd->diskseq);
        // The script is used up, so this check reports no change and the number stays at before +
        // 2.
        EXPECT_FALSE(disk_check_media_change(b->gd)) << "nothing new";
        EXPECT_EQ(b->gd->diskseq, before + 2);
        memdisk::destroy_disk(a);
        memdisk::destroy_disk(b);
    });
}
