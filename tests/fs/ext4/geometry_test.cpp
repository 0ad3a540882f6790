// ext4 group geometry and inodes: which groups hold superblock backups (with sparse_super, with
// sparse_super2 and with neither), where meta_bg puts descriptor blocks against dumpe2fs's
// listing, the time and device encodings of inode slots, the error codes kept in the
// superblock, and __ext4_iget's refusals of bad numbers and corrupt slots.
#include <gtest/gtest.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;

namespace {

struct ext4_geometry : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// A super block with only the superblock fields the geometry reads.
struct bare_volume {
    ext4_super_block es = {};
    ext4_sb_info sbi = {};
    super_block sb = {};
    bare_volume(u32 ro_compat, u32 compat)
    {
        es.s_feature_ro_compat = cpu_to_le32(ro_compat);
        es.s_feature_compat = cpu_to_le32(compat);
        sbi.s_es = &es;
        sbi.s_desc_per_block = 128;
        sb.s_fs_info = &sbi;
    }
};

} // namespace

TEST_F(ext4_geometry, superblock_backups_lie_in_the_groups_the_layout_names)
{
    const u32 groups[] = {0, 1, 9, 15, 21, 25, 27, 49, 125};
    struct layout {
        const char *what;
        u32 ro_compat, compat, backup0, backup1;
        bool has[9];
    };
    const layout layouts[] = {
        // Powers of 3, 5 and 7 (and group 1): 9 = 3^2, 25 = 5^2, 27 = 3^3, 49 = 7^2, 125 = 5^3.
        {"sparse_super", 0x1, 0, 0, 0, {true, true, true, false, false, true, true, true, true}},
        {"every group", 0, 0, 0, 0, {true, true, true, true, true, true, true, true, true}},
        {"sparse_super2 naming 9 and 125", 0x1, 0x200, 9, 125, {true, false, true, false, false, false, false, false, true}},
    };
    for (const layout &l : layouts) {
        SCOPED_TRACE(l.what);
        bare_volume v(l.ro_compat, l.compat);
        v.es.s_backup_bgs[0] = cpu_to_le32(l.backup0);
        v.es.s_backup_bgs[1] = cpu_to_le32(l.backup1);
        for (size_t i = 0; i < 9; i++)
            EXPECT_EQ(ext4_bg_has_super(&v.sb, groups[i]), l.has[i] ? 1 : 0) << groups[i];
    }
    // The list of sparse backups walks the same groups in order.
    bare_volume v(0x1, 0);
    u32 three = 1, five = 5, seven = 7;
    std::vector<u32> listed;
    for (u32 g; (g = ext4_list_backups(&v.sb, &three, &five, &seven)) <= 125;)
        listed.push_back(g);
    EXPECT_EQ(listed, (std::vector<u32>{1, 3, 5, 7, 9, 25, 27, 49, 81, 125}));
}

TEST_F(ext4_geometry, meta_bg_descriptor_blocks_lie_where_dumpe2fs_lists_them)
{
    std::string path;
    std::vector<uint8_t> img = volume(10240, "-t ext4 -b 1024 -g 256 -N 1280 -O meta_bg,^resize_inode,^metadata_csum,^64bit,^has_journal,^flex_bg", &path);
    ASSERT_FALSE(img.empty());
    ext4_images::volume_facts f = ext4_images::dumpe2fs(path);
    ASSERT_TRUE(f.ok);
    ASSERT_GT(f.groups, 32u) << "more than one meta group";
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        for (u32 g = 0; g < f.groups; g++)
            EXPECT_EQ(ext4_bg_num_gdb(sb, g), f.gdt_len[g]) << "group " << g;
        // Descriptor block nr lies in the first group of meta group nr.
        for (int nr = 0; nr < int(EXT4_SB(sb)->s_gdb_count); nr++)
            EXPECT_EQ(descriptor_loc(sb, 1, nr), f.gdt_first[size_t(nr) * 32]) << "descriptor block " << nr;
        unmount_volume(m);
        EXPECT_EQ(disk.bytes(), img);
    });
}

TEST_F(ext4_geometry, times_and_device_numbers_encode_as_the_slot_stores_them)
{
    struct time_case {
        s64 sec;
        u32 nsec;
        u32 base, extra;
    };
    const time_case times[] = {
        {s64(1) << 32, 5, 0, (5u << 2) | 1},             // 2106: epoch bit 0 set
        {-1, 0, 0xFFFFFFFFu, 0},                          // before 1970: the base's sign
        {0x7FFFFFFF, 999999999, 0x7FFFFFFF, 999999999u << 2},
        {(s64(1) << 32) + 0x7FFFFFFF, 0, 0x7FFFFFFF, 1},
    };
    for (const time_case &t : times) {
        le32 base, extra;
        ext4_encode_time(t.sec, t.nsec, &base, &extra);
        EXPECT_EQ(le32_to_cpu(base), t.base) << t.sec;
        EXPECT_EQ(le32_to_cpu(extra), t.extra) << t.sec;
        s64 sec;
        u32 nsec;
        ext4_decode_time(&sec, &nsec, base, extra, true);
        EXPECT_EQ(sec, t.sec);
        EXPECT_EQ(nsec, t.nsec);
    }
    struct dev_case {
        u32 major, minor, word0, word1;
    };
    const dev_case devs[] = {{8, 1, 0x0801, 0}, {300, 1, 0, 0x12C01}, {8, 300, 0, (300u & 0xff) | (8u << 8) | ((300u & ~0xffu) << 12)}};
    for (const dev_case &d : devs) {
        le32 blocks[EXT4_N_BLOCKS] = {};
        blocks[2] = cpu_to_le32(0xdead);
        ext4_encode_dev(MKDEV(d.major, d.minor), blocks);
        EXPECT_EQ(le32_to_cpu(blocks[0]), d.word0);
        EXPECT_EQ(le32_to_cpu(blocks[1]), d.word1);
        if (d.word0 == 0)
            EXPECT_EQ(le32_to_cpu(blocks[2]), 0u);
        EXPECT_EQ(ext4_decode_dev(blocks), MKDEV(d.major, d.minor));
    }
}

TEST_F(ext4_geometry, error_numbers_map_to_the_superblock_codes)
{
    const int cases[][2] = {{5, 2}, {22, 1}, {12, 3}, {74, 4}, {117, 5}, {28, 6}, {30, 8}, {108, 16}, {14, 17}, {0, 1}};
    for (auto &c : cases)
        EXPECT_EQ(ext4_errno_to_code(c[0]), c[1]) << c[0];
}

TEST_F(ext4_geometry, iget_refuses_bad_numbers_and_corrupt_slots)
{
    std::string path;
    std::vector<uint8_t> good = volume(8192, "-t ext4 -b 1024 -I 256 -O ^metadata_csum,^has_journal", &path);
    ext4_images::volume_facts f = ext4_images::dumpe2fs(path);
    unsigned file = ext4_images::inode_of(path, "/hello.txt");
    unsigned link = ext4_images::inode_of(path, "/link");
    ASSERT_NE(file, 0u);
    ASSERT_NE(link, 0u);
    uint64_t file_slot = ext4_images::inode_slot(f, file), link_slot = ext4_images::inode_slot(f, link);

    fs_test::run([&] {
        image_disk disk(good);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        super_block *sb = m.sb();
        for (unsigned long ino : {1ul, (unsigned long)(f.inode_count + 1)}) {
            test_log::clear();
            inode *i = ext4_iget(sb, ino, EXT4_IGET_NORMAL);
            EXPECT_EQ(PTR_ERR(i), -EUCLEAN);
            EXPECT_TRUE(has(test_log::plain(), "inode #" + std::to_string(ino) + ": comm ")) << test_log::plain();
            EXPECT_TRUE(has(test_log::plain(), "iget: illegal inode #")) << test_log::plain();
            test_log::clear();
            i = ext4_iget(sb, ino, EXT4_IGET_HANDLE);
            EXPECT_EQ(PTR_ERR(i), -ESTALE);
            EXPECT_EQ(test_log::plain(), "");
        }
        // On a read-only device an error is printed and handled, nothing written.
        bdev_set_flag(sb->s_bdev, BD_READ_ONLY);
        size_t writes = disk.writes();
        test_log::clear();
        EXPECT_EQ(PTR_ERR(ext4_iget(sb, 1, EXT4_IGET_NORMAL)), -EUCLEAN);
        EXPECT_TRUE(has(test_log::plain(), "iget: illegal inode #")) << test_log::plain();
        EXPECT_EQ(disk.writes(), writes);
        bdev_clear_flag(sb->s_bdev, BD_READ_ONLY);
        // The file and the fast symlink as mke2fs wrote them.
        inode *i = ext4_iget(sb, file, EXT4_IGET_NORMAL);
        ASSERT_FALSE(IS_ERR(i));
        EXPECT_EQ(i->i_size, 11);
        iput(i);
        i = ext4_iget(sb, link, EXT4_IGET_NORMAL);
        ASSERT_FALSE(IS_ERR(i));
        EXPECT_STREQ(i->i_link, "hello.txt");
        iput(i);
        unmount_volume(m);
    });

    struct slot_case {
        const char *what;
        uint64_t off;
        int width;
        uint32_t value;
        unsigned ino;
        const char *message;
    };
    const slot_case cases[] = {
        {"extra_isize 2", file_slot + 128, 2, 2, file, "iget: bad extra_isize 2 (inode size 256)"},
        {"extra_isize 130", file_slot + 128, 2, 130, file, "iget: bad extra_isize 130 (inode size 256)"},
        {"a fast symlink of 60 bytes", link_slot + 4, 4, 60, link, "invalid fast symlink length 60"},
        {"a NUL inside the fast symlink", link_slot + 40, 1, 0, link, "invalid fast symlink length 9"},
        {"a bogus mode", file_slot + 0, 2, 0xF1A4, file, "iget: bogus i_mode (170644)"},
    };
    for (const slot_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img = good;
        if (c.width == 4)
            ext4_images::put_le32(img, c.off, c.value);
        else if (c.width == 2)
            ext4_images::put_le16(img, c.off, uint16_t(c.value));
        else
            img[c.off] = uint8_t(c.value);
        fs_test::run([&] {
            image_disk disk(img);
            ext4_mount m = mount_volume("ext4");
            ASSERT_EQ(m.err(), 0) << m.log;
            test_log::clear();
            inode *i = ext4_iget(m.sb(), c.ino, EXT4_IGET_NORMAL);
            EXPECT_EQ(PTR_ERR(i), -EUCLEAN);
            EXPECT_TRUE(has(test_log::plain(), c.message)) << test_log::plain();
            EXPECT_TRUE(has(test_log::plain(), "inode #" + std::to_string(c.ino) + ": comm ")) << test_log::plain();
            unmount_volume(m);
            // The device is writable: the error is recorded in the superblock, as dumpe2fs
            // reads it back (errors=continue, so the volume goes on).
            std::vector<uint8_t> after = disk.bytes();
            std::string copy = ext4_images::temp_dir() + "/after.img";
            ext4_images::write_file(copy, 0, after.data(), after.size());
            std::string h = ext4_images::command_output("dumpe2fs -h " + copy);
            EXPECT_EQ(ext4_images::field(h, "FS Error count"), "1") << h;
            EXPECT_EQ(ext4_images::field(h, "Filesystem state"), "clean with errors") << h;
            // (The hosted clock reads 1970, so dumpe2fs does not list the error records: their
            // fields are read directly.)
            EXPECT_EQ(ext4_images::le32_at(after, ext4_images::SB + 0x19C), c.ino) << "first error inode";
            EXPECT_EQ(ext4_images::le32_at(after, ext4_images::SB + 0x1D0), c.ino) << "last error inode";
            EXPECT_EQ(after[ext4_images::SB + 0x27B], 5) << "the code of EUCLEAN";
        });
    }
}

TEST_F(ext4_geometry, the_largest_block_mapped_file_follows_the_pointer_tree_and_the_sector_count)
{
    // Worked by hand from the tree of 12 direct, single, double and triple indirect pointers
    // (block size / 4 per block): with 48-bit block counts the whole tree fits for 1, 2 and 4 KiB
    // blocks and runs past the page-cache limit 0xFFFFFFFF000 for 64 KiB; with 32-bit
    // sector counts a 4 KiB file stops at 2^29 - 1 blocks minus its 524801 pointer blocks.
    struct bitmap_case {
        int bits;
        bool huge;
        s64 bytes;
    };
    const bitmap_case cases[] = {
        {10, true, 16843020LL * 1024},
        {11, true, 134480396LL * 2048},
        {12, true, 1074791436LL * 4096},
        {16, true, 0xFFFFFFFF000LL},
        {12, false, 536346110LL * 4096},
    };
    for (const bitmap_case &c : cases)
        EXPECT_EQ(ext4_max_bitmap_size(c.bits, c.huge), c.bytes) << c.bits << (c.huge ? " huge" : "");
}

TEST_F(ext4_geometry, the_error_report_lists_the_recorded_errors)
{
    std::vector<uint8_t> img = volume(8192, "-t ext4 -b 1024 -O ^metadata_csum,^has_journal");
    const size_t sb = ext4_images::SB;
    ext4_images::put_le32(img, sb + 0x194, 3);          // error count
    ext4_images::put_le32(img, sb + 0x198, 1700000000); // first error: time, inode, block, function, line
    ext4_images::put_le32(img, sb + 0x19C, 12);
    ext4_images::put_le32(img, sb + 0x1A0, 0);
    const char first[] = "ext4_lookup";
    std::copy(first, first + sizeof first, img.begin() + long(sb + 0x1A8));
    ext4_images::put_le32(img, sb + 0x1C8, 77);
    ext4_images::put_le32(img, sb + 0x1CC, 1700000100); // last error: time, inode 0, block 5000
    img[sb + 0x279] = 1;                                // the time's bits 32-39
    ext4_images::put_le32(img, sb + 0x1D4, 88);
    ext4_images::put_le32(img, sb + 0x1D8, 5000);
    const char last[] = "ext4_map_blocks_with_a_name_of_32";
    std::copy(last, last + 32, img.begin() + long(sb + 0x1E0)); // 32 bytes, no terminator
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        // Armed for 300 s after the mount; later reports come daily.
        EXPECT_TRUE(timer_pending(&sbi->s_err_report));
        EXPECT_EQ(sbi->s_err_report_sec, 86400u);
        test_log::clear();
        print_daily_error_info(&sbi->s_err_report);
        std::string log = test_log::plain();
        EXPECT_TRUE(has(log, "EXT4-fs (e4): error count since last fsck: 3\n")) << log;
        EXPECT_TRUE(has(log, "EXT4-fs (e4): initial error at time 1700000000: ext4_lookup:77: inode 12\n")) << log;
        EXPECT_TRUE(has(log, "EXT4-fs (e4): last error at time " + std::to_string(1700000100LL + (1LL << 32)) +
                                 ": ext4_map_blocks_with_a_name_of_3:88: block 5000\n"))
            << log;
        unmount_volume(m);
        EXPECT_EQ(disk.bytes(), img);
    });
}
