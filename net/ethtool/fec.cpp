// The forward-error-correction message type: the configured modes as link modes with the
// automatic flag, the active mode, and with the statistics flag the corrected, uncorrectable
// and corrected-bit counters (a total and per-lane values) and the driver's error histogram.
#include "netlink.h"

#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Translates between a driver's FEC flags and link-mode bits, for queries and for changes.
// fec_prepare_data asks the driver and stores modes, active mode and, on request, statistics in
// fec_reply_data; fec_reply_size and fec_fill_reply then work from that record without calling the
// driver. ethnl_set_fec goes the other way: it starts from the driver's current setting, applies
// the request to it and calls the driver if something changed. Counters without a value hold
// ETHTOOL_STAT_NOT_SET, and the first such lane ends a list of lanes.
constexpr unsigned FEC_STAT_SLOTS = 1 + ETHTOOL_MAX_LANES;

// cnt is the number of valid entries in stats: 0 for no data, 1 for a total alone, otherwise 1
// plus the number of lanes. stats[0] is the total and stats[i + 1] belongs to lane i.
struct fec_stat_grp {
    u64 stats[FEC_STAT_SLOTS];
    u8 cnt;
};

struct fec_reply_data {
    ethnl_reply_base base;
    u32 fec_link_modes[ETHTOOL_LINK_MODE_MASK_WORDS];
    // A link-mode bit number, not a mask. 0 means that no active mode is known, and the attribute
    // is then left out of the reply.
    u32 active_fec;
    u8 fec_auto;
    fec_stat_grp corr, uncorr, corr_bits;
    ethtool_fec_hist fec_stat_hist;
};

// Bit 37, for example, is bit 5 of mask[1].
void fec_set_bit(u32 *mask, unsigned bit) { mask[bit / 32] |= 1u << (bit % 32); }
// Clearing while testing lets ethtool_link_modes_to_fecparam take out the modes it knows and then
// treat whatever is left as unknown.
bool fec_test_and_clear_bit(u32 *mask, unsigned bit)
{
    bool set = mask[bit / 32] & (1u << (bit % 32));
    mask[bit / 32] &= ~(1u << (bit % 32));
    return set;
}

} // namespace

// The FEC flags as link modes and the automatic flag.
void ethtool_fec_to_link_modes(u32 fec, u32 *link_modes, u8 *fec_auto)
{
    // Callers that want the modes alone pass null here. The mode bits below are added to
    // link_modes without clearing it, so the caller has to supply a zeroed mask.
    if (fec_auto)
        *fec_auto = !!(fec & ETHTOOL_FEC_AUTO);
    if (fec & ETHTOOL_FEC_OFF)
        fec_set_bit(link_modes, ETHTOOL_LINK_MODE_FEC_NONE_BIT);
    if (fec & ETHTOOL_FEC_RS)
        fec_set_bit(link_modes, ETHTOOL_LINK_MODE_FEC_RS_BIT);
    if (fec & ETHTOOL_FEC_BASER)
        fec_set_bit(link_modes, ETHTOOL_LINK_MODE_FEC_BASER_BIT);
    if (fec & ETHTOOL_FEC_LLRS)
        fec_set_bit(link_modes, ETHTOOL_LINK_MODE_FEC_LLRS_BIT);
}

namespace {

// Link modes back to FEC flags: -EINVAL with the report when a bit names no FEC mode or none
// is left.
int ethtool_link_modes_to_fecparam(ethtool_fecparam *fec, u32 *link_modes, u8 fec_auto)
{
    fec->fec = 0;
    if (fec_auto)
        fec->fec |= ETHTOOL_FEC_AUTO;
    if (fec_test_and_clear_bit(link_modes, ETHTOOL_LINK_MODE_FEC_NONE_BIT))
        fec->fec |= ETHTOOL_FEC_OFF;
    if (fec_test_and_clear_bit(link_modes, ETHTOOL_LINK_MODE_FEC_RS_BIT))
        fec->fec |= ETHTOOL_FEC_RS;
    if (fec_test_and_clear_bit(link_modes, ETHTOOL_LINK_MODE_FEC_BASER_BIT))
        fec->fec |= ETHTOOL_FEC_BASER;
    if (fec_test_and_clear_bit(link_modes, ETHTOOL_LINK_MODE_FEC_LLRS_BIT))
        fec->fec |= ETHTOOL_FEC_LLRS;
    // link_modes has been used up by the tests above. An empty mask passes this loop and can leave
    // fec->fec at 0, which ethnl_set_fec then refuses.
    for (unsigned w = 0; w < ETHTOOL_LINK_MODE_MASK_WORDS; w++)
        if (link_modes[w])
            return -EINVAL;
    return 0;
}

// One counter group: the driver's total alone when lane 0 is not set; otherwise the sum of the
// lanes up to the first unset one, followed by those lanes.
void fec_stats_recalc(fec_stat_grp *grp, const ethtool_fec_stat *stats)
{
    if (stats->lanes[0] == ETHTOOL_STAT_NOT_SET) {
        grp->stats[0] = stats->total;
        grp->cnt = stats->total != ETHTOOL_STAT_NOT_SET;
        return;
    }
    // Lanes 5, 7 and then an unset one give stats 12, 5, 7 and cnt 3. A driver total is not used
    // once lane 0 has a value.
    grp->cnt = 1;
    grp->stats[0] = 0;
    for (unsigned i = 0; i < ETHTOOL_MAX_LANES; i++) {
        if (stats->lanes[i] == ETHTOOL_STAT_NOT_SET)
            break;
        grp->stats[0] += stats->lanes[i];
        grp->stats[grp->cnt++] = stats->lanes[i];
    }
}

// Marks each counter as unset before the driver runs, so that one it does not fill can be told
// from a true 0.
void fec_stat_init(ethtool_fec_stat *s)
{
    s->total = ETHTOOL_STAT_NOT_SET;
    for (u64 &l : s->lanes)
        l = ETHTOOL_STAT_NOT_SET;
}

int fec_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base, const genl_request *)
{
    auto *data = reinterpret_cast<fec_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_fecparam)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ethtool_fecparam fec = {};
    ret = ops->get_fecparam(dev, &fec);
    if (ret)
        goto out_complete;
    if ((req_base->flags & ETHTOOL_FLAG_STATS) && ops->get_fec_stats) {
        ethtool_fec_stats stats;
        fec_stat_init(&stats.corrected_blocks);
        fec_stat_init(&stats.uncorrectable_blocks);
        fec_stat_init(&stats.corrected_bits);
        // The byte fill marks the histogram counters as unset but also overwrites the ranges
        // pointer, which is therefore set back to null: fec_put_hist takes a non-null pointer for
        // a real table.
        memset(&data->fec_stat_hist, 0xff, sizeof(data->fec_stat_hist));
        data->fec_stat_hist.ranges = nullptr;
        ops->get_fec_stats(dev, &stats, &data->fec_stat_hist);
        fec_stats_recalc(&data->corr, &stats.corrected_blocks);
        fec_stats_recalc(&data->uncorr, &stats.uncorrectable_blocks);
        fec_stats_recalc(&data->corr_bits, &stats.corrected_bits);
    }
    WARN_ON_ONCE(fec.reserved);
    ethtool_fec_to_link_modes(fec.fec, data->fec_link_modes, &data->fec_auto);
    {
        u32 active[ETHTOOL_LINK_MODE_MASK_WORDS] = {};
        ethtool_fec_to_link_modes(fec.active_fec, active, nullptr);
        data->active_fec = 0;
        // If the driver reports several active modes, the one with the lowest bit number is kept.
        for (unsigned b = 0; b < ETHTOOL_LINK_MODE_COUNT; b++) {
            if (active[b / 32] & (1u << (b % 32))) {
                data->active_fec = b;
                break;
            }
        }
    }
// Also reached when get_fecparam fails, because a successful begin has to be paired with complete.
out_complete:
    ethnl_ops_complete(dev);
    return ret;
}

int fec_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const fec_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int len = ethnl_bitset_size(data->fec_link_modes, nullptr, ETHTOOL_LINK_MODE_COUNT, link_mode_names, compact);
    if (len < 0)
        return len;
    // Automatic and active mode; with the statistics, the three counter arrays and every
    // histogram bin at its largest.
    return len + ((req_base->flags & ETHTOOL_FLAG_STATS) ? 1944 : 16);
}

int fec_put_hist(skbuff *skb, const ethtool_fec_hist *hist)
{
    const ethtool_fec_hist_range *ranges = hist->ranges;
    // No table of ranges means there is no histogram to send, which is not an error.
    if (!ranges)
        return 0;
    for (unsigned i = 0; i < ETHTOOL_FEC_HIST_MAX; i++) {
        // A range from 0 to 0 is accepted as the first bin; in a later place it marks the end of
        // the table.
        if (i && !ranges[i].low && !ranges[i].high)
            break;
        const ethtool_fec_hist_value *v = &hist->values[i];
        if (WARN_ON_ONCE(v->sum == ETHTOOL_STAT_NOT_SET && v->per_lane[0] == ETHTOOL_STAT_NOT_SET))
            break;
        nlattr *nest = nla_nest_start(skb, ETHTOOL_A_FEC_STAT_HIST);
        if (!nest)
            return -EMSGSIZE;
        if (nla_put_u32(skb, ETHTOOL_A_FEC_HIST_BIN_LOW, ranges[i].low) ||
            nla_put_u32(skb, ETHTOOL_A_FEC_HIST_BIN_HIGH, ranges[i].high))
            goto err_cancel;
        {
            // With lanes 3 and 4 and no sum from the driver, 7 is sent. If the driver gave 9 as
            // the sum, 9 is sent and the lanes still follow as 3 and 4.
            u64 sum = 0;
            unsigned lanes = 0;
            for (; lanes < ETHTOOL_MAX_LANES; lanes++) {
                if (v->per_lane[lanes] == ETHTOOL_STAT_NOT_SET)
                    break;
                sum += v->per_lane[lanes];
            }
            if (v->sum != ETHTOOL_STAT_NOT_SET)
                sum = v->sum;
            if (nla_put_uint(skb, ETHTOOL_A_FEC_HIST_BIN_VAL, sum))
                goto err_cancel;
            if (lanes && nla_put_64bit(skb, ETHTOOL_A_FEC_HIST_BIN_VAL_PER_LANE, int(sizeof(u64) * lanes), v->per_lane,
                                       ETHTOOL_A_FEC_HIST_PAD))
                goto err_cancel;
        }
        nla_nest_end(skb, nest);
        continue;
    // Reached by goto alone, since the continue above skips it after a finished bin. Cancelling
    // removes the half-written bin from the message.
    err_cancel:
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    return 0;
}

// The statistics go out as a whole or not at all: a failure in a counter or in the histogram
// cancels the nest and with it what was already written.
int fec_put_stats(skbuff *skb, const fec_reply_data *data)
{
    nlattr *nest = nla_nest_start(skb, ETHTOOL_A_FEC_STATS);
    if (!nest)
        return -EMSGSIZE;
    if (nla_put_64bit(skb, ETHTOOL_A_FEC_STAT_CORRECTED, int(sizeof(u64) * data->corr.cnt), data->corr.stats,
                      ETHTOOL_A_FEC_STAT_PAD) ||
        nla_put_64bit(skb, ETHTOOL_A_FEC_STAT_UNCORR, int(sizeof(u64) * data->uncorr.cnt), data->uncorr.stats,
                      ETHTOOL_A_FEC_STAT_PAD) ||
        nla_put_64bit(skb, ETHTOOL_A_FEC_STAT_CORR_BITS, int(sizeof(u64) * data->corr_bits.cnt), data->corr_bits.stats,
                      ETHTOOL_A_FEC_STAT_PAD) ||
        fec_put_hist(skb, &data->fec_stat_hist)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int fec_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const fec_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int ret = ethnl_put_bitset(skb, ETHTOOL_A_FEC_MODES, data->fec_link_modes, nullptr, ETHTOOL_LINK_MODE_COUNT,
                               link_mode_names, compact);
    if (ret < 0)
        return ret;
    if (nla_put_u8(skb, ETHTOOL_A_FEC_AUTO, data->fec_auto) ||
        (data->active_fec && nla_put_u32(skb, ETHTOOL_A_FEC_ACTIVE, data->active_fec)))
        return -EMSGSIZE;
    if ((req_base->flags & ETHTOOL_FLAG_STATS) && fec_put_stats(skb, data))
        return -EMSGSIZE;
    return 0;
}

// Both callbacks are required because ethnl_set_fec reads the current setting before it writes a
// new one.
int ethnl_set_fec_validate(ethnl_request_info *req_info, genl_request *)
{
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    return ops->get_fecparam && ops->set_fecparam ? 1 : -EOPNOTSUPP;
}

int ethnl_set_fec(ethnl_request_info *req_info, genl_request *info)
{
    net_device *dev = req_info->dev;
    nlattr **tb = info->attrs;
    ethtool_fecparam fec = {};
    int ret = dev->ethtool_ops->get_fecparam(dev, &fec);
    if (ret < 0)
        return ret;
    u32 fec_link_modes[ETHTOOL_LINK_MODE_MASK_WORDS] = {};
    u8 fec_auto = 0;
    ethtool_fec_to_link_modes(fec.fec, fec_link_modes, &fec_auto);
    bool mod = false;
    ret = ethnl_update_bitset(fec_link_modes, ETHTOOL_LINK_MODE_COUNT, tb[ETHTOOL_A_FEC_MODES], link_mode_names,
                              info->extack, &mod);
    if (ret < 0)
        return ret;
    ethnl_update_u8(&fec_auto, tb[ETHTOOL_A_FEC_AUTO], &mod);
    // If neither the modes nor the automatic flag changed, the driver is not called and the result
    // is 0; 1 is returned after the driver has accepted a change.
    if (!mod)
        return 0;
    ret = ethtool_link_modes_to_fecparam(&fec, fec_link_modes, fec_auto);
    if (ret) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_FEC_MODES], "invalid FEC modes requested");
        return ret;
    }
    // The automatic flag by itself makes fec.fec non-zero, so a request for automatic selection
    // without any mode passes.
    if (!fec.fec) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_FEC_MODES], "no FEC modes set");
        return -EINVAL;
    }
    // A fresh record, so that the driver receives the new modes but not the active mode and other
    // values read from it above.
    ethtool_fecparam out = {};
    out.fec = fec.fec;
    ret = dev->ethtool_ops->set_fecparam(dev, &out);
    return ret < 0 ? ret : 1;
}

} // namespace

const ethnl_request_ops ethnl_fec_request_ops = {
    .request_cmd = ETHTOOL_MSG_FEC_GET,
    .reply_cmd = ETHTOOL_MSG_FEC_GET_REPLY,
    .hdr_attr = ETHTOOL_A_FEC_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(fec_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_FEC_NTF,
    .parse_request = nullptr,
    .prepare_data = fec_prepare_data,
    .reply_size = fec_reply_size,
    .fill_reply = fec_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_fec_validate,
    .set = ethnl_set_fec,
};

} // namespace vorel
