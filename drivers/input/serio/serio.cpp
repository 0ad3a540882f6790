// The serio bus: ports and drivers meet through the driver core; registration, rescans,
// reconnects and driver attachment are events queued here and handled in order by one work
// item on the long-running system workqueue, under the serio mutex that also serialises the
// ports' sysfs requests.
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kobject.h>
#include <vorel/module.h>
#include <vorel/printk.h>
#include <vorel/serio.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

DEFINE_MUTEX(serio_mutex);
LIST_HEAD(serio_list);

// Event types, in the order of their numbers.
enum serio_event_type {
    SERIO_RESCAN_PORT,
    SERIO_RECONNECT_PORT,
    SERIO_RECONNECT_SUBTREE,
    SERIO_REGISTER_PORT,
    SERIO_ATTACH_DRIVER,
};

struct serio_event {
    serio_event_type type;
    void *object;
    module *owner;
    list_head node;
};

constinit spinlock_t serio_event_lock;
LIST_HEAD(serio_event_list);

void serio_handle_event(work_item *work);
DECLARE_WORK(serio_event_work, serio_handle_event);

int serio_connect_driver(serio_port *port, serio_driver *drv)
{
    mutex_lock(&port->drv_mutex);
    int retval = drv->connect(port, drv);
    mutex_unlock(&port->drv_mutex);
    return retval;
}

int serio_reconnect_driver(serio_port *port)
{
    int retval = -1;
    mutex_lock(&port->drv_mutex);
    if (port->drv && port->drv->reconnect)
        retval = port->drv->reconnect(port);
    mutex_unlock(&port->drv_mutex);
    return retval;
}

void serio_disconnect_driver(serio_port *port)
{
    mutex_lock(&port->drv_mutex);
    if (port->drv)
        port->drv->disconnect(port);
    mutex_unlock(&port->drv_mutex);
}

bool serio_match_port(const serio_id *ids, const serio_port *port)
{
    for (; ids->type || ids->proto; ids++)
        if ((ids->type == SERIO_ANY || ids->type == port->id.type) &&
            (ids->proto == SERIO_ANY || ids->proto == port->id.proto) &&
            (ids->extra == SERIO_ANY || ids->extra == port->id.extra) &&
            (ids->id == SERIO_ANY || ids->id == port->id.id))
            return true;
    return false;
}

void serio_find_driver(serio_port *port)
{
    int error = device_attach(&port->dev);
    if (error < 0 && error != -EPROBE_DEFER)
        dev_warn(&port->dev, "device_attach() failed for %s (%s), error: %d\n", port->phys, port->name, error);
}

void serio_free_event(serio_event *event)
{
    module_put(event->owner);
    kfree(event);
}

// Drops the events for the object that directly follow with the same type: they would only
// repeat what was just done.
void serio_remove_duplicate_events(void *object, serio_event_type type)
{
    unsigned long flags;
    spin_lock_irqsave(&serio_event_lock, flags);
    for (serio_event *e : list_entries_safe(&serio_event_list, &serio_event::node)) {
        if (object != e->object)
            continue;
        if (type != e->type)
            break;
        list_del_init(&e->node);
        serio_free_event(e);
    }
    spin_unlock_irqrestore(&serio_event_lock, flags);
}

serio_event *serio_get_event()
{
    serio_event *event = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&serio_event_lock, flags);
    if (!list_empty(&serio_event_list)) {
        event = list_first_entry(&serio_event_list, &serio_event::node);
        list_del_init(&event->node);
    }
    spin_unlock_irqrestore(&serio_event_lock, flags);
    return event;
}

int serio_queue_event(void *object, module *owner, serio_event_type type)
{
    unsigned long flags;
    int retval = 0;
    spin_lock_irqsave(&serio_event_lock, flags);
    // Only the newest event for the object counts: the same request again adds nothing.
    for (serio_event *e : list_entries_reverse(&serio_event_list, &serio_event::node)) {
        if (e->object == object) {
            if (e->type == type)
                goto out;
            break;
        }
    }
    serio_event *event;
    event = static_cast<serio_event *>(kmalloc(sizeof(serio_event), GFP_ATOMIC));
    if (!event) {
        pr_err("serio: Not enough memory to queue event %d\n", int(type));
        retval = -ENOMEM;
        goto out;
    }
    if (!try_module_get(owner)) {
        pr_warn("serio: Can't get module reference, dropping event %d\n", int(type));
        kfree(event);
        retval = -EINVAL;
        goto out;
    }
    event->type = type;
    event->object = object;
    event->owner = owner;
    list_add_tail(&event->node, &serio_event_list);
    queue_work(system_long_wq, &serio_event_work);
out:
    spin_unlock_irqrestore(&serio_event_lock, flags);
    return retval;
}

// Drops every pending event for the object (a port or a driver going away).
void serio_remove_pending_events(void *object)
{
    unsigned long flags;
    spin_lock_irqsave(&serio_event_lock, flags);
    for (serio_event *e : list_entries_safe(&serio_event_list, &serio_event::node)) {
        if (e->object == object) {
            list_del_init(&e->node);
            serio_free_event(e);
        }
    }
    spin_unlock_irqrestore(&serio_event_lock, flags);
}

// The next port still waiting for registration whose parent is port (its event removed), or null.
serio_port *serio_get_pending_child(serio_port *parent)
{
    serio_port *child = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&serio_event_lock, flags);
    for (serio_event *e : list_entries(&serio_event_list, &serio_event::node)) {
        if (e->type == SERIO_REGISTER_PORT) {
            auto *port = static_cast<serio_port *>(e->object);
            if (port->parent == parent) {
                child = port;
                break;
            }
        }
    }
    spin_unlock_irqrestore(&serio_event_lock, flags);
    return child;
}

// Port attributes.

ssize_t serio_show_description(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", to_serio_port(dev)->name);
}

ssize_t modalias_show(device *dev, device_attribute *, char *buf)
{
    serio_port *port = to_serio_port(dev);
    return sysfs_emit(buf, "serio:ty%02Xpr%02Xid%02Xex%02X\n", port->id.type, port->id.proto, port->id.id,
                      port->id.extra);
}

ssize_t type_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%02x\n", to_serio_port(dev)->id.type); }
ssize_t proto_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%02x\n", to_serio_port(dev)->id.proto); }
ssize_t id_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%02x\n", to_serio_port(dev)->id.id); }
ssize_t extra_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%02x\n", to_serio_port(dev)->id.extra); }
ssize_t firmware_id_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", to_serio_port(dev)->firmware_id);
}

// Whether the written text is the first count characters of word.
bool written_is(const char *buf, size_t count, const char *word) { return count && !strncmp(buf, word, count); }

void serio_disconnect_port(serio_port *port);
void serio_reconnect_subtree(serio_port *root);

ssize_t drvctl_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    serio_port *port = to_serio_port(dev);
    int error = mutex_lock_interruptible(&serio_mutex);
    if (error)
        return error;
    if (written_is(buf, count, "none")) {
        serio_disconnect_port(port);
    } else if (written_is(buf, count, "reconnect")) {
        serio_reconnect_subtree(port);
    } else if (written_is(buf, count, "rescan")) {
        serio_disconnect_port(port);
        serio_find_driver(port);
        serio_remove_duplicate_events(port, SERIO_RESCAN_PORT);
    } else {
        // A driver of the bus by name; the written text may end in a newline.
        char name[64];
        size_t len = count < sizeof name - 1 ? count : sizeof name - 1;
        memcpy(name, buf, len);
        name[len] = 0;
        if (len && name[len - 1] == '\n')
            name[len - 1] = 0;
        device_driver *drv = name[0] ? driver_find(name, &serio_bus) : nullptr;
        if (drv) {
            serio_driver *sdrv = to_serio_driver(drv);
            serio_disconnect_port(port);
            if (sdrv->id_table && serio_match_port(sdrv->id_table, port)) {
                port->dev.driver = drv;
                if (serio_connect_driver(port, sdrv)) {
                    port->dev.driver = nullptr;
                    error = -ENODEV;
                } else {
                    error = device_bind_driver(dev);
                    if (error) {
                        dev_warn(dev, "device_bind_driver() failed for %s (%s) and %s, error: %d\n", port->phys,
                                 port->name, sdrv->description, error);
                        serio_disconnect_driver(port);
                        port->dev.driver = nullptr;
                    }
                }
            }
            serio_remove_duplicate_events(port, SERIO_RESCAN_PORT);
        } else {
            error = -EINVAL;
        }
    }
    mutex_unlock(&serio_mutex);
    return error ? error : ssize_t(count);
}

ssize_t serio_show_bind_mode(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", to_serio_port(dev)->manual_bind ? "manual" : "auto");
}

// "manual" or "auto", compared over the written length, into *manual.
int parse_bind_mode(const char *buf, size_t count, bool *manual)
{
    if (written_is(buf, count, "manual"))
        *manual = true;
    else if (written_is(buf, count, "auto"))
        *manual = false;
    else
        return -EINVAL;
    return 0;
}

ssize_t serio_set_bind_mode(device *dev, device_attribute *, const char *buf, size_t count)
{
    int error = parse_bind_mode(buf, count, &to_serio_port(dev)->manual_bind);
    return error ? error : ssize_t(count);
}

device_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};
device_attribute dev_attr_proto = {{"proto", 0444}, proto_show, nullptr};
device_attribute dev_attr_id = {{"id", 0444}, id_show, nullptr};
device_attribute dev_attr_extra = {{"extra", 0444}, extra_show, nullptr};
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
device_attribute dev_attr_description = {{"description", 0444}, serio_show_description, nullptr};
device_attribute dev_attr_drvctl = {{"drvctl", 0200}, nullptr, drvctl_store};
device_attribute dev_attr_bind_mode = {{"bind_mode", 0644}, serio_show_bind_mode, serio_set_bind_mode};
device_attribute dev_attr_firmware_id = {{"firmware_id", 0444}, firmware_id_show, nullptr};

sysfs_attribute *serio_device_id_attrs[] = {&dev_attr_type.attr, &dev_attr_proto.attr, &dev_attr_id.attr,
                                            &dev_attr_extra.attr, nullptr};
attribute_group serio_id_attr_group = {.name = "id", .attrs = serio_device_id_attrs};

sysfs_attribute *serio_device_attrs[] = {&dev_attr_modalias.attr, &dev_attr_description.attr, &dev_attr_drvctl.attr,
                                         &dev_attr_bind_mode.attr, &dev_attr_firmware_id.attr, nullptr};
attribute_group serio_device_attr_group = {.attrs = serio_device_attrs};

const attribute_group *serio_device_attr_groups[] = {&serio_id_attr_group, &serio_device_attr_group, nullptr};

void serio_release_port(device *dev) { kfree(to_serio_port(dev)); }

constinit unsigned long serio_no = 0;

void serio_init_port(serio_port *port)
{
    INIT_LIST_HEAD(&port->node);
    INIT_LIST_HEAD(&port->child_node);
    INIT_LIST_HEAD(&port->children);
    spin_lock_init(&port->lock);
    mutex_init(&port->drv_mutex);
    device_initialize(&port->dev);
    dev_set_name(&port->dev, "serio%lu", serio_no++);
    port->dev.bus = &serio_bus;
    port->dev.release = serio_release_port;
    port->dev.groups = serio_device_attr_groups;
    if (port->parent) {
        port->dev.parent = &port->parent->dev;
        port->depth = port->parent->depth + 1;
    } else {
        port->depth = 0;
    }
}

// Makes a registered port visible: children list, global list, start, device (binds a driver).
void serio_add_port(serio_port *port)
{
    serio_port *parent = port->parent;
    if (parent) {
        serio_pause_rx(parent);
        list_add_tail(&port->child_node, &parent->children);
        serio_continue_rx(parent);
    }
    list_add_tail(&port->node, &serio_list);
    if (port->start)
        port->start(port);
    int error = device_add(&port->dev);
    if (error)
        dev_err(&port->dev, "device_add() failed for %s (%s), error: %d\n", port->phys, port->name, error);
}

// Removes a port from the bus; called with the serio mutex held.
void serio_destroy_port(serio_port *port)
{
    serio_port *child;
    while ((child = serio_get_pending_child(port)) != nullptr) {
        serio_remove_pending_events(child);
        put_device(&child->dev);
    }
    if (port->stop)
        port->stop(port);
    if (port->parent) {
        serio_pause_rx(port->parent);
        list_del_init(&port->child_node);
        serio_continue_rx(port->parent);
        port->parent = nullptr;
    }
    if (device_is_registered(&port->dev))
        device_del(&port->dev);
    list_del_init(&port->node);
    serio_remove_pending_events(port);
    put_device(&port->dev);
}

// Reconnects the port; on failure it is disconnected and a driver looked for again.
int serio_reconnect_port(serio_port *port)
{
    int error = serio_reconnect_driver(port);
    if (error) {
        serio_disconnect_port(port);
        serio_find_driver(port);
    }
    return error;
}

// Reconnects the port and everything below it that still reconnects: the children of a
// port that fails are not visited.
void serio_reconnect_subtree(serio_port *root)
{
    serio_port *s = root;
    do {
        int error = serio_reconnect_port(s);
        if (!error && !list_empty(&s->children)) {
            s = list_first_entry(&s->children, &serio_port::child_node);
            continue;
        }
        // Up to the nearest ancestor (below the root) that has a next sibling.
        while (s != root) {
            serio_port *parent = s->parent;
            if (!list_is_last(&s->child_node, &parent->children)) {
                s = list_next_entry(s, &serio_port::child_node);
                break;
            }
            s = parent;
        }
    } while (s != root);
}

// Destroys the port's children depth first, then releases the port's own driver.
void serio_disconnect_port(serio_port *port)
{
    while (!list_empty(&port->children)) {
        serio_port *s = port;
        while (!list_empty(&s->children))
            s = list_first_entry(&s->children, &serio_port::child_node);
        device_release_driver(&s->dev);
        serio_destroy_port(s);
    }
    device_release_driver(&port->dev);
}

void serio_attach_driver(serio_driver *drv)
{
    int error = driver_attach(&drv->driver);
    if (error)
        pr_warn("serio: driver_attach() failed for %s with error %d\n", drv->driver.name, error);
}

void serio_handle_event(work_item *)
{
    mutex_lock(&serio_mutex);
    serio_event *event;
    while ((event = serio_get_event()) != nullptr) {
        switch (event->type) {
        case SERIO_REGISTER_PORT:
            serio_add_port(static_cast<serio_port *>(event->object));
            break;
        case SERIO_RECONNECT_PORT:
            serio_reconnect_port(static_cast<serio_port *>(event->object));
            break;
        case SERIO_RESCAN_PORT:
            serio_disconnect_port(static_cast<serio_port *>(event->object));
            serio_find_driver(static_cast<serio_port *>(event->object));
            break;
        case SERIO_RECONNECT_SUBTREE:
            serio_reconnect_subtree(static_cast<serio_port *>(event->object));
            break;
        case SERIO_ATTACH_DRIVER:
            serio_attach_driver(static_cast<serio_driver *>(event->object));
            break;
        }
        serio_remove_duplicate_events(event->object, event->type);
        serio_free_event(event);
    }
    mutex_unlock(&serio_mutex);
}

// Driver attributes.

ssize_t description_show(device_driver *drv, char *buf)
{
    serio_driver *sdrv = to_serio_driver(drv);
    return sysfs_emit(buf, "%s\n", sdrv->description ? sdrv->description : "(none)");
}

ssize_t bind_mode_show(device_driver *drv, char *buf)
{
    return sysfs_emit(buf, "%s\n", to_serio_driver(drv)->manual_bind ? "manual" : "auto");
}

ssize_t bind_mode_store(device_driver *drv, const char *buf, size_t count)
{
    int error = parse_bind_mode(buf, count, &to_serio_driver(drv)->manual_bind);
    return error ? error : ssize_t(count);
}

driver_attribute driver_attr_description = {{"description", 0444}, description_show, nullptr};
driver_attribute driver_attr_bind_mode = {{"bind_mode", 0644}, bind_mode_show, bind_mode_store};
sysfs_attribute *serio_driver_attrs[] = {&driver_attr_description.attr, &driver_attr_bind_mode.attr, nullptr};
attribute_group serio_driver_group = {.attrs = serio_driver_attrs};
const attribute_group *serio_driver_groups[] = {&serio_driver_group, nullptr};

// Bus operations.

int serio_bus_match(device *dev, const device_driver *drv)
{
    serio_port *port = to_serio_port(dev);
    serio_driver *sdrv = to_serio_driver(drv);
    if (port->manual_bind || sdrv->manual_bind)
        return 0;
    return sdrv->id_table && serio_match_port(sdrv->id_table, port);
}

int serio_uevent(const device *dev, uevent_env *env)
{
    if (!dev)
        return -ENODEV;
    const serio_port *port = to_serio_port(dev);
    if (add_uevent_var(env, "SERIO_TYPE=%02x", port->id.type) ||
        add_uevent_var(env, "SERIO_PROTO=%02x", port->id.proto) || add_uevent_var(env, "SERIO_ID=%02x", port->id.id) ||
        add_uevent_var(env, "SERIO_EXTRA=%02x", port->id.extra) ||
        add_uevent_var(env, "MODALIAS=serio:ty%02Xpr%02Xid%02Xex%02X", port->id.type, port->id.proto, port->id.id,
                       port->id.extra))
        return -ENOMEM;
    if (port->firmware_id[0] && add_uevent_var(env, "SERIO_FIRMWARE_ID=%s", port->firmware_id))
        return -ENOMEM;
    return 0;
}

int serio_driver_probe(device *dev)
{
    return serio_connect_driver(to_serio_port(dev), to_serio_driver(dev->driver));
}

void serio_driver_remove(device *dev) { serio_disconnect_driver(to_serio_port(dev)); }

void serio_shutdown(device *dev)
{
    serio_port *port = to_serio_port(dev);
    mutex_lock(&port->drv_mutex);
    if (port->drv && port->drv->cleanup)
        port->drv->cleanup(port);
    mutex_unlock(&port->drv_mutex);
}

} // namespace

const bus_type serio_bus = {
    .name = "serio",
    .drv_groups = serio_driver_groups,
    .match = serio_bus_match,
    .uevent = serio_uevent,
    .probe = serio_driver_probe,
    .remove = serio_driver_remove,
    .shutdown = serio_shutdown,
};

void serio_rescan(serio_port *port) { serio_queue_event(port, nullptr, SERIO_RESCAN_PORT); }

void serio_reconnect(serio_port *port) { serio_queue_event(port, nullptr, SERIO_RECONNECT_SUBTREE); }

void __serio_register_port(serio_port *port, module *owner)
{
    serio_init_port(port);
    serio_queue_event(port, owner, SERIO_REGISTER_PORT);
}

void serio_unregister_port(serio_port *port)
{
    mutex_lock(&serio_mutex);
    serio_disconnect_port(port);
    serio_destroy_port(port);
    mutex_unlock(&serio_mutex);
}

void serio_unregister_child_port(serio_port *port)
{
    mutex_lock(&serio_mutex);
    for (serio_port *s : list_entries_safe(&port->children, &serio_port::child_node)) {
        serio_disconnect_port(s);
        serio_destroy_port(s);
    }
    mutex_unlock(&serio_mutex);
}

int __serio_register_driver(serio_driver *drv, module *owner, const char *mod_name)
{
    bool manual_bind = drv->manual_bind;
    drv->driver.bus = &serio_bus;
    drv->driver.owner = owner;
    drv->driver.mod_name = mod_name;
    // Bound here by an event of our own, not by the driver core while registering.
    drv->manual_bind = true;
    int error = driver_register(&drv->driver);
    if (error) {
        pr_err("serio: driver_register() failed for %s, error: %d\n", drv->driver.name, error);
        return error;
    }
    if (!manual_bind) {
        drv->manual_bind = false;
        error = serio_queue_event(drv, nullptr, SERIO_ATTACH_DRIVER);
        if (error) {
            driver_unregister(&drv->driver);
            return error;
        }
    }
    return 0;
}

void serio_unregister_driver(serio_driver *drv)
{
    mutex_lock(&serio_mutex);
    drv->manual_bind = true; // so its ports do not bind to it again
    serio_remove_pending_events(drv);
start_over:
    for (serio_port *port : list_entries(&serio_list, &serio_port::node)) {
        if (port->drv == drv) {
            serio_disconnect_port(port);
            serio_find_driver(port);
            goto start_over; // the list may have changed
        }
    }
    driver_unregister(&drv->driver);
    mutex_unlock(&serio_mutex);
}

int serio_open(serio_port *port, serio_driver *drv)
{
    serio_pause_rx(port);
    port->drv = drv;
    serio_continue_rx(port);
    if (port->open && port->open(port)) {
        serio_pause_rx(port);
        port->drv = nullptr;
        serio_continue_rx(port);
        return -1;
    }
    return 0;
}

void serio_close(serio_port *port)
{
    if (port->close)
        port->close(port);
    serio_pause_rx(port);
    port->drv = nullptr;
    serio_continue_rx(port);
}

irqreturn_t serio_interrupt(serio_port *port, u8 byte, unsigned int flags)
{
    unsigned long irqflags;
    irqreturn_t ret = IRQ_NONE;
    spin_lock_irqsave(&port->lock, irqflags);
    if (port->drv) {
        ret = port->drv->interrupt(port, byte, flags);
    } else if (!flags && device_is_registered(&port->dev)) {
        serio_rescan(port);
        ret = IRQ_HANDLED;
    }
    spin_unlock_irqrestore(&port->lock, irqflags);
    return ret;
}

int serio_init()
{
    int error = bus_register(&serio_bus);
    if (error)
        pr_err("serio: Failed to register serio bus, error: %d\n", error);
    return error;
}
subsys_initcall(serio_init);

} // namespace vorel
