// Lookups of the page cache: the flag table of __filemap_get_folio_mpol, the batch lookups and
// their start positions, the miss searches at the ends of the index space, and the hole and
// data seeks.
#include <cstring>

#include <asm/test_points.h>
#include <vorel/backing-dev.h>
#include <vorel/err.h>

#include "pagecache_env.h"

using namespace pc_test;

namespace {

bool is_err(const folio *f) { return IS_ERR(f); }
long err_of(const folio *f) { return PTR_ERR(f); }

// The allocation flags of the folios lookups create, seen through the page cache's test point.
std::vector<gfp_t> created_gfps;
std::function<void(folio *)> found_action;
void record_hook(const char *step, folio *f, u32 gfp)
{
    if (!std::strcmp(step, "create_alloc"))
        created_gfps.push_back(gfp);
    else if (!std::strcmp(step, "get_found") && found_action)
        found_action(f);
}

} // namespace

// Flags 0 on a hole: -ENOENT.  PCF_CREATE alone: one warning however often, the folio locked.
// PCF_NOWAIT on a locked folio: -EAGAIN; on a miss the allocation loses GFP_KERNEL and gains
// GFP_NOWAIT.  PCF_WRITE adds __GFP_WRITE only with a writeback device; PCF_NOFS drops
// __GFP_FS; PCF_FOR_MMAP returns it unlocked; a found folio keeps dropbehind only under
// PCF_UNCACHED.
TEST(filemap_get_folio, flag_table)
{
    with_inode([](inode_env &env) {
        address_space *mapping = env.mapping;
        hosted_filemap_hook = record_hook;
        created_gfps.clear();
        const gfp_t base = GFP_HIGHUSER_MOVABLE;

        EXPECT_EQ(err_of(__filemap_get_folio(mapping, 0, 0, base)), -ENOENT);

        {
            warn_capture w;
            folio *a = __filemap_get_folio(mapping, 1, PCF_CREATE, base);
            folio *b = __filemap_get_folio(mapping, 2, PCF_CREATE, base);
            ASSERT_FALSE(is_err(a));
            ASSERT_FALSE(is_err(b));
            EXPECT_TRUE(folio_test_locked(a));
            EXPECT_TRUE(folio_test_locked(b));
            EXPECT_EQ(w.traps, 1) << "one warning for the two calls";
            folio_unlock(a);
            folio_unlock(b);
            folio_put(a);
            folio_put(b);
        }

        // A locked folio under PCF_NOWAIT.
        folio *held = __filemap_get_folio(mapping, 1, PCF_LOCK, base);
        ASSERT_FALSE(is_err(held));
        EXPECT_EQ(err_of(__filemap_get_folio(mapping, 1, PCF_LOCK | PCF_NOWAIT, base)), -EAGAIN);
        folio_unlock(held);
        folio_put(held);

        backing_dev_info *bdi = bdi_alloc(0);
        ASSERT_NE(bdi, nullptr);
        ASSERT_TRUE(bdi->capabilities & BDI_CAP_WRITEBACK);
        backing_dev_info *saved = env.m.sb->s_bdi;
        struct {
            const char *what;
            fgf_t flags;
            bool writeback_device;
            gfp_t expect;
            bool locked;
        } cases[] = {
            {"nowait", PCF_CREATE | PCF_LOCK | PCF_NOWAIT, false, (base & ~0xcc0u) | 0x2800u, true},
            {"write, no writeback device", PCF_CREATE | PCF_LOCK | PCF_WRITE, false, base, true},
            {"write, writeback device", PCF_CREATE | PCF_LOCK | PCF_WRITE, true, base | 0x1000u, true},
            {"nofs", PCF_CREATE | PCF_LOCK | PCF_NOFS, false, base & ~0x80u, true},
            {"for mmap", PCF_CREATE | PCF_FOR_MMAP, false, base, false},
        };
        pgoff_t index = 10;
        for (auto &c : cases) {
            created_gfps.clear();
            env.m.sb->s_bdi = c.writeback_device ? bdi : saved;
            folio *f = __filemap_get_folio(mapping, index, c.flags, base);
            env.m.sb->s_bdi = saved;
            ASSERT_FALSE(is_err(f)) << c.what;
            ASSERT_EQ(created_gfps.size(), 1u) << c.what;
            EXPECT_EQ(created_gfps[0], c.expect) << c.what;
            EXPECT_EQ(folio_test_locked(f), c.locked) << c.what;
            if (folio_test_locked(f))
                folio_unlock(f);
            folio_put(f);
            index++;
        }
        bdi_put(bdi);

        // dropbehind: set by an uncached creation, kept by an uncached lookup, dropped by any other.
        folio *u = __filemap_get_folio(mapping, 20, PCF_CREATE | PCF_LOCK | PCF_UNCACHED, base);
        ASSERT_FALSE(is_err(u));
        EXPECT_TRUE(folio_test_dropbehind(u));
        folio_unlock(u);
        folio_put(u);
        folio *k = __filemap_get_folio(mapping, 20, PCF_UNCACHED, base);
        EXPECT_EQ(k, u);
        EXPECT_TRUE(folio_test_dropbehind(k));
        folio_put(k);
        folio *d = __filemap_get_folio(mapping, 20, 0, base);
        EXPECT_EQ(d, u);
        EXPECT_FALSE(folio_test_dropbehind(d));
        folio_put(d);
        hosted_filemap_hook = nullptr;
    });
}

// A folio truncated between the lookup and the lock is given up and the lookup made again: it
// returns the folio that replaced it.
TEST(filemap_get_folio, a_folio_truncated_before_the_lock_is_looked_up_again)
{
    with_inode([](inode_env &env) {
        address_space *mapping = env.mapping;
        folio *old = cache_folio(mapping, 5);
        folio *fresh = nullptr;
        int found = 0;
        found_action = [&](folio *f) {
            if (found++)
                return;
            EXPECT_EQ(f, old);
            folio_lock(f);
            filemap_remove_folio(f);
            folio_unlock(f);
            fresh = cache_folio(mapping, 5);
        };
        hosted_filemap_hook = record_hook;
        folio *got = filemap_lock_folio(mapping, 5);
        hosted_filemap_hook = nullptr;
        found_action = nullptr;
        ASSERT_FALSE(is_err(got));
        EXPECT_EQ(found, 2);
        EXPECT_EQ(got, fresh);
        EXPECT_TRUE(folio_test_locked(got));
        EXPECT_EQ(got->p.mapping, mapping);
        folio_unlock(got);
        folio_put(got);
    });
}

// find_lock_entries takes only folios wholly inside the range, not under writeback, and
// returns them locked; a value entry beyond the end stops it.  The tagged lookup to the last
// index leaves start there; the contiguous one stops at a hole or a value entry.
TEST(filemap_batch, lookups_and_their_start_positions)
{
    with_inode([](inode_env &env) {
        address_space *mapping = env.mapping;
        folio *f0 = cache_folio(mapping, 0);
        folio *f1 = cache_folio(mapping, 1);
        folio *f2 = cache_folio(mapping, 2);
        folio *big = cache_folio(mapping, 4, 2); // 4..7
        xa_store(&mapping->page_array, 9, xa_mk_value(0x10), GFP_KERNEL);
        folio_set_writeback(f1);

        folio_batch fb;
        pgoff_t idx[FOLIO_BATCH_SIZE];
        struct {
            const char *what;
            pgoff_t start, end;
            std::vector<void *> want;
            pgoff_t next;
        } cases[] = {
            {"all", 0, 20, {f0, f2, big, xa_mk_value(0x10)}, 10},
            {"the large one starts before", 5, 20, {xa_mk_value(0x10)}, 10},
            {"the large one ends after", 0, 5, {f0, f2}, 3},
        };
        for (auto &c : cases) {
            folio_batch_init(&fb);
            pgoff_t start = c.start;
            unsigned n = find_lock_entries(mapping, &start, c.end, &fb, idx);
            ASSERT_EQ(n, c.want.size()) << c.what;
            for (unsigned i = 0; i < n; i++) {
                EXPECT_EQ(static_cast<void *>(fb.folios[i]), c.want[i]) << c.what << " " << i;
                if (!xa_is_value(fb.folios[i])) {
                    EXPECT_TRUE(folio_test_locked(fb.folios[i])) << c.what;
                    folio_unlock(fb.folios[i]);
                }
            }
            EXPECT_EQ(start, c.next) << c.what;
            folio_batch_remove_exceptionals(&fb);
            folio_batch_release(&fb);
        }
        folio_clear_writeback(f1);

        // A value entry reaching past the end stops the walk (one of order 2 at 12..15).
        xa_erase(&mapping->page_array, 9);
        store_value(mapping, 12, 2, xa_mk_value(0x20));
        folio *f16 = cache_folio(mapping, 16);
        folio_batch_init(&fb);
        pgoff_t start = 8;
        EXPECT_EQ(find_lock_entries(mapping, &start, 13, &fb, idx), 0u);
        folio_batch_init(&fb);
        start = 8;
        EXPECT_EQ(find_get_entries(mapping, &start, 20, &fb, idx), 2u);
        EXPECT_EQ(fb.folios[0], xa_mk_value(0x20));
        EXPECT_EQ(idx[0], 12u);
        EXPECT_EQ(fb.folios[1], f16);
        EXPECT_EQ(start, 17u);
        folio_batch_remove_exceptionals(&fb);
        folio_batch_release(&fb);

        // Tagged: none marked beyond the last folio, end 0xFFFFFFFF.
        xa_set_mark(&mapping->page_array, 2, PAGECACHE_TAG_DIRTY);
        folio_batch_init(&fb);
        start = 0;
        EXPECT_EQ(filemap_get_folios_tag(mapping, &start, 0xFFFFFFFF, PAGECACHE_TAG_DIRTY, &fb), 1u);
        EXPECT_EQ(fb.folios[0], f2);
        EXPECT_EQ(start, 0xFFFFFFFFu);
        folio_batch_release(&fb);
        folio_batch_init(&fb);
        start = 0;
        EXPECT_EQ(filemap_get_folios_tag(mapping, &start, 100, PAGECACHE_TAG_DIRTY, &fb), 1u);
        EXPECT_EQ(start, 101u);
        folio_batch_release(&fb);
        xa_clear_mark(&mapping->page_array, 2, PAGECACHE_TAG_DIRTY);

        // Contiguous: 0..2 then the hole at 3; from 4 the large folio, then the hole at 8; from
        // 11 one folio, then the value entry at 12.
        cache_folio(mapping, 11);
        struct {
            pgoff_t start;
            unsigned n;
            pgoff_t next;
        } contig[] = {{0, 3, 3}, {4, 1, 8}, {3, 0, 3}, {11, 1, 12}, {12, 0, 12}};
        for (auto &c : contig) {
            folio_batch_init(&fb);
            start = c.start;
            EXPECT_EQ(filemap_get_folios_contig(mapping, &start, 100, &fb), c.n) << c.start;
            EXPECT_EQ(start, c.next) << c.start;
            folio_batch_release(&fb);
        }
        EXPECT_TRUE(filemap_range_has_page(mapping, 0, 0));
        EXPECT_FALSE(filemap_range_has_page(mapping, 3 * 4096, 4 * 4096 - 1));
        EXPECT_FALSE(filemap_range_has_page(mapping, 12 * 4096, 16 * 4096 - 1)) << "value entries are no pages";
        EXPECT_FALSE(filemap_range_has_page(mapping, 4096, 4095));
    });
}

// The miss searches: the first index without a folio, at the ends of the index space too.
TEST(filemap_batch, miss_searches_at_the_ends_of_the_index_space)
{
    with_inode([](inode_env &env) {
        address_space *mapping = env.mapping;
        for (pgoff_t i : {0u, 1u, 2u, 0xFFFFFFFEu, 0xFFFFFFFFu})
            cache_folio(mapping, i);
        xa_store(&mapping->page_array, 5, xa_mk_value(1), GFP_KERNEL);
        struct {
            pgoff_t index;
            unsigned long scan;
            pgoff_t next, prev;
        } cases[] = {
            {0, 10, 3, 0xFFFFFFFF},          // prev: 0 present, then the wrap
            {2, 10, 3, 0xFFFFFFFF},
            {3, 10, 3, 3},                   // a hole at once
            {5, 10, 5, 5},                   // a value entry is a miss
            {0xFFFFFFFE, 10, 0, 0xFFFFFFFD}, // next wraps to 0
            {0xFFFFFFFF, 1, 0, 0xFFFFFFFF},
            {1, 1, 2, 1},                    // scan exhausted
        };
        for (auto &c : cases) {
            EXPECT_EQ(page_cache_next_miss(mapping, c.index, c.scan), c.next) << std::hex << c.index;
            EXPECT_EQ(page_cache_prev_miss(mapping, c.index, c.scan), c.prev) << std::hex << c.index;
        }
    });
}

namespace {

// Blocks of 1024 bytes, of which the up-to-date ones are the set bits of the folio's private word.
bool quarter_uptodate(folio *f, size_t from, size_t count) { return (f->p.private_ >> (from / 1024)) & 1; }
constexpr address_space_ops partial_aops = {.read_folio = nullptr, .writepages = nullptr, .dirty_folio = nullptr,
                                            .readahead = nullptr, .write_begin = nullptr, .write_end = nullptr,
                                            .bmap = nullptr, .invalidate_folio = nullptr, .release_folio = nullptr,
                                            .folio_freed = nullptr, .direct_IO = nullptr, .migrate_folio = nullptr,
                                            .write_out_folio = nullptr, .is_partially_uptodate = quarter_uptodate,
                                            .is_dirty_writeback = nullptr, .error_remove_folio = nullptr,
                                            .swap_activate = nullptr, .slot_17 = nullptr, .swap_io = nullptr};

} // namespace

// The seeks as a table over: pages 0-1 cached and up to date, 2 a hole, 3 a shadow, 4 cached
// but not up to date, then nothing.
TEST(filemap_seek, hole_and_data_table)
{
    with_inode([](inode_env &env) {
        address_space *mapping = env.mapping;
        folio_set_uptodate(cache_folio(mapping, 0));
        folio_set_uptodate(cache_folio(mapping, 1));
        xa_store(&mapping->page_array, 3, xa_mk_value(7), GFP_KERNEL);
        folio *partial = cache_folio(mapping, 4);
        constexpr loff_t P = 4096;
        struct {
            const char *what;
            loff_t start, end;
            int whence;
            loff_t want;
        } cases[] = {
            {"hole in a fully cached range: its end", 0, 2 * P, 4, 2 * P},
            {"hole from inside the cached range", 100, 2 * P, 4, 2 * P},
            {"hole, range starting in a hole: the start", 2 * P + 5, 3 * P, 4, 2 * P + 5},
            {"hole after the cached pages", 0, 10 * P, 4, 2 * P},
            {"data from a hole: the next entry", 2 * P, 10 * P, 3, 3 * P},
            {"data at the start", 10, 10 * P, 3, 10},
            {"not up to date is a hole", 4 * P, 10 * P, 3, -ENXIO},
            {"hole at a folio not up to date", 4 * P, 10 * P, 4, 4 * P},
            {"no data", 5 * P, 10 * P, 3, -ENXIO},
            {"empty range", 5 * P, 5 * P, 3, -ENXIO},
            {"hole beyond the end is the end", 3 * P, 3 * P + 10, 4, 3 * P + 10},
        };
        for (auto &c : cases)
            EXPECT_EQ(mapping_seek_hole_data(mapping, c.start, c.end, c.whence), c.want) << c.what;

        // With partly up-to-date folios: blocks 1 and 3 of page 4 hold data.
        const address_space_ops *saved = mapping->aops;
        mapping->aops = &partial_aops;
        env.ino->i_blkbits = 10;
        partial->p.private_ = 0xa;
        EXPECT_EQ(mapping_seek_hole_data(mapping, 4 * P, 10 * P, 3), 4 * P + 1024);
        EXPECT_EQ(mapping_seek_hole_data(mapping, 4 * P + 1024, 10 * P, 4), 4 * P + 2048);
        EXPECT_EQ(mapping_seek_hole_data(mapping, 4 * P + 3072, 10 * P, 4), 5 * P);
        partial->p.private_ = 0;
        mapping->aops = saved;
    });
}
