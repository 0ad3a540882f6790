// The link-information message type: port, PHY address, MDI-X state and control, transceiver;
// read and set through the driver's link settings.
#include "netlink.h"

#include <vorel/errno.h>

namespace vorel {

namespace {

// Reads and changes a few link settings through the driver. For a read, linkinfo_prepare_data
// stores the settings in the reply struct, linkinfo_reply_size gives the room needed and
// linkinfo_fill_reply writes the attributes from the stored copy. A set first checks that the
// driver can both read and write settings, then overlays the request on the current values and
// writes them back if something changed. The callbacks cast from the base pointer, so base has to
// stay the first member.
struct linkinfo_reply_data {
    ethnl_reply_base base;
    ethtool_link_ksettings ksettings;
    ethtool_link_settings *lsettings;
};

int linkinfo_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *info)
{
    auto *data = reinterpret_cast<linkinfo_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    data->lsettings = &data->ksettings.base;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = __ethtool_get_link_ksettings(dev, &data->ksettings);
    // info may be null, and then there is no extack to write to. The error stays in ret while
    // ethnl_ops_complete still runs, pairing the begin that succeeded.
    if (ret < 0 && info)
        nl_set_err_msg(info->extack, "failed to retrieve link settings");
    ethnl_ops_complete(dev);
    return ret;
}

int linkinfo_reply_size(const ethnl_request_info *, const ethnl_reply_base *)
{
    // A u8 attribute takes a 4-byte header and 1 byte padded to 4, so this is 5 * 8 = 40 bytes.
    // The factor has to match the puts in linkinfo_fill_reply.
    return 5 * nla_total_size(sizeof(u8));
}

int linkinfo_fill_reply(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<const linkinfo_reply_data *>(reply_base);
    const ethtool_link_settings *ls = &data->ksettings.base;
    if (nla_put_u8(skb, ETHTOOL_A_LINKINFO_PORT, ls->port) ||
        nla_put_u8(skb, ETHTOOL_A_LINKINFO_PHYADDR, ls->phy_address) ||
        nla_put_u8(skb, ETHTOOL_A_LINKINFO_TP_MDIX, ls->eth_tp_mdix) ||
        nla_put_u8(skb, ETHTOOL_A_LINKINFO_TP_MDIX_CTRL, ls->eth_tp_mdix_ctrl) ||
        nla_put_u8(skb, ETHTOOL_A_LINKINFO_TRANSCEIVER, ls->transceiver))
        return -EMSGSIZE;
    return 0;
}

int ethnl_set_linkinfo_validate(ethnl_request_info *req_info, genl_request *)
{
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    if (!ops->get_link_ksettings || !ops->set_link_ksettings)
        return -EOPNOTSUPP;
    return 1;
}

int ethnl_set_linkinfo(ethnl_request_info *req_info, genl_request *info)
{
    net_device *dev = req_info->dev;
    nlattr **tb = info->attrs;
    ethtool_link_ksettings ksettings = {};
    // The setter gets the whole struct, so fields the request does not name must hold the driver's
    // current values.
    int ret = __ethtool_get_link_ksettings(dev, &ksettings);
    if (ret < 0) {
        nl_set_err_msg(info->extack, "failed to retrieve link settings");
        return ret;
    }
    ethtool_link_settings *ls = &ksettings.base;
    bool mod = false;
    ethnl_update_u8(&ls->port, tb[ETHTOOL_A_LINKINFO_PORT], &mod);
    ethnl_update_u8(&ls->phy_address, tb[ETHTOOL_A_LINKINFO_PHYADDR], &mod);
    ethnl_update_u8(&ls->eth_tp_mdix_ctrl, tb[ETHTOOL_A_LINKINFO_TP_MDIX_CTRL], &mod);
    // With no change the driver is not called and the result is 0; a completed write gives 1.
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

const ethnl_request_ops ethnl_linkinfo_request_ops = {
    .request_cmd = ETHTOOL_MSG_LINKINFO_GET,
    .reply_cmd = ETHTOOL_MSG_LINKINFO_GET_REPLY,
    .hdr_attr = ETHTOOL_A_LINKINFO_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(linkinfo_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_LINKINFO_NTF,
    .parse_request = nullptr,
    .prepare_data = linkinfo_prepare_data,
    .reply_size = linkinfo_reply_size,
    .fill_reply = linkinfo_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_linkinfo_validate,
    .set = ethnl_set_linkinfo,
};

} // namespace vorel
