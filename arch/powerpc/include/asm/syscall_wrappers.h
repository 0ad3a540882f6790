// The architecture's system calls that hand their arguments to services of other subsystems:
// the nine wrappers that assemble 64-bit arguments from register pairs, and mmap and mmap2.
// A 64-bit argument takes the pair r5:r6 or r7:r8, the high word in the lower-numbered
// register; a register before the pair may go unused.
//
// The services they call (file I/O, the page cache, memory mapping) are declared in
// <vorel/syscalls.h> but are not part of this kernel, so this header is not among the
// declarations the table takes handlers from (<asm/syscalls.h>): the table keeps
// sys_ni_syscall at numbers 90, 179, 180, 191-194, 233, 254, 308 and 309.  The handlers are
// inline, so nothing references a missing service unless a handler is used.
#pragma once

#include <asm/layout.h>
#include <asm/ptrace.h>
#include <uapi/vorel/mman.h>
#include <vorel/errno.h>
#include <vorel/syscalls.h>

namespace vorel {

// The 64-bit value of the register pair starting at gpr hi (odd), high word first.
inline loff_t syscall_pair(const pt_regs *regs, unsigned hi)
{
    return static_cast<loff_t>((u64(regs->gpr[hi]) << 32) | u64(regs->gpr[hi + 1]));
}

// r3 fd, r4 buffer, r5 count, r6 unused, r7:r8 position.
inline long sys_ppc_pread64(const pt_regs *regs)
{
    return ksys_pread64(unsigned(regs->gpr[3]), reinterpret_cast<char *>(regs->gpr[4]), size_t(regs->gpr[5]),
                        syscall_pair(regs, 7));
}

inline long sys_ppc_pwrite64(const pt_regs *regs)
{
    return ksys_pwrite64(unsigned(regs->gpr[3]), reinterpret_cast<const char *>(regs->gpr[4]),
                         size_t(regs->gpr[5]), syscall_pair(regs, 7));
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

// Protection bits mmap takes: read, write, execute and the semaphore bit.
constexpr unsigned long MMAP_PROT_BITS = PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM;

// r3 address, r4 length, r5 protection, r6 flags, r7 fd, r8 offset in 4096-byte units.
inline long sys_mmap2(const pt_regs *regs)
{
    if (regs->gpr[5] & ~MMAP_PROT_BITS)
        return -EINVAL;
    return static_cast<long>(
        ksys_mmap_pgoff(regs->gpr[3], regs->gpr[4], regs->gpr[5], regs->gpr[6], regs->gpr[7], regs->gpr[8]));
}

// As mmap2, with r8 a byte offset, which must be a multiple of the page size.
inline long sys_mmap(const pt_regs *regs)
{
    if (regs->gpr[5] & ~MMAP_PROT_BITS)
        return -EINVAL;
    if (regs->gpr[8] & ~PAGE_MASK)
        return -EINVAL;
    return static_cast<long>(ksys_mmap_pgoff(regs->gpr[3], regs->gpr[4], regs->gpr[5], regs->gpr[6], regs->gpr[7],
                                             regs->gpr[8] >> PAGE_SHIFT));
}

} // namespace vorel
