// Device links and the device lifecycle on the console: the "devlink" class registered as at
// postcore, a consumer linked to a supplier on a test bus, its link device and symlinks, its
// states as the drivers bind, the consumer unbound first when the supplier unbinds, sync_state
// held back until the late resume; the fw_devlink settings from the command line; the faux
// bus made by driver_init; a rename and a move of a class device; the shutdown order.  Each
// step prints one line for the system test.
#include "image_test.h"
#include "sysfs_path.h"
#include "wq_online.h"

#include "drivers/base/base.h"

#include <vorel/device_link.h>
#include <vorel/errno.h>
#include <vorel/faux.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

char order[160];
void note(const char *what, const device *dev)
{
    if (order[0])
        strlcat(order, ",", sizeof(order));
    strlcat(order, what, sizeof(order));
    strlcat(order, " ", sizeof(order));
    strlcat(order, dev_name(dev), sizeof(order));
}

int lk_match(device *dev, const device_driver *drv) { return !strcmp(dev_name(dev), drv->name); }
const bus_type lk_bus = {.name = "tb", .match = lk_match};

int lk_probe(device *dev)
{
    note("probe", dev);
    return 0;
}
int lk_remove(device *dev)
{
    note("remove", dev);
    return 0;
}
int syncs;
void lk_sync_state(device *dev)
{
    syncs++;
    note("sync_state", dev);
}
void lk_shutdown(device *dev) { note("shutdown", dev); }

device_driver sup_drv = {.name = "a", .bus = &lk_bus, .probe = lk_probe, .sync_state = lk_sync_state,
                         .remove = lk_remove, .shutdown = lk_shutdown};
device_driver con_drv = {.name = "b", .bus = &lk_bus, .probe = lk_probe, .remove = lk_remove, .shutdown = lk_shutdown};

void heap_release(device *dev) { kfree(dev); }
device *new_device(const char *name, const bus_type *bus, const device_class *cls, device *parent)
{
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    device_initialize(dev);
    dev->bus = bus;
    dev->class_ = cls;
    dev->parent = parent;
    dev->release = heap_release;
    dev_set_name(dev, "%s", name);
    return dev;
}

const char *status(char *buf, size_t len)
{
    if (read_path("devices/virtual/devlink/tb:a--tb:b/status", buf, len) <= 0)
        return "gone";
    buf[strcspn(buf, "\n")] = 0;
    return buf;
}

const device_class mv_class = {.name = "mvclass"};

int devlink_body()
{
    char buf[64];
    if (!devices_kset)
        driver_init();
    IMAGE_CHECK(devlink_class_init() == 0);
    IMAGE_CHECK(present("class/devlink"));

    printk(KERN_INFO "image-test: devlink: fw_devlink 0x%x strict %d sync_state %s\n", fw_devlink_flags,
           fw_devlink_is_strict(), fw_devlink_sync_state_times_out() ? "timeout" : "strict");

    IMAGE_CHECK(bus_register(&lk_bus) == 0);
    device *a = new_device("a", &lk_bus, nullptr, nullptr);
    device *b = new_device("b", &lk_bus, nullptr, nullptr);
    IMAGE_CHECK(device_add(a) == 0 && device_add(b) == 0);
    device_link *l = device_link_add(b, a, 0);
    IMAGE_CHECK(l);
    IMAGE_CHECK(device_link_add(b, a, 0) == l && refcount_read(&l->refcount) == 1);
    IMAGE_CHECK(!device_link_add(a, b, 0));
    printk(KERN_INFO "image-test: devlink: link tb:a--tb:b %s, supplier %s consumer %s, a/consumer:tb:b %s, "
                     "b/supplier:tb:a %s\n",
           status(buf, sizeof buf), link_target("devices/virtual/devlink/tb:a--tb:b/supplier"),
           link_target("devices/virtual/devlink/tb:a--tb:b/consumer"), link_target("devices/a/consumer:tb:b"),
           link_target("devices/b/supplier:tb:a"));

    // The consumer's driver first: it waits for the supplier.
    IMAGE_CHECK(driver_register(&con_drv) == 0);
    printk(KERN_INFO "image-test: devlink: consumer driver alone: %s, b %s\n", status(buf, sizeof buf),
           b->driver ? "bound" : "unbound");
    // The end of boot's pass enables retrying deferred devices when another one binds.
    deferred_probe_initcall();
    IMAGE_CHECK(driver_register(&sup_drv) == 0);
    wait_for_device_probe();
    printk(KERN_INFO "image-test: devlink: supplier bound: %s, order %s, sync_state %d before the resume\n",
           status(buf, sizeof buf), order, syncs);
    order[0] = 0;
    sync_state_resume_initcall();
    printk(KERN_INFO "image-test: devlink: after the resume: %s\n", order);

    order[0] = 0;
    device_release_driver(a);
    printk(KERN_INFO "image-test: devlink: supplier unbind: %s, then %s\n", order, status(buf, sizeof buf));
    IMAGE_CHECK(device_attach(a) == 1 && device_attach(b) == 1);

    // The faux bus that driver_init made.
    faux_device *fd = faux_device_create("imgfaux", nullptr, nullptr);
    IMAGE_CHECK(fd);
    printk(KERN_INFO "image-test: devlink: faux device %s, driver %s\n",
           present("devices/faux/imgfaux") ? "/sys/devices/faux/imgfaux" : "missing",
           link_target("devices/faux/imgfaux/driver"));
    faux_device_destroy(fd);
    IMAGE_CHECK(!present("devices/faux/imgfaux"));

    // A class device renamed, then moved from one parent's glue directory to the other's.
    IMAGE_CHECK(class_register(&mv_class) == 0);
    device *cd = new_device("cd", nullptr, &mv_class, a);
    IMAGE_CHECK(device_add(cd) == 0);
    IMAGE_CHECK(device_rename(cd, "cd2") == 0);
    IMAGE_CHECK(device_move(cd, b, DPM_ORDER_DEV_LAST) == 0);
    printk(KERN_INFO "image-test: devlink: renamed and moved: %s, class link %s, old glue %s\n",
           present("devices/b/mvclass/cd2") ? "/sys/devices/b/mvclass/cd2" : "missing",
           link_target("class/mvclass/cd2"), present("devices/a/mvclass") ? "kept" : "gone");

    // Shutdown: the consumer (moved after its supplier by the link) goes first.
    order[0] = 0;
    device_shutdown();
    printk(KERN_INFO "image-test: devlink: shutdown order %s\n", order);
    device_unblock_probing();

    device_unregister(cd);
    class_unregister(&mv_class);
    device_unregister(b);
    device_link_wait_removal();
    printk(KERN_INFO "image-test: devlink: consumer deleted: link %s\n", status(buf, sizeof buf));
    device_unregister(a);
    driver_unregister(&con_drv);
    driver_unregister(&sup_drv);
    bus_unregister(&lk_bus);
    return 0;
}

} // namespace

IMAGE_TEST(devlink) { return image_run_with_workqueues(devlink_body); }

} // namespace vorel
