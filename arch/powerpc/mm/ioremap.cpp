// The ioremap family: page-aligned mappings of physical ranges with the protections of device
// registers.  RAM has the direct map and is refused; a range a block translation already maps
// is reused at its block address; before the slab allocator runs, mappings are stacked below
// the I/O-remap bottom (which the vmalloc window ends at) with an unmapped page above each, and
// afterwards they come from the generic layer in the vmalloc window.
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <vorel/bug.h>
#include <vorel/io.h>
#include <vorel/ioport.h>
#include <vorel/kernel.h>
#include <vorel/mmzone.h>
#include <vorel/pfn.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

void *__ioremap_caller(phys_addr_t addr, unsigned long size, u32 prot, const void *caller)
{
    phys_addr_t p = addr & PAGE_MASK;
    u64 end = (u64(addr) + size + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    if (end > 0x100000000ull || end < p)
        return nullptr;
    unsigned long len = static_cast<unsigned long>(end - p);

    if (slab_is_available() && p < PFN_PHYS(max_low_pfn) && page_is_ram(p >> PAGE_SHIFT)) {
        printk(KERN_WARNING "%s(): phys addr 0x%llx is RAM lr %ps\n", "__ioremap_caller", (unsigned long long)p,
               caller);
        return nullptr;
    }
    if (len == 0)
        return nullptr;
    if (unsigned long va = p_block_mapped(p))
        return reinterpret_cast<void *>(va + (addr & ~PAGE_MASK));
    if (slab_is_available())
        return generic_ioremap_prot(addr, size, prot);

    printk(KERN_WARNING "ioremap() called early from %pS. Use early_ioremap() instead\n", caller);
    unsigned long va = ioremap_bottom - PAGE_SIZE - len;
    if (early_ioremap_range(va, p, len, prot))
        return nullptr;
    ioremap_bottom = va;
    return reinterpret_cast<void *>(va + (addr & ~PAGE_MASK));
}

int early_ioremap_range(unsigned long ea, phys_addr_t pa, unsigned long size, u32 prot)
{
    prot &= ~_PAGE_EXEC;
    for (unsigned long i = 0; i < size; i += PAGE_SIZE) {
        int err = map_kernel_page(ea + i, pa + i, prot);
        if (WARN_ON_ONCE(err))
            return err;
    }
    return 0;
}

void *ioremap(phys_addr_t addr, unsigned long size)
{
    return __ioremap_caller(addr, size, PAGE_IOREMAP_PROT, __builtin_return_address(0));
}

void *ioremap_wc(phys_addr_t addr, unsigned long size)
{
    return __ioremap_caller(addr, size, PAGE_IOREMAP_WC, __builtin_return_address(0));
}

void *ioremap_coherent(phys_addr_t addr, unsigned long size)
{
    return __ioremap_caller(addr, size, PAGE_IOREMAP_COHERENT, __builtin_return_address(0));
}

void *ioremap_wt(phys_addr_t addr, unsigned long size)
{
    return __ioremap_caller(addr, size, PAGE_IOREMAP_WT, __builtin_return_address(0));
}

// A caller's protection: writable pages are also marked dirty, and only the PTE's low 12 bits
// are taken.
void *ioremap_prot(phys_addr_t addr, size_t size, u32 prot)
{
    if (prot & _PAGE_RW)
        prot |= _PAGE_DIRTY;
    return __ioremap_caller(addr, size, prot & ~PAGE_MASK, __builtin_return_address(0));
}

void iounmap(volatile void *addr)
{
    if (v_block_mapped(reinterpret_cast<unsigned long>(addr)))
        return;
    generic_iounmap(addr);
}

} // namespace vorel
