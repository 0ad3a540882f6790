// The exit preparation of interrupt_return and of the system-call exit: the work loop toward
// user space (rescheduling always before signals, with interrupts hard-disabled at every test),
// the system call's result conversion, and the return to the kernel with its preemption point
// and the completion of an emulated stack store.
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscall_paths.h>
#include <asm/syscalls.h>
#include <asm/traps.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/preempt.h>
#include <vorel/ptrace.h>
#include <vorel/rseq.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/thread_info.h>

namespace vorel {

// EE and RI off until the rfi: from here any exception is unrecoverable.
static void exit_clear_ri_ee() { mtmsr(mfmsr() & ~(MSR_RI | MSR_EE)); }

// The loop proper, entered with interrupts hard-disabled and user work in flags: it ends with
// no user-work bit set and interrupts hard-disabled, then turns RI off too.
noinline unsigned long exit_user_work(unsigned long ret, pt_regs *regs, unsigned long flags)
{
    u32 msr;
    do {
        local_irq_enable();
        if (flags & tif_resched_mask) {
            schedule();
        } else {
            // The signal code may rewrite the whole register block: a handler's frame, or a
            // restarted system call (which needs r0 and its arguments back).  Task work
            // signalled by NOTIFY_SIGNAL alone restarts an interrupted call too.
            if (flags & (tif_mask(tif_sigpending) | tif_mask(tif_notify_signal)))
                ret |= 0x800;
            do_notify_resume(regs, flags);
        }
        msr = mfmsr() & ~MSR_EE;
        mtmsr(msr); // hard-disabled
        flags = read_thread_flags();
    } while (flags & tif_user_work_mask);
    // EE is off already: RI goes off from the same MSR value.
    __asm__("" : "+r"(msr)); // one bit to clear: keeps the compiler from rebuilding the mask
    mtmsr(msr & ~MSR_RI);
    return ret;
}

// The work loop toward user space, interrupts hard-disabled on entry.  With no work pending
// (the usual case) it is a flag test and the MSR update, inline in both exits.
static __always_inline unsigned long exit_user_prepare(unsigned long ret, pt_regs *regs)
{
    unsigned long flags = read_thread_flags();
    if (unlikely(flags & tif_user_work_mask))
        return exit_user_work(ret, regs, flags);
    exit_clear_ri_ee();
    return ret;
}

unsigned long interrupt_exit_user_prepare_main(unsigned long ret, pt_regs *regs) { return exit_user_prepare(ret, regs); }

unsigned long interrupt_exit_user_prepare(pt_regs *regs)
{
    BUG_ON(!(regs->msr & MSR_RI));
    BUG_ON(!(regs->msr & MSR_EE));
    __hard_irq_disable();
    return exit_user_prepare(0, regs);
}

// The result in gpr 3, an error (-4095..-1) as its positive value with CR0.SO set.
static __always_inline void syscall_store_result(unsigned long r3, pt_regs *regs)
{
    if (unlikely(r3 >= static_cast<unsigned long>(-MAX_ERRNO))) {
        regs->ccr |= CR0_SO;
        r3 = -r3;
    }
    regs->gpr[3] = r3;
}

// The exit with a restore request or system-call work in flags.
noinline unsigned long syscall_exit_requests(unsigned long r3, pt_regs *regs, unsigned long flags)
{
    bool full = false;
    if (flags & tif_restore_mask) {
        // Restore-all keeps the block's r3 (a handler rewrote the block); no-error hands the
        // result on unconverted.  Both requests end here.
        if (flags & tif_mask(tif_restoreall))
            full = true;
        else
            regs->gpr[3] = r3;
        arch_fetch_andnot_u32(bit_word(tsk_flags_word(current), 0), u32(tif_restore_mask));
    } else {
        syscall_store_result(r3, regs);
    }

    if (flags & tif_syscall_work_mask) {
        do_syscall_trace_leave(regs);
        full = true;
    }

    __hard_irq_disable();
    return exit_user_prepare(full ? 0x800 : 0, regs);
}

static __always_inline unsigned long syscall_exit_main(unsigned long r3, pt_regs *regs)
{
    unsigned long flags = read_thread_flags();
    if (unlikely(flags & (tif_restore_mask | tif_syscall_work_mask)))
        return syscall_exit_requests(r3, regs, flags);
    syscall_store_result(r3, regs);

    // Hard-disable, and with no work pending turn RI off from the same MSR value.
    u32 msr = mfmsr() & ~MSR_EE;
    mtmsr(msr);
    flags = read_thread_flags();
    if (unlikely(flags & tif_user_work_mask))
        return exit_user_work(0, regs, flags);
    __asm__("" : "+r"(msr)); // one bit to clear: keeps the compiler from rebuilding the mask
    mtmsr(msr & ~MSR_RI);
    return 0;
}

// The exit with the restartable-sequence debug check on: the check, then the usual exit.  Out
// of line, so that the usual exit keeps no value across a call.
noinline unsigned long syscall_exit_rseq_debug(unsigned long r3, pt_regs *regs)
{
    rseq_debug_syscall_return(regs);
    return syscall_exit_main(r3, regs);
}

// The exit after the raw result is kept, without the debug check: the console's exit body runs
// these steps in its own instructions; the hosted layer's body calls this.
unsigned long syscall_exit_rest(unsigned long r3, pt_regs *regs) { return syscall_exit_main(r3, regs); }

// No hypervisor runs under this kernel: an NMI's state is never made unrecoverable by one.
void hv_nmi_check_nonrecoverable(pt_regs *) {}

// Back to an interrupted kernel that may be preempted now: interrupts hard-disabled on entry.
static noinline unsigned long exit_kernel_preempt(unsigned long flags)
{
    preempt_schedule_irq();
    exit_clear_ri_ee();
    if (flags & tif_mask(tif_emulate_stack_store)) {
        clear_thread_flag(tif_emulate_stack_store);
        return 1;
    }
    return 0;
}

static noinline unsigned long exit_kernel_stack_store()
{
    exit_clear_ri_ee();
    clear_thread_flag(tif_emulate_stack_store);
    return 1;
}

unsigned long interrupt_exit_kernel_prepare(pt_regs *regs)
{
    unsigned long flags = read_thread_flags();
    if (!(regs->msr & MSR_RI))
        unrecoverable_exception(regs);
    u32 msr = mfmsr() & ~MSR_EE;
    mtmsr(msr); // hard-disabled
    if (unlikely((regs->msr & MSR_EE) && (flags & tif_mask(tif_need_resched)) && preempt_count() == 0))
        return exit_kernel_preempt(flags);
    if (unlikely(flags & tif_mask(tif_emulate_stack_store)))
        return exit_kernel_stack_store();
    __asm__("" : "+r"(msr)); // one bit to clear: keeps the compiler from rebuilding the mask
    mtmsr(msr & ~MSR_RI);
    return 0;
}

} // namespace vorel
