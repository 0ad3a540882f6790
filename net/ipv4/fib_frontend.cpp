// The IPv4 FIB front end: the main and local tables of each namespace (the local one sharing
// the main one's trie), the lookup entry, address types, the route messages of routing netlink
// (add, delete, dump), the route ioctls, the FIB-lookup netlink protocol, the reactions to
// device events and the glue to the FIB notifier chain.
#include <vorel/arp.h>
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/inetdevice.h>
#include <vorel/init.h>
#include <vorel/ip.h>
#include <vorel/kernel.h>
#include <vorel/neighbour.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nexthop.h>
#include <vorel/nlattr.h>
#include <vorel/printk.h>
#include <vorel/route.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/if.h>

#include "fib_lookup.h"

namespace vorel {

// Keeps two IPv4 routing tables per namespace, each heading its own hash bucket, and turns netlink
// messages, ioctls, address events and device events into inserts, deletes and lookups on them.
// Netlink and ioctl requests are first converted to a fib_config; address events reach the same
// table calls through fib_magic, which builds its own. Changes are made under RTNL and lookups
// under RCU. State shared between the parts lives in the per-namespace fib_net, found through this
// id, so ip_fib_init must have registered fib_net_ops before anything here is used.
static constinit unsigned int fib_net_id;

fib_net *fib_pernet(const net *n) { return static_cast<fib_net *>(net_generic(n, fib_net_id)); }

int fib_net_genid(net *n) { return inet_addr_genid(n); }

// ---- tables -----------------------------------------------------------------------------------

static unsigned fib_table_bucket(u32 id) { return id == RT_TABLE_LOCAL ? 1 : 0; }

// Returns the first table of the bucket and does not compare ids: RT_TABLE_LOCAL leads to bucket 1
// and every other id, say 100, to bucket 0, where ip_fib_net_init puts the main table. The result
// is null only while the bucket is empty. Callers hold RCU or RTNL to keep the table alive.
fib_table *fib_get_table(net *n, u32 id)
{
    fib_net *fn = fib_pernet(n);
    if (!id)
        id = RT_TABLE_MAIN;
    hlist_node *h = READ_ONCE(fn->fib_table_hash[fib_table_bucket(id)].first);
    return h ? container_of(h, fib_table, tb_hlist) : nullptr;
}

// Creates nothing: both tables exist from namespace setup on, so this is a plain lookup and null
// means the bucket is empty.
fib_table *fib_new_table(net *n, u32 id) { return fib_get_table(n, id); }

// Asks only the main table; since the local table shares its trie, local addresses are found there
// too until fib_unmerge splits the two. FIB_LOOKUP_NOREF is added on the caller's behalf, so the
// result holds no reference and the caller needs its own RCU section for as long as it uses res.
int fib_lookup(net *n, const flowi4 *flp, fib_result *res, unsigned int flags)
{
    rcu_read_lock();
    fib_table *tb = fib_get_table(n, RT_TABLE_MAIN);
    int err = -ENETUNREACH;
    if (tb)
        err = fib_table_lookup(tb, flp, res, int(flags | FIB_LOOKUP_NOREF));
    // -EAGAIN means the table gave no answer and another should be tried. There is no other table
    // to try, so callers see a plain unreachable network.
    if (err == -EAGAIN)
        err = -ENETUNREACH;
    rcu_read_unlock();
    return err;
}

// Classifies addr by fixed ranges first and by a lookup in table tb_id second. Without a matching
// route the answer is RTN_UNICAST. When dev is given, the route's type counts only if its first
// nexthop uses that device, so an address local to another device also comes out as unicast.
static unsigned int __inet_dev_addr_type(net *n, const net_device *dev, u32 addr, u32 tb_id)
{
    u32 h = fib_ntohl(addr);
    if (h == 0 || h == 0xffffffffu)
        return RTN_BROADCAST;
    if ((h & 0xf0000000u) == 0xe0000000u)
        return RTN_MULTICAST;
    flowi4 fl4 = {};
    fl4.daddr = addr;
    unsigned ret = RTN_BROADCAST;
    rcu_read_lock();
    fib_table *tb = fib_get_table(n, tb_id);
    ret = RTN_UNICAST;
    if (tb) {
        fib_result res = {};
        if (!fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF)) {
            fib_nh_common *nhc = fib_info_nhc(res.fi, 0);
            if (!dev || (nhc && dev == nhc->nhc_dev))
                ret = res.type;
        }
    }
    rcu_read_unlock();
    return ret;
}

unsigned int inet_addr_type_table(net *n, u32 addr, u32 tb_id) { return __inet_dev_addr_type(n, nullptr, addr, tb_id); }
unsigned int inet_addr_type(net *n, u32 addr) { return __inet_dev_addr_type(n, nullptr, addr, RT_TABLE_LOCAL); }
unsigned int inet_dev_addr_type(net *n, const net_device *dev, u32 addr)
{
    return __inet_dev_addr_type(n, dev, addr, RT_TABLE_LOCAL);
}
unsigned int inet_addr_type_dev_table(net *n, const net_device *, u32 addr)
{
    // The device only chooses the table, and every device uses the local one.
    return __inet_dev_addr_type(n, nullptr, addr, RT_TABLE_LOCAL);
}

// Uses the RCU accessor, so the caller must be in an RCU read section. A null device, or one
// without IPv4 state, counts as not ignoring such routes.
bool ip_ignore_linkdown(const net_device *dev)
{
    if (!dev)
        return false;
    const in_device *in_dev = __in_dev_get_rcu(dev);
    return in_dev && IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(in_dev);
}

// ---- source validation ------------------------------------------------------------------------

// The full reverse-path check: the route back to src must be a unicast one (or, with
// accept_local, a local one) and, in strict mode, leave by dev.
static int __fib_validate_source(skbuff *skb, u32 src, u32 dst, u8 dscp, int oif, net_device *dev, int rpf,
                                 in_device *idev, u32 *itag)
{
    // The result is a negated drop reason, 0 for an accepted source, or 1 for an accepted source
    // whose nexthop scope is RT_SCOPE_HOST or narrower. Callers must therefore test for a negative
    // value and not for non-zero.
    net *n = dev->net;
    flowi4 fl4 = {};
    fl4.flowi4_iif = oif ? oif : 1;
    // The lookup runs in the reverse direction: the packet's source becomes the destination, so
    // the route found is the one an answer would take.
    fl4.daddr = src;
    fl4.saddr = dst;
    fl4.flowi4_tos = dscp;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    // The packet's mark joins the lookup only if the device asks for it; otherwise a marked packet
    // could be checked against a different route than its unmarked answer takes.
    fl4.flowi4_mark = IN_DEV_SRC_VMARK(idev) ? skb->mark : 0;
    fl4.flowi4_uid = make_kuid(n->owner_user_ns, 0);
    // A device without addresses cannot be matched sensibly against the route back, so this sends
    // a mismatch to last_resort, where any reverse-path filtering refuses the packet and none
    // accepts it.
    bool no_addr = !rcu_dereference(idev->ifa_list);
    fib_result res = {};

    if (fib_lookup(n, &fl4, &res, 0))
        goto last_resort;
    // Broadcast, multicast, unreachable and other special types cannot be a sender. A local source
    // gets its own drop reason, so the two cases stay distinguishable.
    if (res.type != RTN_UNICAST) {
        if (res.type != RTN_LOCAL)
            return -FIB_RPF_DROP_INVALID_SOURCE;
        if (!IN_DEV_ACCEPT_LOCAL(idev))
            return -FIB_RPF_DROP_LOCAL_SOURCE;
    }
    *itag = 0;
    // Looped-back packets of the host's own addresses come in on the loopback device.
    if (fib_info_nh_uses_dev(res.fi, dev) || (res.type == RTN_LOCAL && dev == n->loopback_dev))
        return res.nhc && res.nhc->nhc_scope >= RT_SCOPE_HOST;
    if (no_addr)
        goto last_resort;
    // Reached only when the route back does not use dev, which is just what strict mode (1)
    // forbids. Other modes go on to the second lookup.
    if (rpf == 1)
        return -FIB_RPF_DROP_RPFILTER;
    // Loose mode: any route back through dev will do.
    fl4.flowi4_oif = dev->ifindex;
    // This lookup only chooses between returning 1 and 0. If it fails or finds another type the
    // packet is still accepted, because the first lookup has already shown that a route back to
    // the source exists.
    if (!fib_lookup(n, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE) && res.type == RTN_UNICAST)
        return res.nhc && res.nhc->nhc_scope >= RT_SCOPE_HOST;
    return 0;

last_resort:
    // No usable route back, or no address on the device: with filtering on the source cannot be
    // vouched for, with filtering off it is let through.
    if (rpf)
        return -FIB_RPF_DROP_RPFILTER;
    *itag = 0;
    return 0;
}

// Picks between a cheap check against the host's address list and the full route lookup. Both the
// device state and the address list are read through RCU, so the caller must be in a read section.
// The result follows __fib_validate_source: negative to drop, zero or positive to accept.
int fib_validate_source(skbuff *skb, u32 src, u32 dst, u8 dscp, int oif, net_device *dev, in_device *idev,
                        u32 *itag)
{
    if (!idev)
        idev = __in_dev_get_rcu(dev);
    // A device without IPv4 state has no source a packet could be answered from.
    if (!idev)
        return -FIB_RPF_DROP_INVALID_SOURCE;
    int rpf = IN_DEV_RPFILTER(idev);
    net *n = dev->net;
    // Without reverse-path filtering, and unless the answer would leave by the arrival device
    // with redirects on, only a source that is one of the host's own addresses is refused.
    if (!rpf && (dev->ifindex != oif || !IN_DEV_TX_REDIRECTS(idev))) {
        // With accept_local on, even the host's own addresses may appear as source, so there is
        // nothing left to refuse.
        if (IN_DEV_ACCEPT_LOCAL(idev)) {
            *itag = 0;
            return 0;
        }
        // The address list stands in for the local table only while nobody has added local routes
        // by hand. Once inet_rtm_newroute has set the flag, a source can be local without being a
        // configured address, and only the full lookup notices that.
        if (!READ_ONCE(fib_pernet(n)->fib_has_custom_local_routes)) {
            if (inet_lookup_ifaddr_rcu(n, src))
                return -FIB_RPF_DROP_LOCAL_SOURCE;
            *itag = 0;
            return 0;
        }
    }
    return __fib_validate_source(skb, src, dst, dscp, oif, dev, rpf, idev, itag);
}

// ---- the source of replies ---------------------------------------------------------------------

// The fields of a received packet's IPv4 header (at the network header) a reply depends on.
u32 fib_compute_spec_dst(skbuff *skb)
{
    net_device *dev = skb->dev;
    net *n = dev->net;
    const iphdr *iph = ip_hdr(skb);
    // A packet routed to one of the host's own unicast addresses is answered from that address.
    const rtable *rt = skb_rtable(skb);
    // The flags must be RTCF_LOCAL alone. A packet to a broadcast or multicast group may carry
    // RTCF_LOCAL as well, but such a destination cannot serve as the source of a reply.
    if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)) == RTCF_LOCAL)
        return iph->daddr;
    if (!iph->saddr)
        return inet_select_addr(dev, 0, RT_SCOPE_LINK);
    in_device *in_dev = __in_dev_get_rcu(dev);
    flowi4 fl4 = {};
    fl4.flowi4_iif = 1;
    fl4.daddr = iph->saddr;
    // The two ECN bits carry congestion state and are not part of the route key, so they are
    // cleared: a tos of 0xb9 is looked up as 0xb8.
    fl4.flowi4_tos = u8(iph->tos & ~INET_ECN_MASK);
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_mark = in_dev && IN_DEV_SRC_VMARK(in_dev) ? skb->mark : 0;
    fib_result res = {};
    if (!fib_lookup(n, &fl4, &res, 0))
        return fib_result_prefsrc(n, &res);
    // With no route back to the sender, the device's own addresses are the fallback, selected with
    // the sender as the address to be reached.
    return inet_select_addr(dev, iph->saddr, RT_SCOPE_UNIVERSE);
}

// ---- FIB notifier glue ------------------------------------------------------------------------

int call_fib4_notifier(notifier_block *nb, unsigned long event, fib_notifier_info *info)
{
    // Family 2 is IPv4. This variant addresses a single notifier and leaves fib_seq alone, since
    // replaying state to one listener is not a change to the tables.
    info->family = 2;
    return call_fib_notifier(nb, event, info);
}

int call_fib4_notifiers(net *n, unsigned long event, fib_notifier_info *info)
{
    ASSERT_RTNL();
    info->family = 2;
    fib_net *fn = fib_pernet(n);
    // RTNL keeps other writers out, so the read and the write lose no increment. WRITE_ONCE pairs
    // with the READ_ONCE in fib4_seq_read, which runs without that lock. The counter moves before
    // listeners are called, so a dump that overlaps this change can see that the number differs.
    WRITE_ONCE(fn->fib_seq, fn->fib_seq + 1);
    return call_fib_notifiers(n, event, info);
}

static unsigned int fib4_seq_read(const net *n)
{
    // Changes run under RTNL and bump the counter; readers take a single load.
    return READ_ONCE(fib_pernet(n)->fib_seq);
}

static int fib4_dump(net *n, notifier_block *nb, netlink_extack *extack) { return fib_notify(n, nb, extack); }

// Handed to fib_notifier_ops_register once per namespace. The pointer returned there, not this
// constant, is kept in notifier_ops and is the one to unregister.
static const fib_notifier_ops fib4_notifier_ops_template = {
    .family = 2,
    .list = {},
    .fib_seq_read = fib4_seq_read,
    .fib_dump = fib4_dump,
    .owner = nullptr,
    .rcu = {},
};

// ---- flushing ---------------------------------------------------------------------------------

void fib_flush(net *n)
{
    fib_net *fn = fib_pernet(n);
    int flushed = 0;
    // Walks both buckets and adds up what each table removed, so that the route cache is thrown
    // away at most once, and not at all when nothing was removed.
    for (unsigned h = 0; h < FIB_TABLE_HASHSZ; h++)
        for (fib_table *tb : hlist_entries(&fn->fib_table_hash[h], &fib_table::tb_hlist))
            flushed += fib_table_flush(n, tb, false);
    if (flushed)
        rt_cache_flush(n);
}

// Gives the local table a trie of its own instead of the one shared with main. Returns -ENOMEM
// with both tables untouched if that fails.
int fib_unmerge(net *n)
{
    fib_net *fn = fib_pernet(n);
    fib_table *old = fn->fib_local;
    fib_table *nt = fib_trie_unmerge(old);
    if (!nt)
        return -ENOMEM;
    // Getting the same table back means there was nothing to split. Otherwise the new table takes
    // the old one's place in the hash chain before the old one is released, so readers walking the
    // bucket meet one or the other.
    if (nt != old) {
        hlist_replace_rcu(&old->tb_hlist, &nt->tb_hlist);
        fn->fib_local = nt;
        fib_free_table(old);
    }
    // Runs after the local table has been settled, since entries in the main trie that belong to
    // the local table may only go once the local table has its own copies.
    fib_table_flush_external(fn->fib_main);
    return 0;
}

// Marks the nexthops on dev as down and then removes the routes this killed. If none were
// affected, the route cache is still flushed, because cached routes may name the device. The
// result is 0 in every case.
int fib_disable_ip(net_device *dev, unsigned long event, bool force)
{
    if (fib_sync_down_dev(dev, event, force))
        fib_flush(dev->net);
    else
        rt_cache_flush(dev->net);
    arp_ifdown(dev);
    return 0;
}

// ---- routes from addresses ----------------------------------------------------------------------

// Adds (RTM_NEWROUTE) or deletes a kernel route of type for dst/dst_len through the address's
// device with the address's local address as preferred source; unicast routes go to the main
// table, every other type to the local one.  Best effort: failures are not reported.
static void fib_magic(int cmd, int type, u32 dst, int dst_len, in_ifaddr *ifa, u32 rt_priority)
{
    net_device *dev = ifa->ifa_dev->dev;
    net *n = dev->net;
    // The local table takes every type but unicast, so a loopback prefix, which prefix_route_type
    // makes RTN_LOCAL, ends up there as well.
    fib_table *tb = fib_new_table(n, type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL);
    if (!tb)
        return;
    // Starts from zero, so the fields not set below, such as the gateway and the metrics, read as
    // not given.
    fib_config cfg = {};
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = u8(type);
    cfg.fc_dst = dst;
    cfg.fc_dst_len = u8(dst_len);
    cfg.fc_priority = rt_priority;
    cfg.fc_prefsrc = ifa->ifa_local;
    cfg.fc_oif = dev->ifindex;
    // NLM_F_APPEND asks for the route to be added beside an existing one for the same prefix. Two
    // addresses may imply the same prefix with different preferred sources, and each needs its own
    // entry.
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    cfg.fc_nlinfo.nl_net = n;
    cfg.fc_table = tb->tb_id;
    // Local addresses end at this host and get host scope; prefixes and broadcast addresses are
    // reached directly on the link.
    cfg.fc_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
    if (cmd == RTM_NEWROUTE)
        fib_table_insert(n, tb, &cfg, nullptr);
    else
        fib_table_delete(n, tb, &cfg, nullptr);
}

static constexpr u32 INADDR_BROADCAST_NET = 0xffffffffu;

// The route type of an address's prefix: local on a loopback device, else unicast.
static int prefix_route_type(const net_device *dev) { return (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST; }

// Whether a primary address implies a prefix route: a non-zero prefix that is not just the
// address itself.
static bool ifa_has_subnet(const in_ifaddr *ifa, u32 prefix)
{
    return prefix && (prefix != ifa->ifa_local || ifa->ifa_prefixlen < 32);
}

void fib_add_ifaddr(in_ifaddr *ifa)
{
    in_device *in_dev = ifa->ifa_dev;
    net_device *dev = in_dev->dev;
    in_ifaddr *prim = ifa;
    u32 mask = ifa->ifa_mask;
    u32 addr = ifa->ifa_local;
    u32 prefix = ifa->ifa_address & mask;

    // A secondary's routes carry the source of the primary of its subnet.
    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        // If no primary covers the subnet there is no valid preferred source, so no route at all
        // is added.
        prim = inet_ifa_byprefix(in_dev, prefix, mask);
        if (!prim) {
            printk("\0014%s: bug: prim == NULL\n", "fib_add_ifaddr");
            return;
        }
    }

    fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim, 0);

    // A device that is down gets only the local route. The others follow when fib_netdev_event
    // handles NETDEV_UP and calls this again for each address.
    if (!(dev->flags & IFF_UP))
        return;

    if (ifa->ifa_broadcast && ifa->ifa_broadcast != INADDR_BROADCAST_NET) {
        fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
        // The address may have been resolved as an ordinary host earlier; such a neighbour entry
        // would be wrong now that it is a broadcast address.
        arp_invalidate(dev, ifa->ifa_broadcast, false);
    }

    // Only a primary brings subnet routes; a secondary shares those of its primary.
    // IFA_F_NOPREFIXROUTE suppresses just the prefix route, and the subnet broadcast below is
    // added regardless.
    if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa_has_subnet(ifa, prefix)) {
        if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
            fib_magic(RTM_NEWROUTE, prefix_route_type(dev), prefix, ifa->ifa_prefixlen, prim, ifa->ifa_rt_priority);
        // Point-to-point subnets (/31) and host addresses have no subnet broadcast.
        if (ifa->ifa_prefixlen < 31) {
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim, 0);
            arp_invalidate(dev, prefix | ~mask, false);
        }
    }
}

// Replaces the prefix route of an address by one with another metric. The old route is identified
// by ifa_rt_priority, so the caller must store new_metric in the address only after this returns.
void fib_modify_prefix_metric(in_ifaddr *ifa, u32 new_metric)
{
    u32 prefix = ifa->ifa_address & ifa->ifa_mask;
    net_device *dev = ifa->ifa_dev->dev;
    // These are the conditions under which fib_add_ifaddr installs a prefix route. Without one
    // there is nothing to move, and adding one here would create a route the address was not meant
    // to have.
    if (!(dev->flags & IFF_UP) || (ifa->ifa_flags & (IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE)) ||
        !ifa_has_subnet(ifa, prefix))
        return;
    // The new route first, so the prefix stays routed throughout.
    fib_magic(RTM_NEWROUTE, prefix_route_type(dev), prefix, ifa->ifa_prefixlen, ifa, new_metric);
    fib_magic(RTM_DELROUTE, prefix_route_type(dev), prefix, ifa->ifa_prefixlen, ifa, ifa->ifa_rt_priority);
}

// The routes of a leaving address that other addresses of the device still need.
enum : unsigned {
    KEEP_LOCAL = 1,     // its local route
    KEEP_BRD = 2,       // the route of its broadcast address
    KEEP_NET = 4,       // the broadcast route of its network address
    KEEP_SUBNET_BRD = 8 // the broadcast route of its subnet broadcast
};

void fib_del_ifaddr(in_ifaddr *ifa, in_ifaddr *iprim)
{
    in_device *in_dev = ifa->ifa_dev;
    net_device *dev = in_dev->dev;
    in_ifaddr *prim = ifa, *prim1 = nullptr;
    u32 brd = ifa->ifa_address | ~ifa->ifa_mask;
    u32 any = ifa->ifa_address & ifa->ifa_mask;
    unsigned keep = 0;
    bool subnet = false;         // the address's subnet routes go with it
    bool gone = true;            // the address left the device's list
    bool same_prefsrc = false;   // another primary has the same local address

    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
        if (!prim) {
            // A device being torn down has no primaries left to promote to.
            if (!in_dev->dead)
                printk("\0014%s: bug: prim == NULL\n", "fib_del_ifaddr");
            return;
        }
        // During a promotion the caller's primary and the one found by prefix must agree, or
        // routes would be deleted with the wrong preferred source.
        if (iprim && iprim != prim) {
            printk("\0014%s: bug: iprim != prim\n", "fib_del_ifaddr");
            return;
        }
    } else if (ifa_has_subnet(ifa, any)) {
        if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
            fib_magic(RTM_DELROUTE, prefix_route_type(dev), any, ifa->ifa_prefixlen, prim, 0);
        // Set even with IFA_F_NOPREFIXROUTE, because fib_add_ifaddr installs the subnet broadcast
        // routes of such an address all the same.
        subnet = true;
    }

    // On a dying device the scan is skipped, keep stays 0 and all routes of the address are
    // withdrawn.
    if (!in_dev->dead) {
        // Every route this address implied may still be implied by another address.
        in_dev_for_each_ifa_rtnl(ifa1, in_dev) {
            if (ifa1 == ifa) {
                // Still listed (a promotion): its local address stays.
                gone = false;
                continue;
            }
            // The subnet being promoted keeps its own routes.
            if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim))
                continue;
            if (ifa1->ifa_flags & IFA_F_SECONDARY) {
                // A secondary of the same subnet has its routes installed with prim as source, so
                // they are the very entries considered here.
                if (ifa1->ifa_mask == prim->ifa_mask && inet_ifa_match(ifa1->ifa_address, prim)) {
                    prim1 = prim;
                } else {
                    // Other subnets' secondaries share routes only through a primary with our
                    // source address.
                    if (!same_prefsrc)
                        continue;
                    // prim1 remembers the primary of the last secondary seen, so neighbours from
                    // one subnet do not repeat the search.
                    if (!prim1 || ifa1->ifa_mask != prim1->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim1))
                        prim1 = inet_ifa_byprefix(in_dev, ifa1->ifa_address, ifa1->ifa_mask);
                    if (!prim1 || prim1->ifa_local != prim->ifa_local)
                        continue;
                }
            } else {
                // A primary with another local address has routes with another preferred source.
                // Those are separate entries, so they neither need ours nor are harmed by their
                // removal.
                if (prim->ifa_local != ifa1->ifa_local)
                    continue;
                prim1 = ifa1;
                // Set only as the walk passes such a primary, so the order of the list matters:
                // secondaries that come before it have already been skipped.
                if (prim != prim1)
                    same_prefsrc = true;
            }
            // From here on ifa1 is known to use the same preferred source, and equal addresses
            // therefore mean the same route.
            if (ifa->ifa_local == ifa1->ifa_local)
                keep |= KEEP_LOCAL;
            if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
                keep |= KEEP_BRD;
            if (brd == ifa1->ifa_broadcast)
                keep |= KEEP_SUBNET_BRD;
            if (any == ifa1->ifa_broadcast)
                keep |= KEEP_NET;
            // A primary with a subnet of its own implies that subnet's broadcast routes too.
            if (prim1 == ifa1 && ifa1->ifa_prefixlen < 31) {
                u32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
                u32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
                if (any1) {
                    if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
                        keep |= KEEP_BRD;
                    if (brd == brd1 || brd == any1)
                        keep |= KEEP_SUBNET_BRD;
                    if (any == brd1 || any == any1)
                        keep |= KEEP_NET;
                }
            }
        }
    }

    if (!(keep & KEEP_BRD))
        fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
    // The limit of 31 mirrors fib_add_ifaddr: a /31 or /32 had no subnet broadcast routes to
    // remove.
    if (subnet && ifa->ifa_prefixlen < 31) {
        if (!(keep & KEEP_SUBNET_BRD))
            fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim, 0);
        if (!(keep & KEEP_NET))
            fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim, 0);
    }
    if (!(keep & KEEP_LOCAL)) {
        // The local route must go before the check that follows, which looks the address up again:
        // if it is still local by some other route, routes using it as source stay valid.
        fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim, 0);
        // Routes that named the vanished address as their source die with it.
        if (gone && inet_addr_type_dev_table(dev->net, dev, ifa->ifa_local) != RTN_LOCAL &&
            fib_sync_down_addr(dev, ifa->ifa_local))
            fib_flush(dev->net);
    }
}

// Address notifier. On NETDEV_DOWN the address must already be unlinked from its device, since an
// empty ifa_list is what identifies the last address.
static int fib_inetaddr_event(notifier_block *, unsigned long event, void *ptr)
{
    auto *ifa = static_cast<in_ifaddr *>(ptr);
    net_device *dev = ifa->ifa_dev->dev;
    net *n = dev->net;
    switch (event) {
    case NETDEV_UP:
        fib_add_ifaddr(ifa);
        // Bumped on every address change, so anything remembered under the old generation number
        // can be recognised as out of date.
        atomic_inc(&n->ipv4.dev_addr_genid);
        rt_cache_flush(n);
        break;
    case NETDEV_DOWN:
        fib_del_ifaddr(ifa, nullptr);
        atomic_inc(&n->ipv4.dev_addr_genid);
        // The last address gone: the device's remaining routes go too.
        if (!ifa->ifa_dev->ifa_list)
            fib_disable_ip(dev, event, true);
        else
            rt_cache_flush(n);
        break;
    default:
        break;
    }
    return notifier_done;
}

static constinit notifier_block fib_inetaddr_notifier = {fib_inetaddr_event, nullptr, 0};

static int fib_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    net *n = dev->net;
    // Handled before the IPv4 state is looked up, as routes and cached entries must let go of a
    // vanishing device whether or not that state still exists.
    if (event == NETDEV_UNREGISTER) {
        fib_disable_ip(dev, event, true);
        rt_flush_dev(dev);
        return notifier_done;
    }
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return notifier_done;
    switch (event) {
    case NETDEV_UP:
        // While the device was down, fib_add_ifaddr installed only local routes, so each address
        // is run through it again. IFF_UP is set by now and the prefix and broadcast routes get
        // in.
        in_dev_for_each_ifa_rtnl(ifa, in_dev)
            fib_add_ifaddr(ifa);
        // Routes the device took down with it come back.
        fib_sync_up(dev, RTNH_F_DEAD);
        atomic_inc(&n->ipv4.dev_addr_genid);
        rt_cache_flush(n);
        break;
    case NETDEV_DOWN:
        // Not forced, unlike unregistering or losing the last address: the device and its
        // addresses remain and may come up again.
        fib_disable_ip(dev, event, false);
        break;
    case NETDEV_CHANGE:
        // Losing the carrier is milder than going down: nexthops are handled by the link-down flag
        // and no routes are flushed. Only a running device with carrier has that flag cleared.
        if (netif_running(dev) && netif_carrier_ok(dev))
            fib_sync_up(dev, RTNH_F_LINKDOWN);
        else
            fib_sync_down_dev(dev, event, false);
        rt_cache_flush(n);
        break;
    case NETDEV_CHANGEMTU: {
        // This event passes the larger structure that carries an MTU. The cast holds for this
        // event alone; the others may pass just the common part.
        auto *info = static_cast<netdev_notifier_info_ext *>(ptr);
        fib_sync_mtu(dev, info->ext.mtu);
        rt_cache_flush(n);
        break;
    }
    default:
        break;
    }
    return notifier_done;
}

static constinit notifier_block fib_netdev_notifier = {fib_netdev_event, nullptr, 0};

// ---- route messages ---------------------------------------------------------------------------

struct rtm_ipv4_policy_table {
    nla_policy p[RTA_MAX + 1];
};
// Builds the attribute policy at compile time, indexed by attribute type. Types not listed stay
// zeroed and so get no type or length check from the parser; RTA_VIA is one, which is why
// fib_gw_from_via checks its length by hand.
constexpr rtm_ipv4_policy_table rtm_ipv4_policy_build()
{
    rtm_ipv4_policy_table t = {};
    // The entry for type 0 sets where strict checking starts: attributes from RTA_NH_ID on are
    // validated strictly even when the message is parsed liberally.
    t.p[RTA_UNSPEC] = NLA_POLICY_STRICT_FROM(RTA_NH_ID);
    t.p[RTA_DST] = NLA_POLICY(NLA_U32);
    t.p[RTA_SRC] = NLA_POLICY(NLA_U32);
    t.p[RTA_IIF] = NLA_POLICY(NLA_U32);
    t.p[RTA_OIF] = NLA_POLICY(NLA_U32);
    t.p[RTA_GATEWAY] = NLA_POLICY(NLA_U32);
    t.p[RTA_PRIORITY] = NLA_POLICY(NLA_U32);
    t.p[RTA_PREFSRC] = NLA_POLICY(NLA_U32);
    t.p[RTA_METRICS] = NLA_POLICY(NLA_NESTED);
    t.p[RTA_MULTIPATH] = NLA_POLICY(NLA_UNSPEC, sizeof(rtnexthop));
    t.p[RTA_FLOW] = NLA_POLICY(NLA_U32);
    t.p[RTA_TABLE] = NLA_POLICY(NLA_U32);
    t.p[RTA_MARK] = NLA_POLICY(NLA_U32);
    t.p[RTA_ENCAP_TYPE] = NLA_POLICY(NLA_U16);
    t.p[RTA_ENCAP] = NLA_POLICY(NLA_NESTED);
    t.p[RTA_UID] = NLA_POLICY(NLA_U32);
    t.p[RTA_IP_PROTO] = NLA_POLICY(NLA_U8);
    t.p[RTA_SPORT] = NLA_POLICY(NLA_U16);
    t.p[RTA_DPORT] = NLA_POLICY(NLA_U16);
    t.p[RTA_NH_ID] = NLA_POLICY(NLA_U32);
    return t;
}
static constexpr rtm_ipv4_policy_table rtm_ipv4_policy_tab = rtm_ipv4_policy_build();
const nla_policy *const rtm_ipv4_policy = rtm_ipv4_policy_tab.p;

// Accepts TCP and UDP for both families and each ICMP variant only with its own family, so ICMPv6
// on an IPv4 request fails with -EOPNOTSUPP. The protocol is stored even when it is refused, so
// the caller must check the result.
int rtm_getroute_parse_ip_proto(nlattr *attr, u8 *ip_proto, u8 family, netlink_extack *extack)
{
    *ip_proto = nla_get_u8(attr);
    switch (*ip_proto) {
    case 6:  // TCP
    case 17: // UDP
        return 0;
    case 1: // ICMP
        if (family == 2)
            return 0;
        break;
    case 58: // ICMPv6
        if (family == 10)
            return 0;
        break;
    }
    nl_set_err_msg(extack, "Unsupported ip proto");
    return -EOPNOTSUPP;
}

static int fib_gw_from_via(fib_config *cfg, nlattr *nla, netlink_extack *extack)
{
    int alen = nla_len(nla);
    // The payload is a 2-byte family followed by the address, so a valid one is 6 bytes long for
    // IPv4 and 18 for IPv6. The length must be checked before the family is read.
    if (alen < 2) {
        nl_set_err_msg(extack, "Invalid attribute length for RTA_VIA");
        return -EINVAL;
    }
    u16 family;
    memcpy(&family, nla_data(nla), 2);
    const u8 *addr = static_cast<const u8 *>(nla_data(nla)) + 2;
    alen -= 2;
    if (family == 2) {
        if (alen != 4) {
            nl_set_err_msg(extack, "Invalid IPv4 address in RTA_VIA");
            return -EINVAL;
        }
        cfg->fc_gw_family = 2;
        memcpy(&cfg->fc_gw4, addr, 4);
        return 0;
    }
    if (family == 10) {
        if (alen != 16) {
            nl_set_err_msg(extack, "Invalid IPv6 address in RTA_VIA");
            return -EINVAL;
        }
        cfg->fc_gw_family = 10;
        memcpy(cfg->fc_gw6, addr, 16);
        return 0;
    }
    nl_set_err_msg(extack, "Unsupported address family in RTA_VIA");
    return -EINVAL;
}

// Translates a route message into a fib_config and does all checks that need no table. The
// metrics, multipath and encap fields point into the message, so cfg may be used only while skb is
// alive. Needs no RTNL, and both callers run it before taking the lock.
static int rtm_to_fib_config(net *n, skbuff *skb, nlmsghdr *nlh, fib_config *cfg, netlink_extack *extack)
{
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    nlattr *tb[RTA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv4_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    memset(cfg, 0, sizeof(*cfg));
    auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
    if (rtm->rtm_tos & INET_ECN_MASK) {
        nl_set_err_msg(extack, "Invalid dsfield (tos): ECN bits must be 0");
        return -EINVAL;
    }
    cfg->fc_dscp = rtm->rtm_tos & 0xfc;
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_scope = rtm->rtm_scope;
    cfg->fc_type = rtm->rtm_type;
    cfg->fc_flags = rtm->rtm_flags;
    // The request's flags, such as NLM_F_CREATE or NLM_F_REPLACE, travel along and decide later
    // how an insert treats existing routes.
    cfg->fc_nlflags = nlh->nlmsg_flags;
    cfg->fc_nlinfo.portid = NETLINK_CB(skb)->portid;
    cfg->fc_nlinfo.nlh = nlh;
    cfg->fc_nlinfo.nl_net = n;
    if (cfg->fc_type > RTN_MAX) {
        nl_set_err_msg(extack, "Invalid route type");
        return -EINVAL;
    }
    bool has_gw = false, has_via = false;
    for (int i = 1; i <= RTA_MAX; i++) {
        nlattr *attr = tb[i];
        if (!attr)
            continue;
        switch (i) {
        case RTA_DST:
            cfg->fc_dst = nla_get_u32(attr);
            break;
        case RTA_OIF:
            cfg->fc_oif = int(nla_get_u32(attr));
            break;
        case RTA_GATEWAY:
            has_gw = true;
            cfg->fc_gw4 = nla_get_u32(attr);
            if (cfg->fc_gw4)
                cfg->fc_gw_family = 2;
            break;
        case RTA_VIA:
            has_via = true;
            err = fib_gw_from_via(cfg, attr, extack);
            if (err)
                return err;
            break;
        case RTA_PRIORITY:
            cfg->fc_priority = nla_get_u32(attr);
            break;
        case RTA_PREFSRC:
            cfg->fc_prefsrc = nla_get_u32(attr);
            break;
        case RTA_METRICS:
            cfg->fc_mx = static_cast<nlattr *>(nla_data(attr));
            cfg->fc_mx_len = nla_len(attr);
            break;
        case RTA_MULTIPATH:
            cfg->fc_mp = nla_data(attr);
            cfg->fc_mp_len = nla_len(attr);
            break;
        case RTA_FLOW:
            cfg->fc_flow = nla_get_u32(attr);
            break;
        case RTA_TABLE:
            // Overrides the table from the header, whose field is only 8 bits wide; ids above 255
            // can be given only this way.
            cfg->fc_table = nla_get_u32(attr);
            break;
        case RTA_ENCAP:
            cfg->fc_encap = attr;
            break;
        case RTA_ENCAP_TYPE:
            nl_set_err_msg(extack, "CONFIG_LWTUNNEL is not enabled in this kernel");
            return -EOPNOTSUPP;
        case RTA_NH_ID:
            cfg->fc_nh_id = nla_get_u32(attr);
            break;
        default:
            break;
        }
    }
    // Must precede the next check, which shifts by this length.
    if (cfg->fc_dst_len > 32) {
        nl_set_err_msg(extack, "Invalid prefix length");
        return -EINVAL;
    }
    if (cfg->fc_dst_len < 32 && (fib_ntohl(cfg->fc_dst) << cfg->fc_dst_len)) {
        nl_set_err_msg(extack, "Invalid prefix for given prefix length");
        return -EINVAL;
    }
    // A nexthop id stands for a complete nexthop object, so a device, gateway, encapsulation or
    // multipath list beside it would contradict it.
    if (cfg->fc_nh_id) {
        if (cfg->fc_oif || cfg->fc_gw_family || cfg->fc_encap || cfg->fc_mp) {
            nl_set_err_msg(extack, "Nexthop specification and nexthop id are mutually exclusive");
            return -EINVAL;
        }
    }
    if (has_gw && has_via) {
        nl_set_err_msg(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
        return -EINVAL;
    }
    if (!cfg->fc_table)
        cfg->fc_table = RT_TABLE_MAIN;
    return 0;
}

static int inet_rtm_delroute(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(skb->sk);
    fib_config cfg;
    int err = rtm_to_fib_config(n, skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    // The handler is registered as unlocked, so it takes RTNL itself, and only after parsing. The
    // nexthop check and the delete share one section, so the object cannot vanish in between.
    rtnl_lock();
    if (cfg.fc_nh_id && !nexthop_find_by_id(n, cfg.fc_nh_id)) {
        nl_set_err_msg(extack, "Nexthop id does not exist");
        err = -EINVAL;
    } else {
        fib_table *tb = fib_get_table(n, cfg.fc_table);
        if (!tb) {
            nl_set_err_msg(extack, "FIB table does not exist");
            err = -ESRCH;
        } else {
            err = fib_table_delete(n, tb, &cfg, extack);
        }
    }
    rtnl_unlock();
    return err;
}

static int inet_rtm_newroute(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(skb->sk);
    fib_config cfg;
    int err = rtm_to_fib_config(n, skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    rtnl_lock();
    fib_table *tb = fib_new_table(n, cfg.fc_table);
    if (!tb) {
        err = -ENOBUFS;
    } else {
        err = fib_table_insert(n, tb, &cfg, extack);
        // Makes fib_validate_source give up its shortcut through the address list. Only a
        // successful insert counts, and inet_rtm_delroute does not reset the flag. The ioctl path
        // needs no such step, as it builds only unicast and unreachable routes.
        if (!err && cfg.fc_type == RTN_LOCAL)
            fib_pernet(n)->fib_has_custom_local_routes = true;
    }
    rtnl_unlock();
    return err;
}

// Validates a strict dump request and fills the filter. The caller must have set dump_routes and
// dump_exceptions to true, because this only switches one of them off.
int ip_valid_fib_dump_req(net *n, const nlmsghdr *nlh, fib_dump_filter *filter, netlink_callback *cb)
{
    netlink_extack *extack = cb->extack;
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        nl_set_err_msg(extack, "Invalid header for FIB dump request");
        return -EINVAL;
    }
    auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    if (rtm->rtm_dst_len || rtm->rtm_src_len || rtm->rtm_tos || rtm->rtm_scope) {
        nl_set_err_msg(extack, "Invalid values in header for FIB dump request");
        return -EINVAL;
    }
    if (rtm->rtm_flags & ~(RTM_F_CLONED | RTM_F_PREFIX)) {
        nl_set_err_msg(extack, "Invalid flags for FIB dump request");
        return -EINVAL;
    }
    // RTM_F_CLONED asks for cached exceptions instead of routes; without it only routes are
    // dumped.
    if (rtm->rtm_flags & RTM_F_CLONED)
        filter->dump_routes = false;
    else
        filter->dump_exceptions = false;
    filter->flags = rtm->rtm_flags;
    filter->protocol = rtm->rtm_protocol;
    filter->rt_type = rtm->rtm_type;
    filter->table_id = rtm->rtm_table;
    nlattr *tb[RTA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv4_policy, NL_VALIDATE_STRICT, extack);
    if (err < 0)
        return err;
    // Starts at 0 so that every slot is looked at. Anything but a table or an output device is
    // refused rather than ignored, so a caller cannot take an unfiltered dump for a filtered one.
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_TABLE:
            filter->table_id = nla_get_u32(tb[i]);
            break;
        case RTA_OIF: {
            int ifindex = int(nla_get_u32(tb[i]));
            filter->dev = dev_get_by_index_rcu(n, ifindex);
            if (!filter->dev)
                return -ENODEV;
            break;
        }
        default:
            nl_set_err_msg(extack, "Unsupported attribute in dump request");
            return -EINVAL;
        }
    }
    // The answer flag tells the requester that the kernel applied the filter. Any non-zero field
    // counts, including the cloned flag and a table taken from the header.
    if (filter->flags || filter->protocol || filter->rt_type || filter->table_id || filter->dev) {
        filter->filter_set = true;
        cb->answer_flags = NLM_F_DUMP_FILTERED;
    }
    return 0;
}

// The route dump's own resume words in the callback context: bucket and table position, then
// the table dump's words.
static inline long *route_dump_words(netlink_callback *cb) { return reinterpret_cast<long *>(cb->ctx); }

// Dumps over several calls, each filling one skb. The position survives in cb: word 0 holds the
// bucket, word 1 the table within it and the words after that belong to fib_table_dump. A walk
// over both tables saves words 0 and 1 at the end; a dump of one table leaves them alone.
static int inet_dump_fib(skbuff *skb, netlink_callback *cb)
{
    fib_dump_filter filter = {};
    filter.dump_routes = true;
    filter.dump_exceptions = true;
    const nlmsghdr *nlh = cb->nlh;
    net *n = sock_net(skb->sk);
    long *w = route_dump_words(cb);
    int err;

    if (cb->strict_check) {
        err = ip_valid_fib_dump_req(n, nlh, &filter, cb);
        if (err < 0)
            return err;
    } else if (nlmsg_len(nlh) >= int(sizeof(rtmsg))) {
        auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
        filter.flags = rtm->rtm_flags & (RTM_F_PREFIX | RTM_F_CLONED);
    }
    // IPv4 has no prefix routes.
    if (filter.flags & RTM_F_PREFIX)
        return skb->len;

    rcu_read_lock();
    if (filter.table_id) {
        fib_table *tb = fib_get_table(n, filter.table_id);
        if (!tb) {
            rcu_read_unlock();
            // Only a request for IPv4 itself gets an error. For a dump of another or unspecified
            // family, IPv4 just contributes nothing and the rest can go on.
            if (nlmsg_len(nlh) < 1 || static_cast<const rtgenmsg *>(nlmsg_data(nlh))->rtgen_family != 2)
                return skb->len;
            nl_set_err_msg(cb->extack, "ipv4: FIB table does not exist");
            return -ENOENT;
        }
        err = fib_table_dump(tb, skb, cb, &filter);
        rcu_read_unlock();
        return err;
    }
    fib_net *fn = fib_pernet(n);
    long s_h = w[0], s_e = w[1], h, e = 0;
    bool dumped = false;
    err = skb->len;
    // The skip count applies only to the bucket where the last call stopped, so it is cleared on
    // moving on. After a stop in bucket 1 at table 0 the next call starts with h = 1 and s_e = 0.
    for (h = s_h; h < long(FIB_TABLE_HASHSZ); h++, s_e = 0) {
        e = 0;
        for (fib_table *tb : hlist_entries(&fn->fib_table_hash[h], &fib_table::tb_hlist)) {
            if (e < s_e) {
                e++;
                continue;
            }
            // A table after the first one of this pass starts its own walk afresh.
            if (dumped)
                memset(&w[2], 0, sizeof(long) * 4);
            dumped = true;
            // On a negative result h and e still name the unfinished table, and that is what gets
            // saved for resuming. After a complete walk h equals FIB_TABLE_HASHSZ, so a further
            // call finds nothing left to do.
            err = fib_table_dump(tb, skb, cb, &filter);
            if (err < 0)
                goto out;
            e++;
        }
    }
    err = skb->len;
out:
    rcu_read_unlock();
    w[0] = h;
    w[1] = e;
    return err;
}

// ---- route ioctls -----------------------------------------------------------------------------

// Appends one 4-byte metric attribute at mx + len: the new length.
static int put_metric(u8 *mx, int len, u16 type, u32 v)
{
    // Four bytes of header and four of value make 8 bytes per attribute, with no padding. The
    // caller must provide the room.
    auto *a = reinterpret_cast<nlattr *>(mx + len);
    a->attr_len = u16(nla_attr_size(4));
    a->attr_type = type;
    memcpy(nla_data(a), &v, 4);
    return len + nla_total_size(4);
}

// Translates the old ioctl structure into a fib_config. Clearing cfg comes first so that fc_mx is
// null on each early error and ip_rt_ioctl can free it without a check. Device and address lookups
// here rely on the caller's RTNL.
static int rtentry_to_fib_config(net *n, unsigned int cmd, rtentry *rt, fib_config *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->fc_nlinfo.nl_net = n;
    if (rt->rt_dst.family != 2)
        return -EAFNOSUPPORT;
    u32 addr = rt->rt_dst.addr;
    int plen = 32;
    if (!(rt->rt_flags & RTF_HOST)) {
        u32 mask = rt->rt_genmask.addr;
        // A mask with no family set is tolerated only if it is zero altogether, which then means a
        // default route.
        if (rt->rt_genmask.family != 2) {
            if (mask || rt->rt_genmask.family)
                return -EAFNOSUPPORT;
        }
        if (bad_mask(mask, addr))
            return -EINVAL;
        plen = mask ? __builtin_popcount(mask) : 0;
    }
    cfg->fc_dst_len = u8(plen);
    cfg->fc_dst = addr;
    if (cmd != SIOCDELRT) {
        cfg->fc_nlflags = NLM_F_CREATE;
        cfg->fc_protocol = RTPROT_BOOT;
    }
    // The ioctl metric is one higher than the priority, leaving 0 to mean not given: 1 becomes
    // priority 0 and 101 becomes 100.
    if (rt->rt_metric)
        cfg->fc_priority = u32(rt->rt_metric - 1);
    if (rt->rt_flags & RTF_REJECT) {
        cfg->fc_scope = RT_SCOPE_HOST;
        cfg->fc_type = RTN_UNREACHABLE;
        return 0;
    }
    // Marks the scope as undecided. An add replaces it below by universe or link scope; a delete
    // without a unicast gateway keeps it.
    cfg->fc_scope = RT_SCOPE_NOWHERE;
    cfg->fc_type = RTN_UNICAST;
    if (rt->rt_dev) {
        char devname[16];
        // Copies at most 15 bytes, and the last byte of the buffer is then set to 0, so a longer
        // name is cut but still terminated.
        long len = strncpy_from_user(devname, rt->rt_dev, 15);
        if (len < 0)
            return -EFAULT;
        devname[15] = 0;
        // For eth0:1 the string is cut to eth0 to find the device, then the colon is put back so
        // that the full label can be compared with those of the addresses.
        char *colon = strchr(devname, ':');
        if (colon)
            *colon = 0;
        net_device *dev = __dev_get_by_name(n, devname);
        if (!dev)
            return -ENODEV;
        cfg->fc_oif = dev->ifindex;
        // An alias label names one address of the device: the route's source.
        if (colon) {
            *colon = ':';
            in_device *in_dev = __in_dev_get_rtnl(dev);
            if (!in_dev)
                return -ENODEV;
            in_ifaddr *found = nullptr;
            in_dev_for_each_ifa_rtnl(ifa, in_dev) {
                if (!strcmp(ifa->ifa_label, devname)) {
                    found = ifa;
                    break;
                }
            }
            if (!found)
                return -ENODEV;
            cfg->fc_prefsrc = found->ifa_local;
        }
    }
    u32 gw = rt->rt_gateway.addr;
    if (rt->rt_gateway.family == 2 && gw) {
        cfg->fc_gw4 = gw;
        cfg->fc_gw_family = 2;
        // A gateway that is itself reached by a unicast route leads beyond the link, so the route
        // gets universe scope. For any other gateway type an add falls back to link scope.
        if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type_table(n, gw, RT_TABLE_MAIN) == RTN_UNICAST)
            cfg->fc_scope = RT_SCOPE_UNIVERSE;
    }
    if (!cfg->fc_table)
        cfg->fc_table = RT_TABLE_MAIN;
    // A delete only has to describe the route, so a missing gateway address is no error there and
    // no metrics are built.
    if (cmd == SIOCDELRT)
        return 0;
    if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw_family)
        return -EINVAL;
    if (cfg->fc_scope == RT_SCOPE_NOWHERE)
        cfg->fc_scope = RT_SCOPE_LINK;
    if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
        // Room for all three possible metrics, 24 bytes, though fewer may be used; fc_mx_len tells
        // how many bytes are valid.
        auto *mx = static_cast<u8 *>(kzalloc(3 * nla_total_size(4), GFP_KERNEL));
        if (!mx)
            return -ENOMEM;
        int len = 0;
        // The MTU is turned into a segment size by taking off 40 bytes for the IPv4 and TCP
        // headers, 20 each: 1500 gives 1460.
        if (rt->rt_flags & RTF_MTU)
            len = put_metric(mx, len, RTAX_ADVMSS, u32(rt->rt_mtu - 40));
        if (rt->rt_flags & RTF_WINDOW)
            len = put_metric(mx, len, RTAX_WINDOW, u32(rt->rt_window));
        // The RTT metric is kept scaled by 8, so a value of 100 is stored as 800.
        if (rt->rt_flags & RTF_IRTT)
            len = put_metric(mx, len, RTAX_RTT, u32(rt->rt_irtt) << 3);
        // Ownership of the buffer passes to cfg, and ip_rt_ioctl frees it.
        cfg->fc_mx = reinterpret_cast<nlattr *>(mx);
        cfg->fc_mx_len = len;
    }
    return 0;
}

// Adds or deletes one route for a caller with CAP_NET_ADMIN in the user namespace owning n. RTNL
// covers both the translation and the table change, so the device and address found stay valid in
// between.
int ip_rt_ioctl(net *n, unsigned int cmd, rtentry *rt)
{
    if (cmd != SIOCADDRT && cmd != SIOCDELRT)
        return -EINVAL;
    if (!ns_capable(n->owner_user_ns, CAP_NET_ADMIN))
        return -EPERM;
    fib_config cfg;
    rtnl_lock();
    int err = rtentry_to_fib_config(n, cmd, rt, &cfg);
    if (!err) {
        fib_table *tb = fib_get_table(n, cfg.fc_table);
        if (cmd == SIOCDELRT)
            err = tb ? fib_table_delete(n, tb, &cfg, nullptr) : -ESRCH;
        else
            err = tb ? fib_table_insert(n, tb, &cfg, nullptr) : -ENOBUFS;
    }
    // Runs on success and failure alike, as the metrics were allocated for this call only. On the
    // netlink path fc_mx points into the message instead and must not be freed.
    kfree(cfg.fc_mx);
    rtnl_unlock();
    return err;
}

// ---- the FIB-lookup protocol --------------------------------------------------------------------

static void nl_fib_lookup(net *n, fib_result_nl *frn)
{
    // Stands if no table is found. Otherwise it is replaced by the lookup's own result, and the
    // route fields are filled in only when that is 0.
    frn->err = -ENOENT;
    rcu_read_lock();
    fib_table *tb = fib_get_table(n, frn->tb_id_in == RT_TABLE_LOCAL ? RT_TABLE_LOCAL : RT_TABLE_MAIN);
    if (tb) {
        flowi4 fl4 = {};
        fl4.daddr = frn->fl_addr;
        fl4.flowi4_mark = frn->fl_mark;
        fl4.flowi4_tos = frn->fl_tos & u8(~INET_ECN_MASK);
        fl4.flowi4_scope = frn->fl_scope;
        frn->tb_id = u8(tb->tb_id);
        fib_result res = {};
        local_bh_disable();
        frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
        if (!frn->err) {
            frn->prefixlen = res.prefixlen;
            frn->nh_sel = res.nh_sel;
            frn->type = res.type;
            frn->scope = res.scope;
        }
        local_bh_enable();
    }
    rcu_read_unlock();
}

static void nl_fib_input(skbuff *skb)
{
    net *n = sock_net(skb->sk);
    // First the buffer must hold a header and a request, then the length the header claims must
    // fit the buffer and cover a request too. A message failing either test is dropped without an
    // answer.
    if (skb->len < unsigned(NLMSG_HDRLEN) + sizeof(fib_result_nl))
        return;
    auto *nlh = reinterpret_cast<nlmsghdr *>(skb->data);
    if (skb->len < nlh->nlmsg_len || nlh->nlmsg_len < unsigned(NLMSG_HDRLEN) ||
        nlmsg_len(nlh) < int(sizeof(fib_result_nl)))
        return;
    skbuff *reply = skb_clone(skb, GFP_KERNEL);
    if (!reply)
        return;
    nlh = reinterpret_cast<nlmsghdr *>(reply->data);
    auto *frn = static_cast<fib_result_nl *>(nlmsg_data(nlh));
    // The result is written into the same structure that carried the question, so the reply keeps
    // the request's header and size.
    nl_fib_lookup(n, frn);
    // The reply goes to the port the request came from, taken from the original; the reply's own
    // control block names the kernel, port 0, as sender.
    u32 portid = NETLINK_CB(skb)->portid;
    NETLINK_CB(reply)->portid = 0;
    NETLINK_CB(reply)->dst_group = 0;
    // Does not wait for room in the receiver's queue. netlink_unicast consumes the reply whether
    // or not it is delivered, so it is not freed here.
    netlink_unicast(fib_pernet(n)->fibnl, reply, portid, MSG_DONTWAIT);
}

static int nl_fib_lookup_init(net *n)
{
    netlink_kernel_cfg cfg = {};
    cfg.input = nl_fib_input;
    sock *sk = netlink_kernel_create(n, NETLINK_FIB_LOOKUP, &cfg);
    if (!sk)
        return -EAFNOSUPPORT;
    fib_pernet(n)->fibnl = sk;
    return 0;
}

static void nl_fib_lookup_exit(net *n)
{
    netlink_kernel_release(fib_pernet(n)->fibnl);
    fib_pernet(n)->fibnl = nullptr;
}

// ---- namespaces -------------------------------------------------------------------------------

static int ip_fib_net_init(net *n)
{
    fib_net *fn = fib_pernet(n);
    for (auto &h : fn->fib_table_hash)
        INIT_HLIST_HEAD(&h);
    // The main table comes first because the local one is built on its trie. Both are entered in
    // the buckets only once they exist, so a failure leaves the buckets empty. The bucket numbers
    // must match fib_table_bucket.
    fn->fib_main = fib_trie_table(RT_TABLE_MAIN, nullptr);
    if (!fn->fib_main)
        return -ENOMEM;
    fn->fib_local = fib_trie_table(RT_TABLE_LOCAL, fn->fib_main);
    if (!fn->fib_local) {
        kfree(fn->fib_main);
        return -ENOMEM;
    }
    hlist_add_head_rcu(&fn->fib_local->tb_hlist, &fn->fib_table_hash[1]);
    hlist_add_head_rcu(&fn->fib_main->tb_hlist, &fn->fib_table_hash[0]);
    return 0;
}

static void ip_fib_net_exit(net *n)
{
    fib_net *fn = fib_pernet(n);
    rtnl_lock();
    // Goes from the highest bucket down so that the local table, in bucket 1, is gone before the
    // main table whose trie it may still use.
    for (int h = int(FIB_TABLE_HASHSZ) - 1; h >= 0; h--) {
        hlist_node *node = fn->fib_table_hash[h].first;
        while (node) {
            // Read before the table is freed, since the node is embedded in it.
            hlist_node *next = node->next;
            fib_table *tb = container_of(node, fib_table, tb_hlist);
            hlist_del(node);
            fib_table_flush(n, tb, true);
            fib_free_table(tb);
            node = next;
        }
    }
    rtnl_unlock();
}

// Sets up one namespace in steps. A failure jumps to the label that undoes the steps already
// completed, in reverse order, so a new step needs its undo at the matching place.
static int fib_net_init(net *n)
{
    fib_net *fn = fib_pernet(n);
    fn->fib_seq = 0;
    fib_notifier_ops *ops = fib_notifier_ops_register(&fib4_notifier_ops_template, n);
    if (IS_ERR(ops))
        return int(PTR_ERR(ops));
    fn->notifier_ops = ops;
    int err = ip_fib_net_init(n);
    if (err)
        goto out_notifier;
    err = fib4_semantics_init(n);
    if (err)
        goto out_tables;
    err = nl_fib_lookup_init(n);
    if (err)
        goto out_semantics;
    err = fib_proc_init(n);
    if (err)
        goto out_nl;
    return 0;
out_nl:
    nl_fib_lookup_exit(n);
out_semantics:
    fib4_semantics_exit(n);
out_tables:
    ip_fib_net_exit(n);
out_notifier:
    fib_notifier_ops_unregister(fn->notifier_ops);
    return err;
}

// Closes what user space can reach, the proc files and the lookup socket, while the tables still
// exist. fib_net_exit_batch then takes down the tables.
static void fib_net_exit(net *n)
{
    fib_proc_exit(n);
    nl_fib_lookup_exit(n);
}

static void fib_net_exit_batch(list_head *net_list)
{
    for (net *n : list_entries(net_list, &net::exit_link)) {
        // Tables go first: flushing them releases routes and may notify, so the notifier
        // operations and the route semantics state must outlive it.
        ip_fib_net_exit(n);
        fib_notifier_ops_unregister(fib_pernet(n)->notifier_ops);
        fib4_semantics_exit(n);
    }
}

// The id and size make the namespace core allocate a fib_net per namespace and store its index in
// fib_net_id, which fib_pernet depends on.
static constinit pernet_operations fib_net_ops = {
    .list = {},
    .init = fib_net_init,
    .pre_exit = nullptr,
    .exit = fib_net_exit,
    .exit_batch = fib_net_exit_batch,
    .exit_rtnl = nullptr,
    .id = &fib_net_id,
    .size = sizeof(fib_net),
};

// The unlocked flags mean the handlers are called without RTNL: the two changing ones take it
// themselves, the dump relies on RCU.
static const rtnl_msg_handler fib_rtnl_msg_handlers[] = {
    {.owner = nullptr, .protocol = 2, .msgtype = RTM_NEWROUTE, .doit = inet_rtm_newroute, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = 2, .msgtype = RTM_DELROUTE, .doit = inet_rtm_delroute, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = 2, .msgtype = RTM_GETROUTE, .doit = nullptr, .dumpit = inet_dump_fib,
     .flags = RTNL_FLAG_DUMP_UNLOCKED | RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
};

int ip_fib_init()
{
    // The per-namespace notifier state the IPv4 family registers its operations in.
    int ret = fib_notifier_init();
    if (ret)
        return ret;
    // Must come before the registration below, which runs fib_net_init for namespaces that already
    // exist and so creates tries at once. The same holds for the notifier state above.
    fib_trie_init();
    int err = register_pernet_subsys(&fib_net_ops);
    if (err)
        return err;
    // Event handlers are hooked up only after the per-namespace tables exist, since an event leads
    // straight to inserts and lookups in them.
    register_netdevice_notifier(&fib_netdev_notifier);
    register_inetaddr_notifier(&fib_inetaddr_notifier);
    err = rtnl_register_many(fib_rtnl_msg_handlers);
    if (err)
        return err;
    return nexthop_init();
}

} // namespace vorel
