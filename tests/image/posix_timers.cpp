// POSIX timers and clocks from user mode: the program image_user_posix_timers of user_code.S
// installs a SIGALRM handler, arms a 10 ms periodic CLOCK_MONOTONIC timer and pauses until the
// handler has counted ten signals, sleeps 20 ms with clock_nanosleep between two readings of
// CLOCK_MONOTONIC, and reads CLOCK_REALTIME, time, gettimeofday and the process CPU clock; the
// routine checks what it stored.  The benchmark routine ptimer_bench runs image_user_ptimer_bench:
// a one-shot timer armed with timer_settime, its expiry and the SIGALRM handled, over K/8, K and
// 4K rounds ("ptimer_bench_rounds=" K, default 10), the last two counted.
#include "image_test.h"
#include "instruction_count.h"
#include "user_space.h"

#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/posix-timers.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>

extern "C" {
extern const char image_user_posix_timers[], image_user_posix_timers_exit[], image_sig_alrm_count[];
extern const char image_user_ptimer_bench[], image_user_ptimer_bench_exit[];
}

namespace vorel {

static constinit unsigned long ptimer_bench_rounds = 10;

static int ptimer_bench_rounds_setup(char *str)
{
    if (kstrtoul(str, 0, &ptimer_bench_rounds))
        printk(KERN_ERR "image-test: bad ptimer_bench_rounds=%s\n", str);
    return 1;
}
__setup("ptimer_bench_rounds=", ptimer_bench_rounds_setup);

using namespace image;

namespace {

// The program's records in the data page (user_code.S's PT_* offsets).
constexpr unsigned long ACT = 0x400, SEV = 0x440, ITS = 0x4a0, COUNT = 0x4f0, RES = 0x500, MONO_A = 0x600,
                        MONO_B = 0x610, REQ = 0x620, REAL = 0x630, TV = 0x640, CPU = 0x650, ROUNDS = 0x700;
constexpr unsigned long STACK_TOP = 0x7fff0000;

u32 word(const u8 *d, unsigned long off)
{
    u32 v;
    memcpy(&v, d + off, 4);
    return v;
}
void put_word(u8 *d, unsigned long off, u32 v) { memcpy(d + off, &v, 4); }
void put_ts(u8 *d, unsigned long off, s64 sec, s64 nsec)
{
    memcpy(d + off, &sec, 8);
    memcpy(d + off + 8, &nsec, 8);
}
s64 ts_ns(const u8 *d, unsigned long off)
{
    s64 sec, nsec;
    memcpy(&sec, d + off, 8);
    memcpy(&nsec, d + off + 8, 8);
    return sec * 1000000000ll + nsec;
}

// The timer cache and hash, made once: the routines run before the device initcalls that make
// them.
bool timers_ready()
{
    static bool ready;
    if (!ready)
        ready = posixtimer_init() == 0;
    return ready;
}

// A user world with a stack, whose data page holds the SIGALRM action (the counting handler,
// SA_SIGINFO) and a SIGEV_SIGNAL sigevent for it.
bool begin_timer_world(user_world *w)
{
    if (!timers_ready() || !user_world_begin(w))
        return false;
    for (unsigned long a = STACK_TOP - 0x4000; a < STACK_TOP; a += 0x1000)
        if (!map_new_page(w->as.pgdir, a, PTE_DATA))
            return false;
    u8 *d = w->data;
    put_word(d, ACT, u32(user_addr(image_sig_alrm_count)));
    put_word(d, ACT + 4, 0x00000004); // SA_SIGINFO
    put_word(d, SEV, 0x51);           // sigev_value
    put_word(d, SEV + 4, SIGALRM);
    put_word(d, SEV + 8, 0); // SIGEV_SIGNAL
    return true;
}

void end_timer_world(user_world *w)
{
    signal_action dfl = {};
    do_sigaction(SIGALRM, &dfl, nullptr);
    user_world_end(w);
}

void run_timer_program(user_world *w, const char *code, const char *exit)
{
    run r = {};
    r.nip = user_addr(code);
    r.exit_nip = user_addr(exit);
    r.msr = MSR_USER;
    r.args[0] = USER_DATA;
    r.user_r1 = STACK_TOP;
    r.stack = w->stack;
    run_code(&r);
}

int posix_timers_body()
{
    user_world w;
    IMAGE_CHECK(begin_timer_world(&w));
    u8 *d = w.data;
    put_ts(d, ITS, 0, 10000000);
    put_ts(d, ITS + 16, 0, 10000000);
    put_ts(d, REQ, 0, 20000000);

    ktime_t start = ktime_get();
    run_timer_program(&w, image_user_posix_timers, image_user_posix_timers_exit);
    ktime_t took = ktime_get() - start;

    IMAGE_CASE_CHECK("rt_sigaction", word(d, RES + 0x00) == 0);
    IMAGE_CASE_CHECK("timer_create", word(d, RES + 0x04) == 0);
    IMAGE_CASE_CHECK("timer_settime", word(d, RES + 0x08) == 0);
    u32 count = word(d, COUNT);
    IMAGE_CASE_CHECK("ten signals", count == 10);
    IMAGE_CASE_CHECK("si_code SI_TIMER", s32(word(d, RES + 0x28)) == SI_TIMER);
    IMAGE_CASE_CHECK("timer_delete", word(d, RES + 0x10) == 0);
    printk(KERN_INFO "image-test: posix_timers: a 10 ms periodic CLOCK_MONOTONIC timer: %u SIGALRM handled "
                     "(si_code %d, timer %u) in %lld ms, %u pauses\n",
           count, s32(word(d, RES + 0x28)), word(d, RES + 0x2c), static_cast<long long>(took / 1000000),
           word(d, RES + 0x0c));
    IMAGE_CHECK(took >= 100000000);

    s64 slept = ts_ns(d, MONO_B) - ts_ns(d, MONO_A);
    printk(KERN_INFO "image-test: posix_timers: clock_nanosleep of 20 ms: %d after %lld us\n", s32(word(d, RES + 0x14)),
           static_cast<long long>(slept / 1000));
    IMAGE_CASE_CHECK("clock_nanosleep", word(d, RES + 0x14) == 0);
    IMAGE_CASE_CHECK("slept 20 ms", slept >= 20000000);

    s64 real_sec = ts_ns(d, REAL) / 1000000000ll;
    u32 t = word(d, RES + 0x1c), tv_sec = word(d, TV);
    printk(KERN_INFO "image-test: posix_timers: CLOCK_REALTIME %lld s, time %u, gettimeofday %u s\n",
           static_cast<long long>(real_sec), t, tv_sec);
    IMAGE_CASE_CHECK("clock_gettime(CLOCK_REALTIME)", word(d, RES + 0x18) == 0);
    IMAGE_CASE_CHECK("gettimeofday", word(d, RES + 0x20) == 0);
    IMAGE_CASE_CHECK("time in the same second", s64(t) == real_sec);
    IMAGE_CASE_CHECK("gettimeofday in the same second", s64(tv_sec) == real_sec);

    s64 cpu = ts_ns(d, CPU);
    printk(KERN_INFO "image-test: posix_timers: CLOCK_PROCESS_CPUTIME_ID %lld us\n", static_cast<long long>(cpu / 1000));
    IMAGE_CASE_CHECK("clock_gettime(CLOCK_PROCESS_CPUTIME_ID)", word(d, RES + 0x24) == 0 && cpu > 0);

    end_timer_world(&w);
    return 0;
}

// One-shot expiries, each armed 1 us ahead: the next tick runs it.  The program runs for a
// warm-up of K/8 rounds and then for K and 4K ("ptimer_bench_rounds=" K), each loop counted by
// the performance monitor, which stands still while the console dozes until the tick.
int ptimer_bench_body()
{
    user_world w;
    IMAGE_CHECK(begin_timer_world(&w));
    IMAGE_CHECK(instruction_count_begin());
    u8 *d = w.data;
    put_ts(d, ITS, 0, 0);
    put_ts(d, ITS + 16, 0, 1000);
    const u32 k = u32(ptimer_bench_rounds);
    const u32 runs[3] = {k / 8 > 0 ? k / 8 : 1, k, 4 * k};
    u32 handled_k = 0;
    for (int i = 0; i < 3; i++) {
        put_word(d, ROUNDS, runs[i]);
        put_word(d, COUNT, 0);
        run_timer_program(&w, image_user_ptimer_bench, image_user_ptimer_bench_exit);
        IMAGE_CASE_CHECK("timer_create", word(d, RES + 0x04) == 0);
        IMAGE_CASE_CHECK("timer_settime", word(d, RES + 0x08) == 0);
        IMAGE_CASE_CHECK("one signal per round", word(d, COUNT) == runs[i]);
        IMAGE_CASE_CHECK("timer_delete", word(d, RES + 0x10) == 0);
        if (i == 1)
            handled_k = word(d, COUNT);
        if (i > 0)
            printk(KERN_INFO "ptimer_bench: counted ptimer %u rounds, %d failed, %u guest instructions\n", runs[i],
                   word(d, COUNT) != runs[i], word(d, RES + 0x34) - word(d, RES + 0x30));
    }
    printk(KERN_INFO "image-test: ptimer_bench: %u one-shot expiries handled\n", handled_k);
    instruction_count_end();
    end_timer_world(&w);
    return 0;
}

} // namespace

IMAGE_TEST(posix_timers) { return run_in_user_task(posix_timers_body); }
IMAGE_TEST(ptimer_bench) { return run_in_user_task(ptimer_bench_body); }

} // namespace vorel
