// Buffer heads on the console test image (tests/image/buffers.cpp): a block synced through its
// buffer lands at its byte offset on the memory disk and reads back after the device cache is
// dropped; a write through the device's page cache reaches the disk with sync_blockdev.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(buffers_image, buffers_and_the_device_page_cache_write_through_to_the_memory_disk)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=buffers printk.time=0"});
    expect_routines_passed(r, {"buffers"});
    for (const char *line : {"image-test: buffers: block 7 synced (0), at byte 7168 of the disk: yes\r\n",
                             "image-test: buffers: __bread of block 7 after the cache was dropped: same bytes\r\n",
                             "image-test: buffers: 50 bytes at 20580 through write_begin and write_end (50), "
                             "sync_blockdev (0): on the disk\r\n",
                             "image-test: buffers: ok\r\n"})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
}
