// The user-space face of the neighbour tables: routing-netlink requests that add, delete, get
// and dump neighbour and proxy entries and dump and tune whole tables, the change messages to
// the neighbour group, the per-device and "default" parameter sysctls, the walk behind the
// protocols' listings and /proc/net/stat/<table id>.
//
// Add and delete run under RTNL; get, the dumps and table set run without it, under RCU (and
// the table lock for table set).  Entry messages are built with the entry locked, so that the
// state and the address agree.
#define pr_fmt(fmt) "neighbour: " fmt

#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/neighbour.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netevent.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/rtnetlink.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <uapi/vorel/rtnetlink.h>

namespace vorel {

namespace {

constexpr size_t NEIGH_NLMSG_SIZE = 144;   // header, destination, address, cache info, probes, protocol, flags
constexpr size_t PNEIGH_NLMSG_SIZE = 80;
constexpr int NUD_GROUP = RTNLGRP_NEIGH;

struct neigh_policy_table {
    nla_policy p[NDA_MAX + 1];
};
constexpr neigh_policy_table neigh_policy_build()
{
    neigh_policy_table t = {};
    t.p[0] = NLA_POLICY_STRICT_FROM(NDA_NH_ID);
    t.p[NDA_DST] = NLA_POLICY(NLA_BINARY, MAX_ADDR_LEN);
    t.p[NDA_LLADDR] = NLA_POLICY(NLA_BINARY, MAX_ADDR_LEN);
    t.p[NDA_CACHEINFO] = NLA_POLICY(NLA_UNSPEC, sizeof(nda_cacheinfo));
    t.p[NDA_PROBES] = NLA_POLICY(NLA_U32);
    t.p[NDA_VLAN] = NLA_POLICY(NLA_U16);
    t.p[NDA_PORT] = NLA_POLICY(NLA_U16);
    t.p[NDA_VNI] = NLA_POLICY(NLA_U32);
    t.p[NDA_IFINDEX] = NLA_POLICY(NLA_U32);
    t.p[NDA_MASTER] = NLA_POLICY(NLA_U32);
    t.p[NDA_PROTOCOL] = NLA_POLICY(NLA_U8);
    t.p[NDA_NH_ID] = NLA_POLICY(NLA_U32);
    t.p[NDA_FDB_EXT_ATTRS] = NLA_POLICY(NLA_NESTED);
    t.p[NDA_FLAGS_EXT] = NLA_POLICY_MASK(NLA_U32, NTF_EXT_MANAGED | NTF_EXT_EXT_VALIDATED);
    return t;
}
constexpr neigh_policy_table neigh_policy = neigh_policy_build();

struct ndt_policy_table {
    nla_policy p[NDTA_MAX + 1];
};
constexpr ndt_policy_table ndt_policy_build()
{
    ndt_policy_table t = {};
    t.p[NDTA_NAME] = NLA_POLICY(NLA_STRING);
    t.p[NDTA_THRESH1] = NLA_POLICY(NLA_U32);
    t.p[NDTA_THRESH2] = NLA_POLICY(NLA_U32);
    t.p[NDTA_THRESH3] = NLA_POLICY(NLA_U32);
    t.p[NDTA_GC_INTERVAL] = NLA_POLICY(NLA_U64);
    t.p[NDTA_PARMS] = NLA_POLICY(NLA_NESTED);
    return t;
}
constexpr ndt_policy_table ndt_policy = ndt_policy_build();

struct ndtp_policy_table {
    nla_policy p[NDTPA_MAX + 1];
};
constexpr ndtp_policy_table ndtp_policy_build()
{
    ndtp_policy_table t = {};
    t.p[NDTPA_IFINDEX] = NLA_POLICY(NLA_U32);
    t.p[NDTPA_QUEUE_LEN] = NLA_POLICY(NLA_U32);
    t.p[NDTPA_QUEUE_LENBYTES] = NLA_POLICY(NLA_U32);
    t.p[NDTPA_PROXY_QLEN] = NLA_POLICY(NLA_U32);
    t.p[NDTPA_APP_PROBES] = NLA_POLICY(NLA_U32);
    t.p[NDTPA_UCAST_PROBES] = NLA_POLICY(NLA_U32);
    t.p[NDTPA_MCAST_PROBES] = NLA_POLICY(NLA_U32);
    t.p[NDTPA_MCAST_REPROBES] = NLA_POLICY(NLA_U32);
    t.p[NDTPA_BASE_REACHABLE_TIME] = NLA_POLICY(NLA_U64);
    t.p[NDTPA_GC_STALETIME] = NLA_POLICY(NLA_U64);
    t.p[NDTPA_DELAY_PROBE_TIME] = NLA_POLICY(NLA_U64);
    t.p[NDTPA_RETRANS_TIME] = NLA_POLICY(NLA_U64);
    t.p[NDTPA_ANYCAST_DELAY] = NLA_POLICY(NLA_U64);
    t.p[NDTPA_PROXY_DELAY] = NLA_POLICY(NLA_U64);
    t.p[NDTPA_LOCKTIME] = NLA_POLICY(NLA_U64);
    t.p[NDTPA_INTERVAL_PROBE_TIME_MS] = NLA_POLICY_MIN(NLA_U64, 1);
    return t;
}
constexpr ndtp_policy_table ndtp_policy = ndtp_policy_build();

inline net *request_net_of(skbuff *skb) { return sock_net(NETLINK_CB(skb)->sk); }

} // namespace

// ---- entry messages --------------------------------------------------------------------------

int __neigh_fill_info(skbuff *skb, neighbour *n, u32 pid, u32 seq, int type, unsigned int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    ndm->ndm_family = u8(n->ops ? n->ops->family : n->tbl->family);
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = u8(n->flags & NTF_OLD_MASK);
    ndm->ndm_type = n->type;
    ndm->ndm_ifindex = n->dev->ifindex;

    if (nla_put(skb, NDA_DST, int(n->tbl->key_len), n->primary_key))
        goto nla_put_failure;
    {
        ndm->ndm_state = n->nud_state;
        if (n->nud_state & NUD_VALID) {
            u8 haddr[MAX_ADDR_LEN];
            unsigned int s;
            do {
                s = read_seqbegin(&n->ha_lock);
                memcpy(haddr, n->ha, n->dev->addr_len);
            } while (read_seqretry(&n->ha_lock, s));
            if (nla_put(skb, NDA_LLADDR, n->dev->addr_len, haddr) < 0)
                goto nla_put_failure;
        }
        unsigned long now = jiffies;
        nda_cacheinfo ci;
        ci.ndm_used = u32(jiffies_to_clock_t(now - n->used));
        ci.ndm_confirmed = u32(jiffies_to_clock_t(now - n->confirmed));
        ci.ndm_updated = u32(jiffies_to_clock_t(now - n->updated));
        ci.ndm_refcnt = refcount_read(&n->refcnt) - 1;
        if (nla_put_u32(skb, NDA_PROBES, u32(atomic_read(&n->probes))) ||
            nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
            goto nla_put_failure;
        if (n->protocol && nla_put_u8(skb, NDA_PROTOCOL, n->protocol))
            goto nla_put_failure;
        u32 neigh_flags_ext = n->flags >> NTF_EXT_SHIFT;
        if (neigh_flags_ext && nla_put_u32(skb, NDA_FLAGS_EXT, neigh_flags_ext))
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return 0;

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int pneigh_fill_info(skbuff *skb, pneigh_entry *pn, u32 pid, u32 seq, int type, unsigned int flags,
                     neigh_table *tbl)
{
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    u32 neigh_flags = READ_ONCE(pn->flags);
    u32 neigh_flags_ext = neigh_flags >> NTF_EXT_SHIFT;
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    ndm->ndm_family = u8(tbl->family);
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = u8((neigh_flags & NTF_OLD_MASK) | NTF_PROXY);
    ndm->ndm_type = 1; // unicast
    ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
    ndm->ndm_state = NUD_NONE;
    u8 protocol = READ_ONCE(pn->protocol);
    if (nla_put(skb, NDA_DST, int(tbl->key_len), pn->key) || (protocol && nla_put_u8(skb, NDA_PROTOCOL, protocol)) ||
        (neigh_flags_ext && nla_put_u32(skb, NDA_FLAGS_EXT, neigh_flags_ext))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

void __neigh_notify(neighbour *n, int type, int flags, u32 pid)
{
    net *net = dev_net(n->dev);
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(NEIGH_NLMSG_SIZE, GFP_ATOMIC);
    if (skb) {
        err = __neigh_fill_info(skb, n, pid, 0, type, unsigned(flags));
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, net, 0, NUD_GROUP, nullptr, GFP_ATOMIC);
            return;
        }
    }
    rtnl_set_sk_err(net, NUD_GROUP, err);
}

void neigh_app_ns(neighbour *n)
{
    spin_lock_bh(&n->lock);
    __neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST, 0);
    spin_unlock_bh(&n->lock);
}

void __neigh_set_probe_once(neighbour *n)
{
    if (n->dead)
        return;
    n->updated = jiffies;
    if (!(n->nud_state & NUD_FAILED))
        return;
    WRITE_ONCE(n->nud_state, NUD_INCOMPLETE);
    atomic_set(&n->probes, neigh_max_probes(n));
    neigh_add_timer(n, jiffies + max(unsigned(neigh_var(n->parms, NEIGH_VAR_RETRANS_TIME)), unsigned(HZ / 100)));
}

// ---- new and delete ------------------------------------------------------------------------------

int neigh_add(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
    net *net = request_net_of(skb);
    nlattr *tb[NDA_MAX + 1];
    net_device *dev = nullptr;
    neigh_table *tbl;
    neighbour *n;
    const void *dst, *lladdr;
    u8 protocol = 0;
    u32 ndm_flags;
    int err;

    ASSERT_RTNL();
    err = __nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, neigh_policy.p, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    if (!tb[NDA_DST]) {
        nl_set_err_msg(extack, "Network address not specified");
        return -EINVAL;
    }
    ndm_flags = ndm->ndm_flags;
    if (tb[NDA_FLAGS_EXT])
        ndm_flags |= nla_get_u32(tb[NDA_FLAGS_EXT]) << NTF_EXT_SHIFT;

    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev)
            return -ENODEV;
        if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len) {
            nl_set_err_msg(extack, "Invalid link address");
            return -EINVAL;
        }
    }
    tbl = neigh_find_table(ndm->ndm_family);
    if (!tbl)
        return -EAFNOSUPPORT;
    if (nla_len(tb[NDA_DST]) < int(tbl->key_len)) {
        nl_set_err_msg(extack, "Invalid network address");
        return -EINVAL;
    }
    dst = nla_data(tb[NDA_DST]);
    lladdr = tb[NDA_LLADDR] ? nla_data(tb[NDA_LLADDR]) : nullptr;
    if (tb[NDA_PROTOCOL])
        protocol = nla_get_u8(tb[NDA_PROTOCOL]);

    if (ndm_flags & NTF_PROXY) {
        if (ndm_flags & (NTF_MANAGED | NTF_EXT_VALIDATED)) {
            nl_set_err_msg(extack, "Invalid NTF_* flag combination");
            return -EINVAL;
        }
        return pneigh_create(tbl, net, dst, dev, ndm_flags, protocol, ndm->ndm_state & NUD_PERMANENT);
    }
    if (!dev) {
        nl_set_err_msg(extack, "Device not specified");
        return -EINVAL;
    }
    if (tbl->allow_add && !tbl->allow_add(dev, extack))
        return -EINVAL;

    n = neigh_lookup(tbl, dst, dev);
    if (!n) {
        bool ndm_permanent = ndm->ndm_state & NUD_PERMANENT;
        bool exempt_from_gc = ndm_permanent || (ndm_flags & (NTF_EXT_LEARNED | NTF_EXT_VALIDATED));
        if (!(nlh->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
        if (ndm_permanent && (ndm_flags & NTF_MANAGED)) {
            nl_set_err_msg(extack, "Invalid NTF_* flag for permanent entry");
            return -EINVAL;
        }
        if (ndm_flags & NTF_EXT_VALIDATED) {
            u8 state = ndm->ndm_state;
            if (ndm_flags & (NTF_USE | NTF_MANAGED))
                state = NUD_NONE;
            if (!(state & NUD_VALID)) {
                nl_set_err_msg(extack, "Cannot create externally validated neighbor with an invalid state");
                return -EINVAL;
            }
        }
        n = ___neigh_create(tbl, dst, dev, ndm_flags & (NTF_EXT_LEARNED | NTF_MANAGED | NTF_EXT_VALIDATED),
                            exempt_from_gc, true);
        if (IS_ERR(n))
            return int(PTR_ERR(n));
    } else {
        if (nlh->nlmsg_flags & NLM_F_EXCL) {
            neigh_release(n);
            return -EEXIST;
        }
        if (ndm_flags & NTF_EXT_VALIDATED) {
            u8 state = ndm->ndm_state;
            if (ndm_flags & (NTF_USE | NTF_MANAGED))
                state = READ_ONCE(n->nud_state) & ~NUD_PERMANENT;
            if (!(state & NUD_VALID)) {
                nl_set_err_msg(extack, "Cannot mark neighbor as externally validated with an invalid state");
                neigh_release(n);
                return -EINVAL;
            }
        }
        if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
            flags &= ~(NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER);
    }

    if (protocol)
        n->protocol = protocol;
    if (ndm_flags & NTF_EXT_LEARNED)
        flags |= NEIGH_UPDATE_F_EXT_LEARNED;
    if (ndm_flags & NTF_ROUTER)
        flags |= NEIGH_UPDATE_F_ISROUTER;
    if (ndm_flags & NTF_MANAGED)
        flags |= NEIGH_UPDATE_F_MANAGED;
    if (ndm_flags & NTF_USE)
        flags |= NEIGH_UPDATE_F_USE;
    if (ndm_flags & NTF_EXT_VALIDATED)
        flags |= NEIGH_UPDATE_F_EXT_VALIDATED;

    err = __neigh_update(n, static_cast<const u8 *>(lladdr), u8(ndm->ndm_state), flags, NETLINK_CB(skb)->portid, extack);
    if (!err && (ndm_flags & (NTF_USE | NTF_MANAGED)))
        neigh_event_send(n, nullptr);
    neigh_release(n);
    return err;
}

int neigh_delete(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *net = request_net_of(skb);
    net_device *dev = nullptr;
    int err;

    ASSERT_RTNL();
    if (nlmsg_len(nlh) < int(sizeof(ndmsg)))
        return -EINVAL;
    nlattr *dst_attr = nla_find(nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)), NDA_DST);
    if (!dst_attr) {
        nl_set_err_msg(extack, "Network address not specified");
        return -EINVAL;
    }
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev)
            return -ENODEV;
    }
    neigh_table *tbl = neigh_find_table(ndm->ndm_family);
    if (!tbl)
        return -EAFNOSUPPORT;
    if (nla_len(dst_attr) < int(tbl->key_len)) {
        nl_set_err_msg(extack, "Invalid network address");
        return -EINVAL;
    }
    if (ndm->ndm_flags & NTF_PROXY)
        return pneigh_delete(tbl, net, nla_data(dst_attr), dev);
    if (!dev)
        return -EINVAL;
    neighbour *n = neigh_lookup(tbl, nla_data(dst_attr), dev);
    if (!n)
        return -ENOENT;
    err = __neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN,
                         NETLINK_CB(skb)->portid, extack);
    spin_lock_bh(&tbl->lock);
    neigh_release(n);
    neigh_remove_one(n);
    spin_unlock_bh(&tbl->lock);
    return err;
}

// ---- get and dump --------------------------------------------------------------------------------

static int neigh_valid_get_req(const nlmsghdr *nlh, neigh_table **tbl, void **dst, int *dev_idx, u8 *ndm_flags,
                               netlink_extack *extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ndmsg)))) {
        nl_set_err_msg(extack, "Invalid header for neighbor get request");
        return -EINVAL;
    }
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
        nl_set_err_msg(extack, "Invalid values in header for neighbor get request");
        return -EINVAL;
    }
    if (ndm->ndm_flags & ~NTF_PROXY) {
        nl_set_err_msg(extack, "Invalid flags in header for neighbor get request");
        return -EINVAL;
    }
    if (!(ndm->ndm_flags & NTF_PROXY) && !ndm->ndm_ifindex) {
        nl_set_err_msg(extack, "No device specified");
        return -EINVAL;
    }
    *dev_idx = ndm->ndm_ifindex;
    *ndm_flags = ndm->ndm_flags;
    nlattr *tb[NDA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, neigh_policy.p, NL_VALIDATE_STRICT, extack);
    if (err < 0)
        return err;
    for (int i = 0; i <= NDA_MAX; ++i) {
        switch (i) {
        case NDA_DST:
            if (!tb[i]) {
                nl_set_err_attr_missing(extack, nullptr, NDA_DST);
                return -EINVAL;
            }
            *dst = nla_data(tb[i]);
            break;
        default:
            if (tb[i]) {
                nl_set_err_msg_attr(extack, tb[i], "Unsupported attribute in neighbor get request");
                return -EINVAL;
            }
        }
    }
    // The table and the key length are checked under RCU by the caller.
    *tbl = nullptr;
    return nla_len(tb[NDA_DST]);
}

int neigh_get(skbuff *in_skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *net = request_net_of(in_skb);
    u32 pid = NETLINK_CB(in_skb)->portid;
    neigh_table *tbl = nullptr;
    void *dst = nullptr;
    int dev_idx = 0;
    u8 ndm_flags = 0;
    int dst_len = neigh_valid_get_req(nlh, &tbl, &dst, &dev_idx, &ndm_flags, extack);
    if (dst_len < 0)
        return dst_len;
    skbuff *skb = nlmsg_new(ndm_flags & NTF_PROXY ? PNEIGH_NLMSG_SIZE : NEIGH_NLMSG_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    int err;
    rcu_read_lock();
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    tbl = neigh_find_table(ndm->ndm_family);
    net_device *dev = nullptr;
    if (!tbl) {
        nl_set_err_msg(extack, "Unsupported family in header for neighbor get request");
        err = -EAFNOSUPPORT;
        goto err_unlock;
    }
    if (dst_len != int(tbl->key_len)) {
        nl_set_err_msg(extack, "Invalid network address in neighbor get request");
        err = -EINVAL;
        goto err_unlock;
    }
    if (dev_idx) {
        dev = dev_get_by_index_rcu(net, dev_idx);
        if (!dev) {
            nl_set_err_msg(extack, "Unknown device ifindex");
            err = -ENODEV;
            goto err_unlock;
        }
    }
    if (ndm_flags & NTF_PROXY) {
        pneigh_entry *pn = pneigh_lookup(tbl, net, dst, dev);
        if (!pn) {
            nl_set_err_msg(extack, "Proxy neighbour entry not found");
            err = -ENOENT;
            goto err_unlock;
        }
        err = pneigh_fill_info(skb, pn, pid, nlh->nlmsg_seq, RTM_NEWNEIGH, 0, tbl);
        if (err)
            goto err_unlock;
    } else {
        neighbour *n = neigh_lookup(tbl, dst, dev);
        if (!n) {
            nl_set_err_msg(extack, "Neighbour entry not found");
            err = -ENOENT;
            goto err_unlock;
        }
        spin_lock_bh(&n->lock);
        err = __neigh_fill_info(skb, n, pid, nlh->nlmsg_seq, RTM_NEWNEIGH, 0);
        spin_unlock_bh(&n->lock);
        neigh_release(n);
        if (err)
            goto err_unlock;
    }
    rcu_read_unlock();
    return rtnl_unicast(skb, net, pid);
err_unlock:
    rcu_read_unlock();
    kfree_skb(skb);
    return err;
}

namespace {

struct neigh_dump_filter {
    int master_idx;
    int dev_idx;
};

// The saved position of a neighbour dump: table, bucket, index within the bucket.
struct neigh_dump_ctx {
    int t;
    int h;
    int idx;
};
static_assert(sizeof(neigh_dump_ctx) <= sizeof(netlink_callback::ctx));

bool neigh_master_filtered(net_device *dev, int master_idx)
{
    if (!master_idx)
        return false;
    net_device *master = dev ? netdev_master_upper_dev_get(dev) : nullptr;
    // -1: only entries whose device has no master.
    if (master_idx == -1)
        return master != nullptr;
    return !master || master->ifindex != master_idx;
}

bool neigh_ifindex_filtered(net_device *dev, int filter_idx)
{
    return filter_idx && (!dev || dev->ifindex != filter_idx);
}

int neigh_valid_dump_req(const nlmsghdr *nlh, bool strict_check, neigh_dump_filter *filter, netlink_extack *extack)
{
    nlattr *tb[NDA_MAX + 1];
    int err;
    if (strict_check) {
        if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ndmsg)))) {
            nl_set_err_msg(extack, "Invalid header for neighbor dump request");
            return -EINVAL;
        }
        auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
        if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_ifindex || ndm->ndm_state || ndm->ndm_type) {
            nl_set_err_msg(extack, "Invalid values in header for neighbor dump request");
            return -EINVAL;
        }
        if (ndm->ndm_flags & ~NTF_PROXY) {
            nl_set_err_msg(extack, "Invalid flags in header for neighbor dump request");
            return -EINVAL;
        }
        err = __nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, neigh_policy.p, NL_VALIDATE_STRICT, extack);
    } else {
        err = __nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, neigh_policy.p, NL_VALIDATE_LIBERAL, extack);
    }
    if (err < 0)
        return err;
    for (int i = 0; i <= NDA_MAX; ++i) {
        if (!tb[i])
            continue;
        switch (i) {
        case NDA_IFINDEX:
            filter->dev_idx = int(nla_get_u32(tb[i]));
            break;
        case NDA_MASTER:
            filter->master_idx = int(nla_get_u32(tb[i]));
            break;
        default:
            if (strict_check) {
                nl_set_err_msg(extack, "Unsupported attribute in neighbor dump request");
                return -EINVAL;
            }
        }
    }
    return 0;
}

int neigh_dump_table(neigh_table *tbl, skbuff *skb, netlink_callback *cb, const neigh_dump_filter *filter,
                     neigh_dump_ctx *ctx)
{
    net *net = request_net_of(cb->skb);
    unsigned int flags = NLM_F_MULTI;
    if (filter->dev_idx || filter->master_idx)
        flags |= NLM_F_DUMP_FILTERED;
    int rc = 0;
    int h, s_h = ctx->h;
    int idx = 0, s_idx = ctx->idx;
    neigh_hash_table *nht = rcu_dereference(tbl->nht);
    for (h = s_h; h < (1 << nht->hash_shift); h++) {
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (neighbour *n = rcu_dereference(nht->hash_buckets[h]); n; n = rcu_dereference(n->next)) {
            if (idx < s_idx || !net_eq(dev_net(n->dev), net))
                goto next;
            if (neigh_ifindex_filtered(n->dev, filter->dev_idx) || neigh_master_filtered(n->dev, filter->master_idx))
                goto next;
            spin_lock_bh(&n->lock);
            rc = __neigh_fill_info(skb, n, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, flags);
            spin_unlock_bh(&n->lock);
            if (rc < 0)
                goto out;
        next:
            idx++;
        }
    }
out:
    ctx->h = h;
    ctx->idx = idx;
    return rc;
}

int pneigh_dump_table(neigh_table *tbl, skbuff *skb, netlink_callback *cb, const neigh_dump_filter *filter,
                      neigh_dump_ctx *ctx)
{
    net *net = request_net_of(cb->skb);
    unsigned int flags = NLM_F_MULTI;
    if (filter->dev_idx || filter->master_idx)
        flags |= NLM_F_DUMP_FILTERED;
    int rc = 0;
    int h, s_h = ctx->h;
    int idx = 0, s_idx = ctx->idx;
    for (h = s_h; h <= int(PNEIGH_HASHMASK); h++) {
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (pneigh_entry *n = rcu_dereference(tbl->phash_buckets[h]); n; n = rcu_dereference(n->next)) {
            if (idx < s_idx || !net_eq(n->net, net))
                goto next;
            if (neigh_ifindex_filtered(n->dev, filter->dev_idx) || neigh_master_filtered(n->dev, filter->master_idx))
                goto next;
            rc = pneigh_fill_info(skb, n, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, flags, tbl);
            if (rc < 0)
                goto out;
        next:
            idx++;
        }
    }
out:
    ctx->h = h;
    ctx->idx = idx;
    return rc;
}

} // namespace

int neigh_dump_info(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    auto *ctx = reinterpret_cast<neigh_dump_ctx *>(cb->ctx);
    neigh_dump_filter filter = {};
    bool proxy = false;
    // A full header whose flags are exactly the proxy flag asks for the proxy entries.
    if (nlmsg_len(nlh) >= int(sizeof(ndmsg)) && static_cast<ndmsg *>(nlmsg_data(nlh))->ndm_flags == NTF_PROXY)
        proxy = true;
    int err = neigh_valid_dump_req(nlh, cb->strict_check, &filter, cb->extack);
    if (err < 0 && cb->strict_check)
        return err;
    int family = static_cast<rtgenmsg *>(nlmsg_data(nlh))->rtgen_family;
    err = 0;
    rcu_read_lock();
    int t;
    for (t = ctx->t; t < NEIGH_NR_TABLES; t++) {
        neigh_table *tbl = rcu_dereference(neigh_tables[t]);
        if (!tbl)
            continue;
        if (t > ctx->t)
            ctx->h = ctx->idx = 0;
        if (family && tbl->family != family)
            continue;
        err = proxy ? pneigh_dump_table(tbl, skb, cb, &filter, ctx) : neigh_dump_table(tbl, skb, cb, &filter, ctx);
        if (err < 0)
            break;
    }
    rcu_read_unlock();
    ctx->t = t;
    return int(skb->len);
}

// ---- tables --------------------------------------------------------------------------------------

int neightbl_fill_parms(skbuff *skb, neigh_parms *parms)
{
    nlattr *nest = nla_nest_start_noflag(skb, NDTA_PARMS);
    if (!nest)
        return -ENOBUFS;
    if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, u32(parms->dev->ifindex))) ||
        nla_put_u32(skb, NDTPA_REFCNT, refcount_read(&parms->refcnt)) ||
        nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, u32(neigh_var(parms, NEIGH_VAR_QUEUE_LEN_BYTES))) ||
        nla_put_u32(skb, NDTPA_QUEUE_LEN, u32(neigh_var(parms, NEIGH_VAR_QUEUE_LEN_BYTES) / SKB_TRUESIZE_ETH_FRAME)) ||
        nla_put_u32(skb, NDTPA_PROXY_QLEN, u32(neigh_var(parms, NEIGH_VAR_PROXY_QLEN))) ||
        nla_put_u32(skb, NDTPA_APP_PROBES, u32(neigh_var(parms, NEIGH_VAR_APP_PROBES))) ||
        nla_put_u32(skb, NDTPA_UCAST_PROBES, u32(neigh_var(parms, NEIGH_VAR_UCAST_PROBES))) ||
        nla_put_u32(skb, NDTPA_MCAST_PROBES, u32(neigh_var(parms, NEIGH_VAR_MCAST_PROBES))) ||
        nla_put_u32(skb, NDTPA_MCAST_REPROBES, u32(neigh_var(parms, NEIGH_VAR_MCAST_REPROBES))) ||
        nla_put_u64_64bit(skb, NDTPA_REACHABLE_TIME, jiffies_to_msecs(u32(parms->reachable_time)), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_BASE_REACHABLE_TIME,
                          jiffies_to_msecs(u32(neigh_var(parms, NEIGH_VAR_BASE_REACHABLE_TIME))), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_GC_STALETIME, jiffies_to_msecs(u32(neigh_var(parms, NEIGH_VAR_GC_STALETIME))),
                          NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_DELAY_PROBE_TIME,
                          jiffies_to_msecs(u32(neigh_var(parms, NEIGH_VAR_DELAY_PROBE_TIME))), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_RETRANS_TIME, jiffies_to_msecs(u32(neigh_var(parms, NEIGH_VAR_RETRANS_TIME))),
                          NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_ANYCAST_DELAY, jiffies_to_msecs(u32(neigh_var(parms, NEIGH_VAR_ANYCAST_DELAY))),
                          NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_PROXY_DELAY, jiffies_to_msecs(u32(neigh_var(parms, NEIGH_VAR_PROXY_DELAY))),
                          NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_LOCKTIME, jiffies_to_msecs(u32(neigh_var(parms, NEIGH_VAR_LOCKTIME))),
                          NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_INTERVAL_PROBE_TIME_MS,
                          jiffies_to_msecs(u32(neigh_var(parms, NEIGH_VAR_INTERVAL_PROBE_TIME_MS))), NDTPA_PAD)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

static int neightbl_fill_info(skbuff *skb, neigh_table *tbl, u32 pid, u32 seq, int type, int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndtmsg_ = static_cast<ndtmsg *>(nlmsg_data(nlh));
    spin_lock_bh(&tbl->lock);
    ndtmsg_->ndtm_family = u8(tbl->family);
    ndtmsg_->ndtm_pad1 = 0;
    ndtmsg_->ndtm_pad2 = 0;
    if (nla_put_string(skb, NDTA_NAME, tbl->id) ||
        nla_put_u64_64bit(skb, NDTA_GC_INTERVAL, jiffies_to_msecs(u32(tbl->gc_interval)), NDTA_PAD) ||
        nla_put_u32(skb, NDTA_THRESH1, u32(tbl->gc_thresh1)) || nla_put_u32(skb, NDTA_THRESH2, u32(tbl->gc_thresh2)) ||
        nla_put_u32(skb, NDTA_THRESH3, u32(tbl->gc_thresh3)))
        goto nla_put_failure;
    {
        unsigned long now = jiffies;
        long flush_delta = long(now - tbl->last_flush);
        long rand_delta = long(now - tbl->last_rand);
        neigh_hash_table *nht = tbl->nht;
        ndt_config ndc = {};
        ndc.ndtc_key_len = u16(tbl->key_len);
        ndc.ndtc_entry_size = u16(tbl->entry_size);
        ndc.ndtc_entries = u32(atomic_read(&tbl->entries));
        ndc.ndtc_last_flush = jiffies_to_msecs(u32(flush_delta));
        ndc.ndtc_last_rand = jiffies_to_msecs(u32(rand_delta));
        ndc.ndtc_proxy_qlen = tbl->proxy_queue.qlen;
        ndc.ndtc_hash_rnd = nht->hash_rnd[0];
        ndc.ndtc_hash_mask = (1u << nht->hash_shift) - 1;
        ndc.ndtc_hash_chain_gc = 0;
        if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
            goto nla_put_failure;
        const neigh_statistics *st = tbl->stats;
        ndt_stats ndst = {};
        ndst.ndts_allocs = st->allocs;
        ndst.ndts_destroys = st->destroys;
        ndst.ndts_hash_grows = st->hash_grows;
        ndst.ndts_res_failed = st->res_failed;
        ndst.ndts_lookups = st->lookups;
        ndst.ndts_hits = st->hits;
        ndst.ndts_rcv_probes_mcast = st->rcv_probes_mcast;
        ndst.ndts_rcv_probes_ucast = st->rcv_probes_ucast;
        ndst.ndts_periodic_gc_runs = st->periodic_gc_runs;
        ndst.ndts_forced_gc_runs = st->forced_gc_runs;
        ndst.ndts_table_fulls = st->table_fulls;
        if (nla_put_64bit(skb, NDTA_STATS, sizeof(ndst), &ndst, NDTA_PAD))
            goto nla_put_failure;
    }
    BUG_ON(tbl->parms.dev);
    if (neightbl_fill_parms(skb, &tbl->parms) < 0)
        goto nla_put_failure;
    spin_unlock_bh(&tbl->lock);
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    spin_unlock_bh(&tbl->lock);
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

static int neightbl_fill_param_info(skbuff *skb, neigh_table *tbl, neigh_parms *parms, u32 pid, u32 seq, int type,
                                    unsigned int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto *m = static_cast<ndtmsg *>(nlmsg_data(nlh));
    spin_lock_bh(&tbl->lock);
    m->ndtm_family = u8(tbl->family);
    m->ndtm_pad1 = 0;
    m->ndtm_pad2 = 0;
    if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
        spin_unlock_bh(&tbl->lock);
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    spin_unlock_bh(&tbl->lock);
    nlmsg_end(skb, nlh);
    return 0;
}

static int neightbl_valid_dump_info(const nlmsghdr *nlh, netlink_extack *extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ndtmsg)))) {
        nl_set_err_msg(extack, "Invalid header for neighbor table dump request");
        return -EINVAL;
    }
    auto *ndtm = static_cast<ndtmsg *>(nlmsg_data(nlh));
    if (ndtm->ndtm_pad1 || ndtm->ndtm_pad2) {
        nl_set_err_msg(extack, "Invalid values in header for neighbor table dump request");
        return -EINVAL;
    }
    if (nlmsg_attrlen(nlh, sizeof(ndtmsg))) {
        nl_set_err_msg(extack, "Invalid data after header in neighbor table dump request");
        return -EINVAL;
    }
    return 0;
}

int neightbl_dump_info(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    net *net = request_net_of(cb->skb);
    auto *pos = reinterpret_cast<int *>(cb->ctx); // table index, parameter-set index
    if (cb->strict_check) {
        int err = neightbl_valid_dump_info(nlh, cb->extack);
        if (err < 0)
            return err;
    }
    int family = static_cast<rtgenmsg *>(nlmsg_data(nlh))->rtgen_family;
    int tidx, s_t = pos[0];
    int nidx = 0, neigh_skip = pos[1];
    for (tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
        neigh_table *tbl = rcu_dereference(neigh_tables[tidx]);
        if (!tbl)
            continue;
        if (tidx < s_t || (family && tbl->family != family))
            continue;
        if (neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0)
            break;
        nidx = 0;
        list_head *p = tbl->parms.list.next;
        for (; p != &tbl->parms_list; p = p->next) {
            neigh_parms *parms = container_of(p, neigh_parms, list);
            if (!net_eq(parms->net, net))
                continue;
            if (nidx < neigh_skip)
                goto next;
            if (neightbl_fill_param_info(skb, tbl, parms, NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
                                         NLM_F_MULTI) < 0)
                goto out;
        next:
            nidx++;
        }
        neigh_skip = 0;
    }
out:
    pos[0] = tidx;
    pos[1] = nidx;
    return int(skb->len);
}

int neightbl_set(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *net = request_net_of(skb);
    nlattr *tb[NDTA_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(ndtmsg), tb, NDTA_MAX, ndt_policy.p, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    if (!tb[NDTA_NAME])
        return -EINVAL;
    auto *ndtm = static_cast<ndtmsg *>(nlmsg_data(nlh));
    neigh_table *tbl = nullptr;
    for (int tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
        neigh_table *t = rcu_dereference(neigh_tables[tidx]);
        if (!t || (ndtm->ndtm_family && t->family != ndtm->ndtm_family))
            continue;
        if (nla_strcmp(tb[NDTA_NAME], t->id) == 0) {
            tbl = t;
            break;
        }
    }
    if (!tbl)
        return -ENOENT;

    spin_lock_bh(&tbl->lock);
    if (tb[NDTA_PARMS]) {
        nlattr *tbp[NDTPA_MAX + 1];
        err = __nla_parse(tbp, NDTPA_MAX, static_cast<nlattr *>(nla_data(tb[NDTA_PARMS])), nla_len(tb[NDTA_PARMS]),
                          ndtp_policy.p, NL_VALIDATE_LIBERAL, extack);
        if (err < 0)
            goto errout_tbl_lock;
        int ifindex = tbp[NDTPA_IFINDEX] ? int(nla_get_u32(tbp[NDTPA_IFINDEX])) : 0;
        neigh_parms *p = nullptr;
        for (neigh_parms *q : list_entries(&tbl->parms_list, &neigh_parms::list)) {
            if (!ifindex && !q->dev) {
                if (net_eq(net, &init_net)) {
                    p = q;
                    break;
                }
                continue;
            }
            if (q->dev && q->dev->ifindex == ifindex && net_eq(q->net, net)) {
                p = q;
                break;
            }
        }
        err = -ENOENT;
        if (!p)
            goto errout_tbl_lock;
        for (int i = 1; i <= NDTPA_MAX; i++) {
            if (!tbp[i])
                continue;
            switch (i) {
            case NDTPA_QUEUE_LEN:
                neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, int(nla_get_u32(tbp[i]) * SKB_TRUESIZE_ETH_FRAME));
                break;
            case NDTPA_QUEUE_LENBYTES:
                neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, int(nla_get_u32(tbp[i])));
                break;
            case NDTPA_PROXY_QLEN:
                neigh_var_set(p, NEIGH_VAR_PROXY_QLEN, int(nla_get_u32(tbp[i])));
                break;
            case NDTPA_APP_PROBES:
                neigh_var_set(p, NEIGH_VAR_APP_PROBES, int(nla_get_u32(tbp[i])));
                break;
            case NDTPA_UCAST_PROBES:
                neigh_var_set(p, NEIGH_VAR_UCAST_PROBES, int(nla_get_u32(tbp[i])));
                break;
            case NDTPA_MCAST_PROBES:
                neigh_var_set(p, NEIGH_VAR_MCAST_PROBES, int(nla_get_u32(tbp[i])));
                break;
            case NDTPA_MCAST_REPROBES:
                neigh_var_set(p, NEIGH_VAR_MCAST_REPROBES, int(nla_get_u32(tbp[i])));
                break;
            case NDTPA_BASE_REACHABLE_TIME:
                neigh_var_set(p, NEIGH_VAR_BASE_REACHABLE_TIME, int(msecs_to_jiffies(u32(nla_get_u64(tbp[i])))));
                // Take the new base at once rather than at the next randomisation.
                p->reachable_time = int(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
                break;
            case NDTPA_GC_STALETIME:
                neigh_var_set(p, NEIGH_VAR_GC_STALETIME, int(msecs_to_jiffies(u32(nla_get_u64(tbp[i])))));
                break;
            case NDTPA_DELAY_PROBE_TIME:
                neigh_var_set(p, NEIGH_VAR_DELAY_PROBE_TIME, int(msecs_to_jiffies(u32(nla_get_u64(tbp[i])))));
                call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
                break;
            case NDTPA_INTERVAL_PROBE_TIME_MS:
                neigh_var_set(p, NEIGH_VAR_INTERVAL_PROBE_TIME_MS, int(msecs_to_jiffies(u32(nla_get_u64(tbp[i])))));
                break;
            case NDTPA_RETRANS_TIME:
                neigh_var_set(p, NEIGH_VAR_RETRANS_TIME, int(msecs_to_jiffies(u32(nla_get_u64(tbp[i])))));
                break;
            case NDTPA_ANYCAST_DELAY:
                neigh_var_set(p, NEIGH_VAR_ANYCAST_DELAY, int(msecs_to_jiffies(u32(nla_get_u64(tbp[i])))));
                break;
            case NDTPA_PROXY_DELAY:
                neigh_var_set(p, NEIGH_VAR_PROXY_DELAY, int(msecs_to_jiffies(u32(nla_get_u64(tbp[i])))));
                break;
            case NDTPA_LOCKTIME:
                neigh_var_set(p, NEIGH_VAR_LOCKTIME, int(msecs_to_jiffies(u32(nla_get_u64(tbp[i])))));
                break;
            default:
                break;
            }
        }
    }
    err = -ENOENT;
    if ((tb[NDTA_THRESH1] || tb[NDTA_THRESH2] || tb[NDTA_THRESH3] || tb[NDTA_GC_INTERVAL]) && !net_eq(net, &init_net))
        goto errout_tbl_lock;
    if (tb[NDTA_THRESH1])
        WRITE_ONCE(tbl->gc_thresh1, int(nla_get_u32(tb[NDTA_THRESH1])));
    if (tb[NDTA_THRESH2])
        WRITE_ONCE(tbl->gc_thresh2, int(nla_get_u32(tb[NDTA_THRESH2])));
    if (tb[NDTA_THRESH3])
        WRITE_ONCE(tbl->gc_thresh3, int(nla_get_u32(tb[NDTA_THRESH3])));
    if (tb[NDTA_GC_INTERVAL])
        WRITE_ONCE(tbl->gc_interval, int(msecs_to_jiffies(u32(nla_get_u64(tb[NDTA_GC_INTERVAL])))));
    err = 0;
errout_tbl_lock:
    spin_unlock_bh(&tbl->lock);
    return err;
}

constexpr rtnl_msg_handler neigh_rtnl_msg_handlers[] = {
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_NEWNEIGH, .doit = neigh_add, .dumpit = nullptr, .flags = 0},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_DELNEIGH, .doit = neigh_delete, .dumpit = nullptr, .flags = 0},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_GETNEIGH, .doit = neigh_get, .dumpit = neigh_dump_info,
     .flags = RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_GETNEIGHTBL, .doit = nullptr, .dumpit = neightbl_dump_info,
     .flags = RTNL_FLAG_DUMP_UNLOCKED},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_SETNEIGHTBL, .doit = neightbl_set, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
};

void neigh_rtnl_init() { rtnl_register_many(neigh_rtnl_msg_handlers); }

// ---- sysctls ------------------------------------------------------------------------------------------

namespace {

// The registered table of one parameter set: the entries point at its values, with the device
// as extra1 and the set as extra2.
struct neigh_sysctl_table {
    ctl_table_header *sysctl_header;
    ctl_table neigh_vars[NEIGH_VAR_MAX];
};

const int unres_qlen_max = 0x7fffffff / SKB_TRUESIZE_ETH_FRAME;

neigh_parms *ctl_parms(const ctl_table *ctl) { return static_cast<neigh_parms *>(ctl->extra2); }

int ctl_index(const ctl_table *ctl)
{
    return int(static_cast<int *>(ctl->data) - ctl_parms(ctl)->data);
}

void neigh_copy_dflt_parms(net *net, neigh_parms *p, int index)
{
    if (!net->devices)
        return;
    rcu_read_lock();
    for (net_device *dev : list_entries(&net->devices->dev_base_head, &net_device::dev_list)) {
        neigh_parms *dst_p = neigh_get_dev_parms_rcu(dev, p->tbl->family);
        if (dst_p && !(dst_p->data_state & (1ul << index)))
            dst_p->data[index] = p->data[index];
    }
    rcu_read_unlock();
}

void neigh_proc_update(const ctl_table *ctl, int write)
{
    if (!write)
        return;
    net_device *dev = static_cast<net_device *>(ctl->extra1);
    neigh_parms *p = ctl_parms(ctl);
    int index = ctl_index(ctl);
    p->data_state |= 1ul << index;
    if (index == NEIGH_VAR_DELAY_PROBE_TIME)
        call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
    if (!dev) // the defaults: every device that never set its own follows
        neigh_copy_dflt_parms(p->net, p, index);
}

// Runs handler on a copy of the entry bounded to [min, max].
int neigh_bounded(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos, const int *min,
                  const int *max, proc_handler_t *handler)
{
    ctl_table tmp = *ctl;
    tmp.extra1 = const_cast<int *>(min);
    tmp.extra2 = const_cast<int *>(max);
    int ret = handler(&tmp, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

} // namespace

int neigh_proc_dointvec_zero_intmax(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return neigh_bounded(ctl, write, buffer, lenp, ppos, SYSCTL_ZERO, SYSCTL_INT_MAX, proc_dointvec_minmax);
}

int neigh_proc_dointvec_ms_jiffies_positive(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    static const int min_jiffies = 1, max_jiffies = 0x7fffffff;
    return neigh_bounded(ctl, write, buffer, lenp, ppos, &min_jiffies, &max_jiffies, proc_dointvec_ms_jiffies_minmax);
}

int neigh_proc_dointvec(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_jiffies(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_userhz_jiffies(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_userhz_jiffies(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_ms_jiffies(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_dointvec_unres_qlen(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // Shown and written in packets, stored in bytes.
    int size = *static_cast<int *>(ctl->data) / SKB_TRUESIZE_ETH_FRAME;
    ctl_table tmp = *ctl;
    tmp.data = &size;
    tmp.extra1 = SYSCTL_ZERO;
    tmp.extra2 = const_cast<int *>(&unres_qlen_max);
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret)
        *static_cast<int *>(ctl->data) = size * SKB_TRUESIZE_ETH_FRAME;
    neigh_proc_update(ctl, write);
    return ret;
}

int neigh_proc_base_reachable_time(const ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret;
    if (!strcmp(ctl->procname, "base_reachable_time"))
        ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
    else if (!strcmp(ctl->procname, "base_reachable_time_ms"))
        ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
    else
        ret = -1;
    if (write && ret == 0) {
        // Take the new base at once rather than at the next randomisation.
        neigh_parms *p = ctl_parms(ctl);
        p->reachable_time = int(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
    }
    return ret;
}

namespace {

struct neigh_var_desc {
    const char *name;
    int index; // the parameter, or -1 for the table's gc settings
    proc_handler_t *handler;
};

constexpr neigh_var_desc neigh_var_descs[NEIGH_VAR_MAX] = {
    {"mcast_solicit", NEIGH_VAR_MCAST_PROBES, neigh_proc_dointvec_zero_intmax},
    {"ucast_solicit", NEIGH_VAR_UCAST_PROBES, neigh_proc_dointvec_zero_intmax},
    {"app_solicit", NEIGH_VAR_APP_PROBES, neigh_proc_dointvec_zero_intmax},
    {"mcast_resolicit", NEIGH_VAR_MCAST_REPROBES, neigh_proc_dointvec_zero_intmax},
    {"retrans_time", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_userhz_jiffies},
    {"base_reachable_time", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_jiffies},
    {"delay_first_probe_time", NEIGH_VAR_DELAY_PROBE_TIME, neigh_proc_dointvec_jiffies},
    {"interval_probe_time_ms", NEIGH_VAR_INTERVAL_PROBE_TIME_MS, neigh_proc_dointvec_ms_jiffies_positive},
    {"gc_stale_time", NEIGH_VAR_GC_STALETIME, neigh_proc_dointvec_jiffies},
    {"unres_qlen_bytes", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_zero_intmax},
    {"proxy_qlen", NEIGH_VAR_PROXY_QLEN, neigh_proc_dointvec_zero_intmax},
    {"anycast_delay", NEIGH_VAR_ANYCAST_DELAY, neigh_proc_dointvec_userhz_jiffies},
    {"proxy_delay", NEIGH_VAR_PROXY_DELAY, neigh_proc_dointvec_userhz_jiffies},
    {"locktime", NEIGH_VAR_LOCKTIME, neigh_proc_dointvec_userhz_jiffies},
    {"unres_qlen", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_unres_qlen},
    {"retrans_time_ms", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_ms_jiffies},
    {"base_reachable_time_ms", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_ms_jiffies},
    {"gc_interval", -1, proc_dointvec_jiffies},
    {"gc_thresh1", -1, proc_dointvec_minmax},
    {"gc_thresh2", -1, proc_dointvec_minmax},
    {"gc_thresh3", -1, proc_dointvec_minmax},
};

} // namespace

int neigh_sysctl_register(net_device *dev, neigh_parms *p, proc_handler_t *handler)
{
    auto *t = static_cast<neigh_sysctl_table *>(kzalloc(sizeof(neigh_sysctl_table), GFP_KERNEL));
    if (!t)
        return -ENOBUFS;
    for (int i = 0; i < NEIGH_VAR_MAX; i++) {
        ctl_table &e = t->neigh_vars[i];
        const neigh_var_desc &d = neigh_var_descs[i];
        e.procname = d.name;
        e.maxlen = sizeof(int);
        e.mode = 0644;
        e.proc_handler = d.handler;
        if (d.index >= 0) {
            e.data = &p->data[d.index];
            e.extra1 = dev;
            e.extra2 = p;
        }
    }
    size_t count = NEIGH_VAR_QUEUE_LEN + 3; // the parameters and their three further views
    if (!dev) {
        neigh_table *tbl = p->tbl;
        t->neigh_vars[NEIGH_VAR_GC_INTERVAL].data = &tbl->gc_interval;
        t->neigh_vars[NEIGH_VAR_GC_THRESH1].data = &tbl->gc_thresh1;
        t->neigh_vars[NEIGH_VAR_GC_THRESH2].data = &tbl->gc_thresh2;
        t->neigh_vars[NEIGH_VAR_GC_THRESH3].data = &tbl->gc_thresh3;
        for (int i = NEIGH_VAR_GC_THRESH1; i <= NEIGH_VAR_GC_THRESH3; i++) {
            t->neigh_vars[i].extra1 = SYSCTL_ZERO;
            t->neigh_vars[i].extra2 = SYSCTL_INT_MAX;
        }
        count = NEIGH_VAR_MAX;
    }
    if (handler) {
        t->neigh_vars[NEIGH_VAR_RETRANS_TIME].proc_handler = handler;
        t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = handler;
        t->neigh_vars[NEIGH_VAR_RETRANS_TIME_MS].proc_handler = handler;
        t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = handler;
    } else {
        t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = neigh_proc_base_reachable_time;
        t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = neigh_proc_base_reachable_time;
    }
    const char *p_name;
    switch (neigh_parms_family(p)) {
    case 2:
        p_name = "ipv4";
        break;
    case 10:
        p_name = "ipv6";
        break;
    default:
        BUG();
    }
    char neigh_path[sizeof("net//neigh/") + 8 + IFNAMSIZ];
    snprintf(neigh_path, sizeof(neigh_path), "net/%s/neigh/%s", p_name, dev ? dev->name : "default");
    t->sysctl_header = register_net_sysctl_sz(p->net, neigh_path, t->neigh_vars, count);
    if (!t->sysctl_header) {
        kfree(t);
        return -ENOBUFS;
    }
    p->sysctl_table = t;
    return 0;
}

void neigh_sysctl_unregister(neigh_parms *p)
{
    if (!p->sysctl_table)
        return;
    auto *t = static_cast<neigh_sysctl_table *>(p->sysctl_table);
    p->sysctl_table = nullptr;
    unregister_net_sysctl_table(t->sysctl_header);
    kfree(t);
}

// ---- listings -----------------------------------------------------------------------------------------

namespace {

neigh_seq_state *seq_state(seq_file *seq) { return static_cast<neigh_seq_state *>(seq->private_); }

bool neigh_seq_wanted(neigh_seq_state *state, neighbour *n)
{
    if (!net_eq(dev_net(n->dev), state->net))
        return false;
    if ((state->flags & NEIGH_SEQ_SKIP_NOARP) && n->nud_state == NUD_NOARP)
        return false;
    return true;
}

neighbour *neigh_get_first(seq_file *seq)
{
    neigh_seq_state *state = seq_state(seq);
    neigh_hash_table *nht = state->nht;
    state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
    for (state->bucket = 0; state->bucket < (1u << nht->hash_shift); state->bucket++) {
        for (neighbour *n = rcu_dereference(nht->hash_buckets[state->bucket]); n; n = rcu_dereference(n->next)) {
            if (neigh_seq_wanted(state, n))
                return n;
        }
    }
    return nullptr;
}

neighbour *neigh_get_next(seq_file *seq, neighbour *n, loff_t *pos)
{
    neigh_seq_state *state = seq_state(seq);
    neigh_hash_table *nht = state->nht;
    for (;;) {
        for (n = rcu_dereference(n->next); n; n = rcu_dereference(n->next)) {
            if (neigh_seq_wanted(state, n))
                goto found;
        }
        while (!n) {
            if (++state->bucket >= (1u << nht->hash_shift))
                return nullptr;
            n = rcu_dereference(nht->hash_buckets[state->bucket]);
        }
        if (neigh_seq_wanted(state, n))
            goto found;
    }
found:
    if (pos)
        --*pos;
    return n;
}

neighbour *neigh_get_idx(seq_file *seq, loff_t *pos)
{
    neighbour *n = neigh_get_first(seq);
    if (n) {
        --*pos;
        while (*pos) {
            n = neigh_get_next(seq, n, pos);
            if (!n)
                break;
        }
    }
    return *pos ? nullptr : n;
}

pneigh_entry *pneigh_get_first(seq_file *seq)
{
    neigh_seq_state *state = seq_state(seq);
    neigh_table *tbl = state->tbl;
    state->flags |= NEIGH_SEQ_IS_PNEIGH;
    for (state->bucket = 0; state->bucket <= PNEIGH_HASHMASK; state->bucket++) {
        for (pneigh_entry *pn = rcu_dereference(tbl->phash_buckets[state->bucket]); pn; pn = rcu_dereference(pn->next)) {
            if (net_eq(pn->net, state->net))
                return pn;
        }
    }
    return nullptr;
}

pneigh_entry *pneigh_get_next(seq_file *seq, pneigh_entry *pn, loff_t *pos)
{
    neigh_seq_state *state = seq_state(seq);
    neigh_table *tbl = state->tbl;
    for (pn = rcu_dereference(pn->next); pn; pn = rcu_dereference(pn->next)) {
        if (net_eq(pn->net, state->net))
            goto found;
    }
    while (++state->bucket <= PNEIGH_HASHMASK) {
        for (pn = rcu_dereference(tbl->phash_buckets[state->bucket]); pn; pn = rcu_dereference(pn->next)) {
            if (net_eq(pn->net, state->net))
                goto found;
        }
    }
    return nullptr;
found:
    if (pos)
        --*pos;
    return pn;
}

pneigh_entry *pneigh_get_idx(seq_file *seq, loff_t *pos)
{
    pneigh_entry *pn = pneigh_get_first(seq);
    if (pn) {
        --*pos;
        while (*pos) {
            pn = pneigh_get_next(seq, pn, pos);
            if (!pn)
                break;
        }
    }
    return *pos ? nullptr : pn;
}

void *neigh_get_idx_any(seq_file *seq, loff_t *pos)
{
    neigh_seq_state *state = seq_state(seq);
    loff_t idxpos = *pos;
    void *rc = neigh_get_idx(seq, &idxpos);
    if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
        rc = pneigh_get_idx(seq, &idxpos);
    return rc;
}

} // namespace

void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned int neigh_seq_flags)
{
    neigh_seq_state *state = seq_state(seq);
    state->tbl = tbl;
    state->bucket = 0;
    state->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
    rcu_read_lock();
    state->nht = rcu_dereference(tbl->nht);
    spin_lock_bh(&tbl->lock);
    return *pos ? neigh_get_idx_any(seq, pos) : SEQ_START_TOKEN;
}

void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    neigh_seq_state *state = seq_state(seq);
    void *rc;
    if (v == SEQ_START_TOKEN) {
        rc = neigh_get_first(seq);
        if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
            rc = pneigh_get_first(seq);
    } else if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
        rc = neigh_get_next(seq, static_cast<neighbour *>(v), nullptr);
        if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
            rc = pneigh_get_first(seq);
    } else {
        rc = pneigh_get_next(seq, static_cast<pneigh_entry *>(v), nullptr);
    }
    ++*pos;
    return rc;
}

void neigh_seq_stop(seq_file *seq, void *)
{
    spin_unlock_bh(&seq_state(seq)->tbl->lock);
    rcu_read_unlock();
}

// /proc/net/stat/<table id>: a header line, then one line per processor (there is one).

static neigh_table *stat_table(seq_file *seq) { return static_cast<neigh_table *>(pde_data(seq->file->f_inode)); }

static void *neigh_stat_seq_start(seq_file *seq, loff_t *pos)
{
    if (*pos == 0)
        return SEQ_START_TOKEN;
    if (*pos == 1)
        return stat_table(seq)->stats;
    return nullptr;
}

static void *neigh_stat_seq_next(seq_file *seq, void *, loff_t *pos)
{
    ++*pos;
    return *pos == 1 ? stat_table(seq)->stats : nullptr;
}

static void neigh_stat_seq_stop(seq_file *, void *) {}

static int neigh_stat_seq_show(seq_file *seq, void *v)
{
    neigh_table *tbl = stat_table(seq);
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "entries  allocs   destroys hash_grows lookups  hits     res_failed rcv_probes_mcast "
                      "rcv_probes_ucast periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
        return 0;
    }
    const auto *st = static_cast<const neigh_statistics *>(v);
    seq_printf(seq,
               "%08x %08lx %08lx %08lx   %08lx %08lx %08lx   %08lx         %08lx         %08lx         %08lx       "
               "%08lx            %08lx\n",
               unsigned(atomic_read(&tbl->entries)), st->allocs, st->destroys, st->hash_grows, st->lookups, st->hits,
               st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs, st->forced_gc_runs,
               st->unres_discards, st->table_fulls);
    return 0;
}

const seq_operations neigh_stat_seq_ops = {
    .start = neigh_stat_seq_start,
    .stop = neigh_stat_seq_stop,
    .next = neigh_stat_seq_next,
    .show = neigh_stat_seq_show,
};

} // namespace vorel
