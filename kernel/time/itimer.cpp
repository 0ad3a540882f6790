// The real-time interval timer of a process (the hrtimer of its signal record): at expiry
// SIGALRM is sent to the whole process (its next period starts when a thread takes it).
// Arming it is the interval-timer calls' work.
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
    kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->pids[PIDKIND_TGID]);
    return HRTIMER_NORESTART;
}

} // namespace vorel
