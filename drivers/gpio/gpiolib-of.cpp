// GPIO lines in the device tree: resolving "<con_id>-gpios" (or "-gpio") specifiers to a
// registered chip whose translation accepts them, the default two- and three-cell
// translations, counting a function's lines, and a chip's own set-up at registration (its
// translation, its hog nodes' marks).
#include "gpiolib.h"

#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gpio/machine.h>
#include <vorel/of.h>
#include <vorel/of_gpio.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

static unsigned long of_convert_gpio_flags(u32 flags)
{
    unsigned long lflags = 0;
    if (flags & OF_GPIO_ACTIVE_LOW)
        lflags |= GPIO_ACTIVE_LOW;
    if (flags & OF_GPIO_SINGLE_ENDED)
        lflags |= (flags & OF_GPIO_OPEN_DRAIN) ? GPIO_OPEN_DRAIN : GPIO_OPEN_SOURCE;
    if (flags & OF_GPIO_TRANSITORY)
        lflags |= GPIO_TRANSITORY;
    if (flags & OF_GPIO_PULL_UP)
        lflags |= GPIO_PULL_UP;
    if (flags & OF_GPIO_PULL_DOWN)
        lflags |= GPIO_PULL_DOWN;
    if (flags & OF_GPIO_PULL_DISABLE)
        lflags |= GPIO_PULL_DISABLE;
    return lflags;
}

bool of_gpiochip_instance_match(gpio_chip *gc, unsigned int index)
{
    return gc->of_gpio_n_cells == 3 && gc->of_node_instance_match && gc->of_node_instance_match(gc, index);
}

int of_gpio_twocell_xlate(gpio_chip *gc, const of_phandle_args *gpiospec, u32 *flags)
{
    if (WARN_ON(gc->of_gpio_n_cells != 2))
        return -EINVAL;
    if (WARN_ON(gpiospec->args_count < 2))
        return -EINVAL;
    if (gpiospec->args[0] >= gc->ngpio)
        return -EINVAL;
    if (flags)
        *flags = gpiospec->args[1];
    return int(gpiospec->args[0]);
}

int of_gpio_threecell_xlate(gpio_chip *gc, const of_phandle_args *gpiospec, u32 *flags)
{
    if (WARN_ON(gc->of_gpio_n_cells != 3))
        return -EINVAL;
    if (WARN_ON(gpiospec->args_count != 3))
        return -EINVAL;
    if (!of_gpiochip_instance_match(gc, gpiospec->args[0]))
        return -EINVAL;
    if (gpiospec->args[1] >= gc->ngpio)
        return -EINVAL;
    if (flags)
        *flags = gpiospec->args[2];
    return int(gpiospec->args[1]);
}

static int of_gpiochip_match_node_and_xlate(gpio_chip *gc, const void *data)
{
    auto *gpiospec = static_cast<const of_phandle_args *>(data);
    return device_match_of_node(&gc->gpiodev->dev, gpiospec->np) && gc->of_xlate &&
           gc->of_xlate(gc, gpiospec, nullptr) >= 0;
}

// A chip select's polarity is the SPI child's: "spi-cs-high" or active low.
static void of_gpio_cs_polarity(const device_node *np, const char *propname, int index, u32 *flags)
{
    if (strcmp(propname, "cs-gpios") || !of_find_property(np, "cs-gpios", nullptr))
        return;
    for (device_node *child = of_get_next_child(np, nullptr); child; child = of_get_next_child(np, child)) {
        u32 cs;
        if (of_property_read_u32(child, "reg", &cs) || cs != u32(index))
            continue;
        if (of_property_read_bool(child, "spi-cs-high")) {
            if (*flags & OF_GPIO_ACTIVE_LOW) {
                pr_warn("%s GPIO handle specifies active low - ignored\n", child->full_name);
                *flags &= ~OF_GPIO_ACTIVE_LOW;
            }
        } else {
            if (!(*flags & OF_GPIO_ACTIVE_LOW))
                pr_info("%s enforce active low on GPIO handle\n", child->full_name);
            *flags |= OF_GPIO_ACTIVE_LOW;
        }
        of_node_put(child);
        break;
    }
}

gpio_desc *of_get_named_gpiod_flags(const device_node *np, const char *propname, int index, u32 *flags)
{
    of_phandle_args gpiospec;
    int ret = of_parse_phandle_with_args_map(np, propname, "gpio", index, &gpiospec);
    if (ret)
        return ERR_PTR<gpio_desc>(ret);
    gpio_desc *desc;
    gpio_device *gdev = gpio_device_find(&gpiospec, of_gpiochip_match_node_and_xlate);
    if (!gdev) {
        desc = ERR_PTR<gpio_desc>(-EPROBE_DEFER);
    } else {
        gpio_chip_guard guard(gdev);
        gpio_chip *gc = guard.gc;
        u32 of_flags = 0;
        if (!gc) {
            desc = ERR_PTR<gpio_desc>(-EPROBE_DEFER);
        } else if (gc->of_gpio_n_cells != unsigned(gpiospec.args_count)) {
            desc = ERR_PTR<gpio_desc>(-EINVAL);
        } else {
            ret = gc->of_xlate(gc, &gpiospec, &of_flags);
            desc = ret < 0 ? ERR_PTR<gpio_desc>(ret) : gpiochip_get_desc(gc, unsigned(ret));
        }
        if (!IS_ERR(desc)) {
            of_gpio_cs_polarity(np, propname, index, &of_flags);
            if (flags)
                *flags = of_flags;
        }
    }
    if (gdev)
        gpio_device_put(gdev);
    of_node_put(gpiospec.np);
    return desc;
}

gpio_desc *of_find_gpio(device_node *np, const char *con_id, unsigned int idx, unsigned long *lookupflags)
{
    gpio_desc *desc = ERR_PTR<gpio_desc>(-ENOENT);
    u32 of_flags = 0;
    for (const char *suffix : gpio_suffixes) {
        char propname[32];
        gpio_prop_name(propname, sizeof(propname), con_id, suffix);
        desc = of_get_named_gpiod_flags(np, propname, int(idx), &of_flags);
        if (!IS_ERR(desc) || PTR_ERR(desc) != -ENOENT)
            break;
    }
    if (IS_ERR(desc))
        return desc;
    *lookupflags = of_convert_gpio_flags(of_flags);
    return desc;
}

static int of_gpio_named_count(const device_node *np, const char *propname)
{
    return of_count_phandle_with_args(np, propname, "#gpio-cells");
}

int of_gpio_count(const fwnode_handle *fwnode, const char *con_id)
{
    const device_node *np = to_of_node(fwnode);
    static constexpr const char *legacy_spi[] = {"fsl,spi", "aeroflexgaisler,spictrl", "ibm,ppc4xx-spi", nullptr};
    // Old SPI bindings list their chip selects in a bare "gpios".
    if (con_id && !strcmp(con_id, "cs") && of_device_compatible_match(np, legacy_spi)) {
        int ret = of_gpio_named_count(np, "gpios");
        if (ret > 0)
            return ret;
    }
    int ret = -ENOENT;
    for (const char *suffix : gpio_suffixes) {
        char propname[32];
        gpio_prop_name(propname, sizeof(propname), con_id, suffix);
        ret = of_gpio_named_count(np, propname);
        if (ret > 0)
            break;
    }
    return ret > 0 ? ret : -ENOENT;
}

int of_gpiochip_get_lflags(gpio_chip *gc, const u32 *cells, unsigned int ncells, unsigned int *hwnum,
                           unsigned long *lflags)
{
    if (ncells != gc->of_gpio_n_cells || ncells > unsigned(MAX_PHANDLE_ARGS))
        return -EINVAL;
    of_phandle_args gpiospec = {};
    gpiospec.np = to_of_node(dev_fwnode(&gc->gpiodev->dev));
    gpiospec.args_count = int(ncells);
    for (unsigned i = 0; i < ncells; i++)
        gpiospec.args[i] = cells[i];
    u32 xlate_flags = 0;
    int ret = gc->of_xlate(gc, &gpiospec, &xlate_flags);
    if (ret < 0)
        return ret;
    *hwnum = unsigned(ret);
    *lflags = of_convert_gpio_flags(xlate_flags);
    return 0;
}

int of_gpiochip_add(gpio_chip *gc)
{
    if (!to_of_node(dev_fwnode(&gc->gpiodev->dev)))
        return 0;
    if (!gc->of_xlate) {
        if (gc->of_gpio_n_cells == 3) {
            if (!gc->of_node_instance_match)
                return -EINVAL;
            gc->of_xlate = of_gpio_threecell_xlate;
        } else {
            gc->of_gpio_n_cells = 2;
            gc->of_xlate = of_gpio_twocell_xlate;
        }
    }
    if (gc->of_gpio_n_cells > unsigned(MAX_PHANDLE_ARGS))
        return -EINVAL;
    return 0;
}

void of_gpiochip_remove(gpio_chip *gc)
{
    device_node *np = to_of_node(dev_fwnode(&gc->gpiodev->dev));
    if (!np)
        return;
    for (device_node *child = of_get_next_child(np, nullptr); child; child = of_get_next_child(np, child))
        if (of_property_read_bool(child, "gpio-hog"))
            of_node_clear_flag(child, OF_POPULATED);
}

} // namespace vorel
