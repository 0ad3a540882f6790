// Online growing of mounted ext4 volumes made by mke2fs on a memory disk larger than the
// volume: filling a partial last group, adding groups batch by batch from the reserved
// descriptor blocks, the conversion to meta_bg when they run out, a target cut back to a group
// boundary, and the refusals of bad requests.  dumpe2fs and e2fsck -fn judge the result.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <sys/wait.h>

#include <asm/alloc_fault.h>
#include <vorel/buffer_head.h>
#include <vorel/console.h>
#include <vorel/cred.h>
#include <vorel/fcntl.h>
#include <vorel/ioctl.h>

#include <tests/shared/user_memory.h>
#include <tests/shared/without_caps.h>

#include "ext4_env.h"
#include "../mount_env.h"

using namespace vorel;
using namespace ext4_test;
namespace ei = ext4_images;

namespace {

struct ext4_resize : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr unsigned IOC_GROUP_EXTEND = 0x80046607;
constexpr unsigned IOC_GROUP_ADD = 0x80286608;
constexpr unsigned IOC_RESIZE_FS = 0x80086610;

// 1 KiB blocks in groups of 1024 blocks keep the volumes small; with 64bit a descriptor block
// holds 16 descriptors.
const std::string small_groups = "-t ext4 -b 1024 -g 1024 -N 512 -O 64bit,metadata_csum,flex_bg,has_journal,resize_inode";

struct volume {
    std::string dir, image;
    std::vector<uint8_t> bytes;
};

// A volume of fs_kib made by mke2fs on a disk of disk_kib.
volume make(unsigned fs_kib, unsigned disk_kib, const std::string &options)
{
    volume v;
    v.dir = ei::temp_dir();
    v.image = ei::make_volume(v.dir + "/vol.img", fs_kib, options);
    EXPECT_NE(v.image, "");
    v.bytes = ei::read_file(v.image);
    v.bytes.resize(size_t(disk_kib) * 1024, 0);
    return v;
}

long ioc(open_inode &o, unsigned cmd, const void *arg, size_t len)
{
    void *p = test_user::place(arg, len);
    return vfs_ioctl(o.f, cmd, reinterpret_cast<unsigned long>(p));
}

struct outcome {
    std::string log, image;
    long ret = 0;
};

// Mounts the volume read-write, runs fn on the root directory, unmounts; the image afterwards.
template <typename F>
outcome with_mount(volume &v, F fn, unsigned flags = 0, const std::vector<std::string> &options = {})
{
    outcome r;
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", options, flags);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode root(m, 2);
            ASSERT_EQ(root.err, 0);
            test_log::clear();
            r.ret = fn(m, root, disk);
            r.log = test_log::plain();
        }
        unmount_volume(m);
        r.image = v.dir + "/after.img";
        EXPECT_TRUE(disk.save(r.image));
    });
    return r;
}

long resize_to(open_inode &root, uint64_t blocks) { return ioc(root, IOC_RESIZE_FS, &blocks, sizeof blocks); }

std::string fsck(const std::string &img) { return ei::command_output("e2fsck -fn " + img + " 2>&1"); }
bool has_feature(const std::string &img, const std::string &name)
{
    std::string f = ei::field(ei::command_output("dumpe2fs -h " + img + " 2>/dev/null"), "Filesystem features");
    return (" " + f + " ").find(" " + name + " ") != std::string::npos;
}

TEST_F(ext4_resize, growing_to_the_current_size_changes_nothing)
{
    volume v = make(4096, 8192, small_groups);
    outcome r = with_mount(v, [](ext4_mount &, open_inode &root, image_disk &) { return resize_to(root, 4096); });
    EXPECT_EQ(r.ret, 0);
    EXPECT_TRUE(fs_test::has(r.log, "resizing filesystem from 4096 to 4096 blocks")) << r.log;
    EXPECT_FALSE(fs_test::has(r.log, "resized filesystem")) << r.log;
    EXPECT_EQ(ei::dumpe2fs(r.image).block_count, 4096u);
}

TEST_F(ext4_resize, a_partial_last_group_is_completed_then_groups_are_added)
{
    // 4500 blocks: groups 0-4, the last one partial.
    volume v = make(4500, 12288, small_groups);
    outcome r = with_mount(v, [](ext4_mount &m, open_inode &root, image_disk &) {
        long ret = resize_to(root, 12288);
        EXPECT_EQ(EXT4_SB(m.sb())->s_groups_count, 12u);
        return ret;
    });
    EXPECT_EQ(r.ret, 0) << r.log;
    EXPECT_TRUE(fs_test::has(r.log, "resizing filesystem from 4500 to 12288 blocks")) << r.log;
    EXPECT_TRUE(fs_test::has(r.log, "resized filesystem to 12288")) << r.log;
    ei::volume_facts f = ei::dumpe2fs(r.image);
    EXPECT_EQ(f.block_count, 12288u);
    EXPECT_EQ(f.groups, 12u);
    EXPECT_EQ(f.inode_count, 12u * f.inodes_per_group);
    EXPECT_TRUE(ei::e2fsck_clean(r.image)) << fsck(r.image);
}

TEST_F(ext4_resize, growing_by_the_last_group_alone_extends_it)
{
    volume v = make(4500, 8192, small_groups);
    outcome r = with_mount(v, [](ext4_mount &, open_inode &root, image_disk &) {
        uint32_t n = 5000;
        return ioc(root, IOC_GROUP_EXTEND, &n, sizeof n);
    });
    EXPECT_EQ(r.ret, 0) << r.log;
    EXPECT_EQ(ei::dumpe2fs(r.image).block_count, 5000u);
    EXPECT_TRUE(ei::e2fsck_clean(r.image)) << fsck(r.image);
}

TEST_F(ext4_resize, a_new_descriptor_block_takes_one_reserved_block)
{
    // 16 groups fill the first descriptor block; growing to 20 needs a second one.
    volume v = make(16384, 20480, small_groups + " -E resize=65536");
    unsigned before = unsigned(ei::field_u64(ei::command_output("dumpe2fs -h " + v.image + " 2>/dev/null"),
                                             "Reserved GDT blocks"));
    ASSERT_GT(before, 1u);
    outcome r = with_mount(v, [](ext4_mount &, open_inode &root, image_disk &) { return resize_to(root, 20480); });
    EXPECT_EQ(r.ret, 0) << r.log;
    std::string h = ei::command_output("dumpe2fs -h " + r.image + " 2>/dev/null");
    EXPECT_EQ(ei::field_u64(h, "Reserved GDT blocks"), before - 1);
    EXPECT_EQ(ei::dumpe2fs(r.image).block_count, 20480u);
    EXPECT_TRUE(ei::e2fsck_clean(r.image)) << fsck(r.image);
}

TEST_F(ext4_resize, running_out_of_reserved_blocks_converts_to_meta_bg_and_goes_on)
{
    // Room for 32 groups (two descriptor blocks, one reserved); the target needs four.
    volume v = make(4096, 65536, small_groups + " -E resize=32768");
    outcome r = with_mount(v, [](ext4_mount &, open_inode &root, image_disk &) { return resize_to(root, 65536); });
    EXPECT_EQ(r.ret, 0) << r.log;
    EXPECT_TRUE(fs_test::has(r.log, "Converting file system to meta_bg")) << r.log;
    EXPECT_TRUE(fs_test::has(r.log, "resized filesystem to 65536")) << r.log;
    EXPECT_EQ(ei::dumpe2fs(r.image).block_count, 65536u);
    EXPECT_TRUE(has_feature(r.image, "meta_bg"));
    EXPECT_FALSE(has_feature(r.image, "resize_inode"));
    EXPECT_TRUE(ei::e2fsck_clean(r.image)) << fsck(r.image);
}

TEST_F(ext4_resize, an_unreadable_new_bitmap_with_checksums_fails_the_batch_with_eio)
{
    // Groups 4-7 come as one batch whose inode bitmaps stay uninitialised: with checksums their
    // blocks are read for the descriptors.  Where the bitmaps go, from a run without the fault.
    volume good = make(4096, 8192, small_groups);
    outcome ok = with_mount(good, [](ext4_mount &, open_inode &root, image_disk &) { return resize_to(root, 8192); });
    ASSERT_EQ(ok.ret, 0) << ok.log;
    ei::volume_facts f = ei::dumpe2fs(ok.image);
    ASSERT_EQ(f.groups, 8u);
    uint64_t bitmap = f.inode_bitmaps[5];
    volume v = make(4096, 8192, small_groups);
    outcome r = with_mount(v, [&](ext4_mount &m, open_inode &root, image_disk &disk) {
        disk.md->inject.push_back({bitmap * 2, BLK_STS_IOERR});
        long ret = resize_to(root, 8192);
        // The last group was completed; the batch was not added.
        EXPECT_EQ(EXT4_SB(m.sb())->s_groups_count, 4u);
        EXPECT_EQ(ext4_blocks_count(m.sb()), 4097u);
        return ret;
    });
    EXPECT_EQ(r.ret, -EIO) << r.log;
    EXPECT_TRUE(fs_test::has(r.log, "EXT4-fs error (device e4) in ")) << r.log;
    EXPECT_TRUE(fs_test::has(r.log, ": IO failure\n")) << r.log;
    EXPECT_FALSE(fs_test::has(r.log, "resized filesystem to 8192")) << r.log;
    EXPECT_TRUE(fs_test::has(r.log, "resized filesystem to 4097")) << r.log;
    ei::volume_facts after = ei::dumpe2fs(r.image);
    EXPECT_EQ(after.block_count, 4097u);
    EXPECT_EQ(after.groups, 4u);
    // Nothing of the failed batch reached the volume (the resize inode lists no reserved blocks
    // of groups it does not have).
    EXPECT_TRUE(ei::e2fsck_clean(r.image)) << fsck(r.image);
}

TEST_F(ext4_resize, a_last_group_too_small_for_its_metadata_is_cut_back)
{
    // Group 8 would start at block 8193 and hold only 20 blocks.
    volume v = make(4097, 9216, small_groups);
    outcome r = with_mount(v, [](ext4_mount &, open_inode &root, image_disk &) { return resize_to(root, 8193 + 20); });
    EXPECT_EQ(r.ret, 0) << r.log;
    EXPECT_EQ(ei::dumpe2fs(r.image).block_count, 8193u);
    EXPECT_TRUE(ei::e2fsck_clean(r.image)) << fsck(r.image);
}

TEST_F(ext4_resize, backup_superblocks_follow_the_sparse_groups)
{
    volume v = make(4096, 28672, small_groups + " -E resize=65536");
    outcome r = with_mount(v, [](ext4_mount &, open_inode &root, image_disk &) { return resize_to(root, 28672); });
    EXPECT_EQ(r.ret, 0) << r.log;
    std::string all = ei::command_output("dumpe2fs " + r.image + " 2>/dev/null");
    std::vector<unsigned> with_backup;
    for (unsigned g = 0; g < 28; g++) {
        size_t p = all.find("Group " + std::to_string(g) + ":");
        size_t e = all.find("\nGroup ", p + 1);
        if (all.substr(p, e - p).find("superblock at") != std::string::npos)
            with_backup.push_back(g);
    }
    EXPECT_EQ(with_backup, (std::vector<unsigned>{0, 1, 3, 5, 7, 9, 25, 27}));
    // Each backup records its own group number.
    std::string b = ei::command_output("dumpe2fs -h -o superblock=" + std::to_string(25 * 1024 + 1) +
                                       " -o blocksize=1024 " + r.image + " 2>/dev/null");
    EXPECT_EQ(ei::field_u64(b, "Block count"), 28672u) << b;
    EXPECT_TRUE(ei::e2fsck_clean(r.image)) << fsck(r.image);
}

// ---- A backup that cannot be updated -------------------------------------------------------------

// Watches the log as a console: from the line the debug option prints once a batch of groups is
// in place (the descriptors and the superblock written, the backups next) every buffer the
// device cache creates for a caller that may not enter the file system fails, until the
// warning of the failed backup update.
namespace backup_fault {
bool armed_seen, warned_seen;
void watch(console *, const char *text, unsigned count)
{
    std::string_view s(text, count);
    if (s.find("EXT4-fs: added group ") != std::string_view::npos) {
        hosted_alloc_faults.fail_slab_gfp = GFP_NOFS | __GFP_ACCOUNT;
        armed_seen = true;
    }
    if (s.find("can't update backup for group") != std::string_view::npos) {
        hosted_alloc_faults.fail_slab_gfp = 0;
        warned_seen = true;
    }
}
} // namespace backup_fault

TEST_F(ext4_resize, a_backup_that_cannot_be_updated_marks_the_volume_not_clean)
{
    // Four full groups; groups 4-7 come as one batch, then the superblock copies go to groups
    // 1, 3, 5 and 7.  Group 1's copy is in the device cache already, group 3's buffer cannot be
    // had.
    volume v = make(4097, 8193, small_groups);
    outcome r = with_mount(
        v,
        [](ext4_mount &m, open_inode &root, image_disk &) {
            buffer_head *bh = __bread(m.sb()->s_bdev, 1025, 1024);
            EXPECT_NE(bh, nullptr);
            brelse(bh);
            int level = console_level;
            console_level = 15;
            backup_fault::armed_seen = backup_fault::warned_seen = false;
            console watcher = {.name = "bkfault", .write = backup_fault::watch, .flags = CON_ENABLED, .index = -1};
            register_console(&watcher);
            long ret = resize_to(root, 8193);
            unregister_console(&watcher);
            hosted_alloc_faults.fail_slab_gfp = 0;
            console_level = level;
            EXPECT_TRUE(backup_fault::armed_seen);
            EXPECT_TRUE(backup_fault::warned_seen);
            // The volume stays in use with the new groups, marked for checking.
            ext4_sb_info *sbi = EXT4_SB(m.sb());
            EXPECT_EQ(sbi->s_groups_count, 8u);
            EXPECT_EQ(sbi->s_mount_state & EXT4_VALID_FS, 0u);
            EXPECT_EQ(le16_to_cpu(sbi->s_es->s_state) & EXT4_VALID_FS, 0u);
            return ret;
        },
        0, {"debug"});
    // The failure is only logged: the resize itself succeeds.
    EXPECT_EQ(r.ret, 0) << r.log;
    EXPECT_TRUE(fs_test::has(r.log, "can't update backup for group 3 (err -12), forcing fsck on next reboot")) << r.log;
    EXPECT_TRUE(fs_test::has(r.log, "resized filesystem to 8193")) << r.log;
    std::string h = ei::command_output("dumpe2fs -h " + r.image + " 2>/dev/null");
    EXPECT_EQ(ei::field(h, "Filesystem state"), "not clean") << h;
    EXPECT_EQ(ei::field_u64(h, "Block count"), 8193u);
    // Group 1's copy was updated, group 3's was not.
    auto backup_count = [&](unsigned block) {
        return ei::field_u64(ei::command_output("dumpe2fs -h -o superblock=" + std::to_string(block) +
                                                " -o blocksize=1024 " + r.image + " 2>/dev/null"),
                             "Block count");
    };
    EXPECT_EQ(backup_count(1025), 8193u);
    EXPECT_EQ(backup_count(3073), 4097u);
    // The rest of the volume is whole: the check finds nothing to mend, and a repairing run
    // has only the mark to clear.
    EXPECT_TRUE(ei::e2fsck_clean(r.image)) << fsck(r.image);
    int status = -1;
    std::string fixed = ei::command_output("e2fsck -fy " + r.image + " 2>&1", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << fixed;
    h = ei::command_output("dumpe2fs -h " + r.image + " 2>/dev/null");
    EXPECT_EQ(ei::field(h, "Filesystem state"), "clean") << h;
    EXPECT_TRUE(ei::e2fsck_clean(r.image)) << fsck(r.image);
}

// ---- Refusals -----------------------------------------------------------------------------------

TEST_F(ext4_resize, bad_requests_are_refused_and_change_nothing)
{
    volume v = make(4500, 8192, small_groups);
    struct group_record {
        uint32_t group, pad;
        uint64_t block_bitmap, inode_bitmap, inode_table;
        uint32_t blocks;
        uint16_t reserved, unused;
    };
    static_assert(sizeof(group_record) == 40);
    outcome r = with_mount(v, [](ext4_mount &m, open_inode &root, image_disk &disk) {
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        size_t writes = disk.writes();
        EXPECT_EQ(resize_to(root, 4000), -EINVAL);
        EXPECT_TRUE(fs_test::has(test_log::plain(), "can't shrink FS - resize aborted")) << test_log::plain();
        // Past the end of the device: its last block cannot be read.
        EXPECT_EQ(resize_to(root, 8193), -ENOSPC);
        EXPECT_TRUE(fs_test::has(test_log::plain(), "can't read last block, resize aborted"));
        test_creds::without_caps([&] { EXPECT_EQ(resize_to(root, 8192), -EPERM); });
        // A resize already running.
        set_bit(EXT4_FLAGS_RESIZING, &sbi->s_ext4_flags);
        EXPECT_EQ(resize_to(root, 8192), -EBUSY);
        uint32_t n = 5000;
        EXPECT_EQ(ioc(root, IOC_GROUP_EXTEND, &n, sizeof n), -EBUSY);
        clear_bit(EXT4_FLAGS_RESIZING, &sbi->s_ext4_flags);
        // Group-add records of the next group (at a group boundary after an extension).
        uint32_t full = 5121;
        EXPECT_EQ(ioc(root, IOC_GROUP_EXTEND, &full, sizeof full), 0);
        writes = disk.writes();
        uint64_t start = 5121;
        group_record same{5, 0, start + 10, start + 10, start + 20, 1024, 0, 0};
        group_record past{5, 0, start + 10, start + 11, start + 1020, 1024, 0, 0};
        group_record wrong_group{7, 0, start + 10, start + 11, start + 20, 1024, 0, 0};
        for (group_record *g : {&same, &past, &wrong_group})
            EXPECT_EQ(ioc(root, IOC_GROUP_ADD, g, sizeof *g), -EINVAL) << g->inode_table;
        EXPECT_TRUE(fs_test::has(test_log::plain(), "Block bitmap same as inode bitmap")) << test_log::plain();
        EXPECT_TRUE(fs_test::has(test_log::plain(), "Inode table not in group"));
        EXPECT_EQ(disk.writes(), writes);
        EXPECT_EQ(sbi->s_groups_count, 5u);
        return 0L;
    });
    ei::volume_facts f = ei::dumpe2fs(r.image);
    EXPECT_EQ(f.block_count, 5121u);
    EXPECT_TRUE(ei::e2fsck_clean(r.image)) << fsck(r.image);
}

TEST_F(ext4_resize, a_read_only_mount_refuses)
{
    volume v = make(4500, 8192, small_groups);
    outcome r = with_mount(
        v, [](ext4_mount &, open_inode &root, image_disk &) { return resize_to(root, 8192); }, SBF_RDONLY);
    EXPECT_EQ(r.ret, -EROFS);
    EXPECT_EQ(ei::dumpe2fs(r.image).block_count, 4500u);
}

} // namespace
