// The shared node cache and the trees on it, run by the console test image in wiisim.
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
