// Managed GPIO interfaces: chips removed and lines put when the driver that took them unbinds,
// through managed actions released in reverse order of their addition.
#include "gpiolib.h"

#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/err.h>

namespace vorel {

static void devm_gpio_chip_release(void *gc) { gpiochip_remove(static_cast<gpio_chip *>(gc)); }

int devm_gpiochip_add_data_with_key(device *dev, gpio_chip *gc, void *data, lock_class_key *lock_key,
                                    lock_class_key *request_key)
{
    int ret = gpiochip_add_data_with_key(gc, data, lock_key, request_key);
    if (ret < 0)
        return ret;
    return devm_add_action_or_reset(dev, devm_gpio_chip_release, gc);
}

static void devm_gpiod_release(void *desc) { gpiod_put(static_cast<gpio_desc *>(desc)); }

static void devm_gpiod_release_array(void *descs) { gpiod_put_array(static_cast<gpio_descs *>(descs)); }

// Ties a line just got to the device's binding.
static gpio_desc *devm_gpiod_manage(device *dev, gpio_desc *desc, gpiod_flags flags)
{
    if (IS_ERR_OR_NULL(desc))
        return desc;
    // A shared line this device already manages is put once, by its first action.
    if ((flags & GPIOD_FLAGS_BIT_NONEXCLUSIVE) && devm_is_action_added(dev, devm_gpiod_release, desc)) {
        gpiod_put(desc);
        return desc;
    }
    int ret = devm_add_action_or_reset(dev, devm_gpiod_release, desc);
    return ret ? ERR_PTR<gpio_desc>(ret) : desc;
}

gpio_desc *devm_gpiod_get_index(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags)
{
    return devm_gpiod_manage(dev, gpiod_get_index(dev, con_id, idx, flags), flags);
}

gpio_desc *devm_gpiod_get(device *dev, const char *con_id, gpiod_flags flags)
{
    return devm_gpiod_get_index(dev, con_id, 0, flags);
}

gpio_desc *devm_gpiod_get_index_optional(device *dev, const char *con_id, unsigned int index, gpiod_flags flags)
{
    return devm_gpiod_manage(dev, gpiod_get_index_optional(dev, con_id, index, flags), flags);
}

gpio_desc *devm_gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags)
{
    return devm_gpiod_get_index_optional(dev, con_id, 0, flags);
}

gpio_desc *devm_fwnode_gpiod_get_index(device *dev, fwnode_handle *fwnode, const char *con_id, int index,
                                       gpiod_flags flags, const char *label)
{
    return devm_gpiod_manage(dev, fwnode_gpiod_get_index(fwnode, con_id, index, flags, label), flags);
}

gpio_descs *devm_gpiod_get_array(device *dev, const char *con_id, gpiod_flags flags)
{
    gpio_descs *descs = gpiod_get_array(dev, con_id, flags);
    if (IS_ERR(descs))
        return descs;
    int ret = devm_add_action_or_reset(dev, devm_gpiod_release_array, descs);
    return ret ? ERR_PTR<gpio_descs>(ret) : descs;
}

gpio_descs *devm_gpiod_get_array_optional(device *dev, const char *con_id, gpiod_flags flags)
{
    gpio_descs *descs = devm_gpiod_get_array(dev, con_id, flags);
    return IS_ERR(descs) && PTR_ERR(descs) == -ENOENT ? nullptr : descs;
}

void devm_gpiod_put(device *dev, gpio_desc *desc) { devm_release_action(dev, devm_gpiod_release, desc); }

void devm_gpiod_put_array(device *dev, gpio_descs *descs)
{
    devm_release_action(dev, devm_gpiod_release_array, descs);
}

void devm_gpiod_unhinge(device *dev, gpio_desc *desc)
{
    if (IS_ERR_OR_NULL(desc))
        return;
    int ret = devm_remove_action_nowarn(dev, devm_gpiod_release, desc);
    WARN_ON(ret && ret != -ENOENT);
}

} // namespace vorel
