// Netlink attributes: type-length-value records carried in netlink messages, possibly nested,
// each padded to a multiple of 4 bytes.  A policy (an array indexed by attribute type) names
// each type's kind and checks; the parser validates a stream against it, strictly or
// liberally, fills a table indexed by type and reports a refusal through the caller's
// extended acknowledgement.  Writers append attributes to a socket buffer.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/gfp.h>
#include <vorel/netlink.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>
#include <vorel/types.h>

namespace vorel {

// The attribute header; the payload follows.  Host byte order.
struct nlattr {
    u16 attr_len;  // header plus payload, at least 4
    u16 attr_type; // type in bits 0-13, flags above
};
static_assert(sizeof(nlattr) == 4);

constexpr u16 NLA_F_NESTED = 0x8000;        // the payload is a stream of attributes
constexpr u16 NLA_F_NET_BYTEORDER = 0x4000; // ignored here
constexpr u16 NLA_TYPE_MASK = 0x3fff;
constexpr int NLA_ALIGNTO = 4;
constexpr int NLA_HDRLEN = 4;

constexpr int NLA_ALIGN(int len) { return (len + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1); }
constexpr int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
constexpr int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
constexpr int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }

// Policy kinds.
enum : u8 {
    NLA_UNSPEC = 0,
    NLA_U8 = 1,
    NLA_U16 = 2,
    NLA_U32 = 3,
    NLA_U64 = 4,
    NLA_STRING = 5,
    NLA_FLAG = 6,
    NLA_MSECS = 7,
    NLA_NESTED = 8,
    NLA_NESTED_ARRAY = 9,
    NLA_NUL_STRING = 10,
    NLA_BINARY = 11,
    NLA_S8 = 12,
    NLA_S16 = 13,
    NLA_S32 = 14,
    NLA_S64 = 15,
    NLA_BITFIELD32 = 16,
    NLA_REJECT = 17,
    NLA_BE16 = 18,
    NLA_BE32 = 19,
    NLA_SINT = 20,
    NLA_UINT = 21,
};
constexpr u8 NLA_TYPE_MAX = NLA_UINT;

// Further checks of a policy entry.
enum : u8 {
    NLA_VALIDATE_NONE = 0,
    NLA_VALIDATE_RANGE = 1,
    NLA_VALIDATE_RANGE_WARN_TOO_LONG = 2, // binary: too long only warns (refused strictly)
    NLA_VALIDATE_MIN = 3,
    NLA_VALIDATE_MAX = 4,
    NLA_VALIDATE_MASK = 5,
    NLA_VALIDATE_RANGE_PTR = 6,
    NLA_VALIDATE_FUNCTION = 7,
};

// Validation flags of the parser.
constexpr unsigned NL_VALIDATE_TRAILING = 0x1;     // bytes after the last attribute are an error
constexpr unsigned NL_VALIDATE_MAXTYPE = 0x2;      // types 0 and above the maximum are an error
constexpr unsigned NL_VALIDATE_UNSPEC = 0x4;       // attributes of the unspecified kind are an error
constexpr unsigned NL_VALIDATE_STRICT_ATTRS = 0x8; // a wrong exact length is an error
constexpr unsigned NL_VALIDATE_NESTED = 0x10;      // NLA_F_NESTED must match the kind
constexpr unsigned NL_VALIDATE_STRICT = 0x1f;
constexpr unsigned NL_VALIDATE_LIBERAL = 0;

// Nested validation may go this many levels deep (depths 0 to 9).
constexpr unsigned MAX_POLICY_RECURSION_DEPTH = 10;

struct nla_range_unsigned {
    u64 min, max;
};
struct nla_range_signed {
    s64 min, max;
};

struct nla_policy {
    u8 type;       // the kind
    u8 check_kind; // NLA_VALIDATE_*
    u16 len;       // kind-specific length limit; maximum type of a nested policy
    union {
        struct {
            s16 min, max;
        };
        u16 strict_from; // entry 0: types from here on are always checked strictly
        const nla_range_unsigned *range;
        const nla_range_signed *range_signed;
        u32 mask;
        int (*validate)(const nlattr *attr, netlink_extack *extack);
        const nla_policy *nested_policy;
        const char *reject_message;
        u32 bitfield32_valid;
    };
};
static_assert(sizeof(nla_policy) == 8);

// Policy entries.
constexpr nla_policy NLA_POLICY(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}
constexpr nla_policy NLA_POLICY_RANGE(u8 type, s16 min, s16 max, u8 check_kind = NLA_VALIDATE_RANGE)
{
    nla_policy p = NLA_POLICY(type);
    p.check_kind = check_kind;
    p.min = min;
    p.max = max;
    return p;
}
constexpr nla_policy NLA_POLICY_MIN(u8 type, s16 min) { return NLA_POLICY_RANGE(type, min, 0, NLA_VALIDATE_MIN); }
constexpr nla_policy NLA_POLICY_MAX(u8 type, s16 max) { return NLA_POLICY_RANGE(type, 0, max, NLA_VALIDATE_MAX); }
constexpr nla_policy NLA_POLICY_FULL_RANGE(u8 type, const nla_range_unsigned *range)
{
    nla_policy p = NLA_POLICY(type);
    p.check_kind = NLA_VALIDATE_RANGE_PTR;
    p.range = range;
    return p;
}
constexpr nla_policy NLA_POLICY_FULL_RANGE_SIGNED(u8 type, const nla_range_signed *range)
{
    nla_policy p = NLA_POLICY(type);
    p.check_kind = NLA_VALIDATE_RANGE_PTR;
    p.range_signed = range;
    return p;
}
constexpr nla_policy NLA_POLICY_MASK(u8 type, u32 mask)
{
    nla_policy p = NLA_POLICY(type);
    p.check_kind = NLA_VALIDATE_MASK;
    p.mask = mask;
    return p;
}
constexpr nla_policy NLA_POLICY_VALIDATE_FN(u8 type, int (*fn)(const nlattr *, netlink_extack *), u16 len = 0)
{
    nla_policy p = NLA_POLICY(type, len);
    p.check_kind = NLA_VALIDATE_FUNCTION;
    p.validate = fn;
    return p;
}
constexpr nla_policy NLA_POLICY_NESTED(const nla_policy *policy, u16 maxtype, u8 kind = NLA_NESTED)
{
    nla_policy p = NLA_POLICY(kind, maxtype);
    p.nested_policy = policy;
    return p;
}
constexpr nla_policy NLA_POLICY_NESTED_ARRAY(const nla_policy *policy, u16 maxtype)
{
    return NLA_POLICY_NESTED(policy, maxtype, NLA_NESTED_ARRAY);
}
constexpr nla_policy NLA_POLICY_BITFIELD32(u32 valid)
{
    nla_policy p = NLA_POLICY(NLA_BITFIELD32);
    p.bitfield32_valid = valid;
    return p;
}
constexpr nla_policy NLA_POLICY_REJECT(const char *message = nullptr)
{
    nla_policy p = NLA_POLICY(NLA_REJECT);
    p.reject_message = message;
    return p;
}
// Entry 0 of a policy.
constexpr nla_policy NLA_POLICY_STRICT_FROM(u16 type)
{
    nla_policy p{};
    p.strict_from = type;
    return p;
}

// The payload of a 32-bit bit field.
struct nla_bitfield32 {
    u32 value;
    u32 selector;
};

// ---- Reading ---------------------------------------------------------------------------

inline int nla_type(const nlattr *nla) { return nla->attr_type & NLA_TYPE_MASK; }
inline void *nla_data(const nlattr *nla) { return reinterpret_cast<u8 *>(const_cast<nlattr *>(nla)) + NLA_HDRLEN; }
inline int nla_len(const nlattr *nla) { return nla->attr_len - NLA_HDRLEN; }
// Whether a whole attribute starts at nla within remaining bytes.
inline bool nla_ok(const nlattr *nla, int remaining)
{
    return remaining >= int(sizeof(*nla)) && nla->attr_len >= sizeof(*nla) && nla->attr_len <= remaining;
}
inline nlattr *nla_next(const nlattr *nla, int *remaining)
{
    int total = NLA_ALIGN(nla->attr_len);
    *remaining -= total;
    return reinterpret_cast<nlattr *>(reinterpret_cast<u8 *>(const_cast<nlattr *>(nla)) + total);
}
#define nla_for_each_attr(pos, head, len, rem)                                                     \
    for (pos = (head), rem = (len); ::vorel::nla_ok(pos, rem); pos = ::vorel::nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem)                                                         \
    nla_for_each_attr(pos, static_cast<::vorel::nlattr *>(::vorel::nla_data(nla)), ::vorel::nla_len(nla), rem)

nlattr *nla_find(const nlattr *head, int len, int attrtype);
// Copies min(count, payload) bytes and zero-fills the rest of count; returns the bytes copied.
int nla_memcpy(void *dest, const nlattr *src, int count);
// The payload as a string (a final NUL not counted) into dst: its length, or -E2BIG when it
// was cut to size - 1 bytes or size is 0 or above 65535.  The rest of dst is zero-filled.
ssize_t nla_strscpy(char *dst, const nlattr *nla, size_t dstsize);
char *nla_strdup(const nlattr *nla, gfp_t flags);
int nla_memcmp(const nlattr *nla, const void *data, size_t size);
int nla_strcmp(const nlattr *nla, const char *str);

inline u8 nla_get_u8(const nlattr *nla) { return *static_cast<const u8 *>(nla_data(nla)); }
inline u16 nla_get_u16(const nlattr *nla)
{
    u16 v;
    memcpy(&v, nla_data(nla), sizeof(v));
    return v;
}
inline u32 nla_get_u32(const nlattr *nla)
{
    u32 v;
    memcpy(&v, nla_data(nla), sizeof(v));
    return v;
}
u64 nla_get_u64(const nlattr *nla);
inline s8 nla_get_s8(const nlattr *nla) { return s8(nla_get_u8(nla)); }
inline s16 nla_get_s16(const nlattr *nla) { return s16(nla_get_u16(nla)); }
inline s32 nla_get_s32(const nlattr *nla) { return s32(nla_get_u32(nla)); }
inline s64 nla_get_s64(const nlattr *nla) { return s64(nla_get_u64(nla)); }
inline be16 nla_get_be16(const nlattr *nla) { return be16{nla_get_u16(nla)}; }
inline be32 nla_get_be32(const nlattr *nla) { return be32{nla_get_u32(nla)}; }
// A variable-width unsigned payload (NLA_UINT): 4 or 8 bytes.
inline u64 nla_get_uint(const nlattr *nla) { return nla_len(nla) == int(sizeof(u32)) ? nla_get_u32(nla) : nla_get_u64(nla); }

// ---- Policies and parsing --------------------------------------------------------------

// Largest message space n attributes of the policy can take.
int nla_policy_len(const nla_policy *policy, int n);
// The effective range of an integer entry.
void nla_get_range_unsigned(const nla_policy *pt, nla_range_unsigned *range);
void nla_get_range_signed(const nla_policy *pt, nla_range_signed *range);

int __nla_validate_parse(const nlattr *head, int len, int maxtype, const nla_policy *policy, unsigned validate,
                         netlink_extack *extack, nlattr **tb, unsigned depth);
// Validates the stream and fills tb[0..maxtype] (cleared first; the last attribute of a type
// wins).  0 or a negative error.
int __nla_parse(nlattr **tb, int maxtype, const nlattr *head, int len, const nla_policy *policy, unsigned validate,
                netlink_extack *extack);
int __nla_validate(const nlattr *head, int len, int maxtype, const nla_policy *policy, unsigned validate,
                   netlink_extack *extack);

// The attributes of a message after its family header of hdrlen bytes, and their length (0 when
// the message is shorter than the aligned header).
inline nlattr *nlmsg_attrdata(const nlmsghdr *nlh, int hdrlen)
{
    return reinterpret_cast<nlattr *>(static_cast<u8 *>(nlmsg_data(nlh)) + NLMSG_ALIGN(unsigned(hdrlen)));
}
inline int nlmsg_attrlen(const nlmsghdr *nlh, int hdrlen)
{
    int len = nlmsg_len(nlh) - int(NLMSG_ALIGN(unsigned(hdrlen)));
    return len > 0 ? len : 0;
}
// Parses a message's attributes after its family header: -EINVAL ("Invalid header length")
// when the message cannot hold the header.
int __nlmsg_parse(const nlmsghdr *nlh, int hdrlen, nlattr **tb, int maxtype, const nla_policy *policy,
                  unsigned validate, netlink_extack *extack);

// ---- Writing into a socket buffer ------------------------------------------------------

nlattr *__nla_reserve(skbuff *skb, int attrtype, int attrlen);
nlattr *nla_reserve(skbuff *skb, int attrtype, int attrlen);
void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);
int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);
void *__nla_reserve_nohdr(skbuff *skb, int attrlen);
void *nla_reserve_nohdr(skbuff *skb, int attrlen);
void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
int nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
int nla_append(skbuff *skb, int attrlen, const void *data);
inline int nla_put_u32(skbuff *skb, int attrtype, u32 value) { return nla_put(skb, attrtype, sizeof(value), &value); }
// A variable-width unsigned value (NLA_UINT): 4 bytes while it fits, else 8.
inline int nla_put_uint(skbuff *skb, int attrtype, u64 value)
{
    if (value <= 0xffffffffu)
        return nla_put_u32(skb, attrtype, u32(value));
    return nla_put(skb, attrtype, sizeof(value), &value);
}
// A text with its terminating NUL.
inline int nla_put_string(skbuff *skb, int attrtype, const char *str)
{
    return nla_put(skb, attrtype, int(strlen(str)) + 1, str);
}

// 64-bit payloads need no alignment attribute on this machine: the plain forms.
inline nlattr *__nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int)
{
    return __nla_reserve(skb, attrtype, attrlen);
}
inline nlattr *nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int)
{
    return nla_reserve(skb, attrtype, attrlen);
}
inline void __nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int)
{
    __nla_put(skb, attrtype, attrlen, data);
}
inline int nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int)
{
    return nla_put(skb, attrtype, attrlen, data);
}

inline int nla_put_u8(skbuff *skb, int attrtype, u8 value) { return nla_put(skb, attrtype, sizeof(value), &value); }
inline int nla_put_u16(skbuff *skb, int attrtype, u16 value) { return nla_put(skb, attrtype, sizeof(value), &value); }
inline int nla_put_s32(skbuff *skb, int attrtype, s32 value) { return nla_put(skb, attrtype, sizeof(value), &value); }
inline int nla_put_u64_64bit(skbuff *skb, int attrtype, u64 value, int padattr)
{
    return nla_put_64bit(skb, attrtype, sizeof(value), &value, padattr);
}
inline int nla_put_s64(skbuff *skb, int attrtype, s64 value, int padattr)
{
    return nla_put_64bit(skb, attrtype, sizeof(value), &value, padattr);
}

// Nests: an attribute whose payload is the attributes put after it, up to its end.
inline nlattr *nla_nest_start_noflag(skbuff *skb, int attrtype)
{
    auto *start = reinterpret_cast<nlattr *>(skb_tail_pointer(skb));
    if (nla_put(skb, attrtype, 0, nullptr) < 0)
        return nullptr;
    return start;
}
inline nlattr *nla_nest_start(skbuff *skb, int attrtype) { return nla_nest_start_noflag(skb, attrtype | NLA_F_NESTED); }
inline int nla_nest_end(skbuff *skb, nlattr *start)
{
    start->attr_len = u16(skb_tail_pointer(skb) - reinterpret_cast<u8 *>(start));
    return int(skb->len);
}
// Trims the packet back to the start of the nest (null does nothing).
inline void nla_nest_cancel(skbuff *skb, nlattr *start)
{
    if (start)
        skb_trim(skb, unsigned(reinterpret_cast<u8 *>(start) - skb->data));
}

} // namespace vorel
