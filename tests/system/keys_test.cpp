// The key retention service in the product image under wiisim: start-up registers the four
// built-in types, and user/tests/keys_proc.cpp as /init reads the listings (only the root
// user's static record, no key) and the limits under /proc/sys/kernel/keys.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(keys, the_listings_and_limits_read_from_user_space_hold_their_start_up_values)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/keys_proc.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Key type keyring registered\r\n", "Key type .dead registered\r\n",
                                       "Key type user registered\r\n", "Key type logon registered\r\n",
                                       "Run /init as init process"}))
        << r.out;
    EXPECT_TRUE(has(r.out, "keys_proc: key-users [    0:     3 2/2 0/1000000 0/25000000\r\n]")) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"keys_proc: keys 0 bytes\r\n", "keys_proc: maxkeys = 200\r\n",
                                       "keys_proc: maxbytes = 20000\r\n", "keys_proc: root_maxkeys = 1000000\r\n",
                                       "keys_proc: root_maxbytes = 25000000\r\n", "keys_proc: gc_delay = 300\r\n",
                                       "keys_proc: write 0 to maxkeys -> -22\r\n", " passed, 0 failed\r\n",
                                       "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
