// Generic netlink in the kernel (net/netlink/genetlink.cpp, policy.cpp): families with their
// operations and multicast groups, the request record given to handlers, message builders,
// multicast and notifications, per-socket private data, and the policy description writer
// shared by the controller's policy dump and extended acknowledgements.
#pragma once

#include <uapi/vorel/genetlink.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/types.h>
#include <vorel/wait.h>

namespace vorel {

struct genl_family;
struct genl_split_ops;
struct xarray;

// Multicast group flags: subscribing needs network or system administration in the user
// namespace of the socket's network namespace.
constexpr u8 GENL_MCAST_CAP_NET_ADMIN = 0x1, GENL_MCAST_CAP_SYS_ADMIN = 0x2;

struct genl_multicast_group {
    char name[GENL_NAMSIZ];
    u8 flags;
};

// Validation flags of an operation.
constexpr u8 GENL_DONT_VALIDATE_STRICT = 0x1, GENL_DONT_VALIDATE_DUMP = 0x2, GENL_DONT_VALIDATE_DUMP_STRICT = 0x4;

// What a do handler (and, inside the dump information, a dump handler) knows of the request.
struct genl_request {
    u32 snd_seq;
    u32 snd_portid;
    const genl_family *family;
    const nlmsghdr *nlhdr;
    genlmsghdr *genlhdr;
    nlattr **attrs;
    ::vorel::net *_net;
    alignas(8) u8 ctx[48];
    netlink_extack *extack;
};

inline ::vorel::net *genl_info_net(const genl_request *info) { return info->_net; }

// A full operation: both forms derive from it.
struct genl_ops {
    int (*doit)(skbuff *skb, genl_request *info);
    int (*start)(netlink_callback *cb);
    int (*dumpit)(skbuff *skb, netlink_callback *cb);
    int (*done)(netlink_callback *cb);
    const nla_policy *policy;
    unsigned int maxattr;
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

// A small operation: policy and maximum attribute are the family's.
struct genl_small_ops {
    int (*doit)(skbuff *skb, genl_request *info);
    int (*dumpit)(skbuff *skb, netlink_callback *cb);
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

// A split operation: a do entry (flag GENL_CMD_CAP_DO) or a dump entry (GENL_CMD_CAP_DUMP).
struct genl_split_ops {
    union {
        struct {
            int (*pre_doit)(const genl_split_ops *ops, skbuff *skb, genl_request *info);
            int (*doit)(skbuff *skb, genl_request *info);
            void (*post_doit)(const genl_split_ops *ops, skbuff *skb, genl_request *info);
        };
        struct {
            int (*start)(netlink_callback *cb);
            int (*dumpit)(skbuff *skb, netlink_callback *cb);
            int (*done)(netlink_callback *cb);
        };
    };
    const nla_policy *policy;
    unsigned int maxattr;
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

// The fields a do entry and a dump entry of a split operation table share.
constexpr void genl_split_fill(genl_split_ops &o, u8 cmd, const nla_policy *policy, unsigned int maxattr, u8 flags,
                               u8 validate)
{
    o.policy = policy;
    o.maxattr = maxattr;
    o.cmd = cmd;
    o.flags = flags;
    o.validate = validate;
}

// A do entry and a dump entry of a split operation table.
constexpr genl_split_ops genl_split_do(u8 cmd, int (*doit)(skbuff *, genl_request *), const nla_policy *policy,
                                       unsigned int maxattr, u8 flags = 0, u8 validate = 0)
{
    genl_split_ops o{};
    o.pre_doit = nullptr;
    o.doit = doit;
    o.post_doit = nullptr;
    genl_split_fill(o, cmd, policy, maxattr, u8(flags | GENL_CMD_CAP_DO), validate);
    return o;
}
constexpr genl_split_ops genl_split_dump(u8 cmd, int (*start)(netlink_callback *),
                                         int (*dumpit)(skbuff *, netlink_callback *), int (*done)(netlink_callback *),
                                         const nla_policy *policy, unsigned int maxattr, u8 flags = 0,
                                         u8 validate = 0)
{
    genl_split_ops o{};
    o.start = start;
    o.dumpit = dumpit;
    o.done = done;
    genl_split_fill(o, cmd, policy, maxattr, u8(flags | GENL_CMD_CAP_DUMP), validate);
    return o;
}

struct genl_family {
    unsigned int hdrsize;
    char name[GENL_NAMSIZ];
    unsigned int version;
    unsigned int maxattr;
    u8 netnsok : 1;
    u8 parallel_ops : 1;
    u8 n_ops;
    u8 n_small_ops;
    u8 n_split_ops;
    u8 n_mcgrps;
    u8 resv_start_op;
    const nla_policy *policy;
    int (*pre_doit)(const genl_split_ops *ops, skbuff *skb, genl_request *info);
    void (*post_doit)(const genl_split_ops *ops, skbuff *skb, genl_request *info);
    int (*bind)(int mcgrp);
    void (*unbind)(int mcgrp);
    const genl_ops *ops;
    const genl_small_ops *small_ops;
    const genl_split_ops *split_ops;
    const genl_multicast_group *mcgrps;
    ::vorel::module *module;
    size_t sock_priv_size;
    void (*sock_priv_init)(void *priv);
    void (*sock_priv_destroy)(void *priv);
    // Set at registration.
    int id;
    unsigned int mcgrp_offset;
    xarray *sock_privs;
};

// The state of a generic dump: the command's dump form and the request.
struct genl_dumpit_info {
    genl_split_ops op;
    genl_request info;
};
inline const genl_dumpit_info *genl_dumpit_info_of(netlink_callback *cb)
{
    return static_cast<const genl_dumpit_info *>(cb->data);
}
inline genl_request *genl_info_dump(netlink_callback *cb)
{
    return &static_cast<genl_dumpit_info *>(cb->data)->info;
}

// The walk over a family's commands: each step one command with its do and dump forms.
struct genl_op_iter {
    const genl_family *family;
    genl_split_ops doit;
    genl_split_ops dumpit;
    int cmd_idx;
    int entry_idx;
    u32 cmd;
    u8 flags;
};
bool genl_op_iter_init(const genl_family *family, genl_op_iter *iter);
bool genl_op_iter_next(genl_op_iter *iter);
inline int genl_op_iter_idx(const genl_op_iter *iter) { return iter->cmd_idx; }
// Both forms of a command: 0 when either exists, else -ENOENT.
int genl_get_cmd_both(u32 cmd, const genl_family *family, genl_split_ops *doit, genl_split_ops *dumpit);

int genl_register_family(genl_family *family);
int genl_unregister_family(const genl_family *family);
void genl_lock();
void genl_unlock();

// The family with this id, or null (under the registration lock or the generic netlink mutex).
const genl_family *genl_family_find_byid(unsigned int id);
const genl_family *genl_family_find_byname(const char *name);
// The families in id order from *id (updated), or null at the end.
const genl_family *genl_family_next(unsigned int *id);

// Message building.
void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family *family, int flags, u8 cmd);
inline void *genlmsg_put_reply(skbuff *skb, genl_request *info, const genl_family *family, int flags, u8 cmd)
{
    return genlmsg_put(skb, info->snd_portid, info->snd_seq, family, flags, cmd);
}
inline void genlmsg_end(skbuff *skb, void *hdr)
{
    nlmsg_end(skb, reinterpret_cast<nlmsghdr *>(static_cast<u8 *>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));
}
void genlmsg_cancel(skbuff *skb, void *hdr);
inline skbuff *genlmsg_new(size_t payload, gfp_t flags) { return nlmsg_new(size_t(GENL_HDRLEN) + payload, flags); }
inline void *genlmsg_data(const genlmsghdr *gnlh) { return const_cast<u8 *>(reinterpret_cast<const u8 *>(gnlh)) + GENL_HDRLEN; }
inline int genlmsg_len(const genlmsghdr *gnlh)
{
    auto *nlh = reinterpret_cast<const nlmsghdr *>(reinterpret_cast<const u8 *>(gnlh) - NLMSG_HDRLEN);
    return int(nlh->nlmsg_len) - GENL_HDRLEN - NLMSG_HDRLEN;
}

// The kernel socket of generic netlink in a namespace (null before it exists).
sock *genl_sock_of(const ::vorel::net *net);
int genlmsg_unicast(::vorel::net *net, skbuff *skb, u32 portid);
inline int genlmsg_reply(skbuff *skb, genl_request *info) { return genlmsg_unicast(info->_net, skb, info->snd_portid); }
int genlmsg_multicast_netns(const genl_family *family, ::vorel::net *net, skbuff *skb, u32 portid,
                            unsigned int group, gfp_t flags);
int genlmsg_multicast_allns(const genl_family *family, skbuff *skb, u32 portid, unsigned int group);
void genl_notify(const genl_family *family, skbuff *skb, genl_request *info, u32 group, gfp_t flags);
// Whether anyone in the namespace listens on the family's group of this index.
int genl_has_listeners(const genl_family *family, ::vorel::net *net, unsigned int group);

// The family's private data of a socket, made on first use (or an error pointer).
void *genl_sk_priv_get(genl_family *family, sock *sk);

// The kernel socket's callbacks.
void genl_rcv(skbuff *skb);
int genl_bind(::vorel::net *net, int group);
void genl_unbind(::vorel::net *net, int group);
void genl_release(sock *sk, unsigned long *groups);

// Generic netlink sockets being released: counted by the netlink family around a release, so
// that the removal of a family waits for the release callbacks to finish.
void genl_sk_destructing_begin();
void genl_sk_destructing_end();

// The controller's announcements of families and groups.
enum : u8 { GENL_EVENT_NEWFAMILY = CTRL_CMD_NEWFAMILY, GENL_EVENT_DELFAMILY = CTRL_CMD_DELFAMILY,
            GENL_EVENT_NEWMCAST_GRP = CTRL_CMD_NEWMCAST_GRP, GENL_EVENT_DELMCAST_GRP = CTRL_CMD_DELMCAST_GRP };
void genl_ctrl_event(int event, const genl_family *family, const genl_multicast_group *grp, int grp_id);

int genl_init();

// ---- Policy descriptions (net/netlink/policy.cpp) ----------------------------------------------

struct netlink_policy_dump_state;
int netlink_policy_dump_add_policy(netlink_policy_dump_state **pstate, const nla_policy *policy,
                                   unsigned int maxtype);
int netlink_policy_dump_get_policy_idx(netlink_policy_dump_state *state, const nla_policy *policy,
                                       unsigned int maxtype);
bool netlink_policy_dump_loop(netlink_policy_dump_state *state);
int netlink_policy_dump_write(skbuff *skb, netlink_policy_dump_state *state);
int netlink_policy_dump_attr_size_estimate(const nla_policy *pt);
int netlink_policy_dump_write_attr(skbuff *skb, const nla_policy *pt, int nestattr);
void netlink_policy_dump_free(netlink_policy_dump_state *state);

} // namespace vorel
