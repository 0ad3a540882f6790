// Loss recovery on a sock whose retransmit queue holds a window of one-segment buffers: SACK
// blocks that are out of order, overlapping, beyond snd_nxt, empty or longer than the window;
// D-SACK undo and a dubious D-SACK; F-RTO's spurious-timeout undo; PRR's proportional step;
// three duplicate ACKs without SACK; the NewReno partial-ACK rule; RACK marking packets sent
// before a SACKed one once an RTT plus the reordering window has passed.  Expected values
// come from the rules (RFC 2018, 2883, 5682, 6582, 6937, 8985), not from the code.
#include "net/ip_env.h"
#include "net/netdev_env.h"

#include <uapi/vorel/snmp.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/jiffies.h>
#include <vorel/mm.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/skbuff.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_skb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

namespace {

using namespace vorel;

constexpr u32 MSS = 1000;
constexpr u32 ISS = 1000;

unsigned long ext_mib(int field) { return snmp_fold_field(init_net.ipv4.mib.net_statistics, field); }

// The byte at offset off of the stream the paged windows below send.
u8 stream_byte(u32 off) { return u8(off * 131u + (off >> 8) * 7u + 3u); }

// A buffer of the windows below: pcount segments of seglen bytes.
struct seg_spec {
    unsigned pcount, seglen;
};

// A connection with n one-segment buffers in flight from ISS, sent 10 µs apart starting at
// 1 s on the connection's clock; "now" is 1 s + 100 ms.  A paged window keeps its data in page
// fragments as the send path does (four segments' worth of the stream per page), so that
// SACKed buffers can be joined.
struct window_sock {
    tcp_sock *tp;
    sock *sk;
    std::vector<skbuff *> segs;
    std::vector<page *> pages;
    explicit window_sock(unsigned n, bool sack = true) : window_sock(std::vector<seg_spec>(n, {1, MSS}), sack, false)
    {
    }
    window_sock(const std::vector<seg_spec> &layout, bool sack, bool paged)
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
        inet_conn_sock *icsk = inet_csk(sk);
        icsk->icsk_af_ops = &tcp_ipv4_af_ops;
        icsk->icsk_ca_ops = &tcp_reno;
        icsk->icsk_rto = TCP_TIMEOUT_INIT;
        icsk->icsk_rto_min = TCP_RTO_MIN;
        icsk->icsk_rto_max = TCP_RTO_MAX;
        tcp_init_xmit_timers(sk);
        sk->sk_state = TCP_ESTABLISHED;
        tp->rx_opts.sack_ok = sack ? 1 : 0;
        tp->cur_mss = MSS;
        tp->peer_max_window = 64 * MSS;
        tp->reorder_degree = 3;
        tp->rack_reo_steps = 1;
        tp->cwnd = 20;
        tp->cwnd_clamp = ~0u;
        tp->ssthresh = 30;
        tp->snd_una = ISS;
        tp->srtt_us = 8 * 20000;
        tp->min_rtt_filter.s[0].v = 20000;
        tp->mstamp_us = 1100000;
        u32 off = 0, n = 0;
        for (unsigned i = 0; i < layout.size(); i++) {
            unsigned len = layout[i].pcount * layout[i].seglen;
            skbuff *skb = alloc_skb(64, GFP_KERNEL);
            TCP_SKB_CB(skb)->seq = ISS + off;
            TCP_SKB_CB(skb)->end_seq = ISS + off + len;
            TCP_SKB_CB(skb)->pcount = u16(layout[i].pcount);
            TCP_SKB_CB(skb)->pcount_mss = u16(layout[i].pcount > 1 ? layout[i].seglen : 0);
            TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
            if (paged) {
                for (u32 at = off; at < off + len;) {
                    u32 pg_index = at / (4 * MSS), in_pg = at % (4 * MSS);
                    while (pages.size() <= pg_index) {
                        page *pg = alloc_page(GFP_KERNEL);
                        u8 *d = static_cast<u8 *>(page_address(pg));
                        for (u32 b = 0; b < 4 * MSS; b++)
                            d[b] = stream_byte(u32(pages.size()) * 4 * MSS + b);
                        pages.push_back(pg);
                    }
                    u32 piece = std::min(off + len - at, 4 * MSS - in_pg);
                    get_page(pages[pg_index]);
                    skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, pages[pg_index], in_pg, piece, piece);
                    at += piece;
                }
                // Charged to the socket as queued data is.
                sk->sk_wmem_queued += int(skb->truesize);
                sk->sk_forward_alloc -= int(skb->truesize);
            } else {
                skb->len = len;
            }
            skb->timestamp = s64(1000000 + 10 * i) * 1000;
            tcp_rbtree_insert(&tp->rtx_queue, skb);
            list_add_tail(tcp_skb_tsorted_anchor(skb), &tp->sent_time_list);
            segs.push_back(skb);
            off += len;
            n += layout[i].pcount;
        }
        tp->snd_nxt = tp->write_end_seq = ISS + off;
        tp->unacked_segs = n;
        tp->total_retrans_segs = 0;
    }
    // Takes the first buffer off as a cumulative ACK of one segment would.
    void ack_first()
    {
        skbuff *skb = tcp_rtx_queue_head(sk);
        u8 s = TCP_SKB_CB(skb)->sacked;
        if (s & TCPCB_LOST)
            tp->lost_segs--;
        if (s & TCPCB_SACKED_RETRANS)
            tp->retrans_segs--;
        if (s & TCPCB_SACKED_ACKED)
            tp->sacked_segs--;
        tp->unacked_segs--;
        tp->snd_una = TCP_SKB_CB(skb)->end_seq;
        drop(skb);
    }
    void drop(skbuff *skb)
    {
        tcp_rtx_queue_unlink(skb, sk);
        list_del(tcp_skb_tsorted_anchor(skb));
        tcp_skb_tsorted_anchor_cleanup(skb);
        for (auto &p : segs)
            if (p == skb)
                p = nullptr;
        kfree_skb(skb);
    }
    ~window_sock()
    {
        tcp_clear_xmit_timers(sk);
        // SACK tagging may have merged buffers away: what is left is on the queue.
        while (skbuff *skb = tcp_rtx_queue_head(sk))
            drop(skb);
        for (page *pg : pages)
            put_page(pg);
        std::free(tp);
    }
    u8 bits(unsigned i) const { return TCP_SKB_CB(segs[i])->sacked; }
};

// An ACK of `ack` carrying SACK blocks (start, end) in this order.
struct sack_ack {
    skbuff *skb;
    sack_ack(u32 ack, const std::vector<std::pair<u32, u32>> &blocks)
    {
        unsigned int optlen = 2 + 2 + 8 * unsigned(blocks.size());
        optlen = (optlen + 3) & ~3u;
        skb = alloc_skb(64 + 40, GFP_KERNEL);
        skb_reserve(skb, 32);
        skb_reset_transport_header(skb);
        u8 *p = skb_put(skb, unsigned(sizeof(tcphdr)) + optlen);
        std::memset(p, 1, sizeof(tcphdr) + optlen);
        std::memset(p, 0, sizeof(tcphdr));
        u8 *o = p + sizeof(tcphdr);
        o[2] = 5;
        o[3] = u8(2 + 8 * blocks.size());
        for (size_t i = 0; i < blocks.size(); i++) {
            put_unaligned_be32(blocks[i].first, o + 4 + 8 * i);
            put_unaligned_be32(blocks[i].second, o + 8 + 8 * i);
        }
        tcphdr *th = reinterpret_cast<tcphdr *>(p);
        th->doff_flags = cpu_to_be16(u16((sizeof(tcphdr) + optlen) / 4 << 12 | TCPHDR_ACK));
        std::memset(skb->cb, 0, sizeof(skb->cb));
        TCP_SKB_CB(skb)->ack_seq = ack;
        TCP_SKB_CB(skb)->sacked = u8(sizeof(tcphdr) + 2);
        TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
    }
    ~sack_ack() { kfree_skb(skb); }
};

u32 seg(unsigned i) { return ISS + i * MSS; }

// The per-ACK tagging state with its rate sample, as the ACK path sets it up.
struct tag_state : sacktag_state {
    rate_sample rate_rec = {};
    tag_state() : sacktag_state{} { rate = &rate_rec; }
};

class tcp_recovery : public net_test::netdev_env {
protected:
    void SetUp() override
    {
        netdev_env::SetUp();
        ip_test::ensure_inet();
        frto = init_net.ipv4.sysctl_tcp_frto;
    }
    void TearDown() override
    {
        init_net.ipv4.sysctl_tcp_frto = frto;
        netdev_env::TearDown();
    }
    u8 frto;
};

TEST_F(tcp_recovery, bad_sack_blocks_are_discarded_and_counted)
{
    window_sock w(10);
    unsigned long discard = ext_mib(EXT_MIB_TCPSACKDISCARD);
    tag_state rs;
    // start ≥ end, beyond snd_nxt, start at snd_nxt: none of them tags anything.
    sack_ack a(ISS, {{seg(5), seg(5)}, {seg(8), seg(11)}, {seg(10), seg(12)}});
    int flag = tcp_sacktag_write_queue(w.sk, a.skb, ISS, &rs);
    EXPECT_EQ(flag & ack_data_sacked, 0);
    EXPECT_EQ(w.tp->sacked_segs, 0u);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPSACKDISCARD) - discard, 3u);
    for (unsigned i = 0; i < 10; i++)
        EXPECT_EQ(w.bits(i) & TCPCB_SACKED_ACKED, 0) << i;
}

TEST_F(tcp_recovery, out_of_order_and_overlapping_blocks_tag_their_union_once)
{
    window_sock w(10);
    tag_state rs;
    // [7,9) before [2,4), and [3,5) overlapping [2,4): segments 2, 3, 4, 7, 8.
    sack_ack a(ISS, {{seg(7), seg(9)}, {seg(2), seg(4)}, {seg(3), seg(5)}});
    int flag = tcp_sacktag_write_queue(w.sk, a.skb, ISS, &rs);
    EXPECT_NE(flag & ack_data_sacked, 0);
    EXPECT_EQ(w.tp->sacked_segs, 5u);
    for (unsigned i = 0; i < 10; i++)
        EXPECT_EQ((w.bits(i) & TCPCB_SACKED_ACKED) != 0, i == 2 || i == 3 || i == 4 || i == 7 || i == 8) << i;
    // The same blocks again change nothing.
    tcp_sacktag_write_queue(w.sk, a.skb, ISS, &rs);
    EXPECT_EQ(w.tp->sacked_segs, 5u);
    EXPECT_EQ(tcp_highest_sack_seq(w.tp), seg(9));
}

// Recovery after a fast retransmission of segment 0, which the peer had after all.
struct spurious_recovery : window_sock {
    spurious_recovery() : window_sock(20)
    {
        ack_first(); // segment 0 (and its retransmission) arrived
        w_set();
    }
    void w_set()
    {
        tcp_set_ca_state(sk, TCP_CA_Recovery);
        tp->total_retrans_segs = 1;
        tp->undo_start = ISS;
        tp->undo_retrans = 1;
        tp->saved_ssthresh = 30;
        tp->saved_cwnd = 20;
        tp->ssthresh = 10;
        tp->cwnd = 10;
        tp->high_seq = tp->snd_nxt;
        tp->first_retrans_time = 1;
    }
};

TEST_F(tcp_recovery, dsack_of_the_only_retransmission_undoes_the_reduction)
{
    spurious_recovery w;
    unsigned long undo = ext_mib(EXT_MIB_TCPDSACKUNDO), recv = ext_mib(EXT_MIB_TCPDSACKRECV);
    tag_state rs;
    sack_ack a(seg(1), {{seg(0), seg(1)}});
    int flag = tcp_sacktag_write_queue(w.sk, a.skb, seg(1), &rs);
    EXPECT_NE(flag & ack_dsacking, 0);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPDSACKRECV) - recv, 1u);
    EXPECT_EQ(w.tp->undo_retrans, 0);
    int rexmit = 0;
    tcp_fastretrans_alert(w.sk, seg(1), 1, &flag, &rexmit);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPDSACKUNDO) - undo, 1u);
    EXPECT_EQ(w.tp->ssthresh, 30u);
    EXPECT_EQ(w.tp->cwnd, 20u);
    EXPECT_NE(inet_csk(w.sk)->icsk_ca_state, TCP_CA_Recovery);
    EXPECT_EQ(w.tp->undo_start, 0u);
}

TEST_F(tcp_recovery, dsack_longer_than_the_largest_window_is_dubious)
{
    spurious_recovery w;
    w.tp->peer_max_window = MSS / 2;
    unsigned long dubious = ext_mib(EXT_MIB_TCPDSACKIGNOREDDUBIOUS), undo = ext_mib(EXT_MIB_TCPDSACKUNDO);
    tag_state rs;
    sack_ack a(seg(1), {{seg(0), seg(1)}});
    int flag = tcp_sacktag_write_queue(w.sk, a.skb, seg(1), &rs);
    EXPECT_EQ(flag & ack_dsacking, 0);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPDSACKIGNOREDDUBIOUS) - dubious, 1u);
    EXPECT_EQ(w.tp->undo_retrans, 1);
    int rexmit = 0;
    tcp_fastretrans_alert(w.sk, seg(1), 1, &flag, &rexmit);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPDSACKUNDO), undo);
    EXPECT_EQ(w.tp->ssthresh, 10u);
    // More D-SACKed segments than were ever retransmitted is dubious too.
    spurious_recovery w2;
    w2.tp->total_retrans_segs = 0;
    dubious = ext_mib(EXT_MIB_TCPDSACKIGNOREDDUBIOUS);
    tcp_sacktag_write_queue(w2.sk, a.skb, seg(1), &rs);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPDSACKIGNOREDDUBIOUS) - dubious, 1u);
}

// A D-SACK inside another block of the same ACK (RFC 2883 section 4.1.2: the duplicate arrived
// above a hole) proves one retransmission spurious: the undo count drops by one, however the
// blocks are ordered on the wire and whether the containing block starts with it or before it.
TEST_F(tcp_recovery, dsack_inside_another_block_counts_its_retransmission_once)
{
    struct dsack_case {
        const char *what;
        std::vector<std::pair<u32, u32>> blocks; // the D-SACK first, as the peer sends it
    };
    const dsack_case cases[] = {
        {"inside, later start", {{seg(4), seg(5)}, {seg(3), seg(7)}}},
        {"inside, same start", {{seg(3), seg(4)}, {seg(3), seg(7)}}},
        {"inside, same end", {{seg(6), seg(7)}, {seg(3), seg(7)}}},
        {"inside, other blocks around", {{seg(4), seg(5)}, {seg(3), seg(7)}, {seg(8), seg(9)}, {seg(1), seg(2)}}},
    };
    for (const auto &c : cases) {
        window_sock w(10);
        // Segments 3 to 6 were retransmitted (still counted in flight); two of them may be undone.
        for (unsigned i = 3; i <= 6; i++)
            TCP_SKB_CB(w.segs[i])->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
        w.tp->retrans_segs = 4;
        w.tp->total_retrans_segs = 4;
        w.tp->undo_start = ISS;
        w.tp->undo_retrans = 2;
        unsigned long ofo = ext_mib(EXT_MIB_TCPDSACKOFORECV);
        tag_state rs;
        sack_ack a(ISS, c.blocks);
        int flag = tcp_sacktag_write_queue(w.sk, a.skb, ISS, &rs);
        EXPECT_NE(flag & ack_dsacking, 0) << c.what;
        EXPECT_EQ(ext_mib(EXT_MIB_TCPDSACKOFORECV) - ofo, 1u) << c.what;
        EXPECT_EQ(w.tp->undo_retrans, 1) << c.what;
        // The containing block is SACKed whole; the D-SACKed segment is no longer in flight.
        for (unsigned i = 3; i <= 6; i++)
            EXPECT_NE(w.bits(i) & TCPCB_SACKED_ACKED, 0) << c.what << " segment " << i;
        EXPECT_EQ(w.tp->retrans_segs, 3u) << c.what;
    }
}

// Data restored in repair mode may have been sent before the connection was saved: the
// scoreboard counts it as retransmitted, as it does a buffer resent here.  A SACK of it is no
// sign of reordering and no proof that the original transmission arrived, an RTT below the
// path's minimum is not taken from it, and a D-SACK of it may undo a reduction.
TEST_F(tcp_recovery, data_restored_in_repair_mode_counts_as_retransmitted)
{
    struct bits_case {
        const char *what;
        u8 bits;
        bool retransmitted;
    };
    const bits_case cases[] = {
        {"never retransmitted", 0, false},
        {"restored in repair mode", TCPCB_REPAIRED, true},
        {"retransmitted before", TCPCB_EVER_RETRANS, true},
    };
    for (const auto &c : cases) {
        // Segment 2 SACKed 5 ms after it was sent (at 1 s + 20 µs), below the 20 ms minimum RTT.
        window_sock w(10);
        TCP_SKB_CB(w.segs[2])->sacked |= c.bits;
        w.tp->high_seq = w.tp->snd_nxt;
        w.tp->mstamp_us = 1000020 + 5000;
        tag_state rs;
        sack_ack a(ISS, {{seg(2), seg(3)}});
        int flag = tcp_sacktag_write_queue(w.sk, a.skb, ISS, &rs);
        EXPECT_NE(w.bits(2) & TCPCB_SACKED_ACKED, 0) << c.what;
        EXPECT_EQ((flag & ack_orig_sack_acked) != 0, !c.retransmitted) << c.what;
        EXPECT_EQ(rs.first_sack_time_us != 0, !c.retransmitted) << c.what;
        EXPECT_EQ(w.tp->rack_rtt_us, c.retransmitted ? 0u : 5000u) << c.what;

        // A D-SACK of segment 3, inside a block of 3 and 4, proves one retransmission spurious.
        window_sock d(10);
        TCP_SKB_CB(d.segs[3])->sacked |= c.bits;
        d.tp->total_retrans_segs = 1;
        d.tp->undo_start = ISS;
        d.tp->undo_retrans = 2;
        tag_state ds;
        sack_ack da(ISS, {{seg(3), seg(4)}, {seg(3), seg(5)}});
        flag = tcp_sacktag_write_queue(d.sk, da.skb, ISS, &ds);
        EXPECT_NE(flag & ack_dsacking, 0) << c.what;
        EXPECT_EQ(d.tp->undo_retrans, c.retransmitted ? 1 : 2) << c.what;
    }
}

TEST_F(tcp_recovery, frto_undoes_a_spurious_timeout_when_original_data_is_sacked)
{
    init_net.ipv4.sysctl_tcp_frto = 2;
    window_sock w(10);
    w.tp->first_retrans_time = 1;
    tcp_enter_loss(w.sk);
    EXPECT_EQ(inet_csk(w.sk)->icsk_ca_state, TCP_CA_Loss);
    EXPECT_EQ(w.tp->frto_active, 1);
    EXPECT_EQ(w.tp->ssthresh, 10u); // Reno: half of 20
    EXPECT_EQ(w.tp->saved_ssthresh, 30u);
    EXPECT_NE(w.bits(0) & TCPCB_LOST, 0) << "the head is marked lost";
    // The head is retransmitted; then a SACK of never-retransmitted segment 5 arrives.
    TCP_SKB_CB(w.segs[0])->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
    w.tp->retrans_segs = 1;
    w.tp->total_retrans_segs = 1;
    unsigned long spurious = ext_mib(EXT_MIB_TCPSPURIOUSRTOS), lossundo = ext_mib(EXT_MIB_TCPLOSSUNDO);
    tag_state rs;
    sack_ack a(ISS, {{seg(5), seg(6)}});
    int flag = tcp_sacktag_write_queue(w.sk, a.skb, ISS, &rs);
    EXPECT_NE(flag & ack_orig_sack_acked, 0);
    int rexmit = 0;
    tcp_fastretrans_alert(w.sk, ISS, 1, &flag, &rexmit);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPSPURIOUSRTOS) - spurious, 1u);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPLOSSUNDO) - lossundo, 1u);
    EXPECT_EQ(w.tp->ssthresh, 30u);
    EXPECT_EQ(w.tp->cwnd, 20u);
    EXPECT_NE(inet_csk(w.sk)->icsk_ca_state, TCP_CA_Loss);
    EXPECT_EQ(w.bits(0) & TCPCB_LOST, 0) << "loss marks are cleared";
}

TEST_F(tcp_recovery, prr_sends_in_proportion_while_above_ssthresh)
{
    window_sock w(19);
    w.tp->saved_cwnd = 20;
    w.tp->ssthresh = 10;
    struct {
        u32 prr_out, want_send;
    } cases[] = {{0, 2}, {1, 1}, {2, 0}};
    for (auto &c : cases) {
        w.tp->prr_delivered = 0;
        w.tp->prr_out = c.prr_out;
        // In flight 19 > ssthresh 10: ⌈10 × 4 / 20⌉ − prr_out.
        tcp_cwnd_reduction(w.sk, 4, 0, ack_data_acked);
        EXPECT_EQ(w.tp->cwnd, 19 + c.want_send) << c.prr_out;
    }
    // Below ssthresh: at least what was delivered, plus one for an advancing ACK, at most the gap.
    w.tp->unacked_segs = 6;
    w.tp->prr_delivered = 0;
    w.tp->prr_out = 0;
    tcp_cwnd_reduction(w.sk, 2, 0, ack_snd_una_advanced);
    EXPECT_EQ(w.tp->cwnd, 6u + 3u);
    w.tp->unacked_segs = 9;
    w.tp->prr_delivered = 0;
    tcp_cwnd_reduction(w.sk, 4, 0, ack_snd_una_advanced);
    EXPECT_EQ(w.tp->cwnd, 9u + 1u) << "limited to ssthresh − in flight";
}

TEST_F(tcp_recovery, three_duplicate_acks_without_sack_start_recovery)
{
    window_sock w(20, false);
    unsigned long reno = ext_mib(EXT_MIB_TCPRENORECOVERY);
    int rexmit = 0;
    for (int i = 0; i < 2; i++) {
        int flag = 0;
        tcp_fastretrans_alert(w.sk, ISS, 1, &flag, &rexmit);
        EXPECT_EQ(inet_csk(w.sk)->icsk_ca_state, TCP_CA_Disorder) << i;
        EXPECT_EQ(w.tp->lost_segs, 0u);
    }
    int flag = 0;
    tcp_fastretrans_alert(w.sk, ISS, 1, &flag, &rexmit);
    EXPECT_EQ(inet_csk(w.sk)->icsk_ca_state, TCP_CA_Recovery);
    EXPECT_EQ(w.tp->sacked_segs, 3u);
    EXPECT_NE(w.bits(0) & TCPCB_LOST, 0);
    EXPECT_EQ(w.tp->lost_segs, 1u);
    EXPECT_EQ(rexmit, 1);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPRENORECOVERY) - reno, 1u);
    EXPECT_EQ(w.tp->ssthresh, 10u);
    EXPECT_EQ(w.tp->high_seq, seg(20));
}

TEST_F(tcp_recovery, newreno_partial_acks_mark_each_hole_once)
{
    window_sock w(20, false);
    int rexmit = 0;
    for (int i = 0; i < 3; i++) {
        int flag = 0;
        tcp_fastretrans_alert(w.sk, ISS, 1, &flag, &rexmit);
    }
    ASSERT_EQ(inet_csk(w.sk)->icsk_ca_state, TCP_CA_Recovery);
    // The retransmission of segment 0 went out.
    TCP_SKB_CB(w.segs[0])->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
    w.tp->retrans_segs = 1;
    w.tp->first_retrans_time = 1;
    // A partial ACK (segment 0 only): segment 1 is the next hole.
    for (unsigned hole = 1; hole <= 3; hole++) {
        u32 prior = w.tp->snd_una;
        w.ack_first();
        tcp_remove_reno_sacks(w.sk, 1, false);
        int flag = ack_snd_una_advanced | ack_data_acked;
        rexmit = 0;
        tcp_fastretrans_alert(w.sk, prior, 0, &flag, &rexmit);
        EXPECT_EQ(inet_csk(w.sk)->icsk_ca_state, TCP_CA_Recovery) << hole;
        EXPECT_NE(w.bits(hole) & TCPCB_LOST, 0) << hole;
        EXPECT_EQ(w.bits(hole + 1) & TCPCB_LOST, 0) << hole;
        EXPECT_EQ(rexmit, 1);
        // A duplicate ACK does not mark the next one.
        flag = 0;
        tcp_fastretrans_alert(w.sk, w.tp->snd_una, 1, &flag, &rexmit);
        EXPECT_EQ(w.bits(hole + 1) & TCPCB_LOST, 0) << hole;
        TCP_SKB_CB(w.segs[hole])->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
        w.tp->retrans_segs++;
    }
}

TEST_F(tcp_recovery, rack_marks_earlier_packets_lost_once_an_rtt_and_the_window_passed)
{
    window_sock w(10);
    // Segment 5 SACKed 99.95 ms after it was sent: segments 0-4 were sent 10-50 µs before it,
    // and rack_rtt plus a window of min(1 × 20 ms / 4, 20 ms / 8) = 5 ms has not passed for
    // them yet (4.95-4.99 ms remain): the reordering timer waits.
    tag_state rs;
    sack_ack a(ISS, {{seg(5), seg(6)}});
    tcp_sacktag_write_queue(w.sk, a.skb, ISS, &rs);
    EXPECT_EQ(w.tp->rack_end_seq, seg(6));
    EXPECT_TRUE(tcp_rack_mark_lost(w.sk));
    EXPECT_EQ(w.tp->lost_segs, 0u);
    EXPECT_EQ(inet_csk(w.sk)->icsk_pending, ICSK_TIME_REO_TIMEOUT);
    // 6 ms later they are lost; 6-9 were sent after the reference and are not.
    w.tp->mstamp_us += 6000;
    u32 timeout = 0;
    tcp_rack_detect_loss(w.sk, &timeout);
    EXPECT_EQ(w.tp->lost_segs, 5u);
    for (unsigned i = 0; i < 10; i++)
        EXPECT_EQ((w.bits(i) & TCPCB_LOST) != 0, i < 5) << i;
    EXPECT_EQ(timeout, 0u);
}

TEST_F(tcp_recovery, tail_loss_probe_ack_repairing_a_loss_reduces_once)
{
    window_sock w(4);
    w.tp->tlp_end_seq = seg(4);
    w.tp->tlp_was_retrans = 1;
    unsigned long rec = ext_mib(EXT_MIB_TCPLOSSPROBERECOVERY);
    tcp_process_tlp_ack(w.sk, seg(4) + 1, ack_snd_una_advanced | ack_data_acked);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPLOSSPROBERECOVERY) - rec, 1u);
    EXPECT_EQ(w.tp->ssthresh, 10u);
    EXPECT_EQ(w.tp->cwnd, 10u);
    // A probe of new data acknowledged: no loss, nothing reduced.
    window_sock w2(4);
    w2.tp->tlp_end_seq = seg(4);
    rec = ext_mib(EXT_MIB_TCPLOSSPROBERECOVERY);
    tcp_process_tlp_ack(w2.sk, seg(4), ack_snd_una_advanced | ack_data_acked);
    EXPECT_EQ(w2.tp->tlp_end_seq, 0u);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPLOSSPROBERECOVERY), rec);
    EXPECT_EQ(w2.tp->cwnd, 20u);
}

} // namespace

namespace {

// The retransmit queue in order: (start, end, segments, scoreboard bits) of each buffer.
struct queued {
    u32 seq, end_seq;
    unsigned pcount;
    u8 sacked;
    bool operator==(const queued &o) const
    {
        return seq == o.seq && end_seq == o.end_seq && pcount == o.pcount && sacked == o.sacked;
    }
};
std::ostream &operator<<(std::ostream &os, const queued &q)
{
    return os << "[" << q.seq << "," << q.end_seq << ") x" << q.pcount << " bits " << unsigned(q.sacked);
}

std::vector<queued> queue_of(sock *sk)
{
    std::vector<queued> v;
    for (skbuff *skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb))
        v.push_back({TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, tcp_skb_pcount(skb), TCP_SKB_CB(skb)->sacked});
    return v;
}

// Every buffer's bytes, in queue order, are the stream's bytes at its sequence numbers.
void expect_stream_intact(sock *sk)
{
    u32 want_seq = ISS;
    for (skbuff *skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb)) {
        EXPECT_EQ(TCP_SKB_CB(skb)->seq, want_seq);
        EXPECT_EQ(skb_headlen(skb), 0u);
        u32 at = TCP_SKB_CB(skb)->seq - ISS, bad = 0;
        const skbuff_shared_info *sh = skb_shinfo(skb);
        u32 len = 0;
        for (unsigned i = 0; i < sh->nr_frags; i++) {
            const u8 *p = static_cast<const u8 *>(page_address(skb_frag_page(&sh->frags[i]))) + sh->frags[i].offset;
            for (u32 b = 0; b < sh->frags[i].len; b++)
                bad += p[b] != stream_byte(at + len + b);
            len += sh->frags[i].len;
        }
        EXPECT_EQ(len, skb->len);
        EXPECT_EQ(bad, 0u) << "bytes of the buffer at " << TCP_SKB_CB(skb)->seq;
        want_seq = TCP_SKB_CB(skb)->end_seq;
    }
}

// The queued buffer holding seq.
skbuff *buffer_at(sock *sk, u32 seq)
{
    for (skbuff *skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb))
        if (!after(TCP_SKB_CB(skb)->seq, seq) && after(TCP_SKB_CB(skb)->end_seq, seq))
            return skb;
    return nullptr;
}

struct shift_counts {
    unsigned long shifted, merged, fallback;
    static shift_counts now()
    {
        return {ext_mib(EXT_MIB_TCPSACKSHIFTED), ext_mib(EXT_MIB_TCPSACKMERGED), ext_mib(EXT_MIB_TCPSACKSHIFTFALLBACK)};
    }
    shift_counts since(const shift_counts &b) const
    {
        return {shifted - b.shifted, merged - b.merged, fallback - b.fallback};
    }
};

constexpr u8 SACKED = TCPCB_SACKED_ACKED;

TEST_F(tcp_recovery, sacked_neighbours_merge_into_one_buffer)
{
    window_sock w(std::vector<seg_spec>(10, {1, MSS}), true, true);
    tag_state rs;
    // Segment 2 alone: segment 1 before it is not SACKed, nothing to join.
    shift_counts c0 = shift_counts::now();
    sack_ack a1(ISS, {{seg(2), seg(3)}});
    tcp_sacktag_write_queue(w.sk, a1.skb, ISS, &rs);
    shift_counts d = shift_counts::now().since(c0);
    EXPECT_EQ(d.shifted, 0u);
    EXPECT_EQ(d.fallback, 1u);
    EXPECT_EQ(w.tp->sacked_segs, 1u);
    // Segments 3 and 4 join segment 2's buffer and their own buffers go.
    c0 = shift_counts::now();
    sack_ack a2(ISS, {{seg(2), seg(5)}});
    int flag = tcp_sacktag_write_queue(w.sk, a2.skb, ISS, &rs);
    d = shift_counts::now().since(c0);
    EXPECT_NE(flag & ack_data_sacked, 0);
    EXPECT_EQ(d.shifted, 2u);
    EXPECT_EQ(d.merged, 2u);
    std::vector<queued> want = {{seg(0), seg(1), 1, 0}, {seg(1), seg(2), 1, 0}, {seg(2), seg(5), 3, SACKED}};
    for (unsigned i = 5; i < 10; i++)
        want.push_back({seg(i), seg(i + 1), 1, 0});
    EXPECT_EQ(queue_of(w.sk), want);
    EXPECT_EQ(tcp_skb_mss(buffer_at(w.sk, seg(2))), MSS) << "the joined buffer keeps its segment size";
    EXPECT_EQ(w.tp->sacked_segs, 3u);
    EXPECT_EQ(w.tp->unacked_segs, 10u);
    EXPECT_EQ(tcp_highest_sack_seq(w.tp), seg(5));
    expect_stream_intact(w.sk);
    // Segment 6 SACKed on its own, then segment 5: 5 joins, and 6 (SACKed, same size) follows it.
    sack_ack a3(ISS, {{seg(6), seg(7)}, {seg(2), seg(5)}});
    tcp_sacktag_write_queue(w.sk, a3.skb, ISS, &rs);
    EXPECT_EQ(w.tp->sacked_segs, 4u);
    c0 = shift_counts::now();
    sack_ack a4(ISS, {{seg(2), seg(7)}});
    tcp_sacktag_write_queue(w.sk, a4.skb, ISS, &rs);
    d = shift_counts::now().since(c0);
    EXPECT_EQ(d.shifted, 2u);
    EXPECT_EQ(d.merged, 2u);
    want = {{seg(0), seg(1), 1, 0}, {seg(1), seg(2), 1, 0}, {seg(2), seg(7), 5, SACKED}};
    for (unsigned i = 7; i < 10; i++)
        want.push_back({seg(i), seg(i + 1), 1, 0});
    EXPECT_EQ(queue_of(w.sk), want);
    EXPECT_EQ(w.tp->sacked_segs, 5u);
    EXPECT_EQ(w.tp->unacked_segs, 10u);
    EXPECT_EQ(tcp_highest_sack_seq(w.tp), seg(7));
    expect_stream_intact(w.sk);
}

TEST_F(tcp_recovery, a_partly_sacked_buffer_shifts_its_whole_sacked_segments)
{
    // [0,1) [1,2) [2,6) in four segments, [6,7).
    window_sock w({{1, MSS}, {1, MSS}, {4, MSS}, {1, MSS}}, true, true);
    tag_state rs;
    sack_ack a1(ISS, {{seg(1), seg(2)}});
    tcp_sacktag_write_queue(w.sk, a1.skb, ISS, &rs);
    // The block covers segments 2, 3 and half of 4: two whole segments move.
    shift_counts c0 = shift_counts::now();
    sack_ack a2(ISS, {{seg(1), seg(4) + MSS / 2}});
    tcp_sacktag_write_queue(w.sk, a2.skb, ISS, &rs);
    shift_counts d = shift_counts::now().since(c0);
    EXPECT_EQ(d.shifted, 1u);
    EXPECT_EQ(d.merged, 0u);
    std::vector<queued> want = {
        {seg(0), seg(1), 1, 0}, {seg(1), seg(4), 3, SACKED}, {seg(4), seg(6), 2, 0}, {seg(6), seg(7), 1, 0}};
    EXPECT_EQ(queue_of(w.sk), want);
    EXPECT_EQ(w.tp->sacked_segs, 3u);
    EXPECT_EQ(w.tp->unacked_segs, 7u);
    EXPECT_EQ(tcp_highest_sack_seq(w.tp), seg(4));
    expect_stream_intact(w.sk);
}

TEST_F(tcp_recovery, buffers_that_cannot_be_joined_fall_back_to_tagging_in_place)
{
    struct fallback_case {
        const char *what;
        bool paged;
        std::vector<seg_spec> layout;
        // Applied after segment 1 was SACKed by the first ACK.  The last case is refused twice:
        // the buffer, and the tail the tagging split off it, whose neighbour is not SACKed.
        void (*prepare)(window_sock &w);
        std::vector<std::pair<u32, u32>> blocks;
        u32 tagged_seq; // a buffer starting here ends up SACKed
        unsigned fallbacks;
    };
    const std::vector<seg_spec> four(4, {1, MSS});
    const fallback_case cases[] = {
        {"data in the linear area", false, four, [](window_sock &) {}, {{seg(1), seg(3)}}, seg(2), 1},
        {"previous buffer also a retransmission in flight", true, four,
         [](window_sock &w) {
             TCP_SKB_CB(w.segs[1])->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
             w.tp->retrans_segs = 1;
             w.tp->total_retrans_segs = 1;
         },
         {{seg(1), seg(3)}}, seg(2), 1},
        {"previous buffer ends a record", true, four, [](window_sock &w) { TCP_SKB_CB(w.segs[1])->eor = 1; },
         {{seg(1), seg(3)}}, seg(2), 1},
        {"buffer is a retransmission in flight", true, four,
         [](window_sock &w) {
             TCP_SKB_CB(w.segs[2])->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
             w.tp->retrans_segs = 1;
             w.tp->total_retrans_segs = 1;
         },
         {{seg(1), seg(3)}}, seg(2), 1},
        {"different segment size", true, {{1, MSS}, {1, MSS}, {2, MSS / 2}, {1, MSS}}, [](window_sock &) {},
         {{seg(1), seg(3)}}, seg(2), 1},
        {"block starts inside the buffer", true, {{1, MSS}, {1, MSS}, {3, MSS}, {1, MSS}}, [](window_sock &) {},
         {{seg(3), seg(5)}, {seg(1), seg(2)}}, seg(3), 2},
    };
    for (const fallback_case &c : cases) {
        SCOPED_TRACE(c.what);
        window_sock w(c.layout, true, c.paged);
        tag_state rs;
        sack_ack a1(ISS, {{seg(1), seg(2)}});
        tcp_sacktag_write_queue(w.sk, a1.skb, ISS, &rs);
        ASSERT_EQ(w.tp->sacked_segs, 1u);
        c.prepare(w);
        u32 retrans = w.tp->retrans_segs;
        size_t buffers = queue_of(w.sk).size();
        shift_counts c0 = shift_counts::now();
        sack_ack a2(ISS, c.blocks);
        int flag = tcp_sacktag_write_queue(w.sk, a2.skb, ISS, &rs);
        shift_counts d = shift_counts::now().since(c0);
        EXPECT_NE(flag & ack_data_sacked, 0);
        EXPECT_EQ(d.shifted, 0u);
        EXPECT_EQ(d.merged, 0u);
        EXPECT_EQ(d.fallback, c.fallbacks);
        skbuff *t = buffer_at(w.sk, c.tagged_seq);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(TCP_SKB_CB(t)->seq, c.tagged_seq);
        EXPECT_NE(TCP_SKB_CB(t)->sacked & TCPCB_SACKED_ACKED, 0);
        EXPECT_EQ(w.tp->retrans_segs, retrans) << "a SACKed retransmission in flight stays counted";
        EXPECT_GE(queue_of(w.sk).size(), buffers) << "nothing was merged away";
    }
}

TEST_F(tcp_recovery, ranges_the_previous_ack_tagged_are_not_walked_again)
{
    window_sock w(10);
    tag_state rs;
    sack_ack a1(ISS, {{seg(2), seg(5)}});
    tcp_sacktag_write_queue(w.sk, a1.skb, ISS, &rs);
    ASSERT_EQ(w.tp->sacked_segs, 3u);
    // Take segment 3's mark away behind the scoreboard's back: a walk over [2,5) would put it back.
    TCP_SKB_CB(w.segs[3])->sacked &= u8(~TCPCB_SACKED_ACKED);
    w.tp->sacked_segs--;
    // The repeated block is skipped; the new one and the parts around the cached block are walked.
    sack_ack a2(ISS, {{seg(7), seg(8)}, {seg(2), seg(5)}});
    tcp_sacktag_write_queue(w.sk, a2.skb, ISS, &rs);
    sack_ack a3(ISS, {{seg(1), seg(6)}, {seg(7), seg(8)}});
    tcp_sacktag_write_queue(w.sk, a3.skb, ISS, &rs);
    for (unsigned i = 0; i < 10; i++)
        EXPECT_EQ((w.bits(i) & TCPCB_SACKED_ACKED) != 0, i == 1 || i == 2 || i == 4 || i == 5 || i == 7) << i;
    EXPECT_EQ(w.tp->sacked_segs, 5u);
    EXPECT_EQ(tcp_highest_sack_seq(w.tp), seg(8));
    // With nothing SACKed the cache is not trusted: the whole block is walked.
    for (unsigned i = 0; i < 10; i++)
        TCP_SKB_CB(w.segs[i])->sacked = 0;
    w.tp->sacked_segs = 0;
    tcp_sacktag_write_queue(w.sk, a3.skb, ISS, &rs);
    for (unsigned i = 0; i < 10; i++)
        EXPECT_EQ((w.bits(i) & TCPCB_SACKED_ACKED) != 0, (i >= 1 && i < 6) || i == 7) << i;
    EXPECT_EQ(w.tp->sacked_segs, 6u);
}

// A receiver gets 30 of segments 1-39 (segment 0 is lost) in random order and after each one
// reports up to four blocks, the one holding the newest segment first, as RFC 2018 asks.  After
// every ACK the scoreboard must hold exactly the union of all blocks reported so far, however
// the walk skipped and joined buffers, and the queue must still carry the stream's bytes.
TEST_F(tcp_recovery, scoreboard_matches_the_reported_blocks_over_many_acks)
{
    constexpr unsigned N = 40;
    window_sock w(std::vector<seg_spec>(N, {1, MSS}), true, true);
    std::vector<unsigned> order;
    for (unsigned i = 1; i < N; i++)
        order.push_back(i);
    std::mt19937 rng(314);
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(30);
    std::vector<bool> got(N), reported(N);
    std::vector<unsigned> last_arrival(N);
    tag_state rs;
    unsigned long merged0 = ext_mib(EXT_MIB_TCPSACKMERGED);
    for (unsigned k = 0; k < order.size(); k++) {
        got[order[k]] = true;
        last_arrival[order[k]] = k + 1;
        // Runs of received segments, newest arrival first.
        struct run {
            unsigned start, end, newest;
        };
        std::vector<run> runs;
        for (unsigned i = 1; i < N;) {
            if (!got[i]) {
                i++;
                continue;
            }
            run r = {i, i, 0};
            while (r.end < N && got[r.end])
                r.newest = std::max(r.newest, last_arrival[r.end++]);
            runs.push_back(r);
            i = r.end;
        }
        std::sort(runs.begin(), runs.end(), [](const run &a, const run &b) { return a.newest > b.newest; });
        if (runs.size() > 4)
            runs.resize(4);
        std::vector<std::pair<u32, u32>> blocks;
        for (const run &r : runs) {
            blocks.push_back({seg(r.start), seg(r.end)});
            for (unsigned i = r.start; i < r.end; i++)
                reported[i] = true;
        }
        sack_ack a(ISS, blocks);
        tcp_sacktag_write_queue(w.sk, a.skb, ISS, &rs);
        SCOPED_TRACE(k);
        unsigned want_sacked = 0;
        for (unsigned i = 0; i < N; i++)
            want_sacked += reported[i];
        ASSERT_EQ(w.tp->sacked_segs, want_sacked);
        unsigned segs = 0;
        for (const queued &q : queue_of(w.sk)) {
            for (u32 s = q.seq; s != q.end_seq; s += MSS)
                ASSERT_EQ((q.sacked & TCPCB_SACKED_ACKED) != 0, bool(reported[(s - ISS) / MSS])) << s;
            segs += q.pcount;
            ASSERT_EQ(q.end_seq - q.seq, q.pcount * MSS);
        }
        ASSERT_EQ(segs, N);
        expect_stream_intact(w.sk);
    }
    EXPECT_GT(ext_mib(EXT_MIB_TCPSACKMERGED), merged0) << "adjacent SACKed segments were joined";
}

// A D-SACK that reaches past the end of the SACK block sorted just before it: the walk of that
// block tags a multi-segment buffer straddling the block's end as D-SACKed, whole.  The D-SACK's
// own walk then starts after that buffer; starting at the block's end instead would split the
// buffer there and tag its tail again, counting its retransmitted segments off the undo count
// twice.
TEST_F(tcp_recovery, a_buffer_across_a_block_end_inside_a_dsack_is_tagged_once)
{
    struct straddle_case {
        const char *what;
        u32 ack;
        std::vector<std::pair<u32, u32>> blocks; // as the peer sends them, the D-SACK first
        u32 sacked_end;                          // everything from segment 1 to here is SACKed
    };
    const straddle_case cases[] = {
        // Below the ACK number: a D-SACK; the block [1, 5) sorts before it.
        {"below the ack", seg(8), {{seg(3), seg(7)}, {seg(1), seg(5)}}, seg(7)},
        // Inside the second block [3, 8); [1, 5) sorts before the D-SACK, [3, 8) after it.
        {"inside a later block", ISS, {{seg(3), seg(7)}, {seg(3), seg(8)}, {seg(1), seg(5)}}, seg(8)},
    };
    for (const auto &c : cases) {
        // [0,1) [1,2) [2,3), then [3,7) in four segments, resent and still in flight, [7,8) [8,9).
        window_sock w({{1, MSS}, {1, MSS}, {1, MSS}, {4, MSS}, {1, MSS}, {1, MSS}}, true, true);
        TCP_SKB_CB(w.segs[3])->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
        w.tp->retrans_segs = 4;
        w.tp->total_retrans_segs = 4;
        w.tp->undo_start = ISS;
        w.tp->undo_retrans = 8;
        tag_state rs;
        sack_ack a(c.ack, c.blocks);
        int flag = tcp_sacktag_write_queue(w.sk, a.skb, ISS, &rs);
        EXPECT_NE(flag & ack_dsacking, 0) << c.what;
        // The four D-SACKed segments come off the undo count once.
        EXPECT_EQ(w.tp->undo_retrans, 4) << c.what;
        EXPECT_EQ(w.tp->retrans_segs, 0u) << c.what;
        EXPECT_EQ(w.tp->sacked_segs, (c.sacked_end - seg(1)) / MSS) << c.what;
        for (u32 s = seg(0); s < seg(9); s += MSS) {
            skbuff *skb = buffer_at(w.sk, s);
            ASSERT_NE(skb, nullptr) << c.what << " " << s;
            bool sacked = (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED) != 0;
            EXPECT_EQ(sacked, s >= seg(1) && s < c.sacked_end) << c.what << " " << s;
        }
        expect_stream_intact(w.sk);
    }
}

// An ACK that only SACKs data (snd_una stays) still measures the path: the RTT is taken from the
// send time of the first newly SACKed never-retransmitted segment.
TEST_F(tcp_recovery, an_ack_carrying_only_sack_blocks_gives_an_rtt_sample)
{
    window_sock w(10);
    w.tp->srtt_us = 0;
    w.tp->snd_wnd = 64 * MSS;
    // Segments 5 and 6 were sent at 1 s + 50 and 60 µs; now is 1 s + 100 ms.  (Two SACKed
    // segments stay below the reordering degree of 3: nothing is marked lost.)
    sack_ack a(ISS, {{seg(5), seg(7)}});
    tcphdr *th = tcp_hdr(a.skb);
    th->window = cpu_to_be16(u16(64 * MSS));
    TCP_SKB_CB(a.skb)->seq = TCP_SKB_CB(a.skb)->end_seq = 1;
    EXPECT_EQ(tcp_ack(w.sk, a.skb, ack_slowpath), 1);
    EXPECT_EQ(w.tp->snd_una, ISS);
    EXPECT_EQ(w.tp->sacked_segs, 2u);
    EXPECT_EQ(w.tp->lost_segs, 0u);
    // The first sample: srtt = 8 × (100000 − 50) µs.
    EXPECT_EQ(w.tp->srtt_us, 8u * 99950u);
    EXPECT_EQ(w.tp->rtt_dev_us, 2u * 99950u);
}

} // namespace
