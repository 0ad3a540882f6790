// Attribute containers.  Registered containers sit on one list, in registration order, under
// attribute_container_mutex; every walk holds it, so callers' functions run sleeping and
// serialised with registration.  A container's class-device records are a reference-counted
// list: an iterator's reference on a record is a reference on its class device, and a record
// lives until its class device's last reference goes.
#include <vorel/attribute_container.h>
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/mutex.h>
#include <vorel/slab.h>
#include <vorel/sysfs.h>

namespace vorel {

// Gives a device one class device in each container whose match accepts it, and later finds those
// class devices again by comparing their parent pointer with the device. Adding allocates the
// records, removing unlinks them, and the triggers in between run a caller's function over them.
// The error-checking trigger also walks back over what had succeeded. The attribute helpers start
// from a class device and reach the container through its record, so they work only on class
// devices embedded in a record.
struct internal_container {
    klist_node node;
    attribute_container *cont;
    // Embedded rather than pointed to, so container_of can lead back to the record; this device's
    // release frees the whole record.
    device classdev;
};

static DEFINE_MUTEX(attribute_container_mutex);
static LIST_HEAD(attribute_container_list);

static internal_container *to_ic(klist_node *n) { return container_of(n, internal_container, node); }

static void internal_container_klist_get(klist_node *n) { get_device(&to_ic(n)->classdev); }

// The last put runs the release and frees the node along with the record, so the node must not be
// touched afterwards.
static void internal_container_klist_put(klist_node *n) { put_device(&to_ic(n)->classdev); }

attribute_container *attribute_container_classdev_to_container(device *classdev)
{
    // Valid only for a class device made by attribute_container_add_device; for another device the
    // arithmetic would point into unrelated memory.
    return container_of(classdev, internal_container, classdev)->cont;
}

int attribute_container_register(attribute_container *cont)
{
    INIT_LIST_HEAD(&cont->node);
    klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
    mutex_lock(&attribute_container_mutex);
    // Devices added earlier are not scanned here; they have no record in this container unless
    // attribute_container_add_device runs for them again.
    list_add_tail(&cont->node, &attribute_container_list);
    mutex_unlock(&attribute_container_mutex);
    return 0;
}

int attribute_container_unregister(attribute_container *cont)
{
    int retval = -EBUSY;
    mutex_lock(&attribute_container_mutex);
    // The raw node list is read directly, so the klist's own lock is needed besides the mutex.
    // While records remain, the container stays registered and the caller gets -EBUSY.
    spin_lock(&cont->containers.lock);
    if (list_empty(&cont->containers.nodes)) {
        retval = 0;
        list_del(&cont->node);
    }
    spin_unlock(&cont->containers.lock);
    mutex_unlock(&attribute_container_mutex);
    return retval;
}

static void attribute_container_release(device *classdev)
{
    internal_container *ic = container_of(classdev, internal_container, classdev);
    // Read before kfree, because the pointer lives inside the record. The put below balances the
    // get_device made when the record was set up.
    device *dev = classdev->parent;
    kfree(ic);
    put_device(dev);
}

void attribute_container_add_device(device *dev, attribute_container_fn fn)
{
    mutex_lock(&attribute_container_mutex);
    for (auto *cont : list_entries(&attribute_container_list, &attribute_container::node)) {
        // Containers without class devices get no record; the triggers call fn for them with a
        // null class device instead.
        if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
            continue;
        auto *ic = static_cast<internal_container *>(kzalloc(sizeof(internal_container), GFP_KERNEL));
        if (!ic) {
            dev_err(dev, "failed to allocate class container\n");
            continue;
        }
        ic->cont = cont;
        // Leaves the class device with one reference, dropped at removal. From here on the record
        // must go through put_device, not a plain kfree.
        device_initialize(&ic->classdev);
        ic->classdev.parent = get_device(dev);
        ic->classdev.class_ = cont->class_;
        ic->classdev.release = attribute_container_release;
        dev_set_name(&ic->classdev, "%s", dev_name(dev));
        // A caller's fn takes over the whole adding step, including device_add and the attribute
        // files.
        if (fn)
            fn(cont, dev, &ic->classdev);
        else
            attribute_container_add_class_device(&ic->classdev);
        // Takes the list's own reference. Coming last, it lets a walk meet the record only after
        // fn or the default add has run.
        klist_add_tail(&ic->node, &cont->containers);
    }
    mutex_unlock(&attribute_container_mutex);
}

// Walks the records of cont, handing each (with a reference held) to fn until it returns true.
template <typename F> static void for_each_ic(attribute_container *cont, F fn)
{
    klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    while (klist_node *n = klist_next(&iter))
        if (fn(to_ic(n)))
            break;
    // Needed after an early break, when the iterator still holds a reference on the current
    // record.
    klist_iter_exit(&iter);
}

void attribute_container_remove_device(device *dev, attribute_container_fn fn)
{
    mutex_lock(&attribute_container_mutex);
    for (auto *cont : list_entries(&attribute_container_list, &attribute_container::node)) {
        if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
            continue;
        for_each_ic(cont, [&](internal_container *ic) {
            if (dev != ic->classdev.parent)
                return false;
            // The walk's reference keeps the record alive after it leaves the list, so the steps
            // below can still use it.
            klist_del(&ic->node);
            if (fn) {
                // fn must do what the other branch does, including dropping the initial reference,
                // or the record is never freed.
                fn(cont, dev, &ic->classdev);
            } else {
                attribute_container_remove_attrs(&ic->classdev);
                device_unregister(&ic->classdev);
            }
            return false;
        });
    }
    mutex_unlock(&attribute_container_mutex);
}

// Calls fn for the class devices of dev in cont (or once with none); on a failure, undo for
// the ones before the failing one.
static int do_attribute_container_device_trigger_safe(device *dev, attribute_container *cont,
                                                      attribute_container_fn fn, attribute_container_fn undo)
{
    if (attribute_container_no_classdevs(cont))
        return fn(cont, dev, nullptr);
    int ret = 0;
    device *failed = nullptr;
    for_each_ic(cont, [&](internal_container *ic) {
        if (dev != ic->classdev.parent)
            return false;
        ret = fn(cont, dev, &ic->classdev);
        if (ret)
            failed = &ic->classdev;
        return ret != 0;
    });
    if (!ret || !undo)
        return ret;
    // Runs forwards from the start and stops at the failing record: with records 1, 2 and 3 of dev
    // and a failure at 3, undo is called for 1 and then 2.
    for_each_ic(cont, [&](internal_container *ic) {
        if (&ic->classdev == failed)
            return true;
        if (dev == ic->classdev.parent)
            undo(cont, dev, &ic->classdev);
        return false;
    });
    return ret;
}

int attribute_container_device_trigger_safe(device *dev, attribute_container_fn fn, attribute_container_fn undo)
{
    attribute_container *failed = nullptr;
    int ret = 0;
    mutex_lock(&attribute_container_mutex);
    for (auto *cont : list_entries(&attribute_container_list, &attribute_container::node)) {
        if (!cont->match(cont, dev))
            continue;
        ret = do_attribute_container_device_trigger_safe(dev, cont, fn, undo);
        if (ret) {
            failed = cont;
            break;
        }
    }
    // The failing container has already undone its own records in the helper, so this walk covers
    // just the matching containers before it. A failure without an undo function only warns and
    // returns the error.
    if (ret && !WARN_ON(!undo)) {
        for (auto *cont : list_entries(&attribute_container_list, &attribute_container::node)) {
            if (cont == failed)
                break;
            if (!cont->match(cont, dev))
                continue;
            // undo is passed as the function to run, with no undo of its own. A nonzero result
            // from it ends that container's walk early.
            do_attribute_container_device_trigger_safe(dev, cont, undo, nullptr);
        }
    }
    mutex_unlock(&attribute_container_mutex);
    return ret;
}

void attribute_container_device_trigger(device *dev, attribute_container_fn fn)
{
    mutex_lock(&attribute_container_mutex);
    for (auto *cont : list_entries(&attribute_container_list, &attribute_container::node)) {
        if (!cont->match(cont, dev))
            continue;
        if (attribute_container_no_classdevs(cont)) {
            // Results of fn are ignored here, so one failure does not keep later containers or
            // records from being called.
            fn(cont, dev, nullptr);
            continue;
        }
        for_each_ic(cont, [&](internal_container *ic) {
            if (dev == ic->classdev.parent)
                fn(cont, dev, &ic->classdev);
            return false;
        });
    }
    mutex_unlock(&attribute_container_mutex);
}

int attribute_container_add_attrs(device *classdev)
{
    attribute_container *cont = attribute_container_classdev_to_container(classdev);
    device_attribute **attrs = cont->attrs;
    if (!attrs && !cont->grp)
        return 0;
    // A container describes its attributes either as a null-terminated array or as one group;
    // setting both stops the kernel here.
    BUG_ON(attrs && cont->grp);
    if (cont->grp)
        return sysfs_create_group(&classdev->kobj, cont->grp);
    for (int i = 0; attrs[i]; i++) {
        int error = device_create_file(classdev, attrs[i]);
        if (error)
            return error;
    }
    return 0;
}

int attribute_container_add_class_device(device *classdev)
{
    // Must come first, since it creates the sysfs directory that the attribute files go into.
    int error = device_add(classdev);
    if (error)
        return error;
    return attribute_container_add_attrs(classdev);
}

void attribute_container_remove_attrs(device *classdev)
{
    attribute_container *cont = attribute_container_classdev_to_container(classdev);
    device_attribute **attrs = cont->attrs;
    if (!attrs && !cont->grp)
        return;
    if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
        return;
    }
    for (int i = 0; attrs[i]; i++)
        device_remove_file(classdev, attrs[i]);
}

void attribute_container_class_device_del(device *classdev)
{
    // Goes before device_del, while the directory still exists. The caller still holds its
    // reference afterwards.
    attribute_container_remove_attrs(classdev);
    device_del(classdev);
}

device *attribute_container_find_class_device(attribute_container *cont, device *dev)
{
    device *cdev = nullptr;
    for_each_ic(cont, [&](internal_container *ic) {
        if (ic->classdev.parent == dev) {
            // The first match wins, and the pointer is returned without a new reference, so the
            // caller must keep the class device alive by other means.
            cdev = &ic->classdev;
            return true;
        }
        return false;
    });
    return cdev;
}

} // namespace vorel
