// Moving page-table entries from one place of an address space to another without copying
// the pages: exec moves its finished stack down this way.  Each 4 MiB chunk's entries are read
// and cleared (the hash-table bit stays with the old entry until its flush) and written at the
// new address.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorel/fs.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmu_notifier.h>
#include <vorel/pgtable.h>
#include <vorel/rmap.h>
#include <vorel/spinlock.h>

namespace vorel {

namespace {

// The next 4 MiB boundary above addr, or end when that comes first.
unsigned long chunk_end(unsigned long addr, unsigned long end)
{
    unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
    return (!next || next > end) ? end : next;
}

void take_rmap_locks(vm_area_struct *vma)
{
    if (vma->file)
        i_mmap_lock_write(vma->file->f_mapping);
    if (vma->anon)
        anon_vma_lock_write(vma->anon);
}

void drop_rmap_locks(vm_area_struct *vma)
{
    if (vma->anon)
        anon_vma_unlock_write(vma->anon);
    if (vma->file)
        i_mmap_unlock_write(vma->file->f_mapping);
}

// Moves the entries of [old_addr, old_addr + extent) into the table of new_pmd.
void move_ptes(table_move *pmc, unsigned long extent, u32 *old_pmd, u32 *new_pmd)
{
    mm_struct *mm = pmc->old_vma->mm;
    unsigned long old_addr = pmc->old_addr, new_addr = pmc->new_addr, old_end = old_addr + extent;
    if (pmc->need_rmap_locks)
        take_rmap_locks(pmc->old_vma);
    spinlock_t *ptl;
    u32 *old_pte = pte_offset_map_lock(mm, old_pmd, old_addr, &ptl);
    if (old_pte) {
        // Both tables are the address space's, under its one page-table lock.
        u32 *new_pte = pte_offset_map(new_pmd, new_addr);
        bool flush = false;
        if (new_pte) {
            for (u32 *o = old_pte, *n = new_pte; old_addr < old_end; o++, n++, old_addr += PAGE_SIZE,
                     new_addr += PAGE_SIZE) {
                if (pte_none(*o))
                    continue;
                u32 pte = ptep_get_and_clear(mm, old_addr, o);
                flush |= pte_present(pte);
                set_ptes(mm, new_addr, n, pte & ~_PAGE_HASHPTE, 1);
            }
            pte_unmap(new_pte);
        }
        if (flush)
            hash__flush_range(mm, pmc->old_addr, old_end);
        pte_unmap_unlock(old_pte, ptl);
    }
    if (pmc->need_rmap_locks)
        drop_rmap_locks(pmc->old_vma);
}

} // namespace

unsigned long move_page_tables(table_move *pmc)
{
    unsigned long len = pmc->len;
    if (!len)
        return 0;
    mm_struct *mm = pmc->old_vma->mm;
    unsigned long old_start = pmc->old_addr, new_start = pmc->new_addr, old_end = old_start + len;
    mmu_notifier_range range;
    mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, mm, old_start, old_end);
    mmu_notifier_invalidate_range_start(&range);
    unsigned long old_addr = old_start, new_addr = new_start;
    while (old_addr < old_end) {
        unsigned long extent = chunk_end(old_addr, old_end) - old_addr;
        extent = min(extent, chunk_end(new_addr, new_addr + extent) - new_addr);
        u32 *old_pmd = pgd_offset(mm, old_addr);
        if (READ_ONCE(*old_pmd) > ~PAGE_MASK) {
            u32 *new_pmd = pgd_offset(mm, new_addr);
            if (pte_alloc(mm, new_pmd))
                break;
            table_move part = *pmc;
            part.old_addr = old_addr;
            part.new_addr = new_addr;
            move_ptes(&part, extent, old_pmd, new_pmd);
        }
        old_addr += extent;
        new_addr += extent;
    }
    mmu_notifier_invalidate_range_end(&range);
    return len - (old_end - old_addr);
}

} // namespace vorel
