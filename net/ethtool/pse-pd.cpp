// The power-sourcing-equipment message type: the power-over-data-lines state of the PSE behind a
// PHY, and its control.  No power-sourcing controller is supported here, so a PHY never has a
// PSE attached and every request gets the absent-controller answer.
#include "netlink.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/rtnetlink.h>

namespace vorel {

namespace {

// The status of a PSE controller's port (none is ever read here).
struct pse_reply_data {
    // Has to stay the first member, because the callbacks cast an ethnl_reply_base pointer
    // straight to this struct.
    ethnl_reply_base base;
    u32 podl_admin_state, podl_pw_status, c33_admin_state, c33_pw_status, c33_pw_class, c33_actual_pw;
    u32 c33_ext_state, c33_ext_substate, c33_avail_pw_limit, prio_max, prio, pw_d_id;
    void *pw_limit_ranges;
};

// A PHY's PSE control record: none exists in this system.
bool phy_has_pse(const phy_device *) { return false; }

// Each path returns a negative error, so no reply is ever built from this data. The paths differ
// in the error code and in the message left for the user.
int pse_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base, const genl_request *info)
{
    auto *data = reinterpret_cast<pse_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    netlink_extack *extack = info ? info->extack : nullptr;
    phy_device *phydev = ethnl_req_get_phydev(req_base, info ? info->attrs : nullptr, ETHTOOL_A_PSE_HEADER, extack);
    // An error pointer passes on the lookup's own error, while a null pointer means no PHY and
    // gets its own message below.
    if (IS_ERR(phydev))
        return int(PTR_ERR(phydev));
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    if (!phydev) {
        nl_set_err_msg(extack, "No PHY found");
        ret = -EOPNOTSUPP;
    } else if (!phy_has_pse(phydev)) {
        nl_set_err_msg(extack, "No PSE is attached");
        ret = -EOPNOTSUPP;
    } else {
        *data = {};
        // The assignment above cleared the whole struct, base included, so the device pointer has
        // to be put back.
        data->base.dev = dev;
        ret = -EOPNOTSUPP; // the status request of a controller this system does not support
    }
    // Balances the successful begin for all three branches above, which is why they set ret
    // instead of returning.
    ethnl_ops_complete(dev);
    return ret;
}

// Nothing needs room, because prepare never succeeds and fill adds no attribute.
int pse_reply_size(const ethnl_request_info *, const ethnl_reply_base *) { return 0; }

int pse_fill_reply(skbuff *, const ethnl_request_info *, const ethnl_reply_base *) { return 0; }

void pse_cleanup_data(ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<pse_reply_data *>(reply_base);
    // Only the pointer is dropped; nothing here allocates memory for it.
    data->pw_limit_ranges = nullptr;
}

// Checks run from the outside in: the PHY, its PSE, then the single attributes. As phy_has_pse
// returns false, a request that finds a PHY ends at the second check.
int ethnl_set_pse(ethnl_request_info *req_info, genl_request *info)
{
    nlattr **tb = info->attrs;
    netlink_extack *extack = info->extack;
    phy_device *phydev = ethnl_req_get_phydev(req_info, tb, ETHTOOL_A_PSE_HEADER, extack);
    if (IS_ERR(phydev))
        return int(PTR_ERR(phydev));
    if (!phydev) {
        nl_set_err_msg(extack, "No PHY is attached");
        return -EOPNOTSUPP;
    }
    if (!phy_has_pse(phydev)) {
        nl_set_err_msg(extack, "No PSE is attached");
        return -EOPNOTSUPP;
    }
    // The error is tied to the attribute itself, so user space can tell which part of the request
    // was refused.
    if (tb[ETHTOOL_A_PODL_PSE_ADMIN_CONTROL]) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_PODL_PSE_ADMIN_CONTROL],
                            "setting PoDL PSE admin control not supported");
        return -EOPNOTSUPP;
    }
    if (tb[ETHTOOL_A_C33_PSE_ADMIN_CONTROL]) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_C33_PSE_ADMIN_CONTROL], "setting C33 PSE admin control not supported");
        return -EOPNOTSUPP;
    }
    if (tb[ETHTOOL_A_C33_PSE_AVAIL_PW_LIMIT] || tb[ETHTOOL_A_PSE_PRIO])
        return -EOPNOTSUPP;
    // No control attribute was present, so there is nothing to change.
    return 0;
}

} // namespace

// Builds one message with a reply header and the event bits and multicasts it. It reports no
// result: when a step fails, the notification is simply dropped.
void ethnl_pse_send_ntf(net_device *dev, unsigned long notifs)
{
    // Callers must hold the RTNL lock. A breach is warned about once, but the function still
    // carries on.
    WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "net/ethtool/pse-pd.c", __LINE__);
    if (!dev || !notifs)
        return;
    skbuff *skb = genlmsg_new(size_t(ethnl_reply_header_size() + nla_total_size(sizeof(u32))), GFP_KERNEL);
    if (!skb)
        return;
    void *reply_payload = ethnl_bcastmsg_put(skb, ETHTOOL_MSG_PSE_NTF);
    if (!reply_payload)
        goto err_skb;
    if (ethnl_fill_reply_header(skb, dev, ETHTOOL_A_PSE_NTF_HEADER))
        goto err_skb;
    // The events travel as a u32, so only the low 32 bits of notifs are sent.
    if (nla_put_u32(skb, ETHTOOL_A_PSE_NTF_EVENTS, u32(notifs)))
        goto err_skb;
    genlmsg_end(skb, reply_payload);
    // The buffer is handed over here, hence the return before the label that frees it.
    ethnl_multicast(skb, dev);
    return;
// Each failure after the allocation jumps here, so a half-built message is freed in one place.
err_skb:
    nlmsg_free(skb);
}

// With no validate callback, ethnl_set_pse makes all its checks itself. No notification command is
// tied to a set; events go out through ethnl_pse_send_ntf.
const ethnl_request_ops ethnl_pse_request_ops = {
    .request_cmd = ETHTOOL_MSG_PSE_GET,
    .reply_cmd = ETHTOOL_MSG_PSE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_PSE_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(pse_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = nullptr,
    .prepare_data = pse_prepare_data,
    .reply_size = pse_reply_size,
    .fill_reply = pse_fill_reply,
    .cleanup_data = pse_cleanup_data,
    .set_validate = nullptr,
    .set = ethnl_set_pse,
};

} // namespace vorel
