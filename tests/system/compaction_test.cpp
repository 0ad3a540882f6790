// Compaction on the console: the test image's routine fragments memory with movable test
// pages; kcompactd, running as "kcompactd0", makes an order-9 block when woken, and
// "compact_memory" makes room for an order-9 allocation, with every moved page intact.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(compaction, kcompactd_and_compact_memory_make_higher_order_blocks_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--max-instructions", "1500000000", "--cmdline", "image_test=compaction"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(lines_in_order(r.out, {
        "compaction-test: kcompactd0 runs as pid ",
        "compaction-test: fragmented, order-9 block free: 0\r\n",
        "compaction-test: kcompactd made an order-9 block, moved ",
        "compaction-test: order-9 allocation after compact_memory, moved ",
        " pages intact, ",
        "compaction-test: process 1 finished with 0\r\n",
        "image-test: compaction: ok\r\n",
    })) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("BUG"), std::string::npos) << r.out;
}
