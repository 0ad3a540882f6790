// ICMP as the IPv4 layer uses it: the message types and codes it names, sending an error about
// a received packet, counting outgoing messages, and the timestamp of the timestamp option
// (net/ipv4/icmp.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct ip_opts_record;
struct net;
struct skbuff;

// Message types.
constexpr u8 ICMP_ECHOREPLY = 0, ICMP_DEST_UNREACH = 3, ICMP_REDIRECT = 5, ICMP_ECHO = 8, ICMP_TIME_EXCEEDED = 11,
             ICMP_PARAMETERPROB = 12, ICMP_TIMESTAMP = 13, ICMP_TIMESTAMPREPLY = 14, NR_ICMP_TYPES = 18;
// Destination-unreachable codes.
constexpr u8 ICMP_NET_UNREACH = 0, ICMP_HOST_UNREACH = 1, ICMP_PROT_UNREACH = 2, ICMP_PORT_UNREACH = 3,
             ICMP_FRAG_NEEDED = 4, ICMP_SR_FAILED = 5;
// Time-exceeded codes.
constexpr u8 ICMP_EXC_TTL = 0, ICMP_EXC_FRAGTIME = 1;

// The ICMP header.
struct icmphdr {
    u8 type;
    u8 code;
    u16 checksum; // network order
    u32 un;       // echo identifier and sequence, gateway, or the MTU word
};
static_assert(sizeof(icmphdr) == 8);

// Sends an error of type and code with the 32-bit info word about the received packet skb,
// whose IP options are opt; returns nothing.
void __icmp_send(skbuff *skb, int type, int code, u32 info, const ip_opts_record *opt);
// The same with the packet's own control-block options.
void icmp_send(skbuff *skb, int type, int code, u32 info);
// Counts one outgoing message of type ("OutMsgs" and the type's output counter).
void icmp_out_count(net *net, u8 type);
// Milliseconds since midnight UTC, network order.
u32 inet_current_timestamp();

} // namespace vorel
