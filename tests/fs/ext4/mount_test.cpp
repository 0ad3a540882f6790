// Read-only mounts of ext4 volumes made by mke2fs, on a memory disk: statfs and the root inode
// against what dumpe2fs and debugfs report, the mount-table text, the mount message, nothing
// written; the refusals and the table of corrupt images; the option parser's cases.
#include <gtest/gtest.h>

#include <algorithm>

#include <vorel/seq_file.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;

namespace {

// Each test gets a fresh fixture, so SetUp runs once per test, and no test may rely on state left
// by an earlier one. The message limit is set after the boot: 64 messages per 30 seconds of
// jiffies, more than one test's mounts log.
struct ext4_mounts : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // The messages these tests read are not used up by the mounts of earlier tests.
        ratelimit_state_init(&ext4_mount_msg_ratelimit, 30 * HZ, 64);
    }
};

// statfs and the root inode of a mounted volume against the tools' reports of its image.
void expect_matches_tools(super_block *sb, const std::string &image, uint64_t extent_reserve)
{
    // The expectations come from the tools' view of the image file, while sb is the mount of an
    // in-memory copy. The two agree only as long as the image at this path is the one that was
    // mounted, unedited.
    ext4_images::volume_facts f = ext4_images::dumpe2fs(image);
    // A failed ASSERT returns from this helper only, and the calling test goes on to its next
    // statement.
    ASSERT_TRUE(f.ok);
    kstatfs st = {};
    ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
    EXPECT_EQ(st.f_type, 0xEF53u);
    EXPECT_EQ(uint64_t(st.f_bsize), f.block_size);
    // The block count leaves out the metadata overhead, so it is smaller than the volume's own
    // count, while f_bfree is compared as it stands.
    EXPECT_EQ(st.f_blocks, f.block_count - f.overhead);
    EXPECT_EQ(st.f_bfree, f.free_blocks);
    uint64_t reserved = f.reserved_blocks + extent_reserve;
    // The subtraction stops at zero. With 100 free blocks and 120 reserved, an unsigned difference
    // would wrap to a huge number where statfs has to report 0.
    EXPECT_EQ(st.f_bavail, f.free_blocks > reserved ? f.free_blocks - reserved : 0);
    EXPECT_EQ(st.f_files, f.inode_count);
    EXPECT_EQ(st.f_ffree, f.free_inodes);
    EXPECT_EQ(st.f_namelen, 255u);
    // Builds a little-endian 32-bit word from four UUID bytes: 11 22 33 44 gives 0x44332211. The
    // cast comes before the shift because a byte of 0x80 or more, promoted to int and shifted by
    // 24, would run into the sign bit.
    auto word = [&](int i) {
        return uint32_t(f.uuid_bytes[i]) | uint32_t(f.uuid_bytes[i + 1]) << 8 | uint32_t(f.uuid_bytes[i + 2]) << 16 |
               uint32_t(f.uuid_bytes[i + 3]) << 24;
    };
    // The 16 UUID bytes are folded into the 8 of f_fsid: bytes 0-3 XOR bytes 8-11 here, bytes 4-7
    // XOR bytes 12-15 in the second word.
    EXPECT_EQ(uint32_t(st.f_fsid.val[0]), word(0) ^ word(8));
    EXPECT_EQ(uint32_t(st.f_fsid.val[1]), word(4) ^ word(12));

    // Inode 2 is the root directory on every ext4 volume.
    ext4_images::inode_facts r = ext4_images::debugfs_stat(image, 2);
    ASSERT_TRUE(r.ok);
    inode *root = d_inode(sb->s_root);
    EXPECT_EQ(r.type, "directory");
    // The tool's mode holds the permission bits alone, so the directory type is added before the
    // comparison.
    EXPECT_EQ(root->i_mode, S_IFDIR | r.mode);
    EXPECT_EQ(root->i_uid, r.uid);
    EXPECT_EQ(root->i_gid, r.gid);
    EXPECT_EQ(inode_nlink(root), r.links);
    EXPECT_EQ(uint64_t(root->i_size), r.size);
    EXPECT_EQ(root->i_blocks, r.blockcount);
    EXPECT_EQ(root->i_mtime_sec, r.mtime.sec);
    EXPECT_EQ(root->i_mtime_nsec, r.mtime.nsec);
    EXPECT_EQ(root->i_atime_sec, r.atime.sec);
    EXPECT_EQ(root->i_atime_nsec, r.atime.nsec);
    EXPECT_EQ(root->i_ctime_sec, r.ctime.sec);
    // Only the low 31 bits are compared. They hold any nanosecond count below 1000000000, so a top
    // bit set in the field does not upset the match.
    EXPECT_EQ(root->i_ctime_nsec & 0x7fffffff, r.ctime.nsec);
}

} // namespace

TEST_F(ext4_mounts, a_checksummed_64bit_volume_mounts_read_only_as_the_tools_describe_it)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, csum64_options, &path);
    ASSERT_FALSE(img.empty());
    ext4_images::volume_facts f = ext4_images::dumpe2fs(path);
    fs_test::run([&] {
        image_disk disk(img);
        // Counted after the disk is set up and before the mount, so that seen[first] is the
        // mount's own first request whatever was recorded earlier.
        size_t first = disk.md->seen.size();
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        // 4 KiB blocks on 512-byte sectors: the superblock is read as 1 KiB block 1, then, with
        // the block size at 4096, again as block 0 (at offset 1024 in it).
        ASSERT_GE(disk.md->seen.size(), first + 2);
        EXPECT_EQ(disk.md->seen[first].sector, 2u);
        EXPECT_EQ(disk.md->seen[first].size, 1024u);
        EXPECT_EQ(disk.md->seen[first + 1].sector, 0u);
        EXPECT_EQ(disk.md->seen[first + 1].size, 4096u);
        EXPECT_TRUE(has(m.log, "EXT4-fs (e4): mounted filesystem " + f.uuid +
                                   " ro without journal. Quota mode: disabled.")) << m.log;
        EXPECT_EQ(m.sb()->s_blocksize, 4096u);
        EXPECT_EQ(m.sb()->s_magic, 0xEF53u);
        // 256-byte inodes: nanosecond time stamps up to 2446.
        EXPECT_EQ(m.sb()->s_time_gran, 1u);
        // The 32-bit signed seconds are extended by two epoch bits: 3 * 2^32 + 0x7FFFFFFF =
        // 0x37FFFFFFF.
        EXPECT_EQ(m.sb()->s_time_max, 0x37FFFFFFFLL);
        // The extent reserve is a fiftieth of the blocks, at most 4096. A volume of 16384 blocks
        // reserves 327, and the cap takes over at 204800 blocks.
        uint64_t reserve = f.block_count / 50 < 4096 ? f.block_count / 50 : 4096;
        expect_matches_tools(m.sb(), path, reserve);
        EXPECT_EQ(show_options(m.sb()), "") << "defaults are not shown";
        unmount_volume(m);
        // Checked after the unmount, so writes made while unmounting count too. The request count
        // also catches a write that stores the same bytes, which the comparison of contents would
        // miss.
        EXPECT_EQ(disk.writes(), 0u);
        EXPECT_EQ(disk.bytes(), img) << "a read-only mount writes nothing";
        EXPECT_TRUE(has(test_log::plain(), "EXT4-fs (e4): unmounting filesystem " + f.uuid + "."));
    });
}

TEST_F(ext4_mounts, a_1k_volume_with_crc16_descriptors_and_128_byte_inodes_mounts)
{
    std::string path;
    std::vector<uint8_t> img = volume(16384, std::string(crc16_options) + " -I 128", &path);
    ASSERT_FALSE(img.empty());
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        EXPECT_EQ(m.sb()->s_blocksize, 1024u);
        // 128-byte inodes: one-second granularity up to 2038.
        EXPECT_EQ(m.sb()->s_time_gran, 1000000000u);
        EXPECT_EQ(m.sb()->s_time_max, 0x7FFFFFFFLL);
        // No extent reserve is expected on this volume, so f_bavail is the free blocks less the
        // superblock's reserved blocks.
        expect_matches_tools(m.sb(), path, 0);
        unmount_volume(m);
        EXPECT_EQ(disk.bytes(), img);
    });
}

TEST_F(ext4_mounts, a_backup_superblock_named_by_sb_is_used_and_shown)
{
    std::vector<uint8_t> img = volume(16384, crc16_options);
    // Spoil the primary superblock: only the backup at 1 KiB block 8193 can serve.
    img[ext4_images::SB + 0x38] = 0;
    fs_test::run([&] {
        image_disk disk(img);
        // The plain mount has to fail first. That shows the primary is unusable, so the success of
        // the next mount can only come from the backup.
        ext4_mount bad = mount_volume("ext4");
        EXPECT_EQ(bad.err(), -EINVAL);
        // The number counts 1 KiB blocks. Group 0 starts at block 1 and has 8192 blocks, so group
        // 1, with its backup, starts at 8193.
        ext4_mount m = mount_volume("ext4", {"sb=8193"});
        ASSERT_EQ(m.err(), 0) << m.log;
        EXPECT_EQ(show_options(m.sb()), ",sb=8193");
        unmount_volume(m);
        // The primary is still spoiled afterwards: mounting from the backup does not repair it.
        EXPECT_EQ(disk.bytes(), img);
    });
}

// ---- Refusals --------------------------------------------------------------------------------

TEST_F(ext4_mounts, refusals_name_the_reason)
{
    // A null options pointer mounts without options, and a null edit leaves the volume as made.
    // The message is looked for anywhere in the log, so a row may give only part of the line.
    struct refusal {
        const char *what;
        const char *options;
        const char *type;
        void (*edit)(std::vector<uint8_t> &img);
        int err;
        const char *message;
    };
    // The bad magic row leaves the checksum stale as well, yet expects the magic message, so the
    // magic must be judged before the checksum. In the last rows 2147484 is just past the limit in
    // its message, and 3 is not a power of 2.
    static const refusal cases[] = {
        {"bad magic", nullptr, "ext4", [](std::vector<uint8_t> &i) { ext4_images::put_le16(i, ext4_images::SB + 0x38, 0x1234); },
         -EINVAL, "EXT4-fs (e4): VFS: Can't find ext4 filesystem"},
        {"a flipped byte under the superblock checksum", nullptr, "ext4",
         [](std::vector<uint8_t> &i) { i[ext4_images::SB + 0x78] ^= 0x40; }, -EBADMSG,
         "EXT4-fs (e4): VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?"},
        {"an unknown incompatible feature", nullptr, "ext4",
         [](std::vector<uint8_t> &i) {
             // The new bit is added to the features already there, and the message still names
             // 40000 alone, so only the unsupported bits are reported.
             ext4_images::put_le32(i, ext4_images::SB + 0x60, ext4_images::le32_at(i, ext4_images::SB + 0x60) | 0x40000);
             // Without a new checksum the mount would stop at -EBADMSG, as in the flipped byte
             // row, and never reach the feature check.
             ext4_images::reseal_superblock(i);
         },
         -EINVAL, "EXT4-fs (e4): Couldn't mount because of unsupported optional features (40000)"},
        {"an extent volume as ext3", nullptr, "ext3", nullptr, -EINVAL,
         "EXT4-fs (e4): couldn't mount as ext3 due to feature incompatibilities"},
        {"commit=7 without a journal", "commit=7", "ext4", nullptr, -EINVAL,
         "EXT4-fs (e4): can't mount with commit=, fs mounted w/o journal"},
        {"an unknown option", "frobnicate", "ext4", nullptr, -EINVAL, "Unknown parameter"},
        {"commit=2147484", "commit=2147484", "ext4", nullptr, -EINVAL,
         "EXT4-fs: Invalid commit interval 2147484, must be smaller than 2147483"},
        {"inode_readahead_blks=3", "inode_readahead_blks=3", "ext4", nullptr, -EINVAL,
         "EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31"},
    };
    std::vector<uint8_t> good = volume(8192, csum64_options);
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row edits its own copy, so no damage carries over to the next one.
        std::vector<uint8_t> img = good;
        if (c.edit)
            c.edit(img);
        fs_test::run([&] {
            image_disk disk(img);
            std::vector<std::string> opts;
            if (c.options)
                opts.push_back(c.options);
            ext4_mount m = mount_volume(c.type, opts);
            EXPECT_EQ(m.err(), c.err);
            EXPECT_TRUE(has(m.log, c.message)) << m.log;
            // A mount that succeeds against expectation is still taken down, so the next row
            // starts without it. This is why the checks above are EXPECT, which carries on after a
            // failure.
            if (!m.err())
                unmount_volume(m);
            EXPECT_EQ(disk.bytes(), img);
        });
    }
}

TEST_F(ext4_mounts, a_silent_mount_of_a_foreign_volume_says_nothing)
{
    // 4 MiB of zeros, so the magic reads as 0 and no file system is found.
    std::vector<uint8_t> img(4 << 20, 0);
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4", {}, SBF_RDONLY | EXT4_SB_SILENT);
        // Silence affects the message only; the error is the same as for a loud mount.
        EXPECT_EQ(m.err(), -EINVAL);
        EXPECT_FALSE(has(m.log, "Can't find ext4 filesystem")) << m.log;
    });
}

TEST_F(ext4_mounts, a_plain_volume_mounts_as_ext2_and_a_descriptor_with_a_bad_checksum_still_mounts)
{
    std::string path;
    std::vector<uint8_t> plain = volume(8192, "-t ext2 -b 1024 -I 128", &path);
    std::vector<uint8_t> crc = volume(8192, crc16_options);
    fs_test::run([&] {
        {
            // The inner braces end this disk's life before the second one is made.
            image_disk disk(plain);
            ext4_mount m = mount_volume("ext2");
            ASSERT_EQ(m.err(), 0) << m.log;
            EXPECT_TRUE(has(m.log, "EXT4-fs (e4): mounting ext2 file system using the ext4 subsystem")) << m.log;
            unmount_volume(m);
        }
        {
            // Group 0's descriptor (at 1 KiB block 2) with its free-inode count changed.
            std::vector<uint8_t> img = crc;
            size_t d = 2048;
            // The stored checksum, at 0x1E in the descriptor, is needed below for the text of the
            // message. The edit touches only the count at 0x0E and leaves this field stale.
            uint16_t stored = ext4_images::le16_at(img, d + 0x1E);
            img[d + 0x0E] ^= 1;
            image_disk disk(img);
            ext4_mount m = mount_volume("ext4");
            ASSERT_EQ(m.err(), 0) << m.log;
            // The computed checksum is that of the changed bytes: the check reports it against
            // the stored one, which is the checksum of the original.
            std::string want = "ext4_check_descriptors: Checksum for group 0 failed (";
            EXPECT_TRUE(has(m.log, want)) << m.log;
            EXPECT_TRUE(has(m.log, "!=" + std::to_string(stored) + ")")) << m.log;
            unmount_volume(m);
            EXPECT_EQ(disk.bytes(), img);
        }
    });
}

// ---- Corrupt images --------------------------------------------------------------------------

TEST_F(ext4_mounts, corrupt_images_are_refused_with_the_reason_and_nothing_written)
{
    std::string path;
    std::vector<uint8_t> good = volume(8192, crc16_options, &path);
    ext4_images::volume_facts f = ext4_images::dumpe2fs(path);
    ASSERT_TRUE(f.ok);
    // The root inode's slot: group 0's inode table, the second slot.
    uint32_t inode_size = ext4_images::le16_at(good, ext4_images::SB + 0x58);
    // Inode numbers start at 1, so inode 2 lies one inode size into the table. With the table at
    // block 100, 1024-byte blocks and 128-byte inodes, that is 102400 + 128 = 102528.
    size_t root = size_t(f.inode_tables[0] * f.block_size + inode_size);
    // The offset counts from the start of the image, and the width is the field's size in bytes, 2
    // or 4.
    struct corruption {
        const char *what;
        size_t off;
        int width;
        uint32_t value;
        int err;
        const char *message;
    };
    test_log::expect_report("group descriptors corrupted!");
    // Superblock edits need no new checksum on this volume. 8193 inodes per group is one more than
    // the 8192 bits of a 1 KiB bitmap block, block 9000 lies past the 8192 of the volume, and mode
    // 0x81A4 is a regular file with permissions 0644.
    const corruption cases[] = {
        {"log block size 7", ext4_images::SB + 0x18, 4, 7, -EINVAL, "Invalid log block size: 7"},
        {"log cluster size 21", ext4_images::SB + 0x1C, 4, 21, -EINVAL, "Invalid log cluster size: 21"},
        {"no inodes per group", ext4_images::SB + 0x28, 4, 0, -EINVAL, "invalid inodes per group: 0"},
        {"inodes per group beyond 8 per bit", ext4_images::SB + 0x28, 4, 8193, -EINVAL, "invalid inodes per group: 8193"},
        {"block count beyond the device", ext4_images::SB + 0x04, 4, 9000, -EINVAL,
         "bad geometry: block count 9000 exceeds size of device (8192 blocks)"},
        {"a block bitmap outside its group", 2048 + 0x00, 4, 9000, -EUCLEAN,
         "group descriptors corrupted!"},
        {"a root inode that is a file", root + 0, 2, 0x81A4, -EUCLEAN, "corrupt root inode, run e2fsck"},
        {"a root inode of size 0", root + 4, 4, 0, -EUCLEAN, "corrupt root inode, run e2fsck"},
        {"an unsupported inode size", ext4_images::SB + 0x58, 2, 100, -EINVAL, "unsupported inode size: 100"},
        {"a descriptor size without 64bit ignored, 64bit with size 48", ext4_images::SB + 0x60, 4,
         ext4_images::le32_at(good, ext4_images::SB + 0x60) | 0x80, -EINVAL, "unsupported descriptor size 0"},
    };
    for (const corruption &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img = good;
        // The width matters: a 4-byte store into a 2-byte field, such as the inode's mode, would
        // also overwrite the field after it.
        if (c.width == 4)
            ext4_images::put_le32(img, c.off, c.value);
        else
            ext4_images::put_le16(img, c.off, uint16_t(c.value));
        fs_test::run([&] {
            image_disk disk(img);
            ext4_mount m = mount_volume("ext4");
            EXPECT_EQ(m.err(), c.err);
            EXPECT_TRUE(has(m.log, c.message)) << m.log;
            if (!m.err())
                unmount_volume(m);
            EXPECT_EQ(disk.writes(), 0u);
            EXPECT_EQ(disk.bytes(), img);
        });
    }
}

// ---- The parser and the text of the options --------------------------------------------------

TEST_F(ext4_mounts, options_apply_and_show_as_the_mount_table_text)
{
    std::vector<uint8_t> img = volume(8192, csum64_options);
    struct shown {
        std::vector<std::string> options;
        const char *text;
    };
    // An empty text means the option was accepted and left nothing to show. commit=0 passes here
    // although commit=7 is refused on a volume without a journal. Of nogrpid and grpid the later
    // one wins, and noload is shown under its other name, norecovery.
    const shown cases[] = {
        {{"commit=0"}, ""},
        {{"inode_readahead_blks=0"}, ",inode_readahead_blks=0"},
        {{"errors=panic"}, ",errors=panic"},
        {{"errors=continue"}, ""},
        {{"errors=remount-ro"}, ",errors=remount-ro"},
        {{"minixdf", "nogrpid", "grpid"}, ",minixdf,grpid"},
        {{"resuid=1000", "resgid=50"}, ",resuid=1000,resgid=50"},
        {{"noload"}, ",norecovery"},
        {{"oldalloc"}, ""},
        {{"nobarrier", "max_dir_size_kb=64"}, ",nobarrier,max_dir_size_kb=64"},
    };
    for (const shown &c : cases) {
        SCOPED_TRACE(c.text);
        fs_test::run([&] {
            image_disk disk(img);
            ext4_mount m = mount_volume("ext4", c.options);
            ASSERT_EQ(m.err(), 0) << m.log;
            EXPECT_EQ(show_options(m.sb()), c.text);
            unmount_volume(m);
        });
    }
}

TEST_F(ext4_mounts, the_superblock_option_string_applies_and_skips_empty_pieces)
{
    std::vector<uint8_t> img = volume(8192, crc16_options);
    // The empty piece and the one with no name before the equals sign must be passed over, not end
    // the parsing: debug comes after both and has to take effect.
    const char opts[] = "noload,,=x,debug";
    // sizeof counts the terminating zero, so the string is stored with its end, 17 bytes in all.
    std::copy(opts, opts + sizeof opts, img.begin() + ext4_images::SB + 0x200);
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        EXPECT_TRUE(sbi->s_mount_opt & EXT4_MOUNT_NOLOAD);
        EXPECT_TRUE(sbi->s_mount_opt & EXT4_MOUNT_DEBUG);
        // Options from the superblock are defaults: not shown.
        EXPECT_EQ(show_options(m.sb()), "");
        // The debug option brings out this line. The volume's 8192 blocks of 1 KiB fit in a single
        // group, hence gc=1.
        EXPECT_TRUE(has(m.log, "[EXT4 FS bs=1024, gc=1, bpg=8192, ipg=")) << m.log;
        unmount_volume(m);
    });
}

TEST_F(ext4_mounts, the_errors_option_is_shown_only_when_it_differs_from_the_superblock)
{
    std::vector<uint8_t> img = volume(8192, csum64_options);
    ext4_images::put_le16(img, ext4_images::SB + 0x3C, 3); // s_errors: panic
    // This volume's superblock is checksummed, so the edit has to be sealed or the mount would be
    // refused.
    ext4_images::reseal_superblock(img);
    // Each pair is the option given and the text expected. The results for panic and continue are
    // the reverse of those in the options table above, where the volume keeps its original error
    // setting.
    const std::pair<const char *, const char *> cases[] = {
        {"errors=panic", ""},
        {"errors=continue", ",errors=continue"},
        {"errors=remount-ro", ",errors=remount-ro"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.first);
        fs_test::run([&] {
            image_disk disk(img);
            ext4_mount m = mount_volume("ext4", {c.first});
            ASSERT_EQ(m.err(), 0) << m.log;
            EXPECT_EQ(show_options(m.sb()), c.second);
            unmount_volume(m);
            // The option holds for this mount only; the behaviour stored in the superblock stays
            // panic.
            EXPECT_EQ(disk.bytes(), img);
        });
    }
}
