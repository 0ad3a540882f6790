// Hand-over of boot memory to the page allocator: every page that is memory and not reserved
// is freed in naturally aligned blocks of up to order 10, the others are marked reserved in
// their page descriptors.  Also the later release of reserved ranges (boot-only code and data,
// the initial RAM disk) page by page.
#include <vorel/kernel.h>
#include <vorel/memblock.h>
#include <vorel/printk.h>
#include <vorel/pfn.h>
#include <vorel/string.h>

#include <asm/page.h>

#include "memblock_deps.h"
#include "memblock_internal.h"
#include "memblock_pages.h"

namespace vorel {

namespace {

constexpr unsigned int MAX_PAGE_ORDER = 10;

constinit bool reset_managed_pages_done;

// The page frames the memory map has descriptors for: max_mapnr of them from its first.
unsigned long memmap_end_pfn() { return memmap_start_pfn + max_mapnr; }

// Marks the page descriptors of [start, end) reserved, widened to whole pages; frames outside
// the memory map have none.
void reserve_bootmem_range(phys_addr_t start, phys_addr_t end)
{
    unsigned long start_pfn = max(PFN_DOWN(start), memmap_start_pfn);
    unsigned long end_pfn = min(PFN_UP(end), memmap_end_pfn());

    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++)
        SetPageReserved(pfn_to_page(pfn));
}

void memmap_init_reserved_pages()
{
    for (unsigned long i = 0; i < memblock.memory.count; i++) {
        const memblock_extent *r = &memblock.memory.regions[i];
        if (r->flags & MEMBLOCK_NOMAP)
            reserve_bootmem_range(r->base, r->base + r->size);
    }
    for (unsigned long i = 0; i < memblock.reserved.count; i++) {
        const memblock_extent *r = &memblock.reserved.regions[i];
        if (!(r->flags & MEMBLOCK_RSRV_NOINIT))
            reserve_bootmem_range(r->base, r->base + r->size);
    }
}

void __free_pages_memory(unsigned long start, unsigned long end)
{
    while (start < end) {
        unsigned int order = start ? min(MAX_PAGE_ORDER, unsigned(__builtin_ctzl(start))) : MAX_PAGE_ORDER;
        while (start + (1ul << order) > end)
            order--;
        __free_pages_core(pfn_to_page(start), order, MEMINIT_EARLY);
        start += 1ul << order;
    }
}

unsigned long __free_memory_core(phys_addr_t start, phys_addr_t end)
{
    unsigned long start_pfn = PFN_UP(start);
    unsigned long end_pfn = min(PFN_DOWN(end), max_low_pfn);

    if (start_pfn >= end_pfn)
        return 0;
    __free_pages_memory(start_pfn, end_pfn);
    return end_pfn - start_pfn;
}

} // namespace

void memblock_free_all()
{
    phys_addr_t start, end;
    unsigned long count = 0;
    u64 i;

    memblock_release_pages = __free_reserved_area;
    if (!reset_managed_pages_done) {
        reset_all_zones_managed_pages();
        reset_managed_pages_done = true;
    }
    memblock_clear_hotplug(0, PHYS_ADDR_MAX);
    memmap_init_reserved_pages();
    for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
        count += __free_memory_core(start, end);
    totalram_pages_add(long(count));
}

unsigned long __free_reserved_area(phys_addr_t start, phys_addr_t end, int poison)
{
    unsigned long pages = 0;

    for (unsigned long pfn = max(PFN_UP(start), memmap_start_pfn); pfn < PFN_DOWN(end) && pfn < memmap_end_pfn(); pfn++) {
        if (poison >= 0 && poison <= 0xff)
            memset(__va(PFN_PHYS(pfn)), poison, PAGE_SIZE);
        free_reserved_page(pfn_to_page(pfn));
        pages++;
    }
    return pages;
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
    // The end may be one past the direct map: translate the start only.
    phys_addr_t start_pa = __pa(start);
    phys_addr_t end_pa = start_pa + phys_addr_t(uintptr_t(end) - uintptr_t(start));

    memblock_remove_range(&memblock.reserved, start_pa, end_pa - start_pa);
    unsigned long pages = __free_reserved_area(start_pa, end_pa, poison);
    if (pages && s)
        pr_info("Freeing %s memory: %ldK\n", s, long(pages * 4));
    return pages;
}

} // namespace vorel
