// The user-mode helper on the console: the product image boots with a RAM disk whose /init
// narrows the helpers' capability limits through kernel/usermodehelper/bset and empties a legacy
// control group whose hierarchy names a release agent; the kernel starts the agent (the same
// program as /agent), which prints what it was given (user/tests/umh.cpp).
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(umh, the_release_agent_runs_as_a_helper_with_the_narrowed_limits)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/umh.cpio", "--cmdline", "panic=-1"});
    // 0x1ff_fffeffff: every capability but 16, as /init left the limits; the agent's parent
    // is the thread starter (process 2), which reaps it.
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "umh: bset 4294901759\t511\r\n",
                                       "umh agent: argc 2, group /a, parent 2\r\n", "umh agent: Umask:\t0022\r\n",
                                       "umh agent: CapBnd:\t000001fffffeffff\r\n",
                                       "umh agent: CapInh:\t0000000000000000\r\n", "umh: the release agent ran\r\n",
                                       "umh: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
