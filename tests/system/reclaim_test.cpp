// Page reclaim on the console: the test image's routine reads a test mapping to twice the
// console's memory; kswapd0 reclaims the clean cache behind it, a second reading refaults, and
// nothing is killed.  The product image's start-up runs kswapd_init at the device level.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(reclaim, kswapd_reclaims_a_mapping_read_to_twice_the_consoles_memory)
{
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "4000000000", "--cmdline", "image_test=reclaim"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(lines_in_order(r.out, {
        "reclaim-test: kswapd0 runs as pid ",
        "reclaim-test: read ",
        "reclaim-test: read again, ",
        " above the low watermark ",
        "reclaim-test: killed 0\r\n",
        "reclaim-test: process 1 finished with 0\r\n",
        "image-test: reclaim: ok\r\n",
        "image-test: 1 passed, 0 failed",
    })) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("oom-killer"), std::string::npos) << r.out;
}
