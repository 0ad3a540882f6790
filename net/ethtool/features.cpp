// The features message type: the hardware-changeable, wanted, active and never-changeable
// feature sets, and the set request that answers with what was and was not applied.
#include "settings.h"

#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>

namespace vorel {

namespace {

// Answers feature queries and applies feature changes for a network device. For a query,
// features_prepare_data copies the device's feature sets into arrays of two 32-bit words, and
// features_reply_size and features_fill_reply then measure and write those arrays as bitsets.
// ethnl_set_features runs on its own path: it merges the request into the wanted set, lets the
// device recompute its features and compares the state before and after. A size step and its fill
// step have to pass the same lists, masks and compact flag, or the computed size no longer covers
// what is written.
constexpr unsigned FEATURE_WORDS = 2;

// base has to stay the first member, because the callbacks receive a pointer to it and cast that
// pointer to this type.
struct features_reply_data {
    ethnl_reply_base base;
    u32 hw[FEATURE_WORDS];
    u32 wanted[FEATURE_WORDS];
    u32 active[FEATURE_WORDS];
    u32 nochange[FEATURE_WORDS];
    u32 all[FEATURE_WORDS];
};

// Word i receives bits 32*i to 32*i+31, so feature bit 40 ends up as bit 8 of dest[1].
// bitmap_to_features is the inverse.
void features_to_bitmap(u32 *dest, netdev_features_t src)
{
    for (unsigned i = 0; i < FEATURE_WORDS; i++)
        dest[i] = u32(src >> (32 * i));
}

netdev_features_t bitmap_to_features(const u32 *src)
{
    netdev_features_t ret = 0;
    // Each word is widened before it is shifted; shifting a 32-bit value by 32 would be undefined.
    for (unsigned i = 0; i < FEATURE_WORDS; i++)
        ret |= netdev_features_t(src[i]) << (32 * i);
    return ret;
}

int features_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *)
{
    auto *data = reinterpret_cast<features_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    features_to_bitmap(data->hw, dev->hw_features);
    features_to_bitmap(data->wanted, dev->wanted_features);
    features_to_bitmap(data->active, dev->features);
    // A single bit, the same one that ethnl_set_features refuses to change.
    features_to_bitmap(data->nochange, netdev_feature(NETIF_F_VLAN_CHALLENGED_BIT));
    // All ones, so the hardware set is written with a mask that covers features the device cannot
    // change as well.
    features_to_bitmap(data->all, ~netdev_features_t(0));
    return 0;
}

int features_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<const features_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int len = 0, ret;
    if ((ret = ethnl_bitset32_size(data->hw, data->all, NETDEV_FEATURE_COUNT, netdev_features_strings, compact)) < 0)
        return ret;
    len += ret;
    // These three go without a mask, just as features_fill_reply writes them.
    const u32 *lists[] = {data->wanted, data->active, data->nochange};
    for (const u32 *l : lists) {
        if ((ret = ethnl_bitset32_size(l, nullptr, NETDEV_FEATURE_COUNT, netdev_features_strings, compact)) < 0)
            return ret;
        len += ret;
    }
    return len;
}

int features_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<const features_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int ret = ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_HW, data->hw, data->all, NETDEV_FEATURE_COUNT,
                                 netdev_features_strings, compact);
    if (ret < 0)
        return ret;
    ret = ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_WANTED, data->wanted, nullptr, NETDEV_FEATURE_COUNT,
                             netdev_features_strings, compact);
    if (ret < 0)
        return ret;
    ret = ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_ACTIVE, data->active, nullptr, NETDEV_FEATURE_COUNT,
                             netdev_features_strings, compact);
    if (ret < 0)
        return ret;
    return ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_NOCHANGE, data->nochange, nullptr, NETDEV_FEATURE_COUNT,
                              netdev_features_strings, compact);
}

// The set reply: the wanted changes not applied, and the active features with those changed.
int features_send_reply(net_device *dev, genl_request *info, const u32 *wanted, const u32 *wanted_mask,
                        const u32 *active, const u32 *active_mask, bool compact)
{
    int reply_len = ethnl_reply_header_size();
    int ret = ethnl_bitset32_size(wanted, wanted_mask, NETDEV_FEATURE_COUNT, netdev_features_strings, compact);
    if (ret < 0)
        goto err;
    reply_len += ret;
    ret = ethnl_bitset32_size(active, active_mask, NETDEV_FEATURE_COUNT, netdev_features_strings, compact);
    if (ret < 0)
        goto err;
    reply_len += ret;
    {
        // Set in advance because a failed ethnl_reply_init shows up here as a null pointer,
        // without an error code.
        ret = -ENOMEM;
        void *reply_payload = nullptr;
        skbuff *rskb = ethnl_reply_init(size_t(reply_len), dev, ETHTOOL_MSG_FEATURES_SET_REPLY,
                                        ETHTOOL_A_FEATURES_HEADER, info, &reply_payload);
        if (!rskb)
            goto err;
        ret = ethnl_put_bitset32(rskb, ETHTOOL_A_FEATURES_WANTED, wanted, wanted_mask, NETDEV_FEATURE_COUNT,
                                 netdev_features_strings, compact);
        if (ret >= 0)
            ret = ethnl_put_bitset32(rskb, ETHTOOL_A_FEATURES_ACTIVE, active, active_mask, NETDEV_FEATURE_COUNT,
                                     netdev_features_strings, compact);
        // The buffer still belongs to this function at this point and has to be freed. After
        // genlmsg_reply it is no longer touched here, not even when that call fails.
        if (ret < 0) {
            nlmsg_free(rskb);
            pr_warn_once("calculated message payload length (%d) not sufficient\n", reply_len);
            goto err;
        }
        genlmsg_end(rskb, reply_payload);
        ret = genlmsg_reply(rskb, info);
        if (ret < 0)
            goto err;
        return 0;
    }
err:
    // The feature update has already been made when the reply is built, so an error from here
    // concerns the answer and does not undo the change.
    nl_set_err_msg(info->extack, "failed to send reply message");
    return ret;
}

} // namespace

// Takes the device reference, RTNL, the device's operations lock and the begin call in that order,
// and the labels at the end undo them in reverse. A request without a wanted set is refused before
// any of them is taken.
int ethnl_set_features(skbuff *, genl_request *info)
{
    nlattr **tb = info->attrs;
    if (!tb[ETHTOOL_A_FEATURES_WANTED])
        return -EINVAL;
    ethnl_request_info req_info = {};
    int ret = ethnl_parse_header_dev_get(&req_info, tb[ETHTOOL_A_FEATURES_HEADER], genl_info_net(info),
                                         info->extack, true);
    if (ret < 0)
        return ret;
    net_device *dev = req_info.dev;
    bool compact = req_info.flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    rtnl_lock();
    netdev_lock_ops(dev);
    ret = ethnl_ops_begin(dev);
    if (ret < 0)
        goto out_unlock;
    {
        u32 old_active[FEATURE_WORDS], old_wanted[FEATURE_WORDS];
        u32 req_wanted[FEATURE_WORDS] = {}, req_mask[FEATURE_WORDS] = {};
        u32 new_active[FEATURE_WORDS], new_wanted[FEATURE_WORDS];
        u32 active_diff_mask[FEATURE_WORDS], wanted_diff_mask[FEATURE_WORDS];
        features_to_bitmap(old_active, dev->features);
        features_to_bitmap(old_wanted, dev->wanted_features);
        ret = ethnl_parse_bitset(req_wanted, req_mask, NETDEV_FEATURE_COUNT, tb[ETHTOOL_A_FEATURES_WANTED],
                                 netdev_features_strings, info->extack);
        if (ret < 0)
            goto out_ops;
        // The test looks at the mask, not the value, so naming this bit fails even if the request
        // would leave it as it is. Nothing on the device has been changed yet.
        if (bitmap_to_features(req_mask) & netdev_feature(NETIF_F_VLAN_CHALLENGED_BIT)) {
            nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_FEATURES_WANTED],
                                "attempt to change non-ethtool features");
            ret = -EINVAL;
            goto out_ops;
        }
        // Requested values outside the mask carry no meaning.
        for (unsigned i = 0; i < FEATURE_WORDS; i++) {
            req_wanted[i] &= req_mask[i];
            // Example for one word: old 0b0110, mask 0b0011 and request 0b0001 give 0b0101. Bits 2
            // and 3 keep their old value, bits 0 and 1 follow the request.
            new_wanted[i] = (old_wanted[i] & ~req_mask[i]) | req_wanted[i];
        }
        bool wanted_changed = false;
        for (unsigned i = 0; i < FEATURE_WORDS; i++)
            wanted_changed |= new_wanted[i] != old_wanted[i];
        // An unchanged wanted set skips the update, but the reply below is still built and can
        // report wishes that are not in effect.
        if (wanted_changed) {
            netdev_features_t hw = dev->hw_features;
            // Bits outside hw_features keep their wanted state whatever was requested. If the
            // request differs from the active state there, the reply lists them as not applied.
            dev->wanted_features =
                (dev->wanted_features & ~hw) | (bitmap_to_features(new_wanted) & hw);
            __netdev_update_features(dev);
        }
        features_to_bitmap(new_active, dev->features);
        bool mod = false;
        for (unsigned i = 0; i < FEATURE_WORDS; i++) {
            active_diff_mask[i] = old_active[i] ^ new_active[i];
            mod |= active_diff_mask[i] != 0;
        }
        ret = 0;
        if (!(req_info.flags & ETHTOOL_FLAG_OMIT_REPLY)) {
            // What was asked for and is not in effect.
            for (unsigned i = 0; i < FEATURE_WORDS; i++) {
                // Example: request 0b01 under mask 0b11 with 0b10 active afterwards gives mask
                // 0b11 and value 0b01. Bit 0 was asked for and is off, bit 1 was to be off and is
                // on.
                wanted_diff_mask[i] = (req_wanted[i] ^ new_active[i]) & req_mask[i];
                new_wanted[i] = req_wanted[i] & wanted_diff_mask[i];
            }
            u32 active_out[FEATURE_WORDS];
            for (unsigned i = 0; i < FEATURE_WORDS; i++)
                active_out[i] = new_active[i] & active_diff_mask[i];
            ret = features_send_reply(dev, info, new_wanted, wanted_diff_mask, active_out, active_diff_mask, compact);
        }
        // Does not depend on ret: the active features have changed even if the reply could not be
        // sent.
        if (mod)
            netdev_features_change(dev);
    }
out_ops:
    ethnl_ops_complete(dev);
out_unlock:
    netdev_unlock_ops(dev);
    rtnl_unlock();
    ethnl_parse_header_dev_put(&req_info);
    return ret;
}

constexpr nla_policy ethnl_features_get_policy[ETHTOOL_A_FEATURES_HEADER + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
};
// Indexed by attribute number. The rejected slot lies between the header and the wanted set, so a
// request may not carry that attribute.
constexpr nla_policy ethnl_features_set_policy[ETHTOOL_A_FEATURES_WANTED + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY_REJECT(),
    NLA_POLICY(NLA_NESTED),
};

// The set callbacks are null because changes go through ethnl_set_features, which builds its own
// reply. No cleanup is needed either, as features_prepare_data allocates nothing.
const ethnl_request_ops ethnl_features_request_ops = {
    .request_cmd = ETHTOOL_MSG_FEATURES_GET,
    .reply_cmd = ETHTOOL_MSG_FEATURES_GET_REPLY,
    .hdr_attr = ETHTOOL_A_FEATURES_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(features_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = 0,
    .parse_request = nullptr,
    .prepare_data = features_prepare_data,
    .reply_size = features_reply_size,
    .fill_reply = features_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = nullptr,
    .set = nullptr,
};

} // namespace vorel
