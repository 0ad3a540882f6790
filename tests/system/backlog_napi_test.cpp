// The receive backlog's thread in wiisim: the product image runs user/tests/backlog_napi.cpp as
// /init, which counts the processes whose /proc/<pid>/comm is "backlog_napi/0": one when booted
// with "thread_backlog_napi", none without.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(backlog_napi, the_backlog_thread_runs_only_with_the_boot_option)
{
    struct row {
        const char *cmdline;
        const char *count;
    } rows[] = {
        {"panic=-1 thread_backlog_napi", "backlog_napi: 1 tasks named backlog_napi/0\r\n"},
        {"panic=-1", "backlog_napi: 0 tasks named backlog_napi/0\r\n"},
    };
    for (const row &c : rows) {
        result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/backlog_napi.cpio", "--cmdline", c.cmdline});
        EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", c.count,
                                           "backlog_napi: 1 tasks named ksoftirqd/0\r\n",
                                           "backlog_napi: 3 passed, 0 failed\r\n", "reboot: Power down\r\n"}))
            << c.cmdline << "\n" << r.out;
        EXPECT_FALSE(has(r.out, "BUG")) << r.out;
        EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
        EXPECT_EQ(r.status, 3) << r.err;
    }
}
