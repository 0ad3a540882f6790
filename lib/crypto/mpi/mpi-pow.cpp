// Modular exponentiation, left to right one exponent bit at a time.  The work is done modulo
// the modulus shifted left until its top bit is set (what the long division needs); the shift
// is undone at the end.
#include <vorel/bug.h>
#include <vorel/errno.h>

#include "mpi-internal.h"

namespace vorel {

int mpi_powm(MPI res, MPI base, MPI exp, MPI mod)
{
    mpi_ptr_t mp_marker = nullptr, bp_marker = nullptr, xp_marker = nullptr;
    mpi_ptr_t tspace = nullptr, fresh_rp = nullptr;
    mpi_size_t tsize = 0;
    karatsuba_ctx karactx = {};
    int rc = -ENOMEM;

    mpi_size_t esize = mpi_size_t(exp->nlimbs), msize = mpi_size_t(mod->nlimbs);
    MPN_NORMALIZE(exp->d, esize);
    MPN_NORMALIZE(mod->d, msize);
    mpi_size_t size = 2 * msize;
    if (!msize)
        return -EINVAL;

    if (!esize) {
        // b^0 is 1, which is 0 modulo 1.
        if (msize == 1 && mod->d[0] == 1) {
            res->nlimbs = 0;
        } else {
            if (mpi_resize(res, 1))
                return -ENOMEM;
            res->d[0] = 1;
            res->nlimbs = 1;
        }
        res->sign = 0;
        return 0;
    }

    mpi_ptr_t ep = exp->d;
    bool negative_result = (ep[0] & 1) && base->sign;

    // The modulus with its top bit set.
    mpi_ptr_t mp = mp_marker = mpi_alloc_limb_space(unsigned(msize));
    if (!mp)
        goto out;
    unsigned mod_shift_cnt;
    mod_shift_cnt = unsigned(count_leading_zeros(mod->d[msize - 1]));
    if (mod_shift_cnt)
        mpihelp_lshift(mp, mod->d, msize, mod_shift_cnt);
    else
        MPN_COPY(mp, mod->d, msize);

    mpi_ptr_t bp;
    mpi_size_t bsize;
    bp = base->d;
    bsize = mpi_size_t(base->nlimbs);
    MPN_NORMALIZE(bp, bsize);
    if (bsize > msize) {
        // Reduce the base first; the quotient (written above the remainder) is not needed.
        bp = bp_marker = mpi_alloc_limb_space(unsigned(bsize + 1));
        if (!bp)
            goto out;
        MPN_COPY(bp, base->d, bsize);
        mpihelp_divrem(bp + msize, 0, bp, bsize, mp, msize);
        bsize = msize;
        MPN_NORMALIZE(bp, bsize);
    }
    if (!bsize) {
        res->nlimbs = 0;
        res->sign = 0;
        rc = 0;
        goto out;
    }

    // The result needs 2 × msize limbs; fresh space when it is an operand's.
    mpi_ptr_t rp;
    if (res == base || res == exp || res == mod) {
        rp = fresh_rp = mpi_alloc_limb_space(unsigned(size));
        if (!rp)
            goto out;
    } else {
        if (mpi_resize(res, unsigned(size)))
            goto out;
        rp = res->d;
    }
    // The result's limbs are written throughout: they must be neither the base's nor the
    // exponent's, which are read throughout.
    BUG_ON(rp == bp || rp == ep);

    {
        mpi_ptr_t xp = xp_marker = mpi_alloc_limb_space(unsigned(size));
        if (!xp)
            goto out;
        mpi_ptr_t const rbuf = rp;
        MPN_COPY(rp, bp, bsize);
        mpi_size_t rsize = bsize;

        mpi_size_t i = esize - 1;
        mpi_limb_t e = ep[i];
        int c = count_leading_zeros(e);
        e = (e << c) << 1; // the bits after the most significant set one
        c = BITS_PER_MPI_LIMB - 1 - c;

        for (;;) {
            while (c) {
                mpi_size_t xsize;
                // r = r² mod m.
                if (rsize < KARATSUBA_THRESHOLD) {
                    mpih_sqr_n_basecase(xp, rp, rsize);
                } else {
                    if (!tspace || tsize < 2 * rsize) {
                        mpi_free_limb_space(tspace);
                        tsize = 2 * rsize;
                        tspace = mpi_alloc_limb_space(unsigned(tsize));
                        if (!tspace)
                            goto out;
                    }
                    mpih_sqr_n(xp, rp, rsize, tspace);
                }
                xsize = 2 * rsize;
                if (xsize > msize) {
                    mpihelp_divrem(xp + msize, 0, xp, xsize, mp, msize);
                    xsize = msize;
                }
                mpi_ptr_t tp = rp;
                rp = xp;
                xp = tp;
                rsize = xsize;

                if (mpi_limb_signed_t(e) < 0) {
                    // r = r b mod m (r has at least as many limbs as b).
                    if (bsize < KARATSUBA_THRESHOLD) {
                        mpi_limb_t tmp;
                        if (mpihelp_mul(xp, rp, rsize, bp, bsize, &tmp) < 0)
                            goto out;
                    } else {
                        if (mpihelp_mul_karatsuba_case(xp, rp, rsize, bp, bsize, &karactx) < 0)
                            goto out;
                    }
                    xsize = rsize + bsize;
                    if (xsize > msize) {
                        mpihelp_divrem(xp + msize, 0, xp, xsize, mp, msize);
                        xsize = msize;
                    }
                    tp = rp;
                    rp = xp;
                    xp = tp;
                    rsize = xsize;
                }
                e <<= 1;
                c--;
            }
            i--;
            if (i < 0)
                break;
            e = ep[i];
            c = BITS_PER_MPI_LIMB;
        }

        // Undo the normalisation: (r << cnt) mod (m << cnt) is (r mod m) << cnt.
        if (mod_shift_cnt) {
            mpi_limb_t carry_limb = mpihelp_lshift(rbuf, rp, rsize, mod_shift_cnt);
            rp = rbuf;
            if (carry_limb) {
                rp[rsize] = carry_limb;
                rsize++;
            }
        } else if (rp != rbuf) {
            MPN_COPY(rbuf, rp, rsize);
            rp = rbuf;
        }
        if (rsize >= msize) {
            mpihelp_divrem(rp + msize, 0, rp, rsize, mp, msize);
            rsize = msize;
        }
        if (mod_shift_cnt)
            mpihelp_rshift(rp, rp, rsize, mod_shift_cnt);
        MPN_NORMALIZE(rp, rsize);

        if (negative_result && rsize) {
            if (mod_shift_cnt)
                mpihelp_rshift(mp, mp, msize, mod_shift_cnt);
            mpihelp_sub(rp, mp, msize, rp, rsize);
            rsize = msize;
            MPN_NORMALIZE(rp, rsize);
        }
        if (fresh_rp) {
            mpi_assign_limb_space(res, fresh_rp, unsigned(size));
            fresh_rp = nullptr;
        }
        res->nlimbs = unsigned(rsize);
        res->sign = 0;
        rc = 0;
    }

out:
    mpihelp_release_karatsuba_ctx(&karactx);
    mpi_free_limb_space(fresh_rp);
    mpi_free_limb_space(mp_marker);
    mpi_free_limb_space(bp_marker);
    mpi_free_limb_space(xp_marker);
    mpi_free_limb_space(tspace);
    return rc;
}

} // namespace vorel
