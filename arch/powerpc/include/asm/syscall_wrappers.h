// The architecture's system calls that hand their arguments to services of other subsystems:
// the wrappers that assemble 64-bit arguments from register pairs.
// A 64-bit argument takes the pair r5:r6 or r7:r8, the high word in the lower-numbered
// register; a register before the pair may go unused.
//
// The services they call (the page cache, truncation, advice, range sync and allocation) are
// declared in <vorel/syscalls.h> but are not part of this kernel, so this header is not among
// the declarations the table takes handlers from (<asm/syscalls.h>): the table keeps
// sys_ni_syscall at numbers 191, 193, 194, 233, 254, 308 and 309.  The handlers are inline, so
// nothing references a missing service unless a handler is used.  pread64 and pwrite64 take
// their position pair the same way (fs/read_write.cpp).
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

// r3 path, r4 unused, r5:r6 length.
inline long sys_ppc_truncate64(const pt_regs *regs)
{
    return ksys_truncate(reinterpret_cast<const char *>(regs->gpr[3]), syscall_pair(regs, 5));
}

// r3 fd, r4 unused, r5:r6 length, with the large-file length rules.
inline long sys_ppc_ftruncate64(const pt_regs *regs)
{
    return ksys_ftruncate(unsigned(regs->gpr[3]), syscall_pair(regs, 5), 1);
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

// r3 fd, r4 flags, r5:r6 offset, r7:r8 byte count.
inline long sys_ppc_sync_file_range2(const pt_regs *regs)
{
    return ksys_sync_file_range(int(regs->gpr[3]), syscall_pair(regs, 5), syscall_pair(regs, 7),
                                unsigned(regs->gpr[4]));
}

// r3 fd, r4 mode, r5:r6 offset, r7:r8 length.
inline long sys_ppc_fallocate(const pt_regs *regs)
{
    return ksys_fallocate(int(regs->gpr[3]), int(regs->gpr[4]), syscall_pair(regs, 5), syscall_pair(regs, 7));
}

} // namespace vorel
