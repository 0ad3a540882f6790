// IPv4 routing of packets (net/ipv4/route.cpp): the IPv4 route record, input and output route
// lookups with the route cache on FIB nexthops, nexthop exceptions (learned path MTUs and
// redirects), error routes, route-get requests and the route sysctls and proc files.
// Addresses hold the bytes as on the wire (network order) unless a comment says otherwise.
#pragma once

#include <uapi/vorel/netlink.h>
#include <vorel/atomic.h>
#include <vorel/dst.h>
#include <vorel/err.h>
#include <vorel/flow.h>
#include <vorel/net_namespace.h>
#include <vorel/skbuff.h>
#include <vorel/types.h>

namespace vorel {

struct fib_info;
struct fib_nh_common;
struct fib_result;
struct in_device;
struct net_device;
struct netlink_callback;
struct netlink_extack;
struct sock;

// Route flags.
constexpr u32 RTCF_NOTIFY = 0x00010000;     // made for a route-get request asking for notification
constexpr u32 RTCF_REDIRECTED = 0x00040000; // its gateway came from an ICMP redirect
constexpr u32 RTCF_DOREDIRECT = 0x01000000; // (route messages) a redirect would be sent
constexpr u32 RTCF_BROADCAST = 0x10000000;
constexpr u32 RTCF_MULTICAST = 0x20000000;
constexpr u32 RTCF_LOCAL = 0x80000000;      // packets are delivered to this host

// The no-transform flag of the route entry.
constexpr u16 DST_NOXFRM = 0x0002;

// An IPv4 route.
struct rtable {
    dst_entry dst;
    int rt_genid;         // the namespace's route generation when made
    unsigned int rt_flags;
    u16 rt_type;          // the FIB route type
    u8 rt_is_input;       // made for a received packet
    u8 rt_uses_gateway;   // the next hop is a gateway on the link
    int rt_iif;           // input routes: the input device; output routes: the asked output device
    u8 rt_gw_family;      // 0 (the destination is the next hop), 2 or 10
    union {
        u32 rt_gw4;
        u8 rt_gw6[16];
    };
    u32 rt_mtu_locked : 1, rt_pmtu : 31; // the learned path MTU (0: none) and its lock
};

inline rtable *dst_rtable(dst_entry *dst) { return reinterpret_cast<rtable *>(dst); }
inline const rtable *dst_rtable(const dst_entry *dst) { return reinterpret_cast<const rtable *>(dst); }
inline rtable *skb_rtable(const skbuff *skb) { return dst_rtable(skb_dst(skb)); }
inline bool rt_is_input_route(const rtable *rt) { return rt->rt_is_input != 0; }
inline bool rt_is_output_route(const rtable *rt) { return rt->rt_is_input == 0; }
// The IPv4 next hop: the gateway, or the destination itself.
inline u32 rt_nexthop(const rtable *rt, u32 daddr) { return rt->rt_gw_family == 2 ? rt->rt_gw4 : daddr; }
inline void ip_rt_put(rtable *rt) { dst_release(rt ? &rt->dst : nullptr); }
// The namespace's current route generation.
inline int rt_genid_ipv4(const net *net) { return atomic_read(&net->ipv4.rt_genid); }
// The namespace's current exception generation.
inline int fnhe_genid(const net *net) { return atomic_read(&net->ipv4.fnhe_genid); }

// A destination learned behind a nexthop: a smaller path MTU or a better gateway.
struct fib_nh_exception {
    fib_nh_exception *fnhe_next;
    int fnhe_genid;
    u32 fnhe_daddr;        // 0 while being deleted
    u32 fnhe_pmtu;         // 0: none
    bool fnhe_mtu_locked;
    u32 fnhe_gw;           // 0: none
    unsigned long fnhe_expires; // never 0
    rtable *fnhe_rth_input;
    rtable *fnhe_rth_output;
    unsigned long fnhe_stamp; // last binding or update
    rcu_head rcu;
};
using nh_exception = fib_nh_exception;

// The exception table of a nexthop: 2048 chains.
constexpr unsigned int FNHE_HASH_SHIFT = 11, FNHE_HASH_SIZE = 1u << FNHE_HASH_SHIFT;
constexpr int FNHE_RECLAIM_DEPTH = 5;
struct fnhe_hash_bucket {
    fib_nh_exception *chain;
};

// ---- input routes ----
drop_reason ip_route_input_noref(skbuff *skb, u32 daddr, u32 saddr, u8 dscp, net_device *dev);
drop_reason ip_route_input_rcu(skbuff *skb, u32 daddr, u32 saddr, u8 dscp, net_device *dev, fib_result *res);
drop_reason ip_route_use_hint(skbuff *skb, u32 daddr, u32 saddr, u8 dscp, net_device *dev, const skbuff *hint);
drop_reason ip_mc_validate_source(skbuff *skb, u32 daddr, u32 saddr, u8 dscp, net_device *dev, in_device *in_dev,
                                  u32 *itag);

// ---- output routes ----
rtable *ip_route_output_key_hash(net *net, flowi4 *flp, const skbuff *skb);
rtable *ip_route_output_key_hash_rcu(net *net, flowi4 *flp, fib_result *res, const skbuff *skb);
inline rtable *__ip_route_output_key(net *net, flowi4 *flp) { return ip_route_output_key_hash(net, flp, nullptr); }
rtable *ip_route_output_flow(net *net, flowi4 *flp, const sock *sk);
inline rtable *ip_route_output_key(net *net, flowi4 *flp) { return ip_route_output_flow(net, flp, nullptr); }
// An output route for the given addresses, ports and protocol; the flow is filled in.
inline rtable *ip_route_output_ports(net *net, flowi4 *fl4, const sock *sk, u32 daddr, u32 saddr, u16 dport,
                                     u16 sport, u8 proto, u8 tos, int oif)
{
    flowi4_init_output(fl4, oif, 0, tos, 0, proto, 0, daddr, saddr, dport, sport, GLOBAL_ROOT_UID);
    return ip_route_output_flow(net, fl4, sk);
}
// An output route for a protocol without ports.
inline rtable *ip_route_output(net *net, u32 daddr, u32 saddr, u8 tos, int oif, u8 scope)
{
    flowi4 fl4 = {};
    fl4.flowi4_oif = oif;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = scope;
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    return ip_route_output_key(net, &fl4);
}

rtable *rt_dst_alloc(net_device *dev, unsigned int flags, u16 type, bool noxfrm);
rtable *rt_dst_clone(net_device *dev, rtable *rt);
// A blackhole copy of the route (or -ENOMEM); the reference to dst is released.
dst_entry *ipv4_blackhole_route(net *net, dst_entry *dst_orig);

// ---- the cache ----
// Invalidates every cached IPv4 route of the namespace at once (a new route generation).
void rt_cache_flush(net *net);
bool rt_cache_valid(const rtable *rt);
// Moves the uncached routes of dev (unregistering) to the blackhole device.
void rt_flush_dev(net_device *dev);
// IGMP's memberships changed: the namespace's routes are rebuilt.
void ip_rt_multicast_event(in_device *in_dev);
// Releases the routes and exceptions cached on a nexthop that is going away.
void fib_nhc_free_route_caches(fib_nh_common *nhc);

// ---- exceptions, PMTU and redirects ----
fib_nh_exception *find_exception(fib_nh_common *nhc, u32 daddr);
void ipv4_update_pmtu(skbuff *skb, net *net, u32 mtu, int oif, u8 protocol);
void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu);
void ipv4_redirect(skbuff *skb, net *net, int oif, u8 protocol);
void ipv4_sk_redirect(skbuff *skb, sock *sk);
void ip_rt_send_redirect(skbuff *skb);
// The input function of error routes: counts, answers with a rate-limited ICMP error, frees.
int ip_error(skbuff *skb);

// ---- helpers of other paths ----
// The source address to record in IP options for the packet's route (4 bytes at addr).
void ip_rt_get_source(u8 *addr, skbuff *skb, rtable *rt);
unsigned int ip_mtu_from_fib_result(fib_result *res, u32 daddr);
unsigned int ipv4_mtu(const dst_entry *dst);
unsigned int ipv4_default_advmss(const dst_entry *dst);
dst_entry *ipv4_dst_check(dst_entry *dst, u32 cookie);

// ---- route messages ----
int inet_rtm_getroute(skbuff *in_skb, nlmsghdr *nlh, netlink_extack *extack);
int fib_dump_info_fnhe(skbuff *skb, netlink_callback *cb, u32 table_id, fib_info *fi, int *fa_index, int fa_start,
                       unsigned int flags);

// ---- the global "net/ipv4/route" settings ----
extern int ip_rt_gc_thresh;
extern int ip_rt_max_size;
extern int ip_rt_gc_min_interval;
extern int ip_rt_gc_timeout;
extern int ip_rt_gc_interval;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_silence;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_gc_elasticity;

// The IPv4 route operations.
extern dst_ops ipv4_dst_ops;

// ---- start-up ----
// The route start-up of the inet family: caches, operations, device configuration, FIB,
// proc files, the route-get handler and the per-namespace state.
int ip_rt_init();
// The IPv4 network-layer start-up: routes, peers, multicast.
void ip_init();
// Registers the global "net/ipv4/route" sysctl table.
void ip_static_sysctl_init();

} // namespace vorel
