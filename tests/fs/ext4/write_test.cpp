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
        std::string img = save_disk(disk, v, "deep.img");
        EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
        expect_files(img, v);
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
        std::string img = save_disk(disk, v, "full.img");
        EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
        expect_files(img, v);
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
        std::string img = save_disk(disk, v, "large.img");
        EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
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
        std::string img = save_disk(disk, v, "ro.img");
        EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
        expect_files(img, v);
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
        img = save_disk(disk, v, "rw.img");
        EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
        expect_files(img, v);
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
        std::string img = save_disk(disk, v, "unwritten.img");
        EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
        expect_files(img, v);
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
        std::string img = save_disk(disk, v, "zeroed.img");
        EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
        expect_files(img, v);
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
        std::string img = save_disk(disk, v, "small.img");
        EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
        expect_files(img, v);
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
        // Written back, then another piece: two extents; only the second is last in its leaf.
        EXPECT_EQ(vfs_fsync(o.f, 0), 0);
        EXPECT_EQ(write_at(o.f, 20 * 4096, pattern(4096, 36)), 4096);
        EXPECT_EQ(vfs_fsync(o.f, 0), 0);
        ASSERT_EQ(le16_to_cpu(ext_inode_hdr(i)->eh_entries), 2);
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
        std::string img = save_disk(disk, v, "long.img");
        EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
        expect_files(img, v);
    });
}

} // namespace
