// CUBIC: the reduction with and without fast convergence, the floor of 2, the cube root table,
// the plateau time k, the growth floor before the first loss, the one-second trust rule for RTT
// samples, HyStart with detection off, a run-time beta change, and the registration that makes
// it the default after Reno.  Expected values are computed from the stated formulas by hand.
#include "net/ip_env.h"
#include "net/netdev_env.h"

#include <vorel/inet_connection_sock.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/tcp.h>
#include <vorel/tcp_cubic.h>
#include <vorel/tcp_input.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace vorel;

// Builds a socket by hand in zeroed memory, without a connection or a call to cubictcp_init.
// Fields not set here start at 0, so a test that needs the initialised state calls cubictcp_init
// itself.
struct cubic_sock {
    tcp_sock *tp;
    sock *sk;
    bictcp *ca;
    cubic_sock()
    {
        tp = static_cast<tcp_sock *>(std::calloc(1, sizeof(tcp_sock)));
        // The cast relies on sock lying at the very start of tcp_sock. Both pointers name one
        // block, which is why the destructor frees only tp.
        sk = reinterpret_cast<sock *>(tp);
        sk->sk_net = &init_net;
        sk->sk_prot = &tcp_prot;
        sk->sk_family = AF_INET;
        sk->sk_state = TCP_ESTABLISHED;
        inet_csk(sk)->icsk_ca_ops = &cubictcp;
        // The largest u32, so the clamp is never what stops the window from growing in a test.
        tp->cwnd_clamp = ~0u;
        // Any cwnd is below this, which means slow start. Tests of congestion avoidance lower
        // ssthresh to cwnd or less.
        tp->ssthresh = TCP_INFINITE_SSTHRESH;
        ca = cubic_state(sk);
    }
    ~cubic_sock() { std::free(tp); }
};

// The registration's constants from the defaults.
struct cubic_params {
    // The values are copied at construction, so the object has to be declared before the test
    // changes any of these globals.
    int beta = cubic_beta, detect = cubic_hystart_detect, fc = cubic_fast_convergence;
    ~cubic_params()
    {
        cubic_beta = beta;
        cubic_hystart_detect = detect;
        cubic_fast_convergence = fc;
        // Must follow the three assignments, since the derived constants are computed from the
        // restored beta.
        cubictcp_derive_constants();
    }
};

class tcp_cubic : public net_test::netdev_env {
protected:
    void SetUp() override
    {
        netdev_env::SetUp();
        ip_test::ensure_inet();
        // The registration outlives a single test, and registering the name again gives -EEXIST,
        // which would fail the assertion.
        if (!tcp_ca_find("cubic"))
            ASSERT_EQ(cubictcp_register(), 0);
    }
};

TEST_F(tcp_cubic, registered_after_reno_as_the_default_with_its_constants)
{
    char buf[128];
    tcp_get_available_congestion_control(buf, sizeof(buf));
    EXPECT_STREQ(buf, "reno cubic");
    tcp_get_allowed_congestion_control(buf, sizeof(buf));
    EXPECT_STREQ(buf, "reno cubic");
    char name[TCP_CA_NAME_MAX];
    tcp_get_default_congestion_control(&init_net, name);
    EXPECT_STREQ(name, "cubic");
    // 8 × (1024 + 717) / 3 / (1024 − 717) = 13928 / 3 / 307 = 4642 / 307 = 15.
    EXPECT_EQ(cubic_beta_scale, 15u);
    EXPECT_EQ(cubic_cube_rtt_scale, 410u);
    EXPECT_EQ(cubic_cube_factor, (u64(1) << 40) / 410);
    // A second record of the same name is refused.
    tcp_congestion_ops twin = cubictcp;
    // The copy also took over the list links of the registered record; they are cleared so that
    // twin does not appear to be linked already.
    twin.list = {};
    EXPECT_EQ(tcp_register_congestion_control(&twin), -EEXIST);
}

TEST_F(tcp_cubic, reduction_with_and_without_fast_convergence_and_the_floor_of_two)
{
    cubic_params keep;
    struct {
        u32 cwnd, w_max;
        int fc;
        u32 ssthresh, new_w_max;
    } cases[] = {
        {100, 0, 1, 70, 100},  // 717 × 100 / 1024 = 70
        {100, 120, 1, 70, 85}, // 100 × 1741 / 2048 = 85
        {100, 120, 0, 70, 100},
        {2, 0, 1, 2, 2}, // 717 × 2 / 1024 = 1, raised to 2
    };
    for (auto &c : cases) {
        cubic_sock s;
        cubic_fast_convergence = c.fc;
        s.tp->cwnd = c.cwnd;
        s.ca->w_max = c.w_max;
        // Any nonzero value will do: it makes the reset to 0 below visible.
        s.ca->epoch_start = 5;
        EXPECT_EQ(cubictcp_recalc_ssthresh(s.sk), c.ssthresh) << c.cwnd << "/" << c.w_max;
        EXPECT_EQ(s.ca->w_max, c.new_w_max);
        EXPECT_EQ(s.ca->epoch_start, 0u);
    }
}

TEST_F(tcp_cubic, cube_roots_of_the_table_and_the_plateau_time)
{
    struct {
        u64 a;
        u32 root;
    } roots[] = {{0, 0}, {1, 1}, {8, 2}, {63, 4}, {1000, 10}, {1000000, 100}, {1000000000, 1000}};
    for (auto &r : roots)
        EXPECT_EQ(cubic_root(r.a), r.root) << r.a;
    // w_max − cwnd = 30: k = ∛(2^40 / 410 × 30) ≈ 4316 (in 1/1024 s, about 4.2 s).
    EXPECT_EQ(cubic_root(cubic_cube_factor * 30), 4316u);

    cubic_sock s;
    s.tp->cwnd = 70;
    s.tp->ssthresh = 70;
    s.tp->cwnd_limited = 1;
    s.ca->w_max = 100;
    // epoch_start is still 0 from calloc, so this first ACK opens the epoch and computes k from
    // w_max − cwnd = 100 − 70.
    cubictcp_cong_avoid(s.sk, 0, 1);
    EXPECT_EQ(s.ca->k, 4316u);
    EXPECT_EQ(s.ca->origin_point, 100u);
    EXPECT_EQ(s.ca->epoch_start, u32(jiffies));
}

TEST_F(tcp_cubic, before_the_first_loss_growth_is_one_segment_per_twenty_acked)
{
    cubic_sock s;
    s.tp->cwnd = 100;
    s.tp->ssthresh = 50;
    s.tp->cwnd_limited = 1;
    // Nineteen ACKs of one segment stay one short of acks_per_inc, and the twentieth, below, adds
    // the segment. At cwnd 100 that is 100 / 20 = 5 segments per window.
    for (int i = 0; i < 19; i++)
        cubictcp_cong_avoid(s.sk, 0, 1);
    EXPECT_EQ(s.ca->acks_per_inc, 20u);
    EXPECT_EQ(s.tp->cwnd, 100u);
    cubictcp_cong_avoid(s.sk, 0, 1);
    EXPECT_EQ(s.tp->cwnd, 101u);
    // Not window-limited: no growth at all.
    s.tp->cwnd_limited = 0;
    s.tp->max_unacked_segs = 0;
    // Forty ACKs would be enough for two increments at 20 each, so an unchanged 101 is not just a
    // matter of too few ACKs.
    for (int i = 0; i < 40; i++)
        cubictcp_cong_avoid(s.sk, 0, 1);
    EXPECT_EQ(s.tp->cwnd, 101u);
}

TEST_F(tcp_cubic, rtt_samples_in_the_first_second_of_an_epoch_are_ignored)
{
    cubic_sock s;
    s.tp->cwnd = 10;
    ack_sample sample = {1, 5000, 0};
    // The subtraction is in u32 and may wrap when jiffies is small; the unsigned difference is
    // still 999. Together with 1000 below it pins both sides of the limit.
    s.ca->epoch_start = u32(jiffies) - 999;
    cubictcp_acked(s.sk, &sample);
    EXPECT_EQ(s.ca->delay_min, 0u) << "999 ms after the epoch start";
    s.ca->epoch_start = u32(jiffies) - 1000;
    cubictcp_acked(s.sk, &sample);
    EXPECT_EQ(s.ca->delay_min, 5000u) << "1000 ms after the epoch start";
    // A negative RTT gives nothing; 0 counts as 1 µs.
    sample.rtt_us = -1;
    cubictcp_acked(s.sk, &sample);
    EXPECT_EQ(s.ca->delay_min, 5000u);
    // delay_min is also 0 before the first accepted sample, so storing 1 keeps a measured value
    // apart from that state.
    sample.rtt_us = 0;
    cubictcp_acked(s.sk, &sample);
    EXPECT_EQ(s.ca->delay_min, 1u);
}

TEST_F(tcp_cubic, hystart_with_detection_off_never_ends_slow_start_but_keeps_delay_min)
{
    cubic_params keep;
    for (int detect : {0, 2}) {
        cubic_hystart_detect = detect;
        cubic_sock s;
        s.tp->cwnd = 32;
        s.tp->snd_nxt = s.tp->snd_una = 1000;
        cubictcp_init(s.sk);
        ack_sample sample = {1, 20000, 0};
        // These low samples come first, so they fix the round's minimum at 20 ms and the later 60
        // ms samples cannot raise it.
        for (int i = 0; i < 8; i++)
            cubictcp_acked(s.sk, &sample);
        // Then RTTs far above delay_min + 4 ms.
        sample.rtt_us = 60000;
        for (int i = 0; i < 4; i++)
            cubictcp_acked(s.sk, &sample);
        EXPECT_EQ(s.ca->delay_min, 20000u);
        if (detect == 0) {
            EXPECT_EQ(s.ca->exit_found, 0);
            EXPECT_EQ(s.tp->ssthresh, TCP_INFINITE_SSTHRESH);
        } else {
            // Delay detection ends slow start at the current window.
            EXPECT_EQ(s.ca->exit_found, 0) << "the first round's minimum is still 20 ms";
        }
    }
}

TEST_F(tcp_cubic, hystart_delay_detection_sets_ssthresh_to_the_window)
{
    cubic_params keep;
    cubic_hystart_detect = 2;
    cubic_sock s;
    s.tp->cwnd = 32;
    s.tp->snd_nxt = s.tp->snd_una = 1000;
    cubictcp_init(s.sk);
    // Seeded after cubictcp_init, and no 20 ms sample is fed in, so the round's minimum is 30 ms.
    // In the previous test the low samples belonged to the round itself and detection found
    // nothing.
    s.ca->delay_min = 20000;
    ack_sample sample = {1, 30000, 0}; // above 20 ms + max(20 ms / 8, 4 ms) = 24.5 ms
    for (int i = 0; i < 9; i++)
        cubictcp_acked(s.sk, &sample);
    EXPECT_EQ(s.ca->exit_found, 1);
    EXPECT_EQ(s.tp->ssthresh, 32u);
}

TEST_F(tcp_cubic, beta_changed_at_run_time_changes_the_reduction_not_the_friendly_rate)
{
    cubic_params keep;
    // The reduction reads beta at each call: 512 × 100 / 1024 = 50. A fresh derivation would give
    // 8 × 1536 / 3 / 512 = 8, so the 15 below shows that none took place.
    cubic_beta = 512;
    cubic_sock s;
    s.tp->cwnd = 100;
    EXPECT_EQ(cubictcp_recalc_ssthresh(s.sk), 50u);
    EXPECT_EQ(cubic_beta_scale, 15u) << "derived once, at registration";
}

TEST_F(tcp_cubic, entering_loss_resets_the_state)
{
    cubic_sock s;
    s.ca->w_max = 77;
    s.ca->epoch_start = 3;
    s.ca->exit_found = 1;
    // Recovery must leave w_max alone, as the plateau is still needed for the growth that follows;
    // only the change to Loss clears it.
    cubictcp_state(s.sk, TCP_CA_Recovery);
    EXPECT_EQ(s.ca->w_max, 77u);
    cubictcp_state(s.sk, TCP_CA_Loss);
    EXPECT_EQ(s.ca->w_max, 0u);
    EXPECT_EQ(s.ca->epoch_start, 0u);
    EXPECT_EQ(s.ca->exit_found, 0);
    // All ones lets the first RTT of a round become the minimum. calloc left 0 here, so the value
    // proves that the reset wrote it.
    EXPECT_EQ(s.ca->round_min_rtt, ~0u);
}

} // namespace
