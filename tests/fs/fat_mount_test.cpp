// Mounting FAT volumes made by mkfs.fat: the variant by cluster count, statfs against what
// fsck.fat reports, the boot-sector checks and the DOS 1.x fallback, FSINFO, the root
// directory, and the refusal of a data area past the volume's end.
#include <gtest/gtest.h>

#include "fat_env.h"

using namespace fat_test;

namespace {

struct fat_mount_suite : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// The sector where the data area starts, from the image's boot sector.
u32 data_start_of(const bytes &img)
{
    unsigned ssize = get16(img, 11), reserved = get16(img, 14), fats = img[16], root = get16(img, 17);
    u32 fatlen = get16(img, 22) ? get16(img, 22) : get32(img, 36);
    return reserved + fats * fatlen + (root * 32 + ssize - 1) / ssize;
}

} // namespace

// Each variant: mounted, statfs as fsck.fat counts, the listing, the dirty bit while mounted
// and its clearing at unmount, and an image fsck.fat finds clean afterwards.
TEST_F(fat_mount_suite, mkfs_volumes_of_each_variant_mount_with_the_counts_fsck_reports)
{
    run([] {
        struct variant {
            const char *args;
            unsigned kib;
            unsigned fat_bits;
            unsigned cluster_size;
            unsigned state_offset;
        } variants[] = {
            {"-F 12 -s 2", 2048, 12, 1024, 37},
            {"-F 12 -s 1 -S 1024", 2048, 12, 1024, 37},
            {"-F 16 -s 4", 20480, 16, 2048, 37},
            {"-F 16 -s 1 -f 1", 8192, 16, 512, 37},
            {"-F 32 -s 1", 8192, 32, 512, 65},
            {"-F 32 -s 8", 16384, 32, 4096, 65},
        };
        for (const variant &v : variants) {
            SCOPED_TRACE(v.args);
            bytes img = mkfs(v.args, v.kib);
            fsck_report before = fsck(img);
            ASSERT_TRUE(before.clean) << before.text;
            fat_disk disk(img);
            test_log::clear();
            fat_mount m = mount({{"umask", "022"}});
            ASSERT_EQ(m.err, 0) << log();
            EXPECT_EQ(m.sbi()->fat_bits, v.fat_bits);
            EXPECT_EQ(m.sb->s_magic, 0x4d44u);
            kstatfs st = statfs(m);
            EXPECT_EQ(st.f_type, 0x4d44u);
            EXPECT_EQ(unsigned(st.f_bsize), v.cluster_size);
            EXPECT_EQ(st.f_blocks, before.data_clusters);
            EXPECT_EQ(st.f_blocks, before.total);
            EXPECT_EQ(st.f_bfree, u64(before.total - before.used));
            EXPECT_EQ(st.f_bavail, st.f_bfree);
            EXPECT_EQ(st.f_namelen, 1530u);
            EXPECT_EQ(st.f_fsid.val[0], new_encode_dev(MKDEV(8, 0)));
            EXPECT_EQ(shown_options(m.sb),
                      ",fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=mixed,errors=remount-ro");
            EXPECT_EQ(disk.byte_at(v.state_offset) & 1, 1) << "dirty while mounted";
            // The volume id is the super block's identity.
            size_t id_at = v.fat_bits == 32 ? 67 : 39;
            EXPECT_EQ(m.sb->s_uuid_len, 4);
            EXPECT_EQ(bytes(m.sb->s_uuid, m.sb->s_uuid + 4), bytes(img.begin() + long(id_at), img.begin() + long(id_at) + 4));
            unmount(m);
            EXPECT_EQ(disk.byte_at(v.state_offset) & 1, 0) << "clean after unmount";
            fsck_report after = fsck(disk.image());
            EXPECT_TRUE(after.clean) << after.text;
        }
    });
}

// The variant follows the cluster count alone: 4084 clusters are FAT12, 4085 FAT16; a count
// beyond the FAT's capacity is cut to it; beyond FAT16's largest count the volume is refused.
TEST_F(fat_mount_suite, the_cluster_count_chooses_the_variant_and_the_fat_capacity_limits_it)
{
    run([] {
        bytes base = mkfs("-F 16 -s 1 -f 2 -r 512", 4096);
        u32 ds = data_start_of(base);
        unsigned fatlen = get16(base, 22);
        struct count_case {
            u32 total_sectors;
            int err;
            unsigned fat_bits;
            u64 blocks;
        } cases[] = {
            {ds + 4084, 0, 12, 4084},
            {ds + 4085, 0, 16, 4085},
            // A FAT of fatlen sectors holds fatlen * 256 entries, two of them reserved.
            {ds + 200000, 0, 16, u64(fatlen) * 256 - 2},
        };
        for (const count_case &c : cases) {
            SCOPED_TRACE(c.total_sectors);
            bytes img = base;
            put16(img, 19, 0);
            put32(img, 32, c.total_sectors);
            fat_disk disk(img);
            fat_mount m = mount();
            ASSERT_EQ(m.err, c.err) << log();
            EXPECT_EQ(m.sbi()->fat_bits, c.fat_bits);
            EXPECT_EQ(statfs(m).f_blocks, c.blocks);
            unmount(m);
        }

        // A FAT of 257 sectors would index 65790 clusters: more than FAT16 has.
        bytes img = base;
        put16(img, 22, 257);
        put16(img, 19, 0);
        put32(img, 32, 1000000);
        fat_disk disk(img);
        test_log::clear();
        fat_mount m = mount();
        EXPECT_EQ(m.err, -EINVAL);
        EXPECT_TRUE(logged("FAT-fs (fatd): count of clusters too big (65790)\n")) << log();
        EXPECT_TRUE(logged("FAT-fs (fatd): Can't find a valid FAT filesystem\n")) << log();
    });
}

// Sector sizes against the device's block size.
TEST_F(fat_mount_suite, the_logical_sector_size_against_the_device_block_size)
{
    run([] {
        // 1024-byte sectors on a 512-byte device raise the block size.
        {
            bytes img = mkfs("-F 16 -S 1024 -s 1", 16384);
            fat_disk disk(img);
            fat_mount m = mount();
            ASSERT_EQ(m.err, 0) << log();
            EXPECT_EQ(m.sb->s_blocksize, 1024u);
            EXPECT_EQ(m.sbi()->dir_entries_per_block, 32);
            EXPECT_EQ(statfs(m).f_blocks, fsck(img).data_clusters);
            unmount(m);
            EXPECT_TRUE(fsck(disk.image()).clean);
        }
        // 256 is no sector size.
        {
            bytes img = mkfs("-F 16 -s 1", 8192);
            put16(img, 11, 256);
            fat_disk disk(img);
            test_log::clear();
            EXPECT_EQ(mount_error(), -EINVAL);
            EXPECT_TRUE(logged("FAT-fs (fatd): bogus logical sector size 256\n")) << log();
        }
        // 512-byte sectors on a device of 4096-byte blocks, even when quiet.
        {
            bytes img = mkfs("-F 32 -s 8", 16384);
            fat_disk disk(img, 4096);
            test_log::clear();
            EXPECT_EQ(mount_error({}, SB_SILENT), -EIO);
            EXPECT_TRUE(logged("FAT-fs (fatd): logical sector size too small for device (logical sector size = 512)\n"))
                << log();
            EXPECT_EQ(disk.byte_at(65), 0) << "nothing written";
        }
    });
}

// Every out-of-range BPB field is refused with its message (and without it when quiet),
// nothing is mounted and the image is left as it was.
TEST_F(fat_mount_suite, a_boot_sector_out_of_range_is_refused_with_its_message)
{
    run([] {
        const bytes base = mkfs("-F 16 -s 2", 16384);
        struct bad_case {
            size_t offset;
            bytes value;
            const char *message;
        } cases[] = {
            {14, {0, 0}, "bogus number of reserved sectors"},
            {16, {0}, "bogus number of FAT structure"},
            {21, {0x12}, "invalid media value (0x12)"},
            {21, {0xef}, "invalid media value (0xef)"},
            {11, {0x00, 0x03}, "bogus logical sector size 768"},
            {11, {0x00, 0x20}, "bogus logical sector size 8192"},
            {11, {0x00, 0x01}, "bogus logical sector size 256"},
            {11, {0x00, 0x00}, "bogus logical sector size 0"},
            {13, {0}, "bogus sectors per cluster 0"},
            {13, {3}, "bogus sectors per cluster 3"},
            // Both lengths: the 16-bit one and the 32-bit one at 36 (on FAT16 the drive number,
            // state, signature and volume id's first byte).
            {22, bytes(18, 0), "bogus number of FAT sectors"},
            {17, {17, 0}, "bogus number of directory entries (17)"},
        };
        for (const bad_case &c : cases) {
            SCOPED_TRACE(c.message);
            bytes img = base;
            std::copy(c.value.begin(), c.value.end(), img.begin() + long(c.offset));
            fat_disk disk(img);
            test_log::clear();
            fat_mount m = mount();
            EXPECT_EQ(m.err, -EINVAL);
            EXPECT_EQ(m.sb, nullptr);
            unmount(m);
            EXPECT_TRUE(logged(std::string("FAT-fs (fatd): ") + c.message + "\n")) << log();
            EXPECT_TRUE(logged("FAT-fs (fatd): Can't find a valid FAT filesystem\n")) << log();
            test_log::clear();
            EXPECT_EQ(mount_error({}, SB_SILENT), -EINVAL);
            EXPECT_FALSE(logged("FAT-fs")) << log();
            EXPECT_EQ(disk.image(), img);
        }
        // The media values that are valid.
        for (u8 media : {u8(0xf0), u8(0xf8), u8(0xff)}) {
            bytes img = base;
            img[21] = media;
            fat_disk disk(img);
            fat_mount m = mount();
            EXPECT_EQ(m.err, 0) << int(media);
            unmount(m);
        }
    });
}

// The cluster count is the part of the volume after the data area's start; a data area at or
// past the volume's end leaves none and is refused, instead of wrapping to a huge count that a
// FAT32 table could index.
TEST_F(fat_mount_suite, a_data_area_at_or_past_the_volume_end_is_refused)
{
    run([] {
        const bytes base = mkfs("-F 32 -s 1", 8192);
        u32 ds = data_start_of(base);
        for (u32 total : {u32(100), ds - 1, ds}) {
            SCOPED_TRACE(total);
            bytes img = base;
            put16(img, 19, 0);
            put32(img, 32, total);
            fat_disk disk(img);
            test_log::clear();
            fat_mount m = mount();
            EXPECT_EQ(m.err, -EINVAL);
            unmount(m);
            EXPECT_TRUE(logged("FAT-fs (fatd): Can't find a valid FAT filesystem\n")) << log();
            EXPECT_EQ(mount_error({}, SB_SILENT), -EINVAL);
        }
        // One cluster past the data area's start is a volume of one cluster.
        bytes img = base;
        put16(img, 19, 0);
        put32(img, 32, ds + 1);
        fat_disk disk(img);
        fat_mount m = mount();
        ASSERT_EQ(m.err, 0) << log();
        EXPECT_EQ(statfs(m).f_blocks, 1u);
        unmount(m);
    });
}

// The FSINFO sector: its free count and hint, sector 0 meaning 1, bad counts, bad signatures,
// and usefree deciding whether statfs trusts the count.
TEST_F(fat_mount_suite, the_fsinfo_sector_gives_the_free_count_and_hint)
{
    run([] {
        const bytes base = mkfs("-F 32 -s 1", 8192);
        const fsck_report ref = fsck(base);
        const u32 real_free = ref.total - ref.used;
        struct fsinfo_case {
            const char *what;
            unsigned info_sector; // offset 48
            u32 sig1, free, hint;
            std::vector<option> opts;
            u32 free_at_mount;   // free_clusters after mount
            u32 valid_at_mount;
            u32 hint_at_mount;
            u64 statfs_free;
            const char *message;
        } cases[] = {
            {"usefree trusts the count", 1, 0x41615252, 5, 100, {{"usefree", nullptr}}, 5, 1, 100, 5, nullptr},
            {"without usefree statfs recounts", 1, 0x41615252, 5, 100, {}, 5, 0, 100, real_free, nullptr},
            {"sector 0 reads sector 1", 0, 0x41615252, 7, 100, {{"usefree", nullptr}}, 7, 1, 100, 7, nullptr},
            {"a count past the clusters is unknown", 1, 0x41615252, ref.total + 1, 100, {{"usefree", nullptr}},
             0xffffffff, 1, 100, real_free, nullptr},
            {"a hint of 0 becomes 2", 1, 0x41615252, 5, 0, {}, 5, 0, 2, real_free, nullptr},
            {"a hint of 1 becomes 2", 1, 0x41615252, 5, 1, {}, 5, 0, 2, real_free, nullptr},
            {"a hint past the clusters wraps", 1, 0x41615252, 5, ref.total + 2 + 3, {}, 5, 0, 3, real_free, nullptr},
            {"a bad signature", 1, 0x12345678, 5, 100, {{"usefree", nullptr}}, 0xffffffff, 0, 2, real_free,
             "FAT-fs (fatd): Invalid FSINFO signature: 0x12345678, 0x61417272 (sector = 1)\n"},
        };
        for (const fsinfo_case &c : cases) {
            SCOPED_TRACE(c.what);
            bytes img = base;
            put16(img, 48, c.info_sector);
            put32(img, 512 + 0, c.sig1);
            put32(img, 512 + 488, c.free);
            put32(img, 512 + 492, c.hint);
            fat_disk disk(img);
            test_log::clear();
            fat_mount m = mount(c.opts);
            ASSERT_EQ(m.err, 0) << log();
            EXPECT_EQ(m.sbi()->fsinfo_sector, 1u);
            EXPECT_EQ(m.sbi()->free_clusters, c.free_at_mount);
            EXPECT_EQ(m.sbi()->free_clusters_valid, c.valid_at_mount);
            EXPECT_EQ(m.sbi()->next_free_hint, c.hint_at_mount);
            if (c.message)
                EXPECT_TRUE(logged(c.message)) << log();
            EXPECT_EQ(statfs(m).f_bfree, c.statfs_free);
            unmount(m);
        }

        // An unreadable FSINFO sector fails the mount.
        fat_disk disk(base);
        disk.md->inject.push_back({1, BLK_STS_IOERR});
        test_log::clear();
        EXPECT_EQ(mount_error(), -EIO);
        EXPECT_TRUE(logged("FAT-fs (fatd): bread failed, FSINFO block (sector = 1)\n")) << log();
        disk.md->inject.clear();
        EXPECT_EQ(disk.byte_at(65), 0);
    });
}

// A 160 KiB DOS 1.x floppy has no BPB: only dos1xfloppy mounts it, with the table's geometry.
TEST_F(fat_mount_suite, a_dos_1x_floppy_mounts_only_with_dos1xfloppy)
{
    run([] {
        bytes img = mkfs("-F 12 -s 1 -r 64 -f 2 -R 1", 160);
        ASSERT_EQ(img.size(), 160u * 1024);
        const fsck_report ref = fsck(img);
        // The BPB fields of a DOS 2.x boot sector, all zero; the jump stays.
        ASSERT_EQ(img[0], 0xeb);
        ASSERT_EQ(img[2], 0x90);
        std::fill(img.begin() + 11, img.begin() + 28, 0);
        {
            fat_disk disk(img);
            test_log::clear();
            EXPECT_EQ(mount_error(), -EINVAL);
            EXPECT_TRUE(logged("FAT-fs (fatd): Can't find a valid FAT filesystem\n")) << log();
            EXPECT_FALSE(logged("DOS 1.x")) << log();
        }
        {
            fat_disk disk(img);
            test_log::clear();
            fat_mount m = mount({{"dos1xfloppy", nullptr}});
            ASSERT_EQ(m.err, 0) << log();
            EXPECT_TRUE(logged("FAT-fs (fatd): This looks like a DOS 1.x volume; assuming default BPB values\n"))
                << log();
            EXPECT_EQ(m.sbi()->root_dir_entries, 64);
            EXPECT_EQ(m.sbi()->fat_bits, 12);
            EXPECT_EQ(statfs(m).f_blocks, ref.data_clusters);
            EXPECT_EQ(i_size_read(d_inode(m.sb->s_root)), 64 * 32);
            unmount(m);
        }
        // The fallback's own refusals.
        struct dos1x_case {
            size_t offset;
            u8 value;
            u64 sectors;
            const char *message;
        } cases[] = {
            {0, 0xe9, 0, "This doesn't look like a DOS 1.x volume; no bootstrapping code"},
            {24, 9, 0, "This doesn't look like a DOS 1.x volume; DOS 2.x BPB is non-zero"},
            {0, 0xeb, 330, "This looks like a DOS 1.x volume, but isn't a recognized floppy size (330 sectors)"},
        };
        for (const dos1x_case &c : cases) {
            SCOPED_TRACE(c.message);
            bytes bad = img;
            bad[c.offset] = c.value;
            fat_disk disk(bad, 512, c.sectors);
            test_log::clear();
            EXPECT_EQ(mount_error({{"dos1xfloppy", nullptr}}), -EINVAL);
            EXPECT_TRUE(logged(std::string("FAT-fs (fatd): ") + c.message + "\n")) << log();
            EXPECT_TRUE(logged("FAT-fs (fatd): Can't find a valid FAT filesystem\n")) << log();
        }
    });
}

// The root directory: times of 1970, links of its subdirectories plus two, the owner and mode
// from the options.
TEST_F(fat_mount_suite, the_root_directory_counts_its_subdirectories)
{
    run([] {
        bytes img = mkfs("-F 16 -s 2", 16384);
        // Root entries: two directories, a deleted directory, a volume label with the directory
        // bit, a long-name slot and a file.
        u32 root = (get16(img, 14) + img[16] * get16(img, 22)) * 512;
        auto entry = [&](unsigned i, const char *name, u8 attr) {
            std::copy(name, name + 11, img.begin() + long(root + i * 32));
            img[root + i * 32 + 11] = attr;
        };
        entry(0, "SUBA       ", 0x10);
        entry(1, "SUBB       ", 0x10 | 0x01);
        entry(2, "\xe5UBC       ", 0x10);
        entry(3, "LABEL      ", 0x08 | 0x10);
        entry(4, "ALONGNAMESL", 0x0f | 0x10);
        entry(5, "FILE    TXT", 0x20);
        fat_disk disk(img);
        fat_mount m = mount({{"uid", "1000"}, {"gid", "100"}, {"dmask", "027"}});
        ASSERT_EQ(m.err, 0) << log();
        inode *r = d_inode(m.sb->s_root);
        EXPECT_EQ(r->i_ino, 1u);
        EXPECT_EQ(inode_nlink(r), 4u);
        EXPECT_EQ(r->i_mode, S_IFDIR | 0750);
        EXPECT_EQ(r->i_uid, 1000u);
        EXPECT_EQ(r->i_gid, 100u);
        EXPECT_EQ(r->i_atime_sec, 0);
        EXPECT_EQ(r->i_mtime_sec, 0);
        EXPECT_EQ(r->i_ctime_sec, 0);
        EXPECT_EQ(i_size_read(r), s64(get16(img, 17)) * 32);
        EXPECT_EQ(shown_options(m.sb).substr(0, 40), ",uid=1000,gid=100,fmask=0022,dmask=0027,");
        unmount(m);
    });
}
