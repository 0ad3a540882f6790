// Task creation on the console: the product image makes process 1 and kthreadd through the
// kernel's creation and ends as it always does, with no warning or bug report on the way; the
// test image's creation benchmark runs.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(fork, the_product_image_makes_process_1_and_kthreadd_and_ends_with_the_root_mount)
{
    // No first program in the initial root ("rdinit=" names a missing one): process 1 goes on to
    // the root mount, and with "panic=-1" its panic restarts the machine at once.
    result r = run_image(VOREL_ELF, {"--cmdline", "rdinit=/none panic=-1", "--max-instructions", "1500000000"});
    ASSERT_EQ(r.status, 4) << r.err;
    // Process 1 is a user-mode thread: it keeps the boot task's name (it runs no program), and
    // its first frame is the user-mode thread's start.
    EXPECT_TRUE(lines_in_order(r.out, {"Kernel panic - not syncing: VFS: Unable to mount root fs on",
                                       "CPU: 0 UID: 0 PID: 1 Comm: swapper/0 ", "kernel_init+",
                                       "ret_from_kernel_user_thread+"}));
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}

TEST(fork, the_creation_benchmark_reports_its_cost)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=fork_bench"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "bench: kernel thread created until its function runs: ")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
}
