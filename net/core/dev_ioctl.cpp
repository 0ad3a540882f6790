// The interface requests: ioctls on any socket that read or change one network device named
// in a 32-byte request record, the interface list, and the hardware time-stamping
// configuration path that the ethtool messages share.  Reading requests run under RCU; the
// changing ones under RTNL (and the device's instance lock around driver operations).  A
// request names its device by the first 15 characters; an alias suffix (":...") is cut off
// while the request runs.
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/ethtool.h>
#include <vorel/export.h>
#include <vorel/inetdevice.h>
#include <vorel/module.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/net_tstamp.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/phy.h>
#include <vorel/phylib_stubs.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

namespace vorel {

// Set by the PHY library's module when it loads.
constinit const phylib_stub_ops *phylib_stubs = nullptr;

int phy_hwtstamp_get(phy_device *phydev, kernel_hwtstamp_config *cfg)
{
    ASSERT_RTNL();
    if (!phylib_stubs)
        return -EOPNOTSUPP;
    return phylib_stubs->hwtstamp_get(phydev, cfg);
}

int phy_hwtstamp_set(phy_device *phydev, kernel_hwtstamp_config *cfg, netlink_extack *extack)
{
    ASSERT_RTNL();
    if (!phylib_stubs)
        return -EOPNOTSUPP;
    return phylib_stubs->hwtstamp_set(phydev, cfg, extack);
}

namespace {

// ---- reading requests (RCU) -------------------------------------------------------------------

int dev_ifsioc_locked(net *net, ifreq *ifr, unsigned int cmd)
{
    rcu_read_lock();
    net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_name);
    int err = 0;
    if (!dev) {
        err = -ENODEV;
        goto out;
    }
    switch (cmd) {
    case SIOCGIFFLAGS:
        ifr->ifr_flags = short(netif_get_flags(dev));
        break;
    case SIOCGIFMETRIC:
        ifr->ifr_metric = 0;
        break;
    case SIOCGIFMTU:
        ifr->ifr_mtu = int(READ_ONCE(dev->mtu));
        break;
    case SIOCGIFSLAVE:
        err = -EINVAL;
        break;
    case SIOCGIFMAP:
        ifr->ifr_map = {};
        ifr->ifr_map.mem_start = u32(dev->mem_start);
        ifr->ifr_map.mem_end = u32(dev->mem_end);
        ifr->ifr_map.base_addr = u16(dev->base_addr);
        ifr->ifr_map.irq = u8(dev->irq);
        ifr->ifr_map.dma = dev->dma;
        ifr->ifr_map.port = dev->if_port;
        break;
    case SIOCGIFINDEX:
        ifr->ifr_ifindex = dev->ifindex;
        break;
    case SIOCGIFTXQLEN:
        ifr->ifr_qlen = int(READ_ONCE(dev->tx_queue_len));
        break;
    default:
        // Only the numbers above come here.
        WARN_ON(1);
        err = -ENOTTY;
    }
out:
    rcu_read_unlock();
    return err;
}

// ---- changing requests (RTNL) -------------------------------------------------------------------

int dev_siocbond(net_device *dev, ifreq *ifr, unsigned int cmd)
{
    const net_device_ops &ops = netdev_ops_of(dev);
    if (!ops.ndo_siocbond)
        return -EOPNOTSUPP;
    netdev_lock_ops(dev);
    int err = netif_device_present(dev) ? ops.ndo_siocbond(dev, ifr, int(cmd)) : -ENODEV;
    netdev_unlock_ops(dev);
    return err;
}

int dev_siocdevprivate(net_device *dev, ifreq *ifr, void *data, unsigned int cmd)
{
    const net_device_ops &ops = netdev_ops_of(dev);
    if (!ops.ndo_siocdevprivate)
        return -EOPNOTSUPP;
    netdev_lock_ops(dev);
    int err = netif_device_present(dev) ? ops.ndo_siocdevprivate(dev, ifr, data, int(cmd)) : -ENODEV;
    netdev_unlock_ops(dev);
    return err;
}

int dev_siocwandev(net_device *dev, ifreq *ifr)
{
    const net_device_ops &ops = netdev_ops_of(dev);
    if (!ops.ndo_siocwandev)
        return -EOPNOTSUPP;
    netdev_lock_ops(dev);
    int err = netif_device_present(dev) ? ops.ndo_siocwandev(dev, ifr) : -ENODEV;
    netdev_unlock_ops(dev);
    return err;
}

int dev_get_hwtstamp(net_device *dev, ifreq *ifr)
{
    const net_device_ops *ops = &netdev_ops_of(dev);
    if (!ops->ndo_hwtstamp_get)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    kernel_hwtstamp_config kcfg = {};
    kcfg.ifr = ifr;
    netdev_lock_ops(dev);
    int err = dev_get_hwtstamp_phylib(dev, &kcfg);
    netdev_unlock_ops(dev);
    if (err)
        return err;
    // A driver that answered the user itself leaves nothing to copy.
    if (!kcfg.copied_to_user) {
        hwtstamp_config cfg;
        hwtstamp_config_from_kernel(&cfg, &kcfg);
        if (copy_to_user(ifr->ifr_data, &cfg, sizeof(cfg)))
            return -EFAULT;
    }
    return 0;
}

int dev_ifsioc(net *net, ifreq *ifr, void *data, unsigned int cmd)
{
    ASSERT_RTNL();
    net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    const net_device_ops &ops = netdev_ops_of(dev);
    switch (cmd) {
    case SIOCSIFFLAGS:
        // The 16-bit field is sign-extended, as the record's short holds it.
        return dev_change_flags(dev, unsigned(int(ifr->ifr_flags)), nullptr);
    case SIOCSIFMETRIC:
        return -EOPNOTSUPP;
    case SIOCSIFMTU:
        return dev_set_mtu(dev, ifr->ifr_mtu);
    case SIOCSIFHWADDR:
        if (dev->addr_len > sizeof(sockaddr))
            return -EINVAL;
        return dev_set_mac_address_user(dev, &ifr->ifr_hwaddr, nullptr);
    case SIOCSIFHWBROADCAST: {
        if (ifr->ifr_hwaddr.sa_family != dev->type)
            return -EINVAL;
        memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data, min<size_t>(sizeof(ifr->ifr_hwaddr.sa_data), dev->addr_len));
        netdev_lock_ops(dev);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
        netdev_unlock_ops(dev);
        return 0;
    }
    case SIOCSIFMAP: {
        if (!ops.ndo_set_config)
            return -EOPNOTSUPP;
        netdev_lock_ops(dev);
        int err = ops.ndo_set_config(dev, &ifr->ifr_map);
        netdev_unlock_ops(dev);
        return err;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        if ((!ops.ndo_set_rx_mode && !ops.ndo_set_rx_mode_async) || ifr->ifr_hwaddr.sa_family != AF_UNSPEC)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        auto *addr = reinterpret_cast<const u8 *>(ifr->ifr_hwaddr.sa_data);
        netdev_lock_ops(dev);
        int err = cmd == SIOCADDMULTI ? dev_mc_add_global(dev, addr) : dev_mc_del_global(dev, addr);
        if (!err)
            netif_rx_mode_sync(dev);
        netdev_unlock_ops(dev);
        return err;
    }
    case SIOCSIFTXQLEN:
        if (ifr->ifr_qlen < 0)
            return -EINVAL;
        return dev_change_tx_queue_len(dev, unsigned(ifr->ifr_qlen));
    case SIOCSIFNAME:
        ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
        return dev_change_name(dev, ifr->ifr_newname);
    case SIOCWANDEV:
        return dev_siocwandev(dev, ifr);
    case SIOCSHWTSTAMP:
        return dev_set_hwtstamp(dev, ifr);
    case SIOCGHWTSTAMP:
        return dev_get_hwtstamp(dev, ifr);
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSMIIREG:
        return dev_eth_ioctl(dev, ifr, cmd);
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY:
    case SIOCBONDCHANGEACTIVE:
        return dev_siocbond(dev, ifr, cmd);
    default:
        if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
            return dev_siocdevprivate(dev, ifr, data, cmd);
        return -EINVAL;
    }
}

// Cuts the name at 15 characters and at its alias colon; the colon's place, or null.
char *ifr_cut_name(ifreq *ifr)
{
    ifr->ifr_name[IFNAMSIZ - 1] = '\0';
    char *colon = strchr(ifr->ifr_name, ':');
    if (colon)
        *colon = '\0';
    return colon;
}

inline void ifr_restore_colon(char *colon)
{
    if (colon)
        *colon = ':';
}

bool net_admin(net *net) { return ns_capable(net->owner_user_ns, CAP_NET_ADMIN); }

// How a request is served: the permission it needs, whether it reads under RCU or changes
// under RTNL, and whether the record goes back to the caller.
enum class ifreq_kind { none, info, locked };
enum class ifreq_priv { none, admin, global_admin, load_first };
struct ifreq_rule {
    ifreq_kind kind;
    ifreq_priv priv;
    bool copy_back;
};

ifreq_rule dev_ioctl_rule(unsigned int cmd)
{
    switch (cmd) {
    case SIOCGIFFLAGS:
    case SIOCGIFMETRIC:
    case SIOCGIFMTU:
    case SIOCGIFSLAVE:
    case SIOCGIFINDEX:
    case SIOCGIFTXQLEN:
    case SIOCGIFMAP:
        return {ifreq_kind::info, ifreq_priv::none, true};
    case SIOCSIFFLAGS:
    case SIOCSIFMETRIC:
    case SIOCSIFMTU:
    case SIOCSIFHWADDR:
    case SIOCSIFSLAVE:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCSIFHWBROADCAST:
    case SIOCSMIIREG:
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDCHANGEACTIVE:
    case SIOCSHWTSTAMP:
        return {ifreq_kind::locked, ifreq_priv::admin, false};
    case SIOCSIFTXQLEN:
    case SIOCSIFMAP:
        return {ifreq_kind::locked, ifreq_priv::global_admin, false};
    case SIOCSIFNAME:
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
        return {ifreq_kind::locked, ifreq_priv::load_first, true};
    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY:
        return {ifreq_kind::locked, ifreq_priv::none, false};
    case SIOCWANDEV:
    case SIOCGHWTSTAMP:
        return {ifreq_kind::locked, ifreq_priv::none, true};
    default:
        if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
            return {ifreq_kind::locked, ifreq_priv::none, true};
        return {ifreq_kind::none, ifreq_priv::none, false};
    }
}

} // namespace

void dev_load(net *net, const char *name)
{
    rcu_read_lock();
    bool exists = dev_get_by_name_rcu(net, name) != nullptr;
    rcu_read_unlock();
    if (exists)
        return;
    bool no_module = true;
    if (capable(CAP_NET_ADMIN))
        no_module = request_module("netdev-%s", name) != 0;
    if (no_module && capable(CAP_SYS_MODULE))
        request_module("%s", name);
}

int dev_ioctl(net *net, unsigned int cmd, ifreq *ifr, void *data, bool *need_copyout)
{
    if (need_copyout)
        *need_copyout = true;
    if (cmd == SIOCGIFNAME)
        return netdev_get_name(net, ifr->ifr_name, ifr->ifr_ifindex);

    // The hardware-address request reads through its own lock, outside the table's paths.
    if (cmd == SIOCGIFHWADDR) {
        char *colon = ifr_cut_name(ifr);
        dev_load(net, ifr->ifr_name);
        int ret = netif_get_mac_address(&ifr->ifr_hwaddr, net, ifr->ifr_name);
        ifr_restore_colon(colon);
        return ret;
    }

    // ---- ethtool: the command record at data, its permissions checked inside ethtool ----
    if (cmd == SIOCETHTOOL) {
        char *colon = ifr_cut_name(ifr);
        dev_load(net, ifr->ifr_name);
        int ret = dev_ethtool(net, ifr, data);
        ifr_restore_colon(colon);
        return ret;
    }

    ifreq_rule rule = dev_ioctl_rule(cmd);
    // Unknown numbers load nothing.
    if (rule.kind == ifreq_kind::none)
        return -ENOTTY;

    char *colon = ifr_cut_name(ifr);
    if (rule.kind == ifreq_kind::info) {
        dev_load(net, ifr->ifr_name);
        int ret = dev_ifsioc_locked(net, ifr, cmd);
        ifr_restore_colon(colon);
        return ret;
    }

    switch (rule.priv) {
    case ifreq_priv::load_first:
        dev_load(net, ifr->ifr_name);
        if (!net_admin(net))
            return -EPERM;
        break;
    case ifreq_priv::global_admin:
        if (!net_admin(net) || !capable(CAP_NET_ADMIN))
            return -EPERM;
        dev_load(net, ifr->ifr_name);
        break;
    case ifreq_priv::admin:
        if (!net_admin(net))
            return -EPERM;
        dev_load(net, ifr->ifr_name);
        break;
    case ifreq_priv::none:
        dev_load(net, ifr->ifr_name);
        break;
    }
    rtnl_lock();
    int ret = dev_ifsioc(net, ifr, data, cmd);
    rtnl_unlock();
    if (need_copyout && !rule.copy_back)
        *need_copyout = false;
    if (rule.priv == ifreq_priv::load_first)
        ifr_restore_colon(colon);
    return ret;
}

int dev_ifconf(net *net, ifconf *uifc)
{
    ifconf ifc;
    if (copy_from_user(&ifc, uifc, sizeof(ifc)))
        return -EFAULT;
    char *pos = ifc.ifc_buf;
    int len = ifc.ifc_len;
    int total = 0;
    rtnl_lock();
    for (net_device *dev : list_entries(&net->devices->dev_base_head, &net_device::dev_list)) {
        int done = pos ? inet_gifconf(dev, pos + total, len - total, int(sizeof(ifreq)))
                       : inet_gifconf(dev, nullptr, 0, int(sizeof(ifreq)));
        if (done < 0) {
            rtnl_unlock();
            return -EFAULT;
        }
        total += done;
    }
    rtnl_unlock();
    if (copy_to_user(&uifc->ifc_len, &total, sizeof(total)))
        return -EFAULT;
    return 0;
}

// ---- hardware time stamping ------------------------------------------------------------------

int net_hwtstamp_validate(const kernel_hwtstamp_config *cfg)
{
    // Every flag bit but the one defined is refused; negative values are out of range.
    if (unsigned(cfg->flags) & ~unsigned(HWTSTAMP_FLAG_BONDED_PHC_INDEX))
        return -EINVAL;
    if (unsigned(cfg->tx_type) > HWTSTAMP_TX_ONESTEP_P2P || unsigned(cfg->rx_filter) > HWTSTAMP_FILTER_LAST)
        return -ERANGE;
    return 0;
}

namespace {

// The stamper that serves dev: its PHY (set in *phy) or, with *phy null, its driver; or
// -EOPNOTSUPP when the chosen provider cannot serve.  The provider's qualifier goes into cfg.
int dev_hwtstamp_choose(net_device *dev, kernel_hwtstamp_config *cfg, phy_device **phy)
{
    *phy = nullptr;
    hwtstamp_provider *hwprov = rcu_dereference(dev->hwprov);
    if (hwprov) {
        cfg->qualifier = hwprov->desc.qualifier;
        if (hwprov->source == HWTSTAMP_SOURCE_PHYLIB) {
            if (!hwprov->phydev)
                return -EOPNOTSUPP;
            *phy = hwprov->phydev;
            return 0;
        }
        if (hwprov->source == HWTSTAMP_SOURCE_NETDEV)
            return 0;
        return -EOPNOTSUPP;
    }
    if (dev->phydev && phy_is_default_hwtst(dev->phydev))
        *phy = dev->phydev;
    return 0;
}

// The driver's set operation; its report is logged against the device on failure.
int dev_hwtstamp_driver_set(net_device *dev, kernel_hwtstamp_config *cfg, netlink_extack *extack)
{
    int err = netdev_ops_of(dev).ndo_hwtstamp_set(dev, cfg, extack);
    if (err) {
        if (extack && extack->msg)
            netdev_err(dev, "%s\n", extack->msg);
        return err;
    }
    return 0;
}

} // namespace

int dev_get_hwtstamp_phylib(net_device *dev, kernel_hwtstamp_config *cfg)
{
    phy_device *phy;
    int err = dev_hwtstamp_choose(dev, cfg, &phy);
    if (err)
        return err;
    if (phy)
        return phy_hwtstamp_get(phy, cfg);
    return netdev_ops_of(dev).ndo_hwtstamp_get(dev, cfg);
}

int dev_set_hwtstamp_phylib(net_device *dev, kernel_hwtstamp_config *cfg, netlink_extack *extack)
{
    phy_device *phy;
    int err = dev_hwtstamp_choose(dev, cfg, &phy);
    if (err)
        return err;
    cfg->source = phy ? HWTSTAMP_SOURCE_PHYLIB : HWTSTAMP_SOURCE_NETDEV;
    if (!phy)
        return dev_hwtstamp_driver_set(dev, cfg, extack);

    kernel_hwtstamp_config old_cfg = {};
    bool changed = false;
    if (dev->see_all_hwtstamp_requests) {
        old_cfg.ifr = cfg->ifr;
        err = netdev_ops_of(dev).ndo_hwtstamp_get(dev, &old_cfg);
        if (err)
            return err;
        err = dev_hwtstamp_driver_set(dev, cfg, extack);
        if (err)
            return err;
        changed = old_cfg.flags != cfg->flags || old_cfg.tx_type != cfg->tx_type ||
                  old_cfg.rx_filter != cfg->rx_filter;
    }
    err = phy_hwtstamp_set(phy, cfg, extack);
    if (err) {
        // The driver goes back to what it had before this request.
        if (changed)
            netdev_ops_of(dev).ndo_hwtstamp_set(dev, &old_cfg, nullptr);
        return err;
    }
    return 0;
}

int dev_set_hwtstamp(net_device *dev, ifreq *ifr)
{
    hwtstamp_config cfg;
    if (copy_from_user(&cfg, ifr->ifr_data, sizeof(cfg)))
        return -EFAULT;
    kernel_hwtstamp_config kcfg = {};
    hwtstamp_config_to_kernel(&kcfg, &cfg);
    kcfg.ifr = ifr;
    int err = net_hwtstamp_validate(&kcfg);
    if (err)
        return err;
    const net_device_ops *ops = &netdev_ops_of(dev);
    if (!ops->ndo_hwtstamp_set)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    netlink_extack extack = {};
    netdev_lock_ops(dev);
    err = dev_set_hwtstamp_phylib(dev, &kcfg, &extack);
    netdev_unlock_ops(dev);
    if (err)
        return err;
    // The stamper may have widened the receive filter: the user sees what applies.
    if (!kcfg.copied_to_user) {
        hwtstamp_config_from_kernel(&cfg, &kcfg);
        if (copy_to_user(ifr->ifr_data, &cfg, sizeof(cfg)))
            return -EFAULT;
    }
    return 0;
}

int generic_hwtstamp_get_lower(net_device *dev, kernel_hwtstamp_config *cfg)
{
    if (!netif_device_present(dev))
        return -ENODEV;
    if (!netdev_ops_of(dev).ndo_hwtstamp_get)
        return -EOPNOTSUPP;
    netdev_lock_ops(dev);
    int err = dev_get_hwtstamp_phylib(dev, cfg);
    netdev_unlock_ops(dev);
    return err;
}
EXPORT_SYMBOL(generic_hwtstamp_get_lower);

int generic_hwtstamp_set_lower(net_device *dev, kernel_hwtstamp_config *cfg, netlink_extack *extack)
{
    if (!netif_device_present(dev))
        return -ENODEV;
    if (!netdev_ops_of(dev).ndo_hwtstamp_set)
        return -EOPNOTSUPP;
    netdev_lock_ops(dev);
    int err = dev_set_hwtstamp_phylib(dev, cfg, extack);
    netdev_unlock_ops(dev);
    return err;
}
EXPORT_SYMBOL(generic_hwtstamp_set_lower);

} // namespace vorel
