// The architecture's own system calls that need no other subsystem: the byte-order switch.
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscalls.h>
#include <vorel/sched.h>
#include <vorel/thread_info.h>

namespace vorel {

long sys_switch_endian(const pt_regs *)
{
    current->thread.regs->msr ^= MSR_LE;
    // The full restore hands back every register as the block holds it, r3 included.
    set_thread_flag(tif_restoreall);
    return 0;
}

} // namespace vorel
