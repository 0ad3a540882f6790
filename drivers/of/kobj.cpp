// The device tree's views under /sys/firmware: /sys/firmware/fdt, the boot blob as the
// firmware handed it over unless it changed since, and /sys/firmware/devicetree/base, the
// unflattened tree with a directory per node and a read-only file per property.
#include <vorel/device.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kasprintf.h>
#include <vorel/kernfs.h>
#include <vorel/of.h>
#include <vorel/of_fdt.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

static ssize_t of_fdt_raw_read(struct file *, kobject *, const sysfs_bin_attribute *attr, char *buf, loff_t off,
                               size_t count)
{
    return memory_read_from_buffer(buf, count, &off, boot_fdt, attr->size);
}

static sysfs_bin_attribute of_fdt_raw_attr = {{"fdt", 0400}, 0, nullptr, nullptr, of_fdt_raw_read};

int of_fdt_raw_init()
{
    if (!boot_fdt)
        return 0;
    if (of_fdt_crc(boot_fdt) != boot_fdt_crc) {
        printk(KERN_WARNING "OF: fdt: not creating '/sys/firmware/fdt': CRC check failed\n");
        return 0;
    }
    of_fdt_raw_attr.size = fdt_total_size(boot_fdt);
    return sysfs_create_bin_file(firmware_kobj, &of_fdt_raw_attr);
}
late_initcall(of_fdt_raw_init);

// ---- /sys/firmware/devicetree/base: a directory per node, a binary file per property.

kset *of_kset;

// Nodes live in the unflattened tree's memory, which is never given back: a node's
// directory going away leaves nothing to free.
static void of_node_release(kobject *) {}
static const kobj_type of_node_ktype = {.release = of_node_release};

static ssize_t of_node_property_read(struct file *, kobject *, const sysfs_bin_attribute *bin_attr, char *buf,
                                     loff_t offset, size_t count)
{
    const property *pp = container_of(const_cast<sysfs_bin_attribute *>(bin_attr), property, attr);
    return memory_read_from_buffer(buf, count, &offset, pp->value, size_t(pp->length));
}

// A newly allocated name for an entry of the directory: the given one, or when it is taken
// the first free of "name#1" .. "name#16" (the last even when taken: its creation then fails
// with its own warning).
static const char *safe_name(const kobject *kobj, const char *orig_name)
{
    const char *name = orig_name;
    for (int i = 0; name && kobj->dir && i < 16;) {
        kernfs_node *kn = kernfs_find_and_get(kobj->dir, name);
        if (!kn)
            break;
        kernfs_put(kn);
        if (name != orig_name)
            kfree(name);
        name = kasprintf(GFP_KERNEL, "%s#%i", orig_name, ++i);
    }
    if (name == orig_name)
        return kstrdup(orig_name, GFP_KERNEL);
    if (name)
        pr_warn("Duplicate name in %s, renamed to \"%s\"\n", kobject_name(kobj), name);
    return name;
}

int __of_add_property_sysfs(device_node *np, property *pp)
{
    if (!of_kset || !of_node_is_attached(np))
        return 0;
    // Security material is for its owner alone, and its size is not shown.
    bool secure = !strncmp(pp->name, "security-", 9);
    const char *name = safe_name(&np->kobj, pp->name);
    if (!name)
        return -ENOMEM;
    pp->attr = {{name, umode_t(secure ? 0400 : 0444)}, secure ? 0u : u32(pp->length), nullptr, nullptr,
                of_node_property_read};
    int rc = sysfs_create_bin_file(&np->kobj, &pp->attr);
    if (rc) {
        WARN(1, "error adding attribute %s to node %pOF\n", pp->name, np);
        kfree(name);
        pp->attr.attr.name = nullptr;
    }
    return rc;
}

// Removes the property's file and frees the name it was made with.
static void __of_sysfs_remove_bin_file(device_node *np, property *prop)
{
    if (!prop->attr.attr.name)
        return;
    sysfs_remove_bin_file(&np->kobj, &prop->attr);
    kfree(prop->attr.attr.name);
    prop->attr.attr.name = nullptr;
}

void __of_remove_property_sysfs(device_node *np, property *prop)
{
    if (of_kset && of_node_is_attached(np))
        __of_sysfs_remove_bin_file(np, prop);
}

void __of_update_property_sysfs(device_node *np, property *newprop, property *oldprop)
{
    if (!of_kset || !of_node_is_attached(np))
        return;
    if (oldprop)
        __of_sysfs_remove_bin_file(np, oldprop);
    __of_add_property_sysfs(np, newprop);
}

int __of_attach_node_sysfs(device_node *np)
{
    if (!of_kset)
        return 0;
    if (!np->kobj.initialized)
        kobject_init(&np->kobj, &of_node_ktype);
    np->kobj.kset = of_kset;
    kobject *parent = np->parent ? &np->parent->kobj : nullptr;
    const char *name = parent ? safe_name(parent, kbasename(np->full_name)) : safe_name(&of_kset->kobj, "base");
    if (!name)
        return -ENOMEM;
    int rc = kobject_add(&np->kobj, parent, "%s", name);
    kfree(name);
    if (rc)
        return rc;
    for (property *pp = np->properties; pp; pp = pp->next)
        __of_add_property_sysfs(np, pp);
    of_node_get(np);
    return 0;
}

void __of_detach_node_sysfs(device_node *np)
{
    if (WARN_ON(!np->kobj.initialized))
        return;
    if (!of_kset)
        return;
    if (of_node_is_attached(np)) {
        for (property *pp = np->properties; pp; pp = pp->next)
            __of_sysfs_remove_bin_file(np, pp);
        kobject_del(&np->kobj);
    }
    of_node_put(np);
}

void of_core_init()
{
    {
        mutex_guard m(of_mutex);
        of_kset = kset_create_and_add("devicetree", nullptr, firmware_kobj);
        if (!of_kset) {
            printk(KERN_ERR "OF: failed to register existing nodes\n");
            return;
        }
        for (device_node *np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
            __of_attach_node_sysfs(np);
            __of_phandle_cache_fill(np);
        }
    }
    // The /proc/device-tree link to "/sys/firmware/devicetree/base": no proc file system in
    // this kernel.
}

} // namespace vorel
