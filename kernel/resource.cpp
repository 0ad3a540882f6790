// Queries of the physical memory map.  The resource tree is not built yet: the memory root's
// children are boot memory's RAM regions, each a busy "System RAM" resource without
// descendants, and nothing else claims physical ranges.
#include <vorel/ioport.h>
#include <vorel/memblock.h>
#include <vorel/pfn.h>

namespace vorel {

namespace {

constexpr unsigned long SYSTEM_RAM_FLAGS = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;

bool resource_matches(unsigned long res_flags, unsigned long res_desc, unsigned long flags, unsigned long desc)
{
    return (res_flags & flags) == flags && (desc == IORES_DESC_NONE || desc == res_desc);
}

} // namespace

int region_intersects(phys_addr_t start, size_t size, unsigned long flags, unsigned long desc)
{
    if (!size)
        return REGION_DISJOINT;
    u64 first = start, last = u64(start) + size - 1;
    int type = 0, other = 0;
    phys_addr_t s, e;
    u64 i;
    for_each_mem_range (i, &s, &e) {
        // [s, e) is one top-level child; does it overlap [first, last]?
        if (u64(e) <= first || u64(s) > last)
            continue;
        if (resource_matches(SYSTEM_RAM_FLAGS, IORES_DESC_NONE, flags, desc))
            type++;
        else
            other++; // no descendant can cover the overlap
    }
    if (type == 0)
        return REGION_DISJOINT;
    if (other == 0)
        return REGION_INTERSECTS;
    return REGION_MIXED;
}

bool page_is_ram(unsigned long pfn)
{
    phys_addr_t s, e;
    u64 i;
    for_each_mem_range (i, &s, &e)
        if (pfn >= PFN_UP(s) && pfn < PFN_DOWN(e))
            return true;
    return false;
}

} // namespace vorel
