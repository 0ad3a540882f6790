// The coalescing message type: interrupt coalescing parameters, completion-entry modes,
// transmit aggregation and the device's adaptive-moderation profiles.
#include "settings.h"

#include <vorel/dim.h>
#include <vorel/errno.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Coalescing flags of a moderation record: which values a profile entry sets.
constexpr u8 DIM_COALESCE_USEC = 0x1, DIM_COALESCE_PKTS = 0x2, DIM_COALESCE_COMPS = 0x4;
// The supported-parameter bit of attribute n.
constexpr u32 coal_bit(unsigned attr) { return 1u << (attr - ETHTOOL_A_COALESCE_RX_USECS); }

// The base stays the first member because the callbacks are handed an ethnl_reply_base pointer and
// cast it to this type. supported_params is saved beside the values so that coalesce_fill_reply
// can tell a zero the driver supports from a zero that means nothing.
struct coalesce_reply_data {
    ethnl_reply_base base;
    ethtool_coalesce coalesce;
    kernel_ethtool_coalesce kernel_coalesce;
    u32 supported_params;
};

// The legacy record's word for attribute n (2-23).
u32 *coal_word(ethtool_coalesce *c, unsigned attr) { return &c->params[attr - ETHTOOL_A_COALESCE_RX_USECS]; }
const u32 *coal_word(const ethtool_coalesce *c, unsigned attr)
{
    return &c->params[attr - ETHTOOL_A_COALESCE_RX_USECS];
}
// The two adaptive flags sit in u32 words of the legacy record but travel as one-byte attributes,
// so the reply loop and the update pass both single them out.
bool coal_is_bool(unsigned attr)
{
    return attr == ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX || attr == ETHTOOL_A_COALESCE_USE_ADAPTIVE_TX;
}

// The u32 fields of the kernel record by attribute.
u32 *kcoal_word(kernel_ethtool_coalesce *k, unsigned attr)
{
    // The cases match the kattrs list in __ethnl_set_coalesce, which uses the result without
    // testing it for null. An attribute added to that list needs a case here too.
    switch (attr) {
    case ETHTOOL_A_COALESCE_TX_AGGR_MAX_BYTES: return &k->tx_aggr_max_bytes;
    case ETHTOOL_A_COALESCE_TX_AGGR_MAX_FRAMES: return &k->tx_aggr_max_frames;
    case ETHTOOL_A_COALESCE_TX_AGGR_TIME_USECS: return &k->tx_aggr_time_usecs;
    case ETHTOOL_A_COALESCE_RX_CQE_FRAMES: return &k->rx_cqe_frames;
    case ETHTOOL_A_COALESCE_RX_CQE_NSECS: return &k->rx_cqe_nsecs;
    default: return nullptr;
    }
}

int coalesce_prepare_data(const ethnl_request_info *, ethnl_reply_base *reply_base, const genl_request *info)
{
    auto *data = reinterpret_cast<coalesce_reply_data *>(reply_base);
    net_device *dev = reply_base->dev;
    if (!dev->ethtool_ops->get_coalesce)
        return -EOPNOTSUPP;
    data->supported_params = dev->ethtool_ops->supported_coalesce_params;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    // The info pointer can be null, so the extack is taken from it conditionally. The driver's
    // result is kept in ret until the device has been released, so an error still passes through
    // ethnl_ops_complete.
    ret = dev->ethtool_ops->get_coalesce(dev, &data->coalesce, &data->kernel_coalesce, info ? info->extack : nullptr);
    ethnl_ops_complete(dev);
    return ret;
}

int coalesce_reply_size(const ethnl_request_info *, const ethnl_reply_base *) { return 520; }

// An attribute is left out when its value is zero and the driver does not list it; a nonzero value
// is sent even without the supported bit. The result is true on failure, so a skipped attribute
// returns false, the same as a successful put.
bool coalesce_put_u32(skbuff *skb, u16 type, u32 val, u32 supported)
{
    if (!val && !(supported & coal_bit(type)))
        return false;
    return nla_put_u32(skb, type, val);
}
bool coalesce_put_bool(skbuff *skb, u16 type, u32 val, u32 supported)
{
    if (!val && !(supported & coal_bit(type)))
        return false;
    // The double negation folds the word to 0 or 1 before it is narrowed to a byte; a word of 256
    // would otherwise be sent as 0.
    return nla_put_u8(skb, type, !!val);
}

int coalesce_put_profile(skbuff *skb, u16 attr_type, const dim_profile *profile, u8 coal_flags)
{
    // Returning before the nest is opened keeps an empty profile attribute out of the message when
    // the device has no array or no flagged values.
    if (!profile || !coal_flags)
        return 0;
    nlattr *profile_attr = nla_nest_start(skb, attr_type);
    if (!profile_attr)
        return -EMSGSIZE;
    for (unsigned i = 0; i < NET_DIM_PARAMS_NUM_PROFILES; i++) {
        nlattr *moder_attr = nla_nest_start(skb, ETHTOOL_A_PROFILE_IRQ_MODERATION);
        if (!moder_attr)
            goto cancel;
        // An entry carries just the values flagged for the device: with coal_flags 0x3 the usec
        // and pkts attributes are written and comps is skipped. The chain stops at the first put
        // that finds no room.
        if (((coal_flags & DIM_COALESCE_USEC) &&
             nla_put_u32(skb, ETHTOOL_A_IRQ_MODERATION_USEC, profile[i].usec)) ||
            ((coal_flags & DIM_COALESCE_PKTS) &&
             nla_put_u32(skb, ETHTOOL_A_IRQ_MODERATION_PKTS, profile[i].pkts)) ||
            ((coal_flags & DIM_COALESCE_COMPS) &&
             nla_put_u32(skb, ETHTOOL_A_IRQ_MODERATION_COMPS, profile[i].comps)))
            goto cancel;
        nla_nest_end(skb, moder_attr);
    }
    nla_nest_end(skb, profile_attr);
    return 0;
cancel:
    // Cancelling the outer nest trims the message back to where that nest began, which also drops
    // the moderation entries already written inside it.
    nla_nest_cancel(skb, profile_attr);
    return -EMSGSIZE;
}

int coalesce_fill_reply(skbuff *skb, const ethnl_request_info *req_base, const ethnl_reply_base *reply_base)
{
    auto *data = reinterpret_cast<const coalesce_reply_data *>(reply_base);
    u32 supported = data->supported_params;
    // The loop relies on the legacy words lying in attribute order, so attribute 2 reads params[0]
    // and attribute 23 reads params[21].
    for (unsigned attr = ETHTOOL_A_COALESCE_RX_USECS; attr <= ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL; attr++) {
        u32 v = *coal_word(&data->coalesce, attr);
        bool failed = coal_is_bool(attr) ? coalesce_put_bool(skb, u16(attr), v, supported)
                                         : coalesce_put_u32(skb, u16(attr), v, supported);
        if (failed)
            return -EMSGSIZE;
    }
    const kernel_ethtool_coalesce *k = &data->kernel_coalesce;
    if (coalesce_put_bool(skb, ETHTOOL_A_COALESCE_USE_CQE_MODE_TX, k->use_cqe_mode_tx, supported) ||
        coalesce_put_bool(skb, ETHTOOL_A_COALESCE_USE_CQE_MODE_RX, k->use_cqe_mode_rx, supported) ||
        coalesce_put_u32(skb, ETHTOOL_A_COALESCE_TX_AGGR_MAX_BYTES, k->tx_aggr_max_bytes, supported) ||
        coalesce_put_u32(skb, ETHTOOL_A_COALESCE_TX_AGGR_MAX_FRAMES, k->tx_aggr_max_frames, supported) ||
        coalesce_put_u32(skb, ETHTOOL_A_COALESCE_TX_AGGR_TIME_USECS, k->tx_aggr_time_usecs, supported) ||
        coalesce_put_u32(skb, ETHTOOL_A_COALESCE_RX_CQE_FRAMES, k->rx_cqe_frames, supported) ||
        coalesce_put_u32(skb, ETHTOOL_A_COALESCE_RX_CQE_NSECS, k->rx_cqe_nsecs, supported))
        return -EMSGSIZE;
    net_device *dev = req_base->dev;
    if (!dev || !dev->irq_moder)
        return 0;
    dim_irq_moder *moder = dev->irq_moder;
    int ret = 0;
    // ethnl_update_profile can replace a profile array while a reply is being built. The read lock
    // keeps the array obtained by rcu_dereference alive until its values are in the message, so
    // the lock must cover both calls.
    rcu_read_lock();
    if (moder->profile_flags & DIM_PROFILE_RX)
        ret = coalesce_put_profile(skb, ETHTOOL_A_COALESCE_RX_PROFILE, rcu_dereference(moder->rx_profile),
                                   moder->coal_flags);
    // Testing ret first stops the TX result from overwriting a failure of the RX profile.
    if (!ret && (moder->profile_flags & DIM_PROFILE_TX))
        ret = coalesce_put_profile(skb, ETHTOOL_A_COALESCE_TX_PROFILE, rcu_dereference(moder->tx_profile),
                                   moder->coal_flags);
    rcu_read_unlock();
    return ret;
}

// Refuses a request before any of it is applied. __ethnl_set_coalesce calls get_coalesce and
// set_coalesce without testing them, so it depends on the check made here.
int ethnl_set_coalesce_validate(ethnl_request_info *req_info, genl_request *info)
{
    const ethtool_ops *ops = req_info->dev->ethtool_ops;
    dim_irq_moder *irq_moder = req_info->dev->irq_moder;
    nlattr **tb = info->attrs;
    if (!ops->get_coalesce || !ops->set_coalesce)
        return -EOPNOTSUPP;
    u32 supported = ops->supported_coalesce_params;
    // Support for the profile attributes is derived from the moderation record's flags and added
    // to the driver's own mask, so a driver need not list them there.
    if (irq_moder && (irq_moder->profile_flags & DIM_PROFILE_RX))
        supported |= coal_bit(ETHTOOL_A_COALESCE_RX_PROFILE);
    if (irq_moder && (irq_moder->profile_flags & DIM_PROFILE_TX))
        supported |= coal_bit(ETHTOOL_A_COALESCE_TX_PROFILE);
    // The walk starts at the first attribute that has a supported bit; the header lies below it
    // and coal_bit cannot express it. Attribute 23, for example, is tested against bit 21.
    for (unsigned a = ETHTOOL_A_COALESCE_RX_USECS; a <= ETHTOOL_A_COALESCE_MAX; a++) {
        if (tb[a] && !(supported & coal_bit(a))) {
            nl_set_err_msg_attr(info->extack, tb[a], "cannot modify an unsupported parameter");
            return -EINVAL;
        }
    }
    return 1;
}

constexpr nla_policy coalesce_irq_moderation_policy[ETHTOOL_A_IRQ_MODERATION_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_U32),
};

// Applies one moderation nest to one profile entry. The entry belongs to the private copy made by
// ethnl_update_profile, so an error after the first value was stored does not reach the array in
// use. The caller has already established that dev->irq_moder is set.
int ethnl_update_irq_mod(net_device *dev, dim_profile *entry, const nlattr *nest, bool *mod,
                         netlink_extack *extack)
{
    nlattr *tb[ETHTOOL_A_IRQ_MODERATION_MAX + 1];
    int ret = __nla_parse(tb, ETHTOOL_A_IRQ_MODERATION_MAX, static_cast<const nlattr *>(nla_data(nest)),
                          nla_len(nest), coalesce_irq_moderation_policy, NL_VALIDATE_STRICT, extack);
    if (ret < 0)
        return ret;
    // Each row ties an attribute to the flag that permits it and the field that stores it, so one
    // loop treats the three values alike.
    struct {
        unsigned attr;
        u8 flag;
        u16 *field;
    } kinds[] = {{ETHTOOL_A_IRQ_MODERATION_USEC, DIM_COALESCE_USEC, &entry->usec},
                 {ETHTOOL_A_IRQ_MODERATION_PKTS, DIM_COALESCE_PKTS, &entry->pkts},
                 {ETHTOOL_A_IRQ_MODERATION_COMPS, DIM_COALESCE_COMPS, &entry->comps}};
    for (auto &k : kinds) {
        if (!tb[k.attr])
            continue;
        // A value the device does not use is refused as soon as it is present, even if it equals
        // the stored one.
        if (!(dev->irq_moder->coal_flags & k.flag)) {
            nl_set_bad_attr_policy(extack, tb[k.attr], nullptr);
            return -EOPNOTSUPP;
        }
        u16 v = u16(nla_get_u32(tb[k.attr]));
        // The flag is raised on a real difference alone, so resending the current values does not
        // by itself cause a driver call.
        if (v != *k.field) {
            *k.field = v;
            *mod = true;
        }
    }
    return 0;
}

// Copies the array, edits the copy and then publishes it, so RCU readers see either the old
// profile or the complete new one and not a half-edited mix.
int ethnl_update_profile(net_device *dev, dim_profile **dst, const nlattr *nests, bool *mod,
                         netlink_extack *extack)
{
    if (!nests)
        return 0;
    // Updates are made on top of an existing array; without one there is nothing to copy.
    if (!*dst)
        return -EOPNOTSUPP;
    size_t bytes = sizeof(dim_profile) * NET_DIM_PARAMS_NUM_PROFILES;
    // Starting from a copy lets entries and values that the request leaves out keep their present
    // settings.
    auto *new_profile = static_cast<dim_profile *>(kmemdup(*dst, bytes, GFP_KERNEL));
    if (!new_profile)
        return -ENOMEM;
    // This counts moderation nests, and a nest's position picks its entry: the third one updates
    // new_profile[2]. A sender that wants to change a later entry must therefore also include
    // nests for the earlier ones.
    unsigned i = 0;
    const nlattr *nest;
    int rem;
    int ret = 0;
    nla_for_each_nested(nest, nests, rem) {
        if (nla_type(nest) != ETHTOOL_A_PROFILE_IRQ_MODERATION)
            continue;
        // The bound is checked before new_profile[i] is touched, and a surplus nest fails the
        // whole update instead of being ignored.
        if (i >= NET_DIM_PARAMS_NUM_PROFILES) {
            nl_set_bad_attr_policy(extack, nest, nullptr);
            ret = -E2BIG;
            break;
        }
        // The raw attr_type is examined because nla_type masks the flag bits off.
        if (!(nest->attr_type & NLA_F_NESTED)) {
            nl_set_err_msg_attr(extack, nest, "NLA_F_NESTED is missing");
            ret = -EINVAL;
            break;
        }
        ret = ethnl_update_irq_mod(dev, &new_profile[i], nest, mod, extack);
        if (ret)
            break;
        i++;
    }
    if (ret) {
        kfree(new_profile);
        return ret;
    }
    // The old pointer is saved before the new one is published, and its memory is released after a
    // grace period because coalesce_put_profile may still be reading it.
    dim_profile *old_profile = *dst;
    rcu_assign_pointer(*dst, new_profile);
    kfree_rcu(old_profile, &dim_profile::rcu);
    return 0;
}

// One update pass; *dual_change tells whether both a mode and a parameter changed.
int __ethnl_set_coalesce(ethnl_request_info *req_info, genl_request *info, bool *dual_change)
{
    net_device *dev = req_info->dev;
    nlattr **tb = info->attrs;
    // The driver is given complete records, so they are first filled with its present values;
    // settings the request does not mention are then handed back as they were.
    ethtool_coalesce coalesce = {};
    kernel_ethtool_coalesce kernel_coalesce = {};
    int ret = dev->ethtool_ops->get_coalesce(dev, &coalesce, &kernel_coalesce, info->extack);
    if (ret < 0)
        return ret;
    // Parameter and mode changes are tracked apart because both together call for the second pass
    // in ethnl_set_coalesce. Profile changes count as parameters.
    bool mod = false, mod_mode = false;
    for (unsigned a = ETHTOOL_A_COALESCE_RX_USECS; a <= ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL; a++)
        if (!coal_is_bool(a))
            ethnl_update_u32(coal_word(&coalesce, a), tb[a], &mod);
    const unsigned kattrs[] = {ETHTOOL_A_COALESCE_TX_AGGR_MAX_BYTES, ETHTOOL_A_COALESCE_TX_AGGR_MAX_FRAMES,
                               ETHTOOL_A_COALESCE_TX_AGGR_TIME_USECS, ETHTOOL_A_COALESCE_RX_CQE_FRAMES,
                               ETHTOOL_A_COALESCE_RX_CQE_NSECS};
    for (unsigned a : kattrs)
        ethnl_update_u32(kcoal_word(&kernel_coalesce, a), tb[a], &mod);
    if (dev->irq_moder && (dev->irq_moder->profile_flags & DIM_PROFILE_RX)) {
        ret = ethnl_update_profile(dev, &dev->irq_moder->rx_profile, tb[ETHTOOL_A_COALESCE_RX_PROFILE], &mod,
                                   info->extack);
        if (ret < 0)
            return ret;
    }
    if (dev->irq_moder && (dev->irq_moder->profile_flags & DIM_PROFILE_TX)) {
        ret = ethnl_update_profile(dev, &dev->irq_moder->tx_profile, tb[ETHTOOL_A_COALESCE_TX_PROFILE], &mod,
                                   info->extack);
        if (ret < 0)
            return ret;
    }
    // Modes: the adaptive flags as booleans, the completion-entry modes as received.
    const unsigned bools[] = {ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX, ETHTOOL_A_COALESCE_USE_ADAPTIVE_TX};
    for (unsigned a : bools) {
        if (!tb[a])
            continue;
        u32 v = nla_get_u8(tb[a]) ? 1 : 0;
        u32 *w = coal_word(&coalesce, a);
        // The stored word is compared by truth, not by value: a word of 4 and a received 1 both
        // mean on, so nothing is marked as changed.
        if ((*w ? 1u : 0u) != v) {
            *w = v;
            mod_mode = true;
        }
    }
    ethnl_update_u8(&kernel_coalesce.use_cqe_mode_tx, tb[ETHTOOL_A_COALESCE_USE_CQE_MODE_TX], &mod_mode);
    ethnl_update_u8(&kernel_coalesce.use_cqe_mode_rx, tb[ETHTOOL_A_COALESCE_USE_CQE_MODE_RX], &mod_mode);
    *dual_change = mod && mod_mode;
    // With nothing changed the driver is not called, and 0 tells the caller so.
    if (!mod && !mod_mode)
        return 0;
    ret = dev->ethtool_ops->set_coalesce(dev, &coalesce, &kernel_coalesce, info->extack);
    // A non-negative driver result is folded to 1, which keeps it distinct from the 0 that means
    // no change.
    return ret < 0 ? ret : 1;
}

int ethnl_set_coalesce(ethnl_request_info *req_info, genl_request *info)
{
    bool dual_change = false;
    int ret = __ethnl_set_coalesce(req_info, info, &dual_change);
    if (ret <= 0)
        return ret;
    // A driver may apply parameters only under the new mode: a second pass gives them again.
    if (dual_change) {
        // The second pass reads the driver again. If a request turns adaptive RX on and sets usecs
        // to 50, and the driver resets usecs to 8 on the mode switch, this pass finds 8 instead of
        // 50 and sends 50 again. The flag it fills is not looked at, so there is no third pass.
        bool again = false;
        int err = __ethnl_set_coalesce(req_info, info, &again);
        if (err < 0)
            return err;
    }
    // This is the first pass's 1, kept even when the second pass found nothing left to change and
    // returned 0.
    return ret;
}

constexpr nla_policy coalesce_profile_policy[ETHTOOL_A_PROFILE_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_NESTED),
};

} // namespace

constexpr nla_policy ethnl_coalesce_get_policy[ETHTOOL_A_COALESCE_HEADER + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS),
};

namespace {
// Picks the policy for one attribute number. Numbers without a case of their own fall through to
// u32, so a new attribute of another type needs a branch here.
constexpr nla_policy coalesce_set_policy_entry(unsigned a)
{
    if (a == 0)
        return NLA_POLICY(NLA_UNSPEC);
    if (a == ETHTOOL_A_COALESCE_HEADER)
        return NLA_POLICY_NESTED(ethnl_header_policy, ETHTOOL_A_HEADER_FLAGS);
    if (a == ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX || a == ETHTOOL_A_COALESCE_USE_ADAPTIVE_TX)
        return NLA_POLICY(NLA_U8);
    // These bytes are stored as received, so the policy limits them to 0 or 1; the adaptive flags
    // need no limit because the update pass normalises them.
    if (a == ETHTOOL_A_COALESCE_USE_CQE_MODE_TX || a == ETHTOOL_A_COALESCE_USE_CQE_MODE_RX)
        return NLA_POLICY_MAX(NLA_U8, 1);
    if (a == ETHTOOL_A_COALESCE_RX_PROFILE || a == ETHTOOL_A_COALESCE_TX_PROFILE)
        return NLA_POLICY_NESTED(coalesce_profile_policy, ETHTOOL_A_PROFILE_MAX);
    return NLA_POLICY(NLA_U32);
}
// The constexpr constructor fills the table at compile time, so the policy rules stay in one
// function instead of a long hand-written list.
struct coalesce_set_policy_table {
    nla_policy p[ETHTOOL_A_COALESCE_MAX + 1];
    constexpr coalesce_set_policy_table() : p{}
    {
        for (unsigned a = 0; a <= ETHTOOL_A_COALESCE_MAX; a++)
            p[a] = coalesce_set_policy_entry(a);
    }
};
constexpr coalesce_set_policy_table coalesce_set_policy_built;
} // namespace

// The entries are copied by index from the built table. A new highest attribute needs its own P()
// here, because array elements without an initialiser are zeroed instead of taking the computed
// policy.
constexpr nla_policy ethnl_coalesce_set_policy[ETHTOOL_A_COALESCE_MAX + 1] = {
#define P(a) coalesce_set_policy_built.p[a]
    P(0),  P(1),  P(2),  P(3),  P(4),  P(5),  P(6),  P(7),  P(8),  P(9),  P(10),
    P(11), P(12), P(13), P(14), P(15), P(16), P(17), P(18), P(19), P(20), P(21),
    P(22), P(23), P(24), P(25), P(26), P(27), P(28), P(29), P(30), P(31), P(32),
#undef P
};

// reply_data_size must be that of coalesce_reply_data, since the callbacks cast the generic reply
// to it. No cleanup callback is set because the reply record owns no separate allocation.
const ethnl_request_ops ethnl_coalesce_request_ops = {
    .request_cmd = ETHTOOL_MSG_COALESCE_GET,
    .reply_cmd = ETHTOOL_MSG_COALESCE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_COALESCE_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(coalesce_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_COALESCE_NTF,
    .parse_request = nullptr,
    .prepare_data = coalesce_prepare_data,
    .reply_size = coalesce_reply_size,
    .fill_reply = coalesce_fill_reply,
    .cleanup_data = nullptr,
    .set_validate = ethnl_set_coalesce_validate,
    .set = ethnl_set_coalesce,
};

} // namespace vorel
