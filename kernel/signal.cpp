// Signals of tasks: the SIGPENDING flag follows the task's pending set, and fault signals.  No
// call of this kernel installs a handler, so every signal takes its default action: a fault signal is
// added to the task's pending set (and recorded as its last fault, with its code and address),
// and the return to user space delivers it, which ends the task.
#include <vorel/errno.h>
#include <vorel/restart_block.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/thread_info.h>

namespace vorel {

long do_no_restart_syscall(restart_block *) { return -EINTR; }

void recalc_sigpending()
{
    if (!current->pending.signal)
        clear_thread_flag(tif_sigpending);
}

void calculate_sigpending()
{
    set_thread_flag(tif_sigpending);
    recalc_sigpending();
}

constinit fault_signal last_fault_signal = {};

int force_sig_fault(int sig, int code, unsigned long addr)
{
    last_fault_signal = {current, sig, code, addr};
    current->pending.signal |= u64(1) << (sig - 1);
    set_thread_flag(tif_sigpending);
    return 0;
}

int force_sig_pkuerr(unsigned long addr, u32) { return force_sig_fault(SIGSEGV, SEGV_PKUERR, addr); }

// With no handler installed anywhere, every signal is unhandled.
bool unhandled_signal(task_struct *, int) { return true; }

// Every signal takes its default action, so sending one only makes it pending; the return to
// user space delivers it.
int send_sig(int sig, task_struct *p, int)
{
    if (sig < 1 || sig > _NSIG)
        return -EINVAL;
    p->pending.signal |= u64(1) << (sig - 1);
    set_tsk_thread_flag(p, tif_sigpending);
    return 0;
}

} // namespace vorel
