// The ethtool message types beyond link settings on the console: the product image boots with a
// RAM disk whose /init asks "lo" for its time-stamping information (the generic software set:
// software transmit, software receive and the software clock, no hardware clock), dumps it with
// and without statistics, and is refused pause settings, cable tests, tunnel tables and power
// sourcing on "lo", and module EEPROM without the administrator's rights.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(ethtool_msgs, lo_answers_software_time_stamping_and_refuses_the_rest)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ethtool_msgs.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "ethtool: family name=ethtool id valid groups=monitor\r\n",
         // Reply 26; bits 1, 3 and 4 of the 19 socket time-stamping names.
         "ethtool: tsinfo lo cmd=26 timestamping=0x1a bits=19 phc=none\r\n",
         "ethtool: tsinfo dump result=0 lo=1 messages=", "ethtool: tsinfo with statistics dump result=-95 lo=0 messages=0\r\n",
         "ethtool: pause lo error=-95\r\n", "ethtool: cable test lo error=-95\r\n",
         "ethtool: tunnel info lo error=-95\r\n", "ethtool: tunnel info dump result=0 lo=0 messages=0\r\n",
         "ethtool: pse lo error=-95\r\n", "ethtool: module eeprom lo as user error=-1\r\n", "ethtool: ",
         " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
