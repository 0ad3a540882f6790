// GPIO lines of software nodes: a "<con_id>-gpios" (or "-gpio") property of references with two
// arguments, the hardware offset and the lookup flags, to the chip's node (or to a software
// node named as the chip's label).
#include "gpiolib.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/property.h>

namespace vorel {

static gpio_device *swnode_get_gpio_device(fwnode_handle *fwnode)
{
    if (gpio_device *gdev = gpio_device_find_by_fwnode(fwnode))
        return gdev;
    // A chip without a node of its own is named by its label.
    const software_node *swnode = to_software_node(fwnode);
    if (swnode && swnode->name)
        if (gpio_device *gdev = gpio_device_find_by_label(swnode->name))
            return gdev;
    return ERR_PTR<gpio_device>(-EPROBE_DEFER);
}

gpio_desc *swnode_find_gpio(fwnode_handle *fwnode, const char *con_id, unsigned int idx, unsigned long *flags)
{
    fwnode_reference_args args = {};
    int ret = -ENOENT;
    for (const char *suffix : gpio_suffixes) {
        char propname[32];
        gpio_prop_name(propname, sizeof(propname), con_id, suffix);
        ret = fwnode_property_get_reference_args(fwnode, propname, nullptr, 2, idx, &args);
        // The referenced node is not registered yet.
        if (ret == -ENOTCONN)
            return ERR_PTR<gpio_desc>(-EPROBE_DEFER);
        if (ret == 0)
            break;
    }
    if (ret)
        return ERR_PTR<gpio_desc>(ret);
    gpio_device *gdev = swnode_get_gpio_device(args.fwnode);
    fwnode_handle_put(args.fwnode);
    if (IS_ERR(gdev))
        return ERR_CAST<gpio_desc>(gdev);
    gpio_desc *desc = args.args[0] > 0xffff ? ERR_PTR<gpio_desc>(-EINVAL)
                                            : gpio_device_get_desc(gdev, unsigned(args.args[0]));
    *flags = (unsigned long)args.args[1];
    gpio_device_put(gdev);
    return desc;
}

int swnode_gpio_count(const fwnode_handle *fwnode, const char *con_id)
{
    for (const char *suffix : gpio_suffixes) {
        char propname[32];
        gpio_prop_name(propname, sizeof(propname), con_id, suffix);
        int count = 0;
        fwnode_reference_args args;
        while (fwnode_property_get_reference_args(fwnode, propname, nullptr, 2, unsigned(count), &args) == 0) {
            fwnode_handle_put(args.fwnode);
            count++;
        }
        if (count)
            return count;
    }
    return -ENOENT;
}

} // namespace vorel
