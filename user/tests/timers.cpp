// Clocks and timers from user space, run as /init on the console: nanosleep and clock_nanosleep
// measured on CLOCK_MONOTONIC, a periodic POSIX timer whose SIGALRM a handler counts, the real
// interval timer with setitimer, getitimer and alarm, the profiling timer on CPU time, the
// classic time calls against CLOCK_REALTIME, refusals of bad ids and times, and a child whose
// exec deletes its timers.  Each step prints a line; the program powers the console off with
// reboot(2) at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/sys.h>
#include <uapi/vorel/signal.h>

namespace {

constexpr long long NSEC = 1000000000ll;

long long mono_ns()
{
    __kernel_timespec ts = {};
    CHECK_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0l);
    return ts.tv_sec * NSEC + ts.tv_nsec;
}

rt_sigset only(int sig)
{
    rt_sigset s = {};
    s.sig[(sig - 1) / 32] = 1ul << ((sig - 1) % 32);
    return s;
}

volatile int alrm_count, alrm_code, alrm_timer, alrm_value;

void on_alrm(int, rt_siginfo *info, void *)
{
    alrm_count = alrm_count + 1;
    alrm_code = info->si_code;
    alrm_timer = info->si_timerid;
    alrm_value = info->si_value;
}

// Waits up to a second for sig (blocked), returning the signal number or the error.
long wait_for(int sig, rt_siginfo *info)
{
    rt_sigset s = only(sig);
    __kernel_timespec one = {1, 0};
    return rt_sigtimedwait(&s, info, &one);
}

void sleeps()
{
    long long a = mono_ns();
    old_timespec32 req = {0, 10000000};
    long r = nanosleep(&req, nullptr);
    long long slept = mono_ns() - a;
    CHECK_EQ(r, 0l);
    CHECK(slept >= 10000000);
    printf("timers: nanosleep 10 ms: %ld, at least 10 ms: %s\n", r, slept >= 10000000 ? "yes" : "no");

    a = mono_ns();
    __kernel_timespec creq = {0, 20000000};
    r = clock_nanosleep(CLOCK_MONOTONIC, 0, &creq, nullptr);
    slept = mono_ns() - a;
    CHECK_EQ(r, 0l);
    CHECK(slept >= 20000000);
    printf("timers: clock_nanosleep 20 ms: %ld, at least 20 ms: %s\n", r, slept >= 20000000 ? "yes" : "no");

    // An absolute sleep to 5 ms ahead.
    __kernel_timespec until = {};
    CHECK_EQ(clock_gettime(CLOCK_MONOTONIC, &until), 0l);
    until.tv_nsec += 5000000;
    if (until.tv_nsec >= NSEC) {
        until.tv_sec++;
        until.tv_nsec -= NSEC;
    }
    r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    long long now = mono_ns();
    CHECK_EQ(r, 0l);
    CHECK(now >= until.tv_sec * NSEC + until.tv_nsec);
    printf("timers: clock_nanosleep to an absolute time: %ld, woke after it: %s\n", r,
           now >= until.tv_sec * NSEC + until.tv_nsec ? "yes" : "no");
}

void posix_timer()
{
    rt_sigaction_rec act = {};
    act.handler = reinterpret_cast<void *>(on_alrm);
    act.flags = SA_SIGINFO;
    CHECK_EQ(rt_sigaction(SIGALRM, &act, nullptr), 0l);
    rt_sigset alrm = only(SIGALRM), old = {};
    CHECK_EQ(rt_sigprocmask(SIG_BLOCK, &alrm, &old), 0l);

    sigevent ev = {};
    ev.sigev_value = 0x51;
    ev.sigev_signo = SIGALRM;
    ev.sigev_notify = SIGEV_SIGNAL;
    int id = -1;
    CHECK_EQ(timer_create(CLOCK_MONOTONIC, &ev, &id), 0l);
    __kernel_itimerspec its = {{0, 5000000}, {0, 5000000}};
    long long start = mono_ns();
    CHECK_EQ(timer_settime(id, 0, &its, nullptr), 0l);
    __kernel_itimerspec cur = {};
    CHECK_EQ(timer_gettime(id, &cur), 0l);
    CHECK_EQ(cur.it_interval.tv_nsec, 5000000ll);
    CHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec > 0 && cur.it_value.tv_nsec <= 5000000);
    // Signals are taken only inside rt_sigsuspend, with SIGALRM unblocked there.
    int pauses = 0;
    while (alrm_count < 5 && pauses < 100) {
        rt_sigsuspend(&old);
        pauses++;
    }
    long long took = mono_ns() - start;
    CHECK_EQ(alrm_count, 5);
    CHECK_EQ(alrm_code, SI_TIMER);
    CHECK_EQ(alrm_timer, id);
    CHECK_EQ(alrm_value, 0x51);
    CHECK(took >= 25000000);
    CHECK_EQ(timer_delete(id), 0l);
    CHECK_EQ(timer_delete(id), -long(EINVAL));
    printf("timers: a 5 ms periodic POSIX timer: %d SIGALRM handled (si_code %d, value 0x%x), at least 25 ms: %s\n",
           alrm_count, alrm_code, alrm_value, took >= 25000000 ? "yes" : "no");
    CHECK_EQ(rt_sigprocmask(SIG_SETMASK, &old, nullptr), 0l);
    rt_sigaction_rec dfl = {};
    CHECK_EQ(rt_sigaction(SIGALRM, &dfl, nullptr), 0l);
}

void interval_timers()
{
    rt_sigset alrm = only(SIGALRM), old = {};
    CHECK_EQ(rt_sigprocmask(SIG_BLOCK, &alrm, &old), 0l);
    old_itimerval32 v = {{0, 0}, {0, 20000}}, got = {};
    CHECK_EQ(setitimer(ITIMER_REAL, &v, nullptr), 0l);
    CHECK_EQ(getitimer(ITIMER_REAL, &got), 0l);
    CHECK(got.it_value.tv_sec == 0 && got.it_value.tv_usec > 0 && got.it_value.tv_usec <= 20000);
    rt_siginfo info = {};
    long sig = wait_for(SIGALRM, &info);
    CHECK_EQ(sig, long(SIGALRM));
    CHECK_EQ(info.si_code, 0x80); // sent by the kernel
    CHECK_EQ(getitimer(ITIMER_REAL, &got), 0l);
    CHECK(got.it_value.tv_sec == 0 && got.it_value.tv_usec == 0);
    printf("timers: setitimer(ITIMER_REAL) 20 ms: signal %ld (si_code 0x%x)\n", sig, info.si_code);

    // alarm: the old alarm's seconds, rounded.
    long a5 = alarm(5);
    long a0 = alarm(0);
    CHECK_EQ(a5, 0l);
    CHECK_EQ(a0, 5l);
    CHECK_EQ(getitimer(ITIMER_REAL, &got), 0l);
    CHECK(got.it_value.tv_sec == 0 && got.it_value.tv_usec == 0);
    printf("timers: alarm(5) %ld, alarm(0) %ld\n", a5, a0);

    // Bad records.
    old_itimerval32 bad = {{0, 0}, {0, 1000000}};
    CHECK_EQ(setitimer(ITIMER_REAL, &bad, nullptr), -long(EINVAL));
    CHECK_EQ(setitimer(3, &v, nullptr), -long(EINVAL));
    CHECK_EQ(getitimer(3, &got), -long(EINVAL));
    CHECK_EQ(rt_sigprocmask(SIG_SETMASK, &old, nullptr), 0l);

    // The profiling timer counts this process's CPU time: a 2 ms one fires while it spins.
    rt_sigset prof = only(SIGPROF);
    CHECK_EQ(rt_sigprocmask(SIG_BLOCK, &prof, nullptr), 0l);
    __kernel_timespec cpu0 = {}, cpu1 = {};
    CHECK_EQ(clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0), 0l);
    old_itimerval32 p = {{0, 0}, {0, 2000}};
    CHECK_EQ(setitimer(ITIMER_PROF, &p, nullptr), 0l);
    __kernel_timespec zero = {0, 0};
    long psig = -1;
    for (int round = 0; round < 200 && psig != SIGPROF; round++) {
        for (volatile int i = 0; i < 20000; i = i + 1) {
        }
        psig = rt_sigtimedwait(&prof, &info, &zero);
    }
    CHECK_EQ(clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1), 0l);
    long long used = (cpu1.tv_sec - cpu0.tv_sec) * NSEC + (cpu1.tv_nsec - cpu0.tv_nsec);
    CHECK_EQ(psig, long(SIGPROF));
    CHECK(used >= 2000000);
    printf("timers: setitimer(ITIMER_PROF) 2 ms of CPU time: signal %ld, at least 2 ms used: %s\n", psig,
           used >= 2000000 ? "yes" : "no");
}

void classic_calls()
{
    __kernel_timespec before = {}, after = {};
    CHECK_EQ(clock_gettime(CLOCK_REALTIME, &before), 0l);
    int t_stored = 0;
    long t = time(&t_stored);
    old_timeval32 tv = {};
    long g = gettimeofday(&tv, nullptr);
    CHECK_EQ(clock_gettime(CLOCK_REALTIME, &after), 0l);
    CHECK_EQ(g, 0l);
    CHECK_EQ(long(t_stored), t);
    bool t_in = t >= before.tv_sec && t <= after.tv_sec;
    bool tv_in = tv.tv_sec >= before.tv_sec && tv.tv_sec <= after.tv_sec && tv.tv_usec >= 0 && tv.tv_usec < 1000000;
    CHECK(t_in);
    CHECK(tv_in);
    printf("timers: time and gettimeofday within CLOCK_REALTIME's second: %s, %s\n", t_in ? "yes" : "no",
           tv_in ? "yes" : "no");

    __kernel_timespec res = {};
    CHECK_EQ(clock_getres(CLOCK_MONOTONIC, &res), 0l);
    printf("timers: clock_getres(CLOCK_MONOTONIC) %lld ns\n", res.tv_nsec);
}

void refusals()
{
    __kernel_timespec ts = {};
    CHECK_EQ(clock_gettime(10, &ts), -long(EINVAL));
    CHECK_EQ(clock_gettime(12, &ts), -long(EINVAL));
    // Descriptor clock ids, ((~fd) << 3) | 3: the console (descriptor 0) is no clock, and
    // descriptor 99 is not open.
    CHECK_EQ(clock_gettime(-5, &ts), -long(EINVAL));
    CHECK_EQ(clock_getres(-5, &ts), -long(EINVAL));
    CHECK_EQ(clock_gettime(-797, &ts), -long(EINVAL));
    CHECK_EQ(clock_gettime(CLOCK_MONOTONIC, reinterpret_cast<__kernel_timespec *>(0xc0000000)), -long(EFAULT));
    __kernel_timespec bad = {0, -1};
    CHECK_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr), -long(EINVAL));
    old_timespec32 bad32 = {0, 1000000000};
    CHECK_EQ(nanosleep(&bad32, nullptr), -long(EINVAL));
    CHECK_EQ(clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &ts, nullptr), -long(EOPNOTSUPP));
    __kernel_itimerspec its = {{0, 0}, {0, 1000000}};
    CHECK_EQ(timer_settime(12345, 0, &its, nullptr), -long(EINVAL));
    sigevent ev = {};
    ev.sigev_signo = SIGALRM;
    ev.sigev_notify = 0x10;
    int id = -1;
    CHECK_EQ(timer_create(CLOCK_MONOTONIC, &ev, &id), -long(EINVAL));
    printf("timers: bad clock ids (descriptor clocks among them), times, timer ids and sigevents refused\n");
}

// A child arms a 1 ms periodic timer (SIGALRM's default action would end it) and runs this
// program again with "exec-check" and the timer id: the new image finds the timer gone and no
// signal comes.
void exec_frees_timers()
{
    long child = fork();
    if (child == 0) {
        int id = -1;
        CHECK_EQ(timer_create(CLOCK_MONOTONIC, nullptr, &id), 0l);
        __kernel_itimerspec its = {{0, 1000000}, {0, 1000000}};
        CHECK_EQ(timer_settime(id, 0, &its, nullptr), 0l);
        char arg[16];
        snprintf(arg, sizeof arg, "%d", id);
        char *const argv[] = {const_cast<char *>("/init"), const_cast<char *>("exec-check"), arg, nullptr};
        char *const envp[] = {nullptr};
        execve("/init", argv, envp);
        rt_exit(100);
    }
    CHECK(child > 0);
    int status = -1;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    CHECK_EQ(status, 0);
    printf("timers: exec deleted the timers: %s (status 0x%x)\n", status == 0 ? "yes" : "no", unsigned(status));
}

int after_exec(const char *idtext)
{
    int id = 0;
    for (const char *p = idtext; *p >= '0' && *p <= '9'; p++)
        id = id * 10 + (*p - '0');
    __kernel_itimerspec cur = {};
    CHECK_EQ(timer_gettime(id, &cur), -long(EINVAL));
    CHECK_EQ(timer_delete(id), -long(EINVAL));
    // Three of the old timer's periods pass without its signal.
    __kernel_timespec t = {0, 3000000};
    CHECK_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr), 0l);
    return check_summary("timers after exec");
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 3 && argv[1][0] == 'e')
        return after_exec(argv[2]);
    sleeps();
    posix_timer();
    interval_timers();
    classic_calls();
    refusals();
    exec_frees_timers();
    int status = check_summary("timers");
    rt_power_off();
    return status;
}
