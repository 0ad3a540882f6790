// Request statistics (block/blk-stat.cpp): per-request latencies, from the driver's start of a
// request to its completion, collected for the schedulers that ask for them.  A callback sorts
// requests into buckets; each CPU accumulates its own buckets, and the callback's timer folds
// them into the window's results (`stat`) and reports to the callback's owner.
#pragma once

#include <vorel/list.h>
#include <vorel/rcupdate.h>
#include <vorel/timer.h>
#include <vorel/types.h>

namespace vorel {

struct request;
struct request_queue;

// One bucket's samples: the mean of those folded, the sum of those not yet folded.
struct blk_rq_stat {
    u64 mean;
    u64 min; // all ones when empty
    u64 max;
    u32 nr_samples;
    u64 batch;
};

struct blk_stat_callback {
    list_head list;     // in the queue's statistics list, read under RCU
    timer_list timer;   // the window end; the callback is active while it is pending
    blk_rq_stat *cpu_stat; // per-CPU array of `buckets` entries
    int (*bucket_fn)(const request *rq); // negative: the request is ignored
    unsigned int buckets;
    blk_rq_stat *stat;  // the last window's results
    void (*timer_fn)(blk_stat_callback *cb);
    void *data;
    rcu_head rcu;
};

void blk_rq_stat_init(blk_rq_stat *stat);
void blk_rq_stat_add(blk_rq_stat *stat, u64 value);
// Folds src into dst (nothing when src has no samples).
void blk_rq_stat_sum(blk_rq_stat *dst, blk_rq_stat *src);

// Users that want latency stamps on requests without a callback.
void blk_stat_enable_accounting(request_queue *q);
void blk_stat_disable_accounting(request_queue *q);

blk_stat_callback *blk_stat_alloc_callback(void (*timer_fn)(blk_stat_callback *),
                                           int (*bucket_fn)(const request *), unsigned int buckets, void *data);
void blk_stat_add_callback(request_queue *q, blk_stat_callback *cb);
// Unlinks the callback, then waits for its timer to finish.
void blk_stat_remove_callback(request_queue *q, blk_stat_callback *cb);
// Frees the callback after an RCU grace period (NULL accepted).
void blk_stat_free_callback(blk_stat_callback *cb);
inline bool blk_stat_is_active(blk_stat_callback *cb) { return timer_pending(&cb->timer); }
// Opens a window of msecs milliseconds (the timer's end reports it).
void blk_stat_activate_msecs(blk_stat_callback *cb, unsigned int msecs);

// Adds the latency of a request ending at now (ns) to every active callback of its queue.
void blk_stat_add(request *rq, u64 now);

} // namespace vorel
