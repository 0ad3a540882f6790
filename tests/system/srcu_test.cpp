// Expedited RCU, sleepable RCU and the per-CPU read-write semaphore on the console: the test
// image's srcu routine, each step checked in the console text, in order.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(srcu, expedited_rcu_srcu_and_the_percpu_rwsem_wait_for_their_readers_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=srcu", "--max-instructions", "400000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The order is part of the check: the line saying the expedited grace period waits must come
    // before the one saying it ended with the reader's exit. The sizing line "based on contention"
    // belongs to this boot because its command line has no srcutree.convert_to_big; the srcu_tree
    // test sets that and expects the line to be absent.
    EXPECT_TRUE(lines_in_order(r.out, {
        "rcu: Preemptible hierarchical RCU implementation.\r\n",
        "rcu: Hierarchical SRCU implementation.\r\n",
        "rcu: \tMax phase no-delay instances is 400.\r\n",
        "rcu: srcu_init: Setting srcu_struct sizes based on contention.\r\n",
        "srcu-test: synchronize_rcu_expedited waits for the preempted reader only\r\n",
        "srcu-test: the expedited grace period ended when the reader left\r\n",
        "srcu-test: the index flipped; phase 2 waits for the reader on index 0\r\n",
        "srcu-test: synchronize_srcu returned with the reader that began after the flip still inside\r\n",
        "srcu-test: percpu_down_write returned after the sleeping reader left\r\n",
        "srcu-test: readers are back on the fast path a grace period later\r\n",
        "image-test: srcu: ok\r\n",
    }));
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("BUG"), std::string::npos) << r.out;
    // A stall report need not contain WARNING or BUG, so it has its own search, which is
    // case-sensitive and covers the boot text too.
    EXPECT_EQ(r.out.find("stall"), std::string::npos) << r.out;
}
