// The driver core run by the console test image in wiisim: the start-up roots, a test bus
// whose driver binds a device at once (the "bind" uevent's DRIVER= shows in "uevent"), an
// unbind that runs remove and then the managed actions newest first (r2 before r1) and takes
// the managed pool the probe made, a device
// retried after another bound, a device that never binds pending with its reason, a class device with number 240:1 in its glue directory,
// and a driver whose probe maps the GPIO registers and claims a port range, both in the
// /proc texts while it is bound and gone after unbind.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, driver_core_binds_defers_and_places_class_devices_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=driver_core printk.time=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_routines_passed(r, {"driver_core"});
    for (const char *line : {
             "image-test: driver_core: /sys/devices, /sys/dev/block, /sys/dev/char, /sys/bus, /sys/class, "
             "/sys/firmware present\r\n",
             "image-test: driver_core: img0 bound to img, uevent DRIVER=img, driver link img\r\n",
             "image-test: driver_core: unbind order remove,r2,r1\r\n",
             "image-test: driver_core: managed pool sram of 1024 bytes, 896 free after 100, gone after unbind\r\n",
             "image-test: driver_core: def1 deferred, bound to def after sup0 bound (2 probes)\r\n",
             "image-test: driver_core: stu2 pending, reason stu: waiting for nothing\r\n",
             "image-test: driver_core: imgc0 at /sys/devices/virtual/imgclass/imgc0, dev 240:1, "
             "/sys/class/imgclass/imgc0 -> imgc0, /sys/dev/char/240:1 -> imgc0\r\n",
             "image-test: driver_core: glue directory gone with imgc0\r\n",
             "image-test: driver_core: gpio registers [mem 0x0d0000c0-0x0d0000ff], "
             "raw [mem 0x0d0000c0-0x0d0000ff flags 0x200]\r\n",
             "image-test: driver_core: control block mapped, size 0x98, second range -22\r\n",
             "image-test: driver_core: iomem bound 0d0000c0-0d0000ff : iom3 gpio@d0000c0\r\n",
             "image-test: driver_core: iomem bound 0d000100-0d000197 : iom3 control@d000100\r\n",
             // The port root ends at 0xffffffff: eight digits.
             "image-test: driver_core: ioports bound 0000002e-0000002f : iom-ports\r\n",
             "image-test: driver_core: iom3 unbound, iomem empty, ioports empty\r\n",
             "image-test: driver_core: bus, drivers and devices unregistered\r\n",
         })
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    // The test image registers no RAM: /proc/iomem is empty before the probe and after unbind.
    for (const char *absent : {"iomem before", "iomem unbound", "ioports unbound"})
        EXPECT_FALSE(has(r.out, std::string("image-test: driver_core: ") + absent)) << absent << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
