// The legacy GPIO interface: lines addressed by their global number (a chip's base plus the
// line's hardware offset).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct device;

// Flags of gpio_request_one: bit 0 input, else output at the level of bit 1.
constexpr unsigned long GPIOF_IN = 1;
constexpr unsigned long GPIOF_OUT_INIT_LOW = 0;
constexpr unsigned long GPIOF_OUT_INIT_HIGH = 2;

int gpio_request(unsigned int gpio, const char *label);
int gpio_request_one(unsigned int gpio, unsigned long flags, const char *label);
int devm_gpio_request_one(device *dev, unsigned int gpio, unsigned long flags, const char *label);
void gpio_free(unsigned int gpio);

} // namespace vorel
