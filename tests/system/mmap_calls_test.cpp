// The mapping calls from user mode on the console, run by the test image in wiisim: mmap,
// mmap2, munmap, brk and remap_file_pages by sc, their results in r3 and their errors as the
// positive number with CR0.SO set, and the mapped pages used by user stores and loads; and
// children made from user mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, the_mapping_calls_work_from_user_mode)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=mmap_calls"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Top-down below 0xa7c00000 (an 8 MiB stack limit, no randomisation).
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: mmap2 of one anonymous page: r3 0xa7bff000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: mmap of two read-only pages: r3 0xa7bfd000\r\n")) << r.out;
    // EINVAL 22, ENOMEM 12, EBADF 9, EEXIST 17.
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: mmap of length 0: r3 0x16, CR0.SO set\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: mmap of length 0xfffff001: r3 0xc, CR0.SO set\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: mmap2 of a descriptor: r3 0x9, CR0.SO set\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: mmap2 of shared anonymous memory: r3 0xa7bfc000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: mmap2 MAP_FIXED: r3 0x30000000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: mmap2 MAP_FIXED_EXCL over it: r3 0x11, CR0.SO set\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: munmap of the first page: r3 0x0\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: brk grows by three pages: r3 0x20003000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: brk below the data segment: r3 0x20003000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: remap_file_pages of a private area: r3 0x16, CR0.SO set\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "uses deprecated remap_file_pages() syscall")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: user stores to the MAP_FIXED page and the break read back\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: mmap_calls: ok\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}

// fork, vfork and clone3 from user mode in a process of 8 areas: every child runs the parent's
// code from its own copy of the address space and exits with 0x2a, which wait4 reports.
TEST(test_image, user_mode_makes_children_by_fork_vfork_and_clone3)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=user_fork"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {"fork: 3 children made", "vfork: 2 children made", "clone3 with a 64-byte record: 2 children made"})
        EXPECT_TRUE(has(r.out, std::string("image-test: user_fork: ") + line + ", exited with 0x2a and reaped\r\n"))
            << line << r.out;
    // EINVAL 22.
    EXPECT_TRUE(has(r.out, "image-test: user_fork: clone3 with a 63-byte record: r3 0x16, CR0.SO set\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: user_fork: ok\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
