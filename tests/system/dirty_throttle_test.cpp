// Dirty throttling on the console: the test image's dirty_throttle routine compares the vmstat
// threshold rows with the limits of the dirtyable pages, then writes 4 MiB through the buffered
// write loop to a slow writeback device under a 1 MiB threshold and finds the dirty pages held
// within the threshold plus the rate-limit slack.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(dirty_throttle, a_writer_on_a_slow_device_is_held_to_the_threshold)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=dirty_throttle", "--max-instructions", "1500000000"});
    expect_routines_passed(r, {"dirty_throttle"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "dirty-throttle: vmstat rows equal the limits of the dirtyable pages\r\n",
        "dirty-throttle: threshold 256 pages, background 128, checks every 16 pages\r\n",
        "dirty-throttle: wrote 4096 KiB in 1024 chunks; most dirty and writeback pages within the threshold plus "
        "the slack\r\n",
        "dirty-throttle: done\r\n",
    })) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
