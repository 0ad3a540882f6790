// The DMA entry points drivers call: streaming maps, unmaps and syncs of ranges and
// scatterlists, coherent and page allocations, device-managed buffers, masks and queries.  Every
// request takes the direct path; a direction above DIR_FROM_DEVICE is a fatal bug.
#include <asm/page.h>
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/dma-mapping.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pfn.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

// Checks each driver request and passes it to the direct path. A streaming map turns a physical
// address into a bus address, tests the whole range against the streaming mask and the bus limit,
// and only then does cache work, which coherent devices and the skip attributes avoid; unmaps and
// syncs subtract the offset to find the memory again. The scatterlist calls repeat this entry by
// entry. Allocations try the device's own coherent area first, and a buffer must be freed with the
// size and attributes it was allocated with. The mask calls store the bounds that later maps and
// allocations are tested against.
void check_dir(dma_direction dir) { BUG_ON(unsigned(dir) > DIR_FROM_DEVICE); }

bool skips_sync(const device *dev, unsigned long attrs)
{
    return dev->cache_coherent || (attrs & (DMAF_SKIP_SYNC | DMAF_MMIO));
}

// Skips on one attribute more than skips_sync. A DMAF_COHERENT_ONLY mapping exists only on a
// coherent device, since dma_map_phys and __dma_map_sg_attrs refuse it elsewhere, so there is
// never cache work to undo for it.
bool skips_unmap_sync(const device *dev, unsigned long attrs)
{
    return dev->cache_coherent || (attrs & (DMAF_MMIO | DMAF_SKIP_SYNC | DMAF_COHERENT_ONLY));
}

// Whether [a, a + n) is within reach of the device.  The end is computed in 64 bits, so a range
// that would wrap past the top of the 32-bit bus fails instead of passing the mask test.
bool dma_capable(const device *dev, dma_addr_t a, size_t n, bool is_ram)
{
    // This value also reports failure, so a mapping at that address could not be told from an
    // error.
    if (a == DMA_ADDR_INVALID)
        return false;
    // For a = 0xfffff000 and n = 0x2000 the end is 0x100000fff, which a mask of 0xffffffff
    // rejects; a 32-bit sum would give 0xfff and pass.
    u64 end = u64(a) + n - 1;
    if (is_ram) {
        // The lowest bus address RAM can have. With bus_offset 0x80000000 and RAM starting at 0,
        // phys 0x80001000 wraps to bus 0x1000, which lies below low and is refused.
        u64 low = (u64(min_low_pfn) << PAGE_SHIFT) + dev->bus_offset;
        if ((u64(a) < end ? u64(a) : end) < low)
            return false;
    }
    return end <= dma_min_not_zero(*dev->stream_mask, dev->bus_limit);
}

// The bus address of phys: device memory is seen at its own address, RAM through the offset.
dma_addr_t map_bus_of(device *dev, phys_addr_t phys, unsigned long attrs)
{
    // Unmaps may subtract bus_offset without testing for device memory, because skips_unmap_sync
    // has already returned for DMAF_MMIO.
    return (attrs & DMAF_MMIO) ? dma_addr_t(phys) : dma_addr_t(phys) + dev->bus_offset;
}

// Steps 3 to 5 of a streaming map; the overflow warning is left to the caller.
dma_addr_t map_checked(device *dev, phys_addr_t phys, size_t size, dma_direction dir, unsigned long attrs)
{
    dma_addr_t bus = map_bus_of(dev, phys, attrs);
    // Tested before any cache work, so a refused range leaves the caches as they were.
    if (!dma_capable(dev, bus, size, !(attrs & DMAF_MMIO)))
        return DMA_ADDR_INVALID;
    if (!skips_sync(dev, attrs))
        arch_sync_dma_for_device(phys, size, dir);
    return bus;
}

// Callers pass the address they tried, worked out again by map_bus_of, because map_checked has
// replaced it with DMA_ADDR_INVALID.
#define DMA_OVERFLOW_FMT "%s %s: DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n"

phys_addr_t page_phys(const page *pg) { return PFN_PHYS(page_to_pfn(pg)); }

// Reads bus_addr and bus_len, so the entries must already have been filled in by
// dma_direct_map_sg.
void dma_direct_unmap_sg(device *dev, scatterlist *sgl, int nents, dma_direction dir, unsigned long attrs)
{
    if (skips_unmap_sync(dev, attrs))
        return;
    scatterlist *sg;
    int i;
    for_each_sg (sgl, sg, nents, i)
        arch_sync_dma_for_cpu(sg->bus_addr - dev->bus_offset, sg->bus_len, dir);
}

// All or nothing: the result is nents or -EIO, never a partial count. Entries are not merged, so
// each keeps a bus range of its own.
int dma_direct_map_sg(device *dev, scatterlist *sgl, int nents, dma_direction dir, unsigned long attrs)
{
    scatterlist *sg;
    int i;
    for_each_sg (sgl, sg, nents, i) {
        if (attrs & DMAF_ALWAYS_FAILS) {
            sg->bus_addr = DMA_ADDR_INVALID;
            dma_direct_unmap_sg(dev, sgl, i, dir, attrs | DMAF_SKIP_SYNC);
            return -EIO;
        }
        phys_addr_t phys = page_phys(sg_page(sg)) + sg->pg_offset;
        dma_addr_t bus = map_checked(dev, phys, sg->length, dir, attrs);
        if (bus == DMA_ADDR_INVALID) {
            dma_addr_t tried = map_bus_of(dev, phys, attrs);
            size_t len = sg->length;
            WARN_ONCE(1, DMA_OVERFLOW_FMT, dev_driver_string(dev), dev_name(dev), &tried, len,
                      (unsigned long long)*dev->stream_mask, (unsigned long long)dev->bus_limit);
            sg->bus_addr = DMA_ADDR_INVALID;
            // Entries 0 to i - 1 are given up. The added DMAF_SKIP_SYNC makes the unmap return at
            // once, as no transfer has started on them.
            dma_direct_unmap_sg(dev, sgl, i, dir, attrs | DMAF_SKIP_SYNC);
            return -EIO;
        }
        sg->bus_addr = bus;
        sg->bus_len = sg->length;
    }
    return nents;
}

} // namespace

// ---- Streaming mappings ----------------------------------------------------------------------

dma_addr_t dma_map_phys(device *dev, phys_addr_t phys, size_t size, dma_direction dir, unsigned long attrs)
{
    check_dir(dir);
    // dma_capable dereferences stream_mask, so a device without one has to be turned away here.
    if (WARN_ON_ONCE(!dev->stream_mask))
        return DMA_ADDR_INVALID;
    // The caller accepts the mapping only if it needs no cache work, which a non-coherent device
    // cannot offer.
    if (!dev->cache_coherent && (attrs & DMAF_COHERENT_ONLY))
        return DMA_ADDR_INVALID;
    if (attrs & DMAF_ALWAYS_FAILS)
        return DMA_ADDR_INVALID;
    dma_addr_t bus = map_checked(dev, phys, size, dir, attrs);
    if (bus == DMA_ADDR_INVALID) {
        dma_addr_t tried = map_bus_of(dev, phys, attrs);
        WARN_ONCE(1, DMA_OVERFLOW_FMT, dev_driver_string(dev), dev_name(dev), &tried, size,
                  (unsigned long long)*dev->stream_mask, (unsigned long long)dev->bus_limit);
    }
    return bus;
}

// A direct mapping is plain arithmetic and holds no table entry, so cache work is all there is to
// undo.
void dma_unmap_phys(device *dev, dma_addr_t bus, size_t size, dma_direction dir, unsigned long attrs)
{
    check_dir(dir);
    if (skips_unmap_sync(dev, attrs))
        return;
    arch_sync_dma_for_cpu(bus - dev->bus_offset, size, dir);
}

dma_addr_t dma_map_page_attrs(device *dev, page *pg, size_t offset, size_t size, dma_direction dir,
                              unsigned long attrs)
{
    check_dir(dir);
    if (attrs & DMAF_MMIO)
        return DMA_ADDR_INVALID; // a page is RAM, never device memory
    return dma_map_phys(dev, page_phys(pg) + offset, size, dir, attrs);
}

void dma_unmap_page_attrs(device *dev, dma_addr_t bus, size_t size, dma_direction dir, unsigned long attrs)
{
    check_dir(dir);
    if (attrs & DMAF_MMIO)
        return;
    dma_unmap_phys(dev, bus, size, dir, attrs);
}

// DMAF_MMIO keeps the address unchanged and leaves out the RAM floor test and the cache work; the
// mask and limit tests still apply.
dma_addr_t dma_map_resource(device *dev, phys_addr_t phys, size_t size, dma_direction dir, unsigned long attrs)
{
    return dma_map_phys(dev, phys, size, dir, attrs | DMAF_MMIO);
}

void dma_unmap_resource(device *dev, dma_addr_t bus, size_t size, dma_direction dir, unsigned long attrs)
{
    dma_unmap_phys(dev, bus, size, dir, attrs | DMAF_MMIO);
}

// For use after the device has written and before the processor reads. The address must belong to
// a RAM mapping, since the offset is subtracted without a test for device memory.
void __dma_sync_single_for_cpu(device *dev, dma_addr_t bus, size_t size, dma_direction dir)
{
    check_dir(dir);
    if (!dev->cache_coherent)
        arch_sync_dma_for_cpu(bus - dev->bus_offset, size, dir);
}

// The reverse hand-over: it must follow the processor's last write and come before the device
// starts.
void __dma_sync_single_for_device(device *dev, dma_addr_t bus, size_t size, dma_direction dir)
{
    check_dir(dir);
    if (!dev->cache_coherent)
        arch_sync_dma_for_device(bus - dev->bus_offset, size, dir);
}

// ---- Scatterlists ----------------------------------------------------------------------------

int __dma_map_sg_attrs(device *dev, scatterlist *sgl, int nents, dma_direction dir, unsigned long attrs)
{
    check_dir(dir);
    if (!dev->cache_coherent && (attrs & DMAF_COHERENT_ONLY))
        return -EOPNOTSUPP;
    if (WARN_ON_ONCE(!dev->stream_mask))
        return 0;
    int ents = dma_direct_map_sg(dev, sgl, nents, dir, attrs);
    // Only a positive count or one of these codes passes. A mapping result of 0, which an empty
    // list gives, is warned about once and becomes -EIO.
    if (ents > 0 || ents == -EINVAL || ents == -ENOMEM || ents == -EIO || ents == -EREMOTEIO)
        return ents;
    WARN_ONCE(1, "%s %s: unexpected scatterlist mapping result %d\n", dev_driver_string(dev), dev_name(dev), ents);
    return -EIO;
}

// Folds every error into 0; dma_map_sgtable is the form that keeps the code.
unsigned int dma_map_sg_attrs(device *dev, scatterlist *sgl, int nents, dma_direction dir, unsigned long attrs)
{
    int ret = __dma_map_sg_attrs(dev, sgl, nents, dir, attrs);
    return ret < 0 ? 0 : unsigned(ret);
}

int dma_map_sgtable(device *dev, sg_table *sgt, dma_direction dir, unsigned long attrs)
{
    // Maps the built_nents entries the table was built with; nents changes only on success.
    int nents = __dma_map_sg_attrs(dev, sgt->sgl, int(sgt->built_nents), dir, attrs);
    if (nents < 0)
        return nents;
    sgt->nents = unsigned(nents);
    return 0;
}

void dma_unmap_sg_attrs(device *dev, scatterlist *sgl, int nents, dma_direction dir, unsigned long attrs)
{
    check_dir(dir);
    dma_direct_unmap_sg(dev, sgl, nents, dir, attrs);
}

namespace {

// The processor hook on each entry of a non-coherent device's table.
void sync_sg(device *dev, scatterlist *sgl, int nents, dma_direction dir,
             void (*hook)(phys_addr_t phys, size_t size, dma_direction dir))
{
    check_dir(dir);
    if (dev->cache_coherent)
        return;
    scatterlist *sg;
    int i;
    // Uses length where the unmap uses bus_len; dma_direct_map_sg makes the two equal.
    for_each_sg (sgl, sg, nents, i)
        hook(sg->bus_addr - dev->bus_offset, sg->length, dir);
}

} // namespace

void __dma_sync_sg_for_cpu(device *dev, scatterlist *sgl, int nents, dma_direction dir)
{
    sync_sg(dev, sgl, nents, dir, arch_sync_dma_for_cpu);
}

void __dma_sync_sg_for_device(device *dev, scatterlist *sgl, int nents, dma_direction dir)
{
    sync_sg(dev, sgl, nents, dir, arch_sync_dma_for_device);
}

// ---- Allocation ------------------------------------------------------------------------------

void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *bus, gfp_t gfp, unsigned long attrs)
{
    WARN_ON_ONCE(!dev->coherent_mask);
    if (WARN_ON_ONCE(gfp & __GFP_COMP))
        return nullptr;
    void *cpu;
    if (dma_alloc_from_dev_coherent(dev, size, bus, &cpu))
        return cpu; // a device with its own area never uses other memory
    // The direct path picks the zone from the device's limits in dma_zone_flag, so the caller's
    // zone flags are dropped.
    gfp &= ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32);
    return dma_direct_alloc(dev, size, bus, gfp, attrs);
}

void dma_free_attrs(device *dev, size_t size, void *cpu, dma_addr_t bus, unsigned long attrs)
{
    // Tried first, as in allocation. It returns before the interrupt check, so memory of the
    // device's own area may be freed with interrupts off.
    if (dma_release_from_dev_coherent(dev, int(dma_size_order(size)), cpu))
        return;
    // Freeing may unmap kernel virtual memory, which must not happen with interrupts off.
    WARN_ON(irqs_disabled());
    if (!cpu)
        return;
    dma_direct_free(dev, size, cpu, bus, attrs);
}

void dmam_release(device *dev, void *res)
{
    auto *r = static_cast<dmam_record *>(res);
    dma_free_attrs(dev, r->size, r->cpu, r->bus, r->attrs);
}

// The processor address alone identifies a record; a differing size or bus address is warned about
// but still matches.
int dmam_match(device *, void *res, void *match_data)
{
    auto *r = static_cast<dmam_record *>(res), *m = static_cast<dmam_record *>(match_data);
    if (r->cpu != m->cpu)
        return 0;
    WARN_ON(r->size != m->size || r->bus != m->bus);
    return 1;
}

void *dmam_alloc_attrs(device *dev, size_t size, dma_addr_t *bus, gfp_t gfp, unsigned long attrs)
{
    // The record is allocated before the buffer, so once the buffer exists nothing can fail and
    // only the record ever needs undoing.
    auto *dr = static_cast<dmam_record *>(__devres_alloc_node(dmam_release, sizeof(dmam_record), gfp, -1, "dmam_release"));
    if (!dr)
        return nullptr;
    void *cpu = dma_alloc_attrs(dev, size, bus, gfp, attrs);
    if (!cpu) {
        devres_free(dr);
        return nullptr;
    }
    *dr = {size, cpu, *bus, attrs};
    // Added only when filled in, because from here on the device's teardown may run dmam_release
    // on it.
    devres_add(dev, dr);
    return cpu;
}

void dmam_free_coherent(device *dev, size_t size, void *cpu, dma_addr_t bus)
{
    dmam_record match = {size, cpu, bus, 0};
    // Removes the record without running its release function, so the call below is the one free.
    // A nonzero result means that no record matched.
    WARN_ON(devres_destroy(dev, dmam_release, dmam_match, &match));
    dma_free_attrs(dev, size, cpu, bus, 0);
}

page *__dma_alloc_pages(device *dev, size_t size, dma_addr_t *bus, dma_direction dir, gfp_t gfp)
{
    if (WARN_ON_ONCE(!dev->coherent_mask))
        return nullptr;
    // Zone flags are an error here, whereas dma_alloc_attrs silently drops them.
    if (WARN_ON_ONCE(gfp & (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32)))
        return nullptr;
    if (WARN_ON_ONCE(gfp & __GFP_COMP))
        return nullptr;
    // Rounded up because __dma_direct_alloc_pages warns about a size that is not whole pages.
    return dma_direct_alloc_pages(dev, PAGE_ALIGN(size), bus, dir, gfp);
}

void dma_free_pages(device *dev, size_t size, page *pg, dma_addr_t bus, dma_direction dir)
{
    dma_direct_free_pages(dev, PAGE_ALIGN(size), pg, bus, dir);
}

// The table has a single entry covering one contiguous block, which the free, vmap and mmap calls
// below rely on.
sg_table *dma_alloc_noncontiguous(device *dev, size_t size, dma_direction dir, gfp_t gfp, unsigned long attrs)
{
    if (WARN_ON_ONCE(attrs & ~DMAF_SINGLE_PAGES))
        return nullptr;
    if (WARN_ON_ONCE(gfp & __GFP_COMP))
        return nullptr;
    auto *sgt = static_cast<sg_table *>(kmalloc(sizeof(sg_table), gfp));
    if (!sgt)
        return nullptr;
    if (sg_alloc_table(sgt, 1, gfp))
        goto out_free_sgt;
    {
        // The bus address goes straight into the entry, so the table comes back already mapped.
        page *pg = __dma_alloc_pages(dev, size, &sgt->sgl->bus_addr, dir, gfp);
        if (!pg)
            goto out_free_table;
        unsigned len = unsigned(PAGE_ALIGN(size));
        sg_set_page(sgt->sgl, pg, len, 0);
        sgt->sgl->bus_len = len;
        sgt->nents = 1;
    }
    return sgt;
// The labels undo the set-up in reverse order, each falling into the next.
out_free_table:
    sg_free_table(sgt);
out_free_sgt:
    kfree(sgt);
    return nullptr;
}

void dma_free_noncontiguous(device *dev, size_t size, sg_table *sgt, dma_direction dir)
{
    // The block goes first, because its page and bus address are read from the table.
    dma_direct_free_pages(dev, PAGE_ALIGN(size), sg_page(sgt->sgl), sgt->sgl->bus_addr, dir);
    sg_free_table(sgt);
    kfree(sgt);
}

void *dma_vmap_noncontiguous(device *, size_t, sg_table *sgt) { return page_address(sg_page(sgt->sgl)); }

int dma_get_sgtable_attrs(device *dev, sg_table *sgt, void *cpu, dma_addr_t bus, size_t size, unsigned long attrs)
{
    return dma_direct_get_sgtable(dev, sgt, cpu, bus, size, attrs);
}

int dma_mmap_attrs(device *dev, vm_area_struct *vma, void *cpu, dma_addr_t bus, size_t size, unsigned long attrs)
{
    return dma_direct_mmap(dev, vma, cpu, bus, size, attrs);
}

int dma_mmap_pages(device *, vm_area_struct *vma, size_t size, page *pg)
{
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long off = vma->pgoff, user_count = vma_pages(vma);
    // Testing off first keeps count - off from wrapping. With count 4 and off 3 one page is left,
    // so a request for 2 is refused.
    if (off >= count || user_count > count - off)
        return -ENXIO;
    return remap_pfn_range(vma, vma->start, page_to_pfn(pg) + off, user_count << PAGE_SHIFT, vma->page_prot);
}

int dma_mmap_noncontiguous(device *dev, vm_area_struct *vma, size_t size, sg_table *sgt)
{
    return dma_mmap_pages(dev, vma, size, sg_page(sgt->sgl));
}

// ---- Masks and queries -----------------------------------------------------------------------

int dma_set_mask(device *dev, u64 mask)
{
    // A 64-bit mask becomes 0xffffffff, which is accepted at once. With 64 MiB of RAM and no
    // offset the last byte is 0x3ffffff, so a 24-bit mask fails.
    mask = u32(mask); // bus addresses are 32 bits
    if (!dev->stream_mask || !dma_direct_supported(dev, mask))
        return -EIO;
    *dev->stream_mask = mask;
    // dma_need_unmap reads this copy, so its answer follows the last successful call here.
    dev->sync_skippable = dev->cache_coherent;
    return 0;
}

int dma_set_coherent_mask(device *dev, u64 mask)
{
    mask = u32(mask);
    if (!dma_direct_supported(dev, mask))
        return -EIO;
    dev->coherent_mask = mask;
    return 0;
}

u64 dma_get_required_mask(device *dev) { return dma_direct_get_required_mask(dev); }

bool dma_addressing_limited(device *dev)
{
    // A missing or zero streaming mask counts as the full 32 bits.
    u64 mask = dev->stream_mask && *dev->stream_mask ? *dev->stream_mask : 0xffffffffull;
    mask = dma_min_not_zero(mask, dev->bus_limit);
    if (dma_get_required_mask(dev) > mask)
        return true;
    // RAM within the mask can still fall in a gap between the device's bus ranges.
    return !dma_direct_all_ram_mapped(dev);
}

bool dma_need_unmap(device *dev) { return !dev->sync_skippable; }
bool __dma_need_sync(device *dev, dma_addr_t) { return !dev->cache_coherent; }

} // namespace vorel
