// A device's own coherent memory: a physical region outside ordinary RAM, declared by a driver
// or described as a "shared-dma-pool" reserved-memory region, mapped write-combining and carved
// page by page (aligned first fit) under the area's lock.  A device with an area takes every
// coherent allocation from it and never falls back to other memory.
#include <asm/page.h>
#include <vorel/bitmap.h>
#include <vorel/device.h>
#include <vorel/dma-mapping.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/io.h>
#include <vorel/mm.h>
#include <vorel/of_fdt.h>
#include <vorel/of_reserved_mem.h>
#include <vorel/pfn.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Returns an area or an error pointer, never null, so callers must test with IS_ERR(). The page
// count rounds down: with 4 KiB pages, a size of 10000 bytes gives 2 usable pages.
dma_coherent_area *dma_init_coherent_memory(phys_addr_t phys, dma_addr_t bus, size_t size, bool bus_from_phys)
{
    if (!size)
        return ERR_PTR<dma_coherent_area>(-EINVAL);
    void *virt = memremap(phys, size, MEMREMAP_WC);
    if (!virt)
        return ERR_PTR<dma_coherent_area>(-EINVAL);
    auto *area = static_cast<dma_coherent_area *>(kzalloc(sizeof(dma_coherent_area), GFP_KERNEL));
    if (area)
        area->used_map = bitmap_zalloc(unsigned(size >> PAGE_SHIFT), GFP_KERNEL);
    // One path serves both failed allocations. The area comes zeroed, so used_map is null if its
    // allocation failed, and kfree() accepts a null area.
    if (!area || !area->used_map) {
        kfree(area);
        memunmap(virt);
        pr_err("Reserved memory: failed to init DMA memory pool at %pa, size %zd MiB\n", &phys, size >> 20);
        return ERR_PTR<dma_coherent_area>(-ENOMEM);
    }
    area->virt_start = virt;
    area->bus_start = bus;
    area->first_frame = u32(phys >> PAGE_SHIFT);
    area->page_count = s32(size >> PAGE_SHIFT);
    spin_lock_init(&area->lock);
    // Selects the base for bus addresses at allocation time: the declared bus_start, or one worked
    // out from the first frame and the device's own bus_offset. The latter suits reserved regions,
    // whose single area can serve several devices.
    area->bus_from_phys = bus_from_phys;
    return area;
}

// Accepts null. The bitmap goes before the area, because the pointer to it lives in the area.
void dma_release_area(dma_coherent_area *area)
{
    if (!area)
        return;
    memunmap(area->virt_start);
    bitmap_free(area->used_map);
    kfree(area);
}

} // namespace

int dma_declare_coherent_memory(device *dev, phys_addr_t phys, dma_addr_t bus, size_t size)
{
    dma_coherent_area *area = dma_init_coherent_memory(phys, bus, size, false);
    if (IS_ERR(area))
        return int(PTR_ERR(area));
    // A device can have one declared area only. The new one is built first and released again when
    // there is no device or it already has an area.
    int ret = !dev ? -ENODEV : dev->coherent_area ? -EBUSY : 0;
    if (ret) {
        dma_release_area(area);
        return ret;
    }
    dev->coherent_area = area;
    return 0;
}

// Unmaps the memory, so nothing allocated from the area may still be in use. Clearing the pointer
// makes later allocation attempts return 0.
void dma_release_coherent_memory(device *dev)
{
    if (!dev)
        return;
    dma_release_area(dev->coherent_area);
    dev->coherent_area = nullptr;
}

// The return value says whether the area handled the request, not whether memory was found: 0
// means the device has no area, while 1 with a null *cpu means the area had no fitting run.
int dma_alloc_from_dev_coherent(device *dev, size_t size, dma_addr_t *bus, void **cpu)
{
    dma_coherent_area *area = dev ? dev->coherent_area : nullptr;
    if (!area)
        return 0;
    unsigned order = dma_size_order(size);
    unsigned long run = 1ul << order;
    void *ret = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&area->lock, flags);
    // Aligned first fit: runs start at multiples of their length.
    auto pages = static_cast<unsigned long>(area->page_count);
    // The mask run - 1 forces the alignment. For order 2 the run is 4 and the mask 3, so
    // candidates are pages 0, 4, 8 and so on; if page 0 is taken, the first fit is page 4 at the
    // earliest.
    unsigned long pos = bitmap_find_next_zero_area(area->used_map, pages, 0, unsigned(run), run - 1);
    // When nothing fits, the search returns a position at or past the end, which this test
    // rejects.
    if (pos + run <= pages) {
        bitmap_set(area->used_map, unsigned(pos), unsigned(run));
        dma_addr_t base =
            area->bus_from_phys ? dma_addr_t(area->first_frame << PAGE_SHIFT) + dev->bus_offset : area->bus_start;
        *bus = base + dma_addr_t(pos << PAGE_SHIFT);
        ret = static_cast<char *>(area->virt_start) + (pos << PAGE_SHIFT);
    }
    spin_unlock_irqrestore(&area->lock, flags);
    // Clearing can wait until the lock is dropped: the run is already marked used, so nobody else
    // can get it, and interrupts stay off for less time.
    if (ret)
        dma_zero_uncached(ret, size); // the area is mapped write-combining
    *cpu = ret;
    return 1;
}

// Returns 0 when the address is not from this device's area, leaving the free to the caller. The
// order must be the one used for the allocation, since exactly 1 << order pages are cleared from
// the bitmap.
int dma_release_from_dev_coherent(device *dev, int order, void *cpu)
{
    dma_coherent_area *area = dev ? dev->coherent_area : nullptr;
    if (!area)
        return 0;
    auto *start = static_cast<char *>(area->virt_start), *p = static_cast<char *>(cpu);
    if (p < start || p >= start + (size_t(area->page_count) << PAGE_SHIFT))
        return 0;
    unsigned page = unsigned((p - start) >> PAGE_SHIFT);
    unsigned long flags;
    spin_lock_irqsave(&area->lock, flags);
    bitmap_clear(area->used_map, page, 1u << order);
    spin_unlock_irqrestore(&area->lock, flags);
    return 1;
}

// Returns 1 when the buffer lies in the area, with the outcome of the mapping in *ret; on 0, *ret
// is left untouched.
int dma_mmap_from_dev_coherent(device *dev, vm_area_struct *vma, void *cpu, size_t size, int *ret)
{
    dma_coherent_area *area = dev ? dev->coherent_area : nullptr;
    if (!area)
        return 0;
    auto *start = static_cast<char *>(area->virt_start), *p = static_cast<char *>(cpu);
    size_t area_size = size_t(area->page_count) << PAGE_SHIFT;
    // Size is checked against the area first, so the subtraction cannot wrap, and no sum of
    // address and size is formed that could overflow.
    if (p < start || size > area_size || size_t(p - start) > area_size - size)
        return 0;
    unsigned long off = vma->pgoff, user_count = vma_pages(vma);
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    *ret = -ENXIO;
    // The requested window must lie inside the buffer. With 4 KiB pages, 10000 bytes make count 3;
    // a page offset of 1 leaves 2 pages, so asking for 3 keeps -ENXIO.
    if (off < count && user_count <= count - off) {
        unsigned long pfn = area->first_frame + (unsigned long)((p - start) >> PAGE_SHIFT);
        *ret = remap_pfn_range(vma, vma->start, pfn + off, user_count << PAGE_SHIFT, vma->page_prot);
    }
    return 1;
}

// ---- The "shared-dma-pool" reserved-memory type ----------------------------------------------

int rmem_dma_setup(unsigned long node, reserved_mem *rmem)
{
    // A region marked reusable is refused for this pool type.
    if (of_get_flat_dt_prop(node, "reusable", nullptr))
        return -ENODEV;
    pr_info("Reserved memory: created DMA memory pool at %pa, size %ld MiB\n", &rmem->base,
            long(rmem->size >> 20));
    return 0;
}

int rmem_dma_device_init(reserved_mem *rmem, device *dev)
{
    // The area is created for the first device and kept in priv; later devices of the region share
    // its mapping, bitmap and lock.
    auto *area = static_cast<dma_coherent_area *>(rmem->priv);
    if (!area) {
        area = dma_init_coherent_memory(rmem->base, dma_addr_t(rmem->base), rmem->size, true);
        if (IS_ERR(area))
            return int(PTR_ERR(area));
        rmem->priv = area;
    }
    // Checks the region's last byte: base 0x80000000 with size 0x100000 ends at 0x800fffff.
    // Exceeding the limit only warns, and the device is still attached.
    if (u64(area->bus_start) + rmem->size - 1 > dma_min_not_zero(dev->coherent_mask, dev->bus_limit))
        dev_warn(dev, "reserved memory is beyond device's set DMA address range\n");
    // An area the device already has is kept, and the call still succeeds.
    if (!dev->coherent_area)
        dev->coherent_area = area;
    return 0;
}

void rmem_dma_device_release(reserved_mem *, device *dev)
{
    // Only detaches the device; the shared area stays in the region's priv for other devices.
    if (dev)
        dev->coherent_area = nullptr;
}

} // namespace vorel

namespace vorel {

namespace {
constexpr reserved_mem_ops rmem_dma_ops = {nullptr, nullptr, rmem_dma_setup, rmem_dma_device_init,
                                           rmem_dma_device_release};
}
// Joins the reserved-memory type table (drivers/of/of_reserved_mem.cpp).
RESERVED_MEM_TYPE(dma, "shared-dma-pool", rmem_dma_ops);

} // namespace vorel
