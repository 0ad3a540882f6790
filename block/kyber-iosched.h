// The Kyber scheduler's records (block/kyber-iosched.cpp), for the scheduler itself and for
// the tests that look at its tokens, histograms and windows.
#pragma once

#include <vorel/blk-mq.h>
#include <vorel/elevator.h>
#include <vorel/sbitmap.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>

namespace vorel {

// Scheduling domains.
enum { KYBER_READ = 0, KYBER_WRITE = 1, KYBER_DISCARD = 2, KYBER_OTHER = 3, KYBER_NUM_DOMAINS = 4 };
// Domains whose latencies are measured.
constexpr unsigned KYBER_TIMED_DOMAINS = KYBER_OTHER;

constexpr unsigned KYBER_LATENCY_SHIFT = 2;
constexpr unsigned KYBER_GOOD_BUCKETS = 1u << KYBER_LATENCY_SHIFT;
constexpr unsigned KYBER_LATENCY_BUCKETS = 2u << KYBER_LATENCY_SHIFT;

enum { KYBER_TOTAL_LATENCY = 0, KYBER_IO_LATENCY = 1, KYBER_NUM_LATENCY_TYPES = 2 };

constexpr unsigned KYBER_DEFAULT_ASYNC_PERCENT = 75;

// Token depth (also the upper bound of a resized depth), batch size and default latency target
// of each domain.
inline constexpr unsigned kyber_depth[KYBER_NUM_DOMAINS] = {256, 128, 64, 16};
inline constexpr unsigned kyber_batch_size[KYBER_NUM_DOMAINS] = {16, 8, 1, 1};
inline constexpr u64 kyber_latency_targets[KYBER_TIMED_DOMAINS] = {2000000ull, 10000000ull, 5000000000ull};

struct kyber_cpu_latency {
    atomic_t buckets[KYBER_TIMED_DOMAINS][KYBER_NUM_LATENCY_TYPES][KYBER_LATENCY_BUCKETS];
};

struct kyber_queue_data {
    request_queue *q;
    u32 dev;
    sbitmap_queue domain_tokens[KYBER_NUM_DOMAINS];
    kyber_cpu_latency *cpu_latency; // per CPU
    timer_list timer;
    u32 latency_buckets[KYBER_TIMED_DOMAINS][KYBER_NUM_LATENCY_TYPES][KYBER_LATENCY_BUCKETS];
    unsigned long latency_timeout[KYBER_TIMED_DOMAINS]; // jiffies, 0: no window open
    int domain_p99[KYBER_TIMED_DOMAINS];
    u64 latency_targets[KYBER_TIMED_DOMAINS];
};

struct kyber_ctx_queue {
    spinlock_t lock;
    list_head rq_list[KYBER_NUM_DOMAINS];
};

struct kyber_hctx_data {
    spinlock_t lock;
    list_head rqs[KYBER_NUM_DOMAINS];
    unsigned int cur_domain;
    unsigned int batching;
    kyber_ctx_queue *kcqs;
    sbitmap kcq_map[KYBER_NUM_DOMAINS];
    sbq_wait domain_wait[KYBER_NUM_DOMAINS];
    sbq_wait_state *domain_ws[KYBER_NUM_DOMAINS];
    atomic_t wait_index[KYBER_NUM_DOMAINS];
};

unsigned int kyber_sched_domain(blk_opf_t opf);
// The histogram bucket of a latency against a domain's target.
unsigned int kyber_latency_bucket(u64 target, u64 latency);
// The percentile's bucket of a domain's histogram of one type, or -1 (window rules apply).
int calculate_percentile(kyber_queue_data *kqd, unsigned int sched_domain, unsigned int type,
                         unsigned int percentile);
void kyber_timer_fn(timer_list *t);

} // namespace vorel
