// kernfs, sysfs and seq_file on the console, run by the test image in wiisim: start-up made
// the sysfs root; a kobject's attribute is read and written by path, a named group and a link
// are made, path text climbs between two directories, and a record longer than the first
// seq_file buffer doubles it.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, kernfs_sysfs_and_seq_file_run_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=kernfs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: kernfs: read value=42\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: kernfs: after store value=1234\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: kernfs: group file b=1234\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: kernfs: notify queued 1, 0 after the work\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: kernfs: path of b from image_other: /../image_dev/grp/b, ino ")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: kernfs: seq_file read 6000 bytes, buffer 8192\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: kernfs: ok\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
