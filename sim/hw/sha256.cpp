// SHA-256 (FIPS 180-4) and HMAC (RFC 2104) over it.
#include "sim/hw/sha256.h"

#include <cstring>

namespace sim {

namespace {

// Hashes a message as a stream: update() collects bytes in buf_ and runs block() on each full 64,
// and final() sends its padding through update() too before writing out h_. An object serves one
// message, since nothing sets h_ or total_ back afterwards. hmac_sha256() therefore uses a fresh
// object for each pass.
constexpr uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, because a shift by 32 would be undefined.
inline uint32_t rotr(uint32_t x, unsigned n) { return x >> n | x << (32 - n); }

} // namespace

sha256::sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}
{
}

void sha256::block(const uint8_t *p)
{
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: working from h down to a, each variable takes its neighbour's value
        // before that neighbour is overwritten.
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
}

void sha256::update(const uint8_t *data, size_t len)
{
    total_ += len;
    while (len) {
        // Takes what fits or what is left, whichever is less: 100 bytes into an empty buffer run
        // one block and leave 36 waiting.
        size_t n = block_bytes - fill_ < len ? block_bytes - fill_ : len;
        std::memcpy(buf_ + fill_, data, n);
        fill_ += n, data += n, len -= n;
        // Emptying a full buffer at once keeps fill_ below 64 between calls, which final() relies
        // on.
        if (fill_ == block_bytes) {
            block(buf_);
            fill_ = 0;
        }
    }
}

void sha256::final(uint8_t out[digest_bytes])
{
    // Taken before padding, because the update() calls below add to total_ as well.
    uint64_t bits = total_ * 8;
    uint8_t pad = 0x80;
    update(&pad, 1);
    uint8_t zero = 0;
    // Leaves 8 bytes for the length. If 60 bytes were waiting, the 0x80 and three zeros complete
    // that block and 56 zeros start another.
    while (fill_ != 56)
        update(&zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; i++)
        len[i] = uint8_t(bits >> (56 - 8 * i));
    update(len, 8);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++)
            out[4 * i + j] = uint8_t(h_[i] >> (24 - 8 * j));
}

void hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len, uint8_t out[32])
{
    // Shorter keys are padded with these zeros; a longer key is replaced by its 32-byte digest,
    // leaving the other half zero.
    uint8_t k0[sha256::block_bytes] = {};
    if (key_len > sha256::block_bytes) {
        sha256 s;
        s.update(key, key_len);
        s.final(k0);
    } else {
        std::memcpy(k0, key, key_len);
    }
    uint8_t ipad[sha256::block_bytes], opad[sha256::block_bytes];
    for (size_t i = 0; i < sha256::block_bytes; i++)
        ipad[i] = k0[i] ^ 0x36, opad[i] = k0[i] ^ 0x5c;
    uint8_t inner[32];
    sha256 a;
    a.update(ipad, sizeof ipad);
    a.update(data, len);
    a.final(inner);
    sha256 b;
    b.update(opad, sizeof opad);
    b.update(inner, sizeof inner);
    b.final(out);
}

} // namespace sim
