// The driver core on the console: start-up makes /sys/devices, /sys/dev, /sys/bus,
// /sys/class and /sys/firmware; a test bus with a driver binds a device at once (its
// managed resources, a named special-memory pool among them, go newest first at unbind); a device whose driver defers is retried when
// another device binds; a device that never binds waits with its reason; a class device appears under /sys/devices/virtual with its /sys/class and
// /sys/dev/char links; a driver's managed register mapping and port range show in /proc/iomem
// and /proc/ioports while it is bound.  Each step prints one line for the system test.
#include "image_test.h"
#include "resource_text.h"
#include "sysfs_path.h"
#include "wq_online.h"

#include "drivers/base/base.h"

#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/genalloc.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/kernfs.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

char order[128];
void note(const char *what)
{
    if (order[0])
        strlcat(order, ",", sizeof(order));
    strlcat(order, what, sizeof(order));
}

int img_match(device *dev, const device_driver *drv)
{
    // A driver takes the devices whose names begin with its first three letters.
    return !strncmp(dev_name(dev), drv->name, 3);
}

const bus_type img_bus = {.name = "imgbus", .match = img_match};

void release_action(void *data) { note(static_cast<const char *>(data)); }

// The memory the driver's managed pool hands out.
alignas(32) char img_sram[1024];

int imgdrv_probe(device *dev)
{
    if (!devm_kzalloc(dev, 32, GFP_KERNEL))
        return -ENOMEM;
    gen_pool *pool = devm_gen_pool_create(dev, 5, -1, "sram");
    if (IS_ERR(pool))
        return int(PTR_ERR(pool));
    if (gen_pool_add(pool, reinterpret_cast<unsigned long>(img_sram), sizeof(img_sram), -1))
        return -ENOMEM;
    devm_add_action(dev, release_action, const_cast<char *>("r1"));
    devm_add_action(dev, release_action, const_cast<char *>("r2"));
    note("probe");
    return 0;
}

int imgdrv_remove(device *)
{
    note("remove");
    return 0;
}

device_driver imgdrv = {.name = "img", .bus = &img_bus, .probe = imgdrv_probe, .remove = imgdrv_remove};

bool supplier_ready;
int defer_probes;
int defdrv_probe(device *dev)
{
    defer_probes++;
    if (!supplier_ready)
        return dev_err_probe(dev, -EPROBE_DEFER, "supplier missing\n");
    return 0;
}
device_driver defdrv = {.name = "def", .bus = &img_bus, .probe = defdrv_probe};

int supdrv_probe(device *)
{
    supplier_ready = true;
    return 0;
}
device_driver supdrv = {.name = "sup", .bus = &img_bus, .probe = supdrv_probe};

int stuck_probe(device *dev) { return dev_err_probe(dev, -EPROBE_DEFER, "waiting for nothing\n"); }
device_driver stuckdrv = {.name = "stu", .bus = &img_bus, .probe = stuck_probe};

// A driver whose probe maps the GPIO register block through its resource (claiming it for
// the device) and claims a port range; both go again at unbind.
// The control block is mapped from its node directly; the node has no second "reg" range.
resource iom_res;
device_node *iom_control;
void *iom_regs, *iom_control_regs;
resource_size_t iom_control_size;
long iom_second_err;
int iomdrv_probe(device *dev)
{
    iom_regs = devm_ioremap_resource(dev, &iom_res);
    if (IS_ERR(iom_regs))
        return int(PTR_ERR(iom_regs));
    iom_control_regs = devm_of_iomap(dev, iom_control, 0, &iom_control_size);
    if (IS_ERR(iom_control_regs))
        return int(PTR_ERR(iom_control_regs));
    iom_second_err = PTR_ERR(devm_of_iomap(dev, iom_control, 1, nullptr));
    if (!devm_request_region(dev, 0x2e, 2, "iom-ports"))
        return -EBUSY;
    return 0;
}
device_driver iomdrv = {.name = "iom", .bus = &img_bus, .probe = iomdrv_probe};

void heap_release(device *dev) { kfree(dev); }

device *new_device(const char *name)
{
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    device_initialize(dev);
    dev->bus = &img_bus;
    dev->release = heap_release;
    dev_set_name(dev, "%s", name);
    return dev;
}

device_class img_class = {.name = "imgclass"};

int driver_core_body()
{
    char buf[256];

    if (!devices_kset)
        driver_init();
    IMAGE_CHECK(present("devices") && present("dev/block") && present("dev/char") && present("bus") &&
                present("class") && present("firmware") && present("devices/system"));
    printk(KERN_INFO "image-test: driver_core: /sys/devices, /sys/dev/block, /sys/dev/char, /sys/bus, /sys/class, "
                     "/sys/firmware present\n");

    // A bus, a driver, a device: bound at once, with the "bind" uevent's DRIVER= in "uevent".
    IMAGE_CHECK(bus_register(&img_bus) == 0);
    IMAGE_CHECK(driver_register(&imgdrv) == 0);
    device *d0 = new_device("img0");
    IMAGE_CHECK(device_add(d0) == 0);
    IMAGE_CHECK(d0->driver == &imgdrv);
    IMAGE_CHECK(read_path("devices/img0/uevent", buf, sizeof(buf)) > 0);
    for (char *c = buf; *c; c++)
        if (*c == '\n')
            *c = c[1] ? ' ' : '\0';
    printk(KERN_INFO "image-test: driver_core: img0 bound to %s, uevent %s, driver link %s\n", d0->driver->name, buf,
           link_target("devices/img0/driver"));

    // The driver's managed pool, found by its name while bound.
    gen_pool *pool = gen_pool_get(d0, "sram");
    IMAGE_CHECK(pool && !gen_pool_get(d0, nullptr));
    unsigned long piece = gen_pool_alloc(pool, 100);
    IMAGE_CHECK(piece == reinterpret_cast<unsigned long>(img_sram));
    size_t size = gen_pool_size(pool), avail = gen_pool_avail(pool);
    gen_pool_free(pool, piece, 100);

    // Unbinding through the driver's "unbind" file: remove, then the resources newest first.
    order[0] = 0;
    IMAGE_CHECK(write_path("bus/imgbus/drivers/img/unbind", "img0\n") == 5);
    IMAGE_CHECK(!d0->driver);
    printk(KERN_INFO "image-test: driver_core: unbind order %s\n", order);
    printk(KERN_INFO "image-test: driver_core: managed pool sram of %zu bytes, %zu free after 100, %s after unbind\n",
           size, avail, gen_pool_get(d0, "sram") ? "kept" : "gone");
    IMAGE_CHECK(write_path("bus/imgbus/drivers/img/bind", "img0") == 4);
    IMAGE_CHECK(d0->driver == &imgdrv);

    // End of boot: deferred probing is enabled by its late initcall.
    deferred_probe_initcall();

    // A device that defers, retried once another device binds.
    IMAGE_CHECK(driver_register(&defdrv) == 0);
    IMAGE_CHECK(driver_register(&supdrv) == 0);
    device *d1 = new_device("def1");
    IMAGE_CHECK(device_add(d1) == 0);
    IMAGE_CHECK(!d1->driver && defer_probes == 1);
    device *s0 = new_device("sup0");
    IMAGE_CHECK(device_add(s0) == 0);
    IMAGE_CHECK(s0->driver == &supdrv);
    wait_for_device_probe();
    printk(KERN_INFO "image-test: driver_core: def1 deferred, bound to %s after sup0 bound (%d probes)\n",
           d1->driver ? d1->driver->name : "none", defer_probes);

    // A device that never binds waits with its reason; the time-out (10 s) has not run out.
    IMAGE_CHECK(driver_register(&stuckdrv) == 0);
    device *d2 = new_device("stu2");
    IMAGE_CHECK(device_add(d2) == 0);
    wait_for_device_probe();
    IMAGE_CHECK(!d2->driver);
    IMAGE_CHECK(driver_deferred_probe_check_state(d2) == -EPROBE_DEFER);
    printk(KERN_INFO "image-test: driver_core: stu2 pending, reason %s", d2->private_part->deferred_probe_reason);

    // A class device without parent, with a device number.
    IMAGE_CHECK(class_register(&img_class) == 0);
    device *c0 = device_create(&img_class, nullptr, MKDEV(240, 1), nullptr, "imgc%d", 0);
    IMAGE_CHECK(!IS_ERR(c0));
    IMAGE_CHECK(read_path("devices/virtual/imgclass/imgc0/dev", buf, sizeof(buf)) == 6);
    printk(KERN_INFO "image-test: driver_core: imgc0 at /sys/devices/virtual/imgclass/imgc0, dev %.5s, "
                     "/sys/class/imgclass/imgc0 -> %s, /sys/dev/char/240:1 -> %s\n",
           buf, link_target("class/imgclass/imgc0"), link_target("dev/char/240:1"));
    device_destroy(&img_class, MKDEV(240, 1));
    IMAGE_CHECK(!present("devices/virtual/imgclass") && !present("dev/char/240:1"));
    printk(KERN_INFO "image-test: driver_core: glue directory gone with imgc0\n");

    // Managed register mapping and regions: in /proc/iomem and /proc/ioports while bound only.
    device_node *gpio = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood-gpio");
    IMAGE_CHECK(gpio && of_address_to_resource(gpio, 0, &iom_res) == 0);
    iom_control = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood-control");
    IMAGE_CHECK(iom_control);
    printk(KERN_INFO "image-test: driver_core: gpio registers %pR, raw %pr\n", &iom_res, &iom_res);
    if (print_resource_text(&iomem_resource, "driver_core", "iomem before"))
        return 1;
    IMAGE_CHECK(driver_register(&iomdrv) == 0);
    device *d3 = new_device("iom3");
    IMAGE_CHECK(device_add(d3) == 0);
    IMAGE_CHECK(d3->driver == &iomdrv && !IS_ERR_OR_NULL(iom_regs) && !IS_ERR_OR_NULL(iom_control_regs));
    printk(KERN_INFO "image-test: driver_core: control block mapped, size 0x%x, second range %ld\n",
           unsigned(iom_control_size), iom_second_err);
    if (print_resource_text(&iomem_resource, "driver_core", "iomem bound") ||
        print_resource_text(&ioport_resource, "driver_core", "ioports bound"))
        return 1;
    IMAGE_CHECK(write_path("bus/imgbus/drivers/iom/unbind", "iom3") == 4);
    IMAGE_CHECK(!d3->driver);
    if (print_resource_text(&iomem_resource, "driver_core", "iomem unbound") ||
        print_resource_text(&ioport_resource, "driver_core", "ioports unbound"))
        return 1;
    printk(KERN_INFO "image-test: driver_core: iom3 unbound, iomem %s, ioports %s\n",
           iomem_resource.child ? "busy" : "empty", ioport_resource.child ? "busy" : "empty");

    // Everything goes again.
    class_unregister(&img_class);
    device *devs[] = {d3, d2, s0, d1, d0};
    for (device *d : devs)
        device_unregister(d);
    device_driver *drvs[] = {&iomdrv, &stuckdrv, &supdrv, &defdrv, &imgdrv};
    for (device_driver *drv : drvs)
        driver_unregister(drv);
    bus_unregister(&img_bus);
    IMAGE_CHECK(!present("bus/imgbus") && !present("devices/img0"));
    printk(KERN_INFO "image-test: driver_core: bus, drivers and devices unregistered\n");
    return 0;
}

} // namespace

IMAGE_TEST(driver_core) { return image_run_with_workqueues(driver_core_body); }

} // namespace vorel
