// The calls of this 32-bit processor that take 64-bit values in register pairs: each joins its
// pairs, high word first, and hands them to the file service.
#include <asm/ptrace.h>
#include <asm/syscall_wrappers.h>
#include <asm/syscalls.h>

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

} // namespace vorel
