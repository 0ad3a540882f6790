// Receive offload (GRO): consecutive packets of one flow arriving on one polling context are
// merged into one large packet before they climb the stack.  A packet inside the engine carries
// its parse state in its control area (gro_packet_cb); protocols' receive callbacks read headers
// through the header window (the linear data, or the first page fragment while nothing is
// linear) and advance the parse offset.  The hold table itself (gro_hold_table) lives in each
// polling context (netdevice.h).
#pragma once

#include <vorel/checksum.h>
#include <vorel/list.h>
#include <vorel/netdevice.h>
#include <vorel/skbuff.h>
#include <vorel/types.h>

namespace vorel {

// Results of a packet's trip through the engine.
enum gro_result : int {
    GRO_MERGED = 0,      // the new buffer now belongs to a held packet
    GRO_MERGED_FREE = 1, // merged, and the new buffer is to be freed
    GRO_HELD = 2,        // held in its bucket
    GRO_NORMAL = 3,      // delivered unchanged
    GRO_CONSUMED = 4,    // a callback took the buffer
};

// Free modes of a merged buffer.
constexpr u8 NAPI_GRO_FREE = 1, NAPI_GRO_FREE_STOLEN_HEAD = 2;
// Nested callbacks (encapsulations) allowed before a packet is flushed.
constexpr u8 GRO_RECURSION_LIMIT = 15;
// A merged packet's size when its transport is not TCP or it is encapsulated.
constexpr unsigned int GRO_LEGACY_MAX_SIZE = 65536;

// The per-packet state, laid over the control area while the packet is in the engine.
struct gro_packet_cb {
    union {
        void *frag0;  // header window
        skbuff *last; // held: the last buffer chained to it
    };
    union {
        u32 frag0_len; // bytes readable at the header window
        u32 age;       // held: the jiffies value it was held at
    };
    u32 data_offset; // parse position beyond data
    u16 flush;       // nonzero: neither merge nor hold
    u16 count;       // wire segments this buffer stands for
    u16 proto;       // transport protocol (network layer)
    u16 proto_private; // kept for the network layer
    // Cleared at the start of every receive, together.
    union {
        struct {
            u16 remcsum_start; // offset at which checksum validation is skipped
            u16 same_flow : 1, free : 2, csum_cnt : 3, csum_valid : 1, recursion_counter : 4, encap_mark : 1,
                is_udp_carry : 1, is_flist : 1, is_atomic : 1, is_ipv6 : 1;
            // Fixed IPv4 identification of the outer (bit 0) and inner (bit 1) header.
            u16 ip_fixedid : 2;
        };
        u64 zeroed;
    };
    wsum csum;          // one's-complement sum of the data beyond the parse position
    u16 network_offset; // the network layer's (the outer one of an encapsulated packet)
    u16 inner_network_offset; // the inner network layer's, when the encapsulation mark is set
};
static_assert(sizeof(gro_packet_cb) <= sizeof(skbuff::cb));

inline gro_packet_cb *NAPI_GRO_CB(const skbuff *skb)
{
    return reinterpret_cast<gro_packet_cb *>(const_cast<char *>(skb->cb));
}

// ---- parse position and header window ----

inline unsigned int skb_gro_offset(const skbuff *skb) { return NAPI_GRO_CB(skb)->data_offset; }
inline unsigned int skb_gro_len(const skbuff *skb) { return skb->len - NAPI_GRO_CB(skb)->data_offset; }
inline void skb_gro_pull(skbuff *skb, unsigned int len) { NAPI_GRO_CB(skb)->data_offset += len; }
// The header bytes [offset, hlen) at the window (the caller checked skb_gro_may_pull).
inline void *skb_gro_header_fast(const skbuff *skb, unsigned int offset)
{
    return static_cast<u8 *>(NAPI_GRO_CB(skb)->frag0) + offset;
}
inline bool skb_gro_may_pull(const skbuff *skb, unsigned int hlen) { return hlen <= NAPI_GRO_CB(skb)->frag0_len; }
// Makes hlen bytes linear when the window does not hold them: the header at offset, or null
// (the packet is shorter, or the pull failed).
void *skb_gro_header_slow(skbuff *skb, unsigned int hlen, unsigned int offset);
inline void *skb_gro_header(skbuff *skb, unsigned int hlen, unsigned int offset)
{
    if (skb_gro_may_pull(skb, hlen))
        return skb_gro_header_fast(skb, offset);
    return skb_gro_header_slow(skb, hlen, offset);
}
inline void *skb_gro_network_header(const skbuff *skb)
{
    if (skb_gro_may_pull(skb, skb_gro_offset(skb)))
        return skb_gro_header_fast(skb, NAPI_GRO_CB(skb)->network_offset);
    return skb_network_header(skb);
}
// Keeps the running sum in step with a header the parse position passed.
inline void skb_gro_postpull_rcsum(skbuff *skb, const void *start, unsigned int len)
{
    if (NAPI_GRO_CB(skb)->csum_valid)
        NAPI_GRO_CB(skb)->csum = csum_sub(NAPI_GRO_CB(skb)->csum, csum_partial(start, int(len), 0));
}
// The window at data (linear length) or in the first page fragment (header offset hoff).
void skb_gro_reset_offset(skbuff *skb, u32 hoff);

// This layer's network offset: inner when the encapsulation mark is set, else outer.
inline void skb_gro_set_network_offset(skbuff *skb, unsigned int off)
{
    if (NAPI_GRO_CB(skb)->encap_mark)
        NAPI_GRO_CB(skb)->inner_network_offset = u16(off);
    else
        NAPI_GRO_CB(skb)->network_offset = u16(off);
}
inline unsigned int skb_gro_receive_network_offset(const skbuff *skb)
{
    return NAPI_GRO_CB(skb)->encap_mark ? NAPI_GRO_CB(skb)->inner_network_offset : NAPI_GRO_CB(skb)->network_offset;
}
// Calls a nested layer's receive callback unless the nesting limit is reached (then flushes).
// The merge result of a layer: a flush request unless a callback took the packet.
inline void skb_gro_flush_final(skbuff *skb, list_head *pp, int flush)
{
    if (pp != ERR_PTR(-EINPROGRESS))
        NAPI_GRO_CB(skb)->flush |= u16(flush);
}

inline list_head *call_gro_receive(list_head *(*cb)(list_head *, skbuff *), list_head *head, skbuff *skb)
{
    if (unlikely(++NAPI_GRO_CB(skb)->recursion_counter == GRO_RECURSION_LIMIT)) {
        NAPI_GRO_CB(skb)->flush |= 1;
        return nullptr;
    }
    return cb(head, skb);
}
// Whether a transport checksum must be checked during merging: not when the device left it to
// be filled behind the parse position, the remote-checksum start is here, the device verified it,
// or a zero field is allowed and present.  A caller may skip its pseudo-header sum when not.
inline bool skb_gro_checksum_validate_needed(const skbuff *skb, bool zero_okay, sum16 check)
{
    const gro_packet_cb *cb = NAPI_GRO_CB(skb);
    return (skb->ip_summed != CHECKSUM_PARTIAL || skb_checksum_start_offset(skb) < skb_gro_offset(skb)) &&
           !(cb->remcsum_start && cb->remcsum_start == skb_gro_offset(skb)) && cb->csum_cnt == 0 && (!zero_okay || check);
}
// Checksum validation of a transport header during merging: a device-verified checksum is
// consumed from the count, else the running sum (or a software sum) must fold to 0 with the
// pseudo-header psum.  0 when good.
sum16 skb_gro_checksum_validate(skbuff *skb, bool zero_okay, sum16 check, wsum psum);
// The same check for a caller that has already found skb_gro_checksum_validate_needed true.
sum16 __skb_gro_checksum_validate_complete(skbuff *skb, wsum psum);
// Consumes one device-verified level, or raises the packet's checksum level after a software check.
void skb_gro_incr_csum_unnecessary(skbuff *skb);

// ---- the engine (net/core/gro.cpp) ----

void gro_init(gro_hold_table *gro);
void gro_cleanup(gro_hold_table *gro);
gro_result gro_receive_skb(gro_hold_table *gro, skbuff *skb);
gro_result dev_gro_receive(gro_hold_table *gro, skbuff *skb);
void gro_complete(gro_hold_table *gro, skbuff *skb);
void __gro_flush(gro_hold_table *gro, bool flush_old);
void gro_normal_one(gro_hold_table *gro, skbuff *skb, int segs);

gro_result napi_gro_receive(napi_struct *napi, skbuff *skb);
skbuff *napi_get_frags(napi_struct *napi);
gro_result napi_gro_frags(napi_struct *napi);
void napi_reuse_skb(napi_struct *napi, skbuff *skb);

struct offload_type_entry;
offload_type_entry *gro_find_receive_by_type(be16 type);
offload_type_entry *gro_find_complete_by_type(be16 type);
// Forgets the receive lookup's last answer: called after every change to the offload list.
void gro_offload_cache_reset();

// Merge primitives of transport callbacks: 0, -E2BIG, -ETOOMANYREFS or -ENOMEM.
int skb_gro_receive(skbuff *p, skbuff *skb);
int skb_gro_receive_list(skbuff *p, skbuff *skb);

// The folded checksum of the data from the parse position on, plus the running sum (0: correct).
sum16 __skb_gro_checksum_complete(skbuff *skb);

// The Ethernet callbacks of encapsulated Ethernet (net/ethernet/eth_gro.cpp).
list_head *eth_gro_receive(list_head *head, skbuff *skb);
int eth_gro_complete(skbuff *skb, int nhoff);
// Registers them (start-up).
int eth_offload_init();

} // namespace vorel
