// Direct I/O, the iomap records and the extent-map reports of ext4 files on a memory disk:
// volumes made by mke2fs -d from files the test writes, written with O_DIRECT and asked for
// mappings through ext4's iomap operations, then checked by e2fsck -fn and against the test's
// model of every file through debugfs "dump", "ex" and "stat".
#include <gtest/gtest.h>

#include <cstring>

#include <vorel/fiemap.h>
#include <vorel/iomap.h>
#include <vorel/pagemap.h>
#include <vorel/vmalloc.h>

#include "ext4_env.h"
#include "tests/uaccess/user_space.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;
namespace ei = ext4_images;

namespace {

struct ext4_dio : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr size_t KiB = 1024, MiB = 1024 * 1024;

const char *extent_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal";
const char *extent1k_options = "-t ext4 -b 1024 -O extents,^has_journal";
const char *blockmap_options = "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,^has_journal";
const char *journal_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,has_journal";
const char *bigalloc_journal_options = "-t ext4 -b 1024 -C 4096 -O bigalloc,extents,has_journal,^resize_inode";

// A buffer of kernel memory holding the bytes (direct I/O pins its pages).
struct kbuf {
    u8 *p = nullptr;
    size_t n = 0;
    explicit kbuf(const std::vector<uint8_t> &b) : n(b.size())
    {
        p = static_cast<u8 *>(vmalloc(n));
        std::memcpy(p, b.data(), n);
    }
    explicit kbuf(size_t size) : n(size) { p = static_cast<u8 *>(vzalloc(n)); }
    ~kbuf() { vfree(p); }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(p, p + n); }
};

vorel::ssize_t dio_write(struct file *f, uint64_t pos, const std::vector<uint8_t> &data)
{
    kbuf b(data);
    loff_t p = loff_t(pos);
    return kernel_write(f, b.p, b.n, &p);
}

// The mapping ext4 gives the iomap engine for a direct write (or read) of the range.
struct mapping {
    int err;
    iomap m;
};
mapping map_range(const iomap_ops *ops, inode *i, loff_t pos, loff_t len, unsigned flags)
{
    mapping r = {};
    iomap src = {};
    r.err = ops->iomap_begin(i, pos, len, flags, &r.m, &src);
    return r;
}
constexpr unsigned DIO_WRITE = IOMAP_WRITE | IOMAP_DIRECT;

bool cached(inode *i) { return filemap_range_has_page(i->i_mapping, 0, loff_t(~0ull >> 1)); }

// An extent-map request whose array lies in a user address space, and the records it got.
constexpr u32 EMAP_UA = 0x34000000;
constexpr u32 EMAP_MAX = 64;
struct emap {
    test_uspace::user_space us;
    fiemap_extent_info fi = {};
    emap()
    {
        us.map_range(EMAP_UA, EMAP_MAX * sizeof(extent_map_entry));
        fi.fi_extents_max = EMAP_MAX;
        fi.fi_extents_start = static_cast<extent_map_entry *>(test_uspace::user_space::ptr(EMAP_UA));
    }
    extent_map_entry at(unsigned k)
    {
        extent_map_entry e;
        for (unsigned b = 0; b < sizeof e; b++)
            reinterpret_cast<u8 *>(&e)[b] = us.at(u32(EMAP_UA + k * sizeof e + b));
        return e;
    }
};

TEST_F(ext4_dio, direct_writes_past_the_end_are_written_inside_unwritten_and_block_map_holes_fall_back)
{
    std::vector<tree_file> tree = {
        // Blocks 0-3 and 8-11 written, 4-7 a hole, 12 blocks long.
        {"holey", {{0, 4 * 4096}, {8 * 4096, 4 * 4096}}, 12 * 4096},
        {"grow", {{0, 2 * 4096}}, 2 * 4096},
    };
    tree_volume v = make_tree_volume(4096, 16384, extent_options, tree);
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        {
            open_inode o(m, v.ino["holey"], O_RDWR | O_DIRECT_IO);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            // A read of the hole is a hole; a write into it gets new unwritten blocks.
            mapping r = map_range(&ext4_iomap_ops, i, 4 * 4096, 4 * 4096, IOMAP_DIRECT);
            ASSERT_EQ(r.err, 0);
            EXPECT_EQ(r.m.type, IOMAP_HOLE);
            EXPECT_EQ(r.m.offset, 4 * 4096);
            EXPECT_EQ(r.m.length, 4u * 4096);
            // An overwrite of written blocks maps them as they are, without a handle.
            r = map_range(&ext4_iomap_ops, i, 0, 2 * 4096, DIO_WRITE);
            ASSERT_EQ(r.err, 0);
            EXPECT_EQ(r.m.type, IOMAP_MAPPED);
            EXPECT_FALSE(r.m.flags & IOMAP_F_NEW);
            // Direct writes into the hole and over written blocks, then one past the end.
            std::vector<uint8_t> a = pattern(4 * 4096, 101), b = pattern(4096, 102), c = pattern(3 * 4096, 103);
            EXPECT_EQ(dio_write(o.f, 4 * 4096, a), vorel::ssize_t(a.size()));
            host_write(v.files["holey"], 4 * 4096, a);
            EXPECT_EQ(dio_write(o.f, 10 * 4096, b), vorel::ssize_t(b.size()));
            host_write(v.files["holey"], 10 * 4096, b);
            EXPECT_EQ(dio_write(o.f, 14 * 4096, c), vorel::ssize_t(c.size()));
            host_write(v.files["holey"], 14 * 4096, c);
            EXPECT_EQ(i_size_read(i), loff_t(17 * 4096));
            EXPECT_EQ(EXT4_I(i)->i_disksize, loff_t(17 * 4096));
            EXPECT_TRUE(list_empty(&EXT4_I(i)->i_orphan));
            EXPECT_FALSE(test_bit(EXT4_STATE_ORPHAN_FILE, &EXT4_I(i)->i_state_flags));
            // The unwritten blocks became written after the I/O; nothing is unwritten now.
            ext4_map_record map = {};
            map.m_lblk = 4;
            map.m_len = 4;
            EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, 0), 4);
            EXPECT_EQ(map.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN), EXT4_MAP_MAPPED);
            // The page cache holds nothing the direct writes left stale: a buffered read sees them.
            std::vector<uint8_t> got;
            open_inode rd(m, v.ino["holey"]);
            ASSERT_EQ(rd.read_all(5000, &got), 0);
            EXPECT_TRUE(got == v.files["holey"]);
            // A direct read returns the same bytes.
            kbuf back(17 * 4096);
            loff_t p = 0;
            EXPECT_EQ(kernel_read(o.f, back.p, back.n, &p), vorel::ssize_t(back.n));
            EXPECT_TRUE(back.bytes() == v.files["holey"]);
            // Unaligned positions and lengths are refused.
            std::vector<uint8_t> small = pattern(700, 104);
            EXPECT_EQ(dio_write(o.f, 512, small), -EINVAL);
            EXPECT_EQ(dio_write(o.f, 100, pattern(512, 105)), -EINVAL);
            // An extending write from an unmapped user buffer fails: the size stays, no block
            // remains past it and the inode is on no orphan list.
            {
                test_uspace::user_space us;
                loff_t p2 = 17 * 4096;
                EXPECT_EQ(vfs_write(o.f, static_cast<const char *>(test_uspace::user_space::ptr(EMAP_UA)), 2 * 4096, &p2),
                          -EFAULT);
            }
            EXPECT_EQ(i_size_read(i), loff_t(17 * 4096));
            EXPECT_TRUE(list_empty(&EXT4_I(i)->i_orphan));
            EXPECT_FALSE(test_bit(EXT4_STATE_ORPHAN_FILE, &EXT4_I(i)->i_state_flags));
            ext4_map_record past = {};
            past.m_lblk = 17;
            past.m_len = 2;
            EXPECT_EQ(ext4_map_blocks(nullptr, i, &past, 0), 0);
        }
        {
            // The mapping of a write past the end: new written blocks, marked dirty (the size
            // grows); inside the size over a hole: new unwritten blocks.
            open_inode o(m, v.ino["grow"], O_RDWR);
            inode *i = o.f->f_inode;
            mapping r = map_range(&ext4_iomap_ops, i, 3 * 4096, 4096, DIO_WRITE);
            ASSERT_EQ(r.err, 0);
            EXPECT_EQ(r.m.type, IOMAP_MAPPED);
            EXPECT_TRUE(r.m.flags & IOMAP_F_NEW);
            EXPECT_TRUE(r.m.flags & IOMAP_F_DIRTY);
            EXPECT_FALSE(r.m.flags & IOMAP_F_MERGED);
            ASSERT_EQ(do_ftruncate(o.f, 8 * 4096, 1), 0);
            r = map_range(&ext4_iomap_ops, i, 5 * 4096, 4096, DIO_WRITE);
            ASSERT_EQ(r.err, 0);
            EXPECT_EQ(r.m.type, IOMAP_UNWRITTEN);
            EXPECT_TRUE(r.m.flags & IOMAP_F_NEW);
            expect_shape(i, {{0, 2, false}, {3, 1, false}, {5, 1, true}});
            // Blocks 3 and 5 were allocated but never written: they read as zeros only once
            // they are cut away; the model keeps them zero by truncating to 2 blocks.
            ASSERT_EQ(do_ftruncate(o.f, 2 * 4096, 1), 0);
        }
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
    std::string ex = ei::command_output("debugfs -R 'ex /holey' " + img + " 2>/dev/null");
    EXPECT_FALSE(has(ex, "Uninit")) << ex;

    // A block-mapped file: a hole below the size cannot be filled by a direct write, which then
    // goes through the page cache; a write past the end is direct.
    std::vector<tree_file> bm_tree = {{"bm", {{0, 2 * KiB}, {6 * KiB, 2 * KiB}}, 8 * KiB}};
    tree_volume bm = make_tree_volume(1024, 8192, blockmap_options, bm_tree);
    img = on_volume(bm, {}, [&](ext4_mount &m) {
        open_inode o(m, bm.ino["bm"], O_RDWR | O_DIRECT_IO);
        ASSERT_EQ(o.err, 0);
        inode *i = o.f->f_inode;
        mapping r = map_range(&ext4_iomap_ops, i, 2 * KiB, 2 * KiB, DIO_WRITE);
        EXPECT_EQ(r.err, -ENOTBLK);
        r = map_range(&ext4_iomap_ops, i, 0, 2 * KiB, IOMAP_DIRECT);
        ASSERT_EQ(r.err, 0);
        EXPECT_TRUE(r.m.flags & IOMAP_F_MERGED);
        std::vector<uint8_t> a = pattern(4 * KiB, 201), b = pattern(2 * KiB, 202);
        EXPECT_EQ(dio_write(o.f, 2 * KiB, a), vorel::ssize_t(a.size()));
        host_write(bm.files["bm"], 2 * KiB, a);
        EXPECT_EQ(dio_write(o.f, 8 * KiB, b), vorel::ssize_t(b.size()));
        host_write(bm.files["bm"], 8 * KiB, b);
        // The fallen-back range was written back and dropped from the cache.
        EXPECT_FALSE(filemap_range_has_page(i->i_mapping, 2 * KiB, 6 * KiB - 1));
        EXPECT_EQ(i_size_read(i), loff_t(10 * KiB));
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, bm);
}

TEST_F(ext4_dio, one_mapping_covers_at_most_4096_blocks_and_the_last_logical_block_is_refused)
{
    std::vector<tree_file> tree = {{"f", {{0, 4 * KiB}}, 4 * KiB}};
    tree_volume v = make_tree_volume(1024, 32768, extent1k_options, tree);
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        open_inode o(m, v.ino["f"], O_RDWR | O_DIRECT_IO);
        ASSERT_EQ(o.err, 0);
        inode *i = o.f->f_inode;
        // 8 MiB past the end on 1 KiB blocks: one call maps 4096 blocks.
        mapping r = map_range(&ext4_iomap_ops, i, 4 * KiB, 8 * MiB, DIO_WRITE);
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(r.m.offset, loff_t(4 * KiB));
        EXPECT_GT(r.m.length, 0u);
        EXPECT_LE(r.m.length, 4096u * 1024);
        ASSERT_EQ(do_ftruncate(o.f, 4 * KiB, 1), 0);
        // The whole 8 MiB direct write arrives, in several mappings.
        std::vector<uint8_t> big = pattern(8 * MiB, 301);
        EXPECT_EQ(dio_write(o.f, 4 * KiB, big), vorel::ssize_t(big.size()));
        host_write(v.files["f"], 4 * KiB, big);
        // Block 0xFFFFFFFF lies beyond every mapping: the mapping calls refuse it, and so does
        // an extent map asked for there.
        loff_t last = loff_t(0xFFFFFFFFull) << 10;
        EXPECT_EQ(map_range(&ext4_iomap_ops, i, last, 1024, IOMAP_DIRECT).err, -EINVAL);
        EXPECT_EQ(map_range(&ext4_iomap_report_ops, i, last, 1024, IOMAP_REPORT).err, -EINVAL);
        emap e;
        EXPECT_EQ(ext4_fiemap(i, &e.fi, u64(last), 1024), -EINVAL);
        // A map reaching past the largest size stops at it: the extents, the last one flagged.
        emap all;
        EXPECT_EQ(ext4_fiemap(i, &all.fi, 0, ~0ull), 0);
        ASSERT_GE(all.fi.fi_extents_mapped, 1u);
        extent_map_entry tail = all.at(all.fi.fi_extents_mapped - 1);
        EXPECT_EQ(tail.fe_flags & EXTENT_LAST, u32(EXTENT_LAST));
        EXPECT_EQ(tail.fe_logical + tail.fe_length, 4 * KiB + 8 * MiB);
        EXPECT_EQ(ext4_fiemap(i, &all.fi, 0, 0), -EINVAL);
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
}

TEST_F(ext4_dio, an_allocating_mapping_is_cut_at_4096_blocks_while_an_overwrite_inside_the_size_is_not)
{
    // 1 KiB blocks: 6144 blocks preallocated past the end (unwritten, the size kept) lie in one
    // extent, longer than one allocating mapping may be.
    constexpr u32 PRE = 6144;
    std::vector<tree_file> tree = {{"f", {{0, 4 * KiB}}, 4 * KiB}, {"g", {{0, 4 * KiB}}, 4 * KiB}};
    tree_volume v = make_tree_volume(1024, 65536, "-t ext4 -b 1024 -O extents,flex_bg,^has_journal", tree);
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        {
            open_inode o(m, v.ino["f"], O_RDWR | O_DIRECT_IO);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            ASSERT_EQ(vfs_fallocate(o.f, FALLOC_KEEP_SIZE, 4 * KiB, loff_t(PRE) * KiB), 0);
            EXPECT_EQ(i_size_read(i), loff_t(4 * KiB));
            expect_shape(i, {{0, 4, false}, {4, PRE, true}});
            mapping pre = map_range(&ext4_iomap_report_ops, i, 4 * KiB, loff_t(PRE) * KiB, IOMAP_REPORT);
            ASSERT_EQ(pre.err, 0);
            EXPECT_EQ(pre.m.type, IOMAP_UNWRITTEN);
            ASSERT_EQ(pre.m.length, u64(PRE) * KiB);
            // A direct write past the end allocates (here: takes the preallocated blocks as
            // written): one call maps 4096 blocks from the extent's start, and the extent is
            // split there.
            mapping r = map_range(&ext4_iomap_ops, i, 4 * KiB, loff_t(PRE) * KiB, DIO_WRITE);
            ASSERT_EQ(r.err, 0);
            EXPECT_EQ(r.m.offset, loff_t(4 * KiB));
            EXPECT_EQ(r.m.length, 4096u * KiB);
            EXPECT_EQ(r.m.type, IOMAP_MAPPED);
            EXPECT_EQ(r.m.addr, pre.m.addr);
            EXPECT_TRUE(r.m.flags & IOMAP_F_DIRTY);
            expect_shape(i, {{0, 4, false}, {4, 4096, false}, {4100, PRE - 4096, true}});
            // The next call continues with the rest.
            r = map_range(&ext4_iomap_ops, i, loff_t(4100) * KiB, loff_t(PRE - 4096) * KiB, DIO_WRITE);
            ASSERT_EQ(r.err, 0);
            EXPECT_EQ(r.m.offset, loff_t(4100) * KiB);
            EXPECT_EQ(r.m.length, u64(PRE - 4096) * KiB);
            EXPECT_EQ(r.m.addr, pre.m.addr + 4096u * KiB);
            // The whole direct write arrives over the blocks mapped so far.
            std::vector<uint8_t> big = pattern(PRE * KiB, 311);
            EXPECT_EQ(dio_write(o.f, 4 * KiB, big), vorel::ssize_t(big.size()));
            host_write(v.files["f"], 4 * KiB, big);
            EXPECT_EQ(i_size_read(i), loff_t(4 * KiB + PRE * KiB));
            expect_shape(i, {{0, 4, false}, {4, PRE, false}});
            std::vector<uint8_t> got;
            open_inode rd(m, v.ino["f"]);
            ASSERT_EQ(rd.read_all(4 * KiB + PRE * KiB + 1, &got), 0);
            EXPECT_TRUE(got == v.files["f"]);
        }
        {
            // Preallocated inside the size: an overwrite is looked up without allocating, and the
            // lookup is not cut.
            open_inode o(m, v.ino["g"], O_RDWR | O_DIRECT_IO);
            ASSERT_EQ(o.err, 0);
            inode *i = o.f->f_inode;
            ASSERT_EQ(vfs_fallocate(o.f, 0, 4 * KiB, loff_t(PRE) * KiB), 0);
            EXPECT_EQ(i_size_read(i), loff_t(4 * KiB + PRE * KiB));
            expect_shape(i, {{0, 4, false}, {4, PRE, true}});
            mapping r = map_range(&ext4_iomap_ops, i, 4 * KiB, loff_t(PRE) * KiB, DIO_WRITE);
            ASSERT_EQ(r.err, 0);
            EXPECT_EQ(r.m.type, IOMAP_UNWRITTEN);
            EXPECT_EQ(r.m.length, u64(PRE) * KiB);
            expect_shape(i, {{0, 4, false}, {4, PRE, true}});
            std::vector<uint8_t> big = pattern(PRE * KiB, 312);
            EXPECT_EQ(dio_write(o.f, 4 * KiB, big), vorel::ssize_t(big.size()));
            host_write(v.files["g"], 4 * KiB, big);
            expect_shape(i, {{0, 4, false}, {4, PRE, false}});
            kbuf back(4 * KiB + PRE * KiB);
            loff_t p = 0;
            EXPECT_EQ(kernel_read(o.f, back.p, back.n, &p), vorel::ssize_t(back.n));
            EXPECT_TRUE(back.bytes() == v.files["g"]);
        }
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
}

TEST_F(ext4_dio, an_atomic_write_over_a_written_cluster_and_a_hole_becomes_one_zeroed_written_extent)
{
    // 1 KiB blocks in 4 KiB clusters: blocks 0-3 written, 4-7 a hole inside the size.
    std::vector<tree_file> tree = {{"at", {{0, 4 * KiB}}, 8 * KiB}};
    tree_volume v = make_tree_volume(1024, 16384, bigalloc_journal_options, tree);
    std::string img = on_volume(v, {}, [&](ext4_mount &m) {
        open_inode o(m, v.ino["at"], O_RDWR | O_DIRECT_IO);
        ASSERT_EQ(o.err, 0);
        inode *i = o.f->f_inode;
        jbd2_journal *j = EXT4_SB(m.sb())->s_journal;
        ASSERT_NE(j, nullptr);
        tid_t before = j->j_commit_sequence;
        mapping r = map_range(&ext4_iomap_ops, i, 0, 8 * KiB, DIO_WRITE | IOMAP_ATOMIC);
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(r.m.type, IOMAP_MAPPED);
        EXPECT_EQ(r.m.offset, 0);
        EXPECT_EQ(r.m.length, 8u * KiB);
        EXPECT_TRUE(r.m.flags & IOMAP_F_ATOMIC_BIO);
        // The mixed mapping forced a commit.
        EXPECT_GT(j->j_commit_sequence, before);
        expect_shape(i, {{0, 8, false}});
        // Blocks 4-7 were zeroed on the disk before they became written.
        std::vector<uint8_t> got;
        open_inode rd(m, v.ino["at"]);
        ASSERT_EQ(rd.read_all(8 * KiB, &got), 0);
        EXPECT_TRUE(got == v.files["at"]);
        // A written range maps whole again without allocating.
        before = j->j_commit_sequence;
        r = map_range(&ext4_iomap_ops, i, 0, 8 * KiB, DIO_WRITE | IOMAP_ATOMIC);
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(r.m.length, 8u * KiB);
        EXPECT_EQ(j->j_commit_sequence, before);
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
}

TEST_F(ext4_dio, the_status_cache_report_ends_at_the_first_uncached_block_and_clusters_map_by_their_blocks)
{
    // 1 KiB blocks in 4 KiB clusters: data in blocks 0-1, 6 and 16.
    std::vector<tree_file> tree = {{"c", {{0, 2 * KiB}, {6 * KiB, KiB}, {16 * KiB, KiB}}, 17 * KiB},
                                   // Six extents: a tree of depth 1.
                                   {"d", {{0, KiB}, {8 * KiB, KiB}, {16 * KiB, KiB}, {24 * KiB, KiB},
                                          {32 * KiB, KiB}, {40 * KiB, KiB}}, 41 * KiB}};
    tree_volume v = make_tree_volume(1024, 16384, "-t ext4 -b 1024 -C 4096 -O bigalloc,extents,^has_journal,^resize_inode",
                                     tree);
    on_volume(v, {}, [&](ext4_mount &m) {
        open_inode o(m, v.ino["c"]);
        ASSERT_EQ(o.err, 0);
        inode *i = o.f->f_inode;
        // Nothing read yet: nothing cached, nothing reported.
        emap e;
        EXPECT_EQ(ext4_get_es_cache(i, &e.fi, 0, 17 * KiB), 0);
        EXPECT_EQ(e.fi.fi_extents_mapped, 0u);
        // An extent map reads the tree and caches it: the written runs and the holes between.
        emap f;
        ASSERT_EQ(ext4_fiemap(i, &f.fi, 0, 17 * KiB), 0);
        emap c;
        ASSERT_EQ(ext4_get_es_cache(i, &c.fi, 0, 17 * KiB), 0);
        struct want {
            u64 logical, length;
            bool hole;
        } w[] = {{0, 2, false}, {2, 4, true}, {6, 1, false}, {7, 9, true}, {16, 1, false}};
        ASSERT_EQ(c.fi.fi_extents_mapped, 5u);
        for (unsigned k = 0; k < 5; k++) {
            extent_map_entry x = c.at(k);
            EXPECT_EQ(x.fe_logical, w[k].logical * KiB) << k;
            EXPECT_EQ(x.fe_length, w[k].length * KiB) << k;
            EXPECT_EQ(bool(x.fe_flags & EXT4_FIEMAP_EXTENT_HOLE), w[k].hole) << k;
            EXPECT_EQ(x.fe_physical == 0, w[k].hole) << k;
            EXPECT_EQ(bool(x.fe_flags & EXTENT_LAST), k == 4) << k;
        }
        // The cluster of the first extent, the one it ends short of where the next extent
        // starts inside it, the empty one and the one of block 16.
        EXPECT_EQ(ext4_clu_mapped(i, 0), 1);
        EXPECT_EQ(ext4_clu_mapped(i, 1), 1);
        EXPECT_EQ(ext4_clu_mapped(i, 2), 0);
        EXPECT_EQ(ext4_clu_mapped(i, 3), 0);
        EXPECT_EQ(ext4_clu_mapped(i, 4), 1);
        EXPECT_EQ(ext4_clu_mapped(i, 5), 0);

        // A tree below the root: nothing cached until the cache flag precaches it all.
        open_inode od(m, v.ino["d"]);
        ASSERT_EQ(od.err, 0);
        inode *d = od.f->f_inode;
        ASSERT_EQ(ext_depth(d), 1);
        emap none;
        EXPECT_EQ(ext4_get_es_cache(d, &none.fi, 0, 41 * KiB), 0);
        EXPECT_EQ(none.fi.fi_extents_mapped, 0u);
        EXPECT_FALSE(test_bit(EXT4_STATE_EXT_PRECACHED, &EXT4_I(d)->i_state_flags));
        emap pre;
        pre.fi.fi_flags = EXT4_FIEMAP_FLAG_CACHE;
        ASSERT_EQ(ext4_get_es_cache(d, &pre.fi, 0, 41 * KiB), 0);
        EXPECT_TRUE(test_bit(EXT4_STATE_EXT_PRECACHED, &EXT4_I(d)->i_state_flags));
        std::vector<u64> written;
        for (unsigned k = 0; k < pre.fi.fi_extents_mapped; k++) {
            extent_map_entry x = pre.at(k);
            if (!(x.fe_flags & EXT4_FIEMAP_EXTENT_HOLE)) {
                EXPECT_EQ(x.fe_length, KiB) << k;
                written.push_back(x.fe_logical / KiB);
            }
            EXPECT_EQ(bool(x.fe_flags & EXTENT_LAST), k + 1 == pre.fi.fi_extents_mapped) << k;
        }
        EXPECT_EQ(written, (std::vector<u64>{0, 8, 16, 24, 32, 40}));
    });
}

TEST_F(ext4_dio, the_data_journalling_flag_switches_with_an_empty_cache_and_turning_it_off_flushes_the_journal)
{
    std::vector<tree_file> tree = {{"j", {{0, 3 * 4096}}, 3 * 4096}};
    tree_volume v = make_tree_volume(4096, 16384, journal_options, tree);
    std::string img = on_volume(v, {"nodelalloc"}, [&](ext4_mount &m) {
        open_inode o(m, v.ino["j"], O_RDWR | O_DIRECT_IO);
        ASSERT_EQ(o.err, 0);
        inode *i = o.f->f_inode;
        jbd2_journal *j = EXT4_SB(m.sb())->s_journal;
        std::vector<uint8_t> a = pattern(4096, 401);
        open_inode w(m, v.ino["j"], O_RDWR);
        ASSERT_EQ(write_at(w.f, 4096, a), vorel::ssize_t(a.size()));
        host_write(v.files["j"], 4096, a);
        ASSERT_TRUE(cached(i));
        ASSERT_EQ(jbd2_journal_force_commit(j), 0);
        inode_lock(i);
        EXPECT_EQ(ext4_change_inode_journal_flag(i, true), 0);
        inode_unlock(i);
        EXPECT_TRUE(EXT4_I(i)->i_flags & EXT4_JOURNAL_DATA_FL);
        EXPECT_TRUE(ext4_should_journal_data(i));
        EXPECT_FALSE(cached(i));
        // Turning it on leaves the committed transactions in the log.
        EXPECT_LT(j->j_tail_sequence, j->j_commit_sequence);
        // A direct write of journalled data goes through the cache; the bytes arrive.
        std::vector<uint8_t> b = pattern(2 * 4096, 402);
        EXPECT_EQ(dio_write(o.f, 2 * 4096, b), vorel::ssize_t(b.size()));
        host_write(v.files["j"], 2 * 4096, b);
        EXPECT_EQ(ext4_dio_alignment(i), 0);
        ASSERT_EQ(jbd2_journal_force_commit(j), 0);
        inode_lock(i);
        EXPECT_EQ(ext4_change_inode_journal_flag(i, false), 0);
        inode_unlock(i);
        EXPECT_FALSE(EXT4_I(i)->i_flags & EXT4_JOURNAL_DATA_FL);
        EXPECT_FALSE(cached(i));
        // Turning it off emptied the log first: only the flag's own commit is in it.
        EXPECT_EQ(j->j_tail_sequence, j->j_commit_sequence);
        EXPECT_EQ(ext4_dio_alignment(i), 1);
        std::vector<uint8_t> c = pattern(4096, 403);
        EXPECT_EQ(dio_write(o.f, 0, c), vorel::ssize_t(c.size()));
        host_write(v.files["j"], 0, c);
    });
    EXPECT_TRUE(ei::e2fsck_clean(img)) << e2fsck_output(img);
    expect_files(img, v);
    // The flag reached the disk with each switch: off at the end.
    std::string st = ei::command_output("debugfs -R 'stat /j' " + img + " 2>/dev/null");
    EXPECT_TRUE(has(st, "Flags: 0x80000")) << st;
}

} // namespace
