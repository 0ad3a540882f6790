// Attribute containers: a container gives every device its match accepts a companion class
// device (named like the device, parented to it) that carries the container's attributes.
// A container flagged ATTRIBUTE_CONTAINER_NO_CLASSDEVS has none and only runs its callers'
// functions.
#pragma once

#include <vorel/klist.h>
#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct attribute_group;
struct device;
struct device_attribute;
struct device_class;

constexpr unsigned long ATTRIBUTE_CONTAINER_NO_CLASSDEVS = 0x01;

struct attribute_container {
    list_head node;
    klist containers;
    const device_class *class_;
    const attribute_group *grp;
    device_attribute **attrs;
    int (*match)(attribute_container *cont, device *dev);
    unsigned long flags;
};

inline bool attribute_container_no_classdevs(const attribute_container *atc)
{
    return atc->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

inline void attribute_container_set_no_classdevs(attribute_container *atc)
{
    atc->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

// The functions the walks call: (container, device, class device or null).
typedef int (*attribute_container_fn)(attribute_container *cont, device *dev, device *classdev);

int attribute_container_register(attribute_container *cont);
int attribute_container_unregister(attribute_container *cont);
void attribute_container_add_device(device *dev, attribute_container_fn fn);
void attribute_container_remove_device(device *dev, attribute_container_fn fn);
void attribute_container_device_trigger(device *dev, attribute_container_fn fn);
int attribute_container_device_trigger_safe(device *dev, attribute_container_fn fn, attribute_container_fn undo);
int attribute_container_add_class_device(device *classdev);
int attribute_container_add_attrs(device *classdev);
void attribute_container_remove_attrs(device *classdev);
void attribute_container_class_device_del(device *classdev);
device *attribute_container_find_class_device(attribute_container *cont, device *dev);
attribute_container *attribute_container_classdev_to_container(device *classdev);

} // namespace vorel
