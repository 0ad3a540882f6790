// Network devices in sysfs.  Every registered device is a device of the class "net", named after
// the interface, with attribute files that show and change its state, a "statistics" directory,
// the physical-port files, and a "queues" directory with one object per active receive queue
// ("rx-%u") and transmit queue ("tx-%u", with the byte-queue-limit tunables).  The class is tagged
// by network namespace: a sysfs mount shows only the devices of the namespace it was mounted
// in, and the files belong to that namespace's owner.  Plain reads run under RCU and refuse a
// device that is no longer alive; reads and writes that need consistent driver state take RTNL
// with the file's active protection broken, so that an unregistration waiting for the file
// cannot deadlock against them.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dynamic_queue_limits.h>
#include <vorel/errno.h>
#include <vorel/ethtool.h>
#include <vorel/etherdevice.h>
#include <vorel/jiffies.h>
#include <vorel/kernfs.h>
#include <vorel/kstrtox.h>
#include <vorel/net-sysfs.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/nsproxy.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/user_namespace.h>

namespace vorel {

namespace {

// The sysfs callbacks receive the embedded struct device; container_of steps back from it to the
// net_device around it. The const is cast away so that the same helper serves callbacks given a
// const device.
net_device *to_net_dev(const device *d) { return container_of(const_cast<device *>(d), net_device, dev); }

// A device is alive until its unregistration starts.
bool dev_isalive(const net_device *dev) { return READ_ONCE(dev->reg_state) <= NETREG_REGISTERED; }

// The capability is checked in the user namespace that owns the device's network namespace, not in
// the initial one. An administrator of a child user namespace may therefore change devices in its
// own network namespace without privilege outside it.
bool netdev_admin(const net_device *dev) { return ns_capable(dev_net(dev)->owner_user_ns, CAP_NET_ADMIN); }

// Takes RTNL for a file of ndev: 0 with RTNL held, -ERESTARTSYS when interrupted, -ENODEV (and
// RTNL released) when the device is no longer alive.
int sysfs_rtnl_lock(kobject *kobj, sysfs_attribute *attr, net_device *ndev)
{
    // The reference comes before the protection is broken. From the next line on, a removal no
    // longer waits for this file, so the active protection alone would not keep ndev in memory
    // while this task sleeps for RTNL.
    dev_hold(ndev);
    // An unregistration holds RTNL while it waits for the file's active users to leave. Were this
    // read or write still counted while it waited for RTNL, each side would wait for the other.
    kernfs_node *kn = sysfs_break_active_protection(kobj, attr);
    int ret = 0;
    if (rtnl_lock_interruptible()) {
        ret = -ERESTARTSYS;
    } else if (!dev_isalive(ndev)) {
        // The liveness test is made after RTNL is obtained, since the device may have been
        // unregistered during the wait. Here the lock is given back, so callers unlock after a
        // return of 0 and must not unlock after an error.
        rtnl_unlock();
        ret = -ENODEV;
    }
    // A null node means that no protection was broken, so there is nothing to restore. Otherwise
    // the active count is put back on success and failure alike, to balance sysfs dropping it when
    // the callback returns.
    if (kn)
        sysfs_unbreak_active_protection(kn);
    // The temporary reference can go even on success: the caller then holds RTNL with the device
    // seen alive, and an unregistration has to take RTNL before it can start.
    netdev_put(ndev);
    return ret;
}

// A write changed under RTNL by set: the written length or its error.
ssize_t netdev_store(device *d, device_attribute *attr, const char *buf, size_t len,
                     int (*set)(net_device *, unsigned long))
{
    net_device *netdev = to_net_dev(d);
    // Permission and number are both checked before any lock is taken, so a refused or malformed
    // write does not wait for RTNL.
    if (!netdev_admin(netdev))
        return -EPERM;
    unsigned long new_val;
    // Base 0 lets the prefix pick the radix: for the mtu file, "1500" and "0x5dc" give the same
    // value, while a leading 0 means octal. One trailing newline is accepted, as echo writes it.
    int ret = kstrtoul(buf, 0, &new_val);
    if (ret)
        return ret;
    ret = sysfs_rtnl_lock(&d->kobj, &attr->attr, netdev);
    if (ret)
        return ret;
    ret = set(netdev, new_val);
    rtnl_unlock();
    // The setter's 0 becomes the full length written, which tells the writer that the whole buffer
    // was consumed; a nonzero result is passed on as it is.
    return ret ? ret : ssize_t(len);
}

// A write changed under the device's instance lock by set; nothing for a device that is gone.
ssize_t netdev_lock_store(device *d, const char *buf, size_t len, int (*set)(net_device *, unsigned long))
{
    net_device *netdev = to_net_dev(d);
    if (!netdev_admin(netdev))
        return -EPERM;
    unsigned long new_val;
    int ret = kstrtoul(buf, 0, &new_val);
    if (ret)
        return ret;
    ssize_t out = 0;
    // This path takes the device's instance lock instead of RTNL and leaves the file's active
    // protection in place. A setter used here must therefore not rely on RTNL being held.
    netdev_lock(netdev);
    // The state is tested under the lock, so the setter does not run on a device whose
    // unregistration has begun; out then keeps its initial 0.
    if (dev_isalive(netdev)) {
        ret = set(netdev, new_val);
        out = ret ? ret : ssize_t(len);
    }
    netdev_unlock(netdev);
    return out;
}

// ---- plain fields ------------------------------------------------------------------------------

#define NETDEV_FIELD_SHOW(field, fmt, expr)                                                            \
    ssize_t field##_show(device *d, device_attribute *, char *buf)                                     \
    {                                                                                                  \
        net_device *ndev = to_net_dev(d);                                                              \
        ssize_t ret = -EINVAL;                                                                         \
        rcu_read_lock();                                                                               \
        if (dev_isalive(ndev))                                                                         \
            ret = sysfs_emit(buf, fmt, expr);                                                          \
        rcu_read_unlock();                                                                             \
        return ret;                                                                                    \
    }

// Each use defines a function named after its first argument with _show appended, the name the
// DEVICE_ATTR macros further down look for. The read runs without RTNL, so the value may change
// right after it is printed. A device no longer alive reads as -EINVAL.
NETDEV_FIELD_SHOW(netdev_group, "%d\n", int(ndev->group))
NETDEV_FIELD_SHOW(type, "%d\n", int(ndev->type))
NETDEV_FIELD_SHOW(dev_id, "%#x\n", unsigned(ndev->dev_id))
NETDEV_FIELD_SHOW(dev_port, "%d\n", int(ndev->dev_port))
NETDEV_FIELD_SHOW(ifindex, "%d\n", ndev->ifindex)
NETDEV_FIELD_SHOW(addr_assign_type, "%d\n", int(ndev->addr_assign_type))
NETDEV_FIELD_SHOW(addr_len, "%d\n", int(ndev->addr_len))
NETDEV_FIELD_SHOW(link_mode, "%d\n", int(ndev->link_mode))
NETDEV_FIELD_SHOW(mtu, "%d\n", int(ndev->mtu))
NETDEV_FIELD_SHOW(flags, "%#x\n", ndev->flags)
NETDEV_FIELD_SHOW(tx_queue_len, "%d\n", int(ndev->tx_queue_len))
NETDEV_FIELD_SHOW(gro_flush_timeout, "%lu\n", ndev->gro_flush_timeout)
NETDEV_FIELD_SHOW(napi_defer_hard_irqs, "%u\n", ndev->napi_defer_hard_irqs)
NETDEV_FIELD_SHOW(proto_down, "%d\n", int(ndev->proto_down))
NETDEV_FIELD_SHOW(threaded, "%d\n", int(ndev->threaded))

ssize_t iflink_show(device *d, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", dev_get_iflink(to_net_dev(d))); }

// A name_assign_type of 0 is answered with -EINVAL, the same as a device that is no longer alive,
// so the file gives a number just for a nonzero type.
ssize_t name_assign_type_show(device *d, device_attribute *, char *buf)
{
    net_device *ndev = to_net_dev(d);
    ssize_t ret = -EINVAL;
    rcu_read_lock();
    if (dev_isalive(ndev) && ndev->name_assign_type != 0)
        ret = sysfs_emit(buf, "%d\n", int(ndev->name_assign_type));
    rcu_read_unlock();
    return ret;
}

// Unlike the broadcast address, the device address is read under dev_addr_sem, which keeps a
// writer of that semaphore from changing the bytes while they are formatted.
ssize_t address_show(device *d, device_attribute *, char *buf)
{
    net_device *ndev = to_net_dev(d);
    ssize_t ret = -EINVAL;
    // Taking the semaphore may sleep, which is not allowed inside an RCU read section, so it is
    // taken first and released last.
    down_read(&dev_addr_sem);
    rcu_read_lock();
    if (dev_isalive(ndev))
        ret = sysfs_format_mac(buf, ndev->dev_addr, ndev->addr_len);
    rcu_read_unlock();
    up_read(&dev_addr_sem);
    return ret;
}

// The broadcast address has the same length as the device address, so addr_len serves both. RCU
// and the liveness test are the only guards here; dev_addr_sem is not taken.
ssize_t broadcast_show(device *d, device_attribute *, char *buf)
{
    net_device *ndev = to_net_dev(d);
    ssize_t ret = -EINVAL;
    rcu_read_lock();
    if (dev_isalive(ndev))
        ret = sysfs_format_mac(buf, ndev->broadcast, ndev->addr_len);
    rcu_read_unlock();
    return ret;
}

// The number of changes is not stored but summed from the up and down counters: 3 ups and 2 downs
// read as 5. The two atomics are read one after the other, so a change in between may be counted
// in one of them and not be seen in the other.
ssize_t carrier_changes_show(device *d, device_attribute *, char *buf)
{
    net_device *ndev = to_net_dev(d);
    return sysfs_emit(buf, "%d\n", atomic_read(&ndev->carrier_up_count) + atomic_read(&ndev->carrier_down_count));
}
ssize_t carrier_up_count_show(device *d, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", atomic_read(&to_net_dev(d)->carrier_up_count));
}
ssize_t carrier_down_count_show(device *d, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", atomic_read(&to_net_dev(d)->carrier_down_count));
}

// ---- running-device reads ------------------------------------------------------------------------

constexpr const char *operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

// The table above is indexed by the operstate value, so its order must follow the IF_OPER_
// constants; a new state needs its string at the matching position.
ssize_t operstate_show(device *d, device_attribute *, char *buf)
{
    const net_device *ndev = to_net_dev(d);
    u32 operstate = READ_ONCE(ndev->operstate);
    // A device that is not running reads as "down" whatever state was last stored. The dormant and
    // testing files refuse such a device with -EINVAL instead.
    if (!netif_running(ndev))
        operstate = IF_OPER_DOWN;
    // The table has seven strings, so 6 is the last valid index. A value from 7 up is refused
    // rather than used to read past the end.
    if (operstate >= ARRAY_SIZE(operstates))
        return -EINVAL;
    return sysfs_emit(buf, "%s\n", operstates[operstate]);
}

// The answer is one bit of the link state word, printed as 0 or 1. It is read without a lock and
// is a snapshot.
ssize_t dormant_show(device *d, device_attribute *, char *buf)
{
    const net_device *ndev = to_net_dev(d);
    if (!netif_running(ndev))
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", int(test_bit(__LINK_STATE_DORMANT, &ndev->state)));
}

ssize_t testing_show(device *d, device_attribute *, char *buf)
{
    const net_device *ndev = to_net_dev(d);
    if (!netif_running(ndev))
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", int(test_bit(__LINK_STATE_TESTING, &ndev->state)));
}

// This read takes RTNL, unlike the dormant and testing files, because it may first have to apply a
// pending link event to the device and not just look at a bit.
ssize_t carrier_show(device *d, device_attribute *attr, char *buf)
{
    net_device *ndev = to_net_dev(d);
    ssize_t ret = sysfs_rtnl_lock(&d->kobj, &attr->attr, ndev);
    if (ret)
        return ret;
    // The result is reset because the lock helper left 0 in ret; without this, a device that is
    // not running would read as an empty file instead of an error.
    ret = -EINVAL;
    if (netif_running(ndev)) {
        // A carrier change still waiting for the link-event work is applied first.
        linkwatch_sync_dev(ndev);
        ret = sysfs_emit(buf, "%d\n", int(netif_carrier_ok(ndev)));
    }
    rtnl_unlock();
    return ret;
}

// Speed and duplex come from the driver's link settings; a device without the operation, or
// not running, reads as -EINVAL.
ssize_t speed_show(device *d, device_attribute *attr, char *buf)
{
    net_device *ndev = to_net_dev(d);
    ssize_t ret = sysfs_rtnl_lock(&d->kobj, &attr->attr, ndev);
    if (ret)
        return ret;
    ret = -EINVAL;
    ethtool_link_ksettings cmd;
    // The running test comes first and short-circuits, so the driver is not asked for settings of
    // a stopped device. cmd is used just after a return of 0. The speed passes through int, so a
    // value of all ones prints as -1.
    if (netif_running(ndev) && !__ethtool_get_link_ksettings(ndev, &cmd))
        ret = sysfs_emit(buf, "%d\n", int(cmd.base.speed));
    rtnl_unlock();
    return ret;
}

// This follows the same path as the speed file: RTNL, the running test, then the driver's link
// settings.
ssize_t duplex_show(device *d, device_attribute *attr, char *buf)
{
    net_device *ndev = to_net_dev(d);
    ssize_t ret = sysfs_rtnl_lock(&d->kobj, &attr->attr, ndev);
    if (ret)
        return ret;
    ret = -EINVAL;
    ethtool_link_ksettings cmd;
    if (netif_running(ndev) && !__ethtool_get_link_ksettings(ndev, &cmd)) {
        u8 duplex = cmd.base.duplex;
        // 0 prints "half" and 1 prints "full"; all other values, among them those a driver uses
        // when it does not know, print "unknown".
        ret = sysfs_emit(buf, "%s\n", duplex == 0 ? "half" : duplex == 1 ? "full" : "unknown");
    }
    rtnl_unlock();
    return ret;
}

// ---- writes ------------------------------------------------------------------------------------

int change_group(net_device *dev, unsigned long val)
{
    // The group setter gives no result, so this wrapper supplies the 0 that netdev_store takes as
    // success.
    dev_set_group(dev, int(val));
    return 0;
}
ssize_t netdev_group_store(device *d, device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(d, attr, buf, len, change_group);
}

int change_mtu(net_device *dev, unsigned long val) { return dev_set_mtu(dev, int(val)); }
ssize_t mtu_store(device *d, device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(d, attr, buf, len, change_mtu);
}

// The written number replaces the whole flag word rather than setting single bits, so a writer
// reads the file, changes the bits it wants and writes the result back. No place for an extended
// error message is passed.
int change_flags(net_device *dev, unsigned long val) { return dev_change_flags(dev, unsigned(val), nullptr); }
ssize_t flags_store(device *d, device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(d, attr, buf, len, change_flags);
}

int change_tx_queue_len(net_device *dev, unsigned long val) { return dev_change_tx_queue_len(dev, val); }
ssize_t tx_queue_len_store(device *d, device_attribute *attr, const char *buf, size_t len)
{
    // Two checks apply: capable() asks for the capability in the initial user namespace, and
    // netdev_store then asks for it in the namespace's owner. An administrator of a child user
    // namespace alone cannot change the queue length.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(d, attr, buf, len, change_tx_queue_len);
}

// This runs under RTNL from netdev_store, so the running state cannot change between the test and
// the call. Nonzero values all mean carrier on.
int change_carrier(net_device *dev, unsigned long val)
{
    if (!netif_running(dev))
        return -EINVAL;
    return dev_change_carrier(dev, val != 0);
}
ssize_t carrier_store(device *d, device_attribute *attr, const char *buf, size_t len)
{
    net_device *netdev = to_net_dev(d);
    // Only a driver that can change its carrier takes writes.
    if (!netdev->ops || !netdev->ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    return netdev_store(d, attr, buf, len, change_carrier);
}

// The number is reduced to a yes or no: 0 clears the state and other values set it.
int change_proto_down(net_device *dev, unsigned long val) { return dev_change_proto_down(dev, val != 0); }
ssize_t proto_down_store(device *d, device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(d, attr, buf, len, change_proto_down);
}

// The GRO flush time-out of the device, of each context and of each queue's saved settings.
int change_gro_flush_timeout(net_device *dev, unsigned long val)
{
    // WRITE_ONCE is needed although the writer holds the instance lock, because readers such as
    // this attribute's show function load the field under RCU alone.
    WRITE_ONCE(dev->gro_flush_timeout, val);
    for (napi_struct *napi : list_entries(&dev->napi_list, &napi_struct::dev_list))
        WRITE_ONCE(napi->gro_flush_timeout, val);
    // The saved settings are changed along with the live contexts so that the two agree. A device
    // without the array has just the first two places to update.
    if (dev->napi_config) {
        unsigned int count = max(dev->num_rx_queues, dev->num_tx_queues);
        // Both bounds are needed, since the queue count and the array length are separate values.
        // With 4 receive queues, 8 transmit queues and 6 saved entries, count is 8 and the loop
        // stops after entry 5.
        for (unsigned int i = 0; i < count && i < dev->num_napi_configs; i++)
            WRITE_ONCE(dev->napi_config[i].gro_flush_timeout, u64(val));
    }
    return 0;
}
ssize_t gro_flush_timeout_store(device *d, device_attribute *, const char *buf, size_t len)
{
    // As with the transmit queue length, the capability is required in the initial user namespace,
    // on top of the check in netdev_lock_store.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_lock_store(d, buf, len, change_gro_flush_timeout);
}

int change_napi_defer_hard_irqs(net_device *dev, unsigned long val)
{
    // The limit is the largest signed 32-bit value, so the narrowing to u32 below loses nothing.
    // It is tested before the first store, so a refused write leaves the device, its contexts and
    // the saved settings as they were.
    if (val > 0x7fffffffu)
        return -ERANGE;
    WRITE_ONCE(dev->napi_defer_hard_irqs, u32(val));
    // The same three places are kept in step as for the flush time-out: the device, the live
    // contexts and the saved settings, under the instance lock that netdev_lock_store holds.
    for (napi_struct *napi : list_entries(&dev->napi_list, &napi_struct::dev_list))
        WRITE_ONCE(napi->defer_hard_irqs, u32(val));
    if (dev->napi_config) {
        unsigned int count = max(dev->num_rx_queues, dev->num_tx_queues);
        for (unsigned int i = 0; i < count && i < dev->num_napi_configs; i++)
            WRITE_ONCE(dev->napi_config[i].defer_hard_irqs, u32(val));
    }
    return 0;
}
ssize_t napi_defer_hard_irqs_store(device *d, device_attribute *, const char *buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_lock_store(d, buf, len, change_napi_defer_hard_irqs);
}

int modify_napi_threaded(net_device *dev, unsigned long val)
{
    // A device with no NAPI context has nothing to run in a thread, so the write is refused
    // whatever its value. The list is looked at under the instance lock.
    if (list_empty(&dev->napi_list))
        return -EOPNOTSUPP;
    // 0 and 1 are the accepted values, and testing here keeps the u8 conversion below from folding
    // a larger number, such as 256, into 0.
    if (val > 1)
        return -EOPNOTSUPP;
    return netif_set_threaded(dev, u8(val));
}
ssize_t threaded_store(device *d, device_attribute *, const char *buf, size_t len)
{
    // There is no check against the initial user namespace here, so an administrator of the
    // namespace's owner may switch the mode.
    return netdev_lock_store(d, buf, len, modify_napi_threaded);
}

ssize_t ifalias_show(device *d, device_attribute *, char *buf)
{
    const net_device *ndev = to_net_dev(d);
    // The buffer holds the longest alias plus its terminating zero.
    char tmp[NETDEV_ALIAS_MAX + 1];
    ssize_t ret = dev_get_alias(ndev, tmp, sizeof(tmp));
    // A length of 0 is returned unchanged, so a device without an alias reads as an empty file and
    // not as a lone newline. Errors pass through the same way.
    if (ret > 0)
        ret = sysfs_emit(buf, "%s\n", tmp);
    return ret;
}

ssize_t ifalias_store(device *d, device_attribute *attr, const char *buf, size_t len)
{
    net_device *netdev = to_net_dev(d);
    if (!netdev_admin(netdev))
        return -EPERM;
    // The length to store and the length to report are kept apart: "uplink\n" stores 6 bytes but
    // returns 7. Returning 6 would make the writer send the newline again as a second write, which
    // would replace the alias.
    size_t count = len;
    // One trailing newline is not part of the alias.
    if (count > 0 && buf[count - 1] == '\n')
        count--;
    ssize_t ret = sysfs_rtnl_lock(&d->kobj, &attr->attr, netdev);
    if (ret)
        return ret;
    ret = dev_set_alias(netdev, buf, count);
    if (ret >= 0) {
        // The change is announced while RTNL is still held, and just when the alias was really
        // stored.
        netdev_state_change(netdev);
        ret = ssize_t(len);
    }
    rtnl_unlock();
    return ret;
}

// The macros build each dev_attr_ object from functions found by name: RO needs name_show, and RW
// needs name_store as well. The name is also the file's name, so renaming a function without its
// attribute breaks the build.
DEVICE_ATTR_RW(netdev_group);
DEVICE_ATTR_RO(type);
DEVICE_ATTR_RO(dev_id);
DEVICE_ATTR_RO(dev_port);
DEVICE_ATTR_RO(iflink);
DEVICE_ATTR_RO(ifindex);
DEVICE_ATTR_RO(name_assign_type);
DEVICE_ATTR_RO(addr_assign_type);
DEVICE_ATTR_RO(addr_len);
DEVICE_ATTR_RO(link_mode);
DEVICE_ATTR_RO(address);
DEVICE_ATTR_RO(broadcast);
DEVICE_ATTR_RO(speed);
DEVICE_ATTR_RO(duplex);
DEVICE_ATTR_RO(dormant);
DEVICE_ATTR_RO(testing);
DEVICE_ATTR_RO(operstate);
DEVICE_ATTR_RO(carrier_changes);
DEVICE_ATTR_RW(ifalias);
DEVICE_ATTR_RW(carrier);
DEVICE_ATTR_RW(mtu);
DEVICE_ATTR_RW(flags);
DEVICE_ATTR_RW(tx_queue_len);
DEVICE_ATTR_RW(gro_flush_timeout);
DEVICE_ATTR_RW(napi_defer_hard_irqs);
DEVICE_ATTR_RW(proto_down);
DEVICE_ATTR_RO(carrier_up_count);
DEVICE_ATTR_RO(carrier_down_count);
DEVICE_ATTR_RW(threaded);

// A file appears in sysfs because its attribute is listed here; defining the attribute is not
// enough. The null entry ends the list and must stay last.
sysfs_attribute *net_class_attrs[] = {
    &dev_attr_netdev_group.attr, &dev_attr_type.attr, &dev_attr_dev_id.attr, &dev_attr_dev_port.attr,
    &dev_attr_iflink.attr, &dev_attr_ifindex.attr, &dev_attr_name_assign_type.attr,
    &dev_attr_addr_assign_type.attr, &dev_attr_addr_len.attr, &dev_attr_link_mode.attr,
    &dev_attr_address.attr, &dev_attr_broadcast.attr, &dev_attr_speed.attr, &dev_attr_duplex.attr,
    &dev_attr_dormant.attr, &dev_attr_testing.attr, &dev_attr_operstate.attr, &dev_attr_carrier_changes.attr,
    &dev_attr_ifalias.attr, &dev_attr_carrier.attr, &dev_attr_mtu.attr, &dev_attr_flags.attr,
    &dev_attr_tx_queue_len.attr, &dev_attr_gro_flush_timeout.attr, &dev_attr_napi_defer_hard_irqs.attr,
    &dev_attr_proto_down.attr, &dev_attr_carrier_up_count.attr, &dev_attr_carrier_down_count.attr,
    &dev_attr_threaded.attr, nullptr,
};
// With no group name, the files go straight into the device's own directory. The statistics group
// below has a name and gets a subdirectory instead.
const attribute_group net_class_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                         .bin_size = nullptr, .attrs = net_class_attrs, .bin_attrs = nullptr};
// The class hands this list to the driver core as its device groups, so these files are created
// and removed with each device and no code here does it by hand.
const attribute_group *net_class_groups[] = {&net_class_group, nullptr};

// ---- statistics ----------------------------------------------------------------------------------

ssize_t netstat_show(const device *d, size_t offset, char *buf)
{
    net_device *dev = to_net_dev(d);
    ssize_t ret = -EINVAL;
    rcu_read_lock();
    // The counters are gathered inside the RCU section and after the liveness test, so a device
    // being unregistered reads as -EINVAL.
    if (dev_isalive(dev)) {
        link_stats64 temp;
        // temp is storage offered to the call; the returned pointer is what gets read, so the code
        // does not depend on the two being the same.
        const link_stats64 *stats = dev_get_stats(dev, &temp);
        u64 v;
        // One function serves all counters by copying 8 bytes at the given offset. The offset must
        // therefore name a 64-bit field of link_stats64; a narrower field would be read together
        // with its neighbour.
        memcpy(&v, reinterpret_cast<const u8 *>(stats) + offset, sizeof(v));
        ret = sysfs_emit(buf, "%llu\n", static_cast<unsigned long long>(v));
    }
    rcu_read_unlock();
    return ret;
}

// The argument is used three ways: as the field whose offset is read, as the prefix of the show
// function and as the file name.
#define NETSTAT_ENTRY(name)                                                                            \
    ssize_t name##_show(device *d, device_attribute *, char *buf)                                      \
    {                                                                                                  \
        return netstat_show(d, offsetof(link_stats64, name), buf);                                     \
    }                                                                                                  \
    DEVICE_ATTR_RO(name);

// A new counter needs an entry here and another in netstat_attrs below; with the first alone, the
// attribute exists but no file shows it.
NETSTAT_ENTRY(rx_packets)
NETSTAT_ENTRY(tx_packets)
NETSTAT_ENTRY(rx_bytes)
NETSTAT_ENTRY(tx_bytes)
NETSTAT_ENTRY(rx_errors)
NETSTAT_ENTRY(tx_errors)
NETSTAT_ENTRY(rx_dropped)
NETSTAT_ENTRY(tx_dropped)
NETSTAT_ENTRY(multicast)
NETSTAT_ENTRY(collisions)
NETSTAT_ENTRY(rx_length_errors)
NETSTAT_ENTRY(rx_over_errors)
NETSTAT_ENTRY(rx_crc_errors)
NETSTAT_ENTRY(rx_frame_errors)
NETSTAT_ENTRY(rx_fifo_errors)
NETSTAT_ENTRY(rx_missed_errors)
NETSTAT_ENTRY(tx_aborted_errors)
NETSTAT_ENTRY(tx_carrier_errors)
NETSTAT_ENTRY(tx_fifo_errors)
NETSTAT_ENTRY(tx_heartbeat_errors)
NETSTAT_ENTRY(tx_window_errors)
NETSTAT_ENTRY(rx_compressed)
NETSTAT_ENTRY(tx_compressed)
NETSTAT_ENTRY(rx_nohandler)

sysfs_attribute *netstat_attrs[] = {
    &dev_attr_rx_packets.attr, &dev_attr_tx_packets.attr, &dev_attr_rx_bytes.attr, &dev_attr_tx_bytes.attr,
    &dev_attr_rx_errors.attr, &dev_attr_tx_errors.attr, &dev_attr_rx_dropped.attr, &dev_attr_tx_dropped.attr,
    &dev_attr_multicast.attr, &dev_attr_collisions.attr, &dev_attr_rx_length_errors.attr,
    &dev_attr_rx_over_errors.attr, &dev_attr_rx_crc_errors.attr, &dev_attr_rx_frame_errors.attr,
    &dev_attr_rx_fifo_errors.attr, &dev_attr_rx_missed_errors.attr, &dev_attr_tx_aborted_errors.attr,
    &dev_attr_tx_carrier_errors.attr, &dev_attr_tx_fifo_errors.attr, &dev_attr_tx_heartbeat_errors.attr,
    &dev_attr_tx_window_errors.attr, &dev_attr_rx_compressed.attr, &dev_attr_tx_compressed.attr,
    &dev_attr_rx_nohandler.attr, nullptr,
};
const attribute_group netstat_group = {.name = "statistics", .is_visible = nullptr, .is_bin_visible = nullptr,
                                       .bin_size = nullptr, .attrs = netstat_attrs, .bin_attrs = nullptr};

// ---- physical port -------------------------------------------------------------------------------

ssize_t phys_port_id_show(device *d, device_attribute *attr, char *buf)
{
    net_device *netdev = to_net_dev(d);
    ssize_t ret = sysfs_rtnl_lock(&d->kobj, &attr->attr, netdev);
    if (ret)
        return ret;
    netdev_phys_item_id ppid;
    ret = dev_get_phys_port_id(netdev, &ppid);
    // The format prints id_len bytes as plain hex without separators, so the bytes 00 1b 21 0a
    // read as "001b210a". An error from the driver query is returned to the reader instead.
    if (!ret)
        ret = sysfs_emit(buf, "%*phN\n", int(ppid.id_len), ppid.id);
    rtnl_unlock();
    return ret;
}

// RTNL is held across the driver query and the formatting. The name must fit IFNAMSIZ bytes, and
// the buffer is read just after a return of 0.
ssize_t phys_port_name_show(device *d, device_attribute *attr, char *buf)
{
    net_device *netdev = to_net_dev(d);
    ssize_t ret = sysfs_rtnl_lock(&d->kobj, &attr->attr, netdev);
    if (ret)
        return ret;
    char name[IFNAMSIZ];
    ret = dev_get_phys_port_name(netdev, name, sizeof(name));
    if (!ret)
        ret = sysfs_emit(buf, "%s\n", name);
    rtnl_unlock();
    return ret;
}

ssize_t phys_switch_id_show(device *d, device_attribute *attr, char *buf)
{
    net_device *netdev = to_net_dev(d);
    ssize_t ret = sysfs_rtnl_lock(&d->kobj, &attr->attr, netdev);
    if (ret)
        return ret;
    // The id starts out zeroed, so its length is 0 until the query fills it.
    netdev_phys_item_id ppid = {};
    ret = netif_get_port_parent_id(netdev, &ppid, false);
    if (!ret)
        ret = sysfs_emit(buf, "%*phN\n", int(ppid.id_len), ppid.id);
    rtnl_unlock();
    return ret;
}

DEVICE_ATTR_RO(phys_port_id);
DEVICE_ATTR_RO(phys_port_name);
DEVICE_ATTR_RO(phys_switch_id);

sysfs_attribute *netdev_phys_attrs[] = {&dev_attr_phys_port_id.attr, &dev_attr_phys_port_name.attr,
                                        &dev_attr_phys_switch_id.attr, nullptr};

// Each file only where the driver can answer it.
umode_t netdev_phys_is_visible(kobject *kobj, sysfs_attribute *attr, int)
{
    const net_device *netdev = to_net_dev(kobj_to_dev(kobj));
    const net_device_ops *ops = netdev->ops;
    // The default is hidden: a device without an operations table, or an attribute not named
    // below, gets no file.
    bool visible = false;
    if (attr == &dev_attr_phys_port_id.attr)
        visible = ops && ops->ndo_get_phys_port_id;
    else if (attr == &dev_attr_phys_port_name.attr)
        visible = ops && ops->ndo_get_phys_port_name;
    else if (attr == &dev_attr_phys_switch_id.attr)
        visible = ops && ops->ndo_get_port_parent_id;
    // A mode of 0 tells sysfs not to create the file. The decision is made when the group is
    // created, so the operations table must be in place before the device is added.
    return visible ? attr->mode : 0;
}

const attribute_group netdev_phys_group = {.name = nullptr, .is_visible = netdev_phys_is_visible,
                                           .is_bin_visible = nullptr, .bin_size = nullptr,
                                           .attrs = netdev_phys_attrs, .bin_attrs = nullptr};

// The wireless group's files come from wireless code, which this system does not contain.
sysfs_attribute *wireless_attrs[] = {nullptr};
// The list holds just its terminator, so the group contributes a directory name and no files.
// netdev_register_kobject adds it for devices with has_wireless set.
const attribute_group wireless_group = {.name = "wireless", .is_visible = nullptr, .is_bin_visible = nullptr,
                                        .bin_size = nullptr, .attrs = wireless_attrs, .bin_attrs = nullptr};

// ---- queues --------------------------------------------------------------------------------------

// Every queue object belongs to the namespace of its device and to its owner.
const namespace_common *queue_namespace(net_device *dev) { return &dev_net(dev)->ns; }
// The files are owned by the ids that own the device's network namespace, so its administrator can
// write them.
void queue_get_ownership(net_device *dev, kuid_t *uid, kgid_t *gid) { net_ns_get_ownership(dev_net(dev), uid, gid); }

// A receive-queue attribute wraps the plain sysfs one and adds functions that take the queue. The
// dispatchers below convert back with container_of, so an attribute in a group placed on a receive
// queue, including a device's sysfs_rx_queue_group, must be embedded in this type.
struct rx_queue_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(netdev_rx_queue *queue, char *buf);
    ssize_t (*store)(netdev_rx_queue *queue, const char *buf, size_t len);
};

netdev_rx_queue *to_rx_queue(kobject *kobj) { return container_of(kobj, netdev_rx_queue, kobj); }

ssize_t rx_queue_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
    auto *attribute = container_of(attr, rx_queue_attribute, attr);
    // A file without a show function fails with -EIO here instead of calling through a null
    // pointer; the store dispatcher does the same for writes.
    if (!attribute->show)
        return -EIO;
    return attribute->show(to_rx_queue(kobj), buf);
}

ssize_t rx_queue_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
    auto *attribute = container_of(attr, rx_queue_attribute, attr);
    if (!attribute->store)
        return -EIO;
    return attribute->store(to_rx_queue(kobj), buf, count);
}

const sysfs_ops rx_queue_sysfs_ops = {.show = rx_queue_attr_show, .store = rx_queue_attr_store};

// This runs when the last reference to the queue's object goes, which may be later than its
// removal if someone still holds the object.
void rx_queue_release(kobject *kobj)
{
    netdev_rx_queue *queue = to_rx_queue(kobj);
    net_device *dev = queue->dev;
    // Clearing the object resets in_sysfs, which rx_queue_add_kobject tests before it uses the
    // slot again. It has to happen before the reference is dropped, since the queue belongs to the
    // device and may go away with it; dev was read beforehand for the same reason.
    memset(kobj, 0, sizeof(*kobj));
    netdev_put(dev);
}

const namespace_common *rx_queue_namespace(const kobject *kobj)
{
    return queue_namespace(container_of(const_cast<kobject *>(kobj), netdev_rx_queue, kobj)->dev);
}

void rx_queue_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    queue_get_ownership(container_of(const_cast<kobject *>(kobj), netdev_rx_queue, kobj)->dev, uid, gid);
}

// Receive queues have no files of their own by default; what they show comes from the device's
// sysfs_rx_queue_group.
sysfs_attribute *rx_queue_default_attrs[] = {nullptr};
const attribute_group rx_queue_default_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                                .bin_size = nullptr, .attrs = rx_queue_default_attrs,
                                                .bin_attrs = nullptr};
const attribute_group *rx_queue_default_groups[] = {&rx_queue_default_group, nullptr};

// The type ties the pieces together: release returns the device reference taken on adding, and the
// namespace and ownership callbacks make a queue directory follow its device.
const kobj_type rx_queue_ktype = {
    .release = rx_queue_release,
    .sysfs_ops = &rx_queue_sysfs_ops,
    .default_groups = rx_queue_default_groups,
    .child_ns_type = nullptr,
    .namespace_ = rx_queue_namespace,
    .get_ownership = rx_queue_get_ownership,
};

// Whether the namespace of the device is being dismantled: its objects go without uevents.
bool net_dismantling(const net_device *dev) { return !check_net(dev_net(dev)); }

int rx_queue_add_kobject(net_device *dev, int index)
{
    netdev_rx_queue *queue = dev->rx_queues + index;
    kobject *kobj = &queue->kobj;
    // The object is embedded in the queue and not allocated anew, so it can be initialized again
    // only after the previous use was released. A holder that delays the release makes this return
    // -EAGAIN; the warning is printed once, not per attempt.
    if (kobj->in_sysfs) {
        static bool once;
        if (!once) {
            once = true;
            pr_warn("Cannot re-add rx queues before their removal completed\n");
        }
        return -EAGAIN;
    }
    // The object holds its device until its release.
    dev_hold(queue->dev);
    // No parent is passed below, so the object takes its parent from this kset and appears under
    // "queues". The kset must be set before the object is added.
    kobj->kset = dev->queues_kset;
    int error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", unsigned(index));
    if (error)
        goto err;
    // The device's extra group is optional. It is created before the add event goes out, so that a
    // listener reacting to the event finds the files in place.
    if (dev->sysfs_rx_queue_group) {
        error = sysfs_create_group(kobj, dev->sysfs_rx_queue_group);
        if (error)
            goto err;
    }
    kobject_uevent(kobj, KOBJ_ADD);
    return 0;
err:
    // A failed kobject_init_and_add leaves an initialized object too, so both failures end in a
    // put. The put runs rx_queue_release, which clears the slot and drops the device reference; a
    // separate netdev_put here would drop it twice.
    kobject_put(kobj);
    return error;
}

void rx_queue_remove_kobject(net_device *dev, int index)
{
    kobject *kobj = &dev->rx_queues[index].kobj;
    // The flag must be set before the put, because removing the object from sysfs is what sends
    // the remove event.
    if (net_dismantling(dev))
        kobj->suppress_uevents = 1;
    if (dev->sysfs_rx_queue_group)
        sysfs_remove_group(kobj, dev->sysfs_rx_queue_group);
    // This drops the reference from rx_queue_add_kobject. If it is the last one, the directory
    // goes and rx_queue_release runs.
    kobject_put(kobj);
}

int rx_queue_change_owner(net_device *dev, int index, kuid_t kuid, kgid_t kgid)
{
    kobject *kobj = &dev->rx_queues[index].kobj;
    // The object's own files and the extra group are changed separately, since the group was added
    // after the object and is not among its default groups.
    int error = sysfs_change_owner(kobj, kuid, kgid);
    if (error)
        return error;
    if (dev->sysfs_rx_queue_group)
        error = sysfs_group_change_owner(kobj, dev->sysfs_rx_queue_group, kuid, kgid);
    return error;
}

int net_rx_queue_change_owner(net_device *dev, int num, kuid_t kuid, kgid_t kgid)
{
    // The walk stops at the first error and returns it; queues already passed keep the new owner.
    for (int i = 0; i < num; i++) {
        int error = rx_queue_change_owner(dev, i, kuid, kgid);
        if (error)
            return error;
    }
    return 0;
}

// Transmit queues.
struct netdev_queue_attribute {
    // The embedded attribute lets the sysfs core handle this type as a plain one, and container_of
    // in the dispatchers finds the two functions again. A null function means that direction is
    // refused with -EIO.
    sysfs_attribute attr;
    ssize_t (*show)(netdev_queue *queue, char *buf);
    ssize_t (*store)(netdev_queue *queue, const char *buf, size_t len);
};

netdev_queue *to_netdev_queue(kobject *kobj) { return container_of(kobj, netdev_queue, kobj); }

ssize_t netdev_queue_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
    auto *attribute = container_of(attr, netdev_queue_attribute, attr);
    if (!attribute->show)
        return -EIO;
    return attribute->show(to_netdev_queue(kobj), buf);
}

ssize_t netdev_queue_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
    auto *attribute = container_of(attr, netdev_queue_attribute, attr);
    if (!attribute->store)
        return -EIO;
    return attribute->store(to_netdev_queue(kobj), buf, count);
}

const sysfs_ops netdev_queue_sysfs_ops = {.show = netdev_queue_attr_show, .store = netdev_queue_attr_store};

ssize_t tx_timeout_show(netdev_queue *queue, char *buf)
{
    return sysfs_emit(buf, "%lu\n", READ_ONCE(queue->trans_timeout));
}

// The index is not stored in the queue but comes from its position: a pointer to tx_queues + 3
// gives 3. A pointer below the array turns into a huge unsigned number, so the one comparison
// catches both ends.
unsigned int get_netdev_queue_index(netdev_queue *queue)
{
    net_device *dev = queue->dev;
    unsigned int i = unsigned(queue - dev->tx_queues);
    BUG_ON(i >= dev->num_tx_queues);
    return i;
}

ssize_t traffic_class_show(netdev_queue *queue, char *buf)
{
    net_device *dev = queue->dev;
    // A device with a single transmit queue has no classes to tell apart, so the file answers
    // -ENOENT before any locking.
    if (dev->num_tx_queues < 2)
        return -ENOENT;
    // The lock is only tried: an unregistration holding it waits for this file, so the read is
    // restarted instead.
    if (!rtnl_trylock()) {
        // The flag sends the task through signal handling on its way back to user space, where
        // -ERESTARTNOINTR is turned into a repeat of the system call. Without it the internal code
        // would reach the reader.
        set_tsk_thread_flag(current, tif_sigpending);
        return -ERESTARTNOINTR;
    }
    unsigned int index = get_netdev_queue_index(queue);
    // A queue of a subordinate device is classed by that device's mapping.
    net_device *tcdev = queue->sb_dev ? queue->sb_dev : dev;
    // The count is read as a signed byte because a negative value has a meaning of its own and
    // selects the second output form below.
    int num_tc = static_cast<s8>(tcdev->num_tc);
    int tc = netdev_txq_to_tc(tcdev, index);
    // The class values are in locals by now, so the lock is released before the result is
    // formatted.
    rtnl_unlock();
    if (tc < 0)
        return -EINVAL;
    // In the first form the minus sign of num_tc is the separator: class 0 with num_tc -1 prints
    // "0-1". With a num_tc of 0 or more, class 2 prints just "2".
    return num_tc < 0 ? sysfs_emit(buf, "%d%d\n", tc, num_tc) : sysfs_emit(buf, "%d\n", tc);
}

// The inner braces give the file's name and mode, followed by its show and store functions; a 0444
// mode goes with a null store.
netdev_queue_attribute queue_trans_timeout = {{"tx_timeout", 0444}, tx_timeout_show, nullptr};
netdev_queue_attribute queue_traffic_class = {{"traffic_class", 0444}, traffic_class_show, nullptr};

// These two files exist on each transmit queue, whether or not it keeps byte limits.
sysfs_attribute *netdev_queue_default_attrs[] = {&queue_trans_timeout.attr, &queue_traffic_class.attr, nullptr};
const attribute_group netdev_queue_default_group = {.name = nullptr, .is_visible = nullptr,
                                                    .is_bin_visible = nullptr, .bin_size = nullptr,
                                                    .attrs = netdev_queue_default_attrs, .bin_attrs = nullptr};
const attribute_group *netdev_queue_default_groups[] = {&netdev_queue_default_group, nullptr};

// Byte queue limits.
ssize_t bql_show(char *buf, unsigned int value) { return sysfs_emit(buf, "%u\n", value); }

// "max" or a decimal value up to the largest limit.
ssize_t bql_set(const char *buf, size_t count, unsigned int *pvalue)
{
    // The length is compared along with the text, so "max" matches with or without one newline,
    // while "maxi" falls through to the number parser and fails there.
    if ((count == 3 && !strncmp(buf, "max", 3)) || (count == 4 && !strncmp(buf, "max\n", 4))) {
        *pvalue = DQL_MAX_LIMIT;
        return ssize_t(count);
    }
    unsigned int value;
    int err = kstrtouint(buf, 10, &value);
    if (err < 0)
        return err;
    // The largest limit itself is accepted. *pvalue is written on success alone, so a caller must
    // look at the result before using it.
    if (value > DQL_MAX_LIMIT)
        return -EINVAL;
    *pvalue = value;
    return ssize_t(count);
}

// One use makes a show function, a store function and the attribute for a field of the queue's
// dql. The store writes the field after the text was parsed and checked, so a bad write leaves the
// old limit in force.
#define BQL_ATTR(name, field)                                                                          \
    ssize_t bql_show_##name(netdev_queue *queue, char *buf) { return bql_show(buf, queue->dql.field); } \
    ssize_t bql_set_##name(netdev_queue *queue, const char *buf, size_t len)                           \
    {                                                                                                  \
        unsigned int value;                                                                            \
        ssize_t ret = bql_set(buf, len, &value);                                                       \
        if (ret < 0)                                                                                   \
            return ret;                                                                                \
        WRITE_ONCE(queue->dql.field, value);                                                           \
        return ret;                                                                                    \
    }                                                                                                  \
    netdev_queue_attribute bql_##name##_attribute = {{#name, 0644}, bql_show_##name, bql_set_##name};

BQL_ATTR(limit, limit)
BQL_ATTR(limit_max, limit_max)
BQL_ATTR(limit_min, limit_min)

ssize_t bql_show_hold_time(netdev_queue *queue, char *buf)
{
    // The field is kept in jiffies and converted at the file, so both directions of this file
    // speak milliseconds.
    return sysfs_emit(buf, "%u\n", jiffies_to_msecs(queue->dql.slack_hold));
}
ssize_t bql_set_hold_time(netdev_queue *queue, const char *buf, size_t len)
{
    unsigned int value;
    int err = kstrtouint(buf, 10, &value);
    if (err < 0)
        return err;
    // Conversion to jiffies rounds up, so a value may read back larger than it was written: with
    // 10 ms per jiffy, 15 becomes 2 jiffies and reads as 20.
    WRITE_ONCE(queue->dql.slack_hold, msecs_to_jiffies(value));
    return ssize_t(len);
}

ssize_t bql_show_inflight(netdev_queue *queue, char *buf)
{
    // The unsigned subtraction stays right when the running totals wrap. If completed_total is
    // 4294967290 and queued_total has wrapped to 10, the result is 16 bytes in flight.
    return sysfs_emit(buf, "%u\n", queue->dql.queued_total - queue->dql.completed_total);
}

// The stall detector looks back over the 128-jiffy history, in words of 32 jiffies: a threshold
// must leave at least one whole word behind it.
constexpr unsigned int BQL_STALL_MIN = 4, BQL_STALL_MAX = 64;

ssize_t bql_show_stall_thrs(netdev_queue *queue, char *buf)
{
    return sysfs_emit(buf, "%u\n", jiffies_to_msecs(READ_ONCE(queue->dql.stall_threshold)));
}
ssize_t bql_set_stall_thrs(netdev_queue *queue, const char *buf, size_t len)
{
    u16 value;
    int err = kstrtou16(buf, 10, &value);
    if (err)
        return err;
    unsigned long thrs = msecs_to_jiffies(value);
    // The range applies to jiffies, not to the written milliseconds, and 0 skips it to turn
    // detection off. With 10 ms per jiffy, 40 and 640 are accepted as 4 and 64, while 30 and 650
    // are refused with -ERANGE.
    if (thrs && (thrs < BQL_STALL_MIN || thrs > BQL_STALL_MAX))
        return -ERANGE;
    // Detection starts afresh from now.
    if (!queue->dql.stall_threshold && thrs)
        queue->dql.last_check = jiffies;
    // The bounds above keep a nonzero threshold at 64 or less, so the narrowing to u16 loses
    // nothing. Changing one nonzero threshold to another leaves last_check as it was.
    WRITE_ONCE(queue->dql.stall_threshold, u16(thrs));
    return ssize_t(len);
}

ssize_t bql_show_stall_cnt(netdev_queue *queue, char *buf)
{
    return sysfs_emit(buf, "%lu\n", READ_ONCE(queue->dql.stall_count));
}

ssize_t bql_show_stall_max(netdev_queue *queue, char *buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(READ_ONCE(queue->dql.stall_longest)));
}
// A write is a reset: the text is not looked at, so writing 500 also sets the longest stall to 0.
// The stall count has no store function and goes on unchanged.
ssize_t bql_set_stall_max(netdev_queue *queue, const char *, size_t len)
{
    WRITE_ONCE(queue->dql.stall_longest, u16(0));
    return ssize_t(len);
}

netdev_queue_attribute bql_hold_time_attribute = {{"hold_time", 0644}, bql_show_hold_time, bql_set_hold_time};
netdev_queue_attribute bql_inflight_attribute = {{"inflight", 0444}, bql_show_inflight, nullptr};
netdev_queue_attribute bql_stall_thrs_attribute = {{"stall_thrs", 0644}, bql_show_stall_thrs, bql_set_stall_thrs};
netdev_queue_attribute bql_stall_cnt_attribute = {{"stall_cnt", 0444}, bql_show_stall_cnt, nullptr};
netdev_queue_attribute bql_stall_max_attribute = {{"stall_max", 0644}, bql_show_stall_max, bql_set_stall_max};

// The list holds all byte-limit files, those made by BQL_ATTR and those written out by hand. The
// group gives them a "byte_queue_limits" subdirectory in the queue's directory.
sysfs_attribute *dql_attrs[] = {
    &bql_limit_attribute.attr,      &bql_limit_max_attribute.attr,  &bql_limit_min_attribute.attr,
    &bql_hold_time_attribute.attr,  &bql_inflight_attribute.attr,   &bql_stall_thrs_attribute.attr,
    &bql_stall_cnt_attribute.attr,  &bql_stall_max_attribute.attr,  nullptr,
};
const attribute_group dql_group = {.name = "byte_queue_limits", .is_visible = nullptr, .is_bin_visible = nullptr,
                                   .bin_size = nullptr, .attrs = dql_attrs, .bin_attrs = nullptr};

// Only a device whose transmissions are queued keeps byte limits.
bool netdev_uses_bql(const net_device *dev)
{
    // Adding, removing and changing the owner of a transmit queue each ask this again. The answer
    // must stay the same while the queue objects exist, or a group would be removed that was not
    // created, or be left out of the removal.
    return !dev->lltx && !(dev->private_flags & IFF_NO_QUEUE);
}

void netdev_queue_release(kobject *kobj)
{
    netdev_queue *queue = to_netdev_queue(kobj);
    net_device *dev = queue->dev;
    // As on the receive side, clearing the object makes the slot usable again for
    // netdev_queue_add_kobject, and it must come before the reference that keeps the queue's
    // memory is dropped.
    memset(kobj, 0, sizeof(*kobj));
    netdev_put(dev);
}

const namespace_common *netdev_queue_namespace(const kobject *kobj)
{
    return queue_namespace(container_of(const_cast<kobject *>(kobj), netdev_queue, kobj)->dev);
}

void netdev_queue_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    queue_get_ownership(container_of(const_cast<kobject *>(kobj), netdev_queue, kobj)->dev, uid, gid);
}

// The type differs from the receive one in its default groups, which give a transmit queue its two
// files as soon as it is added.
const kobj_type netdev_queue_ktype = {
    .release = netdev_queue_release,
    .sysfs_ops = &netdev_queue_sysfs_ops,
    .default_groups = netdev_queue_default_groups,
    .child_ns_type = nullptr,
    .namespace_ = netdev_queue_namespace,
    .get_ownership = netdev_queue_get_ownership,
};

int netdev_queue_add_kobject(net_device *dev, int index)
{
    netdev_queue *queue = dev->tx_queues + index;
    kobject *kobj = &queue->kobj;
    // A previous object of this slot that is still in sysfs makes the call fail before a reference
    // is taken, so this return has nothing to undo.
    if (kobj->in_sysfs) {
        static bool once;
        if (!once) {
            once = true;
            pr_warn("Cannot re-add tx queues before their removal completed\n");
        }
        return -EAGAIN;
    }
    // From here the object owns a device reference, and netdev_queue_release gives it back.
    // Failures below reach it through kobject_put.
    dev_hold(queue->dev);
    kobj->kset = dev->queues_kset;
    int error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", unsigned(index));
    if (error)
        goto err;
    // The byte-limit group is not a default group of the type because it depends on the device. It
    // is in place before the add event is sent.
    if (netdev_uses_bql(dev)) {
        error = sysfs_create_group(kobj, &dql_group);
        if (error)
            goto err;
    }
    kobject_uevent(kobj, KOBJ_ADD);
    return 0;
err:
    kobject_put(kobj);
    return error;
}

void netdev_queue_remove_kobject(net_device *dev, int index)
{
    kobject *kobj = &dev->tx_queues[index].kobj;
    if (net_dismantling(dev))
        kobj->suppress_uevents = 1;
    // The group is removed before the put, under the same condition that created it.
    if (netdev_uses_bql(dev))
        sysfs_remove_group(kobj, &dql_group);
    kobject_put(kobj);
}

int tx_queue_change_owner(net_device *ndev, int index, kuid_t kuid, kgid_t kgid)
{
    kobject *kobj = &ndev->tx_queues[index].kobj;
    int error = sysfs_change_owner(kobj, kuid, kgid);
    if (error)
        return error;
    // The byte-limit files need a call of their own, since their group was created separately from
    // the object.
    if (netdev_uses_bql(ndev))
        error = sysfs_group_change_owner(kobj, &dql_group, kuid, kgid);
    return error;
}

int netdev_queue_change_owner(net_device *dev, int num, kuid_t kuid, kgid_t kgid)
{
    for (int i = 0; i < num; i++) {
        int error = tx_queue_change_owner(dev, i, kuid, kgid);
        if (error)
            return error;
    }
    return 0;
}

// The "queues" directory: its queue objects are tagged with their device's namespace, so that
// their directories and events belong to that namespace like the device's own.
const kobj_ns_type_ops *queues_child_ns_type(const kobject *) { return &net_ns_type_operations; }
// The kset was allocated by queues_kset_create and is freed here, when its last reference goes, so
// a user still holding the directory object keeps the memory valid.
void queues_release(kobject *kobj) { kfree(to_kset(kobj)); }
// The directory has the owner of its parent, the device. Without a parent the ids are left as the
// caller set them.
void queues_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    if (kobj->parent)
        kobject_get_ownership(kobj->parent, uid, gid);
}
const kobj_type queues_ktype = {
    .release = queues_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_groups = nullptr,
    .child_ns_type = queues_child_ns_type,
    .namespace_ = nullptr,
    .get_ownership = queues_get_ownership,
};

kset *queues_kset_create(net_device *dev)
{
    auto *k = static_cast<kset *>(kzalloc(sizeof(kset), GFP_KERNEL));
    if (!k)
        return nullptr;
    // The object is not registered at this point and has no references to drop, so a failure frees
    // the memory directly.
    if (kobject_set_name(&k->kobj, "queues")) {
        kfree(k);
        return nullptr;
    }
    // The parent places the directory inside the device's own, which is why the device must have
    // been added before this function runs.
    k->kobj.parent = &dev->dev.kobj;
    k->kobj.ktype = &queues_ktype;
    k->kobj.kset = nullptr;
    // The directory comes and goes with its device, whose events already say so; untagged
    // events of its own would reach other namespaces.
    k->kobj.suppress_uevents = 1;
    if (kset_register(k)) {
        kfree(k);
        return nullptr;
    }
    return k;
}

int register_queue_kobjects(net_device *dev)
{
    // txq and rxq record how many objects exist so far, and the error path removes exactly that
    // many. They change just after an update call succeeded, because a failed one has already
    // undone its own additions.
    int error = 0, txq = 0, rxq = 0;
    dev->queues_kset = queues_kset_create(dev);
    if (!dev->queues_kset)
        return -ENOMEM;
    int real_rx = int(dev->real_num_rx_queues);
    int real_tx = int(dev->real_num_tx_queues);
    error = net_rx_queue_update_kobjects(dev, 0, unsigned(real_rx));
    if (error)
        goto error;
    rxq = real_rx;
    error = netdev_queue_update_kobjects(dev, 0, unsigned(real_tx));
    if (error)
        goto error;
    txq = real_tx;
    return 0;
error:
    // If the transmit step fails on a device with 4 receive queues, txq is 0 and rxq is 4: the
    // first call does nothing and the second removes rx-3 down to rx-0. The directory is
    // unregistered after its children.
    netdev_queue_update_kobjects(dev, unsigned(txq), 0);
    net_rx_queue_update_kobjects(dev, unsigned(rxq), 0);
    kset_unregister(dev->queues_kset);
    // The null pointer is the mark that there is no directory; the update functions test it and
    // return 0 at once.
    dev->queues_kset = nullptr;
    return error;
}

int queue_change_owner(net_device *ndev, kuid_t kuid, kgid_t kgid)
{
    int error = 0;
    kset *queues = ndev->queues_kset;
    // A device may have no "queues" directory, in which case this step is passed over.
    if (queues) {
        error = sysfs_change_owner(&queues->kobj, kuid, kgid);
        if (error)
            return error;
    }
    if (ndev->sysfs_rx_queue_group) {
        error = net_rx_queue_change_owner(ndev, int(ndev->real_num_rx_queues), kuid, kgid);
        if (error)
            return error;
    }
    return netdev_queue_change_owner(ndev, int(ndev->real_num_tx_queues), kuid, kgid);
}

void remove_queue_kobjects(net_device *dev)
{
    // The counts are read before they are set to 0 below, since they say how many objects there
    // are to remove. The directory is unregistered after the queue objects in it.
    unsigned int real_rx = dev->real_num_rx_queues;
    net_rx_queue_update_kobjects(dev, real_rx, 0);
    netdev_queue_update_kobjects(dev, dev->real_num_tx_queues, 0);
    // The counts now describe no queue objects.
    netdev_lock_ops(dev);
    dev->real_num_rx_queues = 0;
    dev->real_num_tx_queues = 0;
    netdev_unlock_ops(dev);
    kset_unregister(dev->queues_kset);
    dev->queues_kset = nullptr;
}

// ---- the class ---------------------------------------------------------------------------------

bool net_current_may_mount()
{
    net *n = current->nsproxy->net_ns;
    // Mounting is allowed to a task with the administration capability in the owner of its current
    // network namespace, which lets a child user namespace mount sysfs for a network namespace it
    // owns.
    return ns_capable(n->owner_user_ns, CAP_SYS_ADMIN);
}

const namespace_common *net_grab_current_ns()
{
    net *n = current->nsproxy->net_ns;
    // The mount keeps the namespace beyond this call, so a reference is taken; net_drop_ns is its
    // counterpart and must be called once for it.
    get_net(n);
    return &n->ns;
}

const namespace_common *net_netlink_ns(sock *sk) { return &sock_net(sk)->ns; }

const namespace_common *net_initial_ns() { return &init_net.ns; }

void net_drop_ns(const namespace_common *p)
{
    // A null tag is accepted and ignored, so a caller need not test whether it holds a namespace.
    if (p)
        put_net(to_net_ns(const_cast<namespace_common *>(p)));
}

// Events for a network device carry its name and its index. The index lets a listener recognise
// the device after a rename. An error from adding the first variable is returned without trying
// the second.
int netdev_uevent(const device *d, uevent_env *env)
{
    const net_device *dev = to_net_dev(d);
    int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (retval)
        return retval;
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// The last reference of the embedded device frees the network device.
void netdev_release(device *d)
{
    net_device *dev = to_net_dev(d);
    // Freeing is valid at the end of the life cycle alone. A reference dropped too often before
    // that would stop here instead of freeing a device still in use.
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    dev->ifalias = nullptr;
    // The struct device passed in is part of this allocation, so neither d nor dev may be touched
    // after this line.
    kvfree(dev);
}

const namespace_common *net_namespace(const device *d)
{
    return &dev_net(to_net_dev(d))->ns;
}

void net_get_ownership(const device *d, kuid_t *uid, kgid_t *gid)
{
    net_ns_get_ownership(dev_net(to_net_dev(d)), uid, gid);
}

int of_dev_node_match(device *d, const void *data)
{
    // The walk starts at the device itself and climbs through its parents, so a network device
    // without a node of its own is still found by the node of the hardware device above it.
    for (; d; d = d->parent)
        if (d->of_node == data)
            return 1;
    return 0;
}

} // namespace

// These callbacks tell the object and sysfs layers how to handle network namespaces as tags. The
// same table is used by the class and by the "queues" directory, so devices and their queues are
// filtered by one rule.
const kobj_ns_type_ops net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .current_may_mount = net_current_may_mount,
    .grab_current = net_grab_current_ns,
    .netlink_tag = net_netlink_ns,
    .initial = net_initial_ns,
    .drop = net_drop_ns,
};

// This joins the parts above: the default files, the event variables, the namespace tag and owner
// of a device, and the release that frees it. netdev_register_kobject points a device at this
// class before adding it.
const device_class net_class = {
    .name = "net",
    .class_groups = nullptr,
    .dev_groups = net_class_groups,
    .dev_uevent = netdev_uevent,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = netdev_release,
    .shutdown_pre = nullptr,
    .ns_type = &net_ns_type_operations,
    .namespace_ = net_namespace,
    .get_ownership = net_get_ownership,
    .pm = nullptr,
};

int net_rx_queue_update_kobjects(net_device *dev, unsigned int old_num, unsigned int new_num)
{
    int error = 0;
    unsigned int i;
    // Without its "queues" directory (gone with the device's node) there is nothing to update.
    if (!dev->queues_kset)
        return 0;
    // Growing and shrinking share this function. From 2 to 6 the loop adds 2 to 5; from 4 to 1 it
    // does not run and i stays at 4 for the removal loop below.
    for (i = old_num; i < new_num; i++) {
        error = rx_queue_add_kobject(dev, int(i));
        if (error) {
            // Lowering the target turns the removal loop into the undo. If adding 4 fails on the
            // way from 2 to 6, the loop below removes 3 and 2. Number 4 is not touched, since its
            // own add cleaned up.
            new_num = old_num;
            break;
        }
    }
    // Going from 4 to 1 removes 3, 2 and 1 and stops at 0. After a successful growth the first
    // test already fails. The second condition ends a removal down to 0, where i wraps to the
    // largest value, which would still pass the first test.
    while (--i >= new_num && i != ~0u)
        rx_queue_remove_kobject(dev, int(i));
    return error;
}

int netdev_queue_update_kobjects(net_device *dev, unsigned int old_num, unsigned int new_num)
{
    int error = 0;
    unsigned int i;
    // Queues added while the device is going away would outlive its directory.
    if (dev->reg_state == NETREG_UNREGISTERING && new_num > old_num)
        pr_warn("New queues can't be registered after device unregistration.\n");
    if (!dev->queues_kset)
        return 0;
    // The scheme is that of the receive side: additions run upward, and a failure sets the target
    // back to old_num so that the loop below removes what this call added.
    for (i = old_num; i < new_num; i++) {
        error = netdev_queue_add_kobject(dev, int(i));
        if (error) {
            new_num = old_num;
            break;
        }
    }
    // The removal runs from the highest index down and needs the wrap test when new_num is 0,
    // since an unsigned i is then at least 0 for good.
    while (--i >= new_num && i != ~0u)
        netdev_queue_remove_kobject(dev, int(i));
    return error;
}

int netdev_register_kobject(net_device *ndev)
{
    device *d = &ndev->dev;
    // The object must be initialized before the fields and the name below are set; it becomes
    // visible in sysfs at device_add, further down.
    device_initialize(d);
    d->class_ = &net_class;
    dev_set_drvdata(d, ndev);
    int error = dev_set_name(d, "%s", ndev->name);
    if (error)
        return error;

    // Slot 0 stays a driver's own group.
    const attribute_group **groups = ndev->sysfs_groups;
    // If the driver filled slot 0, the core's groups follow from slot 1; otherwise they start at
    // slot 0. The array needs room for five entries: the driver's group, statistics, physical
    // port, wireless and the closing null.
    if (*groups)
        groups++;
    *groups++ = &netstat_group;
    *groups++ = &netdev_phys_group;
    if (ndev->has_wireless)
        *groups++ = &wireless_group;
    *groups = nullptr;
    // The group list must be complete and attached before device_add, which creates the files from
    // it.
    d->groups = ndev->sysfs_groups;

    error = device_add(d);
    if (error)
        return error;
    // The queue objects come after device_add because their directory has the device's object as
    // its parent.
    error = register_queue_kobjects(ndev);
    if (error) {
        // register_queue_kobjects has cleaned up after itself, so what remains to undo is the
        // device_add.
        device_del(d);
        return error;
    }
    return 0;
}

void netdev_unregister_kobject(net_device *ndev)
{
    device *d = &ndev->dev;
    // The flag covers the device's own remove event and must be set before device_del sends it.
    // The queue removals make the same test for their objects.
    if (net_dismantling(ndev))
        dev_set_uevent_suppress(d, true);
    // The todo list drops this reference once the device is finished.
    get_device(d);
    // This reverses the order of registration: the queues and their directory go while the
    // device's directory still exists.
    remove_queue_kobjects(ndev);
    device_del(d);
}

void netdev_queues_change_ns(net_device *ndev)
{
    if (!ndev->queues_kset)
        return;
    // The tag is read from the device, so its namespace must already be the new one when this is
    // called.
    const namespace_common *ns = &dev_net(ndev)->ns;
    kobject *parent = &ndev->queues_kset->kobj;
    // The queue directories carry the namespace tag themselves and must be retagged one by one.
    // They stay under the same "queues" parent, which has no tag and is not moved. A failure is
    // reported by a warning, and the walk goes on.
    for (unsigned int i = 0; i < ndev->real_num_rx_queues; i++)
        WARN_ON(sysfs_move_dir_ns(&ndev->rx_queues[i].kobj, parent, ns));
    for (unsigned int i = 0; i < ndev->real_num_tx_queues; i++)
        WARN_ON(sysfs_move_dir_ns(&ndev->tx_queues[i].kobj, parent, ns));
}

int netdev_change_owner(net_device *ndev, const net *net_old, const net *net_new)
{
    // The ids start as global root, so they hold defined values before the namespaces are asked
    // for theirs.
    kuid_t old_uid = GLOBAL_ROOT_UID, new_uid = GLOBAL_ROOT_UID;
    kgid_t old_gid = GLOBAL_ROOT_GID, new_gid = GLOBAL_ROOT_GID;
    net_ns_get_ownership(net_old, &old_uid, &old_gid);
    net_ns_get_ownership(net_new, &new_uid, &new_gid);
    // Nothing changes between namespaces of the same owner.
    if (old_uid == new_uid && old_gid == new_gid)
        return 0;
    // The device's own files change first, then the "queues" directory and the queue objects. The
    // first error ends the call, and changes made up to then stay.
    int error = device_change_owner(&ndev->dev, new_uid, new_gid);
    if (error)
        return error;
    return queue_change_owner(ndev, new_uid, new_gid);
}

net_device *of_find_net_device_by_node(device_node *np)
{
    // The null start means that the search covers the class from its first device. The match also
    // accepts a device whose parent carries the node.
    device *d = class_find_device(&net_class, nullptr, np, of_dev_node_match);
    if (!d)
        return nullptr;
    // The caller holds the embedded device's reference from the class walk.
    return to_net_dev(d);
}

// The file is visible in mounts that belong to ns. Its removal must name the same attribute and
// the same namespace, since the pair identifies the file.
int netdev_class_create_file_ns(const class_attribute *class_attr, const namespace_common *ns)
{
    return class_create_file_ns(&net_class, class_attr, ns);
}

void netdev_class_remove_file_ns(const class_attribute *class_attr, const namespace_common *ns)
{
    class_remove_file_ns(&net_class, class_attr, ns);
}

int netdev_kobject_init()
{
    // The namespace type is registered before the class, because net_class refers to it and
    // devices of the class are tagged through it.
    int error = kobj_ns_type_register(&net_ns_type_operations);
    if (error)
        return error;
    return class_register(&net_class);
}

} // namespace vorel
