// The tests' view of the kernel log (test_log): each record as the message that made it, with
// its level, its lines and its newline; continuations joined as the log joins them; the open
// line seen before it ends; and a clear that keeps only what is added afterwards.
#include <tests/shared/printk_capture.h>
#include <vorel/printk.h>

using namespace vorel;

namespace {

using lines_t = std::vector<std::string>;

TEST(test_log, records_carry_their_level_lines_and_newline)
{
    test_log::clear();
    pr_info("one\n");
    printk("no level\n"); // the default message level
    pr_err("first\nsecond\n");
    EXPECT_EQ(test_log::lines(), (lines_t{KERN_INFO "one\n", KERN_WARNING "no level\n", KERN_ERR "first\nsecond\n"}));
    EXPECT_EQ(test_log::plain(), "one\nno level\nfirst\nsecond\n");
    test_log::clear();
    EXPECT_TRUE(test_log::lines().empty());
}

TEST(test_log, continuations_join_the_open_line_which_shows_before_it_ends)
{
    test_log::clear();
    pr_info("open");
    EXPECT_EQ(test_log::lines(), (lines_t{KERN_INFO "open"}));
    pr_cont(" more");
    pr_cont(" end\n");
    EXPECT_EQ(test_log::lines(), (lines_t{KERN_INFO "open more end\n"}));
    // A message that does not continue ends the open line.
    pr_info("left open");
    pr_notice("next\n");
    EXPECT_EQ(test_log::lines(), (lines_t{KERN_INFO "open more end\n", KERN_INFO "left open", KERN_NOTICE "next\n"}));
    EXPECT_EQ(test_log::plain(), "open more end\nleft open\nnext\n");
}

TEST(test_log, after_a_clear_only_the_continuation_of_the_open_line_is_new)
{
    pr_info("before");
    test_log::clear();
    EXPECT_TRUE(test_log::lines().empty());
    pr_cont(" after");
    EXPECT_EQ(test_log::lines(), (lines_t{KERN_CONT " after"}));
    pr_cont("\n");
    pr_info("then\n");
    EXPECT_EQ(test_log::lines(), (lines_t{KERN_CONT " after\n", KERN_INFO "then\n"}));
    EXPECT_EQ(test_log::plain(), " after\nthen\n");
}

TEST(test_log, long_messages_are_cut_as_the_log_stores_them)
{
    test_log::clear();
    std::string big(2000, 'a');
    pr_info("%s\n", big.c_str());
    pr_info("next\n");
    // The formatted message, prefix included, is cut to the record size less its terminator;
    // the newline is cut with it.
    EXPECT_EQ(test_log::lines(), (lines_t{KERN_INFO + std::string(PRINTKRB_RECORD_MAX - 1 - 2, 'a'), KERN_INFO "next\n"}));
}

} // namespace
