// The GPIO I2C adapter ("i2c-gpio"): a bit-banged bus on two GPIO lines from the device tree
// (or platform data), its configuration and its private record.
#pragma once

#include <vorel/i2c-algo-bit.h>
#include <vorel/platform_device.h>

namespace vorel {

struct gpio_desc;

// Platform data, or the values read from the device tree.
struct i2c_gpio_config {
    u32 udelay;  // half period in microseconds, 0 = default
    int timeout; // jiffies, 0 = default
    unsigned int sda_is_open_drain : 1;
    unsigned int sda_is_output_only : 1;
    unsigned int sda_has_no_pullup : 1;
    unsigned int scl_is_open_drain : 1;
    unsigned int scl_is_output_only : 1;
    unsigned int scl_has_no_pullup : 1;
};

struct i2c_gpio_priv {
    gpio_desc *sda;
    gpio_desc *scl;
    i2c_adapter adap;
    i2c_bit_ops bit_data;
    i2c_gpio_config pdata;
};

extern platform_driver i2c_gpio_driver;
int i2c_gpio_probe(platform_device *pdev);
int i2c_gpio_init();

} // namespace vorel
