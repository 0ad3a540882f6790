// The vDSO's random generator: output from ChaCha20 under a per-thread key that the kernel's
// generator gave (fetched again whenever the generator's generation on the random page moves
// on), with fast key erasure: each refill replaces the key with the first 32 bytes of its own
// output before any of the rest is handed out, and handed-out bytes are wiped from the batch.
#include <vorel/vdso_datapage.h>

#include "chacha20.h"

namespace vorel::vdso {

namespace {

constexpr unsigned long RNG_PAGE_OFF = 0x2000;
constexpr unsigned long PAGE = 4096;
constexpr long FALLBACK = long(0x80000000ul); // the kernel must serve the request
constexpr long EFAULT = 14;
constexpr unsigned GETRANDOM_FLAGS = 7;     // non-blocking, random, insecure
constexpr unsigned long MAX_RW = 0x7ffff000;
constexpr unsigned long NR_GETRANDOM = 359;

template <typename T> T read_once(const T &v) { return *static_cast<const volatile T *>(&v); }
inline void barrier() { __asm__ __volatile__("" ::: "memory"); }

// getrandom(buf, len, flags) in the kernel: bytes given, or a negative error.
long sys_getrandom(void *buf, unsigned long len, unsigned flags)
{
    register unsigned long r0 __asm__("r0") = NR_GETRANDOM;
    register unsigned long r3 __asm__("r3") = reinterpret_cast<unsigned long>(buf);
    register unsigned long r4 __asm__("r4") = len;
    register unsigned long r5 __asm__("r5") = flags;
    unsigned long cr;
    __asm__ __volatile__("sc; mfcr %1"
                         : "+r"(r3), "=r"(cr), "+r"(r0), "+r"(r4), "+r"(r5)
                         :
                         : "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "xer", "memory");
    return (cr & 0x10000000) ? -long(r3) : long(r3);
}

void wipe(volatile u8 *p, unsigned long n)
{
    while (n--)
        *p++ = 0;
}

// A new batch: two blocks, the first 32 bytes the next key, the other 96 the batch.  The
// blocks stay words: the key takes them as they are, the batch their little-endian bytes (one
// byte-reversed store a word when the state is word-aligned).
void refill(vgetrandom_state *s)
{
    u32 w[2 * CHACHA20_BLOCK / 4];
    u32 ctr_nonce[4] = {0, 0, 0, 0};
    chacha20_block_words(s->key, ctr_nonce, w);
    chacha20_block_words(s->key, ctr_nonce, w + 16);
    for (int i = 0; i < 8; i++)
        s->key[i] = w[i];
    if (!(reinterpret_cast<unsigned long>(s->batch) & 3)) {
        auto *b = reinterpret_cast<u32 *>(s->batch);
        for (unsigned i = 0; i < sizeof(s->batch) / 4; i++)
            b[i] = __builtin_bswap32(w[8 + i]);
    } else {
        for (unsigned i = 0; i < sizeof(s->batch); i++)
            s->batch[i] = u8(w[8 + i / 4] >> (8 * (i % 4)));
    }
    s->pos = 0;
    volatile u32 *vw = w;
    for (unsigned i = 0; i < sizeof(w) / 4; i++)
        vw[i] = 0;
}

} // namespace

extern "C" __attribute__((visibility("hidden"))) long vdso_getrandom(const u8 *image, u8 *buf, unsigned long len,
                                                                      unsigned long flags, void *opaque,
                                                                      unsigned long opaque_len)
{
    if (opaque_len == ~0ul && !buf && !len && !flags) {
        auto *p = static_cast<vgetrandom_opaque_params *>(opaque);
        p->size_of_opaque_state = sizeof(vgetrandom_state);
        p->mmap_prot = VGETRANDOM_MMAP_PROT;
        p->mmap_flags = VGETRANDOM_MMAP_FLAGS;
        for (auto &r : p->reserved)
            r = 0;
        return 0;
    }
    if (!opaque || opaque_len != sizeof(vgetrandom_state))
        return FALLBACK;
    auto addr = reinterpret_cast<unsigned long>(opaque);
    if ((addr & ~(PAGE - 1)) != ((addr + sizeof(vgetrandom_state) - 1) & ~(PAGE - 1)))
        return -EFAULT;
    if (flags & ~u64(GETRANDOM_FLAGS))
        return FALLBACK;
    const auto *rng = reinterpret_cast<const vdso_rng_data *>(image - RNG_PAGE_OFF);
    if (!read_once(rng->is_ready))
        return FALLBACK;
    if (!len)
        return 0;
    if (len > MAX_RW)
        len = MAX_RW;
    auto *s = static_cast<vgetrandom_state *>(opaque);
    if (read_once(s->in_use))
        return FALLBACK;
    s->in_use = 1;
    barrier();
    u64 gen = read_once(rng->generation);
    if (s->generation != gen) {
        if (sys_getrandom(s->key, sizeof(s->key), 0) != long(sizeof(s->key))) {
            barrier();
            s->in_use = 0;
            return FALLBACK;
        }
        s->generation = gen;
        s->pos = sizeof(s->batch);
    }
    unsigned long done = 0;
    while (done < len) {
        if (s->pos >= sizeof(s->batch))
            refill(s);
        unsigned long n = sizeof(s->batch) - s->pos;
        if (n > len - done)
            n = len - done;
        for (unsigned long i = 0; i < n; i++)
            buf[done + i] = s->batch[s->pos + i];
        wipe(s->batch + s->pos, n);
        s->pos = u8(s->pos + n);
        done += n;
    }
    barrier();
    s->in_use = 0;
    return long(done);
}

} // namespace vorel::vdso
