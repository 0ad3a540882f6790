// Device links: the link records between a consumer and a supplier, their states driven by
// the binding events, the held-back sync_state calls, and each link's device in the
// "devlink" class with its files and symlinks.  Changes happen under the write lock (a
// mutex); walkers that only read the lists use SRCU, so a link is freed on "device_link_wq"
// after a grace period of its readers.
#include "base.h"

#include <vorel/device_link.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/init.h>
#include <vorel/kasprintf.h>
#include <vorel/slab.h>
#include <vorel/srcu.h>
#include <vorel/string.h>

namespace vorel {

// Taken by the functions here that add or delete links or change a link's flags or status. Holders
// may sleep: device_link_add() allocates with GFP_KERNEL and registers a device under it. The
// sync_state callbacks run after it is released.
static DEFINE_MUTEX(device_links_lock);
DEFINE_STATIC_SRCU(device_links_srcu);

// sync_state stays held back from boot until the late start-up resume.
static unsigned int defer_sync_state_count = 1;
// Suppliers parked while defer_sync_state_count is non-zero. They hang on links.defer_sync, the
// same node the local sync lists use, so a device sits on at most one such list. Entries here hold
// no device reference; device_links_driver_cleanup() takes the device off when its driver goes.
static LIST_HEAD(deferred_sync);

void device_links_write_lock() { mutex_lock(&device_links_lock); }
void device_links_write_unlock() { mutex_unlock(&device_links_lock); }
int device_links_read_lock() { return srcu_read_lock(&device_links_srcu); }
void device_links_read_unlock(int idx) { srcu_read_unlock(&device_links_srcu, idx); }
int device_links_read_lock_held() { return 1; }

// These flags need a link whose state is tracked, so device_link_add() refuses them together with
// DL_FLAG_STATELESS. DL_FLAG_MANAGED is in neither mask because device_link_add() sets it itself.
constexpr u32 DL_MANAGED_LINK_FLAGS = DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER |
                                      DL_FLAG_AUTOPROBE_CONSUMER | DL_FLAG_SYNC_STATE_ONLY | DL_FLAG_INFERRED |
                                      DL_FLAG_CYCLE;
constexpr u32 DL_ADD_VALID_FLAGS = DL_MANAGED_LINK_FLAGS | DL_FLAG_STATELESS | DL_FLAG_PM_RUNTIME | DL_FLAG_RPM_ACTIVE;
// The three further flags add 0x00d: 0x3b2 | 0x00d = 0x3bf. Changing a flag's value or a mask's
// contents stops the build here.
static_assert(DL_MANAGED_LINK_FLAGS == 0x3b2 && DL_ADD_VALID_FLAGS == 0x3bf);

// An exact comparison, not a bit test: once the three tolerated flags are masked out, nothing but
// SYNC_STATE_ONLY may remain. SYNC_STATE_ONLY | MANAGED | INFERRED passes, SYNC_STATE_ONLY |
// PM_RUNTIME does not. The graph walks skip links that pass, since these put no order on the two
// devices.
bool device_link_flag_is_sync_state_only(u32 flags)
{
    return (flags & ~(DL_FLAG_INFERRED | DL_FLAG_CYCLE | DL_FLAG_MANAGED)) == DL_FLAG_SYNC_STATE_ONLY;
}

// The bool result turns any matching bit into 1, which the sysfs files below rely on when they
// print it with %d.
static bool device_link_test(const device_link *link, u32 flags) { return link->flags & flags; }

// Such a device may go ahead without some of its firmware-described suppliers:
// device_links_check_suppliers() answers -EAGAIN for them instead of -EPROBE_DEFER.
static bool dev_is_best_effort(const device *dev)
{
    return (fw_devlink_best_effort && dev->can_match) || (dev->fwnode && (dev->fwnode->flags & FWNODE_FLAG_BEST_EFFORT));
}

// True when dev is the target, an ancestor of it, or something depending on dev does.
static bool device_is_ancestor(const device *dev, const device *target)
{
    // The walk starts at the parent, so a device is not its own ancestor, and a null target gives
    // false.
    for (const device *p = target ? target->parent : nullptr; p; p = p->parent)
        if (p == dev)
            return true;
    return false;
}

// Depth-first search through children and consumer links; a non-zero result ends the walk at every
// level. If B consumes A and C consumes B, device_link_add(A, C) asks whether A leads to C: A,
// then B, then C gives 1, and the link that would close the loop is refused.
static int device_is_dependent(device *dev, void *target)
{
    if (dev == target || device_is_ancestor(dev, static_cast<device *>(target)))
        return 1;
    int ret = device_for_each_child(dev, target, device_is_dependent);
    if (ret)
        return ret;
    for (auto *link : list_entries(&dev->links.consumers, &device_link::s_node)) {
        // Sync-state-only links are added without a dependency check and may form cycles, so
        // following them could recurse without end.
        if (device_link_flag_is_sync_state_only(link->flags))
            continue;
        if (link->consumer == target)
            return 1;
        ret = device_is_dependent(link->consumer, target);
        if (ret)
            break;
    }
    return ret;
}

// A link can be added at any point of either side's binding, so its first status is worked out
// from both. With the supplier bound, a probing consumer gives CONSUMER_PROBE, which
// device_links_driver_bound() later turns into ACTIVE, while a bound consumer gives ACTIVE at
// once. Call with the write lock held, so that neither links.status moves meanwhile.
static void device_link_init_status(device_link *link, device *consumer, device *supplier)
{
    switch (supplier->links.status) {
    case DL_DEV_PROBING:
        // Both sides can be probing at once when the consumer adds the link from its own probe.
        // Otherwise the link stays dormant until the supplier is bound.
        link->status = consumer->links.status == DL_DEV_PROBING ? DL_STATE_CONSUMER_PROBE : DL_STATE_DORMANT;
        break;
    case DL_DEV_DRIVER_BOUND:
        switch (consumer->links.status) {
        case DL_DEV_PROBING:
            link->status = DL_STATE_CONSUMER_PROBE;
            break;
        case DL_DEV_DRIVER_BOUND:
            link->status = DL_STATE_ACTIVE;
            break;
        default:
            link->status = DL_STATE_AVAILABLE;
            break;
        }
        break;
    case DL_DEV_UNBINDING:
        link->status = DL_STATE_SUPPLIER_UNBIND;
        break;
    default:
        link->status = DL_STATE_DORMANT;
        break;
    }
}

// The consumer, its descendants and everything depending on it go to the end of the devices
// list, so shutdown handles them before their suppliers.
int device_reorder_to_tail(device *dev, void *not_used)
{
    // An unregistered device is not moved itself, but its children and consumers are still walked.
    if (device_is_registered(dev))
        devices_kset_move_last(dev);
    // A device moves before its children and consumers, so they land behind it. With the list C,
    // P, S, where C is a child of P and P now consumes S, moving P gives C, S, P and then moving C
    // gives S, P, C. A device reached by two paths moves twice, and the last move counts.
    device_for_each_child(dev, nullptr, device_reorder_to_tail);
    for (auto *link : list_entries(&dev->links.consumers, &device_link::s_node)) {
        if (device_link_flag_is_sync_state_only(link->flags))
            continue;
        device_reorder_to_tail(link->consumer, not_used);
    }
    return 0;
}

// For callers without the write lock: the read section keeps the links met on the walk from being
// freed.
void device_pm_move_to_tail(device *dev)
{
    int idx = device_links_read_lock();
    device_reorder_to_tail(dev, nullptr);
    device_links_read_unlock(idx);
}

// Deleting and freeing.

static void device_link_release_fn(work_item *work)
{
    device_link *link = container_of(work, device_link, rm_work);
    // Readers under SRCU may still walk past the link.
    synchronize_srcu(&device_links_srcu);
    // These references were taken in device_link_add(). They are dropped only after the grace
    // period, because a reader still on the link may follow it to either device.
    put_device(link->consumer);
    put_device(link->supplier);
    kfree(link);
}

// Runs when the last reference to link_dev goes. That can happen inside __device_link_del() under
// the write lock, where waiting for readers would stall every other link change, so the wait moves
// to the workqueue.
static void devlink_dev_release(device *dev)
{
    device_link *link = container_of(dev, device_link, link_dev);
    INIT_WORK(&link->rm_work, device_link_release_fn);
    queue_work(device_link_wq, &link->rm_work);
}

// Waits for the releases queued so far, after which those links no longer pin their consumer and
// supplier.
void device_link_wait_removal() { flush_workqueue(device_link_wq); }

// Call with the write lock held. list_del_rcu() leaves the removed node's forward pointer intact,
// so a reader standing on the link can walk on. Unregistering link_dev removes the symlinks and
// drops the reference that leads to the deferred free.
static void __device_link_del(device_link *link)
{
    dev_dbg(link->consumer, "Dropping the link to %s\n", dev_name(link->supplier));
    list_del_rcu(&link->s_node);
    list_del_rcu(&link->c_node);
    device_unregister(&link->link_dev);
}

static void device_link_put(device_link *link)
{
    if (refcount_dec_and_test(&link->refcount))
        __device_link_del(link);
}

// Ends the tracking and gives back the reference that went with it. A link that also has a
// stateless user goes from 2 to 1 and stays, with status NONE and ignored by the binding walks. A
// purely managed link goes from 1 to 0 and is deleted, so loops calling this need the _safe
// iterators.
static void device_link_drop_managed(device_link *link)
{
    link->flags &= ~DL_FLAG_MANAGED;
    WRITE_ONCE(link->status, DL_STATE_NONE);
    device_link_put(link);
}

// A stateless link counts its users, so each stateless device_link_add() needs one matching drop.
// A purely managed link is not the caller's to drop while the consumer is registered; once it is
// not, the link is deleted whatever its count.
static void device_link_put_ref(device_link *link)
{
    if (link->flags & DL_FLAG_STATELESS)
        device_link_put(link);
    else if (!device_is_registered(link->consumer))
        __device_link_del(link);
    else
        WARN(1, "Unable to drop a managed device link reference\n");
}

void device_link_del(device_link *link)
{
    device_links_write_lock();
    device_link_put_ref(link);
    device_links_write_unlock();
}

void device_link_remove(device *consumer, device *supplier)
{
    if (WARN_ON(consumer == supplier))
        return;
    device_links_write_lock();
    // device_link_add() reuses an existing link, so a pair has at most one and the search can end
    // at the first match. It also has to end there, since the link may just have been deleted.
    for (auto *link : list_entries(&supplier->links.consumers, &device_link::s_node)) {
        if (link->consumer == consumer) {
            device_link_put_ref(link);
            break;
        }
    }
    device_links_write_unlock();
}

// Creating.

device_link *device_link_add(device *consumer, device *supplier, u32 flags)
{
    // Returns null for a bad request as well as for a failure. Callers cannot mix tracked-only
    // flags with STATELESS, or AUTOPROBE_CONSUMER with either autoremove flag.
    if (!consumer || !supplier || consumer == supplier || (flags & ~DL_ADD_VALID_FLAGS) ||
        ((flags & DL_FLAG_STATELESS) && (flags & DL_MANAGED_LINK_FLAGS)) ||
        ((flags & DL_FLAG_AUTOPROBE_CONSUMER) &&
         (flags & (DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER))))
        return nullptr;
    if (!(flags & DL_FLAG_STATELESS))
        flags |= DL_FLAG_MANAGED;
    // A sync-state-only request may carry just INFERRED and CYCLE besides; adding PM_RUNTIME, for
    // example, gets null.
    if ((flags & DL_FLAG_SYNC_STATE_ONLY) && !device_link_flag_is_sync_state_only(flags))
        return nullptr;

    device_link *link = nullptr;
    device_links_write_lock();
    if (!device_is_registered(supplier))
        goto out;
    if (flags & DL_FLAG_SYNC_STATE_ONLY) {
        // This kind of link is dropped once its consumer has bound, so a consumer that is already
        // bound or unbinding gets none. No dependency check follows, because cycles are allowed
        // here.
        if (consumer->links.status != DL_DEV_NO_DRIVER && consumer->links.status != DL_DEV_PROBING)
            goto out;
    } else if (device_is_dependent(consumer, supplier)) {
        goto out;
    }
    // When both are asked for, the longer life wins: the link outlasts the consumer's driver and
    // goes with the supplier's.
    if (flags & DL_FLAG_AUTOREMOVE_SUPPLIER)
        flags &= ~DL_FLAG_AUTOREMOVE_CONSUMER;

    for (auto *l : list_entries(&supplier->links.consumers, &device_link::s_node)) {
        if (l->consumer != consumer)
            continue;
        link = l;
        // An explicit request confirms a link that was only inferred, so a best-effort consumer
        // can no longer pass over it as an orphan.
        if (!(flags & DL_FLAG_INFERRED))
            link->flags &= ~DL_FLAG_INFERRED;
        if (flags & DL_FLAG_PM_RUNTIME) {
            link->flags |= DL_FLAG_PM_RUNTIME;
            if (flags & DL_FLAG_RPM_ACTIVE)
                refcount_inc(&link->rpm_active);
        }
        if (flags & DL_FLAG_STATELESS) {
            refcount_inc(&link->refcount);
            // Read before STATELESS is set, which ends the sync-state-only standing. The devices
            // were not reordered when such a link was created, so the consumer has to be moved
            // now.
            bool was_ssync_managed =
                (link->flags & DL_FLAG_SYNC_STATE_ONLY) && !(link->flags & DL_FLAG_STATELESS);
            link->flags |= DL_FLAG_STATELESS;
            if (was_ssync_managed)
                goto reorder;
            goto out;
        }
        // A managed request on a link that is already managed takes no reference: a second
        // one would outlive the drop of management and leave a link nobody owns.
        if (flags & DL_FLAG_AUTOREMOVE_SUPPLIER) {
            // A repeated request can only lengthen the link's life: from the consumer's unbind to
            // the supplier's unbind, then to no automatic removal. A request with
            // AUTOREMOVE_CONSUMER alone changes nothing.
            if (link->flags & DL_FLAG_AUTOREMOVE_CONSUMER) {
                link->flags &= ~DL_FLAG_AUTOREMOVE_CONSUMER;
                link->flags |= DL_FLAG_AUTOREMOVE_SUPPLIER;
            }
        } else if (!(flags & DL_FLAG_AUTOREMOVE_CONSUMER)) {
            link->flags &= ~(DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER);
        }
        // The link had only stateless users so far. Tracking takes a reference of its own, and the
        // status moves from NONE to one that fits both drivers.
        if (!(link->flags & DL_FLAG_MANAGED)) {
            refcount_inc(&link->refcount);
            link->flags |= DL_FLAG_MANAGED;
            device_link_init_status(link, consumer, supplier);
        }
        // A full request turns the link into one that orders the devices, which calls for the move
        // skipped at creation.
        if ((link->flags & DL_FLAG_SYNC_STATE_ONLY) && !(flags & DL_FLAG_SYNC_STATE_ONLY)) {
            link->flags &= ~DL_FLAG_SYNC_STATE_ONLY;
            goto reorder;
        }
        goto out;
    }

    link = static_cast<device_link *>(kzalloc(sizeof(*link), GFP_KERNEL));
    if (!link)
        goto out;
    // The count rests at 1; each request with both PM_RUNTIME and RPM_ACTIVE adds one, so a new
    // link made that way starts at 2.
    refcount_set(&link->rpm_active, 1);
    get_device(supplier);
    link->supplier = supplier;
    INIT_LIST_HEAD(&link->s_node);
    get_device(consumer);
    link->consumer = consumer;
    INIT_LIST_HEAD(&link->c_node);
    link->flags = flags;
    refcount_set(&link->refcount, 1);

    link->link_dev.class_ = &devlink_class;
    link->link_dev.power.no_pm = true;
    dev_set_name(&link->link_dev, "%s:%s--%s:%s", dev_bus_name(supplier), dev_name(supplier),
                 dev_bus_name(consumer), dev_name(consumer));
    // The supplier and consumer are set before this call because registration runs
    // devlink_add_symlinks(), which reads them. On failure put_device() leads to
    // devlink_dev_release(), which frees the link and drops both device references, so kfree()
    // here would free it twice. The link is not on any list yet, so nothing needs unlinking.
    if (device_register(&link->link_dev)) {
        put_device(&link->link_dev);
        link = nullptr;
        goto out;
    }
    if ((flags & DL_FLAG_PM_RUNTIME) && (flags & DL_FLAG_RPM_ACTIVE))
        refcount_inc(&link->rpm_active);
    if (flags & DL_FLAG_STATELESS)
        link->status = DL_STATE_NONE;
    else
        device_link_init_status(link, consumer, supplier);

    // Published last: SRCU readers can find the link from here on, so its fields must already be
    // filled in.
    list_add_tail_rcu(&link->s_node, &supplier->links.consumers);
    list_add_tail_rcu(&link->c_node, &consumer->links.suppliers);
    if (flags & DL_FLAG_SYNC_STATE_ONLY) {
        dev_dbg(consumer, "Linked as a sync state only consumer to %s\n", dev_name(supplier));
        goto out;
    }

reorder:
    device_reorder_to_tail(consumer, nullptr);
    dev_dbg(consumer, "Linked as a consumer to %s\n", dev_name(supplier));
out:
    device_links_write_unlock();
    return link;
}

// sync_state.

static void __device_links_queue_sync_state(device *dev, list_head *list)
{
    // Call with the write lock held. A single managed consumer link that is not ACTIVE leaves the
    // device unqueued; it is tried again when one of its consumers binds. With no managed
    // consumers it is queued at once.
    if (!dev_has_sync_state(dev) || dev->state_synced)
        return;
    for (auto *link : list_entries(&dev->links.consumers, &device_link::s_node)) {
        if (!device_link_test(link, DL_FLAG_MANAGED))
            continue;
        if (link->status != DL_STATE_ACTIVE)
            return;
    }
    // Marked now so that a later bind of another consumer does not queue it twice.
    dev->state_synced = true;
    if (WARN_ON(!list_empty(&dev->links.defer_sync)))
        return;
    // Keeps the device alive until device_links_flush_sync_list() is done with it, since that runs
    // after the write lock is released.
    get_device(dev);
    list_add_tail(&dev->links.defer_sync, list);
}

// Call without the write lock, because the callbacks are driver code that may add or drop links.
// dont_lock_dev is a device whose lock the caller already holds; locking it again would deadlock.
void device_links_flush_sync_list(list_head *list, device *dont_lock_dev)
{
    while (!list_empty(list)) {
        dev_links_info *info = list_first_entry(list, &dev_links_info::defer_sync);
        device *dev = container_of(info, device, links);
        list_del_init(&dev->links.defer_sync);
        if (dev != dont_lock_dev)
            device_lock(dev);
        // The bus callback takes precedence over the driver's. Both are looked up under the device
        // lock, so if the driver has gone since queuing, its callback is not called.
        if (dev->bus && dev->bus->sync_state)
            dev->bus->sync_state(dev);
        else if (dev->driver && dev->driver->sync_state)
            dev->driver->sync_state(dev);
        if (dev != dont_lock_dev)
            device_unlock(dev);
        put_device(dev);
    }
}

// Only parks the supplier; whether its consumers are active is checked on resume. The list_empty()
// test keeps a device already on a list from being linked twice.
static void __device_links_supplier_defer_sync(device *sup)
{
    if (list_empty(&sup->links.defer_sync) && dev_has_sync_state(sup))
        list_add_tail(&sup->links.defer_sync, &deferred_sync);
}

// Pauses nest, and each needs its own resume.
void device_links_supplier_sync_state_pause()
{
    device_links_write_lock();
    defer_sync_state_count++;
    device_links_write_unlock();
}

void device_links_supplier_sync_state_resume()
{
    LIST_HEAD(sync_list);
    device_links_write_lock();
    if (!defer_sync_state_count) {
        WARN(true, "Unmatched sync_state pause/resume!");
        goto out;
    }
    // The count starts at 1. A pause during boot makes it 2, the late_initcall resume brings it
    // back to 1, and only the matching resume reaches 0 and empties the list.
    defer_sync_state_count--;
    if (defer_sync_state_count)
        goto out;
    while (!list_empty(&deferred_sync)) {
        dev_links_info *info = list_first_entry(&deferred_sync, &dev_links_info::defer_sync);
        device *dev = container_of(info, device, links);
        // Unlinked first because queuing reuses the same node. A device that still has an inactive
        // consumer ends up on no list and waits for the next consumer to bind.
        list_del_init(&dev->links.defer_sync);
        __device_links_queue_sync_state(dev, &sync_list);
    }
out:
    device_links_write_unlock();
    // On the early exits the list is empty and this does nothing.
    device_links_flush_sync_list(&sync_list, nullptr);
}

int sync_state_resume_initcall()
{
    device_links_supplier_sync_state_resume();
    return 0;
}
late_initcall(sync_state_resume_initcall);

// Call with the write lock held, so the count cannot change between the test and the queuing.
static void queue_or_defer_sync_state(device *dev, list_head *sync_list)
{
    if (defer_sync_state_count)
        __device_links_supplier_defer_sync(dev);
    else
        __device_links_queue_sync_state(dev, sync_list);
}

// The "waiting_for_supplier" file: 1 while a firmware supplier still holds the probe back.

static ssize_t waiting_for_supplier_show(device *dev, device_attribute *, char *buf)
{
    device_lock(dev);
    mutex_lock(&fwnode_link_mutex);
    bool val = fw_devlink_pending_supplier(dev);
    mutex_unlock(&fwnode_link_mutex);
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}
static DEVICE_ATTR_RO(waiting_for_supplier);

// Devices that do not wait for firmware suppliers get no file, and that counts as success.
int device_add_waiting_for_supplier(device *dev)
{
    return fw_devlink_waits(dev) ? device_create_file(dev, &dev_attr_waiting_for_supplier) : 0;
}
void device_remove_waiting_for_supplier(device *dev) { device_remove_file(dev, &dev_attr_waiting_for_supplier); }

static device_link *to_devlink(device *dev) { return container_of(dev, device_link, link_dev); }

// After the built-in drivers are registered: links to suppliers that never matched a driver
// stop holding their consumers back.
void fw_devlink_drivers_done()
{
    fw_devlink_set_drivers_registered();
    device_links_write_lock();
    // Every registered link has a device in this class, so walking the class reaches links without
    // going through each supplier. A non-zero return would end the walk early.
    class_for_each_device(&devlink_class, nullptr, nullptr, [](device *dev, void *) {
        device_link *link = to_devlink(dev);
        if (!link->supplier->can_match)
            fw_devlink_relax_link(link);
        return 0;
    });
    device_links_write_unlock();
}

// After probing ends: suppliers still waiting for consumers are reported, or, in the
// time-out mode, get their sync_state now.
void fw_devlink_probing_done()
{
    LIST_HEAD(sync_list);
    device_links_write_lock();
    class_for_each_device(&devlink_class, nullptr, &sync_list, [](device *dev, void *data) {
        device_link *link = to_devlink(dev);
        device *sup = link->supplier;
        // What is left are tracked links that still hold back a supplier's sync_state. A supplier
        // with two such links is reported twice in the waiting mode, but queued once in the
        // time-out mode, since state_synced stops the second.
        if (!device_link_test(link, DL_FLAG_MANAGED) || link->status == DL_STATE_ACTIVE || sup->state_synced ||
            !dev_has_sync_state(sup))
            return 0;
        if (!fw_devlink_sync_state_times_out()) {
            dev_info(sup, "sync_state() pending due to %s\n", dev_name(link->consumer));
            return 0;
        }
        if (!list_empty(&sup->links.defer_sync))
            return 0;
        dev_warn(sup, "Timed out. Forcing sync_state()\n");
        // The same marking and reference as in __device_links_queue_sync_state(), but without
        // requiring active consumers.
        sup->state_synced = true;
        get_device(sup);
        list_add_tail(&sup->links.defer_sync, static_cast<list_head *>(data));
        return 0;
    });
    device_links_write_unlock();
    device_links_flush_sync_list(&sync_list, nullptr);
}

// Binding transitions.

// Puts every supplier link the consumer's probe had claimed back as it was.
static void device_links_missing_supplier(device *dev)
{
    // Call with the write lock held. With S1 bound and S2 not, the check claims S1 and then fails
    // on S2: S1 goes from CONSUMER_PROBE back to AVAILABLE, while S2 was never claimed and is
    // skipped.
    for (auto *link : list_entries(&dev->links.suppliers, &device_link::c_node)) {
        if (link->status != DL_STATE_CONSUMER_PROBE)
            continue;
        if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
            WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
        } else {
            // Only a sync-state-only link can be claimed without a bound supplier, so another kind
            // here means the states are out of step.
            WARN_ON(!(link->flags & DL_FLAG_SYNC_STATE_ONLY));
            WRITE_ONCE(link->status, DL_STATE_DORMANT);
        }
    }
}

static bool dev_is_inferred_orphan(const device_link *link)
{
    return (link->flags & DL_FLAG_INFERRED) && !link->supplier->can_match;
}

int device_links_check_suppliers(device *dev)
{
    // Returns 0 when all suppliers are ready, -EPROBE_DEFER when the probe must wait, and -EAGAIN
    // when a best-effort device lacks only suppliers it may do without. The firmware check comes
    // first and defers before any link is claimed.
    int ret = 0, fwnode_ret = 0;
    mutex_lock(&fwnode_link_mutex);
    if (fwnode_handle *sup_fw = fw_devlink_pending_supplier(dev)) {
        if (!dev_is_best_effort(dev)) {
            mutex_unlock(&fwnode_link_mutex);
            return dev_err_probe(dev, -EPROBE_DEFER, "wait for supplier %pfwf\n", sup_fw);
        }
        fwnode_ret = -EAGAIN;
    }
    mutex_unlock(&fwnode_link_mutex);

    device_links_write_lock();
    for (auto *link : list_entries(&dev->links.suppliers, &device_link::c_node)) {
        if (!device_link_test(link, DL_FLAG_MANAGED))
            continue;
        // Sync-state-only links are claimed whatever their status, since they do not make the
        // consumer wait.
        if (link->status != DL_STATE_AVAILABLE && !device_link_test(link, DL_FLAG_SYNC_STATE_ONLY)) {
            if (dev_is_best_effort(dev) && dev_is_inferred_orphan(link)) {
                ret = -EAGAIN;
                continue;
            }
            device_links_missing_supplier(dev);
            ret = dev_err_probe(dev, -EPROBE_DEFER, "supplier %s not ready\n", dev_name(link->supplier));
            break;
        }
        WRITE_ONCE(link->status, DL_STATE_CONSUMER_PROBE);
    }
    // Links the driver adds during its probe take their first status from this value.
    dev->links.status = DL_DEV_PROBING;
    device_links_write_unlock();
    return ret ? ret : fwnode_ret;
}

// Binds without asking whether the suppliers are ready. Available links are claimed and other
// managed links dropped, because device_links_driver_bound() expects ordinary links in
// CONSUMER_PROBE.
void device_links_force_bind(device *dev)
{
    device_links_write_lock();
    for (auto *link : list_entries_safe(&dev->links.suppliers, &device_link::c_node)) {
        if (!device_link_test(link, DL_FLAG_MANAGED))
            continue;
        if (link->status != DL_STATE_AVAILABLE) {
            device_link_drop_managed(link);
            continue;
        }
        WRITE_ONCE(link->status, DL_STATE_CONSUMER_PROBE);
    }
    dev->links.status = DL_DEV_PROBING;
    device_links_write_unlock();
}

void device_links_driver_bound(device *dev)
{
    LIST_HEAD(sync_list);
    // A device bound to its own node takes over the consumers of its child nodes that did
    // not become devices.
    fw_devlink_driver_bound(dev);
    device_remove_waiting_for_supplier(dev);

    device_links_write_lock();
    for (auto *link : list_entries(&dev->links.consumers, &device_link::s_node)) {
        if (!device_link_test(link, DL_FLAG_MANAGED))
            continue;
        // A consumer that linked itself while this device was still probing may be probing yet, or
        // already bound. Its link is ahead of AVAILABLE and must not be set back.
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
            continue;
        WARN_ON(link->status != DL_STATE_DORMANT);
        WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
        if (device_link_test(link, DL_FLAG_AUTOPROBE_CONSUMER))
            driver_deferred_probe_add(link->consumer);
    }
    queue_or_defer_sync_state(dev, &sync_list);

    for (auto *link : list_entries_safe(&dev->links.suppliers, &device_link::c_node)) {
        if (!device_link_test(link, DL_FLAG_MANAGED))
            continue;
        // Read now, because dropping the link below may hand it over for freeing.
        device *supplier = link->supplier;
        if (device_link_flag_is_sync_state_only(link->flags)) {
            // The consumer has probed: this link has done its only job.
            device_link_drop_managed(link);
        } else if (dev_is_best_effort(dev) && dev_is_inferred_orphan(link) &&
                   link->status != DL_STATE_CONSUMER_PROBE) {
            // The device was bound without this supplier, so the link no longer describes a real
            // dependency.
            device_link_drop_managed(link);
        } else {
            WARN_ON(link->status != DL_STATE_CONSUMER_PROBE);
            WRITE_ONCE(link->status, DL_STATE_ACTIVE);
        }
        // Also needed after a drop: the dropped link may have been the last one holding back this
        // supplier's sync_state.
        queue_or_defer_sync_state(supplier, &sync_list);
    }
    dev->links.status = DL_DEV_DRIVER_BOUND;
    device_links_write_unlock();
    // The caller holds dev's lock, so dev is passed as the one not to lock again.
    device_links_flush_sync_list(&sync_list, dev);
}

// Call with the write lock held. The consumer side of losing a driver: autoremove links go, and
// claimed or active ones fall back to what the supplier's state allows.
static void __device_links_no_driver(device *dev)
{
    for (auto *link : list_entries_safe_reverse(&dev->links.suppliers, &device_link::c_node)) {
        if (!device_link_test(link, DL_FLAG_MANAGED))
            continue;
        if (device_link_test(link, DL_FLAG_AUTOREMOVE_CONSUMER)) {
            device_link_drop_managed(link);
            continue;
        }
        if (link->status != DL_STATE_CONSUMER_PROBE && link->status != DL_STATE_ACTIVE)
            continue;
        if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
            WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
        } else {
            WARN_ON(!device_link_test(link, DL_FLAG_SYNC_STATE_ONLY));
            WRITE_ONCE(link->status, DL_STATE_DORMANT);
        }
    }
    dev->links.status = DL_DEV_NO_DRIVER;
}

void device_links_no_driver(device *dev)
{
    device_links_write_lock();
    for (auto *link : list_entries(&dev->links.consumers, &device_link::s_node)) {
        if (!device_link_test(link, DL_FLAG_MANAGED))
            continue;
        // The probe of the supplier failed: its consumers cannot be probing or bound.
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
            WRITE_ONCE(link->status, DL_STATE_DORMANT);
    }
    __device_links_no_driver(dev);
    device_links_write_unlock();
}

// Expects device_links_busy() or device_links_unbind_consumers() to have put the managed links in
// SUPPLIER_UNBIND first; the warnings catch a consumer that was not released.
void device_links_driver_cleanup(device *dev)
{
    device_links_write_lock();
    for (auto *link : list_entries_safe(&dev->links.consumers, &device_link::s_node)) {
        if (!device_link_test(link, DL_FLAG_MANAGED))
            continue;
        WARN_ON(device_link_test(link, DL_FLAG_AUTOREMOVE_CONSUMER));
        WARN_ON(link->status != DL_STATE_SUPPLIER_UNBIND);
        // Links that go with the supplier's driver are dropped; the rest wait for a new one.
        if (link->status == DL_STATE_SUPPLIER_UNBIND && device_link_test(link, DL_FLAG_AUTOREMOVE_SUPPLIER))
            device_link_drop_managed(link);
        else
            WRITE_ONCE(link->status, DL_STATE_DORMANT);
    }
    // The parked list holds no reference, and the driver whose sync_state was pending is leaving.
    list_del_init(&dev->links.defer_sync);
    __device_links_no_driver(dev);
    device_links_write_unlock();
}

// False means every managed consumer link is now blocked in SUPPLIER_UNBIND. True means a consumer
// is probing or bound, and links ahead of it are already marked. Either way the device counts as
// unbinding, so links added from now on start in SUPPLIER_UNBIND.
bool device_links_busy(device *dev)
{
    bool ret = false;
    device_links_write_lock();
    for (auto *link : list_entries(&dev->links.consumers, &device_link::s_node)) {
        if (!device_link_test(link, DL_FLAG_MANAGED))
            continue;
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
            ret = true;
            break;
        }
        WRITE_ONCE(link->status, DL_STATE_SUPPLIER_UNBIND);
    }
    dev->links.status = DL_DEV_UNBINDING;
    device_links_write_unlock();
    return ret;
}

// Waiting for a probe and unbinding a consumer both happen without the lock, as those paths take
// it themselves. The list may change meanwhile, so the walk restarts from the top. It gets through
// because each link is marked SUPPLIER_UNBIND before its consumer is released and is not released
// again.
void device_links_unbind_consumers(device *dev)
{
start:
    device_links_write_lock();
    for (auto *link : list_entries(&dev->links.consumers, &device_link::s_node)) {
        if (!device_link_test(link, DL_FLAG_MANAGED) || device_link_test(link, DL_FLAG_SYNC_STATE_ONLY))
            continue;
        device_link_state status = link->status;
        if (status == DL_STATE_CONSUMER_PROBE) {
            device_links_write_unlock();
            wait_for_device_probe();
            goto start;
        }
        WRITE_ONCE(link->status, DL_STATE_SUPPLIER_UNBIND);
        if (status == DL_STATE_ACTIVE) {
            device *consumer = link->consumer;
            // The link and its reference may vanish once the lock is dropped, so the consumer
            // needs one of its own.
            get_device(consumer);
            device_links_write_unlock();
            device_release_driver_internal(consumer, nullptr, consumer->parent);
            put_device(consumer);
            goto start;
        }
    }
    device_links_write_unlock();
}

void device_links_purge(device *dev)
{
    // A link's own device has no links, and its deletion runs under the write lock.
    if (dev->class_ == &devlink_class)
        return;
    device_links_write_lock();
    // Links are deleted whatever their count, so a stateless user must not keep its link pointer
    // beyond the removal of either device.
    for (auto *link : list_entries_safe_reverse(&dev->links.suppliers, &device_link::c_node)) {
        WARN_ON(link->status == DL_STATE_ACTIVE);
        __device_link_del(link);
    }
    for (auto *link : list_entries_safe_reverse(&dev->links.consumers, &device_link::s_node)) {
        WARN_ON(link->status != DL_STATE_DORMANT && link->status != DL_STATE_NONE);
        __device_link_del(link);
    }
    device_links_write_unlock();
}

// The "devlink" class.

static ssize_t status_show(device *dev, device_attribute *, char *buf)
{
    const char *output;
    switch (to_devlink(dev)->status) {
    case DL_STATE_NONE:
        output = "not tracked";
        break;
    case DL_STATE_DORMANT:
        output = "dormant";
        break;
    case DL_STATE_AVAILABLE:
        output = "available";
        break;
    case DL_STATE_CONSUMER_PROBE:
        output = "consumer probing";
        break;
    case DL_STATE_ACTIVE:
        output = "active";
        break;
    case DL_STATE_SUPPLIER_UNBIND:
        output = "supplier unbinding";
        break;
    default:
        output = "unknown";
        break;
    }
    return sysfs_emit(buf, "%s\n", output);
}

static ssize_t auto_remove_on_show(device *dev, device_attribute *, char *buf)
{
    device_link *link = to_devlink(dev);
    const char *output = device_link_test(link, DL_FLAG_AUTOREMOVE_SUPPLIER)   ? "supplier unbind"
                         : device_link_test(link, DL_FLAG_AUTOREMOVE_CONSUMER) ? "consumer unbind"
                                                                               : "never";
    return sysfs_emit(buf, "%s\n", output);
}

static ssize_t runtime_pm_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", device_link_test(to_devlink(dev), DL_FLAG_PM_RUNTIME));
}

static ssize_t sync_state_only_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", device_link_test(to_devlink(dev), DL_FLAG_SYNC_STATE_ONLY));
}

static DEVICE_ATTR_RO(status);
static DEVICE_ATTR_RO(auto_remove_on);
static DEVICE_ATTR_RO(runtime_pm);
static DEVICE_ATTR_RO(sync_state_only);

static sysfs_attribute *devlink_attrs[] = {&dev_attr_status.attr, &dev_attr_auto_remove_on.attr,
                                           &dev_attr_runtime_pm.attr, &dev_attr_sync_state_only.attr, nullptr};
static const attribute_group devlink_group = {.attrs = devlink_attrs};
static const attribute_group *devlink_groups[] = {&devlink_group, nullptr};

const device_class devlink_class = {
    .name = "devlink",
    .dev_groups = devlink_groups,
    .dev_release = devlink_dev_release,
};

// Gives names such as "consumer:platform:uart0". The caller frees the string, which is null when
// memory runs out.
static char *devlink_side_name(const char *side, device *dev)
{
    return kasprintf(GFP_KERNEL, "%s:%s:%s", side, dev_bus_name(dev), dev_name(dev));
}

// Makes four symlinks: two from the link's directory to its devices, and one back from each
// device, named after the other side so that several links can share a directory. A failure undoes
// the earlier ones in reverse; success leaves through the same frees.
static int devlink_add_symlinks(device *dev)
{
    device_link *link = to_devlink(dev);
    device *sup = link->supplier;
    device *con = link->consumer;
    char *buf_con = devlink_side_name("consumer", con);
    char *buf_sup = devlink_side_name("supplier", sup);
    int ret = -ENOMEM;
    if (!buf_con || !buf_sup)
        goto out;
    ret = sysfs_create_link(&link->link_dev.kobj, &sup->kobj, "supplier");
    if (ret)
        goto out;
    ret = sysfs_create_link(&link->link_dev.kobj, &con->kobj, "consumer");
    if (ret)
        goto err_con;
    ret = sysfs_create_link(&sup->kobj, &link->link_dev.kobj, buf_con);
    if (ret)
        goto err_con_dev;
    ret = sysfs_create_link(&con->kobj, &link->link_dev.kobj, buf_sup);
    if (ret)
        goto err_sup_dev;
    goto out;

err_sup_dev:
    sysfs_remove_link(&sup->kobj, buf_con);
err_con_dev:
    sysfs_remove_link(&link->link_dev.kobj, "consumer");
err_con:
    sysfs_remove_link(&link->link_dev.kobj, "supplier");
out:
    kfree(buf_con);
    kfree(buf_sup);
    return ret;
}

static void devlink_remove_symlinks(device *dev)
{
    device_link *link = to_devlink(dev);
    device *sup = link->supplier;
    device *con = link->consumer;
    // The fixed names go first, as they need no memory and are removed even if building the other
    // two fails.
    sysfs_remove_link(&link->link_dev.kobj, "consumer");
    sysfs_remove_link(&link->link_dev.kobj, "supplier");
    char *buf_sup = devlink_side_name("supplier", sup);
    char *buf_con = devlink_side_name("consumer", con);
    if (!buf_sup || !buf_con) {
        WARN(1, "Unable to properly free device link symlinks!\n");
    } else {
        // A link can outlast its consumer's registration, and then the consumer's directory may no
        // longer be there.
        if (device_is_registered(con))
            sysfs_remove_link(&con->kobj, buf_sup);
        sysfs_remove_link(&sup->kobj, buf_con);
    }
    kfree(buf_sup);
    kfree(buf_con);
}

static class_interface devlink_class_intf = {
    .class_ = &devlink_class,
    .add_dev = devlink_add_symlinks,
    .remove_dev = devlink_remove_symlinks,
};

int devlink_class_init()
{
    int ret = class_register(&devlink_class);
    if (ret)
        return ret;
    // The interface needs a registered class, and without the interface links would have no
    // symlinks, so a failure here takes the class back down.
    ret = class_interface_register(&devlink_class_intf);
    if (ret)
        class_unregister(&devlink_class);
    return ret;
}
postcore_initcall(devlink_class_init);

} // namespace vorel
