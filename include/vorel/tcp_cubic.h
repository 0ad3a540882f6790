// CUBIC congestion control (net/ipv4/tcp_cubic.cpp): its per-socket state in the congestion
// private area, its parameters and its hooks.
#pragma once

#include <vorel/tcp.h>
#include <vorel/types.h>

namespace vorel {

// The state of one socket, in the socket's congestion private area.  The first ten words are
// cleared together by a reset.
struct bictcp {
    u32 acks_per_inc;   // ACKed segments per one-segment increase of cwnd
    u32 w_max;          // window just before the last reduction (after fast convergence)
    u32 last_cwnd;      // cwnd at the last curve evaluation
    u32 last_time;      // jiffies of the last curve evaluation
    u32 origin_point;   // window at the plateau of the curve
    u32 k;              // time from the epoch start to the plateau, in 1/1024 s
    u32 delay_min;      // smallest RTT sample (µs), 0 none
    u32 epoch_start;    // jiffies of the epoch start, 0 none
    u32 ack_count;      // segments ACKed in this epoch not yet turned into Reno-equivalent growth
    u32 w_est;          // Reno-equivalent window
    u8 rtt_sample_count;
    u8 exit_found;
    u32 round_start;    // µs, low 32 bits of the socket clock
    u32 round_end_seq;
    u32 last_ack_time;  // µs
    u32 round_min_rtt;  // µs
};

// The parameters ("tcp_cubic.NAME").
extern int cubic_fast_convergence, cubic_beta, cubic_initial_ssthresh, cubic_bic_scale, cubic_tcp_friendliness,
    cubic_hystart, cubic_hystart_detect, cubic_hystart_low_window, cubic_hystart_ack_delta_us;
// Derived at registration from beta and bic_scale.
extern u32 cubic_beta_scale, cubic_cube_rtt_scale;
extern u64 cubic_cube_factor;

extern tcp_congestion_ops cubictcp;

bictcp *cubic_state(const sock *sk);
// The integer cube root used for k.
u32 cubic_root(u64 a);
void cubictcp_init(sock *sk);
u32 cubictcp_recalc_ssthresh(sock *sk);
void cubictcp_cong_avoid(sock *sk, u32 ack, u32 acked);
void cubictcp_state(sock *sk, u8 new_state);
void cubictcp_cwnd_event_tx_start(sock *sk);
void cubictcp_acked(sock *sk, const ack_sample *sample);
// Recomputes the derived values from the current parameters (registration).
void cubictcp_derive_constants();
int cubictcp_register();

} // namespace vorel
