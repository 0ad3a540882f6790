// timerfd on the booted kernel, in virtual time: clocks, flags and records and their errors,
// expiries (one-shot, periodic, a 1 ns interval bounded by the reads), disarming, cancel-on-set
// (a wall-clock change, a resume that injects sleep time, a storm of changes with waiting
// readers), the 16-byte records, time-namespace offsets, fdinfo, and the lifetimes of contexts
// whose files are released with timers armed and clock changes under way.
#include <gtest/gtest.h>

#include "fdevent_env.h"
#include "../time/time_env.h"
#include "../vm/vm_calls.h"

#include <vorel/capability.h>
#include <vorel/clocksource.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/time_namespace.h>
#include <vorel/timekeeping.h>
#include <vorel/user_namespace.h>
#include <vorel/err.h>

using namespace vorel;
using namespace fdevent_test;

namespace {

struct timerfd_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr s64 MS = NSEC_PER_MSEC;

void set_wall_clock(time64_t sec)
{
    timespec64 ts = {sec, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
}

} // namespace

TEST_F(timerfd_t, clocks_flags_and_records)
{
    run_ep([] {
        struct create_row {
            int clockid, flags;
            long expect;
        } creates[] = {
            {0, 0, 0}, {1, 0, 0}, {7, 0, 0}, {8, 0, 0}, {9, 0, 0}, {1, TMRFD_NONBLOCK | TMRFD_CLOEXEC, 0},
            {2, 0, -EINVAL}, {3, 0, -EINVAL}, {4, 0, -EINVAL}, {5, 0, -EINVAL}, {6, 0, -EINVAL},
            {10, 0, -EINVAL}, {11, 0, -EINVAL}, {-1, 0, -EINVAL}, {1, 0x1, -EINVAL}, {1, 0x4000, -EINVAL},
        };
        for (const create_row &r : creates) {
            long fd = tfd(r.clockid, r.flags);
            if (r.expect == 0) {
                EXPECT_GE(fd, 0) << "clock " << r.clockid;
                if (fd >= 0) {
                    EXPECT_EQ(epoll_test::anon_name(fd), "anon_inode:[timerfd]");
                    EXPECT_EQ(bool(file_of_fd(int(fd))->f_flags & O_NONBLOCK), bool(r.flags & TMRFD_NONBLOCK));
                    close_fd_(fd);
                }
            } else {
                EXPECT_EQ(fd, r.expect) << "clock " << r.clockid << " flags " << r.flags;
            }
        }
        // The alarm clocks need capability 35, at creation and at every settime.
        long alarm_fd = tfd(8);
        ASSERT_GE(alarm_fd, 0);
        {
            vm_calls::without_cap w(CAP_WAKE_ALARM);
            EXPECT_EQ(tfd(8), -EPERM);
            EXPECT_EQ(tfd(9), -EPERM);
            EXPECT_GE(tfd(1), 0);
            EXPECT_EQ(settime(alarm_fd, 0, timer_rec(10 * MS, 0)).r, -EPERM);
        }
        EXPECT_EQ(settime(alarm_fd, 0, timer_rec(10 * MS, 0)).r, 0);

        long fd = tfd(1);
        long efd = epoll_test::efd(0);
        struct set_row {
            const char *what;
            long fd;
            int flags;
            timerfd_spec_record v;
            long expect;
        } sets[] = {
            {"settime flags 4", fd, 4, timer_rec(MS, 0), -EINVAL},
            {"settime flags 7", fd, 7, timer_rec(MS, 0), -EINVAL},
            {"negative value seconds", fd, 0, {0, 0, -1, 0}, -EINVAL},
            {"negative interval seconds", fd, 0, {-1, 0, 1, 0}, -EINVAL},
            {"value nanoseconds 1e9", fd, 0, {0, 0, 0, 1000000000}, -EINVAL},
            {"interval nanoseconds 1e9", fd, 0, {0, 1000000000, 1, 0}, -EINVAL},
            {"negative nanoseconds", fd, 0, {0, 0, 0, -1}, -EINVAL},
            {"not a timerfd", efd, 0, timer_rec(MS, 0), -EINVAL},
            {"closed descriptor", 61, 0, timer_rec(MS, 0), -EBADF},
            {"largest valid", fd, 0, {0, 999999999, 100, 999999999}, 0},
        };
        for (const set_row &r : sets)
            EXPECT_EQ(settime(r.fd, r.flags, r.v).r, r.expect) << r.what;
        EXPECT_EQ(gettime(efd).r, -EINVAL);
        EXPECT_EQ(gettime(61).r, -EBADF);
        // Records that cannot be read or written.
        void *bad = test_user::unmapped();
        timerfd_spec_record v = timer_rec(MS, 0);
        void *u = test_user::place(&v, sizeof v);
        EXPECT_EQ(sc(sys_timerfd_settime, unsigned(fd), 0, uaddr(bad), 0), -EFAULT);
        EXPECT_EQ(sc(sys_timerfd_settime, unsigned(fd), 0, uaddr(u), uaddr(bad)), -EFAULT);
        EXPECT_EQ(sc(sys_timerfd_settime, unsigned(fd), 0, uaddr(u), 0), 0) << "no old record asked";
        EXPECT_EQ(sc(sys_timerfd_gettime, unsigned(fd), uaddr(bad)), -EFAULT);
        EXPECT_EQ(sc(sys_timerfd_settime32, unsigned(fd), 0, uaddr(bad), 0), -EFAULT);
        EXPECT_EQ(sc(sys_timerfd_gettime32, unsigned(fd), uaddr(bad)), -EFAULT);
    });
}

// One-shot and periodic expiries, counted by the reads.
TEST_F(timerfd_t, expiries)
{
    run_ep([] {
        long nb = tfd(1, TMRFD_NONBLOCK);
        long fd = tfd(1);
        EXPECT_EQ(read_count(nb).n, -EAGAIN) << "disarmed";
        EXPECT_EQ(read_count(fd, 4).n, -EINVAL);
        EXPECT_EQ(read_count(nb, 7).n, -EINVAL);

        // A relative one-shot timer of 10 ms read after 50 ms: 1.
        ASSERT_EQ(settime(nb, 0, timer_rec(10 * MS, 0)).r, 0);
        EXPECT_EQ(read_count(nb).n, -EAGAIN) << "not expired yet";
        sleep_ms(50);
        EXPECT_EQ(poll_of(nb), POLLIN);
        count c = read_count(nb, 16);
        EXPECT_EQ(c.n, 8);
        EXPECT_EQ(c.v, 1u);
        EXPECT_EQ(poll_of(nb), 0u);
        EXPECT_EQ(read_count(nb).n, -EAGAIN);
        // gettime of the expired one-shot: value 0, interval 0.
        set_result g = gettime(nb);
        EXPECT_EQ(g.r, 0);
        EXPECT_EQ(value_ns(g.old), 0);
        EXPECT_EQ(interval_ns(g.old), 0);

        // A periodic 10 ms timer read after 55 ms: 5, next expiry at 60 ms.
        s64 t0 = ktime_get();
        ASSERT_EQ(settime(nb, 0, timer_rec(10 * MS, 10 * MS)).r, 0);
        sleep_ms(55);
        s64 now = ktime_get();
        ASSERT_GE(now - t0, 55 * MS);
        ASSERT_LT(now - t0, 60 * MS);
        c = read_count(nb);
        EXPECT_EQ(c.v, 5u);
        EXPECT_EQ(hrtimer_get_expires(&tctx(nb)->t.tmr) - t0, 60 * MS);
        g = gettime(nb);
        EXPECT_NEAR(double(value_ns(g.old)), double(t0 + 60 * MS - now), 1e6);
        EXPECT_EQ(interval_ns(g.old), 10 * MS);

        // A blocking read waits for the expiry.
        ASSERT_EQ(settime(fd, 0, timer_rec(10 * MS, 0)).r, 0);
        t0 = ktime_get();
        c = read_count(fd);
        EXPECT_EQ(c.v, 1u);
        EXPECT_GE(ktime_get() - t0, 10 * MS);
        EXPECT_LT(ktime_get() - t0, 12 * MS);

        // settime with value 0 disarms and returns the old remaining time and interval.
        ASSERT_EQ(settime(fd, 0, timer_rec(100 * MS, 20 * MS)).r, 0);
        t0 = ktime_get();
        sleep_ms(30);
        now = ktime_get();
        set_result s = settime(fd, 0, timer_rec(0, 0));
        EXPECT_EQ(s.r, 0);
        EXPECT_NEAR(double(value_ns(s.old)), double(t0 + 100 * MS - now), 1e6);
        EXPECT_EQ(interval_ns(s.old), 20 * MS);
        g = gettime(fd);
        EXPECT_EQ(value_ns(g.old), 0);
        EXPECT_EQ(interval_ns(g.old), 0);
        sleep_ms(200);
        EXPECT_EQ(poll_of(fd), 0u) << "disarmed";
    });
}

// A 1 ns periodic timer fires once and waits to be caught up: the callbacks are bounded by the
// reads, gettime and settime.
TEST_F(timerfd_t, a_one_nanosecond_interval_is_not_rearmed_between_reads)
{
    run_ep([] {
        long fd = tfd(1, TMRFD_NONBLOCK);
        s64 t0 = ktime_get();
        ASSERT_EQ(settime(fd, 0, timer_rec(1, 1)).r, 0);
        sleep_ms(10);
        timerfd_ctx *ctx = tctx(fd);
        EXPECT_EQ(ctx->ticks, 1u) << "one callback in 10 ms";
        EXPECT_FALSE(hrtimer_is_queued(&ctx->t.tmr));
        s64 now = ktime_get();
        count c = read_count(fd);
        EXPECT_EQ(c.n, 8);
        // The read counts the expiries it caught up (the timer core forwards by at least its
        // resolution, so at most one per nanosecond).
        EXPECT_GE(c.v, 2u);
        EXPECT_LE(s64(c.v), now - t0);
        EXPECT_TRUE(hrtimer_is_queued(&ctx->t.tmr)) << "re-armed by the read";
        sleep_ms(5);
        EXPECT_EQ(ctx->ticks, 1u);
        set_result g = gettime(fd);
        EXPECT_GE(ctx->ticks, 1u);
        EXPECT_EQ(interval_ns(g.old), 1);
        ASSERT_EQ(settime(fd, 0, timer_rec(0, 0)).r, 0);
    });
}

// An absolute real-time timer with cancel-on-set: a wall-clock change cancels it once.
TEST_F(timerfd_t, cancel_on_set)
{
    run_ep([] {
        set_wall_clock(1700000000);
        long fd = tfd(CLOCK_REALTIME, TMRFD_NONBLOCK);
        timerfd_spec_record abs = timer_rec(0, 0);
        abs.value_sec = 1700003600;
        ASSERT_EQ(settime(fd, TMRFD_ABSTIME | TMRFD_CANCEL_ON_SET, abs).r, 0);
        sleep_ms(5);
        EXPECT_EQ(poll_of(fd), 0u) << "time passing is no change of the clock";
        set_wall_clock(1650000000);
        EXPECT_EQ(poll_of(fd), POLLIN);
        EXPECT_EQ(read_count(fd).n, -ECANCELED);
        EXPECT_EQ(read_count(fd).n, -EAGAIN) << "reported once";
        EXPECT_EQ(poll_of(fd), 0u);

        // A settime while cancelled arms the timer and returns -ECANCELED.
        set_wall_clock(1700000000);
        set_result s = settime(fd, TMRFD_ABSTIME | TMRFD_CANCEL_ON_SET, abs);
        EXPECT_EQ(s.r, -ECANCELED);
        EXPECT_NEAR(double(value_ns(gettime(fd).old)), 3600.0 * NSEC_PER_SEC, 1e6) << "armed";
        EXPECT_EQ(read_count(fd).n, -EAGAIN);
        ASSERT_EQ(settime(fd, TMRFD_ABSTIME | TMRFD_CANCEL_ON_SET, abs).r, 0);

        // No effect without the absolute flag, or on the monotonic clock.
        long rel = tfd(CLOCK_REALTIME, TMRFD_NONBLOCK);
        ASSERT_EQ(settime(rel, TMRFD_CANCEL_ON_SET, timer_rec(3600 * NSEC_PER_SEC, 0)).r, 0);
        long mono = tfd(CLOCK_MONOTONIC, TMRFD_NONBLOCK);
        timerfd_spec_record mabs = timer_rec(ktime_get() + 3600 * NSEC_PER_SEC, 0);
        ASSERT_EQ(settime(mono, TMRFD_ABSTIME | TMRFD_CANCEL_ON_SET, mabs).r, 0);
        // A cancel-on-set timer set again without the flag leaves the list.
        long left = tfd(CLOCK_REALTIME, TMRFD_NONBLOCK);
        ASSERT_EQ(settime(left, TMRFD_ABSTIME | TMRFD_CANCEL_ON_SET, abs).r, 0);
        ASSERT_EQ(settime(left, TMRFD_ABSTIME, abs).r, 0);
        set_wall_clock(1690000000);
        for (long x : {rel, mono, left}) {
            EXPECT_EQ(poll_of(x), 0u) << x;
            EXPECT_EQ(read_count(x).n, -EAGAIN) << x;
        }
        EXPECT_EQ(read_count(fd).n, -ECANCELED);

        // Made before a clock change and armed with cancel-on-set after it: only later changes
        // cancel it, not a notification that finds the clock where it was.
        long late = tfd(CLOCK_REALTIME, TMRFD_NONBLOCK);
        set_wall_clock(1695000000);
        ASSERT_EQ(settime(late, TMRFD_ABSTIME | TMRFD_CANCEL_ON_SET, abs).r, 0);
        timerfd_clock_was_set();
        EXPECT_EQ(read_count(late).n, -EAGAIN) << "no change since it was armed";
        EXPECT_EQ(read_count(fd).n, -ECANCELED);

        // A second read blocks again: a blocking reader waits until a signal ends it.
        long blk = tfd(CLOCK_REALTIME);
        ASSERT_EQ(settime(blk, TMRFD_ABSTIME | TMRFD_CANCEL_ON_SET, abs).r, 0);
        set_wall_clock(1700000000);
        EXPECT_EQ(read_count(blk).n, -ECANCELED);
        pipe_test::caught c(SIGUSR1);
        struct sender {
            task_struct *target;
        } snd = {current};
        joined j;
        j.fn = [](void *a) {
            sleep_ms(20);
            do_send_sig_info(SIGUSR1, SEND_SIG_PRIV, static_cast<sender *>(a)->target, PIDKIND_PID);
        };
        j.arg = &snd;
        task_struct *t = start(&j, "tfd-signal", false);
        s64 t0 = ktime_get();
        EXPECT_EQ(read_count(blk).n, -ERESTARTSYS);
        EXPECT_GE(ktime_get() - t0, 15 * MS);
        join(&j, t);
        flush_signals(current);
    });
}

// A resume that injects sleep time cancels such a timer from the work item, after the resume.
TEST_F(timerfd_t, a_resume_cancels_from_the_work_item)
{
    run_ep([] {
        clocksource nonstop = {.read = [](clocksource *) { return get_tb(); }, .mask = ~0ull, .name = "nonstop",
                               .rating = 20, .flags = CLOCK_SOURCE_SUSPEND_NONSTOP | CLOCK_SOURCE_NO_SELECT};
        ASSERT_EQ(clocksource_register_hz(&nonstop, HOSTED_TB_FREQUENCY), 0);
        set_wall_clock(1700000000);
        long fd = tfd(CLOCK_REALTIME, TMRFD_NONBLOCK);
        timerfd_spec_record abs = timer_rec(0, 0);
        abs.value_sec = 1800000000;
        ASSERT_EQ(settime(fd, TMRFD_ABSTIME | TMRFD_CANCEL_ON_SET, abs).r, 0);
        local_irq_disable();
        ASSERT_EQ(timekeeping_suspend(), 0);
        hosted_clock_advance(2ull * HOSTED_TB_FREQUENCY);
        timekeeping_resume();
        u64 ticks_after_resume = tctx(fd)->ticks;
        local_irq_enable();
        EXPECT_EQ(ticks_after_resume, 0u) << "nothing cancelled inside the resume";
        sleep_ms(2);
        EXPECT_EQ(read_count(fd).n, -ECANCELED);
        close_fd_(fd);
        EXPECT_EQ(clocksource_unregister(&nonstop), 0);
    });
}

// A storm of clock changes with readers waiting on cancel-on-set timers and on others: it ends
// every cancel-on-set wait and no other.
TEST_F(timerfd_t, a_storm_of_clock_settings)
{
    run_ep([] {
        pipe_test::caught c(SIGUSR2);
        set_wall_clock(1700000000);
        constexpr int N = 8;
        struct reader {
            long fd;
            long result;
            task_struct *self;
        } r[N + 4];
        timerfd_spec_record abs = timer_rec(0, 0);
        abs.value_sec = 1800000000;
        for (int i = 0; i < N + 4; i++) {
            r[i] = {tfd(CLOCK_REALTIME), 1, nullptr};
            int flags = i < N ? TMRFD_ABSTIME | TMRFD_CANCEL_ON_SET : TMRFD_ABSTIME;
            ASSERT_EQ(settime(r[i].fd, flags, abs).r, 0);
        }
        joined j[N + 4];
        task_struct *t[N + 4];
        for (int i = 0; i < N + 4; i++) {
            j[i].fn = [](void *a) {
                auto *r = static_cast<reader *>(a);
                r->self = current;
                r->result = read_count(r->fd).n;
            };
            j[i].arg = &r[i];
            t[i] = start(&j[i], "tfd-reader");
        }
        sleep_ms(5);
        for (int k = 0; k < 50; k++)
            set_wall_clock(1600000000 + k * 1000);
        sleep_ms(5);
        for (int i = 0; i < N; i++)
            EXPECT_EQ(READ_ONCE(r[i].result), -ECANCELED) << i;
        for (int i = N; i < N + 4; i++) {
            EXPECT_EQ(READ_ONCE(r[i].result), 1) << "still waiting " << i;
            do_send_sig_info(SIGUSR2, SEND_SIG_PRIV, r[i].self, PIDKIND_PID);
        }
        for (int i = 0; i < N + 4; i++)
            join(&j[i], t[i]);
        for (int i = N; i < N + 4; i++)
            EXPECT_EQ(r[i].result, -ERESTARTSYS) << i;
    });
}

// The 16-byte records of the time32 calls; both forms describe the same timer.
TEST_F(timerfd_t, time32_records)
{
    run_ep([] {
        long fd = tfd(CLOCK_MONOTONIC);
        timerfd_spec32_record v = {0, 5000000, 1, 500000000};
        void *u = test_user::place(&v, sizeof v);
        void *o = test_user::place(nullptr, 16);
        ASSERT_EQ(sc(sys_timerfd_settime32, unsigned(fd), 0, uaddr(u), uaddr(o)), 0);
        timerfd_spec32_record old;
        std::memcpy(&old, test_user::read(o, 16).data(), 16);
        EXPECT_EQ(old.interval_sec | old.interval_nsec | old.value_sec | old.value_nsec, 0);
        ASSERT_EQ(sc(sys_timerfd_gettime32, unsigned(fd), uaddr(o)), 0);
        std::memcpy(&old, test_user::read(o, 16).data(), 16);
        EXPECT_EQ(old.interval_sec, 0);
        EXPECT_EQ(old.interval_nsec, 5000000);
        EXPECT_EQ(old.value_sec, 1);
        EXPECT_EQ(old.value_nsec, 500000000);
        set_result g = gettime(fd);
        EXPECT_EQ(value_ns(g.old), 1500 * MS);
        EXPECT_EQ(interval_ns(g.old), 5 * MS);
        // A 16-byte record with an invalid value.
        timerfd_spec32_record bad = {0, 0, 0, 1000000000};
        u = test_user::place(&bad, sizeof bad);
        EXPECT_EQ(sc(sys_timerfd_settime32, unsigned(fd), 0, uaddr(u), 0), -EINVAL);
    });
}

// An absolute monotonic expiry given in a time namespace with an offset fires at the host time
// it converts to.
TEST_F(timerfd_t, time_namespace_offsets)
{
    run_ep([] {
        // The caller in a time namespace of its own whose monotonic clock is 100 s ahead.
        time_namespace *ns = copy_time_ns(CLONE_NEW_TIME_NS, &init_user_ns, current_time_ns());
        ASSERT_FALSE(IS_ERR(ns));
        ns->offsets.monotonic = {100, 0};
        time_namespace *saved = current->nsproxy->time_ns;
        current->nsproxy->time_ns = ns;
        long fd = tfd(CLOCK_MONOTONIC, TMRFD_NONBLOCK);
        s64 host_expiry = ktime_get() + 20 * MS;
        long set = settime(fd, TMRFD_ABSTIME, timer_rec(host_expiry + 100 * NSEC_PER_SEC, 0)).r;
        current->nsproxy->time_ns = saved;
        put_time_ns(ns);
        ASSERT_EQ(set, 0);
        EXPECT_EQ(hrtimer_get_expires(&tctx(fd)->t.tmr), host_expiry);
        sleep_ms(15);
        EXPECT_EQ(read_count(fd).n, -EAGAIN);
        sleep_ms(10);
        EXPECT_EQ(read_count(fd).v, 1u);
    });
}

TEST_F(timerfd_t, fdinfo_of_a_known_state)
{
    run_ep([] {
        long fd = tfd(CLOCK_MONOTONIC);
        EXPECT_EQ(fdinfo(fd), "clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (0, 0)\nit_interval: (0, 0)\n");
        s64 t0 = ktime_get();
        ASSERT_EQ(settime(fd, TMRFD_ABSTIME | TMRFD_CANCEL_ON_SET, timer_rec(t0 + 10 * MS, 10 * MS)).r, 0);
        sleep_ms(35);
        EXPECT_EQ(fdinfo(fd), "clockid: 1\nticks: 1\nsettime flags: 03\nit_value: (0, 0)\nit_interval: (0, 10000000)\n");
        long b = tfd(CLOCK_BOOTTIME);
        ASSERT_EQ(settime(b, 0, timer_rec(2 * NSEC_PER_SEC + 500 * MS, NSEC_PER_SEC)).r, 0);
        EXPECT_EQ(fdinfo(b), "clockid: 7\nticks: 0\nsettime flags: 00\nit_value: (2, 500000000)\nit_interval: (1, 0)\n");
    });
}

// Files released with timers armed, on the cancel list, while clock changes run and a timer's
// expiry is due: the timers are cancelled and the contexts freed after a grace period (ASan
// checks that nothing touches them afterwards).
TEST_F(timerfd_t, release_cancels_and_frees_after_a_grace_period)
{
    run_ep([] {
        set_wall_clock(1700000000);
        struct changer {
            int stop;
        } ch = {0};
        joined j;
        j.fn = [](void *a) {
            auto *ch = static_cast<changer *>(a);
            for (int k = 0; !READ_ONCE(ch->stop); k++) {
                timespec64 ts = {1600000000 + k, 0};
                do_settimeofday64(&ts);
                schedule_timeout_uninterruptible(1);
            }
        };
        j.arg = &ch;
        task_struct *t = start(&j, "tfd-clock", false);
        timerfd_spec_record abs = timer_rec(0, 0);
        abs.value_sec = 1800000000;
        for (int round = 0; round < 20; round++) {
            long a = tfd(CLOCK_REALTIME);
            long b = tfd(CLOCK_MONOTONIC);
            long c = tfd(CLOCK_BOOTTIME_ALARM);
            ASSERT_EQ(settime(a, TMRFD_ABSTIME | TMRFD_CANCEL_ON_SET, abs).r, 0);
            ASSERT_EQ(settime(b, 0, timer_rec(MS, MS)).r, 0);
            ASSERT_EQ(settime(c, 0, timer_rec(MS, 0)).r, 0);
            sleep_ms(1 + round % 3);
            for (long x : {a, b, c})
                close_fd_(x);
        }
        WRITE_ONCE(ch.stop, 1);
        join(&j, t);
        rcu_barrier();
        sleep_ms(20); // expiries that would have been due
    });
}
