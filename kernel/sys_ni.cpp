// Handlers of the system calls this kernel does not provide: each returns -ENOSYS.
// sys_ni_syscall serves the unassigned numbers and every named number whose handler the build
// lacks; the others keep the names of calls the build does not provide, so the table shows
// which call a number is.
#include <vorel/errno.h>
#include <vorel/syscalls.h>

namespace vorel {

long sys_ni_syscall(const pt_regs *) { return -ENOSYS; }

#define VOREL_DEFINE_ENOSYS(name)                                                                  \
    long sys_##name(const pt_regs *) { return -ENOSYS; }
VOREL_ENOSYS_CALLS(VOREL_DEFINE_ENOSYS)
#undef VOREL_DEFINE_ENOSYS

} // namespace vorel
