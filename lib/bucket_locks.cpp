// Bucket spin locks.  The size is max_size, or with a CPU multiplier the multiplier for the
// one possible CPU, capped at max_size; the lock mask is size - 1.  Spin locks have no
// storage in this build, so there is no array to allocate.
#include <vorel/kernel.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>

namespace vorel {

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask, size_t max_size, unsigned int cpu_mult,
                             gfp_t, const char *, lock_class_key *)
{
    size_t size = max_size;
    if (cpu_mult)
        size = min(size_t(cpu_mult) * 1, max_size);
    *locks = nullptr;
    *lock_mask = unsigned(size - 1);
    return 0;
}

void free_bucket_spinlocks(spinlock_t *locks) { kvfree(locks); }

} // namespace vorel
