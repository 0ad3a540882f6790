// Remapping: mremap resizes a mapping in place or moves it with its pages, moves several
// adjacent areas at once to a fixed place (keeping the gaps between them), or leaves the old
// range mapped and empty.  A move moves page-table entries, never data: each 4 MiB chunk's
// entries are read and cleared (the hash-table bit stays with the old entry until its flush)
// and written at the new address.  Exec moves its finished stack down the same way.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmu_notifier.h>
#include <vorel/pfn.h>
#include <vorel/pgtable.h>
#include <vorel/printk.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/spinlock.h>
#include <vorel/syscalls.h>

#include "vma.h"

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

// ---- mremap ---------------------------------------------------------------------------------

namespace {

enum remap_kind : unsigned { REMAP_INVALID = 0, REMAP_NO_RESIZE = 1, REMAP_SHRINK = 2, REMAP_EXPAND = 3 };

// One mremap call.
struct remap_request {
    unsigned long addr;
    unsigned long old_len;
    unsigned long new_len;
    unsigned long flags;
    unsigned long new_addr;
    void *uf;                  // no userfault context here
    list_head *uf_unmap_early; // nor unmap events
    list_head *uf_unmap;
    vm_area_struct *vma;
    unsigned long delta;
    bool populate_after; // a locked area grows: fault the new part in afterwards
    remap_kind kind;
    bool locked;         // the mmap lock is still held
    unsigned long charged;
    bool iterator_stale;
};

bool vrm_implies_new_addr(const remap_request *vrm) { return vrm->flags & (MREMAP_TO_FIXED | MREMAP_KEEP_OLD); }

bool vrm_overlaps(const remap_request *vrm)
{
    unsigned long end_old = vrm->addr + vrm->old_len, end_new = vrm->new_addr + vrm->new_len;
    return end_old > vrm->new_addr && end_new > vrm->addr;
}

void vrm_set_delta(remap_request *vrm)
{
    if (vrm->old_len == vrm->new_len) {
        vrm->delta = 0;
        vrm->kind = REMAP_NO_RESIZE;
    } else if (vrm->old_len > vrm->new_len) {
        vrm->delta = vrm->old_len - vrm->new_len;
        vrm->kind = REMAP_SHRINK;
    } else {
        vrm->delta = vrm->new_len - vrm->old_len;
        vrm->kind = REMAP_EXPAND;
    }
}

// The commit charge of the request: the new length kept beside the old one, or the growth.
bool vrm_calc_charge(remap_request *vrm)
{
    if (!(vrm->vma->flags & VM_ACCOUNT))
        return true;
    unsigned long charged = (vrm->flags & MREMAP_KEEP_OLD) ? vrm->new_len >> PAGE_SHIFT : vrm->delta >> PAGE_SHIFT;
    if (charged && __vm_enough_memory(current->mm, long(charged), capable(CAP_SYS_ADMIN)))
        return false;
    vrm->charged = charged;
    return true;
}

void vrm_uncharge(remap_request *vrm)
{
    if (!(vrm->vma->flags & VM_ACCOUNT))
        return;
    if (vrm->charged)
        vm_unacct_memory(long(vrm->charged));
    vrm->charged = 0;
}

// bytes more of the area in the address space's totals (and in VmLck when it is locked).
void vrm_stat_account(remap_request *vrm, unsigned long bytes)
{
    long pages = long(bytes >> PAGE_SHIFT);
    mm_struct *mm = current->mm;
    vm_stat_account(mm, vrm->vma->flags, pages);
    if (vrm->vma->flags & VM_LOCKED)
        mm->locked_vm += static_cast<unsigned long>(pages);
}

// Whether the area can grow by delta bytes where it is.
bool vma_expandable(vm_area_struct *vma, unsigned long delta)
{
    unsigned long end = vma->end + delta;
    if (end < vma->end)
        return false;
    if (find_vma_intersection(vma->mm, vma->end, end))
        return false;
    unsigned long r = __get_unmapped_area(nullptr, vma->start, end - vma->start, 0, MAP_FIXED, vma->flags);
    return !(r & ~PAGE_MASK);
}

// The checks of one area of the request.
long check_prep_vma(remap_request *vrm)
{
    vm_area_struct *vma = vrm->vma;
    mm_struct *mm = current->mm;
    if (!vma)
        return -EFAULT;
    vrm_set_delta(vrm);
    if (!vrm_implies_new_addr(vrm)) {
        vrm->new_addr = vrm->addr;
        if (vrm->kind != REMAP_EXPAND)
            return 0;
    }
    // An old length of 0 makes a second mapping of a shared area's pages; a private area has
    // no pages another mapping could share.
    if (!vrm->old_len && !(vma->flags & (VM_SHARED | VM_MAYSHARE))) {
        pr_warn_once("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
                     current->comm, current->pid);
        return -EINVAL;
    }
    if ((vrm->flags & MREMAP_KEEP_OLD) && (vma->flags & (VM_DONTEXPAND | VM_PFNMAP)))
        return -EINVAL;
    unsigned long old_len = vrm->kind == REMAP_SHRINK ? vrm->new_len : vrm->old_len;
    if (old_len > vma->end - vrm->addr)
        return -EFAULT;
    if (vrm->new_len == old_len)
        return 0;
    // Growing.
    vrm->populate_after = vma->flags & VM_LOCKED;
    unsigned long pgoff = vma->pgoff + ((vrm->addr - vma->start) >> PAGE_SHIFT);
    if (pgoff + (vrm->new_len >> PAGE_SHIFT) < pgoff)
        return -EINVAL;
    if (vma->flags & (VM_DONTEXPAND | VM_PFNMAP))
        return -EFAULT;
    if (!mlock_future_ok(mm, vma->flags & VM_LOCKED, vrm->delta))
        return -EAGAIN;
    if (!may_expand_vm(mm, vma->flags, vrm->delta >> PAGE_SHIFT))
        return -ENOMEM;
    return 0;
}

// Unmaps the tail the shrink gives up; with drop_lock the unmap releases the mmap lock.
long shrink_vma(remap_request *vrm, bool drop_lock)
{
    mm_struct *mm = current->mm;
    unsigned long unmap_start = vrm->addr + vrm->new_len;
    VMA_ITERATOR(vmi, mm, unmap_start);
    int res = do_vmi_munmap(&vmi, mm, unmap_start, vrm->delta, vrm->uf_unmap, drop_lock);
    vrm->vma = nullptr;
    if (res)
        return res;
    if (drop_lock)
        vrm->locked = false;
    else
        vrm->iterator_stale = true;
    return 0;
}

// The new address of a move: the address search for the area's file, fixed when asked.
long vrm_set_new_addr(remap_request *vrm)
{
    vm_area_struct *vma = vrm->vma;
    unsigned long pgoff = vma->pgoff + ((vrm->addr - vma->start) >> PAGE_SHIFT);
    unsigned long map_flags = 0;
    if (vrm->flags & MREMAP_TO_FIXED)
        map_flags |= MAP_FIXED;
    if (vma->flags & VM_MAYSHARE)
        map_flags |= MAP_SHARED;
    unsigned long hint = vrm_implies_new_addr(vrm) ? vrm->new_addr : 0;
    unsigned long res = __get_unmapped_area(vma->file, hint, vrm->new_len, pgoff, map_flags, vma->flags);
    if (IS_ERR_VALUE(res))
        return long(res);
    vrm->new_addr = res;
    return 0;
}

// Removes the old range after a move.  The charge moved with the pages: an accounted area
// loses its accounting flag while the range goes, so the unmap keeps it, and the parts that
// remain get the flag back.
void unmap_source_vma(remap_request *vrm)
{
    mm_struct *mm = current->mm;
    unsigned long addr = vrm->addr, len = vrm->old_len, end = addr + len;
    vm_area_struct *vma = vrm->vma;
    if (!len)
        return; // a duplicate: nothing moved away
    bool accountable = (vma->flags & VM_ACCOUNT) && !(vrm->flags & MREMAP_KEEP_OLD);
    unsigned long vm_start = vma->start, vm_end = vma->end;
    if (accountable)
        vma->flags &= ~VM_ACCOUNT;
    VMA_ITERATOR(vmi, mm, addr);
    int err = do_vmi_munmap(&vmi, mm, addr, len, vrm->uf_unmap, false);
    vrm->vma = nullptr;
    vrm->iterator_stale = true;
    if (err) {
        // The charge stays with the old range, which the new area now shares.
        atomic64_add(long(len >> PAGE_SHIFT), &committed_pages);
        return;
    }
    if (accountable) {
        if (vm_start < addr)
            if (vm_area_struct *below = vma_lookup(mm, vm_start))
                below->flags |= VM_ACCOUNT;
        if (vm_end > end)
            if (vm_area_struct *above = vma_lookup(mm, end))
                above->flags |= VM_ACCOUNT;
    }
}

// The keep-old end of a move: the old area stays, empty and no longer locked.
void dontunmap_complete(remap_request *vrm, vm_area_struct *new_vma)
{
    vm_area_struct *vma = vrm->vma;
    unsigned long start = vrm->addr, end = vrm->addr + vrm->old_len;
    if (vma->flags & VM_LOCKED)
        current->mm->locked_vm -= vma_pages(vma); // the area's own pages are not locked any more
    vma->flags &= ~VM_LOCKED_MASK;
    // Its anonymous pages moved away with the entries.
    if (new_vma != vma && start == vma->start && end == vma->end)
        unlink_anon_vmas(vma);
}

long move_vma(remap_request *vrm)
{
    mm_struct *mm = current->mm;
    if (mm->map_count + 2 > sysctl_max_map_count)
        return -ENOMEM;
    vm_area_struct *vma = vrm->vma;
    // A split the area's operations refuse.
    if (vma->ops && vma->ops->may_split) {
        int err = 0;
        if (vma->start != vrm->addr)
            err = vma->ops->may_split(vma, vrm->addr);
        if (!err && vma->end != vrm->addr + vrm->old_len)
            err = vma->ops->may_split(vma, vrm->addr + vrm->old_len);
        if (err)
            return err;
    }
    if (!vrm_calc_charge(vrm))
        return -ENOMEM;
    unsigned long new_pgoff = vma->pgoff + ((vrm->addr - vma->start) >> PAGE_SHIFT);
    bool need_rmap_locks = false;
    vm_area_struct *new_vma = copy_vma(&vrm->vma, vrm->new_addr, vrm->new_len, new_pgoff, &need_rmap_locks);
    if (!new_vma) {
        vrm_uncharge(vrm);
        return -ENOMEM;
    }
    // The copy changed the tree (and may have merged into the source).
    vrm->iterator_stale = true;
    vma = vrm->vma;
    table_move pmc = {vma, new_vma, vrm->addr, vrm->new_addr, vrm->old_len, need_rmap_locks, false};
    unsigned long moved_len = move_page_tables(&pmc);
    long err = 0;
    if (moved_len < vrm->old_len)
        err = -ENOMEM;
    else if (vma->ops && vma->ops->mremap)
        err = vma->ops->mremap(new_vma);
    if (err) {
        // Everything goes back where it was; the new area is what the unmap below removes.
        table_move back = {new_vma, vma, vrm->new_addr, vrm->addr, moved_len, true, false};
        move_page_tables(&back);
        vrm->vma = vma = new_vma;
        vrm->addr = vrm->new_addr;
        vrm->old_len = vrm->new_len;
    }
    // The move itself does not raise VmSize's peak.
    unsigned long hiwater_vm = mm->hiwater_vm;
    vrm_stat_account(vrm, vrm->new_len);
    if (!err && (vrm->flags & MREMAP_KEEP_OLD))
        dontunmap_complete(vrm, new_vma);
    else
        unmap_source_vma(vrm);
    mm->hiwater_vm = hiwater_vm;
    return err ? err : long(vrm->new_addr);
}

// A move to a new address (fixed, or kept beside the old range).
long mremap_to(remap_request *vrm)
{
    mm_struct *mm = current->mm;
    if (vrm->flags & MREMAP_TO_FIXED) {
        int err = do_munmap(mm, vrm->new_addr, vrm->new_len, vrm->uf_unmap_early);
        vrm->vma = nullptr;
        vrm->iterator_stale = true;
        if (err)
            return err;
        vrm->vma = vma_lookup(mm, vrm->addr);
        if (!vrm->vma)
            return -EFAULT;
    }
    if (vrm->kind == REMAP_SHRINK) {
        if (long err = shrink_vma(vrm, false))
            return err;
        vrm->vma = vma_lookup(mm, vrm->addr);
        if (!vrm->vma)
            return -EFAULT;
        // What is left moves at its size: nothing grows, nothing more is charged.
        vrm->old_len = vrm->new_len;
        vrm->delta = 0;
        vrm->kind = REMAP_NO_RESIZE;
    }
    if ((vrm->flags & MREMAP_KEEP_OLD) && !may_expand_vm(mm, vrm->vma->flags, vrm->old_len >> PAGE_SHIFT))
        return -ENOMEM;
    if (long err = vrm_set_new_addr(vrm))
        return err;
    return move_vma(vrm);
}

// Resizing where the mapping is, moving it when it must grow and cannot (if allowed).
long mremap_at(remap_request *vrm)
{
    vm_area_struct *vma = vrm->vma;
    switch (vrm->kind) {
    case REMAP_INVALID:
        break;
    case REMAP_NO_RESIZE:
        return long(vrm->addr);
    case REMAP_SHRINK:
        if (long err = shrink_vma(vrm, true))
            return err;
        return long(vrm->addr);
    case REMAP_EXPAND:
        if (vma->end == vrm->addr + vrm->old_len && vma_expandable(vma, vrm->delta)) {
            if (!vrm_calc_charge(vrm))
                return -ENOMEM;
            VMA_ITERATOR(vmi, current->mm, vma->end);
            vm_area_struct *grown = vma_merge_extend(&vmi, vma, vrm->delta);
            if (!grown) {
                vrm_uncharge(vrm);
                return -ENOMEM;
            }
            vrm->vma = grown;
            vrm_stat_account(vrm, vrm->delta);
            return long(vrm->addr);
        }
        if (!(vrm->flags & MREMAP_MAY_MOVE))
            return -ENOMEM;
        if (long err = vrm_set_new_addr(vrm))
            return err;
        return move_vma(vrm);
    }
    return -EINVAL;
}

// Whether the area may be moved together with others: not when its file places its own
// mappings (shared memory excepted).
bool vma_multi_allowed(const vm_area_struct *vma)
{
    const file *f = vma->file;
    if (!f || !f->f_op || !f->f_op->get_unmapped_area)
        return true;
    return shmem_mapping(f->f_mapping);
}

// A fixed move of every area of [addr, addr + old_len), gaps kept.
long remap_move(remap_request *vrm)
{
    mm_struct *mm = current->mm;
    const unsigned long start = vrm->addr, end = vrm->addr + vrm->old_len, new_addr = vrm->new_addr;
    unsigned long target_addr = new_addr, last_end = start;
    long res = -EFAULT;
    bool seen_vma = false;
    VMA_ITERATOR(vmi, mm, start);
    vm_area_struct *vma;
    while ((vma = vma_find(&vmi, end)) != nullptr) {
        unsigned long addr = max(vma->start, start);
        unsigned long len = min(end, vma->end) - addr;
        if (!seen_vma && start < vma->start)
            return -EFAULT; // no gap at the start of the range
        if (!vma_multi_allowed(vma) && (seen_vma || vma->end < end))
            return -EFAULT;
        unsigned long offset = seen_vma ? vma->start - last_end : 0;
        last_end = vma->end;
        vrm->vma = vma;
        vrm->addr = addr;
        vrm->new_addr = target_addr + offset;
        vrm->old_len = vrm->new_len = len;
        long res_vma = check_prep_vma(vrm);
        if (!res_vma)
            res_vma = mremap_to(vrm);
        if (IS_ERR_VALUE(static_cast<unsigned long>(res_vma)))
            return res_vma;
        if (!seen_vma)
            res = res_vma;
        target_addr = static_cast<unsigned long>(res_vma) + vrm->new_len;
        seen_vma = true;
        // When the tree changed under the cursor, start again after the part just moved.
        if (vrm->iterator_stale) {
            vma_iter_set(&vmi, addr + len);
            vrm->iterator_stale = false;
        }
    }
    return res;
}

} // namespace

unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                        unsigned long new_addr)
{
    mm_struct *mm = current->mm;
    // A length within a page of 2^32 does not round to 0 (which would ask for a duplicate).
    if (PAGE_ALIGN(old_len) < old_len)
        return -EINVAL;
    remap_request vrm = {};
    vrm.addr = addr;
    vrm.old_len = PAGE_ALIGN(old_len);
    vrm.new_len = PAGE_ALIGN(new_len);
    vrm.flags = flags;
    vrm.new_addr = new_addr;
    if (flags & ~(MREMAP_MAY_MOVE | MREMAP_TO_FIXED | MREMAP_KEEP_OLD))
        return -EINVAL;
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    if (vrm.new_len - 1 >= user_addr_limit)
        return -EINVAL;
    if (vrm_implies_new_addr(&vrm)) {
        if (new_addr > user_addr_limit - vrm.new_len || (new_addr & ~PAGE_MASK) || !(flags & MREMAP_MAY_MOVE))
            return -EINVAL;
        if ((flags & MREMAP_KEEP_OLD) && vrm.old_len != vrm.new_len)
            return -EINVAL;
        if (vrm_overlaps(&vrm))
            return -EINVAL;
    }
    if (!mm)
        return -EFAULT;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    vrm.locked = true;
    long res;
    if (mm->map_count + 4 > sysctl_max_map_count) {
        res = -ENOMEM;
    } else if ((flags & MREMAP_TO_FIXED) && vrm.old_len == vrm.new_len) {
        res = remap_move(&vrm);
    } else {
        vrm.vma = vma_lookup(mm, addr);
        res = check_prep_vma(&vrm);
        if (!res)
            res = vrm_implies_new_addr(&vrm) ? mremap_to(&vrm) : mremap_at(&vrm);
    }
    if (vrm.locked)
        mmap_write_unlock(mm);
    if (!IS_ERR_VALUE(static_cast<unsigned long>(res)) && vrm.populate_after && vrm.new_len > vrm.old_len)
        mm_populate(static_cast<unsigned long>(res) + vrm.old_len, vrm.delta);
    return static_cast<unsigned long>(res);
}

long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr)
{
    return long(do_mremap(addr, old_len, new_len, flags, new_addr));
}
long sys_mremap(const pt_regs *regs)
{
    return sys_mremap(regs->gpr[3], regs->gpr[4], regs->gpr[5], regs->gpr[6], regs->gpr[7]);
}

} // namespace vorel
