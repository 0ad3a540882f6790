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

// Block-device files on the console test image (tests/image/blockfile.cpp): a memory disk of
// 4096 sectors opened through a node, read sequentially in fewer bios than folios, read and
// written at its end, read-only, buffered with fsync, direct beyond 256 pages and misaligned,
// punched with and without keep-size.
TEST(disks_image, a_block_node_reads_writes_syncs_and_punches_the_memory_disk)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=blockfile printk.time=0"});
    expect_routines_passed(r, {"blockfile"});
    for (const char *line :
         {"image-test: blockfile: sequential read of 1 MiB 1048576 (matches), fewer bios than its 256 folios\r\n",
          "image-test: blockfile: read 4096 at the last 512 bytes 512, at the end 0; write at the end -28\r\n",
          "image-test: blockfile: write to the read-only disk -1\r\n",
          "image-test: blockfile: buffered write 6000, cached only until fsync yes, fsync 0, on the disk yes\r\n",
          "image-test: blockfile: direct read of 260 pages 1064960 (matches), write 1064960 (matches), 1024 bytes at "
          "1536 1024 (matches)\r\n",
          "image-test: blockfile: direct read at 100 -22, write of 700 bytes -22\r\n",
          "image-test: blockfile: punch-hole alone -95, with keep-size past the end 0, last block zeroed up to the end\r\n",
          "image-test: blockfile: fsync without a volatile cache 0\r\n", "image-test: blockfile: ok\r\n"})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}
