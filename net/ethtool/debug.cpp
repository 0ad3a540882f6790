// The debug message type: the driver's message-class mask as a bit set of the class names.
#include "settings.h"

#include <vorel/errno.h>

namespace vorel {

namespace {

// Reports a driver's message mask and changes it on request. For a reply, the prepare step reads
// the mask once between ethnl_ops_begin and ethnl_ops_complete, and the size and fill steps both
// work from that saved copy. A change is validated first, then the current mask is read, edited by
// the request's bit set and written back if a bit really changed.
constexpr unsigned NETIF_MSG_CLASS_COUNT = 15;

// The callbacks cast the generic reply pointer to this type, so the base must remain first.
struct debug_reply_data {
    ethnl_reply_base base;
    u32 msg_mask;
};

int debug_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *)
{
    auto *data = reinterpret_cast<debug_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    if (!dev->ethtool_ops->get_msglevel)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    data->msg_mask = dev->ethtool_ops->get_msglevel(dev);
    ethnl_ops_complete(dev);
    return 0;
}

// The arguments here must match those in debug_fill_reply, compact flag included, or the computed
// size would not fit the bit set that is written.
int debug_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<const debug_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    return ethnl_bitset32_size(&data->msg_mask, nullptr, NETIF_MSG_CLASS_COUNT, netif_msg_class_names, compact);
}

int debug_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<const debug_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    return ethnl_put_bitset32(skb, ETHTOOL_A_DEBUG_MSGMASK, &data->msg_mask, nullptr, NETIF_MSG_CLASS_COUNT,
                              netif_msg_class_names, compact);
}

int ethnl_set_debug_validate(ethnl_request_info *req_info, genl_request *)
{
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    // ethnl_set_debug calls both operations without testing them, so a driver lacking either one
    // is refused here.
    return ops->get_msglevel && ops->set_msglevel ? 1 : -EOPNOTSUPP;
}

int ethnl_set_debug(ethnl_request_info *req_info, genl_request *info)
{
    net_device *dev = req_info->dev;
    // The request edits the current mask: with 0x7 stored, clearing bit 1 writes 0x5, while
    // setting bit 0 changes nothing and returns 0.
    u32 msg_mask = dev->ethtool_ops->get_msglevel(dev);
    bool mod = false;
    int ret = ethnl_update_bitset32(&msg_mask, NETIF_MSG_CLASS_COUNT, info->attrs[ETHTOOL_A_DEBUG_MSGMASK],
                                    netif_msg_class_names, info->extack, &mod);
    if (ret < 0)
        return ret;
    if (!mod)
        return 0;
    dev->ethtool_ops->set_msglevel(dev, msg_mask);
    return 1;
}

} // namespace

constexpr nla_policy ethnl_debug_get_policy[ETHTOOL_A_DEBUG_HEADER + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
};
constexpr nla_policy ethnl_debug_set_policy[ETHTOOL_A_DEBUG_MSGMASK + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_NESTED),
};

// No cleanup callback is needed, as the mask is held in the reply record itself.
const ethnl_request_ops ethnl_debug_request_ops = {
    .request_cmd = ETHTOOL_MSG_DEBUG_GET,
    .reply_cmd = ETHTOOL_MSG_DEBUG_GET_REPLY,
    .hdr_attr = ETHTOOL_A_DEBUG_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(debug_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_DEBUG_NTF,
    .parse_request = nullptr,
    .prepare_data = debug_prepare_data,
    .reply_size = debug_reply_size,
    .fill_reply = debug_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_debug_validate,
    .set = ethnl_set_debug,
};

} // namespace vorel
