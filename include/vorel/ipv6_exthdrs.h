// IPv6 extension headers (net/ipv6/exthdrs.cpp): the option and routing-header records, the
// receive-side parsers (hop-by-hop options from the packet path, the destination-options,
// routing and no-next-header handlers of the upper-protocol table), the output side that
// places a sender's headers in front of a packet, the transmit-options record helpers, and the
// walkers every IPv6 component uses to find its way through a header chain.  The push
// functions, `ipv6_fixup_options` and `ipv6_tx_options_free` are declared in ipv6_sock.h.
#pragma once

#include <vorel/ipv6_sock.h>
#include <vorel/types.h>

namespace vorel {

struct flowi6;
struct sock;

// Option types of hop-by-hop and destination-options headers.
constexpr u8 IPV6_TLV_PAD1 = 0, IPV6_TLV_PADN = 1, IPV6_TLV_ROUTERALERT = 5, IPV6_TLV_CALIPSO = 7,
             IPV6_TLV_IOAM = 49, IPV6_TLV_JUMBO = 194, IPV6_TLV_HAO = 201;

// Routing types.
constexpr u8 IPV6_SRCRT_TYPE_0 = 0, IPV6_SRCRT_TYPE_2 = 2, IPV6_SRCRT_TYPE_3 = 3, IPV6_SRCRT_TYPE_4 = 4;

// The defaults of the per-namespace option limits.
constexpr int IP6_DEFAULT_MAX_DST_OPTS_CNT = 8, IP6_DEFAULT_MAX_HBH_OPTS_CNT = 8,
              IP6_DEFAULT_MAX_DST_OPTS_LEN = 2147483647, IP6_DEFAULT_MAX_HBH_OPTS_LEN = 2147483647;

// Flags of ipv6_find_hdr.
constexpr int IP6_FH_F_FRAG = 0x1, IP6_FH_F_AUTH = 0x2, IP6_FH_F_SKIP_RH = 0x4;

// A routing header of types 0-2: the common start, four reserved bytes, then addresses.
struct rt0_hdr {
    ipv6_rt_hdr rt_hdr;
    u32 reserved;
    in6_addr addr[0];
};
static_assert(sizeof(rt0_hdr) == 8);

// Type 2 (one home address).
struct rt2_hdr {
    ipv6_rt_hdr rt_hdr;
    u32 reserved;
    in6_addr addr;
};
static_assert(sizeof(rt2_hdr) == 24);

// The segment-routing header (type 4): segment 0 is the final destination; TLVs follow the
// segments.
struct ipv6_sr_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 type;
    u8 segments_left;
    u8 first_segment; // index of the last entry
    u8 flags;
    u16 tag;          // network order
    in6_addr segments[0];
};
static_assert(sizeof(ipv6_sr_hdr) == 8);

// A segment-routing TLV.
struct sr6_tlv {
    u8 type;
    u8 len;
    u8 data[0];
};

// The RPL source-route header (type 3): CmprI/CmprE and pad nibbles, then the compressed
// addresses.
struct ipv6_rpl_sr_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 type;
    u8 segments_left;
    u8 cmpr;     // CmprI (high nibble) and CmprE (low nibble)
    u8 pad_rsv;  // pad (high nibble)
    u16 reserved;
    u8 data[0];  // the addresses, each cut to its tail
    unsigned int cmpri() const { return cmpr >> 4; }
    unsigned int cmpre() const { return cmpr & 0xf; }
    unsigned int pad() const { return pad_rsv >> 4; }
    void set_cmpri(unsigned int v) { cmpr = u8((cmpr & 0x0f) | (v << 4)); }
    void set_cmpre(unsigned int v) { cmpr = u8((cmpr & 0xf0) | (v & 0xf)); }
    void set_pad(unsigned int v) { pad_rsv = u8((pad_rsv & 0x0f) | (v << 4)); }
};
static_assert(sizeof(ipv6_rpl_sr_hdr) == 8);

// The IOAM hop-by-hop option: type, length, reserved byte, IOAM type, then the trace header.
constexpr u8 IOAM6_TYPE_PREALLOC = 0;
struct ioam6_hdr {
    u8 opt_type;
    u8 opt_len;
    u8 reserved;
    u8 type;
};
static_assert(sizeof(ioam6_hdr) == 4);

// The pre-allocated trace header: namespace id, node length (5 bits), flags (overflow 0x04
// of byte 2), remaining length (7 bits), trace type (24 flag bits, 0 the most significant),
// then the node data.
struct ioam6_trace_hdr {
    u16 namespace_id;   // network order
    u8 nodelen_flags;   // node length in the high 5 bits, overflow 0x04
    u8 remlen_byte;     // remaining length in the low 7 bits
    u32 type_be32;      // network order
    u8 data[0];
    unsigned int nodelen() const { return nodelen_flags >> 3; }
    bool overflow() const { return nodelen_flags & 0x04; }
    void set_overflow() { nodelen_flags |= 0x04; }
    unsigned int remlen() const { return remlen_byte & 0x7f; }
    void set_remlen(unsigned int v) { remlen_byte = u8((remlen_byte & 0x80) | (v & 0x7f)); }
};
static_assert(sizeof(ioam6_trace_hdr) == 8);
constexpr unsigned int IOAM6_TRACE_DATA_SIZE_MAX = 244;

// ---- receive ---------------------------------------------------------------------------------

// Registers the destination-options (60), routing (43) and no-next-header (59) handlers.
int ipv6_exthdrs_init();
void ipv6_exthdrs_exit();
// The hop-by-hop header right after the IPv6 header: 1 parsed (transport offset advanced),
// -1 the packet was freed.
int ipv6_parse_hopopts(skbuff *skb);
// Walks the options of the header at the transport offset; false: the packet was freed.
bool ip6_parse_tlv(bool hopbyhop, skbuff *skb, int max_count);

// ---- the chain walkers ---------------------------------------------------------------------

bool ipv6_ext_hdr(u8 nexthdr);
// The offset of the upper header from start (whose type is *nexthdrp); *frag_offp gets the
// fragment header's offset field.  -1 on a malformed or too long chain or no next header.
int ipv6_skip_exthdr(const skbuff *skb, int start, u8 *nexthdrp, be16 *frag_offp);
// Finds header target (negative: the upper header) from the IPv6 header at the network
// offset or at *offset when non-zero; the header value or a negative error.
int ipv6_find_hdr(const skbuff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *fragflg);
// The offset of the first option of type inside the options header at offset, or -1.
int ipv6_find_tlv(const skbuff *skb, int offset, int type);

// ---- transmit-options records ---------------------------------------------------------------

ipv6_tx_options *ipv6_dup_options(sock *sk, ipv6_tx_options *opt);
// A record with the header of kind newtype (IPV6_HOPOPTS, IPV6_RTHDRDSTOPTS, IPV6_RTHDR,
// IPV6_DSTOPTS) replaced by newopt (removed when null): null when nothing is left, an
// -ENOBUFS error pointer when memory is short.
ipv6_tx_options *ipv6_renew_options(sock *sk, ipv6_tx_options *opt, int newtype, ipv6_opt_hdr *newopt);
ipv6_tx_options *__ipv6_fixup_options(ipv6_tx_options *opt_space, ipv6_tx_options *opt);
// Replaces the flow's destination by the routing header's first hop, saving it in orig;
// orig, or null when the destination stays.
in6_addr *__fl6_update_dst(flowi6 *fl6, const ipv6_tx_options *opt, in6_addr *orig);
inline in6_addr *fl6_update_dst(flowi6 *fl6, const ipv6_tx_options *opt, in6_addr *orig)
{
    return opt ? __fl6_update_dst(fl6, opt, orig) : nullptr;
}
// Releases a record a sock held, giving its bytes back to the sock's option memory.
void txopt_release(sock *sk, ipv6_tx_options *opt);

// ---- segment routing, RPL and IOAM (net/ipv6/seg6.cpp, rpl.cpp, ioam6.cpp) -------------------

bool seg6_validate_srh(const ipv6_sr_hdr *srh, int len, bool reduced);
ipv6_sr_hdr *seg6_get_srh(skbuff *skb, int flags);
void seg6_icmp_srh(skbuff *skb, inet6_skb_cb *opt);
int seg6_init();
void seg6_exit();
// The namespace's tunnel source address (all zero until set); read under RCU.
const in6_addr *seg6_tunsrc(net *net);

// The addresses of a compressed header inside dest's prefix, expanded (n: the number of
// intermediate addresses), and back.
void ipv6_rpl_srh_decompress(ipv6_rpl_sr_hdr *outhdr, const ipv6_rpl_sr_hdr *inhdr, const in6_addr *daddr, unsigned char n);
void ipv6_rpl_srh_compress(ipv6_rpl_sr_hdr *outhdr, const ipv6_rpl_sr_hdr *inhdr, const in6_addr *daddr, unsigned char n);
// The address at index i of a decompressed header.
inline in6_addr *ipv6_rpl_segdata_pos(ipv6_rpl_sr_hdr *hdr, int i)
{
    return reinterpret_cast<in6_addr *>(hdr->data + i * 16);
}

struct ioam6_schema;
// An IOAM namespace of a network namespace.
struct ioam6_ns {
    u16 id;               // host order
    u32 data;             // 0xFFFFFFFF: not set
    u64 data_wide;        // all ones: not set
    ioam6_schema *schema; // attached schema or null
    rcu_head rcu;
    ioam6_ns *next;
};
struct ioam6_schema {
    u32 id;
    int len;      // data length, a multiple of 4
    u32 hdr;      // (len / 4) << 24 | id, network order
    ioam6_ns *ns;
    rcu_head rcu;
    ioam6_schema *next;
    u8 data[0];
};

// The IOAM namespace of an id (host order), or null; under RCU.
ioam6_ns *ioam6_namespace(net *net, u16 id);
void ioam6_fill_trace_data(skbuff *skb, ioam6_ns *ns, ioam6_trace_hdr *trace, bool is_input);
u8 ioam6_trace_compute_nodelen(u32 trace_type);
void ioam6_event(int type, net *net, gfp_t gfp, void *opt, unsigned int opt_len);
int ioam6_init();
void ioam6_exit();

} // namespace vorel
