// The direct DMA path: a bus address is the physical address plus the device's bus_offset.
// Mappings are checked against the device's limit, streaming buffers are kept coherent by the
// processor's cache routines, and coherent buffers are pages given an uncached kernel mapping
// (or, for callers that cannot sleep, blocks of the atomic pools).
#include <asm/page.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/dma-mapping.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/ioport.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pfn.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

namespace vorel {

namespace {

phys_addr_t page_phys(const page *pg) { return PFN_PHYS(page_to_pfn(pg)); }

// The bus address of a page of RAM.
dma_addr_t page_bus(const device *dev, const page *pg) { return dma_addr_t(page_phys(pg)) + dev->bus_offset; }

// The zone flag for page allocations that the device's coherent limit allows.
gfp_t dma_zone_flag(device *dev)
{
    u32 limit = u32(dma_min_not_zero(dev->coherent_mask, dev->bus_limit)) - dev->bus_offset;
    return limit <= dma_zone_limit ? __GFP_DMA : __GFP_DMA32;
}

page *__dma_direct_alloc_pages(device *dev, size_t size, gfp_t gfp)
{
    WARN_ON_ONCE(size & ~PAGE_MASK);
    gfp |= dma_zone_flag(dev);
    unsigned order = dma_size_order(size);
    page *pg = __alloc_pages_node_noprof(0, gfp, order);
    if (!pg)
        return nullptr;
    if (!dma_coherent_ok(dev, page_phys(pg), size)) {
        __free_pages(pg, order);
        return nullptr;
    }
    return pg;
}

} // namespace

u32 dma_pgprot(device *dev, u32 prot, unsigned long)
{
    if (dev->cache_coherent)
        return prot;
    // Write-through, cache-inhibit, coherent and guarded cleared; cache-inhibit and guarded set.
    return (prot & ~0x78u) | 0x28u;
}

bool dma_coherent_ok(device *dev, phys_addr_t phys, size_t size)
{
    dma_addr_t a = dma_addr_t(phys) + dev->bus_offset;
    if (a == DMA_ADDR_INVALID)
        return false;
    return u64(a) + size - 1 <= dma_min_not_zero(dev->coherent_mask, dev->bus_limit);
}

void *dma_direct_alloc(device *dev, size_t size, dma_addr_t *bus, gfp_t gfp, unsigned long attrs)
{
    size = PAGE_ALIGN(size);
    if (attrs & DMAF_NO_WARN)
        gfp |= __GFP_NOWARN;

    if (attrs & DMAF_NO_CPU_MAPPING) {
        page *pg = __dma_direct_alloc_pages(dev, size, gfp & ~__GFP_ZERO);
        if (!pg)
            return nullptr;
        arch_dma_prep_coherent(pg, size);
        *bus = page_bus(dev, pg);
        return pg; // the cookie
    }
    if (dev->cache_coherent) {
        page *pg = __dma_direct_alloc_pages(dev, size, gfp & ~__GFP_ZERO);
        if (!pg)
            return nullptr;
        void *cpu = page_address(pg);
        memset(cpu, 0, size);
        *bus = page_bus(dev, pg);
        return cpu;
    }
    if (!(gfp & __GFP_DIRECT_RECLAIM)) {
        // The caller cannot sleep: the atomic pools serve it, zeroed.
        void *cpu;
        page *pg = dma_alloc_from_pool(dev, size, &cpu, gfp | dma_zone_flag(dev), dma_coherent_ok);
        if (!pg)
            return nullptr;
        *bus = page_bus(dev, pg);
        return cpu;
    }
    page *pg = __dma_direct_alloc_pages(dev, size, gfp & ~__GFP_ZERO);
    if (!pg)
        return nullptr;
    u32 prot = dma_pgprot(dev, 0x595, attrs);
    // No dirty line of the cached alias may be written over the buffer later.
    arch_dma_prep_coherent(pg, size);
    void *cpu = dma_common_contiguous_remap(pg, size, prot);
    if (!cpu) {
        __free_pages(pg, dma_size_order(size));
        return nullptr;
    }
    dma_zero_uncached(cpu, size);
    *bus = page_bus(dev, pg);
    return cpu;
}

void dma_direct_free(device *dev, size_t size, void *cpu, dma_addr_t bus, unsigned long attrs)
{
    unsigned order = dma_size_order(size);
    if (attrs & DMAF_NO_CPU_MAPPING) {
        __free_pages(static_cast<page *>(cpu), order);
        return;
    }
    if (dma_free_from_pool(dev, cpu, PAGE_ALIGN(size)))
        return;
    if (is_vmalloc_addr(cpu))
        vunmap(cpu);
    __free_pages(pfn_to_page((bus - dev->bus_offset) >> PAGE_SHIFT), order);
}

page *dma_direct_alloc_pages(device *dev, size_t size, dma_addr_t *bus, dma_direction, gfp_t gfp)
{
    page *pg = __dma_direct_alloc_pages(dev, size, gfp);
    if (!pg)
        return nullptr;
    memset(page_address(pg), 0, size);
    *bus = page_bus(dev, pg);
    return pg;
}

void dma_direct_free_pages(device *dev, size_t size, page *pg, dma_addr_t, dma_direction)
{
    if (dma_free_from_pool(dev, page_address(pg), size))
        return;
    __free_pages(pg, dma_size_order(size));
}

int dma_direct_get_sgtable(device *dev, sg_table *sgt, void *, dma_addr_t bus, size_t size, unsigned long)
{
    int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
    if (!ret)
        sg_set_page(sgt->sgl, pfn_to_page((bus - dev->bus_offset) >> PAGE_SHIFT), unsigned(PAGE_ALIGN(size)), 0);
    return ret;
}

// ---- User mappings ---------------------------------------------------------------------------

int dma_direct_mmap(device *dev, vm_area_struct *vma, void *cpu, dma_addr_t bus, size_t size, unsigned long attrs)
{
    vma->page_prot = dma_pgprot(dev, vma->page_prot, attrs);
    int ret;
    if (dma_mmap_from_dev_coherent(dev, vma, cpu, size, &ret))
        return ret;
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long off = vma->pgoff, user_count = vma_pages(vma);
    if (off >= count || user_count > count - off)
        return -ENXIO;
    return remap_pfn_range(vma, vma->start, ((bus - dev->bus_offset) >> PAGE_SHIFT) + off, user_count << PAGE_SHIFT,
                           vma->page_prot);
}

// ---- Masks -----------------------------------------------------------------------------------

namespace {
// The last byte of RAM as a bus address, in 64 bits.
u64 ram_end_bus(device *dev) { return (u64(max_pfn) << PAGE_SHIFT) - 1 + dev->bus_offset; }
} // namespace

bool dma_direct_supported(device *dev, u64 mask)
{
    if (mask >= 0xffffffffull)
        return true;
    return mask >= ram_end_bus(dev);
}

u64 dma_direct_get_required_mask(device *dev) { return DMA_BIT_MASK(unsigned(fls64(ram_end_bus(dev)))); }

namespace {

// 1 when some RAM frame of [start_frame, start_frame + frames) lies in no bus range.
int check_ram_in_range_map(unsigned long start_frame, unsigned long frames, void *data)
{
    auto *dev = static_cast<device *>(data);
    unsigned long start = start_frame;
    while (start < start_frame + frames) {
        const dma_bus_range *m = nullptr;
        for (const dma_bus_range *r = dev->bus_ranges; r->length >= PAGE_SIZE; r++) {
            unsigned long first = r->cpu_base >> PAGE_SHIFT, n = static_cast<unsigned long>(r->length >> PAGE_SHIFT);
            if (first <= start && start < first + n) {
                m = r;
                break;
            }
        }
        if (!m)
            return 1;
        start = (m->cpu_base >> PAGE_SHIFT) + static_cast<unsigned long>(m->length >> PAGE_SHIFT);
    }
    return 0;
}

} // namespace

bool dma_direct_all_ram_mapped(device *dev)
{
    if (!dev->bus_ranges)
        return true;
    return walk_system_ram_range(0, 0x100000, dev, check_ram_in_range_map) == 0;
}

int dma_direct_set_offset(device *dev, phys_addr_t cpu_start, dma_addr_t bus_start, u64 size)
{
    if (dev->bus_ranges) {
        dev_err(dev, "attempt to add DMA range to existing map\n");
        return -EINVAL;
    }
    if (cpu_start == bus_start)
        return 0;
    auto *map = static_cast<dma_bus_range *>(kcalloc(2, sizeof(dma_bus_range), GFP_KERNEL));
    if (!map)
        return -ENOMEM;
    map[0] = {u32(cpu_start), bus_start, size};
    dev->bus_ranges = map;
    return 0;
}

} // namespace vorel
