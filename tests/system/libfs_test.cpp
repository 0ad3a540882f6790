// The in-memory file-system library on the console, run by the test image in wiisim: a file
// system filled from a table is pinned twice as one internal mount, its seq_file text is read
// in pieces, after a seek and at a position, its transaction file answers one request and
// refuses a second, statfs gives the library's totals and both pins are released.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, the_in_memory_file_system_library_serves_files_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=libfs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "libfs: pinned libfs_image twice, count 2, root inode 1 mode 40755 links 2\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "libfs: read 560 bytes of text in 7-byte pieces\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "libfs: after a seek to 100: \"bfs line 07|\"\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "libfs: read at 28: \"libfs line 02|\"\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "libfs: transaction answer \"pong:ping\", second write -16\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "libfs: statfs type 0x4c494246 block size 4096 name length 255\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "libfs: released both pins, count 0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "libfs: ok\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
