// SCSI hosts: allocation with a host number, an error-handler thread and a task-management
// work queue; registration with the tag set, the host's devices and its /proc entry; states,
// lookup, references, busy iteration and removal; the class "scsi_host".
#include <vorel/dma-mapping.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/moduleparam.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "scsi_priv.h"

namespace vorel {

// Carries a SCSI host from allocation through registration and removal to its final release. Two
// embedded devices share that life: shost_gendev owns the memory, and the class device shost_dev
// holds a reference on it once it is being added. After allocation, shost_state moves through
// scsi_host_set_state, and the release reads it to learn whether the host was ever added. The tag
// set has a count of its own, so removal can wait for the queues that use it. Busy iteration wraps
// the block layer's tag walk and passes commands to a callback.
static DEFINE_IDA(host_index_ida);

// In seconds, with -1 for no deadline. scsi_host_alloc reads it, so a change applies to hosts
// allocated later.
int scsi_eh_deadline_param = -1;
module_param_named("scsi_mod.", eh_deadline, scsi_eh_deadline_param, int, 0644);

// Drops the reference on shost_gendev that scsi_add_host_with_dma takes just before adding the
// class device.
static void scsi_host_cls_release(device *dev) { put_device(&class_to_shost(dev)->shost_gendev); }

static const device_class shost_class = {
    .name = "scsi_host",
    .dev_release = scsi_host_cls_release,
};

const device_type scsi_host_type = {
    .name = "scsi_host",
    .release = scsi_host_dev_release,
};

// The address of scsi_host_type is the identity being tested, so host devices must point at this
// very object.
bool scsi_is_host_device(const device *dev) { return dev->type == &scsi_host_type; }

// Indexed by the state value, so the order must follow the enum. Slot 0 belongs to no state.
static const char *const shost_state_names[] = {
    nullptr, "created", "running", "cancel", "deleted", "recovery", "cancel/recovery", "deleted/recovery",
};

const char *scsi_host_state_name(scsi_host_state state)
{
    return state >= SHOST_CREATED && state <= SHOST_DEL_RECOVERY ? shost_state_names[state] : nullptr;
}

// Takes no lock itself; removal calls it under host_lock. Asking for the current state succeeds
// and changes nothing, and a transition outside the table gives -EINVAL with the state kept.
int scsi_host_set_state(scsi_host *shost, scsi_host_state state)
{
    scsi_host_state old = shost->shost_state;
    if (state == old)
        return 0;
    bool ok = false;
    switch (state) {
    case SHOST_CREATED: break;
    case SHOST_RUNNING: ok = old == SHOST_CREATED || old == SHOST_RECOVERY; break;
    case SHOST_RECOVERY: ok = old == SHOST_RUNNING; break;
    // Cancellation can also be entered from cancel/recovery, which is how a host leaves recovery
    // while it is being removed.
    case SHOST_CANCEL: ok = old == SHOST_CREATED || old == SHOST_RUNNING || old == SHOST_CANCEL_RECOVERY; break;
    case SHOST_DEL: ok = old == SHOST_CANCEL || old == SHOST_DEL_RECOVERY; break;
    case SHOST_CANCEL_RECOVERY: ok = old == SHOST_CANCEL || old == SHOST_RECOVERY; break;
    case SHOST_DEL_RECOVERY: ok = old == SHOST_CANCEL_RECOVERY; break;
    }
    if (!ok)
        return -EINVAL;
    shost->shost_state = state;
    return 0;
}

void scsi_remove_host(scsi_host *shost)
{
    unsigned long flags;
    mutex_lock(&shost->scan_mutex);
    spin_lock_irqsave(shost->host_lock, flags);
    // A host in recovery cannot go straight to SHOST_CANCEL, so the second attempt moves it to
    // SHOST_CANCEL_RECOVERY. The branch is taken if both are refused, as for a host already
    // deleted.
    if (scsi_host_set_state(shost, SHOST_CANCEL) && scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY)) {
        // Already going away.
        spin_unlock_irqrestore(shost->host_lock, flags);
        mutex_unlock(&shost->scan_mutex);
        return;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);

    // Task management work still queued may refer to devices, so it is finished before
    // scsi_forget_host drops them.
    flush_workqueue(shost->tmf_work_q);
    scsi_forget_host(shost);
    mutex_unlock(&shost->scan_mutex);
    scsi_proc_host_rm(shost);
    scsi_proc_hostdir_rm(shost->hostt);

    // Every queue is gone once the last reference on the tag set is dropped.
    if (refcount_dec_and_test(&shost->tagset_refcnt))
        scsi_mq_free_tags(shost);
    // Holds removal back until the tag set is gone, even if the reference dropped above was not
    // the last.
    wait_for_completion(&shost->tagset_freed);

    spin_lock_irqsave(shost->host_lock, flags);
    // From cancel/recovery the plain deleted state is refused and deleted/recovery must be
    // accepted. No other state is expected here, hence the BUG_ON.
    if (scsi_host_set_state(shost, SHOST_DEL))
        BUG_ON(scsi_host_set_state(shost, SHOST_DEL_RECOVERY));
    spin_unlock_irqrestore(shost->host_lock, flags);

    // Unregistering drops the class device's own reference, and its release then gives back the
    // one on shost_gendev.
    device_unregister(&shost->shost_dev);
    // Takes the host out of the device tree but leaves the reference from scsi_host_alloc, which
    // the caller drops with scsi_host_put.
    device_del(&shost->shost_gendev);
}

// On failure the caller still owns the host and must put it. Limits may already have been lowered
// by then, since they are adjusted before anything is registered.
int scsi_add_host_with_dma(scsi_host *shost, device *dev, device *dma_dev)
{
    const scsi_host_template *sht = shost->hostt;
    int error = -EINVAL;

    shost_printk(KERN_INFO, shost, "%s\n", sht->info ? sht->info(shost) : sht->name);

    if (!shost->can_queue) {
        shost_printk(KERN_ERR, shost, "can_queue = 0 no longer supported\n");
        return -EINVAL;
    }
    // Reserved commands go through a separate template method, so a host that sets some aside must
    // provide it.
    if (shost->nr_reserved_cmds && !sht->queue_reserved_command) {
        shost_printk(KERN_ERR, shost, "nr_reserved_cmds set but no method to queue\n");
        return -EINVAL;
    }
    // A command per LUN cannot exceed what the host takes.
    if (shost->cmd_per_lun > shost->can_queue)
        shost->cmd_per_lun = s16(shost->can_queue);

    error = scsi_init_sense_cache();
    if (error)
        return error;

    if (!shost->shost_gendev.parent)
        shost->shost_gendev.parent = dev ? dev : &platform_bus;
    if (!dma_dev)
        dma_dev = shost->shost_gendev.parent;
    shost->dma_dev = dma_dev;
    if (dma_dev->stream_mask) {
        // Bytes become 512-byte sectors: a mapping limit of 262144 bytes caps max_sectors at 512.
        size_t max = dma_max_mapping_size(dma_dev) >> 9;
        if (max < shost->max_sectors)
            shost->max_sectors = unsigned(max);
    }

    error = scsi_mq_setup_tags(shost);
    if (error)
        return error;
    // This first reference is the host's own, dropped by scsi_remove_host or by the error path
    // below.
    refcount_set(&shost->tagset_refcnt, 1);

    error = device_add(&shost->shost_gendev);
    if (error)
        goto out_free_tags;
    shost->gendev_added = true;
    scsi_host_set_state(shost, SHOST_RUNNING);
    // Taken once the state has left SHOST_CREATED, because the release uses that state to decide
    // whether to put the parent. If the device_add above fails, neither has happened and the two
    // still agree.
    get_device(shost->shost_gendev.parent);

    get_device(&shost->shost_gendev);
    error = device_add(&shost->shost_dev);
    if (error)
        goto out_del_gendev;

    // The empty transport has no per-host data and no work queue of its own.
    error = scsi_sysfs_add_host(shost);
    if (error)
        goto out_del_dev;

    if (shost->nr_reserved_cmds) {
        shost->pseudo_sdev = scsi_get_pseudo_sdev(shost);
        if (!shost->pseudo_sdev) {
            error = -ENOMEM;
            goto out_del_dev;
        }
    }

    scsi_proc_host_add(shost);
    return 0;

// The labels undo the steps in reverse order, each falling through to the next, so a new step
// needs its undo at the matching place.
out_del_dev:
    device_del(&shost->shost_dev);
    put_device(&shost->shost_dev);
out_del_gendev:
    // The reference on the parent taken above is dropped by the release.
    device_del(&shost->shost_gendev);
out_free_tags:
    if (refcount_dec_and_test(&shost->tagset_refcnt))
        scsi_mq_free_tags(shost);
    return error;
}

// Runs when the last reference on shost_gendev goes, including for a host whose allocation stopped
// halfway. That is why the queues and the thread are tested before they are torn down.
void scsi_host_dev_release(device *dev)
{
    scsi_host *shost = container_of(dev, scsi_host, shost_gendev);
    device *parent = dev->parent;

    // Pending callbacks may still reference the host.
    rcu_barrier();
    if (shost->tmf_work_q)
        destroy_workqueue(shost->tmf_work_q);
    // The thread was given the host as its argument, so it has to end before the memory is freed.
    if (shost->ehandler)
        kthread_stop(shost->ehandler);
    if (shost->work_q)
        destroy_workqueue(shost->work_q);
    if (shost->shost_state == SHOST_CREATED) {
        // Never added: its /proc directory and class device name are freed here.
        scsi_proc_hostdir_rm(shost->hostt);
        kfree_const(shost->shost_dev.kobj.name);
        shost->shost_dev.kobj.name = nullptr;
    }
    kfree(shost->shost_data);
    ida_free(&host_index_ida, shost->host_no);
    // Matches the get_device on the parent, which happens only for a host that got past
    // SHOST_CREATED.
    if (shost->shost_state != SHOST_CREATED)
        put_device(parent);
    kfree(shost);
}

// The privsize extra bytes lie directly behind the structure and are zeroed with it. The host is
// returned with one reference, or null on failure.
scsi_host *scsi_host_alloc(const scsi_host_template *sht, int privsize)
{
    auto *shost = static_cast<scsi_host *>(kzalloc(sizeof(scsi_host) + size_t(privsize), GFP_KERNEL));
    if (!shost)
        return nullptr;

    spin_lock_init(&shost->default_lock);
    shost->host_lock = &shost->default_lock;
    shost->shost_state = SHOST_CREATED;
    INIT_LIST_HEAD(&shost->__devices);
    INIT_LIST_HEAD(&shost->__targets);
    INIT_LIST_HEAD(&shost->eh_abort_list);
    INIT_LIST_HEAD(&shost->eh_cmd_q);
    INIT_LIST_HEAD(&shost->starved_list);
    init_waitqueue_head(&shost->host_wait);
    mutex_init(&shost->scan_mutex);
    init_completion(&shost->tagset_freed);

    int index = ida_alloc(&host_index_ida, GFP_KERNEL);
    if (index < 0) {
        // A plain kfree is enough here because no device has been initialized yet. Failures
        // further down must use put_device so that the release runs.
        kfree(shost);
        return nullptr;
    }
    shost->host_no = unsigned(index);

    // Named first: the messages below are the host's.
    device_initialize(&shost->shost_gendev);
    dev_set_name(&shost->shost_gendev, "host%d", shost->host_no);
    shost->shost_gendev.bus = &scsi_bus_type;
    shost->shost_gendev.type = &scsi_host_type;
    scsi_enable_async_suspend(&shost->shost_gendev);

    device_initialize(&shost->shost_dev);
    shost->shost_dev.parent = &shost->shost_gendev;
    shost->shost_dev.class_ = &shost_class;
    dev_set_name(&shost->shost_dev, "host%d", shost->host_no);
    shost->shost_dev.groups = const_cast<const attribute_group **>(sht->shost_groups);

    shost->dma_channel = 0xff;
    shost->max_channel = 0;
    shost->max_id = 8;
    shost->max_lun = 8;
    shost->transportt = nullptr; // the empty transport
    shost->max_cmd_len = 12;
    shost->hostt = sht;
    shost->this_id = sht->this_id;
    shost->can_queue = sht->can_queue;
    shost->nr_reserved_cmds = sht->nr_reserved_cmds;
    shost->sg_tablesize = sht->sg_tablesize;
    shost->sg_prot_tablesize = sht->sg_prot_tablesize;
    shost->cmd_per_lun = sht->cmd_per_lun;
    shost->no_write_same = sht->no_write_same;
    shost->host_tagset = sht->host_tagset;
    shost->queuecommand_may_block = sht->queuecommand_may_block;

    // Without a host reset handler the parameter is ignored. Otherwise its milliseconds must fit
    // in 31 bits: 2147483 seconds is accepted, and 2147484 is clamped. The product is formed in 64
    // bits so that the test itself cannot overflow.
    if (scsi_eh_deadline_param == -1 || !sht->eh_host_reset_handler) {
        shost->eh_deadline = -1;
    } else if (u64(unsigned(scsi_eh_deadline_param)) * 1000 > 0x7fffffff) {
        shost_printk(KERN_WARNING, shost, "eh_deadline %u too large, setting to %u\n",
                     unsigned(scsi_eh_deadline_param), 2147483u);
        shost->eh_deadline = 0x7fffffff;
    } else {
        shost->eh_deadline = int(msecs_to_jiffies(unsigned(scsi_eh_deadline_param) * 1000));
    }

    shost->active_mode = sht->supported_mode ? sht->supported_mode : MODE_INITIATOR;
    shost->max_host_blocked = sht->max_host_blocked ? sht->max_host_blocked : 7;
    // A zero in the template selects the default, here 1024 sectors or 512 KiB.
    shost->max_sectors = sht->max_sectors ? sht->max_sectors : 1024;
    shost->virt_boundary_mask = sht->virt_boundary_mask;
    // With a virtual boundary the segment size is left unlimited, and a template that also sets a
    // smaller one draws a warning.
    if (shost->virt_boundary_mask) {
        WARN_ON_ONCE(sht->max_segment_size && sht->max_segment_size != 0xffffffff);
        shost->max_segment_size = 0xffffffff;
    } else {
        shost->max_segment_size = sht->max_segment_size ? sht->max_segment_size : 65536;
    }
    shost->dma_alignment = sht->dma_alignment ? sht->dma_alignment : 3;
    shost->dma_boundary = sht->dma_boundary ? sht->dma_boundary : 0xffffffff;

    shost->ehandler = kthread_create(scsi_error_handler, shost, "scsi_eh_%d", shost->host_no);
    if (IS_ERR(shost->ehandler)) {
        shost_printk(KERN_WARNING, shost, "error handler thread failed to spawn, error = %ld\n",
                     PTR_ERR(shost->ehandler));
        // Cleared so that the release does not call kthread_stop on an error pointer.
        shost->ehandler = nullptr;
        goto fail;
    }
    wake_up_process(shost->ehandler);

    // The limit of 1 runs one work item at a time, and WQ_MEM_RECLAIM lets the queue make progress
    // when memory is short.
    shost->tmf_work_q = alloc_workqueue("scsi_tmf_%d", WQ_UNBOUND | WQ_MEM_RECLAIM | WQ_SYSFS, 1, shost->host_no);
    if (!shost->tmf_work_q) {
        shost_printk(KERN_WARNING, shost, "failed to create tmf workq\n");
        goto fail;
    }
    if (scsi_proc_hostdir_add(shost->hostt) < 0)
        goto fail;
    return shost;

fail:
    // The release frees everything made so far.
    put_device(&shost->shost_gendev);
    return nullptr;
}

static int __scsi_host_match(device *dev, const void *data)
{
    return class_to_shost(dev)->host_no == *static_cast<const unsigned *>(data);
}

scsi_host *scsi_host_lookup(unsigned hostnum)
{
    device *cdev = class_find_device(&shost_class, nullptr, &hostnum, __scsi_host_match);
    if (!cdev)
        return nullptr;
    // The reference on cdev keeps the host alive until the host's own reference is taken, so it is
    // dropped afterwards. The caller must give the result back with scsi_host_put.
    scsi_host *shost = scsi_host_get(class_to_shost(cdev));
    put_device(cdev);
    return shost;
}

// A null result means that no reference was taken and there is nothing to put.
scsi_host *scsi_host_get(scsi_host *shost)
{
    if (shost->shost_state == SHOST_DEL || !get_device(&shost->shost_gendev))
        return nullptr;
    return shost;
}

void scsi_host_put(scsi_host *shost) { put_device(&shost->shost_gendev); }

namespace {

// Lives on the stack of scsi_host_busy_iter, so it is valid only during the walk.
struct busy_iter_data {
    scsi_host *shost;
    bool (*fn)(scsi_cmnd *, void *);
    void *priv;
};

bool scsi_host_check_in_flight(scsi_cmnd *cmd, void *data)
{
    if (test_bit(SCMD_STATE_INFLIGHT, &cmd->state))
        ++*static_cast<int *>(data);
    // True keeps the walk going; false would end it early and give a short count.
    return true;
}

bool __scsi_host_busy_iter_fn(request *req, void *priv)
{
    auto *iter = static_cast<busy_iter_data *>(priv);
    return iter->fn(blk_mq_rq_to_scsi_cmd(req), iter->priv);
}

bool complete_all_cmds_iter(scsi_cmnd *cmd, void *data)
{
    int status = *static_cast<int *>(data);
    scsi_dma_unmap(cmd);
    // The status goes into the host byte, bits 16 to 23: a status of 1 gives a result of 0x10000.
    // The DMA mapping is undone first because scsi_done hands the command back.
    cmd->result = status << 16;
    scsi_done(cmd);
    return true;
}

} // namespace

void scsi_host_busy_iter(scsi_host *shost, bool (*fn)(scsi_cmnd *, void *), void *priv)
{
    busy_iter_data iter = {shost, fn, priv};
    blk_mq_tagset_busy_iter(&shost->tag_set, __scsi_host_busy_iter_fn, &iter);
}

int scsi_host_busy(scsi_host *shost)
{
    // Commands can start and finish during the walk, so the count is a snapshot.
    int cnt = 0;
    scsi_host_busy_iter(shost, scsi_host_check_in_flight, &cnt);
    return cnt;
}

void scsi_host_complete_all_commands(scsi_host *shost, u8 status)
{
    // The callback reads an int through its pointer, so the one-byte status is widened instead of
    // being passed by address.
    int s = status;
    scsi_host_busy_iter(shost, complete_all_cmds_iter, &s);
}

int scsi_queue_work(scsi_host *shost, work_item *work)
{
    if (!shost->work_q) {
        shost_printk(KERN_ERR, shost,
                     "ERROR: Scsi host '%s' attempted to queue scsi-work, when no workqueue created.\n",
                     shost->hostt->name);
        dump_stack();
        return -EINVAL;
    }
    // Nonzero if queued and 0 if the work was already pending. The -EINVAL above is nonzero too,
    // so callers should test for a negative value.
    return queue_work(shost->work_q, work);
}

void scsi_flush_work(scsi_host *shost)
{
    if (!shost->work_q) {
        shost_printk(KERN_ERR, shost,
                     "ERROR: Scsi host '%s' attempted to flush scsi-work, when no workqueue created.\n",
                     shost->hostt->name);
        dump_stack();
        return;
    }
    flush_workqueue(shost->work_q);
}

int scsi_init_hosts() { return class_register(&shost_class); }

void scsi_exit_hosts()
{
    class_unregister(&shost_class);
    // Done after the class is gone, since the numbers belong to its hosts.
    ida_destroy(&host_index_ida);
}

} // namespace vorel
