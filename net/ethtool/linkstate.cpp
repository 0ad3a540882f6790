// The link-state message type: carrier, signal quality, the extended link state and the
// link-down counter.
#include "netlink.h"

#include <vorel/errno.h>
#include <vorel/rtnetlink.h>

namespace vorel {

namespace {

// Gathers the state of a link and reports only the parts that are known. linkstate_prepare_data
// looks up the PHY, makes the driver calls between ethnl_ops_begin and ethnl_ops_complete, and
// marks absent values: negative signal quality, ETHTOOL_STAT_NOT_SET for the counter, a flag for
// the extended state. linkstate_reply_size and linkstate_fill_reply test these marks, so an
// optional value needs its test in both. Nothing here clears the flag or the substate, so the
// reply struct has to arrive zeroed.
struct linkstate_reply_data {
    ethnl_reply_base base;
    int link;
    int sqi;
    int sqi_max;
    u64 link_down_events;
    bool link_ext_state_provided;
    ethtool_link_ext_state_info ext_state;
};

const linkstate_reply_data *linkstate_reply(const ethnl_reply_base *r)
{
    return reinterpret_cast<const linkstate_reply_data *>(r);
}

// Signal quality needs the PHY library's operations; PHYs here carry none.
int linkstate_get_sqi(phy_device *) { return -EOPNOTSUPP; }
int linkstate_get_sqi_max(phy_device *) { return -EOPNOTSUPP; }

// Also rejects the error codes that linkstate_prepare_data stores in these fields: -EOPNOTSUPP is
// below 0, so both attributes are left out together.
bool linkstate_sqi_valid(const linkstate_reply_data *data)
{
    return data->sqi >= 0 && data->sqi_max >= 0 && data->sqi <= data->sqi_max;
}

int linkstate_get_link_ext_state(net_device *dev, linkstate_reply_data *data)
{
    if (!dev->ethtool_ops->get_link_ext_state)
        return -EOPNOTSUPP;
    int ret = dev->ethtool_ops->get_link_ext_state(dev, &data->ext_state);
    if (ret)
        return ret;
    // Set only after the driver returned 0, so ext_state is not reported after a failed call.
    data->link_ext_state_provided = true;
    return 0;
}

int linkstate_prepare_data(const ethnl_request_info *req_info, ethnl_reply_base *reply_base, const genl_request *info)
{
    auto *data = reinterpret_cast<linkstate_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    phy_device *phydev = ethnl_req_get_phydev(req_info, info ? info->attrs : nullptr, ETHTOOL_A_LINKSTATE_HEADER,
                                              info ? info->extack : nullptr);
    // Returns directly because ethnl_ops_begin has not run yet; later failures go through out so
    // that ethnl_ops_complete is called.
    if (IS_ERR(phydev))
        return int(PTR_ERR(phydev));
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    data->link = __ethtool_get_link(dev);
    ret = linkstate_get_sqi(phydev);
    // -EOPNOTSUPP and -ENETDOWN mean there is no reading, which should not fail the whole request.
    // They are stored as they are and filtered out by linkstate_sqi_valid.
    if (ret < 0 && ret != -EOPNOTSUPP && ret != -ENETDOWN)
        goto out;
    data->sqi = ret;
    ret = linkstate_get_sqi_max(phydev);
    if (ret < 0 && ret != -EOPNOTSUPP && ret != -ENETDOWN)
        goto out;
    data->sqi_max = ret;
    if (dev->flags & IFF_UP) {
        ret = linkstate_get_link_ext_state(dev, data);
        if (ret < 0 && ret != -EOPNOTSUPP && ret != -ENODATA)
            goto out;
    }
    // Set before the flag test, so the counter counts as absent when statistics were not requested
    // or the driver has no callback for them.
    data->link_down_events = ETHTOOL_STAT_NOT_SET;
    if (req_info->flags & ETHTOOL_FLAG_STATS) {
        // The PHY library's link statistics (none while it is not loaded), then the driver's.
        ASSERT_RTNL();
        if (dev->ethtool_ops->get_link_ext_stats) {
            // Preset so that a driver that leaves the counter alone still yields the not-set mark,
            // not a false count of 0.
            ethtool_link_ext_stats stats = {ETHTOOL_STAT_NOT_SET};
            dev->ethtool_ops->get_link_ext_stats(dev, &stats);
            data->link_down_events = stats.link_down_events;
        }
    }
    // ret may still hold a tolerated error such as -EOPNOTSUPP or -ENODATA, which must not become
    // the result.
    ret = 0;
out:
    ethnl_ops_complete(dev);
    return ret;
}

int linkstate_reply_size(const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const linkstate_reply_data *data = linkstate_reply(reply_base);
    // Room for the carrier byte is always counted, though linkstate_fill_reply leaves it out when
    // link is negative.
    int len = nla_total_size(sizeof(u8));
    if (linkstate_sqi_valid(data))
        len += 2 * nla_total_size(sizeof(u32));
    if (data->link_ext_state_provided)
        len += nla_total_size(sizeof(u8));
    if (data->ext_state.link_ext_substate)
        len += nla_total_size(sizeof(u8));
    if (data->link_down_events != ETHTOOL_STAT_NOT_SET)
        len += nla_total_size(sizeof(u32));
    return len;
}

int linkstate_fill_reply(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const linkstate_reply_data *data = linkstate_reply(reply_base);
    if (data->link >= 0 && nla_put_u8(skb, ETHTOOL_A_LINKSTATE_LINK, u8(data->link)))
        return -EMSGSIZE;
    if (linkstate_sqi_valid(data) && (nla_put_u32(skb, ETHTOOL_A_LINKSTATE_SQI, u32(data->sqi)) ||
                                      nla_put_u32(skb, ETHTOOL_A_LINKSTATE_SQI_MAX, u32(data->sqi_max))))
        return -EMSGSIZE;
    if (data->link_ext_state_provided) {
        const ethtool_link_ext_state_info &st = data->ext_state;
        if (nla_put_u8(skb, ETHTOOL_A_LINKSTATE_EXT_STATE, u8(st.link_ext_state)))
            return -EMSGSIZE;
        if (st.link_ext_substate && nla_put_u8(skb, ETHTOOL_A_LINKSTATE_EXT_SUBSTATE, u8(st.link_ext_substate)))
            return -EMSGSIZE;
    }
    if (data->link_down_events != ETHTOOL_STAT_NOT_SET &&
        nla_put_u32(skb, ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT, u32(data->link_down_events)))
        return -EMSGSIZE;
    return 0;
}

} // namespace

// With set, set_validate and set_ntf_cmd empty, this type is read-only.
const ethnl_request_ops ethnl_linkstate_request_ops = {
    .request_cmd = ETHTOOL_MSG_LINKSTATE_GET,
    .reply_cmd = ETHTOOL_MSG_LINKSTATE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_LINKSTATE_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(linkstate_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = nullptr,
    .prepare_data = linkstate_prepare_data,
    .reply_size = linkstate_reply_size,
    .fill_reply = linkstate_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = nullptr,
    .set = nullptr,
};

} // namespace vorel
