// The shared node cache and the trees on it, and the maple tree on its own cache, run by the
// console test image in wiisim.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, the_node_cache_serves_the_xarray_radix_tree_idr_and_ida)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=xarray"});
    expect_routines_passed(r, {"xarray"});
    EXPECT_TRUE(has(r.out, "image-test: xarray: cache radix_tree_node, 300-byte objects\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: xarray: a 6-level tree built and freed\r\n")) << r.out;
}

TEST(test_image, the_maple_tree_grows_answers_copies_and_frees_its_nodes)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=maple_tree"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: maple_tree: cache maple_node, 256-byte nodes aligned to 256\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: maple_tree: a 3-level tree of 3000 ranges built, copied and freed\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: maple_tree: ok\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
