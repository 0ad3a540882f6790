// Timers on the console: the test image's timers routine sleeps in kernel threads and on the
// boot task, and runs a wheel timer and a hard and a soft hrtimer, all on the decrementer's tick.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(timers, sleeps_and_timers_expire_on_the_decrementer_tick)
{
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "150000000", "--cmdline", "image_test=timers"});
    expect_routines_passed(r, {"timers"});
    for (const char *line : {
             "timers: tick device decrementer, rating 200, periodic handler yes\r\n",
             "timers: msleep(20) woke after 21 jiffies, schedule_timeout(5) left 0\r\n",
             "timers: nanosleep of 7500000 ns returned 0 after at least 7.5 ms\r\n",
             "timers: the idle task's msleep(40) took at least 40 jiffies\r\n",
             "timers: wheel timer for +3 ran 1 time(s) at +4\r\n",
             "timers: hard hrtimer ran in hardirq, soft hrtimer ran in softirq\r\n",
             "timers: hard after at least 2 ms, soft after at least 4 ms\r\n",
             // The timer list in the kernel log.
             "Timer List Version: v0.10\r\n",
             "HRTIMER_MAX_CLOCK_BASES: 8\r\n",
             "  .resolution: 1000000 nsecs\r\n",
             "Clock Event Device: decrementer\r\n",
             " mode:           3\r\n",
             " retries:        0\r\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// A hard hrtimer's callback dumps its stack from the decrementer's interrupt: the trace crosses
// the interrupt's register frame and says so, with the registers of the code it interrupted.
TEST(timers, a_stack_dumped_in_the_tick_shows_the_interrupt_frame)
{
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "150000000", "--cmdline", "image_test=irq_stack_trace"});
    expect_routines_passed(r, {"irq_stack_trace"});
    EXPECT_NE(r.out.find("irq-trace: fired yes, reliable walk in the interrupt -22, outside some frames\r\n"),
              std::string::npos)
        << r.out;
    size_t trace = r.out.find("Call Trace:\r\n");
    ASSERT_NE(trace, std::string::npos) << r.out;
    size_t at = r.out.find("---- interrupt: 900 at ", trace);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_LT(r.out.find("it_dump_fn", trace), at) << r.out;
    EXPECT_NE(r.out.find("NIP:  ", at), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("---- interrupt: 900\r\n", at), std::string::npos) << r.out;
}
