// Inodes whose only dirty state is their times: written once they are dirtytime_expire_seconds
// old by the flusher the expiry work wakes; the setting's handler; and fsync without flush.
#include "wb_env.h"

#include <cstdio>
#include <cstring>

#include <vorel/delay.h>
#include <vorel/errseq.h>
#include <vorel/sysctl.h>

namespace wb_test {
namespace {

// Stores a value the way a write to the sysctl file would, by calling the table's handler with its
// write argument set. Returns the handler's result: 0, or a negative error such as -EINVAL.
int write_interval(const char *text)
{
    const ctl_table *t = &vm_fs_writeback_table[0];
    // The handler takes a writable buffer, so the literal is copied. Text beyond 31 characters
    // would be cut off, and the length passed on leaves out the terminating zero.
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%s", text);
    size_t len = std::strlen(buf);
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

TEST(dirty_time, the_setting_is_an_integer_of_at_least_zero_that_starts_and_stops_the_work)
{
    run([] {
        const ctl_table &t = vm_fs_writeback_table[0];
        EXPECT_STREQ(t.procname, "dirtytime_expire_seconds");
        EXPECT_EQ(t.mode, 0644);
        // The default is 12 hours: 12 * 3600 = 43200 seconds.
        EXPECT_EQ(dirtytime_expire_interval, 43200u);

        // Bad writes are refused and change nothing.
        for (const char *bad : {"-1", "abc", "-43200"}) {
            // Two values are numbers below the minimum of zero and one is no number; all give the
            // same error.
            EXPECT_EQ(write_interval(bad), -EINVAL) << bad;
            EXPECT_EQ(dirtytime_expire_interval, 43200u) << bad;
        }

        EXPECT_EQ(write_interval("0"), 0);
        EXPECT_EQ(dirtytime_expire_interval, 0u);
        EXPECT_FALSE(delayed_work_pending(&dirtytime_work)) << "0 stops the work";
        // Gives a run that had already started the chance to finish, to show that it does not arm
        // the work again.
        settle();
        EXPECT_FALSE(delayed_work_pending(&dirtytime_work));

        // A non-zero value runs the work at once; it then comes back every interval,
        // aligned to whole seconds.
        EXPECT_EQ(write_interval("43200"), 0);
        EXPECT_EQ(dirtytime_expire_interval, 43200u);
        settle();
        ASSERT_TRUE(delayed_work_pending(&dirtytime_work));
        long left = long(dirtytime_work.timer.expires - jiffies);
        // Aligning to whole seconds can move the expiry by up to a second either way, hence a
        // window of 43199 to 43201 seconds.
        EXPECT_GT(left, long(43199 * HZ));
        EXPECT_LE(left, long(43201 * HZ));
    });
}

// Ages the inode by setting its stamps back, then triggers the expiry work twice: once just before
// the interval has passed and once just after.
TEST(dirty_time, a_times_only_inode_is_written_by_the_first_expiry_run_after_the_interval)
{
    run([] {
        instance in = mount_wbfs();
        bdi_writeback *wb = in.wb();
        inode *a = wbfs_inode(in.sb(), 5001);
        __mark_inode_dirty(a, IST_DIRTY_TIME);
        ASSERT_EQ(list_of(a, wb), "dirty_time");
        EXPECT_FALSE(delayed_work_pending(&wb->dwork)) << "times alone do not arm the flusher";
        // As if it had been dirtied 2 s short of 12 hours ago, with the periodic flush due.
        unsigned long age = 43200 * HZ - 2000;
        a->dirtied_when = a->dirtied_time_when = jiffies - age;
        // Ten seconds is more than the flusher's 500 centisecond period, so a periodic pass is due
        // as soon as it wakes.
        wb->last_old_flush = jiffies - 10 * HZ;

        EXPECT_EQ(write_interval("43200"), 0); // runs the expiry work now
        settle();
        EXPECT_TRUE(wst.write_inode.empty()) << "not old enough";
        EXPECT_EQ(list_of(a, wb), "dirty_time");
        EXPECT_TRUE(a->i_state & IST_DIRTY_TIME);

        // The age is now at least 43198000 + 2500 = 43200500 ms, which is 500 ms past the
        // interval.
        msleep(2500);
        // Set back again because the 2.5 s slept are shorter than the flush period, so a pass made
        // in the first run could leave this one not due.
        wb->last_old_flush = jiffies - 10 * HZ;
        EXPECT_EQ(write_interval("43200"), 0);
        settle();
        EXPECT_EQ(inode_writes_of(5001), 1u);
        EXPECT_FALSE(a->i_state & IST_DIRTY_ALL);
        EXPECT_EQ(list_of(a, wb), "none");
        ASSERT_FALSE(wst.dirty_inode.empty());
        EXPECT_EQ(wst.dirty_inode.back().flags, int(IST_DIRTY_SYNC | IST_DIRTY_TIME)) << "the times handed over";
        iput(a);
        fs_test::unmount(in.m);
    });
}

TEST(simple_fsync_noflush, writes_metadata_unless_a_datasync_finds_only_times_dirty)
{
    run([] {
        instance in = mount_wbfs();
        inode *a = wbfs_inode(in.sb(), 5101);
        // Each row gives the flags to add, the datasync argument and the expected inode writes.
        // With datasync set, only IST_DIRTY_DATASYNC causes a write; IST_DIRTY_SYNC is passed over
        // just as the times are.
        struct row {
            const char *name;
            u32 dirty;
            int datasync;
            unsigned metadata_writes;
        } rows[] = {
            {"times only, datasync", IST_DIRTY_TIME, 1, 0},
            {"times only, full sync", IST_DIRTY_TIME, 0, 1},
            {"metadata, datasync", IST_DIRTY_SYNC, 1, 0},
            {"data-sync metadata, datasync", IST_DIRTY_DATASYNC, 1, 1},
            {"clean", 0, 0, 0},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.name);
            wst.write_inode.clear();
            // Every row has a dirty page, so the data write is checked even where no metadata
            // write is expected.
            dirty_pages(a, 1);
            if (r.dirty)
                __mark_inode_dirty(a, int(r.dirty));
            // A bare file on the stack, with just its mapping, inode and error position filled in.
            struct file f = {};
            f.f_mapping = a->i_mapping;
            f.f_inode = a;
            f.f_wb_err = errseq_sample(&a->i_mapping->wb_error);
            // The end offset is the largest loff_t, so the range covers the whole file.
            EXPECT_EQ(simple_fsync_noflush(&f, 0, 0x7fffffffffffffffll, r.datasync), 0);
            EXPECT_EQ(wst.write_inode.size(), r.metadata_writes);
            EXPECT_FALSE(xa_marked(&a->i_mapping->page_array, PAGECACHE_TAG_DIRTY)) << "the data was written";
            // Some rows leave the inode dirty. Cleaning it here keeps its flags out of the next
            // row, and the log is cleared before that row counts.
            write_inode_now(a, 1);
        }

        // The file's unseen writeback error is reported once.
        struct file f = {};
        f.f_mapping = a->i_mapping;
        f.f_inode = a;
        // Sampled before the failure, so the error counts as new to this file.
        f.f_wb_err = errseq_sample(&a->i_mapping->wb_error);
        dirty_pages(a, 1);
        wst.writepages_error = -EIO;
        EXPECT_EQ(simple_fsync_noflush(&f, 0, 0x7fffffffffffffffll, 0), -EIO);
        wst.writepages_error = 0;
        // The first call moved the file past the recorded error, and writes no longer fail, so
        // nothing is left to report.
        EXPECT_EQ(simple_fsync_noflush(&f, 0, 0x7fffffffffffffffll, 0), 0);
        iput(a);
        fs_test::unmount(in.m);
    });
}

} // namespace
} // namespace wb_test
