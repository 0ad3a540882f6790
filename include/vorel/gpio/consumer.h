// GPIO consumers: a device's named line ("<con_id>-gpios" in its device-tree node) as a
// descriptor.  No GPIO controller registers in this kernel yet, so a named line always waits
// for its controller (-EPROBE_DEFER) and an unnamed optional one is null.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct device;
struct gpio_desc;

enum gpiod_flags {
    GPIOD_ASIS = 0,
    GPIOD_IN = 1,
    GPIOD_OUT_LOW = 3,
    GPIOD_OUT_HIGH = 7,
};

gpio_desc *gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags);
void gpiod_set_value_cansleep(gpio_desc *desc, int value);
void gpiod_put(gpio_desc *desc);

} // namespace vorel
