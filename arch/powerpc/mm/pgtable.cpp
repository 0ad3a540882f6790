// PTE operations the generic memory code calls: storing entries with instruction-cache care,
// access-flag updates with the hash-table flush they need, the protection map of VMA flags,
// the look-up of a PTE in a directory, and the protection of physical-memory mappings.
#include <asm/cacheflush.h>
#include <asm/cputable.h>
#include <asm/layout.h>
#include <asm/pgtable.h>
#include <asm/pte_store.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/ioport.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <vorel/pfn.h>
#include <vorel/page-flags.h>
#include <vorel/sched.h>
#include <vorel/vmalloc.h>

namespace vorel {

// Indexed by the read, write, execute and shared bits of a VMA's flags.  Private writable
// mappings stay read-only until copy-on-write gives them their own page.
const u32 protection_map[16] = {
    0x111, 0x115, 0x115, 0x115, 0x311, 0x315, 0x315, 0x315,
    0x111, 0x115, 0x515, 0x515, 0x311, 0x315, 0x715, 0x715,
};

u32 vm_get_page_prot(unsigned long vm_flags) { return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)]; }

folio *maybe_pte_to_folio(u32 pte) { return pte_folio_or_null(pte); }

u32 set_pte_filter(u32 pte, unsigned long addr) { return filter_pte(pte, addr); }

void set_ptes(mm_struct *, unsigned long addr, u32 *ptep, u32 pte, unsigned nr)
{
    pte = filter_pte(pte, addr);
    for (; nr; nr--, ptep++, addr += PAGE_SIZE, pte += PAGE_SIZE)
        store_pte(addr, ptep, pte);
}

void set_pte_at_unchecked(mm_struct *, unsigned long addr, u32 *ptep, u32 pte)
{
    store_pte(addr, ptep, filter_pte(pte, addr));
}

int ptep_set_access_flags(vm_area_struct *vma, unsigned long address, u32 *ptep, u32 entry, int dirty)
{
    if (((*ptep ^ entry) & ~_PAGE_HASHPTE) == 0)
        return 0;
    pte_update(ptep, 0, entry & (_PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_RW | _PAGE_EXEC | _PAGE_READ));
    hash__flush_tlb_page(vma->mm, address);
    return 1;
}

u32 *__find_vorel_pte(u32 *pgdir, unsigned long ea, bool *is_thp, unsigned *hpage_shift)
{
    if (is_thp)
        *is_thp = false;
    if (hpage_shift)
        *hpage_shift = 0;
    u32 *pmd = &pgdir[ea >> PGDIR_SHIFT];
    if (pmd_none(*pmd))
        return nullptr;
    return pte_offset_kernel(pmd, ea);
}

bool is_exec_fault()
{
    pt_regs *regs = current->thread.regs;
    return regs && TRAP(regs) == 0x400;
}

// The machine has no hook of its own: what is not RAM is device memory, uncached and guarded.
u32 __phys_mem_access_prot(unsigned long pfn, unsigned long, u32 prot)
{
    if (!page_is_ram(pfn))
        prot = (prot & ~(_PAGE_GUARDED | _PAGE_COHERENT | _PAGE_NO_CACHE | _PAGE_WRITETHRU)) |
               _PAGE_NO_CACHE | _PAGE_GUARDED;
    return prot;
}

phys_addr_t vmalloc_to_phys(void *addr)
{
    unsigned long pfn = vmalloc_to_pfn(addr);
    BUG_ON(!pfn);
    return PFN_PHYS(pfn) | (reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK);
}

} // namespace vorel
