// Page faults in user areas and the pages put into them: finding the area of a fault under the
// mmap lock (growing a stack down to it), building the fault request, and resolving it: a
// present entry that needs only its access bits, a write-protected entry (reused in place or
// replaced by a private copy), a fresh anonymous page or the zero page, the page an area's
// fault operation hands back (read, copy-on-write and shared-write faults, with fault-around
// through the area's map_pages operation), and the non-present entries (migration entries,
// markers, swap entries).
//
// User page tables are the architecture's two levels (a directory word holds the physical
// address of a PTE page, or 0); the address space's page-table lock orders every change of a
// user entry after re-reading it against the entry the fault started with, so a fault that
// lost a race simply ends and the access repeats.  A page mapped by an entry holds one
// reference and one mapcount (mm/rmap.cpp); an anonymous page points at its area's anon_vma,
// prepared before the area's first anonymous page, and while only one address space maps it
// carries the anonymous-exclusive flag, so a write may reuse it instead of copying.  The page
// table a file fault may need is allocated before the area's fault operation runs, never while
// the folio it returns is locked.
#include <asm/cacheflush.h>
#include <asm/mmu_cache.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pte_store.h>
#include <asm/ptrace.h>
#include <asm/test_points.h>
#include <asm/tlbflush.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/extable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/lru.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/mmu_notifier.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/pgtable.h>
#include <vorel/rcupdate.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/softleaf.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/swap.h>
#include <vorel/uaccess.h>
#include <vorel/vmstat.h>
#include <vorel/writeback.h>

#include "lru_add.h"
#include "pte_map.h"
#include "rmap_new_anon.h"
#include "swap.h"

namespace vorel {

// The pages fault-around maps around a read fault (a power of two).
constexpr unsigned long fault_around_pages = 16;

namespace {

// Maps and locks the table of the request's address; false when the table is gone.  pmdvalp
// (optional): the directory entry the table was mapped through.
__always_inline bool vmf_map_lock(vm_fault *vmf, u32 *pmdvalp = nullptr)
{
    vmf->pte = map_pte_lock(vmf->vma->mm, vmf->pmd, vmf->address, &vmf->ptl, pmdvalp);
    return vmf->pte;
}

// pte_unmap_unlock, with the read side of RCU left in line: the faults that map their table
// end here.
__always_inline void vmf_unlock(vm_fault *vmf)
{
    spin_unlock(vmf->ptl);
    rcu_read_unlock_inline();
}

// A zeroed movable page for a user address as a folio marked up to date (null: no memory).
__always_inline folio *alloc_zeroed_user_folio(unsigned long address)
{
    page *pg = alloc_user_page();
    if (!pg)
        return nullptr;
    // Fresh from the allocator: zeroed with its instruction-cache view clean and marked so.
    clear_new_user_page(page_address(pg), pg);
    // An order-0 page fresh from the allocator is the head of its own folio.
    return reinterpret_cast<folio *>(pg);
}

bool area_is_shared(const vm_area_struct *vma) { return vma->flags & VM_SHARED; }

} // namespace

// ---- The request --------------------------------------------------------------------------

namespace {

__always_inline bool vmf_pte_changed_inline(const vm_fault *vmf)
{
    if (vmf->flags & FAULT_REQ_ORIG_PTE_VALID)
        return !pte_same(READ_ONCE(*vmf->pte), vmf->orig_pte);
    return !pte_none(READ_ONCE(*vmf->pte));
}

__always_inline vm_fault_t vmf_anon_prepare_inline(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    if (vma->anon)
        return 0;
    // A fault under a per-area lock would need the mmap lock for the anon_vma; this build
    // always holds the mmap lock, so preparing here is safe.
    if (__anon_vma_prepare(vma))
        return VM_FAULT_OOM;
    return 0;
}

} // namespace

bool vmf_pte_changed(const vm_fault *vmf) { return vmf_pte_changed_inline(vmf); }

vm_fault_t check_stable_address_space(const mm_struct *mm)
{
    return (READ_ONCE(mm->flags) & MMF_UNSTABLE) ? VM_FAULT_BUS_ERROR : 0;
}

vm_fault_t __vmf_anon_prepare(vm_fault *vmf) { return vmf_anon_prepare_inline(vmf); }

vm_fault_t vmf_can_call_fault(const vm_fault *vmf)
{
    if (vmf->vma->ops->map_pages || !(vmf->flags & FAULT_REQ_VMA_LOCK))
        return 0;
    return VM_FAULT_RETRY_LATER;
}

// ---- Anonymous areas ----------------------------------------------------------------------

namespace {

// A result only __handle_mm_fault's anonymous fault gives handle_mm_fault: the fault is done
// (0) and already accounted.  No fault handler's result has the bit.
constexpr vm_fault_t VM_FAULT_ACCOUNTED = 0x0008;
static_assert(!(VM_FAULT_ACCOUNTED & (VM_FAULT_OOM | VM_FAULT_BUS_ERROR | VM_FAULT_MAJOR_IO | VM_FAULT_POISONED |
                                      VM_FAULT_POISONED_LARGE | VM_FAULT_SEGV | VM_FAULT_NO_PAGE |
                                      VM_FAULT_PAGE_LOCKED | VM_FAULT_RETRY_LATER | VM_FAULT_FALL_BACK |
                                      VM_FAULT_COW_DONE | VM_FAULT_NEED_SYNC | VM_FAULT_FINISHED)));

// The task's count of a fault that completed without error: major (it waited for I/O, or was
// retried) or minor.
__always_inline void count_task_fault(bool major)
{
    if (major)
        current->maj_flt++;
    else
        current->min_flt++;
}

// handle_mm_fault's accounting of a fault that completed without error (interrupts off): one
// "pgfault" event, and the task's major count for a retried fault, else its minor count.
__always_inline void account_finished_fault(unsigned flags)
{
    __count_vm_events(PGFAULT, 1);
    count_task_fault(flags & FAULT_REQ_RETRIED);
}

// One more in a 64-bit counter (interrupts off): the high word changes only on a carry.
__always_inline void add_one_to_counter(s64 *counter)
{
    constexpr unsigned lo = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 1 : 0;
    u32 *word = reinterpret_cast<u32 *>(counter);
    u32 low = word[lo] + 1;
    word[lo] = low;
    if (unlikely(!low))
        word[1 - lo]++;
}

// Maps a new anonymous folio at the request's address (table of address space mm locked, mapped
// through directory entry pmd): exclusive rmap, the LRU, dirty and writable when the area is writable.
__always_inline void map_anon_folio_pte_nopf(vm_fault *vmf, mm_struct *mm, folio *f, unsigned long nr, bool make_writable,
                                             u32 pmd)
{
    vm_area_struct *vma = vmf->vma;
    if (nr > 1)
        folio_ref_add(f, int(nr - 1));
    folio_add_new_anon_rmap_inline(f, vma, vmf->address, RMAP_EXCLUSIVE, nr == 1);
    // The page-table lock held keeps preemption disabled around the add batch; the folio is
    // fresh from the allocator, with only up to date, swap-backed and exclusive set.
    folio_add_lru_vma_inline(f, vma, nr == 1, true, true);
    u32 entry = pfn_pte(page_to_pfn(&f->p), vma->page_prot);
    if (make_writable && (vma->flags & VM_WRITE))
        entry = pte_mkwrite(pte_mkdirty(entry));
    // One entry (every new anonymous page) is stored in line.
    if (nr == 1)
        set_pte_one(vmf->address, vmf->pte, entry, f);
    else
        set_ptes(vma->mm, vmf->address, vmf->pte, entry, unsigned(nr));
    update_mmu_cache_inline(vma, mm, vmf->address, vmf->pte, pmd);
}

// Whether another fault filled the anonymous fault's entry: the fault began with an empty
// entry (or none at all), and an entry is the same as an empty one exactly when it is empty,
// so the test needs no copy of the entry it began with.
__always_inline bool anon_pte_changed(const vm_fault *vmf) { return !pte_none(READ_ONCE(*vmf->pte)); }

// The anonymous fault's table locked, with the map's read section already left: under the
// mmap lock no table of the address space is freed, so the locked entry needs none.  The table
// the fault's first look found, at entry first_pte through directory entry pmdval, is locked
// without a second map while the directory entry is still pmdval (vmf_map_lock's map of it
// gives that entry; the first look made its checks of pmdval); otherwise, or without a first
// look (null first_pte), the whole map.
__always_inline bool anon_lock_table(vm_fault *vmf, u32 *first_pte, u32 pmdval, u32 *pmdvalp)
{
    spinlock_t *ptl = pte_lockptr(vmf->vma->mm, vmf->pmd);
    if (first_pte) {
        spin_lock(ptl);
        if (likely(READ_ONCE(*vmf->pmd) == pmdval)) {
            vmf->pte = first_pte;
            vmf->ptl = ptl;
            *pmdvalp = pmdval;
            return true;
        }
        spin_unlock(ptl);
    }
    if (!vmf_map_lock(vmf, pmdvalp))
        return false;
    rcu_read_unlock_inline();
    return true;
}

// first_pte: the address's entry when the fault found its page table (the directory entry
// pmdval, set); nothing since could have taken the table away, as the mmap lock is held.
vm_fault_t do_anonymous_page(vm_fault *vmf, u32 *first_pte, u32 pmdval)
{
    vm_area_struct *vma = vmf->vma;
    mm_struct *mm = vma->mm;
    if (area_is_shared(vma))
        return VM_FAULT_BUS_ERROR;
    if (!first_pte && !*vmf->pmd && __pte_alloc(mm, vmf->pmd))
        return VM_FAULT_OOM;
    u32 pmd;
    if (!(vmf->flags & FAULT_REQ_WRITE)) {
        // Reads share the zero page, read-only, until the first write.
        u32 entry = pfn_pte(zero_pfn, vma->page_prot) | _PAGE_SPECIAL;
        if (!anon_lock_table(vmf, first_pte, pmdval, &pmd))
            return 0;
        vm_fault_t ret = 0;
        if (!anon_pte_changed(vmf)) {
            ret = check_stable_address_space(mm);
            if (!ret) {
                set_ptes(mm, vmf->address, vmf->pte, entry, 1);
                __update_mmu_cache(vma, vmf->address, vmf->pte);
            }
        }
        spin_unlock(vmf->ptl);
        return ret;
    }
    if (vm_fault_t ret = vmf_anon_prepare_inline(vmf))
        return ret;
    folio *f = alloc_zeroed_user_folio(vmf->address);
    if (!f)
        return VM_FAULT_OOM;
    // Nobody else sees the folio yet: the flag is set without the atomic update.
    __folio_set_uptodate(f);
    arch_fault_point("anon_alloc", vmf, f);
    if (!anon_lock_table(vmf, first_pte, pmdval, &pmd)) {
        folio_put(f);
        return 0;
    }
    // Another fault may have filled the entry meanwhile: then the folio goes back.
    vm_fault_t ret = 0;
    if (anon_pte_changed(vmf)) {
        spin_unlock(vmf->ptl);
        folio_put(f);
        return 0;
    }
    ret = check_stable_address_space(mm);
    if (ret) {
        spin_unlock(vmf->ptl);
        folio_put(f);
        return ret;
    }
    // The folio is one page (alloc_zeroed_user_folio's order 0).
    map_anon_folio_pte_nopf(vmf, mm, f, 1, true, pmd);
    // add_mm_counter in line: the anonymous-page counter, with interrupts off (nothing in
    // between changes the interrupt state, so the saved state goes back as it is).  The same
    // section counts the finished fault for handle_mm_fault (its event and the task's minor
    // or major count): with the page-table lock held nothing runs between here and its own
    // accounting, which the result tells it to skip.
    {
        unsigned long flags = arch_local_irq_save();
        add_one_to_counter(&mm->rss_stat[MM_ANONPAGES]);
        account_finished_fault(vmf->flags);
        arch_local_irq_restore_unchanged(flags);
    }
    spin_unlock(vmf->ptl);
    return VM_FAULT_ACCOUNTED;
}

} // namespace

// ---- Areas with operations ----------------------------------------------------------------

vm_fault_t __do_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    // The table is allocated now: the fault operation may return its folio locked, and no
    // allocation happens while a folio lock is held.
    if (!*vmf->pmd && !vmf->prealloc_pte) {
        vmf->prealloc_pte = pte_fragment_alloc(vma->mm, 0);
        if (!vmf->prealloc_pte)
            return VM_FAULT_OOM;
    }
    vm_fault_t ret = vma->ops->fault(vmf);
    if (ret & VM_FAULT_ERROR_NOPAGE_RETRY_COW)
        return ret;
    if (!(ret & VM_FAULT_PAGE_LOCKED))
        folio_lock(page_folio(vmf->page));
    return ret;
}

void set_pte_range(vm_fault *vmf, folio *f, page *pg, unsigned nr, unsigned long addr)
{
    vm_area_struct *vma = vmf->vma;
    bool write = vmf->flags & FAULT_REQ_WRITE;
    u32 entry = pfn_pte(page_to_pfn(pg), vma->page_prot);
    if (write) {
        entry = pte_mkdirty(entry);
        if (vma->flags & VM_WRITE)
            entry = pte_mkwrite(entry);
    } else if ((entry & _PAGE_RW) && folio_test_dirty(f)) {
        entry = pte_mkdirty(entry);
    }
    if (write && !area_is_shared(vma)) {
        folio_add_new_anon_rmap(f, vma, addr, RMAP_EXCLUSIVE);
        folio_add_lru_vma(f, vma);
    } else {
        folio_add_file_rmap_ptes(f, pg, int(nr), vma);
    }
    u32 *ptep = vmf->pte;
    set_ptes(vma->mm, addr, ptep, entry, nr);
    for (unsigned i = 0; i < nr; i++)
        __update_mmu_cache(vma, addr + i * PAGE_SIZE, ptep + i);
}

vm_fault_t finish_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    mm_struct *mm = vma->mm;
    bool cow = (vmf->flags & FAULT_REQ_WRITE) && !area_is_shared(vma);
    page *pg = cow ? vmf->cow_page : vmf->page;
    folio *f = page_folio(pg);
    if (!area_is_shared(vma))
        if (vm_fault_t ret = check_stable_address_space(mm))
            return ret;
    // A folio reaching past the end of a file is mapped page by page, so that no entry maps
    // beyond the end (tmpfs keeps whole folios).
    bool needs_fallback = false;
    if (vma->file) {
        address_space *mapping = vma->file->f_mapping;
        if (mapping && !shmem_mapping(mapping)) {
            unsigned long size = (unsigned long)((i_size_read(mapping->host) + PAGE_SIZE - 1) >> PAGE_SHIFT);
            needs_fallback = folio_index(f) + folio_nr_pages(f) > size;
        }
    }
    if (!*vmf->pmd) {
        if (vmf->prealloc_pte)
            pmd_install(mm, vmf->pmd, &vmf->prealloc_pte);
        else if (__pte_alloc(mm, vmf->pmd))
            return VM_FAULT_OOM;
    }
    unsigned long nr_pages = folio_nr_pages(f);
    for (;;) {
        unsigned long addr = vmf->address;
        unsigned nr = 1;
        page *first = pg;
        if (nr_pages > 1 && !needs_fallback) {
            unsigned long idx = (unsigned long)(pg - &f->p);
            unsigned long area_off = vmf->pgoff - vma->pgoff;
            unsigned long pte_off = (vmf->address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
            if (!(area_off < idx || area_off + (nr_pages - idx) > vma_pages(vma) || pte_off < idx ||
                  pte_off + (nr_pages - idx) > PTRS_PER_PTE)) {
                nr = unsigned(nr_pages);
                addr = vmf->address - idx * PAGE_SIZE;
                first = folio_page(f, 0);
            }
        }
        vmf->pte = pte_offset_map_lock(mm, vmf->pmd, addr, &vmf->ptl);
        if (!vmf->pte)
            return VM_FAULT_NO_PAGE;
        if (nr == 1) {
            if (vmf_pte_changed(vmf)) {
                vmf_unlock(vmf);
                return VM_FAULT_NO_PAGE;
            }
        } else {
            bool busy = false;
            for (unsigned i = 0; i < nr && !busy; i++)
                busy = !pte_none(vmf->pte[i]);
            if (busy) {
                pte_unmap_unlock(vmf->pte, vmf->ptl);
                needs_fallback = true;
                continue;
            }
        }
        if (nr > 1)
            folio_ref_add(f, int(nr - 1));
        set_pte_range(vmf, f, first, nr, addr);
        unsigned counter = cow ? unsigned(MM_ANONPAGES) : mm_counter_file(f);
        add_mm_counter(mm, counter, long(nr));
        vmf_unlock(vmf);
        return 0;
    }
}

vm_fault_t do_page_mkwrite(vm_fault *vmf, folio *f)
{
    vm_area_struct *vma = vmf->vma;
    unsigned saved = vmf->flags;
    vmf->flags = FAULT_REQ_WRITE | FAULT_REQ_MKWRITE;
    // The pages of an active swap file are written by the swap code only.
    if (vma->file && (vma->file->f_inode->i_flags & INF_SWAPFILE))
        return VM_FAULT_BUS_ERROR;
    vm_fault_t ret = vma->ops->page_mkwrite(vmf);
    vmf->flags = saved;
    if (ret & (VM_FAULT_ERROR_OR_NOPAGE | VM_FAULT_PAGE_LOCKED))
        return ret;
    folio_lock(f);
    if (!folio_file_mapping(f)) {
        // Truncated meanwhile: the caller lets the access repeat.
        folio_unlock(f);
        return 0;
    }
    return ret | VM_FAULT_PAGE_LOCKED;
}

vm_fault_t fault_dirty_shared_page(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    folio *f = page_folio(vmf->page);
    bool page_mkwrite = vma->ops && vma->ops->page_mkwrite;
    bool dirtied = folio_mark_dirty(f);
    address_space *mapping = static_cast<address_space *>(
        reinterpret_cast<void *>(uintptr_t(f->p.mapping) & ~uintptr_t(PAGE_MAPPING_FLAGS)));
    folio_unlock(f);
    if (!page_mkwrite) {
        if (vma->file)
            file_update_time(vma->file);
        if (!dirtied)
            return 0;
    }
    if (mapping) {
        // Throttling may sleep for long: without the mmap lock when the fault may be retried,
        // the area's file pinned meanwhile.
        file *fpin = nullptr;
        unsigned allow = vmf->flags & (FAULT_REQ_MAY_RETRY | FAULT_REQ_RETRIED | FAULT_REQ_NO_WAIT);
        if (allow == FAULT_REQ_MAY_RETRY && vma->file) {
            fpin = get_file(vma->file);
            mmap_read_unlock(vma->mm);
        }
        balance_dirty_pages_ratelimited(mapping);
        if (fpin) {
            fput(fpin);
            return VM_FAULT_FINISHED;
        }
    }
    return 0;
}

namespace {

// Fault-around: the area's map_pages operation maps the cached pages of the 16-page window
// around the address that lie in the area and in the table of the address.
vm_fault_t do_fault_around(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    unsigned long pte_off = (vmf->address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
    unsigned long area_off = vmf->pgoff - vma->pgoff;
    unsigned long from_pte = pte_off & ~(fault_around_pages - 1);
    unsigned long lowest = pte_off - min(pte_off, area_off);
    from_pte = max(from_pte, lowest);
    unsigned long to_pte =
        min(min(from_pte + fault_around_pages, (unsigned long)PTRS_PER_PTE), pte_off + vma_pages(vma) - area_off);
    if (!*vmf->pmd) {
        vmf->prealloc_pte = pte_fragment_alloc(vma->mm, 0);
        if (!vmf->prealloc_pte)
            return VM_FAULT_OOM;
    }
    rcu_read_lock();
    vm_fault_t ret = vma->ops->map_pages(vmf, vmf->pgoff + from_pte - pte_off, vmf->pgoff + to_pte - pte_off - 1);
    rcu_read_unlock();
    return ret;
}

vm_fault_t do_read_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    if (vma->ops->map_pages && fault_around_pages > 1)
        if (vm_fault_t ret = do_fault_around(vmf))
            return ret;
    if (vm_fault_t ret = vmf_can_call_fault(vmf))
        return ret;
    vm_fault_t ret = __do_fault(vmf);
    if (ret & VM_FAULT_ERROR_NOPAGE_RETRY)
        return ret;
    ret |= finish_fault(vmf);
    folio *f = page_folio(vmf->page);
    folio_unlock(f);
    if (ret & VM_FAULT_ERROR_NOPAGE_RETRY)
        folio_put(f);
    return ret;
}

vm_fault_t do_cow_fault(vm_fault *vmf)
{
    if (vm_fault_t ret = vmf_can_call_fault(vmf))
        return ret;
    if (vm_fault_t ret = __vmf_anon_prepare(vmf))
        return ret;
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
    folio_set_uptodate(page_folio(copy));
    ret |= finish_fault(vmf);
    folio *f = page_folio(vmf->page);
    folio_unlock(f);
    folio_put(f);
    if (ret & VM_FAULT_ERROR_NOPAGE_RETRY)
        put_page(copy);
    return ret;
}

vm_fault_t do_shared_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    if (vm_fault_t ret = vmf_can_call_fault(vmf))
        return ret;
    vm_fault_t ret = __do_fault(vmf);
    if (ret & VM_FAULT_ERROR_NOPAGE_RETRY)
        return ret;
    folio *f = page_folio(vmf->page);
    // The file system is told before the page becomes writable, and may refuse.
    if (vma->ops->page_mkwrite) {
        folio_unlock(f);
        vm_fault_t tmp = do_page_mkwrite(vmf, f);
        if (!tmp || (tmp & VM_FAULT_ERROR_OR_NOPAGE)) {
            folio_put(f);
            return tmp;
        }
    }
    ret |= finish_fault(vmf);
    if (ret & VM_FAULT_ERROR_NOPAGE_RETRY) {
        folio_unlock(f);
        folio_put(f);
        return ret;
    }
    ret |= fault_dirty_shared_page(vmf);
    return ret;
}

// Out of line, like the swap-in fault: handle_mm_fault, which takes the anonymous fault in
// line, then saves only the registers that path needs.
noinline vm_fault_t do_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    vm_fault_t ret;
    if (!vma->ops->fault) {
        // Entries were to be filled when the area was made: whatever is there stays.
        if (!*vmf->pmd || !vmf_map_lock(vmf))
            return VM_FAULT_BUS_ERROR;
        ret = pte_none(*vmf->pte) ? VM_FAULT_BUS_ERROR : VM_FAULT_NO_PAGE;
        vmf_unlock(vmf);
    } else if (!(vmf->flags & FAULT_REQ_WRITE)) {
        ret = do_read_fault(vmf);
    } else if (!area_is_shared(vma)) {
        ret = do_cow_fault(vmf);
    } else {
        ret = do_shared_fault(vmf);
    }
    if (vmf->prealloc_pte) {
        pte_fragment_free(vmf->prealloc_pte, 0);
        vmf->prealloc_pte = nullptr;
    }
    return ret;
}

} // namespace

// ---- Write-protect faults -----------------------------------------------------------------

namespace {

// The entry made young and dirty, writable when the area is; the lock is released.
void wp_page_reuse(vm_fault *vmf, folio *)
{
    vm_area_struct *vma = vmf->vma;
    u32 entry = pte_mkdirty(pte_mkyoung(vmf->orig_pte));
    if (vma->flags & VM_WRITE)
        entry = pte_mkwrite(entry);
    if (ptep_set_access_flags(vma, vmf->address, vmf->pte, entry, 1))
        __update_mmu_cache(vma, vmf->address, vmf->pte);
    vmf_unlock(vmf);
    count_vm_event(PGREUSE);
}

// After a write notification: reuses the entry unless it changed meanwhile.
vm_fault_t finish_mkwrite_fault(vm_fault *vmf, folio *f)
{
    WARN_ON_ONCE(!area_is_shared(vmf->vma));
    if (!vmf_map_lock(vmf))
        return VM_FAULT_NO_PAGE;
    if (!pte_same(*vmf->pte, vmf->orig_pte)) {
        vmf_unlock(vmf);
        return VM_FAULT_NO_PAGE;
    }
    wp_page_reuse(vmf, f);
    return 0;
}

// The old page's bytes into the copy: the page itself, or for a raw frame mapping the user
// address read with faults disabled (a zero page and a warning when that cannot be read).
// False when the entry changed meanwhile (the access repeats).
bool wp_copy_user(page *dst, page *src, vm_fault *vmf)
{
    void *kaddr = page_address(dst);
    if (src) {
        copy_user_page(kaddr, page_address(src), vmf->address, dst);
        return true;
    }
    vm_area_struct *vma = vmf->vma;
    void *uaddr = reinterpret_cast<void *>(vmf->address & PAGE_MASK);
    bool locked = false;
    bool ok = true;
    // An old entry the hardware may not have made young: make it so first, so the copy does
    // not fault again on the accessed bit.
    if (!pte_young(vmf->orig_pte)) {
        if (!vmf_map_lock(vmf))
            return false;
        if (!pte_same(*vmf->pte, vmf->orig_pte)) {
            vmf_unlock(vmf);
            return false;
        }
        if (ptep_set_access_flags(vma, vmf->address, vmf->pte, pte_mkyoung(vmf->orig_pte), 0))
            __update_mmu_cache(vma, vmf->address, vmf->pte);
        // The change is this fault's own: the copy replaces the young entry.
        vmf->orig_pte = *vmf->pte;
        locked = true;
    }
    if (copy_from_user_nofault(kaddr, uaddr, PAGE_SIZE)) {
        if (!locked) {
            if (!vmf_map_lock(vmf))
                return false;
            if (!pte_same(*vmf->pte, vmf->orig_pte)) {
                vmf_unlock(vmf);
                return false;
            }
            locked = true;
            ok = !copy_from_user_nofault(kaddr, uaddr, PAGE_SIZE);
        } else {
            ok = false;
        }
        if (!ok) {
            WARN_ON_ONCE(1);
            memset(kaddr, 0, PAGE_SIZE);
        }
    }
    if (locked)
        vmf_unlock(vmf);
    flush_dcache_page(dst);
    return true;
}

// A private copy (a cleared page for the zero page) replaces the entry; the lock is not held.
vm_fault_t wp_page_copy(vm_fault *vmf, folio *old)
{
    vm_area_struct *vma = vmf->vma;
    mm_struct *mm = vma->mm;
    bool unshare = vmf->flags & FAULT_REQ_UNSHARE;
    if (vm_fault_t ret = __vmf_anon_prepare(vmf)) {
        if (old)
            folio_put(old);
        return ret;
    }
    folio *nf;
    if (pte_pfn(vmf->orig_pte) == zero_pfn) {
        nf = alloc_zeroed_user_folio(vmf->address);
    } else {
        page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
        nf = pg ? page_folio(pg) : nullptr;
        if (nf && !wp_copy_user(&nf->p, vmf->page, vmf)) {
            folio_put(nf);
            if (old)
                folio_put(old);
            return 0;
        }
    }
    if (!nf) {
        if (old)
            folio_put(old);
        return VM_FAULT_OOM;
    }
    folio_set_uptodate(nf);
    mmu_notifier_range range;
    mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, vmf->address, vmf->address + PAGE_SIZE);
    mmu_notifier_invalidate_range_start(&range);
    vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
    folio *drop = nf;
    bool copied = false;
    if (vmf->pte && pte_same(*vmf->pte, vmf->orig_pte)) {
        // The copy is an anonymous page of this address space; a file page it replaces leaves
        // its own count (an anonymous one is replaced one for one).
        if (!old) {
            inc_mm_counter(mm, MM_ANONPAGES);
        } else if (!folio_test_anon(old)) {
            dec_mm_counter(mm, mm_counter_file(old));
            inc_mm_counter(mm, MM_ANONPAGES);
        }
        u32 entry = pfn_pte(page_to_pfn(&nf->p), vma->page_prot);
        if (!unshare) {
            entry = pte_mkdirty(entry);
            if (vma->flags & VM_WRITE)
                entry = pte_mkwrite(entry);
        }
        // The old translation goes first; the old page's mapcount falls only after the entry
        // points at the new one.
        ptep_clear_flush(vma, vmf->address, vmf->pte);
        folio_add_new_anon_rmap(nf, vma, vmf->address, RMAP_EXCLUSIVE);
        folio_add_lru_vma(nf, vma);
        set_ptes(mm, vmf->address, vmf->pte, entry, 1);
        __update_mmu_cache(vma, vmf->address, vmf->pte);
        if (old)
            folio_remove_rmap_pte(old, vmf->page, vma);
        drop = old;
        copied = true;
    }
    if (vmf->pte)
        vmf_unlock(vmf);
    mmu_notifier_invalidate_range_end(&range);
    if (drop)
        folio_put(drop);
    if (old && copied) {
        free_swap_cache(old);
        folio_put(old);
    }
    return 0;
}

// Shared areas: the file system is told (page_mkwrite) before the page becomes writable.
vm_fault_t wp_page_shared(vm_fault *vmf, folio *f)
{
    vm_area_struct *vma = vmf->vma;
    folio_get(f);
    if (vma->ops && vma->ops->page_mkwrite) {
        vmf_unlock(vmf);
        vm_fault_t tmp = vmf_can_call_fault(vmf);
        if (tmp) {
            folio_put(f);
            return tmp;
        }
        tmp = do_page_mkwrite(vmf, f);
        if (!tmp || (tmp & VM_FAULT_ERROR_OR_NOPAGE)) {
            folio_put(f);
            return tmp;
        }
        tmp = finish_mkwrite_fault(vmf, f);
        if (tmp & VM_FAULT_ERROR_OR_NOPAGE) {
            folio_unlock(f);
            folio_put(f);
            return tmp;
        }
    } else {
        wp_page_reuse(vmf, f);
        folio_lock(f);
    }
    vm_fault_t ret = fault_dirty_shared_page(vmf);
    folio_put(f);
    return ret;
}

// A raw frame in a shared area: the area's notification slot decides, else plain reuse.
vm_fault_t wp_pfn_shared(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    if (vma->ops && vma->ops->pfn_mkwrite) {
        vmf_unlock(vmf);
        if (vm_fault_t ret = vmf_can_call_fault(vmf))
            return ret;
        vmf->flags |= FAULT_REQ_MKWRITE;
        vm_fault_t ret = vma->ops->pfn_mkwrite(vmf);
        if (ret & VM_FAULT_ERROR_OR_NOPAGE)
            return ret;
        return finish_mkwrite_fault(vmf, nullptr);
    }
    wp_page_reuse(vmf, nullptr);
    return 0;
}

// Whether the faulting mapping holds the anonymous folio's only reference, so that a write may
// reuse it (table lock held).  References of the local LRU batches are flushed first.
bool wp_can_reuse_anon_folio(folio *f, vm_area_struct *vma)
{
    if (folio_ref_count(f) > 3)
        return false;
    if (!folio_test_lru(f))
        lru_add_drain();
    if (folio_ref_count(f) > 1 + (folio_test_swapcache(f) ? 1 : 0))
        return false;
    if (!folio_trylock(f))
        return false;
    if (folio_test_swapcache(f))
        folio_free_swap(f);
    if (folio_ref_count(f) != 1) {
        folio_unlock(f);
        return false;
    }
    folio_move_anon_rmap(f, vma);
    folio_unlock(f);
    return true;
}

vm_fault_t do_wp_page(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    vmf->page = vm_normal_page(vma, vmf->address, vmf->orig_pte);
    folio *f = vmf->page ? page_folio(vmf->page) : nullptr;
    if (vma->flags & (VM_SHARED | VM_MAYSHARE))
        return f ? wp_page_shared(vmf, f) : wp_pfn_shared(vmf);
    if (f && folio_test_anon(f) && (PageAnonExclusive(vmf->page) || wp_can_reuse_anon_folio(f, vma))) {
        if (!PageAnonExclusive(vmf->page))
            vmf->page->flags |= 1ul << PG_owner_2;
        if (vmf->flags & FAULT_REQ_UNSHARE) {
            // The page stays read-only, now known to be this mapping's alone.
            vmf_unlock(vmf);
            return 0;
        }
        wp_page_reuse(vmf, f);
        return 0;
    }
    if (f)
        folio_get(f);
    vmf_unlock(vmf);
    return wp_page_copy(vmf, f);
}

// ---- Non-present entries ------------------------------------------------------------------

// A marker entry: a guard region, a poisoned page, or a write-protect marker left by a range
// that was write-protected while empty.
vm_fault_t handle_pte_marker(vm_fault *vmf, u32 marker)
{
    if (WARN_ON_ONCE(!marker))
        return VM_FAULT_BUS_ERROR;
    if (marker & PTE_MARKER_POISONED)
        return VM_FAULT_POISONED;
    if (marker & PTE_MARKER_GUARD)
        return VM_FAULT_SEGV;
    if (marker != PTE_MARKER_UFFD_WP)
        return VM_FAULT_BUS_ERROR;
    // Only the write-protect marker: nobody watches it here, so it goes, and the access then
    // faults on an empty entry.
    if (!vmf_map_lock(vmf))
        return 0;
    if (pte_same(*vmf->pte, vmf->orig_pte))
        ptep_get_and_clear(vmf->vma->mm, vmf->address, vmf->pte);
    vmf_unlock(vmf);
    return 0;
}

noinline vm_fault_t do_swap_page(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    softleaf_t entry = softleaf_from_pte(vmf->orig_pte);
    switch (softleaf_type(entry)) {
    case SOFTLEAF_MIGRATION_READ:
    case SOFTLEAF_MIGRATION_READ_EXCLUSIVE:
    case SOFTLEAF_MIGRATION_WRITE:
        migration_entry_wait(vma->mm, vmf->pmd, vmf->address);
        return 0;
    case SOFTLEAF_MARKER:
        return handle_pte_marker(vmf, softleaf_marker(entry));
    case SOFTLEAF_SWAP:
        break;
    default:
        print_bad_page_map(vma, vmf->address, vmf->orig_pte, nullptr, "pte");
        return VM_FAULT_BUS_ERROR;
    }
    // The swap area stays pinned against swapoff while its entry is read; an entry of an area
    // being removed ends the fault, and the access repeats.
    swap_info_struct *si = get_swap_device(entry);
    if (!si)
        return 0;
    mm_struct *mm = vma->mm;
    vm_fault_t ret = 0;
    folio *f = swap_cache_get_folio(entry);
    if (f) {
        swap_update_readahead(f, vma, vmf->address);
    } else {
        if (si->flags & SWP_SYNCHRONOUS_IO) {
            folio *n = __folio_alloc_noprof(GFP_HIGHUSER_MOVABLE, 0, 0, nullptr);
            if (n) {
                f = swapin_folio(entry, n);
                if (f != n)
                    folio_put(n);
            }
        } else {
            f = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vmf);
        }
        if (!f) {
            // No memory, or the slot was released: a changed entry means another fault won.
            if (vmf_map_lock(vmf)) {
                if (pte_same(*vmf->pte, vmf->orig_pte))
                    ret = VM_FAULT_OOM;
                vmf_unlock(vmf);
            }
            put_swap_device(si);
            return ret;
        }
        ret = VM_FAULT_MAJOR_IO;
        count_vm_event(PGMAJFAULT);
    }
    vm_fault_t lret = folio_lock_or_retry(f, vmf);
    if (lret & VM_FAULT_RETRY_LATER) {
        folio_put(f);
        put_swap_device(si);
        return ret | lret;
    }
    page *pg = folio_page(f, softleaf_offset(entry) & (folio_nr_pages(f) - 1));
    bool exclusive = false;
    u32 pte;
    if (!folio_matches_swap_entry(f, entry))
        goto out_page;
    if ((vmf->flags & FAULT_REQ_WRITE) && !folio_test_lru(f))
        lru_add_drain();
    if (!vmf_map_lock(vmf))
        goto out_page;
    if (!pte_same(*vmf->pte, vmf->orig_pte))
        goto out_nomap;
    if (!folio_test_uptodate(f)) {
        ret = VM_FAULT_BUS_ERROR;
        goto out_nomap;
    }
    BUG_ON(!folio_test_anon(f) && PageAnonExclusive(&f->p));
    BUG_ON(folio_test_anon(f) && PageAnonExclusive(pg));
    exclusive = pte_swp_exclusive(vmf->orig_pte);
    if (exclusive && folio_test_writeback(f) && (si->flags & SWP_STABLE_WRITES))
        exclusive = false;
    add_mm_counter(mm, MM_ANONPAGES, 1);
    add_mm_counter(mm, MM_SWAPENTS, -1);
    pte = pfn_pte(page_to_pfn(pg), vma->page_prot);
    if (exclusive || folio_ref_count(f) == 1) {
        exclusive = true;
        if (vma->flags & VM_WRITE) {
            pte = pte_mkwrite(pte);
            if (vmf->flags & FAULT_REQ_WRITE) {
                pte = pte_mkdirty(pte);
                vmf->flags &= ~FAULT_REQ_WRITE;
            }
        }
    }
    vmf->orig_pte = pte;
    if (!folio_test_anon(f)) {
        folio_add_new_anon_rmap(f, vma, vmf->address, exclusive ? RMAP_EXCLUSIVE : RMAP_NONE);
        folio_put_swap(f, nullptr);
    } else {
        folio_add_anon_rmap_pte(f, pg, vma, vmf->address, exclusive ? RMAP_EXCLUSIVE : RMAP_NONE);
        folio_put_swap(f, pg);
    }
    set_ptes(mm, vmf->address, vmf->pte, pte, 1);
    // The cached copy goes when nothing is gained by keeping it.
    if (folio_test_swapcache(f) &&
        ((si->flags & SWP_SYNCHRONOUS_IO) || vm_swap_full() || (vma->flags & VM_LOCKED) || folio_test_mlocked(f) ||
         ((vmf->flags & FAULT_REQ_WRITE) && folio_ref_count(f) == folio_mapcount(f) + int(folio_nr_pages(f)))))
        folio_free_swap(f);
    folio_unlock(f);
    if (vmf->flags & FAULT_REQ_WRITE) {
        ret |= do_wp_page(vmf);
        if (ret & VM_FAULT_ERROR_MASK)
            ret &= VM_FAULT_ERROR_MASK;
    } else {
        __update_mmu_cache(vma, vmf->address, vmf->pte);
        vmf_unlock(vmf);
    }
    put_swap_device(si);
    return ret;
out_nomap:
    vmf_unlock(vmf);
out_page:
    if (folio_test_swapcache(f))
        folio_free_swap(f);
    folio_unlock(f);
    folio_put(f);
    put_swap_device(si);
    return ret;
}

// ---- The fault ----------------------------------------------------------------------------

// The request's words, set one by one: as one aggregate it is cleared through memset.
__always_inline void vmf_init(vm_fault *vmf, vm_area_struct *vma, unsigned long address, unsigned flags, u32 *pmd,
                              u32 orig_pte, u32 *pte, spinlock_t *ptl)
{
    vmf->vma = vma;
    vmf->gfp_mask = GFP_KERNEL;
    if (vma->file && vma->file->f_mapping)
        vmf->gfp_mask = mapping_gfp_mask(vma->file->f_mapping) | __GFP_IO | __GFP_FS;
    vmf->address = address & PAGE_MASK;
    vmf->real_address = address;
    vmf->pgoff = ((vmf->address - vma->start) >> PAGE_SHIFT) + vma->pgoff;
    vmf->flags = flags;
    vmf->pmd = pmd;
    vmf->orig_pte = orig_pte;
    vmf->cow_page = nullptr;
    vmf->page = nullptr;
    vmf->pte = pte;
    vmf->ptl = ptl;
    vmf->prealloc_pte = nullptr;
}

vm_fault_t __handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned flags)
{
    mm_struct *mm = vma->mm;
    if (!mm->pgd)
        return VM_FAULT_OOM;
    u32 *pmdp = pgd_offset(mm, address);
    u32 pmd = READ_ONCE(*pmdp);
    if (pmd && pmd <= ~PAGE_MASK)
        return 0;
    u32 pmdval = 0;
    u32 *pte = nullptr, *first_pte = nullptr;
    u32 orig_pte = 0;
    spinlock_t *ptl = nullptr;
    if (!pmd) {
        flags &= ~FAULT_REQ_ORIG_PTE_VALID;
    } else {
        // A bad directory entry is reported and cleared: the hardware retries.  The mmap lock
        // keeps the table, so the entry is read before the map's read section, which the
        // paths for an entry that is not empty enter and leave (an empty one needs none).
        pmdval = pmd;
        pte = table_entry_mmap_locked(pmdp, pmd, address & PAGE_MASK);
        if (!pte)
            return 0;
        first_pte = pte;
        orig_pte = READ_ONCE(*pte);
        flags |= FAULT_REQ_ORIG_PTE_VALID;
        if (pte_none(orig_pte)) {
            pte = nullptr;
        } else {
            rcu_read_lock_inline(); // the map of pte_offset_map_rw_nolock
            ptl = pte_lockptr(mm, pmdp);
        }
    }
    // The anonymous fault has a request of its own, which no call outside this file sees on
    // the console: its words stay in registers.
    if (!pte && vma_is_anonymous(vma)) {
        vm_fault avmf;
        vmf_init(&avmf, vma, address, flags, pmdp, orig_pte, nullptr, nullptr);
        return do_anonymous_page(&avmf, first_pte, pmdval);
    }
    vm_fault vmf;
    vmf_init(&vmf, vma, address, flags, pmdp, orig_pte, pte, ptl);
    if (!vmf.pte)
        return do_fault(&vmf);
    if (!pte_present(vmf.orig_pte)) {
        pte_unmap(vmf.pte);
        vmf.pte = nullptr;
        return do_swap_page(&vmf);
    }
    spin_lock(vmf.ptl);
    u32 entry = *vmf.pte;
    if (READ_ONCE(*vmf.pmd) != pmdval || !pte_same(entry, vmf.orig_pte)) {
        vmf_unlock(&vmf);
        return 0;
    }
    if (vmf.flags & (FAULT_REQ_WRITE | FAULT_REQ_UNSHARE)) {
        if (!pte_write(entry))
            return do_wp_page(&vmf);
        if (vmf.flags & FAULT_REQ_WRITE)
            entry = pte_mkdirty(entry);
    }
    entry = pte_mkyoung(entry);
    if (ptep_set_access_flags(vma, vmf.address, vmf.pte, entry, vmf.flags & FAULT_REQ_WRITE))
        __update_mmu_cache(vma, vmf.address, vmf.pte);
    else if (!(vmf.flags & FAULT_REQ_RETRIED) && (vmf.flags & FAULT_REQ_WRITE))
        hash__flush_tlb_page(mm, vmf.address); // a stale read-only translation may remain
    vmf_unlock(&vmf);
    return 0;
}

// Refused flag combinations: SEGV (with a warning), or the flags the fault proceeds with.
bool sanitize_fault_flags(const vm_area_struct *vma, unsigned *flags)
{
    if (*flags & FAULT_REQ_UNSHARE) {
        if (WARN_ON_ONCE(*flags & FAULT_REQ_WRITE))
            return false;
        if (!is_cow_mapping(vma->flags))
            *flags &= ~FAULT_REQ_UNSHARE;
    } else if (*flags & FAULT_REQ_WRITE) {
        // Both rights, the usual write: neither check below can fire.
        constexpr unsigned long write_rights = VM_WRITE | VM_MAYWRITE;
        if (likely((vma->flags & write_rights) == write_rights))
            return true;
        if (WARN_ON_ONCE(!(vma->flags & VM_MAYWRITE)))
            return false;
        // A forced write (no write right) is served only as a private copy.
        if (WARN_ON_ONCE(!(vma->flags & VM_WRITE) && !is_cow_mapping(vma->flags)))
            return false;
    }
    return true;
}

} // namespace

// ---- Finding the area ---------------------------------------------------------------------

namespace {

// After a failed try of the mmap lock: a kernel access that cannot recover gives up, anything
// else waits for the lock (killably).
noinline bool fault_lock_wait(mm_struct *mm, pt_regs *regs, bool write)
{
    if (regs && !user_mode(regs) && !search_exception_tables(regs->nip))
        return false;
    return !(write ? mmap_write_lock_killable(mm) : mmap_read_lock_killable(mm));
}

// The mmap lock taken: for a kernel access that cannot recover, only without waiting.
bool fault_lock(mm_struct *mm, pt_regs *regs, bool write)
{
    if (write ? down_write_trylock(&mm->mmap_lock) : mmap_read_trylock(mm))
        return true;
    return fault_lock_wait(mm, regs, write);
}

} // namespace

vm_area_struct *lock_mm_and_find_vma(mm_struct *mm, unsigned long address, pt_regs *regs)
{
    return lock_mm_and_find_vma_inline(mm, address, regs);
}

vm_area_struct *lock_mm_and_find_vma_wait(mm_struct *mm, unsigned long address, pt_regs *regs)
{
    if (!fault_lock_wait(mm, regs, false))
        return nullptr;
    vm_area_struct *vma = find_vma(mm, address);
    if (vma && vma->start <= address)
        return vma;
    return lock_mm_and_find_vma_below(mm, address, regs, vma);
}

// A fault below a stack area grows the stack down to it, under the write lock.
vm_area_struct *lock_mm_and_find_vma_below(mm_struct *mm, unsigned long address, pt_regs *regs, vm_area_struct *vma)
{
    if (!vma || !(vma->flags & VM_GROWSDOWN)) {
        mmap_read_unlock(mm);
        return nullptr;
    }
    mmap_read_unlock(mm);
    if (!fault_lock(mm, regs, true))
        return nullptr;
    vma = find_vma(mm, address);
    if (vma && (vma->start <= address || ((vma->flags & VM_GROWSDOWN) && !expand_stack_locked(vma, address)))) {
        mmap_write_downgrade(mm);
        return vma;
    }
    mmap_write_unlock(mm);
    return nullptr;
}

vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned flags, pt_regs *)
{
    __set_current_state(TASK_RUNNING);
    // The area may be gone once a handler released the mmap lock: what the end needs of it is
    // read now.
    bool droppable = vma->flags & VM_DROPPABLE;
    vm_fault_t ret = sanitize_fault_flags(vma, &flags) ? __handle_mm_fault(vma, address, flags) : VM_FAULT_SEGV;
    if (likely(ret == VM_FAULT_ACCOUNTED))
        return 0;
    // Pages of a droppable area may simply be missing: never an out-of-memory kill for them.
    if (droppable)
        ret &= ~VM_FAULT_OOM;
    if (ret & VM_FAULT_RETRY_LATER)
        return ret;
    count_vm_event(PGFAULT);
    if (ret & VM_FAULT_ERROR_MASK)
        return ret;
    count_task_fault((ret & VM_FAULT_MAJOR_IO) || (flags & FAULT_REQ_RETRIED));
    return ret;
}

} // namespace vorel
