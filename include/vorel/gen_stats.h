// Statistics of traffic objects: summing basic and queue counters (one record or one per
// processor), writing them into a netlink statistics attribute (nested, and the older flat
// record), and the rate estimator that samples basic counters on a timer and keeps averages of
// bytes and packets per second.
#pragma once

#include <vorel/rcupdate.h>
#include <vorel/sch_generic.h>
#include <vorel/seqlock.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>

namespace vorel {

struct nlattr;
struct skbuff;

// Attribute types inside the statistics nest.
constexpr int TCA_STATS_BASIC = 1, TCA_STATS_RATE_EST = 2, TCA_STATS_QUEUE = 3, TCA_STATS_APP = 4,
              TCA_STATS_RATE_EST64 = 5, TCA_STATS_PAD = 6, TCA_STATS_BASIC_HW = 7, TCA_STATS_PKT64 = 8;

// Attribute payloads.
struct gnet_stats_basic_attr {
    u64 bytes;
    u32 packets;
    u32 pad;
};
static_assert(sizeof(gnet_stats_basic_attr) == 16);
struct gnet_stats_rate_est {
    u32 bps;
    u32 pps;
};
static_assert(sizeof(gnet_stats_rate_est) == 8);
struct gnet_stats_rate_est64 {
    u64 bps;
    u64 pps;
};
static_assert(sizeof(gnet_stats_rate_est64) == 16);
static_assert(sizeof(gnet_stats_queue) == 20);
// The flat record of the older form.
struct tc_stats {
    u64 bytes;
    u32 packets;
    u32 drops;
    u32 overlimits;
    u32 bps;
    u32 pps;
    u32 qlen;
    u32 backlog;
};
static_assert(sizeof(tc_stats) == 40);

// One statistics dump in progress.
struct gnet_dump {
    spinlock_t *lock; // held (softirqs off) for the whole dump when given
    skbuff *skb;
    nlattr *tail;     // the open nest, or none
    int compat_tc_stats; // flat record attribute type (0: none)
    int compat_xstats;   // flat application-data attribute type (0: none)
    int padattr;
    void *xstats;
    int xstats_len;
    ::vorel::tc_stats tc_stats;
};

void gnet_stats_basic_sync_init(gnet_stats_basic *b);
// Adds the counters of cpu (one per processor) or else of b into bstats; running: b is
// updated concurrently and is read through its sequence.
void gnet_stats_add_basic(gnet_stats_basic *bstats, gnet_stats_basic *cpu, gnet_stats_basic *b, bool running);
void gnet_stats_add_queue(gnet_stats_queue *qstats, const gnet_stats_queue *cpu_q, const gnet_stats_queue *q);

// Each returns 0 or -1; after -1 the dump is over (its lock released).
int gnet_stats_start_copy(skbuff *skb, int type, spinlock_t *lock, gnet_dump *d, int padattr);
int gnet_stats_start_copy_compat(skbuff *skb, int type, int tc_stats_type, int xstats_type, spinlock_t *lock,
                                 gnet_dump *d, int padattr);
int gnet_stats_copy_basic(gnet_dump *d, gnet_stats_basic *cpu, gnet_stats_basic *b, bool running);
int gnet_stats_copy_basic_hw(gnet_dump *d, gnet_stats_basic *cpu, gnet_stats_basic *b, bool running);
struct net_rate_estimator;
int gnet_stats_copy_rate_est(gnet_dump *d, net_rate_estimator **rate_est);
int gnet_stats_copy_queue(gnet_dump *d, const gnet_stats_queue *cpu_q, const gnet_stats_queue *q, u32 qlen);
int gnet_stats_copy_app(gnet_dump *d, const void *st, int len);
int gnet_stats_finish_copy(gnet_dump *d);

// ---- the rate estimator ----------------------------------------------------------------------

// The parameters as the caller gives them: sampling period 250 ms << (interval + 2), interval
// from -2 to 3; averaging exponent 1 to 30.
struct gnet_estimator {
    s8 interval;
    u8 ewma_log;
};
static_assert(sizeof(gnet_estimator) == 2);

struct net_rate_estimator {
    gnet_stats_basic *bstats;
    spinlock_t *stats_lock;
    bool running;
    gnet_stats_basic *cpu_bstats;
    u8 ewma_log;
    u8 intvl_log; // interval + 2
    seqcount_t seq;
    u64 last_packets;
    u64 last_bytes;
    u64 avpps; // per second, scaled by 256
    u64 avbps;
    unsigned long next_jiffies;
    timer_list timer;
    rcu_head rcu;
};

// opt: an attribute carrying a gnet_estimator.  0, -EINVAL or -ENOBUFS.
int gen_new_estimator(gnet_stats_basic *bstats, gnet_stats_basic *cpu_bstats, net_rate_estimator **rate_est,
                      spinlock_t *lock, bool running, const nlattr *opt);
int gen_replace_estimator(gnet_stats_basic *bstats, gnet_stats_basic *cpu_bstats, net_rate_estimator **rate_est,
                          spinlock_t *lock, bool running, const nlattr *opt);
void gen_kill_estimator(net_rate_estimator **rate_est);
bool gen_estimator_active(net_rate_estimator **rate_est);
// The averages in bytes and packets per second; false without an estimator.
bool gen_estimator_read(net_rate_estimator **rate_est, gnet_stats_rate_est64 *sample);

} // namespace vorel
