// The real-time interval timer of a process (the hrtimer of its signal record): at expiry
// SIGALRM becomes pending for the whole process and the thread chosen to take group signals is
// woken from an interruptible sleep to take it.  Arming it is the interval-timer calls' work.
#include <vorel/hrtimer.h>
#include <vorel/kernel.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>

namespace vorel {

hrtimer_restart it_real_fn(hrtimer *timer)
{
    signal_cache *sig = container_of(timer, signal_cache, real_timer);
    task_struct *t = sig->curr_target;
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    sig->shared_pending.signal |= u64(1) << (SIGALRM - 1);
    set_tsk_thread_flag(t, tif_sigpending);
    wake_up_state(t, TASK_INTERRUPTIBLE);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    return HRTIMER_NORESTART;
}

} // namespace vorel
