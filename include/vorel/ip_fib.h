// The IPv4 forwarding information base: the route tables of each namespace (a level- and
// path-compressed trie shared by the main and local tables), the shared route meaning records
// (fib_info) with their nexthops, lookups, route messages, the FIB-lookup protocol and the
// address-implied routes.  Addresses marked "network order" hold the bytes as on the wire.
#pragma once

#include <uapi/vorel/netlink.h>
#include <uapi/vorel/route.h>
#include <vorel/atomic.h>
#include <vorel/byteorder.h>
#include <vorel/fib_notifier.h>
#include <vorel/flow.h>
#include <vorel/list.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/types.h>

namespace vorel {

struct net;
struct net_device;
struct netlink_callback;
struct netlink_extack;
struct nlattr;

struct nexthop;
struct sock;
struct skbuff;
struct seq_file;

inline u32 fib_ntohl(u32 raw) { return be32_to_cpu(be32{raw}); }
inline u32 fib_htonl(u32 v) { return cpu_to_be32(v).raw; }

// Lookup flags.
constexpr unsigned FIB_LOOKUP_NOREF = 1;
constexpr unsigned FIB_LOOKUP_IGNORE_LINKSTATE = 2;

// The ToS bits a route may match (the DS field without ECN) and those a lookup compares.
constexpr u8 IPTOS_RT_MASK = 0x1c;
constexpr u8 INET_ECN_MASK = 0x03;

// The nexthop part shared with nexthop objects.
struct fib_nh_common {
    net_device *nhc_dev;
    int nhc_oif;
    u8 nhc_scope;
    u8 nhc_family;
    u8 nhc_gw_family;
    u8 nhc_flags;
    void *nhc_lwtstate; // always null
    union {
        u32 ipv4; // network order
        u8 ipv6[16];
    } nhc_gw;
    int nhc_weight;
    atomic_t nhc_upper_bound;
    // The routes made through this nexthop (net/ipv4/route.cpp): the exception table, the
    // cached input route and the cached output route (one CPU: one output slot).
    struct fnhe_hash_bucket *nhc_exceptions;
    struct rtable *nhc_rth_input;
    struct rtable *nhc_rth_output;
};

struct fib_info;

// The IPv4 nexthop embedded in a fib_info.
struct fib_nh {
    fib_nh_common nh_common;
    hlist_node nh_hash; // in the namespace's by-device hash
    fib_info *nh_parent;
    u32 nh_saddr; // cached source, network order
    int nh_saddr_genid;
};

// A metrics record: 17 slots (metric type - 1) and a reference count.
struct dst_metrics;

// A shared route meaning.
struct fib_info {
    hlist_node fib_hash;
    hlist_node fib_lhash;
    list_head nh_list; // in the nexthop object's user list
    net *fib_net;
    refcount_t fib_treeref;
    refcount_t fib_clntref;
    unsigned int fib_flags;
    u8 fib_dead;
    u8 fib_protocol;
    u8 fib_scope;
    u8 fib_type;
    u32 fib_prefsrc; // network order
    u32 fib_tb_id;
    u32 fib_priority;
    dst_metrics *fib_metrics;
    int fib_nhs;
    bool fib_nh_is_v6;
    bool nh_updated;
    bool pfsrc_removed;
    nexthop *nh;
    rcu_head rcu;
    fib_nh nhs[1];
};

struct fib_alias;
struct fib_table;

// A lookup's answer.
struct fib_result {
    u32 prefix; // network order
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    u32 tclassid;
    u8 dscp;
    fib_nh_common *nhc;
    fib_info *fi;
    fib_table *table;
    hlist_head *fa_head;
};

// What route messages are built from.
struct fib_rt_info {
    fib_info *fi;
    u32 tb_id;
    u32 dst; // network order
    int dst_len;
    u8 dscp;
    u8 type;
    u8 offload : 1;
    u8 trap : 1;
    u8 offload_failed : 1;
};

// The request that caused a change, for notifications.
struct nl_info {
    nlmsghdr *nlh;
    net *nl_net;
    u32 portid;
    u8 skip_notify : 1;
    u8 skip_notify_kernel : 1;
};

// A route configuration.
struct fib_config {
    u8 fc_dst_len;
    u8 fc_dscp;
    u8 fc_protocol;
    u8 fc_scope;
    u8 fc_type;
    u8 fc_gw_family;
    u32 fc_table;
    u32 fc_dst; // network order
    union {
        u32 fc_gw4; // network order
        u8 fc_gw6[16];
    };
    int fc_oif;
    u32 fc_flags;
    u32 fc_priority;
    u32 fc_prefsrc; // network order
    u32 fc_nh_id;
    nlattr *fc_mx;
    void *fc_mp;
    int fc_mx_len;
    int fc_mp_len;
    u32 fc_flow;
    u32 fc_nlflags;
    nl_info fc_nlinfo;
    nlattr *fc_encap;
    u16 fc_encap_type;
};

// A route table.
struct fib_table {
    hlist_node tb_hlist;
    u32 tb_id;
    int tb_num_default;
    rcu_head rcu;
    unsigned long *tb_data;
    unsigned long __data[1];
};

// Dump filter of route dumps.
struct fib_dump_filter {
    u32 table_id;
    bool filter_set;
    bool dump_routes;
    bool dump_exceptions;
    bool rtnl_held;
    u8 protocol;
    u8 rt_type;
    unsigned int flags;
    net_device *dev;
};

// Route notifier information.
struct fib_entry_notifier_info {
    fib_notifier_info info;
    u32 dst; // host order
    int dst_len;
    fib_info *fi;
    u8 dscp;
    u8 type;
    u32 tb_id;
};
struct fib_nh_notifier_info {
    fib_notifier_info info;
    fib_nh *nh;
};

// The per-namespace FIB state.
constexpr unsigned FIB_TABLE_HASHSZ = 2;
constexpr unsigned FIB_NH_DEVHASH_SIZE = 256;
struct fib_net {
    hlist_head fib_table_hash[FIB_TABLE_HASHSZ];
    fib_table *fib_main, *fib_local;
    sock *fibnl;
    bool fib_has_custom_local_routes;
    fib_notifier_ops *notifier_ops;
    unsigned int fib_seq;
    hlist_head *fib_info_hash;
    unsigned int fib_info_hash_bits;
    unsigned int fib_info_cnt;
    u32 hash_mix;
    hlist_head nh_devhash[FIB_NH_DEVHASH_SIZE];
    void *nexthop; // nexthop objects (net/ipv4/nexthop.cpp)
};
fib_net *fib_pernet(const net *net);

// Route type properties.
struct fib_prop {
    int error;
    u8 scope;
};
extern const fib_prop fib_props[RTN_MAX + 1];

// ---- the trie (net/ipv4/fib_trie.cpp) -----------------------------------------------------

void fib_trie_init();
fib_table *fib_trie_table(u32 id, fib_table *alias);
int fib_table_lookup(fib_table *tb, const flowi4 *flp, fib_result *res, int fib_flags);
int fib_table_insert(net *net, fib_table *tb, fib_config *cfg, netlink_extack *extack);
int fib_table_delete(net *net, fib_table *tb, fib_config *cfg, netlink_extack *extack);
int fib_table_flush(net *net, fib_table *tb, bool flush_all);
void fib_table_flush_external(fib_table *tb);
fib_table *fib_trie_unmerge(fib_table *main_tb);
void fib_free_table(fib_table *tb);
int fib_table_dump(fib_table *tb, skbuff *skb, netlink_callback *cb, fib_dump_filter *filter);
int fib_notify(net *net, notifier_block *nb, netlink_extack *extack);
void fib_info_notify_update(net *net, nl_info *info);
void fib_alias_hw_flags_set(net *net, const fib_rt_info *fri);
int fib_proc_init(net *net);
void fib_proc_exit(net *net);

// ---- route meanings (net/ipv4/fib_semantics.cpp) ------------------------------------------

fib_info *fib_create_info(fib_config *cfg, netlink_extack *extack);
void fib_release_info(fib_info *fi);
void free_fib_info(fib_info *fi);
inline void fib_info_hold(fib_info *fi) { refcount_inc(&fi->fib_clntref); }
inline void fib_info_put(fib_info *fi)
{
    if (refcount_dec_and_test(&fi->fib_clntref))
        free_fib_info(fi);
}
dst_metrics *ip_fib_metrics_init(nlattr *fc_mx, int fc_mx_len, netlink_extack *extack);
void ip_fib_metrics_put(dst_metrics *m);
int fib_check_nh(net *net, fib_nh *nh, u32 table, u8 scope, netlink_extack *extack);
int fib_nh_match(net *net, fib_config *cfg, fib_info *fi, netlink_extack *extack);
bool fib_metrics_match(fib_config *cfg, fib_info *fi);
fib_nh_common *fib_info_nhc(fib_info *fi, int nhsel);
unsigned int fib_info_num_path(const fib_info *fi);
bool fib_info_nh_uses_dev(fib_info *fi, const net_device *dev);
void fib_select_path(net *net, fib_result *res, flowi4 *fl4);
// The same for the packet skb that is being routed (no path depends on the packet here).
inline void fib_select_path(net *net, fib_result *res, flowi4 *fl4, const skbuff *) { fib_select_path(net, res, fl4); }
u32 fib_result_prefsrc(net *net, fib_result *res);
u32 fib_info_update_nhc_saddr(net *net, fib_nh_common *nhc, unsigned char scope);
int fib_sync_down_dev(net_device *dev, unsigned long event, bool force);
int fib_sync_down_addr(net_device *dev, u32 local);
int fib_sync_up(net_device *dev, unsigned char nh_flags);
int fib_dump_info(skbuff *skb, u32 portid, u32 seq, int event, const fib_rt_info *fri, unsigned int flags);
size_t fib_nlmsg_size(fib_info *fi);
void rtmsg_fib(int event, u32 key, fib_alias *fa, int dst_len, u32 tb_id, const nl_info *info, unsigned int nlm_flags);
int fib4_semantics_init(net *net);
void fib4_semantics_exit(net *net);
bool fib_nh_usable(const fib_nh_common *nhc, const flowi4 *flp, int fib_flags);

// ---- the front end (net/ipv4/fib_frontend.cpp) --------------------------------------------

int ip_fib_init();
fib_table *fib_get_table(net *net, u32 id);
fib_table *fib_new_table(net *net, u32 id);
int fib_lookup(net *net, const flowi4 *flp, fib_result *res, unsigned int flags);
unsigned int inet_addr_type(net *net, u32 addr);
unsigned int inet_dev_addr_type(net *net, const net_device *dev, u32 addr);
unsigned int inet_addr_type_table(net *net, u32 addr, u32 tb_id);
unsigned int inet_addr_type_dev_table(net *net, const net_device *dev, u32 addr);
bool ip_ignore_linkdown(const net_device *dev);
int call_fib4_notifier(notifier_block *nb, unsigned long event, fib_notifier_info *info);
int call_fib4_notifiers(net *net, unsigned long event, fib_notifier_info *info);
void fib_flush(net *net);
int fib_unmerge(net *net);
int fib_disable_ip(net_device *dev, unsigned long event, bool force);
int ip_rt_ioctl(net *net, unsigned int cmd, struct rtentry *rt);

// ---- routes from addresses, source validation ---------------------------------------------

struct in_device;
struct in_ifaddr;

// The local, broadcast and prefix routes an address implies, added when it comes up on an up
// device, removed when it goes (unless another address of the device still needs them), and
// the prefix route moved to a new priority.  RTNL held.
void fib_add_ifaddr(in_ifaddr *ifa);
void fib_del_ifaddr(in_ifaddr *ifa, in_ifaddr *iprim);
void fib_modify_prefix_metric(in_ifaddr *ifa, u32 new_metric);

// Reverse-path check of a received packet's source src (sent to dst, with DS field dscp,
// arriving on dev with IPv4 state in_dev; oif is the interface it would be answered through,
// 0 for none).  Returns 0, or 1 when the reverse route's nexthop is on the link itself (scope
// host or beyond), with *itag set to 0; or a negated drop reason: the reverse path leaves by
// another device or does not exist (16), the source is a local address (87), the source is
// not a unicast address (88).  Called under RCU.
int fib_validate_source(skbuff *skb, u32 src, u32 dst, u8 dscp, int oif, net_device *dev, in_device *in_dev,
                        u32 *itag);
constexpr int FIB_RPF_DROP_RPFILTER = 16;
constexpr int FIB_RPF_DROP_LOCAL_SOURCE = 87;
constexpr int FIB_RPF_DROP_INVALID_SOURCE = 88;

// The local address a reply to the received packet skb should come from (network order).
// Called under RCU with the packet's route set.
u32 fib_compute_spec_dst(skbuff *skb);

// Exceptions of the device's nexthops follow an MTU change from orig_mtu to the device's MTU.
void fib_sync_mtu(net_device *dev, u32 orig_mtu);
void fib_nhc_update_mtu(fib_nh_common *nhc, u32 new_mtu, u32 orig_mtu);

// 0 when a live nexthop on dev has gateway gw (network order), else -1.
int ip_fib_check_default(u32 gw, net_device *dev);

// Among the default routes of the result's leaf, the first live gateway in turn (called by
// fib_select_path for an unbound flow that matched a default route of a table with several).
void fib_select_default(const flowi4 *flp, fib_result *res);

// The route ioctl record.
struct rt_sockaddr {
    u16 family;
    u16 port;
    u32 addr; // network order
    u8 zero[8];
};
struct rtentry {
    unsigned long rt_pad1;
    rt_sockaddr rt_dst;
    rt_sockaddr rt_gateway;
    rt_sockaddr rt_genmask;
    unsigned short rt_flags;
    short rt_pad2;
    unsigned long rt_pad3;
    void *rt_pad4;
    short rt_metric;
    char *rt_dev; // user pointer
    unsigned long rt_mtu;
    unsigned long rt_window;
    unsigned short rt_irtt;
};
constexpr unsigned int SIOCADDRT = 0x890B, SIOCDELRT = 0x890C;
constexpr unsigned short RTF_UP = 0x0001, RTF_GATEWAY = 0x0002, RTF_HOST = 0x0004, RTF_MTU = 0x0040,
                         RTF_WINDOW = 0x0080, RTF_IRTT = 0x0100, RTF_REJECT = 0x0200;

} // namespace vorel
