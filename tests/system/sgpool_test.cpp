// Scatterlists, memory pools and special-memory pools run by the console test image in wiisim.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

// The figures follow from the routine's inputs: 4096 / 20 = 204 entries a block; 129 entries
// are a 128-entry block and an 8-entry one; frames 0-2 and 5-6 from offset 100 with 200 bytes
// short are 12188 and 8092 bytes; 32-byte units put 1, 100 and 64 bytes at 0, 32 and 160, and
// best fit takes the one-unit hole at 0; keys 3 1 2 1 3 0 2 1 sort stably as positions
// 5 1 3 7 2 6 0 4; the GUID stores its first three fields little-endian.
TEST(test_image, scatterlists_memory_pools_and_special_memory_pools)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=sgpool"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"sgpool"});
    EXPECT_TRUE(has(r.out, "image-test: sgpool: five pools, sgpool-8 to sgpool-128, of 20-byte entries\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: sgpool: table 205 = 203+link+2, chained 129 from sgpool-128 and sgpool-8\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: sgpool: 5 pages in 2 entries, 20280 bytes in, 19280 out from 1000\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: sgpool: mempool waiter queued on an empty reserve\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: sgpool: mempool waiter woke with the freed element\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: sgpool: gen_pool a=+0 b=+32 c=+160 best=+0 avail 3936 of 4096, "
                           "phys 0d000020\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: sgpool: list_sort 51372604, uuid 00112233445566778899aabbccddeeff, "
                           "guid 33221100554477668899aabbccddeeff\r\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
