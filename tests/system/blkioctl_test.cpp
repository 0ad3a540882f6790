// Block-device ioctls on the console test image (tests/image/blkioctl.cpp): a memory disk of
// 8192 sectors with one MS-DOS partition (sector 2048, 1024 KiB), asked sizes, block sizes, the
// read-only state, readahead and the disk sequence; rescans refused on the partition (-22) and
// while it is open (-16); a partition added (512 KiB), resized (1024 KiB) and deleted as
// /proc/partitions shows it; a page zeroed in the disk's memory; discard refused (-95) on a disk
// without a discard limit.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(blkioctl_image, the_generic_requests_answer_on_the_memory_disk)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=blkioctl printk.time=0"});
    expect_routines_passed(r, {"blkioctl"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"image-test: blkioctl: table:  259        1       1024 ioctldisk1\r\n",
         "image-test: blkioctl: BLKGETSIZE64 0 4194304, BLKGETSIZE 0 8192, BLKSSZGET 0 512, BLKPBSZGET 0 512\r\n",
         ", BLKBSZSET 1024 0, BLKBSZGET 0 1024, BLKBSZSET 3000 -22\r\n",
         "image-test: blkioctl: BLKROSET 1 0, BLKROGET 0 1, BLKROSET 0 0, BLKROGET 0 0\r\n",
         "image-test: blkioctl: BLKRASET 512 0, BLKRAGET 0 512, BLKGETDISKSEQ 0 matches\r\n",
         "image-test: blkioctl: BLKRRPART on the partition -22, with it open -16, closed 0\r\n",
         // The partition's minor is the next free extended one.
         "image-test: blkioctl: BLKPG add 0:  259 ", "        512 ioctldisk2\r\n",
         "image-test: blkioctl: BLKPG resize 0:  259 ", "       1024 ioctldisk2\r\n",
         "image-test: blkioctl: BLKPG delete 0: (none)\r\n",
         "image-test: blkioctl: BLKZEROOUT 0: range zero, next page kept; BLKDISCARD -95\r\n",
         "image-test: blkioctl: ok\r\n"}))
        << r.out;
}
