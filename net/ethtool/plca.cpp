// The PLCA message types of 10BASE-T1S multidrop PHYs: the collision-avoidance configuration
// (read and set) and its status, through the PHY library's operations.
#include "netlink.h"

#include <vorel/err.h>
#include <vorel/errno.h>

namespace vorel {

namespace {

// Two request tables share this reply data: one reads and sets the configuration, the other only
// reads the status. Each callback first finds the PHY, then the operation in the global
// ethtool_phy_ops_hooks table, and answers -EOPNOTSUPP if either is absent. Throughout the
// configuration code a value of -1 means unset, which lets a read leave parameters out of the
// reply and lets a set pass on just what was asked for.
struct plca_reply_data {
    ethnl_reply_base base;
    phy_plca_cfg plca_cfg;
    phy_plca_status plca_st;
};

// Has to run before a configuration is filled in, since later code takes any value of 0 or more as
// a real setting.
void plca_cfg_unset(phy_plca_cfg *cfg)
{
    cfg->version = cfg->enabled = cfg->node_id = cfg->node_cnt = -1;
    cfg->to_tmr = cfg->burst_cnt = cfg->burst_tmr = -1;
}

// Folds a null and an error pointer into null, so callers have a single case to test and answer
// -EOPNOTSUPP for both.
phy_device *plca_phydev(const ethnl_request_info *req_base, const genl_request *info)
{
    // The info pointer may be null, in which case the lookup gets neither attributes nor an
    // extack.
    phy_device *phydev = ethnl_req_get_phydev(req_base, info ? info->attrs : nullptr, ETHTOOL_A_PLCA_HEADER,
                                              info ? info->extack : nullptr);
    return IS_ERR_OR_NULL(phydev) ? nullptr : phydev;
}

int plca_get_cfg_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base,
                              const genl_request *info)
{
    auto *data = reinterpret_cast<plca_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    phy_device *phydev = plca_phydev(req_base, info);
    if (!phydev)
        return -EOPNOTSUPP;
    // Both the table and the single operation can be absent. Testing them before ethnl_ops_begin
    // means these returns need no matching complete.
    const ethtool_phy_ops *ops = ethtool_phy_ops_hooks;
    if (!ops || !ops->get_plca_cfg)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // A parameter the PHY operation does not write stays at -1 and is left out by the fill step.
    plca_cfg_unset(&data->plca_cfg);
    ret = ops->get_plca_cfg(phydev, &data->plca_cfg);
    // Pairs with the successful begin above, so it runs whether or not the read failed; the read's
    // result is returned afterwards.
    ethnl_ops_complete(dev);
    return ret;
}

int plca_get_cfg_reply_size(const ethnl_request_info *, const ethnl_reply_base *)
{
    // Room for all seven parameters, including those fill may skip: each takes 8 bytes with header
    // and padding, 7 * 8 = 56.
    return nla_total_size(sizeof(u16)) + nla_total_size(sizeof(u8)) + 5 * nla_total_size(sizeof(u32));
}

int plca_get_cfg_fill_reply(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const plca_reply_data *>(reply_base);
    const phy_plca_cfg *plca = &data->plca_cfg;
    // Negative values are skipped, and the first put that fails ends the chain with -EMSGSIZE. The
    // enabled value is reduced to 0 or 1.
    if ((plca->version >= 0 && nla_put_u16(skb, ETHTOOL_A_PLCA_VERSION, u16(plca->version))) ||
        (plca->enabled >= 0 && nla_put_u8(skb, ETHTOOL_A_PLCA_ENABLED, !!plca->enabled)) ||
        (plca->node_id >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_NODE_ID, u32(plca->node_id))) ||
        (plca->node_cnt >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_NODE_CNT, u32(plca->node_cnt))) ||
        (plca->to_tmr >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_TO_TMR, u32(plca->to_tmr))) ||
        (plca->burst_cnt >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_BURST_CNT, u32(plca->burst_cnt))) ||
        (plca->burst_tmr >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_BURST_TMR, u32(plca->burst_tmr))))
        return -EMSGSIZE;
    return 0;
}

// A present attribute is copied in and counts as a change, whatever the current value.
void plca_update_sint(s32 *dst, nlattr **tb, u16 attrid, bool *mod)
{
    // An absent attribute leaves the target at its unset value and does not touch the change flag.
    const nlattr *attr = tb[attrid];
    if (!attr)
        return;
    *dst = attrid == ETHTOOL_A_PLCA_ENABLED ? s32(nla_get_u8(attr)) : s32(nla_get_u32(attr));
    *mod = true;
}

// Returns 1 once the PHY operation has accepted the settings, 0 when the request names no
// parameter, and a negative error otherwise.
int ethnl_set_plca(ethnl_request_info *req_info, genl_request *info)
{
    phy_device *phydev = plca_phydev(req_info, info);
    if (!phydev)
        return -EOPNOTSUPP;
    const ethtool_phy_ops *ops = ethtool_phy_ops_hooks;
    if (!ops || !ops->set_plca_cfg)
        return -EOPNOTSUPP;
    nlattr **tb = info->attrs;
    phy_plca_cfg plca_cfg;
    // The current configuration is not read first. A request holding only a node id of 3 reaches
    // the PHY operation with node_id 3 and the rest at -1. The version is not taken from the
    // request, so it stays at -1.
    plca_cfg_unset(&plca_cfg);
    bool mod = false;
    plca_update_sint(&plca_cfg.enabled, tb, ETHTOOL_A_PLCA_ENABLED, &mod);
    plca_update_sint(&plca_cfg.node_id, tb, ETHTOOL_A_PLCA_NODE_ID, &mod);
    plca_update_sint(&plca_cfg.node_cnt, tb, ETHTOOL_A_PLCA_NODE_CNT, &mod);
    plca_update_sint(&plca_cfg.to_tmr, tb, ETHTOOL_A_PLCA_TO_TMR, &mod);
    plca_update_sint(&plca_cfg.burst_cnt, tb, ETHTOOL_A_PLCA_BURST_CNT, &mod);
    plca_update_sint(&plca_cfg.burst_tmr, tb, ETHTOOL_A_PLCA_BURST_TMR, &mod);
    // Without any parameter in the request the PHY operation is not called at all.
    if (!mod)
        return 0;
    int ret = ops->set_plca_cfg(phydev, &plca_cfg, info->extack);
    // Any non-negative result of the operation is turned into 1, the value that reports a change.
    return ret < 0 ? ret : 1;
}

// Follows the same course as the configuration read: find the PHY, check the operation, then
// bracket the call with begin and complete.
int plca_get_status_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base,
                                 const genl_request *info)
{
    auto *data = reinterpret_cast<plca_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    phy_device *phydev = plca_phydev(req_base, info);
    if (!phydev)
        return -EOPNOTSUPP;
    const ethtool_phy_ops *ops = ethtool_phy_ops_hooks;
    if (!ops || !ops->get_plca_status)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    data->plca_st.pst = -1;
    ret = ops->get_plca_status(phydev, &data->plca_st);
    ethnl_ops_complete(dev);
    return ret;
}

int plca_get_status_reply_size(const ethnl_request_info *, const ethnl_reply_base *)
{
    // The single status attribute is put unconditionally, so this size is exact.
    return nla_total_size(sizeof(u8));
}

int plca_get_status_fill_reply(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const plca_reply_data *>(reply_base);
    return nla_put_u8(skb, ETHTOOL_A_PLCA_STATUS, u8(data->plca_st.pst)) ? -EMSGSIZE : 0;
}

} // namespace

// No cleanup callback is needed because prepare allocates nothing. There is no validate step
// either, so ethnl_set_plca does its own support checks.
const ethnl_request_ops ethnl_plca_cfg_request_ops = {
    .request_cmd = ETHTOOL_MSG_PLCA_GET_CFG,
    .reply_cmd = ETHTOOL_MSG_PLCA_GET_CFG_REPLY,
    .hdr_attr = ETHTOOL_A_PLCA_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(plca_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_PLCA_NTF,
    .parse_request = nullptr,
    .prepare_data = plca_get_cfg_prepare_data,
    .reply_size = plca_get_cfg_reply_size,
    .fill_reply = plca_get_cfg_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = nullptr,
    .set = ethnl_set_plca,
};

// Read-only: there is no set callback and no notification command. It uses just the status part of
// the shared reply data.
const ethnl_request_ops ethnl_plca_status_request_ops = {
    .request_cmd = ETHTOOL_MSG_PLCA_GET_STATUS,
    .reply_cmd = ETHTOOL_MSG_PLCA_GET_STATUS_REPLY,
    .hdr_attr = ETHTOOL_A_PLCA_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(plca_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = nullptr,
    .prepare_data = plca_get_status_prepare_data,
    .reply_size = plca_get_status_reply_size,
    .fill_reply = plca_get_status_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = nullptr,
    .set = nullptr,
};

} // namespace vorel
