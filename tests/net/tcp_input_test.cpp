// TCP receiving: option parsing edge cases (window scale 15, SACK lengths, options past the
// header, Fast Open cookie lengths, a short MSS option), PAWS and its 2147-second wrap, the
// out-of-window ACK rate limit, the first RTT sample's RTO, the pacing factors, the AccECN
// count of newly CE-marked packets, receive-buffer growth at a low RTT, the own SACK blocks,
// time-wait's answers; and on real sockets over "lo": connect and accept, refused connects,
// the close of a socket with unread data, linger 0, shutdown in SYN-SENT, abort of a closed
// socket and the sequence space after disconnect.  Expected values are worked out from the
// rules, not taken from the code.
#include "net/sock_family.h"
#include "net/ip_env.h"
#include "net/netdev_env.h"

#include <uapi/vorel/in.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/snmp.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_sock.h>
#include <vorel/inet_timewait_sock.h>
#include <vorel/ip_fib.h>
#include <vorel/jiffies.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_skb.h>
#include <vorel/timekeeping.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;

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
        skb_queue_head_init(&sk->sk_receive_queue);
        INIT_LIST_HEAD(&tp->sent_time_list);
        inet_csk(sk)->icsk_af_ops = &tcp_ipv4_af_ops;
        inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
        inet_csk(sk)->icsk_rto_min = TCP_RTO_MIN;
        inet_csk(sk)->icsk_rto_max = TCP_RTO_MAX;
        tp->rcv_scaling_ratio = 128;
        tp->tcp_header_len = sizeof(tcphdr);
        sk->sk_state = TCP_ESTABLISHED;
    }
    ~bare_tcp() { std::free(tp); }
};

// A received segment: a TCP header with the given flags and option bytes, in a buffer.
struct segment {
    skbuff *skb;
    segment(u16 flags, const bytes &opts, unsigned int payload = 0, unsigned int doff_override = 0)
    {
        unsigned int optlen = (unsigned(opts.size()) + 3) & ~3u;
        skb = alloc_skb(64 + optlen + payload, GFP_KERNEL);
        skb_reserve(skb, 32);
        skb_reset_transport_header(skb);
        u8 *p = skb_put(skb, unsigned(sizeof(tcphdr)) + optlen + payload);
        std::memset(p, 0, sizeof(tcphdr) + optlen + payload);
        if (!opts.empty())
            std::memcpy(p + sizeof(tcphdr), opts.data(), opts.size());
        unsigned int doff = doff_override ? doff_override : unsigned(sizeof(tcphdr) + optlen) / 4;
        tcphdr *th = reinterpret_cast<tcphdr *>(p);
        th->doff_flags = cpu_to_be16(u16(doff << 12 | flags));
        th->window = cpu_to_be16(1000);
        std::memset(skb->cb, 0, sizeof(skb->cb));
        TCP_SKB_CB(skb)->tcp_flags = flags;
    }
    ~segment() { kfree_skb(skb); }
};

// The namespace settings a case changes, put back afterwards.
struct saved_settings {
    netns_ipv4 v;
    void take() { v = init_net.ipv4; }
    void put_back()
    {
        netns_ipv4 &n = init_net.ipv4;
        n.sysctl_tcp_timestamps = v.sysctl_tcp_timestamps;
        n.sysctl_tcp_sack = v.sysctl_tcp_sack;
        n.sysctl_tcp_window_scaling = v.sysctl_tcp_window_scaling;
        n.sysctl_tcp_rcvbuf_low_rtt = v.sysctl_tcp_rcvbuf_low_rtt;
        n.sysctl_tcp_moderate_rcvbuf = v.sysctl_tcp_moderate_rcvbuf;
        n.sysctl_tcp_rmem[2] = v.sysctl_tcp_rmem[2];
        n.sysctl_tcp_rfc1337 = v.sysctl_tcp_rfc1337;
        n.sysctl_tcp_invalid_ratelimit = v.sysctl_tcp_invalid_ratelimit;
        n.sysctl_tcp_challenge_ack_limit = v.sysctl_tcp_challenge_ack_limit;
    }
};

unsigned long ext_mib(int field) { return snmp_fold_field(init_net.ipv4.mib.net_statistics, field); }
unsigned long tcp_mib(int field) { return snmp_fold_field(init_net.ipv4.mib.tcp_statistics, field); }

class tcp_input : public net_test::netdev_env {
protected:
    void SetUp() override
    {
        netdev_env::SetUp();
        ip_test::ensure_inet();
        keep.take();
    }
    void TearDown() override
    {
        keep.put_back();
        netdev_env::TearDown();
    }
    saved_settings keep;
};

// ---- options -----------------------------------------------------------------------------------------

TEST_F(tcp_input, window_scale_15_is_used_as_14_and_a_short_mss_option_is_ignored)
{
    tcp_options_received o = {};
    o.mss_limit = 536;
    // MSS with length 3 (malformed: ignored, parsing goes on), NOP, window scale 15.
    segment s(TCPHDR_SYN, {2, 3, 0x05, 1, 3, 3, 15});
    tcp_parse_options(&init_net, s.skb, &o, 0, nullptr);
    EXPECT_EQ(o.mss_limit, 536);
    EXPECT_EQ(o.wscale_ok, 1);
    EXPECT_EQ(o.snd_wscale, 14);
    // Scale 200 is clamped the same way.
    tcp_options_received o2 = {};
    segment s2(TCPHDR_SYN, {3, 3, 200});
    tcp_parse_options(&init_net, s2.skb, &o2, 0, nullptr);
    EXPECT_EQ(o2.snd_wscale, 14);
    // Not on a non-SYN, not once established.
    tcp_options_received o3 = {};
    segment s3(TCPHDR_ACK, {3, 3, 7, 2, 4, 0x05, 0xb4});
    tcp_parse_options(&init_net, s3.skb, &o3, 0, nullptr);
    EXPECT_EQ(o3.wscale_ok, 0);
    EXPECT_EQ(o3.mss_limit, 0);
}

TEST_F(tcp_input, sack_option_of_10_bytes_is_taken_9_and_12_are_not)
{
    struct {
        bytes opt;
        bool taken;
    } cases[] = {
        {{1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, true},
        {{1, 1, 5, 9, 0, 0, 0, 1, 0, 0, 0}, false},
        {{5, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(int(c.opt[c.taken ? 3 : (c.opt[0] == 5 ? 1 : 3)]));
        tcp_options_received o = {};
        o.sack_ok = 1;
        segment s(TCPHDR_ACK, c.opt);
        tcp_parse_options(&init_net, s.skb, &o, 1, nullptr);
        EXPECT_EQ(TCP_SKB_CB(s.skb)->sacked != 0, c.taken);
        if (c.taken)
            EXPECT_EQ(TCP_SKB_CB(s.skb)->sacked, 20 + 2) << "offset of the option from the header";
    }
}

TEST_F(tcp_input, an_option_longer_than_the_header_ends_parsing_and_keeps_what_came_before)
{
    tcp_options_received o = {};
    // Timestamps (parsed), then a window-scale option claiming 8 bytes where 2 remain.
    segment s(TCPHDR_SYN, {8, 10, 0, 0, 0, 7, 0, 0, 0, 9, 3, 8});
    ASSERT_EQ(init_net.ipv4.sysctl_tcp_timestamps, 1);
    ASSERT_EQ(tcp_hdr_doff(tcp_hdr(s.skb)), 8u);
    tcp_parse_options(&init_net, s.skb, &o, 0, nullptr);
    EXPECT_EQ(o.saw_timestamp, 1);
    EXPECT_EQ(o.rcv_tsval, 7u);
    EXPECT_EQ(o.rcv_tsecr, 9u);
    EXPECT_EQ(o.wscale_ok, 0);
}

TEST_F(tcp_input, fast_open_cookie_lengths)
{
    struct {
        bytes opt;
        int len;
        bool exp;
    } cases[] = {
        {{34, 2}, 0, false},                            // a cookie request
        {{34, 5, 1, 2, 3}, -1, false},                  // 3 bytes: odd, ignored (stays -1)
        {{34, 6, 1, 2, 3, 4}, 4, false},                // the shortest cookie
        {{254, 6, 0xf9, 0x89, 1, 2}, -1, true},         // experimental form with 2 bytes: bad length
        {{254, 8, 0xf9, 0x89, 1, 2, 3, 4}, 4, true},    // experimental form with 4 bytes
    };
    for (auto &c : cases) {
        SCOPED_TRACE(int(c.opt[1]));
        tcp_options_received o = {};
        tcp_fastopen_cookie foc = {};
        foc.len = -1;
        segment s(TCPHDR_SYN, c.opt);
        tcp_parse_options(&init_net, s.skb, &o, 0, &foc);
        EXPECT_EQ(foc.len, c.len);
        if (c.len > 0)
            EXPECT_EQ(foc.exp, c.exp);
    }
    // 18 cookie bytes: too long, length -1.
    bytes longer = {34, 20};
    for (int i = 0; i < 18; i++)
        longer.push_back(u8(i));
    tcp_options_received o = {};
    tcp_fastopen_cookie foc = {};
    foc.len = 5;
    segment s(TCPHDR_SYN, longer);
    tcp_parse_options(&init_net, s.skb, &o, 0, &foc);
    EXPECT_EQ(foc.len, -1);
}

TEST_F(tcp_input, mss_option_of_a_syn_header_takes_the_last_and_the_user_limit)
{
    segment s(TCPHDR_SYN, {2, 4, 0x05, 0xb4, 1, 1, 2, 4, 0x02, 0x18});
    EXPECT_EQ(tcp_parse_mss_option(tcp_hdr(s.skb), 0), 536);
    EXPECT_EQ(tcp_parse_mss_option(tcp_hdr(s.skb), 500), 500);
    segment none(TCPHDR_SYN, {1, 1, 1, 1});
    EXPECT_EQ(tcp_parse_mss_option(tcp_hdr(none.skb), 0), 0);
}

// ---- PAWS and rate limits -------------------------------------------------------------------------

TEST_F(tcp_input, paws_rejects_an_older_timestamp_until_2147_seconds_have_passed)
{
    tcp_options_received o = {};
    u32 now = tcp_seconds();
    o.ts_recent = 1000;
    o.rcv_tsval = 900;
    o.ts_recent_stamp = int(now - 2146);
    EXPECT_FALSE(tcp_paws_check(&o, 1));
    o.ts_recent_stamp = int(now - 2147);
    EXPECT_TRUE(tcp_paws_check(&o, 1));
    // Within the window of one, and a ts_recent never set.
    o.ts_recent_stamp = int(now);
    o.rcv_tsval = 999;
    EXPECT_TRUE(tcp_paws_check(&o, 1));
    EXPECT_FALSE(tcp_paws_check(&o, 0));
    o.ts_recent = 0;
    o.rcv_tsval = 5;
    EXPECT_TRUE(tcp_paws_check(&o, 0));
    // An old RST passes after 60 seconds without updates.
    o.ts_recent = 1000;
    o.rcv_tsval = 10;
    o.ts_recent_stamp = int(now - 61);
    EXPECT_FALSE(tcp_paws_reject(&o, 1));
    EXPECT_TRUE(tcp_paws_reject(&o, 0));
}

TEST_F(tcp_input, out_of_window_acks_are_answered_once_per_500_ms)
{
    u32 last = 0;
    msleep(1); // a last time of 0 means none
    unsigned long skipped = ext_mib(EXT_MIB_TCPACKSKIPPEDSEQ);
    EXPECT_FALSE(__tcp_oow_rate_limited(&init_net, EXT_MIB_TCPACKSKIPPEDSEQ, &last));
    EXPECT_NE(last, 0u);
    msleep(100);
    EXPECT_TRUE(__tcp_oow_rate_limited(&init_net, EXT_MIB_TCPACKSKIPPEDSEQ, &last));
    EXPECT_EQ(ext_mib(EXT_MIB_TCPACKSKIPPEDSEQ) - skipped, 1u);
    msleep(450);
    EXPECT_FALSE(__tcp_oow_rate_limited(&init_net, EXT_MIB_TCPACKSKIPPEDSEQ, &last));
    // A data segment is never limited.
    segment s(TCPHDR_ACK, {}, 10);
    TCP_SKB_CB(s.skb)->seq = 100;
    TCP_SKB_CB(s.skb)->end_seq = 110;
    EXPECT_FALSE(tcp_oow_rate_limited(&init_net, s.skb, EXT_MIB_TCPACKSKIPPEDSEQ, &last));
}

// ---- RTT, RTO and pacing ---------------------------------------------------------------------------

TEST_F(tcp_input, first_rtt_of_100_ms_gives_rttvar_200_ms_and_rto_300_ms)
{
    bare_tcp b;
    rate_sample rs = {};
    ASSERT_TRUE(tcp_ack_update_rtt(b.sk, ack_data_acked, 100000, -1, 100000, &rs));
    EXPECT_EQ(b.tp->srtt_us, 800000u);
    EXPECT_EQ(b.tp->rtt_dev_us, 200000u);
    EXPECT_EQ(b.tp->rtt_var_us, 200000u);
    EXPECT_EQ(inet_csk(b.sk)->icsk_rto, 300u);
    EXPECT_EQ(rs.rtt_us, 100000);
    // Without a sample (a retransmitted-only ACK without timestamps) nothing changes.
    EXPECT_FALSE(tcp_ack_update_rtt(b.sk, ack_data_acked | ack_retrans_data_acked, -1, -1, -1, &rs));
    EXPECT_EQ(b.tp->srtt_us, 800000u);
    // A second sample of 60 ms: err = 60 - 100 = -40 ms moves srtt x8 by -40 ms; for the
    // deviation e = 40 - 200/4 = -10 ms (not positive: not divided), so it becomes 190 ms.
    ASSERT_TRUE(tcp_ack_update_rtt(b.sk, ack_data_acked, 60000, -1, 60000, &rs));
    EXPECT_EQ(b.tp->srtt_us, 760000u);
    EXPECT_EQ(b.tp->rtt_dev_us, 190000u);
}

TEST_F(tcp_input, pacing_is_twice_the_window_rate_in_slow_start_and_1_2_times_after)
{
    bare_tcp b;
    b.tp->cur_mss = 1000;
    b.tp->srtt_us = 8 * 100000; // 100 ms
    b.sk->sk_max_pacing_rate = ~0ul;
    b.tp->cwnd = 10;
    b.tp->ssthresh = 100;
    tcp_update_pacing_rate(b.sk);
    // 10 segments of 1000 bytes per 100 ms is 100000 B/s; doubled.
    EXPECT_EQ(b.sk->sk_pacing_rate, 200000ul);
    b.tp->cwnd = 50;
    tcp_update_pacing_rate(b.sk);
    EXPECT_EQ(b.sk->sk_pacing_rate, 600000ul);
    b.sk->sk_max_pacing_rate = 1234;
    tcp_update_pacing_rate(b.sk);
    EXPECT_EQ(b.sk->sk_pacing_rate, 1234ul);
}

TEST_F(tcp_input, accecn_ack_of_20_packets_with_ace_up_by_3_and_no_ce_bytes_counts_3)
{
    bare_tcp b;
    b.tp->ecn_state = TCP_ACCECN_OK;
    b.tp->cur_mss = 1000;
    b.tp->delivered_ce_segs = 0;
    // ACE = 5 + 3 = 0 (mod 8); option 172 with ECT(0) 1+20000, CE 0, ECT(1) 1 bytes.
    u32 e0b = 1 + 20000;
    segment s(TCPHDR_ACK, {1, 172, 11, u8(e0b >> 16), u8(e0b >> 8), u8(e0b), 0, 0, 0, 0, 0, 1});
    b.tp->rx_opts.unused = 21;
    EXPECT_EQ(__tcp_accecn_process(b.sk, s.skb, 20, 20000, ack_slowpath | ack_data_acked), 3u);
    EXPECT_EQ(b.tp->delivered_ect0_bytes, 20000u);
    EXPECT_EQ(b.tp->delivered_ce_bytes, 0u);
}

// ---- receive buffer and own SACK blocks ------------------------------------------------------------

TEST_F(tcp_input, rcvbuf_growth_at_500_us_rtt_is_half_the_doubled_copy_and_locked_buffers_never_grow)
{
    bare_tcp b;
    init_net.ipv4.sysctl_tcp_rcvbuf_low_rtt = 1000;
    init_net.ipv4.sysctl_tcp_moderate_rcvbuf = 1;
    init_net.ipv4.sysctl_tcp_rmem[2] = 1 << 24;
    b.sk->sk_rcvbuf = 10000;
    b.tp->rcv_rtt_us = 500 * 8;
    b.tp->rcv_space = 20000;
    tcp_rcvbuf_grow(b.sk, 40000);
    // rcvwin 80000 + 80000 x 500/1000 = 120000 bytes of window: 240000 bytes of buffer at ratio 1/2.
    EXPECT_EQ(b.tp->rcv_space, 40000u);
    EXPECT_EQ(b.sk->sk_rcvbuf, 240000);
    EXPECT_EQ(b.tp->window_clamp, 120000u);
    b.sk->sk_userlocks = SOCK_RCVBUF_LOCK;
    tcp_rcvbuf_grow(b.sk, 400000);
    EXPECT_EQ(b.sk->sk_rcvbuf, 240000);
}

TEST_F(tcp_input, a_fifth_out_of_order_range_drops_the_oldest_own_sack_block)
{
    bare_tcp b;
    b.tp->rx_opts.sack_ok = 1;
    b.tp->rcv_nxt = b.tp->rcv_wnd_base = b.tp->read_seq = 1000;
    b.tp->rcv_wnd = 100000;
    b.tp->adv_mss = 1000;
    b.tp->window_clamp = 100000;
    b.sk->sk_rcvbuf = 1 << 20;
    inet_csk(b.sk)->icsk_ack.rcv_mss = 536;
    // Five disjoint ranges of 100 bytes, 100 bytes apart, above rcv_nxt.
    for (u32 i = 0; i < 5; i++) {
        segment s(TCPHDR_ACK, {}, 100);
        TCP_SKB_CB(s.skb)->seq = 1100 + 200 * i;
        TCP_SKB_CB(s.skb)->end_seq = 1200 + 200 * i;
        skbuff *skb = s.skb;
        s.skb = nullptr;
        tcp_data_queue(b.sk, skb);
    }
    ASSERT_EQ(b.tp->rx_opts.num_sacks, 4);
    // Most recent first; the first range (1100-1200) is forgotten.
    EXPECT_EQ(b.tp->sack_blocks[0].start_seq, 1900u);
    EXPECT_EQ(b.tp->sack_blocks[3].start_seq, 1300u);
    EXPECT_EQ(b.tp->ooo_packets, 5u);
    // A duplicate of a queued range is dropped and reported as a D-SACK of its range.
    {
        segment s(TCPHDR_ACK, {}, 100);
        TCP_SKB_CB(s.skb)->seq = 1500;
        TCP_SKB_CB(s.skb)->end_seq = 1600;
        skbuff *skb = s.skb;
        s.skb = nullptr;
        tcp_data_queue(b.sk, skb);
    }
    EXPECT_EQ(b.tp->rx_opts.dsack, 1);
    EXPECT_EQ(b.tp->dsack_block.start_seq, 1500u);
    EXPECT_EQ(b.tp->dsack_block.end_seq, 1600u);
    // Filling the gap at rcv_nxt delivers the first range in order and asks for an ACK now.
    {
        segment s(TCPHDR_ACK, {}, 100);
        TCP_SKB_CB(s.skb)->seq = 1000;
        TCP_SKB_CB(s.skb)->end_seq = 1100;
        skbuff *skb = s.skb;
        s.skb = nullptr;
        b.sk->sk_data_ready = sock_def_readable;
        tcp_data_queue(b.sk, skb);
    }
    EXPECT_EQ(b.tp->rcv_nxt, 1200u);
    skb_rbtree_purge(&b.tp->ooo_queue);
    skb_queue_purge(&b.sk->sk_receive_queue);
}

// ---- time-wait ------------------------------------------------------------------------------------------

struct bare_tw {
    tw_sock *tw;
    bare_tw()
    {
        tw = static_cast<tw_sock *>(std::calloc(1, sizeof(tw_sock)));
        tw->__tw_common.skc_net = &init_net;
        refcount_set(&tw->__tw_common.skc_refcnt, 3);
        tw->tw_substate = TCP_TIME_WAIT;
        tw->tw_rcv_nxt = 5000;
        tw->tw_snd_nxt = 0xfffeffff; // + 65537 wraps to 0, which becomes 1
        tw->tw_rcv_wnd = 1000;
    }
    ~bare_tw() { std::free(tw); }
};

TEST_F(tcp_input, a_new_syn_to_a_time_wait_tuple_takes_isn_snd_nxt_plus_65537)
{
    bare_tw t;
    u32 isn = 0;
    drop_reason r = 0;
    segment syn(TCPHDR_SYN, {});
    TCP_SKB_CB(syn.skb)->seq = 6000;
    TCP_SKB_CB(syn.skb)->end_seq = 6001;
    EXPECT_EQ(tcp_timewait_state_process(t.tw, syn.skb, tcp_hdr(syn.skb), &isn, &r), TCP_TW_SYN);
    EXPECT_EQ(isn, 1u);
    t.tw->tw_snd_nxt = 100;
    EXPECT_EQ(tcp_timewait_state_process(t.tw, syn.skb, tcp_hdr(syn.skb), &isn, &r), TCP_TW_SYN);
    EXPECT_EQ(isn, 100u + 65537u);
    // A SYN at an old sequence without a newer timestamp is answered with an ACK.
    TCP_SKB_CB(syn.skb)->seq = 4000;
    TCP_SKB_CB(syn.skb)->end_seq = 4001;
    init_net.ipv4.sysctl_tcp_invalid_ratelimit = 0;
    EXPECT_EQ(tcp_timewait_state_process(t.tw, syn.skb, tcp_hdr(syn.skb), &isn, &r), TCP_TW_ACK_OOW);
}

TEST_F(tcp_input, rst_in_time_wait_is_ignored_with_rfc1337)
{
    bare_tw t;
    u32 isn = 0;
    drop_reason r = 0;
    init_net.ipv4.sysctl_tcp_rfc1337 = 1;
    segment rst(TCPHDR_RST, {});
    TCP_SKB_CB(rst.skb)->seq = TCP_SKB_CB(rst.skb)->end_seq = 5000;
    int refs = int(refcount_read(&t.tw->__tw_common.skc_refcnt));
    EXPECT_EQ(tcp_timewait_state_process(t.tw, rst.skb, tcp_hdr(rst.skb), &isn, &r), TCP_TW_SUCCESS);
    // Kept: only the lookup reference was released.
    EXPECT_EQ(int(refcount_read(&t.tw->__tw_common.skc_refcnt)), refs - 1);
}

// ---- real sockets on "lo" ------------------------------------------------------------------------------

const u32 LO = u32(127) | u32(1) << 24;

sockaddr_in sin_of(u32 wire, u16 port)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = cpu_to_be16(port).raw;
    s.sin_addr = wire;
    return s;
}

class tcp_conn : public tcp_input {
protected:
    std::vector<int> fds;
    void SetUp() override
    {
        tcp_input::SetUp();
        net_device *lo = init_net.loopback_dev;
        rtnl_lock();
        if (!(lo->flags & IFF_UP))
            ASSERT_EQ(dev_open(lo, nullptr), 0);
        rtnl_unlock();
    }
    void TearDown() override
    {
        for (int fd : fds)
            close_now(fd);
        msleep(10);
        tcp_input::TearDown();
    }
    int tcp_fd(int flags = 0)
    {
        int fd = __sys_socket(AF_INET, SOCK_STREAM | O_NONBLOCK | flags, IPPROTO_TCP);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    int listener(u16 port, int backlog)
    {
        int l = tcp_fd(O_NONBLOCK);
        EXPECT_EQ(__sys_bind(l, uput(sin_of(LO, port)), int(sizeof(sockaddr_in))), 0);
        EXPECT_EQ(__sys_listen(l, backlog), 0);
        return l;
    }
    // The test thread cannot sleep in connect: a non-blocking connect, then time for the handshake.
    int connect_to(int fd, u16 port)
    {
        int r = __sys_connect(fd, uput(sin_of(LO, port)), int(sizeof(sockaddr_in)));
        msleep(5);
        if (r == -EINPROGRESS) {
            int err = getint(fd, SO_ERROR);
            r = err ? -err : 0;
        }
        return r;
    }
    int accept_one(int l)
    {
        int a = __sys_accept4(l, nullptr, nullptr, 0);
        if (a >= 0)
            fds.push_back(a);
        return a;
    }
};

TEST_F(tcp_conn, connect_and_accept_complete_both_ends_established)
{
    int l = listener(26001, 4);
    unsigned long passive = tcp_mib(TCP_MIB_PASSIVEOPENS);
    int c = tcp_fd();
    ASSERT_EQ(connect_to(c, 26001), 0);
    int a = accept_one(l);
    ASSERT_GE(a, 0);
    EXPECT_EQ(sock_of(c)->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(sock_of(a)->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_mib(TCP_MIB_PASSIVEOPENS) - passive, 1u);
    // The two ends agree on the sequence numbers of the handshake.
    tcp_sock *ct = tcp_sk(sock_of(c)), *at = tcp_sk(sock_of(a));
    EXPECT_EQ(ct->rcv_nxt, at->snd_nxt);
    EXPECT_EQ(at->rcv_nxt, ct->snd_nxt);
    EXPECT_EQ(ct->snd_una, ct->snd_nxt);
    EXPECT_EQ(ct->rx_opts.timestamps_ok, 1);
    EXPECT_EQ(at->rx_opts.sack_ok, 1);
    EXPECT_EQ(ct->rx_opts.snd_wscale, at->rx_opts.rcv_wscale);
}

TEST_F(tcp_conn, ip_options_on_a_connection_take_their_room_from_its_segments)
{
    int l = listener(26011, 4);
    int c = tcp_fd();
    ASSERT_EQ(connect_to(c, 26011), 0);
    sock *sk = sock_of(c);
    // The MSS a 1500-byte path leaves (on "lo" the window bounds the current MSS instead).
    const int mss1500 = tcp_mtu_to_mss(sk, 1500);
    EXPECT_EQ(inet_csk(sk)->icsk_ext_hdr_len, 0u);
    // A record-route option with one slot: 8 bytes of every segment's header.
    const u8 rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
    ASSERT_EQ(__sys_setsockopt(c, IPPROTO_IP, IP_OPTIONS, test_user::place(rr, sizeof(rr)), int(sizeof(rr))), 0);
    EXPECT_EQ(inet_csk(sk)->icsk_ext_hdr_len, 8u);
    EXPECT_EQ(tcp_mtu_to_mss(sk, 1500), mss1500 - 8);
    // Cleared again: the whole MSS back.
    ASSERT_EQ(__sys_setsockopt(c, IPPROTO_IP, IP_OPTIONS, test_user::place(rr, 0), 0), 0);
    EXPECT_EQ(inet_csk(sk)->icsk_ext_hdr_len, 0u);
    EXPECT_EQ(tcp_mtu_to_mss(sk, 1500), mss1500);
    (void)l;
}

TEST_F(tcp_conn, connect_to_a_closed_port_is_refused)
{
    int c = tcp_fd();
    unsigned long rsts = tcp_mib(TCP_MIB_OUTRSTS);
    EXPECT_EQ(connect_to(c, 26002), -ECONNREFUSED);
    EXPECT_EQ(tcp_mib(TCP_MIB_OUTRSTS) - rsts, 1u);
    EXPECT_EQ(sock_of(c)->sk_state, TCP_CLOSE);
}

TEST_F(tcp_conn, accept_on_a_non_listening_socket_is_einval)
{
    int s = tcp_fd();
    EXPECT_EQ(__sys_accept4(s, nullptr, nullptr, 0), -EINVAL);
    // A bad address buffer is -EFAULT.
    int l = listener(26007, 4);
    int c = tcp_fd();
    ASSERT_EQ(connect_to(c, 26007), 0);
    int len = int(sizeof(sockaddr_in));
    EXPECT_EQ(__sys_accept4(l, reinterpret_cast<void *>(16), static_cast<int *>(uput(len)), 0), -EFAULT);
    // The connection stays queued for the next accept.
    EXPECT_GE(accept_one(l), 0);
}

TEST_F(tcp_conn, close_with_one_unread_byte_resets_and_counts_abort_on_close)
{
    int l = listener(26003, 4);
    int c = tcp_fd();
    ASSERT_EQ(connect_to(c, 26003), 0);
    int a = accept_one(l);
    ASSERT_GE(a, 0);
    // One byte the reader never took, on the accepted end's receive queue.
    sock *ask = sock_of(a);
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    skb_put(skb, 1)[0] = 'x';
    std::memset(skb->cb, 0, sizeof(skb->cb));
    TCP_SKB_CB(skb)->seq = tcp_sk(ask)->rcv_nxt;
    TCP_SKB_CB(skb)->end_seq = tcp_sk(ask)->rcv_nxt + 1;
    lock_sock(ask);
    bool stolen;
    if (tcp_queue_rcv(ask, skb, &stolen))
        kfree_skb_partial(skb, stolen);
    release_sock(ask);
    unsigned long aborts = ext_mib(EXT_MIB_TCPABORTONCLOSE), rsts = tcp_mib(TCP_MIB_OUTRSTS);
    sock *csk = sock_of(c);
    sock_hold(csk);
    close_now(a);
    fds.erase(std::find(fds.begin(), fds.end(), a));
    msleep(10);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPABORTONCLOSE) - aborts, 1u);
    EXPECT_EQ(tcp_mib(TCP_MIB_OUTRSTS) - rsts, 1u);
    // The peer took the reset.
    EXPECT_EQ(csk->sk_state, TCP_CLOSE);
    EXPECT_EQ(csk->sk_err, ECONNRESET);
    sock_put(csk);
}

TEST_F(tcp_conn, close_with_linger_0_resets_and_counts_abort_on_data)
{
    int l = listener(26004, 4);
    int c = tcp_fd();
    ASSERT_EQ(connect_to(c, 26004), 0);
    int a = accept_one(l);
    ASSERT_GE(a, 0);
    struct {
        int on, secs;
    } lg = {1, 0};
    ASSERT_EQ(setopt(c, SO_LINGER, lg), 0);
    unsigned long aborts = ext_mib(EXT_MIB_TCPABORTONDATA);
    sock *ask = sock_of(a);
    sock_hold(ask);
    close_now(c);
    fds.erase(std::find(fds.begin(), fds.end(), c));
    msleep(10);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPABORTONDATA) - aborts, 1u);
    EXPECT_EQ(ask->sk_state, TCP_CLOSE);
    sock_put(ask);
}

TEST_F(tcp_conn, orderly_close_leaves_the_client_tuple_in_time_wait)
{
    int l = listener(26005, 4);
    int c = tcp_fd();
    ASSERT_EQ(connect_to(c, 26005), 0);
    int a = accept_one(l);
    ASSERT_GE(a, 0);
    sock *ask = sock_of(a);
    sock_hold(ask);
    int tw = int(refcount_read(&init_net.ipv4.tcp_death_row->tw_refcount));
    close_now(c);
    fds.erase(std::find(fds.begin(), fds.end(), c));
    msleep(10);
    // The server saw the FIN: readable, hung up for reading.
    EXPECT_EQ(ask->sk_state, TCP_CLOSE_WAIT);
    EXPECT_TRUE(ask->sk_shutdown & RCV_SHUTDOWN);
    close_now(a);
    fds.erase(std::find(fds.begin(), fds.end(), a));
    msleep(10);
    // The client's end waits out its 60 s as a time-wait entry; its ACK of the server's FIN
    // closes the server's end.
    EXPECT_EQ(int(refcount_read(&init_net.ipv4.tcp_death_row->tw_refcount)), tw + 1);
    EXPECT_EQ(ask->sk_state, TCP_CLOSE);
    sock_put(ask);
}

TEST_F(tcp_conn, shutdown_in_syn_sent_closes_without_a_fin)
{
    // 10.9.9.7 through "lo": the SYN loops back and is not for this host, so nobody answers.
    net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    fib_config cfg = {};
    cfg.fc_dst = u32(10) | u32(9) << 8 | u32(9) << 16;
    cfg.fc_dst_len = 24;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_scope = RT_SCOPE_LINK;
    cfg.fc_oif = lo->ifindex;
    cfg.fc_protocol = RTPROT_BOOT;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_REPLACE;
    cfg.fc_nlinfo.nl_net = &init_net;
    fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
    ASSERT_NE(tb, nullptr);
    ASSERT_EQ(fib_table_insert(&init_net, tb, &cfg, nullptr), 0);
    rtnl_unlock();
    int c = tcp_fd(O_NONBLOCK);
    sockaddr_in to = sin_of(u32(10) | u32(9) << 8 | u32(9) << 16 | u32(7) << 24, 80);
    ASSERT_EQ(__sys_connect(c, uput(to), int(sizeof(to))), -EINPROGRESS);
    EXPECT_EQ(sock_of(c)->sk_state, TCP_SYN_SENT);
    unsigned long out = tcp_mib(TCP_MIB_OUTSEGS);
    EXPECT_EQ(__sys_shutdown(c, 1 /* SHUT_WR */), 0);
    EXPECT_EQ(sock_of(c)->sk_state, TCP_CLOSE);
    EXPECT_EQ(tcp_mib(TCP_MIB_OUTSEGS), out) << "no FIN left";
}

TEST_F(tcp_conn, abort_of_a_closed_socket_is_enoent_and_disconnect_moves_the_sequence_space)
{
    int s = tcp_fd();
    EXPECT_EQ(tcp_abort(sock_of(s), ECONNABORTED), -ENOENT);
    sock *sk = sock_of(s);
    tcp_sock *tp = tcp_sk(sk);
    lock_sock(sk);
    tp->write_end_seq = 1000;
    tp->peer_max_window = 5000;
    EXPECT_EQ(tcp_disconnect(sk, 0), 0);
    release_sock(sk);
    EXPECT_EQ(tp->write_end_seq, 1000u + 5000u + 2u);
    EXPECT_EQ(tp->cwnd, TCP_INIT_CWND);
    EXPECT_EQ(inet_csk(sk)->icsk_rto, TCP_TIMEOUT_INIT);
}

TEST_F(tcp_conn, a_listener_with_backlog_0_counts_listen_overflows_for_the_third_client)
{
    int l = listener(26006, 0);
    unsigned long overflows = ext_mib(EXT_MIB_LISTENOVERFLOWS);
    int c1 = tcp_fd(O_NONBLOCK), c2 = tcp_fd(O_NONBLOCK), c3 = tcp_fd(O_NONBLOCK);
    for (int c : {c1, c2, c3}) {
        int r = __sys_connect(c, uput(sin_of(LO, 26006)), int(sizeof(sockaddr_in)));
        EXPECT_EQ(r, -EINPROGRESS);
        msleep(5);
    }
    EXPECT_GE(ext_mib(EXT_MIB_LISTENOVERFLOWS) - overflows, 1u);
    (void)l;
}

} // namespace
