// Block devices on registered memory disks: exclusive claims of disks and partitions, opens of
// numbers and paths with their errors, the write rules of restricted devices, freeze and thaw,
// block sizes, a removal racing an open, and the driver's open failing with no medium.
#include <gtest/gtest.h>

#include <string>

#include <vorel/file.h>
#include <vorel/init.h>
#include <vorel/init_syscalls.h>
#include <vorel/task_work.h>
#include <vorel/kobject.h>
#include <vorel/mount.h>
#include <vorel/stat.h>

#include "../base/fs_context_env.h"
#include "block_env.h"

using namespace vorel;
using block_test::run;


namespace bdev_test {

// The caller owns the disk and ends it with destroy_disk. sectors counts 512-byte units even with
// a larger lbs: 16 sectors with 4096-byte blocks are 8192 bytes.
memdisk::memdisk *make(const char *name, u64 sectors, unsigned lbs = 512)
{
    memdisk::disk_config c;
    c.name = name;
    c.nr_sectors = sectors;
    c.logical_block_size = lbs;
    return memdisk::create_disk(c);
}

// Adds a partition directly, without a table on the disk. The change to the partition table is
// made under open_mutex, as opens use the same lock. The result may be an error pointer, which
// callers test with IS_ERR.
block_device *part(memdisk::memdisk *md, unsigned partno, u64 start, u64 len)
{
    mutex_lock(&md->gd->open_mutex);
    block_device *p = add_partition(md->gd, partno, start, len, 0, nullptr);
    mutex_unlock(&md->gd->open_mutex);
    return p;
}

// A null holder makes a plain open, and a non-null one makes an exclusive claim in that holder's
// name.
struct file *open_dev(u32 dev, blk_mode_t mode, void *holder, const blk_holder_ops *hops = nullptr)
{
    return bdev_file_open_by_dev(dev, mode, holder, hops);
}

// Folds the result of an open into 0 or a negative errno, so a success and a failure can be
// compared in the same way.
int err(struct file *f) { return IS_ERR(f) ? int(PTR_ERR(f)) : 0; }

// Closes at once: the release of a kernel thread's file is otherwise deferred.
void close(struct file *f)
{
    // The final release may be queued as task work or on the delayed list, depending on the kind
    // of task, so both are run. Without that, the counts read right after a close could still
    // include the file.
    bdev_fput(f);
    task_work_run();
    flush_delayed_fput();
}

// Two tables with equal contents but different addresses. The claim rules compare the address, so
// the same holder with ops_b counts as a mismatch.
constexpr blk_holder_ops ops_a = {};
constexpr blk_holder_ops ops_b = {};
// Only the addresses serve, as two distinct holder identities.
int holder1, holder2;

} // namespace bdev_test

using namespace bdev_test;

TEST(bdevs, claims_follow_the_holder_rules_of_disks_and_partitions)
{
    run([] {
        memdisk::memdisk *md = make("cl0", 4096);
        // The partitions cover sectors 8-1031 and 2048-3071, so they do not overlap and can be
        // claimed independently.
        block_device *p1 = part(md, 1, 8, 1024), *p2 = part(md, 2, 2048, 1024);
        ASSERT_FALSE(IS_ERR(p1));
        ASSERT_FALSE(IS_ERR(p2));
        u32 whole = disk_devt(md->gd);
        {
            // The same holder again: with its operations it may, with others it may not.
            struct file *a = open_dev(whole, BLK_OPEN_READ, &holder1, &ops_a);
            ASSERT_EQ(err(a), 0);
            struct file *again = open_dev(whole, BLK_OPEN_READ, &holder1, &ops_a);
            EXPECT_EQ(err(again), 0);
            // Each claim of the whole disk counts twice there: as its own and as a device's.
            EXPECT_EQ(md->whole->bd_holders, 4);
            warn_capture w;
            struct file *other_ops = open_dev(whole, BLK_OPEN_READ, &holder1, &ops_b);
            EXPECT_EQ(err(other_ops), -EBUSY);
            // A holder that comes back with other operations is a caller's mistake and warns. A
            // different holder, tried next, is ordinary contention.
            EXPECT_EQ(w.traps, 1);
            struct file *other = open_dev(whole, BLK_OPEN_READ, &holder2, &ops_a);
            EXPECT_EQ(err(other), -EBUSY);
            // A partition of a disk held as a whole is refused too.
            EXPECT_EQ(err(open_dev(p1->bd_dev, BLK_OPEN_READ, &holder2)), -EBUSY);
            close(again);
            close(a);
            // Two closes take the count from 4 to 0, which also shows that the refused opens in
            // between added nothing.
            EXPECT_EQ(md->whole->bd_holders, 0);
            EXPECT_EQ(md->whole->bd_holder, nullptr);
        }
        {
            struct file *c1 = open_dev(p1->bd_dev, BLK_OPEN_READ, &holder1);
            ASSERT_EQ(err(c1), 0);
            // The partition records the real holder. The whole disk records a shared marker
            // instead, which is why holder2 is refused on the whole disk below but may still claim
            // the second partition.
            EXPECT_EQ(p1->bd_holder, &holder1);
            EXPECT_NE(md->whole->bd_holder, nullptr) << "the whole disk carries the partition marker";
            EXPECT_EQ(err(open_dev(whole, BLK_OPEN_READ, &holder2)), -EBUSY);
            struct file *c2 = open_dev(p2->bd_dev, BLK_OPEN_READ, &holder2);
            EXPECT_EQ(err(c2), 0);
            // One per claimed partition. A partition's claim counts once on the whole disk, where
            // a claim of the disk itself counted twice.
            EXPECT_EQ(md->whole->bd_holders, 2);
            // A non-exclusive open of the whole disk is not a claim.
            struct file *plain = open_dev(whole, BLK_OPEN_READ, nullptr);
            EXPECT_EQ(err(plain), 0);
            close(plain);
            close(c2);
            close(c1);
            EXPECT_EQ(md->whole->bd_holders, 0);
            EXPECT_EQ(md->whole->bd_holder, nullptr);
            EXPECT_EQ(p1->bd_holder, nullptr);
        }
        EXPECT_EQ(atomic_read(&md->whole->bd_openers), 0);
        EXPECT_EQ(md->gd->open_partitions, 0u);
        EXPECT_EQ(md->opens, md->releases) << "every open of the driver is released";
        memdisk::destroy_disk(md);
    });
}

TEST(bdevs, opens_that_fail_leave_counts_and_claims_as_they_were)
{
    run([] {
        memdisk::memdisk *md = make("op0", 4096);
        // A partition of zero sectors exists and has a number, so the lookup finds it and the
        // failure comes later, inside the open.
        block_device *empty = part(md, 1, 8, 0);
        ASSERT_FALSE(IS_ERR(empty));
        // The starting value, because creating the disk may already have opened the driver.
        unsigned opens = md->opens;
        // traps is the number of warnings the case must raise: 1 for the two misuses of the holder
        // argument, 0 for ordinary failures.
        struct opencase {
            const char *what;
            u32 dev;
            blk_mode_t mode;
            void *holder;
            int result;
            int traps;
        } cases[] = {
            {"no disk with that number", MKDEV(259, 999), BLK_OPEN_READ, nullptr, -ENXIO, 0},
            {"an empty partition", empty->bd_dev, BLK_OPEN_READ, nullptr, -ENXIO, 0},
            {"an empty partition, claimed", empty->bd_dev, BLK_OPEN_READ, &holder1, -ENXIO, 0},
            {"exclusive without a holder", disk_devt(md->gd), BLK_OPEN_READ | BLK_OPEN_EXCL, nullptr, -EIO, 1},
            {"an error-pointer holder", disk_devt(md->gd), BLK_OPEN_READ, ERR_PTR<void>(-EIO), -EINVAL, 1},
            {"restricted writes without a holder", disk_devt(md->gd), BLK_OPEN_READ | BLK_OPEN_RESTRICT_WRITES, nullptr,
             -EINVAL, 0},
        };
        for (const opencase &c : cases) {
            warn_capture w;
            EXPECT_EQ(err(open_dev(c.dev, c.mode, c.holder)), c.result) << c.what;
            EXPECT_EQ(w.traps, c.traps) << c.what;
            // Runs any release a failed open has queued, so the counts below are final.
            task_work_run();
            EXPECT_EQ(atomic_read(&md->whole->bd_openers), 0) << c.what;
            EXPECT_EQ(atomic_read(&empty->bd_openers), 0) << c.what;
            EXPECT_EQ(md->whole->bd_holders, 0) << c.what;
            EXPECT_EQ(md->whole->bd_claiming, nullptr) << c.what;
            EXPECT_EQ(md->gd->open_partitions, 0u) << c.what;
        }
        // The empty partition's open reached the driver through the whole disk and was undone.
        EXPECT_EQ(md->opens - opens, 2u);
        // The opens that were undone must have been paired with a release, even though their
        // callers got no file.
        EXPECT_EQ(md->releases, md->opens);

        // A removed disk is no longer found.
        u32 dev = disk_devt(md->gd);
        del_gendisk(md->gd);
        EXPECT_EQ(err(open_dev(dev, BLK_OPEN_READ, nullptr)), -ENXIO);
        EXPECT_EQ(blkdev_get_no_open(dev, false), nullptr);
        memdisk::destroy_disk(md);
    });
}

TEST(bdevs, an_open_racing_the_removal_fails_without_reaching_the_driver)
{
    run([] {
        memdisk::memdisk *md = make("race0", 4096);
        u32 dev = disk_devt(md->gd);
        // The device is taken by number, then the disk goes before the open takes the mutex.
        block_device *bdev = blkdev_get_no_open(dev, false);
        // This reference keeps the device's memory valid across the removal. It is given back by
        // blkdev_put_no_open, not by the failed open.
        ASSERT_NE(bdev, nullptr);
        del_gendisk(md->gd);
        struct file f = {};
        unsigned opens = md->opens;
        EXPECT_EQ(bdev_open(bdev, BLK_OPEN_READ, &holder1, &ops_a, &f), -ENXIO);
        EXPECT_EQ(md->opens, opens) << "the driver's open never ran on the dead disk";
        EXPECT_EQ(atomic_read(&bdev->bd_openers), 0);
        EXPECT_EQ(bdev->bd_claiming, nullptr) << "the prepared claim was aborted";
        EXPECT_EQ(bdev->bd_holders, 0);
        blkdev_put_no_open(bdev);
        memdisk::destroy_disk(md);
    });
}

TEST(bdevs, restricted_writes_keep_writers_out_until_the_restricting_file_goes)
{
    run([] {
        memdisk::memdisk *md = make("wr0", 4096);
        u32 dev = disk_devt(md->gd);
        bool saved = bdev_allow_write_mounted;
        // With this off, restricting opens and writers exclude each other. It is global state, so
        // the old value is put back below.
        bdev_allow_write_mounted = false;
        struct file *r = open_dev(dev, BLK_OPEN_READ | BLK_OPEN_WRITE | BLK_OPEN_RESTRICT_WRITES, &holder1);
        ASSERT_EQ(err(r), 0);
        // bd_writers works in both directions: below zero it counts files that keep writers out,
        // above zero it counts writers. The restricting file has write access itself but is
        // counted on the negative side.
        EXPECT_EQ(md->whole->bd_writers, -1);
        EXPECT_EQ(err(open_dev(dev, BLK_OPEN_WRITE, nullptr)), -EBUSY);
        struct file *reader = open_dev(dev, BLK_OPEN_READ, nullptr);
        EXPECT_EQ(err(reader), 0) << "readers are let in";
        close(reader);
        // bdev_fput gives up the write block at once, before the file's last reference goes.
        get_file(r);
        // The extra reference keeps r valid after this call, which lets the test tell giving up
        // the block apart from the file's release.
        bdev_fput(r);
        EXPECT_EQ(md->whole->bd_writers, 0);
        struct file *w = open_dev(dev, BLK_OPEN_WRITE, nullptr);
        ASSERT_EQ(err(w), 0);
        EXPECT_EQ(md->whole->bd_writers, 1);
        EXPECT_EQ(err(open_dev(dev, BLK_OPEN_READ | BLK_OPEN_RESTRICT_WRITES, &holder2)), -EBUSY)
            << "a writer keeps a restricting open out";
        fput(r); // the yielded file's own release changes nothing more
        task_work_run();
        // The count now belongs to w. If the release of r undid its write block a second time, the
        // value would move away from 1.
        EXPECT_EQ(md->whole->bd_writers, 1);
        close(w);
        EXPECT_EQ(md->whole->bd_writers, 0);
        bdev_allow_write_mounted = saved;
        // With writes to mounted devices allowed, nothing is counted.
        struct file *r2 = open_dev(dev, BLK_OPEN_READ | BLK_OPEN_RESTRICT_WRITES, &holder1);
        struct file *w2 = open_dev(dev, BLK_OPEN_WRITE, nullptr);
        EXPECT_EQ(err(r2), 0);
        EXPECT_EQ(err(w2), 0);
        // Both files are open at this point, in a combination that gave -EBUSY above.
        EXPECT_EQ(md->whole->bd_writers, 0);
        close(w2);
        close(r2);
        memdisk::destroy_disk(md);
    });
}

TEST(bdevs, freeze_and_thaw_nest_and_an_unfrozen_device_refuses_a_thaw)
{
    run([] {
        memdisk::memdisk *md = make("fz0", 4096);
        block_device *bdev = md->whole;
        // The freeze count is 0 here, so there is nothing to undo. The last thaw below must meet
        // the same state after two freezes and two thaws.
        EXPECT_EQ(bdev_thaw(bdev), -EINVAL);
        EXPECT_EQ(bdev_freeze(bdev), 0);
        EXPECT_EQ(bdev_freeze(bdev), 0);
        EXPECT_EQ(bdev_thaw(bdev), 0);
        EXPECT_EQ(atomic_read(&bdev->bd_fsfreeze_count), 1) << "still frozen";
        EXPECT_EQ(bdev_thaw(bdev), 0);
        EXPECT_EQ(atomic_read(&bdev->bd_fsfreeze_count), 0);
        EXPECT_EQ(bdev_thaw(bdev), -EINVAL);
        memdisk::destroy_disk(md);
    });
}

TEST(bdevs, block_sizes_start_from_the_device_size_and_change_only_for_the_holder)
{
    run([] {
        // The block size begins at the logical block size and doubles until that bit is set in the
        // device's byte size or 4096 is reached. For 3072 = 2048 + 1024, the 512 bit is clear and
        // the 1024 bit is set, so the result is 1024, or 10 bits. 1 MiB has none of these bits and
        // goes up to 4096, or 12 bits.
        struct sizecase {
            u64 sectors;
            unsigned lbs;
            unsigned blkbits;
        } cases[] = {
            {3, 512, 9},     // 1536 bytes: the 512 bit is set
            {2048, 512, 12}, // 1 MiB
            {6, 512, 10},    // 3072 bytes
            {16, 4096, 12},
        };
        for (const sizecase &c : cases) {
            memdisk::memdisk *md = make("bs0", c.sectors, c.lbs);
            struct file *f = open_dev(disk_devt(md->gd), BLK_OPEN_READ, nullptr);
            ASSERT_EQ(err(f), 0);
            EXPECT_EQ(BD_INODE(md->whole)->i_blkbits, c.blkbits) << c.sectors;
            EXPECT_EQ(set_blocksize(f, 1024), -EINVAL) << "not the holder";
            close(f);
            memdisk::destroy_disk(md);
        }
        memdisk::memdisk *md = make("bs1", 64, 4096);
        struct file *f = open_dev(disk_devt(md->gd), BLK_OPEN_READ, &holder1);
        ASSERT_EQ(err(f), 0);
        // On a device with 4096-byte logical blocks, 2048, 256 and 3000 are too small, and 3000 is
        // no power of two either. 8192 is too large, which leaves 4096.
        for (int bad : {2048, 256, 3000, 8192})
            EXPECT_EQ(set_blocksize(f, bad), -EINVAL) << bad;
        EXPECT_EQ(set_blocksize(f, 4096), 0);
        EXPECT_EQ(block_size(md->whole), 4096u);
        close(f);
        memdisk::destroy_disk(md);
    });
}

TEST(bdevs, a_driver_open_without_medium_drops_the_stale_partitions)
{
    run([] {
        memdisk::memdisk *md = make("nm0", 4096);
        block_device *p1 = part(md, 1, 8, 1024);
        ASSERT_FALSE(IS_ERR(p1));
        // Saved now because p1 must not be read once the failing open has dropped the partition.
        u32 pdev = p1->bd_dev;
        md->open_error = -ENOMEDIUM;
        // The pending scan makes the failed open deal with the partitions. The error alone is not
        // what the test relies on to drop them.
        set_bit(DISK_STATE_NEED_PART_SCAN, &md->gd->state);
        EXPECT_EQ(err(open_dev(disk_devt(md->gd), BLK_OPEN_READ, nullptr)), -ENOMEDIUM);
        // The partition must be gone both from the disk's table and from the lookup by device
        // number.
        EXPECT_EQ(xa_load(&md->gd->part_tbl, 1), nullptr);
        EXPECT_EQ(blkdev_get_no_open(pdev, false), nullptr);
        EXPECT_FALSE(test_bit(DISK_STATE_NEED_PART_SCAN, &md->gd->state));
        md->open_error = 0;
        memdisk::destroy_disk(md);
    });
}

TEST(bdevs, paths_name_block_nodes_only_on_mounts_that_allow_devices)
{
    dcore_test::give_fs_contexts();
    run([] {
        memdisk::memdisk *md = make("pa0", 4096);
        u32 dev = disk_devt(md->gd);
        ASSERT_EQ(init_mknod("/pa0", S_IFBLK | 0600, new_encode_dev(dev)), 0);
        ASSERT_EQ(init_mknod("/pa0c", S_IFCHR | 0600, new_encode_dev(MKDEV(1, 3))), 0);
        ASSERT_EQ(init_mkdir("/nodevmnt", 0755), 0);
        ASSERT_EQ(init_mount("none", "/nodevmnt", "tmpfs", 0x4 /* no device access */, nullptr), 0);
        // The same device number as /pa0, so the mount's flag is the only reason for the different
        // answers 0 and -EACCES.
        ASSERT_EQ(init_mknod("/nodevmnt/pa0", S_IFBLK | 0600, new_encode_dev(dev)), 0);
        // The empty path gives -EINVAL, an existing node of the wrong type -ENOTBLK, and a missing
        // name -ENOENT.
        struct pathcase {
            const char *path;
            int result;
        } cases[] = {
            {"/pa0", 0}, {"", -EINVAL}, {"/pa0c", -ENOTBLK}, {"/nodevmnt/pa0", -EACCES}, {"/absent", -ENOENT},
        };
        for (const pathcase &c : cases) {
            u32 got = 0;
            EXPECT_EQ(lookup_bdev(c.path, &got), c.result) << c.path;
            if (!c.result)
                EXPECT_EQ(got, dev);
        }
        EXPECT_EQ(lookup_bdev(nullptr, &dev), -EINVAL);
        struct file *f = bdev_file_open_by_path("/pa0", BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
        ASSERT_EQ(err(f), 0);
        // Opening by path ends at the same block device object that the number leads to.
        EXPECT_EQ(file_bdev(f), md->whole);
        close(f);
        set_disk_ro(md->gd, true);
        // The same open that succeeded above now fails, because write access was asked for on a
        // read-only disk.
        EXPECT_EQ(err(bdev_file_open_by_path("/pa0", BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr)), -EACCES);
        task_work_run();
        EXPECT_EQ(atomic_read(&md->whole->bd_openers), 0);
        init_unlink("/pa0");
        init_unlink("/pa0c");
        memdisk::destroy_disk(md);
    });
}
