// The rings message type: ring sizes and their maxima, receive buffer length, TCP data split
// and header-split threshold, completion-entry size and push modes; and the current ring
// settings as both interfaces read them.
#include "settings.h"

#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

// Reads ring settings from driver and device, reports them as attributes and applies changes. A
// read gathers everything into one reply struct, then sizes and fills the message from it. A set
// is first checked against a capability table, then laid over the current settings, tested against
// the limits and passed to the driver. The data split mode and header-split threshold live in the
// net_device itself, so a set stores them there before the driver call and puts the old ones back
// if it fails.
void ethtool_ringparam_get_cfg(net_device *dev, ethtool_ringparam *param, kernel_ethtool_ringparam *kparam,
                               netlink_extack *extack)
{
    // Fields the driver does not fill then read as 0 instead of stack garbage, since callers such
    // as ethnl_set_rings pass uninitialised structs.
    memset(param, 0, sizeof(*param));
    memset(kparam, 0, sizeof(*kparam));
    param->cmd = ETHTOOL_GRINGPARAM;
    // The operation is called untested, so callers must know it exists. It has to run before the
    // two assignments below, which override whatever the driver wrote there.
    dev->ethtool_ops->get_ringparam(dev, param, kparam, extack);
    // The device's own record of these two is authoritative.
    kparam->tcp_data_split = dev->hds_config;
    kparam->hds_thresh = dev->hds_thresh;
}

namespace {

// What prepare collects for fill. The capability bits are copied in so that fill can decide on
// optional attributes without going back to the driver.
struct rings_reply_data {
    ethnl_reply_base base;
    ethtool_ringparam ringparam;
    kernel_ethtool_ringparam kernel_ringparam;
    u32 supported_ring_params;
};

int rings_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *info)
{
    auto *data = reinterpret_cast<rings_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    if (!dev->ethtool_ops->get_ringparam)
        return -EOPNOTSUPP;
    data->supported_ring_params = dev->ethtool_ops->supported_ring_params;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // Here the device's two values are loaded before the driver call, so the driver can see and
    // replace them. In ethtool_ringparam_get_cfg they are written afterwards and win.
    data->kernel_ringparam.tcp_data_split = dev->hds_config;
    data->kernel_ringparam.hds_thresh = dev->hds_thresh;
    dev->ethtool_ops->get_ringparam(dev, &data->ringparam, &data->kernel_ringparam, info ? info->extack : nullptr);
    ethnl_ops_complete(dev);
    return 0;
}

// Covers the fullest reply fill can build: 17 attributes holding a u8 or u32, each 8 bytes with
// header and padding, so 17 * 8 = 136. Adding an attribute to fill means raising this too.
int rings_reply_size(const ethnl_request_info *, const ethnl_reply_base *) { return 136; }

// A maximum of 0 means the device has no such ring, and both attributes are left out whatever the
// current value is. Otherwise both are put, or -EMSGSIZE is returned.
int put_pair(skbuff *skb, int max_attr, u32 max, int attr, u32 val)
{
    if (!max)
        return 0;
    return nla_put_u32(skb, max_attr, max) || nla_put_u32(skb, attr, val) ? -EMSGSIZE : 0;
}

int rings_fill_reply(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<const rings_reply_data *>(reply_base);
    const kernel_ethtool_ringparam *kr = &data->kernel_ringparam;
    const ethtool_ringparam *r = &data->ringparam;
    u32 supported = data->supported_ring_params;
    // A driver may have overwritten the split mode, so a value beyond the known ones is refused
    // before anything is put.
    if (WARN_ON(kr->tcp_data_split > ETHTOOL_TCP_DATA_SPLIT_ENABLED))
        return -EINVAL;
    // Buffer length, split mode and completion-entry size are left out when 0. The push modes are
    // always reported, as 0 or 1. The push buffer and threshold pairs depend on the driver's
    // capability bits instead, so a 0 there is still sent. The first failed put ends the chain.
    if (put_pair(skb, ETHTOOL_A_RINGS_RX_MAX, r->rx_max_pending, ETHTOOL_A_RINGS_RX, r->rx_pending) ||
        put_pair(skb, ETHTOOL_A_RINGS_RX_MINI_MAX, r->rx_mini_max_pending, ETHTOOL_A_RINGS_RX_MINI,
                 r->rx_mini_pending) ||
        put_pair(skb, ETHTOOL_A_RINGS_RX_JUMBO_MAX, r->rx_jumbo_max_pending, ETHTOOL_A_RINGS_RX_JUMBO,
                 r->rx_jumbo_pending) ||
        put_pair(skb, ETHTOOL_A_RINGS_TX_MAX, r->tx_max_pending, ETHTOOL_A_RINGS_TX, r->tx_pending) ||
        (kr->rx_buf_len && nla_put_u32(skb, ETHTOOL_A_RINGS_RX_BUF_LEN, kr->rx_buf_len)) ||
        (kr->tcp_data_split && nla_put_u8(skb, ETHTOOL_A_RINGS_TCP_DATA_SPLIT, kr->tcp_data_split)) ||
        (kr->cqe_size && nla_put_u32(skb, ETHTOOL_A_RINGS_CQE_SIZE, kr->cqe_size)) ||
        nla_put_u8(skb, ETHTOOL_A_RINGS_TX_PUSH, !!kr->tx_push) ||
        nla_put_u8(skb, ETHTOOL_A_RINGS_RX_PUSH, !!kr->rx_push) ||
        ((supported & ETHTOOL_RING_USE_TX_PUSH_BUF_LEN) &&
         (nla_put_u32(skb, ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN_MAX, kr->tx_push_buf_max_len) ||
          nla_put_u32(skb, ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN, kr->tx_push_buf_len))) ||
        ((supported & ETHTOOL_RING_USE_HDS_THRS) &&
         (nla_put_u32(skb, ETHTOOL_A_RINGS_HDS_THRESH, kr->hds_thresh) ||
          nla_put_u32(skb, ETHTOOL_A_RINGS_HDS_THRESH_MAX, kr->hds_thresh_max))))
        return -EMSGSIZE;
    return 0;
}

// Ties a request attribute to the capability bit the driver must declare for it, and to the
// message given when it does not.
struct ring_capability {
    u16 attr;
    u32 cap;
    const char *msg;
};
// The four plain ring sizes have no row, so they need no capability bit. A new setting that
// depends on driver support needs a row here, or validation lets it through.
constexpr ring_capability ring_capabilities[] = {
    {ETHTOOL_A_RINGS_RX_BUF_LEN, ETHTOOL_RING_USE_RX_BUF_LEN, "setting rx buf len not supported"},
    {ETHTOOL_A_RINGS_TCP_DATA_SPLIT, ETHTOOL_RING_USE_TCP_DATA_SPLIT, "setting TCP data split is not supported"},
    {ETHTOOL_A_RINGS_HDS_THRESH, ETHTOOL_RING_USE_HDS_THRS, "setting hds-thresh is not supported"},
    {ETHTOOL_A_RINGS_CQE_SIZE, ETHTOOL_RING_USE_CQE_SIZE, "setting cqe size not supported"},
    {ETHTOOL_A_RINGS_TX_PUSH, ETHTOOL_RING_USE_TX_PUSH, "setting tx push not supported"},
    {ETHTOOL_A_RINGS_RX_PUSH, ETHTOOL_RING_USE_RX_PUSH, "setting rx push not supported"},
    {ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN, ETHTOOL_RING_USE_TX_PUSH_BUF_LEN, "setting tx push buf len is not supported"},
};

// Returns 1 to let the set go ahead, or -EOPNOTSUPP.
int ethnl_set_rings_validate(ethnl_request_info *req_info, genl_request *info)
{
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    nlattr **tb = info->attrs;
    for (const ring_capability &c : ring_capabilities) {
        // Presence alone counts: an unsupported attribute is refused even if its value would
        // change nothing.
        if (tb[c.attr] && !(ops->supported_ring_params & c.cap)) {
            nl_set_err_msg_attr(info->extack, tb[c.attr], c.msg);
            return -EOPNOTSUPP;
        }
    }
    // Both operations are needed, because ethnl_set_rings calls get_ringparam and set_ringparam
    // without testing them.
    return ops->get_ringparam && ops->set_ringparam ? 1 : -EOPNOTSUPP;
}

// A single-buffer XDP program: every attached program, since none here declares that it
// handles multi-buffer frames.
bool dev_has_sb_xdp_prog(const net_device *dev) { return dev->xdp_prog != nullptr; }

// Returns 1 after the driver has taken the new settings, 0 when the request changes nothing, and a
// negative error otherwise.
int ethnl_set_rings(ethnl_request_info *req_info, genl_request *info)
{
    net_device *dev = req_info->dev;
    nlattr **tb = info->attrs;
    ethtool_ringparam ringparam;
    kernel_ethtool_ringparam kernel_ringparam;
    // The full current state is the starting point, since the driver is handed complete structs.
    // Settings absent from the request keep their present values.
    ethtool_ringparam_get_cfg(dev, &ringparam, &kernel_ringparam, info->extack);
    bool mod = false;
    ethnl_update_u32(&ringparam.rx_pending, tb[ETHTOOL_A_RINGS_RX], &mod);
    ethnl_update_u32(&ringparam.rx_mini_pending, tb[ETHTOOL_A_RINGS_RX_MINI], &mod);
    ethnl_update_u32(&ringparam.rx_jumbo_pending, tb[ETHTOOL_A_RINGS_RX_JUMBO], &mod);
    ethnl_update_u32(&ringparam.tx_pending, tb[ETHTOOL_A_RINGS_TX], &mod);
    ethnl_update_u32(&kernel_ringparam.rx_buf_len, tb[ETHTOOL_A_RINGS_RX_BUF_LEN], &mod);
    ethnl_update_u8(&kernel_ringparam.tcp_data_split, tb[ETHTOOL_A_RINGS_TCP_DATA_SPLIT], &mod);
    ethnl_update_u32(&kernel_ringparam.cqe_size, tb[ETHTOOL_A_RINGS_CQE_SIZE], &mod);
    ethnl_update_u8(&kernel_ringparam.tx_push, tb[ETHTOOL_A_RINGS_TX_PUSH], &mod);
    ethnl_update_u8(&kernel_ringparam.rx_push, tb[ETHTOOL_A_RINGS_RX_PUSH], &mod);
    ethnl_update_u32(&kernel_ringparam.tx_push_buf_len, tb[ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN], &mod);
    ethnl_update_u32(&kernel_ringparam.hds_thresh, tb[ETHTOOL_A_RINGS_HDS_THRESH], &mod);
    // An unchanged request ends here, before the limit checks and the driver call.
    if (!mod)
        return 0;
    // This looks at the merged settings, so a split that was already enabled counts as well as one
    // being requested now.
    if (kernel_ringparam.tcp_data_split == ETHTOOL_TCP_DATA_SPLIT_ENABLED && dev_has_sb_xdp_prog(dev)) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_RINGS_TCP_DATA_SPLIT],
                            "tcp-data-split can not be enabled with single buffer XDP");
        return -EINVAL;
    }
    // A non-zero count means some channel uses a memory provider. Any split mode other than
    // enabled is then refused, not just disabled, and the threshold must be 0.
    if (dev_get_min_mp_channel_count(dev)) {
        if (kernel_ringparam.tcp_data_split != ETHTOOL_TCP_DATA_SPLIT_ENABLED) {
            nl_set_err_msg(info->extack, "can't disable tcp-data-split while device has memory provider enabled");
            return -EINVAL;
        }
        if (kernel_ringparam.hds_thresh) {
            nl_set_err_msg(info->extack, "can't set non-zero hds_thresh while device is memory provider enabled");
            return -EINVAL;
        }
    }
    // The first size above its maximum decides; it is an error only when this request set it.
    const nlattr *err_attr = nullptr;
    bool over = true;
    if (ringparam.rx_pending > ringparam.rx_max_pending)
        err_attr = tb[ETHTOOL_A_RINGS_RX];
    else if (ringparam.rx_mini_pending > ringparam.rx_mini_max_pending)
        err_attr = tb[ETHTOOL_A_RINGS_RX_MINI];
    else if (ringparam.rx_jumbo_pending > ringparam.rx_jumbo_max_pending)
        err_attr = tb[ETHTOOL_A_RINGS_RX_JUMBO];
    else if (ringparam.tx_pending > ringparam.tx_max_pending)
        err_attr = tb[ETHTOOL_A_RINGS_TX];
    else if (kernel_ringparam.hds_thresh > kernel_ringparam.hds_thresh_max)
        err_attr = tb[ETHTOOL_A_RINGS_HDS_THRESH];
    else
        over = false;
    // Say rx_pending is 512 with a maximum of 256. A request that sets it fails, while one that
    // only changes tx_push passes, because err_attr is null.
    if (over && err_attr) {
        nl_set_err_msg_attr(info->extack, err_attr, "requested ring size exceeds maximum");
        return -EINVAL;
    }
    // Kept apart from the chain above because its message names the limit.
    if (kernel_ringparam.tx_push_buf_len > kernel_ringparam.tx_push_buf_max_len) {
        nl_set_err_msg_fmt(info->extack, "Requested TX push buffer exceeds the maximum of %u",
                           kernel_ringparam.tx_push_buf_max_len);
        // The formatted message call takes no attribute, so the offending one is recorded by hand,
        // which needs an extack to write to.
        if (info->extack)
            info->extack->bad_attr = tb[ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN];
        return -EINVAL;
    }
    // Kept so that a driver failure can be undone on the device.
    u8 old_split = dev->hds_config;
    u32 old_thresh = dev->hds_thresh;
    // Stored before the driver call, so a driver that looks at the device during set_ringparam
    // finds the new values.
    dev->hds_config = kernel_ringparam.tcp_data_split;
    dev->hds_thresh = kernel_ringparam.hds_thresh;
    int ret = dev->ethtool_ops->set_ringparam(dev, &ringparam, &kernel_ringparam, info->extack);
    if (ret < 0) {
        // The driver refused, so the device record must go back to match the settings still in
        // force.
        dev->hds_config = old_split;
        dev->hds_thresh = old_thresh;
        return ret;
    }
    return 1;
}

} // namespace

constexpr nla_policy ethnl_rings_get_policy[ETHTOOL_A_RINGS_HEADER + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
};
// Entries are placed by attribute number, so a new one must go at its enum position. The maxima
// are read-only and rejected in a set. Buffer length and completion-entry size must be at least 1,
// and the push modes 0 or 1.
constexpr nla_policy ethnl_rings_set_policy[ETHTOOL_A_RINGS_MAX + 1] = {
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
    NLA_POLICY_MIN(NLA_U32, 1),
    NLA_POLICY_MAX(NLA_U8, ETHTOOL_TCP_DATA_SPLIT_ENABLED),
    NLA_POLICY_MIN(NLA_U32, 1),
    NLA_POLICY_MAX(NLA_U8, 1),
    NLA_POLICY_MAX(NLA_U8, 1),
    NLA_POLICY(NLA_U32),
    NLA_POLICY_REJECT(),
    NLA_POLICY(NLA_U32),
    NLA_POLICY_REJECT(),
};

// There is no cleanup callback because the reply data holds copied values and prepare allocates
// nothing.
const ethnl_request_ops ethnl_rings_request_ops = {
    .request_cmd = ETHTOOL_MSG_RINGS_GET,
    .reply_cmd = ETHTOOL_MSG_RINGS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_RINGS_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(rings_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_RINGS_NTF,
    .parse_request = nullptr,
    .prepare_data = rings_prepare_data,
    .reply_size = rings_reply_size,
    .fill_reply = rings_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_rings_validate,
    .set = ethnl_set_rings,
};

} // namespace vorel
