// Sleepable RCU's tree form on the console: the test image's srcu_tree routine booted with
// "srcutree.convert_to_big=1", each step checked in the console text, in order.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(srcu_tree, domains_convert_to_the_tree_form_and_keep_their_readers_and_callbacks_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "srcutree.convert_to_big=1 image_test=srcu_tree",
                                          "--max-instructions", "400000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {
        "rcu: Hierarchical SRCU implementation.\r\n",
        "srcu-tree-test: the new domain is big: state 8, 1 node(s), leaf for CPUs 0-0\r\n",
        "srcu-tree-test: the request reached the leaf; phase 2 waits for the reader on index 0\r\n",
        "srcu-tree-test: synchronize_srcu returned with the later reader still inside\r\n",
        "srcu-tree-test: three callbacks ran in order through the leaf\r\n",
        "srcu-tree-test: the static domain's size states: 2 3 4 5 6 7 8; 6 callbacks, none lost\r\n",
        "image-test: srcu_tree: ok\r\n",
    }));
    // Asked for explicitly: no automatic sizing decision.
    EXPECT_EQ(r.out.find("Setting srcu_struct sizes"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("BUG"), std::string::npos) << r.out;
}
