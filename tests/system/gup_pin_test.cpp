// User pages taken by the kernel on the console (the test image's gup_pin routine): a pinned
// user page written by the kernel and a DMA buffer mapped by dma_mmap_attrs, both read back in
// user mode; plainly and under the MMU stress modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, pinned_user_pages_and_mapped_dma_buffers_read_back_in_user_mode)
{
    for (bool stressed : {false, true}) {
        std::vector<std::string> args = {"--cmdline", "image_test=gup_pin"};
        if (stressed)
            args.insert(args.end(), {"--stress-tlb", "--stress-htab-miss", "2", "--max-instructions", "100000000"});
        result r = run_image(VOREL_TEST_ELF, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, "image-test: gup_pin: a user page pinned by the kernel, written and unpinned dirty "
                               "reads back 0x6e70a11f in user mode\r\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "image-test: gup_pin: a coherent DMA buffer mapped by dma_mmap_attrs reads back "
                               "0xd3a0beef in user mode\r\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "image-test: gup_pin: ok\r\n")) << r.out;
        EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
        EXPECT_FALSE(has(r.out, "check failed")) << r.out;
        EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
        EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    }
}
