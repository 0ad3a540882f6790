// The wake-on-LAN message type: the enabled and supported modes as a bit set of the mode names,
// and the SecureOn password, shown only in answers to a request.
#include "settings.h"

#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Serves reads and changes of a device's wake-on-LAN settings through the driver's get_wol and
// set_wol operations. For a read, wol_prepare_data takes a snapshot into the reply record,
// wol_reply_size computes the room it needs and wol_fill_reply writes it out, so the last two must
// test the same flags. For a change, ethnl_set_wol starts from the driver's current settings, lays
// the request's attributes over them and calls the driver only when something differs. It calls
// get_wol and set_wol without testing them, relying on ethnl_set_wol_validate for that.
constexpr unsigned WOL_MODE_COUNT = 8;

// The base must stay the first member: the callbacks get a pointer to it and cast that pointer to
// the whole record.
struct wol_reply_data {
    ethnl_reply_base base;
    ethtool_wolinfo wol;
    bool show_sopass;
};

int wol_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *info)
{
    auto *data = reinterpret_cast<wol_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    if (!dev->ethtool_ops->get_wol)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // Cleared first, so that a field the driver leaves alone reads as zero in the reply.
    memset(&data->wol, 0, sizeof(data->wol));
    data->wol.cmd = 5;
    dev->ethtool_ops->get_wol(dev, &data->wol);
    ethnl_ops_complete(dev);
    // A notification (whose context names a notification command) never carries the password.
    bool is_request = info && info->genlhdr && info->genlhdr->cmd == ETHTOOL_MSG_WOL_GET;
    data->show_sopass = is_request && (data->wol.supported & WAKE_MAGICSECURE);
    return 0;
}

int wol_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<const wol_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int len = ethnl_bitset32_size(&data->wol.wolopts, &data->wol.supported, WOL_MODE_COUNT, wol_mode_names, compact);
    if (len < 0)
        return len;
    // The same test as in wol_fill_reply; if the two drifted apart, the password could find no
    // room in the message.
    if (data->show_sopass)
        len += nla_total_size(SOPASS_MAX);
    return len;
}

int wol_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<const wol_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int ret = ethnl_put_bitset32(skb, ETHTOOL_A_WOL_MODES, &data->wol.wolopts, &data->wol.supported, WOL_MODE_COUNT,
                                 wol_mode_names, compact);
    if (ret < 0)
        return ret;
    if (data->show_sopass && nla_put(skb, ETHTOOL_A_WOL_SOPASS, SOPASS_MAX, data->wol.sopass))
        return -EMSGSIZE;
    return 0;
}

int ethnl_set_wol_validate(ethnl_request_info *req_info, genl_request *)
{
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    return ops->get_wol && ops->set_wol ? 1 : -EOPNOTSUPP;
}

int ethnl_set_wol(ethnl_request_info *req_info, genl_request *info)
{
    net_device *dev = req_info->dev;
    nlattr **tb = info->attrs;
    ethtool_wolinfo wol = {};
    wol.cmd = 5;
    dev->ethtool_ops->get_wol(dev, &wol);
    bool mod = false;
    int ret = ethnl_update_bitset32(&wol.wolopts, WOL_MODE_COUNT, tb[ETHTOOL_A_WOL_MODES], wol_mode_names,
                                    info->extack, &mod);
    if (ret < 0)
        return ret;
    // The update may set any of the named modes, so the result is checked against the driver's
    // mask. With supported 0x21 and wolopts 0x22, bit 0x02 is left over and the whole request
    // fails before the driver is called.
    if (wol.wolopts & ~wol.supported) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_WOL_MODES], "cannot enable unsupported WoL mode");
        return -EINVAL;
    }
    if (tb[ETHTOOL_A_WOL_SOPASS]) {
        if (!(wol.supported & WAKE_MAGICSECURE)) {
            nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_WOL_SOPASS],
                                "magicsecure not supported, cannot set password");
            return -EINVAL;
        }
        // A shorter password replaces only the leading bytes: after a four-byte attribute the
        // bytes from the fifth on are still those get_wol reported.
        size_t len = min(size_t(nla_len(tb[ETHTOOL_A_WOL_SOPASS])), size_t(SOPASS_MAX));
        if (memcmp(wol.sopass, nla_data(tb[ETHTOOL_A_WOL_SOPASS]), len)) {
            memcpy(wol.sopass, nla_data(tb[ETHTOOL_A_WOL_SOPASS]), len);
            mod = true;
        }
    }
    // Writing the values already in force is a success without a driver call; 0 tells the caller
    // that nothing changed, 1 below that something did.
    if (!mod)
        return 0;
    ret = dev->ethtool_ops->set_wol(dev, &wol);
    if (ret)
        return ret;
    dev->ethtool.wol_enabled = wol.wolopts != 0;
    return 1;
}

} // namespace

constexpr nla_policy ethnl_wol_get_policy[ETHTOOL_A_WOL_HEADER + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
};
// Entries are placed by attribute number, so their order must follow the attribute constants.
constexpr nla_policy ethnl_wol_set_policy[ETHTOOL_A_WOL_SOPASS + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_NESTED),
    NLA_POLICY(NLA_BINARY, SOPASS_MAX),
};

const ethnl_request_ops ethnl_wol_request_ops = {
    .request_cmd = ETHTOOL_MSG_WOL_GET,
    .reply_cmd = ETHTOOL_MSG_WOL_GET_REPLY,
    .hdr_attr = ETHTOOL_A_WOL_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(wol_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_WOL_NTF,
    .parse_request = nullptr,
    .prepare_data = wol_prepare_data,
    .reply_size = wol_reply_size,
    .fill_reply = wol_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_wol_validate,
    .set = ethnl_set_wol,
};

} // namespace vorel
