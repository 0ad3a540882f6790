// The time-stamping information message type: what a device, or one time-stamping provider
// behind it, can stamp (socket capabilities, transmit types, receive filters, the hardware
// clock), with the driver's time-stamping counters; and a dump of its own that lists the
// device itself and every PHY stamper of every device, one message per provider.
#include "netlink.h"

#include <vorel/errno.h>
#include <vorel/net_namespace.h>
#include <vorel/phy.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>

namespace vorel {

// The index has no range limit here, while the qualifier is capped at 1, which leaves the same two
// values, 0 and 1, that ethnl_tsinfo_dump_one_netdev() steps through.
constexpr nla_policy ethnl_ts_hwtst_prov_policy[ETHTOOL_A_TS_HWTSTAMP_PROVIDER_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32),
    NLA_POLICY_MAX(NLA_U32, 1),
};

namespace {

// Request state used by both the single query and the dump. The callbacks receive a pointer to
// base and cast it back to this type, so base must stay the first member.
struct tsinfo_req_info {
    ethnl_request_info base;
    // An index of -1 means no provider was selected. Zero cannot serve for that, since 0 is a
    // valid clock index. The dump does not read this field.
    hwtstamp_provider_desc hwprov_desc;
};

// Reply state, cast from base in the same way as the request state, so base must come first here
// too.
struct tsinfo_reply_data {
    ethnl_reply_base base;
    kernel_ethtool_ts_info ts_info;
    ethtool_ts_stats stats;
};

} // namespace

// Parses a provider nest into hwprov_desc, which is written only once both values are known to be
// present; on any error it keeps its old content. When mod is given, hwprov_desc must already hold
// the current provider on entry. mod is only ever set to true, so the caller has to initialise it.
int ts_parse_hwtst_provider(const nlattr *nest, hwtstamp_provider_desc *hwprov_desc, netlink_extack *extack,
                            bool *mod)
{
    // __nla_parse() below is given only the payload and never sees the header of the nest itself,
    // so the flag has to be checked here.
    if (!(nest->attr_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(extack, nest, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr *tb[ETHTOOL_A_TS_HWTSTAMP_PROVIDER_MAX + 1];
    int ret = __nla_parse(tb, ETHTOOL_A_TS_HWTSTAMP_PROVIDER_MAX, static_cast<const nlattr *>(nla_data(nest)),
                          nla_len(nest), ethnl_ts_hwtst_prov_policy, NL_VALIDATE_STRICT, extack);
    if (ret < 0)
        return ret;
    // The policy constrains attributes that are present but does not demand them. Without this
    // check a missing one would reach nla_get_u32() as a null pointer.
    static constexpr u16 required[] = {ETHTOOL_A_TS_HWTSTAMP_PROVIDER_INDEX, ETHTOOL_A_TS_HWTSTAMP_PROVIDER_QUALIFIER};
    for (u16 t : required) {
        if (!tb[t]) {
            nl_set_err_attr_missing(extack, nest, t);
            return -EINVAL;
        }
    }
    int index = int(nla_get_u32(tb[ETHTOOL_A_TS_HWTSTAMP_PROVIDER_INDEX]));
    u32 qualifier = nla_get_u32(tb[ETHTOOL_A_TS_HWTSTAMP_PROVIDER_QUALIFIER]);
    // The comparison has to come before the store, or nothing would ever differ. If the descriptor
    // holds index 2, qualifier 0 and the request says index 2, qualifier 1, mod becomes true.
    if (mod && (index != hwprov_desc->index || qualifier != hwprov_desc->qualifier))
        *mod = true;
    hwprov_desc->index = index;
    hwprov_desc->qualifier = qualifier;
    return 0;
}

namespace {

int tsinfo_parse_request(ethnl_request_info *req_base, nlattr **tb, netlink_extack *extack)
{
    auto *req = reinterpret_cast<tsinfo_req_info *>(req_base);
    // Set before the early return, so that a request without a provider nest makes
    // tsinfo_prepare_data() ask for the device's default information instead of clock 0.
    req->hwprov_desc.index = -1;
    if (!tb[ETHTOOL_A_TSINFO_HWTSTAMP_PROVIDER])
        return 0;
    // The lookup by clock in tsinfo_prepare_data() does not fill the counters, so accepting both
    // would produce a statistics nest from values that nobody had set.
    if (req_base->flags & ETHTOOL_FLAG_STATS) {
        nl_set_err_msg(extack, "can't query statistics for a provider");
        return -EOPNOTSUPP;
    }
    return ts_parse_hwtst_provider(tb[ETHTOOL_A_TSINFO_HWTSTAMP_PROVIDER], &req->hwprov_desc, extack, nullptr);
}

// Marks the counters as not reported before the driver fills in those it keeps. tsinfo_put_stat()
// leaves out a counter still holding this value, so a reader can tell an unsupported counter from
// a real zero.
void ts_stats_init(ethtool_ts_stats *stats)
{
    stats->pkts = stats->onestep_pkts_unconfirmed = stats->lost = stats->err = ETHTOOL_STAT_NOT_SET;
}

// Once ethnl_ops_begin() has succeeded, both branches run on to ethnl_ops_complete(), even when
// the query fails. An early return added between the two would leave them unbalanced.
int tsinfo_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base, const genl_request *)
{
    const auto *req = reinterpret_cast<const tsinfo_req_info *>(req_base);
    auto *data = reinterpret_cast<tsinfo_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    if (req->hwprov_desc.index != -1) {
        ret = ethtool_get_ts_info_by_phc(dev, &data->ts_info, req->hwprov_desc.index, req->hwprov_desc.qualifier);
    } else {
        if (req_base->flags & ETHTOOL_FLAG_STATS) {
            ts_stats_init(&data->stats);
            // The hook is optional. Without it the counters stay unset and the reply carries an
            // empty statistics nest.
            if (dev->ethtool_ops->get_ts_stats)
                dev->ethtool_ops->get_ts_stats(dev, &data->stats);
        }
        ret = __ethtool_get_ts_info(dev, &data->ts_info);
    }
    ethnl_ops_complete(dev);
    return ret;
}

// Must follow tsinfo_fill_reply() condition by condition: an attribute written there without room
// counted here can make the reply fail with -EMSGSIZE. Counting too much is harmless, and happens
// when some counters are unset.
int tsinfo_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const tsinfo_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    const kernel_ethtool_ts_info *ts = &data->ts_info;
    int len = 0;
    if (ts->so_timestamping) {
        // The bit count and the name table must equal those given to ethnl_put_bitset32() for the
        // same field, as the size is worked out from them.
        int ret = ethnl_bitset32_size(&ts->so_timestamping, nullptr, 19, sof_timestamping_names, compact);
        if (ret < 0)
            return ret;
        len += ret;
    }
    if (ts->tx_types) {
        int ret = ethnl_bitset32_size(&ts->tx_types, nullptr, 4, ts_tx_type_names, compact);
        if (ret < 0)
            return ret;
        len += ret;
    }
    if (ts->rx_filters) {
        int ret = ethnl_bitset32_size(&ts->rx_filters, nullptr, 16, ts_rx_filter_names, compact);
        if (ret < 0)
            return ret;
        len += ret;
    }
    // Clock 0 is valid, so only a negative index means there is none. A u32 attribute takes 8
    // bytes and a nest header 4, so this adds 8 + 4 + 16 = 28 bytes.
    if (ts->phc_index >= 0)
        len += nla_total_size(sizeof(u32)) + // the clock index
               nla_total_size(0) + 2 * nla_total_size(sizeof(u32)); // the provider nest
    if (ts->phc_source) {
        len += nla_total_size(sizeof(u32));
        if (ts->phc_phyindex)
            len += nla_total_size(sizeof(u32));
    }
    // Reserves the widest form of each counter: 4 bytes for the nest and 12 for each of four
    // 64-bit values, 52 in all. nla_put_uint() uses 32 bits for values that fit, so less may be
    // written.
    if (req_base->flags & ETHTOOL_FLAG_STATS)
        len += nla_total_size(0) + 4 * nla_total_size(sizeof(u64));
    return len;
}

int tsinfo_put_stat(skbuff *skb, u64 val, u16 attrtype)
{
    if (val == ETHTOOL_STAT_NOT_SET)
        return 0;
    return nla_put_uint(skb, attrtype, val) ? -EMSGSIZE : 0;
}

int tsinfo_put_stats(skbuff *skb, const ethtool_ts_stats *stats)
{
    nlattr *nest = nla_nest_start(skb, ETHTOOL_A_TSINFO_STATS);
    if (!nest)
        return -EMSGSIZE;
    if (tsinfo_put_stat(skb, stats->pkts, ETHTOOL_A_TS_STAT_TX_PKTS) ||
        tsinfo_put_stat(skb, stats->onestep_pkts_unconfirmed, ETHTOOL_A_TS_STAT_TX_ONESTEP_PKTS_UNCONFIRMED) ||
        tsinfo_put_stat(skb, stats->lost, ETHTOOL_A_TS_STAT_TX_LOST) ||
        tsinfo_put_stat(skb, stats->err, ETHTOOL_A_TS_STAT_TX_ERR)) {
        // Trims the message back to where the nest began, so counters already written do not
        // remain as a half-built nest.
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

// Serves the single query and the dump alike. A failure leaves the attributes written so far in
// place, so the caller has to discard the whole message, as the dump does with genlmsg_cancel().
int tsinfo_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const tsinfo_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    const kernel_ethtool_ts_info *ts = &data->ts_info;
    if (ts->so_timestamping) {
        int ret = ethnl_put_bitset32(skb, ETHTOOL_A_TSINFO_TIMESTAMPING, &ts->so_timestamping, nullptr, 19,
                                     sof_timestamping_names, compact);
        if (ret < 0)
            return ret;
    }
    if (ts->tx_types) {
        int ret = ethnl_put_bitset32(skb, ETHTOOL_A_TSINFO_TX_TYPES, &ts->tx_types, nullptr, 4, ts_tx_type_names,
                                     compact);
        if (ret < 0)
            return ret;
    }
    if (ts->rx_filters) {
        int ret = ethnl_put_bitset32(skb, ETHTOOL_A_TSINFO_RX_FILTERS, &ts->rx_filters, nullptr, 16,
                                     ts_rx_filter_names, compact);
        if (ret < 0)
            return ret;
    }
    if (ts->phc_index >= 0) {
        if (nla_put_u32(skb, ETHTOOL_A_TSINFO_PHC_INDEX, u32(ts->phc_index)))
            return -EMSGSIZE;
        // Repeats the clock index together with its qualifier, in the layout that
        // ts_parse_hwtst_provider() accepts, so the nest can be sent back to select this provider.
        nlattr *nest = nla_nest_start(skb, ETHTOOL_A_TSINFO_HWTSTAMP_PROVIDER);
        if (!nest)
            return -EMSGSIZE;
        if (nla_put_u32(skb, ETHTOOL_A_TS_HWTSTAMP_PROVIDER_INDEX, u32(ts->phc_index)) ||
            nla_put_u32(skb, ETHTOOL_A_TS_HWTSTAMP_PROVIDER_QUALIFIER, ts->phc_qualifier)) {
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
        nla_nest_end(skb, nest);
    }
    if (ts->phc_source) {
        if (nla_put_u32(skb, ETHTOOL_A_TSINFO_HWTSTAMP_SOURCE, ts->phc_source))
            return -EMSGSIZE;
        if (ts->phc_phyindex && nla_put_u32(skb, ETHTOOL_A_TSINFO_HWTSTAMP_PHYINDEX, ts->phc_phyindex))
            return -EMSGSIZE;
    }
    if ((req_base->flags & ETHTOOL_FLAG_STATS) && tsinfo_put_stats(skb, &data->stats))
        return -EMSGSIZE;
    return 0;
}

// ---- the dump: one message per provider ---------------------------------------------------------

struct ethnl_tsinfo_dump_ctx {
    // Both buffers are allocated in ethnl_tsinfo_start() and freed in ethnl_tsinfo_done(). The
    // fields after them record how far the dump has come, so that it can resume in the next skb.
    tsinfo_req_info *req_info;
    tsinfo_reply_data *reply_data;
    // Lowest interface index still to be visited. It moves on only when a device is finished, so
    // one that ran out of room is visited again.
    unsigned long pos_ifindex;
    // Keeps a resumed dump from repeating the device's own providers when only the PHY message did
    // not fit.
    bool netdev_dump_done;
    // Acts as a flag rather than a real PHY index: 0 until the attached PHY has been dealt with,
    // then 1.
    unsigned long pos_phyindex;
    // Next qualifier to try on the current device; it reaches 2 when both have been handled.
    u32 pos_phcqualifier;
};
// The context is stored inside the callback's fixed scratch space, so a field that outgrows it has
// to break the build instead of overwriting its neighbours.
static_assert(sizeof(ethnl_tsinfo_dump_ctx) <= sizeof(netlink_callback::ctx));

ethnl_tsinfo_dump_ctx *tsinfo_ctx(netlink_callback *cb) { return reinterpret_cast<ethnl_tsinfo_dump_ctx *>(cb->ctx); }

// Opens one multipart message and wipes the shared reply, so nothing from the previous provider
// carries over. After a null return there is nothing to cancel; otherwise the caller must see that
// the message is ended or cancelled.
void *ethnl_tsinfo_prepare_dump(skbuff *skb, net_device *dev, tsinfo_reply_data *reply_data, netlink_callback *cb)
{
    const genl_request *info = genl_info_dump(cb);
    void *ehdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &ethtool_genl_family, NLM_F_MULTI,
                             ETHTOOL_MSG_TSINFO_GET_REPLY);
    if (!ehdr)
        return nullptr;
    memset(reply_data, 0, sizeof(*reply_data));
    reply_data->base.dev = dev;
    reply_data->ts_info.cmd = ETHTOOL_GET_TS_INFO;
    // The wipe leaves 0, which would be announced as clock 0 if the driver reports no clock.
    reply_data->ts_info.phc_index = -1;
    return ehdr;
}

// Ends the message only on success. On an error it stays open, and the caller must cancel it and
// clear base.dev.
int ethnl_tsinfo_end_dump(skbuff *skb, net_device *dev, tsinfo_req_info *req_info, tsinfo_reply_data *reply_data,
                          void *ehdr)
{
    // Software receive stamping works whatever the provider, so it is added to the driver's
    // answer. The capability set is therefore never empty in a dump message.
    reply_data->ts_info.so_timestamping |= SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    int ret = ethnl_fill_reply_header(skb, dev, ETHTOOL_A_TSINFO_HEADER);
    if (ret < 0)
        return ret;
    ret = tsinfo_fill_reply(skb, &req_info->base, &reply_data->base);
    if (ret < 0)
        return ret;
    reply_data->base.dev = nullptr;
    genlmsg_end(skb, ehdr);
    return ret;
}

// Returns -EOPNOTSUPP before opening a message when the PHY has no time-stamping information.
// Later failures cancel the message, so the skb holds only complete ones.
int ethnl_tsinfo_dump_one_phydev(skbuff *skb, net_device *dev, phy_device *phydev, netlink_callback *cb)
{
    ethnl_tsinfo_dump_ctx *ctx = tsinfo_ctx(cb);
    tsinfo_reply_data *reply_data = ctx->reply_data;
    if (!phy_has_tsinfo(phydev))
        return -EOPNOTSUPP;
    void *ehdr = ethnl_tsinfo_prepare_dump(skb, dev, reply_data, cb);
    if (!ehdr)
        return -EMSGSIZE;
    int ret = phydev->mii_ts->ts_info(phydev->mii_ts, &reply_data->ts_info);
    if (ret < 0)
        goto err;
    // A PHY without a clock is still reported, but its source stays 0 and tsinfo_fill_reply() then
    // omits both source and PHY index.
    if (reply_data->ts_info.phc_index >= 0) {
        reply_data->ts_info.phc_source = HWTSTAMP_SOURCE_PHYLIB;
        reply_data->ts_info.phc_phyindex = phydev->phyindex;
    }
    ret = ethnl_tsinfo_end_dump(skb, dev, ctx->req_info, reply_data, ehdr);
    if (ret < 0)
        goto err;
    return 0;
err:
    reply_data->base.dev = nullptr;
    genlmsg_cancel(skb, ehdr);
    return ret;
}

// Sends one message per supported qualifier. If qualifier 0 fits and qualifier 1 does not, the
// return leaves pos_phcqualifier at 1, and the next call starts there without repeating the first
// message.
int ethnl_tsinfo_dump_one_netdev(skbuff *skb, net_device *dev, netlink_callback *cb)
{
    ethnl_tsinfo_dump_ctx *ctx = tsinfo_ctx(cb);
    tsinfo_reply_data *reply_data = ctx->reply_data;
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_ts_info)
        return -EOPNOTSUPP;
    for (; ctx->pos_phcqualifier <= 1; ctx->pos_phcqualifier++) {
        if (!net_support_hwtstamp_qualifier(dev, ctx->pos_phcqualifier))
            continue;
        void *ehdr = ethnl_tsinfo_prepare_dump(skb, dev, reply_data, cb);
        if (!ehdr)
            return -EMSGSIZE;
        // Has to follow ethnl_tsinfo_prepare_dump(), which clears this field, and precede the
        // driver call, which is made for this qualifier.
        reply_data->ts_info.phc_qualifier = ctx->pos_phcqualifier;
        int ret = ops->get_ts_info(dev, &reply_data->ts_info);
        if (ret < 0) {
            reply_data->base.dev = nullptr;
            genlmsg_cancel(skb, ehdr);
            return ret;
        }
        if (reply_data->ts_info.phc_index >= 0)
            reply_data->ts_info.phc_source = HWTSTAMP_SOURCE_NETDEV;
        ret = ethnl_tsinfo_end_dump(skb, dev, ctx->req_info, reply_data, ehdr);
        if (ret < 0) {
            reply_data->base.dev = nullptr;
            genlmsg_cancel(skb, ehdr);
            return ret;
        }
    }
    return 0;
}

// Runs the device's own providers first, then the PHY. -EOPNOTSUPP from either step counts as
// finished; other errors return before the step is marked done, so a later call tries it again.
int ethnl_tsinfo_dump_one_net_topo(skbuff *skb, net_device *dev, netlink_callback *cb)
{
    ethnl_tsinfo_dump_ctx *ctx = tsinfo_ctx(cb);
    if (!ctx->netdev_dump_done) {
        int ret = ethnl_tsinfo_dump_one_netdev(skb, dev, cb);
        if (ret < 0 && ret != -EOPNOTSUPP)
            return ret;
        ctx->netdev_dump_done = true;
    }
    // Devices here have no link topology: only the attached PHY is offered, once.
    if (ctx->pos_phyindex == 0 && dev->phydev) {
        int ret = ethnl_tsinfo_dump_one_phydev(skb, dev, dev->phydev, cb);
        if (ret < 0 && ret != -EOPNOTSUPP)
            return ret;
        ctx->pos_phyindex = 1;
    }
    return 0;
}

int ethnl_tsinfo_dump_one_locked(skbuff *skb, net_device *dev, netlink_callback *cb)
{
    netdev_lock_ops(dev);
    int ret = ethnl_tsinfo_dump_one_net_topo(skb, dev, cb);
    netdev_unlock_ops(dev);
    return ret;
}

// The per-device positions must be reset together with the index. A leftover netdev_dump_done, for
// instance, would hide the next device's own providers.
void tsinfo_ctx_next_dev(ethnl_tsinfo_dump_ctx *ctx, unsigned long ifindex)
{
    ctx->pos_ifindex = ifindex + 1;
    ctx->pos_phyindex = 0;
    ctx->pos_phcqualifier = 0;
    ctx->netdev_dump_done = false;
}

} // namespace

int ethnl_tsinfo_start(netlink_callback *cb)
{
    genl_request *info = genl_info_dump(cb);
    ethnl_tsinfo_dump_ctx *ctx = tsinfo_ctx(cb);
    auto *req_info = static_cast<tsinfo_req_info *>(kzalloc(sizeof(tsinfo_req_info), GFP_KERNEL));
    auto *reply_data = static_cast<tsinfo_reply_data *>(kzalloc(sizeof(tsinfo_reply_data), GFP_KERNEL));
    // Either allocation may have failed alone; kfree() ignores a null pointer, so both can be
    // passed.
    if (!req_info || !reply_data) {
        kfree(req_info);
        kfree(reply_data);
        return -ENOMEM;
    }
    nlattr *header = info->attrs ? info->attrs[ETHTOOL_A_TSINFO_HEADER] : nullptr;
    int ret = ethnl_parse_header_dev_get(&req_info->base, header, sock_net(cb->skb->sk), cb->extack, false);
    if (ret < 0)
        goto err;
    if (req_info->base.flags & ETHTOOL_FLAG_STATS) {
        nl_set_err_msg(cb->extack, "stats not supported in dump");
        // The error path frees only the buffers, and ctx has not been filled in yet, so the device
        // reference must be dropped here.
        ethnl_parse_header_dev_put(&req_info->base);
        ret = -EOPNOTSUPP;
        goto err;
    }
    // From here on ctx owns the buffers and, if the header named a device, the reference to it,
    // until ethnl_tsinfo_done().
    ctx->req_info = req_info;
    ctx->reply_data = reply_data;
    ctx->pos_ifindex = 0;
    ctx->pos_phyindex = 0;
    ctx->pos_phcqualifier = 0;
    ctx->netdev_dump_done = false;
    return 0;
err:
    kfree(reply_data);
    kfree(req_info);
    return ret;
}

// Dumps the device named in the request or, without one, walks all devices in index order. On an
// error such as -EMSGSIZE the positions in ctx stay where they were, ready for the next call.
int ethnl_tsinfo_dumpit(skbuff *skb, netlink_callback *cb)
{
    ethnl_tsinfo_dump_ctx *ctx = tsinfo_ctx(cb);
    ::vorel::net *net = sock_net(skb->sk);
    int ret = 0;
    rtnl_lock();
    if (net_device *dev = ctx->req_info->base.dev) {
        ret = ethnl_tsinfo_dump_one_locked(skb, dev, cb);
    } else {
        for (;;) {
            unsigned long index = ctx->pos_ifindex;
            rcu_read_lock();
            // xa_find() updates index to the entry it found. With devices 1 and 4 and a position
            // of 2, it returns device 4 and the next position becomes 5. RCU covers only the
            // lookup; the RTNL lock keeps the device registered afterwards.
            auto *dev = static_cast<net_device *>(xa_find(&net->devices->dev_by_index, &index, ~0ul, XA_PRESENT));
            rcu_read_unlock();
            if (!dev)
                break;
            ret = ethnl_tsinfo_dump_one_locked(skb, dev, cb);
            if (ret < 0 && ret != -EOPNOTSUPP)
                break;
            ret = 0;
            tsinfo_ctx_next_dev(ctx, index);
        }
    }
    rtnl_unlock();
    return ret;
}

int ethnl_tsinfo_done(netlink_callback *cb)
{
    ethnl_tsinfo_dump_ctx *ctx = tsinfo_ctx(cb);
    // The reference is recorded inside req_info, so it must be dropped before that buffer is
    // freed.
    if (ctx->req_info)
        ethnl_parse_header_dev_put(&ctx->req_info->base);
    kfree(ctx->req_info);
    kfree(ctx->reply_data);
    ctx->req_info = nullptr;
    ctx->reply_data = nullptr;
    return 0;
}

// Covers the single query only; the dump uses the start, dumpit and done functions above. The
// sizes let the generic code allocate the derived structs although it knows only their bases.
const ethnl_request_ops ethnl_tsinfo_request_ops = {
    .request_cmd = ETHTOOL_MSG_TSINFO_GET,
    .reply_cmd = ETHTOOL_MSG_TSINFO_GET_REPLY,
    .hdr_attr = ETHTOOL_A_TSINFO_HEADER,
    .req_info_size = sizeof(tsinfo_req_info),
    .reply_data_size = sizeof(tsinfo_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = tsinfo_parse_request,
    .prepare_data = tsinfo_prepare_data,
    .reply_size = tsinfo_reply_size,
    .fill_reply = tsinfo_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = nullptr,
    .set = nullptr,
};

} // namespace vorel
