// Boot memory for the boot-memory tests (see memblock_support.h).
#include <tests/shared/boot_memory.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memblock_support.h"
#include <tests/shared/printk_capture.h>
#include "../../mm/memblock_deps.h"
#include "../../mm/memblock_internal.h"
#include "../../mm/memblock_pages.h"
#include <vorel/mmzone.h>
#include <vorel/pfn.h>

#include <asm/page.h>

namespace mbtest {

void reset()
{
    using namespace vorel;
    // The record goes back first and the log is cleared last, so nothing printed on the way shows
    // up in a test's log comparison.
    test_boot_memory::reset();
    memblock_verbose = 0;
    memblock_resizable = false;
    memblock_memory_in_slab = memblock_reserved_in_slab = false;
    system_has_some_mirror = false;
    mirrored_kernelcore = false;
    memset(named_reserves, 0, sizeof(named_reserves));
    named_reserves_count = 0;
    test_log::clear();
}

std::vector<bool> free_pages_model(unsigned long limit_pfn)
{
    using namespace vorel;
    std::vector<bool> free(limit_pfn, false);
    // Memory rounds inwards and reservations, applied afterwards, round outwards. A reservation of
    // [0x1000000, 0x1000800) therefore takes the whole of frame 0x1000 away.
    for (unsigned long i = 0; i < memblock.memory.count; i++) {
        const memblock_extent &m = memblock.memory.regions[i];
        if (m.flags & MEMBLOCK_NOMAP)
            continue;
        for (unsigned long pfn = PFN_UP(m.base); pfn < PFN_DOWN(m.base + m.size) && pfn < limit_pfn; pfn++)
            free[pfn] = true;
    }
    for (unsigned long i = 0; i < memblock.reserved.count; i++) {
        const memblock_extent &r = memblock.reserved.regions[i];
        for (unsigned long pfn = PFN_DOWN(r.base); pfn < PFN_UP(r.base + r.size) && pfn < limit_pfn; pfn++)
            free[pfn] = false;
    }
    return free;
}

std::array<unsigned long, 11> free_blocks_model(const std::vector<bool> &free)
{
    std::array<unsigned long, 11> count{};
    unsigned long pfn = 0;
    while (pfn < free.size()) {
        if (!free[pfn]) {
            pfn++;
            continue;
        }
        unsigned order = 0;
        // Grows the block while the frame is aligned for the next order and the doubled block is
        // free. With frames 3 to 7 free out of 8, frame 3 is odd and counts as order 0; frame 4
        // grows to order 2 and stops, as it is not aligned to 8.
        while (order < 10 && !(pfn & ((2ul << order) - 1))) {
            unsigned long n = 2ul << order;
            // The size check comes first and short-circuits the scan, which would otherwise read
            // past the end of the vector.
            bool all = pfn + n <= free.size();
            for (unsigned long j = 0; all && j < n; j++)
                all = free[pfn + j];
            if (!all)
                break;
            order++;
        }
        count[order]++;
        pfn += 1ul << order;
    }
    return count;
}

std::array<unsigned long, 11> buddy_free_blocks()
{
    // Has the same shape as the model's result, orders 0 to 10, so that the two compare with a
    // plain ==.
    std::array<unsigned long, 11> count{};
    for (vorel::zone *z = vorel::contig_page_data.node_zones; z; z = vorel::next_zone(z))
        for (unsigned o = 0; o < 11; o++)
            count[o] += z->free_area[o].nr_free;
    return count;
}

} // namespace mbtest
