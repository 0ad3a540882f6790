// Device state changes: opening and closing, the interface flags with the promiscuous and
// all-multicast counts, MTU, hardware address, carrier and protocol-down, group, name, presence
// and the announcements of each change.  The netif_ (and __dev_) forms expect RTNL and, for
// ops-locked devices, the instance lock; the dev_ forms take the instance lock themselves.
#include <asm/barrier.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/inet.h>
#include <vorel/netdev_upper.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/pkt_sched.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/rwsem.h>
#include <vorel/string.h>
#include <uapi/vorel/socket.h>

namespace vorel {

namespace {

// The flags a flags change may set, and the ones it keeps from the device.
constexpr unsigned int IFF_USER_SETTABLE =
    IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA;
constexpr unsigned int IFF_VOLATILE =
    IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER | IFF_SLAVE | IFF_RUNNING | IFF_LOWER_UP |
    IFF_DORMANT;
constexpr unsigned int IFF_KEPT = IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI;
static_assert(IFF_USER_SETTABLE == 0xF0A4 && IFF_KEPT == 0x70F5B);

// Whether addr equals the device's address over its length.
bool dev_addr_equal(const net_device *dev, const void *addr)
{
    return dev->dev_addr && !memcmp(dev->dev_addr, addr, dev->addr_len);
}

void add_dev_addr_randomness(const net_device *dev)
{
    if (dev->dev_addr)
        add_device_randomness(dev->dev_addr, dev->addr_len);
}

int call_netdevice_notifiers_mtu(unsigned long val, net_device *dev, u32 arg)
{
    netdev_notifier_info_ext info = {.info = {.dev = dev, .extack = nullptr}, .ext = {.mtu = arg}};
    return call_netdevice_notifiers_info(val, &info.info);
}

void netif_tx_wake_all_queues(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}

// Closes one device without announcing it.
void __dev_close(net_device *dev)
{
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    __dev_close_many(&single);
    list_del(&single);
}

} // namespace

// Orders user address changes against readers of an address by name.
constinit rwsem dev_addr_sem = __RWSEM_INITIALIZER(dev_addr_sem);

void netdev_ops_assert_locked(const net_device *dev)
{
    if (netdev_need_ops_lock(dev))
        WARN_ONCE(!mutex_is_locked(&const_cast<net_device *>(dev)->lock), "RTNL: assertion failed at %s (%d)\n",
                  __FILE__, __LINE__);
    else
        ASSERT_RTNL();
}

int dev_get_iflink(const net_device *dev)
{
    if (dev->ops && dev->ops->ndo_get_iflink)
        return dev->ops->ndo_get_iflink(dev);
    return READ_ONCE(dev->ifindex);
}

// ---- open and close --------------------------------------------------------------------------

void netif_set_up(net_device *dev, bool value)
{
    WRITE_ONCE(dev->flags, value ? dev->flags | IFF_UP : dev->flags & ~IFF_UP);
    // An ops-locked device's lock is already held.
    bool take = !netdev_need_ops_lock(dev);
    if (take)
        netdev_lock(dev);
    else
        netdev_assert_locked(dev);
    WRITE_ONCE(dev->up, value);
    if (take)
        netdev_unlock(dev);
}

int __dev_open(net_device *dev, netlink_extack *extack)
{
    const net_device_ops &ops = netdev_ops_of(dev);
    ASSERT_RTNL();
    dev_addr_check(dev);
    if (!netif_device_present(dev))
        return -ENODEV;
    int ret = notifier_to_errno(call_netdevice_notifiers_extack(NETDEV_PRE_UP, dev, extack));
    if (ret)
        return ret;

    set_bit(__LINK_STATE_START, &dev->state);
    netdev_ops_assert_locked(dev);
    if (ops.ndo_validate_addr)
        ret = ops.ndo_validate_addr(dev);
    if (!ret && ops.ndo_open)
        ret = ops.ndo_open(dev);
    if (ret) {
        clear_bit(__LINK_STATE_START, &dev->state);
        return ret;
    }
    netif_set_up(dev, true);
    dev_set_rx_mode(dev);
    dev_activate(dev);
    add_dev_addr_randomness(dev);
    return 0;
}

int netif_open(net_device *dev, netlink_extack *extack)
{
    if (dev->flags & IFF_UP)
        return 0;
    int ret = __dev_open(dev, extack);
    if (ret < 0)
        return ret;
    rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL, 0, nullptr);
    call_netdevice_notifiers(NETDEV_UP, dev);
    return ret;
}

void __dev_close_many(list_head *head)
{
    ASSERT_RTNL();
    for (net_device *dev : list_entries(head, &net_device::close_list)) {
        call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
        clear_bit(__LINK_STATE_START, &dev->state);
        smp_mb();
    }
    dev_deactivate_many(head, true);
    for (net_device *dev : list_entries(head, &net_device::close_list)) {
        netdev_ops_assert_locked(dev);
        if (netdev_ops_of(dev).ndo_stop)
            netdev_ops_of(dev).ndo_stop(dev);
        netif_set_up(dev, false);
    }
}

void netif_close_many(list_head *head, bool unlink)
{
    // Devices that are down already are left alone.
    for (net_device *dev : list_entries_safe(head, &net_device::close_list))
        if (!(dev->flags & IFF_UP))
            list_del_init(&dev->close_list);
    __dev_close_many(head);
    for (net_device *dev : list_entries_safe(head, &net_device::close_list)) {
        rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL, 0, nullptr);
        call_netdevice_notifiers(NETDEV_DOWN, dev);
        if (unlink)
            list_del_init(&dev->close_list);
    }
}

void netif_close(net_device *dev)
{
    if (!(dev->flags & IFF_UP))
        return;
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    netif_close_many(&single, true);
    list_del(&single);
}

// ---- flags -----------------------------------------------------------------------------------

unsigned int netif_get_flags(const net_device *dev)
{
    unsigned int flags = (READ_ONCE(dev->flags) & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
                         (READ_ONCE(dev->gflags) & (IFF_PROMISC | IFF_ALLMULTI));
    if (netif_running(dev)) {
        if (netif_oper_up(dev))
            flags |= IFF_RUNNING;
        if (netif_carrier_ok(dev))
            flags |= IFF_LOWER_UP;
        if (netif_dormant(dev))
            flags |= IFF_DORMANT;
    }
    return flags;
}

int __dev_change_flags(net_device *dev, unsigned int flags, netlink_extack *extack)
{
    unsigned int old_flags = dev->flags;
    netdev_ops_assert_locked(dev);
    dev->flags = (flags & IFF_USER_SETTABLE) | (dev->flags & IFF_KEPT);

    if ((old_flags ^ flags) & IFF_MULTICAST)
        dev_change_rx_flags(dev, IFF_MULTICAST);
    dev_set_rx_mode(dev);

    int ret = 0;
    if ((old_flags ^ flags) & IFF_UP) {
        if (old_flags & IFF_UP)
            __dev_close(dev);
        else
            ret = __dev_open(dev, extack);
    }

    if ((flags ^ dev->gflags) & IFF_PROMISC) {
        int inc = (flags & IFF_PROMISC) ? 1 : -1;
        unsigned int before = dev->flags;
        dev->gflags ^= IFF_PROMISC;
        if (__dev_set_promiscuity(dev, inc, false) >= 0 && dev->flags != before)
            dev_set_rx_mode(dev);
    }
    if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
        int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
        dev->gflags ^= IFF_ALLMULTI;
        netif_set_allmulti(dev, inc, false);
    }
    return ret;
}

void __dev_notify_flags(net_device *dev, unsigned int old_flags, unsigned int gchanges, u32 portid, const void *nlh)
{
    unsigned int changes = dev->flags ^ old_flags;
    if (gchanges)
        rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC, portid, static_cast<const nlmsghdr *>(nlh));
    if (changes & IFF_UP)
        call_netdevice_notifiers((dev->flags & IFF_UP) ? NETDEV_UP : NETDEV_DOWN, dev);
    if ((dev->flags & IFF_UP) && (changes & ~IFF_KEPT)) {
        netdev_notifier_change_info change_info = {.info = {.dev = dev, .extack = nullptr}, .flags_changed = changes};
        call_netdevice_notifiers_info(NETDEV_CHANGE, &change_info.info);
    }
}

int netif_change_flags(net_device *dev, unsigned int flags, netlink_extack *extack)
{
    unsigned int old_flags = dev->flags;
    u16 old_gflags = dev->gflags;
    int ret = __dev_change_flags(dev, flags, extack);
    if (ret < 0)
        return ret;
    unsigned int changes = (old_flags ^ dev->flags) | u16(old_gflags ^ dev->gflags);
    __dev_notify_flags(dev, old_flags, changes, 0, nullptr);
    return ret;
}

namespace {

// Moves a request counter by inc and its flag bit with it (set while the count is not 0): 1 when
// the flag changed (the driver was told), 0 when not, -EOVERFLOW when an increment would wrap
// the counter (nothing changes then).
int count_flag_requests(net_device *dev, unsigned int *counter, unsigned int bit, int inc, const char *what,
                        const char *mode)
{
    unsigned int count = *counter + unsigned(inc);
    if (count == 0 && inc > 0) {
        netdev_warn(dev, "%s touches roof, set %s failed. %s feature of device might be broken.\n", what, what, what);
        return -EOVERFLOW;
    }
    WRITE_ONCE(*counter, count);
    unsigned int flags = count ? dev->flags | bit : dev->flags & ~bit;
    if (flags == dev->flags)
        return 0;
    WRITE_ONCE(dev->flags, flags);
    netdev_info(dev, "%s %s mode\n", (flags & bit) ? "entered" : "left", mode);
    dev_change_rx_flags(dev, int(bit));
    return 1;
}

} // namespace

int __dev_set_promiscuity(net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags;
    netdev_ops_assert_locked(dev);
    int ret = count_flag_requests(dev, &dev->promiscuity, IFF_PROMISC, inc, "promiscuity", "promiscuous");
    if (ret < 0)
        return ret;
    if (notify)
        __dev_notify_flags(dev, old_flags, IFF_PROMISC, 0, nullptr);
    return 0;
}

int netif_set_promiscuity(net_device *dev, int inc)
{
    unsigned int old_flags = dev->flags;
    int err = __dev_set_promiscuity(dev, inc, true);
    if (err < 0)
        return err;
    if (dev->flags != old_flags)
        dev_set_rx_mode(dev);
    return err;
}

int netif_set_allmulti(net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags;
    u16 old_gflags = dev->gflags;
    netdev_ops_assert_locked(dev);
    int ret = count_flag_requests(dev, &dev->allmulti, IFF_ALLMULTI, inc, "allmulti", "allmulticast");
    if (ret < 0)
        return ret;
    if (ret)
        dev_set_rx_mode(dev);
    if (notify)
        __dev_notify_flags(dev, old_flags, u16(dev->gflags ^ old_gflags), 0, nullptr);
    return 0;
}

// ---- MTU -------------------------------------------------------------------------------------

int dev_validate_mtu(net_device *dev, int new_mtu, netlink_extack *extack)
{
    if (new_mtu < 0 || unsigned(new_mtu) < dev->min_mtu) {
        nl_set_err_msg(extack, "mtu less than device minimum");
        return -EINVAL;
    }
    if (dev->max_mtu > 0 && unsigned(new_mtu) > dev->max_mtu) {
        nl_set_err_msg(extack, "mtu greater than device maximum");
        return -EINVAL;
    }
    return 0;
}

int __netif_set_mtu(net_device *dev, int new_mtu)
{
    if (netdev_ops_of(dev).ndo_change_mtu)
        return netdev_ops_of(dev).ndo_change_mtu(dev, new_mtu);
    WRITE_ONCE(dev->mtu, unsigned(new_mtu));
    return 0;
}

int netif_set_mtu_ext(net_device *dev, int new_mtu, netlink_extack *extack)
{
    netdev_ops_assert_locked(dev);
    if (new_mtu >= 0 && unsigned(new_mtu) == dev->mtu)
        return 0;
    int err = dev_validate_mtu(dev, new_mtu, extack);
    if (err)
        return err;
    if (!netif_device_present(dev))
        return -ENODEV;
    err = notifier_to_errno(call_netdevice_notifiers_mtu(NETDEV_PRECHANGEMTU, dev, u32(new_mtu)));
    if (err)
        return err;

    unsigned int orig_mtu = dev->mtu;
    err = __netif_set_mtu(dev, new_mtu);
    if (err)
        return err;
    err = notifier_to_errno(call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, orig_mtu));
    if (err) {
        // A subscriber refused it: back to the old MTU, announced with the refused one as old.
        __netif_set_mtu(dev, int(orig_mtu));
        call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, u32(new_mtu));
    }
    return err;
}

int netif_set_mtu(net_device *dev, int new_mtu)
{
    netlink_extack extack = {};
    int err = netif_set_mtu_ext(dev, new_mtu, &extack);
    if (err && extack.msg && net_ratelimit())
        pr_err("%s: %s\n", dev->name, extack.msg);
    return err;
}

// ---- hardware address ------------------------------------------------------------------------

int netif_pre_changeaddr_notify(net_device *dev, const unsigned char *addr, netlink_extack *extack)
{
    netdev_notifier_pre_changeaddr_info info = {.info = {.dev = dev, .extack = extack}, .dev_addr = addr};
    return notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRE_CHANGEADDR, &info.info));
}

int netif_set_mac_address(net_device *dev, sockaddr *sa, netlink_extack *extack)
{
    const net_device_ops &ops = netdev_ops_of(dev);
    if (!ops.ndo_set_mac_address)
        return -EOPNOTSUPP;
    if (sa->sa_family != dev->type)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    auto *addr = reinterpret_cast<const unsigned char *>(sa->sa_data);
    int err = netif_pre_changeaddr_notify(dev, addr, extack);
    if (err)
        return err;
    if (!dev_addr_equal(dev, addr)) {
        err = ops.ndo_set_mac_address(dev, sa);
        if (err)
            return err;
    }
    dev->addr_assign_type = NET_ADDR_SET;
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    add_dev_addr_randomness(dev);
    return 0;
}

int netif_get_mac_address(sockaddr *sa, net *net, char *dev_name)
{
    int ret = 0;
    down_read(&dev_addr_sem);
    rcu_read_lock();
    net_device *dev = dev_get_by_name_rcu(net, dev_name);
    if (!dev) {
        ret = -ENODEV;
    } else {
        // The bytes past the address are zeros, not what the buffer held before.
        memset(sa->sa_data, 0, sizeof(sa->sa_data));
        if (dev->addr_len && dev->dev_addr)
            memcpy(sa->sa_data, dev->dev_addr, min<size_t>(sizeof(sa->sa_data), dev->addr_len));
        sa->sa_family = dev->type;
    }
    rcu_read_unlock();
    up_read(&dev_addr_sem);
    return ret;
}

// ---- carrier, protocol-down, group -------------------------------------------------------------

int netif_change_carrier(net_device *dev, bool new_carrier)
{
    if (!netdev_ops_of(dev).ndo_change_carrier)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return netdev_ops_of(dev).ndo_change_carrier(dev, new_carrier);
}

int netif_change_proto_down(net_device *dev, bool proto_down)
{
    if (!dev->change_proto_down)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    if (proto_down)
        netif_carrier_off(dev);
    else
        netif_carrier_on(dev);
    WRITE_ONCE(dev->proto_down, proto_down);
    return 0;
}

void netdev_change_proto_down_reason_locked(net_device *dev, unsigned long mask, u32 value)
{
    if (!mask)
        WRITE_ONCE(dev->proto_down_reason, value);
    else
        WRITE_ONCE(dev->proto_down_reason, u32((dev->proto_down_reason & ~mask) | (value & mask)));
}

void netif_set_group(net_device *dev, int new_group) { dev->group = u32(new_group); }

// ---- name ------------------------------------------------------------------------------------

int netif_change_name(net_device *dev, const char *newname)
{
    ASSERT_RTNL();
    net *net = dev_net(dev);
    if (!strncmp(newname, dev->name, IFNAMSIZ))
        return 0;
    char oldname[IFNAMSIZ];
    memcpy(oldname, dev->name, IFNAMSIZ);

    write_seqlock(&devnet_rename_sem);
    int ret = dev_prep_valid_name(net, dev, newname, dev->name, EEXIST);
    write_sequnlock(&devnet_rename_sem);
    if (ret < 0)
        return ret;

    if (oldname[0] && !strchr(oldname, '%'))
        netdev_info(dev, "renamed from %s%s\n", oldname, (dev->flags & IFF_UP) ? " (while UP)" : "");

    u8 old_assign_type = dev->name_assign_type;
    WRITE_ONCE(dev->name_assign_type, NET_NAME_RENAMED);

    int err = 0;
    for (;;) {
        // net sysfs: the device's node and the adjacency links follow the name.
        ret = device_is_registered(&dev->dev) ? device_rename(&dev->dev, dev->name) : 0;
        if (ret) {
            write_seqlock(&devnet_rename_sem);
            memcpy(dev->name, oldname, IFNAMSIZ);
            write_sequnlock(&devnet_rename_sem);
            WRITE_ONCE(dev->name_assign_type, old_assign_type);
            return ret;
        }
        netdev_adjacent_rename_links(dev, oldname);
        netdev_name_node_del(dev->name_node);
        synchronize_net();
        netdev_name_node_add(net, dev->name_node);

        ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
        if (!ret)
            break;
        if (err) {
            netdev_err(dev, "name change rollback failed: %d\n", ret);
            break;
        }
        // Refused: the old name comes back, announced again.
        err = ret;
        char newer[IFNAMSIZ];
        memcpy(newer, dev->name, IFNAMSIZ);
        write_seqlock(&devnet_rename_sem);
        memcpy(dev->name, oldname, IFNAMSIZ);
        write_sequnlock(&devnet_rename_sem);
        memcpy(oldname, newer, IFNAMSIZ);
        WRITE_ONCE(dev->name_assign_type, old_assign_type);
        old_assign_type = NET_NAME_RENAMED;
    }
    return err;
}

// ---- announcements and presence ----------------------------------------------------------------

void netif_state_change(net_device *dev)
{
    if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING)
        netdev_ops_assert_locked(dev);
    if (dev->flags & IFF_UP) {
        netdev_notifier_change_info change_info = {.info = {.dev = dev, .extack = nullptr}, .flags_changed = 0};
        call_netdevice_notifiers_info(NETDEV_CHANGE, &change_info.info);
        rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL, 0, nullptr);
    }
}

void __netdev_notify_peers(net_device *dev)
{
    ASSERT_RTNL();
    call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
}

void netdev_notify_peers(net_device *dev)
{
    rtnl_lock();
    __netdev_notify_peers(dev);
    rtnl_unlock();
}

void netif_device_detach(net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
        netif_tx_stop_all_queues(dev);
}

void netif_device_attach(net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
        netif_tx_wake_all_queues(dev);
        netdev_watchdog_up(dev);
    }
}

void netif_stacked_transfer_operstate(const net_device *rootdev, net_device *dev)
{
    if (rootdev->operstate == IF_OPER_DORMANT)
        netif_dormant_on(dev);
    else
        netif_dormant_off(dev);
    if (rootdev->operstate == IF_OPER_TESTING)
        netif_testing_on(dev);
    else
        netif_testing_off(dev);
    if (netif_carrier_ok(rootdev))
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
}

// ---- port identities, channels, the Ethernet ioctl ----------------------------------------------

int dev_get_phys_port_id(net_device *dev, netdev_phys_item_id *ppid)
{
    if (!netdev_ops_of(dev).ndo_get_phys_port_id)
        return -EOPNOTSUPP;
    return netdev_ops_of(dev).ndo_get_phys_port_id(dev, ppid);
}

int dev_get_phys_port_name(net_device *dev, char *name, size_t len)
{
    if (!netdev_ops_of(dev).ndo_get_phys_port_name)
        return -EOPNOTSUPP;
    return netdev_ops_of(dev).ndo_get_phys_port_name(dev, name, len);
}

int netif_get_port_parent_id(net_device *dev, netdev_phys_item_id *ppid, bool recurse)
{
    if (netdev_ops_of(dev).ndo_get_port_parent_id) {
        int err = netdev_ops_of(dev).ndo_get_port_parent_id(dev, ppid);
        if (err != -EOPNOTSUPP)
            return err;
    }
    int err = -EOPNOTSUPP;
    if (!recurse)
        return err;
    // Every lower device must report one and the same identity.
    netdev_phys_item_id first = {};
    bool have_first = false;
    list_head *iter = &dev->adj_lower;
    while (net_device *lower = netdev_lower_get_next(dev, &iter)) {
        err = netif_get_port_parent_id(lower, ppid, true);
        if (err)
            break;
        if (!have_first) {
            first = *ppid;
            have_first = true;
        } else if (memcmp(&first, ppid, sizeof(*ppid))) {
            return -EOPNOTSUPP;
        }
    }
    return err;
}

bool netdev_port_same_parent_id(net_device *a, net_device *b)
{
    netdev_phys_item_id a_id = {}, b_id = {};
    if (netif_get_port_parent_id(a, &a_id, true) || netif_get_port_parent_id(b, &b_id, true))
        return false;
    return a_id.id_len == b_id.id_len && !memcmp(a_id.id, b_id.id, a_id.id_len);
}

int dev_get_min_mp_channel_count(const net_device *dev)
{
    netdev_ops_assert_locked(dev);
    for (unsigned int i = dev->real_num_rx_queues; i > 0; i--)
        if (dev->rx_queues[i - 1].mp_priv)
            return int(i);
    return 0;
}

int dev_eth_ioctl(net_device *dev, void *ifr, unsigned int cmd)
{
    const net_device_ops &ops = netdev_ops_of(dev);
    if (!ops.ndo_eth_ioctl)
        return -EOPNOTSUPP;
    netdev_lock_ops(dev);
    int err = netif_device_present(dev) ? ops.ndo_eth_ioctl(dev, ifr, int(cmd)) : -ENODEV;
    netdev_unlock_ops(dev);
    return err;
}

// ---- the forms that take the instance lock -------------------------------------------------------

int dev_open(net_device *dev, netlink_extack *extack)
{
    netdev_lock_ops(dev);
    int ret = netif_open(dev, extack);
    netdev_unlock_ops(dev);
    return ret;
}

void dev_close(net_device *dev)
{
    netdev_lock_ops(dev);
    netif_close(dev);
    netdev_unlock_ops(dev);
}

int dev_change_flags(net_device *dev, unsigned int flags, netlink_extack *extack)
{
    netdev_lock_ops(dev);
    int ret = netif_change_flags(dev, flags, extack);
    netif_rx_mode_sync(dev);
    netdev_unlock_ops(dev);
    return ret;
}

int dev_set_promiscuity(net_device *dev, int inc)
{
    netdev_lock_ops(dev);
    int ret = netif_set_promiscuity(dev, inc);
    netif_rx_mode_sync(dev);
    netdev_unlock_ops(dev);
    return ret;
}

int dev_set_allmulti(net_device *dev, int inc)
{
    netdev_lock_ops(dev);
    int ret = netif_set_allmulti(dev, inc, true);
    netif_rx_mode_sync(dev);
    netdev_unlock_ops(dev);
    return ret;
}

int dev_set_mtu(net_device *dev, int new_mtu)
{
    netdev_lock_ops(dev);
    int ret = netif_set_mtu(dev, new_mtu);
    netdev_unlock_ops(dev);
    return ret;
}

int dev_set_mac_address(net_device *dev, sockaddr *sa, netlink_extack *extack)
{
    netdev_lock_ops(dev);
    int ret = netif_set_mac_address(dev, sa, extack);
    netdev_unlock_ops(dev);
    return ret;
}

int dev_set_mac_address_user(net_device *dev, sockaddr *sa, netlink_extack *extack)
{
    down_write(&dev_addr_sem);
    int ret = dev_set_mac_address(dev, sa, extack);
    up_write(&dev_addr_sem);
    return ret;
}

int dev_change_carrier(net_device *dev, bool new_carrier)
{
    netdev_lock_ops(dev);
    int ret = netif_change_carrier(dev, new_carrier);
    netdev_unlock_ops(dev);
    return ret;
}

int dev_change_proto_down(net_device *dev, bool proto_down)
{
    netdev_lock_ops(dev);
    int ret = netif_change_proto_down(dev, proto_down);
    netdev_unlock_ops(dev);
    return ret;
}

int dev_change_tx_queue_len(net_device *dev, unsigned long new_len)
{
    netdev_lock_ops(dev);
    int ret = netif_change_tx_queue_len(dev, new_len);
    netdev_unlock_ops(dev);
    return ret;
}

void dev_set_group(net_device *dev, int new_group)
{
    netdev_lock_ops(dev);
    netif_set_group(dev, new_group);
    netdev_unlock_ops(dev);
}

int dev_change_name(net_device *dev, const char *newname)
{
    netdev_lock_ops(dev);
    int ret = netif_change_name(dev, newname);
    netdev_unlock_ops(dev);
    return ret;
}

int dev_set_alias(net_device *dev, const char *alias, size_t len)
{
    netdev_lock_ops(dev);
    int ret = netif_set_alias(dev, alias, len);
    netdev_unlock_ops(dev);
    return ret;
}

void netdev_state_change(net_device *dev)
{
    netdev_lock_ops(dev);
    netif_state_change(dev);
    netdev_unlock_ops(dev);
}

void dev_disable_lro(net_device *dev)
{
    netdev_lock_ops(dev);
    netif_disable_lro(dev);
    netdev_unlock_ops(dev);
}

int dev_set_threaded(net_device *dev, u8 threaded)
{
    netdev_lock(dev);
    int ret = netif_set_threaded(dev, threaded);
    netdev_unlock(dev);
    return ret;
}

} // namespace vorel
