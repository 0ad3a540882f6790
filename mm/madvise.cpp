// Memory advice: madvise and process_madvise.  A request names a range and a behaviour; the
// behaviour is applied area by area over the range, gaps are skipped and reported as -ENOMEM
// once the areas around them were advised.  Flag advices change area flags (splitting and
// merging areas) under the mmap lock held for writing; every other advice holds it for reading
// and acts on the page tables and folios: reading ahead, dropping pages (one TLB gather shared
// by all areas of a request), lazily freeing anonymous pages, moving pages toward reclaim,
// punching holes in the backing file, pre-faulting, and guard regions (marker entries that make
// any access to a page a segmentation fault without an area of its own).  An advice that
// releases the lock around a file operation marks the request, after which the walk trusts no
// area pointer it held.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fadvise.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/kernel.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmu_gather.h>
#include <vorel/mmu_notifier.h>
#include <vorel/namei.h>
#include <vorel/pagemap.h>
#include <vorel/pagewalk.h>
#include <vorel/pgtable.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/ptrace.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/softleaf.h>
#include <vorel/swap.h>
#include <vorel/syscalls.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>
#include <vorel/uio.h>
#include <vorel/xarray.h>

#include "internal.h"
#include "swap.h"
#include "vma.h"

namespace vorel {

namespace {

// How a request holds the mmap lock.  There is no per-area lock in this system: the area mode
// takes the mmap lock for reading.
enum madvise_lock_mode : int {
    MADVISE_NO_LOCK = 0,
    MADVISE_MMAP_READ_LOCK = 1,
    MADVISE_MMAP_WRITE_LOCK = 2,
    MADVISE_VMA_READ_LOCK = 3,
};

struct advice_request {
    mm_struct *mm;
    int behavior;
    mmu_gather *tlb; // shared by the dropping advices, else null
    madvise_lock_mode lock_mode;
    unsigned long start, end; // the part of the current area being advised
    vm_area_struct *prev, *vma;
    bool lock_dropped; // the advice released the mmap lock: prev and vma are stale
};

// The walks a guard install tries before it gives the restart code, so that user space repeats
// the call once the locks were released.
constexpr int GUARD_INSTALL_TRIES = 3;
// Entries between reschedule checks of the reclaim walks.
constexpr unsigned COLD_BATCH = 32;

// A length rounded up to whole pages, in the width of an address (so it may wrap to 0).
size_t page_round(size_t len) { return (len + PAGE_SIZE - 1) & PAGE_MASK; }

bool madvise_behavior_valid(int behavior)
{
    switch (behavior) {
    case ADV_NORMAL:
    case ADV_RANDOM:
    case ADV_SEQUENTIAL:
    case ADV_WILLNEED:
    case ADV_DONTNEED:
    case ADV_FREE:
    case ADV_REMOVE:
    case ADV_DONTFORK:
    case ADV_DOFORK:
    case ADV_DONTDUMP:
    case ADV_DODUMP:
    case ADV_WIPEONFORK:
    case ADV_KEEPONFORK:
    case ADV_COLD:
    case ADV_PAGEOUT:
    case ADV_POPULATE_READ:
    case ADV_POPULATE_WRITE:
    case ADV_DONTNEED_LOCKED:
    case ADV_GUARD_INSTALL:
    case ADV_GUARD_REMOVE:
        return true;
    default:
        return false;
    }
}

madvise_lock_mode get_lock_mode(int behavior)
{
    switch (behavior) {
    case ADV_WILLNEED:
    case ADV_REMOVE:
    case ADV_COLD:
    case ADV_PAGEOUT:
    case ADV_POPULATE_READ:
    case ADV_POPULATE_WRITE:
        return MADVISE_MMAP_READ_LOCK;
    case ADV_DONTNEED:
    case ADV_FREE:
    case ADV_DONTNEED_LOCKED:
    case ADV_GUARD_INSTALL:
    case ADV_GUARD_REMOVE:
        return MADVISE_VMA_READ_LOCK;
    default:
        return MADVISE_MMAP_WRITE_LOCK;
    }
}

bool is_dropping_advice(int behavior)
{
    return behavior == ADV_DONTNEED || behavior == ADV_FREE || behavior == ADV_DONTNEED_LOCKED;
}

bool is_populate_advice(int behavior) { return behavior == ADV_POPULATE_READ || behavior == ADV_POPULATE_WRITE; }

int madvise_lock(advice_request *req)
{
    req->lock_mode = get_lock_mode(req->behavior);
    switch (req->lock_mode) {
    case MADVISE_MMAP_WRITE_LOCK:
        if (mmap_write_lock_killable(req->mm))
            return -EINTR;
        break;
    case MADVISE_MMAP_READ_LOCK:
    case MADVISE_VMA_READ_LOCK:
        mmap_read_lock(req->mm);
        break;
    case MADVISE_NO_LOCK:
        break;
    }
    return 0;
}

void madvise_unlock(advice_request *req)
{
    switch (req->lock_mode) {
    case MADVISE_MMAP_WRITE_LOCK:
        mmap_write_unlock(req->mm);
        break;
    case MADVISE_MMAP_READ_LOCK:
    case MADVISE_VMA_READ_LOCK:
        mmap_read_unlock(req->mm);
        break;
    case MADVISE_NO_LOCK:
        break;
    }
}

void madvise_init_tlb(advice_request *req, mmu_gather *tlb)
{
    if (is_dropping_advice(req->behavior)) {
        req->tlb = tlb;
        tlb_gather_mmu(tlb, req->mm);
    } else {
        req->tlb = nullptr;
    }
}

void madvise_finish_tlb(advice_request *req)
{
    if (req->tlb)
        tlb_finish_mmu(req->tlb);
}

// The walker's lock mode for a request's lock mode.
page_walk_lock get_walk_lock(madvise_lock_mode mode)
{
    switch (mode) {
    case MADVISE_VMA_READ_LOCK:
    case MADVISE_MMAP_READ_LOCK:
        return PGWALK_RDLOCK;
    default:
        WARN_ON_ONCE(1);
        return PGWALK_RDLOCK;
    }
}

// The range check: true when the call does nothing more, with its result in *err (0 for an
// empty range, -EINVAL for a bad behaviour, an unaligned start or a range that wraps).
bool madvise_should_skip(unsigned long start, size_t len_in, int behavior, int *err)
{
    if (!madvise_behavior_valid(behavior) || (start & ~PAGE_MASK)) {
        *err = -EINVAL;
        return true;
    }
    size_t len = page_round(len_in);
    if (len_in && !len) {
        *err = -EINVAL;
        return true;
    }
    unsigned long end = start + len;
    if (end < start) {
        *err = -EINVAL;
        return true;
    }
    if (end == start) {
        *err = 0;
        return true;
    }
    return false;
}

// The file's owner (or a holder of the capability over it) and whoever may write it may have
// its pages paged out.
bool can_do_file_pageout(vm_area_struct *vma)
{
    if (!vma->file)
        return false;
    struct file *file = vma->file;
    inode *ino = file->f_inode;
    mnt_idmap *idmap = file->f_path.mnt ? file->f_path.mnt->mnt_idmap : &nop_mnt_idmap;
    return inode_owner_or_capable(idmap, ino) || inode_permission(idmap, ino, PERM_WRITE) == 0;
}

// ---- Flag advices ---------------------------------------------------------------------------

int madvise_update_vma(advice_request *req, unsigned long new_flags)
{
    vm_area_struct *vma = req->vma;
    if (new_flags == vma->flags) {
        req->prev = vma;
        return 0;
    }
    VMA_ITERATOR(vmi, req->mm, req->start);
    if (vma_find(&vmi, req->end) != vma)
        return -ENOMEM; // cannot happen: the walk found the area under the same lock
    vma = vma_modify_flags(&vmi, req->prev, vma, req->start, req->end, &new_flags);
    if (IS_ERR(vma))
        return int(PTR_ERR(vma));
    WRITE_ONCE(vma->flags, new_flags);
    req->vma = vma;
    req->prev = vma;
    return 0;
}

int madvise_flag_advice(advice_request *req)
{
    vm_area_struct *vma = req->vma;
    unsigned long flags = vma->flags;
    switch (req->behavior) {
    case ADV_NORMAL:
        flags &= ~(VM_SEQ_READ | VM_RAND_READ);
        break;
    case ADV_RANDOM:
        flags = (flags & ~VM_SEQ_READ) | VM_RAND_READ;
        break;
    case ADV_SEQUENTIAL:
        flags = (flags & ~VM_RAND_READ) | VM_SEQ_READ;
        break;
    case ADV_DONTFORK:
        flags |= VM_DONTCOPY;
        break;
    case ADV_DOFORK:
        if (flags & VM_SPECIAL)
            return -EINVAL;
        flags &= ~VM_DONTCOPY;
        break;
    case ADV_DONTDUMP:
        flags |= VM_DONTDUMP;
        break;
    case ADV_DODUMP:
        if (flags & (VM_SPECIAL | VM_DROPPABLE))
            return -EINVAL;
        flags &= ~VM_DONTDUMP;
        break;
    case ADV_WIPEONFORK:
        if (vma->file || (flags & VM_SHARED))
            return -EINVAL;
        flags |= VM_WIPEONFORK;
        break;
    case ADV_KEEPONFORK:
        if (flags & VM_DROPPABLE)
            return -EINVAL;
        flags &= ~VM_WIPEONFORK;
        break;
    }
    int error = madvise_update_vma(req, flags);
    // A split that could not get memory: the caller may try again.
    return error == -ENOMEM ? -EAGAIN : error;
}

// ---- Reading ahead --------------------------------------------------------------------------

// The swap entries of an anonymous area: each starts its read into the swap cache.
int swapin_walk_pmd_entry(u32 *pmd, unsigned long start, unsigned long end, mm_walk *walk)
{
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        // The table is mapped per entry: the read may sleep.
        u32 *ptep = pte_offset_map(pmd, addr);
        if (!ptep)
            return 0;
        u32 pte = READ_ONCE(*ptep);
        pte_unmap(ptep);
        softleaf_t entry = softleaf_from_pte(pte);
        if (!softleaf_is_swap(entry))
            continue;
        folio *f = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, static_cast<swap_iocb **>(walk->private_));
        if (f)
            folio_put(f);
    }
    return 0;
}

constexpr mm_walk_ops swapin_walk_ops = {.pmd_entry = swapin_walk_pmd_entry, .walk_lock = PGWALK_RDLOCK};

// The swapped-out pages of a shared-memory file's range: each is read into the swap cache.
void shmem_swapin_range(vm_area_struct *vma, unsigned long start, unsigned long end, address_space *mapping)
{
    unsigned long index = vma->pgoff + ((start - vma->start) >> PAGE_SHIFT);
    unsigned long last = vma->pgoff + ((end - vma->start) >> PAGE_SHIFT) - 1;
    swap_iocb *splug = nullptr;
    while (index <= last) {
        void *entry = xa_find(&mapping->page_array, &index, last, XA_PRESENT);
        if (!entry)
            break;
        if (xa_is_value(entry)) {
            folio *f = read_swap_cache_async(softleaf_t{u32(xa_to_value(entry))}, GFP_HIGHUSER_MOVABLE, &splug);
            if (f)
                folio_put(f);
        }
        if (index == last)
            break;
        index++;
        cond_resched();
    }
    swap_read_unplug(splug);
}

int madvise_willneed(advice_request *req)
{
    vm_area_struct *vma = req->vma;
    struct file *file = vma->file;
    if (!file) {
        swap_iocb *splug = nullptr;
        mm_walk_ops ops = swapin_walk_ops;
        ops.walk_lock = get_walk_lock(req->lock_mode);
        walk_page_range_vma(vma, req->start, req->end, &ops, &splug);
        swap_read_unplug(splug);
        lru_add_drain();
        return 0;
    }
    if (shmem_mapping(file->f_mapping)) {
        shmem_swapin_range(vma, req->start, req->end, file->f_mapping);
        lru_add_drain();
        return 0;
    }
    // The file's own readahead, without the mmap lock: the read may wait for I/O.
    loff_t offset = loff_t(req->start - vma->start) + (loff_t(vma->pgoff) << PAGE_SHIFT);
    loff_t length = loff_t(req->end - req->start);
    req->lock_dropped = true;
    get_file(file);
    mmap_read_unlock(req->mm);
    vfs_fadvise(file, offset, length, POSIX_FADV_WILLNEED);
    fput(file);
    mmap_read_lock(req->mm);
    return 0;
}

// ---- Removing the backing store -------------------------------------------------------------

int madvise_remove(advice_request *req)
{
    vm_area_struct *vma = req->vma;
    req->lock_dropped = true;
    if (vma->flags & VM_LOCKED)
        return -EINVAL;
    struct file *file = vma->file;
    if (!file || !file->f_mapping || !file->f_mapping->host)
        return -EINVAL;
    if (!is_shared_maywrite(vma->flags))
        return -EACCES;
    loff_t offset = loff_t(req->start - vma->start) + (loff_t(vma->pgoff) << PAGE_SHIFT);
    get_file(file);
    mmap_read_unlock(req->mm);
    int error = vfs_fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, loff_t(req->end - req->start));
    fput(file);
    mmap_read_lock(req->mm);
    return error;
}

// ---- Dropping and lazily freeing ------------------------------------------------------------

struct free_walk {
    mmu_gather *tlb;
};

// Clears the accessed and dirty bits of nr entries from ptep and records them in the gather
// when any had one.
void clear_young_dirty_run(mmu_gather *tlb, u32 *ptep, unsigned nr, unsigned long addr, u32 clear)
{
    bool any = false;
    for (unsigned i = 0; i < nr; i++)
        any = any || (READ_ONCE(ptep[i]) & clear);
    if (!any)
        return;
    for (unsigned i = 0; i < nr; i++)
        pte_update(&ptep[i], clear, 0);
    tlb_remove_tlb_entries(tlb, ptep, nr, addr);
}

int madvise_free_pte_range(u32 *pmd, unsigned long addr, unsigned long end, mm_walk *walk)
{
    mmu_gather *tlb = static_cast<free_walk *>(walk->private_)->tlb;
    vm_area_struct *vma = walk->vma;
    mm_struct *mm = walk->mm;
    spinlock_t *ptl;
    u32 *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return 0;
    long nr_swap = 0;
    u32 *ptep = start_pte;
    for (unsigned nr = 1; addr < end; ptep += nr, addr += nr * PAGE_SIZE) {
        nr = 1;
        u32 pte = READ_ONCE(*ptep);
        unsigned max_nr = unsigned((end - addr) >> PAGE_SHIFT);
        if (pte_none(pte))
            continue;
        if (!pte_present(pte)) {
            softleaf_t entry = softleaf_from_pte(pte);
            if (softleaf_is_swap(entry)) {
                nr = swap_pte_batch(ptep, max_nr, pte);
                nr_swap += nr;
                swap_put_entries_direct(entry, int(nr));
                for (unsigned i = 0; i < nr; i++)
                    ptep_get_and_clear(mm, addr + i * PAGE_SIZE, ptep + i);
            } else if (softleaf_is_poison_marker(entry) || softleaf_type(entry) == SOFTLEAF_HWPOISON) {
                ptep_get_and_clear(mm, addr, ptep);
            }
            continue;
        }
        folio *f = vm_normal_folio(vma, addr, pte);
        if (!f)
            continue;
        if (folio_test_large(f)) {
            nr = folio_pte_batch(f, ptep, pte, max_nr);
            // Part of a large folio: it cannot be split here, so it is left as it is.
            if (nr < folio_nr_pages(f))
                continue;
        }
        if (folio_test_swapcache(f) || folio_test_dirty(f)) {
            if (!folio_trylock(f))
                continue;
            if (folio_mapcount(f) != int(folio_nr_pages(f))) {
                folio_unlock(f);
                continue;
            }
            if (folio_test_swapcache(f) && !folio_free_swap(f)) {
                folio_unlock(f);
                continue;
            }
            folio_clear_dirty(f);
            folio_unlock(f);
        }
        clear_young_dirty_run(tlb, ptep, nr, addr, _PAGE_ACCESSED | _PAGE_DIRTY);
        folio_mark_lazyfree(f);
    }
    if (nr_swap)
        add_mm_counter(mm, MM_SWAPENTS, -nr_swap);
    pte_unmap_unlock(start_pte, ptl);
    cond_resched();
    return 0;
}

int madvise_free_single_vma(advice_request *req)
{
    vm_area_struct *vma = req->vma;
    // Only plain anonymous memory can be freed lazily: file pages would be lost.
    if (!vma_is_anonymous(vma))
        return -EINVAL;
    mm_struct *mm = req->mm;
    lru_add_drain();
    update_hiwater_rss(mm);
    mmu_notifier_range range;
    mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, req->start, req->end);
    mmu_notifier_invalidate_range_start(&range);
    tlb_update_vma_flags(req->tlb, vma);
    free_walk fw = {req->tlb};
    mm_walk_ops ops = {.pmd_entry = madvise_free_pte_range, .walk_lock = get_walk_lock(req->lock_mode)};
    walk_page_range_vma(vma, req->start, req->end, &ops, &fw);
    mmu_notifier_invalidate_range_end(&range);
    return 0;
}

int madvise_dontneed_free(advice_request *req)
{
    vm_area_struct *vma = req->vma;
    int behavior = req->behavior;
    if (vma->flags & VM_PFNMAP)
        return -EINVAL;
    if ((vma->flags & VM_LOCKED) && behavior != ADV_DONTNEED_LOCKED)
        return -EINVAL;
    if (req->start == req->end)
        return 0;
    if (behavior == ADV_FREE)
        return madvise_free_single_vma(req);
    // Private copies go too; guard markers stay.
    zap_details details = {.single_folio = nullptr, .skip_cows = false, .zap_flags = 0};
    zap_vma_range_batched(req->tlb, vma, req->start, req->end - req->start, &details);
    return 0;
}

// ---- Deactivating and paging out ------------------------------------------------------------

struct cold_walk {
    mmu_gather *tlb;
    bool pageout;
    list_head *folio_list; // the folios isolated for page-out
};

int madvise_cold_or_pageout_pte_range(u32 *pmd, unsigned long addr, unsigned long end, mm_walk *walk)
{
    auto *cw = static_cast<cold_walk *>(walk->private_);
    vm_area_struct *vma = walk->vma;
    mm_struct *mm = walk->mm;
    bool pageout = cw->pageout;
    if (fatal_signal_pending(current))
        return -EINTR;
    bool anon_only = pageout && vma->file && !can_do_file_pageout(vma);
restart:
    spinlock_t *ptl;
    u32 *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start_pte)
        return 0;
    u32 *ptep = start_pte;
    unsigned batch = 0;
    for (unsigned nr = 1; addr < end; ptep += nr, addr += nr * PAGE_SIZE) {
        nr = 1;
        if (++batch == COLD_BATCH) {
            batch = 0;
            if (need_resched()) {
                pte_unmap_unlock(start_pte, ptl);
                cond_resched();
                goto restart;
            }
        }
        u32 pte = READ_ONCE(*ptep);
        if (!pte_present(pte))
            continue;
        folio *f = vm_normal_folio(vma, addr, pte);
        if (!f)
            continue;
        if (folio_test_large(f)) {
            unsigned max_nr = unsigned((end - addr) >> PAGE_SHIFT);
            nr = folio_pte_batch(f, ptep, pte, max_nr);
            if (nr < folio_nr_pages(f)) {
                // Not mapped whole by this run, and large folios cannot be split here.
                if (anon_only && (!folio_test_anon(f) || folio_mapcount(f) > 1))
                    continue;
                if (folio_trylock(f))
                    folio_unlock(f);
                continue;
            }
        }
        if (!folio_test_lru(f) || folio_mapcount(f) != int(folio_nr_pages(f)))
            continue;
        if (anon_only && !folio_test_anon(f))
            continue;
        if (!pageout)
            clear_young_dirty_run(cw->tlb, ptep, nr, addr, _PAGE_ACCESSED);
        folio_clear_referenced(f);
        if (folio_test_active(f))
            folio_set_workingset(f);
        if (pageout) {
            if (folio_isolate_lru(f)) {
                if (folio_test_unevictable(f))
                    folio_putback_lru(f);
                else
                    list_add(&f->p.lru, cw->folio_list);
            }
        } else {
            folio_deactivate(f);
        }
    }
    pte_unmap_unlock(start_pte, ptl);
    cond_resched();
    return 0;
}

bool can_madv_lru_vma(const vm_area_struct *vma) { return !(vma->flags & (VM_LOCKED | VM_PFNMAP | VM_HUGETLB)); }

int madvise_cold_or_pageout(advice_request *req)
{
    vm_area_struct *vma = req->vma;
    bool pageout = req->behavior == ADV_PAGEOUT;
    if (!can_madv_lru_vma(vma))
        return -EINVAL;
    // A file others may share, which the caller could not write back itself, is left alone.
    if (pageout && vma->file && (vma->flags & VM_MAYSHARE) && !can_do_file_pageout(vma))
        return 0;
    lru_add_drain();
    LIST_HEAD(folio_list);
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, req->mm);
    tlb_update_vma_flags(&tlb, vma);
    cold_walk cw = {&tlb, pageout, &folio_list};
    mm_walk_ops ops = {.pmd_entry = madvise_cold_or_pageout_pte_range, .walk_lock = get_walk_lock(req->lock_mode)};
    walk_page_range_vma(vma, req->start, req->end, &ops, &cw);
    tlb_finish_mmu(&tlb);
    if (!list_empty(&folio_list))
        reclaim_pages(&folio_list);
    return 0;
}

// ---- Guard regions --------------------------------------------------------------------------

constexpr u32 guard_marker_pte() { return softleaf_to_pte(softleaf_mk(SWP_PTE_MARKER, PTE_MARKER_GUARD), false); }
static_assert(guard_marker_pte() == 0x4f8);

bool is_guard_pte_marker(u32 pte) { return softleaf_is_guard_marker(softleaf_from_pte(pte)); }

bool is_valid_guard_vma(const vm_area_struct *vma, bool allow_locked)
{
    unsigned long disallowed = VM_SPECIAL | VM_HUGETLB;
    if (!allow_locked)
        disallowed |= VM_LOCKED;
    return !(vma->flags & disallowed);
}

// The upper levels never hold a mapping of their own on this system: walk on.
int guard_install_pud_entry(u32 *, unsigned long, unsigned long, mm_walk *) { return 0; }
int guard_install_pmd_entry(u32 *, unsigned long, unsigned long, mm_walk *) { return 0; }

// An entry that is not empty: a guard marker already there counts, anything else ends the walk
// so that the range is zapped first.
int guard_install_pte_entry(u32 *ptep, unsigned long, unsigned long, mm_walk *walk)
{
    if (is_guard_pte_marker(READ_ONCE(*ptep))) {
        (*static_cast<unsigned long *>(walk->private_))++;
        return 0;
    }
    return 1;
}

int guard_install_set_pte(unsigned long, unsigned long, u32 *ptep, mm_walk *walk)
{
    *ptep = guard_marker_pte();
    (*static_cast<unsigned long *>(walk->private_))++;
    return 0;
}

int guard_remove_pud_entry(u32 *, unsigned long, unsigned long, mm_walk *) { return 0; }
int guard_remove_pmd_entry(u32 *, unsigned long, unsigned long, mm_walk *) { return 0; }

int guard_remove_pte_entry(u32 *ptep, unsigned long addr, unsigned long, mm_walk *walk)
{
    if (is_guard_pte_marker(READ_ONCE(*ptep))) {
        ptep_get_and_clear(walk->mm, addr, ptep);
        __update_mmu_cache(walk->vma, addr, ptep);
    }
    return 0;
}

int madvise_guard_install(advice_request *req)
{
    vm_area_struct *vma = req->vma;
    if (!is_valid_guard_vma(vma, false))
        return -EINVAL;
    // Only the read lock is held: the flag is set atomically.
    set_bit(__builtin_ctzl(VM_MAYBE_GUARD), &vma->flags);
    // Zapping anonymous pages needs the reverse map set up.
    if (vma_is_anonymous(vma) && !vma->anon) {
        if (int err = __anon_vma_prepare(vma))
            return err;
    }
    mm_walk_ops ops = {.pud_entry = guard_install_pud_entry, .pmd_entry = guard_install_pmd_entry,
                       .pte_entry = guard_install_pte_entry, .install_pte = guard_install_set_pte,
                       .walk_lock = get_walk_lock(req->lock_mode)};
    for (int tries = 0; tries < GUARD_INSTALL_TRIES; tries++) {
        unsigned long nr_pages = 0;
        int err;
        if (req->lock_mode == MADVISE_VMA_READ_LOCK)
            err = walk_page_range_vma_unsafe(vma, req->start, req->end, &ops, &nr_pages);
        else
            err = walk_page_range_mm_unsafe(req->mm, req->start, req->end, &ops, &nr_pages);
        if (err < 0)
            return err;
        if (err == 0)
            return 0;
        // Pages are mapped in the range: they go (existing markers stay) and the walk is tried
        // again.
        zap_vma_range(vma, req->start, req->end - req->start);
    }
    // Faults kept mapping pages in: the caller retries once the locks were released.
    set_tsk_thread_flag(current, tif_sigpending);
    return -ERESTARTNOINTR;
}

int madvise_guard_remove(advice_request *req)
{
    vm_area_struct *vma = req->vma;
    if (!is_valid_guard_vma(vma, true))
        return -EINVAL;
    mm_walk_ops ops = {.pud_entry = guard_remove_pud_entry, .pmd_entry = guard_remove_pmd_entry,
                       .pte_entry = guard_remove_pte_entry, .walk_lock = get_walk_lock(req->lock_mode)};
    return walk_page_range_vma(vma, req->start, req->end, &ops, nullptr);
}

// ---- The area walk --------------------------------------------------------------------------

// Applies the request's advice to [req->start, req->end) of req->vma.
int madvise_vma_behavior(advice_request *req)
{
    switch (req->behavior) {
    case ADV_REMOVE:
        return madvise_remove(req);
    case ADV_WILLNEED:
        return madvise_willneed(req);
    case ADV_COLD:
    case ADV_PAGEOUT:
        return madvise_cold_or_pageout(req);
    case ADV_FREE:
    case ADV_DONTNEED:
    case ADV_DONTNEED_LOCKED:
        return madvise_dontneed_free(req);
    case ADV_GUARD_INSTALL:
        return madvise_guard_install(req);
    case ADV_GUARD_REMOVE:
        return madvise_guard_remove(req);
    default:
        return madvise_flag_advice(req);
    }
}

int madvise_walk_vmas(advice_request *req, unsigned long start, unsigned long end)
{
    mm_struct *mm = req->mm;
    int unmapped_error = 0;
    vm_area_struct *prev;
    vm_area_struct *vma = find_vma_prev(mm, start, &prev);
    if (vma && start > vma->start)
        prev = vma;
    for (;;) {
        if (!vma)
            return -ENOMEM;
        if (start < vma->start) {
            // A gap: the areas above it are still advised, the call fails at the end.
            unmapped_error = -ENOMEM;
            start = vma->start;
            if (start >= end)
                break;
        }
        unsigned long part_end = min(vma->end, end);
        req->prev = prev;
        req->vma = vma;
        req->start = start;
        req->end = part_end;
        req->lock_dropped = false;
        if (int error = madvise_vma_behavior(req))
            return error;
        if (req->lock_dropped) {
            prev = nullptr;
            start = part_end;
        } else {
            prev = req->vma;
            start = max(req->vma->end, part_end);
        }
        if (start >= end)
            break;
        vma = find_vma(mm, start);
        if (prev && vma && prev->end != start)
            prev = nullptr;
    }
    return unmapped_error;
}

// Faults the range in, the lock retaken whenever a fault released it.
int madvise_populate(advice_request *req, unsigned long start, unsigned long end)
{
    bool write = req->behavior == ADV_POPULATE_WRITE;
    int locked = 1;
    while (start < end) {
        long pages = faultin_page_range(req->mm, start, end, write, &locked);
        if (!locked) {
            mmap_read_lock(req->mm);
            locked = 1;
        }
        if (pages < 0) {
            switch (pages) {
            case -EINTR:
            case -EINVAL:
            case -EHWPOISON:
            case -EFAULT:
                return int(pages);
            case -ENOMEM:
                return -ENOMEM;
            default:
                pr_warn_once("%s: unhandled return value: %ld\n", "madvise_populate", pages);
                return -ENOMEM;
            }
        }
        // No progress and no error: nothing more can be faulted in.
        if (!pages)
            return -EFAULT;
        start += (unsigned long)pages * PAGE_SIZE;
    }
    return 0;
}

int madvise_do_behavior(unsigned long start, size_t len_in, advice_request *req)
{
    unsigned long end = start + page_round(len_in);
    blk_plug plug;
    blk_start_plug(&plug);
    int error;
    if (is_populate_advice(req->behavior))
        error = madvise_populate(req, start, end);
    else
        error = madvise_walk_vmas(req, start, end);
    blk_finish_plug(&plug);
    return error;
}

// The user range the iterator's current segment describes.
void iter_segment(const iov_iter *iter, unsigned long *start, size_t *len)
{
    if (iter_is_ubuf(iter)) {
        *start = reinterpret_cast<unsigned long>(iter->ubuf) + iter->seg_offset;
        *len = iter->count;
    } else {
        *start = reinterpret_cast<unsigned long>(iter->iov->iov_base) + iter->seg_offset;
        *len = min(size_t(iter->iov->iov_len - iter->seg_offset), size_t(iter->count));
    }
}

// The advice another process may be given.  25 passes here and is refused later as an
// invalid behaviour.
bool process_madvise_remote_valid(int behavior)
{
    switch (behavior) {
    case ADV_COLD:
    case ADV_PAGEOUT:
    case ADV_WILLNEED:
    case 25:
        return true;
    default:
        return false;
    }
}

} // namespace

int do_madvise(mm_struct *mm, unsigned long start, size_t len_in, int behavior)
{
    int error;
    if (madvise_should_skip(start, len_in, behavior, &error))
        return error;
    advice_request req = {};
    req.mm = mm;
    req.behavior = behavior;
    error = madvise_lock(&req);
    if (error)
        return error;
    mmu_gather tlb;
    madvise_init_tlb(&req, &tlb);
    error = madvise_do_behavior(start, len_in, &req);
    madvise_finish_tlb(&req);
    madvise_unlock(&req);
    return error;
}

long vector_madvise(mm_struct *mm, iov_iter *iter, int behavior)
{
    size_t total_len = iov_iter_count(iter);
    advice_request req = {};
    req.mm = mm;
    req.behavior = behavior;
    long ret = madvise_lock(&req);
    if (ret)
        return ret;
    mmu_gather tlb;
    madvise_init_tlb(&req, &tlb);
    bool locked = true;
    while (iov_iter_count(iter)) {
        unsigned long start;
        size_t len;
        iter_segment(iter, &start, &len);
        int error;
        if (madvise_should_skip(start, len, behavior, &error))
            ret = error;
        else
            ret = madvise_do_behavior(start, len, &req);
        if (ret == -ERESTARTNOINTR) {
            if (fatal_signal_pending(current)) {
                ret = -EINTR;
                break;
            }
            // The locks go and come back before the same range is tried again.
            madvise_finish_tlb(&req);
            madvise_unlock(&req);
            ret = madvise_lock(&req);
            if (ret) {
                locked = false;
                break;
            }
            madvise_init_tlb(&req, &tlb);
            continue;
        }
        if (ret < 0)
            break;
        iov_iter_advance(iter, len);
    }
    if (locked) {
        madvise_finish_tlb(&req);
        madvise_unlock(&req);
    }
    size_t done = total_len - iov_iter_count(iter);
    return done ? long(done) : ret;
}

long sys_madvise(unsigned long start, size_t len, int behavior) { return do_madvise(current->mm, start, len, behavior); }
long sys_madvise(const pt_regs *regs) { return sys_madvise(regs->gpr[3], regs->gpr[4], int(regs->gpr[5])); }

long process_madvise_task(task_struct *task, iov_iter *iter, int behavior)
{
    // Advising a process is as reading its memory, under the caller's file-system credentials.
    mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
    if (IS_ERR(mm))
        return PTR_ERR(mm);
    long ret;
    if (mm != current->mm && !process_madvise_remote_valid(behavior))
        ret = -EINVAL;
    else if (mm != current->mm && !capable(CAP_SYS_NICE))
        ret = -EPERM;
    else
        ret = vector_madvise(mm, iter, behavior);
    mmput(mm);
    return ret;
}

long sys_process_madvise(int pidfd, const iovec *vec, size_t vlen, int behavior, unsigned int flags)
{
    if (flags)
        return -EINVAL;
    iovec iovstack[UIO_FASTIOV];
    iovec *iov = iovstack;
    iov_iter iter;
    long ret = import_iovec(ITER_DEST, vec, unsigned(min(vlen, size_t(UIO_MAXIOV + 1))), UIO_FASTIOV, &iov, &iter);
    if (ret < 0)
        return ret;
    unsigned int f_flags;
    task_struct *task = pidfd_get_task(pidfd, &f_flags);
    if (IS_ERR(task)) {
        ret = PTR_ERR(task);
    } else {
        ret = process_madvise_task(task, &iter, behavior);
        put_task_struct(task);
    }
    kfree(iov);
    return ret;
}

long sys_process_madvise(const pt_regs *regs)
{
    return sys_process_madvise(int(regs->gpr[3]), reinterpret_cast<const iovec *>(regs->gpr[4]), regs->gpr[5],
                               int(regs->gpr[6]), unsigned(regs->gpr[7]));
}

} // namespace vorel
