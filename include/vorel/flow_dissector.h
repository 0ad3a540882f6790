// The flow dissector: parses a packet's headers (or a raw header buffer) from the link layer
// to the transport ports and fills the keys a caller's dissector asks for into the caller's
// record; and the flow hashes built on it.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/checksum.h>
#include <vorel/siphash.h>
#include <vorel/types.h>

namespace vorel {

struct net;
struct skbuff;
struct bpf_prog;

enum flow_dissector_key_id : unsigned int {
    FLOW_DISSECTOR_KEY_CONTROL = 0,
    FLOW_DISSECTOR_KEY_BASIC = 1,
    FLOW_DISSECTOR_KEY_IPV4_ADDRS = 2,
    FLOW_DISSECTOR_KEY_IPV6_ADDRS = 3,
    FLOW_DISSECTOR_KEY_PORTS = 4,
    FLOW_DISSECTOR_KEY_PORTS_RANGE = 5,
    FLOW_DISSECTOR_KEY_ICMP = 6,
    FLOW_DISSECTOR_KEY_ETH_ADDRS = 7,
    FLOW_DISSECTOR_KEY_TIPC = 8,
    FLOW_DISSECTOR_KEY_ARP = 9,
    FLOW_DISSECTOR_KEY_VLAN = 10,
    FLOW_DISSECTOR_KEY_FLOW_LABEL = 11,
    FLOW_DISSECTOR_KEY_GRE_KEYID = 12,
    FLOW_DISSECTOR_KEY_MPLS_ENTROPY = 13,
    FLOW_DISSECTOR_KEY_ENC_KEYID = 14,
    FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS = 15,
    FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS = 16,
    FLOW_DISSECTOR_KEY_ENC_CONTROL = 17,
    FLOW_DISSECTOR_KEY_ENC_PORTS = 18,
    FLOW_DISSECTOR_KEY_MPLS = 19,
    FLOW_DISSECTOR_KEY_TCP = 20,
    FLOW_DISSECTOR_KEY_IP = 21,
    FLOW_DISSECTOR_KEY_CVLAN = 22,
    FLOW_DISSECTOR_KEY_ENC_IP = 23,
    FLOW_DISSECTOR_KEY_ENC_OPTS = 24,
    FLOW_DISSECTOR_KEY_META = 25,
    FLOW_DISSECTOR_KEY_CT = 26,
    FLOW_DISSECTOR_KEY_HASH = 27,
    FLOW_DISSECTOR_KEY_NUM_OF_VLANS = 28,
    FLOW_DISSECTOR_KEY_PPPOE = 29,
    FLOW_DISSECTOR_KEY_L2TPV3 = 30,
    FLOW_DISSECTOR_KEY_CFM = 31,
    FLOW_DISSECTOR_KEY_IPSEC = 32,
    FLOW_DISSECTOR_KEY_MAX = 36,
};

// Control flags.
constexpr u32 FLOW_DIS_IS_FRAGMENT = 0x01, FLOW_DIS_FIRST_FRAG = 0x02, FLOW_DIS_ENCAPSULATION = 0x40;
// Dissection flags.
constexpr unsigned int FLOW_DISSECTOR_F_PARSE_1ST_FRAG = 0x1, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL = 0x2,
                       FLOW_DISSECTOR_F_STOP_AT_ENCAP = 0x4, FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP = 0x8;
// At most this many chained headers are followed.
constexpr unsigned int MAX_FLOW_DISSECT_HDRS = 15;

struct flow_dissector_key_control {
    u16 thoff;
    u16 addr_type; // the id of the address key filled
    u32 flags;
};
struct flow_dissector_key_basic {
    be16 n_proto;
    u8 ip_proto;
    u8 padding;
};
struct flow_dissector_key_tags {
    u32 flow_label;
};
struct flow_dissector_key_vlan {
    u16 vlan_id_prio; // id in bits 0-11, priority in bits 13-15
    be16 vlan_tpid;
    be16 vlan_eth_type;
    u16 padding;
};
struct flow_dissector_key_keyid {
    be32 keyid;
};
struct flow_dissector_key_ports {
    union {
        u32 ports; // both, as one word
        struct {
            be16 src;
            be16 dst;
        };
    };
};
struct flow_dissector_key_ports_range {
    flow_dissector_key_ports tp;
    flow_dissector_key_ports tp_min;
    flow_dissector_key_ports tp_max;
};
struct flow_dissector_key_icmp {
    u8 type;
    u8 code;
    u16 id;
};
struct flow_dissector_key_ipv4_addrs {
    be32 src;
    be32 dst;
};
struct flow_dissector_key_ipv6_addrs {
    in6_addr src;
    in6_addr dst;
};
struct flow_dissector_key_tipc {
    be32 key;
};
struct flow_dissector_key_addrs {
    union {
        flow_dissector_key_ipv4_addrs v4addrs;
        flow_dissector_key_ipv6_addrs v6addrs;
        flow_dissector_key_tipc tipckey;
    };
};
struct flow_dissector_key_eth_addrs {
    u8 dst[6];
    u8 src[6];
};
struct flow_dissector_key_arp {
    u32 sip;
    u32 tip;
    u8 op;
    u8 sha[6];
    u8 tha[6];
};
constexpr unsigned int FLOW_DIS_MPLS_MAX = 7;
struct flow_dissector_mpls_lse {
    u32 mpls_ttl : 8, mpls_bos : 1, mpls_tc : 3, mpls_label : 20;
};
struct flow_dissector_key_mpls {
    flow_dissector_mpls_lse ls[FLOW_DIS_MPLS_MAX];
    u8 used_lses;
};
struct flow_dissector_key_tcp {
    be16 flags;
};
struct flow_dissector_key_ip {
    u8 tos;
    u8 ttl;
};
struct flow_dissector_key_meta {
    int ingress_ifindex;
    u16 ingress_iftype;
    u8 l2_miss;
};
struct flow_dissector_key_hash {
    u32 hash;
};
struct flow_dissector_key_num_of_vlans {
    u8 num_of_vlans;
};
struct flow_dissector_key_pppoe {
    be16 session_id;
    be16 ppp_proto;
    be16 type;
};
struct flow_dissector_key_l2tpv3 {
    be32 session_id;
};
struct flow_dissector_key_cfm {
    u8 mdl_ver;
    u8 opcode;
};
struct flow_dissector_key_ipsec {
    be32 spi;
};

struct flow_dissector {
    u64 used_keys;
    u16 offset[FLOW_DISSECTOR_KEY_MAX];
};

struct flow_dissector_key {
    flow_dissector_key_id key_id;
    size_t offset;
};

// The standard output record.  The flow hash covers it from basic on: the keys between,
// then as much of the address union as the address type fills.
struct alignas(8) flow_keys {
    flow_dissector_key_control control;
    flow_dissector_key_basic basic; // the flow hash starts here
    flow_dissector_key_tags tags;
    flow_dissector_key_vlan vlan;
    flow_dissector_key_vlan cvlan;
    flow_dissector_key_keyid keyid;
    flow_dissector_key_ports ports;
    flow_dissector_key_icmp icmp;
    flow_dissector_key_addrs addrs; // last
};
static_assert(__builtin_offsetof(flow_keys, basic) == 8 && __builtin_offsetof(flow_keys, addrs) == 44);
static_assert(sizeof(flow_keys) == 80);

struct flow_keys_basic {
    flow_dissector_key_control control;
    flow_dissector_key_basic basic;
};

struct flow_keys_digest {
    u8 data[16];
};

extern flow_dissector flow_keys_dissector;
extern flow_dissector flow_keys_dissector_symmetric;
extern flow_dissector flow_keys_basic_dissector;

// Clears dissector and adds each key at its offset; a bad table is a fatal bug.
void skb_flow_dissector_init(flow_dissector *dissector, const flow_dissector_key *key, unsigned int key_count);
inline bool dissector_uses_key(const flow_dissector *d, unsigned int id) { return d->used_keys & (1ull << id); }

bool __skb_flow_dissect(const net *n, const skbuff *skb, const flow_dissector *dissector, void *target_container,
                        const void *data, be16 proto, int nhoff, int hlen, unsigned int flags);
inline bool skb_flow_dissect_flow_keys(const skbuff *skb, flow_keys *keys, unsigned int flags)
{
    __builtin_memset(keys, 0, sizeof(*keys));
    return __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, keys, nullptr, be16{}, 0, 0, flags);
}

void *__skb_header_pointer(const skbuff *skb, int offset, int len, const void *data, int hlen, void *buffer);
u32 __skb_flow_get_ports(const skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen);
void skb_flow_get_icmp_tci(const skbuff *skb, flow_dissector_key_icmp *key_icmp, const void *data, int thoff,
                           int hlen);
void skb_flow_dissect_meta(const skbuff *skb, const flow_dissector *dissector, void *target_container);
void skb_flow_dissect_ct(const skbuff *skb, const flow_dissector *dissector, void *target_container);
void skb_flow_dissect_hash(const skbuff *skb, const flow_dissector *dissector, void *target_container);
void skb_flow_dissect_tunnel_info(const skbuff *skb, const flow_dissector *dissector, void *target_container);

u32 flow_hash_from_keys(flow_keys *keys);
u32 flow_hash_from_keys_seed(flow_keys *keys, const siphash_key_t *keyval);
u32 skb_get_hash_perturb(const skbuff *skb, const siphash_key_t *perturb);
void __skb_get_hash_net(const net *n, skbuff *skb);
inline void __skb_get_hash(skbuff *skb) { __skb_get_hash_net(nullptr, skb); }
u32 __skb_get_hash_symmetric_net(const net *n, const skbuff *skb);
u32 skb_get_hash(skbuff *skb);
u32 flow_get_u32_src(const flow_keys *flow);
u32 flow_get_u32_dst(const flow_keys *flow);
void make_flow_keys_digest(flow_keys_digest *digest, const flow_keys *flow);

u32 __skb_get_poff(const skbuff *skb, const void *data, const flow_keys_basic *keys, int hlen);
u32 skb_get_poff(const skbuff *skb);

// The per-namespace flow-dissector program slot.  No program can be loaded on this system, so
// attaching one is refused.
int flow_dissector_bpf_prog_attach(net *n, bpf_prog *prog);
bpf_prog *flow_dissector_prog(const net *n);

// Start-up: the three standard dissectors and the per-namespace slot.
int init_default_flow_dissectors();

} // namespace vorel
