// POSIX timers on the console: the test image's posix_timers routine runs a user program that
// arms a 10 ms periodic CLOCK_MONOTONIC timer with a SIGALRM handler and counts ten signals,
// sleeps 20 ms with clock_nanosleep, and reads the real-time clock through clock_gettime, time
// and gettimeofday and the process CPU clock; the routine checks each step.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(posix_timers, a_periodic_timer_signals_ten_times_and_the_clocks_agree_from_user_mode)
{
    // 120 ms of timer periods and a 20 ms sleep: about 100 million instructions.
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "300000000", "--cmdline", "image_test=posix_timers"});
    expect_routines_passed(r, {"posix_timers"});
    EXPECT_TRUE(has(r.out, "image-test: posix_timers: a 10 ms periodic CLOCK_MONOTONIC timer: 10 SIGALRM handled "
                           "(si_code -2, timer 0)"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: posix_timers: clock_nanosleep of 20 ms: 0 after 2")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: posix_timers: CLOCK_PROCESS_CPUTIME_ID ")) << r.out;
}

// The timer benchmark's routine: a one-shot timer armed again with timer_settime after each of
// its expiries, its SIGALRM handled before the next; every round gets its signal and the
// program ends at its own trap.
TEST(posix_timers, one_shot_timers_rearmed_by_timer_settime_each_deliver_their_signal)
{
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "100000000", "--cmdline",
                                          "image_test=ptimer_bench ptimer_bench_rounds=20"});
    expect_routines_passed(r, {"ptimer_bench"});
    EXPECT_TRUE(has(r.out, "image-test: ptimer_bench: 20 one-shot expiries handled")) << r.out;
    EXPECT_FALSE(has(r.out, "segfault")) << r.out;
}

// The product image with the clock and timer program as /init (a RAM disk made by
// scripts/mkinitramfs): its sleeps last at least their time, a 5 ms periodic POSIX timer's
// handler counts five SIGALRM, setitimer and alarm work on the real timer and the profiling
// timer on CPU time, time and gettimeofday agree with CLOCK_REALTIME, bad input is refused, an
// exec deletes the timers of the process, and the program powers the console off with reboot(2).
TEST(posix_timers, the_product_image_runs_a_clock_and_timer_program_as_init)
{
    // About 28 million instructions from power-on to the power-off.
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/timers.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out, {"Run /init as init process", "timers: nanosleep 10 ms: 0, at least 10 ms: yes\r\n",
                "timers: clock_nanosleep 20 ms: 0, at least 20 ms: yes\r\n",
                "timers: clock_nanosleep to an absolute time: 0, woke after it: yes\r\n",
                "timers: a 5 ms periodic POSIX timer: 5 SIGALRM handled (si_code -2, value 0x51), at least 25 ms: yes\r\n",
                "timers: setitimer(ITIMER_REAL) 20 ms: signal 14 (si_code 0x80)\r\n", "timers: alarm(5) 0, alarm(0) 5\r\n",
                "timers: setitimer(ITIMER_PROF) 2 ms of CPU time: signal 27, at least 2 ms used: yes\r\n",
                "timers: time and gettimeofday within CLOCK_REALTIME's second: yes, yes\r\n",
                "timers: bad clock ids (descriptor clocks among them), times, timer ids and sigevents refused\r\n",
                "timers after exec: ", " passed, 0 failed",
                "timers: exec deleted the timers: yes (status 0x0)\r\n", "timers: ", " passed, 0 failed",
                "reboot: Power down"}))
        << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "wiisim: power-off after")) << r.err;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
