// The device tree's views under /sys/firmware at start-up: /sys/firmware/fdt, the boot blob as
// the firmware handed it over unless it changed since, and the "devicetree" set with every
// node of the unflattened tree attached.
#include <vorel/device.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/of.h>
#include <vorel/of_fdt.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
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
    if (of_root)
        proc_symlink("device-tree", nullptr, "/sys/firmware/devicetree/base");
}

} // namespace vorel
