// Limb-array arithmetic: sums, differences, products with one limb, shifts, comparison and
// division.  Products of two limbs use a 64-bit intermediate; every two-limb-by-one-limb
// quotient is built from two half-limb steps (udiv_qrnnd below), so no double-width divide is
// needed.
#include "mpi-internal.h"

namespace vorel {

namespace {

constexpr mpi_limb_t HALF_BITS = BITS_PER_MPI_LIMB / 2;
constexpr mpi_limb_t LOW_HALF = (mpi_limb_t(1) << HALF_BITS) - 1;

// (n1:n0) / d for a normalised d (top bit set) and n1 < d: each half of the quotient is
// estimated by dividing by d's upper half and corrected (at most twice) with its lower half.
inline void udiv_qrnnd(mpi_limb_t &q, mpi_limb_t &r, mpi_limb_t n1, mpi_limb_t n0, mpi_limb_t d)
{
    mpi_limb_t d1 = d >> HALF_BITS, d0 = d & LOW_HALF;

    mpi_limb_t q1 = n1 / d1;
    mpi_limb_t r1 = n1 - q1 * d1;
    mpi_limb_t m = q1 * d0;
    r1 = (r1 << HALF_BITS) | (n0 >> HALF_BITS);
    if (r1 < m) {
        q1--;
        r1 += d;
        if (r1 >= d && r1 < m) { // no carry out of the addition, and still short
            q1--;
            r1 += d;
        }
    }
    r1 -= m;

    mpi_limb_t q0 = r1 / d1;
    mpi_limb_t r0 = r1 - q0 * d1;
    m = q0 * d0;
    r0 = (r0 << HALF_BITS) | (n0 & LOW_HALF);
    if (r0 < m) {
        q0--;
        r0 += d;
        if (r0 >= d && r0 < m) {
            q0--;
            r0 += d;
        }
    }
    r0 -= m;

    q = (q1 << HALF_BITS) | q0;
    r = r0;
}

inline void umul_ppmm(mpi_limb_t &hi, mpi_limb_t &lo, mpi_limb_t a, mpi_limb_t b)
{
    u64 p = u64(a) * b;
    hi = mpi_limb_t(p >> 32);
    lo = mpi_limb_t(p);
}

} // namespace

mpi_limb_t mpihelp_add_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t size)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < size; i++) {
        u64 t = u64(s1[i]) + s2[i] + cy;
        res[i] = mpi_limb_t(t);
        cy = mpi_limb_t(t >> 32);
    }
    return cy;
}

mpi_limb_t mpihelp_sub_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t size)
{
    mpi_limb_t borrow = 0;
    for (mpi_size_t i = 0; i < size; i++) {
        u64 t = u64(s1[i]) - s2[i] - borrow;
        res[i] = mpi_limb_t(t);
        borrow = mpi_limb_t(t >> 32) & 1;
    }
    return borrow;
}

mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t size, mpi_limb_t s2)
{
    mpi_limb_t cy = s2;
    for (mpi_size_t i = 0; i < size; i++) {
        mpi_limb_t x = s1[i] + cy;
        cy = x < cy;
        res[i] = x;
    }
    return cy;
}

mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t size, mpi_limb_t s2)
{
    mpi_limb_t borrow = s2;
    for (mpi_size_t i = 0; i < size; i++) {
        mpi_limb_t x = s1[i];
        res[i] = x - borrow;
        borrow = x < borrow;
    }
    return borrow;
}

mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, const mpi_limb_t *s2,
                       mpi_size_t s2_size)
{
    mpi_limb_t cy = s2_size ? mpihelp_add_n(res, s1, s2, s2_size) : 0;
    return mpihelp_add_1(res + s2_size, s1 + s2_size, s1_size - s2_size, cy);
}

mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, const mpi_limb_t *s2,
                       mpi_size_t s2_size)
{
    mpi_limb_t cy = s2_size ? mpihelp_sub_n(res, s1, s2, s2_size) : 0;
    return mpihelp_sub_1(res + s2_size, s1 + s2_size, s1_size - s2_size, cy);
}

mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t size, mpi_limb_t limb)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < size; i++) {
        u64 t = u64(s1[i]) * limb + cy;
        res[i] = mpi_limb_t(t);
        cy = mpi_limb_t(t >> 32);
    }
    return cy;
}

mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t size, mpi_limb_t limb)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < size; i++) {
        u64 t = u64(s1[i]) * limb + res[i] + cy; // at most (2^32 - 1)^2 + 2 (2^32 - 1): fits
        res[i] = mpi_limb_t(t);
        cy = mpi_limb_t(t >> 32);
    }
    return cy;
}

mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t size, mpi_limb_t limb)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < size; i++) {
        u64 p = u64(s1[i]) * limb + cy;
        mpi_limb_t lo = mpi_limb_t(p);
        cy = mpi_limb_t(p >> 32);
        mpi_limb_t x = res[i];
        res[i] = x - lo;
        cy += x < lo;
    }
    return cy;
}

mpi_limb_t mpihelp_lshift(mpi_ptr_t wp, const mpi_limb_t *up, mpi_size_t usize, unsigned cnt)
{
    unsigned sh2 = BITS_PER_MPI_LIMB - cnt;
    mpi_limb_t high = up[usize - 1];
    mpi_limb_t retval = high >> sh2;
    for (mpi_size_t i = usize - 1; i > 0; i--) {
        mpi_limb_t low = up[i - 1];
        wp[i] = (high << cnt) | (low >> sh2);
        high = low;
    }
    wp[0] = high << cnt;
    return retval;
}

mpi_limb_t mpihelp_rshift(mpi_ptr_t wp, const mpi_limb_t *up, mpi_size_t usize, unsigned cnt)
{
    unsigned sh2 = BITS_PER_MPI_LIMB - cnt;
    mpi_limb_t low = up[0];
    mpi_limb_t retval = low << sh2;
    for (mpi_size_t i = 1; i < usize; i++) {
        mpi_limb_t high = up[i];
        wp[i - 1] = (low >> cnt) | (high << sh2);
        low = high;
    }
    wp[usize - 1] = low >> cnt;
    return retval;
}

int mpihelp_cmp(const mpi_limb_t *op1, const mpi_limb_t *op2, mpi_size_t size)
{
    for (mpi_size_t i = size - 1; i >= 0; i--) {
        if (op1[i] != op2[i])
            return op1[i] > op2[i] ? 1 : -1;
    }
    return 0;
}

mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot, const mpi_limb_t *dividend, mpi_size_t dividend_size,
                            mpi_limb_t divisor)
{
    if (!dividend_size)
        return 0;
    int norm = count_leading_zeros(divisor);
    mpi_limb_t r;
    if (norm) {
        // Divide (dividend << norm) by (divisor << norm); the remainder shifts back.
        divisor <<= norm;
        mpi_limb_t n1 = dividend[dividend_size - 1];
        r = n1 >> (BITS_PER_MPI_LIMB - norm);
        for (mpi_size_t i = dividend_size - 2; i >= 0; i--) {
            mpi_limb_t n0 = dividend[i];
            udiv_qrnnd(quot[i + 1], r, r, (n1 << norm) | (n0 >> (BITS_PER_MPI_LIMB - norm)), divisor);
            n1 = n0;
        }
        udiv_qrnnd(quot[0], r, r, n1 << norm, divisor);
        return r >> norm;
    }
    mpi_size_t i = dividend_size - 1;
    r = dividend[i];
    if (r >= divisor) {
        r = 0;
    } else {
        quot[i] = 0;
        i--;
    }
    for (; i >= 0; i--)
        udiv_qrnnd(quot[i], r, r, dividend[i], divisor);
    return r;
}

mpi_limb_t mpihelp_mod_1(const mpi_limb_t *dividend, mpi_size_t dividend_size, mpi_limb_t divisor)
{
    if (!dividend_size)
        return 0;
    int norm = count_leading_zeros(divisor);
    mpi_limb_t q, r;
    if (norm) {
        divisor <<= norm;
        mpi_limb_t n1 = dividend[dividend_size - 1];
        r = n1 >> (BITS_PER_MPI_LIMB - norm);
        for (mpi_size_t i = dividend_size - 2; i >= 0; i--) {
            mpi_limb_t n0 = dividend[i];
            udiv_qrnnd(q, r, r, (n1 << norm) | (n0 >> (BITS_PER_MPI_LIMB - norm)), divisor);
            n1 = n0;
        }
        udiv_qrnnd(q, r, r, n1 << norm, divisor);
        return r >> norm;
    }
    mpi_size_t i = dividend_size - 1;
    r = dividend[i];
    if (r >= divisor)
        r = 0;
    else
        i--;
    for (; i >= 0; i--)
        udiv_qrnnd(q, r, r, dividend[i], divisor);
    return r;
}

mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize,
                          const mpi_limb_t *dp, mpi_size_t dsize)
{
    mpi_limb_t most_significant_q_limb = 0;

    switch (dsize) {
    case 1: {
        mpi_limb_t d = dp[0];
        mpi_limb_t n1 = np[nsize - 1];
        if (n1 >= d) {
            n1 -= d;
            most_significant_q_limb = 1;
        }
        qp += qextra_limbs;
        for (mpi_size_t i = nsize - 2; i >= 0; i--)
            udiv_qrnnd(qp[i], n1, n1, np[i], d);
        qp -= qextra_limbs;
        for (mpi_size_t i = qextra_limbs - 1; i >= 0; i--)
            udiv_qrnnd(qp[i], n1, n1, 0, d);
        np[0] = n1;
        break;
    }
    case 2: {
        // The remainder is kept in (n1:n0); each quotient limb is estimated from (n1:n0) by d1
        // and corrected with d0.
        mpi_limb_t d1 = dp[1], d0 = dp[0];
        np += nsize - 2;
        mpi_limb_t n1 = np[1], n0 = np[0];
        if (n1 > d1 || (n1 == d1 && n0 >= d0)) {
            mpi_limb_t b = n0 < d0;
            n0 -= d0;
            n1 = n1 - d1 - b;
            most_significant_q_limb = 1;
        }
        for (mpi_size_t i = qextra_limbs + nsize - 2 - 1; i >= 0; i--) {
            mpi_limb_t n2;
            if (i >= qextra_limbs) {
                np--;
                n2 = np[0];
            } else {
                n2 = 0;
            }
            // Divide (n1:n0:n2) by (d1:d0): estimate q from (n1:n0) / d1 (B - 1 when n1 is
            // d1), leaving (r:n2) - q d0 as the remainder; step q down while q d0 exceeds
            // (r:n2).  Once r passes B the remainder is certainly large enough.
            mpi_limb_t q, r, p1, p0;
            bool big = false;
            if (n1 == d1) {
                q = ~mpi_limb_t(0);
                r = n0 + d1;
                big = r < d1;
                p1 = d0 - (d0 != 0);
                p0 = mpi_limb_t(0) - d0;
            } else {
                udiv_qrnnd(q, r, n1, n0, d1);
                umul_ppmm(p1, p0, d0, q);
            }
            if (!big) {
                while (p1 > r || (p1 == r && p0 > n2)) {
                    q--;
                    mpi_limb_t b = p0 < d0;
                    p0 -= d0;
                    p1 -= b;
                    r += d1;
                    if (r < d1)
                        break;
                }
            }
            qp[i] = q;
            mpi_limb_t b = n2 < p0;
            n0 = n2 - p0;
            n1 = r - p1 - b;
        }
        np[1] = n1;
        np[0] = n0;
        break;
    }
    default: {
        // Schoolbook division: the window np[0..dsize) below the held top limb n0 is the
        // partial remainder; each quotient limb is estimated from the top two window limbs
        // and the top divisor limb, corrected with the second divisor limb, then q × divisor is
        // subtracted with an add-back when it went negative.
        mpi_limb_t dX = dp[dsize - 1];
        mpi_limb_t d1 = dp[dsize - 2];
        np += nsize - dsize;
        mpi_limb_t n0 = np[dsize - 1];
        if (n0 >= dX) {
            if (n0 > dX || mpihelp_cmp(np, dp, dsize - 1) >= 0) {
                mpihelp_sub_n(np, np, dp, dsize);
                n0 = np[dsize - 1];
                most_significant_q_limb = 1;
            }
        }
        for (mpi_size_t i = qextra_limbs + nsize - dsize - 1; i >= 0; i--) {
            mpi_limb_t q, n1, n2, r;
            if (i >= qextra_limbs) {
                np--;
                n2 = np[dsize];
            } else {
                n2 = np[dsize - 1];
                for (mpi_size_t j = dsize - 1; j > 0; j--)
                    np[j] = np[j - 1];
                np[0] = 0;
            }
            if (n0 == dX) {
                q = ~mpi_limb_t(0);
            } else {
                udiv_qrnnd(q, r, n0, np[dsize - 1], dX);
                umul_ppmm(n1, n0, d1, q);
                while (n1 > r || (n1 == r && n0 > np[dsize - 2])) {
                    q--;
                    r += dX;
                    if (r < dX) // r passed B: the estimate is now exact or one high
                        break;
                    n1 -= n0 < d1;
                    n0 -= d1;
                }
            }
            mpi_limb_t cy_limb = mpihelp_submul_1(np, dp, dsize, q);
            if (n2 != cy_limb) {
                mpihelp_add_n(np, np, dp, dsize);
                q--;
            }
            qp[i] = q;
            n0 = np[dsize - 1];
        }
    }
    }
    return most_significant_q_limb;
}

} // namespace vorel
