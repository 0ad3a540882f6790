// Large hash tables sized from memory at boot.
#include <vorel/vmalloc.h>
#include <asm/page.h>
#include <vorel/bitops.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>

#include "internal.h"

namespace vorel {

// Allocates a hash table with a power-of-two number of buckets and hands back its shift and mask.
// A zero numentries takes the count from the kernel's pages, one bucket per 2^scale bytes, and the
// limits then clamp it. A failed attempt is retried at half the size; the last failure panics, so
// a caller never sees null.
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
                              unsigned long low_limit, unsigned long high_limit)
{
    unsigned long long max = high_limit;
    if (!numentries) {
        numentries = ALIGN(nr_kernel_pages, 256ul);
        if (scale > int(PAGE_SHIFT))
            numentries >>= (scale - int(PAGE_SHIFT));
        else
            numentries <<= (int(PAGE_SHIFT) - scale);
        if ((unsigned long long)(numentries) * bucketsize < PAGE_SIZE)
            numentries = PAGE_SIZE / bucketsize;
    }
    // Rounds up to a power of two: 1000 gives fls(999) = 10, so 1024.
    numentries = numentries <= 1 ? 1 : 1ul << fls(unsigned(numentries - 1));
    if (!max)
        max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) / 16 / bucketsize;
    // Keeps the count within the 32 bits that fls takes below.
    if (max > 0x80000000ull)
        max = 0x80000000ull;
    if (numentries < low_limit)
        numentries = low_limit;
    // Checked last, so the upper limit wins over low_limit.
    if (numentries > max)
        numentries = (unsigned long)(max);
    // Rounds down, so an upper limit of 1000 yields 512 buckets, not 1024.
    unsigned log2qty = unsigned(fls(unsigned(numentries)) - 1);
    gfp_t gfp = GFP_ATOMIC | ((flags & HASH_ZERO) ? __GFP_ZERO : 0);
    void *table = nullptr;
    unsigned long size;
    bool virt = false;
    // log2qty drops only after a failure, so on success it still matches size.
    do {
        size = bucketsize << log2qty;
        if (flags & HASH_EARLY) {
            table = (flags & HASH_ZERO) ? memblock_alloc(size, 32) : memblock_alloc_try_nid_raw(size, 32, 0, 0, -1);
        } else if (size > (PAGE_SIZE << MAX_PAGE_ORDER)) {
            table = vmalloc_huge(size, gfp);
            virt = true;
        } else {
            table = alloc_pages_exact(size, gfp);
        }
    } while (!table && size > PAGE_SIZE && --log2qty);
    if (!table)
        panic("Failed to allocate %s hash table\n", tablename);
    int order = 0;
    while ((unsigned long)(PAGE_SIZE << order) < size)
        order++;
    _printk("\001" "6" "%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1l << log2qty, order,
            size, virt ? "vmalloc" : "linear");
    if (_hash_shift)
        *_hash_shift = log2qty;
    if (_hash_mask)
        *_hash_mask = (1u << log2qty) - 1;
    return table;
}

} // namespace vorel
