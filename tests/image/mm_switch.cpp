// Two address spaces on the console, each a descriptor of mm_alloc's with an MMU context of its
// own, map a different page at one user address: an area added with insert_vm_struct, its entry
// written through get_locked_pte and set_ptes.  A task in each reads its word from user mode,
// yields to the other with sched_yield and reads again, a hundred rounds: every switch between
// them must load the other context, or a task would read the other's word through the
// translation left behind.
#include "image_test.h"
#include "user_space.h"

#include "../shared/test_kthread.h"
#include <asm/page.h>
#include <asm/pgtable.h>
#include <vorel/completion.h>
#include <vorel/gfp.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/sched.h>
#include <vorel/task.h>

extern "C" {
extern const char image_user_yield_check[], image_user_yield_check_exit[];
}

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long WORD = 0x30000008; // the same user address in both
constexpr unsigned long ROUNDS = 100;

// A side's task ends its run (finished) or dies of a signal; either way it exits.
struct side {
    mm_struct *mm;
    u32 value;
    page *pg;
    run r;
    bool finished;
    task_struct *task;
};
constinit side sides[2] = {};

int side_task(void *arg)
{
    side *s = static_cast<side *>(arg);
    run r = {};
    r.nip = user_addr(image_user_yield_check);
    r.exit_nip = user_addr(image_user_yield_check_exit);
    r.msr = MSR_USER;
    r.args[0] = WORD;
    r.args[1] = s->value;
    r.args[2] = ROUNDS;
    r.stack = new_task_stack(false);
    if (r.stack)
        run_code(&r);
    s->r = r;
    s->finished = true;
    do_exit(0);
}

// The side's address space with its word's page mapped read-only at WORD.
bool side_space(side *s)
{
    s->mm = mm_space_create();
    s->pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!s->mm || !s->pg)
        return false;
    static_cast<u32 *>(page_address(s->pg))[(WORD & ~PAGE_MASK) / 4] = s->value;
    vm_area_struct *vma = vm_area_alloc(s->mm);
    if (!vma)
        return false;
    vma->start = WORD & PAGE_MASK;
    vma->end = vma->start + PAGE_SIZE;
    vma->flags = VM_READ | VM_MAYREAD;
    vma_set_anonymous(vma);
    vma_set_page_prot(vma);
    mmap_write_lock(s->mm);
    int err = insert_vm_struct(s->mm, vma);
    spinlock_t *ptl;
    u32 *pte = err ? nullptr : get_locked_pte(s->mm, WORD, &ptl);
    if (pte) {
        // The entry holds the allocation's reference; the unmapping drops it with the count.
        atomic_inc(&s->pg->_mapcount);
        inc_mm_counter(s->mm, MM_FILEPAGES);
        set_ptes(s->mm, WORD & PAGE_MASK, pte, pfn_pte(page_to_pfn(s->pg), vma->page_prot), 1);
        pte_unmap_unlock(pte, ptl);
    }
    mmap_write_unlock(s->mm);
    if (err)
        vm_area_free(vma);
    return pte;
}

} // namespace

IMAGE_TEST(mm_switch)
{
    sides[0] = {nullptr, 0x5151a0a0, nullptr, {}, false, nullptr};
    sides[1] = {nullptr, 0x6262b0b0, nullptr, {}, false, nullptr};
    for (side &s : sides)
        IMAGE_CHECK(side_space(&s));
    IMAGE_CHECK(sides[0].mm->context.id != sides[1].mm->context.id);
    IMAGE_CHECK(sides[0].mm->context.id > 0 && sides[1].mm->context.id > 0);
    for (side &s : sides) {
        task_struct *t;
        IMAGE_CHECK((t = test_kthread(side_task, &s, false)));
        s.task = t;
        mm_task_attach(t, s.mm);
        wake_up_new_task(t);
    }
    local_irq_enable();
    while (!test_kthread_ended(sides[0].task) || !test_kthread_ended(sides[1].task))
        schedule_preempt_disabled();
    local_irq_disable();
    for (side &s : sides)
        if (!s.finished)
            run_abandon(s.task); // a signal ended it inside its run
    for (side &s : sides) {
        IMAGE_CHECK(s.finished && s.r.exit_frame);
        // Every round read the side's own word, before and after its yield.
        IMAGE_CHECK(s.r.exit_regs.gpr[29] == 0);
        IMAGE_CHECK(s.r.exit_regs.gpr[28] == s.value);
        printk(KERN_INFO "image-test: mm_switch: context %ld read %#x at %#lx in all %lu rounds\n", s.mm->context.id,
               s.value, WORD, ROUNDS);
    }
    // Unmapping the word drops the page with its count (the last reference frees it).
    for (side &s : sides) {
        mmap_write_lock(s.mm);
        IMAGE_CHECK(do_munmap(s.mm, WORD & PAGE_MASK, PAGE_SIZE, nullptr) == 0);
        mmap_write_unlock(s.mm);
        IMAGE_CHECK(get_mm_rss(s.mm) == 0);
        mm_space_destroy(s.mm);
    }
    return 0;
}

} // namespace vorel
