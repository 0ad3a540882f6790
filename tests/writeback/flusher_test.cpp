// The flusher's requests: chunk sizes, expiry and grouping by super block, where an inode goes
// after it was written, errors, unregistered contexts and the periodic re-arming.
#include "wb_env.h"

namespace wb_test {
namespace {

// Runs one request on the context and waits for it.
void run_request(bdi_writeback *wb, writeback_work work)
{
    // The request and its completion both live in this stack frame, so the function must not
    // return before wb_wait_for_completion reports that the flusher has finished with them.
    writeback_done done = {};
    atomic_set(&done.cnt, 1);
    done.waitq = &wb->bdi->wb_waitq;
    work.done = &done;
    wb_queue_work(wb, &work);
    wb_wait_for_completion(&done);
}

// Zero initialisation leaves range_cyclic, for_kupdate and tagged_writepages off unless the caller
// sets them. A null super block leaves the request open to the inodes of every mount on the
// context, which the expiry test relies on.
writeback_work best_effort(super_block *sb, long nr_pages)
{
    writeback_work w = {};
    w.sb = sb;
    w.nr_pages = nr_pages;
    w.sync_mode = WB_SYNC_NONE;
    w.reason = WB_REASON_VMSCAN;
    return w;
}

TEST(chunk_size, follows_bandwidth_dirty_limit_and_request_and_integrity_writes_whole_inodes)
{
    run([] {
        instance in = mount_wbfs();
        bdi_writeback *wb = in.wb();
        // The dirty limit belongs to a global domain and not to this mount, so it must be put back
        // for the tests that follow.
        unsigned long saved_bw = wb->avg_write_bw, saved_limit = global_wb_domain.global_dirty_limit;
        // The best-effort chunk is the smallest of half the bandwidth, an eighth of the limit and
        // the request, plus 1024, rounded down to a multiple of 1024. The third row gives
        // min(20000, 3000, 50000) + 1024 = 4024, which is cut to 3072.
        struct row {
            unsigned long bw, limit;
            long nr_pages;
            int sync_mode;
            bool tagged;
            long chunk;
        } rows[] = {
            {4096, 80000, 50000, WB_SYNC_NONE, false, 3072},       // half the bandwidth, plus 1024
            {0, 80000, 50000, WB_SYNC_NONE, false, 1024},          // the minimum alone
            {40000, 24000, 50000, WB_SYNC_NONE, false, 3072},      // an eighth of the limit: 3000 + 1024
            {40000, 16000, 50000, WB_SYNC_NONE, false, 2048},      // 2000 + 1024, cut to a multiple
            {40000, 80000, 1500, WB_SYNC_NONE, false, 2048},       // the request: 1500 + 1024, rounded down
            {4096, 80000, 50000, WB_SYNC_ALL, false, __LONG_MAX__}, // integrity
            {4096, 80000, 50000, WB_SYNC_NONE, true, __LONG_MAX__}, // tagged
        };
        for (const row &r : rows) {
            wb->avg_write_bw = r.bw;
            global_wb_domain.global_dirty_limit = r.limit;
            writeback_work w = best_effort(in.sb(), r.nr_pages);
            w.sync_mode = r.sync_mode;
            w.tagged_writepages = r.tagged;
            EXPECT_EQ(writeback_chunk_size(wb, in.sb(), &w), r.chunk) << r.bw << " " << r.limit << " " << r.nr_pages;
        }
        wb->avg_write_bw = saved_bw;
        global_wb_domain.global_dirty_limit = saved_limit;
        fs_test::unmount(in.m);
    });
}

TEST(expiry, expired_inodes_of_two_super_blocks_are_written_grouped_and_wrapped_stamps_count_as_old)
{
    run([] {
        instance one = mount_wbfs();
        // Given a super block to share with, wbfs_fill_super takes a reference to its device
        // instead of setting up a new one, so the inodes of both mounts queue on a single context.
        instance two = mount_wbfs(one.sb());
        ASSERT_EQ(one.wb(), two.wb());
        bdi_writeback *wb = one.wb();
        inode *a1 = wbfs_inode(one.sb(), 2001), *b1 = wbfs_inode(two.sb(), 2101);
        inode *a2 = wbfs_inode(one.sb(), 2002), *b2 = wbfs_inode(two.sb(), 2102);
        // The mounts alternate and the delay spaces the inodes in time. Plain oldest-first order
        // would write 2001, 2101, 2002, 2102, so the expected 2001, 2002, 2101, 2102 can only come
        // from grouping by super block.
        for (inode *i : {a1, b1, a2, b2}) {
            dirty_pages(i, 1);
            udelay(1000);
        }
        EXPECT_EQ(inos(&wb->dirty), (std::vector<unsigned long long>{2102, 2002, 2101, 2001}));
        // Dirtying can arm the delayed work. Cancelling it makes the request below the only source
        // of writeback, so the recorded order is that of one pass.
        cancel_delayed_work_sync(&wb->dwork);
        writeback_work w = best_effort(nullptr, 100);
        w.range_cyclic = 1;
        run_request(wb, w);
        std::vector<unsigned long long> order;
        for (const wp_call &c : wst.writepages)
            order.push_back(c.ino);
        EXPECT_EQ(order, (std::vector<unsigned long long>{2001, 2002, 2101, 2102}));

        // Periodic writeback takes inodes dirty for longer than the expiry interval; a stamp
        // in the future is a wrapped one.
        wst.writepages.clear();
        // a1 is dirtied before a2 and so sits nearer the tail, the old end of the list. Its stamp
        // is then moved into the future, while a2 keeps a recent one and serves as the control
        // that must stay on the dirty list.
        dirty_pages(a1, 1);
        udelay(1000);
        dirty_pages(a2, 1);
        a1->dirtied_when = jiffies + 100000;
        w = best_effort(nullptr, 100);
        w.for_kupdate = 1;
        w.range_cyclic = 1;
        run_request(wb, w);
        ASSERT_EQ(wst.writepages.size(), 1u);
        EXPECT_EQ(wst.writepages[0].ino, 2001u);
        EXPECT_TRUE(wst.writepages[0].flags & WBC_PERIODIC);
        EXPECT_EQ(list_of(a2, wb), "dirty");
        write_inode_now(a2, 1);
        for (inode *i : {a1, b1, a2, b2})
            iput(i);
        fs_test::unmount(two.m);
        fs_test::unmount(one.m);
    });
}

TEST(requeue, after_writing_the_inode_goes_where_its_state_says)
{
    run([] {
        instance in = mount_wbfs();
        bdi_writeback *wb = in.wb();
        super_block *sb = in.sb();
        // Small chunks: no room under the dirty limit, four pages per inode.
        unsigned saved_min = sb->s_min_writeback_pages;
        sb->s_min_writeback_pages = 4;
        struct row {
            const char *name;
            unsigned pages;
            bool decline, redirty, times;
            long nr_pages;
            const char *list;
        } rows[] = {
            {"pages skipped", 2, true, false, false, 100, "dirty"},
            {"slice used up", 6, false, false, false, 4, "more_io"},
            {"dirtied during writeback", 1, false, true, false, 1, "dirty"},
            {"times only", 1, false, false, true, 100, "dirty_time"},
            {"clean", 1, false, false, false, 100, "none"},
        };
        u64 ino = 3000;
        // Each row gets its own inode and a fresh recorder. The slice row asks for 4 pages, which
        // its first chunk delivers, so the request is met while two of its six pages are still
        // dirty.
        for (const row &r : rows) {
            SCOPED_TRACE(r.name);
            wst = wbfs_state{};
            inode *i = wbfs_inode(sb, ++ino);
            dirty_pages(i, r.pages);
            if (r.times)
                __mark_inode_dirty(i, IST_DIRTY_TIME);
            cancel_delayed_work_sync(&wb->dwork);
            wst.decline = r.decline;
            wst.writepages_delay_ms = 1; // writing takes time, as on a device
            if (r.redirty)
                wst.on_write_inode = [](inode *x) { __mark_inode_dirty(x, IST_DIRTY_SYNC); };
            // The hook above runs only if write_inode is called, and dirty pages alone do not lead
            // to that call. Marking the metadata dirty beforehand makes sure it happens.
            if (r.redirty)
                __mark_inode_dirty(i, IST_DIRTY_SYNC);
            udelay(2000);
            unsigned long saved_limit = global_wb_domain.global_dirty_limit;
            // An eighth of a zero limit is 0, so the chunk is the minimum of 4 pages alone. Six
            // pages overrun it; one or two fit.
            global_wb_domain.global_dirty_limit = 0;
            run_request(wb, best_effort(sb, r.nr_pages));
            global_wb_domain.global_dirty_limit = saved_limit;
            EXPECT_EQ(writes_of(ino), 1u) << "written once, never spun on";
            EXPECT_EQ(list_of(i, wb), r.list);
            // Only an inode left on more_io stays queued.
            EXPECT_EQ(bool(i->i_state & IST_ON_WB_LIST), std::string(r.list) == "more_io");
            // Resetting the recorder also drops the decline flag, the delay and the hook.
            // Otherwise the cleanup write below would have its folios declined again or leave the
            // inode dirty once more.
            wst = wbfs_state{};
            // The inode is detached by hand from whichever list the row left it on, with list_lock
            // taken before the inode's lock. list_del_init also works on an entry that is on no
            // list, as in the "clean" row.
            spin_lock(&wb->list_lock);
            spin_lock(&i->inode_spinlock);
            i->i_state &= ~IST_ON_WB_LIST;
            list_del_init(&i->i_io_list);
            spin_unlock(&i->inode_spinlock);
            spin_unlock(&wb->list_lock);
            write_inode_now(i, 1);
            iput(i);
        }
        sb->s_min_writeback_pages = saved_min;
        fs_test::unmount(in.m);
    });
}

TEST(requeue, an_inode_with_a_skipped_folio_goes_back_to_dirty_stamped_now)
{
    run([] {
        instance in = mount_wbfs();
        super_block *sb = in.sb();
        inode *old = wbfs_inode(sb, 3101), *i = wbfs_inode(sb, 3102);
        dirty_pages(old, 1);
        udelay(1000);
        dirty_pages(i, 2);
        // The hook runs at the entry of each writepages call, before the folio loop reads the
        // flag, so folios of i are declined while those of old are written.
        wst.on_writepages = [&](inode *x) { wst.decline = x == i; };
        wst.writepages_delay_ms = 1;
        udelay(3000);
        down_read(&sb->s_umount);
        writeback_inodes_sb(sb, WB_REASON_SYNC);
        up_read(&sb->s_umount);
        EXPECT_EQ(writes_of(3102), 1u) << "the pass does not spin on it";
        EXPECT_EQ(list_of(i, in.wb()), "dirty");
        // The delay of 3 ms and the time spent in writepages separate the first stamp from now, so
        // equality holds only if the inode was stamped again when it was put back.
        EXPECT_EQ(i->dirtied_when, jiffies);
        EXPECT_EQ(list_of(old, in.wb()), "none");
        wst.on_writepages = nullptr;
        wst.decline = false;
        write_inode_now(i, 1);
        iput(old);
        iput(i);
        fs_test::unmount(in.m);
    });
}

TEST(errors, the_first_error_of_writepages_or_write_inode_is_returned)
{
    run([] {
        instance in = mount_wbfs();
        inode *i = wbfs_inode(in.sb(), 3201);
        struct row {
            int wp, wi, expect;
        } rows[] = {{-EIO, -ENOSPC, -EIO}, {0, -ENOSPC, -ENOSPC}, {-ENOSPC, 0, -ENOSPC}, {0, 0, 0}};
        // When both operations fail, the writepages error wins: the first row returns -EIO and not
        // -ENOSPC.
        for (const row &r : rows) {
            dirty_pages(i, 1);
            __mark_inode_dirty(i, IST_DIRTY_SYNC);
            wst.writepages_error = r.wp;
            wst.write_inode_error = r.wi;
            EXPECT_EQ(write_inode_now(i, 0), r.expect) << r.wp << " " << r.wi;
            // wbfs_writepages also records its error in the mapping. filemap_check_errors clears
            // that record, so one row's failure cannot show up in the next.
            filemap_check_errors(i->i_mapping);
        }
        wst.writepages_error = wst.write_inode_error = 0;

        // The flusher: the error is recorded in the mapping, and the inode, clean, is not
        // tried again.
        dirty_pages(i, 1);
        // writes_of counts over the whole record, and each table row above has already added a
        // call for this inode.
        wst.writepages.clear();
        wst.writepages_error = -EIO;
        cancel_delayed_work_sync(&in.wb()->dwork);
        run_request(in.wb(), best_effort(in.sb(), 100));
        wst.writepages_error = 0;
        EXPECT_EQ(writes_of(3201), 1u);
        EXPECT_EQ(list_of(i, in.wb()), "none");
        // A best-effort request hands no error back to its sender, so the mapping is where it can
        // be found. This check also consumes it before the unmount.
        EXPECT_EQ(filemap_check_errors(i->i_mapping), -EIO);
        iput(i);
        fs_test::unmount(in.m);
    });
}

TEST(write_inode_now, asks_for_pages_and_metadata_as_the_caller_says)
{
    run([] {
        instance in = mount_wbfs();
        inode *i = wbfs_inode(in.sb(), 3301);
        dirty_pages(i, 2);
        __mark_inode_dirty(i, IST_DIRTY_SYNC);
        // The second argument asks for waiting, which reaches write_inode as integrity 1. The
        // dirty pages must survive this call, because the next one is expected to write them.
        EXPECT_EQ(sync_inode_metadata(i, 1), 0);
        EXPECT_TRUE(wst.writepages.empty()) << "metadata only: no pages asked for";
        ASSERT_EQ(wst.write_inode.size(), 1u);
        EXPECT_EQ(wst.write_inode[0].integrity, 1u);
        EXPECT_TRUE(i->i_state & IST_DIRTY_PAGES);
        EXPECT_EQ(write_inode_now(i, 0), 0);
        ASSERT_EQ(wst.writepages.size(), 1u);
        EXPECT_EQ(wst.writepages[0].nr_to_write, long(__LONG_MAX__));
        EXPECT_EQ(wst.writepages[0].integrity, 0u);
        EXPECT_FALSE(i->i_state & IST_DIRTY_ALL);

        // A device that does not write back: no pages.
        backing_dev_info *bdi = in.sb()->s_bdi;
        unsigned caps = bdi->capabilities;
        dirty_pages(i, 1);
        // The capability belongs to the device, so it is removed just for this one call and
        // restored before the checks.
        bdi->capabilities &= ~BDI_CAP_WRITEBACK;
        __mark_inode_dirty(i, IST_DIRTY_SYNC);
        EXPECT_EQ(write_inode_now(i, 1), 0);
        bdi->capabilities = caps;
        EXPECT_EQ(wst.writepages.size(), 1u);
        // The two records are from sync_inode_metadata and from the call just made. The
        // write_inode_now between them found only pages dirty and did not reach write_inode.
        EXPECT_EQ(wst.write_inode.size(), 2u);
        // With the capability back, this writes the page that the previous call left dirty.
        write_inode_now(i, 1);
        iput(i);
        fs_test::unmount(in.m);
    });
}

TEST(requests, to_an_unregistered_context_finish_at_once)
{
    run([] {
        backing_dev_info *bdi = bdi_alloc(-1);
        ASSERT_NE(bdi, nullptr);
        // The device was allocated but never registered, so no flusher will serve the request.
        // Returning from run_request is itself part of the check: a request dropped without
        // completing would leave the wait hanging.
        run_request(&bdi->wb, best_effort(nullptr, 10));
        EXPECT_TRUE(list_empty(&bdi->wb.work_list));
        EXPECT_FALSE(delayed_work_pending(&bdi->wb.dwork));
        bdi_put(bdi);
    });
}

TEST(flusher, is_not_rearmed_after_draining_its_work_without_a_writeback_interval)
{
    run([] {
        instance in = mount_wbfs();
        bdi_writeback *wb = in.wb();
        unsigned saved = dirty_writeback_interval;
        dirty_writeback_interval = 0;
        inode *i = wbfs_inode(in.sb(), 3401);
        dirty_pages(i, 1);
        // Flusher work queued by the dirtying gets its chance to run here. With an interval of 0
        // it must leave the inode dirty and schedule nothing further.
        settle();
        EXPECT_TRUE(wb_has_dirty_io(wb));
        EXPECT_FALSE(delayed_work_pending(&wb->dwork));
        EXPECT_EQ(writes_of(3401), 0u) << "no periodic writeback";
        dirty_writeback_interval = saved;

        // With the interval, the flusher's periodic pass writes expired inodes and re-arms
        // while dirty I/O is left.
        wb_wakeup(wb);
        // No work was pending when the interval was restored, so the explicit wakeup is what
        // starts the flusher. The inode must still be dirty after this pass, or there would be no
        // reason to re-arm.
        settle();
        EXPECT_TRUE(delayed_work_pending(&wb->dwork));
        write_inode_now(i, 1);
        iput(i);
        fs_test::unmount(in.m);
    });
}

} // namespace
} // namespace wb_test
