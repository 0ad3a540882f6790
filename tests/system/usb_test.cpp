// The USB core on the console: the product image starts it at boot (a subsystem initcall) and
// the bus "usb" appears in sysfs, where user/tests/usbbus.cpp, the first program of a RAM disk,
// lists it with the hub driver "hub", the generic driver "usb", the core's parameter files and
// the quirk list "usbcore.quirks" as given on the command line; "usbcore.nousb" leaves the bus out and says so.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

} // namespace

TEST(usb_boot, the_core_starts_at_boot_and_the_boot_ends_cleanly)
{
    result r = boot({"--cmdline", "initcall_debug panic=-1", "--max-instructions", "3000000000"});
    EXPECT_EQ(r.status, 3) << r.err;
    size_t at = r.out.find("initcall usb_init+");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(" returned 0 after "), std::string::npos) << line;
    EXPECT_TRUE(lines_in_order(r.out, {"entering initcall level: subsys\r\n", "calling  usb_init+",
                                       "entering initcall level: fs\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "USB support disabled")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
}

TEST(usb_sysfs, a_user_program_lists_the_usb_bus)
{
    result r = boot({"--initrd", wii_build + "/user/tests/usbbus.cpio", "--cmdline", "panic=-1 rdinit=/bin/usbbus"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /bin/usbbus as init process", "usbbus: /sys/bus/usb/devices\r\n",
                                       "usbbus: /sys/bus/usb/drivers\r\n", "usbbus: /sys/bus/usb/drivers_autoprobe\r\n",
                                       "usbbus: /sys/bus/usb/drivers_probe\r\n", "usbbus: /sys/bus/usb/uevent\r\n",
                                       "usbbus: /sys/bus/usb/drivers/hub\r\n", "usbbus: /sys/bus/usb/drivers/usb\r\n",
                                       // The hub driver's parameters among the core's.
                                       "usbbus: /sys/module/usbcore/parameters/blinkenlights\r\n",
                                       "usbbus: /sys/module/usbcore/parameters/initial_descriptor_timeout\r\n",
                                       "usbbus: /sys/module/usbcore/parameters/old_scheme_first\r\n",
                                       "usbbus: /sys/module/usbcore/parameters/use_both_schemes\r\n",
                                       "usbbus: quirks=\r\n",
                                       " passed, 0 failed\r\n", "Attempted to kill init! exitcode=0x00000000"}))
        << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"usbcore: registered new interface driver hub\r\n",
                                       "usbcore: registered new device driver usb\r\n"}))
        << r.out;
    // The hub driver stays registered only with its workqueue "usb_hub_wq".
    EXPECT_FALSE(has(r.out, "can't allocate workqueue for usb hub")) << r.out;
    EXPECT_FALSE(has(r.out, "can't register hub driver")) << r.out;
    // No controller driver binds yet: the bus has no devices, so no root hub.
    EXPECT_FALSE(has(r.out, "usbbus: /sys/bus/usb/devices/")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(usb_sysfs, nousb_leaves_the_bus_out)
{
    result r = boot({"--initrd", wii_build + "/user/tests/usbbus.cpio", "--cmdline",
                     "panic=-1 rdinit=/bin/usbbus usbcore.nousb"});
    EXPECT_TRUE(lines_in_order(r.out, {"usbcore: USB support disabled\r\n", "Run /bin/usbbus as init process",
                                       "usbbus: no /sys/bus/usb\r\n", " passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(usb_sysfs, the_quirk_list_reads_back_as_given)
{
    result r = boot({"--initrd", wii_build + "/user/tests/usbbus.cpio", "--cmdline",
                     "panic=-1 rdinit=/bin/usbbus usbcore.quirks=0781:5583:k"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /bin/usbbus as init process", "usbbus: /sys/bus/usb/drivers/usb\r\n",
                                       "usbbus: quirks=0781:5583:k\r\n", " passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
