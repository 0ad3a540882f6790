// The kernel library's data structures run by the console test image in wiisim.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

// The hashes are those of lookup3 with whole words loaded big-endian, computed on the host by
// an independent reference (tests/lib/jhash_test.cpp): the console and the host agree.
TEST(test_image, sequence_counters_and_the_jenkins_hashes)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=seqlock"});
    expect_routines_passed(r, {"seqlock"});
    EXPECT_TRUE(has(r.out, "image-test: seqlock: jhash 65872663 jhash2 3444de37\r\n")) << r.out;
}
