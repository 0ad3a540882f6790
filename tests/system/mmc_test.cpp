// The MMC core on the console: the product image registers the card bus "mmc" and the host
// class "mmc_host" at start-up, and user/tests/mmc_sysfs.cpp, as the first program, mounts
// sysfs and lists both directories.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

namespace {
const std::string wii_build = VOREL_WII_BUILD;
}

TEST(mmc_boot, the_card_bus_and_host_class_exist_at_boot)
{
    result r = boot({"--initrd", wii_build + "/user/tests/mmc_sysfs.cpio", "--cmdline",
                     "panic=-1 rdinit=/bin/mmc_sysfs"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /bin/mmc_sysfs as init process",
                                       "mmc_sysfs: /sys/bus/mmc has 5 entries\r\n",
                                       "mmc_sysfs: /sys/bus/mmc/devices\r\n",
                                       "mmc_sysfs: /sys/bus/mmc/drivers\r\n",
                                       "mmc_sysfs: /sys/bus/mmc/drivers_autoprobe\r\n",
                                       "mmc_sysfs: /sys/bus/mmc/drivers_probe\r\n",
                                       "mmc_sysfs: /sys/bus/mmc/uevent\r\n",
                                       // No host driver registers a controller yet.
                                       "mmc_sysfs: /sys/class/mmc_host has 0 entries\r\n",
                                       "mmc_sysfs: ", " passed, 0 failed\r\n",
                                       "Attempted to kill init! exitcode=0x00000000"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
