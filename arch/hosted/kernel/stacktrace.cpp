// The frame chain the stack dump walks, in the hosted build.  The kernel is compiled with frame
// pointers: each i386 frame starts with the caller's frame pointer and the return address,
// the same two words (back chain, saved return address) the console's frames start with, so
// the console's walk (arch/powerpc/kernel/stacktrace.cpp) reads them as they are.
#include <asm/ptrace.h>
#include <asm/stack.h>
#include <asm/traps.h>
#include <hosted/cpu.h>
#include <vorel/compiler.h>

namespace vorel {

noinline unsigned long current_stack_frame()
{
    // This function's own frame links to its caller's, whose first word is the back chain.
    auto *own = static_cast<unsigned long *>(__builtin_frame_address(0));
    auto *caller = reinterpret_cast<unsigned long *>(own[0]);
    return caller ? caller[0] : 0;
}

// The caller's registers as far as the host has them: its frame (the back chain), its return
// address and the one of its caller, and the machine state of the register-file model.
noinline void ppc_save_regs(pt_regs *regs)
{
    *regs = {};
    auto *own = static_cast<unsigned long *>(__builtin_frame_address(0));
    auto *caller = reinterpret_cast<unsigned long *>(own[0]);
    regs->gpr[1] = reinterpret_cast<unsigned long>(caller);
    regs->nip = own[1];
    regs->link = caller ? caller[1] : 0;
    regs->msr = hosted_cpu.msr;
}

} // namespace vorel
