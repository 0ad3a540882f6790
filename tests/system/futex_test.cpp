// Futexes on the console: the product image boots user/tests/futex.cpp as /init, which runs four
// clone threads counting under a three-state futex mutex and meeting at a condition variable,
// joins them through their clear-child-tid words, checks a table of futex calls and their
// errors, and has threads exit holding robust futexes; and user/tests/futex_pi.cpp, which checks
// the priority-inheritance futexes and requeue.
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

// Priority-inheritance futexes and requeue from the product image's first program
// (user/tests/futex_pi.cpp): lock, trylock and unlock with their errors, a SCHED_FIFO waiter
// boosting the owner, an owner dying with a robust PI futex, plain and compare requeue, and a
// condition variable requeued to a PI mutex.
TEST(futex, pi_futexes_boost_their_owner_and_requeue_moves_waiters)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/futex_pi.cpio", "--cmdline", "panic=-1"});
    EXPECT_EQ(r.status, 3) << r.err;
    ASSERT_TRUE(lines_in_order(
        r.out, {"Run /init as init process", "futex_pi: lock of a free word = 0, word = tid\r\n",
                "futex_pi: lock again = -35\r\n",
                "futex_pi: unlock by another thread = -1, trylock = -11, word = tid | 0x80000000\r\n",
                "futex_pi: lock of a word naming no thread = -3\r\n", "futex_pi: lock of kthreadd's word = -1\r\n",
                "futex_pi: timed locks of a held word = -110 -110\r\n",
                "futex_pi: owner priority 20, while a SCHED_FIFO 50 thread (priority -51) waits -51\r\n",
                "futex_pi: owner priority after the unlock 20; unlock = 0, waiters got 0 0\r\n",
                "futex_pi: hand-over word = waiter tid | 0x80000000\r\n",
                "futex_pi: waiter on a dead owner's robust PI futex = 0, word = tid | 0x40000000\r\n",
                "futex_pi: requeue 1 and 2 of 5 = 3, 1 woken, the second word wakes 2\r\n",
                "futex_pi: compare-requeue with a differing value = -11, moved 0\r\n",
                "futex_pi: futex_requeue with differing flags = -22\r\n",
                "futex_pi: requeue to a free PI futex = 1, the waiter returned 0 owning it\r\n",
                "futex_pi: requeue of three to a PI futex = 3, 3 returned owning it\r\n",
                "futex_pi: command 12 on a plain waiter = -22, nr_wake 2 = -22\r\n",
                "futex_pi: requeue-PI waiter with a 10 ms timeout = -110, then a requeue finds 0, PI word 0\r\n",
                "futex_pi: ", " passed, 0 failed\r\n", "reboot: Power down"}))
        << r.out;
    EXPECT_EQ(r.out.find("Kernel panic"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("refusing to wake PI futex"), std::string::npos) << r.out;
}
