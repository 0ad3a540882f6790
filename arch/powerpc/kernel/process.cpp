// The processor side of a task: MSR facility control and the layout of a new task's kernel
// stack.  Built for the console and for the hosted layer alike.
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_frame.h>
#include <asm/switch_to.h>
#include <vorel/bug.h>
#include <vorel/irqflags.h>
#include <vorel/sched.h>
#include <vorel/string.h>

namespace vorel {

// Set by "ppc_strict_facility_enable": facilities are switched off in the kernel MSR again as
// soon as the kernel is done with them, instead of staying on.
constinit u8 strict_msr_control = 0;

unsigned long msr_check_and_set(unsigned long bits)
{
    unsigned long oldmsr = mfmsr();
    unsigned long newmsr = oldmsr | bits;
    if (oldmsr != newmsr)
        mtmsr_isync(u32(newmsr));
    return newmsr;
}

void __msr_check_and_clear(unsigned long bits)
{
    unsigned long oldmsr = mfmsr();
    if (oldmsr & bits)
        mtmsr_isync(u32(oldmsr & ~bits));
}

void msr_check_and_clear(unsigned long bits)
{
    if (strict_msr_control)
        __msr_check_and_clear(bits);
}

// The switch itself: interrupts must already be off (a warning otherwise) and are
// hard-disabled for the register and stack switch.
task_struct *__switch_to(task_struct *prev, task_struct *next)
{
    WARN_ON(!irqs_disabled());
    __hard_irq_disable();
    return _switch(&prev->thread, &next->thread);
}

// A new task's kernel stack.  A kernel thread starts from a zero back chain at base + 0x1ff0;
// a user task has its user register block at base + 0x1f50 under a frame marked as an
// exception frame.  Below the top frame sits the switch frame its first switch returns
// through: nip = the first routine, and r14/r15 = the thread function and its argument.
int copy_thread(task_struct *p, const kargs *args)
{
    auto base = reinterpret_cast<unsigned long>(p->stack);
    unsigned long top, routine;
    if (p->flags & PF_KTHREAD) {
        top = base + THREAD_KERNEL_TOP_OFFSET;
        *reinterpret_cast<unsigned long *>(top) = 0;
        p->thread.regs = nullptr;
        routine = reinterpret_cast<unsigned long>(&start_kernel_thread);
    } else {
        top = base + THREAD_USER_FRAME_OFFSET;
        auto *frame = reinterpret_cast<unsigned long *>(top);
        frame[STACK_INT_FRAME_MARKER / 4] = STACK_FRAME_REGS_MARKER;
        auto *regs = reinterpret_cast<pt_regs *>(base + THREAD_USER_REGS_OFFSET);
        if (args->fn) {
            frame[0] = 0;
            memset(regs, 0, sizeof(*regs));
            routine = reinterpret_cast<unsigned long>(&ret_from_kernel_user_thread);
        } else {
            *regs = *task_pt_regs(current);
            if (args->stack)
                regs->gpr[1] = args->stack;
            frame[0] = regs->gpr[1];
            if (args->flags & CLONE_SET_TLS)
                regs->gpr[2] = args->tls;
            routine = reinterpret_cast<unsigned long>(&ret_from_fork);
        }
        regs->msr &= ~(MSR_FP | MSR_VSX | MSR_VEC); // AND 0xfd7fdfff
        p->thread.regs = regs;
    }
    reinterpret_cast<unsigned long *>(top)[1] = routine; // LR save word of the top frame

    unsigned long sf = top - INT_FRAME_SIZE;
    memset(reinterpret_cast<void *>(sf), 0, INT_FRAME_SIZE);
    reinterpret_cast<unsigned long *>(sf)[0] = top;
    auto *sregs = reinterpret_cast<pt_regs *>(sf + STACK_INT_FRAME_REGS);
    sregs->nip = routine;
    if (args->fn) {
        sregs->gpr[14] = reinterpret_cast<unsigned long>(args->fn);
        sregs->gpr[15] = reinterpret_cast<unsigned long>(args->fn_arg);
    }
    p->thread.fp_save_area = nullptr;
    arch_set_initial_ksp(p, sf);
    return 0;
}

} // namespace vorel
