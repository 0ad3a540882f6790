// File mappings on the console: the test image's file_map routine maps a 40 KiB file private and
// shared through generic_file_mmap; user mode reads both back byte for byte, a store into the
// private map leaves the file as it was, and a store into the shared map is what filemap_read
// returns; the same holds for a ramfs file, mapped through its table's preparation slot.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(file_map, private_and_shared_file_maps_read_back_and_take_stores_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=file_map"});
    expect_routines_passed(r, {"file_map"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "file-map: private and shared maps of 40960 bytes read back from user mode (10 folio reads)\r\n",
        "file-map: a store into the private map leaves the file unchanged\r\n",
        "file-map: a store into the shared map is seen by filemap_read\r\n",
        "file-map: ramfs: private and shared maps of 40960 bytes read back from user mode\r\n",
        "file-map: ramfs: a store into the private map leaves the file unchanged\r\n",
        "file-map: ramfs: a store into the shared map is seen by filemap_read\r\n",
        "file-map: ramfs: both areas prepared with the page-cache operations: yes\r\n",
        "image-test: 1 passed, 0 failed\r\n",
    })) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
