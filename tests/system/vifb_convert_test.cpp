// The retrace's conversion through the console's assembly routine, run by the test image in
// wiisim: every word of frames of each kind equals the pair conversion's word.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, retrace_conversion_on_the_console_matches_the_pair_conversion)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=vifb_convert"});
    expect_routines_passed(r, {"vifb_convert"});
    EXPECT_TRUE(has(r.out, "image-test: vifb_convert: 18 frames match\r\n")) << r.out;
}
