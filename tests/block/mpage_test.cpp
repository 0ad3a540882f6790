// Multi-page bio reads and writes on a registered memory disk, through a small block-mapped
// file system whose get_block maps file blocks from a table of extents (with holes, boundary
// extents, failing blocks and allocation of new blocks): one bio per contiguous run, the
// mapping reused across folios, the buffer fallbacks, end of file, boundaries, injected errors,
// and the block device's own read-ahead.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vorel/buffer_head.h>
#include <vorel/file.h>
#include <vorel/mmzone.h>
#include <vorel/mpage.h>
#include <vorel/pagemap.h>
#include <vorel/slab.h>
#include <vorel/task_work.h>
#include <vorel/writeback.h>

#include "block_env.h"
#include "extent_fs.h"

using namespace vorel;
using block_test::run;
using namespace extent_fs;

namespace mpage_test {

// The block-mapped file's page-cache operations on the multi-page paths.
int efs_read_folio(struct file *, folio *f) { return mpage_read_folio(f, efs_get_block); }
void efs_readahead(readahead_control *rac) { mpage_readahead(rac, efs_get_block); }
int efs_writepages(address_space *mapping, writeback_control *wbc)
{
    return __mpage_writepages(mapping, wbc, efs_get_block, nullptr);
}
const address_space_ops efs_aops = {
    .read_folio = efs_read_folio,
    .writepages = efs_writepages,
    .dirty_folio = block_dirty_folio,
    .readahead = efs_readahead,
    .invalidate_folio = block_invalidate_folio,
};

// Reads nr pages from index through the mapping's read-ahead.
void readahead(inode *fi, pgoff_t index, unsigned long nr)
{
    readahead_control rac = {};
    rac.mapping = &fi->i_data;
    rac.index = index;
    filemap_invalidate_lock_shared(&fi->i_data);
    page_cache_ra_unbounded(&rac, nr, 0);
    filemap_invalidate_unlock_shared(&fi->i_data);
}

// The cached folio at index (a reference), or null.
folio *cached(inode *fi, pgoff_t index)
{
    folio *f = filemap_get_folio(&fi->i_data, index);
    return IS_ERR(f) ? nullptr : f;
}

// Writes every dirty folio of the file (data integrity).
int write_all(inode *fi)
{
    writeback_control wbc = {};
    wbc.pages_to_write = 1 << 20;
    wbc.range_first = 0;
    wbc.range_last = 0x7fffffffffffffffll;
    wbc.integrity = 1;
    return __mpage_writepages(&fi->i_data, &wbc, efs_get_block, nullptr);
}

// A cached, up-to-date, dirty folio filled with byte.
folio *dirty_folio(inode *fi, pgoff_t index, unsigned char byte)
{
    folio *f = grab(&fi->i_data, index);
    std::memset(fdata(f), byte, PAGE_SIZE);
    folio_set_uptodate(f);
    filemap_dirty_folio(&fi->i_data, f);
    folio_unlock(f);
    folio_put(f);
    return f;
}

// An independent count of the vectors that a bio over these pages needs: physically adjacent
// pages share one vector.
unsigned vectors_for(const std::vector<page *> &pages)
{
    unsigned n = 0;
    for (size_t i = 0; i < pages.size(); i++)
        if (i == 0 || page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1)
            n++;
    return n;
}

// The bios that carry data, as (sector, bytes).
std::vector<std::pair<unsigned long long, unsigned>> data_bios(memdisk::memdisk *md)
{
    std::vector<std::pair<unsigned long long, unsigned>> out;
    for (auto &s : md->seen)
        if (s.size)
            out.push_back({s.sector, s.size});
    return out;
}

std::vector<unsigned> seen_vcnt;
void record_vcnt(memdisk::memdisk *, bio *b) { seen_vcnt.push_back(b->vcnt); }

} // namespace mpage_test

using namespace mpage_test;

TEST(mpage_read, readahead_layouts_give_one_bio_per_contiguous_run)
{
    // Eight single-block folios (4096-byte blocks); each file block n holds the byte 0x10 + n
    // on disk.  Expected bios in 512-byte sectors.
    struct layout {
        const char *what;
        std::vector<extent> map;
        std::vector<std::pair<unsigned long long, unsigned>> bios;
        int holes; // file block that is a hole, or -1
    } cases[] = {
        {"contiguous", {{0, 8, 100}}, {{800, 8 * 4096}}, -1},
        {"a boundary extent submits at its end", {{0, 4, 100, true}, {4, 4, 104}}, {{800, 4 * 4096}, {832, 4 * 4096}}, -1},
        {"discontiguous between folios", {{0, 4, 100}, {4, 4, 300}}, {{800, 4 * 4096}, {2400, 4 * 4096}}, -1},
        {"a hole folio in the middle", {{0, 3, 100}, {4, 4, 104}}, {{800, 3 * 4096}, {832, 4 * 4096}}, 3},
    };
    run([&] {
        for (auto &c : cases) {
            efs_disk d(8192, 4096);
            efs = {};
            efs.bdev = d.bdev;
            efs.map = c.map;
            inode *fi = make_file(&efs_aops, 12, 8 * 4096, d.md->gd);
            for (auto &e : c.map)
                for (u64 b = 0; b < e.len; b++)
                    fill(d.md, (e.disk + b) * 4096, 4096, u8(0x10 + e.file + b));
            readahead(fi, 0, 8);
            EXPECT_EQ(data_bios(d.md), c.bios) << c.what;
            for (pgoff_t i = 0; i < 8; i++) {
                folio *f = cached(fi, i);
                ASSERT_NE(f, nullptr) << c.what << " " << i;
                EXPECT_TRUE(folio_test_uptodate(f)) << c.what << " " << i;
                EXPECT_FALSE(folio_test_locked(f));
                EXPECT_EQ(folio_buffers(f), nullptr) << "no buffers on the simple path";
                EXPECT_TRUE(all_bytes(fdata(f), 4096, int(i) == c.holes ? 0 : u8(0x10 + i))) << c.what << " " << i;
                folio_put(f);
            }
            drop_file(fi);
        }
    });
}

TEST(mpage_read, one_mapping_of_the_batch_serves_every_folio_in_one_bio_of_eight_vectors)
{
    run([] {
        efs_disk d(8192, 4096);
        efs = {};
        efs.bdev = d.bdev;
        efs.map = {{0, 8, 100}};
        inode *fi = make_file(&efs_aops, 12, 8 * 4096, d.md->gd);
        seen_vcnt.clear();
        d.md->on_submit = record_vcnt;
        readahead(fi, 0, 8);
        d.md->on_submit = nullptr;
        ASSERT_EQ(efs.calls.size(), 1u) << "the first mapping is reused for the next folios";
        EXPECT_EQ(efs.calls[0].first, 0u);
        EXPECT_EQ(efs.calls[0].second, 8u * 4096) << "asked for the whole batch";
        std::vector<page *> pages;
        for (pgoff_t i = 0; i < 8; i++) {
            folio *f = cached(fi, i);
            ASSERT_NE(f, nullptr);
            pages.push_back(&f->p);
            folio_put(f);
        }
        ASSERT_EQ(seen_vcnt.size(), 1u);
        EXPECT_EQ(seen_vcnt[0], vectors_for(pages)) << "one vector per folio (adjacent pages share one)";
        EXPECT_LE(seen_vcnt[0], 8u);
        drop_file(fi);
    });
}

TEST(mpage_read, a_hole_before_a_mapped_block_reads_through_buffers_and_a_whole_hole_needs_no_io)
{
    run([] {
        efs_disk d(8192, 1024);
        efs = {};
        efs.bdev = d.bdev;
        // 1024-byte blocks, four per folio: folio 0 has blocks 0, 2, 3 mapped and 1 a hole;
        // folio 1 (blocks 4-7) lies wholly in a hole.
        efs.map = {{0, 1, 40}, {2, 2, 42}};
        fill(d.md, 40 * 1024, 4 * 1024, 0x6b);
        inode *fi = make_file(&efs_aops, 10, 8 * 1024, d.md->gd);
        for (pgoff_t i = 0; i < 2; i++) {
            folio *f = grab(&fi->i_data, i);
            std::memset(fdata(f), 0xee, 4096);
            EXPECT_EQ(mpage_read_folio(f, efs_get_block), 0);
            EXPECT_TRUE(folio_test_uptodate(f));
            EXPECT_FALSE(folio_test_locked(f));
            if (i == 0) {
                ASSERT_NE(folio_buffers(f), nullptr) << "read through the buffer fallback";
                EXPECT_TRUE(all_bytes(fdata(f), 1024, 0x6b));
                EXPECT_TRUE(all_bytes(fdata(f) + 1024, 1024, 0));
                EXPECT_TRUE(all_bytes(fdata(f) + 2048, 2048, 0x6b));
                EXPECT_EQ(data_bios(d.md).size(), 3u) << "one bio per mapped buffer";
                EXPECT_FALSE(folio_test_mappedtodisk(f));
            } else {
                EXPECT_EQ(folio_buffers(f), nullptr);
                EXPECT_TRUE(all_bytes(fdata(f), 4096, 0));
            }
            folio_put(f);
            d.md->seen.clear();
        }
        EXPECT_TRUE(d.md->seen.empty()) << "the wholly hole folio did no I/O";
        drop_file(fi);
    });
}

TEST(mpage_read, a_third_folio_failing_at_once_ends_the_readahead_and_a_failed_bio_fails_its_folios)
{
    run([] {
        efs_disk d(8192, 4096);
        efs = {};
        efs.bdev = d.bdev;
        efs.map = {{0, 2, 100}, {3, 5, 103}};
        efs.error_block = 2;
        fill(d.md, 100 * 4096, 8 * 4096, 0x3c);
        inode *fi = make_file(&efs_aops, 12, 8 * 4096, d.md->gd);
        readahead(fi, 0, 8);
        for (pgoff_t i = 0; i < 2; i++) {
            folio *f = cached(fi, i);
            ASSERT_NE(f, nullptr);
            EXPECT_TRUE(folio_test_uptodate(f));
            EXPECT_TRUE(all_bytes(fdata(f), 4096, 0x3c));
            folio_put(f);
        }
        EXPECT_EQ(data_bios(d.md), (std::vector<std::pair<unsigned long long, unsigned>>{{800, 2 * 4096}}));
        // The third folio's read failed; the read-ahead caller dropped the ones after it.
        for (pgoff_t i = 3; i < 8; i++)
            EXPECT_EQ(cached(fi, i), nullptr) << i;
        for (auto &c : efs.calls)
            EXPECT_LE(c.first, 2u) << "no mapping asked past the failing block";
        folio *f2 = cached(fi, 2);
        if (f2) {
            EXPECT_FALSE(folio_test_uptodate(f2));
            EXPECT_FALSE(folio_test_locked(f2));
            folio_put(f2);
        }
        truncate_inode_pages(&fi->i_data, 0);

        // A bio that fails leaves every folio in it not up to date (and unlocked).
        efs.error_block = -1;
        efs.map = {{0, 8, 100}};
        d.md->seen.clear();
        d.md->inject.push_back({800, BLK_STS_IOERR});
        readahead(fi, 0, 4);
        ASSERT_EQ(data_bios(d.md).size(), 1u);
        for (pgoff_t i = 0; i < 4; i++) {
            folio *f = cached(fi, i);
            if (!f)
                continue;
            EXPECT_FALSE(folio_test_uptodate(f)) << i;
            EXPECT_FALSE(folio_test_locked(f)) << i;
            folio_put(f);
        }
        d.md->inject.clear();
        drop_file(fi);
    });
}

TEST(mpage_write, contiguous_dirty_folios_share_bios_of_at_most_256_vectors)
{
    run([] {
        efs_disk d(8192, 4096);
        // Room for 300 pages in one bio at the disk, so that every bio arrives whole.
        queue_limits lim = queue_limits_start_update(d.md->gd->queue);
        lim.max_hw_sectors = lim.max_sectors = lim.max_user_sectors = 4096;
        lim.max_segments = 1024;
        lim.max_segment_size = 1u << 24;
        ASSERT_EQ(queue_limits_commit_update(d.md->gd->queue, &lim), 0);
        efs = {};
        efs.bdev = d.bdev;
        efs.map = {{0, 300, 10}};
        inode *fi = make_file(&efs_aops, 12, 300 * 4096, d.md->gd);
        std::vector<page *> pages;
        for (pgoff_t i = 0; i < 300; i++)
            pages.push_back(&dirty_folio(fi, i, u8(i))->p);
        seen_vcnt.clear();
        d.md->on_submit = record_vcnt;
        d.md->seen.clear();
        EXPECT_EQ(write_all(fi), 0);
        d.md->on_submit = nullptr;
        // The model: pages go into the bio in order, a new vector for each physical break,
        // a new bio when the 257th vector would be needed.
        std::vector<std::pair<unsigned long long, unsigned>> want;
        std::vector<unsigned> want_vcnt;
        u64 sector = 80;
        for (size_t i = 0; i < pages.size();) {
            size_t j = i;
            unsigned v = 0;
            while (j < pages.size()) {
                bool new_vec = j == i || page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1;
                if (new_vec && v == 256)
                    break;
                v += new_vec;
                j++;
            }
            want.push_back({sector, u32((j - i) * 4096)});
            want_vcnt.push_back(v);
            sector += (j - i) * 8;
            i = j;
        }
        EXPECT_EQ(data_bios(d.md), want);
        EXPECT_EQ(seen_vcnt, want_vcnt);
        for (size_t i = 0; i < 300; i += 37) {
            char buf[4096];
            memdisk::read_bytes(d.md, (10 + i) * 4096, buf, 4096);
            EXPECT_TRUE(all_bytes(buf, 4096, u8(i))) << i;
        }
        for (pgoff_t i = 0; i < 300; i++) {
            folio *f = cached(fi, i);
            ASSERT_NE(f, nullptr);
            EXPECT_FALSE(folio_test_dirty(f));
            EXPECT_FALSE(folio_test_writeback(f));
            EXPECT_FALSE(folio_test_locked(f));
            folio_put(f);
        }
        drop_file(fi);
    });
}

TEST(mpage_write, discontiguity_inside_a_folio_falls_back_and_between_folios_starts_a_new_bio)
{
    run([] {
        efs_disk d(8192, 1024);
        efs = {};
        efs.bdev = d.bdev;
        // Folio 0: blocks 0-1 at 100, 2-3 at 200 (discontiguous inside the folio).
        // Folios 1 and 2: blocks 4-7 at 300, 8-11 at 400 (each contiguous, apart from each other).
        efs.map = {{0, 2, 100}, {2, 2, 200}, {4, 4, 300}, {8, 4, 400}};
        inode *fi = make_file(&efs_aops, 10, 12 * 1024, d.md->gd);
        for (pgoff_t i = 0; i < 3; i++)
            dirty_folio(fi, i, u8(0xa0 + i));
        d.md->seen.clear();
        EXPECT_EQ(write_all(fi), 0);
        auto bios = data_bios(d.md);
        std::vector<std::pair<unsigned long long, unsigned>> want = {
            {200, 1024}, {202, 1024}, {400, 1024}, {402, 1024}, // folio 0, buffer by buffer
            {600, 4096},                                         // folio 1 alone
            {800, 4096},                                         // folio 2 in a new bio
        };
        EXPECT_EQ(bios, want);
        folio *f0 = cached(fi, 0);
        ASSERT_NE(f0, nullptr);
        EXPECT_NE(folio_buffers(f0), nullptr) << "the fallback wrote it through buffers";
        folio_put(f0);
        char buf[1024];
        for (auto [blk, byte] : std::vector<std::pair<unsigned long long, int>>{{100, 0xa0}, {201, 0xa0}, {303, 0xa1}, {400, 0xa2}}) {
            memdisk::read_bytes(d.md, blk * 1024, buf, 1024);
            EXPECT_TRUE(all_bytes(buf, 1024, u8(byte))) << blk;
        }
        drop_file(fi);
    });
}

TEST(mpage_write, end_of_file_unmapped_dirty_buffers_boundaries_the_buffer_limit_and_errors)
{
    run([] {
        efs_disk d(8192, 4096);
        efs = {};
        efs.bdev = d.bdev;
        efs.next_free = 500;
        efs.map = {{0, 1, 100}, {1, 1, 101}};
        // Straddling the end: written with its tail zeroed.  At or past it: skipped.
        inode *fi = make_file(&efs_aops, 12, 4096 + 1000, d.md->gd);
        dirty_folio(fi, 1, 0x5e);
        dirty_folio(fi, 2, 0x5f);
        fill(d.md, 102 * 4096, 4096, 0x11);
        d.md->seen.clear();
        EXPECT_EQ(write_all(fi), 0);
        EXPECT_EQ(data_bios(d.md), (std::vector<std::pair<unsigned long long, unsigned>>{{808, 4096}}));
        char buf[4096];
        memdisk::read_bytes(d.md, 101 * 4096, buf, 4096);
        EXPECT_TRUE(all_bytes(buf, 1000, 0x5e));
        EXPECT_TRUE(all_bytes(buf + 1000, 4096 - 1000, 0));
        for (pgoff_t i : {1, 2}) {
            folio *f = cached(fi, i);
            ASSERT_NE(f, nullptr);
            EXPECT_FALSE(folio_test_writeback(f));
            EXPECT_FALSE(folio_test_locked(f));
            folio_put(f);
        }
        EXPECT_TRUE(efs.allocated.empty()) << "nothing allocated past the end";
        drop_file(fi);

        // Dirty buffers over a hole (written through a mapping): the fallback allocates.
        fi = make_file(&efs_aops, 10, 4096, d.md->gd);
        efs.map.clear();
        efs.calls.clear();
        folio *f = grab(&fi->i_data, 0);
        std::memset(fdata(f), 0x71, 4096);
        folio_set_uptodate(f);
        create_empty_buffers(f, 1024, (1ul << bh_dirty) | (1ul << bh_uptodate));
        filemap_dirty_folio(&fi->i_data, f);
        release(f);
        d.md->seen.clear();
        EXPECT_EQ(write_all(fi), 0);
        EXPECT_EQ(efs.allocated, (std::vector<unsigned long long>{0, 1, 2, 3}));
        EXPECT_EQ(data_bios(d.md).size(), 4u);
        memdisk::read_bytes(d.md, 500 * 1024, buf, 4096);
        EXPECT_TRUE(all_bytes(buf, 4096, 0x71));
        drop_file(fi);

        // A boundary block: its bio goes at once and the next device block's dirty buffer is
        // written after it.
        fi = make_file(&efs_aops, 12, 4096, d.md->gd);
        efs.map = {{0, 1, 100, true}};
        buffer_head *next = bdev_getblk(d.bdev, 101, 4096, GFP_KERNEL);
        ASSERT_NE(next, nullptr);
        std::memset(next->b_data, 0x2d, 4096);
        set_buffer_uptodate(next);
        mark_buffer_dirty(next);
        dirty_folio(fi, 0, 0x2c);
        d.md->seen.clear();
        EXPECT_EQ(write_all(fi), 0);
        wait_on_buffer(next);
        EXPECT_EQ(data_bios(d.md), (std::vector<std::pair<unsigned long long, unsigned>>{{800, 4096}, {808, 4096}}));
        EXPECT_FALSE(buffer_dirty(next));
        brelse(next);
        truncate_inode_pages(&fi->i_data, 0);

        // Over the buffer-head limit a folio written from its buffers loses them.
        efs.map = {{0, 1, 100}};
        f = grab(&fi->i_data, 0);
        std::memset(fdata(f), 0x44, 4096);
        folio_set_uptodate(f);
        buffer_head *bh = create_empty_buffers(f, 4096, (1ul << bh_dirty) | (1ul << bh_uptodate));
        efs_get_block(fi, 0, bh, 0);
        filemap_dirty_folio(&fi->i_data, f);
        release(f);
        bool saved = bh_over_limit;
        bh_over_limit = true;
        d.md->seen.clear();
        EXPECT_EQ(write_all(fi), 0);
        bh_over_limit = saved;
        EXPECT_EQ(data_bios(d.md), (std::vector<std::pair<unsigned long long, unsigned>>{{800, 4096}}));
        f = cached(fi, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(folio_buffers(f), nullptr);
        folio_put(f);

        // A failed write records the error on the mapping and ends write-back.
        dirty_folio(fi, 0, 0x45);
        d.md->inject.push_back({800, BLK_STS_IOERR});
        EXPECT_EQ(write_all(fi), 0);
        d.md->inject.clear();
        EXPECT_EQ(filemap_check_errors(&fi->i_data), -EIO);
        f = cached(fi, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_FALSE(folio_test_writeback(f));
        EXPECT_FALSE(folio_test_locked(f));
        folio_put(f);
        drop_file(fi);
    });
}

TEST(mpage_blkdev, a_sequential_read_of_the_device_issues_fewer_bios_than_folios)
{
    run([] {
        efs_disk d(4096, 4096); // 2 MiB
        std::vector<unsigned char> pattern(1 << 20);
        for (size_t i = 0; i < pattern.size(); i++)
            pattern[i] = u8(i * 13 + (i >> 12));
        memdisk::write_bytes(d.md, 0, pattern.data(), pattern.size());
        truncate_inode_pages(d.bdev->bd_mapping, 0);
        d.md->seen.clear();
        std::vector<unsigned char> got(1 << 20);
        loff_t pos = 0;
        while (pos < loff_t(got.size())) {
            vorel::ssize_t n = kernel_read(d.f, got.data() + pos, 65536, &pos);
            ASSERT_GT(n, 0);
        }
        EXPECT_EQ(got, pattern);
        size_t reads = 0;
        for (auto &s : d.md->seen)
            reads += !op_is_write(s.opf) && s.size;
        size_t folios = (1 << 20) / PAGE_SIZE;
        EXPECT_GT(reads, 0u);
        EXPECT_LT(reads, folios) << "read-ahead reads runs of folios per bio";
        EXPECT_EQ(d.bdev->bd_mapping->aops->readahead != nullptr, true);
    });
}
