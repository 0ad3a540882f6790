// Transport classes: attribute containers whose class devices carry a transport's attributes
// (with optional statistics and encryption groups), and whose setup, configure and remove
// hooks run at the points of a transport device's life: setup, add, configure, remove,
// destroy.  An anonymous transport class has no class devices and only runs its hooks.
#pragma once

#include <vorel/attribute_container.h>
#include <vorel/device.h>

namespace vorel {

struct transport_container;

struct transport_class {
    device_class class_;
    int (*setup)(transport_container *tc, device *dev, device *cdev);
    int (*configure)(transport_container *tc, device *dev, device *cdev);
    int (*remove)(transport_container *tc, device *dev, device *cdev);
};

struct transport_container {
    attribute_container ac;
    const attribute_group *statistics;
    const attribute_group *encryption;
};

struct anon_transport_class {
    transport_class tclass;
    attribute_container container;
};

inline transport_class *class_to_transport_class(const device_class *c)
{
    return container_of(const_cast<device_class *>(c), transport_class, class_);
}

inline transport_container *attribute_container_to_transport_container(attribute_container *ac)
{
    return container_of(ac, transport_container, ac);
}

int transport_class_register(transport_class *tclass);
void transport_class_unregister(transport_class *tclass);
int anon_transport_class_register(anon_transport_class *atc);
void anon_transport_class_unregister(anon_transport_class *atc);

void transport_setup_device(device *dev);
int transport_add_device(device *dev);
void transport_configure_device(device *dev);
void transport_remove_device(device *dev);
void transport_destroy_device(device *dev);

} // namespace vorel
