// Starting a program from the kernel (the first process), and the dump mode of an address
// space (the two low bits of its flags).
#pragma once

namespace vorel {

struct mm_struct;

// Replaces the calling thread's program: on success it does not return to the caller;
// otherwise a negative error.
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);

// Dump modes: not dumpable, dumpable by the user, dumpable only as root.
constexpr int SUID_DUMP_DISABLE = 0;
constexpr int SUID_DUMP_USER = 1;
constexpr int SUID_DUMP_ROOT = 2;
constexpr unsigned long MMF_DUMPABLE_MASK = 3;
// The mode of processes whose credentials changed to privileged ones (fs.suid_dumpable).
extern int suid_dumpable;
// Replaces the address space's mode; a mode above 2 warns and changes nothing.
void set_dumpable(mm_struct *mm, int value);
// The address space's mode.
int get_dumpable(const mm_struct *mm);

} // namespace vorel
