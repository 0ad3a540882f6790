// The serio bus: byte-oriented serial input ports (a serial line under the serport discipline,
// the ports of a PC keyboard controller) and the drivers of the devices behind them.  A port
// hands received bytes to its bound driver from interrupt context; registration, binding,
// rescans and reconnects run from an event queue on the long-running system workqueue
// (drivers/input/serio/serio.cpp).
#pragma once

#include <vorel/device.h>
#include <vorel/interrupt.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

#include <uapi/vorel/serio.h>

namespace vorel {

struct module;
struct serio_driver;

struct serio_id {
    u8 type;
    u8 extra;
    u8 id;
    u8 proto;
};

struct serio_port {
    void *port_data;
    char name[32];
    char phys[32];
    char firmware_id[128];
    bool manual_bind;
    serio_id id;
    spinlock_t lock; // guards drv against the interrupt path
    int (*write)(serio_port *port, u8 byte);
    int (*open)(serio_port *port);
    void (*close)(serio_port *port);
    int (*start)(serio_port *port);
    void (*stop)(serio_port *port);
    serio_port *parent;
    list_head child_node;
    list_head children;
    unsigned int depth;
    serio_driver *drv;
    mutex drv_mutex;
    device dev;
    list_head node;
    mutex *ps2_cmd_mutex; // shared by ports that must not run PS/2 commands concurrently
};

inline serio_port *to_serio_port(device *d) { return container_of(d, serio_port, dev); }
inline const serio_port *to_serio_port(const device *d) { return container_of(const_cast<device *>(d), serio_port, dev); }

struct serio_driver {
    const char *description;
    const serio_id *id_table; // ends at the first row whose type and proto are both 0
    bool manual_bind;
    void (*write_wakeup)(serio_port *port);
    irqreturn_t (*interrupt)(serio_port *port, u8 byte, unsigned int flags);
    int (*connect)(serio_port *port, serio_driver *drv);
    int (*reconnect)(serio_port *port);
    int (*fast_reconnect)(serio_port *port);
    void (*disconnect)(serio_port *port);
    void (*cleanup)(serio_port *port);
    device_driver driver;
};

inline serio_driver *to_serio_driver(const device_driver *d)
{
    return container_of(const_cast<device_driver *>(d), serio_driver, driver);
}

extern const bus_type serio_bus;

int serio_open(serio_port *port, serio_driver *drv);
void serio_close(serio_port *port);
void serio_rescan(serio_port *port);
void serio_reconnect(serio_port *port);
irqreturn_t serio_interrupt(serio_port *port, u8 byte, unsigned int flags);

void __serio_register_port(serio_port *port, module *owner);
inline void serio_register_port(serio_port *port) { __serio_register_port(port, nullptr); }
void serio_unregister_port(serio_port *port);
void serio_unregister_child_port(serio_port *port);

int __serio_register_driver(serio_driver *drv, module *owner, const char *mod_name);
inline int serio_register_driver(serio_driver *drv) { return __serio_register_driver(drv, nullptr, nullptr); }
void serio_unregister_driver(serio_driver *drv);

// A byte to the device: -1 when the port cannot send.
inline int serio_write(serio_port *port, u8 byte) { return port->write ? port->write(port, byte) : -1; }
inline void serio_drv_write_wakeup(serio_port *port)
{
    if (port->drv && port->drv->write_wakeup)
        port->drv->write_wakeup(port);
}

inline void *serio_get_drvdata(serio_port *port) { return dev_get_drvdata(&port->dev); }
inline void serio_set_drvdata(serio_port *port, void *data) { dev_set_drvdata(&port->dev, data); }

// Pausing reception holds the port lock with interrupts off, so no byte reaches the driver.
inline void serio_pause_rx(serio_port *port) { spin_lock_irq(&port->lock); }
inline void serio_continue_rx(serio_port *port) { spin_unlock_irq(&port->lock); }

// Start-up of the bus and of its providers and drivers.
int serio_init();
int serport_init();
int i8042_init();
int atkbd_init();

} // namespace vorel
