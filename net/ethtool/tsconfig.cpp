// The time-stamping configuration message type: the device's current hardware time-stamping
// configuration (transmit type, receive filter, flags) and its provider, and the set that may
// switch the provider (the device's own clock or a PHY's) and change the configuration, which
// answers the requester with the configuration that results.
#include "netlink.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

// Reports the current time-stamping state as bitsets and carries out changes to it. The kernel
// configuration holds the transmit type and receive filter as numbers, while messages carry them
// as bit masks, so both directions convert. A set reads the present state, applies the attributes
// to it, validates the result, switches the provider if asked and then applies the configuration.
// Its answer goes through the same prepare, size and fill steps as a get, so it shows what the
// device reports afterwards and not what was asked for. All of this runs under RTNL, which
// protects dev->hwprov.
struct tsconfig_reply_data {
    ethnl_reply_base base;
    // An index below zero means there is no provider to report, and the size and fill steps then
    // leave the attribute out.
    hwtstamp_provider_desc hwprov_desc;
    // This and rx_filters hold at most one bit, the one whose number is the current type or
    // filter; flags is a mask already.
    u32 tx_types;
    u32 rx_filters;
    u32 flags;
};

// Lengths of the bitsets in bits. Each goes together with its name table, so the table needs at
// least that many entries.
constexpr unsigned TS_TX_TYPE_COUNT = 4, TS_RX_FILTER_COUNT = 16, TS_FLAGS_COUNT = 1;

// Reads the configuration and the provider into the reply record. After ethnl_ops_begin succeeds,
// errors leave through out so that the device is completed.
int tsconfig_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *)
{
    auto *data = reinterpret_cast<tsconfig_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    if (!netdev_ops_of(dev).ndo_hwtstamp_get)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    kernel_hwtstamp_config cfg = {};
    ret = dev_get_hwtstamp_phylib(dev, &cfg);
    if (ret)
        goto out;
    data->hwprov_desc.index = -1;
    // Turns a number into a mask: type 0 gives 1 and type 2 gives 4. Type 0 is therefore still
    // reported as a set bit, while an empty mask means the value did not fit. The range test keeps
    // the shift defined.
    data->tx_types = cfg.tx_type >= 0 && cfg.tx_type < 32 ? 1u << cfg.tx_type : 0;
    data->rx_filters = cfg.rx_filter >= 0 && cfg.rx_filter < 32 ? 1u << cfg.rx_filter : 0;
    data->flags = u32(cfg.flags);
    // A provider chosen earlier is reported as stored. Without one, the device's default clock is
    // looked up and takes its place in the reply.
    if (const hwtstamp_provider *hwprov = dev->hwprov) {
        data->hwprov_desc = hwprov->desc;
    } else {
        kernel_ethtool_ts_info ts_info = {};
        // Preset to -1 because 0 is a valid clock index; a value still at -1 after the call means
        // no clock was reported, and the request ends with -ENODEV.
        ts_info.phc_index = -1;
        ret = __ethtool_get_ts_info(dev, &ts_info);
        if (ret)
            goto out;
        if (ts_info.phc_index == -1) {
            ret = -ENODEV;
            goto out;
        }
        data->hwprov_desc.index = ts_info.phc_index;
        data->hwprov_desc.qualifier = ts_info.phc_qualifier;
    }
out:
    ethnl_ops_complete(dev);
    return ret;
}

// Has to follow the same conditions as tsconfig_fill_reply, or the message could come out too
// small: empty sets are left out in both, and so is a provider with a negative index.
int tsconfig_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const tsconfig_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int len = 0;
    // The three bitsets differ only in value, length and names, so one loop sizes them all.
    struct {
        const u32 *val;
        unsigned n;
        ethnl_string_array_t names;
    } sets[] = {{&data->flags, TS_FLAGS_COUNT, ts_flags_names},
                {&data->tx_types, TS_TX_TYPE_COUNT, ts_tx_type_names},
                {&data->rx_filters, TS_RX_FILTER_COUNT, ts_rx_filter_names}};
    for (auto &s : sets) {
        if (!*s.val)
            continue;
        int ret = ethnl_bitset32_size(s.val, nullptr, s.n, s.names, compact);
        if (ret < 0)
            return ret;
        len += ret;
    }
    // The provider nest takes 4 bytes and its two u32 attributes 8 each, 20 in all.
    if (data->hwprov_desc.index >= 0)
        len += nla_total_size(0) + 2 * nla_total_size(sizeof(u32));
    return len;
}

// Writes the parts that have a value. An attribute missing from the reply thus stands for an empty
// mask or an absent provider.
int tsconfig_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    const auto *data = reinterpret_cast<const tsconfig_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    if (data->flags) {
        int ret = ethnl_put_bitset32(skb, ETHTOOL_A_TSCONFIG_HWTSTAMP_FLAGS, &data->flags, nullptr, TS_FLAGS_COUNT,
                                     ts_flags_names, compact);
        if (ret < 0)
            return ret;
    }
    if (data->tx_types) {
        int ret = ethnl_put_bitset32(skb, ETHTOOL_A_TSCONFIG_TX_TYPES, &data->tx_types, nullptr, TS_TX_TYPE_COUNT,
                                     ts_tx_type_names, compact);
        if (ret < 0)
            return ret;
    }
    if (data->rx_filters) {
        int ret = ethnl_put_bitset32(skb, ETHTOOL_A_TSCONFIG_RX_FILTERS, &data->rx_filters, nullptr,
                                     TS_RX_FILTER_COUNT, ts_rx_filter_names, compact);
        if (ret < 0)
            return ret;
    }
    if (data->hwprov_desc.index >= 0) {
        nlattr *nest = nla_nest_start(skb, ETHTOOL_A_TSCONFIG_HWTSTAMP_PROVIDER);
        if (!nest)
            return -EMSGSIZE;
        if (nla_put_u32(skb, ETHTOOL_A_TS_HWTSTAMP_PROVIDER_INDEX, u32(data->hwprov_desc.index)) ||
            nla_put_u32(skb, ETHTOOL_A_TS_HWTSTAMP_PROVIDER_QUALIFIER, data->hwprov_desc.qualifier)) {
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
        nla_nest_end(skb, nest);
    }
    return 0;
}

int ethnl_set_tsconfig_validate(ethnl_request_info *req_base, genl_request *)
{
    const net_device_ops &ops = netdev_ops_of(req_base->dev);
    // A set needs the read callback too: it starts from the current configuration and reads the
    // result back for its answer.
    if (!ops.ndo_hwtstamp_set || !ops.ndo_hwtstamp_get)
        return -EOPNOTSUPP;
    return 1;
}

// Finds out who owns the clock in hwprov_desc and returns a newly allocated provider for it, or an
// ERR_PTR, never null. The caller owns the result until it is published in dev->hwprov.
hwtstamp_provider *tsconfig_set_hwprov_from_desc(net_device *dev, genl_request *info,
                                                 const hwtstamp_provider_desc *hwprov_desc)
{
    kernel_ethtool_ts_info ts_info = {};
    hwtstamp_source source;
    int ret = ethtool_net_get_ts_info_by_phc(dev, &ts_info, hwprov_desc->index, hwprov_desc->qualifier);
    // The device's own clock is tried first, and any failure there leads on to the PHY lookup. The
    // lookup that succeeds decides the source.
    if (!ret) {
        source = HWTSTAMP_SOURCE_NETDEV;
    } else {
        ret = ethtool_phy_get_ts_info_by_phc(dev, &ts_info, hwprov_desc->index, hwprov_desc->qualifier);
        // Only -ENODEV means that neither lookup knows the clock, so only then does the message
        // point at the provider attribute; other errors are passed on as they are.
        if (ret == -ENODEV) {
            nl_set_err_msg_attr(info->extack, info->attrs[ETHTOOL_A_TSCONFIG_HWTSTAMP_PROVIDER],
                                "phc not in this net device topology");
            return static_cast<hwtstamp_provider *>(ERR_PTR(ret));
        }
        if (ret)
            return static_cast<hwtstamp_provider *>(ERR_PTR(ret));
        source = HWTSTAMP_SOURCE_PHYLIB;
    }
    auto *hwprov = static_cast<hwtstamp_provider *>(kzalloc(sizeof(hwtstamp_provider), GFP_KERNEL));
    if (!hwprov)
        return static_cast<hwtstamp_provider *>(ERR_PTR(-ENOMEM));
    hwprov->desc = *hwprov_desc;
    hwprov->source = source;
    hwprov->phydev = source == HWTSTAMP_SOURCE_PHYLIB ? dev->phydev : nullptr;
    return hwprov;
}

// Runs after the RCU grace period, when no reader can still hold the replaced provider.
void tsconfig_free_hwprov(rcu_head *head) { kfree(container_of(head, hwtstamp_provider, rcu)); }

// A one-bit set of nbits names made from the index, updated from the attribute: the new index
// (-1 for an empty set), or -EINVAL for more than one bit.
int tsconfig_update_index(int *index, unsigned nbits, const nlattr *attr, ethnl_string_array_t names,
                          netlink_extack *extack, bool *mod)
{
    // A missing attribute keeps the current value and leaves mod alone.
    if (!attr)
        return 0;
    // The update may change single bits, so it needs the current choice as its starting mask; an
    // index outside 0 to 31 starts from an empty one.
    u32 bits = *index >= 0 && *index < 32 ? 1u << *index : 0;
    int ret = ethnl_update_bitset32(&bits, nbits, attr, names, extack, mod);
    if (ret < 0)
        return ret;
    // Clearing the lowest set bit leaves zero if there was at most one. With current index 1 (mask
    // 2), adding bit 2 without clearing bit 1 gives 6, and 6 & 5 = 4 is refused. Clearing bit 1 as
    // well gives 4, so the index becomes 2.
    if (bits & (bits - 1))
        return -EINVAL;
    *index = bits ? __builtin_ctz(bits) : -1;
    return 0;
}

// Answers the set with the configuration read back from the device. Returns 0 once the reply is
// handed over, or a negative error.
int tsconfig_send_reply(net_device *dev, genl_request *info)
{
    // Both are allocated before either is checked; the shared exit frees them, and kfree accepts
    // null. Zeroing leaves the request flags clear, so the answer uses the non-compact bitset
    // form.
    auto *req_info = static_cast<ethnl_request_info *>(kzalloc(sizeof(ethnl_request_info), GFP_KERNEL));
    auto *reply_data = static_cast<tsconfig_reply_data *>(kzalloc(sizeof(tsconfig_reply_data), GFP_KERNEL));
    int ret = -ENOMEM;
    skbuff *rskb = nullptr;
    void *reply_payload = nullptr;
    if (!req_info || !reply_data)
        goto out;
    WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "net/ethtool/tsconfig.c", __LINE__);
    req_info->dev = dev;
    reply_data->base.dev = dev;
    // Brackets its own device access with begin and complete, so the caller need not hold the
    // device begun.
    ret = tsconfig_prepare_data(req_info, &reply_data->base, info);
    if (ret < 0)
        goto out;
    ret = tsconfig_reply_size(req_info, &reply_data->base);
    if (ret < 0)
        goto out;
    rskb = ethnl_reply_init(size_t(ret + ethnl_reply_header_size()), dev, ETHTOOL_MSG_TSCONFIG_SET_REPLY,
                            ETHTOOL_A_TSCONFIG_HEADER, info, &reply_payload);
    if (!rskb) {
        ret = -ENOMEM;
        goto out;
    }
    ret = tsconfig_fill_reply(rskb, req_info, &reply_data->base);
    // Until genlmsg_reply is called the message still belongs to this function, so a failed fill
    // has to free it; genlmsg_reply takes it over whether or not it succeeds.
    if (ret < 0) {
        nlmsg_free(rskb);
        goto out;
    }
    genlmsg_end(rskb, reply_payload);
    ret = genlmsg_reply(rskb, info);
    if (ret > 0)
        ret = 0;
out:
    kfree(reply_data);
    kfree(req_info);
    return ret;
}

// Works in the order parse, validate, switch provider, apply. Nothing on the device changes before
// validation has passed. Later errors do not roll back: a provider already switched stays, and so
// does a configuration already applied if only the answer fails.
int ethnl_set_tsconfig(ethnl_request_info *req_base, genl_request *info)
{
    net_device *dev = req_base->dev;
    nlattr **tb = info->attrs;
    netlink_extack *extack = info->extack;
    if (!netif_device_present(dev))
        return -ENODEV;
    // Non-null only while this function owns the new provider, which lets the error exit free it
    // unconditionally.
    hwtstamp_provider *hwprov_new = nullptr;
    bool hwprov_mod = false, config_mod = false;
    kernel_hwtstamp_config hwtst_config = {};
    int ret;
    if (tb[ETHTOOL_A_TSCONFIG_HWTSTAMP_PROVIDER]) {
        // The attribute is applied on top of the current provider, or of index -1 if none is
        // stored, so that hwprov_mod tells whether the request really changes anything.
        hwtstamp_provider_desc desc = {-1, 0};
        if (const hwtstamp_provider *cur = dev->hwprov)
            desc = cur->desc;
        ret = ts_parse_hwtst_provider(tb[ETHTOOL_A_TSCONFIG_HWTSTAMP_PROVIDER], &desc, extack, &hwprov_mod);
        if (ret < 0)
            return ret;
        if (hwprov_mod) {
            hwprov_new = tsconfig_set_hwprov_from_desc(dev, info, &desc);
            if (IS_ERR(hwprov_new))
                return int(PTR_ERR(hwprov_new));
        }
    }
    // With an unchanged provider the new values are merged into the current configuration. With a
    // new one they are merged into the zeroed one, as the old provider's settings do not carry
    // over. -EOPNOTSUPP on reading also leaves the zeroed start.
    if (!hwprov_mod) {
        ret = dev_get_hwtstamp_phylib(dev, &hwtst_config);
        if (ret < 0 && ret != -EOPNOTSUPP)
            goto err_free_hwprov;
    }
    // This update and the two after it share config_mod, so a change in any one of them makes the
    // whole configuration be written.
    ret = tsconfig_update_index(&hwtst_config.tx_type, TS_TX_TYPE_COUNT, tb[ETHTOOL_A_TSCONFIG_TX_TYPES],
                                ts_tx_type_names, extack, &config_mod);
    if (ret < 0)
        goto err_free_hwprov;
    ret = tsconfig_update_index(&hwtst_config.rx_filter, TS_RX_FILTER_COUNT, tb[ETHTOOL_A_TSCONFIG_RX_FILTERS],
                                ts_rx_filter_names, extack, &config_mod);
    if (ret < 0)
        goto err_free_hwprov;
    {
        // The configuration stores flags as int while the bitset helper works on a u32, hence the
        // copy there and back.
        u32 flags = u32(hwtst_config.flags);
        ret = ethnl_update_bitset32(&flags, TS_FLAGS_COUNT, tb[ETHTOOL_A_TSCONFIG_HWTSTAMP_FLAGS], ts_flags_names,
                                    extack, &config_mod);
        if (ret < 0)
            goto err_free_hwprov;
        hwtst_config.flags = int(flags);
    }
    // Checks the merged result, not the single attributes, because type, filter and flags have to
    // be valid together.
    ret = net_hwtstamp_validate(&hwtst_config);
    if (ret)
        goto err_free_hwprov;
    if (hwprov_mod) {
        // The old provider stops stamping before the new one takes over.
        kernel_hwtstamp_config zero_config = {};
        // Done while dev->hwprov still names the old provider. If it fails, the old one stays in
        // place and the new one is freed.
        ret = dev_set_hwtstamp_phylib(dev, &zero_config, extack);
        if (ret < 0)
            goto err_free_hwprov;
        // Fetched before the pointer is replaced. Lockless readers may still be using the old
        // provider, so it goes to call_rcu and not straight to kfree.
        hwtstamp_provider *old = dev->hwprov;
        rcu_assign_pointer(dev->hwprov, hwprov_new);
        if (old)
            call_rcu(&old->rcu, tsconfig_free_hwprov);
        // The device owns the provider from here on; clearing the local pointer keeps later code
        // from freeing it.
        hwprov_new = nullptr;
    }
    // Comes after the switch so that the new configuration reaches the new provider. If only the
    // provider changed, nothing is written and it starts without a configuration from this
    // request.
    if (config_mod) {
        ret = dev_set_hwtstamp_phylib(dev, &hwtst_config, extack);
        if (ret < 0)
            return ret;
    }
    ret = tsconfig_send_reply(dev, info);
    // -EOPNOTSUPP from reading back does not fail the set, which has already taken effect.
    if (ret && ret != -EOPNOTSUPP) {
        nl_set_err_msg(extack, "error while reading the new configuration set");
        return ret;
    }
    // The requester has its answer; no notification follows.
    return 0;
// Frees a provider that was never published; the pointer is null if none was created.
err_free_hwprov:
    kfree(hwprov_new);
    return ret;
}

} // namespace

// The request needs no fields beyond the base record, so there is no parse step and req_info_size
// is that of the base. The reply holds only plain values, so it needs no cleanup.
const ethnl_request_ops ethnl_tsconfig_request_ops = {
    .request_cmd = ETHTOOL_MSG_TSCONFIG_GET,
    .reply_cmd = ETHTOOL_MSG_TSCONFIG_GET_REPLY,
    .hdr_attr = ETHTOOL_A_TSCONFIG_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(tsconfig_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = nullptr,
    .prepare_data = tsconfig_prepare_data,
    .reply_size = tsconfig_reply_size,
    .fill_reply = tsconfig_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_tsconfig_validate,
    .set = ethnl_set_tsconfig,
};

} // namespace vorel
