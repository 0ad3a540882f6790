// Limb-array products: schoolbook below 16 limbs, Karatsuba from 16 limbs up (equal-size
// products and squares recurse on halves; unbalanced products go block by block through a
// reusable scratch context).
#include <vorel/errno.h>
#include <vorel/slab.h>

#include "mpi-internal.h"

namespace vorel {

namespace {

inline void mul_n_recurse(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size,
                          mpi_ptr_t tspace)
{
    if (size < KARATSUBA_THRESHOLD)
        mul_n_basecase(prodp, up, vp, size);
    else
        mul_n(prodp, up, vp, size, tspace);
}

inline void sqr_n_recurse(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_ptr_t tspace)
{
    if (size < KARATSUBA_THRESHOLD)
        mpih_sqr_n_basecase(prodp, up, size);
    else
        mpih_sqr_n(prodp, up, size, tspace);
}

// Schoolbook product of usize × vsize limbs into prodp (usize + vsize limbs): the top limb.
mpi_limb_t mul_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
                        mpi_size_t vsize)
{
    if (!vsize)
        return 0;
    mpi_limb_t cy;
    mpi_limb_t v_limb = vp[0];
    if (v_limb <= 1) {
        if (v_limb == 1)
            MPN_COPY(prodp, up, usize);
        else
            MPN_ZERO(prodp, usize);
        cy = 0;
    } else {
        cy = mpihelp_mul_1(prodp, up, usize, v_limb);
    }
    prodp[usize] = cy;
    prodp++;
    for (mpi_size_t i = 1; i < vsize; i++) {
        v_limb = vp[i];
        if (v_limb <= 1) {
            cy = 0;
            if (v_limb == 1)
                cy = mpihelp_add_n(prodp, prodp, up, usize);
        } else {
            cy = mpihelp_addmul_1(prodp, up, usize, v_limb);
        }
        prodp[usize] = cy;
        prodp++;
    }
    return cy;
}

// The product of esize + 1 limbs whose low esize limbs are multiplied at prodp: the two cross
// rows of the top limbs.
void add_top_rows(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t esize)
{
    prodp[esize + esize] = mpihelp_addmul_1(prodp + esize, up, esize, vp[esize]);
    prodp[esize + esize + 1] = mpihelp_addmul_1(prodp + esize, vp, esize + 1, up[esize]);
}

// Karatsuba's last step: the low product U0 V0 (2h limbs in tspace) added at h and at 0, with
// the carry cy of the steps before.
void add_low_product(mpi_ptr_t prodp, mpi_ptr_t tspace, mpi_size_t hsize, mpi_limb_t cy)
{
    mpi_size_t size = hsize + hsize;
    cy += mpihelp_add_n(prodp + hsize, prodp + hsize, tspace, size);
    if (cy)
        mpihelp_add_1(prodp + hsize + size, prodp + hsize + size, hsize, cy);
    MPN_COPY(prodp, tspace, hsize);
    cy = mpihelp_add_n(prodp + hsize, prodp + hsize, tspace + hsize, hsize);
    if (cy)
        mpihelp_add_1(prodp + size, prodp + size, size, 1);
}

} // namespace

void mul_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size)
{
    mul_basecase(prodp, up, size, vp, size);
}

// U V = (B^2h + B^h) U1 V1 + B^h (U1 - U0)(V0 - V1) + (B^h + 1) U0 V0 for an even size 2h;
// an odd size multiplies the low size - 1 limbs and adds the two cross rows of the top limbs.
// tspace holds 2 × size limbs.
void mul_n(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size, mpi_ptr_t tspace)
{
    if (size & 1) {
        mul_n_recurse(prodp, up, vp, size - 1, tspace);
        add_top_rows(prodp, up, vp, size - 1);
        return;
    }
    mpi_size_t hsize = size >> 1;
    mpi_limb_t cy;
    int negflg;

    // The high product U1 V1 into the upper half.
    mul_n_recurse(prodp + size, up + hsize, vp + hsize, hsize, tspace);

    // The middle product |U1 - U0| |V0 - V1|, with its sign in negflg.
    if (mpihelp_cmp(up + hsize, up, hsize) >= 0) {
        mpihelp_sub_n(prodp, up + hsize, up, hsize);
        negflg = 0;
    } else {
        mpihelp_sub_n(prodp, up, up + hsize, hsize);
        negflg = 1;
    }
    if (mpihelp_cmp(vp + hsize, vp, hsize) >= 0) {
        mpihelp_sub_n(prodp + hsize, vp + hsize, vp, hsize);
        negflg ^= 1;
    } else {
        mpihelp_sub_n(prodp + hsize, vp, vp + hsize, hsize);
    }
    mul_n_recurse(tspace, prodp, prodp + hsize, hsize, tspace + size);

    // The high product once more, at h.
    MPN_COPY(prodp + hsize, prodp + size, hsize);
    cy = mpihelp_add_n(prodp + size, prodp + size, prodp + size + hsize, hsize);

    // The middle product.
    if (negflg)
        cy -= mpihelp_sub_n(prodp + hsize, prodp + hsize, tspace, size);
    else
        cy += mpihelp_add_n(prodp + hsize, prodp + hsize, tspace, size);

    // The low product U0 V0, at h and at 0.
    mul_n_recurse(tspace, up, vp, hsize, tspace + size);
    add_low_product(prodp, tspace, hsize, cy);
}

void mpih_sqr_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size)
{
    mul_basecase(prodp, up, size, up, size);
}

// The square form of mul_n: the middle term (U1 - U0)^2 is always subtracted.
void mpih_sqr_n(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_ptr_t tspace)
{
    if (size & 1) {
        sqr_n_recurse(prodp, up, size - 1, tspace);
        add_top_rows(prodp, up, up, size - 1);
        return;
    }
    mpi_size_t hsize = size >> 1;
    mpi_limb_t cy;

    sqr_n_recurse(prodp + size, up + hsize, hsize, tspace);

    if (mpihelp_cmp(up + hsize, up, hsize) >= 0)
        mpihelp_sub_n(prodp, up + hsize, up, hsize);
    else
        mpihelp_sub_n(prodp, up, up + hsize, hsize);
    sqr_n_recurse(tspace, prodp, hsize, tspace + size);

    MPN_COPY(prodp + hsize, prodp + size, hsize);
    cy = mpihelp_add_n(prodp + size, prodp + size, prodp + size + hsize, hsize);

    cy -= mpihelp_sub_n(prodp + hsize, prodp + hsize, tspace, size);

    sqr_n_recurse(tspace, up, hsize, tspace + size);
    add_low_product(prodp, tspace, hsize, cy);
}

// u (usize limbs) × v (vsize ≥ 16 limbs, usize ≥ vsize) in vsize-limb blocks of u.
int mpihelp_mul_karatsuba_case(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
                               mpi_size_t vsize, karatsuba_ctx *ctx)
{
    mpi_limb_t cy;

    if (!ctx->tspace || ctx->tspace_size < vsize) {
        if (ctx->tspace)
            mpi_free_limb_space(ctx->tspace);
        ctx->tspace = mpi_alloc_limb_space(2 * vsize);
        if (!ctx->tspace)
            return -ENOMEM;
        ctx->tspace_size = vsize;
    }
    mul_n(prodp, up, vp, vsize, ctx->tspace);

    prodp += vsize;
    up += vsize;
    usize -= vsize;
    if (usize >= vsize) {
        if (!ctx->tp || ctx->tp_size < vsize) {
            if (ctx->tp)
                mpi_free_limb_space(ctx->tp);
            ctx->tp = mpi_alloc_limb_space(2 * vsize);
            if (!ctx->tp)
                return -ENOMEM;
            ctx->tp_size = vsize;
        }
        do {
            mul_n(ctx->tp, up, vp, vsize, ctx->tspace);
            cy = mpihelp_add_n(prodp, prodp, ctx->tp, vsize);
            mpihelp_add_1(prodp + vsize, ctx->tp + vsize, vsize, cy);
            prodp += vsize;
            up += vsize;
            usize -= vsize;
        } while (usize >= vsize);
    }

    if (usize) {
        if (usize < KARATSUBA_THRESHOLD) {
            mpi_limb_t tmp;
            if (mpihelp_mul(ctx->tspace, vp, vsize, up, usize, &tmp) < 0)
                return -ENOMEM;
        } else {
            if (!ctx->next) {
                ctx->next = static_cast<karatsuba_ctx *>(kzalloc(sizeof *ctx, GFP_KERNEL));
                if (!ctx->next)
                    return -ENOMEM;
            }
            if (mpihelp_mul_karatsuba_case(ctx->tspace, vp, vsize, up, usize, ctx->next) < 0)
                return -ENOMEM;
        }
        cy = mpihelp_add_n(prodp, prodp, ctx->tspace, vsize);
        mpihelp_add_1(prodp + vsize, ctx->tspace + vsize, usize, cy);
    }
    return 0;
}

void mpihelp_release_karatsuba_ctx(karatsuba_ctx *ctx)
{
    if (ctx->tp)
        mpi_free_limb_space(ctx->tp);
    if (ctx->tspace)
        mpi_free_limb_space(ctx->tspace);
    for (ctx = ctx->next; ctx;) {
        karatsuba_ctx *next = ctx->next;
        if (ctx->tp)
            mpi_free_limb_space(ctx->tp);
        if (ctx->tspace)
            mpi_free_limb_space(ctx->tspace);
        kfree(ctx);
        ctx = next;
    }
}

int mpihelp_mul(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
                mpi_size_t vsize, mpi_limb_t *_result)
{
    if (vsize < KARATSUBA_THRESHOLD) {
        *_result = mul_basecase(prodp, up, usize, vp, vsize);
        return 0;
    }
    karatsuba_ctx ctx = {};
    if (mpihelp_mul_karatsuba_case(prodp, up, usize, vp, vsize, &ctx) < 0) {
        mpihelp_release_karatsuba_ctx(&ctx);
        return -ENOMEM;
    }
    mpihelp_release_karatsuba_ctx(&ctx);
    *_result = prodp[usize + vsize - 1];
    return 0;
}

} // namespace vorel
