// The user-return work: queued task work runs (for the notify-resume and notify-signal bits),
// then a pending signal takes its default action (no call of this kernel installs a handler),
// which for every fault signal ends the task.  Also the size a 32-bit signal frame needs.
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/task_work.h>
#include <vorel/thread_info.h>

namespace vorel {

void do_notify_resume(pt_regs *, unsigned long thread_info_flags)
{
    if (thread_info_flags & tif_mask(tif_notify_resume)) {
        clear_thread_flag(tif_notify_resume);
        task_work_run();
    }
    if (thread_info_flags & (tif_mask(tif_sigpending) | tif_mask(tif_notify_signal))) {
        clear_thread_flag(tif_notify_signal);
        task_work_run();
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

// The larger of the two 32-bit frames with what a handler's call needs below it: the real-time
// frame (1536 bytes) with the 64-byte frame of the handler's call and a 16-byte gap.
constexpr unsigned long SIGNAL_FRAMESIZE = 64;
constexpr unsigned long RT_SIGFRAME_SIZE = 1536;
constexpr unsigned long SIGFRAME_SIZE = 1248;

unsigned long get_min_sigframe_size_32()
{
    unsigned long rt = RT_SIGFRAME_SIZE + SIGNAL_FRAMESIZE + 16;
    unsigned long classic = SIGFRAME_SIZE + SIGNAL_FRAMESIZE;
    return rt > classic ? rt : classic;
}

} // namespace vorel
