// Classic socket filters run by the console test image in wiisim: programs attached through
// SO_ATTACH_FILTER from user pages, checked, converted and interpreted on packets in the
// console's byte order (tests/image/sock_filter.cpp).
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, classic_socket_filters_drop_trim_and_load_past_the_linear_part)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=sock_filter"});
    expect_routines_passed(r, {"sock_filter"});
    EXPECT_TRUE(has(r.out, "image-test: sock_filter: ok\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
