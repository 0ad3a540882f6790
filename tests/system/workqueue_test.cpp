// Workqueues on the console: worker threads run items of the per-CPU, unbound and bottom-half
// system workqueues and a delayed item, checked in the console text in order.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(workqueue, worker_threads_run_items_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=workqueues"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    ASSERT_TRUE(lines_in_order(r.out, {
        "wq-test: item 0 ran on kworker/0:",
        "wq-test: item 1 ran on kworker/0:",
        "wq-test: a second worker ran while the first blocked\r\n",
        "wq-test: item 2 ran on kworker/u",
        "wq-test: bottom-half item ran in softirq context: yes\r\n",
        "wq-test: delayed item ran after its 5 ticks\r\n",
        "wq-test: cancelled a pending delayed item\r\n",
        "wq-test: sheaves of kmalloc-32 flushed through slub_flushwq\r\n",
        "image-test: workqueues: ok\r\n",
    }));
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("BUG"), std::string::npos) << r.out;
}
