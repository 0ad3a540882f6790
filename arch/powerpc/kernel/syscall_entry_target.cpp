// The console's system-call entry body.  Its usual path is written out in instructions so that
// it needs no stack frame: the C compiler for this processor neither shrink-wraps a frame into
// the rare paths nor leaves a function by a tail call, which would cost the body a frame's
// seven instructions and a second return.  The rare paths branch to their C functions
// (asm/syscall_paths.h) with the body's own arguments and return address.  It runs with
// r2 = current.  The exit preparation's steps are ret_from_syscall's own (entry_32.S).  The
// hosted layer has its own bodies over the same pieces.
#include <asm/asm_offsets.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscall_paths.h>
#include <asm/syscalls.h>
#include <asm/thread_info.h>
#include <vorel/errno.h>
#include <vorel/randomize_kstack.h>
#include <vorel/syscalls.h>

namespace vorel {

// The random offset (the static key's site: patched into a branch to label 2 when the key is
// on), the saved state's check (of r9, which transfer_to_syscall stored as the block's msr
// and leaves as it was), the interrupt enable, system-call work, the number's range,
// and the handler entered by bctr: it returns straight to the entry code.
__attribute__((naked)) long system_call_exception(pt_regs *, unsigned long)
{
    asm volatile("1:\tnop\n\t"
                 ".pushsection __jump_table,\"aw\"\n\t"
                 ".balign 4\n\t"
                 ".long 1b - ., 2f - ., %c[key] - .\n\t"
                 ".popsection\n\t"
                 "andi. 6, 9, %[state]\n\t"
                 "cmplwi 6, %[state]\n\t"
                 "bne- 3f\n\t"
                 "mfmsr 6\n\t"
                 "ori 6, 6, %[ee]\n\t"
                 "mtmsr 6\n\t"
                 "lwz 6, %[flags](2)\n\t"
                 "andi. 6, 6, %[work]\n\t"
                 "bne- 4f\n\t"
                 "cmplwi 4, %[nr]\n\t"
                 "bge- 5f\n\t"
                 "lis 5, %[table]@ha\n\t"
                 "slwi 4, 4, 2\n\t"
                 "lwz 5, %[table]@l(5)\n\t"
                 "lwzx 5, 5, 4\n\t"
                 "mtctr 5\n\t"
                 "bctr\n"
                 "2:\tb %[lowered]\n"
                 "3:\tb %[bad]\n"
                 "4:\tb %[traced]\n"
                 "5:\tli 3, %[enosys]\n\t"
                 "blr"
                 :
                 : [key] "i"(&randomize_kstack_offset.key), [state] "i"(MSR_RI | MSR_PR | MSR_EE), [ee] "i"(MSR_EE), [flags] "i"(TI_FLAGS),
                   [work] "i"(tif_syscall_work_mask), [nr] "i"(NR_syscalls), [table] "i"(&syscall_table),
                   [lowered] "i"(syscall_lowered), [bad] "i"(syscall_bad_state), [traced] "i"(syscall_traced),
                   [enosys] "i"(-ENOSYS));
}

} // namespace vorel
