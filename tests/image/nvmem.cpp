// NVMEM on the console: the "nvmem" buses registered as at start-up; a provider backed by an
// array registered with a lookup table's cell and a bit-field cell, both read by a consumer,
// with its raw file and "cells" directory in sysfs; then the OTP memory's platform device made
// by the Wii's machine initcall and bound by the "nintendo-otp" driver, which registers it as
// wii-otp0, read word by word through the framework and through its root-only raw file; its
// "of_node" link names its node's directory.  Each step
// prints one line for the system test.
#include "image_test.h"
#include "sysfs_path.h"
#include "wq_online.h"

#include <arch/powerpc/platforms/embedded6xx/wii.h>

#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/io.h>
#include <vorel/kobject.h>
#include <vorel/ioport.h>
#include <vorel/nvmem-consumer.h>
#include <vorel/nvmem-nintendo-otp.h>
#include <vorel/nvmem-provider.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/of_platform.h>
#include <vorel/platform_device.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

u8 img_mem[32];

int img_read(void *, unsigned int off, void *val, size_t bytes)
{
    memcpy(val, img_mem + off, bytes);
    return 0;
}

int img_write(void *, unsigned int off, void *val, size_t bytes)
{
    memcpy(img_mem + off, val, bytes);
    return 0;
}

void img_release(device *dev) { kfree(dev); }

device *img_device(const char *name)
{
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return nullptr;
    device_initialize(dev);
    dev->release = img_release;
    if (dev_set_name(dev, "%s", name) || device_add(dev)) {
        put_device(dev);
        return nullptr;
    }
    return dev;
}

constexpr nvmem_cell_info img_cells[] = {
    {.name = "serial", .offset = 4, .bytes = 4},
    {.name = "flags", .offset = 8, .bytes = 2, .bit_offset = 3, .nbits = 10},
};

nvmem_cell_lookup img_lookups[] = {
    {"imgnv0", "serial", "imgcons", "serial"},
    {"imgnv0", "flags", "imgcons", "flags"},
};

int array_provider_steps()
{
    for (unsigned i = 0; i < sizeof(img_mem); i++)
        img_mem[i] = u8(0x10 + i);
    img_mem[8] = 0xb5;
    img_mem[9] = 0xe7;
    device *parent = img_device("imgprov");
    device *cons = img_device("imgcons");
    IMAGE_CHECK(parent && cons);

    nvmem_config c = {};
    c.dev = parent;
    c.name = "imgnv";
    c.id = NVMEM_DEVID_AUTO;
    c.size = sizeof(img_mem);
    c.cells = img_cells;
    c.ncells = 2;
    c.reg_read = img_read;
    c.reg_write = img_write;
    nvmem_device *nv = nvmem_register(&c);
    IMAGE_CHECK(!IS_ERR(nv));
    nvmem_add_cell_lookups(img_lookups, 2);

    u32 serial = 0, flags = 0;
    IMAGE_CHECK(nvmem_cell_read_variable_le_u32(cons, "serial", &serial) == 0);
    IMAGE_CHECK(nvmem_cell_read_variable_le_u32(cons, "flags", &flags) == 0);
    printk(KERN_INFO "image-test: nvmem: %s registered, serial %08x, flags %03x\n", nvmem_dev_name(nv), serial, flags);

    nvmem_cell *cell = nvmem_cell_get(cons, "flags");
    IMAGE_CHECK(!IS_ERR(cell));
    u8 v[2] = {0xa5, 0x02};
    IMAGE_CHECK(nvmem_cell_write(cell, v, 2) == 2);
    nvmem_cell_put(cell);
    printk(KERN_INFO "image-test: nvmem: flags written 2a5, bytes 8-9 now %02x %02x\n", img_mem[8], img_mem[9]);

    char buf[64];
    ssize_t n = read_path("devices/imgprov/imgnv0/cells/flags@8,3", buf, sizeof(buf));
    IMAGE_CHECK(n == 2);
    IMAGE_CHECK(present("bus/nvmem/devices/imgnv0"));
    IMAGE_CHECK(present("devices/imgprov/imgnv0/cells/serial@4,0"));
    IMAGE_CHECK(present("devices/imgprov/imgnv0/force_ro"));
    kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, "devices/imgprov/imgnv0/nvmem", nullptr);
    IMAGE_CHECK(kn);
    printk(KERN_INFO "image-test: nvmem: raw file mode %o size %lld, cell file flags@8,3 reads %02x %02x\n",
           kn->mode & 0777, static_cast<long long>(kn->attr.size), u8(buf[0]), u8(buf[1]));
    kernfs_put(kn);
    IMAGE_CHECK(nvmem_device_read(nv, 30, 4, buf) == -EINVAL);
    printk(KERN_INFO "image-test: nvmem: read past the size refused\n");

    nvmem_del_cell_lookups(img_lookups, 2);
    nvmem_unregister(nv);
    IMAGE_CHECK(!present("bus/nvmem/devices/imgnv0"));
    device_unregister(cons);
    device_unregister(parent);
    return 0;
}

// The OTP memory the way the boot reaches it: the Wii's device-level machine initcall makes the
// node's platform device, and the "nintendo-otp" driver's initcall binds it.
int otp_steps()
{
    IMAGE_CHECK(image_in_initcalls(6, nintendo_otp_driver_init));
    IMAGE_CHECK(__machine_initcall_wii_wii_device_probe() == 0);
    IMAGE_CHECK(nintendo_otp_driver_init() == 0);
    device_node *np = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood-otp");
    IMAGE_CHECK(np);
    platform_device *pdev = of_find_device_by_node(np);
    IMAGE_CHECK(pdev);
    device *dev = &pdev->dev;
    IMAGE_CHECK(dev->driver == &nintendo_otp_driver.driver);
    nvmem_device *nv = nvmem_device_get(dev, "wii-otp0");
    IMAGE_CHECK(!IS_ERR(nv));
    resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    IMAGE_CHECK(res);
    printk(KERN_INFO "image-test: nvmem: %s bound to %s, otp registers %pR, provider %s, size %zu\n", dev_name(dev),
           dev->driver->name, res, nvmem_dev_name(nv), nvmem_dev_size(nv));

    u8 words[128];
    IMAGE_CHECK(nvmem_device_read(nv, 0, sizeof(words), words) == 128);
    printk(KERN_INFO "image-test: nvmem: otp bytes 0-7 %*ph, 124-127 %*ph\n", 8, words, 4, words + 124);
    nvmem_device_put(nv);

    // The device's "of_node" link names its node's directory in the device tree's view.
    char path[128], target[128];
    snprintf(path, sizeof(path), "devices/platform/%s/%s/of_node", dev_name(dev->parent), dev_name(dev));
    kernfs_node *link = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
    IMAGE_CHECK(link && kernfs_type(link) == KERNFS_LINK);
    IMAGE_CHECK(link->symlink.target_kn == np->kobj.dir);
    IMAGE_CHECK(kernfs_path(link->symlink.target_kn, target, sizeof(target)) > 0);
    kernfs_put(link);
    printk(KERN_INFO "image-test: nvmem: %s -> %s (node %pOF)\n", path, target, np);

    snprintf(path, sizeof(path), "devices/platform/%s/%s/wii-otp0/nvmem", dev_name(dev->parent), dev_name(dev));
    kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
    IMAGE_CHECK(kn);
    int mode = kn->mode & 0777;
    long long size = kn->attr.size;
    kernfs_put(kn);
    struct file *f = sysfs_open(path, O_RDONLY);
    IMAGE_CHECK(!IS_ERR(f));
    u8 raw[128];
    ssize_t n = sysfs_read(f, raw, sizeof(raw));
    ssize_t odd = sysfs_pread(f, raw, 4, 6);
    sysfs_close(f);
    IMAGE_CHECK(n == 128 && !memcmp(raw, words, 128));
    snprintf(path, sizeof(path), "devices/platform/%s/%s/wii-otp0/force_ro", dev_name(dev->parent), dev_name(dev));
    printk(KERN_INFO "image-test: nvmem: wii-otp0 raw file mode %o size %lld, 128 bytes as read, offset 6 %zd, "
                     "force_ro %s\n",
           mode, size, odd, present(path) ? "present" : "absent");

    // Unbinding the driver takes the managed registration with it.
    platform_driver_unregister(&nintendo_otp_driver);
    IMAGE_CHECK(!present("bus/nvmem/devices/wii-otp0"));
    put_device(dev);
    printk(KERN_INFO "image-test: nvmem: wii-otp0 gone with its driver\n");
    return 0;
}

int nvmem_body()
{
    // The test image stops before the driver core's start-up and runs no initcalls: run the
    // driver core's start-up as kernel_init does, then the buses' subsystem initcall.
    if (!kernel_kobj)
        ksysfs_init();
    if (!devices_kset)
        driver_init();
    IMAGE_CHECK(nvmem_init() == 0);
    IMAGE_CHECK(present("bus/nvmem") && present("bus/nvmem-layout"));
    printk(KERN_INFO "image-test: nvmem: /sys/bus/nvmem and /sys/bus/nvmem-layout present\n");
    if (int r = array_provider_steps())
        return r;
    return otp_steps();
}

} // namespace

IMAGE_TEST(nvmem) { return image_run_with_workqueues(nvmem_body); }

} // namespace vorel
