// Mapping a page of entries and the entry updates with flushes.  A mapped table is read inside
// an RCU read section: user page tables are freed only after a grace period, so a table found
// through a directory entry stays readable until it is unmapped, even if it is detached
// meanwhile.  The directory entry is read again at every map, and rechecked under the
// page-table lock by the locking form.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorel/mm.h>
#include <vorel/pgtable.h>
#include <vorel/printk.h>

#include "pte_map.h"

namespace vorel {

#define pgd_ERROR(e) pr_err("%s:%d: bad pgd %08lx.\n", __FILE__, __LINE__, (unsigned long)(e))

void pgd_clear_bad(u32 *pgd) { pgd_ERROR(*pgd); }

// The folded levels report as the directory.
void pmd_clear_bad(u32 *pmd)
{
    pgd_ERROR(*pmd);
    WRITE_ONCE(*pmd, 0u);
}

u32 *__pte_offset_map(u32 *pmd, unsigned long addr, u32 *pmdvalp) { return map_pte(pmd, addr, pmdvalp); }

u32 *pte_offset_map_ro_nolock(mm_struct *mm, u32 *pmd, unsigned long addr, spinlock_t **ptlp)
{
    u32 *pte = map_pte(pmd, addr, nullptr);
    if (pte)
        *ptlp = pte_lockptr(mm, pmd);
    return pte;
}

u32 *pte_offset_map_rw_nolock(mm_struct *mm, u32 *pmd, unsigned long addr, u32 *pmdvalp, spinlock_t **ptlp)
{
    return map_pte_rw_nolock(mm, pmd, addr, pmdvalp, ptlp);
}

u32 *pte_offset_map_lock(mm_struct *mm, u32 *pmd, unsigned long addr, spinlock_t **ptlp)
{
    return map_pte_lock(mm, pmd, addr, ptlp);
}

// ---- Entry updates with flushes -----------------------------------------------------------

void flush_hash_entry(mm_struct *mm, u32 *ptep, unsigned long addr)
{
    u32 table = u32(__pa(ptep)) & PAGE_MASK;
    flush_hash_pages(static_cast<unsigned long>(mm->context.id), addr & PAGE_MASK, table, 1);
}

u32 ptep_clear_flush(vm_area_struct *vma, unsigned long addr, u32 *ptep)
{
    u32 pte = ptep_get_and_clear(vma->mm, addr, ptep);
    hash__flush_tlb_page(vma->mm, addr);
    return pte;
}

int ptep_clear_flush_young(vm_area_struct *vma, unsigned long addr, u32 *ptep)
{
    u32 old = pte_update(ptep, _PAGE_ACCESSED, 0);
    if (old & _PAGE_HASHPTE)
        flush_hash_entry(vma->mm, ptep, addr);
    int young = (old & _PAGE_ACCESSED) != 0;
    if (young)
        hash__flush_tlb_page(vma->mm, addr);
    return young;
}

} // namespace vorel
