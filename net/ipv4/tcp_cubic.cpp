// CUBIC congestion control, the default of every namespace: after a loss the window drops to
// beta/1024 of its value and then follows a cubic curve of the time since the loss, centred on
// the window where the loss happened, never growing more slowly than Reno would.  In slow start
// HyStart leaves slow start early, from the spacing of ACK trains and from the RTT's growth.
#include <vorel/inet_connection_sock.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/math64.h>
#include <vorel/moduleparam.h>
#include <vorel/net_namespace.h>
#include <vorel/printk.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_cubic.h>
#include <vorel/tcp_skb.h>
#include <uapi/vorel/snmp.h>

namespace vorel {

// ---- parameters -------------------------------------------------------------------------------------

constexpr int BICTCP_BETA_SCALE = 1024;
constexpr int BICTCP_HZ = 10; // curve time in 1/1024 s: 2^10
constexpr int HYSTART_ACK_TRAIN = 0x1, HYSTART_DELAY = 0x2;
constexpr u32 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4000, HYSTART_DELAY_MAX = 16000; // µs

constinit int cubic_fast_convergence = 1;
constinit int cubic_beta = 717;
constinit int cubic_initial_ssthresh = 0;
constinit int cubic_bic_scale = 41;
constinit int cubic_tcp_friendliness = 1;
constinit int cubic_hystart = 1;
constinit int cubic_hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
constinit int cubic_hystart_low_window = 16;
constinit int cubic_hystart_ack_delta_us = 2000;

// Derived once, at registration.
constinit u32 cubic_cube_rtt_scale = 0;
constinit u32 cubic_beta_scale = 0;
constinit u64 cubic_cube_factor = 0;

module_param_named("tcp_cubic.", fast_convergence, cubic_fast_convergence, int, 0644);
module_param_named("tcp_cubic.", beta, cubic_beta, int, 0644);
module_param_named("tcp_cubic.", initial_ssthresh, cubic_initial_ssthresh, int, 0644);
module_param_named("tcp_cubic.", bic_scale, cubic_bic_scale, int, 0444);
module_param_named("tcp_cubic.", tcp_friendliness, cubic_tcp_friendliness, int, 0644);
module_param_named("tcp_cubic.", hystart, cubic_hystart, int, 0644);
module_param_named("tcp_cubic.", hystart_detect, cubic_hystart_detect, int, 0644);
module_param_named("tcp_cubic.", hystart_low_window, cubic_hystart_low_window, int, 0644);
module_param_named("tcp_cubic.", hystart_ack_delta_us, cubic_hystart_ack_delta_us, int, 0644);

static_assert(sizeof(bictcp) <= sizeof(inet_conn_sock::icsk_ca_priv), "CUBIC state exceeds the private area");

bictcp *cubic_state(const sock *sk) { return static_cast<bictcp *>(inet_csk_ca(sk)); }

static void bictcp_reset(bictcp *ca)
{
    // The ten words from acks_per_inc to w_est.
    ca->acks_per_inc = ca->w_max = ca->last_cwnd = ca->last_time = ca->origin_point = 0;
    ca->k = ca->delay_min = ca->epoch_start = ca->ack_count = ca->w_est = 0;
    ca->exit_found = 0;
}

static inline u32 bictcp_clock_us(const sock *sk) { return u32(tcp_sk(sk)->mstamp_us); }

static void bictcp_hystart_reset(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    bictcp *ca = cubic_state(sk);
    ca->round_start = ca->last_ack_time = bictcp_clock_us(sk);
    ca->round_end_seq = tp->snd_nxt;
    ca->round_min_rtt = ~0u;
    ca->rtt_sample_count = 0;
}

void cubictcp_init(sock *sk)
{
    bictcp *ca = cubic_state(sk);
    bictcp_reset(ca);
    if (READ_ONCE(cubic_hystart))
        bictcp_hystart_reset(sk);
    else if (int init = READ_ONCE(cubic_initial_ssthresh))
        tcp_sk(sk)->ssthresh = u32(init);
}

void cubictcp_cwnd_event_tx_start(sock *sk)
{
    bictcp *ca = cubic_state(sk);
    u32 now = tcp_now();
    s32 delta = s32(now - tcp_sk(sk)->last_send_time);
    // Sending restarted after an idle period: shift the epoch so the curve does not jump.
    if (ca->epoch_start && delta > 0) {
        ca->epoch_start += u32(delta);
        if (after(ca->epoch_start, now))
            ca->epoch_start = now;
    }
}

// The position of the highest set bit, 1-based (0 for 0).
static inline int cubic_fls64(u64 x)
{
    int n = 0;
    while (x) {
        n++;
        x >>= 1;
    }
    return n;
}

u32 cubic_root(u64 a)
{
    static constexpr u8 v[64] = {
        0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
        157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
        200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
        231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
    };
    int b = cubic_fls64(a);
    if (b < 7)
        return (u32(v[u32(a)]) + 35) >> 6;
    b = ((b * 84) >> 8) - 1;
    u32 shift = u32(a >> (b * 3));
    u32 x = ((u32(v[shift]) + 10) << b) >> 6;
    // One Newton step: x = (2x + a / x²) / 3, the division by 3 as × 341 / 1024.
    x = 2 * x + u32(div64_u64(a, u64(x) * u64(x - 1)));
    x = (x * 341) >> 10;
    return x;
}

static void bictcp_update(bictcp *ca, u32 cwnd, u32 acked)
{
    ca->ack_count += acked;
    u32 now = tcp_now();
    if (ca->last_cwnd == cwnd && s32(now - ca->last_time) <= s32(HZ / 32))
        return;
    // The curve is evaluated at most once per jiffy.
    if (!(ca->epoch_start && now == ca->last_time)) {
        ca->last_cwnd = cwnd;
        ca->last_time = now;
        if (ca->epoch_start == 0) {
            ca->epoch_start = now;
            ca->ack_count = acked;
            ca->w_est = cwnd;
            if (ca->w_max <= cwnd) {
                ca->k = 0;
                ca->origin_point = cwnd;
            } else {
                ca->k = cubic_root(cubic_cube_factor * u64(ca->w_max - cwnd));
                ca->origin_point = ca->w_max;
            }
        }
        // Time since the epoch began, plus one minimum RTT, in 1/1024 s.
        u64 t = u64(s64(s32(now - ca->epoch_start))) + usecs_to_jiffies(ca->delay_min);
        t <<= BICTCP_HZ;
        t = div64_u64(t, HZ);
        u64 offs = t < ca->k ? ca->k - t : t - ca->k;
        u32 delta = u32((u64(cubic_cube_rtt_scale) * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
        u32 bic_target = t < ca->k ? ca->origin_point - delta : ca->origin_point + delta;
        if (bic_target > cwnd)
            ca->acks_per_inc = cwnd / (bic_target - cwnd);
        else
            ca->acks_per_inc = 100 * cwnd;
        // Before the first loss grow by at least 5 % per RTT.
        if (ca->w_max == 0 && ca->acks_per_inc > 20)
            ca->acks_per_inc = 20;
    }
    // Never more slowly than Reno: w_est follows Reno's growth at the reduced window.
    if (READ_ONCE(cubic_tcp_friendliness)) {
        u32 d = (cwnd * cubic_beta_scale) >> 3;
        while (d && ca->ack_count > d) {
            ca->ack_count -= d;
            ca->w_est++;
        }
        if (ca->w_est > cwnd) {
            u32 max_cnt = cwnd / (ca->w_est - cwnd);
            if (ca->acks_per_inc > max_cnt)
                ca->acks_per_inc = max_cnt;
        }
    }
    if (ca->acks_per_inc < 2)
        ca->acks_per_inc = 2;
}

void cubictcp_cong_avoid(sock *sk, u32 ack, u32 acked)
{
    tcp_sock *tp = tcp_sk(sk);
    bictcp *ca = cubic_state(sk);
    (void)ack;
    if (!tcp_is_cwnd_limited(sk))
        return;
    if (tcp_in_slow_start(tp)) {
        acked = tcp_slow_start(tp, acked);
        if (!acked)
            return;
    }
    bictcp_update(ca, tp->cwnd, acked);
    tcp_cong_avoid_ai(tp, ca->acks_per_inc, acked);
}

u32 cubictcp_recalc_ssthresh(sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    bictcp *ca = cubic_state(sk);
    u32 beta = u32(READ_ONCE(cubic_beta));
    ca->epoch_start = 0;
    // A loss before the previous maximum was reached: release bandwidth for new flows.
    if (tp->cwnd < ca->w_max && READ_ONCE(cubic_fast_convergence))
        ca->w_max = (tp->cwnd * (BICTCP_BETA_SCALE + beta)) / (2 * BICTCP_BETA_SCALE);
    else
        ca->w_max = tp->cwnd;
    u32 ss = (tp->cwnd * beta) / BICTCP_BETA_SCALE;
    return ss > 2 ? ss : 2;
}

void cubictcp_state(sock *sk, u8 new_state)
{
    if (new_state == TCP_CA_Loss) {
        bictcp_reset(cubic_state(sk));
        bictcp_hystart_reset(sk);
    }
}

// The ACK-train allowance for pacing: the time one super-packet takes at the pacing rate,
// at most 1 ms.
static u32 hystart_ack_delay(const sock *sk)
{
    unsigned long rate = READ_ONCE(sk->sk_pacing_rate);
    if (!rate)
        return 0;
    u64 d = div64_u64(u64(sk->sk_gso_max_size) * 4 * USEC_PER_SEC, rate);
    return d < 1000 ? u32(d) : 1000;
}

static void hystart_update(sock *sk, u32 delay)
{
    tcp_sock *tp = tcp_sk(sk);
    bictcp *ca = cubic_state(sk);
    int detect = READ_ONCE(cubic_hystart_detect);
    if (after(tp->snd_una, ca->round_end_seq))
        bictcp_hystart_reset(sk);
    if (tp->cwnd < u32(READ_ONCE(cubic_hystart_low_window)))
        return;
    if (detect & HYSTART_ACK_TRAIN) {
        u32 now = bictcp_clock_us(sk);
        // ACKs spaced closely belong to one train; a train as long as the minimum RTT shows
        // the window filled the path.
        if (s32(now - ca->last_ack_time) <= READ_ONCE(cubic_hystart_ack_delta_us)) {
            ca->last_ack_time = now;
            u32 threshold = ca->delay_min + hystart_ack_delay(sk);
            if (sk->sk_pacing_status == SK_PACING_NONE)
                threshold >>= 1;
            if (now - ca->round_start > threshold) {
                ca->exit_found = 1;
                NET_INC_STATS(sock_net(sk), EXT_MIB_TCPHYSTARTTRAINDETECT);
                NET_ADD_STATS(sock_net(sk), EXT_MIB_TCPHYSTARTTRAINCWND, tp->cwnd);
                tp->ssthresh = tp->cwnd;
            }
        }
    }
    if (detect & HYSTART_DELAY) {
        if (ca->round_min_rtt > delay)
            ca->round_min_rtt = delay;
        if (ca->rtt_sample_count < HYSTART_MIN_SAMPLES) {
            ca->rtt_sample_count++;
        } else {
            u32 eta = ca->delay_min >> 3;
            eta = eta < HYSTART_DELAY_MIN ? HYSTART_DELAY_MIN : eta > HYSTART_DELAY_MAX ? HYSTART_DELAY_MAX : eta;
            if (ca->round_min_rtt > ca->delay_min + eta) {
                ca->exit_found = 1;
                NET_INC_STATS(sock_net(sk), EXT_MIB_TCPHYSTARTDELAYDETECT);
                NET_ADD_STATS(sock_net(sk), EXT_MIB_TCPHYSTARTDELAYCWND, tp->cwnd);
                tp->ssthresh = tp->cwnd;
            }
        }
    }
}

void cubictcp_acked(sock *sk, const ack_sample *sample)
{
    const tcp_sock *tp = tcp_sk(sk);
    bictcp *ca = cubic_state(sk);
    if (sample->rtt_us < 0)
        return;
    // Delays right after a reduction are not trusted.
    if (ca->epoch_start && s32(tcp_now() - ca->epoch_start) < s32(HZ))
        return;
    u32 delay = sample->rtt_us ? u32(sample->rtt_us) : 1;
    if (ca->delay_min == 0 || ca->delay_min > delay)
        ca->delay_min = delay;
    if (!ca->exit_found && tcp_in_slow_start(tp) && READ_ONCE(cubic_hystart))
        hystart_update(sk, delay);
}

constinit tcp_congestion_ops cubictcp = {
    .cong_avoid = cubictcp_cong_avoid,
    .cong_control = nullptr,
    .ssthresh = cubictcp_recalc_ssthresh,
    .set_state = cubictcp_state,
    .cwnd_event = nullptr,
    .cwnd_event_tx_start = cubictcp_cwnd_event_tx_start,
    .in_ack_event = nullptr,
    .pkts_acked = cubictcp_acked,
    .min_tso_segs = nullptr,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .sndbuf_expand = nullptr,
    .get_info = nullptr,
    .name = "cubic",
    .owner = nullptr,
    .list = {},
    .key = 0,
    .flags = 0,
    .init = cubictcp_init,
    .release = nullptr,
};

void cubictcp_derive_constants()
{
    u32 beta = u32(cubic_beta);
    cubic_beta_scale = 8 * (BICTCP_BETA_SCALE + beta) / 3 / (BICTCP_BETA_SCALE - beta);
    cubic_cube_rtt_scale = u32(cubic_bic_scale) * 10;
    cubic_cube_factor = (u64(1) << (10 + 3 * BICTCP_HZ)) / cubic_cube_rtt_scale;
}

// Registered after Reno (tcp_init); the initial namespace's default becomes CUBIC.
int cubictcp_register()
{
    cubictcp_derive_constants();
    int err = tcp_register_congestion_control(&cubictcp);
    if (err)
        return err;
    return tcp_set_default_congestion_control(&init_net, "cubic");
}
late_initcall(cubictcp_register);

} // namespace vorel
