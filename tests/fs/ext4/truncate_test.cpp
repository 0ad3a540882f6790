// Truncation, hole punching, fallocate and attribute changes on ext4 volumes without a journal,
// on a memory disk: volumes made by mke2fs -d from files the test writes, changed through the
// system-call paths (ftruncate, fallocate, chmod, notify_change), then checked by e2fsck -fn and
// against the test's own model of every file through debugfs "dump", "stat", "ex" and "bmap".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <vorel/fcntl.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/writeback.h>
#include <uapi/vorel/fcntl.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;
namespace ei = ext4_images;

namespace {

struct ext4_truncation : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr size_t KiB = 1024, MiB = 1024 * 1024;

const char *extent_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal";
const char *blockmap_options = "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,^has_journal";
const char *bigalloc_options = "-t ext4 -b 1024 -C 4096 -O bigalloc,extents,^has_journal,^resize_inode";

// Runs of one block each, every other block, n of them (an extent per run).
tree_file every_other(const std::string &name, unsigned block, unsigned n)
{
    tree_file f{name, {}, uint64_t(2 * n - 1) * block};
    for (unsigned i = 0; i < n; i++)
        f.runs.push_back({uint64_t(2 * i) * block, block});
    return f;
}

// The model's view of each operation.
void m_truncate(std::vector<uint8_t> &f, uint64_t len) { f.resize(len, 0); }
void m_zero(std::vector<uint8_t> &f, uint64_t off, uint64_t len)
{
    for (uint64_t i = off; i < off + len && i < f.size(); i++)
        f[i] = 0;
}
void m_collapse(std::vector<uint8_t> &f, uint64_t off, uint64_t len)
{
    f.erase(f.begin() + long(off), f.begin() + long(off + len));
}
void m_insert(std::vector<uint8_t> &f, uint64_t off, uint64_t len) { f.insert(f.begin() + long(off), len, 0); }
int ftrunc(open_inode &o, loff_t len) { return int(do_ftruncate(o.f, len, 1)); }
int falloc(open_inode &o, int mode, loff_t off, loff_t len) { return vfs_fallocate(o.f, mode, off, len); }

// The logical starts of the level-1 entries debugfs "ex" lists (index entries naming leaves of
// a depth-2 tree).
std::vector<uint64_t> level1_starts(const std::string &image, const std::string &name)
{
    std::string ex = ei::command_output("debugfs -R 'ex /" + name + "' " + image);
    std::vector<uint64_t> r;
    size_t at = 0;
    while ((at = ex.find("\n 1/ 2", at)) != std::string::npos) {
        at += 6;
        size_t slash = ex.find('/', at);
        r.push_back(strtoull(ex.c_str() + slash + 1 + 4, nullptr, 10));
    }
    return r;
}

TEST_F(ext4_truncation, extent_truncations_and_punches_leave_a_clean_volume_and_the_modelled_files)
{
    std::vector<tree_file> tree = {
        every_other("deep", 4096, 1500),   // a depth-2 tree: 1500 extents
        every_other("deep2", 4096, 1500),  // the same, for a punch at a leaf's first block
        {"f10000", {{0, 10000}}, 10000},
        {"one", {{0, 40 * 4096}}, 40 * 4096},
        {"four", {{0, 4 * 4096}, {8 * 4096, 4 * 4096}, {16 * 4096, 4 * 4096}, {24 * 4096, 4 * 4096}}, 28 * 4096},
        {"f6000", {{0, 6000}}, 6000},
        {"inblock", {{0, 3 * 4096}}, 3 * 4096},
    };
    tree_volume v = make_tree_volume(4096, 32768, extent_options, tree);
    ASSERT_NE(v.image, "");
    std::vector<uint64_t> leaves = level1_starts(v.image, "deep2");
    ASSERT_GE(leaves.size(), 2u) << ei::command_output("debugfs -R 'ex /deep2' " + v.image);
    uint64_t second_leaf = leaves[1];
    uint64_t inblock_before = blockcount(v.image, v.ino["inblock"]);
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        {
            // To 0: every extent and tree block goes, the root is an empty leaf again.
            open_inode o(m, v.ino["deep"], O_RDWR);
            ASSERT_EQ(o.err, 0);
            ASSERT_EQ(ext_depth(o.f->f_inode), 2);
            EXPECT_EQ(ftrunc(o, 0), 0);
            ext4_extent_header *eh = ext_inode_hdr(o.f->f_inode);
            EXPECT_EQ(le16_to_cpu(eh->eh_depth), 0);
            EXPECT_EQ(le16_to_cpu(eh->eh_max), 4);
            EXPECT_EQ(le16_to_cpu(eh->eh_entries), 0);
            EXPECT_EQ(o.f->f_inode->i_blocks, 0u);
            m_truncate(v.files["deep"], 0);
        }
        {
            // 10000 -> 5000 bytes: block 2 goes, bytes 5000..8191 of block 1 become zero.
            open_inode o(m, v.ino["f10000"], O_RDWR);
            EXPECT_EQ(ftrunc(o, 5000), 0);
            EXPECT_EQ(o.f->f_inode->i_blocks, 16u);
            m_truncate(v.files["f10000"], 5000);
        }
        {
            // A hole in the middle of an extent splits it once.
            open_inode o(m, v.ino["one"], O_RDWR);
            EXPECT_EQ(falloc(o, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 10 * 4096, 5 * 4096), 0);
            expect_shape(o.f->f_inode, {{0, 10, false}, {15, 25, false}});
            m_zero(v.files["one"], 10 * 4096, 5 * 4096);
        }
        {
            // A whole extent punched out: the later entries move down.
            open_inode o(m, v.ino["four"], O_RDWR);
            expect_shape(o.f->f_inode, {{0, 4, false}, {8, 4, false}, {16, 4, false}, {24, 4, false}});
            EXPECT_EQ(falloc(o, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 8 * 4096, 4 * 4096), 0);
            expect_shape(o.f->f_inode, {{0, 4, false}, {16, 4, false}, {24, 4, false}});
            m_zero(v.files["four"], 8 * 4096, 4 * 4096);
        }
        {
            // [0, size + 100) frees every block; nothing beyond the size is zeroed or grows.
            open_inode o(m, v.ino["f6000"], O_RDWR);
            EXPECT_EQ(falloc(o, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 0, 6100), 0);
            EXPECT_EQ(o.f->f_inode->i_blocks, 0u);
            EXPECT_EQ(o.f->f_inode->i_size, 6000);
            m_zero(v.files["f6000"], 0, 6000);
        }
        {
            // Inside one block: bytes zeroed, nothing freed.
            open_inode o(m, v.ino["inblock"], O_RDWR);
            EXPECT_EQ(falloc(o, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 4096 + 100, 200), 0);
            m_zero(v.files["inblock"], 4096 + 100, 200);
        }
        {
            // The first block of a leaf's first extent: the index keys above follow.
            open_inode o(m, v.ino["deep2"], O_RDWR);
            EXPECT_EQ(falloc(o, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, loff_t(second_leaf) * 4096, 4096), 0);
            m_zero(v.files["deep2"], second_leaf * 4096, 4096);
        }
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
    EXPECT_EQ(blockcount(img, v.ino["deep"]), 0u);
    EXPECT_EQ(blockcount(img, v.ino["f10000"]), 16u);
    EXPECT_EQ(blockcount(img, v.ino["f6000"]), 0u);
    EXPECT_EQ(blockcount(img, v.ino["inblock"]), inblock_before);
    std::string ex = ei::command_output("debugfs -R 'ex /deep' " + img);
    EXPECT_TRUE(has(ex, "Level Entries")) << ex;
    EXPECT_FALSE(has(ex, " 0/ 0   1/")) << ex;
    // The second leaf now starts one block later, and its index entry says so.
    std::vector<uint64_t> after = level1_starts(img, "deep2");
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[1], second_leaf + 2);
    // The tail of block 1 of f10000 holds zeroes on disk.
    std::string bmap = ei::command_output("debugfs -R 'bmap /f10000 1' " + img);
    uint64_t pblk = strtoull(bmap.c_str() + bmap.find_first_of("0123456789"), nullptr, 10);
    std::vector<uint8_t> b1 = ei::read_file(img, pblk * 4096, 4096);
    ASSERT_EQ(b1.size(), 4096u);
    EXPECT_TRUE(std::all_of(b1.begin() + (5000 - 4096), b1.end(), [](uint8_t c) { return c == 0; }));
}

TEST_F(ext4_truncation, four_block_clusters_shared_with_surviving_blocks_stay_allocated)
{
    std::vector<tree_file> tree = {{"c12", {{0, 12 * KiB}}, 12 * KiB}, {"d12", {{0, 12 * KiB}}, 12 * KiB}};
    tree_volume v = make_tree_volume(1024, 16384, bigalloc_options, tree);
    ASSERT_NE(v.image, "");
    uint64_t c12_before = blockcount(v.image, v.ino["c12"]);
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        ASSERT_EQ(sbi->s_cluster_ratio, 4u);
        s64 free_before = atomic64_read(&sbi->s_freeclusters_counter);
        {
            // Blocks 2..5: clusters 0 (blocks 0-3) and 1 (4-7) keep blocks 0-1 and 6-7.
            open_inode o(m, v.ino["c12"], O_RDWR);
            EXPECT_EQ(falloc(o, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 2 * KiB, 4 * KiB), 0);
            m_zero(v.files["c12"], 2 * KiB, 4 * KiB);
        }
        EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free_before);
        {
            // Blocks 4..7 are cluster 1 whole: it goes.
            open_inode o(m, v.ino["d12"], O_RDWR);
            EXPECT_EQ(falloc(o, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 4 * KiB, 4 * KiB), 0);
            m_zero(v.files["d12"], 4 * KiB, 4 * KiB);
        }
        EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free_before + 1);
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
    EXPECT_EQ(blockcount(img, v.ino["c12"]), c12_before);
}

TEST_F(ext4_truncation, block_map_truncations_and_punches_free_the_branches_past_the_point)
{
    // 1 KiB blocks: 12 direct, 256 single-indirect, then double-indirect slots.
    std::vector<tree_file> tree = {
        {"long", {{0, (12 + 256 + 300) * KiB + 17}}, (12 + 256 + 300) * KiB + 17},
        {"long2", {{0, (12 + 256 + 600) * KiB}}, (12 + 256 + 600) * KiB},
        {"long3", {{0, (12 + 256 + 600) * KiB}}, (12 + 256 + 600) * KiB},
        {"direct", {{0, 10 * KiB}}, 10 * KiB},
        {"grow", {{0, 3 * KiB}}, 3 * KiB},
    };
    tree_volume v = make_tree_volume(1024, 16384, blockmap_options, tree);
    ASSERT_NE(v.image, "");
    uint64_t long_before = blockcount(v.image, v.ino["long"]);
    uint64_t grow_before = blockcount(v.image, v.ino["grow"]);
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        {
            // Inside the direct slots: only those slots clear.
            open_inode o(m, v.ino["long"], O_RDWR);
            le32 *i_data = EXT4_I(o.f->f_inode)->i_data;
            u32 ind = le32_to_cpu(i_data[12]), dind = le32_to_cpu(i_data[13]);
            EXPECT_EQ(falloc(o, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 2 * KiB, 4 * KiB), 0);
            for (unsigned k = 2; k < 6; k++)
                EXPECT_EQ(le32_to_cpu(i_data[k]), 0u) << k;
            EXPECT_NE(le32_to_cpu(i_data[1]), 0u);
            EXPECT_NE(le32_to_cpu(i_data[6]), 0u);
            EXPECT_EQ(le32_to_cpu(i_data[12]), ind);
            EXPECT_EQ(le32_to_cpu(i_data[13]), dind);
            EXPECT_EQ(o.f->f_inode->i_blocks, long_before - 8);
            m_zero(v.files["long"], 2 * KiB, 4 * KiB);
            // From the direct slots into the double-indirect range.
            EXPECT_EQ(falloc(o, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 10 * KiB, (12 + 256 + 100 - 10) * KiB + 5), 0);
            m_zero(v.files["long"], 10 * KiB, (12 + 256 + 100 - 10) * KiB + 5);
        }
        {
            // Into the double-indirect range, not block aligned.
            open_inode o(m, v.ino["long2"], O_RDWR);
            loff_t len = (12 + 256 + 100) * KiB + 123;
            EXPECT_EQ(ftrunc(o, len), 0);
            m_truncate(v.files["long2"], len);
            // Inside the single-indirect block.
            EXPECT_EQ(ftrunc(o, 100 * KiB), 0);
            m_truncate(v.files["long2"], 100 * KiB);
        }
        {
            // Both ends in the double-indirect range, in different second-level blocks.
            open_inode o(m, v.ino["long3"], O_RDWR);
            loff_t from = (12 + 256 + 200) * KiB + 10, len = 300 * KiB;
            EXPECT_EQ(falloc(o, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, from, len), 0);
            m_zero(v.files["long3"], from, len);
        }
        {
            open_inode o(m, v.ino["direct"], O_RDWR);
            EXPECT_EQ(ftrunc(o, 0), 0);
            EXPECT_EQ(o.f->f_inode->i_blocks, 0u);
            m_truncate(v.files["direct"], 0);
        }
        {
            // Grown to the largest block-mapped size, then cut to it again: nothing is freed.
            open_inode o(m, v.ino["grow"], O_RDWR);
            loff_t max = EXT4_SB(m.sb())->s_bitmap_maxbytes;
            EXPECT_EQ(ftrunc(o, max), 0);
            EXPECT_EQ(ftrunc(o, max), 0);
            EXPECT_EQ(o.f->f_inode->i_blocks, grow_before);
            EXPECT_EQ(ftrunc(o, max + 1), -EFBIG);
        }
    });
    v.files.erase("grow");
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
    EXPECT_EQ(blockcount(img, v.ino["direct"]), 0u);
    EXPECT_EQ(blockcount(img, v.ino["grow"]), grow_before);
}

TEST_F(ext4_truncation, fallocate_preallocates_zeroes_collapses_and_inserts)
{
    std::vector<tree_file> tree = {
        {"f1", {{0, 1}}, 1},
        {"grow", {{0, 100}}, 100},
        {"one", {{0, 40 * 4096}}, 40 * 4096},
        {"ins", {{0, 40 * 4096}}, 40 * 4096},
        {"zero", {{0, 16 * 4096}}, 16 * 4096},
        {"zeroedge", {{0, 16 * 4096}}, 16 * 4096},
    };
    tree_volume v = make_tree_volume(4096, 32768, extent_options, tree);
    ASSERT_NE(v.image, "");
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        {
            // Keep-size past the end: the size stays, the blocks are unwritten.
            open_inode o(m, v.ino["f1"], O_RDWR);
            EXPECT_EQ(falloc(o, FALLOC_KEEP_SIZE, 0, 8 * MiB), 0);
            EXPECT_EQ(o.f->f_inode->i_size, 1);
            EXPECT_EQ(o.f->f_inode->i_blocks, 8 * MiB / 512);
            // A write into part of the preallocated range.
            std::vector<uint8_t> d = pattern(5000, 77);
            EXPECT_EQ(write_at(o.f, 3 * 4096 + 7, d), 5000);
            host_write(v.files["f1"], 3 * 4096 + 7, d);
        }
        {
            // Without keep-size the size grows to the end of the range.
            open_inode o(m, v.ino["grow"], O_RDWR);
            EXPECT_EQ(falloc(o, 0, 4096, 3 * 4096 + 5), 0);
            EXPECT_EQ(o.f->f_inode->i_size, 4 * 4096 + 5);
            m_truncate(v.files["grow"], 4 * 4096 + 5);
        }
        {
            // Collapse blocks 5..7: the later extent moves down three blocks.
            open_inode o(m, v.ino["one"], O_RDWR);
            EXPECT_EQ(falloc(o, FALLOC_COLLAPSE_RANGE, 5 * 4096, 3 * 4096), 0);
            expect_shape(o.f->f_inode, {{0, 5, false}, {5, 32, false}});
            m_collapse(v.files["one"], 5 * 4096, 3 * 4096);
            // A range that reaches the end is refused.
            EXPECT_EQ(falloc(o, FALLOC_COLLAPSE_RANGE, 30 * 4096, 7 * 4096), -EINVAL);
            EXPECT_EQ(falloc(o, FALLOC_COLLAPSE_RANGE, 4096, 100), -EINVAL);
        }
        {
            // Insert inside an extent: split there first, then shifted.
            open_inode o(m, v.ino["ins"], O_RDWR);
            EXPECT_EQ(falloc(o, FALLOC_INSERT_RANGE, 10 * 4096, 2 * 4096), 0);
            // An extent ends at block 10, the next starts at 12: the hole between is the insert.
            ext4_extent_header *eh = ext_inode_hdr(o.f->f_inode);
            bool ends_at_10 = false, starts_at_12 = false;
            for (unsigned k = 0; k < le16_to_cpu(eh->eh_entries); k++) {
                ext4_extent *ex = EXT_FIRST_EXTENT(eh) + k;
                u32 b = le32_to_cpu(ex->ee_block), e = b + ext4_ext_get_actual_len(ex);
                ends_at_10 |= e == 10;
                starts_at_12 |= b == 12;
                EXPECT_TRUE(e <= 10 || b >= 12) << b << "+" << e - b;
            }
            EXPECT_TRUE(ends_at_10 && starts_at_12);
            m_insert(v.files["ins"], 10 * 4096, 2 * 4096);
            EXPECT_EQ(o.f->f_inode->i_size, 42 * 4096);
            EXPECT_EQ(falloc(o, FALLOC_INSERT_RANGE, 42 * 4096, 4096), -EINVAL);
            EXPECT_EQ(falloc(o, FALLOC_INSERT_RANGE, 4096, 4095), -EINVAL);
        }
        {
            // An aligned zero range: the written blocks become unwritten, no partial writes.
            open_inode o(m, v.ino["zero"], O_RDWR);
            EXPECT_EQ(falloc(o, FALLOC_ZERO_RANGE, 4 * 4096, 4 * 4096), 0);
            expect_shape(o.f->f_inode, {{0, 4, false}, {4, 4, true}, {8, 8, false}});
            EXPECT_TRUE(mapping_empty(o.f->f_inode->i_mapping));
            m_zero(v.files["zero"], 4 * 4096, 4 * 4096);
        }
        {
            // An unaligned one zeroes the edge bytes in the cache and grows the size.
            open_inode o(m, v.ino["zeroedge"], O_RDWR);
            EXPECT_EQ(falloc(o, FALLOC_ZERO_RANGE, 4 * 4096 + 100, 20 * 4096), 0);
            EXPECT_EQ(o.f->f_inode->i_size, 24 * 4096 + 100);
            m_truncate(v.files["zeroedge"], 24 * 4096 + 100);
            m_zero(v.files["zeroedge"], 4 * 4096 + 100, 20 * 4096);
            std::vector<uint8_t> back;
            ASSERT_EQ(o.read_all(65536, &back), 0);
            EXPECT_TRUE(back == v.files["zeroedge"]);
        }
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
    std::string ex = ei::command_output("debugfs -R 'ex /f1' " + img);
    EXPECT_TRUE(has(ex, "Uninit")) << ex;
}

TEST_F(ext4_truncation, a_preallocation_of_32767_blocks_leaves_no_allocator_preallocation_and_32768_complete)
{
    // 1 KiB blocks: 32767 blocks are about 32 MiB.
    std::vector<tree_file> tree = {{"a", {{0, 1}}, 1}, {"b", {{0, 1}}, 1}};
    tree_volume v = make_tree_volume(1024, 40960, "-t ext4 -b 1024 -O extents,^has_journal", tree);
    ASSERT_NE(v.image, "");
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        open_inode a(m, v.ino["a"], O_RDWR), b(m, v.ino["b"], O_RDWR);
        // Made without preallocation: nothing is left on the inode.
        EXPECT_EQ(falloc(a, FALLOC_KEEP_SIZE, 0, 32767 * loff_t(KiB)), 0);
        EXPECT_EQ(atomic_read(&EXT4_I(a.f->f_inode)->i_prealloc_active), 0);
        EXPECT_EQ(ftrunc(a, 0), 0);
        EXPECT_EQ(falloc(b, FALLOC_KEEP_SIZE, 0, 32768 * loff_t(KiB)), 0);
        EXPECT_GE(b.f->f_inode->i_blocks, 32768u * 2);
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
}

TEST_F(ext4_truncation, setattr_rules_for_size_mode_owner_and_times)
{
    std::vector<tree_file> tree = {
        {"app", {{0, 5000}}, 5000},
        {"same", {{0, 3 * 4096}}, 3 * 4096},
        {"tail", {{0, 100}}, 100},
        {"attrs", {{0, 10}}, 10},
    };
    tree_volume v = make_tree_volume(4096, 32768, extent_options, tree);
    ASSERT_NE(v.image, "");
    // Stale bytes past the end of "tail" in its block, as a crash could leave them.
    std::string bmap = ei::command_output("debugfs -R 'bmap /tail 0' " + v.image);
    uint64_t tail_blk = strtoull(bmap.c_str() + bmap.find_first_of("0123456789"), nullptr, 10);
    for (size_t i = 100; i < 4096; i++)
        v.bytes[tail_blk * 4096 + i] = 0xA5;
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        {
            // Append-only: a size change passes the file system's check, a mode change does not.
            open_inode o(m, v.ino["app"], O_RDWR);
            inode *i = o.f->f_inode;
            i->i_flags |= INF_APPEND;
            iattr size_attr = {};
            size_attr.ia_valid = IA_SIZE;
            size_attr.ia_size = 4096;
            inode_lock(i);
            EXPECT_EQ(ext4_setattr(&nop_mnt_idmap, o.f->f_path.dentry, &size_attr), 0);
            iattr mode_attr = {};
            mode_attr.ia_valid = IA_MODE;
            mode_attr.ia_mode = S_IFREG | 0600;
            EXPECT_EQ(ext4_setattr(&nop_mnt_idmap, o.f->f_path.dentry, &mode_attr), -EPERM);
            inode_unlock(i);
            i->i_flags &= ~INF_APPEND;
            m_truncate(v.files["app"], 4096);
        }
        {
            // The same size: the change counter stays, the blocks past the end still go.
            open_inode o(m, v.ino["same"], O_RDWR);
            inode *i = o.f->f_inode;
            EXPECT_EQ(falloc(o, FALLOC_KEEP_SIZE, 3 * 4096, 5 * 4096), 0);
            EXPECT_EQ(i->i_blocks, 8u * 8);
            u64 version = inode_query_iversion(i);
            EXPECT_EQ(ftrunc(o, 3 * 4096), 0);
            EXPECT_EQ(i->i_blocks, 3u * 8);
            EXPECT_EQ(inode_query_iversion(i), version);
            EXPECT_EQ(ftrunc(o, 3 * 4096 - 1), 0);
            EXPECT_NE(inode_query_iversion(i), version);
            m_truncate(v.files["same"], 3 * 4096 - 1);
        }
        {
            // Growing zeroes the rest of the old last block.
            open_inode o(m, v.ino["tail"], O_RDWR);
            EXPECT_EQ(ftrunc(o, 8000), 0);
            m_truncate(v.files["tail"], 8000);
            std::vector<uint8_t> back;
            ASSERT_EQ(o.read_all(4096, &back), 0);
            EXPECT_TRUE(back == v.files["tail"]);
        }
        {
            // Mode, owner and times reach the inode.
            open_inode o(m, v.ino["attrs"], O_RDWR);
            EXPECT_EQ(vfs_fchmod(o.f, 0640), 0);
            EXPECT_EQ(vfs_fchown(o.f, 321, 654), 0);
            inode *i = o.f->f_inode;
            iattr t = {};
            t.ia_valid = IA_ATIME | IA_MTIME | IA_ATIME_SET | IA_MTIME_SET | IA_CTIME;
            t.ia_atime = {1000000000, 0};
            t.ia_mtime = {1100000000, 0};
            inode_lock(i);
            EXPECT_EQ(notify_change(&nop_mnt_idmap, o.f->f_path.dentry, &t, nullptr), 0);
            inode_unlock(i);
        }
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
    ei::inode_facts st = ei::debugfs_stat(img, v.ino["attrs"]);
    EXPECT_EQ(st.mode, 0640u);
    EXPECT_EQ(st.uid, 321u);
    EXPECT_EQ(st.gid, 654u);
    EXPECT_EQ(st.atime.sec, 1000000000);
    EXPECT_EQ(st.mtime.sec, 1100000000);
    EXPECT_EQ(blockcount(img, v.ino["same"]), 3u * 8);
}

TEST_F(ext4_truncation, eviction_of_a_linked_inode_with_dirty_pages_warns_and_an_unlinked_one_frees_its_blocks)
{
    std::vector<tree_file> tree = {{"dirty", {{0, 4096}}, 4096}, {"gone", {{0, 64 * 4096}}, 64 * 4096}};
    tree_volume v = make_tree_volume(4096, 32768, extent_options, tree);
    ASSERT_NE(v.image, "");
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        ext4_sb_info *sbi = EXT4_SB(m.sb());
        {
            open_inode o(m, v.ino["dirty"], O_RDWR);
            inode *i = o.f->f_inode;
            EXPECT_EQ(write_at(o.f, 0, pattern(100, 5)), 100);
            test_log::clear();
            ihold(i);
            o.close();
            // The last reference of an unhashed inode evicts it at once, dirty pages and all.
            d_prune_aliases(i);
            remove_inode_hash(i);
            iput(i);
            EXPECT_TRUE(has(test_log::plain(), "data will be lost")) << test_log::plain();
        }
        {
            s64 free_before = atomic64_read(&sbi->s_freeclusters_counter);
            open_inode o(m, v.ino["gone"], O_RDWR);
            inode *i = o.f->f_inode;
            ihold(i);
            o.close();
            d_prune_aliases(i);
            clear_nlink(i);
            iput(i);
            EXPECT_EQ(atomic64_read(&sbi->s_freeclusters_counter), free_before + 64);
        }
    });
    // The unlinked inode has no blocks; its number stays allocated.
    ei::inode_facts st = ei::debugfs_stat(img, v.ino["gone"]);
    EXPECT_EQ(st.size, 0u);
    EXPECT_EQ(st.blockcount, 0u);
    EXPECT_EQ(st.links, 0u);
    // The dirty data never reached the disk.
    v.files.erase("gone");
    std::string fsck = e2fsck_output(img);
    EXPECT_FALSE(has(fsck, "/dirty")) << fsck;
}

TEST_F(ext4_truncation, bad_requests_are_refused_with_their_errors)
{
    std::vector<tree_file> tree = {{"f", {{0, 8 * 4096}}, 8 * 4096}, {"g", {{0, 4096}}, 4096}};
    tree_volume v = make_tree_volume(4096, 32768, extent_options, tree);
    tree_volume bm = make_tree_volume(1024, 8192, blockmap_options, {{"f", {{0, 8 * KiB}}, 8 * KiB}});
    ASSERT_NE(v.image, "");
    ASSERT_NE(bm.image, "");
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        open_inode o(m, v.ino["f"], O_RDWR);
        struct bad {
            const char *what;
            int mode;
            loff_t off, len;
            int err;
        } cases[] = {
            {"unknown mode bit", 0x04, 0, 4096, -EOPNOTSUPP},
            {"unshare", FALLOC_UNSHARE_RANGE, 0, 4096, -EOPNOTSUPP},
            {"collapse not aligned", FALLOC_COLLAPSE_RANGE, 100, 4096, -EINVAL},
            {"collapse length not aligned", FALLOC_COLLAPSE_RANGE, 4096, 4000, -EINVAL},
            {"collapse to the end", FALLOC_COLLAPSE_RANGE, 4 * 4096, 4 * 4096, -EINVAL},
            {"insert not aligned", FALLOC_INSERT_RANGE, 4096, 10, -EINVAL},
            {"insert at the end", FALLOC_INSERT_RANGE, 8 * 4096, 4096, -EINVAL},
            {"insert past the maximum", FALLOC_INSERT_RANGE, 0, m.sb()->s_maxbytes & ~loff_t(4095), -EFBIG},
        };
        for (const bad &c : cases)
            EXPECT_EQ(falloc(o, c.mode, c.off, c.len), c.err) << c.what;
        EXPECT_EQ(ftrunc(o, -1), -EINVAL);
        EXPECT_EQ(ftrunc(o, m.sb()->s_maxbytes + 1), -EFBIG);
        // An immutable file.
        o.f->f_inode->i_flags |= INF_IMMUTABLE;
        EXPECT_EQ(falloc(o, 0, 0, 4096), -EPERM);
        o.f->f_inode->i_flags &= ~INF_IMMUTABLE;
        EXPECT_EQ(o.f->f_inode->i_size, 8 * 4096);
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
    std::string img2 = on_volume(bm, {}, [&](ext4_mount &m) {
        open_inode o(m, bm.ino["f"], O_RDWR);
        EXPECT_EQ(falloc(o, FALLOC_COLLAPSE_RANGE, 0, KiB), -EOPNOTSUPP);
        EXPECT_EQ(falloc(o, FALLOC_INSERT_RANGE, 0, KiB), -EOPNOTSUPP);
        EXPECT_EQ(falloc(o, 0, 0, KiB), -EOPNOTSUPP);
    });
    EXPECT_TRUE(ei::e2fsck_clean(img2)) << e2fsck_output(img2);
    // A read-only mount: no writable file, and the truncation of a path fails.
    fs_test::run([&] {
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        open_inode o(m, v.ino["g"], O_RDWR);
        EXPECT_EQ(o.err, -EROFS);
        o.close();
        unmount_volume(m);
    });
}

TEST_F(ext4_truncation, fallocate_on_a_nearly_full_volume_keeps_the_chunks_it_got)
{
    std::vector<tree_file> tree = {{"fill", {{0, 6 * MiB}}, 6 * MiB}, {"p", {{0, 10}}, 10}};
    tree_volume v = make_tree_volume(4096, 8192, extent_options, tree);
    ASSERT_NE(v.image, "");
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        open_inode o(m, v.ino["p"], O_RDWR);
        EXPECT_EQ(falloc(o, FALLOC_KEEP_SIZE, 0, 8 * MiB), -ENOSPC);
        EXPECT_GT(o.f->f_inode->i_blocks, 8u);
        EXPECT_EQ(o.f->f_inode->i_size, 10);
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
}

TEST_F(ext4_truncation, a_truncation_meeting_a_corrupt_extent_block_fails_with_euclean)
{
    std::vector<tree_file> tree = {every_other("deep", 4096, 40), {"ok", {{0, 4096}}, 4096}};
    tree_volume v = make_tree_volume(4096, 32768, extent_options, tree);
    ASSERT_NE(v.image, "");
    // The leaf block named by the root's first index entry loses its magic.
    std::string ex = ei::command_output("debugfs -R 'ex /deep' " + v.image);
    size_t at = ex.find("\n 0/ 1");
    ASSERT_NE(at, std::string::npos) << ex;
    std::string line = ex.substr(at + 1, ex.find('\n', at + 1) - at - 1);
    // " 0/ 1   1/  1     0 -    78  1234            79": the physical block follows the range.
    size_t dash = line.find(" - ");
    const char *p = line.c_str() + dash + 3;
    char *e;
    strtoull(p, &e, 10);
    uint64_t leaf = strtoull(e, nullptr, 10);
    ASSERT_GT(leaf, 0u) << line;
    v.bytes[leaf * 4096] = 0;
    v.bytes[leaf * 4096 + 1] = 0;
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        open_inode o(m, v.ino["deep"], O_RDWR);
        EXPECT_EQ(ftrunc(o, 4096), -EUCLEAN);
        open_inode ok(m, v.ino["ok"], O_RDWR);
        EXPECT_EQ(ftrunc(ok, 0), 0);
    });
    // e2fsck finds the broken leaf, and only problems of that inode.
    std::string fsck = e2fsck_output(img);
    EXPECT_FALSE(ei::e2fsck_clean(img));
    EXPECT_TRUE(has(fsck, "Inode " + std::to_string(v.ino["deep"]))) << fsck;
}

} // namespace
