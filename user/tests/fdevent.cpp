// signalfd and timerfd from user space, as /init: SIGUSR1, blocked, is sent with kill(2) and
// read back through a signalfd (its number and the sender's pid, our own); a 5 ms periodic
// timerfd is read three times, and the counts add up to the time that passed on the monotonic
// clock; timerfd_create refuses clock 2.  Then the console powers off.
// With the arguments "signalfd N", "kill N" or "timerfd N" it is the benchmark instead: N rounds
// of a kill(2) of a blocked SIGUSR1 and its signalfd read or of the kill alone, for a warm-up and
// then N and 4N rounds, each loop counted in the program (bench_count.h), or N timerfd reads of
// one expiry each (not counted here: each waits for the next tick).
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/sys.h>
#include <rt/stdlib.h>

#include "bench_count.h"

namespace {

constexpr int SIGUSR1 = 10;
constexpr long long NS_PER_MS = 1000000;

// Microseconds of the monotonic clock (32-bit arithmetic: the runtime has no 64-bit division;
// enough for the first half hour after boot).
long monotonic_us()
{
    __kernel_timespec ts = {};
    syscall(__NR_clock_gettime, CLOCK_MONOTONIC, long(&ts));
    return long(ts.tv_sec) * 1000000 + long(ts.tv_nsec) / 1000;
}

// The set of one signal in the user format: two words, signals 1-32 first.
struct sigmask_words {
    unsigned w[2];
};
sigmask_words mask_of(int sig)
{
    return {{1u << (sig - 1), 0}};
}

long block_sigusr1()
{
    sigmask_words m = mask_of(SIGUSR1);
    return syscall(__NR_rt_sigprocmask, SIG_BLOCK, long(&m), 0, 8);
}

int bench(const char *what, const char *arg)
{
    long rounds = 0;
    for (const char *c = arg; *c >= '0' && *c <= '9'; c++)
        rounds = rounds * 10 + (*c - '0');
    long failed = 0, pid = getpid(), fd = -1;
    if (what[0] == 'k') {
        failed += block_sigusr1() != 0;
    } else if (what[0] == 's') {
        failed += block_sigusr1() != 0;
        sigmask_words m = mask_of(SIGUSR1);
        fd = signalfd4(-1, &m, 8, 0);
        failed += fd < 0;
    } else {
        // A periodic timer of 1 ns: every read finds it expired (it is re-armed by the read).
        fd = timerfd_create(CLOCK_MONOTONIC, 0);
        timerfd_spec_record tmr = {0, 1, 0, 1};
        failed += fd < 0 || timerfd_settime(int(fd), 0, &tmr, nullptr) != 0;
    }
    if (!failed && what[0] == 't') {
        // Each read waits for the next tick to expire the timer again, and the console dozes
        // until then: a time-base count would be the tick's period, so this loop is not counted
        // here and scripts/bench takes the difference of two boots instead.
        unsigned long long n;
        for (long i = 0; i < rounds; i++)
            failed += read(int(fd), &n, 8) != 8;
    } else if (!failed) {
        failed = bench_count::run("fdevent_bench", what, rounds, [&](long k, bench_count::span &s) {
            long bad = 0;
            signalfd_siginfo_record rec;
            s.start();
            if (what[0] == 'k') {
                for (long i = 0; i < k; i++)
                    bad += kill(int(pid), SIGUSR1) != 0;
            } else {
                for (long i = 0; i < k; i++) {
                    bad += kill(int(pid), SIGUSR1) != 0;
                    bad += read(int(fd), &rec, sizeof rec) != long(sizeof rec);
                }
            }
            s.stop();
            return bad;
        });
    }
    printf("fdevent_bench: %s %ld rounds, %ld failed\n", what, rounds, failed);
    rt_power_off();
    return 1;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 2)
        return bench(argv[1], argv[2]);

    // A blocked SIGUSR1 sent to ourselves, read through a signalfd.
    CHECK_EQ(block_sigusr1(), 0l);
    sigmask_words m = mask_of(SIGUSR1);
    long sfd = signalfd4(-1, &m, 8, 0);
    CHECK(sfd >= 0);
    long self = getpid();
    CHECK_EQ(kill(int(self), SIGUSR1), 0l);
    signalfd_siginfo_record rec = {};
    long n = read(int(sfd), &rec, sizeof rec);
    printf("fdevent: signalfd read=%ld signo=%u pid=%u self=%ld\n", n, rec.ssi_signo, rec.ssi_pid, self);
    CHECK_EQ(long(rec.ssi_pid), self);

    // A 5 ms periodic timer read three times.
    long tfd = timerfd_create(CLOCK_MONOTONIC, 0);
    CHECK(tfd >= 0);
    long start = monotonic_us();
    timerfd_spec_record tmr = {0, 5 * NS_PER_MS, 0, 5 * NS_PER_MS};
    CHECK_EQ(timerfd_settime(int(tfd), 0, &tmr, nullptr), 0l);
    unsigned long long counts[3] = {}, sum = 0;
    bool each = true;
    for (auto &c : counts) {
        CHECK_EQ(read(int(tfd), &c, 8), 8l);
        each = each && c >= 1;
        sum += c;
    }
    long elapsed = monotonic_us() - start;
    // The expiries at start + 5 ms, + 10 ms, ... up to the last read: the whole periods that
    // passed (the timer was armed a little after start).
    long periods = elapsed / 5000;
    bool matches = (long)sum == periods || (long)sum == periods - 1;
    printf("fdevent: timerfd counts %lu %lu %lu sum=%lu elapsed_us=%ld\n", (unsigned long)counts[0],
           (unsigned long)counts[1], (unsigned long)counts[2], (unsigned long)sum, elapsed);
    printf("fdevent: timerfd each>=1=%d sum matches elapsed=%d\n", each ? 1 : 0, matches ? 1 : 0);
    printf("fdevent: timerfd_create clock 2=%ld\n", timerfd_create(2, 0));
    check_summary("fdevent");
    rt_power_off();
    return 1;
}
