// The generic I/O mapping layer: once the slab allocator runs, a physical range is mapped into
// an area of the vmalloc range reserved with VM_IOREMAP (so aligned to its size, up to 512 KiB)
// and recorded there with its physical start.
#include <asm/layout.h>
#include <vorel/bug.h>
#include <vorel/io.h>
#include <vorel/kernel.h>
#include <vorel/slab.h>
#include <vorel/vmalloc.h>

namespace vorel {

void *generic_ioremap_prot(phys_addr_t phys_addr, size_t size, u32 prot)
{
    if (WARN_ON_ONCE(!slab_is_available()))
        return nullptr;
    phys_addr_t last_addr = phys_addr + size - 1;
    if (!size || last_addr < phys_addr)
        return nullptr;
    unsigned long offset = phys_addr & ~PAGE_MASK;
    phys_addr -= offset;
    size = ALIGN(size + offset, PAGE_SIZE);
    vm_area *area = __get_vm_area_caller(size, VM_IOREMAP, VMALLOC_START, VMALLOC_END, __builtin_return_address(0));
    if (!area)
        return nullptr;
    auto vaddr = reinterpret_cast<unsigned long>(area->addr);
    area->phys_addr = phys_addr;
    if (ioremap_page_range(vaddr, vaddr + size, phys_addr, prot)) {
        free_vm_area(area);
        return nullptr;
    }
    return reinterpret_cast<void *>(vaddr + offset);
}

void generic_iounmap(volatile void *addr)
{
    void *vaddr = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(addr) & PAGE_MASK);
    if (is_vmalloc_addr(vaddr))
        vunmap(vaddr);
}

} // namespace vorel
