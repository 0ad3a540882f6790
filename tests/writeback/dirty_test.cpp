// Dirtying inodes: the dirty and dirty_time lists, the time stamps, what the file system is
// told, the flusher's arming, and the warnings of bad flag combinations.
#include "wb_env.h"

namespace wb_test {
namespace {

// Follows two inodes through first and repeated dirtying, checking list order, time stamps and the
// delayed work, then cleans them and checks that the accounting returns to zero.
TEST(dirtying, a_clean_inode_dirtied_twice_keeps_its_first_place_and_stamp_and_arms_the_flusher_once)
{
    run([] {
        instance in = mount_wbfs();
        bdi_writeback *wb = in.wb();
        inode *a = wbfs_inode(in.sb(), 10), *b = wbfs_inode(in.sb(), 11);
        ASSERT_FALSE(wb_has_dirty_io(wb));
        ASSERT_FALSE(delayed_work_pending(&wb->dwork));

        // The stamps are compared for equality, so the time is read directly before the inode is
        // dirtied.
        unsigned long t0 = jiffies;
        __mark_inode_dirty(a, IST_DIRTY_SYNC);
        // The context gained dirty I/O: the flusher is armed 500 centiseconds out.
        EXPECT_TRUE(wb_has_dirty_io(wb));
        EXPECT_TRUE(delayed_work_pending(&wb->dwork));
        EXPECT_EQ(wb->dwork.timer.expires - t0, msecs_to_jiffies(5000));
        EXPECT_EQ(a->dirtied_when, t0);
        // A context with dirty I/O adds its bandwidth to the device total; the total is back at 0
        // once both inodes are clean.
        EXPECT_EQ(atomic_long_read(&in.sb()->s_bdi->tot_write_bandwidth), long(wb->avg_write_bw));

        // The flusher's arming is not pushed out by later dirtying.
        udelay(3000);
        // Removing the pending work makes a second arming visible: if dirtying b armed the flusher
        // again, the work would be pending afterwards.
        cancel_delayed_work(&wb->dwork);
        __mark_inode_dirty(b, IST_DIRTY_PAGES);
        EXPECT_FALSE(delayed_work_pending(&wb->dwork)) << "the context had dirty I/O already";
        unsigned long tb = b->dirtied_when;
        EXPECT_NE(tb, t0);

        // Again, and with more flags: neither moves a.
        udelay(3000);
        // Time has moved on by 3 ms, so a fresh stamp would differ from t0 and a move would put a
        // ahead of b.
        __mark_inode_dirty(a, IST_DIRTY_SYNC);
        __mark_inode_dirty(a, IST_DIRTY_PAGES | IST_DIRTY_DATASYNC);
        EXPECT_EQ(a->dirtied_when, t0);
        EXPECT_EQ(inos(&wb->dirty), (std::vector<unsigned long long>{11, 10})) << "newest at the head";
        // The flags of the separate calls accumulate, and together they fill the whole IST_DIRTY
        // mask.
        EXPECT_EQ(a->i_state & IST_DIRTY, IST_DIRTY);

        sync_inode_metadata(a, 1);
        write_inode_now(a, 1);
        write_inode_now(b, 1);
        EXPECT_EQ(list_of(a, wb), "none");
        EXPECT_FALSE(wb_has_dirty_io(wb));
        EXPECT_EQ(atomic_long_read(&in.sb()->s_bdi->tot_write_bandwidth), 0);
        iput(a);
        iput(b);
        fs_test::unmount(in.m);
    });
}

// Takes one inode from times-only dirty to metadata dirty, which changes its list, its stamp and
// the flags passed to the file system.
TEST(dirtying, metadata_dirtying_of_a_times_dirty_inode_hands_the_times_to_dirty_inode)
{
    run([] {
        instance in = mount_wbfs();
        bdi_writeback *wb = in.wb();
        inode *a = wbfs_inode(in.sb(), 20);
        unsigned long t0 = jiffies;
        __mark_inode_dirty(a, IST_DIRTY_TIME);
        EXPECT_EQ(a->i_state & IST_DIRTY_ALL, IST_DIRTY_TIME);
        EXPECT_EQ(list_of(a, wb), "dirty_time");
        // Times have their own stamp, dirtied_time_when, which is separate from the dirtied_when
        // checked further down.
        EXPECT_EQ(a->dirtied_time_when, t0);
        EXPECT_FALSE(wb_has_dirty_io(wb)) << "times alone are no dirty I/O";
        EXPECT_FALSE(delayed_work_pending(&wb->dwork));
        ASSERT_EQ(wst.dirty_inode.size(), 0u) << "times-only dirtying does not call dirty_inode";

        // Separates the two dirtyings, so a stamp carried over from t0 would not pass for the
        // current time.
        udelay(2000);
        __mark_inode_dirty(a, IST_DIRTY_SYNC);
        ASSERT_EQ(wst.dirty_inode.size(), 1u);
        // The caller passed only IST_DIRTY_SYNC. The pending time flag is added so that the file
        // system can take the times along, and it is then cleared from the inode.
        EXPECT_EQ(wst.dirty_inode[0].flags, int(IST_DIRTY_SYNC | IST_DIRTY_TIME));
        EXPECT_EQ(a->i_state & IST_DIRTY_ALL, IST_DIRTY_SYNC) << "metadata dirtiness supersedes the times";
        // Times alone are not dirty: it becomes a dirty inode, stamped now.
        EXPECT_EQ(list_of(a, wb), "dirty");
        EXPECT_EQ(a->dirtied_when, jiffies);
        EXPECT_TRUE(delayed_work_pending(&wb->dwork));
        write_inode_now(a, 1);
        EXPECT_EQ(list_of(a, wb), "none");
        iput(a);
        fs_test::unmount(in.m);
    });
}

TEST(dirtying, times_with_other_flags_warn_once)
{
    run([] {
        instance in = mount_wbfs();
        inode *a = wbfs_inode(in.sb(), 30);
        warn_capture w;
        __mark_inode_dirty(a, IST_DIRTY_TIME | IST_DIRTY_PAGES);
        // The same bad combination again: the count of one trap shows that the warning does not
        // repeat.
        __mark_inode_dirty(a, IST_DIRTY_TIME | IST_DIRTY_PAGES);
        EXPECT_EQ(w.traps, 1);
        write_inode_now(a, 1);
        iput(a);
        fs_test::unmount(in.m);
    });
}

// Covers two cases in which dirtying sets flags but leaves the lists alone: an inode already
// queued for writing, and one that is not hashed.
TEST(dirtying, a_queued_inode_is_not_moved_and_unhashed_inodes_stay_off_the_lists)
{
    run([] {
        instance in = mount_wbfs();
        bdi_writeback *wb = in.wb();
        inode *a = wbfs_inode(in.sb(), 40), *b = wbfs_inode(in.sb(), 41);
        __mark_inode_dirty(a, IST_DIRTY_PAGES);
        // As the flusher's queueing leaves it: on io, queued, then cleaned by a writer.
        spin_lock(&wb->list_lock);
        // The inode's lock nests inside list_lock; the list position and the state bits change
        // together under both.
        spin_lock(&a->inode_spinlock);
        list_move(&a->i_io_list, &wb->io);
        a->i_state |= IST_ON_WB_LIST;
        // With no dirty bits left, the next call sees a clean inode, which would normally go to
        // the dirty list. IST_ON_WB_LIST is what keeps it on io.
        a->i_state &= ~IST_DIRTY_ALL;
        spin_unlock(&a->inode_spinlock);
        spin_unlock(&wb->list_lock);
        __mark_inode_dirty(a, IST_DIRTY_SYNC);
        EXPECT_EQ(list_of(a, wb), "io");

        // An inode from new_inode() is not in the inode hash. It gets its dirty flag but no place
        // on a list.
        inode *c = new_inode(in.sb());
        ASSERT_NE(c, nullptr);
        __mark_inode_dirty(c, IST_DIRTY_SYNC);
        EXPECT_EQ(list_of(c, wb), "none");
        EXPECT_TRUE(c->i_state & IST_DIRTY_SYNC);

        // Undoes the hand-made queueing, taking the inode off io and clearing IST_ON_WB_LIST
        // before the normal cleanup.
        inode_io_list_del(a);
        EXPECT_FALSE(a->i_state & IST_ON_WB_LIST);
        write_inode_now(a, 1);
        iput(c);
        iput(a);
        iput(b);
        fs_test::unmount(in.m);
    });
}

} // namespace
} // namespace wb_test
