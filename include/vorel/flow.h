// The IPv4 flow key: what output lookups are asked and what input lookups build from a
// received packet.  Addresses and ports hold the bytes as on the wire (network order).
#pragma once

#include <vorel/types.h>
#include <vorel/uidgid.h>

namespace vorel {

// Flow flags.
constexpr u8 FLOWI_FLAG_ANYSRC = 0x01;       // a source that is not a local address is allowed
constexpr u8 FLOWI_FLAG_KNOWN_NH = 0x02;     // no caching on a nexthop that is not a link gateway

// The transport part: ports, or the ICMP type and code, or a GRE key.
union flowi_uli {
    struct {
        u16 dport; // network order
        u16 sport; // network order
    } ports;
    struct {
        u8 type;
        u8 code;
    } icmpt;
    u32 gre_key; // network order
};

struct flowi4 {
    int flowi4_oif;
    int flowi4_iif;
    int flowi4_l3mdev;
    u32 flowi4_mark;
    u8 flowi4_tos;      // the DS byte: DSCP in the upper six bits
    u8 flowi4_scope;
    u8 flowi4_proto;
    u8 flowi4_flags;
    u32 flowi4_secid;
    u64 flowi4_tun_id;  // the tunnel id of a received tunnel packet
    kuid_t flowi4_uid;
    u32 flowi4_multipath_hash;
    u32 daddr; // network order
    u32 saddr; // network order
    flowi_uli uli;
};

inline u16 &fl4_sport(flowi4 &fl) { return fl.uli.ports.sport; }
inline u16 &fl4_dport(flowi4 &fl) { return fl.uli.ports.dport; }

// Fills a flow for an output lookup: every field given, the rest zero.
inline void flowi4_init_output(flowi4 *fl4, int oif, u32 mark, u8 tos, u8 scope, u8 proto, u8 flags, u32 daddr,
                               u32 saddr, u16 dport, u16 sport, kuid_t uid)
{
    *fl4 = {};
    fl4->flowi4_oif = oif;
    fl4->flowi4_iif = 1; // the loopback index: a locally generated packet
    fl4->flowi4_mark = mark;
    fl4->flowi4_tos = tos;
    fl4->flowi4_scope = scope;
    fl4->flowi4_proto = proto;
    fl4->flowi4_flags = flags;
    fl4->flowi4_uid = uid;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->uli.ports.dport = dport;
    fl4->uli.ports.sport = sport;
}

} // namespace vorel
