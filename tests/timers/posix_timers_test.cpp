// The POSIX clock and timer calls, the CPU-time clocks and timers, the alarm clocks without a
// real-time clock and the interval timers, from user mode on the virtual clock: bodies run as
// process 1, system calls enter through the 0xc00 glue with their records in the caller's page
// tables, time passes a microsecond-exact udelay at a time, and timer signals are taken with
// rt_sigtimedwait, whose siginfo carries the overrun count.
#include "cred/cred_env.h"
#include "shared/test_kthread.h"

#include <asm/delay.h>
#include <vorel/cputime.h>
#include <vorel/jiffies.h>
#include <vorel/kernel_stat.h>
#include <vorel/posix-timers.h>
#include <vorel/rcupdate.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/timekeeping.h>
#include <vorel/user_namespace.h>

#include <cstring>
#include <vector>

using namespace vorel;
using namespace cred_test;

namespace {

constexpr unsigned long NR_TIME = 13, NR_ALARM = 27, NR_GETTIMEOFDAY = 78, NR_SETITIMER = 104, NR_GETITIMER = 105,
                        NR_RT_SIGACTION = 173, NR_RT_SIGPROCMASK = 174, NR_RT_SIGTIMEDWAIT = 421,
                        NR_TIMER_CREATE = 240, NR_TIMER_GETOVERRUN = 243, NR_TIMER_DELETE = 244,
                        NR_CLOCK_SETTIME32 = 245, NR_CLOCK_GETTIME32 = 246, NR_CLOCK_NANOSLEEP32 = 248,
                        NR_CLOCK_ADJTIME32 = 347, NR_CLOCK_GETTIME = 403, NR_CLOCK_SETTIME = 404,
                        NR_CLOCK_GETRES = 406, NR_CLOCK_NANOSLEEP = 407, NR_TIMER_GETTIME = 408,
                        NR_TIMER_SETTIME = 409;

// The user records: the 64-bit timespec {s64 sec, s64 nsec} (the nanoseconds' low word read),
// the itimerspec of two of them, the old 32-bit timespec.
struct uts64 {
    s64 sec;
    s64 nsec;
};
struct uits64 {
    uts64 interval, value;
};
struct uts32 {
    s32 sec, nsec;
};

void *place_ts(s64 sec, s64 nsec)
{
    uts64 t = {sec, nsec};
    return test_user::place(&t, sizeof(t));
}
uts64 read_ts(const void *u)
{
    uts64 t;
    memcpy(&t, test_user::read(u, sizeof(t)).data(), sizeof(t));
    return t;
}
void *place_its(s64 isec, s64 insec, s64 vsec, s64 vnsec)
{
    uits64 t = {{isec, insec}, {vsec, vnsec}};
    return test_user::place(&t, sizeof(t));
}
uits64 read_its(const void *u)
{
    uits64 t;
    memcpy(&t, test_user::read(u, sizeof(t)).data(), sizeof(t));
    return t;
}
// A sigevent: value, signal, notify, thread id, padding to 64 bytes.
void *place_sigevent(s32 value, s32 signo, s32 notify, s32 tid = 0)
{
    s32 w[16] = {value, signo, notify, tid};
    return test_user::place(w, sizeof(w));
}
std::vector<s32> read_words(const void *u, size_t n)
{
    std::vector<s32> w(n);
    memcpy(w.data(), test_user::read(u, n * 4).data(), n * 4);
    return w;
}

int create_timer(int clock, void *sigevent)
{
    void *id = test_user::place(nullptr, 4);
    long r = usys(NR_TIMER_CREATE, unsigned(clock), uaddr(sigevent), uaddr(id));
    EXPECT_EQ(r, 0);
    return r ? -1 : read_words(id, 1)[0];
}

void block(int sig)
{
    u32 set[2] = {sig <= 32 ? 1u << (sig - 1) : 0, sig > 32 ? 1u << (sig - 33) : 0};
    EXPECT_EQ(usys(NR_RT_SIGPROCMASK, 0 /* SIG_BLOCK */, uaddr(test_user::place(set, 8)), 0, 8), 0);
}

// Takes a pending sig without waiting: the signal number (or -EAGAIN) and its siginfo words.
long take(int sig, std::vector<s32> *info = nullptr)
{
    u32 set[2] = {sig <= 32 ? 1u << (sig - 1) : 0, sig > 32 ? 1u << (sig - 33) : 0};
    void *ui = test_user::place(nullptr, 128);
    long r = usys(NR_RT_SIGTIMEDWAIT, uaddr(test_user::place(set, 8)), uaddr(ui), uaddr(place_ts(0, 0)), 8);
    if (info)
        *info = read_words(ui, 8);
    return r;
}

// Lets us microseconds of virtual time pass, a millisecond at a time, the tick and the
// hrtimers running.
void pass_us(unsigned long us)
{
    for (; us >= 1000; us -= 1000)
        udelay(1000);
    if (us)
        udelay(us);
}

void set_action(int sig, unsigned long handler)
{
    u32 w[5] = {u32(handler), 0, 0, 0, 0};
    EXPECT_EQ(usys(NR_RT_SIGACTION, unsigned(sig), uaddr(test_user::place(w, sizeof(w))), 0, 8), 0);
}

// Everything a body changed back: default actions, nothing blocked or pending, no timers.
void reset()
{
    for (int sig = 1; sig <= 64; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        signal_action dfl = {};
        do_sigaction(sig, &dfl, nullptr);
    }
    exit_itimers(current);
    vorel::sigset none = 0;
    set_current_blocked(&none);
    flush_signals(current);
    itimerspec64 zero = {};
    for (int w = 0; w < 3; w++)
        do_setitimer(w, &zero, nullptr);
}

template <typename F> void in_process1(F body)
{
    as_process1([&] {
        static bool ready;
        if (!ready) {
            posixtimer_init();
            ready = true;
        }
        reset();
        body();
        reset();
    });
}

} // namespace

// ---- the clock calls ----

TEST_F(cred_env, clock_calls_over_the_ids_follow_each_kind)
{
    in_process1([] {
        const int PROF_SELF = make_process_cpuclock(0, CPUCLOCK_PROF);
        const int BAD_CPU = make_process_cpuclock(0x7ffff, CPUCLOCK_PROF); // no such process
        struct row {
            int id;
            long getres;
            long res_ns;
            long gettime, settime, adjtime, nanosleep;
        } rows[] = {
            // id, getres, resolution, gettime, settime, adjtime, nanosleep
            {0, 0, 1000000, 0, 0, 0, 0},
            {1, 0, 1000000, 0, -EINVAL, -EOPNOTSUPP, 0},
            {2, 0, 1, 0, -EINVAL, -EOPNOTSUPP, 0},
            {3, 0, 1, 0, -EINVAL, -EOPNOTSUPP, -EOPNOTSUPP},
            {4, 0, 1000000, 0, -EINVAL, -EOPNOTSUPP, -EOPNOTSUPP},
            {5, 0, 1000000, 0, -EINVAL, -EOPNOTSUPP, -EOPNOTSUPP},
            {6, 0, 1000000, 0, -EINVAL, -EOPNOTSUPP, -EOPNOTSUPP},
            {7, 0, 1000000, 0, -EINVAL, -EOPNOTSUPP, 0},
            {8, -EINVAL, 0, -EINVAL, -EINVAL, -EOPNOTSUPP, -EOPNOTSUPP},
            {9, -EINVAL, 0, -EINVAL, -EINVAL, -EOPNOTSUPP, -EOPNOTSUPP},
            {10, -EINVAL, 0, -EINVAL, -EINVAL, -EINVAL, -EINVAL},
            {11, 0, 1000000, 0, -EINVAL, -EOPNOTSUPP, 0},
            {12, -EINVAL, 0, -EINVAL, -EINVAL, -EINVAL, -EINVAL},
            {16, -EINVAL, 0, -EINVAL, -EINVAL, -EINVAL, -EINVAL},
            {PROF_SELF, 0, 1000000, 0, -EPERM, -EOPNOTSUPP, 0},
            {BAD_CPU, -EINVAL, 0, -EINVAL, -EINVAL, -EOPNOTSUPP, -EINVAL},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.id);
            void *ts = place_ts(-1, -1);
            EXPECT_EQ(usys(NR_CLOCK_GETRES, unsigned(r.id), uaddr(ts)), r.getres);
            if (!r.getres)
                EXPECT_EQ(read_ts(ts).nsec, r.res_ns);
            EXPECT_EQ(usys(NR_CLOCK_GETRES, unsigned(r.id), 0), r.getres); // a null pointer is fine
            EXPECT_EQ(usys(NR_CLOCK_GETTIME, unsigned(r.id), uaddr(ts)), r.gettime);
            if (r.id != 0) {
                EXPECT_EQ(usys(NR_CLOCK_SETTIME, unsigned(r.id), uaddr(place_ts(1000, 0))), r.settime);
            }
            if (r.id != 0) {
                // A zero-mode record: reads only.
                void *tx = test_user::place(nullptr, 208);
                EXPECT_EQ(usys(NR_CLOCK_ADJTIME32, unsigned(r.id), uaddr(tx)), r.adjtime);
            }
            // A zero relative sleep returns at once where sleeping is supported.
            long want = r.nanosleep;
            EXPECT_EQ(usys(NR_CLOCK_NANOSLEEP, unsigned(r.id), 0, uaddr(place_ts(0, 0)), 0), want);
        }
        // The thread clock of the caller itself named by pid cannot be slept on.
        int self_thread = make_thread_cpuclock(current->pid, CPUCLOCK_SCHED);
        EXPECT_EQ(usys(NR_CLOCK_NANOSLEEP, unsigned(self_thread), 0, uaddr(place_ts(0, 1000)), 0), -EINVAL);
        // Setting the real clock: a bad time, a fault, and no CAP_SYS_TIME.
        EXPECT_EQ(usys(NR_CLOCK_SETTIME, 0, uaddr(place_ts(1000, -1))), -EINVAL);
        EXPECT_EQ(usys(NR_CLOCK_SETTIME, 0, uaddr(test_user::unmapped())), -EFAULT);
        EXPECT_EQ(usys(NR_CLOCK_GETTIME, 0, uaddr(test_user::unmapped())), -EFAULT);
        commit_changed(make_unprivileged);
        EXPECT_EQ(usys(NR_CLOCK_SETTIME, 0, uaddr(place_ts(2000000000, 0))), -EPERM);
        restore_init_creds();
    });
}

TEST_F(cred_env, clock_nanosleep_refuses_bad_times_and_sleeps_its_time)
{
    in_process1([] {
        struct bad {
            s64 sec, nsec;
        } bads[] = {{0, -1}, {-1, 0}, {0, 1000000000}};
        for (const bad &b : bads)
            EXPECT_EQ(usys(NR_CLOCK_NANOSLEEP, 1, 0, uaddr(place_ts(b.sec, b.nsec)), 0), -EINVAL);
        // The 32-bit record's signed nanoseconds.
        uts32 neg = {0, -5};
        EXPECT_EQ(usys(NR_CLOCK_NANOSLEEP32, 1, 0, uaddr(test_user::place(&neg, sizeof(neg))), 0), -EINVAL);
        EXPECT_EQ(usys(NR_CLOCK_NANOSLEEP, 1, 0, uaddr(test_user::unmapped()), 0), -EFAULT);
        ktime_t t0 = ktime_get();
        EXPECT_EQ(usys(NR_CLOCK_NANOSLEEP, 1, 0, uaddr(place_ts(0, 20000000)), 0), 0);
        EXPECT_GE(ktime_get() - t0, 20000000);
        // Absolute, already past: at once.
        EXPECT_EQ(usys(NR_CLOCK_NANOSLEEP, 1, TIMER_ABSTIME, uaddr(place_ts(0, 1)), 0), 0);
    });
}

// ---- timers ----

TEST_F(cred_env, timer_create_ids_default_event_and_restore_ids)
{
    in_process1([] {
        block(SIGALRM);
        // The first timer gets id 0, the next 1; a null sigevent means SIGALRM with the id as value.
        int a = create_timer(1, nullptr), b = create_timer(1, nullptr);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 1);
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(b), 0, uaddr(place_its(0, 0, 0, 1000000)), 0), 0);
        pass_us(3000);
        std::vector<s32> info;
        EXPECT_EQ(take(SIGALRM, &info), SIGALRM);
        EXPECT_EQ(info[2], vorel::SI_TIMER);
        EXPECT_EQ(info[3], b); // si_tid
        EXPECT_EQ(info[5], b); // si_value
        // Restore-ids: a taken id is refused, a free one taken, the next automatic one after it.
        EXPECT_EQ(posixtimer_create_prctl(2), 0);
        EXPECT_EQ(posixtimer_create_prctl(1), 0);
        EXPECT_EQ(posixtimer_create_prctl(2), 1);
        EXPECT_EQ(posixtimer_create_prctl(3), -EINVAL);
        s32 want = 1;
        void *id = test_user::place(&want, 4);
        EXPECT_EQ(usys(NR_TIMER_CREATE, 1, 0, uaddr(id)), -EBUSY);
        want = -3;
        id = test_user::place(&want, 4);
        EXPECT_EQ(usys(NR_TIMER_CREATE, 1, 0, uaddr(id)), -EINVAL);
        EXPECT_EQ(usys(NR_TIMER_CREATE, 1, 0, uaddr(test_user::unmapped())), -EFAULT);
        want = 40;
        id = test_user::place(&want, 4);
        EXPECT_EQ(usys(NR_TIMER_CREATE, 1, 0, uaddr(id)), 0);
        EXPECT_EQ(posixtimer_create_prctl(0), 0);
        EXPECT_EQ(create_timer(1, nullptr), 41);
        // Clocks without timers, unknown clocks, a bad result pointer.
        EXPECT_EQ(usys(NR_TIMER_CREATE, 4, 0, uaddr(test_user::place(nullptr, 4))), -EOPNOTSUPP);
        EXPECT_EQ(usys(NR_TIMER_CREATE, 10, 0, uaddr(test_user::place(nullptr, 4))), -EINVAL);
        EXPECT_EQ(usys(NR_TIMER_CREATE, 8, 0, uaddr(test_user::place(nullptr, 4))), -EOPNOTSUPP);
        EXPECT_EQ(usys(NR_TIMER_CREATE, 9, 0, uaddr(test_user::place(nullptr, 4))), -EOPNOTSUPP);
        EXPECT_EQ(usys(NR_TIMER_CREATE, 1, uaddr(test_user::unmapped()), uaddr(test_user::place(nullptr, 4))),
                  -EFAULT);
        long before = get_rlimit_value(task_ucounts(current), UCOUNT_RLIMIT_SIGPENDING);
        EXPECT_EQ(usys(NR_TIMER_CREATE, 1, 0, uaddr(test_user::unmapped())), -EFAULT);
        rcu_barrier();
        EXPECT_EQ(get_rlimit_value(task_ucounts(current), UCOUNT_RLIMIT_SIGPENDING), before); // nothing kept
        // The alarm clocks refused in their own slot and the unwritable id took 42 to 44.
        EXPECT_EQ(create_timer(1, nullptr), 45);
    });
}

TEST_F(cred_env, sigevent_notify_and_signal_table)
{
    in_process1([] {
        struct row {
            s32 signo, notify;
            long want;
        } rows[] = {
            {SIGUSR1, 0, 0}, {SIGUSR1, 1, 0}, {SIGUSR1, 2, 0}, {SIGUSR1, 3, -EINVAL}, {SIGUSR1, 0x10, -EINVAL},
            {0, 0, -EINVAL}, {65, 0, -EINVAL}, {0, 1, 0},   {65, 1, 0},          {-1, 1, 0},
            {64, 0, 0},      {0, 2, -EINVAL}, {65, 2, -EINVAL},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(testing::Message() << r.signo << " " << r.notify);
            EXPECT_EQ(usys(NR_TIMER_CREATE, 1, uaddr(place_sigevent(7, r.signo, r.notify)),
                           uaddr(test_user::place(nullptr, 4))),
                      r.want);
        }
        // Thread-directed: the caller's own thread is accepted, another process's thread or no
        // thread refused, a bad signal refused.
        int self = current->pid;
        EXPECT_EQ(usys(NR_TIMER_CREATE, 1, uaddr(place_sigevent(7, SIGUSR1, 4, self)),
                       uaddr(test_user::place(nullptr, 4))),
                  0);
        EXPECT_EQ(usys(NR_TIMER_CREATE, 1, uaddr(place_sigevent(7, 0, 4, self)), uaddr(test_user::place(nullptr, 4))),
                  -EINVAL);
        EXPECT_EQ(usys(NR_TIMER_CREATE, 1, uaddr(place_sigevent(7, SIGUSR1, 4, 0x7ffff)),
                       uaddr(test_user::place(nullptr, 4))),
                  -EINVAL);
        int other = kthreadd_task->pid;
        EXPECT_EQ(usys(NR_TIMER_CREATE, 1, uaddr(place_sigevent(7, SIGUSR1, 4, other)),
                       uaddr(test_user::place(nullptr, 4))),
                  -EINVAL);
        // A thread-directed timer's signal lands on the thread's own set, with the event's value.
        block(SIGUSR2);
        void *id = test_user::place(nullptr, 4);
        EXPECT_EQ(usys(NR_TIMER_CREATE, 1, uaddr(place_sigevent(99, SIGUSR2, 4, self)), uaddr(id)), 0);
        int t = read_words(id, 1)[0];
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), 0, uaddr(place_its(0, 0, 0, 1000)), 0), 0);
        pass_us(2000);
        EXPECT_TRUE(sigismember(&current->pending.signal, SIGUSR2));
        std::vector<s32> info;
        EXPECT_EQ(take(SIGUSR2, &info), SIGUSR2);
        EXPECT_EQ(info[5], 99);
    });
}

TEST_F(cred_env, timer_settime_gettime_delete_and_their_refusals)
{
    in_process1([] {
        block(SIGUSR1);
        int t = create_timer(1, place_sigevent(0, SIGUSR1, 0));
        void *cur = test_user::place(nullptr, sizeof(uits64));
        // Bad times: negative or too large nanoseconds in either half, negative seconds.
        struct bad {
            s64 is, ins, vs, vns;
        } bads[] = {{0, 0, 0, -1}, {0, -1, 1, 0}, {0, 0, 0, 1000000000}, {0, 1000000000, 1, 0}, {-1, 0, 1, 0},
                    {0, 0, -1, 0}};
        for (const bad &b : bads)
            EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), 0, uaddr(place_its(b.is, b.ins, b.vs, b.vns)), 0), -EINVAL);
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), 0, 0, 0), -EINVAL);
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), 0, uaddr(test_user::unmapped()), 0), -EFAULT);
        EXPECT_EQ(usys(NR_TIMER_SETTIME, 12345, 0, uaddr(place_its(0, 0, 1, 0)), 0), -EINVAL);
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(-1), 0, uaddr(place_its(0, 0, 1, 0)), 0), -EINVAL);
        EXPECT_EQ(usys(NR_TIMER_GETTIME, 12345, uaddr(cur)), -EINVAL);
        EXPECT_EQ(usys(NR_TIMER_GETTIME, unsigned(t), uaddr(test_user::unmapped())), -EFAULT);
        EXPECT_EQ(usys(NR_TIMER_GETOVERRUN, 12345), -EINVAL);
        EXPECT_EQ(usys(NR_TIMER_DELETE, 12345), -EINVAL);
        EXPECT_FALSE(sigismember(&current->signal->shared_pending.signal, SIGUSR1));

        // Armed for 5 ms with a 2 ms period: the value counts down.
        void *old = test_user::place(nullptr, sizeof(uits64));
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), 0, uaddr(place_its(0, 2000000, 0, 5000000)), uaddr(old)), 0);
        EXPECT_EQ(read_its(old).value.nsec, 0);
        pass_us(1000);
        EXPECT_EQ(usys(NR_TIMER_GETTIME, unsigned(t), uaddr(cur)), 0);
        EXPECT_EQ(read_its(cur).interval.nsec, 2000000);
        EXPECT_EQ(read_its(cur).value.nsec, 4000000);
        // Setting again while its signal is queued makes that signal stale.
        pass_us(5000);
        EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGUSR1));
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), 0, uaddr(place_its(0, 0, 10, 0)), uaddr(old)), 0);
        EXPECT_EQ(read_its(old).interval.nsec, 2000000);
        EXPECT_EQ(take(SIGUSR1), -EAGAIN);
        // A one-shot timer that has fired reports zeros; a SIGEV_NONE timer past its expiry 0.
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), 0, uaddr(place_its(0, 0, 0, 1000000)), 0), 0);
        pass_us(2000);
        EXPECT_EQ(take(SIGUSR1), SIGUSR1);
        EXPECT_EQ(usys(NR_TIMER_GETTIME, unsigned(t), uaddr(cur)), 0);
        uits64 z = read_its(cur);
        EXPECT_EQ(z.value.sec | z.value.nsec | z.interval.sec | z.interval.nsec, 0);
        int n = create_timer(1, place_sigevent(0, SIGUSR1, vorel::SIGEV_NONE));
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(n), 0, uaddr(place_its(0, 0, 0, 3000000)), 0), 0);
        pass_us(1000);
        EXPECT_EQ(usys(NR_TIMER_GETTIME, unsigned(n), uaddr(cur)), 0);
        EXPECT_EQ(read_its(cur).value.nsec, 2000000);
        pass_us(3000);
        EXPECT_EQ(usys(NR_TIMER_GETTIME, unsigned(n), uaddr(cur)), 0);
        EXPECT_EQ(read_its(cur).value.nsec, 0);
        EXPECT_EQ(take(SIGUSR1), -EAGAIN);
        // An armed timer past its expiry whose callback has not run yet (the next tick runs it)
        // reports 1 ns.
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), TIMER_ABSTIME, uaddr(place_its(0, 0, 0, 1)), 0), 0);
        EXPECT_EQ(usys(NR_TIMER_GETTIME, unsigned(t), uaddr(cur)), 0);
        EXPECT_EQ(read_its(cur).value.sec, 0);
        EXPECT_EQ(read_its(cur).value.nsec, 1);
        // Deleted: its queued signal is stale and the id is gone.
        pass_us(1000);
        EXPECT_EQ(usys(NR_TIMER_DELETE, unsigned(t)), 0);
        EXPECT_EQ(take(SIGUSR1), -EAGAIN);
        EXPECT_EQ(usys(NR_TIMER_DELETE, unsigned(t)), -EINVAL);
        EXPECT_EQ(usys(NR_TIMER_GETTIME, unsigned(t), uaddr(cur)), -EINVAL);
    });
}

TEST_F(cred_env, a_periodic_timer_blocked_for_ten_and_a_half_periods_reports_nine_overruns)
{
    in_process1([] {
        block(SIGUSR1);
        int t = create_timer(1, place_sigevent(5, SIGUSR1, 0));
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), 0, uaddr(place_its(0, 1000000, 0, 1000000)), 0), 0);
        pass_us(10500);
        std::vector<s32> info;
        EXPECT_EQ(take(SIGUSR1, &info), SIGUSR1);
        EXPECT_EQ(info[4], 9); // si_overrun
        EXPECT_EQ(take(SIGUSR1), -EAGAIN); // one signal only
        EXPECT_EQ(usys(NR_TIMER_GETOVERRUN, unsigned(t)), 9);
        // Re-armed at the dequeue: the next expiry comes a period later, without overruns.
        pass_us(1000);
        EXPECT_EQ(take(SIGUSR1, &info), SIGUSR1);
        EXPECT_EQ(info[4], 0);
        // A count beyond 31 bits is reported as 0x7fffffff.
        for (posix_timer *p : list_entries(&current->signal->posix_timers, &posix_timer::list))
            if (p->it_id == t)
                p->it_overrun_last = s64(1) << 40;
        EXPECT_EQ(usys(NR_TIMER_GETOVERRUN, unsigned(t)), 0x7fffffff);
    });
}

TEST_F(cred_env, an_ignored_periodic_timer_waits_on_the_ignored_list_until_a_handler)
{
    in_process1([] {
        set_action(SIGUSR1, SIG_IGN);
        block(SIGUSR2);
        int t = create_timer(1, place_sigevent(0, SIGUSR1, 0));
        int one = create_timer(1, place_sigevent(0, SIGUSR1, 0));
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), 0, uaddr(place_its(0, 1000000, 0, 1000000)), 0), 0);
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(one), 0, uaddr(place_its(0, 0, 0, 1000000)), 0), 0);
        pass_us(3000);
        // Only the periodic one is parked, and it does not fire again meanwhile.
        int parked = 0;
        for (posix_timer *p : list_entries(&current->signal->ignored_posix_timers, &posix_timer::ignored_link)) {
            EXPECT_EQ(p->it_id, t);
            parked++;
        }
        EXPECT_EQ(parked, 1);
        EXPECT_FALSE(sigismember(&current->signal->shared_pending.signal, SIGUSR1));
        // A handler (blocked, so it stays pending): the timer's signal is queued again.
        block(SIGUSR1);
        set_action(SIGUSR1, 0x10200000);
        EXPECT_TRUE(list_empty(&current->signal->ignored_posix_timers));
        pass_us(2000);
        std::vector<s32> info;
        EXPECT_EQ(take(SIGUSR1, &info), SIGUSR1);
        EXPECT_EQ(info[3], t);
        // Re-armed at the dequeue: it runs again.
        pass_us(1500);
        EXPECT_EQ(take(SIGUSR1, &info), SIGUSR1);
        // Made ignored while its signal is queued: parked again, and deleting it unparks it.
        pass_us(1500);
        EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGUSR1));
        set_action(SIGUSR1, SIG_IGN);
        EXPECT_FALSE(list_empty(&current->signal->ignored_posix_timers));
        EXPECT_EQ(usys(NR_TIMER_DELETE, unsigned(t)), 0);
        EXPECT_TRUE(list_empty(&current->signal->ignored_posix_timers));
    });
}

namespace {

int make_timers_and_exit(void *)
{
    for (int i = 0; i < 5; i++) {
        void *id = test_user::place(nullptr, 4);
        usys(NR_TIMER_CREATE, 1, uaddr(place_sigevent(0, SIGUSR1, 0)), uaddr(id));
        usys(NR_TIMER_SETTIME, unsigned(read_words(id, 1)[0]), 0, uaddr(place_its(0, 1000000, 0, 1000000)), 0);
    }
    block(SIGUSR1);
    udelay(3000); // a queued signal holds a reference too
    do_exit(0);
}

} // namespace

TEST_F(cred_env, exit_deletes_and_frees_every_timer_of_the_process)
{
    in_process1([] {
        long before = get_rlimit_value(task_ucounts(current), UCOUNT_RLIMIT_SIGPENDING);
        task_struct *child = test_user_task(make_timers_and_exit, nullptr, "timers");
        ASSERT_NE(child, nullptr);
        while (!test_kthread_ended(child))
            schedule_timeout_uninterruptible(1);
        kernel_wait4(child->pid, nullptr, 0, nullptr);
        put_task_struct(child);
        rcu_barrier();
        // Every timer's pending-signal charge is back: the records were freed.
        EXPECT_EQ(get_rlimit_value(task_ucounts(current), UCOUNT_RLIMIT_SIGPENDING), before);
    });
}

// ---- alarm clocks without a real-time clock ----

TEST(alarm_forward, an_expiry_exactly_on_now_counts_and_moves_one_interval_past)
{
    vorel::alarm a = {};
    a.type = ALARM_BOOTTIME;
    struct row {
        ktime_t expires, now, interval;
        u64 overruns;
        ktime_t new_expires;
    } rows[] = {
        {1000, 1000, 100, 1, 1100}, // on the boundary
        {1000, 1500, 100, 6, 1600}, // 1500 is a boundary too
        {1000, 1550, 100, 6, 1600},
        {1000, 1050, 100, 1, 1100},
        {1000, 999, 100, 0, 1000}, // not yet due
    };
    for (const row &r : rows) {
        a.node.expires = r.expires;
        EXPECT_EQ(alarm_forward(&a, r.now, r.interval), r.overruns) << r.now;
        EXPECT_EQ(a.node.expires, r.new_expires) << r.now;
    }
}

// ---- CPU-time clocks and timers ----

namespace {

// Charges user time to the current thread as the tick's accounting does.
void charge_user(u64 ns) { account_user_time(current, ns); }
// The tick's CPU-timer check for the current thread, with interrupts off as in the tick.
void cpu_tick()
{
    local_irq_disable();
    run_posix_cpu_timers();
    local_irq_enable();
}

int sibling_body(void *arg)
{
    while (!READ_ONCE(*static_cast<bool *>(arg)))
        schedule_timeout_uninterruptible(1);
    do_exit(0);
}

} // namespace

TEST_F(cred_env, cpu_clock_ids_of_the_caller_a_sibling_and_another_process)
{
    in_process1([] {
        bool stop = false;
        task_struct *sib = test_user_task(sibling_body, &stop, "sibling", true);
        ASSERT_NE(sib, nullptr);
        int other = kthreadd_task->pid;
        struct row {
            int id;
            long gettime, getres;
        } rows[] = {
            {make_process_cpuclock(0, CPUCLOCK_SCHED), 0, 0},
            {make_thread_cpuclock(0, CPUCLOCK_VIRT), 0, 0},
            {make_process_cpuclock(current->pid, CPUCLOCK_PROF), 0, 0},
            {make_thread_cpuclock(current->pid, CPUCLOCK_SCHED), 0, 0},
            {make_thread_cpuclock(sib->pid, CPUCLOCK_SCHED), 0, 0},
            {make_process_cpuclock(sib->pid, CPUCLOCK_SCHED), -EINVAL, -EINVAL}, // a thread, not a process
            {make_process_cpuclock(other, CPUCLOCK_SCHED), 0, 0},
            {make_thread_cpuclock(other, CPUCLOCK_SCHED), -EINVAL, -EINVAL}, // another process's thread
            {make_process_cpuclock(0, 3), -EINVAL, -EINVAL},                 // which 3 is not a CPU clock
            {make_process_cpuclock(0x7ffff, CPUCLOCK_SCHED), -EINVAL, -EINVAL},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.id);
            EXPECT_EQ(usys(NR_CLOCK_GETTIME, unsigned(r.id), uaddr(place_ts(0, 0))), r.gettime);
            EXPECT_EQ(usys(NR_CLOCK_GETRES, unsigned(r.id), uaddr(place_ts(0, 0))), r.getres);
        }
        WRITE_ONCE(stop, true);
        while (!test_kthread_ended(sib))
            schedule_timeout_uninterruptible(1);
        put_task_struct(sib);
    });
}

TEST_F(cred_env, cpu_clocks_read_scripted_charges_and_the_accumulator_runs_only_when_needed)
{
    in_process1([] {
        signal_cache *sig = current->signal;
        EXPECT_FALSE(sig->posix_cputimers.timers_active);
        void *ts = place_ts(0, 0);
        EXPECT_EQ(usys(NR_CLOCK_GETTIME, unsigned(make_thread_cpuclock(0, CPUCLOCK_VIRT)), uaddr(ts)), 0);
        s64 v0 = read_ts(ts).sec * 1000000000 + read_ts(ts).nsec;
        charge_user(7000000);
        EXPECT_EQ(usys(NR_CLOCK_GETTIME, unsigned(make_thread_cpuclock(0, CPUCLOCK_VIRT)), uaddr(ts)), 0);
        EXPECT_EQ(read_ts(ts).sec * 1000000000 + read_ts(ts).nsec - v0, 7000000);
        // Reading starts nothing.
        EXPECT_FALSE(sig->posix_cputimers.timers_active);
        // A process timer does: until it is gone and the tick finds nothing left.
        int t = create_timer(make_process_cpuclock(0, CPUCLOCK_VIRT), place_sigevent(0, SIGUSR1, 0));
        block(SIGUSR1);
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), 0, uaddr(place_its(0, 0, 0, 5000000)), 0), 0);
        EXPECT_TRUE(sig->posix_cputimers.timers_active);
        charge_user(4000000);
        cpu_tick();
        EXPECT_EQ(take(SIGUSR1), -EAGAIN);
        charge_user(1000000);
        cpu_tick();
        EXPECT_EQ(take(SIGUSR1), SIGUSR1);
        EXPECT_EQ(usys(NR_TIMER_DELETE, unsigned(t)), 0);
        cpu_tick();
        EXPECT_FALSE(sig->posix_cputimers.timers_active);
        // An interval timer starts it too.
        void *itv = test_user::place(nullptr, 16);
        s32 v[4] = {0, 0, 1, 0};
        EXPECT_EQ(usys(NR_SETITIMER, vorel::ITIMER_VIRTUAL, uaddr(test_user::place(v, 16)), uaddr(itv)), 0);
        EXPECT_TRUE(sig->posix_cputimers.timers_active);
        s32 z[4] = {};
        EXPECT_EQ(usys(NR_SETITIMER, vorel::ITIMER_VIRTUAL, uaddr(test_user::place(z, 16)), 0), 0);
        cpu_tick();
        EXPECT_FALSE(sig->posix_cputimers.timers_active);
    });
}

TEST_F(cred_env, twenty_five_cpu_timers_due_at_one_tick_fire_nineteen_then_six)
{
    in_process1([] {
        block(SIGRTMIN);
        for (int i = 0; i < 25; i++) {
            int t = create_timer(make_thread_cpuclock(0, CPUCLOCK_VIRT), place_sigevent(i, SIGRTMIN, 0));
            EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), 0, uaddr(place_its(0, 0, 0, 1000000)), 0), 0);
        }
        charge_user(2000000);
        cpu_tick();
        int n = 0;
        while (take(SIGRTMIN) == SIGRTMIN)
            n++;
        EXPECT_EQ(n, 19);
        cpu_tick();
        while (take(SIGRTMIN) == SIGRTMIN)
            n++;
        EXPECT_EQ(n, 25);
    });
}

TEST_F(cred_env, a_periodic_cpu_timer_bumped_past_ten_and_a_half_periods_counts_eleven)
{
    in_process1([] {
        block(SIGUSR1);
        int t = create_timer(make_thread_cpuclock(0, CPUCLOCK_VIRT), place_sigevent(0, SIGUSR1, 0));
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(t), 0, uaddr(place_its(0, 1000000, 0, 1000000)), 0), 0);
        charge_user(1000000);
        cpu_tick(); // fires at 1 ms: the signal is queued, the timer waits for it
        charge_user(10500000);
        // timer_gettime bumps the unarmed periodic timer: 0.5 ms to go, 11 periods missed.
        void *cur = test_user::place(nullptr, sizeof(uits64));
        EXPECT_EQ(usys(NR_TIMER_GETTIME, unsigned(t), uaddr(cur)), 0);
        EXPECT_EQ(read_its(cur).value.nsec, 500000);
        std::vector<s32> info;
        EXPECT_EQ(take(SIGUSR1, &info), SIGUSR1);
        EXPECT_EQ(info[4], 10); // the 11 missed, less the one the signal stands for
        // A one-shot timer due but not yet fired by the tick reports 1 ns.
        int o = create_timer(make_thread_cpuclock(0, CPUCLOCK_VIRT), place_sigevent(0, SIGUSR1, 0));
        EXPECT_EQ(usys(NR_TIMER_SETTIME, unsigned(o), 0, uaddr(place_its(0, 0, 0, 1000000)), 0), 0);
        charge_user(2000000);
        EXPECT_EQ(usys(NR_TIMER_GETTIME, unsigned(o), uaddr(cur)), 0);
        EXPECT_EQ(read_its(cur).value.nsec, 1);
        // Setting a CPU clock is refused.
        EXPECT_EQ(usys(NR_CLOCK_SETTIME, unsigned(make_thread_cpuclock(0, CPUCLOCK_VIRT)), uaddr(place_ts(1, 0))),
                  -EPERM);
    });
}

namespace {

// A process that takes 1 s of CPU time three times under RLIMIT_CPU soft 1 s, hard 3 s, and
// notes after each which of SIGXCPU and SIGKILL it has been sent.
struct limit_run {
    std::vector<int> got;
    int status = -1;
};
int take_cpu_under_limits(void *arg)
{
    auto *r = static_cast<limit_run *>(arg);
    signal_cache *sig = current->signal;
    block(SIGXCPU);
    sig->rlim[RLIMIT_CPU].rlim_max = 3;
    sig->rlim[RLIMIT_CPU].rlim_cur = 1;
    EXPECT_EQ(update_rlimit_cpu(current, 1), 0);
    for (int s = 0; s < 3; s++) {
        charge_user(1000000000);
        cpu_tick();
        // The SIGKILL ends the process on this call's way back to user mode.
        if (take(SIGXCPU) == SIGXCPU)
            r->got.push_back(SIGXCPU);
    }
    do_exit(0);
}

} // namespace

TEST_F(cred_env, rlimit_cpu_soft_one_hard_three_gives_sigxcpu_twice_then_sigkill)
{
    limit_run r;
    in_process1([&] {
        task_struct *child = test_user_task(take_cpu_under_limits, &r, "limits");
        ASSERT_NE(child, nullptr);
        while (!test_kthread_ended(child))
            schedule_timeout_uninterruptible(1);
        void *status = test_user::place(nullptr, 4);
        EXPECT_EQ(kernel_wait4(child->pid, static_cast<int *>(status), 0, nullptr), child->pid);
        r.status = read_words(status, 1)[0];
        put_task_struct(child);
    });
    EXPECT_EQ(r.got, (std::vector<int>{SIGXCPU, SIGXCPU}));
    EXPECT_EQ(r.status, SIGKILL); // killed at the hard limit
}

// ---- interval timers ----

TEST_F(cred_env, alarm_returns_rounded_seconds_and_getitimer_reports_one_us_at_expiry)
{
    in_process1([] {
        block(SIGALRM);
        EXPECT_EQ(usys(NR_ALARM, 0), 0);
        // 0.4 s left: 1; 2.5 s left: 3; alarm(0) cancels.
        struct row {
            unsigned set_ms, pass_ms;
            long want;
        } rows[] = {{1000, 600, 1}, {5000, 2500, 3}, {3000, 1400, 2}};
        for (const row &r : rows) {
            s32 v[4] = {0, 0, s32(r.set_ms / 1000), s32(r.set_ms % 1000 * 1000)};
            EXPECT_EQ(usys(NR_SETITIMER, vorel::ITIMER_REAL, uaddr(test_user::place(v, 16)), 0), 0);
            pass_us(r.pass_ms * 1000ul);
            EXPECT_EQ(usys(NR_ALARM, 5), r.want) << r.set_ms;
            EXPECT_EQ(usys(NR_ALARM, 0), 5);
        }
        EXPECT_EQ(take(SIGALRM), -EAGAIN);
        // At expiry, before the tick ran it (queued at a time already past): 1 us.
        spin_lock_irq(&current->sighand->siglock);
        hrtimer_start(&current->signal->real_timer, 1, HRTIMER_MODE_ABS);
        spin_unlock_irq(&current->sighand->siglock);
        void *cur = test_user::place(nullptr, 16);
        EXPECT_EQ(usys(NR_GETITIMER, vorel::ITIMER_REAL, uaddr(cur)), 0);
        EXPECT_EQ(read_words(cur, 4), (std::vector<s32>{0, 0, 0, 1}));
        pass_us(1000);
        EXPECT_EQ(take(SIGALRM), SIGALRM);
        EXPECT_EQ(usys(NR_GETITIMER, vorel::ITIMER_REAL, uaddr(cur)), 0);
        EXPECT_EQ(read_words(cur, 4), (std::vector<s32>{0, 0, 0, 0}));
    });
}

TEST_F(cred_env, setitimer_checks_its_record_and_a_null_value_disarms_with_one_message)
{
    in_process1([] {
        struct bad {
            s32 is, ius, vs, vus;
        } bads[] = {{0, 0, 0, 1000000}, {0, 1000000, 1, 0}, {-1, 0, 1, 0}, {0, 0, 0, -1}};
        for (const bad &b : bads) {
            s32 v[4] = {b.is, b.ius, b.vs, b.vus};
            EXPECT_EQ(usys(NR_SETITIMER, vorel::ITIMER_REAL, uaddr(test_user::place(v, 16)), 0), -EINVAL);
        }
        s32 ok[4] = {0, 0, 1, 0};
        EXPECT_EQ(usys(NR_SETITIMER, 3, uaddr(test_user::place(ok, 16)), 0), -EINVAL);
        EXPECT_EQ(usys(NR_GETITIMER, 3, uaddr(test_user::place(nullptr, 16))), -EINVAL);
        EXPECT_EQ(usys(NR_SETITIMER, vorel::ITIMER_REAL, uaddr(test_user::unmapped()), 0), -EFAULT);
        EXPECT_EQ(usys(NR_GETITIMER, vorel::ITIMER_REAL, uaddr(test_user::unmapped())), -EFAULT);
        // A zero value with a period leaves it stopped.
        s32 zi[4] = {1, 0, 0, 0};
        void *cur = test_user::place(nullptr, 16);
        EXPECT_EQ(usys(NR_SETITIMER, vorel::ITIMER_REAL, uaddr(test_user::place(zi, 16)), 0), 0);
        EXPECT_EQ(usys(NR_GETITIMER, vorel::ITIMER_REAL, uaddr(cur)), 0);
        EXPECT_EQ(read_words(cur, 4), (std::vector<s32>{0, 0, 0, 0}));
        // A null value: the message once, the timer disarmed, the old value reported.
        EXPECT_EQ(usys(NR_SETITIMER, vorel::ITIMER_REAL, uaddr(test_user::place(ok, 16)), 0), 0);
        test_log::clear();
        void *old = test_user::place(nullptr, 16);
        EXPECT_EQ(usys(NR_SETITIMER, vorel::ITIMER_REAL, 0, uaddr(old)), 0);
        EXPECT_EQ(read_words(old, 4)[2], 1);
        EXPECT_EQ(usys(NR_SETITIMER, vorel::ITIMER_REAL, 0, 0), 0);
        const std::string msg = std::string(current->comm) +
                                " calls setitimer() with new_value NULL pointer. Misfeature support will be removed";
        size_t n = 0;
        for (const std::string &l : test_log::lines())
            n += l.find(msg) != std::string::npos;
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(usys(NR_GETITIMER, vorel::ITIMER_REAL, uaddr(cur)), 0);
        EXPECT_EQ(read_words(cur, 4), (std::vector<s32>{0, 0, 0, 0}));
    });
}

TEST_F(cred_env, itimer_prof_and_virtual_send_sigprof_and_sigvtalrm_a_tick_late)
{
    in_process1([] {
        block(SIGPROF);
        block(SIGVTALRM);
        s32 v10[4] = {0, 0, 0, 10000};
        EXPECT_EQ(usys(NR_SETITIMER, vorel::ITIMER_PROF, uaddr(test_user::place(v10, 16)), 0), 0);
        EXPECT_EQ(usys(NR_SETITIMER, vorel::ITIMER_VIRTUAL, uaddr(test_user::place(v10, 16)), 0), 0);
        // One tick is added: about 11 ms.
        void *cur = test_user::place(nullptr, 16);
        EXPECT_EQ(usys(NR_GETITIMER, vorel::ITIMER_PROF, uaddr(cur)), 0);
        EXPECT_EQ(read_words(cur, 4)[3], 11000);
        charge_user(10500000);
        cpu_tick();
        EXPECT_EQ(take(SIGPROF), -EAGAIN);
        EXPECT_EQ(take(SIGVTALRM), -EAGAIN);
        charge_user(1000000);
        cpu_tick();
        EXPECT_EQ(take(SIGPROF), SIGPROF);
        EXPECT_EQ(take(SIGVTALRM), SIGVTALRM);
        // Done (no period): off.
        EXPECT_EQ(usys(NR_GETITIMER, vorel::ITIMER_VIRTUAL, uaddr(cur)), 0);
        EXPECT_EQ(read_words(cur, 4), (std::vector<s32>{0, 0, 0, 0}));
    });
}

// ---- the classic time calls ----

TEST_F(cred_env, time_and_gettimeofday_agree_with_clock_gettime_realtime)
{
    in_process1([] {
        void *ts = place_ts(0, 0);
        EXPECT_EQ(usys(NR_CLOCK_GETTIME, 0, uaddr(ts)), 0);
        long t = usys(NR_TIME, 0);
        void *tv = test_user::place(nullptr, 8);
        EXPECT_EQ(usys(NR_GETTIMEOFDAY, uaddr(tv), 0), 0);
        EXPECT_EQ(t, long(read_ts(ts).sec));
        EXPECT_EQ(read_words(tv, 2)[0], s32(read_ts(ts).sec));
        uts32 t32;
        void *u32ts = test_user::place(nullptr, 8);
        EXPECT_EQ(usys(NR_CLOCK_GETTIME32, 0, uaddr(u32ts)), 0);
        memcpy(&t32, test_user::read(u32ts, 8).data(), 8);
        EXPECT_EQ(t32.sec, s32(read_ts(ts).sec));
        EXPECT_EQ(usys(NR_TIME, uaddr(test_user::unmapped())), -EFAULT);
        uts32 neg = {5, -1};
        EXPECT_EQ(usys(NR_CLOCK_SETTIME32, 0, uaddr(test_user::place(&neg, 8))), -EINVAL);
    });
}
