// Mappings of an address space: the unmapped-area search over the area tree (bottom-up from
// the address space's mmap base, or top-down below it), the mappings the kernel installs
// itself (special mappings, whose pages come from a page array or a fault hook of their
// installer), mmap's checks and the building of a new area (replacing what the range held),
// the removal of a range in two phases (the areas gathered, split at its ends, while nothing
// changes; then their pages, translations and records released), the program break, the growth
// of stacks within their limits and guard gap, an address space's copy at fork and its teardown
// at its last user's exit, and the layer's start-up, tunables and reserves.
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/maple_tree.h>
#include <vorel/memfd.h>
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
#include <vorel/sched_signal.h>
#include <vorel/task.h>
#include <vorel/shmem_fs.h>
#include <vorel/signal.h>
#include <vorel/syscalls.h>
#include <vorel/kstrtox.h>
#include <vorel/mount.h>
#include <vorel/printk.h>
#include <vorel/sysctl.h>
#include <vorel/vmstat.h>

#include "vma.h"

namespace vorel {

namespace {

// A request of the free-range search.
struct vm_unmapped_area_info {
    unsigned long flags; // VM_UNMAPPED_AREA_TOPDOWN
    unsigned long length;
    unsigned long low_limit, high_limit; // [low_limit, high_limit)
    // A result has the same bits under align_mask as align_offset. With mask 0xffff and offset
    // 0x3000 only addresses ending in 0x3000 qualify; a zeroed request has mask 0 and so no
    // constraint beyond what the tree's gaps give.
    unsigned long align_mask, align_offset;
    unsigned long start_gap; // room left below the result
};
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;

// Takes the lowest gap the tree offers, moves its start up to the wanted alignment, then checks
// the neighbours by hand, because the tree knows areas but not the guard gap a stack keeps below
// itself. Each rejection raises low_limit and searches again.
unsigned long unmapped_area(mm_struct *mm, const vm_unmapped_area_info *info)
{
    // The search asks for the worst case, so that aligning and the start gap always still fit
    // inside the run found. A length of 0x3000 with mask 0xffff searches for 0x12fff bytes. A sum
    // that wraps is smaller than info->length and is refused.
    unsigned long length = info->length + info->align_mask + info->start_gap;
    if (length < info->length)
        return -ENOMEM;
    unsigned long low_limit = max(info->low_limit, mmap_min_addr);
    if (info->high_limit <= low_limit)
        return -ENOMEM;
    while (true) {
        MA_STATE(mas, &mm->mm_mt, 0, 0);
        // The tree's bounds are inclusive, hence high_limit - 1. On success mas.index is the first
        // and mas.last the last address of the padded run.
        if (mas_empty_area(&mas, low_limit, info->high_limit - 1, length))
            return -ENOMEM;
        unsigned long gap = mas.index + info->start_gap;
        // Rounds up to the next address of the wanted alignment. For a gap of 0x10001000, offset
        // 0x3000 and mask 0xffff, the difference under the mask is 0x2000, giving 0x10003000.
        gap += (info->align_offset - gap) & info->align_mask;
        // The free run ends below the next area; a stack there keeps its guard gap free.
        vm_area_struct *next = find_vma(mm, mas.last);
        if (next && (next->flags & VM_GROWSDOWN)) {
            // The next area is a stack and its guard gap reaches into the run, so the search goes
            // on above the whole stack.
            if (vm_start_gap(next) < gap + length - 1) {
                low_limit = next->end;
                continue;
            }
        } else {
            // With no stack above, the area below is checked instead: the result may not begin
            // before that area's end.
            auto *prev = static_cast<vm_area_struct *>(mt_prev(&mm->mm_mt, mas.index, 0));
            if (prev && prev->end > gap) {
                low_limit = prev->end;
                continue;
            }
        }
        return gap;
    }
}

// The mirror of unmapped_area: takes the highest gap, places the range at its upper end and rounds
// down. Each rejection lowers high_limit, so the loop ends at the latest when high_limit reaches
// low_limit.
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
        // Rounding down uses the padding asked for below the range. With end 0x20000000, length
        // 0x3000, offset 0 and mask 0xffff, 0x1fffd000 becomes 0x1fff0000, still above the run's
        // start at 0x1ffed001.
        gap -= (gap - info->align_offset) & info->align_mask;
        vm_area_struct *next = find_vma(mm, mas.last);
        if (next && (next->flags & VM_GROWSDOWN)) {
            if (vm_start_gap(next) < end) {
                // The retry stays below the stack's guard gap, not merely below the stack, or the
                // same run would be found again.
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
    // Three outcomes: a negative error ends the request, 1 means *addr is the answer, and 0 means
    // the caller has to search. Subtracting mmap_min_addr from the limit leaves out the low
    // addresses that no search may return.
    if (len > user_addr_limit - mmap_min_addr)
        return -ENOMEM;
    // A fixed address is passed back as it is, even if areas lie there or it is misaligned;
    // __get_unmapped_area checks its bounds and alignment afterwards, and mmap replaces what the
    // range held.
    if (flags & MAP_FIXED)
        return 1;
    if (*addr) {
        // Aligning a hint in the last page of the address space wraps to 0, which the test of a
        // below turns down. The hint must also stay clear of the guard gap of the area above, so
        // vm_start_gap is used instead of its start.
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

// Bottom-up layout: the lowest fit between mmap_base and the end of the user address space.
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

// Top-down layout: the highest fit below mmap_base, with one bottom-up attempt as a fallback. The
// low limit of one page is raised to mmap_min_addr in the search itself.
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
        // An address from the search is page aligned, while an error such as -ENOMEM has low bits
        // set, so the test of the low bits tells them apart.
        info.flags = 0;
        // The fallback starts at three eighths of the user address space: for a limit of
        // 0xc0000000 that is 0x48000000.
        info.low_limit = user_addr_limit / 8 * 3;
        info.high_limit = user_addr_limit;
        addr = vm_unmapped_area(mm, &info);
    }
    return addr;
}

} // namespace

// Only MMF_TOPDOWN in the address space's flags picks the layout; the file, the page offset and
// the area flags do not influence the choice here.
unsigned long mm_get_unmapped_area_vmflags(mm_struct *mm, file *, unsigned long addr, unsigned long len,
                                           unsigned long, unsigned long flags, unsigned long)
{
    return (mm->flags & MMF_TOPDOWN) ? generic_get_unmapped_area_topdown(mm, addr, len, flags)
                                     : generic_get_unmapped_area(mm, addr, len, flags);
}

unsigned long mm_get_unmapped_area(mm_struct *mm, file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                   unsigned long flags)
{
    return mm_get_unmapped_area_vmflags(mm, f, addr, len, pgoff, flags, 0);
}

// Chooses the address for a new range in the current address space and returns it, or an error
// encoded as an address. Whoever proposed the address, a file's own hook, a fixed request or the
// search, the bounds, alignment and permission checks after it apply.
unsigned long __get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                  unsigned long flags, unsigned long vm_flags)
{
    // This has to come before the later comparison with user_addr_limit - len, which would wrap
    // for a larger length.
    if (len > user_addr_limit)
        return -ENOMEM;
    mm_struct *mm = current->mm;
    if (!mm)
        return -ENOMEM;
    if (!f)
        pgoff = 0;
    // A file may place its own mappings; everything else follows the address space's layout.
    if (f && f->f_op && f->f_op->get_unmapped_area)
        addr = f->f_op->get_unmapped_area(f, addr, len, pgoff, flags);
    else
        addr = mm_get_unmapped_area_vmflags(mm, f, addr, len, pgoff, flags, vm_flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if (addr > user_addr_limit - len)
        return -ENOMEM;
    // Searches give aligned addresses; this catches a misaligned fixed request, or a file hook's
    // result.
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    if (int err = cap_mmap_addr(addr))
        return (unsigned long)err;
    return addr;
}

// ---- Special mappings ---------------------------------------------------------------------

namespace {

// private_data holds the installer's descriptor in each area that uses special_mapping_vmops;
// _install_special_mapping puts it there, and the hooks below depend on it.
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

// Every split is refused, so an area cannot be cut in two behind its installer's back.
int special_mapping_split(vm_area_struct *, unsigned long) { return -EINVAL; }

int special_mapping_mremap(vm_area_struct *new_vma)
{
    const vm_special_mapping *sm = special_mapping_of(new_vma);
    // The installer's hook is only run for the caller's own address space; a move seen from
    // another one is reported once and refused.
    if (WARN_ON_ONCE(current->mm != new_vma->mm))
        return -EFAULT;
    return sm->mremap ? sm->mremap(sm, new_vma) : 0;
}

vm_fault_t special_mapping_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    const vm_special_mapping *sm = special_mapping_of(vma);
    // An installer with a fault hook handles the fault entirely; the page array is consulted only
    // without one.
    if (sm->fault)
        return sm->fault(sm, vma, vmf);
    page **pages = sm->pages;
    unsigned long pgoff = vmf->pgoff;
    // The array ends with a null entry and has no stored length, so it is walked instead of
    // indexed. With pages A, B, null: offset 1 gives B, while offsets 2 and above stop at the null
    // entry and raise a bus error.
    for (; pgoff && *pages; ++pages)
        pgoff--;
    if (!*pages)
        return VM_FAULT_BUS_ERROR;
    // The fault hands over a reference of its own in vmf->page; the one behind the installer's
    // array stays untouched.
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

// Builds an area backed by a special mapping and inserts it. Returns the area or an encoded error,
// never null; on failure the area has been freed and nothing is counted.
vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                         unsigned long flags, const vm_special_mapping *sm)
{
    vm_area_struct *vma = vm_area_alloc(mm);
    if (!vma)
        return ERR_PTR<vm_area_struct>(-ENOMEM);
    vma->start = addr;
    vma->end = addr + len;
    vma->pgoff = 0;
    // VM_LOCKED_MASK is removed after def_flags is merged in, so a default of locking all future
    // memory does not reach these areas.
    vma->flags = (flags | mm->def_flags | VM_DONTEXPAND) & ~VM_LOCKED_MASK;
    vma->page_prot = vm_get_page_prot(vma->flags);
    vma->ops = &special_mapping_vmops;
    vma->private_data = const_cast<vm_special_mapping *>(sm);
    if (int err = insert_vm_struct(mm, vma)) {
        vm_area_free(vma);
        return ERR_PTR<vm_area_struct>(err);
    }
    // Counted only once the insertion has succeeded, so the error path has nothing to undo.
    vm_stat_account(mm, vma->flags, long(len >> PAGE_SHIFT));
    return vma;
}

bool vma_is_special_mapping(const vm_area_struct *vma, const vm_special_mapping *sm)
{
    // Both fields are compared: private_data belongs to whoever set the ops, so its value means
    // nothing until the ops are known to be these.
    return vma->private_data == sm && vma->ops == &special_mapping_vmops;
}

// ---- Unmapping ----------------------------------------------------------------------------

void unmap_region(unmap_desc *unmap)
{
    // Drops the pages of the gathered range first and its page tables after, under a single gather
    // that tlb_finish_mmu closes. The cursor in the descriptor may walk the address space's tree
    // or a separate tree of detached areas; the tree fields are indices into whichever it is.
    mm_struct *mm = unmap->first->mm;
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm);
    update_hiwater_rss(mm);
    unmap_vmas(&tlb, unmap);
    // unmap_vmas has moved the cursor to the end of the range; freeing the tables walks the same
    // areas again, so it is put back to the entry after the first.
    mas_set(unmap->mas, unmap->tree_reset);
    free_pgtables(&tlb, unmap);
    tlb_finish_mmu(&tlb);
}

void munmap_batch_init(munmap_batch *b, vma_iter *vmi, vm_area_struct *first, unsigned long start,
                       unsigned long end, list_head *uf, bool unlock)
{
    *b = {};
    b->iter = vmi;
    // Without a first area the current address space is assumed. unlock records that
    // vms_complete_munmap_vmas is to give the address space's lock back.
    b->mm = first ? first->mm : current->mm;
    b->first = first;
    b->uf = uf;
    b->start = start;
    b->end = end;
    b->unlock = unlock;
}

// Phase one: splits the areas at the ends of the range, lists them in the detach tree under 0, 1,
// 2 and so on, and sums what they count for. The address space's tree keeps its entries, so a
// failure only has to drop the list; splits already made remain, but cover the same memory.
int vms_gather_munmap_vmas(munmap_batch *b, maple_cursor *detach)
{
    mm_struct *mm = b->mm;
    vm_area_struct *vma = b->first;
    if (b->start > vma->start) {
        // Cutting the middle out of an area makes one area more.
        if (b->end < vma->end && mm->map_count >= sysctl_max_map_count)
            return -ENOMEM;
        // The last argument makes the new area the lower part, so vma keeps the part from b->start
        // on, which belongs to the range.
        if (int err = __split_vma(b->iter, vma, b->start, 1))
            return err;
    }
    // The outer neighbours bound the page tables that may be freed: a table shared with one of
    // them must survive. A bound of 0 means there is no neighbour on that side.
    b->prev = static_cast<vm_area_struct *>(mt_prev(&mm->mm_mt, b->start, 0));
    b->unmap_start = b->prev ? b->prev->end : 0;
    VMA_ITERATOR(it, mm, b->start);
    int err = 0;
    vm_area_struct *next;
    while ((next = vma_find(&it, b->end)) != nullptr) {
        if (next->end > b->end) {
            // Here the new area is the upper part, so next is still the piece inside the range and
            // can be listed.
            err = __split_vma(&it, next, b->end, 0);
            if (err)
                goto put_back;
        }
        // The first area is recorded again, because splitting at the start may have changed which
        // area begins the range.
        if (b->count == 0)
            b->first = next;
        mas_set(detach, (unsigned long)b->count);
        if (mas_store_gfp(detach, next, GFP_KERNEL)) {
            err = -ENOMEM;
            goto put_back;
        }
        b->count++;
        {
            unsigned long pages = vma_pages(next);
            b->pages += pages;
            if (next->flags & VM_LOCKED)
                b->locked += pages;
            if (next->flags & VM_ACCOUNT)
                b->accounted += pages;
            // Each area falls into one class at most: executable and not writable counts as exec,
            // growing down as stack, private and writable as data. A shared writable area or a
            // read-only one counts in b->pages alone.
            if ((next->flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC)
                b->exec += pages;
            else if (next->flags & VM_GROWSDOWN)
                b->stack += pages;
            else if ((next->flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE)
                b->data += pages;
        }
    }
    {
        unsigned long index = b->end;
        b->next = static_cast<vm_area_struct *>(mt_find(&mm->mm_mt, &index, MAPLE_INDEX_MAX));
    }
    b->unmap_end = b->next ? b->next->start : 0;
    // The caller's iterator goes back to the start of the range for the clearing or overwriting of
    // the entries that follows.
    vma_iter_set(b->iter, b->start);
    b->ptes_pending = true;
    return 0;
put_back:
    reattach_vmas(detach);
    return err;
}

// The gathered areas never left the address space's tree.
void reattach_vmas(maple_cursor *detach) { __mt_destroy(detach->tree); }

void vms_clear_ptes(munmap_batch *b, maple_cursor *detach, bool write_locked)
{
    // __mmap_region clears the translations before it maps the new area, and
    // vms_complete_munmap_vmas asks again later; the flag makes the second request do nothing.
    if (!b->ptes_pending)
        return;
    // The areas are indexed by position here, not by address: b->first is passed on its own, so
    // the cursor begins at index 1, and tree_end is the count.
    mas_set(detach, 1);
    unmap_desc unmap = {.mas = detach, .first = b->first, .pg_start = b->unmap_start, .pg_end = b->unmap_end,
                        .vma_start = b->start, .vma_end = b->end, .tree_end = (unsigned long)b->count,
                        .tree_reset = 1, .mm_wr_locked = write_locked};
    unmap_region(&unmap);
    b->ptes_pending = false;
}

// Phase two, which cannot fail: the entries must already be gone from the address space's tree, or
// replaced. It releases pages, areas, charges and the detach tree itself, and with b->unlock also
// the lock.
void vms_complete_munmap_vmas(munmap_batch *b, maple_cursor *detach)
{
    mm_struct *mm = b->mm;
    // map_count and locked_vm change while the lock is still held for writing, before the
    // downgrade.
    mm->map_count -= b->count;
    mm->locked_vm -= b->locked;
    // Releasing pages can take long, so other readers are let in for it. The range has already
    // left the tree, so they cannot find it.
    if (b->unlock)
        mmap_write_downgrade(mm);
    if (b->pages) {
        // The second argument of the unmap tells whether the lock is held for writing, which is no
        // longer so after the downgrade.
        vms_clear_ptes(b, detach, !b->unlock);
        // The peak is taken before the subtraction, or the largest size reached would be lost.
        if (mm->hiwater_vm < mm->total_vm)
            mm->hiwater_vm = mm->total_vm;
        mm->total_vm -= b->pages;
        mm->exec_vm -= b->exec;
        mm->stack_vm -= b->stack;
        mm->data_vm -= b->data;
        mas_set(detach, 0);
        // This walk starts at index 0 and so includes the first area, which the unmapping cursor
        // skipped.
        for (vm_area_struct *vma; (vma = static_cast<vm_area_struct *>(mas_find(detach, MAPLE_INDEX_MAX)));)
            remove_vma(vma);
        vm_unacct_memory(long(b->accounted));
    }
    if (b->unlock)
        mmap_read_unlock(mm);
    __mt_destroy(detach->tree);
}

// Removes [start, end), where first is an area that overlaps it. On success with unlock set, the
// lock has been released; on any error it is still held for writing, whatever unlock says, and the
// caller must release it.
int do_vmi_align_munmap(vma_iter *vmi, vm_area_struct *first, mm_struct *mm, unsigned long start,
                        unsigned long end, list_head *uf, bool unlock)
{
    maple_tree detached;
    // The private list takes over the lock-related flags of the address space's tree, so both are
    // used under the same locking.
    mt_init_flags(&detached, mm->mm_mt.flags & MT_FLAGS_LOCK_MASK);
    MA_STATE(detach, &detached, 0, 0);
    munmap_batch b;
    munmap_batch_init(&b, vmi, first, start, end, uf, unlock);
    if (int err = vms_gather_munmap_vmas(&b, &detach))
        return err;
    vma_iter_set(vmi, start);
    // The last step that can fail. Until the entries are cleared nothing has been unmapped, so the
    // list is simply dropped and the range stays as it was.
    if (vma_iter_clear_gfp(vmi, start, end, GFP_KERNEL)) {
        reattach_vmas(&detach);
        return -ENOMEM;
    }
    vms_complete_munmap_vmas(&b, &detach);
    return 0;
}

int do_vmi_munmap(vma_iter *vmi, mm_struct *mm, unsigned long start, size_t len, list_head *uf, bool unlock)
{
    // The length is compared with the room left above start, as start + len itself could wrap.
    if ((start & ~PAGE_MASK) || start > user_addr_limit || len > user_addr_limit - start)
        return -EINVAL;
    unsigned long end = start + PAGE_ALIGN(len);
    // A zero length is an error here, unlike a range that holds no areas, which succeeds below.
    if (end == start)
        return -EINVAL;
    vm_area_struct *vma = find_vma_intersection(mm, start, end);
    if (!vma) {
        // Success with unlock set means the lock is gone, so this early success has to release it
        // as well.
        if (unlock)
            mmap_write_unlock(mm);
        return 0;
    }
    return do_vmi_align_munmap(vmi, vma, mm, start, end, uf, unlock);
}

int do_munmap(mm_struct *mm, unsigned long start, unsigned long len, list_head *uf)
{
    VMA_ITERATOR(vmi, mm, start);
    return do_vmi_munmap(&vmi, mm, start, len, uf, false);
}

static int __vm_munmap(unsigned long start, size_t len, bool unlock)
{
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    VMA_ITERATOR(vmi, mm, start);
    int ret = do_vmi_munmap(&vmi, mm, start, len, nullptr, unlock);
    // The lock is still held in exactly two cases: after an error, or when the caller kept it.
    // After a success with unlock set it has been released already.
    if (ret || !unlock)
        mmap_write_unlock(mm);
    return ret;
}

int vm_munmap(unsigned long start, unsigned long len) { return __vm_munmap(start, len, false); }

long sys_munmap(unsigned long addr, size_t len) { return __vm_munmap(addr, len, true); }
long sys_munmap(const pt_regs *regs) { return sys_munmap(regs->gpr[3], regs->gpr[4]); }

// ---- Limits -------------------------------------------------------------------------------

constinit bool ignore_rlimit_data = false;

static unsigned long rlimit(int limit) { return task_rlimit(current, limit); }
static unsigned long rlimit_max(int limit)
{
    return current->signal ? READ_ONCE(current->signal->rlim[limit].rlim_max) : 0;
}

bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages)
{
    // Pages are compared with the limit rounded down to pages. npages is a net increase: a mapping
    // that replaces others passes its size less theirs.
    if (mm->total_vm + npages > rlimit(RLIMIT_AS) >> PAGE_SHIFT)
        return false;
    // Private writable memory that is not a stack counts against the data limit.
    if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE &&
        mm->data_vm + npages > rlimit(RLIMIT_DATA) >> PAGE_SHIFT) {
        // A soft data limit of 0 is let through while the hard limit covers the total. With
        // 4096-byte pages, a hard limit of 1 MiB and 200 data pages, 56 more pass and 57 do not.
        if (rlimit(RLIMIT_DATA) == 0 && mm->data_vm + npages <= rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)
            return true;
        pr_warn_once("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n", current->comm,
                     current->pid, (mm->data_vm + npages) << PAGE_SHIFT, rlimit(RLIMIT_DATA),
                     ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
        if (!ignore_rlimit_data)
            return false;
    }
    return true;
}

// Tells whether bytes more may be locked. Not locking, or holding CAP_IPC_LOCK, passes without
// looking at the limit.
bool mlock_future_ok(mm_struct *mm, bool locked, unsigned long bytes)
{
    if (!locked || capable(CAP_IPC_LOCK))
        return true;
    return mm->locked_vm + (bytes >> PAGE_SHIFT) <= rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
}

// ---- Creating mappings --------------------------------------------------------------------

namespace {

inode *file_host(const file *f) { return f->f_mapping ? f->f_mapping->host : nullptr; }

// The largest byte offset that may be mapped of the file (0: no limit).
u64 file_mmap_size_max(const file *f, const inode *ino)
{
    // The shift is done in 64 bits, so that a file offset counted in pages can reach beyond what
    // an address holds.
    constexpr u64 MAX_LFS_FILESIZE = (u64(~0ul) << PAGE_SHIFT);
    if (ino && ((ino->i_mode & S_IFMT) == S_IFREG || (ino->i_mode & S_IFMT) == S_IFBLK || (ino->i_mode & S_IFMT) == S_IFSOCK))
        return MAX_LFS_FILESIZE;
    if (f->f_op && (f->f_op->fop_flags & FOP_UNSIGNED_OFFSET))
        return 0;
    return ~0ul;
}

bool file_mmap_ok(const file *f, const inode *ino, unsigned long pgoff, unsigned long len)
{
    u64 maxsize = file_mmap_size_max(f, ino);
    if (maxsize && len > maxsize)
        return false;
    // What remains is the largest offset at which len still fits. With a limit of 0xffffffff,
    // 4096-byte pages and len 0x2000, 0xffffdfff is left, so page offset 0xffffd passes and
    // 0xffffe does not. For a limit of 0 the subtraction wraps to a huge value that page offsets
    // pass.
    maxsize -= len;
    return !maxsize || pgoff <= maxsize >> PAGE_SHIFT;
}

// A shared writable mapping of the file counts in i_mmap_writable, unless writes are denied
// (the count is negative).
bool mapping_map_writable(address_space *mapping)
{
    int v = atomic_read(&mapping->i_mmap_writable);
    do {
        // Checked on each round: a failed exchange reloads v, and the count may have turned
        // negative in between.
        if (v < 0)
            return false;
    } while (!atomic_try_cmpxchg(&mapping->i_mmap_writable, &v, v + 1));
    return true;
}

// Only private writable memory is charged: it may need a page of its own for each page mapped.
// Shared areas and those marked VM_NORESERVE are left out.
bool accountable_mapping(unsigned long vm_flags) { return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE; }

// The areas [addr, end) replaces are gathered first; everything after that can be undone until
// their entries are cleared, and after it the range becomes a hole.
unsigned long __mmap_region(file *f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            unsigned long pgoff, list_head *uf)
{
    // Maps the range in this order: gather the old areas, check limits, charge, clear the old
    // translations, let the file prepare, merge or build, store, release the old areas. Errors
    // before the translations are cleared leave through abort and restore the old state; later
    // ones leave through unacct.
    mm_struct *mm = current->mm;
    unsigned long end = addr + len, pglen = len >> PAGE_SHIFT, charged = 0;
    VMA_ITERATOR(vmi, mm, addr);
    maple_tree detached;
    mt_init_flags(&detached, mm->mm_mt.flags & MT_FLAGS_LOCK_MASK);
    MA_STATE(detach, &detached, 0, 0);
    munmap_batch b;
    munmap_batch_init(&b, &vmi, nullptr, addr, end, uf, false);
    b.mm = mm;
    vm_area_struct *prev = nullptr, *next = nullptr, *vma = nullptr;
    // A file whose table has the preparation slot describes the area before it exists.
    bool have_prepare = f && f->f_op && f->f_op->mmap_prepare;
    vm_area_desc desc = {};
    // The file came from the preparation with a reference of its own.
    bool file_from_prepare = false, created = false;
    u32 page_prot = vm_get_page_prot(vm_flags);
    int err;
    if (vm_area_struct *first = find_vma_intersection(mm, addr, end)) {
        b.first = first;
        if ((err = vms_gather_munmap_vmas(&b, &detach)) != 0)
            return (unsigned long)err;
        prev = b.prev;
        next = b.next;
    } else {
        // An empty range needs no gathering, but the neighbours are still wanted as candidates for
        // merging and as bounds for page tables.
        next = vma_iter_next_rewind(&vmi, &prev);
    }
    // Only the net growth is checked, so replacing 10 pages by 10 others passes even at the limit.
    // The gathered areas were split at the ends of the range, so b.pages is at most pglen.
    if (!may_expand_vm(mm, vm_flags, pglen - b.pages)) {
        err = -ENOMEM;
        goto abort;
    }
    if (accountable_mapping(vm_flags)) {
        // What the replaced areas had charged is taken over, not returned.
        charged = pglen - b.accounted;
        // For 10 pages over areas that had charged 4, only 6 are charged now. Clearing b.accounted
        // keeps the later release from returning the 4 that the new area has taken over.
        if (charged && __vm_enough_memory(mm, long(charged), capable(CAP_SYS_ADMIN))) {
            charged = 0;
            err = -ENOMEM;
            goto abort;
        }
        b.accounted = 0;
        vm_flags |= VM_ACCOUNT;
    }
    if (b.count) {
        // From here the old contents are lost. The old areas are closed before the new file is
        // asked to map, so it does not meet users that are about to go.
        vms_clear_ptes(&b, &detach, true);
        mas_set(&detach, 0);
        for (vm_area_struct *old; (old = static_cast<vm_area_struct *>(mas_find(&detach, MAPLE_INDEX_MAX)));)
            vma_close(old);
    }
    if (have_prepare) {
        desc.mm = mm;
        desc.file = f;
        desc.vm_file = f;
        desc.start = addr;
        desc.end = end;
        desc.pgoff = pgoff;
        desc.mapping = f->f_mapping;
        desc.vm_flags = vm_flags;
        desc.page_prot = page_prot;
        err = f->f_op->mmap_prepare(&desc);
        if (!err)
            err = mmap_action_prepare(&desc.action, &desc);
        // The hook may substitute another file. Its reference is then owned by this function until
        // an area takes it or one of the exits drops it, which file_from_prepare keeps track of.
        // This comes before the error test so that a failed hook's file is dropped too.
        if (desc.vm_file != f) {
            f = desc.vm_file;
            file_from_prepare = true;
        }
        if (err)
            goto unacct;
        // The hook may change the offset, flags and protection; the merge attempt and the new area
        // both use its values.
        pgoff = desc.pgoff;
        vm_flags = desc.vm_flags;
        page_prot = desc.page_prot;
    }
    // An area with an action to complete is a new one.
    if ((prev || next) && desc.action.type == MMAP_NOTHING) {
        // Extending a neighbour saves an area and its file reference. When no merge is possible
        // the result is null and a new area is built below.
        merge_request vmg = merge_request_new(&vmi, mm, prev, addr, end, vm_flags, pgoff);
        vmg.next = next;
        vmg.file = f;
        vma = vma_merge_new_range(&vmg);
    }
    if (!vma) {
        vma = vm_area_alloc(mm);
        if (!vma) {
            err = -ENOMEM;
            goto unacct;
        }
        vma->start = addr;
        vma->end = end;
        vma->pgoff = pgoff;
        vma->flags = vm_flags;
        vma->page_prot = page_prot;
        vma_iter_config(&vmi, addr, end);
        // Room in the tree is reserved before the file's mmap hook runs, so storing the area
        // cannot fail after the driver has set it up. Each later failure must give the reservation
        // back with vma_iter_free.
        if (vma_iter_prealloc(&vmi, vma)) {
            vm_area_free(vma);
            err = -ENOMEM;
            goto unacct;
        }
        if (f && have_prepare) {
            // A file that came from the hook already has the reference the area needs; the
            // caller's file gets a new one.
            vma->file = file_from_prepare ? f : get_file(f);
            file_from_prepare = false;
        } else if (f) {
            vma->file = get_file(f);
            if (f->f_op && f->f_op->mmap && (err = f->f_op->mmap(f, vma)) != 0) {
                // Whatever the driver mapped in the range goes again.
                vma->ops = &vma_dummy_vm_ops;
                fput(vma->file);
                vma->file = nullptr;
                vma_iter_set(&vmi, vma->end);
                // The range may hold translations from a hook that failed halfway. The area is not
                // in the tree, so it is passed as the first one and the cursor starts at its end.
                unmap_desc unmap = {.mas = &vmi.mas, .first = vma, .pg_start = prev ? prev->end : 0,
                                    .pg_end = next ? next->start : 0, .vma_start = vma->start,
                                    .vma_end = vma->end, .tree_end = vma->end, .tree_reset = vma->end,
                                    .mm_wr_locked = true};
                unmap_region(&unmap);
                vma_iter_free(&vmi);
                vm_area_free(vma);
                goto unacct;
            }
            WARN_ON_ONCE(addr != vma->start);
            // The hook may have changed the area's file and flags; the accounting below has to see
            // the final values.
            f = vma->file;
            vm_flags = vma->flags;
        } else if (vm_flags & VM_SHARED) {
            // A shared mapping without a file gets a shmem object behind it, so that processes
            // sharing it find the same pages.
            if ((err = shmem_zero_setup(vma)) != 0) {
                vma_iter_free(&vmi);
                vm_area_free(vma);
                goto unacct;
            }
        } else {
            vma_set_anonymous(vma);
        }
        vma_iter_store_overwrite(&vmi, vma);
        mm->map_count++;
        vma_link_file(vma, desc.action.hide_from_rmap_until_complete);
        if (have_prepare) {
            if (desc.vm_ops)
                vma->ops = desc.vm_ops;
            vma->private_data = desc.private_data;
        }
        created = true;
    } else if (file_from_prepare) {
        // The merged area holds a reference of its own.
        fput(f);
        file_from_prepare = false;
    }
    // Runs after the new entry has overwritten the old ones; the old areas' counts leave here and
    // the new ones are added next.
    vms_complete_munmap_vmas(&b, &detach);
    vm_stat_account(mm, vm_flags, long(pglen));
    if (vm_flags & VM_LOCKED) {
        // These areas are never locked, so the flags are withdrawn and locked_vm is left alone;
        // otherwise a later unmapping would subtract pages that were never added.
        if (vm_flags & (VM_SPECIAL | VM_DROPPABLE))
            vma->flags &= ~VM_LOCKED_MASK;
        else
            mm->locked_vm += pglen;
    }
    vma_set_page_prot(vma);
    // The action runs on the new area; when it fails, the range is unmapped again.
    if (have_prepare && created && (err = mmap_action_complete(vma, &desc.action, false)) != 0)
        return (unsigned long)err;
    return addr;
unacct:
    // Returns only what this call charged; charged is 0 when nothing was.
    if (charged)
        vm_unacct_memory(long(charged));
    if (file_from_prepare)
        fput(f);
    if (b.count && !b.ptes_pending) {
        // The old entries are gone: the range becomes a hole.
        vma_iter_set(&vmi, addr);
        // There is no way back to the old areas and none forward to the new one, so the clearing
        // may not fail for want of memory.
        WARN_ON(vma_iter_clear_gfp(&vmi, addr, end, GFP_KERNEL | __GFP_NOFAIL));
        vms_complete_munmap_vmas(&b, &detach);
        return (unsigned long)err;
    }
abort:
    // Reached with the old areas still whole, or with none gathered at all; in both cases only the
    // list is destroyed.
    if (b.count)
        reattach_vmas(&detach);
    else
        __mt_destroy(&detached);
    return (unsigned long)err;
}

constexpr unsigned long calc_vm_flag_bits(unsigned long flags)
{
    return ((flags & MAP_STACKDOWN) ? VM_GROWSDOWN : 0) | ((flags & MAP_LOCK_PAGES) ? VM_LOCKED : 0) |
           ((flags & MAP_SYNCFAULT) ? VM_SYNC : 0);
}

// A hint below mmap_min_addr moves up to it.
unsigned long round_hint_to_min(unsigned long hint)
{
    // A hint of 0, or one inside the first page, stays 0 and so means no preference.
    hint &= PAGE_MASK;
    if (hint && hint < mmap_min_addr)
        return PAGE_ALIGN(mmap_min_addr);
    return hint;
}

} // namespace

unsigned long mmap_region(file *f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff, list_head *uf)
{
    mm_struct *mm = current->mm;
    // An address space with this flag never gets an area that is writable and executable at once.
    if ((mm->flags & MMF_HAS_MDWE) && (vm_flags & (VM_EXEC | VM_WRITE)) == (VM_EXEC | VM_WRITE))
        return -EACCES;
    bool writable_file_mapping = f && is_shared_maywrite(vm_flags);
    // The count is raised for the whole construction, so that writes cannot be denied to the file
    // between this check and the moment the area itself is counted. The temporary count is dropped
    // on success and failure alike, on the file passed in, even if a driver put another one into
    // the area.
    if (writable_file_mapping && !mapping_map_writable(f->f_mapping))
        return -EPERM;
    unsigned long ret = __mmap_region(f, addr, len, vm_flags, pgoff, uf);
    // The area keeps its own count.
    if (writable_file_mapping)
        atomic_dec(&f->f_mapping->i_mmap_writable);
    return ret;
}

// Checks a request, translates its protection and flags into area flags and has mmap_region build
// it. The caller holds the lock for writing and, once it has released it, faults in *populate
// bytes from the returned address; 0 means nothing to do.
unsigned long do_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long vm_flags, unsigned long pgoff, unsigned long *populate, list_head *uf)
{
    mm_struct *mm = current->mm;
    *populate = 0;
    mmap_assert_write_locked(mm);
    if (!len)
        return -EINVAL;
    // Under this personality readable memory becomes executable too, except for a file on a mount
    // that forbids execution, where the added bit would make the mapping fail.
    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
        if (!(f && path_noexec(&f->f_path)))
            prot |= PROT_EXEC;
    // The exclusive form is placed like a fixed one, then refused below if anything is there
    // already, instead of replacing it.
    if (flags & MAP_FIXED_EXCL)
        flags |= MAP_FIXED;
    if (!(flags & MAP_FIXED))
        addr = round_hint_to_min(addr);
    len = PAGE_ALIGN(len);
    // A non-zero length that aligns to 0 has wrapped.
    if (!len)
        return -ENOMEM;
    // The offset of the last page must be representable, or offsets within the area would wrap.
    if (pgoff + (len >> PAGE_SHIFT) < pgoff)
        return -EOVERFLOW;
    // Equality still passes: the new area may merge with a neighbour or replace others and so need
    // not add to the count.
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;
    vm_flags |= calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags) | mm->def_flags | VM_MAYREAD | VM_MAYWRITE |
                VM_MAYEXEC;
    addr = __get_unmapped_area(f, addr, len, pgoff, flags, vm_flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if ((flags & MAP_FIXED_EXCL) && find_vma_intersection(mm, addr, addr + len))
        return -EEXIST;
    if ((flags & MAP_LOCK_PAGES) && !can_do_mlock())
        return -EPERM;
    if (!mlock_future_ok(mm, vm_flags & VM_LOCKED, len))
        return -EAGAIN;
    if (f) {
        inode *ino = file_host(f);
        if (!file_mmap_ok(f, ino, pgoff, len))
            return -EOVERFLOW;
        const file_ops *fop = f->f_op;
        unsigned long flags_mask = LEGACY_MAP_MASK | ((fop && (fop->fop_flags & FOP_MMAP_SYNC)) ? MAP_SYNCFAULT : 0);
        switch (flags & MAP_TYPE_MASK) {
        case MAP_SHARED:
            // The older sharing type ignores flags it does not know, so they are masked off before
            // the shared check; MAP_SHARED_STRICT enters below and fails on them.
            flags &= LEGACY_MAP_MASK;
            fallthrough;
        case MAP_SHARED_STRICT:
            if (flags & ~flags_mask)
                return -EOPNOTSUPP;
            if (prot & PROT_WRITE) {
                if (!(f->f_mode & FMODE_WRITE))
                    return -EACCES;
                if (ino && (ino->i_flags & INF_SWAPFILE))
                    return -ETXTBSY;
            }
            // An append-only file opened for writing cannot be mapped shared even read-only, since
            // VM_MAYWRITE would allow write access to be added later.
            if (ino && (ino->i_flags & INF_APPEND) && (f->f_mode & FMODE_WRITE))
                return -EACCES;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            // Without write access to the file the area can never become writable. It loses
            // VM_SHARED but keeps VM_MAYSHARE, and is therefore not counted as a shared writable
            // mapping. The checks of the private case then apply to it as well.
            if (!(f->f_mode & FMODE_WRITE))
                vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
            fallthrough;
        case MAP_PRIVATE:
            if (!(f->f_mode & FMODE_READ))
                return -EACCES;
            if (path_noexec(&f->f_path)) {
                if (vm_flags & VM_EXEC)
                    return -EPERM;
                // Execution is not asked for now; removing the permission keeps it from being
                // added later.
                vm_flags &= ~VM_MAYEXEC;
            }
            // Exactly one of the two mapping slots.
            if (!fop || !(fop->mmap || fop->mmap_prepare))
                return -ENODEV;
            if (WARN_ON_ONCE(fop->mmap && fop->mmap_prepare))
                return -ENODEV;
            if (vm_flags & VM_GROWSDOWN)
                return -EINVAL;
            if (int err = memfd_check_seals_mmap(f, &vm_flags))
                return err;
            break;
        default:
            return -EINVAL;
        }
    } else {
        switch (flags & MAP_TYPE_MASK) {
        case MAP_SHARED:
            if (vm_flags & VM_GROWSDOWN)
                return -EINVAL;
            // Shared memory without a file gets a fresh object of its own, so its offsets begin at
            // 0 and the caller's value is ignored.
            pgoff = 0;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            break;
        case MAP_DISCARDABLE:
            if ((flags & (MAP_LOCK_PAGES | MAP_HUGEPAGES)) || (vm_flags & VM_GROWSDOWN))
                return -EINVAL;
            vm_flags |= VM_DROPPABLE | VM_NORESERVE | VM_WIPEONFORK | VM_DONTDUMP;
            pgoff = addr >> PAGE_SHIFT;
            break;
        case MAP_PRIVATE:
            // The offset of private anonymous memory follows its address, so neighbours have
            // consecutive offsets and can merge: with 4096-byte pages, an area at 0x10000000 gets
            // 0x10000 and one two pages on gets 0x10002.
            pgoff = addr >> PAGE_SHIFT;
            break;
        default:
            return -EINVAL;
        }
    }
    // The wish not to be charged is ignored in strict overcommit mode, where every private
    // writable page must be covered.
    if ((flags & MAP_NOCHARGE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        vm_flags |= VM_NORESERVE;
    addr = mmap_region(f, addr, len, vm_flags, pgoff, uf);
    // Locked memory is always faulted in; otherwise MAP_PREFAULT asks for it, unless
    // MAP_NOPREFAULT is given too.
    if (!IS_ERR_VALUE(addr) &&
        ((vm_flags & VM_LOCKED) || (flags & (MAP_PREFAULT | MAP_NOPREFAULT)) == MAP_PREFAULT))
        *populate = len;
    return addr;
}

// The descriptor's reference lasts the call; an area made from it holds one of its own.
unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                              unsigned long fd, unsigned long pgoff)
{
    struct file *file = nullptr;
    // For an anonymous mapping the descriptor is not looked at, so its value does not matter.
    if (!(flags & MAP_ANONYMOUS)) {
        file = fget(unsigned(fd));
        if (!file)
            return -EBADF;
    }
    unsigned long ret = (flags & MAP_HUGEPAGES) ? -EINVAL : vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
    if (file)
        fput(file);
    return ret;
}

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long fd,
                    unsigned long pgoff)
{
    return long(ksys_mmap_pgoff(addr, len, prot, flags, fd, pgoff));
}

// Protection bits mmap takes: read, write, execute and the semaphore bit (which has no effect).
constexpr unsigned long MMAP_PROT_BITS = PROT_READ | PROT_WRITE | PROT_EXEC | 0x8;

// r3 address, r4 length, r5 protection, r6 flags, r7 descriptor, r8 offset in 4096-byte units.
long sys_mmap2(const pt_regs *regs)
{
    if (regs->gpr[5] & ~MMAP_PROT_BITS)
        return -EINVAL;
    return sys_mmap_pgoff(regs->gpr[3], regs->gpr[4], regs->gpr[5], regs->gpr[6], regs->gpr[7], regs->gpr[8]);
}

// As mmap2, with r8 a byte offset, which must be a multiple of the page size.
long sys_mmap(const pt_regs *regs)
{
    if (regs->gpr[5] & ~MMAP_PROT_BITS)
        return -EINVAL;
    if (regs->gpr[8] & ~PAGE_MASK)
        return -EINVAL;
    // The byte offset becomes a page offset: with 4096-byte pages 0x3000 becomes 3, while 0x3100
    // was refused above.
    return sys_mmap_pgoff(regs->gpr[3], regs->gpr[4], regs->gpr[5], regs->gpr[6], regs->gpr[7],
                          regs->gpr[8] >> PAGE_SHIFT);
}

// ---- remap_file_pages ---------------------------------------------------------------------

long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags)
{
    // Emulates the call by mapping the range again, shared and fixed, at the new offset. The
    // protection is taken from the existing area, which is why a non-zero prot argument is an
    // error.
    mm_struct *mm = current->mm;
    pr_warn_once("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See "
                 "Documentation/mm/remap_file_pages.rst.\n",
                 current->comm, current->pid);
    if (prot)
        return -EINVAL;
    start &= PAGE_MASK;
    size &= PAGE_MASK;
    // Catches both a size that rounded down to 0 and a range that wraps.
    if (start + size <= start)
        return -EINVAL;
    if (pgoff + (size >> PAGE_SHIFT) < pgoff)
        return -EINVAL;
    if (!mm)
        return -EINVAL;
    if (mmap_read_lock_killable(mm))
        return -EINTR;
    vm_area_struct *vma = vma_lookup(mm, start);
    if (!vma || !(vma->flags & VM_SHARED)) {
        mmap_read_unlock(mm);
        return -EINVAL;
    }
    prot |= (vma->flags & VM_READ) ? PROT_READ : 0;
    prot |= (vma->flags & VM_WRITE) ? PROT_WRITE : 0;
    prot |= (vma->flags & VM_EXEC) ? PROT_EXEC : 0;
    // Only MAP_NOPREFAULT is taken from the caller. With it the prefault request has no effect in
    // do_mmap.
    flags = (flags & MAP_NOPREFAULT) | MAP_SHARED | MAP_FIXED | MAP_PREFAULT;
    if (vma->flags & VM_LOCKED)
        flags |= MAP_LOCK_PAGES;
    unsigned long vm_flags = vma->flags;
    // The file must outlive the unlocked window, whatever happens to the area.
    file *f = vma->file ? get_file(vma->file) : nullptr;
    mmap_read_unlock(mm);
    if (mmap_write_lock_killable(mm)) {
        if (f)
            fput(f);
        return -EINTR;
    }
    long ret = -EINVAL;
    unsigned long populate = 0;
    vma = vma_lookup(mm, start);
    // The lock was dropped between the two lookups, so the area may have been changed or replaced;
    // protection and flags derived from the first one hold only if flags and file are still the
    // same.
    if (!vma || vma->flags != vm_flags || vma->file != f)
        goto out;
    if (start + size > vma->end) {
        // The range may cover several areas, contiguous and alike.
        for (vm_area_struct *next = find_vma(mm, vma->end); next; next = find_vma(mm, next->end)) {
            // A hole, another file or other flags anywhere in the range ends the call with -EINVAL
            // before anything has been changed.
            if (next->start != vma->end || next->file != vma->file || next->flags != vma->flags)
                goto out;
            vma = next;
            if (start + size <= vma->end)
                break;
        }
        if (start + size > vma->end)
            goto out;
    }
    ret = long(do_mmap(f, start, size, prot, flags, 0, pgoff, &populate, nullptr));
out:
    mmap_write_unlock(mm);
    if (f)
        fput(f);
    // Faulting in waits until the lock is released; populate is non-zero only when do_mmap
    // succeeded, so ret is then an address.
    if (populate)
        mm_populate(ulong(ret), populate);
    return IS_ERR_VALUE(ulong(ret)) ? ret : 0;
}

long sys_remap_file_pages(const pt_regs *regs)
{
    return sys_remap_file_pages(regs->gpr[3], regs->gpr[4], regs->gpr[5], regs->gpr[6], regs->gpr[7]);
}

// ---- The program break --------------------------------------------------------------------

namespace {

// brk's new range [addr, addr + len) must be placeable there and lockable if locking is the default.
int check_brk_limits(unsigned long addr, unsigned long len)
{
    mm_struct *mm = current->mm;
    // MAP_FIXED makes this a pure check of the given address: no search takes place and existing
    // areas are not noticed, which is left to the callers.
    unsigned long mapped_addr = __get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED, 0);
    if (IS_ERR_VALUE(mapped_addr))
        return int(mapped_addr);
    return mlock_future_ok(mm, mm->def_flags & VM_LOCKED, len) ? 0 : -EAGAIN;
}

// Adds anonymous private memory at [addr, addr + len), which must already be empty, by growing
// prev or building an area. The caller holds the lock for writing and has checked the address;
// prev is null if there is nothing to grow.
int do_brk_flags(vma_iter *vmi, vm_area_struct *prev, unsigned long addr, unsigned long len, unsigned long flags)
{
    mm_struct *mm = current->mm;
    unsigned long pages = len >> PAGE_SHIFT;
    flags |= vm_data_default_flags(current->personality) | VM_ACCOUNT | mm->def_flags;
    if (!may_expand_vm(mm, flags, pages))
        return -ENOMEM;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;
    // The last of the checks because it also charges the pages; each failure after it has to
    // return the charge.
    if (__vm_enough_memory(mm, long(pages), capable(CAP_SYS_ADMIN)))
        return -ENOMEM;
    vm_area_struct *vma = nullptr;
    if (prev && prev->end == addr) {
        merge_request vmg = merge_request_new(vmi, mm, prev, addr, addr + len, flags, addr >> PAGE_SHIFT);
        vmg.bits |= VMG_EXPAND_ONLY;
        vma = vma_merge_new_range(&vmg);
        // A merge that ran out of memory is a failure, whereas one that was merely impossible
        // leads to a new area.
        if (!vma && vmg.state == VMA_MERGE_ERROR_NOMEM) {
            vm_unacct_memory(long(pages));
            return -ENOMEM;
        }
    }
    if (!vma) {
        vma = vm_area_alloc(mm);
        if (!vma) {
            vm_unacct_memory(long(pages));
            return -ENOMEM;
        }
        vma_set_anonymous(vma);
        vma->start = addr;
        vma->end = addr + len;
        vma->pgoff = addr >> PAGE_SHIFT;
        vma->flags = flags;
        vma->page_prot = vm_get_page_prot(flags);
        if (vma_iter_store_gfp(vmi, vma, GFP_KERNEL)) {
            vm_area_free(vma);
            vm_unacct_memory(long(pages));
            return -ENOMEM;
        }
        // Only a new area is counted; growing prev leaves the number unchanged.
        mm->map_count++;
    }
    mm->total_vm += pages;
    mm->data_vm += pages;
    if (flags & VM_LOCKED)
        mm->locked_vm += pages;
    return 0;
}

} // namespace

// Moves the break and returns the new value. A refused move returns the old break and not an error
// code, so callers see a failure by comparing; only an interrupted wait for the lock gives -EINTR.
long sys_brk(unsigned long brk)
{
    mm_struct *mm = current->mm;
    // Without a user address space there is no break: it reads 0 and cannot move.
    if (!mm)
        return 0;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    unsigned long origbrk = mm->brk;
    // With a randomized break the heap begins at start_brk, away from the program's data;
    // otherwise the break may go back as far as the end of the data.
    unsigned long min_brk = (current->brk_randomized) ? mm->start_brk : mm->end_data;
    bool populate = false;
    if (brk < min_brk)
        goto out;
    // The limit covers the heap and the program's initialized data together.
    if (rlimit(RLIMIT_DATA) != RLIM_INFINITY &&
        (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlimit(RLIMIT_DATA))
        goto out;
    {
        unsigned long newbrk = PAGE_ALIGN(brk), oldbrk = PAGE_ALIGN(mm->brk);
        // The break moves inside a page that is already in the right state: with 4096-byte pages,
        // 0x5100 and 0x5f00 both align to 0x6000, so only the number changes.
        if (oldbrk == newbrk) {
            mm->brk = brk;
            goto success;
        }
        VMA_ITERATOR(vmi, mm, newbrk);
        if (brk <= mm->brk) {
            vm_area_struct *brkvma = find_vma_intersection(mm, newbrk, oldbrk);
            if (!brkvma || brkvma->start >= oldbrk)
                goto out;
            // The break moves first: the unmapping releases the lock.
            mm->brk = brk;
            if (do_vmi_align_munmap(&vmi, brkvma, mm, newbrk, oldbrk, nullptr, true)) {
                // A failed unmapping still holds the lock, so the break can be restored and the
                // common exit releases it.
                mm->brk = origbrk;
                goto out;
            }
            return long(brk);
        }
        if (check_brk_limits(oldbrk, newbrk - oldbrk))
            goto out;
        // The break may not come into a stack's guard gap.
        vm_area_struct *next = find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE + stack_guard_gap);
        if (next && vm_start_gap(next) < newbrk + PAGE_SIZE)
            goto out;
        // The old heap can grow only if it ends exactly where the new pages begin; do_brk_flags
        // tests that, and an area reaching past the point is no candidate.
        vm_area_struct *brkvma = static_cast<vm_area_struct *>(mt_prev(&mm->mm_mt, oldbrk, mm->start_brk));
        if (brkvma && brkvma->end > oldbrk)
            brkvma = nullptr;
        vma_iter_set(&vmi, oldbrk);
        if (do_brk_flags(&vmi, brkvma, oldbrk, newbrk - oldbrk, 0) < 0)
            goto out;
        mm->brk = brk;
        populate = mm->def_flags & VM_LOCKED;
    }
success:
    mmap_write_unlock(mm);
    // Only the newly added pages are faulted in, and only after the lock is released.
    if (populate)
        mm_populate(PAGE_ALIGN(origbrk), PAGE_ALIGN(brk) - PAGE_ALIGN(origbrk));
    return long(brk);
out:
    mm->brk = origbrk;
    mmap_write_unlock(mm);
    return long(origbrk);
}

long sys_brk(const pt_regs *regs) { return sys_brk(regs->gpr[3]); }

// Puts anonymous memory at a fixed place, replacing what is there. The old contents are removed
// before the new area is made, so they are gone even if that last step fails.
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
    mm_struct *mm = current->mm;
    unsigned long len = PAGE_ALIGN(request);
    // A request that wraps when aligned is refused; one of 0 bytes succeeds without touching
    // anything.
    if (len < request)
        return -ENOMEM;
    if (!len)
        return 0;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = check_brk_limits(addr, len);
    if (!ret) {
        VMA_ITERATOR(vmi, mm, addr);
        ret = do_vmi_munmap(&vmi, mm, addr, len, nullptr, false);
        if (!ret) {
            vm_area_struct *prev = static_cast<vm_area_struct *>(mt_prev(&mm->mm_mt, addr, 0));
            if (prev && prev->end > addr)
                prev = nullptr;
            vma_iter_set(&vmi, addr);
            // VM_EXEC is the only flag taken from the caller; do_brk_flags adds the usual ones for
            // data.
            ret = do_brk_flags(&vmi, prev, addr, len, flags & VM_EXEC);
        }
    }
    bool populate = !ret && (mm->def_flags & VM_LOCKED);
    mmap_write_unlock(mm);
    if (populate)
        mm_populate(addr, len);
    return ret;
}

// ---- Stacks -------------------------------------------------------------------------------

// "stack_guard_gap=" in pages.  A count whose byte value does not fit in an address leaves the
// default, as anything that is not a number does.
static int cmdline_parse_stack_guard_gap(char *p)
{
    char *endptr;
    unsigned long val = simple_strtoul(p, &endptr, 10);
    // At least one digit, nothing after the number, and no overflow in the shift. With 4096-byte
    // pages, 256 gives a gap of 0x100000 bytes.
    if (endptr != p && !*endptr && val <= (~0ul >> PAGE_SHIFT))
        stack_guard_gap = val << PAGE_SHIFT;
    return 1;
}
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);

// Moves the start of a stack down to the page of address, or returns an error and leaves it as it
// was. Needs the address space's lock for writing.
int expand_downwards(vm_area_struct *vma, unsigned long address)
{
    mm_struct *mm = vma->mm;
    if (!(vma->flags & VM_GROWSDOWN))
        return -EFAULT;
    mmap_assert_write_locked(mm);
    address &= PAGE_MASK;
    if (address < mmap_min_addr)
        return -EPERM;
    vm_area_struct *prev = static_cast<vm_area_struct *>(mt_prev(&mm->mm_mt, vma->start, 0));
    // The address may lie in or below the area underneath; growing over that area is impossible.
    if (prev && address < prev->end)
        return -ENOMEM;
    // A neighbour below without access rights (a guard mapping) may come closer.
    if (prev && !(prev->flags & VM_GROWSDOWN) && (prev->flags & VM_ACCESS_FLAGS) &&
        address - prev->end < stack_guard_gap)
        return -ENOMEM;
    VMA_ITERATOR(vmi, mm, address);
    vma_iter_config(&vmi, address, vma->end);
    // Both steps that allocate come before the anon lock is taken, so what happens under it cannot
    // fail for memory.
    if (vma_iter_prealloc(&vmi, vma))
        return -ENOMEM;
    if (anon_vma_prepare(vma)) {
        vma_iter_free(&vmi);
        return -ENOMEM;
    }
    int error = 0;
    anon_vma_lock_write(vma->anon);
    // Another fault may have grown it already.
    if (address < vma->start) {
        unsigned long size = vma->end - address;
        // For a stack from 0xbffe0000 to 0xc0000000 and an address in page 0xbffdd000, with
        // 4096-byte pages, grow is 3 pages while size, compared with the stack limit, is 0x23000
        // bytes.
        unsigned long grow = (vma->start - address) >> PAGE_SHIFT;
        error = -ENOMEM;
        // grow may not exceed pgoff, which is lowered by it and would wrap. The memory charge
        // stands last because it takes effect at once: a check failing after it would leave pages
        // charged.
        if (grow <= vma->pgoff && may_expand_vm(mm, vma->flags, grow) && size <= rlimit(RLIMIT_STACK) &&
            mlock_future_ok(mm, vma->flags & VM_LOCKED, grow << PAGE_SHIFT) &&
            !__vm_enough_memory(mm, long(grow), capable(CAP_SYS_ADMIN))) {
            error = 0;
            if (vma->flags & VM_LOCKED)
                mm->locked_vm += grow;
            vm_stat_account(mm, vma->flags, long(grow));
            // start and pgoff determine the area's place in the anon interval tree, so they change
            // only between these two calls.
            anon_vma_interval_tree_pre_update_vma(vma);
            vma->start = address;
            // Start and offset go down together, so each page that was already mapped keeps its
            // offset.
            vma->pgoff -= grow;
            vma_iter_store_overwrite(&vmi, vma);
            anon_vma_interval_tree_post_update_vma(vma);
        }
    }
    anon_vma_unlock_write(vma->anon);
    vma_iter_free(&vmi);
    return error;
}

// For callers that hold the lock for writing. Returns the area containing addr, growing a stack
// down to it if needed, or null.
vm_area_struct *find_extend_vma_locked(mm_struct *mm, unsigned long addr)
{
    addr &= PAGE_MASK;
    vm_area_struct *vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    // find_vma gives the first area that ends above addr; it may begin above it, and then only a
    // growing stack can help.
    if (vma->start <= addr)
        return vma;
    unsigned long start = vma->start;
    if (expand_downwards(vma, addr))
        return nullptr;
    // A locked stack must have its pages present, so the part just added, from addr to the old
    // start, is filled at once.
    if (vma->flags & VM_LOCKED)
        populate_vma_page_range(vma, addr, start, nullptr);
    return vma;
}

vm_area_struct *expand_stack(mm_struct *mm, unsigned long addr)
{
    // Entered with the lock held for reading. On success it is held for reading again and the area
    // contains addr; on null it is not held at all. It is dropped and retaken for writing, not
    // upgraded, so the area is looked up afresh.
    mmap_read_unlock(mm);
    if (mmap_write_lock_killable(mm))
        return nullptr;
    vm_area_struct *prev;
    vm_area_struct *vma = find_vma_prev(mm, addr, &prev);
    // Another thread may have mapped or grown something there in between, so an area that covers
    // addr now is accepted without growing.
    if (!(vma && vma->start <= addr) && !(vma && !expand_downwards(vma, addr))) {
        mmap_write_unlock(mm);
        return nullptr;
    }
    mmap_write_downgrade(mm);
    return vma;
}

// On true the lock is held for reading, on false it is not held. A read does not grow the stack,
// so it passes even below the area's start.
bool mmap_read_lock_maybe_expand(mm_struct *mm, vm_area_struct *vma, unsigned long addr, bool write)
{
    if (!write || addr >= vma->start) {
        mmap_read_lock(mm);
        return true;
    }
    if (!(vma->flags & VM_GROWSDOWN))
        return false;
    mmap_write_lock(mm);
    if (expand_downwards(vma, addr)) {
        // The downgrade below turns the write lock into a read lock without a gap, so nothing can
        // change the grown area before the caller uses it.
        mmap_write_unlock(mm);
        return false;
    }
    mmap_write_downgrade(mm);
    return true;
}

// ---- Fork and exit of an address space ------------------------------------------------------

unsigned long tear_down_vmas(mm_struct *mm, vma_iter *vmi, vm_area_struct *vma, unsigned long limit)
{
    unsigned long nr_accounted = 0;
    int count = 0;
    do {
        if (vma->flags & VM_ACCOUNT)
            nr_accounted += vma_pages(vma);
        remove_vma(vma);
        count++;
        cond_resched();
        vma = vma_next(vmi);
    } while (vma && vma->end <= limit);
    // Everything the address space counted must have been removed; a copy broken off at fork
    // counts only the areas copied so far.
    WARN_ON_ONCE(count != mm->map_count);
    mm->map_count -= count;
    return nr_accounted;
}

int dup_mmap(mm_struct *mm, mm_struct *oldmm)
{
    // The parent's lock is taken first and is killable; the copy's comes second. Both are kept
    // until the end, so the parent cannot change during the copy.
    if (mmap_write_lock_killable(oldmm))
        return -EINTR;
    mmap_write_lock(mm);
    dup_mm_exe_file(mm, oldmm);
    // The totals are taken over whole and reduced for each area that is not copied. locked_vm is
    // not taken over, as the copies lose their lock flags.
    mm->total_vm = oldmm->total_vm;
    mm->data_vm = oldmm->data_vm;
    mm->exec_vm = oldmm->exec_vm;
    mm->stack_vm = oldmm->stack_vm;
    VMA_ITERATOR(vmi, mm, 0);
    vm_area_struct *mpnt = nullptr, *tmp = nullptr;
    unsigned long charge = 0;
    // The copy's tree starts as the parent's, every slot naming the parent's area; each is
    // replaced by its copy (or erased) in turn.
    int retval = __mt_dup(&oldmm->mm_mt, &mm->mm_mt, GFP_KERNEL);
    if (retval)
        goto out;
    // RCU mode is off while the entries are being replaced and comes back only when the whole tree
    // is the copy's own.
    mm->mm_mt.flags &= ~MT_FLAGS_USE_RCU;
    for_each_vma(vmi, mpnt) {
        if (mpnt->flags & VM_DONTCOPY) {
            // The entry must be erased, not just skipped, or the copy's tree would go on naming an
            // area of the parent.
            retval = vma_iter_clear_gfp(&vmi, mpnt->start, mpnt->end, GFP_KERNEL);
            if (retval)
                goto loop_out;
            vm_stat_account(mm, mpnt->flags, -long(vma_pages(mpnt)));
            continue;
        }
        // Reset for each area: when a step fails, only the current area's charge is returned
        // directly, while those of finished copies come back through tear_down_vmas.
        charge = 0;
        if (mpnt->flags & VM_ACCOUNT) {
            unsigned long len = vma_pages(mpnt);
            if (__vm_enough_memory(oldmm, long(len), capable(CAP_SYS_ADMIN)))
                goto fail_nomem;
            charge = len;
        }
        tmp = vm_area_dup(mpnt);
        if (!tmp)
            goto fail_nomem;
        tmp->mm = mm;
        // Such an area starts empty in the copy: it gets no anon state here and its pages are not
        // copied below.
        if (tmp->flags & VM_WIPEONFORK)
            tmp->anon = nullptr;
        else if (anon_vma_fork(tmp, mpnt))
            goto fail_nomem_anon_vma_fork;
        tmp->flags &= ~VM_LOCKED_MASK;
        // Overwrites the parent's entry for exactly the same range, so the tree needs no new room.
        mas_store(&vmi.mas, tmp);
        mm->map_count++;
        if (tmp->ops && tmp->ops->open)
            tmp->ops->open(tmp);
        if (file *f = tmp->file) {
            get_file(f);
            address_space *mapping = f->f_mapping;
            i_mmap_lock_write(mapping);
            // The copy is one more shared writable mapping of the file, counted under the same
            // lock under which it joins the file's interval tree.
            if (vma_is_shared_maywrite(tmp))
                atomic_inc(&mapping->i_mmap_writable);
            vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
            i_mmap_unlock_write(mapping);
        }
        if (!(tmp->flags & VM_WIPEONFORK))
            retval = copy_page_range(tmp, mpnt);
        if (retval) {
            // This area is already in the copy's tree and must be undone as well, so mpnt moves on
            // to the first area not yet replaced, or to null if there is none.
            mpnt = vma_next(&vmi);
            goto loop_out;
        }
    }
    goto loop_out;
fail_nomem_anon_vma_fork:
    vm_area_free(tmp);
fail_nomem:
    retval = -ENOMEM;
    vm_unacct_memory(long(charge));
loop_out:
    vma_iter_free(&vmi);
    if (!retval) {
        mm->mm_mt.flags |= MT_FLAGS_USE_RCU;
    } else {
        // Everything below the failure point was copied: it goes again, and the tree with it.
        unsigned long end = !mm->map_count ? 0 : mpnt ? mpnt->start : ~0ul;
        set_bit(MMF_OOM_SKIP_BIT, &mm->flags);
        if (end) {
            vma_iter_set(&vmi, 0);
            tmp = vma_next(&vmi);
            unmap_desc unmap = {.mas = &vmi.mas, .first = tmp, .pg_start = 0, .pg_end = end, .vma_start = 0,
                                .vma_end = end, .tree_end = end, .tree_reset = tmp->end, .mm_wr_locked = true};
            unmap_region(&unmap);
            // The unmapping has moved the iterator, so the removal of the areas starts from the
            // beginning again.
            vma_iter_set(&vmi, 0);
            tmp = vma_next(&vmi);
            vm_unacct_memory(long(tear_down_vmas(mm, &vmi, tmp, end)));
        }
        __mt_destroy(&mm->mm_mt);
        set_bit(MMF_UNSTABLE_BIT, &mm->flags);
    }
out:
    mmap_write_unlock(mm);
    // The parent's copy-on-write entries became read-only.
    hash__flush_tlb_mm(oldmm);
    mmap_write_unlock(oldmm);
    return retval;
}

// Runs when the last user is gone: pages first, then page tables, areas, tables without an area,
// and the tree; the memory charge is returned at the end.
void exit_mmap(mm_struct *mm)
{
    unsigned long nr_accounted = 0;
    mmu_notifier_release(mm);
    mmap_read_lock(mm);
    arch_exit_mmap(mm);
    VMA_ITERATOR(vmi, mm, 0);
    vm_area_struct *first = vma_next(&vmi);
    if (!first) {
        mmap_read_unlock(mm);
        mmap_write_lock(mm);
        goto destroy;
    }
    {
        // The whole address space goes: one gather over every area, then their tables.
        mmu_gather tlb;
        tlb_gather_mmu_fullmm(&tlb, mm);
        // The first area is passed on its own and the cursor continues at its end. The bounds of 0
        // mean that no neighbour limits which tables may be freed.
        unmap_desc unmap = {.mas = &vmi.mas, .first = first, .pg_start = 0, .pg_end = 0, .vma_start = 0,
                            .vma_end = ~0ul, .tree_end = ~0ul, .tree_reset = first->end, .mm_wr_locked = false};
        unmap_vmas(&tlb, &unmap);
        mmap_read_unlock(mm);
        // The pages are gone, so the out-of-memory handling has nothing more to gain here.
        set_bit(MMF_OOM_SKIP_BIT, &mm->flags);
        // Unmapping pages needed the lock only for reading; freeing tables and areas needs it for
        // writing, which mm_wr_locked now tells the calls below.
        mmap_write_lock(mm);
        mm->mm_mt.flags &= ~MT_FLAGS_USE_RCU;
        unmap.mm_wr_locked = true;
        mas_set(&vmi.mas, unmap.tree_reset);
        free_pgtables(&tlb, &unmap);
        tlb_finish_mmu(&tlb);
        vma_iter_set(&vmi, 0);
        first = vma_next(&vmi);
        nr_accounted = tear_down_vmas(mm, &vmi, first, ~0ul);
    }
destroy:
    set_bit(MMF_OOM_SKIP_BIT, &mm->flags);
    // Tables no area covered (installed directly by the architecture's set-up).
    for (unsigned i = 0; i < user_addr_limit >> PGDIR_SHIFT; i++) {
        if (!mm->pgd[i])
            continue;
        // The entry holds a physical table address with flags in its low bits; the mask removes
        // those before the conversion to a pointer. Clearing the entry keeps the freed table from
        // being reached again.
        pte_fragment_free(static_cast<u32 *>(__va(mm->pgd[i] & PAGE_MASK)), 0);
        mm_dec_nr_ptes(mm);
        mm->pgd[i] = 0;
    }
    __mt_destroy(&mm->mm_mt);
    mmap_write_unlock(mm);
    // Stays 0 when there were no areas, as the early jump skips the sum.
    vm_unacct_memory(long(nr_accounted));
}

// ---- Start-up and tunables ----------------------------------------------------------------

constinit int sysctl_legacy_va_layout = 0;
// Can be changed at run time between 11 and 17; the table below enforces these bounds on writes.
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

// Sets the count of committed pages to zero, registers the tunables under "vm" and prepares the
// area code's own state.
void mmap_init()
{
    atomic64_set(&committed_pages, 0);
    register_sysctl_init("vm", mmap_table);
    vma_state_init();
}

// The reserves from the free memory at this point: an eighth of it (in KiB), at most 128 MiB
// for a user's last allocations and 8 MiB for the administrator's.
int init_user_reserve()
{
    unsigned long free_kbytes = global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
    // Code divides by 32: with 4096-byte pages, 262144 free pages are 1048576 KiB and reserve
    // 32768 KiB. The cap of 131072 KiB is reached at 4 GiB free.
    sysctl_user_reserve_kbytes = min(free_kbytes / 32, 1ul << 17);
    return 0;
}
subsys_initcall(init_user_reserve);

int init_admin_reserve()
{
    unsigned long free_kbytes = global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
    // The same share with a lower cap: 8192 KiB, reached at 256 MiB of free memory.
    sysctl_admin_reserve_kbytes = min(free_kbytes / 32, 1ul << 13);
    return 0;
}
subsys_initcall(init_admin_reserve);

// Memory coming and going would recompute the reserves; memory never changes here.
int init_reserve_notifier() { return 0; }
subsys_initcall(init_reserve_notifier);

} // namespace vorel
