// The PHY message type: a PHY's place in its device's link topology (index, names, what sits
// upstream of it).  Devices here carry no link topology, so no PHY has an entry to describe and
// every request gets the not-supported answer; the reply builders below describe an entry
// when one is found.
#include "netlink.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/phy.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr u32 PHY_UPSTREAM_PHY = 1;

// A PHY's entry in a link topology.
struct phy_device_node {
    u32 upstream_type;
    phy_device *upstream_phy;
    phy_device *phy;
    const char *name; // the PHY's device name
};

struct phy_reply_data {
    ethnl_reply_base base;
    u32 phyindex;
    char *drvname;
    char *name;
    u32 upstream_type;
    char *upstream_sfp_name;
    u32 upstream_index;
    char *downstream_sfp_name;
};

// The topology entry of the PHY with this index: none, as devices have no topology here.
const phy_device_node *phy_link_topo_get_node(net_device *, u32) { return nullptr; }

void phy_cleanup_data(ethnl_reply_base *reply_base)
{
    auto *rep = reinterpret_cast<phy_reply_data *>(reply_base);
    kfree(rep->drvname);
    kfree(rep->name);
    kfree(rep->upstream_sfp_name);
    kfree(rep->downstream_sfp_name);
    rep->drvname = rep->name = rep->upstream_sfp_name = rep->downstream_sfp_name = nullptr;
}

int phy_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base, const genl_request *info)
{
    auto *rep = reinterpret_cast<phy_reply_data *>(reply_base);
    phy_device *phydev = ethnl_req_get_phydev(req_base, info ? info->attrs : nullptr, ETHTOOL_A_PHY_HEADER,
                                              info ? info->extack : nullptr);
    if (IS_ERR_OR_NULL(phydev))
        return -EOPNOTSUPP;
    const phy_device_node *pdn = phy_link_topo_get_node(reply_base->dev, phydev->phyindex);
    if (!pdn)
        return -EOPNOTSUPP;
    rep->phyindex = phydev->phyindex;
    rep->name = kstrdup(pdn->name, GFP_KERNEL);
    if (!rep->name)
        return -ENOMEM;
    if (phydev->drv) {
        rep->drvname = kstrdup(phydev->drv->name, GFP_KERNEL);
        if (!rep->drvname) {
            phy_cleanup_data(reply_base);
            return -ENOMEM;
        }
    }
    rep->upstream_type = pdn->upstream_type;
    if (pdn->upstream_type == PHY_UPSTREAM_PHY && pdn->upstream_phy)
        rep->upstream_index = pdn->upstream_phy->phyindex;
    return 0;
}

int phy_string_size(const char *s) { return s ? nla_total_size(int(strlen(s)) + 1) : 0; }

int phy_reply_size(const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const auto *rep = reinterpret_cast<const phy_reply_data *>(reply_base);
    int size = nla_total_size(sizeof(u32)); // the index
    size += phy_string_size(rep->drvname) + phy_string_size(rep->name) + phy_string_size(rep->upstream_sfp_name) +
            phy_string_size(rep->downstream_sfp_name);
    size += nla_total_size(sizeof(u32)); // the upstream type
    if (rep->upstream_index)
        size += nla_total_size(sizeof(u32));
    return size;
}

int phy_fill_reply(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    const auto *rep = reinterpret_cast<const phy_reply_data *>(reply_base);
    if (nla_put_u32(skb, ETHTOOL_A_PHY_INDEX, rep->phyindex) || nla_put_string(skb, ETHTOOL_A_PHY_NAME, rep->name) ||
        nla_put_u32(skb, ETHTOOL_A_PHY_UPSTREAM_TYPE, rep->upstream_type))
        return -EMSGSIZE;
    if (rep->drvname && nla_put_string(skb, ETHTOOL_A_PHY_DRVNAME, rep->drvname))
        return -EMSGSIZE;
    if (rep->upstream_index && nla_put_u32(skb, ETHTOOL_A_PHY_UPSTREAM_INDEX, rep->upstream_index))
        return -EMSGSIZE;
    if (rep->upstream_sfp_name && nla_put_string(skb, ETHTOOL_A_PHY_UPSTREAM_SFP_NAME, rep->upstream_sfp_name))
        return -EMSGSIZE;
    if (rep->downstream_sfp_name && nla_put_string(skb, ETHTOOL_A_PHY_DOWNSTREAM_SFP_NAME, rep->downstream_sfp_name))
        return -EMSGSIZE;
    return 0;
}

} // namespace

const ethnl_request_ops ethnl_phy_request_ops = {
    .request_cmd = ETHTOOL_MSG_PHY_GET,
    .reply_cmd = ETHTOOL_MSG_PHY_GET_REPLY,
    .hdr_attr = ETHTOOL_A_PHY_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(phy_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = nullptr,
    .prepare_data = phy_prepare_data,
    .reply_size = phy_reply_size,
    .fill_reply = phy_fill_reply,
    .cleanup_data = phy_cleanup_data,
    .set_validate = nullptr,
    .set = nullptr,
};

} // namespace vorel
