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
