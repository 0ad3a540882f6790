// Writes to existing files of ext4 volumes without a journal, on a memory disk: a volume made by
// mke2fs -d from a seeded tree is mounted read-write, ranges are overwritten, files grow and
// holes fill, and after the unmount e2fsck -fn finds the volume clean and debugfs dumps every
// file as the test computed it; the raw-inode update, the counting handles, the reservation
// counters, the allocator's limits through the extent tree, the write checks and the write-back
// errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

#include <vorel/fcntl.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>

#include <tests/shared/user_memory.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;
namespace ei = ext4_images;

namespace {

struct ext4_writes : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr size_t MiB = 1024 * 1024;

const char *extent_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal";
const char *blockmap_options = "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,^has_journal";

// A volume made from the read tree, the host's copy of each file, and where the image lies.
struct volume {
    std::string dir, image;
    unsigned block;
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<uint8_t> bytes;
    std::map<std::string, unsigned> ino;
};

volume make_volume(unsigned block, unsigned size_kib, const char *options, unsigned seed)
{
    volume v;
    v.block = block;
    v.dir = ei::temp_dir();
    std::vector<std::string> names = ei::write_read_tree(v.dir + "/src", block, seed);
    EXPECT_FALSE(names.empty());
    v.image = ei::make_volume(v.dir + "/vol.img", size_kib, options, v.dir + "/src");
    EXPECT_NE(v.image, "");
    for (const std::string &n : names) {
        v.files[n] = ei::read_file(v.dir + "/src/" + n);
        v.ino[n] = ei::inode_of(v.image, "/" + n);
    }
    v.bytes = ei::read_file(v.image);
    return v;
}

// The disk saved for the tools: e2fsck -fn finds it clean and, with files, debugfs dumps every
// file as the host copy holds it.
std::string clean_image(image_disk &disk, volume &v, const char *name, bool files = true)
{
    std::string img = save_disk(disk, v, name);
    EXPECT_TRUE(ei::e2fsck_clean(img)) << name << ": " << e2fsck_output(img);
    if (files)
        expect_files(img, v);
    return img;
}

// The physical block of a logical block (0: none).
u64 pblock_of(inode *i, u32 lblk)
{
    ext4_map_record map = {};
    map.m_lblk = lblk;
    map.m_len = 1;
    return ext4_map_blocks(nullptr, i, &map, 0) == 1 ? map.m_pblk : 0;
}

// The write sequence of the whole-volume tests, applied to the volume and to the host copies.
void run_writes(ext4_mount &m, volume &v, unsigned seed)
{
    unsigned block = v.block;
    struct step {
        const char *name;
        uint64_t pos;
        size_t len;
    };
    std::vector<step> steps = {
        {"f4096", 100, 1000},                       // inside one block
        {"f4097", 4000, 97},                        // across the block boundary to the end
        {"f3145728", 12345, 70000},                 // across many blocks in the middle
        {"f3145728", 3 * MiB, 3 * MiB},             // appended 3 MiB
        {"sparse", 10 * uint64_t(block), 5 * block}, // into the hole
        {"sparse", 150 * uint64_t(block) + 7, 3},   // one small piece into the hole
        {"sparse", 299 * uint64_t(block), block},   // the last block of the file, a hole
        {"f1", 40000, 10},                          // past the end: leaves a hole
        {"f0", 0, 5000},                            // an empty file gets its first blocks
        {"pieces", 1, 2 * block},                   // into a block and the hole after it
    };
    unsigned k = 0;
    for (const step &s : steps) {
        open_inode o(m, v.ino.at(s.name), O_RDWR);
        ASSERT_EQ(o.err, 0) << s.name;
        std::vector<uint8_t> data = pattern(s.len, seed + k++);
        EXPECT_EQ(write_at(o.f, s.pos, data), vorel::ssize_t(s.len)) << s.name << " at " << s.pos;
        host_write(v.files[s.name], s.pos, data);
        // One file is made durable before the unmount.
        if (!std::strcmp(s.name, "f4097"))
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
        // Everything written reads back through the cache.
        std::vector<uint8_t> back;
        ASSERT_EQ(o.read_all(65536, &back), 0);
        EXPECT_TRUE(back == v.files[s.name]) << s.name;
    }
}

void whole_volume_test(unsigned block, unsigned size_kib, const char *options, std::vector<std::string> mount_opts)
{
    unsigned seed = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed));
    volume v = make_volume(block, size_kib, options, seed);
    ASSERT_NE(v.image, "");
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", mount_opts, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        EXPECT_FALSE(m.sb()->s_flags & SBF_RDONLY);
        run_writes(m, v, seed);
        unmount_volume(m);
        std::string img = save_disk(disk, v, "after.img");
        std::string fsck = e2fsck_output(img);
        EXPECT_TRUE(ei::e2fsck_clean(img)) << fsck;
        expect_files(img, v);
        // The volume mounts again and the files read back.
        ext4_mount m2 = mount_volume("ext4");
        ASSERT_EQ(m2.err(), 0) << m2.log;
        for (const auto &[name, bytes] : v.files) {
            open_inode o(m2, v.ino.at(name));
            std::vector<uint8_t> back;
            ASSERT_EQ(o.read_all(100000, &back), 0);
            EXPECT_TRUE(back == bytes) << name;
        }
        unmount_volume(m2);
    });
}

TEST_F(ext4_writes, an_extent_volume_with_delayed_allocation_is_clean_and_holds_every_write)
{
    whole_volume_test(4096, 32768, extent_options, {});
}

TEST_F(ext4_writes, a_block_mapped_volume_with_immediate_allocation_is_clean_and_holds_every_write)
{
    whole_volume_test(1024, 16384, blockmap_options, {"nodelalloc"});
}

TEST_F(ext4_writes, counting_handles_nest_and_unwind)
{
    volume v = make_volume(4096, 24576, extent_options, 1);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        EXPECT_EQ(current->journal_info, nullptr);
        ext4_handle *h1 = ext4_journal_start_sb(m.sb(), EXT4_HT_MISC, 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h1), 1u);
        EXPECT_FALSE(ext4_handle_valid(h1));
        ext4_handle *h2 = ext4_journal_start_sb(m.sb(), EXT4_HT_INODE, 2);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h2), 2u);
        EXPECT_EQ(ext4_journal_current_handle(), h2);
        EXPECT_EQ(ext4_journal_stop(h2), 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(current->journal_info), 1u);
        EXPECT_EQ(ext4_journal_stop(h1), 0);
        EXPECT_EQ(current->journal_info, nullptr);
        EXPECT_EQ(__ext4_journal_ensure_credits(h1, 100, 100, 10), 0);
        unmount_volume(m);
        // A read-only volume refuses a handle.
        ext4_mount ro = mount_volume("ext4");
        ASSERT_EQ(ro.err(), 0);
        test_log::clear();
        EXPECT_EQ(PTR_ERR(ext4_journal_start_sb(ro.sb(), EXT4_HT_MISC, 1)), -EROFS);
        EXPECT_EQ(current->journal_info, nullptr);
        unmount_volume(ro);
    });
}

TEST_F(ext4_writes, delayed_writes_reserve_clusters_and_write_back_uses_them)
{
    volume v = make_volume(4096, 24576, extent_options, 2);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        s64 free_before = atomic64_read(&sbi->s_freeclusters_counter);
        open_inode o(m, v.ino.at("f0"), O_RDWR);
        ASSERT_EQ(o.err, 0);
        inode *i = o.f->f_inode;
        // Ten blocks into the empty file: ten clusters reserved, none allocated yet.
        EXPECT_EQ(write_at(o.f, 0, pattern(10 * 4096, 3)), vorel::ssize_t(10 * 4096));
        EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 10u);
        EXPECT_EQ(atomic64_read(&sbi->s_dirtyclusters_counter), 10);
        EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free_before);
        EXPECT_EQ(i->i_blocks, 0u);
        // Delayed data: the on-disk size waits for write-back.
        EXPECT_EQ(EXT4_I(i)->i_disksize, 0);
        // Rewriting a delayed block reserves nothing more.
        EXPECT_EQ(write_at(o.f, 4096, pattern(100, 4)), 100);
        EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 10u);
        EXPECT_EQ(filemap_write_and_wait(i->i_mapping), 0);
        EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
        EXPECT_EQ(atomic64_read(&sbi->s_dirtyclusters_counter), 0);
        EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free_before - 10);
        EXPECT_EQ(i->i_blocks, 80u);
        EXPECT_EQ(EXT4_I(i)->i_disksize, 10 * 4096);
        // Ten blocks written back in one run: one extent in the root.
        ext4_extent_header *eh = ext_inode_hdr(i);
        EXPECT_EQ(le16_to_cpu(eh->eh_depth), 0);
        EXPECT_EQ(le16_to_cpu(eh->eh_entries), 1);
        EXPECT_EQ(ext4_ext_get_actual_len(EXT_FIRST_EXTENT(eh)), 10u);
        // Releasing more than is reserved warns and keeps the count at zero.
        test_log::clear();
        ext4_da_release_space(i, 3);
        EXPECT_TRUE(has(test_log::plain(), "to_free 3 with only 0 reserved data blocks")) << test_log::plain();
        EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
        EXPECT_EQ(atomic64_read(&sbi->s_dirtyclusters_counter), 0);
        o.close();
        unmount_volume(m);
    });
}

TEST_F(ext4_writes, a_file_growing_past_four_extents_gets_an_index_root_as_debugfs_reports)
{
    volume v = make_volume(4096, 32768, extent_options, 5);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {"nodelalloc"}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            // Six separate blocks, each in its own place: six extents.
            for (unsigned k = 0; k < 6; k++) {
                std::vector<uint8_t> d = pattern(4096, 10 + k);
                EXPECT_EQ(write_at(o.f, uint64_t(k) * 2 * 4096, d), 4096);
                host_write(v.files["f0"], uint64_t(k) * 2 * 4096, d);
                // Another file takes the next block so that the extents cannot merge.
                open_inode o2(m, v.ino.at("f1"), O_RDWR);
                std::vector<uint8_t> d2 = pattern(4096, 20 + k);
                EXPECT_EQ(write_at(o2.f, 4096 * (uint64_t(k) + 1), d2), 4096);
                host_write(v.files["f1"], 4096 * (uint64_t(k) + 1), d2);
                EXPECT_EQ(vfs_fsync(o2.f, 0), 0);
                EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            }
            EXPECT_EQ(ext_depth(o.f->f_inode), 1);
        }
        unmount_volume(m);
        std::string img = clean_image(disk, v, "deep.img");
        std::string ex = ei::command_output("debugfs -R 'ex /f0' " + img);
        EXPECT_TRUE(has(ex, " 0/ 1 ")) << ex;
        EXPECT_TRUE(has(ex, " 1/ 1 ")) << ex;
    });
}

TEST_F(ext4_writes, filling_the_volume_ends_in_enospc_and_the_written_bytes_are_the_size)
{
    volume v = make_volume(4096, 28672, extent_options, 6);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        size_t total = 0;
        vorel::ssize_t n = 0;
        {
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            std::vector<uint8_t> d = pattern(65536, 7);
            for (int k = 0; k < 1000; k++) {
                n = write_at(o.f, total, d);
                if (n <= 0)
                    break;
                v.files["f0"].insert(v.files["f0"].end(), d.begin(), d.begin() + n);
                total += size_t(n);
            }
            EXPECT_EQ(n, -ENOSPC);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            EXPECT_EQ(i_size_read(o.f->f_inode), loff_t(total));
        }
        EXPECT_GT(total, 4 * MiB);
        unmount_volume(m);
        clean_image(disk, v, "full.img");
    });
}

TEST_F(ext4_writes, the_write_checks_refuse_what_the_file_cannot_hold)
{
    volume v = make_volume(1024, 16384, blockmap_options, 8);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        open_inode o(m, v.ino.at("f1"), O_RDWR | O_LARGE_FILE);
        ASSERT_EQ(o.err, 0);
        loff_t max = EXT4_SB(m.sb())->s_bitmap_maxbytes;
        std::vector<uint8_t> d = pattern(100, 9);
        // At the block-map limit: -EFBIG; across it: shortened.
        EXPECT_EQ(write_at(o.f, uint64_t(max), d), -EFBIG);
        EXPECT_EQ(write_at(o.f, uint64_t(1) << 44, d), -EFBIG);
        EXPECT_EQ(write_at(o.f, uint64_t(max) - 10, d), 10);
        EXPECT_EQ(i_size_read(o.f->f_inode), max);
        // A non-blocking buffered write is refused.
        kiocb kio;
        init_sync_kiocb(&kio, o.f);
        kio.ki_flags |= IOCB_NOWAIT;
        kio.ki_pos = 0;
        iov_iter it;
        kvec kv = {d.data(), d.size()};
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, d.size());
        EXPECT_EQ(o.f->f_op->write_iter(&kio, &it), -EOPNOTSUPP);
        o.close();
        unmount_volume(m);
    });
}

TEST_F(ext4_writes, an_extent_file_refuses_writes_past_its_last_logical_block)
{
    volume v = make_volume(4096, 24576, extent_options, 81);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, v.ino.at("f1"), O_RDWR | O_LARGE_FILE);
            ASSERT_EQ(o.err, 0);
            // 2^32 - 1 logical blocks of 4 KiB.
            loff_t max = m.sb()->s_maxbytes;
            EXPECT_EQ(max, (loff_t(1) << 44) - 4096);
            std::vector<uint8_t> d = pattern(100, 82);
            EXPECT_EQ(write_at(o.f, uint64_t(1) << 44, d), -EFBIG);
            EXPECT_EQ(write_at(o.f, uint64_t(max), d), -EFBIG);
            EXPECT_EQ(i_size_read(o.f->f_inode), 1);
            EXPECT_EQ(write_at(o.f, uint64_t(max) - 10, d), 10);
            EXPECT_EQ(i_size_read(o.f->f_inode), max);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            std::vector<uint8_t> back(10);
            loff_t pos = max - 10;
            EXPECT_EQ(kernel_read(o.f, back.data(), back.size(), &pos), 10);
            EXPECT_TRUE(std::equal(back.begin(), back.end(), d.begin()));
        }
        unmount_volume(m);
        std::string img = clean_image(disk, v, "last-block.img", false);
        EXPECT_EQ(ei::debugfs_stat(img, v.ino.at("f1")).size, uint64_t((int64_t(1) << 44) - 4096));
    });
}

TEST_F(ext4_writes, a_write_error_at_write_back_is_reported_by_fsync_once)
{
    volume v = make_volume(4096, 24576, extent_options, 11);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {"nodelalloc"}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        open_inode o(m, v.ino.at("f4096"), O_RDWR);
        ASSERT_EQ(o.err, 0);
        ext4_map_record map = {};
        map.m_lblk = 0;
        map.m_len = 1;
        ASSERT_EQ(ext4_map_blocks(nullptr, o.f->f_inode, &map, 0), 1);
        disk.md->inject.push_back({map.m_pblk * 8, BLK_STS_IOERR});
        EXPECT_EQ(write_at(o.f, 0, pattern(4096, 12)), 4096);
        EXPECT_EQ(vfs_fsync(o.f, 0), -EIO);
        EXPECT_EQ(vfs_fsync(o.f, 0), 0);
        folio *f = filemap_get_folio(o.f->f_inode->i_mapping, 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(f));
        EXPECT_TRUE(buffer_write_io_error(folio_buffers(f)));
        folio_put(f);
        disk.md->inject.clear();
        o.close();
        unmount_volume(m);
    });
}

TEST_F(ext4_writes, a_permanent_allocation_failure_at_write_back_reaches_fsync)
{
    volume v = make_volume(4096, 24576, extent_options, 13);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        open_inode o(m, v.ino.at("f0"), O_RDWR);
        ASSERT_EQ(o.err, 0);
        inode *i = o.f->f_inode;
        EXPECT_EQ(write_at(o.f, 0, pattern(8192, 14)), 8192);
        EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 2u);
        // Out of space with no free cluster left anywhere is not worth a retry either; a
        // damaged extent root makes the mapping fail for good.
        ext4_extent_header *eh = ext_inode_hdr(i);
        le16 depth = eh->eh_depth;
        eh->eh_depth = cpu_to_le16(7);
        test_log::clear();
        // Write-back in the background: nobody sees its result.
        filemap_fdatawrite(i->i_mapping);
        eh->eh_depth = depth;
        EXPECT_TRUE(has(test_log::plain(), "Delayed block allocation failed for inode")) << test_log::plain();
        EXPECT_TRUE(has(test_log::plain(), "This should not happen!! Data will be lost")) << test_log::plain();
        // The lost data is reported to the next fsync, once, and gave its reservation back.
        EXPECT_EQ(vfs_fsync(o.f, 0), -EFSCORRUPTED);
        EXPECT_EQ(vfs_fsync(o.f, 0), 0);
        EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
        EXPECT_EQ(atomic64_read(&sbi->s_dirtyclusters_counter), 0);
        EXPECT_EQ(i->i_blocks, 0u);
        o.close();
        unmount_volume(m);
    });
}

TEST_F(ext4_writes, a_raw_inode_update_sets_large_file_and_no_expand_refuses_growth)
{
    // A volume without the large-file feature: a file passing 2 GiB sets it.
    volume v = make_volume(4096, 24576, extent_options, 15);
    // mke2fs always sets the large-file feature: the superblock loses it here.
    ei::put_le32(v.bytes, ei::SB + 0x64, ei::le32_at(v.bytes, ei::SB + 0x64) & ~0x2u);
    ei::reseal_superblock(v.bytes);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        ASSERT_FALSE(ext4_has_ro_compat(m.sb(), EXT4_FEATURE_RO_COMPAT_LARGE_FILE));
        open_inode o(m, v.ino.at("f1"), O_RDWR | O_LARGE_FILE);
        ASSERT_EQ(o.err, 0);
        std::vector<uint8_t> d = pattern(10, 16);
        EXPECT_EQ(write_at(o.f, (uint64_t(1) << 31) + 5, d), 10);
        EXPECT_EQ(vfs_fsync(o.f, 0), 0);
        EXPECT_TRUE(ext4_has_ro_compat(m.sb(), EXT4_FEATURE_RO_COMPAT_LARGE_FILE));
        // NO_EXPAND: the explicit growth is refused and the location's buffer released.
        inode *i = o.f->f_inode;
        set_bit(EXT4_STATE_NO_EXPAND, &EXT4_I(i)->i_state_flags);
        ext4_iloc iloc = {};
        ASSERT_EQ(ext4_get_inode_loc(i, &iloc), 0);
        int refs = atomic_read(&iloc.bh->b_count);
        get_bh(iloc.bh);
        EXPECT_EQ(ext4_expand_extra_isize(i, 32, &iloc), -EOVERFLOW);
        EXPECT_EQ(atomic_read(&iloc.bh->b_count), refs);
        brelse(iloc.bh);
        clear_bit(EXT4_STATE_NO_EXPAND, &EXT4_I(i)->i_state_flags);
        o.close();
        unmount_volume(m);
        std::string img = clean_image(disk, v, "large.img", false);
        EXPECT_TRUE(has(ei::command_output("dumpe2fs -h " + img), "large_file"));
        EXPECT_EQ(ei::debugfs_stat(img, v.ino.at("f1")).size, (uint64_t(1) << 31) + 15);
    });
}

TEST_F(ext4_writes, remount_switches_between_read_only_and_read_write)
{
    volume v = make_volume(4096, 24576, extent_options, 17);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        auto remount = [&](bool ro) {
            fs_context *fc = fs_context_for_reconfigure(m.sb()->s_root, ro ? SBF_RDONLY : 0, SBF_RDONLY);
            EXPECT_FALSE(IS_ERR(fc));
            down_write(&m.sb()->s_umount);
            int err = reconfigure_super(fc);
            up_write(&m.sb()->s_umount);
            put_fs_context(fc);
            return err;
        };
        {
            open_inode o(m, v.ino.at("f4096"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            std::vector<uint8_t> d = pattern(50, 18);
            EXPECT_EQ(write_at(o.f, 10, d), 50);
            host_write(v.files["f4096"], 10, d);
        }
        EXPECT_EQ(remount(true), 0);
        EXPECT_TRUE(m.sb()->s_flags & SBF_RDONLY);
        // Read-only: the superblock is clean on disk again.
        clean_image(disk, v, "ro.img");
        EXPECT_EQ(remount(false), 0);
        EXPECT_FALSE(m.sb()->s_flags & SBF_RDONLY);
        {
            open_inode o(m, v.ino.at("f4096"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            std::vector<uint8_t> d = pattern(50, 19);
            EXPECT_EQ(write_at(o.f, 1000, d), 50);
            host_write(v.files["f4096"], 1000, d);
        }
        unmount_volume(m);
        clean_image(disk, v, "rw.img");
    });
}

// ---- Unwritten extents, write-back extents and their completion ---------------------------------

// The extents of the inode's root (a tree of depth 0).
std::vector<ext4_extent> root_extents(inode *i)
{
    ext4_extent_header *eh = ext_inode_hdr(i);
    EXPECT_EQ(le16_to_cpu(eh->eh_depth), 0);
    std::vector<ext4_extent> r;
    for (unsigned k = 0; k < le16_to_cpu(eh->eh_entries); k++)
        r.push_back(EXT_FIRST_EXTENT(eh)[k]);
    return r;
}

// A volume whose empty file f0 has blocks [0, 41) preallocated (one unwritten extent, as
// debugfs makes it) inside its size.
volume preallocated_volume(unsigned seed)
{
    volume v = make_volume(4096, 24576, extent_options, seed);
    ei::command_output("debugfs -w -R 'fallocate /f0 0 40' " + v.image);
    ei::command_output("debugfs -w -R 'sif /f0 size " + std::to_string(41 * 4096) + "' " + v.image);
    v.bytes = ei::read_file(v.image);
    v.files["f0"].resize(41 * 4096, 0);
    return v;
}

struct prealloc_writer {
    open_inode &o;
    volume &v;
    void put(uint64_t pos, size_t n, unsigned s)
    {
        std::vector<uint8_t> d = pattern(n, s);
        EXPECT_EQ(write_at(o.f, pos, d), vorel::ssize_t(n));
        host_write(v.files["f0"], pos, d);
    }
};

TEST_F(ext4_writes, writes_into_unwritten_extents_move_split_or_zero_them)
{
    volume v = preallocated_volume(21);
    std::string ex = ei::command_output("debugfs -R 'ex /f0' " + v.image);
    ASSERT_TRUE(has(ex, "Uninit")) << ex;
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {"nodelalloc"}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        {
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            prealloc_writer w{o, v};
            expect_shape(i, {{0, 41, true}});
            // The first block is split out (nothing lies before it to zero).
            w.put(0, 4096, 22);
            expect_shape(i, {{0, 1, false}, {1, 40, true}});
            // The next block joins its written left neighbour instead.
            w.put(4096, 4096, 23);
            expect_shape(i, {{0, 2, false}, {2, 39, true}});
            // Without zeroing out, a block in the middle is split out of the extent.
            sbi->s_extent_max_zeroout_kb = 0;
            w.put(20 * 4096 + 10, 100, 24);
            expect_shape(i, {{0, 2, false}, {2, 18, true}, {20, 1, false}, {21, 20, true}});
            // With 32 KiB (8 blocks) of zeroing out, the two blocks after block 38 are zeroed and
            // written with it instead of staying an extent of their own; the full root grows.
            sbi->s_extent_max_zeroout_kb = 32;
            w.put(38 * 4096, 4096, 25);
            EXPECT_EQ(ext_depth(i), 1);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            std::vector<uint8_t> back;
            ASSERT_EQ(o.read_all(65536, &back), 0);
            EXPECT_TRUE(back == v.files["f0"]);
        }
        unmount_volume(m);
        std::string img = clean_image(disk, v, "unwritten.img");
        std::string ex2 = ei::command_output("debugfs -R 'ex /f0' " + img);
        EXPECT_TRUE(has(ex2, "21 -    37")) << ex2;
        EXPECT_TRUE(has(ex2, "38 -    40")) << ex2;
        // Five extents: three written, two unwritten.
        size_t uninit = 0;
        for (size_t at = ex2.find("Uninit"); at != std::string::npos; at = ex2.find("Uninit", at + 1))
            uninit++;
        EXPECT_EQ(uninit, 2u) << ex2;
    });
}

TEST_F(ext4_writes, a_full_volume_zeroes_around_the_written_range_instead_of_splitting)
{
    volume v = preallocated_volume(26);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {"nodelalloc"}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            prealloc_writer w{o, v};
            ext4_sb_info *sbi = EXT4_SB(m.sb());
            sbi->s_extent_max_zeroout_kb = 0;
            w.put(0, 4096, 27);
            w.put(10 * 4096, 4096, 28);
            // Four extents fill the root: another split needs a leaf block, and every group
            // refuses to give one.
            expect_shape(i, {{0, 1, false}, {1, 9, true}, {10, 1, false}, {11, 30, true}});
            for (u32 g = 0; g < sbi->s_groups_count; g++)
                set_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &ext4_get_group_info(m.sb(), g)->bb_state);
            sbi->s_extent_max_zeroout_kb = 32;
            w.put(25 * 4096, 4096, 29);
            // The whole extent [11, 41) is written now, zeroes around block 25.
            expect_shape(i, {{0, 1, false}, {1, 9, true}, {10, 1, false}, {11, 30, false}});
            for (u32 g = 0; g < sbi->s_groups_count; g++)
                clear_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &ext4_get_group_info(m.sb(), g)->bb_state);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
        }
        unmount_volume(m);
        clean_image(disk, v, "zeroed.img");
    });
}

TEST_F(ext4_writes, write_back_writes_new_blocks_unwritten_and_converts_them_after_the_io)
{
    volume v = preallocated_volume(30);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, v.ino.at("f1"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            ASSERT_TRUE(ext4_should_dioread_nolock(i));
            std::vector<uint8_t> d = pattern(5 * 4096 + 100, 31);
            EXPECT_EQ(write_at(o.f, 0, d), vorel::ssize_t(d.size()));
            host_write(v.files["f1"], 0, d);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            // The old block and the five new ones, written once their data is on the disk; the
            // on-disk size is the size.
            std::vector<ext4_extent> got = root_extents(i);
            unsigned total = 0;
            for (const ext4_extent &e : got) {
                EXPECT_FALSE(ext4_ext_is_unwritten(&e));
                total += ext4_ext_get_actual_len(&e);
            }
            EXPECT_EQ(total, 6u);
            EXPECT_EQ(EXT4_I(i)->i_disksize, i_size_read(i));
            // The folio straddling the end went out with its tail zeroed.
            folio *f = filemap_get_folio(i->i_mapping, 5);
            ASSERT_FALSE(IS_ERR_OR_NULL(f));
            u64 pblk = folio_buffers(f)->b_blocknr;
            folio_put(f);
            std::vector<uint8_t> blk(4096);
            memdisk::read_bytes(disk.md, pblk * 4096, blk.data(), blk.size());
            EXPECT_TRUE(std::memcmp(blk.data(), d.data() + 5 * 4096, 100) == 0);
            EXPECT_TRUE(std::all_of(blk.begin() + 100, blk.end(), [](uint8_t c) { return c == 0; }));
        }
        {
            // Writes into preallocated blocks whose I/O fails keep them unwritten: they never
            // read as stale data, and fsync reports the error.
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            ext4_map_record map = {};
            map.m_lblk = 2;
            map.m_len = 1;
            ASSERT_EQ(ext4_map_blocks(nullptr, i, &map, 0), 1);
            ASSERT_TRUE(map.m_flags & EXT4_MAP_UNWRITTEN);
            EXPECT_EQ(write_at(o.f, 2 * 4096, pattern(3 * 4096, 32)), 3 * 4096);
            disk.md->inject.push_back({map.m_pblk * 8, BLK_STS_IOERR});
            test_log::clear();
            EXPECT_EQ(vfs_fsync(o.f, 0), -EIO);
            disk.md->inject.clear();
            EXPECT_TRUE(has(test_log::plain(), "I/O error -5 writing to inode")) << test_log::plain();
            expect_shape(i, {{0, 41, true}});
            folio *f = filemap_get_folio(i->i_mapping, 2);
            ASSERT_FALSE(IS_ERR_OR_NULL(f));
            EXPECT_TRUE(buffer_write_io_error(folio_buffers(f)));
            folio_put(f);
            std::vector<uint8_t> back;
            o.close();
        }
        unmount_volume(m);
    });
}

// Fails the second data request of write-back that lands in [first, last) (sectors).
struct second_request_fails {
    u64 first, last;
    unsigned seen = 0;
    std::vector<u64> starts;
};

void fail_second_request(memdisk::memdisk *md, bio *b)
{
    auto *p = static_cast<second_request_fails *>(md->test_data);
    if (!p || bio_op(b) != REQ_OP_WRITE || b->iter.sector < p->first || b->iter.sector >= p->last)
        return;
    p->starts.push_back(b->iter.sector);
    if (++p->seen == 2)
        md->inject.push_back({b->iter.sector, BLK_STS_IOERR});
}

TEST_F(ext4_writes, an_io_error_on_one_request_of_a_record_keeps_the_whole_record_unwritten)
{
    volume v = make_volume(1024, 16384, "-t ext4 -b 1024 -O 64bit,metadata_csum,flex_bg,^has_journal", 83);
    // One folio of four blocks over two preallocated extents of f0 that lie apart on the device
    // (another file's block between them): one completion record, two requests.
    std::string other = v.dir + "/other";
    ASSERT_TRUE(ei::write_file(other, 0, "x", 1));
    ei::command_output("debugfs -w -R 'fallocate /f0 0 1' " + v.image);
    ei::command_output("debugfs -w -R 'write " + other + " other' " + v.image);
    ei::command_output("debugfs -w -R 'fallocate /f0 2 3' " + v.image);
    ei::command_output("debugfs -w -R 'sif /f0 size 4096' " + v.image);
    v.bytes = ei::read_file(v.image);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            expect_shape(i, {{0, 2, true}, {2, 2, true}});
            u64 a = pblock_of(i, 0), b = pblock_of(i, 2);
            ASSERT_NE(a + 2, b);
            EXPECT_EQ(write_at(o.f, 0, pattern(4096, 84)), 4096);
            second_request_fails probe{std::min(a, b) * 2, (std::max(a, b) + 2) * 2};
            disk.md->test_data = &probe;
            disk.md->on_submit = fail_second_request;
            test_log::clear();
            EXPECT_EQ(vfs_fsync(o.f, 0), -EIO);
            disk.md->on_submit = nullptr;
            disk.md->test_data = nullptr;
            disk.md->inject.clear();
            ASSERT_EQ(probe.starts.size(), 2u);
            // Neither extent became written: the blocks of the request that did reach the disk
            // still read as zeroes.
            expect_shape(i, {{0, 2, true}, {2, 2, true}});
            EXPECT_TRUE(has(test_log::plain(), "I/O error -5 writing to inode")) << test_log::plain();
        }
        unmount_volume(m);
        std::string img = clean_image(disk, v, "failed-record.img", false);
        std::string ex = ei::command_output("debugfs -R 'ex /f0' " + img);
        EXPECT_TRUE(has(ex, "Uninit")) << ex;
    });
}

TEST_F(ext4_writes, write_back_maps_a_folio_of_four_small_blocks_as_one_extent_and_wraps_cyclic_scans)
{
    const char *small = "-t ext4 -b 1024 -O 64bit,metadata_csum,flex_bg,^has_journal";
    volume v = make_volume(1024, 16384, small, 31);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            std::vector<uint8_t> d = pattern(4096, 32);
            EXPECT_EQ(write_at(o.f, 0, d), 4096);
            host_write(v.files["f0"], 0, d);
            // Ten more folios further on, written back by a cyclic pass that starts at the
            // fifth of them and wraps once to the start.
            d = pattern(10 * 4096, 33);
            EXPECT_EQ(write_at(o.f, 8 * 4096, d), vorel::ssize_t(d.size()));
            host_write(v.files["f0"], 8 * 4096, d);
            i->i_mapping->writeback_cursor = 12;
            writeback_control wbc = {};
            wbc.pages_to_write = 1000;
            wbc.range_first = 0;
            wbc.range_last = OFFSET_MAX;
            wbc.flags = WBC_CYCLIC;
            EXPECT_EQ(ext4_writepages(i->i_mapping, &wbc), 0);
            EXPECT_EQ(filemap_write_and_wait(i->i_mapping), 0);
            EXPECT_FALSE(xa_marked(&i->i_mapping->page_array, PAGECACHE_TAG_DIRTY));
            EXPECT_EQ(wbc.pages_to_write, 1000 - 11);
            std::vector<ext4_extent> got = root_extents(i);
            ASSERT_GE(got.size(), 1u);
            EXPECT_EQ(le32_to_cpu(got[0].ee_block), 0u);
            EXPECT_EQ(ext4_ext_get_actual_len(&got[0]), 4u);
            EXPECT_EQ(EXT4_I(i)->i_disksize, i_size_read(i));
        }
        unmount_volume(m);
        clean_image(disk, v, "small.img");
    });
}

TEST_F(ext4_writes, lookups_report_the_last_extent_of_a_leaf_and_stop_at_delayed_blocks)
{
    volume v = make_volume(4096, 24576, extent_options, 34);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        open_inode o(m, v.ino.at("f0"), O_RDWR);
        ASSERT_EQ(o.err, 0);
        inode *i = o.f->f_inode;
        // A delayed block at 5: a lookup from 0 sees a hole of five blocks.
        EXPECT_EQ(write_at(o.f, 5 * 4096, pattern(4096, 35)), 4096);
        ext4_map_record map = {};
        map.m_lblk = 0;
        map.m_len = 100;
        EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, 0), 0);
        EXPECT_EQ(map.m_len, 5u);
        map = {};
        map.m_lblk = 5;
        map.m_len = 1;
        EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, 0), 0);
        EXPECT_TRUE(map.m_flags & EXT4_MAP_DELAYED);
        // Past the delayed block with another at 12: the hole from 7 ends at 12, and only
        // [7, 12) is cached as a hole.
        EXPECT_EQ(write_at(o.f, 12 * 4096, pattern(4096, 35)), 4096);
        ext4_es_remove_extent(i, 6, 6);
        map = {};
        map.m_lblk = 7;
        map.m_len = 100;
        down_read(&EXT4_I(i)->i_data_sem);
        EXPECT_EQ(ext4_ext_map_blocks(nullptr, i, &map, 0), 0);
        up_read(&EXT4_I(i)->i_data_sem);
        EXPECT_EQ(map.m_len, 5u);
        extent_status es = {};
        ASSERT_TRUE(ext4_es_lookup_extent(i, 7, nullptr, &es, nullptr));
        EXPECT_TRUE(ext4_es_is_hole(&es));
        EXPECT_EQ(es.es_lblk, 7u);
        EXPECT_EQ(es.es_len, 5u);
        EXPECT_FALSE(ext4_es_lookup_extent(i, 6, nullptr, &es, nullptr));
        ASSERT_TRUE(ext4_es_lookup_extent(i, 12, nullptr, &es, nullptr));
        EXPECT_TRUE(ext4_es_is_delayed(&es));
        // Written back, then another piece: three extents; only the third is last in its leaf.
        EXPECT_EQ(vfs_fsync(o.f, 0), 0);
        EXPECT_EQ(write_at(o.f, 20 * 4096, pattern(4096, 36)), 4096);
        EXPECT_EQ(vfs_fsync(o.f, 0), 0);
        ASSERT_EQ(le16_to_cpu(ext_inode_hdr(i)->eh_entries), 3);
        ext4_es_remove_extent(i, 0, EXT_MAX_BLOCKS);
        for (u32 lblk : {5u, 20u}) {
            map = {};
            map.m_lblk = lblk;
            map.m_len = 1;
            down_read(&EXT4_I(i)->i_data_sem);
            EXPECT_EQ(ext4_ext_map_blocks(nullptr, i, &map, int(EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF)), 1);
            up_read(&EXT4_I(i)->i_data_sem);
            EXPECT_EQ(bool(map.m_flags & EXT4_MAP_QUERY_LAST_IN_LEAF), lblk == 20) << lblk;
        }
        o.close();
        unmount_volume(m);
    });
}

TEST_F(ext4_writes, write_back_sends_one_request_per_device_run_and_drops_folios_without_buffers)
{
    volume v = make_volume(4096, 24576, extent_options, 37);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {"nodelalloc"}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            open_inode o2(m, v.ino.at("f1"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            ASSERT_EQ(o2.err, 0);
            inode *i = o.f->f_inode;
            // Blocks 0 and 1 of f0 with a block of f1 between them on the device.
            EXPECT_EQ(write_at(o.f, 0, pattern(4096, 38)), 4096);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            EXPECT_EQ(write_at(o2.f, 4096, pattern(4096, 39)), 4096);
            EXPECT_EQ(vfs_fsync(o2.f, 0), 0);
            EXPECT_EQ(write_at(o.f, 4096, pattern(4096, 40)), 4096);
            // Then blocks 2..5 after block 1 on the device.
            EXPECT_EQ(write_at(o.f, 2 * 4096, pattern(4 * 4096, 41)), 4 * 4096);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            u64 p[6];
            for (u32 b = 0; b < 6; b++) {
                ext4_map_record map = {};
                map.m_lblk = b;
                map.m_len = 1;
                ASSERT_EQ(ext4_map_blocks(nullptr, i, &map, 0), 1);
                p[b] = map.m_pblk;
            }
            ASSERT_NE(p[0] + 1, p[1]);
            for (u32 b = 2; b < 6; b++)
                ASSERT_EQ(p[b], p[1] + b - 1);
            // Rewritten: all mapped, written without a handle in two requests, one per run.
            EXPECT_EQ(write_at(o.f, 0, pattern(6 * 4096, 42)), 6 * 4096);
            disk.md->seen.clear();
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            std::vector<std::pair<u64, u32>> data_writes;
            for (const memdisk::seen_bio &s : disk.md->seen)
                if ((s.opf & REQ_OP_MASK) == REQ_OP_WRITE && s.sector >= p[0] * 8 && s.sector <= p[5] * 8)
                    data_writes.push_back({s.sector, s.size});
            ASSERT_EQ(data_writes.size(), 2u);
            EXPECT_EQ(data_writes[0], std::make_pair(p[0] * 8, u32(4096)));
            EXPECT_EQ(data_writes[1], std::make_pair(p[1] * 8, u32(5 * 4096)));
            // A dirty folio without buffers is warned about and leaves write-back clean.
            folio *f = __filemap_get_folio(i->i_mapping, 30, PCF_WRITE_BEGIN, mapping_gfp_mask(i->i_mapping));
            ASSERT_FALSE(IS_ERR_OR_NULL(f));
            folio_set_uptodate(f);
            filemap_dirty_folio(i->i_mapping, f);
            folio_unlock(f);
            test_log::clear();
            EXPECT_EQ(filemap_write_and_wait(i->i_mapping), 0);
            EXPECT_TRUE(has(test_log::plain(), "page 30 does not have buffers attached")) << test_log::plain();
            EXPECT_FALSE(folio_test_dirty(f));
            folio_put(f);
        }
        unmount_volume(m);
    });
}

// Where the extent began that each data request of write-back belongs to: the first range of
// the request's completion record.
struct extent_probe {
    struct write {
        u64 sector;
        u32 size;
        loff_t extent_start;
    };
    address_space *mapping = nullptr;
    std::vector<write> writes;
};

void probe_submit(memdisk::memdisk *md, bio *b)
{
    auto *p = static_cast<extent_probe *>(md->test_data);
    if (!p || bio_op(b) != REQ_OP_WRITE)
        return;
    // Only the file's own folios go out with a completion record.
    folio_iter fi;
    bio_first_folio(&fi, b, 0);
    if (!fi.f || folio_file_mapping(fi.f) != p->mapping)
        return;
    auto *io_end = static_cast<ext4_io_end *>(b->private_data);
    if (list_empty(&io_end->list_vec))
        return;
    p->writes.push_back({b->iter.sector, b->iter.size, list_first_entry(&io_end->list_vec, &ext4_io_end_vec::list)->offset});
}

TEST_F(ext4_writes, write_back_of_3000_delayed_blocks_goes_out_as_extents_starting_at_0_and_2048)
{
    volume v = make_volume(1024, 16384, "-t ext4 -b 1024 -O 64bit,metadata_csum,flex_bg,^has_journal", 43);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            std::vector<uint8_t> d = pattern(3000 * 1024, 44);
            EXPECT_EQ(write_at(o.f, 0, d), vorel::ssize_t(d.size()));
            host_write(v.files["f0"], 0, d);
            EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 3000u);
            extent_probe probe;
            probe.mapping = i->i_mapping;
            disk.md->test_data = &probe;
            disk.md->on_submit = probe_submit;
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            disk.md->on_submit = nullptr;
            disk.md->test_data = nullptr;
            EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
            EXPECT_EQ(i->i_blocks, 3000u * 2 + (ext_depth(i) ? 2 : 0));
            // Block 2047 went out with the extent that began at block 0, block 2048 with one that
            // began there.
            u64 p[2];
            for (u32 k = 0; k < 2; k++) {
                ext4_map_record map = {};
                map.m_lblk = 2047 + k;
                map.m_len = 1;
                ASSERT_EQ(ext4_map_blocks(nullptr, i, &map, 0), 1);
                p[k] = map.m_pblk * 2;
            }
            size_t found = 0;
            for (const extent_probe::write &w : probe.writes) {
                for (u32 k = 0; k < 2; k++) {
                    if (w.sector <= p[k] && p[k] < w.sector + w.size / 512) {
                        found++;
                        EXPECT_EQ(w.extent_start, loff_t(k ? 2048 * 1024 : 0)) << k;
                    }
                }
            }
            EXPECT_EQ(found, 2u);
        }
        unmount_volume(m);
        clean_image(disk, v, "long.img");
    });
}

// ---- Allocation limits of one mapping call ------------------------------------------------------


// A volume of 1 KiB blocks in 16 KiB clusters: one group holds more than 32768 free blocks in a
// run, in a memory disk small enough for the hosted machine.
const char *long_run_options = "-t ext4 -b 1024 -C 16384 -N 256 -O bigalloc,^has_journal,^resize_inode";

// Maps [lblk, lblk + len) of the inode with the flags inside a handle; the mapping's result.
// Without preallocation: the allocator's window for a file of small blocks would cut the
// request to 2 MiB before the extent limits are reached.
int map_in_handle(inode *i, u32 lblk, u32 len, u32 flags, ext4_map_record *map)
{
    *map = {};
    map->m_lblk = lblk;
    map->m_len = len;
    ext4_handle *h = ext4_journal_start(i, EXT4_HT_MAP_BLOCKS, 8);
    EXPECT_FALSE(IS_ERR(h));
    int ret = ext4_map_blocks(h, i, map, int(flags | EXT4_GET_BLOCKS_NO_PREALLOC));
    EXPECT_EQ(ext4_journal_stop(h), 0);
    return ret;
}

// The size the inode gets (and keeps on disk) so that e2fsck finds its blocks inside it.
void set_size(inode *i, loff_t size)
{
    ext4_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 2);
    ASSERT_FALSE(IS_ERR(h));
    i_size_write(i, size);
    EXT4_I(i)->i_disksize = size;
    EXPECT_EQ(ext4_mark_inode_dirty(h, i), 0);
    EXPECT_EQ(ext4_journal_stop(h), 0);
}


TEST_F(ext4_writes, one_mapping_call_allocates_at_most_one_full_extent)
{
    volume v = make_volume(1024, 45056, long_run_options, 50);
    struct row {
        const char *what;
        u32 flags;
        unsigned want;
        bool unwritten;
    };
    const row rows[] = {
        {"written", EXT4_GET_BLOCKS_CREATE, 32768, false},
        {"unwritten", EXT4_GET_BLOCKS_CREATE_UNWRIT_EXT, 32767, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fs_test::run([&] {
            image_disk disk(v.bytes);
            ext4_mount m = mount_volume("ext4", {"nodelalloc"}, 0);
            ASSERT_EQ(m.err(), 0) << m.log;
            {
                open_inode o(m, v.ino.at("f0"), O_RDWR);
                ASSERT_EQ(o.err, 0);
                inode *i = o.f->f_inode;
                ext4_map_record map;
                // 40000 blocks asked of a hole: one extent's worth is allocated.
                EXPECT_EQ(map_in_handle(i, 0, 40000, r.flags, &map), int(r.want));
                EXPECT_EQ(map.m_len, r.want);
                EXPECT_TRUE(map.m_flags & EXT4_MAP_NEW);
                EXPECT_EQ(bool(map.m_flags & EXT4_MAP_UNWRITTEN), r.unwritten);
                expect_shape(i, {{0, r.want, r.unwritten}});
                set_size(i, loff_t(r.want) * 1024);
            }
            unmount_volume(m);
            std::string img = clean_image(disk, v, "long-run.img", false);
            std::string ex = ei::command_output("debugfs -R 'ex /f0' " + img);
            EXPECT_TRUE(has(ex, " 0 - " + std::to_string(r.want - 1) + " ")) << ex;
            EXPECT_EQ(has(ex, "Uninit"), r.unwritten) << ex;
        });
    }
}

TEST_F(ext4_writes, appends_extend_the_extent_up_to_its_limit_and_conversion_to_unwritten_is_cut)
{
    volume v = make_volume(1024, 45056, long_run_options, 51);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {"nodelalloc"}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            ext4_map_record map;
            // Appends that lie right after the extent on the device extend it.
            ASSERT_EQ(map_in_handle(i, 0, 16384, EXT4_GET_BLOCKS_CREATE, &map), 16384);
            u64 start = map.m_pblk;
            ASSERT_EQ(map_in_handle(i, 16384, 16384, EXT4_GET_BLOCKS_CREATE, &map), 16384);
            ASSERT_EQ(map.m_pblk, start + 16384) << "the allocator kept to the goal";
            expect_shape(i, {{0, 32768, false}});
            // A full extent takes no more: the next contiguous blocks are an extent of their own.
            ASSERT_EQ(map_in_handle(i, 32768, 16, EXT4_GET_BLOCKS_CREATE, &map), 16);
            EXPECT_EQ(map.m_pblk, start + 32768);
            expect_shape(i, {{0, 32768, false}, {32768, 16, false}});
            // Turning 40000 written blocks unwritten converts 16383 of them.
            int ret = map_in_handle(i, 0, 40000, EXT4_GET_BLOCKS_CREATE_UNWRIT_EXT | EXT4_GET_BLOCKS_CONVERT_UNWRITTEN, &map);
            EXPECT_EQ(ret, 16383);
            EXPECT_EQ(map.m_len, 16383u);
            EXPECT_TRUE(map.m_flags & EXT4_MAP_UNWRITTEN);
            expect_shape(i, {{0, 16383, true}, {16383, 32768 - 16383, false}, {32768, 16, false}});
            set_size(i, loff_t(32768 + 16) * 1024);
        }
        unmount_volume(m);
        std::string img = clean_image(disk, v, "append.img", false);
        std::string ex = ei::command_output("debugfs -R 'ex /f0' " + img);
        EXPECT_TRUE(has(ex, " 0 - 16382 ")) << ex;
        EXPECT_TRUE(has(ex, "16383 - 32767 ")) << ex;
    });
}

// ---- Clusters of several blocks -----------------------------------------------------------------


const char *bigalloc_options = "-t ext4 -b 1024 -C 4096 -O bigalloc,^has_journal,^resize_inode";


TEST_F(ext4_writes, delayed_writes_on_bigalloc_reserve_once_per_cluster_and_reuse_allocated_clusters)
{
    volume v = make_volume(1024, 16384, bigalloc_options, 52);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        ASSERT_EQ(sbi->s_cluster_ratio, 4u);
        {
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            s64 free_before = atomic64_read(&sbi->s_freeclusters_counter);
            auto put = [&](u32 lblk, unsigned seed) {
                std::vector<uint8_t> d = pattern(1024, seed);
                EXPECT_EQ(write_at(o.f, uint64_t(lblk) * 1024, d), 1024);
                host_write(v.files["f0"], uint64_t(lblk) * 1024, d);
            };
            // Blocks 0 and 1 share a cluster: one reservation; block 5 is in the next one.
            put(0, 53);
            EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 1u);
            put(1, 54);
            EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 1u);
            put(5, 55);
            EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 2u);
            EXPECT_EQ(atomic64_read(&sbi->s_dirtyclusters_counter), 2);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
            EXPECT_EQ(atomic64_read(&sbi->s_dirtyclusters_counter), 0);
            EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free_before - 2);
            EXPECT_EQ(i->i_blocks, 2u * 4096 / 512);
            u64 c0 = pblock_of(i, 0), c1 = pblock_of(i, 5) - 1;
            ASSERT_NE(c0, 0u);
            EXPECT_EQ(c0 % 4, 0u);
            EXPECT_EQ(c1 % 4, 0u);
            // More blocks of the allocated clusters: no reservation, and write-back maps them
            // into the clusters they belong to.
            put(2, 56);
            put(4, 57);
            put(7, 58);
            EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            EXPECT_EQ(pblock_of(i, 2), c0 + 2);
            EXPECT_EQ(pblock_of(i, 4), c1);
            EXPECT_EQ(pblock_of(i, 7), c1 + 3);
            EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free_before - 2);
            EXPECT_EQ(i->i_blocks, 2u * 4096 / 512);
        }
        unmount_volume(m);
        std::string img = clean_image(disk, v, "bigalloc.img");
        EXPECT_EQ(blockcount(img, v.ino.at("f0")), 2u * 4096 / 512);
    });
}

TEST_F(ext4_writes, immediate_allocation_on_bigalloc_maps_later_blocks_into_the_allocated_cluster)
{
    volume v = make_volume(1024, 16384, bigalloc_options, 59);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {"nodelalloc"}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            // Each block on its own, in the order 1, 0, 3, 6: two clusters.
            for (u32 lblk : {1u, 0u, 3u, 6u}) {
                std::vector<uint8_t> d = pattern(1024, 60 + lblk);
                EXPECT_EQ(write_at(o.f, uint64_t(lblk) * 1024, d), 1024);
                host_write(v.files["f0"], uint64_t(lblk) * 1024, d);
                EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            }
            u64 c0 = pblock_of(i, 1) - 1;
            EXPECT_EQ(c0 % 4, 0u);
            EXPECT_EQ(pblock_of(i, 0), c0);
            EXPECT_EQ(pblock_of(i, 3), c0 + 3);
            EXPECT_EQ(pblock_of(i, 6) % 4, 2u);
            EXPECT_EQ(i->i_blocks, 2u * 4096 / 512);
        }
        unmount_volume(m);
        clean_image(disk, v, "bigalloc-now.img");
    });
}

// ---- Buffered write corners ---------------------------------------------------------------------


const char *small_extent_options = "-t ext4 -b 1024 -O 64bit,metadata_csum,flex_bg,^has_journal";

size_t reads_seen(image_disk &disk)
{
    size_t n = 0;
    for (const memdisk::seen_bio &s : disk.md->seen)
        if ((s.opf & REQ_OP_MASK) == REQ_OP_READ)
            n++;
    return n;
}


TEST_F(ext4_writes, one_byte_into_a_hole_of_small_blocks_allocates_one_zeroed_block_without_a_read)
{
    volume v = make_volume(1024, 16384, small_extent_options, 70);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {"nodelalloc"}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, v.ino.at("sparse"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            // A first write elsewhere brings the allocator's bitmaps in.
            std::vector<uint8_t> d = pattern(1, 71);
            EXPECT_EQ(write_at(o.f, 150 * 1024, d), 1);
            host_write(v.files["sparse"], 150 * 1024, d);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            blkcnt_t blocks = i->i_blocks;
            // Blocks 100-103 (one folio) are a hole; one byte goes into block 100.
            disk.md->seen.clear();
            d = pattern(1, 72);
            EXPECT_EQ(write_at(o.f, 100 * 1024 + 7, d), 1);
            host_write(v.files["sparse"], 100 * 1024 + 7, d);
            EXPECT_EQ(reads_seen(disk), 0u);
            folio *f = filemap_get_folio(i->i_mapping, 25);
            ASSERT_FALSE(IS_ERR_OR_NULL(f));
            buffer_head *bh = folio_buffers(f);
            ASSERT_NE(bh, nullptr);
            EXPECT_TRUE(buffer_mapped(bh) && buffer_uptodate(bh));
            const uint8_t *b = reinterpret_cast<const uint8_t *>(bh->b_data);
            for (size_t k = 0; k < 1024; k++)
                ASSERT_EQ(b[k], k == 7 ? d[0] : 0) << k;
            // The other three blocks of the folio are left alone: still holes.
            for (buffer_head *o2 = bh->b_this_page; o2 != bh; o2 = o2->b_this_page)
                EXPECT_FALSE(buffer_mapped(o2) || buffer_uptodate(o2));
            folio_put(f);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            EXPECT_NE(pblock_of(i, 100), 0u);
            for (u32 lblk = 101; lblk < 104; lblk++)
                EXPECT_EQ(pblock_of(i, lblk), 0u) << lblk;
            EXPECT_EQ(i->i_blocks, blocks + 2);
        }
        unmount_volume(m);
        clean_image(disk, v, "byte.img");
    });
}

TEST_F(ext4_writes, a_faulting_user_buffer_past_the_end_allocates_nothing_beyond_what_was_copied)
{
    struct row {
        const char *what;
        std::vector<std::string> options;
        size_t mapped; // bytes of the 2500 the user buffer holds before the fault
        vorel::ssize_t want;
    };
    const row rows[] = {
        {"unmapped, immediate allocation", {"nodelalloc"}, 0, -EFAULT},
        {"short, immediate allocation", {"nodelalloc"}, 100, 100},
        {"unmapped, delayed allocation", {}, 0, -EFAULT},
        {"short, delayed allocation", {}, 100, 100},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        volume v = make_volume(1024, 16384, small_extent_options, 73);
        fs_test::run([&] {
            image_disk disk(v.bytes);
            ext4_mount m = mount_volume("ext4", r.options, 0);
            ASSERT_EQ(m.err(), 0) << m.log;
            {
                open_inode o(m, v.ino.at("f1"), O_RDWR);
                ASSERT_EQ(o.err, 0);
                inode *i = o.f->f_inode;
                blkcnt_t blocks = i->i_blocks;
                std::vector<uint8_t> d = pattern(r.mapped, 74);
                const void *ua = r.mapped ? test_user::place(d.data(), d.size(), true) : test_user::unmapped();
                // Blocks 39-41 past the end, in a folio of their own.
                loff_t pos = 40000;
                EXPECT_EQ(vfs_write(o.f, static_cast<const char *>(ua), 2500, &pos), r.want);
                if (r.mapped)
                    host_write(v.files["f1"], 40000, d);
                EXPECT_EQ(i_size_read(i), loff_t(r.mapped ? 40000 + r.mapped : 1));
                EXPECT_EQ(vfs_fsync(o.f, 0), 0);
                EXPECT_EQ(EXT4_I(i)->i_disksize, i_size_read(i));
                EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
                EXPECT_EQ(i->i_blocks, blocks + (r.mapped ? 2 : 0));
                EXPECT_EQ(pblock_of(i, 40), 0u);
            }
            unmount_volume(m);
            clean_image(disk, v, "fault.img");
        });
    }
}

TEST_F(ext4_writes, delayed_writes_fall_back_to_immediate_allocation_when_free_space_runs_low)
{
    volume v = make_volume(4096, 24576, extent_options, 75);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        {
            // Growing inside an allocated block: the on-disk size follows at once.
            open_inode o1(m, v.ino.at("f1"), O_RDWR);
            ASSERT_EQ(o1.err, 0);
            std::vector<uint8_t> d = pattern(100, 76);
            EXPECT_EQ(write_at(o1.f, 100, d), 100);
            host_write(v.files["f1"], 100, d);
            EXPECT_EQ(EXT4_I(o1.f->f_inode)->i_disksize, 200);
            EXPECT_EQ(vfs_fsync(o1.f, 0), 0);

            // Delayed clusters of other writers worth more than two thirds of the free space.
            open_inode o(m, v.ino.at("f0"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            s64 free = atomic64_read(&sbi->s_freeclusters_counter);
            s64 others = free * 7 / 10;
            atomic64_add(others, &sbi->s_dirtyclusters_counter);
            d = pattern(2 * 4096, 77);
            EXPECT_EQ(write_at(o.f, 0, d), vorel::ssize_t(d.size()));
            host_write(v.files["f0"], 0, d);
            // Allocated at once, nothing reserved, the on-disk size written with it.
            EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 0u);
            EXPECT_NE(pblock_of(i, 0), 0u);
            EXPECT_NE(pblock_of(i, 1), 0u);
            EXPECT_EQ(EXT4_I(i)->i_disksize, 2 * 4096);
            EXPECT_EQ(atomic64_read(&sbi->s_dirtyclusters_counter), others);
            EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free - 2);
            atomic64_sub(others, &sbi->s_dirtyclusters_counter);
            // With room again, writes are delayed.
            d = pattern(4096, 78);
            EXPECT_EQ(write_at(o.f, 2 * 4096, d), 4096);
            host_write(v.files["f0"], 2 * 4096, d);
            EXPECT_EQ(EXT4_I(i)->i_reserved_data_blocks, 1u);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
        }
        unmount_volume(m);
        clean_image(disk, v, "fallback.img");
    });
}

TEST_F(ext4_writes, a_write_fault_on_a_mapped_folio_needs_no_handle)
{
    volume v = make_volume(4096, 24576, extent_options, 79);
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4", {"nodelalloc"}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        {
            open_inode o(m, v.ino.at("f4096"), O_RDWR);
            open_inode s(m, v.ino.at("sparse"), O_RDWR);
            ASSERT_EQ(o.err, 0);
            ASSERT_EQ(s.err, 0);
            // A folio with its one block mapped, and a folio of a hole, both in the cache.
            std::vector<uint8_t> d = pattern(4096, 80);
            EXPECT_EQ(write_at(o.f, 0, d), 4096);
            host_write(v.files["f4096"], 0, d);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
            std::vector<uint8_t> back;
            ASSERT_EQ(s.read_all(65536, &back), 0);
            folio *mapped = filemap_get_folio(o.f->f_mapping, 0);
            folio *hole = filemap_get_folio(s.f->f_mapping, 10);
            ASSERT_FALSE(IS_ERR_OR_NULL(mapped));
            ASSERT_FALSE(IS_ERR_OR_NULL(hole));
            // While no handle can start, the mapped folio still takes its fault; the hole,
            // which needs a block, is refused.
            set_bit(EXT4_FLAGS_EMERGENCY_RO, &sbi->s_ext4_flags);
            auto fault = [](struct file *f, folio *fo) {
                vm_area_struct vma = {};
                vma.file = f;
                vm_fault vmf = {};
                vmf.vma = &vma;
                vmf.pgoff = folio_index(fo);
                vmf.page = folio_page(fo, 0);
                return ext4_page_mkwrite(&vmf);
            };
            test_log::clear();
            EXPECT_EQ(fault(o.f, mapped), VM_FAULT_PAGE_LOCKED);
            EXPECT_TRUE(folio_test_dirty(mapped));
            folio_unlock(mapped);
            EXPECT_EQ(fault(s.f, hole), VM_FAULT_BUS_ERROR);
            EXPECT_FALSE(folio_test_dirty(hole));
            clear_bit(EXT4_FLAGS_EMERGENCY_RO, &sbi->s_ext4_flags);
            folio_put(mapped);
            folio_put(hole);
            EXPECT_EQ(vfs_fsync(o.f, 0), 0);
        }
        unmount_volume(m);
        clean_image(disk, v, "mkwrite.img");
    });
}

} // namespace
