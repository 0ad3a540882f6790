// The IPv6 routing tree and route cache entries: the route record (fib6_info) with its embedded
// nexthop, the binary radix tree of prefixes (fib6_node) each holding its routes in a list
// ordered by metric, the namespace's table, the resumable walker, the flow key (flowi6), the
// route cache entry (rt6_info, a dst_entry with the IPv6 part) and the lookup interface.
#pragma once

#include <vorel/atomic.h>
#include <vorel/dst.h>
#include <vorel/fib_notifier.h>
#include <vorel/flow.h>
#include <vorel/inetpeer.h>
#include <vorel/ip_fib.h>
#include <vorel/ipv6.h>
#include <vorel/list.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/spinlock.h>
#include <vorel/sysctl.h>
#include <vorel/types.h>
#include <uapi/vorel/route.h>

namespace vorel {

struct nexthop;
struct netlink_extack;
struct seq_operations;
struct skbuff;
struct sock;
struct flow_keys;
struct netlink_callback;

// ---- route flags and types ------------------------------------------------------------------------

// RTF_UP (0x1), RTF_GATEWAY (0x2) and RTF_REJECT (0x200) are the route ioctls' (ip_fib.h).
constexpr u32 RTF_DYNAMIC = 0x00000010;
constexpr u32 RTF_MODIFIED = 0x00000020;
constexpr u32 RTF_DEFAULT = 0x00010000;
constexpr u32 RTF_ADDRCONF = 0x00040000;
constexpr u32 RTF_PREFIX_RT = 0x00080000;
constexpr u32 RTF_ANYCAST = 0x00100000;
constexpr u32 RTF_NONEXTHOP = 0x00200000;
constexpr u32 RTF_EXPIRES = 0x00400000;
constexpr u32 RTF_CACHE = 0x01000000;
constexpr u32 RTF_PREF_MASK = 0x18000000;
constexpr u32 RTF_PCPU = 0x40000000;
constexpr u32 RTF_LOCAL = 0x80000000;
inline constexpr u32 RTF_PREF(u32 pref) { return pref << 27; }

// Route types: the RTN_* numbers of the route messages.
constexpr u32 RT6_TABLE_MAIN = 254, RT6_TABLE_LOCAL = 255;

// Lookup flags.
constexpr int RT6_LOOKUP_IFACE = 0x00000001;
constexpr int RT6_LOOKUP_REACHABLE = 0x00000002;
constexpr int RT6_LOOKUP_HAS_SADDR = 0x00000004;
constexpr int RT6_LOOKUP_SRCPREF_TMP = 0x00000008;
constexpr int RT6_LOOKUP_SRCPREF_PUBLIC = 0x00000010;
constexpr int RT6_LOOKUP_SRCPREF_COA = 0x00000020;
constexpr int RT6_LOOKUP_IGNORE_LINKSTATE = 0x00000040;
constexpr int RT6_LOOKUP_DST_NOREF = 0x00000080;

// Nexthop flags of the common part: the RTNH_F_* bits of the route messages.

// Node flags.
constexpr u16 FN_TOP_ROOT = 0x0001, FN_ROOT = 0x0002, FN_ROUTES = 0x0004;

// ---- the flow key ---------------------------------------------------------------------------------

struct flowi6 {
    int flowi6_oif;
    int flowi6_iif;
    u32 flowi6_mark;
    u8 flowi6_proto;
    u8 flowi6_flags;
    u64 flowi6_tun_id;
    kuid_t flowi6_uid;
    in6_addr daddr;
    in6_addr saddr;
    u32 flowlabel; // traffic class and flow label (the header's low 28 bits), network order
    flowi_uli uli;
    u32 mp_hash;
};

// ---- routes ---------------------------------------------------------------------------------------

struct rt6_info;
struct fib6_node;
struct fib6_table;
struct fib6_info;

struct rt6key {
    in6_addr addr;
    int plen;
};

// The IPv6 nexthop: the common part, then the per-processor route copy (one processor: one
// slot) and the exception table (include/vorel/ip6_route.h; bit 0 marks it flushed for good).
struct fib6_nh {
    fib_nh_common nh_common;
    rt6_info *rt6i_pcpu;  // the copy handed to lookups, or null
    void *rt6i_exception_bucket;
};

struct fib6_info {
    struct fib6_table *fib6_table;
    fib6_info *fib6_next;     // the node's list (RCU)
    struct fib6_node *fib6_node; // null: not in the tree
    list_head fib6_siblings;  // the multipath group
    unsigned int fib6_nsiblings;
    refcount_t fib6_ref;
    unsigned long expires;
    hlist_node gc_link;       // on the table's collection list (unhashed: not)
    dst_metrics *fib6_metrics;
    rt6key fib6_dst;
    u32 fib6_flags;
    rt6key fib6_src;
    rt6key fib6_prefsrc;
    u32 fib6_metric;
    u8 fib6_protocol;
    u8 fib6_type;
    u8 offload, trap, offload_failed;
    u8 should_flush : 1, dst_nocount : 1, dst_nopolicy : 1, fib6_destroying : 1;
    list_head purge_link;
    rcu_head rcu;
    nexthop *nh;
    struct fib6_nh fib6_nh[]; // present when nh is null
};

struct fib6_node {
    fib6_node *parent;
    fib6_node *left;
    fib6_node *right;
    fib6_info *leaf;
    u16 fn_bit;
    u16 fn_flags;
    int fn_sernum;
    fib6_info *rr_ptr;
    rcu_head rcu;
};

struct fib6_table {
    hlist_node tb6_hlist;
    u32 tb6_id;
    spinlock_t tb6_lock;
    fib6_node tb6_root;
    inet_peer_base tb6_peers;
    unsigned int flags;
    unsigned int fib_seq;
    hlist_head tb6_gc_hlist;
};
constexpr unsigned int RT6_TABLE_HAS_DFLT_ROUTER = 0x1;

struct rt6_statistics {
    u32 fib_nodes;
    u32 fib_route_nodes;
    u32 fib_rt_entries;
    u32 fib_rt_cache;
    u32 fib_discarded_routes;
    atomic_t fib_rt_alloc;
};

// Walker states.
enum fib6_walk_state { FWS_L = 0, FWS_R = 1, FWS_C = 2, FWS_U = 3 };

struct fib6_walker {
    list_head lh;
    fib6_node *root, *node;
    fib6_info *leaf;
    fib6_walk_state state;
    unsigned int skip;
    unsigned int count;
    unsigned int skip_in_node;
    int (*func)(fib6_walker *w);
    void *args;
};

// The route cache entry.
struct rt6_info {
    dst_entry dst;
    fib6_info *from;          // origin (RCU, holding a reference), or null
    int sernum;               // nonzero: valid while it equals the namespace serial number
    rt6key rt6i_dst;
    rt6key rt6i_src;
    in6_addr rt6i_gateway;
    inet6_dev *rt6i_idev;     // held, or null
    u32 rt6i_flags;
};

// What a lookup chooses.
struct fib6_result {
    fib6_nh *nh;
    fib6_info *f6i;
    u32 fib6_flags;
    u8 fib6_type;
};

inline fib6_nh *fib6_info_nh(fib6_info *f6i) { return f6i->fib6_nh; }
inline net_device *fib6_info_nh_dev(fib6_info *f6i) { return f6i->fib6_nh->nh_common.nhc_dev; }
inline bool fib6_nh_has_gw(const fib6_nh *nh) { return nh->nh_common.nhc_gw_family != 0; }
inline const in6_addr *fib6_nh_gw(const fib6_nh *nh) { return reinterpret_cast<const in6_addr *>(nh->nh_common.nhc_gw.ipv6); }
inline void fib6_info_hold(fib6_info *f6i) { refcount_inc(&f6i->fib6_ref); }
inline bool fib6_info_hold_safe(fib6_info *f6i) { return refcount_inc_not_zero(&f6i->fib6_ref); }
void fib6_info_release(fib6_info *f6i);
inline bool fib6_requires_src(const fib6_info *) { return false; }
// Whether a route may join a multipath group: no address-configuration flag, no nexthop object,
// a gateway.
inline bool fib6_qualify_for_ecmp(const fib6_info *f6i)
{
    return !(f6i->fib6_flags & RTF_ADDRCONF) && !f6i->nh && fib6_nh_has_gw(&f6i->fib6_nh[0]);
}
inline void fib6_set_expires(fib6_info *f6i, unsigned long expires)
{
    f6i->expires = expires;
    f6i->fib6_flags |= RTF_EXPIRES;
}
inline void fib6_clean_expires(fib6_info *f6i)
{
    f6i->fib6_flags &= ~RTF_EXPIRES;
    f6i->expires = 0;
}
bool fib6_check_expired(const fib6_info *f6i);

inline inet6_dev *__in6_dev_get(const net_device *dev) { return dev ? READ_ONCE(dev->ip6_ptr) : nullptr; }
inline inet6_dev *in6_dev_get(const net_device *dev)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (idev)
        in6_dev_hold(idev);
    return idev;
}

// ---- the tree (net/ipv6/ip6_fib.cpp) --------------------------------------------------------------

// The read-only metrics record routes share until one is set.
extern dst_metrics fib6_default_metrics;
fib6_info *fib6_info_alloc(gfp_t gfp, bool with_fib6_nh);
// Releases an embedded nexthop: its per-processor copy and its device.
void fib6_nh_release(fib6_nh *fib6_nh);
void fib6_nh_release_dsts(fib6_nh *fib6_nh);
struct fib6_config;
int fib6_nh_init(net *net, fib6_nh *fib6_nh, fib6_config *cfg, gfp_t gfp_flags, netlink_extack *extack);
// Spreads the multipath hash range over a sibling group by the nexthops' weights.
void rt6_multipath_rebalance(fib6_info *rt);
size_t ipv6_route_iter_size();
int fib6_add(fib6_node *root, fib6_info *rt, nl_info *info, netlink_extack *extack);
int fib6_del(fib6_info *rt, nl_info *info);
fib6_node *fib6_node_lookup(fib6_node *root, const in6_addr *daddr, const in6_addr *saddr);
fib6_node *fib6_locate(fib6_node *root, const in6_addr *daddr, int dst_len, const in6_addr *saddr, int src_len,
                       bool exact_match);
fib6_node *fib6_backtrack(fib6_node *fn, const in6_addr *saddr);
fib6_table *fib6_get_table(net *net, u32 id);
fib6_table *fib6_new_table(net *net, u32 id);
int fib6_lookup(net *net, int oif, flowi6 *fl6, fib6_result *res, int flags);
using pol_lookup_t = rt6_info *(net *net, fib6_table *table, flowi6 *fl6, const skbuff *skb, int flags);
dst_entry *fib6_rule_lookup(net *net, flowi6 *fl6, const skbuff *skb, int flags, pol_lookup_t *lookup);
int fib6_new_sernum(net *net);
void fib6_update_sernum(net *net, fib6_info *rt);
void fib6_update_sernum_upto_root(net *net, fib6_info *rt);
void fib6_metric_set(fib6_info *f6i, int metric, u32 val);
inline u32 fib6_metric_get(const fib6_info *f6i, int metric) { return f6i->fib6_metrics->metrics[metric - 1]; }
void fib6_add_gc_list(fib6_info *f6i);
void fib6_remove_gc_list(fib6_info *f6i);
void fib6_may_remove_gc_list(net *net, fib6_info *f6i);
int fib6_walk(net *net, fib6_walker *w);
int fib6_walk_continue(fib6_walker *w);
void fib6_clean_all(net *net, int (*func)(fib6_info *, void *arg), void *arg);
void fib6_clean_all_skip_notify(net *net, int (*func)(fib6_info *, void *arg), void *arg);
void fib6_flush_trees(net *net);
void fib6_run_gc(unsigned long expires, net *net, bool force);
void fib6_force_start_gc(net *net);
int inet6_dump_fib(skbuff *skb, netlink_callback *cb);
int fib6_tables_dump(net *net, notifier_block *nb, netlink_extack *extack);
unsigned int fib6_tables_seq_read(const net *net);
extern const seq_operations ipv6_route_seq_ops;
int call_fib6_entry_notifiers(net *net, unsigned long event, fib6_info *rt, netlink_extack *extack);
int call_fib6_multipath_entry_notifiers(net *net, unsigned long event, fib6_info *rt, unsigned int nsiblings,
                                        netlink_extack *extack);
int call_fib6_entry_notifiers_replace(net *net, fib6_info *rt);
int fib6_init();
void fib6_gc_cleanup();
// The route message writer (RTM_NEWROUTE/RTM_DELROUTE) the tree multicasts its changes with,
// and the dump's writer: -1 when the route is done (written, or nothing to write), else the
// number of its items written before the message filled up.
struct rt6_rtnl_dump_arg {
    skbuff *skb;
    netlink_callback *cb;
    struct net *net;
    bool prefix_only;
    fib_dump_filter filter;
};
int rt6_dump_route(fib6_info *rt, void *p_arg, unsigned int skip);
// One route message for a route, or (with dst) for a looked-up entry toward dest: 0 or
// -EMSGSIZE; the buffer size that holds one.
int rt6_fill_node(net *net, skbuff *skb, fib6_info *rt, dst_entry *dst, const in6_addr *dest, const in6_addr *src,
                  int iif, int type, u32 portid, u32 seq, unsigned int flags);
size_t rt6_nlmsg_size(fib6_info *f6i);
int ip6_route_rtnl_register();
void inet6_rt_notify(int event, fib6_info *rt, nl_info *info, unsigned int nlm_flags);

// ---- FIB notifier glue (net/ipv6/fib6_notifier.cpp) ----------------------------------------------

struct fib6_entry_notifier_info {
    fib_notifier_info info; // first
    fib6_info *rt;
    unsigned int nsiblings;
};
int fib6_notifier_init(net *net);
void fib6_notifier_exit(net *net);
int call_fib6_notifier(notifier_block *nb, unsigned long event, fib_notifier_info *info);
int call_fib6_notifiers(net *net, unsigned long event, fib_notifier_info *info);

// ---- lookups and route cache entries (net/ipv6/route.cpp) ------------------------------------------

int fib6_table_lookup(net *net, fib6_table *table, int oif, flowi6 *fl6, fib6_result *res, int strict);
void fib6_select_path(const net *net, fib6_result *res, flowi6 *fl6, int oif, bool have_oif_match,
                      const skbuff *skb, int strict);
u32 rt6_multipath_hash(const net *net, const flowi6 *fl6, const skbuff *skb, flow_keys *flkeys);
int rt6_score_route(const fib6_nh *nh, u32 fib6_flags, int oif, int strict);
rt6_info *ip6_pol_route(net *net, fib6_table *table, int oif, flowi6 *fl6, const skbuff *skb, int flags);
rt6_info *ip6_pol_route_lookup(net *net, fib6_table *table, flowi6 *fl6, const skbuff *skb, int flags);
void ip6_route_input(skbuff *skb);
dst_entry *ip6_route_input_lookup(net *net, net_device *dev, flowi6 *fl6, const skbuff *skb, int flags);
dst_entry *ip6_route_output_flags(net *net, const sock *sk, flowi6 *fl6, int flags);
inline dst_entry *ip6_route_output(net *net, const sock *sk, flowi6 *fl6) { return ip6_route_output_flags(net, sk, fl6, 0); }
rt6_info *rt6_lookup(net *net, const in6_addr *daddr, const in6_addr *saddr, int oif, const skbuff *skb, int strict);
dst_entry *ip6_route_lookup(net *net, flowi6 *fl6, const skbuff *skb, int flags);
rt6_info *ip6_dst_alloc(net *net, net_device *dev, int flags);
bool rt6_check_expired(const rt6_info *rt);
void rt6_uncached_list_add(rt6_info *rt);
void rt6_uncached_list_del(rt6_info *rt);
dst_entry *ip6_blackhole_route(net *net, dst_entry *dst_orig);
dst_entry *icmp6_dst_alloc(net_device *dev, flowi6 *fl6);
neighbour *ip6_neigh_lookup(const in6_addr *gw, net_device *dev, skbuff *skb, const void *daddr);
int ip6_pkt_discard(skbuff *skb);
int ip6_pkt_discard_out(net *net, sock *sk, skbuff *skb);
int ip6_pkt_prohibit(skbuff *skb);
int ip6_pkt_prohibit_out(net *net, sock *sk, skbuff *skb);
// The validity check's cookie of an entry: its serial number, or its origin's node's.
u32 rt6_get_cookie(const rt6_info *rt);
void rt6_dst_from_link_failure(rt6_info *rt);
// The start-up of the IPv6 layer (an initcall).
int inet6_init();
int ip6_route_init();
void ip6_route_init_special_entries();
void ip6_route_cleanup();
ctl_table *ipv6_route_sysctl_init(net *net);
size_t ipv6_route_sysctl_table_size(net *net);
int ipv6_sysctl_rtcache_flush(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// The statistics blocks a device's IPv6 state and a namespace count into.
void ip6_count(net *net, inet6_dev *idev, int field);

} // namespace vorel
