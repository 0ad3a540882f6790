// Netlink attribute validation, parsing, reading and writing.  The walk never reads past the
// stream it is given: an attribute is looked at only when its whole header lies inside the
// bytes remaining and its length does not run past them, and every check of a payload stays
// within that length.
#include <vorel/bug.h>
#include <vorel/crash_services.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/nlattr.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

// Payload lengths a kind requires exactly (0: no exact length), by kind.
constexpr u8 nla_attr_len[NLA_TYPE_MAX + 1] = {
    0, 1, 2, 4, 8,    // unspecified, u8, u16, u32, u64
    0, 0, 0, 0, 0, 0, // string, flag, msecs, nested, nested array, NUL string
    0, 1, 2, 4, 8,    // binary, s8, s16, s32, s64
    0, 0, 2, 4, 0, 0, // bit field, reject, be16, be32, sint, uint
};

// The smallest payload of each kind (0: none of its own), by kind.
constexpr u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
    0, 1, 2, 4, 8,    // unspecified, u8, u16, u32, u64
    1, 0, 8, 0, 0, 0, // string, flag, msecs, nested, nested array, NUL string
    0, 1, 2, 4, 8,    // binary, s8, s16, s32, s64
    8, 0, 2, 4, 4, 4, // bit field, reject, be16, be32, sint, uint
};

const char *comm() { return task_comm(current); }

// An integer payload of the checks: a policy whose len is below the kind's size lets a shorter
// payload through, so the read stops at the payload (the missing bytes read as 0).
template <typename T> T payload(const nlattr *nla)
{
    T v{};
    nla_memcpy(&v, nla, sizeof(T));
    return v;
}

// The integer kinds of the range checks: unsigned (the binary kind's value is its length) and
// signed.  The mask check takes the unsigned ones with a value of their own.
bool unsigned_kind(u8 kind)
{
    switch (kind) {
    case NLA_U8:
    case NLA_U16:
    case NLA_U32:
    case NLA_U64:
    case NLA_MSECS:
    case NLA_UINT:
    case NLA_BE16:
    case NLA_BE32:
    case NLA_BINARY:
        return true;
    default:
        return false;
    }
}
bool signed_kind(u8 kind)
{
    return kind == NLA_S8 || kind == NLA_S16 || kind == NLA_S32 || kind == NLA_S64 || kind == NLA_SINT;
}

// Widens each unsigned kind to one 64-bit value in host order, so a single comparison against the
// range or mask serves them all. A kind that unsigned_kind accepts but that has no case here is
// read as eight bytes.
u64 payload_unsigned(const nlattr *nla, u8 kind)
{
    switch (kind) {
    case NLA_U8:
        return payload<u8>(nla);
    case NLA_U16:
        return payload<u16>(nla);
    case NLA_U32:
        return payload<u32>(nla);
    case NLA_UINT:
        // The width comes from the payload itself, which validate_nla has already held to 4 or 8
        // bytes.
        return nla_len(nla) == 4 ? payload<u32>(nla) : payload<u64>(nla);
    case NLA_BE16:
        // The bounds are in host order, so the value is converted before it is compared: the bytes
        // 01 00 give 256, not 1.
        return be16_to_cpu(payload<be16>(nla));
    case NLA_BE32:
        return be32_to_cpu(payload<be32>(nla));
    case NLA_BINARY:
        return u64(nla_len(nla));
    default: // u64, msecs
        return payload<u64>(nla);
    }
}

s64 payload_signed(const nlattr *nla, u8 kind)
{
    switch (kind) {
    case NLA_S8:
        return payload<s8>(nla);
    case NLA_S16:
        return payload<s16>(nla);
    case NLA_S32:
        return payload<s32>(nla);
    case NLA_SINT:
        // The four-byte form is read as s32 first so that its sign is carried up: ff ff ff ff
        // becomes -1, not 4294967295.
        return nla_len(nla) == 4 ? payload<s32>(nla) : payload<s64>(nla);
    default: // s64
        return payload<s64>(nla);
    }
}

// Refuses selector bits outside valid and value bits that are not selected. With valid 0x3 and
// selector 0x1, value 0x2 fails because bit 1 was not selected. A zero valid mask refuses
// everything. The copy takes the whole structure without looking at the length, so the caller
// checks the length first.
int validate_nla_bitfield32(const nlattr *nla, u32 valid)
{
    nla_bitfield32 bf;
    memcpy(&bf, nla_data(nla), sizeof(bf));
    if (!valid || (bf.selector & ~valid) || (bf.value & ~(valid & bf.selector)))
        return -EINVAL;
    return 0;
}

int nla_validate_range_unsigned(const nla_policy *pt, const nlattr *nla, netlink_extack *extack, unsigned validate)
{
    u64 value = payload_unsigned(nla, pt->type);
    nla_range_unsigned range;
    nla_get_range_unsigned(pt, &range);
    // Only a binary payload above the maximum takes this lenient path: with a maximum of 16, a
    // 20-byte payload is logged and accepted unless strict attributes are asked for. One below the
    // minimum still falls to the range check and gets -ERANGE.
    if (pt->check_kind == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->type == NLA_BINARY && value > range.max) {
        pr_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n", comm(), pt->type);
        if (validate & NL_VALIDATE_STRICT_ATTRS) {
            nl_set_err_msg_attr_pol(extack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
        return 0;
    }
    if (value < range.min || value > range.max) {
        nl_set_err_msg_attr_pol(extack, nla, pt,
                                pt->type == NLA_BINARY ? "binary attribute size out of range" : "integer out of range");
        return -ERANGE;
    }
    return 0;
}

int nla_validate_range_signed(const nla_policy *pt, const nlattr *nla, netlink_extack *extack)
{
    s64 value = payload_signed(nla, pt->type);
    nla_range_signed range;
    nla_get_range_signed(pt, &range);
    if (value < range.min || value > range.max) {
        nl_set_err_msg_attr_pol(extack, nla, pt, "integer out of range");
        return -ERANGE;
    }
    return 0;
}

// Picks signed or unsigned comparison by kind. A policy that puts a range on any other kind, such
// as a string or a nest, is a mistake in the policy table, so it warns and refuses the attribute.
int nla_validate_int_range(const nla_policy *pt, const nlattr *nla, netlink_extack *extack, unsigned validate)
{
    if (unsigned_kind(pt->type))
        return nla_validate_range_unsigned(pt, nla, extack, validate);
    if (signed_kind(pt->type))
        return nla_validate_range_signed(pt, nla, extack);
    WARN_ON(1);
    return -EINVAL;
}

int nla_validate_mask(const nla_policy *pt, const nlattr *nla, netlink_extack *extack)
{
    // These kinds cannot carry a mask: a binary payload's value here would be its length. They are
    // refused without a message in extack.
    if (!unsigned_kind(pt->type) || pt->type == NLA_BINARY || pt->type == NLA_MSECS)
        return -EINVAL;
    u64 value = payload_unsigned(nla, pt->type);
    // The mask is widened before it is inverted, so the inversion covers all 64 bits of value.
    // With mask 0x0f, value 0x12 leaves 0x10 and is refused.
    if (value & ~u64(pt->mask)) {
        nl_set_err_msg_attr(extack, nla, "reserved bit set");
        return -EINVAL;
    }
    return 0;
}

// The elements of a nested array: each one's payload is an attribute stream of the nested
// policy.  Empty elements are allowed; an element too short for one header is not.
int nla_validate_array(const nlattr *head, int len, int maxtype, const nla_policy *policy, netlink_extack *extack,
                       unsigned validate, unsigned depth)
{
    const nlattr *entry;
    int rem;
    nla_for_each_attr(entry, head, len, rem)
    {
        if (nla_len(entry) == 0)
            continue;
        if (nla_len(entry) < NLA_HDRLEN) {
            nl_set_err_msg_attr_pol(extack, entry, policy, "Array element too short");
            return -ERANGE;
        }
        // Without a policy the elements get only the length checks above. With one, each element
        // is walked one level deeper, which is what bounds the recursion through arrays.
        if (policy) {
            int err = __nla_validate_parse(static_cast<const nlattr *>(nla_data(entry)), nla_len(entry), maxtype,
                                           policy, validate, extack, nullptr, depth + 1);
            if (err < 0)
                return err;
        }
    }
    return 0;
}

// One attribute against its policy entry; type is within 1..maxtype.
int validate_nla(const nlattr *nla, int maxtype, const nla_policy *policy, unsigned validate, netlink_extack *extack,
                 unsigned depth)
{
    int type = nla_type(nla);
    int attrlen = nla_len(nla);
    const nla_policy *pt = &policy[type];
    int err = -ERANGE;

    // Entry 0 describes no attribute, so it can hold the type from which checking turns strict.
    // With strict_from 5, type 4 keeps the caller's flags and type 5 gains the strict ones. Only
    // this call's copy of validate changes, so the strictness reaches attributes nested below this
    // one but not its siblings.
    if (policy[0].strict_from && type >= policy[0].strict_from)
        validate |= NL_VALIDATE_STRICT;

    // The kind indexes both length tables, which end at NLA_TYPE_MAX, so this has to come before
    // the first lookup.
    BUG_ON(pt->type > NLA_TYPE_MAX);

    // Without strict attributes a wrong length is only logged, and the minimum in the switch below
    // decides. A u8 attribute with 4 payload bytes then passes, and its first byte is the value
    // checked.
    if (nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type]) {
        pr_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n", comm(), type);
        if (validate & NL_VALIDATE_STRICT_ATTRS) {
            nl_set_err_msg_attr_pol(extack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
    }

    if (validate & NL_VALIDATE_NESTED) {
        bool nested_kind = pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY;
        if (nested_kind && !(nla->attr_type & NLA_F_NESTED)) {
            nl_set_err_msg_attr_pol(extack, nla, pt, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        // Unspecified kinds are exempt, since their policy does not say whether the payload is a
        // nest.
        if (!nested_kind && pt->type != NLA_UNSPEC && (nla->attr_type & NLA_F_NESTED)) {
            nl_set_err_msg_attr_pol(extack, nla, pt, "NLA_F_NESTED not expected");
            return -EINVAL;
        }
    }

    switch (pt->type) {
    case NLA_REJECT:
        // A message of the policy's own replaces the general one at out_err; the result is -EINVAL
        // either way.
        if (extack && pt->reject_message) {
            nl_set_err_msg_attr(extack, nla, pt->reject_message);
            return -EINVAL;
        }
        err = -EINVAL;
        goto out_err;

    case NLA_FLAG:
        if (attrlen > 0)
            goto out_err;
        break;

    case NLA_SINT:
    case NLA_UINT:
        if (attrlen != 4 && attrlen != 8) {
            nl_set_err_msg_attr_pol(extack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
        break;

    case NLA_BITFIELD32:
        // The exact size is required here because validate_nla_bitfield32 copies the full
        // structure.
        if (attrlen != int(sizeof(nla_bitfield32)))
            goto out_err;
        err = validate_nla_bitfield32(nla, pt->bitfield32_valid);
        if (err)
            goto out_err;
        break;

    case NLA_NUL_STRING:
        // The terminator has to appear within the allowed text plus one byte. With len 4 and a
        // 10-byte payload, only the first 5 bytes are searched. An empty payload has no terminator
        // and is refused.
        if (int minlen = pt->len ? min(int(pt->len) + 1, attrlen) : attrlen;
            !minlen || !memchr(nla_data(nla), '\0', size_t(minlen))) {
            err = -EINVAL;
            goto out_err;
        }
        // The string limit below applies as well, so an early terminator does not excuse a payload
        // that is too long overall. err is still -ERANGE at this point.
        fallthrough;
    case NLA_STRING:
        if (attrlen < 1)
            goto out_err;
        if (pt->len) {
            // One trailing NUL is not counted against the limit: with len 4, both the four bytes
            // of "eth0" and the same text with its terminator pass. An attrlen of at least 1 makes
            // the index valid.
            if (static_cast<const char *>(nla_data(nla))[attrlen - 1] == '\0')
                attrlen--;
            if (attrlen > pt->len)
                goto out_err;
        }
        break;

    case NLA_BINARY:
        if (pt->len && attrlen > pt->len)
            goto out_err;
        break;

    case NLA_NESTED:
        // An empty nest is valid; one with some bytes must have room for at least a header.
        if (attrlen == 0)
            break;
        if (attrlen < NLA_HDRLEN)
            goto out_err;
        if (pt->nested_policy) {
            // For a nest, len is the highest attribute type of the inner policy, not a byte count.
            // The inner walk has set its own message, so a failure returns directly instead of
            // going through out_err, which would replace it.
            err = __nla_validate_parse(static_cast<const nlattr *>(nla_data(nla)), attrlen, pt->len, pt->nested_policy,
                                       validate, extack, nullptr, depth + 1);
            if (err < 0)
                return err;
        }
        break;

    case NLA_NESTED_ARRAY:
        if (attrlen == 0)
            break;
        if (attrlen < NLA_HDRLEN)
            goto out_err;
        err = nla_validate_array(static_cast<const nlattr *>(nla_data(nla)), attrlen, pt->len, pt->nested_policy,
                                 extack, validate, depth);
        if (err < 0)
            return err;
        break;

    case NLA_UNSPEC:
        if (validate & NL_VALIDATE_UNSPEC) {
            nl_set_err_msg_attr(extack, nla, "Unsupported attribute");
            return -EINVAL;
        }
        // Here len is a minimum, whereas for strings and binary payloads it is a maximum.
        if (attrlen < pt->len)
            goto out_err;
        break;

    default: {
        // A len in the policy replaces the kind's own minimum, even when it is smaller.
        int minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
        if (attrlen < minlen)
            goto out_err;
    }
    }

    // Value checks come after the length checks, because payload_unsigned and payload_signed pick
    // the width of some kinds from a length already found valid.
    switch (pt->check_kind) {
    case NLA_VALIDATE_NONE:
        break;
    case NLA_VALIDATE_RANGE:
    case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
    case NLA_VALIDATE_MIN:
    case NLA_VALIDATE_MAX:
    case NLA_VALIDATE_RANGE_PTR:
        err = nla_validate_int_range(pt, nla, extack, validate);
        if (err)
            return err;
        break;
    case NLA_VALIDATE_MASK:
        err = nla_validate_mask(pt, nla, extack);
        if (err)
            return err;
        break;
    case NLA_VALIDATE_FUNCTION:
        if (pt->validate) {
            // Only a negative result refuses the attribute; a positive one is dropped and the
            // attribute passes.
            err = pt->validate(nla, extack);
            if (err < 0)
                return err;
        }
        break;
    }
    return 0;

out_err:
    nl_set_err_msg_attr_pol(extack, nla, pt, "Attribute failed policy validation");
    return err;
}

} // namespace

void nla_get_range_unsigned(const nla_policy *pt, nla_range_unsigned *range)
{
    // Set before the switch so that an unexpected kind leaves the caller with the defined range
    // 0..0 after the warning.
    range->min = 0;
    range->max = 0;
    switch (pt->type) {
    case NLA_U8:
        range->max = 0xff;
        break;
    case NLA_U16:
    case NLA_BE16:
    case NLA_BINARY:
        range->max = 0xffff;
        break;
    case NLA_U32:
    case NLA_BE32:
        range->max = 0xffffffff;
        break;
    case NLA_U64:
    case NLA_UINT:
    case NLA_MSECS:
        range->max = ~u64(0);
        break;
    default:
        WARN_ON(1);
        return;
    }

    switch (pt->check_kind) {
    case NLA_VALIDATE_RANGE:
    case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
    case NLA_VALIDATE_MIN:
    case NLA_VALIDATE_MAX:
        // The in-entry bounds of an unsigned kind cannot be negative.
        WARN_ON_ONCE(pt->min < 0 || pt->max < 0);
        break;
    default:
        break;
    }

    // Starts from the full range of the kind and replaces only the bounds the policy gives: a u8
    // with a minimum of 10 and no maximum ends as 10..255.
    switch (pt->check_kind) {
    case NLA_VALIDATE_RANGE:
    case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
        range->min = u64(s64(pt->min));
        range->max = u64(s64(pt->max));
        break;
    case NLA_VALIDATE_RANGE_PTR:
        *range = *pt->range;
        break;
    case NLA_VALIDATE_MIN:
        range->min = u64(s64(pt->min));
        break;
    case NLA_VALIDATE_MAX:
        range->max = u64(s64(pt->max));
        break;
    default:
        break;
    }
}

// Signed counterpart of nla_get_range_unsigned: the kind's natural limits first, then the policy's
// bounds over them. An s8 with a maximum of 5 ends as -128..5.
void nla_get_range_signed(const nla_policy *pt, nla_range_signed *range)
{
    switch (pt->type) {
    case NLA_S8:
        range->min = -128;
        range->max = 127;
        break;
    case NLA_S16:
        range->min = -32768;
        range->max = 32767;
        break;
    case NLA_S32:
        // Written as a subtraction because 2147483648 does not fit in an int, so the minimum
        // cannot be formed by negating it as one.
        range->min = -2147483647 - 1;
        range->max = 2147483647;
        break;
    case NLA_S64:
    case NLA_SINT:
        // The shift is done unsigned, and the maximum is worked out before the conversion, so no
        // signed arithmetic overflows.
        range->min = s64(u64(1) << 63);
        range->max = s64((u64(1) << 63) - 1);
        break;
    default:
        range->min = 0;
        range->max = 0;
        WARN_ON(1);
        return;
    }

    switch (pt->check_kind) {
    case NLA_VALIDATE_RANGE:
        range->min = pt->min;
        range->max = pt->max;
        break;
    case NLA_VALIDATE_RANGE_PTR:
        *range = *pt->range_signed;
        break;
    case NLA_VALIDATE_MIN:
        range->min = pt->min;
        break;
    case NLA_VALIDATE_MAX:
        range->max = pt->max;
        break;
    default:
        break;
    }
}

// Adds up aligned attribute sizes, header included, over n entries. For each entry the policy's
// len comes first, then the kind's exact length, then its minimum. A plain u8 adds 8 (4 + 1,
// rounded up) and a plain u64 adds 12. An entry with none of the three, such as a flag, adds
// nothing.
int nla_policy_len(const nla_policy *p, int n)
{
    int len = 0;
    for (int i = 0; i < n; i++, p++) {
        if (p->len)
            len += nla_total_size(p->len);
        else if (nla_attr_len[p->type])
            len += nla_total_size(nla_attr_len[p->type]);
        else if (nla_attr_minlen[p->type])
            len += nla_total_size(nla_attr_minlen[p->type]);
    }
    return len;
}

int __nla_validate_parse(const nlattr *head, int len, int maxtype, const nla_policy *policy, unsigned validate,
                         netlink_extack *extack, nlattr **tb, unsigned depth)
{
    // Nests and arrays come back here through validate_nla with depth + 1, so this bounds the
    // stack that a deeply nested message can use.
    if (depth >= MAX_POLICY_RECURSION_DEPTH) {
        nl_set_err_msg(extack, "allowed policy recursion depth exceeded");
        return -EINVAL;
    }
    // Clearing all maxtype + 1 slots first lets the caller read a null entry as an absent
    // attribute.
    if (tb)
        memset(tb, 0, sizeof(*tb) * size_t(maxtype + 1));

    const nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem)
    {
        int type = nla_type(nla);
        // Type 0 and types above maxtype have no policy entry and no slot in tb, so they must be
        // refused or skipped before either is indexed.
        if (type == 0 || type > maxtype) {
            if (validate & NL_VALIDATE_MAXTYPE) {
                nl_set_err_msg_attr(extack, nla, "Unknown attribute type");
                return -EINVAL;
            }
            continue;
        }
        if (policy) {
            int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
            if (err < 0)
                return err;
        }
        // Stored only after validation. A repeated type overwrites the earlier one, so the last
        // wins. The entries point into the stream and hold only as long as it does.
        if (tb)
            tb[type] = const_cast<nlattr *>(nla);
    }

    // Leftover bytes are ones that cannot form another attribute. They are logged and noted in
    // extack in each case, but are an error only under NL_VALIDATE_TRAILING.
    if (unlikely(rem > 0)) {
        pr_warn_ratelimited("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem, comm());
        nl_set_err_msg(extack, "bytes leftover after parsing attributes");
        if (validate & NL_VALIDATE_TRAILING)
            return -EINVAL;
    }
    return 0;
}

int __nla_parse(nlattr **tb, int maxtype, const nlattr *head, int len, const nla_policy *policy, unsigned validate,
                netlink_extack *extack)
{
    return __nla_validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

int __nla_validate(const nlattr *head, int len, int maxtype, const nla_policy *policy, unsigned validate,
                   netlink_extack *extack)
{
    return __nla_validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

// Returns the first attribute of the type, whereas a parse into tb keeps the last. No policy is
// applied, so the caller still has to check the payload length.
nlattr *nla_find(const nlattr *head, int len, int attrtype)
{
    const nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem)
    {
        if (nla_type(nla) == attrtype)
            return const_cast<nlattr *>(nla);
    }
    return nullptr;
}

int nla_memcpy(void *dest, const nlattr *src, int count)
{
    // Copies no more than the payload holds and zeroes the rest of dest. With count 8 and a 4-byte
    // payload, 4 bytes are copied, 4 are cleared and 4 is returned.
    int minlen = min(count, nla_len(src));
    memcpy(dest, nla_data(src), size_t(minlen));
    if (count > minlen)
        memset(static_cast<u8 *>(dest) + minlen, 0, size_t(count - minlen));
    return minlen;
}

u64 nla_get_u64(const nlattr *nla)
{
    // Attributes are aligned to 4 bytes only, so the value is copied out instead of being read in
    // place as a u64.
    u64 v = 0;
    nla_memcpy(&v, nla, sizeof(v));
    return v;
}

ssize_t nla_strscpy(char *dst, const nlattr *nla, size_t dstsize)
{
    // On this return dst is left untouched, not even terminated.
    if (dstsize == 0 || WARN_ON_ONCE(dstsize > 0xffff))
        return -E2BIG;
    size_t srclen = size_t(nla_len(nla));
    const char *src = static_cast<const char *>(nla_data(nla));
    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;
    size_t len;
    ssize_t ret;
    // One byte is kept for the terminator: "abcdef" into 4 bytes stores "abc" and returns -E2BIG,
    // so a truncated copy is still a usable string.
    if (srclen >= dstsize) {
        len = dstsize - 1;
        ret = -E2BIG;
    } else {
        len = srclen;
        ret = ssize_t(len);
    }
    memcpy(dst, src, len);
    // Clears everything after the text, not just one terminator, so no stale bytes remain in dst.
    memset(dst + len, 0, dstsize - len);
    return ret;
}

// The payload need not be terminated, so one byte more is allocated and a NUL is added. Returns
// null when the allocation fails; otherwise the caller frees the copy with kfree.
char *nla_strdup(const nlattr *nla, gfp_t flags)
{
    size_t srclen = size_t(nla_len(nla));
    const char *src = static_cast<const char *>(nla_data(nla));
    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;
    auto *dst = static_cast<char *>(kmalloc(srclen + 1, flags));
    if (dst) {
        memcpy(dst, src, srclen);
        dst[srclen] = '\0';
    }
    return dst;
}

// Lengths are compared first and the bytes only when they are equal, which keeps memcmp inside the
// payload. The sign is therefore not alphabetical order: "zz" against "aaa" gives -1.
int nla_memcmp(const nlattr *nla, const void *data, size_t size)
{
    int d = nla_len(nla) - int(size);
    if (d == 0)
        d = memcmp(nla_data(nla), data, size);
    return d;
}

int nla_strcmp(const nlattr *nla, const char *str)
{
    int len = int(strlen(str));
    const char *buf = static_cast<const char *>(nla_data(nla));
    int attrlen = nla_len(nla);
    // Drops all trailing NULs, so "eth0" padded with two of them shrinks from 6 to 4 and equals
    // "eth0".
    while (attrlen > 0 && buf[attrlen - 1] == '\0')
        attrlen--;
    int d = attrlen - len;
    if (d == 0)
        d = memcmp(buf, str, size_t(len));
    return d;
}

// The caller must have made sure of the tail room, as the result of skb_put is used unchecked. The
// payload is not cleared and has to be filled by the caller.
nlattr *__nla_reserve(skbuff *skb, int attrtype, int attrlen)
{
    auto *nla = reinterpret_cast<nlattr *>(skb_put(skb, unsigned(nla_total_size(attrlen))));
    nla->attr_type = u16(attrtype);
    nla->attr_len = u16(nla_attr_size(attrlen));
    // The stored length leaves out the padding, so the padding is zeroed to keep old buffer
    // contents out of the message. For 5 payload bytes attr_len is 9, the space taken is 12, and 3
    // bytes are cleared.
    memset(reinterpret_cast<u8 *>(nla) + nla->attr_len, 0, size_t(nla_padlen(attrlen)));
    return nla;
}

nlattr *nla_reserve(skbuff *skb, int attrtype, int attrlen)
{
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return nullptr;
    return __nla_reserve(skb, attrtype, attrlen);
}

void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data)
{
    nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
    memcpy(nla_data(nla), data, size_t(attrlen));
}

int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data)
{
    // The room is checked for header, payload and padding before anything is written, so on
    // -EMSGSIZE the buffer is unchanged.
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return -EMSGSIZE;
    __nla_put(skb, attrtype, attrlen, data);
    return 0;
}

void *__nla_reserve_nohdr(skbuff *skb, int attrlen)
{
    u8 *start = skb_put(skb, unsigned(NLA_ALIGN(attrlen)));
    // Clears the aligned size, padding included: 5 bytes requested means 8 reserved and zeroed.
    memset(start, 0, size_t(NLA_ALIGN(attrlen)));
    return start;
}

void *nla_reserve_nohdr(skbuff *skb, int attrlen)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data)
{
    void *start = __nla_reserve_nohdr(skb, attrlen);
    memcpy(start, data, size_t(attrlen));
}

int nla_put_nohdr(skbuff *skb, int attrlen, const void *data)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}

int nla_append(skbuff *skb, int attrlen, const void *data)
{
    // The test uses the aligned size although only attrlen bytes are added: 5 bytes need 8 free,
    // yet the data grows by 5 and no padding follows.
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    memcpy(skb_put(skb, unsigned(attrlen)), data, size_t(attrlen));
    return 0;
}

int __nlmsg_parse(const nlmsghdr *nlh, int hdrlen, nlattr **tb, int maxtype, const nla_policy *policy,
                  unsigned validate, netlink_extack *extack)
{
    // Has to come first: with a message shorter than the family header, the attribute start and
    // length worked out below would not lie within it.
    if (nlmsg_len(nlh) < hdrlen) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy, validate,
                       extack);
}

} // namespace vorel
