// The iomap iteration protocol against a test file system whose begin and end methods answer
// from a table of extents: a walk over several mappings with what the end method is told, and
// the protocol faults (advancing past a mapping, a positive status, a mapping that does not
// cover the position, of length 0, stale from begin) ending with a one-time warning and -EIO;
// then the buffered writer over a block device with 1024-byte blocks, which reads only the
// block a partial write touches.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vorel/iomap.h>
#include <vorel/pagemap.h>

#include "block_env.h"

using namespace vorel;
using block_test::run;

namespace iomap_test {

struct extent {
    loff_t offset;
    u64 length;
    u16 type;
    u16 flags;
};

struct end_call {
    loff_t pos;
    loff_t length;
    vorel::ssize_t written;
};

// The test file system: begin returns the extent holding the position (or, for the faulty
// cases, the override), end records its arguments.
struct testfs {
    std::vector<extent> extents;
    bool use_override = false;
    extent override_ = {};
    int begin_error = 0;
    int end_error = 0;
    unsigned begins = 0;
    std::vector<end_call> ends;
};
testfs *fs;

int test_begin(inode *, loff_t pos, loff_t, unsigned, iomap *m, iomap *)
{
    fs->begins++;
    if (fs->begin_error)
        return fs->begin_error;
    const extent *e = nullptr;
    if (fs->use_override) {
        e = &fs->override_;
    } else {
        for (const extent &x : fs->extents)
            if (pos >= x.offset && u64(pos - x.offset) < x.length)
                e = &x;
    }
    if (!e)
        return -EIO;
    m->offset = e->offset;
    m->length = e->length;
    m->type = e->type;
    m->flags = e->flags;
    m->addr = e->type == IOMAP_MAPPED || e->type == IOMAP_UNWRITTEN ? u64(e->offset) + 0x100000 : IOMAP_NULL_ADDR;
    return 0;
}

int test_end(inode *, loff_t pos, loff_t length, vorel::ssize_t written, unsigned, iomap *)
{
    fs->ends.push_back({pos, length, written});
    return fs->end_error;
}

const iomap_ops ops = {.iomap_begin = test_begin, .iomap_end = test_end};

struct step {
    loff_t pos;
    u64 length;
    u16 type;
};

inode *dummy_inode() { return reinterpret_cast<inode *>(0x1000); }

} // namespace iomap_test

using namespace iomap_test;

TEST(iomap_iter, walks_each_mapping_and_tells_the_end_method_what_was_processed)
{
    testfs t;
    fs = &t;
    t.extents = {{0, 4096, IOMAP_MAPPED, 0}, {4096, 8192, IOMAP_HOLE, 0}, {12288, 4096, IOMAP_UNWRITTEN, IOMAP_F_NEW}};
    struct iomap_iter it = {};
    it.inode = dummy_inode();
    it.pos = 1000;
    it.len = 14000;
    std::vector<step> steps;
    int ret;
    while ((ret = iomap_iter(&it, &ops)) > 0) {
        steps.push_back({it.pos, iomap_length(&it), it.iomap.type});
        it.status = iomap_iter_advance(&it, iomap_length(&it));
    }
    EXPECT_EQ(ret, 0);
    ASSERT_EQ(steps.size(), 3u);
    // [1000, 4096) mapped, [4096, 12288) hole, [12288, 15000) unwritten.
    EXPECT_EQ(steps[0].pos, 1000);
    EXPECT_EQ(steps[0].length, 3096u);
    EXPECT_EQ(steps[0].type, IOMAP_MAPPED);
    EXPECT_EQ(steps[1].pos, 4096);
    EXPECT_EQ(steps[1].length, 8192u);
    EXPECT_EQ(steps[1].type, IOMAP_HOLE);
    EXPECT_EQ(steps[2].pos, 12288);
    EXPECT_EQ(steps[2].length, 2712u);
    ASSERT_EQ(t.ends.size(), 3u);
    EXPECT_EQ(t.ends[0].pos, 1000);
    EXPECT_EQ(t.ends[0].length, 3096);
    EXPECT_EQ(t.ends[0].written, 3096);
    EXPECT_EQ(t.ends[2].pos, 12288);
    EXPECT_EQ(t.ends[2].length, 2712);
    EXPECT_EQ(it.pos, 15000);
    EXPECT_EQ(it.len, 0u);

    // A step that processes part of a mapping gets the rest of it next, from a new begin.
    t.ends.clear();
    t.begins = 0;
    it = {};
    it.inode = dummy_inode();
    it.pos = 0;
    it.len = 4096;
    ASSERT_EQ(iomap_iter(&it, &ops), 1);
    EXPECT_EQ(iomap_iter_advance(&it, 100), 0);
    ASSERT_EQ(iomap_iter(&it, &ops), 1);
    EXPECT_EQ(it.pos, 100);
    EXPECT_EQ(iomap_length(&it), 3996u);
    ASSERT_EQ(t.ends.size(), 1u);
    EXPECT_EQ(t.ends[0].written, 100);
    EXPECT_EQ(t.ends[0].length, 4096);
    // A step that processes nothing ends the walk (not stale: no retry).
    EXPECT_EQ(iomap_iter(&it, &ops), 0);
    EXPECT_EQ(t.begins, 2u);
    EXPECT_EQ(t.ends.back().written, 0);
}

TEST(iomap_iter, a_mapping_marked_stale_is_asked_for_again)
{
    testfs t;
    fs = &t;
    t.extents = {{0, 8192, IOMAP_MAPPED, 0}};
    struct iomap_iter it = {};
    it.inode = dummy_inode();
    it.len = 8192;
    ASSERT_EQ(iomap_iter(&it, &ops), 1);
    it.iomap.flags |= IOMAP_F_STALE;
    EXPECT_EQ(iomap_iter(&it, &ops), 1);
    EXPECT_EQ(t.begins, 2u);
    EXPECT_EQ(it.pos, 0);
    EXPECT_EQ(it.iomap.flags & IOMAP_F_STALE, 0);
}

TEST(iomap_iter, protocol_faults_warn_once_and_end_the_walk_with_an_error)
{
    struct case_ {
        const char *what;
        bool override_;
        extent e;
        // What the one step does: advance by this much (beyond the mapping for a fault), or
        // set this status.
        u64 advance;
        int status;
        int begin_error, end_error;
        int want_first; // the first iomap_iter result
        int want_second;
        int warnings;
    } cases[] = {
        {"advancing past the mapping", false, {}, 5000, 0, 0, 0, 1, -EIO, 1},
        {"a positive status", false, {}, 0, 1, 0, 0, 1, -EIO, 1},
        {"a negative status", false, {}, 0, -ENOSPC, 0, 0, 1, -ENOSPC, 0},
        {"a mapping after the position", true, {512, 4096, IOMAP_MAPPED, 0}, 0, 0, 0, 0, -EIO, 0, 1},
        {"a mapping of length 0", true, {0, 0, IOMAP_MAPPED, 0}, 0, 0, 0, 0, -EIO, 0, 1},
        {"a mapping ending at the position", true, {-4096, 4096, IOMAP_MAPPED, 0}, 0, 0, 0, 0, -EIO, 0, 1},
        {"a stale mapping from begin", true, {0, 4096, IOMAP_MAPPED, IOMAP_F_STALE}, 0, 0, 0, 0, -EIO, 0, 1},
        {"a begin error", false, {}, 0, 0, -ENOMEM, 0, -ENOMEM, 0, 0},
        {"an end error with nothing processed", false, {}, 0, 0, 0, -EROFS, 1, -EROFS, 0},
        {"an end error after progress is dropped", false, {}, 100, 0, 0, -EROFS, 1, 1, 0},
    };
    for (const case_ &c : cases) {
        testfs t;
        fs = &t;
        t.extents = {{0, 4096, IOMAP_MAPPED, 0}, {4096, 4096, IOMAP_MAPPED, 0}};
        t.use_override = c.override_;
        t.override_ = c.e;
        t.begin_error = c.begin_error;
        t.end_error = c.end_error;
        warn_capture w;
        struct iomap_iter it = {};
        it.inode = dummy_inode();
        it.len = 8192;
        int r = iomap_iter(&it, &ops);
        EXPECT_EQ(r, c.want_first) << c.what;
        if (r == 1) {
            if (c.advance)
                it.status = iomap_iter_advance(&it, c.advance);
            else
                it.status = c.status;
            EXPECT_EQ(iomap_iter(&it, &ops), c.want_second) << c.what;
        }
        EXPECT_EQ(w.traps, c.warnings) << c.what;
    }
}

namespace iomap_test {
// A block device opened exclusively with 1024-byte blocks.
struct file *open_1k(memdisk::memdisk *md, void *holder)
{
    struct file *f = bdev_file_open_by_dev(disk_devt(md->gd), BLK_OPEN_READ | BLK_OPEN_WRITE, holder, nullptr);
    if (!IS_ERR(f))
        EXPECT_EQ(set_blocksize(f, 1024), 0);
    return f;
}
} // namespace iomap_test

TEST(iomap_write, a_partial_write_reads_only_its_block_and_a_whole_page_write_reads_nothing)
{
    run([] {
        memdisk::disk_config c;
        c.name = "iomapw0";
        c.nr_sectors = 2048;
        memdisk::memdisk *md = memdisk::create_disk(c);
        std::vector<u8> init(2048 * 512);
        for (size_t i = 0; i < init.size(); i++)
            init[i] = u8(i * 13);
        memdisk::write_bytes(md, 0, init.data(), init.size());
        int holder;
        struct file *f = open_1k(md, &holder);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(f->f_mapping->host->i_blkbits, 10);

        // One byte at 2500 (block 2 of page 0): only that block is read, 2 sectors at sector 4.
        md->seen.clear();
        u8 one = 0xee;
        loff_t pos = 2500;
        EXPECT_EQ(kernel_write(f, &one, 1, &pos), 1);
        ASSERT_EQ(md->seen.size(), 1u);
        EXPECT_EQ(md->seen[0].opf & REQ_OP_MASK, REQ_OP_READ);
        EXPECT_EQ(md->seen[0].sector, 4u);
        EXPECT_EQ(md->seen[0].size, 1024u);
        folio *fo = filemap_get_folio(f->f_mapping, 0);
        ASSERT_FALSE(IS_ERR(fo));
        EXPECT_FALSE(folio_test_uptodate(fo));
        folio_put(fo);

        // A whole page written: nothing read.
        static u8 page_data[4096];
        std::memset(page_data, 0x77, sizeof page_data);
        md->seen.clear();
        pos = 8192;
        EXPECT_EQ(kernel_write(f, page_data, 4096, &pos), 4096);
        EXPECT_TRUE(md->seen.empty());

        // Written back, the byte and the page are on the disk with their neighbours intact.
        EXPECT_EQ(vfs_fsync(f, 0), 0);
        u8 around[3];
        memdisk::read_bytes(md, 2499, around, 3);
        EXPECT_EQ(around[0], u8(2499 * 13));
        EXPECT_EQ(around[1], 0xee);
        EXPECT_EQ(around[2], u8(2501 * 13));
        u8 b;
        memdisk::read_bytes(md, 8192 + 4095, &b, 1);
        EXPECT_EQ(b, 0x77);
        bdev_fput(f);
        memdisk::destroy_disk(md);
    });
}
