// The standard statistics message type: the eth-phy, eth-mac, eth-ctrl, RMON and PHY-library
// counter groups a request names, each counter under its index in the group's string set, for
// the aggregate, the express or the preemptible MAC; and the routines that sum a driver's
// express and preemptible MAC counters into the aggregate.
#include "netlink.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/phylib_stubs.h>
#include <vorel/rtnetlink.h>

namespace vorel {

namespace {

// Serves a request in four steps that share one request record and one reply record. Parsing turns
// the named groups into a bit mask and a MAC source; preparing presets the counters with a "not
// set" marker and lets the PHY library and the driver overwrite what they know; sizing gives an
// upper estimate; filling writes the counters that no longer hold the marker. Both records begin
// with their base struct, which the casts between them rely on. Apart from this path, the
// ethtool_aggregate functions call a driver's own callback once per MAC and merge the two results
// under the same marker convention.
struct stats_req_info {
    ethnl_request_info base;
    u32 stat_mask; // bit n: group n
    u32 src;
};

struct stats_reply_data {
    ethnl_reply_base base;
    ethtool_eth_phy_stats phy_stats;
    ethtool_eth_mac_stats mac_stats;
    ethtool_eth_ctrl_stats ctrl_stats;
    ethtool_rmon_stats rmon_stats;
    ethtool_phy_stats phydev_stats;
    // Borrowed from the driver's get_rmon_stats: the message type has no cleanup step, so the
    // table must stay valid until the reply is filled.
    const ethtool_rmon_hist_range *rmon_ranges;
};

constexpr u16 STATS_PAD = ETHTOOL_A_STATS_GRP_PAD;

// The marker separates "not reported" from a true count of zero: a counter that still holds it
// after the callbacks is left out of the reply, while a zero is sent.
void stats_fill_unset(u64 *v, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        v[i] = ETHTOOL_STAT_NOT_SET;
}

int stats_parse_request(ethnl_request_info *req_base, nlattr **tb, netlink_extack *extack)
{
    auto *req_info = reinterpret_cast<stats_req_info *>(req_base);
    bool mod = false;
    // The bitset update works on the existing value, so it has to start from an empty mask for the
    // result to hold just the groups of this request.
    req_info->stat_mask = 0;
    int err = ethnl_update_bitset32(&req_info->stat_mask, ETHTOOL_STATS_CNT, tb[ETHTOOL_A_STATS_GROUPS],
                                    stats_std_names, extack, &mod);
    if (err)
        return err;
    // An empty selection is refused here, so the later steps can count on at least one group being
    // set.
    if (!req_info->stat_mask) {
        nl_set_err_msg(extack, "no stats requested");
        return -EINVAL;
    }
    req_info->src = tb[ETHTOOL_A_STATS_SRC] ? nla_get_u32(tb[ETHTOOL_A_STATS_SRC]) : 0;
    return 0;
}

// Collects the counters of the requested groups. The PHY lookup comes before ethnl_ops_begin, so
// its error can return directly; once begin has succeeded, every exit has to pass
// ethnl_ops_complete.
int stats_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base, const genl_request *info)
{
    const auto *req_info = reinterpret_cast<const stats_req_info *>(req_base);
    auto *data = reinterpret_cast<stats_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    // A null info is allowed: the PHY is then looked up without attributes and errors carry no
    // message.
    netlink_extack *extack = info ? info->extack : nullptr;
    nlattr **tb = info ? info->attrs : nullptr;
    phy_device *phydev = ethnl_req_get_phydev(req_base, tb, ETHTOOL_A_STATS_HEADER, extack);
    if (IS_ERR(phydev))
        return int(PTR_ERR(phydev));
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // Only the two sources that name a single MAC need MAC merge support; a request for the
    // aggregate goes on without it. The device is already begun at this point, hence the complete
    // before the return.
    if ((req_info->src == ETHTOOL_MAC_STATS_SRC_EMAC || req_info->src == ETHTOOL_MAC_STATS_SRC_PMAC) &&
        !__ethtool_dev_mm_supported(dev)) {
        nl_set_err_msg(extack, "ethtool_nl: Device does not support MAC merge layer");
        ethnl_ops_complete(dev);
        return -EOPNOTSUPP;
    }
    // The lengths 1, 22, 3, 4 and 6 are repeated in the stats_put functions and the aggregate
    // functions. They must change together, or a counter would be sent without having been preset
    // or would never be sent.
    stats_fill_unset(data->phy_stats.stats, 1);
    stats_fill_unset(data->mac_stats.stats, 22);
    stats_fill_unset(data->ctrl_stats.stats, 3);
    stats_fill_unset(data->rmon_stats.stats, 4);
    stats_fill_unset(data->rmon_stats.hist, ETHTOOL_RMON_HIST_MAX);
    stats_fill_unset(data->rmon_stats.hist_tx, ETHTOOL_RMON_HIST_MAX);
    stats_fill_unset(data->phydev_stats.stats, 6);
    // Set before any callback runs, because the record is the only place where a driver callback
    // is told which MAC is meant.
    data->phy_stats.src = data->mac_stats.src = data->ctrl_stats.src = data->rmon_stats.src = req_info->src;
    data->rmon_ranges = nullptr;
    const u32 mask = req_info->stat_mask;
    // One PHY library call fills both the eth-phy and the PHY record, so either group triggers it.
    // It runs before the driver's get_eth_phy_stats, which writes to the same eth-phy record and
    // so has the last word on a counter both report.
    if ((mask & (1u << ETHTOOL_STATS_ETH_PHY) || mask & (1u << ETHTOOL_STATS_PHY)) &&
        req_info->src == ETHTOOL_MAC_STATS_SRC_AGGREGATE && phydev) {
        ASSERT_RTNL();
        if (phylib_stubs && phylib_stubs->get_phy_stats)
            phylib_stubs->get_phy_stats(phydev, &data->phy_stats, &data->phydev_stats);
    }
    const ethtool_ops *ops = dev->ethtool_ops;
    if ((mask & (1u << ETHTOOL_STATS_ETH_PHY)) && ops->get_eth_phy_stats)
        ops->get_eth_phy_stats(dev, &data->phy_stats);
    if ((mask & (1u << ETHTOOL_STATS_ETH_MAC)) && ops->get_eth_mac_stats)
        ops->get_eth_mac_stats(dev, &data->mac_stats);
    if ((mask & (1u << ETHTOOL_STATS_ETH_CTRL)) && ops->get_eth_ctrl_stats)
        ops->get_eth_ctrl_stats(dev, &data->ctrl_stats);
    // The callback also hands back the bucket bounds; if it leaves the pointer null, the reply
    // carries no histograms.
    if ((mask & (1u << ETHTOOL_STATS_RMON)) && ops->get_rmon_stats)
        ops->get_rmon_stats(dev, &data->rmon_stats, &data->rmon_ranges);
    ethnl_ops_complete(dev);
    return 0;
}

// Estimates from the mask alone, without looking at the counters, so unset ones are counted too
// and the result errs on the large side.
int stats_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *)
{
    const auto *req_info = reinterpret_cast<const stats_req_info *>(req_base);
    // Indexed by group id. The first four entries are one above the counters actually written (1,
    // 22, 3 and 4 + 22); the last matches its six.
    constexpr unsigned slots[ETHTOOL_STATS_CNT] = {2, 23, 4, 27, 6};
    int len = nla_total_size(sizeof(u32)); // the source
    for (unsigned g = 0; g < ETHTOOL_STATS_CNT; g++) {
        if (!(req_info->stat_mask & (1u << g)))
            continue;
        // For the eth-phy group alone: nest 4 and two u32 attributes of 8 make 20 bytes, then 2
        // slots of 4 + 12 make 32, so the group adds 52.
        len += nla_total_size(0) + 2 * nla_total_size(sizeof(u32)); // the nest, id and string set
        // Each counter: its nest and one u64 attribute.
        len += int(slots[g]) * (nla_total_size(0) + nla_total_size(sizeof(u64)));
    }
    // A bucket needs a nest of 4 and two u32 bounds of 8 each, 20 bytes; 11 receive and 11
    // transmit buckets make 22 x 20 = 440. The loop above has already counted their values.
    if (req_info->stat_mask & (1u << ETHTOOL_STATS_RMON))
        len += 440; // the bucket nests' bounds
    return len;
}

// Writes one counter. An unset one is success without output, so callers need not filter; on a
// full buffer the opened nest is taken back before the error.
int stat_put(skbuff *skb, u16 attrtype, u64 val)
{
    if (val == ETHTOOL_STAT_NOT_SET)
        return 0;
    // Each counter is the only attribute of its own nest, numbered by its string index.
    nlattr *nest = nla_nest_start(skb, ETHTOOL_A_STATS_GRP_STAT);
    if (!nest)
        return -EMSGSIZE;
    if (nla_put_u64_64bit(skb, attrtype, val, -1)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

// The array position becomes the attribute type, starting at 0. The order of the fields in the
// driver records must therefore match the order of the names in the group's string set.
int stat_put_all(skbuff *skb, const u64 *vals, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (stat_put(skb, u16(i), vals[i]))
            return -EMSGSIZE;
    return 0;
}

int stats_put_phy_stats(skbuff *skb, const stats_reply_data *data) { return stat_put_all(skb, data->phy_stats.stats, 1); }
int stats_put_mac_stats(skbuff *skb, const stats_reply_data *data) { return stat_put_all(skb, data->mac_stats.stats, 22); }
int stats_put_ctrl_stats(skbuff *skb, const stats_reply_data *data) { return stat_put_all(skb, data->ctrl_stats.stats, 3); }
int stats_put_phydev_stats(skbuff *skb, const stats_reply_data *data)
{
    return stat_put_all(skb, data->phydev_stats.stats, 6);
}

// Writes one direction's histogram, a nest per bucket with its bounds and count. Unset buckets are
// skipped, which loses nothing because each nest states its own range.
int stats_put_rmon_hist(skbuff *skb, u16 attr, const u64 *hist, const ethtool_rmon_hist_range *ranges)
{
    if (!ranges)
        return 0;
    // The range table ends at the first entry whose bounds are both zero, or at
    // ETHTOOL_RMON_HIST_MAX entries. With {0,64}, {65,127}, {0,0} two buckets are looked at; the
    // first counts although its low bound is 0.
    for (unsigned i = 0; i < ETHTOOL_RMON_HIST_MAX && (ranges[i].low || ranges[i].high); i++) {
        if (hist[i] == ETHTOOL_STAT_NOT_SET)
            continue;
        nlattr *nest = nla_nest_start(skb, attr);
        if (!nest)
            return -EMSGSIZE;
        if (nla_put_u32(skb, ETHTOOL_A_STATS_GRP_HIST_BKT_LOW, ranges[i].low) ||
            nla_put_u32(skb, ETHTOOL_A_STATS_GRP_HIST_BKT_HI, ranges[i].high) ||
            nla_put_u64_64bit(skb, ETHTOOL_A_STATS_GRP_HIST_VAL, hist[i], STATS_PAD)) {
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
        nla_nest_end(skb, nest);
    }
    return 0;
}

int stats_put_rmon_stats(skbuff *skb, const stats_reply_data *data)
{
    if (stats_put_rmon_hist(skb, ETHTOOL_A_STATS_GRP_HIST_RX, data->rmon_stats.hist, data->rmon_ranges) ||
        stats_put_rmon_hist(skb, ETHTOOL_A_STATS_GRP_HIST_TX, data->rmon_stats.hist_tx, data->rmon_ranges))
        return -EMSGSIZE;
    return stat_put_all(skb, data->rmon_stats.stats, 4);
}

using stats_put_fn = int (*)(skbuff *skb, const stats_reply_data *data);

// Wraps one group in a nest with its id and the string set that names its counters, then lets cb
// add the counters. If any part fails the whole nest is cancelled, so no partial group stays in
// the message.
int stats_put_stats(skbuff *skb, const stats_reply_data *data, u32 id, u32 ss_id, stats_put_fn cb)
{
    nlattr *nest = nla_nest_start(skb, ETHTOOL_A_STATS_GRP);
    if (!nest)
        return -EMSGSIZE;
    if (nla_put_u32(skb, ETHTOOL_A_STATS_GRP_ID, id) || nla_put_u32(skb, ETHTOOL_A_STATS_GRP_SS_ID, ss_id) ||
        cb(skb, data)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

// Puts the source first, then the requested groups. A failure leaves earlier groups in skb, and
// the caller gets -EMSGSIZE for the message as a whole.
int stats_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    const auto *req_info = reinterpret_cast<const stats_req_info *>(req_base);
    const auto *data = reinterpret_cast<const stats_reply_data *>(reply_base);
    if (nla_put_u32(skb, ETHTOOL_A_STATS_SRC, req_info->src))
        return -EMSGSIZE;
    struct group {
        u32 id;
        u32 ss_id;
        stats_put_fn put;
    };
    // Ties each group to its string set and writer. The loop tests the mask by the id stored here,
    // so the row order only decides the order of groups in the reply.
    static constexpr group groups[ETHTOOL_STATS_CNT] = {
        {ETHTOOL_STATS_ETH_PHY, ETH_SS_STATS_ETH_PHY, stats_put_phy_stats},
        {ETHTOOL_STATS_ETH_MAC, ETH_SS_STATS_ETH_MAC, stats_put_mac_stats},
        {ETHTOOL_STATS_ETH_CTRL, ETH_SS_STATS_ETH_CTRL, stats_put_ctrl_stats},
        {ETHTOOL_STATS_RMON, ETH_SS_STATS_RMON, stats_put_rmon_stats},
        {ETHTOOL_STATS_PHY, ETH_SS_STATS_PHY, stats_put_phydev_stats},
    };
    for (const group &g : groups) {
        if (!(req_info->stat_mask & (1u << g.id)))
            continue;
        if (stats_put_stats(skb, data, g.id, g.ss_id, g.put))
            return -EMSGSIZE;
    }
    return 0;
}

// Per counter: the sum of both, the one that is set, or not set.
void ethtool_aggregate_stats(u64 *aggr, const u64 *emac, const u64 *pmac, unsigned n)
{
    // Adding the marker as if it were a number would give a false count, hence the three cases
    // before the sum. With emac {5, unset} and pmac {7, 3} the result is {12, 3}.
    for (unsigned i = 0; i < n; i++) {
        if (emac[i] == ETHTOOL_STAT_NOT_SET && pmac[i] == ETHTOOL_STAT_NOT_SET)
            aggr[i] = ETHTOOL_STAT_NOT_SET;
        else if (emac[i] == ETHTOOL_STAT_NOT_SET)
            aggr[i] = pmac[i];
        else if (pmac[i] == ETHTOOL_STAT_NOT_SET)
            aggr[i] = emac[i];
        else
            aggr[i] = emac[i] + pmac[i];
    }
}

// Asks op once for each MAC (each record prefilled with unset counters, its source set) and
// combines the n counters at offset off of the records.
template <typename T>
void ethtool_aggregate_with(net_device *dev, T *out, void (*op)(net_device *, T *), u64 *(*counters)(T *),
                            unsigned n)
{
    // Local records keep the driver from writing to out, whose source field stays as it was. They
    // are not zeroed: only the n counters and the source are defined when op is called.
    T emac, pmac;
    stats_fill_unset(counters(&emac), n);
    stats_fill_unset(counters(&pmac), n);
    // The callback is asked for one MAC at a time. A driver whose callback calls an aggregate
    // function may do so only for the aggregate source; doing it for these two would recurse
    // without end.
    emac.src = ETHTOOL_MAC_STATS_SRC_EMAC;
    pmac.src = ETHTOOL_MAC_STATS_SRC_PMAC;
    op(dev, &emac);
    op(dev, &pmac);
    ethtool_aggregate_stats(counters(out), counters(&emac), counters(&pmac), n);
}

u64 *mac_counters(ethtool_eth_mac_stats *s) { return s->stats; }
u64 *phy_counters(ethtool_eth_phy_stats *s) { return s->stats; }
u64 *ctrl_counters(ethtool_eth_ctrl_stats *s) { return s->stats; }
// Pause statistics have named fields instead of an array, so the first field is treated as the
// start of a run of u64 counters; the assertion on tx_pause_storm_events below guards that layout.
u64 *pause_counters(ethtool_pause_stats *s) { return &s->tx_pause_frames; }

// Adapts get_rmon_stats to the two-argument form ethtool_aggregate_with expects. The bucket ranges
// are dropped, so whoever wants them has to obtain them separately.
void rmon_op_no_ranges(net_device *dev, ethtool_rmon_stats *s)
{
    const ethtool_rmon_hist_range *ranges = nullptr;
    dev->ethtool_ops->get_rmon_stats(dev, s, &ranges);
}
// The RMON record's 26 counters lie together: four counters, then both histograms.
u64 *rmon_counters(ethtool_rmon_stats *s) { return s->stats; }
// rmon_counters hands out the start of stats and lets the caller run on into hist and hist_tx. A
// padding gap or a new field between them would shift the sums, so the build fails instead.
static_assert(offsetof(ethtool_rmon_stats, hist) == offsetof(ethtool_rmon_stats, stats) + 4 * sizeof(u64));
static_assert(offsetof(ethtool_rmon_stats, hist_tx) ==
              offsetof(ethtool_rmon_stats, hist) + ETHTOOL_RMON_HIST_MAX * sizeof(u64));
static_assert(offsetof(ethtool_pause_stats, tx_pause_storm_events) ==
              offsetof(ethtool_pause_stats, tx_pause_frames) + 2 * sizeof(u64));

} // namespace

// Like its siblings below, leaves the output record untouched when the driver lacks the callback,
// so a caller that needs defined values must preset them.
void ethtool_aggregate_mac_stats(net_device *dev, ethtool_eth_mac_stats *mac_stats)
{
    if (dev->ethtool_ops->get_eth_mac_stats)
        ethtool_aggregate_with(dev, mac_stats, dev->ethtool_ops->get_eth_mac_stats, mac_counters, 22);
}

void ethtool_aggregate_phy_stats(net_device *dev, ethtool_eth_phy_stats *phy_stats)
{
    if (dev->ethtool_ops->get_eth_phy_stats)
        ethtool_aggregate_with(dev, phy_stats, dev->ethtool_ops->get_eth_phy_stats, phy_counters, 1);
}

void ethtool_aggregate_ctrl_stats(net_device *dev, ethtool_eth_ctrl_stats *ctrl_stats)
{
    if (dev->ethtool_ops->get_eth_ctrl_stats)
        ethtool_aggregate_with(dev, ctrl_stats, dev->ethtool_ops->get_eth_ctrl_stats, ctrl_counters, 3);
}

void ethtool_aggregate_pause_stats(net_device *dev, ethtool_pause_stats *pause_stats)
{
    if (dev->ethtool_ops->get_pause_stats)
        ethtool_aggregate_with(dev, pause_stats, dev->ethtool_ops->get_pause_stats, pause_counters,
                               ETHTOOL_PAUSE_STATS_CNT);
}

// Merges the plain counters and both histograms in one run, 4 + 2 x 11 = 26 values. Buckets are
// added by position, which is meaningful only if both MACs use the same ranges.
void ethtool_aggregate_rmon_stats(net_device *dev, ethtool_rmon_stats *rmon_stats)
{
    if (dev->ethtool_ops->get_rmon_stats)
        ethtool_aggregate_with(dev, rmon_stats, rmon_op_no_ranges, rmon_counters, 4 + 2 * ETHTOOL_RMON_HIST_MAX);
}

// Read-only message type that needs a device, since stats_prepare_data uses dev without a check.
// Nothing in the reply record is allocated, so there is no cleanup step.
const ethnl_request_ops ethnl_stats_request_ops = {
    .request_cmd = ETHTOOL_MSG_STATS_GET,
    .reply_cmd = ETHTOOL_MSG_STATS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_STATS_HEADER,
    .req_info_size = sizeof(stats_req_info),
    .reply_data_size = sizeof(stats_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = stats_parse_request,
    .prepare_data = stats_prepare_data,
    .reply_size = stats_reply_size,
    .fill_reply = stats_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = nullptr,
    .set = nullptr,
};

} // namespace vorel
