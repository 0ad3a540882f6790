// Transport classes on attribute containers.  A transport device's owner calls, in order:
// setup (class devices made, not yet visible), add (visible with their attributes and the
// statistics and encryption groups), configure (any number of times), remove (hidden), and
// destroy (released).  An anonymous class's container has no class devices: its walks only
// run the hooks.
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/sysfs.h>
#include <vorel/transport_class.h>

namespace vorel {

int transport_class_register(transport_class *tclass) { return class_register(&tclass->class_); }

void transport_class_unregister(transport_class *tclass) { class_unregister(&tclass->class_); }

static int anon_transport_dummy_function(transport_container *, device *, device *)
{
    // An anonymous class's hooks do nothing unless its owner sets them.
    return 0;
}

int anon_transport_class_register(anon_transport_class *atc)
{
    atc->container.class_ = &atc->tclass.class_;
    attribute_container_set_no_classdevs(&atc->container);
    int error = attribute_container_register(&atc->container);
    if (error)
        return error;
    atc->tclass.setup = anon_transport_dummy_function;
    atc->tclass.remove = anon_transport_dummy_function;
    return 0;
}

void anon_transport_class_unregister(anon_transport_class *atc)
{
    // An anonymous container holds no class devices, so this cannot fail.
    WARN_ON(attribute_container_unregister(&atc->container));
}

static transport_class *container_tclass(attribute_container *cont) { return class_to_transport_class(cont->class_); }

static int transport_setup_classdev(attribute_container *cont, device *dev, device *classdev)
{
    transport_class *tclass = container_tclass(cont);
    if (tclass->setup)
        tclass->setup(attribute_container_to_transport_container(cont), dev, classdev);
    return 0;
}

void transport_setup_device(device *dev) { attribute_container_add_device(dev, transport_setup_classdev); }

static int transport_remove_classdev(attribute_container *cont, device *dev, device *classdev)
{
    transport_class *tclass = container_tclass(cont);
    // An anonymous container is no transport container: only its hooks are reached.
    if (attribute_container_no_classdevs(cont)) {
        if (tclass->remove)
            tclass->remove(nullptr, dev, classdev);
        return 0;
    }
    transport_container *tcont = attribute_container_to_transport_container(cont);
    if (tclass->remove)
        tclass->remove(tcont, dev, classdev);
    if (tcont->statistics)
        sysfs_remove_group(&classdev->kobj, tcont->statistics);
    if (tcont->encryption)
        sysfs_remove_group(&classdev->kobj, tcont->encryption);
    attribute_container_class_device_del(classdev);
    return 0;
}

static int transport_add_class_device(attribute_container *cont, device *dev, device *classdev)
{
    // Anonymous classes have nothing to show.
    if (!classdev)
        return 0;
    transport_class *tclass = container_tclass(cont);
    transport_container *tcont = attribute_container_to_transport_container(cont);
    int error = device_add(classdev);
    if (error)
        goto err_remove;
    error = attribute_container_add_attrs(classdev);
    if (error)
        goto err_del;
    if (tcont->statistics) {
        error = sysfs_create_group(&classdev->kobj, tcont->statistics);
        if (error)
            goto err_del;
    }
    if (tcont->encryption) {
        error = sysfs_create_group(&classdev->kobj, tcont->encryption);
        if (error)
            goto err_del_statistics;
    }
    return 0;

err_del_statistics:
    sysfs_remove_group(&classdev->kobj, tcont->statistics);
err_del:
    // Deleting the class device takes whatever of its files were made.
    device_del(classdev);
err_remove:
    if (tclass->remove)
        tclass->remove(tcont, dev, classdev);
    return error;
}

int transport_add_device(device *dev)
{
    return attribute_container_device_trigger_safe(dev, transport_add_class_device, transport_remove_classdev);
}

static int transport_configure(attribute_container *cont, device *dev, device *cdev)
{
    transport_class *tclass = container_tclass(cont);
    if (tclass->configure)
        tclass->configure(attribute_container_no_classdevs(cont) ? nullptr : attribute_container_to_transport_container(cont),
                          dev, cdev);
    return 0;
}

void transport_configure_device(device *dev) { attribute_container_device_trigger(dev, transport_configure); }

void transport_remove_device(device *dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }

static int transport_destroy_classdev(attribute_container *cont, device *, device *classdev)
{
    if (!attribute_container_no_classdevs(cont))
        put_device(classdev);
    return 0;
}

void transport_destroy_device(device *dev) { attribute_container_remove_device(dev, transport_destroy_classdev); }

} // namespace vorel
