// The console's system-call entry body and exit preparation.  Their usual paths are written out
// in instructions so that neither needs a stack frame: the C compiler for this processor
// neither shrink-wraps a frame into the rare paths nor leaves a function by a tail call, which
// would cost each body a frame's seven instructions (and the entry a second return).  The rare
// paths branch to their C functions (asm/syscall_paths.h) with the body's own arguments and
// return address.  Both run with r2 = current.  The hosted layer has its own bodies over the
// same pieces.
#include <asm/asm_offsets.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscall_paths.h>
#include <asm/syscalls.h>
#include <asm/thread_info.h>
#include <vorel/errno.h>
#include <vorel/randomize_kstack.h>
#include <vorel/rseq.h>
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

// The two restore requests are adjacent flag bits, cleared by one rotate-and-mask.
static_assert(tif_noerror == tif_restoreall + 1 && tif_restore_mask == (3ul << tif_restoreall));

// The raw result kept, the debug check's site (patched into a branch to label 2 when the key is
// on), then the hard disable together with RI off (one MSR write: the flag word read under it
// is in the linear map and takes no fault; one mask, of the bits between EE and RI, as the
// kernel runs with no MSR bit above EE and not little-endian) and one read of the flags, whose
// one test covers restore requests, system-call work and user work.  With none of them (the
// usual exit) the result's conversion, then on at once to the register restore after
// syscall_exit_finish's test (syscall_exit_fast), with the result in r3.  The flags cannot gain
// a request or system-call work bit between the read and the rfi (only the task itself sets
// those), and no user-work bit either, with interrupts off.  Otherwise, at label 3 (r6 = the
// MSR before, r7 = with EE and RI off, r5 = the flags): user work alone: the result converted
// and stored, RI back on, the work loop with 0 and the flags; a restore-all request alone
// (a sigreturn's) in line: the bits cleared (interrupts are off), then the full restore or,
// with user work, RI back on and the work loop with 0x800; any other request or system-call
// work: the MSR as it was, then the C exit with the flags.  The rare paths return to the caller
// (syscall_exit_finish, which tests their result).
__attribute__((naked)) unsigned long syscall_exit_prepare(unsigned long, pt_regs *, long)
{
    asm volatile("stw 3, %[result](4)\n"
                 "1:\tnop\n\t"
                 ".pushsection __jump_table,\"aw\"\n\t"
                 ".balign 4\n\t"
                 ".long 1b - ., 2f - ., %c[key] - .\n\t"
                 ".popsection\n\t"
                 "mfmsr 6\n\t"
                 "rlwinm 7, 6, 0, %[ee_bit] + 1, %[ri_bit] - 1\n\t"
                 "mtmsr 7\n\t"
                 "lwz 5, %[flags](2)\n\t"
                 "andi. 8, 5, %[any_work]\n\t"
                 "bne- 3f\n\t"
                 "li 8, %[maxerrno]\n\t"
                 "cmplw 3, 8\n\t"
                 "bge- 5f\n"
                 "6:\tstw 3, %[gpr3](4)\n\t"
                 "b syscall_exit_fast\n"
                 "5:\tlwz 8, %[ccr](4)\n\t"
                 "oris 8, 8, %[so]@h\n\t"
                 "stw 8, %[ccr](4)\n\t"
                 "neg 3, 3\n\t"
                 "b 6b\n"
                 "2:\tb %[rseq]\n"
                 "3:\tandi. 8, 5, %[requests]\n\t"
                 "bne- 9f\n\t"
                 "li 8, %[maxerrno]\n\t"
                 "cmplw 3, 8\n\t"
                 "blt+ 10f\n\t"
                 "lwz 8, %[ccr](4)\n\t"
                 "oris 8, 8, %[so]@h\n\t"
                 "stw 8, %[ccr](4)\n\t"
                 "neg 3, 3\n"
                 "10:\tstw 3, %[gpr3](4)\n\t"
                 "ori 7, 7, %[ri]\n\t"
                 "mtmsr 7\n\t"
                 "li 3, 0\n\t"
                 "b %[user_work_fn]\n"
                 "9:\tcmplwi 8, %[restoreall]\n\t"
                 "bne- 8f\n\t"
                 "rlwinm 5, 5, 0, %[restore_lo_bit] + 1, %[restore_hi_bit] - 1\n\t"
                 "stw 5, %[flags](2)\n\t"
                 "andi. 8, 5, %[user_work]\n\t"
                 "li 3, %[full]\n\t"
                 "beqlr+\n\t"
                 "ori 7, 7, %[ri]\n\t"
                 "mtmsr 7\n\t"
                 "b %[user_work_fn]\n"
                 "8:\tmtmsr 6\n\t"
                 "b %[requests_fn]"
                 :
                 : [result] "i"(__builtin_offsetof(pt_regs, result)), [key] "i"(&rseq_debug_enabled.key),
                   [flags] "i"(TI_FLAGS), [requests] "i"(tif_restore_mask | tif_syscall_work_mask),
                   [any_work] "i"(tif_restore_mask | tif_syscall_work_mask | tif_user_work_mask),
                   [maxerrno] "i"(-MAX_ERRNO), [gpr3] "i"(__builtin_offsetof(pt_regs, gpr[3])),
                   [ee_bit] "i"(31 - __builtin_ctz(MSR_EE)), [ri_bit] "i"(31 - __builtin_ctz(MSR_RI)), [ri] "i"(MSR_RI),
                   [user_work] "i"(tif_user_work_mask), [ccr] "i"(__builtin_offsetof(pt_regs, ccr)), [so] "i"(CR0_SO),
                   [rseq] "i"(syscall_exit_rseq_debug), [requests_fn] "i"(syscall_exit_requests),
                   [user_work_fn] "i"(exit_user_work), [restoreall] "i"(tif_mask(tif_restoreall)),
                   [restore_lo_bit] "i"(31 - tif_restoreall), [restore_hi_bit] "i"(31 - tif_noerror), [full] "i"(0x800));
}

// One andi. tests every kind of exit work: the masks fit its 16-bit immediate.
static_assert((tif_restore_mask | tif_syscall_work_mask | tif_user_work_mask) <= 0xffff);

} // namespace vorel
