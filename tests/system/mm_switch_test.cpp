// Address spaces on the console: two tasks, each in an address space of its own with its own
// page at one user address, read their own word across a hundred yields to each other, plainly
// and under the MMU stress modes; and the reserves' start-up functions of the area layer run
// at their level in the product's boot.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, two_address_spaces_keep_their_own_page_at_one_address_across_switches)
{
    for (bool stressed : {false, true}) {
        std::vector<std::string> args = {"--cmdline", "image_test=mm_switch"};
        if (stressed)
            args.insert(args.end(), {"--stress-tlb", "--stress-htab-miss", "2", "--max-instructions", "200000000"});
        result r = run_image(VOREL_TEST_ELF, args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (stressed)
            EXPECT_TRUE(has(r.err, "stress modes --stress-tlb --stress-htab-miss 2")) << r.err;
        std::regex line("image-test: mm_switch: context (\\d+) read (0x[0-9a-f]+) at 0x30000008 in all 100 rounds\r\n");
        std::vector<std::string> contexts, values;
        for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it) {
            contexts.push_back((*it)[1]);
            values.push_back((*it)[2]);
        }
        ASSERT_EQ(contexts.size(), 2u) << r.out;
        EXPECT_NE(contexts[0], contexts[1]) << r.out;
        EXPECT_EQ(values, (std::vector<std::string>{"0x5151a0a0", "0x6262b0b0"})) << r.out;
        expect_routines_passed(r, {"mm_switch"});
        EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    }
}

TEST(kernel_startup, the_reserve_start_up_functions_return_0)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1", "--max-instructions", "1500000000"});
    ASSERT_EQ(r.status, 3) << r.err;
    for (const char *fn : {"init_user_reserve", "init_admin_reserve", "init_reserve_notifier"}) {
        std::regex returned(std::string("initcall ") + fn + "\\+0x0/0x[0-9a-f]+ returned 0 after \\d+ usecs\r\n");
        EXPECT_TRUE(std::regex_search(r.out, returned)) << fn << "\n" << r.out;
    }
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}
