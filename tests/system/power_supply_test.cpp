// The power-supply class on the console: the product image boots with a RAM disk whose /init
// finds /sys/class/power_supply empty, loads the power-supply test module, reads its battery's
// and mains supply's attributes and the battery's uevent, writes the battery's charge type,
// sees the status switch to "Charging" after the module's 2 s timer, and removes the module
// with both supplies (user/tests/psy.cpp, user/tests/kmod/kmod_psy.cpp).
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(power_supply, test_module_supplies_in_sysfs)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/psy.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "psy: entries at boot: 0\r\n",
                                       "kmod_psy: test-battery and test-ac registered\r\n", "psy: load kmod_psy: 0\r\n",
                                       "psy: test-battery/status: Discharging\r\n",
                                       "psy: test-battery/type: Battery\r\n", "psy: test-battery/capacity: 80\r\n",
                                       "psy: test-battery/technology: Li-ion\r\n", "psy: test-ac/type: Mains\r\n",
                                       "psy: test-ac/online: 1\r\n", "psy: test-battery/uevent:\r\n",
                                       "POWER_SUPPLY_NAME=test-battery\r\n", "POWER_SUPPLY_TYPE=Battery\r\n",
                                       "POWER_SUPPLY_STATUS=Discharging\r\n", "POWER_SUPPLY_CAPACITY=80\r\n",
                                       "POWER_SUPPLY_TYPE=Battery\r\n", "psy: write charge_type: 9\r\n",
                                       "psy: test-battery/charge_type: Long Life\r\n", "psy: write status: -13\r\n",
                                       "psy: test-battery/status: Charging\r\n", "kmod_psy: supplies unregistered\r\n",
                                       "psy: remove kmod_psy: 0\r\n", "psy: entries after removal: 0\r\n",
                                       "psy: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
