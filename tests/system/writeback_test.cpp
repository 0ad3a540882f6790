// Writeback on the console: the test image's writeback routine dirties eight folios of a test
// inode on a writeback-capable device, writes them back and waits, with writeback ended from
// the decrementer interrupt, and finds the marks, counters and waiters of a finished writeback;
// then it dirties inodes of a test file system, which the flusher writes after its 5 s period
// of virtual time and not before, and sync_inodes_sb writes the ones dirtied afterwards at once.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(writeback, folios_written_back_from_the_decrementer_interrupt_leave_consistent_state)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=writeback", "--max-instructions", "6000000000"});
    expect_routines_passed(r, {"writeback"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "writeback-test: dirtied 8 folios: nr_dirty +8, nr_dirtied +8, pending +8, reclaimable 8, dirtied 8\r\n",
        "writeback-test: write and wait: 0, writepages calls 1, ended 8 (8 in interrupt)\r\n",
        "writeback-test: marks left: no, dirty or writeback folios 0, waiters 0\r\n",
        "writeback-test: nr_dirty +0, nr_writeback +0, nr_written +8, pending +0, reclaimable 0, writeback 0, "
        "written 8, inodes under writeback 0\r\n",
        "writeback-test: done\r\n",
        "writeback: 2 inodes dirtied, flusher armed: yes, in 5000 ms\r\n",
        "writeback: after 4 s: 0 inodes written\r\n",
        "writeback: after 6 s: 2 inodes written by the flusher (4 pages), 0 dirty\r\n",
        "writeback: sync_inodes_sb: 2 inodes written at once (3 pages, 1 metadata), 0 dirty, "
        "under writeback: none\r\n",
        "writeback: done\r\n",
    })) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
