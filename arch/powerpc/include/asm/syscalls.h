// The architecture's system-call handlers and the C++ half of the system-call path: the entry
// body the 0xc00 vector calls, the exit preparation of ret_from_syscall, and the table's
// entries for tests.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;
using syscall_fn = long (*)(const pt_regs *regs);

// Flips the current task's byte order (MSR.LE of its user register block) and has the exit
// restore every register, so the caller gets its registers back unchanged (r3 included),
// running in the other order.  No number of the table leads to it.
long sys_switch_endian(const pt_regs *regs);

// Return from a handler through its frame (the registers, mask and alternate stack come back
// from it), and the user-context calls (signal_32.cpp).
long sys_sigreturn(const pt_regs *regs);
long sys_rt_sigreturn(const pt_regs *regs);
long sys_swapcontext(const pt_regs *regs);
long sys_debug_setcontext(const pt_regs *regs);

// The calls with 64-bit values in register pairs, high word first (sys_ppc32.cpp): truncate64
// (r3 path, r5:r6 length), ftruncate64 (r3 fd, r5:r6 length), sync_file_range2 (r3 fd, r4
// flags, r5:r6 offset, r7:r8 byte count) and fallocate (r3 fd, r4 mode, r5:r6 offset, r7:r8
// length).
long sys_ppc_truncate64(const pt_regs *regs);
long sys_ppc_ftruncate64(const pt_regs *regs);
long sys_ppc_sync_file_range2(const pt_regs *regs);
long sys_ppc_fallocate(const pt_regs *regs);
// readahead (r3 fd, r5:r6 offset, r7 count), fadvise64 (r3 fd, r5:r6 offset, r7 a 32-bit
// length, r8 advice) and fadvise64_64 (r3 fd, r4 advice, r5:r6 offset, r7:r8 length).
long sys_ppc_readahead(const pt_regs *regs);
long sys_ppc32_fadvise64(const pt_regs *regs);
long sys_ppc_fadvise64_64(const pt_regs *regs);

// The entry body (syscall.cpp): checks the saved machine state, enables interrupts, runs the
// tracing hook when a work bit asks for it and dispatches through the table.  Returns the
// value the exit hands on (-ENOSYS for a number above the table).
long system_call_exception(pt_regs *regs, unsigned long r0);

// The exit preparation (interrupt.cpp): records the raw result, converts -4095..-1 into the
// positive error with CR0.SO set (unless the thread flags say not to), runs the exit tracing
// hook and the work loop toward user space.  Non-zero: every register must be reloaded from
// the block.  scv is always 0 on this processor.  The console's body is called only by the exit
// code, and its usual path goes on straight to the exit's register restore instead of returning.
unsigned long syscall_exit_prepare(unsigned long r3, pt_regs *regs, long scv);

// The table's handler for a number, or null above the table (for tests and diagnostics).
syscall_fn syscall_table_entry(unsigned long nr);

} // namespace vorel
