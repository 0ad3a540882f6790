// The maps of a page of entries in line (mm/pgtable-generic.cpp exports them as
// __pte_offset_map, pte_offset_map_rw_nolock and pte_offset_map_lock): the user fault maps its
// table twice, once to read the entry and once locked to change it.  The RCU read section is
// entered and left through the inline forms of the read side.
#pragma once

#include <asm/page.h>
#include <asm/pgtable.h>
#include <vorel/compiler.h>
#include <vorel/pgtable.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/spinlock.h>

namespace vorel {

__always_inline u32 *map_pte(u32 *pmd, unsigned long addr, u32 *pmdvalp)
{
    rcu_read_lock_inline();
    u32 pmdval = READ_ONCE(*pmd);
    if (pmdvalp)
        *pmdvalp = pmdval;
    if (pmdval <= ~PAGE_MASK)
        goto nomap;
    if (unlikely(pmd_bad(pmdval))) {
        pmd_clear_bad(pmd);
        goto nomap;
    }
    return static_cast<u32 *>(__va(pmdval & PTE_RPN_MASK)) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
nomap:
    rcu_read_unlock_inline();
    return nullptr;
}

// The entry of addr in the table of directory entry pmdval (just read by the caller, above
// ~PAGE_MASK), outside a read section: for a caller holding the mmap lock, under which no
// table of the address space is freed (that takes the lock for writing).  A bad directory
// entry is reported and cleared, as the maps do (null).
__always_inline u32 *table_entry_mmap_locked(u32 *pmd, u32 pmdval, unsigned long addr)
{
    if (unlikely(pmd_bad(pmdval))) {
        pmd_clear_bad(pmd);
        return nullptr;
    }
    return static_cast<u32 *>(__va(pmdval & PTE_RPN_MASK)) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

__always_inline u32 *map_pte_rw_nolock(mm_struct *mm, u32 *pmd, unsigned long addr, u32 *pmdvalp, spinlock_t **ptlp)
{
    u32 *pte = map_pte(pmd, addr, pmdvalp);
    if (pte)
        *ptlp = pte_lockptr(mm, pmd);
    return pte;
}

// pmdvalp (optional): the directory entry the locked table was mapped through.
__always_inline u32 *map_pte_lock(mm_struct *mm, u32 *pmd, unsigned long addr, spinlock_t **ptlp,
                                  u32 *pmdvalp = nullptr)
{
    while (true) {
        u32 pmdval;
        u32 *pte = map_pte(pmd, addr, &pmdval);
        if (!pte)
            return nullptr;
        spinlock_t *ptl = pte_lockptr(mm, pmd);
        spin_lock(ptl);
        if (likely(READ_ONCE(*pmd) == pmdval)) {
            *ptlp = ptl;
            if (pmdvalp)
                *pmdvalp = pmdval;
            return pte;
        }
        // The table went (or changed) before the lock was had: look again.
        spin_unlock(ptl);
        rcu_read_unlock_inline();
    }
}

} // namespace vorel
