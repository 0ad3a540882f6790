// The user-return work: a pending signal takes its default action (no task can install a
// handler yet), which for every fault signal ends the task; notification callbacks have no
// registrations, so their bits are only cleared.
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/thread_info.h>

namespace vorel {

void do_notify_resume(pt_regs *, unsigned long thread_info_flags)
{
    if (thread_info_flags & tif_mask(tif_notify_resume))
        clear_thread_flag(tif_notify_resume);
    if (thread_info_flags & (tif_mask(tif_sigpending) | tif_mask(tif_notify_signal))) {
        clear_thread_flag(tif_notify_signal);
        u64 pending = current->pending.signal;
        if (pending) {
            int sig = __builtin_ctzll(pending) + 1;
            current->pending.signal &= ~(u64(1) << (sig - 1));
            recalc_sigpending();
            do_exit(sig);
        }
        recalc_sigpending();
    }
}

} // namespace vorel
