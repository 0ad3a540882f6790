// The energy-efficient Ethernet message type: the driver's supported, advertised and
// link-partner modes, the low-power-idle timer and the enable flags.
#include "netlink.h"

#include <vorel/errno.h>

namespace vorel {

namespace {

// Reports and updates a device's energy-efficient Ethernet settings. A reply starts with one
// driver read into this record, whose base must stay first because the callbacks cast to it; the
// size and fill steps then describe the same saved values. An update reads the driver's settings
// afresh, lays the request's attributes over them and calls the driver again if something differs.
struct eee_reply_data {
    ethnl_reply_base base;
    ethtool_keee eee;
};

int eee_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *)
{
    auto *data = reinterpret_cast<eee_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    if (!dev->ethtool_ops->get_eee)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // The result is held until ethnl_ops_complete has run, so the device is released on a driver
    // error as well.
    ret = dev->ethtool_ops->get_eee(dev, &data->eee);
    ethnl_ops_complete(dev);
    return ret;
}

// Adds up what eee_fill_reply writes: three bytes, one u32 and two bit sets. A bit set's size
// depends on its content and on the compact flag, so both calls use the same arguments as the
// matching puts, and a negative result is passed on instead of being added.
int eee_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    const auto *data = reinterpret_cast<const eee_reply_data *>(reply_base);
    const ethtool_keee *eee = &data->eee;
    int len = nla_total_size(sizeof(u8)) * 3 + nla_total_size(sizeof(u32)); // active, enabled, lpi, timer
    int ret = ethnl_bitset_size(eee->advertised, eee->supported, ETHTOOL_LINK_MODE_COUNT, link_mode_names, compact);
    if (ret < 0)
        return ret;
    len += ret;
    // The partner's modes have no mask to go with them, whereas our advertised modes are paired
    // with the supported ones.
    ret = ethnl_bitset_size(eee->lp_advertised, nullptr, ETHTOOL_LINK_MODE_COUNT, link_mode_names, compact);
    if (ret < 0)
        return ret;
    return len + ret;
}

int eee_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    const auto *data = reinterpret_cast<const eee_reply_data *>(reply_base);
    const ethtool_keee *eee = &data->eee;
    int ret = ethnl_put_bitset(skb, ETHTOOL_A_EEE_MODES_OURS, eee->advertised, eee->supported,
                               ETHTOOL_LINK_MODE_COUNT, link_mode_names, compact);
    if (ret < 0)
        return ret;
    ret = ethnl_put_bitset(skb, ETHTOOL_A_EEE_MODES_PEER, eee->lp_advertised, nullptr, ETHTOOL_LINK_MODE_COUNT,
                           link_mode_names, compact);
    if (ret < 0)
        return ret;
    // The puts return nonzero when the message has no room, so the chain stops at the first
    // failure.
    if (nla_put_u8(skb, ETHTOOL_A_EEE_ACTIVE, eee->eee_active) ||
        nla_put_u8(skb, ETHTOOL_A_EEE_ENABLED, eee->eee_enabled) ||
        nla_put_u8(skb, ETHTOOL_A_EEE_TX_LPI_ENABLED, eee->tx_lpi_enabled) ||
        nla_put_u32(skb, ETHTOOL_A_EEE_TX_LPI_TIMER, eee->tx_lpi_timer))
        return -EMSGSIZE;
    return 0;
}

// ethnl_set_eee calls both operations unchecked and relies on this test having passed.
int ethnl_set_eee_validate(ethnl_request_info *req_info, genl_request *)
{
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    if (!ops->get_eee || !ops->set_eee)
        return -EOPNOTSUPP;
    return 1;
}

// Leaves the field alone when the attribute is absent. A nonzero byte counts as true, so receiving
// 2 while true is stored is no change.
void eee_update_bool(bool *dst, const nlattr *attr, bool *mod)
{
    if (!attr)
        return;
    bool v = nla_get_u8(attr);
    if (v != *dst) {
        *dst = v;
        *mod = true;
    }
}

int ethnl_set_eee(ethnl_request_info *req_info, genl_request *info)
{
    net_device *dev = req_info->dev;
    nlattr **tb = info->attrs;
    // The driver receives a whole record, so it is filled with the present settings first and
    // omitted attributes keep their values.
    ethtool_keee eee = {};
    int ret = dev->ethtool_ops->get_eee(dev, &eee);
    if (ret < 0)
        return ret;
    bool mod = false;
    // Only the local record is edited here, so a malformed bit set ends the request before the
    // driver has been given anything.
    ret = ethnl_update_bitset(eee.advertised, ETHTOOL_LINK_MODE_COUNT, tb[ETHTOOL_A_EEE_MODES_OURS], link_mode_names,
                              info->extack, &mod);
    if (ret < 0)
        return ret;
    eee_update_bool(&eee.eee_enabled, tb[ETHTOOL_A_EEE_ENABLED], &mod);
    eee_update_bool(&eee.tx_lpi_enabled, tb[ETHTOOL_A_EEE_TX_LPI_ENABLED], &mod);
    ethnl_update_u32(&eee.tx_lpi_timer, tb[ETHTOOL_A_EEE_TX_LPI_TIMER], &mod);
    if (!mod)
        return 0;
    ret = dev->ethtool_ops->set_eee(dev, &eee);
    // A non-negative driver result becomes 1, leaving 0 to mean that nothing changed.
    return ret < 0 ? ret : 1;
}

} // namespace

// The validate and set callbacks work as a pair: replacing the first without its operation checks
// would let the second call a null pointer.
const ethnl_request_ops ethnl_eee_request_ops = {
    .request_cmd = ETHTOOL_MSG_EEE_GET,
    .reply_cmd = ETHTOOL_MSG_EEE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_EEE_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(eee_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_EEE_NTF,
    .parse_request = nullptr,
    .prepare_data = eee_prepare_data,
    .reply_size = eee_reply_size,
    .fill_reply = eee_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_eee_validate,
    .set = ethnl_set_eee,
};

} // namespace vorel
