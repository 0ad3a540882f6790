// Link statistics messages: a device's counters without the rest of the link message, chosen by
// a filter mask (the 64-bit device counters, the extended statistics of the device's link kind
// and of its master's kind, offloaded statistics and per-family statistics).  A get answers for
// one device, a dump lists every device and can stop in the middle of one (the position inside
// an attribute is kept, so the next packet continues there), and a set switches the collection
// of offloaded layer-3 statistics, announced on group 36.  Everything runs under RTNL.
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/rtnetlink.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/sock.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Rounds up to the next multiple of 4, the alignment netlink attributes are padded to: 13 gives
// 16, and 16 stays 16. The size estimate uses it on lengths reported by link kinds and address
// families.
constexpr size_t stats_align(size_t x) { return (x + 3) & ~size_t(3); }

// The record sizes of the offloaded statistics a driver reports.
constexpr size_t offload_stats_attr_size(int attr_id)
{
    return attr_id == IFLA_OFFLOAD_XSTATS_CPU_HIT ? sizeof(rtnl_link_stats64) : 0;
}

// Decides whether an attribute belongs in this message. With idxattr 0 the filter mask alone
// decides. With idxattr set, a dump is resuming and only that attribute passes, so the ones
// already sent in an earlier packet are not repeated.
bool stats_attr_valid(u32 mask, int attrid, int idxattr)
{
    return (mask & IFLA_STATS_FILTER_BIT(attrid)) && (!idxattr || idxattr == attrid);
}

bool driver_has_offload_stats(const net_device *dev, int attr_id)
{
    // Both callbacks are required, not just the query, because the fill function calls
    // ndo_get_offload_stats without testing it again.
    const net_device_ops *ops = dev->ops;
    return ops && ops->ndo_has_offload_stats && ops->ndo_get_offload_stats && ops->ndo_has_offload_stats(dev, attr_id);
}

// The driver's record of its offloaded statistics, or -ENODATA when it has none.
int rtnl_offload_xstats_fill_cpu_hit(skbuff *skb, net_device *dev, netlink_extack *)
{
    constexpr int attr_id = IFLA_OFFLOAD_XSTATS_CPU_HIT;
    if (!driver_has_offload_stats(dev, attr_id))
        return -ENODATA;
    int size = int(offload_stats_attr_size(attr_id));
    // The room is reserved first and the driver writes straight into the message, which saves a
    // copy. The last argument is the attribute type used for any padding that puts the 64-bit
    // counters on an 8-byte boundary.
    nlattr *attr = nla_reserve_64bit(skb, attr_id, size, IFLA_OFFLOAD_XSTATS_UNSPEC);
    if (!attr)
        return -EMSGSIZE;
    void *data = nla_data(attr);
    // Reserving does not clear the payload. Without this, fields the driver leaves alone would
    // carry stale kernel memory to user space instead of 0.
    memset(data, 0, size_t(size));
    return dev->ops->ndo_get_offload_stats(attr_id, dev, data);
}

// Whether layer-3 offloaded statistics are collected and whether the hardware uses them.
int rtnl_offload_xstats_fill_hw_s_info(skbuff *skb, net_device *dev, netlink_extack *extack)
{
    bool request = netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
    bool used = false;
    // The null stats pointer asks only for the used flag. The call is made even when collection is
    // off, so this part can still report request as 0 rather than being left out.
    int err = netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, nullptr, &used, extack);
    if (err)
        return err;
    nlattr *nest = nla_nest_start(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO);
    if (!nest)
        return -EMSGSIZE;
    nlattr *nest_l3 = nla_nest_start(skb, IFLA_OFFLOAD_XSTATS_L3_STATS);
    if (!nest_l3 || nla_put_u8(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST, request) ||
        nla_put_u8(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO_USED, used)) {
        // Cancelling the outer nest trims the message back to where that nest began, so the inner
        // nest and a flag already written go with it.
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest_l3);
    nla_nest_end(skb, nest);
    return 0;
}

// The layer-3 offloaded counters, or -ENODATA while they are not collected.
int rtnl_offload_xstats_fill_l3_stats(skbuff *skb, net_device *dev, netlink_extack *extack)
{
    if (!netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3))
        return -ENODATA;
    rtnl_hw_stats64 stats = {};
    bool used;
    int err = netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, &stats, &used, extack);
    if (err)
        return err;
    return nla_put_64bit(skb, IFLA_OFFLOAD_XSTATS_L3_STATS, sizeof(stats), &stats, IFLA_OFFLOAD_XSTATS_UNSPEC);
}

// The parts of attribute 4 in order, each skipped when *prividx is already past it: 0, -ENODATA
// when nothing was written, or the error of the part *prividx names.
int rtnl_offload_xstats_fill(skbuff *skb, net_device *dev, int *prividx, u32 off_filter_mask,
                             netlink_extack *extack)
{
    // Keep this table in ascending attribute order. A resumed dump skips parts by comparing their
    // number with *prividx, so a lower number placed after a higher one would be skipped although
    // it was never sent.
    static constexpr struct {
        int attr;
        int (*fill)(skbuff *skb, net_device *dev, netlink_extack *extack);
    } parts[] = {
        {IFLA_OFFLOAD_XSTATS_CPU_HIT, rtnl_offload_xstats_fill_cpu_hit},
        {IFLA_OFFLOAD_XSTATS_HW_S_INFO, rtnl_offload_xstats_fill_hw_s_info},
        {IFLA_OFFLOAD_XSTATS_L3_STATS, rtnl_offload_xstats_fill_l3_stats},
    };
    bool have_data = false;
    for (const auto &part : parts) {
        // With *prividx 0 nothing is skipped. If an earlier packet stopped at the part numbered 2,
        // *prividx is 2: part 1 is passed over, part 2 is tried again and the later ones follow.
        // Parts missing from the filter word are passed over as well.
        if (*prividx > part.attr || !(off_filter_mask & IFLA_STATS_FILTER_BIT(part.attr)))
            continue;
        int err = part.fill(skb, dev, extack);
        if (!err) {
            // A part answering -ENODATA is simply absent and does not stop the others. Any other
            // error ends the walk, with the parts written so far still in the message.
            have_data = true;
        } else if (err != -ENODATA) {
            *prividx = part.attr;
            return err;
        }
    }
    *prividx = 0;
    // *prividx is back at 0 here, so a later attribute of the same message does not start from
    // this one's position. The -ENODATA result lets the caller drop the empty nest.
    return have_data ? 0 : -ENODATA;
}

// Opens nest attr, lets the link kind's fill write into it, closes it.
int rtnl_fill_linkxstats(skbuff *skb, net_device *dev, const link_kind_ops *ops, int attr, int *prividx)
{
    nlattr *nest = nla_nest_start_noflag(skb, attr);
    if (!nest)
        return -EMSGSIZE;
    // The kind keeps its own position in *prividx. The nest is closed even when this fails,
    // because a dump may send the partial list and its length must then be right.
    int err = ops->fill_linkxstats(skb, dev, prividx, attr);
    nla_nest_end(skb, nest);
    return err;
}

// Writes one nest per address family that has statistics, keyed by the family number, inside a
// common outer nest. No position is kept between families, unlike in the link kind and offload
// attributes.
int rtnl_fill_stats_af(skbuff *skb, net_device *dev)
{
    nlattr *nest = nla_nest_start_noflag(skb, IFLA_STATS_AF_SPEC);
    if (!nest)
        return -EMSGSIZE;
    int err = 0;
    // The family list is walked under RCU, so every exit from the loop has to reach the unlock
    // below. That is why errors break out rather than return.
    rcu_read_lock();
    for (rtnl_af_ops *af : list_entries_rcu(&rtnl_af_ops_list, &rtnl_af_ops::list)) {
        if (!af->fill_stats_af)
            continue;
        nlattr *af_nest = nla_nest_start_noflag(skb, af->family);
        if (!af_nest) {
            err = -EMSGSIZE;
            break;
        }
        err = af->fill_stats_af(skb, dev);
        if (err == -ENODATA) {
            // A family with nothing to say leaves no empty nest behind. err must be cleared too,
            // or a -ENODATA from the last family would be returned as a failure of the whole
            // attribute.
            nla_nest_cancel(skb, af_nest);
            err = 0;
            continue;
        }
        if (err < 0)
            break;
        nla_nest_end(skb, af_nest);
    }
    rcu_read_unlock();
    nla_nest_end(skb, nest);
    return err < 0 ? err : 0;
}

} // namespace

// Writes one statistics message for dev. *idxattr names the attribute to resume in and *prividx
// the position inside it, both 0 for a fresh start. On success the return is 0 and *idxattr is 0.
// On failure the two tell the caller where the next attempt begins. A flags value of 0 means a
// single message that must be complete or absent.
int rtnl_fill_statsinfo(skbuff *skb, net_device *dev, u32 pid, u32 seq, unsigned int flags,
                        const rtnl_stats_dump_filters *filters, int *idxattr, int *prividx,
                        netlink_extack *extack)
{
    ASSERT_RTNL();
    u32 filter_mask = filters->mask[0];
    // The entry values are kept so the failure path can tell whether this call advanced, and can
    // put *idxattr back.
    int s_idxattr = *idxattr, s_prividx = *prividx;
    // Preset because the 64-bit counters branch jumps to the failure path without setting err
    // itself.
    int err = -EMSGSIZE;
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEWSTATS, sizeof(if_stats_msg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto *ifsm = static_cast<if_stats_msg *>(nlmsg_data(nlh));
    ifsm->family = 0;
    ifsm->pad1 = 0;
    ifsm->pad2 = 0;
    ifsm->ifindex = u32(dev->ifindex);
    ifsm->filter_mask = filter_mask;

    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, *idxattr)) {
        nlattr *attr = nla_reserve_64bit(skb, IFLA_STATS_LINK_64, sizeof(rtnl_link_stats64), IFLA_STATS_UNSPEC);
        if (!attr)
            goto failure;
        link_stats64 s = {};
        dev_get_stats(dev, &s);
        memcpy(nla_data(attr), &s, sizeof(s));
    }
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS, *idxattr)) {
        const link_kind_ops *ops = dev->rtnl_link_ops;
        if (ops && ops->fill_linkxstats) {
            *idxattr = IFLA_STATS_LINK_XSTATS;
            // *idxattr is set before the fill and cleared only after it succeeds, so a failure
            // leaves it naming this attribute. Once it is 0 again, the attributes further down
            // pass their check, so a resumed message finishes this one and then goes on to the
            // rest.
            err = rtnl_fill_linkxstats(skb, dev, ops, IFLA_STATS_LINK_XSTATS, prividx);
            if (err)
                goto failure;
            *idxattr = 0;
        }
    }
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS_SLAVE, *idxattr)) {
        // The kind of the master does the writing, but about dev: the port's device is what gets
        // passed. A device without a master has no such attribute.
        net_device *master = netdev_master_upper_dev_get(dev);
        const link_kind_ops *ops = master ? master->rtnl_link_ops : nullptr;
        if (ops && ops->fill_linkxstats) {
            *idxattr = IFLA_STATS_LINK_XSTATS_SLAVE;
            err = rtnl_fill_linkxstats(skb, dev, ops, IFLA_STATS_LINK_XSTATS_SLAVE, prividx);
            if (err)
                goto failure;
            *idxattr = 0;
        }
    }
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, *idxattr)) {
        *idxattr = IFLA_STATS_LINK_OFFLOAD_XSTATS;
        nlattr *attr = nla_nest_start_noflag(skb, IFLA_STATS_LINK_OFFLOAD_XSTATS);
        if (!attr) {
            err = -EMSGSIZE;
            goto failure;
        }
        err = rtnl_offload_xstats_fill(skb, dev, prividx, filters->mask[IFLA_STATS_LINK_OFFLOAD_XSTATS], extack);
        // With -ENODATA the empty nest is removed. With any other result it is closed, since a
        // dump may send the parts already in it.
        if (err == -ENODATA)
            nla_nest_cancel(skb, attr);
        else
            nla_nest_end(skb, attr);
        // Having no offloaded statistics is not a failure of the message, so -ENODATA falls
        // through and the remaining attributes are still written.
        if (err && err != -ENODATA)
            goto failure;
        *idxattr = 0;
    }
    if (stats_attr_valid(filter_mask, IFLA_STATS_AF_SPEC, *idxattr)) {
        *idxattr = IFLA_STATS_AF_SPEC;
        err = rtnl_fill_stats_af(skb, dev);
        if (err)
            goto failure;
        *idxattr = 0;
    }
    nlmsg_end(skb, nlh);
    return 0;

// Reached with err set. Single messages, whose flags are 0, are always dropped. A dump keeps the
// message only if *prividx moved: entering with 0 and stopping at part 2 keeps it, and the next
// packet resumes at 2. If part 2 then fails again, 2 equals 2, so there was no progress and the
// message is dropped.
failure:
    // A dump keeps what it wrote of an attribute it can continue in the next packet.
    if (!flags || s_prividx == *prividx) {
        nlmsg_cancel(skb, nlh);
        // Nothing of this message stays: the next one starts where this one did, or the
        // attributes written before the failing one would never be sent.
        *idxattr = s_idxattr;
    } else {
        nlmsg_end(skb, nlh);
    }
    return err;
}

// Estimates the offloaded statistics attribute for a filter word, part by part, in step with the
// fill functions. A change to what a part writes must be repeated here.
size_t rtnl_offload_xstats_get_size(const net_device *dev, u32 off_filter_mask)
{
    size_t size = 0;
    if (off_filter_mask & IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_CPU_HIT))
        size += driver_has_offload_stats(dev, IFLA_OFFLOAD_XSTATS_CPU_HIT)
                    ? size_t(nla_total_size(int(offload_stats_attr_size(IFLA_OFFLOAD_XSTATS_CPU_HIT))))
                    : size_t(nla_total_size(0));
    // The state nest, its layer-3 nest and the two flags.
    if (off_filter_mask & IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_HW_S_INFO))
        size += 2 * size_t(nla_total_size(0)) + 2 * size_t(nla_total_size(sizeof(u8)));
    if (off_filter_mask & IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_L3_STATS)) {
        bool enabled = netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
        // Both branches already include the header of the enclosing nest, hence the early return
        // past the line that adds it. With only this part asked for and collection off, that is
        // two empty headers of 4 bytes, 8 in all.
        return size + (enabled ? size_t(nla_total_size(sizeof(rtnl_hw_stats64))) + size_t(nla_total_size(0))
                               : 2 * size_t(nla_total_size(0)));
    }
    // The enclosing nest is counted only if some part was selected.
    return size ? size + size_t(nla_total_size(0)) : 0;
}

namespace {

// The payload size of a statistics message about dev under the filters.
size_t if_nlmsg_stats_size(net_device *dev, const rtnl_stats_dump_filters *filters)
{
    size_t size = NLMSG_ALIGN(sizeof(if_stats_msg));
    u32 filter_mask = filters->mask[0];
    // The resume index is passed as 0 throughout, because this size is for a message that holds
    // all the selected attributes at once.
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, 0))
        size += size_t(nla_total_size(sizeof(rtnl_link_stats64)));
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS, 0)) {
        const link_kind_ops *ops = dev->rtnl_link_ops;
        // The size depends on get_linkxstats_size while the writing depends on fill_linkxstats. A
        // link kind that offers the second must offer the first, or its data is not counted.
        if (ops && ops->get_linkxstats_size)
            size += stats_align(ops->get_linkxstats_size(dev, IFLA_STATS_LINK_XSTATS)) + 2 * size_t(nla_total_size(0));
    }
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS_SLAVE, 0)) {
        net_device *master = netdev_master_upper_dev_get(dev);
        const link_kind_ops *ops = master ? master->rtnl_link_ops : nullptr;
        if (ops && ops->get_linkxstats_size)
            size += stats_align(ops->get_linkxstats_size(dev, IFLA_STATS_LINK_XSTATS_SLAVE)) +
                    2 * size_t(nla_total_size(0));
    }
    if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, 0))
        size += rtnl_offload_xstats_get_size(dev, filters->mask[IFLA_STATS_LINK_OFFLOAD_XSTATS]);
    if (stats_attr_valid(filter_mask, IFLA_STATS_AF_SPEC, 0)) {
        size += size_t(nla_total_size(0));
        rcu_read_lock();
        for (rtnl_af_ops *af : list_entries_rcu(&rtnl_af_ops_list, &rtnl_af_ops::list))
            if (af->get_stats_af_size)
                size += stats_align(af->get_stats_af_size(dev)) + 2 * size_t(nla_total_size(0));
        rcu_read_unlock();
    }
    return size;
}

// Inside attribute 1 of a request: a filter word per answer attribute (only 4's is defined).
constexpr nla_policy rtnl_stats_get_policy_filters[IFLA_STATS_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_MASK(NLA_U32, 0xf), NLA_POLICY(NLA_UNSPEC),
};

constexpr nla_policy rtnl_stats_get_policy[IFLA_STATS_GETSET_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(rtnl_stats_get_policy_filters, IFLA_STATS_MAX),
    NLA_POLICY(NLA_UNSPEC),
};

constexpr nla_policy ifla_stats_set_policy[IFLA_STATS_GETSET_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_MAX(NLA_U8, 1),
};

int rtnl_stats_get_parse_filters(nlattr *ifla_filters, rtnl_stats_dump_filters *filters, netlink_extack *extack)
{
    nlattr *tb[IFLA_STATS_MAX + 1];
    int err = __nla_parse(tb, IFLA_STATS_MAX, static_cast<const nlattr *>(nla_data(ifla_filters)),
                          nla_len(ifla_filters), rtnl_stats_get_policy_filters, NL_VALIDATE_STRICT, extack);
    if (err < 0)
        return err;
    // Starts at 1 because word 0 is the main filter mask, taken from the message header. A filter
    // word for an attribute that mask does not select is refused rather than ignored.
    for (int at = 1; at <= IFLA_STATS_MAX; at++) {
        if (!tb[at])
            continue;
        if (!(filters->mask[0] & IFLA_STATS_FILTER_BIT(at))) {
            nl_set_err_msg(extack, "Filtered attribute not enabled in filter_mask");
            return -EINVAL;
        }
        filters->mask[at] = nla_get_u32(tb[at]);
    }
    return 0;
}

} // namespace

int rtnl_stats_get_parse(const nlmsghdr *nlh, u32 filter_mask, rtnl_stats_dump_filters *filters,
                         netlink_extack *extack)
{
    // The words after the first default to all ones, so a request without nested filters gets
    // every part of each attribute it selected. Parsed words then replace only the defaults they
    // name.
    filters->mask[0] = filter_mask;
    for (int i = 1; i <= IFLA_STATS_MAX; i++)
        filters->mask[i] = ~0u;
    nlattr *tb[IFLA_STATS_GETSET_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(if_stats_msg), tb, IFLA_STATS_GETSET_MAX, rtnl_stats_get_policy,
                            NL_VALIDATE_STRICT, extack);
    if (err < 0)
        return err;
    if (tb[IFLA_STATS_GET_FILTERS])
        return rtnl_stats_get_parse_filters(tb[IFLA_STATS_GET_FILTERS], filters, extack);
    return 0;
}

int rtnl_valid_stats_req(const nlmsghdr *nlh, bool strict_check, bool is_dump, netlink_extack *extack)
{
    // The length is checked even for non-strict requests, since the callers read the header fields
    // as soon as this returns 0.
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(if_stats_msg)))) {
        nl_set_err_msg(extack, "Invalid header for stats dump");
        return -EINVAL;
    }
    if (!strict_check)
        return 0;
    const auto *ifsm = static_cast<const if_stats_msg *>(nlmsg_data(nlh));
    // Only strict requests may carry data that changes the answer.
    if (ifsm->pad1 || ifsm->pad2 || (is_dump && ifsm->ifindex)) {
        nl_set_err_msg(extack, "Invalid values in header for stats dump request");
        return -EINVAL;
    }
    // One comparison catches every bit beyond the last known attribute, because any such bit makes
    // the mask at least this large.
    if (ifsm->filter_mask >= IFLA_STATS_FILTER_BIT(IFLA_STATS_MAX + 1)) {
        nl_set_err_msg(extack, "Invalid stats requested through filter mask");
        return -EINVAL;
    }
    return 0;
}

int rtnl_stats_get(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(NETLINK_CB(skb)->sk);
    int err = rtnl_valid_stats_req(nlh, netlink_strict_get_check(skb), false, extack);
    if (err)
        return err;
    const auto *ifsm = static_cast<const if_stats_msg *>(nlmsg_data(nlh));
    // The index is unsigned in the message. The cast turns values above the int range negative,
    // for example 0xffffffff into -1, so they are refused together with 0.
    if (int(ifsm->ifindex) <= 0)
        return -EINVAL;
    // This lookup takes no reference on the device. The pointer stays usable because RTNL is held
    // until the handler returns.
    net_device *dev = __dev_get_by_index(n, int(ifsm->ifindex));
    if (!dev)
        return -ENODEV;
    if (!ifsm->filter_mask) {
        nl_set_err_msg(extack, "Filter mask must be set for stats get");
        return -EINVAL;
    }
    rtnl_stats_dump_filters filters;
    err = rtnl_stats_get_parse(nlh, ifsm->filter_mask, &filters, extack);
    if (err)
        return err;
    skbuff *nskb = nlmsg_new(if_nlmsg_stats_size(dev, &filters), GFP_KERNEL);
    if (!nskb)
        return -ENOBUFS;
    // Both positions start at 0 and are discarded afterwards: a get has no second packet to
    // continue in.
    int idxattr = 0, prividx = 0;
    err = rtnl_fill_statsinfo(nskb, dev, NETLINK_CB(skb)->portid, nlh->nlmsg_seq, 0, &filters, &idxattr, &prividx,
                              extack);
    if (err < 0) {
        // The size is an upper bound: a message that does not fit is a fault of it.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(nskb);
        return err;
    }
    // The send takes over nskb, so it is freed here only on the error path above.
    return rtnl_unicast(nskb, n, NETLINK_CB(skb)->portid);
}

int rtnl_stats_dump(skbuff *skb, netlink_callback *cb)
{
    // The position carried from one packet of the dump to the next. It lives in the callback's
    // fixed scratch area, which the assertion below guards when a field is added.
    struct stats_dump_ctx {
        unsigned long ifindex;
        int idxattr;
        int prividx;
    };
    static_assert(sizeof(stats_dump_ctx) <= sizeof(netlink_callback::ctx));
    auto *ctx = reinterpret_cast<stats_dump_ctx *>(cb->ctx);
    netlink_extack *extack = cb->extack;
    net *n = sock_net(skb->sk);

    // Records the generation of the device list, so the consistency check below can mark the dump
    // as interrupted if devices came or went between packets.
    cb->seq = n->dev_list_gen;
    int err = rtnl_valid_stats_req(cb->nlh, cb->strict_check, true, extack);
    if (err < 0)
        return err;
    const auto *ifsm = static_cast<const if_stats_msg *>(nlmsg_data(cb->nlh));
    if (!ifsm->filter_mask) {
        nl_set_err_msg(extack, "Filter mask must be set for stats dump");
        return -EINVAL;
    }
    // Only the position survives between calls, so the filters are parsed again from the original
    // request for each packet.
    rtnl_stats_dump_filters filters;
    err = rtnl_stats_get_parse(cb->nlh, ifsm->filter_mask, &filters, extack);
    if (err)
        return err;

    unsigned long ifindex = ctx->ifindex;
    while (net_device *dev = static_cast<net_device *>(xa_find(&n->devices->dev_by_index, &ifindex, ~0ul, XA_PRESENT))) {
        // Stored before the fill, so that when it fails the next call finds this same device
        // again, with idxattr and prividx saying where inside it to go on.
        ctx->ifindex = ifindex;
        err = rtnl_fill_statsinfo(skb, dev, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, &filters,
                                  &ctx->idxattr, &ctx->prividx, extack);
        // A message that does not fit an empty packet can never be sent.
        WARN_ON_ONCE(err == -EMSGSIZE && !skb->len);
        if (err < 0)
            return err;
        // The device is complete, so the next one must start from its first attribute.
        ctx->prividx = 0;
        ctx->idxattr = 0;
        nl_dump_check_consistent(cb, reinterpret_cast<nlmsghdr *>(skb->data));
        // xa_find sets ifindex to the index it found, so the step is needed to move on. With
        // devices 1 and 7 the search starts at 0, then 2, then 8, and the 8 is stored, so a
        // further call finds nothing and ends the dump.
        ifindex++;
    }
    ctx->ifindex = ifindex;
    return 0;
}

// Tells listeners the new collection state of dev. The message has only the state part, not the
// counters, and uses port and sequence 0 because it answers no request. It returns nothing, so a
// failure here does not undo or fail the change that led to it.
void rtnl_offload_xstats_notify(net_device *dev)
{
    ASSERT_RTNL();
    net *n = dev_net(dev);
    rtnl_stats_dump_filters response_filters = {};
    response_filters.mask[0] = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_OFFLOAD_XSTATS);
    response_filters.mask[IFLA_STATS_LINK_OFFLOAD_XSTATS] = IFLA_STATS_FILTER_BIT(IFLA_OFFLOAD_XSTATS_HW_S_INFO);
    int idxattr = 0, prividx = 0;
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(if_nlmsg_stats_size(dev, &response_filters), GFP_KERNEL);
    if (skb) {
        err = rtnl_fill_statsinfo(skb, dev, 0, 0, 0, &response_filters, &idxattr, &prividx, nullptr);
        if (!err) {
            // rtnl_notify takes over the buffer, so this path returns before the free below.
            rtnl_notify(skb, n, 0, RTNLGRP_STATS, nullptr, GFP_KERNEL);
            return;
        }
        kfree_skb(skb);
    }
    // Listeners get the error on their sockets, which lets them know an announcement was missed
    // and the state should be read again.
    rtnl_set_sk_err(n, RTNLGRP_STATS, err);
}

int rtnl_stats_set(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(NETLINK_CB(skb)->sk);
    int err = rtnl_valid_stats_req(nlh, netlink_strict_get_check(skb), false, extack);
    if (err)
        return err;
    const auto *ifsm = static_cast<const if_stats_msg *>(nlmsg_data(nlh));
    if (ifsm->family != AF_UNSPEC) {
        nl_set_err_msg(extack, "Address family should be AF_UNSPEC");
        return -EINVAL;
    }
    if (int(ifsm->ifindex) <= 0)
        return -EINVAL;
    net_device *dev = __dev_get_by_index(n, int(ifsm->ifindex));
    if (!dev)
        return -ENODEV;
    // A set selects nothing to report, so a mask here is refused instead of being silently
    // ignored.
    if (ifsm->filter_mask) {
        nl_set_err_msg(extack, "Filter mask must be 0 for stats set");
        return -EINVAL;
    }
    nlattr *tb[IFLA_STATS_GETSET_MAX + 1];
    err = __nlmsg_parse(nlh, sizeof(if_stats_msg), tb, IFLA_STATS_GETSET_MAX, ifla_stats_set_policy,
                        NL_VALIDATE_STRICT, extack);
    if (err < 0)
        return err;
    // A request without the switch is valid and succeeds without touching the device or announcing
    // anything.
    if (!tb[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS])
        return 0;
    if (nla_get_u8(tb[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS]))
        err = netdev_offload_xstats_enable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, extack);
    else
        err = netdev_offload_xstats_disable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
    // Asking for the state it is already in changes nothing and announces nothing.
    if (err == -EALREADY)
        return 0;
    // A failed switch returns before the notification, so only real changes of state are
    // announced.
    if (err)
        return err;
    rtnl_offload_xstats_notify(dev);
    return 0;
}

namespace {

// The set has no dump handler, as it acts on one device at a time. The flags stay 0 so the
// handlers run with RTNL held, which the device lookups and the assertion in the fill function
// rely on.
constexpr rtnl_msg_handler rtnl_stats_msg_handlers[] = {
    {.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_GETSTATS, .doit = rtnl_stats_get,
     .dumpit = rtnl_stats_dump, .flags = 0},
    {.owner = nullptr, .protocol = PF_UNSPEC, .msgtype = RTM_SETSTATS, .doit = rtnl_stats_set, .dumpit = nullptr,
     .flags = 0},
};

} // namespace

void rtnl_stats_init() { rtnl_register_many(rtnl_stats_msg_handlers); }

} // namespace vorel
