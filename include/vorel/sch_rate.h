// Rate tables of the queueing layer: a byte or packet rate turned into a multiply-and-shift
// pair, so that the transmission time of n units is (n * mult) >> shift nanoseconds.
#pragma once

#include <vorel/types.h>

namespace vorel {

// A rate as the caller gives it (the traffic-control user format).
struct tc_ratespec {
    u8 cell_log;
    u8 linklayer;
    u16 overhead;
    s16 cell_align;
    u16 mpu;
    u32 rate; // bytes per second
};
static_assert(sizeof(tc_ratespec) == 12);

struct rate_config {
    u64 rate_bytes_ps;
    u32 mult;
    u16 overhead;
    u16 mpu;
    u8 linklayer : 4;
    u8 shift;
};

struct packet_rate_config {
    u64 rate_pkts_ps;
    u32 mult;
    u8 shift;
};

// The rate is the larger of conf->rate and rate64.
void psched_ratecfg_precompute(rate_config *r, const tc_ratespec *conf, u64 rate64);
void psched_ppscfg_precompute(packet_rate_config *r, u64 pktrate64);

} // namespace vorel
