// The hosted layer's system-call glue (see hosted/syscall.h): the console's 0xc00 vector,
// transfer_to_syscall and ret_from_syscall, around the same C++ bodies.
#include <asm/reg.h>
#include <asm/syscall_paths.h>
#include <asm/syscalls.h>
#include <hosted/syscall.h>
#include <vorel/randomize_kstack.h>
#include <vorel/rseq.h>
#include <vorel/sched.h>
#include <vorel/string.h>

namespace vorel {

// The entry body and the exit preparation as the console's run them (there in instructions of
// their own, syscall_entry_target.cpp), over the same pieces.
long system_call_exception(pt_regs *regs, unsigned long r0)
{
    if (static_branch_unlikely(&randomize_kstack_offset))
        return syscall_lowered(regs, r0);
    return syscall_checked(regs, r0);
}

unsigned long syscall_exit_prepare(unsigned long r3, pt_regs *regs, long)
{
    regs->result = r3; // the raw value, for tracers and restarts
    if (static_branch_unlikely(&rseq_debug_enabled))
        return syscall_exit_rseq_debug(r3, regs);
    return syscall_exit_rest(r3, regs);
}

bool hosted_syscall(pt_regs *user)
{
    u32 caller_msr = mfmsr();
    mtmsr(MSR_KERNEL); // the vector's state: translation on, recoverable, interrupts off

    pt_regs *regs = task_pt_regs(current);
    auto *frame = reinterpret_cast<unsigned long *>(reinterpret_cast<u8 *>(regs) - STACK_INT_FRAME_REGS);
    // The vector and transfer_to_syscall: what the call and its exit need.
    regs->nip = user->nip;
    regs->ccr = user->ccr & ~0x10000000ul;
    regs->orig_gpr3 = user->gpr[3];
    regs->gpr[1] = user->gpr[1];
    frame[0] = user->gpr[1];
    regs->link = user->link;
    regs->gpr[2] = user->gpr[2];
    regs->msr = user->msr;
    frame[STACK_INT_FRAME_MARKER / 4] = STACK_FRAME_REGS_MARKER;
    regs->trap = TRAP_SYSCALL;
    regs->gpr[0] = user->gpr[0];
    for (int i = 3; i <= 8; i++)
        regs->gpr[i] = user->gpr[i];
    for (int i = 13; i < 32; i++)
        regs->gpr[i] = user->gpr[i];

    long result = system_call_exception(regs, regs->gpr[0]);
    bool full = syscall_exit_prepare(static_cast<unsigned long>(result), regs, 0) != 0;

    // syscall_exit_finish: the registers the return loads.
    frame[STACK_INT_FRAME_MARKER / 4] = 0;
    if (full) {
        *user = *regs;
    } else {
        unsigned long keep[32] = {};
        keep[1] = regs->gpr[1];
        keep[2] = regs->gpr[2];
        keep[3] = regs->gpr[3];
        for (int i = 13; i < 32; i++)
            keep[i] = user->gpr[i];
        memcpy(user->gpr, keep, sizeof(keep));
        user->link = regs->link;
        user->ccr = regs->ccr;
        user->nip = regs->nip;
        user->msr = regs->msr;
        user->ctr = 0;
        user->xer = 0;
    }
    mtmsr(caller_msr);
    return full;
}

void hosted_syscall_first_return(pt_regs *regs) { syscall_exit_prepare(0, regs, 0); }

} // namespace vorel
