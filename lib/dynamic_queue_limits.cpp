// Byte queue limits: the completion path's limit adjustment and stall detection.
#include <vorel/bug.h>
#include <vorel/dynamic_queue_limits.h>
#include <vorel/kernel.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr u32 posdiff(u32 a, u32 b) { return s32(a - b) > 0 ? a - b : 0; }
constexpr bool after_eq(u32 a, u32 b) { return s32(a - b) >= 0; }

// Something queued at least the threshold ago and still waiting for the first completion
// since then counts as a stall of the time since it was queued.
void dql_check_stall(dql *q, u16 threshold)
{
    unsigned long now = jiffies;
    if (time_after_eq(now, q->last_check + threshold)) {
        for (;;) {
            unsigned long head = READ_ONCE(q->hist_head);
            barrier();
            unsigned long start = (head - DQL_HIST_LEN + 1) * DQL_HIST_WORD_BITS;
            if (time_before(start, q->last_check + 1))
                start = q->last_check + 1;
            unsigned long end = head * DQL_HIST_WORD_BITS + (DQL_HIST_WORD_BITS - 1);
            if (time_before(now, end + threshold / 2))
                end = now - threshold / 2;
            unsigned long t = start;
            for (; time_before_eq(t, end); t++) {
                unsigned long bit = t % (DQL_HIST_LEN * DQL_HIST_WORD_BITS);
                if (READ_ONCE(q->hist_bits[bit / DQL_HIST_WORD_BITS]) & (1ul << (bit % DQL_HIST_WORD_BITS)))
                    break;
            }
            if (!time_before_eq(t, end))
                break;
            // The producer moved to a new history word meanwhile: look again.
            if (head != READ_ONCE(q->hist_head))
                continue;
            q->stall_count++;
            q->stall_longest = max(q->stall_longest, u16(now - t));
            break;
        }
    }
    q->last_check = now;
}

} // namespace

void dql_completed(dql *q, unsigned int count)
{
    u32 queued = READ_ONCE(q->queued_total);
    u16 threshold = READ_ONCE(q->stall_threshold);

    BUG_ON(count > queued - q->completed_total);

    u32 completed = q->completed_total + count;
    u32 limit = q->limit;
    u32 ovlimit = posdiff(queued - q->completed_total, limit);
    u32 inprogress = queued - completed;
    u32 prev_inprogress = q->prev_queued_total - q->completed_total;
    bool all_prev_completed = after_eq(completed, q->prev_queued_total);

    if ((ovlimit && !inprogress) || (q->prev_over_limit && all_prev_completed)) {
        // Starved: the device ran dry while the queue was held back.  Grow by what completed
        // beyond the previous queue level and by the previous over-limit.
        limit += posdiff(completed, q->prev_queued_total) + q->prev_over_limit;
        q->slack_since = jiffies;
        q->min_slack = ~0u;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        // Still busy with what was queued before: the slack is what the limit left unused.
        u32 slack = posdiff(limit + q->prev_over_limit, 2 * (completed - q->completed_total));
        u32 slack_last = q->prev_over_limit ? posdiff(q->prev_last_queued, q->prev_over_limit) : 0;
        slack = max(slack, slack_last);
        if (slack < q->min_slack)
            q->min_slack = slack;
        if (time_after(jiffies, q->slack_since + q->slack_hold)) {
            limit = posdiff(limit, q->min_slack);
            q->slack_since = jiffies;
            q->min_slack = ~0u;
        }
    }

    limit = clamp(limit, q->limit_min, q->limit_max);
    if (limit != q->limit) {
        q->limit = limit;
        ovlimit = 0;
    }
    WRITE_ONCE(q->queue_mark, limit + completed);
    q->prev_over_limit = ovlimit;
    q->prev_last_queued = q->last_queued;
    q->completed_total = completed;
    q->prev_queued_total = queued;

    if (threshold)
        dql_check_stall(q, threshold);
}

void dql_reset(dql *q)
{
    q->limit = q->limit_min;
    q->queued_total = 0;
    q->completed_total = 0;
    q->last_queued = 0;
    q->prev_queued_total = 0;
    q->prev_last_queued = 0;
    q->prev_over_limit = 0;
    q->min_slack = ~0u;
    q->slack_since = jiffies;
    q->last_check = jiffies;
    q->hist_head = jiffies / DQL_HIST_WORD_BITS;
    memset(q->hist_bits, 0, sizeof(q->hist_bits));
}

void dql_init(dql *q, unsigned int hold_time)
{
    q->slack_hold = hold_time;
    q->limit_max = DQL_MAX_LIMIT;
    q->limit_min = 0;
    q->stall_threshold = 0;
    dql_reset(q);
}

} // namespace vorel
