// The page-table walker: callbacks per level, entry and hole over a range of an address space
// (area by area, raw-frame areas reported as holes), over one area, over the areas that map a
// file range, or over tables without areas (the kernel's, and debug walks).  The walker itself
// takes only the lock of each user table it walks; what the caller holds is stated in the
// callback table and asserted when the walk starts.  An install callback may fill empty
// entries (and gets tables allocated): only the unsafe forms accept it.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/pagewalk.h>
#include <vorel/mmzone.h>
#include <vorel/pgtable.h>

namespace vorel {

namespace {

void process_mm_walk_lock(mm_struct *mm, page_walk_lock mode)
{
    switch (mode) {
    case PGWALK_RDLOCK:
        mmap_assert_locked(mm);
        break;
    case PGWALK_WRLOCK:
    case PGWALK_WRLOCK_VERIFY:
        mmap_assert_write_locked(mm);
        break;
    case PGWALK_NOLOCK:
        break;
    }
}

// Kernel tables are used in place; user tables are mapped (and locked in walks with areas).
bool walk_table_is_kernel(const mm_walk *walk, unsigned long addr)
{
    return walk->mm == &init_mm || addr >= user_addr_limit;
}

int walk_pte_range_inner(u32 *pte, unsigned long addr, unsigned long end, mm_walk *walk)
{
    const mm_walk_ops *ops = walk->ops;
    for (; addr < end; addr += PAGE_SIZE, pte++) {
        int err = 0;
        if (ops->install_pte && pte_none(READ_ONCE(*pte))) {
            u32 entry = 0;
            err = ops->install_pte(addr, addr + PAGE_SIZE, &entry, walk);
            if (!err) {
                set_ptes(walk->mm, addr, pte, entry, 1);
                if (!walk->no_vma)
                    __update_mmu_cache(walk->vma, addr, pte);
                else
                    WARN_ON_ONCE(1); // no area to update the hash table for
            }
        } else if (ops->pte_entry) {
            err = ops->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
        }
        if (err)
            return err;
    }
    return 0;
}

// One directory span [addr, next): the middle level and the entries below it.
int walk_pmd_span(u32 *pmd, unsigned long addr, unsigned long next, mm_walk *walk)
{
    const mm_walk_ops *ops = walk->ops;
    bool has_install = ops->install_pte;
    for (;;) {
        u32 val = READ_ONCE(*pmd);
        if (!val) {
            if (has_install) {
                int err = walk_table_is_kernel(walk, addr) ? __pte_alloc_kernel(pmd) : __pte_alloc(walk->mm, pmd);
                if (err)
                    return err;
                continue;
            }
            walk->action = ACTION_SUBTREE;
            if (ops->pte_hole) {
                if (int err = ops->pte_hole(addr, next, 0, walk))
                    return err;
                if (walk->action == ACTION_AGAIN)
                    continue;
            }
            return 0;
        }
        walk->action = ACTION_SUBTREE;
        if (ops->pmd_entry) {
            if (int err = ops->pmd_entry(pmd, addr, next, walk))
                return err;
        }
        if (walk->action == ACTION_AGAIN)
            continue;
        if (walk->action == ACTION_CONTINUE)
            return 0;
        if (!ops->pte_entry && !has_install)
            return 0;
        // Not present (no table under it): nothing below to walk.
        val = READ_ONCE(*pmd);
        if (val <= ~PAGE_MASK)
            return 0;
        u32 *pte;
        spinlock_t *ptl = nullptr;
        bool direct = walk->no_vma && walk_table_is_kernel(walk, addr);
        if (direct) {
            if (pmd_bad(val))
                return 0;
            pte = pte_offset_kernel(pmd, addr);
        } else if (walk->no_vma) {
            pte = __pte_offset_map(pmd, addr, nullptr);
        } else {
            pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
        }
        if (!pte)
            continue; // the table went away: the entry is looked at again
        int err = walk_pte_range_inner(pte, addr, next, walk);
        if (ptl)
            pte_unmap_unlock(pte, ptl);
        else if (!direct)
            pte_unmap(pte);
        if (err)
            return err;
        if (walk->action != ACTION_AGAIN)
            return 0;
    }
}

int walk_pgd_range(unsigned long addr, unsigned long end, mm_walk *walk)
{
    const mm_walk_ops *ops = walk->ops;
    bool lower = ops->pmd_entry || ops->pte_entry || ops->install_pte;
    while (addr < end) {
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (!next || next > end)
            next = end;
        u32 *pgd = walk->pgd ? walk->pgd + (addr >> PGDIR_SHIFT) : pgd_offset(walk->mm, addr);
        using level_fn = int (*)(u32 *, unsigned long, unsigned long, mm_walk *);
        const level_fn upper[] = {ops->pgd_entry, ops->p4d_entry, ops->pud_entry};
        for (level_fn fn : upper)
            if (fn)
                if (int err = fn(pgd, addr, next, walk))
                    return err;
        if (lower)
            if (int err = walk_pmd_span(pmd_offset(pud_offset(p4d_offset(pgd, addr), addr), addr), addr, next, walk))
                return err;
        addr = next;
    }
    return 0;
}

int walk_page_test(unsigned long start, unsigned long end, mm_walk *walk)
{
    const mm_walk_ops *ops = walk->ops;
    if (ops->test_walk)
        return ops->test_walk(start, end, walk);
    // Raw frames have no page descriptors to report: the area is a hole to the walk.
    if (walk->vma->flags & VM_PFNMAP) {
        int err = 1;
        if (ops->pte_hole)
            err = ops->pte_hole(start, end, -1, walk);
        return err ? err : 1;
    }
    return 0;
}

int __walk_page_range(unsigned long start, unsigned long end, mm_walk *walk)
{
    const mm_walk_ops *ops = walk->ops;
    if (walk->vma && ops->pre_vma)
        if (int err = ops->pre_vma(start, end, walk))
            return err;
    int err = walk_pgd_range(start, end, walk);
    if (walk->vma && ops->post_vma)
        ops->post_vma(walk);
    return err;
}

int walk_hole(unsigned long start, unsigned long end, mm_walk *walk)
{
    walk->vma = nullptr;
    return walk->ops->pte_hole ? walk->ops->pte_hole(start, end, -1, walk) : 0;
}

int walk_kernel(unsigned long start, unsigned long end, const mm_walk_ops *ops, u32 *pgd, void *private_)
{
    if (start >= end || ops->install_pte)
        return -EINVAL;
    mm_walk walk = {.ops = ops, .mm = &init_mm, .pgd = pgd, .vma = nullptr, .action = ACTION_SUBTREE,
                    .no_vma = true, .private_ = private_};
    return walk_pgd_range(start, end, &walk);
}

} // namespace

int walk_page_range_mm_unsafe(mm_struct *mm, unsigned long start, unsigned long end, const mm_walk_ops *ops,
                              void *private_)
{
    if (start >= end || !mm)
        return -EINVAL;
    mm_walk walk = {.ops = ops, .mm = mm, .pgd = nullptr, .vma = nullptr, .action = ACTION_SUBTREE,
                    .no_vma = false, .private_ = private_};
    process_mm_walk_lock(mm, ops->walk_lock);
    vm_area_struct *vma = find_vma(mm, start);
    int err = 0;
    while (start < end && !err) {
        if (!vma) {
            err = walk_hole(start, end, &walk);
            break;
        }
        if (start < vma->start) {
            unsigned long next = min(end, vma->start);
            err = walk_hole(start, next, &walk);
            start = next;
            continue;
        }
        walk.vma = vma;
        unsigned long next = min(end, vma->end);
        vm_area_struct *following = find_vma(mm, vma->end);
        err = walk_page_test(start, next, &walk);
        if (err > 0)
            err = 0; // skipped, not an error
        else if (!err)
            err = __walk_page_range(start, next, &walk);
        start = next;
        vma = following;
    }
    return err;
}

int walk_page_range(mm_struct *mm, unsigned long start, unsigned long end, const mm_walk_ops *ops, void *private_)
{
    if (ops->install_pte)
        return -EINVAL;
    return walk_page_range_mm_unsafe(mm, start, end, ops, private_);
}

int walk_page_range_vma_unsafe(vm_area_struct *vma, unsigned long start, unsigned long end, const mm_walk_ops *ops,
                               void *private_)
{
    if (start >= end || !vma->mm || start < vma->start || end > vma->end)
        return -EINVAL;
    mm_walk walk = {.ops = ops, .mm = vma->mm, .pgd = nullptr, .vma = vma, .action = ACTION_SUBTREE,
                    .no_vma = false, .private_ = private_};
    process_mm_walk_lock(walk.mm, ops->walk_lock);
    return __walk_page_range(start, end, &walk);
}

int walk_page_range_vma(vm_area_struct *vma, unsigned long start, unsigned long end, const mm_walk_ops *ops,
                        void *private_)
{
    if (ops->install_pte)
        return -EINVAL;
    return walk_page_range_vma_unsafe(vma, start, end, ops, private_);
}

int walk_page_vma(vm_area_struct *vma, const mm_walk_ops *ops, void *private_)
{
    if (ops->install_pte || !vma->mm)
        return -EINVAL;
    mm_walk walk = {.ops = ops, .mm = vma->mm, .pgd = nullptr, .vma = vma, .action = ACTION_SUBTREE,
                    .no_vma = false, .private_ = private_};
    process_mm_walk_lock(walk.mm, ops->walk_lock);
    int err = walk_page_test(vma->start, vma->end, &walk);
    if (err > 0)
        return 0;
    if (err < 0)
        return err;
    return __walk_page_range(vma->start, vma->end, &walk);
}

int walk_page_mapping(address_space *mapping, unsigned long first_index, unsigned long nr, const mm_walk_ops *ops,
                      void *private_)
{
    if (ops->install_pte || !nr)
        return -EINVAL;
    unsigned long last = first_index + nr - 1;
    mm_walk walk = {.ops = ops, .mm = nullptr, .pgd = nullptr, .vma = nullptr, .action = ACTION_SUBTREE,
                    .no_vma = false, .private_ = private_};
    vm_area_struct *vma;
    vma_interval_tree_foreach(vma, &mapping->i_mmap, first_index, last)
    {
        unsigned long first = max(first_index, vma->pgoff);
        unsigned long stop = min(last + 1, vma->pgoff + vma_pages(vma));
        if (first >= stop)
            continue;
        unsigned long start_addr = vma->start + ((first - vma->pgoff) << PAGE_SHIFT);
        unsigned long end_addr = vma->start + ((stop - vma->pgoff) << PAGE_SHIFT);
        walk.vma = vma;
        walk.mm = vma->mm;
        int err = walk_page_test(vma->start, vma->end, &walk);
        if (err > 0)
            return 0;
        if (err < 0)
            return err;
        if ((err = __walk_page_range(start_addr, end_addr, &walk)))
            return err;
    }
    return 0;
}

int walk_kernel_page_table_range(unsigned long start, unsigned long end, const mm_walk_ops *ops, u32 *pgd,
                                 void *private_)
{
    mmap_assert_locked(&init_mm);
    return walk_kernel(start, end, ops, pgd, private_);
}

int walk_kernel_page_table_range_lockless(unsigned long start, unsigned long end, const mm_walk_ops *ops, u32 *pgd,
                                          void *private_)
{
    return walk_kernel(start, end, ops, pgd, private_);
}

int walk_page_range_debug(mm_struct *mm, unsigned long start, unsigned long end, const mm_walk_ops *ops, u32 *pgd,
                          void *private_)
{
    if (mm == &init_mm)
        return walk_kernel_page_table_range(start, end, ops, pgd, private_);
    if (start >= end || !mm || ops->install_pte)
        return -EINVAL;
    mmap_assert_write_locked(mm);
    mm_walk walk = {.ops = ops, .mm = mm, .pgd = pgd, .vma = nullptr, .action = ACTION_SUBTREE,
                    .no_vma = true, .private_ = private_};
    return walk_pgd_range(start, end, &walk);
}

folio *folio_walk_start(folio_walk *fw, vm_area_struct *vma, unsigned long addr, unsigned flags)
{
    mm_struct *mm = vma->mm;
    mmap_assert_locked(mm);
    if (WARN_ON_ONCE(addr < vma->start || addr >= vma->end))
        return nullptr;
    addr &= PAGE_MASK;
    u32 *pmd = pgd_offset(mm, addr);
    if (!READ_ONCE(*pmd))
        return nullptr;
    spinlock_t *ptl;
    u32 *ptep = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!ptep)
        return nullptr;
    u32 pte = READ_ONCE(*ptep);
    if (pte_present(pte)) {
        page *pg = vm_normal_page(vma, addr, pte);
        bool zero = !pg && pte_pfn(pte) == zero_pfn && (flags & FW_ZEROPAGE);
        if (pg || zero) {
            fw->page = pg;
            fw->level = 0;
            fw->ptep = ptep;
            fw->pte = pte;
            fw->ptl = ptl;
            return zero ? page_folio(pfn_to_page(zero_pfn)) : page_folio(pg);
        }
    }
    pte_unmap_unlock(ptep, ptl);
    return nullptr;
}

void folio_walk_end(folio_walk *fw, vm_area_struct *)
{
    pte_unmap_unlock(fw->ptep, fw->ptl);
}

} // namespace vorel
