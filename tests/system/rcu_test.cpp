// RCU on the console: the test image's routine runs the grace-period thread "rcu_preempt", holds
// a synchronize_rcu caller with a reader preempted inside its section until it unlocks, and
// runs callbacks after their grace period; each step is checked in the console text, in order.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(rcu, a_preempted_reader_holds_synchronize_rcu_until_it_unlocks_on_the_console)
{
    // The reader stays in its section for about 40 ms of guest time, which alone is close to
    // the default instruction limit.
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=rcu", "--max-instructions", "400000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    const char *lines[] = {
        "rcu: Preemptible hierarchical RCU implementation.\r\n",
        "rcu: RCU calculated value of scheduler-enlistment delay is 100 jiffies.\r\n",
        "rcu-test: grace-period thread rcu_preempt is running\r\n",
        "rcu-test: reader preempted many times in its section; grace period held by it\r\n",
        "rcu-test: synchronize_rcu returned after the reader unlocked and a full grace period\r\n",
        "rcu-test: 3 callbacks ran after their grace period; rcu_barrier returned\r\n",
        "rcu-test: a polled cookie completed after a full grace period\r\n",
        "image-test: rcu: ok\r\n",
    };
    size_t at = 0;
    for (const char *l : lines) {
        size_t found = r.out.find(l, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << r.out;
        at = found + strlen(l);
    }
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("BUG"), std::string::npos) << r.out;
}
