// The driver core's start-up: the sysfs roots and global ksets every device, bus, class and
// driver hangs on, made once by the first kernel thread before the initcall levels.
#include <vorel/backing-dev.h>
#include <vorel/cpu_device.h>
#include <vorel/device.h>
#include <vorel/faux.h>
#include <vorel/of.h>
#include <vorel/platform_device.h>
#include <vorel/property.h>

namespace vorel {

void driver_init()
{
    bdi_init(&noop_backing_dev_info);
    devtmpfs_init();
    devices_init();
    buses_init();
    classes_init();
    firmware_init();
    faux_bus_init();
    of_core_init();
    software_node_init();
    platform_bus_init();
    cpu_dev_init();
    container_dev_init();
}

} // namespace vorel
