// ramfs and the anonymous-inode service on the console: the product's start-up runs both boot
// steps and they return 0; the test image's ramfs routine mounts ramfs internally, makes a
// directory, a file and a second link, writes 8 KiB and reads it back, lists the directory and
// releases the mount.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(ramfs_image, the_product_runs_the_anonymous_inode_and_ramfs_boot_steps)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1"});
    for (const char *fn : {"anon_inode_init", "init_ramfs_fs"}) {
        size_t at = r.out.find(std::string("initcall ") + fn + "+");
        ASSERT_NE(at, std::string::npos) << fn << "\n" << r.out;
        std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find(" returned 0 after "), std::string::npos) << line;
        EXPECT_TRUE(has(r.out.substr(0, at), std::string("calling  ") + fn + "+")) << fn;
    }
    EXPECT_FALSE(has(r.out, "anon_inode_init() kernel mount failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(ramfs_image, files_directories_and_links_through_the_kernel_file_calls)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=ramfs"});
    expect_routines_passed(r, {"ramfs"});
    EXPECT_TRUE(lines_in_order(r.out, {
        "ramfs: mounted, root mode 40755, magic 858458f6\r\n",
        "ramfs: mkdir dir: 0\r\n",
        "ramfs: wrote 8192 bytes, size 8192\r\n",
        "ramfs: read 8192 bytes back: same\r\n",
        "ramfs: link dir/link: 0, links 2\r\n",
        "ramfs: listed 4 entries: 0\r\n",
        "ramfs: unmounted\r\n",
    })) << r.out;
    for (const char *e : {"ramfs: entry . type 4\r\n", "ramfs: entry .. type 4\r\n", "ramfs: entry file type 8\r\n",
                          "ramfs: entry link type 8\r\n"})
        EXPECT_TRUE(has(r.out, e)) << e << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
