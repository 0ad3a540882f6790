// Kernel threads on the console: the test image's routine starts kthreadd, which creates a
// worker that is woken, parked, unparked and stopped, and a per-CPU hotplug thread that works
// once; each step is checked in the console text, in order.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(kthread, kthreadd_creates_parks_and_stops_threads_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=kthreads"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(lines_in_order(r.out, {
        "kthread-test: process 1 is pid 1, kthreadd is pid 2\r\n",
        "kthread-test: an early initcall returned 194\r\n",
        "kthread-test: the next dynamic online state is 195\r\n",
        // ksoftirqd/0 and rcu_preempt, started by early initcalls, are pids 3 and 4.
        "kthread-test: created pid 7 comm kthread-test-wo full name kthread-test-worker-1\r\n",
        "kthread-test: worker parks\r\n",
        "kthread-test: parked, state 0x40\r\n",
        "kthread-test: worker unparked\r\n",
        "kthread-test: worker stops after 2 turns\r\n",
        "kthread-test: stop returned 42\r\n",
        "kthread-test: stop before the first wake returned -4\r\n",
        "kthread-test: ktest/0 set up on CPU 0\r\n",
        "kthread-test: ktest/0 works on CPU 0\r\n",
        "kthread-test: ktest/0 cleaned up, CPU 0 online\r\n",
        "kthread-test: cross call on CPU 0 ran with interrupts off; on CPU 1: -6\r\n",
        "kthread-test: process 1 finished with 0\r\n",
        "image-test: kthreads: ok\r\n",
    }));
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("BUG"), std::string::npos) << r.out;
}
