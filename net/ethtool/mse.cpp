// The MSE message type: a PHY's mean-square-error link diagnostics, its capabilities and one
// snapshot per supported channel (A to D), or of the worst channel, or of the whole link.
#include "netlink.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/mutex.h>
#include <vorel/phy.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

constexpr unsigned PHY_MSE_MAX_SNAPSHOTS = 4;

struct mse_snapshot_entry {
    phy_mse_snapshot snapshot;
    u32 channel;
};
static_assert(sizeof(mse_snapshot_entry) == 32);

struct mse_reply_data {
    ethnl_reply_base base;
    phy_mse_capability capability;
    mse_snapshot_entry *snapshots;
    unsigned num_snapshots;
};

// Takes the snapshot of a channel the PHY supports: 0 when it is not supported, 1 when taken,
// or the driver's error.
int get_snapshot_if_supported(phy_device *phydev, mse_reply_data *data, u32 cap_bit, phy_mse_channel channel)
{
    if (!(data->capability.supported_caps & cap_bit))
        return 0;
    mse_snapshot_entry *e = &data->snapshots[data->num_snapshots];
    int ret = phydev->drv->get_mse_snapshot(phydev, channel, &e->snapshot);
    if (ret)
        return ret;
    e->channel = channel;
    data->num_snapshots++;
    return 1;
}

void mse_cleanup_data(ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<mse_reply_data *>(reply_base);
    kfree(data->snapshots);
    data->snapshots = nullptr;
    data->num_snapshots = 0;
}

int mse_get_locked(phy_device *phydev, mse_reply_data *data)
{
    const phy_driver *drv = phydev->drv;
    if (!drv || !drv->get_mse_capability || !drv->get_mse_snapshot)
        return -EOPNOTSUPP;
    if (!phydev->link)
        return -ENETDOWN;
    int ret = drv->get_mse_capability(phydev, &data->capability);
    if (ret)
        return ret;
    if (!data->capability.supported_caps)
        return 0;
    data->snapshots = static_cast<mse_snapshot_entry *>(
        kcalloc(PHY_MSE_MAX_SNAPSHOTS, sizeof(mse_snapshot_entry), GFP_KERNEL));
    if (!data->snapshots)
        return -ENOMEM;
    static constexpr struct {
        u32 cap;
        phy_mse_channel channel;
    } per_channel[] = {
        {PHY_MSE_CAP_CHANNEL_A, PHY_MSE_CHANNEL_A},
        {PHY_MSE_CAP_CHANNEL_B, PHY_MSE_CHANNEL_B},
        {PHY_MSE_CAP_CHANNEL_C, PHY_MSE_CHANNEL_C},
        {PHY_MSE_CAP_CHANNEL_D, PHY_MSE_CHANNEL_D},
    };
    for (const auto &c : per_channel) {
        ret = get_snapshot_if_supported(phydev, data, c.cap, c.channel);
        if (ret < 0)
            goto err;
    }
    if (!data->num_snapshots) {
        ret = get_snapshot_if_supported(phydev, data, PHY_MSE_CAP_WORST_CHANNEL, PHY_MSE_CHANNEL_WORST);
        if (ret < 0)
            goto err;
    }
    if (!data->num_snapshots) {
        ret = get_snapshot_if_supported(phydev, data, PHY_MSE_CAP_LINK, PHY_MSE_CHANNEL_LINK);
        if (ret < 0)
            goto err;
    }
    return 0;
err:
    mse_cleanup_data(&data->base);
    return ret;
}

int mse_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base, const genl_request *info)
{
    auto *data = reinterpret_cast<mse_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    phy_device *phydev = ethnl_req_get_phydev(req_base, info ? info->attrs : nullptr, ETHTOOL_A_MSE_HEADER,
                                              info ? info->extack : nullptr);
    if (IS_ERR(phydev))
        return int(PTR_ERR(phydev));
    if (!phydev)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret)
        return ret;
    if (phydev->lock)
        mutex_lock(phydev->lock);
    ret = mse_get_locked(phydev, data);
    if (phydev->lock)
        mutex_unlock(phydev->lock);
    ethnl_ops_complete(dev);
    return ret;
}

int mse_reply_size(const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const mse_reply_data *>(reply_base);
    u32 caps = data->capability.supported_caps;
    int len = 24; // the refresh rate and symbol count
    len += nla_total_size(0);
    if (caps & PHY_MSE_CAP_AVG)
        len += nla_total_size(sizeof(u64));
    if (caps & (PHY_MSE_CAP_PEAK | PHY_MSE_CAP_WORST_PEAK))
        len += nla_total_size(sizeof(u64));
    int per = nla_total_size(0);
    static constexpr u32 values[] = {PHY_MSE_CAP_AVG, PHY_MSE_CAP_PEAK, PHY_MSE_CAP_WORST_PEAK};
    for (u32 bit : values)
        if (caps & bit)
            per += nla_total_size(sizeof(u64));
    return len + int(data->num_snapshots) * per;
}

int mse_fill_reply(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const mse_reply_data *>(reply_base);
    const phy_mse_capability *cap = &data->capability;
    u32 caps = cap->supported_caps;
    nlattr *nest = nla_nest_start(skb, ETHTOOL_A_MSE_CAPABILITIES);
    if (!nest)
        return -EMSGSIZE;
    if (((caps & PHY_MSE_CAP_AVG) && nla_put_uint(skb, ETHTOOL_A_MSE_CAPABILITIES_MAX_AVERAGE_MSE,
                                                  cap->max_average_mse)) ||
        ((caps & (PHY_MSE_CAP_PEAK | PHY_MSE_CAP_WORST_PEAK)) &&
         nla_put_uint(skb, ETHTOOL_A_MSE_CAPABILITIES_MAX_PEAK_MSE, cap->max_peak_mse)) ||
        nla_put_uint(skb, ETHTOOL_A_MSE_CAPABILITIES_REFRESH_RATE_PS, cap->refresh_rate_ps) ||
        nla_put_uint(skb, ETHTOOL_A_MSE_CAPABILITIES_NUM_SYMBOLS, cap->num_symbols)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    for (unsigned i = 0; i < data->num_snapshots; i++) {
        const mse_snapshot_entry *e = &data->snapshots[i];
        if (e->channel > PHY_MSE_CHANNEL_LINK)
            return -EINVAL;
        nlattr *snap = nla_nest_start(skb, u16(ETHTOOL_A_MSE_CHANNEL_A + e->channel));
        if (!snap)
            return -EMSGSIZE;
        if (((caps & PHY_MSE_CAP_AVG) && nla_put_uint(skb, ETHTOOL_A_MSE_SNAPSHOT_AVERAGE_MSE, e->snapshot.average_mse)) ||
            ((caps & PHY_MSE_CAP_PEAK) && nla_put_uint(skb, ETHTOOL_A_MSE_SNAPSHOT_PEAK_MSE, e->snapshot.peak_mse)) ||
            ((caps & PHY_MSE_CAP_WORST_PEAK) &&
             nla_put_uint(skb, ETHTOOL_A_MSE_SNAPSHOT_WORST_PEAK_MSE, e->snapshot.worst_peak_mse))) {
            nla_nest_cancel(skb, snap);
            return -EMSGSIZE;
        }
        nla_nest_end(skb, snap);
    }
    return 0;
}

} // namespace

const ethnl_request_ops ethnl_mse_request_ops = {
    .request_cmd = ETHTOOL_MSG_MSE_GET,
    .reply_cmd = ETHTOOL_MSG_MSE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_MSE_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(mse_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = nullptr,
    .prepare_data = mse_prepare_data,
    .reply_size = mse_reply_size,
    .fill_reply = mse_fill_reply,
    .cleanup_data = mse_cleanup_data,
    .set_validate = nullptr,
    .set = nullptr,
};

} // namespace vorel
