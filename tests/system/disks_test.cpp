// Disks on the console test image (tests/image/disks.cpp): two memory disks of 9000 sectors,
// one under the dynamic major 254 and one with the extended number 259:0, in /proc/partitions
// (4500 KiB each), /proc/diskstats (17 numbers, the read counted) and /sys/block, removed by
// del_gendisk.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(disks_image, two_memory_disks_show_in_proc_and_sys_block_and_go_with_their_removal)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=disks printk.time=0"});
    expect_routines_passed(r, {"disks"});
    for (const char *line : {"image-test: disks: dynamic major 254\r\n",
                             "image-test: disks: imgdisk0 is 254:0, imgdisk1 is 259:0\r\n",
                             "image-test: disks: partitions: major minor  #blocks  name\r\n",
                             "image-test: disks: partitions:  254        0       4500 imgdisk0\r\n",
                             "image-test: disks: partitions:  259        0       4500 imgdisk1\r\n",
                             "image-test: disks: diskstats has 17 and 17 numbers; imgdisk1 reads 1, imgdisk0 reads 0\r\n",
                             "image-test: disks: /sys/block/imgdisk0: size 9000, range 1, ext_range 256, ro 0, removable 0",
                             "image-test: disks: /sys/block/imgdisk1: size 9000, range 0, ext_range 256, ro 0, removable 0",
                             "image-test: disks: removed: /sys/block/imgdisk0 gone, /proc/partitions empty\r\n",
                             "image-test: disks: ok\r\n"})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
}
