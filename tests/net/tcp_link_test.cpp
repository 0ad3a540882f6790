// TCP connections between two namespaces over a test link (10.0.0.1 on ta0, 10.0.0.2 on tb0),
// with every segment on the wire recorded and, where a case needs it, dropped or duplicated
// by the link's hook, or a segment forged by the peer's device.  The handshake: a duplicated
// SYN finds its request and draws one retransmitted SYN-ACK; two lost SYNs or SYN-ACKs start
// the transfer with a window of one segment; defer-accept drops the bare ACK and completes
// with data; a SYN-ACK acknowledging something never sent draws a reset and leaves SYN-SENT
// as it was.  Validation: an in-window RST draws a challenge ACK, at most one per second with
// "tcp_challenge_ack_limit" 1.  Closing: an RST kills a time-wait entry unless "tcp_rfc1337"
// is on; an orphan in FIN-WAIT-2 becomes a time-wait entry or waits on the keepalive timer
// as "tcp_fin_timeout" says; a closed receive window still takes a bare FIN; an orphan whose
// peer answers every probe with a zero window is given up once its backed-off timeout reaches
// the maximum RTO; a probe refused by a full device queue is tried again 500 ms later with no
// further backoff; a partial ACK trims a retransmitted super-packet; out-of-order data draws
// three duplicate ACKs at once, then waits for SACK compression; under memory pressure tiny
// out-of-order segments are collapsed into 3840-byte buffers; long segments from a device
// without receive checksums are verified in software.  Expected values come from the protocol
// rules, not the code.
#include "net/ipv4_env.h"
#include "net/netdev_env.h"
#include "net/testlink.h"

#include <uapi/vorel/in.h>
#include <uapi/vorel/snmp.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_sock.h>
#include <vorel/inet_timewait_sock.h>
#include <vorel/jiffies.h>
#include <vorel/neighbour.h>
#include <vorel/arp.h>
#include <vorel/net.h>
#include <vorel/rtnetlink.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/skbuff.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_skb.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace vorel;
using namespace ipv4_test;
using bytes = std::vector<u8>;

constexpr u16 FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

struct seg {
    bool to_b;   // sent by ta0 (the 10.0.0.1 side)
    u16 sport, dport;
    u32 seq, ack;
    u16 flags;
    u32 win;
    u32 len;     // payload bytes
    unsigned long at;
};

u16 csum_fold32(u32 s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(~s);
}
u32 sum_bytes(const u8 *p, unsigned len, u32 s = 0)
{
    for (unsigned i = 0; i + 1 < len; i += 2)
        s += u32(p[i]) << 8 | p[i + 1];
    if (len & 1)
        s += u32(p[len - 1]) << 8;
    return s;
}

class tcp_link : public net_test::netdev_env {
protected:
    net *na = nullptr, *nb = nullptr;
    testlink::link l;
    std::vector<seg> wire;
    // Decides the fate of a TCP segment (the count of earlier ones in its direction given); unset: pass.
    std::function<testlink::verdict(const seg &s, unsigned n)> decide;
    std::vector<socket *> socks;
    unsigned counted[2] = {0, 0};
    bool forging = false;
    bool corrupt = false; // forged segments get a wrong TCP checksum
    netns_ipv4 saved_a = {}, saved_b = {};

    static bool parse(const skbuff *skb, bool to_b, seg *out)
    {
        if (skb->len < 54 || skb_headlen(skb) < 54)
            return false;
        const u8 *d = skb->data;
        if (d[12] != 0x08 || d[13] != 0x00 || d[14 + 9] != IPPROTO_TCP)
            return false;
        const u8 *ip = d + 14;
        unsigned ihl = (ip[0] & 15) * 4u, tot = unsigned(ip[2] << 8 | ip[3]);
        const u8 *th = ip + ihl;
        out->to_b = to_b;
        out->sport = u16(th[0] << 8 | th[1]);
        out->dport = u16(th[2] << 8 | th[3]);
        out->seq = get_unaligned_be32(th + 4);
        out->ack = get_unaligned_be32(th + 8);
        out->flags = th[13];
        out->win = u32(th[14] << 8 | th[15]);
        out->len = tot - ihl - (th[12] >> 4) * 4u;
        out->at = jiffies;
        return true;
    }

    std::function<testlink::verdict(const skbuff *)> hook(bool to_b)
    {
        return [this, to_b](const skbuff *skb) {
            seg s;
            if (!parse(skb, to_b, &s))
                return testlink::verdict::pass;
            wire.push_back(s);
            if (forging)
                return testlink::verdict::pass; // what the test sends is never held back
            unsigned n = counted[to_b]++;
            return decide ? decide(s, n) : testlink::verdict::pass;
        };
    }

    void permanent(net_device *dev, u32 addr, const u8 *ha)
    {
        neighbour *n = __neigh_create(&arp_tbl, &addr, dev, true);
        ASSERT_FALSE(IS_ERR(n));
        EXPECT_EQ(neigh_update(n, ha, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
        neigh_release(n);
    }

    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_ipv4();
        saved_a = init_net.ipv4;
        na = net_test::new_net();
        nb = net_test::new_net();
        ASSERT_FALSE(IS_ERR(na));
        ASSERT_FALSE(IS_ERR(nb));
        l.a_to_b.hook = hook(true);
        l.b_to_a.hook = hook(false);
        ASSERT_EQ(testlink::create(l, na, "ta0", nb, "tb0"), 0);
        ASSERT_EQ(add_addr(l.a, ip(10, 0, 0, 1), 24), 0);
        ASSERT_EQ(add_addr(l.b, ip(10, 0, 0, 2), 24), 0);
        permanent(l.a, ip(10, 0, 0, 2), l.b->dev_addr);
        permanent(l.b, ip(10, 0, 0, 1), l.a->dev_addr);
        for (net *n : {na, nb}) {
            n->ipv4.sysctl_tcp_timestamps = 1;
            n->ipv4.sysctl_tcp_sack = 1;
            n->ipv4.sysctl_tcp_window_scaling = 1;
        }
    }
    void TearDown() override
    {
        decide = nullptr;
        for (socket *s : socks)
            sock_release(s);
        socks.clear();
        msleep(10);
        testlink::destroy(l);
        put_net(na);
        put_net(nb);
        net_test::settle_netns();
        netdev_env::TearDown();
    }

    socket *tcp_in(net *n)
    {
        socket *s = nullptr;
        EXPECT_EQ(sock_create_kern(n, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s), 0);
        if (s)
            socks.push_back(s);
        return s;
    }
    static sockaddr_in sin(u32 addr, u16 port)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = cpu_to_be16(port).raw;
        a.sin_addr = addr;
        return a;
    }
    // A listener on 10.0.0.2:port.
    socket *listen_b(u16 port, int backlog = 8)
    {
        socket *s = tcp_in(nb);
        sockaddr_in a = sin(ip(10, 0, 0, 2), port);
        EXPECT_EQ(kernel_bind(s, reinterpret_cast<sockaddr *>(&a), int(sizeof(a))), 0);
        EXPECT_EQ(kernel_listen(s, backlog), 0);
        return s;
    }
    // A non-blocking connect from 10.0.0.1 to 10.0.0.2:port.
    socket *connect_a(u16 port)
    {
        socket *s = tcp_in(na);
        sockaddr_in a = sin(ip(10, 0, 0, 2), port);
        EXPECT_EQ(kernel_connect(s, reinterpret_cast<sockaddr *>(&a), int(sizeof(a)), O_NONBLOCK), -EINPROGRESS);
        return s;
    }
    // Closes s as its owner would (a sock that keeps its namespace, so its timers outlive it).
    void close_sock(socket *s)
    {
        for (size_t i = 0; i < socks.size(); i++)
            if (socks[i] == s)
                socks.erase(socks.begin() + long(i));
        sock_release(s);
    }
    // Makes s hold its namespace as a user's socket does (an orphan keeps its timers then).
    static void as_user_socket(socket *s) { sk_net_refcnt_upgrade(s->sk); }
    static unsigned time_wait_entries(net *n) { return refcount_read(&n->ipv4.tcp_death_row->tw_refcount) - 1; }
    socket *accept_b(socket *l)
    {
        socket *n = nullptr;
        int err = kernel_accept(l, &n, O_NONBLOCK);
        if (err)
            return nullptr;
        socks.push_back(n);
        return n;
    }
    // A connection set up with nothing dropped: the client (a) and the accepted end (b).
    void connected(u16 port, socket **ca, socket **cb)
    {
        socket *l = listen_b(port);
        *ca = connect_a(port);
        msleep(5);
        *cb = accept_b(l);
        ASSERT_NE(*cb, nullptr);
        ASSERT_EQ((*ca)->sk->sk_state, TCP_ESTABLISHED);
    }
    std::vector<seg> segs(bool to_b, u16 flags_all, u16 flags_none = 0) const
    {
        std::vector<seg> out;
        for (const auto &s : wire)
            if (s.to_b == to_b && (s.flags & flags_all) == flags_all && !(s.flags & flags_none))
                out.push_back(s);
        return out;
    }

    // The peer's device (tb0) sends a segment to 10.0.0.1: forged, with correct checksums.
    void b_sends(u16 sport, u16 dport, u32 seq, u32 ack, u16 flags, u16 win = 1000, unsigned payload = 0)
    {
        forge(false, sport, dport, seq, ack, flags, win, payload);
    }
    void forge(bool to_b, u16 sport, u16 dport, u32 seq, u32 ack, u16 flags, u16 win, unsigned payload)
    {
        net_device *from = to_b ? l.a : l.b, *to = to_b ? l.b : l.a;
        unsigned tl = 20 + payload, tot = 20 + tl;
        skbuff *skb = alloc_skb(64 + tot, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, 34);
        u8 *h = skb_put(skb, 14 + tot);
        std::memset(h, 0, 14 + tot);
        std::memcpy(h, to->dev_addr, 6);
        std::memcpy(h + 6, from->dev_addr, 6);
        h[12] = 0x08;
        u8 *iph = h + 14, *th = iph + 20;
        iph[0] = 0x45;
        iph[2] = u8(tot >> 8);
        iph[3] = u8(tot);
        iph[8] = 64;
        iph[9] = IPPROTO_TCP;
        u32 src = to_b ? ip(10, 0, 0, 1) : ip(10, 0, 0, 2), dst = to_b ? ip(10, 0, 0, 2) : ip(10, 0, 0, 1);
        std::memcpy(iph + 12, &src, 4);
        std::memcpy(iph + 16, &dst, 4);
        u16 ic = csum_fold32(sum_bytes(iph, 20));
        iph[10] = u8(ic >> 8);
        iph[11] = u8(ic);
        th[0] = u8(sport >> 8);
        th[1] = u8(sport);
        th[2] = u8(dport >> 8);
        th[3] = u8(dport);
        put_unaligned_be32(seq, th + 4);
        put_unaligned_be32(ack, th + 8);
        th[12] = 5 << 4;
        th[13] = u8(flags);
        th[14] = u8(win >> 8);
        th[15] = u8(win);
        u32 ps = sum_bytes(iph + 12, 8) + IPPROTO_TCP + tl;
        u16 tc = u16(csum_fold32(sum_bytes(th, tl, ps)) ^ (corrupt ? 0x0101 : 0));
        th[16] = u8(tc >> 8);
        th[17] = u8(tc);
        skb_reset_mac_header(skb);
        skb->dev = from;
        skb->protocol = cpu_to_be16(0x0800);
        // The frame passes the hook inside the transmit call; the answers come after it.
        local_bh_disable();
        forging = true;
        dev_queue_xmit(skb);
        forging = false;
        local_bh_enable();
    }
};

// The payload of queued buffers comes from this page.
page *payload_page()
{
    static page *pg = alloc_page(GFP_KERNEL);
    return pg;
}

// Queues n bytes (a page fragment, as the send path queues data) on sk and pushes them out.
void writes(sock *sk, u32 n, u16 flags = TCPHDR_ACK | TCPHDR_PSH)
{
    tcp_sock *tp = tcp_sk(sk);
    lock_sock(sk);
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
    __tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
    release_sock(sk);
}

// Sleeps in short steps until jiffies reaches t (a long sleep alone may overshoot by its slack).
void sleep_until(unsigned long t)
{
    while (time_before(jiffies, t))
        msleep(t - jiffies > 20 ? 20 : unsigned(t - jiffies));
}

unsigned long tcp_mib(net *n, int f) { return snmp_fold_field(n->ipv4.mib.tcp_statistics, f); }
unsigned long ext_mib(net *n, int f) { return snmp_fold_field(n->ipv4.mib.net_statistics, f); }
u16 port_of(socket *s) { return be16_to_cpu(be16{inet_sk(s->sk)->inet_sport}); }

// ---- the handshake ------------------------------------------------------------------------------------

TEST_F(tcp_link, a_duplicated_syn_finds_its_request_and_draws_one_retransmitted_syn_ack)
{
    decide = [](const seg &s, unsigned) {
        return s.to_b && s.flags == SYN ? testlink::verdict::duplicate : testlink::verdict::pass;
    };
    socket *l = listen_b(27001);
    unsigned long rtx = tcp_mib(nb, TCP_MIB_RETRANSSEGS), drops = ext_mib(nb, EXT_MIB_LISTENDROPS);
    socket *c = connect_a(27001);
    msleep(5);
    decide = nullptr;
    auto synacks = segs(false, SYN | ACK);
    ASSERT_EQ(synacks.size(), 2u) << "one SYN-ACK for the SYN, one for its copy";
    EXPECT_EQ(synacks[1].seq, synacks[0].seq) << "the same request answered again";
    EXPECT_EQ(tcp_mib(nb, TCP_MIB_RETRANSSEGS) - rtx, 1u);
    EXPECT_EQ(ext_mib(nb, EXT_MIB_LISTENDROPS), drops);
    EXPECT_EQ(c->sk->sk_state, TCP_ESTABLISHED);
    ASSERT_NE(accept_b(l), nullptr);
    EXPECT_EQ(accept_b(l), nullptr) << "one connection, not two";
}

TEST_F(tcp_link, two_lost_handshake_segments_start_the_transfer_with_one_segment)
{
    struct {
        bool drop_syns; // else SYN-ACKs
        unsigned lost;
        u32 client_cwnd, server_cwnd; // 0: not checked
    } cases[] = {
        {true, 1, 10, 0},
        {true, 2, 1, 0},
        {false, 2, 0, 1},
    };
    u16 port = 27010;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.drop_syns ? "SYNs " : "SYN-ACKs ") << c.lost);
        unsigned seen = 0;
        decide = [&](const seg &s, unsigned) {
            bool hit = c.drop_syns ? (s.to_b && s.flags == SYN) : (!s.to_b && s.flags == (SYN | ACK));
            if (hit && s.dport != 0 && (c.drop_syns ? s.dport : s.sport) == port && seen++ < c.lost)
                return testlink::verdict::drop;
            return testlink::verdict::pass;
        };
        socket *lsn = listen_b(port);
        socket *cl = connect_a(port);
        msleep(8000);
        decide = nullptr;
        ASSERT_EQ(cl->sk->sk_state, TCP_ESTABLISHED);
        socket *sv = accept_b(lsn);
        ASSERT_NE(sv, nullptr);
        if (c.client_cwnd)
            EXPECT_EQ(tcp_sk(cl->sk)->cwnd, c.client_cwnd);
        if (c.server_cwnd)
            EXPECT_EQ(tcp_sk(sv->sk)->cwnd, c.server_cwnd);
        port++;
    }
}

TEST_F(tcp_link, defer_accept_drops_the_bare_ack_and_data_completes_the_connection)
{
    socket *lsn = listen_b(27020);
    inet_csk(lsn->sk)->icsk_accept_queue.rskq_defer_accept = 3;
    unsigned long deferred = ext_mib(nb, EXT_MIB_TCPDEFERACCEPTDROP);
    socket *c = connect_a(27020);
    msleep(5);
    EXPECT_EQ(c->sk->sk_state, TCP_ESTABLISHED) << "the client's side is done";
    EXPECT_EQ(ext_mib(nb, EXT_MIB_TCPDEFERACCEPTDROP) - deferred, 1u);
    EXPECT_EQ(accept_b(lsn), nullptr) << "no connection before data";
    // The client's first data completes the connection.
    writes(c->sk, 100);
    msleep(5);
    socket *sv = accept_b(lsn);
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(sv->sk->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_sk(sv->sk)->rcv_nxt, tcp_sk(c->sk)->snd_nxt) << "the data was taken";
    EXPECT_EQ(sv->sk->sk_receive_queue.qlen, 1u);
}

TEST_F(tcp_link, a_syn_ack_acknowledging_unsent_data_draws_a_reset_and_leaves_syn_sent)
{
    decide = [](const seg &s, unsigned) { return s.to_b && (s.flags & SYN) ? testlink::verdict::drop : testlink::verdict::pass; };
    socket *c = connect_a(27030);
    msleep(5);
    tcp_sock *tp = tcp_sk(c->sk);
    u16 cport = port_of(c);
    u16 mss_limit = tp->rx_opts.mss_limit;
    u32 bad = tp->snd_nxt + 1000;
    wire.clear();
    unsigned long t0 = jiffies;
    b_sends(27030, cport, 5000, bad, SYN | ACK);
    auto rsts = segs(true, RST);
    ASSERT_EQ(rsts.size(), 1u);
    EXPECT_EQ(rsts[0].seq, bad) << "the reset takes the acknowledgment as its sequence";
    EXPECT_EQ(c->sk->sk_state, TCP_SYN_SENT);
    EXPECT_EQ(tp->rx_opts.mss_limit, mss_limit);
    EXPECT_EQ(tp->rx_opts.timestamps_ok, 0);
    EXPECT_EQ(tp->rx_opts.sack_ok, 0);
    EXPECT_EQ(tp->rx_opts.wscale_ok, 0);
    EXPECT_EQ(tp->rx_opts.snd_wscale, 0);
    // Nothing was retransmitted yet: the SYN goes again two jiffies later, not after the RTO.
    msleep(20);
    auto syns = segs(true, SYN);
    ASSERT_FALSE(syns.empty());
    EXPECT_LE(syns[0].at - t0, 3u);
    EXPECT_GE(syns[0].at - t0, 2u);
}

// ---- validation ---------------------------------------------------------------------------------------

TEST_F(tcp_link, an_in_window_rst_draws_a_challenge_ack_and_one_at_rcv_nxt_resets)
{
    socket *ca, *cb;
    connected(27040, &ca, &cb);
    tcp_sock *tp = tcp_sk(ca->sk);
    u16 cport = port_of(ca);
    unsigned long challenges = ext_mib(na, EXT_MIB_TCPCHALLENGEACK);
    wire.clear();
    b_sends(27040, cport, tp->rcv_nxt + 1, 0, RST);
    auto acks = segs(true, ACK, RST | SYN | FIN);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].seq, tp->snd_nxt);
    EXPECT_EQ(acks[0].ack, tp->rcv_nxt);
    EXPECT_EQ(ext_mib(na, EXT_MIB_TCPCHALLENGEACK) - challenges, 1u);
    EXPECT_EQ(ca->sk->sk_state, TCP_ESTABLISHED);
    b_sends(27040, cport, tp->rcv_nxt, 0, RST);
    EXPECT_EQ(ca->sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(ca->sk->sk_err, ECONNRESET);
}

TEST_F(tcp_link, challenge_ack_limit_1_lets_one_challenge_ack_leave_per_second)
{
    socket *ca, *cb;
    connected(27041, &ca, &cb);
    tcp_sock *tp = tcp_sk(ca->sk);
    u16 cport = port_of(ca);
    na->ipv4.sysctl_tcp_invalid_ratelimit = 0; // no per-socket limit: the namespace's budget alone
    struct {
        int limit;
        unsigned want;
    } cases[] = {{0x7fffffff, 3}, {1, 1}, {1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        na->ipv4.sysctl_tcp_challenge_ack_limit = c.limit;
        // Three RSTs within one second, the next case in the following one.
        msleep(1000 - jiffies % 1000 + 10);
        unsigned long challenges = ext_mib(na, EXT_MIB_TCPCHALLENGEACK);
        wire.clear();
        for (int i = 0; i < 3; i++)
            b_sends(27041, cport, tp->rcv_nxt + 1 + u32(i), 0, RST);
        EXPECT_EQ(segs(true, ACK, RST | SYN | FIN).size(), c.want);
        EXPECT_EQ(ext_mib(na, EXT_MIB_TCPCHALLENGEACK) - challenges, c.want);
        EXPECT_EQ(ca->sk->sk_state, TCP_ESTABLISHED);
    }
}

// ---- closing ------------------------------------------------------------------------------------------

TEST_F(tcp_link, an_rst_kills_a_time_wait_entry_unless_rfc1337_is_on)
{
    u16 port = 27050;
    for (int rfc1337 : {0, 1}) {
        SCOPED_TRACE(rfc1337);
        na->ipv4.sysctl_tcp_rfc1337 = u8(rfc1337);
        socket *ca, *cb;
        connected(port, &ca, &cb);
        u16 cport = port_of(ca);
        // The client closes first and ends in time-wait once the server has closed too.
        unsigned before = time_wait_entries(na);
        close_sock(ca);
        msleep(5);
        u32 peer_seq = tcp_sk(cb->sk)->snd_nxt, peer_ack = tcp_sk(cb->sk)->rcv_nxt;
        close_sock(cb);
        msleep(5);
        ASSERT_EQ(time_wait_entries(na), before + 1);
        // The server's FIN took one sequence number; the entry expects peer_seq + 1.
        wire.clear();
        b_sends(port, cport, peer_seq + 1, 0, RST);
        EXPECT_EQ(time_wait_entries(na), before + (rfc1337 ? 1 : 0));
        // An ACK to the 4-tuple: a live entry takes it silently, none left answers with a reset.
        b_sends(port, cport, peer_seq + 1, peer_ack, ACK);
        EXPECT_EQ(segs(true, RST).size(), rfc1337 ? 0u : 1u);
        port++;
    }
}

TEST_F(tcp_link, an_orphan_in_fin_wait_2_waits_as_the_fin_timeout_says)
{
    struct {
        int fin_timeout_s;
        unsigned long keepalive_ms; // FIN-WAIT-2 on the keepalive timer first (0: none)
        unsigned long time_wait_ms; // then a time-wait entry for this long
    } cases[] = {
        {60, 0, 60000},
        {90, 30000, 30000},
    };
    u16 port = 27060;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fin_timeout_s);
        na->ipv4.sysctl_tcp_fin_timeout = c.fin_timeout_s * HZ;
        socket *ca, *cb;
        connected(port, &ca, &cb);
        sock *sk = ca->sk;
        as_user_socket(ca);
        sock_hold(sk);
        unsigned before = time_wait_entries(na);
        // The server never closes: the client's FIN is acknowledged and it waits for the peer's.
        unsigned long t0 = jiffies;
        close_sock(ca);
        msleep(5);
        // Timers never fire early; the wheel may fire a long one late by an eighth of its length.
        if (c.keepalive_ms) {
            EXPECT_EQ(sk->sk_state, TCP_FIN_WAIT2);
            EXPECT_EQ(time_wait_entries(na), before);
            sleep_until(t0 + c.keepalive_ms - 200);
            EXPECT_EQ(sk->sk_state, TCP_FIN_WAIT2) << "still on the keepalive timer";
            EXPECT_EQ(time_wait_entries(na), before);
            // The hand-over starts the time-wait entry's own time.
            unsigned long deadline = t0 + c.keepalive_ms + c.keepalive_ms / 8 + 100;
            while (sk->sk_state == TCP_FIN_WAIT2 && time_before(jiffies, deadline))
                msleep(1);
            t0 = jiffies;
        }
        EXPECT_EQ(sk->sk_state, TCP_CLOSE) << "handed over to a time-wait entry";
        EXPECT_EQ(time_wait_entries(na), before + 1);
        sleep_until(t0 + c.time_wait_ms - 200);
        EXPECT_EQ(time_wait_entries(na), before + 1);
        sleep_until(t0 + c.time_wait_ms + c.time_wait_ms / 8 + 500);
        EXPECT_EQ(time_wait_entries(na), before) << "the entry lasted its time";
        sock_put(sk);
        port++;
    }
}

TEST_F(tcp_link, a_closed_receive_window_still_takes_a_bare_fin)
{
    socket *ca, *cb;
    connected(27070, &ca, &cb);
    sock *sk = ca->sk;
    tcp_sock *tp = tcp_sk(sk);
    u16 cport = port_of(ca);
    u32 peer_seq = tcp_sk(cb->sk)->snd_nxt;
    // The window the client advertised last is used up: nothing beyond rcv_nxt fits.
    lock_sock(sk);
    tp->rcv_wnd_base = tp->rcv_nxt;
    tp->rcv_wnd = 0;
    tp->rcv_wnd_max_edge = tp->rcv_nxt;
    release_sock(sk);
    ASSERT_EQ(tcp_receive_window(tp), 0u);
    // A data byte is refused.
    b_sends(27070, cport, peer_seq, tp->snd_nxt, ACK | PSH, 1000, 1);
    EXPECT_EQ(tp->rcv_nxt, peer_seq);
    EXPECT_EQ(sk->sk_receive_queue.qlen, 0u);
    // A bare FIN at rcv_nxt is taken and acknowledged.
    wire.clear();
    b_sends(27070, cport, peer_seq, tp->snd_nxt, FIN | ACK);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE_WAIT);
    EXPECT_EQ(tp->rcv_nxt, peer_seq + 1);
    msleep(50);
    auto acks = segs(true, ACK, SYN | RST);
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().ack, peer_seq + 1);
}

TEST_F(tcp_link, an_orphan_facing_a_zero_window_is_aborted_after_its_orphan_retries)
{
    socket *ca, *cb;
    connected(27080, &ca, &cb);
    sock *sk = ca->sk;
    tcp_sock *tp = tcp_sk(sk);
    u16 cport = port_of(ca);
    u32 peer_seq = tcp_sk(cb->sk)->snd_nxt;
    // From now on the test answers for the peer: a zero window, to every probe.
    decide = [](const seg &s, unsigned) { return s.to_b ? testlink::verdict::pass : testlink::verdict::drop; };
    // The peer takes 1000 bytes and closes its window with the acknowledgment.
    writes(sk, 1000);
    b_sends(27080, cport, peer_seq, tp->snd_nxt, ACK, 0);
    ASSERT_EQ(tp->snd_una, tp->snd_nxt);
    ASSERT_EQ(tp->snd_wnd, 0u);
    writes(sk, 1000);
    EXPECT_EQ(tp->snd_nxt, tp->snd_una) << "nothing fits the window";
    const u32 rto = inet_csk(sk)->icsk_rto, rto_max = inet_csk(sk)->icsk_rto_max;
    // An orphan stays alive while its backed-off timeout is below the maximum RTO; its probes
    // are answered, so only that ends it: one probe per backoff step until then.
    unsigned want = 0;
    while (((u64(rto) << want) < rto_max ? u64(rto) << want : rto_max) < rto_max)
        want++;
    as_user_socket(ca);
    sock_hold(sk);
    close_sock(ca);
    msleep(5);
    u32 una = tp->snd_una;
    unsigned probes = 0, answered = 0;
    unsigned long deadline = jiffies + 1000 * 1000;
    while (sk->sk_state != TCP_CLOSE && time_before(jiffies, deadline)) {
        msleep(10);
        probes = 0;
        for (const auto &w : wire)
            if (w.to_b && w.seq == una - 1 && w.len == 0 && !(w.flags & (SYN | FIN | RST)))
                probes++;
        for (; answered < probes; answered++)
            b_sends(27080, cport, peer_seq, una, ACK, 0);
    }
    EXPECT_EQ(sk->sk_state, TCP_CLOSE) << "the orphan was given up";
    EXPECT_EQ(probes, want) << "rto " << rto;
    sock_put(sk);
}

// The same link with a transmit queue of one packet on ta0, so that a stopped device soon
// refuses what it is given (local congestion).
class tcp_link_short_queue : public tcp_link {
protected:
    void SetUp() override
    {
        tcp_link::SetUp();
        rtnl_lock();
        ASSERT_EQ(dev_change_tx_queue_len(l.a, 1), 0);
        rtnl_unlock();
    }
};

TEST_F(tcp_link_short_queue, a_probe_refused_by_local_congestion_is_rearmed_in_500_ms_without_backoff)
{
    socket *ca, *cb;
    connected(27090, &ca, &cb);
    sock *sk = ca->sk;
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    u16 cport = port_of(ca);
    u32 peer_seq = tcp_sk(cb->sk)->snd_nxt;
    decide = [](const seg &s, unsigned) { return s.to_b ? testlink::verdict::pass : testlink::verdict::drop; };
    writes(sk, 1000);
    b_sends(27090, cport, peer_seq, tp->snd_nxt, ACK, 0);
    ASSERT_EQ(tp->snd_wnd, 0u);
    writes(sk, 1000);
    ASSERT_EQ(icsk->icsk_pending, ICSK_TIME_PROBE0);
    // The device stops taking packets.
    netif_tx_stop_all_queues(l.a);
    auto next_probe = [&](unsigned n) {
        unsigned long deadline = jiffies + 200000;
        while (icsk->icsk_probes_out < n && time_before(jiffies, deadline))
            msleep(1);
        ASSERT_EQ(icsk->icsk_probes_out, n);
    };
    // Two probes are taken (one waits for the driver, one in the one-packet queue) and count
    // as sent; the ones after them are refused.
    next_probe(2);
    const u8 backoff = icsk->icsk_backoff;
    EXPECT_GE(icsk->icsk_backoff, 2);
    for (unsigned n = 3; n <= 4; n++) {
        SCOPED_TRACE(n);
        next_probe(n);
        EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_PROBE0);
        EXPECT_EQ(icsk->icsk_timeout - jiffies, 500u) << "the resource-probe interval";
        EXPECT_EQ(icsk->icsk_backoff, backoff) << "a refused probe does not back off";
    }
    netif_tx_wake_queue(netdev_get_tx_queue(l.a, 0));
}

// The same link with segmentation offload on ta0: the client's buffers leave as super-packets
// of several segments.
class tcp_link_tso : public tcp_link {
protected:
    void SetUp() override
    {
        l.cfg_a.features = l.cfg_a.hw_features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO;
        tcp_link::SetUp();
    }
};

TEST_F(tcp_link_tso, a_partial_ack_of_a_retransmitted_buffer_trims_it_and_keeps_it_queued)
{
    socket *ca, *cb;
    connected(27100, &ca, &cb);
    sock *sk = ca->sk;
    tcp_sock *tp = tcp_sk(sk);
    EXPECT_EQ(tp->snd_up, tp->snd_una) << "no urgent data after the handshake";
    u16 cport = port_of(ca);
    u32 peer_seq = tcp_sk(cb->sk)->snd_nxt;
    const u32 mss = tcp_current_mss(sk);
    // Everything the client sends is lost; the test acknowledges for the peer.
    decide = [](const seg &s, unsigned) { return s.to_b && s.len ? testlink::verdict::drop : testlink::verdict::pass; };
    u32 start = tp->snd_nxt;
    writes(sk, 3 * mss);
    ASSERT_EQ(tp->snd_nxt - start, 3 * mss);
    skbuff *head = tcp_rtx_queue_head(sk);
    ASSERT_NE(head, nullptr);
    ASSERT_EQ(tcp_skb_pcount(head), 3u) << "one buffer of three segments";
    // Sent again whole, as recovery resends a buffer.
    msleep(1);
    lock_sock(sk);
    EXPECT_EQ(tcp_retransmit_skb(sk, head, 3), 0);
    release_sock(sk);
    ASSERT_EQ(tp->retrans_segs, 3u);
    ASSERT_EQ(tcp_rtx_queue_head(sk), head);
    EXPECT_TRUE(TCP_SKB_CB(head)->sacked & TCPCB_SACKED_RETRANS);
    // One segment and 500 bytes arrive: the buffer loses them and stays for the rest.
    b_sends(27100, cport, peer_seq, start + mss + 500, ACK, 65535);
    EXPECT_EQ(tp->snd_una, start + mss + 500);
    ASSERT_EQ(tcp_rtx_queue_head(sk), head) << "the buffer is still queued";
    EXPECT_EQ(TCP_SKB_CB(head)->seq, start + mss + 500);
    EXPECT_EQ(TCP_SKB_CB(head)->end_seq, start + 3 * mss);
    EXPECT_EQ(head->len, 2 * mss - 500);
    EXPECT_EQ(tcp_skb_pcount(head), 2u);
    EXPECT_EQ(tp->retrans_segs, 2u) << "one retransmitted segment was acknowledged";
    EXPECT_EQ(tp->unacked_segs, 2u);
}

TEST_F(tcp_link, out_of_order_data_draws_three_acks_at_once_then_the_compression_timer)
{
    socket *ca, *cb;
    connected(27110, &ca, &cb);
    sock *sk = ca->sk;
    tcp_sock *tp = tcp_sk(sk);
    ASSERT_EQ(tp->rx_opts.sack_ok, 1);
    u16 cport = port_of(ca);
    u32 peer_seq = tcp_sk(cb->sk)->snd_nxt;
    inet_csk(sk)->icsk_ack.quick = 0; // out of quick-ACK mode
    unsigned long compressed = ext_mib(na, EXT_MIB_TCPACKCOMPRESSED);
    wire.clear();
    // Five 100-byte segments behind a 1000-byte hole, each extending the queued range.
    auto acks = [&] { return segs(true, ACK, SYN | FIN | RST).size(); };
    for (u32 i = 0; i < 3; i++) {
        b_sends(27110, cport, peer_seq + 1000 + 100 * i, tp->snd_nxt, ACK, 1000, 100);
        EXPECT_EQ(acks(), i + 1) << "duplicate ACK " << i + 1 << " goes at once";
    }
    b_sends(27110, cport, peer_seq + 1300, tp->snd_nxt, ACK, 1000, 100);
    b_sends(27110, cport, peer_seq + 1400, tp->snd_nxt, ACK, 1000, 100);
    EXPECT_EQ(acks(), 3u) << "the fourth and fifth wait";
    EXPECT_EQ(tp->compressed_acks, 2u);
    // The compression timer runs for at most "tcp_comp_sack_delay_ns" (1 ms).
    msleep(3);
    EXPECT_EQ(acks(), 4u) << "one ACK for both";
    EXPECT_EQ(tp->compressed_acks, 0u);
    EXPECT_EQ(ext_mib(na, EXT_MIB_TCPACKCOMPRESSED) - compressed, 1u);
    EXPECT_EQ(tp->rcv_nxt, peer_seq) << "the hole is still open";
}

TEST_F(tcp_link, long_segments_without_a_device_checksum_are_verified_in_software)
{
    socket *ca, *cb;
    connected(27120, &ca, &cb);
    sock *sk = ca->sk;
    tcp_sock *tp = tcp_sk(sk);
    u16 cport = port_of(ca);
    u32 peer_seq = tcp_sk(cb->sk)->snd_nxt;
    // 40 + 500 bytes, above the length verified on arrival; the forged frames carry no
    // device checksum state, as from a device without receive offload.
    struct {
        bool corrupt;
        unsigned long csum_errors;
        u32 taken;
    } cases[] = {{true, 1, 0}, {false, 0, 500}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.corrupt);
        unsigned long errs = tcp_mib(na, TCP_MIB_CSUMERRORS);
        u32 before = tp->rcv_nxt;
        corrupt = c.corrupt;
        b_sends(27120, cport, peer_seq, tp->snd_nxt, ACK | PSH, 1000, 500);
        corrupt = false;
        EXPECT_EQ(tcp_mib(na, TCP_MIB_CSUMERRORS) - errs, c.csum_errors);
        EXPECT_EQ(tp->rcv_nxt - before, c.taken);
    }
    EXPECT_EQ(sk->sk_receive_queue.qlen, 1u);
}

TEST_F(tcp_link, memory_pressure_collapses_tiny_out_of_order_segments_into_3840_byte_buffers)
{
    socket *ca, *cb;
    connected(27130, &ca, &cb);
    sock *sk = ca->sk;
    tcp_sock *tp = tcp_sk(sk);
    u16 cport = port_of(ca);
    u32 peer_seq = tcp_sk(cb->sk)->snd_nxt;
    // 80 segments of 50 bytes, touching each other, behind a 1000-byte hole.
    const u32 start = peer_seq + 1000;
    for (u32 i = 0; i < 80; i++)
        b_sends(27130, cport, start + 50 * i, tp->snd_nxt, ACK, 1000, 50);
    ASSERT_GE(tp->ooo_packets, 1u);
    unsigned long collapsed = ext_mib(na, EXT_MIB_TCPRCVCOLLAPSED), pruned = ext_mib(na, EXT_MIB_PRUNECALLED);
    // The buffer is now far smaller than what the tiny buffers take: the next segment prunes.
    lock_sock(sk);
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    sk->sk_rcvbuf = atomic_read(&sk->sk_rmem_alloc) / 2;
    release_sock(sk);
    b_sends(27130, cport, start + 4000, tp->snd_nxt, ACK, 1000, 50);
    EXPECT_GT(ext_mib(na, EXT_MIB_PRUNECALLED), pruned);
    EXPECT_GT(ext_mib(na, EXT_MIB_TCPRCVCOLLAPSED), collapsed);
    // The 4000 bytes now sit in one 3840-byte buffer and the rest after it, in order.
    std::vector<std::pair<u32, u32>> bufs; // (seq from start, length)
    for (rbtree_node *n = rb_first(&tp->ooo_queue); n; n = rb_next(n)) {
        skbuff *skb = skb_rb_entry(n);
        bufs.push_back({TCP_SKB_CB(skb)->seq - start, TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq});
    }
    ASSERT_GE(bufs.size(), 2u);
    EXPECT_EQ(bufs[0], std::make_pair(0u, 3840u));
    EXPECT_EQ(bufs[1].first, 3840u);
    u32 total = 0;
    for (auto &b : bufs)
        total += b.second;
    EXPECT_LE(total, 4050u);
    EXPECT_GE(total, 4000u) << "nothing of the collapsed range was lost";
    EXPECT_EQ(tp->rcv_nxt, peer_seq);
}

} // namespace
