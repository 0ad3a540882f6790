// IPv6 address configuration: the unicast address record and its lookups, the device state's
// creation and teardown, duplicate address detection, source address selection with the
// address-label table, and the route configuration the address code and the route messages
// share (fib6_config with the add and delete operations).
#pragma once

#include <vorel/ip_fib.h>
#include <vorel/ipv6.h>
#include <vorel/list.h>
#include <vorel/mcast6.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>
#include <uapi/vorel/if_addr.h>

namespace vorel {

struct net;
struct net_device;
struct fib6_info;
struct fib6_table;
struct netlink_extack;
struct nlattr;
struct skbuff;
struct notifier_block;
struct workqueue;

constexpr int IPV6_MIN_MTU = 1280;
constexpr int IN6_ADDR_HSIZE_SHIFT = 8;
constexpr int IN6_ADDR_HSIZE = 1 << IN6_ADDR_HSIZE_SHIFT;
// Lifetimes: seconds; INFINITY_LIFE_TIME (0xFFFFFFFF, inetdevice.h) is infinite.
constexpr u32 ADDRCONF_TIMER_FUZZ_MINUS = 250; // jiffies (HZ / 4)
constexpr u32 ADDRCONF_TIMER_FUZZ = 20;        // jiffies
constexpr u32 ADDRCONF_TIMER_FUZZ_MAX = 1000;  // jiffies
constexpr u32 ADDR_CHECK_FREQUENCY = 120;      // seconds
constexpr u32 IP6_RT_PRIO_USER = 1024;
constexpr u32 IP6_RT_PRIO_ADDRCONF = 256;

// Source preferences of ipv6_dev_get_saddr.
constexpr unsigned int IPV6_PREFER_SRC_TMP = 0x1;
constexpr unsigned int IPV6_PREFER_SRC_PUBLIC = 0x2;

// The DAD state of an address.
enum : int {
    INET6_IFADDR_STATE_PREDAD = 0, // before_dad
    INET6_IFADDR_STATE_DAD = 1,    // in_dad
    INET6_IFADDR_STATE_POSTDAD = 2, // after_dad
    INET6_IFADDR_STATE_ERRDAD = 3, // dad_error
    INET6_IFADDR_STATE_DEAD = 4,   // dead
};

// One configured unicast address.
struct inet6_ifaddr {
    in6_addr address;
    u32 prefix_len;
    u32 route_metric;            // of its prefix route; 0: 256
    u32 valid_lifetime;          // seconds from updated_at; INFINITY_LIFE_TIME: infinite
    u32 preferred_lifetime;
    refcount_t refcount;
    spinlock_t lock;             // state, flags, lifetimes, route, counters
    int state;                   // INET6_IFADDR_STATE_*
    u32 flags;                   // IFA_F_*
    u8 dad_probes_left;
    u8 stable_retries;
    u8 dad_nonce[6];             // zeros: none
    u16 scope;                   // IPV6_ADDR_* scope bits (0 global, 0x10 host, 0x20 link, 0x40 site)
    unsigned long created_at;    // jiffies
    unsigned long updated_at;    // jiffies
    delayed_work dad_work;
    inet6_dev *idev;             // held
    fib6_info *host_route;       // held
    hlist_node addr_lst;         // the namespace address hash
    list_head dev_link;          // idev->addresses
    list_head walk_link;         // private walks
    list_head temp_link;         // idev->temporaries
    inet6_ifaddr *public_addr;   // temporary address: held
    int regenerations;
    bool tokenized;
    u8 origin;
    in6_addr peer;               // zeros: none
    rcu_head rcu;
};

// What ipv6_add_addr creates.
struct ifa6_config {
    const in6_addr *pfx;
    unsigned int plen;
    u8 ifa_proto;                // origin
    const in6_addr *peer_pfx;    // or null
    u32 rt_priority;
    u32 ifa_flags;
    u32 preferred_lft;
    u32 valid_lft;
    u16 scope;
};

// What the address validators are asked with before an address is added.
struct in6_validator_info {
    in6_addr i6vi_addr;
    inet6_dev *i6vi_dev;
    netlink_extack *extack;
};

// The 24-byte argument of the IPv6 set- and delete-address ioctls.
struct in6_ifreq {
    in6_addr ifr6_addr;
    u32 ifr6_prefixlen;
    int ifr6_ifindex;
};

// The route ioctl record.
struct in6_rtmsg {
    in6_addr rtmsg_dst;
    in6_addr rtmsg_src;
    in6_addr rtmsg_gateway;
    u32 rtmsg_type;
    u16 rtmsg_dst_len;
    u16 rtmsg_src_len;
    u32 rtmsg_metric;
    unsigned long rtmsg_info;
    u32 rtmsg_flags;
    int rtmsg_ifindex;
};

// A route configuration.
struct fib6_config {
    u32 fc_table;
    u32 fc_metric;
    int fc_dst_len;
    int fc_src_len;
    int fc_ifindex;
    u32 fc_flags;                // RTF_* plus the nexthop flag RTNH_F_ONLINK
    u32 fc_protocol;
    u16 fc_type;
    u16 fc_delete_all_nh : 1, fc_ignore_dev_down : 1;
    u32 fc_nh_id;
    in6_addr fc_dst;
    in6_addr fc_src;
    in6_addr fc_prefsrc;
    in6_addr fc_gateway;
    unsigned long fc_expires;    // clock ticks (100 a second)
    const nlattr *fc_mx;
    int fc_mx_len;
    int fc_mp_len;
    const nlattr *fc_mp;
    nl_info fc_nlinfo;
    const nlattr *fc_encap;
    u16 fc_encap_type;
    bool fc_is_fdb;
};

// ---- references ----------------------------------------------------------------------------------

void inet6_ifa_finish_destroy(inet6_ifaddr *ifp);
inline void in6_ifa_hold(inet6_ifaddr *ifp) { refcount_inc(&ifp->refcount); }
inline void in6_ifa_put(inet6_ifaddr *ifp)
{
    if (refcount_dec_and_test(&ifp->refcount))
        inet6_ifa_finish_destroy(ifp);
}

// ---- device state (net/ipv6/addrconf.cpp) --------------------------------------------------------

inet6_dev *ipv6_add_dev(net_device *dev);   // or an error pointer; RTNL held
inet6_dev *ipv6_find_idev(net_device *dev); // or an error pointer; RTNL held
inet6_dev *addrconf_add_dev(net_device *dev);
int addrconf_ifdown(net_device *dev, bool unregister);
bool addrconf_link_ready(const net_device *dev);
int addrconf_init();
void addrconf_cleanup();
// The ordered "ipv6_addrconf" work queue.
extern workqueue *addrconf_wq;

// ---- addresses -----------------------------------------------------------------------------------

inet6_ifaddr *ipv6_add_addr(inet6_dev *idev, ifa6_config *cfg, bool can_block, netlink_extack *extack);
void ipv6_del_addr(inet6_ifaddr *ifp);
int inet6_addr_add(net *net, net_device *dev, ifa6_config *cfg, unsigned long expires, u32 route_flags,
                   netlink_extack *extack);
int inet6_addr_del(net *net, int ifindex, const in6_addr *pfx, unsigned int plen, netlink_extack *extack);
// The address ioctls; arg points to a user in6_ifreq.
int addrconf_add_ifaddr(net *net, void *arg);
int addrconf_del_ifaddr(net *net, void *arg);
int addrconf_set_dstaddr(net *net, void *arg);

int ipv6_chk_addr(net *net, const in6_addr *addr, const net_device *dev, int strict);
int ipv6_chk_addr_and_flags(net *net, const in6_addr *addr, const net_device *dev, bool skip_dev_check, int strict,
                            u32 banned_flags);
net_device *ipv6_dev_find(net *net, const in6_addr *addr, net_device *dev);
inet6_ifaddr *ipv6_get_ifaddr(net *net, const in6_addr *addr, net_device *dev, int strict); // held
int ipv6_get_lladdr(net_device *dev, in6_addr *addr, u32 banned_flags);
bool ipv6_chk_prefix(const in6_addr *addr, net_device *dev);
bool ipv6_chk_custom_prefix(const in6_addr *addr, unsigned int prefix_len, net_device *dev);
int ipv6_chk_rpl_srh_loop(net *net, const in6_addr *segs, unsigned char nsegs);

void addrconf_prefix_route(const in6_addr *pfx, int plen, u32 metric, net_device *dev, unsigned long expires,
                           u32 flags, gfp_t gfp_flags);
void addrconf_add_mroute(net_device *dev);
void addrconf_join_anycast(inet6_ifaddr *ifp);
void addrconf_leave_anycast(inet6_ifaddr *ifp);
void addrconf_verify_rtnl(net *net);
void rt_genid_bump_ipv6(net *net);

// ---- duplicate address detection, solicitation, notifications -----------------------------------

void addrconf_dad_start(inet6_ifaddr *ifp);
void addrconf_dad_failure(skbuff *skb, inet6_ifaddr *ifp);
void addrconf_dad_run(inet6_dev *idev, bool restart);
void addrconf_join_solict(net_device *dev, const in6_addr *addr);
// Joins (join true) or leaves a group on a kernel sock, under the sock's lock; RTNL held.
int ipv6_mc_config(sock *sk, bool join, const in6_addr *addr, int ifindex);
void addrconf_leave_solict(inet6_dev *idev, const in6_addr *addr);
void ipv6_ifa_notify(int event, inet6_ifaddr *ifp);
unsigned long rfc3315_s14_backoff_init(unsigned long irt);
unsigned long rfc3315_s14_backoff_update(unsigned long rt, unsigned long mrt);

// ---- device group and anycast memberships: include/vorel/mcast6.h -------------------------------

// ---- generated addresses -------------------------------------------------------------------------

// The EUI-64 interface identifier of a device into eui (8 bytes): 0, or -1 for a device type
// without one.
int ipv6_generate_eui64(u8 *eui, net_device *dev);
void addrconf_add_linklocal(inet6_dev *idev, const in6_addr *addr, u32 flags);

// ---- source selection and labels (net/ipv6/addrconf.cpp, net/ipv6/addrlabel.cpp) -----------------

int ipv6_dev_get_saddr(net *net, const net_device *dst_dev, const in6_addr *daddr, unsigned int prefs,
                       in6_addr *saddr);
constexpr u32 IPV6_ADDR_LABEL_DEFAULT = 0xffffffff;
u32 ipv6_addr_label(net *net, const in6_addr *addr, int type, int ifindex);
int ipv6_addr_label_init();
void ipv6_addr_label_cleanup();
int ipv6_addr_label_rtnl_register();

// ---- route configuration (net/ipv6/route.cpp) ----------------------------------------------------

int ip6_route_add(fib6_config *cfg, gfp_t gfp_flags, netlink_extack *extack);
int ip6_route_del(fib6_config *cfg, netlink_extack *extack);
fib6_info *ip6_route_info_create(fib6_config *cfg, gfp_t gfp_flags, netlink_extack *extack); // or an error pointer
int ip6_ins_rt(net *net, fib6_info *rt);
int ip6_del_rt(net *net, fib6_info *rt, bool skip_notify); // consumes the caller's reference
// The route ioctls (SIOCADDRT, SIOCDELRT); rtmsg is the kernel copy of the user's in6_rtmsg.
int ipv6_route_ioctl(net *net, unsigned int cmd, in6_rtmsg *rtmsg);
fib6_info *rt6_add_dflt_router(net *net, const in6_addr *gwaddr, net_device *dev, unsigned int pref, u32 defrtr_usr_metric,
                               int lifetime);
fib6_info *rt6_get_dflt_router(net *net, const in6_addr *addr, net_device *dev);
void rt6_purge_dflt_routers(net *net);
fib6_info *addrconf_f6i_alloc(net *net, inet6_dev *idev, const in6_addr *addr, bool anycast, gfp_t gfp_flags,
                              netlink_extack *extack); // or an error pointer
void rt6_remove_prefsrc(inet6_ifaddr *ifp);
void rt6_sync_up(net_device *dev, unsigned char nh_flags);
void rt6_sync_down_dev(net_device *dev, unsigned long event);
void rt6_disable_ip(net_device *dev, unsigned long event);

// ---- stateless autoconfiguration and temporary addresses (net/ipv6/addrconf.cpp) --------------

struct prefix_info;
// One prefix information option of a router advertisement (len bytes; sllao: the advertisement
// carried a source link-layer address option).
void addrconf_prefix_rcv(net_device *dev, u8 *opt, int len, bool sllao);
int addrconf_prefix_rcv_add_addr(net *net, net_device *dev, const prefix_info *pinfo, inet6_dev *in6_dev,
                                 const in6_addr *addr, int addr_type, u32 addr_flags, bool sllao, bool tokenized,
                                 u32 valid_lft, u32 prefered_lft);
void manage_tempaddrs(inet6_dev *idev, inet6_ifaddr *ifp, u32 valid_lft, u32 prefered_lft, bool create,
                      unsigned long now);
// A temporary address from public address ifp (idev->lock not held): 0, or -1 when none was made.
int ipv6_create_tempaddr(inet6_ifaddr *ifp, bool block);
// Replaces the interface identifier of address with the stable-privacy one: 0 or -1.
int ipv6_generate_stable_address(in6_addr *address, u8 dad_count, const inet6_dev *idev);
// The automatic-tunnel identifier of IPv4 address addr (network order): 0, or -1 for 0.0.0.0.
int __ipv6_isatap_ifid(u8 *eui, be32 addr);

// A link message (RTM_NEWLINK) with the device's IPv6 information.
void inet6_ifinfo_notify(int event, inet6_dev *idev);
// The bucket of addr in an address hash of IN6_ADDR_HSIZE buckets (the namespace's mix).
u32 inet6_addr_hash(const net *n, const in6_addr *addr);
// A group (attr IFA_MULTICAST) or anycast (IFA_ANYCAST) address message; force_universe
// reports scope 0 for a site-scoped group.
int inet6_fill_ifmc_or_ac(skbuff *skb, int ifindex, const in6_addr *addr, int attr, unsigned long cstamp,
                          unsigned long tstamp, u32 portid, u32 seq, int event, unsigned int flags, int netnsid,
                          bool force_universe = false);

} // namespace vorel
