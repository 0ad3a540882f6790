// Super blocks: sharing an instance that is still being set up, a search during teardown,
// single and per-mount types, anonymous device numbers to their end, mounts on a registered
// memory disk, user-namespace mounts; the "sb-%s" shrinker's counts and split
// budget; busy inodes at unmount; walks that survive removals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tests/shared/bdi_env.h>
#include <tests/shared/printk_capture.h>
#include <vorel/cred.h>
#include <vorel/init_syscalls.h>
#include <vorel/stat.h>
#include <vorel/mount.h>
#include <vorel/shmem_fs.h>
#include <vorel/sprintf.h>
#include <vorel/task_work.h>
#include <vorel/workqueue.h>

#include "../base/fs_context_env.h"
#include "../block/block_env.h"
#include "fs_env.h"

using namespace vorel;
using namespace fs_test;

namespace {

// Each test starts from a booted kernel and a zeroed tfs, so counters such as tfs.instances and
// tfs.kill_calls can be compared with absolute values, and no gate set by an earlier test is left
// behind.
struct super_blocks : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        tfs = {};
    }
};

// A context log for a context not reached through a file, so that messages can be read back.
fs_context_log *attach_log(fs_context *fc)
{
    auto *log = static_cast<fs_context_log *>(kzalloc(sizeof(fs_context_log), GFP_KERNEL));
    // The one use count is the context's, held through fc->log.log; the tests do not free the log
    // themselves. kzalloc leaves head and tail equal, which is an empty log.
    atomic_set(&log->usage, 1);
    fc->log.log = log;
    return log;
}

// Copies the messages without consuming them. head and tail run freely as u8 and are masked only
// when indexing the ring of eight: with tail 254 and head 1 the loop reads slots 6, 7 and 0,
// because i wraps from 255 to 0 just as head did. Call it before the context is put.
std::vector<std::string> log_texts(const fs_context_log *log)
{
    std::vector<std::string> v;
    for (u8 i = log->tail; i != log->head; i++)
        v.push_back(log->buffer[i & 7]);
    return v;
}

} // namespace

// The gate stops worker a inside its fill, which gives time to look at the half-made instance and
// to send worker b after the same type. Once the gate opens, both mounts must end up on the one
// instance.
TEST_F(super_blocks, a_second_mount_waits_for_the_first_to_be_born_and_shares_it)
{
    run([] {
        workers w;
        worker &a = w.spawn(), &b = w.spawn();
        completion fill;
        init_completion(&fill);
        // The gate has to be in place before worker a starts, as the fill would otherwise run
        // through without stopping.
        tfs.fill_gate = &fill;
        mount_ref ma, mb;
        workers::start(a, [&] { ma = mount(&testfs_single_type); });
        settle();
        ASSERT_TRUE(a.busy) << "the first mount fills at the gate";
        super_block *sb = nullptr;
        // The type's list of instances may only be walked under sb_list_lock. The pointer is used
        // after the unlock, which works here because worker a is parked and keeps the instance
        // alive.
        spin_lock(&sb_list_lock);
        for (super_block *s : hlist_entries(&testfs_single_type.fs_supers, &super_block::s_instances))
            sb = s;
        spin_unlock(&sb_list_lock);
        ASSERT_NE(sb, nullptr) << "published before it is filled";
        EXPECT_FALSE(sb->s_flags & SBF_BORN);
        shrink_control sc = {GFP_KERNEL, 0, 0, 0, nullptr};
        EXPECT_EQ(sb->s_shrink->count_objects(sb->s_shrink, &sc), 0u) << "an unborn instance counts nothing";

        workers::start(b, [&] { mb = mount(&testfs_single_type); });
        settle();
        EXPECT_TRUE(b.busy) << "the second waits in grab_super";
        // Still 1: the waiting worker b has not yet taken an active reference of its own.
        EXPECT_EQ(atomic_read(&sb->s_active), 1);

        complete(&fill);
        // The completion is a local of this lambda, so the shared pointer to it must not outlive
        // it, and later fills must not wait.
        tfs.fill_gate = nullptr;
        settle();
        EXPECT_FALSE(a.busy);
        EXPECT_FALSE(b.busy);
        ASSERT_EQ(ma.err, 0);
        ASSERT_EQ(mb.err, 0);
        EXPECT_EQ(ma.sb, sb);
        EXPECT_EQ(mb.sb, sb);
        // One active reference for each mount. The first unmount therefore only lowers the count
        // to 1, and kill_sb runs with the second.
        EXPECT_EQ(atomic_read(&sb->s_active), 2);
        EXPECT_EQ(tfs.instances, 1) << "filled once";
        unmount(mb);
        EXPECT_EQ(tfs.kill_calls, 0);
        unmount(ma);
        EXPECT_EQ(tfs.kill_calls, 1);
    });
}

// Worker a is held in kill_sb by a gate while worker b searches for the same single-instance type.
// The search may neither revive the dying instance nor pass it by: it waits, then makes a new one.
TEST_F(super_blocks, a_search_during_teardown_fails_once_the_instance_is_dead_and_creates_a_fresh_one)
{
    run([] {
        workers w;
        worker &a = w.spawn(), &b = w.spawn();
        mount_ref old = mount(&testfs_single_type);
        ASSERT_EQ(old.err, 0);
        // Saved now, since old.sb may not be read after the teardown. Comparing numbers is also
        // more reliable than comparing pointers: the new instance could be allocated at the old
        // one's address.
        unsigned long old_instance = old.sb->s_magic;
        completion kill;
        init_completion(&kill);
        tfs.kill_gate = &kill;
        workers::start(a, [&] { unmount(old); });
        settle();
        ASSERT_TRUE(a.busy) << "the teardown waits in kill_sb";
        mount_ref fresh;
        workers::start(b, [&] { fresh = mount(&testfs_single_type); });
        settle();
        EXPECT_TRUE(b.busy) << "the search waits for the dying instance";
        complete(&kill);
        tfs.kill_gate = nullptr;
        settle();
        EXPECT_FALSE(a.busy);
        EXPECT_FALSE(b.busy);
        ASSERT_EQ(fresh.err, 0);
        EXPECT_NE(fresh.sb->s_magic, old_instance) << "a new instance";
        // The fresh instance starts its own count and inherits nothing from the dead one.
        EXPECT_EQ(atomic_read(&fresh.sb->s_active), 1);
        unmount(fresh);
    });
}

TEST_F(super_blocks, single_types_always_share_and_nodev_types_get_a_new_anonymous_number_each_time)
{
    run([] {
        mount_ref s1 = mount(&testfs_single_type), s2 = mount(&testfs_single_type);
        EXPECT_EQ(s1.sb, s2.sb);
        EXPECT_EQ(atomic_read(&s1.sb->s_active), 2);
        mount_ref n1 = mount(&testfs_type), n2 = mount(&testfs_type);
        EXPECT_NE(n1.sb, n2.sb);
        // Major 0 marks an anonymous device number; the two instances differ in the minor alone,
        // and minor 0 is never given out.
        EXPECT_EQ(MAJOR(n1.sb->s_dev), 0u);
        EXPECT_EQ(MAJOR(n2.sb->s_dev), 0u);
        EXPECT_NE(n1.sb->s_dev, n2.sb->s_dev);
        EXPECT_NE(MINOR(n1.sb->s_dev), 0u);
        EXPECT_STREQ(n1.sb->s_id, "testfs");
        EXPECT_EQ(n1.sb->s_maxbytes, 0x7fffffff);
        // The granularity is in nanoseconds, so this is one whole second.
        EXPECT_EQ(n1.sb->s_time_gran, 1000000000u);
        EXPECT_EQ(n1.sb->s_bdi, &noop_backing_dev_info);
        EXPECT_TRUE(n1.sb->s_flags & SBF_ACTIVE);
        EXPECT_TRUE(n1.sb->s_flags & SBF_BORN);
        // Each successful mount holds its own active reference, so s1 and s2 need an unmount each
        // although they name the same instance.
        unmount(n2);
        unmount(n1);
        unmount(s2);
        unmount(s1);
    });
}

// Takes every free anonymous number until the allocator refuses, then returns them all. While the
// numbers are used up no other nodev instance can be made, so the final loop matters to the tests
// that follow.
TEST_F(super_blocks, anonymous_minors_run_from_1_to_1048575_and_then_give_emfile)
{
    run([] {
        std::vector<u32> got;
        // Room for 1048576 entries, one more than the highest minor, so the vector does not
        // reallocate and copy in the middle of the loop.
        got.reserve(1 << 20);
        u32 dev = 0;
        int err;
        while ((err = get_anon_bdev(&dev)) == 0) {
            ASSERT_EQ(MAJOR(dev), 0u);
            ASSERT_GE(MINOR(dev), 1u);
            ASSERT_LE(MINOR(dev), 1048575u);
            got.push_back(dev);
        }
        // The range 1 to 1048575 has 1048575 numbers; the six instances listed below hold one
        // each, which leaves 1048569. One more internal instance at start-up would lower the
        // expected size by one.
        EXPECT_EQ(err, -EMFILE);
        // Start-up's instances hold one number each: the kernel-internal tmpfs, the null file
        // system, the initial root, the namespace and pid file systems and the block devices'.
        EXPECT_EQ(got.size(), 1048569u) << "no other instance holds a number meanwhile";
        // A number held by a live instance must not be handed out again, while the top of the
        // range must turn up exactly once.
        EXPECT_EQ(std::count(got.begin(), got.end(), shm_mnt->mnt_sb->s_dev), 0);
        EXPECT_EQ(std::count(got.begin(), got.end(), MKDEV(0, 1048575)), 1);
        // With the range full, this leaves a single free number, so the next call can only return
        // that one. It stays in the vector and is freed once more by the loop below, after having
        // been taken again.
        free_anon_bdev(got.back());
        EXPECT_EQ(get_anon_bdev(&dev), 0) << "a returned number is handed out again";
        EXPECT_EQ(dev, got.back());
        for (u32 d : got)
            free_anon_bdev(d);
    });
}

namespace {

// A memory disk registered as "tb", number 8:0, with the node "/dev/tb".
struct test_block_device {
    memdisk::memdisk *md;
    // Result of register_blkdev: nonzero means the major was not registered here, and the
    // destructor then leaves it alone.
    int major_ret;

    test_block_device()
    {
        dcore_test::give_fs_contexts();
        block_test::online();
        major_ret = register_blkdev(8, "sd");
        memdisk::disk_config cfg;
        cfg.name = "tb";
        cfg.major = 8;
        cfg.minors = 1;
        md = memdisk::create_disk(cfg);
        // The destructor removes the node but not the directory, so a later test finds /dev
        // already there and -EEXIST is as good as success.
        int err = init_mkdir("/dev", 0755);
        EXPECT_TRUE(err == 0 || err == -EEXIST) << err;
        // The node finds the disk only through its number, so 8:0 here has to agree with the major
        // in the disk's configuration above.
        EXPECT_EQ(init_mknod("/dev/tb", S_IFBLK | 0600, new_encode_dev(MKDEV(8, 0))), 0);
    }
    // Undoes the construction in reverse: the node, then the disk, then the major. Mounts of the
    // disk must be gone and their task work run before this point, as closing the device still
    // needs the disk.
    ~test_block_device()
    {
        init_unlink("/dev/tb");
        memdisk::destroy_disk(md);
        if (!major_ret)
            unregister_blkdev(8, "sd");
    }
    block_device *bdev() { return md->whole; }
    // Opens of the driver since the disk was registered (its own scan opened it once).
    unsigned opens() { return md->opens - 1; }
    // The disk's own scan also closed the device once, so one release is taken off as well.
    unsigned releases() { return md->releases - 1; }
};

} // namespace

// Goes through one device's mounts in order: shared read-write, refused read-only, bad sources,
// and then the same device marked read-only. The counts of driver opens and releases show which
// attempts really reached the device.
TEST_F(super_blocks, a_read_only_mount_of_a_device_mounted_read_write_is_refused)
{
    run([] {
        test_block_device dev;
        test_log::clear();
        mount_ref rw = mount(&testfs_bdev_type, 0, "/dev/tb");
        ASSERT_EQ(rw.err, 0);
        EXPECT_EQ(dev.opens(), 1u);
        // A writable mount opens for reading and writing, claims the device exclusively and keeps
        // others from writing to it.
        EXPECT_EQ(dev.md->last_mode, BLK_OPEN_READ | BLK_OPEN_WRITE | BLK_OPEN_RESTRICT_WRITES | BLK_OPEN_EXCL);
        EXPECT_EQ(rw.sb->s_bdev, dev.bdev());
        EXPECT_EQ(rw.sb->s_dev, MKDEV(8, 0));
        EXPECT_STREQ(rw.sb->s_id, "tb");
        EXPECT_EQ(rw.sb->s_blocksize, 512u);
        EXPECT_EQ(rw.sb->s_bdi, dev.md->gd->bdi);
        EXPECT_TRUE(rw.sb->s_flags & SBF_NOSEC);

        mount_ref same = mount(&testfs_bdev_type, 0, "/dev/tb");
        EXPECT_EQ(same.sb, rw.sb) << "a second read-write mount shares";
        mount_ref ro = mount(&testfs_bdev_type, SBF_RDONLY, "/dev/tb");
        EXPECT_EQ(ro.err, -EBUSY);
        EXPECT_TRUE(has(test_log::text(), KERN_WARNING "tb: Can't mount, would change RO state\n")) << test_log::text();
        // The two references belong to rw and same.
        EXPECT_EQ(atomic_read(&rw.sb->s_active), 2) << "the refused mount took no reference";
        // Neither the shared mount nor the refused one opened the driver again: the existing
        // instance was found first.
        EXPECT_EQ(dev.opens(), 1u);

        mount_ref none = mount(&testfs_bdev_type, 0, "/dev/none");
        EXPECT_EQ(none.err, -ENOENT);
        EXPECT_TRUE(has(test_log::text(), KERN_ERR "/dev/none: Can't lookup blockdev\n")) << test_log::text();
        mount_ref nosrc = mount(&testfs_bdev_type, 0, nullptr);
        EXPECT_EQ(nosrc.err, -EINVAL);
        EXPECT_TRUE(has(test_log::text(), KERN_ERR "No source specified\n")) << test_log::text();

        unmount(same);
        unmount(rw);
        // The device's file is closed by task work, not by the unmount itself. Without this call
        // the release would not have been counted yet.
        task_work_run();
        EXPECT_EQ(dev.releases(), 1u);

        // A read-only device mounts read-only but refuses a writable mount.
        bdev_set_flag(dev.bdev(), BD_READ_ONLY);
        mount_ref w = mount(&testfs_bdev_type, 0, "/dev/tb");
        EXPECT_EQ(w.err, -EACCES);
        // This refusal comes after the device has been opened, so there is an open to give back:
        // the releases go from 1 to 2 although nothing was mounted.
        task_work_run();
        EXPECT_EQ(dev.releases(), 2u);
        mount_ref r = mount(&testfs_bdev_type, SBF_RDONLY, "/dev/tb");
        EXPECT_EQ(r.err, 0);
        // The same as for the writable mount but without BLK_OPEN_WRITE.
        EXPECT_EQ(dev.md->last_mode, BLK_OPEN_READ | BLK_OPEN_RESTRICT_WRITES | BLK_OPEN_EXCL);
        unmount(r);
        task_work_run();
        bdev_clear_flag(dev.bdev(), BD_READ_ONLY);
    });
}

// Formats hand-built devices with %pg. The partition number follows the disk name, with a "p"
// between them only if the name ends in a digit: mmcblk0 and 1 give mmcblk0p1, while sda and 2
// give sda2. Partition 0 is the whole disk and prints the bare name.
TEST_F(super_blocks, bdev_names_print_the_disk_and_partition)
{
    request_queue q = {};
    q.limits.logical_block_size = 512;
    gendisk mmc = {}, sd = {};
    vorel::strscpy(mmc.disk_name, "mmcblk0", sizeof(mmc.disk_name));
    vorel::strscpy(sd.disk_name, "sda", sizeof(sd.disk_name));
    mmc.queue = sd.queue = &q;
    block_device whole = {}, p1 = {}, p2 = {};
    whole.bd_disk = &mmc;
    p1.bd_disk = &mmc;
    // The low bits of bd_flags hold the partition number; whole keeps 0.
    atomic_set(&p1.bd_flags, 1);
    p2.bd_disk = &sd;
    atomic_set(&p2.bd_flags, 2);
    char buf[32];
    vorel::snprintf(buf, sizeof buf, "%pg|%pg|%pg", &whole, &p1, &p2);
    EXPECT_STREQ(buf, "mmcblk0|mmcblk0p1|sda2");
}

TEST_F(super_blocks, a_mount_from_another_user_namespace_needs_a_type_that_allows_it)
{
    run([] {
        register_testfs();
        // Owned by the helper. Each context below takes a reference of its own with get_user_ns,
        // which goes away with the context.
        user_namespace &child = *child_user_ns();
        fs_context *fc = fs_context_for_mount(&testfs_type, 0);
        fs_context_log *log = attach_log(fc);
        fc->user_ns = get_user_ns(&child); // the initial namespace held is not counted
        EXPECT_EQ(vfs_get_tree(fc), -EPERM);
        // The first letter of a log entry is its severity, "e" for an error and "w" for a warning,
        // followed by the type's name. The log has to be read before put_fs_context.
        EXPECT_EQ(log_texts(log),
                  std::vector<std::string>{"e testfs: VFS: Mounting from non-initial user namespace is not allowed\n"});
        put_fs_context(fc);

        fc = fs_context_for_mount(&testfs_userns_type, 0);
        fc->user_ns = get_user_ns(&child); // the initial namespace held is not counted
        ASSERT_EQ(vfs_get_tree(fc), 0);
        super_block *sb = fc->root->d_sb;
        EXPECT_EQ(sb->s_user_ns, &child);
        EXPECT_TRUE(sb->s_iflags & SBI_NODEV);
        // A successful vfs_get_tree returns with s_umount held for writing, so the lock is dropped
        // before the context gives up its instance. The calls that fail return with nothing to
        // unlock.
        up_write(&sb->s_umount);
        put_fs_context(fc);

        // Sharing an instance of another namespace is refused; so is sharing when exclusive.
        fc = fs_context_for_mount(&testfs_single_type, 0);
        ASSERT_EQ(vfs_get_tree(fc), 0);
        up_write(&fc->root->d_sb->s_umount);
        fs_context *other = fs_context_for_mount(&testfs_single_type, 0);
        log = attach_log(other);
        // Neither context changes its namespace here, so the exclusive flag alone causes the
        // refusal. The first context stays alive until the end so that there is an instance to run
        // into.
        other->exclusive = true;
        EXPECT_EQ(vfs_get_tree(other), -EBUSY);
        EXPECT_EQ(log_texts(log), std::vector<std::string>{"w testfs_single: reusing existing filesystem not allowed\n"});
        put_fs_context(other);
        put_fs_context(fc);
    });
}

// The scan divides its budget among dentries, inodes and file-system objects in proportion to
// their counts, and asks each kind for one more than its share. Calling the shrinker's slots
// directly keeps other caches out of the figures.
TEST_F(super_blocks, the_shrinker_splits_its_budget_by_counts_and_scans_one_of_each_kind_at_least)
{
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        super_block *sb = m.sb;
        shrinker *s = sb->s_shrink;
        // Puts 30 unused dentries, 60 unused inodes and 10 file-system objects in place.
        auto fill = [&] {
            // Tops the list up to 30 instead of adding 30, so fill can follow a scan that left
            // some behind.
            while (list_lru_count_one(&sb->s_dentry_lru, 0, nullptr) < 30) {
                dentry *d = d_alloc_anon(sb);
                hlist_add_fake(&d->d_hash); // as a hashed dentry, kept at its last reference
                dput(d);
            }
            // The number is static and only grows, so a refill does not ask for an inode that is
            // still cached from an earlier fill, which would leave the list no longer than before.
            static u64 ino = 1000;
            while (list_lru_count_one(&sb->s_inode_lru, 0, nullptr) < 60)
                iput(cached_inode(sb, ino++));
            tfs.fs_objects = 10;
        };
        auto dentries = [&] { return list_lru_count_one(&sb->s_dentry_lru, 0, nullptr); };
        auto inodes = [&] { return list_lru_count_one(&sb->s_inode_lru, 0, nullptr); };
        fill();
        shrink_control sc = {GFP_KERNEL, 0, 0, 0, nullptr};
        // 30 + 60 + 10 = 100, unscaled while the pressure setting is 100.
        EXPECT_EQ(s->count_objects(s, &sc), 100u);

        struct row {
            unsigned long budget;
            unsigned long dentries_left, inodes_left;
            int fs_calls;
            unsigned long fs_budget;
        } rows[] = {
            {100, 0, 0, 1, 11},  // shares 30, 60, 10: 31, 61 and 11
            {50, 14, 29, 1, 6},  // shares 15, 30, 5
            {0, 29, 59, 0, 0},   // one of each LRU, no file-system objects
        };
        // Budget 50 over 100 objects gives shares of 15, 30 and 5. With one added to each, 16
        // dentries and 31 inodes go, leaving 14 and 29, and the file system is asked for 6. Budget
        // 0 still takes one from each LRU, but a file-system share of 0 means that its slot is not
        // called.
        for (const row &r : rows) {
            fill();
            tfs.fs_scan_calls = 0;
            tfs.fs_scanned = 0;
            sc = {GFP_KERNEL, 0, r.budget, r.budget, nullptr};
            s->scan_objects(s, &sc);
            EXPECT_EQ(dentries(), r.dentries_left) << r.budget;
            EXPECT_EQ(inodes(), r.inodes_left) << r.budget;
            EXPECT_EQ(tfs.fs_scan_calls, r.fs_calls) << r.budget;
            EXPECT_EQ(tfs.fs_scanned, r.fs_budget) << r.budget;
        }

        // No permission to call into file systems, or the lock taken: the stop value.
        sc = {GFP_NOFS, 0, 100, 100, nullptr};
        // GFP_NOFS forbids calls into file systems, and pruning inodes could make such calls.
        EXPECT_EQ(s->scan_objects(s, &sc), SHRINK_STOP);
        // This thread holds the lock itself, so the scan must only try for it and give up; waiting
        // would block forever.
        down_write(&sb->s_umount);
        sc = {GFP_KERNEL, 0, 100, 100, nullptr};
        EXPECT_EQ(s->scan_objects(s, &sc), SHRINK_STOP);
        up_write(&sb->s_umount);
        // 29 is what the last row, with budget 0, left on the list.
        EXPECT_EQ(dentries(), 29u) << "nothing was scanned";

        tfs.fs_objects = 0;
        sc = {GFP_KERNEL, 0, 1000, 1000, nullptr};
        // 29 dentries and 59 inodes remain, 88 in all. A budget of 1000 gives shares of 329 and
        // 670, more than either list holds, so both are emptied.
        s->scan_objects(s, &sc);
        // With nothing cached the count is the special value SHRINK_EMPTY, not 0.
        EXPECT_EQ(s->count_objects(s, &sc), SHRINK_EMPTY);
        // The pressure ratio scales the count.
        fill();
        // 100 objects at a pressure of 200 count as 100 * 200 / 100 = 200. The setting is global
        // and SetUp does not reset it, so it is put back by hand.
        sysctl_vfs_cache_pressure = 200;
        EXPECT_EQ(s->count_objects(s, &sc), 200u);
        sysctl_vfs_cache_pressure = 100;
        // 0x7fffffff * 100 does not fit in 32 bits, yet at a pressure of 100 the value must come
        // back unchanged.
        EXPECT_EQ(vfs_pressure_ratio(0x7fffffff), 0x7fffffffu);
        // The unused dentries made here are in no tree: empty the lists before the unmount.
        tfs.fs_objects = 0;
        sc = {GFP_KERNEL, 0, 1000, 1000, nullptr};
        s->scan_objects(s, &sc);
        unmount(m);
    });
}

// Leaves one inode referenced across the unmount. The idle one is evicted as usual, while the busy
// one survives its super block, and its pointers must no longer lead to freed memory.
TEST_F(super_blocks, an_inode_still_in_use_at_unmount_is_reported_and_poisoned)
{
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        inode *busy = cached_inode(m.sb, 500);
        inode *idle = cached_inode(m.sb, 501);
        iput(idle);
        warn_capture w;
        // Read after the mount and the iput, so that only evictions made by the unmount are
        // counted.
        int evicted = tfs.evict_calls;
        unmount(m);
        EXPECT_EQ(w.traps, 1);
        EXPECT_TRUE(has(test_log::text(), "VFS: Busy inodes after unmount of testfs (testfs)")) << test_log::text();
        EXPECT_EQ(tfs.evict_calls, evicted + 2) << "the idle inode and the root went";
        // The inode can still be read because the reference taken by cached_inode was never
        // dropped. A stray use through one of these pointers hits an address near zero instead of
        // memory that may have been reused.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(busy->i_sb), 0xf5u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(busy->i_op), 0xf5u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(busy->i_mapping), 0xf5u);
        // The poisoned inode can never be used again: it stays allocated.
    });
}

namespace {

// State handed to record() through the walk's untyped argument. Instances are known by the number
// in s_magic, which can still be compared after the instance is gone. With victim null, record()
// only takes notes.
struct walk_log {
    std::vector<unsigned long> seen;       // instances visited, by number
    unsigned long remove_at = 0;           // when visiting this one...
    mount_ref *victim = nullptr;           // ...unmount that
};

void record(super_block *sb, void *arg)
{
    auto *l = static_cast<walk_log *>(arg);
    // A walk over all super blocks also meets those made at start-up, which would upset the
    // expected lists.
    if (sb->s_type != &testfs_type)
        return;
    l->seen.push_back(sb->s_magic);
    // The visited instance may itself be the victim, so sb must not be touched after this call.
    if (sb->s_magic == l->remove_at && l->victim)
        unmount(*l->victim);
}

} // namespace

TEST_F(super_blocks, walks_in_both_directions_survive_an_instance_removed_meanwhile)
{
    run([] {
        // The indexes refer to the order of mounting. A row removes the instance being visited
        // only together with WALK_UNLOCKED: in the other modes the walk holds that instance's
        // s_umount during the callback, and the unmount needs the same lock.
        struct row {
            unsigned flags;
            int visit_at; // index of the instance whose visit unmounts...
            int victim;   // ...this one
            std::vector<int> expect;
        } rows[] = {
            {0, 1, 2, {0, 1}},                              // the next one goes
            {WALK_UNLOCKED, 1, 1, {0, 1, 2}},               // the current one goes
            {WALK_REVERSE, 1, 0, {2, 1}},                   // the next one backwards
            {WALK_REVERSE | WALK_UNLOCKED, 1, 1, {2, 1, 0}}, // the current one backwards
            {WALK_EXCL, 0, 1, {0, 2}},
        };
        for (const row &r : rows) {
            // A braced list is evaluated from left to right, so m[0] is the oldest instance and
            // forward walks are expected to meet it first.
            mount_ref m[3] = {mount(&testfs_type), mount(&testfs_type), mount(&testfs_type)};
            walk_log l;
            l.remove_at = m[r.visit_at].sb->s_magic;
            l.victim = &m[r.victim];
            // The numbers are copied before the walk, since the victim's super block can no longer
            // be read afterwards.
            unsigned long ids[3] = {m[0].sb->s_magic, m[1].sb->s_magic, m[2].sb->s_magic};
            // In the last row, for example, the visit to 0 unmounts 1; the walk must neither visit
            // 1 nor stop there, but go on to 2.
            __iterate_supers(record, &l, r.flags);
            std::vector<unsigned long> want;
            for (int i : r.expect)
                want.push_back(ids[i]);
            EXPECT_EQ(l.seen, want) << "flags " << r.flags;
            // The victim comes by here a second time. record() unmounted it through a pointer into
            // m, so the entry itself was updated, and this loop relies on unmount accepting such
            // an entry.
            for (auto &x : m)
                unmount(x);
        }
        // The type's own walk visits its instances.
        mount_ref a = mount(&testfs_type), b = mount(&testfs_type);
        walk_log l;
        iterate_supers_type(&testfs_type, record, &l);
        EXPECT_EQ(l.seen.size(), 2u);
        unmount(a);
        unmount(b);
    });
}

TEST_F(super_blocks, lookups_by_device_number_lock_a_live_instance)
{
    run([] {
        mount_ref m = mount(&testfs_type);
        ASSERT_EQ(m.err, 0);
        // The second argument chooses the lock: false takes s_umount shared, which drop_super
        // releases along with the reference.
        super_block *sb = user_get_super(m.sb->s_dev, false);
        EXPECT_EQ(sb, m.sb);
        drop_super(sb);
        // The highest minor is not in use, so there is nothing to find, lock or drop.
        EXPECT_EQ(user_get_super(MKDEV(0, 0xfffff), true), nullptr);
        // On success this takes an active reference, raising the count from 1 to 2;
        // deactivate_super gives it back so that the unmount below is the last one.
        EXPECT_TRUE(get_active_super(m.sb));
        EXPECT_EQ(atomic_read(&m.sb->s_active), 2);
        deactivate_super(m.sb);
        EXPECT_EQ(sb_init_dio_done_wq(m.sb), 0);
        workqueue *wq = m.sb->s_dio_done_wq;
        EXPECT_NE(wq, nullptr);
        EXPECT_EQ(sb_init_dio_done_wq(m.sb), 0);
        EXPECT_EQ(m.sb->s_dio_done_wq, wq) << "the first queue stays";
        bdi_test::online();
        // Replaces the shared noop_backing_dev_info that a nodev instance starts with by one of
        // its own, and the flag records that it belongs to this instance.
        EXPECT_EQ(super_setup_bdi(m.sb), 0);
        EXPECT_TRUE(m.sb->s_iflags & SBI_PERSB_BDI);
        EXPECT_STREQ(m.sb->s_bdi->dev_name, "testfs-1");
        unmount(m);
    });
}

// ---- Freezing ----------------------------------------------------------------------------------

namespace {

// freezefs: testfs instances with freeze_fs and unfreeze_fs slots that count and can fail.
struct freeze_state {
    // Calls are counted before the error is returned, so failed calls count too. freeze_mount
    // clears the whole structure.
    int freeze_calls, unfreeze_calls, sync_calls;
    int freeze_error, unfreeze_error;
} fz;

int freezefs_freeze(super_block *)
{
    fz.freeze_calls++;
    return fz.freeze_error;
}
int freezefs_unfreeze(super_block *)
{
    fz.unfreeze_calls++;
    return fz.unfreeze_error;
}
int freezefs_sync(super_block *, int)
{
    fz.sync_calls++;
    return 0;
}

// Copies the testfs table and replaces three slots, so everything else behaves as in testfs.
constexpr super_ops freezefs_sops = [] {
    super_ops o = testfs_sops;
    o.sync_fs = freezefs_sync;
    o.freeze_fs = freezefs_freeze;
    o.unfreeze_fs = freezefs_unfreeze;
    return o;
}();

int freezefs_fill_super(super_block *sb, fs_context *fc)
{
    int err = testfs_fill_super(sb, fc);
    // Must come after testfs_fill_super, which installs its own table. An error from there is
    // passed on unchanged.
    sb->s_op = &freezefs_sops;
    return err;
}
int freezefs_get_tree(fs_context *fc) { return get_tree_nodev(fc, freezefs_fill_super); }
int freezefs_get_tree_bdev(fs_context *fc) { return get_tree_bdev(fc, freezefs_fill_super); }
// Only the get_tree slot is filled; this table and the next differ in whether the instance gets an
// anonymous number or a block device.
constexpr fs_context_ops freezefs_ctx_ops = {nullptr, nullptr, nullptr, nullptr, freezefs_get_tree, nullptr};
constexpr fs_context_ops freezefs_bdev_ctx_ops = {nullptr, nullptr, nullptr, nullptr, freezefs_get_tree_bdev, nullptr};
int freezefs_init(fs_context *fc)
{
    fc->ops = &freezefs_ctx_ops;
    return 0;
}
int freezefs_bdev_init(fs_context *fc)
{
    fc->ops = &freezefs_bdev_ctx_ops;
    return 0;
}
fs_type freezefs_type = {"freezefs", 0, freezefs_init, nullptr, testfs_kill_anon, nullptr, nullptr, {}};
// Differs from freezefs_type only in FS_POWER_FREEZE, the flag that filesystems_freeze(false) goes
// by.
fs_type freezefs_power_type = {"freezefs_power", FS_POWER_FREEZE, freezefs_init, nullptr, testfs_kill_anon, nullptr,
                               nullptr, {}};
fs_type freezefs_bdev_type = {"freezefs_bdev", FS_REQUIRES_DEV, freezefs_bdev_init, nullptr, testfs_kill_block,
                              nullptr, nullptr, {}};

// Registers the types on the first call only, because registrations last for the whole process.
// Every call clears fz, so errors to be injected must be set after the mount, and a second mount
// wipes the counts collected for the first.
mount_ref freeze_mount(fs_type *type, unsigned sb_flags = 0, const char *source = nullptr)
{
    static bool registered = false;
    if (!registered) {
        register_testfs();
        for (fs_type *t : {&freezefs_type, &freezefs_power_type, &freezefs_bdev_type})
            EXPECT_EQ(register_filesystem(t), 0);
        registered = true;
    }
    fz = {};
    return mount(type, sb_flags, source);
}

// Level 1 can be entered at once (the instance is not frozen for writing).
bool level1_free(super_block *sb)
{
    // The level has to be given back at once: if it were kept, this probe would itself count as a
    // writer and hold up the next freeze.
    if (!sb_start_write_trylock(sb))
        return false;
    sb_end_write(sb);
    return true;
}

// An owner is an untyped pointer compared by address. What matters is that these are two distinct
// objects, not what they spell.
const char owner_a[] = "A", owner_b[] = "B";

} // namespace

// Holder sequences: each row's steps in order, each with its result and the holder counts and
// state after it.
TEST_F(super_blocks, freezes_and_thaws_count_holders_and_owners)
{
    run([] {
        enum op { F, T };
        // For a thaw, -EINVAL has two meanings that only the counts tell apart: refused, with the
        // counts unchanged (a wrong owner), or one holder dropped while others keep the instance
        // frozen. In the first row the nested thaw returns -EINVAL and ucount still falls from 2
        // to 1.
        struct step {
            op what;
            unsigned who;
            const char *owner;
            int ret;
            int kcount, ucount;
            bool frozen;
        };
        // User and kernel holders are counted separately. N lets a holder kind freeze again while
        // it already holds one, and X ties the freeze to its owner.
        const unsigned U = FREEZE_BY_USER, K = FREEZE_BY_KERNEL, N = FREEZE_NESTED, X = FREEZE_EXCLUSIVE;
        struct row {
            const char *name;
            std::vector<step> steps;
        } rows[] = {
            {"user, then a nested block-layer freeze",
             {{F, U, nullptr, 0, 0, 1, true},
              {F, U | N, nullptr, 0, 0, 2, true},
              {T, U | N, nullptr, -EINVAL, 0, 1, true},
              {T, U, nullptr, 0, 0, 0, false}}},
            {"a second user freeze without the nested flag",
             {{F, U, nullptr, 0, 0, 1, true}, {F, U, nullptr, -EBUSY, 0, 1, true}, {T, U, nullptr, 0, 0, 0, false}}},
            {"an exclusive kernel freeze",
             {{F, K | X, owner_a, 0, 1, 0, true},
              {T, K | X, owner_b, -EINVAL, 1, 0, true},
              {T, K, nullptr, -EINVAL, 1, 0, true},
              {F, K | X, owner_b, -EBUSY, 1, 0, true},
              {T, K | X, owner_a, 0, 0, 0, false}}},
            {"a thaw of an unfrozen instance", {{T, U, nullptr, -EINVAL, 0, 0, false}}},
            // A first freeze without exactly one holder would leave an instance nobody can thaw.
            {"a first freeze naming no holder or both",
             {{F, 0, nullptr, -EINVAL, 0, 0, false}, {F, K | U, nullptr, -EINVAL, 0, 0, false},
              {F, N, nullptr, -EINVAL, 0, 0, false}}},
            {"kernel and user holders together",
             {{F, K, nullptr, 0, 1, 0, true},
              {F, U, nullptr, 0, 1, 1, true},
              {T, K, nullptr, -EINVAL, 0, 1, true},
              {T, K, nullptr, -EINVAL, 0, 1, true},
              {T, U, nullptr, 0, 0, 0, false}}},
        };
        // Each row gets an instance of its own, so the counts start from 0 and a row's result does
        // not depend on the ones before it.
        for (const row &r : rows) {
            mount_ref m = freeze_mount(&freezefs_type);
            ASSERT_EQ(m.err, 0);
            super_block *sb = m.sb;
            int active = atomic_read(&sb->s_active);
            for (size_t i = 0; i < r.steps.size(); i++) {
                const step &st = r.steps[i];
                int ret = st.what == F ? freeze_super(sb, st.who, st.owner) : thaw_super(sb, st.who, st.owner);
                EXPECT_EQ(ret, st.ret) << r.name << " step " << i;
                EXPECT_EQ(sb->s_writers.freeze_kcount, st.kcount) << r.name << " step " << i;
                EXPECT_EQ(sb->s_writers.freeze_ucount, st.ucount) << r.name << " step " << i;
                EXPECT_EQ(sb->s_writers.frozen, st.frozen ? FROZEN_COMPLETE : FROZEN_NONE) << r.name << " step " << i;
                // A frozen instance holds one extra active reference however many holders there
                // are: the first freeze takes it and the last thaw returns it.
                EXPECT_EQ(atomic_read(&sb->s_active), active + (st.frozen ? 1 : 0)) << r.name << " step " << i;
                EXPECT_EQ(level1_free(sb), !st.frozen) << r.name << " step " << i;
            }
            bool froze = false;
            for (const step &st : r.steps)
                froze |= st.what == F && st.ret == 0;
            // Only the freeze that really changes the state calls into the file system; further
            // holders just raise a count, so a row sees one call at most.
            EXPECT_EQ(fz.freeze_calls, froze ? 1 : 0) << r.name;
            EXPECT_EQ(fz.unfreeze_calls, fz.freeze_calls - (sb->s_writers.frozen ? 1 : 0)) << r.name;
            EXPECT_EQ(sb->s_writers.freeze_owner, nullptr) << r.name;
            unmount(m);
        }
    });
}

TEST_F(super_blocks, a_freeze_waits_for_writers_and_blocks_new_ones_until_the_thaw)
{
    run([] {
        workers w;
        worker &writer = w.spawn(), &freezer = w.spawn(), &late = w.spawn();
        mount_ref m = freeze_mount(&freezefs_type);
        ASSERT_EQ(m.err, 0);
        super_block *sb = m.sb;
        // The worker's function returns with level 1 still held, which stands for a write in
        // progress until sb_end_write below.
        workers::run(writer, [&] { sb_start_write(sb); });
        workers::start(freezer, [&] { freezer.ret = freeze_super(sb, FREEZE_BY_USER, nullptr); });
        settle();
        EXPECT_TRUE(freezer.busy) << "the freeze waits for the writer in level 1";
        // The state is set before the wait, so new writers are already turned away while the old
        // one finishes.
        EXPECT_EQ(sb->s_writers.frozen, FROZEN_WRITES);
        workers::start(late, [&] { late.ret = freeze_super(sb, FREEZE_BY_USER | FREEZE_NESTED, nullptr); });
        settle();
        EXPECT_TRUE(late.busy) << "a freeze meeting one in progress waits for it";
        // The last writer leaving lets the freeze finish, and that in turn wakes the nested
        // freeze, so one settle covers both.
        workers::run(writer, [&] { sb_end_write(sb); });
        settle();
        EXPECT_FALSE(freezer.busy);
        EXPECT_EQ(freezer.ret, 0);
        EXPECT_FALSE(late.busy);
        EXPECT_EQ(late.ret, 0) << "then counts its holder";
        EXPECT_EQ(sb->s_writers.frozen, FROZEN_COMPLETE);
        EXPECT_EQ(sb->s_writers.freeze_ucount, 2);
        EXPECT_EQ(fz.sync_calls, 2) << "sync_filesystem: without and with waiting";
        EXPECT_EQ(fz.freeze_calls, 1);

        bool entered = false;
        workers::start(late, [&] {
            sb_start_write(sb);
            entered = true;
            sb_end_write(sb);
        });
        settle();
        EXPECT_TRUE(late.busy) << "a write while frozen waits in level 1";
        EXPECT_FALSE(sb_start_write_trylock(sb)) << "an access-time update is skipped";
        // Two holders were counted. This thaw drops one, from 2 to 1, and reports -EINVAL because
        // the instance stays frozen.
        EXPECT_EQ(thaw_super(sb, FREEZE_BY_USER, nullptr), -EINVAL);
        settle();
        EXPECT_TRUE(late.busy) << "one holder remains";
        EXPECT_EQ(thaw_super(sb, FREEZE_BY_USER, nullptr), 0);
        settle();
        EXPECT_FALSE(late.busy);
        EXPECT_TRUE(entered);
        unmount(m);
    });
}

TEST_F(super_blocks, read_only_and_failing_freezes_keep_the_levels_balanced)
{
    run([] {
        // Read-only: neither sync nor freeze_fs, no level taken.
        mount_ref ro = freeze_mount(&freezefs_type, SBF_RDONLY);
        ASSERT_EQ(ro.err, 0);
        EXPECT_EQ(freeze_super(ro.sb, FREEZE_BY_USER, nullptr), 0);
        EXPECT_EQ(ro.sb->s_writers.frozen, FROZEN_COMPLETE);
        // Neither counter ever goes down, so a sum of 0 means that both are 0.
        EXPECT_EQ(fz.sync_calls + fz.freeze_calls, 0);
        // Frozen in state only: with no level taken, level 1 can still be entered, unlike on a
        // writable instance.
        EXPECT_TRUE(level1_free(ro.sb));
        EXPECT_EQ(thaw_super(ro.sb, FREEZE_BY_USER, nullptr), 0);
        EXPECT_EQ(fz.unfreeze_calls, 0);
        unmount(ro);

        // freeze_fs fails: writable again, every level released.
        mount_ref m = freeze_mount(&freezefs_type);
        ASSERT_EQ(m.err, 0);
        int active = atomic_read(&m.sb->s_active);
        test_log::clear();
        // Set after freeze_mount, which would have cleared it.
        fz.freeze_error = -EIO;
        EXPECT_EQ(freeze_super(m.sb, FREEZE_BY_USER, nullptr), -EIO);
        EXPECT_TRUE(has(test_log::text(), KERN_ERR "VFS:Filesystem freeze failed\n")) << test_log::text();
        EXPECT_EQ(m.sb->s_writers.frozen, FROZEN_NONE);
        EXPECT_EQ(m.sb->s_writers.freeze_ucount, 0);
        EXPECT_EQ(atomic_read(&m.sb->s_active), active);
        // A level still held by the failed freeze would refuse readers, so each is tried once and
        // released again.
        for (int level = 0; level < SB_FREEZE_LEVELS; level++) {
            EXPECT_TRUE(percpu_down_read_trylock(&m.sb->s_writers.rw_sem[level])) << level;
            percpu_up_read(&m.sb->s_writers.rw_sem[level]);
        }

        // unfreeze_fs fails: still frozen, the holder kept.
        fz.freeze_error = 0;
        ASSERT_EQ(freeze_super(m.sb, FREEZE_BY_USER, nullptr), 0);
        fz.unfreeze_error = -EIO;
        test_log::clear();
        EXPECT_EQ(thaw_super(m.sb, FREEZE_BY_USER, nullptr), -EIO);
        EXPECT_TRUE(has(test_log::text(), KERN_ERR "VFS: Filesystem thaw failed\n")) << test_log::text();
        EXPECT_EQ(m.sb->s_writers.frozen, FROZEN_COMPLETE);
        // The holder is counted again after the failed thaw, so the same thaw can be repeated; it
        // succeeds below once the error is cleared.
        EXPECT_EQ(m.sb->s_writers.freeze_ucount, 1);
        EXPECT_FALSE(level1_free(m.sb));
        fz.unfreeze_error = 0;
        EXPECT_EQ(thaw_super(m.sb, FREEZE_BY_USER, nullptr), 0);
        EXPECT_TRUE(level1_free(m.sb));
        unmount(m);
    });
}

TEST_F(super_blocks, the_suspend_freeze_takes_power_freeze_types_and_its_thaw_undoes_exactly_those)
{
    run([] {
        mount_ref power = freeze_mount(&freezefs_power_type);
        mount_ref plain = freeze_mount(&freezefs_type);
        ASSERT_EQ(power.err, 0);
        ASSERT_EQ(plain.err, 0);
        filesystems_freeze(false);
        EXPECT_EQ(power.sb->s_writers.frozen, FROZEN_COMPLETE);
        EXPECT_EQ(power.sb->s_writers.freeze_kcount, 1);
        // The owner marks the freeze as belonging to suspend, which is how the matching thaw finds
        // its own freezes and why the ownerless thaw below is refused.
        EXPECT_STREQ(static_cast<const char *>(power.sb->s_writers.freeze_owner), "filesystems_freeze");
        EXPECT_EQ(plain.sb->s_writers.frozen, FROZEN_NONE);
        EXPECT_EQ(thaw_super(power.sb, FREEZE_BY_KERNEL, nullptr), -EINVAL) << "the owner's holder";
        filesystems_thaw();
        EXPECT_EQ(power.sb->s_writers.frozen, FROZEN_NONE);
        EXPECT_EQ(power.sb->s_writers.freeze_kcount, 0);

        // With true, the types without FS_POWER_FREEZE are frozen as well.
        filesystems_freeze(true);
        EXPECT_EQ(power.sb->s_writers.frozen, FROZEN_COMPLETE);
        EXPECT_EQ(plain.sb->s_writers.frozen, FROZEN_COMPLETE);
        filesystems_thaw();
        EXPECT_EQ(power.sb->s_writers.frozen, FROZEN_NONE);
        EXPECT_EQ(plain.sb->s_writers.frozen, FROZEN_NONE);
        unmount(plain);
        unmount(power);
    });
}

TEST_F(super_blocks, emergency_thaw_of_a_frozen_device_completes_and_emergency_remount_forces_read_only)
{
    run([] {
        // Declared first and so destroyed last: the disk goes away when this lambda ends, by which
        // time the mount and the device's file must be gone.
        test_block_device dev;
        mount_ref m = freeze_mount(&freezefs_bdev_type, 0, "/dev/tb");
        ASSERT_EQ(m.err, 0);
        block_device *bdev = dev.bdev();
        ASSERT_EQ(bdev->bd_holder, m.sb);
        ASSERT_EQ(bdev->bd_holder_ops, &super_holder_ops);

        // The block layer freezes the device (its holder freeze), and user space the instance.
        atomic_inc(&bdev->bd_fsfreeze_count);
        // The holder's freeze slot is entered with bd_holder_lock held and releases it itself,
        // which is why no unlock follows.
        mutex_lock(&bdev->bd_holder_lock);
        ASSERT_EQ(bdev->bd_holder_ops->freeze(bdev), 0);
        ASSERT_EQ(freeze_super(m.sb, FREEZE_BY_USER | FREEZE_NESTED, nullptr), 0);
        // One holder from the device's freeze and one from the nested user freeze.
        EXPECT_EQ(m.sb->s_writers.freeze_ucount, 2);
        // The device's last thaw reaches the holder, which drops one holder but stays frozen:
        // the device keeps its freeze.
        EXPECT_EQ(bdev_thaw(bdev), -EINVAL);
        EXPECT_EQ(atomic_read(&bdev->bd_fsfreeze_count), 1);
        EXPECT_EQ(m.sb->s_writers.freeze_ucount, 1);
        EXPECT_EQ(m.sb->s_writers.frozen, FROZEN_COMPLETE);

        test_log::clear();
        emergency_thaw_all();
        // The thaw is only queued by the call above, so neither the log nor the state can be
        // checked until the queue has run.
        flush_workqueue(system_wq);
        std::string log = test_log::text();
        EXPECT_TRUE(has(log, KERN_WARNING "Emergency Thaw on tb\n")) << log;
        EXPECT_TRUE(has(log, KERN_WARNING "Emergency Thaw complete\n")) << log;
        EXPECT_EQ(m.sb->s_writers.frozen, FROZEN_NONE);
        EXPECT_EQ(m.sb->s_writers.freeze_ucount, 0);
        // The emergency thaw also undoes the freeze that the device had kept.
        EXPECT_EQ(atomic_read(&bdev->bd_fsfreeze_count), 0);
        EXPECT_TRUE(level1_free(m.sb));

        // A mount with a writer does not stop the forced remount.
        vfsmount *mnt = vfs_create_mount(m.fc);
        ASSERT_FALSE(IS_ERR(mnt));
        // A writer on the mount is what makes an ordinary change to read-only fail as busy; the
        // forced one goes ahead regardless.
        ASSERT_EQ(mnt_get_write_access(mnt), 0);
        test_log::clear();
        emergency_remount();
        flush_workqueue(system_wq);
        EXPECT_TRUE(m.sb->s_flags & SBF_RDONLY);
        EXPECT_TRUE(has(test_log::text(), "Emergency Remount complete\n")) << test_log::text();
        // Write access belongs to the mount, so it is returned before the last reference to the
        // mount is dropped.
        mnt_put_write_access(mnt);
        mntput(mnt);
        // The last put of the mount is task work: run it while the device still exists.
        task_work_run();
        // Waits for callbacks still pending after the mount's release, and then for work they may
        // have queued, before the instance is taken down.
        rcu_barrier();
        flush_workqueue(system_wq);
        unmount(m);
        // Closes the device's file now, before the destructor of dev removes the disk.
        task_work_run();
    });
}
