// Inode time stamps on the booted kernel: truncation to each granularity and range, multigrain
// change times (with a reader or a second writer stepping in before the exchange), delegated
// change times, the access-time policy and its update, the time updates of writes, privilege
// removal before a write, and the owner and set-group-id rules of new inodes.
#include <gtest/gtest.h>

#include <asm/test_points.h>
#include <tests/shared/warn_capture.h>
#include <hosted/clock.h>
#include <vorel/clocksource.h>
#include <vorel/irqflags.h>
#include <vorel/percpu-rwsem.h>
#include <vorel/timekeeping.h>
#include <vorel/writeback.h>

#include "attr_env.h"

using namespace vorel;
using namespace attr_test;

namespace {

struct inode_times : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        // The timekeeper on "timebase": the fine clock follows the virtual time between ticks.
        init_jiffies_clocksource();
        clocksource_done_booting();
        tfs = {};
    }
};

timespec64 ts(s64 sec, long nsec) { return {sec, nsec}; }
bool same(timespec64 a, timespec64 b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
// A whole second well before the clock's time.
s64 long_ago()
{
    timespec64 now;
    ktime_get_coarse_real_ts64_mg(&now);
    return now.tv_sec - 1000;
}

} // namespace

// Granularity 1 keeps the nanoseconds, 100 rounds them down, 10^9 drops them; 0 and 2*10^9 are
// reported and keep them.  Beyond the range the limit with 0 ns.
TEST_F(inode_times, truncation_follows_each_granularity_and_range)
{
    run([] {
        instance in;
        inode *i = in.file()->d_inode;
        struct row {
            unsigned gran;
            s64 min, max;
            timespec64 t, want;
            bool warns;
        } rows[] = {
            {1, -100, 5000, ts(1000, 123456789), ts(1000, 123456789), false},
            {100, -100, 5000, ts(1000, 123456789), ts(1000, 123456700), false},
            {100, -100, 5000, ts(1000, 99), ts(1000, 0), false},
            {1000000000, -100, 5000, ts(1000, 999999999), ts(1000, 0), false},
            {0, -100, 5000, ts(1000, 123456789), ts(1000, 123456789), true},
            {2000000000, -100, 5000, ts(1000, 123456789), ts(1000, 123456789), true},
            {1, -100, 5000, ts(5001, 7), ts(5000, 0), false},
            {1, -100, 5000, ts(5000, 7), ts(5000, 0), false},
            {1, -100, 5000, ts(-101, 7), ts(-100, 0), false},
            {1, -100, 5000, ts(-100, 7), ts(-100, 0), false},
            {1, -100, 5000, ts(4999, 999999999), ts(4999, 999999999), false},
            {1, TIME64_MIN, TIME64_MAX, ts(TIME64_MAX, 5), ts(TIME64_MAX, 0), false},
        };
        for (const row &r : rows) {
            in.sb->s_time_gran = r.gran;
            in.sb->s_time_min = r.min;
            in.sb->s_time_max = r.max;
            warn_capture w;
            timespec64 got = timestamp_truncate(r.t, i);
            EXPECT_TRUE(same(got, r.want)) << "gran " << r.gran << " t " << r.t.tv_sec << "." << r.t.tv_nsec
                                           << " got " << got.tv_sec << "." << got.tv_nsec;
            std::string log = w.take();
            EXPECT_EQ(w.traps, r.warns ? 1 : 0) << r.gran;
            if (r.warns)
                EXPECT_NE(log.find("invalid file time granularity: " + std::to_string(r.gran)), std::string::npos)
                    << log;
        }
        // What a file system of each granularity stores as the change time.
        for (unsigned gran : {1000000000u, 100u}) {
            in.sb->s_time_gran = gran;
            in.sb->s_time_min = TIME64_MIN;
            in.sb->s_time_max = TIME64_MAX;
            for (int k = 0; k < 50; k++) {
                timespec64 c = inode_set_ctime_current(i);
                EXPECT_EQ(c.tv_nsec % long(gran), 0);
                EXPECT_EQ(i->i_ctime_nsec % gran, 0u);
                EXPECT_EQ(current_time(i).tv_nsec % long(gran), 0);
            }
        }
        // A maximum below the clock: every stamp is the maximum with 0 ns.
        s64 max = long_ago();
        in.sb->s_time_gran = 1;
        in.sb->s_time_max = max;
        EXPECT_TRUE(same(inode_set_ctime_current(i), ts(max, 0)));
        EXPECT_TRUE(same(inode_get_ctime(i), ts(max, 0)));
        EXPECT_TRUE(same(current_time(i), ts(max, 0)));
    });
}

// Two changes within one coarse tick (interrupts off: the tick cannot move the coarse clock)
// share a change time unless a reader saw the first in between.
TEST_F(inode_times, multigrain_change_times_differ_after_a_query_within_one_tick)
{
    run([] {
        instance in;
        in.sb->s_time_gran = 1;
        inode *i = in.file()->d_inode;
        i->i_opflags |= IOPF_MGTIME;
        for (int k = 0; k < 20; k++) {
            unsigned long flags;
            local_irq_save(flags);
            timespec64 a = inode_set_ctime_current(i);
            timespec64 b = inode_set_ctime_current(i);
            // stat of a multigrain inode marks the change time seen.
            __atomic_fetch_or(&i->i_ctime_nsec, I_CTIME_QUERIED, __ATOMIC_SEQ_CST);
            hosted_clock_advance(100); // the fine clock moves, the coarse one waits for the tick
            timespec64 c = inode_set_ctime_current(i);
            timespec64 d = inode_set_ctime_current(i);
            __atomic_fetch_or(&i->i_ctime_nsec, I_CTIME_QUERIED, __ATOMIC_SEQ_CST);
            hosted_clock_advance(100);
            timespec64 cur = current_time(i);
            local_irq_restore(flags);
            EXPECT_TRUE(same(a, b)) << "without a reader the coarse time is shared";
            EXPECT_GT(timespec64_compare(&c, &b), 0) << "after a reader the next change is later";
            EXPECT_TRUE(same(c, d)) << "the fine time raised the coarse clock's floor";
            EXPECT_GT(timespec64_compare(&cur, &d), 0) << "current_time after a query is fine-grained";
            EXPECT_EQ(i->i_ctime_nsec & I_CTIME_QUERIED, I_CTIME_QUERIED);
            EXPECT_TRUE(same(inode_get_ctime(i), d));
        }
        // Without the multigrain flag the queried bit changes nothing and a store clears it.
        i->i_opflags &= ~IOPF_MGTIME;
        inode_set_ctime_current(i);
        EXPECT_EQ(i->i_ctime_nsec & I_CTIME_QUERIED, 0u);
    });
}

namespace {
struct cas_step {
    static inline int calls;
    static inline void (*action)(inode *);
    static void hook(inode *i)
    {
        if (calls++ == 0 && action)
            action(i);
    }
};
} // namespace

// A reader that only marks the time queried between the writer's read and its exchange makes it
// retry; a second writer that stored a newer time wins, and the first returns that time.
TEST_F(inode_times, multigrain_exchange_retries_over_a_reader_and_yields_to_a_newer_writer)
{
    run([] {
        instance in;
        in.sb->s_time_gran = 1;
        inode *i = in.file()->d_inode;
        i->i_opflags |= IOPF_MGTIME;
        s64 B = long_ago();
        inode_set_ctime_to_ts(i, ts(B, 5)); // long ago: the coarse clock is later
        static inode *target;
        target = i;

        cas_step::calls = 0;
        cas_step::action = [](inode *x) { __atomic_fetch_or(&x->i_ctime_nsec, I_CTIME_QUERIED, __ATOMIC_SEQ_CST); };
        hosted_ctime_cas_hook = cas_step::hook;
        timespec64 got = inode_set_ctime_current(i);
        hosted_ctime_cas_hook = nullptr;
        EXPECT_EQ(cas_step::calls, 2) << "one retry";
        EXPECT_TRUE(same(inode_get_ctime(i), got));
        EXPECT_EQ(i->i_ctime_nsec & I_CTIME_QUERIED, 0u) << "the stored time is unseen";

        static timespec64 other;
        __atomic_fetch_or(&i->i_ctime_nsec, I_CTIME_QUERIED, __ATOMIC_SEQ_CST);
        cas_step::calls = 0;
        cas_step::action = [](inode *x) {
            // The other writer stores a later, fine-grained time first.
            hosted_clock_advance(100);
            __atomic_fetch_or(&x->i_ctime_nsec, I_CTIME_QUERIED, __ATOMIC_SEQ_CST);
            other = inode_set_ctime_current(x);
        };
        hosted_ctime_cas_hook = cas_step::hook;
        timespec64 mine = inode_set_ctime_current(i);
        hosted_ctime_cas_hook = nullptr;
        EXPECT_TRUE(same(mine, other)) << "the loser returns the winner's time";
        EXPECT_TRUE(same(inode_get_ctime(i), other));
        EXPECT_EQ(cas_step::calls, 2) << "the winner's exchange, and no retry by the loser";

        // A delegated update loses the same way to a writer in between.
        inode_set_ctime_to_ts(i, ts(B, 5));
        cas_step::calls = 0;
        cas_step::action = [](inode *x) {
            hosted_clock_advance(100);
            __atomic_fetch_or(&x->i_ctime_nsec, I_CTIME_QUERIED, __ATOMIC_SEQ_CST);
            other = inode_set_ctime_current(x);
        };
        hosted_ctime_cas_hook = cas_step::hook;
        timespec64 deleg = inode_set_ctime_deleg(i, ts(B + 1, 0));
        hosted_ctime_cas_hook = nullptr;
        EXPECT_TRUE(same(deleg, other));
        EXPECT_TRUE(same(inode_get_ctime(i), other));
        EXPECT_GT(other.tv_sec, B + 1);
        (void)target;
    });
}

// A delegated change time only moves forward, and no further than the coarse clock.
TEST_F(inode_times, delegated_change_times_move_forward_up_to_the_coarse_clock)
{
    run([] {
        instance in;
        in.sb->s_time_gran = 1;
        s64 B = long_ago();
        for (bool mg : {false, true}) {
            inode *i = in.file()->d_inode;
            if (mg)
                i->i_opflags |= IOPF_MGTIME;
            inode_set_ctime_to_ts(i, ts(B, 500));
            for (timespec64 t : {ts(B, 500), ts(B, 499), ts(B - 1, 999999999), ts(B - 1005, 0)}) {
                EXPECT_TRUE(same(inode_set_ctime_deleg(i, t), ts(B, 500))) << t.tv_sec << "." << t.tv_nsec;
                EXPECT_TRUE(same(inode_get_ctime(i), ts(B, 500)));
            }
            EXPECT_TRUE(same(inode_set_ctime_deleg(i, ts(B, 501)), ts(B, 501)));
            EXPECT_TRUE(same(inode_get_ctime(i), ts(B, 501)));
            timespec64 before, after;
            ktime_get_coarse_real_ts64_mg(&before);
            timespec64 far = {before.tv_sec + 100000, 0};
            timespec64 got = inode_set_ctime_deleg(i, far);
            ktime_get_coarse_real_ts64_mg(&after);
            EXPECT_GE(timespec64_compare(&got, &before), 0) << mg;
            EXPECT_LE(timespec64_compare(&got, &after), 0) << mg;
            EXPECT_TRUE(same(inode_get_ctime(i), got));
            // Truncated to the granularity after the clamp.
            in.sb->s_time_gran = 1000000000;
            inode_set_ctime_to_ts(i, ts(B, 0));
            EXPECT_TRUE(same(inode_set_ctime_deleg(i, ts(B + 1, 999)), ts(B + 1, 0)));
            EXPECT_TRUE(same(inode_set_ctime_deleg(i, ts(B + 1, 5)), ts(B + 1, 0))) << "equal after truncation";
            in.sb->s_time_gran = 1;
        }
    });
}

// Relative access times: a modification or change not before the access time, or a day since
// it, asks for an update; 86399 s does not.  Interrupts stay off so that the clock stands still.
TEST_F(inode_times, relatime_updates_after_changes_and_once_a_day)
{
    run([] {
        instance in;
        in.sb->s_time_gran = 1;
        dentry *d = in.file();
        inode *i = d->d_inode;
        in.vfs()->mnt_flags |= MNT_RELATIME;
        path p = in.at(d);
        struct row {
            s64 atime_ago, mtime_ago, ctime_ago; // seconds before now
            bool update;
        } rows[] = {
            {100, 100, 200, true},   // modified at the access time
            {100, 50, 200, true},    // modified after it
            {100, 200, 100, true},   // changed at the access time
            {100, 200, 50, true},    // changed after it
            {86400, 90000, 90000, true},
            {86401, 90000, 90000, true},
            {86399, 90000, 90000, false},
            {100, 200, 200, false},
        };
        for (const row &r : rows) {
            unsigned long flags;
            local_irq_save(flags);
            timespec64 now = current_time(i);
            set_times(i, ts(now.tv_sec - r.atime_ago, now.tv_nsec), ts(now.tv_sec - r.mtime_ago, now.tv_nsec),
                      ts(now.tv_sec - r.ctime_ago, now.tv_nsec));
            bool got = atime_needs_update(&p, i);
            local_irq_restore(flags);
            EXPECT_EQ(got, r.update) << r.atime_ago << " " << r.mtime_ago << " " << r.ctime_ago;
        }
        // A read updates the access time once after a modification; the next one does not.
        timespec64 now = current_time(i);
        set_times(i, ts(now.tv_sec - 10, 0), ts(now.tv_sec - 5, 0), ts(now.tv_sec - 20, 0));
        touch_atime(&p);
        timespec64 a1 = inode_get_atime(i);
        EXPECT_GT(a1.tv_sec, now.tv_sec - 5);
        EXPECT_FALSE(atime_needs_update(&p, i));
        touch_atime(&p);
        EXPECT_TRUE(same(inode_get_atime(i), a1));
    });
}

// The flags of the inode, the super block and the mount that keep access times, an owner the
// mount cannot show, and a frozen file system (skipped without waiting or error).
TEST_F(inode_times, access_time_updates_are_prevented_by_flags_unmapped_owners_and_freezes)
{
    run([] {
        instance in;
        in.sb->s_time_gran = 1;
        s64 T0 = long_ago();
        dentry *f = in.file();
        dentry *dir = in.file(S_IFDIR | 0755);
        enum what { inode_noatime, sb_rdonly, sb_noatime, sb_nodiratime, mnt_noatime, mnt_nodiratime, unmapped };
        struct row {
            what w;
            bool on_dir;
            bool update;
        } rows[] = {
            {inode_noatime, false, false}, {sb_rdonly, false, false},    {sb_noatime, false, false},
            {sb_noatime, true, false},     {sb_nodiratime, true, false}, {sb_nodiratime, false, true},
            {mnt_noatime, false, false},   {mnt_noatime, true, false},   {mnt_nodiratime, true, false},
            {mnt_nodiratime, false, true}, {unmapped, false, false},
        };
        for (const row &r : rows) {
            dentry *d = r.on_dir ? dir : f;
            inode *i = d->d_inode;
            path p = in.at(d);
            set_times(i, ts(T0, 0), ts(T0, 0), ts(T0, 0));
            EXPECT_TRUE(atime_needs_update(&p, i)) << "baseline";
            switch (r.w) {
            case inode_noatime: i->i_flags |= INF_NOATIME; break;
            case sb_rdonly: in.sb->s_flags |= SBF_RDONLY; break;
            case sb_noatime: in.sb->s_flags |= SBF_NOATIME; break;
            case sb_nodiratime: in.sb->s_flags |= SBF_NODIRATIME; break;
            case mnt_noatime: in.vfs()->mnt_flags |= MNT_NOATIME; break;
            case mnt_nodiratime: in.vfs()->mnt_flags |= MNT_NODIRATIME; break;
            case unmapped: in.vfs()->mnt_idmap = &invalid_mnt_idmap; break;
            }
            EXPECT_EQ(atime_needs_update(&p, i), r.update) << int(r.w) << " dir " << r.on_dir;
            fields before = snap(i);
            touch_atime(&p);
            if (!r.update)
                EXPECT_TRUE(snap(i) == before) << int(r.w);
            else
                EXPECT_GT(i->i_atime_sec, T0);
            i->i_flags &= ~INF_NOATIME;
            in.sb->s_flags &= ~(SBF_RDONLY | SBF_NOATIME | SBF_NODIRATIME);
            in.vfs()->mnt_flags &= ~(MNT_NOATIME | MNT_NODIRATIME);
            in.vfs()->mnt_idmap = &nop_mnt_idmap;
        }

        // Frozen for writing: the update is skipped, nothing waits.
        inode *i = f->d_inode;
        path p = in.at(f);
        set_times(i, ts(T0, 0), ts(T0, 0), ts(T0, 0));
        percpu_down_write(&in.sb->s_writers.rw_sem[0]);
        ops = {};
        touch_atime(&p);
        EXPECT_EQ(i->i_atime_sec, T0);
        EXPECT_EQ(ops.update_time, 0);
        percpu_up_write(&in.sb->s_writers.rw_sem[0]);
        // A read-only mount refuses write access: no update either.
        in.vfs()->mnt_flags |= MNT_READONLY;
        touch_atime(&p);
        EXPECT_EQ(i->i_atime_sec, T0);
        EXPECT_EQ(ops.update_time, 0);
        in.vfs()->mnt_flags &= ~MNT_READONLY;
        touch_atime(&p);
        EXPECT_GT(i->i_atime_sec, T0);
        EXPECT_EQ(ops.update_time, 1);
        EXPECT_EQ(i->i_state & IST_DIRTY_SYNC, IST_DIRTY_SYNC);
    });
}

// The dirty bits of each kind, the change counter, the non-blocking refusals and an unknown kind.
TEST_F(inode_times, update_time_gives_dirty_bits_per_kind_and_refuses_what_cannot_wait)
{
    run([] {
        instance in;
        in.sb->s_time_gran = 1;
        s64 T0 = long_ago();
        struct row {
            unsigned long sb_flags;
            int kind, flags;
            int want;
        } rows[] = {
            {0, S_ATIME_UPDATE, 0, int(IST_DIRTY_SYNC)},
            {SBF_LAZYTIME, S_ATIME_UPDATE, 0, int(IST_DIRTY_TIME)},
            {0, S_CMTIME_UPDATE, 0, int(IST_DIRTY_SYNC)},
            {SBF_LAZYTIME, S_CMTIME_UPDATE, 0, int(IST_DIRTY_TIME)},
            {SBF_I_VERSION, S_CMTIME_UPDATE, IOCB_NOWAIT, -EAGAIN},
            {SBF_I_VERSION, S_CMTIME_UPDATE, 0, int(IST_DIRTY_SYNC)},
            {SBF_I_VERSION | SBF_LAZYTIME, S_CMTIME_UPDATE, IOCB_NOWAIT, int(IST_DIRTY_TIME)},
            {SBF_I_VERSION | SBF_LAZYTIME, S_CMTIME_UPDATE, 0, int(IST_DIRTY_TIME)},
        };
        for (const row &r : rows) {
            in.sb->s_flags = (in.sb->s_flags & ~(SBF_LAZYTIME | SBF_I_VERSION)) | r.sb_flags;
            inode *i = in.file()->d_inode;
            set_times(i, ts(T0, 0), ts(T0, 0), ts(T0, 0));
            atomic64_set(&i->i_version, 6);
            EXPECT_EQ(inode_update_time(i, r.kind, r.flags), r.want) << r.sb_flags << " " << r.kind;
            if (r.want == -EAGAIN)
                EXPECT_EQ(i->i_mtime_sec, T0);
            else if (r.kind == S_CMTIME_UPDATE)
                EXPECT_GT(i->i_mtime_sec, T0);
            else
                EXPECT_GT(i->i_atime_sec, T0);
            // Without lazy times a change forces the counter on; lazily it moves only when queried.
            s64 want_version = (r.sb_flags & SBF_I_VERSION) && r.kind == S_CMTIME_UPDATE && !r.flags &&
                                       !(r.sb_flags & SBF_LAZYTIME)
                                   ? 8
                                   : 6;
            EXPECT_EQ(atomic64_read(&i->i_version), want_version) << r.sb_flags;
            // A second update of the same kind in the same instant changes nothing.
            if (r.want > 0 && r.kind == S_ATIME_UPDATE) {
                unsigned long flags;
                local_irq_save(flags);
                inode_update_time(i, r.kind, 0);
                int again = inode_update_time(i, r.kind, 0);
                local_irq_restore(flags);
                EXPECT_EQ(again, 0);
            }
        }
        // A queried counter refuses a non-blocking lazy update too, and is moved by a blocking one.
        in.sb->s_flags |= SBF_I_VERSION | SBF_LAZYTIME;
        inode *i = in.file()->d_inode;
        set_times(i, ts(T0, 0), ts(T0, 0), ts(T0, 0));
        atomic64_set(&i->i_version, 7);
        EXPECT_EQ(inode_update_time(i, S_CMTIME_UPDATE, IOCB_NOWAIT), -EAGAIN);
        EXPECT_EQ(inode_update_time(i, S_CMTIME_UPDATE, 0), int(IST_DIRTY_TIME | IST_DIRTY_SYNC));
        EXPECT_EQ(atomic64_read(&i->i_version), 8);

        // Kind 2: one warning however often, -EIO.
        warn_capture w;
        EXPECT_EQ(inode_update_time(i, 2, 0), -EIO);
        EXPECT_EQ(inode_update_time(i, 2, 0), -EIO);
        EXPECT_EQ(w.traps, 1);
    });
}

namespace {
int dirty_inode_calls;
void counting_dirty_inode(inode *, int) { dirty_inode_calls++; }
constexpr super_ops dirty_sops = {.alloc_inode = nullptr, .destroy_inode = nullptr, .free_inode = nullptr,
                                  .dirty_inode = counting_dirty_inode, .write_inode = testfs_write_inode,
                                  .drop_inode = nullptr, .evict_inode = testfs_evict_inode};
} // namespace

// generic_update_time marks the inode dirty, unless marking could block a non-blocking caller.
TEST_F(inode_times, generic_update_time_marks_dirty_or_refuses_a_blocking_dirty_inode)
{
    run([] {
        instance in;
        in.sb->s_time_gran = 1;
        s64 T0 = long_ago();
        inode *i = in.file()->d_inode;
        set_times(i, ts(T0, 0), ts(T0, 0), ts(T0, 0));
        EXPECT_EQ(generic_update_time(i, S_CMTIME_UPDATE, IOCB_NOWAIT), 0);
        EXPECT_EQ(i->i_state & IST_DIRTY_SYNC, IST_DIRTY_SYNC);
        const super_ops *old = in.sb->s_op;
        in.sb->s_op = &dirty_sops;
        dirty_inode_calls = 0;
        inode *j = in.file()->d_inode;
        set_times(j, ts(T0, 0), ts(T0, 0), ts(T0, 0));
        EXPECT_EQ(generic_update_time(j, S_CMTIME_UPDATE, IOCB_NOWAIT), -EAGAIN);
        EXPECT_EQ(j->i_mtime_sec, T0);
        EXPECT_EQ(dirty_inode_calls, 0);
        EXPECT_EQ(generic_update_time(j, S_CMTIME_UPDATE, 0), 0);
        EXPECT_EQ(dirty_inode_calls, 1);
        in.sb->s_op = old;
    });
}

// A file with the no-time-update mode bit or an inode with INF_NOCMTIME: nothing is asked of
// the file system and nothing changes; otherwise the update runs through the slot.
TEST_F(inode_times, file_update_time_skips_no_time_update_files)
{
    run([] {
        instance in;
        in.sb->s_time_gran = 1;
        s64 T0 = long_ago();
        struct row {
            fmode_t mode;
            u32 iflags;
            bool readonly_mount;
            bool updates;
        } rows[] = {
            {FMODE_NOCMTIME, 0, false, false},
            {0, INF_NOCMTIME, false, false},
            {0, 0, true, false},
            {0, 0, false, true},
            {FMODE_WRITER, 0, false, true},
        };
        for (const row &r : rows) {
            dentry *d = in.file();
            inode *i = d->d_inode;
            i->i_flags |= r.iflags;
            set_times(i, ts(T0, 0), ts(T0, 0), ts(T0, 0));
            if (r.readonly_mount)
                in.vfs()->mnt_flags |= MNT_READONLY;
            open_file f(in, d, FMODE_WRITE | r.mode);
            int writers = in.mnt->mnt_writers;
            fields before = snap(i);
            ops = {};
            EXPECT_EQ(file_update_time(&f.f), 0);
            EXPECT_EQ(in.mnt->mnt_writers, writers) << "write access is given back";
            EXPECT_EQ(ops.update_time, r.updates ? 1 : 0) << r.mode << " " << r.iflags;
            if (r.updates) {
                EXPECT_GT(i->i_mtime_sec, T0);
                EXPECT_TRUE(same(inode_get_mtime(i), inode_get_ctime(i)));
            } else {
                EXPECT_TRUE(snap(i) == before);
            }
            in.vfs()->mnt_flags &= ~MNT_READONLY;
        }
        // Times already current: no update, unless the change counter was queried.
        in.sb->s_flags |= SBF_I_VERSION;
        dentry *d = in.file();
        inode *i = d->d_inode;
        open_file f(in, d);
        unsigned long flags;
        local_irq_save(flags);
        timespec64 now = current_time(i);
        set_times(i, now, now, now);
        ops = {};
        EXPECT_EQ(file_update_time(&f.f), 0);
        int quiet = ops.update_time;
        atomic64_set(&i->i_version, 3);
        EXPECT_EQ(file_update_time(&f.f), 0);
        local_irq_restore(flags);
        EXPECT_EQ(quiet, 0);
        EXPECT_EQ(ops.update_time, 1);
        EXPECT_EQ(atomic64_read(&i->i_version), 4);
    });
}

// A write by an ordinary user clears S_ISUID through notify_change; set-group-id without group
// execute goes only for a caller outside the group without capability 4; a non-blocking write
// gets -EAGAIN and changes nothing; INF_NOSEC follows where the super block allows it.
TEST_F(inode_times, privilege_removal_before_a_write)
{
    run([] {
        instance in;
        struct row {
            umode_t mode;
            kgid_t caller_gid;
            kernel_cap_t caps;
            umode_t after;
        } rows[] = {
            {S_IFREG | 04755, 1000, 0, S_IFREG | 0755},
            {S_IFREG | 06755, 1000, 0, S_IFREG | 0755},
            {S_IFREG | 02755, 1000, 0, S_IFREG | 0755},          // group execute: always goes
            {S_IFREG | 02644, 50, 0, S_IFREG | 02644},           // in the group: kept
            {S_IFREG | 02644, 1000, 0, S_IFREG | 0644},          // outside the group: goes
            {S_IFREG | 02644, 1000, cap(CAP_FSETID), S_IFREG | 02644},
            {S_IFREG | 04755, 1000, cap(CAP_FSETID), S_IFREG | 04755},
            {S_IFREG | 0755, 1000, 0, S_IFREG | 0755},
            {S_IFDIR | 04755, 1000, 0, S_IFDIR | 04755}, // not a regular file
        };
        for (const row &r : rows) {
            dentry *d = in.file(r.mode, 1000, 50);
            inode *i = d->d_inode;
            open_file f(in, d);
            ops = {};
            {
                as_user u(1000, r.caller_gid, r.caps);
                inode_lock(i);
                EXPECT_EQ(file_remove_privs(&f.f), 0);
                inode_unlock(i);
            }
            EXPECT_EQ(i->i_mode, r.after) << std::oct << r.mode << " gid " << std::dec << r.caller_gid;
            EXPECT_EQ(ops.setattr, r.after != r.mode ? 1 : 0) << "through notify_change";
            EXPECT_EQ(i->i_flags & INF_NOSEC, 0u) << "the super block does not allow it";
        }

        // Non-blocking: -EAGAIN, nothing changes.
        dentry *d = in.file(S_IFREG | 04755, 1000, 50);
        inode *i = d->d_inode;
        open_file f(in, d);
        fields before = snap(i);
        {
            as_user u(1000, 1000);
            EXPECT_EQ(file_remove_privs_flags(&f.f, IOCB_NOWAIT), -EAGAIN);
            kiocb iocb;
            init_sync_kiocb(&iocb, &f.f);
            iocb.ki_flags = IOCB_NOWAIT;
            EXPECT_EQ(kiocb_modified(&iocb), -EAGAIN);
        }
        EXPECT_TRUE(snap(i) == before);

        // With SBF_NOSEC the inode is marked once nothing set-id is left, and later writes skip
        // the checks.
        in.sb->s_flags |= SBF_NOSEC;
        {
            as_user u(1000, 1000);
            inode_lock(i);
            EXPECT_EQ(file_modified(&f.f), 0);
            inode_unlock(i);
        }
        EXPECT_EQ(i->i_mode, S_IFREG | 0755);
        EXPECT_EQ(i->i_flags & INF_NOSEC, INF_NOSEC);
        i->i_mode = S_IFREG | 04755; // set behind the VFS's back: the mark says no checks
        ops = {};
        {
            as_user u(1000, 1000);
            EXPECT_EQ(file_remove_privs(&f.f), 0);
        }
        EXPECT_EQ(i->i_mode, S_IFREG | 04755);
        EXPECT_EQ(ops.setattr, 0);
        // A kept set-group-id bit leaves the mark off.
        dentry *g = in.file(S_IFREG | 02644, 1000, 50);
        open_file gf(in, g);
        {
            as_user u(1000, 50);
            EXPECT_EQ(file_remove_privs(&gf.f), 0);
        }
        EXPECT_EQ(g->d_inode->i_flags & INF_NOSEC, 0u);
        // A mode change that sets a set-id bit takes the mark away again.
        {
            inode_lock(i);
            iattr a = {};
            a.ia_valid = IA_MODE;
            a.ia_mode = S_IFREG | 02755;
            EXPECT_EQ(notify_change(&nop_mnt_idmap, d, &a, nullptr), 0);
            inode_unlock(i);
        }
        EXPECT_EQ(i->i_flags & INF_NOSEC, 0u);
    });
}

// New inodes: the owner is the caller; in a set-group-id directory the group is the
// directory's, and a new directory keeps the bit.
TEST_F(inode_times, new_inodes_take_owner_group_and_set_group_id_from_the_directory)
{
    run([] {
        instance in;
        dentry *sgid_dir = in.file(S_IFDIR | 02775, 0, 77);
        dentry *plain_dir = in.file(S_IFDIR | 0775, 0, 77);
        struct row {
            dentry *dir;
            umode_t mode;
            kgid_t gid;
            umode_t want_mode;
        } rows[] = {
            {sgid_dir, S_IFDIR | 0755, 77, S_IFDIR | 02755},
            {sgid_dir, S_IFREG | 0644, 77, S_IFREG | 0644},
            {plain_dir, S_IFDIR | 0755, 9, S_IFDIR | 0755},
            {plain_dir, S_IFREG | 0644, 9, S_IFREG | 0644},
            {nullptr, S_IFREG | 0644, 9, S_IFREG | 0644},
        };
        as_user u(1234, 9);
        for (const row &r : rows) {
            inode *i = new_inode(in.sb);
            inode_init_owner(&nop_mnt_idmap, i, r.dir ? r.dir->d_inode : nullptr, r.mode);
            EXPECT_EQ(i->i_uid, 1234u);
            EXPECT_EQ(i->i_gid, r.gid);
            EXPECT_EQ(i->i_mode, r.want_mode) << std::oct << r.mode;
            iput(i);
        }
    });
}

TEST_F(inode_times, mode_strip_sgid_as_a_table)
{
    run([] {
        instance in;
        dentry *sgid_dir = in.file(S_IFDIR | 02775, 0, 77);
        dentry *plain_dir = in.file(S_IFDIR | 0775, 0, 77);
        struct row {
            dentry *dir;
            umode_t mode;
            kgid_t caller_gid;
            kernel_cap_t caps;
            umode_t want;
        } rows[] = {
            {sgid_dir, S_IFREG | 02755, 9, 0, S_IFREG | 0755},            // outside the group
            {sgid_dir, S_IFREG | 02755, 77, 0, S_IFREG | 02755},          // in it
            {sgid_dir, S_IFREG | 02755, 9, cap(CAP_FSETID), S_IFREG | 02755},
            {sgid_dir, S_IFREG | 02745, 9, 0, S_IFREG | 02745},           // no group execute
            {sgid_dir, S_IFDIR | 02755, 9, 0, S_IFDIR | 02755},           // a directory
            {plain_dir, S_IFREG | 02755, 9, 0, S_IFREG | 02755},          // no set-group-id parent
            {nullptr, S_IFREG | 02755, 9, 0, S_IFREG | 02755},
            {sgid_dir, S_IFREG | 0755, 9, 0, S_IFREG | 0755},
        };
        for (const row &r : rows) {
            as_user u(1234, r.caller_gid, r.caps);
            EXPECT_EQ(mode_strip_sgid(&nop_mnt_idmap, r.dir ? r.dir->d_inode : nullptr, r.mode), r.want)
                << std::oct << r.mode << std::dec << " gid " << r.caller_gid;
        }
    });
}
