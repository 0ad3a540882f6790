// The character major 180 shared by USB interface drivers: each driver registers its interfaces
// for minors of its own range and gets a "usbmisc" class device; opening a node hands the file
// to that driver's operations.
#include "usb.h"

#include <vorel/cdev.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/kdev_t.h>
#include <vorel/kernel.h>
#include <vorel/module.h>
#include <vorel/printk.h>
#include <vorel/rwsem.h>
#include <vorel/string.h>

namespace vorel {

// Shares one character major among USB drivers through usb_minors, a table of file operations
// indexed by minor. usb_register_dev claims a free slot under minor_rwsem, records it in
// intf->minor and then creates the class device; usb_open later finds the slot and switches the
// file to the driver's operations. usb_deregister_dev removes the device and then frees the slot.
// A negative intf->minor means that the interface holds no slot.
constexpr int MAX_USB_MINORS = 256;

namespace {

constinit const file_ops *usb_minors[MAX_USB_MINORS];
DECLARE_RWSEM(minor_rwsem);

int usb_open(inode *ino, struct file *file)
{
    int err = -ENODEV;
    down_read(&minor_rwsem);
    const file_ops *new_fops = usb_minors[MINOR(ino->i_rdev) % MAX_USB_MINORS];
    // The module is pinned while the read lock keeps the slot from being cleared; if the module is
    // already unloading, the get fails and the open ends in -ENODEV.
    if (!new_fops || !try_module_get(new_fops->owner))
        goto done;
    module_put(file->f_op ? file->f_op->owner : nullptr);
    file->f_op = new_fops;
    // The driver's own open routine, if it has one.
    if (file->f_op->open)
        err = file->f_op->open(ino, file);
done:
    // The lock was held across the driver's open, so that routine must not register or deregister
    // a minor itself.
    up_read(&minor_rwsem);
    return err;
}

const file_ops usb_fops = {
    .llseek = noop_llseek,
    .open = usb_open,
};

char *usb_devnode(const device *dev, umode_t *mode)
{
    auto *drv = static_cast<usb_class_driver *>(dev_get_drvdata(dev));
    if (!drv || !drv->devnode)
        return nullptr;
    return drv->devnode(dev, mode);
}

} // namespace

const device_class usbmisc_class = {
    .name = "usbmisc",
    .devnode = usb_devnode,
};

int usb_major_init()
{
    int error = __register_chrdev(USB_MAJOR, 0, MAX_USB_MINORS, "usb", &usb_fops);
    if (error < 0)
        printk(KERN_ERR "Unable to get major %d for usb devices\n", USB_MAJOR);
    return error < 0 ? error : 0;
}

void usb_major_cleanup() { __unregister_chrdev(USB_MAJOR, 0, MAX_USB_MINORS, "usb"); }

int usb_register_dev(usb_interface *intf, usb_class_driver *class_driver)
{
    int minor_base = class_driver->minor_base;
    if (!class_driver->fops)
        return -EINVAL;
    if (intf->minor >= 0)
        return -EADDRINUSE;
    if (minor_base < 0 || minor_base >= MAX_USB_MINORS)
        return -EINVAL;
    dev_dbg(&intf->dev, "looking for a minor, starting at %d\n", minor_base);

    int minor;
    down_write(&minor_rwsem);
    for (minor = minor_base; minor < MAX_USB_MINORS; ++minor) {
        if (usb_minors[minor])
            continue;
        usb_minors[minor] = class_driver->fops;
        intf->minor = minor;
        break;
    }
    up_write(&minor_rwsem);
    if (intf->minor < 0)
        return -EXFULL;

    // The node's name is the part after its last '/'.
    char name[20];
    // The number is relative to the base: with base 96, minor 98 and the name "usb/foo%d", the
    // buffer holds usb/foo2 and the node is called foo2.
    snprintf(name, sizeof(name), class_driver->name, minor - minor_base);
    const char *temp = strrchr(name, '/');
    temp = temp ? temp + 1 : name;
    intf->usb_dev = device_create(&usbmisc_class, &intf->dev, MKDEV(USB_MAJOR, unsigned(minor)), class_driver, "%s",
                                  temp);
    if (IS_ERR(intf->usb_dev)) {
        int retval = int(PTR_ERR(intf->usb_dev));
        down_write(&minor_rwsem);
        usb_minors[minor] = nullptr;
        intf->minor = -1;
        up_write(&minor_rwsem);
        intf->usb_dev = nullptr;
        return retval;
    }
    return 0;
}

void usb_deregister_dev(usb_interface *intf, usb_class_driver *)
{
    if (intf->minor == -1)
        return;
    dev_dbg(&intf->dev, "removing %d minor\n", intf->minor);
    // The device goes before the slot, so the minor cannot be claimed again while a device still
    // uses its number.
    device_destroy(&usbmisc_class, MKDEV(USB_MAJOR, unsigned(intf->minor)));
    down_write(&minor_rwsem);
    usb_minors[intf->minor] = nullptr;
    up_write(&minor_rwsem);
    intf->usb_dev = nullptr;
    intf->minor = -1;
}

} // namespace vorel
