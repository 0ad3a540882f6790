// The scheduler's text and membarrier on the console: a kernel thread of the test image's
// sched_debug routine (pid 2, after the image's process 1) dumps every task followed by the run-queue dump and prints its statistics
// lines; the routine runs the balancing softirq's handler (no domain on one CPU) and calls
// membarrier from user mode through its number; this test checks what the console printed.
#include <gtest/gtest.h>

#include <regex>

#include "tests/system/run.h"

using namespace systest;

TEST(sched_debug, the_full_task_dump_ends_with_the_run_queue_dump_and_membarrier_answers_from_user_mode)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=sched_debug"});
    expect_routines_passed(r, {"sched_debug"});
    // The dump's lines in their order (each console line starts with its time stamp).
    auto field = [](const char *name, int width, const char *value) {
        std::string n = name;
        return "  ." + n + std::string(size_t(width) - n.size(), ' ') + ": " + value + "\r\n";
    };
    const std::string lines[] = {
        "] task:test-thread     state:R  running task",
        "] Sched Debug Version: v0.11, 0.1.0 #1\r\n",
        "] sysctl_sched\r\n",
        field("sysctl_sched_base_slice", 40, "0.700000"),
        field("sysctl_sched_tunable_scaling", 40, "1 (logarithmic)"),
        "] cpu#0\r\n",
        field("nr_running", 30, "1"),
        field("curr->pid", 30, "2"),
        field("max_idle_balance_cost", 30, "500000"),
        "] cfs_rq[0]:\r\n",
        field("left_vruntime", 30, "0.000001"),
        "] rt_rq[0]:\r\n",
        "] dl_rq[0]:\r\n",
        "] runnable tasks:\r\n",
        "]  S            task   PID       vruntime   eligible    deadline             slice          sum-exec      "
        "switches  prio         wait-time        sum-sleep       sum-block\r\n",
        "] " + std::string(163, '-') + "\r\n",
        "]  S       test-init     1 ",
        "] >R     test-thread     2 ",
        "] test-thread (2, #threads: 1)\r\n",
        "] " + std::string(67, '-') + "\r\n",
    };
    size_t pos = 0;
    for (const std::string &l : lines) {
        size_t at = r.out.find(l, pos);
        EXPECT_NE(at, std::string::npos) << l << "\n" << r.out;
        if (at != std::string::npos)
            pos = at;
    }
    EXPECT_TRUE(std::regex_search(r.out, std::regex(">R     test-thread     2 +-?[0-9]+\\.[0-9]{6}   [EN]   ")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("se\\.exec_start {32}: +[0-9]+\\.[0-9]{6}\r\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("prio {41}: +120\r\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("se\\.slice {37}: +700000\r\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("clock-delta {34}: +[0-9]+\r\n"))) << r.out;

    // The balance sets the next one 60000 jiffies ahead; a tick may fall between it and the
    // print, which then reads one jiffy less.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("image-test: sched_debug: next balance in (60000|59999) jiffies, idle balance cost 500000")))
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
