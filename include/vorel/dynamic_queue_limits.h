// Byte queue limits: how many bytes a transmit queue lets a device hold.  The limit grows when
// the device ran dry while the queue was over its limit and shrinks after a lasting slack, so
// the device is kept busy without the latency of a deep hardware queue.  Byte counters wrap;
// differences are taken modulo 2^32.  The producer queues (dql_queued) and the completion path
// reports (dql_completed); the driver serialises each side.  A record starts zeroed.
//
// With a stall threshold set, the producer marks each jiffy in which it queued something in a
// 128-jiffy history, and the completion path counts a stall when something queued before the
// threshold is still waiting for its first completion.
#pragma once

#include <vorel/compiler.h>
#include <vorel/jiffies.h>
#include <vorel/types.h>

namespace vorel {

constexpr u32 DQL_MAX_LIMIT = 0x70000000;
constexpr unsigned DQL_HIST_LEN = 4;        // history words
constexpr unsigned DQL_HIST_WORD_BITS = 32; // jiffies per history word

struct dql {
    // Producer side.
    u32 queued_total;    // bytes ever queued
    u32 queue_mark;      // limit + completed_total: queue while queued_total is below it
    u32 last_queued;     // bytes of the last queuing call
    u16 stall_threshold; // jiffies; 0 = no stall detection
    unsigned long hist_head;                // jiffies / 32 of the newest history word
    unsigned long hist_bits[DQL_HIST_LEN];  // bit (jiffies mod 128): something was queued then

    // Consumer side.
    u32 limit;
    u32 completed_total;
    u32 prev_over_limit;
    u32 prev_queued_total;
    u32 prev_last_queued;
    u32 min_slack;
    unsigned long slack_since;

    // Configuration.
    u32 limit_max;
    u32 limit_min;
    unsigned long slack_hold;

    // Stall statistics.
    u16 stall_longest;       // jiffies
    unsigned long last_check; // jiffies of the last completion pass
    unsigned long stall_count;
};

// Marks the current jiffy in the history; words the head moves past are cleared first, since
// they held jiffies 128 or more back.
inline void dql_queue_stall(dql *q)
{
    unsigned long now = jiffies;
    unsigned long head = now / DQL_HIST_WORD_BITS;
    unsigned long old = READ_ONCE(q->hist_head);
    if (unlikely(head != old)) {
        unsigned long n = head - old < DQL_HIST_LEN ? head - old : DQL_HIST_LEN;
        for (unsigned long w = 0; w < n; w++)
            WRITE_ONCE(q->hist_bits[(head - w) % DQL_HIST_LEN], 0ul);
        WRITE_ONCE(q->hist_head, head);
    }
    unsigned long *word = &q->hist_bits[head % DQL_HIST_LEN];
    unsigned long bit = 1ul << (now % DQL_HIST_WORD_BITS);
    if (!(READ_ONCE(*word) & bit))
        WRITE_ONCE(*word, *word | bit);
}

// The producer queued count bytes.
inline void dql_queued(dql *q, unsigned int count)
{
    WRITE_ONCE(q->last_queued, count);
    barrier();
    q->queued_total += count;
    if (READ_ONCE(q->stall_threshold))
        dql_queue_stall(q);
}

// Bytes that may still be queued (negative: over the limit).
inline int dql_avail(const dql *q) { return int(READ_ONCE(q->queue_mark) - READ_ONCE(q->queued_total)); }

// count more bytes completed.  Completing more than is queued is a fatal bug.
void dql_completed(dql *q, unsigned int count);
// Back to an empty queue at the minimum limit; the configuration, queue_mark and the stall
// statistics are kept.
void dql_reset(dql *q);
void dql_init(dql *q, unsigned int hold_time);

} // namespace vorel
