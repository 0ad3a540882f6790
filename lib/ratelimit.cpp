// The rate limiter: each state allows `burst` events per window of `interval` ticks and counts
// the rest as suppressed; the count is reported when the next window opens (or, with
// RATELIMIT_MSG_ON_RELEASE, left for the owner to report).  A state whose interval or burst is
// zero or negative does no limiting (or suppresses everything), as its values say.
#include <vorel/bug.h>
#include <vorel/ratelimit.h>

namespace vorel {

int ___ratelimit(ratelimit_state *rs, const char *func)
{
    int interval = READ_ONCE(rs->interval);
    int burst = READ_ONCE(rs->burst);
    int ret;

    if (interval <= 0 || burst <= 0) {
        WARN_ONCE(interval < 0 || burst < 0, "Negative interval (%d) or burst (%d): Uninitialized ratelimit_state structure?\n",
                  interval, burst);
        ret = interval == 0 || burst > 0;
        // Set up afresh once valid values are stored.
        if ((READ_ONCE(rs->flags) & RATELIMIT_INITIALIZED) && (interval || burst)) {
            unsigned long flags;
            raw_spin_lock_irqsave(&rs->lock, flags);
            rs->flags &= ~RATELIMIT_INITIALIZED;
            raw_spin_unlock_irqrestore(&rs->lock, flags);
        }
    } else {
        unsigned long flags;
        raw_spin_lock_irqsave(&rs->lock, flags);
        if (!(rs->flags & RATELIMIT_INITIALIZED)) {
            rs->flags |= RATELIMIT_INITIALIZED;
            rs->window_start = jiffies;
            atomic_set(&rs->remaining, burst);
        }
        if (time_is_before_jiffies(rs->window_start + static_cast<unsigned long>(interval))) {
            atomic_set(&rs->remaining, burst);
            rs->window_start = jiffies;
            if (!(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
                int missed = atomic_xchg(&rs->suppressed, 0);
                if (missed)
                    printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func, missed);
            }
        }
        ret = atomic_read(&rs->remaining) > 0 && atomic_dec_return(&rs->remaining) >= 0;
        raw_spin_unlock_irqrestore(&rs->lock, flags);
    }

    if (!ret)
        atomic_inc(&rs->suppressed);
    return ret;
}

} // namespace vorel
