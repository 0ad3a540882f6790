// Kernel PTE writes and TLB flushes of the hosted build (see asm/tlbflush.h): the host mapping of
// a kernel page outside the linear map stands for its TLB entry.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <hosted/memory.h>
#include <hosted/print.h>
#include <vorel/mmu_gather.h>

namespace vorel {

void kernel_pte_written(unsigned long addr, u32 pte)
{
    u32 va = u32(addr) & PAGE_MASK, pa = pte & PTE_RPN_MASK;
    // The fixmap and what lies beyond the host's window are reached through the accessors'
    // translation only; I/O pages (not RAM) likewise.
    if (!(pte & _PAGE_PRESENT) || !hosted_kernel_page_mappable(va) || !hosted_phys_is_ram(pa, PAGE_SIZE))
        return;
    if (hosted_kernel_page_mapped(va)) {
        hosted_puts("hosted: kernel PTE written at ");
        hosted_puthex(va);
        hosted_fatal_tail(" while the page it mapped before is still mapped (no TLB flush since its PTE was cleared)");
    }
    hosted_map_kernel_page(va, pa);
}

// The pages of the range whose PTE is gone, or maps another page now, lose their mapping.
void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    u32 from = u32(start) & PAGE_MASK, va, pa;
    // Mappable pages lie below the I/O-remap top, so from never wraps.
    while (from < end && hosted_next_kernel_page(from, u32(end), &va, &pa)) {
        u32 *pmd = pmd_off_k(va);
        u32 pte = pmd_none(*pmd) ? 0 : *pte_offset_kernel(pmd, va);
        if (!pte_present(pte) || (pte & PTE_RPN_MASK) != pa)
            hosted_unmap_kernel_page(va);
        from = va + PAGE_SIZE;
    }
}

void hash__flush_range(mm_struct *, unsigned long start, unsigned long end)
{
    if (end > user_addr_limit)
        flush_tlb_kernel_range(start > user_addr_limit ? start : user_addr_limit, end);
}

void hash__flush_tlb_page(mm_struct *mm, unsigned long addr)
{
    addr &= PAGE_MASK;
    hash__flush_range(mm, addr, addr + PAGE_SIZE);
}

hosted_gather_flush_record hosted_gather_flushes;

void hash__flush_gather(mmu_gather *tlb)
{
    bool whole = tlb->fullmm() || tlb->need_flush_all();
    hosted_gather_flushes.calls++;
    hosted_gather_flushes.whole += whole;
    hosted_gather_flushes.start = tlb->start;
    hosted_gather_flushes.end = tlb->end;
    if (!whole)
        hash__flush_range(tlb->mm, tlb->start, tlb->end);
}

hosted_hash_flush_record hosted_hash_flushes;

void flush_hash_pages(unsigned long ctx, unsigned long va, u32 pmd, unsigned count)
{
    hosted_hash_flushes = {hosted_hash_flushes.calls + 1, ctx, va, pmd, count};
    u32 *ptep = static_cast<u32 *>(__va(pmd & PAGE_MASK)) + ((va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
    for (; count; count--, ptep++)
        pte_update(ptep, _PAGE_HASHPTE, 0);
}

hosted_mmu_cache_record hosted_mmu_cache_updates;

void __update_mmu_cache(vm_area_struct *, unsigned long address, u32 *)
{
    hosted_mmu_cache_updates.calls++;
    hosted_mmu_cache_updates.address = address;
}

} // namespace vorel
