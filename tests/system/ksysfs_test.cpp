// /sys/kernel on the console (the test image's ksysfs routine): the byte order, the address
// width, the file-capability switch with and without "no_file_caps", and the uevent number
// (no event sent yet in that routine).
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, kernel_attributes_read_back_on_the_console)
{
    struct run {
        const char *cmdline;
        const char *fscaps;
    } runs[] = {{"image_test=ksysfs", "fscaps 2: 1\r\n"}, {"image_test=ksysfs no_file_caps", "fscaps 2: 0\r\n"}};
    for (const run &rn : runs) {
        SCOPED_TRACE(rn.cmdline);
        result r = run_image(VOREL_TEST_ELF, {"--cmdline", rn.cmdline});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_routines_passed(r, {"ksysfs"});
        for (const char *l : {"ksysfs: cpu_byteorder 4: big\r\n", "ksysfs: address_bits 3: 32\r\n",
                              "ksysfs: uevent_seqnum 2: 0\r\n", rn.fscaps})
            EXPECT_TRUE(has(r.out, l)) << l << r.out;
    }
}
