// The link-modes message type: autonegotiation, our advertised and supported modes, the link
// partner's modes, speed, duplex, lanes, master/slave and rate matching; read, and set with the
// kernel choosing the advertised modes from a requested speed, lane count or duplex.
#include "netlink.h"

#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Turns link settings into a reply whose optional parts depend on what the device reports, and
// merges set requests into those settings. linkmodes_prepare_data fetches the settings and notes
// whether the partner's mode map is empty; the size and fill steps then decide from that stored
// data, so their conditions have to stay in step. For a set, ethnl_set_linkmodes reads the current
// settings, ethnl_update_linkmodes applies the request to that local copy, and the driver is
// called only if something changed.
struct linkmodes_reply_data {
    ethnl_reply_base base;
    ethtool_link_ksettings ksettings;
    ethtool_link_settings *lsettings;
    // Set once in linkmodes_prepare_data, so that sizing and filling agree on leaving out the
    // partner's modes.
    bool peer_empty;
};

const linkmodes_reply_data *linkmodes_reply(const ethnl_reply_base *r)
{
    return reinterpret_cast<const linkmodes_reply_data *>(r);
}

int linkmodes_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *info)
{
    auto *data = reinterpret_cast<linkmodes_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    data->lsettings = &data->ksettings.base;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = __ethtool_get_link_ksettings(dev, &data->ksettings);
    if (ret < 0) {
        if (info)
            nl_set_err_msg(info->extack, "failed to retrieve link settings");
        goto out;
    }
    // Without the lanes capability the count is forced to 0, which linkmodes_fill_reply takes as a
    // reason to omit the attribute.
    if (!(dev->ethtool_ops->cap_flags & ETHTOOL_CAP_LINK_LANES))
        data->ksettings.lanes = 0;
    {
        // The inner block keeps lp out of scope at the out label; C++ does not let the goto above
        // jump past an initialized variable that is still in scope there.
        const u32 *lp = data->ksettings.link_modes.lp_advertising;
        // The last word is masked so that bits past the final mode do not count. With 100 modes,
        // for example, the mask would be (1 << 4) - 1 = 0xf. The expression fits a count from 97
        // to 127; at 128 the shift would be 32, which is undefined for a 32-bit value.
        data->peer_empty = !lp[0] && !lp[1] && !lp[2] && !(lp[3] & ((1u << (ETHTOOL_LINK_MODE_COUNT - 96)) - 1));
    }
out:
    ethnl_ops_complete(dev);
    return ret;
}

int linkmodes_reply_size(const ethnl_request_info *req_info, const ethnl_reply_base *reply_base)
{
    const linkmodes_reply_data *data = linkmodes_reply(reply_base);
    const ethtool_link_ksettings *ks = &data->ksettings;
    bool compact = req_info->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    // The five scalars are autoneg, speed, duplex, lanes and rate matching, 8 bytes each with
    // header and padding, 40 in all. Lanes are counted even when the fill step skips them, so the
    // sum can be larger than the message.
    int len = nla_total_size(sizeof(u8)) + nla_total_size(sizeof(u32)) + nla_total_size(sizeof(u8)) +
              nla_total_size(sizeof(u32)) + nla_total_size(sizeof(u8));
    // The bitset size depends on the maps and on compact, so these arguments have to match the
    // ones linkmodes_fill_reply passes.
    int ret = ethnl_bitset_size(ks->link_modes.advertising, ks->link_modes.supported, ETHTOOL_LINK_MODE_COUNT,
                                link_mode_names, compact);
    if (ret < 0)
        return ret;
    len += ret;
    if (!data->peer_empty) {
        ret = ethnl_bitset_size(ks->link_modes.lp_advertising, nullptr, ETHTOOL_LINK_MODE_COUNT, link_mode_names,
                                compact);
        if (ret < 0)
            return ret;
        len += ret;
    }
    if (ks->base.master_slave_cfg != MASTER_SLAVE_CFG_UNSUPPORTED)
        len += nla_total_size(sizeof(u8));
    if (ks->base.master_slave_state != 0)
        len += nla_total_size(sizeof(u8));
    return len;
}

int linkmodes_fill_reply(skbuff *skb, const ethnl_request_info *req_info, const ethnl_reply_base *reply_base)
{
    const linkmodes_reply_data *data = linkmodes_reply(reply_base);
    const ethtool_link_ksettings *ks = &data->ksettings;
    const ethtool_link_settings *ls = &ks->base;
    bool compact = req_info->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    if (nla_put_u8(skb, ETHTOOL_A_LINKMODES_AUTONEG, ls->autoneg))
        return -EMSGSIZE;
    int ret = ethnl_put_bitset(skb, ETHTOOL_A_LINKMODES_OURS, ks->link_modes.advertising, ks->link_modes.supported,
                               ETHTOOL_LINK_MODE_COUNT, link_mode_names, compact);
    if (ret < 0)
        return -EMSGSIZE;
    if (!data->peer_empty) {
        ret = ethnl_put_bitset(skb, ETHTOOL_A_LINKMODES_PEER, ks->link_modes.lp_advertising, nullptr,
                               ETHTOOL_LINK_MODE_COUNT, link_mode_names, compact);
        if (ret < 0)
            return -EMSGSIZE;
    }
    if (nla_put_u32(skb, ETHTOOL_A_LINKMODES_SPEED, ls->speed) || nla_put_u8(skb, ETHTOOL_A_LINKMODES_DUPLEX, ls->duplex))
        return -EMSGSIZE;
    if (ks->lanes && nla_put_u32(skb, ETHTOOL_A_LINKMODES_LANES, ks->lanes))
        return -EMSGSIZE;
    if (ls->master_slave_cfg != MASTER_SLAVE_CFG_UNSUPPORTED &&
        nla_put_u8(skb, ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG, ls->master_slave_cfg))
        return -EMSGSIZE;
    if (ls->master_slave_state && nla_put_u8(skb, ETHTOOL_A_LINKMODES_MASTER_SLAVE_STATE, ls->master_slave_state))
        return -EMSGSIZE;
    if (nla_put_u8(skb, ETHTOOL_A_LINKMODES_RATE_MATCHING, ls->rate_matching))
        return -EMSGSIZE;
    return 0;
}

// Checks what can be judged from the request and the driver's callbacks alone, before any settings
// are read. Whether the device supports master/slave configuration is left to
// ethnl_update_linkmodes, which has the current settings at hand.
int ethnl_set_linkmodes_validate(ethnl_request_info *req_info, genl_request *info)
{
    nlattr **tb = info->attrs;
    const nlattr *ms = tb[ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG];
    if (ms) {
        u8 cfg = nla_get_u8(ms);
        if (cfg < MASTER_SLAVE_CFG_MASTER_PREFERRED || cfg > MASTER_SLAVE_CFG_SLAVE_FORCE) {
            nl_set_err_msg_attr(info->extack, ms, "master/slave value is invalid");
            return -EOPNOTSUPP;
        }
    }
    const nlattr *lanes = tb[ETHTOOL_A_LINKMODES_LANES];
    if (lanes) {
        u32 n = nla_get_u32(lanes);
        // Accepts powers of two only: 4 & 3 is 0 and passes, 6 & 5 is 4 and fails. Zero needs its
        // own test because 0 & (0 - 1) is also 0.
        if (!n || (n & (n - 1))) {
            nl_set_err_msg_attr(info->extack, lanes, "lanes value is invalid");
            return -EINVAL;
        }
    }
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    if (!ops->get_link_ksettings || !ops->set_link_ksettings)
        return -EOPNOTSUPP;
    return 1;
}

// The advertised modes rebuilt from a requested speed, lane count and duplex: every supported
// mode that matches all the given values; modes that are not speeds keep their bit.
bool ethnl_auto_linkmodes(ethtool_link_ksettings *ks, bool req_speed, bool req_lanes, bool req_duplex)
{
    u32 *adv = ks->link_modes.advertising;
    u32 old[ETHTOOL_LINK_MODE_MASK_WORDS];
    // The old map is kept because the loop edits advertising in place and the result tells whether
    // it changed.
    memcpy(old, adv, sizeof(old));
    for (unsigned i = 0; i < ETHTOOL_LINK_MODE_COUNT; i++) {
        const link_mode_info &p = link_mode_params[i];
        if (p.speed == SPEED_UNKNOWN)
            continue;
        bool supported = ks->link_modes.supported[i / 32] & (1u << (i % 32));
        // A value that was not requested matches any mode. With only speed 1000 requested, every
        // supported mode of that speed is turned on whatever its lanes or duplex, and other speed
        // modes are turned off even if they were advertised before. Mode 37 is bit 5 of word 1.
        bool match = supported && (!req_speed || u32(p.speed) == ks->base.speed) &&
                     (!req_lanes || p.lanes == ks->lanes) && (!req_duplex || p.duplex == ks->base.duplex);
        if (match)
            adv[i / 32] |= 1u << (i % 32);
        else
            adv[i / 32] &= ~(1u << (i % 32));
    }
    // A nonzero memcmp result converts to true, meaning that at least one bit differs.
    return memcmp(old, adv, sizeof(old));
}

int ethnl_update_linkmodes(genl_request *info, nlattr **tb, ethtool_link_ksettings *ks, bool *mod,
                           const net_device *dev)
{
    ethtool_link_settings *ls = &ks->base;
    const nlattr *ms = tb[ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG];
    // Has to come before master_slave_cfg is updated below, since it tests the value the device
    // reported.
    if (ms && ls->master_slave_cfg == MASTER_SLAVE_CFG_UNSUPPORTED) {
        nl_set_err_msg_attr(info->extack, ms, "master/slave configuration not supported by device");
        return -EOPNOTSUPP;
    }
    ethnl_update_u8(&ls->autoneg, tb[ETHTOOL_A_LINKMODES_AUTONEG], mod);
    const nlattr *lanes = tb[ETHTOOL_A_LINKMODES_LANES];
    // Tests autoneg after the update above, so a request that turns it off is handled here at
    // once. If the device reported 4 lanes and the request names none, the count drops to 0 and
    // this alone counts as a change.
    if (ls->autoneg == AUTONEG_DISABLE) {
        if (lanes) {
            if (!(dev->ethtool_ops->cap_flags & ETHTOOL_CAP_LINK_LANES)) {
                nl_set_err_msg_attr(info->extack, lanes, "lanes configuration not supported by device");
                return -EOPNOTSUPP;
            }
        } else if (ks->lanes) {
            // The lane count follows the forced speed again.
            ks->lanes = 0;
            *mod = true;
        }
    }
    int ret = ethnl_update_bitset(ks->link_modes.advertising, ETHTOOL_LINK_MODE_COUNT, tb[ETHTOOL_A_LINKMODES_OURS],
                                  link_mode_names, info->extack, mod);
    if (ret < 0)
        return ret;
    // Speed, lanes and duplex must be stored before ethnl_auto_linkmodes runs, as it compares the
    // mode table with the values in ks.
    ethnl_update_u32(&ls->speed, tb[ETHTOOL_A_LINKMODES_SPEED], mod);
    ethnl_update_u32(&ks->lanes, lanes, mod);
    ethnl_update_u8(&ls->duplex, tb[ETHTOOL_A_LINKMODES_DUPLEX], mod);
    ethnl_update_u8(&ls->master_slave_cfg, ms, mod);
    // An explicit mode map from the request wins over a derived one. Modes are derived only with
    // autoneg on and at least one of speed, lanes or duplex given.
    if (!tb[ETHTOOL_A_LINKMODES_OURS] && ls->autoneg &&
        (tb[ETHTOOL_A_LINKMODES_SPEED] || lanes || tb[ETHTOOL_A_LINKMODES_DUPLEX])) {
        if (ethnl_auto_linkmodes(ks, tb[ETHTOOL_A_LINKMODES_SPEED], lanes, tb[ETHTOOL_A_LINKMODES_DUPLEX]))
            *mod = true;
    }
    return 0;
}

int ethnl_set_linkmodes(ethnl_request_info *req_info, genl_request *info)
{
    net_device *dev = req_info->dev;
    ethtool_link_ksettings ksettings = {};
    int ret = __ethtool_get_link_ksettings(dev, &ksettings);
    if (ret < 0) {
        nl_set_err_msg(info->extack, "failed to retrieve link settings");
        return ret;
    }
    bool mod = false;
    ret = ethnl_update_linkmodes(info, info->attrs, &ksettings, &mod, dev);
    // ksettings may be partly updated at this point, but it is a local copy, so a rejected request
    // leaves the driver's settings as they were.
    if (ret < 0)
        return ret;
    if (!mod)
        return 0;
    ret = dev->ethtool_ops->set_link_ksettings(dev, &ksettings);
    if (ret < 0) {
        nl_set_err_msg(info->extack, "link settings update failed");
        return ret;
    }
    return 1;
}

} // namespace

// cleanup_data is null because the reply data holds the settings by value and owns nothing. The
// callbacks use dev without a null check, in keeping with allow_nodev_do being false.
const ethnl_request_ops ethnl_linkmodes_request_ops = {
    .request_cmd = ETHTOOL_MSG_LINKMODES_GET,
    .reply_cmd = ETHTOOL_MSG_LINKMODES_GET_REPLY,
    .hdr_attr = ETHTOOL_A_LINKMODES_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(linkmodes_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_LINKMODES_NTF,
    .parse_request = nullptr,
    .prepare_data = linkmodes_prepare_data,
    .reply_size = linkmodes_reply_size,
    .fill_reply = linkmodes_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_linkmodes_validate,
    .set = ethnl_set_linkmodes,
};

} // namespace vorel
