// The IPv4 state of a network device: its addresses (in_ifaddr), its configuration values
// (in_devconf, with the namespace's "all" and "default" records), the address notifier and
// validator chains, source-address selection and the address ioctls.
//
// Changes happen under RTNL; readers walk the device pointer, the address lists and the
// namespace's address hash under RCU.
#pragma once

#include <vorel/atomic.h>
#include <vorel/bitops.h>
#include <vorel/byteorder.h>
#include <vorel/compiler.h>
#include <vorel/list.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/notifier.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/spinlock_types.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/netlink.h>

namespace vorel {

struct net;
struct net_device;
struct neigh_parms;
struct ctl_table_header;
struct in_mc_group;
struct netlink_extack;

// ---- configuration values ------------------------------------------------------------------------

// The 33 values of a configuration record, numbered from 1 (value n is attribute n of the
// link and netconf messages; it is stored at data[n - 1]).
enum : int {
    IPV4_DEVCONF_FORWARDING = 1,
    IPV4_DEVCONF_MC_FORWARDING,
    IPV4_DEVCONF_PROXY_ARP,
    IPV4_DEVCONF_ACCEPT_REDIRECTS,
    IPV4_DEVCONF_SECURE_REDIRECTS,
    IPV4_DEVCONF_SEND_REDIRECTS,
    IPV4_DEVCONF_SHARED_MEDIA,
    IPV4_DEVCONF_RP_FILTER,
    IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
    IPV4_DEVCONF_BOOTP_RELAY,
    IPV4_DEVCONF_LOG_MARTIANS,
    IPV4_DEVCONF_TAG,
    IPV4_DEVCONF_ARPFILTER,
    IPV4_DEVCONF_MEDIUM_ID,
    IPV4_DEVCONF_NOXFRM,
    IPV4_DEVCONF_NOPOLICY,
    IPV4_DEVCONF_FORCE_IGMP_VERSION,
    IPV4_DEVCONF_ARP_ANNOUNCE,
    IPV4_DEVCONF_ARP_IGNORE,
    IPV4_DEVCONF_PROMOTE_SECONDARIES,
    IPV4_DEVCONF_ARP_ACCEPT,
    IPV4_DEVCONF_ARP_NOTIFY,
    IPV4_DEVCONF_ACCEPT_LOCAL,
    IPV4_DEVCONF_SRC_VMARK,
    IPV4_DEVCONF_PROXY_ARP_PVLAN,
    IPV4_DEVCONF_ROUTE_LOCALNET,
    IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
    IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
    IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN,
    IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST,
    IPV4_DEVCONF_DROP_GRATUITOUS_ARP,
    IPV4_DEVCONF_BC_FORWARDING,
    IPV4_DEVCONF_ARP_EVICT_NOCARRIER,
    IPV4_DEVCONF_MAX = IPV4_DEVCONF_ARP_EVICT_NOCARRIER,
};

// One configuration record: a device's, or a namespace's "all" or "default".
struct in_devconf {
    ctl_table_header *sysctl;  // the registered 33-entry table, or null
    int data[IPV4_DEVCONF_MAX]; // value n at data[n - 1]
    // Bit n - 1 is set once value n was written for this record; a device value whose bit is
    // clear follows later writes of the namespace's "default" value.
    unsigned long state[(IPV4_DEVCONF_MAX + BITS_PER_LONG - 1) / BITS_PER_LONG];
};
using ipv4_devconf = in_devconf;

inline int ipv4_devconf_get_raw(const in_devconf *cnf, int index) { return READ_ONCE(cnf->data[index - 1]); }
inline void ipv4_devconf_set_raw(in_devconf *cnf, int index, int val)
{
    set_bit(unsigned(index - 1), cnf->state);
    WRITE_ONCE(cnf->data[index - 1], val);
}
// Marks every value of the record as written.
inline void ipv4_devconf_setall_raw(in_devconf *cnf)
{
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
        set_bit(unsigned(i), cnf->state);
}

// The namespace's "all" value n (by name, e.g. IPV4_DEVCONF_ALL(net, FORWARDING)).
#define IPV4_DEVCONF_ALL(NET, ATTR) (READ_ONCE((NET)->ipv4.devconf_all->data[::vorel::IPV4_DEVCONF_##ATTR - 1]))
#define IPV4_DEVCONF_DFLT(NET, ATTR) (READ_ONCE((NET)->ipv4.devconf_dflt->data[::vorel::IPV4_DEVCONF_##ATTR - 1]))

// ---- the device state and its addresses ----------------------------------------------------------

struct in_device;

// One IPv4 address of a device.
struct in_ifaddr {
    hlist_node hash;        // in the namespace's address hash (by local address)
    in_ifaddr *ifa_next;    // next address of the same device (RCU-published)
    in_device *ifa_dev;     // holds a reference
    rcu_head rcu;
    u32 ifa_local;          // the address itself, network order
    u32 ifa_address;        // the peer of a point-to-point address, else ifa_local; network order
    u32 ifa_mask;           // network order
    u32 ifa_rt_priority;    // metric of the prefix route
    u32 ifa_broadcast;      // network order, 0: none
    u8 ifa_scope;           // 0 universe, 253 link, 254 host
    u8 ifa_prefixlen;       // 0 to 32
    u8 ifa_proto;           // who added it; stored and reported only
    u32 ifa_flags;          // IFA_F_*
    char ifa_label[IFNAMSIZ]; // NUL-terminated: the device name, or name:alias
    u32 ifa_valid_lft;      // seconds (meaningful while IFA_F_PERMANENT is clear)
    u32 ifa_preferred_lft;  // seconds
    unsigned long ifa_cstamp; // ticks: created (set at the first lifetime setting)
    unsigned long ifa_tstamp; // ticks: lifetimes last updated
};

// Address flags: IFA_F_* (uapi/vorel/if_addr.h).

// The infinite lifetime, and the longest finite one stored (seconds).
constexpr u32 INFINITY_LIFE_TIME = 0xFFFFFFFFu;
constexpr u32 ADDRCONF_TIMER_FUZZ_MAX_SECS = 2147483u;

// A device's IPv4 state.
struct in_device {
    net_device *dev;        // holds a device reference for its whole life
    refcount_t refcnt;      // 1 for the device's pointer, 1 per address
    bool dead;              // being torn down
    in_ifaddr *ifa_list;    // primaries (by descending scope value) then secondaries; RCU
    // Multicast: the group list, its hash and the IGMP state (net/ipv4/igmp.cpp).
    in_mc_group *mc_list;   // newest first; RCU
    in_mc_group **mc_hash;  // MC_HASH_SZ buckets from the fourth group on, or null
    int mc_count;
    spinlock_t mc_tomb_lock;
    in_mc_group *mc_tomb;   // deleted groups with change records still to send
    unsigned long mr_v1_seen; // ticks until which a version 1 querier counts as present; 0 never
    unsigned long mr_v2_seen;
    unsigned long mr_maxdelay; // of the last version 3 query
    unsigned long mr_qi;       // query interval (ticks)
    unsigned long mr_qri;      // query response interval (ticks)
    u8 mr_qrv;                 // robustness
    u8 mr_gq_running;
    atomic_t mr_ifc_count;     // state-change reports still to send
    timer_list mr_gq_timer;    // general query; holds a reference while pending
    timer_list mr_ifc_timer;   // interface change; holds a reference while pending
    neigh_parms *arp_parms; // the ARP neighbour parameters of the device, or null
    in_devconf cnf;
    rcu_head rcu;
};

// The device's IPv4 state (RCU readers / RTNL holders), or null.
inline in_device *__in_dev_get_rcu(const net_device *dev) { return rcu_dereference(dev->ip_ptr); }
inline in_device *__in_dev_get_rtnl(const net_device *dev) { return READ_ONCE(dev->ip_ptr); }
inline in_device *__in_dev_get_rtnl_net(const net_device *dev) { return __in_dev_get_rtnl(dev); }

void in_dev_finish_destroy(in_device *idev);
inline void in_dev_hold(in_device *idev) { refcount_inc(&idev->refcnt); }
inline void in_dev_put(in_device *idev)
{
    if (refcount_dec_and_test(&idev->refcnt))
        in_dev_finish_destroy(idev);
}
// The device's IPv4 state with a reference taken, or null.
inline in_device *in_dev_get(const net_device *dev)
{
    rcu_read_lock();
    in_device *idev = __in_dev_get_rcu(dev);
    if (idev)
        in_dev_hold(idev);
    rcu_read_unlock();
    return idev;
}

// The owning namespace of the state.
inline net *in_dev_net(const in_device *idev) { return idev->dev->net; }

// A lifetime record's stamp: hundredths of a second from the tick counter's start.
u32 cstamp_delta(unsigned long cstamp);

// Walks the addresses of a device: under RTNL, or under RCU.
#define in_dev_for_each_ifa_rtnl(IFA, IN_DEV) \
    for (::vorel::in_ifaddr *IFA = (IN_DEV)->ifa_list; IFA; IFA = IFA->ifa_next)
#define in_dev_for_each_ifa_rcu(IFA, IN_DEV) \
    for (::vorel::in_ifaddr *IFA = rcu_dereference((IN_DEV)->ifa_list); IFA; IFA = rcu_dereference(IFA->ifa_next))

// The first address of the state, or null (RCU or RTNL).
inline in_ifaddr *in_dev_first_ifa(const in_device *idev) { return rcu_dereference(idev->ifa_list); }

// Whether a and b lie in the same subnet of mask (network order).
inline bool inet_ifa_match(u32 addr, const in_ifaddr *ifa) { return ((addr ^ ifa->ifa_address) & ifa->ifa_mask) == 0; }
inline bool inet_addr_match_mask(u32 a, u32 b, u32 mask) { return ((a ^ b) & mask) == 0; }

// The mask (network order) of a prefix length 0 to 32, and the prefix length of a mask
// that is a run of ones (network order).
inline u32 inet_make_mask(int logmask)
{
    return logmask ? cpu_to_be32(~0u << (32 - logmask)).raw : 0;
}
inline int inet_mask_len(u32 mask)
{
    u32 hmask = be32_to_cpu(be32{mask});
    return hmask ? 32 - __builtin_ctz(hmask) : 0;
}
// Whether mask (network order) is not a run of one bits followed by zero bits, or addr
// (network order) has bits outside it.
inline bool bad_mask(u32 mask, u32 addr)
{
    if (addr & ~mask)
        return true;
    u32 hmask = be32_to_cpu(be32{mask});
    u32 host = ~hmask;
    return (host & (host + 1)) != 0;
}

// ---- combining the "all" and device values -------------------------------------------------------

inline int IN_DEV_CONF_GET(const in_device *idev, int index) { return ipv4_devconf_get_raw(&idev->cnf, index); }
inline void IN_DEV_CONF_SET(in_device *idev, int index, int val) { ipv4_devconf_set_raw(&idev->cnf, index, val); }
inline int ipv4_devconf_all_get(const in_device *idev, int index)
{
    return ipv4_devconf_get_raw(in_dev_net(idev)->ipv4.devconf_all, index);
}
// Both non-zero, either non-zero, or the larger of the two.
inline bool IN_DEV_ANDCONF(const in_device *idev, int index)
{
    return ipv4_devconf_all_get(idev, index) && IN_DEV_CONF_GET(idev, index);
}
inline bool IN_DEV_ORCONF(const in_device *idev, int index)
{
    return ipv4_devconf_all_get(idev, index) || IN_DEV_CONF_GET(idev, index);
}
inline int IN_DEV_MAXCONF(const in_device *idev, int index)
{
    int a = ipv4_devconf_all_get(idev, index), d = IN_DEV_CONF_GET(idev, index);
    return a > d ? a : d;
}

inline int IN_DEV_FORWARD(const in_device *d) { return IN_DEV_CONF_GET(d, IPV4_DEVCONF_FORWARDING); }
inline bool IN_DEV_MFORWARD(const in_device *d) { return IN_DEV_ANDCONF(d, IPV4_DEVCONF_MC_FORWARDING); }
inline bool IN_DEV_BFORWARD(const in_device *d) { return IN_DEV_ANDCONF(d, IPV4_DEVCONF_BC_FORWARDING); }
inline int IN_DEV_RPFILTER(const in_device *d) { return IN_DEV_MAXCONF(d, IPV4_DEVCONF_RP_FILTER); }
inline bool IN_DEV_SRC_VMARK(const in_device *d) { return IN_DEV_ORCONF(d, IPV4_DEVCONF_SRC_VMARK); }
inline bool IN_DEV_SOURCE_ROUTE(const in_device *d) { return IN_DEV_ANDCONF(d, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE); }
inline bool IN_DEV_ACCEPT_LOCAL(const in_device *d) { return IN_DEV_ORCONF(d, IPV4_DEVCONF_ACCEPT_LOCAL); }
inline bool IN_DEV_BOOTP_RELAY(const in_device *d) { return IN_DEV_ANDCONF(d, IPV4_DEVCONF_BOOTP_RELAY); }
inline bool IN_DEV_LOG_MARTIANS(const in_device *d) { return IN_DEV_ORCONF(d, IPV4_DEVCONF_LOG_MARTIANS); }
inline bool IN_DEV_PROXY_ARP(const in_device *d) { return IN_DEV_ORCONF(d, IPV4_DEVCONF_PROXY_ARP); }
inline bool IN_DEV_PROXY_ARP_PVLAN(const in_device *d) { return IN_DEV_ORCONF(d, IPV4_DEVCONF_PROXY_ARP_PVLAN); }
inline bool IN_DEV_SHARED_MEDIA(const in_device *d) { return IN_DEV_ORCONF(d, IPV4_DEVCONF_SHARED_MEDIA); }
inline bool IN_DEV_TX_REDIRECTS(const in_device *d) { return IN_DEV_ORCONF(d, IPV4_DEVCONF_SEND_REDIRECTS); }
inline bool IN_DEV_SEC_REDIRECTS(const in_device *d) { return IN_DEV_ORCONF(d, IPV4_DEVCONF_SECURE_REDIRECTS); }
inline int IN_DEV_IDTAG(const in_device *d) { return IN_DEV_CONF_GET(d, IPV4_DEVCONF_TAG); }
inline int IN_DEV_MEDIUM_ID(const in_device *d) { return IN_DEV_CONF_GET(d, IPV4_DEVCONF_MEDIUM_ID); }
inline bool IN_DEV_PROMOTE_SECONDARIES(const in_device *d) { return IN_DEV_ORCONF(d, IPV4_DEVCONF_PROMOTE_SECONDARIES); }
inline bool IN_DEV_ROUTE_LOCALNET(const in_device *d) { return IN_DEV_ORCONF(d, IPV4_DEVCONF_ROUTE_LOCALNET); }
inline bool IN_DEV_NET_ROUTE_LOCALNET(const in_device *d) { return ipv4_devconf_all_get(d, IPV4_DEVCONF_ROUTE_LOCALNET); }
inline bool IN_DEV_NOXFRM(const in_device *d) { return IN_DEV_CONF_GET(d, IPV4_DEVCONF_NOXFRM); }
inline bool IN_DEV_NOPOLICY(const in_device *d) { return IN_DEV_CONF_GET(d, IPV4_DEVCONF_NOPOLICY); }
inline bool IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(const in_device *d)
{
    return IN_DEV_ORCONF(d, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN);
}
inline bool IN_DEV_DROP_UNICAST_IN_L2_MULTICAST(const in_device *d)
{
    return IN_DEV_ORCONF(d, IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST);
}
inline bool IN_DEV_DROP_GRATUITOUS_ARP(const in_device *d) { return IN_DEV_ORCONF(d, IPV4_DEVCONF_DROP_GRATUITOUS_ARP); }
// Redirects are accepted on a forwarding device only when both values allow them, otherwise
// when either does.
inline bool IN_DEV_RX_REDIRECTS(const in_device *d)
{
    return IN_DEV_FORWARD(d) ? IN_DEV_ANDCONF(d, IPV4_DEVCONF_ACCEPT_REDIRECTS)
                             : IN_DEV_ORCONF(d, IPV4_DEVCONF_ACCEPT_REDIRECTS);
}
inline bool IN_DEV_ARPFILTER(const in_device *d) { return IN_DEV_ORCONF(d, IPV4_DEVCONF_ARPFILTER); }
inline int IN_DEV_ARP_ACCEPT(const in_device *d) { return IN_DEV_MAXCONF(d, IPV4_DEVCONF_ARP_ACCEPT); }
inline int IN_DEV_ARP_ANNOUNCE(const in_device *d) { return IN_DEV_MAXCONF(d, IPV4_DEVCONF_ARP_ANNOUNCE); }
inline int IN_DEV_ARP_IGNORE(const in_device *d) { return IN_DEV_MAXCONF(d, IPV4_DEVCONF_ARP_IGNORE); }
inline int IN_DEV_ARP_NOTIFY(const in_device *d) { return IN_DEV_MAXCONF(d, IPV4_DEVCONF_ARP_NOTIFY); }
inline bool IN_DEV_ARP_EVICT_NOCARRIER(const in_device *d) { return IN_DEV_ANDCONF(d, IPV4_DEVCONF_ARP_EVICT_NOCARRIER); }

// ---- device state and addresses (net/ipv4/devinet.cpp) -------------------------------------------

// Creates the device's IPv4 state (RTNL held): the state, or an error pointer.
in_device *inetdev_init(net_device *dev);
// The IPv4 state of the device with that index in net, or null (RCU; no reference taken).
in_device *inetdev_by_index(net *net, int ifindex);

// A zeroed address record holding a reference on in_dev, or null; freed after a grace period.
in_ifaddr *inet_alloc_ifa(in_device *in_dev);
void inet_free_ifa(in_ifaddr *ifa);
// Inserts ifa (consumed on failure): 0, -EEXIST, -EINVAL or a validator's error.  A record with
// local address 0 is freed and 0 returned.  RTNL held.
int inet_insert_ifa(in_ifaddr *ifa);
int __inet_insert_ifa(in_ifaddr *ifa, const nlmsghdr *nlh, u32 portid, netlink_extack *extack);
// Unlinks the address *ifap points at, freeing it when destroy is set.  RTNL held.
void inet_del_ifa(in_device *in_dev, in_ifaddr **ifap, int destroy);
void __inet_del_ifa(in_device *in_dev, in_ifaddr **ifap, int destroy, const nlmsghdr *nlh, u32 portid);

// The first address of in_dev with mask equal to mask whose subnet holds prefix (RTNL held).
in_ifaddr *inet_ifa_byprefix(in_device *in_dev, u32 prefix, u32 mask);
// 1 when an address of in_dev has a (and b when non-zero) in its subnet.  RCU.
int inet_addr_onlink(in_device *in_dev, u32 a, u32 b);
// The address record whose local address is addr, or null (RCU).
in_ifaddr *inet_lookup_ifaddr_rcu(net *net, u32 addr);
// The device owning local address addr (also through the local routing table), or null; with
// devref set a device reference is taken.
net_device *__ip_dev_find(net *net, u32 addr, bool devref);
inline net_device *ip_dev_find(net *net, u32 addr) { return __ip_dev_find(net, addr, true); }
// A source address of at most scope for talking to dst through dev (0: none).
u32 inet_select_addr(const net_device *dev, u32 dst, int scope);
// The confirmed address, or 0.
u32 inet_confirm_addr(net *net, in_device *in_dev, u32 dst, u32 local, int scope);
// The namespace's address generation (bumped on address changes; part of dump sequences).
inline int inet_addr_genid(const net *n) { return atomic_read(&n->ipv4.dev_addr_genid); }

// The address notifier chain: NETDEV_UP with the new in_ifaddr after insertion or promotion,
// NETDEV_DOWN with the leaving one.  Blocking, called under RTNL.
int register_inetaddr_notifier(notifier_block *nb);
int unregister_inetaddr_notifier(notifier_block *nb);

// The validator chain: NETDEV_UP with an in_validator_info before insertion; a listener vetoes
// by returning an error (notifier_from_errno).
struct in_validator_info {
    u32 ivi_addr;            // the new address's address field, network order
    in_device *ivi_dev;
    netlink_extack *extack;
};
int register_inetaddr_validator_notifier(notifier_block *nb);
int unregister_inetaddr_validator_notifier(notifier_block *nb);

// Builds one address message of event (20 new, 21 delete) and sends it to group 5.
void rtmsg_ifa(int event, in_ifaddr *ifa, const nlmsghdr *nlh, u32 portid);

// ---- configuration, netconf and ioctls -----------------------------------------------------------

// Netconf attributes: NETCONFA_* (uapi/vorel/if_addr.h); NETCONFA_ALL asks for all of them.
constexpr int NETCONFA_ALL = -1;

// Sends a netconf message of type (80 new, 81 delete) with attribute type (NETCONFA_ALL: all)
// for ifindex to group 24.
void inet_netconf_notify_devconf(net *net, int event, int type, int ifindex, in_devconf *devconf);

// The address ioctls (0x8914-0x891C) on the 32-byte interface request at arg (kernel memory):
// 0 or an error; the caller copies the request back for the gets.
int devinet_ioctl(net *net, unsigned int cmd, ifreq *ifr);
// Appends the device's IPv4 interface records (size bytes each, at most 32) to the user buffer
// buf of len bytes, or only counts them when buf is null: the bytes used, or -EFAULT.  RTNL held.
int inet_gifconf(net_device *dev, char *buf, int len, int size);
// The classful prefix length of addr (network order): 0, 8, 16, 24 or 32; -1 for multicast.
int inet_abc_len(u32 addr);

// The net.core setting that chooses where a new namespace's "all" and "default" records start
// from (net/core/sysctl_net_core.cpp).
extern int sysctl_devconf_inherit_init_net;

// The namespace's "all" forwarding setting (nonzero: IPv4 packets are forwarded on every
// interface).
int ipv4_devconf_all_forwarding(const net *n);

// Start-up: the per-namespace records, the device notifier, the link-attribute operations and
// the routing-netlink rows.  Called once from the IPv4 start-up.
void devinet_init();

} // namespace vorel
