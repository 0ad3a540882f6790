// Concatenation of NULL-terminated pointer arrays.
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Only the pointers are copied, not what they point to; neither input is freed, and the caller
// owns the new array.
void **__memcat_p(void **a, void **b)
{
    size_t na = 0, nb = 0;
    while (a[na])
        na++;
    while (b[nb])
        nb++;
    size_t total = na + nb + 1; // with the terminator
    // With 4-byte pointers, 2^30 entries would already overflow a 32-bit byte count.
    if (total >= size_t(1) << 30)
        return nullptr;
    auto **p = static_cast<void **>(kmalloc_array(total, sizeof(void *), GFP_KERNEL));
    if (!p)
        return nullptr;
    memcpy(p, a, na * sizeof(void *));
    memcpy(p + na, b, nb * sizeof(void *));
    p[na + nb] = nullptr;
    return p;
}

} // namespace vorel
