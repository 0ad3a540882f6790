// Dirty and writeback state of page-cache folios on a testfs inode whose super block is backed
// by a registered writeback-capable device: the counters each transition moves (the rows of the
// transition table), the writeback loop's budget, cursor, errors and skips, do_writepages, the
// write-back error bits and sequences seen by open files, the range write and wait forms, and
// the pairwise invalidate lock.  Migration of a cached folio keeps its place in the cache.
#include <cstring>

#include <vorel/backing-dev.h>
#include <vorel/err.h>
#include <vorel/errseq.h>
#include <vorel/migrate.h>
#include <vorel/sched.h>
#include <vorel/writeback.h>

#include "pagecache_env.h"
#include "tests/shared/file_pages.h"
#include "tests/shared/bdi_env.h"

using namespace pc_test;

namespace {

// What the test's writepages operation does with each folio the loop gives it.
struct wb_script {
    std::vector<pgoff_t> written;       // indices handed out, in order
    std::vector<int> errors;            // per call of the write, consumed in order (0 after)
    int calls = 0;                      // writepages calls
    int nomem_left = 0;                 // -ENOMEM results before a real pass
    bool end_now = true;                // end writeback inside writepages
    bool use_loop = true;
};
wb_script *script;

int test_writepages(address_space *mapping, writeback_control *wbc)
{
    script->calls++;
    if (script->nomem_left > 0) {
        script->nomem_left--;
        return -ENOMEM;
    }
    if (!script->use_loop)
        return 0;
    folio *f = nullptr;
    int error = 0;
    while ((f = writeback_iter(mapping, wbc, f, &error))) {
        script->written.push_back(folio_index(f));
        size_t n = script->written.size() - 1;
        error = n < script->errors.size() ? script->errors[n] : 0;
        folio_start_writeback(f);
        folio_unlock(f);
        if (script->end_now)
            folio_end_writeback(f);
    }
    return error;
}

constexpr address_space_ops wb_aops = {.read_folio = nullptr, .writepages = test_writepages,
                                       .dirty_folio = filemap_dirty_folio};

// The counters of the transition table.
struct wb_counters {
    long nr_dirty, write_pending, dirtied, nr_writeback, written;
    u64 reclaimable, wb_dirtied, wb_writeback, wb_written, write_bytes, cancelled;
    int task_dirtied;
    static wb_counters now(bdi_writeback *wb)
    {
        wb_counters c;
        c.nr_dirty = node_count(NR_FILE_DIRTY);
        c.write_pending = long(zone_page_state(&NODE_DATA(0)->node_zones[0], NR_ZONE_WRITE_PENDING)) +
                          long(zone_page_state(&NODE_DATA(0)->node_zones[1], NR_ZONE_WRITE_PENDING));
        c.dirtied = node_count(NR_DIRTIED);
        c.nr_writeback = node_count(NR_WRITEBACK);
        c.written = node_count(NR_WRITTEN);
        c.reclaimable = wb->stat[WB_RECLAIMABLE];
        c.wb_dirtied = wb->stat[WB_DIRTIED];
        c.wb_writeback = wb->stat[WB_WRITEBACK];
        c.wb_written = wb->stat[WB_WRITTEN];
        c.write_bytes = current->ioac.write_bytes;
        c.cancelled = current->ioac.cancelled_write_bytes;
        c.task_dirtied = current->nr_dirtied;
        return c;
    }
};

// The mapping of a testfs inode on a registered writeback device (or without one), with the
// test's operations; the script is reset per body.
struct wb_env {
    inode_env *e;
    backing_dev_info *bdi;
    address_space *mapping() { return e->mapping; }
    bdi_writeback *wb() { return &bdi->wb; }
};

void with_wb_mapping(bool writeback_device, const std::function<void(wb_env &)> &body)
{
    with_inode([&](inode_env &e) {
        bdi_test::online();
        backing_dev_info *bdi = bdi_alloc(-1);
        ASSERT_NE(bdi, nullptr);
        if (!writeback_device)
            bdi->capabilities &= ~BDI_CAP_WRITEBACK;
        ASSERT_EQ(bdi_register(bdi, "wbtest"), 0);
        backing_dev_info *saved_bdi = e.m.sb->s_bdi;
        const address_space_ops *saved_aops = e.mapping->aops;
        e.m.sb->s_bdi = bdi;
        e.mapping->aops = &wb_aops;
        wb_script s;
        script = &s;
        wb_env env{&e, bdi};
        body(env);
        // Whatever is still dirty is cancelled before the mapping is emptied.
        pgoff_t index = 0;
        folio_batch fb;
        folio_batch_init(&fb);
        while (filemap_get_folios(e.mapping, &index, ~0u, &fb)) {
            for (unsigned i = 0; i < folio_batch_count(&fb); i++) {
                folio *f = fb.folios[i];
                folio_wait_writeback(f);
                __folio_cancel_dirty(f);
            }
            folio_batch_release(&fb);
            if (!index)
                break;
        }
        empty_mapping(e.mapping);
        e.mapping->aops = saved_aops;
        e.m.sb->s_bdi = saved_bdi;
        cancel_delayed_work_sync(&bdi->wb.bw_dwork);
        bdi_unregister(bdi);
        bdi_put(bdi);
        script = nullptr;
    });
}

void *folio_mem(folio *f) { return __va(phys_addr_t(page_to_pfn(&f->p)) << PAGE_SHIFT); }

folio *dirty_folio_at(address_space *mapping, pgoff_t index)
{
    folio *f = cache_folio(mapping, index);
    folio_set_uptodate(f);
    EXPECT_TRUE(folio_mark_dirty(f));
    return f;
}

} // namespace

// The clean-to-dirty row on a writeback device; a second mark moves nothing; the clear for I/O
// and the cancel rows; redirtying undoes the double count.
TEST(writeback, dirty_transitions_move_the_rows_of_the_table)
{
    with_wb_mapping(true, [](wb_env &env) {
        address_space *mapping = env.mapping();
        folio *f = cache_folio(mapping, 3);
        folio_set_uptodate(f);
        wb_counters a = wb_counters::now(env.wb());
        EXPECT_TRUE(folio_mark_dirty(f));
        wb_counters b = wb_counters::now(env.wb());
        EXPECT_TRUE(folio_test_dirty(f));
        EXPECT_TRUE(xa_get_mark(&mapping->page_array, 3, PAGECACHE_TAG_DIRTY));
        EXPECT_EQ(b.nr_dirty - a.nr_dirty, 1);
        EXPECT_EQ(b.write_pending - a.write_pending, 1);
        EXPECT_EQ(b.dirtied - a.dirtied, 1);
        EXPECT_EQ(b.reclaimable - a.reclaimable, 1u);
        EXPECT_EQ(b.wb_dirtied - a.wb_dirtied, 1u);
        EXPECT_EQ(b.write_bytes - a.write_bytes, 4096u);
        EXPECT_EQ(b.task_dirtied - a.task_dirtied, 1);
        EXPECT_TRUE(env.e->ino->i_state & IST_DIRTY_PAGES);

        // Already dirty: false, nothing moves.
        EXPECT_FALSE(folio_mark_dirty(f));
        wb_counters c = wb_counters::now(env.wb());
        EXPECT_EQ(c.nr_dirty, b.nr_dirty);
        EXPECT_EQ(c.dirtied, b.dirtied);
        EXPECT_EQ(c.wb_dirtied, b.wb_dirtied);

        // Dirty to clean for I/O: the dirty pages and the reclaimable count fall.
        folio_lock(f);
        EXPECT_TRUE(folio_clear_dirty_for_io(f));
        EXPECT_FALSE(folio_clear_dirty_for_io(f));
        wb_counters d = wb_counters::now(env.wb());
        EXPECT_EQ(d.nr_dirty - c.nr_dirty, -1);
        EXPECT_EQ(d.write_pending - c.write_pending, -1);
        EXPECT_EQ(d.reclaimable - c.reclaimable, u64(-1));
        EXPECT_EQ(d.dirtied, c.dirtied);

        // Redirtied by a declining file system: dirty again, but not counted dirtied twice.
        writeback_control wbc = {};
        EXPECT_TRUE(folio_redirty_for_writepage(&wbc, f));
        EXPECT_EQ(wbc.skipped_pages, 1);
        wb_counters r = wb_counters::now(env.wb());
        EXPECT_EQ(r.nr_dirty - d.nr_dirty, 1);
        EXPECT_EQ(r.dirtied, d.dirtied);
        EXPECT_EQ(r.wb_dirtied, d.wb_dirtied);
        EXPECT_EQ(r.task_dirtied, d.task_dirtied);
        EXPECT_EQ(r.reclaimable - d.reclaimable, 1u);

        // Cancelled by truncation.
        __folio_cancel_dirty(f);
        folio_unlock(f);
        wb_counters x = wb_counters::now(env.wb());
        EXPECT_FALSE(folio_test_dirty(f));
        EXPECT_EQ(x.nr_dirty - r.nr_dirty, -1);
        EXPECT_EQ(x.write_pending - r.write_pending, -1);
        EXPECT_EQ(x.reclaimable - r.reclaimable, u64(-1));
        EXPECT_EQ(x.cancelled - r.cancelled, 4096u);
    });
}

// A device without writeback: the flag and the dirty mark, no counter.
TEST(writeback, a_device_without_writeback_sets_the_flag_and_mark_only)
{
    with_wb_mapping(false, [](wb_env &env) {
        folio *f = cache_folio(env.mapping(), 0);
        folio_set_uptodate(f);
        wb_counters a = wb_counters::now(env.wb());
        EXPECT_TRUE(folio_mark_dirty(f));
        wb_counters b = wb_counters::now(env.wb());
        EXPECT_TRUE(folio_test_dirty(f));
        EXPECT_TRUE(xa_get_mark(&env.mapping()->page_array, 0, PAGECACHE_TAG_DIRTY));
        EXPECT_EQ(b.nr_dirty, a.nr_dirty);
        EXPECT_EQ(b.dirtied, a.dirtied);
        EXPECT_EQ(b.wb_dirtied, a.wb_dirtied);
        EXPECT_EQ(b.write_bytes, a.write_bytes);
        // Nothing to write back through such a device.
        EXPECT_EQ(filemap_fdatawrite(env.mapping()), 0);
        EXPECT_EQ(script->calls, 0);
    });
}

// Start and end of writeback: the marks, the counters, inodes_under_writeback and the
// bandwidth work, which only the last folio of the mapping to end queues, 200 jiffies on.
TEST(writeback, the_last_folio_ending_writeback_lowers_the_count_and_queues_the_bandwidth_work)
{
    with_wb_mapping(true, [](wb_env &env) {
        address_space *mapping = env.mapping();
        folio *f1 = dirty_folio_at(mapping, 1), *f2 = dirty_folio_at(mapping, 2);
        long under0 = atomic_long_read(&env.wb()->inodes_under_writeback);
        wb_counters a = wb_counters::now(env.wb());
        for (folio *f : {f1, f2}) {
            folio_lock(f);
            ASSERT_TRUE(folio_clear_dirty_for_io(f));
            folio_start_writeback(f);
            folio_unlock(f);
        }
        EXPECT_EQ(atomic_long_read(&env.wb()->inodes_under_writeback), under0 + 1);
        EXPECT_FALSE(list_empty(&env.e->ino->i_wb_list));
        EXPECT_TRUE(xa_get_mark(&mapping->page_array, 1, PAGECACHE_TAG_WRITEBACK));
        EXPECT_FALSE(xa_get_mark(&mapping->page_array, 1, PAGECACHE_TAG_DIRTY));
        wb_counters b = wb_counters::now(env.wb());
        EXPECT_EQ(b.nr_writeback - a.nr_writeback, 2);
        EXPECT_EQ(b.wb_writeback - a.wb_writeback, 2u);
        // Dirty -2 (cleared for I/O), writeback +2.
        EXPECT_EQ(b.write_pending, a.write_pending);

        cancel_delayed_work_sync(&env.wb()->bw_dwork);
        folio_end_writeback(f1);
        EXPECT_EQ(atomic_long_read(&env.wb()->inodes_under_writeback), under0 + 1);
        EXPECT_FALSE(delayed_work_pending(&env.wb()->bw_dwork));
        EXPECT_FALSE(list_empty(&env.e->ino->i_wb_list));

        unsigned long before = jiffies;
        folio_end_writeback(f2);
        EXPECT_EQ(atomic_long_read(&env.wb()->inodes_under_writeback), under0);
        EXPECT_TRUE(delayed_work_pending(&env.wb()->bw_dwork));
        EXPECT_EQ(env.wb()->bw_dwork.timer.expires, before + 200);
        EXPECT_TRUE(list_empty(&env.e->ino->i_wb_list));
        EXPECT_FALSE(xa_marked(&mapping->page_array, PAGECACHE_TAG_WRITEBACK));
        wb_counters c = wb_counters::now(env.wb());
        EXPECT_EQ(c.nr_writeback, a.nr_writeback);
        EXPECT_EQ(c.written - a.written, 2);
        EXPECT_EQ(c.wb_written - a.wb_written, 2u);
        EXPECT_EQ(c.wb_writeback, a.wb_writeback);
        EXPECT_EQ(c.write_pending - a.write_pending, -2);
    });
}

// Best effort with a budget of one and the cyclic cursor; the next pass starts after it and
// wraps the cursor to 0 at the end.
TEST(writeback, a_cyclic_pass_with_a_budget_of_one_leaves_the_cursor_after_its_folio)
{
    with_wb_mapping(true, [](wb_env &env) {
        address_space *mapping = env.mapping();
        for (pgoff_t i : {4u, 5u, 6u})
            dirty_folio_at(mapping, i);
        mapping->writeback_cursor = 0;
        writeback_control wbc = {};
        wbc.pages_to_write = 1;
        wbc.range_last = 0x7fffffffffffffffll;
        wbc.flags = WBC_CYCLIC;
        EXPECT_EQ(do_writepages(mapping, &wbc), 0);
        EXPECT_EQ(script->written, (std::vector<pgoff_t>{4}));
        EXPECT_EQ(mapping->writeback_cursor, 5u);
        EXPECT_EQ(wbc.pages_to_write, 0);

        writeback_control next = {};
        next.pages_to_write = 10;
        next.range_last = 0x7fffffffffffffffll;
        next.flags = WBC_CYCLIC;
        EXPECT_EQ(do_writepages(mapping, &next), 0);
        EXPECT_EQ(script->written, (std::vector<pgoff_t>{4, 5, 6}));
        EXPECT_EQ(mapping->writeback_cursor, 0u);
        EXPECT_EQ(next.pages_to_write, 8);
    });
}

// Errors: an integrity pass writes everything and reports the first error, best effort stops
// at it.
TEST(writeback, integrity_continues_after_an_error_and_best_effort_stops)
{
    struct pass {
        u32 integrity;
        std::vector<pgoff_t> written;
        int result;
    } passes[] = {{1, {0, 1, 2}, -EIO}, {0, {0, 1}, -ENOSPC}};
    for (const pass &p : passes) {
        with_wb_mapping(true, [&](wb_env &env) {
            for (pgoff_t i = 0; i < 3; i++)
                dirty_folio_at(env.mapping(), i);
            script->errors = p.integrity ? std::vector<int>{0, -EIO, -ENOSPC} : std::vector<int>{0, -ENOSPC, 0};
            writeback_control wbc = {};
            wbc.pages_to_write = 100;
            wbc.range_last = 0x7fffffffffffffffll;
            wbc.integrity = p.integrity;
            EXPECT_EQ(do_writepages(env.mapping(), &wbc), p.result) << p.integrity;
            EXPECT_EQ(script->written, p.written) << p.integrity;
        });
    }
}

// A dirty folio under writeback: best effort passes it over; integrity waits for its writeback
// (ended here by a worker) and then writes it.  A truncated folio is skipped by both.
TEST(writeback, writeback_in_progress_is_skipped_or_waited_for_and_truncated_folios_skipped)
{
    with_wb_mapping(true, [](wb_env &env) {
        address_space *mapping = env.mapping();
        folio *busy = dirty_folio_at(mapping, 0);
        dirty_folio_at(mapping, 1);
        folio_lock(busy);
        ASSERT_TRUE(folio_clear_dirty_for_io(busy));
        folio_start_writeback(busy);
        folio_unlock(busy);
        EXPECT_TRUE(folio_mark_dirty(busy)); // redirtied during its I/O

        writeback_control wbc = {};
        wbc.pages_to_write = 100;
        wbc.range_last = 0x7fffffffffffffffll;
        EXPECT_EQ(do_writepages(mapping, &wbc), 0);
        EXPECT_EQ(script->written, (std::vector<pgoff_t>{1}));

        // The integrity pass waits: a worker ends the writeback once the pass sleeps on it.
        fs_test::workers w;
        fs_test::worker &ender = w.spawn();
        fs_test::workers::start(ender, [busy] {
            while (!folio_test_waiters(busy))
                schedule_timeout_uninterruptible(1);
            folio_end_writeback(busy);
        });
        script->written.clear();
        writeback_control sync = {};
        sync.pages_to_write = 100;
        sync.range_last = 0x7fffffffffffffffll;
        sync.integrity = 1;
        EXPECT_EQ(do_writepages(mapping, &sync), 0);
        EXPECT_EQ(script->written, (std::vector<pgoff_t>{0}));
        fs_test::settle();

        // Truncated between lookup and lock: the folio left the mapping.
        folio *gone = dirty_folio_at(mapping, 7);
        folio_get(gone);
        folio_lock(gone);
        script->written.clear();
        fs_test::worker &truncater = w.spawn();
        bool ran = false;
        fs_test::workers::start(truncater, [&] {
            writeback_control t = {};
            t.pages_to_write = 100;
            t.range_first = 7 * PAGE_SIZE;
            t.range_last = 7 * PAGE_SIZE;
            t.integrity = 1;
            EXPECT_EQ(do_writepages(mapping, &t), 0);
            ran = true;
        });
        // The worker looks the folio up and sleeps on its lock; it is removed meanwhile.
        while (!folio_test_waiters(gone))
            schedule_timeout_uninterruptible(1);
        __folio_cancel_dirty(gone);
        filemap_remove_folio(gone);
        folio_set_dirty(gone); // still dirty, but no longer in the mapping
        folio_unlock(gone);
        fs_test::settle();
        EXPECT_TRUE(ran);
        EXPECT_TRUE(script->written.empty());
        folio_clear_dirty(gone);
        folio_put(gone);
    });
}

// do_writepages: no budget calls nothing; -ENOMEM is retried for integrity only.
TEST(writeback, do_writepages_budget_and_nomem_retry)
{
    with_wb_mapping(true, [](wb_env &env) {
        writeback_control none = {};
        EXPECT_EQ(do_writepages(env.mapping(), &none), 0);
        EXPECT_EQ(script->calls, 0);

        script->use_loop = false;
        script->nomem_left = 2;
        writeback_control sync = {};
        sync.pages_to_write = 10;
        sync.integrity = 1;
        EXPECT_EQ(do_writepages(env.mapping(), &sync), 0);
        EXPECT_EQ(script->calls, 3);

        script->calls = 0;
        script->nomem_left = 2;
        writeback_control best = {};
        best.pages_to_write = 10;
        EXPECT_EQ(do_writepages(env.mapping(), &best), -ENOMEM);
        EXPECT_EQ(script->calls, 1);
    });
}

// The towrite tags of an integrity pass cover exactly the dirty entries of the range.
TEST(writeback, tagging_marks_the_dirty_entries_of_the_range)
{
    with_wb_mapping(true, [](wb_env &env) {
        address_space *mapping = env.mapping();
        for (pgoff_t i : {2u, 3u, 9u})
            dirty_folio_at(mapping, i);
        cache_folio(mapping, 4); // clean
        tag_pages_for_writeback(mapping, 3, 20);
        for (pgoff_t i : {2u, 3u, 4u, 9u})
            EXPECT_EQ(xa_get_mark(&mapping->page_array, i, PAGECACHE_TAG_TOWRITE), i == 3 || i == 9) << i;
    });
}

// The legacy bits and the per-file error sequence.
TEST(writeback, error_bits_and_open_files_see_each_error_once)
{
    with_wb_mapping(true, [](wb_env &env) {
        address_space *mapping = env.mapping();
        set_bit(AS_EIO, &mapping->as_flags);
        set_bit(AS_ENOSPC, &mapping->as_flags);
        EXPECT_EQ(filemap_check_and_keep_errors(mapping), -EIO);
        EXPECT_EQ(filemap_check_errors(mapping), -EIO);
        EXPECT_EQ(mapping->as_flags & 3, 0u);
        EXPECT_EQ(filemap_check_errors(mapping), 0);
        set_bit(AS_ENOSPC, &mapping->as_flags);
        EXPECT_EQ(filemap_check_and_keep_errors(mapping), -ENOSPC);
        EXPECT_EQ(filemap_check_errors(mapping), -ENOSPC);

        struct file before{}, after{};
        before.f_mapping = mapping;
        after.f_mapping = mapping;
        before.f_wb_err = errseq_sample(&mapping->wb_error);
        mapping_set_error(mapping, -EIO);
        EXPECT_TRUE(test_bit(AS_EIO, &mapping->as_flags));
        EXPECT_EQ(file_check_and_advance_wb_err(&before), -EIO);
        EXPECT_FALSE(test_bit(AS_EIO, &mapping->as_flags));
        EXPECT_EQ(file_check_and_advance_wb_err(&before), 0);
        // Opened after the failure was reported: it never sees it.
        after.f_wb_err = errseq_sample(&mapping->wb_error);
        EXPECT_EQ(file_check_and_advance_wb_err(&after), 0);
        // A second failure reaches both once more.
        mapping_set_error(mapping, -ENOSPC);
        EXPECT_EQ(file_check_and_advance_wb_err(&after), -ENOSPC);
        EXPECT_EQ(file_check_and_advance_wb_err(&before), -ENOSPC);
        EXPECT_EQ(file_check_and_advance_wb_err(&before), 0);
    });
}

// Range write and wait: an empty range does nothing; -EIO is not waited for, -ENOSPC is; no
// dirty mark calls nothing.
TEST(writeback, write_and_wait_ranges)
{
    with_wb_mapping(true, [](wb_env &env) {
        address_space *mapping = env.mapping();
        EXPECT_EQ(filemap_write_and_wait_range(mapping, 10, 9), 0);
        dirty_folio_at(mapping, 0);
        EXPECT_EQ(filemap_fdatawrite(mapping), 0);
        EXPECT_EQ(script->calls, 1);
        EXPECT_EQ(filemap_fdatawrite(mapping), 0); // clean now: no call
        EXPECT_EQ(script->calls, 1);
        EXPECT_EQ(filemap_write_and_wait_range(mapping, 10, 9), 0);
        EXPECT_EQ(script->calls, 1);

        // -EIO: not waited for, the writeback still runs when the call returns.
        folio *f = dirty_folio_at(mapping, 3);
        script->errors = {-EIO};
        script->end_now = false;
        script->written.clear();
        EXPECT_EQ(filemap_write_and_wait_range(mapping, 0, 0x7fffffffffffffffll), -EIO);
        EXPECT_TRUE(folio_test_writeback(f));
        folio_end_writeback(f);
        EXPECT_EQ(filemap_check_errors(mapping), 0);

        // -ENOSPC: a partial write-back is waited for; a worker ends it once the call sleeps.
        f = dirty_folio_at(mapping, 5);
        script->written.clear();
        script->errors = {-ENOSPC};
        fs_test::workers w;
        fs_test::worker &ender = w.spawn();
        bool waited = false;
        fs_test::workers::start(ender, [&] {
            while (!folio_test_waiters(f))
                schedule_timeout_uninterruptible(1);
            waited = true;
            folio_end_writeback(f);
        });
        EXPECT_EQ(filemap_write_and_wait_range(mapping, 0, 0x7fffffffffffffffll), -ENOSPC);
        EXPECT_TRUE(waited);
        EXPECT_FALSE(folio_test_writeback(f));
        fs_test::settle();
        script->end_now = true;

        // A flush with a budget hands the rest back.
        for (pgoff_t i : {10u, 11u})
            dirty_folio_at(mapping, i);
        long budget = 5;
        EXPECT_EQ(filemap_flush_nr(mapping, &budget), 0);
        EXPECT_EQ(budget, 3);
    });
}

// The pair lock: the same mapping twice is locked once, null is allowed, lower address first.
TEST(writeback, invalidate_lock_two)
{
    with_inode([](inode_env &e) {
        address_space *m = e.mapping;
        filemap_invalidate_lock_two(m, m);
        EXPECT_TRUE(rwsem_is_locked(&m->invalidate_lock));
        filemap_invalidate_unlock_two(m, m);
        EXPECT_FALSE(rwsem_is_locked(&m->invalidate_lock));
        filemap_invalidate_lock_two(nullptr, m);
        EXPECT_TRUE(rwsem_is_locked(&m->invalidate_lock));
        filemap_invalidate_unlock_two(nullptr, m);
        EXPECT_FALSE(rwsem_is_locked(&m->invalidate_lock));
        // Invalidation of a cached range with the lock held throughout; the folios go.
        cache_folio(m, 0);
        cache_folio(m, 1);
        EXPECT_EQ(filemap_invalidate_inode(e.ino, false, 0, 0x7fffffffffffffffll), 0);
        EXPECT_EQ(m->nr_cached_pages, 0u);
    });
}

// A cached file folio migrated keeps its index and contents in the mapping, from a new frame.
TEST(writeback, migrating_a_cached_folio_keeps_its_index)
{
    with_inode([](inode_env &e) {
        folio *f = cache_folio(e.mapping, 12);
        folio_set_uptodate(f);
        std::memset(folio_mem(f), 0x5a, PAGE_SIZE);
        lru_add_drain();
        LIST_HEAD(l);
        ASSERT_TRUE(isolate_folio_to_list(f, &l));
        migration_target mtc = {};
        mtc.nid = -1;
        mtc.gfp = GFP_HIGHUSER_MOVABLE;
        unsigned succeeded = 0;
        EXPECT_EQ(migrate_pages(&l, alloc_migration_target, nullptr, reinterpret_cast<unsigned long>(&mtc), MIG_SYNC,
                                MR_COMPACTION, &succeeded),
                  0);
        EXPECT_EQ(succeeded, 1u);
        folio *g = filemap_get_folio(e.mapping, 12);
        ASSERT_FALSE(IS_ERR(g));
        EXPECT_NE(g, f);
        EXPECT_EQ(folio_index(g), 12u);
        EXPECT_EQ(g->p.mapping, e.mapping);
        EXPECT_TRUE(folio_test_uptodate(g));
        auto *bytes = static_cast<unsigned char *>(folio_mem(g));
        EXPECT_EQ(bytes[0], 0x5a);
        EXPECT_EQ(bytes[PAGE_SIZE - 1], 0x5a);
        folio_put(g);
    });
}

// Before I/O, the dirty state of a shared writable mapping moves to the folio: the entry is
// cleaned and write-protected, and the folio counts as dirtied once and cleaned for I/O.
TEST(writeback, clearing_for_io_takes_the_dirty_state_of_shared_mappings_first)
{
    with_wb_mapping(true, [](wb_env &env) {
        folio *f = cache_folio(env.mapping(), 2);
        folio_set_uptodate(f);
        struct file fl{};
        fl.f_mapping = env.mapping();
        {
            user_mm u;
            constexpr unsigned long BASE = 0x10000000;
            vm_area_struct *v = file_pages::file_area(u, &fl, BASE, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE |
                                                                        VM_SHARED | VM_MAYSHARE);
            unsigned long addr = BASE + 2 * PAGE_SIZE;
            file_pages::map_file_page(v, addr, f, _PAGE_RW | _PAGE_DIRTY);
            EXPECT_FALSE(folio_test_dirty(f));
            wb_counters a = wb_counters::now(env.wb());
            folio_lock(f);
            EXPECT_TRUE(folio_clear_dirty_for_io(f));
            folio_unlock(f);
            wb_counters b = wb_counters::now(env.wb());
            EXPECT_FALSE(folio_test_dirty(f));
            EXPECT_FALSE(u.pte(addr) & (_PAGE_RW | _PAGE_DIRTY));
            EXPECT_TRUE(pte_present(u.pte(addr)));
            EXPECT_EQ(b.dirtied - a.dirtied, 1);
            EXPECT_EQ(b.nr_dirty, a.nr_dirty);
            EXPECT_EQ(b.reclaimable, a.reclaimable);
        }
    });
}

// The fallback after a direct write: a failed buffered part gives the direct count (or the
// error); a buffered part is written back and dropped from the cache, the rest stays; a
// write-back error moves the position back over the buffered bytes.
TEST(writeback, a_direct_write_fallback_writes_its_buffered_part_back_and_drops_it)
{
    with_wb_mapping(true, [](wb_env &env) {
        address_space *mapping = env.mapping();
        struct file f{};
        f.f_mapping = mapping;
        kiocb k{};
        k.ki_filp = &f;
        k.ki_pos = 2 * PAGE_SIZE;
        EXPECT_EQ(direct_write_fallback(&k, nullptr, 100, -EIO), 100);
        EXPECT_EQ(direct_write_fallback(&k, nullptr, 0, -ENOSPC), -ENOSPC);
        EXPECT_EQ(k.ki_pos, loff_t(2 * PAGE_SIZE));

        // Direct bytes up to page 1, buffered ones over pages 1 and 2; page 5 is another write.
        dirty_folio_at(mapping, 1);
        dirty_folio_at(mapping, 2);
        dirty_folio_at(mapping, 5);
        k.ki_pos = 3 * PAGE_SIZE;
        EXPECT_EQ(direct_write_fallback(&k, nullptr, 4096, 8192), 4096 + 8192);
        EXPECT_EQ(script->written, (std::vector<pgoff_t>{1, 2}));
        EXPECT_EQ(xa_load(&mapping->page_array, 1), nullptr);
        EXPECT_EQ(xa_load(&mapping->page_array, 2), nullptr);
        void *five = xa_load(&mapping->page_array, 5);
        ASSERT_NE(five, nullptr);
        EXPECT_TRUE(folio_test_dirty(static_cast<folio *>(five)));

        // The buffered bytes did not reach the store.
        dirty_folio_at(mapping, 7);
        script->written.clear();
        script->errors = {-EIO};
        k.ki_pos = 8 * PAGE_SIZE;
        EXPECT_EQ(direct_write_fallback(&k, nullptr, 0, PAGE_SIZE), -EIO);
        EXPECT_EQ(k.ki_pos, loff_t(7 * PAGE_SIZE));
        dirty_folio_at(mapping, 9);
        script->written.clear();
        script->errors = {-EIO};
        k.ki_pos = 10 * PAGE_SIZE;
        EXPECT_EQ(direct_write_fallback(&k, nullptr, 512, PAGE_SIZE), 512);
        EXPECT_EQ(k.ki_pos, loff_t(9 * PAGE_SIZE));
    });
}
