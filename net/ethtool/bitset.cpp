// Ethtool bit sets: one nested attribute for every set of named bits, in a compact form (value
// and mask bitmaps of u32 words) or a verbose form (a list of bit entries with index and name);
// their sizing, writing, parsing and application to a kernel bitmap.  Bitmaps are arrays of u32
// words: bit i is bit i % 32 of word i / 32.
#include "netlink.h"

#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr unsigned bitset_words(unsigned nbits) { return (nbits + 31) / 32; }

// The mask of the used bits of the last word.
u32 ethnl_lower_bits(unsigned n) { return (n % 32) ? (1u << (n % 32)) - 1 : ~0u; }

bool ethnl_bitmap32_test_bit(const u32 *map, unsigned index) { return map[index / 32] & (1u << (index % 32)); }

void ethnl_bitmap32_set(u32 *map, unsigned index, bool value)
{
    if (value)
        map[index / 32] |= 1u << (index % 32);
    else
        map[index / 32] &= ~(1u << (index % 32));
}

// Clears bits start..end-1; *mod when one of them was set.
void ethnl_bitmap32_clear(u32 *dst, unsigned start, unsigned end, bool *mod)
{
    for (unsigned i = start; i < end; i++) {
        if (ethnl_bitmap32_test_bit(dst, i)) {
            *mod = true;
            ethnl_bitmap32_set(dst, i, false);
        }
    }
}

// Whether any bit from start to end-1 is set.
bool ethnl_bitmap32_not_zero(const u32 *map, unsigned start, unsigned end)
{
    for (unsigned i = start; i < end; i++)
        if (ethnl_bitmap32_test_bit(map, i))
            return true;
    return false;
}

// Whether bits 0..nbits-1 of two bitmaps are equal.
bool ethnl_bitmap32_equal(const u32 *a, const u32 *b, unsigned nbits)
{
    for (unsigned i = 0; i < nbits; i++)
        if (ethnl_bitmap32_test_bit(a, i) != ethnl_bitmap32_test_bit(b, i))
            return false;
    return true;
}

constexpr nla_policy bitset_policy[ETHTOOL_A_BITSET_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_FLAG),
    NLA_POLICY_MAX(NLA_U32, 32767),
    NLA_POLICY(NLA_NESTED),
    NLA_POLICY(NLA_BINARY),
    NLA_POLICY(NLA_BINARY),
};

constexpr nla_policy bit_policy[ETHTOOL_A_BITSET_BIT_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_NUL_STRING),
    NLA_POLICY(NLA_FLAG),
};

// The length of a bit name up to its NUL, at most 32.
unsigned name_len(const char *name) { return unsigned(strnlen(name, ETH_GSTRING_LEN)); }

int parse_nest(nlattr **tb, const nlattr *attr, netlink_extack *extack)
{
    return __nla_parse(tb, ETHTOOL_A_BITSET_MAX, static_cast<const nlattr *>(nla_data(attr)), nla_len(attr),
                       bitset_policy, NL_VALIDATE_STRICT, extack);
}

} // namespace

int ethnl_bitset32_size(const u32 *val, const u32 *mask, unsigned nbits, ethnl_string_array_t names, bool compact)
{
    int len = 0;
    // The list flag (counted as a u32 attribute) when there is no mask.
    if (!mask)
        len += nla_total_size(sizeof(u32));
    len += nla_total_size(sizeof(u32)); // size
    if (compact) {
        unsigned words = bitset_words(nbits);
        len += (mask ? 2 : 1) * nla_total_size(int(words * sizeof(u32)));
    } else {
        int bits_len = 0;
        for (unsigned i = 0; i < nbits; i++) {
            const u32 *which = mask ? mask : val;
            if (!ethnl_bitmap32_test_bit(which, i))
                continue;
            int bit_len = nla_total_size(sizeof(u32)); // index
            if (names)
                bit_len += nla_total_size(int(name_len(names[i])) + 1);
            if (mask && ethnl_bitmap32_test_bit(val, i))
                bit_len += nla_total_size(0);
            bits_len += nla_total_size(bit_len);
        }
        len += nla_total_size(bits_len);
    }
    return nla_total_size(len);
}

int ethnl_bitset_size(const u32 *val, const u32 *mask, unsigned nbits, ethnl_string_array_t names, bool compact)
{
    return ethnl_bitset32_size(val, mask, nbits, names, compact);
}

int ethnl_put_bitset32(skbuff *skb, int attrtype, const u32 *val, const u32 *mask, unsigned nbits,
                       ethnl_string_array_t names, bool compact)
{
    nlattr *nest = nla_nest_start(skb, attrtype);
    if (!nest)
        return -EMSGSIZE;
    if (!mask && nla_put(skb, ETHTOOL_A_BITSET_NOMASK, 0, nullptr))
        goto fail;
    if (nla_put_u32(skb, ETHTOOL_A_BITSET_SIZE, nbits))
        goto fail;
    if (compact) {
        unsigned words = bitset_words(nbits);
        for (int which = 0; which < (mask ? 2 : 1); which++) {
            const u32 *src = which ? mask : val;
            nlattr *a = nla_reserve(skb, which ? ETHTOOL_A_BITSET_MASK : ETHTOOL_A_BITSET_VALUE,
                                    int(words * sizeof(u32)));
            if (!a)
                goto fail;
            auto *dst = static_cast<u32 *>(nla_data(a));
            memcpy(dst, src, words * sizeof(u32));
            if (words)
                dst[words - 1] &= ethnl_lower_bits(nbits);
        }
    } else {
        nlattr *bits = nla_nest_start(skb, ETHTOOL_A_BITSET_BITS);
        if (!bits)
            goto fail;
        for (unsigned i = 0; i < nbits; i++) {
            if (!ethnl_bitmap32_test_bit(mask ? mask : val, i))
                continue;
            nlattr *bit = nla_nest_start(skb, ETHTOOL_A_BITSET_BITS_BIT);
            if (!bit || nla_put_u32(skb, ETHTOOL_A_BITSET_BIT_INDEX, i))
                goto fail;
            if (names) {
                char name[ETH_GSTRING_LEN + 1];
                unsigned n = name_len(names[i]);
                memcpy(name, names[i], n);
                name[n] = '\0';
                if (nla_put(skb, ETHTOOL_A_BITSET_BIT_NAME, int(n + 1), name))
                    goto fail;
            }
            if (mask && ethnl_bitmap32_test_bit(val, i) && nla_put(skb, ETHTOOL_A_BITSET_BIT_VALUE, 0, nullptr))
                goto fail;
            nla_nest_end(skb, bit);
        }
        nla_nest_end(skb, bits);
    }
    nla_nest_end(skb, nest);
    return 0;
fail:
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
}

int ethnl_put_bitset(skbuff *skb, int attrtype, const u32 *val, const u32 *mask, unsigned nbits,
                     ethnl_string_array_t names, bool compact)
{
    return ethnl_put_bitset32(skb, attrtype, val, mask, nbits, names, compact);
}

int ethnl_bitset_is_compact(const nlattr *bitset, bool *compact)
{
    nlattr *tb[ETHTOOL_A_BITSET_MAX + 1];
    int ret = parse_nest(tb, bitset, nullptr);
    if (ret < 0)
        return ret;
    if (tb[ETHTOOL_A_BITSET_BITS]) {
        if (tb[ETHTOOL_A_BITSET_VALUE] || tb[ETHTOOL_A_BITSET_MASK])
            return -EINVAL;
        *compact = false;
        return 0;
    }
    if (!tb[ETHTOOL_A_BITSET_SIZE] || !tb[ETHTOOL_A_BITSET_VALUE])
        return -EINVAL;
    *compact = true;
    return 0;
}

namespace {

// The checks of a compact set against the kernel's nbits bits; the received size in *size.
int ethnl_compact_sanity_checks(unsigned nbits, const nlattr *nest, nlattr **tb, netlink_extack *extack)
{
    bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK];
    if (no_mask && tb[ETHTOOL_A_BITSET_MASK]) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], "mask not allowed in list bitset");
        return -EINVAL;
    }
    if (!tb[ETHTOOL_A_BITSET_SIZE]) {
        nl_set_err_msg_attr(extack, nest, "missing size in compact bitset");
        return -EINVAL;
    }
    if (!tb[ETHTOOL_A_BITSET_VALUE]) {
        nl_set_err_msg_attr(extack, nest, "missing value in compact bitset");
        return -EINVAL;
    }
    if (!no_mask && !tb[ETHTOOL_A_BITSET_MASK]) {
        nl_set_err_msg_attr(extack, nest, "missing mask in compact nonlist bitset");
        return -EINVAL;
    }
    unsigned size = nla_get_u32(tb[ETHTOOL_A_BITSET_SIZE]);
    unsigned words = bitset_words(size);
    if (unsigned(nla_len(tb[ETHTOOL_A_BITSET_VALUE])) != words * sizeof(u32)) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_VALUE], "bitset value length does not match size");
        return -EINVAL;
    }
    if (tb[ETHTOOL_A_BITSET_MASK] && nla_len(tb[ETHTOOL_A_BITSET_MASK]) != nla_len(tb[ETHTOOL_A_BITSET_VALUE])) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], "bitset mask length does not match size");
        return -EINVAL;
    }
    if (size <= nbits)
        return 0;
    const nlattr *test_attr = no_mask ? tb[ETHTOOL_A_BITSET_VALUE] : tb[ETHTOOL_A_BITSET_MASK];
    if (ethnl_bitmap32_not_zero(static_cast<const u32 *>(nla_data(test_attr)), nbits, size)) {
        nl_set_err_msg_attr(extack, test_attr, "cannot modify bits past kernel bitset size");
        return -EINVAL;
    }
    return 0;
}

// One bit entry: its index and its new value.
int ethnl_parse_bit(unsigned *index, bool *val, unsigned nbits, const nlattr *bit_attr, bool is_list,
                    ethnl_string_array_t names, netlink_extack *extack)
{
    if (!(bit_attr->attr_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(extack, bit_attr, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr *tb[ETHTOOL_A_BITSET_BIT_MAX + 1];
    int ret = __nla_parse(tb, ETHTOOL_A_BITSET_BIT_MAX, static_cast<const nlattr *>(nla_data(bit_attr)),
                          nla_len(bit_attr), bit_policy, NL_VALIDATE_STRICT, extack);
    if (ret < 0)
        return ret;
    unsigned idx;
    if (tb[ETHTOOL_A_BITSET_BIT_INDEX]) {
        idx = nla_get_u32(tb[ETHTOOL_A_BITSET_BIT_INDEX]);
        if (idx >= nbits) {
            nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_BIT_INDEX], "bit index too high");
            return -EOPNOTSUPP;
        }
        const nlattr *name = tb[ETHTOOL_A_BITSET_BIT_NAME];
        if (name && names) {
            // The given name, its NUL included, must match the table's.
            const char *text = static_cast<const char *>(nla_data(name));
            unsigned n = unsigned(strnlen(text, size_t(nla_len(name))));
            if (n > ETH_GSTRING_LEN || name_len(names[idx]) != n || memcmp(text, names[idx], n)) {
                nl_set_err_msg_attr(extack, bit_attr, "bit index and name mismatch");
                return -EINVAL;
            }
        }
    } else if (tb[ETHTOOL_A_BITSET_BIT_NAME]) {
        const nlattr *name = tb[ETHTOOL_A_BITSET_BIT_NAME];
        const char *text = static_cast<const char *>(nla_data(name));
        int found = -1;
        // A name longer than 32 characters matches nothing.
        if (names && strnlen(text, size_t(nla_len(name))) <= ETH_GSTRING_LEN) {
            for (unsigned i = 0; i < nbits; i++) {
                if (!strncmp(names[i], text, ETH_GSTRING_LEN)) {
                    found = int(i);
                    break;
                }
            }
        }
        if (found < 0) {
            nl_set_err_msg_attr(extack, name, "bit name not found");
            return -EOPNOTSUPP;
        }
        idx = unsigned(found);
    } else {
        nl_set_err_msg_attr(extack, bit_attr, "neither bit index nor name specified");
        return -EINVAL;
    }
    *index = idx;
    *val = is_list || tb[ETHTOOL_A_BITSET_BIT_VALUE];
    return 0;
}

int ethnl_update_bitset32_verbose(u32 *bitmap, unsigned nbits, nlattr **tb, ethnl_string_array_t names,
                                  netlink_extack *extack, bool *mod)
{
    if (tb[ETHTOOL_A_BITSET_VALUE]) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_VALUE], "value only allowed in compact bitset");
        return -EINVAL;
    }
    if (tb[ETHTOOL_A_BITSET_MASK]) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], "mask only allowed in compact bitset");
        return -EINVAL;
    }
    bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK];
    u32 *saved = nullptr;
    size_t bytes = bitset_words(nbits) * sizeof(u32);
    if (no_mask) {
        saved = static_cast<u32 *>(kmalloc(bytes ? bytes : 1, GFP_KERNEL));
        if (!saved)
            return -ENOMEM;
        memcpy(saved, bitmap, bytes);
        bool dummy = false;
        ethnl_bitmap32_clear(bitmap, 0, nbits, &dummy);
    }
    int ret = 0;
    const nlattr *bit_attr;
    int rem;
    nla_for_each_nested(bit_attr, tb[ETHTOOL_A_BITSET_BITS], rem) {
        if (nla_type(bit_attr) != ETHTOOL_A_BITSET_BITS_BIT) {
            nl_set_err_msg_attr(extack, bit_attr, "only ETHTOOL_A_BITSET_BITS_BIT allowed in ETHTOOL_A_BITSET_BITS");
            ret = -EINVAL;
            goto out;
        }
        unsigned idx;
        bool val;
        ret = ethnl_parse_bit(&idx, &val, nbits, bit_attr, no_mask, names, extack);
        if (ret < 0)
            goto out;
        bool old = ethnl_bitmap32_test_bit(bitmap, idx);
        if (old != val) {
            ethnl_bitmap32_set(bitmap, idx, val);
            if (!no_mask)
                *mod = true;
        }
    }
    if (no_mask && !ethnl_bitmap32_equal(saved, bitmap, nbits))
        *mod = true;
out:
    kfree(saved);
    return ret;
}

int ethnl_update_bitset32_compact(u32 *bitmap, unsigned nbits, const nlattr *nest, nlattr **tb,
                                  netlink_extack *extack, bool *mod)
{
    int ret = ethnl_compact_sanity_checks(nbits, nest, tb, extack);
    if (ret < 0)
        return ret;
    bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK];
    unsigned size = nla_get_u32(tb[ETHTOOL_A_BITSET_SIZE]);
    unsigned m = min(size, nbits);
    const u32 *val = static_cast<const u32 *>(nla_data(tb[ETHTOOL_A_BITSET_VALUE]));
    const u32 *mask = no_mask ? nullptr : static_cast<const u32 *>(nla_data(tb[ETHTOOL_A_BITSET_MASK]));
    unsigned words = bitset_words(m);
    for (unsigned w = 0; w < words; w++) {
        u32 change = mask ? mask[w] : ~0u;
        if (w == words - 1)
            change &= ethnl_lower_bits(m);
        u32 flip = change & (bitmap[w] ^ val[w]);
        if (flip) {
            bitmap[w] ^= flip;
            *mod = true;
        }
    }
    if (no_mask && m < nbits)
        ethnl_bitmap32_clear(bitmap, m, nbits, mod);
    return 0;
}

} // namespace

int ethnl_update_bitset32(u32 *bitmap, unsigned nbits, const nlattr *attr, ethnl_string_array_t names,
                          netlink_extack *extack, bool *mod)
{
    if (!attr)
        return 0;
    if (!(attr->attr_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(extack, attr, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr *tb[ETHTOOL_A_BITSET_MAX + 1];
    int ret = parse_nest(tb, attr, extack);
    if (ret < 0)
        return ret;
    if (tb[ETHTOOL_A_BITSET_BITS])
        return ethnl_update_bitset32_verbose(bitmap, nbits, tb, names, extack, mod);
    return ethnl_update_bitset32_compact(bitmap, nbits, attr, tb, extack, mod);
}

int ethnl_update_bitset(u32 *bitmap, unsigned nbits, const nlattr *attr, ethnl_string_array_t names,
                        netlink_extack *extack, bool *mod)
{
    return ethnl_update_bitset32(bitmap, nbits, attr, names, extack, mod);
}

int ethnl_parse_bitset(u32 *val, u32 *mask, unsigned nbits, const nlattr *attr, ethnl_string_array_t names,
                       netlink_extack *extack)
{
    if (!attr)
        return 0;
    if (!(attr->attr_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(extack, attr, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr *tb[ETHTOOL_A_BITSET_MAX + 1];
    int ret = parse_nest(tb, attr, extack);
    if (ret < 0)
        return ret;
    bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK];
    unsigned words = bitset_words(nbits);
    if (tb[ETHTOOL_A_BITSET_BITS]) {
        if (tb[ETHTOOL_A_BITSET_VALUE]) {
            nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_VALUE], "value only allowed in compact bitset");
            return -EINVAL;
        }
        if (tb[ETHTOOL_A_BITSET_MASK]) {
            nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], "mask only allowed in compact bitset");
            return -EINVAL;
        }
        memset(val, 0, words * sizeof(u32));
        memset(mask, no_mask ? 0xff : 0, words * sizeof(u32));
        const nlattr *bit_attr;
        int rem;
        nla_for_each_nested(bit_attr, tb[ETHTOOL_A_BITSET_BITS], rem) {
            unsigned idx;
            bool bit_val;
            ret = ethnl_parse_bit(&idx, &bit_val, nbits, bit_attr, no_mask, names, extack);
            if (ret < 0)
                return ret;
            if (bit_val)
                ethnl_bitmap32_set(val, idx, true);
            if (!no_mask)
                ethnl_bitmap32_set(mask, idx, true);
        }
        return 0;
    }
    ret = ethnl_compact_sanity_checks(nbits, attr, tb, extack);
    if (ret < 0)
        return ret;
    unsigned size = nla_get_u32(tb[ETHTOOL_A_BITSET_SIZE]);
    unsigned m = min(size, nbits);
    bool dummy = false;
    memset(val, 0, words * sizeof(u32));
    memcpy(val, nla_data(tb[ETHTOOL_A_BITSET_VALUE]), bitset_words(m) * sizeof(u32));
    ethnl_bitmap32_clear(val, m, nbits, &dummy);
    if (no_mask) {
        memset(mask, 0xff, words * sizeof(u32));
    } else {
        memset(mask, 0, words * sizeof(u32));
        memcpy(mask, nla_data(tb[ETHTOOL_A_BITSET_MASK]), bitset_words(m) * sizeof(u32));
        ethnl_bitmap32_clear(mask, m, nbits, &dummy);
    }
    return 0;
}

} // namespace vorel
