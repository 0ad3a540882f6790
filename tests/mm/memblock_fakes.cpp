// Stand-ins for the services boot memory calls, recording what they are asked.  Each is weak so
// that the kernel's own definition takes over once it exists.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memblock_fakes.h"
#include <tests/shared/printk_capture.h>
#include "../../mm/memblock_deps.h"
#include "../../mm/memblock_internal.h"
#include "../../mm/memblock_pages.h"
#include <vorel/sprintf.h>

#include <asm/page.h>

namespace mbtest {

bool slab_available;
std::vector<freed_block> freed_blocks;
std::vector<unsigned long> reserved_pfns;
std::vector<unsigned long> freed_reserved_pfns;
long totalram_added;
std::vector<unsigned> kmalloc_flags;
std::vector<const void *> kfreed;
vorel::phys_addr_t kmalloc_next, kmalloc_end;
int managed_resets;

// One page descriptor per page frame of the console's 0x14000000 bytes of address space.
struct fake_page {
    unsigned long pfn;
};
static fake_page pages[0x14000];

void reset()
{
    using namespace vorel;
    memset(memblock_memory_init_regions, 0, sizeof(memblock_memory_init_regions));
    memset(memblock_reserved_init_regions, 0, sizeof(memblock_reserved_init_regions));
    memblock.alloc_upward = false;
    memblock.alloc_limit = MEMBLOCK_ALLOC_ANYWHERE;
    memblock.memory = {0, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"};
    memblock.reserved = {0, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions, "reserved"};
    memblock_verbose = 0;
    memblock_resizable = false;
    memblock_memory_in_slab = memblock_reserved_in_slab = false;
    system_has_some_mirror = false;
    memblock_release_pages = nullptr;
    mirrored_kernelcore = false;
    memset(named_reserves, 0, sizeof(named_reserves));
    named_reserves_count = 0;
    max_mapnr = 0x14000;
    max_low_pfn = 0x14000;

    test_log::clear();
    slab_available = false;
    freed_blocks.clear();
    reserved_pfns.clear();
    freed_reserved_pfns.clear();
    totalram_added = 0;
    kmalloc_flags.clear();
    kfreed.clear();
    kmalloc_next = 0x800000;
    kmalloc_end = 0x900000;
    managed_resets = 0;
    for (unsigned long i = 0; i < sizeof(pages) / sizeof(pages[0]); i++)
        pages[i].pfn = i;
}

} // namespace mbtest

namespace vorel {

struct page : mbtest::fake_page {};


__attribute__((weak)) bool slab_is_available() { return mbtest::slab_available; }
// The slab stand-in hands out successive blocks of a MEM1 area, so that they have physical
// addresses; it fails once the area is used up.
__attribute__((weak)) void *kmalloc(size_t size, gfp_t flags)
{
    mbtest::kmalloc_flags.push_back(flags);
    if (mbtest::kmalloc_next + size > mbtest::kmalloc_end)
        return nullptr;
    void *p = __va(mbtest::kmalloc_next);
    mbtest::kmalloc_next += (size + 31) & ~31u;
    return p;
}
__attribute__((weak)) void kfree(const void *p) { mbtest::kfreed.push_back(p); }
__attribute__((weak)) bool mirrored_kernelcore;

__attribute__((weak)) unsigned long max_mapnr;
__attribute__((weak)) unsigned long max_low_pfn;
__attribute__((weak)) page *pfn_to_page(unsigned long pfn) { return static_cast<page *>(&mbtest::pages[pfn]); }
__attribute__((weak)) void SetPageReserved(page *p) { mbtest::reserved_pfns.push_back(p->pfn); }
__attribute__((weak)) void reset_all_zones_managed_pages() { mbtest::managed_resets++; }
__attribute__((weak)) void __free_pages_core(page *p, unsigned int order, int)
{
    mbtest::freed_blocks.push_back({p->pfn, order});
}
__attribute__((weak)) void free_reserved_page(page *p) { mbtest::freed_reserved_pfns.push_back(p->pfn); }
__attribute__((weak)) void totalram_pages_add(long count) { mbtest::totalram_added += count; }

} // namespace vorel
