// The Internet ones'-complement checksum.  A partial sum is a 32-bit value with end-around
// carry over the data taken as big-endian 16-bit units from an even address; callers fold it
// to 16 bits (csum_fold) when they need the final field.
#pragma once

#include <vorel/types.h>

namespace vorel {

using wsum = u32;  // 32-bit partial sum
using sum16 = u16; // folded, complemented 16-bit checksum

// Adds len bytes at buf (an even address) to sum and returns the new partial sum.
wsum __csum_partial(const void *buf, int len, wsum sum);
inline wsum csum_partial(const void *buf, int len, wsum sum) { return __csum_partial(buf, len, sum); }

// Copies len bytes and returns their partial sum (never 0 for a completed copy: the sum starts
// at 0xffffffff); 0 reports a faulted copy.
wsum csum_partial_copy_generic(const void *src, void *dst, int len);
// The sum csum_partial_copy_generic returns when it copies len bytes from data to dst, taken
// without copying (dst is not touched).
wsum csum_partial_copy_sum(const void *data, const void *dst, int len);
inline wsum csum_partial_copy_nocheck(const void *src, void *dst, int len)
{
    return csum_partial_copy_generic(src, dst, len);
}

// The same copies with user memory on one side, src or dst: the user range must lie below the
// user limit.  0 when it does not or when the copy faulted (dst may then hold part of the data).
wsum csum_and_copy_from_user(const void *src, void *dst, int len);
wsum csum_and_copy_to_user(const void *src, void *dst, int len);

struct in6_addr {
    u8 s6_addr[16];
};
static_assert(sizeof(in6_addr) == 16);

// The checksum of the IPv6 pseudo-header (addresses, 32-bit length, next header) plus sum.
sum16 csum_ipv6_magic(const in6_addr *saddr, const in6_addr *daddr, u32 len, u8 proto, wsum sum);
// The IPv4 pseudo-header of a transport segment (the addresses in network order, zero, the
// protocol and the segment's length) added to sum: unfolded, and folded with its complement.
wsum csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, wsum sum);

// Folds a partial sum to 16 bits and complements it.
constexpr sum16 csum_fold(wsum sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return sum16(~sum);
}
inline sum16 csum_tcpudp_magic(u32 saddr, u32 daddr, u32 len, u8 proto, wsum sum)
{
    return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

} // namespace vorel
