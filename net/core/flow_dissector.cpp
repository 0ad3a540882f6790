// The flow dissector: walks a packet's headers from the link layer down to the transport
// ports, filling the keys a dissector asks for; and the flow hashes over the standard keys
// (SipHash-2-4 under a key drawn on first use), the payload offset and the per-namespace
// program slot.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/flow_dissector.h>
#include <vorel/init.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/once.h>
#include <vorel/random.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>
#include <uapi/vorel/if_ether.h>

namespace vorel {

// These three are empty until init_default_flow_dissectors fills them at boot. The first serves
// the stored packet hash and the perturbed hash, the symmetric one serves
// __skb_get_hash_symmetric_net, and the basic one serves skb_get_poff.
constinit flow_dissector flow_keys_dissector = {};
constinit flow_dissector flow_keys_dissector_symmetric = {};
constinit flow_dissector flow_keys_basic_dissector = {};

// Ethernet types and IP protocols the dissector knows.
namespace {
constexpr u8 IPPROTO_HOPOPTS = 0, IPPROTO_ICMP = 1, IPPROTO_IGMP = 2, IPPROTO_IPIP = 4, IPPROTO_TCP = 6,
             IPPROTO_UDP = 17, IPPROTO_DCCP = 33, IPPROTO_IPV6 = 41, IPPROTO_ROUTING = 43, IPPROTO_FRAGMENT = 44,
             IPPROTO_GRE = 47, IPPROTO_ESP = 50, IPPROTO_AH = 51, IPPROTO_ICMPV6 = 58, IPPROTO_DSTOPTS = 60,
             IPPROTO_L2TP = 115, IPPROTO_SCTP = 132, IPPROTO_UDPLITE = 136, IPPROTO_MPLS = 137;
constexpr u16 PPP_IP = 0x21, PPP_IPV6 = 0x57, PPP_MPLS_UC = 0x281, PPP_MPLS_MC = 0x283;
// The reserved label that announces an entropy label: the entry right after it carries the entropy
// value, so dissect_mpls has to remember the previous label.
constexpr u32 MPLS_LABEL_ENTROPY = 7;
constexpr unsigned int VLAN_HLEN = 4, PPPOE_SES_HLEN = 8, TIPC_HLEN = 16, FCOE_HLEN = 38, BATADV_HLEN = 24,
                       GRE_BASE_HLEN = 4;
} // namespace

// ---- dissector set-up -----------------------------------------------------------------------

void skb_flow_dissector_init(flow_dissector *dissector, const flow_dissector_key *key, unsigned int key_count)
{
    // Clearing first matters twice: used_keys starts empty for the duplicate check below, and ids
    // that are not given keep offset 0.
    memset(dissector, 0, sizeof(*dissector));
    for (unsigned int i = 0; i < key_count; i++, key++) {
        // Offsets are stored as 16-bit values, and each key is given once.
        BUG_ON(key->offset > 0xffff);
        // This check has to come before the id is used as a shift count and as an index into
        // offset[].
        BUG_ON(key->key_id >= FLOW_DISSECTOR_KEY_MAX);
        BUG_ON(dissector_uses_key(dissector, key->key_id));
        dissector->used_keys |= 1ull << key->key_id;
        dissector->offset[key->key_id] = u16(key->offset);
    }
    // Control and basic keys are always filled.
    BUG_ON(!dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_CONTROL));
    // __skb_flow_dissect writes both of these without asking whether they are used, so a dissector
    // lacking one would send those writes to offset 0 of the caller's record.
    BUG_ON(!dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_BASIC));
}

// Does not test whether the key was asked for. An unused id has offset 0 and would give the start
// of the container, so callers check dissector_uses_key first, except for the control and basic
// keys that the set-up guarantees.
static void *skb_flow_dissector_target(const flow_dissector *d, unsigned int id, void *target)
{
    return static_cast<u8 *>(target) + d->offset[id];
}
template <typename T> static T *key_target(const flow_dissector *d, unsigned int id, void *target)
{
    return static_cast<T *>(skb_flow_dissector_target(d, id, target));
}

// ---- header access --------------------------------------------------------------------------

void *__skb_header_pointer(const skbuff *skb, int offset, int len, const void *data, int hlen, void *buffer)
{
    // Headers inside the linear area are returned in place, without a copy. Subtracting from hlen
    // avoids forming offset + len, which could overflow for a large offset. With hlen 34, offset
    // 14 and len 20 the remainder is exactly 20, so the header is served from data.
    if (offset >= 0 && len >= 0 && hlen - offset >= len)
        return const_cast<u8 *>(static_cast<const u8 *>(data)) + offset;
    // Beyond the linear area the bytes are gathered into buffer, which must hold len bytes.
    // Without a packet there is nowhere else to look, so a header that passes hlen is a plain
    // failure.
    if (!skb || skb_copy_bits(skb, offset, buffer, len) < 0)
        return nullptr;
    // The caller cannot tell which of the two places it was given, so the result must be treated
    // as valid only while both data and buffer live and buffer is not reused.
    return buffer;
}

static const u8 *hdr(const skbuff *skb, int offset, int len, const void *data, int hlen, void *buffer)
{
    return static_cast<const u8 *>(__skb_header_pointer(skb, offset, len, data, hlen, buffer));
}

static u16 rd16(const u8 *p) { return get_unaligned_be16(p); }
static u32 rd32(const u8 *p) { return get_unaligned_be32(p); }
// raw16 and raw32 keep the network byte order for fields stored as be16 or be32, while rd16 and
// rd32 convert to host order for comparing and masking. The copy through memcpy allows for headers
// at odd addresses.
static be16 raw16(const u8 *p)
{
    be16 v;
    memcpy(&v, p, 2);
    return v;
}
static be32 raw32(const u8 *p)
{
    be32 v;
    memcpy(&v, p, 4);
    return v;
}

// Returns the four bytes that tell flows of this protocol apart, still in network order: both
// ports for the port-based protocols, or the SPI for ESP and AH. The result is 0 both for a
// protocol without such a field and for a header that cannot be read.
u32 __skb_flow_get_ports(const skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen)
{
    int poff;
    switch (ip_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_DCCP:
    case IPPROTO_SCTP:
    case IPPROTO_ESP:
        poff = 0;
        break;
    case IPPROTO_AH:
        // In an authentication header the SPI follows four bytes of next header, length and
        // reserved space. ESP starts with its SPI.
        poff = 4;
        break;
    default:
        return 0;
    }
    u8 buf[4];
    const u8 *p = hdr(skb, thoff + poff, 4, data, hlen, buf);
    if (!p)
        return 0;
    u32 ports;
    memcpy(&ports, p, 4);
    return ports;
}

// Tries for six bytes so that the identifier at offset 4 can be read, then settles for the two
// bytes of type and code. In that short case id is left as the caller had it. IPv4 and IPv6 share
// the one switch, since the message types it lists do not collide.
void skb_flow_get_icmp_tci(const skbuff *skb, flow_dissector_key_icmp *key_icmp, const void *data, int thoff,
                           int hlen)
{
    u8 buf[6];
    const u8 *ih = hdr(skb, thoff, 6, data, hlen, buf);
    if (!ih) {
        // At least the type and code, when present.
        ih = hdr(skb, thoff, 2, data, hlen, buf);
        if (!ih)
            return;
        key_icmp->type = ih[0];
        key_icmp->code = ih[1];
        return;
    }
    key_icmp->type = ih[0];
    key_icmp->code = ih[1];
    // The identifier of echo, timestamp and IPv6 echo messages; 0 reads as 1.
    switch (ih[0]) {
    case 0:   // echo reply
    case 8:   // echo request
    case 13:  // timestamp request
    case 14:  // timestamp reply
    case 128: // IPv6 echo request
    case 129: // IPv6 echo reply
        // Mapping 0 to 1 keeps a message with identifier 0 distinct from the message types that
        // have no identifier, which store 0 below.
        key_icmp->id = rd16(ih + 4) ? rd16(ih + 4) : 1;
        break;
    default:
        key_icmp->id = 0;
        break;
    }
}

void skb_flow_dissect_meta(const skbuff *skb, const flow_dissector *dissector, void *target_container)
{
    if (!dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_META))
        return;
    auto *meta = key_target<flow_dissector_key_meta>(dissector, FLOW_DISSECTOR_KEY_META, target_container);
    meta->ingress_ifindex = skb->iif;
}

// Connection tracking does not exist on this system: nothing to fill.
void skb_flow_dissect_ct(const skbuff *, const flow_dissector *, void *) {}

// Copies the hash the packet already holds and does not compute one, so a packet that has not been
// hashed yet gives whatever its field contains.
void skb_flow_dissect_hash(const skbuff *skb, const flow_dissector *dissector, void *target_container)
{
    if (!dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_HASH))
        return;
    key_target<flow_dissector_key_hash>(dissector, FLOW_DISSECTOR_KEY_HASH, target_container)->hash = skb->hash;
}

// Tunnel metadata comes from metadata routes, which no packet carries on this system.
void skb_flow_dissect_tunnel_info(const skbuff *, const flow_dissector *, void *) {}

// ---- the per-namespace program slot ---------------------------------------------------------

static constinit unsigned int flow_dissector_net_id = 0;

// Asks for one pointer of storage in each namespace. The id is filled in when
// init_default_flow_dissectors registers this record.
static pernet_operations flow_dissector_pernet_ops = {
    .init = nullptr, .id = &flow_dissector_net_id, .size = sizeof(bpf_prog *)};

bpf_prog *flow_dissector_prog(const net *n)
{
    // An id of 0 means the registration has not happened yet, so there is no slot to look up.
    if (!flow_dissector_net_id)
        return nullptr;
    return *static_cast<bpf_prog **>(net_generic(n, flow_dissector_net_id));
}

// Refuses whatever it is given, which is why __skb_flow_dissect can ignore the namespace and go
// straight to the built-in parser.
int flow_dissector_bpf_prog_attach(net *, bpf_prog *) { return -EOPNOTSUPP; }

// ---- dissection -----------------------------------------------------------------------------

namespace {

// What a parsing step tells the main loop. OUT_GOOD and OUT_BAD end the walk with success or
// failure, PROTO_AGAIN parses another header chosen by the Ethernet type in proto, IPPROTO_AGAIN
// does so by ip_proto, and CONTINUE moves on to the next stage.
enum flow_dissect_ret { FLOW_DISSECT_RET_OUT_GOOD, FLOW_DISSECT_RET_OUT_BAD, FLOW_DISSECT_RET_PROTO_AGAIN,
                        FLOW_DISSECT_RET_IPPROTO_AGAIN, FLOW_DISSECT_RET_CONTINUE };

// The arguments of one dissection, bundled for the helper functions. It owns nothing, and
// key_control points into target, so flags set by a helper are seen at once by the main loop.
struct dissect_state {
    const skbuff *skb;
    const flow_dissector *d;
    void *target;
    const void *data;
    int hlen;
    unsigned int flags;
    flow_dissector_key_control *key_control;
};

bool uses(const dissect_state &s, unsigned int id) { return dissector_uses_key(s.d, id); }
template <typename T> T *target(const dissect_state &s, unsigned int id) { return key_target<T>(s.d, id, s.target); }

// Parses one label stack entry; the caller loops through PROTO_AGAIN for the next one. lse_index
// and prev_label live in the caller so that they survive from one entry to the next.
flow_dissect_ret dissect_mpls(dissect_state &s, int nhoff, u32 *lse_index, u32 *prev_label)
{
    u8 buf[4];
    const u8 *p = hdr(s.skb, nhoff, 4, s.data, s.hlen, buf);
    if (!p)
        return FLOW_DISSECT_RET_OUT_BAD;
    u32 entry = rd32(p);
    // An entry holds 20 bits of label, 3 of traffic class, the bottom-of-stack bit and 8 of TTL.
    // For example 0x00064140 gives label 100, class 0, bottom of stack set and TTL 64.
    u32 label = entry >> 12;
    bool bos = entry & 0x100;
    // Entries past FLOW_DIS_MPLS_MAX are still walked but not recorded, which keeps the index
    // inside ls[]. Bits in used_lses show which slots were filled.
    if (uses(s, FLOW_DISSECTOR_KEY_MPLS) && *lse_index < FLOW_DIS_MPLS_MAX) {
        auto *key = target<flow_dissector_key_mpls>(s, FLOW_DISSECTOR_KEY_MPLS);
        flow_dissector_mpls_lse &lse = key->ls[*lse_index];
        lse.mpls_ttl = entry & 0xff;
        lse.mpls_bos = bos;
        lse.mpls_tc = (entry >> 9) & 7;
        lse.mpls_label = label;
        key->used_lses |= u8(1u << *lse_index);
    }
    // The entropy label is stored in its place in the upper 20 bits, with class, bottom bit and
    // TTL masked off. prev_label starts at 0, so the first entry of a stack cannot match here.
    if (*prev_label == MPLS_LABEL_ENTROPY && uses(s, FLOW_DISSECTOR_KEY_MPLS_ENTROPY))
        target<flow_dissector_key_keyid>(s, FLOW_DISSECTOR_KEY_MPLS_ENTROPY)->keyid = be32::from_cpu(entry & 0xfffff000);
    ++*lse_index;
    *prev_label = label;
    // The stack does not say what follows its last entry, so the walk ends there as a success
    // instead of guessing at the payload.
    return bos ? FLOW_DISSECT_RET_OUT_GOOD : FLOW_DISSECT_RET_PROTO_AGAIN;
}

// Without a request for the ARP key the packet is accepted unread. With one, only requests and
// replies that map IPv4 onto Ethernet pass, because the fixed offsets below hold for 6-byte and
// 4-byte addresses alone. nhoff is not moved, so thoff stays at the ARP header.
flow_dissect_ret dissect_arp(dissect_state &s, int nhoff)
{
    if (!uses(s, FLOW_DISSECTOR_KEY_ARP))
        return FLOW_DISSECT_RET_OUT_GOOD;
    u8 buf[28];
    const u8 *a = hdr(s.skb, nhoff, 28, s.data, s.hlen, buf);
    if (!a)
        return FLOW_DISSECT_RET_OUT_BAD;
    u16 op = rd16(a + 6);
    if (rd16(a) != 1 || rd16(a + 2) != ETH_P_IP || a[4] != 6 || a[5] != 4 || (op != 1 && op != 2))
        return FLOW_DISSECT_RET_OUT_BAD;
    auto *key = target<flow_dissector_key_arp>(s, FLOW_DISSECTOR_KEY_ARP);
    // After the 8-byte fixed part come sender hardware address at 8, sender IP at 14, target
    // hardware address at 18 and target IP at 24, which adds up to the 28 bytes read.
    memcpy(&key->sip, a + 14, 4);
    memcpy(&key->tip, a + 24, 4);
    key->op = u8(op & 0xff);
    memcpy(key->sha, a + 8, 6);
    memcpy(key->tha, a + 18, 6);
    return FLOW_DISSECT_RET_OUT_GOOD;
}

// Steps over a GRE header and reports the inner protocol. *p_proto and *p_nhoff are written
// together near the end, so the early exits leave both describing the GRE header itself.
flow_dissect_ret dissect_gre(dissect_state &s, be16 *p_proto, int *p_nhoff)
{
    u8 buf[14];
    const u8 *g = hdr(s.skb, *p_nhoff, GRE_BASE_HLEN, s.data, s.hlen, buf);
    if (!g)
        return FLOW_DISSECT_RET_OUT_BAD;
    // Flags and protocol are taken out now because buf is reused for the optional fields, and g
    // may point into it.
    u16 gflags = rd16(g);
    u16 gproto = rd16(g + 2);
    u16 version = gflags & 7;
    // Routing and other reserved bits are not understood.
    if (gflags & 0x4000 /* routing */)
        return FLOW_DISSECT_RET_OUT_GOOD;
    // Version 1 is the PPTP form, accepted only when it carries PPP and has the key field. Other
    // forms end the walk successfully at the GRE header.
    if (version == 1) {
        if (gproto != ETH_P_PPP || !(gflags & 0x2000))
            return FLOW_DISSECT_RET_OUT_GOOD;
    } else if (version != 0) {
        return FLOW_DISSECT_RET_OUT_GOOD;
    }
    // The optional words follow in a fixed order, so offset grows in that order too. A version 0
    // header with flags 0xb000 has checksum, key and sequence: 4 + 4 + 4 + 4 = 16 bytes.
    int offset = GRE_BASE_HLEN;
    if (gflags & 0x8000) // checksum and reserved word
        offset += 4;
    if (gflags & 0x2000) { // key
        const u8 *k = hdr(s.skb, *p_nhoff + offset, 4, s.data, s.hlen, buf);
        if (!k)
            return FLOW_DISSECT_RET_OUT_BAD;
        if (uses(s, FLOW_DISSECTOR_KEY_GRE_KEYID)) {
            u32 key = rd32(k);
            // In version 1 the upper half of the key word is the payload length, which changes
            // from packet to packet. Keeping the lower 16 bits, the call id, gives one value for
            // the whole flow.
            target<flow_dissector_key_keyid>(s, FLOW_DISSECTOR_KEY_GRE_KEYID)->keyid =
                be32::from_cpu(version == 1 ? key & 0xffff : key);
        }
        offset += 4;
    }
    if (gflags & 0x1000) // sequence
        offset += 4;
    be16 inner = be16::from_cpu(gproto);
    // The payload is a complete Ethernet frame: its type field at byte 12 decides the next round,
    // and its 14 bytes are skipped.
    if (version == 0 && gproto == ETH_P_TEB) {
        const u8 *eth = hdr(s.skb, *p_nhoff + offset, 14, s.data, s.hlen, buf);
        if (!eth)
            return FLOW_DISSECT_RET_OUT_BAD;
        inner = raw16(eth + 12);
        offset += 14;
    } else if (version == 1) {
        // The four PPP bytes are address, control and a two-byte protocol. IPv4 and IPv6 payloads
        // are followed; for others the walk stops at the GRE header.
        const u8 *ppp = hdr(s.skb, *p_nhoff + offset, 4, s.data, s.hlen, buf);
        if (!ppp)
            return FLOW_DISSECT_RET_OUT_BAD;
        u16 pp = rd16(ppp + 2);
        offset += 4;
        if (pp == PPP_IP)
            inner = be16::from_cpu(ETH_P_IP);
        else if (pp == PPP_IPV6)
            inner = be16::from_cpu(ETH_P_IPV6);
        else
            return FLOW_DISSECT_RET_OUT_GOOD;
    }
    *p_nhoff += offset;
    *p_proto = inner;
    // Set before the stop test, so a caller that asked to stop here can still see that a tunnel
    // was found. By then the offset and protocol already describe the inner packet.
    s.key_control->flags |= FLOW_DIS_ENCAPSULATION;
    if (s.flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP)
        return FLOW_DISSECT_RET_OUT_GOOD;
    return FLOW_DISSECT_RET_PROTO_AGAIN;
}

// Fragment bookkeeping shared by IPv4 and the IPv6 fragment header: false ends dissection.
bool fragment_continues(dissect_state &s, bool first)
{
    s.key_control->flags |= FLOW_DIS_IS_FRAGMENT;
    if (!first)
        return false;
    s.key_control->flags |= FLOW_DIS_FIRST_FRAG;
    // A later fragment has no transport header, so it ends the walk without consulting the flag. A
    // first fragment goes on only when the caller asked for it.
    return s.flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG;
}

} // namespace

// The walk alternates between two switches: one on the Ethernet type in proto, one on the IP
// protocol in ip_proto, with nhoff moving past each parsed header. Control flags are or-ed in and
// unmatched keys are left alone, so the caller must pass a zeroed container, as the callers below
// do. With data null everything is taken from skb, which must then be present; with data given,
// skb may be null.
bool __skb_flow_dissect(const net *n, const skbuff *skb, const flow_dissector *dissector, void *target_container,
                        const void *data, be16 proto, int nhoff, int hlen, unsigned int flags)
{
    if (!data) {
        data = skb->data;
        // When the packet holds its VLAN tag out of band, the walk starts with the tag's protocol,
        // and the VLAN case then takes the tag from the packet's fields instead of the header
        // bytes.
        proto = skb->vlan_all ? skb->vlan_proto : skb->protocol;
        nhoff = skb_network_offset(skb);
        hlen = int(skb_headlen(skb));
    }
    // No program can be attached (the slot stays empty), so the built-in parser serves every
    // namespace.
    (void)n;

    dissect_state s = {skb, dissector, target_container, data, hlen, flags, nullptr};
    s.key_control = key_target<flow_dissector_key_control>(dissector, FLOW_DISSECTOR_KEY_CONTROL, target_container);
    auto *key_basic = key_target<flow_dissector_key_basic>(dissector, FLOW_DISSECTOR_KEY_BASIC, target_container);

    if (skb) {
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_ETH_ADDRS) && skb_mac_header_was_set(skb)) {
            u8 *eth = skb_mac_header(skb);
            // The copy covers destination and source address, 12 bytes, and is skipped if they
            // would fall outside the packet's buffer.
            if (eth >= skb->head && eth + 12 <= skb->end)
                memcpy(target<flow_dissector_key_eth_addrs>(s, FLOW_DISSECTOR_KEY_ETH_ADDRS), eth, 12);
        }
        skb_flow_dissect_meta(skb, dissector, target_container);
        skb_flow_dissect_hash(skb, dissector, target_container);
    }
    flow_dissector_key_num_of_vlans *key_num_of_vlans = nullptr;
    if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_NUM_OF_VLANS)) {
        key_num_of_vlans = target<flow_dissector_key_num_of_vlans>(s, FLOW_DISSECTOR_KEY_NUM_OF_VLANS);
        key_num_of_vlans->num_of_vlans = 0;
    }

    u8 ip_proto = 0;
    unsigned int num_hdrs = 0;
    // Declared outside the loop so that the counts carry over from one round to the next.
    u32 mpls_lse = 0, mpls_prev = 0;
    // Records how many tags were seen by naming a key: MAX for none, VLAN after the first, CVLAN
    // after the second, and NUM_OF_VLANS as a marker for deeper ones.
    flow_dissector_key_id dissector_vlan = FLOW_DISSECTOR_KEY_MAX;
    bool result = false;
    flow_dissect_ret fdret;

proto_again:
    fdret = FLOW_DISSECT_RET_CONTINUE;
    switch (be16_to_cpu(proto)) {
    case ETH_P_IP: {
        u8 buf[20];
        const u8 *iph = hdr(skb, nhoff, 20, data, hlen, buf);
        // The length field counts 32-bit words, and fewer than 5 would be shorter than the fixed
        // 20-byte header.
        if (!iph || (iph[0] & 0x0f) < 5) {
            fdret = FLOW_DISSECT_RET_OUT_BAD;
            break;
        }
        ip_proto = iph[9];
        int ihl = (iph[0] & 0x0f) * 4;
        nhoff += ihl;
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
            auto *a = target<flow_dissector_key_ipv4_addrs>(s, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
            a->src = raw32(iph + 12);
            a->dst = raw32(iph + 16);
            // Tells later readers which member of the address union is valid. In a tunnel the
            // inner IP header overwrites the outer one's addresses.
            s.key_control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
        }
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_IP)) {
            auto *ip = target<flow_dissector_key_ip>(s, FLOW_DISSECTOR_KEY_IP);
            ip->tos = iph[1];
            ip->ttl = iph[8];
        }
        u16 frag = rd16(iph + 6);
        // The mask leaves out the don't-fragment bit 0x4000. A value of 0x2000 is a first
        // fragment, since its offset is 0 and more follow; 0x00b9 is a later one, at byte 185 * 8
        // = 1480.
        if (frag & 0x3fff) { // offset or more fragments
            if (!fragment_continues(s, !(frag & 0x1fff))) {
                fdret = FLOW_DISSECT_RET_OUT_GOOD;
                break;
            }
        }
        break;
    }
    case ETH_P_IPV6: {
        u8 buf[40];
        const u8 *ip6 = hdr(skb, nhoff, 40, data, hlen, buf);
        if (!ip6) {
            fdret = FLOW_DISSECT_RET_OUT_BAD;
            break;
        }
        ip_proto = ip6[6];
        nhoff += 40;
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
            auto *a = target<flow_dissector_key_ipv6_addrs>(s, FLOW_DISSECTOR_KEY_IPV6_ADDRS);
            // Source and destination lie next to each other in the header, so one 32-byte copy
            // fills both.
            memcpy(a, ip6 + 8, 32);
            s.key_control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
        }
        u32 flow_label = rd32(ip6) & 0xfffff;
        if (flow_label) {
            if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_FLOW_LABEL))
                target<flow_dissector_key_tags>(s, FLOW_DISSECTOR_KEY_FLOW_LABEL)->flow_label = flow_label;
            // A nonzero label already identifies the flow, so the caller can stop before extension
            // headers and ports. A zero label does not stop the walk. Stopping here also skips the
            // tos and ttl below.
            if (flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL) {
                fdret = FLOW_DISSECT_RET_OUT_GOOD;
                break;
            }
        }
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_IP)) {
            auto *ip = target<flow_dissector_key_ip>(s, FLOW_DISSECTOR_KEY_IP);
            // The traffic class lies across the first two bytes, after the version. For 0x6b80 the
            // shift gives 0x6b8 and the cast drops the version, leaving 0xb8.
            ip->tos = u8(rd16(ip6) >> 4);
            ip->ttl = ip6[7];
        }
        break;
    }
    case ETH_P_8021AD:
    case ETH_P_8021Q: {
        u16 tci;
        be16 encap;
        // The first level may be the packet's out-of-band tag.
        if (dissector_vlan == FLOW_DISSECTOR_KEY_MAX && skb && skb->vlan_all && proto == skb->vlan_proto) {
            tci = skb->vlan_tci;
            encap = skb->protocol;
        } else {
            u8 buf[VLAN_HLEN];
            const u8 *vlan = hdr(skb, nhoff, VLAN_HLEN, data, hlen, buf);
            if (!vlan) {
                fdret = FLOW_DISSECT_RET_OUT_BAD;
                break;
            }
            tci = rd16(vlan);
            encap = raw16(vlan + 2);
            nhoff += VLAN_HLEN;
        }
        // Counts the tags of the outer frame; those met inside a tunnel are left out.
        if (key_num_of_vlans && !(s.key_control->flags & FLOW_DIS_ENCAPSULATION))
            key_num_of_vlans->num_of_vlans++;
        if (dissector_vlan == FLOW_DISSECTOR_KEY_MAX)
            dissector_vlan = FLOW_DISSECTOR_KEY_VLAN;
        else if (dissector_vlan == FLOW_DISSECTOR_KEY_VLAN)
            dissector_vlan = FLOW_DISSECTOR_KEY_CVLAN;
        else
            dissector_vlan = FLOW_DISSECTOR_KEY_NUM_OF_VLANS; // deeper tags are passed over
        if (dissector_vlan != FLOW_DISSECTOR_KEY_NUM_OF_VLANS && dissector_uses_key(dissector, dissector_vlan)) {
            auto *key = target<flow_dissector_key_vlan>(s, dissector_vlan);
            // Keeps the VLAN id and the priority and drops bit 12 between them: a tci of 0x7064 is
            // stored as 0x6064, id 100 with priority 3.
            key->vlan_id_prio = u16((tci & 0x0fff) | (tci & 0xe000));
            key->vlan_tpid = proto;
            key->vlan_eth_type = encap;
        }
        proto = encap;
        fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
        break;
    }
    case ETH_P_PPP_SES: {
        u8 buf[PPPOE_SES_HLEN];
        const u8 *h = hdr(skb, nhoff, PPPOE_SES_HLEN, data, hlen, buf);
        // Requires version 1, type 1 and code 0, which marks session data; discovery messages use
        // other codes.
        if (!h || h[0] != 0x11 || h[1] != 0) {
            fdret = FLOW_DISSECT_RET_OUT_BAD;
            break;
        }
        u16 ppp_proto = rd16(h + 6);
        nhoff += PPPOE_SES_HLEN;
        if (ppp_proto == PPP_IP) {
            proto = be16::from_cpu(ETH_P_IP);
            fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
        } else if (ppp_proto == PPP_IPV6) {
            proto = be16::from_cpu(ETH_P_IPV6);
            fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
        } else if (ppp_proto == PPP_MPLS_UC) {
            proto = be16::from_cpu(ETH_P_MPLS_UC);
            fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
        } else if (ppp_proto == PPP_MPLS_MC) {
            proto = be16::from_cpu(ETH_P_MPLS_MC);
            fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
        } else if ((ppp_proto & 0x0101) == 0x0001) {
            fdret = FLOW_DISSECT_RET_OUT_GOOD;
        } else {
            fdret = FLOW_DISSECT_RET_OUT_BAD;
            break;
        }
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_PPPOE)) {
            auto *key = target<flow_dissector_key_pppoe>(s, FLOW_DISSECTOR_KEY_PPPOE);
            key->session_id = raw16(h + 2);
            key->ppp_proto = be16::from_cpu(ppp_proto);
            key->type = be16::from_cpu(ETH_P_PPP_SES);
        }
        break;
    }
    case ETH_P_TIPC: {
        u8 buf[TIPC_HLEN];
        const u8 *h = hdr(skb, nhoff, TIPC_HLEN, data, hlen, buf);
        if (!h) {
            fdret = FLOW_DISSECT_RET_OUT_BAD;
            break;
        }
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_TIPC)) {
            auto *key = target<flow_dissector_key_tipc>(s, FLOW_DISSECTOR_KEY_TIPC);
            u32 w0 = rd32(h);
            // All four bits must be set for the message to count as a keepalive. Such a message
            // gets a random key, so it is not tied to one flow; others use the word at offset 12.
            constexpr u32 keepalive = (1u << 19) | (1u << 25) | (1u << 26) | (1u << 27);
            if ((w0 & keepalive) == keepalive)
                key->key = be32::from_cpu(get_random_u32());
            else
                key->key = raw32(h + 12);
            s.key_control->addr_type = FLOW_DISSECTOR_KEY_TIPC;
        }
        fdret = FLOW_DISSECT_RET_OUT_GOOD;
        break;
    }
    case ETH_P_MPLS_UC:
    case ETH_P_MPLS_MC:
        fdret = dissect_mpls(s, nhoff, &mpls_lse, &mpls_prev);
        // Moves on whatever the result was; the clamp at the end keeps thoff within hlen.
        nhoff += 4;
        break;
    case ETH_P_FCOE:
        // Nothing is read from this header, so it is enough that its 38 bytes exist, either within
        // hlen or within the packet's full length.
        if (hlen - nhoff < int(FCOE_HLEN) && !(skb && int(skb->len) - nhoff >= int(FCOE_HLEN))) {
            fdret = FLOW_DISSECT_RET_OUT_BAD;
            break;
        }
        nhoff += FCOE_HLEN;
        fdret = FLOW_DISSECT_RET_OUT_GOOD;
        break;
    case ETH_P_ARP:
    case ETH_P_RARP:
        fdret = dissect_arp(s, nhoff);
        break;
    case ETH_P_BATMAN: {
        u8 buf[BATADV_HLEN];
        const u8 *h = hdr(skb, nhoff, BATADV_HLEN, data, hlen, buf);
        // Only this packet type and version have the layout assumed here, where the carried
        // frame's Ethernet type is the last two of the 24 bytes.
        if (!h || h[0] != 0x40 || h[1] != 15) {
            fdret = FLOW_DISSECT_RET_OUT_BAD;
            break;
        }
        proto = raw16(h + 22);
        nhoff += BATADV_HLEN;
        s.key_control->flags |= FLOW_DIS_ENCAPSULATION;
        fdret = (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) ? FLOW_DISSECT_RET_OUT_GOOD : FLOW_DISSECT_RET_PROTO_AGAIN;
        break;
    }
    case ETH_P_DSA_88FB:
    case ETH_P_DSA_892F: {
        u8 buf[6];
        const u8 *h = hdr(skb, nhoff, 6, data, hlen, buf);
        if (!h) {
            fdret = FLOW_DISSECT_RET_OUT_BAD;
            break;
        }
        proto = raw16(h + 4);
        nhoff += 6;
        fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
        break;
    }
    case ETH_P_1588: {
        u8 buf[34];
        fdret = hdr(skb, nhoff, 34, data, hlen, buf) ? FLOW_DISSECT_RET_OUT_GOOD : FLOW_DISSECT_RET_OUT_BAD;
        if (fdret == FLOW_DISSECT_RET_OUT_GOOD)
            nhoff += 34;
        break;
    }
    case ETH_P_CFM: {
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_CFM)) {
            u8 buf[2];
            const u8 *h = hdr(skb, nhoff, 2, data, hlen, buf);
            if (!h) {
                fdret = FLOW_DISSECT_RET_OUT_BAD;
                break;
            }
            auto *key = target<flow_dissector_key_cfm>(s, FLOW_DISSECTOR_KEY_CFM);
            key->mdl_ver = h[0];
            key->opcode = h[1];
        }
        fdret = FLOW_DISSECT_RET_OUT_GOOD;
        break;
    }
    default:
        fdret = FLOW_DISSECT_RET_OUT_BAD;
        break;
    }

    switch (fdret) {
    case FLOW_DISSECT_RET_OUT_GOOD:
        goto out_good;
    case FLOW_DISSECT_RET_PROTO_AGAIN:
        // Both loops share this one budget, so a packet with endless nested headers cannot hold
        // the walk. Running out counts as a success, with the position and protocols reached so
        // far, but skips the ports.
        if (++num_hdrs <= MAX_FLOW_DISSECT_HDRS)
            goto proto_again;
        goto out_good;
    case FLOW_DISSECT_RET_CONTINUE:
    case FLOW_DISSECT_RET_IPPROTO_AGAIN:
        break;
    case FLOW_DISSECT_RET_OUT_BAD:
    default:
        goto out_bad;
    }

ip_proto_again:
    fdret = FLOW_DISSECT_RET_CONTINUE;
    switch (ip_proto) {
    case IPPROTO_GRE:
        // Leaves nhoff at the GRE header and the encapsulation flag unset, unlike stopping at the
        // encapsulation, which happens after stepping inside.
        if (flags & FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP) {
            fdret = FLOW_DISSECT_RET_OUT_GOOD;
            break;
        }
        fdret = dissect_gre(s, &proto, &nhoff);
        break;
    case IPPROTO_HOPOPTS:
    case IPPROTO_ROUTING:
    case IPPROTO_DSTOPTS: {
        // These numbers are extension headers only under IPv6. Elsewhere they count as an ordinary
        // transport protocol and the walk ends here.
        if (be16_to_cpu(proto) != ETH_P_IPV6)
            break;
        u8 buf[2];
        const u8 *h = hdr(skb, nhoff, 2, data, hlen, buf);
        if (!h) {
            fdret = FLOW_DISSECT_RET_OUT_BAD;
            break;
        }
        ip_proto = h[0];
        // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 2 means 24.
        nhoff += (h[1] + 1) * 8;
        fdret = FLOW_DISSECT_RET_IPPROTO_AGAIN;
        break;
    }
    case IPPROTO_FRAGMENT: {
        if (be16_to_cpu(proto) != ETH_P_IPV6)
            break;
        u8 buf[8];
        const u8 *fh = hdr(skb, nhoff, 8, data, hlen, buf);
        if (!fh) {
            fdret = FLOW_DISSECT_RET_OUT_BAD;
            break;
        }
        ip_proto = fh[0];
        nhoff += 8;
        // The offset fills the upper 13 bits of the field, and the mask drops the reserved and
        // more-fragments bits. The next header and nhoff are updated beforehand, so they hold even
        // when the walk ends here.
        if (!fragment_continues(s, !(rd16(fh + 2) & 0xfff8))) {
            fdret = FLOW_DISSECT_RET_OUT_GOOD;
            break;
        }
        fdret = FLOW_DISSECT_RET_IPPROTO_AGAIN;
        break;
    }
    case IPPROTO_IPIP:
    case IPPROTO_IPV6:
        if (flags & FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP) {
            fdret = FLOW_DISSECT_RET_OUT_GOOD;
            break;
        }
        proto = be16::from_cpu(ip_proto == IPPROTO_IPIP ? ETH_P_IP : ETH_P_IPV6);
        s.key_control->flags |= FLOW_DIS_ENCAPSULATION;
        fdret = (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) ? FLOW_DISSECT_RET_OUT_GOOD : FLOW_DISSECT_RET_PROTO_AGAIN;
        break;
    case IPPROTO_MPLS:
        proto = be16::from_cpu(ETH_P_MPLS_UC);
        fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
        break;
    case IPPROTO_TCP:
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_TCP)) {
            u8 buf[20];
            const u8 *th = hdr(skb, nhoff, 20, data, hlen, buf);
            // A short or malformed TCP header leaves the flags key unset but does not fail the
            // dissection. The mask removes the data offset from the word: 0x5012 becomes 0x012,
            // SYN and ACK.
            if (th && (th[12] >> 4) >= 5)
                target<flow_dissector_key_tcp>(s, FLOW_DISSECTOR_KEY_TCP)->flags =
                    be16::from_cpu(u16(rd16(th + 12) & 0x0fff));
        }
        break;
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_ICMP))
            skb_flow_get_icmp_tci(skb, target<flow_dissector_key_icmp>(s, FLOW_DISSECTOR_KEY_ICMP), data, nhoff,
                                  hlen);
        break;
    case IPPROTO_L2TP:
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_L2TPV3)) {
            u8 buf[4];
            const u8 *h = hdr(skb, nhoff, 4, data, hlen, buf);
            if (h)
                target<flow_dissector_key_l2tpv3>(s, FLOW_DISSECTOR_KEY_L2TPV3)->session_id = raw32(h);
        }
        break;
    case IPPROTO_ESP:
    case IPPROTO_AH:
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_IPSEC)) {
            // The same SPI offsets as in __skb_flow_get_ports, stored here under a key of its own.
            int off = ip_proto == IPPROTO_AH ? 4 : 0;
            u8 buf[4];
            const u8 *h = hdr(skb, nhoff + off, 4, data, hlen, buf);
            if (h)
                target<flow_dissector_key_ipsec>(s, FLOW_DISSECTOR_KEY_IPSEC)->spi = raw32(h);
        }
        break;
    default:
        break;
    }

    switch (fdret) {
    case FLOW_DISSECT_RET_PROTO_AGAIN:
        if (++num_hdrs <= MAX_FLOW_DISSECT_HDRS)
            goto proto_again;
        goto out_good;
    case FLOW_DISSECT_RET_IPPROTO_AGAIN:
        if (++num_hdrs <= MAX_FLOW_DISSECT_HDRS)
            goto ip_proto_again;
        goto out_good;
    // Unlike the first switch, success here still passes through the port step. A walk stopped at
    // a tunnel has ip_proto set to the tunnel's number, for which __skb_flow_get_ports gives 0.
    case FLOW_DISSECT_RET_OUT_GOOD:
    case FLOW_DISSECT_RET_CONTINUE:
        break;
    case FLOW_DISSECT_RET_OUT_BAD:
    default:
        goto out_bad;
    }

    // The transport ports, unless the walk ended at a header limit or a fragment.
    if (!(s.key_control->flags & FLOW_DIS_IS_FRAGMENT)) {
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_PORTS))
            target<flow_dissector_key_ports>(s, FLOW_DISSECTOR_KEY_PORTS)->ports =
                __skb_flow_get_ports(skb, nhoff, ip_proto, data, hlen);
        if (dissector_uses_key(dissector, FLOW_DISSECTOR_KEY_PORTS_RANGE))
            target<flow_dissector_key_ports_range>(s, FLOW_DISSECTOR_KEY_PORTS_RANGE)->tp.ports =
                __skb_flow_get_ports(skb, nhoff, ip_proto, data, hlen);
    }

out_good:
    result = true;
// Success falls through to here, so the basic key and thoff are written on failure as well and
// show how far the walk came.
out_bad:
    key_basic->n_proto = proto;
    key_basic->ip_proto = ip_proto;
    // Clamped to what is available, as nhoff may have moved past the end on a length byte alone:
    // nhoff 60 with hlen 54 gives 54.
    s.key_control->thoff = u16(min(nhoff < 0 ? 0 : nhoff, hlen < 0 ? 0 : hlen));
    return result;
}

// ---- flow hashes ----------------------------------------------------------------------------

static constinit siphash_key_t hashrnd = {};

static void hashrnd_draw(siphash_key_t *key) { get_random_bytes(key, sizeof(*key)); }

// Draws the shared key once. It must run before hashrnd is used, as a hash taken earlier would not
// match later ones for the same flow.
static void flow_keys_hash_key_init() { DO_ONCE(hashrnd_draw, &hashrnd); }

// How much of the record from basic on the hash covers: every key before the address union,
// then as much of the union as the address type fills.
static size_t flow_keys_hash_length(const flow_keys *flow)
{
    // Starts by leaving out the whole union and gives back the part in use. With an 8-byte IPv4
    // pair in a 32-byte union, 24 bytes are left out. Without an address type the hash covers none
    // of it.
    size_t diff = sizeof(flow->addrs);
    switch (flow->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
        diff -= sizeof(flow->addrs.v4addrs);
        break;
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
        diff -= sizeof(flow->addrs.v6addrs);
        break;
    case FLOW_DISSECTOR_KEY_TIPC:
        diff -= sizeof(flow->addrs.tipckey);
        break;
    }
    return sizeof(*flow) - __builtin_offsetof(flow_keys, basic) - diff;
}

u32 flow_get_u32_src(const flow_keys *flow)
{
    switch (flow->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
        return flow->addrs.v4addrs.src.raw;
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS: {
        u32 w[4];
        memcpy(w, &flow->addrs.v6addrs.src, 16);
        // Folds the 128-bit address into 32 bits. The words are taken as they lie in memory, so
        // the result is in no particular byte order.
        return w[0] ^ w[1] ^ w[2] ^ w[3];
    }
    case FLOW_DISSECTOR_KEY_TIPC:
        return flow->addrs.tipckey.key.raw;
    default:
        return 0;
    }
}

u32 flow_get_u32_dst(const flow_keys *flow)
{
    switch (flow->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
        return flow->addrs.v4addrs.dst.raw;
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS: {
        u32 w[4];
        memcpy(w, &flow->addrs.v6addrs.dst, 16);
        return w[0] ^ w[1] ^ w[2] ^ w[3];
    }
    // TIPC has a single key, which flow_get_u32_src returns, so it has no destination and gives 0
    // here.
    default:
        return 0;
    }
}

// Orders the keys so that both directions of a flow give the same record.
static void __flow_hash_consistentify(flow_keys *keys)
{
    switch (keys->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
        if (be32_to_cpu(keys->addrs.v4addrs.dst) < be32_to_cpu(keys->addrs.v4addrs.src)) {
            be32 t = keys->addrs.v4addrs.src;
            keys->addrs.v4addrs.src = keys->addrs.v4addrs.dst;
            keys->addrs.v4addrs.dst = t;
        }
        break;
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
        if (memcmp(&keys->addrs.v6addrs.dst, &keys->addrs.v6addrs.src, sizeof(in6_addr)) < 0) {
            in6_addr t = keys->addrs.v6addrs.src;
            keys->addrs.v6addrs.src = keys->addrs.v6addrs.dst;
            keys->addrs.v6addrs.dst = t;
        }
        break;
    default:
        // Without an IPv4 or IPv6 address pair the record is left as it is, ports included.
        return;
    }
    if (be16_to_cpu(keys->ports.dst) < be16_to_cpu(keys->ports.src)) {
        be16 t = keys->ports.src;
        keys->ports.src = keys->ports.dst;
        keys->ports.dst = t;
    }
}

// Reorders the caller's record in place, so afterwards source and destination may be exchanged.
// Hashing starts at basic, which keeps the control key's flags and thoff out of the result.
static u32 __flow_hash_from_keys(flow_keys *keys, const siphash_key_t *keyval)
{
    __flow_hash_consistentify(keys);
    u32 hash = u32(siphash(reinterpret_cast<const u8 *>(keys) + __builtin_offsetof(flow_keys, basic),
                           flow_keys_hash_length(keys), keyval));
    // 0 is kept free, so a computed hash is always nonzero.
    return hash ? hash : 1;
}

u32 flow_hash_from_keys(flow_keys *keys)
{
    flow_keys_hash_key_init();
    return __flow_hash_from_keys(keys, &hashrnd);
}

// Uses the caller's key, so results can be repeated under the same key and are unrelated to those
// of flow_hash_from_keys.
u32 flow_hash_from_keys_seed(flow_keys *keys, const siphash_key_t *keyval)
{
    return __flow_hash_from_keys(keys, keyval);
}

// Packs protocols, ports and eight address bytes into fixed positions; byte 3 stays 0 from the
// memset. The address bytes are read through the IPv4 member whatever addr_type says, so other
// types contribute what lies at that place in the union.
void make_flow_keys_digest(flow_keys_digest *digest, const flow_keys *flow)
{
    memset(digest, 0, sizeof(*digest));
    u8 *d = digest->data;
    memcpy(d, &flow->basic.n_proto, 2);
    d[2] = flow->basic.ip_proto;
    memcpy(d + 4, &flow->ports.ports, 4);
    memcpy(d + 8, &flow->addrs.v4addrs.src, 4);
    memcpy(d + 12, &flow->addrs.v4addrs.dst, 4);
}

// Leaves the packet untouched: the hash is returned and not stored. Passing null data makes the
// dissector take data, protocol, offset and length from the packet, so the zeros given here are
// ignored.
u32 __skb_get_hash_symmetric_net(const net *n, const skbuff *skb)
{
    flow_keys keys;
    memset(&keys, 0, sizeof(keys));
    __skb_flow_dissect(n, skb, &flow_keys_dissector_symmetric, &keys, nullptr, be16{}, 0, 0, 0);
    return flow_hash_from_keys(&keys);
}

void __skb_get_hash_net(const net *n, skbuff *skb)
{
    flow_keys keys;
    memset(&keys, 0, sizeof(keys));
    // A failed dissection is not reported: the keys filled up to that point are hashed, and the
    // packet still gets a value.
    __skb_flow_dissect(n, skb, &flow_keys_dissector, &keys, nullptr, be16{}, 0, 0,
                       FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
    u32 hash = flow_hash_from_keys(&keys);
    // Marks the hash as covering more than addresses, which holds when ports or a flow label were
    // found. sw_hash records that it was computed here, and skb_get_hash then reuses it.
    skb->l4_hash = keys.ports.ports || keys.tags.flow_label;
    skb->sw_hash = 1;
    skb->hash = hash;
}

u32 skb_get_hash(skbuff *skb)
{
    // Validity is judged by the two flags and not by the value. Code that changes the headers must
    // clear them to have the hash computed again.
    if (!skb->l4_hash && !skb->sw_hash)
        __skb_get_hash(skb);
    return skb->hash;
}

// Hashes under the caller's key and does not store the result, so the hash kept in the packet is
// unaffected and the work is repeated on each call.
u32 skb_get_hash_perturb(const skbuff *skb, const siphash_key_t *perturb)
{
    flow_keys keys;
    memset(&keys, 0, sizeof(keys));
    __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &keys, nullptr, be16{}, 0, 0,
                       FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
    return __flow_hash_from_keys(&keys, perturb);
}

// ---- payload offset -------------------------------------------------------------------------

u32 __skb_get_poff(const skbuff *skb, const void *data, const flow_keys_basic *keys, int hlen)
{
    u32 poff = keys->control.thoff;
    // A non-first fragment carries no transport header.
    if ((keys->control.flags & FLOW_DIS_IS_FRAGMENT) && !(keys->control.flags & FLOW_DIS_FIRST_FRAG))
        return poff;
    switch (keys->basic.ip_proto) {
    case IPPROTO_TCP: {
        u8 buf[1];
        const u8 *doff = hdr(skb, int(poff) + 12, 1, data, hlen, buf);
        if (!doff)
            return poff;
        // The upper half of the byte counts 32-bit words; masking and shifting by 2 turns it into
        // bytes, so 0x80 gives 32. Values below the minimum header count as 20.
        poff += max(20u, (doff[0] & 0xf0u) >> 2);
        break;
    }
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
    case IPPROTO_IGMP:
        poff += 8;
        break;
    case IPPROTO_DCCP:
    case IPPROTO_SCTP:
        poff += 12;
        break;
    default:
        break;
    }
    return poff;
}

u32 skb_get_poff(const skbuff *skb)
{
    flow_keys_basic keys;
    memset(&keys, 0, sizeof(keys));
    // A packet that cannot be dissected gives 0. Otherwise the dissector leaves a thoff that is
    // within the linear area.
    if (!__skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, nullptr, be16{}, 0, 0, 0))
        return 0;
    return __skb_get_poff(skb, skb->data, &keys, int(skb_headlen(skb)));
}

// ---- start-up -------------------------------------------------------------------------------

#define FK_KEY(id, field) flow_dissector_key{id, __builtin_offsetof(flow_keys, field)}

// The three address keys point into the same union and so overlap; control.addr_type tells which
// one was written.
static constexpr flow_dissector_key flow_keys_dissector_keys[] = {
    FK_KEY(FLOW_DISSECTOR_KEY_CONTROL, control),     FK_KEY(FLOW_DISSECTOR_KEY_BASIC, basic),
    FK_KEY(FLOW_DISSECTOR_KEY_IPV4_ADDRS, addrs.v4addrs), FK_KEY(FLOW_DISSECTOR_KEY_IPV6_ADDRS, addrs.v6addrs),
    FK_KEY(FLOW_DISSECTOR_KEY_TIPC, addrs.tipckey),  FK_KEY(FLOW_DISSECTOR_KEY_PORTS, ports),
    FK_KEY(FLOW_DISSECTOR_KEY_VLAN, vlan),           FK_KEY(FLOW_DISSECTOR_KEY_FLOW_LABEL, tags),
    FK_KEY(FLOW_DISSECTOR_KEY_GRE_KEYID, keyid),
};
// Asks for no TIPC, VLAN, flow label or GRE key. Those fields stay zero in the cleared record and
// so have no influence on the symmetric hash.
static constexpr flow_dissector_key flow_keys_dissector_symmetric_keys[] = {
    FK_KEY(FLOW_DISSECTOR_KEY_CONTROL, control),         FK_KEY(FLOW_DISSECTOR_KEY_BASIC, basic),
    FK_KEY(FLOW_DISSECTOR_KEY_IPV4_ADDRS, addrs.v4addrs), FK_KEY(FLOW_DISSECTOR_KEY_IPV6_ADDRS, addrs.v6addrs),
    FK_KEY(FLOW_DISSECTOR_KEY_PORTS, ports),
};
static constexpr flow_dissector_key flow_keys_basic_dissector_keys[] = {
    {FLOW_DISSECTOR_KEY_CONTROL, __builtin_offsetof(flow_keys_basic, control)},
    {FLOW_DISSECTOR_KEY_BASIC, __builtin_offsetof(flow_keys_basic, basic)},
};

// Each table must match the record its callers pass: the first two are laid out for flow_keys, the
// last for flow_keys_basic. The return value is that of the namespace registration, which also
// sets the id that flow_dissector_prog tests.
int init_default_flow_dissectors()
{
    skb_flow_dissector_init(&flow_keys_dissector, flow_keys_dissector_keys,
                            sizeof(flow_keys_dissector_keys) / sizeof(flow_keys_dissector_keys[0]));
    skb_flow_dissector_init(&flow_keys_dissector_symmetric, flow_keys_dissector_symmetric_keys,
                            sizeof(flow_keys_dissector_symmetric_keys) / sizeof(flow_keys_dissector_symmetric_keys[0]));
    skb_flow_dissector_init(&flow_keys_basic_dissector, flow_keys_basic_dissector_keys,
                            sizeof(flow_keys_basic_dissector_keys) / sizeof(flow_keys_basic_dissector_keys[0]));
    return register_pernet_subsys(&flow_dissector_pernet_ops);
}
// Runs in an early initcall stage, since hashing a packet before this would use dissectors without
// any keys.
core_initcall(init_default_flow_dissectors);

} // namespace vorel
