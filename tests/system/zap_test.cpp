// Zapping populated user pages on the console, run by the test image in wiisim: after the
// zap every next user load faults and reads a fresh zero page (no stale hash-table or TLB
// entry of the old pages is left), plainly and with every page-table search missing; the
// munmap that follows frees the area's page table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, zapped_pages_fault_again_on_their_next_access)
{
    for (bool stressed : {false, true}) {
        std::vector<std::string> args = {"--cmdline", "image_test=zap"};
        if (stressed)
            args.insert(args.end(), {"--stress-htab-miss", "1", "--max-instructions", "200000000"});
        result r = run_image(VOREL_TEST_ELF, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, "image-test: zap: 8 populated pages zapped; the next user loads took 8 faults and read "
                               "zeroes\r\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "image-test: zap: munmap of the area freed its page table\r\n")) << r.out;
        EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
        EXPECT_FALSE(has(r.out, "check failed")) << r.out;
        EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
        EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    }
}
