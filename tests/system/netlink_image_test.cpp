// The console test image's routines for netlink attributes, byte queue limits, interrupt
// moderation with its work item, and the mutex users of the kernel library.
#include "run.h"

using namespace systest;

TEST(test_image, netlink_attributes_queue_limits_moderation_and_mutexes_run_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=netlink,queue_limits,moderation,locks"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    for (const char *name : {"netlink", "queue_limits", "moderation", "locks"})
        EXPECT_TRUE(has(r.out, std::string("image-test: ") + name + ": ok\r\n")) << name << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "image-test: netlink: 44 bytes of attributes parsed, a bad one refused with "
                           "\"integer out of range\"\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "image-test: queue_limits: limit 4000 after starvation\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: moderation: profile 1, 8 us and 128 packets\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 4 passed, 0 failed\r\n")) << r.out;
}
