// The platform bus and the devices of the console's device tree: driver-core start-up makes
// /sys/devices/platform, /sys/bus/platform, /sys/devices/system/cpu and
// /sys/devices/system/container; the Wii's machine initcall populates the tree with the
// Hollywood bus table, one device per node (each printed with its parent and memory window, for the system test to
// compare with the machine table), nothing new the second time; the GPIO block's "modalias";
// the CPU device with its node, topology and capacity files.
#include "image_test.h"
#include "sysfs_path.h"
#include "wq_online.h"

#include <arch/powerpc/platforms/embedded6xx/wii.h>
#include <asm/machdep.h>

#include <vorel/cpu_device.h>
#include <vorel/of_platform.h>
#include <vorel/string.h>

namespace vorel {

namespace {

const of_device_id hollywood_bus[] = {{.compatible = "nintendo,hollywood"}, {}};

int count;
int print_device(device *dev, void *)
{
    platform_device *pdev = to_platform_device(dev);
    count++;
    resource *r = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (r)
        printk(KERN_INFO "image-test: platform: device %s parent %s mem %08llx-%08llx %s\n", dev_name(dev),
               dev_name(dev->parent), (unsigned long long)r->start, (unsigned long long)r->end, r->name);
    else
        printk(KERN_INFO "image-test: platform: device %s parent %s no memory\n", dev_name(dev), dev_name(dev->parent));
    return 0;
}

int count_device(device *, void *)
{
    count++;
    return 0;
}

cpu boot_cpu;

int platform_body()
{
    char buf[160];
    if (!devices_kset)
        driver_init();
    IMAGE_CHECK(present("devices/platform") && present("bus/platform") && present("devices/system/cpu") &&
                present("devices/system/container"));
    printk(KERN_INFO "image-test: platform: /sys/devices/platform, /sys/bus/platform, /sys/devices/system/cpu, "
                     "/sys/devices/system/container present\n");

    // The boot's walk: the Wii's device-level machine initcall, for the machine the boot chose.
    IMAGE_CHECK(image_in_initcalls(6, __machine_initcall_wii_wii_device_probe));
    IMAGE_CHECK(machine_id == &machine_desc_wii);
    IMAGE_CHECK(__machine_initcall_wii_wii_device_probe() == 0);
    printk(KERN_INFO "image-test: platform: the Wii's device-level machine initcall populated the tree\n");
    count = 0;
    bus_for_each_dev(&platform_bus_type, nullptr, nullptr, print_device);
    int first = count;
    IMAGE_CHECK(of_platform_populate(nullptr, hollywood_bus, nullptr, nullptr) == 0);
    count = 0;
    bus_for_each_dev(&platform_bus_type, nullptr, nullptr, count_device);
    printk(KERN_INFO "image-test: platform: %d devices, %d after populating again\n", first, count);

    IMAGE_CHECK(read_path("devices/platform/hollywood@c000000/d0000c0.gpio/modalias", buf, sizeof(buf)) > 0);
    printk(KERN_INFO "image-test: platform: gpio modalias %s", buf);

    IMAGE_CHECK(register_cpu(&boot_cpu, 0) == 0);
    IMAGE_CHECK(topology_sysfs_init() == 0);
    IMAGE_CHECK(register_cpu_capacity_sysctl() == 0);
    printk(KERN_INFO "image-test: platform: cpu0 node %pOF\n", get_cpu_device(0)->of_node);
    static const char *const files[] = {
        "online", "possible", "present", "kernel_max", "offline", "cpu0/topology/thread_siblings_list",
        "cpu0/topology/thread_siblings", "cpu0/cpu_capacity", "modalias",
    };
    for (const char *f : files) {
        char path[96], text[160];
        snprintf(path, sizeof(path), "devices/system/cpu/%s", f);
        printk(KERN_INFO "image-test: platform: cpu %s \"%s\"\n", f, shown(path, text, sizeof(text)));
    }
    printk(KERN_INFO "image-test: platform: ppin %s\n",
           present("devices/system/cpu/cpu0/topology/ppin") ? "present" : "absent");
    return 0;
}

} // namespace

IMAGE_TEST(platform) { return image_run_with_workqueues(platform_body); }

} // namespace vorel
