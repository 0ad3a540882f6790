// The channels message type: how many receive, transmit, other and combined channels a device
// uses, with their maxima.
#include "settings.h"

#include <vorel/errno.h>
#include <vorel/netdev_rx_queue.h>

namespace vorel {

namespace {

struct channels_reply_data {
    ethnl_reply_base base;
    ethtool_channels channels;
};

int channels_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *)
{
    auto *data = reinterpret_cast<channels_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    if (!dev->ethtool_ops->get_channels)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    dev->ethtool_ops->get_channels(dev, &data->channels);
    ethnl_ops_complete(dev);
    return 0;
}

int channels_reply_size(const ethnl_request_info *, const ethnl_reply_base *) { return 64; }

int channels_fill_reply(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const ethtool_channels *c = &reinterpret_cast<const channels_reply_data *>(reply_base)->channels;
    if ((c->max_rx && (nla_put_u32(skb, ETHTOOL_A_CHANNELS_RX_MAX, c->max_rx) ||
                       nla_put_u32(skb, ETHTOOL_A_CHANNELS_RX_COUNT, c->rx_count))) ||
        (c->max_tx && (nla_put_u32(skb, ETHTOOL_A_CHANNELS_TX_MAX, c->max_tx) ||
                       nla_put_u32(skb, ETHTOOL_A_CHANNELS_TX_COUNT, c->tx_count))) ||
        (c->max_other && (nla_put_u32(skb, ETHTOOL_A_CHANNELS_OTHER_MAX, c->max_other) ||
                          nla_put_u32(skb, ETHTOOL_A_CHANNELS_OTHER_COUNT, c->other_count))) ||
        (c->max_combined && (nla_put_u32(skb, ETHTOOL_A_CHANNELS_COMBINED_MAX, c->max_combined) ||
                             nla_put_u32(skb, ETHTOOL_A_CHANNELS_COMBINED_COUNT, c->combined_count))))
        return -EMSGSIZE;
    return 0;
}

int ethnl_set_channels_validate(ethnl_request_info *req_info, genl_request *)
{
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    return ops->get_channels && ops->set_channels ? 1 : -EOPNOTSUPP;
}

int ethnl_set_channels(ethnl_request_info *req_info, genl_request *info)
{
    net_device *dev = req_info->dev;
    nlattr **tb = info->attrs;
    ethtool_channels channels = {};
    dev->ethtool_ops->get_channels(dev, &channels);
    u32 old_rx = channels.rx_count, old_tx = channels.tx_count, old_combined = channels.combined_count;
    bool mod = false, mod_combined = false;
    ethnl_update_u32(&channels.rx_count, tb[ETHTOOL_A_CHANNELS_RX_COUNT], &mod);
    ethnl_update_u32(&channels.tx_count, tb[ETHTOOL_A_CHANNELS_TX_COUNT], &mod);
    ethnl_update_u32(&channels.other_count, tb[ETHTOOL_A_CHANNELS_OTHER_COUNT], &mod);
    ethnl_update_u32(&channels.combined_count, tb[ETHTOOL_A_CHANNELS_COMBINED_COUNT], &mod_combined);
    mod |= mod_combined;
    if (!mod)
        return 0;
    int err_attr = 0;
    if (channels.rx_count > channels.max_rx)
        err_attr = ETHTOOL_A_CHANNELS_RX_COUNT;
    else if (channels.tx_count > channels.max_tx)
        err_attr = ETHTOOL_A_CHANNELS_TX_COUNT;
    else if (channels.other_count > channels.max_other)
        err_attr = ETHTOOL_A_CHANNELS_OTHER_COUNT;
    else if (channels.combined_count > channels.max_combined)
        err_attr = ETHTOOL_A_CHANNELS_COMBINED_COUNT;
    if (err_attr) {
        nl_set_err_msg_attr(info->extack, tb[err_attr], "requested channel count exceeds maximum");
        return -EINVAL;
    }
    if (!channels.combined_count) {
        if (!channels.rx_count)
            err_attr = ETHTOOL_A_CHANNELS_RX_COUNT;
        else if (!channels.tx_count)
            err_attr = ETHTOOL_A_CHANNELS_TX_COUNT;
    }
    if (err_attr) {
        if (mod_combined)
            err_attr = ETHTOOL_A_CHANNELS_COMBINED_COUNT;
        nl_set_err_msg_attr(info->extack, tb[err_attr],
                            "requested channel counts would result in no RX or TX channel being configured");
        return -EINVAL;
    }
    int ret = ethtool_check_max_channel(dev, channels, info);
    if (ret)
        return ret;
    // Queues about to disappear must not be in use.
    for (u32 i = channels.combined_count + channels.rx_count; i < old_combined + old_rx; i++)
        if (netdev_queue_busy(dev, i, NETDEV_QUEUE_TYPE_RX, info->extack))
            return -EINVAL;
    for (u32 i = channels.combined_count + channels.tx_count; i < old_combined + old_tx; i++)
        if (netdev_queue_busy(dev, i, NETDEV_QUEUE_TYPE_TX, info->extack))
            return -EINVAL;
    ret = dev->ethtool_ops->set_channels(dev, &channels);
    return ret < 0 ? ret : 1;
}

} // namespace

constexpr nla_policy ethnl_channels_get_policy[ETHTOOL_A_CHANNELS_HEADER + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
};
constexpr nla_policy ethnl_channels_set_policy[ETHTOOL_A_CHANNELS_COMBINED_COUNT + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY_REJECT(),
    NLA_POLICY_REJECT(),
    NLA_POLICY_REJECT(),
    NLA_POLICY_REJECT(),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_U32),
};

const ethnl_request_ops ethnl_channels_request_ops = {
    .request_cmd = ETHTOOL_MSG_CHANNELS_GET,
    .reply_cmd = ETHTOOL_MSG_CHANNELS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_CHANNELS_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(channels_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_CHANNELS_NTF,
    .parse_request = nullptr,
    .prepare_data = channels_prepare_data,
    .reply_size = channels_reply_size,
    .fill_reply = channels_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_channels_validate,
    .set = ethnl_set_channels,
};

} // namespace vorel
