// Finding a consumer's lines: by its firmware node (device tree or software node, then the
// node's secondary), then by the board lookup tables; requesting what was found with the
// consumer's label and applying the description's and the caller's flags.  Arrays of one
// function get a fast-path record when their lines map one to one onto a chip's offsets.
#include "gpiolib.h"

#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/gpio/machine.h>
#include <vorel/mutex.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/property.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

const char *const gpio_suffixes[2] = {"gpios", "gpio"};

void gpio_prop_name(char *buf, size_t size, const char *con_id, const char *suffix)
{
    if (con_id)
        snprintf(buf, size, "%s-%s", con_id, suffix);
    else
        snprintf(buf, size, "%s", suffix);
}

static DEFINE_MUTEX(gpio_lookup_lock);
static LIST_HEAD(gpio_lookup_list);

static bool gpiod_not_found(const gpio_desc *desc) { return IS_ERR(desc) && PTR_ERR(desc) == -ENOENT; }

void gpiod_add_lookup_table(gpiod_lookup_table *table)
{
    mutex_lock(&gpio_lookup_lock);
    list_add_tail(&table->list, &gpio_lookup_list);
    mutex_unlock(&gpio_lookup_lock);
}

void gpiod_add_lookup_tables(gpiod_lookup_table **tables, size_t n)
{
    mutex_lock(&gpio_lookup_lock);
    for (size_t i = 0; i < n; i++)
        list_add_tail(&tables[i]->list, &gpio_lookup_list);
    mutex_unlock(&gpio_lookup_lock);
}

void gpiod_remove_lookup_table(gpiod_lookup_table *table)
{
    if (!table)
        return;
    mutex_lock(&gpio_lookup_lock);
    list_del(&table->list);
    mutex_unlock(&gpio_lookup_lock);
}

// A table applies to the consumer of its device name, or to lookups without a device.
static bool gpiod_table_matches(const gpiod_lookup_table *table, const char *dev_id)
{
    if (table->dev_id && dev_id)
        return !strcmp(table->dev_id, dev_id);
    return !table->dev_id && !dev_id;
}

static gpio_desc *gpiod_find(device *dev, const char *con_id, unsigned int idx, unsigned long *flags)
{
    const char *dev_id = dev ? dev_name(dev) : nullptr;
    gpio_desc *desc = ERR_PTR<gpio_desc>(-ENOENT);
    mutex_lock(&gpio_lookup_lock);
    for (gpiod_lookup_table *table : list_entries(&gpio_lookup_list, &gpiod_lookup_table::list)) {
        if (!gpiod_table_matches(table, dev_id))
            continue;
        for (const gpiod_lookup *p = table->table; p->key; p++) {
            if (p->idx != idx)
                continue;
            if (p->con_id && (!con_id || strcmp(p->con_id, con_id)))
                continue;
            if (p->chip_hwnum == GPIO_LOOKUP_BY_NAME) {
                desc = gpio_name_to_desc(p->key);
                if (desc)
                    *flags = p->flags;
                else
                    desc = ERR_PTR<gpio_desc>(-EPROBE_DEFER);
                goto out;
            }
            gpio_device *gdev = gpio_device_find_by_label(p->key);
            if (!gdev) {
                // The chip is not registered yet.
                desc = ERR_PTR<gpio_desc>(-EPROBE_DEFER);
                goto out;
            }
            if (p->chip_hwnum >= gdev->ngpio) {
                pr_err("requested GPIO %u (%u) is out of range [0..%u] for chip %s\n", idx, p->chip_hwnum,
                       gdev->ngpio - 1, gdev->label);
                gpio_device_put(gdev);
                desc = ERR_PTR<gpio_desc>(-EINVAL);
                goto out;
            }
            desc = gpio_device_get_desc(gdev, p->chip_hwnum);
            *flags = p->flags;
            gpio_device_put(gdev);
            goto out;
        }
    }
out:
    mutex_unlock(&gpio_lookup_lock);
    return desc;
}

static int platform_gpio_count(device *dev, const char *con_id)
{
    const char *dev_id = dev ? dev_name(dev) : nullptr;
    int count = 0;
    mutex_lock(&gpio_lookup_lock);
    for (gpiod_lookup_table *table : list_entries(&gpio_lookup_list, &gpiod_lookup_table::list)) {
        if (!gpiod_table_matches(table, dev_id))
            continue;
        for (const gpiod_lookup *p = table->table; p->key; p++)
            if ((con_id && p->con_id && !strcmp(con_id, p->con_id)) || (!con_id && !p->con_id))
                count++;
    }
    mutex_unlock(&gpio_lookup_lock);
    return count ? count : -ENOENT;
}

static gpio_desc *gpiod_find_by_fwnode(fwnode_handle *fwnode, const char *con_id, unsigned int idx,
                                       unsigned long *flags)
{
    if (device_node *np = to_of_node(fwnode))
        return of_find_gpio(np, con_id, idx, flags);
    if (is_software_node(fwnode))
        return swnode_find_gpio(fwnode, con_id, idx, flags);
    return ERR_PTR<gpio_desc>(-ENOENT);
}

gpio_desc *gpiod_find_and_request(device *consumer, fwnode_handle *fwnode, const char *con_id, unsigned int idx,
                                  gpiod_flags flags, const char *label, bool platform_lookup_allowed)
{
    unsigned long lookupflags = GPIO_LOOKUP_FLAGS_DEFAULT;
    const char *name = con_id ? con_id : "(default)";
    gpio_desc *desc;
    int ret;
    {
        gpio_devices_read_guard g;
        desc = gpiod_find_by_fwnode(fwnode, con_id, idx, &lookupflags);
        if (gpiod_not_found(desc) && fwnode_valid(fwnode) && fwnode_valid(fwnode->secondary))
            desc = gpiod_find_by_fwnode(fwnode->secondary, con_id, idx, &lookupflags);
        // A shared line is reached only through the tables' proxy entries.
        if (!IS_ERR(desc) && test_bit(GPIOD_FLAG_SHARED, &desc->flags)) {
            desc = ERR_PTR<gpio_desc>(-ENOENT);
            platform_lookup_allowed = true;
        }
        if (gpiod_not_found(desc) && platform_lookup_allowed)
            desc = gpiod_find(consumer, con_id, idx, &lookupflags);
        if (IS_ERR(desc))
            return desc;
        for (;;) {
            ret = gpiod_request(desc, label);
            if (ret != -EBUSY || !(flags & GPIOD_FLAGS_BIT_NONEXCLUSIVE))
                break;
            // Shared with its holder, as it is: one more put releases it.
            if (gpiod_add_holder(desc)) {
                if (consumer)
                    dev_info(consumer, "nonexclusive access to GPIO for %s, consider updating your code to using "
                                       "gpio-shared-proxy\n", name);
                else
                    pr_info("nonexclusive access to GPIO for %s, consider updating your code to using "
                            "gpio-shared-proxy\n", name);
                return desc;
            }
        }
    }
    if (ret)
        return ERR_PTR<gpio_desc>(ret);
    ret = gpiod_configure_flags(desc, con_id, lookupflags, flags);
    if (ret < 0) {
        gpiod_put(desc);
        if (consumer)
            dev_err(consumer, "setup of GPIO %s failed: %d\n", name, ret);
        else
            pr_err("setup of GPIO %s failed: %d\n", name, ret);
        return ERR_PTR<gpio_desc>(ret);
    }
    gpiod_line_state_notify(desc, GPIO_V2_LINE_CHANGED_REQUESTED);
    return desc;
}

gpio_desc *fwnode_gpiod_get_index(fwnode_handle *fwnode, const char *con_id, int index, gpiod_flags flags,
                                  const char *label)
{
    return gpiod_find_and_request(nullptr, fwnode, con_id, unsigned(index), flags, label, false);
}

gpio_desc *gpiod_get_index(device *dev, const char *con_id, unsigned int idx, gpiod_flags flags)
{
    fwnode_handle *fwnode = dev ? __dev_fwnode(dev) : nullptr;
    const char *devname = dev ? dev_name(dev) : "?";
    const char *label = con_id ? con_id : devname;
    return gpiod_find_and_request(dev, fwnode, con_id, idx, flags, label, true);
}

gpio_desc *gpiod_get(device *dev, const char *con_id, gpiod_flags flags)
{
    return gpiod_get_index(dev, con_id, 0, flags);
}

gpio_desc *gpiod_get_index_optional(device *dev, const char *con_id, unsigned int index, gpiod_flags flags)
{
    gpio_desc *desc = gpiod_get_index(dev, con_id, index, flags);
    return gpiod_not_found(desc) ? nullptr : desc;
}

gpio_desc *gpiod_get_optional(device *dev, const char *con_id, gpiod_flags flags)
{
    return gpiod_get_index_optional(dev, con_id, 0, flags);
}

int gpiod_count(device *dev, const char *con_id)
{
    const fwnode_handle *fwnode = dev ? __dev_fwnode_const(dev) : nullptr;
    int count = -ENOENT;
    if (to_of_node(fwnode))
        count = of_gpio_count(fwnode, con_id);
    else if (is_software_node(fwnode))
        count = swnode_gpio_count(fwnode, con_id);
    if (count <= 0)
        count = platform_gpio_count(dev, con_id);
    return count;
}

gpio_descs *gpiod_get_array(device *dev, const char *con_id, gpiod_flags flags)
{
    int count = gpiod_count(dev, con_id);
    if (count < 0)
        return ERR_PTR<gpio_descs>(count);
    size_t descs_size = sizeof(gpio_descs) + size_t(count) * sizeof(gpio_desc *);
    auto *descs = static_cast<gpio_descs *>(kzalloc(descs_size, GFP_KERNEL));
    if (!descs)
        return ERR_PTR<gpio_descs>(-ENOMEM);
    gpiod_array_info *array_info = nullptr;
    unsigned int n = unsigned(count);
    while (descs->ndescs < n) {
        unsigned int i = descs->ndescs;
        gpio_desc *desc = gpiod_get_index(dev, con_id, i, flags);
        if (IS_ERR(desc)) {
            gpiod_put_array(descs);
            return ERR_CAST<gpio_descs>(desc);
        }
        descs->desc[i] = desc;
        gpio_device *gdev = desc->gdev;
        // Element 0 at offset 0 starts a fast-path record: the three bitmaps follow it.
        if (i == 0 && gpio_chip_hwgpio(desc) == 0) {
            unsigned int nbits = gdev->ngpio > n ? gdev->ngpio : n;
            size_t longs = BITS_TO_LONGS(nbits);
            size_t size = descs_size + sizeof(gpiod_array_info) + 3 * longs * sizeof(long);
            auto *grown = static_cast<gpio_descs *>(kzalloc(size, GFP_KERNEL));
            if (!grown) {
                gpiod_put_array(descs);
                return ERR_PTR<gpio_descs>(-ENOMEM);
            }
            memcpy(grown, descs, descs_size);
            kfree(descs);
            descs = grown;
            array_info = reinterpret_cast<gpiod_array_info *>(descs->desc + n);
            array_info->get_mask = array_info->invert_mask + longs;
            array_info->set_mask = array_info->get_mask + longs;
            array_info->desc = descs->desc;
            array_info->size = n;
            array_info->gdev = gdev;
            bitmap_set(array_info->get_mask, 0, n);
            bitmap_set(array_info->set_mask, 0, n);
            descs->info = array_info;
        }
        if (array_info) {
            if (array_info->gdev != gdev) {
                __clear_bit(i, array_info->get_mask);
                __clear_bit(i, array_info->set_mask);
            } else if (gpio_chip_hwgpio(desc) != i) {
                // Every line so far was in the fast path: it is no path at all.
                if (bitmap_full(array_info->get_mask, i)) {
                    array_info = nullptr;
                    descs->info = nullptr;
                } else {
                    __clear_bit(i, array_info->get_mask);
                    __clear_bit(i, array_info->set_mask);
                }
            } else {
                if (test_bit(GPIOD_FLAG_OPEN_DRAIN, &desc->flags) || test_bit(GPIOD_FLAG_OPEN_SOURCE, &desc->flags))
                    __clear_bit(i, array_info->set_mask);
                if (test_bit(GPIOD_FLAG_ACTIVE_LOW, &desc->flags))
                    set_bit(i, array_info->invert_mask);
            }
        }
        descs->ndescs++;
    }
    return descs;
}

gpio_descs *gpiod_get_array_optional(device *dev, const char *con_id, gpiod_flags flags)
{
    gpio_descs *descs = gpiod_get_array(dev, con_id, flags);
    return IS_ERR(descs) && PTR_ERR(descs) == -ENOENT ? nullptr : descs;
}

void gpiod_put_array(gpio_descs *descs)
{
    for (unsigned int i = 0; i < descs->ndescs; i++)
        gpiod_put(descs->desc[i]);
    kfree(descs);
}

} // namespace vorel
