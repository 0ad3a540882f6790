// SipHash-2-4 and HalfSipHash-1-3.  Message words are read little-endian; the last word carries
// the message length in its top byte above the 0..7 (or 0..3) remaining bytes.
#include <vorel/bitops.h>
#include <vorel/byteorder.h>
#include <vorel/siphash.h>

namespace vorel {

namespace {

// 64-bit state behind the siphash functions: seeded from both key words, fed one word() per full
// 8-byte message word, and closed by a single finish(), after which it is not used again.
struct sip_state {
    u64 v0, v1, v2, v3;

    explicit sip_state(const siphash_key_t *key)
        : v0(key->key[0] ^ 0x736f6d6570736575ULL), v1(key->key[1] ^ 0x646f72616e646f6dULL),
          v2(key->key[0] ^ 0x6c7967656e657261ULL), v3(key->key[1] ^ 0x7465646279746573ULL)
    {
    }
    __always_inline void round()
    {
        // The order inside a round is part of the result: the third and fourth lines read lanes
        // already changed and rotated by the first two.
        v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32);
        v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32);
    }
    __always_inline void word(u64 m)
    {
        // The word enters v3 before the two rounds and v0 after them; moving either XOR changes
        // every hash.
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    __always_inline u64 finish(u64 last)
    {
        // The closing word is mixed like any other, so even empty input runs through word() once
        // before v2 is changed and the four final rounds run.
        word(last);
        v2 ^= 0xff;
        round();
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// 32-bit counterpart of sip_state, with one round per word and three at the end; finish() folds
// only v1 and v3 into the result.
struct hsip_state {
    u32 v0, v1, v2, v3;

    explicit hsip_state(const hsiphash_key_t *key)
        : v0(key->key[0]), v1(key->key[1]), v2(key->key[0] ^ 0x6c796765U), v3(key->key[1] ^ 0x74656462U)
    {
    }
    __always_inline void round()
    {
        v0 += v1; v1 = rol32(v1, 5); v1 ^= v0; v0 = rol32(v0, 16);
        v2 += v3; v3 = rol32(v3, 8); v3 ^= v2;
        v0 += v3; v3 = rol32(v3, 7); v3 ^= v0;
        v2 += v1; v1 = rol32(v1, 13); v1 ^= v2; v2 = rol32(v2, 16);
    }
    __always_inline void word(u32 m)
    {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    __always_inline u32 finish(u32 last)
    {
        word(last);
        v2 ^= 0xff;
        round();
        round();
        round();
        return v1 ^ v3;
    }
};

} // namespace

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key)
{
    auto *p = static_cast<const u8 *>(data);
    sip_state s(key);
    // Only the low 8 bits of the length survive the shift. For len 11, one full word is mixed,
    // then last holds 0x0b in its top byte and three tail bytes in bits 0 to 23.
    u64 last = u64(len) << 56;
    for (size_t n = len / 8; n; n--, p += 8)
        s.word(get_unaligned_le64(p));
    // The word loop has left p at the tail; i is at most 6, so the largest shift is 48 and the
    // length byte stays untouched.
    for (size_t i = 0; i < len % 8; i++)
        last |= u64(p[i]) << (8 * i);
    return s.finish(last);
}

u64 siphash_1u64(u64 a, const siphash_key_t *key)
{
    sip_state s(key);
    s.word(a);
    // The argument fills a whole word, so the closing word carries nothing but the length, 8.
    return s.finish(8ULL << 56);
}

u64 siphash_2u64(u64 a, u64 b, const siphash_key_t *key)
{
    sip_state s(key);
    s.word(a);
    s.word(b);
    return s.finish(16ULL << 56);
}

u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key_t *key)
{
    sip_state s(key);
    s.word(a);
    s.word(b);
    s.word(c);
    return s.finish(24ULL << 56);
}

u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key_t *key)
{
    sip_state s(key);
    s.word(a);
    s.word(b);
    s.word(c);
    s.word(d);
    return s.finish(32ULL << 56);
}

u64 siphash_1u32(u32 a, const siphash_key_t *key)
{
    sip_state s(key);
    // Four bytes fill no 64-bit word, so there is no word() call: the value sits below the length
    // in the closing word.
    return s.finish(4ULL << 56 | a);
}

u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key_t *key)
{
    sip_state s(key);
    // The first argument takes the low half, matching the little-endian reading of a, b, c laid
    // out in memory; c is the 4-byte tail.
    s.word(u64(b) << 32 | a);
    return s.finish(12ULL << 56 | c);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key)
{
    auto *p = static_cast<const u8 *>(data);
    hsip_state s(key);
    // Same scheme with 4-byte words: for len 7, one word is mixed and the three tail bytes fill
    // bits 0 to 23 below the length.
    u32 last = u32(len) << 24;
    for (size_t n = len / 4; n; n--, p += 4)
        s.word(get_unaligned_le32(p));
    for (size_t i = 0; i < len % 4; i++)
        last |= u32(p[i]) << (8 * i);
    return s.finish(last);
}

u32 hsiphash_1u32(u32 a, const hsiphash_key_t *key)
{
    hsip_state s(key);
    s.word(a);
    // Here a u32 is a full word, so unlike siphash_1u32 it is mixed by itself and the closing word
    // holds only the length.
    return s.finish(4U << 24);
}

u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key_t *key)
{
    hsip_state s(key);
    s.word(a);
    s.word(b);
    return s.finish(8U << 24);
}

u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key_t *key)
{
    hsip_state s(key);
    s.word(a);
    s.word(b);
    s.word(c);
    return s.finish(12U << 24);
}

u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key_t *key)
{
    hsip_state s(key);
    s.word(a);
    s.word(b);
    s.word(c);
    s.word(d);
    return s.finish(16U << 24);
}

} // namespace vorel
