// IPv6 route exceptions (net/ipv6/route.cpp): per-destination clones of a tree route kept in a
// hash table on the route's nexthop, carrying a smaller path MTU learned from "packet too big"
// or a better first hop announced by a redirect; the path MTU updates, the propagation of device
// MTU changes, and the processing of received redirects.
#pragma once

#include <vorel/ip6_fib.h>
#include <vorel/list.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>

namespace vorel {

struct ipv6hdr;
struct neighbour;
struct net;
struct net_device;
struct skbuff;
struct sock;

// One cached destination: the clone (holding a reference) and the time of its insertion or of
// its last path-MTU refresh.
struct rt6_exception {
    hlist_node hlist;
    rt6_info *rt6i;
    unsigned long stamp;
    rcu_head rcu;
};

// A bucket of a nexthop's table.
struct rt6_exception_bucket {
    hlist_head chain;
    int depth;
};

constexpr unsigned int FIB6_EXCEPTION_BUCKET_SIZE_SHIFT = 10;
constexpr unsigned int FIB6_EXCEPTION_BUCKET_SIZE = 1u << FIB6_EXCEPTION_BUCKET_SIZE_SHIFT;
// The depth a bucket may keep: FIB6_MAX_DEPTH plus a random 0..4 per insertion.
constexpr int FIB6_MAX_DEPTH = 5;
// The largest MTU a route reports.
constexpr unsigned int IP6_MAX_MTU = 65535 + 40;

// The arguments of the tree's garbage collection: the idle timeout and the count of entries
// still waiting, which keeps the collection timer running.
struct fib6_gc_args {
    int timeout;
    int more;
};

// ---- the exception table ----------------------------------------------------------------

// 0, -EINVAL (table flushed for good, or the clone's MTU not below the route's), -ENOMEM.
int rt6_insert_exception(rt6_info *nrt, const fib6_result *res);
// The live clone for daddr, or null.
rt6_info *rt6_find_cached_rt(const fib6_result *res, const in6_addr *daddr, const in6_addr *saddr);
// 0, -EINVAL (not a clone, or without origin), -ENOENT.
int rt6_remove_exception_rt(rt6_info *rt);
// Every clone originating from rt; for one nexthop (rt null: every clone, and the table is
// marked flushed so nothing is cached on the nexthop again).
void rt6_flush_exceptions(fib6_info *f6i);
void fib6_nh_flush_exceptions(fib6_nh *nh, fib6_info *from);
// Ages the clones of every nexthop of a route.
void rt6_age_exceptions(fib6_info *f6i, fib6_gc_args *gc_args, unsigned long now);
// The bucket of a destination (0..1023) under this boot's key.
u32 rt6_exception_hash(const in6_addr *dst);
// The number of clones a nexthop keeps (diagnostics and tests).
unsigned int fib6_nh_exception_count(const fib6_nh *nh);

// ---- path MTU -----------------------------------------------------------------------------

// The update_pmtu operation of IPv6 route entries.
void ip6_rt_update_pmtu(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
void __ip6_rt_update_pmtu(dst_entry *dst, const sock *sk, const ipv6hdr *iph, u32 mtu, bool confirm_neigh);
// skb's data is the IPv6 header of the packet quoted by an error; mtu in network order.
void ip6_update_pmtu(skbuff *skb, net *net, be32 mtu, int oif, u32 mark, kuid_t uid);
void ip6_sk_update_pmtu(skbuff *skb, sock *sk, be32 mtu);
// The MTU toward daddr through a lookup result.
u32 ip6_mtu_from_fib6(const fib6_result *res, const in6_addr *daddr, const in6_addr *saddr);
// A device MTU change reaching routes and clones.
void rt6_mtu_change(net_device *dev, unsigned int mtu);

// ---- redirects -----------------------------------------------------------------------------

// The redirect operation of IPv6 route entries (skb holds a received Redirect).
void rt6_do_redirect(dst_entry *dst, sock *sk, skbuff *skb);
void ip6_redirect(skbuff *skb, net *net, int oif, u32 mark, kuid_t uid);
void ip6_redirect_no_header(skbuff *skb, net *net, int oif);
void ip6_sk_redirect(skbuff *skb, sock *sk);
// The route the redirect's sender is the first hop of (the null entry when none).
dst_entry *ip6_route_redirect(net *net, const flowi6 *fl6, const skbuff *skb, const in6_addr *gateway);
// Removes routes and clones using gateway once it stops being a router.
void rt6_clean_tohost(net *net, const in6_addr *gateway);

} // namespace vorel
