// The hash-table preload after a fault set a user PTE (__update_mmu_cache), in line for the
// anonymous fault, which sets one for every new page: the same steps as
// arch/powerpc/mm/tlb_hash_target.cpp's out-of-line form.
#pragma once

#include <asm/layout.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <vorel/mm_types.h>
#include <vorel/sched.h>

namespace vorel {

// Only a data or instruction storage fault's access to a user page it made accessed is about
// to repeat: the entry is loaded now, so that it finds it instead of missing once more.
__always_inline bool mmu_preload_wanted(unsigned long address, const u32 *ptep)
{
    if (!(*ptep & _PAGE_ACCESSED) || address >= user_addr_limit)
        return false;
    pt_regs *regs = current->thread.regs;
    return regs && (TRAP(regs) == 0x300 || TRAP(regs) == 0x400);
}

__always_inline void update_mmu_cache_inline(vm_area_struct *vma, unsigned long address, u32 *ptep)
{
    if (!mmu_preload_wanted(address, ptep))
        return;
    mm_struct *mm = vma->mm;
    u32 pmd = mm->pgd[address >> PGDIR_SHIFT];
    if (pmd)
        add_hash_page(static_cast<unsigned long>(mm->context.id), address, pmd);
}

// The same for a PTE changed under its table's lock, by a caller that has the directory entry
// it mapped the table through (pmd, checked under the lock, so it is the entry the directory
// holds) and the address space.
__always_inline void update_mmu_cache_inline(vm_area_struct *, mm_struct *mm, unsigned long address, u32 *ptep, u32 pmd)
{
    if (mmu_preload_wanted(address, ptep))
        add_hash_page(static_cast<unsigned long>(mm->context.id), address, pmd);
}

} // namespace vorel
