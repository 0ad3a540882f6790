// The two steps of exec that make the new program's stack: the initial one-page stack area at
// the top of the user address space, which receives the arguments and the environment, and
// its move (with its page tables) to its final, possibly randomised, place.
#include <asm/layout.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/mmu_gather.h>

#include "vma.h"

namespace vorel {

// The flags of a stack area whose set-up by exec is not finished (seqread and randread, which
// exec removes when it relocates the stack), with those of every stack.
constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = VM_RAND_READ | VM_SEQ_READ;

int create_init_stack_vma(mm_struct *mm, vm_area_struct **vmap, unsigned long *top)
{
    vm_area_struct *vma = vm_area_alloc(mm);
    *vmap = nullptr;
    if (!vma)
        return -ENOMEM;
    vma_set_anonymous(vma);
    if (mmap_write_lock_killable(mm)) {
        vm_area_free(vma);
        return -EINTR;
    }
    // One page just below the top; the stack grows from there and exec moves it.
    vma->end = user_addr_limit;
    vma->start = vma->end - PAGE_SIZE;
    vma->flags = VM_GROWSDOWN | VM_ACCOUNT | VM_STACK_INCOMPLETE_SETUP | vm_data_default_flags(current->personality);
    vma->page_prot = vm_get_page_prot(vma->flags);
    if (int err = insert_vm_struct(mm, vma)) {
        mmap_write_unlock(mm);
        vm_area_free(vma);
        return err;
    }
    mm->stack_vm = mm->total_vm = 1;
    mmap_write_unlock(mm);
    *vmap = vma;
    *top = vma->end - sizeof(void *);
    return 0;
}

int relocate_vma_down(vm_area_struct *vma, unsigned long shift)
{
    mm_struct *mm = vma->mm;
    unsigned long old_start = vma->start, old_end = vma->end, length = old_end - old_start;
    unsigned long new_start = old_start - shift, new_end = old_end - shift;
    BUG_ON(new_start > new_end);
    VMA_ITERATOR(vmi, mm, new_start);
    // Nothing may lie between the new place and the area.
    if (vma != vma_next(&vmi))
        return -EFAULT;
    vma_iter_prev_range(&vmi);
    merge_request vmg = merge_request_new(&vmi, mm, nullptr, new_start, old_end, vma->flags, vma->pgoff);
    vmg.target = vma;
    if (vma_expand(&vmg))
        return -ENOMEM;
    table_move pmc = {.old_vma = vma, .new_vma = vma, .old_addr = old_start, .new_addr = new_start,
                      .len = length, .need_rmap_locks = false, .for_stack = true};
    if (move_page_tables(&pmc) != length)
        return -ENOMEM;
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm);
    vma_iter_set(&vmi, old_end);
    vm_area_struct *next = vma_next(&vmi);
    // Overlapping ranges keep the tables below new_end; otherwise everything from old_start goes.
    free_pgd_range(&tlb, new_end > old_start ? new_end : old_start, old_end, new_end, next ? next->start : 0);
    tlb_finish_mmu(&tlb);
    vma_iter_set(&vmi, new_start);
    return vma_shrink(&vmi, vma, new_start, new_end, vma->pgoff);
}

} // namespace vorel
