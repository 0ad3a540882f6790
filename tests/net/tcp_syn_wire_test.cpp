// TCP's active open and transmission on the real packet path: a socket connects to 10.9.9.0/24, routed through
// "lo" so that the looped SYNs are not for this host and stay unanswered, while a tap on "lo"
// records every outgoing frame with the (virtual) time it left.  The SYN's header and options,
// the retransmission schedule with its linear timeouts and the give-up time, the ECN SYN
// fallbacks (classic ECN loses ECE and CWR at the first retransmission, AccECN keeps AE, CWR
// and ECE once) and the counters are checked against the schedule worked out from the rules.
// A connecting socket is then put by hand into the state a finished handshake leaves (no peer
// answers here), with data queued in page fragments as the send path queues it, to show the
// transmit gates (the half-window quota, Nagle with Minshall), the ACK's acceptable sequence
// against a closed window, the urgent pointer's 0xFFFF rule, the FIN under memory pressure and
// retransmission's trimming, window fitting, cutting and merging, on the wire.
#include "net/sock_family.h"
#include "net/ip_env.h"
#include "net/netdev_env.h"

#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/route.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/inet_sock.h>
#include <vorel/ip_fib.h>
#include <vorel/jiffies.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/rtnetlink.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_skb.h>

#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;

struct wire_segment {
    unsigned long at; // jiffies
    u32 daddr;
    u16 sport, dport;
    u32 seq;
    u16 flags;
    unsigned doff;
    u16 urg;
    u32 payload;
    std::vector<u8> options;
};
std::vector<wire_segment> wire;

int tap_rcv(skbuff *skb, net_device *, packet_type *, net_device *)
{
    if (skb->pkttype == PACKET_OUTGOING && skb_linearize(skb) == 0) {
        const u8 *ip = skb_mac_header(skb) + ETH_HLEN;
        if (ip[9] == IPPROTO_TCP) {
            const u8 *th = ip + (ip[0] & 15) * 4;
            wire_segment s;
            s.at = jiffies;
            std::memcpy(&s.daddr, ip + 16, 4);
            s.sport = u16(th[0] << 8 | th[1]);
            s.dport = u16(th[2] << 8 | th[3]);
            s.seq = get_unaligned_be32(th + 4);
            s.flags = u16((th[12] << 8 | th[13]) & 0x1ff);
            s.doff = th[12] >> 4;
            s.urg = u16(th[18] << 8 | th[19]);
            s.payload = u32((ip[2] << 8 | ip[3]) - (ip[0] & 15) * 4 - s.doff * 4);
            s.options.assign(th + 20, th + s.doff * 4);
            wire.push_back(s);
        }
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

u32 wire_ip(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }
u16 nbo16(u16 v) { return cpu_to_be16(v).raw; }

class tcp_syn_wire : public net_test::netdev_env {
protected:
    packet_type tap = {};
    netns_ipv4 saved = {};
    int fd = -1;

    void SetUp() override
    {
        netdev_env::SetUp();
        ip_test::ensure_inet();
        saved = init_net.ipv4;
        // The options every SYN here carries.
        init_net.ipv4.sysctl_tcp_timestamps = 1;
        init_net.ipv4.sysctl_tcp_window_scaling = 1;
        init_net.ipv4.sysctl_tcp_sack = 1;
        net_device *lo = init_net.loopback_dev;
        rtnl_lock();
        if (!(lo->flags & IFF_UP))
            ASSERT_EQ(dev_open(lo, nullptr), 0);
        fib_config c = {};
        c.fc_dst = wire_ip(10, 9, 9, 0);
        c.fc_dst_len = 24;
        c.fc_type = RTN_UNICAST;
        c.fc_scope = RT_SCOPE_LINK;
        c.fc_oif = lo->ifindex;
        c.fc_protocol = RTPROT_BOOT;
        c.fc_table = RT_TABLE_MAIN;
        c.fc_nlflags = NLM_F_CREATE | NLM_F_REPLACE;
        c.fc_nlinfo.nl_net = &init_net;
        fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
        ASSERT_NE(tb, nullptr);
        ASSERT_EQ(fib_table_insert(&init_net, tb, &c, nullptr), 0);
        rtnl_unlock();
        tap.type = cpu_to_be16(ETH_P_ALL);
        tap.dev = lo;
        tap.rcv = tap_rcv;
        dev_add_pack(&tap);
        wire.clear();
    }
    void TearDown() override
    {
        if (fd >= 0)
            close_now(fd);
        dev_remove_pack(&tap);
        init_net.ipv4.sysctl_tcp_syn_retries = saved.sysctl_tcp_syn_retries;
        init_net.ipv4.sysctl_tcp_ecn = saved.sysctl_tcp_ecn;
        init_net.ipv4.sysctl_tcp_timestamps = saved.sysctl_tcp_timestamps;
        init_net.ipv4.sysctl_tcp_window_scaling = saved.sysctl_tcp_window_scaling;
        init_net.ipv4.sysctl_tcp_sack = saved.sysctl_tcp_sack;
        wire.clear();
        netdev_env::TearDown();
    }

    // A non-blocking connect to 10.9.9.host:80; its result.
    int connect_to(u8 host)
    {
        fd = __sys_socket(AF_INET, SOCK_STREAM | O_NONBLOCK, IPPROTO_TCP);
        EXPECT_GE(fd, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = nbo16(80);
        a.sin_addr = wire_ip(10, 9, 9, host);
        return __sys_connect(fd, uput(a), int(sizeof(a)));
    }
    std::vector<wire_segment> syns_to(u8 host) const
    {
        std::vector<wire_segment> out;
        for (const auto &s : wire)
            if (s.daddr == wire_ip(10, 9, 9, host) && (s.flags & TCPHDR_SYN))
                out.push_back(s);
        return out;
    }
    int sock_error()
    {
        int err = 0;
        int len = sizeof(err);
        void *uv = uput(err);
        void *ul = uput(len);
        EXPECT_EQ(__sys_getsockopt(fd, SOL_SOCKET, SO_ERROR, static_cast<char *>(uv), static_cast<int *>(ul)), 0);
        std::memcpy(&err, test_user::read(uv, sizeof(err)).data(), sizeof(err));
        return err;
    }
};

unsigned long tcp_mib(int field) { return snmp_fold_field(init_net.ipv4.mib.tcp_statistics, field); }

TEST_F(tcp_syn_wire, syn_header_options_and_the_schedule_to_the_timeout)
{
    init_net.ipv4.sysctl_tcp_syn_retries = 2;
    unsigned long opens = tcp_mib(TCP_MIB_ACTIVEOPENS), retrans = tcp_mib(TCP_MIB_RETRANSSEGS);
    unsigned long t0 = jiffies;
    ASSERT_EQ(connect_to(5), -EINPROGRESS);
    EXPECT_EQ(tcp_mib(TCP_MIB_ACTIVEOPENS) - opens, 1u);
    msleep(12000);
    auto syns = syns_to(5);
    // A SYN at 0, linear retransmissions at 1..5 s (four timeouts keep the initial RTO),
    // then 7 s; the timeout at 11 s finds 2 + 4 retransmissions done and ends the attempt.
    // Each interval is a timer of its own, so the lateness of each adds up.
    const unsigned long at[] = {0, 1000, 2000, 3000, 4000, 5000, 7000};
    ASSERT_EQ(syns.size(), std::size(at));
    for (size_t i = 0; i < syns.size(); i++) {
        SCOPED_TRACE(i);
        // The timer wheel may fire a timer late by its level's granularity (1/16 or less
        // of the delay at these lengths), never early.
        EXPECT_GE(syns[i].at - t0, at[i]);
        EXPECT_LE(syns[i].at - t0, at[i] + at[i] / 16 + 2);
        EXPECT_EQ(syns[i].seq, syns[0].seq);
        EXPECT_EQ(syns[i].sport, syns[0].sport);
        EXPECT_EQ(syns[i].flags, TCPHDR_SYN);
        EXPECT_EQ(syns[i].doff, 10u);
        ASSERT_EQ(syns[i].options.size(), 20u);
        // MSS: lo's MTU 65536 less 40, at most 65535 - 40.
        EXPECT_EQ(std::vector<u8>(syns[i].options.begin(), syns[i].options.begin() + 8),
                  (std::vector<u8>{2, 4, 0xff, 0xd7, 4, 2, 8, 10}));
        EXPECT_EQ(get_unaligned_be32(&syns[i].options[12]), 0u) << "nothing to echo yet";
        EXPECT_EQ(syns[i].options[16], 1);
        EXPECT_EQ(syns[i].options[17], 3);
        EXPECT_EQ(syns[i].options[18], 3);
    }
    EXPECT_EQ(syns[0].sport % 2, 0) << "connects take even ports";
    EXPECT_EQ(sock_error(), ETIMEDOUT);
    EXPECT_EQ(tcp_mib(TCP_MIB_RETRANSSEGS) - retrans, 6u);
}

TEST_F(tcp_syn_wire, ecn_syns_fall_back_after_their_first_or_second_retransmission)
{
    struct ecn_case {
        u8 setting;
        u16 first, second, third;
    } cases[] = {
        {1, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, TCPHDR_SYN, TCPHDR_SYN},
        {3, TCPHDR_SYN | TCPHDR_AE | TCPHDR_ECE | TCPHDR_CWR, TCPHDR_SYN | TCPHDR_AE | TCPHDR_ECE | TCPHDR_CWR,
         TCPHDR_SYN},
        {2, TCPHDR_SYN, TCPHDR_SYN, TCPHDR_SYN},
    };
    u8 host = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.setting));
        init_net.ipv4.sysctl_tcp_ecn = c.setting;
        ASSERT_EQ(connect_to(host), -EINPROGRESS);
        msleep(2500);
        auto syns = syns_to(host);
        ASSERT_GE(syns.size(), 3u);
        EXPECT_EQ(syns[0].flags, c.first);
        EXPECT_EQ(syns[1].flags, c.second);
        EXPECT_EQ(syns[2].flags, c.third);
        close_now(fd);
        fd = -1;
        host++;
    }
}

// ---- an established connection with nobody at the other end --------------------------------------

// The payload of queued buffers comes from this page.
page *payload_page()
{
    static page *pg = alloc_page(GFP_KERNEL);
    return pg;
}

class tcp_est_wire : public tcp_syn_wire {
protected:
    sock *sk = nullptr;
    tcp_sock *tp = nullptr;
    static constexpr u32 MSS = 1000;

    // Connects to 10.9.9.host and takes the socket to ESTABLISHED as if the peer had answered
    // with a window of wnd bytes; the SYN is acknowledged and gone.
    void establish(u8 host, u32 wnd = 64000)
    {
        if (fd >= 0) {
            lock_sock(sk);
            tcp_clear_xmit_timers(sk);
            release_sock(sk);
            close_now(fd);
            fd = -1;
        }
        ASSERT_EQ(connect_to(host), -EINPROGRESS);
        struct file *f = fget(unsigned(fd));
        sk = sock_from_file(f)->sk;
        fput(f);
        tp = tcp_sk(sk);
        lock_sock(sk);
        tcp_clear_xmit_timers(sk);
        inet_csk(sk)->icsk_pending = 0;
        tcp_rtx_queue_unlink_and_free(tcp_rtx_queue_head(sk), sk);
        tp->unacked_segs = 0;
        tp->snd_una = tp->snd_nxt;
        tp->snd_up = tp->snd_una;
        tp->snd_wnd = wnd;
        tp->cwnd = 10;
        tp->rx_opts.timestamps_ok = 0;
        tp->tcp_header_len = sizeof(tcphdr);
        tp->rx_opts.mss_limit = MSS;
        tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
        ASSERT_EQ(tp->cur_mss, MSS);
        sk->sk_pacing_rate = 10000000; // room for 10 segments per super-packet
        tcp_set_state(sk, TCP_ESTABLISHED);
        release_sock(sk);
        msleep(5); // the SYN's departure is old: no deferral waits for it
        wire.clear();
    }
    // Queues n bytes (in a page fragment) at the end of the send queue.
    skbuff *queue_data(u32 n, u16 flags = TCPHDR_ACK)
    {
        skbuff *skb = alloc_skb_fclone(MAX_TCP_HEADER, GFP_KERNEL);
        skb_reserve(skb, MAX_TCP_HEADER);
        // A page's worth per fragment at most.
        for (u32 off = 0, i = 0; off < n; off += 4096, i++) {
            u32 part = n - off < 4096 ? n - off : 4096;
            get_page(payload_page());
            skb_fill_page_desc(skb, i, payload_page(), 0, part);
        }
        skb->len += n;
        skb->data_len += n;
        skb->truesize += n;
        skb->ip_summed = CHECKSUM_PARTIAL;
        INIT_LIST_HEAD(tcp_skb_tsorted_anchor(skb));
        TCP_SKB_CB(skb)->seq = tp->write_end_seq;
        TCP_SKB_CB(skb)->end_seq = tp->write_end_seq + n;
        TCP_SKB_CB(skb)->tcp_flags = flags;
        sk->sk_wmem_queued += int(skb->truesize);
        tcp_add_write_queue_tail(sk, skb);
        tp->write_end_seq += n;
        return skb;
    }
    void TearDown() override
    {
        if (sk) {
            lock_sock(sk);
            tcp_clear_xmit_timers(sk);
            release_sock(sk);
        }
        tcp_syn_wire::TearDown();
    }
};

TEST_F(tcp_est_wire, quota_is_half_the_window_and_nagle_holds_a_small_segment_back)
{
    establish(40);
    u32 start = tp->snd_nxt;
    // cwnd 10 with 3 in flight: one super-packet of at most 5 segments, not 7.
    tp->unacked_segs = 3;
    lock_sock(sk);
    queue_data(10 * MSS);
    tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 1, GFP_KERNEL);
    release_sock(sk);
    EXPECT_EQ(tp->snd_nxt - start, 5 * MSS);
    ASSERT_NE(tcp_rtx_queue_head(sk), nullptr);
    EXPECT_EQ(tcp_skb_pcount(tcp_rtx_queue_tail(sk)), 5u);
    EXPECT_EQ(tp->unacked_segs, 8u);

    // A 100-byte segment behind an unacknowledged small one waits (Nagle with Minshall); a
    // full one does not; "push" sends the small one.
    establish(41);
    start = tp->snd_nxt;
    lock_sock(sk);
    queue_data(100);
    tcp_write_xmit(sk, MSS, 0, 0, GFP_KERNEL);
    EXPECT_EQ(tp->snd_nxt - start, 100u) << "nothing small is outstanding yet";
    queue_data(100);
    tcp_write_xmit(sk, MSS, 0, 0, GFP_KERNEL);
    EXPECT_EQ(tp->snd_nxt - start, 100u) << "the second small segment waits";
    tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_KERNEL);
    EXPECT_EQ(tp->snd_nxt - start, 200u);
    queue_data(MSS);
    tcp_write_xmit(sk, MSS, 0, 0, GFP_KERNEL);
    EXPECT_EQ(tp->snd_nxt - start, 200u + MSS) << "a full segment leaves behind a small one";
    release_sock(sk);
}

TEST_F(tcp_est_wire, retransmission_trims_fits_the_window_cuts_and_merges)
{
    establish(42);
    u32 start = tp->snd_nxt;
    lock_sock(sk);
    queue_data(MSS);
    tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_KERNEL);
    ASSERT_EQ(tp->snd_nxt - start, MSS);
    // 500 bytes acknowledged meanwhile: only the rest goes again, from seq + 500.
    msleep(1);
    tp->snd_una = start + 500;
    wire.clear();
    EXPECT_EQ(tcp_retransmit_skb(sk, tcp_rtx_queue_head(sk), 1), 0);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].seq - start, 500u);
    EXPECT_EQ(wire[0].payload, 500u);
    release_sock(sk);

    // A window shrunk to 0: the buffer at snd_una goes as a probe of one MSS.
    establish(43);
    start = tp->snd_nxt;
    lock_sock(sk);
    queue_data(3 * MSS);
    tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_KERNEL);
    ASSERT_EQ(tp->snd_nxt - start, 3 * MSS);
    msleep(1); // the first transmission has left the host
    tp->snd_wnd = 0;
    wire.clear();
    EXPECT_EQ(tcp_retransmit_skb(sk, tcp_rtx_queue_head(sk), 3), 0);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].seq, start);
    EXPECT_EQ(wire[0].payload, MSS);
    release_sock(sk);

    // Two MSS of window left: a three-segment buffer is cut at two.
    establish(47);
    start = tp->snd_nxt;
    lock_sock(sk);
    queue_data(3 * MSS);
    tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_KERNEL);
    ASSERT_EQ(tp->snd_nxt - start, 3 * MSS);
    msleep(1);
    tp->snd_wnd = 2 * MSS;
    wire.clear();
    EXPECT_EQ(tcp_retransmit_skb(sk, tcp_rtx_queue_head(sk), 3), 0);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].payload, 2 * MSS);
    EXPECT_EQ(tcp_rtx_queue_head(sk)->len, 2 * MSS);
    ASSERT_NE(skb_rb_next(tcp_rtx_queue_head(sk)), nullptr);
    EXPECT_EQ(skb_rb_next(tcp_rtx_queue_head(sk))->len, MSS) << "the rest stays on the tree";
    EXPECT_EQ(tp->unacked_segs, 3u);
    release_sock(sk);

    // Three 100-byte buffers go again as one 300-byte segment.
    establish(44);
    start = tp->snd_nxt;
    lock_sock(sk);
    for (int i = 0; i < 3; i++) {
        queue_data(100);
        tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_KERNEL);
    }
    ASSERT_EQ(tp->snd_nxt - start, 300u);
    msleep(1); // the clones have left the host
    wire.clear();
    EXPECT_EQ(tcp_retransmit_skb(sk, tcp_rtx_queue_head(sk), 1), 0);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].seq, start);
    EXPECT_EQ(wire[0].payload, 300u);
    EXPECT_EQ(skb_rb_next(tcp_rtx_queue_head(sk)), nullptr) << "the neighbours were merged";
    release_sock(sk);
}

// The scoreboard's repair bit marks data queued in repair mode: a retransmission sets the
// in-flight and ever-retransmitted bits only, and leaves the repair bit of restored data alone.
TEST_F(tcp_est_wire, retransmission_keeps_the_repair_bit_for_repaired_data)
{
    establish(48);
    lock_sock(sk);
    queue_data(MSS);
    tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_KERNEL);
    ASSERT_NE(tcp_rtx_queue_head(sk), nullptr);
    msleep(1);
    u32 retrans = tp->retrans_segs;
    EXPECT_EQ(tcp_retransmit_skb(sk, tcp_rtx_queue_head(sk), 1), 0);
    EXPECT_EQ(TCP_SKB_CB(tcp_rtx_queue_head(sk))->sacked, TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS);
    EXPECT_EQ(tp->retrans_segs, retrans + 1);
    release_sock(sk);

    // Data written in repair mode to the send queue is restored, not sent; its resend keeps the bit.
    establish(49);
    u32 start = tp->snd_nxt;
    tp->repair_mode = 1;
    tp->repair_target_queue = 2;
    static const char data[100] = {};
    ASSERT_EQ(__sys_sendto(fd, test_user::place(data, sizeof(data)), sizeof(data), 0, nullptr, 0), 100);
    EXPECT_TRUE(wire.empty());
    lock_sock(sk);
    tp->repair_mode = 0;
    tp->repair_target_queue = 0;
    skbuff *skb = tcp_rtx_queue_head(sk);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(TCP_SKB_CB(skb)->sacked, TCPCB_REPAIRED);
    msleep(1);
    EXPECT_EQ(tcp_retransmit_skb(sk, skb, 1), 0);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].seq, start);
    EXPECT_EQ(wire[0].payload, 100u);
    EXPECT_EQ(TCP_SKB_CB(skb)->sacked, TCPCB_REPAIRED | TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS);
    release_sock(sk);
}

TEST_F(tcp_est_wire, ack_sequence_against_a_closed_window_and_the_urgent_pointer)
{
    establish(45, 0);
    // snd_nxt three bytes past the window end: with scale 2 the ACK carries snd_nxt, with
    // scale 1 the window end.
    lock_sock(sk);
    tp->snd_una = tp->snd_nxt - 3;
    tp->snd_wnd = 0;
    tp->rx_opts.wscale_ok = 1;
    for (u8 scale : {2, 1}) {
        tp->rx_opts.rcv_wscale = scale;
        wire.clear();
        tcp_send_ack(sk);
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_EQ(wire[0].seq, scale == 2 ? tp->snd_nxt : tp->snd_una) << int(scale);
    }
    // 70000 bytes of urgent data ahead and seq + 0xFFFF past snd_nxt: URG with 0xFFFF.
    tp->snd_una = tp->snd_nxt;
    tp->snd_wnd = 64000;
    tp->snd_up = tp->snd_nxt + 70000;
    wire.clear();
    tcp_send_ack(sk);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_TRUE(wire[0].flags & TCPHDR_URG);
    EXPECT_EQ(wire[0].urg, 0xFFFF);
    tp->snd_up = tp->snd_nxt + 100;
    wire.clear();
    tcp_send_ack(sk);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].urg, 100);
    tp->snd_up = tp->snd_una;
    release_sock(sk);
}

TEST_F(tcp_est_wire, fin_under_memory_pressure_rides_on_the_last_sent_buffer)
{
    establish(46);
    u32 start = tp->snd_nxt;
    lock_sock(sk);
    queue_data(MSS);
    tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_KERNEL);
    wire.clear();
    unsigned long saved = tcp_pressure_start;
    tcp_pressure_start = jiffies | 1;
    tcp_send_fin(sk);
    tcp_pressure_start = saved;
    EXPECT_TRUE(wire.empty()) << "nothing is transmitted";
    EXPECT_EQ(tp->snd_nxt - start, MSS + 1);
    EXPECT_EQ(tp->write_end_seq - start, MSS + 1);
    skbuff *last = tcp_rtx_queue_tail(sk);
    EXPECT_TRUE(TCP_SKB_CB(last)->tcp_flags & TCPHDR_FIN);
    EXPECT_EQ(TCP_SKB_CB(last)->end_seq - start, MSS + 1);
    release_sock(sk);
}

// The departure times of the data segments on the wire, relative to t0.
std::vector<unsigned long> data_times(unsigned long t0)
{
    std::vector<unsigned long> out;
    for (const auto &s : wire)
        if (s.payload)
            out.push_back(s.at - t0);
    return out;
}

TEST_F(tcp_est_wire, thin_stream_keeps_a_linear_rto_for_six_retransmissions)
{
    establish(48);
    lock_sock(sk);
    tp->thin_linear_timeouts = 1;
    tp->ssthresh = 20; // past slow start
    tp->srtt_us = 100 * 1000 * 8; // 100 ms
    tp->rtt_var_us = 100 * 1000;  // RTO = SRTT + RTTVAR = 200 ms
    inet_csk(sk)->icsk_rto = 200;
    queue_data(100);
    unsigned long t0 = jiffies;
    tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_KERNEL);
    release_sock(sk);
    msleep(2700);
    // Seven timeouts at 200 ms each (the first from the initial RTO, six linear ones), then
    // exponential backoff from 200 ms: 400, 800.
    const unsigned long want[] = {0, 200, 400, 600, 800, 1000, 1200, 1400, 1800, 2600};
    auto got = data_times(t0);
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_GE(got[i], want[i]);
        EXPECT_LE(got[i], want[i] + want[i] / 8 + 2);
    }
    // Without the request the same stream backs off at once: 200, 400, 800 ms.
    establish(49);
    lock_sock(sk);
    tp->ssthresh = 20;
    tp->srtt_us = 100 * 1000 * 8;
    tp->rtt_var_us = 100 * 1000;
    inet_csk(sk)->icsk_rto = 200;
    queue_data(100);
    t0 = jiffies;
    tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_KERNEL);
    release_sock(sk);
    msleep(1500);
    got = data_times(t0);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_GE(got[3], 1400u);
    EXPECT_LE(got[3], 1400u + 1400u / 8 + 2);
}

TEST_F(tcp_est_wire, user_timeout_ends_the_connection_30_s_after_the_first_transmission)
{
    establish(50);
    lock_sock(sk);
    inet_csk(sk)->icsk_user_timeout = 30000;
    inet_csk(sk)->icsk_rto = 1000;
    queue_data(100);
    unsigned long t0 = jiffies;
    tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_KERNEL);
    release_sock(sk);
    msleep(29000);
    EXPECT_EQ(sk->sk_err, 0) << "still trying before 30 s";
    msleep(3000);
    EXPECT_EQ(sock_error(), ETIMEDOUT);
    // The last retransmission was cut to what the user timeout left: 1, 2, 4, 8 s, then the
    // remaining 15 s (timeouts at 1, 3, 7, 15 and 30 s).
    auto got = data_times(t0);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_LE(got.back(), 15000u + 15000u / 8);
    sk = nullptr;
}

TEST_F(tcp_est_wire, keepalive_timer_of_an_owned_socket_tries_again_in_50_ms)
{
    establish(51);
    sock_set_flag(sk, SOCK_KEEPOPEN);
    lock_sock(sk);
    tcp_reset_keepalive_timer(sk, 10);
    msleep(11); // fires while the test owns the socket
    timer_list *t = &inet_csk(sk)->icsk_keepalive_timer;
    EXPECT_TRUE(timer_pending(t));
    long left = long(t->expires - jiffies);
    EXPECT_GE(left, 45);
    EXPECT_LE(left, 50);
    release_sock(sk);
    inet_csk_delete_keepalive_timer(sk);
}

TEST_F(tcp_est_wire, a_delayed_ack_due_within_a_quarter_of_the_new_delay_goes_now)
{
    establish(52);
    lock_sock(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    icsk->icsk_ack.ato = 200;
    tcp_send_delayed_ack(sk); // armed 199 ms ahead (the cap: 200 ms minimum RTO less one)
    unsigned long expiry = icsk->icsk_ack.timeout;
    release_sock(sk);
    msleep(140);
    lock_sock(sk);
    icsk->icsk_ack.ato = 200;
    wire.clear();
    tcp_send_delayed_ack(sk); // 59 ms left, more than 199 / 4: the earlier expiry stays
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(icsk->icsk_ack.timeout, expiry);
    release_sock(sk);
    msleep(20);
    lock_sock(sk);
    icsk->icsk_ack.ato = 200;
    wire.clear();
    tcp_send_delayed_ack(sk); // 39 ms left, within 199 / 4: the ACK goes now
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].flags, TCPHDR_ACK);
    EXPECT_EQ(wire[0].payload, 0u);
    EXPECT_EQ(icsk->icsk_ack.pending & ICSK_ACK_SCHED, 0) << "sending the ACK clears the schedule";
    release_sock(sk);
}

TEST_F(tcp_syn_wire, a_syn_retransmitted_after_its_syn_was_acknowledged_drops_the_syn)
{
    ASSERT_EQ(connect_to(53), -EINPROGRESS);
    struct file *f = fget(unsigned(fd));
    sock *sk = sock_from_file(f)->sk;
    fput(f);
    tcp_sock *tp = tcp_sk(sk);
    lock_sock(sk);
    skbuff *syn = tcp_rtx_queue_head(sk);
    ASSERT_NE(syn, nullptr);
    u32 isn = TCP_SKB_CB(syn)->seq;
    tp->snd_una = isn + 1; // a simultaneous open acknowledged our SYN
    msleep(1);
    wire.clear();
    EXPECT_EQ(__tcp_retransmit_skb(sk, syn, 1), 0);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].seq, isn + 1);
    EXPECT_EQ(wire[0].flags & TCPHDR_SYN, 0);
    tcp_clear_xmit_timers(sk);
    release_sock(sk);
}

} // namespace

TEST_F(tcp_est_wire, a_large_tail_buffer_waits_for_a_due_ack_until_a_third_of_the_window_fits)
{
    // cwnd 30, a large peer window, 44 segments per super-packet, "tcp_tso_win_divisor" 3 and
    // a 20-segment buffer at the tail of the queue, the last departure recent.
    struct {
        u32 in_flight;
        unsigned long ack_due_us; // the oldest unacknowledged buffer's ACK is due in this long
        u32 sent_segs;
    } cases[] = {
        {21, 500, 0},  // room for 9 of 10 needed, the ACK within 1 ms: wait for it
        {20, 500, 10}, // room for 10, a third of the window: go
        {21, 5000, 9}, // room for 9 but the ACK is 5 ms away: go with what fits
    };
    u8 host = 60;
    const u8 divisor = init_net.ipv4.sysctl_tcp_tso_win_divisor;
    init_net.ipv4.sysctl_tcp_tso_win_divisor = 3;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in_flight);
        establish(host++, 1000000);
        lock_sock(sk);
        tp->cwnd = 30;
        sk->sk_pacing_rate = u64(44 * MSS) << sk->sk_pacing_shift;
        sk->sk_gso_max_segs = 64;
        ASSERT_EQ(tcp_tso_segs(sk, MSS), 44u);
        // One buffer on the retransmit tree stands for what is in flight.
        queue_data(MSS);
        tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 1, GFP_KERNEL);
        ASSERT_NE(tcp_rtx_queue_head(sk), nullptr);
        tp->unacked_segs = c.in_flight;
        tp->srtt_us = 10000 << 3; // 10 ms
        tcp_mstamp_refresh(tp);
        tcp_rtx_queue_head(sk)->timestamp = s64(tp->clock_cache_ns - 10000000 + c.ack_due_us * 1000);
        tp->departure_ns = tp->clock_cache_ns;
        u32 start = tp->snd_nxt;
        queue_data(20 * MSS);
        tcp_write_xmit(sk, MSS, 0, 0, GFP_KERNEL);
        EXPECT_EQ(tp->snd_nxt - start, c.sent_segs * MSS);
        tp->unacked_segs = 0;
        release_sock(sk);
    }
    init_net.ipv4.sysctl_tcp_tso_win_divisor = divisor;
}

TEST_F(tcp_est_wire, an_mtu_probe_is_sent_only_when_every_condition_holds)
{
    // Searching between MTUs 1040 and 1540 (MSS 1000 to 1500) for a peer taking 1460: the
    // probe is the MSS of MTU 1290, 1250 bytes, and needs that plus reorder_degree + 1 current
    // segments queued and in the window.
    const u32 probe = 1250;
    enum what { none, disabled, in_flight, not_open, small_cwnd, dsack, narrow, short_queue, small_window,
                linear_data, many_frags };
    struct {
        what c;
        bool probes;
    } cases[] = {
        {none, true},          {disabled, false},     {in_flight, false},    {not_open, false},
        {small_cwnd, false},   {dsack, false},        {narrow, false},       {short_queue, false},
        {small_window, false}, {linear_data, false},  {many_frags, false},
    };
    u8 host = 70;
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.c));
        establish(host++);
        lock_sock(sk);
        inet_conn_sock *icsk = inet_csk(sk);
        // The peer takes 1460-byte segments; the path is being searched from 1040 up.
        tp->rx_opts.mss_limit = 1460;
        tcp_current_mss(sk);
        icsk->icsk_mtup.enabled = 1;
        icsk->icsk_mtup.probe_size = 0;
        icsk->icsk_mtup.search_low = int(tcp_mss_to_mtu(sk, int(MSS)));
        icsk->icsk_mtup.search_high = icsk->icsk_mtup.search_low + 500;
        icsk->icsk_mtup.probe_timestamp = tcp_now();
        ASSERT_EQ(tcp_mtu_to_mss(sk, (icsk->icsk_mtup.search_low + icsk->icsk_mtup.search_high) / 2), int(probe));
        tp->cwnd = 20;
        const u32 needed = probe + (tp->reorder_degree + 1) * tp->cur_mss;
        u32 queued = needed + MSS;
        switch (c.c) {
        case disabled: icsk->icsk_mtup.enabled = 0; break;
        case in_flight: icsk->icsk_mtup.probe_size = 1100; break;
        case not_open: icsk->icsk_ca_state = TCP_CA_Disorder; break;
        case small_cwnd: tp->cwnd = 10; break;
        case dsack: tp->rx_opts.dsack = 1; break;
        case narrow: icsk->icsk_mtup.search_high = icsk->icsk_mtup.search_low + 4; break;
        case short_queue: queued = needed - 1; break;
        case small_window: tp->snd_wnd = needed - 1; break;
        default: break;
        }
        if (c.c == linear_data) {
            // A buffer whose bytes are in its linear area, first in the queue.
            skbuff *skb = alloc_skb_fclone(MAX_TCP_HEADER + 100, GFP_KERNEL);
            skb_reserve(skb, MAX_TCP_HEADER);
            std::memset(skb_put(skb, 100), 0, 100);
            skb->ip_summed = CHECKSUM_PARTIAL;
            INIT_LIST_HEAD(tcp_skb_tsorted_anchor(skb));
            TCP_SKB_CB(skb)->seq = tp->write_end_seq;
            TCP_SKB_CB(skb)->end_seq = tp->write_end_seq + 100;
            TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
            sk->sk_wmem_queued += int(skb->truesize);
            tcp_add_write_queue_tail(sk, skb);
            tp->write_end_seq += 100;
            queued -= 100;
        }
        if (c.c == many_frags) {
            // 70-byte buffers, each a fragment of its own: 18 of them to fill the probe.
            for (int i = 0; i < 18; i++)
                queue_data(70);
            queued -= 18 * 70;
        }
        while (queued) {
            u32 n = queued > MSS ? MSS : queued;
            queue_data(n);
            queued -= n;
        }
        u32 before = icsk->icsk_mtup.probe_size;
        wire.clear();
        tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_KERNEL);
        if (c.probes) {
            EXPECT_EQ(icsk->icsk_mtup.probe_size, tcp_mss_to_mtu(sk, int(probe)));
            ASSERT_FALSE(wire.empty());
            EXPECT_EQ(wire[0].payload, probe);
            EXPECT_EQ(tp->mtu_probe_end - tp->mtu_probe_start, probe);
        } else {
            EXPECT_EQ(icsk->icsk_mtup.probe_size, before);
            for (const auto &w : wire)
                EXPECT_NE(w.payload, probe);
        }
        icsk->icsk_ca_state = TCP_CA_Open;
        tp->rx_opts.dsack = 0;
        release_sock(sk);
    }
}
