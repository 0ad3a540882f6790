// Background writeback against its threshold and queued requests; concurrent syncs; unmount
// while the flusher writes.
#include "wb_env.h"

#include <vorel/completion.h>

namespace wb_test {
namespace {

// Six inodes of two pages each are written one call at a time, and each call is logged as B
// (background) or Q (the queued request). The order of letters shows when the flusher switches
// work and when it stops.
TEST(background, stops_once_below_the_threshold_and_gives_way_to_queued_requests)
{
    run([] {
        instance in = mount_wbfs();
        super_block *sb = in.sb();
        bdi_writeback *wb = in.wb();
        // Thresholds of a few pages: background above 5 dirty pages, this device's share of it
        // 4 pages (it holds 99 % of the threshold).
        unsigned long saved_bg = dirty_background_bytes, saved_bytes = vm_dirty_bytes;
        // These are global settings, so the old values are saved above and put back before the
        // cleanup writes.
        dirty_background_bytes = 5 * PAGE_SIZE;
        vm_dirty_bytes = 1000 * PAGE_SIZE;
        ASSERT_EQ(bdi_set_min_ratio(sb->s_bdi, 99), 0);
        // The expected page counts below are absolute, so pages left dirty elsewhere would shift
        // the point where background writeback stops.
        long dirty0 = long(global_node_page_state(NR_FILE_DIRTY));
        ASSERT_EQ(dirty0, 0) << "another test left dirty pages";

        inode *inodes[6];
        for (unsigned i = 0; i < 6; i++) {
            inodes[i] = wbfs_inode(sb, 4001 + i);
            dirty_pages(inodes[i], 2);
        }
        ASSERT_TRUE(wb_over_bg_thresh(wb));
        // Dirtying the inodes armed the flusher's delayed work. Cancelling it leaves the explicit
        // background start below as the trigger.
        cancel_delayed_work_sync(&wb->dwork);
        wb->last_old_flush = jiffies; // no periodic pass

        // Each inode takes 60 ms to write: a slice ends after two.  The first write queues a
        // request for two pages of this super block, which runs before background goes on.
        writeback_done done = {};
        atomic_set(&done.cnt, 1);
        done.waitq = &sb->s_bdi->wb_waitq;
        writeback_work queued = {};
        queued.sb = sb;
        // Two pages are exactly one inode's worth, so the request accounts for a single Q.
        queued.nr_pages = 2;
        queued.sync_mode = WB_SYNC_NONE;
        queued.reason = WB_REASON_SYNC;
        queued.done = &done;
        wst.writepages_delay_ms = 60;
        // The size is 1 only during the first call, so the request is queued once. The hook
        // captures locals by reference and is therefore cleared before they go out of scope.
        wst.on_writepages = [&](inode *) {
            if (wst.writepages.size() == 1)
                wb_queue_work(wb, &queued);
        };
        wb_start_background_writeback(wb);
        settle();
        wb_wait_for_completion(&done);
        // The flusher sleeps while it writes: wait for its pass to end.
        for (int k = 0; k < 1000 && test_bit(WB_writeback_running, &wb->state); k++)
            msleep(10);
        wst.on_writepages = nullptr;

        std::string kinds;
        for (const wp_call &c : wst.writepages)
            kinds += (c.flags & WBC_BACKGROUND) ? 'B' : 'Q';
        // Dirty pages go 12, 10, 8 in the first background slice, 6 after the queued request, then
        // 4 and 2 in the second slice. One inode stays dirty.
        EXPECT_EQ(kinds, "BBQBB");
        EXPECT_EQ(long(global_node_page_state(NR_FILE_DIRTY)), 2) << "stopped below the threshold";
        EXPECT_FALSE(wb_over_bg_thresh(wb));

        dirty_background_bytes = saved_bg;
        vm_dirty_bytes = saved_bytes;
        wst.writepages_delay_ms = 0;
        for (inode *i : inodes) {
            // One of the six still has its two dirty pages; writing all of them leaves nothing
            // dirty for the next test.
            write_inode_now(i, 1);
            iput(i);
        }
        fs_test::unmount(in.m);
    });
}

TEST(concurrency, concurrent_syncs_all_finish_and_write_each_inode_once)
{
    run([] {
        instance in = mount_wbfs();
        super_block *sb = in.sb();
        inode *inodes[4];
        for (unsigned i = 0; i < 4; i++) {
            inodes[i] = wbfs_inode(sb, 4101 + i);
            dirty_pages(inodes[i], 2);
            // Dirties the inode itself besides its pages, so both a data write and an inode write
            // are expected from the syncs.
            __mark_inode_dirty(inodes[i], IST_DIRTY_SYNC);
        }
        // While hold is set, written folios stay under writeback until end_held(), which keeps all
        // three syncs waiting at the same time.
        wst.hold = true;
        fs_test::workers ws;
        std::vector<fs_test::worker *> syncers;
        for (int k = 0; k < 3; k++)
            syncers.push_back(&ws.spawn());
        for (fs_test::worker *w : syncers)
            fs_test::workers::start(*w, [sb] {
                // The lock is taken shared, so the three syncs can overlap instead of running one
                // after another.
                down_read(&sb->s_umount);
                sync_inodes_sb(sb);
                up_read(&sb->s_umount);
            });
        settle();
        for (fs_test::worker *w : syncers)
            EXPECT_TRUE(w->busy) << "waiting for the folios under writeback";
        end_held();
        settle();
        for (fs_test::worker *w : syncers)
            EXPECT_FALSE(w->busy);
        for (unsigned i = 0; i < 4; i++) {
            // Three syncs over four inodes could make twelve writes. One per inode shows that a
            // sync finding an inode already being written waits for it without writing it again.
            EXPECT_EQ(writes_of(4101 + i), 1u) << i;
            EXPECT_EQ(inode_writes_of(4101 + i), 1u) << i;
            EXPECT_FALSE(inodes[i]->i_state & IST_DIRTY_ALL);
        }
        for (inode *i : inodes)
            iput(i);
        fs_test::unmount(in.m);
    });
}

// Both mounts share one writeback context. The flusher is stopped inside a write for one mount
// while a worker unmounts it, and the lists are then examined through the mount that stays.
TEST(concurrency, unmount_while_the_flusher_writes_waits_for_it_and_leaves_no_inode_on_the_lists)
{
    run([] {
        instance keep = mount_wbfs();
        instance gone = mount_wbfs(keep.sb());
        // Taken from the mount that outlives the other, so it can still be read after the unmount.
        bdi_writeback *wb = keep.wb();
        super_block *gone_sb = gone.sb();
        inode *a = wbfs_inode(gone_sb, 4201), *b = wbfs_inode(gone_sb, 4202);
        dirty_pages(a, 1);
        dirty_pages(b, 1);
        // Drops the test's references, leaving the dirty inodes for the flusher and the unmount to
        // deal with.
        iput(a);
        iput(b);

        completion gate;
        init_completion(&gate);
        bool in_flusher = false;
        wst.on_writepages = [&](inode *) {
            // Only a workqueue worker stops at the gate, and only once. Writes made by the
            // unmounting thread pass through, otherwise it could block here and not on the
            // flusher.
            if (!in_flusher && (current->flags & PF_WQ_WORKER)) {
                in_flusher = true;
                wait_for_completion(&gate);
            }
        };
        wakeup_flusher_threads(WB_REASON_VMSCAN);
        settle();
        ASSERT_TRUE(in_flusher);
        ASSERT_TRUE(test_bit(WB_writeback_running, &wb->state));

        fs_test::workers ws;
        fs_test::worker &w = ws.spawn();
        // The unmount needs its own worker because it blocks until this thread opens the gate.
        fs_test::workers::start(w, [&] { fs_test::unmount(gone.m); });
        settle();
        EXPECT_TRUE(w.busy) << "unmount waits for the flusher";
        complete(&gate);
        settle();
        EXPECT_FALSE(w.busy);
        wst.on_writepages = nullptr;
        // The super block is gone by now, so its pointer is only compared and not followed.
        for (list_head *l : {&wb->dirty, &wb->io, &wb->more_io, &wb->dirty_time})
            for (inode *i : list_entries(l, &inode::i_io_list))
                EXPECT_NE(i->i_sb, gone_sb) << i->i_ino;
        EXPECT_FALSE(wb_has_dirty_io(wb));
        // One call per inode, whether the flusher or the unmount made it.
        EXPECT_EQ(writes_of(4201) + writes_of(4202), 2u);
        fs_test::unmount(keep.m);
    });
}

} // namespace
} // namespace wb_test
