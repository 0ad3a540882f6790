// Fault signals.  No task can install a handler yet, so every signal takes its default action:
// a fault signal is recorded as the task's pending fault and the signal-pending flag makes the
// return to user space deliver it, which kills the task.
#include <vorel/signal.h>
#include <vorel/thread_info.h>

namespace vorel {

constinit fault_signal last_fault_signal = {};

int force_sig_fault(int sig, int code, unsigned long addr)
{
    last_fault_signal = {current, sig, code, addr};
    set_thread_flag(tif_sigpending);
    return 0;
}

int force_sig_pkuerr(unsigned long addr, u32) { return force_sig_fault(SIGSEGV, SEGV_PKUERR, addr); }

// With no handler installed anywhere, every signal is unhandled.
bool unhandled_signal(task_struct *, int) { return true; }

} // namespace vorel
