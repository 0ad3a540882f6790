// The string-set message type: the kernel's own name tables and a device's own strings
// (self tests, statistics, private flags, PHY statistics), with or without the strings.
#include "netlink.h"

#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/utility.h>

namespace vorel {

namespace {

// Builds each reply from a table with one slot per string set id, copied afresh into the reply
// record. Slots of fixed sets already point to the kernel's tables; per-device slots start empty
// and are filled from the driver or the PHY layer. strset_include alone decides which slots take
// part, and the prepare, size and fill steps all ask it, so the estimate and the contents cover
// the same sets. Strings belong to the reply only where free_strings is set, and cleanup frees
// just those.
struct strset_info {
    bool per_dev;
    bool free_strings;
    unsigned count;
    const char (*strings)[ETH_GSTRING_LEN];
};

#define FIXED_SET(table) {false, false, ARRAY_SIZE(table), table}
// The position is the set id, so rows may not be reordered and a new id needs its row in the right
// place. The fourth row is neither per-device nor has strings: it is passed over when no sets are
// named and gives -EOPNOTSUPP when asked for by name.
constexpr strset_info info_template[ETH_SS_COUNT] = {
    {true, false, 0, nullptr},
    {true, false, 0, nullptr},
    {true, false, 0, nullptr},
    {false, false, 0, nullptr},
    FIXED_SET(netdev_features_strings),
    FIXED_SET(rss_hash_func_strings),
    FIXED_SET(tunable_strings),
    {true, false, 0, nullptr},
    FIXED_SET(phy_tunable_strings),
    FIXED_SET(link_mode_names),
    FIXED_SET(netif_msg_class_names),
    FIXED_SET(wol_mode_names),
    FIXED_SET(sof_timestamping_names),
    FIXED_SET(ts_tx_type_names),
    FIXED_SET(ts_rx_filter_names),
    FIXED_SET(udp_tunnel_type_names),
    FIXED_SET(stats_std_names),
    FIXED_SET(stats_eth_phy_names),
    FIXED_SET(stats_eth_mac_names),
    FIXED_SET(stats_eth_ctrl_names),
    FIXED_SET(stats_rmon_names),
    FIXED_SET(stats_phy_names),
    FIXED_SET(ts_flags_names),
};
#undef FIXED_SET

struct strset_req_info {
    ethnl_request_info base;
    // Bit n stands for set n; zero means the request named no sets and the default choice applies.
    // The 23 rows of the template fit into the 32 bits.
    u32 req_ids;
    bool counts_only;
};

struct strset_reply_data {
    ethnl_reply_base base;
    // A private copy, because preparing writes counts and pointers into it, while the template is
    // constant and shared by all requests.
    strset_info sets[ETH_SS_COUNT];
};

constexpr nla_policy stringsets_policy[ETHTOOL_A_STRINGSETS_STRINGSET + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_NESTED),
};
constexpr nla_policy stringset_policy[ETHTOOL_A_STRINGSET_ID + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32),
};

const strset_req_info *strset_req(const ethnl_request_info *r) { return reinterpret_cast<const strset_req_info *>(r); }
const strset_reply_data *strset_reply(const ethnl_reply_base *r)
{
    return reinterpret_cast<const strset_reply_data *>(r);
}

// Whether a set belongs to the request.
bool strset_include(const strset_req_info *info, const strset_reply_data *data, u32 id)
{
    // Named sets win over the default choice. Naming sets 4 and 9 gives 0x210, and only those two
    // pass, whether or not there is a device.
    if (info->req_ids)
        return info->req_ids & (1u << id);
    bool per_dev = data->sets[id].per_dev;
    // Without names, a request for a device gets its per-device sets, and one without a device
    // gets the fixed sets that have strings.
    if (data->base.dev)
        return per_dev;
    return !per_dev && data->sets[id].strings;
}

// Reads the id out of one string set entry. *val is written only on success, and its range is left
// for the caller to check.
int strset_get_id(const nlattr *nest, u32 *val, netlink_extack *extack)
{
    nlattr *tb[ETHTOOL_A_STRINGSET_ID + 1];
    int ret = __nla_parse(tb, ETHTOOL_A_STRINGSET_ID, static_cast<const nlattr *>(nla_data(nest)), nla_len(nest),
                          stringset_policy, NL_VALIDATE_STRICT, extack);
    if (ret < 0)
        return ret;
    if (!tb[ETHTOOL_A_STRINGSET_ID]) {
        nl_set_err_attr_missing(extack, nest, ETHTOOL_A_STRINGSET_ID);
        return -EINVAL;
    }
    *val = nla_get_u32(tb[ETHTOOL_A_STRINGSET_ID]);
    return 0;
}

// Collects the requested ids into req_ids. Bits are only added, never cleared, so the record has
// to arrive zeroed; naming a set twice has no further effect.
int strset_parse_request(ethnl_request_info *req_base, nlattr **tb, netlink_extack *extack)
{
    auto *req_info = reinterpret_cast<strset_req_info *>(req_base);
    const nlattr *nest = tb[ETHTOOL_A_STRSET_STRINGSETS];
    // Counts only holds for the whole request, whether or not it names its sets.
    req_info->counts_only = tb[ETHTOOL_A_STRSET_COUNTS_ONLY];
    // Not an error: with req_ids still zero, strset_include falls back to its default choice.
    if (!nest)
        return 0;
    int ret = __nla_validate(static_cast<const nlattr *>(nla_data(nest)), nla_len(nest),
                             ETHTOOL_A_STRINGSETS_STRINGSET, stringsets_policy, NL_VALIDATE_STRICT, extack);
    if (ret < 0)
        return ret;
    const nlattr *attr;
    int rem;
    nla_for_each_nested(attr, nest, rem) {
        if (nla_type(attr) != ETHTOOL_A_STRINGSETS_STRINGSET) {
            pr_warn_once("unexpected attrtype %u in ETHTOOL_A_STRSET_STRINGSETS\n", unsigned(nla_type(attr)));
            return -EINVAL;
        }
        // The entry has to carry the nested flag explicitly; its contents are parsed only after
        // this test.
        if (!(attr->attr_type & NLA_F_NESTED)) {
            nl_set_err_msg_attr(extack, attr, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        u32 id;
        ret = strset_get_id(attr, &id, extack);
        if (ret < 0)
            return ret;
        // Must come before the shift: the id is used as a bit number here and as an index into
        // sets later, and both need it below ETH_SS_COUNT.
        if (id >= ETH_SS_COUNT) {
            nl_set_err_msg_attr(extack, attr, "unknown string set id");
            return -EOPNOTSUPP;
        }
        req_info->req_ids |= 1u << id;
    }
    return 0;
}

// Frees only strings allocated for this reply; the kernel's own tables have free_strings false.
// Pointer and flag are reset, so a second call finds nothing to free.
void strset_cleanup_data(ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<strset_reply_data *>(reply_base);
    for (strset_info &set : data->sets) {
        if (set.free_strings) {
            kfree(const_cast<char(*)[ETH_GSTRING_LEN]>(set.strings));
            set.strings = nullptr;
            set.free_strings = false;
        }
    }
}

// The count and strings of one per-device set.
int strset_prepare_set(strset_info *info, net_device *dev, phy_device *phydev, unsigned id, bool counts_only)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    const ethtool_phy_ops *phy_ops = ethtool_phy_ops_hooks;
    // PHY statistics names come from the PHY layer only if the driver has no get_ethtool_phy_stats
    // of its own. Otherwise the names have to come from the driver too, so that they match the
    // values it reports.
    bool from_phy = id == ETH_SS_PHY_STATS && phydev && !ops->get_ethtool_phy_stats && phy_ops &&
                    phy_ops->get_sset_count;
    int count;
    if (from_phy)
        count = phy_ops->get_sset_count(phydev);
    else if (ops->get_sset_count && ops->get_strings)
        count = ops->get_sset_count(dev, int(id));
    else
        count = 0;
    // An error code from the count callback is treated like an empty set, so one unsupported set
    // does not fail a request that covers several.
    if (count <= 0) {
        info->count = 0;
        return 0;
    }
    // For counts only, no buffer is allocated and strings stays null while count is set. Later
    // steps must therefore test counts_only before they touch the strings.
    if (!counts_only) {
        // 134217727 names of 32 bytes are 4294967264 bytes, the largest such product below 2^32; a
        // higher count is refused before the multiplication.
        if (unsigned(count) > 134217727u)
            return -ENOMEM;
        auto *strings = static_cast<char(*)[ETH_GSTRING_LEN]>(kzalloc(size_t(count) * ETH_GSTRING_LEN, GFP_KERNEL));
        if (!strings)
            return -ENOMEM;
        // The count callback ran just before, and the buffer holds exactly that many names, so the
        // string callback must not write more. The buffer starts zeroed: a PHY layer without
        // get_strings yields empty names, not stray memory.
        if (from_phy) {
            if (phy_ops->get_strings)
                phy_ops->get_strings(phydev, reinterpret_cast<u8 *>(strings));
        } else {
            ops->get_strings(dev, id, reinterpret_cast<u8 *>(strings));
        }
        info->strings = strings;
        info->free_strings = true;
    }
    info->count = unsigned(count);
    return 0;
}

// Fills the per-device slots that belong to the request; the fixed ones are complete once the
// template is copied.
int strset_prepare_data(const ethnl_request_info *req_base, ethnl_reply_base *reply_base, const genl_request *info)
{
    const strset_req_info *req_info = strset_req(req_base);
    auto *data = reinterpret_cast<strset_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    // Done before any return, so that strset_cleanup_data finds valid flags even after an early
    // error.
    memcpy(data->sets, info_template, sizeof(data->sets));
    if (!dev) {
        // Without a device, only a per-device set asked for by name is an error. If none is named,
        // req_ids is zero, the loop finds nothing, and the fixed sets are sent.
        for (unsigned i = 0; i < ETH_SS_COUNT; i++) {
            if ((req_info->req_ids & (1u << i)) && data->sets[i].per_dev) {
                if (info)
                    nl_set_err_msg(info->extack, "requested per device strings without dev");
                return -EINVAL;
            }
        }
        return 0;
    }
    phy_device *phydev = ethnl_req_get_phydev(req_base, info ? info->attrs : nullptr, ETHTOOL_A_STRSET_HEADER,
                                              info ? info->extack : nullptr);
    if (IS_ERR(phydev))
        return int(PTR_ERR(phydev));
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    for (unsigned i = 0; i < ETH_SS_COUNT; i++) {
        if (!strset_include(req_info, data, i) || !data->sets[i].per_dev)
            continue;
        ret = strset_prepare_set(&data->sets[i], dev, phydev, i, req_info->counts_only);
        if (ret < 0)
            break;
    }
    // Runs on success and failure alike, to balance ethnl_ops_begin before ret is looked at.
    ethnl_ops_complete(dev);
    if (ret < 0) {
        // Sets prepared before the failing one may already own buffers; they are released here.
        strset_cleanup_data(reply_base);
        return ret;
    }
    return 0;
}

// Size of one set's entry. An empty set counts as 0 because strset_fill_set writes nothing for it.
int strset_set_size(const strset_info *info, bool counts_only)
{
    if (!info->count)
        return 0;
    // Entry, id and count.
    int len = nla_total_size(0) + 2 * nla_total_size(sizeof(u32));
    // Counts only: 4 for the entry and 8 each for id and count, 20 bytes. The return also keeps
    // the loop below away from strings, which may be null then.
    if (counts_only)
        return len;
    int strings_len = 0;
    for (unsigned i = 0; i < info->count; i++) {
        unsigned n = unsigned(strnlen(info->strings[i], ETH_GSTRING_LEN));
        // Entry, index and the string (its NUL included).
        strings_len += nla_total_size(0) + nla_total_size(sizeof(u32)) + nla_total_size(int(n) + 1);
    }
    // One name "abc" takes 4 + 8 + 8 = 20 bytes, its nest raises that to 24, and the whole set
    // comes to 20 + 24 = 44.
    return len + nla_total_size(strings_len);
}

int strset_reply_size(const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    const strset_req_info *req_info = strset_req(req_base);
    const strset_reply_data *data = strset_reply(reply_base);
    // The outer nest that strset_fill_reply opens even if no set ends up in it.
    int len = nla_total_size(0);
    for (unsigned i = 0; i < ETH_SS_COUNT; i++) {
        if (!strset_include(req_info, data, i) || !data->sets[i].count)
            continue;
        int ret = strset_set_size(&data->sets[i], req_info->counts_only);
        if (ret < 0)
            return ret;
        len += ret;
    }
    return len;
}

int strset_fill_string(skbuff *skb, const strset_info *set, unsigned idx)
{
    nlattr *string = nla_nest_start(skb, ETHTOOL_A_STRINGS_STRING);
    if (!string)
        return -EMSGSIZE;
    // A name may use all 32 bytes of its slot and then has no terminating NUL. The copy has room
    // for one more byte, so the value is always terminated; a full name is sent as 33 bytes.
    char text[ETH_GSTRING_LEN + 1];
    unsigned n = unsigned(strnlen(set->strings[idx], ETH_GSTRING_LEN));
    memcpy(text, set->strings[idx], n);
    text[n] = '\0';
    if (nla_put_u32(skb, ETHTOOL_A_STRING_INDEX, idx) || nla_put(skb, ETHTOOL_A_STRING_VALUE, int(n + 1), text)) {
        nla_nest_cancel(skb, string);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, string);
    return 0;
}

int strset_fill_set(skbuff *skb, const strset_info *set, u32 id, bool counts_only)
{
    // Only a set requested by name gets here without strings, since the default choice drops it.
    // The error tells the requester that the set does not exist, as opposed to being empty.
    if (!set->per_dev && !set->strings)
        return -EOPNOTSUPP;
    // An empty set is left out altogether; the reply has no entry with count 0.
    if (!set->count)
        return 0;
    nlattr *stringset = nla_nest_start(skb, ETHTOOL_A_STRINGSETS_STRINGSET);
    if (!stringset)
        return -EMSGSIZE;
    if (nla_put_u32(skb, ETHTOOL_A_STRINGSET_ID, id) || nla_put_u32(skb, ETHTOOL_A_STRINGSET_COUNT, set->count))
        goto nla_put_failure;
    if (!counts_only) {
        nlattr *strings = nla_nest_start(skb, ETHTOOL_A_STRINGSET_STRINGS);
        if (!strings)
            goto nla_put_failure;
        for (unsigned i = 0; i < set->count; i++)
            if (strset_fill_string(skb, set, i) < 0)
                goto nla_put_failure;
        // The nest's length must fit its 16-bit field.
        if (skb_tail_pointer(skb) - reinterpret_cast<u8 *>(strings) > 0xffff)
            goto nla_put_failure;
        nla_nest_end(skb, strings);
    }
    nla_nest_end(skb, stringset);
    return 0;
// Cancelling the entry also drops the strings nest inside it, so that one needs no cancel of its
// own.
nla_put_failure:
    nla_nest_cancel(skb, stringset);
    return -EMSGSIZE;
}

// Writes the sets in order of their ids. Any failing set cancels the outer nest and its code is
// passed on unchanged, so an unknown named set and a full buffer stay distinguishable.
int strset_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    const strset_req_info *req_info = strset_req(req_base);
    const strset_reply_data *data = strset_reply(reply_base);
    nlattr *nest = nla_nest_start(skb, ETHTOOL_A_STRSET_STRINGSETS);
    if (!nest)
        return -EMSGSIZE;
    for (unsigned i = 0; i < ETH_SS_COUNT; i++) {
        if (!strset_include(req_info, data, i))
            continue;
        int ret = strset_fill_set(skb, &data->sets[i], i, req_info->counts_only);
        if (ret < 0) {
            nla_nest_cancel(skb, nest);
            return ret;
        }
    }
    nla_nest_end(skb, nest);
    return 0;
}

} // namespace

// Accepts requests without a device, which is how the fixed sets are listed; strset_prepare_data
// handles the null device. The cleanup step is needed because the reply may own string buffers.
const ethnl_request_ops ethnl_strset_request_ops = {
    .request_cmd = ETHTOOL_MSG_STRSET_GET,
    .reply_cmd = ETHTOOL_MSG_STRSET_GET_REPLY,
    .hdr_attr = ETHTOOL_A_STRSET_HEADER,
    .req_info_size = sizeof(strset_req_info),
    .reply_data_size = sizeof(strset_reply_data),
    .allow_nodev_do = true,
    .set_ntf_cmd = 0,
    .parse_request = strset_parse_request,
    .prepare_data = strset_prepare_data,
    .reply_size = strset_reply_size,
    .fill_reply = strset_fill_reply,
    .cleanup_data = strset_cleanup_data,
    .set_validate = nullptr,
    .set = nullptr,
};

} // namespace vorel
