// The unflattened tree's view under /sys/firmware/devicetree/base: a directory per node and a
// read-only file per property, kept up to date as nodes and properties come and go.  The
// views' start-up, which hangs them on the driver core's firmware directory, is in
// kobj_firmware.cpp, so that the tree's own calls do not draw the driver core in.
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

} // namespace vorel
