// Writeback on the console: the test image's writeback routine dirties eight folios of a test
// inode on a writeback-capable device, writes them back and waits, with writeback ended from
// the decrementer interrupt, and finds the marks, counters and waiters of a finished writeback.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(writeback, folios_written_back_from_the_decrementer_interrupt_leave_consistent_state)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=writeback"});
    expect_routines_passed(r, {"writeback"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "writeback-test: dirtied 8 folios: nr_dirty +8, nr_dirtied +8, pending +8, reclaimable 8, dirtied 8\r\n",
        "writeback-test: write and wait: 0, writepages calls 1, ended 8 (8 in interrupt)\r\n",
        "writeback-test: marks left: no, dirty or writeback folios 0, waiters 0\r\n",
        "writeback-test: nr_dirty +0, nr_writeback +0, nr_written +8, pending +0, reclaimable 0, writeback 0, "
        "written 8, inodes under writeback 0\r\n",
        "writeback-test: done\r\n",
    })) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
