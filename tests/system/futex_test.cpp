// Futexes on the console: the product image boots user/tests/futex.cpp as /init, which runs four
// clone threads counting under a three-state futex mutex and meeting at a condition variable,
// joins them through their clear-child-tid words, checks a table of futex calls and their
// errors, and has threads exit holding robust futexes.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(futex, threads_count_under_a_futex_mutex_and_the_calls_give_their_results)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/futex.cpio", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.err;
    ASSERT_TRUE(lines_in_order(
        r.out, {"futex hash table entries: 256 (4096 bytes on 1 NUMA nodes, total 4 KiB, linear).\r\n",
                "Run /init as init process", "futex: thread 0: clone = tid\r\n",
                "futex: prctl(78, 2) after the second thread = 16\r\n", "futex: thread 3: clone = tid\r\n",
                "futex: join 0 = 0\r\n", "futex: join 1 = 0\r\n", "futex: join 2 = 0\r\n", "futex: join 3 = 0\r\n",
                "futex: counter = 80000\r\n", "futex: wait with a differing value = -11\r\n",
                "futex: ops 2, 14 and 0|0x100 = -38 -38 -38\r\n",
                "futex: relative 20 ms wait = -110 after >= 20 ms\r\n",
                "futex: wake with bitset 0x1 = 0, waiter with 0x2 asleep\r\n",
                "futex: wake-op 0x84001000 on 0 = 0, word 2, waiter asleep\r\n",
                "futex: wake-op 0x84001000 on 2 = 1, word 2\r\n",
                "futex: futex_waitv with both entries woken = 1 (wake-op woke 2)\r\n",
                "futex: get_robust_list(0) = head as set, length 12\r\n",
                "futex: waiter on a robust mutex = 0, word 0xc0000000\r\n",
                "futex: waiter on a pending entry with owner 0 = 0, word 0x0\r\n", "futex: prctl(78, 2) = 16\r\n",
                "futex: prctl(78, 1, 1 << 30, 0) = -12, prctl(78, 1, 1 << 24, 0) = -12, slots still 16\r\n",
                "futex: prctl(78, 1, 0, 0) = 0, then prctl(78, 1, 16, 0) = -16, prctl(78, 2) = 0\r\n",
                " passed, 0 failed\r\n", "reboot: Power down"}))
        << r.out;
    EXPECT_EQ(r.out.find("Kernel panic"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("refusing to wake PI futex"), std::string::npos) << r.out;
}
