// GPIO descriptors for consumers.  A line is named in the consumer's device-tree node by a
// "<con_id>-gpios" (or "<con_id>-gpio") property; no GPIO controller registers in this kernel
// yet, so a named line can only be waited for: its lookup defers until a controller exists,
// and no descriptor is ever handed out.
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gpio/consumer.h>
#include <vorel/of.h>
#include <vorel/sprintf.h>

namespace vorel {

static bool gpiod_node_names_line(const device_node *np, const char *con_id)
{
    static constexpr const char *suffixes[] = {"gpios", "gpio"};
    char prop[64];
    for (const char *s : suffixes) {
        if (con_id)
            snprintf(prop, sizeof(prop), "%s-%s", con_id, s);
        else
            snprintf(prop, sizeof(prop), "%s", s);
        if (of_find_property(np, prop, nullptr))
            return true;
    }
    return false;
}

gpio_desc *gpiod_get_optional(device *dev, const char *con_id, gpiod_flags)
{
    if (!dev || !dev->of_node || !gpiod_node_names_line(dev->of_node, con_id))
        return nullptr;
    // The line's controller is not registered (none can be yet): the caller probes again later.
    return static_cast<gpio_desc *>(ERR_PTR(-EPROBE_DEFER));
}

void gpiod_set_value_cansleep(gpio_desc *desc, int)
{
    // Only null descriptors exist while no controller registers.
    WARN_ON(desc && !IS_ERR(desc));
}

void gpiod_put(gpio_desc *desc) { WARN_ON(desc && !IS_ERR(desc)); }

} // namespace vorel
