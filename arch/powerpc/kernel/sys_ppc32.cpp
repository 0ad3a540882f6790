// The calls of this 32-bit processor that take 64-bit values in register pairs: each joins its
// pairs, high word first, and hands them to the file or page-cache service.
#include <asm/ptrace.h>
#include <asm/syscall_wrappers.h>
#include <asm/syscalls.h>
#include <vorel/syscalls.h>

namespace vorel {

long sys_ppc_truncate64(const pt_regs *regs)
{
    return ksys_truncate(reinterpret_cast<const char *>(regs->gpr[3]), syscall_pair(regs, 5));
}

// The length rules of a large file hold whatever the open flags.
long sys_ppc_ftruncate64(const pt_regs *regs) { return ksys_ftruncate(unsigned(regs->gpr[3]), syscall_pair(regs, 5), 1); }

long sys_ppc_sync_file_range2(const pt_regs *regs)
{
    return ksys_sync_file_range(int(regs->gpr[3]), syscall_pair(regs, 5), syscall_pair(regs, 7),
                                unsigned(regs->gpr[4]));
}

long sys_ppc_fallocate(const pt_regs *regs)
{
    return ksys_fallocate(int(regs->gpr[3]), int(regs->gpr[4]), syscall_pair(regs, 5), syscall_pair(regs, 7));
}

// r3 fd, r4 unused, r5:r6 offset, r7 count.
long sys_ppc_readahead(const pt_regs *regs)
{
    return ksys_readahead(int(regs->gpr[3]), syscall_pair(regs, 5), size_t(regs->gpr[7]));
}

// r3 fd, r4 unused, r5:r6 offset, r7 length (32 bits, zero-extended), r8 advice.
long sys_ppc32_fadvise64(const pt_regs *regs)
{
    return ksys_fadvise64_64(int(regs->gpr[3]), syscall_pair(regs, 5), loff_t(u32(regs->gpr[7])), int(regs->gpr[8]));
}

// r3 fd, r4 advice, r5:r6 offset, r7:r8 length.
long sys_ppc_fadvise64_64(const pt_regs *regs)
{
    return ksys_fadvise64_64(int(regs->gpr[3]), syscall_pair(regs, 5), syscall_pair(regs, 7), int(regs->gpr[4]));
}

} // namespace vorel
