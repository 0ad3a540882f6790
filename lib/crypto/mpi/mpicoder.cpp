// Numbers to and from big-endian bytes: flat buffers, scatterlists and the OpenPGP form (a
// 16-bit bit count, then the bytes).
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>

#include "mpi-internal.h"

namespace vorel {

namespace {

// A number of nbytes significant bytes (the first non-zero, or none), filled by next(), which
// returns the following byte.  Null (with the message) past the largest importable size.
template <typename Next> MPI mpi_from_bytes(size_t nbytes, u8 first, Next next)
{
    // This check runs before any allocation or call to next(), so an oversized number costs
    // nothing and consumes no input.
    if (nbytes * 8 > MAX_EXTERN_MPI_BITS) {
        pr_info("MPI: mpi too large (%u bits)\n", unsigned(nbytes * 8));
        return nullptr;
    }
    unsigned nlimbs = unsigned(DIV_ROUND_UP(nbytes, size_t(BYTES_PER_MPI_LIMB)));
    MPI val = mpi_alloc(nlimbs);
    if (!val)
        return nullptr;
    // A non-zero nbytes requires a non-zero first, because __builtin_clz(0) is undefined. Five
    // bytes starting with 0x01 give 4 * 8 + (32 - 31) = 33 bits in two limbs.
    val->nbits = nbytes ? unsigned(nbytes - 1) * 8 + unsigned(32 - __builtin_clz(first)) : 0;
    val->nlimbs = nlimbs;
    // The top limb takes nbytes mod 4 bytes (or 4), every other limb 4.
    unsigned i = unsigned((BYTES_PER_MPI_LIMB - nbytes % BYTES_PER_MPI_LIMB) % BYTES_PER_MPI_LIMB);
    // Limbs are filled from the top down because the input is big-endian. For five bytes i starts
    // at 3, so the top limb takes one byte and the next takes four; next() is called exactly
    // nbytes times.
    for (unsigned j = nlimbs; j > 0; j--) {
        mpi_limb_t a = 0;
        for (; i < unsigned(BYTES_PER_MPI_LIMB); i++)
            a = (a << 8) | next();
        i = 0;
        val->d[j - 1] = a;
    }
    return val;
}

// The byte of limb position p (0 the most significant of nlimbs × 4) of a.
inline u8 limb_byte(const MPI a, unsigned p)
{
    // With two limbs, p = 5 selects limb 2 - 1 - 1 = 0 and shift 8 * (3 - 1) = 16, the second
    // highest byte of d[0]. The caller must keep p below nlimbs * 4, or the limb index wraps.
    unsigned limb = a->nlimbs - 1 - p / BYTES_PER_MPI_LIMB;
    unsigned shift = 8 * (BYTES_PER_MPI_LIMB - 1 - p % BYTES_PER_MPI_LIMB);
    return u8(a->d[limb] >> shift);
}

} // namespace

MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes)
{
    auto *buffer = static_cast<const u8 *>(xbuffer);
    while (nbytes > 0 && buffer[0] == 0) {
        buffer++;
        nbytes--;
    }
    // The first byte is only peeked at here; the lambda returns it again as its first result. An
    // all-zero input arrives with nbytes 0 and gives a number without limbs.
    return mpi_from_bytes(nbytes, nbytes ? buffer[0] : 0, [&] { return *buffer++; });
}

MPI mpi_read_raw_from_sgl(scatterlist *sgl, unsigned int nbytes)
{
    int ents = sg_nents_for_len(sgl, nbytes);
    if (ents < 0)
        return nullptr;

    // First walk: the leading zero bytes, across entry boundaries.
    sg_mapping_iter miter;
    unsigned lzeros = 0;
    u8 first = 0;
    sg_miter_start(&miter, sgl, unsigned(ents), SG_MITER_ATOMIC | SG_MITER_FROM_SG);
    while (lzeros < nbytes && sg_miter_next(&miter)) {
        auto *p = static_cast<const u8 *>(miter.addr);
        // The last entry may reach beyond nbytes, so the scan is clamped to what remains.
        size_t len = miter.length < nbytes - lzeros ? miter.length : nbytes - lzeros;
        size_t k = 0;
        while (k < len && !p[k])
            k++;
        lzeros += unsigned(k);
        // k == len means the whole chunk was zero and the search goes on. If no chunk stops it,
        // lzeros ends equal to nbytes and first stays 0, which gives the number zero.
        if (k < len) {
            first = p[k];
            break;
        }
    }
    sg_miter_stop(&miter);

    // Second walk: the significant bytes.
    sg_miter_start(&miter, sgl, unsigned(ents), SG_MITER_ATOMIC | SG_MITER_FROM_SG);
    sg_miter_skip(&miter, long(lzeros));
    const u8 *p = nullptr;
    size_t left = 0;
    MPI val = mpi_from_bytes(nbytes - lzeros, first, [&]() -> u8 {
        // State carries over between calls, so a limb may straddle two entries. left needs no
        // clamp to nbytes, since mpi_from_bytes asks for just nbytes - lzeros bytes.
        while (!left) {
            sg_miter_next(&miter);
            p = static_cast<const u8 *>(miter.addr);
            left = miter.length;
        }
        left--;
        return *p++;
    });
    sg_miter_stop(&miter);
    return val;
}

MPI mpi_read_from_buffer(const void *xbuffer, unsigned *ret_nread)
{
    auto *buffer = static_cast<const u8 *>(xbuffer);
    // *ret_nread is the available length on entry and the consumed length on success; the error
    // returns leave it unchanged.
    if (*ret_nread < 2)
        return ERR_PTR<mpi>(-EINVAL);
    unsigned nbits = unsigned(buffer[0]) << 8 | buffer[1];
    if (nbits > MAX_EXTERN_MPI_BITS) {
        pr_info("MPI: mpi too large (%u bits)\n", nbits);
        return ERR_PTR<mpi>(-EINVAL);
    }
    // A count of 17 bits takes 3 bytes, so 5 must be available with the header.
    unsigned nbytes = DIV_ROUND_UP(nbits, 8u);
    if (nbytes + 2 > *ret_nread) {
        pr_info("MPI: mpi larger than buffer nbytes=%u ret_nread=%u\n", nbytes, *ret_nread);
        return ERR_PTR<mpi>(-EINVAL);
    }
    MPI val = mpi_read_raw_data(buffer + 2, nbytes);
    // Failures leave this function as error pointers, so the null from mpi_read_raw_data has to be
    // translated.
    if (!val)
        return ERR_PTR<mpi>(-ENOMEM);
    *ret_nread = nbytes + 2;
    return val;
}

int mpi_read_buffer(MPI a, u8 *buf, unsigned buf_len, unsigned *nbytes, int *sign)
{
    if (!buf || !nbytes)
        return -EINVAL;
    if (sign)
        *sign = int(a->sign);
    // Skip the leading zero bytes (of zero limbs above the top too).
    unsigned total = a->nlimbs * BYTES_PER_MPI_LIMB, lz = 0;
    while (lz < total && !limb_byte(a, lz))
        lz++;
    unsigned n = total - lz;
    *nbytes = n;
    // *nbytes is already set here, so a caller that gets -EOVERFLOW can read the size it needs.
    // Zero needs no bytes and succeeds with *nbytes 0.
    if (buf_len < n)
        return -EOVERFLOW;
    for (unsigned k = 0; k < n; k++)
        buf[k] = limb_byte(a, lz + k);
    return 0;
}

void *mpi_get_buffer(MPI a, unsigned *nbytes, int *sign)
{
    if (!nbytes)
        return nullptr;
    // Whole limbs are an upper bound on the significant bytes, so the read below cannot overflow
    // the buffer. Zero still gets a one-byte allocation, and the caller must release the result
    // with kfree.
    unsigned n = a->nlimbs * BYTES_PER_MPI_LIMB;
    if (!n)
        n = 1;
    auto *buf = static_cast<u8 *>(kmalloc(n, GFP_KERNEL));
    if (!buf)
        return nullptr;
    if (mpi_read_buffer(a, buf, n, nbytes, sign)) {
        kfree(buf);
        return nullptr;
    }
    return buf;
}

int mpi_write_to_sgl(MPI a, scatterlist *sgl, unsigned nbytes, int *sign)
{
    // Unlike mpi_read_buffer, this counts whole limbs: a one-limb number of value 1 needs 4 bytes.
    unsigned n = a->nlimbs * BYTES_PER_MPI_LIMB;
    if (nbytes < n)
        return -EOVERFLOW;
    if (sign)
        *sign = int(a->sign);
    int ents = sg_nents_for_len(sgl, nbytes);
    if (ents < 0)
        return -EINVAL;

    sg_mapping_iter miter;
    sg_miter_start(&miter, sgl, unsigned(ents), SG_MITER_ATOMIC | SG_MITER_TO_SG);
    // The number is right-aligned: one limb into 6 bytes gives pad = 2, two zero bytes and then
    // limb_byte(a, 0) at k = 2.
    unsigned pad = nbytes - n, k = 0;
    while (k < nbytes && sg_miter_next(&miter)) {
        auto *p = static_cast<u8 *>(miter.addr);
        size_t len = miter.length < nbytes - k ? miter.length : nbytes - k;
        // j restarts with each entry while k runs on over the whole output, so padding and limbs
        // may cross entry boundaries.
        for (size_t j = 0; j < len; j++, k++)
            p[j] = k < pad ? 0 : limb_byte(a, k - pad);
        miter.used = len;
    }
    sg_miter_stop(&miter);
    return 0;
}

} // namespace vorel
