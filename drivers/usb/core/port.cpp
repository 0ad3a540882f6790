// The port devices of hubs ("%s-port%d"): their attribute files, their peers of the other
// speed class, and the binding of a connector component.
#include "hub.h"

#include <vorel/component.h>
#include <vorel/delay.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// Gives the text shown by the connect_type attribute; any value outside the three named cases, the
// unknown type among them, reads as "unknown".
const char *usb_connect_type_string(usb_port_connect_type t)
{
    switch (t) {
    case USB_PORT_CONNECT_TYPE_HOT_PLUG:
        return "hotplug";
    case USB_PORT_CONNECT_TYPE_HARD_WIRED:
        return "hardwired";
    case USB_PORT_NOT_USED:
        return "not used";
    default:
        return "unknown";
    }
}

// ---- Attribute files -------------------------------------------------------------------------

static ssize_t connect_type_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", usb_connect_type_string(to_usb_port(dev)->connect_type));
}
static DEVICE_ATTR_RO(connect_type);

static ssize_t state_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", usb_state_string(to_usb_port(dev)->state));
}
static DEVICE_ATTR_RO(state);

static ssize_t location_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "0x%08x\n", to_usb_port(dev)->location);
}
static DEVICE_ATTR_RO(location);

static ssize_t quirks_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%08x\n", to_usb_port(dev)->quirks);
}
static ssize_t quirks_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    u32 value;
    // The text is taken as hexadecimal, matching the %08x of the read side: writing "10" stores
    // 0x10, not ten. Every parse failure becomes -EINVAL and leaves the old quirks in place.
    if (kstrtou32(buf, 16, &value))
        return -EINVAL;
    to_usb_port(dev)->quirks = value;
    return ssize_t(count);
}
static DEVICE_ATTR_RW(quirks);

static ssize_t over_current_count_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", to_usb_port(dev)->over_current_count);
}
static DEVICE_ATTR_RO(over_current_count);

static ssize_t disable_show(device *dev, device_attribute *, char *buf)
{
    usb_port *port_dev = to_usb_port(dev);
    // The port's parent is the hub's interface device, set in usb_hub_create_port_device, and that
    // one's parent is the hub's USB device; hence two steps up.
    usb_device *hdev = to_usb_device(dev->parent->parent);
    usb_hub *hub = usb_hub_to_struct_hub(hdev);
    u16 portstatus, unused;
    if (!hub)
        return -ENODEV;
    hub_get(hub);
    int rc;
    usb_lock_device(hdev);
    // The hub may have gone while the lock was awaited, so this is tested under the lock and
    // before the port is asked for its status.
    if (hub->disconnected) {
        rc = -ENODEV;
    } else {
        rc = usb_hub_port_status(hub, port_dev->portnum, &portstatus, &unused);
    }
    usb_unlock_device(hdev);
    hub_put(hub);
    if (rc)
        return rc;
    bool disabled = !usb_port_is_power_on(hub, portstatus);
    return sysfs_emit(buf, "%s\n", disabled ? "1" : "0");
}

// Writing a true value disconnects the child and cuts port power; a false one restores power. The
// text is parsed before any reference or lock is taken, so bad input returns without cleanup.
static ssize_t disable_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    usb_port *port_dev = to_usb_port(dev);
    usb_device *hdev = to_usb_device(dev->parent->parent);
    usb_hub *hub = usb_hub_to_struct_hub(hdev);
    int port1 = port_dev->portnum;
    bool disabled;
    if (!hub)
        return -ENODEV;
    int rc = kstrtobool(buf, &disabled);
    if (rc)
        return rc;
    // Keeps the hub structure alive while this call waits for the device lock and until the final
    // hub_put, even if the hub is disconnected in between.
    hub_get(hub);
    // The hub may be unregistered meanwhile: this file must not hold its removal up.
    kernfs_node *kn = sysfs_break_active_protection(&dev->kobj, &attr->attr);
    usb_lock_device(hdev);
    // Checked only once the lock is held, since a disconnect could have finished during the wait.
    // The exit label undoes the lock, the file protection and the reference in reverse order.
    if (hub->disconnected) {
        rc = -ENODEV;
        goto out_hdev_lock;
    }
    // The child is torn down while the port still has power, so its drivers are unbound before the
    // device loses its supply.
    if (disabled && port_dev->child)
        usb_disconnect(&port_dev->child);
    // The attribute states "disabled" and the call takes "on", hence the inversion: writing "1"
    // passes false.
    rc = usb_hub_set_port_power(hdev, hub, port1, !disabled);
    // Gives the port time to settle, whichever way it was switched. With a power-on delay of 100
    // ms the wait is 200 ms, spent with the hub device locked.
    msleep(2 * hub_power_on_good_delay(hub));
    if (disabled) {
        // Cutting power can itself raise change bits; they are cleared so that this deliberate
        // switch-off isn't left standing as a port event. The enable change exists on USB 2 ports
        // only, so SuperSpeed ports skip it.
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        if (!port_dev->is_superspeed)
            usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
    }
    // A successful write must report the whole input as consumed; an error code from the power
    // request passes through unchanged.
    if (!rc)
        rc = int(count);
out_hdev_lock:
    usb_unlock_device(hdev);
    if (kn)
        sysfs_unbreak_active_protection(kn);
    hub_put(hub);
    return rc;
}
static DEVICE_ATTR_RW(disable);

static ssize_t early_stop_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", to_usb_port(dev)->early_stop ? "yes" : "no");
}
static ssize_t early_stop_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    bool value;
    if (kstrtobool(buf, &value))
        return -EINVAL;
    to_usb_port(dev)->early_stop = value ? 1 : 0;
    return ssize_t(count);
}
static DEVICE_ATTR_RW(early_stop);

static ssize_t usb3_lpm_permit_show(device *dev, device_attribute *, char *buf)
{
    usb_port *port_dev = to_usb_port(dev);
    const char *p;
    // The two permit bits combine into four names: both give "u1_u2", one gives "u1" or "u2", none
    // gives "0". These are the words the write side accepts.
    if (port_dev->usb3_lpm_u1_permit)
        p = port_dev->usb3_lpm_u2_permit ? "u1_u2" : "u1";
    else
        p = port_dev->usb3_lpm_u2_permit ? "u2" : "0";
    return sysfs_emit(buf, "%s\n", p);
}
static ssize_t usb3_lpm_permit_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    usb_port *port_dev = to_usb_port(dev);
    // These are prefix comparisons, so the longest name has to come first: tested after "u1", the
    // text "u1_u2" would match there and lose U2. They also let the newline of a shell write
    // through.
    if (!::vorel::strncmp(buf, "u1_u2", 5)) {
        port_dev->usb3_lpm_u1_permit = 1;
        port_dev->usb3_lpm_u2_permit = 1;
    } else if (!::vorel::strncmp(buf, "u1", 2)) {
        port_dev->usb3_lpm_u1_permit = 1;
        port_dev->usb3_lpm_u2_permit = 0;
    } else if (!::vorel::strncmp(buf, "u2", 2)) {
        port_dev->usb3_lpm_u1_permit = 0;
        port_dev->usb3_lpm_u2_permit = 1;
    } else if (!::vorel::strncmp(buf, "0", 1)) {
        port_dev->usb3_lpm_u1_permit = 0;
        port_dev->usb3_lpm_u2_permit = 0;
    } else {
        return -EINVAL;
    }
    // Link power management is re-evaluated for the child; it stays off in this system.
    usb_device *udev = port_dev->child;
    if (udev) {
        usb_hcd *hcd = bus_to_hcd(udev->bus);
        // The device lock is taken before the controller's bandwidth mutex and released after it;
        // other code taking both must keep that order to avoid a deadlock.
        usb_lock_device(udev);
        mutex_lock(hcd->bandwidth_mutex);
        // Disabling and then enabling again makes the new permit bits take part in the decision,
        // which a change of the bits alone wouldn't trigger.
        usb_disable_lpm(udev);
        usb_enable_lpm(udev);
        mutex_unlock(hcd->bandwidth_mutex);
        usb_unlock_device(udev);
    }
    return ssize_t(count);
}
static DEVICE_ATTR_RW(usb3_lpm_permit);

static sysfs_attribute *port_dev_attrs[] = {
    &dev_attr_connect_type.attr, &dev_attr_state.attr, &dev_attr_location.attr,
    &dev_attr_quirks.attr,       &dev_attr_over_current_count.attr, &dev_attr_disable.attr,
    &dev_attr_early_stop.attr,   nullptr,
};
static const attribute_group port_dev_attr_grp = {.attrs = port_dev_attrs};
static const attribute_group *const port_dev_group[] = {&port_dev_attr_grp, nullptr};

// Kept apart from the common attributes because U1 and U2 are SuperSpeed link states;
// port_dev_usb3_group joins both sets, and the port's speed selects the group at creation.
static sysfs_attribute *port_dev_usb3_attrs[] = {&dev_attr_usb3_lpm_permit.attr, nullptr};
static const attribute_group port_dev_usb3_attr_grp = {.attrs = port_dev_usb3_attrs};
static const attribute_group *const port_dev_usb3_group[] = {&port_dev_attr_grp, &port_dev_usb3_attr_grp, nullptr};

// Runs when the last reference to the port device is dropped, which can be later than its removal
// from the hub, for instance while another holder still keeps the device.
static void usb_port_device_release(device *dev)
{
    usb_port *port_dev = to_usb_port(dev);
    kfree(port_dev);
}

const device_type usb_port_device_type = {
    .name = "usb_port",
    .release = usb_port_device_release,
};

void usb_port_shutdown(device *dev)
{
    usb_port *port_dev = to_usb_port(dev);
    // A port without a child has no link whose power management needs turning off.
    if (port_dev->child)
        usb_disable_lpm(port_dev->child);
}

// ---- Connector components --------------------------------------------------------------------

static int connector_bind(device *dev, device *connector, void *)
{
    usb_port *port_dev = to_usb_port(dev);
    // Links are made in both directions, from the port as "connector" and from the connector under
    // the port's name. If the second fails, the first is removed, so a failed bind leaves neither
    // behind and port_dev->connector unset.
    int ret = sysfs_create_link(&dev->kobj, &connector->kobj, "connector");
    if (ret)
        return ret;
    ret = sysfs_create_link(&connector->kobj, &dev->kobj, dev_name(dev));
    if (ret) {
        sysfs_remove_link(&dev->kobj, "connector");
        return ret;
    }
    port_dev->connector = connector;
    return 0;
}

static void connector_unbind(device *dev, device *connector, void *)
{
    usb_port *port_dev = to_usb_port(dev);
    sysfs_remove_link(&connector->kobj, dev_name(dev));
    sysfs_remove_link(&dev->kobj, "connector");
    port_dev->connector = nullptr;
}

static const component_ops connector_ops = {.bind = connector_bind, .unbind = connector_unbind};

// ---- Peers -----------------------------------------------------------------------------------

static int link_peers(usb_port *left, usb_port *right)
{
    // Linking an existing pair again succeeds without change, so it doesn't matter which of the
    // two ports finds the other first.
    if (left->peer == right && right->peer == left)
        return 0;
    // A port has one peer at most. If either side is already taken, even by a one-sided pointer,
    // the call gives -EBUSY and leaves the present links alone.
    if (left->peer || right->peer) {
        usb_port *lpeer = left->peer, *rpeer = right->peer;
        const char *method = left->location ? "location" : "default";
        dev_dbg(&left->dev, "failed to peer %s and %s by %s (%s -> %p) (%s -> %p)\n", dev_name(&left->dev),
                dev_name(&right->dev), method, dev_name(&left->dev), static_cast<void *>(lpeer),
                dev_name(&right->dev), static_cast<void *>(rpeer));
        return -EBUSY;
    }
    int rc = sysfs_create_link(&left->dev.kobj, &right->dev.kobj, "peer");
    if (rc)
        return rc;
    rc = sysfs_create_link(&right->dev.kobj, &left->dev.kobj, "peer");
    if (rc) {
        sysfs_remove_link(&left->dev.kobj, "peer");
        return rc;
    }
    // Peers are expected to be one SuperSpeed and one USB 2 port. Two of the same kind are
    // reported but still linked.
    if (left->is_superspeed == right->is_superspeed)
        dev_warn(&left->dev, "%s and %s are both %s ports\n", dev_name(&left->dev), dev_name(&right->dev),
                 left->is_superspeed ? "SuperSpeed" : "USB 2");
    // The pointers are set after both sysfs links exist, so a failure above leaves the ports
    // without a half-made pairing.
    left->peer = right;
    right->peer = left;
    return 0;
}

static void link_peers_report(usb_port *left, usb_port *right)
{
    // A failed pairing doesn't fail port creation; the system goes on and the warning is printed
    // once, not per port.
    if (link_peers(left, right))
        pr_warn_once("usb: port power management may be unreliable\n");
}

static void unlink_peers(usb_port *left, usb_port *right)
{
    if (right->peer != left || left->peer != right)
        dev_warn(&left->dev, "%s and %s are not peers?\n", dev_name(&left->dev), dev_name(&right->dev));
    sysfs_remove_link(&left->dev.kobj, "peer");
    right->peer = nullptr;
    sysfs_remove_link(&right->dev.kobj, "peer");
    left->peer = nullptr;
}

// Carries the search through usb_for_each_dev, whose callback gets a single untyped argument:
// port_dev is the input, and found stays null unless match_location fills it.
struct peer_search {
    usb_port *port_dev;
    usb_port *found;
};

static int match_location(usb_device *peer_hdev, void *p)
{
    peer_search *s = static_cast<peer_search *>(p);
    usb_port *port_dev = s->port_dev;
    usb_hub *peer_hub = usb_hub_to_struct_hub(peer_hdev);
    usb_device *hdev = to_usb_device(port_dev->dev.parent->parent);
    if (!peer_hub || peer_hdev == hdev)
        return 0;
    usb_hcd *hcd = bus_to_hcd(hdev->bus), *peer_hcd = bus_to_hcd(peer_hdev->bus);
    // The two controllers must be halves of one pair, each naming the other: one as shared, the
    // other as primary. Both arrangements are tried because the port being matched may be on
    // either half.
    if (hcd->shared_hcd != peer_hcd || peer_hcd->primary_hcd != hcd)
        if (peer_hcd->shared_hcd != hcd || hcd->primary_hcd != peer_hcd)
            return 0;
    for (int port1 = 1; port1 <= peer_hdev->maxchild; port1++) {
        usb_port *peer = peer_hub->ports[port1 - 1];
        // Port numbers play no part here, so port 1 can pair with port 3 if both have the same
        // location. Ports marked not used are left out, as they have no physical connector to
        // share.
        if (peer && peer->connect_type != USB_PORT_NOT_USED && peer->location == port_dev->location) {
            s->found = peer;
            // A nonzero result ends the device walk, so the first match is the one kept.
            return 1;
        }
    }
    return 0;
}

static void find_and_link_peer(usb_hub *hub, int port1)
{
    usb_port *port_dev = hub->ports[port1 - 1], *peer = nullptr;
    usb_device *hdev = hub->hdev;
    usb_device *peer_hdev = nullptr;
    usb_hub *peer_hub;

    // A port with a location is matched by that alone. Finding no counterpart ends the attempt,
    // without falling back to port numbers, which could pair two different connectors.
    if (port_dev->location) {
        peer_search s = {port_dev, nullptr};
        usb_for_each_dev(&s, match_location);
        if (s.found)
            link_peers_report(port_dev, s.found);
        return;
    }
    // A root hub is paired with the root hub of the shared controller, port for port.
    if (!hdev->parent) {
        usb_hcd *hcd = bus_to_hcd(hdev->bus);
        usb_hcd *peer_hcd = hcd->shared_hcd;
        if (!peer_hcd)
            return;
        peer_hdev = peer_hcd->self.root_hub;
    } else {
        usb_hub *parent_hub = usb_hub_to_struct_hub(hdev->parent);
        if (!parent_hub)
            return;
        // Below the root, the hub on the far side is the child of the upstream port's peer. So if
        // this hub hangs on port 2 and that port's peer carries another hub, port 4 here is
        // matched with port 4 there. Upstream ports must therefore be peered first.
        usb_port *upstream = parent_hub->ports[hdev->portnum - 1];
        if (upstream->peer)
            peer_hdev = upstream->peer->child;
    }
    peer_hub = usb_hub_to_struct_hub(peer_hdev);
    // The two halves of a hub can differ in port count, so a number beyond the other side's last
    // port stays without a peer.
    if (!peer_hub || port1 > peer_hdev->maxchild)
        return;
    peer = peer_hub->ports[port1 - 1];
    // A candidate that has a location of its own belongs to the location search and isn't paired
    // by number.
    if (peer && peer->location == 0)
        link_peers_report(port_dev, peer);
}

// ---- Creation and removal --------------------------------------------------------------------

int usb_hub_create_port_device(usb_hub *hub, int port1)
{
    // Zeroed memory matters: child, peer, connector and location all start empty, and the tests in
    // this file read them that way.
    usb_port *port_dev = static_cast<usb_port *>(kzalloc(sizeof(*port_dev), GFP_KERNEL));
    if (!port_dev)
        return -ENOMEM;
    port_dev->connect_type = usb_of_get_connect_type(hub->hdev, port1);
    hub->ports[port1 - 1] = port_dev;
    port_dev->portnum = u8(port1);
    // The bit is numbered from 1 while the ports array starts at 0: port 1 is bit 1 but ports[0].
    set_bit(unsigned(port1), hub->power_bits);
    port_dev->dev.parent = hub->intfdev;
    if (hub_is_superspeed(hub->hdev)) {
        port_dev->is_superspeed = 1;
        // Both link states start permitted, so the attribute first reads "u1_u2".
        port_dev->usb3_lpm_u1_permit = 1;
        port_dev->usb3_lpm_u2_permit = 1;
        port_dev->dev.groups = const_cast<const attribute_group **>(port_dev_usb3_group);
    } else {
        port_dev->dev.groups = const_cast<const attribute_group **>(port_dev_group);
    }
    port_dev->dev.type = &usb_port_device_type;
    dev_set_name(&port_dev->dev, "%s-port%d", dev_name(&hub->hdev->dev), port1);
    mutex_init(&port_dev->status_lock);
    int retval = device_register(&port_dev->dev);
    if (retval) {
        hub->ports[port1 - 1] = nullptr;
        // Even a failed registration leaves a reference to drop. put_device leads to
        // usb_port_device_release, which frees the memory; a direct kfree would bypass the
        // device's reference counting.
        put_device(&port_dev->dev);
        return retval;
    }
    // Holds a reference to the "state" file's node so it can be used without a lookup by name;
    // usb_hub_remove_port_device gives it back.
    port_dev->state_kn = kernfs_find_and_get(port_dev->dev.kobj.dir, "state");
    if (!port_dev->state_kn) {
        dev_err(&port_dev->dev, "failed to sysfs_get_dirent 'state'\n");
        retval = -ENODEV;
        goto err_unregister;
    }
    retval = component_add(&port_dev->dev, &connector_ops);
    if (retval) {
        dev_warn(&port_dev->dev, "failed to add component\n");
        goto err_put_kn;
    }
    // Comes last because pairing creates sysfs links in the port's directory, which exists only
    // once the device is registered, and because the error paths above never have to undo a peer.
    find_and_link_peer(hub, port1);
    return 0;

err_put_kn:
    kernfs_put(port_dev->state_kn);
err_unregister:
    hub->ports[port1 - 1] = nullptr;
    device_unregister(&port_dev->dev);
    return retval;
}

void usb_hub_remove_port_device(usb_hub *hub, int port1)
{
    usb_port *port_dev = hub->ports[port1 - 1];
    usb_port *peer = port_dev->peer;
    // The peer outlives this port, so its pointer and link back here are removed before the port
    // goes.
    if (peer)
        unlink_peers(port_dev, peer);
    component_del(&port_dev->dev, &connector_ops);
    kernfs_put(port_dev->state_kn);
    // Can drop the last reference and free port_dev, so it has to stay the final use of it.
    device_unregister(&port_dev->dev);
}

} // namespace vorel
