// Truncation and invalidation on a testfs inode's cache: sizes inside a page, to 0 with shadow
// entries, a range inside one page, best-effort invalidation's counts and skips, strict
// invalidation around a dirty folio, the error-removal operation, and the tail zeroing when a
// file with 1024-byte blocks grows.
#include <cstring>

#include <vorel/fs.h>
#include <vorel/writeback.h>

#include "pagecache_env.h"

using namespace pc_test;

namespace {

u8 *mem(folio *f) { return static_cast<u8 *>(page_address(&f->p)); }

folio *filled(address_space *mapping, pgoff_t index, u8 byte)
{
    folio *f = cache_folio(mapping, index);
    std::memset(mem(f), byte, PAGE_SIZE);
    folio_set_uptodate(f);
    return f;
}

folio *at(address_space *mapping, pgoff_t index)
{
    void *e = xa_load(&mapping->page_array, index);
    return e && !xa_is_value(e) ? static_cast<folio *>(e) : nullptr;
}

bool all_bytes(const u8 *p, size_t from, size_t to, u8 b)
{
    for (size_t i = from; i < to; i++)
        if (p[i] != b)
            return false;
    return true;
}

void *shadow(unsigned n) { return xa_mk_value(n); }

} // namespace

// To a size inside a page: that page's tail is zeroed and the page kept, later pages and
// shadows go; to 0 empties the cache and every shadow entry.
TEST(truncate, a_size_inside_a_page_keeps_it_zeroed_and_0_empties_everything)
{
    with_inode([](inode_env &e) {
        for (pgoff_t i = 0; i < 3; i++)
            filled(e.mapping, i, 0xaa);
        store_value(e.mapping, 5, 0, shadow(1));
        store_value(e.mapping, 9, 0, shadow(2));
        truncate_inode_pages(e.mapping, 5000);
        folio *f1 = at(e.mapping, 1);
        ASSERT_NE(f1, nullptr);
        EXPECT_TRUE(all_bytes(mem(f1), 0, 904, 0xaa));
        EXPECT_TRUE(all_bytes(mem(f1), 904, PAGE_SIZE, 0));
        EXPECT_TRUE(all_bytes(mem(at(e.mapping, 0)), 0, PAGE_SIZE, 0xaa));
        recount r = count_entries(e.mapping);
        EXPECT_EQ(r.folios, 2u);
        EXPECT_EQ(r.values, 0u);
        store_value(e.mapping, 7, 0, shadow(3));
        truncate_inode_pages(e.mapping, 0);
        EXPECT_TRUE(mapping_empty(e.mapping));
        EXPECT_EQ(e.mapping->nr_cached_pages, 0u);
    });
}

// A range that starts and ends inside one page zeroes exactly [lstart, lend]; a hole of whole
// pages removes them and zeroes the partial edges.
TEST(truncate, ranges_zero_exactly_their_bytes)
{
    with_inode([](inode_env &e) {
        for (pgoff_t i = 0; i < 4; i++)
            filled(e.mapping, i, 0x5c);
        truncate_inode_pages_range(e.mapping, 100, 199);
        folio *f0 = at(e.mapping, 0);
        ASSERT_NE(f0, nullptr);
        EXPECT_TRUE(all_bytes(mem(f0), 0, 100, 0x5c));
        EXPECT_TRUE(all_bytes(mem(f0), 100, 200, 0));
        EXPECT_TRUE(all_bytes(mem(f0), 200, PAGE_SIZE, 0x5c));
        // From byte 4000 of page 0 to byte 10 of page 3: pages 1 and 2 go.
        truncate_inode_pages_range(e.mapping, 4000, 3 * PAGE_SIZE + 10);
        EXPECT_EQ(at(e.mapping, 1), nullptr);
        EXPECT_EQ(at(e.mapping, 2), nullptr);
        EXPECT_TRUE(all_bytes(mem(f0), 200, 4000, 0x5c));
        EXPECT_TRUE(all_bytes(mem(f0), 4000, PAGE_SIZE, 0));
        folio *f3 = at(e.mapping, 3);
        ASSERT_NE(f3, nullptr);
        EXPECT_TRUE(all_bytes(mem(f3), 0, 11, 0));
        EXPECT_TRUE(all_bytes(mem(f3), 11, PAGE_SIZE, 0x5c));
        // Bad ranges change nothing: an end before the start, a start beyond every index.
        truncate_inode_pages_range(e.mapping, 3 * PAGE_SIZE + 500, 3 * PAGE_SIZE + 100);
        truncate_inode_pages_range(e.mapping, loff_t(1) << 50, -1);
        truncate_inode_pages_range(e.mapping, -5, -1);
        EXPECT_TRUE(all_bytes(mem(f3), 11, PAGE_SIZE, 0x5c));
        EXPECT_EQ(count_entries(e.mapping).folios, 2u);
    });
}

// Best effort: clean unused folios and value entries go (counted); dirty and referenced
// folios stay and count as failures; locked and writeback folios are skipped uncounted.
TEST(truncate, best_effort_invalidation_counts_what_went_and_what_failed)
{
    with_inode([](inode_env &e) {
        for (pgoff_t i = 0; i < 5; i++)
            filled(e.mapping, i, 1);
        store_value(e.mapping, 6, 0, shadow(4));
        lru_add_drain();
        folio_set_dirty(at(e.mapping, 1));
        folio *ref = at(e.mapping, 2);
        folio_get(ref);
        folio *locked = at(e.mapping, 3);
        ASSERT_TRUE(folio_trylock(locked));
        folio_set_writeback(at(e.mapping, 4));
        unsigned long failed = 0;
        EXPECT_EQ(mapping_try_invalidate(e.mapping, 0, ~0u, &failed), 2ul);
        EXPECT_EQ(failed, 2ul);
        EXPECT_EQ(at(e.mapping, 0), nullptr);
        EXPECT_EQ(xa_load(&e.mapping->page_array, 6), nullptr);
        for (pgoff_t i = 1; i < 5; i++)
            EXPECT_NE(at(e.mapping, i), nullptr) << i;
        folio_unlock(locked);
        folio_put(ref);
        folio_clear_writeback(at(e.mapping, 4));
        folio_clear_dirty(at(e.mapping, 1));
        EXPECT_EQ(invalidate_mapping_pages(e.mapping, 0, ~0u), 4ul);
    });
}

// Strict invalidation with a dirty folio and no write_out_folio: -EBUSY, the clean folios
// around it removed.
TEST(truncate, strict_invalidation_around_a_dirty_folio_is_ebusy)
{
    with_inode([](inode_env &e) {
        ASSERT_EQ(e.mapping->aops->write_out_folio, nullptr);
        for (pgoff_t i = 0; i < 3; i++)
            filled(e.mapping, i, 2);
        folio_set_dirty(at(e.mapping, 1));
        EXPECT_EQ(invalidate_inode_pages2_range(e.mapping, 0, 2), -EBUSY);
        EXPECT_EQ(at(e.mapping, 0), nullptr);
        EXPECT_NE(at(e.mapping, 1), nullptr);
        EXPECT_EQ(at(e.mapping, 2), nullptr);
        folio_clear_dirty(at(e.mapping, 1));
        EXPECT_EQ(invalidate_inode_pages2(e.mapping), 0);
        EXPECT_TRUE(mapping_empty(e.mapping));
    });
}

// The error-removal operation: -EINVAL without a mapping, -EIO for a directory, removal for a
// regular file.
TEST(truncate, error_removal_is_for_regular_files_only)
{
    with_inode([](inode_env &e) {
        folio *f = filled(e.mapping, 0, 3);
        folio_lock(f);
        EXPECT_EQ(generic_error_remove_folio(nullptr, f), -EINVAL);
        umode_t mode = e.ino->i_mode;
        e.ino->i_mode = S_IFDIR | 0755;
        EXPECT_EQ(generic_error_remove_folio(e.mapping, f), -EIO);
        e.ino->i_mode = S_IFREG | 0644;
        EXPECT_EQ(generic_error_remove_folio(e.mapping, f), 0);
        folio_unlock(f);
        e.ino->i_mode = mode;
        EXPECT_TRUE(mapping_empty(e.mapping));
    });
}

// Growing from 1000 to 5000 bytes with 1024-byte blocks zeroes bytes 1000..4095 of a dirty
// first page; a clean page is left as it is.
TEST(truncate, growing_zeroes_the_tail_of_a_dirty_partial_page)
{
    with_inode([](inode_env &e) {
        u8 saved_bits = e.ino->i_blkbits;
        e.ino->i_blkbits = 10;
        folio *f = filled(e.mapping, 0, 0xee);
        i_size_write(e.ino, 1000);
        truncate_setsize(e.ino, 5000);
        EXPECT_TRUE(all_bytes(mem(f), 0, PAGE_SIZE, 0xee)) << "clean: untouched";
        folio_set_dirty(f);
        i_size_write(e.ino, 1000);
        truncate_setsize(e.ino, 5000);
        EXPECT_EQ(i_size_read(e.ino), 5000);
        EXPECT_TRUE(all_bytes(mem(f), 0, 1000, 0xee));
        EXPECT_TRUE(all_bytes(mem(f), 1000, PAGE_SIZE, 0));
        // 4096-byte blocks: nothing to zero.
        std::memset(mem(f), 0xee, PAGE_SIZE);
        e.ino->i_blkbits = 12;
        i_size_write(e.ino, 1000);
        truncate_setsize(e.ino, 5000);
        EXPECT_TRUE(all_bytes(mem(f), 0, PAGE_SIZE, 0xee));
        folio_clear_dirty(f);
        e.ino->i_blkbits = saved_bits;
    });
}

// The final truncation marks the mapping exiting (reclaim stores no shadow in it) and
// empties it.
TEST(truncate, the_final_truncation_sets_exiting_and_empties)
{
    with_inode([](inode_env &e) {
        filled(e.mapping, 0, 4);
        store_value(e.mapping, 3, 0, shadow(9));
        truncate_inode_pages_final(e.mapping);
        EXPECT_TRUE(test_bit(AS_EXITING, &e.mapping->as_flags));
        EXPECT_TRUE(mapping_empty(e.mapping));
        clear_bit(AS_EXITING, &e.mapping->as_flags);
    });
}
