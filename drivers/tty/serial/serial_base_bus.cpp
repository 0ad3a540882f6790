// The "serial-base" bus: a controller device for each (parent device, controller number) and a
// port device below it for each registered UART port, the "ctrl" driver that binds the
// controllers, and the bus start-up.  The devices carry the port's firmware node; until the bus
// is up, creating one is deferred.
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/fwnode.h>
#include <vorel/init.h>
#include <vorel/serial_core.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Becomes true once the bus and both drivers are registered; serial_base_device_init reads it to
// decide whether a device can be created yet.
bool serial_base_initialized = false;

namespace {

const device_type serial_ctrl_type = {.name = "ctrl"};
const device_type serial_port_type = {.name = "port"};

// Pairs a device with a driver by the device's type pointer and the first four characters of the
// driver's name. A "ctrl" device goes to serial_ctrl_driver, a "port" device to a driver whose
// name begins with "port", and other combinations give 0.
int serial_base_match(device *dev, const device_driver *drv)
{
    if (dev->type == &serial_ctrl_type && !strncmp(serial_ctrl_type.name, drv->name, 4))
        return 1;
    if (dev->type == &serial_port_type && !strncmp(serial_port_type.name, drv->name, 4))
        return 1;
    return 0;
}

} // namespace

const bus_type serial_base_bus_type = {
    .name = "serial-base",
    .match = serial_base_match,
};

int serial_base_driver_register(device_driver *driver)
{
    driver->bus = &serial_base_bus_type;
    return driver_register(driver);
}

void serial_base_driver_unregister(device_driver *driver) { driver_unregister(driver); }

namespace {

// Both kinds of device: the bus, the parent, the parent's firmware node and no offlining.
int serial_base_device_init(uart_port *port, device *dev, device *parent_dev, const device_type *type,
                            void (*release)(device *dev), unsigned int ctrl_id, unsigned int port_id)
{
    device_initialize(dev);
    dev->type = type;
    dev->parent = parent_dev;
    dev->bus = &serial_base_bus_type;
    dev->release = release;
    dev->offline_disabled = true;
    // The reference on the parent's node is taken before the early return below, so both release
    // functions can drop it even when creation was deferred or failed.
    device_set_node(dev, fwnode_handle_get(dev_fwnode(parent_dev)));
    if (!serial_base_initialized)
        return -EPROBE_DEFER;
    if (type == &serial_ctrl_type)
        return dev_set_name(dev, "%s:%u", dev_name(port->dev), ctrl_id);
    // Under a parent named "uart" with ctrl_id 0 and port_id 1, the controller becomes "uart:0"
    // and the port "uart:0.1".
    return dev_set_name(dev, "%s:%u.%u", dev_name(port->dev), ctrl_id, port_id);
}

void serial_base_ctrl_release(device *dev)
{
    auto *ctrl_dev = container_of(dev, serial_ctrl_device, dev);
    fwnode_handle_put(dev->fwnode);
    ida_destroy(&ctrl_dev->port_ida);
    kfree(ctrl_dev);
}

void serial_base_port_release(device *dev)
{
    auto *port_dev = container_of(dev, serial_port_device, dev);
    fwnode_handle_put(dev->fwnode);
    kfree(port_dev);
}

} // namespace

serial_ctrl_device *serial_base_ctrl_add(uart_port *port, device *parent)
{
    auto *ctrl_dev = static_cast<serial_ctrl_device *>(kzalloc(sizeof(serial_ctrl_device), GFP_KERNEL));
    if (!ctrl_dev)
        return ERR_PTR<serial_ctrl_device>(-ENOMEM);
    ida_init(&ctrl_dev->port_ida);
    int err = serial_base_device_init(port, &ctrl_dev->dev, parent, &serial_ctrl_type, serial_base_ctrl_release,
                                      port->ctrl_id, 0);
    if (!err)
        err = device_add(&ctrl_dev->dev);
    if (err) {
        // After device_initialize the structure belongs to its reference count. put_device ends in
        // serial_base_ctrl_release, which also drops the node reference and destroys the IDA; a
        // bare kfree would leak the node.
        put_device(&ctrl_dev->dev);
        return ERR_PTR<serial_ctrl_device>(err);
    }
    return ctrl_dev;
}

void serial_base_ctrl_device_remove(serial_ctrl_device *ctrl_dev)
{
    if (!ctrl_dev)
        return;
    // device_del takes the device off the bus, and put_device then drops the reference held since
    // device_initialize, which frees it once other holders are done.
    device_del(&ctrl_dev->dev);
    put_device(&ctrl_dev->dev);
}

serial_port_device *serial_base_port_add(uart_port *port, serial_ctrl_device *ctrl_dev)
{
    auto *port_dev = static_cast<serial_port_device *>(kzalloc(sizeof(serial_port_device), GFP_KERNEL));
    if (!port_dev)
        return ERR_PTR<serial_port_device>(-ENOMEM);
    // A port asking for a number gets exactly that one; else the lowest free.
    unsigned int min = port->port_id, max = port->port_id ? port->port_id : ~0u;
    // A port_id of 0 counts as no request and gives the range 0 to ~0u; a port_id of 3 gives 3 to
    // 3, which fails if 3 is taken.
    int id = ida_alloc_range(&ctrl_dev->port_ida, min, max, GFP_KERNEL);
    if (id < 0) {
        // kfree is right at this point because the embedded device has not been initialised;
        // further down it has to be put_device.
        kfree(port_dev);
        return ERR_PTR<serial_port_device>(id);
    }
    port->port_id = unsigned(id);
    int err = serial_base_device_init(port, &port_dev->dev, &ctrl_dev->dev, &serial_port_type,
                                      serial_base_port_release, port->ctrl_id, port->port_id);
    if (!err) {
        port_dev->port = port;
        err = device_add(&port_dev->dev);
    }
    if (err) {
        // This frees port_dev, so the number is given back from the local id.
        put_device(&port_dev->dev);
        ida_free(&ctrl_dev->port_ida, unsigned(id));
        return ERR_PTR<serial_port_device>(err);
    }
    return port_dev;
}

void serial_base_port_device_remove(serial_port_device *port_dev)
{
    if (!port_dev)
        return;
    // Controller and number are looked up before the device goes. The number returns to the
    // controller's IDA, so a port device has to be removed before its controller.
    auto *ctrl_dev = container_of(port_dev->dev.parent, serial_ctrl_device, dev);
    unsigned int port_id = port_dev->port->port_id;
    device_del(&port_dev->dev);
    ida_free(&ctrl_dev->port_ida, port_id);
    put_device(&port_dev->dev);
}

// -- The "ctrl" driver and the bus start-up ---------------------------------------------------

namespace {

int serial_ctrl_probe(device *) { return 0; }
int serial_ctrl_remove(device *) { return 0; }

device_driver serial_ctrl_driver = {
    .name = "ctrl",
    .suppress_bind_attrs = true,
    .probe = serial_ctrl_probe,
    .remove = serial_ctrl_remove,
};

int serial_base_ctrl_init() { return serial_base_driver_register(&serial_ctrl_driver); }
void serial_base_ctrl_exit() { serial_base_driver_unregister(&serial_ctrl_driver); }

} // namespace

int serial_ctrl_register_port(uart_driver *drv, uart_port *port) { return serial_core_register_port(drv, port); }
void serial_ctrl_unregister_port(uart_driver *drv, uart_port *port) { serial_core_unregister_port(drv, port); }

// The "port" driver (serial_port.cpp).
int serial_base_port_init();
void serial_base_port_exit();

int serial_base_init()
{
    // The bus comes first because both drivers register on it. The labels below undo the steps in
    // reverse, starting from the last one that worked.
    int ret = bus_register(&serial_base_bus_type);
    if (ret)
        return ret;
    ret = serial_base_ctrl_init();
    if (ret)
        goto err_bus_unregister;
    ret = serial_base_port_init();
    if (ret)
        goto err_ctrl_exit;
    // Set last, so that no device is added before both drivers can bind to it.
    serial_base_initialized = true;
    return 0;

err_ctrl_exit:
    serial_base_ctrl_exit();
err_bus_unregister:
    bus_unregister(&serial_base_bus_type);
    return ret;
}
arch_initcall(serial_base_init);

void serial_base_exit()
{
    serial_base_port_exit();
    serial_base_ctrl_exit();
    bus_unregister(&serial_base_bus_type);
    serial_base_initialized = false;
}

} // namespace vorel
