// Keyed initial sequence numbers, timestamp offsets and port offsets (net/core/secure_seq.cpp):
// SipHash-2-4 under a network secret of 16 random bytes drawn once on first use.  Addresses and
// ports are in network byte order; IPv6 addresses are four words each.
#pragma once

#include <vorel/siphash.h>
#include <vorel/types.h>

namespace vorel {

struct net;

struct tcp_seq_and_ts_off {
    u32 seq;
    u32 ts_off;
};

tcp_seq_and_ts_off secure_tcp_seq_and_ts_off(const net *net, u32 saddr, u32 daddr, u16 sport, u16 dport);
tcp_seq_and_ts_off secure_tcpv6_seq_and_ts_off(const net *net, const u32 *saddr, const u32 *daddr, u16 sport,
                                               u16 dport);
u64 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport);
u64 secure_ipv6_port_ephemeral(const u32 *saddr, const u32 *daddr, u16 dport);

// The secret (drawn by the first of the calls above; all zero before).
extern siphash_key_t net_secret;

} // namespace vorel
