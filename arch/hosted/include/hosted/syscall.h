// System calls in the hosted layer: the glue that stands for the 0xc00 vector,
// transfer_to_syscall and ret_from_syscall around the kernel's own entry and exit bodies
// (system_call_exception, syscall_exit_prepare).
#pragma once

#include <asm/ptrace.h>

namespace vorel {

// An sc from user mode with the registers *user: the number in gpr 0, the arguments in gpr
// 3-8, nip the address after the sc, msr the user MSR (0xd032 for an ordinary program).  The
// register block is built where the console's entry builds it, in the frame at the top of the
// current task's stack (task_pt_regs), with what transfer_to_syscall saves (CR0.SO cleared,
// orig_gpr3, trap 0xc00; r9-r12, CTR, XER, DAR and DSISR are not saved); the bodies run with the
// processor in the kernel state.  On return *user holds what user mode gets back: r1, r2, r3,
// LR, CR, nip and the MSR from the block and zero in r0, r4-r12, CTR and XER, or every register
// from the block when the exit asked for the full restore, which the result then says.  The
// processor's MSR is the caller's again afterwards (the caller stands for the user program).
bool hosted_syscall(pt_regs *user);

// ret_from_syscall for a task's first return to user space (ret_from_fork and
// ret_from_kernel_user_thread): the exit preparation with result 0.  Interrupts are
// hard-disabled afterwards, as at the console's rfi.
void hosted_syscall_first_return(pt_regs *regs);

} // namespace vorel
