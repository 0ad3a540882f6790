// Page faults in user areas and the pages put into them: finding the area of a fault under the
// mmap lock, resolving the fault (a present entry that needs only its access bits or a private
// copy, a fresh anonymous page or the zero page, or the page an area's fault operation hands
// back), and inserting kernel pages into an area.
//
// User page tables are the architecture's two levels (a directory word holds the physical
// address of a PTE page, or 0); the address space's page-table lock orders every change of a
// user entry after re-reading it.  A page mapped by an entry holds one reference and one
// mapcount (mm/rmap.cpp); an anonymous page points at its area's anon_vma, prepared before the
// area's first anonymous page, and while only one entry maps it carries the anonymous-exclusive
// flag, so a write may reuse it instead of copying.
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/extable.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>
#include <vorel/vmstat.h>

namespace vorel {

namespace {

// Maps and locks the request's entry; false when its table is gone.
bool vmf_map_lock(vm_fault *vmf)
{
    vmf->pte = pte_offset_map_lock(vmf->vma->mm, vmf->pmd, vmf->address, &vmf->ptl);
    return vmf->pte;
}

void vmf_unlock(vm_fault *vmf) { pte_unmap_unlock(vmf->pte, vmf->ptl); }

// The entry differs from the one the fault started with (or is no longer empty).
bool vmf_pte_changed(const vm_fault *vmf)
{
    if (vmf->flags & FAULT_REQ_ORIG_PTE_VALID)
        return !pte_same(*vmf->pte, vmf->orig_pte);
    return !pte_none(*vmf->pte);
}

vm_fault_t check_stable_address_space(const mm_struct *mm)
{
    return (mm->flags & MMF_UNSTABLE) ? VM_FAULT_BUS_ERROR : 0;
}

// A zeroed page for a user address (null: no memory).
page *alloc_zeroed_user_page(unsigned long address)
{
    page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!pg)
        return nullptr;
    clear_user_page(page_address(pg), address, pg);
    return pg;
}

// Maps a new anonymous page with the area's protection, dirty and writable when the area is.
void map_anon_page(vm_fault *vmf, page *pg, bool write_entry)
{
    vm_area_struct *vma = vmf->vma;
    folio_add_new_anon_rmap(page_folio(pg), vma, vmf->address, RMAP_EXCLUSIVE);
    inc_mm_counter(vma->mm, MM_ANONPAGES);
    u32 entry = pfn_pte(page_to_pfn(pg), vma->page_prot);
    if (write_entry && (vma->flags & VM_WRITE))
        entry |= _PAGE_DIRTY | _PAGE_RW;
    set_ptes(vma->mm, vmf->address, vmf->pte, entry, 1);
    __update_mmu_cache(vma, vmf->address, vmf->pte);
}

// ---- Anonymous areas ----------------------------------------------------------------------

vm_fault_t do_anonymous_page(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    mm_struct *mm = vma->mm;
    if (vma->flags & VM_SHARED)
        return VM_FAULT_BUS_ERROR;
    if (!*vmf->pmd && __pte_alloc(mm, vmf->pmd))
        return VM_FAULT_OOM;
    if (!(vmf->flags & FAULT_REQ_WRITE)) {
        // Reads share the zero page, read-only, until the first write.
        u32 entry = pfn_pte(zero_pfn, vma->page_prot) | _PAGE_SPECIAL;
        if (!vmf_map_lock(vmf))
            return 0;
        vm_fault_t ret = 0;
        if (!vmf_pte_changed(vmf)) {
            ret = check_stable_address_space(mm);
            if (!ret) {
                set_ptes(mm, vmf->address, vmf->pte, entry, 1);
                __update_mmu_cache(vma, vmf->address, vmf->pte);
            }
        }
        vmf_unlock(vmf);
        return ret;
    }
    if (anon_vma_prepare(vma))
        return VM_FAULT_OOM;
    page *pg = alloc_zeroed_user_page(vmf->address);
    if (!pg)
        return VM_FAULT_OOM;
    if (!vmf_map_lock(vmf)) {
        put_page(pg);
        return 0;
    }
    // Another fault may have filled the entry meanwhile: then the page goes back.
    vm_fault_t ret = 0;
    bool mapped = false;
    if (!vmf_pte_changed(vmf)) {
        ret = check_stable_address_space(mm);
        if (!ret) {
            map_anon_page(vmf, pg, true);
            mapped = true;
        }
    }
    vmf_unlock(vmf);
    if (!mapped)
        put_page(pg);
    return ret;
}

// ---- Write-protect faults -----------------------------------------------------------------

// The entry made young and dirty, writable when the area is; the lock is released.
void wp_page_reuse(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    u32 entry = vmf->orig_pte | _PAGE_ACCESSED | _PAGE_DIRTY;
    if (vma->flags & VM_WRITE)
        entry |= _PAGE_RW;
    if (ptep_set_access_flags(vma, vmf->address, vmf->pte, entry, 1))
        __update_mmu_cache(vma, vmf->address, vmf->pte);
    vmf_unlock(vmf);
    count_vm_event(PGREUSE);
}

// A private copy of the page (a zeroed page for the zero page) replaces the entry.
vm_fault_t wp_page_copy(vm_fault *vmf, page *old)
{
    vm_area_struct *vma = vmf->vma;
    mm_struct *mm = vma->mm;
    page *pg = nullptr;
    if (anon_vma_prepare(vma)) {
        if (old)
            put_page(old);
        return VM_FAULT_OOM;
    }
    if (!old) {
        pg = alloc_zeroed_user_page(vmf->address);
    } else {
        pg = alloc_page(GFP_HIGHUSER_MOVABLE);
        if (pg)
            copy_user_page(page_address(pg), page_address(old), vmf->address, pg);
    }
    if (!pg) {
        if (old)
            put_page(old);
        return VM_FAULT_OOM;
    }
    if (!vmf_map_lock(vmf)) {
        put_page(pg);
        if (old)
            put_page(old);
        return 0;
    }
    if (!pte_same(*vmf->pte, vmf->orig_pte)) {
        vmf_unlock(vmf);
        put_page(pg);
        if (old)
            put_page(old);
        return 0;
    }
    // The old translation goes before the new page is mapped; the old page's mapcount falls
    // only after the entry points at the new one.
    pte_update(vmf->pte, ~_PAGE_HASHPTE, 0);
    hash__flush_tlb_page(mm, vmf->address);
    // The copy counts as an anonymous page; the page it replaces leaves its own count.
    if (old)
        dec_mm_counter(mm, mm_counter(page_folio(old)));
    map_anon_page(vmf, pg, !(vmf->flags & FAULT_REQ_UNSHARE));
    if (old)
        folio_remove_rmap_pte(page_folio(old), old, vma);
    vmf_unlock(vmf);
    // The entry's reference and the one taken for the copy.
    if (old) {
        put_page(old);
        put_page(old);
    }
    return 0;
}

// A write (or unshare) met a present entry without the write bit; entered with the lock held.
vm_fault_t do_wp_page(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    page *pg = vm_normal_page(vma, vmf->address, vmf->orig_pte);
    if (vma->flags & (VM_SHARED | VM_MAYSHARE)) {
        wp_page_reuse(vmf);
        return 0;
    }
    if (pg && PageAnon(pg)) {
        bool exclusive = pg->flags & (1ul << PG_owner_2);
        if (!exclusive && page_ref_count(pg) == 1 && page_mapcount_raw(pg) == 0) {
            pg->flags |= 1ul << PG_owner_2;
            exclusive = true;
        }
        if (exclusive) {
            if (vmf->flags & FAULT_REQ_UNSHARE) {
                vmf_unlock(vmf);
                return 0;
            }
            wp_page_reuse(vmf);
            return 0;
        }
    }
    if (pg)
        get_page(pg);
    vmf_unlock(vmf);
    return wp_page_copy(vmf, pg);
}

// ---- Areas with operations ----------------------------------------------------------------

vm_fault_t __do_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    if (!*vmf->pmd && !vmf->prealloc_pte) {
        vmf->prealloc_pte = pte_fragment_alloc(vma->mm, 0);
        if (!vmf->prealloc_pte)
            return VM_FAULT_OOM;
    }
    return vma->ops->fault(vmf);
}

// Writes the entry of one page of the request.
void set_pte_range(vm_fault *vmf, page *pg, unsigned long address)
{
    vm_area_struct *vma = vmf->vma;
    bool write = vmf->flags & FAULT_REQ_WRITE;
    u32 entry = pfn_pte(page_to_pfn(pg), vma->page_prot);
    if (write) {
        entry |= _PAGE_DIRTY;
        if (vma->flags & VM_WRITE)
            entry |= _PAGE_RW;
    } else if ((entry & _PAGE_RW) && PageDirty(compound_head(pg))) {
        entry |= _PAGE_DIRTY;
    }
    if (write && !(vma->flags & VM_SHARED)) {
        folio_add_new_anon_rmap(page_folio(pg), vma, address, RMAP_EXCLUSIVE);
        inc_mm_counter(vma->mm, MM_ANONPAGES);
    } else {
        folio_add_file_rmap_pte(page_folio(pg), pg, vma);
        inc_mm_counter(vma->mm, mm_counter_file(page_folio(pg)));
    }
    set_ptes(vma->mm, address, vmf->pte, entry, 1);
    __update_mmu_cache(vma, address, vmf->pte);
}

vm_fault_t finish_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    mm_struct *mm = vma->mm;
    bool cow = (vmf->flags & FAULT_REQ_WRITE) && !(vma->flags & VM_SHARED);
    page *pg = cow ? vmf->cow_page : vmf->page;
    if (!(vma->flags & VM_SHARED))
        if (vm_fault_t ret = check_stable_address_space(mm))
            return ret;
    if (!*vmf->pmd) {
        if (vmf->prealloc_pte)
            pmd_install(mm, vmf->pmd, &vmf->prealloc_pte);
        else if (__pte_alloc(mm, vmf->pmd))
            return VM_FAULT_OOM;
    }
    if (!vmf_map_lock(vmf))
        return VM_FAULT_NO_PAGE;
    if (vmf_pte_changed(vmf)) {
        vmf_unlock(vmf);
        return VM_FAULT_NO_PAGE;
    }
    set_pte_range(vmf, pg, vmf->address);
    vmf_unlock(vmf);
    return 0;
}

vm_fault_t do_read_fault(vm_fault *vmf)
{
    vm_fault_t ret = __do_fault(vmf);
    if (ret & VM_FAULT_ERROR_NOPAGE_RETRY)
        return ret;
    ret |= finish_fault(vmf);
    if (ret & VM_FAULT_ERROR_NOPAGE_RETRY)
        put_page(vmf->page);
    return ret;
}

vm_fault_t do_cow_fault(vm_fault *vmf)
{
    if (anon_vma_prepare(vmf->vma))
        return VM_FAULT_OOM;
    page *copy = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!copy)
        return VM_FAULT_OOM;
    vmf->cow_page = copy;
    vm_fault_t ret = __do_fault(vmf);
    if (ret & VM_FAULT_ERROR_NOPAGE_RETRY) {
        put_page(copy);
        return ret;
    }
    if (ret & VM_FAULT_COW_DONE)
        return ret;
    copy_user_page(page_address(copy), page_address(vmf->page), vmf->address, copy);
    ret |= finish_fault(vmf);
    put_page(vmf->page);
    if (ret & VM_FAULT_ERROR_NOPAGE_RETRY)
        put_page(copy);
    return ret;
}

vm_fault_t do_shared_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    vm_fault_t ret = __do_fault(vmf);
    if (ret & VM_FAULT_ERROR_NOPAGE_RETRY)
        return ret;
    if (vma->ops->page_mkwrite) {
        unsigned saved = vmf->flags;
        vmf->flags = FAULT_REQ_WRITE | FAULT_REQ_MKWRITE;
        vm_fault_t mk = vma->ops->page_mkwrite(vmf);
        vmf->flags = saved;
        if (!mk || (mk & VM_FAULT_ERROR_OR_NOPAGE)) {
            put_page(vmf->page);
            return mk;
        }
    }
    ret |= finish_fault(vmf);
    if (ret & VM_FAULT_ERROR_NOPAGE_RETRY) {
        put_page(vmf->page);
        return ret;
    }
    __SetPageDirty(compound_head(vmf->page));
    return ret;
}

vm_fault_t do_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    vm_fault_t ret;
    if (!vma->ops->fault) {
        // Entries were to be filled when the area was made: whatever is there stays.
        if (!vmf_map_lock(vmf))
            return VM_FAULT_BUS_ERROR;
        ret = pte_none(*vmf->pte) ? VM_FAULT_BUS_ERROR : VM_FAULT_NO_PAGE;
        vmf_unlock(vmf);
    } else if (!(vmf->flags & FAULT_REQ_WRITE))
        ret = do_read_fault(vmf);
    else if (!(vma->flags & VM_SHARED))
        ret = do_cow_fault(vmf);
    else
        ret = do_shared_fault(vmf);
    if (vmf->prealloc_pte) {
        pte_fragment_free(vmf->prealloc_pte, 0);
        vmf->prealloc_pte = nullptr;
    }
    return ret;
}

vm_fault_t __handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned flags)
{
    mm_struct *mm = vma->mm;
    vm_fault vmf = {};
    vmf.vma = vma;
    vmf.gfp_mask = GFP_KERNEL;
    vmf.address = address & PAGE_MASK;
    vmf.real_address = address;
    vmf.pgoff = ((vmf.address - vma->start) >> PAGE_SHIFT) + vma->pgoff;
    vmf.flags = flags;
    if (!mm->pgd)
        return VM_FAULT_OOM;
    vmf.pmd = pgd_offset(mm, address);
    u32 pmd = READ_ONCE(*vmf.pmd);
    if (pmd && pmd <= ~PAGE_MASK)
        return 0;
    // A bad directory entry is reported and cleared by the map: no table then.
    u32 pmdval = 0;
    vmf.pte = pmd ? pte_offset_map_rw_nolock(mm, vmf.pmd, vmf.address, &pmdval, &vmf.ptl) : nullptr;
    if (!vmf.pte) {
        vmf.flags &= ~FAULT_REQ_ORIG_PTE_VALID;
    } else {
        vmf.orig_pte = READ_ONCE(*vmf.pte);
        vmf.flags |= FAULT_REQ_ORIG_PTE_VALID;
        if (pte_none(vmf.orig_pte)) {
            pte_unmap(vmf.pte);
            vmf.pte = nullptr;
        }
    }
    if (!vmf.pte)
        return vma_is_anonymous(vma) ? do_anonymous_page(&vmf) : do_fault(&vmf);
    // No entry kind but present ones is made here (no swap, no migration).
    if (!pte_present(vmf.orig_pte)) {
        pte_unmap(vmf.pte);
        return VM_FAULT_BUS_ERROR;
    }
    spin_lock(vmf.ptl);
    u32 entry = *vmf.pte;
    if (READ_ONCE(*vmf.pmd) != pmdval || !pte_same(entry, vmf.orig_pte)) {
        vmf_unlock(&vmf);
        return 0;
    }
    if (vmf.flags & (FAULT_REQ_WRITE | FAULT_REQ_UNSHARE)) {
        if (!(entry & _PAGE_RW))
            return do_wp_page(&vmf);
        if (vmf.flags & FAULT_REQ_WRITE)
            entry |= _PAGE_DIRTY;
    }
    entry |= _PAGE_ACCESSED;
    if (ptep_set_access_flags(vma, vmf.address, vmf.pte, entry, vmf.flags & FAULT_REQ_WRITE))
        __update_mmu_cache(vma, vmf.address, vmf.pte);
    else if (!(vmf.flags & FAULT_REQ_RETRIED) && (vmf.flags & FAULT_REQ_WRITE))
        hash__flush_tlb_page(mm, vmf.address); // a stale read-only translation may remain
    vmf_unlock(&vmf);
    return 0;
}

} // namespace

// ---- Finding the area ---------------------------------------------------------------------

// A downward-growing area is not grown here (stacks keep the size exec gave them).
vm_area_struct *lock_mm_and_find_vma(mm_struct *mm, unsigned long address, pt_regs *regs)
{
    if (!mmap_read_trylock(mm)) {
        // A kernel access that cannot recover must not sleep on the lock.
        if (regs && !user_mode(regs) && !search_exception_tables(regs->nip))
            return nullptr;
        if (mmap_read_lock_killable(mm))
            return nullptr;
    }
    if (vm_area_struct *vma = vma_lookup(mm, address))
        return vma;
    mmap_read_unlock(mm);
    return nullptr;
}

vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned flags, pt_regs *)
{
    __set_current_state(TASK_RUNNING);
    vm_fault_t ret;
    if ((flags & FAULT_REQ_UNSHARE) && (flags & FAULT_REQ_WRITE)) {
        WARN_ON_ONCE(1);
        ret = VM_FAULT_SEGV;
    } else if (flags & FAULT_REQ_UNSHARE) {
        if (!is_cow_mapping(vma->flags))
            flags &= ~FAULT_REQ_UNSHARE;
        ret = __handle_mm_fault(vma, address, flags);
    } else if ((flags & FAULT_REQ_WRITE) && WARN_ON_ONCE(!(vma->flags & VM_MAYWRITE))) {
        ret = VM_FAULT_SEGV;
    } else if ((flags & FAULT_REQ_WRITE) &&
               WARN_ON_ONCE(!(vma->flags & VM_WRITE) && !is_cow_mapping(vma->flags))) {
        ret = VM_FAULT_SEGV;
    } else {
        ret = __handle_mm_fault(vma, address, flags);
    }
    if (vma->flags & VM_DROPPABLE)
        ret &= ~VM_FAULT_OOM;
    if (!(ret & VM_FAULT_RETRY_LATER))
        count_vm_event(PGFAULT);
    return ret;
}

// ---- Inserting pages ----------------------------------------------------------------------

namespace {

// The zero page may be mixed into copy-on-write areas and areas that can never be written.
bool vm_mixed_zeropage_allowed(const vm_area_struct *vma)
{
    if (is_cow_mapping(vma->flags))
        return true;
    if (!(vma->flags & (VM_WRITE | VM_MAYWRITE)))
        return true;
    return (vma->flags & VM_IO) && vma->ops && vma->ops->pfn_mkwrite;
}

int validate_page_before_insert(const vm_area_struct *vma, page *pg)
{
    page *head = compound_head(pg);
    if (page_ref_count(head) == 0)
        return -EINVAL;
    if (page_to_pfn(pg) == zero_pfn)
        return vm_mixed_zeropage_allowed(vma) ? 0 : -EINVAL;
    if (PageAnon(head) || page_has_type(pg))
        return -EINVAL;
    head->flags &= ~(1ul << PG_arch_1);
    return 0;
}

int insert_page(vm_area_struct *vma, unsigned long addr, page *pg, u32 prot)
{
    if (int err = validate_page_before_insert(vma, pg))
        return err;
    mm_struct *mm = vma->mm;
    spinlock_t *ptl;
    u32 *pte = get_locked_pte(mm, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    int ret = -EBUSY;
    if (pte_none(*pte)) {
        u32 entry = pfn_pte(page_to_pfn(pg), prot);
        if (page_to_pfn(pg) == zero_pfn) {
            entry |= _PAGE_SPECIAL;
        } else {
            get_page(pg);
            inc_mm_counter(mm, mm_counter_file(page_folio(pg)));
            folio_add_file_rmap_pte(page_folio(pg), pg, vma);
        }
        set_ptes(mm, addr, pte, entry, 1);
        ret = 0;
    }
    pte_unmap_unlock(pte, ptl);
    return ret;
}

} // namespace

int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg)
{
    if (addr < vma->start || addr >= vma->end)
        return -EFAULT;
    if (!(vma->flags & VM_MIXEDMAP)) {
        BUG_ON(vma->flags & VM_PFNMAP);
        vma->flags |= VM_MIXEDMAP;
    }
    return insert_page(vma, addr & PAGE_MASK, pg, vma->page_prot);
}

vm_fault_t vmf_error(int err)
{
    if (err == -ENOMEM)
        return VM_FAULT_OOM;
    return VM_FAULT_BUS_ERROR;
}

} // namespace vorel
