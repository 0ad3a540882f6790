// Writeback of a super block: integrity sync, best-effort writeback and its try form, and the
// start-everything request of wakeup_flusher_threads.
#include "wb_env.h"

namespace wb_test {
namespace {

TEST(sync_inodes_sb, writes_every_inode_dirty_at_its_start_and_waits_for_their_folios)
{
    run([] {
        instance in = mount_wbfs();
        super_block *sb = in.sb();
        inode *a = wbfs_inode(sb, 1001), *b = wbfs_inode(sb, 1002), *c = wbfs_inode(sb, 1003);
        dirty_pages(a, 3);
        __mark_inode_dirty(b, IST_DIRTY_SYNC);
        dirty_pages(c, 1);
        // Held folios stay under writeback until end_held, which gives the sync something to wait
        // for and makes the waiting visible.
        wst.hold = true;

        fs_test::workers ws;
        fs_test::worker &w = ws.spawn();
        // The sync runs in a worker because it blocks until this thread calls end_held. Called
        // directly, it would never return.
        fs_test::workers::start(w, [&] {
            down_read(&sb->s_umount);
            sync_inodes_sb(sb);
            up_read(&sb->s_umount);
        });
        settle();
        // Every inode was written, in integrity mode, each in one go; the folios are still
        // under writeback, so the sync waits.
        EXPECT_EQ(writes_of(1001), 1u);
        EXPECT_EQ(writes_of(1003), 1u);
        EXPECT_EQ(inode_writes_of(1002), 1u);
        for (const wp_call &c : wst.writepages) {
            EXPECT_EQ(c.integrity, 1u);
            EXPECT_EQ(c.nr_to_write, long(__LONG_MAX__));
            EXPECT_TRUE(c.flags & WBC_FROM_SYNC);
        }
        // Three folios of a and one of c; b has only dirty metadata and adds none.
        EXPECT_EQ(wst.held.size(), 4u);
        EXPECT_TRUE(w.busy) << "the sync waits for the folios under writeback";
        // Dirtied while the sync waits: not its business.
        __mark_inode_dirty(b, IST_DIRTY_SYNC);
        // Ending writeback lets the worker go on, and the settle that follows gives it time to
        // finish before busy is read.
        end_held();
        settle();
        EXPECT_FALSE(w.busy);
        EXPECT_EQ(inode_writes_of(1002), 1u);
        EXPECT_EQ(list_of(b, in.wb()), "dirty");
        EXPECT_EQ(list_of(a, in.wb()), "none");
        EXPECT_TRUE(list_empty(&sb->s_inodes_wb));
        write_inode_now(b, 1);
        for (inode *i : {a, b, c})
            iput(i);
        fs_test::unmount(in.m);
    });
}

TEST(sync_inodes_sb, inodes_dirtied_after_its_start_are_left_and_those_that_stay_dirty_are_stamped)
{
    run([] {
        instance in = mount_wbfs();
        super_block *sb = in.sb();
        bdi_writeback *wb = in.wb();
        inode *a = wbfs_inode(sb, 1101), *b = wbfs_inode(sb, 1102), *c = wbfs_inode(sb, 1103);
        dirty_pages(a, 2);
        __mark_inode_dirty(b, IST_DIRTY_SYNC);
        // While a is written, c becomes dirty; while b's metadata is written, b is dirtied again.
        wst.on_writepages = [&](inode *i) {
            // This runs inside the sync, at the entry of a's writepages. The delay puts c's stamp
            // clearly after the start of the sync, so c must be left alone.
            if (i == a) {
                udelay(2000);
                dirty_pages(c, 1);
            }
        };
        wst.on_write_inode = [&](inode *i) {
            if (i == b) {
                udelay(2000);
                __mark_inode_dirty(b, IST_DIRTY_SYNC);
            }
        };
        // b was dirtied no later than this moment. A stamp after it therefore proves that b was
        // stamped again when it stayed dirty; time_after keeps the comparison right when jiffies
        // wraps.
        unsigned long start = jiffies;
        down_read(&sb->s_umount);
        sync_inodes_sb(sb);
        up_read(&sb->s_umount);
        // The hooks go before the cleanup writes, since the one on write_inode would dirty b again
        // while it is being cleaned.
        wst.on_writepages = nullptr;
        wst.on_write_inode = nullptr;
        EXPECT_EQ(writes_of(1101), 1u);
        EXPECT_EQ(inode_writes_of(1102), 1u) << "written once, not again for its new dirt";
        EXPECT_EQ(writes_of(1103), 0u) << "dirtied after the sync started";
        EXPECT_EQ(list_of(a, wb), "none");
        EXPECT_EQ(list_of(b, wb), "dirty");
        EXPECT_EQ(list_of(c, wb), "dirty");
        EXPECT_TRUE(time_after(b->dirtied_when, start)) << "stamped when it stayed dirty";
        for (inode *i : {a, b, c}) {
            write_inode_now(i, 1);
            iput(i);
        }
        fs_test::unmount(in.m);
    });
}

TEST(sync_inodes_sb, warns_without_the_umount_lock_and_only_starts_without_data_integrity)
{
    run([] {
        instance in = mount_wbfs();
        super_block *sb = in.sb();
        inode *a = wbfs_inode(sb, 1201);
        dirty_pages(a, 1);
        {
            // The capture is scoped to this one call. The missing lock costs a warning but does
            // not stop the sync, as the write counted afterwards shows.
            warn_capture w;
            sync_inodes_sb(sb);
            EXPECT_EQ(w.traps, 1);
        }
        EXPECT_EQ(writes_of(1201), 1u);

        dirty_pages(a, 1);
        sb->s_iflags |= SBI_NO_DATA_INTEGRITY;
        // With earlier delayed work cancelled, the work found pending below must have been queued
        // by this sync. The checks come before settle, which lets the flusher run and clear the
        // start-all bit.
        cancel_delayed_work_sync(&in.wb()->dwork);
        down_read(&sb->s_umount);
        sync_inodes_sb(sb);
        up_read(&sb->s_umount);
        EXPECT_EQ(writes_of(1201), 1u) << "nothing written by the caller";
        EXPECT_TRUE(test_bit(WB_start_all, &in.wb()->state));
        EXPECT_TRUE(delayed_work_pending(&in.wb()->dwork)) << "the flusher is woken";
        settle();
        EXPECT_EQ(writes_of(1201), 2u) << "the flusher wrote it";
        EXPECT_FALSE(test_bit(WB_start_all, &in.wb()->state));
        sb->s_iflags &= ~SBI_NO_DATA_INTEGRITY;
        iput(a);
        fs_test::unmount(in.m);
    });
}

TEST(writeback_inodes_sb, queues_tagged_best_effort_writeback_and_the_try_form_respects_the_umount_lock)
{
    run([] {
        instance in = mount_wbfs();
        super_block *sb = in.sb();
        inode *a = wbfs_inode(sb, 1301), *b = wbfs_inode(sb, 1302);
        dirty_pages(a, 2);
        __mark_inode_dirty(b, IST_DIRTY_SYNC);

        // Held exclusively (an unmount or remount): the try form does nothing.
        down_write(&sb->s_umount);
        // This thread holds the lock itself, so the try form must give up at once; waiting for the
        // lock would deadlock.
        try_to_writeback_inodes_sb(sb, WB_REASON_SYNC);
        up_write(&sb->s_umount);
        EXPECT_TRUE(wst.writepages.empty());
        EXPECT_TRUE(wst.write_inode.empty());

        // With the lock free, the try form takes it on its own and writes both inodes, so the
        // caller holds nothing here.
        try_to_writeback_inodes_sb(sb, WB_REASON_SYNC);
        EXPECT_EQ(writes_of(1301), 1u);
        EXPECT_EQ(inode_writes_of(1302), 1u);
        ASSERT_FALSE(wst.writepages.empty());
        EXPECT_EQ(wst.writepages[0].integrity, 0u);
        EXPECT_TRUE(wst.writepages[0].flags & WBC_TAG_FIRST);
        EXPECT_EQ(wst.writepages[0].nr_to_write, long(__LONG_MAX__)) << "tagged: each inode in one go";
        EXPECT_EQ(wst.write_inode[0].integrity, 0u);

        dirty_pages(b, 1);
        {
            warn_capture w;
            writeback_inodes_sb(sb, WB_REASON_SYNC);
            EXPECT_EQ(w.traps, 1) << "without the umount lock";
        }
        // The count includes the earlier pass: writepages was called for b then too, although only
        // its metadata was dirty. The page dirtied since accounts for the second call.
        EXPECT_EQ(writes_of(1302), 2u) << "written all the same";
        down_read(&sb->s_umount);
        writeback_inodes_sb(sb, WB_REASON_SYNC); // nothing dirty: returns at once
        up_read(&sb->s_umount);
        EXPECT_EQ(writes_of(1302), 2u);
        for (inode *i : {a, b})
            iput(i);
        fs_test::unmount(in.m);
    });
}

TEST(wakeup_flusher_threads, two_calls_while_a_start_all_is_pending_queue_one)
{
    run([] {
        instance in = mount_wbfs();
        bdi_writeback *wb = in.wb();
        inode *a = wbfs_inode(in.sb(), 1401);
        dirty_pages(a, 2);
        // The delayed work must not write the inode early, because wakeup_flusher_threads passes
        // over a device without dirty I/O. The two assertions below confirm that the device
        // qualifies.
        cancel_delayed_work_sync(&wb->dwork);
        ASSERT_TRUE(wb_has_dirty_io(wb));
        ASSERT_NE(atomic_long_read(&in.sb()->s_bdi->tot_write_bandwidth), 0);
        // The flusher must not run between the two calls.
        preempt_disable();
        wakeup_flusher_threads(WB_REASON_VMSCAN);
        EXPECT_TRUE(test_bit(WB_start_all, &wb->state));
        EXPECT_EQ(wb->start_all_reason, WB_REASON_VMSCAN);
        // A different reason is passed on purpose: had the second call replaced the pending
        // request, start_all_reason would now read WB_REASON_PERIODIC.
        wakeup_flusher_threads(WB_REASON_PERIODIC);
        EXPECT_EQ(wb->start_all_reason, WB_REASON_VMSCAN) << "the pending request stands";
        // A start-all request is held as a state bit and a reason, not as a queued work item, so
        // two calls cannot pile up.
        EXPECT_TRUE(list_empty(&wb->work_list));
        preempt_enable();
        settle();
        EXPECT_EQ(writes_of(1401), 1u);
        EXPECT_FALSE(test_bit(WB_start_all, &wb->state));
        EXPECT_EQ(wst.writepages[0].integrity, 0u);
        EXPECT_TRUE(wst.writepages[0].flags & WBC_CYCLIC);

        // A device without dirty I/O is not woken.
        wakeup_flusher_threads(WB_REASON_VMSCAN);
        // The flusher has written the only dirty inode by now, so the bit must stay clear.
        EXPECT_FALSE(test_bit(WB_start_all, &wb->state));
        iput(a);
        fs_test::unmount(in.m);
    });
}

} // namespace
} // namespace wb_test
