// The private-flags message type: the driver's own flags (at most 32) as a bit set named by the
// driver's private-flag strings.
#include "settings.h"

#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Reads and changes a driver's flags held in one u32, where bit i belongs to the i-th name string.
// Both paths get the count, and the names when needed, from ethnl_get_priv_flags_info, which caps
// the count at this limit. A read keeps the names in its reply data until cleanup, while a set
// frees its copy before returning. Encoding and decoding of the bits is left to the common bitset
// helpers.
constexpr unsigned MAX_PRIV_FLAGS = 32;

struct privflags_reply_data {
    ethnl_reply_base base;
    const char (*priv_flag_names)[ETH_GSTRING_LEN];
    unsigned n_priv_flags;
    u32 priv_flags;
};

// Sets the low count bits: 3 gives (1 << 3) - 1 = 7. A count of 32 needs its own branch because
// shifting a 32-bit value by 32 is undefined.
u32 all_flags_mask(unsigned count) { return count >= 32 ? ~0u : (1u << count) - 1; }

} // namespace

// The caller must have checked that get_sset_count exists, and get_strings too if it wants names.
// Passing null for names skips the strings. On success the caller owns the name array and must
// kfree it; on failure neither output is written.
int ethnl_get_priv_flags_info(net_device *dev, unsigned *count, const char (**names)[ETH_GSTRING_LEN])
{
    const ethtool_ops *ops = dev->ethtool_ops;
    int nflags = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
    if (nflags < 0)
        return nflags;
    if (names) {
        if (unsigned(nflags) > 134217727u)
            return -ENOMEM;
        // Sized by the driver's own count, not the capped one, because get_strings is not told of
        // the cap. A count of 0 still allocates one entry.
        auto *buff = static_cast<char(*)[ETH_GSTRING_LEN]>(kcalloc(size_t(nflags ? nflags : 1), ETH_GSTRING_LEN,
                                                                  GFP_KERNEL));
        if (!buff)
            return -ENOMEM;
        ops->get_strings(dev, ETH_SS_PRIV_FLAGS, reinterpret_cast<u8 *>(buff));
        *names = buff;
    }
    // The cap comes after the strings are fetched. A driver reporting 40 flags yields a count of
    // 32, and the last 8 names go unused.
    if (unsigned(nflags) > MAX_PRIV_FLAGS) {
        // A name that is empty or still holds a template such as "eth%d" is not final, so the
        // warning prints a placeholder.
        bool named = dev->name[0] && !strchr(dev->name, '%');
        pr_warn_once("device %s reports more than 32 private flags (%d)\n", named ? dev->name : "(unnamed net_device)",
                     nflags);
        nflags = MAX_PRIV_FLAGS;
    }
    *count = unsigned(nflags);
    return 0;
}

namespace {

int privflags_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *)
{
    auto *data = reinterpret_cast<privflags_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    const ethtool_ops *ops = dev->ethtool_ops;
    // These tests come first because the calls below use all three operations without checking
    // them.
    if (!ops->get_priv_flags || !ops->get_sset_count || !ops->get_strings)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = ethnl_get_priv_flags_info(dev, &data->n_priv_flags, &data->priv_flag_names);
    if (ret >= 0) {
        // The flags are read only once the count and names are in place; a failure skips this and
        // is returned after the complete call.
        data->priv_flags = ops->get_priv_flags(dev);
        ret = 0;
    }
    ethnl_ops_complete(dev);
    return ret;
}

int privflags_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<const privflags_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    // Every flag within the count is marked as valid, so the reply can show cleared flags as well
    // as set ones.
    u32 all = all_flags_mask(data->n_priv_flags);
    return ethnl_bitset32_size(&data->priv_flags, &all, data->n_priv_flags, data->priv_flag_names, compact);
}

int privflags_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<const privflags_reply_data *>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    u32 all = all_flags_mask(data->n_priv_flags);
    // Takes the same values, mask, count, names and compact choice as the size step. The two calls
    // must stay in step, or the reserved room may not fit.
    return ethnl_put_bitset32(skb, ETHTOOL_A_PRIVFLAGS_FLAGS, &data->priv_flags, &all, data->n_priv_flags,
                              data->priv_flag_names, compact);
}

void privflags_cleanup_data(ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<privflags_reply_data *>(reply_base);
    kfree(data->priv_flag_names);
    data->priv_flag_names = nullptr;
}

// Returns 1 to let the set go ahead. A request without the flags attribute is -EINVAL even when
// the driver lacks support, as that test comes first.
int ethnl_set_privflags_validate(ethnl_request_info *req_info, genl_request *info)
{
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    if (!info->attrs[ETHTOOL_A_PRIVFLAGS_FLAGS])
        return -EINVAL;
    if (!ops->get_priv_flags || !ops->set_priv_flags || !ops->get_sset_count || !ops->get_strings)
        return -EOPNOTSUPP;
    return 1;
}

int ethnl_set_privflags(ethnl_request_info *req_info, genl_request *info)
{
    net_device *dev = req_info->dev;
    nlattr **tb = info->attrs;
    bool compact;
    int ret = ethnl_bitset_is_compact(tb[ETHTOOL_A_PRIVFLAGS_FLAGS], &compact);
    if (ret < 0)
        return ret;
    // Names matter only for the verbose form, which can refer to flags by string. For the compact
    // form this stays null, and the kfree at the end does nothing.
    const char(*names)[ETH_GSTRING_LEN] = nullptr;
    unsigned nflags;
    ret = ethnl_get_priv_flags_info(dev, &nflags, compact ? nullptr : &names);
    if (ret < 0)
        return ret;
    // Starting from the current flags keeps those the request does not mention.
    u32 flags = dev->ethtool_ops->get_priv_flags(dev);
    bool mod = false;
    ret = ethnl_update_bitset32(&flags, nflags, tb[ETHTOOL_A_PRIVFLAGS_FLAGS], names, info->extack, &mod);
    // The driver is called only when the update changed a flag. Success then becomes 1, and an
    // unchanged set returns 0.
    if (ret >= 0 && mod) {
        ret = dev->ethtool_ops->set_priv_flags(dev, flags);
        if (ret >= 0)
            ret = 1;
    } else if (ret >= 0) {
        ret = 0;
    }
    // Reached on success and failure alike once the info call has worked. The earlier returns need
    // no free, since names is still null there.
    kfree(names);
    return ret;
}

} // namespace

constexpr nla_policy ethnl_privflags_get_policy[ETHTOOL_A_PRIVFLAGS_HEADER + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
};
// Entries are placed by attribute number, so their order must follow the attribute enum: unused
// zero, header, flags.
constexpr nla_policy ethnl_privflags_set_policy[ETHTOOL_A_PRIVFLAGS_FLAGS + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
    NLA_POLICY(NLA_NESTED),
};

const ethnl_request_ops ethnl_privflags_request_ops = {
    .request_cmd = ETHTOOL_MSG_PRIVFLAGS_GET,
    .reply_cmd = ETHTOOL_MSG_PRIVFLAGS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_PRIVFLAGS_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(privflags_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_PRIVFLAGS_NTF,
    .parse_request = nullptr,
    .prepare_data = privflags_prepare_data,
    .reply_size = privflags_reply_size,
    .fill_reply = privflags_fill_reply,
    .cleanup_data = privflags_cleanup_data,
    .set_validate = ethnl_set_privflags_validate,
    .set = ethnl_set_privflags,
};

} // namespace vorel
