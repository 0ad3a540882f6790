// TCP output without the wire: the option area as written (every layout checked byte by byte
// against the option format), the option sizing of SYNs and established segments with SACK
// and AccECN, the window field's caps and its never-shrinking rule, window selection and the
// initial window, the MSS/MTU conversions, the give-up model of the retransmission timer,
// the zero-window probe clamp, the orphan retry rule, delayed-ACK timing and the tail-loss
// probe's timeout.  Each case builds a TCP sock by hand with only the fields the routine reads;
// expected values are worked out from the rules, not taken from the code.
#include "net/ip_env.h"
#include "net/netdev_env.h"

#include <vorel/err.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/route.h>
#include <vorel/rtnetlink.h>
#include <vorel/jiffies.h>
#include <vorel/netns_ipv4.h>
#include <vorel/skbuff.h>
#include <vorel/tcp.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_skb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;

using bytes = std::vector<u8>;

// A TCP sock with nothing but the namespace, the protocol and the IPv4 family operations.
struct bare_tcp {
    tcp_sock *tp;
    sock *sk;
    bare_tcp()
    {
        tp = static_cast<tcp_sock *>(std::calloc(1, sizeof(tcp_sock)));
        sk = reinterpret_cast<sock *>(tp);
        sk->sk_net = &init_net;
        sk->sk_prot = &tcp_prot;
        sk->sk_family = AF_INET;
        refcount_set(&sk->sk_refcnt, 1);
        refcount_set(&sk->sk_wmem_alloc, 1);
        skb_queue_head_init(&sk->sk_write_queue);
        INIT_LIST_HEAD(&tp->sent_time_list);
        inet_csk(sk)->icsk_af_ops = &tcp_ipv4_af_ops;
        inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
        inet_csk(sk)->icsk_rto_min = TCP_RTO_MIN;
        inet_csk(sk)->icsk_rto_max = TCP_RTO_MAX;
        inet_csk(sk)->icsk_delack_max = TCP_DELACK_MAX;
        tp->rcv_scaling_ratio = 128;
        tp->tcp_header_len = sizeof(tcphdr);
        sk->sk_state = TCP_ESTABLISHED;
    }
    ~bare_tcp() { std::free(tp); }
};

// The namespace settings a case changes, put back afterwards.
struct saved_settings {
    netns_ipv4 v = {};
    void take() { v = init_net.ipv4; }
    ~saved_settings()
    {
        netns_ipv4 &n = init_net.ipv4;
        n.sysctl_tcp_timestamps = v.sysctl_tcp_timestamps;
        n.sysctl_tcp_sack = v.sysctl_tcp_sack;
        n.sysctl_tcp_window_scaling = v.sysctl_tcp_window_scaling;
        n.sysctl_tcp_ecn_option = v.sysctl_tcp_ecn_option;
        n.sysctl_tcp_workaround_signed_windows = v.sysctl_tcp_workaround_signed_windows;
        n.sysctl_tcp_shrink_window = v.sysctl_tcp_shrink_window;
        n.sysctl_tcp_rmem[2] = v.sysctl_tcp_rmem[2];
        n.sysctl_tcp_orphan_retries = v.sysctl_tcp_orphan_retries;
        n.sysctl_tcp_early_retrans = v.sysctl_tcp_early_retrans;
    }
};

class tcp_output : public netdev_env {
protected:
    void SetUp() override
    {
        netdev_env::SetUp();
        ip_test::ensure_inet();
        keep.take();
    }
    saved_settings keep;
};

// Writes a plan after a header and returns the option bytes.
bytes written(tcp_sock *tp, const tcp_option_plan &plan, unsigned int size)
{
    alignas(4) u8 buf[sizeof(tcphdr) + MAX_TCP_OPTION_SPACE + 8];
    std::memset(buf, 0xEE, sizeof(buf));
    tcp_options_write(reinterpret_cast<tcphdr *>(buf), tp, &plan);
    // Nothing past the sized area may be touched.
    for (size_t i = sizeof(tcphdr) + size; i < sizeof(buf); i++)
        EXPECT_EQ(buf[i], 0xEE) << "byte " << i - sizeof(tcphdr) << " written past the option area";
    return bytes(buf + sizeof(tcphdr), buf + sizeof(tcphdr) + size);
}

void be32_into(bytes &b, u32 v)
{
    b.push_back(u8(v >> 24));
    b.push_back(u8(v >> 16));
    b.push_back(u8(v >> 8));
    b.push_back(u8(v));
}

// A buffer standing for a segment departing at `ms` milliseconds.
skbuff *segment_at(u64 ms, u16 flags)
{
    skbuff *skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
    skb_reserve(skb, MAX_TCP_HEADER);
    skb->timestamp = s64(ms * 1000000);
    TCP_SKB_CB(skb)->tcp_flags = flags;
    return skb;
}

TEST_F(tcp_output, syn_options_with_timestamps_window_scaling_and_sack_take_20_bytes)
{
    init_net.ipv4.sysctl_tcp_timestamps = 1;
    init_net.ipv4.sysctl_tcp_sack = 1;
    init_net.ipv4.sysctl_tcp_window_scaling = 1;
    bare_tcp t;
    t.tp->adv_mss = 1460;
    t.tp->rx_opts.rcv_wscale = 7;
    t.tp->ts_offset = 1000;
    t.tp->rx_opts.ts_recent = 0;
    skbuff *skb = segment_at(5, TCPHDR_SYN);
    tcp_option_plan plan = {};
    EXPECT_EQ(tcp_syn_options(t.sk, skb, &plan), 20u);
    bytes want = {2, 4, 0x05, 0xb4, 4, 2, 8, 10};
    be32_into(want, 1005); // 5 ms plus the offset
    be32_into(want, 0);
    for (u8 b : {1, 3, 3, 7})
        want.push_back(b);
    EXPECT_EQ(written(t.tp, plan, 20), want);
    kfree_skb(skb);
}

TEST_F(tcp_output, syn_options_without_timestamps_pad_sack_permitted_and_take_12_bytes)
{
    init_net.ipv4.sysctl_tcp_timestamps = 0;
    init_net.ipv4.sysctl_tcp_sack = 1;
    init_net.ipv4.sysctl_tcp_window_scaling = 1;
    bare_tcp t;
    t.tp->adv_mss = 536;
    t.tp->rx_opts.rcv_wscale = 2;
    skbuff *skb = segment_at(1, TCPHDR_SYN);
    tcp_option_plan plan = {};
    EXPECT_EQ(tcp_syn_options(t.sk, skb, &plan), 12u);
    EXPECT_EQ(written(t.tp, plan, 12), (bytes{2, 4, 0x02, 0x18, 1, 1, 4, 2, 1, 3, 3, 2}));
    kfree_skb(skb);
}

TEST_F(tcp_output, dsack_with_timestamps_sends_the_dsack_block_and_two_sack_blocks)
{
    bare_tcp t;
    t.tp->rx_opts.timestamps_ok = 1;
    t.tp->rx_opts.ts_recent = 0x01020304;
    t.tp->rx_opts.num_sacks = 3;
    t.tp->rx_opts.dsack = 1;
    t.tp->dsack_block = {100, 200};
    t.tp->sack_blocks[0] = {1000, 2000};
    t.tp->sack_blocks[1] = {3000, 4000};
    t.tp->sack_blocks[2] = {5000, 6000};
    skbuff *skb = segment_at(7, TCPHDR_ACK);
    tcp_option_plan plan = {};
    EXPECT_EQ(tcp_established_options(t.sk, skb, &plan), 40u);
    EXPECT_EQ(plan.sack_count, 3);
    bytes want = {1, 1, 8, 10};
    be32_into(want, 7);
    be32_into(want, 0x01020304);
    for (u8 b : {1, 1, 5, 26})
        want.push_back(b);
    for (u32 v : {100u, 200u, 1000u, 2000u, 3000u, 4000u})
        be32_into(want, v);
    EXPECT_EQ(written(t.tp, plan, 40), want);
    EXPECT_EQ(t.tp->rx_opts.dsack, 0) << "the pending D-SACK is consumed by writing it";
    kfree_skb(skb);
}

TEST_F(tcp_output, accecn_one_field_lends_its_last_byte_to_four_sack_blocks)
{
    init_net.ipv4.sysctl_tcp_ecn_option = 2;
    bare_tcp t;
    t.tp->ecn_state = TCP_ACCECN_OK;
    t.tp->saw_accecn_option = TCP_ACCECN_OPT_COUNTER_SEEN;
    t.tp->accecn_minlen = 1;
    t.tp->received_ect1_bytes = 0x123455; // e1b = bytes + 1 = 0x123456
    t.tp->rx_opts.num_sacks = 4;
    for (int i = 0; i < 4; i++)
        t.tp->sack_blocks[i] = {u32(10 * i + 1), u32(10 * i + 5)};
    tcp_option_plan plan = {};
    EXPECT_EQ(tcp_established_options(t.sk, nullptr, &plan), 40u);
    EXPECT_EQ(plan.sack_count, 4);
    EXPECT_EQ(plan.accecn_fields, 1);
    bytes want = {174, 5, 0x12, 0x34, 0x56, 1, 5, 34};
    for (int i = 0; i < 4; i++) {
        be32_into(want, u32(10 * i + 1));
        be32_into(want, u32(10 * i + 5));
    }
    EXPECT_EQ(written(t.tp, plan, 40), want);
    EXPECT_EQ(t.tp->accecn_minlen, 0);
}

TEST_F(tcp_output, accecn_layouts_of_three_and_zero_fields)
{
    bare_tcp t;
    t.tp->received_ect1_bytes = 0x0A0B0B; // e1b 0x0A0B0C
    t.tp->received_ce_bytes = 0x010203;
    t.tp->received_ect0_bytes = 0x040505; // e0b 0x040506
    tcp_option_plan plan = {};
    plan.options = OPTION_ACCECN;
    plan.accecn_fields = 3;
    EXPECT_EQ(written(t.tp, plan, 12), (bytes{174, 11, 0x0A, 0x0B, 0x0C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 1}));
    // No fields and no later group: the two bytes go out in the flush word.
    plan.accecn_fields = 0;
    EXPECT_EQ(written(t.tp, plan, 4), (bytes{174, 2, 1, 1}));
    // On a SYN-ACK the counters are the initial ones (1, 0, 1).
    plan.accecn_fields = 3;
    plan.use_synack_ecn_bytes = 1;
    EXPECT_EQ(written(t.tp, plan, 12), (bytes{174, 11, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1}));
}

TEST_F(tcp_output, accecn_fit_takes_pad_bytes_and_drops_sack_blocks_for_a_required_field)
{
    // The fit rules against their own arithmetic: sizes 11, 8, 5, 2 for 3..0 fields.
    struct fit_case {
        u8 sack_count;
        int required, remaining;
        unsigned want_size;
        bool want_option;
        unsigned want_fields, want_sacks;
    } cases[] = {
        {0, 0, 40, 12, true, 3, 0}, // 11 bytes take 12 without spare pad bytes
        {0, 0, 7, 4, true, 0, 0},   // 12, 8 and 8 do not fit in 7; 0 fields take a word
        {2, 0, 8, 8, true, 2, 2},   // spare pad bytes 2: 11 still needs 12; 8 fits
        {3, 2, 0, 0, true, 2, 2},   // a block dropped for the required 2 fields: 8 - 8
        {3, 3, 4, 4, true, 3, 2},   // a block dropped for 3 fields: 12 - 8
        {3, 3, 0, 0, false, 0, 3},  // even then 3 fields do not fit: no option, blocks back
    };
    for (const auto &c : cases) {
        tcp_option_plan plan = {};
        plan.sack_count = c.sack_count;
        unsigned got = tcp_options_fit_accecn(&plan, c.required, c.remaining);
        SCOPED_TRACE(testing::Message() << int(c.sack_count) << "/" << c.required << "/" << c.remaining);
        EXPECT_EQ(got, c.want_size);
        EXPECT_EQ(bool(plan.options & OPTION_ACCECN), c.want_option);
        if (c.want_option)
            EXPECT_EQ(plan.accecn_fields, c.want_fields);
        EXPECT_EQ(plan.sack_count, c.want_sacks);
    }
}

TEST_F(tcp_output, fast_open_cookie_forms)
{
    tcp_fastopen_cookie foc = {};
    foc.len = 8;
    for (int i = 0; i < 8; i++)
        foc.val[i] = u8(0xA0 + i);
    tcp_option_plan plan = {};
    plan.options = OPTION_FAST_OPEN_COOKIE;
    plan.fastopen_cookie = &foc;
    EXPECT_EQ(written(nullptr, plan, 12),
              (bytes{34, 10, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 1, 1}));
    foc.exp = true;
    EXPECT_EQ(written(nullptr, plan, 12),
              (bytes{254, 12, 0xF9, 0x89, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
}

// A sock whose window selection proposes `target` (free space far above it) with scale ws.
void window_setup(bare_tcp &t, u32 target, u8 ws)
{
    t.sk->sk_rcvbuf = 8 << 20;
    t.tp->window_clamp = 8 << 20;
    t.tp->rcv_window_target = target;
    t.tp->rx_opts.rcv_wscale = ws;
    inet_csk(t.sk)->icsk_ack.rcv_mss = 536;
    t.tp->rcv_nxt = 1000;
    t.tp->rcv_wnd_base = 1000;
}

TEST_F(tcp_output, window_field_caps_an_unscaled_70000_byte_window)
{
    for (bool workaround : {false, true}) {
        init_net.ipv4.sysctl_tcp_workaround_signed_windows = workaround;
        bare_tcp t;
        window_setup(t, 70000, 0);
        t.tp->rcv_wnd = 70000;
        EXPECT_EQ(tcp_select_window(t.sk), workaround ? 32767 : 65535);
        EXPECT_EQ(t.tp->rcv_wnd, 70000u) << "the offered window itself is not capped";
        EXPECT_EQ(t.tp->rcv_wnd_max_edge, 71000u);
    }
}

TEST_F(tcp_output, a_smaller_proposal_never_shrinks_the_offered_window)
{
    init_net.ipv4.sysctl_tcp_shrink_window = 0;
    bare_tcp t;
    window_setup(t, 50000, 7);
    t.tp->rcv_wnd = 100000; // 100000 bytes still offered beyond rcv_nxt
    // The proposal (50000 rounded up to 128: 50048) is below what is offered: the window
    // stays, raised to the next multiple of 128 (100096), which is 782 units of 128.
    EXPECT_EQ(tcp_select_window(t.sk), 782);
    EXPECT_EQ(t.tp->rcv_wnd, 100096u);
}

TEST_F(tcp_output, select_window_without_scaling_keeps_rcv_wnd_within_one_mss)
{
    bare_tcp t;
    inet_csk(t.sk)->icsk_ack.rcv_mss = 1000;
    t.tp->window_clamp = 65535;
    t.tp->rcv_window_target = 65535;
    t.tp->rcv_wnd = 10000;
    t.sk->sk_rcvbuf = 21000; // free space 10500: within one MSS above rcv_wnd
    EXPECT_EQ(__tcp_select_window(t.sk), 10000u);
    t.sk->sk_rcvbuf = 23000; // free space 11500: more than one MSS above
    EXPECT_EQ(__tcp_select_window(t.sk), 11000u);
}

TEST_F(tcp_output, initial_window_for_6_mib_and_1460_byte_segments)
{
    init_net.ipv4.sysctl_tcp_rmem[2] = 6291456;
    bare_tcp t;
    u32 rcv_wnd = 0, clamp = 0;
    u8 wscale = 0xff;
    tcp_select_initial_window(t.sk, 6291456, 1460, &rcv_wnd, &clamp, 1, &wscale, 0);
    EXPECT_EQ(rcv_wnd, 4309u * 1460u);
    EXPECT_EQ(wscale, 7);
    EXPECT_EQ(clamp, 65535u << 7);
    // Without scaling the shift stays 0 and the clamp is the largest unscaled window.
    tcp_select_initial_window(t.sk, 6291456, 1460, &rcv_wnd, &(clamp = 0), 0, &wscale, 10);
    EXPECT_EQ(wscale, 0);
    EXPECT_EQ(rcv_wnd, 10u * 1460u) << "the route's initial window of 10 segments bounds it";
    EXPECT_EQ(clamp, 65535u);
}

TEST_F(tcp_output, mss_and_mtu_convert_through_the_header_lengths)
{
    bare_tcp t;
    t.tp->rx_opts.mss_limit = 1460;
    t.tp->tcp_header_len = 32; // timestamps
    EXPECT_EQ(tcp_mtu_to_mss(t.sk, 1500), 1448);
    EXPECT_EQ(tcp_mss_to_mtu(t.sk, 1448), 1500);
    t.tp->rx_opts.mss_limit = 536; // the peer's clamp lowers it
    EXPECT_EQ(tcp_mtu_to_mss(t.sk, 1500), 536 - 12);
    EXPECT_EQ(tcp_mtu_to_mss(t.sk, 60), 48 - 12) << "never below tcp_min_snd_mss (48)";
}

// ---- timers -------------------------------------------------------------------------------------

TEST_F(tcp_output, retransmissions_time_out_after_the_modelled_elapsed_time)
{
    bare_tcp t;
    inet_csk(t.sk)->icsk_retransmits = 1;
    t.tp->first_retrans_time = 1000;
    struct timeout_case {
        int state;
        unsigned boundary, user_timeout;
        u32 limit_ms;
    } cases[] = {
        {TCP_ESTABLISHED, 15, 0, 924600}, // 1023 x 200 ms + 6 x 120 s
        {TCP_SYN_SENT, 6, 0, 127000},     // 127 x 1 s
        {TCP_ESTABLISHED, 15, 30000, 30000},
        {TCP_ESTABLISHED, 3, 0, 3000}, // 15 x 200 ms
    };
    for (const auto &c : cases) {
        t.sk->sk_state = u8(c.state);
        t.tp->mstamp_us = u64(1000 + c.limit_ms - 1) * 1000;
        EXPECT_FALSE(retransmits_timed_out(t.sk, c.boundary, c.user_timeout)) << c.limit_ms;
        t.tp->mstamp_us = u64(1000 + c.limit_ms) * 1000;
        EXPECT_TRUE(retransmits_timed_out(t.sk, c.boundary, c.user_timeout)) << c.limit_ms;
    }
    inet_csk(t.sk)->icsk_retransmits = 0;
    EXPECT_FALSE(retransmits_timed_out(t.sk, 0, 0)) << "never without a retransmission";
}

TEST_F(tcp_output, zero_window_probe_is_clamped_to_what_the_user_timeout_leaves)
{
    bare_tcp t;
    inet_conn_sock *icsk = inet_csk(t.sk);
    EXPECT_EQ(tcp_clamp_probe0_to_user_timeout(t.sk, 5000), 5000u) << "no user timeout";
    icsk->icsk_user_timeout = 10000;
    EXPECT_EQ(tcp_clamp_probe0_to_user_timeout(t.sk, 5000), 5000u) << "probing not started";
    icsk->icsk_probes_tstamp = u32(jiffies) - 9999;
    EXPECT_EQ(tcp_clamp_probe0_to_user_timeout(t.sk, 5000), 2u) << "1 ms left is raised to 2 jiffies";
    icsk->icsk_probes_tstamp = u32(jiffies) - 4000;
    EXPECT_EQ(tcp_clamp_probe0_to_user_timeout(t.sk, 5000), 5000u);
    EXPECT_EQ(tcp_clamp_probe0_to_user_timeout(t.sk, 8000), 6000u);
}

TEST_F(tcp_output, orphan_retries_default_to_8_while_alive)
{
    bare_tcp t;
    init_net.ipv4.sysctl_tcp_orphan_retries = 0;
    EXPECT_EQ(tcp_orphan_retries(t.sk, true), 8);
    EXPECT_EQ(tcp_orphan_retries(t.sk, false), 0);
    init_net.ipv4.sysctl_tcp_orphan_retries = 3;
    EXPECT_EQ(tcp_orphan_retries(t.sk, true), 3);
    t.sk->sk_err_soft = ETIMEDOUT;
    EXPECT_EQ(tcp_orphan_retries(t.sk, false), 0) << "a soft error on a dead connection: give up";
    EXPECT_EQ(tcp_orphan_retries(t.sk, true), 3);
}

// A sock with its timers set up; the timers are stopped again at the end.
struct timed_tcp : bare_tcp {
    timed_tcp() { tcp_init_xmit_timers(sk); }
    ~timed_tcp() { tcp_clear_xmit_timers(sk); }
};

TEST_F(tcp_output, delayed_ack_bound_follows_srtt_and_the_delack_cap)
{
    struct delack_case {
        u32 ato, srtt_ms;
        u8 pingpong;
        unsigned long want;
    } cases[] = {
        {120, 30, 0, 40},   // bound min(500, max(30, 40)) = 40
        {120, 300, 0, 120}, // bound 300: ato stays
        {400, 300, 1, 199}, // interactive: bound 200, then tcp_delack_max: min(200, 200 - 1)
        {480, 0, 0, 199},   // no RTT: bound 500, then tcp_delack_max
    };
    for (const auto &c : cases) {
        timed_tcp t;
        inet_conn_sock *icsk = inet_csk(t.sk);
        icsk->icsk_ack.ato = c.ato;
        icsk->icsk_ack.pingpong = c.pingpong;
        t.tp->srtt_us = c.srtt_ms * 1000 * 8;
        unsigned long before = jiffies;
        tcp_send_delayed_ack(t.sk);
        EXPECT_EQ(icsk->icsk_ack.timeout - before, c.want) << c.ato << "/" << c.srtt_ms;
        EXPECT_EQ(icsk->icsk_ack.pending & (ICSK_ACK_SCHED | ICSK_ACK_TIMER), ICSK_ACK_SCHED | ICSK_ACK_TIMER);
        EXPECT_TRUE(timer_pending(&icsk->icsk_delack_timer));
    }
    // A lower minimum RTO lowers the cap to one jiffy below it.
    timed_tcp t;
    inet_csk(t.sk)->icsk_rto_min = 50;
    EXPECT_EQ(tcp_delack_max(t.sk), 49u);
}

TEST_F(tcp_output, tail_loss_probe_waits_two_srtt_plus_the_minimum_rto)
{
    init_net.ipv4.sysctl_tcp_early_retrans = 3;
    timed_tcp t;
    t.tp->rx_opts.sack_ok = 1;
    t.tp->srtt_us = 100 * 1000 * 8; // 100 ms
    t.tp->unacked_segs = 1;
    unsigned long before = jiffies;
    EXPECT_TRUE(tcp_schedule_loss_probe(t.sk, true));
    EXPECT_EQ(inet_csk(t.sk)->icsk_pending, ICSK_TIME_LOSS_PROBE);
    EXPECT_EQ(inet_csk(t.sk)->icsk_timeout - before, 400u);
    // The RTO comes first: the probe is armed at it.
    inet_csk(t.sk)->icsk_rto = 300;
    before = jiffies;
    EXPECT_TRUE(tcp_schedule_loss_probe(t.sk, true));
    EXPECT_EQ(inet_csk(t.sk)->icsk_timeout - before, 300u);
    // With two segments out the extra term is 2 ms.
    inet_csk(t.sk)->icsk_rto = 1000;
    t.tp->unacked_segs = 2;
    before = jiffies;
    EXPECT_TRUE(tcp_schedule_loss_probe(t.sk, true));
    EXPECT_EQ(inet_csk(t.sk)->icsk_timeout - before, 202u);
    // Not without SACK.
    t.tp->rx_opts.sack_ok = 0;
    EXPECT_FALSE(tcp_schedule_loss_probe(t.sk, true));
}

TEST_F(tcp_output, the_first_ten_data_segments_are_not_paced)
{
    bare_tcp t;
    t.sk->sk_pacing_status = SK_PACING_NEEDED;
    t.sk->sk_pacing_rate = 1000000; // 1 MB/s: 1000 bytes take 1 ms
    skbuff *skb = segment_at(0, TCPHDR_ACK);
    INIT_LIST_HEAD(tcp_skb_tsorted_anchor(skb));
    skb->len = 1000;
    t.tp->departure_ns = 5000000;
    t.tp->data_segs_sent = 9;
    tcp_update_skb_after_send(t.sk, skb, 5000000);
    EXPECT_EQ(t.tp->departure_ns, 5000000u);
    t.tp->data_segs_sent = 10;
    tcp_update_skb_after_send(t.sk, skb, 5000000);
    EXPECT_EQ(t.tp->departure_ns, 6000000u);
    // A departure that was already late earns credit, at most half the segment's time.
    t.tp->departure_ns = 5600000;
    tcp_update_skb_after_send(t.sk, skb, 5000000);
    EXPECT_EQ(t.tp->departure_ns, 5600000u + 1000000 - 500000);
    t.tp->departure_ns = 5200000;
    tcp_update_skb_after_send(t.sk, skb, 5000000);
    EXPECT_EQ(t.tp->departure_ns, 5200000u + 1000000 - 200000);
    EXPECT_EQ(t.tp->sent_time_list.next, tcp_skb_tsorted_anchor(skb)) << "the buffer is last in send order";
    list_del(tcp_skb_tsorted_anchor(skb));
    tcp_skb_tsorted_anchor_cleanup(skb);
    kfree_skb(skb);
}

TEST_F(tcp_output, small_queue_limit_spares_a_lone_buffer_on_the_retransmit_tree)
{
    bare_tcp t;
    skbuff *a = segment_at(0, TCPHDR_ACK), *b = segment_at(0, TCPHDR_ACK);
    TCP_SKB_CB(a)->seq = 100;
    TCP_SKB_CB(b)->seq = 200;
    refcount_set(&t.sk->sk_wmem_alloc, 5000000); // above the 4 MiB "tcp_limit_output_bytes"
    t.sk->sk_pacing_rate = ~0ul;
    t.sk->sk_pacing_shift = 10;
    tcp_rbtree_insert(&t.tp->rtx_queue, a);
    EXPECT_FALSE(tcp_small_queue_check(t.sk, a, 0)) << "one buffer out: keep sending";
    EXPECT_EQ(t.tp->tsq_flags & TSQF_THROTTLED, 0u);
    tcp_rbtree_insert(&t.tp->rtx_queue, b);
    EXPECT_TRUE(tcp_small_queue_check(t.sk, a, 0));
    EXPECT_EQ(t.tp->tsq_flags & TSQF_THROTTLED, TSQF_THROTTLED);
    // Twice the limit (retransmissions) still holds 5 MB back; below it nothing is held.
    EXPECT_FALSE(tcp_small_queue_check(t.sk, a, 1));
    refcount_set(&t.sk->sk_wmem_alloc, 1);
    EXPECT_FALSE(tcp_small_queue_check(t.sk, a, 0));
    tcp_rtx_queue_unlink(a, t.sk);
    tcp_rtx_queue_unlink(b, t.sk);
    kfree_skb(a);
    kfree_skb(b);
}

TEST_F(tcp_output, synack_ecn_marks_and_their_absence_on_a_second_retransmission)
{
    net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    if (!(lo->flags & IFF_UP))
        ASSERT_EQ(dev_open(lo, nullptr), 0);
    rtnl_unlock();
    bare_tcp listener;
    auto *treq = static_cast<tcp_request_sock *>(std::calloc(1, sizeof(tcp_request_sock)));
    request_sock *req = &treq->req;
    treq->snt_isn = 1000;
    treq->req_rcv_nxt = 5001;
    req->req_rcv_wnd = 70000;
    struct synack_case {
        bool classic, accecn;
        u8 syn_ect;
        tcp_synack_type type;
        u8 num_retrans;
        u16 want;
    } cases[] = {
        {true, false, 0, TCP_SYNACK_NORMAL, 0, TCPHDR_SYN | TCPHDR_ACK | TCPHDR_ECE},
        {true, false, 0, TCP_SYNACK_RETRANS, 0, TCPHDR_SYN | TCPHDR_ACK | TCPHDR_ECE},
        {true, false, 0, TCP_SYNACK_RETRANS, 1, TCPHDR_SYN | TCPHDR_ACK},
        {false, true, 2 /* ECT(0): ACE 4 */, TCP_SYNACK_NORMAL, 0, TCPHDR_SYN | TCPHDR_ACK | TCPHDR_AE},
        {false, true, 0 /* Not-ECT: ACE 2 */, TCP_SYNACK_NORMAL, 0, TCPHDR_SYN | TCPHDR_ACK | TCPHDR_CWR},
        {false, true, 3 /* CE: ACE 6 */, TCP_SYNACK_NORMAL, 0, TCPHDR_SYN | TCPHDR_ACK | TCPHDR_AE | TCPHDR_CWR},
        {false, true, 2, TCP_SYNACK_RETRANS, 1, TCPHDR_SYN | TCPHDR_ACK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.classic << c.accecn << int(c.syn_ect) << int(c.type) << int(c.num_retrans));
        req->req_ecn_ok = c.classic;
        treq->accecn_ok = c.accecn;
        treq->req_syn_ect_rcv = c.syn_ect & 3;
        req->num_retrans = c.num_retrans;
        flowi4 fl4 = {};
        fl4.daddr = ip_test::wire_addr(127, 0, 0, 1);
        rtable *rt = ip_route_output_key(&init_net, &fl4);
        ASSERT_FALSE(IS_ERR(rt));
        skbuff *skb = tcp_make_synack(listener.sk, &rt->dst, req, nullptr, c.type);
        ASSERT_NE(skb, nullptr);
        const tcphdr *th = tcp_hdr(skb);
        EXPECT_EQ(tcp_hdr_flags(th), c.want);
        EXPECT_EQ(be32_to_cpu(th->seq), 1000u);
        EXPECT_EQ(be32_to_cpu(th->ack_seq), 5001u);
        EXPECT_EQ(be16_to_cpu(th->window), 65535) << "never scaled";
        kfree_skb(skb);
    }
    std::free(treq);
}

} // namespace
