// Sign-magnitude arithmetic on numbers: bits, comparison, sums, products, division and the
// modular forms.  Results may alias operands.
#include <vorel/errno.h>

#include "mpi-internal.h"

namespace vorel {

// Does signed arithmetic on numbers kept as a sign and an array of limbs, least significant limb
// first, where nlimbs 0 is zero. Addition and multiplication work out the sign here and leave the
// magnitudes to the mpihelp routines; subtraction is addition of a negated copy. The remainder
// functions all end in mpi_tdiv_qr, and the modular forms compute into w and then reduce w in
// place. Limb pointers are taken after a resize, since that may move the storage. Functions that
// can fail return 0 or a negative error.
void mpi_normalize(MPI a)
{
    while (a->nlimbs > 0 && !a->d[a->nlimbs - 1])
        a->nlimbs--;
}

// Normalises a itself, as the count rests on a nonzero top limb. With 64-bit limbs, two limbs with
// 5 on top give 128 - 61 = 67.
unsigned mpi_get_nbits(MPI a)
{
    mpi_normalize(a);
    if (!a->nlimbs)
        return 0;
    return a->nlimbs * BITS_PER_MPI_LIMB - unsigned(count_leading_zeros(a->d[a->nlimbs - 1]));
}

// Tests the magnitude only; bits past the top limb read as 0.
int mpi_test_bit(MPI a, unsigned int n)
{
    unsigned limbno = n / BITS_PER_MPI_LIMB, bitno = n % BITS_PER_MPI_LIMB;
    if (limbno >= a->nlimbs)
        return 0;
    return (a->d[limbno] >> bitno) & 1;
}

int mpi_set_bit(MPI a, unsigned int n)
{
    unsigned limbno = n / BITS_PER_MPI_LIMB, bitno = n % BITS_PER_MPI_LIMB;
    if (limbno >= a->nlimbs) {
        if (mpi_resize(a, limbno + 1))
            return -ENOMEM;
        // The limbs between the old top and the new one become part of the number, so they must be
        // cleared first.
        for (unsigned i = a->nlimbs; i <= limbno; i++)
            a->d[i] = 0;
        a->nlimbs = limbno + 1;
    }
    a->d[limbno] |= mpi_limb_t(1) << bitno;
    return 0;
}

// Shifts the magnitude and keeps the sign, so negative numbers round toward zero. With 64-bit
// limbs, n = 70 drops one limb and shifts the rest by 6 bits.
int mpi_rshift(MPI x, MPI a, unsigned int n)
{
    unsigned nlimbs = n / BITS_PER_MPI_LIMB, nbits = n % BITS_PER_MPI_LIMB;
    if (nlimbs >= a->nlimbs) {
        x->nlimbs = 0;
        return 0;
    }
    unsigned xsize = a->nlimbs - nlimbs;
    if (x != a && mpi_resize(x, xsize))
        return -ENOMEM;
    // Whole limbs first (downwards, so x may be a), then the rest of the bits.
    for (unsigned i = 0; i < xsize; i++)
        x->d[i] = a->d[i + nlimbs];
    if (nbits)
        mpihelp_rshift(x->d, x->d, mpi_size_t(xsize), nbits);
    x->nlimbs = xsize;
    x->sign = a->sign;
    mpi_normalize(x);
    return 0;
}

// Returns 1, 0 or -1, and normalises both operands in place.
int mpi_cmp(MPI u, MPI v)
{
    mpi_normalize(u);
    mpi_normalize(v);
    if (!u->sign && v->sign)
        return 1;
    if (u->sign && !v->sign)
        return -1;
    int r;
    // With nonzero top limbs, the number with more limbs has the larger magnitude.
    if (u->nlimbs != v->nlimbs)
        r = u->nlimbs > v->nlimbs ? 1 : -1;
    else if (!u->nlimbs)
        return 0;
    else
        r = mpihelp_cmp(u->d, v->d, mpi_size_t(u->nlimbs));
    // For two negatives the order of magnitudes is reversed: -3 against -2 gives r = 1 and returns
    // -1.
    return u->sign ? -r : r;
}

int mpi_cmp_ui(MPI u, mpi_limb_t v)
{
    mpi_normalize(u);
    // Zero is settled before the sign is looked at, so a zero with its sign set still equals 0.
    if (!u->nlimbs)
        return v ? -1 : 0;
    if (u->sign)
        return -1;
    if (u->nlimbs > 1)
        return 1;
    if (u->d[0] == v)
        return 0;
    return u->d[0] > v ? 1 : -1;
}

// Swaps the operands so that u has at least as many limbs as v. Operands should be normalised,
// because limb counts stand in for magnitude when the signs differ.
int mpi_add(MPI w, MPI u, MPI v)
{
    if (u->nlimbs < v->nlimbs) {
        MPI t = u;
        u = v;
        v = t;
    }
    mpi_size_t usize = mpi_size_t(u->nlimbs), vsize = mpi_size_t(v->nlimbs);
    unsigned usign = u->sign, vsign = v->sign;
    // One limb more than the longer operand, for the carry of a same-sign sum.
    if (mpi_resize(w, unsigned(usize + 1)))
        return -ENOMEM;
    // Taken after the resize: w may be u or v.
    mpi_ptr_t wp = w->d, up = u->d, vp = v->d;
    mpi_size_t wsize;
    unsigned wsign;

    if (!vsize) {
        MPN_COPY(wp, up, usize);
        wsize = usize;
        wsign = usign;
    } else if (usign != vsign) {
        // Signs differ, so the smaller magnitude is taken from the larger, whose sign the result
        // gets: 3 + (-5) computes 5 - 3 and is negative.
        if (usize != vsize) {
            mpihelp_sub(wp, up, usize, vp, vsize);
            wsign = usign;
        } else if (mpihelp_cmp(up, vp, usize) < 0) {
            mpihelp_sub_n(wp, vp, up, usize);
            wsign = vsign;
        } else {
            mpihelp_sub_n(wp, up, vp, usize);
            wsign = usign;
        }
        wsize = usize;
        // Subtraction can clear any number of top limbs, and equal magnitudes leave none.
        MPN_NORMALIZE(wp, wsize);
    } else {
        mpi_limb_t cy = mpihelp_add(wp, up, usize, vp, vsize);
        wp[usize] = cy;
        wsize = usize + mpi_size_t(cy);
        wsign = usign;
    }
    w->nlimbs = unsigned(wsize);
    w->sign = wsize ? wsign : 0;
    return 0;
}

int mpi_sub(MPI w, MPI u, MPI v)
{
    // Negating a copy leaves the caller's v unchanged, also when u and v are the same number. A
    // copied zero with its sign flipped does no harm, as mpi_add ignores the sign of an operand
    // without limbs.
    MPI vv = mpi_copy(v);
    if (!vv)
        return -ENOMEM;
    vv->sign = !vv->sign;
    int err = mpi_add(w, u, vv);
    mpi_free(vv);
    return err;
}

// Subtracts an unsigned limb, with a case for each way the sign can come out.
int mpi_sub_ui(MPI w, MPI u, mpi_limb_t v)
{
    mpi_size_t usize = mpi_size_t(u->nlimbs);
    if (!usize) {
        if (mpi_resize(w, 1))
            return -ENOMEM;
        // 0 - v is -v, and plain zero when v is 0.
        w->d[0] = v;
        w->nlimbs = v != 0;
        w->sign = v != 0;
        return 0;
    }
    if (mpi_resize(w, unsigned(usize + 1)))
        return -ENOMEM;
    mpi_ptr_t wp = w->d, up = u->d;
    if (u->sign) {
        // A negative u moves away from zero, so the magnitudes add: -5 - 3 is -(5 + 3).
        mpi_limb_t cy = mpihelp_add_1(wp, up, usize, v);
        wp[usize] = cy;
        w->nlimbs = unsigned(usize) + cy;
        w->sign = 1;
    } else if (usize == 1 && up[0] < v) {
        // Only a one-limb u can be smaller than v; 3 - 5 is stored as 2 with the sign set.
        wp[0] = v - up[0];
        w->nlimbs = 1;
        w->sign = 1;
    } else {
        mpihelp_sub_1(wp, up, usize, v);
        mpi_size_t wsize = usize;
        MPN_NORMALIZE(wp, wsize);
        w->nlimbs = unsigned(wsize);
        w->sign = 0;
    }
    return 0;
}

int mpi_mul(MPI w, MPI u, MPI v)
{
    if (u->nlimbs < v->nlimbs) {
        MPI t = u;
        u = v;
        v = t;
    }
    mpi_size_t usize = mpi_size_t(u->nlimbs), vsize = mpi_size_t(v->nlimbs);
    // Read before w is written, since w may be one of the operands.
    unsigned sign_product = u->sign ^ v->sign;
    if (!vsize) {
        w->nlimbs = 0;
        w->sign = 0;
        return 0;
    }
    mpi_size_t wsize = usize + vsize;
    mpi_ptr_t wp = w->d;
    // The product can't be built over an operand still being read, so aliasing, like too little
    // room, calls for a separate buffer.
    bool fresh = w->alloced < unsigned(wsize) || wp == u->d || wp == v->d;
    if (fresh) {
        wp = mpi_alloc_limb_space(unsigned(wsize));
        if (!wp)
            return -ENOMEM;
    }
    mpi_limb_t cy;
    if (mpihelp_mul(wp, u->d, usize, v->d, vsize, &cy) < 0) {
        if (fresh)
            mpi_free_limb_space(wp);
        return -ENOMEM;
    }
    if (fresh)
        mpi_assign_limb_space(w, wp, unsigned(wsize));
    // A product of normalised operands has usize + vsize limbs or one fewer; cy is its top limb
    // and tells which.
    w->nlimbs = unsigned(wsize - (cy ? 0 : 1));
    w->sign = sign_product;
    return 0;
}

// Division truncating toward zero: -7 by 2 gives quotient -3 and remainder -1. quot may be null
// when only the remainder is wanted; rem is required.
int mpi_tdiv_qr(MPI quot, MPI rem, MPI num, MPI den)
{
    mpi_size_t nsize = mpi_size_t(num->nlimbs), dsize = mpi_size_t(den->nlimbs);
    // Signs are saved first because quot or rem may be the same number as num or den.
    unsigned sign_remainder = num->sign, sign_quotient = num->sign ^ den->sign;
    MPN_NORMALIZE(den->d, dsize);
    MPN_NORMALIZE(num->d, nsize);
    // A zero divisor is refused before any result is touched.
    if (!dsize)
        return -EINVAL;

    if (nsize < dsize) {
        // The quotient is zero and the remainder the numerator.
        if (rem != num) {
            if (mpi_resize(rem, unsigned(nsize)))
                return -ENOMEM;
            MPN_COPY(rem->d, num->d, nsize);
            rem->nlimbs = unsigned(nsize);
            rem->sign = nsize ? sign_remainder : 0;
        }
        if (quot) {
            quot->nlimbs = 0;
            quot->sign = 0;
        }
        return 0;
    }

    if (dsize == 1) {
        mpi_limb_t d = den->d[0], rlimb;
        if (quot) {
            if (mpi_resize(quot, unsigned(nsize)))
                return -ENOMEM;
            if (mpi_resize(rem, 1))
                return -ENOMEM;
            // Both resizes are done before any store: num and den stay intact until read.
            rlimb = mpihelp_divmod_1(quot->d, num->d, nsize, d);
            // At most one top limb of the quotient is zero, which happens when the numerator's top
            // limb is below d.
            mpi_size_t qsize = nsize - (quot->d[nsize - 1] == 0);
            quot->nlimbs = unsigned(qsize);
            quot->sign = qsize ? sign_quotient : 0;
        } else {
            if (mpi_resize(rem, 1))
                return -ENOMEM;
            rlimb = mpihelp_mod_1(num->d, nsize, d);
        }
        rem->d[0] = rlimb;
        rem->nlimbs = rlimb != 0;
        rem->sign = rlimb ? sign_remainder : 0;
        return 0;
    }

    // General case, on normalised copies (the divisor's top bit set; the numerator shifted
    // alike with room for the bits that move out of its top limb).
    int norm = count_leading_zeros(den->d[dsize - 1]);
    mpi_ptr_t dp = mpi_alloc_limb_space(unsigned(dsize));
    mpi_ptr_t np = mpi_alloc_limb_space(unsigned(nsize + 1));
    // The shift may lengthen the numerator to nsize + 1 limbs; the quotient then has nsize + 1 -
    // dsize limbs plus the separate top limb q_limb.
    mpi_ptr_t qp = mpi_alloc_limb_space(unsigned(nsize - dsize + 2));
    int err = -ENOMEM;
    if (!dp || !np || !qp)
        goto out;
    if (norm) {
        mpihelp_lshift(dp, den->d, dsize, unsigned(norm));
        mpi_limb_t cy = mpihelp_lshift(np, num->d, nsize, unsigned(norm));
        np[nsize] = cy;
        if (cy)
            nsize++;
    } else {
        MPN_COPY(dp, den->d, dsize);
        MPN_COPY(np, num->d, nsize);
    }
    {
        // This block keeps its variables out of the scope of out, as C++ forbids a goto past their
        // initialisation. The division leaves the remainder in the low dsize limbs of np.
        mpi_limb_t q_limb = mpihelp_divrem(qp, 0, np, nsize, dp, dsize);
        mpi_size_t qsize = nsize - dsize;
        qp[qsize] = q_limb;
        if (q_limb)
            qsize++;
        mpi_size_t rsize = dsize;
        // The remainder was scaled along with the operands and is shifted back; the quotient is
        // unaffected by the scaling.
        if (norm)
            mpihelp_rshift(np, np, rsize, unsigned(norm));
        MPN_NORMALIZE(np, rsize);
        MPN_NORMALIZE(qp, qsize);
        // Both resizes come before either result is stored, so a failure here leaves no
        // half-written pair.
        if (mpi_resize(rem, unsigned(rsize)) || (quot && mpi_resize(quot, unsigned(qsize))))
            goto out;
        MPN_COPY(rem->d, np, rsize);
        rem->nlimbs = unsigned(rsize);
        rem->sign = rsize ? sign_remainder : 0;
        if (quot) {
            MPN_COPY(quot->d, qp, qsize);
            quot->nlimbs = unsigned(qsize);
            quot->sign = qsize ? sign_quotient : 0;
        }
        err = 0;
    }
out:
    mpi_free_limb_space(dp);
    mpi_free_limb_space(np);
    mpi_free_limb_space(qp);
    return err;
}

int mpi_tdiv_r(MPI rem, MPI num, MPI den) { return mpi_tdiv_qr(nullptr, rem, num, den); }

// Remainder of division rounding down, so a nonzero result has the divisor's sign: -7 by 3
// truncates to -1, and adding 3 gives 2.
int mpi_fdiv_r(MPI rem, MPI dividend, MPI divisor)
{
    unsigned divisor_sign = divisor->sign, dividend_sign = dividend->sign;
    MPI temp_divisor = nullptr;
    // The divisor is needed again after rem has been written, so it is copied when they are the
    // same number.
    if (rem == divisor) {
        temp_divisor = mpi_copy(divisor);
        if (!temp_divisor)
            return -ENOMEM;
        divisor = temp_divisor;
    }
    int err = mpi_tdiv_r(rem, dividend, divisor);
    if (!err && divisor_sign != dividend_sign && rem->nlimbs)
        err = mpi_add(rem, rem, divisor);
    mpi_free(temp_divisor);
    return err;
}

int mpi_mod(MPI rem, MPI dividend, MPI divisor) { return mpi_fdiv_r(rem, dividend, divisor); }

int mpi_addm(MPI w, MPI u, MPI v, MPI m)
{
    int err = mpi_add(w, u, v);
    return err ? err : mpi_mod(w, w, m);
}

int mpi_subm(MPI w, MPI u, MPI v, MPI m)
{
    int err = mpi_sub(w, u, v);
    return err ? err : mpi_mod(w, w, m);
}

// Uses the truncating remainder, so the result takes the sign of the product: -2 * 3 mod 5 gives
// -1, where mpi_addm and mpi_subm would reduce -6 to 4.
int mpi_mulm(MPI w, MPI u, MPI v, MPI m)
{
    int err = mpi_mul(w, u, v);
    return err ? err : mpi_tdiv_r(w, w, m);
}

} // namespace vorel
