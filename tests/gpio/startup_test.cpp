// The core's start-up after chips registered: it adds the device of every listed chip, and a
// chip whose device cannot be added stays listed and usable, and is removed (its device
// released) once.
#include "tests/gpio/gpio_env.h"

using namespace gpio_test;

TEST(gpiolib_startup, chips_listed_before_it_get_their_devices_and_a_failure_keeps_the_chip)
{
    ASSERT_FALSE(gpio_bus_up) << "the start-up runs here";
    dcore_test::run([] {
        plain_device parent("early-parent");
        test_chip early(4, "early"), blocked(2, "blocked");
        ASSERT_EQ(early.add(-1, parent.dev), 0);
        // A device of the name the second chip's device takes, beside it.
        device *squatter = dcore_test::new_device("gpiochip1", nullptr);
        squatter->parent = parent.dev;
        ASSERT_EQ(device_add(squatter), 0);
        ASSERT_EQ(blocked.add(-1, parent.dev), 0);
        EXPECT_FALSE(dcore_test::in_sysfs("devices/early-parent/gpiochip0")) << "no bus yet";
        warn_capture warns;
        ASSERT_EQ(gpiolib_dev_init(), 0);
        gpio_bus_up = true;
        EXPECT_TRUE(dcore_test::in_sysfs("devices/early-parent/gpiochip0"));
        EXPECT_TRUE(dcore_test::in_sysfs("bus/gpio/devices/gpiochip0"));
        EXPECT_FALSE(dcore_test::in_sysfs("bus/gpio/devices/gpiochip1"));
        EXPECT_TRUE(logged("Failed to initialize gpio device (-17)")) << test_log::plain();
        // Its lines still work, and its removal drops the one reference there is (a second
        // drop would be a use after the device's release).
        gpio_desc *d = blocked.desc(1);
        ASSERT_EQ(gpiod_request(d, "late"), 0);
        EXPECT_EQ(gpiod_direction_output(d, 1), 0);
        EXPECT_EQ(blocked.value[1], 1);
        gpiod_free(d);
        test_log::clear();
        blocked.remove();
        early.remove();
        EXPECT_FALSE(logged("refcount_t")) << test_log::plain();
        EXPECT_EQ(warn_capture::traps, 0);
        device_unregister(squatter);
    });
}
