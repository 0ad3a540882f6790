// Routing netlink in the kernel: the mutex that serialises network configuration (RTNL), the
// table of message handlers per family and type, the dispatcher of protocol 0, the sending
// services the handlers share and the registries of per-family link attribute operations and of
// link kinds (net/core/rtnetlink.cpp).
#pragma once

#include <uapi/vorel/if_link.h>
#include <uapi/vorel/neighbour.h>
#include <uapi/vorel/rtnetlink.h>
#include <vorel/bug.h>
#include <vorel/list.h>
#include <vorel/netlink.h>
#include <vorel/refcount.h>
#include <vorel/srcu.h>
#include <vorel/types.h>

namespace vorel {

struct net;
struct net_device;
struct nlattr;
struct sock;

// ---- the lock ----------------------------------------------------------------------------------

void rtnl_lock();
// Nonzero when a fatal signal (any signal) interrupted the wait.
int rtnl_lock_killable();
int rtnl_lock_interruptible();
// Nonzero when taken.
int rtnl_trylock();
bool rtnl_is_locked();
// Releases the lock through the device todo processing, which completes pending device
// unregistrations after the release.
void rtnl_unlock();
// Releases the lock, then frees the packets queued with rtnl_kfree_skbs.
void __rtnl_unlock();
// Decrements the counter; true with RTNL held when it reached zero.
bool refcount_dec_and_rtnl_lock(refcount_t *r);
// Queues the chain head..tail to be freed after RTNL is released (nothing for a null end).
void rtnl_kfree_skbs(skbuff *head, skbuff *tail);

#define ASSERT_RTNL() WARN_ONCE(!::vorel::rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__)

// ---- handlers ------------------------------------------------------------------------------------

using rtnl_doit_func = int (*)(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
using rtnl_dumpit_func = int (*)(skbuff *skb, netlink_callback *cb);

// Flags of a handler.
constexpr u32 RTNL_FLAG_DOIT_UNLOCKED = 1;   // its doit runs without RTNL
constexpr u32 RTNL_FLAG_BULK_DEL_SUPPORTED = 2; // it takes bulk deletions
constexpr u32 RTNL_FLAG_DUMP_UNLOCKED = 4;   // its dump runs without RTNL
constexpr u32 RTNL_FLAG_DUMP_SPLIT_NLM_DONE = 8; // the end-of-dump marker goes in a message of its own

// The request flag that asks a delete handler for a bulk deletion.
constexpr u16 NLM_F_BULK = 0x200;

constexpr int RTNL_MSGTYPE_COUNT = RTM_NR_MSGTYPES;

// One registration row; rows live in tables of the registering code.
struct rtnl_msg_handler {
    ::vorel::module *owner;
    int protocol;
    int msgtype;
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    u32 flags;
};

// The installed handlers of one family and type.
struct rtnl_handler_entry {
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    ::vorel::module *owner;
    u32 flags;
    rcu_head rcu;
};

// Registers the rows in order: 0, or -ENOBUFS with the rows registered so far undone (built-in
// rows halt the system instead).
int __rtnl_register_many(const rtnl_msg_handler *handlers, int n);
void __rtnl_unregister_many(const rtnl_msg_handler *handlers, int n);
template <size_t N> int rtnl_register_many(const rtnl_msg_handler (&handlers)[N])
{
    return __rtnl_register_many(handlers, int(N));
}
template <size_t N> void rtnl_unregister_many(const rtnl_msg_handler (&handlers)[N])
{
    __rtnl_unregister_many(handlers, int(N));
}
// Removes a family's whole table.
void rtnl_unregister_all(int protocol);
// The installed entry of (family, type - 16), under RCU or RTNL: family 0's when the family has
// no table; null when none.
rtnl_handler_entry *rtnl_get_link(int protocol, int msgtype_index);

// The family-0 dump of address, route and configuration types: every family's own dump in turn.
int rtnl_dump_all(skbuff *skb, netlink_callback *cb);

// ---- per-family link attribute operations --------------------------------------------------------

struct rtnl_af_ops {
    list_head list;
    srcu_struct srcu;
    int family;
    int (*fill_link_af)(skbuff *skb, const net_device *dev, u32 ext_filter_mask);
    size_t (*get_link_af_size)(const net_device *dev, u32 ext_filter_mask);
    int (*validate_link_af)(const net_device *dev, const nlattr *attr, netlink_extack *extack);
    int (*set_link_af)(net_device *dev, const nlattr *attr, netlink_extack *extack);
    int (*fill_stats_af)(skbuff *skb, const net_device *dev);
    size_t (*get_stats_af_size)(const net_device *dev);
};

// The registered records in registration order (changed under RTNL, read under RCU).
extern list_head rtnl_af_ops_list;
int rtnl_af_register(rtnl_af_ops *ops);
void rtnl_af_unregister(rtnl_af_ops *ops);
// The family's record with its domain entered (the index through srcu_index), or null; RTNL
// held.  The user leaves the domain with srcu_read_unlock(&ops->srcu, index).
rtnl_af_ops *rtnl_af_lookup(int family, int *srcu_index);

// ---- link kinds ----------------------------------------------------------------------------------

struct nla_policy;
constexpr int RTNL_MAX_TYPE = 50;
constexpr int RTNL_SLAVE_MAX_TYPE = 44;

// The operations of a link kind (a virtual device type).
struct link_kind_ops {
    list_head list;
    srcu_struct srcu;
    const char *kind;
    size_t priv_size;
    // Creation: a device allocator, or the set-up given to the generic allocator.
    net_device *(*alloc)(nlattr **tb, const char *ifname, unsigned char name_assign_type,
                         unsigned int num_tx_queues, unsigned int num_rx_queues);
    void (*setup)(net_device *dev);
    bool netns_refund;  // devices go back to the initial namespace when theirs is torn down
    u16 peer_type;      // nonzero: the data attribute of this number holds the peer's link message
    unsigned int maxtype;
    const nla_policy *policy;
    int (*validate)(nlattr *tb[], nlattr *data[], netlink_extack *extack);
    int (*newlink)(net_device *dev, void *params, netlink_extack *extack);
    int (*changelink)(net_device *dev, nlattr *tb[], nlattr *data[], netlink_extack *extack);
    void (*dellink)(net_device *dev, list_head *head);
    size_t (*get_size)(const net_device *dev);
    int (*fill_info)(skbuff *skb, const net_device *dev);
    size_t (*get_xstats_size)(const net_device *dev);
    int (*fill_xstats)(skbuff *skb, const net_device *dev);
    unsigned int (*get_num_tx_queues)();
    unsigned int (*get_num_rx_queues)();
    unsigned int slave_maxtype;
    const nla_policy *slave_policy;
    int (*slave_changelink)(net_device *dev, net_device *slave_dev, nlattr *tb[], nlattr *data[],
                            netlink_extack *extack);
    size_t (*get_slave_size)(const net_device *dev, const net_device *slave_dev);
    int (*fill_slave_info)(skbuff *skb, const net_device *dev, const net_device *slave_dev);
    net *(*get_link_net)(const net_device *dev);
    size_t (*get_linkxstats_size)(const net_device *dev, int attr);
    int (*fill_linkxstats)(skbuff *skb, const net_device *dev, int *prividx, int attr);
};

// 0, -EINVAL for too many attribute types, -EEXIST for a kind name already registered.
int rtnl_link_register(link_kind_ops *ops);
// Removes the kind and deletes its devices in every namespace.
void rtnl_link_unregister(link_kind_ops *ops);
// The kind of that name with its domain entered (the index through srcu_index), or null.
link_kind_ops *rtnl_link_ops_get(const char *kind, int *srcu_index);

// ---- sending -------------------------------------------------------------------------------------

// To one port of the namespace, without waiting: 0 or an error.
int rtnl_unicast(skbuff *skb, net *n, u32 pid);
// To a group (and to the requester when its request asked for an echo).
void rtnl_notify(skbuff *skb, net *n, u32 pid, u32 group, const nlmsghdr *nlh, gfp_t flags);
int rtnetlink_send(skbuff *skb, net *n, u32 pid, unsigned int group, int echo);
// Every listener of the group gets the error.
void rtnl_set_sk_err(net *n, u32 group, int error);

// ---- link messages -------------------------------------------------------------------------------

// A link message of type about dev (change: the flags that changed) to the namespace's link
// listeners, echoed to portid when the request nlh asked for it.
void rtmsg_ifinfo(int type, net_device *dev, unsigned int change, gfp_t flags, u32 portid, const nlmsghdr *nlh);

// ---- namespaces ----------------------------------------------------------------------------------

// The namespace of a peer id seen from the socket's namespace, with a reference: -EINVAL when no
// namespace has that id, -EACCES without CAP_NET_ADMIN over it.
net *rtnl_get_net_ns_capable(sock *sk, int netnsid);

// The device of a request named by attribute 3 (the name) or else 53 (an alternative name), or
// null; RTNL held.
net_device *rtnl_dev_get(net *net, nlattr *tb[]);
// The device a link request names in net: by a positive header index, else as rtnl_dev_get.
// *named says whether the request names one at all; null when none matches.  RTNL held.
net_device *rtnl_request_dev(net *net, const ifinfomsg *ifm, nlattr *tb[], bool *named);
// The namespace attributes of a link request: at most one of 19, 28 and 46 (or, id only, none of
// 19 and 28): 0, -EINVAL or -EOPNOTSUPP with the text in extack.
int rtnl_ensure_unique_netns(nlattr *tb[], netlink_extack *extack, bool netns_id_only);

// Start-up: the per-namespace kernel socket, the link-event notifier and the core handler rows
// (halts on failure).
void rtnetlink_init();

// ---- link messages (net/core/rtnetlink_link.cpp) ----------------------------------------------------

// The link policy (attributes 0..69) and the policy inside attribute 18.
extern const nla_policy *const ifla_policy;
extern const nla_policy *const ifla_info_policy;
// The policies nested in it: a port's items (25, each entry of 24), the protocol-down reason
// (55) and the program attachment (43).
extern const nla_policy *const ifla_port_policy;
extern const nla_policy *const ifla_proto_down_reason_policy;
extern const nla_policy *const ifla_xdp_policy;
// The bytes attribute 52 takes in the device's link message (0 without alternative names).
size_t rtnl_prop_list_size(const net_device *dev);

// Appends one link message (RTNL held): 0, or -EMSGSIZE with the partial message removed.
// src_net is the requester's namespace, flags the netlink header flags, new_nsid null when the
// event is no namespace move, tgt_netnsid -1 when the request named no target namespace.
int rtnl_fill_ifinfo(skbuff *skb, net_device *dev, net *src_net, int type, u32 pid, u32 seq, u32 change,
                     unsigned int flags, u32 ext_filter_mask, u32 event, int *new_nsid, int new_ifindex,
                     int tgt_netnsid);
// An upper bound on the attribute bytes of the device's link message under the extension mask.
size_t if_nlmsg_size(const net_device *dev, u32 ext_filter_mask);
// The get and dump handlers of type 18.
int rtnl_getlink(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_dump_ifinfo(skbuff *skb, netlink_callback *cb);
// The smallest answer packet of a link dump request: one that holds the largest message of the
// requester's namespace under the request's extension mask (3840 without a mask).
u32 rtnl_calcit(skbuff *skb, const nlmsghdr *nlh);
// Link events to group 1 of the device's namespace (nothing unless the device is registered);
// portid and nlh name the request that caused it (its port and sequence are used when it asked
// for an echo).
void rtmsg_ifinfo(int type, net_device *dev, unsigned int change, gfp_t flags, u32 portid, const nlmsghdr *nlh);
void rtmsg_ifinfo_newnet(int type, net_device *dev, unsigned int change, gfp_t flags, int *new_nsid,
                         int new_ifindex);
// The event message, or null with the error set on group 1's listeners; and its sending.
skbuff *rtmsg_ifinfo_build_skb(int type, net_device *dev, unsigned int change, u32 event, gfp_t flags,
                               int *new_nsid, int new_ifindex, u32 portid, const nlmsghdr *nlh);
void rtmsg_ifinfo_send(skbuff *skb, net_device *dev, gfp_t flags, u32 portid, const nlmsghdr *nlh);
// The device-chain notifier that turns device events into link messages.
struct notifier_block;
int rtnetlink_event(notifier_block *nb, unsigned long event, void *ptr);
extern notifier_block rtnetlink_dev_notifier;

// ---- link changes (net/core/rtnetlink_setlink.cpp) ------------------------------------------------

// A device a new-link request is still assembling (its announcement waits for the request).
enum : u8 { RTNL_LINK_INITIALIZED = 0, RTNL_LINK_INITIALIZING = 1 };

// What a link kind's newlink receives: the requester's namespace, the link namespace (attribute
// 37, or null), the peer's namespace (or null), the request's attributes and the kind's data
// (null without any).
struct rtnl_newlink_params {
    net *src_net;
    net *link_net;
    net *peer_net;
    nlattr **tb;
    nlattr **data;
};

// The handlers of types 16, 19 and 17 (they take RTNL themselves) and of 108 and 109 (under RTNL).
int rtnl_newlink(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_setlink(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_dellink(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_newlinkprop(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_dellinkprop(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
// Applies a request's attributes to an existing device that should end up in tgt_net (RTNL
// held); status carries what the caller already changed (1 modified, 3 modified and announce).
int do_setlink(net_device *dev, net *tgt_net, ifinfomsg *ifm, netlink_extack *extack, nlattr **tb, int status);
// The checks of a request's attributes against the device: 0 or an error.
int validate_linkmsg(net_device *dev, nlattr *tb[], netlink_extack *extack);
// An unregistered device of the kind in net, initialised from the attributes, or an error pointer.
net_device *rtnl_create_link(net *net, const char *ifname, unsigned char name_assign_type,
                             const link_kind_ops *ops, nlattr *tb[], netlink_extack *extack);
// Applies the header's flags to a new device and announces it: 0 or an error.
int rtnl_configure_link(net_device *dev, ifinfomsg *ifm, u32 portid, const nlmsghdr *nlh);
// Deletes a device through its kind, reporting to portid: 0 or -EOPNOTSUPP.
int rtnl_delete_link(net_device *dev, u32 portid, const nlmsghdr *nlh);
// Puts the device under the master of ifindex (0: under none): 0 or an error.
int do_set_master(net_device *dev, int ifindex, netlink_extack *extack);
// A requested operational state, taken when the current state allows it.
void set_operstate(net_device *dev, unsigned char transition);
// Replaces the operational state, announcing a change.
void netif_set_operstate(net_device *dev, int newstate);
int rtnl_set_vf_rate(net_device *dev, int vf, int min_tx_rate, int max_tx_rate);
int handle_vf_guid(net_device *dev, ifla_vf_guid *ivt, int guid_type);
// The namespace named by attribute 19 or 28, else src_net (a reference either way; an error
// pointer when the named one does not exist).
net *rtnl_link_get_net(net *src_net, nlattr *tb[]);
// The target namespace of a link request (19, 28, else 46, else src_net) with a reference, when
// the sender holds cap over it: else -EPERM (-EINVAL for an unknown id).
net *rtnl_link_get_net_capable(const skbuff *skb, net *src_net, nlattr *tb[], int cap);
// Parses an attribute that holds a link header and link attributes (a peer's link message).
int rtnl_nla_parse_ifinfomsg(nlattr **tb, const nlattr *nla_peer, netlink_extack *extack);
// Registers the handler rows above (start-up).
void rtnl_setlink_init();
// ---- bridge, forwarding-database and multicast-database messages (net/core/rtnetlink_bridge.cpp) ----

// Registers the family-7 rows (start-up).
void rtnl_bridge_init();
// The handlers.
int rtnl_fdb_add(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_fdb_del(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_fdb_get(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_fdb_dump(skbuff *skb, netlink_callback *cb);
int rtnl_bridge_getlink(skbuff *skb, netlink_callback *cb);
int rtnl_bridge_setlink(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_bridge_dellink(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_mdb_add(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_mdb_del(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_mdb_get(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_mdb_dump(skbuff *skb, netlink_callback *cb);

// The position of a forwarding-database dump (in the callback's context): the device reached
// and the index of the first entry of that device not yet written.
struct ndo_fdb_dump_context {
    unsigned long ifindex;
    unsigned long fdb_idx;
};
// The position of a multicast-database dump: devices passed; the rest of the context is the
// driver's, cleared when it moves to the next device.
struct rtnl_mdb_dump_ctx {
    long idx;
};

// The forwarding database of a plain Ethernet device on its unicast and multicast address
// lists: only permanent entries without VLAN.  0 or an error; -EEXIST only with NLM_F_EXCL.
int ndo_dflt_fdb_add(ndmsg *ndm, nlattr *tb[], net_device *dev, const unsigned char *addr, u16 vid, u16 flags);
int ndo_dflt_fdb_del(ndmsg *ndm, nlattr *tb[], net_device *dev, const unsigned char *addr, u16 vid);
// One entry message per unicast, then multicast address, from the context's saved entry index
// on; *idx counts every entry.  0, -EMSGSIZE when the packet is full, -EINVAL for a device that
// is no Ethernet device.
int ndo_dflt_fdb_dump(skbuff *skb, netlink_callback *cb, net_device *dev, net_device *filter_dev, int *idx);
// A family-7 link message about dev with its bridge mode (BRIDGE_MODE_UNDEF: none) and the port
// flags of mask; vlan_fill (when given) adds to the IFLA_AF_SPEC nest.  0 or an error
// (-EMSGSIZE with the message removed).
int ndo_dflt_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u16 mode, u32 flags, u32 mask,
                            int nlflags, u32 filter_mask,
                            int (*vlan_fill)(skbuff *skb, net_device *dev, u32 filter_mask));
// The device's bridge link message to group 1 (nothing without its getlink operation); errors
// go to the group's listeners and are returned.
int rtnl_bridge_notify(net_device *dev);
// A forwarding-database event (type 28 or 29) to group 3; errors go to the group's listeners.
void rtnl_fdb_notify(net_device *dev, const u8 *addr, u16 vid, int type, u16 ndm_state);

// ---- link statistics messages (net/core/rtnetlink_stats.cpp) --------------------------------------

// Registers the rows of types 94 and 95 (start-up).
void rtnl_stats_init();
// The filter words of a statistics request: mask[0] the filter mask, mask[n] the filter of
// answer attribute n (all ones when not given).
struct rtnl_stats_dump_filters {
    u32 mask[IFLA_STATS_MAX + 1];
};
int rtnl_stats_get(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
int rtnl_stats_dump(skbuff *skb, netlink_callback *cb);
int rtnl_stats_set(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack);
// Appends one statistics message (type 92) about dev, resuming at *idxattr and *prividx (both
// 0 for a whole message).  0, or the error with the message removed, except that a dump
// message (flags nonzero) whose private position moved stays for the next packet to continue.
int rtnl_fill_statsinfo(skbuff *skb, net_device *dev, u32 pid, u32 seq, unsigned int flags,
                        const rtnl_stats_dump_filters *filters, int *idxattr, int *prividx,
                        netlink_extack *extack);
// The offloaded statistics state of dev to group 36 (RTNL held).
void rtnl_offload_xstats_notify(net_device *dev);
// The header checks of statistics requests, the filter parse and the offloaded part's size.
int rtnl_valid_stats_req(const nlmsghdr *nlh, bool strict_check, bool is_dump, netlink_extack *extack);
int rtnl_stats_get_parse(const nlmsghdr *nlh, u32 filter_mask, rtnl_stats_dump_filters *filters,
                         netlink_extack *extack);
size_t rtnl_offload_xstats_get_size(const net_device *dev, u32 off_filter_mask);

// The route metrics (RTAX_MAX values, 0 for unset) as nested attribute RTA_METRICS: 0 when none
// is set (nothing written), a positive length on success, -ENOBUFS when the nest cannot start,
// -EMSGSIZE when the packet is full.
int rtnetlink_put_metrics(skbuff *skb, const u32 *metrics);
// Appends RTA_CACHEINFO, the route cache information record of dst (which may be absent), with
// expires in jiffies (signed) and the route's error.  The append's result.
int rtnl_put_cacheinfo(skbuff *skb, const struct dst_entry *dst, u32 id, long expires, u32 error);

} // namespace vorel
