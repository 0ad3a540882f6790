// Where new mappings go and how ranges leave: the unmapped-area search over the area tree
// (bottom-up from the address space's mmap base, or top-down below it), the mappings the kernel
// installs itself (special mappings, whose pages come from a page array or a fault hook of
// their installer), the removal of a range (areas split at its ends, their pages and
// translations released, their anon_vmas unlinked, the areas closed and freed), an address space's copy at fork and its
// teardown at its last user's exit, and the layer's start-up, tunables and reserves.
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/maple_tree.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmu_gather.h>
#include <vorel/mmu_notifier.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pfn.h>
#include <vorel/pgtable.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/sysctl.h>
#include <vorel/vmstat.h>

#include "vma.h"

namespace vorel {

constinit unsigned long mmap_min_addr = PAGE_SIZE;

namespace {

// A request of the free-range search.
struct vm_unmapped_area_info {
    unsigned long flags; // VM_UNMAPPED_AREA_TOPDOWN
    unsigned long length;
    unsigned long low_limit, high_limit; // [low_limit, high_limit)
    unsigned long align_mask, align_offset;
    unsigned long start_gap; // room left below the result
};
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;

unsigned long unmapped_area(mm_struct *mm, const vm_unmapped_area_info *info)
{
    unsigned long length = info->length + info->align_mask + info->start_gap;
    if (length < info->length)
        return -ENOMEM;
    unsigned long low_limit = max(info->low_limit, mmap_min_addr);
    if (info->high_limit <= low_limit)
        return -ENOMEM;
    while (true) {
        MA_STATE(mas, &mm->mm_mt, 0, 0);
        if (mas_empty_area(&mas, low_limit, info->high_limit - 1, length))
            return -ENOMEM;
        unsigned long gap = mas.index + info->start_gap;
        gap += (info->align_offset - gap) & info->align_mask;
        // The free run ends below the next area; a stack there keeps its guard gap free.
        vm_area_struct *next = find_vma(mm, mas.last);
        if (next && (next->flags & VM_GROWSDOWN)) {
            if (vm_start_gap(next) < gap + length - 1) {
                low_limit = next->end;
                continue;
            }
        } else {
            auto *prev = static_cast<vm_area_struct *>(mt_prev(&mm->mm_mt, mas.index, 0));
            if (prev && prev->end > gap) {
                low_limit = prev->end;
                continue;
            }
        }
        return gap;
    }
}

unsigned long unmapped_area_topdown(mm_struct *mm, const vm_unmapped_area_info *info)
{
    unsigned long length = info->length + info->align_mask + info->start_gap;
    if (length < info->length)
        return -ENOMEM;
    unsigned long low_limit = max(info->low_limit, mmap_min_addr);
    unsigned long high_limit = info->high_limit;
    while (true) {
        if (high_limit <= low_limit)
            return -ENOMEM;
        MA_STATE(mas, &mm->mm_mt, 0, 0);
        if (mas_empty_area_rev(&mas, low_limit, high_limit - 1, length))
            return -ENOMEM;
        unsigned long end = mas.last + 1;
        unsigned long gap = end - info->length;
        gap -= (gap - info->align_offset) & info->align_mask;
        vm_area_struct *next = find_vma(mm, mas.last);
        if (next && (next->flags & VM_GROWSDOWN)) {
            if (vm_start_gap(next) < end) {
                high_limit = vm_start_gap(next);
                continue;
            }
        } else {
            auto *prev = static_cast<vm_area_struct *>(mt_prev(&mm->mm_mt, mas.index, 0));
            if (prev && prev->end > gap) {
                high_limit = prev->start;
                continue;
            }
        }
        return gap;
    }
}

unsigned long vm_unmapped_area(mm_struct *mm, const vm_unmapped_area_info *info)
{
    return (info->flags & VM_UNMAPPED_AREA_TOPDOWN) ? unmapped_area_topdown(mm, info) : unmapped_area(mm, info);
}

// The hint, when the range there is free and in bounds; 0 otherwise.  Steps shared by both
// layouts: the length check, MAP_FIXED and the hint.
long unmapped_area_prologue(mm_struct *mm, unsigned long *addr, unsigned long len, unsigned long flags)
{
    if (len > user_addr_limit - mmap_min_addr)
        return -ENOMEM;
    if (flags & MAP_FIXED)
        return 1;
    if (*addr) {
        unsigned long a = PAGE_ALIGN(*addr);
        vm_area_struct *prev;
        vm_area_struct *vma = find_vma_prev(mm, a, &prev);
        *addr = a;
        if (a && user_addr_limit - len >= a && a >= mmap_min_addr && (!vma || a + len <= vm_start_gap(vma)) &&
            (!prev || a >= prev->end))
            return 1;
    }
    return 0;
}

unsigned long generic_get_unmapped_area(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long flags)
{
    if (long r = unmapped_area_prologue(mm, &addr, len, flags))
        return r < 0 ? (unsigned long)r : addr;
    vm_unmapped_area_info info = {};
    info.length = len;
    info.low_limit = mm->mmap_base;
    info.high_limit = user_addr_limit;
    return vm_unmapped_area(mm, &info);
}

unsigned long generic_get_unmapped_area_topdown(mm_struct *mm, unsigned long addr, unsigned long len,
                                                unsigned long flags)
{
    if (long r = unmapped_area_prologue(mm, &addr, len, flags))
        return r < 0 ? (unsigned long)r : addr;
    vm_unmapped_area_info info = {};
    info.flags = VM_UNMAPPED_AREA_TOPDOWN;
    info.length = len;
    info.low_limit = PAGE_SIZE;
    info.high_limit = mm->mmap_base;
    addr = vm_unmapped_area(mm, &info);
    // Nothing below the base: search the upper part of the address space bottom-up.
    if (addr & ~PAGE_MASK) {
        info.flags = 0;
        info.low_limit = user_addr_limit / 8 * 3;
        info.high_limit = user_addr_limit;
        addr = vm_unmapped_area(mm, &info);
    }
    return addr;
}

} // namespace

unsigned long __get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                  unsigned long flags, unsigned long vm_flags)
{
    (void)vm_flags;
    if (len > user_addr_limit)
        return -ENOMEM;
    mm_struct *mm = current->mm;
    if (!mm)
        return -ENOMEM;
    // No file has a search of its own (and shared anonymous memory is not in this kernel),
    // so every request goes to the address space's layout.
    if (!f)
        pgoff = 0;
    (void)pgoff;
    addr = (mm->flags & MMF_TOPDOWN) ? generic_get_unmapped_area_topdown(mm, addr, len, flags)
                                     : generic_get_unmapped_area(mm, addr, len, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if (addr > user_addr_limit - len)
        return -ENOMEM;
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    // Pages below mmap_min_addr need the raw-I/O capability.
    if (addr < mmap_min_addr && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    return addr;
}

// ---- Special mappings ---------------------------------------------------------------------

namespace {

const vm_special_mapping *special_mapping_of(const vm_area_struct *vma)
{
    return static_cast<const vm_special_mapping *>(vma->private_data);
}

void special_mapping_close(vm_area_struct *vma)
{
    const vm_special_mapping *sm = special_mapping_of(vma);
    if (sm->close)
        sm->close(sm, vma);
}

int special_mapping_split(vm_area_struct *, unsigned long) { return -EINVAL; }

int special_mapping_mremap(vm_area_struct *new_vma)
{
    const vm_special_mapping *sm = special_mapping_of(new_vma);
    if (WARN_ON_ONCE(current->mm != new_vma->mm))
        return -EFAULT;
    return sm->mremap ? sm->mremap(sm, new_vma) : 0;
}

vm_fault_t special_mapping_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    const vm_special_mapping *sm = special_mapping_of(vma);
    if (sm->fault)
        return sm->fault(sm, vma, vmf);
    page **pages = sm->pages;
    unsigned long pgoff = vmf->pgoff;
    for (; pgoff && *pages; ++pages)
        pgoff--;
    if (!*pages)
        return VM_FAULT_BUS_ERROR;
    get_page(*pages);
    vmf->page = *pages;
    return 0;
}

const char *special_mapping_name(vm_area_struct *vma) { return special_mapping_of(vma)->name; }

constinit const vm_operations_struct special_mapping_vmops = {
    .open = nullptr,
    .close = special_mapping_close,
    .mapped = nullptr,
    .may_split = special_mapping_split,
    .mremap = special_mapping_mremap,
    .mprotect = nullptr,
    .fault = special_mapping_fault,
    .huge_fault = nullptr,
    .map_pages = nullptr,
    .pagesize = nullptr,
    .page_mkwrite = nullptr,
    .pfn_mkwrite = nullptr,
    .access = nullptr,
    .name = special_mapping_name,
};

} // namespace

vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                         unsigned long flags, const vm_special_mapping *sm)
{
    vm_area_struct *vma = vm_area_alloc(mm);
    if (!vma)
        return ERR_PTR<vm_area_struct>(-ENOMEM);
    vma->start = addr;
    vma->end = addr + len;
    vma->pgoff = 0;
    vma->flags = (flags | mm->def_flags | VM_DONTEXPAND) & ~VM_LOCKED_MASK;
    vma->page_prot = vm_get_page_prot(vma->flags);
    vma->ops = &special_mapping_vmops;
    vma->private_data = const_cast<vm_special_mapping *>(sm);
    if (int err = insert_vm_struct(mm, vma)) {
        vm_area_free(vma);
        return ERR_PTR<vm_area_struct>(err);
    }
    vm_stat_account(mm, vma->flags, long(len >> PAGE_SHIFT));
    return vma;
}

bool vma_is_special_mapping(const vm_area_struct *vma, const vm_special_mapping *sm)
{
    return vma->private_data == sm && vma->ops == &special_mapping_vmops;
}

// ---- Unmapping ----------------------------------------------------------------------------

void unmap_region(unmap_desc *unmap)
{
    mm_struct *mm = unmap->first->mm;
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm);
    unsigned long rss = get_mm_rss(mm);
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
    unmap_vmas(&tlb, unmap);
    mas_set(unmap->mas, unmap->tree_reset);
    free_pgtables(&tlb, unmap);
    tlb_finish_mmu(&tlb);
}

// An area out of the tree: its pages leave the address space's counts and the commitment, then
// the record goes.
static void unaccount_and_remove_vma(mm_struct *mm, vm_area_struct *vma)
{
    long pages = long(vma_pages(vma));
    vm_stat_account(mm, vma->flags, -pages);
    if (vma->flags & VM_LOCKED)
        mm->locked_vm -= pages;
    if (vma->flags & VM_ACCOUNT)
        vm_unacct_memory(pages);
    remove_vma(vma);
}

int do_munmap(mm_struct *mm, unsigned long start, unsigned long len, list_head *)
{
    if ((start & ~PAGE_MASK) || start > user_addr_limit || len > user_addr_limit - start)
        return -EINVAL;
    unsigned long end = start + PAGE_ALIGN(len);
    if (end == start)
        return -EINVAL;
    vm_area_struct *vma = find_vma_intersection(mm, start, end);
    if (!vma)
        return 0;
    VMA_ITERATOR(split_vmi, mm, start);
    if (vma->start < start) {
        // Cutting the middle out of an area makes one more.
        if (end < vma->end && mm->map_count >= sysctl_max_map_count)
            return -ENOMEM;
        if (int err = __split_vma(&split_vmi, vma, start, 1))
            return err;
    }
    // The last area inside [start, end) split at end.
    vm_area_struct *last = find_vma_intersection(mm, end - PAGE_SIZE, end);
    if (last && last->end > end)
        if (int err = __split_vma(&split_vmi, last, end, 0))
            return err;
    // The entries and the page tables below the areas go first; a table that the area before
    // or the one after still uses stays.
    vm_area_struct *prev = nullptr;
    vma = find_vma_prev(mm, start, &prev);
    vm_area_struct *next = find_vma(mm, end);
    VMA_ITERATOR(cursor, mm, start);
    vm_area_struct *first = vma_find(&cursor, end);
    unmap_desc unmap = {.mas = &cursor.mas, .first = first, .pg_start = prev ? prev->end : 0,
                        .pg_end = next ? next->start : 0, .vma_start = start, .vma_end = end,
                        .tree_end = end, .tree_reset = first->end, .mm_wr_locked = true};
    unmap_region(&unmap);
    // Then the areas.
    while ((vma = find_vma_intersection(mm, start, end)) != nullptr) {
        unsigned long vstart = vma->start, vend = vma->end;
        VMA_ITERATOR(vmi, mm, vstart);
        if (vma_iter_clear_gfp(&vmi, vstart, vend, GFP_KERNEL))
            return -ENOMEM;
        mm->map_count--;
        unaccount_and_remove_vma(mm, vma);
    }
    return 0;
}

// ---- Fork and exit of an address space ------------------------------------------------------

int dup_mmap(mm_struct *mm, mm_struct *oldmm)
{
    if (mmap_write_lock_killable(oldmm))
        return -EINTR;
    mmap_write_lock(mm);
    mm->total_vm = oldmm->total_vm;
    mm->data_vm = oldmm->data_vm;
    mm->exec_vm = oldmm->exec_vm;
    mm->stack_vm = oldmm->stack_vm;
    // The areas, their anonymous links and page tables are not copied here: only an address
    // space without areas has a copy.
    int ret = oldmm->map_count || !mtree_empty(&oldmm->mm_mt) ? -ENOMEM : 0;
    if (ret)
        mm->flags |= MMF_OOM_SKIP | MMF_UNSTABLE;
    mmap_write_unlock(mm);
    mmap_write_unlock(oldmm);
    return ret;
}

void exit_mmap(mm_struct *mm)
{
    mmu_notifier_release(mm);
    mmap_write_lock(mm);
    arch_exit_mmap(mm);
    VMA_ITERATOR(cursor, mm, 0);
    vm_area_struct *first = vma_next(&cursor);
    if (first) {
        // The whole address space goes: one gather over every area, then their tables.
        mmu_gather tlb;
        tlb_gather_mmu_fullmm(&tlb, mm);
        unmap_desc unmap = {.mas = &cursor.mas, .first = first, .pg_start = 0, .pg_end = 0, .vma_start = 0,
                            .vma_end = ~0ul, .tree_end = ~0ul, .tree_reset = first->end, .mm_wr_locked = true};
        unmap_vmas(&tlb, &unmap);
        mm->flags |= MMF_OOM_SKIP;
        mas_set(&cursor.mas, unmap.tree_reset);
        free_pgtables(&tlb, &unmap);
        tlb_finish_mmu(&tlb);
        // The areas themselves.
        int removed = 0;
        mas_set(&cursor.mas, 0);
        for (vm_area_struct *vma; (vma = vma_next(&cursor)) != nullptr; removed++)
            unaccount_and_remove_vma(mm, vma);
        WARN_ON(removed != mm->map_count);
        mm->map_count = 0;
    }
    mm->flags |= MMF_OOM_SKIP;
    // Tables no area covered (installed directly by the architecture's set-up).
    for (unsigned i = 0; i < user_addr_limit >> PGDIR_SHIFT; i++) {
        if (!mm->pgd[i])
            continue;
        pte_fragment_free(static_cast<u32 *>(__va(mm->pgd[i] & PAGE_MASK)), 0);
        mm_dec_nr_ptes(mm);
        mm->pgd[i] = 0;
    }
    mtree_destroy(&mm->mm_mt);
    mmap_write_unlock(mm);
}

// ---- Start-up and tunables ----------------------------------------------------------------

constinit int sysctl_legacy_va_layout = 0;
constinit int mmap_rnd_bits = 11;
constinit const int mmap_rnd_bits_min = 11;
constinit const int mmap_rnd_bits_max = 17;

const ctl_table mmap_table[] = {
    {.procname = "max_map_count", .data = &sysctl_max_map_count, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.procname = "legacy_va_layout", .data = &sysctl_legacy_va_layout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.procname = "mmap_rnd_bits", .data = &mmap_rnd_bits, .maxlen = sizeof(int), .mode = 0600,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int *>(&mmap_rnd_bits_min),
     .extra2 = const_cast<int *>(&mmap_rnd_bits_max)},
};
const unsigned mmap_table_size = ARRAY_SIZE(mmap_table);

void mmap_init()
{
    atomic64_set(&committed_pages, 0);
    vma_state_init();
}

// The reserves from the free memory at this point: an eighth of it (in KiB), at most 128 MiB
// for a user's last allocations and 8 MiB for the administrator's.
int init_user_reserve()
{
    unsigned long free_kbytes = global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
    sysctl_user_reserve_kbytes = min(free_kbytes / 32, 1ul << 17);
    return 0;
}
subsys_initcall(init_user_reserve);

int init_admin_reserve()
{
    unsigned long free_kbytes = global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
    sysctl_admin_reserve_kbytes = min(free_kbytes / 32, 1ul << 13);
    return 0;
}
subsys_initcall(init_admin_reserve);

// Memory coming and going would recompute the reserves; memory never changes here.
int init_reserve_notifier() { return 0; }
subsys_initcall(init_reserve_notifier);

} // namespace vorel
