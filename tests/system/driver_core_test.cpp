// The driver core run by the console test image in wiisim: the start-up roots, a test bus
// whose driver binds a device at once (the "bind" uevent's DRIVER= shows in "uevent"), an
// unbind that runs remove and then the managed actions newest first (r2 before r1), a device
// retried after another bound, a device that never binds pending with its reason, and a class device with number 240:1 in its glue directory.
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
             "image-test: driver_core: def1 deferred, bound to def after sup0 bound (2 probes)\r\n",
             "image-test: driver_core: stu2 pending, reason stu: waiting for nothing\r\n",
             "image-test: driver_core: imgc0 at /sys/devices/virtual/imgclass/imgc0, dev 240:1, "
             "/sys/class/imgclass/imgc0 -> imgc0, /sys/dev/char/240:1 -> imgc0\r\n",
             "image-test: driver_core: glue directory gone with imgc0\r\n",
             "image-test: driver_core: bus, drivers and devices unregistered\r\n",
         })
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
