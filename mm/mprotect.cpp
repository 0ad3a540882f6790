// Protection changes: mprotect gives every area of a fully mapped, page-aligned range new read,
// write and execute rights (splitting or merging areas at the range's ends), takes the commit
// charge of a private mapping made writable the first time, and rewrites the range's
// page-table entries in place without faulting anything in or out.  The old translations go
// from the hash table as each entry changes and from the TLB when the gather finishes.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/err.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmu_gather.h>
#include <vorel/mmu_notifier.h>
#include <vorel/pfn.h>
#include <vorel/pgtable.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/softleaf.h>
#include <vorel/syscalls.h>

#include "vma.h"

namespace vorel {

namespace {

// The bits of an entry that a protection change takes from the area's protection; the rest
// (frame, hash-table bit, dirty, accessed, special) stay.
constexpr u32 PTE_PROT_BITS = 0x67d;

inline u32 pte_modify(u32 pte, u32 prot) { return (pte & ~PTE_PROT_BITS) | (prot & PTE_PROT_BITS); }

// The next 4 MiB boundary above addr, or end when that comes first.
unsigned long slot_end(unsigned long addr, unsigned long end)
{
    unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
    return (!next || next > end) ? end : next;
}

// Whether the entries of the area may be made writable without waiting for a write fault.
bool vma_wants_manual_pte_write_upgrade(vm_area_struct *vma)
{
    if (vma->flags & VM_SHARED)
        return vma_wants_writenotify(vma, vma->page_prot);
    return vma->flags & VM_WRITE;
}

// Writes nr entries of consecutive pages from ptent; with try-writable, those that
// can_change_pte_writable accepts get the write bits, decided per run of pages that agree.
void commit_ptes(vm_area_struct *vma, unsigned long addr, u32 *ptep, u32 ptent, unsigned nr, bool try_writable)
{
    mm_struct *mm = vma->mm;
    if (!try_writable || pte_write(ptent)) {
        set_ptes(mm, addr, ptep, ptent, nr);
        return;
    }
    unsigned i = 0;
    while (i < nr) {
        u32 first = ptent + (i << PAGE_SHIFT);
        bool writable = can_change_pte_writable(vma, addr + (i << PAGE_SHIFT), first);
        unsigned run = 1;
        while (i + run < nr &&
               can_change_pte_writable(vma, addr + ((i + run) << PAGE_SHIFT), ptent + ((i + run) << PAGE_SHIFT)) ==
                   writable)
            run++;
        set_ptes(mm, addr + (i << PAGE_SHIFT), ptep + i, writable ? pte_mkwrite(first) : first, run);
        i += run;
    }
}

// The entries of [addr, end) in one page of entries; the number changed.
long change_pte_range(mmu_gather *tlb, vm_area_struct *vma, u32 *pmd, unsigned long addr, unsigned long end,
                      unsigned long cp_flags)
{
    mm_struct *mm = vma->mm;
    bool try_writable = cp_flags & MM_CP_TRY_CHANGE_WRITABLE;
    spinlock_t *ptl;
    u32 *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return 0;
    long pages = 0;
    u32 *pte = start_pte;
    for (unsigned nr = 1; addr < end; pte += nr, addr += nr * PAGE_SIZE) {
        nr = 1;
        u32 oldpte = READ_ONCE(*pte);
        if (pte_present(oldpte)) {
            page *pg = vm_normal_page(vma, addr, oldpte);
            unsigned max_nr = unsigned((end - addr) >> PAGE_SHIFT);
            if (pg && folio_test_large(page_folio(pg)) && max_nr > 1)
                nr = folio_pte_batch(page_folio(pg), pte, oldpte, max_nr);
            // Read and clear the run, keeping each entry's hash-table bit and gathering the
            // dirty and accessed bits of all of them.
            oldpte = get_and_clear_full_ptes(pte, nr);
            u32 ptent = pte_modify(oldpte, vma->page_prot) & ~_PAGE_HASHPTE;
            commit_ptes(vma, addr, pte, ptent, nr, try_writable);
            tlb_remove_tlb_entries(tlb, pte, nr, addr);
            pages += nr;
        } else if (!pte_none(oldpte)) {
            softleaf_t entry = softleaf_from_pte(oldpte);
            u32 newpte = oldpte;
            if (softleaf_type(entry) == SOFTLEAF_MIGRATION_WRITE) {
                // A writable migration entry becomes a readable one: the page comes back
                // read-only, and a write then faults.
                folio *f = softleaf_to_folio(entry);
                unsigned type = folio_test_anon(f) ? SWP_MIGRATION_READ_EXCLUSIVE : SWP_MIGRATION_READ;
                newpte = softleaf_to_pte(softleaf_mk(type, softleaf_offset(entry)), false);
            }
            // Poison and guard markers, swap entries and readable migration entries stay.
            if (newpte != oldpte) {
                set_pte_at(mm, addr, pte, newpte);
                pages++;
            }
        }
    }
    pte_unmap_unlock(start_pte, ptl);
    return pages;
}

} // namespace

bool can_change_pte_writable(vm_area_struct *vma, unsigned long addr, u32 pte)
{
    if (WARN_ON_ONCE(!(vma->flags & VM_WRITE)))
        return false;
    if (vma->flags & VM_SHARED)
        return pte_dirty(pte);
    page *pg = vm_normal_page(vma, addr, pte);
    return pg && PageAnon(pg) && PageAnonExclusive(pg);
}

long change_protection(mmu_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end,
                       unsigned long cp_flags)
{
    BUG_ON(start >= end);
    BUG_ON((cp_flags & MM_CP_UFFD_WP_ALL) == MM_CP_UFFD_WP_ALL);
    WARN_ON_ONCE(cp_flags & MM_CP_PROT_NUMA);
    mm_struct *mm = vma->mm;
    tlb_update_vma_flags(tlb, vma);
    long pages = 0;
    for (unsigned long addr = start, next; addr < end; addr = next) {
        next = slot_end(addr, end);
        u32 *pmd = pgd_offset(mm, addr);
        if (pmd_none(READ_ONCE(*pmd)))
            continue;
        mmu_notifier_range range;
        bool notify = mm_has_notifiers(mm);
        if (notify) {
            mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_VMA, 0, mm, addr, next);
            mmu_notifier_invalidate_range_start(&range);
        }
        pages += change_pte_range(tlb, vma, pmd, addr, next, cp_flags);
        if (notify)
            mmu_notifier_invalidate_range_end(&range);
    }
    return pages;
}

int mprotect_fixup(vma_iter *vmi, mmu_gather *tlb, vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
                   unsigned long end, unsigned long newflags)
{
    mm_struct *mm = vma->mm;
    unsigned long oldflags = vma->flags;
    long nrpages = long((end - start) >> PAGE_SHIFT);
    long charged = 0;
    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }
    if (newflags & VM_WRITE) {
        if (!may_expand_vm(mm, newflags, static_cast<unsigned long>(nrpages)) &&
            may_expand_vm(mm, oldflags, static_cast<unsigned long>(nrpages)))
            return -ENOMEM;
        // A private mapping made writable the first time is charged: its pages may now need
        // copies of their own.
        if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
            charged = nrpages;
            if (__vm_enough_memory(mm, charged, capable(CAP_SYS_ADMIN)))
                return -ENOMEM;
            newflags |= VM_ACCOUNT;
        }
    } else if ((oldflags & VM_ACCOUNT) && vma_is_anonymous(vma) && !vma->anon) {
        // Nothing was ever committed to pages of an area that never had anonymous memory.
        newflags &= ~VM_ACCOUNT;
    }
    vma = vma_modify_flags(vmi, *pprev, vma, start, end, &newflags);
    if (IS_ERR(vma)) {
        if (charged)
            vm_unacct_memory(charged);
        return int(PTR_ERR(vma));
    }
    *pprev = vma;
    WRITE_ONCE(vma->flags, newflags);
    unsigned long cp_flags = vma_wants_manual_pte_write_upgrade(vma) ? MM_CP_TRY_CHANGE_WRITABLE : 0;
    vma_set_page_prot(vma);
    change_protection(tlb, vma, start, end, cp_flags);
    if ((oldflags & VM_ACCOUNT) && !(newflags & VM_ACCOUNT))
        vm_unacct_memory(nrpages);
    // A locked private area made writable gets its copies now, so that no write fault on it
    // has to make one later.
    if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
        populate_vma_page_range(vma, start, end, nullptr);
    vm_stat_account(mm, oldflags, -nrpages);
    vm_stat_account(mm, newflags, nrpages);
    return 0;
}

long do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot)
{
    const unsigned long grows = prot & (PROT_GROWSDOWN_RANGE | PROT_GROWSUP_RANGE);
    if (grows == (PROT_GROWSDOWN_RANGE | PROT_GROWSUP_RANGE))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len)
        return 0;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end <= start)
        return -ENOMEM;
    prot &= ~grows;
    if (prot > (PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
        return -EINVAL;
    const bool rier = (current->personality & READ_IMPLIES_EXEC) && (prot & PROT_READ);
    mm_struct *mm = current->mm;
    if (!mm)
        return -ENOMEM;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    long error = -ENOMEM;
    VMA_ITERATOR(vmi, mm, start);
    vm_area_struct *vma = vma_find(&vmi, end);
    vm_area_struct *prev = nullptr;
    if (!vma)
        goto out;
    if (grows & PROT_GROWSDOWN_RANGE) {
        if (vma->start >= end)
            goto out;
        start = vma->start;
        error = -EINVAL;
        if (!(vma->flags & VM_GROWSDOWN))
            goto out;
    } else {
        if (vma->start > start)
            goto out;
        if (grows & PROT_GROWSUP_RANGE) {
            error = -EINVAL;
            goto out;
        }
    }
    {
        if (start > vma->start)
            prev = vma;
        else
            find_vma_prev(mm, vma->start, &prev);
        mmu_gather tlb;
        tlb_gather_mmu(&tlb, mm);
        unsigned long next_start = start;
        vma_iter_set(&vmi, start);
        error = 0;
        while ((vma = vma_find(&vmi, end)) != nullptr) {
            if (vma->start > next_start) {
                error = -ENOMEM; // a hole: the areas below it keep their new rights
                break;
            }
            unsigned long newprot = prot;
            if (rier && (vma->flags & VM_MAYEXEC))
                newprot |= PROT_EXEC;
            unsigned long newflags = calc_vm_prot_bits(newprot) | (vma->flags & ~VM_ACCESS_FLAGS);
            // A right that the area may not have.
            if ((newflags & ~(newflags >> 4)) & VM_ACCESS_FLAGS) {
                error = -EACCES;
                break;
            }
            if (mm->flags & MMF_HAS_MDWE) {
                if ((newflags & (VM_EXEC | VM_WRITE)) == (VM_EXEC | VM_WRITE) ||
                    ((newflags & VM_EXEC) && !(vma->flags & VM_EXEC))) {
                    error = -EACCES;
                    break;
                }
            }
            unsigned long part_end = min(vma->end, end);
            if (vma->ops && vma->ops->mprotect) {
                error = vma->ops->mprotect(vma, next_start, part_end, newflags);
                if (error)
                    break;
            }
            error = mprotect_fixup(&vmi, &tlb, vma, &prev, next_start, part_end, newflags);
            if (error)
                break;
            next_start = prev->end;
            if (next_start >= end)
                break;
        }
        tlb_finish_mmu(&tlb);
        if (!error && next_start < end)
            error = -ENOMEM;
    }
out:
    mmap_write_unlock(mm);
    return error;
}

long sys_mprotect(unsigned long start, size_t len, unsigned long prot) { return do_mprotect_pkey(start, len, prot); }
long sys_mprotect(const pt_regs *regs) { return sys_mprotect(regs->gpr[3], regs->gpr[4], regs->gpr[5]); }

} // namespace vorel
