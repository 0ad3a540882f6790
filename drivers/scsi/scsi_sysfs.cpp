// The bus "scsi" and the class "scsi_device": hosts, targets and logical units as devices,
// device naming and the two-step add, removal and release.
#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "scsi_priv.h"

namespace vorel {

static void scsi_device_dev_release(device *dev);

static const device_type scsi_dev_type = {
    .name = "scsi_device",
    .release = scsi_device_dev_release,
};

bool scsi_is_sdev_device(const device *dev) { return dev->type == &scsi_dev_type; }

static int scsi_bus_match(device *dev, const device_driver *)
{
    if (!scsi_is_sdev_device(dev))
        return 0;
    return to_scsi_device(dev)->no_uld_attach ? 0 : 1;
}

static int scsi_bus_uevent(const device *dev, uevent_env *env)
{
    if (!scsi_is_sdev_device(dev))
        return 0;
    return add_uevent_var(env, "MODALIAS=scsi:t-0x%02x", to_scsi_device(const_cast<device *>(dev))->type);
}

const bus_type scsi_bus_type = {
    .name = "scsi",
    .match = scsi_bus_match,
    .uevent = scsi_bus_uevent,
};

static void sdev_cls_release(device *dev) { put_device(dev->parent); }

const device_class sdev_class = {
    .name = "scsi_device",
    .dev_release = sdev_cls_release,
};

int scsi_sysfs_register()
{
    int error = bus_register(&scsi_bus_type);
    if (!error) {
        error = class_register(&sdev_class);
        if (error)
            bus_unregister(&scsi_bus_type);
    }
    return error;
}

void scsi_sysfs_unregister()
{
    class_unregister(&sdev_class);
    bus_unregister(&scsi_bus_type);
}

// The host's own attributes come with its class device; the empty transport adds none.
int scsi_sysfs_add_host(scsi_host *shost) { return 0; }

static void scsi_device_dev_release(device *dev)
{
    scsi_device *sdev = to_scsi_device(dev);
    scsi_host *shost = sdev->host;
    device *parent = dev->parent;

    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    list_del(&sdev->siblings);
    list_del(&sdev->same_target_siblings);
    list_del(&sdev->starved_entry);
    spin_unlock_irqrestore(shost->host_lock, flags);

    cancel_work_sync(&sdev->event_work);
    while (!list_empty(&sdev->event_list)) {
        scsi_event *evt = list_entry(sdev->event_list.next, &scsi_event::node);
        list_del(&evt->node);
        kfree(evt);
    }

    // The VPD copies are freed after every reader left.
    mutex_lock(&sdev->inquiry_mutex);
    scsi_vpd *pages[] = {sdev->vpd_pg0, sdev->vpd_pg80, sdev->vpd_pg83, sdev->vpd_pg89,
                         sdev->vpd_pgb0, sdev->vpd_pgb1, sdev->vpd_pgb2, sdev->vpd_pgb7};
    sdev->vpd_pg0 = sdev->vpd_pg80 = sdev->vpd_pg83 = sdev->vpd_pg89 = nullptr;
    sdev->vpd_pgb0 = sdev->vpd_pgb1 = sdev->vpd_pgb2 = sdev->vpd_pgb7 = nullptr;
    mutex_unlock(&sdev->inquiry_mutex);
    for (scsi_vpd *p : pages)
        if (p)
            kfree_rcu(p, &scsi_vpd::rcu);
    kfree(sdev->inquiry);
    kfree(sdev);

    // The last queue of the host lets the tag set go.
    if (refcount_dec_and_test(&shost->tagset_refcnt))
        scsi_mq_free_tags(shost);
    if (parent)
        put_device(parent);
}

void scsi_sysfs_device_initialize(scsi_device *sdev)
{
    scsi_host *shost = sdev->host;
    scsi_target *starget = sdev->sdev_target;

    device_initialize(&sdev->sdev_gendev);
    sdev->sdev_gendev.bus = &scsi_bus_type;
    sdev->sdev_gendev.type = &scsi_dev_type;
    dev_set_name(&sdev->sdev_gendev, "%d:%d:%d:%llu", shost->host_no, sdev->channel, sdev->id,
                 (unsigned long long)sdev->lun);

    device_initialize(&sdev->sdev_dev);
    sdev->sdev_dev.parent = get_device(&sdev->sdev_gendev);
    sdev->sdev_dev.class_ = &sdev_class;
    dev_set_name(&sdev->sdev_dev, "%d:%d:%d:%llu", shost->host_no, sdev->channel, sdev->id,
                 (unsigned long long)sdev->lun);

    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    list_add_tail(&sdev->same_target_siblings, &starget->devices);
    list_add_tail(&sdev->siblings, &shost->__devices);
    spin_unlock_irqrestore(shost->host_lock, flags);
    // The device holds its target until it is removed.
    refcount_inc(&starget->reap_ref);
}

static int scsi_target_add(scsi_target *starget)
{
    if (starget->state != STARGET_CREATED)
        return 0;
    int error = device_add(&starget->dev);
    if (error) {
        dev_err(&starget->dev, "target device_add failed, error %d\n", error);
        return error;
    }
    starget->state = STARGET_RUNNING;
    return 0;
}

int scsi_sysfs_add_sdev(scsi_device *sdev)
{
    scsi_target *starget = sdev->sdev_target;
    int error = scsi_target_add(starget);
    if (error)
        return error;
    error = device_add(&sdev->sdev_gendev);
    if (error) {
        sdev_printk(KERN_INFO, sdev, "failed to add device: %d\n", error);
        return error;
    }
    error = device_add(&sdev->sdev_dev);
    if (error) {
        sdev_printk(KERN_INFO, sdev, "failed to add class device: %d\n", error);
        device_del(&sdev->sdev_gendev);
        return error;
    }
    sdev->is_visible = 1;
    return 0;
}

void __scsi_remove_device(scsi_device *sdev)
{
    device *dev = &sdev->sdev_gendev;
    // Removal runs once.
    if (sdev->sdev_state == SDEV_DEL)
        return;
    if (sdev->is_visible) {
        mutex_lock(&sdev->state_mutex);
        int res = scsi_device_set_state(sdev, SDEV_CANCEL);
        if (res != 0) {
            res = scsi_device_set_state(sdev, SDEV_DEL);
            if (res == 0)
                scsi_start_queue(sdev);
        }
        mutex_unlock(&sdev->state_mutex);
        if (res != 0)
            return;
        device_unregister(&sdev->sdev_dev);
        device_del(dev);
    } else {
        put_device(&sdev->sdev_dev);
    }

    // Requests still queued fail: the device is gone.
    mutex_lock(&sdev->state_mutex);
    scsi_device_set_state(sdev, SDEV_DEL);
    mutex_unlock(&sdev->state_mutex);
    scsi_start_queue(sdev);
    blk_mq_destroy_queue(sdev->request_queue);
    if (sdev->budget_map.map)
        sbitmap_free(&sdev->budget_map);
    sdev->budget_map.map = nullptr;
    cancel_work_sync(&sdev->requeue_work);
    if (sdev->host->hostt->sdev_destroy)
        sdev->host->hostt->sdev_destroy(sdev);
    blk_put_queue(sdev->request_queue);
    sdev->request_queue = nullptr;

    scsi_target_reap(sdev->sdev_target);
    put_device(dev);
}

void scsi_remove_device(scsi_device *sdev)
{
    scsi_host *shost = sdev->host;
    mutex_lock(&shost->scan_mutex);
    __scsi_remove_device(sdev);
    mutex_unlock(&shost->scan_mutex);
}

} // namespace vorel
