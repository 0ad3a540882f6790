// The name hashes of hashed directories: legacy, half-MD4 and TEA over signed or unsigned name
// bytes.  They are part of the on-disk format: a name must hash alike on every reader.
#include "ext4.h"

#include <vorel/byteorder.h>
#include <vorel/errno.h>

namespace vorel {

namespace {

constexpr u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

// Sixteen rounds of TEA over the first two state words, the four input words as key.
__always_inline void TEA_transform(u32 *buf, const u32 *in)
{
    u32 sum = 0;
    u32 b0 = buf[0], b1 = buf[1];
    u32 a = in[0], b = in[1], c = in[2], d = in[3];
    for (int n = 16; n > 0; n--) {
        sum += 0x9E3779B9;
        b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
        b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
    }
    buf[0] += b0;
    buf[1] += b1;
}

constexpr u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
constexpr u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
constexpr u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

#define HMD4_STEP(f, a, b, c, d, x, s) (a += f(b, c, d) + (x), a = rol32(a, s))

// Three rounds of MD4 reduced to eight input words (inlined into the loop over the name, so
// the state stays in registers).
__always_inline void half_md4_transform(u32 *buf, const u32 *in)
{
    u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

    HMD4_STEP(F, a, b, c, d, in[0], 3);
    HMD4_STEP(F, d, a, b, c, in[1], 7);
    HMD4_STEP(F, c, d, a, b, in[2], 11);
    HMD4_STEP(F, b, c, d, a, in[3], 19);
    HMD4_STEP(F, a, b, c, d, in[4], 3);
    HMD4_STEP(F, d, a, b, c, in[5], 7);
    HMD4_STEP(F, c, d, a, b, in[6], 11);
    HMD4_STEP(F, b, c, d, a, in[7], 19);

    constexpr u32 K2 = 0x5A827999;
    HMD4_STEP(G, a, b, c, d, in[1] + K2, 3);
    HMD4_STEP(G, d, a, b, c, in[3] + K2, 5);
    HMD4_STEP(G, c, d, a, b, in[5] + K2, 9);
    HMD4_STEP(G, b, c, d, a, in[7] + K2, 13);
    HMD4_STEP(G, a, b, c, d, in[0] + K2, 3);
    HMD4_STEP(G, d, a, b, c, in[2] + K2, 5);
    HMD4_STEP(G, c, d, a, b, in[4] + K2, 9);
    HMD4_STEP(G, b, c, d, a, in[6] + K2, 13);

    constexpr u32 K3 = 0x6ED9EBA1;
    HMD4_STEP(H, a, b, c, d, in[3] + K3, 3);
    HMD4_STEP(H, d, a, b, c, in[7] + K3, 9);
    HMD4_STEP(H, c, d, a, b, in[2] + K3, 11);
    HMD4_STEP(H, b, c, d, a, in[6] + K3, 15);
    HMD4_STEP(H, a, b, c, d, in[1] + K3, 3);
    HMD4_STEP(H, d, a, b, c, in[5] + K3, 9);
    HMD4_STEP(H, c, d, a, b, in[0] + K3, 11);
    HMD4_STEP(H, b, c, d, a, in[4] + K3, 15);

    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

#undef HMD4_STEP

u32 dx_hack_hash(const char *name, int len, bool unsigned_bytes)
{
    u32 hash, hash0 = 0x12A3FE2D, hash1 = 0x37ABE8F9;
    const unsigned char *ucp = reinterpret_cast<const unsigned char *>(name);
    while (len--) {
        u32 c = unsigned_bytes ? u32(*ucp) : u32(s32(static_cast<signed char>(*ucp)));
        ucp++;
        hash = hash1 + (hash0 ^ (c * 7152373));
        if (hash & 0x80000000)
            hash -= 0x7FFFFFFF;
        hash1 = hash0;
        hash0 = hash;
    }
    return hash0 << 1;
}

} // namespace

// Packs up to num words of name bytes, each byte taken as signed or unsigned, padded with the
// low byte of the remaining length: a word of four bytes is c0 c1 c2 c3 from the top down, a
// last partial word the pad shifted up by the bytes it holds, and the rest pad words.  The
// bytes are summed into place, so sign-extended bytes carry into the ones above them: a byte
// of 0x80 or above counts 256 less at its place, which is the unsigned word less the byte's
// top bit moved up one place.  Words are read four bytes at a time.
static __always_inline u32 signed_word(u32 w, u32 high_bits) { return w - ((w & high_bits) << 1); }

static __always_inline void pack_words(const char *msg, int len, u32 *buf, int num, bool unsigned_bytes)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(msg);
    u32 pad = u32(len) | (u32(len) << 8);
    pad |= pad << 16;
    int n = len < num * 4 ? len : num * 4;
    int i = 0;
    for (; i + 4 <= n; i += 4, num--) {
        u32 w = get_unaligned_be32(p + i);
        *buf++ = unsigned_bytes ? w : signed_word(w, 0x80808080u);
    }
    if (num > 0) {
        int k = n - i; // 0 to 3 bytes left
        u32 w = 0;
        for (int j = 0; j < k; j++)
            w = (w << 8) | p[i + j];
        if (!unsigned_bytes)
            w = signed_word(w, 0x808080u >> (8 * (3 - k)));
        *buf++ = (pad << (8 * k)) + w;
        num--;
    }
    while (num-- > 0)
        *buf++ = pad;
}

static void str2hashbuf(const char *msg, int len, u32 *buf, int num, bool unsigned_bytes)
{
    if (unsigned_bytes)
        pack_words(msg, len, buf, num, true);
    else
        pack_words(msg, len, buf, num, false);
}

void str2hashbuf_signed(const char *msg, int len, u32 *buf, int num) { str2hashbuf(msg, len, buf, num, false); }

void str2hashbuf_unsigned(const char *msg, int len, u32 *buf, int num) { str2hashbuf(msg, len, buf, num, true); }

// Runs the transform over the name in pieces of 4 × words bytes (none for an empty name).
static __always_inline void hash_pieces(const char *name, int len, u32 buf[4], int words, bool unsigned_bytes,
                        void (*transform)(u32 *, const u32 *))
{
    u32 in[8];
    for (int left = len; left > 0; left -= 4 * words, name += 4 * words) {
        if (unsigned_bytes)
            pack_words(name, left, in, words, true);
        else
            pack_words(name, left, in, words, false);
        transform(buf, in);
    }
}

int ext4fs_dirhash(inode *dir, const char *name, int len, dx_hash_request *hinfo)
{
    u32 hash;
    u32 minor_hash = 0;
    u32 buf[4];

    // The default state, unless the volume gives a seed that is not all zero.
    buf[0] = 0x67452301;
    buf[1] = 0xEFCDAB89;
    buf[2] = 0x98BADCFE;
    buf[3] = 0x10325476;
    if (hinfo->seed) {
        int i;
        for (i = 0; i < 4; i++)
            if (hinfo->seed[i])
                break;
        if (i < 4)
            for (i = 0; i < 4; i++)
                buf[i] = hinfo->seed[i];
    }

    switch (hinfo->hash_version) {
    case DX_HASH_LEGACY_UNSIGNED:
    case DX_HASH_LEGACY:
        hash = dx_hack_hash(name, len, hinfo->hash_version == DX_HASH_LEGACY_UNSIGNED);
        break;
    case DX_HASH_HALF_MD4_UNSIGNED:
    case DX_HASH_HALF_MD4:
        hash_pieces(name, len, buf, 8, hinfo->hash_version == DX_HASH_HALF_MD4_UNSIGNED, half_md4_transform);
        minor_hash = buf[2];
        hash = buf[1];
        break;
    case DX_HASH_TEA_UNSIGNED:
    case DX_HASH_TEA:
        hash_pieces(name, len, buf, 4, hinfo->hash_version == DX_HASH_TEA_UNSIGNED, TEA_transform);
        hash = buf[0];
        minor_hash = buf[1];
        break;
    case DX_HASH_SIPHASH:
        // The key of this hash lives with the encryption or case-folding state, which this
        // system does not keep.
        ext4_warning_inode(dir, "Siphash requires key");
        return -EINVAL;
    default:
        hinfo->hash = 0;
        hinfo->minor_hash = 0;
        ext4_warning(dir->i_sb, "invalid/unsupported hash tree version %u", hinfo->hash_version);
        return -EINVAL;
    }
    hash = hash & ~1u;
    // The end-of-directory position of 32-bit listings, doubled, is never a name's hash.
    if (hash == (EXT4_HTREE_EOF_32BIT << 1))
        hash = (EXT4_HTREE_EOF_32BIT - 1) << 1;
    hinfo->hash = hash;
    hinfo->minor_hash = minor_hash;
    return 0;
}

} // namespace vorel
