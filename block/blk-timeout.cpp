// The request time-out timer: each started request gets a deadline, and the queue's one timer
// is armed for the earliest of them, rounded so that nearby deadlines share an expiry.
#include <vorel/blk-mq.h>

#include <vorel/jiffies.h>
#include <vorel/timer.h>

namespace vorel {

// An expiry no later than 5 s (plus the rounding) from now: a long time-out is looked at
// early and re-armed rather than left unchecked.
unsigned long blk_rq_timeout(unsigned long timeout)
{
    unsigned long maxt = jiffies + 5 * HZ + blk_timeout_mask + 1;
    if (time_after(timeout, maxt))
        timeout = maxt;
    return timeout;
}

void blk_add_timer(request *rq)
{
    request_queue *q = rq->q;
    if (!rq->timeout)
        rq->timeout = q->rq_timeout;
    rq->rq_flags &= ~RQF_TIMED_OUT;
    unsigned long expiry = jiffies + rq->timeout;
    WRITE_ONCE(rq->deadline, expiry);
    expiry = blk_rq_timeout(expiry + blk_timeout_mask + 1);
    // Re-armed when idle, or for an expiry earlier by at least half a second.
    if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires)) {
        unsigned long diff = q->timeout.expires - expiry;
        if (!timer_pending(&q->timeout) || long(diff) >= long(HZ / 2))
            mod_timer(&q->timeout, expiry);
    }
}

void blk_abort_request(request *rq)
{
    // The scan reads the deadline afresh: now makes the request expired.
    WRITE_ONCE(rq->deadline, jiffies);
    kblockd_schedule_work(&rq->q->timeout_work);
}

} // namespace vorel
