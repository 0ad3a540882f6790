// The PTP and PPS classes on the console: the product image boots with a RAM disk whose /init
// finds /sys/class/ptp and /sys/class/pps empty, loads the PTP test module, uses /dev/ptp0 as
// a clock (gettime against CLOCK_REALTIME, settime, getres, capabilities), reads external
// time-stamp events, turns the PPS output on and fetches a second-spaced pulse train from
// /dev/pps0, makes and removes two virtual clocks, and removes the module under a blocked
// reader (user/tests/ptp.cpp, user/tests/kmod/kmod_ptp.cpp).
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(ptp, test_module_clock_through_dev_ptp0_and_dev_pps0)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ptp.cpio", "--cmdline", "panic=-1",
                       "--max-instructions", "800000000"});
    EXPECT_TRUE(lines_in_order(r.out, {"pps_core: VorelPPS API ver. 1 registered\r\n", "pps_core: Software ver. 5.3.6\r\n",
                                       "PTP clock support registered\r\n", "Run /init as init process",
                                       "ptp: entries at boot: ptp 0 pps 0\r\n", "kmod_ptp: test clock registered\r\n",
                                       "ptp: load kmod_ptp: 0\r\n", "ptp: /sys/class/ptp/ptp0/clock_name: test clock\r\n",
                                       "ptp: /sys/class/pps/pps0/name: ptp0\r\n", "ptp: /sys/class/pps/pps0/mode: 1111\r\n",
                                       "ptp: open /dev/ptp0: ok\r\n", "ptp: settime: 0\r\n", "ptp: getres: 0.000000001\r\n",
                                       "ptp: caps: max_adj 100000000 n_ext_ts 1 n_per_out 0 pps 1 n_pins 0\r\n",
                                       "ptp: event 0: channel 0 flags 1 time 1000000000.", "ptp: event 2: channel 0 flags 1",
                                       "ptp: events increasing: 1\r\n", "ptp: read of 40 bytes: -22\r\n",
                                       "ptp: request on a read-only descriptor: -13\r\n",
                                       "ptp: without capability 25: pps output -1, set parameters -1\r\n",
                                       "ptp: pps output on: 0\r\n", "ptp: pps assert 1 at ", "ptp: pps assert 2 at ",
                                       "ptp: pps spacing: ", "ptp: pps assert 3 at ", "ptp: write 2 to n_vclocks: 1\r\n",
                                       "ptp: /sys/class/ptp/ptp1/clock_name: ptp0_virt\r\n",
                                       "ptp: entries with two virtual clocks: 3\r\n", "ptp: write 0 to n_vclocks: 1\r\n",
                                       "ptp: blocked read: -19\r\n", "kmod_ptp: test clock unregistered\r\n",
                                       "ptp: remove kmod_ptp: 0\r\n", "ptp: kept descriptor: gettime -19 ioctl -19 read -19\r\n",
                                       "ptp: entries after removal: ptp 0 pps 0\r\n", "ptp: ", " passed, 0 failed\r\n",
                                       "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_TRUE(has(r.out, "kmod_ptp: auxiliary work ran\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "new virtual clock ptp1\r\n")) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"delete virtual clock ptp2\r\n", "delete virtual clock ptp1\r\n"})) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
