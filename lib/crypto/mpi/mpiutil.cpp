// Number records and their limb arrays.  Limbs are cleared whenever they are freed, so a
// number that held secret data leaves nothing behind.
#include <vorel/errno.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

#include "mpi-internal.h"

namespace vorel {

// Creates, grows, copies and frees number records, each a kmalloc'd header that owns a separate
// limb array. alloced is the array's capacity and nlimbs the count in use, so a new record has
// room but no limbs in use. Replaced and freed arrays go through mpi_free_limb_space, which clears
// them.
MPI mpi_alloc(unsigned nlimbs)
{
    auto *a = static_cast<MPI>(kmalloc(sizeof(mpi), GFP_KERNEL));
    if (!a)
        return nullptr;
    if (nlimbs) {
        a->d = mpi_alloc_limb_space(nlimbs);
        if (!a->d) {
            kfree(a);
            return nullptr;
        }
    } else {
        a->d = nullptr;
    }
    a->alloced = nlimbs;
    a->nlimbs = 0;
    a->sign = 0;
    a->flags = 0;
    a->nbits = 0;
    return a;
}

mpi_ptr_t mpi_alloc_limb_space(unsigned nlimbs)
{
    if (!nlimbs)
        return nullptr;
    return static_cast<mpi_ptr_t>(kmalloc_array(nlimbs, BYTES_PER_MPI_LIMB, GFP_KERNEL));
}

void mpi_free_limb_space(mpi_ptr_t a)
{
    if (!a)
        return;
    kfree_sensitive(a);
}

// Takes ownership of ap. The old array is freed first, so ap must not be the array a already
// holds. nlimbs is the capacity; a->nlimbs is left alone.
void mpi_assign_limb_space(MPI a, mpi_ptr_t ap, unsigned nlimbs)
{
    mpi_free_limb_space(a->d);
    a->d = ap;
    a->alloced = nlimbs;
}

int mpi_resize(MPI a, unsigned nlimbs)
{
    if (nlimbs <= a->alloced)
        return 0;
    // Growing from 2 limbs to 5 leaves limbs 2 to 4 zero. The record is untouched until the
    // allocation succeeds, so -ENOMEM keeps the old value.
    auto *p = static_cast<mpi_ptr_t>(kcalloc(nlimbs, BYTES_PER_MPI_LIMB, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    if (a->d) {
        MPN_COPY(p, a->d, mpi_size_t(a->alloced));
        mpi_free_limb_space(a->d);
    }
    a->d = p;
    a->alloced = nlimbs;
    return 0;
}

void mpi_free(MPI a)
{
    if (!a)
        return;
    mpi_free_limb_space(a->d);
    if (a->flags & ~7u)
        pr_info("invalid flag value in mpi\n");
    kfree(a);
}

MPI mpi_copy(MPI a)
{
    if (!a)
        return nullptr;
    MPI b = mpi_alloc(a->nlimbs);
    if (!b)
        return nullptr;
    b->nlimbs = a->nlimbs;
    b->sign = a->sign;
    b->flags = a->flags & ~(0x10u | 0x20u);
    MPN_COPY(b->d, a->d, mpi_size_t(a->nlimbs));
    return b;
}

} // namespace vorel
