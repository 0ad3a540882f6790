// The reports of faults on the console.  Routines that survive: a faulting read at an
// exception-table site resumes at its fix-up, and a warning taken with translation off is
// found under its kernel address.  Routines that end the boot task (each needs a boot of its
// own; the console shows what they print): a kernel stack overflow, a kernel read of address
// 0x10 from code whose preceding page is unmapped on a stack whose back chain loops, and a
// user fault that kills the task.
#include "image_test.h"
#include "user_space.h"

#include <asm/hardirq.h>
#include <asm/layout.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <vorel/errno.h>
#include <vorel/panic.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

extern "C" {
void image_overflow(unsigned long sp);
void image_jump(unsigned long sp, unsigned long pc);
void image_warn_real_mode();
void image_save_regs(vorel::pt_regs *regs);
extern const char image_save_regs_ret[];
extern const char image_null_read[], image_user_load[], image_user_load_exit[];
}

namespace vorel {

using namespace image;

IMAGE_TEST(fixups)
{
    // Kernel and user reads that fault resume at the fix-up of the read's exception-table
    // entry: no oops.
    unsigned long taint = get_taint();
    unsigned long unmapped = kernel_va(PAGE_SIZE, PAGE_SIZE);
    u32 v = 0x77;
    IMAGE_CHECK(copy_from_kernel_nofault(&v, reinterpret_cast<const void *>(unmapped), 4) == -EFAULT);
    IMAGE_CHECK(v == 0x77);
    IMAGE_CHECK(copy_from_user_nofault(&v, reinterpret_cast<const void *>(0x5000), 4) == -EFAULT);
    page_directory as;
    IMAGE_CHECK(as_create(&as));
    auto *page = static_cast<u32 *>(map_new_page(as.pgdir, 0x5000, PTE_DATA));
    IMAGE_CHECK(page);
    page[1] = 0xfeedf00d;
    unsigned long pgdir = current->thread.pgdir;
    as_use(&as);
    IMAGE_CHECK(copy_from_user_nofault(&v, reinterpret_cast<const void *>(0x5004), 4) == 0);
    IMAGE_CHECK(v == 0xfeedf00d);
    IMAGE_CHECK(copy_from_user_nofault(&v, reinterpret_cast<const void *>(0x6000), 4) == -EFAULT);
    as_destroy(&as);
    current->thread.pgdir = pgdir;
    IMAGE_CHECK((get_taint() & (1ul << TAINT_DIE)) == (taint & (1ul << TAINT_DIE)));

    // A warning site reached in real mode: its physical address is converted for the search,
    // so it reports as a warning and continues.
    int warns = atomic_read(&warn_count);
    image_warn_real_mode();
    IMAGE_CHECK(atomic_read(&warn_count) == warns + 1);
    return 0;
}

// The caller's registers as they are, its return address as nip and its caller's as link.
IMAGE_TEST(save_regs)
{
    pt_regs regs;
    memset(&regs, 0xee, sizeof(regs));
    image_save_regs(&regs);
    for (u32 n = 13; n < 32; n++)
        IMAGE_CHECK(regs.gpr[n] == 0x5a5a0000 + n);
    IMAGE_CHECK(regs.gpr[3] == reinterpret_cast<unsigned long>(&regs));
    IMAGE_CHECK(regs.nip == reinterpret_cast<unsigned long>(image_save_regs_ret));
    // r1 is image_save_regs's frame, whose back chain leads to this routine's frame; link is
    // image_save_regs's return address, saved in that frame.
    auto *frame = reinterpret_cast<unsigned long *>(regs.gpr[1]);
    auto *mine = reinterpret_cast<unsigned long *>(frame[0]);
    IMAGE_CHECK(regs.link == mine[1]);
    IMAGE_CHECK(reinterpret_cast<unsigned long>(mine) >= reinterpret_cast<unsigned long>(__builtin_frame_address(0)));
    IMAGE_CHECK(regs.msr == mfmsr());
    IMAGE_CHECK(regs.trap == 0 && regs.orig_gpr3 == 0);
    return 0;
}

IMAGE_TEST(stack_overflow)
{
    auto base = reinterpret_cast<unsigned long>(emergency_stack);
    printk(KERN_INFO "image-test: emergency stack %08lx-%08lx\n", base, base + THREAD_SIZE);
    // A frame below the task's stack: the entry takes the emergency stack.
    image_overflow(reinterpret_cast<unsigned long>(current->stack) + 64);
    return 1;
}

IMAGE_TEST(null_read)
{
    // The read is the first word of a page whose preceding page is unmapped.
    unsigned long code = kernel_va(PAGE_SIZE, PAGE_SIZE);
    void *page = map_new_page(kernel_dir(), code, PTE_CODE);
    IMAGE_CHECK(page);
    memcpy(page, image_null_read, 8);
    for (unsigned long p = 0; p < 8; p += 4)
        __asm__ __volatile__("dcbst 0,%0; sync; icbi 0,%0; sync; isync" ::"r"(reinterpret_cast<unsigned long>(page) + p) : "memory");
    // A frame whose back chain is itself, well inside the task's stack.
    auto sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    auto *frame = reinterpret_cast<unsigned long *>((sp - 1024) & ~15ul);
    frame[0] = reinterpret_cast<unsigned long>(frame);
    frame[1] = reinterpret_cast<unsigned long>(image_null_read);
    printk(KERN_INFO "image-test: read at %08lx with the looping frame %08lx\n", code,
           reinterpret_cast<unsigned long>(frame));
    current->thread.pgdir = 0;
    image_jump(reinterpret_cast<unsigned long>(frame), code);
    return 1;
}

// A load of the unmapped address 0x5000, from user mode or from the kernel, in an address space
// and on a task stack of its own; none of these runs returns.
static int load_unmapped(bool user, fault_fn on_fault)
{
    page_directory as;
    IMAGE_CHECK(as_create(&as));
    IMAGE_CHECK(map_user_code(&as));
    void *stack = new_task_stack(false);
    IMAGE_CHECK(stack);
    as_use(&as);
    printk(KERN_INFO "image-test: %s load of 0x5000 at %08lx\n", user ? "user" : "kernel",
           user ? user_addr(image_user_load) : reinterpret_cast<unsigned long>(image_user_load));
    run_program(stack, image_user_load, image_user_load_exit, user, 0x5000, 0, on_fault);
    return 1;
}

// The fault is logged (show_unhandled_signals) and the signal ends the task, here the boot task.
IMAGE_TEST(user_segfault) { return load_unmapped(true, nullptr); }

// A handler that leaves a state to restore without RI: the return to it is unrecoverable.
IMAGE_TEST(unrecoverable)
{
    return load_unmapped(false, [](run *, pt_regs *regs) {
        regs->nip += 4;
        regs->msr &= ~MSR_RI;
        return 1;
    });
}

// A handler that leaves a user state without EE: the return to user mode is a bug.
IMAGE_TEST(user_return_without_ee)
{
    return load_unmapped(true, [](run *, pt_regs *regs) {
        regs->nip += 4;
        regs->msr &= ~MSR_EE;
        return 1;
    });
}

} // namespace vorel
