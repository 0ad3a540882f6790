// The vDSO in wiisim: the kernel's image runs in user mode over the live data pages (the test
// image's "vdso" routine), its clocks agreeing with the kernel's, its other entry points giving
// the pages' values and its cache flush taking the fix-up the 750CL needs.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, vdso_runs_in_user_mode_over_the_live_data_pages)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=vdso"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: vdso: clocks 0 1 4 5 6 7 11 read in user mode agree with the kernel\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vdso: time-base frequency 60750000, map of 472 system calls\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vdso: gettimeofday and the getrandom query, fault and fallbacks\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vdso: sync_dicache runs its line loop\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vdso: image runs over the live data pages\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
