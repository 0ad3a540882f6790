// The generic cache information on the console: the processor layer reports no cache levels,
// so the hotplug state's start-up fails for the boot CPU with -ENOENT, the state is not kept
// and /sys/devices/system/cpu/cpu0 has no "cache" directory.
#include "image_test.h"
#include "sysfs_path.h"
#include "wq_online.h"

#include <vorel/cpu_cacheinfo.h>
#include <vorel/cpu_device.h>
#include <vorel/device.h>
#include <vorel/errno.h>

namespace vorel {

namespace {

cpu boot_cpu;

int cacheinfo_body()
{
    if (!devices_kset)
        driver_init();
    IMAGE_CHECK(register_cpu(&boot_cpu, 0) == 0);
    int rc = cacheinfo_sysfs_init();
    printk(KERN_INFO "image-test: cacheinfo: start-up %d, cpu0/cache %s\n", rc,
           present("devices/system/cpu/cpu0/cache") ? "present" : "absent");
    IMAGE_CHECK(rc == -ENOENT && present("devices/system/cpu/cpu0"));
    return 0;
}

} // namespace

IMAGE_TEST(cacheinfo) { return image_run_with_workqueues(cacheinfo_body); }

} // namespace vorel
