// Address texts, the network message rate limit and incremental checksum updates
// (net/core/utils.cpp).  Addresses are in network byte order.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/checksum.h>
#include <vorel/ratelimit.h>
#include <vorel/types.h>
#include <uapi/vorel/socket.h>

namespace vorel {

struct net;
struct skbuff;

// IPv4 address classes of an address in network order.
inline bool ipv4_is_multicast(u32 a) { return (be32_to_cpu(be32{a}) & 0xf0000000u) == 0xe0000000u; }
inline bool ipv4_is_local_multicast(u32 a) { return (be32_to_cpu(be32{a}) & 0xffffff00u) == 0xe0000000u; }
inline bool ipv4_is_lbcast(u32 a) { return a == 0xffffffffu; }
inline bool ipv4_is_zeronet(u32 a) { return a == 0; }
inline bool ipv4_is_loopback(u32 a) { return (be32_to_cpu(be32{a}) & 0xff000000u) == 0x7f000000u; }

struct sockaddr_in {
    u16 sin_family;
    u16 sin_port; // network order
    u32 sin_addr;
    u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

struct sockaddr_in6 {
    u16 sin6_family;
    u16 sin6_port; // network order
    u32 sin6_flowinfo;
    in6_addr sin6_addr;
    u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);

struct sockaddr_storage {
    u16 ss_family;
    u8 data[126];
};
static_assert(sizeof(sockaddr_storage) == 128);

// The address of a dotted text, unchecked (missing fields are 0).
u32 in_aton(const char *str);
// Strict parsers: 1 with 4 (16) bytes at dst, 0 for a bad text.  srclen < 0: up to the NUL;
// delim ends the text (-1: any character that is not part of an address does); *end (when
// given) is where parsing stopped.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
// An address (and port text, null for port 0) into addr of family af (AF_UNSPEC: either): 0 or
// -EINVAL.  A link-local IPv6 address may be followed by "%scope": a device name of the
// namespace or a number.
int inet_pton_with_scope(net *n, u16 af, const char *src, const char *port, sockaddr_storage *addr);
bool inet_addr_is_any(const sockaddr_storage *addr);

// Nonzero when a network message may be logged now ("message_cost" ticks a window,
// "message_burst" messages in each).
extern ratelimit_state net_ratelimit_state;
int net_ratelimit();

// The checksum field *sum updated for a changed 32-bit word, a changed 128-bit address, or a
// precomputed difference (pseudo: the field covers a pseudo-header holding the changed data).
void inet_proto_csum_replace4(sum16 *sum, skbuff *skb, u32 from, u32 to, bool pseudohdr);
void inet_proto_csum_replace16(sum16 *sum, skbuff *skb, const u32 *from, const u32 *to, bool pseudohdr);
void inet_proto_csum_replace_by_diff(sum16 *sum, skbuff *skb, wsum diff, bool pseudohdr, bool ipv6);

} // namespace vorel
