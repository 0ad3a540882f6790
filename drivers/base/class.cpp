// Device classes: registration of a class and its /sys/class/<name> directory, class
// attribute files, the walks over a class's devices, class interfaces, the "compat" class
// directories that hold only links, and the /sys/class and /sys/firmware roots.
#include "base.h"

#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// Keeps a private record, a subsys_private, for each registered class and finds it again by
// searching class_kset for the class pointer. class_register builds the record and adds it to the
// set; the calls for attribute files, walks, interfaces and unregistering begin with
// class_to_subsys, which hands back a reference they must put. Device walks run over the record's
// klist through class_dev_iter, and interfaces hang on its list under mtx. classes_init has to
// create class_kset before a class or a compat directory can be made.
kset *class_kset;
kobject *firmware_kobj;

// Returns the record with a reference that the caller must put, or null for a null or unregistered
// class. The reference is taken under the lock, so the record cannot leave the list and be freed
// between the match and the return.
subsys_private *class_to_subsys(const device_class *cls)
{
    if (!cls || !class_kset)
        return nullptr;
    subsys_private *sp = nullptr;
    spin_lock(&class_kset->members_lock);
    for (kobject *kobj : list_entries(&class_kset->members, &kobject::kset_links)) {
        subsys_private *s = to_subsys_private(kobj);
        if (s->class_ == cls) {
            sp = subsys_get(s);
            break;
        }
    }
    spin_unlock(&class_kset->members_lock);
    return sp;
}

// After the put, the pointer is only tested for null and never followed, as the record may be gone
// by then.
bool class_is_registered(const device_class *cls)
{
    subsys_private *sp = class_to_subsys(cls);
    subsys_put(sp);
    return sp;
}

// The class kobject kind.

static ssize_t class_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
    auto *class_attr = container_of(attr, class_attribute, attr);
    subsys_private *cp = to_subsys_private(kobj);
    return class_attr->show ? class_attr->show(cp->class_, class_attr, buf) : -EIO;
}

static ssize_t class_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
    auto *class_attr = container_of(attr, class_attribute, attr);
    subsys_private *cp = to_subsys_private(kobj);
    return class_attr->store ? class_attr->store(cp->class_, class_attr, buf, count) : -EIO;
}

// Runs when the last reference to the record is dropped. The class's own hook may free the class,
// as class_create_release does, so cls is not touched after it; the record is a separate
// allocation and is freed last.
static void class_release(kobject *kobj)
{
    subsys_private *cp = to_subsys_private(kobj);
    const device_class *cls = cp->class_;
    if (cls->class_release)
        cls->class_release(cls);
    kfree(cp);
}

static const kobj_ns_type_ops *class_child_ns_type(const kobject *kobj)
{
    return to_subsys_private(const_cast<kobject *>(kobj))->class_->ns_type;
}

static const sysfs_ops class_sysfs_ops = {class_attr_show, class_attr_store};

static const kobj_type class_ktype = {
    .release = class_release,
    .sysfs_ops = &class_sysfs_ops,
    .child_ns_type = class_child_ns_type,
};

int class_create_file_ns(const device_class *cls, const class_attribute *attr, const namespace_common *ns)
{
    subsys_private *sp = class_to_subsys(cls);
    if (!sp)
        return -EINVAL;
    int error = sysfs_create_file_ns(&sp->subsys.kobj, &attr->attr, ns);
    subsys_put(sp);
    return error;
}

void class_remove_file_ns(const device_class *cls, const class_attribute *attr, const namespace_common *ns)
{
    subsys_private *sp = class_to_subsys(cls);
    if (!sp)
        return;
    sysfs_remove_file_ns(&sp->subsys.kobj, &attr->attr, ns);
    subsys_put(sp);
}

// The glue-directory kset: initialised, never in sysfs.
static const kobj_type glue_kset_ktype = {.sysfs_ops = &kobj_sysfs_ops};

int class_register(const device_class *cls)
{
    // ns_type and namespace_ must be given together or not at all; either one alone is refused
    // before anything is allocated.
    if (cls->ns_type && !cls->namespace_) {
        pr_err("%s: class '%s' does not have namespace\n", "class_register", cls->name);
        return -EINVAL;
    }
    if (!cls->ns_type && cls->namespace_) {
        pr_err("%s: class '%s' does not have ns_type\n", "class_register", cls->name);
        return -EINVAL;
    }
    auto *cp = static_cast<subsys_private *>(kzalloc(sizeof(subsys_private), GFP_KERNEL));
    if (!cp)
        return -ENOMEM;
    // A node on the klist holds a reference to its device, so a walk standing on a device keeps it
    // from being freed.
    klist_init(
        &cp->klist_devices, [](klist_node *n) { get_device(to_device_private_class(n)->dev); },
        [](klist_node *n) { put_device(to_device_private_class(n)->dev); });
    INIT_LIST_HEAD(&cp->interfaces);
    kset_init(&cp->glue_dirs);
    cp->glue_dirs.kobj.ktype = &glue_kset_ktype;
    mutex_init(&cp->mtx);
    int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
    if (error) {
        kfree(cp);
        return error;
    }
    cp->subsys.kobj.kset = class_kset;
    cp->subsys.kobj.ktype = &class_ktype;
    // Set before kset_register, because from then on class_to_subsys can meet the record and
    // compares this field.
    cp->class_ = cls;

    error = kset_register(&cp->subsys);
    if (error) {
        kfree(cp);
        return error;
    }
    error = sysfs_create_groups(&cp->subsys.kobj, cls->class_groups);
    if (error) {
        // Undone by hand and not with a put, since dropping the last reference would run
        // class_release and with it the class's own hook. class_create frees its class itself
        // after a failure, so that would free it twice.
        kobject_del(&cp->subsys.kobj);
        kfree_const(cp->subsys.kobj.name);
        kfree(cp);
        return error;
    }
    return 0;
}

// The reference from the lookup keeps the record alive while kset_unregister drops the one from
// registration. The final put may free both the record and a class made by class_create, so cls
// must not be used afterwards.
void class_unregister(const device_class *cls)
{
    subsys_private *sp = class_to_subsys(cls);
    if (!sp)
        return;
    sysfs_remove_groups(&sp->subsys.kobj, cls->class_groups);
    kset_unregister(&sp->subsys);
    subsys_put(sp);
}

static void class_create_release(const device_class *cls) { kfree(cls); }

// Returns an error pointer on failure, never null. The name pointer is stored as it is, so the
// string must last as long as the class.
device_class *class_create(const char *name)
{
    auto *cls = static_cast<device_class *>(kzalloc(sizeof(device_class), GFP_KERNEL));
    if (!cls)
        return static_cast<device_class *>(ERR_PTR(-ENOMEM));
    cls->name = name;
    cls->class_release = class_create_release;
    int retval = class_register(cls);
    if (retval) {
        kfree(cls);
        return static_cast<device_class *>(ERR_PTR(retval));
    }
    return cls;
}

void class_destroy(const device_class *cls)
{
    // Takes the result of a failed class_create as well, and does nothing with it.
    if (IS_ERR_OR_NULL(cls))
        return;
    class_unregister(cls);
}

// Walks.

void class_dev_iter_init(class_dev_iter *iter, const device_class *cls, const device *start, const device_type *type)
{
    subsys_private *sp = class_to_subsys(cls);
    // Zeroed before the test, so for an unregistered class sp stays null, class_dev_iter_next
    // returns null at once and class_dev_iter_exit does nothing.
    memset(iter, 0, sizeof(*iter));
    if (!sp) {
        pr_crit("%s: class %p was not registered yet\n", "class_dev_iter_init", cls);
        return;
    }
    // The walk begins with the device after start, not with start itself. A null start, or one
    // without its private part, means the beginning of the list.
    klist_node *start_knode = start && start->private_part ? &start->private_part->knode_class : nullptr;
    klist_iter_init_node(&sp->klist_devices, &iter->ki, start_knode);
    iter->type = type;
    iter->sp = sp;
}

// Skips devices of another type when the iterator has one. The caller gets no reference of its
// own: the device is held only until the next step or the exit.
device *class_dev_iter_next(class_dev_iter *iter)
{
    if (!iter->sp)
        return nullptr;
    for (;;) {
        klist_node *knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        device *dev = to_device_private_class(knode)->dev;
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

void class_dev_iter_exit(class_dev_iter *iter)
{
    if (!iter->sp)
        return;
    klist_iter_exit(&iter->ki);
    subsys_put(iter->sp);
}

// Stops at the first nonzero result from fn and returns it; 0 means every device was visited or
// there was none.
int class_for_each_device(const device_class *cls, const device *start, void *data, int (*fn)(device *, void *))
{
    if (!cls)
        return -EINVAL;
    subsys_private *sp = class_to_subsys(cls);
    if (!sp) {
        WARN(1, "%s called for class '%s' before it was registered", "class_for_each_device", cls->name);
        return -EINVAL;
    }
    class_dev_iter iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    int error = 0;
    while (device *dev = class_dev_iter_next(&iter)) {
        error = fn(dev, data);
        if (error)
            break;
    }
    class_dev_iter_exit(&iter);
    subsys_put(sp);
    return error;
}

device *class_find_device(const device_class *cls, const device *start, const void *data,
                          int (*match)(device *, const void *))
{
    if (!cls)
        return nullptr;
    subsys_private *sp = class_to_subsys(cls);
    if (!sp) {
        WARN(1, "%s called for class '%s' before it was registered", "class_find_device", cls->name);
        return nullptr;
    }
    class_dev_iter iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    device *dev;
    while ((dev = class_dev_iter_next(&iter)))
        if (match(dev, data)) {
            // Taken before the iterator lets go of the device, so the result outlives the walk and
            // the caller must put it. When nothing matches, the loop ends with dev null, and that
            // is returned.
            get_device(dev);
            break;
        }
    class_dev_iter_exit(&iter);
    subsys_put(sp);
    return dev;
}

// Interfaces.

int class_interface_register(class_interface *class_intf)
{
    if (!class_intf || !class_intf->class_)
        return -ENODEV;
    const device_class *parent = class_intf->class_;
    subsys_private *sp = class_to_subsys(parent);
    if (!sp)
        return -EINVAL;
    // The lookup's reference is kept while the interface is registered.
    mutex_lock(&sp->mtx);
    list_add_tail(&class_intf->node, &sp->interfaces);
    if (class_intf->add_dev) {
        class_dev_iter iter;
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        // add_dev is called for the devices already present, with mtx held, so it must not
        // register or unregister an interface of the same class: that would wait for the same
        // mutex.
        while (device *dev = class_dev_iter_next(&iter))
            class_intf->add_dev(dev);
        class_dev_iter_exit(&iter);
    }
    mutex_unlock(&sp->mtx);
    return 0;
}

void class_interface_unregister(class_interface *class_intf)
{
    const device_class *parent = class_intf->class_;
    if (!parent)
        return;
    subsys_private *sp = class_to_subsys(parent);
    if (!sp)
        return;
    mutex_lock(&sp->mtx);
    list_del_init(&class_intf->node);
    if (class_intf->remove_dev) {
        class_dev_iter iter;
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while (device *dev = class_dev_iter_next(&iter))
            class_intf->remove_dev(dev);
        class_dev_iter_exit(&iter);
    }
    mutex_unlock(&sp->mtx);
    // One put is for the lookup above and the other for the reference that
    // class_interface_register kept, so each unregister must match one successful register.
    subsys_put(sp);
    subsys_put(sp);
}

ssize_t show_class_attr_string(const device_class *, const class_attribute *attr, char *buf)
{
    // The attribute must be the attr member of a class_attribute_string, as the string is found
    // from its address.
    auto *cs = container_of(const_cast<class_attribute *>(attr), class_attribute_string, attr);
    return sysfs_emit(buf, "%s\n", cs->str);
}

// Compat classes.

class_compat *class_compat_register(const char *name)
{
    auto *cls = static_cast<class_compat *>(kmalloc(sizeof(class_compat), GFP_KERNEL));
    if (!cls)
        return nullptr;
    // The directory has the class root as parent but does not join class_kset, so class_to_subsys
    // never meets it and mistakes it for a subsys_private. Both failures here return null, not an
    // error pointer.
    cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
    if (!cls->kobj) {
        kfree(cls);
        return nullptr;
    }
    return cls;
}

void class_compat_unregister(class_compat *cls)
{
    kobject_put(cls->kobj);
    kfree(cls);
}

int class_compat_create_link(class_compat *cls, device *dev)
{
    return sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
}

void class_compat_remove_link(class_compat *cls, device *dev)
{
    // The link is looked up by the device's present name, which must still be the one it had when
    // the link was made.
    sysfs_remove_link(cls->kobj, dev_name(dev));
}

// Start-up.

int classes_init()
{
    class_kset = kset_create_and_add("class", nullptr, nullptr);
    return class_kset ? 0 : -ENOMEM;
}

int firmware_init()
{
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    return firmware_kobj ? 0 : -ENOMEM;
}

} // namespace vorel
