// Netlink in the kernel: the extended acknowledgement of a request (its message, the offending
// attribute and policy entry, a missing attribute, a cookie), the control block of a netlink
// packet, kernel sockets with their configuration, unicast and broadcast, the receive loop,
// acknowledgements and dumps (net/netlink/).  Each message set is first passed to the netlink
// trace hook.
#pragma once

#include <uapi/vorel/netlink.h>
#include <vorel/gfp.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>
#include <vorel/list.h>

namespace vorel {

struct module;
struct net;
struct nlattr;
struct nla_policy;
struct notifier_block;
struct sock;
struct user_namespace;

using nlmsg_header = nlmsghdr;

constexpr int NETLINK_MAX_COOKIE_LEN = 8;
constexpr int NL_EXTACK_MSG_BUF = 80;

struct netlink_extack {
    const char *msg;
    const nlattr *bad_attr;
    const nla_policy *policy;
    const nlattr *miss_nest;
    u16 miss_type;
    u8 cookie[NETLINK_MAX_COOKIE_LEN];
    u8 cookie_len;
    char _msg_buf[NL_EXTACK_MSG_BUF];
};

// The trace hook called before each message is set; this build traces nothing.
inline void do_trace_netlink_extack(const char *) {}

inline void nl_set_err_msg(netlink_extack *extack, const char *msg)
{
    do_trace_netlink_extack(msg);
    if (extack)
        extack->msg = msg;
}

// A message built from fmt into the report's own buffer (cut to its size).
__printf(2, 3) void nl_set_err_msg_fmt(netlink_extack *extack, const char *fmt, ...);

inline void nl_set_bad_attr_policy(netlink_extack *extack, const nlattr *attr, const nla_policy *policy)
{
    if (extack) {
        extack->bad_attr = attr;
        extack->policy = policy;
    }
}

inline void nl_set_err_msg_attr_pol(netlink_extack *extack, const nlattr *attr, const nla_policy *policy,
                                    const char *msg)
{
    do_trace_netlink_extack(msg);
    if (extack) {
        extack->msg = msg;
        extack->bad_attr = attr;
        extack->policy = policy;
    }
}

inline void nl_set_err_msg_attr(netlink_extack *extack, const nlattr *attr, const char *msg)
{
    nl_set_err_msg_attr_pol(extack, attr, nullptr, msg);
}

// A required attribute of type is missing inside nest (null: at the top level).
inline void nl_set_err_attr_missing(netlink_extack *extack, const nlattr *nest, u16 type)
{
    if (extack) {
        extack->miss_nest = nest;
        extack->miss_type = type;
    }
}

// The control block of every packet carrying netlink messages.
struct netlink_skb_parms {
    u32 creds_pid;
    kuid_t creds_uid;
    kgid_t creds_gid;
    u32 portid;
    u32 dst_group;
    u32 flags;
    sock *sk;
    bool nsid_is_set;
    int nsid;
};
static_assert(sizeof(netlink_skb_parms) <= sizeof(skbuff::cb) - sizeof(u32));
inline netlink_skb_parms *NETLINK_CB(skbuff *skb) { return reinterpret_cast<netlink_skb_parms *>(skb->cb); }
// NETLINK_CB flags: the sender named its destination.
constexpr u32 NETLINK_SKB_DST = 0x8;

// Flags of a protocol's table entry and of netlink_kernel_cfg.
constexpr unsigned NL_CFG_F_NONROOT_RECV = 0x1, NL_CFG_F_NONROOT_SEND = 0x2;

struct netlink_kernel_cfg {
    unsigned int groups;
    unsigned int flags;
    void (*input)(skbuff *skb);
    int (*bind)(net *net, int group);
    void (*unbind)(net *net, int group);
    void (*release)(sock *sk, unsigned long *groups);
};

sock *__netlink_kernel_create(net *net, int unit, module *module, netlink_kernel_cfg *cfg);
inline sock *netlink_kernel_create(net *net, int unit, netlink_kernel_cfg *cfg)
{
    return __netlink_kernel_create(net, unit, nullptr, cfg);
}
void netlink_kernel_release(sock *sk);

int netlink_unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock);
int netlink_broadcast(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock *dsk, skbuff *skb, void *data), void *filter_data);
int netlink_has_listeners(sock *sk, unsigned int group);
int netlink_set_err(sock *ssk, u32 portid, u32 group, int code);
int netlink_change_ngroups(sock *sk, unsigned int groups);
int __netlink_change_ngroups(sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(sock *sk, unsigned int group);
bool netlink_capable(const skbuff *skb, int cap);
bool netlink_ns_capable(const skbuff *skb, user_namespace *ns, int cap);
bool netlink_net_capable(const skbuff *skb, int cap);
bool netlink_strict_get_check(skbuff *skb);
nlmsghdr *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int len, int flags);
int netlink_register_notifier(notifier_block *nb);
int netlink_unregister_notifier(notifier_block *nb);
// Released bound user sockets, announced on the release chain with event NETLINK_URELEASE.
constexpr unsigned long NETLINK_URELEASE = 1;
struct netlink_notify {
    ::vorel::net *net;
    u32 portid;
    int protocol;
};
sock *netlink_getsockbyfd(int fd);
void netlink_detachskb(sock *sk, skbuff *skb);
int netlink_sendskb(sock *sk, skbuff *skb);
void netlink_table_grab();
void netlink_table_ungrab();
void netlink_lock_table();
void netlink_unlock_table();


// The family's start-up: the protocol table, protocol 2 and the per-namespace file.
int netlink_proto_init();

// ---- Messages, acknowledgements and dumps (net/netlink/af_netlink_dump.cpp) -----------------

inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
inline int nlmsg_total_size(int payload) { return int(NLMSG_ALIGN(unsigned(nlmsg_msg_size(payload)))); }
inline void *nlmsg_data(const nlmsghdr *nlh) { return const_cast<u8 *>(reinterpret_cast<const u8 *>(nlh)) + NLMSG_HDRLEN; }
inline int nlmsg_len(const nlmsghdr *nlh) { return int(nlh->nlmsg_len) - NLMSG_HDRLEN; }
inline skbuff *nlmsg_new(size_t payload, gfp_t flags) { return alloc_skb(unsigned(nlmsg_total_size(int(payload))), flags); }
inline nlmsghdr *nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int payload, int flags)
{
    if (skb_tailroom(skb) < nlmsg_total_size(payload))
        return nullptr;
    return __nlmsg_put(skb, portid, seq, type, payload, flags);
}
inline void nlmsg_end(skbuff *skb, nlmsghdr *nlh) { nlh->nlmsg_len = u32(skb_tail_pointer(skb) - reinterpret_cast<u8 *>(nlh)); }
inline void nlmsg_free(skbuff *skb) { kfree_skb(skb); }
// Removes a message being written, and all put after it.
inline void nlmsg_cancel(skbuff *skb, nlmsghdr *nlh) { skb_trim(skb, unsigned(reinterpret_cast<u8 *>(nlh) - skb->data)); }
// Multicasts a message from a kernel socket to a group.
inline int nlmsg_multicast(sock *sk, skbuff *skb, u32 portid, unsigned int group, gfp_t flags)
{
    NETLINK_CB(skb)->dst_group = group;
    int err = netlink_broadcast(sk, skb, portid, group, flags);
    return err > 0 ? 0 : err;
}

// What the dump function of one pass sees; its context is the position between passes.
struct netlink_callback {
    skbuff *skb;            // the answer packet of the pass
    const nlmsghdr *nlh;    // the request
    int (*dump)(skbuff *skb, netlink_callback *cb);
    int (*done)(netlink_callback *cb);
    void *data;
    ::vorel::module *module;
    netlink_extack *extack;
    u16 family;
    u16 answer_flags;
    u32 min_dump_alloc;
    unsigned int prev_seq, seq;
    int flags;
    bool strict_check;
    alignas(8) u8 ctx[48];
};

// Marks a dump message inconsistent when the data's generation changed since the last pass.
inline void nl_dump_check_consistent(netlink_callback *cb, nlmsghdr *nlh)
{
    if (cb->prev_seq && cb->seq != cb->prev_seq)
        nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
}

struct netlink_dump_control {
    int (*start)(netlink_callback *cb);
    int (*dump)(skbuff *skb, netlink_callback *cb);
    int (*done)(netlink_callback *cb);
    netlink_extack *extack;
    void *data;
    ::vorel::module *module;
    u32 min_dump_alloc;
    int flags;
};

int netlink_rcv_skb(skbuff *skb, int (*cb)(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack));
void netlink_ack(skbuff *in_skb, nlmsghdr *nlh, int err, const netlink_extack *extack);
int __netlink_dump_start(sock *ssk, skbuff *skb, const nlmsghdr *nlh, netlink_dump_control *control);
inline int netlink_dump_start(sock *ssk, skbuff *skb, const nlmsghdr *nlh, netlink_dump_control *control)
{
    return __netlink_dump_start(ssk, skb, nlh, control);
}
int nlmsg_notify(sock *sk, skbuff *skb, u32 portid, unsigned int group, int report, gfp_t flags);

} // namespace vorel
