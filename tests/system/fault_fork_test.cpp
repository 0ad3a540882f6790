// User faults on the console, run by the test image in wiisim: a user program writes fresh
// anonymous pages and reads them back, forks, and parent and child each write and read their
// own values in the same pages (copy-on-write); a store below a stack grows it where the guard
// gap is free and gets SIGSEGV (map error) where another mapping ends within the gap; plainly
// and under the MMU stress modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, user_faults_copy_on_write_after_fork_and_grow_stacks)
{
    for (bool stressed : {false, true}) {
        std::vector<std::string> args = {"--cmdline", "image_test=fault_fork"};
        if (stressed)
            args.insert(args.end(), {"--stress-tlb", "--stress-htab-miss", "2", "--max-instructions", "400000000"});
        result r = run_image(VOREL_TEST_ELF, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, "image-test: fault_fork: 256 fresh pages written and read back; after fork the parent "
                               "read its own values and the child exited with 0 differing\r\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "image-test: fault_fork: a store below a stack with a free guard gap grew it to "
                               "0x340ff000\r\n"))
            << r.out;
        // SIGSEGV (11) with SEGV_MAPERR (1) at the store's address.
        EXPECT_TRUE(has(r.out, "image-test: fault_fork: a store below a stack with a mapping in its guard gap: "
                               "signal 11 code 1 at 330ffffc\r\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
        EXPECT_FALSE(has(r.out, "check failed")) << r.out;
        EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
        EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    }
}
