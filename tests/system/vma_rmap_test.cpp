// Areas merged and split on the console under the structure check, and the reverse walk of a
// page that a user program's store faulted in, run by the test image in wiisim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, areas_merge_and_split_and_the_reverse_map_finds_a_faulted_page)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=vma_rmap"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: vma_rmap: three areas merged into 1 at 0x30000000-0x30006000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vma_rmap: the walk of the page stored at 0x30003008 found 1 mapping at "
                           "0x30003000\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
