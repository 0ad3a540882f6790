// Dynamic interrupt moderation: a completion queue measures its traffic over every 64 events
// and walks a small table of moderation profiles (interrupt delay and packet count), keeping
// the one that gives the best throughput.  The walk steps one way while the figures improve,
// turns when they get worse, and parks: on top when it settles between two profiles (until the
// traffic changes) or tired after ten steps (for ten measurements).  A changed profile is
// applied by the driver's work item, which then starts measuring again.
#pragma once

#include <vorel/ktime.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

constexpr unsigned DIM_NEVENTS = 64;         // events per measurement
constexpr unsigned NET_DIM_PARAMS_NUM_PROFILES = 5;
constexpr unsigned RDMA_DIM_PARAMS_NUM_PROFILES = 9;
constexpr unsigned NET_DIM_DEF_PROFILE = 1;  // the default profile of either mode

// dim.state
enum : u8 {
    DIM_START_MEASURE = 0,
    DIM_MEASURE_IN_PROGRESS = 1,
    DIM_APPLY_NEW_PROFILE = 2,
};
// dim.tuning
enum : u8 {
    DIM_PARKING_ON_TOP = 0,
    DIM_PARKING_TIRED = 1,
    DIM_GOING_RIGHT = 2,
    DIM_GOING_LEFT = 3,
};
// Period modes: the moderation timer starts at the event or at the completion.
enum : u8 {
    DIM_CQ_PERIOD_MODE_START_FROM_EQE = 0,
    DIM_CQ_PERIOD_MODE_START_FROM_CQE = 1,
    DIM_CQ_PERIOD_NUM_MODES = 2,
};

enum dim_stats_result { DIM_STATS_WORSE, DIM_STATS_SAME, DIM_STATS_BETTER };
enum dim_step_result { DIM_STEPPED, DIM_TOO_TIRED, DIM_ON_EDGE };

// Counters at one point in time.
struct dim_snapshot {
    ktime_t time;
    u32 pkt_ctr;
    u32 byte_ctr;
    u16 event_ctr;
    u32 comp_ctr;
};

// Rates over one measurement, per millisecond.
struct dim_stats {
    int ppms;      // packets
    int bpms;      // bytes
    int epms;      // events
    int cpms;      // completions
    int cpe_ratio; // completions per event, x 100
};

struct dim {
    u8 state;
    dim_stats last_stats;
    dim_snapshot sample_start;
    dim_snapshot sample_now;
    work_item work; // applies a new profile (queued on the system workqueue)
    void *priv;
    u8 profile_index;
    u8 mode;
    u8 tuning;
    u8 right_steps;
    u8 left_steps;
    u8 tired;
};

// A moderation profile: interrupt delay in microseconds, packets and completions per interrupt.
struct dim_profile {
    u16 usec;
    u16 pkts;
    u16 comps;
    u8 cq_period_mode;
    rcu_head rcu; // a device's copied array is freed through its first entry's
};

// A network device's moderation: which directions have profiles, the driver's coalescing
// flags, each direction's period mode, its five copied profiles (read under RCU, freed after a
// grace period) and the work function that applies a new one.
constexpr u8 DIM_PROFILE_RX = 0x1;
constexpr u8 DIM_PROFILE_TX = 0x2;

struct dim_irq_moder {
    u8 profile_flags;
    u8 coal_flags;
    u8 rx_mode;
    u8 tx_mode;
    dim_profile *rx_profile;
    dim_profile *tx_profile;
    work_func_t rx_work;
    work_func_t tx_work;
};

inline void dim_update_sample(u16 event_ctr, u32 packets, u32 bytes, dim_snapshot *s)
{
    s->time = ktime_get();
    s->pkt_ctr = packets;
    s->byte_ctr = bytes;
    s->event_ctr = event_ctr;
}
inline void dim_update_sample_with_comps(u16 event_ctr, u32 packets, u32 bytes, u32 comps, dim_snapshot *s)
{
    dim_update_sample(event_ctr, packets, bytes, s);
    s->comp_ctr = comps;
}

// A change of more than 10% of a nonzero reference.
inline bool dim_significant(int value, int ref)
{
    if (!ref)
        return false;
    s64 diff = s64(value) - ref;
    return (diff < 0 ? -diff : diff) * 100 / ref > 10;
}

// The shared steps of both controllers.
bool dim_on_top(const dim *d);
void dim_turn(dim *d);
void dim_park_on_top(dim *d);
void dim_park_tired(dim *d);
// The rates between two snapshots; false when no time passed between them.
bool dim_calc_stats(const dim_snapshot *start, const dim_snapshot *end, dim_stats *stats);
// The measuring states of both controllers with the sample at the end of an event: measure
// after 64 events, decide (true when the profile changed, which the work item then applies),
// and start measuring again from the sample with the current time.
void dim_measure(dim *d, const dim_snapshot *sample, bool (*decide)(const dim_stats *stats, dim *d));

// Network queues: one call per interrupt with the counters at its end.
void net_dim(dim *d, const dim_snapshot *end_sample);
// The built-in profiles; the default is index 1.
dim_profile net_dim_get_rx_moderation(u8 cq_period_mode, int ix);
dim_profile net_dim_get_def_rx_moderation(u8 cq_period_mode);
dim_profile net_dim_get_tx_moderation(u8 cq_period_mode, int ix);
dim_profile net_dim_get_def_tx_moderation(u8 cq_period_mode);

struct net_device;
// Gives dev its moderation record: the profiles of the directions in profile_flags, copied from
// the built-in ones of their modes.  0 or -ENOMEM (nothing is left allocated then).
int net_dim_init_irq_moder(net_device *dev, u8 profile_flags, u8 coal_flags, u8 rx_mode, u8 tx_mode,
                           work_func_t rx_work, work_func_t tx_work);
// Detaches the profile arrays, which are freed after a grace period, and frees the record.
void net_dim_free_irq_moder(net_device *dev);
// Sets up a queue's controller: its work item with the direction's work function, and its mode.
void net_dim_setting(net_device *dev, dim *d, bool is_tx);
void net_dim_set_rx_mode(net_device *dev, u8 rx_mode);
void net_dim_set_tx_mode(net_device *dev, u8 tx_mode);
// The device's profile at the controller's index, with the controller's period mode.
dim_profile net_dim_get_rx_irq_moder(net_device *dev, dim *d);
dim_profile net_dim_get_tx_irq_moder(net_device *dev, dim *d);
// Cancels the controller's work item and waits for it.
void net_dim_work_cancel(dim *d);

// Completion queues of remote memory access: one call per event with its completions.
void rdma_dim(dim *d, u64 completions);

} // namespace vorel
