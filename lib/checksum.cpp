// The Internet checksum: partial sums over big-endian 16-bit units, the sum the checksumming
// copy takes and the IPv6 pseudo-header sum.  Words are loaded in the console's byte order on
// every build, so the hosted build gives the console's sums.  A 64-bit accumulator collects the
// carries of 32-bit additions; folding them back in is the end-around carry.
#include <vorel/byteorder.h>
#include <vorel/checksum.h>

namespace vorel {

namespace {

__always_inline u32 load_be32(const u8 *p)
{
    u32 w;
    __builtin_memcpy(&w, p, 4);
    return cpu_big_endian ? w : swab32(w);
}
__always_inline u32 load_be16(const u8 *p) { return u32(p[0]) << 8 | p[1]; }

__always_inline u32 fold_carries(u64 acc)
{
    acc = (acc & 0xffffffff) + (acc >> 32);
    acc = (acc & 0xffffffff) + (acc >> 32);
    return u32(acc);
}

} // namespace

wsum __csum_partial(const void *buf, int len, wsum sum)
{
    auto *p = static_cast<const u8 *>(buf);
    u64 acc = sum;
    if (len <= 0)
        return sum;
    if ((reinterpret_cast<uintptr_t>(p) & 2) && len >= 2) {
        acc += load_be16(p);
        p += 2;
        len -= 2;
    }
    unsigned words = unsigned(len) / 4;
    for (unsigned n = words % 4; n; n--, p += 4)
        acc += load_be32(p);
    for (unsigned n = words / 4; n; n--, p += 16)
        acc += u64(load_be32(p)) + load_be32(p + 4) + load_be32(p + 8) + load_be32(p + 12);
    if (len & 2) {
        acc += load_be16(p);
        p += 2;
    }
    if (len & 1)
        acc += u32(*p) << 8;
    return fold_carries(acc);
}

// The checksumming copy (the processor layer's csum_partial_copy_generic) runs in the order of
// the user copy: bytes, then words, up to the destination's next 32-byte line, then whole
// lines, words, a half-word and a byte.  Every unit moved is added at its place in the
// destination's 16-bit units; when the destination is odd those units are shifted by one byte
// from the data's own, which a rotation by 8 undoes at the end.  This takes the same sum
// without copying, placed as the copy to dst would place it.
wsum csum_partial_copy_sum(const void *data, const void *dst, int len)
{
    auto *s = static_cast<const u8 *>(data);
    auto dst_addr = reinterpret_cast<uintptr_t>(dst);
    size_t n = len > 0 ? size_t(len) : 0;
    u64 acc = 0xffffffff;
    bool odd = dst_addr & 1;
    auto advance = [&](size_t k) {
        s += k;
        dst_addr += k;
    };

    // Leading bytes up to a word boundary, gathered into one word at their places in it.
    size_t lead = (-dst_addr) & 3;
    if (lead > n)
        lead = n;
    if (lead) {
        u32 w = 0;
        for (n -= lead; lead; lead--, advance(1))
            w |= u32(*s) << (8 * (3 - (dst_addr & 3)));
        acc += w;
    }
    // Words up to the next line, whole lines, then the remaining words.
    size_t to_line = ((-dst_addr) & 31) / 4;
    for (; to_line && n >= 4; to_line--, n -= 4, advance(4))
        acc += load_be32(s);
    for (; n >= 32; n -= 32, advance(32)) {
        u64 line = 0;
        for (int i = 0; i < 32; i += 4)
            line += load_be32(s + i);
        acc += line;
    }
    for (; n >= 4; n -= 4, advance(4))
        acc += load_be32(s);
    if (n >= 2) {
        acc += load_be16(s);
        n -= 2;
        advance(2);
    }
    if (n)
        acc += u32(*s) << 8;
    u32 sum = fold_carries(acc);
    return odd ? (sum << 8) | (sum >> 24) : sum;
}

sum16 csum_ipv6_magic(const in6_addr *saddr, const in6_addr *daddr, u32 len, u8 proto, wsum sum)
{
    u64 acc = sum;
    for (int i = 0; i < 16; i += 4)
        acc += u64(load_be32(saddr->s6_addr + i)) + load_be32(daddr->s6_addr + i);
    acc += len + proto;
    u32 x = fold_carries(acc);
    x = (x + ((x << 16) | (x >> 16))) >> 16;
    return sum16(~x);
}

wsum csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, wsum sum)
{
    u64 acc = u64(sum) + load_be32(reinterpret_cast<const u8 *>(&saddr)) + load_be32(reinterpret_cast<const u8 *>(&daddr));
    acc += u64(len) + proto;
    return fold_carries(acc);
}

} // namespace vorel
