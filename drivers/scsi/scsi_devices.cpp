// SCSI devices and targets: the device state machine, references, lookups and iteration,
// blocking, unblocking and quiescing, device events, and the target life cycle.
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/module.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

#include "scsi_priv.h"

namespace vorel {

static const char *const sdev_state_names[] = {
    nullptr, "created", "running", "cancel", "deleted", "quiesce", "offline", "transport-offline", "blocked",
    "created-blocked",
};

const char *scsi_device_state_name(scsi_device_state state)
{
    return state >= SDEV_CREATED && state <= SDEV_CREATED_BLOCK ? sdev_state_names[state] : nullptr;
}

int scsi_device_set_state(scsi_device *sdev, scsi_device_state state)
{
    scsi_device_state old = sdev->sdev_state;
    if (state == old)
        return 0;
    bool ok = false;
    switch (state) {
    case SDEV_CREATED: ok = old == SDEV_CREATED_BLOCK; break;
    case SDEV_RUNNING:
        ok = old == SDEV_CREATED || old == SDEV_OFFLINE || old == SDEV_TRANSPORT_OFFLINE || old == SDEV_QUIESCE ||
             old == SDEV_BLOCK;
        break;
    case SDEV_QUIESCE: ok = old == SDEV_RUNNING || old == SDEV_OFFLINE || old == SDEV_TRANSPORT_OFFLINE; break;
    case SDEV_OFFLINE:
    case SDEV_TRANSPORT_OFFLINE:
        ok = old == SDEV_CREATED || old == SDEV_RUNNING || old == SDEV_QUIESCE || old == SDEV_BLOCK;
        break;
    case SDEV_BLOCK: ok = old == SDEV_RUNNING || old == SDEV_CREATED_BLOCK || old == SDEV_QUIESCE || old == SDEV_OFFLINE; break;
    case SDEV_CREATED_BLOCK: ok = old == SDEV_CREATED; break;
    case SDEV_CANCEL:
        ok = old == SDEV_CREATED || old == SDEV_RUNNING || old == SDEV_QUIESCE || old == SDEV_OFFLINE ||
             old == SDEV_TRANSPORT_OFFLINE;
        break;
    case SDEV_DEL:
        ok = old == SDEV_CREATED || old == SDEV_RUNNING || old == SDEV_OFFLINE || old == SDEV_TRANSPORT_OFFLINE ||
             old == SDEV_CANCEL || old == SDEV_BLOCK || old == SDEV_CREATED_BLOCK;
        break;
    }
    if (!ok)
        return -EINVAL;
    sdev->offline_already = false;
    sdev->sdev_state = state;
    return 0;
}

// ---- references, lookups, iteration ----

int scsi_device_get(scsi_device *sdev)
{
    if (sdev->sdev_state == SDEV_DEL || sdev->sdev_state == SDEV_CANCEL)
        return -ENXIO;
    if (!get_device(&sdev->sdev_gendev))
        return -ENXIO;
    if (!try_module_get(sdev->host->hostt->owner)) {
        put_device(&sdev->sdev_gendev);
        return -ENXIO;
    }
    return 0;
}

void scsi_device_put(scsi_device *sdev)
{
    module_put(sdev->host->hostt->owner);
    put_device(&sdev->sdev_gendev);
}

scsi_device *__scsi_iterate_devices(scsi_host *shost, scsi_device *prev)
{
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    list_head *list = prev ? prev->siblings.next : shost->__devices.next;
    scsi_device *next = nullptr;
    while (list != &shost->__devices) {
        scsi_device *sdev = list_entry(list, &scsi_device::siblings);
        // The pseudo device is not one of the host's devices for its users.
        if (!scsi_device_is_pseudo_dev(sdev) && !scsi_device_get(sdev)) {
            next = sdev;
            break;
        }
        list = list->next;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
    if (prev)
        scsi_device_put(prev);
    return next;
}

void starget_for_each_device(scsi_target *starget, void *data, void (*fn)(scsi_device *, void *))
{
    scsi_host *shost = dev_to_shost(starget->dev.parent);
    scsi_device *sdev;
    shost_for_each_device(sdev, shost) {
        if (sdev->channel == starget->channel && sdev->id == starget->id)
            fn(sdev, data);
    }
}

void __starget_for_each_device(scsi_target *starget, void *data, void (*fn)(scsi_device *, void *))
{
    scsi_host *shost = dev_to_shost(starget->dev.parent);
    for (auto *sdev : list_entries(&shost->__devices, &scsi_device::siblings)) {
        if (sdev->channel == starget->channel && sdev->id == starget->id)
            fn(sdev, data);
    }
}

scsi_device *__scsi_device_lookup_by_target(scsi_target *starget, u64 lun)
{
    for (auto *sdev : list_entries(&starget->devices, &scsi_device::same_target_siblings)) {
        if (sdev->sdev_state == SDEV_DEL)
            continue;
        if (sdev->lun == lun)
            return sdev;
    }
    return nullptr;
}

scsi_device *scsi_device_lookup_by_target(scsi_target *starget, u64 lun)
{
    scsi_host *shost = dev_to_shost(starget->dev.parent);
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    scsi_device *sdev = __scsi_device_lookup_by_target(starget, lun);
    if (sdev && scsi_device_get(sdev))
        sdev = nullptr;
    spin_unlock_irqrestore(shost->host_lock, flags);
    return sdev;
}

scsi_device *__scsi_device_lookup(scsi_host *shost, unsigned channel, unsigned id, u64 lun)
{
    for (auto *sdev : list_entries(&shost->__devices, &scsi_device::siblings)) {
        if (sdev->sdev_state == SDEV_DEL)
            continue;
        if (sdev->channel == channel && sdev->id == id && sdev->lun == lun)
            return sdev;
    }
    return nullptr;
}

scsi_device *scsi_device_lookup(scsi_host *shost, unsigned channel, unsigned id, u64 lun)
{
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    scsi_device *sdev = __scsi_device_lookup(shost, channel, id, lun);
    if (sdev && scsi_device_get(sdev))
        sdev = nullptr;
    spin_unlock_irqrestore(shost->host_lock, flags);
    return sdev;
}

// ---- blocking and quiescing ----

void scsi_stop_queue(scsi_device *sdev)
{
    if (!cmpxchg(&sdev->queue_stopped, 0u, 1u))
        blk_mq_quiesce_queue_nowait(sdev->request_queue);
}

void scsi_start_queue(scsi_device *sdev)
{
    if (cmpxchg(&sdev->queue_stopped, 1u, 0u))
        blk_mq_unquiesce_queue(sdev->request_queue);
}

int scsi_internal_device_block_nowait(scsi_device *sdev)
{
    int ret = scsi_device_set_state(sdev, SDEV_BLOCK);
    if (ret) {
        ret = scsi_device_set_state(sdev, SDEV_CREATED_BLOCK);
        if (ret)
            return ret;
    }
    // Requests already dispatched finish; new ones wait for the unblock.
    scsi_stop_queue(sdev);
    return 0;
}

static int scsi_device_block_locked(scsi_device *sdev)
{
    mutex_lock(&sdev->state_mutex);
    int err = scsi_internal_device_block_nowait(sdev);
    mutex_unlock(&sdev->state_mutex);
    return err;
}

void scsi_device_block(scsi_device *sdev)
{
    int err = scsi_device_block_locked(sdev);
    WARN_ONCE(err, "%s: failed to block %s in state %d\n", "scsi_device_block", dev_name(&sdev->sdev_gendev),
              sdev->sdev_state);
}

int scsi_internal_device_unblock_nowait(scsi_device *sdev, scsi_device_state new_state)
{
    if (new_state != SDEV_RUNNING && new_state != SDEV_TRANSPORT_OFFLINE)
        return -EINVAL;
    switch (sdev->sdev_state) {
    case SDEV_BLOCK:
    case SDEV_TRANSPORT_OFFLINE: sdev->sdev_state = new_state; sdev->offline_already = false; break;
    case SDEV_CREATED_BLOCK:
        sdev->sdev_state = new_state == SDEV_TRANSPORT_OFFLINE ? new_state : SDEV_CREATED;
        sdev->offline_already = false;
        break;
    case SDEV_CANCEL:
    case SDEV_OFFLINE: break;
    default: return -EINVAL;
    }
    scsi_start_queue(sdev);
    return 0;
}

static int scsi_internal_device_unblock(scsi_device *sdev, scsi_device_state new_state)
{
    mutex_lock(&sdev->state_mutex);
    int ret = scsi_internal_device_unblock_nowait(sdev, new_state);
    mutex_unlock(&sdev->state_mutex);
    return ret;
}

int scsi_host_block(scsi_host *shost)
{
    scsi_device *sdev;
    int ret = 0;
    shost_for_each_device(sdev, shost) {
        ret = scsi_device_block_locked(sdev);
        if (ret) {
            scsi_device_put(sdev);
            return ret;
        }
    }
    // One wait covers every queue of the tag set.
    blk_mq_wait_quiesce_done(&shost->tag_set);
    return 0;
}

int scsi_host_unblock(scsi_host *shost, int new_state)
{
    scsi_device *sdev;
    shost_for_each_device(sdev, shost) {
        int ret = scsi_internal_device_unblock(sdev, scsi_device_state(new_state));
        if (ret) {
            scsi_device_put(sdev);
            return ret;
        }
    }
    return 0;
}

static void device_block_fn(scsi_device *sdev, void *) { scsi_device_block(sdev); }

static int target_block(device *dev, void *)
{
    if (scsi_is_target_device(dev))
        starget_for_each_device(to_scsi_target(dev), nullptr, device_block_fn);
    return 0;
}

void scsi_block_targets(scsi_host *shost, device *dev)
{
    WARN_ON_ONCE(scsi_is_target_device(dev));
    device_for_each_child(dev, nullptr, target_block);
    blk_mq_wait_quiesce_done(&shost->tag_set);
}

static void device_unblock_fn(scsi_device *sdev, void *data)
{
    scsi_internal_device_unblock(sdev, *static_cast<scsi_device_state *>(data));
}

static int target_unblock(device *dev, void *data)
{
    if (scsi_is_target_device(dev))
        starget_for_each_device(to_scsi_target(dev), data, device_unblock_fn);
    return 0;
}

void scsi_target_unblock(device *dev, scsi_device_state new_state)
{
    if (scsi_is_target_device(dev))
        starget_for_each_device(to_scsi_target(dev), &new_state, device_unblock_fn);
    else
        device_for_each_child(dev, &new_state, target_unblock);
}

int scsi_device_quiesce(scsi_device *sdev)
{
    request_queue *q = sdev->request_queue;
    // Only power-management requests pass while the device is quiesced.
    if (sdev->quiesced_by == current)
        return 0;
    WARN_ON_ONCE(sdev->quiesced_by);

    blk_set_pm_only(q);
    blk_mq_freeze_queue_nomemsave(q);
    // Every request that entered the queue before pm-only was set has drained now.
    blk_mq_unfreeze_queue_nomemrestore(q);
    synchronize_rcu();

    mutex_lock(&sdev->state_mutex);
    int err = scsi_device_set_state(sdev, SDEV_QUIESCE);
    if (err == 0)
        sdev->quiesced_by = current;
    else
        blk_clear_pm_only(q);
    mutex_unlock(&sdev->state_mutex);
    return err;
}

void scsi_device_resume(scsi_device *sdev)
{
    mutex_lock(&sdev->state_mutex);
    if (sdev->sdev_state == SDEV_QUIESCE)
        scsi_device_set_state(sdev, SDEV_RUNNING);
    if (sdev->quiesced_by) {
        sdev->quiesced_by = nullptr;
        blk_clear_pm_only(sdev->request_queue);
    }
    mutex_unlock(&sdev->state_mutex);
}

static void device_quiesce_fn(scsi_device *sdev, void *) { scsi_device_quiesce(sdev); }
static void device_resume_fn(scsi_device *sdev, void *) { scsi_device_resume(sdev); }
void scsi_target_quiesce(scsi_target *starget) { starget_for_each_device(starget, nullptr, device_quiesce_fn); }
void scsi_target_resume(scsi_target *starget) { starget_for_each_device(starget, nullptr, device_resume_fn); }

void scsi_block_requests(scsi_host *shost) { shost->host_self_blocked = 1; }

void scsi_unblock_requests(scsi_host *shost)
{
    shost->host_self_blocked = 0;
    scsi_run_host_queues(shost);
}

// ---- events ----

static DEFINE_SPINLOCK(sdev_evt_lock);

scsi_event *sdev_evt_alloc(scsi_device_event type, gfp_t gfp)
{
    auto *evt = static_cast<scsi_event *>(kzalloc(sizeof(scsi_event), gfp));
    if (!evt)
        return nullptr;
    evt->evt_type = type;
    INIT_LIST_HEAD(&evt->node);
    return evt;
}

void sdev_evt_send(scsi_device *sdev, scsi_event *evt)
{
    unsigned long flags;
    spin_lock_irqsave(&sdev_evt_lock, flags);
    list_add_tail(&evt->node, &sdev->event_list);
    schedule_work(&sdev->event_work);
    spin_unlock_irqrestore(&sdev_evt_lock, flags);
}

void sdev_evt_send_simple(scsi_device *sdev, scsi_device_event type, gfp_t gfp)
{
    scsi_event *evt = sdev_evt_alloc(type, gfp);
    if (!evt) {
        sdev_printk(KERN_ERR, sdev, "event %d eaten due to OOM\n", type);
        return;
    }
    sdev_evt_send(sdev, evt);
}

static void scsi_evt_emit(scsi_device *sdev, scsi_event *evt)
{
    char *envp[2] = {};
    switch (evt->evt_type) {
    case SDEV_EVT_MEDIA_CHANGE: envp[0] = const_cast<char *>("SDEV_MEDIA_CHANGE=1"); break;
    case SDEV_EVT_INQUIRY_CHANGE_REPORTED:
        scsi_rescan_device(sdev);
        envp[0] = const_cast<char *>("SDEV_UA=INQUIRY_DATA_HAS_CHANGED");
        break;
    case SDEV_EVT_CAPACITY_CHANGE_REPORTED: envp[0] = const_cast<char *>("SDEV_UA=CAPACITY_DATA_HAS_CHANGED"); break;
    case SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED:
        envp[0] = const_cast<char *>("SDEV_UA=THIN_PROVISIONING_SOFT_THRESHOLD_REACHED");
        break;
    case SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED: envp[0] = const_cast<char *>("SDEV_UA=MODE_PARAMETERS_CHANGED"); break;
    case SDEV_EVT_LUN_CHANGE_REPORTED: envp[0] = const_cast<char *>("SDEV_UA=REPORTED_LUNS_DATA_HAS_CHANGED"); break;
    case SDEV_EVT_ALUA_STATE_CHANGE_REPORTED:
        envp[0] = const_cast<char *>("SDEV_UA=ASYMMETRIC_ACCESS_STATE_CHANGED");
        break;
    case SDEV_EVT_POWER_ON_RESET_OCCURRED: envp[0] = const_cast<char *>("SDEV_UA=POWER_ON_RESET_OCCURRED"); break;
    }
    kobject_uevent_env(&sdev->sdev_gendev.kobj, KOBJ_CHANGE, envp);
}

void scsi_evt_thread(work_item *work)
{
    scsi_device *sdev = container_of(work, scsi_device, event_work);
    for (unsigned evt_type = SDEV_EVT_FIRST; evt_type <= SDEV_EVT_LAST; evt_type++)
        if (test_and_clear_bit(evt_type, &sdev->pending_events))
            sdev_evt_send_simple(sdev, scsi_device_event(evt_type), GFP_KERNEL);
    for (;;) {
        LIST_HEAD(event_list);
        unsigned long flags;
        spin_lock_irqsave(&sdev_evt_lock, flags);
        list_splice_init(&sdev->event_list, &event_list);
        spin_unlock_irqrestore(&sdev_evt_lock, flags);
        if (list_empty(&event_list))
            break;
        while (!list_empty(&event_list)) {
            scsi_event *evt = list_first_entry(&event_list, &scsi_event::node);
            list_del(&evt->node);
            scsi_evt_emit(sdev, evt);
            kfree(evt);
        }
    }
}

void sdev_disable_disk_events(scsi_device *sdev) { atomic_inc(&sdev->disk_events_disable_depth); }

void sdev_enable_disk_events(scsi_device *sdev)
{
    if (WARN_ON_ONCE(atomic_read(&sdev->disk_events_disable_depth) <= 0))
        return;
    atomic_dec(&sdev->disk_events_disable_depth);
}

// ---- targets ----

static void scsi_target_dev_release(device *dev)
{
    device *parent = dev->parent;
    kfree(to_scsi_target(dev));
    put_device(parent);
}

const device_type scsi_target_type = {
    .name = "scsi_target",
    .release = scsi_target_dev_release,
};

bool scsi_is_target_device(const device *dev) { return dev->type == &scsi_target_type; }

void scsi_target_destroy(scsi_target *starget)
{
    device *dev = &starget->dev;
    scsi_host *shost = dev_to_shost(dev->parent);
    BUG_ON(starget->state == STARGET_DEL);
    starget->state = STARGET_DEL;
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    if (shost->hostt->target_destroy)
        shost->hostt->target_destroy(starget);
    list_del_init(&starget->siblings);
    spin_unlock_irqrestore(shost->host_lock, flags);
    put_device(dev);
}

void scsi_target_reap(scsi_target *starget)
{
    // A deleted target has no references left to drop.
    if (WARN_ON_ONCE(starget->state == STARGET_DEL))
        return;
    if (!refcount_dec_and_test(&starget->reap_ref))
        return;
    if (starget->state != STARGET_CREATED && starget->state != STARGET_CREATED_REMOVE)
        device_del(&starget->dev);
    scsi_target_destroy(starget);
}

static scsi_target *__scsi_find_target(device *parent, int channel, unsigned id)
{
    scsi_host *shost = dev_to_shost(parent);
    for (auto *starget : list_entries(&shost->__targets, &scsi_target::siblings)) {
        if (starget->id == id && starget->channel == unsigned(channel) && starget->dev.parent == parent)
            return starget;
    }
    return nullptr;
}

scsi_target *scsi_alloc_target(device *parent, int channel, unsigned id)
{
    scsi_host *shost = dev_to_shost(parent);
    auto *starget = static_cast<scsi_target *>(kzalloc(sizeof(scsi_target), GFP_KERNEL));
    if (!starget) {
        printk(KERN_ERR "%s: allocation failure\n", "scsi_alloc_target");
        return nullptr;
    }
    device *dev = &starget->dev;
    device_initialize(dev);
    dev->parent = get_device(parent);
    dev_set_name(dev, "target%d:%d:%d", shost->host_no, channel, id);
    dev->bus = &scsi_bus_type;
    dev->type = &scsi_target_type;
    refcount_set(&starget->reap_ref, 1);
    starget->id = id;
    starget->channel = unsigned(channel);
    starget->can_queue = 0;
    INIT_LIST_HEAD(&starget->siblings);
    INIT_LIST_HEAD(&starget->devices);
    starget->state = STARGET_CREATED;
    starget->scsi_level = 3; // SCSI-2
    starget->max_target_blocked = 3;

retry:
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    scsi_target *found = __scsi_find_target(parent, channel, id);
    if (found) {
        bool alive = refcount_inc_not_zero(&found->reap_ref);
        spin_unlock_irqrestore(shost->host_lock, flags);
        if (alive) {
            // The caller drops a device reference with its reap, as for a new target.
            get_device(&found->dev);
            put_device(dev);
            return found;
        }
        // The old target is going away: wait for it to leave the list.
        msleep(1);
        goto retry;
    }
    list_add_tail(&starget->siblings, &shost->__targets);
    spin_unlock_irqrestore(shost->host_lock, flags);

    if (shost->hostt->target_alloc) {
        int error = shost->hostt->target_alloc(starget);
        if (error) {
            if (error != -ENXIO)
                dev_err(dev, "target allocation failed, error %d\n", error);
            scsi_target_destroy(starget);
            return nullptr;
        }
    }
    get_device(dev);
    return starget;
}

} // namespace vorel
