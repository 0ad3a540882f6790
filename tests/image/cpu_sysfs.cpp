// The processor's device-model files in wiisim: the subsys-level start-up registers CPU 0 with
// "physical_id" and, through its online callback, the cache directories built from the
// console's CPU node and its L2 node; an attribute added to every CPU device and removed
// again; the performance-counter hook called once.
#include "image_test.h"
#include "wq_online.h"
#include "sysfs_path.h"

#include <vorel/cpu_device.h>
#include <vorel/device.h>
#include <asm/machdep.h>
#include <asm/sysfs.h>

namespace vorel {
namespace {

int pmcs_calls;
void count_pmcs() { pmcs_calls++; }

ssize_t probe_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "probe\n"); }
device_attribute probe_attr = {{"image_probe", 0444}, probe_show, nullptr};

} // namespace

IMAGE_TEST(cpu_sysfs)
{
    image_driver_init();
    IMAGE_CHECK(image_in_initcalls(4, topology_init));
    IMAGE_CHECK(topology_init() == 0);
    char text[160];
    printk(KERN_INFO "image-test: cpu_sysfs: physical_id \"%s\"\n",
           shown("devices/system/cpu/cpu0/physical_id", text, sizeof(text)));
    static const char *const files[] = {"type", "level", "size", "coherency_line_size", "number_of_sets",
                                        "ways_of_associativity", "shared_cpu_map", "shared_cpu_list"};
    for (int i = 0; i < 4; i++)
        for (const char *f : files) {
            char path[96];
            snprintf(path, sizeof(path), "devices/system/cpu/cpu0/cache/index%d/%s", i, f);
            if (present(path))
                printk(KERN_INFO "image-test: cpu_sysfs: index%d %s \"%s\"\n", i, f, shown(path, text, sizeof(text)));
            else
                printk(KERN_INFO "image-test: cpu_sysfs: index%d %s absent\n", i, f);
        }

    IMAGE_CHECK(cpu_add_dev_attr(&probe_attr) == 0);
    printk(KERN_INFO "image-test: cpu_sysfs: added \"%s\"\n",
           shown("devices/system/cpu/cpu0/image_probe", text, sizeof(text)));
    cpu_remove_dev_attr(&probe_attr);
    printk(KERN_INFO "image-test: cpu_sysfs: after removal %s\n",
           present("devices/system/cpu/cpu0/image_probe") ? "present" : "absent");

    auto saved = ppc_md.enable_pmcs;
    ppc_md.enable_pmcs = count_pmcs;
    ppc_enable_pmcs();
    ppc_enable_pmcs();
    ppc_md.enable_pmcs = saved;
    printk(KERN_INFO "image-test: cpu_sysfs: enable_pmcs called %d time(s)\n", pmcs_calls);
    return 0;
}

} // namespace vorel
