// The pause message type: the driver's link-level flow-control settings and, with the
// statistics flag, its pause counters for the aggregate, the express or the preemptible MAC.
#include "netlink.h"

#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The base must stay the first member, because the callbacks receive an ethnl_request_info pointer
// and cast it to this type.
struct pause_req_info {
    ethnl_request_info base;
    u32 src;
};

// The base comes first here for the same reason. The record holds plain values only, so it needs
// no cleanup callback.
struct pause_reply_data {
    ethnl_reply_base base;
    ethtool_pauseparam pauseparam;
    ethtool_pause_stats pausestat;
};

// Marks n consecutive counters as not reported. Zero would not do, since ethtool_put_stat would
// send it as a real count.
void ethtool_stats_init(u64 *stats, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        stats[i] = ETHTOOL_STAT_NOT_SET;
}

int pause_parse_request(ethnl_request_info *req_base, nlattr **tb, netlink_extack *extack)
{
    auto *req_info = reinterpret_cast<pause_req_info *>(req_base);
    bool stats = req_base->flags & ETHTOOL_FLAG_STATS;
    if (tb[ETHTOOL_A_PAUSE_STATS_SRC]) {
        // A source without the statistics flag is refused rather than silently ignored.
        if (!stats) {
            nl_set_err_msg(extack, "ethtool_nl: ETHTOOL_FLAG_STATS must be set when requesting a source of stats");
            return -EINVAL;
        }
        req_info->src = nla_get_u32(tb[ETHTOOL_A_PAUSE_STATS_SRC]);
    } else {
        // The aggregate needs no MAC merge support, so the check in pause_prepare_data passes over
        // it.
        req_info->src = ETHTOOL_MAC_STATS_SRC_AGGREGATE;
    }
    return 0;
}

int pause_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base, const genl_request *info)
{
    const auto *req_info = reinterpret_cast<const pause_req_info *>(req_base);
    auto *data = reinterpret_cast<pause_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    // info may be null, and then errors carry no message.
    netlink_extack *extack = info ? info->extack : nullptr;
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_pauseparam)
        return -EOPNOTSUPP;
    // Walks the counters as an array, so ETHTOOL_PAUSE_STATS_CNT u64 fields must lie together from
    // tx_pause_frames on. It runs before the driver call so that counters the driver leaves alone
    // stay out of the reply.
    ethtool_stats_init(&data->pausestat.tx_pause_frames, ETHTOOL_PAUSE_STATS_CNT);
    // Set before get_pause_stats, which gets this record and can read from it which MAC is wanted.
    // The reply later repeats the value.
    data->pausestat.src = req_info->src;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // From here on, each way out must call ethnl_ops_complete to pair with the successful begin.
    if ((req_info->src == ETHTOOL_MAC_STATS_SRC_EMAC || req_info->src == ETHTOOL_MAC_STATS_SRC_PMAC) &&
        !__ethtool_dev_mm_supported(dev)) {
        nl_set_err_msg(extack, "ethtool_nl: Device does not support MAC merge layer");
        ethnl_ops_complete(dev);
        return -EOPNOTSUPP;
    }
    ops->get_pauseparam(dev, &data->pauseparam);
    // The statistics callback is optional: without it the reply still carries the source and an
    // empty nest.
    if ((req_base->flags & ETHTOOL_FLAG_STATS) && ops->get_pause_stats)
        ops->get_pause_stats(dev, &data->pausestat);
    ethnl_ops_complete(dev);
    return 0;
}

// Counts each counter, even those later left out as not set. With no statistics the result is 24:
// three u8 attributes of 8 bytes, header and padding included.
int pause_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *)
{
    int n = nla_total_size(sizeof(u8)) * 3; // autoneg, rx, tx
    if (req_base->flags & ETHTOOL_FLAG_STATS)
        n += nla_total_size(0) +                                 // the statistics nest
             nla_total_size(sizeof(u32)) +                       // the source
             nla_total_size(sizeof(u64)) * ETHTOOL_PAUSE_STATS_CNT;
    return n;
}

int pause_put_stats(skbuff *skb, const ethtool_pause_stats *pause_stats)
{
    const u16 pad = ETHTOOL_A_PAUSE_STAT_PAD;
    nlattr *nest = nla_nest_start(skb, ETHTOOL_A_PAUSE_STATS);
    if (!nest)
        return -EMSGSIZE;
    if (ethtool_put_stat(skb, pause_stats->tx_pause_frames, ETHTOOL_A_PAUSE_STAT_TX_FRAMES, pad) ||
        ethtool_put_stat(skb, pause_stats->rx_pause_frames, ETHTOOL_A_PAUSE_STAT_RX_FRAMES, pad) ||
        ethtool_put_stat(skb, pause_stats->tx_pause_storm_events, ETHTOOL_A_PAUSE_STAT_TX_PAUSE_STORM_EVENTS, pad)) {
        // Drops the partly written nest, so the message keeps no unfinished attribute.
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int pause_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const pause_reply_data *>(reply_base);
    const ethtool_pauseparam *pause = &data->pauseparam;
    // The driver's fields are u32, so !! turns any nonzero value, such as 256, into 1 instead of
    // letting the u8 cut it to 0.
    if (nla_put_u8(skb, ETHTOOL_A_PAUSE_AUTONEG, !!pause->autoneg) ||
        nla_put_u8(skb, ETHTOOL_A_PAUSE_RX, !!pause->rx_pause) ||
        nla_put_u8(skb, ETHTOOL_A_PAUSE_TX, !!pause->tx_pause))
        return -EMSGSIZE;
    // Must test the same flag as pause_reply_size, or the space reserved would not match what is
    // written.
    if (req_base->flags & ETHTOOL_FLAG_STATS) {
        if (nla_put_u32(skb, ETHTOOL_A_PAUSE_STATS_SRC, data->pausestat.src))
            return -EMSGSIZE;
        if (pause_put_stats(skb, &data->pausestat))
            return -EMSGSIZE;
    }
    return 0;
}

int ethnl_set_pause_validate(ethnl_request_info *req_info, genl_request *)
{
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    // Both callbacks are required because ethnl_set_pause calls both without checking, reading the
    // settings before it writes them.
    if (!ops->get_pauseparam || !ops->set_pauseparam)
        return -EOPNOTSUPP;
    return 1;
}

// Stores a received value as a boolean: sets *mod when it changed.
void ethnl_update_bool32(u32 *dst, const nlattr *attr, bool *mod)
{
    if (!attr)
        return;
    // Normalised before the comparison, so a received 2 against a stored 1 is no change.
    u32 v = !!nla_get_u8(attr);
    if (v != *dst) {
        *dst = v;
        *mod = true;
    }
}

// Starts from the driver's current settings, so an attribute missing from the request keeps its
// value. With autoneg, rx and tx all 1, a request holding only rx 0 passes 1, 0, 1 to the driver.
// Returns 0 if nothing changed, 1 after a successful change, or a negative error.
int ethnl_set_pause(ethnl_request_info *req_info, genl_request *info)
{
    net_device *dev = req_info->dev;
    nlattr **tb = info->attrs;
    ethtool_pauseparam params = {};
    dev->ethtool_ops->get_pauseparam(dev, &params);
    bool mod = false;
    ethnl_update_bool32(&params.autoneg, tb[ETHTOOL_A_PAUSE_AUTONEG], &mod);
    ethnl_update_bool32(&params.rx_pause, tb[ETHTOOL_A_PAUSE_RX], &mod);
    ethnl_update_bool32(&params.tx_pause, tb[ETHTOOL_A_PAUSE_TX], &mod);
    if (!mod)
        return 0;
    int ret = dev->ethtool_ops->set_pauseparam(dev, &params);
    return ret < 0 ? ret : 1;
}

} // namespace

// allow_nodev_do is false because the callbacks use the device without a null check.
const ethnl_request_ops ethnl_pause_request_ops = {
    .request_cmd = ETHTOOL_MSG_PAUSE_GET,
    .reply_cmd = ETHTOOL_MSG_PAUSE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_PAUSE_HEADER,
    .req_info_size = sizeof(pause_req_info),
    .reply_data_size = sizeof(pause_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_PAUSE_NTF,
    .parse_request = pause_parse_request,
    .prepare_data = pause_prepare_data,
    .reply_size = pause_reply_size,
    .fill_reply = pause_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_pause_validate,
    .set = ethnl_set_pause,
};

} // namespace vorel
