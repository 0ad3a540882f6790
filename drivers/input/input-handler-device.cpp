// What the handlers' character devices share: their registration with a handle and a minor of
// major 13, their removal, the readers' list, and the open count that opens the handle.
#include "input-core.h"

#include <vorel/blkdev.h>
#include <vorel/errno.h>
#include <vorel/rcupdate.h>

namespace vorel {

// Runs the common life of a handler's character device from one structure that holds the handle,
// the readers and the node. Init comes first, then the caller names the device and calls add;
// readers open and close under the mutex, which guards the open count and the exist flag together.
// Writers of the reader list take the spin lock, walkers use RCU. Removal takes the node away
// before the caller's cleanup runs and drops the reference last.
void input_handler_device_init(input_handler_device *hd)
{
    INIT_LIST_HEAD(&hd->client_list);
    spin_lock_init(&hd->client_lock);
    mutex_init(&hd->mutex_);
    hd->exist = true;
}

int input_handler_device_add(input_handler_device *hd, input_dev *dev, input_handler *handler, unsigned minor,
                             void *private_, void (*release)(device *), const file_ops *fops,
                             void (*cleanup)(input_handler_device *hd))
{
    if (dev)
        get_device(&dev->dev);
    hd->handle.dev = dev;
    // The handle points at the device's own name, so the name must be set before add.
    hd->handle.name = dev_name(&hd->dev);
    hd->handle.handler = handler;
    hd->handle.private_ = private_;

    hd->dev.devt = MKDEV(INPUT_MAJOR, minor);
    hd->dev.class_ = &input_class;
    hd->dev.parent = dev ? &dev->dev : nullptr;
    hd->dev.release = release;
    // From here on the structure is reference counted: failures end in put_device and the caller's
    // release, never in a plain free.
    device_initialize(&hd->dev);

    int error = dev ? input_register_handle(&hd->handle) : 0;
    if (error)
        goto err_free;
    cdev_init(&hd->cdev_, fops);
    error = cdev_device_add(&hd->cdev_, &hd->dev);
    if (error)
        goto err_cleanup;
    return 0;

err_cleanup:
    cleanup(hd);
    if (dev)
        input_unregister_handle(&hd->handle);
err_free:
    put_device(&hd->dev);
    input_free_minor(minor);
    return error;
}

void input_handler_device_del(input_handler_device *hd, void (*cleanup)(input_handler_device *hd))
{
    cdev_device_del(&hd->cdev_, &hd->dev);
    cleanup(hd);
    // The minor is read out of dev while the reference still holds the structure.
    input_free_minor(MINOR(hd->dev.devt));
    if (hd->handle.dev)
        input_unregister_handle(&hd->handle);
    put_device(&hd->dev);
}

void input_handler_device_mark_dead(input_handler_device *hd)
{
    mutex_lock(&hd->mutex_);
    hd->exist = false;
    mutex_unlock(&hd->mutex_);
}

void input_handler_device_attach_client(input_handler_device *hd, list_head *node)
{
    spin_lock(&hd->client_lock);
    list_add_tail_rcu(node, &hd->client_list);
    spin_unlock(&hd->client_lock);
}

void input_handler_device_detach_client(input_handler_device *hd, list_head *node)
{
    spin_lock(&hd->client_lock);
    list_del_rcu(node);
    spin_unlock(&hd->client_lock);
    // Afterwards no RCU walker can still see the node and the caller may free it; this sleeps, so
    // it stays outside the spin lock.
    synchronize_rcu();
}

int input_handler_device_open(input_handler_device *hd, void (*opened)(input_handler_device *hd))
{
    int retval = mutex_lock_interruptible(&hd->mutex_);
    if (retval)
        return retval;
    if (!hd->exist) {
        retval = -ENODEV;
    } else if (!hd->open++) {
        retval = input_open_device(&hd->handle);
        // The count goes back down on failure, so the next reader tries again as the first.
        if (retval)
            hd->open--;
        else if (opened)
            opened(hd);
    }
    mutex_unlock(&hd->mutex_);
    return retval;
}

void input_handler_device_close(input_handler_device *hd)
{
    mutex_lock(&hd->mutex_);
    if (hd->exist && !--hd->open)
        input_close_device(&hd->handle);
    mutex_unlock(&hd->mutex_);
}

} // namespace vorel
