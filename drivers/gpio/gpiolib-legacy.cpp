// Legacy GPIO calls: lines addressed by their global number, requested and released through
// the descriptor interface.
#include "gpiolib.h"

#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/gpio.h>

namespace vorel {

int gpio_request(unsigned int gpio, const char *label)
{
    gpio_desc *desc = gpio_to_desc(gpio);
    // No chip covers the number yet.
    if (!desc)
        return -EPROBE_DEFER;
    return gpiod_request(desc, label);
}

void gpio_free(unsigned int gpio) { gpiod_free(gpio_to_desc(gpio)); }

int gpio_request_one(unsigned int gpio, unsigned long flags, const char *label)
{
    gpio_desc *desc = gpio_to_desc(gpio);
    if (!desc)
        return -EPROBE_DEFER;
    int err = gpiod_request(desc, label);
    if (err)
        return err;
    if (flags & GPIOF_IN)
        err = gpiod_direction_input(desc);
    else
        err = gpiod_direction_output_raw(desc, !!(flags & GPIOF_OUT_INIT_HIGH));
    if (err)
        gpiod_free(desc);
    return err;
}

static void devm_gpio_release(void *gpio) { gpio_free(unsigned(reinterpret_cast<uintptr_t>(gpio))); }

int devm_gpio_request_one(device *dev, unsigned int gpio, unsigned long flags, const char *label)
{
    int rc = gpio_request_one(gpio, flags, label);
    if (rc)
        return rc;
    return devm_add_action_or_reset(dev, devm_gpio_release, reinterpret_cast<void *>(uintptr_t(gpio)));
}

} // namespace vorel
