// Loadable modules on the console: the product image boots with a RAM disk whose /init loads
// the two test modules of the archive through finit_module (the second's init calls the
// first's export), is refused the removal of the first while the second uses it, removes both
// and loads the first again, then is refused malformed files by both loading calls with the
// boot going on (user/tests/modules.cpp, user/tests/kmod/).
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(modules, two_modules_load_link_and_unload)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/modules.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "kmod_a: init\r\n", "modules: load kmod_a: 0\r\n",
                                       "kmod_b: init: kmod_a_scale(20) is 41\r\n", "modules: load kmod_b: 0\r\n", "modules: load kmod_a again: -17\r\n",
                                       "modules: remove kmod_a while kmod_b uses it: -11\r\n",
                                       "kmod_b: exit\r\n", "modules: remove kmod_b: 0\r\n",
                                       "kmod_a: exit after 1 calls\r\n", "modules: remove kmod_a: 0\r\n",
                                       "modules: load kmod_a once more: 0\r\n",
                                       "kmod_b: Unknown symbol kmod_a_scale (err -2)",
                                       "modules: load kmod_b without kmod_a: -2\r\n", "modules: bad input refused\r\n",
                                       "section name table (section 1 type 8) is not a string table",
                                       "modules: init_module of a no-bits name table: -8\r\n",
                                       "modules: finit_module of a no-bits name table: -8\r\n",
                                       "symbol string table (section 4 type 8) is not a string table",
                                       "modules: init_module of a no-bits symbol string table: -8\r\n",
                                       "modules: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
