// Small shared services of the network core: IPv4 and IPv6 address texts, the rate limit of
// network log messages, and incremental updates of transport checksums (RFC 1624) for packets
// whose addresses or ports are rewritten.
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/hexdump.h>
#include <vorel/inet.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>

namespace vorel {

// Ten messages in five seconds, with one budget shared by all callers of net_ratelimit. The
// "message_cost" and "message_burst" sysctls change the two numbers.
constinit ratelimit_state net_ratelimit_state = RATELIMIT_STATE_INIT(5 * int(HZ), 10);

int net_ratelimit() { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }
EXPORT_SYMBOL(net_ratelimit);

// Builds the address with the first octet in the top bits. Missing octets count as 0, so "10.1"
// gives 0x0a010000. There is no error result; in4_pton is the strict parser.
u32 in_aton(const char *str)
{
    u32 l = 0;
    for (int i = 0; i < 4; i++) {
        l <<= 8;
        if (*str != '\0') {
            u32 val = 0;
            while (*str != '\0' && *str != '.' && *str != '\n') {
                val = val * 10 + u32(*str - '0');
                str++;
            }
            l |= val;
            if (*str != '\0')
                str++;
        }
    }
    return l;
}

namespace {

// Character classes of the strict parsers.
constexpr int IN6PTON_XDIGIT = 0x00010000;
constexpr int IN6PTON_DIGIT = 0x00020000;
constexpr int IN6PTON_COLON = 0x00040000;
constexpr int IN6PTON_DOT = 0x00080000;
constexpr int IN6PTON_DELIM = 0x10000000;
constexpr int IN6PTON_UNKNOWN = 0x40000000;

// A hexadecimal digit's value is in the low four bits, below the class flags: '7' gives 7 with
// both digit flags, 'b' gives 11 with the hexadecimal flag only.
int char_class(char c, int delim)
{
    if (c == delim || c == '\0')
        return IN6PTON_DELIM;
    if (c == ':')
        return IN6PTON_COLON;
    if (c == '.')
        return IN6PTON_DOT;
    int val = hex_to_bin(static_cast<unsigned char>(c));
    if (val >= 0)
        return val | IN6PTON_XDIGIT | (val < 10 ? IN6PTON_DIGIT : 0);
    // With delim -1 any character that fits no other class ends the text instead of making it
    // invalid.
    if (delim == -1)
        return IN6PTON_DELIM;
    return IN6PTON_UNKNOWN;
}

// The text as the parsers see it: bytes past the length read as NUL.
struct text {
    const char *src;
    int len;
    // The NUL past the end is classed as a delimiter, so the parsers stop there without separate
    // length tests.
    char at(int pos) const { return pos < len ? src[pos] : '\0'; }
};

} // namespace

// Returns 1 and writes the four bytes to dst, or returns 0 and leaves dst alone. A negative srclen
// means a NUL-terminated text. In both cases *end, if wanted, is where parsing stopped, which on
// success is the character that ended the address.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
    text t = {src, srclen < 0 ? int(strlen(src)) : srclen};
    u8 dbuf[4];
    int octets = 0, digits = 0, value = 0, pos = 0, ret = 0;
    for (;; pos++) {
        int c = char_class(t.at(pos), delim);
        if (c & IN6PTON_DIGIT) {
            value = value * 10 + (c & 0xf);
            digits++;
            // Testing after each digit rejects "256" at its last digit and keeps value from
            // overflowing on a long run of digits.
            if (value > 255)
                break;
            continue;
        }
        if (!(c & (IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON)))
            break;
        // An octet ends: it must have a digit, and the fourth must be the last.
        if (!digits || octets == 4)
            break;
        dbuf[octets++] = u8(value);
        value = digits = 0;
        // A colon ends the address as a delimiter does. in6_pton relies on its own test afterwards
        // to refuse that case.
        if (c & (IN6PTON_DELIM | IN6PTON_COLON)) {
            if (octets == 4) {
                memcpy(dst, dbuf, 4);
                ret = 1;
            }
            break;
        }
        if (octets == 4) // a fifth dot
            break;
    }
    if (end)
        *end = src + pos;
    return ret;
}
EXPORT_SYMBOL(in4_pton);

// Collects the groups in reading order and notes in dc how many came before "::", or -1 without
// one. They are spread over the eight places only at the end, so dst is untouched on failure. The
// return value and *end work as in in4_pton.
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
    text t = {src, srclen < 0 ? int(strlen(src)) : srclen};
    u16 groups[8] = {};
    int ng = 0, dc = -1, pos = 0, ret = 0;
    auto cls = [&](int p) { return char_class(t.at(p), delim); };
    if (cls(0) & IN6PTON_COLON) {
        // Only "::" may start the text.
        if (!(cls(1) & IN6PTON_COLON))
            goto out;
        dc = 0;
        pos = 2;
        if (cls(pos) & IN6PTON_DELIM)
            goto done;
    }
    for (;;) {
        if (!(cls(pos) & IN6PTON_XDIGIT))
            goto out;
        // A dotted IPv4 address in place of the last two groups.
        int ahead = pos;
        while (cls(ahead) & IN6PTON_XDIGIT)
            ahead++;
        if (cls(ahead) & IN6PTON_DOT) {
            u8 v4[4];
            const char *v4end;
            // The IPv4 form fills two groups, so at most six may come before it.
            if (ng > 6 || !in4_pton(src + pos, t.len - pos, v4, delim, &v4end))
                goto out;
            pos = int(v4end - src);
            if (!(cls(pos) & IN6PTON_DELIM))
                goto out;
            groups[ng++] = u16(v4[0] << 8 | v4[1]);
            groups[ng++] = u16(v4[2] << 8 | v4[3]);
            break;
        }
        if (ahead - pos > 4 || ng == 8)
            goto out;
        u16 v = 0;
        for (; pos < ahead; pos++)
            v = u16(v << 4 | (cls(pos) & 0xf));
        groups[ng++] = v;
        int c = cls(pos);
        if (c & IN6PTON_DELIM)
            break;
        if (!(c & IN6PTON_COLON))
            goto out;
        if (cls(pos + 1) & IN6PTON_COLON) {
            // A second "::" would leave the number of zero groups in each gap undecided.
            if (dc >= 0)
                goto out;
            dc = ng;
            pos += 2;
            if (cls(pos) & IN6PTON_DELIM)
                break;
        } else {
            // After a single colon the loop demands a digit, so a text such as "1:" is refused.
            pos++;
        }
    }
done:
    // Eight groups, or fewer with "::" standing for at least one.
    if (dc < 0 ? ng != 8 : ng > 7)
        goto out;
    {
        // Groups after "::" are aligned to the right. For "fe80::1", ng is 2 and dc is 1, so the
        // first group goes to place 0 and the second to 8 - (2 - 1) = 7, with zeros between.
        u16 full[8] = {};
        for (int i = 0; i < (dc < 0 ? ng : dc); i++)
            full[i] = groups[i];
        if (dc >= 0)
            for (int i = dc; i < ng; i++)
                full[8 - (ng - i)] = groups[i];
        for (int i = 0; i < 8; i++) {
            dst[2 * i] = u8(full[i] >> 8);
            dst[2 * i + 1] = u8(full[i]);
        }
    }
    ret = 1;
out:
    if (end)
        *end = src + pos;
    return ret;
}
EXPORT_SYMBOL(in6_pton);

// port_num is already in network byte order. addr is written only after the text has parsed, so
// the AF_UNSPEC case can go on to IPv6 with it unchanged.
static int inet4_pton(const char *src, u16 port_num, sockaddr_storage *addr)
{
    auto *addr4 = reinterpret_cast<sockaddr_in *>(addr);
    size_t srclen = strlen(src);
    // The longest dotted address has 15 characters, which leaves one for a trailing newline,
    // accepted as the delimiter.
    if (srclen > 16)
        return -EINVAL;
    u8 a[4];
    if (in4_pton(src, int(srclen), a, '\n', nullptr) == 0)
        return -EINVAL;
    memcpy(&addr4->sin_addr, a, 4);
    addr4->sin_family = AF_INET;
    addr4->sin_port = port_num;
    return 0;
}

static int inet6_pton(net *, const char *src, u16 port_num, sockaddr_storage *addr)
{
    auto *addr6 = reinterpret_cast<sockaddr_in6 *>(addr);
    size_t srclen = strlen(src);
    if (srclen > 48)
        return -EINVAL;
    const char *scope_delim;
    if (in6_pton(src, int(srclen), addr6->sin6_addr.s6_addr, '%', &scope_delim) == 0)
        return -EINVAL;
    const u8 *a = addr6->sin6_addr.s6_addr;
    // True for fe80::/10, where the top ten bits are fixed. Only such an address has its scope
    // parsed.
    bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
    if (link_local && src + srclen != scope_delim && *scope_delim == '%') {
        char scope_id[16];
        // The text after '%' is cut to 15 characters, leaving room for the NUL in scope_id.
        size_t scope_len = strnlen(scope_delim + 1, src + srclen - scope_delim - 1);
        if (scope_len > 15)
            scope_len = 15;
        memcpy(scope_id, scope_delim + 1, scope_len);
        scope_id[scope_len] = '\0';
        // No namespace holds a network device, so a scope names none: it must be a number.
        u32 scope;
        if (kstrtou32(scope_id, 0, &scope))
            return -EINVAL;
        addr6->sin6_scope_id = scope;
    }
    addr6->sin6_family = AF_INET6;
    addr6->sin6_port = port_num;
    return 0;
}

// A null port gives port 0. Base 0 lets the port text be decimal, octal or hexadecimal by its
// prefix. Returns 0 or -EINVAL.
int inet_pton_with_scope(net *n, u16 af, const char *src, const char *port, sockaddr_storage *addr)
{
    u16 port_num = 0;
    if (port) {
        u16 p;
        if (kstrtou16(port, 0, &p))
            return -EINVAL;
        be16 wire = cpu_to_be16(p);
        memcpy(&port_num, &wire, sizeof port_num);
    }
    switch (af) {
    case AF_INET: return inet4_pton(src, port_num, addr);
    case AF_INET6: return inet6_pton(n, src, port_num, addr);
    case AF_UNSPEC:
        // With no family given, IPv4 is tried first and its failure is not reported, since the
        // text may still be IPv6.
        if (inet4_pton(src, port_num, addr) == 0)
            return 0;
        return inet6_pton(n, src, port_num, addr);
    default: pr_err("unexpected address family %d\n", af); return -EINVAL;
    }
}

// Tests the address alone; port and scope do not matter. A family other than the two is logged and
// counts as not any.
bool inet_addr_is_any(const sockaddr_storage *addr)
{
    if (addr->ss_family == AF_INET6) {
        static const u8 zero[16] = {};
        return !memcmp(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr.s6_addr, zero, 16);
    }
    if (addr->ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(addr)->sin_addr == 0;
    pr_warn("unexpected address family %u\n", addr->ss_family);
    return false;
}

// ---- checksum updates ---------------------------------------------------------------------------

namespace {

u32 add32(u32 a, u32 b)
{
    u32 s = a + b;
    // One's-complement addition brings the carry back in at the bottom. This cannot overflow
    // again, because a sum that wrapped is at most 0xfffffffe.
    return s + (s < a);
}

// The 16-bit field's one's-complement sum with the changes added.
u16 fold(u32 sum)
{
    // One round can leave a carry, so there are two: 0xffffffff becomes 0x1fffe and then 0xffff.
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

} // namespace

// Adding ~from takes the old value out and adding to puts the new one in. From 0x0a000001 to
// 0x0a000002 the difference is 1, so a checksum of 0x1234 becomes 0x1233. A CHECKSUM_PARTIAL field
// holds only the uncomplemented pseudo-header sum, so it changes only for fields that belong to
// that header.
void inet_proto_csum_replace4(sum16 *sum, skbuff *skb, u32 from, u32 to, bool pseudohdr)
{
    u32 diff = add32(~from, to);
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        *sum = u16(~fold(add32(u16(~*sum), diff)));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~add32(~skb->csum, diff);
    } else if (pseudohdr) {
        *sum = fold(add32(*sum, diff));
    }
}

// The IPv6 form, four words at a time. skb->csum needs no update: the change of the address and
// the opposite change of the transport checksum cancel in the packet's sum.
void inet_proto_csum_replace16(sum16 *sum, skbuff *skb, const u32 *from, const u32 *to, bool pseudohdr)
{
    u32 diff = 0;
    for (int i = 0; i < 4; i++)
        diff = add32(add32(diff, ~from[i]), to[i]);
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        *sum = u16(~fold(add32(u16(~*sum), diff)));
    } else if (pseudohdr) {
        *sum = fold(add32(*sum, diff));
    }
}

// For callers that have already summed the difference. IPv6 skips the skb->csum update for the
// same reason as above. In IPv4 the header's own checksum cancels the address change, so the
// change of the transport checksum remains and must be applied.
void inet_proto_csum_replace_by_diff(sum16 *sum, skbuff *skb, wsum diff, bool pseudohdr, bool ipv6)
{
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        *sum = u16(~fold(add32(u16(~*sum), diff)));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr && !ipv6)
            skb->csum = ~add32(~skb->csum, diff);
    } else if (pseudohdr) {
        *sum = fold(add32(*sum, diff));
    }
}

} // namespace vorel
