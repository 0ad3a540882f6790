// The console loads the hash-table entry of a PTE a fault just set in line; here it is the
// counted call of asm/tlbflush.h.
#pragma once

#include <asm/tlbflush.h>

namespace vorel {

__always_inline void update_mmu_cache_inline(vm_area_struct *vma, unsigned long address, u32 *ptep)
{
    __update_mmu_cache(vma, address, ptep);
}

// The form for a PTE changed under its table's lock, with the directory entry at hand: the
// same counted call here.
__always_inline void update_mmu_cache_inline(vm_area_struct *vma, mm_struct *, unsigned long address, u32 *ptep, u32)
{
    __update_mmu_cache(vma, address, ptep);
}

} // namespace vorel
