// Buffered reads through the page cache of a file filled from a buffer: the results at and
// across the end of the file and the maximum size, errors of the read operation, the access
// marks of a re-read, a truncation between lookup and lock, the readahead windows (first
// reads, marker hits, random reads, disabled and forced readahead, the device's I/O size, a
// marker of another stream, batch expansion), the non-blocking reads (no I/O, no wait, the
// wait-queue callback) and the read_cache_folio family.
#include <string>

#include <asm/test_points.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/lru.h>
#include <vorel/pagemap.h>

#include "read_env.h"

using namespace rd_test;

namespace {

// Checks buffered reads by running each test body as a lambda inside with_file, which gives it a
// new file whose read operations log their calls in a source. A body drives the cache through
// file_env::read or a direct readahead call, then compares the returned bytes, the logged batches,
// the window in f_ra and the cached page indexes. A failed ASSERT returns from the lambda alone,
// so the cleanup in with_file still runs. State that outlives the file, such as the filemap hook
// or the device's io_pages, is therefore put back before the next ASSERT.
constexpr loff_t PG = PAGE_SIZE;

// Within a page byte_at takes the value 0xee at one position in 256, so bytes a read failed to
// copy show up in matches.
std::vector<u8> buffer(size_t n) { return std::vector<u8>(n, 0xee); }

// A copy of the three window fields of f_ra, so that a later read cannot change the values a test
// compares against.
struct window {
    unsigned start, size, async;
};

window ra_of(file_env &e) { return {e.f->f_ra.start, e.f->f_ra.size, e.f->f_ra.async_size}; }

// The second argument is a count, not an end: range(8, 8) is pages 8 to 15. The result ascends
// like cached_pages, so the two vectors can be compared directly.
std::vector<pgoff_t> range(pgoff_t first, pgoff_t n)
{
    std::vector<pgoff_t> v;
    for (pgoff_t i = 0; i < n; i++)
        v.push_back(first + i);
    return v;
}

} // namespace

// ---- Results -------------------------------------------------------------------------------

TEST(buffered_read, results_at_the_end_of_the_file_and_the_maximum_size)
{
    // The file ends 100 bytes into page 10, so page 10 is the last one with data. A read of 100
    // bytes from offset 90 of that page gets 100 - 90 = 10.
    with_file(10 * PG + 100, [](file_env &e) {
        auto buf = buffer(3 * PG);
        // Across the end: only the bytes below the size.
        EXPECT_EQ(e.read(10 * PG + 90, 100, buf.data()), 10);
        EXPECT_TRUE(file_env::matches(buf.data(), 10 * PG + 90, 10));
        // At and past the end, negative, at the maximum size, empty.
        EXPECT_EQ(e.read(10 * PG + 100, 100, buf.data()), 0);
        EXPECT_EQ(e.read(20 * PG, 100, buf.data()), 0);
        // A negative position is an error, while positions at or beyond the end, even at
        // s_maxbytes, are an ordinary end of file and give 0.
        EXPECT_EQ(e.read(-1, 100, buf.data()), -EINVAL);
        EXPECT_EQ(e.read(e.ino->i_sb->s_maxbytes, 100, buf.data()), 0);
        EXPECT_EQ(e.read(0, 0, buf.data()), 0);
        // A whole read across pages.
        EXPECT_EQ(e.read(PG - 7, 2 * PG, buf.data()), 2 * PG);
        // The range takes 7 bytes of page 0, all of page 1 and PAGE_SIZE - 7 bytes of page 2, so
        // both page crossings are compared.
        EXPECT_TRUE(file_env::matches(buf.data(), PG - 7, 2 * PG));
        // No page at or past the end was read.
        for (pgoff_t p : e.cached_pages())
            EXPECT_LE(p, 10u);
        // The log of filled pages also catches a page that was read and then dropped from the
        // cache, which cached_pages would miss.
        for (pgoff_t p : e.src.read_pages)
            EXPECT_LE(p, 10u);
    });
}

TEST(buffered_read, an_empty_read_leaves_the_access_time_and_a_read_touches_it)
{
    with_file(4 * PG, [](file_env &e) {
        // An access time older than the modification time: the next access updates it.
        e.ino->i_atime_sec = 1;
        e.ino->i_atime_nsec = 0;
        e.ino->i_mtime_sec = 1000;
        // Compares with the planted time of 1 s, so any update by the read shows, whatever the
        // clock says.
        auto unchanged = [&] { return e.ino->i_atime_sec == 1 && e.ino->i_atime_nsec == 0; };
        auto buf = buffer(16);
        EXPECT_EQ(e.read(0, 0, buf.data()), 0);
        EXPECT_TRUE(unchanged());
        // The empty read must return before it looks at the cache: neither operation of the source
        // has run.
        EXPECT_EQ(e.src.read_folio_calls + e.src.readahead_calls, 0);
        EXPECT_EQ(e.read(0, 16, buf.data()), 16);
        EXPECT_FALSE(unchanged());
    });
}

TEST(buffered_read, a_failing_read_gives_eio_and_quarters_the_window_limit)
{
    with_file(8 * PG, [](file_env &e) {
        // With fail set, fill still copies the bytes but ends each read without marking the folio
        // up to date.
        e.src.fail = true;
        auto buf = buffer(PG);
        EXPECT_EQ(e.read(0, 100, buf.data()), -EIO);
        // with_file starts the limit at 32 pages. One failed read must quarter it once, to 8,
        // however many folios failed in it; the read_cache_folio below brings it from 8 to 2.
        EXPECT_EQ(e.f->f_ra.ra_pages, 8u);
        EXPECT_GE(e.src.read_folio_calls, 1);
        // read_cache_folio reports it as an error pointer.
        folio *f = read_cache_folio(e.mapping, 5, nullptr, e.f);
        // The result is an encoded error and not a folio, so there is no reference to drop.
        EXPECT_EQ(PTR_ERR(f), -EIO);
        EXPECT_EQ(e.f->f_ra.ra_pages, 2u);
    });
}

TEST(buffered_read, re_reading_inside_one_folio_marks_it_accessed_once)
{
    with_file(8 * PG, [](file_env &e) {
        auto buf = buffer(PG);
        // The three reads start at bytes 0, 100 and 200, all in page 0. They continue one another
        // inside the folio and count as a single access: referenced, but not active.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(e.read(i * 100, 100, buf.data()), 100);
        // LRU changes can wait in per-CPU batches; draining them first makes the flags tested
        // below current.
        lru_add_drain();
        // cached takes no reference. The pointer stays good because the cache keeps the folio for
        // the rest of the body.
        folio *f0 = e.cached(0);
        ASSERT_NE(f0, nullptr);
        EXPECT_TRUE(folio_test_referenced(f0));
        EXPECT_FALSE(folio_test_active(f0));
        // Another folio in between: coming back is a new access, the second one activates.
        EXPECT_EQ(e.read(PG, 10, buf.data()), 10);
        EXPECT_EQ(e.read(0, 10, buf.data()), 10);
        lru_add_drain();
        EXPECT_TRUE(folio_test_active(f0));
    });
}

namespace {
// The hook lambda captures nothing, so its counter and the mapping it watches live at namespace
// scope.
int truncations;
address_space *truncate_mapping;
} // namespace

TEST(buffered_read, a_truncation_between_lookup_and_lock_is_retried_unseen)
{
    with_file(4 * PG, [](file_env &e) {
        // A folio that is not up to date: the read must lock it to bring it up to date.
        pc_test::cache_folio(e.mapping, 0);
        // Both variables are set before the hook is installed, since the hook reads them as soon
        // as a read reaches it.
        truncations = 0;
        truncate_mapping = e.mapping;
        // The hook acts on the first locked folio of this mapping and then stands aside. Without
        // the truncations check each retry would lose its folio again and the read could not
        // finish.
        hosted_filemap_hook = [](const char *step, folio *f, u32) {
            if (std::string(step) != "read_locked" || truncations || f->p.mapping != truncate_mapping)
                return;
            truncations++;
            filemap_remove_folio(f); // the folio is locked by the reader
        };
        auto buf = buffer(PG);
        EXPECT_EQ(e.read(0, PG, buf.data()), PG);
        // Cleared before the first ASSERT below, which could otherwise leave the hook installed
        // for later tests.
        hosted_filemap_hook = nullptr;
        // Shows that the removal really happened; without it the data checks would pass on an
        // undisturbed read as well.
        EXPECT_EQ(truncations, 1);
        EXPECT_TRUE(file_env::matches(buf.data(), 0, PG));
        ASSERT_NE(e.cached(0), nullptr);
        EXPECT_TRUE(folio_test_uptodate(e.cached(0)));
    });
}

// ---- Windows ---------------------------------------------------------------------------------

TEST(readahead_window, a_first_one_page_read_opens_four_pages_with_the_marker_on_page_one)
{
    with_file(256 * PG, [](file_env &e) {
        auto buf = buffer(PG);
        EXPECT_EQ(e.read(0, 100, buf.data()), 100);
        window w = ra_of(e);
        // The marker sits at start + size - async = 0 + 4 - 3, which is page 1. A later read that
        // reaches it starts the next window before the cached pages run out.
        EXPECT_EQ(w.start, 0u);
        EXPECT_EQ(w.size, 4u);
        EXPECT_EQ(w.async, 3u);
        EXPECT_EQ(e.cached_pages(), range(0, 4));
        for (pgoff_t p = 0; p < 4; p++)
            EXPECT_EQ(folio_test_readahead(e.cached(p)), p == 1) << p;
        // prev_pos holds the byte where the last read ended, 0 + 100, and not a page index.
        EXPECT_EQ(e.f->f_ra.prev_pos, 100);
    });
}

TEST(readahead_window, a_one_page_file_reads_one_page_and_places_no_marker)
{
    with_file(PG, [](file_env &e) {
        auto buf = buffer(PG);
        EXPECT_EQ(e.read(0, 100, buf.data()), 100);
        EXPECT_EQ(e.cached_pages(), range(0, 1));
        // The marker of a four-page first window would go on page 1, which this file does not
        // have.
        EXPECT_FALSE(folio_test_readahead(e.cached(0)));
        ASSERT_EQ(e.src.batches.size(), 1u);
        EXPECT_EQ(e.src.batches[0].nr, 1u);
    });
}

TEST(readahead_window, a_first_read_of_eight_pages_opens_sixteen_with_eight_lookahead)
{
    with_file(256 * PG, [](file_env &e) {
        auto buf = buffer(8 * PG);
        EXPECT_EQ(e.read(0, 8 * PG, buf.data()), 8 * PG);
        ASSERT_FALSE(e.src.batches.empty());
        EXPECT_EQ(e.src.batches[0].index, 0u);
        EXPECT_EQ(e.src.batches[0].nr, 16u);
        EXPECT_EQ(e.src.batches[0].ra_size, 16u);
        // The lookahead is what the window holds beyond the request, 16 - 8 = 8 pages. The marker
        // then falls on page 8, the first page this read does not touch.
        EXPECT_EQ(e.src.batches[0].ra_async, 8u);
        EXPECT_TRUE(folio_test_readahead(e.cached(8)));
    });
}

TEST(readahead_window, marker_hits_grow_the_window_to_the_limit_each_starting_where_the_last_ended)
{
    with_file(256 * PG, [](file_env &e) {
        auto buf = buffer(PG);
        // Page by page up to the page before the sixth window's marker.
        for (loff_t p = 0; p < 92; p++)
            ASSERT_EQ(e.read(p * PG, PG, buf.data()), PG) << p;
        // Each index is the previous index plus its size: 0 + 4 = 4, 4 + 8 = 12, 12 + 16 = 28.
        // From the second window on async equals the size, so the marker is the window's first
        // page, and reading page 4 submits the batch at 12. Page 92 carries the last marker and
        // the loop stops at 91, so no seventh batch follows.
        struct expect {
            pgoff_t index;
            unsigned nr, async;
        } want[] = {{0, 4, 3}, {4, 8, 8}, {12, 16, 16}, {28, 32, 32}, {60, 32, 32}, {92, 32, 32}};
        ASSERT_EQ(e.src.batches.size(), std::size(want));
        for (size_t i = 0; i < std::size(want); i++) {
            EXPECT_EQ(e.src.batches[i].index, want[i].index) << i;
            EXPECT_EQ(e.src.batches[i].nr, want[i].nr) << i;
            EXPECT_EQ(e.src.batches[i].ra_start, want[i].index) << i;
            EXPECT_EQ(e.src.batches[i].ra_size, want[i].nr) << i;
            EXPECT_EQ(e.src.batches[i].ra_async, want[i].async) << i;
        }
        // Readahead brought in each page before the reader needed it, so no page fell back to a
        // single-folio read.
        EXPECT_EQ(e.src.read_folio_calls, 0);
        // Every page was read exactly once.
        EXPECT_EQ(e.src.read_pages, range(0, 124));
    });
}

TEST(readahead_window, a_random_read_among_uncached_pages_reads_the_request_and_keeps_the_window)
{
    with_file(256 * PG, [](file_env &e) {
        auto buf = buffer(2 * PG);
        EXPECT_EQ(e.read(0, 10, buf.data()), 10);
        // The first read leaves the window 0/4/3 and pages 0 to 3 cached. Page 100 does not
        // continue that stream, and nothing cached lies just before it to suggest another one.
        window before = ra_of(e);
        EXPECT_EQ(e.read(100 * PG, 2 * PG, buf.data()), 2 * PG);
        EXPECT_TRUE(file_env::matches(buf.data(), 100 * PG, 2 * PG));
        window after = ra_of(e);
        EXPECT_EQ(after.start, before.start);
        EXPECT_EQ(after.size, before.size);
        EXPECT_EQ(after.async, before.async);
        std::vector<pgoff_t> want = range(0, 4);
        want.push_back(100);
        want.push_back(101);
        EXPECT_EQ(e.cached_pages(), want);
    });
}

TEST(readahead_window, disabled_readahead_and_random_access_read_only_what_is_asked)
{
    with_file(256 * PG, [](file_env &e) {
        auto buf = buffer(3 * PG);
        // A limit of 0 turns readahead off for this open file, so the 10-byte read brings in page
        // 5 alone.
        e.f->f_ra.ra_pages = 0;
        EXPECT_EQ(e.read(5 * PG, 10, buf.data()), 10);
        EXPECT_EQ(e.cached_pages(), range(5, 1));
        // The limit is restored first, so that in the second half FMODE_RANDOM alone keeps the
        // read to its three pages.
        e.f->f_ra.ra_pages = 32;
        e.f->f_mode |= FMODE_RANDOM;
        window before = ra_of(e);
        EXPECT_EQ(e.read(40 * PG, 3 * PG, buf.data()), 3 * PG);
        std::vector<pgoff_t> want = {5, 40, 41, 42};
        EXPECT_EQ(e.cached_pages(), want);
        EXPECT_EQ(ra_of(e).size, before.size);
        e.f->f_mode &= ~FMODE_RANDOM;
    });
}

TEST(readahead_window, a_large_first_read_uses_the_device_io_size)
{
    with_file(256 * PG, [](file_env &e) {
        backing_dev_info *bdi = inode_to_bdi(e.ino);
        unsigned long saved = bdi->io_pages;
        // 64 is above the file's limit of 32 and below the 100 pages requested, so the first batch
        // shows which of the three numbers was used.
        bdi->io_pages = 64;
        auto buf = buffer(100 * PG);
        EXPECT_EQ(e.read(0, 100 * PG, buf.data()), 100 * PG);
        // The device's value is put back right after the read, ahead of the ASSERT that could
        // leave the body early.
        bdi->io_pages = saved;
        EXPECT_TRUE(file_env::matches(buf.data(), 0, 100 * PG));
        ASSERT_FALSE(e.src.batches.empty());
        EXPECT_EQ(e.src.batches[0].index, 0u);
        EXPECT_EQ(e.src.batches[0].nr, 64u);
        EXPECT_EQ(e.src.batches[0].ra_size, 64u);
        // The window of 64 is smaller than the request of 100, so there are no pages beyond the
        // request to count; the lookahead is half the window.
        EXPECT_EQ(e.src.batches[0].ra_async, 32u);
    });
}

TEST(readahead_window, a_marker_of_another_stream_takes_the_window_after_the_cached_run)
{
    with_file(256 * PG, [](file_env &e) {
        auto buf = buffer(PG);
        EXPECT_EQ(e.read(0, 10, buf.data()), 10); // pages 0-3, marker on page 1
        // Another stream of the same open file left its own window.
        e.f->f_ra.start = 50;
        // The planted window covers pages 50 to 57, and prev_pos lies in the same area. The marker
        // on page 1 therefore fits neither the window nor a sequential read.
        e.f->f_ra.size = 8;
        e.f->f_ra.async_size = 8;
        e.f->f_ra.prev_pos = 51 * PG;
        EXPECT_EQ(e.read(PG, 10, buf.data()), 10);
        ASSERT_EQ(e.src.batches.size(), 2u);
        // Pages 2 and 3 are already cached, so the new window starts at the first gap, page 4, and
        // not at 58, where the planted window ends.
        EXPECT_EQ(e.src.batches[1].index, 4u);
        EXPECT_EQ(e.src.batches[1].nr, 8u);
        EXPECT_EQ(ra_of(e).start, 4u);
        EXPECT_EQ(ra_of(e).async, 8u);
    });
}

TEST(readahead_window, forced_readahead_is_cut_to_the_limit_and_submitted_in_2_mib_pieces)
{
    with_file(2000 * PG, [](file_env &e) {
        readahead_control rac{e.f, e.mapping, &e.f->f_ra, 0, 0, 0, false, false};
        // 1500 pages are asked for, but the file's limit of 32 cuts the request to one batch.
        force_page_cache_ra(&rac, 1500);
        ASSERT_EQ(e.src.batches.size(), 1u);
        EXPECT_EQ(e.src.batches[0].nr, 32u);
        // Pages 0 to 31 would otherwise still be cached and shift the batches of the next call.
        pc_test::empty_mapping(e.mapping);
        e.src.batches.clear();
        // A limit above 1500 no longer cuts the request, which leaves the splitting visible: 2 MiB
        // are 512 pages, and 1500 = 512 + 512 + 476.
        e.f->f_ra.ra_pages = 2048;
        readahead_control big{e.f, e.mapping, &e.f->f_ra, 0, 0, 0, false, false};
        force_page_cache_ra(&big, 1500);
        ASSERT_EQ(e.src.batches.size(), 3u);
        pgoff_t want_index[] = {0, 512, 1024};
        unsigned want_nr[] = {512, 512, 476};
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(e.src.batches[i].index, want_index[i]);
            EXPECT_EQ(e.src.batches[i].nr, want_nr[i]);
        }
        // Nothing past the end of the file, whatever was asked.
        pc_test::empty_mapping(e.mapping);
        e.src.batches.clear();
        // Starts at page 1990 of 2000, so 10 of the 100 requested pages exist.
        readahead_control tail{e.f, e.mapping, &e.f->f_ra, 1990, 0, 0, false, false};
        force_page_cache_ra(&tail, 100);
        ASSERT_EQ(e.src.batches.size(), 1u);
        EXPECT_EQ(e.src.batches[0].nr, 10u);
    });
}

TEST(readahead_window, readahead_expand_grows_the_batch_both_ways)
{
    with_file(64 * PG, [](file_env &e) {
        // The batch starts as pages 10 and 11, and the source asks for pages 8 to 15: two more in
        // front and four behind.
        e.src.expand_start = 8 * PG;
        e.src.expand_len = 8 * PG;
        e.f->f_ra.size = 2;
        e.f->f_ra.async_size = 0;
        readahead_control rac{e.f, e.mapping, &e.f->f_ra, 10, 0, 0, false, false};
        // page_cache_ra_unbounded is called with the mapping's invalidate_lock held shared, unlike
        // force_page_cache_ra in the test above.
        down_read(&e.mapping->invalidate_lock);
        page_cache_ra_unbounded(&rac, 2, 0);
        up_read(&e.mapping->invalidate_lock);
        ASSERT_EQ(e.src.batches.size(), 1u);
        // src_readahead logs the batch after expanding it, so these are the grown values: 2 + 2 +
        // 4 = 8 pages from page 8.
        EXPECT_EQ(e.src.batches[0].index, 8u);
        EXPECT_EQ(e.src.batches[0].nr, 8u);
        // Only the pages added after the batch count for the window.
        EXPECT_EQ(e.f->f_ra.size, 6u);
        EXPECT_EQ(e.f->f_ra.async_size, 4u);
        EXPECT_EQ(e.cached_pages(), range(8, 8));
        for (pgoff_t p = 8; p < 16; p++)
            EXPECT_TRUE(folio_test_uptodate(e.cached(p))) << p;
    });
}

TEST(readahead_window, a_batch_the_file_system_does_not_read_leaves_the_cache)
{
    with_file(64 * PG, [](file_env &e) {
        // A readahead that reads nothing: the folios go again, and the read reads its page itself.
        static constexpr address_space_ops lazy = [] {
            // The table is static, so it stays valid while the mapping points to it, and its
            // readahead finds the counters through source::cur.
            address_space_ops a{};
            a.read_folio = src_read_folio;
            a.readahead = [](readahead_control *) { source::cur->readahead_calls++; };
            return a;
        }();
        e.mapping->aops = &lazy;
        auto buf = buffer(PG);
        EXPECT_EQ(e.read(3 * PG, 100, buf.data()), 100);
        EXPECT_TRUE(file_env::matches(buf.data(), 3 * PG, 100));
        EXPECT_EQ(e.src.readahead_calls, 1);
        EXPECT_EQ(e.src.read_folio_calls, 1);
        // The rest of the unread batch is gone; page 3 is there because read_folio filled it.
        EXPECT_EQ(e.cached_pages(), range(3, 1));
        e.mapping->aops = &src_aops;
    });
}

// ---- Non-blocking reads -----------------------------------------------------------------------

TEST(nonblocking_read, a_no_io_miss_fails_without_reading)
{
    with_file(16 * PG, [](file_env &e) {
        auto buf = buffer(2 * PG);
        EXPECT_EQ(e.read(0, PG, buf.data(), IOCB_NOIO), -EAGAIN);
        // The miss must start neither readahead nor a single-folio read, and the empty cache below
        // shows that no folio was added either.
        EXPECT_EQ(e.src.read_folio_calls + e.src.readahead_calls, 0);
        EXPECT_TRUE(e.cached_pages().empty());
        // What is cached is returned, up to the first miss.
        EXPECT_EQ(e.read(0, PG, buf.data()), PG); // pages 0-3 now
        // Page 3 is cached and page 4 is not. A read that has already copied something returns
        // that count, and -EAGAIN is left for a read that got nothing.
        EXPECT_EQ(e.read(3 * PG, 2 * PG, buf.data(), IOCB_NOIO), PG);
        EXPECT_TRUE(file_env::matches(buf.data(), 3 * PG, PG));
    });
}

TEST(nonblocking_read, a_no_wait_miss_starts_readahead_without_io_in_reclaim_and_fails)
{
    with_file(16 * PG, [](file_env &e) {
        e.src.hold = true; // the reads stay in flight
        auto buf = buffer(PG);
        EXPECT_EQ(e.read(0, 100, buf.data(), IOCB_NOWAIT), -EAGAIN);
        EXPECT_EQ(e.src.readahead_calls, 1);
        // Both source operations log the task flags, so a single entry also shows that read_folio
        // was not called.
        ASSERT_EQ(e.src.task_flags.size(), 1u);
        EXPECT_TRUE(e.src.task_flags[0] & 0x80000u); // I/O forbidden in reclaim
        EXPECT_FALSE(current->flags & 0x80000u);     // and allowed again afterwards
        e.src.hold = false;
        // Ends the held reads, which marks the folios up to date and unlocks them. The second
        // no-wait read then finds page 0 ready.
        e.src.complete_held();
        EXPECT_EQ(e.read(0, 100, buf.data(), IOCB_NOWAIT), 100);
        EXPECT_TRUE(file_env::matches(buf.data(), 0, 100));
    });
}

namespace {
int waitq_calls;
// Wake function for a queued read. It returns 0 to leave the entry queued when the wake-up is for
// another folio or another bit, and 1 once it has counted the call and unlinked the entry.
int waitq_wake(wait_queue_entry *wait, unsigned, int, void *arg)
{
    auto *key = static_cast<folio_wait_key *>(arg);
    folio_waiter *w = container_of(wait, folio_waiter, wait);
    if (w->f != key->f)
        return 0;
    // Set before the bit is compared, so the waker learns of a waiter on this folio even if that
    // waiter wants a different bit.
    key->page_match = 1;
    if (w->bit_nr != key->bit_nr)
        return 0;
    waitq_calls++;
    // Unlinks and reinitialises the entry, so the test can pass the same waiter to a second read.
    list_del_init(&wait->entry);
    return 1;
}
} // namespace

TEST(nonblocking_read, a_wait_queue_read_of_a_locked_folio_is_queued_and_called_back_at_unlock)
{
    with_file(16 * PG, [](file_env &e) {
        // Page 0 is being read by someone else.
        folio *f = pc_test::alloc_folio();
        // filemap_add_folio leaves the folio locked and not yet up to date, just like one whose
        // read is in flight. The test keeps its own reference until the folio_put below.
        ASSERT_EQ(filemap_add_folio(e.mapping, f, 0, GFP_KERNEL), 0);
        folio_waiter w{};
        init_waitqueue_func_entry(&w.wait, waitq_wake);
        waitq_calls = 0;
        auto buf = buffer(PG);
        // The read returns at once with the waiter queued; the folio's holder does the reading, so
        // the source sees no call.
        EXPECT_EQ(e.read(0, 100, buf.data(), IOCB_WAITQ, &w), -EIOCBQUEUED);
        EXPECT_EQ(waitq_calls, 0);
        EXPECT_EQ(e.src.read_folio_calls + e.src.readahead_calls, 0);
        // With hold set, fill writes the bytes but leaves the folio locked, so the end of the read
        // can be triggered separately.
        e.src.hold = true;
        e.src.fill(f);
        e.src.hold = false;
        // The test ends this read itself; an entry left in held would make with_file's
        // complete_held end it a second time.
        e.src.held.clear();
        folio_end_read(f, true);
        EXPECT_EQ(waitq_calls, 1);
        folio_put(f);
        EXPECT_EQ(e.read(0, 100, buf.data(), IOCB_WAITQ, &w), 100);
        EXPECT_TRUE(file_env::matches(buf.data(), 0, 100));
        // The folio is now up to date, so the second read returns its bytes directly and queues
        // nothing.
        EXPECT_EQ(waitq_calls, 1);
    });
}

// ---- Reading one folio -------------------------------------------------------------------------

TEST(read_cache_folio, reads_once_and_returns_the_cached_folio_after)
{
    with_file(16 * PG, [](file_env &e) {
        folio *f = read_cache_folio(e.mapping, 7, nullptr, e.f);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(folio_test_uptodate(f));
        EXPECT_FALSE(folio_test_locked(f));
        EXPECT_TRUE(file_env::matches(page_address(&f->p), 7 * PG, PG));
        page *pg = read_cache_page_gfp(e.mapping, 7, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(pg));
        EXPECT_EQ(page_folio(pg), f);
        // Both lookups returned the same folio for one read operation. Each also took a reference
        // of its own, hence the two puts.
        EXPECT_EQ(e.src.read_folio_calls, 1);
        folio_put(f);
        put_page(pg);
        // Without a read operation: -EIO, nothing left locked.
        e.mapping->aops = &src_aops_none;
        folio *g = mapping_read_folio_gfp(e.mapping, 8, GFP_KERNEL);
        // Page 8 is not cached, so a read operation would be needed. A folio left locked here
        // would block with_file's cleanup, because empty_mapping locks each folio it removes.
        EXPECT_EQ(PTR_ERR(g), -EIO);
        e.mapping->aops = &src_aops;
    });
}
