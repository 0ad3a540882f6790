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

// The expected figures follow from the routine's inputs: 749 of 1000 events halve to 374 of
// 500; 5, 1, 5, 3 order as nodes 1, 3, 0, 2 and the requeue moves node 0 behind node 2; three
// objects take a ring of 4; offsets near 2^32 need depth 4; 3000 keys need 4096 buckets (75%
// of 2048 is passed) and 10 left shrink the table to 16 (15 rounded up); 17 and more keys
// sharing 100 bits put a shortcut at the root; 100 elements take 128 slots and a 1-byte
// header records at most 255 bytes; 10 tags make 5 words of 2 bits, with tags 4 and 5 freed the
// busy bits are 0x3cf, the batch of 2 takes them back from the third word, and a depth of 10 is
// less than one tag per wait queue, a batch of 1.
TEST(test_image, the_kernel_librarys_data_structures)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=libds"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: libds: proportions 374/500 after one period\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: libds: plist 1,3,2,0, objpool ring 4 of 20-byte objects\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: libds: genradix depth 4, rhashtable 64 -> 4096 -> 16 buckets\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: libds: assoc_array 40 objects, root shortcut\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: libds: sbitmap depth=10 busy=8 cleared=2 bits_per_word=2 map_nr=5, "
                           "00000000: cf03, batch 0x3 at 4, wake batch 1\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: libds: kfifo capacity 128, a 300-byte record stored as 255\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
