// File reads on ext4 volumes made by mke2fs -d on a memory disk: every file of a seeded source
// tree read through an open file (pieces, odd offsets) equals the host's bytes, on an extent
// volume with a tree of depth 2 and on a block-mapped volume with double-indirect blocks; the
// node checks of the extent tree, the block-map paths and holes, the system zone, the mapping
// limits, and what the folio reader sends to the disk; and a table of corrupted images.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/mmzone.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/pagemap.h>
#include <vorel/path.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;
namespace ei = ext4_images;

namespace {

struct ext4_reads : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr size_t MiB = 1024 * 1024;

// The source tree: files of the sizes that matter, a sparse file, a file of 1500 separate
// one-block pieces (blocks of the volume's size, a hole after each), and a long file.
struct source_tree {
    std::string dir;
    std::vector<std::string> names;
    unsigned block;
};

source_tree write_tree(unsigned block, unsigned seed)
{
    source_tree t;
    t.block = block;
    t.dir = ei::temp_dir() + "/src";
    t.names = ei::write_read_tree(t.dir, block, seed);
    EXPECT_FALSE(t.names.empty());
    return t;
}

std::vector<uint8_t> host_bytes(const source_tree &t, const std::string &name)
{
    return ei::read_file(t.dir + "/" + name);
}

struct volume_with_tree {
    source_tree tree;
    std::string image;
    std::vector<uint8_t> bytes;
};

volume_with_tree make(unsigned block, unsigned size_kib, const std::string &options, unsigned seed)
{
    volume_with_tree v;
    v.tree = write_tree(block, seed);
    v.image = ei::make_volume(v.tree.dir + "/../vol.img", size_kib, options, v.tree.dir);
    EXPECT_NE(v.image, "") << options;
    v.bytes = ei::read_file(v.image);
    return v;
}

const char *extent_options = "-t ext4 -b 4096 -O 64bit,metadata_csum,flex_bg,^has_journal";
const char *blockmap_options = "-t ext4 -b 1024 -O ^metadata_csum,^extents,^64bit,^has_journal";

// Every file read three ways equals the host's bytes; nothing is written.
void expect_files_read_back(volume_with_tree &v)
{
    image_disk disk(v.bytes);
    ext4_mount m = mount_volume("ext4");
    ASSERT_EQ(m.err(), 0) << m.log;
    for (const std::string &name : v.tree.names) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> want = host_bytes(v.tree, name);
        unsigned ino = ei::inode_of(v.image, "/" + name);
        ASSERT_NE(ino, 0u);
        open_inode o(m, ino);
        ASSERT_EQ(o.err, 0);
        EXPECT_EQ(i_size_read(o.f->f_inode), loff_t(want.size()));
        // The name finds the same inode.
        path named = {};
        ASSERT_EQ(vfs_path_lookup(o.mnt->mnt_root, o.mnt, name.c_str(), 0, &named), 0);
        EXPECT_EQ(d_inode(named.dentry)->i_ino, ino);
        path_put(&named);
        std::vector<uint8_t> got;
        ASSERT_EQ(o.read_all(7000, &got), 0);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        // Reads at odd offsets, some across block and page borders.
        for (uint64_t off : {uint64_t(1), uint64_t(4093), uint64_t(v.tree.block * 3 - 1), uint64_t(want.size() / 3 | 1),
                             uint64_t(want.size() ? want.size() - 1 : 0)}) {
            if (off >= want.size())
                continue;
            std::vector<uint8_t> b(5001);
            loff_t pos = loff_t(off);
            vorel::ssize_t n = kernel_read(o.f, b.data(), b.size(), &pos);
            size_t expect_n = std::min<size_t>(b.size(), want.size() - off);
            ASSERT_EQ(n, vorel::ssize_t(expect_n)) << off;
            EXPECT_TRUE(std::equal(b.begin(), b.begin() + n, want.begin() + long(off))) << off;
        }
    }
    unmount_volume(m);
    EXPECT_EQ(disk.writes(), 0u);
}

TEST_F(ext4_reads, every_file_of_an_extent_volume_reads_back_as_written)
{
    volume_with_tree v = make(4096, 32768, extent_options, 189);
    ASSERT_FALSE(v.bytes.empty());
    // The tool's own view: the pieces file has a tree of two levels below the root.
    std::string ex = ei::command_output("debugfs -R 'ex /pieces' " + v.image + " 2>/dev/null");
    EXPECT_TRUE(has(ex, " 2/ 2")) << ex.substr(0, 400);
    expect_files_read_back(v);
}

TEST_F(ext4_reads, every_file_of_a_block_mapped_volume_reads_back_as_written)
{
    volume_with_tree v = make(1024, 16384, blockmap_options, 190);
    ASSERT_FALSE(v.bytes.empty());
    expect_files_read_back(v);
}


// ---- Node checks, mapping limits, block-map paths -------------------------------------------------

// A mounted volume of a tree and an inode of it, for the tests that patch or probe it.
struct probe {
    volume_with_tree v;
    image_disk *disk = nullptr;
    ext4_mount m;
    explicit probe(volume_with_tree vol, const std::vector<std::string> &opts = {}) : v(std::move(vol))
    {
        disk = new image_disk(v.bytes);
        m = mount_volume("ext4", opts);
        EXPECT_EQ(m.err(), 0) << m.log;
    }
    ~probe()
    {
        if (m.sb())
            unmount_volume(m);
        delete disk;
    }
    inode *get(const std::string &name)
    {
        unsigned ino = ei::inode_of(v.image, "/" + name);
        EXPECT_NE(ino, 0u) << name;
        inode *i = ext4_iget(m.sb(), ino, EXT4_IGET_NORMAL);
        EXPECT_FALSE(IS_ERR(i)) << name << " " << PTR_ERR(i);
        return IS_ERR(i) ? nullptr : i;
    }
};

struct root_extent {
    uint32_t block;
    uint16_t len;
    uint64_t start; // 0: the file's own first block + the value of off
    uint64_t off;
};

struct root_case {
    const char *what;
    uint16_t magic, entries, max, depth;
    std::vector<root_extent> extents;
    int result;
    const char *message; // in the log, or null for none
};

TEST_F(ext4_reads, the_root_node_check_refuses_each_malformed_header_with_its_message)
{
    probe p(make(4096, 32768, extent_options, 7));
    inode *i = p.get("f4097");
    ASSERT_NE(i, nullptr);
    ext4_inode_info *e = EXT4_I(i);
    le32 saved[EXT4_N_BLOCKS];
    std::memcpy(saved, e->i_data, sizeof saved);
    uint64_t own = ext4_ext_pblock(EXT_FIRST_EXTENT(ext_inode_hdr(i)));
    uint64_t table = ext4_inode_table(p.m.sb(), ext4_get_group_desc(p.m.sb(), 0, nullptr));
    const root_case cases[] = {
        {"valid file", 0xF30A, 1, 4, 0, {{0, 2, 0, 0}}, 0, nullptr},
        {"empty root", 0xF30A, 0, 4, 0, {}, 0, nullptr},
        {"touching extents", 0xF30A, 2, 4, 0, {{0, 1, 0, 0}, {1, 1, 0, 5}}, 0, nullptr},
        {"wrong magic", 0xF30B, 1, 4, 0, {{0, 2, 0, 0}}, -EUCLEAN, "invalid magic"},
        {"eh_max 0", 0xF30A, 0, 0, 0, {}, -EUCLEAN, "invalid eh_max"},
        {"root eh_max 5", 0xF30A, 1, 5, 0, {{0, 2, 0, 0}}, -EUCLEAN, "too large eh_max"},
        {"entries above max", 0xF30A, 5, 4, 0, {{0, 2, 0, 0}}, -EUCLEAN, "invalid eh_entries"},
        {"index root without entries", 0xF30A, 0, 4, 1, {}, -EUCLEAN, "eh_entries is 0 but eh_depth is > 0"},
        {"ee_len 0", 0xF30A, 1, 4, 0, {{0, 0, 0, 0}}, -EUCLEAN, "invalid extent entries"},
        {"overlapping extents", 0xF30A, 2, 4, 0, {{0, 4, 0, 0}, {2, 1, 0, 9}}, -EUCLEAN, "invalid extent entries"},
        {"past the logical space", 0xF30A, 1, 4, 0, {{0xFFFFFFF0u, 16, 0, 0}}, -EUCLEAN, "invalid extent entries"},
        {"into the inode table", 0xF30A, 1, 4, 0, {{0, 1, table, 0}}, -EUCLEAN, "invalid extent entries"},
        {"past the volume", 0xF30A, 1, 4, 0, {{0, 1, 1u << 30, 0}}, -EUCLEAN, "invalid extent entries"},
    };
    for (const root_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(e->i_data, 0, sizeof e->i_data);
        ext4_extent_header *h = ext_inode_hdr(i);
        h->eh_magic = cpu_to_le16(c.magic);
        h->eh_entries = cpu_to_le16(c.entries);
        h->eh_max = cpu_to_le16(c.max);
        h->eh_depth = cpu_to_le16(c.depth);
        ext4_extent *x = EXT_FIRST_EXTENT(h);
        for (const root_extent &r : c.extents) {
            x->ee_block = cpu_to_le32(r.block);
            x->ee_len = cpu_to_le16(r.len);
            ext4_ext_store_pblock(x, r.start ? r.start : own + r.off);
            x++;
        }
        test_log::clear();
        EXPECT_EQ(ext4_ext_check_inode(i), c.result);
        std::string log = test_log::plain();
        if (c.message) {
            EXPECT_TRUE(has(log, std::string("bad header/extent: ") + c.message)) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
    // Length encoding: 32768 is written, 32769 an unwritten extent of one block.
    ext4_extent x = {};
    x.ee_len = cpu_to_le16(32768);
    EXPECT_FALSE(ext4_ext_is_unwritten(&x));
    EXPECT_EQ(ext4_ext_get_actual_len(&x), 32768u);
    x.ee_len = cpu_to_le16(32769);
    EXPECT_TRUE(ext4_ext_is_unwritten(&x));
    EXPECT_EQ(ext4_ext_get_actual_len(&x), 1u);

    // An unwritten extent maps as unwritten, not mapped; a lookup before the first extent and
    // one after the last report holes up to the extent and to the end of the space.
    // Each patch of the root below stands for a change of the tree, which forgets what the
    // inode's mapping cache holds of it.
    std::memcpy(e->i_data, saved, sizeof saved);
    EXT_FIRST_EXTENT(ext_inode_hdr(i))->ee_len = cpu_to_le16(32768 + 2);
    ext4_es_remove_extent(i, 0, EXT_MAX_BLOCKS);
    ext4_map_record map = {};
    map.m_lblk = 0;
    map.m_len = 5;
    EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, 0), 2);
    EXPECT_EQ(map.m_flags, EXT4_MAP_UNWRITTEN);
    EXPECT_EQ(map.m_pblk, own);
    EXT_FIRST_EXTENT(ext_inode_hdr(i))->ee_block = cpu_to_le32(10);
    ext4_es_remove_extent(i, 0, EXT_MAX_BLOCKS);
    map = {};
    map.m_lblk = 3;
    map.m_len = 100;
    EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, 0), 0);
    EXPECT_EQ(map.m_len, 7u);
    ext4_ext_path *path = ext4_find_extent(i, 3, nullptr, 0);
    ASSERT_FALSE(IS_ERR(path));
    EXPECT_EQ(path[0].p_ext, EXT_FIRST_EXTENT(ext_inode_hdr(i)));
    ext4_free_ext_path(path);
    // A root of depth 6 refuses every lookup (the error limit the table used up starts again).
    ratelimit_state_init(&EXT4_SB(p.m.sb())->s_err_ratelimit_state, 5 * HZ, 10);
    ext_inode_hdr(i)->eh_depth = cpu_to_le16(6);
    ext4_es_remove_extent(i, 0, EXT_MAX_BLOCKS);
    test_log::clear();
    map = {};
    map.m_len = 1;
    EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, 0), -EUCLEAN);
    EXPECT_TRUE(has(test_log::plain(), "inode has invalid extent depth: 6"));
    std::memcpy(e->i_data, saved, sizeof saved);
    iput(i);
}

TEST_F(ext4_reads, the_mapping_limits_hold_and_a_hole_has_no_buffer)
{
    probe p(make(4096, 32768, extent_options, 8));
    inode *i = p.get("sparse");
    ASSERT_NE(i, nullptr);
    ext4_map_record map = {};
    map.m_lblk = 100000;
    map.m_len = 0xFFFFFFFF;
    EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, 0), 0);
    EXPECT_EQ(map.m_len, 0x7FFFFFFFu); // the request was cut to 2^31 - 1
    map = {};
    map.m_lblk = 0xFFFFFFFF;
    map.m_len = 1;
    EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, 0), -EUCLEAN);
    // The sparse file's hole from block 4 (its data is blocks 0-3 and 203-204).
    map = {};
    map.m_lblk = 4;
    map.m_len = 1000;
    EXPECT_EQ(ext4_map_blocks(nullptr, i, &map, 0), 0);
    EXPECT_EQ(map.m_len, 199u);
    EXPECT_EQ(ext4_getblk(nullptr, i, 50, 0), nullptr);
    buffer_head *bh = ext4_bread(nullptr, i, 203, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(bh));
    std::vector<uint8_t> want = host_bytes(p.v.tree, "sparse");
    EXPECT_EQ(std::memcmp(bh->b_data, want.data() + 203 * 4096, 4096), 0);
    brelse(bh);
    buffer_head *bhs[6];
    ASSERT_EQ(ext4_bread_batch(i, 1, 6, true, bhs), 0);
    for (int k = 0; k < 6; k++) {
        SCOPED_TRACE(k);
        if (k < 3) {
            ASSERT_NE(bhs[k], nullptr);
            EXPECT_EQ(std::memcmp(bhs[k]->b_data, want.data() + (k + 1) * 4096, k < 2 ? 4096 : 100), 0);
        } else {
            EXPECT_EQ(bhs[k], nullptr);
        }
        brelse(bhs[k]);
    }
    iput(i);
}

TEST_F(ext4_reads, block_map_paths_of_4k_blocks_and_the_double_indirect_hole)
{
    {
    probe p(make(4096, 32768, "-t ext4 -b 4096 -O ^metadata_csum,^extents,^64bit,^has_journal", 9));
    inode *i = p.get("f4096");
    ASSERT_NE(i, nullptr);
    struct path_case {
        uint32_t block;
        int depth;
        std::vector<unsigned> offsets;
    } cases[] = {
        {0, 1, {0}},
        {11, 1, {11}},
        {12, 2, {12, 0}},
        {1035, 2, {12, 1023}},
        {1036, 3, {13, 0, 0}},
        {1036 + 1024 * 1024, 4, {14, 0, 0, 0}},
        {12 + 1024 + 1024 * 1024 + 1024u * 1024 * 1024, 0, {}},
    };
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.block);
        unsigned off[4] = {};
        test_log::clear();
        ASSERT_EQ(ext4_block_to_path(i, c.block, off, nullptr), c.depth);
        for (int k = 0; k < c.depth; k++)
            EXPECT_EQ(off[k], c.offsets[size_t(k)]) << k;
        EXPECT_EQ(has(test_log::plain(), "block " + std::to_string(c.block) + " > max in inode"), c.depth == 0);
    }
    iput(i);
    }

    // 1 KiB blocks (256 pointers a block): the long file's double-indirect range ends at its
    // size; past its second-level block the hole runs to that block's end.
    probe q(make(1024, 16384, blockmap_options, 10));
    inode *l = q.get("long");
    ASSERT_NE(l, nullptr);
    ext4_map_record map = {};
    map.m_lblk = 12 + 256 + 256 * 2 + 5; // (13, 2, 5): second-level block 2 is missing
    map.m_len = 1000;
    EXPECT_EQ(ext4_map_blocks(nullptr, l, &map, 0), 0);
    EXPECT_EQ(map.m_len, 256u - 5);
    map = {};
    map.m_lblk = 12 + 256 + 10; // mapped, the run ends at the end of the second-level block
    map.m_len = 1000;
    int n = ext4_map_blocks(nullptr, l, &map, 0);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 256 - 10);
    if (n == 256 - 10)
        EXPECT_TRUE(map.m_flags & EXT4_MAP_BOUNDARY);
    iput(l);
}

TEST_F(ext4_reads, the_journal_blocks_are_valid_only_for_the_journal_inode)
{
    volume_with_tree v = make(4096, 32768, "-t ext4 -b 4096 -O 64bit,metadata_csum,has_journal", 11);
    std::string bmap = ei::command_output("debugfs -R 'bmap <8> 0' " + v.image + " 2>/dev/null");
    uint64_t jblk = std::stoull(bmap);
    ASSERT_GT(jblk, 0u);
    probe p(v);
    super_block *sb = p.m.sb();
    EXPECT_EQ(ext4_sb_block_valid(sb, nullptr, jblk, 1), 0);
    inode *f = p.get("f4096");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ext4_inode_block_valid(f, jblk, 1), 0);
    inode *j = ext4_iget(sb, 8, EXT4_IGET_SPECIAL);
    ASSERT_FALSE(IS_ERR(j));
    EXPECT_EQ(ext4_inode_block_valid(j, jblk, 1), 1);
    // The file's own first block is data for anyone.
    ext4_map_record map = {};
    map.m_len = 1;
    ASSERT_EQ(ext4_map_blocks(nullptr, f, &map, 0), 1);
    EXPECT_EQ(ext4_sb_block_valid(sb, nullptr, map.m_pblk, 1), 1);
    iput(j);
    iput(f);
}

// ---- The folio reader as the disk sees it ---------------------------------------------------------

TEST_F(ext4_reads, the_folio_reader_zeroes_past_the_end_and_sends_one_bio_per_device_run)
{
    probe p(make(4096, 32768, extent_options, 12));
    inode *big = p.get("f3145728");
    ASSERT_NE(big, nullptr);
    // The file's device runs, as debugfs lists its extents.
    std::string ex = ei::command_output("debugfs -R 'ex /f3145728' " + p.v.image + " 2>/dev/null");
    std::vector<std::pair<uint64_t, uint64_t>> runs; // first block, count
    {
        std::istringstream in(ex);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            unsigned lvl, lvls, e, es;
            unsigned long long l0, l1, p0, p1, len;
            if (sscanf(line.c_str(), " %u/ %u %u/ %u %llu - %llu %llu - %llu %llu", &lvl, &lvls, &e, &es, &l0, &l1, &p0,
                       &p1, &len) == 9 && lvl == lvls)
                runs.push_back({p0, len});
        }
    }
    ASSERT_FALSE(runs.empty()) << ex;
    p.disk->md->seen.clear();
    open_inode o(p.m, unsigned(big->i_ino));
    ASSERT_EQ(o.err, 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(o.read_all(1 << 20, &got), 0);
    EXPECT_TRUE(got == host_bytes(p.v.tree, "f3145728"));
    size_t reads = 0;
    for (const memdisk::seen_bio &s : p.disk->md->seen) {
        if ((s.opf & REQ_OP_MASK) != REQ_OP_READ)
            continue;
        reads++;
        uint64_t first = s.sector / 8, count = s.size / 4096;
        EXPECT_LE(s.size, 256u * 4096) << s.sector;
        bool inside = false;
        for (auto &r : runs)
            inside |= first >= r.first && first + count <= r.first + r.second;
        EXPECT_TRUE(inside) << "bio at block " << first << " of " << count;
    }
    EXPECT_GE(reads, (3 * MiB) / (256 * 4096));

    // A folio past the end of a file is zeroed and up to date without I/O; the last folio of
    // f4097 has its tail zeroed.
    inode *small = p.get("f4097");
    ASSERT_NE(small, nullptr);
    p.disk->md->seen.clear();
    folio *f = __filemap_get_folio(small->i_mapping, 5, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(f));
    std::memset(page_address(&f->p), 0xAA, PAGE_SIZE);
    EXPECT_EQ(ext4_read_folio(nullptr, f), 0);
    EXPECT_TRUE(folio_test_uptodate(f));
    EXPECT_FALSE(folio_test_locked(f));
    const uint8_t *d = static_cast<const uint8_t *>(page_address(&f->p));
    EXPECT_TRUE(std::all_of(d, d + PAGE_SIZE, [](uint8_t c) { return c == 0; }));
    folio_put(f);
    EXPECT_TRUE(p.disk->md->seen.empty());
    folio *tail = read_mapping_folio(small->i_mapping, 1, nullptr);
    ASSERT_FALSE(IS_ERR(tail));
    d = static_cast<const uint8_t *>(page_address(&tail->p));
    EXPECT_EQ(d[0], host_bytes(p.v.tree, "f4097")[4096]);
    EXPECT_TRUE(std::all_of(d + 1, d + PAGE_SIZE, [](uint8_t c) { return c == 0; }));
    folio_put(tail);
    iput(small);
    iput(big);
}

TEST_F(ext4_reads, a_folio_with_a_hole_between_mapped_blocks_goes_through_the_buffer_reader)
{
    // 1 KiB blocks: a page holds blocks 0-3 of the sparse file, which end its first run with a
    // partial block; the pieces file has mapped, hole, mapped, hole in each page.
    probe p(make(1024, 16384, "-t ext4 -b 1024 -O ^metadata_csum,^has_journal", 13));
    inode *i = p.get("pieces");
    ASSERT_NE(i, nullptr);
    folio *f = read_mapping_folio(i->i_mapping, 0, nullptr);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_NE(folio_buffers(f), nullptr);
    std::vector<uint8_t> want = host_bytes(p.v.tree, "pieces");
    EXPECT_EQ(std::memcmp(page_address(&f->p), want.data(), PAGE_SIZE), 0);
    folio_put(f);
    iput(i);
}


// ---- Corrupted images ------------------------------------------------------------------------------

// The byte offset of an inode's block area in the image.
uint64_t block_area(const volume_with_tree &v, const std::string &name)
{
    ei::volume_facts f = ei::dumpe2fs(v.image);
    return ei::inode_slot(f, ei::inode_of(v.image, "/" + name)) + 40;
}

// Opens the file by inode number and reads it all: the open's error, else the read's.
int open_and_read(ext4_mount &m, const volume_with_tree &v, const std::string &name)
{
    open_inode o(m, ei::inode_of(v.image, "/" + name));
    if (o.err)
        return o.err;
    std::vector<uint8_t> got;
    return o.read_all(65536, &got);
}

size_t count(const std::string &log, const std::string &part)
{
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1))
        n++;
    return n;
}

struct corrupt_case {
    const char *what;
    bool checksums;   // the volume has metadata checksums (inode edits need a volume without)
    const char *file;
    std::function<void(std::vector<uint8_t> &, const volume_with_tree &)> edit;
    int open_err, read_err;
    const char *message;
};

TEST_F(ext4_reads, corrupted_images_fail_the_open_or_the_read_with_the_message_once)
{
    test_log::expect_report("extent tree corrupted");
    const char *plain4 = "-t ext4 -b 4096 -O ^metadata_csum,64bit,flex_bg,^has_journal";
    // The pieces file's root names its index child at byte 16 of the block area.
    auto child = [](const std::vector<uint8_t> &img, uint64_t area) {
        return uint64_t(ei::le32_at(img, area + 16)) | uint64_t(ei::le16_at(img, area + 20)) << 32;
    };
    const corrupt_case cases[] = {
        {"extent header magic", false, "f4097",
         [](std::vector<uint8_t> &img, const volume_with_tree &v) { ei::put_le16(img, block_area(v, "f4097"), 0x1234); },
         -EUCLEAN, 0, "invalid magic"},
        {"eh_entries above eh_max", false, "f4097",
         [](std::vector<uint8_t> &img, const volume_with_tree &v) { ei::put_le16(img, block_area(v, "f4097") + 2, 5); },
         -EUCLEAN, 0, "invalid eh_entries"},
        {"root depth 6", false, "pieces",
         [](std::vector<uint8_t> &img, const volume_with_tree &v) { ei::put_le16(img, block_area(v, "pieces") + 6, 6); },
         0, -EIO, "inode has invalid extent depth: 6"},
        {"two extents overlapping", false, "sparse",
         [](std::vector<uint8_t> &img, const volume_with_tree &v) {
             // The second extent (logical 203) moved to logical 2, inside the first.
             ei::put_le32(img, block_area(v, "sparse") + 24, 2);
         },
         -EUCLEAN, 0, "invalid extent entries"},
        {"an extent into the inode table", false, "f4097",
         [](std::vector<uint8_t> &img, const volume_with_tree &v) {
             ei::volume_facts f = ei::dumpe2fs(v.image);
             ei::put_le32(img, block_area(v, "f4097") + 20, uint32_t(f.inode_tables[0]));
         },
         -EUCLEAN, 0, "invalid extent entries"},
        {"an extent past logical block 2^32 - 1", false, "f4097",
         [](std::vector<uint8_t> &img, const volume_with_tree &v) {
             ei::put_le32(img, block_area(v, "f4097") + 12, 0xFFFFFFFFu);
         },
         -EUCLEAN, 0, "invalid extent entries"},
        {"a tree block with a bad checksum", true, "pieces",
         [child](std::vector<uint8_t> &img, const volume_with_tree &v) {
             uint64_t blk = child(img, block_area(v, "pieces"));
             uint16_t max = ei::le16_at(img, blk * 4096 + 4);
             img[blk * 4096 + 12 * (max + 1)] ^= 0x40;
         },
         0, -EIO, "extent tree corrupted"},
    };
    for (const corrupt_case &c : cases) {
        SCOPED_TRACE(c.what);
        volume_with_tree v = make(4096, 32768, c.checksums ? extent_options : plain4, 21);
        std::vector<uint8_t> img = v.bytes;
        c.edit(img, v);
        v.bytes = img;
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        test_log::clear();
        open_inode o(m, ei::inode_of(v.image, "/" + std::string(c.file)));
        EXPECT_EQ(o.err, c.open_err);
        if (!o.err) {
            std::vector<uint8_t> got;
            EXPECT_EQ(o.read_all(65536, &got), c.read_err);
        }
        std::string log = test_log::plain();
        // A refused open reports once; a failing read reports at each mapping it tries.
        if (c.open_err)
            EXPECT_EQ(count(log, c.message), 1u) << log;
        else
            EXPECT_GE(count(log, c.message), 1u) << log;
        // The map of the same file (when it opened) reports the node's own error.
        if (!o.err && c.checksums) {
            ext4_map_record map = {};
            map.m_len = 1;
            EXPECT_EQ(ext4_map_blocks(nullptr, o.f->f_inode, &map, 0), -EBADMSG);
        }
        // The error record goes to the superblock (the errors policy); nothing else is written.
        unmount_volume(m);
    }
}

TEST_F(ext4_reads, a_bad_indirect_block_and_a_failed_tree_block_read_are_errors)
{
    {
        // The long file's single-indirect block names a block past the end of the volume.
        volume_with_tree v = make(1024, 16384, blockmap_options, 22);
        uint64_t ind = ei::le32_at(v.bytes, block_area(v, "long") + 48);
        ASSERT_GT(ind, 0u);
        ei::put_le32(v.bytes, ind * 1024 + 8, 0x7FFFFFF0u);
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        test_log::clear();
        open_inode o(m, ei::inode_of(v.image, "/long"));
        ASSERT_EQ(o.err, 0);
        ext4_map_record map = {};
        map.m_lblk = 12;
        map.m_len = 4;
        EXPECT_EQ(ext4_map_blocks(nullptr, o.f->f_inode, &map, 0), -EUCLEAN);
        EXPECT_EQ(count(test_log::plain(), "invalid block"), 1u) << test_log::plain();
        std::vector<uint8_t> got;
        EXPECT_EQ(o.read_all(65536, &got), -EIO);
        unmount_volume(m);
    }
    {
        // A read error of the pieces file's index block: -EIO, and the buffer is not verified.
        volume_with_tree v = make(4096, 32768, extent_options, 23);
        uint64_t area = block_area(v, "pieces");
        uint64_t blk = uint64_t(ei::le32_at(v.bytes, area + 16));
        image_disk disk(v.bytes);
        ext4_mount m = mount_volume("ext4");
        ASSERT_EQ(m.err(), 0) << m.log;
        disk.md->inject.push_back({blk * 8, BLK_STS_IOERR});
        open_inode o(m, ei::inode_of(v.image, "/pieces"));
        ASSERT_EQ(o.err, 0);
        ext4_map_record map = {};
        map.m_len = 1;
        EXPECT_EQ(ext4_map_blocks(nullptr, o.f->f_inode, &map, 0), -EIO);
        buffer_head *bh = __find_get_block(m.sb()->s_bdev, blk, 4096);
        ASSERT_NE(bh, nullptr);
        EXPECT_FALSE(buffer_verified(bh));
        EXPECT_FALSE(buffer_uptodate(bh));
        brelse(bh);
        unmount_volume(m);
    }
}


TEST_F(ext4_reads, neighbours_of_holes_in_a_tree_of_depth_2_are_the_extents_debugfs_lists)
{
    probe p(make(4096, 32768, extent_options, 24));
    inode *i = p.get("pieces");
    ASSERT_NE(i, nullptr);
    // Logical to physical first blocks of the leaves' extents, as debugfs lists them.
    std::map<uint32_t, uint64_t> phys;
    {
        std::istringstream in(ei::command_output("debugfs -R 'ex /pieces' " + p.v.image + " 2>/dev/null"));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            unsigned lvl, lvls, e, es;
            unsigned long long l0, l1, p0, p1, len;
            if (sscanf(line.c_str(), " %u/ %u %u/ %u %llu - %llu %llu - %llu %llu", &lvl, &lvls, &e, &es, &l0, &l1, &p0,
                       &p1, &len) == 9 && lvl == lvls)
                phys[uint32_t(l0)] = p0;
        }
    }
    ASSERT_EQ(phys.size(), 1500u);
    // Holes at 1 (inside the first leaf), after the first leaf's last extent (the next one
    // lies in the next leaf), and after the last extent of the file.
    uint32_t first_leaf_last = 0;
    {
        ext4_ext_path *path = ext4_find_extent(i, 0, nullptr, 0);
        ASSERT_FALSE(IS_ERR(path));
        EXPECT_EQ(path->p_depth, 2);
        first_leaf_last = le32_to_cpu(EXT_LAST_EXTENT(path[2].p_hdr)->ee_block);
        ext4_free_ext_path(path);
    }
    for (uint32_t hole : {1u, first_leaf_last + 1, 2999u}) {
        SCOPED_TRACE(hole);
        ext4_ext_path *path = ext4_find_extent(i, hole, nullptr, 0);
        ASSERT_FALSE(IS_ERR(path));
        u32 l = hole;
        u64 pb = 0;
        ASSERT_EQ(ext4_ext_search_left(i, path, &l, &pb), 0);
        EXPECT_EQ(l, hole - 1);
        EXPECT_EQ(pb, phys[hole - 1]);
        l = hole;
        ext4_extent ex = {};
        int r = ext4_ext_search_right(i, path, &l, &pb, &ex, 0);
        if (hole == 2999) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(pb, 0u);
            EXPECT_EQ(ext4_ext_next_allocated_block(path), EXT_MAX_BLOCKS);
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(l, hole + 1);
            EXPECT_EQ(pb, phys[hole + 1]);
            EXPECT_EQ(le32_to_cpu(ex.ee_block), hole + 1);
            EXPECT_EQ(ext4_ext_next_allocated_block(path), hole + 1);
        }
        // A block inside an extent is an inconsistency for both searches.
        l = hole - 1;
        test_log::clear();
        EXPECT_EQ(ext4_ext_search_left(i, path, &l, &pb), -EUCLEAN);
        EXPECT_TRUE(has(test_log::plain(), "logical " + std::to_string(hole - 1) + " < ee_block"));
        ext4_free_ext_path(path);
    }
    iput(i);
}

} // namespace
