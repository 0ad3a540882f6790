// memremap: a physical range mapped with a caching mode.  RAM that write-back mapping suits is
// reached through the direct map; other write-back ranges get a normal cached mapping, and
// write-through or write-combining ones an I/O mapping.  RAM is never given a second mapping
// with another caching mode, and a range that is partly RAM is refused.  The device-managed
// form keeps the mapping in a resource record of the device.
#include <asm/page.h>
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/mmzone.h>
#include <vorel/pfn.h>
#include <vorel/vmalloc.h>

namespace vorel {

namespace {

constexpr u32 PAGE_KERNEL_MEMREMAP = 0x595;

void *try_ram_remap(phys_addr_t offset)
{
    unsigned long pfn = PFN_DOWN(offset);
    if (pfn_valid(pfn))
        return __va(offset);
    return nullptr;
}

} // namespace

void *memremap(phys_addr_t offset, size_t size, unsigned long flags)
{
    int is_ram = region_intersects(offset, size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE);
    void *addr = nullptr;
    if (!flags)
        return nullptr;
    if (is_ram == REGION_MIXED) {
        WARN_ONCE(1, "memremap attempted on mixed range %pa size: %#lx\n", &offset, static_cast<unsigned long>(size));
        return nullptr;
    }
    if (flags & MEMREMAP_WB) {
        if (is_ram == REGION_INTERSECTS)
            addr = try_ram_remap(offset);
        if (!addr)
            addr = ioremap_prot(offset, size, PAGE_KERNEL_MEMREMAP);
    }
    // RAM keeps the caching mode of the direct map.
    if (!addr && is_ram == REGION_INTERSECTS && flags != MEMREMAP_WB) {
        WARN_ONCE(1, "memremap attempted on ram %pa size: %#lx\n", &offset, static_cast<unsigned long>(size));
        return nullptr;
    }
    if (!addr && (flags & MEMREMAP_WT))
        addr = ioremap_wt(offset, size);
    if (!addr && (flags & MEMREMAP_WC))
        addr = ioremap_wc(offset, size);
    return addr;
}

void memunmap(void *addr)
{
    if (is_vmalloc_addr(addr))
        iounmap(addr);
}

// ---- Device-managed mappings: a record holding the address, unmapped when the driver goes ----

void devm_memremap_release(device *, void *res) { memunmap(*static_cast<void **>(res)); }

int devm_memremap_match(device *, void *res, void *match_data) { return *static_cast<void **>(res) == match_data; }

void *devm_memremap(device *dev, phys_addr_t offset, size_t size, unsigned long flags)
{
    auto **ptr = static_cast<void **>(devres_alloc(devm_memremap_release, sizeof(void *), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR(-ENOMEM);
    void *addr = memremap(offset, size, flags);
    if (!addr) {
        devres_free(ptr);
        return ERR_PTR(-ENXIO);
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

void devm_memunmap(device *dev, void *addr)
{
    WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}

} // namespace vorel
