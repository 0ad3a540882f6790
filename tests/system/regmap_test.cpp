// Register maps on the console (the test image's regmap routine): a map laid out as the clock
// chip's takes the spinlock and the per-register bus path with no work buffer and no cache,
// refuses registers outside its tables and a hardware lock; a cached map of each type keeps
// cache-only writes and restores a reset device with its sync.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, register_maps_run_the_clock_chip_layout_and_each_cache)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=regmap"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"regmap"});
    EXPECT_TRUE(has(r.out, "image-test: regmap: rtc-like map: spinlock 1, work buffer 0, cache 0; counter 0x12345678 "
                           "control 0x80000000; outside the tables -5 -5; 5 bus calls\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: regmap: a map asking for a hardware lock: -6\r\n")) << r.out;
    // Blocks of adjacent registers go out as one transfer; "flat" also writes every slot
    // without a default, since it holds them all.
    const char *caches[][2] = {{"rbtree", "1"}, {"flat", "27"}, {"flat-sparse", "2"}, {"maple", "1"}};
    for (auto &c : caches) {
        std::string want = std::string("image-test: regmap: cache ") + c[0] +
                           ": read 2 0xbeef, device after sync 2 0xbeef 3 0xcafe, " + c[1] + " sync transfers\r\n";
        EXPECT_TRUE(has(r.out, want)) << want << r.out;
    }
}
