// The GPIO character devices (gpiolib-cdev.cpp): the "gpiochip" number region, a node per GPIO
// device, and the request configuration check.
#pragma once

#include <vorel/types.h>

struct gpio_line_config_record;

namespace vorel {

struct gpio_device;

// Minors of the "gpiochip" region: one per GPIO device number.
constexpr unsigned GPIO_DEV_MAX = 256;

extern u32 gpio_devt;
int gpiolib_cdev_region_init();
int gpiolib_cdev_register(gpio_device *gdev, u32 devt);
void gpiolib_cdev_unregister(gpio_device *gdev);

// A request configuration for num_lines lines: 0, -EINVAL or -EOPNOTSUPP.
int gpio_line_config_validate(const gpio_line_config_record *lc, unsigned num_lines);

} // namespace vorel
