// The limb-level routines behind the number operations.  Sizes are limb counts; results may
// overlap their sources where the routine says so.
#pragma once

#include <vorel/mpi.h>

namespace vorel {

// Scratch state reused across the pieces of one unbalanced Karatsuba multiplication; a nested
// context serves the recursion on the remaining shorter block.
struct karatsuba_ctx {
    karatsuba_ctx *next;
    mpi_ptr_t tspace;
    mpi_size_t tspace_size;
    mpi_ptr_t tp;
    mpi_size_t tp_size;
};
static_assert(sizeof(void *) != 4 || sizeof(karatsuba_ctx) == 20);

inline void MPN_COPY(mpi_ptr_t d, const mpi_limb_t *s, mpi_size_t n)
{
    for (mpi_size_t i = 0; i < n; i++)
        d[i] = s[i];
}
inline void MPN_ZERO(mpi_ptr_t d, mpi_size_t n)
{
    for (mpi_size_t i = 0; i < n; i++)
        d[i] = 0;
}
inline void MPN_NORMALIZE(const mpi_limb_t *d, mpi_size_t &n)
{
    while (n > 0 && d[n - 1] == 0)
        n--;
}
inline int count_leading_zeros(mpi_limb_t x) { return x ? __builtin_clz(x) : BITS_PER_MPI_LIMB; }

// Sum and difference of equal-length arrays (res may be either source): the carry or borrow.
mpi_limb_t mpihelp_add_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t size);
mpi_limb_t mpihelp_sub_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t size);
// s1 (size limbs) plus or minus one limb, propagated.
mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t size, mpi_limb_t s2);
mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t size, mpi_limb_t s2);
// s1 (s1_size limbs) plus or minus s2 (s2_size ≤ s1_size limbs).
mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, const mpi_limb_t *s2,
                       mpi_size_t s2_size);
mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1_size, const mpi_limb_t *s2,
                       mpi_size_t s2_size);
// res = s1 × limb (stored, added or subtracted); the high carry limb.
mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t size, mpi_limb_t limb);
mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t size, mpi_limb_t limb);
mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t size, mpi_limb_t limb);
// Shifts by 1 to 31 bits: the bits shifted out (lshift works from the top, so wp ≥ up may
// overlap; rshift from the bottom, so wp ≤ up may).
mpi_limb_t mpihelp_lshift(mpi_ptr_t wp, const mpi_limb_t *up, mpi_size_t usize, unsigned cnt);
mpi_limb_t mpihelp_rshift(mpi_ptr_t wp, const mpi_limb_t *up, mpi_size_t usize, unsigned cnt);
int mpihelp_cmp(const mpi_limb_t *op1, const mpi_limb_t *op2, mpi_size_t size);
// Division by one limb: the remainder (divmod_1 also stores the quotient; it may overlap the
// dividend).
mpi_limb_t mpihelp_mod_1(const mpi_limb_t *dividend, mpi_size_t dividend_size, mpi_limb_t divisor);
mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot, const mpi_limb_t *dividend, mpi_size_t dividend_size,
                            mpi_limb_t divisor);
// Long division by a normalised divisor (top bit set): nsize - dsize + qextra quotient limbs
// into qp, the remainder in the low dsize limbs of np; returns the most significant quotient
// limb.  qp may be np + dsize.
mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize,
                          const mpi_limb_t *dp, mpi_size_t dsize);

// Products: usize ≥ vsize; prodp holds usize + vsize limbs and overlaps no source.
int mpihelp_mul(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
                mpi_size_t vsize, mpi_limb_t *_result);
void mul_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size);
void mul_n(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size, mpi_ptr_t tspace);
void mpih_sqr_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size);
void mpih_sqr_n(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_ptr_t tspace);
int mpihelp_mul_karatsuba_case(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
                               mpi_size_t vsize, karatsuba_ctx *ctx);
void mpihelp_release_karatsuba_ctx(karatsuba_ctx *ctx);

} // namespace vorel
