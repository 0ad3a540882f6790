// The scheduler's text and membarrier on the console: the test image's
// sched_debug routine dumps every task followed by the run-queue dump, prints
// the boot task's statistics lines, runs the balancing softirq's handler (no
// domain on one CPU) and calls membarrier from user mode through its number;
// this test checks what the console printed.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/run.h"

using namespace systest;

TEST(sched_debug, the_full_task_dump_ends_with_the_run_queue_dump_and_membarrier_answers_from_user_mode)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=sched_debug"});
    expect_routines_passed(r, {"sched_debug"});
    // The dump's blocks in their order.
    const char *blocks[] = {
        "Sched Debug Version: v0.11, 0.1.0 #1\r\n",
        "sysctl_sched\r\n",
        "  .sysctl_sched_tunable_scaling             : 1 (logarithmic)\r\n",
        "cpu#0\r\n",
        "  .nr_running                    : 0\r\n",
        "  .max_idle_balance_cost         : 500000\r\n",
        "cfs_rq[0]:\r\n",
        "  .left_vruntime                 : 0.000001\r\n",
        "rt_rq[0]:\r\n",
        "dl_rq[0]:\r\n",
        "runnable tasks:\r\n",
        " S            task   PID       vruntime   eligible    deadline          "
        "   slice          sum-exec      "
        "switches  prio         wait-time        sum-sleep       sum-block\r\n",
    };
    size_t pos = 0;
    for (const char *b : blocks) {
        size_t at = r.out.find(b, pos);
        EXPECT_NE(at, std::string::npos) << b << "\n" << r.out;
        if (at != std::string::npos)
            pos = at;
    }
    EXPECT_TRUE(has(r.out, std::string(163, '-') + "\r\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(">R       swapper/0     0 +-?[0-9]+\\.[0-9]{6}   [EN]   ")))
        << r.out;
    EXPECT_LT(r.out.find("task:swapper/0"), r.out.find("Sched Debug Version")) << "the tasks come first";

    // The statistics lines of the boot task.
    EXPECT_TRUE(has(r.out, "swapper/0 (0, #threads: 1)\r\n" + std::string(67, '-') + "\r\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("se\\.exec_start {32}: +[0-9]+\\.[0-9]{6}\r\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("prio {41}: +[0-9]+\r\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("clock-delta {34}: +[0-9]+\r\n"))) << r.out;

    EXPECT_TRUE(has(r.out,
                    "image-test: sched_debug: next balance in 60000 "
                    "jiffies, idle balance cost 500000"))
        << r.out;

    struct {
        const char *call, *result;
    } want[] = {
        {"membarrier(0, 0) query", "r3 0x3ff, CR0.SO clear"},
        {"membarrier(128, 2) rseq with flags 2", "r3 0x16, CR0.SO set"},
        {"membarrier(8, 0) private expedited before registering", "r3 0x1, CR0.SO set"},
        {"membarrier(16, 0) register private expedited", "r3 0x0, CR0.SO clear"},
        {"membarrier(8, 0) private expedited", "r3 0x0, CR0.SO clear"},
        {"membarrier(64, 0) register sync-core", "r3 0x0, CR0.SO clear"},
        {"membarrier(512, 0) get registrations", "r3 0x50, CR0.SO clear"},
        {"membarrier(3, 0) command 3", "r3 0x16, CR0.SO set"},
        {"membarrier(0, 1) query with flags", "r3 0x16, CR0.SO set"},
    };
    for (auto &w : want)
        EXPECT_TRUE(has(r.out, std::string("image-test: sched_debug: ") + w.call + ": " + w.result)) << w.call << "\n"
                                                                                                     << r.out;
    EXPECT_TRUE(has(r.out, "image-test: sched_debug: address space state 0x33, run queue copy 0x23")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
