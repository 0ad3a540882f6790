// The architecture's system calls that hand their arguments to services of other subsystems:
// the wrappers that assemble 64-bit arguments from register pairs.
// A 64-bit argument takes the pair r5:r6 or r7:r8, the high word in the lower-numbered
// register; a register before the pair may go unused.
//
// readahead (191) and the two fadvise calls (233, 254) are the table's entries through these
// inline handlers, which <vorel/syscalls.h> brings in; their services are the page cache's
// (mm/fadvise.cpp).  The other pair calls (truncate64, ftruncate64, sync_file_range2,
// fallocate) are in sys_ppc32.cpp.  pread64 and pwrite64 take their position pair the same way
// (fs/read_write.cpp).
#pragma once

#include <asm/layout.h>
#include <asm/ptrace.h>
#include <vorel/errno.h>
#include <vorel/syscalls.h>

namespace vorel {

// The 64-bit value of the register pair starting at gpr hi (odd), high word first.
inline loff_t syscall_pair(const pt_regs *regs, unsigned hi)
{
    return static_cast<loff_t>((u64(regs->gpr[hi]) << 32) | u64(regs->gpr[hi + 1]));
}

// r3 fd, r4 unused, r5:r6 offset, r7 count.
inline long sys_ppc_readahead(const pt_regs *regs)
{
    return ksys_readahead(int(regs->gpr[3]), syscall_pair(regs, 5), size_t(regs->gpr[7]));
}

// r3 fd, r4 unused, r5:r6 offset, r7 length (32 bits, zero-extended), r8 advice.
inline long sys_ppc32_fadvise64(const pt_regs *regs)
{
    return ksys_fadvise64_64(int(regs->gpr[3]), syscall_pair(regs, 5), loff_t(u32(regs->gpr[7])), int(regs->gpr[8]));
}

// r3 fd, r4 advice, r5:r6 offset, r7:r8 length.
inline long sys_ppc_fadvise64_64(const pt_regs *regs)
{
    return ksys_fadvise64_64(int(regs->gpr[3]), syscall_pair(regs, 5), syscall_pair(regs, 7), int(regs->gpr[4]));
}

} // namespace vorel
