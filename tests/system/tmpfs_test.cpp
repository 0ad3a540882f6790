// tmpfs on the console: the product's start-up registers the type and mounts its internal
// instance without a failure message; the test image's tmpfs routine mounts an instance with
// limits, writes a file of big-endian records and reads it back, maps it private and shared
// into a user address space whose programs copy, load and store through the maps, and shares an
// anonymous map between a parent and the child it forks from user mode.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(tmpfs_image, the_product_starts_tmpfs_without_a_failure)
{
    result r = boot({"--cmdline", "panic=-1"});
    for (const char *failure : {"Could not register tmpfs", "Could not kern_mount tmpfs", "Could not init tmpfs sysfs"})
        EXPECT_FALSE(has(r.out, failure)) << failure << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}

TEST(tmpfs_image, files_and_maps_of_a_tmpfs_instance_keep_their_bytes_from_user_mode)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=tmpfs", "--max-instructions", "200000000"});
    expect_routines_passed(r, {"tmpfs"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "tmpfs: registered at start-up, internal instance magic 1021994\r\n",
        "tmpfs: mounted with size=64k,nr_inodes=16: 16 blocks, 16 inodes\r\n",
        "tmpfs: 512 records written and read back: intact\r\n",
        "tmpfs: private and shared maps copied from user mode hold the file; record 300 loads id 300, value high "
        "word 0x1226967\r\n",
        "tmpfs: a user store into the shared map is read back from the file, one into the private map is not\r\n",
        "tmpfs: shared anonymous map across fork: child saw the parent's store, parent loaded 0x5ca1ab1e\r\n",
        "tmpfs: ok\r\n",
    })) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
