// Pipes on the console: the product's start-up creates the fasync cache and mounts pipefs (both
// boot steps return 0); the test image's pipe routine fills, merges, polls, resizes and waits
// on a pipe of that mount.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(pipe_image, the_product_runs_the_fasync_and_pipefs_boot_steps)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1"});
    for (const char *fn : {"fasync_init", "init_pipe_fs"}) {
        size_t at = r.out.find(std::string("initcall ") + fn + "+");
        ASSERT_NE(at, std::string::npos) << fn << "\n" << r.out;
        std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find(" returned 0 after "), std::string::npos) << line;
    }
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(pipe_image, a_pipe_fills_merges_polls_resizes_and_wakes_a_waiter)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=pipe"});
    expect_routines_passed(r, {"pipe"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "pipe: made: 0, magic 50495045\r\n",
        "pipe: filled 65536 bytes, then -11\r\n",
        "pipe: poll full: read end 41, write end 0\r\n",
        "pipe: two writes in 1 buffer, read 200: same\r\n",
        "pipe: poll empty: read end 0, write end 104\r\n",
        "pipe: resized to 8192\r\n",
        "pipe: waiter queued 1, mask 0, triggered 1\r\n",
        "pipe: released\r\n",
    })) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
