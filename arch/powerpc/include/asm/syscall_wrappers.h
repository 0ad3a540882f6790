// The assembly of 64-bit system-call arguments from register pairs.
// A 64-bit argument takes the pair r5:r6 or r7:r8, the high word in the lower-numbered
// register; a register before the pair may go unused.
//
// The pair calls themselves are in sys_ppc32.cpp; pread64 and pwrite64 take their position
// pair the same way (fs/read_write.cpp).
#pragma once

#include <asm/layout.h>
#include <asm/ptrace.h>
#include <vorel/types.h>
#include <vorel/fs_types.h>

namespace vorel {

// The 64-bit value of the register pair starting at gpr hi (odd), high word first.
inline loff_t syscall_pair(const pt_regs *regs, unsigned hi)
{
    return static_cast<loff_t>((u64(regs->gpr[hi]) << 32) | u64(regs->gpr[hi + 1]));
}

} // namespace vorel
