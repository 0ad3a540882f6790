// The faux bus: devices with no hardware behind them, made only for a sysfs presence, their
// attributes and a lifetime in the driver model.  Creation binds the device at once to the
// bus's one driver and runs the caller's probe; a failing probe fails the creation.
#pragma once

#include <vorel/device.h>

namespace vorel {

struct faux_device {
    device dev;
};

struct faux_device_ops {
    int (*probe)(faux_device *faux_dev);
    void (*remove)(faux_device *faux_dev);
};

faux_device *faux_device_create_with_groups(const char *name, device *parent, const faux_device_ops *faux_ops,
                                            const attribute_group **groups);
faux_device *faux_device_create(const char *name, device *parent, const faux_device_ops *faux_ops);
void faux_device_destroy(faux_device *faux_dev);
int faux_bus_init();

inline faux_device *to_faux_device(device *dev) { return container_of(dev, faux_device, dev); }

} // namespace vorel
