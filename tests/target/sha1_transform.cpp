// The console's SHA-1 block function against the portable one: random chaining states and
// blocks at every alignment give the same state, the block and the words around the state are
// left alone, and the library's digests over it equal FIPS 180-4's examples.
#include "ttest.h"

#include <asm/sha1.h>
#include <vorel/crypto/sha1.h>
#include <vorel/string.h>

using namespace vorel;

namespace {

u64 rng_state = 0x2545f4914f6cdd1dULL;
u32 next32()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return u32(rng_state >> 16);
}

bool hex_is(const u8 *p, size_t n, const char *want)
{
    static const char d[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++)
        if (want[2 * i] != d[p[i] >> 4] || want[2 * i + 1] != d[p[i] & 15])
            return false;
    return want[2 * n] == 0;
}

} // namespace

extern "C" int tt_main()
{
    u8 area[64 + 8];
    for (int round = 0; round < 2000; round++) {
        // The state between canary words, the block at offset 0..3 of an area.
        u32 st[7], ref[5];
        st[0] = st[6] = 0xdeadbeef;
        for (int i = 0; i < 5; i++)
            ref[i] = st[1 + i] = next32();
        unsigned off = round % 4;
        for (auto &b : area)
            b = u8(next32());
        u8 copy[64];
        memcpy(copy, area + off, 64);
        powerpc_sha_transform(st + 1, area + off);
        sha1_block_generic(ref, copy);
        bool same = true;
        for (int i = 0; i < 5; i++)
            same &= st[1 + i] == ref[i];
        TT_CHECK(same);
        TT_EQ(st[0], 0xdeadbeefu);
        TT_EQ(st[6], 0xdeadbeefu);
        TT_CHECK(memcmp(copy, area + off, 64) == 0);
        if (!same)
            break;
    }

    u8 out[SHA1_DIGEST_SIZE];
    sha1(reinterpret_cast<const u8 *>("abc"), 3, out);
    TT_CHECK(hex_is(out, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"));
    const char *m56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    sha1(reinterpret_cast<const u8 *>(m56), 56, out);
    TT_CHECK(hex_is(out, 20, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"));
    return 0;
}
