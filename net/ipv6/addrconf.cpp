// IPv6 address configuration: the IPv6 state of each device (creation, teardown and the
// reaction to device events), its settings with the "net/ipv6/conf/<name>" tables and netconf
// messages, the unicast addresses with their lifetimes, the namespace address hash and its
// lookups, the prefix and host routes that follow addresses, duplicate address detection and
// router solicitation, source address selection, the loopback and link-local addresses, the
// address messages of routing netlink and /proc/net/if_inet6.
#include <vorel/addrconf.h>
#include <vorel/ndisc.h>
#include <vorel/crypto/sha1.h>
#include <vorel/ratelimit.h>
#include <vorel/ipv6_sock.h>
#include <vorel/neighbour.h>
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/if_link.h>
#include <vorel/inet.h>
#include <vorel/inetdevice.h>
#include <vorel/init.h>
#include <vorel/ip6_fib.h>
#include <vorel/ip6_route.h>
#include <vorel/jhash.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/notifier.h>
#include <vorel/nsproxy.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_generic.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/timer.h>
#include <vorel/uaccess.h>
#include <vorel/workqueue.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/if_arp.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/route.h>

namespace vorel {

namespace {

constexpr u8 AF_INET6_NUM = 10;
constexpr u16 ARPHRD_IPGRE_T = 778;
constexpr u8 IFAPROT_KERNEL_RA_T = 2;
constexpr int RTM_NEWPREFIX_T = 52;
// Strict requests: no bytes after the attributes and no unknown type; attributes of the
// unspecified kind (addresses) stay allowed.
constexpr unsigned NL_VALIDATE_REQUEST = NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE;
constexpr u32 RTNLGRP_IPV6_IFADDR = 9;
constexpr u32 RTNLGRP_IPV6_IFINFO = 12;
constexpr u32 RTNLGRP_IPV6_NETCONF = 25;
constexpr u16 ARPHRD_TUNNEL_T = 768, ARPHRD_TUNNEL6_T = 769, ARPHRD_SIT_T = 776, ARPHRD_NONE_T = 65534;
constexpr u16 ARPHRD_FDDI_T = 774, ARPHRD_ARCNET_T = 7, ARPHRD_INFINIBAND_T = 32,
              ARPHRD_IEEE1394_T = 24, ARPHRD_IP6GRE_T = 823, ARPHRD_6LOWPAN_T = 825, ARPHRD_RAWIP_T = 519;
constexpr size_t INET6_IFADDR_MSG_SIZE = 108;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_J = 20;

// The device lock is taken with software interrupts off: the solicitation timer takes it too.
inline void read_lock_bh(rwlock_t *l)
{
    local_bh_disable();
    read_lock(l);
}
inline void read_unlock_bh(rwlock_t *l)
{
    read_unlock(l);
    local_bh_enable();
}
inline void write_lock_bh(rwlock_t *l)
{
    local_bh_disable();
    write_lock(l);
}
inline void write_unlock_bh(rwlock_t *l)
{
    write_unlock(l);
    local_bh_enable();
}

} // namespace

workqueue *addrconf_wq;

// ff01::1, ff02::1, ff02::2, ff01::2, ff05::2.
static const in6_addr addr_interface_local_allnodes = {{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
static const in6_addr addr_linklocal_allnodes = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
static const in6_addr addr_linklocal_allrouters = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
static const in6_addr addr_interface_local_allrouters = {{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
static const in6_addr addr_site_local_allrouters = {{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};

static int addrconf_notify(notifier_block *, unsigned long event, void *ptr);
static void addrconf_dad_work(work_item *w);
static void addrconf_rs_timer(timer_list *t);
static void addrconf_verify_work(work_item *w);
static void __ipv6_ifa_notify(int event, inet6_ifaddr *ifp);
static void addrconf_dad_stop(inet6_ifaddr *ifp, int dad_failed);
static int addrconf_sysctl_register(inet6_dev *idev);
static void addrconf_sysctl_unregister(inet6_dev *idev);
static void inet6_netconf_notify_devconf(net *n, int event, int type, int ifindex, inet6_conf *devconf);
static void addrconf_init_auto_addrs(net_device *dev);
static void addrconf_join_anycast_all(inet6_dev *idev, bool join);
static void addrconf_mod_dad_work(inet6_ifaddr *ifp, unsigned long delay);

// ---- compiled settings ---------------------------------------------------------------------------

static void ipv6_devconf_builtin(inet6_conf *c, bool all)
{
    *c = {};
    c->forwarding = 0;
    c->hop_limit = 64;
    c->mtu = IPV6_MIN_MTU;
    c->accept_ra = 1;
    c->accept_redirects = 1;
    c->autoconf = 1;
    c->force_mld_version = 0;
    c->mldv1_unsolicited_report_interval = int(10 * HZ);
    c->mldv2_unsolicited_report_interval = int(HZ);
    c->dad_transmits = 1;
    c->router_solicitations = -1;
    c->router_solicitation_interval = int(4 * HZ);
    c->router_solicitation_max_interval = int(3600 * HZ);
    c->router_solicitation_delay = int(HZ);
    c->use_tempaddr = 0;
    c->temp_valid_lft = 172800;
    c->temp_prefered_lft = 86400;
    c->regen_min_advance = 2;
    c->regen_max_retry = 3;
    c->max_desync_factor = 600;
    c->max_addresses = 16;
    c->accept_ra_defrtr = 1;
    c->ra_defrtr_metric = 1024;
    c->accept_ra_from_local = 0;
    c->accept_ra_min_hop_limit = 1;
    c->accept_ra_min_lft = 0;
    c->accept_ra_pinfo = 1;
    c->accept_ra_mtu = 1;
    c->accept_source_route = 0;
    c->suppress_frag_ndisc = 1;
    c->accept_dad = all ? 0 : 1;
    c->enhanced_dad = 1;
    c->addr_gen_mode = IN6_ADDR_GEN_MODE_EUI64;
    c->disable_policy = 0;
    c->rpl_seg_enabled = 0;
    c->ioam6_enabled = 0;
    c->ioam6_id = 0xffff;
    c->ioam6_id_wide = 0xffffffffu;
    c->ndisc_evict_nocarrier = 1;
    c->ra_honor_pio_life = 0;
    c->ra_honor_pio_pflag = 0;
    c->stable_secret.initialized = false;
}

// Boot parameters of the "default" record.
static int ipv6_boot_disable_ipv6 = 0;
static int ipv6_boot_autoconf = 1;

// ---- the device's IPv6 state --------------------------------------------------------------------

static void addrconf_del_rs_timer(inet6_dev *idev)
{
    if (timer_delete(&idev->solicit_timer))
        in6_dev_put(idev);
}

static void addrconf_mod_rs_timer(inet6_dev *idev, unsigned long when)
{
    if (!mod_timer(&idev->solicit_timer, jiffies + when))
        in6_dev_hold(idev);
}

bool addrconf_link_ready(const net_device *dev)
{
    if (!(dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN))
        return false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        qdisc *q = READ_ONCE(dev->tx_queues[i].qdisc_sleeping);
        if (q && q != &noop_qdisc)
            return true;
    }
    return false;
}

static void in6_dev_free_blocks(inet6_dev *idev)
{
    kfree(idev->stats.icmpv6msgdev);
    kfree(idev->stats.icmpv6dev);
    kfree(idev->stats.ipv6);
    idev->stats.icmpv6msgdev = nullptr;
    idev->stats.icmpv6dev = nullptr;
    idev->stats.ipv6 = nullptr;
    if (neigh_parms *p = idev->nd_params) {
        idev->nd_params = nullptr;
        neigh_parms_release(&nd_tbl, p);
    }
}

inet6_dev *ipv6_add_dev(net_device *dev)
{
    ASSERT_RTNL();
    if (dev->mtu < unsigned(IPV6_MIN_MTU) && dev != blackhole_netdev)
        return ERR_PTR<inet6_dev>(-EINVAL);
    auto *ndev = static_cast<inet6_dev *>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    if (!ndev)
        return ERR_PTR<inet6_dev>(-ENOMEM);
    rwlock_init(&ndev->lock);
    ndev->dev = dev;
    INIT_LIST_HEAD(&ndev->addresses);
    INIT_LIST_HEAD(&ndev->temporaries);
    timer_setup(&ndev->solicit_timer, addrconf_rs_timer, 0);
    net *n = dev_net(dev);
    ndev->conf = *n->ipv6.devconf_dflt;
    ndev->conf.sysctl_header = nullptr;
    if (ndev->conf.stable_secret.initialized)
        ndev->conf.addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
    ndev->conf.mtu = int(dev->mtu);
    ndev->router_mtu = 0;
    ndev->nd_params = neigh_parms_alloc(dev, &nd_tbl);
    if (!ndev->nd_params) {
        kfree(ndev);
        return ERR_PTR<inet6_dev>(-ENOMEM);
    }
    if (ndev->conf.forwarding)
        dev_disable_lro(dev);
    dev_hold(dev);
    ndev->stats.ipv6 = static_cast<ipstats_mib *>(kzalloc(sizeof(ipstats_mib), GFP_KERNEL));
    ndev->stats.icmpv6dev = static_cast<icmpv6_mib *>(kzalloc(sizeof(icmpv6_mib), GFP_KERNEL));
    ndev->stats.icmpv6msgdev = static_cast<icmpv6msg_mib *>(kzalloc(sizeof(icmpv6msg_mib), GFP_KERNEL));
    if (!ndev->stats.ipv6 || !ndev->stats.icmpv6dev || !ndev->stats.icmpv6msgdev) {
        in6_dev_free_blocks(ndev);
        netdev_put(dev);
        kfree(ndev);
        return ERR_PTR<inet6_dev>(-ENOMEM);
    }
    seqcount_init(&ndev->stats.ipv6->syncp);
    if (dev != blackhole_netdev && snmp6_register_dev(ndev) < 0) {
        pr_debug("IPv6: %s: cannot create /proc/net/dev_snmp6/%s\n", __func__, dev->name);
        in6_dev_free_blocks(ndev);
        netdev_put(dev);
        kfree(ndev);
        return ERR_PTR<inet6_dev>(-ENOMEM);
    }
    refcount_set(&ndev->refcount, 1);
    if (dev->flags & (IFF_NOARP | IFF_LOOPBACK))
        ndev->conf.accept_dad = -1;
    ndev->temp_desync = 0xffffffffu;
    if ((dev->flags & IFF_LOOPBACK) || dev->type == ARPHRD_TUNNEL_T || dev->type == ARPHRD_TUNNEL6_T ||
        dev->type == ARPHRD_SIT_T || dev->type == ARPHRD_NONE_T)
        ndev->conf.use_tempaddr = -1;
    ndev->token = {};
    if (netif_running(dev) && addrconf_link_ready(dev))
        ndev->state_flags |= IF_READY;
    ndev->changed_at = jiffies;
    if (dev != blackhole_netdev) {
        int err = addrconf_sysctl_register(ndev);
        if (err) {
            snmp6_unregister_dev(ndev);
            in6_dev_free_blocks(ndev);
            netdev_put(dev);
            kfree(ndev);
            return ERR_PTR<inet6_dev>(err);
        }
    }
    ipv6_mc_init_dev(ndev);
    rcu_assign_pointer(dev->ip6_ptr, ndev);
    if (dev != blackhole_netdev) {
        ipv6_dev_mc_inc(dev, &addr_interface_local_allnodes);
        ipv6_dev_mc_inc(dev, &addr_linklocal_allnodes);
        if (ndev->conf.forwarding && (dev->flags & IFF_MULTICAST))
            ipv6_dev_mc_inc(dev, &addr_linklocal_allrouters);
    }
    return ndev;
}

inet6_dev *ipv6_find_idev(net_device *dev)
{
    ASSERT_RTNL();
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev) {
        idev = ipv6_add_dev(dev);
        if (IS_ERR(idev))
            return idev;
    }
    if (dev->flags & IFF_UP)
        ipv6_mc_up(idev);
    return idev;
}

inet6_dev *addrconf_add_dev(net_device *dev)
{
    ASSERT_RTNL();
    inet6_dev *idev = ipv6_find_idev(dev);
    if (IS_ERR(idev))
        return idev;
    if (idev->conf.disable_ipv6)
        return ERR_PTR<inet6_dev>(-EACCES);
    if (!(dev->flags & IFF_LOOPBACK))
        addrconf_add_mroute(dev);
    return idev;
}

// ---- the address hash and lookups ---------------------------------------------------------------

u32 inet6_addr_hash(const net *n, const in6_addr *addr)
{
    u32 w[4];
    memcpy(w, addr->s6_addr, 16);
    u32 h = jhash2(w, 4, n->hash_salt);
    return (h * 0x61C88647u) >> (32 - IN6_ADDR_HSIZE_SHIFT);
}

static bool ipv6_addr_link_or_host(int type) { return type & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK); }

static net_device *__ipv6_chk_addr_and_flags(net *n, const in6_addr *addr, const net_device *dev,
                                             bool skip_dev_check, int strict, u32 banned_flags)
{
    if (!n->ipv6.inet6_addr_lst)
        return nullptr;
    u32 hash = inet6_addr_hash(n, addr);
    if (!dev)
        skip_dev_check = true;
    for (inet6_ifaddr *ifp : hlist_entries_rcu(&n->ipv6.inet6_addr_lst[hash], &inet6_ifaddr::addr_lst)) {
        if (!ipv6_addr_equal(&ifp->address, addr))
            continue;
        u32 ifp_flags = READ_ONCE(ifp->flags);
        if (ifp_flags & IFA_F_OPTIMISTIC)
            ifp_flags &= ~u32(IFA_F_TENTATIVE);
        if (ifp_flags & banned_flags)
            continue;
        int type = ipv6_addr_type(addr);
        if (skip_dev_check || ifp->idev->dev == dev || (!ipv6_addr_link_or_host(type) && !strict))
            return ifp->idev->dev;
    }
    return nullptr;
}

int ipv6_chk_addr_and_flags(net *n, const in6_addr *addr, const net_device *dev, bool skip_dev_check, int strict,
                            u32 banned_flags)
{
    rcu_read_lock();
    bool r = __ipv6_chk_addr_and_flags(n, addr, dev, skip_dev_check, strict, banned_flags) != nullptr;
    rcu_read_unlock();
    return r;
}

int ipv6_chk_addr(net *n, const in6_addr *addr, const net_device *dev, int strict)
{
    return ipv6_chk_addr_and_flags(n, addr, dev, !dev, strict, IFA_F_TENTATIVE);
}

net_device *ipv6_dev_find(net *n, const in6_addr *addr, net_device *dev)
{
    return __ipv6_chk_addr_and_flags(n, addr, dev, !dev, 1, IFA_F_TENTATIVE);
}

inet6_ifaddr *ipv6_get_ifaddr(net *n, const in6_addr *addr, net_device *dev, int strict)
{
    if (!n->ipv6.inet6_addr_lst)
        return nullptr;
    u32 hash = inet6_addr_hash(n, addr);
    inet6_ifaddr *result = nullptr;
    rcu_read_lock();
    for (inet6_ifaddr *ifp : hlist_entries_rcu(&n->ipv6.inet6_addr_lst[hash], &inet6_ifaddr::addr_lst)) {
        if (!ipv6_addr_equal(&ifp->address, addr))
            continue;
        if (!dev || ifp->idev->dev == dev || (!(ifp->scope & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)) && !strict)) {
            if (refcount_inc_not_zero(&ifp->refcount)) {
                result = ifp;
                break;
            }
        }
    }
    rcu_read_unlock();
    return result;
}

int ipv6_get_lladdr(net_device *dev, in6_addr *addr, u32 banned_flags)
{
    int err = -EADDRNOTAVAIL;
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return err;
    read_lock_bh(&idev->lock);
    for (list_head *p = idev->addresses.prev; p != &idev->addresses; p = p->prev) {
        inet6_ifaddr *ifp = list_entry(p, &inet6_ifaddr::dev_link);
        if (ifp->scope > IPV6_ADDR_LINKLOCAL)
            break;
        if (ifp->scope == IPV6_ADDR_LINKLOCAL && !(ifp->flags & banned_flags)) {
            *addr = ifp->address;
            err = 0;
            break;
        }
    }
    read_unlock_bh(&idev->lock);
    return err;
}

bool ipv6_chk_custom_prefix(const in6_addr *addr, unsigned int prefix_len, net_device *dev)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return false;
    bool r = false;
    read_lock_bh(&idev->lock);
    for (inet6_ifaddr *ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
        if (ipv6_prefix_equal(addr, &ifa->address, prefix_len)) {
            r = true;
            break;
        }
    read_unlock_bh(&idev->lock);
    return r;
}

bool ipv6_chk_prefix(const in6_addr *addr, net_device *dev)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return false;
    bool r = false;
    read_lock_bh(&idev->lock);
    for (inet6_ifaddr *ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
        if (ipv6_prefix_equal(addr, &ifa->address, ifa->prefix_len)) {
            r = true;
            break;
        }
    read_unlock_bh(&idev->lock);
    return r;
}

int ipv6_chk_rpl_srh_loop(net *n, const in6_addr *segs, unsigned char nsegs)
{
    int count = 0;
    bool prev_local = false;
    for (unsigned char i = 0; i < nsegs; i++) {
        bool local = ipv6_chk_addr_and_flags(n, &segs[i], nullptr, true, 0, 0);
        if (local) {
            if (count >= 2 && !prev_local)
                return 1;
            count++;
        }
        prev_local = local;
    }
    return 0;
}

// ---- address records ----------------------------------------------------------------------------

static void inet6_ifa_free_rcu(rcu_head *head) { kfree(container_of(head, inet6_ifaddr, rcu)); }

void inet6_ifa_finish_destroy(inet6_ifaddr *ifp)
{
    WARN_ON_ONCE(!hlist_unhashed(&ifp->addr_lst));
    if (ifp->state != INET6_IFADDR_STATE_DEAD) {
        pr_warn("IPv6: Freeing alive inet6 address %p\n", static_cast<void *>(ifp));
        return;
    }
    if (delayed_work_pending(&ifp->dad_work))
        pr_notice("IPv6: delayed DAD work was pending while freeing ifa=%p\n", static_cast<void *>(ifp));
    if (inet6_dev *idev = ifp->idev)
        in6_dev_put(idev);
    call_rcu(&ifp->rcu, inet6_ifa_free_rcu);
}

// The source scope of an address type: its scope, -1 for the unspecified address.
static int ipv6_saddr_scope_of(int type) { return type ? ((type >> 16) & 0xff) : -1; }
static int ipv6_ifa_src_scope(const inet6_ifaddr *ifp) { return ipv6_saddr_scope_of(__ipv6_addr_type(&ifp->address)); }

static void ipv6_link_dev_addr(inet6_dev *idev, inet6_ifaddr *ifp)
{
    int ifp_scope = ipv6_ifa_src_scope(ifp);
    list_head *pos = &idev->addresses;
    for (inet6_ifaddr *it : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
        if (ifp_scope >= ipv6_ifa_src_scope(it)) {
            pos = &it->dev_link;
            break;
        }
    }
    list_add_tail_rcu(&ifp->dev_link, pos);
}

static int ipv6_add_addr_hash(net_device *dev, inet6_ifaddr *ifa)
{
    net *n = dev_net(dev);
    u32 hash = inet6_addr_hash(n, &ifa->address);
    int err = 0;
    spin_lock_bh(&n->ipv6.addrconf_hash_lock);
    for (inet6_ifaddr *ifp : hlist_entries(&n->ipv6.inet6_addr_lst[hash], &inet6_ifaddr::addr_lst)) {
        if (ipv6_addr_equal(&ifp->address, &ifa->address) && ifp->idev->dev == dev) {
            err = -EEXIST;
            break;
        }
    }
    if (!err)
        hlist_add_head_rcu(&ifa->addr_lst, &n->ipv6.inet6_addr_lst[hash]);
    spin_unlock_bh(&n->ipv6.addrconf_hash_lock);
    return err;
}

inet6_ifaddr *ipv6_add_addr(inet6_dev *idev, ifa6_config *cfg, bool can_block, netlink_extack *extack)
{
    int addr_type = ipv6_addr_type(cfg->pfx);
    net *n = dev_net(idev->dev);
    if (addr_type == IPV6_ADDR_ANY) {
        nl_set_err_msg(extack, "ipv6: Invalid address");
        return ERR_PTR<inet6_ifaddr>(-EADDRNOTAVAIL);
    }
    if ((addr_type & IPV6_ADDR_MULTICAST) && !(cfg->ifa_flags & IFA_F_MCAUTOJOIN)) {
        nl_set_err_msg(extack, "ipv6: Cannot assign multicast address without \"IFA_F_MCAUTOJOIN\" flag");
        return ERR_PTR<inet6_ifaddr>(-EADDRNOTAVAIL);
    }
    if (!(idev->dev->flags & IFF_LOOPBACK) && (addr_type & IPV6_ADDR_LOOPBACK)) {
        nl_set_err_msg(extack, "ipv6: Cannot assign loopback address on this device");
        return ERR_PTR<inet6_ifaddr>(-EADDRNOTAVAIL);
    }
    if (idev->dead) {
        nl_set_err_msg(extack, "ipv6: device is going away");
        return ERR_PTR<inet6_ifaddr>(-ENODEV);
    }
    if (idev->conf.disable_ipv6) {
        nl_set_err_msg(extack, "ipv6: IPv6 is disabled on this device");
        return ERR_PTR<inet6_ifaddr>(-EACCES);
    }
    if (can_block) {
        in6_validator_info i6vi = {*cfg->pfx, idev, extack};
        int err = inet6addr_validator_notifier_call_chain(NETDEV_UP, &i6vi);
        err = notifier_to_errno(err);
        if (err < 0)
            return ERR_PTR<inet6_ifaddr>(err);
    }
    auto *ifa = static_cast<inet6_ifaddr *>(kzalloc(sizeof(inet6_ifaddr), can_block ? GFP_KERNEL : GFP_ATOMIC));
    if (!ifa)
        return ERR_PTR<inet6_ifaddr>(-ENOBUFS);
    fib6_info *f6i = addrconf_f6i_alloc(n, idev, cfg->pfx, false, can_block ? GFP_KERNEL : GFP_ATOMIC, extack);
    if (IS_ERR(f6i)) {
        int err = int(PTR_ERR(f6i));
        kfree(ifa);
        return ERR_PTR<inet6_ifaddr>(err);
    }
    ifa->address = *cfg->pfx;
    if (cfg->peer_pfx)
        ifa->peer = *cfg->peer_pfx;
    spin_lock_init(&ifa->lock);
    INIT_DELAYED_WORK(&ifa->dad_work, addrconf_dad_work);
    INIT_HLIST_NODE(&ifa->addr_lst);
    INIT_LIST_HEAD(&ifa->dev_link);
    INIT_LIST_HEAD(&ifa->walk_link);
    INIT_LIST_HEAD(&ifa->temp_link);
    ifa->scope = cfg->scope;
    ifa->prefix_len = cfg->plen;
    ifa->route_metric = cfg->rt_priority;
    ifa->flags = cfg->ifa_flags;
    ifa->origin = cfg->ifa_proto;
    if (!(cfg->ifa_flags & IFA_F_NODAD))
        ifa->flags |= IFA_F_TENTATIVE;
    ifa->valid_lifetime = cfg->valid_lft;
    ifa->preferred_lifetime = cfg->preferred_lft;
    ifa->created_at = ifa->updated_at = jiffies;
    ifa->tokenized = false;
    ifa->host_route = f6i;
    ifa->idev = idev;
    in6_dev_hold(idev);
    refcount_set(&ifa->refcount, 1);
    rcu_read_lock();
    int err = ipv6_add_addr_hash(idev->dev, ifa);
    if (err < 0) {
        rcu_read_unlock();
        fib6_info_release(f6i);
        in6_dev_put(idev);
        ifa->idev = nullptr;
        kfree(ifa);
        return ERR_PTR<inet6_ifaddr>(err);
    }
    write_lock_bh(&idev->lock);
    ipv6_link_dev_addr(idev, ifa);
    if (ifa->flags & IFA_F_TEMPORARY) {
        list_add(&ifa->temp_link, &idev->temporaries);
        in6_ifa_hold(ifa);
    }
    in6_ifa_hold(ifa);
    write_unlock_bh(&idev->lock);
    rcu_read_unlock();
    inet6addr_notifier_call_chain(NETDEV_UP, ifa);
    return ifa;
}

// ---- prefix routes --------------------------------------------------------------------------------

void addrconf_prefix_route(const in6_addr *pfx, int plen, u32 metric, net_device *dev, unsigned long expires,
                           u32 flags, gfp_t gfp_flags)
{
    fib6_config cfg = {};
    cfg.fc_table = RT6_TABLE_MAIN;
    cfg.fc_metric = metric ? metric : IP6_RT_PRIO_ADDRCONF;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_expires = expires;
    cfg.fc_dst_len = plen;
    cfg.fc_flags = RTF_UP | flags;
    cfg.fc_nlinfo.nl_net = dev_net(dev);
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_dst = *pfx;
    if (dev->type == ARPHRD_SIT_T && (dev->flags & IFF_POINTOPOINT))
        cfg.fc_flags |= RTF_NONEXTHOP;
    ip6_route_add(&cfg, gfp_flags, nullptr);
}

static fib6_info *addrconf_get_prefix_route(const in6_addr *pfx, int plen, const net_device *dev, u32 flags,
                                            u32 noflags, bool no_gw)
{
    fib6_table *table = fib6_get_table(dev_net(const_cast<net_device *>(dev)), RT6_TABLE_MAIN);
    if (!table)
        return nullptr;
    fib6_info *found = nullptr;
    rcu_read_lock();
    fib6_node *fn = fib6_locate(&table->tb6_root, pfx, plen, nullptr, 0, true);
    if (fn) {
        for (fib6_info *rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->fib6_next)) {
            if (rt->nh)
                continue;
            if (fib6_info_nh_dev(rt) != dev)
                continue;
            if (no_gw && fib6_nh_has_gw(rt->fib6_nh))
                continue;
            if ((rt->fib6_flags & flags) != flags)
                continue;
            if (rt->fib6_flags & noflags)
                continue;
            if (!fib6_info_hold_safe(rt))
                continue;
            found = rt;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

void addrconf_add_mroute(net_device *dev)
{
    fib6_config cfg = {};
    cfg.fc_table = RT6_TABLE_MAIN;
    cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_dst_len = 8;
    cfg.fc_flags = RTF_UP;
    cfg.fc_type = RTN_MULTICAST;
    cfg.fc_nlinfo.nl_net = dev_net(dev);
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_dst.s6_addr[0] = 0xff;
    ip6_route_add(&cfg, GFP_KERNEL, nullptr);
}

enum cleanup_prefix_rt_t { CLEANUP_PREFIX_RT_NOP = 0, CLEANUP_PREFIX_RT_DEL, CLEANUP_PREFIX_RT_EXPIRE };

// What the deletion of ifp means for its prefix route.  A sibling that keeps the prefix with an
// infinite valid lifetime needs the route as much as a permanent one: the route is kept as it
// is (an expiry summed from an infinite lifetime would wrap to the past).
static cleanup_prefix_rt_t check_cleanup_prefix_route(inet6_ifaddr *ifp, unsigned long *expires)
{
    inet6_dev *idev = ifp->idev;
    cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_DEL;
    *expires = jiffies;
    for (inet6_ifaddr *ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
        if (ifa == ifp)
            continue;
        if (ifa->prefix_len != ifp->prefix_len || !ipv6_prefix_equal(&ifp->address, &ifa->address, ifp->prefix_len))
            continue;
        if ((ifa->flags & (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE)) || ifa->valid_lifetime == INFINITY_LIFE_TIME)
            return CLEANUP_PREFIX_RT_NOP;
        action = CLEANUP_PREFIX_RT_EXPIRE;
        unsigned long lifetime = ifa->valid_lifetime > 2147483u ? 2147483u : ifa->valid_lifetime;
        unsigned long lifetime_jiffies = lifetime * HZ;
        if (time_before(*expires, ifa->updated_at + lifetime_jiffies))
            *expires = ifa->updated_at + lifetime_jiffies;
    }
    return action;
}

static void cleanup_prefix_route(inet6_ifaddr *ifp, unsigned long expires, bool del_rt, bool del_peer)
{
    net *n = dev_net(ifp->idev->dev);
    fib6_info *f6i = addrconf_get_prefix_route(del_peer ? &ifp->peer : &ifp->address, int(ifp->prefix_len),
                                               ifp->idev->dev, 0, RTF_DEFAULT, true);
    if (!f6i)
        return;
    if (del_rt) {
        ip6_del_rt(n, f6i, false);
        return;
    }
    if (f6i != n->ipv6.fib6_null_entry && !(f6i->fib6_flags & RTF_EXPIRES)) {
        fib6_table *table = f6i->fib6_table;
        spin_lock_bh(&table->tb6_lock);
        fib6_set_expires(f6i, expires);
        fib6_add_gc_list(f6i);
        spin_unlock_bh(&table->tb6_lock);
    }
    fib6_info_release(f6i);
}

static int modify_prefix_route(net *n, inet6_ifaddr *ifp, unsigned long expires, u32 flags, bool modify_peer)
{
    u32 prio = ifp->route_metric ? ifp->route_metric : IP6_RT_PRIO_ADDRCONF;
    fib6_info *f6i = addrconf_get_prefix_route(modify_peer ? &ifp->peer : &ifp->address, int(ifp->prefix_len),
                                               ifp->idev->dev, 0, RTF_DEFAULT, true);
    if (!f6i)
        return -ENOENT;
    if (f6i->fib6_metric != prio) {
        // A new metric means a new route.
        addrconf_prefix_route(modify_peer ? &ifp->peer : &ifp->address, int(ifp->prefix_len), ifp->route_metric,
                              ifp->idev->dev, expires, flags, GFP_KERNEL);
        ip6_del_rt(n, f6i, false);
        return 0;
    }
    if (f6i != n->ipv6.fib6_null_entry) {
        fib6_table *table = f6i->fib6_table;
        spin_lock_bh(&table->tb6_lock);
        if (!(flags & RTF_EXPIRES)) {
            fib6_clean_expires(f6i);
            fib6_may_remove_gc_list(n, f6i);
        } else {
            fib6_set_expires(f6i, jiffies + clock_t_to_jiffies(expires));
            fib6_add_gc_list(f6i);
        }
        spin_unlock_bh(&table->tb6_lock);
    }
    fib6_info_release(f6i);
    return 0;
}

// The subnet-router anycast address of an address: all bits beyond the prefix cleared.
static bool subnet_router_anycast(const inet6_ifaddr *ifp, in6_addr *addr)
{
    if (ifp->prefix_len >= 127)
        return false;
    ipv6_addr_prefix(addr, &ifp->address, int(ifp->prefix_len));
    return !ipv6_addr_any(addr);
}

void addrconf_join_anycast(inet6_ifaddr *ifp)
{
    in6_addr addr;
    if (!subnet_router_anycast(ifp, &addr))
        return;
    __ipv6_dev_ac_inc(ifp->idev, &addr);
}

void addrconf_leave_anycast(inet6_ifaddr *ifp)
{
    in6_addr addr;
    if (!subnet_router_anycast(ifp, &addr))
        return;
    __ipv6_dev_ac_dec(ifp->idev, &addr);
}

static void addrconf_join_anycast_all(inet6_dev *idev, bool join)
{
    read_lock_bh(&idev->lock);
    for (inet6_ifaddr *ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
        if (ifa->flags & IFA_F_TENTATIVE)
            continue;
        if (join)
            addrconf_join_anycast(ifa);
        else
            addrconf_leave_anycast(ifa);
    }
    read_unlock_bh(&idev->lock);
}

int ipv6_mc_config(sock *sk, bool join, const in6_addr *addr, int ifindex)
{
    ASSERT_RTNL();
    if (!sk)
        return -ENOBUFS;
    lock_sock(sk);
    int ret = join ? ipv6_sock_mc_join(sk, ifindex, addr) : ipv6_sock_mc_drop(sk, ifindex, addr);
    release_sock(sk);
    return ret;
}

void addrconf_join_solict(net_device *dev, const in6_addr *addr)
{
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
        return;
    in6_addr m;
    addrconf_addr_solict_mult(addr, &m);
    ipv6_dev_mc_inc(dev, &m);
}

void addrconf_leave_solict(inet6_dev *idev, const in6_addr *addr)
{
    if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))
        return;
    in6_addr m;
    addrconf_addr_solict_mult(addr, &m);
    ipv6_dev_mc_dec(idev->dev, &m);
}

void rt_genid_bump_ipv6(net *n) { fib6_new_sernum(n); }

// ---- deleting addresses ---------------------------------------------------------------------------

static void addrconf_del_dad_work(inet6_ifaddr *ifp)
{
    if (cancel_delayed_work(&ifp->dad_work))
        in6_ifa_put(ifp);
}

void ipv6_del_addr(inet6_ifaddr *ifp)
{
    ASSERT_RTNL();
    spin_lock_bh(&ifp->lock);
    int state = ifp->state;
    ifp->state = INET6_IFADDR_STATE_DEAD;
    spin_unlock_bh(&ifp->lock);
    if (state == INET6_IFADDR_STATE_DEAD) {
        in6_ifa_put(ifp);
        return;
    }
    net *n = dev_net(ifp->idev->dev);
    spin_lock_bh(&n->ipv6.addrconf_hash_lock);
    hlist_del_init_rcu(&ifp->addr_lst);
    spin_unlock_bh(&n->ipv6.addrconf_hash_lock);

    cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_NOP;
    unsigned long expires = 0;
    write_lock_bh(&ifp->idev->lock);
    if (ifp->flags & IFA_F_TEMPORARY) {
        list_del(&ifp->temp_link);
        INIT_LIST_HEAD(&ifp->temp_link);
        if (ifp->public_addr) {
            in6_ifa_put(ifp->public_addr);
            ifp->public_addr = nullptr;
        }
        in6_ifa_put(ifp);
    }
    if (!(ifp->flags & IFA_F_NOPREFIXROUTE))
        action = check_cleanup_prefix_route(ifp, &expires);
    list_del_rcu(&ifp->dev_link);
    in6_ifa_put(ifp);
    write_unlock_bh(&ifp->idev->lock);

    addrconf_del_dad_work(ifp);
    ipv6_ifa_notify(RTM_DELADDR, ifp);
    inet6addr_notifier_call_chain(NETDEV_DOWN, ifp);
    if (action != CLEANUP_PREFIX_RT_NOP)
        cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL, false);
    rt6_remove_prefsrc(ifp);
    in6_ifa_put(ifp);
}

// ---- lifetimes -----------------------------------------------------------------------------------

static void addrconf_verify_rtnl_net(net *n)
{
    ASSERT_RTNL();
    unsigned long now = jiffies;
    unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY * HZ);
    cancel_delayed_work(&n->ipv6.addr_chk_work);
    for (int i = 0; i < IN6_ADDR_HSIZE; i++) {
    restart:
        for (inet6_ifaddr *ifp : hlist_entries_rcu(&n->ipv6.inet6_addr_lst[i], &inet6_ifaddr::addr_lst)) {
            if ((ifp->flags & IFA_F_PERMANENT) && ifp->preferred_lifetime == INFINITY_LIFE_TIME)
                continue;
            spin_lock(&ifp->lock);
            unsigned long age = (now - ifp->updated_at + ADDRCONF_TIMER_FUZZ_J) / HZ;
            // A temporary address is replaced shortly before it is deprecated: early enough
            // that the successor finishes duplicate detection (all its retries) in time.
            if ((ifp->flags & IFA_F_TEMPORARY) && !(ifp->flags & IFA_F_TENTATIVE) &&
                ifp->preferred_lifetime != INFINITY_LIFE_TIME && ifp->regenerations == 0 && ifp->public_addr) {
                inet6_dev *idev = ifp->idev;
                unsigned long retrans =
                    idev->nd_params ? unsigned(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME)) : HZ;
                if (retrans < 10)
                    retrans = 10;
                unsigned long regen_advance = unsigned(idev->conf.regen_min_advance) +
                                              unsigned(idev->conf.regen_max_retry) *
                                                  unsigned(idev->conf.dad_transmits) * retrans / HZ;
                if (age + regen_advance >= ifp->preferred_lifetime) {
                    inet6_ifaddr *ifpub = ifp->public_addr;
                    if (time_before(ifp->updated_at + ifp->preferred_lifetime * HZ, next))
                        next = ifp->updated_at + ifp->preferred_lifetime * HZ;
                    ifp->regenerations = 1;
                    in6_ifa_hold(ifp);
                    in6_ifa_hold(ifpub);
                    spin_unlock(&ifp->lock);
                    spin_lock(&ifpub->lock);
                    ifpub->regenerations = 0;
                    spin_unlock(&ifpub->lock);
                    ipv6_create_tempaddr(ifpub, true);
                    in6_ifa_put(ifpub);
                    in6_ifa_put(ifp);
                    goto restart;
                }
                if (ifp->preferred_lifetime > regen_advance &&
                    time_before(ifp->updated_at + (ifp->preferred_lifetime - regen_advance) * HZ, next))
                    next = ifp->updated_at + (ifp->preferred_lifetime - regen_advance) * HZ;
            }
            if (ifp->valid_lifetime != INFINITY_LIFE_TIME && age >= ifp->valid_lifetime) {
                spin_unlock(&ifp->lock);
                in6_ifa_hold(ifp);
                ipv6_del_addr(ifp);
                goto restart;
            }
            if (ifp->preferred_lifetime == INFINITY_LIFE_TIME) {
                spin_unlock(&ifp->lock);
                continue;
            }
            if (age >= ifp->preferred_lifetime) {
                bool deprecate = false;
                if (!(ifp->flags & IFA_F_DEPRECATED)) {
                    deprecate = true;
                    ifp->flags |= IFA_F_DEPRECATED;
                }
                if (ifp->valid_lifetime != INFINITY_LIFE_TIME &&
                    time_before(ifp->updated_at + ifp->valid_lifetime * HZ, next))
                    next = ifp->updated_at + ifp->valid_lifetime * HZ;
                spin_unlock(&ifp->lock);
                if (deprecate) {
                    in6_ifa_hold(ifp);
                    ipv6_ifa_notify(0, ifp);
                    in6_ifa_put(ifp);
                    goto restart;
                }
                continue;
            }
            if (time_before(ifp->updated_at + ifp->preferred_lifetime * HZ, next))
                next = ifp->updated_at + ifp->preferred_lifetime * HZ;
            spin_unlock(&ifp->lock);
        }
    }
    unsigned long next_sec = round_jiffies_up(next);
    unsigned long next_sched = next;
    if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ_MINUS))
        next_sched = next_sec;
    if (time_before(next_sched, jiffies + ADDRCONF_TIMER_FUZZ_MAX))
        next_sched = jiffies + ADDRCONF_TIMER_FUZZ_MAX;
    if (addrconf_wq)
        queue_delayed_work(addrconf_wq, &n->ipv6.addr_chk_work, next_sched - now);
}

void addrconf_verify_rtnl(net *n) { addrconf_verify_rtnl_net(n); }

static void addrconf_verify_work(work_item *w)
{
    delayed_work *dw = container_of(w, delayed_work, work);
    net *n = container_of(dw, struct net, ipv6.addr_chk_work);
    rtnl_lock();
    addrconf_verify_rtnl_net(n);
    rtnl_unlock();
}

// ---- adding and deleting by request ----------------------------------------------------------------

int inet6_addr_add(net *n, net_device *dev, ifa6_config *cfg, unsigned long expires, u32 route_flags,
                   netlink_extack *extack)
{
    ASSERT_RTNL();
    if (cfg->plen > 128) {
        nl_set_err_msg(extack, "ipv6: Invalid prefix length");
        return -EINVAL;
    }
    if ((cfg->ifa_flags & IFA_F_MANAGETEMPADDR) && cfg->plen != 64) {
        nl_set_err_msg(extack, "ipv6: address with \"mngtmpaddr\" flag must have a prefix length of 64");
        return -EINVAL;
    }
    inet6_dev *idev = addrconf_add_dev(dev);
    if (IS_ERR(idev)) {
        nl_set_err_msg(extack, "ipv6: IPv6 is disabled on this device");
        return int(PTR_ERR(idev));
    }
    // The group of a multicast address is joined on the namespace's auto-join sock.
    if (cfg->ifa_flags & IFA_F_MCAUTOJOIN) {
        int err = ipv6_mc_config(n->ipv6.mc_autojoin_sk, true, cfg->pfx, dev->ifindex);
        if (err < 0) {
            nl_set_err_msg(extack, "ipv6: Multicast auto join failed");
            return err;
        }
    }
    cfg->scope = u16(ipv6_addr_scope(cfg->pfx) << 4);
    cfg->scope = u16(__ipv6_addr_type(cfg->pfx) & 0x00f0);
    inet6_ifaddr *ifp = ipv6_add_addr(idev, cfg, true, extack);
    if (IS_ERR(ifp)) {
        if (cfg->ifa_flags & IFA_F_MCAUTOJOIN)
            ipv6_mc_config(n->ipv6.mc_autojoin_sk, false, cfg->pfx, dev->ifindex);
        return int(PTR_ERR(ifp));
    }
    if (!(cfg->ifa_flags & IFA_F_NOPREFIXROUTE))
        addrconf_prefix_route(&ifp->address, int(ifp->prefix_len), ifp->route_metric, dev, expires, route_flags,
                              GFP_KERNEL);
    if (!(ifp->flags & (IFA_F_OPTIMISTIC | IFA_F_NODAD)))
        ipv6_ifa_notify(0, ifp);
    addrconf_dad_start(ifp);
    if (cfg->ifa_flags & IFA_F_MANAGETEMPADDR)
        manage_tempaddrs(idev, ifp, cfg->valid_lft, cfg->preferred_lft, true, jiffies);
    in6_ifa_put(ifp);
    addrconf_verify_rtnl(n);
    return 0;
}

int inet6_addr_del(net *n, int ifindex, const in6_addr *pfx, unsigned int plen, netlink_extack *extack)
{
    ASSERT_RTNL();
    if (plen > 128) {
        nl_set_err_msg(extack, "ipv6: Invalid prefix length");
        return -EINVAL;
    }
    net_device *dev = __dev_get_by_index(n, ifindex);
    if (!dev) {
        nl_set_err_msg(extack, "ipv6: Unable to find the interface");
        return -ENODEV;
    }
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev) {
        nl_set_err_msg(extack, "ipv6: IPv6 is disabled on this device");
        return -ENXIO;
    }
    read_lock_bh(&idev->lock);
    for (inet6_ifaddr *ifp : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
        if (ifp->prefix_len == plen && ipv6_addr_equal(pfx, &ifp->address)) {
            in6_ifa_hold(ifp);
            read_unlock_bh(&idev->lock);
            bool joined = ipv6_addr_is_multicast(pfx) && (ifp->flags & IFA_F_MCAUTOJOIN);
            ipv6_del_addr(ifp);
            addrconf_verify_rtnl(n);
            if (joined)
                ipv6_mc_config(n->ipv6.mc_autojoin_sk, false, pfx, dev->ifindex);
            return 0;
        }
    }
    read_unlock_bh(&idev->lock);
    nl_set_err_msg(extack, "ipv6: address not found");
    return -EADDRNOTAVAIL;
}

int addrconf_add_ifaddr(net *n, void *arg)
{
    if (!ns_capable(n->owner_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    in6_ifreq ireq;
    if (copy_from_user(&ireq, arg, sizeof(ireq)))
        return -EFAULT;
    ifa6_config cfg = {};
    cfg.pfx = &ireq.ifr6_addr;
    cfg.plen = ireq.ifr6_prefixlen;
    cfg.ifa_flags = IFA_F_PERMANENT;
    cfg.preferred_lft = INFINITY_LIFE_TIME;
    cfg.valid_lft = INFINITY_LIFE_TIME;
    rtnl_lock();
    int err = -ENODEV;
    if (net_device *dev = __dev_get_by_index(n, ireq.ifr6_ifindex))
        err = inet6_addr_add(n, dev, &cfg, 0, 0, nullptr);
    rtnl_unlock();
    return err;
}

int addrconf_del_ifaddr(net *n, void *arg)
{
    if (!ns_capable(n->owner_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    in6_ifreq ireq;
    if (copy_from_user(&ireq, arg, sizeof(ireq)))
        return -EFAULT;
    rtnl_lock();
    int err = inet6_addr_del(n, ireq.ifr6_ifindex, &ireq.ifr6_addr, ireq.ifr6_prefixlen, nullptr);
    rtnl_unlock();
    return err;
}

int addrconf_set_dstaddr(net *n, void *arg)
{
    if (!ns_capable(n->owner_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    in6_ifreq ireq;
    if (copy_from_user(&ireq, arg, sizeof(ireq)))
        return -EFAULT;
    rtnl_lock();
    int err = -ENODEV;
    net_device *dev = __dev_get_by_index(n, ireq.ifr6_ifindex);
    if (dev && dev->type == ARPHRD_SIT_T) {
        err = -EADDRNOTAVAIL;
        if (ipv6_addr_type(&ireq.ifr6_addr) == IPV6_ADDR_COMPATv4 + IPV6_ADDR_UNICAST ||
            (ipv6_addr_type(&ireq.ifr6_addr) & IPV6_ADDR_COMPATv4))
            err = -EOPNOTSUPP; // no tunnel driver offers a control operation
    }
    rtnl_unlock();
    return err;
}

// ---- duplicate address detection ---------------------------------------------------------------

static void addrconf_mod_dad_work(inet6_ifaddr *ifp, unsigned long delay)
{
    in6_ifa_hold(ifp);
    if (!addrconf_wq || mod_delayed_work(addrconf_wq, &ifp->dad_work, delay))
        in6_ifa_put(ifp);
}

static bool accept_dad_on(const inet6_dev *idev)
{
    net *n = dev_net(idev->dev);
    return READ_ONCE(n->ipv6.devconf_all->accept_dad) >= 1 || READ_ONCE(idev->conf.accept_dad) >= 1;
}

static void addrconf_dad_kick(inet6_ifaddr *ifp)
{
    inet6_dev *idev = ifp->idev;
    unsigned long rand_num;
    if (ifp->flags & IFA_F_OPTIMISTIC)
        rand_num = 0;
    else {
        unsigned long d = static_cast<unsigned long>(idev->conf.router_solicitation_delay);
        rand_num = get_random_u32_below(u32(d ? d : 1));
    }
    net *n = dev_net(idev->dev);
    memset(ifp->dad_nonce, 0, sizeof(ifp->dad_nonce));
    if (READ_ONCE(n->ipv6.devconf_all->enhanced_dad) || READ_ONCE(idev->conf.enhanced_dad)) {
        do
            get_random_bytes(ifp->dad_nonce, sizeof(ifp->dad_nonce));
        while (!(ifp->dad_nonce[0] | ifp->dad_nonce[1] | ifp->dad_nonce[2] | ifp->dad_nonce[3] | ifp->dad_nonce[4] |
                 ifp->dad_nonce[5]));
    }
    ifp->dad_probes_left = u8(idev->conf.dad_transmits);
    addrconf_mod_dad_work(ifp, rand_num);
}

void addrconf_dad_start(inet6_ifaddr *ifp)
{
    bool begin = false;
    spin_lock_bh(&ifp->lock);
    if (ifp->state != INET6_IFADDR_STATE_DEAD) {
        ifp->state = INET6_IFADDR_STATE_PREDAD;
        begin = true;
    }
    spin_unlock_bh(&ifp->lock);
    if (begin)
        addrconf_mod_dad_work(ifp, 0);
}

void addrconf_dad_run(inet6_dev *idev, bool restart)
{
    read_lock_bh(&idev->lock);
    for (inet6_ifaddr *ifp : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
        spin_lock_bh(&ifp->lock);
        if ((ifp->flags & IFA_F_TENTATIVE) && ifp->state == INET6_IFADDR_STATE_DAD) {
            if (restart)
                ifp->state = INET6_IFADDR_STATE_PREDAD;
            addrconf_dad_kick(ifp);
        } else if (restart) {
            ifp->state = INET6_IFADDR_STATE_PREDAD;
            addrconf_dad_kick(ifp);
        }
        spin_unlock_bh(&ifp->lock);
    }
    read_unlock_bh(&idev->lock);
}

static int addrconf_dad_end(inet6_ifaddr *ifp)
{
    int err = -ENOENT;
    spin_lock_bh(&ifp->lock);
    if (ifp->state == INET6_IFADDR_STATE_DAD) {
        ifp->state = INET6_IFADDR_STATE_POSTDAD;
        err = 0;
    }
    spin_unlock_bh(&ifp->lock);
    return err;
}

static bool ipv6_accept_ra(const inet6_dev *idev)
{
    return idev->conf.forwarding ? idev->conf.accept_ra == 2 : idev->conf.accept_ra != 0;
}

unsigned long rfc3315_s14_backoff_init(unsigned long irt)
{
    u64 r = 900000 + get_random_u32_below(200001);
    return static_cast<unsigned long>(u64(irt) * r / 1000000);
}

unsigned long rfc3315_s14_backoff_update(unsigned long rt, unsigned long mrt)
{
    u64 r = 1900000 + get_random_u32_below(200001);
    u64 n = u64(rt) * r / 1000000;
    if (n > mrt) {
        u64 r2 = 900000 + get_random_u32_below(200001);
        n = u64(mrt) * r2 / 1000000;
    }
    return static_cast<unsigned long>(n);
}

// A router solicitation from a link-local source to all routers.
static void addrconf_send_rs(net_device *dev, const in6_addr *saddr)
{
    ndisc_send_rs(dev, saddr, &addr_linklocal_allrouters);
}

static void addrconf_dad_completed(inet6_ifaddr *ifp, bool bump_id, bool send_na)
{
    net_device *dev = ifp->idev->dev;
    inet6_dev *idev = ifp->idev;
    addrconf_del_dad_work(ifp);
    ipv6_ifa_notify(RTM_NEWADDR, ifp);
    bool send_mld = false, send_rs = false;
    read_lock_bh(&idev->lock);
    if (ifp->scope == IPV6_ADDR_LINKLOCAL) {
        send_mld = true;
        for (list_head *p = idev->addresses.prev; p != &idev->addresses; p = p->prev) {
            inet6_ifaddr *o = list_entry(p, &inet6_ifaddr::dev_link);
            if (o->scope > IPV6_ADDR_LINKLOCAL)
                break;
            if (o != ifp && o->scope == IPV6_ADDR_LINKLOCAL && (o->flags & IFA_F_PERMANENT) &&
                !(o->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED))) {
                send_mld = false;
                break;
            }
        }
    }
    send_rs = send_mld && ipv6_accept_ra(idev) && idev->conf.router_solicitations != 0 &&
              !(dev->flags & IFF_LOOPBACK) && dev->type != ARPHRD_TUNNEL_T;
    read_unlock_bh(&idev->lock);
    if (send_mld)
        ipv6_mc_dad_complete(idev);
    if (send_na && (READ_ONCE(idev->conf.ndisc_notify) || READ_ONCE(dev_net(dev)->ipv6.devconf_all->ndisc_notify))) {
        ndisc_send_na(dev, &addr_linklocal_allnodes, &ifp->address, idev->conf.forwarding != 0, false, true, true);
    }
    if (send_rs) {
        in6_addr lladdr;
        if (ipv6_get_lladdr(dev, &lladdr, IFA_F_TENTATIVE))
            return;
        addrconf_send_rs(dev, &lladdr);
        write_lock_bh(&idev->lock);
        idev->solicit_interval = rfc3315_s14_backoff_init(static_cast<unsigned long>(idev->conf.router_solicitation_interval));
        idev->solicits_sent = 1;
        idev->state_flags |= IF_RS_SENT;
        addrconf_mod_rs_timer(idev, idev->solicit_interval);
        write_unlock_bh(&idev->lock);
    }
    if (bump_id)
        rt_genid_bump_ipv6(dev_net(dev));
    if (ifp->flags & IFA_F_TEMPORARY)
        addrconf_verify_rtnl(dev_net(dev));
}

static void addrconf_rs_timer(timer_list *t)
{
    inet6_dev *idev = container_of(t, inet6_dev, solicit_timer);
    net_device *dev = idev->dev;
    write_lock(&idev->lock);
    if (idev->dead || !(idev->state_flags & IF_READY) || !ipv6_accept_ra(idev) || (idev->state_flags & IF_RA_RCVD))
        goto out;
    if (idev->solicits_sent++ < idev->conf.router_solicitations || idev->conf.router_solicitations < 0) {
        write_unlock(&idev->lock);
        in6_addr lladdr;
        if (!ipv6_get_lladdr(dev, &lladdr, IFA_F_TENTATIVE))
            addrconf_send_rs(dev, &lladdr);
        else
            goto put;
        write_lock(&idev->lock);
        idev->solicit_interval = rfc3315_s14_backoff_update(idev->solicit_interval,
                                                            static_cast<unsigned long>(idev->conf.router_solicitation_max_interval));
        addrconf_mod_rs_timer(idev, idev->solicits_sent == idev->conf.router_solicitations
                                        ? static_cast<unsigned long>(idev->conf.router_solicitation_delay)
                                        : idev->solicit_interval);
    }
out:
    write_unlock(&idev->lock);
put:
    in6_dev_put(idev);
}

static void addrconf_dad_begin(inet6_ifaddr *ifp)
{
    inet6_dev *idev = ifp->idev;
    net_device *dev = idev->dev;
    addrconf_join_solict(dev, &ifp->address);
    read_lock_bh(&idev->lock);
    spin_lock(&ifp->lock);
    if (ifp->state == INET6_IFADDR_STATE_DEAD) {
        spin_unlock(&ifp->lock);
        read_unlock_bh(&idev->lock);
        return;
    }
    if ((dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || !accept_dad_on(idev) || !(ifp->flags & IFA_F_TENTATIVE) ||
        (ifp->flags & IFA_F_NODAD)) {
        bool bump_id = ifp->flags & IFA_F_TENTATIVE;
        bool send_na = bump_id && !(ifp->flags & IFA_F_OPTIMISTIC);
        ifp->flags &= ~u32(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
        spin_unlock(&ifp->lock);
        read_unlock_bh(&idev->lock);
        addrconf_dad_completed(ifp, bump_id, send_na);
        return;
    }
    if (!(idev->state_flags & IF_READY)) {
        spin_unlock(&ifp->lock);
        read_unlock_bh(&idev->lock);
        // Stays tentative until the device is ready.
        in6_ifa_hold(ifp);
        addrconf_dad_stop(ifp, 0);
        return;
    }
    addrconf_dad_kick(ifp);
    spin_unlock(&ifp->lock);
    read_unlock_bh(&idev->lock);
}

static void addrconf_dad_work(work_item *w)
{
    delayed_work *dw = container_of(w, delayed_work, work);
    inet6_ifaddr *ifp = container_of(dw, inet6_ifaddr, dad_work);
    inet6_dev *idev = ifp->idev;
    bool bump_id, disable_ipv6 = false;
    enum { DAD_PROCESS, DAD_BEGIN, DAD_ABORT } action = DAD_PROCESS;
    rtnl_lock();
    spin_lock_bh(&ifp->lock);
    if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
        action = DAD_BEGIN;
        ifp->state = INET6_IFADDR_STATE_DAD;
    } else if (ifp->state == INET6_IFADDR_STATE_ERRDAD) {
        action = DAD_ABORT;
        ifp->state = INET6_IFADDR_STATE_POSTDAD;
        net *n = dev_net(idev->dev);
        if ((READ_ONCE(n->ipv6.devconf_all->accept_dad) > 1 || READ_ONCE(idev->conf.accept_dad) > 1) &&
            !idev->conf.disable_ipv6 && !(ifp->flags & IFA_F_STABLE_PRIVACY)) {
            in6_addr addr = {};
            addr.s6_addr[0] = 0xfe;
            addr.s6_addr[1] = 0x80;
            if (!ipv6_generate_eui64(addr.s6_addr + 8, idev->dev) && ipv6_addr_equal(&ifp->address, &addr)) {
                WRITE_ONCE(idev->conf.disable_ipv6, 1);
                disable_ipv6 = true;
                pr_info("IPv6: %s: IPv6 being disabled!\n", idev->dev->name);
            }
        }
    }
    spin_unlock_bh(&ifp->lock);

    if (action == DAD_BEGIN) {
        addrconf_dad_begin(ifp);
        goto out;
    } else if (action == DAD_ABORT) {
        in6_ifa_hold(ifp);
        addrconf_dad_stop(ifp, 1);
        if (disable_ipv6)
            addrconf_ifdown(idev->dev, false);
        goto out;
    }
    if (!ifp->dad_probes_left && addrconf_dad_end(ifp))
        goto out;
    write_lock_bh(&idev->lock);
    if (idev->dead || !(idev->state_flags & IF_READY)) {
        write_unlock_bh(&idev->lock);
        goto out;
    }
    spin_lock(&ifp->lock);
    if (ifp->state == INET6_IFADDR_STATE_DEAD) {
        spin_unlock(&ifp->lock);
        write_unlock_bh(&idev->lock);
        goto out;
    }
    if (ifp->dad_probes_left == 0) {
        bump_id = ifp->flags & IFA_F_TENTATIVE;
        bool send_na = bump_id && !(ifp->flags & IFA_F_OPTIMISTIC);
        ifp->flags &= ~u32(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
        spin_unlock(&ifp->lock);
        write_unlock_bh(&idev->lock);
        addrconf_dad_completed(ifp, bump_id, send_na);
        goto out;
    }
    ifp->dad_probes_left--;
    {
        // The probe interval: the device's neighbour retransmission time, at least ten ticks.
        unsigned long retrans =
            idev->nd_params ? static_cast<unsigned long>(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME)) : HZ;
        addrconf_mod_dad_work(ifp, retrans > 10 ? retrans : 10);
    }
    spin_unlock(&ifp->lock);
    write_unlock_bh(&idev->lock);
    {
        // The probe: a solicitation from :: to the address's solicited-node group.
        in6_addr mcaddr;
        addrconf_addr_solict_mult(&ifp->address, &mcaddr);
        u64 nonce = 0;
        memcpy(&nonce, ifp->dad_nonce, sizeof(ifp->dad_nonce));
        ndisc_send_ns(ifp->idev->dev, &ifp->address, &mcaddr, &in6addr_any, nonce);
    }
out:
    in6_ifa_put(ifp);
    rtnl_unlock();
}

static void addrconf_dad_stop(inet6_ifaddr *ifp, int dad_failed)
{
    if (dad_failed)
        ifp->flags |= IFA_F_DADFAILED;
    if (ifp->flags & IFA_F_TEMPORARY) {
        // A temporary address is replaced by a new one from its public address.
        spin_lock_bh(&ifp->lock);
        inet6_ifaddr *ifpub = ifp->public_addr;
        if (ifpub)
            in6_ifa_hold(ifpub);
        spin_unlock_bh(&ifp->lock);
        if (ifpub) {
            ipv6_create_tempaddr(ifpub, true);
            in6_ifa_put(ifpub);
        }
        ipv6_del_addr(ifp);
        return;
    }
    if ((ifp->flags & IFA_F_PERMANENT) || !dad_failed) {
        spin_lock_bh(&ifp->lock);
        addrconf_del_dad_work(ifp);
        ifp->flags |= IFA_F_TENTATIVE;
        if (dad_failed)
            ifp->flags &= ~u32(IFA_F_OPTIMISTIC);
        spin_unlock_bh(&ifp->lock);
        if (dad_failed)
            ipv6_ifa_notify(0, ifp);
        in6_ifa_put(ifp);
    } else {
        ipv6_del_addr(ifp);
    }
}

void addrconf_dad_failure(skbuff *skb, inet6_ifaddr *ifp)
{
    if (addrconf_dad_end(ifp)) {
        in6_ifa_put(ifp);
        return;
    }
    const u8 *mac = skb && skb_mac_header_was_set(skb) ? skb_mac_header(skb) + 6 : nullptr;
    u8 zero[6] = {};
    if (net_ratelimit())
        pr_info("IPv6: %s: IPv6 duplicate address %pI6c used by %pM detected!\n", ifp->idev->dev->name,
                &ifp->address, mac ? mac : zero);
    spin_lock_bh(&ifp->lock);
    if (ifp->flags & IFA_F_STABLE_PRIVACY) {
        // A stable-privacy address is regenerated with the next retry count.
        net *n = dev_net(ifp->idev->dev);
        inet6_dev *idev = ifp->idev;
        int retries = ifp->stable_retries + 1;
        if (retries > READ_ONCE(n->ipv6.sysctl.idgen_retries)) {
            pr_warn_ratelimited("IPv6: %s: privacy stable address generation failed because of DAD conflicts!\n",
                                idev->dev->name);
        } else {
            in6_addr new_addr = ifp->address;
            if (!ipv6_generate_stable_address(&new_addr, u8(retries), idev)) {
                int count = 0;
                for (inet6_ifaddr *a : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
                    (void)a;
                    count++;
                }
                if (!idev->conf.max_addresses || count < idev->conf.max_addresses) {
                    pr_info_ratelimited("IPv6: %s: generating new stable privacy address because of DAD conflict\n",
                                        idev->dev->name);
                    ifa6_config cfg = {};
                    cfg.pfx = &new_addr;
                    cfg.plen = ifp->prefix_len;
                    cfg.ifa_flags = ifp->flags;
                    cfg.valid_lft = ifp->valid_lifetime;
                    cfg.preferred_lft = ifp->preferred_lifetime;
                    cfg.scope = ifp->scope;
                    spin_unlock_bh(&ifp->lock);
                    inet6_ifaddr *ifp2 = ipv6_add_addr(idev, &cfg, false, nullptr);
                    if (!IS_ERR(ifp2)) {
                        spin_lock_bh(&ifp2->lock);
                        ifp2->stable_retries = u8(retries);
                        ifp2->state = INET6_IFADDR_STATE_PREDAD;
                        spin_unlock_bh(&ifp2->lock);
                        addrconf_mod_dad_work(ifp2, static_cast<unsigned long>(READ_ONCE(n->ipv6.sysctl.idgen_delay)));
                        in6_ifa_put(ifp2);
                    }
                    spin_lock_bh(&ifp->lock);
                }
            }
        }
    }
    ifp->state = INET6_IFADDR_STATE_ERRDAD;
    spin_unlock_bh(&ifp->lock);
    addrconf_mod_dad_work(ifp, 0);
    in6_ifa_put(ifp);
}

// ---- notifications -------------------------------------------------------------------------------

static int inet6_fill_ifaddr(skbuff *skb, const inet6_ifaddr *ifa, u32 portid, u32 seq, int event,
                             unsigned int flags, int netnsid);

static void inet6_ifa_msg(int event, inet6_ifaddr *ifp)
{
    net *n = dev_net(ifp->idev->dev);
    if (!n->rtnl)
        return;
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(INET6_IFADDR_MSG_SIZE, GFP_ATOMIC);
    if (skb) {
        err = inet6_fill_ifaddr(skb, ifp, 0, 0, event, 0, -1);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, n, 0, RTNLGRP_IPV6_IFADDR, nullptr, GFP_ATOMIC);
            return;
        }
    }
    rtnl_set_sk_err(n, RTNLGRP_IPV6_IFADDR, err);
}

static void __ipv6_ifa_notify(int event, inet6_ifaddr *ifp)
{
    net *n = dev_net(ifp->idev->dev);
    if (event)
        ASSERT_RTNL();
    inet6_ifa_msg(event ? event : RTM_NEWADDR, ifp);
    switch (event) {
    case RTM_NEWADDR:
        if (!ifp->host_route) {
            if (ifp->idev->dev->flags & IFF_UP)
                pr_warn("IPv6: BUG: Address %pI6c on device %s is missing its host route.\n", &ifp->address,
                        ifp->idev->dev->name);
        } else if (!ifp->host_route->fib6_node) {
            ip6_ins_rt(n, ifp->host_route);
        }
        if (ifp->idev->conf.forwarding)
            addrconf_join_anycast(ifp);
        if (!ipv6_addr_any(&ifp->peer))
            addrconf_prefix_route(&ifp->peer, 128, ifp->route_metric, ifp->idev->dev, 0, 0, GFP_ATOMIC);
        break;
    case RTM_DELADDR:
        if (ifp->idev->conf.forwarding)
            addrconf_leave_anycast(ifp);
        addrconf_leave_solict(ifp->idev, &ifp->address);
        if (!ipv6_addr_any(&ifp->peer)) {
            if (fib6_info *rt = addrconf_get_prefix_route(&ifp->peer, 128, ifp->idev->dev, 0, 0, false))
                ip6_del_rt(n, rt, false);
        }
        if (ifp->host_route) {
            fib6_info *rt = ifp->host_route;
            ifp->host_route = nullptr;
            ip6_del_rt(n, rt, false);
        }
        rt_genid_bump_ipv6(n);
        break;
    }
    atomic_inc(&n->ipv6.dev_addr_genid);
}

void ipv6_ifa_notify(int event, inet6_ifaddr *ifp)
{
    if (likely(ifp->idev->dead == 0))
        __ipv6_ifa_notify(event, ifp);
}

// ---- generated addresses -------------------------------------------------------------------------

void addrconf_add_linklocal(inet6_dev *idev, const in6_addr *addr, u32 flags)
{
    ifa6_config cfg = {};
    cfg.pfx = addr;
    cfg.plen = 64;
    cfg.ifa_flags = flags | IFA_F_PERMANENT;
    cfg.valid_lft = INFINITY_LIFE_TIME;
    cfg.preferred_lft = INFINITY_LIFE_TIME;
    cfg.scope = IPV6_ADDR_LINKLOCAL;
    inet6_ifaddr *ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
    if (!IS_ERR(ifp)) {
        addrconf_prefix_route(&ifp->address, int(ifp->prefix_len), 0, idev->dev, 0, 0, GFP_ATOMIC);
        addrconf_dad_start(ifp);
        in6_ifa_put(ifp);
    }
}

// ---- generated interface identifiers -----------------------------------------------------------

static bool ipv4_in_prefix(u32 a, u32 net, int plen) { return (a >> (32 - plen)) == (net >> (32 - plen)); }

int __ipv6_isatap_ifid(u8 *eui, be32 addr)
{
    u32 a = be32_to_cpu(addr);
    if (a == 0)
        return -1;
    // Private, loopback, link-local, documentation, relay, benchmarking and multicast ranges
    // give a local identifier.
    bool priv = ipv4_in_prefix(a, 0x0a000000u, 8) || ipv4_in_prefix(a, 0x7f000000u, 8) ||
                ipv4_in_prefix(a, 0xa9fe0000u, 16) || ipv4_in_prefix(a, 0xac100000u, 12) ||
                ipv4_in_prefix(a, 0xc0000200u, 24) || ipv4_in_prefix(a, 0xc0586300u, 24) ||
                ipv4_in_prefix(a, 0xc0a80000u, 16) || ipv4_in_prefix(a, 0xc6120000u, 15) ||
                ipv4_in_prefix(a, 0xe0000000u, 4) || a == 0xffffffffu;
    eui[0] = priv ? 0x00 : 0x02;
    eui[1] = 0;
    eui[2] = 0x5e;
    eui[3] = 0xfe;
    memcpy(eui + 4, &addr, 4);
    return 0;
}

static int addrconf_ifid_eui48(u8 *eui, const net_device *dev)
{
    if (dev->addr_len != 6)
        return -1;
    memcpy(eui, dev->dev_addr, 3);
    memcpy(eui + 5, dev->dev_addr + 3, 3);
    if (dev->dev_id) {
        // The device id takes the place of 0xFFFE; the universal/local bit is left alone.
        eui[3] = u8((dev->dev_id >> 8) & 0xff);
        eui[4] = u8(dev->dev_id & 0xff);
    } else {
        eui[3] = 0xff;
        eui[4] = 0xfe;
        eui[0] ^= 2;
    }
    return 0;
}

int ipv6_generate_eui64(u8 *eui, net_device *dev)
{
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI_T:
        return addrconf_ifid_eui48(eui, dev);
    case ARPHRD_ARCNET_T:
        if (dev->addr_len != 1)
            return -1;
        memset(eui, 0, 7);
        eui[7] = dev->dev_addr[0];
        return 0;
    case ARPHRD_IEEE1394_T:
    case ARPHRD_6LOWPAN_T:
        if (dev->type == ARPHRD_6LOWPAN_T && dev->addr_len == 6) {
            memcpy(eui, dev->dev_addr, 3);
            eui[3] = 0xff;
            eui[4] = 0xfe;
            memcpy(eui + 5, dev->dev_addr + 3, 3);
            return 0;
        }
        if ((dev->type == ARPHRD_IEEE1394_T && dev->addr_len != 16) ||
            (dev->type == ARPHRD_6LOWPAN_T && dev->addr_len != 8))
            return -1;
        memcpy(eui, dev->dev_addr, 8);
        eui[0] ^= 2;
        return 0;
    case ARPHRD_INFINIBAND_T:
        if (dev->addr_len != 20)
            return -1;
        memcpy(eui, dev->dev_addr + 12, 8);
        eui[0] |= 2;
        return 0;
    case ARPHRD_RAWIP_T:
    case ARPHRD_TUNNEL6_T:
    case ARPHRD_IP6GRE_T:
        memcpy(eui, dev->perm_addr, 3);
        memcpy(eui + 5, dev->perm_addr + 3, 3);
        eui[3] = 0xff;
        eui[4] = 0xfe;
        eui[0] ^= 2;
        return 0;
    case ARPHRD_TUNNEL_T:
    case ARPHRD_IPGRE_T: {
        // (An IPv6-in-IPv4 tunnel would need the automatic intra-site mark, which no device
        // of this build carries: it fails below.)
        be32 a;
        memcpy(&a, dev->dev_addr, 4);
        return __ipv6_isatap_ifid(eui, a);
    }
    default:
        return -1;
    }
}

static bool ipv6_reserved_interfaceid(const in6_addr *a)
{
    u32 w2 = ipv6_word(a, 2), w3 = ipv6_word(a, 3);
    if (w2 == 0 && w3 == 0)
        return true;
    if (w2 == 0x02005effu && (w3 & 0xff000000u) == 0xfe000000u)
        return true;
    if (w2 == 0xfdffffffu && (w3 & 0xffffff80u) == 0xffffff80u)
        return true;
    return false;
}

namespace {

// The stable-privacy work area: one 64-byte block shared by every caller.
union stable_data {
    struct {
        in6_addr secret;
        u8 prefix[8];
        u8 hwaddr[32];
        u8 dad_count;
        u8 zero[7];
    } s;
    u8 block[64];
};
static_assert(sizeof(stable_data) == 64);
DEFINE_SPINLOCK(stable_lock);
stable_data stable_area;

} // namespace

int ipv6_generate_stable_address(in6_addr *address, u8 dad_count, const inet6_dev *idev)
{
    net *n = dev_net(idev->dev);
    const in6_addr *secret;
    if (idev->conf.stable_secret.initialized)
        secret = &idev->conf.stable_secret.secret;
    else if (n->ipv6.devconf_dflt->stable_secret.initialized)
        secret = &n->ipv6.devconf_dflt->stable_secret.secret;
    else
        return -1;
    in6_addr temp;
    for (;;) {
        spin_lock_bh(&stable_lock);
        memset(&stable_area, 0, sizeof(stable_area));
        stable_area.s.secret = *secret;
        memcpy(stable_area.s.prefix, address->s6_addr, 8);
        unsigned int hwlen = idev->dev->addr_len < 32 ? idev->dev->addr_len : 32;
        memcpy(stable_area.s.hwaddr, idev->dev->perm_addr, hwlen);
        stable_area.s.dad_count = dad_count;
        sha1_context ctx;
        sha1_init(&ctx);
        sha1_update(&ctx, stable_area.block, sizeof(stable_area.block));
        temp = *address;
        for (int i = 0; i < 2; i++) {
            u32 w = ctx.h[i];
            temp.s6_addr[8 + 4 * i] = u8(w >> 24);
            temp.s6_addr[9 + 4 * i] = u8(w >> 16);
            temp.s6_addr[10 + 4 * i] = u8(w >> 8);
            temp.s6_addr[11 + 4 * i] = u8(w);
        }
        memset(&ctx, 0, sizeof(ctx));
        spin_unlock_bh(&stable_lock);
        if (!ipv6_reserved_interfaceid(&temp))
            break;
        dad_count++;
        if (dad_count > READ_ONCE(n->ipv6.sysctl.idgen_retries))
            return -1;
    }
    *address = temp;
    return 0;
}

// ---- temporary addresses -------------------------------------------------------------------------

int ipv6_create_tempaddr(inet6_ifaddr *ifp, bool block)
{
    inet6_dev *idev = ifp->idev;
    unsigned long now = jiffies;
    for (;;) {
        write_lock_bh(&idev->lock);
        if (idev->conf.use_tempaddr <= 0) {
            write_unlock_bh(&idev->lock);
            pr_info("IPv6: %s: use_tempaddr is disabled\n", "ipv6_create_tempaddr");
            return -1;
        }
        spin_lock_bh(&ifp->lock);
        if (ifp->regenerations >= idev->conf.regen_max_retry) {
            idev->conf.use_tempaddr = -1;
            spin_unlock_bh(&ifp->lock);
            write_unlock_bh(&idev->lock);
            pr_warn("IPv6: %s: regeneration time exceeded - disabled temporary address support\n", idev->dev->name);
            return -1;
        }
        ifp->regenerations++;
        in6_ifa_hold(ifp);
        in6_addr addr;
        memcpy(addr.s6_addr, ifp->address.s6_addr, 8);
        do
            get_random_bytes(addr.s6_addr + 8, 8);
        while (ipv6_reserved_interfaceid(&addr));

        unsigned long retrans = idev->nd_params ? unsigned(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME)) : HZ;
        if (retrans < 10)
            retrans = 10;
        u64 regen_advance = u64(idev->conf.regen_min_advance) +
                            u64(idev->conf.regen_max_retry) * u64(idev->conf.dad_transmits) * retrans / HZ;
        s64 max_desync = s64(idev->conf.max_desync_factor);
        if (s64(idev->conf.temp_prefered_lft) - s64(regen_advance) < max_desync)
            max_desync = s64(idev->conf.temp_prefered_lft) - s64(regen_advance);
        if (idev->temp_desync > u64(max_desync < 0 ? 0 : max_desync))
            idev->temp_desync = max_desync > 0 ? get_random_u32() % u32(max_desync) : 0;

        u64 age = (now - ifp->updated_at) / HZ;
        u32 valid = ifp->valid_lifetime;
        if (u64(idev->conf.temp_valid_lft) + age < valid)
            valid = u32(u64(idev->conf.temp_valid_lft) + age);
        u32 preferred = ifp->preferred_lifetime;
        u64 tp = u64(idev->conf.temp_prefered_lft) + age;
        tp = tp > idev->temp_desync ? tp - idev->temp_desync : 0;
        if (tp < preferred)
            preferred = u32(tp);
        if (valid < preferred)
            preferred = valid;
        u64 age2 = (now - ifp->updated_at + ADDRCONF_TIMER_FUZZ_J) / HZ;
        if (preferred <= regen_advance + age2) {
            preferred = u32(regen_advance + age2 + 1);
            if (preferred > valid || preferred > ifp->preferred_lifetime) {
                spin_unlock_bh(&ifp->lock);
                write_unlock_bh(&idev->lock);
                in6_ifa_put(ifp);
                return -1;
            }
        }
        ifa6_config cfg = {};
        cfg.pfx = &addr;
        cfg.plen = ifp->prefix_len;
        cfg.ifa_flags = IFA_F_TEMPORARY | (ifp->flags & IFA_F_OPTIMISTIC);
        cfg.valid_lft = valid;
        cfg.preferred_lft = preferred;
        cfg.scope = u16(__ipv6_addr_type(&addr) & 0x00f0);
        unsigned long pub_updated = ifp->updated_at;
        spin_unlock_bh(&ifp->lock);
        write_unlock_bh(&idev->lock);

        inet6_ifaddr *ift = ipv6_add_addr(idev, &cfg, block, nullptr);
        if (IS_ERR(ift)) {
            in6_ifa_put(ifp);
            pr_info("IPv6: %s: retry temporary address regeneration\n", idev->dev->name);
            continue;
        }
        spin_lock_bh(&ift->lock);
        ift->public_addr = ifp; // keeps the reference taken above
        ift->created_at = now;
        ift->updated_at = pub_updated;
        spin_unlock_bh(&ift->lock);
        addrconf_dad_start(ift);
        in6_ifa_put(ift);
        return 0;
    }
}

void manage_tempaddrs(inet6_dev *idev, inet6_ifaddr *ifp, u32 valid_lft, u32 prefered_lft, bool create,
                      unsigned long now)
{
    read_lock_bh(&idev->lock);
    for (inet6_ifaddr *ift : list_entries(&idev->temporaries, &inet6_ifaddr::temp_link)) {
        if (ift->public_addr != ifp)
            continue;
        spin_lock(&ift->lock);
        u64 age = (now - ift->created_at) / HZ;
        s64 max_valid = s64(idev->conf.temp_valid_lft) - s64(age);
        if (max_valid < 0)
            max_valid = 0;
        s64 max_prefered = s64(idev->conf.temp_prefered_lft) - s64(idev->temp_desync) - s64(age);
        if (max_prefered < 0)
            max_prefered = 0;
        if (valid_lft > u64(max_valid))
            valid_lft = u32(max_valid);
        if (prefered_lft > u64(max_prefered))
            prefered_lft = u32(max_prefered);
        ift->valid_lifetime = valid_lft;
        ift->preferred_lifetime = prefered_lft;
        ift->updated_at = now;
        if (prefered_lft > 0)
            ift->flags &= ~u32(IFA_F_DEPRECATED);
        bool tentative = ift->flags & IFA_F_TENTATIVE;
        spin_unlock(&ift->lock);
        if (!tentative)
            ipv6_ifa_notify(0, ift);
    }
    bool empty = list_empty(&idev->temporaries);
    read_unlock_bh(&idev->lock);
    if (empty && (valid_lft || prefered_lft))
        create = true;
    if (create && idev->conf.use_tempaddr > 0)
        ipv6_create_tempaddr(ifp, false);
}

// ---- prefixes of router advertisements -----------------------------------------------------------

// The identifier of the device's first usable link-local address (searching from the end of
// the list, stopping at a larger scope): 0, or -1 when there is none.
static int ipv6_inherit_eui64(u8 *eui, inet6_dev *idev)
{
    int err = -1;
    read_lock_bh(&idev->lock);
    for (list_head *p = idev->addresses.prev; p != &idev->addresses; p = p->prev) {
        inet6_ifaddr *ifp = list_entry(p, &inet6_ifaddr::dev_link);
        if (ifp->scope > IPV6_ADDR_LINKLOCAL)
            break;
        if (ifp->scope == IPV6_ADDR_LINKLOCAL && !(ifp->flags & IFA_F_TENTATIVE)) {
            memcpy(eui, ifp->address.s6_addr + 8, 8);
            err = 0;
            break;
        }
    }
    read_unlock_bh(&idev->lock);
    return err;
}

int addrconf_prefix_rcv_add_addr(net *n, net_device *dev, const prefix_info *pinfo, inet6_dev *in6_dev,
                                 const in6_addr *addr, int addr_type, u32 addr_flags, bool sllao, bool tokenized,
                                 u32 valid_lft, u32 prefered_lft)
{
    inet6_ifaddr *ifp = ipv6_get_ifaddr(n, addr, dev, 1);
    bool create = false;
    if (!ifp && valid_lft) {
        int max_addresses = in6_dev->conf.max_addresses;
        int count = 0;
        read_lock_bh(&in6_dev->lock);
        for (inet6_ifaddr *a : list_entries(&in6_dev->addresses, &inet6_ifaddr::dev_link)) {
            (void)a;
            count++;
        }
        read_unlock_bh(&in6_dev->lock);
        if (max_addresses && count >= max_addresses)
            return -1;
        ifa6_config cfg = {};
        cfg.pfx = addr;
        cfg.plen = pinfo->prefix_len;
        cfg.ifa_proto = IFAPROT_KERNEL_RA_T;
        cfg.ifa_flags = addr_flags;
        cfg.valid_lft = valid_lft;
        cfg.preferred_lft = prefered_lft;
        cfg.scope = u16(addr_type & 0x00f0);
        ifp = ipv6_add_addr(in6_dev, &cfg, false, nullptr);
        if (IS_ERR_OR_NULL(ifp))
            return -1;
        create = true;
        spin_lock_bh(&ifp->lock);
        ifp->flags |= IFA_F_MANAGETEMPADDR;
        ifp->created_at = jiffies;
        ifp->tokenized = tokenized;
        spin_unlock_bh(&ifp->lock);
        addrconf_dad_start(ifp);
    }
    if (!ifp)
        return 0;
    unsigned long now = jiffies;
    if (!create) {
        spin_lock_bh(&ifp->lock);
        u32 stored_lft = ifp->valid_lifetime;
        u64 age = (now - ifp->updated_at) / HZ;
        s64 remaining = stored_lft == INFINITY_LIFE_TIME ? s64(INFINITY_LIFE_TIME) : s64(stored_lft) - s64(age);
        bool update = remaining > 0;
        if (update) {
            // An advertisement cannot cut the valid lifetime below two hours (RFC 4862 5.5.3e)
            // unless the device honours the prefix lifetimes as given.
            const u32 minimum_lft = u32(remaining < 7200 ? remaining : 7200);
            if (!in6_dev->conf.ra_honor_pio_life && valid_lft < minimum_lft)
                valid_lft = minimum_lft;
            ifp->valid_lifetime = valid_lft;
            ifp->preferred_lifetime = prefered_lft;
            ifp->updated_at = now;
            ifp->flags &= ~u32(IFA_F_DEPRECATED);
        }
        bool tentative = ifp->flags & IFA_F_TENTATIVE;
        spin_unlock_bh(&ifp->lock);
        if (update && !tentative)
            ipv6_ifa_notify(0, ifp);
    }
    manage_tempaddrs(in6_dev, ifp, valid_lft, prefered_lft, create, now);
    in6_ifa_put(ifp);
    // The lifetime check runs at once from its work (this is the receive path, without RTNL).
    if (addrconf_wq)
        mod_delayed_work(addrconf_wq, &n->ipv6.addr_chk_work, 0);
    return 0;
}

static void inet6_prefix_notify(int event, inet6_dev *idev, const prefix_info *pinfo)
{
    constexpr u32 RTNLGRP_IPV6_PREFIX = 18;
    net *n = dev_net(idev->dev);
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(NLMSG_ALIGN(12) + nla_total_size(16) + nla_total_size(8), GFP_ATOMIC);
    if (skb) {
        nlmsghdr *nlh = nlmsg_put(skb, 0, 0, event, 12, 0);
        if (nlh) {
            u8 *pm = static_cast<u8 *>(nlmsg_data(nlh));
            memset(pm, 0, 12);
            pm[0] = AF_INET6_NUM;
            int ifindex = idev->dev->ifindex;
            memcpy(pm + 4, &ifindex, 4);
            pm[8] = pinfo->type;
            pm[9] = pinfo->prefix_len;
            pm[10] = pinfo->flags;
            u32 ci[2] = {be32_to_cpu(pinfo->prefered), be32_to_cpu(pinfo->valid)};
            if (!nla_put(skb, 1, 16, &pinfo->prefix) && !nla_put(skb, 2, sizeof(ci), ci)) {
                nlmsg_end(skb, nlh);
                rtnl_notify(skb, n, 0, RTNLGRP_IPV6_PREFIX, nullptr, GFP_ATOMIC);
                return;
            }
            nlmsg_cancel(skb, nlh);
        }
        err = -EMSGSIZE;
        kfree_skb(skb);
    }
    rtnl_set_sk_err(n, RTNLGRP_IPV6_PREFIX, err);
}

void addrconf_prefix_rcv(net_device *dev, u8 *opt, int len, bool sllao)
{
    auto *pinfo = reinterpret_cast<prefix_info *>(opt);
    net *n = dev_net(dev);
    if (len < int(sizeof(prefix_info)))
        return;
    int addr_type = ipv6_addr_type(&pinfo->prefix);
    if (addr_type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL))
        return;
    u32 valid_lft = be32_to_cpu(pinfo->valid);
    u32 prefered_lft = be32_to_cpu(pinfo->prefered);
    if (prefered_lft > valid_lft) {
        pr_warn_ratelimited("IPv6: addrconf: prefix option has invalid lifetime\n");
        return;
    }
    inet6_dev *in6_dev = __in6_dev_get(dev);
    if (!in6_dev)
        return;
    if (valid_lft != 0 && valid_lft < u32(in6_dev->conf.accept_ra_min_lft))
        return;
    if (pinfo->prefix_len > 128)
        return;

    if (pinfo->flags & PREFIX_INFO_ONLINK) {
        unsigned long rt_expires = valid_lft == INFINITY_LIFE_TIME ? 0 : (valid_lft < 2147483u ? valid_lft : 2147483u);
        fib6_info *rt = addrconf_get_prefix_route(&pinfo->prefix, pinfo->prefix_len, dev,
                                                  RTF_ADDRCONF | RTF_PREFIX_RT, RTF_DEFAULT, true);
        if (rt) {
            if (valid_lft == 0) {
                ip6_del_rt(n, rt, false);
                rt = nullptr;
            } else {
                spin_lock_bh(&rt->fib6_table->tb6_lock);
                if (valid_lft != INFINITY_LIFE_TIME) {
                    fib6_set_expires(rt, jiffies + rt_expires * HZ);
                    fib6_add_gc_list(rt);
                } else {
                    fib6_clean_expires(rt);
                    fib6_remove_gc_list(rt);
                }
                spin_unlock_bh(&rt->fib6_table->tb6_lock);
            }
        } else if (valid_lft) {
            u32 flags = RTF_ADDRCONF | RTF_PREFIX_RT;
            unsigned long clock_ticks = 0;
            if (valid_lft != INFINITY_LIFE_TIME) {
                flags |= RTF_EXPIRES;
                clock_ticks = rt_expires * USER_HZ;
            }
            addrconf_prefix_route(&pinfo->prefix, pinfo->prefix_len, 0, dev, clock_ticks, flags, GFP_ATOMIC);
        }
        if (rt)
            fib6_info_release(rt);
    }

    bool ignore_autoconf = in6_dev->conf.ra_honor_pio_pflag && (pinfo->flags & PREFIX_INFO_PREFERPD);
    if ((pinfo->flags & PREFIX_INFO_AUTOCONF) && in6_dev->conf.autoconf && !ignore_autoconf) {
        if (pinfo->prefix_len != 64) {
            pr_debug("IPv6: addrconf: prefix with wrong length %d\n", pinfo->prefix_len);
            return;
        }
        in6_addr addr = {};
        memcpy(addr.s6_addr, pinfo->prefix.s6_addr, 8);
        bool tokenized = false;
        u32 addr_flags = 0;
        in6_addr zero8 = {};
        if (memcmp(in6_dev->token.s6_addr + 8, zero8.s6_addr + 8, 8)) {
            read_lock_bh(&in6_dev->lock);
            memcpy(addr.s6_addr + 8, in6_dev->token.s6_addr + 8, 8);
            read_unlock_bh(&in6_dev->lock);
            tokenized = true;
        } else if ((in6_dev->conf.addr_gen_mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY ||
                    in6_dev->conf.addr_gen_mode == IN6_ADDR_GEN_MODE_RANDOM) &&
                   !ipv6_generate_stable_address(&addr, 0, in6_dev)) {
            addr_flags |= IFA_F_STABLE_PRIVACY;
        } else if (ipv6_generate_eui64(addr.s6_addr + 8, dev) && ipv6_inherit_eui64(addr.s6_addr + 8, in6_dev)) {
            return;
        }
        if (addrconf_prefix_rcv_add_addr(n, dev, pinfo, in6_dev, &addr, addr_type, addr_flags, sllao, tokenized,
                                         valid_lft, prefered_lft))
            return;
    }
    inet6_prefix_notify(RTM_NEWPREFIX_T, in6_dev, pinfo);
}

static void addrconf_addr_gen(inet6_dev *idev, bool prefix_route)
{
    in6_addr addr = {};
    addr.s6_addr[0] = 0xfe;
    addr.s6_addr[1] = 0x80;
    (void)prefix_route;
    switch (idev->conf.addr_gen_mode) {
    case IN6_ADDR_GEN_MODE_EUI64:
        if (ipv6_generate_eui64(addr.s6_addr + 8, idev->dev) == 0)
            addrconf_add_linklocal(idev, &addr, 0);
        break;
    case IN6_ADDR_GEN_MODE_RANDOM:
        // A secret drawn once per device, then as for stable privacy.
        if (!idev->conf.stable_secret.initialized) {
            get_random_bytes(idev->conf.stable_secret.secret.s6_addr, 16);
            idev->conf.stable_secret.initialized = true;
        }
        fallthrough;
    case IN6_ADDR_GEN_MODE_STABLE_PRIVACY:
        if (!ipv6_generate_stable_address(&addr, 0, idev))
            addrconf_add_linklocal(idev, &addr, IFA_F_STABLE_PRIVACY);
        break;
    case IN6_ADDR_GEN_MODE_NONE:
    default:
        break;
    }
}

static void init_loopback(net_device *dev)
{
    ASSERT_RTNL();
    inet6_dev *idev = ipv6_find_idev(dev);
    if (IS_ERR(idev)) {
        pr_debug("%s: add_dev failed\n", __func__);
        return;
    }
    in6_addr lo = {};
    lo.s6_addr[15] = 1;
    ifa6_config cfg = {};
    cfg.pfx = &lo;
    cfg.plen = 128;
    cfg.ifa_flags = IFA_F_PERMANENT;
    cfg.valid_lft = INFINITY_LIFE_TIME;
    cfg.preferred_lft = INFINITY_LIFE_TIME;
    cfg.scope = IPV6_ADDR_LOOPBACK;
    inet6_ifaddr *ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
    if (!IS_ERR(ifp)) {
        spin_lock_bh(&ifp->lock);
        ifp->flags &= ~u32(IFA_F_TENTATIVE);
        ifp->state = INET6_IFADDR_STATE_POSTDAD;
        spin_unlock_bh(&ifp->lock);
        ipv6_ifa_notify(RTM_NEWADDR, ifp);
        in6_ifa_put(ifp);
    }
}

static void addrconf_dev_config(net_device *dev)
{
    ASSERT_RTNL();
    if (dev->type != ARPHRD_ETHER && dev->type != ARPHRD_FDDI_T && dev->type != ARPHRD_ARCNET_T &&
        dev->type != ARPHRD_INFINIBAND_T && dev->type != ARPHRD_IEEE1394_T && dev->type != ARPHRD_TUNNEL6_T &&
        dev->type != ARPHRD_6LOWPAN_T && dev->type != ARPHRD_IP6GRE_T && dev->type != ARPHRD_TUNNEL_T &&
        dev->type != ARPHRD_NONE_T && dev->type != ARPHRD_RAWIP_T)
        return;
    inet6_dev *idev = addrconf_add_dev(dev);
    if (IS_ERR(idev))
        return;
    if (dev->type == ARPHRD_NONE_T && idev->conf.addr_gen_mode == IN6_ADDR_GEN_MODE_EUI64)
        WRITE_ONCE(idev->conf.addr_gen_mode, IN6_ADDR_GEN_MODE_RANDOM);
    addrconf_addr_gen(idev, false);
}

static void addrconf_init_auto_addrs(net_device *dev)
{
    if (dev->flags & IFF_LOOPBACK)
        init_loopback(dev);
    else
        addrconf_dev_config(dev);
}

// ---- taking IPv6 down on a device --------------------------------------------------------------

int addrconf_ifdown(net_device *dev, bool unregister)
{
    ASSERT_RTNL();
    net *n = dev_net(dev);
    rt6_disable_ip(dev, unregister ? NETDEV_UNREGISTER : NETDEV_DOWN);
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -ENODEV;
    bool keep_addr = false;
    if (unregister) {
        idev->dead = 1;
        WRITE_ONCE(dev->ip6_ptr, nullptr);
        snmp6_unregister_dev(idev);
    } else {
        int _keep_addr = READ_ONCE(n->ipv6.devconf_all->keep_addr_on_down);
        if (!_keep_addr)
            _keep_addr = READ_ONCE(idev->conf.keep_addr_on_down);
        keep_addr = _keep_addr > 0 && !idev->conf.disable_ipv6;
    }
    for (int i = 0; i < IN6_ADDR_HSIZE; i++) {
        hlist_head *h = &n->ipv6.inet6_addr_lst[i];
        spin_lock_bh(&n->ipv6.addrconf_hash_lock);
    restart:
        for (inet6_ifaddr *ifa : hlist_entries_rcu(h, &inet6_ifaddr::addr_lst)) {
            if (ifa->idev != idev)
                continue;
            addrconf_del_dad_work(ifa);
            if (keep_addr && (ifa->flags & IFA_F_PERMANENT) && !(ipv6_addr_type(&ifa->address) & IPV6_ADDR_LINKLOCAL) &&
                !(ipv6_addr_type(&ifa->address) & IPV6_ADDR_LOOPBACK))
                continue;
            hlist_del_init_rcu(&ifa->addr_lst);
            goto restart;
        }
        spin_unlock_bh(&n->ipv6.addrconf_hash_lock);
    }
    write_lock_bh(&idev->lock);
    addrconf_del_rs_timer(idev);
    bool was_ready = idev->state_flags & IF_READY;
    if (!unregister)
        idev->state_flags &= ~(IF_READY | IF_RS_SENT | IF_RA_RCVD);
    while (!list_empty(&idev->temporaries)) {
        inet6_ifaddr *ifa = list_first_entry(&idev->temporaries, &inet6_ifaddr::temp_link);
        list_del_init(&ifa->temp_link);
        write_unlock_bh(&idev->lock);
        if (ifa->public_addr) {
            in6_ifa_put(ifa->public_addr);
            ifa->public_addr = nullptr;
        }
        in6_ifa_put(ifa);
        write_lock_bh(&idev->lock);
    }
    list_head del_list;
    INIT_LIST_HEAD(&del_list);
    for (inet6_ifaddr *ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
        list_add_tail(&ifa->walk_link, &del_list);
    write_unlock_bh(&idev->lock);

    while (!list_empty(&del_list)) {
        inet6_ifaddr *ifa = list_first_entry(&del_list, &inet6_ifaddr::walk_link);
        list_del_init(&ifa->walk_link);
        addrconf_del_dad_work(ifa);
        bool keep = keep_addr && (ifa->flags & IFA_F_PERMANENT) &&
                    !(ipv6_addr_type(&ifa->address) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK));
        int state;
        fib6_info *rt = nullptr;
        spin_lock_bh(&ifa->lock);
        if (keep) {
            ifa->state = INET6_IFADDR_STATE_PREDAD;
            if (!(ifa->flags & IFA_F_NODAD))
                ifa->flags |= IFA_F_TENTATIVE;
            rt = ifa->host_route;
            ifa->host_route = nullptr;
            state = ifa->state;
        } else {
            state = ifa->state;
            ifa->state = INET6_IFADDR_STATE_DEAD;
        }
        spin_unlock_bh(&ifa->lock);
        if (rt)
            ip6_del_rt(n, rt, false);
        if (state != INET6_IFADDR_STATE_DEAD && !keep) {
            __ipv6_ifa_notify(RTM_DELADDR, ifa);
            inet6addr_notifier_call_chain(NETDEV_DOWN, ifa);
        } else {
            if (idev->conf.forwarding)
                addrconf_leave_anycast(ifa);
            addrconf_leave_solict(ifa->idev, &ifa->address);
        }
        if (!keep) {
            write_lock_bh(&idev->lock);
            list_del_rcu(&ifa->dev_link);
            write_unlock_bh(&idev->lock);
            in6_ifa_put(ifa);
        }
    }
    if (unregister) {
        ipv6_ac_destroy_dev(idev);
        ipv6_mc_destroy_dev(idev);
    } else if (was_ready) {
        ipv6_mc_down(idev);
    }
    idev->changed_at = jiffies;
    idev->router_mtu = 0;
    if (unregister) {
        addrconf_sysctl_unregister(idev);
        if (neigh_parms *p = idev->nd_params) {
            idev->nd_params = nullptr;
            neigh_parms_release(&nd_tbl, p);
        }
        neigh_ifdown(&nd_tbl, dev);
        in6_dev_put(idev);
    }
    return 0;
}

// ---- device events -------------------------------------------------------------------------------

static void addrconf_permanent_addr(net *n, net_device *dev)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return;
    list_head tmp;
    INIT_LIST_HEAD(&tmp);
    write_lock_bh(&idev->lock);
    for (inet6_ifaddr *ifp : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
        if (ifp->flags & IFA_F_PERMANENT)
            list_add_tail(&ifp->walk_link, &tmp);
    write_unlock_bh(&idev->lock);
    while (!list_empty(&tmp)) {
        inet6_ifaddr *ifp = list_first_entry(&tmp, &inet6_ifaddr::walk_link);
        list_del_init(&ifp->walk_link);
        if (!ifp->host_route || !ifp->host_route->fib6_node) {
            fib6_info *f6i = addrconf_f6i_alloc(n, idev, &ifp->address, false, GFP_ATOMIC, nullptr);
            if (IS_ERR(f6i)) {
                if (net_ratelimit())
                    pr_info("IPv6: %s: Failed to add prefix route for address %pI6c; dropping\n", dev->name,
                            &ifp->address);
                in6_ifa_hold(ifp);
                ipv6_del_addr(ifp);
                continue;
            }
            spin_lock_bh(&ifp->lock);
            fib6_info *prev = ifp->host_route;
            ifp->host_route = f6i;
            spin_unlock_bh(&ifp->lock);
            if (prev)
                fib6_info_release(prev);
        }
        if (!(ifp->flags & IFA_F_NOPREFIXROUTE))
            addrconf_prefix_route(&ifp->address, int(ifp->prefix_len), ifp->route_metric, dev, 0, 0, GFP_ATOMIC);
        if (ifp->state == INET6_IFADDR_STATE_PREDAD)
            addrconf_dad_start(ifp);
    }
}

static void addrconf_up_tail(net_device *dev, inet6_dev *idev, bool run_pending)
{
    addrconf_init_auto_addrs(dev);
    if (!IS_ERR_OR_NULL(idev)) {
        if (run_pending)
            addrconf_dad_run(idev, false);
        rt6_sync_up(dev, RTNH_F_DEAD);
        if (idev->conf.mtu != int(dev->mtu) && dev->mtu >= unsigned(IPV6_MIN_MTU))
            idev->conf.mtu = int(dev->mtu);
        idev->changed_at = jiffies;
        inet6_ifinfo_notify(RTM_NEWLINK, idev);
        if (dev->mtu < unsigned(IPV6_MIN_MTU))
            addrconf_ifdown(dev, dev != dev_net(dev)->loopback_dev);
    }
}

static int addrconf_notify(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    inet6_dev *idev = __in6_dev_get(dev);
    net *n = dev_net(dev);
    bool run_pending = false;
    int err;
    switch (event) {
    case NETDEV_REGISTER:
        if (!idev && dev->mtu >= unsigned(IPV6_MIN_MTU)) {
            idev = ipv6_add_dev(dev);
            if (IS_ERR(idev))
                return notifier_from_errno(int(PTR_ERR(idev)));
        }
        break;
    case NETDEV_CHANGEMTU:
        if (dev->mtu >= unsigned(IPV6_MIN_MTU)) {
            if (idev) {
                // Routes and clones that followed the device follow it to the new MTU.
                rt6_mtu_change(dev, dev->mtu);
                idev->conf.mtu = int(dev->mtu);
                break;
            }
            idev = ipv6_add_dev(dev);
            if (IS_ERR(idev))
                break;
            if (!(idev->state_flags & IF_READY))
                break;
            run_pending = true;
            if (idev->conf.disable_ipv6)
                break;
            addrconf_up_tail(dev, idev, run_pending);
            break;
        }
        addrconf_ifdown(dev, dev != n->loopback_dev);
        break;
    case NETDEV_UP:
    case NETDEV_CHANGE:
        if (idev && idev->conf.disable_ipv6)
            break;
        if (event == NETDEV_UP) {
            addrconf_permanent_addr(n, dev);
            if (!addrconf_link_ready(dev))
                break;
            if (!idev && dev->mtu >= unsigned(IPV6_MIN_MTU))
                idev = ipv6_add_dev(dev);
            if (!IS_ERR_OR_NULL(idev)) {
                idev->state_flags |= IF_READY;
                run_pending = true;
            }
        } else {
            if (!addrconf_link_ready(dev)) {
                rt6_sync_down_dev(dev, event);
                break;
            }
            if (!IS_ERR_OR_NULL(idev)) {
                if (idev->state_flags & IF_READY) {
                    ipv6_mc_up(idev);
                    auto *ci = static_cast<const netdev_notifier_change_info *>(ptr);
                    if (ci->flags_changed & IFF_NOARP)
                        addrconf_dad_run(idev, true);
                    rt6_sync_up(dev, RTNH_F_LINKDOWN);
                    break;
                }
                idev->state_flags |= IF_READY;
            }
            run_pending = true;
        }
        addrconf_up_tail(dev, IS_ERR_OR_NULL(idev) ? nullptr : idev, run_pending);
        break;
    case NETDEV_DOWN:
    case NETDEV_UNREGISTER:
        addrconf_ifdown(dev, event != NETDEV_DOWN);
        break;
    case NETDEV_CHANGENAME:
        if (idev) {
            snmp6_unregister_dev(idev);
            addrconf_sysctl_unregister(idev);
            err = addrconf_sysctl_register(idev);
            if (err)
                return notifier_from_errno(err);
            err = snmp6_register_dev(idev);
            if (err) {
                addrconf_sysctl_unregister(idev);
                return notifier_from_errno(err);
            }
        }
        break;
    case NETDEV_PRE_TYPE_CHANGE:
    case NETDEV_POST_TYPE_CHANGE:
        if (idev) {
            ASSERT_RTNL();
            if (event == NETDEV_PRE_TYPE_CHANGE)
                ipv6_mc_unmap(idev);
            else
                ipv6_mc_remap(idev);
        }
        break;
    default:
        break;
    }
    return notifier_ok;
}

static notifier_block ipv6_dev_notf = {addrconf_notify, nullptr, 0};

// ---- the settings' sysctl tables ------------------------------------------------------------------

namespace {

// Where an entry's record starts: its data pointer less the field's offset.
struct conf_entry {
    const char *name;
    size_t offset;
    int maxlen;
    u16 mode;
    proc_handler_t *handler;
    void *min;
    void *max;
};

int ctl_255 = 255;
int ctl_1280 = IPV6_MIN_MTU;

// The restart of a write that found RTNL busy: the value and position are put back.
int restart_syscall_write(int *valp, int old, loff_t *ppos, loff_t pos)
{
    *valp = old;
    *ppos = pos;
    set_tsk_thread_flag(current, tif_sigpending);
    return -ERESTARTNOINTR;
}

} // namespace

static inet6_dev *ctl_idev(const ctl_table *ctl) { return static_cast<inet6_dev *>(ctl->extra1); }
static net *ctl_net6(const ctl_table *ctl) { return static_cast<net *>(ctl->extra2); }
static inet6_conf *ctl_conf(const ctl_table *ctl, size_t offset)
{
    return reinterpret_cast<inet6_conf *>(static_cast<u8 *>(ctl->data) - offset);
}

static int conf_ifindex(net *n, const inet6_conf *c)
{
    if (c == n->ipv6.devconf_all)
        return NETCONFA_IFINDEX_ALL;
    if (c == n->ipv6.devconf_dflt)
        return NETCONFA_IFINDEX_DEFAULT;
    return container_of(const_cast<inet6_conf *>(c), inet6_dev, conf)->dev->ifindex;
}

static void dev_forward_change(inet6_dev *idev)
{
    if (!idev)
        return;
    net_device *dev = idev->dev;
    if (idev->conf.forwarding)
        dev_disable_lro(dev);
    if (dev->flags & IFF_MULTICAST) {
        const in6_addr *const routers[] = {&addr_linklocal_allrouters, &addr_interface_local_allrouters,
                                           &addr_site_local_allrouters};
        for (const in6_addr *g : routers) {
            if (idev->conf.forwarding)
                ipv6_dev_mc_inc(dev, g);
            else
                ipv6_dev_mc_dec(dev, g);
        }
    }
    addrconf_join_anycast_all(idev, idev->conf.forwarding != 0);
    inet6_netconf_notify_devconf(dev_net(dev), RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &idev->conf);
}

static void addrconf_forward_change(net *n, int newf)
{
    for (net_device *dev : list_entries(&n->devices->dev_base_head, &net_device::dev_list)) {
        inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        int changed = (!idev->conf.forwarding) ^ (!newf);
        if (newf == 0)
            WRITE_ONCE(idev->conf.force_forwarding, 0);
        WRITE_ONCE(idev->conf.forwarding, newf);
        if (changed)
            dev_forward_change(idev);
    }
}

static int addrconf_fixup_forwarding(const ctl_table *table, int *p, int newf)
{
    net *n = ctl_net6(table);
    int old = *p;
    if (p == &n->ipv6.devconf_dflt->forwarding) {
        WRITE_ONCE(*p, newf);
        if ((!newf) ^ (!old))
            inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
                                         n->ipv6.devconf_dflt);
        return 0;
    }
    if (!rtnl_trylock())
        return -ERESTARTNOINTR;
    WRITE_ONCE(*p, newf);
    if (p == &n->ipv6.devconf_all->forwarding) {
        int old_dflt = n->ipv6.devconf_dflt->forwarding;
        WRITE_ONCE(n->ipv6.devconf_dflt->forwarding, newf);
        if ((!newf) ^ (!old_dflt))
            inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
                                         n->ipv6.devconf_dflt);
        addrconf_forward_change(n, newf);
        if ((!newf) ^ (!old))
            inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL,
                                         n->ipv6.devconf_all);
    } else if ((!newf) ^ (!old)) {
        dev_forward_change(ctl_idev(table));
    }
    rtnl_unlock();
    if (newf)
        rt6_purge_dflt_routers(n);
    return 1;
}

static int addrconf_sysctl_forward(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    int val = *valp;
    loff_t pos = *ppos;
    ctl_table lctl = *ctl;
    lctl.data = &val;
    int ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
    if (write)
        ret = addrconf_fixup_forwarding(ctl, valp, val);
    if (ret)
        *ppos = pos;
    if (ret == -ERESTARTNOINTR)
        set_tsk_thread_flag(current, tif_sigpending);
    return ret == 1 ? 0 : ret;
}

static int addrconf_sysctl_force_forwarding(const ctl_table *ctl, int write, void *buffer, size_t *lenp,
                                            loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    int val = *valp;
    ctl_table lctl = *ctl;
    lctl.data = &val;
    lctl.extra1 = SYSCTL_ZERO;
    lctl.extra2 = SYSCTL_ONE;
    int ret = proc_douintvec_minmax(&lctl, write, buffer, lenp, ppos);
    if (!write || ret || val == *valp)
        return ret;
    net *n = ctl_net6(ctl);
    inet6_conf *c = ctl_conf(ctl, offsetof(inet6_conf, force_forwarding));
    WRITE_ONCE(*valp, val);
    inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, 0, conf_ifindex(n, c), nullptr);
    if (c == n->ipv6.devconf_all) {
        for (net_device *dev : list_entries(&n->devices->dev_base_head, &net_device::dev_list)) {
            inet6_dev *idev = __in6_dev_get(dev);
            if (!idev)
                continue;
            int old = idev->conf.force_forwarding;
            WRITE_ONCE(idev->conf.force_forwarding, val);
            if ((!old) ^ (!val))
                inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, 0, dev->ifindex, nullptr);
        }
    }
    return 0;
}

static int addrconf_sysctl_mtu(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    inet6_dev *idev = ctl_idev(ctl);
    int max_mtu = idev ? int(idev->dev->mtu) : 0x7fffffff;
    ctl_table lctl = *ctl;
    lctl.extra1 = &ctl_1280;
    lctl.extra2 = &max_mtu;
    return proc_dointvec_minmax(&lctl, write, buffer, lenp, ppos);
}

static void dev_disable_change(inet6_dev *idev)
{
    if (!idev || !idev->dev)
        return;
    netdev_notifier_info info = {idev->dev, nullptr};
    addrconf_notify(nullptr, idev->conf.disable_ipv6 ? NETDEV_DOWN : NETDEV_UP, &info);
}

static int addrconf_sysctl_disable(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    int val = *valp;
    loff_t pos = *ppos;
    ctl_table lctl = *ctl;
    lctl.data = &val;
    int ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;
    net *n = ctl_net6(ctl);
    if (valp == &n->ipv6.devconf_dflt->disable_ipv6) {
        WRITE_ONCE(*valp, val);
        return 0;
    }
    if (!rtnl_trylock())
        return restart_syscall_write(valp, *valp, ppos, pos);
    int old = *valp;
    WRITE_ONCE(*valp, val);
    if (valp == &n->ipv6.devconf_all->disable_ipv6) {
        WRITE_ONCE(n->ipv6.devconf_dflt->disable_ipv6, val);
        for (net_device *dev : list_entries(&n->devices->dev_base_head, &net_device::dev_list)) {
            inet6_dev *idev = __in6_dev_get(dev);
            if (!idev)
                continue;
            int changed = (!idev->conf.disable_ipv6) ^ (!val);
            WRITE_ONCE(idev->conf.disable_ipv6, val);
            if (changed)
                dev_disable_change(idev);
        }
    } else if ((!old) ^ (!val)) {
        dev_disable_change(ctl_idev(ctl));
    }
    rtnl_unlock();
    return 0;
}

static void addrconf_disable_policy_idev(inet6_dev *idev, int val)
{
    read_lock_bh(&idev->lock);
    for (inet6_ifaddr *ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
        spin_lock(&ifa->lock);
        // Cached copies carry no policy mark of their own: the host route's is the one read.
        if (fib6_info *f6i = ifa->host_route)
            f6i->dst_nopolicy = val ? 1 : 0;
        spin_unlock(&ifa->lock);
    }
    read_unlock_bh(&idev->lock);
}

static int addrconf_sysctl_disable_policy(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    int val = *valp;
    loff_t pos = *ppos;
    ctl_table lctl = *ctl;
    lctl.data = &val;
    int ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;
    net *n = ctl_net6(ctl);
    if (valp == &n->ipv6.devconf_dflt->disable_policy) {
        WRITE_ONCE(*valp, val);
        return 0;
    }
    if (!rtnl_trylock())
        return restart_syscall_write(valp, *valp, ppos, pos);
    WRITE_ONCE(*valp, val);
    if (valp == &n->ipv6.devconf_all->disable_policy) {
        for (net_device *dev : list_entries(&n->devices->dev_base_head, &net_device::dev_list))
            if (inet6_dev *idev = __in6_dev_get(dev))
                addrconf_disable_policy_idev(idev, val);
    } else if (inet6_dev *idev = ctl_idev(ctl)) {
        addrconf_disable_policy_idev(idev, val);
    }
    rtnl_unlock();
    return 0;
}

static int addrconf_sysctl_proxy_ndp(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    int old = *valp;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && old != *valp) {
        net *n = ctl_net6(ctl);
        inet6_conf *c = ctl_conf(ctl, offsetof(inet6_conf, proxy_ndp));
        inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH, conf_ifindex(n, c), c);
    }
    return ret;
}

static int addrconf_sysctl_ignore_routes_with_linkdown(const ctl_table *ctl, int write, void *buffer,
                                                       size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    int val = *valp;
    loff_t pos = *ppos;
    ctl_table lctl = *ctl;
    lctl.data = &val;
    int ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;
    net *n = ctl_net6(ctl);
    int old = *valp;
    if (valp == &n->ipv6.devconf_dflt->ignore_routes_with_linkdown) {
        WRITE_ONCE(*valp, val);
        if ((!old) ^ (!val))
            inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
                                         NETCONFA_IFINDEX_DEFAULT, n->ipv6.devconf_dflt);
        return 0;
    }
    if (!rtnl_trylock())
        return restart_syscall_write(valp, old, ppos, pos);
    WRITE_ONCE(*valp, val);
    if (valp == &n->ipv6.devconf_all->ignore_routes_with_linkdown) {
        WRITE_ONCE(n->ipv6.devconf_dflt->ignore_routes_with_linkdown, val);
        for (net_device *dev : list_entries(&n->devices->dev_base_head, &net_device::dev_list)) {
            inet6_dev *idev = __in6_dev_get(dev);
            if (!idev)
                continue;
            int changed = (!idev->conf.ignore_routes_with_linkdown) ^ (!val);
            WRITE_ONCE(idev->conf.ignore_routes_with_linkdown, val);
            if (changed)
                inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, dev->ifindex,
                                             &idev->conf);
        }
        if ((!old) ^ (!val))
            inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
                                         NETCONFA_IFINDEX_ALL, n->ipv6.devconf_all);
    }
    rtnl_unlock();
    *ppos = pos;
    return 0;
}

static bool addr_gen_mode_valid(int mode) { return mode >= IN6_ADDR_GEN_MODE_EUI64 && mode <= IN6_ADDR_GEN_MODE_RANDOM; }

static void addrconf_regen_auto_addrs(inet6_dev *idev)
{
    // Regenerates the device's automatic addresses in the new mode.
    addrconf_init_auto_addrs(idev->dev);
}

static int addrconf_sysctl_addr_gen_mode(const ctl_table *ctl, int write, void *buffer, size_t *lenp,
                                         loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    u32 val = u32(*valp);
    loff_t pos = *ppos;
    ctl_table lctl = *ctl;
    lctl.data = &val;
    lctl.maxlen = sizeof(u32);
    lctl.extra1 = nullptr;
    lctl.extra2 = nullptr;
    int ret = proc_douintvec(&lctl, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;
    if (!addr_gen_mode_valid(int(val)))
        return -EINVAL;
    if (!rtnl_trylock())
        return restart_syscall_write(valp, *valp, ppos, pos);
    net *n = ctl_net6(ctl);
    inet6_dev *idev = ctl_idev(ctl);
    if (idev) {
        if (val == u32(IN6_ADDR_GEN_MODE_STABLE_PRIVACY) && !idev->conf.stable_secret.initialized &&
            !n->ipv6.devconf_dflt->stable_secret.initialized) {
            ret = -EINVAL;
        } else if (int(val) != idev->conf.addr_gen_mode) {
            WRITE_ONCE(idev->conf.addr_gen_mode, int(val));
            addrconf_regen_auto_addrs(idev);
        }
    } else if (valp == &n->ipv6.devconf_all->addr_gen_mode) {
        WRITE_ONCE(*valp, int(val));
        WRITE_ONCE(n->ipv6.devconf_dflt->addr_gen_mode, int(val));
        for (net_device *dev : list_entries(&n->devices->dev_base_head, &net_device::dev_list)) {
            inet6_dev *d = __in6_dev_get(dev);
            if (d && d->conf.addr_gen_mode != int(val)) {
                WRITE_ONCE(d->conf.addr_gen_mode, int(val));
                addrconf_regen_auto_addrs(d);
            }
        }
    } else {
        WRITE_ONCE(*valp, int(val));
    }
    rtnl_unlock();
    return ret;
}

static int addrconf_sysctl_stable_secret(const ctl_table *ctl, int write, void *buffer, size_t *lenp,
                                         loff_t *ppos)
{
    net *n = ctl_net6(ctl);
    inet6_conf *c = ctl_conf(ctl, offsetof(inet6_conf, stable_secret));
    if (c == n->ipv6.devconf_all)
        return -EIO;
    if (!write && !c->stable_secret.initialized)
        return -EIO;
    char str[46];
    ctl_table lctl = *ctl;
    lctl.data = str;
    lctl.maxlen = sizeof(str);
    loff_t pos = *ppos;
    if (!rtnl_trylock()) {
        *ppos = pos;
        set_tsk_thread_flag(current, tif_sigpending);
        return -ERESTARTNOINTR;
    }
    int err = 0;
    if (!write) {
        const u8 *a = c->stable_secret.secret.s6_addr;
        snprintf(str, sizeof(str), "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0],
                 a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
    } else {
        str[0] = 0;
    }
    err = proc_dostring(&lctl, write, buffer, lenp, ppos);
    if (err >= 0 && write) {
        in6_addr addr;
        const char *end = nullptr;
        size_t len = strnlen(str, sizeof(str));
        while (len && (str[len - 1] == '\n' || str[len - 1] == ' '))
            len--;
        if (!len || in6_pton(str, int(len), addr.s6_addr, -1, &end) != 1 || end != str + len) {
            err = -EIO;
        } else {
            c->stable_secret.initialized = true;
            c->stable_secret.secret = addr;
            if (c == n->ipv6.devconf_dflt) {
                for (net_device *dev : list_entries(&n->devices->dev_base_head, &net_device::dev_list))
                    if (inet6_dev *idev = __in6_dev_get(dev))
                        WRITE_ONCE(idev->conf.addr_gen_mode, IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
            } else {
                inet6_dev *idev = container_of(c, inet6_dev, conf);
                WRITE_ONCE(idev->conf.addr_gen_mode, IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
            }
        }
    }
    rtnl_unlock();
    return err;
}

#define CONF(field, mode, handler, mn, mx)                                                                        \
    {#field, offsetof(inet6_conf, field), int(sizeof(inet6_conf::field)), mode, handler, mn, mx}
static const conf_entry addrconf_sysctl_entries[] = {
    CONF(forwarding, 0644, addrconf_sysctl_forward, nullptr, nullptr),
    CONF(hop_limit, 0644, proc_dointvec_minmax, SYSCTL_ONE, &ctl_255),
    CONF(mtu, 0644, addrconf_sysctl_mtu, nullptr, nullptr),
    CONF(accept_ra, 0644, proc_dointvec, nullptr, nullptr),
    CONF(accept_redirects, 0644, proc_dointvec, nullptr, nullptr),
    CONF(autoconf, 0644, proc_dointvec, nullptr, nullptr),
    CONF(dad_transmits, 0644, proc_dointvec, nullptr, nullptr),
    CONF(router_solicitations, 0644, proc_dointvec_minmax, SYSCTL_NEG_ONE, nullptr),
    CONF(router_solicitation_interval, 0644, proc_dointvec_jiffies, nullptr, nullptr),
    CONF(router_solicitation_max_interval, 0644, proc_dointvec_jiffies, nullptr, nullptr),
    CONF(router_solicitation_delay, 0644, proc_dointvec_jiffies, nullptr, nullptr),
    CONF(force_mld_version, 0644, proc_dointvec, nullptr, nullptr),
    CONF(mldv1_unsolicited_report_interval, 0644, proc_dointvec_ms_jiffies, nullptr, nullptr),
    CONF(mldv2_unsolicited_report_interval, 0644, proc_dointvec_ms_jiffies, nullptr, nullptr),
    CONF(use_tempaddr, 0644, proc_dointvec, nullptr, nullptr),
    CONF(temp_valid_lft, 0644, proc_dointvec, nullptr, nullptr),
    CONF(temp_prefered_lft, 0644, proc_dointvec, nullptr, nullptr),
    CONF(regen_min_advance, 0644, proc_dointvec, nullptr, nullptr),
    CONF(regen_max_retry, 0644, proc_dointvec, nullptr, nullptr),
    CONF(max_desync_factor, 0644, proc_dointvec, nullptr, nullptr),
    CONF(max_addresses, 0644, proc_dointvec, nullptr, nullptr),
    CONF(accept_ra_defrtr, 0644, proc_dointvec, nullptr, nullptr),
    CONF(ra_defrtr_metric, 0644, proc_douintvec_minmax, SYSCTL_ONE, nullptr),
    CONF(accept_ra_min_hop_limit, 0644, proc_dointvec, nullptr, nullptr),
    CONF(accept_ra_min_lft, 0644, proc_dointvec, nullptr, nullptr),
    CONF(accept_ra_pinfo, 0644, proc_dointvec, nullptr, nullptr),
    CONF(ra_honor_pio_life, 0644, proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    CONF(ra_honor_pio_pflag, 0644, proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    CONF(proxy_ndp, 0644, addrconf_sysctl_proxy_ndp, nullptr, nullptr),
    CONF(accept_source_route, 0644, proc_dointvec, nullptr, nullptr),
    CONF(disable_ipv6, 0644, addrconf_sysctl_disable, nullptr, nullptr),
    CONF(accept_dad, 0644, proc_dointvec, nullptr, nullptr),
    CONF(force_tllao, 0644, proc_dointvec, nullptr, nullptr),
    CONF(ndisc_notify, 0644, proc_dointvec, nullptr, nullptr),
    CONF(suppress_frag_ndisc, 0644, proc_dointvec, nullptr, nullptr),
    CONF(accept_ra_from_local, 0644, proc_dointvec, nullptr, nullptr),
    CONF(accept_ra_mtu, 0644, proc_dointvec, nullptr, nullptr),
    CONF(stable_secret, 0600, addrconf_sysctl_stable_secret, nullptr, nullptr),
    CONF(use_oif_addrs_only, 0644, proc_dointvec, nullptr, nullptr),
    CONF(ignore_routes_with_linkdown, 0644, addrconf_sysctl_ignore_routes_with_linkdown, nullptr, nullptr),
    CONF(drop_unicast_in_l2_multicast, 0644, proc_dointvec, nullptr, nullptr),
    CONF(drop_unsolicited_na, 0644, proc_dointvec, nullptr, nullptr),
    CONF(keep_addr_on_down, 0644, proc_dointvec, nullptr, nullptr),
    CONF(seg6_enabled, 0644, proc_dointvec, nullptr, nullptr),
    CONF(enhanced_dad, 0644, proc_dointvec, nullptr, nullptr),
    CONF(addr_gen_mode, 0644, addrconf_sysctl_addr_gen_mode, nullptr, nullptr),
    CONF(disable_policy, 0644, addrconf_sysctl_disable_policy, nullptr, nullptr),
    CONF(ndisc_tclass, 0644, proc_dointvec_minmax, SYSCTL_ZERO, &ctl_255),
    CONF(rpl_seg_enabled, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    CONF(ioam6_enabled, 0644, proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    CONF(ioam6_id, 0644, proc_douintvec_minmax, SYSCTL_ZERO, SYSCTL_MAXOLDUID),
    CONF(ioam6_id_wide, 0644, proc_douintvec, nullptr, nullptr),
    CONF(ndisc_evict_nocarrier, 0644, proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    CONF(accept_untracked_na, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO),
    CONF(force_forwarding, 0644, addrconf_sysctl_force_forwarding, nullptr, nullptr),
};
#undef CONF
constexpr size_t ADDRCONF_SYSCTL_COUNT = sizeof(addrconf_sysctl_entries) / sizeof(addrconf_sysctl_entries[0]);
static_assert(ADDRCONF_SYSCTL_COUNT == 55);

static int __addrconf_sysctl_register(net *n, const char *dev_name, inet6_dev *idev, inet6_conf *p)
{
    auto *t = static_cast<ctl_table *>(kzalloc(sizeof(ctl_table) * ADDRCONF_SYSCTL_COUNT, GFP_KERNEL));
    if (!t)
        return -ENOBUFS;
    for (size_t i = 0; i < ADDRCONF_SYSCTL_COUNT; i++) {
        const conf_entry &e = addrconf_sysctl_entries[i];
        ctl_table &c = t[i];
        c.procname = e.name;
        c.data = reinterpret_cast<u8 *>(p) + e.offset;
        c.maxlen = e.offset == offsetof(inet6_conf, stable_secret) ? 46 : e.maxlen;
        c.mode = e.mode;
        c.proc_handler = e.handler;
        c.extra1 = e.min;
        c.extra2 = e.max;
        if (!c.extra1 && !c.extra2) {
            c.extra1 = idev;
            c.extra2 = n;
        }
    }
    char path[32];
    snprintf(path, sizeof(path), "net/ipv6/conf/%s", dev_name);
    p->sysctl_header = register_net_sysctl_sz(n, path, t, ADDRCONF_SYSCTL_COUNT);
    if (!p->sysctl_header) {
        kfree(t);
        return -ENOBUFS;
    }
    int ifindex = idev ? idev->dev->ifindex
                       : (p == n->ipv6.devconf_all ? NETCONFA_IFINDEX_ALL : NETCONFA_IFINDEX_DEFAULT);
    inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_ALL, ifindex, p);
    return 0;
}

static void __addrconf_sysctl_unregister(net *n, inet6_conf *p, int ifindex)
{
    if (ctl_table_header *h = p->sysctl_header) {
        p->sysctl_header = nullptr;
        const ctl_table *t = h->table_arg;
        unregister_net_sysctl_table(h);
        kfree(const_cast<ctl_table *>(t));
    }
    inet6_netconf_notify_devconf(n, RTM_DELNETCONF, 0, ifindex, nullptr);
}

static int addrconf_sysctl_register(inet6_dev *idev)
{
    const char *name = idev->dev->name;
    if (!strcmp(name, "all") || !strcmp(name, "default"))
        return -EINVAL;
    if (idev->nd_params) {
        int err = neigh_sysctl_register(idev->dev, idev->nd_params, ndisc_ifinfo_sysctl_change);
        if (err)
            return err;
    }
    int err = __addrconf_sysctl_register(dev_net(idev->dev), name, idev, &idev->conf);
    if (err && idev->nd_params)
        neigh_sysctl_unregister(idev->nd_params);
    return err;
}

static void addrconf_sysctl_unregister(inet6_dev *idev)
{
    __addrconf_sysctl_unregister(dev_net(idev->dev), &idev->conf, idev->dev->ifindex);
    if (idev->nd_params)
        neigh_sysctl_unregister(idev->nd_params);
}

// ---- netconf messages -----------------------------------------------------------------------------

static int inet6_netconf_msgsize_devconf(int type)
{
    int size = int(NLMSG_ALIGN(sizeof(netconfmsg))) + nla_total_size(4);
    bool all = type == NETCONFA_ALL;
    if (all || type == NETCONFA_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_PROXY_NEIGH)
        size += nla_total_size(4);
    if (all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN)
        size += nla_total_size(4);
    return size;
}

static int inet6_netconf_fill_devconf(skbuff *skb, int ifindex, const inet6_conf *devconf, u32 portid, u32 seq,
                                      int event, unsigned int flags, int type)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(netconfmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    bool all = type == NETCONFA_ALL;
    auto *ncm = static_cast<netconfmsg *>(nlmsg_data(nlh));
    ncm->ncm_family = AF_INET6_NUM;
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) < 0)
        goto nla_put_failure;
    if (!devconf)
        goto out;
    if ((all || type == NETCONFA_FORWARDING) && nla_put_s32(skb, NETCONFA_FORWARDING, READ_ONCE(devconf->forwarding)) < 0)
        goto nla_put_failure;
    if ((all || type == NETCONFA_PROXY_NEIGH) && nla_put_s32(skb, NETCONFA_PROXY_NEIGH, READ_ONCE(devconf->proxy_ndp)) < 0)
        goto nla_put_failure;
    if ((all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
        nla_put_s32(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, READ_ONCE(devconf->ignore_routes_with_linkdown)) < 0)
        goto nla_put_failure;
out:
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

static void inet6_netconf_notify_devconf(net *n, int event, int type, int ifindex, inet6_conf *devconf)
{
    if (!n->rtnl)
        return;
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(size_t(inet6_netconf_msgsize_devconf(type)), GFP_KERNEL);
    if (skb) {
        err = inet6_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, event, 0, type);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, n, 0, RTNLGRP_IPV6_NETCONF, nullptr, GFP_KERNEL);
            return;
        }
    }
    rtnl_set_sk_err(n, RTNLGRP_IPV6_NETCONF, err);
}

struct netconf_policy6_table {
    nla_policy p[NETCONFA_MAX + 1];
    constexpr netconf_policy6_table() : p{}
    {
        p[NETCONFA_IFINDEX] = NLA_POLICY(NLA_S32);
        p[NETCONFA_FORWARDING] = NLA_POLICY(NLA_S32);
        p[NETCONFA_PROXY_NEIGH] = NLA_POLICY(NLA_S32);
        p[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] = NLA_POLICY(NLA_S32);
    }
};
static constexpr netconf_policy6_table devconf_ipv6_policy_tab;

static int inet6_netconf_get_devconf(skbuff *in_skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(in_skb->sk);
    nlattr *tb[NETCONFA_MAX + 1];
    if (int(nlh->nlmsg_len) <= nlmsg_msg_size(0) || int(nlh->nlmsg_len) < nlmsg_msg_size(sizeof(netconfmsg))) {
        nl_set_err_msg(extack, "ipv6: Invalid header for netconf get request");
        return -EINVAL;
    }
    int err;
    if (!netlink_strict_get_check(in_skb)) {
        err = __nlmsg_parse(nlh, sizeof(netconfmsg), tb, NETCONFA_MAX, devconf_ipv6_policy_tab.p, NL_VALIDATE_LIBERAL,
                            extack);
    } else {
        err = __nlmsg_parse(nlh, sizeof(netconfmsg), tb, NETCONFA_MAX, devconf_ipv6_policy_tab.p, NL_VALIDATE_STRICT,
                            extack);
        for (int i = 0; !err && i <= NETCONFA_MAX; i++)
            if (tb[i] && i != NETCONFA_IFINDEX) {
                nl_set_err_msg(extack, "ipv6: Unsupported attribute in netconf get request");
                err = -EINVAL;
            }
    }
    if (err)
        return err;
    if (!tb[NETCONFA_IFINDEX])
        return -EINVAL;
    int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
    const inet6_conf *devconf = nullptr;
    rcu_read_lock();
    if (ifindex == NETCONFA_IFINDEX_ALL)
        devconf = n->ipv6.devconf_all;
    else if (ifindex == NETCONFA_IFINDEX_DEFAULT)
        devconf = n->ipv6.devconf_dflt;
    else if (net_device *dev = dev_get_by_index_rcu(n, ifindex))
        if (inet6_dev *idev = __in6_dev_get(dev))
            devconf = &idev->conf;
    if (!devconf) {
        rcu_read_unlock();
        return -EINVAL;
    }
    err = -ENOBUFS;
    skbuff *skb = nlmsg_new(size_t(inet6_netconf_msgsize_devconf(NETCONFA_ALL)), GFP_ATOMIC);
    if (skb) {
        err = inet6_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq,
                                         RTM_NEWNETCONF, 0, NETCONFA_ALL);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
            skb = nullptr;
        }
    }
    rcu_read_unlock();
    if (skb)
        err = rtnl_unicast(skb, n, NETLINK_CB(in_skb)->portid);
    return err;
}

struct netconf6_dump_ctx {
    unsigned long ifindex;
    long all_default;
};

static int inet6_netconf_dump_devconf(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    net *n = sock_net(skb->sk);
    auto *ctx = reinterpret_cast<netconf6_dump_ctx *>(cb->ctx);
    int err = 0;
    if (cb->strict_check) {
        if (int(nlh->nlmsg_len) <= nlmsg_msg_size(0)) {
            nl_set_err_msg(cb->extack, "ipv6: Invalid header for netconf dump request");
            return -EINVAL;
        }
        if (int(nlh->nlmsg_len) != int(NLMSG_LENGTH(NLMSG_ALIGN(sizeof(netconfmsg))))) {
            nl_set_err_msg(cb->extack, "ipv6: Invalid data after header in netconf dump request");
            return -EINVAL;
        }
    }
    rcu_read_lock();
    {
        unsigned long ifindex = ctx->ifindex;
        while (net_device *dev =
                   static_cast<net_device *>(xa_find(&n->devices->dev_by_index, &ifindex, ~0ul, XA_PRESENT))) {
            if (inet6_dev *idev = __in6_dev_get(dev)) {
                err = inet6_netconf_fill_devconf(skb, dev->ifindex, &idev->conf, NETLINK_CB(cb->skb)->portid,
                                                 nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL);
                if (err < 0)
                    break;
            }
            ifindex++;
        }
        ctx->ifindex = ifindex;
    }
    if (err >= 0 && ctx->all_default == 0) {
        err = inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, n->ipv6.devconf_all, NETLINK_CB(cb->skb)->portid,
                                         nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL);
        if (err >= 0)
            ctx->all_default++;
    }
    if (err >= 0 && ctx->all_default == 1) {
        err = inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, n->ipv6.devconf_dflt,
                                         NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
                                         NETCONFA_ALL);
        if (err >= 0)
            ctx->all_default++;
    }
    rcu_read_unlock();
    return skb->len ? int(skb->len) : err;
}

// ---- source address selection ------------------------------------------------------------------

namespace {

enum {
    IPV6_SADDR_RULE_INIT = 0,
    IPV6_SADDR_RULE_LOCAL,
    IPV6_SADDR_RULE_SCOPE,
    IPV6_SADDR_RULE_PREFERRED,
    IPV6_SADDR_RULE_OIF,
    IPV6_SADDR_RULE_LABEL,
    IPV6_SADDR_RULE_PRIVACY,
    IPV6_SADDR_RULE_ORCHID,
    IPV6_SADDR_RULE_PREFIX,
    IPV6_SADDR_RULE_MAX
};

struct ipv6_saddr_score {
    int rule;
    int addr_type;
    inet6_ifaddr *ifa;
    u32 scorebits;
    int scopedist;
    int matchlen;
};

struct ipv6_saddr_dst {
    const in6_addr *addr;
    int ifindex;
    int scope;
    int label;
    unsigned int prefs;
};

bool in_orchid(const in6_addr *a)
{
    in6_addr p = {};
    p.s6_addr[0] = 0x20;
    p.s6_addr[1] = 0x01;
    p.s6_addr[3] = 0x10;
    return ipv6_prefix_equal(a, &p, 28);
}

int ipv6_get_saddr_eval(net *n, ipv6_saddr_score *score, const ipv6_saddr_dst *dst, int i)
{
    if (i <= score->rule) {
        switch (i) {
        case IPV6_SADDR_RULE_SCOPE:
            return score->scopedist;
        case IPV6_SADDR_RULE_PREFIX:
            return score->matchlen;
        default:
            return (score->scorebits >> i) & 1;
        }
    }
    int ret = 0;
    switch (i) {
    case IPV6_SADDR_RULE_INIT:
        ret = score->ifa != nullptr;
        break;
    case IPV6_SADDR_RULE_LOCAL:
        ret = ipv6_addr_equal(&score->ifa->address, dst->addr);
        break;
    case IPV6_SADDR_RULE_SCOPE: {
        int s = ipv6_saddr_scope_of(score->addr_type);
        ret = s >= dst->scope ? -s : s - 128;
        score->scopedist = ret;
        break;
    }
    case IPV6_SADDR_RULE_PREFERRED:
        ret = (score->addr_type & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK)) ||
              !(score->ifa->flags & (IFA_F_DEPRECATED | IFA_F_OPTIMISTIC));
        break;
    case IPV6_SADDR_RULE_OIF:
        ret = !dst->ifindex || dst->ifindex == score->ifa->idev->dev->ifindex;
        break;
    case IPV6_SADDR_RULE_LABEL:
        ret = int(ipv6_addr_label(n, &score->ifa->address, score->addr_type, score->ifa->idev->dev->ifindex)) ==
              dst->label;
        break;
    case IPV6_SADDR_RULE_PRIVACY: {
        int preftmp = (dst->prefs & (IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP))
                          ? !!(dst->prefs & IPV6_PREFER_SRC_TMP)
                          : score->ifa->idev->conf.use_tempaddr >= 2;
        ret = (!(score->ifa->flags & IFA_F_TEMPORARY)) ^ preftmp;
        break;
    }
    case IPV6_SADDR_RULE_ORCHID:
        ret = !(in_orchid(&score->ifa->address) ^ in_orchid(dst->addr));
        break;
    case IPV6_SADDR_RULE_PREFIX:
        ret = ipv6_addr_diff(&score->ifa->address, dst->addr);
        if (ret > int(score->ifa->prefix_len))
            ret = int(score->ifa->prefix_len);
        score->matchlen = ret;
        break;
    default:
        ret = 0;
    }
    if (ret)
        score->scorebits |= 1u << i;
    else
        score->scorebits &= ~(1u << i);
    score->rule = i;
    return ret;
}

int __ipv6_dev_get_saddr(net *n, const ipv6_saddr_dst *dst, inet6_dev *idev, ipv6_saddr_score *scores, int hiscore_idx)
{
    ipv6_saddr_score *score = &scores[1 - hiscore_idx], *hiscore = &scores[hiscore_idx];
    for (inet6_ifaddr *ifa : list_entries_rcu(&idev->addresses, &inet6_ifaddr::dev_link)) {
        if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC))
            continue;
        score->ifa = ifa;
        score->addr_type = __ipv6_addr_type(&ifa->address);
        if (!score->addr_type || (score->addr_type & IPV6_ADDR_MULTICAST))
            continue;
        score->rule = -1;
        score->scorebits = 0;
        for (int i = 0; i < IPV6_SADDR_RULE_MAX; i++) {
            int minihiscore = ipv6_get_saddr_eval(n, hiscore, dst, i);
            int miniscore = ipv6_get_saddr_eval(n, score, dst, i);
            if (minihiscore > miniscore)
                break;
            if (minihiscore < miniscore) {
                // The candidate wins: it becomes the best record.
                ipv6_saddr_score *tmp = hiscore;
                hiscore = score;
                score = tmp;
                hiscore_idx = 1 - hiscore_idx;
                score->ifa = hiscore->ifa;
                break;
            }
        }
    }
    return hiscore_idx;
}

} // namespace

int ipv6_dev_get_saddr(net *n, const net_device *dst_dev, const in6_addr *daddr, unsigned int prefs,
                       in6_addr *saddr)
{
    ipv6_saddr_score scores[2] = {};
    ipv6_saddr_dst dst;
    int dst_type = __ipv6_addr_type(daddr);
    dst.addr = daddr;
    dst.ifindex = dst_dev ? dst_dev->ifindex : 0;
    dst.scope = ipv6_saddr_scope_of(dst_type);
    dst.label = int(ipv6_addr_label(n, daddr, dst_type, dst.ifindex));
    dst.prefs = prefs;
    scores[0].rule = -1;
    scores[0].ifa = nullptr;
    int hiscore_idx = 0;
    rcu_read_lock();
    bool use_oif_only = false;
    inet6_dev *idev = dst_dev ? __in6_dev_get(dst_dev) : nullptr;
    if (idev)
        use_oif_only = idev->conf.use_oif_addrs_only;
    if (dst_dev && ((dst_type & IPV6_ADDR_MULTICAST) || dst.scope <= IPV6_ADDR_SCOPE_LINKLOCAL || use_oif_only)) {
        if (idev)
            hiscore_idx = __ipv6_dev_get_saddr(n, &dst, idev, scores, hiscore_idx);
    } else {
        for (net_device *dev : list_entries_rcu(&n->devices->dev_base_head, &net_device::dev_list)) {
            inet6_dev *d = __in6_dev_get(dev);
            if (!d)
                continue;
            hiscore_idx = __ipv6_dev_get_saddr(n, &dst, d, scores, hiscore_idx);
        }
    }
    inet6_ifaddr *best = scores[hiscore_idx].ifa;
    int ret = best ? 0 : -EADDRNOTAVAIL;
    if (best)
        *saddr = best->address;
    rcu_read_unlock();
    return ret;
}

// ---- address messages ------------------------------------------------------------------------------

namespace {

u32 cstamp_delta6(unsigned long stamp) { return u32((u64(u32(stamp + 300000u))) * 100u / 1000u); }

int put_cacheinfo6(skbuff *skb, unsigned long cstamp, unsigned long tstamp, u32 preferred, u32 valid)
{
    ifa_cacheinfo ci;
    ci.cstamp = cstamp_delta6(cstamp);
    ci.tstamp = cstamp_delta6(tstamp);
    ci.ifa_prefered = preferred;
    ci.ifa_valid = valid;
    return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

u8 rt_scope_of(int ifa_scope)
{
    if (ifa_scope & IPV6_ADDR_LOOPBACK)
        return RT_SCOPE_HOST;
    if (ifa_scope & IPV6_ADDR_LINKLOCAL)
        return RT_SCOPE_LINK;
    if (ifa_scope & IPV6_ADDR_SITELOCAL)
        return RT_SCOPE_SITE;
    return RT_SCOPE_UNIVERSE;
}

struct ifa6_policy_table {
    nla_policy p[IFA_MAX + 1];
    constexpr ifa6_policy_table() : p{}
    {
        p[IFA_ADDRESS] = NLA_POLICY(NLA_UNSPEC, 16);
        p[IFA_LOCAL] = NLA_POLICY(NLA_UNSPEC, 16);
        p[IFA_CACHEINFO] = NLA_POLICY(NLA_UNSPEC, sizeof(ifa_cacheinfo));
        p[IFA_FLAGS] = NLA_POLICY(NLA_U32);
        p[IFA_RT_PRIORITY] = NLA_POLICY(NLA_U32);
        p[IFA_TARGET_NETNSID] = NLA_POLICY(NLA_S32);
        p[IFA_PROTO] = NLA_POLICY(NLA_U8);
    }
};
constexpr ifa6_policy_table ifa_ipv6_policy_tab;
const nla_policy *const ifa_ipv6_policy = ifa_ipv6_policy_tab.p;

} // namespace

static int inet6_fill_ifaddr(skbuff *skb, const inet6_ifaddr *ifa, u32 portid, u32 seq, int event,
                             unsigned int flags, int netnsid)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    u32 ifa_flags = READ_ONCE(ifa->flags);
    auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
    ifm->ifa_family = AF_INET6_NUM;
    ifm->ifa_prefixlen = u8(ifa->prefix_len);
    ifm->ifa_flags = u8(ifa_flags);
    ifm->ifa_scope = rt_scope_of(ifa->scope);
    ifm->ifa_index = u32(ifa->idev->dev->ifindex);
    if (netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, netnsid))
        goto error;
    {
        u32 preferred, valid;
        spin_lock_bh(const_cast<spinlock_t *>(&ifa->lock));
        if (!((ifa_flags & IFA_F_PERMANENT) && ifa->preferred_lifetime == INFINITY_LIFE_TIME)) {
            preferred = ifa->preferred_lifetime;
            valid = ifa->valid_lifetime;
            if (preferred != INFINITY_LIFE_TIME) {
                long tval = long((jiffies - ifa->updated_at) / HZ);
                preferred = preferred > u32(tval) ? preferred - u32(tval) : 0;
                if (valid != INFINITY_LIFE_TIME)
                    valid = valid > u32(tval) ? valid - u32(tval) : 0;
            }
        } else {
            preferred = INFINITY_LIFE_TIME;
            valid = INFINITY_LIFE_TIME;
        }
        unsigned long cstamp = ifa->created_at, tstamp = ifa->updated_at;
        spin_unlock_bh(const_cast<spinlock_t *>(&ifa->lock));
        if (!ipv6_addr_any(&ifa->peer)) {
            if (nla_put(skb, IFA_LOCAL, 16, ifa->address.s6_addr) || nla_put(skb, IFA_ADDRESS, 16, ifa->peer.s6_addr))
                goto error;
        } else if (nla_put(skb, IFA_ADDRESS, 16, ifa->address.s6_addr)) {
            goto error;
        }
        if (ifa->route_metric && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->route_metric))
            goto error;
        if (put_cacheinfo6(skb, cstamp, tstamp, preferred, valid) < 0)
            goto error;
        if (nla_put_u32(skb, IFA_FLAGS, ifa_flags) < 0)
            goto error;
        if (ifa->origin && nla_put_u8(skb, IFA_PROTO, ifa->origin))
            goto error;
    }
    nlmsg_end(skb, nlh);
    return 0;
error:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

static const in6_addr *extract_addr(nlattr *addr, nlattr *local, const in6_addr **peer_pfx)
{
    const in6_addr *pfx = nullptr;
    *peer_pfx = nullptr;
    if (addr)
        pfx = static_cast<const in6_addr *>(nla_data(addr));
    if (local) {
        if (pfx && !ipv6_addr_equal(static_cast<const in6_addr *>(nla_data(local)), pfx))
            *peer_pfx = pfx;
        pfx = static_cast<const in6_addr *>(nla_data(local));
    }
    return pfx;
}

static int inet6_rtm_deladdr(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(skb->sk);
    nlattr *tb[IFA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
    const in6_addr *peer_pfx;
    const in6_addr *pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer_pfx);
    if (!pfx)
        return -EINVAL;
    in6_addr a = *pfx;
    rtnl_lock();
    err = inet6_addr_del(n, int(ifm->ifa_index), &a, ifm->ifa_prefixlen, extack);
    rtnl_unlock();
    return err;
}

static int inet6_addr_modify(net *n, inet6_ifaddr *ifp, ifa6_config *cfg, unsigned long expires, u32 flags,
                             netlink_extack *extack)
{
    if ((cfg->ifa_flags & IFA_F_MANAGETEMPADDR) && ((ifp->flags & IFA_F_TEMPORARY) || ifp->prefix_len != 64))
        return -EINVAL;
    bool new_peer = cfg->peer_pfx && !ipv6_addr_equal(&ifp->peer, cfg->peer_pfx);
    if (new_peer && !ipv6_addr_any(&ifp->peer))
        cleanup_prefix_route(ifp, 0, true, true);
    spin_lock_bh(&ifp->lock);
    bool had_prefixroute = (ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE);
    ifp->flags &= ~u32(IFA_F_DEPRECATED | IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR |
                       IFA_F_NOPREFIXROUTE);
    ifp->flags |= cfg->ifa_flags;
    ifp->updated_at = jiffies;
    ifp->valid_lifetime = cfg->valid_lft;
    ifp->preferred_lifetime = cfg->preferred_lft;
    ifp->origin = cfg->ifa_proto;
    if (cfg->rt_priority && cfg->rt_priority != ifp->route_metric)
        ifp->route_metric = cfg->rt_priority;
    if (new_peer)
        ifp->peer = *cfg->peer_pfx;
    spin_unlock_bh(&ifp->lock);
    if (!(ifp->flags & IFA_F_TENTATIVE))
        ipv6_ifa_notify(0, ifp);
    if (!(cfg->ifa_flags & IFA_F_NOPREFIXROUTE)) {
        int rc = -ENOENT;
        if (had_prefixroute)
            rc = modify_prefix_route(n, ifp, expires, flags, false);
        if (rc == -ENOENT)
            addrconf_prefix_route(&ifp->address, int(ifp->prefix_len), ifp->route_metric, ifp->idev->dev, expires,
                                  flags, GFP_KERNEL);
        if (!ipv6_addr_any(&ifp->peer)) {
            rc = had_prefixroute && !new_peer ? modify_prefix_route(n, ifp, expires, flags, true) : -ENOENT;
            if (rc == -ENOENT)
                addrconf_prefix_route(&ifp->peer, int(ifp->prefix_len), ifp->route_metric, ifp->idev->dev, expires,
                                      flags, GFP_KERNEL);
        }
    } else if (had_prefixroute) {
        unsigned long rt_expires;
        write_lock_bh(&ifp->idev->lock);
        cleanup_prefix_rt_t action = check_cleanup_prefix_route(ifp, &rt_expires);
        write_unlock_bh(&ifp->idev->lock);
        if (action != CLEANUP_PREFIX_RT_NOP)
            cleanup_prefix_route(ifp, rt_expires, action == CLEANUP_PREFIX_RT_DEL, false);
    }
    addrconf_verify_rtnl(n);
    return 0;
}

static int inet6_rtm_newaddr(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(skb->sk);
    nlattr *tb[IFA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
    ifa6_config cfg = {};
    cfg.pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &cfg.peer_pfx);
    if (!cfg.pfx)
        return -EINVAL;
    in6_addr pfx_copy = *cfg.pfx, peer_copy = cfg.peer_pfx ? *cfg.peer_pfx : in6_addr{};
    cfg.pfx = &pfx_copy;
    if (cfg.peer_pfx)
        cfg.peer_pfx = &peer_copy;
    cfg.valid_lft = INFINITY_LIFE_TIME;
    cfg.preferred_lft = INFINITY_LIFE_TIME;
    cfg.plen = ifm->ifa_prefixlen;
    if (tb[IFA_RT_PRIORITY])
        cfg.rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
    if (tb[IFA_PROTO])
        cfg.ifa_proto = nla_get_u8(tb[IFA_PROTO]);
    cfg.ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
    cfg.ifa_flags &= IFA_F_NODAD | IFA_F_OPTIMISTIC | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR |
                     IFA_F_NOPREFIXROUTE | IFA_F_MCAUTOJOIN;
    cfg.ifa_flags |= IFA_F_PERMANENT;
    unsigned long expires = 0;
    u32 route_flags = 0;
    if (tb[IFA_CACHEINFO]) {
        ifa_cacheinfo ci;
        memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
        if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
            nl_set_err_msg(extack, "ipv6: address lifetime invalid");
            return -EINVAL;
        }
        cfg.valid_lft = ci.ifa_valid;
        cfg.preferred_lft = ci.ifa_prefered;
        if (cfg.valid_lft != INFINITY_LIFE_TIME) {
            if (cfg.valid_lft > 2147483u)
                cfg.valid_lft = 2147483u;
            cfg.ifa_flags &= ~u32(IFA_F_PERMANENT);
            expires = static_cast<unsigned long>(cfg.valid_lft) * USER_HZ;
            route_flags = RTF_EXPIRES;
        }
        if (cfg.preferred_lft == 0)
            cfg.ifa_flags |= IFA_F_DEPRECATED;
        else if (cfg.preferred_lft != INFINITY_LIFE_TIME && cfg.preferred_lft > 2147483u)
            cfg.preferred_lft = 2147483u;
    }
    rtnl_lock();
    net_device *dev = __dev_get_by_index(n, int(ifm->ifa_index));
    if (!dev) {
        nl_set_err_msg(extack, "ipv6: Unable to find the interface");
        err = -ENODEV;
        goto unlock;
    }
    {
        inet6_dev *idev = ipv6_find_idev(dev);
        if (IS_ERR(idev)) {
            err = int(PTR_ERR(idev));
            goto unlock;
        }
        // Optimistic duplicate address detection is not offered.
        cfg.ifa_flags &= ~u32(IFA_F_OPTIMISTIC);
        inet6_ifaddr *ifa = ipv6_get_ifaddr(n, cfg.pfx, dev, 1);
        if (!ifa) {
            err = inet6_addr_add(n, dev, &cfg, expires, route_flags, extack);
        } else {
            if (!(nlh->nlmsg_flags & NLM_F_REPLACE) || (nlh->nlmsg_flags & NLM_F_EXCL)) {
                nl_set_err_msg(extack, "ipv6: address already assigned");
                err = -EEXIST;
            } else {
                err = inet6_addr_modify(n, ifa, &cfg, expires, route_flags, extack);
            }
            in6_ifa_put(ifa);
        }
    }
unlock:
    rtnl_unlock();
    return err;
}

static int inet6_rtm_getaddr(skbuff *in_skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(in_skb->sk), *tgt_net = n;
    nlattr *tb[IFA_MAX + 1];
    int netnsid = -1;
    if (int(nlh->nlmsg_len) < nlmsg_msg_size(sizeof(ifaddrmsg))) {
        nl_set_err_msg(extack, "ipv6: Invalid header for get address request");
        return -EINVAL;
    }
    auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
    int err;
    if (!netlink_strict_get_check(in_skb)) {
        err = __nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy, NL_VALIDATE_LIBERAL, extack);
    } else {
        if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
            nl_set_err_msg(extack, "ipv6: Invalid values in header for get address request");
            return -EINVAL;
        }
        err = __nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy, NL_VALIDATE_REQUEST, extack);
        for (int i = 0; !err && i <= IFA_MAX; i++) {
            if (!tb[i] || i == IFA_ADDRESS || i == IFA_LOCAL || i == IFA_TARGET_NETNSID)
                continue;
            nl_set_err_msg(extack, "ipv6: Unsupported attribute in get address request");
            err = -EINVAL;
        }
    }
    if (err < 0)
        return err;
    if (tb[IFA_TARGET_NETNSID]) {
        netnsid = nla_get_s32(tb[IFA_TARGET_NETNSID]);
        tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(in_skb)->sk, netnsid);
        if (IS_ERR(tgt_net))
            return int(PTR_ERR(tgt_net));
    }
    const in6_addr *peer;
    const in6_addr *addr = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
    if (!addr) {
        err = -EINVAL;
        goto out;
    }
    {
        net_device *dev = ifm->ifa_index ? dev_get_by_index(tgt_net, int(ifm->ifa_index)) : nullptr;
        inet6_ifaddr *ifa = ipv6_get_ifaddr(tgt_net, addr, dev, 1);
        if (!ifa) {
            err = -EADDRNOTAVAIL;
        } else {
            skbuff *skb = nlmsg_new(INET6_IFADDR_MSG_SIZE, GFP_KERNEL);
            if (!skb) {
                err = -ENOBUFS;
            } else {
                err = inet6_fill_ifaddr(skb, ifa, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, RTM_NEWADDR, 0, netnsid);
                if (err < 0) {
                    WARN_ON(err == -EMSGSIZE);
                    kfree_skb(skb);
                } else {
                    err = rtnl_unicast(skb, tgt_net, NETLINK_CB(in_skb)->portid);
                }
            }
            in6_ifa_put(ifa);
        }
        if (dev)
            netdev_put(dev);
    }
out:
    if (netnsid >= 0)
        put_net(tgt_net);
    return err;
}

struct inet6_addr_dump_ctx {
    unsigned long ifindex;
    long ip_idx;
};

static unsigned int inet6_base_seq(const net *n)
{
    unsigned int res = unsigned(atomic_read(&n->ipv6.dev_addr_genid)) + n->dev_list_gen;
    return res ? res : 0x80000000u;
}

// A group or anycast message: header {10, 128, permanent, scope, index}, the address and
// cache information with both lifetimes infinite.
int inet6_fill_ifmc_or_ac(skbuff *skb, int ifindex, const in6_addr *addr, int attr, unsigned long cstamp,
                          unsigned long tstamp, u32 portid, u32 seq, int event, unsigned int flags, int netnsid,
                          bool force_universe)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
    ifm->ifa_family = AF_INET6_NUM;
    ifm->ifa_prefixlen = 128;
    ifm->ifa_flags = IFA_F_PERMANENT;
    int scope = ipv6_addr_scope(addr);
    ifm->ifa_scope = (attr == IFA_ANYCAST && scope == IPV6_ADDR_SCOPE_SITELOCAL) ||
                             (attr == IFA_MULTICAST && scope == IPV6_ADDR_SCOPE_SITELOCAL && !force_universe)
                         ? RT_SCOPE_SITE
                         : RT_SCOPE_UNIVERSE;
    ifm->ifa_index = u32(ifindex);
    if ((netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, netnsid)) || nla_put(skb, attr, 16, addr->s6_addr) ||
        put_cacheinfo6(skb, cstamp, tstamp, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME) < 0) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// One device's list of the dump's kind: addresses, groups or anycast addresses.
static int in6_dump_addrs(inet6_dev *idev, skbuff *skb, netlink_callback *cb, int type, long *s_ip_idx,
                          unsigned int flags, int netnsid)
{
    long ip_idx = 0;
    int err = 0;
    if (type == RTM_GETMULTICAST || type == RTM_GETANYCAST) {
        int ifindex = idev->dev->ifindex;
        if (type == RTM_GETMULTICAST) {
            for (ifmcaddr6 *mc = rcu_dereference(idev->mc_groups); mc; mc = rcu_dereference(mc->next), ip_idx++) {
                if (ip_idx < *s_ip_idx)
                    continue;
                err = inet6_fill_ifmc_or_ac(skb, ifindex, &mc->group, IFA_MULTICAST, mc->created_at, mc->updated_at,
                                            NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_GETMULTICAST, flags,
                                            netnsid);
                if (err < 0)
                    break;
            }
        } else {
            for (ifacaddr6 *aca = rcu_dereference(idev->anycasts); aca; aca = rcu_dereference(aca->aca_next), ip_idx++) {
                if (ip_idx < *s_ip_idx)
                    continue;
                err = inet6_fill_ifmc_or_ac(skb, ifindex, &aca->aca_addr, IFA_ANYCAST, aca->aca_cstamp,
                                            aca->aca_tstamp, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq,
                                            RTM_GETANYCAST, flags, netnsid);
                if (err < 0)
                    break;
            }
        }
        *s_ip_idx = err ? ip_idx : 0;
        return err;
    }
    for (inet6_ifaddr *ifa : list_entries_rcu(&idev->addresses, &inet6_ifaddr::dev_link)) {
        if (ip_idx < *s_ip_idx) {
            ip_idx++;
            continue;
        }
        err = inet6_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWADDR, flags,
                                netnsid);
        if (err < 0)
            break;
        nl_dump_check_consistent(cb, reinterpret_cast<nlmsghdr *>(skb->data));
        ip_idx++;
    }
    *s_ip_idx = err ? ip_idx : 0;
    return err;
}

static int inet6_dump_addr(skbuff *skb, netlink_callback *cb, int type)
{
    const nlmsghdr *nlh = cb->nlh;
    net *n = sock_net(skb->sk), *tgt_net = n;
    auto *ctx = reinterpret_cast<inet6_addr_dump_ctx *>(cb->ctx);
    int netnsid = -1;
    unsigned int flags = NLM_F_MULTI;
    int ifindex = 0;
    int err = 0;
    if (cb->strict_check) {
        netlink_extack *extack = cb->extack;
        if (int(nlh->nlmsg_len) < nlmsg_msg_size(sizeof(ifaddrmsg))) {
            nl_set_err_msg(extack, "ipv6: Invalid header for address dump request");
            return -EINVAL;
        }
        auto *ifm = static_cast<const ifaddrmsg *>(nlmsg_data(nlh));
        if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
            nl_set_err_msg(extack, "ipv6: Invalid values in header for address dump request");
            return -EINVAL;
        }
        ifindex = int(ifm->ifa_index);
        if (ifindex) {
            cb->answer_flags |= NLM_F_DUMP_FILTERED;
            flags |= NLM_F_DUMP_FILTERED;
        }
        nlattr *tb[IFA_MAX + 1];
        err = __nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy, NL_VALIDATE_REQUEST, extack);
        if (err < 0)
            return err;
        for (int i = 0; i <= IFA_MAX; i++) {
            if (!tb[i])
                continue;
            if (i != IFA_TARGET_NETNSID) {
                nl_set_err_msg(extack, "ipv6: Unsupported attribute in dump request");
                return -EINVAL;
            }
            netnsid = nla_get_s32(tb[i]);
            tgt_net = rtnl_get_net_ns_capable(skb->sk, netnsid);
            if (IS_ERR(tgt_net)) {
                nl_set_err_msg(extack, "ipv6: Invalid target network namespace id");
                return int(PTR_ERR(tgt_net));
            }
        }
    }
    rcu_read_lock();
    if (type == RTM_NEWADDR)
        cb->seq = inet6_base_seq(tgt_net);
    if (ifindex) {
        if (!ctx->ifindex) {
            net_device *dev = dev_get_by_index_rcu(tgt_net, ifindex);
            if (!dev) {
                err = -ENODEV;
            } else if (inet6_dev *idev = __in6_dev_get(dev)) {
                err = in6_dump_addrs(idev, skb, cb, type, &ctx->ip_idx, flags, netnsid);
                if (!err)
                    ctx->ifindex = 1;
            }
        }
    } else {
        unsigned long idx = ctx->ifindex;
        while (net_device *dev =
                   static_cast<net_device *>(xa_find(&tgt_net->devices->dev_by_index, &idx, ~0ul, XA_PRESENT))) {
            if (inet6_dev *idev = __in6_dev_get(dev)) {
                err = in6_dump_addrs(idev, skb, cb, type, &ctx->ip_idx, flags, netnsid);
                if (err < 0)
                    break;
            }
            idx++;
            ctx->ip_idx = 0;
        }
        ctx->ifindex = idx;
    }
    rcu_read_unlock();
    if (netnsid >= 0)
        put_net(tgt_net);
    if (err < 0 && err != -EMSGSIZE)
        return err;
    return skb->len ? int(skb->len) : 0;
}

static int inet6_dump_ifaddr(skbuff *skb, netlink_callback *cb) { return inet6_dump_addr(skb, cb, RTM_NEWADDR); }
static int inet6_dump_ifmcaddr(skbuff *skb, netlink_callback *cb) { return inet6_dump_addr(skb, cb, RTM_GETMULTICAST); }
static int inet6_dump_ifacaddr(skbuff *skb, netlink_callback *cb) { return inet6_dump_addr(skb, cb, RTM_GETANYCAST); }

// ---- IPv6 link attributes -------------------------------------------------------------------------

namespace {

enum {
    IFLA_INET6_FLAGS = 1,
    IFLA_INET6_CONF = 2,
    IFLA_INET6_STATS = 3,
    IFLA_INET6_MCAST = 4,
    IFLA_INET6_CACHEINFO = 5,
    IFLA_INET6_ICMP6STATS = 6,
    IFLA_INET6_TOKEN = 7,
    IFLA_INET6_ADDR_GEN_MODE = 8,
    IFLA_INET6_RA_MTU = 9,
    IFLA_INET6_MAX = 9,
};
constexpr int DEVCONF_MAX = 60;
constexpr int IPSTATS_MIB_COUNT = 38;

struct ifla_cacheinfo6 {
    u32 max_reasm_len;
    u32 tstamp;
    u32 reachable_time;
    u32 retrans_time;
};

s32 ms(int j) { return s32(jiffies_to_msecs(static_cast<unsigned long>(j))); }

// The configuration array: index of each setting (times in milliseconds).
void ipv6_store_devconf(const inet6_conf *c, s32 *array, int bytes)
{
    memset(array, 0, size_t(bytes));
    array[0] = c->forwarding;
    array[1] = c->hop_limit;
    array[2] = c->mtu;
    array[3] = c->accept_ra;
    array[4] = c->accept_redirects;
    array[5] = c->autoconf;
    array[6] = c->dad_transmits;
    array[7] = c->router_solicitations;
    array[8] = ms(c->router_solicitation_interval);
    array[9] = ms(c->router_solicitation_delay);
    array[10] = c->use_tempaddr;
    array[11] = c->temp_valid_lft;
    array[12] = c->temp_prefered_lft;
    array[13] = c->regen_max_retry;
    array[14] = c->max_desync_factor;
    array[15] = c->max_addresses;
    array[16] = c->force_mld_version;
    array[17] = c->accept_ra_defrtr;
    array[18] = c->accept_ra_pinfo;
    array[22] = c->proxy_ndp;
    array[24] = c->accept_source_route;
    array[26] = c->disable_ipv6;
    array[27] = c->accept_dad;
    array[28] = c->force_tllao;
    array[29] = c->ndisc_notify;
    array[30] = ms(c->mldv1_unsolicited_report_interval);
    array[31] = ms(c->mldv2_unsolicited_report_interval);
    array[32] = c->suppress_frag_ndisc;
    array[33] = c->accept_ra_from_local;
    array[35] = c->accept_ra_mtu;
    array[37] = c->use_oif_addrs_only;
    array[38] = c->accept_ra_min_hop_limit;
    array[39] = c->ignore_routes_with_linkdown;
    array[40] = c->drop_unicast_in_l2_multicast;
    array[41] = c->drop_unsolicited_na;
    array[42] = c->keep_addr_on_down;
    array[43] = ms(c->router_solicitation_max_interval);
    array[44] = c->seg6_enabled;
    array[46] = c->enhanced_dad;
    array[47] = c->addr_gen_mode;
    array[48] = c->disable_policy;
    array[50] = c->ndisc_tclass;
    array[51] = c->rpl_seg_enabled;
    array[52] = s32(c->ra_defrtr_metric);
    array[53] = c->ioam6_enabled;
    array[54] = s32(c->ioam6_id);
    array[55] = s32(c->ioam6_id_wide);
    array[56] = c->ndisc_evict_nocarrier;
    array[57] = c->accept_untracked_na;
    array[58] = c->accept_ra_min_lft;
    array[59] = c->force_forwarding;
}

} // namespace

static int inet6_fill_ifla6_attrs(skbuff *skb, inet6_dev *idev, u32 ext_filter_mask)
{
    if (nla_put_u32(skb, IFLA_INET6_FLAGS, idev->state_flags))
        return -EMSGSIZE;
    ifla_cacheinfo6 ci;
    ci.max_reasm_len = 65535;
    ci.tstamp = cstamp_delta6(idev->changed_at);
    // Reachable and retransmission times come from the device's neighbour-discovery
    // parameters; without them the defaults (30 s and 1 s).
    ci.reachable_time = 30000;
    ci.retrans_time = 1000;
    if (nla_put(skb, IFLA_INET6_CACHEINFO, sizeof(ci), &ci))
        return -EMSGSIZE;
    nlattr *nla = nla_reserve(skb, IFLA_INET6_CONF, DEVCONF_MAX * 4);
    if (!nla)
        return -EMSGSIZE;
    ipv6_store_devconf(&idev->conf, static_cast<s32 *>(nla_data(nla)), nla_len(nla));
    if (!(ext_filter_mask & RTEXT_FILTER_SKIP_STATS)) {
        nla = nla_reserve(skb, IFLA_INET6_STATS, IPSTATS_MIB_COUNT * 8);
        if (!nla)
            return -EMSGSIZE;
        u64 buf[IPSTATS_MIB_COUNT] = {};
        buf[0] = IPSTATS_MIB_COUNT;
        for (int i = 1; i < IPSTATS_MIB_COUNT; i++)
            buf[i] = idev->stats.ipv6 ? idev->stats.ipv6->mibs[i] : 0;
        memcpy(nla_data(nla), buf, sizeof(buf));
        nla = nla_reserve(skb, IFLA_INET6_ICMP6STATS, 7 * 8);
        if (!nla)
            return -EMSGSIZE;
        u64 ib[7] = {7};
        for (int i = 1; i < 7; i++)
            ib[i] = idev->stats.icmpv6dev ? u64(u32(idev->stats.icmpv6dev->mibs[i])) : 0;
        memcpy(nla_data(nla), ib, sizeof(ib));
    }
    if (nla_put(skb, IFLA_INET6_TOKEN, 16, idev->token.s6_addr))
        return -EMSGSIZE;
    if (nla_put_u8(skb, IFLA_INET6_ADDR_GEN_MODE, u8(idev->conf.addr_gen_mode)))
        return -EMSGSIZE;
    if (idev->router_mtu && nla_put_u32(skb, IFLA_INET6_RA_MTU, idev->router_mtu))
        return -EMSGSIZE;
    return 0;
}

static size_t inet6_get_link_af_size(const net_device *dev, u32)
{
    return __in6_dev_get(dev) ? 676 : 0;
}

static int inet6_fill_link_af(skbuff *skb, const net_device *dev, u32 ext_filter_mask)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -ENODATA;
    return inet6_fill_ifla6_attrs(skb, idev, ext_filter_mask) < 0 ? -EMSGSIZE : 0;
}

struct inet6_af_policy_table {
    nla_policy p[IFLA_INET6_MAX + 1];
    constexpr inet6_af_policy_table() : p{}
    {
        p[IFLA_INET6_ADDR_GEN_MODE] = NLA_POLICY(NLA_U8);
        p[IFLA_INET6_TOKEN] = NLA_POLICY(NLA_UNSPEC, 16);
        p[IFLA_INET6_RA_MTU] = NLA_POLICY(NLA_REJECT);
    }
};
static constexpr inet6_af_policy_table inet6_af_policy_tab;

static int inet6_validate_link_af(const net_device *dev, const nlattr *nla, netlink_extack *extack)
{
    inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
    if (dev && !idev)
        return -EAFNOSUPPORT;
    nlattr *tb[IFLA_INET6_MAX + 1];
    int err = __nla_parse(tb, IFLA_INET6_MAX, static_cast<const nlattr *>(nla_data(nla)), nla_len(nla),
                          inet6_af_policy_tab.p, NL_VALIDATE_LIBERAL, extack);
    if (err < 0) {
        if (tb[IFLA_INET6_RA_MTU])
            nl_set_err_msg(extack, "IFLA_INET6_RA_MTU can not be set");
        return err;
    }
    if (!tb[IFLA_INET6_TOKEN] && !tb[IFLA_INET6_ADDR_GEN_MODE])
        return -EINVAL;
    if (tb[IFLA_INET6_ADDR_GEN_MODE]) {
        u8 mode = nla_get_u8(tb[IFLA_INET6_ADDR_GEN_MODE]);
        if (mode > IN6_ADDR_GEN_MODE_RANDOM)
            return -EINVAL;
        if (mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY && idev && !idev->conf.stable_secret.initialized &&
            !dev_net(const_cast<net_device *>(dev))->ipv6.devconf_dflt->stable_secret.initialized)
            return -EINVAL;
    }
    return 0;
}

static int inet6_set_iftoken(inet6_dev *idev, const in6_addr *token, netlink_extack *extack)
{
    net_device *dev = idev->dev;
    ASSERT_RTNL();
    if (dev->flags & IFF_LOOPBACK) {
        nl_set_err_msg(extack, "ipv6: Device is loopback");
        return -EINVAL;
    }
    if (dev->flags & IFF_NOARP) {
        nl_set_err_msg(extack, "ipv6: Device does not do neighbour discovery");
        return -EINVAL;
    }
    if (!ipv6_accept_ra(idev)) {
        nl_set_err_msg(extack, "ipv6: Router advertisement is disabled on device");
        return -EINVAL;
    }
    if (idev->conf.router_solicitations == 0) {
        nl_set_err_msg(extack, "Router solicitation is disabled on device");
        return -EINVAL;
    }
    write_lock_bh(&idev->lock);
    memcpy(idev->token.s6_addr + 8, token->s6_addr + 8, 8);
    write_unlock_bh(&idev->lock);
    bool update_rs = false;
    in6_addr ll_addr;
    if (!ipv6_addr_any(token) && !idev->dead && (idev->state_flags & IF_READY) &&
        !ipv6_get_lladdr(dev, &ll_addr, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
        addrconf_send_rs(dev, &ll_addr);
        update_rs = true;
    }
    write_lock_bh(&idev->lock);
    if (update_rs) {
        idev->state_flags |= IF_RS_SENT;
        idev->solicit_interval = rfc3315_s14_backoff_init(static_cast<unsigned long>(idev->conf.router_solicitation_interval));
        idev->solicits_sent = 1;
        addrconf_mod_rs_timer(idev, idev->solicit_interval);
    }
    for (inet6_ifaddr *ifp : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
        spin_lock(&ifp->lock);
        if (ifp->tokenized) {
            ifp->valid_lifetime = 0;
            ifp->preferred_lifetime = 0;
        }
        spin_unlock(&ifp->lock);
    }
    write_unlock_bh(&idev->lock);
    inet6_ifinfo_notify(RTM_NEWLINK, idev);
    addrconf_verify_rtnl(dev_net(dev));
    return 0;
}

static int inet6_set_link_af(net_device *dev, const nlattr *nla, netlink_extack *extack)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -EAFNOSUPPORT;
    nlattr *tb[IFLA_INET6_MAX + 1];
    if (__nla_parse(tb, IFLA_INET6_MAX, static_cast<const nlattr *>(nla_data(nla)), nla_len(nla),
                    inet6_af_policy_tab.p, NL_VALIDATE_LIBERAL, nullptr) < 0)
        return -EINVAL;
    if (tb[IFLA_INET6_TOKEN]) {
        int err = inet6_set_iftoken(idev, static_cast<const in6_addr *>(nla_data(tb[IFLA_INET6_TOKEN])), extack);
        if (err)
            return err;
    }
    if (tb[IFLA_INET6_ADDR_GEN_MODE])
        WRITE_ONCE(idev->conf.addr_gen_mode, int(nla_get_u8(tb[IFLA_INET6_ADDR_GEN_MODE])));
    return 0;
}

static int inet6_fill_ifinfo(skbuff *skb, inet6_dev *idev, u32 portid, u32 seq, int event, unsigned int flags)
{
    net_device *dev = idev->dev;
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifinfomsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto *hdr = static_cast<ifinfomsg *>(nlmsg_data(nlh));
    hdr->ifi_family = AF_INET6_NUM;
    hdr->__ifi_pad = 0;
    hdr->ifi_type = dev->type;
    hdr->ifi_index = dev->ifindex;
    hdr->ifi_flags = netif_get_flags(dev);
    hdr->ifi_change = 0;
    nlattr *protoinfo;
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, int(dev->addr_len), dev->dev_addr)) ||
        nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, u32(dev_get_iflink(dev)))) ||
        nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : u8(IF_OPER_DOWN)))
        goto nla_put_failure;
    protoinfo = nla_nest_start_noflag(skb, IFLA_PROTINFO);
    if (!protoinfo)
        goto nla_put_failure;
    if (inet6_fill_ifla6_attrs(skb, idev, 0) < 0)
        goto nla_put_failure;
    nla_nest_end(skb, protoinfo);
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void inet6_ifinfo_notify(int event, inet6_dev *idev)
{
    net *n = dev_net(idev->dev);
    if (!n->rtnl)
        return;
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(792, GFP_ATOMIC);
    if (skb) {
        err = inet6_fill_ifinfo(skb, idev, 0, 0, event, 0);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, n, 0, RTNLGRP_IPV6_IFINFO, nullptr, GFP_ATOMIC);
            return;
        }
    }
    rtnl_set_sk_err(n, RTNLGRP_IPV6_IFINFO, err);
}

static int inet6_dump_ifinfo(skbuff *skb, netlink_callback *cb)
{
    net *n = sock_net(skb->sk);
    const nlmsghdr *nlh = cb->nlh;
    if (cb->strict_check) {
        if (int(nlh->nlmsg_len) < nlmsg_msg_size(sizeof(ifinfomsg))) {
            nl_set_err_msg(cb->extack, "ipv6: Invalid header for link dump request");
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, sizeof(ifinfomsg))) {
            nl_set_err_msg(cb->extack, "ipv6: Invalid data after header");
            return -EINVAL;
        }
        auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
        if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change || ifm->ifi_index) {
            nl_set_err_msg(cb->extack, "ipv6: Invalid values in header for dump request");
            return -EINVAL;
        }
    }
    unsigned long *pidx = reinterpret_cast<unsigned long *>(cb->ctx);
    unsigned long idx = *pidx;
    int err = 0;
    rcu_read_lock();
    while (net_device *dev = static_cast<net_device *>(xa_find(&n->devices->dev_by_index, &idx, ~0ul, XA_PRESENT))) {
        if (inet6_dev *idev = __in6_dev_get(dev)) {
            err = inet6_fill_ifinfo(skb, idev, NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq, RTM_NEWLINK, NLM_F_MULTI);
            if (err < 0)
                break;
        }
        idx++;
    }
    *pidx = idx;
    rcu_read_unlock();
    return skb->len ? int(skb->len) : err;
}

static rtnl_af_ops inet6_ops = {
    .list = {},
    .srcu = {},
    .family = AF_INET6_NUM,
    .fill_link_af = inet6_fill_link_af,
    .get_link_af_size = inet6_get_link_af_size,
    .validate_link_af = inet6_validate_link_af,
    .set_link_af = inet6_set_link_af,
    .fill_stats_af = nullptr,
    .get_stats_af_size = nullptr,
};

// ---- /proc/net/if_inet6 ---------------------------------------------------------------------------

static int if6_seq_show_all(seq_file *seq, void *)
{
    net *n = static_cast<net *>(seq->private_);
    rcu_read_lock();
    for (int i = 0; i < IN6_ADDR_HSIZE; i++) {
        for (inet6_ifaddr *ifp : hlist_entries_rcu(&n->ipv6.inet6_addr_lst[i], &inet6_ifaddr::addr_lst))
            seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->address, unsigned(ifp->idev->dev->ifindex),
                       ifp->prefix_len, unsigned(ifp->scope), u8(ifp->flags), ifp->idev->dev->name);
    }
    rcu_read_unlock();
    return 0;
}

static int if6_proc_net_init(net *n)
{
    if (!proc_create_single_data("if_inet6", 0444, n->proc_net, if6_seq_show_all, n))
        return -ENOMEM;
    return 0;
}

static void if6_proc_net_exit(net *n) { remove_proc_entry("if_inet6", n->proc_net); }

static constinit pernet_operations if6_proc_net_ops = {
    .list = {},
    .init = if6_proc_net_init,
    .pre_exit = nullptr,
    .exit = if6_proc_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// ---- per-namespace set-up and start-up -------------------------------------------------------------


static net *caller_net6()
{
    nsproxy *nsp = current ? current->nsproxy : nullptr;
    return nsp && nsp->net_ns ? nsp->net_ns : &init_net;
}

static int addrconf_init_net(net *n)
{
    spin_lock_init(&n->ipv6.addrconf_hash_lock);
    INIT_DEFERRABLE_WORK(&n->ipv6.addr_chk_work, addrconf_verify_work);
    atomic_set(&n->ipv6.dev_addr_genid, 0);
    n->ipv6.inet6_addr_lst = static_cast<hlist_head *>(kzalloc(sizeof(hlist_head) * IN6_ADDR_HSIZE, GFP_KERNEL));
    if (!n->ipv6.inet6_addr_lst)
        return -ENOMEM;
    auto *all = static_cast<inet6_conf *>(kzalloc(sizeof(inet6_conf), GFP_KERNEL));
    auto *dflt = static_cast<inet6_conf *>(kzalloc(sizeof(inet6_conf), GFP_KERNEL));
    int err = -ENOMEM;
    if (!all || !dflt)
        goto err_alloc;
    ipv6_devconf_builtin(all, true);
    ipv6_devconf_builtin(dflt, false);
    if (n != &init_net) {
        int mode = READ_ONCE(sysctl_devconf_inherit_init_net);
        net *from = mode == 1 ? &init_net : mode == 3 ? caller_net6() : nullptr;
        if (from && from != n && from->ipv6.devconf_all) {
            *all = *from->ipv6.devconf_all;
            *dflt = *from->ipv6.devconf_dflt;
        }
    }
    all->sysctl_header = nullptr;
    dflt->sysctl_header = nullptr;
    dflt->disable_ipv6 = ipv6_boot_disable_ipv6;
    dflt->autoconf = ipv6_boot_autoconf;
    all->stable_secret.initialized = false;
    dflt->stable_secret.initialized = false;
    n->ipv6.devconf_all = all;
    n->ipv6.devconf_dflt = dflt;
    err = __addrconf_sysctl_register(n, "all", nullptr, all);
    if (err < 0)
        goto err_reg_all;
    err = __addrconf_sysctl_register(n, "default", nullptr, dflt);
    if (err < 0)
        goto err_reg_dflt;
    return 0;
err_reg_dflt:
    __addrconf_sysctl_unregister(n, all, NETCONFA_IFINDEX_ALL);
err_reg_all:
    n->ipv6.devconf_all = nullptr;
    n->ipv6.devconf_dflt = nullptr;
err_alloc:
    kfree(dflt);
    kfree(all);
    kfree(n->ipv6.inet6_addr_lst);
    n->ipv6.inet6_addr_lst = nullptr;
    return err;
}

static void addrconf_exit_net(net *n)
{
    __addrconf_sysctl_unregister(n, n->ipv6.devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
    __addrconf_sysctl_unregister(n, n->ipv6.devconf_all, NETCONFA_IFINDEX_ALL);
    cancel_delayed_work_sync(&n->ipv6.addr_chk_work);
    for (int i = 0; i < IN6_ADDR_HSIZE; i++)
        WARN_ON_ONCE(!hlist_empty(&n->ipv6.inet6_addr_lst[i]));
    kfree(n->ipv6.devconf_dflt);
    kfree(n->ipv6.devconf_all);
    n->ipv6.devconf_dflt = nullptr;
    n->ipv6.devconf_all = nullptr;
    kfree(n->ipv6.inet6_addr_lst);
    n->ipv6.inet6_addr_lst = nullptr;
}

static constinit pernet_operations addrconf_ops = {
    .list = {},
    .init = addrconf_init_net,
    .pre_exit = nullptr,
    .exit = addrconf_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

static const rtnl_msg_handler addrconf_rtnl_msg_handlers[] = {
    {.owner = nullptr, .protocol = AF_INET6_NUM, .msgtype = RTM_GETLINK, .doit = nullptr,
     .dumpit = inet6_dump_ifinfo, .flags = RTNL_FLAG_DUMP_UNLOCKED},
    {.owner = nullptr, .protocol = AF_INET6_NUM, .msgtype = RTM_NEWADDR, .doit = inet6_rtm_newaddr,
     .dumpit = nullptr, .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = AF_INET6_NUM, .msgtype = RTM_DELADDR, .doit = inet6_rtm_deladdr,
     .dumpit = nullptr, .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = AF_INET6_NUM, .msgtype = RTM_GETADDR, .doit = inet6_rtm_getaddr,
     .dumpit = inet6_dump_ifaddr, .flags = RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
    {.owner = nullptr, .protocol = AF_INET6_NUM, .msgtype = RTM_GETMULTICAST, .doit = nullptr,
     .dumpit = inet6_dump_ifmcaddr, .flags = RTNL_FLAG_DUMP_UNLOCKED},
    {.owner = nullptr, .protocol = AF_INET6_NUM, .msgtype = RTM_GETANYCAST, .doit = nullptr,
     .dumpit = inet6_dump_ifacaddr, .flags = RTNL_FLAG_DUMP_UNLOCKED},
    {.owner = nullptr, .protocol = AF_INET6_NUM, .msgtype = RTM_GETNETCONF, .doit = inet6_netconf_get_devconf,
     .dumpit = inet6_netconf_dump_devconf, .flags = RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
};

int addrconf_init()
{
    int err = ipv6_addr_label_init();
    if (err < 0) {
        pr_crit("IPv6: %s: cannot initialize default policy table: %d\n", "addrconf_init", err);
        return err;
    }
    err = register_pernet_subsys(&addrconf_ops);
    if (err < 0)
        goto out_addrlabel;
    err = register_pernet_subsys(&if6_proc_net_ops);
    if (err < 0)
        goto out_pernet;
    addrconf_wq = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, "ipv6_addrconf");
    if (!addrconf_wq) {
        err = -ENOMEM;
        goto out_proc;
    }
    rtnl_lock();
    if (blackhole_netdev && !__in6_dev_get(blackhole_netdev)) {
        inet6_dev *bidev = ipv6_add_dev(blackhole_netdev);
        if (IS_ERR(bidev)) {
            rtnl_unlock();
            err = int(PTR_ERR(bidev));
            goto out_wq;
        }
    }
    rtnl_unlock();
    ip6_route_init_special_entries();
    err = register_netdevice_notifier(&ipv6_dev_notf);
    if (err)
        goto out_wq;
    rtnl_lock();
    addrconf_verify_rtnl(&init_net);
    rtnl_unlock();
    err = rtnl_af_register(&inet6_ops);
    if (err)
        goto out_notifier;
    err = rtnl_register_many(addrconf_rtnl_msg_handlers);
    if (err)
        goto out_af;
    err = ipv6_addr_label_rtnl_register();
    if (err)
        goto out_rtnl;
    return 0;
out_rtnl:
    rtnl_unregister_many(addrconf_rtnl_msg_handlers);
out_af:
    rtnl_af_unregister(&inet6_ops);
out_notifier:
    unregister_netdevice_notifier(&ipv6_dev_notf);
out_wq:
    destroy_workqueue(addrconf_wq);
    addrconf_wq = nullptr;
out_proc:
    unregister_pernet_subsys(&if6_proc_net_ops);
out_pernet:
    unregister_pernet_subsys(&addrconf_ops);
out_addrlabel:
    ipv6_addr_label_cleanup();
    return err;
}

void addrconf_cleanup()
{
    unregister_netdevice_notifier(&ipv6_dev_notf);
    unregister_pernet_subsys(&if6_proc_net_ops);
    unregister_pernet_subsys(&addrconf_ops);
    ipv6_addr_label_cleanup();
    rtnl_lock();
    rtnl_af_unregister(&inet6_ops);
    for (net_device *dev : list_entries(&init_net.devices->dev_base_head, &net_device::dev_list))
        if (__in6_dev_get(dev) && dev != init_net.loopback_dev)
            addrconf_ifdown(dev, true);
    if (init_net.loopback_dev)
        addrconf_ifdown(init_net.loopback_dev, true);
    rtnl_unlock();
    destroy_workqueue(addrconf_wq);
    addrconf_wq = nullptr;
}

} // namespace vorel
